/*
 * Keeps g_WindowState in step with the real window and decides when the graphics device is reset.
 * Size, border and full-screen changes record what is wanted and start resizeCountdown;
 * Window_CountdownStep counts it down, settles the final size and calls resetDevice. Window_Setup
 * has to run first, because it clears the shared state. The Window_On functions take in focus,
 * resize, Alt+Enter and close reports and feed the same state.
 */
#include "io/GameWindow.h"

#include "Platform/OutputChannel.h"
#include "host/window/Window.h"
#include "host/window/WindowSystem.h"
#include "io/InputState.h"

WindowState g_WindowState;
WindowServices g_WindowServices;

namespace {

// Applies the current window size limits and full-screen wish.
int32_t FullscreenMode(bool on)
{
    // 0 is windowed, 1 full screen and 2 borderless full screen.
    if (!on) return 0;
    return g_WindowState.borderlessFullscreen ? 2 : 1;
}

void ReadClientSize()
{
    int32_t w = 0, h = 0;
    // A failed query or an empty area leaves the last good size in place.
    if (WindowSys_ClientSize(&w, &h) && w > 0 && h > 0) {
        g_WindowState.clientWidth = w;
        g_WindowState.clientHeight = h;
    }
}

} // namespace

// Shrinks a size to the screen, width first and then height; a size that fits is left alone. With
// the aspect kept, 2560 by 1440 on a 1920 by 1080 screen with f = 40 becomes 1920 by 1080 and then
// 1848 by 1040.
void Window_FitToScreen(int32_t* w, int32_t* h, uint32_t flags, int32_t sw, int32_t sh, int32_t f)
{
    const bool keepAspect = (flags & WINDOW_FLAG_KEEP_ASPECT) != 0;
    if (*w > sw) {
        // *h is scaled before *w changes, since the factor needs the old width.
        if (keepAspect) *h = int32_t(float(sw) / float(*w) * float(*h));
        *w = sw;
    }
    const int32_t allowance = (flags & WINDOW_FLAG_BORDERLESS) ? 0 : f;
    if (*h > sh - allowance) {
        if (keepAspect) *w = int32_t(float(sh - allowance) / float(*h) * float(*w));
        *h = sh - allowance;
    }
}

int32_t Window_CursorIndex(int32_t constant)
{
    switch (constant) {
    case 0:
    case -2: return 0;
    case -1:
    case -5: return 1;
    case -3: return 2;
    case -4: return 3;
    case -6: return 4;
    case -7: return 5;
    case -8: return 6;
    case -9: return 7;
    case -10: return 8;
    case -11: return 9;
    case -12:
    case -21: return 10;
    case -19: return 12;
    case -22: return 14;
    default: break;
    }
    // So -15 gives 11, while -20 has no entry anywhere and gives -1.
    if (constant <= -13 && constant >= -18) return 11;
    return -1;
}

void Window_Setup(int32_t headerWidth, int32_t headerHeight, uint32_t flags, const char* caption)
{
    WindowState& s = g_WindowState;
    // Resets everything, size limits and options included, so those must be set afterwards.
    s = WindowState {};
    s.baseWidth = headerWidth;
    s.baseHeight = headerHeight;
    s.bordered = (flags & WINDOW_FLAG_BORDERLESS) == 0;
    int32_t w = headerWidth, h = headerHeight;
    int32_t sx = 0, sy = 0, sw = 0, sh = 0;
    // Only a real screen limits the window; the offscreen driver has none.
    if (Window_HasDisplay() && WindowSys_DisplayBounds(0, &sx, &sy, &sw, &sh) && sw > 0 && sh > 0) {
        int32_t top = 0, left = 0, bottom = 0, right = 0;
        WindowSys_BorderSizes(&top, &left, &bottom, &right);
        Window_FitToScreen(&w, &h, flags, sw, sh, top + bottom);
        if (w > 0 && h > 0 && (w != headerWidth || h != headerHeight)) WindowSys_SetClientSize(w, h);
    }
    s.clientWidth = w > 0 ? w : 1;
    s.clientHeight = h > 0 ? h : 1;
    if (!s.bordered) WindowSys_SetBordered(false);
    if (flags & WINDOW_FLAG_FULLSCREEN) {
        s.savedWidth = headerWidth;
        s.savedHeight = headerHeight;
    }
    GameWindow_SetCaption(caption != nullptr ? caption : "Made with Quorvalis");
    s.cursorConstant = (flags & WINDOW_FLAG_CURSOR) ? 0 : -1;
    WindowSys_SetCursor(s.cursorConstant == 0 ? 0 : 1, s.cursorConstant == 0);
}

