// The step of a room of 10,000 instances, each with a step event that moves
// it and reads and writes a few variables: one Run_Update per iteration,
// headless (nothing drawn, no pacing). The game is written by the writer
// and started through the engine's own start-up.
#include <benchmark/benchmark.h>

#include "bench/BenchGame.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/Room.h"
#include "runner/CommandLine.h"
#include "runner/Main.h"
#include "runner/Step.h"
#include "tools/qvgame/GameWriter.h"

namespace {

constexpr int kInstances = 10000;

// Builds the whole game in memory, starts it, and returns true only if the running room holds
// exactly kInstances active instances, so a partial start is not timed as a full one.
bool StartStepGame()
{
    qvgame::GameWriter game;
    game.general.projectName = "StepBench";
    game.general.roomOrder = {0};
    game.general.gameSpeed = 60.0f;
    const int32_t create = game.AddCode("qvl_Object_mover_Create",
                                        "push.i 0\nconv.i.v\npop.v.v self.t\n"
                                        "push.i 0\nconv.i.v\npop.v.v self.hits\nexit.i\n");
    // After x and y have moved, t adds up the new x. bf keep jumps over the last two updates when
    // the comparison of x with 640 is false, so the reset of x and the count in hits are
    // conditional.
    const int32_t step = game.AddCode("qvl_Object_mover_Step",
                                      "push.v self.x\npush.i 1\nadd.i.v\npop.v.v self.x\n"
                                      "push.v self.y\npush.d 0.5\nadd.d.v\npop.v.v self.y\n"
                                      "push.v self.t\npush.v self.x\nadd.v.v\npop.v.v self.t\n"
                                      "push.v self.x\npush.i 640\nset.i.v imm=0x500\nbf keep\n"
                                      "push.i 0\nconv.i.v\npop.v.v self.x\n"
                                      "push.v self.hits\npush.i 1\nadd.i.v\npop.v.v self.hits\n"
                                      "keep: exit.i\n");
    if (create < 0 || step < 0) return false;
    qvgame::GameObject mover;
    mover.name = "mover";
    // Create gives t and hits their first value, which the step code reads before it writes.
    mover.events.push_back(qvgame::ObjectEvent{0, 0, create});
    mover.events.push_back(qvgame::ObjectEvent{3, 0, step});
    game.objects.push_back(mover);
    qvgame::Room room;
    room.name = "rm_bench";
    for (int i = 0; i < kInstances; ++i) {
        qvgame::RoomInstance in;
        // Rows of 640, one unit apart: instance 1000 starts at x 360, y 1, and the last, 9999, at
        // x 399, y 15.
        in.x = i % 640;
        in.y = i / 640;
        in.objectName = "mover";
        room.instances.push_back(in);
    }
    game.rooms.push_back(room);
    qvgame::AssignRoomInstanceIds(game);
    if (!BenchGame_Start(game, "stepbench")) return false;
    return g_RunRoom != nullptr && g_RunRoom->lists.active.count == kInstances;
}

void BM_StepOf10000Instances(benchmark::State& state)
{
    // The library may call this function several times while it settles the iteration count. The
    // static starts the game once, keeps a failed result too, and lets later calls step the same
    // room onward.
    static const bool started = StartStepGame();
    if (!started) {
        state.SkipWithError("the step game did not start");
        return;
    }
    for (auto _ : state) Run_Update();
    // Counts instance steps, not room steps: 100 iterations report 1,000,000 items.
    state.SetItemsProcessed(state.iterations() * kInstances);
    state.counters["instances"] = double(g_RunRoom->lists.active.count);
}
BENCHMARK(BM_StepOf10000Instances)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
