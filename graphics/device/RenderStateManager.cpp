/*
 * Collects render, sampler and texture settings on the CPU and hands the device layer just the
 * states marked as changed. Setters write a pending copy and compare it with the applied copy to
 * keep one dirty bit per state; Flush walks those bits, moves the values into g_DeviceState and
 * makes applied match pending. Textures skip that path: they go to the device at once, and the
 * pointer is recorded for the stack. SaveStates copies the pending values into a fixed array, and
 * RestoreStates puts them back through the setters, so restored states need a later Flush to take
 * effect.
 */
#include "graphics/device/RenderStateManager.h"

#include <cstring>

#include "Platform/OutputChannel.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/TextureStages.h"

namespace RenderStateManager {

Shadow g_State = {};

namespace {

constexpr uint32_t FloatBits(float f)
{
    return __builtin_bit_cast(uint32_t, f);
}

// Indexed by state id, so the order is fixed. Float states are held as raw bits because the shadow
// stores each value as uint32_t: fogend 1.0f is 0x3F800000.
constexpr uint32_t kRenderDefaults[kRenderStates] = {
    0,              // 0 reserved
    0,              // 1 ztestenable
    3,              // 2 fill mode
    2,              // 3 reserved
    1,              // 4 zwriteenable
    0,              // 5 alphatestenable
    5,              // 6 srcblend
    6,              // 7 destblend
    0,              // 8 cullmode
    4,              // 9 zfunc
    0,              // 10 alphatestref
    5,              // 11 alphatestfunc
    1,              // 12 blendenable
    0,              // 13 fogenable
    0,              // 14 reserved
    0,              // 15 fogcolor
    1,              // 16 reserved
    FloatBits(0.0f), // 17 fogstart
    FloatBits(1.0f), // 18 fogend
    0,              // 19 reserved
    0,              // 20 reserved
    0,              // 21 lighting
    0,              // 22 reserved
    3,              // 23 reserved
    15,             // 24 colorwriteenable
    0,              // 25 stencilenable
    1,              // 26 stencilfail
    1,              // 27 stencilzfail
    1,              // 28 stencilpass
    8,              // 29 stencilfunc
    0,              // 30 stencilref
    0xFFFFFFFFu,    // 31 stencilreadmask
    0xFFFFFFFFu,    // 32 stencilwritemask
    0,              // 33 sepalphaenable
    5,              // 34 srcblendalpha
    6,              // 35 destblendalpha
    0,              // 36 blend op
    0,              // 37 alpha blend op
};

constexpr uint32_t kSamplerDefaults[kSamplerStates] = {
    1,                  // magfilter
    1,                  // minfilter
    1,                  // addressu
    1,                  // addressv
    1,                  // mipfilter
    FloatBits(0.0f),    // mipmip
    FloatBits(16.0f),   // maxmip
    FloatBits(0.0f),    // mipbias
    16,                 // maxaniso
    2,                  // mipenable
};

// The cast to 64 bits matters, as 38 states do not fit a 32-bit shift. The result has bits 0 to 37
// set.
constexpr uint64_t kAllRenderBits = (uint64_t(1) << kRenderStates) - 1;

// Holds pending values, since a restore feeds them back to the setters. The texture pointers are
// plain references, which ForgetTexture clears when a record goes away.
struct StackEntry {
    uint32_t render[kRenderStates];
    uint32_t sampler[kStages * kSamplerStates];
    Texture* textures[kStages];
};
StackEntry s_stack[kStackEntries];

// Folds both sampler words into bit 0, which render state 0 also uses, so dirtyAny tells whether
// something is pending, not what.
inline void RecomputeDirtyAny()
{
    g_State.dirtyAny = g_State.renderDirty | ((g_State.samplerDirty[0] | g_State.samplerDirty[1]) != 0 ? 1 : 0);
}

// Sets a pending sampler value by flat index (stage * 10 + state).
inline void SetSamplerIndex(int index, uint32_t value)
{
    // An unchanged value leaves the dirty bit as it is, which keeps a resend requested by
    // MarkAllDirty.
    if (value == g_State.pendingSampler[index]) return;
    // Stage 6, state 5 is index 65, which lands in word 1, bit 1.
    const uint64_t bit = uint64_t(1) << (index & 63);
    uint64_t& word = g_State.samplerDirty[index >> 6];
    if (value != g_State.appliedSampler[index])
        word |= bit;
    else
        word &= ~bit;
    g_State.pendingSampler[index] = value;
    RecomputeDirtyAny();
}

} // namespace

void SetDefaults()
{
    for (int id = 0; id < kRenderStates; ++id) {
        // The two blend ops keep the value last applied instead of going back to the table.
        if (id == 0 || id == 36 || id == 37) {
            g_State.pendingRender[id] = g_State.appliedRender[id];
        } else {
            g_State.pendingRender[id] = kRenderDefaults[id];
            g_State.appliedRender[id] = kRenderDefaults[id];
        }
    }
    for (int stage = 0; stage < kStages; ++stage) {
        for (int state = 0; state < kSamplerStates; ++state) {
            g_State.pendingSampler[stage * kSamplerStates + state] = kSamplerDefaults[state];
            g_State.appliedSampler[stage * kSamplerStates + state] = kSamplerDefaults[state];
        }
        g_State.stageTextures[stage] = nullptr;
    }
    // Both copies now agree, so a comparison would find nothing to send; setting every bit forces
    // the defaults out at the next Flush.
    MarkAllDirty();
}

void MarkAllDirty()
{
    g_State.renderDirty = kAllRenderBits;
    g_State.samplerDirty[0] = ~uint64_t(0);
    g_State.samplerDirty[1] = ~uint64_t(0);
    g_State.dirtyAny = ~uint64_t(0);
}

void SetRenderState(int id, uint32_t value)
{
    // Callers pass ids of the table; anything else would write outside it.
    if (static_cast<unsigned>(id) >= static_cast<unsigned>(kRenderStates)) return;
    if (value == g_State.pendingRender[id]) return;
    const uint64_t bit = uint64_t(1) << id;
    // Going back to the applied value cancels the change: with 5 applied, setting 2 raises the bit
    // and setting 5 again clears it, so Flush sends nothing for that id.
    if (value != g_State.appliedRender[id])
        g_State.renderDirty |= bit;
    else
        g_State.renderDirty &= ~bit;
    g_State.pendingRender[id] = value;
    RecomputeDirtyAny();
}

void SetSamplerState(int stage, int state, uint32_t value)
{
    if (static_cast<unsigned>(stage) > 7u || static_cast<unsigned>(state) > 9u) return;
    SetSamplerIndex(stage * kSamplerStates + state, value);
}

void SetDefaultSamplers(bool linear)
{
    const uint32_t value = linear ? 1 : 0;
    for (int stage = 0; stage < kStages; ++stage) {
        SetSamplerIndex(stage * kSamplerStates + 0, value);
        SetSamplerIndex(stage * kSamplerStates + 1, value);
    }
}

void SetTexture(int stage, Texture* texture)
{
    if (static_cast<unsigned>(stage) < static_cast<unsigned>(kStages)) g_State.stageTextures[stage] = texture;
    GR_D3D_SetTexture(stage, texture, false);
}

// Drops the pointer from the current stages and from the saved entries below stackDepth, so a
// later restore binds null there instead of a dead record. The device binding is not changed here.
void ForgetTexture(Texture* texture)
{
    if (!texture) return;
    for (int stage = 0; stage < kStages; ++stage) {
        if (g_State.stageTextures[stage] == texture) g_State.stageTextures[stage] = nullptr;
        for (int i = 0; i < g_State.stackDepth; ++i)
            if (s_stack[i].textures[stage] == texture) s_stack[i].textures[stage] = nullptr;
    }
}

void Flush()
{
    if (g_State.renderDirty != 0) {
        const uint64_t dirty = g_State.renderDirty;
        for (int id = 0; id < kRenderStates; ++id) {
            if (!(dirty & (uint64_t(1) << id))) continue;
            GR_D3D_SetRenderState(id, g_State.pendingRender[id]);
            g_State.appliedRender[id] = g_State.pendingRender[id];
        }
        g_State.renderDirty = 0;
    }
    if ((g_State.samplerDirty[0] | g_State.samplerDirty[1]) != 0) {
        DeviceStateBlock& d = g_DeviceState;
        for (int index = 0; index < kStages * kSamplerStates; ++index) {
            if (!(g_State.samplerDirty[index >> 6] & (uint64_t(1) << (index & 63)))) continue;
            const int stage = index / kSamplerStates;
            const int state = index % kSamplerStates;
            const uint32_t v = g_State.pendingSampler[index];
            bool passed = true;
            switch (state) {
            case 0: d.magFilter[stage] = v; break;
            case 1: d.minFilter[stage] = v; break;
            case 2: d.addressU[stage] = v; break;
            case 3: d.addressV[stage] = v; break;
            case 4: d.mipFilter[stage] = v; break;
            case 5: d.minLod[stage] = __builtin_bit_cast(float, v); break;
            case 6: d.maxLod[stage] = __builtin_bit_cast(float, v); break;
            case 7: d.mipLodBias[stage] = __builtin_bit_cast(float, v); break;
            case 8: d.maxAniso[stage] = v; break;
            default: passed = false; break; // the mip mode goes to texture upload instead
            }
            // The value is stored in either case, but the stage is flagged for a new sampler
            // object just when it has a texture; stage 3 raises 0x80.
            if (passed && GR_D3D_StageHasTexture(stage)) d.dirty |= kDirtySamplerStage0 << stage;
            g_State.appliedSampler[index] = v;
        }
        g_State.samplerDirty[0] = 0;
        g_State.samplerDirty[1] = 0;
    }
    g_State.dirtyAny = 0;
}

void SaveStates()
{
    StackEntry& e = s_stack[g_State.stackDepth];
    std::memcpy(e.render, g_State.pendingRender, sizeof(e.render));
    std::memcpy(e.sampler, g_State.pendingSampler, sizeof(e.sampler));
    std::memcpy(e.textures, g_State.stageTextures, sizeof(e.textures));
    // Depth stops at 31, so the copies above stay inside the 32 entries even when the stack is
    // full.
    if (g_State.stackDepth >= kStackEntries - 1)
        g_DebugOutput.Output("GPU state stack has run out of space\n");
    else
        ++g_State.stackDepth;
}

void RestoreStates(bool restoreTextures)
{
    if (g_State.stackDepth < 1)
        g_DebugOutput.Output("Attempting to drop below bottom of GPU state stack\n");
    else
        --g_State.stackDepth;
    // Copied out first: setting textures may forget records in the stack.
    const StackEntry e = s_stack[g_State.stackDepth];
    // Going through the setters keeps the dirty bits right: a state that was changed and then
    // restored before a Flush ends up clean.
    for (int id = 0; id < kRenderStates; ++id) SetRenderState(id, e.render[id]);
    for (int index = 0; index < kStages * kSamplerStates; ++index) SetSamplerIndex(index, e.sampler[index]);
    if (!restoreTextures) return;
    // Texture changes reach the device at once, so queued drawing has to go out before the first
    // one.
    GR_D3D_FlushBatch();
    for (int stage = 0; stage < kStages; ++stage) SetTexture(stage, e.textures[stage]);
}

uint32_t PeekPrevState(int id)
{
    if (g_State.stackDepth > 0) {
        if (static_cast<unsigned>(id) >= static_cast<unsigned>(kRenderStates)) return 0;
        return s_stack[g_State.stackDepth - 1].render[id];
    }
    g_DebugOutput.Output("RenderStateManager::PeekPrevState() - state stack is empty so nothing to read\n");
    return 0;
}

} // namespace RenderStateManager

float GR_DrawDepth = 0.0f;

void GR_SetDepth(float depth)
{
    // Written so that NaN fails the comparison and becomes -16000; 20000 comes out as 16000.
    float z = depth > -16000.0f ? depth : -16000.0f;
    if (z > 16000.0f) z = 16000.0f;
    GR_DrawDepth = z;
}
