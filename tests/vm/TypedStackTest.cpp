// The typed stack forms the interpreter loop runs inline (dup and its swap
// forms on raw entries, add/sub/mul of .d/.i/.l entries, set.i.i, an int
// constant with the arithmetic or the test after it) and the counted loop
// kept on the value stack whose whole rounds run at once: each program runs
// once as predecoded and once with the handlers standing in for those forms,
// and both runs must leave the same entries bit for bit, the same branch
// count and pumps, and the same reports.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tests/vm/InterpreterHarness.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/VMExec.h"
#include "vm/VMHandlers.h"

namespace {

using vmtest::g_Captured;

// The handlers, behind another address: predecode then picks no loop kind
// of its own for them and every instruction runs its handler.
QV_HANDLER(ViaDup) { return DoDup(word, sp, operand, ctx); }
QV_HANDLER(ViaAdd) { return DoAdd(word, sp, operand, ctx); }
QV_HANDLER(ViaSub) { return DoSub(word, sp, operand, ctx); }
QV_HANDLER(ViaMul) { return DoMul(word, sp, operand, ctx); }
QV_HANDLER(ViaSet) { return DoSet(word, sp, operand, ctx); }

int g_Pumps = 0;
void CountPumps() { ++g_Pumps; }

struct Report {
    std::string message;
    int32_t instruction;
    bool operator==(const Report&) const = default;
};
std::vector<Report> g_Reports;
void RaiseAt(const VMErrorReport& report)
{
    g_Reports.push_back({report.message, g_CurrentContext != nullptr ? g_CurrentContext->currentInstruction : -1});
    throw vmtest::ErrorStop{report.message};
}
bool OnTheMainThread() { return true; }

struct StackEntry {
    uint32_t type;
    std::array<uint8_t, 16> bytes;
    bool operator==(const StackEntry&) const = default;
};

struct Outcome {
    bool ran = false;
    std::vector<StackEntry> captured;
    uint32_t branches = 0;
    int pumps = 0;
    std::vector<Report> reports;
    uint8_t kind = VMF_HANDLER; // of the instruction at the label asked for
};

class TypedStack : public vmtest::VMTest {
protected:
    // Runs `program` from branch count `start`; `viaHandlers`: with the
    // stand-ins above. The kind is the loop kind of the instruction at
    // `label` as predecoded.
    Outcome RunOnce(const std::string& program, bool viaHandlers, const std::string& label, uint32_t start = 0)
    {
        if (viaHandlers) {
            g_VMBaseHandlers[VMH_DUP] = ViaDup;
            g_VMBaseHandlers[VMH_ADD] = ViaAdd;
            g_VMBaseHandlers[VMH_SUB] = ViaSub;
            g_VMBaseHandlers[VMH_MUL] = ViaMul;
            g_VMBaseHandlers[VMH_SET] = ViaSet;
        }
        VM_SetErrorThrowHook(RaiseAt, OnTheMainThread);
        void (*const savedHook)() = g_ProcessMessagesHook;
        g_ProcessMessagesHook = CountPumps;
        g_Pumps = 0;
        g_Reports.clear();
        g_Captured.clear();
        m_image.Clear();
        Outcome out;
        if (CCode* code = Load(program)) {
            g_BranchCount = start;
            RValue result;
            RValue_SetUndefined(&result);
            try {
                Code_Execute(nullptr, nullptr, code, &result);
                out.ran = true;
            } catch (const vmtest::ErrorStop&) {
            }
            out.branches = g_BranchCount - start;
            const CodeRecord* const record = code->codeRecord;
            const int32_t at = m_image.LabelOffset(label);
            if (at >= 0 && record->loopTables != nullptr && record->loopTables->fastOps != nullptr)
                out.kind = record->loopTables->fastOps[record->offsetMap[at / 4]];
        }
        out.pumps = g_Pumps;
        out.reports = g_Reports;
        for (const vmtest::Captured& c : g_Captured) {
            StackEntry e{c.type, {}};
            memcpy(e.bytes.data(), c.bytes, 16);
            out.captured.push_back(e);
        }
        g_ProcessMessagesHook = savedHook;
        g_VMBaseHandlers[VMH_DUP] = DoDup;
        g_VMBaseHandlers[VMH_ADD] = DoAdd;
        g_VMBaseHandlers[VMH_SUB] = DoSub;
        g_VMBaseHandlers[VMH_MUL] = DoMul;
        g_VMBaseHandlers[VMH_SET] = DoSet;
        return out;
    }
};

} // namespace

