// The particle emitter and system chunk readers: the input is a whole
// game-data image; its PSEM and PSYS chunks are read into assets, every
// asset is made into a system (on a detached element) and stepped.
#include <cstdint>
#include <vector>

#include "effects/particles/Particles.h"
#include "gamedata/GameData.h"
#include "graphics/layers/LayerManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 8 || size > (1u << 20)) return 0;
    static bool pools = (CLayerManager::InitPools(), true);
    (void)pools;
    std::vector<uint8_t> image(data, data + size);
    GameData game;
    if (game.Open(image.data(), uint32_t(size)) != GameData::Status::Ok) return 0;
    Particles_Reset();
    bool ok = true;
    for (uint32_t tag : {ChunkTag("PSEM"), ChunkTag("PSYS")}) {
        const GameChunk* c = game.Find(tag);
        if (c == nullptr || !ok) continue;
        const ChunkView v(game, *c);
        ok = tag == ChunkTag("PSEM") ? ParticleAssets_ReadPSEM(v) : ParticleAssets_ReadPSYS(v);
    }
    if (ok) {
        for (size_t i = 0; i < g_ParticleSystemAssets.size() && i < 16; ++i) {
            CLayerParticleElement* e = CLayerManager::NewParticleElement();
            const int32_t s = ParticleSystem_CreateFromAsset(g_ParticleSystemAssets[i], -1, true, e, -1);
            for (int step = 0; step < 4; ++step) ParticleSystem_Update(s);
            ParticleSystem_BurstAsset(s, 1, 2, int32_t(i));
            ParticleSystem_Draw(s, 0xFFFFFF, 1);
            CLayerManager::FreeElement(e);
        }
    }
    Particles_Reset();
    return 0;
}
