// The script and timeline builtins of the resource group (script_exists ..
// timeline_max_moment).
#pragma once

#include "vm/Builtins.h"

// Hands each implementation to `set` under its row's name.
void ScriptTimelineBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl));
