/*
 * Draws one frame of the running room, with Room_Draw as the driver. It prepares the application
 * surface, runs the pre-draw event, updates the cameras, and draws the enabled views or the whole
 * room through Room_DrawView. Then it returns to the window for the post-view event, copies the
 * surface there and runs the GUI pass. g_RoomDraw carries sizes, scales and the current view
 * between these steps, and g_ViewPorts keeps the ports for room-to-window conversion. Deferred
 * changes are applied after each event, so cameras are looked up again by id after scripts have
 * run.
 */
#include "graphics/layers/RoomDraw.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/Camera.h"
#include "graphics/device/Display.h"
#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/Graphics.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "graphics/shader/Shader.h"
#include "host/gpu/GpuDevice.h"
#include "Platform/Matrix.h"
#include "graphics/sprites/Sprite.h"
#include "runner/GlobalVariables.h"
#include "graphics/layers/LayerDraw.h"
#include "runner/MainStandIns.h"
#include "gamedata/Loader.h"
#include "runner/Step.h"
#include "graphics/device/SurfaceBuiltins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "Platform/Profiler.h"

RoomDrawState g_RoomDraw;
ViewPorts g_ViewPorts;

int32_t Room_RoundPort(float v) { return Double_SaturateToInt32(v + 0.5f); }

namespace {

constexpr uint32_t kClearAll = kClearColour | kClearDepth | kClearStencil;

bool HaveDevice() { return host::Gpu_Device() != nullptr; }
uint32_t WindowColour() { return g_OptionWindowColour & 0xFFFFFFu; }
void ClearAll()
{
    // Pending draws go out before the clear; flushed later, they would appear on top of it.
    GR_D3D_FlushBatch();
    GR_D3D_Clear(WindowColour(), 1.0f, 0, kClearAll);
}
void SetVisibleRect(const float r[4]) { g_VisibleRect = {r[0], r[1], r[2], r[3]}; }

bool ViewEnabled(const CRoom* room, int i) { return room->views[i] && room->views[i]->visible; }

// clear-view-backgrounds is clearDisplayBuffer, itself already the inverse of
// the room's flag bit 2.
bool ClearsViewBackgrounds(const CRoom* room) { return room->clearDisplayBuffer; }

void CurrentRect(float r[4])
{
    r[0] = g_VisibleRect.left, r[1] = g_VisibleRect.top, r[2] = g_VisibleRect.right, r[3] = g_VisibleRect.bottom;
}

// Brings the application surface in line with the request, creating, resizing or removing it. A
// surface that cannot be made leaves the id at APPLICATION_SURFACE_NONE, and Room_Draw then works
// without one.
void EnsureApplicationSurface()
{
    RoomDrawState& d = g_RoomDraw;
    // The application_surface variable is the id the surfaces know.
    GR_Surface_SetApplicationSurfaceSlot(&g_ApplicationSurface);
    int32_t& id = g_ApplicationSurface;
    if (d.appSurfaceRequested) {
        if (d.savedWidth <= 0 || d.savedHeight <= 0) d.savedWidth = g_WindowWidth, d.savedHeight = g_WindowHeight;
        // A surface in use keeps its current size; one being switched on starts from the saved
        // size, which falls back to the window's.
        int32_t w = d.appSurfaceInUse ? g_ApplicationSurfaceWidth : d.savedWidth;
        int32_t h = d.appSurfaceInUse ? g_ApplicationSurfaceHeight : d.savedHeight;
        if (w <= 0 || h <= 0) w = g_WindowWidth, h = g_WindowHeight;
        if (w <= 0 || h <= 0) return; // no window to size it by: drawn straight to the window
        if (!d.appSurfaceInUse) g_ApplicationSurfaceWidth = w, g_ApplicationSurfaceHeight = h;
        if (id < 0 || !GR_Surface_Exists(id)) {
            const int32_t made = GR_Surface_Create(w, h, -1, 6);
            id = made >= 0 ? made : APPLICATION_SURFACE_NONE;
            g_ApplicationSurfaceWidth = w, g_ApplicationSurfaceHeight = h;
            // Recording this as the last display size keeps Room_ComputeDisplaySize from reporting
            // a change when it arrives at the same numbers.
            d.lastDisplayWidth = w, d.lastDisplayHeight = h;
        }
        if (g_ApplicationSurfaceResize.pending) {
            // The request is cleared before the attempt, so a resize that fails is not repeated
            // every frame.
            g_ApplicationSurfaceResize.pending = false;
            const int32_t nw = g_ApplicationSurfaceResize.width, nh = g_ApplicationSurfaceResize.height;
            if (nw > 0 && nh > 0 && GR_Surface_Resize(id, nw, nh))
                g_ApplicationSurfaceWidth = nw, g_ApplicationSurfaceHeight = nh;
        }
    } else {
        g_ApplicationSurfaceWidth = g_WindowWidth, g_ApplicationSurfaceHeight = g_WindowHeight;
        if (GR_Surface_Exists(id)) {
            // Batched draws may still use the surface's textures, so they are flushed before the
            // textures are freed.
            GR_D3D_FlushBatch();
            GR_Surface_FreeTextures(id);
            GR_Surface_Remove(id);
        }
        id = APPLICATION_SURFACE_NONE;
    }
}

// The cursor sprite at the mouse's window position, in window pixels.
void DrawCursorSprite()
{
    CSprite* sprite = Sprite_Get(GlobalVariables_CursorSprite());
    if (sprite == nullptr) return;
    if (HaveDevice()) {
        GR_D3D_FlushBatch();
        // Moves the origin from the centre of the view to the window's top left: in a window of
        // 800 by 600, the mouse position (0, 0) lands at (-400, -300).
        const float view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0,
                                -float(g_WindowWidth) / 2, -float(g_WindowHeight) / 2, 16000, 1};
        GR_D3D_SetMatrix(kMatrixView, view);
    }
    // The culling switch is global, so its old value is put back after the draw.
    const bool cullOff = GR_SpriteCullDisabled;
    GR_SpriteCullDisabled = true;
    sprite->Draw(float(int32_t(g_DrawnFrames)), float(g_InputState.mouseX), float(g_InputState.mouseY), 1, 1, 0,
                 0xFFFFFF, 1.0f);
    GR_SpriteCullDisabled = cullOff;
}

