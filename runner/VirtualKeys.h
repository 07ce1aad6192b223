// The virtual-key table's block in saved games (the table is
// io/VirtualKeys.h). Main thread only.
#pragma once

#include <cstdint>

#include "io/VirtualKeys.h"

class IBuffer;


// Bytes of one slot in a saved game.
constexpr int32_t VIRTUAL_KEY_RECORD_BYTES = 2 * 2 + 10 * 4;

// Marker 854, the slot count, then every slot.
bool IO_WriteVirtualKeys(IBuffer* buffer);
// False, table unchanged, when the marker is not 854, the count is negative
// or above the table's slots, or the slots do not fit the bytes left. With
// `apply` false only checks (and moves past the block).
bool IO_ReadVirtualKeys(IBuffer* buffer, bool apply = true);
