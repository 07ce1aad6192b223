// Type tests, method values for function ids, struct text and deep copies:
//  - is_struct on a struct value (a kind comparison, no allocation);
//  - method(undefined, id) for the same builtin id: served from the
//    unbound-method cache after the first call;
//  - the text form of a 10-member struct;
//  - variable_clone of an array of 1,000 structs of 4 members.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "vm/Builtins.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/Property.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/StructText.h"
#include "vm/TypeBuiltins.h"
#include "vm/Variable.h"
#include "vm/VariableBuiltins.h"

namespace {

// Does its work on the first call only: the static flag outlives each benchmark, and the framework
// may enter a benchmark function several times while it settles on an iteration count. The
// benchmarks below call it before they touch a value or look up a builtin.
void EnsureSetUp()
{
    static bool done = false;
    if (done) return;
    done = true;
    // Comes first, so that the set-up calls below and the values built later run with the pools
    // on.
    MemoryManager::EnablePools();
    GC_SetMainThread();
    ScriptObject_InstallValueServices();
    Props_InstallServices();
    Method_InstallServices();
    Variable_BuiltIn_Init(nullptr, nullptr);
    Variable_InitNameTables(0, 64);
    TypeBuiltins_RegisterTypesAndMethods();
    TypeBuiltins_RegisterWeakRefs();
    VariableBuiltins_Register();
}

// Goes from name to id and from id to table entry. Callers do this ahead of their timed loop, so
// the lookup is not part of the figures.
BuiltinFunction* Entry(const char* name)
{
    int32_t id = -1;
    Function_Find(name, &id);
    return Function_GetBuiltin(id);
}

// Runs a builtin directly, with no script code around it. g_RunningBuiltin names the entry for the
// length of the call and is null again afterwards. The builtin gets a pointer into the vector's
// own storage.
RValue Call(BuiltinFunction* entry, std::vector<RValue>& args)
{
    RValue r = RValue_MakeUndefined();
    g_RunningBuiltin = entry;
    entry->impl(r, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    g_RunningBuiltin = nullptr;
    return r;
}

// Wraps an object by writing the pointer and the kind by hand; no reference is taken here.
RValue StructValue(CScriptObject* o)
{
    RValue v = RValue_MakeUndefined();
    v.obj = o;
    v.kind = VALUE_OBJECT;
    return v;
}

// Gives member i the value i * 1.5, so four members are member0 = 0, member1 = 1.5, member2 = 3
// and member3 = 4.5.
CScriptObject* NewStruct(int32_t members)
{
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    Struct_InitPlain(o);
    for (int32_t i = 0; i < members; ++i) o->AddReal(("member" + std::to_string(i)).c_str(), i * 1.5);
    return o;
}

void BM_IsStruct(benchmark::State& state)
{
    EnsureSetUp();
    std::vector<RValue> args = {StructValue(NewStruct(1))};
    BuiltinFunction* entry = Entry("is_struct");
    for (auto _ : state) {
        RValue r = Call(entry, args);
        benchmark::DoNotOptimize(r.real);
    }
}
BENCHMARK(BM_IsStruct);

void BM_MethodForBuiltinIdCached(benchmark::State& state)
{
    EnsureSetUp();
    int32_t id = -1;
    Function_Find("is_struct", &id);
    // The undefined first argument asks for an unbound method, the case the cache serves. The id
    // is passed as a real.
    std::vector<RValue> args = {RValue_MakeUndefined(), RValue_MakeReal(id)};
    BuiltinFunction* entry = Entry("method");
    for (auto _ : state) {
        RValue r = Call(entry, args);
        benchmark::DoNotOptimize(r.obj);
    }
}
BENCHMARK(BM_MethodForBuiltinIdCached);

void BM_StructText10(benchmark::State& state)
{
    EnsureSetUp();
    CScriptObject* s = NewStruct(10);
    for (auto _ : state) {
        RValue r = RValue_MakeUndefined();
        Struct_ToString(&r, s);
        benchmark::DoNotOptimize(r.str);
        // Releases the text in each round, so strings do not pile up over the run; the release is
        // therefore part of the measured time.
        RValue_Free(&r);
    }
}
BENCHMARK(BM_StructText10);

void BM_CloneArrayOf1000Structs(benchmark::State& state)
{
    EnsureSetUp();
    RefArray* a = RefArray_Create();
    for (int32_t i = 0; i < 1000; ++i) {
        // A new struct for each index: the clone meets 1,000 separate objects holding 4,000
        // members, not one object shared by the elements.
        RValue e = StructValue(NewStruct(4));
        a->SetElement(&e, nullptr, i);
    }
    RValue source = RValue_MakeUndefined();
    source.arr = a;
    source.kind = VALUE_ARRAY;
    for (auto _ : state) {
        RValue r = RValue_MakeUndefined();
        Variable_CloneValue(&r, &source, kCloneDefaultDepth);
        benchmark::DoNotOptimize(r.arr);
        // Only the copy is timed; the clock stands still while the cloned array is released.
        state.PauseTiming();
        RefArray_Free(r.arr);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_CloneArrayOf1000Structs)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
