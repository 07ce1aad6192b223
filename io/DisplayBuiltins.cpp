/*
 * Gives scripts access to the display, the window and the pointer. Setters read their arguments
 * and pass them to the Window_ functions, straight to WindowSys_ calls or into the shared
 * g_WindowState; getters read that state or ask the window system. Timing settings and the window
 * colour go through g_DisplayServices, whose entries are tested for null before use. Names with no
 * effect here are bound to the stubs F_Zero, F_One and F_Nothing. The two Register functions at
 * the end tie the script names to all of these.
 */
#include "io/DisplayBuiltins.h"

#include "Platform/OutputChannel.h"
#include "graphics/device/Display.h"
#include "graphics/device/Texture.h"
#include "host/window/WindowSystem.h"
#include "io/Coordinates.h"
#include "io/GameWindow.h"
#include "io/InputState.h"
#include "vm/Builtins.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"

// Empty until start-up fills it; until then the getters that use it answer 0 and the setters do
// nothing.
DisplayServices g_DisplayServices;

namespace {

#define DISPLAY_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// Size of display 0. When its bounds cannot be read, the stored client size stands in. Callers
// pass uninitialised variables, so the fallback has to set both outputs.
void DisplaySize(int32_t* w, int32_t* h)
{
    int32_t x = 0, y = 0;
    if (WindowSys_DisplayBounds(0, &x, &y, w, h)) return;
    *w = g_WindowState.clientWidth;
    *h = g_WindowState.clientHeight;
}

DISPLAY_BUILTIN(F_DisplayGetWidth)
{
    (void)argc, (void)args;
    int32_t w, h;
    DisplaySize(&w, &h);
    RValue_SetReal(&result, w);
}
DISPLAY_BUILTIN(F_DisplayGetHeight)
{
    (void)argc, (void)args;
    int32_t w, h;
    DisplaySize(&w, &h);
    RValue_SetReal(&result, h);
}
DISPLAY_BUILTIN(F_DisplayGetFrequency)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, WindowSys_DisplayRefreshRate());
}
// Stub for names whose answer is a fixed 0; the arguments are dropped.
DISPLAY_BUILTIN(F_Zero)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, 0);
}
DISPLAY_BUILTIN(F_One)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, 1);
}
// Leaves result as the caller set it, unlike F_Zero, which writes a number.
DISPLAY_BUILTIN(F_Nothing) { (void)result, (void)argc, (void)args; }

DISPLAY_BUILTIN(F_DisplayReset)
{
    const int32_t aa = Arg_GetInt32(argc, args, 0);
    // Registered with one argument: vsync is read only when it was given.
    const bool vsync = argc >= 2 ? Arg_GetBool(argc, args, 1) : false;
    const uint32_t level = uint32_t(aa) & 0xFF;
    // The low byte of the argument is used when it shares a bit with g_MultisampleMask, otherwise
    // the level is 0. With a mask of 6, 4 gives 4 and 8 gives 0; 256 gives 0 with any mask,
    // because its low byte is 0.
    GR_D3D_AntiAliasLevel = (level != 0 && (level & g_MultisampleMask) != 0) ? int32_t(level) : 0;
    g_VSyncWanted = vsync;
    // A count of 1 makes the next Window_CountdownStep reset the device at once instead of waiting
    // out WINDOW_RESIZE_FRAMES.
    g_WindowState.resizeCountdown = 1;
    (void)result;
}

DISPLAY_BUILTIN(F_DisplayMouseGetX)
{
    (void)argc, (void)args;
    int32_t x, y;
    WindowSys_GlobalMouse(&x, &y);
    RValue_SetReal(&result, x);
}
DISPLAY_BUILTIN(F_DisplayMouseGetY)
{
    (void)argc, (void)args;
    int32_t x, y;
    WindowSys_GlobalMouse(&x, &y);
    RValue_SetReal(&result, y);
}
DISPLAY_BUILTIN(F_DisplayMouseSet)
{
    const int32_t x = Arg_GetInt32(argc, args, 0), y = Arg_GetInt32(argc, args, 1);
    // Both the stored flag and the window system must report focus, so a game in the background
    // does not move the pointer.
    if (g_WindowState.hasFocus && WindowSys_HasFocus()) WindowSys_WarpGlobalMouse(x, y);
    (void)result;
}

