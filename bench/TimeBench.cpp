// Time-source and timeline steps:
//  - one time-source phase over 1,000 running step-unit sources under the
//    game source (one in ten fires each step, calling a builtin);
//  - one timelines phase over 1,000 instances running a 20-moment timeline
//    (window search, moments not due).
#include <benchmark/benchmark.h>

#include <vector>

#include "game/Instance.h"
#include "game/Timeline.h"
#include "runner/TimeSource.h"
#include "vm/Builtins.h"
#include "vm/RefArray.h"
#include "vm/VariableAccess.h"

namespace {

void Nothing(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 0); }

void BM_TimeSourceStep(benchmark::State& state)
{
    Function_FreeAll();
    // The first function added after the table is emptied; the callback value 0 below names it by
    // that id.
    Function_Add("bench_nothing", Nothing, 0);
    Variable_Global_Init();
    TimeSource_InitAll();
    RValue callback = RValue_MakeReal(0);
    RValue noArgs = RValue_MakeUndefined();
    Array_MakeFresh(&noArgs, nullptr);
    for (int i = 0; i < 1000; ++i) {
        const int32_t id = TimeSource_Create(TIMESOURCE_GAME, 10, TSUNITS_FRAMES, &callback, &noArgs, -1, 1);
        TimeSource* s = TimeSource_Find(id);
        s->elapsed = i % 10;
        s->Start();
        // Set again so that the stagger holds whatever Start does to the field. The values 0 to 9
        // go to 100 sources each, which spreads the firings evenly over the period of ten steps.
        s->elapsed = i % 10;
    }
    RValue_Free(&noArgs);
    for (auto _ : state) {
        TimeSource_FrameTick(16666);
        TimeSource_StepPhase(16666);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    TimeSource_FreeAll();
}
BENCHMARK(BM_TimeSourceStep);

void BM_TimelineStep(benchmark::State& state)
{
    Timeline_SetCount(1);
    auto* t = new CTimeline();
    t->SetMomentCount(20);
    t->times.SetLength(20);
    // The times rise by one from 1,000,000, while each position starts at 0 with speed 1, so the
    // search works far below the first moment.
    for (int i = 0; i < 20; ++i) {
        t->times[i] = 1000000 + i; // never reached
        t->moments[uint64_t(i)] = CTimeline::ScriptEntry(0);
    }
    g_Timelines[0] = t;
    RoomInstanceState room;
    // The local list takes the place of the room's instances while the phase runs. The old pointer
    // must be back before room goes out of scope.
    RoomInstanceState* saved = g_RoomInstances;
    g_RoomInstances = &room;
    for (int i = 0; i < 1000; ++i) {
        auto* inst = new CInstance(0, 0, 100000 + i, 0, false);
        inst->instanceFlags |= IF_TIMELINE_RUNNING | IF_TIMELINE_LOOP;
        inst->SetTimelineIndex(0);
        inst->SetTimelinePosition(0);
        inst->SetTimelineSpeed(1);
        room.active.Append(inst);
    }
    for (auto _ : state) Timeline_StepAll();
    state.SetItemsProcessed(state.iterations() * 1000);
    for (CInstance* i = room.active.first; i != nullptr;) {
        // Read before the delete, because the link lives in the instance itself.
        CInstance* next = i->next;
        delete i;
        i = next;
    }
    g_RoomInstances = saved;
    // Comes after the instances, which refer to timeline 0 until they are deleted. The table holds
    // t, so t has no delete of its own here.
    Timeline_FreeAll();
}
BENCHMARK(BM_TimelineStep);

} // namespace

BENCHMARK_MAIN();
