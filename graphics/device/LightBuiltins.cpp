// Lights and the lighting switch, the two flush builtins of the 3D group,
// and the registration of the whole group. Light data lives twice: the
// records below (read back by draw_light_get and handed to user shaders) and
// the device state block that feeds the lit built-in shader.
#include <cmath>
#include <cstring>

#include "host/debugger/DebugEventLog.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

// Script calls define up to eight lights, an ambient colour and a lighting switch, and read them
// back. A define or enable call checks the index, then writes the same slot in g_LightRecords and
// g_DeviceState.lights and raises kDirtyLights, so the two copies stay in step. The getters read
// only the globals kept here, not the device block. The flush calls draw the pending batch, and
// the texture one then walks the texture records. Init3DFunctions has to run before scripts use
// the group, as it adds the names and gives the matrix stack its base.
LightRecord g_LightRecords[8] = {};
bool g_LightingEnabled = false;
// Holds the word as the script passed it, top byte included; the float copy in g_DeviceState drops
// that byte.
uint32_t g_AmbientColourWord = 0;
bool (*g_3D_DebugAidsOn)() = nullptr;

void Gpu3D_RegisterSetters();
void Gpu3D_RegisterGetters();
void Gpu3D_RegisterStateAndScissor();
void Matrix3D_RegisterFirst();
void Matrix3D_RegisterStack();
void Matrix3D_ResetStack();

namespace {

constexpr float kByteScale = 1.0f / 255.0f;

// Frees the old value before overwriting it, so a reference held there is not lost. Builtins that
// can refuse their arguments call this first, so an early return leaves undefined as the result.
void SetUndefined(RValue& result)
{
    RValue_Free(&result);
    RValue_SetUndefined(&result);
}

void SetNumber(RValue& result, double d)
{
    RValue_Free(&result);
    RValue_SetReal(&result, d);
}

// Guards both eight-entry light arrays. Control comes back here after the error is raised, so a
// caller has to test the result and return before it touches either copy.
bool CheckIndex(int32_t index)
{
    if (index >= 0 && index <= 7) return true;
    VM_Error("Light index out of range - must be between 0 and 7 (inclusive)");
    return false;
}

// The record keeps each byte x (1/255), the device copy each byte / 255.
void SetColours(int32_t index, uint32_t word)
{
    LightRecord& r = g_LightRecords[index];
    DeviceLight& d = g_DeviceState.lights[index];
    // The low byte goes to component 0: for 0x0080FF the components become 1.0, about 0.502 and 0.
    for (int c = 0; c < 3; ++c) {
        const uint32_t byte = (word >> (8 * c)) & 0xFF;
        r.colour[c] = float(byte) * kByteScale;
        d.colour[c] = float(byte) / 255.0f;
    }
    // Both define calls force the top byte to 255, so this comes out as 1.0, like the fixed alpha
    // of the device copy.
    r.colour[3] = float((word >> 24) & 0xFF) * kByteScale;
    d.colour[3] = 1.0f;
}

// Keeps the switch in the global for draw_get_lighting and passes it on as render state 21. The
// light data is not touched, so definitions survive while lighting is off.
void F_DrawSetLighting(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    const bool enable = Arg_GetBool(argc, args, 0);
    g_LightingEnabled = enable;
    RenderStateManager::SetRenderState(21, enable ? 1u : 0u);
}

void F_DrawGetLighting(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    SetNumber(result, g_LightingEnabled ? 1.0 : 0.0);
}

void F_DrawLightDefineAmbient(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    const uint32_t colour = uint32_t(Arg_GetInt32(argc, args, 0));
    g_AmbientColourWord = colour;
    for (int c = 0; c < 3; ++c) g_DeviceState.ambient[c] = float((colour >> (8 * c)) & 0xFF) / 255.0f;
    g_DeviceState.ambient[3] = 1.0f;
    g_DeviceState.dirty |= kDirtyLights;
}

void F_DrawLightGetAmbient(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // The word is unsigned, so one with its top bit set reads back positive: 0xFF000000 gives
    // 4278190080.
    SetNumber(result, double(g_AmbientColourWord));
}

// Takes index, x, y, z and colour. The vector is scaled to length 1 and then stored with opposite
// signs, as given in the device copy and negated in the record. For (0, 3, 4) inv is 0.2, so the
// device gets (0, 0.6, 0.8) and the record (0, -0.6, -0.8). The enabled fields are left alone, so
// defining a light does not switch it on.
void F_DrawLightDefineDirection(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    const int32_t index = Arg_GetInt32(argc, args, 0);
    if (!CheckIndex(index)) return;
    float dx = Arg_GetFloat(argc, args, 1), dy = Arg_GetFloat(argc, args, 2), dz = Arg_GetFloat(argc, args, 3);
    const uint32_t word = uint32_t(Arg_GetInt32(argc, args, 4)) | 0xFF000000u;
    // A zero vector is not guarded: its components become NaN.
    const float inv = 1.0f / sqrtf(dx * dx + dy * dy + dz * dz);
    dx *= inv, dy *= inv, dz *= inv;
    LightRecord& r = g_LightRecords[index];
    r.type = 0;
    r.direction[0] = -dx, r.direction[1] = -dy, r.direction[2] = -dz, r.direction[3] = 1.0f;
    // A slot can change type, so the position left by an earlier point light is wiped.
    memset(r.position, 0, sizeof(r.position));
    DeviceLight& d = g_DeviceState.lights[index];
    d.type = 0;
    d.posdir[0] = dx, d.posdir[1] = dy, d.posdir[2] = dz;
    SetColours(index, word);
    g_DeviceState.dirty |= kDirtyLights;
}

void F_DrawLightDefinePoint(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    const int32_t index = Arg_GetInt32(argc, args, 0);
    if (!CheckIndex(index)) return;
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2), z = Arg_GetFloat(argc, args, 3);
    const float range = Arg_GetFloat(argc, args, 4);
    const uint32_t word = uint32_t(Arg_GetInt32(argc, args, 5)) | 0xFF000000u;
    LightRecord& r = g_LightRecords[index];
    r.type = 1;
    // The range rides in the fourth position component of the record, but has a field of its own
    // in the device copy.
    r.position[0] = x, r.position[1] = y, r.position[2] = z, r.position[3] = range;
    memset(r.direction, 0, sizeof(r.direction));
    DeviceLight& d = g_DeviceState.lights[index];
    d.type = 1;
    d.posdir[0] = x, d.posdir[1] = y, d.posdir[2] = z;
    d.range = range;
    SetColours(index, word);
    g_DeviceState.dirty |= kDirtyLights;
}

