// The sprite builtins of the resource group, given to `set` by name.
#pragma once

#include "vm/Builtins.h"

void SpriteBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl));
