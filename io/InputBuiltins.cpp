/*
 * Answers the keyboard and mouse builtins from the shared input state and registers the whole
 * interaction group. Most queries read the frame's flags in g_InputState; the clearing builtins
 * first let the platform deliver its waiting messages and then wipe the flags. What touches the
 * operating system goes through hooks in g_InputPlatform, tested for null before use. The row
 * table fixes names, argument counts and order; other subsystems fill in their rows through
 * IO_SetInteractionBuiltin, and IO_RegisterInteractionBuiltins then registers the rows that have
 * an implementation.
 */
#include "io/InputBuiltins.h"

#include <cstring>

#include "io/Dialogs.h"
#include "io/GestureSettings.h"
#include "io/Highscore.h"
#include "io/InputState.h"
#include "vm/RValue.h"

namespace {

#define IO_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

bool KeyInRange(int32_t k) { return k >= 0 && k < IO_KEYS; }

void PumpFirst()
{
    if (g_InputPlatform.pumpMessages != nullptr) g_InputPlatform.pumpMessages();
}

// Key 1 asks whether any key is flagged and key 0 whether none is; other keys in range give their
// own flag, the rest 0.
int32_t KeyQuery(const uint8_t (&flags)[IO_KEYS], int32_t key)
{
    if (key == 0 || key == 1) {
        bool any = false;
        for (int32_t k = 0; k < IO_KEYS && !any; ++k) any = flags[k] != 0;
        // With nothing flagged, any is false: key 0 gives false == false, so 1, and key 1 gives
        // true == false, so 0. One flag set swaps both answers.
        return (key == 1) == any ? 1 : 0;
    }
    if (key >= 2 && key < IO_KEYS) return flags[key] ? 1 : 0;
    return 0;
}

IO_BUILTIN(F_KeyboardSetMap)
{
    const int32_t key = Arg_GetInt32(argc, args, 0);
    const int32_t mapped = Arg_GetInt32(argc, args, 1);
    if (KeyInRange(key)) g_InputRaw.keyMap[key] = mapped;
    RValue_SetReal(&result, 0);
}

IO_BUILTIN(F_KeyboardGetMap)
{
    const int32_t key = Arg_GetInt32(argc, args, 0);
    // A key outside the table maps to itself, as each key does after keyboard_unset_map.
    RValue_SetReal(&result, KeyInRange(key) ? g_InputRaw.keyMap[key] : key);
}

IO_BUILTIN(F_KeyboardUnsetMap)
{
    (void)argc, (void)args;
    for (int32_t i = 0; i < IO_KEYS; ++i) g_InputRaw.keyMap[i] = i;
    RValue_SetReal(&result, 0);
}

IO_BUILTIN(F_KeyboardCheck) { RValue_SetReal(&result, KeyQuery(g_InputState.keyHeld, Arg_GetInt32(argc, args, 0))); }
IO_BUILTIN(F_KeyboardCheckPressed)
{
    RValue_SetReal(&result, KeyQuery(g_InputState.keyPressed, Arg_GetInt32(argc, args, 0)));
}
IO_BUILTIN(F_KeyboardCheckReleased)
{
    RValue_SetReal(&result, KeyQuery(g_InputState.keyReleased, Arg_GetInt32(argc, args, 0)));
}

IO_BUILTIN(F_KeyboardClear)
{
    const int32_t key = Arg_GetInt32(argc, args, 0);
    // Waiting messages are taken in first; a press delivered after the clearing would set the
    // flags again.
    PumpFirst();
    if (KeyInRange(key)) {
        // Both halves are cleared, so neither keeps a press the other has dropped.
        g_InputState.keyHeld[key] = g_InputState.keyPressed[key] = g_InputState.keyReleased[key] = 0;
        g_InputRaw.keyHeld[key] = g_InputRaw.keyPressed[key] = g_InputRaw.keyReleased[key] = 0;
    }
    RValue_SetReal(&result, 0);
}

IO_BUILTIN(F_MouseClear)
{
    const int32_t button = Arg_GetInt32(argc, args, 0);
    PumpFirst();
    // Button -1 stands for all buttons, numbered from 1 to IO_BUTTONS.
    if (button == -1) {
        for (int32_t b = 1; b <= IO_BUTTONS; ++b) IO_ClearMouseButton(b);
    } else {
        IO_ClearMouseButton(button);
    }
    RValue_SetReal(&result, 0);
}

IO_BUILTIN(F_IoClear)
{
    (void)argc, (void)args;
    PumpFirst();
    IO_Clear();
    RValue_SetReal(&result, 0);
}

IO_BUILTIN(F_Nothing) { (void)result, (void)argc, (void)args; }

IO_BUILTIN(F_DeviceMouseDbclickEnable)
{
    (void)Arg_GetBool(argc, args, 0);
    (void)result;
}

// Keys pressed by a script act as typed keys; those still down at game end
// are released then.
IO_BUILTIN(F_KeyboardKeyPress)
{
    const int32_t key = Arg_GetInt32(argc, args, 0);
    if (key >= 1 && key <= 254) {
        // Marks the key as held by a script; keyboard_key_release takes the mark away, so that
        // only keys a script left down remain marked.
        g_InputControl.synthesised[key] = true;
        IO_KeyDown(key, false);
    }
    RValue_SetReal(&result, 0);
}

IO_BUILTIN(F_KeyboardKeyRelease)
{
    const int32_t key = Arg_GetInt32(argc, args, 0);
    if (key >= 1 && key <= 254) {
        g_InputControl.synthesised[key] = false;
        IO_KeyUp(key);
    }
    RValue_SetReal(&result, 0);
}

IO_BUILTIN(F_MouseCheckButton) { RValue_SetReal(&result, IO_MouseButtonDown(Arg_GetInt32(argc, args, 0), 0)); }
IO_BUILTIN(F_MouseCheckButtonPressed)
{
    RValue_SetReal(&result, IO_MouseButtonPressed(Arg_GetInt32(argc, args, 0), 0));
}
IO_BUILTIN(F_MouseCheckButtonReleased)
{
    RValue_SetReal(&result, IO_MouseButtonReleased(Arg_GetInt32(argc, args, 0), 0));
}

IO_BUILTIN(F_MouseWheelUp)
{
    (void)argc, (void)args;
    // Answers for device 0 only; the wheel flags are kept per device.
    RValue_SetReal(&result, g_InputState.wheelUp[0] ? 1 : 0);
}
IO_BUILTIN(F_MouseWheelDown)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_InputState.wheelDown[0] ? 1 : 0);
}

