// The path builtins of the resource group (path_exists .. path_shift).
#pragma once

#include "vm/Builtins.h"

// Hands each implementation to `set` under its row's name.
void PathBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl));
