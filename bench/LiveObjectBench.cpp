// Turning a script's pointer value into an object: the hash-set lookup the
// interpreter uses, against a scan of the object table (what each use cost
// before), with 1k, 10k and 100k live objects. Half of the lookups name a
// live object, half an address that is none. And the round trip of an
// element reference of a nested write.

#include <benchmark/benchmark.h>

#include <cstdint>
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

// The table scan: every slot compared with the address.
CScriptObject* ScanTable(const void* p)
{
    if (p == nullptr)
        return nullptr;
    const ObjectTable& t = g_ObjectTable;
    for (int32_t i = 0; i < t.capacity; ++i)
        if (t.objects[i] == p && ((t.liveBits[i >> 5] >> (i & 31)) & 1u) != 0)
            return t.objects[i];
    return nullptr;
}

struct Population {
    std::vector<CScriptObject*> objects;
    std::vector<const void*> probes;
    explicit Population(int64_t count)
    {
        Prepare();
        for (int64_t i = 0; i < count; ++i)
            objects.push_back(CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT));
        // Live objects spread over the table, and addresses inside them that
        // no object starts at.
        for (int64_t i = 0; i < 64; ++i) {
            CScriptObject* o = objects[static_cast<size_t>((i * 7919) % count)];
            probes.push_back(o);
            probes.push_back(reinterpret_cast<const char*>(o) + 16);
        }
    }
    ~Population()
    {
        for (CScriptObject* o : objects)
            CScriptObject::Recycle(o, false);
    }
};

template <CScriptObject* (*Find)(const void*)>
void BM_Lookup(benchmark::State& state)
{
    Population population(state.range(0));
    size_t i = 0;
    int64_t found = 0;
    for (auto _ : state) {
        found += Find(population.probes[i]) != nullptr;
        i = (i + 1) % population.probes.size();
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

void BM_FindLive(benchmark::State& state) { BM_Lookup<ObjectTable_FindLive>(state); }
void BM_ScanTable(benchmark::State& state) { BM_Lookup<ScanTable>(state); }

// What a nested write (a[i][j] = v) now pays for its element reference:
// handing it out (recorded) and following it (checked against the array),
// over the elements of a 64-element array of arrays.
void BM_ElementReferenceRoundTrip(benchmark::State& state)
{
    Prepare();
    RefArray* a = RefArray_Create();
    a->Resize(64);
    RValue holder;
    holder.arr = a;
    holder.flags = 0;
    holder.kind = VALUE_ARRAY;
    RValue ref = RValue_MakeUndefined();
    int32_t i = 0;
    int64_t followed = 0;
    for (auto _ : state) {
        Array_GetElementRef(&ref, &holder, nullptr, i, true, false);
        followed += Array_FollowElementRef(&ref) != nullptr;
        i = (i + 1) & 63;
    }
    benchmark::DoNotOptimize(followed);
    state.SetItemsProcessed(state.iterations());
    RefArray_Free(a);
}

} // namespace

BENCHMARK(BM_ElementReferenceRoundTrip);

// The table never shrinks, so the scans run first, smallest population
// first: each scans a table sized for its own population.
BENCHMARK(BM_ScanTable)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_FindLive)->Arg(1000)->Arg(10000)->Arg(100000);

BENCHMARK_MAIN();
