// Text at the scale of a busy frame, on the recording device: draw_text of
// 2,000 default-font glyphs, wrapping 10 KB of text, 200 first-use glyphs of
// a font file rendered into its cache in one frame, and adding DejaVu Sans.
#include <benchmark/benchmark.h>

#include <string>

#include "graphics/device/DrawState.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/TextDraw.h"
#include "graphics/fonts/TextLayout.h"
#include "host/gpu/recording/RecordingDevice.h"

namespace {

// Four benchmarks time text drawing, wrapping, glyph rendering and font loading without a real
// GPU. The three that need a device share the one built here on first use, which stays for the
// life of the process. The two drawing benchmarks end each frame through EndFrame, so batches and
// recorded draws do not pile up across iterations. The current font is global state, so those that
// draw or wrap text set it first.
host::RecordingDevice* Device()
{
    static host::RecordingDevice* dev = [] {
        auto* d = new host::RecordingDevice(nullptr, true);
        host::Gpu_SetDevice(d);
        RenderStateManager::SetDefaults();
        RenderStateManager::Flush();
        g_Batch.type = -1;
        GR_D3D_CreateBuiltinShaders();
        return d;
    }();
    return dev;
}

void EndFrame(host::RecordingDevice* dev)
{
    GR_D3D_BatchEndFrame();
    dev->ClearDraws();
}

void BM_DrawText2000Glyphs(benchmark::State& state)
{
    host::RecordingDevice* dev = Device();
    g_CurrentFont = -1;
    // 50 lines of 40 characters.
    std::string text;
    for (int line = 0; line < 50; ++line) {
        for (int c = 0; c < 40; ++c) text += char('!' + (line * 7 + c) % 94);
        text += '\n';
    }
    for (auto _ : state) {
        Text_Draw(0, 0, text.c_str(), -1, -1);
        EndFrame(dev);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * 2000);
}
BENCHMARK(BM_DrawText2000Glyphs)->Unit(benchmark::kMicrosecond);

void BM_Wrap10KB(benchmark::State& state)
{
    g_CurrentFont = -1;
    Font_SelectCurrent();
    std::string text;
    const char* words[] = {"Quorvalis ", "draws ", "text ", "in ", "lines ", "wrapped ", "at ", "spaces. "};
    // The eight words total 49 bytes, so 208 rounds give 10,192 and the next round ends at 10,241;
    // the resize then cuts just the last space.
    for (int i = 0; text.size() < 10240; ++i) text += words[i % 8];
    text.resize(10240);
    for (auto _ : state) {
        // A new list for each pass keeps lines from earlier passes out, and its release is timed
        // too.
        StringList list;
        Text_SplitLines(text.c_str(), 300, &list);
        benchmark::DoNotOptimize(list.lines.data());
    }
}
BENCHMARK(BM_Wrap10KB)->Unit(benchmark::kMicrosecond);

void BM_FirstUse200Glyphs(benchmark::State& state)
{
    host::RecordingDevice* dev = Device();
    const int32_t index = Font_AddFile("DejaVuSans.ttf", 12, false, false, 32, 127);
    if (index < 0) {
        state.SkipWithError("DejaVuSans.ttf not found");
        return;
    }
    CFont* f = Font_Get(index);
    g_CurrentFont = index;
    // 200 distinct characters: Latin-1 letters, Greek and Cyrillic.
    std::string text;
    // Encodes one code point as UTF-8 in one or two bytes, enough up to 0x7FF: 0x391 becomes CE
    // 91.
    auto put = [&text](uint32_t c) {
        if (c < 0x80) text += char(c);
        else {
            text += char(0xC0 | (c >> 6));
            text += char(0x80 | (c & 0x3F));
        }
    };
    int n = 0;
    // This gives the 94 characters 0x21 to 0x7E; the next loop adds 106 from 0x391 to 0x3FA to
    // reach 200.
    for (uint32_t c = 0x21; c < 0x7F && n < 200; ++c, ++n) put(c);
    for (uint32_t c = 0x391; n < 200; ++c, ++n) put(c);
    // Cells sized for the whole set up front: the frame measures rendering,
    // not the rebuilds of a growing cache.
    Text_Draw(0, 0, text.c_str(), -1, -1);
    EndFrame(dev);
    for (auto _ : state) {
        state.PauseTiming();
        // Emptying the cache with the clock stopped makes every glyph a first use again in the
        // timed draw.
        f->glyphCache.Reset();
        EndFrame(dev);
        state.ResumeTiming();
        Text_Draw(0, 0, text.c_str(), -1, -1);
        GR_D3D_FlushVertexBatch();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * n);
    Font_Delete(index);
    // The deleted index must not stay selected for a benchmark that runs later.
    g_CurrentFont = -1;
}
BENCHMARK(BM_FirstUse200Glyphs)->Unit(benchmark::kMicrosecond);

void BM_FontAddDejaVuSans(benchmark::State& state)
{
    Device();
    for (auto _ : state) {
        const int32_t index = Font_AddFile("DejaVuSans.ttf", 12, false, false, 32, 127);
        if (index < 0) {
            state.SkipWithError("DejaVuSans.ttf not found");
            return;
        }
        Font_Delete(index);
    }
}
BENCHMARK(BM_FontAddDejaVuSans)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
