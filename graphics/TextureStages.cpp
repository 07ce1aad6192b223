#include "graphics/TextureStages.h"

#include "graphics/StateManager.h"
#include "host/gpu/GpuDevice.h"

// The stage records. Uploading a record and binding its view come with the
// texture records; until then a stage only remembers what it was given, which
// is what decides whether its sampler object is built.
namespace {
Texture* s_stageTextures[8] = {};
}

void GR_D3D_SetTexture(int stage, Texture* texture, bool force)
{
    if (static_cast<unsigned>(stage) > 7u) return;
    if (!force && s_stageTextures[stage] == texture) return;
    if (!host::Gpu_Device()) return;
    if (!texture) {
        s_stageTextures[stage] = nullptr;
        return;
    }
    if (!s_stageTextures[stage]) g_DeviceState.dirty |= kDirtySamplerStage0 << stage;
    s_stageTextures[stage] = texture;
}

Texture* GR_D3D_GetStageTexture(int stage)
{
    return static_cast<unsigned>(stage) > 7u ? nullptr : s_stageTextures[stage];
}

bool GR_D3D_StageHasTexture(int stage)
{
    return GR_D3D_GetStageTexture(stage) != nullptr;
}
