// The vertex batcher at frame scale: 10,000 quads of one texture per frame
// (reserve, write, flush at the end of the frame) on the recording device,
// and a 640 x 480 read-back.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/MemoryManager.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TexturedQuads.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/device/Display.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/gpu/recording/RecordingDevice.h"
#include "host/window/Window.h"
#include "bench/BenchGraphics.h"

namespace {

struct Scene {
    BenchGraphics gfx;
    host::RecordingDevice& dev = gfx.dev;
    std::unique_ptr<host::GpuDevice>& gl = gfx.gl;
    int32_t id = -1;
    explicit Scene(bool useGl = false) : gfx(useGl)
    {
        id = GR_Texture_Create(64, 64, false, 6);
    }
};

void DrawFrame(int32_t id)
{
    for (int i = 0; i < 10000; ++i)
        GR_Texture_DrawExt(id, 0, 0, float(i % 640), float(i / 640 * 8), 1, 1, 0, 0xFFFFFF, 1);
    GR_D3D_BatchEndFrame();
}

void BM_TenThousandQuadsPerFrame(benchmark::State& state)
{
    Scene scene;
    const uint64_t before = g_Batch.batchesDrawn;
    for (auto _ : state) {
        DrawFrame(scene.id);
        scene.dev.ClearDraws();
    }
    state.counters["draws/frame"] = double(g_Batch.batchesDrawn - before) / double(state.iterations());
    state.counters["ring nodes"] = double(g_VertexRing.count);
}
BENCHMARK(BM_TenThousandQuadsPerFrame)->Unit(benchmark::kMicrosecond);

// The same frames on the OpenGL device into a 640 x 480 target; the device's
// Flush at the end of each frame makes the GPU work part of the figure.
void BM_TenThousandQuadsPerFrameGL(benchmark::State& state)
{
    Scene scene(true);
    if (!scene.gl) {
        state.SkipWithError("no OpenGL device");
        return;
    }
    Texture* target = GR_Texture_CreateRecord(640, 480, 0, kTexCreateRenderTarget, 6);
    GR_D3D_PushRenderTargets();
    GR_D3D_SetRenderTarget(0, target, nullptr);
    GR_D3D_SetViewport(0, 0, 640, 480);
    for (auto _ : state) {
        DrawFrame(scene.id);
        uint32_t pixel;
        scene.gl->ReadTexture(target->objects->texture, host::GpuRect{0, 0, 1, 1}, &pixel, 4);
        benchmark::DoNotOptimize(pixel);
    }
    g_RenderTargetIndex = 0;
    for (auto& e : g_RenderTargets) e = RenderTargetEntry{};
}
BENCHMARK(BM_TenThousandQuadsPerFrameGL)->Unit(benchmark::kMicrosecond);

void BM_ReadBack640x480(benchmark::State& state)
{
    Scene scene(state.range(0) != 0);
    if (state.range(0) && !scene.gl) {
        state.SkipWithError("no OpenGL device");
        return;
    }
    Texture* target = GR_Texture_CreateRecord(640, 480, 0, kTexCreateRenderTarget, 6);
    SetupD3DTexture(target, 0, nullptr, 0, 0);
    for (auto _ : state) {
        uint8_t* p = GR_Texture_ReadRect(target, 0, 0, 640, 480);
        benchmark::DoNotOptimize(p);
        MemoryManager::Free(p);
    }
}
BENCHMARK(BM_ReadBack640x480)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
