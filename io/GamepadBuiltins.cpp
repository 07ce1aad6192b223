/*
 * Script-facing gamepad functions and their registration. A call takes its slot number from the
 * first argument, looks the pad up, and writes a number, text, bool or undefined into the result;
 * an invalid or empty slot yields a neutral answer instead of an error. Button and axis queries
 * first turn the script constant into an input code for that slot, then ask the pad. The mapping
 * functions work on the pad's own mapping or on the shared mapping list, which
 * InitGamepadFunctions empties and refills after adding the table's rows to the function registry.
 */
#include "io/GamepadBuiltins.h"

#include <strings.h>

#include <cmath>
#include <string>

#include "Platform/OutputChannel.h"
#include "io/Gamepad.h"
#include "io/GamepadMapping.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"

namespace {

// Gives each builtin the signature that Row::impl expects. The two instance parameters stay
// unnamed because no gamepad function uses them.
#define GP_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// Nothing here sets this back to false, so the message appears at most once per process, even
// after a new game registers the builtins again.
bool s_missingLogged = false;

// Without the standard pads' library the first of the reading builtins says
// so once; the other slots still work.
void NoteMissingLibrary()
{
    if (Gamepad_StandardLoaded() || s_missingLogged) return;
    s_missingLogged = true;
    g_DebugOutput.Output("!!!!! %s not found. Gamepad support disabled", "xinput1_3.dll");
}

// Null for an invalid index as well as for an empty slot, so callers test the result before
// touching the pad.
CGamepad* PadArg(int32_t argc, RValue* args) { return Gamepad_Get(Arg_GetInt32(argc, args, 0)); }

// Tells whether the library of the standard pads is there, not whether a pad is plugged in. Slots
// beyond the first four can work while this gives 0.
GP_BUILTIN(F_GamepadIsSupported)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, Gamepad_StandardLoaded() ? 1 : 0);
}

GP_BUILTIN(F_GamepadGetDeviceCount)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, Gamepad_Count());
}

GP_BUILTIN(F_GamepadIsConnected)
{
    const CGamepad* pad = PadArg(argc, args);
    // The conditional binds last, so both tests decide between 1 and 0, and `connected` is read
    // only for an existing pad.
    RValue_SetReal(&result, pad != nullptr && pad->connected ? 1 : 0);
}

GP_BUILTIN(F_GamepadGetDescription)
{
    const CGamepad* pad = PadArg(argc, args);
    RValue_SetString(&result, pad != nullptr ? pad->description.c_str() : "");
}

GP_BUILTIN(F_GamepadGetButtonThreshold)
{
    const CGamepad* pad = PadArg(argc, args);
    // An empty slot gives 0, which a script cannot tell from a pad whose threshold was set to 0.
    RValue_SetReal(&result, pad != nullptr ? pad->buttonThreshold : 0.0);
}

// A value outside 0..1 (or not a number) is refused with the message.
void SetUnitSetting(RValue& result, int32_t argc, RValue* args, float CGamepad::*field, const char* message)
{
    // The member pointer `field` picks the setting to write, so threshold and dead zone share one
    // range check.
    CGamepad* pad = PadArg(argc, args);
    const double v = Arg_GetReal(argc, args, 1);
    // Set before the checks, so each early return below already leaves a valid result.
    RValue_SetReal(&result, 0);
    if (pad == nullptr) return;
    // Written as a negated range test because comparisons with NaN are false: `v < 0.0 || v > 1.0`
    // would let NaN through. The bounds 0 and 1 themselves are accepted.
    if (!(v >= 0.0 && v <= 1.0)) {
        VM_Error("%s", message);
        return;
    }
    pad->*field = float(v);
}

GP_BUILTIN(F_GamepadSetButtonThreshold)
{
    SetUnitSetting(result, argc, args, &CGamepad::buttonThreshold, "Button threshold is outside the accepted range");
}

GP_BUILTIN(F_GamepadGetAxisDeadzone)
{
    const CGamepad* pad = PadArg(argc, args);
    RValue_SetReal(&result, pad != nullptr ? pad->axisDeadzone : 0.0);
}

