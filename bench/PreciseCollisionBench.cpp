// A 64 x 64 sprite's empty precise mask tested against a rectangle covering
// it: every one of the 4096 pixel centres is sampled and none hits (the
// slowest answer the test can give for that size).
#include <benchmark/benchmark.h>

#include "graphics/sprites/PreciseCollision.h"

namespace {

struct Empty64 {
    SpriteCollisionInfo info;
    GeneratedMask mask;
    MaskView view;
    Empty64()
    {
        info.width = info.height = 64;
        info.bbox = MaskBox {0, 0, 63, 63};
        info.frameCount = 1;
        mask.box = info.bbox;
        mask.bytes.assign(MaskBox_ByteSize(mask.box), 0);
        view = mask.View();
    }
};

void BM_Rectangle64NoHit(benchmark::State& state)
{
    Empty64 s;
    const CollisionRect inst {100, 200, 164, 264}, rect {90, 190, 180, 280};
    for (auto _ : state) {
        bool hit = Sprite_PreciseCollisionRectangle(s.info, &s.view, inst, 100, 200, 1, 1, 0, rect);
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_Rectangle64NoHit)->Unit(benchmark::kMicrosecond);

void BM_Rectangle64NoHitRotatedScaled(benchmark::State& state)
{
    Empty64 s;
    const CollisionRect inst {50, 150, 214, 314}, rect {40, 140, 230, 330};
    for (auto _ : state) {
        bool hit = Sprite_PreciseCollisionRectangle(s.info, &s.view, inst, 132, 232, 1.0f, 1.0f, 30, rect);
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_Rectangle64NoHitRotatedScaled)->Unit(benchmark::kMicrosecond);

void BM_Rectangle64NoHitWholePixel(benchmark::State& state)
{
    Empty64 s;
    const CollisionRect inst {100, 200, 163, 263}, rect {90, 190, 180, 280};
    for (auto _ : state) {
        bool hit = Sprite_PreciseCollisionRectangleInt(s.info, &s.view, inst, 100, 200, 1, 1, 0, rect);
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_Rectangle64NoHitWholePixel)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
