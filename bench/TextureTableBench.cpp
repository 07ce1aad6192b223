// GR_Texture_Get of a ready texture, the call every draw makes: no lock,
// no load, a bounds check and a few flag tests. Lookups cycle over 256
// textures so that the compiler cannot keep one entry in registers.
#include <benchmark/benchmark.h>

#include <vector>

#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "host/gpu/recording/RecordingDevice.h"

namespace {

struct Table {
    host::RecordingDevice dev{nullptr, false};
    std::vector<int32_t> ids;
    Table()
    {
        host::Gpu_SetDevice(&dev);
        for (int i = 0; i < 256; ++i) ids.push_back(GR_Texture_Create(4, 4, false, 6));
    }
    ~Table()
    {
        GR_Texture_FreeTable();
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        host::Gpu_SetDevice(nullptr);
    }
};

void BM_TextureGetReady(benchmark::State& state)
{
    Table t;
    size_t i = 0;
    for (auto _ : state) {
        TextureEntry* e = GR_Texture_Get(t.ids[i & 255], false, false, false, true);
        benchmark::DoNotOptimize(e);
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TextureGetReady);

// The same through GR_Texture_Prepare then GR_Texture_Get, as the texture
// drawers call them.
void BM_TexturePrepareAndGetReady(benchmark::State& state)
{
    Table t;
    size_t i = 0;
    for (auto _ : state) {
        const int32_t id = t.ids[i & 255];
        TextureEntry* e = GR_Texture_Prepare(id, false, false, false, true)
                              ? GR_Texture_Get(id, false, false, false, true)
                              : nullptr;
        benchmark::DoNotOptimize(e);
        ++i;
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TexturePrepareAndGetReady);

} // namespace

BENCHMARK_MAIN();
