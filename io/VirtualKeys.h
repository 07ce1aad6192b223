// The virtual-key table: 128 screen rectangles in GUI coordinates that press
// a key (or a mouse button of pointer device 0) while a pointer is on them.
// Hit-tested once per frame after the input latch and drawn as white
// rectangles after the room. Main thread only.
#pragma once

#include <cstdint>

constexpr int32_t VIRTUAL_KEY_SLOTS = 128;
// Only the first 32 slots fit the press mask; later keys draw but never press.
constexpr int32_t VIRTUAL_KEY_PRESSING_SLOTS = 32;

constexpr int16_t VIRTUAL_KEY_IN_USE = 1;
constexpr int16_t VIRTUAL_KEY_VISIBLE = 2;

struct VirtualKey {
    int16_t flags; // 0 free, bit 0 in use, bit 1 visible
    int16_t id;
    int32_t x1, y1, x2, y2, width, height;
    int32_t reserved[2];
    int32_t key, button;
};

extern VirtualKey g_VirtualKeys[VIRTUAL_KEY_SLOTS];
// Bit k: slot k was touched in the previous frame.
extern uint32_t g_VirtualKeyMask;

// Takes the first free slot; answers its handle (slot + 1), or -1 when none
// is free. Right and bottom saturate instead of wrapping.
int32_t VirtualKey_Add(int32_t x, int32_t y, int32_t width, int32_t height, int32_t key);
// False for a handle outside 1-128 (the builtins raise "Illegal virtual key
// handle" then).
bool VirtualKey_Delete(int32_t handle);
bool VirtualKey_Show(int32_t handle);
bool VirtualKey_Hide(int32_t handle);
// Room end: every slot free.
void VirtualKeys_FreeAll();

// What the room drawing answers for the keys (installed by the runner; null
// entries: identity mapping, GUI size = back buffer, no application surface).
struct VirtualKeyServices {
    void (*windowToGui)(float m[16]) = nullptr;
    void (*guiSize)(int32_t* width, int32_t* height) = nullptr; // -1: back buffer
    bool (*appSurfaceInUse)() = nullptr;
};
extern VirtualKeyServices g_VirtualKeyServices;

// The hit test with a window-to-GUI matrix (4 x 4, row vectors).
void IO_HitTestVirtualKeys(const float windowToGui[16]);
// The per-frame hit test with the GUI transform of the room drawing.
void IO_UpdateVirtualKeys();

// The corners in window pixels of the visible keys, 12 floats (six x, y
// vertices, two triangles) per key; answers the number of keys. `out` has
// room for VIRTUAL_KEY_SLOTS keys.
int32_t IO_VirtualKeyTriangles(float backWidth, float backHeight, float guiWidth, float guiHeight, float offsetX,
                               float offsetY, float* out);
// Draws the visible keys over the frame (nothing when none is visible).
void IO_DrawVirtualKeys();

// virtual_key_add, virtual_key_delete, virtual_key_show and virtual_key_hide,
// in that order (the first builtins of the platform group's pointer rows).
void VirtualKeys_RegisterBuiltins();
