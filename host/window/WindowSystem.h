// The window system's operations on the game window and the displays
// (SDL2), for the window and input layers above. Every call works without a
// window: setters do nothing and queries answer zeros. Main thread only.
#pragma once

#include <cstdint>

union SDL_Event;

// Called by Window_PumpEvents for every event it takes (null: none).
extern void (*g_WindowEventHook)(const SDL_Event& e);

bool WindowSys_ClientSize(int32_t* width, int32_t* height);
// Screen position of the client area's top-left corner.
void WindowSys_ClientPosition(int32_t* x, int32_t* y);
void WindowSys_SetClientPosition(int32_t x, int32_t y);
void WindowSys_SetClientSize(int32_t width, int32_t height);
// Frame thicknesses around the client area (zeros when unknown).
void WindowSys_BorderSizes(int32_t* top, int32_t* left, int32_t* bottom, int32_t* right);
void WindowSys_SetBordered(bool bordered);
// 0 windowed, 1 exclusive full screen, 2 full screen at the desktop size.
void WindowSys_SetFullscreen(int32_t mode);
void WindowSys_SetTitle(const char* utf8);
// Cursor 0-15 of the engine's table (1 and 15: none); shown or hidden.
void WindowSys_SetCursor(int32_t index, bool show);
bool WindowSys_HasFocus();
void WindowSys_WarpMouse(int32_t clientX, int32_t clientY);
void WindowSys_GlobalMouse(int32_t* x, int32_t* y);
void WindowSys_WarpGlobalMouse(int32_t x, int32_t y);
void WindowSys_Minimise();
void WindowSys_Restore();
// Client-size limits; 0 or less: none.
void WindowSys_SetSizeLimits(int32_t minW, int32_t minH, int32_t maxW, int32_t maxH);
// Displays: count, bounds in screen pixels, and the primary's refresh rate.
int32_t WindowSys_DisplayCount();
bool WindowSys_DisplayBounds(int32_t index, int32_t* x, int32_t* y, int32_t* w, int32_t* h);
int32_t WindowSys_DisplayRefreshRate();
// Whether a key (virtual-key number, the side Shift keys 160 and 161) is down.
bool WindowSys_KeyDown(int32_t vk);
