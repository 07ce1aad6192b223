// The code check: one byte changed in valid code (a push's type, an
// arithmetic type byte, a call's argument count, a pop past the frame, ...)
// is refused with the malformed-bytecode report before anything runs.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/LiveBlocks.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/BytecodeCheck.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/VMHandlers.h"

using namespace vmtest;

namespace {

int32_t g_LengthCalls = 0;

// Takes a string argument and answers its length.
void QvtLength(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    ++g_LengthCalls;
    const char* text = argc > 0 ? RValue_StringText(&args[0]) : nullptr;
    RValue_SetReal(&result, text != nullptr ? static_cast<double>(strlen(text)) : -1.0);
}

class BytecodeCheckTest : public VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        // The real handlers: the check judges the engine's own stack use.
        UseRealPushHandlers();
        g_VMBaseHandlers[VMH_CALL] = DoCall;
        g_StackEffectHook = nullptr;
        length = RegisterBuiltin("qvt_check_length", QvtLength, 1);
        g_LengthCalls = 0;
    }

    std::string Call(int32_t argc) const
    {
        return "call.i " + std::to_string(length) + " argc=" + std::to_string(argc) + "\n";
    }

    // Loads the program, sets byte `byte` of the instruction at `label` to
    // `value` and runs it; the message reported (empty when it ran).
    std::string RunMutated(const std::string& program, const std::string& label, int byte, uint8_t value)
    {
        CCode* code = Load(program);
        if (code == nullptr) return "<not assembled>";
        const int32_t at = m_image.LabelOffset(label);
        EXPECT_GE(at, 0);
        uint8_t* bytes = const_cast<uint8_t*>(code->codeRecord->bytecode);
        bytes[at + byte] = value;
        g_Messages.clear();
        try {
            Code_Execute(nullptr, nullptr, code, nullptr);
        } catch (const ErrorStop&) {
        }
        return g_Messages.empty() ? "" : g_Messages.back();
    }

    int32_t length = -1;
};

