// The 3D builtins at frame scale: a Draw event's worth of 10,000 times
// (matrix_build, matrix_set of the world slot, one quad) per iteration, on
// the recording device (the engine's side alone) and on the GL device
// (llvmpipe off-screen); and a gpu_push_state / gpu_pop_state pair. The
// builtins are called as the interpreter calls them (result, argument
// array); the interpreter's own dispatch is not part of the figure.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/MemoryManager.h"
#include "graphics/device/Builtins3D.h"
#include "graphics/device/Display.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/gpu/recording/RecordingDevice.h"
#include "host/window/Window.h"
#include "vm/RefArray.h"

namespace RSM = RenderStateManager;

namespace {

constexpr int kDraws = 10000;
constexpr int kSize = 256;

void Prepare(host::GpuDevice* dev)
{
    host::Gpu_SetDevice(dev);
    g_DeviceState = {};
    RSM::SetDefaults();
    RSM::Flush();
    g_Batch.type = -1;
    g_Batch.count = 0;
    GR_D3D_CreateBuiltinShaders();
    GR_Texture_CreateWhite();
}

void Release()
{
    GR_D3D_FlushVertexBatch();
    g_RenderTargetIndex = 0;
    for (auto& e : g_RenderTargets) e = RenderTargetEntry{};
    while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
    GR_D3D_ReleaseBuiltinShaders();
    GR_D3D_ReleaseStateObjects();
    host::Gpu_SetDevice(nullptr);
}

// One frame's Draw event: each quad gets its own world matrix, so each is
// its own draw (matrix_set draws the pending batch first).
void DrawEvent()
{
    RValue args[9], result, set[2];
    for (int i = 0; i < kDraws; ++i) {
        const double values[9] = {double(i % 100), double(i / 100), 0, 0, 0, double(i % 360), 1, 1, 1};
        for (int a = 0; a < 9; ++a) RValue_SetReal(&args[a], values[a]);
        RValue_SetUndefined(&result);
        F_MatrixBuild(result, nullptr, nullptr, 9, args);
        RValue_SetReal(&set[0], 2);
        set[1] = result;
        RValue ignored;
        RValue_SetUndefined(&ignored);
        F_MatrixSet(ignored, nullptr, nullptr, 2, set);
        RefArray_Free(result.arr);   // the only reference: what the collector would do later
        uint8_t* v = GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 16, 6);
        const float xs[6] = {0, 1, 1, 1, 0, 0}, ys[6] = {0, 0, 1, 1, 1, 0};
        const uint32_t colour = 0xFFFFFFFFu;
        for (int k = 0; k < 6; ++k) {
            const float p[3] = {xs[k], ys[k], 0};
            memcpy(v + k * 16, p, 12);
            memcpy(v + k * 16 + 12, &colour, 4);
        }
    }
    GR_D3D_BatchEndFrame();
}

void BM_DrawEvent10000MatrixBuildSetQuad_Recording(benchmark::State& state)
{
    host::RecordingDevice dev{nullptr, false};
    Prepare(&dev);
    for (auto _ : state) {
        DrawEvent();
        dev.ClearDraws();
    }
    Release();
}
BENCHMARK(BM_DrawEvent10000MatrixBuildSetQuad_Recording)->Unit(benchmark::kMillisecond);

void BM_DrawEvent10000MatrixBuildSetQuad_GL(benchmark::State& state)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    Window_Create(kSize, kSize);
    std::string error;
    std::unique_ptr<host::GpuDevice> gl = host::GLDevice_Create(Window_Handle(), &error);
    if (!gl) {
        state.SkipWithError(error.c_str());
        Window_Destroy();
        return;
    }
    Prepare(gl.get());
    Texture* target = GR_Texture_CreateRecord(kSize, kSize, 0, kTexCreateRenderTarget, 6);
    g_RenderTargetIndex = 0;
    g_RenderTargets[0] = RenderTargetEntry{};
    GR_D3D_PushRenderTargets();
    GR_D3D_SetRenderTarget(0, target, nullptr);
    GR_D3D_SetViewport(0, 0, kSize, kSize);
    const float ortho[16] = {2.0f / kSize, 0, 0, 0, 0, 2.0f / kSize, 0, 0, 0, 0, 1, 0, -1, -1, 0, 1};
    GR_D3D_SetMatrix(kMatrixProjection, ortho);
    for (auto _ : state) {
        DrawEvent();
        // Wait for the frame's drawing: read one texel back.
        MemoryManager::Free(GR_Texture_ReadRect(target, 0, 0, 1, 1));
    }
    Release();
    gl.reset();
    Window_Destroy();
}
BENCHMARK(BM_DrawEvent10000MatrixBuildSetQuad_GL)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_GpuPushPopStatePair(benchmark::State& state)
{
    host::RecordingDevice dev{nullptr, false};
    host::Gpu_SetDevice(&dev);
    RSM::SetDefaults();
    RSM::Flush();
    RSM::g_State.stackDepth = 0;
    RValue result;
    RValue_SetUndefined(&result);
    for (auto _ : state) {
        F_GpuPushState(result, nullptr, nullptr, 0, nullptr);
        F_GpuPopState(result, nullptr, nullptr, 0, nullptr);
    }
    benchmark::DoNotOptimize(RSM::g_State.dirtyAny);
    host::Gpu_SetDevice(nullptr);
}
BENCHMARK(BM_GpuPushPopStatePair);

} // namespace

BENCHMARK_MAIN();