void GameWindow_SetCaption(const char* utf8)
{
    ::Window_SetCaption(utf8 != nullptr ? utf8 : "");
    Window_ApplyCaption();
}

void Window_ApplyCaption() { WindowSys_SetTitle(Window_GetCaption()); }

void Window_SetFullscreen(bool on)
{
    WindowState& s = g_WindowState;
    if (on == s.fullscreen) return;
    if (!s.fullscreen) {
        int32_t bw = s.clientWidth, bh = s.clientHeight;
        // The back buffer size, where a service reports it, is the one restored later; the client
        // size is the fallback.
        if (g_WindowServices.backBufferSize != nullptr) g_WindowServices.backBufferSize(&bw, &bh);
        s.savedWidth = bw;
        s.savedHeight = bh;
    }
    // The flag and the countdown are set before the switch so that resize reports it causes do not
    // start a countdown of their own.
    s.fullscreen = on;
    s.resizeCountdown = WINDOW_RESIZE_FRAMES;
    if (!s.borderlessFullscreen) s.sizeChanged = true;
    WindowSys_SetFullscreen(FullscreenMode(on));
    // A border change made in full screen was merely recorded, so it is applied on the way out.
    if (!on) WindowSys_SetBordered(s.bordered);
}

void Window_SetShowBorder(bool show)
{
    WindowState& s = g_WindowState;
    if (show == s.bordered) return;
    s.bordered = show;
    if (s.fullscreen) return;
    // The client area stays where it is; the frame grows or goes around it.
    int32_t x = 0, y = 0;
    WindowSys_ClientPosition(&x, &y);
    WindowSys_SetBordered(show);
    WindowSys_SetClientPosition(x, y);
    s.resizeCountdown = WINDOW_RESIZE_FRAMES;
}

void Window_SetPosition(int32_t x, int32_t y)
{
    if (g_WindowState.fullscreen) return;
    WindowSys_SetClientPosition(x, y);
}

void Window_SetSize(int32_t w, int32_t h)
{
    WindowState& s = g_WindowState;
    if (w <= 0 || h <= 0) return;
    s.requestedWidth = w;
    s.requestedHeight = h;
    // In full screen the request is kept but not applied; if it is still pending after leaving,
    // Window_CountdownStep prefers it to the saved size.
    if ((Window_GetClientWidth() == w && Window_GetClientHeight() == h) || s.fullscreen) return;
    // A reset already due in this frame stays due.
    if (s.resizeCountdown <= WINDOW_RESIZE_FRAMES && s.resizeCountdown != 1) s.resizeCountdown = WINDOW_RESIZE_FRAMES;
    s.sizeChanged = true;
    Window_ApplyRequestedSize();
}

void Window_ApplyRequestedSize()
{
    WindowState& s = g_WindowState;
    if (s.fullscreen || s.requestedWidth == -1 || s.requestedHeight == -1) return;
    WindowSys_SetClientSize(s.requestedWidth, s.requestedHeight);
    s.clientWidth = s.requestedWidth;
    s.clientHeight = s.requestedHeight;
}

int32_t Window_GetClientWidth()
{
    int32_t w = 0, h = 0;
    if (WindowSys_ClientSize(&w, &h)) return w;
    return g_WindowState.clientWidth;
}

int32_t Window_GetClientHeight()
{
    int32_t w = 0, h = 0;
    if (WindowSys_ClientSize(&w, &h)) return h;
    return g_WindowState.clientHeight;
}

void Window_SetMousePosition(int32_t x, int32_t y)
{
    if (!g_WindowState.hasFocus || !WindowSys_HasFocus()) return;
    WindowSys_WarpMouse(x, y);
}