// The input method's composition window is placed only once
// keyboard_virtual_hide has taken the input method over.
IO_BUILTIN(F_KeyboardVirtualSetPosition)
{
    const int32_t x = Arg_GetInt32(argc, args, 0);
    const int32_t y = Arg_GetInt32(argc, args, 1);
    if (g_InputControl.inputMethodKept && g_InputPlatform.placeComposition != nullptr)
        g_InputPlatform.placeComposition(x, y);
    (void)result;
}

IO_BUILTIN(F_KeyboardGetNumlock)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_InputPlatform.numLock != nullptr && g_InputPlatform.numLock() ? 1 : 0);
}

IO_BUILTIN(F_KeyboardSetNumlock)
{
    const bool on = Arg_GetBool(argc, args, 0);
    // Without a numLock hook the lock counts as off: asking for off then does nothing, asking for
    // on still calls setNumLock.
    const bool now = g_InputPlatform.numLock != nullptr && g_InputPlatform.numLock();
    if (now != on && g_InputPlatform.setNumLock != nullptr) g_InputPlatform.setNumLock(on);
    (void)result;
}

// Key 1: any key from backspace (8) up; mouse buttons are not keys here.
IO_BUILTIN(F_KeyboardCheckDirect)
{
    const int32_t key = Arg_GetInt32(argc, args, 0);
    // Starts all zero, so without a directKeys hook every key reads as up. The frame's flags in
    // g_InputState play no part here.
    uint8_t down[IO_KEYS] = {};
    if (g_InputPlatform.directKeys != nullptr) g_InputPlatform.directKeys(down);
    bool answer = false;
    if (key == 1) {
        for (int32_t k = 8; k <= 254 && !answer; ++k) answer = down[k] != 0;
    } else if (KeyInRange(key)) {
        answer = down[key] != 0;
    }
    RValue_SetReal(&result, answer ? 1 : 0);
}

IO_BUILTIN(F_KeyboardVirtualShow)
{
    (void)argc, (void)args, (void)result;
    if (g_InputPlatform.showVirtualKeyboard != nullptr) g_InputPlatform.showVirtualKeyboard(true);
    // Set even without a hook: keyboard_virtual_status reports what was asked for, not what the
    // platform did.
    g_InputControl.virtualKeyboard = true;
}

IO_BUILTIN(F_KeyboardVirtualHide)
{
    (void)argc, (void)args, (void)result;
    if (g_InputPlatform.showVirtualKeyboard != nullptr) g_InputPlatform.showVirtualKeyboard(false);
    g_InputControl.virtualKeyboard = false;
    // From here on keyboard_virtual_set_position reaches the platform; showing the keyboard again
    // does not undo this.
    g_InputControl.inputMethodKept = true;
}