// The count drops only for a record in use, so releasing a record twice does no harm to
// inUseCount.
void ReleaseViewPort(int i)
{
    ViewPortRecord& r = g_ViewPorts.records[i];
    if (r.inUse) r.inUse = 0, --g_ViewPorts.inUseCount;
}

} // namespace

namespace {

int32_t SaturateToInt(float v)
{
    // NaN is the one value that differs from itself. It has to be caught here, because it passes
    // both range tests and the cast of it is undefined.
    if (!(v == v)) return 0;
    // As a float this limit rounds up to 2147483648, so each value that reaches the cast below
    // fits in 32 bits.
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

} // namespace

// The outputs first receive the rounded room position, which is the answer for every early return:
// no room, no usable port record or no camera.
void View_RoomToWindow(float x, float y, int32_t* windowX, int32_t* windowY)
{
    *windowX = SaturateToInt(std::nearbyint(x));
    *windowY = SaturateToInt(std::nearbyint(y));
    const int32_t i = g_RoomDraw.viewCurrent;
    if (!g_RunRoom || i < 0 || i > 31) return;
    // Records are filled for the views drawn this frame; one not in use
    // keeps an older frame's port and is not trusted.
    const ViewPortRecord& r = g_ViewPorts.records[i];
    if (!r.inUse || r.viewWidth == 0 || r.viewHeight == 0) return;
    const CCamera* c = Camera_Find(r.cameraId);
    if (!c) return;
    const float* m = c->view_proj_mat;
    // The homogeneous divisor. After the division the range -1 to 1 is mapped to 0 to 1 and then
    // to the port: a result of 0 in a port 640 wide at x 100 gives 0.5 * 640 + 100 = 420. A
    // divisor of 0 yields infinity or NaN, which SaturateToInt turns into a limit or 0.
    const float w = x * m[3] + y * m[7] + m[15];
    *windowX = SaturateToInt(((x * m[0] + y * m[4] + m[12]) / w * 0.5f + 0.5f) * r.portWidth + r.portX);
    *windowY = SaturateToInt(((x * m[1] + y * m[5] + m[13]) / w * 0.5f + 0.5f) * r.portHeight + r.portY);
}

// Works in two passes: all cameras are updated first, then the port records and the union of the
// ports are taken from the views, so the records show the views as the updates left them.
void Room_UpdateCameras()
{
    CRoom* room = g_RunRoom;
    if (!room) return;
    if (!room->enableViews) {
        // With views off no port is valid, so all records are released and View_RoomToWindow falls
        // back to plain rounding.
        for (int i = 0; i < 8; ++i) ReleaseViewPort(i);
        return;
    }
    RoomDrawState& d = g_RoomDraw;
    for (int i = 0; i < 8; ++i) {
        if (!ViewEnabled(room, i)) continue;
        // Code run by the camera update can read which view it belongs to; the index returns to 0
        // afterwards.
        d.viewCurrent = i;
        if (room->views[i]->cameraID != -1)
            if (CCamera* c = Camera_Find(room->views[i]->cameraID)) c->Update();
        d.viewCurrent = 0;
    }
    // Starting values turned inside out: the first port replaces them, and with no enabled view
    // the extents below stay negative and change no scale.
    float minX = 999999, minY = 999999, maxX = -999999, maxY = -999999;
    for (int i = 0; i < 8; ++i) {
        // Released before the enabled test, so a view switched off since the last frame loses its
        // record and the count stays balanced.
        ReleaseViewPort(i);
        if (!ViewEnabled(room, i)) continue;
        const RoomView* v = room->views[i];
        ViewPortRecord& r = g_ViewPorts.records[i];
        r.viewX = v->xview, r.viewY = v->yview, r.viewWidth = v->wview, r.viewHeight = v->hview;
        r.portX = float(v->xport), r.portY = float(v->yport), r.portWidth = float(v->wport);
        r.portHeight = float(v->hport);
        r.angle = v->angle, r.surfaceId = v->surfaceId, r.cameraId = v->cameraID;
        r.inUse = 1, ++g_ViewPorts.inUseCount;
        minX = std::fmin(minX, float(v->xport));
        minY = std::fmin(minY, float(v->yport));
        maxX = std::fmax(maxX, float(v->xport) + float(v->wport));
        maxY = std::fmax(maxY, float(v->yport) + float(v->hport));
    }
    // A zero-wide union (or no enabled view) leaves the scales as they are.
    if (maxX - minX > 0) d.portScaleX = float(g_ApplicationSurfaceWidth) / (maxX - minX);
    // Maps the union of the ports onto the surface: ports covering 360 rows on a surface of 720
    // rows give a scale of 2.
    if (maxY - minY > 0) d.portScaleY = float(g_ApplicationSurfaceHeight) / (maxY - minY);
}

// With views the size is the far corner of the enabled ports, measured from 0; otherwise it is the
// room size. GR_SetScreenSize is called only when the result differs from the last one.
void Room_ComputeDisplaySize()
{
    CRoom* room = g_RunRoom;
    if (!room) return;
    int32_t w = 0, h = 0;
    if (room->enableViews) {
        // Ports come from scripts and saved games: the sums saturate.
        int64_t w64 = 0, h64 = 0;
        for (int i = 0; i < 8; ++i) {
            if (!ViewEnabled(room, i)) continue;
            const RoomView* v = room->views[i];
            w64 = std::max(w64, int64_t(v->xport) + v->wport);
            h64 = std::max(h64, int64_t(v->yport) + v->hport);
        }
        // The lower bound of 8 also covers a room with views on but none enabled, where both sums
        // are still 0.
        w = int32_t(std::clamp<int64_t>(w64, 8, INT32_MAX)), h = int32_t(std::clamp<int64_t>(h64, 8, INT32_MAX));
    } else {
        w = room->width, h = room->height;
    }
    // The display's largest size (the runner block's) before the comparison,
    // so that the last display size is one the display can have.
    int32_t maxW = 0, maxH = 0;
    // Without the hook, or when it returns false, no limit applies; a limit of 0 or less is
    // ignored for that axis.
    if (g_GraphicsServices.runnerBlockSize && g_GraphicsServices.runnerBlockSize(&maxW, &maxH)) {
        if (maxW > 0) w = std::min(w, maxW);
        if (maxH > 0) h = std::min(h, maxH);
    }
    RoomDrawState& d = g_RoomDraw;
    if (w != d.lastDisplayWidth || h != d.lastDisplayHeight) {
        d.lastDisplayWidth = w, d.lastDisplayHeight = h;
        GR_SetScreenSize(w, h);
    }
}

// The layers are drawn between the two events, and deferred changes are applied after each of the
// three steps, so each one sees what the step before it altered.
void Room_DrawView(const float rect[4], float viewWidth, float viewHeight)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_DRAW_THE_ROOM);
    CRoom* room = g_RunRoom;
    SetVisibleRect(rect);
    if (room && ClearsViewBackgrounds(room)) {
        GR_D3D_FlushBatch();
        // Only depth and stencil are cleared. Colour stays, since other views may already have
        // drawn to the same target.
        GR_D3D_Clear(0, 1.0f, 0, kClearDepth | kClearStencil);
    }
    (void)viewWidth, (void)viewHeight; // UI layer layout: UI layers are empty
    Room_PerformDrawEvent(rect, 72, 3);
    Run_ApplyDeferredChanges();
    Room_DrawLayers(rect, 3);
    Run_ApplyDeferredChanges();
    Room_PerformDrawEvent(rect, 73, 3);
    Run_ApplyDeferredChanges();
}

