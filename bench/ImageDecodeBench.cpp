// Output rate of the compact image decoder against libpng's on the same
// 2048 x 2048 picture (flat areas, repeated colours, gradients and noise),
// in decoded bytes per second.
#include <benchmark/benchmark.h>
#include <png.h>

#include <cstdlib>
#include <vector>

#include "Platform/MemoryManager.h"
#include "graphics/images/ImageReaders.h"
#include "tests/graphics/images/QoifTestEncoder.h"

namespace {

// Two benchmarks decode the same picture, one from the compact format and one from PNG. Pixels
// makes the picture once, and Compact and Png each encode it once on first use, before the timed
// loop. Both report decoded bytes, so the rates compare directly whatever the encoded sizes are.
constexpr int kSide = 2048;

const std::vector<uint8_t>& Pixels()
{
    static const std::vector<uint8_t> px = qoif_test::Picture(kSide, kSide, 11);
    return px;
}

const std::vector<uint8_t>& Compact()
{
    static const std::vector<uint8_t> data = qoif_test::Encode(Pixels().data(), kSide, kSide);
    return data;
}

const std::vector<uint8_t>& Png()
{
    static const std::vector<uint8_t> data = [] {
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        image.width = kSide;
        image.height = kSide;
        image.format = PNG_FORMAT_RGBA;
        png_alloc_size_t size = 0;
        // With a null buffer libpng only works out the size needed and stores it in size; the
        // second call does the writing.
        png_image_write_to_memory(&image, nullptr, &size, 0, Pixels().data(), 0, nullptr);
        std::vector<uint8_t> out(size);
        if (!png_image_write_to_memory(&image, out.data(), &size, 0, Pixels().data(), 0, nullptr)) abort();
        // The second call sets size to the bytes really written, so the vector is trimmed to
        // match.
        out.resize(size);
        return out;
    }();
    return data;
}

void BM_DecodeCompact(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Compact();
    for (auto _ : state) {
        int32_t w = 0, h = 0;
        uint8_t* px = ReadQOIF(data.data(), uint32_t(data.size()), &w, &h);
        if (!px) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(px);
        // Each decode returns a new buffer, so releasing it belongs to the timed work and keeps
        // memory from growing.
        MemoryManager::Free(px);
    }
    // Four bytes per pixel make 16,777,216 decoded bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
    state.counters["encoded_bytes"] = double(data.size());
}
BENCHMARK(BM_DecodeCompact)->Unit(benchmark::kMillisecond);

void BM_DecodePng(benchmark::State& state)
{
    const std::vector<uint8_t>& data = Png();
    for (auto _ : state) {
        int32_t w = 0, h = 0;
        uint8_t* px = ReadPNG_Shared(data.data(), uint32_t(data.size()), &w, &h, false);
        if (!px) state.SkipWithError("decode failed");
        benchmark::DoNotOptimize(px);
        // This reader's pixels are released through its own call, not through MemoryManager::Free
        // as above.
        ReadPNG_FreeShared();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kSide * kSide * 4);
    state.counters["encoded_bytes"] = double(data.size());
}
BENCHMARK(BM_DecodePng)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
