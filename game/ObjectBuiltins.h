// The object builtins of the resource group (object_exists ..
// object_set_mask): the defaults instances of an object start with.
#pragma once

#include "vm/Builtins.h"

// Hands each implementation to `set` under its row's name.
void ObjectBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl));
