// The game window's state and the operations that change it: caption,
// client size (never applied inside the request: a request arms a 10-frame
// countdown that the frame loop runs down, resetting the device at its end),
// position, border, full screen, cursor and mouse position. The window
// system is reached through host/window/WindowSystem.h. Main thread only.
#pragma once

#include <cstdint>

// Game header information flags the window reads.
enum : uint32_t {
    WINDOW_FLAG_FULLSCREEN = 0x1,
    WINDOW_FLAG_KEEP_ASPECT = 0x10,
    WINDOW_FLAG_CURSOR = 0x20,
    WINDOW_FLAG_SIZEABLE = 0x40,
    WINDOW_FLAG_BORDERLESS = 0x4000,
};

constexpr int32_t WINDOW_RESIZE_FRAMES = 10;

struct WindowState {
    int32_t clientWidth = 640, clientHeight = 480; // as the engine knows it
    int32_t baseWidth = 640, baseHeight = 480;     // what the game asked for
    int32_t savedWidth = -1, savedHeight = -1;     // windowed size kept while in full screen
    int32_t requestedWidth = -1, requestedHeight = -1;
    int32_t resizeCountdown = 0;
    bool sizeChanged = false;
    bool fullscreen = false;
    bool borderlessFullscreen = false;
    bool bordered = true; // the current windowed style
    bool hasFocus = true;
    bool showCursorOption = true;
    bool fullscreenSwitching = true;
    int32_t cursorConstant = 0;
    int32_t minWidth = -1, maxWidth = -1, minHeight = -1, maxHeight = -1;
    bool closeReported = false;
};
extern WindowState g_WindowState;

// Services of the layers above (filled at start-up; entries may be null).
struct WindowServices {
    // Resets the graphics device at the given client size.
    void (*resetDevice)(int32_t width, int32_t height) = nullptr;
    // The back-buffer size of the graphics layer.
    void (*backBufferSize)(int32_t* width, int32_t* height) = nullptr;
};
extern WindowServices g_WindowServices;

// The client size a header window size gets on a screen (sw, sh) with a
// frame allowance f (0 for a borderless window).
void Window_FitToScreen(int32_t* w, int32_t* h, uint32_t flags, int32_t sw, int32_t sh, int32_t f);
// The cursor-table index of a cursor constant; -1 when it selects none.
int32_t Window_CursorIndex(int32_t constant);

// After the window exists: fits it to the primary screen (on a real
// display), sets the styles, caption and initial cursor.
void Window_Setup(int32_t headerWidth, int32_t headerHeight, uint32_t flags, const char* caption);

// Stores the caption (Window_SetCaption of Platform/OutputChannel.h keeps
// the text) and shows it.
void GameWindow_SetCaption(const char* utf8);
void Window_ApplyCaption();
void Window_SetFullscreen(bool on);
void Window_SetShowBorder(bool show);
void Window_SetPosition(int32_t x, int32_t y);
void Window_SetSize(int32_t w, int32_t h);
void Window_ApplyRequestedSize();
int32_t Window_GetClientWidth();
int32_t Window_GetClientHeight();
void Window_SetMousePosition(int32_t x, int32_t y);
void Window_SetCursor(int32_t constant);
void Window_SetSizeLimits();
// The frame loop's countdown step.
void Window_CountdownStep();

// The option chunk's show-cursor and full-screen switching options (game
// preparation; both on until then).
void Window_SetOptions(bool showCursor, bool fullscreenSwitching);

// Window-system notices (the event translator calls them).
void Window_OnFocus(bool gained);
// Alt+Enter: toggles full screen when the switching option is on.
void Window_OnAltEnter();
void Window_OnClientResized(int32_t width, int32_t height);
void Window_OnClose();
