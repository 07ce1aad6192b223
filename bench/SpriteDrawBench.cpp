// Sprite drawing at frame scale on the recording device: 10,000 rotated
// sprites of one page (culling, frame choice and quads into one batch), and
// 10,000 sprites that the sphere test culls before any vertex is made.
#include <benchmark/benchmark.h>

#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "host/gpu/recording/RecordingDevice.h"

namespace {

struct Scene {
    host::RecordingDevice dev{nullptr, false};
    TPE entries[4];
    CSprite sprite;
    Scene()
    {
        host::Gpu_SetDevice(&dev);
        RenderStateManager::SetDefaults();
        RenderStateManager::Flush();
        GR_D3D_CreateBuiltinShaders();
        GR_Texture_CreateWhite();
        const int32_t page = GR_Texture_Create(64, 64, false, 6);
        GR_SetOrthoView(0, 0, 640, 480, 0);
        sprite.name = "sprQVBench";
        sprite.width = sprite.height = 16;
        sprite.originX = sprite.originY = 8;
        sprite.frameCount = sprite.framePageCount = 4;
        sprite.framePages = new TPE*[4];
        for (int16_t i = 0; i < 4; ++i) {
            entries[i] = TPE{int16_t(16 * i), 0, 16, 16, 0, 0, 16, 16, 16, 16, int16_t(page)};
            TexturePage_Register(&entries[i]);
            sprite.framePages[i] = &entries[i];
        }
        sprite.ComputeBoundingRadius();
    }
    ~Scene()
    {
        GR_D3D_FlushVertexBatch();
        for (TPE& e : entries) TexturePage_Unregister(&e);
        GR_Texture_FreeTable();
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        GR_D3D_ReleaseBuiltinShaders();
        GR_D3D_ReleaseStateObjects();
        host::Gpu_SetDevice(nullptr);
    }
};

// The draws alone: the batch is drawn and emptied outside the timing.
void BM_TenThousandRotatedSprites(benchmark::State& state)
{
    Scene scene;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i)
            scene.sprite.Draw(float(i), float(i % 640), float(i / 640 * 30), 1.5f, 1.5f, float(i % 360), 0xFFFFFF,
                              1);
        state.PauseTiming();
        GR_D3D_BatchEndFrame();
        scene.dev.ClearDraws();
        state.ResumeTiming();
    }
    state.counters["batches"] = double(g_Batch.batchesDrawn) / double(state.iterations());
}
BENCHMARK(BM_TenThousandRotatedSprites)->Unit(benchmark::kMicrosecond);

// Everything beyond the view's left edge: no vertex is made.
void BM_TenThousandCulledSprites(benchmark::State& state)
{
    Scene scene;
    const uint64_t before = g_Batch.reservations;
    for (auto _ : state)
        for (int i = 0; i < 10000; ++i)
            scene.sprite.Draw(float(i), -100.0f - float(i % 500), float(i % 480), 1.5f, 1.5f, float(i % 360),
                              0xFFFFFF, 1);
    state.counters["reservations"] = double(g_Batch.reservations - before);
}
BENCHMARK(BM_TenThousandCulledSprites)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
