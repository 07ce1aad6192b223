// The room template builtins of the resource group: size, persistence,
// views and cameras, room_assign and the instance records.
#pragma once

#include "vm/Builtins.h"

// Hands each implementation to `set` under its row's name.
void RoomTemplateBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl));
