// Motion figures: the motion step over 10,000 instances with speed, gravity
// and friction; a grid route corner to corner of a 256 x 256 grid; building
// a path point by point (an append adds its point to a straight path and
// makes again only the last segments of a smooth one: linear either way).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "Platform/MemoryManager.h"
#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/Motion.h"
#include "game/MotionPlanning.h"
#include "game/Object.h"
#include "game/Path.h"
#include "game/InstanceVariables.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace {

void BM_MotionStep(benchmark::State& state)
{
    MemoryManager::EnablePools();
    Variable_BuiltIn_Init(Variable_BuiltIn_InitInstance, nullptr);
    Instance_InstallServices();
    Object_Add(0, new CObject(0));
    RoomInstanceState room;
    g_RoomInstances = &room;
    std::vector<CInstance*> all;
    const int32_t count = int32_t(state.range(0));
    for (int32_t i = 0; i < count; ++i) {
        auto* inst = new CInstance(float(i % 640), float(i / 640), 100000 + i, 0, true);
        CInstance::AddToIdMap(inst);
        room.active.Append(inst);
        inst->instanceFlags |= IF_CREATED;
        inst->speed = 4.0f + float(i % 7);
        inst->direction = float(i % 360);
        inst->ComputeHVSpeed();
        inst->gravity = 0.25f;
        inst->friction = 0.01f;
        all.push_back(inst);
    }
    for (auto _ : state) benchmark::DoNotOptimize(Instance_MoveAll(false));
    for (CInstance* i : all) room.active.Remove(i);
    Instance_DeleteAll();
    Object_DeleteAll();
    g_RoomInstances = nullptr;
    Variable_ResetInstanceServices();
    Variable_BuiltIn_Free();
}
BENCHMARK(BM_MotionStep)->Arg(10000)->Unit(benchmark::kMicrosecond);

// Open grid with scattered walls (a fixed seed, a fifth of the cells), from
// the top-left to the bottom-right corner.
void BM_GridPathCornerToCorner(benchmark::State& state)
{
    const int32_t id = MPGrid_Create(0, 0, 256, 256, 8, 8);
    MPGrid* g = MPGrid_Get(id);
    std::mt19937 rng(1);
    std::bernoulli_distribution wall(state.range(0) / 100.0);
    for (int32_t& c : g->cells) c = wall(rng) ? -1 : 0;
    g->cells.front() = g->cells.back() = 0;
    CPath path;
    const bool diagonal = state.range(1) != 0;
    bool found = false;
    for (auto _ : state) found = g->FindPath(&path, 4, 4, 256 * 8 - 4, 256 * 8 - 4, diagonal);
    state.counters["found"] = found ? 1 : 0;
    state.counters["points"] = path.ControlCount();
    MPGrid_Destroy(id);
}
BENCHMARK(BM_GridPathCornerToCorner)->Args({0, 0})->Args({0, 1})->Args({20, 0})->Args({20, 1})->Unit(benchmark::kMillisecond);

void BM_BuildPathByPoints(benchmark::State& state)
{
    const int32_t n = int32_t(state.range(0));
    const int32_t kind = int32_t(state.range(1));
    for (auto _ : state) {
        CPath p;
        p.kind = kind;
        p.closed = false;
        for (int32_t i = 0; i < n; ++i) p.InsertPoint(p.ControlCount(), float(i * 3 % 1000), float(i * 7 % 1000), 100);
        benchmark::DoNotOptimize(p.Length());
    }
    state.SetComplexityN(n);
}
BENCHMARK(BM_BuildPathByPoints)->Args({1000, 0})->Args({10000, 0})->Args({100000, 0})->Args({1000, 1})->Args({10000, 1})->Unit(benchmark::kMillisecond);

} // namespace
BENCHMARK_MAIN();
