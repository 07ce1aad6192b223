// The game window: a minimal SDL2 window (caption, client size), created
// hidden and shown at the first present; closing it ends the game. Without
// a display (no DISPLAY or WAYLAND_DISPLAY) SDL's offscreen driver is used.
// Main thread only.
#pragma once

#include <cstdint>

struct SDL_Window;

// Makes the window (hidden) with the caption set by Window_SetCaption. The
// recording device (QV_GFX_DEVICE=recording) needs no window: none is made.
void Window_Create(uint32_t width, uint32_t height);
void Window_Destroy();
// Whether the game counts as the active window (input focus; true without
// a visible window).
bool Window_IsActive();

SDL_Window* Window_Handle();
// The window is on a real display (not the offscreen or dummy driver).
bool Window_HasDisplay();
void Window_Show();
bool Window_IsShown();
void Window_SetClientSize(uint32_t width, uint32_t height);
// Handles pending window events; false once the window was closed.
bool Window_PumpEvents();
// The device backend the engine asked for: true for "recording".
bool Window_RecordingDeviceRequested();
