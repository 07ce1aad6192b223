// Interpreter benchmarks, each a single code entry whose loops are branches:
//  - a tight numeric loop, for i < 10,000,000: sum += i, with stack
//    operations only (dup, the dup rotation, typed add and set, bf/b);
//  - the same loop over variables: locals (push.v / push.l.v and pop.v.v)
//    and self variables of a struct self;
//  - read and write of a field of a struct held in a local;
//  - fill and sum of a 1,000,000-element array held in a local.
// Each reports instructions per second; the variable loops also report loop
// iterations per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "Platform/MemoryManager.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Code.h"
#include "vm/RValue.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"

namespace {

constexpr int64_t kIterations = 10000000;
constexpr int64_t kInstructionsPerIteration = 11;
constexpr int64_t kArrayLength = 1000000;

// Sum of 0 .. n-1.
constexpr double SumBelow(int64_t n) { return static_cast<double>(n) * static_cast<double>(n - 1) / 2; }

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

double ResultNumber(const RValue& result)
{
    switch (RValue_GetKind(&result)) {
    case VALUE_INT64: return static_cast<double>(result.v64);
    case VALUE_REAL: return result.real;
    default: return -1;
    }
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
        if (ResultNumber(result) != expected) {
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
    RunLoop(state, "l", "0", SumBelow(kIterations));
}
BENCHMARK(BM_SumLoopInt64)->Unit(benchmark::kMillisecond);

void BM_SumLoopDouble(benchmark::State& state)
{
    RunLoop(state, "d", "0.0", SumBelow(kIterations));
}
BENCHMARK(BM_SumLoopDouble)->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------
// Programs over variables

// The variable tables the programs need: built-in table (empty), name
// tables, the global object, and the user slots the programs name.
struct VariableSetup {
    int32_t i, sum, s, x, a;
    VariableSetup()
    {
        g_VariableNamesV15 = true;
        Variable_BuiltIn_Init(nullptr, nullptr);
        Variable_InitNameTables(0, 0);
        Variable_Global_ResetFlags();
        Variable_Global_Init();
        i = Variable_GetOrAddSlot("i");
        sum = Variable_GetOrAddSlot("sum");
        s = Variable_GetOrAddSlot("s");
        x = Variable_GetOrAddSlot("x");
        a = Variable_GetOrAddSlot("a");
    }
};

const VariableSetup& Vars()
{
    static const VariableSetup setup;
    return setup;
}

// "$slot$ scope=<scope>" for the assembler.
std::string Ref(int32_t slot, const char* scope)
{
    return "$" + std::to_string(slot) + "$ scope=" + scope;
}

// Source builder with "{i}", "{sum}", ... standing for references.
std::string Expand(std::string text, const char* scope)
{
    const VariableSetup& v = Vars();
    const struct {
        const char* key;
        std::string ref;
    } keys[] = {
        {"{i}", Ref(v.i, scope)},       {"{sum}", Ref(v.sum, scope)}, {"{s}", Ref(v.s, scope)},
        {"{a}", Ref(v.a, scope)},       {"{x}", Ref(v.x, "instance")}, {"{self.s}", Ref(v.s, "self")},
        {"{i.l}", "$" + std::to_string(v.i) + "$"}, {"{sum.l}", "$" + std::to_string(v.sum) + "$"},
    };
    for (const auto& k : keys) {
        for (size_t at = text.find(k.key); at != std::string::npos; at = text.find(k.key, at))
            text.replace(at, strlen(k.key), k.ref);
    }
    return text;
}

std::string Number(int64_t n) { return std::to_string(n); }

// Runs `source` for `self` once per benchmark iteration (fresh locals each
// run) and checks the returned number.
void RunVariableProgram(benchmark::State& state, const std::string& source, int32_t locals, CScriptObject* self,
                        double expected, int64_t loopIterations, int64_t instructions)
{
    MemoryManager::EnablePools();
    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(source, &errors, 17, 0, locals)) {
        state.SkipWithError(errors.c_str());
        return;
    }
    for (auto _ : state) {
        RValue result;
        RValue_SetUndefined(&result);
        VM_Exec(image.Code(), self, self, &result, nullptr, 0, nullptr);
        const double got = ResultNumber(result);
        RValue_Free(&result);
        if (got != expected) {
            state.SkipWithError(("wrong result " + std::to_string(got)).c_str());
            return;
        }
    }
    state.SetItemsProcessed(state.iterations() * instructions);
    state.counters["instr/s"] =
        benchmark::Counter(static_cast<double>(instructions), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["loops/s"] =
        benchmark::Counter(static_cast<double>(loopIterations), benchmark::Counter::kIsIterationInvariantRate);
}

// for i < N: sum += i over `scope` variables. `pushI` / `pushSum` read them
// (push.v, or the push.l fast form for locals). 13 instructions a loop.
std::string VariableSumProgram(const char* pushI, const char* pushSum)
{
    return "push.i 0\npop.v.i {sum}\n"
           "push.i 0\npop.v.i {i}\n"
           "loop: " + std::string(pushI) + "\npush.i " + Number(kIterations) + "\nset.i.v imm=0x100\nbf done\n" +
           pushSum + "\n" + pushI + "\nadd.v.v\npop.v.v {sum}\n" +
           pushI + "\npush.i 1\nadd.i.v\npop.v.v {i}\n"
           "b loop\n"
           "done: " + pushSum + "\nret.v\n";
}
constexpr int64_t kVariableLoopInstructions = 13;
constexpr int64_t kVariableLoopSetup = 4 + 4 + 2; // init, the final test, result

void BM_SumLoopLocals(benchmark::State& state)
{
    const std::string source = Expand(VariableSumProgram("push.v {i}", "push.v {sum}"), "local");
    RunVariableProgram(state, source, 2, nullptr, SumBelow(kIterations), kIterations,
                       kIterations * kVariableLoopInstructions + kVariableLoopSetup);
}
BENCHMARK(BM_SumLoopLocals)->Unit(benchmark::kMillisecond);

void BM_SumLoopLocalsFastPush(benchmark::State& state)
{
    const std::string source = Expand(VariableSumProgram("push.l.v {i.l}", "push.l.v {sum.l}"), "local");
    RunVariableProgram(state, source, 2, nullptr, SumBelow(kIterations), kIterations,
                       kIterations * kVariableLoopInstructions + kVariableLoopSetup);
}
BENCHMARK(BM_SumLoopLocalsFastPush)->Unit(benchmark::kMillisecond);

void BM_SumLoopSelf(benchmark::State& state)
{
    Vars();
    CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    const std::string source = Expand(VariableSumProgram("push.v {i}", "push.v {sum}"), "self");
    RunVariableProgram(state, source, 0, self, SumBelow(kIterations), kIterations,
                       kIterations * kVariableLoopInstructions + kVariableLoopSetup);
}
BENCHMARK(BM_SumLoopSelf)->Unit(benchmark::kMillisecond);

// s = self.s (a struct) into a local; s.x = 0; for i < N: s.x = s.x + i.
// 15 instructions a loop: the field read and the field write each take the
// struct from the local.
void BM_StructFieldLoop(benchmark::State& state)
{
    const VariableSetup& v = Vars();
    CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    CScriptObject* s = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    self->AddObjectAt(v.s, s, 0);
    const std::string source = Expand(
        "push.v {self.s}\npop.v.v {s}\n"
        "push.i 0\npush.v {s}\npop.v.i {x}\n"
        "push.i 0\npop.v.i {i}\n"
        "loop: push.v {i}\npush.i " + Number(kIterations) + "\nset.i.v imm=0x100\nbf done\n"
        "push.v {s}\npush.v {x}\npush.v {i}\nadd.v.v\npush.v {s}\npop.v.v {x}\n"
        "push.v {i}\npush.i 1\nadd.i.v\npop.v.v {i}\n"
        "b loop\n"
        "done: push.v {s}\npush.v {x}\nret.v\n",
        "local");
    RunVariableProgram(state, source, 2, self, SumBelow(kIterations), kIterations, kIterations * 15 + 16);
}
BENCHMARK(BM_StructFieldLoop)->Unit(benchmark::kMillisecond);

// A local array: for i < M: a[i] = i; then for i < M: sum += a[i].
// 13 instructions a fill step, 15 a sum step. With `presize` the program
// first writes a[M-1] = 0 (one growth to the full length), as a script that
// knows the size would. Without it every store past the end grows the
// array by one slot; the storage keeps room in reserve, so growing costs
// amortised constant time a store.
void RunArrayFillSum(benchmark::State& state, bool presize)
{
    const int64_t length = state.range(0);
    const std::string m = Number(length);
    const std::string prefix = presize ? "push.i 0\npush.i " + Number(length - 1) + "\npop.v.i {a} index\n" : "";
    const std::string source = Expand(
        prefix +
        "push.i 0\npop.v.i {i}\n"
        "fill: push.v {i}\npush.i " + m + "\nset.i.v imm=0x100\nbf summing\n"
        "push.v {i}\npush.v {i}\nconv.v.i\npop.v.v {a} index\n"
        "push.v {i}\npush.i 1\nadd.i.v\npop.v.v {i}\n"
        "b fill\n"
        "summing: push.i 0\npop.v.i {sum}\npush.i 0\npop.v.i {i}\n"
        "loop: push.v {i}\npush.i " + m + "\nset.i.v imm=0x100\nbf done\n"
        "push.v {sum}\npush.v {i}\nconv.v.i\npush.v {a} index\nadd.v.v\npop.v.v {sum}\n"
        "push.v {i}\npush.i 1\nadd.i.v\npop.v.v {i}\n"
        "b loop\n"
        "done: push.v {sum}\nret.v\n",
        "local");
    RunVariableProgram(state, source, 3, nullptr, SumBelow(length), length * 2,
                       length * (13 + 15) + 20 + (presize ? 3 : 0));
}

void BM_ArrayFillSum(benchmark::State& state) { RunArrayFillSum(state, false); }
BENCHMARK(BM_ArrayFillSum)->Arg(10000)->Arg(kArrayLength)->Unit(benchmark::kMillisecond);

void BM_ArrayFillSumPresized(benchmark::State& state) { RunArrayFillSum(state, true); }
BENCHMARK(BM_ArrayFillSumPresized)->Arg(kArrayLength)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
