// The render-state shadow's fast paths and a full re-send of every state
// with the rebuild of every state object and constant buffer, on the
// recording device (no driver cost: what is measured is the engine's side).
#include <benchmark/benchmark.h>

#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/TextureStages.h"
#include "host/gpu/recording/RecordingDevice.h"

namespace RSM = RenderStateManager;

namespace {

struct DeviceScope {
    host::RecordingDevice dev{nullptr, false};
    DeviceScope()
    {
        host::Gpu_SetDevice(&dev);
        RSM::SetDefaults();
        RSM::Flush();
        GR_D3D_ApplyPipelineState(true);
    }
    ~DeviceScope()
    {
        GR_D3D_ReleaseStateObjects();
        host::Gpu_SetDevice(nullptr);
    }
};

// Setting a state to its pending value, then the batcher's dirty test.
void BM_SetUnchangedStateAndDirtyTest(benchmark::State& state)
{
    DeviceScope scope;
    uint32_t value = RSM::GetRenderState(12);
    for (auto _ : state) {
        benchmark::DoNotOptimize(value);
        RSM::SetRenderState(12, value);
        benchmark::DoNotOptimize(RSM::g_State.dirtyAny);
    }
}
BENCHMARK(BM_SetUnchangedStateAndDirtyTest);

// A change and its undo before the next draw: nothing stays dirty.
void BM_SetAndCancel(benchmark::State& state)
{
    DeviceScope scope;
    for (auto _ : state) {
        RSM::SetRenderState(6, 2);
        RSM::SetRenderState(6, 5);
        benchmark::DoNotOptimize(RSM::g_State.dirtyAny);
    }
}
BENCHMARK(BM_SetAndCancel);

// What a frame start costs: every state re-sent, then, at the first draw,
// blend, depth-stencil and rasteriser objects, eight samplers (a texture on
// every stage) and the four constant buffers built and uploaded.
void BM_FullResendWithObjectRebuild(benchmark::State& state)
{
    DeviceScope scope;
    Texture* records[8];
    for (int s = 0; s < 8; ++s) {
        records[s] = GR_Texture_CreateRecord(1, 1, 0, 0, 6);
        GR_D3D_SetTexture(s, records[s], false);
    }
    for (auto _ : state) {
        RSM::MarkAllDirty();
        RSM::Flush();
        g_DeviceState.dirty |= kDirtyMatrices | kDirtyLights;
        GR_D3D_ApplyPipelineState(true);
    }
    for (int s = 0; s < 8; ++s) GR_D3D_SetTexture(s, nullptr, true);
    for (Texture* r : records) GR_Texture_Delete(r);
}
BENCHMARK(BM_FullResendWithObjectRebuild);

} // namespace

BENCHMARK_MAIN();