GP_BUILTIN(F_GamepadSetAxisDeadzone)
{
    SetUnitSetting(result, argc, args, &CGamepad::axisDeadzone, "Axis dead zone is outside the accepted range");
}

GP_BUILTIN(F_GamepadButtonCount)
{
    const CGamepad* pad = PadArg(argc, args);
    // A disconnected pad reports 0, whatever count it still holds.
    RValue_SetReal(&result, pad != nullptr && pad->connected ? pad->buttonCount : 0);
}

// The pad and the input code of a button query.
const CGamepad* ButtonQuery(int32_t argc, RValue* args, int32_t* code)
{
    NoteMissingLibrary();
    const int32_t slot = Arg_GetInt32(argc, args, 0);
    *code = Gamepad_TranslateButton(slot, Arg_GetInt32(argc, args, 1));
    // The code depends on the slot number alone, so `*code` is filled in even when this returns
    // null.
    return Gamepad_Get(slot);
}

GP_BUILTIN(F_GamepadButtonCheck)
{
    int32_t code;
    const CGamepad* pad = ButtonQuery(argc, args, &code);
    RValue_SetReal(&result, pad != nullptr && pad->ButtonDown(code) ? 1 : 0);
}

GP_BUILTIN(F_GamepadButtonCheckPressed)
{
    int32_t code;
    const CGamepad* pad = ButtonQuery(argc, args, &code);
    RValue_SetReal(&result, pad != nullptr && pad->ButtonPressed(code) ? 1 : 0);
}

GP_BUILTIN(F_GamepadButtonCheckReleased)
{
    int32_t code;
    const CGamepad* pad = ButtonQuery(argc, args, &code);
    RValue_SetReal(&result, pad != nullptr && pad->ButtonReleased(code) ? 1 : 0);
}

GP_BUILTIN(F_GamepadButtonValue)
{
    int32_t code;
    const CGamepad* pad = ButtonQuery(argc, args, &code);
    RValue_SetReal(&result, pad != nullptr ? pad->ButtonValue(code) : 0.0);
}

GP_BUILTIN(F_GamepadAxisCount)
{
    const CGamepad* pad = PadArg(argc, args);
    RValue_SetReal(&result, pad != nullptr && pad->connected ? pad->axisCount : 0);
}

GP_BUILTIN(F_GamepadAxisValue)
{
    NoteMissingLibrary();
    const int32_t slot = Arg_GetInt32(argc, args, 0);
    // The same constant can mean different codes on different kinds of pad, so the slot number
    // goes into the translation before the pad is fetched.
    const int32_t code = Gamepad_MapAxisConstant(slot, Arg_GetInt32(argc, args, 1));
    const CGamepad* pad = Gamepad_Get(slot);
    RValue_SetReal(&result, pad != nullptr ? pad->AxisValue(code) : 0.0);
}

GP_BUILTIN(F_GamepadHatCount)
{
    const CGamepad* pad = PadArg(argc, args);
    RValue_SetReal(&result, pad != nullptr && pad->connected ? pad->hatCount : 0);
}

GP_BUILTIN(F_GamepadHatValue)
{
    NoteMissingLibrary();
    const CGamepad* pad = PadArg(argc, args);
    const int32_t hat = Arg_GetInt32(argc, args, 1);
    // `hatCount` serves as the bound of `currentHats`, so the array must hold at least that many
    // entries. With a count of 1 only hat 0 passes; hat 1 and hat -1 give 0.
    const bool ok = pad != nullptr && hat >= 0 && hat < pad->hatCount;
    RValue_SetReal(&result, ok ? pad->currentHats[size_t(hat)] : 0);
}

GP_BUILTIN(F_GamepadRemoveMapping)
{
    // A mapping from the shared list is only let go of and stays in the list; one that belongs to
    // the pad is freed.
    if (CGamepad* pad = PadArg(argc, args)) pad->ReplaceMapping(nullptr);
    RValue_SetReal(&result, 0);
}

