// Saving and loading the game state of one room of N instances with 8
// variables each (reals and a short text), N = 10,000 and 100,000: the
// stream written into a memory buffer, and the same stream read back
// (decoded and checked in full, then applied). The game is written by the
// writer and started through the engine's own start-up, headless, with the
// allocator's pools on as in the engine.
#include <benchmark/benchmark.h>

#include "bench/BenchGame.h"

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "Platform/MemoryManager.h"
#include "data/MemoryBuffer.h"
#include "game/Instance.h"
#include "game/Room.h"
#include "runner/SaveGame.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/GC.h"
#include "vm/RValue.h"
#include "vm/Variable.h"

namespace {

// Minor page faults of the process so far: memory the kernel hands out (and
// zeroes) afresh on the timed path shows up here.
int64_t MinorFaults()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_minflt;
}

bool StartGame()
{
    // The engine's start-up turns the small-block pools on (runner/Main.cpp).
    MemoryManager::EnablePools();
    qvgame::GameWriter game;
    game.general.projectName = "SaveBench";
    game.general.roomOrder = {0};
    qvgame::GameObject thing;
    thing.name = "thing";
    game.objects.push_back(thing);
    qvgame::Room room;
    room.name = "rm_bench";
    game.rooms.push_back(room);
    return BenchGame_Start(game, "savebench");
}

// Makes the current room hold exactly n instances with 8 variables each.
bool Fill(int n)
{
    static const bool started = StartGame();
    if (!started || g_RunRoom == nullptr) return false;
    if (g_RunRoom->lists.active.count == n) return true;
    g_RunRoom->UnlinkAllActive(false);
    GC_Collect(4);
    int32_t slots[8];
    for (int k = 0; k < 8; ++k) slots[k] = Variable_GetOrAddSlot(("bench_v" + std::to_string(k)).c_str());
    for (int i = 0; i < n; ++i) {
        CInstance* inst = Room_CreateInstanceDepth(float(i % 640), float(i / 640), 0.0f, 0);
        for (int k = 0; k < 8; ++k) {
            RValue v;
            if (k == 7) RValue_SetString(&v, "qv");
            else RValue_SetReal(&v, i * 8 + k);
            RValue_Copy(inst->GetOrAddSlot(slots[k]), &v);
            RValue_Free(&v);
        }
    }
    return g_RunRoom->lists.active.count == n;
}

// The timed work of one iteration, kept out of line so that a profiler can
// single it out.
[[gnu::noinline]] void SaveOnce(MemoryBuffer* b)
{
    b->Seek(0);
    Game_WriteState(b);
}

[[gnu::noinline]] bool LoadOnce(MemoryBuffer* saved)
{
    saved->Seek(0);
    return Game_ReadState(saved);
}

void BM_SaveRoom(benchmark::State& state)
{
    const int n = int(state.range(0));
    if (!Fill(n)) {
        state.SkipWithError("the game did not start");
        return;
    }
    // One buffer, made once: a fresh 30 MB block per iteration would time
    // the kernel handing out and zeroing pages, not the save.
    MemoryBuffer b;
    b.Reserve(size_t(n) * 400);
    // The first save touches the buffer's pages; done untimed, as a fresh
    // block per iteration would be (see above).
    SaveOnce(&b);
    size_t bytes = 0;
    const int64_t faults = MinorFaults();
    for (auto _ : state) {
        SaveOnce(&b);
        bytes = b.Position();
        benchmark::DoNotOptimize(b.Data());
    }
    state.counters["faults"] = benchmark::Counter(double(MinorFaults() - faults), benchmark::Counter::kAvgIterations);
    state.counters["bytes"] = double(bytes);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_LoadRoom(benchmark::State& state)
{
    const int n = int(state.range(0));
    if (!Fill(n)) {
        state.SkipWithError("the game did not start");
        return;
    }
    MemoryBuffer saved;
    Game_WriteState(&saved);
    // The first load grows the pools and tables to two rooms' worth of
    // instances (the old room lives until the load replaces it), first
    // touches of fresh pages mostly. Timed inside the loop, a first load
    // slower than the minimum time was the only iteration reported; it is
    // reported apart instead, and the loop times loads in their steady state.
    const auto coldStart = std::chrono::steady_clock::now();
    const int64_t coldFaults = MinorFaults();
    if (!LoadOnce(&saved)) {
        state.SkipWithError("the load was refused");
        return;
    }
    // The framework calls this more than once per size: keep the figures of
    // the very first load.
    static std::map<int, std::pair<double, int64_t>> firstLoads;
    firstLoads.try_emplace(
        n, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - coldStart).count(),
        MinorFaults() - coldFaults);
    GC_Collect(4);
    int64_t faults = 0;
    for (auto _ : state) {
        const int64_t before = MinorFaults();
        if (!LoadOnce(&saved)) {
            state.SkipWithError("the load was refused");
            return;
        }
        faults += MinorFaults() - before;
        state.PauseTiming();
        // The replaced instances are garbage now; collecting is not the load.
        GC_Collect(4);
        state.ResumeTiming();
    }
    if (g_RunRoom->lists.active.count != n) state.SkipWithError("the room did not come back whole");
    state.counters["faults"] = benchmark::Counter(double(faults), benchmark::Counter::kAvgIterations);
    state.counters["first_ms"] = firstLoads[n].first;
    state.counters["first_faults"] = double(firstLoads[n].second);
    state.SetItemsProcessed(state.iterations() * n);
}

} // namespace

BENCHMARK(BM_SaveRoom)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadRoom)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