DISPLAY_BUILTIN(F_DisplaySetTimingMethod)
{
    const int32_t m = Arg_GetInt32(argc, args, 0);
    // Methods outside 0 to 3 are ignored without an error, and the current one stays.
    if (m >= 0 && m <= 3 && g_DisplayServices.setTimingMethod != nullptr) g_DisplayServices.setTimingMethod(m);
    (void)result;
}
DISPLAY_BUILTIN(F_DisplayGetTimingMethod)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_DisplayServices.getTimingMethod != nullptr ? g_DisplayServices.getTimingMethod() : 0);
}
DISPLAY_BUILTIN(F_DisplaySetSleepMargin)
{
    const int32_t ms = Arg_GetInt32(argc, args, 0);
    if (g_DisplayServices.setSleepMargin != nullptr) g_DisplayServices.setSleepMargin(ms);
    (void)result;
}
DISPLAY_BUILTIN(F_DisplayGetSleepMargin)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_DisplayServices.getSleepMargin != nullptr ? g_DisplayServices.getSleepMargin() : 0);
}

DISPLAY_BUILTIN(F_WindowSetFullscreen)
{
    Window_SetFullscreen(Arg_GetBool(argc, args, 0));
    (void)result;
}
DISPLAY_BUILTIN(F_WindowGetFullscreen)
{
    (void)argc, (void)args;
    // Reports the mode last asked for, which Window_SetFullscreen records before it tells the
    // window system to switch.
    RValue_SetReal(&result, g_WindowState.fullscreen ? 1 : 0);
}
DISPLAY_BUILTIN(F_WindowSetShowborder)
{
    Window_SetShowBorder(Arg_GetBool(argc, args, 0));
    (void)result;
}
DISPLAY_BUILTIN(F_WindowGetShowborder)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_WindowState.bordered ? 1 : 0);
}
DISPLAY_BUILTIN(F_WindowSetCaption)
{
    GameWindow_SetCaption(Arg_GetString(argc, args, 0));
    (void)result;
}
DISPLAY_BUILTIN(F_WindowGetCaption)
{
    (void)argc, (void)args;
    RValue_SetString(&result, Window_GetCaption());
}
DISPLAY_BUILTIN(F_WindowSetCursor)
{
    Window_SetCursor(Arg_GetInt32(argc, args, 0));
    (void)result;
}
// Returns the constant last selected, even one that Window_CursorIndex does not know and even
// while the mouse lock hides the cursor.
DISPLAY_BUILTIN(F_WindowGetCursor)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_WindowState.cursorConstant);
}
DISPLAY_BUILTIN(F_WindowSetColour)
{
    const uint32_t c = Arg_GetUInt32(argc, args, 0);
    // The top byte is forced to 0xFF on storing, and F_WindowGetColour strips it again: 255 is
    // stored as 0xFF0000FF and read back as 255.
    if (g_DisplayServices.windowColour != nullptr) *g_DisplayServices.windowColour = c | 0xFF000000u;
    (void)result;
}
DISPLAY_BUILTIN(F_WindowGetColour)
{
    (void)argc, (void)args;
    const uint32_t c = g_DisplayServices.windowColour != nullptr ? *g_DisplayServices.windowColour : 0;
    RValue_SetReal(&result, c & 0xFFFFFFu);
}
// Merely recorded here. FullscreenMode reads the flag at the next real switch, so a window already
// in full screen keeps its mode until it has left and entered again.
DISPLAY_BUILTIN(F_WindowEnableBorderlessFullscreen)
{
    g_WindowState.borderlessFullscreen = Arg_GetBool(argc, args, 0);
    (void)result;
}
DISPLAY_BUILTIN(F_WindowGetBorderlessFullscreen)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_WindowState.borderlessFullscreen ? 1 : 0);
}

// field picks one of the four limits in g_WindowState. All four are then sent together, so the
// other three keep their values.
void SetLimit(int32_t argc, RValue* args, int32_t WindowState::*field)
{
    g_WindowState.*field = Arg_GetInt32(argc, args, 0);
    Window_SetSizeLimits();
}
DISPLAY_BUILTIN(F_WindowSetMinWidth) { SetLimit(argc, args, &WindowState::minWidth), (void)result; }
DISPLAY_BUILTIN(F_WindowSetMaxWidth) { SetLimit(argc, args, &WindowState::maxWidth), (void)result; }
DISPLAY_BUILTIN(F_WindowSetMinHeight) { SetLimit(argc, args, &WindowState::minHeight), (void)result; }
DISPLAY_BUILTIN(F_WindowSetMaxHeight) { SetLimit(argc, args, &WindowState::maxHeight), (void)result; }

