// 2D drawing at the scale of a busy frame: 10,000 draw_rectangle and 10,000
// draw_circle (precision 24) calls from one Draw event, against writing the
// same vertices into the batcher from C++; and screen_save of a 640 x 480
// frame. The device is the one QV_GFX_DEVICE names ("recording" for the
// batcher alone, unset for GL, which is Mesa's llvmpipe here).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/Room.h"
#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/VertexBatcher.h"
#include "runner/CommandLine.h"
#include "runner/Main.h"
#include "runner/Step.h"
#include "tools/qvgame/GameWriter.h"

namespace {

constexpr int kShapes = 10000;

// Stays empty until StartDrawGame has made its temporary directory, then ends in a slash because
// file names are appended to it directly. main uses the empty state to tell that there is nothing
// to delete.
std::string g_saveDir;

// Builds a one-room game in memory, writes it to a per-process directory and starts the runner on
// it. It returns false as soon as a step fails, and also when start-up leaves no running room.
bool StartDrawGame()
{
    qvgame::GameWriter game;
    game.general.projectName = "DrawBench";
    game.general.roomOrder = {0};
    game.general.gameSpeed = 60.0f;
    game.general.windowWidth = 640;
    game.general.windowHeight = 480;
    // 10,000 draw_rectangle(10, 10, 14, 14, false), then 10,000 draw_circle(30, 30, 5, false).
    const std::string n = std::to_string(kShapes);
    // Arguments are pushed last to first, so draw_rectangle(10, 10, 14, 14, false) starts with the
    // 0 for false and ends with the two tens. popz.v drops each call's result. Both loops count in
    // self.i, hence the reset to 0 between them.
    const std::string loop = "push.i 0\nconv.i.v\npop.v.v self.i\n"
                             "rects:\n"
                             "push.i 0\nconv.i.v\npush.i 14\nconv.i.v\npush.i 14\nconv.i.v\n"
                             "push.i 10\nconv.i.v\npush.i 10\nconv.i.v\ncall.i draw_rectangle argc=5\npopz.v\n"
                             "push.v self.i\npush.i 1\nadd.i.v\npop.v.v self.i\n"
                             "push.v self.i\npush.i " + n + "\nset.i.v imm=0x100\nbt rects\n"
                             "push.i 0\nconv.i.v\npop.v.v self.i\n"
                             "circles:\n"
                             "push.i 0\nconv.i.v\npush.i 5\nconv.i.v\npush.i 30\nconv.i.v\npush.i 30\nconv.i.v\n"
                             "call.i draw_circle argc=4\npopz.v\n"
                             "push.v self.i\npush.i 1\nadd.i.v\npop.v.v self.i\n"
                             "push.v self.i\npush.i " + n + "\nset.i.v imm=0x100\nbt circles\n"
                             "exit.i\n";
    const int32_t draw = game.AddCode("qvl_Object_painter_Draw_0", loop);
    if (draw < 0) return false;
    qvgame::GameObject painter;
    painter.name = "painter";
    painter.events.push_back(qvgame::ObjectEvent{8, 0, draw});
    game.objects.push_back(painter);
    qvgame::Room room;
    room.name = "rm_bench";
    qvgame::RoomInstance in;
    in.objectName = "painter";
    room.instances.push_back(in);
    game.rooms.push_back(room);
    qvgame::AssignRoomInstanceIds(game);
    std::vector<uint8_t> bytes;
    std::vector<std::string> errors;
    if (!game.Build(bytes, errors)) {
        for (const std::string& e : errors) fprintf(stderr, "%s\n", e.c_str());
        return false;
    }
    const std::string base = (std::filesystem::temp_directory_path() /
                              ("qv_drawbench_" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(base);
    // This path also holds game.win, so removing it in main clears both the game and the saved
    // image.
    g_saveDir = base + "/";
    const std::string path = base + "/game.win";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // Runner_Init runs.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    // The quotes keep a temporary path with spaces in one argument.
    const std::string commandLine = "qvrunner -game \"" + path + "\"";
    Runner_SetCommandLineText(commandLine.c_str());
    Runner_ParseCommandLine();
    if (!Runner_Init()) return false;
    Runner_Startup();
    // The returned pointer stays good after the call because it points into the global string,
    // which is not changed after this.
    GR_SetSaveDirectoryProvider([] { return g_saveDir.c_str(); });
    return g_RunRoom != nullptr;
}

bool Started()
{
    // The result is kept even when it is false: a failed start is not retried, and each later
    // benchmark skips itself.
    static const bool started = StartDrawGame();
    return started;
}

void BM_ScriptShapes(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the draw game did not start");
        return;
    }
    for (auto _ : state) {
        Run_Draw();
        // Flushing inside the timed loop charges an iteration for its own vertices, instead of
        // leaving the last batch to the next one.
        GR_D3D_FlushBatch();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kShapes);
}
BENCHMARK(BM_ScriptShapes)->Unit(benchmark::kMillisecond);

// The fields must add up to the stride given to GR_D3D_ReserveVertices: three floats and a colour
// make 16 bytes here, five floats and a colour make 24 in V24. The colour also sits at a different
// place in each.
struct V16 { float x, y, z; uint32_t c; };
struct V24 { float u, v; uint32_t c; float x, y, z; };

// The same vertices as the script's shapes, written straight into the batch.
void BM_CppShapes(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the draw game did not start");
        return;
    }
    // The circle loop below reads the sine and cosine tables at k + 1, so up to index 24.
    GR_SetCirclePrecision(24);
    for (auto _ : state) {
        const uint32_t c = GR_DrawColour;
        const float ox = GR_PrimOffsetX, oy = GR_PrimOffsetY, z = GR_DrawDepth;
        for (int i = 0; i < kShapes; ++i) {
            auto* r = reinterpret_cast<V24*>(GR_D3D_ReserveVertices(kPrimTriangleList, g_WhiteTexture, 24, 6));
            const float x1 = 10, y1 = 10, x2 = 14 + ox + ox * 0.01f, y2 = 14 + oy + oy * 0.01f;
            // Two triangles share the diagonal from (x1, y1) to (x2, y2). A triangle list shares
            // no vertices, so both of those corners are written twice.
            r[0] = {0, 0, c, x1, y1, z};
            r[1] = {0, 0, c, x2, y1, z};
            r[2] = {0, 0, c, x2, y2, z};
            r[3] = {0, 0, c, x2, y2, z};
            r[4] = {0, 0, c, x1, y2, z};
            r[5] = {0, 0, c, x1, y1, z};
        }
        for (int i = 0; i < kShapes; ++i) {
            // 24 segments of three vertices give 72; the last segment, k = 23, fills v[69] to
            // v[71].
            auto* v = reinterpret_cast<V16*>(GR_D3D_ReserveVertices(kPrimTriangleList, g_WhiteTexture, 16, 72));
            const float cx = 30 + ox, cy = 30 + oy, rr = 5;
            for (int k = 0; k < 24; ++k) {
                v[3 * k] = {cx, cy, z, c};
                v[3 * k + 1] = {rr * GR_CosTable[k] + cx, rr * GR_SinTable[k] + cy, z, c};
                v[3 * k + 2] = {rr * GR_CosTable[k + 1] + cx, rr * GR_SinTable[k + 1] + cy, z, c};
            }
        }
        GR_D3D_FlushBatch();
    }
    state.SetItemsProcessed(state.iterations() * 2 * kShapes);
}
BENCHMARK(BM_CppShapes)->Unit(benchmark::kMillisecond);

void BM_ScreenSave640x480(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the draw game did not start");
        return;
    }
    GR_Clear(0xFF336699u);
    GR_DrawEllipse(100, 100, 400, 300, 0xFFFFFFFFu, 0xFF0000FFu, false);
    // Submits the picture before timing starts, so the first save does not pay for drawing it.
    GR_D3D_FlushBatch();
    for (auto _ : state) GR_ScreenSaveRect("bench.png", 0, 0, 640, 480, "screen_save");
    // Every iteration writes the same file, so one check after the loop shows whether a save
    // reached the disk, at no cost to the timing.
    state.counters["saved"] = std::filesystem::exists(g_saveDir + "bench.png") ? 1 : 0;
}
BENCHMARK(BM_ScreenSave640x480)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Empty when a filter ran no benchmark that starts the game, or when start-up failed before
    // the directory was made.
    if (!g_saveDir.empty()) std::filesystem::remove_all(g_saveDir);
    return 0;
}