void Window_SetCursor(int32_t constant)
{
    WindowState& s = g_WindowState;
    s.cursorConstant = constant;
    // The lock overrides the selection with index 1, which is hidden. An unknown constant is still
    // stored but leaves the displayed cursor as it was.
    const int32_t index = g_InputControl.mouseLocked ? 1 : Window_CursorIndex(constant);
    if (index < 0) return;
    if (s.showCursorOption) WindowSys_SetCursor(index, index != 1 && index != 15);
}

void Window_SetSizeLimits()
{
    const WindowState& s = g_WindowState;
    WindowSys_SetSizeLimits(s.minWidth, s.minHeight, s.maxWidth, s.maxHeight);
}

// One step of the delayed reset. A count of 3 reapplies the requested size on two calls and resets
// the device on the third; 0 means nothing is due. The final size comes from the window itself in
// full screen, otherwise from the request, then the saved size, then the window.
void Window_CountdownStep()
{
    WindowState& s = g_WindowState;
    if (s.resizeCountdown > 1) {
        Window_ApplyRequestedSize();
        --s.resizeCountdown;
        return;
    }
    if (s.resizeCountdown != 1) return;
    s.resizeCountdown = 0;
    int32_t w = s.clientWidth, h = s.clientHeight;
    if (s.fullscreen) {
        ReadClientSize();
        w = s.clientWidth, h = s.clientHeight;
    } else if (s.requestedWidth > 0 && s.requestedHeight > 0) {
        w = s.requestedWidth, h = s.requestedHeight;
    } else if (s.savedWidth > 0 && s.savedHeight > 0) {
        // Back from full screen: the windowed size comes back.
        w = s.savedWidth, h = s.savedHeight;
        WindowSys_SetClientSize(w, h);
    } else {
        ReadClientSize();
        w = s.clientWidth, h = s.clientHeight;
    }
    // The saved size is kept during full screen for the way back; once windowed it has served.
    if (!s.fullscreen) s.savedWidth = s.savedHeight = -1;
    s.clientWidth = w, s.clientHeight = h;
    if (g_WindowServices.resetDevice != nullptr) g_WindowServices.resetDevice(w, h);
    s.sizeChanged = false;
    // Without this the next countdown would force the old size on the window again.
    s.requestedWidth = s.requestedHeight = -1;
}

// Losing focus asks for a pause; gaining it does not withdraw that request here.
void Window_OnFocus(bool gained)
{
    g_WindowState.hasFocus = gained;
    if (!gained) {
        IO_FocusLost();
        g_InputControl.pauseRequest = true;
    }
    IO_ActivationChanged();
}

void Window_OnClientResized(int32_t width, int32_t height)
{
    WindowState& s = g_WindowState;
    // Compared before the stored size is overwritten below.
    const bool same = width == s.clientWidth && height == s.clientHeight;
    if (width > 0 && height > 0) s.clientWidth = width, s.clientHeight = height;
    // Our own requests and full-screen switches are already counting down.
    if (s.fullscreen || s.resizeCountdown != 0 || same) return;
    s.sizeChanged = true;
    if (width > 0 && height > 0) {
        s.requestedWidth = width;
        s.requestedHeight = height;
    } else {
        // An empty area must not become a request; -1 lets Window_CountdownStep fall back on the
        // saved or real size.
        s.requestedWidth = s.requestedHeight = -1;
    }
    s.resizeCountdown = WINDOW_RESIZE_FRAMES;
}

// Turning the cursor off hides it at once; turning it on is just recorded, and the next
// Window_SetCursor shows it.
void Window_SetOptions(bool showCursor, bool fullscreenSwitching)
{
    WindowState& s = g_WindowState;
    s.showCursorOption = showCursor;
    s.fullscreenSwitching = fullscreenSwitching;
    // Without the option the client area shows no cursor, whatever is selected.
    if (!showCursor) WindowSys_SetCursor(1, false);
}

void Window_OnAltEnter()
{
    if (g_WindowState.fullscreenSwitching) Window_SetFullscreen(!g_WindowState.fullscreen);
}

void Window_OnClose()
{
    // Repeated close events write the line once; Window_Setup clears the flag again.
    if (g_WindowState.closeReported) return;
    g_WindowState.closeReported = true;
    g_MainOutput.Output("###game_end###254\n");
}