// Copies the surface to the given rectangle with blending, tests, fog and shaders off, so its
// pixels arrive unaltered by state left over from the room. Without a surface or device only the
// batch is flushed.
void Room_DrawApplicationSurface(float x, float y, float width, float height)
{
    GR_D3D_FlushBatch();
    const CSurface* s = GR_Surface_Find(g_ApplicationSurface);
    if (!s || s->width <= 0 || s->height <= 0 || !HaveDevice()) return;
    const float sw = float(s->width), sh = float(s->height);
    Shader* previous = g_CurrentShader;
    g_DeviceState.cullMode = 0; // none
    g_DeviceState.blendEnable = 0;
    g_DeviceState.depthTest = 0;
    g_DeviceState.lightingEnable = 0;
    g_DeviceState.alphaTestEnable = 0;
    g_DeviceState.fogEnable = 0;
    g_DeviceState.stencilEnable = 0;
    // The fields above are written directly; these bits make the device pick them up at the next
    // draw.
    g_DeviceState.dirty |= kDirtyBlend | kDirtyDepthStencil | kDirtyRasterizer | kDirtyPixelConstants | kDirtyLights;
    Shader_Select(nullptr);
    float dx = x, dy = y, dw = width, dh = height;
    if (g_KeepAspectRatio && width > 0 && height > 0) {
        // Fits the surface into the rectangle and centres it. A surface of 1280 by 720 in a
        // rectangle of 1000 by 1000 gets height 720 / 1280 * 1000 = 562.5 and moves down by
        // 218.75.
        const float r = sw / sh;
        if (height > width / r) {
            dh = sh / sw * width;
            dy = y + (height - dh) * 0.5f;
        } else if (height < width / r) {
            dw = r * height;
            dx = x + (width - dw) * 0.5f;
        }
    }
    GR_Surface_DrawStretched(g_ApplicationSurface, dx, dy, dw, dh, 0xFFFFFF, 1.0f);
    GR_D3D_FlushBatch();
    // The direct writes went past the state manager, so everything is marked dirty and sent again
    // to bring back the values it holds.
    RenderStateManager::MarkAllDirty();
    RenderStateManager::Flush();
    Shader_Select(previous);
}