IO_BUILTIN(F_KeyboardVirtualStatus)
{
    (void)argc, (void)args;
    RValue_SetBool(&result, g_InputControl.virtualKeyboard);
}

// The window system does not say how tall its on-screen keyboard is.
IO_BUILTIN(F_KeyboardVirtualHeight)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, 0);
}

#undef IO_BUILTIN

// One builtin of the group. argCount is handed to Function_Add as it stands, and a null impl keeps
// the row from being registered.
struct InteractionRow {
    const char* name;
    int32_t argCount;
    BuiltinImpl impl;
};

// Not const, because installers fill the null entries in place. Rows are registered from top to
// bottom, so moving one changes the registration order; a renamed row is no longer found by its
// installer.
InteractionRow s_rows[] = {
    {"show_message", 1, nullptr},
    {"show_question", 1, nullptr},
    {"show_message_async", 1, nullptr},
    {"show_question_async", 1, nullptr},
    {"show_error", 2, nullptr},
    {"show_info", 0, nullptr},
    {"load_info", 1, nullptr},
    {"highscore_clear", 0, nullptr},
    {"highscore_add", 2, nullptr},
    {"highscore_value", 1, nullptr},
    {"highscore_name", 1, nullptr},
    {"draw_highscore", 4, nullptr},
    {"get_integer", 2, nullptr},
    {"get_integer_async", 2, nullptr},
    {"get_string", 2, nullptr},
    {"get_string_async", 2, nullptr},
    {"get_login_async", 2, nullptr},
    {"get_open_filename", 2, nullptr},
    {"get_save_filename", 2, nullptr},
    {"get_open_filename_ext", 4, nullptr},
    {"get_save_filename_ext", 4, nullptr},
    {"keyboard_get_numlock", 0, F_KeyboardGetNumlock},
    {"keyboard_set_numlock", 1, F_KeyboardSetNumlock},
    {"keyboard_key_press", 1, F_KeyboardKeyPress},
    {"keyboard_key_release", 1, F_KeyboardKeyRelease},
    {"keyboard_set_map", 2, F_KeyboardSetMap},
    {"keyboard_get_map", 1, F_KeyboardGetMap},
    {"keyboard_unset_map", 0, F_KeyboardUnsetMap},
    {"keyboard_check", 1, F_KeyboardCheck},
    {"keyboard_check_pressed", 1, F_KeyboardCheckPressed},
    {"keyboard_check_released", 1, F_KeyboardCheckReleased},
    {"keyboard_check_direct", 1, F_KeyboardCheckDirect},
    {"mouse_check_button", 1, F_MouseCheckButton},
    {"mouse_check_button_pressed", 1, F_MouseCheckButtonPressed},
    {"mouse_check_button_released", 1, F_MouseCheckButtonReleased},
    {"mouse_wheel_up", 0, F_MouseWheelUp},
    {"mouse_wheel_down", 0, F_MouseWheelDown},
    {"keyboard_virtual_show", 4, F_KeyboardVirtualShow},
    {"keyboard_virtual_hide", 0, F_KeyboardVirtualHide},
    {"keyboard_virtual_status", 0, F_KeyboardVirtualStatus},
    {"keyboard_virtual_height", 0, F_KeyboardVirtualHeight},
    {"keyboard_virtual_set_position", 2, F_KeyboardVirtualSetPosition},
    {"keyboard_clear", 1, F_KeyboardClear},
    {"mouse_clear", 1, F_MouseClear},
    {"io_clear", 0, F_IoClear},
    {"device_mouse_dbclick_enable", 0, F_DeviceMouseDbclickEnable},
    {"browser_input_capture", 1, F_Nothing},
};

} // namespace

// Finds the row by exact name; setting a row twice keeps the later implementation.
// IO_RegisterInteractionBuiltins reads the rows only while it runs, so a later call here registers
// nothing by itself.
bool IO_SetInteractionBuiltin(const char* name, BuiltinImpl impl)
{
    for (InteractionRow& row : s_rows) {
        if (strcmp(row.name, name) != 0) continue;
        row.impl = impl;
        return true;
    }
    return false;
}

void IO_RegisterInteractionBuiltins()
{
    // The installers must run before the loop, which passes over the rows still without an
    // implementation.
    Highscore_InstallBuiltins();
    Dialogs_InstallBuiltins();
    for (const InteractionRow& row : s_rows)
        if (row.impl != nullptr) Function_Add(row.name, row.impl, row.argCount);
    // The gesture settings close the group.
    InitGestureFunctions();
}
