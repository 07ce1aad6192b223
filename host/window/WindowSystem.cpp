/*
 * Thin wrappers that turn window, cursor, mouse, key and display requests into SDL2 calls.
 * Functions that act on the window ask Window_Handle for it on each call, so no pointer is kept
 * here that could outlive the window. Those that need only SDL's video subsystem test VideoUp
 * instead. The state held here is the event hook and the cursor table, which WindowSys_SetCursor
 * fills on first use.
 */
#include "host/window/WindowSystem.h"

#include <SDL.h>

#include "host/window/Window.h"

void (*g_WindowEventHook)(const SDL_Event& e) = nullptr;

namespace {

SDL_Cursor* s_cursors[16] = {};
bool s_cursorsLoaded = false;

void LoadCursors()
{
    if (s_cursorsLoaded) return;
    // Set before any cursor is made, so one that SDL fails to create stays null and is not tried
    // again.
    s_cursorsLoaded = true;
    // SDL_SYSTEM_CURSOR_ARROW is 0, so an empty slot has to be marked with a negative number.
    static const int32_t kSystem[16] = {
        SDL_SYSTEM_CURSOR_ARROW,    -1, SDL_SYSTEM_CURSOR_CROSSHAIR, SDL_SYSTEM_CURSOR_IBEAM,
        SDL_SYSTEM_CURSOR_SIZENESW, SDL_SYSTEM_CURSOR_SIZENS,       SDL_SYSTEM_CURSOR_SIZENWSE,
        SDL_SYSTEM_CURSOR_SIZEWE,   SDL_SYSTEM_CURSOR_ARROW,        SDL_SYSTEM_CURSOR_WAIT,
        SDL_SYSTEM_CURSOR_HAND,     SDL_SYSTEM_CURSOR_NO,           SDL_SYSTEM_CURSOR_WAITARROW,
        SDL_SYSTEM_CURSOR_ARROW,    SDL_SYSTEM_CURSOR_SIZEALL,      -1};
    for (int32_t i = 0; i < 16; ++i)
        if (kSystem[i] >= 0) s_cursors[i] = SDL_CreateSystemCursor(SDL_SystemCursor(kSystem[i]));
}

bool VideoUp() { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }

} // namespace

// Without a window the outputs keep the caller's values, so the result must be checked;
// WindowSys_ClientPosition writes zeros instead.
bool WindowSys_ClientSize(int32_t* width, int32_t* height)
{
    SDL_Window* w = Window_Handle();
    if (w == nullptr) return false;
    int cw = 0, ch = 0;
    SDL_GetWindowSize(w, &cw, &ch);
    *width = cw, *height = ch;
    return true;
}

void WindowSys_ClientPosition(int32_t* x, int32_t* y)
{
    int px = 0, py = 0;
    if (SDL_Window* w = Window_Handle()) SDL_GetWindowPosition(w, &px, &py);
    *x = px, *y = py;
}

void WindowSys_SetClientPosition(int32_t x, int32_t y)
{
    if (SDL_Window* w = Window_Handle()) SDL_SetWindowPosition(w, x, y);
}

void WindowSys_SetClientSize(int32_t width, int32_t height)
{
    if (SDL_Window* w = Window_Handle()) SDL_SetWindowSize(w, width, height);
}

void WindowSys_BorderSizes(int32_t* top, int32_t* left, int32_t* bottom, int32_t* right)
{
    int t = 0, l = 0, b = 0, r = 0;
    if (SDL_Window* w = Window_Handle()) {
        // Not every video driver can report borders; on failure all four go back to 0.
        if (SDL_GetWindowBordersSize(w, &t, &l, &b, &r) != 0) t = l = b = r = 0;
    }
    *top = t, *left = l, *bottom = b, *right = r;
}

void WindowSys_SetBordered(bool bordered)
{
    if (SDL_Window* w = Window_Handle()) SDL_SetWindowBordered(w, bordered ? SDL_TRUE : SDL_FALSE);
}

