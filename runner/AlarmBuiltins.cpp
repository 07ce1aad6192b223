/*
 * Implements the script builtins for instance alarms, game speed and extension queries. Handlers
 * read their arguments through the Arg_ getters and write their answer into result; bad calls
 * raise a script error. The extension handlers look the extension up by name on each call and keep
 * no state of their own. Extension_GetOptionValueByName offers the option lookup to native
 * callers, and the registration functions at the end bind the script names in separate groups.
 */
#include "runner/AlarmBuiltins.h"

#include "game/Instance.h"
#include "runner/Extensions.h"
#include "runner/MainLoop.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace {

#define MISC_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)

// Builtins receive structs as self too: only kind 1 is an instance.
CInstance* InstanceOf(CInstance* self)
{
    return self != nullptr && static_cast<CScriptObject*>(self)->objectKind == OBJECT_KIND_INSTANCE ? self : nullptr;
}

MISC_BUILTIN(F_AlarmSet)
{
    (void)result;
    CInstance* inst = InstanceOf(self);
    if (inst == nullptr) {
        VM_Error("alarm_set() can only be called from an instance\n");
        return;
    }
    // The unsigned cast lets one comparison reject both ends: -1 becomes 4294967295 and fails the
    // test against 12. An index outside 0 to 11 is ignored without an error.
    const uint32_t index = static_cast<uint32_t>(Arg_GetInt32(argc, args, 0));
    const int32_t value = Arg_GetInt32(argc, args, 1);
    if (index < 12) inst->alarm[index] = value;
}

MISC_BUILTIN(F_AlarmGet)
{
    CInstance* inst = InstanceOf(self);
    if (inst == nullptr) {
        VM_Error("alarm_get() can only be called from an instance\n");
        return;
    }
    const uint32_t index = static_cast<uint32_t>(Arg_GetInt32(argc, args, 0));
    // An index outside 0 to 11 answers -1.
    RValue_SetReal(&result, index < 12 ? inst->alarm[index] : -1.0);
}

MISC_BUILTIN(F_GameSetSpeed)
{
    (void)self;
    RValue_SetUndefined(&result);
    const double value = Arg_GetReal(argc, args, 0);
    const int32_t type = Arg_GetInt32(argc, args, 1);
    if (value < 0) {
        VM_Error("game_set_speed() - game time can't run backwards");
        return;
    }
    // Zero is handled before the type is looked at, which keeps it out of the division below and
    // makes it valid for any type.
    if (value == 0)
        Timing_SetFrameRate(0);
    else if (type == 0)
        Timing_SetFrameRate(value);
    else if (type == 1)
        Timing_SetFrameRate(1000000.0 / value);
}

MISC_BUILTIN(F_GameGetSpeed)
{
    (void)self;
    const int32_t type = Arg_GetInt32(argc, args, 0);
    const double fps = Timing_GetFrameRate();
    // Any type but 0 answers in microseconds per frame, so 50 frames per second reads as 20000.
    RValue_SetReal(&result, type == 0 ? fps : 1000000.0 / fps);
}

// The extension named by argument 0, or null.
CExtension* ExtensionArg(int32_t argc, RValue* args)
{
    const int32_t i = Extension_Find(Arg_GetString(argc, args, 0));
    // The table entry itself may be null, so callers need just one null test for both an unknown
    // name and an empty entry.
    return i >= 0 && i < g_ExtensionCount ? g_Extensions[i] : nullptr;
}

// Raises the error itself and answers false, upon which the handlers return with the default
// result they set beforehand.
bool CountIs(int32_t argc, int32_t wanted, const char* message)
{
    if (argc == wanted) return true;
    VM_Error("%s", message);
    return false;
}

MISC_BUILTIN(F_ExtensionExists)
{
    (void)self;
    RValue_SetReal(&result, 0);
    if (!CountIs(argc, 1, "extension_exists() - requires one argument to be passed in")) return;
    RValue_SetReal(&result, ExtensionArg(argc, args) != nullptr ? 1.0 : 0.0);
}

MISC_BUILTIN(F_ExtensionGetVersion)
{
    (void)self;
    RValue_SetUndefined(&result);
    if (!CountIs(argc, 1, "extension_get_version() - requires one argument to be passed in")) return;
    // An unknown extension leaves undefined, while a known one without a version gives an empty
    // string, so scripts can tell the two apart.
    if (CExtension* e = ExtensionArg(argc, args)) RValue_InitString(&result, e->version != nullptr ? e->version : "");
}

