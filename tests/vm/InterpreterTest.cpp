// The interpreter loop, value stack, frames, code entries and the predecode
// step. Programs are written in the bytecode assembler's syntax.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Platform/MemoryManager.h"
#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/VMHandlers.h"

using namespace vmtest;

namespace {

std::string Repeat(const std::string& line, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i) out += line;
    return out;
}

uint32_t Word(uint8_t opcode, uint32_t type1, uint32_t type2, int32_t immediate)
{
    return Instr_Make(opcode, type1, type2, immediate);
}

std::vector<uint8_t> Bytes(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> out(words.size() * 4);
    size_t i = 0;
    for (uint32_t w : words) memcpy(out.data() + 4 * i++, &w, 4);
    return out;
}

class InterpreterTest : public VMTest {};

// ---------------------------------------------------------------------------
// The loop and the result
// ---------------------------------------------------------------------------

TEST_F(InterpreterTest, ResultIsTheTopValueAndAnEmptyBodyLeavesItUntouched)
{
    struct Case {
        const char* program;
        bool changes;
        double expected;
    };
    const Case cases[] = {
        {"push.d 2.5\npush.i 3\nadd.i.d\nconv.d.v\nret.v\n", true, 5.5},
        {"push.d 2.5\nconv.d.v\n", true, 2.5},                   // running off the end
        {"push.d 1.0\nconv.d.v\nexit.i\npush.d 9.0\n", true, 1.0}, // exit at depth 0 stops here
        {"push.i 1\npopz.i\n", false, 0},                        // pushes nothing in the end
        {"exit.i\npush.i 4\n", false, 0},
        {"push.d 1.5\npush.d 2.5\nexit.i\n", false, 0},        // exit over a value's width of two doubles
    };
    for (const Case& c : cases) {
        RValue result;
        RValue_SetInt32(&result, 77);
        ASSERT_TRUE(Run(c.program, &result)) << c.program;
        if (c.changes) {
            EXPECT_EQ(result.kind, VALUE_REAL) << c.program;
            EXPECT_EQ(result.real, c.expected) << c.program;
        } else {
            EXPECT_EQ(result.kind, VALUE_INT32) << c.program;
            EXPECT_EQ(result.v32, 77) << c.program;
        }
    }
}

