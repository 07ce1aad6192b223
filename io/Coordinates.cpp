/*
 * Maps window points to room points and describes monitors for scripts. IO_CoordinateInputs
 * gathers engine state into one snapshot, and the mapping functions work from that alone. A point
 * first loses the letterbox bars, is scaled into port space, and is then matched against the views
 * from the highest index down; the chosen view's camera inverse turns it into room units. With no
 * eligible view the room is treated as stretched over the client area. The monitor functions share
 * a layout of eight doubles per monitor, which Display_EnumMonitors writes and
 * Display_FindBestMonitor reads.
 */
#include "io/Coordinates.h"

#include <cmath>

#include "game/Room.h"
#include "graphics/layers/Camera.h"
#include "graphics/device/Display.h"
#include "graphics/device/Surface.h"
#include "host/window/WindowSystem.h"
#include "io/GameWindow.h"
#include "io/InputState.h"

void (*g_CoordinateViewSource)(CoordInputs* in) = nullptr;

namespace {

// Toward zero, saturating; NaN gives 0.
int32_t Trunc(float v)
{
    // Only NaN differs from itself. It must be caught here, because converting NaN or an
    // out-of-range float to an integer is undefined.
    if (!(v == v)) return 0;
    // This is the largest float below 2^31; INT32_MAX itself has no exact float form.
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

// Subtracts in 64 bits and clamps, since Trunc can hand over the extreme values: INT32_MIN minus 1
// stays INT32_MIN.
int32_t Difference(int32_t a, int32_t b)
{
    const int64_t d = int64_t(a) - int64_t(b);
    return d > INT32_MAX ? INT32_MAX : d < INT32_MIN ? INT32_MIN : int32_t(d);
}

// Nearest, ties to even (the default rounding mode).
int32_t Nearest(float v) { return Trunc(std::nearbyint(v)); }

// The port-space point of a window point; false when the client has no size.
bool PortPoint(const CoordInputs& in, int32_t ox, int32_t oy, int32_t wx, int32_t wy, int32_t* xs, int32_t* ys)
{
    // The bar lies on both sides, hence twice the offset. With no bar, a 1920 client, a 960
    // surface and port scale 1, the factor is 0.5 and window x 100 becomes 50.
    const float cw = float(in.clientWidth - 2 * ox), ch = float(in.clientHeight - 2 * oy);
    if (cw == 0.0f || ch == 0.0f || in.portScaleX == 0.0f || in.portScaleY == 0.0f) return false;
    const float fx = float(in.surfaceWidth) / cw / in.portScaleX;
    const float fy = float(in.surfaceHeight) / ch / in.portScaleY;
    *xs = Trunc((float(wx) - float(ox)) * fx);
    *ys = Trunc((float(wy) - float(oy)) * fy);
    return true;
}

// The right and bottom edges are excluded, so ports side by side never both claim a point: a port
// at 0 with width 640 holds 0 to 639.
bool PortContains(const CoordView& v, int32_t xs, int32_t ys)
{
    const float x = float(xs), y = float(ys);
    return v.portX <= x && x < v.portX + v.portWidth && v.portY <= y && y < v.portY + v.portHeight;
}

bool CameraInverse(int32_t id, float out[16])
{
    CCamera* camera = Camera_Find(id);
    if (camera == nullptr) return false;
    if (camera->view_dirty) camera->RebuildViewMatrix();
    for (int32_t i = 0; i < 16; ++i) out[i] = camera->inv_view_proj_mat[i];
    return true;
}

// One shared buffer: a reference from IO_CoordinateInputs shows new contents after the next call.
CoordInputs s_inputs;

} // namespace

void Coord_LetterboxOffsets(const CoordInputs& in, int32_t* ox, int32_t* oy)
{
    *ox = *oy = 0;
    if (!in.keepAspect || !in.appSurfaceInUse || in.surfaceWidth <= 0 || in.surfaceHeight <= 0) return;
    const float sw = float(in.surfaceWidth), sh = float(in.surfaceHeight);
    const float bw = float(in.backWidth), bh = float(in.backHeight);
    const float a = sw / sh;
    // At most one offset is nonzero. A 640x360 surface on an 800x600 back buffer needs 450 rows,
    // so oy is (600 - 450) / 2 = 75.
    if (bh > bw / a) *oy = Nearest((bh - (sh / sw) * bw) * 0.5f);
    else *ox = Nearest((bw - a * bh) * 0.5f);
}

bool Coord_ViewEligible(const CoordInputs& in, int32_t view)
{
    // Only the first 8 views can qualify, although the snapshot holds 32; the loops that start at
    // COORD_VIEWS - 1 rely on this to skip the rest.
    if (view < 0 || view > 7) return false;
    const CoordView& v = in.views[view];
    return v.active && v.roomVisible && v.surfaceId == -1;
}

// Does not ask Coord_ViewEligible, so a view that is invisible or drawn to its own surface can
// still be mapped.
bool Window_PointToRoomForView(const CoordInputs& in, int32_t view, int32_t wx, int32_t wy, int32_t* rx,
                               int32_t* ry, bool useCamera)
{
    if (view < 0 || view >= COORD_VIEWS) return false;
    const CoordView& v = in.views[view];
    if (!v.active || v.portWidth == 0.0f || v.portHeight == 0.0f) return false;
    int32_t ox, oy, xs, ys;
    Coord_LetterboxOffsets(in, &ox, &oy);
    if (!PortPoint(in, ox, oy, wx, wy, &xs, &ys)) return false;
    int32_t x = Difference(xs, Trunc(v.portX));
    int32_t y = Difference(ys, Trunc(v.portY));
    float m[16];
    // Without a camera matrix the result stays the point relative to the port's corner.
    if (useCamera && in.cameraInverse != nullptr && in.cameraInverse(v.cameraId, m)) {
        // Port pixels become -1 to 1, then go through the inverse matrix with depth 0. For x 160
        // in a 640 port, nx is -0.5; with m[0] and m[12] both 320 and m[4] 0, the sum is 160.5 and
        // gives 160.
        const float nx = float(x) / v.portWidth * 2.0f - 1.0f;
        const float ny = float(y) / v.portHeight * 2.0f - 1.0f;
        x = Trunc(nx * m[0] + ny * m[4] + m[12] + 0.5f);
        y = Trunc(nx * m[1] + ny * m[5] + m[13] + 0.5f);
    }
    *rx = x;
    *ry = y;
    return true;
}

bool Window_PointToRoom(const CoordInputs& in, int32_t wx, int32_t wy, int32_t* rx, int32_t* ry, bool useCamera)
{
    int32_t ox, oy;
    Coord_LetterboxOffsets(in, &ox, &oy);
    bool anyEligible = false;
    if (in.hasRoom) {
        for (int32_t v = 0; v < 8 && !anyEligible; ++v) anyEligible = Coord_ViewEligible(in, v);
    }
    if (anyEligible) {
        int32_t xs, ys;
        if (!PortPoint(in, ox, oy, wx, wy, &xs, &ys)) return false;
        bool mapped = false;
        for (int32_t v = COORD_VIEWS - 1; v >= 0; --v) {
            if (!Coord_ViewEligible(in, v)) continue;
            // Each pass overwrites the outputs, so the view whose port holds the point is the last
            // one written.
            mapped |= Window_PointToRoomForView(in, v, wx, wy, rx, ry, useCamera);
            if (PortContains(in.views[v], xs, ys)) return true;
        }
        // Outside every port: the mapping through the lowest eligible view stands.
        return mapped;
    }
    const float cw = float(in.clientWidth - 2 * ox), ch = float(in.clientHeight - 2 * oy);
    float sx = 1.0f, sy = 1.0f;
    if (in.hasRoom) {
        // Tested only with a room, because without one nothing is divided and the scale stays 1.
        if (cw == 0.0f || ch == 0.0f) return false;
        sx = float(in.roomWidth) / cw;
        sy = float(in.roomHeight) / ch;
    }
    *rx = Trunc((float(wx) - float(ox)) * sx);
    *ry = Trunc((float(wy) - float(oy)) * sy);
    return true;
}

// Searches in the same order as Window_PointToRoom, so where ports overlap both pick the higher
// view; -1 means no port was hit.
int32_t View_IndexAtWindowPoint(const CoordInputs& in, int32_t wx, int32_t wy)
{
    if (!in.hasRoom) return -1;
    int32_t ox, oy, xs, ys;
    Coord_LetterboxOffsets(in, &ox, &oy);
    if (!PortPoint(in, ox, oy, wx, wy, &xs, &ys)) return -1;
    for (int32_t v = COORD_VIEWS - 1; v >= 0; --v)
        if (Coord_ViewEligible(in, v) && PortContains(in.views[v], xs, ys)) return v;
    return -1;
}

const CoordInputs& IO_CoordinateInputs()
{
    CoordInputs& in = s_inputs;
    in = CoordInputs {};
    in.clientWidth = g_WindowState.clientWidth;
    in.clientHeight = g_WindowState.clientHeight;
    in.backWidth = g_BackBufferWidth;
    in.backHeight = g_BackBufferHeight;
    in.surfaceWidth = g_ApplicationSurfaceWidth;
    in.surfaceHeight = g_ApplicationSurfaceHeight;
    in.keepAspect = g_KeepAspectRatio;
    in.appSurfaceInUse = g_ApplicationSurfaceInUse;
    in.cameraInverse = CameraInverse;
    if (CRoom* room = g_RunRoom) {
        in.hasRoom = true;
        in.roomWidth = room->width;
        in.roomHeight = room->height;
        for (int32_t v = 0; v < 8; ++v) {
            const RoomView* view = room->views[v];
            // A missing view keeps its defaults, so roomVisible stays false.
            if (view == nullptr) continue;
            in.views[v].roomVisible = room->enableViews && view->visible;
            in.views[v].surfaceId = view->surfaceId;
        }
    }
    // Runs last, so it can override the values above. Without it no view is active and
    // Window_PointToRoom takes the stretched-room path.
    if (g_CoordinateViewSource != nullptr) g_CoordinateViewSource(&in);
    return in;
}

namespace {
int32_t DeviceMouse(int32_t device, bool wantY)
{
    if (device < 0 || device >= IO_DEVICES) return 0;
    const int32_t x = g_InputRaw.deviceX[device], y = g_InputRaw.deviceY[device];
    // Without a room the raw device position is returned unmapped.
    if (g_RunRoom == nullptr) return wantY ? y : x;
    int32_t rx = 0, ry = 0;
    // The result is ignored on purpose of the zeros above: a failed mapping reports 0.
    Window_PointToRoom(IO_CoordinateInputs(), x, y, &rx, &ry, true);
    return wantY ? ry : rx;
}
} // namespace

int32_t IO_DeviceMouseX(int32_t device) { return DeviceMouse(device, false); }
int32_t IO_DeviceMouseY(int32_t device) { return DeviceMouse(device, true); }

void Display_MonitorRecords(const int32_t* rects, int32_t count, double x1, double y1, double x2, double y2,
                            double* out)
{
    for (int32_t i = 0; i < count; ++i) {
        const double l = rects[4 * i], t = rects[4 * i + 1];
        const double r = l + rects[4 * i + 2], b = t + rects[4 * i + 3];
        double* o = out + 8 * i;
        o[0] = o[1] = o[2] = o[3] = 0;
        // Strict tests, so a monitor that only touches the area keeps a zero overlap. Area x 1000
        // to 2000 against a monitor at 1920 with width 1280 gives 1920 to 2000.
        if (x2 > l && x1 < r && y2 > t && y1 < b) {
            o[0] = x1 > l ? x1 : l;
            o[1] = y1 > t ? y1 : t;
            o[2] = r < x2 ? r : x2;
            o[3] = b < y2 ? b : y2;
        }
        o[4] = l, o[5] = t, o[6] = r, o[7] = b;
    }
}

int32_t Display_EnumMonitors(double x1, double y1, double x2, double y2, double* out, int32_t capacity)
{
    int32_t rects[4 * 16];
    int32_t n = 0;
    const int32_t count = WindowSys_DisplayCount();
    for (int32_t i = 0; i < count && n < capacity && n < 16; ++i) {
        int32_t* r = rects + 4 * n;
        // The slot advances only on success, so after a failed display the record numbers no
        // longer equal SDL's display indices.
        if (WindowSys_DisplayBounds(i, &r[0], &r[1], &r[2], &r[3])) ++n;
    }
    Display_MonitorRecords(rects, n, x1, y1, x2, y2, out);
    return n;
}

int32_t Display_FindBestMonitor(double x, double y, double w, double h, int32_t count, const double* list,
                                bool allowNearest)
{
    if (count <= 0 || list == nullptr) return -1;
    const double rl = x, rt = y, rr = x + w, rb = y + h;
    int32_t best = -1, nearest = -1;
    double bestArea = -1, nearestDistance = 0;
    for (int32_t i = 0; i < count; ++i) {
        // Skips the overlap half of the record; the monitor's own edges start at the fifth double.
        const double* m = list + 8 * i + 4;
        const double ml = m[0], mt = m[1], mr = m[2], mb = m[3];
        const bool disjoint = ml > rr || rl > mr || mt > rb || rt > mb;
        if (!disjoint) {
            const double area = ((mr < rr ? mr : rr) - (ml > rl ? ml : rl)) * ((mb < rb ? mb : rb) - (mt > rt ? mt : rt));
            // Touching edges count as overlap with area 0, and on equal areas the earlier monitor
            // stays.
            if (best < 0 || area > bestArea) best = i, bestArea = area;
            continue;
        }
        // The gap is signed, but squaring drops the sign; an axis that overlaps adds 0. Gaps of 30
        // and 40 give distance 50.
        const double dx = ml > rr ? ml - rr : mr < rl ? mr - rl : 0;
        const double dy = mt > rb ? mt - rb : mb < rt ? mb - rt : 0;
        const double d = std::sqrt(dx * dx + dy * dy);
        if (nearest < 0 || d < nearestDistance) nearest = i, nearestDistance = d;
    }
    if (best >= 0) return best;
    return allowNearest ? nearest : -1;
}
