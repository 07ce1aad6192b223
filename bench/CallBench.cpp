// Call benchmarks:
//  - recursive fib(22) by script calls (57,313 calls per run: frame write,
//    argument padding, locals, return), reported as script calls per second;
//  - a loop of 1,000,000 calls of a two-argument builtin, reported as
//    builtin calls per second.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "Platform/MemoryManager.h"
#include "bench/VmBench.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/RValue.h"
#include "vm/Script.h"
#include "vm/VMExec.h"

namespace {

// The argument i of the running script.
void BenchArg(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // An index outside the running script's argument count leaves result untouched. The copy takes
    // the 16 bytes as they are, which suits the plain reals that fib passes.
    const int32_t i = Arg_GetInt32(argc, args, 0);
    if (i >= 0 && i < g_CurrentArgCount) memcpy(static_cast<void*>(&result), &g_CurrentArgs[i], 16);
}

void BenchAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, Arg_GetReal(argc, args, 0) + Arg_GetReal(argc, args, 1));
}

// The closing newline lets callers join the pieces into one source text. The arguments must
// already be on the stack as values, hence the conv.d.v before each use.
std::string Call(int32_t id, int argc)
{
    return "call.i " + std::to_string(id) + " argc=" + std::to_string(argc) + "\n";
}

// Any kind but a real becomes -1, so a result of the wrong kind also fails the comparison with
// 17711.
double ResultNumber(const RValue& r) { return r.kind == VALUE_REAL ? r.real : -1; }

void BM_ScriptCallFib(benchmark::State& state)
{
    MemoryManager::EnablePools();
    const int32_t arg = vmbench::RegisterBuiltin("bench_arg", BenchArg);
    // Leaves the script's argument on the stack as a double. Nothing keeps it between uses, so the
    // text is repeated wherever fib needs its argument.
    const std::string a0 = "push.d 0.0\nconv.d.v\n" + Call(arg, 1) + "conv.v.d\n";
    // The entry code calls fib with 22. A failed comparison jumps to rec, which adds the results
    // for n - 1 and n - 2; otherwise n itself is returned. The 28,657 calls that end there fetch n
    // twice and the other 28,656 three times, so the timing also holds 143,282 bench_arg calls.
    const std::string source = "push.d 22.0\nconv.d.v\n" + Call(100000, 1) + "ret.v\n"
                               "fib: " + a0 + "push.d 2.0\nset.d.d imm=0x100\nbf rec\n" + a0 + "conv.d.v\nret.v\n"
                               "rec: " + a0 + "push.d 1.0\nsub.d.d\nconv.d.v\n" + Call(100000, 1) + "conv.v.d\n" +
                               a0 + "push.d 2.0\nsub.d.d\nconv.d.v\n" + Call(100000, 1) +
                               "conv.v.d\nadd.d.d\nconv.d.v\nret.v\n";
    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(source, &errors)) {
        state.SkipWithError(errors.c_str());
        return;
    }
    const vmbench::ScriptTable scripts(image, {{"fib", 1}});

    for (auto _ : state) {
        RValue result;
        // A run that returned nothing would stay undefined and fail the check below.
        RValue_SetUndefined(&result);
        Code_Execute(nullptr, nullptr, image.Code(), &result);
        if (ResultNumber(result) != 17711.0) {
            state.SkipWithError("fib(22) gave a wrong result");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * 57313, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ScriptCallFib)->Unit(benchmark::kMillisecond);

void BM_BuiltinCall(benchmark::State& state)
{
    MemoryManager::EnablePools();
    const int32_t add = vmbench::RegisterBuiltin("bench_add", BenchAdd);
    constexpr int64_t kCalls = 1000000;
    // The counter stays on the stack as an integer: dup.i feeds the comparison a copy, and popz.v
    // drops each call's result so that the counter is on top again for the add.
    const std::string source = "push.i 0\n"
                               "loop: dup.i\n"
                               "push.i " + std::to_string(kCalls) + "\n"
                               "set.i.i imm=0x100\n"
                               "bf done\n"
                               "push.d 2.0\nconv.d.v\npush.d 1.0\nconv.d.v\n" + Call(add, 2) +
                               "popz.v\n"
                               "push.i 1\n"
                               "add.i.i\n"
                               "b loop\n"
                               "done: conv.i.v\n"
                               "ret.v\n";
    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(source, &errors)) {
        state.SkipWithError(errors.c_str());
        return;
    }
    for (auto _ : state) {
        RValue result;
        RValue_SetUndefined(&result);
        Code_Execute(nullptr, nullptr, image.Code(), &result);
        benchmark::DoNotOptimize(result);
    }
    // The time includes the loop's own test, pushes, conversions and add, so the rate is that of a
    // call within this loop.
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCalls, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BuiltinCall)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
