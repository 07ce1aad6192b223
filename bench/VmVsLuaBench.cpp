// The interpreter on the algorithms of bench/lua (bench/vm_vs_lua prints the
// ratios), each as the bytecode a compiler emits for it: typed constant
// pushes, locals and named parameters, script calls by id, callv of a method
// member.
//  - fib(32), recursive through script calls;
//  - for (i = 0; i < 100,000,000; i++) sum += i over locals;
//  - 1,000,000 calls s.add(i) of a method of a struct held in a local;
//  - 1,000,000 calls of a script whose body has a local of its own;
//  - 20,000 appends s = s + "ab" to a local;
//  - fill a[i] = i and sum of a 1,000,000-element array held in a local
//    (grown one store at a time from empty, as on the Lua side).
#include <string>

#include "bench/VmBench.h"
#include "vm/Method.h"
#include "vm/ScriptObject.h"

namespace {

using vmbench::ResultNumber;
using vmbench::Variables;

std::string Num(long long n) { return std::to_string(n); }

// Sum of 0 .. n-1.
constexpr double SumBelow(long long n) { return static_cast<double>(n) * static_cast<double>(n - 1) / 2; }

void BM_Fib32(benchmark::State& state)
{
    // The script's parameter is read as argument 0; fib has no local slots.
    const std::string n = Variables::Get().Argument(0);
    // The entry calls script 0 (id 100000) with 32. In the body, imm=0x100 makes the comparison a
    // less-than: when n < 2 the script returns n, otherwise bf jumps to rec, which adds the
    // results for n - 1 and n - 2. The first result waits on the stack while the second call runs.
    const std::string source = "push.i.e 32\nconv.i.v\ncall.i 100000 argc=1\nret.v\n"
                               "fib: push.v " + n + "\npush.i.e 2\nset.i.v imm=0x100\nbf rec\n"
                               "push.v " + n + "\nret.v\n"
                               "rec: push.v " + n + "\npush.i.e 1\nsub.i.v\ncall.i 100000 argc=1\n"
                               "push.v " + n + "\npush.i.e 2\nsub.i.v\ncall.i 100000 argc=1\n"
                               "add.v.v\nret.v\n";
    qvrun::ProgramImage image;
    // On failure LoadProgram has already marked the benchmark as skipped, so returning is enough.
    if (!vmbench::LoadProgram(state, image, source)) return;
    // Built after the load, because it looks up the label's offset in the assembled image. Being
    // declared later, it is also destroyed before the image whose bytecode its scripts share.
    vmbench::ScriptTable scripts(image, {{"fib", 1}});
    vmbench::RunProgram(state, image, nullptr, [](const RValue& r) {
        return ResultNumber(r) == 2178309.0 ? nullptr : "fib(32) gave a wrong result";
    });
    // The calls made for fib(n) number 2 * fib(n + 1) - 1, the first one included: 3 for fib(2),
    // and 2 * 3524578 - 1 = 7049155 for fib(32).
    state.counters["calls/s"] = benchmark::Counter(7049155, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Fib32)->Unit(benchmark::kMillisecond);

void BM_ForLoop100M(benchmark::State& state)
{
    constexpr long long kN = 100000000;
    const Variables& v = Variables::Get();
    const std::string i = v.Ref("i", "local"), sum = v.Ref("sum", "local");
    // The sum starts as a real and the counter as an integer. The final sum, 4999999950000000, is
    // below 2^53, so a real holds each partial sum exactly and the check can compare with ==.
    const std::string source = "push.d 0.0\npop.v.d " + sum + "\npush.i.e 0\npop.v.i " + i + "\n"
                               "loop: push.l.v " + i + "\npush.i " + Num(kN) + "\nset.i.v imm=0x100\nbf done\n"
                               "push.l.v " + sum + "\npush.l.v " + i + "\nadd.v.v\npop.v.v " + sum + "\n"
                               "push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\n"
                               "b loop\n"
                               "done: push.l.v " + sum + "\nret.v\n";
    qvrun::ProgramImage image;
    // The 2 is the number of local slots of the entry, for i and sum; it has to follow the source
    // when a local is added.
    if (!vmbench::LoadProgram(state, image, source, 2)) return;
    vmbench::RunProgram(state, image, nullptr, [](const RValue& r) {
        return ResultNumber(r) == SumBelow(kN) ? nullptr : "the loop gave a wrong sum";
    });
    // An iteration-invariant rate: the count is multiplied by the iterations and divided by the
    // time, so it is given for one run of the program.
    state.counters["loops/s"] = benchmark::Counter(kN, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ForLoop100M)->Unit(benchmark::kMillisecond);

// self.s = {x: 0, add: function(a) { x = x + a }}; var s = self.s; then the
// calls. The method is bound to s, as a struct literal binds its functions.
void BM_MethodCalls1M(benchmark::State& state)
{
    constexpr long long kM = 1000000;
    const Variables& v = Variables::Get();
    const std::string i = v.Ref("i", "local"), s = v.Ref("s", "local");
    // For each call the stack takes i as the argument, then s twice: reading the member add uses
    // up the upper copy, and the lower one stays as the object to call on. popz.v drops the
    // result, since the method only changes x. The body reaches x by self scope, while the code at
    // done reads it through s.
    const std::string source = "push.v " + v.Ref("s", "self") + "\npop.v.v " + s + "\n"
                               "push.i.e 0\npop.v.i " + i + "\n"
                               "loop: push.l.v " + i + "\npush.i " + Num(kM) + "\nset.i.v imm=0x100\nbf done\n"
                               "push.l.v " + i + "\npush.l.v " + s + "\ndup.v\npush.v " + v.Ref("add", "instance") + "\ncall.v argc=1\npopz.v\n"
                               "push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\n"
                               "b loop\n"
                               "done: push.l.v " + s + "\npush.v " + v.Ref("x", "instance") + "\nret.v\n"
                               "add: push.v " + v.Ref("x", "self") + "\npush.v " + v.Argument(0) + "\nadd.v.v\n"
                               "pop.v.v " + v.Ref("x", "self") + "\nexit.i\n";
    qvrun::ProgramImage image;
    if (!vmbench::LoadProgram(state, image, source, 2)) return;
    vmbench::ScriptTable scripts(image, {{"add", 1}});
    // Clears the method state before the new method is made, and again at the end of the
    // benchmark.
    Method_Reset();
    CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    CScriptObject* holder = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // The program starts from self.s, so the holder must hang on self before the first run.
    self->AddObjectAt(Variable_GetOrAddSlot("s"), holder, 0);
    RValue method;
    RValue_SetUndefined(&method);
    // Script 0 of the table above, the label add, by its function id.
    const RValue id = RValue_MakeReal(100000);
    if (!Method_Make(&method, holder, &id)) {
        state.SkipWithError("no method for the script");
        return;
    }
    // The member gets its own copy, which is why the local value can be freed right after.
    RValue_Copy(holder->GetOrAddSlot(Variable_GetOrAddSlot("add")), &method);
    RValue_Free(&method);
    // A loop of its own in place of RunProgram, because x has to be reset before each run.
    for (auto _ : state) {
        // The method accumulates into x, which outlives a run. Without the reset the second
        // iteration would end at 999999000000, not 499999500000, and the check would fail.
        holder->AddRealAt(Variable_GetOrAddSlot("x"), 0.0);
        RValue result;
        RValue_SetUndefined(&result);
        VM_Exec(image.Code(), self, self, &result, nullptr, 0, nullptr);
        // The number is taken out first, because the result is freed before the comparison.
        const double got = ResultNumber(result);
        RValue_Free(&result);
        if (got != SumBelow(kM)) {
            state.SkipWithError("the calls gave a wrong sum");
            // Leaves the loop without returning, so that Method_Reset below still runs.
            break;
        }
    }
    state.counters["calls/s"] = benchmark::Counter(kM, benchmark::Counter::kIsIterationInvariantRate);
    Method_Reset();
}
BENCHMARK(BM_MethodCalls1M)->Unit(benchmark::kMillisecond);

// sum += f(i) for i < 1,000,000, where f(a) { var t = a + 1; return t; }:
// every call runs a body with a local of its own.
void BM_CallLocals1M(benchmark::State& state)
{
    constexpr long long kM = 1000000;
    const Variables& v = Variables::Get();
    const std::string i = v.Ref("i", "local"), sum = v.Ref("sum", "local"), t = v.Ref("t", "local");
    // The sum is pushed before the argument, so after the call it lies under the result and
    // add.v.v joins the two. The body at f stores a + 1 in its own local t and reads it back, so
    // each call has to set up a slot.
    const std::string source = "push.d 0.0\npop.v.d " + sum + "\npush.i.e 0\npop.v.i " + i + "\n"
                               "loop: push.l.v " + i + "\npush.i " + Num(kM) + "\nset.i.v imm=0x100\nbf done\n"
                               "push.l.v " + sum + "\npush.l.v " + i + "\ncall.i 100000 argc=1\nadd.v.v\npop.v.v " + sum + "\n"
                               "push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\n"
                               "b loop\n"
                               "done: push.l.v " + sum + "\nret.v\n"
                               "f: push.v " + v.Argument(0) + "\npush.i.e 1\nadd.i.v\npop.v.v " + t + "\n"
                               "push.l.v " + t + "\nret.v\n";
    qvrun::ProgramImage image;
    if (!vmbench::LoadProgram(state, image, source, 2)) return;
    // The fields are label, arguments and locals: the script has one slot for t, apart from the
    // two of the entry given to LoadProgram.
    vmbench::ScriptTable scripts(image, {{"f", 1, 1}});
    vmbench::RunProgram(state, image, nullptr, [](const RValue& r) {
        // f(i) is i + 1, so the terms run from 1 to 1,000,000. That is the sum of the numbers
        // below 1,000,001: 500000500000.
        return ResultNumber(r) == SumBelow(kM + 1) ? nullptr : "the calls gave a wrong sum";
    });
    state.counters["calls/s"] = benchmark::Counter(kM, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_CallLocals1M)->Unit(benchmark::kMillisecond);

void BM_StringBuild20k(benchmark::State& state)
{
    constexpr long long kM = 20000;
    const Variables& v = Variables::Get();
    const std::string i = v.Ref("i", "local"), s = v.Ref("s", "local");
    // Each pass pushes s and the constant, joins them and stores the new text back in s, so the
    // text to extend grows by two characters a pass.
    const std::string source = "push.s \"\"\npop.v.s " + s + "\npush.i.e 0\npop.v.i " + i + "\n"
                               "loop: push.l.v " + i + "\npush.i " + Num(kM) + "\nset.i.v imm=0x100\nbf done\n"
                               "push.l.v " + s + "\npush.s \"ab\"\nadd.s.v\npop.v.v " + s + "\n"
                               "push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\n"
                               "b loop\n"
                               "done: push.l.v " + s + "\nret.v\n";
    qvrun::ProgramImage image;
    if (!vmbench::LoadProgram(state, image, source, 2)) return;
    vmbench::RunProgram(state, image, nullptr, [](const RValue& r) {
        // The text is read only when the result is a string. The length test below relies on this:
        // the null test comes first in its condition, so r.str is not touched for another kind.
        const char* text = RValue_GetKind(&r) == VALUE_STRING ? RValue_StringText(&r) : nullptr;
        if (text == nullptr || r.str->length != 2 * kM) return "the text has the wrong length";
        // Length, first and last character stand for the whole text: 40,000 characters, with 'b'
        // at index 39,999.
        return text[0] == 'a' && text[2 * kM - 1] == 'b' ? nullptr : "the text is wrong";
    });
}
BENCHMARK(BM_StringBuild20k)->Unit(benchmark::kMillisecond);

void BM_ArrayFillSum1M(benchmark::State& state)
{
    constexpr long long kM = 1000000;
    const Variables& v = Variables::Get();
    const std::string i = v.Ref("i", "local"), a = v.Ref("a", "local"), sum = v.Ref("sum", "local");
    // For a store the value goes on the stack first and the index on top of it, converted to an
    // integer. Nothing creates the array beforehand: the first store, at index 0, begins it and
    // each later one extends it by one. The second loop starts i again from 0 and reads through
    // the same kind of converted index, with the running sum lying beneath.
    const std::string source = "push.i.e 0\npop.v.i " + i + "\n"
                               "fill: push.l.v " + i + "\npush.i " + Num(kM) + "\nset.i.v imm=0x100\nbf summing\n"
                               "push.l.v " + i + "\npush.l.v " + i + "\nconv.v.i\npop.v.v " + a + " index\n"
                               "push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\n"
                               "b fill\n"
                               "summing: push.d 0.0\npop.v.d " + sum + "\npush.i.e 0\npop.v.i " + i + "\n"
                               "loop: push.l.v " + i + "\npush.i " + Num(kM) + "\nset.i.v imm=0x100\nbf done\n"
                               "push.l.v " + sum + "\npush.l.v " + i + "\nconv.v.i\npush.v " + a + " index\nadd.v.v\n"
                               "pop.v.v " + sum + "\n"
                               "push.l.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\n"
                               "b loop\n"
                               "done: push.l.v " + sum + "\nret.v\n";
    qvrun::ProgramImage image;
    // Three local slots: i, a and sum.
    if (!vmbench::LoadProgram(state, image, source, 3)) return;
    vmbench::RunProgram(state, image, nullptr, [](const RValue& r) {
        // The elements equal their indices, so the sum is that of the numbers below 1,000,000:
        // 499999500000. An element lost or misplaced while the array grew would normally show up
        // here.
        return ResultNumber(r) == SumBelow(kM) ? nullptr : "the array gave a wrong sum";
    });
}
BENCHMARK(BM_ArrayFillSum1M)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
