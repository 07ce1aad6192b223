// room_get_info, the room description builtin of the resource group.
#pragma once

#include "vm/Builtins.h"

// Fills room_get_info's row of the resource group.
void RoomInfoBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl));
