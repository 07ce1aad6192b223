// Builtins of the "Misc.." group over the instance alarms, the frame-rate
// clock and the extension table: alarm_set / alarm_get, game_set_speed /
// game_get_speed, the six extension queries, and window_post_message.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

// Registration, one routine per section of InitMiscFunctions:
// alarm_set (2), alarm_get (1).
void AlarmBuiltins_RegisterAlarms();
// game_set_speed (2), game_get_speed (2).
void AlarmBuiltins_RegisterGameSpeed();
// window_post_message (1): does nothing. window_handle and window_device of
// the same section belong to the window subsystem.
void AlarmBuiltins_RegisterWindow();
// extension_exists (1), extension_get_version (1), extension_get_options (1),
// extension_get_option_count (1), extension_get_option_names (1),
// extension_get_option_value (2).
void AlarmBuiltins_RegisterExtensions();

// The option query of native extensions (runner interface record): the
// value of an extension's option, undefined when there is none.
void Extension_GetOptionValueByName(RValue* result, const char* extensionName, const char* optionName);