DISPLAY_BUILTIN(F_WindowSetPosition)
{
    const int32_t x = Arg_GetInt32(argc, args, 0), y = Arg_GetInt32(argc, args, 1);
    Window_SetPosition(x, y);
    (void)result;
}
DISPLAY_BUILTIN(F_WindowSetSize)
{
    const int32_t w = Arg_GetInt32(argc, args, 0), h = Arg_GetInt32(argc, args, 1);
    Window_SetSize(w, h);
    (void)result;
}
// In full screen Window_SetPosition does nothing, but Window_SetSize still records a positive size
// as a request.
DISPLAY_BUILTIN(F_WindowSetRectangle)
{
    const int32_t x = Arg_GetInt32(argc, args, 0), y = Arg_GetInt32(argc, args, 1);
    const int32_t w = Arg_GetInt32(argc, args, 2), h = Arg_GetInt32(argc, args, 3);
    Window_SetPosition(x, y);
    Window_SetSize(w, h);
    // Set even when Window_SetSize returned early because the window already had that size.
    g_WindowState.sizeChanged = true;
    (void)result;
}
// Centres the whole window, frame included, then adds the left and top borders because the window
// system is given the client position. On a 1920 by 1080 display, a 1280 by 720 client with
// borders of 8, but 30 at the top, has an outer size of 1296 by 758, and its client area lands at
// 320, 191.
DISPLAY_BUILTIN(F_WindowCenter)
{
    (void)argc, (void)args, (void)result;
    if (g_WindowState.fullscreen) return;
    int32_t dw, dh, top, left, bottom, right;
    DisplaySize(&dw, &dh);
    WindowSys_BorderSizes(&top, &left, &bottom, &right);
    const int32_t outerW = Window_GetClientWidth() + left + right;
    const int32_t outerH = Window_GetClientHeight() + top + bottom;
    WindowSys_SetClientPosition((dw - outerW) / 2 + left, (dh - outerH) / 2 + top);
}
// Position of the client area without the frame, so it matches what F_WindowSetPosition takes.
DISPLAY_BUILTIN(F_WindowGetX)
{
    (void)argc, (void)args;
    int32_t x, y;
    WindowSys_ClientPosition(&x, &y);
    RValue_SetReal(&result, x);
}
DISPLAY_BUILTIN(F_WindowGetY)
{
    (void)argc, (void)args;
    int32_t x, y;
    WindowSys_ClientPosition(&x, &y);
    RValue_SetReal(&result, y);
}
DISPLAY_BUILTIN(F_WindowGetWidth)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, Window_GetClientWidth());
}
DISPLAY_BUILTIN(F_WindowGetHeight)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, Window_GetClientHeight());
}
// Returns one flat array with eight numbers per monitor, so two monitors give 16 elements.
DISPLAY_BUILTIN(F_WindowGetVisibleRects)
{
    const double x1 = Arg_GetReal(argc, args, 0), y1 = Arg_GetReal(argc, args, 1);
    const double x2 = Arg_GetReal(argc, args, 2), y2 = Arg_GetReal(argc, args, 3);
    // Room for the limit of 16 monitors passed below; the count that comes back must not exceed
    // it, or the loop would read past the end.
    double list[8 * 16];
    const int32_t n = Display_EnumMonitors(x1, y1, x2, y2, list, 16);
    RefArray* out = Array_MakeFresh(&result, nullptr);
    // A null array ends the loop before its first step, so nothing is pushed when no array was
    // made.
    for (int32_t i = 0; out != nullptr && i < 8 * n; ++i) {
        const RValue v = RValue_MakeReal(list[i]);
        Array_PushValue(out, &v);
    }
}
DISPLAY_BUILTIN(F_WindowMinimise)
{
    (void)argc, (void)args;
    WindowSys_Minimise();
    RValue_SetUndefined(&result);
}
DISPLAY_BUILTIN(F_WindowRestore)
{
    (void)argc, (void)args;
    WindowSys_Restore();
    RValue_SetUndefined(&result);
}
DISPLAY_BUILTIN(F_WindowMouseGetX)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_InputRaw.deviceX[0]);
}
DISPLAY_BUILTIN(F_WindowMouseGetY)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_InputRaw.deviceY[0]);
}
DISPLAY_BUILTIN(F_WindowMouseSet)
{
    const int32_t x = Arg_GetInt32(argc, args, 0), y = Arg_GetInt32(argc, args, 1);
    Window_SetMousePosition(x, y);
    (void)result;
}
// Locking hides the cursor and unlocking brings the selected one back. Window_SetCursor looks at
// mouseLocked to decide that, so the flag has to change before the call.
DISPLAY_BUILTIN(F_WindowMouseSetLocked)
{
    const bool lock = Arg_GetBool(argc, args, 0);
    (void)result;
    // Asking for the state already in force must not set lockSkip again.
    if (lock == g_InputControl.mouseLocked) return;
    g_InputState.lockSkip = 10;
    g_InputControl.mouseLocked = lock;
    Window_SetCursor(g_WindowState.cursorConstant);
}
DISPLAY_BUILTIN(F_WindowMouseGetLocked)
{
    (void)argc, (void)args;
    RValue_SetBool(&result, g_InputControl.mouseLocked);
}
DISPLAY_BUILTIN(F_WindowMouseGetDeltaX)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_InputState.deltaX);
}
DISPLAY_BUILTIN(F_WindowMouseGetDeltaY)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_InputState.deltaY);
}

