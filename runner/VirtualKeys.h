// The virtual-key table: 128 screen rectangles that press a key or a mouse
// button. Only its place in saved games exists so far (no builtins, no hit
// test yet). Main thread only.
#pragma once

#include <cstdint>

class IBuffer;

constexpr int32_t VIRTUAL_KEY_SLOTS = 128;

struct VirtualKey {
    int16_t flags; // 0 free, bit 0 in use, bit 1 visible
    int16_t id;
    int32_t x1, y1, x2, y2, width, height;
    int32_t reserved[2];
    int32_t key, button;
};

extern VirtualKey g_VirtualKeys[VIRTUAL_KEY_SLOTS];

// Bytes of one slot in a saved game.
constexpr int32_t VIRTUAL_KEY_RECORD_BYTES = 2 * 2 + 10 * 4;

// Marker 854, the slot count, then every slot.
bool IO_WriteVirtualKeys(IBuffer* buffer);
// False, table unchanged, when the marker is not 854, the count is negative
// or above the table's slots, or the slots do not fit the bytes left. With
// `apply` false only checks (and moves past the block).
bool IO_ReadVirtualKeys(IBuffer* buffer, bool apply = true);
