// A static 5,000-triangle vector shape drawn 100 times a frame on the
// recording device: straight into the batch (every point transformed on the
// processor) against the cached device buffer drawn under a matrix.
#include <benchmark/benchmark.h>

#include <memory>

#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/vector/VectorCache.h"
#include "graphics/vector/VectorDraw.h"
#include "host/gpu/recording/RecordingDevice.h"

namespace {

std::unique_ptr<VectorShape> Grid()
{
    // 50 x 50 cells of two triangles: 5,000 triangles over 2,601 points.
    auto shape = std::make_unique<VectorShape>();
    shape->groups.emplace_back();
    // The reference stays valid because no further group is added to the vector after this.
    VectorStyleGroup& g = shape->groups.back();
    auto fill = std::make_unique<VectorFill>();
    fill->kind = kVectorFillSolid;
    fill->colour = 0xFF3060C0;
    g.fills.push_back(std::move(fill));
    VectorSubshape s;
    // 51 points a side, stored row by row, so the point at column x of row y has index y * 51 + x.
    for (int y = 0; y <= 50; ++y)
        for (int x = 0; x <= 50; ++x) s.points.push_back({float(x * 20), float(y * 20)});
    for (int y = 0; y < 50; ++y)
        for (int x = 0; x < 50; ++x) {
            // The corners of a cell: a and b on its upper row, c and d one row (51 points) further
            // on. Cell x = 1, y = 2 gives 103, 104, 154 and 155. The largest index is 2600, well
            // within 16 bits.
            const uint16_t a = uint16_t(y * 51 + x), b = uint16_t(a + 1), c = uint16_t(a + 51), d = uint16_t(c + 1);
            s.triangles.push_back({a, b, d});
            s.triangles.push_back({a, d, c});
        }
    s.fillIndex = 0;
    g.subshapes.push_back(std::move(s));
    // Needs the finished triangle lists, so it runs after the subshape has been moved into its
    // group.
    VectorShape_CountVertices(shape.get());
    return shape;
}

// The limit picks the path: with 0 nothing may be cached and each draw goes through the batch,
// while the large limit leaves room for the device buffer.
void DrawFrames(benchmark::State& state, int32_t limit)
{
    host::RecordingDevice dev{nullptr, false};
    // The device is set before the states, shaders and white texture are created, and is cleared
    // only after they are released.
    host::Gpu_SetDevice(&dev);
    RenderStateManager::SetDefaults();
    RenderStateManager::Flush();
    GR_D3D_CreateBuiltinShaders();
    GR_Texture_CreateWhite();
    VectorCache_Reset();
    VectorSprite_SetCacheLimit(limit);
    {
        // The inner block ends the shape's life before the cache and the device are torn down.
        auto shape = Grid();
        CSprite* sprite = nullptr;
        const int32_t mul[4] = {256, 256, 256, 256}, add[4] = {0, 0, 0, 0};
        for (auto _ : state) {
            for (int i = 0; i < 100; ++i) {
                // The matrix changes with each draw while the shape stays the same, which is what
                // lets one cached buffer serve all 100 draws.
                const VectorMatrix m = VectorSprite_Matrix(true, 0, 0, float(i), float(i), 1, 1, float(i));
                VectorSprite_Tessellate(sprite, shape.get(), m, 1, false, false, VectorSprite_GradientUnit(),
                                        0xFFFFFFFF, mul, add, nullptr, 0, 0);
            }
            // Flushed inside the loop, so a frame's figure includes handing over its own batch and
            // nothing carries into the next.
            GR_D3D_FlushVertexBatch();
        }
        // Time per iteration is one frame of 100 draws.
        state.SetItemsProcessed(state.iterations() * 100);
    }
    VectorCache_Reset();
    GR_D3D_FlushVertexBatch();
    // The table goes first; the loop after it then deletes the first remaining record until there
    // is none.
    GR_Texture_FreeTable();
    while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
    GR_D3D_ReleaseBuiltinShaders();
    GR_D3D_ReleaseStateObjects();
    host::Gpu_SetDevice(nullptr);
}

void BM_VectorDirect(benchmark::State& state) { DrawFrames(state, 0); }
void BM_VectorCached(benchmark::State& state) { DrawFrames(state, 33554432); }

BENCHMARK(BM_VectorDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorCached)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