// Every way the position reaches the end of the code ends the body there,
// with the value below left as the result: nothing past the end runs.
TEST_F(InterpreterTest, EveryWayToTheEndOfTheCodeEndsTheBody)
{
    const std::string keep = "push.d 2.5\nconv.d.v\n";
    // Swaps the result for 9: as deep as it found the stack.
    const std::string skipped = "popz.v\npush.d 9.0\nconv.d.v\n";
    struct Case {
        const char* name;
        std::string program;
    };
    const Case cases[] = {
        {"b", keep + "b end\n" + skipped + "end: "},
        {"bt", keep + "push.b 1\nbt end\n" + skipped + "end: "},
        {"bf", keep + "push.b 0\nbf end\n" + skipped + "end: "},
        {"int test and branch", keep + "push.i 1\npush.i 0\nset.i.i imm=0x600\nbt end\n" + skipped + "end: "},
        {"a branch not taken as the last instruction", keep + "push.b 0\nbt away\naway: "},
        {"a handler's instruction last", keep + "push.s \"x\"\nconv.s.v\npopz.v\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RValue result;
        RValue_SetInt32(&result, 77);
        ASSERT_TRUE(Run(c.program, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(result.kind, VALUE_REAL);
        EXPECT_EQ(result.real, 2.5);
    }
}

// Swaps the running context's handler table for a copy, as a record
// predecoded again leaves it: the loop then runs the body on handlers alone.
std::vector<VMHandler> g_HandlerCopy;
void F_SwapHandlers(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    VMExecContext* const ctx = g_CurrentContext;
    g_HandlerCopy.assign(ctx->handlers, ctx->handlers + Code_InstructionCount(ctx->codeRecord) + 1);
    ctx->handlers = g_HandlerCopy.data();
    RValue_SetReal(&result, 0.0);
}

TEST_F(InterpreterTest, ABodyOnAnotherHandlerTableRunsToItsEnd)
{
    const std::string swap =
        "call.i " + std::to_string(RegisterBuiltin("@@swap_handlers@@", F_SwapHandlers, 0)) + " argc=0\npopz.v\n";
    // Twice: the second run finds the kinds made for the first.
    for (int run = 0; run < 2; ++run) {
        RValue result;
        RValue_SetInt32(&result, 77);
        ASSERT_TRUE(Run(swap + "push.d 2.5\nconv.d.v\npush.b 0\nbf end\npopz.v\npush.d 9.0\nconv.d.v\nend: ", &result))
            << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(result.kind, VALUE_REAL);
        EXPECT_EQ(result.real, 2.5);
    }
}

TEST_F(InterpreterTest, BranchesLoopOverTheTable)
{
    // Counts 10 down to 0 on the stack with dup, sub, set and bf.
    const char* program =
        "push.i 10\n"
        "loop: dup.i\n"
        "push.i 0\n"
        "set.i.i imm=0x600\n" // > 0
        "bf done\n"
        "push.i 1\n"
        "sub.i.i\n"
        "b loop\n"
        "done: push.g.v $2$\n";
    ASSERT_TRUE(Run(program));
    ASSERT_EQ(g_Captured.size(), 1u);
    EXPECT_EQ(g_Captured[0].Int(), 0);
    const uint32_t before = g_BranchCount;
    ASSERT_TRUE(Run("push.i 6\npush.b 1\nbt over\npush.i 5\npopz.i\nover: push.b 0\nbt never\npush.i 7\npopz.i\n"
                    "never: push.g.v $2$\n"));
    EXPECT_EQ(g_Captured.back().Int(), 6);
    EXPECT_EQ(g_BranchCount - before, 2u);
}

TEST_F(InterpreterTest, StackGrowthKeepsAddressesRelativeToTheBlockEnd)
{
    // 12000 ints (48 KB) force growth past the first 32 KB block; the probes
    // before and after see the frame and arguments at the same distance
    // from the block's end.
    std::string program = "push.b.v $0$\n" + Repeat("push.i 1\n", 12000) + "push.b.v $0$\n" +
                          Repeat("add.i.i\n", 11999) + "push.g.v $2$\npush.b.v $0$\n";
    ASSERT_TRUE(Run(program));
    ASSERT_EQ(g_Probes.size(), 3u);
    EXPECT_EQ(g_Probes[0].stackSize, 0x8000);
    EXPECT_GT(g_Probes[1].stackSize, 0x8000 + 48000 - 0x8000);
    for (const Probe& p : g_Probes) {
        EXPECT_EQ(p.frameFromEnd, g_Probes[0].frameFromEnd);
        EXPECT_EQ(p.argsFromEnd, g_Probes[0].argsFromEnd);
        EXPECT_EQ(p.frameMarker, VMFRAME_MARKER);
        EXPECT_TRUE(p.currentArgsAreContextArgs);
    }
    EXPECT_EQ(g_Probes[1].spFromEnd - g_Probes[0].spFromEnd, 48000);
    EXPECT_EQ(g_Captured.at(0).Int(), 12000);
}

TEST_F(InterpreterTest, DupGrowsTheStackForItsWholeCopy)
{
    // One dup of 4096 ints writes 16 KB at once, far more than the margin
    // that the loop keeps free.
    const std::string program = Repeat("push.i 7\n", 4096) + "push.b.v $0$\ndup.i imm=4095\npush.b.v $0$\n" +
                                Repeat("add.i.i\n", 8191) + "push.g.v $2$\n";
    ASSERT_TRUE(Run(program)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(g_Captured.at(0).Int(), 7 * 8192);
    ASSERT_EQ(g_Probes.size(), 2u);
    EXPECT_EQ(g_Probes[0].stackSize, 0x8000);
    EXPECT_EQ(g_Probes[1].spFromEnd - g_Probes[0].spFromEnd, 16384);
    EXPECT_GE(g_Probes[1].stackSize - g_Probes[1].spFromEnd, 0x400);
    // Duplicating more values than the stack holds is refused.
    EXPECT_FALSE(Run("push.i 7\ndup.i imm=8191\n"));
    EXPECT_EQ(g_Messages.back(),
              "Malformed bytecode in qvrun_main: the instruction at offset 8 pops past the start of its body's stack");
}

TEST_F(InterpreterTest, DupCopiesAndSwaps)
{
    RValue s;
    RValue_InitString(&s, "ab");
    const int32_t k = AddValue(s);
    const std::string program = "push.s \"xy\"\ndup.s\npush.g.v $6$\npush.g.v $6$\n"
                                "push.l.v $" + std::to_string(k) + "$\npush.d 1.5\nconv.d.v\n"
                                "dup.v swap=1,1\npush.g.v $5$\npush.g.v $5$\n"
                                "push.i 1\npush.i 2\ndup.i imm=1\npush.g.v $2$\npush.g.v $2$\npush.g.v $2$\npush.g.v $2$\n";
    ASSERT_TRUE(Run(program));
    ASSERT_EQ(g_Captured.size(), 8u);
    // A duplicated string is a record of its own.
    EXPECT_NE(g_Captured[0].String(), g_Captured[1].String());
    EXPECT_STREQ(g_Captured[0].String()->text, "xy");
    EXPECT_STREQ(g_Captured[1].String()->text, "xy");
    EXPECT_EQ(g_Captured[0].String()->count, 1);
    // The swap put the string variable on top.
    EXPECT_EQ(g_Captured[2].Value().kind, VALUE_STRING);
    EXPECT_EQ(g_Captured[3].Value().real, 1.5);
    EXPECT_EQ(s.str->count, 2); // the table's and the captured copy
    // Two values duplicated in their order: 1 2 1 2 (top last).
    EXPECT_EQ(g_Captured[4].Int(), 2);
    EXPECT_EQ(g_Captured[5].Int(), 1);
    EXPECT_EQ(g_Captured[6].Int(), 2);
    EXPECT_EQ(g_Captured[7].Int(), 1);
}

TEST_F(InterpreterTest, PopNullReleasesAndDrops)
{
    RValue s;
    RValue_InitString(&s, "held");
    const int32_t k = AddValue(s);
    ASSERT_TRUE(Run("push.i 9\npush.l.v $" + std::to_string(k) +
                    "$\npopz.v\npush.s \"t\"\npopz.s\npush.d 1.0\npopz.d\npush.l 4\npopz.l\npush.g.v $2$\n"));
    EXPECT_EQ(s.str->count, 1);
    EXPECT_EQ(g_Captured.at(0).Int(), 9);
}

TEST_F(InterpreterTest, ConstantPushes)
{
    ASSERT_TRUE(Run("push.d -2.25\npush.f 1.5\npush.i -7\npush.l -123456789012\npush.b 1\npush.s \"txt\"\n"
                    "push.i.e -3\npush.e imm=-4\n"
                    "push.g.v $2$\npush.g.v $2$\npush.g.v $6$\npush.g.v $4$\npush.g.v $3$\npush.g.v $2$\n"
                    "push.g.v $1$\npush.g.v $0$\n"));
    ASSERT_EQ(g_Captured.size(), 8u);
    EXPECT_EQ(g_Captured[0].Int(), -4);
    EXPECT_EQ(g_Captured[1].Int(), -3);
    EXPECT_STREQ(g_Captured[2].String()->text, "txt");
    EXPECT_EQ(g_Captured[3].Int(), 1);
    EXPECT_EQ(g_Captured[4].Long(), -123456789012LL);
    EXPECT_EQ(g_Captured[5].Int(), -7);
    EXPECT_EQ(g_Captured[6].Float(), 1.5f);
    EXPECT_EQ(g_Captured[7].Double(), -2.25);
}

// ---------------------------------------------------------------------------
// Arguments, frames and calls
// ---------------------------------------------------------------------------

TEST_F(InterpreterTest, ArgumentsArePaddedToTheDeclaredCountAndAllKept)
{
    CCode* code = Load("push.b.v $0$\n", 3);
    ASSERT_NE(code, nullptr);
    RValue args[4];
    for (int i = 0; i < 4; ++i) RValue_SetReal(&args[i], 10 + i);
    RValue* outerArgs = g_CurrentArgs;
    VM_Exec(code, nullptr, nullptr, nullptr, nullptr, 1, args);
    VM_Exec(code, nullptr, nullptr, nullptr, nullptr, 4, args);
    ASSERT_EQ(g_Probes.size(), 2u);
    ASSERT_EQ(g_Probes[0].argCount, 3);
    EXPECT_EQ(g_Probes[0].args[0].real, 10.0);
    EXPECT_EQ(g_Probes[0].args[1].kind, VALUE_UNDEFINED);
    EXPECT_EQ(g_Probes[0].args[2].kind, VALUE_UNDEFINED);
    ASSERT_EQ(g_Probes[1].argCount, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(g_Probes[1].args[i].real, 10.0 + i);
    // The arguments sit at the top of the block, the frame just below them.
    EXPECT_EQ(g_Probes[1].argsFromEnd, 16 + 16 * 4);
    EXPECT_EQ(g_Probes[1].frameFromEnd, 16 + 16 * 4 + 120);
    EXPECT_EQ(g_Probes[1].spFromEnd, g_Probes[1].frameFromEnd);
    EXPECT_EQ(g_Probes[1].callDepth, 0);
    EXPECT_TRUE(g_Probes[1].currentArgsAreContextArgs);
    // The caller's arguments are current again afterwards.
    EXPECT_EQ(g_CurrentArgs, outerArgs);
    EXPECT_EQ(g_CurrentContext, nullptr);
}

// What a body leaves on the stack when its run ends is released: the
// returned value when no result is asked for, and the entries below the
// one that is. A block that moved while the body ran (the stack grew) is
// the same run: its result is kept, not dropped as a stopped run's.
TEST_F(InterpreterTest, ValuesLeftOnTheStackGoWhenTheRunEnds)
{
    RValue s;
    RValue_InitString(&s, "held");
    const std::string push = "push.l.v $" + std::to_string(AddValue(s)) + "$\n";
    ASSERT_TRUE(Run(push + "ret.v\n"));
    EXPECT_EQ(s.str->count, 1) << "returned with no result asked for";
    ASSERT_TRUE(Run(push + "exit.i\n"));
    EXPECT_EQ(s.str->count, 1) << "left by exit";

    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(Run(push + push + "push.s \"x\"\n" + push + "ret.v\n", &result));
    EXPECT_EQ(s.str->count, 2) << "only the result keeps its reference";
    EXPECT_EQ(result.str, s.str);
    RValue_Free(&result);

    // 3000 declared arguments leave the first body at the low-water mark:
    // its first instruction moves the block.
    CCode* code = Load(push + "ret.v\n", 3000);
    ASSERT_NE(code, nullptr);
    RValue_SetUndefined(&result);
    VM_Exec(code, nullptr, nullptr, &result, nullptr, 0, nullptr);
    EXPECT_EQ(result.kind & KIND_MASK, uint32_t(VALUE_STRING)) << "the result of a run whose block moved";
    EXPECT_EQ(s.str->count, 2);
    RValue_Free(&result);
    EXPECT_EQ(s.str->count, 1);
}

TEST_F(InterpreterTest, ManyArgumentsGrowTheFirstBlock)
{
    CCode* code = Load("push.b.v $0$\n");
    ASSERT_NE(code, nullptr);
    std::vector<RValue> args(3000);
    for (size_t i = 0; i < args.size(); ++i) RValue_SetReal(&args[i], static_cast<double>(i));
    VM_Exec(code, nullptr, nullptr, nullptr, nullptr, static_cast<int32_t>(args.size()), args.data());
    ASSERT_EQ(g_Probes.size(), 1u);
    ASSERT_EQ(g_Probes[0].argCount, 3000);
    EXPECT_GT(g_Probes[0].stackSize, 0x8000);
    EXPECT_EQ(g_Probes[0].args[2999].real, 2999.0);
    EXPECT_GE(g_Probes[0].stackSize - g_Probes[0].spFromEnd, 0x400);
}

TEST_F(InterpreterTest, ScriptCallResults)
{
    // The callee bodies share the caller's bytecode; the call stand-in
    // enters them as a script call does.
    RValue s;
    RValue_InitString(&s, "ret");
    const int32_t k = AddValue(s);
    const std::string program =
        "call.i 500001 argc=0\npush.g.v $5$\n"   // runs off its end: 0
        "call.i 500002 argc=0\npush.g.v $5$\n"   // exit: undefined
        "call.i 500003 argc=0\npush.g.v $5$\n"   // ret.v
        "push.b.v $0$\nexit.i\n"
        "exits: push.i 5\nexit.i\n"
        "retv: push.l.v $" + std::to_string(k) + "$\nret.v\n"
        "offend: push.i 5\npopz.i\n";           // the last body: runs off the end of the code
    ASSERT_NE(Load(program), nullptr);
    g_Callees = {Entry("offend"), Entry("exits"), Entry("retv")};
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_NO_THROW(Code_Execute(nullptr, nullptr, m_image.Code(), &result));
    ASSERT_EQ(g_Captured.size(), 3u);
    EXPECT_EQ(g_Captured[0].Value().kind, VALUE_REAL);
    EXPECT_EQ(g_Captured[0].Value().real, 0.0);
    EXPECT_EQ(g_Captured[1].Value().kind, VALUE_UNDEFINED);
    EXPECT_EQ(g_Captured[2].Value().kind, VALUE_STRING);
    EXPECT_STREQ(g_Captured[2].Value().str->text, "ret");
    // Back in the first body with its frame.
    ASSERT_EQ(g_Probes.size(), 1u);
    EXPECT_EQ(g_Probes[0].callDepth, 0);
    EXPECT_TRUE(g_Probes[0].currentArgsAreContextArgs);
    EXPECT_EQ(g_Probes[0].argsFromEnd, 16);
}

TEST_F(InterpreterTest, ScriptCallPadsArgumentsAndReleasesThemOnReturn)
{
    RValue s;
    RValue_InitString(&s, "arg");
    const int32_t k = AddValue(s);
    const std::string program = "push.l.v $" + std::to_string(k) + "$\ncall.i 500001 argc=1\npopz.v\n"
                                "push.b.v $0$\nexit.i\n"
                                "callee: push.b.v $0$\n" + Repeat("push.l 1\n", 5000) + "push.b.v $0$\nexit.i\n";
    ASSERT_NE(Load(program), nullptr);
    g_Callees = {Entry("callee", 3)};
    ASSERT_NO_THROW(Code_Execute(nullptr, nullptr, m_image.Code(), nullptr));
    ASSERT_EQ(g_Probes.size(), 3u);
    // Inside: three arguments, the passed one first, and depth 1.
    EXPECT_EQ(g_Probes[0].argCount, 3);
    EXPECT_EQ(g_Probes[0].args[0].str, s.str);
    EXPECT_EQ(g_Probes[0].args[1].kind, VALUE_UNDEFINED);
    EXPECT_EQ(g_Probes[0].callDepth, 1);
    // 40 KB of pushes inside the call grew the block; frame and arguments kept
    // their distance from its end.
    EXPECT_GT(g_Probes[1].stackSize, 0x8000);
    EXPECT_EQ(g_Probes[1].frameFromEnd, g_Probes[0].frameFromEnd);
    EXPECT_EQ(g_Probes[1].argsFromEnd, g_Probes[0].argsFromEnd);
    // After the return: the caller's state, and the argument released.
    EXPECT_EQ(g_Probes[2].callDepth, 0);
    EXPECT_EQ(g_Probes[2].argCount, 0);
    EXPECT_EQ(g_Probes[2].frameMarker, VMFRAME_MARKER);
    EXPECT_EQ(s.str->count, 1);
}

TEST_F(InterpreterTest, ScriptExceptionLeavesTheLoopWithoutTry)
{
    RValue s;
    RValue_InitString(&s, "thrown");
    const int32_t k = AddValue(s);
    CCode* code = Load("push.l.v $" + std::to_string(k) + "$\npush.b.v $1$\npush.i 1\n");
    ASSERT_NE(code, nullptr);
    RValue* outerArgs = g_CurrentArgs;
    bool caught = false;
    try {
        Code_Execute(nullptr, nullptr, code, nullptr);
    } catch (const QBQVLException& e) {
        caught = true;
        EXPECT_EQ(e.value.str, s.str);
    }
    EXPECT_TRUE(caught);
    EXPECT_EQ(g_CurrentContext, nullptr);
    EXPECT_EQ(g_CurrentArgs, outerArgs);
    EXPECT_EQ(s.str->count, 1); // the thrown copy went with the exception
}

TEST_F(InterpreterTest, PendingCatchResumesAtTheCatchWithTheThrownValue)
{
    RValue s;
    RValue_InitString(&s, "caught");
    const int32_t k = AddValue(s);
    const std::string program = "push.i 3\npush.b.v $2$\n"   // enter the try
                                "push.d 1.0\npush.l.v $" + std::to_string(k) + "$\npush.b.v $1$\n"
                                "push.i 99\npush.g.v $2$\nexit.i\n"
                                "catch: push.g.v $5$\npush.g.v $2$\n";
    ASSERT_NE(Load(program), nullptr);
    g_CatchTarget = m_image.LabelOffset("catch");
    ASSERT_TRUE(Run(program));
    // The catch sees the thrown value on top of the stack as it was at the try.
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(g_Captured[0].Value().str, s.str);
    EXPECT_EQ(g_Captured[1].Int(), 3);
    EXPECT_FALSE(g_PendingCatch.pending);
}

// ---------------------------------------------------------------------------
// Code entries
// ---------------------------------------------------------------------------

TEST_F(InterpreterTest, EntriesOfBothLayoutsRun)
{
    for (int32_t version : {14, 15, 17}) {
        CCode* code = Load("push.d 1.25\nconv.d.v\nret.v\n", version >= 15 ? 2 : 0, version);
        ASSERT_NE(code, nullptr);
        ASSERT_NE(code->codeRecord, nullptr) << version;
        EXPECT_STREQ(code->name, "qvrun_main");
        EXPECT_EQ(code->codeRecord->length, 20);
        EXPECT_EQ(code->argumentCount, version >= 15 ? 2 : 0);
        RValue result;
        RValue_SetUndefined(&result);
        Code_Execute(nullptr, nullptr, code, &result);
        EXPECT_EQ(result.real, 1.25) << version;
    }
}

TEST_F(InterpreterTest, EntryFieldsComeFromTheChunk)
{
    // name, length 8, locals 5, argument word 3 | flag bits 6 << 13, bytecode
    // 8 bytes after its field, start offset 4.
    std::vector<uint8_t> data(64, 0);
    auto put = [&](size_t at, uint32_t v) { memcpy(data.data() + at, &v, 4); };
    memcpy(data.data() + 4, "body", 5);
    put(12, 1);  // CODE chunk: one entry
    put(16, 20); // at offset 20
    put(20, 4);
    put(24, 8);
    put(28, 5u | ((3u | (6u << 13)) << 16));
    put(32, 8);  // bytecode at 32 + 8 = 40
    put(36, 4);
    put(40, Word(OP_POPZ, VMT_INT, 0, 0));
    put(44, Word(OP_EXIT, VMT_INT, 0, 0));
    Code_SetChunk(data.data(), data.size(), data.data() + 12, 16);
    CCode plain(0);
    CCode constructor(static_cast<int32_t>(0x80000000u));
    CCode past(7);
    Code_SetChunk(nullptr, 0, nullptr, 0);
    ASSERT_NE(plain.codeRecord, nullptr);
    EXPECT_STREQ(plain.name, "body");
    EXPECT_EQ(plain.codeRecord->bytecode, data.data() + 40);
    EXPECT_EQ(plain.codeRecord->length, 8);
    EXPECT_EQ(plain.localsCount, 5);
    EXPECT_EQ(plain.argumentCount, 3);
    EXPECT_EQ(plain.flags, 6u);
    EXPECT_EQ(plain.startOffset, 4);
    EXPECT_EQ(plain.kind, CODE_KIND_BYTECODE);
    EXPECT_EQ(plain.flagByte, 1);
    EXPECT_EQ(plain.constantValue.kind, VALUE_UNSET);
    EXPECT_EQ(constructor.flags, 0x80000006u);
    EXPECT_EQ(constructor.codeIndex, 0);
    EXPECT_EQ(past.codeRecord, nullptr);
    EXPECT_EQ(past.name, nullptr);
    EXPECT_STREQ(past.sourceText, "");
    // Newest first in the global list.
    EXPECT_EQ(g_CodeList, &past);
    EXPECT_EQ(past.next, &constructor);
}

TEST_F(InterpreterTest, EntryWhoseBytecodeLiesOutsideTheDataIsRefused)
{
    std::vector<uint8_t> data(40, 0);
    auto put = [&](size_t at, uint32_t v) { memcpy(data.data() + at, &v, 4); };
    put(0, 1);
    put(4, 8);
    put(12, 1000);          // length runs past the data
    put(20, 8);             // bytecode right after the entry
    EXPECT_THROW(
        {
            Code_SetChunk(data.data(), data.size(), data.data(), 17);
            CCode code(0);
        },
        ErrorStop);
    Code_SetChunk(data.data(), data.size(), data.data(), 17);
    put(12, 4);
    put(20, static_cast<uint32_t>(-400)); // offset before the data
    EXPECT_THROW({ CCode code(0); }, ErrorStop);
    put(20, 8);
    CCode good(0);
    EXPECT_NE(good.codeRecord, nullptr);
    Code_SetChunk(nullptr, 0, nullptr, 0);
    ASSERT_EQ(g_Messages.size(), 2u);
    EXPECT_EQ(g_Messages[0], "Code entry 0 is malformed: its bytecode does not lie inside the game data");
}

TEST_F(InterpreterTest, CodeExecuteKindsAndOldExec)
{
    CCode* code = Load("push.d 3.0\nconv.d.v\nret.v\n");
    ASSERT_NE(code, nullptr);
    RValue result;
    RValue_SetInt32(&result, 5);
    g_OldExec = true;
    EXPECT_TRUE(Code_Execute(nullptr, nullptr, code, &result));
    g_OldExec = false;
    EXPECT_EQ(result.kind, VALUE_INT32);
    EXPECT_EQ(result.v32, 5);

    code->kind = CODE_KIND_CONSTANT;
    RValue_SetString(&code->constantValue, "const");
    EXPECT_TRUE(Code_Execute(nullptr, nullptr, code, &result));
    EXPECT_EQ(result.kind, VALUE_STRING);
    EXPECT_EQ(result.str, code->constantValue.str);
    RValue_Free(&result);

    code->kind = CODE_KIND_BYTECODE2;
    RValue_SetUndefined(&result);
    g_ErrorWhileSuppressed = true;
    EXPECT_TRUE(Code_Execute(nullptr, nullptr, code, &result));
    EXPECT_FALSE(g_ErrorWhileSuppressed);
    EXPECT_EQ(result.real, 3.0);
    EXPECT_TRUE(Code_Execute(nullptr, nullptr, nullptr, &result));
}

TEST_F(InterpreterTest, CodeTableGrowth)
{
    const int32_t savedCount = g_CodeTableCount;
    CCode** savedTable = g_CodeTable;
    const int32_t savedCapacity = g_CodeTableCapacity;
    g_CodeTable = nullptr;
    g_CodeTableCount = 0;
    g_CodeTableCapacity = 0;

    // Without a CODE chunk every position holds a null entry.
    m_image.Clear();
    EXPECT_EQ(Code_Add(0), 0);
    EXPECT_EQ(Code_Add(1), 1);
    EXPECT_EQ(g_CodeTable[0], nullptr);
    MemoryManager::Free(g_CodeTable);
    g_CodeTable = nullptr;
    g_CodeTableCount = g_CodeTableCapacity = 0;

    // With one: the first growth makes room for every entry of the chunk,
    // then (3 x capacity + 1) / 2.
    ASSERT_NE(Load("exit.i\n"), nullptr);
    EXPECT_EQ(Code_Add(0), 0);
    EXPECT_EQ(g_CodeTableCapacity, 1);
    EXPECT_EQ(Code_Add(-1), 1);
    EXPECT_EQ(g_CodeTableCapacity, 2);
    EXPECT_EQ(Code_Add(0), 2);
    EXPECT_EQ(g_CodeTableCapacity, 3);
    ASSERT_NE(g_CodeTable[0], nullptr);
    EXPECT_NE(g_CodeTable[0]->codeRecord, nullptr);
    EXPECT_EQ(g_CodeTable[1], nullptr);
    for (int32_t i = 0; i < g_CodeTableCount; ++i) delete g_CodeTable[i];
    MemoryManager::Free(g_CodeTable);

    g_CodeTable = savedTable;
    g_CodeTableCount = savedCount;
    g_CodeTableCapacity = savedCapacity;
}

// ---------------------------------------------------------------------------
// Predecode
// ---------------------------------------------------------------------------

TEST_F(InterpreterTest, PredecodeMapsOffsetsAndChoosesFastForms)
{
    const int32_t savedCount = g_BuiltinFunctions.count;
    g_BuiltinFunctions.count = 100000; // ids are only compared with the count
    CCode* code = Load("push.d 1.0\n"        // 0: 12 bytes
                       "push.i 2\n"          // 12: 8
                       "conv.i.v\n"          // 20: DoConvIntToVar
                       "conv.i.v imm=0x100\n" // 24: bits 8-11 set: DoConv
                       "pop.v.v local.x\n"   // 28: DoPopLocal, 8 bytes
                       "pop.v.v self.x\n"    // 36: DoPop
                       "call.i 100000 argc=0\n"   // 44: DoCallScript
                       "call.i 99999 argc=0\n"    // 52: DoCallBuiltin
                       "call.i 499999 argc=0\n"   // 60: generic
                       "call.i 500001 argc=0\n"   // 68: generic
                       "popz.v\n");              // 76
    g_BuiltinFunctions.count = savedCount;
    ASSERT_NE(code, nullptr);
    g_BuiltinFunctions.count = 100000;
    const bool ok = VM_PredecodeCode(code->codeRecord);
    g_BuiltinFunctions.count = savedCount;
    ASSERT_TRUE(ok);
    const int32_t* map = code->codeRecord->offsetMap;
    const VMHandler* h = code->codeRecord->handlers;
    const int32_t expectedMap[] = {0, -1, -1, 1, -1, 2, 3, 4, -1, 5, -1, 6, -1, 7, -1, 8, -1, 9, -1, 10, 11};
    for (size_t i = 0; i < sizeof expectedMap / sizeof expectedMap[0]; ++i) EXPECT_EQ(map[i], expectedMap[i]) << i;
    const VMHandler expected[] = {DoPush, DoPush, DoConvIntToVar, DoConv, DoPopLocal, DoPop, DoCallScript,
                                  DoCallBuiltin, g_VMBaseHandlers[VMH_CALL], g_VMBaseHandlers[VMH_CALL], DoPopNull};
    for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) EXPECT_EQ(h[i], expected[i]) << i;
    EXPECT_EQ(h[11], nullptr); // count + 1 entries, the last clear
}

TEST_F(InterpreterTest, EntriesOnOneBytecodeShareTheHandlerTable)
{
    ASSERT_NE(Load("first: push.d 2.0\nconv.d.v\nret.v\nsecond: push.d 3.0\nconv.d.v\nret.v\n"), nullptr);
    CCode* a = Entry("first");
    CCode* b = Entry("second");
    ASSERT_TRUE(VM_PredecodeCode(m_image.Code()->codeRecord));
    ASSERT_TRUE(VM_PredecodeCode(a->codeRecord));
    ASSERT_TRUE(VM_PredecodeCode(b->codeRecord));
    EXPECT_EQ(a->codeRecord->handlers, m_image.Code()->codeRecord->handlers);
    EXPECT_EQ(b->codeRecord->handlers, a->codeRecord->handlers);
    EXPECT_EQ(b->codeRecord->offsetMap, a->codeRecord->offsetMap);
    // The record that built the table can go first; the others keep it.
    m_image.Clear();
    delete a;
    m_entries.erase(m_entries.begin());
    RValue result;
    RValue_SetUndefined(&result);
    Code_Execute(nullptr, nullptr, b, &result);
    EXPECT_EQ(result.real, 3.0);
}

TEST_F(InterpreterTest, BlocksWhoseAddressesShareTheHashKeepTheirOwnTables)
{
    // Two blocks 4 GB apart hash alike (low 32 bits + 1); the cache must tell
    // them apart by the address itself.
    const uintptr_t base = 0x6f0000000000;
    void* first = mmap(reinterpret_cast<void*>(base), 4096, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    void* second = mmap(reinterpret_cast<void*>(base + (uintptr_t(1) << 32)), 4096, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (first != reinterpret_cast<void*>(base) || second != reinterpret_cast<void*>(base + (uintptr_t(1) << 32))) {
        if (first != MAP_FAILED) munmap(first, 4096);
        if (second != MAP_FAILED) munmap(second, 4096);
        GTEST_SKIP() << "could not map the two blocks";
    }
    const double value[2] = {1.5, 2.5};
    std::vector<CCode*> codes;
    for (int i = 0; i < 2; ++i) {
        // Same length, different instructions: push.d value; conv.d.v; ret.v,
        // then two exits for the first; push.i 7; popz.i before them for the
        // second.
        std::vector<uint8_t> bytes;
        auto put = [&](uint32_t w) { bytes.insert(bytes.end(), reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + 4); };
        if (i == 1) {
            put(Word(OP_PUSHI, VMT_INT, 0, 7));
            put(Word(OP_POPZ, VMT_INT, 0, 0));
        }
        put(Word(OP_PUSH, VMT_DOUBLE, 0, 0));
        uint64_t bits;
        memcpy(&bits, &value[i], 8);
        put(static_cast<uint32_t>(bits));
        put(static_cast<uint32_t>(bits >> 32));
        put(Word(OP_CONV, VMT_DOUBLE, VMT_VARIABLE, 0));
        put(Word(OP_RET, VMT_VARIABLE, 0, 0));
        if (i == 0) {
            put(Word(OP_EXIT, VMT_INT, 0, 0));
            put(Word(OP_EXIT, VMT_INT, 0, 0));
        }
        void* page = i == 0 ? first : second;
        memcpy(page, bytes.data(), bytes.size());
        CCode* code = new CCode(0x7FFFFFFF);
        code->codeRecord = new CodeRecord();
        code->codeRecord->bytecode = static_cast<uint8_t*>(page);
        code->codeRecord->length = static_cast<int32_t>(bytes.size());
        codes.push_back(code);
    }
    for (int i = 0; i < 2; ++i) {
        RValue result;
        RValue_SetUndefined(&result);
        Code_Execute(nullptr, nullptr, codes[i], &result);
        EXPECT_EQ(result.real, value[i]);
    }
    EXPECT_NE(codes[0]->codeRecord->handlers, codes[1]->codeRecord->handlers);
    for (CCode* c : codes) delete c;
    munmap(first, 4096);
    munmap(second, 4096);
}

TEST_F(InterpreterTest, EmptyBytecodeGetsOneEntryTables)
{
    m_image.LoadBytecode({});
    CCode* code = m_image.Code();
    ASSERT_NE(code->codeRecord, nullptr);
    EXPECT_EQ(code->codeRecord->length, 0);
    ASSERT_TRUE(VM_PredecodeCode(code->codeRecord));
    EXPECT_EQ(code->codeRecord->handlers[0], nullptr);
    EXPECT_EQ(code->codeRecord->offsetMap[0], 0);
    // Code_Execute runs nothing for it; VM_Exec runs an empty body.
    RValue result;
    RValue_SetInt32(&result, 3);
    Code_Execute(nullptr, nullptr, code, &result);
    VM_Exec(code, nullptr, nullptr, &result, nullptr, 0, nullptr);
    EXPECT_EQ(result.v32, 3);
}

TEST_F(InterpreterTest, MalformedBytecodeIsRefusedBeforeItRuns)
{
    struct Case {
        std::vector<uint8_t> code;
        const char* message;
    };
    const uint32_t pushI = Word(OP_PUSH, VMT_INT, 0, 0);
    const uint32_t exitI = Word(OP_EXIT, VMT_INT, 0, 0);
    const std::vector<Case> cases = {
        {Bytes({pushI, 1, Instr_MakeBranch(OP_B, 5)}),
         "the branch at offset 8 targets offset 28, which is not an instruction of the code (length 12)"},
        {Bytes({Instr_MakeBranch(OP_BT, -1)}),
         "the branch at offset 0 targets offset -4, which is not an instruction of the code (length 4)"},
        {Bytes({pushI, 1, Instr_MakeBranch(OP_BF, -1)}),
         "the branch at offset 8 targets offset 4, which is not an instruction of the code (length 12)"},
        {Bytes({Word(OP_PUSH, VMT_DOUBLE, 0, 0), 0}),
         "the operand of the instruction at offset 0 runs past the end of the code (length 8)"},
        {{0x00, 0x00, 0x02, 0x9E, 0x00, 0x00},
         "the instruction at offset 4 runs past the end of the code (length 6)"},
        {Bytes({Word(0x01, 0, 0, 0)}), "unknown opcode 0x01 at offset 0"},
        {Bytes({Word(OP_CALL, VMT_INT, 0, 0), 70000, exitI}),
         "the call at offset 0 names builtin 70000, but only 0 builtins are registered"},
        {Bytes({Word(OP_CALL, VMT_INT, 0, 0), static_cast<uint32_t>(-5)}),
         "the call at offset 0 names builtin -5, but only 0 builtins are registered"},
        {Bytes({Word(OP_CALLV, VMT_INT, 0, 0)}), "the call at offset 0 has no function id operand"},
        {Bytes({Word(OP_BREAK, VMT_UNSET, 0, BREAK_PUSHREF)}), "the pushref at offset 0 has no asset operand"},
    };
    const int32_t savedCount = g_BuiltinFunctions.count;
    g_BuiltinFunctions.count = 0;
    for (const Case& c : cases) {
        g_Messages.clear();
        m_image.LoadBytecode(c.code);
        RValue result;
        RValue_SetInt32(&result, 8);
        EXPECT_THROW(VM_Exec(m_image.Code(), nullptr, nullptr, &result, nullptr, 0, nullptr), ErrorStop) << c.message;
        ASSERT_EQ(g_Messages.size(), 1u) << c.message;
        EXPECT_EQ(g_Messages[0], std::string("Malformed bytecode in qvrun_main: ") + c.message);
        EXPECT_EQ(m_image.Code()->codeRecord->handlers, nullptr);
        EXPECT_EQ(result.v32, 8);
        EXPECT_EQ(g_CurrentContext, nullptr);
    }
    g_BuiltinFunctions.count = savedCount;

    // With errors suppressed the refused entry simply runs nothing.
    m_image.LoadBytecode(cases[0].code);
    g_ErrorsSuppressed = true;
    RValue result;
    RValue_SetInt32(&result, 8);
    Code_Execute(nullptr, nullptr, m_image.Code(), &result);
    g_ErrorsSuppressed = false;
    EXPECT_TRUE(g_ErrorWhileSuppressed);
    EXPECT_EQ(result.v32, 8);

    // A start offset inside an instruction is refused too.
    ASSERT_NE(Load("push.d 1.0\nlater: exit.i\n"), nullptr);
    CCode* entry = Entry("later");
    entry->startOffset = 4;
    g_Messages.clear();
    EXPECT_THROW(VM_Exec(entry, nullptr, nullptr, nullptr, nullptr, 0, nullptr), ErrorStop);
    ASSERT_EQ(g_Messages.size(), 1u);
    EXPECT_EQ(g_Messages[0], "Malformed bytecode in callee: the start offset 4 is not an instruction of the code (length 16)");

    // An entry that ran is checked again when its start offset moves: into
    // an instruction (refused), back, and to another instruction.
    ASSERT_NE(Load("push.d 1.0\nlater: exit.i\n"), nullptr);
    entry = Entry("later");
    struct Step {
        int32_t start;
        bool refused;
    };
    for (const Step step : {Step{12, false}, Step{4, true}, Step{12, false}, Step{0, false}, Step{4, true}}) {
        entry->startOffset = step.start;
        g_Messages.clear();
        if (step.refused) {
            EXPECT_THROW(VM_Exec(entry, nullptr, nullptr, nullptr, nullptr, 0, nullptr), ErrorStop) << step.start;
            ASSERT_EQ(g_Messages.size(), 1u) << step.start;
            EXPECT_EQ(g_Messages[0],
                      "Malformed bytecode in callee: the start offset 4 is not an instruction of the code (length 16)");
        } else {
            VM_Exec(entry, nullptr, nullptr, nullptr, nullptr, 0, nullptr);
            EXPECT_TRUE(g_Messages.empty()) << step.start << ": " << g_Messages[0];
        }
        EXPECT_EQ(g_CurrentContext, nullptr);
    }
}

TEST_F(InterpreterTest, UnsupportedInstructionsStopWithAFatalError)
{
    EXPECT_FALSE(Run("pushv.v\n"));
    ASSERT_EQ(g_Messages.size(), 1u);
    EXPECT_EQ(g_Messages[0],
              "Malformed bytecode in qvrun_main: the instruction at offset 0 pushes a variable without a reference operand");
}

// ---------------------------------------------------------------------------
// Whole-process behaviour (qvrun)
// ---------------------------------------------------------------------------

TEST(InterpreterProcessTest, FatalErrorsPrintTheEngineTextAndExit)
{
    struct Case {
        const char* program;
        const char* text;
    };
    const Case cases[] = {
        {"push.s \"a\"\npush.d 1.0\nadd.d.s\n", "DoAdd :: Execution Error"},
        {"push.i 7\npush.i 0\ndiv.i.i\n", "DoDiv :: Divide by zero"},
        {"b 100\n", "Malformed bytecode in qvrun_main: the branch at offset 0 targets offset 100, which is not an "
                    "instruction of the code (length 4)"},
        {"pushv.v\n", "Malformed bytecode in qvrun_main: the instruction at offset 0 pushes a variable without a "
                     "reference operand"},
    };
    for (const Case& c : cases) {
        const ProcessResult r = RunQvrun(c.program);
        EXPECT_EQ(r.exitCode, 255) << c.program;
        EXPECT_NE(r.output.find(std::string("ERROR!!! :: ")), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(std::string("\n") + c.text + "\n"), std::string::npos) << r.output;
    }
}

TEST(InterpreterProcessTest, PrintsTheResultAndHonoursOldExecAndTrace)
{
    const char* program = "push.d 2.5\npush.i 3\nadd.i.d\nconv.d.v\nret.v\n";
    ProcessResult r = RunQvrun(program);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "5.50\n");
    r = RunQvrun(program, "-oldexec");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "undefined\n");
    r = RunQvrun(program, "-trace");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "script = qvrun_main\n5.50\n");
}

TEST(InterpreterProcessTest, StackOverflowEndsTheProcessWithItsReport)
{
    // Native code nesting runs deeper and deeper until the guard trips.
    ProcessResult r = RunQvrun("push.i 1\npopz.i\n", "-nest 1000000");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output.rfind("Stack Overflow detected!!! exiting...\n", 0), 0u) << r.output;
    r = RunQvrun("push.i 1\npopz.i\n", "-headless -nest 1000000");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.output, "Stack Overflow detected!!! exiting...\nERROR!!! :: Stack overflow detected - qvrun_main\n");
    // Nesting that fits runs normally.
    r = RunQvrun("push.d 4.0\nconv.d.v\n", "-nest 50");
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.output, "4\n");
}

