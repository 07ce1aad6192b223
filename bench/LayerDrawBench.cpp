// The room draw of 10,000 sprite instances (no draw events: each is drawn by
// its sprite from the layer walk) in a 1280 x 720 room, one frame per
// iteration: Graphics_StartFrame, Run_Draw and Graphics_EndFrame with the
// present, without pacing. The device is the engine's own choice:
// QV_GFX_DEVICE=recording for the recording device (the CPU side alone),
// unset for GL (offscreen through Mesa without a display). The game is
// written by the writer and started through the engine's own start-up.
#include <benchmark/benchmark.h>

#include "bench/BenchGame.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/Room.h"
#include "graphics/device/Graphics.h"
#include "graphics/device/VertexBatcher.h"
#include "runner/CommandLine.h"
#include "runner/Main.h"
#include "runner/Step.h"
#include "tools/qvgame/GameWriter.h"

namespace {

constexpr int kInstances = 10000;

std::string GameJson()
{
    std::string hex;
    for (int i = 0; i < 16 * 16; ++i) hex += "40a0e0ff ";
    std::string instances;
    for (int i = 0; i < kInstances; ++i)
        instances += (i ? "," : "") + std::string("{\"x\": ") + std::to_string((i * 37) % 1264 + 8) +
                     ", \"y\": " + std::to_string((i * 53) % 704 + 8) + ", \"object\": \"qv_sprite\"}";
    return "{\"general\": {\"projectName\": \"QvLayerDrawBench\", \"speed\": 60, \"roomOrder\": [0], "
           "\"width\": 1280, \"height\": 720}, \"sprites\": [{\"name\": \"qv_dot\", \"origin\": [8, 8], "
           "\"frames\": [{\"rgba\": \"" + hex + "\", \"width\": 16, \"height\": 16}]}], "
           "\"objects\": [{\"name\": \"qv_sprite\", \"sprite\": 0}], "
           "\"rooms\": [{\"name\": \"qv_room\", \"width\": 1280, \"height\": 720, \"instances\": [" + instances +
           "]}]}";
}

bool StartGame()
{
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    if (!qvgame::LoadGameJson(GameJson(), "bench.json", game, errors)) {
        for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
        return false;
    }
    return BenchGame_Start(game, "layerdrawbench") && g_RunRoom != nullptr && g_RunRoom->lists.active.count == kInstances;
}

void BM_FrameOf10000SpriteInstances(benchmark::State& state)
{
    static const bool started = StartGame();
    if (!started) {
        state.SkipWithError("the game did not start");
        return;
    }
    for (auto _ : state) {
        Graphics_StartFrame();
        Run_Draw();
        GR_Pacing().sleepAllowed = false;
        Graphics_EndFrame(true);
    }
    state.SetItemsProcessed(state.iterations() * kInstances);
    // What one frame drew: 6 vertices a sprite when every one is drawn.
    state.counters["vertices"] = double(g_Batch.lastFrameVertices);
    const char* device = getenv("QV_GFX_DEVICE");
    state.SetLabel(device && *device ? device : "gl");
}
BENCHMARK(BM_FrameOf10000SpriteInstances)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

BENCHMARK_MAIN();