// Maps the pointer of device 0 into the room through the given view. The mapping yields both
// coordinates at once, so the X and Y builtins each do the full work and keep one. rx and ry start
// at 0, which is the answer if the mapping writes nothing.
void ViewMouse(RValue& result, int32_t argc, RValue* args, bool wantY)
{
    const int32_t view = Arg_GetInt32(argc, args, 0);
    int32_t rx = 0, ry = 0;
    Window_PointToRoomForView(IO_CoordinateInputs(), view, g_InputRaw.deviceX[0], g_InputRaw.deviceY[0], &rx, &ry,
                              true);
    RValue_SetReal(&result, wantY ? ry : rx);
}
DISPLAY_BUILTIN(F_WindowViewMouseGetX) { ViewMouse(result, argc, args, false); }
DISPLAY_BUILTIN(F_WindowViewMouseGetY) { ViewMouse(result, argc, args, true); }

DISPLAY_BUILTIN(F_WindowViewsMouseGetX)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, IO_DeviceMouseX(0));
}
DISPLAY_BUILTIN(F_WindowViewsMouseGetY)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, IO_DeviceMouseY(0));
}

#undef DISPLAY_BUILTIN

} // namespace

// The last number in a Function_Add call is the argument count. The two Register functions stay
// apart because another builtin is registered between them; joining them would change the order.
void DisplayBuiltins_RegisterFirst()
{
    Function_Add("display_get_width", F_DisplayGetWidth, 0);
    Function_Add("display_get_height", F_DisplayGetHeight, 0);
    Function_Add("display_get_frequency", F_DisplayGetFrequency, 0);
    Function_Add("display_get_orientation", F_Zero, 0);
    Function_Add("display_reset", F_DisplayReset, 1);
    Function_Add("display_mouse_get_x", F_DisplayMouseGetX, 0);
    Function_Add("display_mouse_get_y", F_DisplayMouseGetY, 0);
    Function_Add("display_mouse_set", F_DisplayMouseSet, 2);
}

