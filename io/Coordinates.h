// Window points to room points through the views and their cameras, and the
// monitor list. The mappings are plain functions of a snapshot of what they
// read (CoordInputs), filled from the engine by IO_CoordinateInputs; their
// single-precision steps, ties-to-even rounding and truncation toward zero
// are part of what scripts see in mouse_x and mouse_y.
#pragma once

#include <cstdint>

constexpr int32_t COORD_VIEWS = 32;

struct CoordView {
    bool active = false;      // the port record is in use this frame
    bool roomVisible = false; // the current room's view is visible
    int32_t surfaceId = -1;   // -1: drawn to the application surface
    int32_t cameraId = -1;
    float portX = 0, portY = 0, portWidth = 0, portHeight = 0;
};

struct CoordInputs {
    int32_t clientWidth = 0, clientHeight = 0;
    int32_t backWidth = 0, backHeight = 0;
    int32_t surfaceWidth = 0, surfaceHeight = 0;
    bool keepAspect = false, appSurfaceInUse = false;
    float portScaleX = 1, portScaleY = 1;
    bool hasRoom = false;
    int32_t roomWidth = 0, roomHeight = 0;
    CoordView views[COORD_VIEWS];
    // The inverse view-projection of a camera (rebuilt first when stale),
    // row-major; false when there is no such camera.
    bool (*cameraInverse)(int32_t cameraId, float out[16]) = nullptr;
};

void Coord_LetterboxOffsets(const CoordInputs& in, int32_t* ox, int32_t* oy);
bool Coord_ViewEligible(const CoordInputs& in, int32_t view);
// False, outputs unchanged, when the view cannot be used or the client or
// port has no size.
bool Window_PointToRoomForView(const CoordInputs& in, int32_t view, int32_t wx, int32_t wy, int32_t* rx,
                               int32_t* ry, bool useCamera);
bool Window_PointToRoom(const CoordInputs& in, int32_t wx, int32_t wy, int32_t* rx, int32_t* ry, bool useCamera);
int32_t View_IndexAtWindowPoint(const CoordInputs& in, int32_t wx, int32_t wy);

// The engine's current inputs (a buffer of this layer, refreshed per call).
const CoordInputs& IO_CoordinateInputs();
// The views, port scale and application-surface use come from the room
// drawing, which installs this at start-up.
extern void (*g_CoordinateViewSource)(CoordInputs* in);

int32_t IO_DeviceMouseX(int32_t device);
int32_t IO_DeviceMouseY(int32_t device);

// Monitors: 8 doubles per monitor (overlap left, top, right, bottom, then the
// monitor's left, top, right, bottom). Writes at most `capacity` monitors.
int32_t Display_EnumMonitors(double x1, double y1, double x2, double y2, double* out, int32_t capacity);
int32_t Display_FindBestMonitor(double x, double y, double w, double h, int32_t count, const double* list,
                                bool allowNearest);
// The records of monitors given as (x, y, width, height) quadruples.
void Display_MonitorRecords(const int32_t* rects, int32_t count, double x1, double y1, double x2, double y2,
                            double* out);
