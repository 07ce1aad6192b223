// Collector benchmarks: a generation-0 collection over 100k live objects, and
// allocation churn (short-lived structs reclaimed by young collections, on
// the main thread and through the free thread).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "bench/HeapBench.h"
#include "vm/GC.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

namespace {

using heapbench::Prepare;

CScriptObject* NewStruct() { return CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT); }

// A rooted struct holding an array of `count` structs, each with two fields.
CScriptObject* LiveGraph(int32_t count)
{
    CScriptObject* root = NewStruct();
    GCRoots_Add(root);
    RefArray* list = Array_MakeFresh(root->GetOrAddSlot(Variable_GetOrAddSlot("list")), root);
    const int32_t a = Variable_GetOrAddSlot("a");
    const int32_t b = Variable_GetOrAddSlot("b");
    for (int32_t i = 0; i < count; ++i) {
        CScriptObject* s = NewStruct();
        s->AddRealAt(a, i);
        s->AddRealAt(b, -i);
        RValue v;
        v.obj = s;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
        list->SetElement(&v, root, i);
    }
    return root;
}

void DropGraph(CScriptObject* root)
{
    GCRoots_Remove(root);
    GC_CollectAll();
}

void BM_Gen0CollectionOver100kLive(benchmark::State& state)
{
    Prepare();
    GC_Reset();
    CScriptObject* root = LiveGraph(100000);
    GC_Collect(0);
    for (auto _ : state)
        benchmark::DoNotOptimize(GC_Collect(0));
    state.counters["live"] = static_cast<double>(g_ObjectTable.liveCount);
    state.SetItemsProcessed(state.iterations() * 100001);
    DropGraph(root);
}
BENCHMARK(BM_Gen0CollectionOver100kLive)->Unit(benchmark::kMillisecond);

// Each iteration makes 1000 structs with two fields that nothing keeps, then
// one young collection reclaims them.
void Churn(benchmark::State& state, bool freeThread)
{
    Prepare();
    GC_Reset();
    if (freeThread)
        GC_StartFreeThread();
    GC_SetMultithreadedFree(freeThread);
    GC_SetTimeBudget(1000000000);
    GC_CollectAll();
    CScriptObject* root = LiveGraph(1000); // a small live set alongside
    const int32_t a = Variable_GetOrAddSlot("a");
    const int32_t t = Variable_GetOrAddSlot("t");
    for (auto _ : state) {
        for (int i = 0; i < 1000; ++i) {
            CScriptObject* s = NewStruct();
            s->AddRealAt(a, i);
            s->AddStringAt(t, "churn");
        }
        if (freeThread)
            GC_Frame(); // a normal step: the batch goes to the free thread
        else
            GC_Collect(0);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
    DropGraph(root);
    if (freeThread)
        GC_StopFreeThread();
    GC_SetMultithreadedFree(true);
    GC_CollectAll();
}

void BM_AllocationChurnMainThread(benchmark::State& state) { Churn(state, false); }
void BM_AllocationChurnFreeThread(benchmark::State& state) { Churn(state, true); }
BENCHMARK(BM_AllocationChurnMainThread)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AllocationChurnFreeThread)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
