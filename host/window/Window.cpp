/*
 * Owns the process's single SDL window and the flags that follow it. Window_Create starts SDL
 * video if needed and makes a hidden OpenGL window, Window_Show reveals it, and Window_PumpEvents
 * turns SDL events into the closed and focused flags. With the recording device requested no
 * window is made, and the other calls cope with a null handle.
 */
#include "host/window/Window.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "Platform/OutputChannel.h"
#include "host/window/WindowSystem.h"

namespace {
SDL_Window* s_window = nullptr;
bool s_shown = false;
bool s_closed = false;
bool s_focused = true;
bool s_sdlVideo = false;
}

bool Window_RecordingDeviceRequested()
{
    const char* d = getenv("QV_GFX_DEVICE");
    return d != nullptr && strcmp(d, "recording") == 0;
}

void Window_Create(uint32_t width, uint32_t height)
{
    // Reset ahead of the early return, so a repeated call keeps the existing window but forgets an
    // earlier close request.
    s_closed = false;
    s_shown = false;
    s_focused = true;
    if (s_window != nullptr || Window_RecordingDeviceRequested()) return;
    // No display to show on: draw offscreen (Mesa's software rasteriser).
    const char* driver = getenv("SDL_VIDEODRIVER");
    if ((driver == nullptr || driver[0] == 0) && getenv("DISPLAY") == nullptr && getenv("WAYLAND_DISPLAY") == nullptr)
        SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
    if (!s_sdlVideo) {
        bool started = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
        // A display that is named but cannot be opened (SDL failed, or went
        // on to a driver of no display): said, then offscreen.
        if (driver == nullptr || driver[0] == 0) {
            const char* x = getenv("DISPLAY");
            const char* wayland = getenv("WAYLAND_DISPLAY");
            const char* chosen = started ? SDL_GetCurrentVideoDriver() : nullptr;
            const bool onDisplay = chosen && (strcmp(chosen, "x11") == 0 || strcmp(chosen, "wayland") == 0);
            if ((x || wayland) && !onDisplay) {
                g_DebugOutput.Output("Unable to open the display '%s' - drawing offscreen\n", x ? x : wayland);
                // If SDL already fell back to offscreen there is nothing to restart. The test of
                // started comes first because chosen is null when the start failed.
                if (!started || strcmp(chosen, "offscreen") != 0) {
                    // The driver is picked when the subsystem starts, so a running one has to be
                    // shut down before the new hint can count.
                    if (started) SDL_QuitSubSystem(SDL_INIT_VIDEO);
                    SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
                    started = SDL_InitSubSystem(SDL_INIT_VIDEO) == 0;
                }
            }
        }
        if (!started) {
            g_DebugOutput.Output("Unable to start the video subsystem: %s\n", SDL_GetError());
            return;
        }
        s_sdlVideo = true;
    }
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    // Zero sets no minimum for depth and stencil bits in the window's own framebuffer.
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 0);
    const char* caption = Window_GetCaption();
    s_window = SDL_CreateWindow(caption ? caption : "", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, int(width),
                                int(height), SDL_WINDOW_OPENGL | SDL_WINDOW_HIDDEN);
    if (s_window == nullptr) g_DebugOutput.Output("Unable to create the window: %s\n", SDL_GetError());
}

void Window_Destroy()
{
    if (s_window != nullptr) SDL_DestroyWindow(s_window);
    s_window = nullptr;
    s_shown = false;
    // The video subsystem stays up for the process: a later pass makes its
    // window again, and the GL driver it loaded is not unloaded under code
    // that still refers to it.
}

// Only a shown window that has lost focus counts as inactive. Without a window, or while it is
// hidden, the answer is true, so offscreen runs are not treated as being in the background.
bool Window_IsActive() { return s_window == nullptr || !s_shown || s_focused; }

SDL_Window* Window_Handle() { return s_window; }

bool Window_HasDisplay()
{
    if (s_window == nullptr) return false;
    const char* d = SDL_GetCurrentVideoDriver();
    return d != nullptr && strcmp(d, "offscreen") != 0 && strcmp(d, "dummy") != 0;
}

void Window_Show()
{
    if (s_window == nullptr) return;
    const char* caption = Window_GetCaption();
    SDL_SetWindowTitle(s_window, caption ? caption : "");
    SDL_ShowWindow(s_window);
    s_shown = true;
}

bool Window_IsShown() { return s_shown; }

void Window_SetClientSize(uint32_t width, uint32_t height)
{
    if (s_window != nullptr) SDL_SetWindowSize(s_window, int(width), int(height));
}

bool Window_PumpEvents()
{
    // SDL video never started, so there are no window events to poll.
    if (!s_sdlVideo) return !s_closed;
    SDL_Event e;
    while (SDL_PollEvent(&e)) {
        // The hook sees each event before the flags below change.
        if (g_WindowEventHook != nullptr) g_WindowEventHook(e);
        if (e.type == SDL_QUIT) s_closed = true;
        if (e.type == SDL_WINDOWEVENT) {
            if (e.window.event == SDL_WINDOWEVENT_CLOSE) s_closed = true;
            if (e.window.event == SDL_WINDOWEVENT_FOCUS_GAINED) s_focused = true;
            if (e.window.event == SDL_WINDOWEVENT_FOCUS_LOST) s_focused = false;
        }
    }
    // Once set, s_closed stays set until Window_Create, so later calls keep returning false.
    return !s_closed;
}
