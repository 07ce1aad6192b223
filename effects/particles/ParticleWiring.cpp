// Particle-system elements on room layers: a room's elements make their
// systems from assets, are drawn through their systems, and persistent
// systems follow the game from room to room.
#include <cstring>

#include "effects/particles/Particles.h"
#include "game/Room.h"
#include "graphics/device/Transforms.h"
#include "graphics/layers/LayerManager.h"
#include "host/gpu/GpuDevice.h"

namespace {

void BuildElement(CRoom* room, CLayer* layer, CLayerParticleElement* e)
{
    // A system that exists already (a persistent one coming back) is kept.
    if (e->system_id != -1 && ParticleSystem_Get(e->system_id) != nullptr) return;
    CParticleSystemAsset* asset = ParticleSystemAsset_Find(e->ps);
    if (asset == nullptr || room != g_RunRoom) return;
    // Room data gives ids of the sorted table; others cannot be made here.
    if (e->system_id < PARTICLE_SORTED_ID_BASE) return;
    ParticleSystem_CreateFromAsset(asset, layer->id, false, e, e->system_id);
}

void DrawElement(CLayerParticleElement* e)
{
    CParticleSystem* s = ParticleSystem_Get(e->system_id);
    if (s == nullptr || !s->auto_draw) return;
    const bool device = host::Gpu_Device() != nullptr;
    float saved[16];
    std::memcpy(saved, g_Matrices[kMatrixWorld], sizeof saved);
    if (device) GR_D3D_SetMatrix(kMatrixWorld, s->matrix);
    ParticleSystem_Draw(e->system_id, e->blend, e->alpha);
    if (device) GR_D3D_SetMatrix(kMatrixWorld, saved);
}

void RoomStart()
{
    // Effects never cross a room change, though their systems do.
    ParticleSystem_ClearParticles(g_EffectSystemBelow);
    ParticleSystem_ClearParticles(g_EffectSystemAbove);
    ParticleSystem_RoomStart();
}

} // namespace

void Particles_InstallLayerHooks()
{
    g_ParticleElementHooks.build = BuildElement;
    g_ParticleElementHooks.draw = DrawElement;
    g_ParticleElementHooks.roomEnd = ParticleSystem_RoomEnd;
    g_ParticleElementHooks.roomStart = RoomStart;
}