// May be called before or after the light is defined, because neither define call writes the
// enabled fields.
void F_DrawLightEnable(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    const int32_t index = Arg_GetInt32(argc, args, 0);
    if (!CheckIndex(index)) return;
    const bool enable = Arg_GetBool(argc, args, 1);
    g_LightRecords[index].enabled = enable ? 1.0f : 0.0f;
    g_DeviceState.lights[index].enabled = enable ? 1 : 0;
    g_DeviceState.dirty |= kDirtyLights;
}

void F_DrawLightGet(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    SetUndefined(result);
    if (argc != 1) {
        VM_Error("draw_light_get() - wrong number of arguments - should take light index");
        return;
    }
    const int32_t index = Arg_GetInt32(argc, args, 0);
    if (index < 0 || index > 7) {
        VM_Error("draw_light_get() - light index out of range");
        return;
    }
    const LightRecord& r = g_LightRecords[index];
    float p[4];
    if (r.type == 0) {
        // Undoes the sign change made at definition, so the script sees the direction it gave, but
        // at unit length: (0, 3, 4) comes back as (0, 0.6, 0.8).
        for (int c = 0; c < 3; ++c) p[c] = -r.direction[c];
        p[3] = 1.0f;
    } else {
        memcpy(p, r.position, sizeof(p));
    }
    uint32_t colour = 0;
    // Packs the components back with component 0 in the low byte, the reverse of SetColours; an
    // alpha of 1.0 becomes 255 in the top byte.
    for (int c = 0; c < 4; ++c) colour |= (uint32_t(int32_t(r.colour[c] * 255.0f)) & 0xFF) << (8 * c);
    const double v[7] = {r.enabled, double(r.type), p[0], p[1], p[2], p[3], double(colour)};
    RValue_CreateNumberArray(&result, 7, v);
}

void F_DrawFlush(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    GR_D3D_FlushBatch();
    SetNumber(result, 0.0);
}

void F_DrawTextureFlush(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // Queued geometry may still need the textures about to be flushed, so it is drawn first.
    GR_D3D_FlushBatch();
    for (Texture* t = GR_Texture_FirstRecord(); t != nullptr;) {
        // Read before the flush, so the walk does not depend on what that call does to the
        // record's link.
        Texture* next = t->next;
        if ((t->flags & kTexKeepResident) == 0) GR_Texture_UnbindAndFlush(t);
        t = next;
    }
    if (g_3D_DebugAidsOn != nullptr && g_3D_DebugAidsOn()) Debug_LogEvent(4, "Flushed all textures");
    SetNumber(result, 0.0);
}

} // namespace

void Init3DFunctions()
{
    Matrix3D_RegisterFirst();
    Function_Add("draw_texture_flush", F_DrawTextureFlush, 0);
    Function_Add("draw_flush", F_DrawFlush, 0);
    Matrix3D_RegisterStack();
    Gpu3D_RegisterSetters();
    Gpu3D_RegisterGetters();
    Gpu3D_RegisterStateAndScissor();
    Function_Add("draw_light_define_ambient", F_DrawLightDefineAmbient, 1);
    Function_Add("draw_light_define_direction", F_DrawLightDefineDirection, 5);
    Function_Add("draw_light_define_point", F_DrawLightDefinePoint, 6);
    Function_Add("draw_light_enable", F_DrawLightEnable, 2);
    Function_Add("draw_set_lighting", F_DrawSetLighting, 1);
    Function_Add("draw_light_get_ambient", F_DrawLightGetAmbient, 0);
    Function_Add("draw_light_get", F_DrawLightGet, 1);
    Function_Add("draw_get_lighting", F_DrawGetLighting, 0);
    GR_DrawColour = 0xFFFFFFFFu;
    // Entry 0 of the stack is all zeros until this runs, and both matrix_stack_top and the first
    // push read it.
    Matrix3D_ResetStack();
}