GP_BUILTIN(F_GamepadTestMapping)
{
    CGamepad* pad = PadArg(argc, args);
    const char* text = Arg_GetString(argc, args, 1);
    RValue_SetReal(&result, 0);
    if (pad == nullptr) return;
    pad->ReplaceMapping(nullptr);
    // The parsed entry is never put in the shared list, so it belongs to this pad and no other pad
    // can find it. Text that does not parse gives null, which leaves the pad without a mapping.
    pad->ReplaceMapping(GamepadMapping_Parse(text));
}

GP_BUILTIN(F_GamepadGetMapping)
{
    const CGamepad* pad = PadArg(argc, args);
    if (pad == nullptr) {
        // Problems are reported as the returned text, not as a VM error, so a script has to
        // compare the string.
        RValue_SetString(&result, "device index out of range");
        return;
    }
    if (pad->mapping == nullptr) {
        RValue_SetString(&result, "no mapping");
        return;
    }
    // The text is rebuilt from the parsed entry. Its key order follows the key table and may
    // differ from the string that was loaded.
    RValue_SetString(&result, GamepadMapping_ToText(*pad->mapping).c_str());
}

GP_BUILTIN(F_GamepadGetGuid)
{
    const CGamepad* pad = PadArg(argc, args);
    if (pad == nullptr) RValue_SetString(&result, "device index out of range");
    else RValue_SetString(&result, pad->guid.empty() ? "none" : pad->guid.c_str());
}

// Clamps where the threshold setters refuse: 1.7 becomes 1, -0.2 becomes 0 and 0.25 stays. NaN
// fails both comparisons and ends as 0.
float UnitClamp(double v) { return v >= 1.0 ? 1.0f : v > 0.0 ? float(v) : 0.0f; }

GP_BUILTIN(F_GamepadSetVibration)
{
    NoteMissingLibrary();
    CGamepad* pad = PadArg(argc, args);
    const double left = Arg_GetReal(argc, args, 1);
    const double right = Arg_GetReal(argc, args, 2);
    if (pad != nullptr) {
        // Only the wanted strengths are stored here; no device is called from this function.
        pad->vibrationLeft = UnitClamp(left);
        pad->vibrationRight = UnitClamp(right);
    }
    RValue_SetReal(&result, 0);
}

// Starts no scan; the answer is 0 whatever is attached.
GP_BUILTIN(F_GamepadEnumerate)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, 0);
}

GP_BUILTIN(F_GamepadAddMappingFromString)
{
    // `true` sends a parse failure to the main output, where the start-up rows use the debug
    // output. The script gets 0 either way.
    GamepadMapping_AddString(Arg_GetString(argc, args, 0), true);
    RValue_SetReal(&result, 0);
}

GP_BUILTIN(F_GamepadAddMappingFromFile)
{
    // Gives the number of mappings added, so an unreadable file and a file without usable lines
    // both give 0.
    RValue_SetReal(&result, GamepadMapping_LoadFile(Arg_GetString(argc, args, 0)));
}

GP_BUILTIN(F_GamepadGetHardwareMappings)
{
    (void)argc, (void)args;
    std::string all;
    // The newest entry comes first, since additions go to the head of the list.
    for (const GamepadMappingEntry* e = GamepadMapping_Head(); e != nullptr; e = e->next) {
        all += GamepadMapping_ToText(*e);
        all += '\n';
    }
    RValue_SetString(&result, all.c_str());
}

GP_BUILTIN(F_GamepadSetColour)
{
    // The arguments are read and dropped; no pad state changes.
    NoteMissingLibrary();
    (void)Arg_GetInt32(argc, args, 0);
    (void)Arg_GetInt32(argc, args, 1);
    RValue_SetReal(&result, 0);
}

// Pads here carry no options: both take their not-found path.
GP_BUILTIN(F_GamepadSetOption)
{
    NoteMissingLibrary();
    const int32_t slot = Arg_GetInt32(argc, args, 0);
    const char* name = Arg_GetString(argc, args, 1);
    // Set ahead of the slot test, so an empty slot returns false silently; only an occupied slot
    // logs the failure.
    RValue_SetBool(&result, false);
    if (Gamepad_Get(slot) == nullptr) return;
    g_MainOutput.Output("Failed to set option '%s' for gamepad %d.\n", name, slot);
}

