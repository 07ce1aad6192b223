// The collision, instance query and placement builtins, and the services
// they take from subsystems above or beside them.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;

// The ds_list store, filled by the data-structures subsystem: whether an
// index names a live list, and appending a copy of a value to it. Empty
// (the default), no index names a list.
struct CollisionListServices {
    bool (*exists)(int32_t index) = nullptr;
    void (*append)(int32_t index, const RValue* value) = nullptr;
};
extern CollisionListServices g_CollisionListServices;

// Registers the builtins in their group order.
void CollisionBuiltins_Register();

// Self at (x, y) against a target value (number, reference or array):
// -1 for nothing met, else the instance reference (tag << 32 | id) or the
// tilemap reference as given.
int64_t Instance_PlaceMeeting(CInstance* self, float x, float y, const RValue* target);
