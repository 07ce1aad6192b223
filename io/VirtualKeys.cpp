/*
 * Keeps a fixed table of screen rectangles that act as keys or mouse buttons, and turns pointer
 * positions into presses and releases. Scripts change the table through the builtins at the end,
 * by handles that are the slot index plus one. IO_UpdateVirtualKeys fetches the window-to-GUI
 * matrix for IO_HitTestVirtualKeys, which compares the new touch mask with the stored one to find
 * the edges. Drawing is a separate path over the same table: visible rectangles are scaled to
 * back-buffer pixels and drawn. The hit test ignores the visible bit, so a hidden key still
 * presses.
 */
#include "io/VirtualKeys.h"

#include <cmath>
#include <cstring>

#include "Platform/Matrix.h"
#include "graphics/device/Display.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "host/gpu/GpuDevice.h"
#include "io/InputState.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"

VirtualKey g_VirtualKeys[VIRTUAL_KEY_SLOTS] = {};
uint32_t g_VirtualKeyMask = 0;
VirtualKeyServices g_VirtualKeyServices;

namespace {

int32_t Saturate(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

// Converting a float outside the int32 range is undefined in C++, so NaN and both ends are caught
// first. 2147483647 has no exact float and rounds up to 2147483648, hence the >= test.
int32_t TruncToInt(float v)
{
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

// Only the range is checked: handle 1 is entry 0 and 128 is entry 127, whether or not the slot is
// taken.
VirtualKey* Slot(int32_t handle)
{
    return handle >= 1 && handle <= VIRTUAL_KEY_SLOTS ? &g_VirtualKeys[handle - 1] : nullptr;
}

} // namespace

int32_t VirtualKey_Add(int32_t x, int32_t y, int32_t width, int32_t height, int32_t key)
{
    for (int32_t i = 0; i < VIRTUAL_KEY_SLOTS; ++i) {
        VirtualKey& k = g_VirtualKeys[i];
        if (k.flags != 0) continue;
        // The reset clears whatever the last owner left, button included, and the key stays hidden
        // until VirtualKey_Show.
        k = VirtualKey{};
        k.flags = VIRTUAL_KEY_IN_USE;
        k.id = int16_t(i);
        k.x1 = x, k.y1 = y, k.width = width, k.height = height;
        // The sum is made in 64 bits: x = 2147483000 with width 1000 gives 2147484000, stored as
        // 2147483647.
        k.x2 = Saturate(int64_t(x) + width);
        k.y2 = Saturate(int64_t(y) + height);
        k.key = key;
        return i + 1;
    }
    return -1;
}

bool VirtualKey_Delete(int32_t handle)
{
    VirtualKey* k = Slot(handle);
    if (k) k->flags = 0;
    return k != nullptr;
}

bool VirtualKey_Show(int32_t handle)
{
    VirtualKey* k = Slot(handle);
    if (k) k->flags = int16_t(k->flags | VIRTUAL_KEY_VISIBLE);
    return k != nullptr;
}

bool VirtualKey_Hide(int32_t handle)
{
    VirtualKey* k = Slot(handle);
    if (k) k->flags = int16_t(k->flags & ~VIRTUAL_KEY_VISIBLE);
    return k != nullptr;
}

void VirtualKeys_FreeAll()
{
    for (VirtualKey& k : g_VirtualKeys) k.flags = 0;
}

// Works in two passes: the first gathers all pointers into one bit mask, the second turns the mask
// and its changes into input state. Two pointers on one key therefore count as a single press.
void IO_HitTestVirtualKeys(const float m[16])
{
    uint32_t mask = 0;
    for (const PointerRecord& p : g_PreviousPointerTable) {
        if (!p.Active()) continue;
        const float x = float(p.x), y = float(p.y);
        // With m[0] = 0.5, m[4] = 0 and m[12] = 10, a pointer at x = 200 lands at 110.
        const int32_t a = TruncToInt(x * m[0] + y * m[4] + m[12]);
        const int32_t b = TruncToInt(x * m[1] + y * m[5] + m[13]);
        for (int32_t s = 0; s < VIRTUAL_KEY_PRESSING_SLOTS; ++s) {
            const VirtualKey& k = g_VirtualKeys[s];
            // Right and bottom edges are exclusive: x1 = 10 with width 20 covers 10 to 29, so keys
            // side by side never share a column. A width or height of zero or less can't be hit.
            if ((k.flags & VIRTUAL_KEY_IN_USE) && a >= k.x1 && a < k.x2 && b >= k.y1 && b < k.y2) mask |= 1u << s;
        }
    }
    // If slots 1 and 2 were down and now 0 and 1 are, the masks are 110 and 011 and the change is
    // 101: slot 0 goes down, slot 2 comes up, slot 1 is merely held.
    const uint32_t changed = mask ^ g_VirtualKeyMask;
    InputState& f = g_InputState;
    for (int32_t s = 0; s < VIRTUAL_KEY_PRESSING_SLOTS; ++s) {
        const VirtualKey& k = g_VirtualKeys[s];
        if (!(k.flags & VIRTUAL_KEY_IN_USE)) continue;
        const bool down = (mask >> s) & 1, edge = (changed >> s) & 1;
        // An idle key must not write anything, or it would clear a key held on the real keyboard.
        if (!down && !edge) continue;
        if (k.key != 0) {
            // A key number from a saved game may be anything.
            if (k.key < 0 || k.key >= IO_KEYS) continue;
            if (down) {
                f.keyHeld[k.key] = 1;
                if (edge) f.keyPressed[k.key] = 1;
            } else {
                // Reached only on the pass in which the last pointer left, because idle keys were
                // skipped above.
                f.keyHeld[k.key] = 0;
                f.keyReleased[k.key] = 1;
            }
        } else if (k.button >= 1 && k.button <= IO_BUTTONS) {
            // Buttons count from 1 and the arrays from 0. Unlike a key, a button gets only its
            // pressed flag on the first pass and its held flag from the second.
            const int32_t b = k.button - 1;
            if (down && edge) f.buttonPressed[0][b] = 1;
            else if (down) f.buttonHeld[0][b] = 1;
            else f.buttonReleased[0][b] = 1;
        }
    }
    g_VirtualKeyMask = mask;
}

void IO_UpdateVirtualKeys()
{
    float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    if (g_VirtualKeyServices.windowToGui) g_VirtualKeyServices.windowToGui(m);
    IO_HitTestVirtualKeys(m);
}

int32_t IO_VirtualKeyTriangles(float W, float H, float guiW, float guiH, float ox, float oy, float* out)
{
    // Written as a negation so that NaN is refused along with zero and negative sizes, before the
    // divisions below.
    if (!(guiW > 0) || !(guiH > 0)) return 0;
    int32_t n = 0;
    // With W = 1280, ox = 160 and guiW = 640, GUI x 0 maps to 160 and 640 maps to 1120, leaving
    // equal bars on both sides.
    auto X = [&](int32_t v) { return float(v) / guiW * (W - 2 * ox) + ox; };
    auto Y = [&](int32_t v) { return float(v) / guiH * (H - 2 * oy) + oy; };
    for (const VirtualKey& k : g_VirtualKeys) {
        if (!(k.flags & VIRTUAL_KEY_VISIBLE)) continue;
        const float x1 = X(k.x1), y1 = Y(k.y1), x2 = X(k.x2), y2 = Y(k.y2);
        const float v[12] = {x1, y1, x2, y1, x2, y2, x2, y2, x1, y2, x1, y1};
        memcpy(out + 12 * n, v, sizeof v);
        ++n;
    }
    return n;
}

void IO_DrawVirtualKeys()
{
    bool any = false;
    for (const VirtualKey& k : g_VirtualKeys) any |= (k.flags & VIRTUAL_KEY_VISIBLE) != 0;
    if (!any || host::Gpu_Device() == nullptr) return;
    const float W = float(g_BackBufferWidth), H = float(g_BackBufferHeight);
    int32_t gw = -1, gh = -1;
    if (g_VirtualKeyServices.guiSize) g_VirtualKeyServices.guiSize(&gw, &gh);
    const float guiW = gw >= 0 ? float(gw) : W;
    const float guiH = gh >= 0 ? float(gh) : H;
    const bool appSurface = g_VirtualKeyServices.appSurfaceInUse && g_VirtualKeyServices.appSurfaceInUse();
    float ox = 0, oy = 0;
    const float A = float(g_ApplicationSurfaceWidth), B = float(g_ApplicationSurfaceHeight);
    // The bars follow from comparing shapes. A 640 x 360 surface in a 1280 x 960 window needs 720
    // rows, so oy = 120; in a 1280 x 600 window it needs about 1067 columns, so ox = 107.
    if (g_KeepAspectRatio && appSurface && A > 0 && B > 0) {
        if (H > W * B / A) oy = std::nearbyint((H - W * B / A) * 0.5f);
        else ox = std::nearbyint((W - H * A / B) * 0.5f);
    }
    static float s_vertices[VIRTUAL_KEY_SLOTS * 12];
    const int32_t n = IO_VirtualKeyTriangles(W, H, guiW, guiH, ox, oy, s_vertices);
    // Pixel space over the whole back buffer.
    GR_D3D_FlushBatch();
    GR_SetViewport(0, 0, g_BackBufferWidth, g_BackBufferHeight);
    // The last row moves the middle of the back buffer to the origin and puts depth 0 at 16000,
    // between the 1 and 32000 given to the projection.
    float projection[16], view[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -W * 0.5f, -H * 0.5f, 16000, 1};
    Matrix_BuildOrtho(projection, W, -H, 1.0f, 32000.0f);
    GR_D3D_SetMatrix(kMatrixProjection, projection);
    GR_D3D_SetMatrix(kMatrixView, view);
    for (int32_t i = 0; i < n; ++i) {
        const float* v = s_vertices + 12 * i;
        // Entries 0, 1 and 4, 5 are the opposite corners x1, y1 and x2, y2 of the first triangle.
        GR_DrawRectangle(v[0], v[1], v[4], v[5], 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, false);
    }
    GR_D3D_FlushBatch();
}

namespace {

void F_VirtualKeyAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1);
    const int32_t x = Arg_GetInt32(argc, args, 0), y = Arg_GetInt32(argc, args, 1);
    const int32_t w = Arg_GetInt32(argc, args, 2), h = Arg_GetInt32(argc, args, 3);
    const int32_t key = Arg_GetInt32(argc, args, 4);
    RValue_SetReal(&result, VirtualKey_Add(x, y, w, h, key));
}

void HandleOp(int32_t argc, RValue* args, bool (*op)(int32_t))
{
    if (!op(Arg_GetInt32(argc, args, 0))) VM_Error("Illegal virtual key handle");
}

void F_VirtualKeyDelete(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    HandleOp(argc, args, VirtualKey_Delete);
}
void F_VirtualKeyShow(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { HandleOp(argc, args, VirtualKey_Show); }
void F_VirtualKeyHide(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { HandleOp(argc, args, VirtualKey_Hide); }

} // namespace

void VirtualKeys_RegisterBuiltins()
{
    Function_Add("virtual_key_add", F_VirtualKeyAdd, 5);
    Function_Add("virtual_key_delete", F_VirtualKeyDelete, 1);
    Function_Add("virtual_key_show", F_VirtualKeyShow, 1);
    Function_Add("virtual_key_hide", F_VirtualKeyHide, 1);
}
