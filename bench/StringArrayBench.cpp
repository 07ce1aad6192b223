// String and array builtins at scale:
//  - string_concat_ext over 100,000 pieces (about 1 MB of text);
//  - string_split of a 1 MB text at "," (131,072 pieces) and string_join_ext
//    of those pieces back into 1 MB;
//  - array_sort of 1,000,000 random numbers with the built-in ascending
//    order, and with a script comparison function (bytecode run through the
//    method call for every comparison).
// bench/compare_lua.sh compares them with the same work in Lua 5.4, except
// the split: Lua has no native split, and an interpreted find/sub loop is
// not the same work as one native call.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "bench/VmBench.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/ArrayBuiltins.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Method.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/StringBuiltins.h"
#include "vm/VMExec.h"

namespace {

void EnsureRegistered()
{
    static bool done = false;
    if (done) return;
    done = true;
    MemoryManager::EnablePools();
    ArrayBuiltins_RegisterAccess();
    ArrayBuiltins_RegisterFirstLast();
    ArrayBuiltins_RegisterConcat();
    ArrayBuiltins_RegisterOwner();
    StringBuiltins_RegisterConversion();
    StringBuiltins_RegisterCharacters();
    StringBuiltins_RegisterTrim();
    StringBuiltins_RegisterJoin();
    StringBuiltins_RegisterConcat();
    Method_InstallServices();
}

void CallBuiltin(const char* name, RValue* result, std::vector<RValue>& args)
{
    int32_t id = -1;
    Function_Find(name, &id);
    BuiltinFunction* entry = Function_GetBuiltin(id);
    g_RunningBuiltin = entry;
    entry->impl(*result, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    g_RunningBuiltin = nullptr;
}

RValue StringValue(const std::string& s)
{
    RValue v = RValue_MakeUndefined();
    v.str = RefString_CreateN(s.data(), static_cast<int32_t>(s.size()));
    v.kind = VALUE_STRING;
    return v;
}

RValue ArrayValue(RefArray* a)
{
    RValue v = RValue_MakeUndefined();
    v.arr = a;
    v.kind = VALUE_ARRAY;
    return v;
}

void Release(RValue& v)
{
    if ((v.kind & KIND_MASK) == VALUE_ARRAY && v.arr != nullptr) {
        RefArray_Free(v.arr);
        RValue_SetUndefined(&v);
    }
    RValue_Free(&v);
}

void BM_StringConcatExt100k(benchmark::State& state)
{
    EnsureRegistered();
    constexpr int32_t kPieces = 100000;
    RefArray* a = RefArray_Create();
    a->Resize(kPieces);
    for (int32_t i = 0; i < kPieces; ++i) a->elements[i] = StringValue("piece" + std::to_string(i));
    std::vector<RValue> args = {ArrayValue(a)};
    int64_t bytes = 0;
    for (auto _ : state) {
        RValue r = RValue_MakeUndefined();
        CallBuiltin("string_concat_ext", &r, args);
        bytes = r.str->length;
        RValue_Free(&r);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    Release(args[0]);
}
BENCHMARK(BM_StringConcatExt100k)->Unit(benchmark::kMillisecond);

// 1 MB: "abcdef" + 1 digit + "," repeated (8 bytes a piece).
std::string OneMegabyte()
{
    std::string s;
    s.reserve(1 << 20);
    for (int32_t i = 0; s.size() < (1u << 20); ++i) {
        s += "abcdef";
        s += static_cast<char>('0' + i % 10);
        s += ',';
    }
    return s;
}

void BM_StringSplit1MB(benchmark::State& state)
{
    EnsureRegistered();
    std::vector<RValue> args = {StringValue(OneMegabyte()), StringValue(",")};
    int32_t pieces = 0;
    for (auto _ : state) {
        RValue r = RValue_MakeUndefined();
        CallBuiltin("string_split", &r, args);
        pieces = r.arr->length;
        state.PauseTiming();
        Release(r);
        state.ResumeTiming();
    }
    state.counters["pieces"] = pieces;
    RValue_Free(&args[0]);
    RValue_Free(&args[1]);
}
BENCHMARK(BM_StringSplit1MB)->Unit(benchmark::kMillisecond);

void BM_StringJoinExt1MB(benchmark::State& state)
{
    EnsureRegistered();
    std::vector<RValue> splitArgs = {StringValue(OneMegabyte()), StringValue(",")};
    RValue pieces = RValue_MakeUndefined();
    CallBuiltin("string_split", &pieces, splitArgs);
    std::vector<RValue> args = {StringValue(","), pieces};
    int64_t bytes = 0;
    for (auto _ : state) {
        RValue r = RValue_MakeUndefined();
        CallBuiltin("string_join_ext", &r, args);
        bytes = r.str->length;
        RValue_Free(&r);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    Release(args[1]);
    RValue_Free(&args[0]);
    RValue_Free(&splitArgs[0]);
    RValue_Free(&splitArgs[1]);
}
BENCHMARK(BM_StringJoinExt1MB)->Unit(benchmark::kMillisecond);

// 1,000,000 numbers from a fixed linear congruential sequence.
std::vector<RValue> RandomNumbers()
{
    std::vector<RValue> v(1000000);
    uint64_t x = 88172645463325252ull;
    for (RValue& e : v) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        e = RValue_MakeReal(static_cast<double>(x % 1000000007ull));
    }
    return v;
}

void SortBench(benchmark::State& state, const RValue& order)
{
    const std::vector<RValue> numbers = RandomNumbers();
    RefArray* a = RefArray_Create();
    a->Resize(static_cast<int32_t>(numbers.size()));
    std::vector<RValue> args = {ArrayValue(a), order};
    for (auto _ : state) {
        state.PauseTiming();
        memcpy(static_cast<void*>(a->elements), numbers.data(), numbers.size() * sizeof(RValue));
        state.ResumeTiming();
        RValue r = RValue_MakeUndefined();
        CallBuiltin("array_sort", &r, args);
    }
    for (int32_t i = 1; i < a->length; ++i) {
        if (a->elements[i - 1].real > a->elements[i].real) {
            state.SkipWithError("not sorted");
            break;
        }
    }
    Release(args[0]);
}

void BM_ArraySort1M(benchmark::State& state)
{
    EnsureRegistered();
    SortBench(state, RValue_MakeBool(true));
}
BENCHMARK(BM_ArraySort1M)->Unit(benchmark::kMillisecond);

// The comparison function reads its two arguments as a compiler emits a
// named parameter (push.v of argument0/argument1) and returns x - y: one
// subtraction, as Lua's function(a, b) return a < b end does one comparison.
void BM_ArraySort1MScriptComparator(benchmark::State& state)
{
    EnsureRegistered();
    const vmbench::Variables& v = vmbench::Variables::Get();
    const std::string source = "push.i 0\nconv.i.v\nret.v\n"
                               "cmp: push.v " + v.Argument(0) + "\npush.v " + v.Argument(1) + "\nsub.v.v\nret.v\n";
    qvrun::ProgramImage image;
    if (!vmbench::LoadProgram(state, image, source)) return;
    vmbench::ScriptTable scripts(image, {{"cmp", 2}}); // script 0: function id 100000
    Method_Reset(); // no method made for an earlier run's script table
    SortBench(state, RValue_MakeReal(100000));
    Method_Reset();
}
BENCHMARK(BM_ArraySort1MScriptComparator)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