// Builds the matrix that places the GUI in the window, together with its inverse. The GUI size is
// the one set, or for negative values the surface's or window's size. It is scaled to the whole
// window, or to the centred area of the surface when the aspect ratio is kept.
void GUI_ComputeTransform(GUITransform* out)
{
    const RoomDrawState& d = g_RoomDraw;
    const bool app = d.appSurfaceInUse && GR_Surface_Exists(g_ApplicationSurface);
    const float aw = float(app ? g_ApplicationSurfaceWidth : g_WindowWidth);
    const float ah = float(app ? g_ApplicationSurfaceHeight : g_WindowHeight);
    float gw = d.guiWidth >= 0 ? float(d.guiWidth) : aw;
    float gh = d.guiHeight >= 0 ? float(d.guiHeight) : ah;
    const float W = float(g_WindowWidth), H = float(g_WindowHeight);
    float fw = W, fh = H;
    if (g_KeepAspectRatio && app && aw > 0 && ah > 0) {
        const float r = aw / ah;
        if (H > W / r) {
            const float t = ah / aw * W;
            // Both edges are rounded and then subtracted, so the area covers whole pixels. For a
            // surface of 1280 by 720 in a window of 1000 by 1000, t is 562.5, the bar rounds to
            // 219, and the height is 782 - 219 = 563.
            const float v = std::nearbyint((H - t) * 0.5f);
            fw = std::nearbyint(W);
            fh = std::nearbyint(t + v) - v;
        } else {
            // The same for bars at the sides, and for an exact fit, where the bar is 0.
            const float u = std::nearbyint((W - r * H) * 0.5f);
            fw = std::nearbyint(r * H + u) - u;
            fh = std::nearbyint(H);
        }
    }
    float xs, ys, xt, yt;
    if (d.guiMaximise) {
        xs = d.guiMaxScaleX, ys = d.guiMaxScaleY;
        // An offset of exactly 2147483648 is left out of the sum, which puts the GUI's origin at
        // the window's left edge. The floor keeps the shift whole for odd widths: 801 gives -400.
        xt = d.guiMaxOffsetX != 2147483648.0f ? d.guiMaxOffsetX - std::floor(W / 2) : -std::floor(W / 2);
        yt = d.guiMaxOffsetY != 2147483648.0f ? d.guiMaxOffsetY - std::floor(H / 2) : -std::floor(H / 2);
    } else {
        // A GUI size of 0 would divide by zero: such a GUI is drawn 1:1.
        xs = gw > 0 ? fw / gw : 1.0f;
        ys = gh > 0 ? fh / gh : 1.0f;
        xt = -fw / 2, yt = -fh / 2;
    }
    // The inverse divides by both scales, so 0, NaN and infinity are replaced by 1 before either
    // matrix is built.
    if (!(xs != 0) || !std::isfinite(xs)) xs = 1.0f;
    if (!(ys != 0) || !std::isfinite(ys)) ys = 1.0f;
    const float view[16] = {xs, 0, 0, 0, 0, ys, 0, 0, 0, 0, 1, 0, xt, yt, 16000, 1};
    // Turns window pixels into GUI units. With a window 800 wide and a GUI 400 wide, the scale is
    // 2 and the shift -400, so pixel 600 becomes 600 / 2 - 0 = 300.
    const float inv[16] = {1 / xs, 0, 0, 0, 0, 1 / ys, 0, 0, 0, 0, 1, 0,
                           -(W / 2 + xt) / xs, -(H / 2 + yt) / ys, -1, 1};
    std::memcpy(out->view, view, sizeof view);
    std::memcpy(out->inverse, inv, sizeof inv);
    out->xscale = xs, out->yscale = ys, out->xtrans = xt, out->ytrans = yt;
}