namespace {

// The result a run captured, by its place.
double RealAt(const Outcome& o, size_t k)
{
    double v = 0;
    if (k < o.captured.size()) memcpy(&v, o.captured[k].bytes.data(), 8);
    return v;
}
int64_t LongAt(const Outcome& o, size_t k)
{
    int64_t v = 0;
    if (k < o.captured.size()) memcpy(&v, o.captured[k].bytes.data(), 8);
    return v;
}
int32_t IntAt(const Outcome& o, size_t k)
{
    int32_t v = 0;
    if (k < o.captured.size()) memcpy(&v, o.captured[k].bytes.data(), 4);
    return v;
}

void ExpectSame(const Outcome& fused, const Outcome& plain)
{
    EXPECT_EQ(fused.ran, plain.ran);
    EXPECT_EQ(fused.captured, plain.captured);
    EXPECT_EQ(fused.branches, plain.branches);
    EXPECT_EQ(fused.pumps, plain.pumps);
    EXPECT_EQ(fused.reports, plain.reports);
}

// Each straight-line program ends with captures of what it left; the
// instruction at label "at" must run as `kind`.
TEST_F(TypedStack, InlineFormsMatchTheirHandlers)
{
    const std::string nan = vmtest::RealText(std::numeric_limits<double>::quiet_NaN());
    struct Case {
        const char* name;
        std::string program;
        uint8_t kind;      // VMF_HANDLER: forms the loop leaves to the handler
        bool runs = true;  // false: the handler reports
    };
    const std::string capI = "push.g.v $2$\n", capD = "push.g.v $0$\n", capL = "push.g.v $3$\n";
    const std::string capF = "push.g.v $1$\n", capB = "push.g.v $4$\n";
    // After a test and branch: which way it went, and the int below.
    const std::string flag = "push.i 1\nb end\nno: push.i 0\nend: " + capI + capI;
    auto arith = [&](const char* op, const char* lt, const std::string& l, const char* rt, const std::string& r,
                     const std::string& cap) {
        return std::string("push.") + lt + " " + l + "\npush." + rt + " " + r + "\nat: " + op + "." + rt + "." + lt +
               "\n" + cap;
    };
    const Case cases[] = {
        {"dup.i", "push.i -5\nat: dup.i\n" + capI + capI, VMF_DUP_I},
        {"dup.f", "push.f 1.5\nat: dup.f\n" + capF + capF, VMF_DUP_I},
        {"dup.b", "push.b true\nat: dup.b\n" + capB + capB, VMF_DUP_I},
        {"dup.d of a NaN", "push.d " + nan + "\nat: dup.d\n" + capD + capD, VMF_DUP_8},
        {"dup.l", "push.l -9000000000\nat: dup.l\n" + capL + capL, VMF_DUP_8},
        {"swap 1,1", "push.i 1\npush.i 2\nat: dup.i swap=1,1\n" + capI + capI, VMF_DUP_SWAP_I},
        {"swap 2,1 (a double below an int)", "push.i 7\npush.d 2.5\nat: dup.i swap=2,1\n" + capI + capD,
         VMF_DUP_SWAP_I},
        {"swap 1,2", "push.d 2.5\npush.i 7\nat: dup.i swap=1,2\n" + capD + capI, VMF_DUP_SWAP_I},
        {"swap 2,2", "push.l 3\npush.i 1\npush.i 2\nat: dup.i swap=2,2\n" + capL + capI + capI, VMF_DUP_SWAP_I},
        {"swap 3,4", "push.i 1\npush.i 2\npush.i 3\npush.i 4\npush.i 5\npush.i 6\npush.i 7\nat: dup.i swap=3,4\n" +
                         capI + capI + capI + capI + capI + capI + capI,
         VMF_DUP_SWAP_I},
        {"swap 5,4 (past the inline form's few)", "push.i 1\npush.i 2\npush.i 3\npush.i 4\npush.i 5\npush.i 6\n"
                                                  "push.i 7\npush.i 8\npush.i 9\nat: dup.i swap=5,4\n" +
                                                      capI + capI + capI + capI + capI + capI + capI + capI + capI,
         VMF_DUP_SWAP_I},
        {"dup.i of two values", "push.i 1\npush.i 2\nat: dup.i imm=1\n" + capI + capI + capI + capI, VMF_HANDLER},
        {"swap of doubles reports", "push.d 1.0\npush.d 2.0\nat: dup.d swap=1,1\n" + capD + capD, VMF_HANDLER, false},
        {"add of a float reports", arith("add", "i", "1", "f", "1.5", capD), VMF_HANDLER, false},
        {"swap 0,3 moves nothing", "push.i 1\npush.i 2\npush.i 3\nat: dup.i swap=0,3\n" + capI + capI + capI,
         VMF_DUP_SWAP_I},
        {"add.i.i wraps", arith("add", "i", "2147483647", "i", "1", capI), VMF_ARITH_II},
        {"sub.i.i wraps", arith("sub", "i", "-2147483648", "i", "1", capI), VMF_ARITH_II},
        {"mul.i.i wraps", arith("mul", "i", "65536", "i", "65537", capI), VMF_ARITH_II},
        {"add int32 + real", arith("add", "i", "3", "d", "0.25", capD), VMF_ARITH_RAW},
        {"sub real - int32", arith("sub", "d", "0.25", "i", "3", capD), VMF_ARITH_RAW},
        {"sub int32 - real", arith("sub", "i", "3", "d", "0.25", capD), VMF_ARITH_RAW},
        {"mul int32 * NaN", arith("mul", "i", "3", "d", nan, capD), VMF_ARITH_RAW},
        {"add int64 + int32 wraps", arith("add", "l", "9223372036854775807", "i", "1", capL), VMF_ARITH_RAW},
        {"sub int32 - int64", arith("sub", "i", "-1", "l", "9223372036854775807", capL), VMF_ARITH_RAW},
        {"mul int64 * int64 wraps", arith("mul", "l", "4294967296", "l", "4294967297", capL), VMF_ARITH_RAW},
        {"add int64 + real", arith("add", "l", "9007199254740993", "d", "0.0", capD), VMF_ARITH_RAW},
        {"mul real * int64", arith("mul", "d", "-0.0", "l", "5", capD), VMF_ARITH_RAW},
        {"sub real - real", arith("sub", "d", "inf", "d", "inf", capD), VMF_ARITH_RAW},
        {"set lt across the whole range", "push.i -2147483648\npush.i 2147483647\nat: set.i.i imm=0x100\n" + capI,
         VMF_SET_II},
        {"set gt across the whole range", "push.i 2147483647\npush.i -2147483648\nat: set.i.i imm=0x600\n" + capI,
         VMF_SET_II},
        {"set eq, ne, le, ge", "push.i 4\npush.i 4\nat: set.i.i imm=0x300\n" + capI +
                                   "push.i 4\npush.i 4\nset.i.i imm=0x400\n" + capI +
                                   "push.i 5\npush.i 4\nset.i.i imm=0x200\n" + capI +
                                   "push.i 5\npush.i 4\nset.i.i imm=0x500\n" + capI,
         VMF_SET_II},
        {"constant then add", "push.i 2147483647\nat: push.i.e 1\nadd.i.i\n" + capI, VMF_INT_ARITH_IMM},
        {"constant operand then sub", "push.i 5\nat: push.i -2147483648\nsub.i.i\n" + capI, VMF_INT_ARITH_IMM},
        {"constant then mul", "push.i -3\nat: push.i.e 7\nmul.i.i\n" + capI, VMF_INT_ARITH_IMM},
        {"constant test, bf taken", "push.i 9\npush.i 10\nat: push.i 10\nset.i.i imm=0x100\nbf no\n" + flag,
         VMF_INT_TEST_BRANCH},
        {"constant test, bf not taken", "push.i 8\npush.i 9\nat: push.i.e 10\nset.i.i imm=0x100\nbf no\n" + flag,
         VMF_INT_TEST_BRANCH},
        {"constant test, bt taken", "push.i 8\npush.i 10\nat: push.i.e 10\nset.i.i imm=0x300\nbt no\n" + flag,
         VMF_INT_TEST_BRANCH},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = c.program + "exit.i\n";
        const Outcome plain = RunOnce(program, true, "at");
        const Outcome fused = RunOnce(program, false, "at");
        ASSERT_EQ(plain.ran, c.runs) << (plain.reports.empty() ? "" : plain.reports.back().message);
        if (c.kind != VMF_HANDLER) EXPECT_NE(plain.kind, c.kind);
        EXPECT_EQ(fused.kind, c.kind);
        ExpectSame(fused, plain);
    }
    // A few of the numbers themselves: the agreement is not a shared mistake.
    Outcome o = RunOnce(arith("add", "i", "2147483647", "i", "1", capI) + "exit.i\n", false, "at");
    EXPECT_EQ(IntAt(o, 0), INT32_MIN);
    o = RunOnce(arith("sub", "i", "3", "d", "0.25", capD) + "exit.i\n", false, "at");
    EXPECT_EQ(RealAt(o, 0), 2.75);
    o = RunOnce(arith("mul", "l", "4294967296", "l", "4294967297", capL) + "exit.i\n", false, "at");
    EXPECT_EQ(LongAt(o, 0), 4294967296);
    o = RunOnce("push.i 1\npush.i 2\npush.i 3\npush.i 4\npush.i 5\npush.i 6\npush.i 7\nat: dup.i swap=3,4\n" + capI +
                    capI + capI + capI + capI + capI + capI + "exit.i\n",
                false, "at");
    ASSERT_EQ(o.captured.size(), 7u);
    const int32_t rotated[] = {4, 3, 2, 1, 7, 6, 5};
    for (size_t k = 0; k < 7; ++k) EXPECT_EQ(IntAt(o, k), rotated[k]) << k;
    o = RunOnce("push.i -2147483648\npush.i 2147483647\nat: set.i.i imm=0x100\n" + capI + "exit.i\n", false, "at");
    EXPECT_EQ(IntAt(o, 0), 1);
}

// The loop of a sum and an int32 counter kept on the value stack.
struct Loop {
    const char* sumType;   // d, l or i
    std::string sumStart;
    const char* sumOp;     // add, sub or mul
    int32_t counterStart;
    std::string bound;     // the test's int constant
    const char* compare;   // set.i.i's immediate
    const char* branch;    // bf or bt
    std::string step;      // the step's int constant
    const char* stepOp;    // add or sub
};

std::string LoopText(const Loop& l, const std::string& entry = "")
{
    const bool narrow = std::string(l.sumType) == "i";
    const char* const units = narrow ? "1" : "2";
    const char* const capture = narrow ? "2" : std::string(l.sumType) == "d" ? "0" : "3";
    return std::string("push.") + l.sumType + " " + l.sumStart + "\npush.i " + std::to_string(l.counterStart) + "\n" +
           entry + "loop: dup.i\n" + l.bound + "\nset.i.i imm=" + l.compare + "\n" + l.branch + " done\n" +
           "body: dup.i\ndup.i swap=2," + units + "\n" + l.sumOp + "." + l.sumType + ".i\ndup.i swap=" + units +
           ",1\n" + l.step + "\n" + l.stepOp + ".i.i\nb loop\n" + "done: push.g.v $2$\npush.g.v $" + capture +
           "$\nexit.i\n";
}

TEST_F(TypedStack, StackLoopRoundsMatchTheUnfusedLoop)
{
    const std::string nan = vmtest::RealText(std::numeric_limits<double>::quiet_NaN());
    const struct {
        const char* name;
        Loop loop;
    } cases[] = {
        {"real sum, i < 5000 (three batches)", {"d", "0.5", "add", 0, "push.i 5000", "0x100", "bf", "push.i.e 1", "add"}},
        {"int64 sum wraps", {"l", "9223372036854775000", "add", 0, "push.i 100", "0x100", "bf", "push.i.e 1", "add"}},
        {"int32 sum wraps", {"i", "2147483000", "add", 0, "push.i 100", "0x100", "bf", "push.i.e 1", "add"}},
        {"int32 product wraps", {"i", "3", "mul", 1, "push.i 40", "0x100", "bf", "push.i.e 1", "add"}},
        {"int64 product", {"l", "1", "mul", 1, "push.i.e 30", "0x200", "bf", "push.i.e 1", "add"}},
        {"real sub (counter minus sum)", {"d", "0.0", "sub", 0, "push.i 77", "0x100", "bf", "push.i.e 1", "add"}},
        {"NaN sum stays NaN", {"d", nan, "add", 0, "push.i 10", "0x100", "bf", "push.i.e 1", "add"}},
        {"real product overflows to inf", {"d", "1e300", "mul", 2, "push.i 50", "0x100", "bf", "push.i.e 1", "add"}},
        {"counting down by 3, i > -7", {"d", "0.0", "add", 20, "push.i.e -7", "0x600", "bf", "push.i.e 3", "sub"}},
        {"i >= bound by an operand", {"l", "0", "sub", 100, "push.i -100", "0x500", "bf", "push.i 7", "sub"}},
        {"leave by bt on eq", {"d", "0.0", "add", 0, "push.i 1000", "0x300", "bt", "push.i.e 1", "add"}},
        {"counter wraps past int32 max, i != bound",
         {"l", "0", "add", 2147483640, "push.i -2147483640", "0x400", "bt", "push.i.e 2", "add"}},
        {"the test leaves at once", {"d", "1.0", "add", 10, "push.i 10", "0x100", "bf", "push.i.e 1", "add"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string program = LoopText(c.loop);
        const Outcome plain = RunOnce(program, true, "loop");
        const Outcome fused = RunOnce(program, false, "loop");
        ASSERT_TRUE(plain.ran) << (plain.reports.empty() ? "" : plain.reports.back().message);
        EXPECT_EQ(plain.kind, VMF_HANDLER);
        EXPECT_EQ(fused.kind, VMF_STACK_LOOP_B);
        ExpectSame(fused, plain);
    }
    // The numbers themselves for the first cases.
    Outcome o = RunOnce(LoopText(cases[0].loop), false, "loop");
    EXPECT_EQ(IntAt(o, 0), 5000);
    EXPECT_EQ(RealAt(o, 1), 0.5 + 5000.0 * 4999.0 / 2);
    EXPECT_EQ(o.branches, 2u * 5000 + 1);
    o = RunOnce(LoopText(cases[1].loop), false, "loop");
    EXPECT_EQ(static_cast<uint64_t>(LongAt(o, 1)), 9223372036854775000u + 4950u);
    o = RunOnce(LoopText(cases[2].loop), false, "loop");
    EXPECT_EQ(IntAt(o, 1), static_cast<int32_t>(2147483000u + 4950u));
}

// Every 4096th branch pumps: from an even count it is always the back
// branch, from an odd one the test; from 4094 and 4095 the first round
// meets it. The rounds stop short of it and the pieces take it.
TEST_F(TypedStack, StackLoopCountsBranchesAndPumps)
{
    const Loop loop{"d", "0.0", "add", 0, "push.i 10000", "0x100", "bf", "push.i.e 1", "add"};
    const struct {
        uint32_t start;
        int pumps;
    } starts[] = {{0u, 4}, {1u, 4}, {4094u, 5}, {4095u, 5}, {8191u, 5}};
    for (const auto [start, pumps] : starts) {
        SCOPED_TRACE(start);
        const Outcome plain = RunOnce(LoopText(loop), true, "loop", start);
        const Outcome fused = RunOnce(LoopText(loop), false, "loop", start);
        ASSERT_TRUE(fused.ran);
        EXPECT_EQ(fused.kind, VMF_STACK_LOOP_B);
        ExpectSame(fused, plain);
        EXPECT_EQ(fused.branches, 20001u);
        EXPECT_EQ(fused.pumps, pumps);
        EXPECT_EQ(RealAt(fused, 1), 10000.0 * 9999.0 / 2);
    }
}

// A jump into the middle of the loop (its body, past the test) runs the
// pieces from there, and the rounds after it run whole.
TEST_F(TypedStack, JumpIntoTheStackLoopsBody)
{
    const Loop loop{"d", "100.0", "add", 50, "push.i 60", "0x100", "bf", "push.i.e 1", "add"};
    const std::string program = LoopText(loop, "b body\n");
    const Outcome plain = RunOnce(program, true, "loop");
    const Outcome fused = RunOnce(program, false, "loop");
    ASSERT_TRUE(fused.ran);
    EXPECT_EQ(fused.kind, VMF_STACK_LOOP_B);
    ExpectSame(fused, plain);
    EXPECT_EQ(RealAt(fused, 1), 100.0 + (50 + 59) * 10 / 2);
}

// Loops the whole-round kind does not take run as their pieces: a sum held
// in a variable (whose undefined value add refuses, reported at the add with
// the branches counted so far), a step by mul, and swaps that do not keep
// the sum below the counter.
TEST_F(TypedStack, LoopsOutsideTheKindRunAsPieces)
{
    RValue undefined;
    RValue_SetUndefined(&undefined);
    const std::string variableSum = "push.l.v $" + std::to_string(AddValue(undefined)) +
                                    "$\npush.i 0\nloop: dup.i\npush.i 10\nset.i.i imm=0x100\nbf done\n"
                                    "body: dup.i\ndup.i swap=2,4\nbad: add.v.i\ndup.i swap=4,1\npush.i.e 1\n"
                                    "add.i.i\nb loop\ndone: push.g.v $2$\npush.g.v $5$\nexit.i\n";
    Outcome plain = RunOnce(variableSum, true, "loop");
    Outcome fused = RunOnce(variableSum, false, "loop");
    EXPECT_FALSE(fused.ran);
    EXPECT_EQ(fused.kind, VMF_DUP_I);
    ExpectSame(fused, plain);
    ASSERT_FALSE(fused.reports.empty());
    EXPECT_EQ(fused.reports.back().message, "DoAdd :1: undefined value");
    EXPECT_EQ(fused.reports.back().instruction, m_image.LabelOffset("bad"));
    EXPECT_EQ(fused.branches, 1u) << "the test that stayed";

    const Loop stepByMul{"d", "0.0", "add", 1, "push.i 1000", "0x100", "bf", "push.i.e 3", "mul"};
    const Loop wrongSwap{"l", "0", "add", 0, "push.i 10", "0x100", "bf", "push.i.e 1", "add"};
    std::string swapped = LoopText(wrongSwap);
    swapped.replace(swapped.find("swap=2,2"), 8, "swap=2,1");
    // The back branch goes to a capture before the test: every round
    // captures, so the rounds cannot run whole.
    std::string elsewhere = LoopText(stepByMul);
    elsewhere.replace(elsewhere.find("push.i.e 3\nmul"), 14, "push.i.e 3\nadd");
    elsewhere.replace(elsewhere.find("loop: "), 6, "pre: push.i.e 5\npush.g.v $2$\nloop: ");
    elsewhere.replace(elsewhere.find("b loop"), 6, "b pre");
    for (const std::string& text : {LoopText(stepByMul), swapped, elsewhere}) {
        plain = RunOnce(text, true, "loop");
        fused = RunOnce(text, false, "loop");
        EXPECT_EQ(fused.kind, VMF_DUP_I);
        ExpectSame(fused, plain);
    }
}

// The pieces of a sequence push below the entries they start from; where
// that would take the stack under its low-water mark the block grows before
// the deeper piece. The sequences run as pieces there, so the block grows at
// the same instruction: swept over the depths around the mark.
TEST_F(TypedStack, SequencesGrowTheStackWhereTheirPiecesWould)
{
    vmtest::g_Probes.clear();
    ASSERT_TRUE(RunOnce("push.b.v $0$\nexit.i\n", false, "").ran);
    ASSERT_EQ(vmtest::g_Probes.size(), 1u);
    const int64_t room = vmtest::g_Probes[0].stackSize - vmtest::g_Probes[0].spFromEnd; // above the block's start
    const int32_t blockSize = vmtest::g_Probes[0].stackSize;
    const std::string probe = "push.b.v $0$\n";
    std::string loop = LoopText({"d", "0.0", "add", 0, "push.i 30", "0x100", "bf", "push.i.e 1", "add"});
    loop.replace(loop.find("done: "), 6, "done: " + probe);
    const struct {
        const char* name;
        std::string tail;
        uint8_t kind;
    } tails[] = {
        {"constant test", "push.i.e 1\nat: push.i.e 5\nset.i.i imm=0x100\nbf no\npush.i.e 1\nb end\nno: push.i.e 0\nend: " +
                              probe + "exit.i\n",
         VMF_INT_TEST_BRANCH},
        {"constant arithmetic", "push.i.e 1\nat: push.i.e 5\nadd.i.i\n" + probe + "exit.i\n", VMF_INT_ARITH_IMM},
        {"stack loop", loop, VMF_STACK_LOOP_B},
    };
    const int64_t around = (room - static_cast<int64_t>(VM_STACK_LOW_WATER)) / 4;
    for (const auto& t : tails) {
        SCOPED_TRACE(t.name);
        bool grewOnce = false, keptOnce = false;
        for (int64_t k = around - 8; k <= around + 2; ++k) {
            SCOPED_TRACE(k);
            std::string program;
            for (int64_t n = 0; n < k; ++n) program += "push.i.e 0\n";
            program += t.tail;
            const std::string label = t.kind == VMF_STACK_LOOP_B ? "loop" : "at";
            vmtest::g_Probes.clear();
            const Outcome plain = RunOnce(program, true, label);
            ASSERT_EQ(vmtest::g_Probes.size(), 1u);
            const int32_t plainSize = vmtest::g_Probes[0].stackSize;
            vmtest::g_Probes.clear();
            const Outcome fused = RunOnce(program, false, label);
            ASSERT_EQ(vmtest::g_Probes.size(), 1u);
            EXPECT_EQ(fused.kind, t.kind);
            EXPECT_EQ(vmtest::g_Probes[0].stackSize, plainSize);
            ExpectSame(fused, plain);
            (plainSize > blockSize ? grewOnce : keptOnce) = true;
        }
        EXPECT_TRUE(grewOnce && keptOnce) << "the sweep crosses the mark";
    }
}

} // namespace
