// The frame's room drawing: the application surface, the pre-draw, view,
// post-draw and GUI passes, the copy of the application surface into the
// window and the GUI projection. Main thread only.
#pragma once

#include <cstdint>

struct RoomDrawState {
    // On from start-up: the room is drawn into the application surface (id:
    // the application_surface variable) and copied into the window after the
    // post-draw event.
    bool appSurfaceRequested = true;
    bool appSurfaceInUse = false;
    int32_t savedWidth = 0, savedHeight = 0; // 0: the window size
    int32_t lastDisplayWidth = 0, lastDisplayHeight = 0;
    bool appSurfaceDrawEnable = true;
    float portScaleX = 1.0f, portScaleY = 1.0f;
    int32_t viewCurrent = 0;
    // GUI settings (-1: follow the application surface).
    int32_t guiWidth = -1, guiHeight = -1;
    bool guiMaximise = false;
    float guiMaxScaleX = 1.0f, guiMaxScaleY = 1.0f;
    float guiMaxOffsetX = 2147483648.0f, guiMaxOffsetY = 2147483648.0f; // no offset: centred
    bool inGuiPass = false;
};
extern RoomDrawState g_RoomDraw;

// The views drawn this frame, refreshed by Room_UpdateCameras for the
// window-to-room mapping (which still reads the room's views directly):
// records 0 to 7 follow the room's views, the rest are never in use.
struct ViewPortRecord {
    uint8_t inUse = 0;
    float viewX = 0, viewY = 0, viewWidth = 0, viewHeight = 0;
    float portX = 0, portY = 0, portWidth = 0, portHeight = 0;
    float angle = 0;
    int32_t surfaceId = -1, cameraId = -1;
};
struct ViewPorts {
    ViewPortRecord records[32];
    int32_t inUseCount = 0;
};
extern ViewPorts g_ViewPorts;

// A port value in whole pixels: adds 0.5 and truncates, saturating (NaN 0).
int32_t Room_RoundPort(float v);

// The window pixel under a room point: through the camera of the view being
// drawn when its port record is in use, else the point rounded.
void View_RoomToWindow(float x, float y, int32_t* windowX, int32_t* windowY);

void Room_Draw();
void Room_DrawView(const float rect[4], float viewWidth, float viewHeight);
void Room_UpdateCameras();
void Room_ComputeDisplaySize();
void Room_DrawApplicationSurface(float x, float y, float width, float height);
void GR_SetGUIProjection();
void GUI_UpdateProjection();
struct GUITransform {
    float view[16], inverse[16];
    float xscale, yscale, xtrans, ytrans;
};
void GUI_ComputeTransform(GUITransform* out);
// left, top, right, bottom
void GUI_GetScreenRect(float rect[4]);

