// What the interpreter loop's inline paths must keep: a local's slot found
// once and reused by later reads and stores of the same body is dropped when
// the locals map lets go of it, and survives what leaves it in place.
#include <gtest/gtest.h>

#include <string>

#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/TestSupport.h"
#include "vm/GC.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VMExec.h"

namespace {

using vmtest::g_Messages;

int32_t g_X = -1, g_Y = -1, g_N = -1;

// Removes local x of the running body and makes local y = 9, which takes the
// value slot x had.
void F_MoveXToY(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* locals = g_CurrentContext != nullptr ? g_CurrentContext->locals : nullptr;
    if (locals == nullptr) return;
    locals->RemoveVariable(g_X);
    locals->AddRealAt(g_Y, 9.0);
}

// Removes local x and makes it again (a new slot, 7), then y = 9.
void F_RemakeX(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* locals = g_CurrentContext != nullptr ? g_CurrentContext->locals : nullptr;
    if (locals == nullptr) return;
    locals->RemoveVariable(g_X);
    locals->AddRealAt(g_Y, 9.0);
    locals->AddRealAt(g_X, 7.0);
}

// The size of the running body's stack block.
int32_t g_StackSize = 0;
void F_StackSize(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    g_StackSize = g_CurrentContext != nullptr ? g_CurrentContext->stackSize : -1;
}

// A full collection while the body runs.
void F_Collect(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    GC_CollectAll();
}

class FastPath : public vmtest::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        UseRealPushHandlers();
        g_X = Variable_GetOrAddSlot("fast_x");
        g_Y = Variable_GetOrAddSlot("fast_y");
        g_N = Variable_GetOrAddSlot("fast_n");
    }
    bool Exec(const std::string& source, RValue* result)
    {
        std::string errors;
        EXPECT_TRUE(m_image.Load(source, &errors, 17, 0, 2)) << errors;
        RValue_SetUndefined(result);
        try {
            VM_Exec(m_image.Code(), nullptr, nullptr, result, nullptr, 0, nullptr);
            return true;
        } catch (const vmtest::ErrorStop&) {
            return false;
        }
    }
    static std::string Local(int32_t slot) { return "$" + std::to_string(slot) + "$ scope=local"; }
    static std::string Call(const char* name, BuiltinImpl impl)
    {
        return "call.i " + std::to_string(vmtest::RegisterBuiltin(name, impl, 0)) + " argc=0\npopz.v\n";
    }
};

// x = 5 is read and stored inline (its slot found and kept) in a loop, then
// a builtin changes the locals map under the body; the reads and stores
// after it see the map as it now is.
TEST_F(FastPath, LocalSlotKeptByTheLoopFollowsTheLocalsMap)
{
    // Two passes: x += 1 by the inline read, add and store.
    const std::string warm = "push.d 5.0\npop.v.d " + Local(g_X) + "\n" +
                             "push.i.e 0\npop.v.i " + Local(g_N) + "\n"
                             "loop: push.l.v " + Local(g_N) + "\npush.i 2\nset.i.v imm=0x100\nbf out\n"
                             "push.l.v " + Local(g_X) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_X) + "\n"
                             "push.l.v " + Local(g_N) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_N) + "\n"
                             "b loop\nout: ";
    const std::string readX = "push.l.v " + Local(g_X) + "\nret.v\n";
    const std::string bumpX = "push.l.v " + Local(g_X) + "\npush.i.e 1\nadd.i.v\npop.v.v " + Local(g_X) + "\n";
    struct Case {
        const char* name;
        std::string program;
        bool runs;
        double result;
        const char* message; // error text when it does not run
    } cases[] = {
        {"x removed, its slot now y's", warm + Call("@@fast_move_x@@", F_MoveXToY) + readX, false, 0,
         "local variable fast_x"},
        {"x removed, read by push.v", warm + Call("@@fast_move_x@@", F_MoveXToY) + "push.v " + Local(g_X) + "\nret.v\n",
         false, 0, "fast_x"},
        {"x removed and made again", warm + Call("@@fast_remake_x@@", F_RemakeX) + bumpX + readX, true, 8.0, ""},
        {"a collection leaves x in place", warm + Call("@@fast_collect@@", F_Collect) + bumpX + readX, true, 8.0, ""},
        {"nothing in between", warm + readX, true, 7.0, ""},
        {"nothing in between, read by push.v", warm + "push.v " + Local(g_X) + "\nret.v\n", true, 7.0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        m_image.Clear();
        RValue result;
        const bool ran = Exec(c.program, &result);
        ASSERT_EQ(ran, c.runs) << (g_Messages.empty() ? "" : g_Messages.back());
        if (c.runs) {
            EXPECT_EQ(result.kind, VALUE_REAL);
            EXPECT_EQ(result.real, c.result);
        } else {
            ASSERT_FALSE(g_Messages.empty());
            EXPECT_NE(g_Messages.back().find(c.message), std::string::npos) << g_Messages.back();
        }
        RValue_Free(&result);
    }
}

} // namespace

namespace {

// A string in a local, read inline (the read takes its reference) and
// stored into another local by the handler, three times over in a loop:
// when the run is over only the result holds the string.
TEST_F(FastPath, StringLocalReadInlineTakesItsReference)
{
    const std::string text = Local(g_X), copy = Local(g_Y), n = Local(g_N);
    const std::string program = "push.s \"counted text\"\nconv.s.v\npop.v.v " + text + "\n"
                                "push.i.e 0\npop.v.i " + n + "\n"
                                "loop: push.l.v " + n + "\npush.i 3\nset.i.v imm=0x100\nbf out\n"
                                "push.l.v " + text + "\npop.v.v " + copy + "\n"
                                "push.l.v " + n + "\npush.i.e 1\nadd.i.v\npop.v.v " + n + "\n"
                                "b loop\n"
                                "out: push.l.v " + copy + "\nret.v\n";
    RValue result;
    ASSERT_TRUE(Exec(program, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_EQ(result.kind, VALUE_STRING);
    ASSERT_NE(result.str, nullptr);
    EXPECT_STREQ(RValue_StringText(&result), "counted text");
    EXPECT_EQ(result.str->count, 1);
    RValue_Free(&result);
}

// Inline cases that keep the stack's depth skip the room check; one that
// pushes does not. 6,000 inline local reads (96 KB, past the first block),
// each followed by a fused increment of that local, then added back up.
TEST_F(FastPath, PushesBetweenFusedSequencesStillGrowTheStack)
{
    const std::string n = Local(g_N);
    const std::string bump = "push.l.v " + n + "\npush.i.e 1\nadd.i.v\npop.v.v " + n + "\n";
    std::string source = "push.i.e 1\npop.v.i " + n + "\n";
    for (int i = 0; i < 6000; ++i) source += "push.l.v " + n + "\n" + bump;
    source += Call("@@fast_stack_size@@", F_StackSize);
    for (int i = 1; i < 6000; ++i) source += "add.v.v\n";
    source += "ret.v\n";
    g_StackSize = 0;
    RValue result;
    ASSERT_TRUE(Exec(source, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.kind, VALUE_REAL);
    EXPECT_EQ(result.real, 6000.0 * 6001.0 / 2);
    EXPECT_GE(g_StackSize, 96000) << "the block grew under the values";
    RValue_Free(&result);
}

} // namespace