TEST_F(BytecodeCheckTest, OneChangedByteIsRefusedBeforeAnythingRuns)
{
    const std::string stringArg = "push.s \"text\"\nconv.s.v\n";
    const struct Case {
        const char* name;
        std::string program;
        const char* label;
        int byte;
        uint8_t value;
        std::string message;
    } cases[] = {
        {"a string push becomes an int push: conv would read the int as a string record",
         "m: push.s \"text\"\nconv.s.v\n" + Call(1) + "popz.v\n", "m", 2, VMT_INT,
         "the instruction at offset 8 takes the value as a string, but the stack holds an int there"},
        {"an arithmetic type byte names a string operand",
         "push.i 2\npush.i 3\nm: add.i.i\nconv.i.v\npopz.v\n", "m", 2, 0x26,
         "the instruction at offset 16 takes the right operand as a string, but the stack holds an int there"},
        {"a call's argument count exceeds what the stack holds",
         stringArg + "m: " + Call(1) + "popz.v\n", "m", 0, 3,
         "the instruction at offset 12 calls with 3 arguments, but its body's stack holds 1"},
        {"an argument count of a call names an int as an argument",
         "push.i 4\n" + stringArg + "m: " + Call(1) + "popz.v\npopz.i\n", "m", 0, 2,
         "the instruction at offset 20 passes an int as argument 2"},
        {"a push becomes a popz: the next pop runs past the frame",
         "m: push.i.e 5\nconv.i.v\npopz.v\n", "m", 3, OP_POPZ,
         "the instruction at offset 4 pops past the start of its body's stack"},
        {"popz of a variable where an int lies",
         "push.i 5\nm: popz.i\n", "m", 2, VMT_VARIABLE,
         "the instruction at offset 8 takes the value as a variable, but the stack holds an int there"},
        {"popz of a variable where an int64 lies",
         "push.l 5\nm: popz.l\n", "m", 2, VMT_VARIABLE,
         "the instruction at offset 12 takes the value as a variable, but the stack holds an int64 there"},
        {"a dup count past the stack",
         "push.i 1\nm: dup.i\npopz.i\npopz.i\n", "m", 0, 7,
         "the instruction at offset 8 pops past the start of its body's stack"},
        {"a dup of strings over an int",
         "push.i 1\npush.i 2\nm: dup.i\npopz.i\npopz.i\npopz.i\npopz.i\n", "m", 2, VMT_STRING,
         "the instruction at offset 16 duplicates an int as string"},
        {"a ret of an int leaves 12 bytes of the caller's slot unset",
         "push.i 1\nconv.i.v\nm: ret.v\n", "m", 2, VMT_INT,
         "the instruction at offset 12 returns type 2, which is not a variable"},
        {"a pop into a container scope needs a container and a key",
         "push.i 5\nconv.i.v\nm: pop.v.v self.x\n", "m", 0, 0xF6,
         "the instruction at offset 12 pops past the start of its body's stack"},
        {"two paths reach one instruction with different stacks",
         "push.b 1\nbt over\npush.i 5\nm: popz.i\nover: exit.i\n", "m", 2, VMT_IMMEDIATE,
         "the instruction at offset 20 reaches offset 24 with 1 stack entries where another path has 0"},
        {"chkindex (reads the index) becomes setowner (pops it)",
         "push.i 1\nm: chkindex\npopz.i\nexit.i\n", "m", 0, static_cast<uint8_t>(BREAK_SETOWNER),
         "the instruction at offset 12 pops past the start of its body's stack"},
        {"callv with one argument more than the stack holds",
         "push.i 1\nconv.i.v\npush.i 2\nconv.i.v\nm: call.v argc=0\npopz.v\n", "m", 0, 1,
         "the instruction at offset 24 calls with 1 arguments, but its body's stack holds 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_LengthCalls = 0;
        EXPECT_EQ(RunMutated(c.program, c.label, c.byte, c.value), "Malformed bytecode in qvrun_main: " + c.message);
        EXPECT_EQ(g_LengthCalls, 0); // refused before any of it ran
        m_image.Clear();
    }
}

TEST_F(BytecodeCheckTest, WellFormedForEveryTypeAndTheArithmeticResultsAgreeWithTheHandlers)
{
    // Each raw type pair of every binary handler: the check's result type is
    // what the handler leaves (its size, and a string only when it made one).
    const char* ops[] = {"add", "sub", "mul", "div", "rem", "mod", "and", "or", "xor", "shl", "shr"};
    const char* pushes[] = {"push.d 2.0\n", "push.f 2.0\n", "push.i 2\n", "push.l 2\n", "push.b 1\n",
                            "push.s \"2\"\n"};
    const uint32_t types[] = {VMT_DOUBLE, VMT_FLOAT, VMT_INT, VMT_LONG, VMT_BOOL, VMT_STRING};
    int measured = 0;
    for (const char* op : ops) {
        for (int l = 0; l < 6; ++l) {
            for (int r = 0; r < 6; ++r) {
                SCOPED_TRACE(std::string(op) + kVMTypeSuffix[types[r]] + kVMTypeSuffix[types[l]]);
                const std::string program = std::string(pushes[l]) + pushes[r] + op + kVMTypeSuffix[types[r]] +
                                            kVMTypeSuffix[types[l]] + "\nexit.i\n";
                CCode* code = Load(program);
                ASSERT_NE(code, nullptr);
                ASSERT_TRUE(Code_Prepare(code)) << (g_Messages.empty() ? "" : g_Messages.back());
                const BytecodeCheck* check = Code_CheckOf(code->codeRecord);
                ASSERT_NE(check, nullptr);
                const int32_t shape = check->entryShape.at(3);
                ASSERT_GT(shape, 0);
                const uint8_t expected = check->shapes.Node(shape).type;
                // Run the handler on a stack of those two values.
                g_Messages.clear();
                g_ErrorsSuppressed = true;
                RValue result;
                RValue_SetUndefined(&result);
                try {
                    Code_Execute(nullptr, nullptr, code, &result);
                } catch (const ErrorStop&) {
                }
                const bool failed = g_ErrorWhileSuppressed;
                g_ErrorsSuppressed = false;
                g_ErrorWhileSuppressed = false;
                if (failed) {
                    m_image.Clear();
                    continue; // an error: nothing runs after the instruction
                }
                // The operand words sit at fixed places: measure what the
                // handler left by running it by hand.
                uint8_t stack[64] = {};
                uint8_t* sp = stack + sizeof stack;
                const uint8_t* bytes = code->codeRecord->bytecode;
                int32_t pc = 0;
                VMExecContext ctx;
                memset(&ctx, 0, sizeof ctx);
                ctx.stack = stack;
                ctx.stackSize = sizeof stack;
                for (int i = 0; i < 3; ++i) {
                    uint32_t word;
                    memcpy(&word, bytes + pc, 4);
                    ctx.currentInstruction = pc;
                    sp = g_VMBaseHandlers[Instr_HandlerIndex(word)](word, sp, const_cast<uint8_t*>(bytes) + pc + 4,
                                                                   &ctx);
                    pc += static_cast<int32_t>(Instruction_Size(word));
                }
                const size_t left = static_cast<size_t>(stack + sizeof stack - sp);
                EXPECT_EQ(left, VMType_StackSize(expected));
                ++measured;
                if (expected == SE_STRING) {
                    RefString* s = VMStack_Read<RefString*>(sp);
                    ASSERT_NE(s, nullptr);
                    RefString_Release(s);
                }
                m_image.Clear();
            }
        }
    }
    EXPECT_GT(measured, 150); // most pairs run; the rest report an error
}

TEST_F(BytecodeCheckTest, EveryByteOfAProgramChangedToEveryValueNeverCrashesTheCheck)
{
    // The check alone (nothing runs): every single-byte change either passes
    // or is refused with one report.
    const std::string program = "push.i 3\nloop: push.s \"ab\"\nconv.s.v\n" + Call(1) +
                                "push.i -1\npushenv done\nbody: popz.v\npush.i 0\nconv.i.v\ndone: popenv body\n"
                                "dup.i\npopz.i\npush.i 1\nsub.i.i\ndup.i\npush.i 0\nset.i.i imm=4\nbt loop\n"
                                "popz.i\nchkindex\npush.v self.x\nret.v\n";
    CCode* base = Load(program);
    ASSERT_NE(base, nullptr);
    uint8_t* const bytes = const_cast<uint8_t*>(base->codeRecord->bytecode);
    const int32_t length = base->codeRecord->length;
    const std::vector<uint8_t> original(bytes, bytes + length);
    int refused = 0, passed = 0;
    for (int32_t at = 0; at < length; ++at) {
        for (int value = 0; value < 256; ++value) {
            if (value == original[static_cast<size_t>(at)]) continue;
            memcpy(bytes, original.data(), original.size());
            bytes[at] = static_cast<uint8_t>(value);
            // A fresh entry each time: nothing predecoded is shared.
            CCode code(0x7FFFFFFF);
            code.codeRecord = new CodeRecord();
            code.codeRecord->bytecode = bytes;
            code.codeRecord->length = length;
            code.name = "qvrun_main";
            g_Messages.clear();
            bool ok = false;
            try {
                ok = Code_Prepare(&code);
            } catch (const ErrorStop&) {
            }
            if (ok) {
                ++passed;
                EXPECT_TRUE(g_Messages.empty());
            } else {
                ++refused;
                ASSERT_EQ(g_Messages.size(), 1u);
                EXPECT_EQ(g_Messages[0].rfind("Malformed bytecode in qvrun_main: ", 0), 0u) << g_Messages[0];
            }
        }
    }
    memcpy(bytes, original.data(), original.size());
    EXPECT_GT(refused, 0);
    EXPECT_GT(passed, 0);
}

} // namespace