// Answers a new struct with one member per named option, or undefined when the extension isn't
// found.
MISC_BUILTIN(F_ExtensionGetOptions)
{
    (void)self;
    RValue_SetUndefined(&result);
    if (!CountIs(argc, 1, "extension_get_options() - requires one argument to be passed in")) return;
    // Looked up directly rather than through ExtensionArg, because Extension_GetOptionValue below
    // needs the index and not the pointer.
    const int32_t index = Extension_Find(Arg_GetString(argc, args, 0));
    if (index < 0 || index >= g_ExtensionCount || g_Extensions[index] == nullptr) return;
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o == nullptr) return;
    Struct_InitPlain(o);
    // The result refers to the struct before the loop fills it, so a failure to find options still
    // answers an empty struct.
    result.v64 = 0;
    result.obj = o;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
    const CExtension* e = g_Extensions[index];
    for (int32_t i = 0; i < e->optionCount; ++i) {
        const CExtensionOption* option = e->options[i];
        // The name becomes the member's name, so an option without one has no place in the struct.
        if (option == nullptr || option->name == nullptr) continue;
        RValue value = RValue_MakeUndefined();
        Extension_GetOptionValue(index, option->name, &value);
        Variable_SetValue(o, Variable_GetOrAddSlot(option->name), ARRAY_NO_INDEX, &value);
        RValue_Free(&value);
    }
}

MISC_BUILTIN(F_ExtensionGetOptionCount)
{
    (void)self;
    RValue_SetUndefined(&result);
    if (!CountIs(argc, 1, "extension_get_option_count() - requires one argument to be passed in")) return;
    // Counts every entry, including those without a name that extension_get_options skips, so it
    // can exceed the struct's member count.
    if (CExtension* e = ExtensionArg(argc, args)) RValue_SetReal(&result, e->optionCount);
}

MISC_BUILTIN(F_ExtensionGetOptionNames)
{
    (void)self;
    RValue_SetUndefined(&result);
    if (!CountIs(argc, 1, "extension_get_option_names() - requires one argument to be passed in")) return;
    CExtension* e = ExtensionArg(argc, args);
    if (e == nullptr) return;
    RefArray* out = Array_MakeFresh(&result, nullptr);
    // The null test on the array sits in the loop condition, so nothing is pushed if it couldn't
    // be made.
    for (int32_t i = 0; out != nullptr && i < e->optionCount; ++i) {
        RValue name = RValue_MakeUndefined(); // the push copies the flags word too
        // A missing name is pushed as an empty string instead of being skipped, which keeps the
        // array as long as the option count and each name at its option's index.
        RValue_InitString(&name, e->options[i] != nullptr && e->options[i]->name != nullptr ? e->options[i]->name : "");
        Array_PushValue(out, &name);
        RValue_Free(&name);
    }
}

MISC_BUILTIN(F_ExtensionGetOptionValue)
{
    (void)self;
    RValue_SetUndefined(&result);
    if (!CountIs(argc, 2, "extension_get_option_value() - requires two arguments to be passed in")) return;
    const int32_t index = Extension_Find(Arg_GetString(argc, args, 0));
    if (index < 0 || index >= g_ExtensionCount) return;
    // Undefined was stored above, so an unknown extension answers that without reaching this
    // lookup.
    Extension_GetOptionValue(index, Arg_GetString(argc, args, 1), &result);
}

} // namespace

// The result must hold a valid value on entry, since it is freed first. A null name or an unknown
// extension leaves it undefined and raises no error here.
void Extension_GetOptionValueByName(RValue* result, const char* extensionName, const char* optionName)
{
    RValue_Free(result);
    RValue_SetUndefined(result);
    if (extensionName == nullptr || optionName == nullptr) return;
    const int32_t index = Extension_Find(extensionName);
    if (index < 0 || index >= g_ExtensionCount) return;
    Extension_GetOptionValue(index, optionName, result);
}

void AlarmBuiltins_RegisterAlarms()
{
    Function_Add("alarm_set", F_AlarmSet, 2);
    Function_Add("alarm_get", F_AlarmGet, 1);
}

void AlarmBuiltins_RegisterGameSpeed()
{
    Function_Add("game_set_speed", F_GameSetSpeed, 2);
    Function_Add("game_get_speed", F_GameGetSpeed, 2);
}

void AlarmBuiltins_RegisterWindow()
{
    // Messages to the window are a desktop-only service with nothing to
    // deliver here; the name exists so that games calling it still load.
    Function_Add("window_post_message", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {}, 1);
}

// The last number is the argument count given at registration; the handlers still check argc
// themselves, each with its own message.
void AlarmBuiltins_RegisterExtensions()
{
    Function_Add("extension_exists", F_ExtensionExists, 1);
    Function_Add("extension_get_version", F_ExtensionGetVersion, 1);
    Function_Add("extension_get_options", F_ExtensionGetOptions, 1);
    Function_Add("extension_get_option_count", F_ExtensionGetOptionCount, 1);
    Function_Add("extension_get_option_names", F_ExtensionGetOptionNames, 1);
    Function_Add("extension_get_option_value", F_ExtensionGetOptionValue, 2);
}
