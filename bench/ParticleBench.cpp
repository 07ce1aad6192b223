// Particles at frame scale on the recording device: 50,000 live particles
// updated and drawn as one system per frame (built-in shape quads into the
// batch), and a burst of 10,000 particles into an emitter's region.
#include <benchmark/benchmark.h>

#include "effects/particles/Particles.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/textures/TextureTable.h"
#include "host/gpu/recording/RecordingDevice.h"
#include "vm/MathBuiltins.h"

namespace {

struct Scene {
    host::RecordingDevice dev{nullptr, false};
    int32_t system = -1, emitter = -1, type = -1;
    Scene()
    {
        host::Gpu_SetDevice(&dev);
        RenderStateManager::SetDefaults();
        RenderStateManager::Flush();
        GR_D3D_CreateBuiltinShaders();
        GR_SetOrthoView(0, 0, 640, 480, 0);
        ParticleShape_CreateTextures();
        Random_Seed(42);
        system = ParticleSystem_Create(-1, true, nullptr, -1);
        emitter = ParticleEmitter_Create(system);
        type = ParticleType_Create();
        CParticleType* t = ParticleType_Get(type);
        t->shape = 7;
        t->life_min = t->life_max = 1000000; // they live through the run
        t->speed_min = 0.5f, t->speed_max = 2, t->dir_max = 360, t->ang_max = 360, t->ang_incr = 1;
        t->grav_amount = 0.01f;
        t->colour_mode = 2;
        t->colour[1] = 0xFF8000;
        t->colour[2] = 0x0000FF;
        t->size_xwiggle = t->size_ywiggle = 0.1f;
        CParticleEmitter* e = ParticleEmitter_Get(system, emitter);
        e->xmin = 0, e->xmax = 640, e->ymin = 0, e->ymax = 480;
    }
    ~Scene()
    {
        GR_D3D_FlushVertexBatch();
        Particles_Reset();
        ParticleShape_FreeTextures();
        GR_Texture_FreeTable();
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        GR_D3D_ReleaseBuiltinShaders();
        GR_D3D_ReleaseStateObjects();
        host::Gpu_SetDevice(nullptr);
    }
};

// state.range(0): 1 the type has gravity and turning, rotated quads; 0 a
// plain type (speed and direction only, upright quads).
void BM_FiftyThousandUpdateAndDraw(benchmark::State& state)
{
    Scene scene;
    if (state.range(0) == 0) {
        CParticleType* t = ParticleType_Get(scene.type);
        t->grav_amount = 0, t->ang_max = 0, t->ang_incr = 0;
    }
    ParticleEmitter_Burst(scene.system, scene.emitter, scene.type, 50000);
    for (auto _ : state) {
        ParticleSystem_Update(scene.system);
        ParticleSystem_Draw(scene.system, 0xFFFFFF, 1);
        GR_D3D_BatchEndFrame();
        state.PauseTiming();
        scene.dev.ClearDraws();
        state.ResumeTiming();
    }
    state.counters["particles"] = double(ParticleEmitter_Get(scene.system, scene.emitter)->count);
}
BENCHMARK(BM_FiftyThousandUpdateAndDraw)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_BurstTenThousand(benchmark::State& state)
{
    Scene scene;
    // state.range(0): 1 an ellipse with the gaussian distribution (rejected
    // points drawn again), 0 a rectangle with the linear one.
    CParticleEmitter* e = ParticleEmitter_Get(scene.system, scene.emitter);
    e->shape = int32_t(state.range(0));
    e->distribution = int32_t(state.range(0));
    for (auto _ : state) {
        ParticleEmitter_Burst(scene.system, scene.emitter, scene.type, 10000);
        state.PauseTiming();
        e->count = 0; // the records stay for reuse, as in a running game
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BurstTenThousand)->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

} // namespace
BENCHMARK_MAIN();
