// Surfaces: off-screen render targets by surface id, each owning a colour
// and (normally) a depth texture of the texture table, and the surface
// stack that unwinds nested target changes. Main thread only.
#pragma once

#include <cstdint>

struct CSurface {
    int32_t id;
    int32_t colourId;
    int32_t depthId;     // -1: none
    int32_t width, height;
};

constexpr int32_t kNoApplicationSurface = int32_t(0xFEEEDEADu);
constexpr int kSurfaceStackEntries = 17;
constexpr int kSurfaceMapChains = 128;

// The application surface id lives with the room drawing code; it hands its
// variable over here (until then the surface layer keeps its own).
void GR_Surface_SetApplicationSurfaceSlot(int32_t* slot);
int32_t GR_Surface_ApplicationSurface();
void GR_Surface_SetApplicationSurface(int32_t id);
extern int32_t g_ApplicationSurfaceWidth, g_ApplicationSurfaceHeight;
// Latched by the room draw at the start of each frame: the room is drawn into
// the application surface and shown in the window (letterboxed with keep-aspect).
extern bool g_ApplicationSurfaceInUse;
extern bool g_SurfacesHaveDepth;
extern int32_t g_SurfaceColourTarget[4];
extern int32_t g_SurfaceDepthTarget;
extern int32_t g_SurfaceStackDepth;
// Sprite culling against the room view is off (transformed copies, surfaces).
extern bool GR_SpriteCullDisabled;

int32_t GR_Surface_Create(int32_t width, int32_t height, int32_t id, int32_t format);
CSurface* GR_Surface_Find(int32_t id);
bool GR_Surface_Exists(int32_t id);
int32_t GR_Surface_GetWidth(int32_t id);
int32_t GR_Surface_GetHeight(int32_t id);
int32_t GR_Surface_GetTexture(int32_t id);
int32_t GR_Surface_GetFormat(int32_t id);
CSurface* GR_Surface_FreeTextures(int32_t id);
bool GR_Surface_IsInUse(int32_t id);
bool GR_Surface_Resize(int32_t id, int32_t width, int32_t height);
void GR_Surface_FreeAll();
bool GR_Surface_Remove(int32_t id);
void GR_Surface_Insert(int32_t id, CSurface* record);
void GR_Surface_MapClear();
bool GR_Surface_SetTarget(int stage, int32_t id, int32_t depthId);
bool GR_Surface_ResetTarget();
void GR_Surface_DrawExt(int32_t id, float x, float y, float xscale, float yscale, float angleDegrees,
                        uint32_t colour, float alpha);
void GR_Surface_DrawStretched(int32_t id, float x, float y, float width, float height, uint32_t colour,
                              float alpha);
bool GR_Surface_DrawPart(int32_t id, float left, float top, float width, float height, float x, float y,
                         float xscale, float yscale, uint32_t colour, float alpha);
// area: left, top, width, height of the region tiled.
void GR_Surface_DrawTiled(int32_t id, float x, float y, float xscale, float yscale, const float area[4],
                          uint32_t colour, float alpha);
// w x h rgba8 pixels, rows top first (engine allocation), or none.
uint8_t* GR_Surface_Screenshot_Part(int32_t id, int32_t x, int32_t y, int32_t w, int32_t h);
const char* GR_Surface_FormatName(int32_t format);
bool GR_Surface_IsValidFormat(int32_t format);

// Points the default camera (or the fallback one) at a rectangle, makes it
// the active camera and returns the camera that was active (graphics/layers/Camera).
class CCamera;
CCamera* Camera_SetTemporaryView(float x, float y, float width, float height, float angle);
// A destroyed camera is not restored by popping the surface stack.
void GR_Surface_ForgetCamera(int32_t cameraId);

// The view a surface-stack entry keeps: the active camera's rectangle and
// angle, its matrices and its id (-1 without a camera; -2 once destroyed).
struct SurfaceView {
    float x, y, width, height, angle;
    float viewMatrix[16], projMatrix[16];
    int32_t cameraId;
};
// graphics/layers/Camera: fills `out` from the active camera; false (and
// nothing written) without one.
bool Camera_SaveForSurface(SurfaceView* out);
// graphics/layers/Camera: a popped entry's view comes back. The camera it
// saved, when it still exists, is made current with its matrices and
// applied; otherwise the current camera takes the saved rectangle (and the
// saved matrices, when a camera was saved).
void Camera_RestoreForSurface(const SurfaceView& saved);
// Set by the room drawing for its GUI pass: popping the last entry then
// sets the GUI projection back instead of a view.
extern void (*g_SurfaceGUIProjection)();