void WindowSys_SetFullscreen(int32_t mode)
{
    SDL_Window* w = Window_Handle();
    if (w == nullptr) return;
    // A mode other than 1 or 2 gives no flags, which means windowed.
    const Uint32 flags = mode == 1 ? SDL_WINDOW_FULLSCREEN : mode == 2 ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0;
    SDL_SetWindowFullscreen(w, flags);
}

void WindowSys_SetTitle(const char* utf8)
{
    if (SDL_Window* w = Window_Handle()) SDL_SetWindowTitle(w, utf8 != nullptr ? utf8 : "");
}

void WindowSys_SetCursor(int32_t index, bool show)
{
    if (!VideoUp() || Window_Handle() == nullptr) return;
    LoadCursors();
    // A null cursor hides the pointer even when show is true: index 1, an empty slot, ends in
    // SDL_DISABLE.
    SDL_Cursor* c = index >= 0 && index < 16 ? s_cursors[index] : nullptr;
    if (show && c != nullptr) {
        SDL_SetCursor(c);
        SDL_ShowCursor(SDL_ENABLE);
    } else {
        SDL_ShowCursor(SDL_DISABLE);
    }
}

bool WindowSys_HasFocus()
{
    SDL_Window* w = Window_Handle();
    return w != nullptr && (SDL_GetWindowFlags(w) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

void WindowSys_WarpMouse(int32_t clientX, int32_t clientY)
{
    if (SDL_Window* w = Window_Handle()) SDL_WarpMouseInWindow(w, clientX, clientY);
}

void WindowSys_GlobalMouse(int32_t* x, int32_t* y)
{
    int gx = 0, gy = 0;
    if (VideoUp()) SDL_GetGlobalMouseState(&gx, &gy);
    *x = gx, *y = gy;
}

void WindowSys_WarpGlobalMouse(int32_t x, int32_t y)
{
    if (VideoUp()) SDL_WarpMouseGlobal(x, y);
}

void WindowSys_Minimise()
{
    if (SDL_Window* w = Window_Handle()) SDL_MinimizeWindow(w);
}

void WindowSys_Restore()
{
    if (SDL_Window* w = Window_Handle()) SDL_RestoreWindow(w);
}

void WindowSys_SetSizeLimits(int32_t minW, int32_t minH, int32_t maxW, int32_t maxH)
{
    SDL_Window* w = Window_Handle();
    if (w == nullptr) return;
    SDL_SetWindowMinimumSize(w, minW > 0 ? minW : 1, minH > 0 ? minH : 1);
    // SDL takes 0 as "no limit" only for both sides at once; a large side stands in.
    SDL_SetWindowMaximumSize(w, maxW > 0 ? maxW : 16384, maxH > 0 ? maxH : 16384);
}

int32_t WindowSys_DisplayCount()
{
    if (!VideoUp()) return 0;
    // SDL reports failure as a negative number; 0 lets callers use the result directly as a loop
    // bound.
    const int n = SDL_GetNumVideoDisplays();
    return n > 0 ? n : 0;
}

bool WindowSys_DisplayBounds(int32_t index, int32_t* x, int32_t* y, int32_t* w, int32_t* h)
{
    SDL_Rect r {};
    // On failure the outputs are left alone, so Display_EnumMonitors can reuse the same slot for
    // the next display.
    if (!VideoUp() || SDL_GetDisplayBounds(index, &r) != 0) return false;
    *x = r.x, *y = r.y, *w = r.w, *h = r.h;
    return true;
}

int32_t WindowSys_DisplayRefreshRate()
{
    SDL_DisplayMode m {};
    if (!VideoUp() || SDL_GetCurrentDisplayMode(0, &m) != 0) return 0;
    return m.refresh_rate;
}

bool WindowSys_KeyDown(int32_t vk)
{
    if (!VideoUp()) return false;
    int n = 0;
    // SDL owns this array and updates it as events are processed, so the answer is as fresh as the
    // last event pump.
    const Uint8* keys = SDL_GetKeyboardState(&n);
    // Any other key number becomes -1 and is reported as not down.
    const int sc = vk == 160 ? SDL_SCANCODE_LSHIFT : vk == 161 ? SDL_SCANCODE_RSHIFT : -1;
    return keys != nullptr && sc >= 0 && sc < n && keys[sc] != 0;
}