// A run that ends with entries still on its stack (code off its end, exit,
// ret with more below the result) releases them; only a variable result
// that was asked for leaves with the caller.
TEST_F(BytecodeCheckTest, WhatARunLeavesOnItsStackIsReleased)
{
    const struct Case {
        const char* name;
        const char* program;
        bool wantResult;
    } cases[] = {
        {"off the end", "push.s \"left on the stack\"\nconv.s.v\n", false},
        {"off the end, result asked for", "push.s \"under\"\npush.s \"left on the stack\"\nconv.s.v\n", true},
        {"exit", "push.s \"left\"\npush.s \"on the stack\"\nconv.s.v\nexit.i\n", false},
        {"ret, no result asked for", "push.s \"under\"\npush.s \"returned\"\nconv.s.v\nret.v\n", false},
        {"ret with a result", "push.s \"under\"\nconv.s.v\npush.s \"returned\"\nconv.s.v\nret.v\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCode* code = Load(c.program);
        ASSERT_NE(code, nullptr);
        auto run = [&] {
            RValue result;
            RValue_SetUndefined(&result);
            g_Messages.clear();
            Code_Execute(nullptr, nullptr, code, c.wantResult ? &result : nullptr);
            EXPECT_TRUE(g_Messages.empty()) << g_Messages.back();
            RValue_Free(&result);
        };
        run(); // the first run also makes the code's predecoded form
        const int64_t before = LiveBlocks();
        run();
        run();
        EXPECT_EQ(LiveBlocks(), before);
    }
}