// The usage report counts the interpreter's free stack blocks as free
// memory: a block taken from the stack pool leaves the free figure by its
// size and comes back to it when returned.
TEST(StackPoolUsage, FreeStackBlocksCountAsFreeMemory)
{
    uint8_t* warm = VMStackPool_Alloc();
    ASSERT_NE(warm, nullptr);
    ASSERT_TRUE(VMStackPool_Free(warm));
    int64_t used, free0, free1, free2, peak;
    MemoryManager_Usage(&used, &free0, &peak);
    uint8_t* block = VMStackPool_Alloc();
    ASSERT_NE(block, nullptr);
    MemoryManager_Usage(&used, &free1, &peak);
    ASSERT_TRUE(VMStackPool_Free(block));
    MemoryManager_Usage(&used, &free2, &peak);
    EXPECT_EQ(free0 - free1, static_cast<int64_t>(VM_STACK_SIZE));
    EXPECT_EQ(free2, free0);
}

// A thread that ran code keeps a stack block between its runs; it goes
// back to the pool when the thread ends.
TEST_F(InterpreterTest, AThreadGivesItsKeptStackBlockBackWhenItEnds)
{
    CCode* code = Load("push.d 2.5\nconv.d.v\nret.v\n");
    ASSERT_NE(code, nullptr);
    // The body's check and tables, and the pool's chunk, are made before
    // the figures are taken.
    RValue first;
    RValue_SetUndefined(&first);
    Code_Execute(nullptr, nullptr, code, &first);
    uint8_t* warm = VMStackPool_Alloc();
    ASSERT_NE(warm, nullptr);
    ASSERT_TRUE(VMStackPool_Free(warm));
    int64_t used, free0, free1, peak;
    MemoryManager_Usage(&used, &free0, &peak);
    double results[2] = {0, 0};
    std::thread runner([&] {
        for (double& out : results) {
            RValue r;
            RValue_SetUndefined(&r);
            Code_Execute(nullptr, nullptr, code, &r);
            out = r.real;
        }
    });
    runner.join();
    MemoryManager_Usage(&used, &free1, &peak);
    EXPECT_EQ(results[0], 2.5);
    EXPECT_EQ(results[1], 2.5);
    EXPECT_EQ(free1, free0);
}

} // namespace