void DisplayBuiltins_RegisterRest()
{
    Function_Add("display_set_ui_visibility", F_Zero, 1);
    Function_Add("display_set_windows_alternate_sync", F_Zero, 1);
    Function_Add("display_set_timing_method", F_DisplaySetTimingMethod, 1);
    Function_Add("display_get_timing_method", F_DisplayGetTimingMethod, 0);
    Function_Add("display_set_sleep_margin", F_DisplaySetSleepMargin, 1);
    Function_Add("display_get_sleep_margin", F_DisplayGetSleepMargin, 0);
    // Has no effect, and the getter below answers 1 whatever was set.
    Function_Add("window_set_visible", F_Nothing, 1);
    Function_Add("window_get_visible", F_One, 0);
    Function_Add("window_set_fullscreen", F_WindowSetFullscreen, 1);
    Function_Add("window_get_fullscreen", F_WindowGetFullscreen, 0);
    Function_Add("window_set_showborder", F_WindowSetShowborder, 1);
    Function_Add("window_get_showborder", F_WindowGetShowborder, 0);
    // The icon, stay-on-top and sizeable settings work alike: the setter drops its argument and
    // the getter answers 0.
    Function_Add("window_set_showicons", F_Nothing, 1);
    Function_Add("window_get_showicons", F_Zero, 0);
    Function_Add("window_set_stayontop", F_Nothing, 1);
    Function_Add("window_get_stayontop", F_Zero, 0);
    Function_Add("window_set_sizeable", F_Nothing, 1);
    Function_Add("window_get_sizeable", F_Zero, 0);
    Function_Add("window_set_caption", F_WindowSetCaption, 1);
    Function_Add("window_get_caption", F_WindowGetCaption, 0);
    Function_Add("window_set_cursor", F_WindowSetCursor, 1);
    Function_Add("window_get_cursor", F_WindowGetCursor, 0);
    // Both spellings reach the same function, so a change to one affects the other.
    Function_Add("window_set_color", F_WindowSetColour, 1);
    Function_Add("window_set_colour", F_WindowSetColour, 1);
    Function_Add("window_get_color", F_WindowGetColour, 0);
    Function_Add("window_get_colour", F_WindowGetColour, 0);
    Function_Add("window_enable_borderless_fullscreen", F_WindowEnableBorderlessFullscreen, 1);
    Function_Add("window_get_borderless_fullscreen", F_WindowGetBorderlessFullscreen, 0);
    Function_Add("window_set_min_width", F_WindowSetMinWidth, 1);
    Function_Add("window_set_max_width", F_WindowSetMaxWidth, 1);
    Function_Add("window_set_min_height", F_WindowSetMinHeight, 1);
    Function_Add("window_set_max_height", F_WindowSetMaxHeight, 1);
    Function_Add("window_set_position", F_WindowSetPosition, 2);
    Function_Add("window_set_size", F_WindowSetSize, 2);
    Function_Add("window_set_rectangle", F_WindowSetRectangle, 4);
    Function_Add("window_center", F_WindowCenter, 0);
    Function_Add("window_default", F_Nothing, 0);
    Function_Add("window_get_x", F_WindowGetX, 0);
    Function_Add("window_get_y", F_WindowGetY, 0);
    Function_Add("window_get_width", F_WindowGetWidth, 0);
    Function_Add("window_get_height", F_WindowGetHeight, 0);
    Function_Add("window_get_visible_rects", F_WindowGetVisibleRects, 4);
    Function_Add("window_minimise", F_WindowMinimise, 0);
    Function_Add("window_minimize", F_WindowMinimise, 0);
    Function_Add("window_restore", F_WindowRestore, 0);
    Function_Add("window_mouse_get_x", F_WindowMouseGetX, 0);
    Function_Add("window_mouse_get_y", F_WindowMouseGetY, 0);
    Function_Add("window_mouse_set", F_WindowMouseSet, 2);
    Function_Add("window_mouse_set_locked", F_WindowMouseSetLocked, 1);
    Function_Add("window_mouse_get_locked", F_WindowMouseGetLocked, 0);
    Function_Add("window_mouse_get_delta_x", F_WindowMouseGetDeltaX, 0);
    Function_Add("window_mouse_get_delta_y", F_WindowMouseGetDeltaY, 0);
    Function_Add("window_view_mouse_get_x", F_WindowViewMouseGetX, 1);
    Function_Add("window_view_mouse_get_y", F_WindowViewMouseGetY, 1);
    // Accepts its three arguments and moves nothing; of the builtins here, F_WindowMouseSet and
    // F_DisplayMouseSet are the ones that move the pointer.
    Function_Add("window_view_mouse_set", F_Nothing, 3);
    Function_Add("window_views_mouse_get_x", F_WindowViewsMouseGetX, 0);
    Function_Add("window_views_mouse_get_y", F_WindowViewsMouseGetY, 0);
    Function_Add("window_views_mouse_set", F_Nothing, 2);
}
