/*
 * Binds texture records to the eight pixel-shader stages and puts the white texture wherever a
 * stage has no usable record. GR_D3D_SetTexture uploads a record on demand before binding it, and
 * g_StageTexture remembers the result so that repeated binds cost nothing. BindWhite leaves that
 * table alone, so a stage showing white counts as empty.
 */
#include "graphics/device/TextureStages.h"

#include "Platform/OutputChannel.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "host/gpu/GpuDevice.h"

using namespace host;

Texture* g_StageTexture[8] = {};
uint32_t g_TextureBindCount = 0;

namespace {
void BindWhite(int stage)
{
    GpuDevice* dev = Gpu_Device();
    if (!dev || !g_WhiteTexture) return;
    if (!g_WhiteTexture->objects) SetupD3DTexture(g_WhiteTexture, 0, nullptr, 0, 0);
    if (!g_WhiteTexture->objects) return;
    GpuTexture t = g_WhiteTexture->objects->texture;
    dev->SetTextures(GpuStage::Pixel, uint32_t(stage), &t, 1);
}
} // namespace

void GR_D3D_SetTexture(int stage, Texture* r, bool force)
{
    // The unsigned cast turns a negative stage into a large number, so one test rejects both ends.
    if (static_cast<unsigned>(stage) > 7u) return;
    if (!force) {
        if (g_StageTexture[stage] == r) return;
        // Only pushed entries are checked, not entry 0. A refused bind leaves the stage's previous
        // texture in place.
        if (r && g_RenderTargetIndex > 0) {
            const RenderTargetEntry& top = g_RenderTargets[g_RenderTargetIndex];
            // The depth slot holds the colour record when no depth is bound:
            // only a depth record there is a depth buffer.
            if (top.depth == r && (r->flags & kTexDepth)) {
                QV_LOG("Trying to set texture that is also bound as depth buffer - bailing...\n");
                return;
            }
            for (auto* c : top.colour)
                if (c == r) {
                    QV_LOG("Trying to set texture that is also bound as surface - bailing...\n");
                    return;
                }
        }
    }
    GpuDevice* dev = Gpu_Device();
    if (!dev) return;
    if (!r) {
        g_StageTexture[stage] = nullptr;
        BindWhite(stage);
        ++g_TextureBindCount;
        return;
    }
    if (!g_StageTexture[stage]) g_DeviceState.dirty |= kDirtySamplerStage0 << stage;
    g_StageTexture[stage] = r;
    // The mip mode comes from sampler state 9 of this stage's own block in the applied states.
    const int mip = int(RenderStateManager::g_State.appliedSampler[stage * RenderStateManager::kSamplerStates + 9]);
    GR_Texture_EnsureUploaded(r, true, mip, nullptr, 0, 0);
    if (r->objects && r->objects->texture) {
        GpuTexture t = r->objects->texture;
        dev->SetTextures(GpuStage::Pixel, uint32_t(stage), &t, 1);
    } else {
        // Clearing the slot lets a later unforced bind of the same record try again instead of
        // returning early.
        g_StageTexture[stage] = nullptr;
        BindWhite(stage);
    }
    ++g_TextureBindCount;
}

void GR_D3D_ResetTextureStages()
{
    for (int s = 0; s < 8; ++s) {
        g_StageTexture[s] = nullptr;
        BindWhite(s);
        ++g_TextureBindCount;
    }
}

Texture* GR_D3D_GetStageTexture(int stage)
{
    return static_cast<unsigned>(stage) > 7u ? nullptr : g_StageTexture[stage];
}

bool GR_D3D_StageHasTexture(int stage)
{
    return GR_D3D_GetStageTexture(stage) != nullptr;
}
