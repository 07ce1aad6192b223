// Interpreter dispatch: a tight numeric loop, for i < 10,000,000: sum += i,
// written with stack operations only (dup, the dup rotation, typed add and
// set, bf/b). Reports instructions per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "Platform/MemoryManager.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Code.h"
#include "vm/RValue.h"

namespace {

constexpr int64_t kIterations = 10000000;
constexpr int64_t kInstructionsPerIteration = 11;

// Stack at the loop head (top first): i (int32), sum (8 bytes, `sumType`).
std::string LoopProgram(const char* sumType, const char* sumStart)
{
    char text[1024];
    snprintf(text, sizeof text,
             "push.%s %s\n"      // sum
             "push.i 0\n"        // i
             "loop: dup.i\n"
             "push.i %lld\n"
             "set.i.i imm=0x100\n" // i < N
             "bf done\n"
             "dup.i\n"           // i i sum
             "dup.i swap=2,2\n"  // sum i i: the two ints move below the sum
             "add.%s.i\n"        // sum+i i
             "dup.i swap=2,1\n"  // i sum
             "push.i 1\n"
             "add.i.i\n"
             "b loop\n"
             "done: popz.i\n"
             "conv.%s.v\n"
             "ret.v\n",
             sumType, sumStart, static_cast<long long>(kIterations), sumType, sumType);
    return text;
}

void RunLoop(benchmark::State& state, const char* sumType, const char* sumStart, double expected)
{
    MemoryManager::EnablePools();
    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(LoopProgram(sumType, sumStart), &errors)) {
        state.SkipWithError(errors.c_str());
        return;
    }
    for (auto _ : state) {
        RValue result;
        RValue_SetUndefined(&result);
        Code_Execute(nullptr, nullptr, image.Code(), &result);
        const double got = RValue_GetKind(&result) == VALUE_INT64 ? static_cast<double>(result.v64) : result.real;
        if (got != expected) {
            state.SkipWithError("wrong sum");
            return;
        }
        benchmark::DoNotOptimize(result);
    }
    const int64_t instructions = kIterations * kInstructionsPerIteration;
    state.SetItemsProcessed(state.iterations() * instructions);
    state.counters["instr/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_SumLoopInt64(benchmark::State& state)
{
    RunLoop(state, "l", "0", 49999995000000.0);
}
BENCHMARK(BM_SumLoopInt64)->Unit(benchmark::kMillisecond);

void BM_SumLoopDouble(benchmark::State& state)
{
    RunLoop(state, "d", "0.0", 49999995000000.0);
}
BENCHMARK(BM_SumLoopDouble)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