// Scales and offsets come from scripts: an edge beyond the 32-bit range
// saturates and one that is no number reads as 0.
static float WholeEdge(float v) { return float(Double_SaturateToInt32(v)); }

void GUI_GetScreenRect(float rect[4])
{
    GUITransform t;
    GUI_ComputeTransform(&t);
    const float W = float(g_WindowWidth), H = float(g_WindowHeight);
    // Left and top round down, right and bottom round up, so a GUI unit that is partly visible
    // lies inside the rectangle. At scale 3 and shift -400 in a window 800 wide, the right edge
    // 266.67 becomes 267.
    rect[0] = WholeEdge(std::floor((-W / 2 - t.xtrans) / t.xscale));
    rect[1] = WholeEdge(std::floor((-H / 2 - t.ytrans) / t.yscale));
    rect[2] = WholeEdge(std::ceil((W / 2 - t.xtrans) / t.xscale));
    rect[3] = WholeEdge(std::ceil((H / 2 - t.ytrans) / t.yscale));
}

// Sets the view matrix and the visible rectangle from the same transform; the projection itself is
// left to GR_SetGUIProjection.
void GUI_UpdateProjection()
{
    GUITransform t;
    GUI_ComputeTransform(&t);
    GR_D3D_SetMatrix(kMatrixView, t.view);
    float r[4];
    GUI_GetScreenRect(r);
    SetVisibleRect(r);
}

