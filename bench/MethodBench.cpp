// Method-call benchmarks:
//  - a loop of 1,000,000 callv of a builtin named by its function id (the
//    cached unbound method, the receiver rules, the native call), reported
//    as calls per second;
//  - a loop of 1,000,000 callv of a script method (frame, locals, return);
//  - VM_CallValue of a script method from native code (one nested run each).
#include <benchmark/benchmark.h>

#include <string>

#include "Platform/MemoryManager.h"
#include "bench/VmBench.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Method.h"
#include "vm/MethodCall.h"
#include "vm/RValue.h"
#include "vm/Script.h"
#include "vm/VMExec.h"

namespace {

void BenchAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, Arg_GetReal(argc, args, 0) + Arg_GetReal(argc, args, 1));
}

constexpr int64_t kCalls = 1000000;

// Counts to kCalls, calling `callee` (pushed by the given text) with two
// arguments and a number receiver each time; then the script body "add".
std::string Loop(const std::string& callee)
{
    return "push.i 0\n"
           "loop: dup.i\n"
           "push.i " + std::to_string(kCalls) + "\n"
           "set.i.i imm=0x100\n"
           "bf done\n"
           "push.d 2.0\nconv.d.v\npush.d 1.0\nconv.d.v\npush.d 0.0\nconv.d.v\n" + callee +
           "call.v argc=2\n"
           "popz.v\n"
           "push.i 1\n"
           "add.i.i\n"
           "b loop\n"
           "done: conv.i.v\n"
           "ret.v\n"
           "add: push.d 3.0\nconv.d.v\nret.v\n";
}

struct ScriptTable {
    CCode* code = nullptr;
    CScript script;
    CScript* table[1] = {&script};
    const char* names[1] = {"add"};
    explicit ScriptTable(qvrun::ProgramImage& image)
    {
        code = new CCode(0x7FFFFFFF);
        CodeRecord* record = new CodeRecord();
        record->bytecode = image.Code()->codeRecord->bytecode;
        record->length = image.Code()->codeRecord->length;
        code->codeRecord = record;
        code->startOffset = image.LabelOffset("add");
        code->argumentCount = 2;
        code->name = "add";
        script.code = code;
        Script_SetTable(1, table, names);
    }
    ~ScriptTable()
    {
        Script_ClearTable();
        Method_Reset();
        delete code;
    }
};

void RunLoop(benchmark::State& state, const std::string& callee)
{
    MemoryManager::EnablePools();
    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(Loop(callee), &errors)) {
        state.SkipWithError(errors.c_str());
        return;
    }
    ScriptTable scripts(image);
    for (auto _ : state) {
        RValue result;
        RValue_SetUndefined(&result);
        Code_Execute(nullptr, nullptr, image.Code(), &result);
        if (RValue_GetReal(&result) != static_cast<double>(kCalls)) {
            state.SkipWithError("the loop did not run to its end");
            break;
        }
    }
    state.counters["calls/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kCalls, benchmark::Counter::kIsRate);
}

void BM_CallvBuiltinId(benchmark::State& state)
{
    const int32_t add = vmbench::RegisterBuiltin("bench_add", BenchAdd);
    RunLoop(state, "push.d " + std::to_string(add) + ".0\nconv.d.v\n");
}
BENCHMARK(BM_CallvBuiltinId)->Unit(benchmark::kMillisecond);

void BM_CallvScript(benchmark::State& state)
{
    RunLoop(state, "push.d 100000.0\nconv.d.v\n");
}
BENCHMARK(BM_CallvScript)->Unit(benchmark::kMillisecond);

void BM_CallValueFromNative(benchmark::State& state)
{
    MemoryManager::EnablePools();
    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(Loop("push.d 100000.0\nconv.d.v\n"), &errors)) {
        state.SkipWithError(errors.c_str());
        return;
    }
    ScriptTable scripts(image);
    RValue callee = RValue_MakeReal(100000);
    RValue args[2] = {RValue_MakeReal(1), RValue_MakeReal(2)};
    for (auto _ : state) {
        RValue result;
        RValue_SetUndefined(&result);
        VM_CallValue(&callee, nullptr, nullptr, 2, args, &result);
        benchmark::DoNotOptimize(result);
    }
    state.counters["calls/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CallValueFromNative);

} // namespace

BENCHMARK_MAIN();
