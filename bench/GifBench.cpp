// gif_add_surface of a 640 x 480 surface of noisy gradients, read back from
// GL on an offscreen window (the recording device when GL cannot start), at
// the default quality (the quantiser learning from 1 pixel in 10) and at
// quality 0 (the fixed palette). Recordings are dropped every 10 frames,
// outside the timed part.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "bench/BenchGraphics.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Surface.h"
#include "graphics/images/GifWriter.h"
#include "graphics/textures/TextureTable.h"
#include "vm/Builtins.h"
#include "vm/RValue.h"

namespace {

void BM_GifAddSurface640x480(benchmark::State& state)
{
    BenchGraphics graphics(true);
    const int32_t surface = GR_Surface_Create(640, 480, -1, 6);
    std::vector<uint8_t> pixels(size_t(640) * 480 * 4);
    std::mt19937 rng(8162);
    for (int32_t y = 0; y < 480; ++y)
        for (int32_t x = 0; x < 640; ++x) {
            uint8_t* p = &pixels[(size_t(y) * 640 + size_t(x)) * 4];
            p[0] = uint8_t(x * 255 / 639 + rng() % 16);
            p[1] = uint8_t(y * 255 / 479);
            p[2] = uint8_t((x + y) / 5 + rng() % 8);
            p[3] = 255;
        }
    GR_Texture_WriteRect(pixels.data(), GR_Texture_GetRecord(GR_Surface_GetTexture(surface)), 640, 480);
    RValue args[6];
    RValue_SetReal(&args[0], 640);
    RValue_SetReal(&args[1], 480);
    RValue result;
    RValue_SetUndefined(&result);
    int32_t frames = 0;
    auto open = [&] {
        F_GifOpen(result, nullptr, nullptr, 2, args);
        const double gif = result.real;
        RValue_SetReal(&args[0], gif);
        RValue_SetRef(&args[1], REFTAG_SURFACE, surface);
        RValue_SetReal(&args[2], 4);
        RValue_SetReal(&args[3], 0);
        RValue_SetReal(&args[4], 0);
        RValue_SetReal(&args[5], double(state.range(0)));
    };
    open();
    for (auto _ : state) {
        F_GifAddSurface(result, nullptr, nullptr, 6, args);
        if (++frames % 10 == 0) {
            state.PauseTiming();
            F_GifSaveBuffer(result, nullptr, nullptr, 1, args);
            RValue_SetReal(&args[0], 640);
            RValue_SetReal(&args[1], 480);
            open();
            state.ResumeTiming();
        }
    }
    Gif_FreeAll();
    state.SetLabel(graphics.gl ? "GL read-back" : "recording device");
}
BENCHMARK(BM_GifAddSurface640x480)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(30);

} // namespace

BENCHMARK_MAIN();