void GR_SetGUIProjection()
{
    if (HaveDevice()) {
        GR_D3D_FlushBatch();
        GR_SetViewport(0, 0, g_WindowWidth, g_WindowHeight);
        float proj[16];
        // The negative height flips the y axis. The range 1 to 32000 encloses the depth of 16000
        // that the GUI view matrix adds.
        Matrix_BuildOrtho(proj, float(g_WindowWidth), -float(g_WindowHeight), 1.0f, 32000.0f);
        GR_D3D_SetMatrix(kMatrixProjection, proj);
    }
    // Also runs without a device, so the visible rectangle is right for the GUI events.
    GUI_UpdateProjection();
}

void Room_Draw()
{
    g_ViewRoomToWindow = View_RoomToWindow;
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_DRAW_ROOM);
    CRoom* room = g_RunRoom;
    if (!room) return;
    RoomDrawState& d = g_RoomDraw;
    auto& cams = g_CameraManager;
    const float W = float(g_WindowWidth), H = float(g_WindowHeight);

    // Must come before appSurfaceInUse is worked out, because that flag depends on whether the
    // surface exists now.
    EnsureApplicationSurface();
    // A surface that could not be made leaves the frame drawn straight to the window.
    d.appSurfaceInUse = d.appSurfaceRequested && GR_Surface_Exists(g_ApplicationSurface);
    g_ApplicationSurfaceInUse = d.appSurfaceInUse;

    float rect[4] = {0, 0, W, H};
    SetVisibleRect(rect);
    GR_SetViewport(0, 0, g_WindowWidth, g_WindowHeight);
    Camera_SetTemporaryView(0, 0, W, H, 0);
    d.portScaleX = d.portScaleY = 1.0f;
    bool clearLater = false;

    const bool clearViews = ClearsViewBackgrounds(room);
    const bool cleared = Room_PerformPreDrawEvent(rect, clearViews);
    Run_ApplyDeferredChanges();
    // Nothing to do when the pre-draw event has already cleared. With an application surface the
    // window's clear waits until that surface is no longer the target; without one the room is
    // drawn straight to the window, so it is cleared now.
    if (clearViews && !cleared) {
        if (d.appSurfaceInUse) clearLater = true;
        else ClearAll();
    }
    // From here to the matching reset the room draws into the surface and not the window.
    if (d.appSurfaceInUse) GR_Surface_SetTarget(0, g_ApplicationSurface, -1);

    Room_UpdateCameras();
    if (room->enableViews) {
        if (room->clearViewportBackground) ClearAll();
        // Kept so that every view starts with the same scales, whatever the drawing of the
        // previous view did to them.
        const float psx = d.portScaleX, psy = d.portScaleY;
        for (int i = 0; i < 8; ++i) {
            d.viewCurrent = i;
            if (!ViewEnabled(room, i)) continue;
            const RoomView* v = room->views[i];
            bool surfaceOpen = false;
            float vw, vh;
            // A view with its own surface fills it completely, so the port position and the port
            // scales are not applied.
            if (v->surfaceId != -1 && GR_Surface_Exists(v->surfaceId)) {
                GR_D3D_FlushBatch();
                cams.active = Camera_Find(v->cameraID);
                GR_Surface_SetTarget(0, v->surfaceId, -1);
                surfaceOpen = true;
                const int32_t sw = GR_Surface_GetWidth(v->surfaceId), sh = GR_Surface_GetHeight(v->surfaceId);
                GR_SetViewport(0, 0, sw, sh);
                vw = float(sw), vh = float(sh);
            } else {
                // Ports are given in the units of their union and scaled to the target: an x of
                // 320 at scale 2 becomes 640.
                GR_SetViewport(Room_RoundPort(float(v->xport) * d.portScaleX),
                               Room_RoundPort(float(v->yport) * d.portScaleY),
                               Room_RoundPort(float(v->wport) * d.portScaleX),
                               Room_RoundPort(float(v->hport) * d.portScaleY));
                vw = float(v->wport), vh = float(v->hport);
            }
            cams.active = Camera_Find(v->cameraID);
            if (CCamera* c = cams.active) {
                c->RunScript(c->begin_script);
                // The begin script may have destroyed or replaced the camera.
                if ((c = Camera_Find(v->cameraID)) != nullptr) {
                    c->Apply();
                    vw = c->view_width, vh = c->view_height;
                }
            }
            float vr[4];
            CurrentRect(vr);
            Room_DrawView(vr, vw, vh);
            // Looked up once more, since the events drawn in between may have destroyed the
            // camera.
            if (CCamera* c = Camera_Find(v->cameraID)) c->RunScript(c->end_script);
            cams.active = Camera_Find(-1);
            if (surfaceOpen) GR_Surface_ResetTarget();
            d.portScaleX = psx, d.portScaleY = psy;
        }
        GR_D3D_FlushBatch();
    } else {
        d.viewCurrent = 0;
        GR_D3D_FlushBatch();
        GR_SetViewport(0, 0, g_ApplicationSurfaceWidth, g_ApplicationSurfaceHeight);
        Camera_SetTemporaryView(0, 0, float(room->width), float(room->height), 0);
        float vw = float(g_ApplicationSurfaceWidth), vh = float(g_ApplicationSurfaceHeight);
        if (CCamera* c = cams.active) {
            const int32_t id = c->id;
            // The serial is taken before the script runs. A new camera could reuse the freed
            // address, so the pointer alone would not show that it is still the same one; if it is
            // not, the id finds a replacement.
            const uint64_t serial = c->serial;
            c->RunScript(c->begin_script);
            if (Camera_IsLive(c, serial) || (c = Camera_Find(id)) != nullptr) {
                c->Apply();
                vw = c->view_width, vh = c->view_height;
            }
        }
        float vr[4];
        CurrentRect(vr);
        Room_DrawView(vr, vw, vh);
        if (CCamera* c = Camera_DefaultOrFallback()) c->RunScript(c->end_script);
        cams.active = Camera_Find(-1);
    }

    if (d.appSurfaceInUse) GR_Surface_ResetTarget();

    // Camera and view drawing changed the rectangle, viewport and matrices, so the full-window
    // setup is restored for the next event.
    SetVisibleRect(rect);
    GR_SetViewport(0, 0, g_WindowWidth, g_WindowHeight);
    GR_SetOrthoView(0, 0, W, H, 0);
    Camera_SetTemporaryView(0, 0, W, H, 0);
    const float psx = d.portScaleX, psy = d.portScaleY;
    // This event draws in window pixels, so the port scales are 1 for its duration and are put
    // back afterwards.
    d.portScaleX = d.portScaleY = 1.0f;
    if (clearLater) ClearAll();
    Room_PerformDrawEvent(rect, 77, 3);
    Run_ApplyDeferredChanges();
    d.portScaleX = psx, d.portScaleY = psy;
    GR_DrawDepth = 0;

    // Drawn after the clear and event 77 but before the GUI, which therefore appears on top of the
    // room.
    if (d.appSurfaceDrawEnable && d.appSurfaceInUse) Room_DrawApplicationSurface(0, 0, W, H);

    d.inGuiPass = true;
    // The hook is set only for the GUI pass and is cleared together with inGuiPass.
    g_SurfaceGUIProjection = GR_SetGUIProjection;
    GR_SetGUIProjection();
    float gui[4];
    // Read after the projection is set, so the GUI events receive the GUI's rectangle and not the
    // window's.
    CurrentRect(gui);
    Room_PerformDrawEvent(gui, 72, 4);
    Run_ApplyDeferredChanges();
    Room_PerformDrawEvent(gui, 74, 3);
    Run_ApplyDeferredChanges();
    Room_DrawLayers(gui, 4);
    Run_ApplyDeferredChanges();
    Room_PerformDrawEvent(gui, 64, 3);
    Run_ApplyDeferredChanges();
    Room_PerformDrawEvent(gui, 73, 4);
    Run_ApplyDeferredChanges();
    Room_PerformDrawEvent(gui, 75, 3);
    Run_ApplyDeferredChanges();
    d.inGuiPass = false;
    g_SurfaceGUIProjection = nullptr;

    // A depth other than 0 means a surface was set as target and not reset. The function stops
    // before the cursor, which would otherwise be drawn to that surface.
    if (g_SurfaceStackDepth != 0) {
        VM_Error("Unbalanced surface stack. You MUST use surface_reset_target() for each set. {%d}\n",
                 g_SurfaceStackDepth);
        return;
    }
    DrawCursorSprite();
    d.viewCurrent = 0;
}