GP_BUILTIN(F_GamepadGetOption)
{
    NoteMissingLibrary();
    const int32_t slot = Arg_GetInt32(argc, args, 0);
    const char* name = Arg_GetString(argc, args, 1);
    // Undefined instead of a number, so a script can tell a missing option from an option value of
    // 0.
    RValue_SetUndefined(&result);
    if (Gamepad_Get(slot) == nullptr) return;
    g_MainOutput.Output("Could not get option '%s' for gamepad %d.\n", name, slot);
}

#undef GP_BUILTIN

struct Row {
    const char* name;
    BuiltinImpl impl;
    int32_t argCount;
};

// Registered from top to bottom, so the row order is the registration order. Both spellings of
// colour lead to the same function.
const Row kRows[] = {
    {"gamepad_is_supported", F_GamepadIsSupported, 0},
    {"gamepad_get_device_count", F_GamepadGetDeviceCount, 0},
    {"gamepad_is_connected", F_GamepadIsConnected, 1},
    {"gamepad_get_description", F_GamepadGetDescription, 1},
    {"gamepad_get_button_threshold", F_GamepadGetButtonThreshold, 1},
    {"gamepad_set_button_threshold", F_GamepadSetButtonThreshold, 2},
    {"gamepad_get_axis_deadzone", F_GamepadGetAxisDeadzone, 1},
    {"gamepad_set_axis_deadzone", F_GamepadSetAxisDeadzone, 2},
    {"gamepad_button_count", F_GamepadButtonCount, 1},
    {"gamepad_button_check", F_GamepadButtonCheck, 2},
    {"gamepad_button_check_pressed", F_GamepadButtonCheckPressed, 2},
    {"gamepad_button_check_released", F_GamepadButtonCheckReleased, 2},
    {"gamepad_button_value", F_GamepadButtonValue, 2},
    {"gamepad_axis_count", F_GamepadAxisCount, 1},
    {"gamepad_axis_value", F_GamepadAxisValue, 2},
    {"gamepad_hat_count", F_GamepadHatCount, 1},
    {"gamepad_hat_value", F_GamepadHatValue, 2},
    {"gamepad_remove_mapping", F_GamepadRemoveMapping, 1},
    {"gamepad_test_mapping", F_GamepadTestMapping, 2},
    {"gamepad_get_mapping", F_GamepadGetMapping, 1},
    {"gamepad_get_guid", F_GamepadGetGuid, 1},
    {"gamepad_set_vibration", F_GamepadSetVibration, 3},
    {"gamepad_enumerate", F_GamepadEnumerate, 0},
    {"gamepad_add_hardware_mapping_from_string", F_GamepadAddMappingFromString, 1},
    {"gamepad_add_hardware_mapping_from_file", F_GamepadAddMappingFromFile, 1},
    {"gamepad_get_hardware_mappings", F_GamepadGetHardwareMappings, 0},
    {"gamepad_set_color", F_GamepadSetColour, 2},
    {"gamepad_set_colour", F_GamepadSetColour, 2},
    {"gamepad_set_option", F_GamepadSetOption, 3},
    {"gamepad_get_option", F_GamepadGetOption, 2},
};
// Stops the build when a row is lost or added by accident; change the number together with the
// table.
static_assert(sizeof(kRows) / sizeof(kRows[0]) == 30);

} // namespace

void InitGamepadFunctions()
{
    for (const Row& row : kRows) Function_Add(row.name, row.impl, row.argCount);
    // Pads may still point at entries of the shared list, so they let go before FreeAll deletes
    // them; the other order would leave dangling pointers. Emptying the list before the reload
    // also keeps a repeated call from piling up duplicates, and it discards mappings that scripts
    // added.
    Gamepad_DropListedMappings();
    GamepadMapping_FreeAll();
    GamepadMapping_LoadStartup();
}
