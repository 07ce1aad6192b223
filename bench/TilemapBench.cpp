// Tilemap drawing on the recording device: a 1920 x 1080 view over maps of
// 32-pixel tiles, 100 x 100 and 1000 x 1000 cells. Culling by cell range
// keeps the cost with the visible cells, not the map.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench/BenchGraphics.h"
#include "graphics/layers/LayerElementDraw.h"
#include "graphics/device/Transforms.h"
#include "graphics/textures/Background.h"
#include "gamedata/GameData.h"
#include "tools/qvgame/GameWriter.h"

namespace {

struct Scene {
    BenchGraphics graphics{false};
    std::vector<uint8_t> bytes;
    GameData data;
    Scene()
    {
        qvgame::GameWriter g;
        std::vector<std::string> errors;
        qvgame::LoadGameJson("{\"backgrounds\": [{\"name\": \"tsQVBench\", \"tile\": [32, 32, 0, 0, 0, 0, 8, 1, 16, 0], "
                             "\"animation\": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]}]}",
                             "bench.json", g, errors);
        g.Build(bytes, errors);
        if (!errors.empty() || data.Open(bytes.data(), uint32_t(bytes.size())) != GameData::Status::Ok) abort();
        BGND_Load(ChunkView(data, *data.Find(ChunkTag("BGND"))));
        Background_Get(0)->texture = GR_Texture_Create(256, 64, false, 6);
        GR_SetOrthoView(0, 0, 1920, 1080, 0);
    }
    ~Scene()
    {
        Background_Get(0)->texture = -1;
        Background_FreeTable();
        data.Close();
    }
};

void BM_TilemapInFullHDView(benchmark::State& state)
{
    Scene scene;
    const int32_t side = int32_t(state.range(0));
    std::vector<uint32_t> words(size_t(side) * size_t(side));
    for (size_t i = 0; i < words.size(); ++i) words[i] = uint32_t(1 + i % 15) | (i % 3 == 0 ? 1u << 28 : 0u);
    CLayerTilemapElement el;
    el.type = eLayerElement_Tilemap;
    el.tileset_index = 0;
    el.width = el.height = side;
    el.tiles = words.data();
    // The view sits inside the map, away from its edges.
    const float rect[4] = {500, 700, 2420, 1780};
    // The quads alone: the batch is emptied without being drawn.
    const uint64_t before = g_Batch.reservations;
    uint32_t vertices = 0;
    for (auto _ : state) {
        Layer_DrawTilemap(rect, nullptr, &el, 0, 0, 0);
        benchmark::DoNotOptimize(g_Batch.staging);
        vertices = g_Batch.count;
        g_Batch.count = 0;
    }
    state.counters["quads"] = double(vertices / 6);
    state.counters["reservations"] =
        benchmark::Counter(double(g_Batch.reservations - before), benchmark::Counter::kAvgIterations);
    el.tiles = nullptr;
}
BENCHMARK(BM_TilemapInFullHDView)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
