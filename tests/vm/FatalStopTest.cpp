// A fatal error while errors are suppressed ends its run at once: whatever
// the run holds (the arguments, locals and stack values of every script call
// open in it, the instance arrays of its with-statements) goes with it, and
// what the suppressing caller sees stays as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vm/LiveBlocks.h"
#include "tests/vm/MethodFixture.h"
#include "tests/vm/TestSupport.h"
#include "vm/ArrayBuiltins.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/GCHooks.h"
#include "vm/Opcodes.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/VMWith.h"
#include "vm/Variable.h"

namespace {

using vmtest::g_Calls;
using vmtest::g_Messages;

// A string the test holds; each call gives the body another reference.
RValue g_Held = RValue_MakeUndefined();
void QvlHeldText(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_Copy(&result, &g_Held); }
// An array the test holds; each call gives the body another reference.
RValue g_HeldArray = RValue_MakeUndefined();
void QvlHeldArray(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_Copy(&result, &g_HeldArray); }
// Makes the running body's locals struct (a body's locals are a block of
// the arena until something looks at them).
void QvlMakeLocals(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, VM_Locals(g_CurrentContext) != nullptr ? 1.0 : 0.0);
}

class FatalStop : public vmtest::MethodVM {
protected:
    void SetUp() override
    {
        MethodVM::SetUp();
        RValue_InitString(&g_Held, "qvl held");
        held = vmtest::RegisterBuiltin("@@qvl_held_text@@", QvlHeldText, 0);
        makeLocals = vmtest::RegisterBuiltin("@@qvl_make_locals@@", QvlMakeLocals, 0);
        heldArray = vmtest::RegisterBuiltin("@@qvl_held_array@@", QvlHeldArray, 0);
        const double numbers[] = {1, 2};
        RValue_CreateNumberArray(&g_HeldArray, 2, numbers);
        arg0 = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    }
    void TearDown() override
    {
        g_ErrorsSuppressed = false;
        g_ErrorWhileSuppressed = false;
        RValue_Free(&g_Held);
        RValue_Free(&g_HeldArray);
        MethodVM::TearDown();
    }
    static std::string Call(int32_t id, int32_t argc)
    {
        return "call.i " + std::to_string(id) + " argc=" + std::to_string(argc) + "\n";
    }
    static std::string Local(const char* name)
    {
        return "$" + std::to_string(Variable_GetOrAddSlot(name)) + "$ scope=local";
    }
    // The held string into local `name`, another left on the stack, and the
    // next call with the body's argument (or a third held string) as its
    // argument; with `method`, the call goes through the method value in
    // that self variable (call.v).
    std::string HoldAndCall(const char* name, int32_t next, bool fromArgument, const char* method = nullptr) const
    {
        const std::string call =
            method != nullptr ? "push.d 0.0\nconv.d.v\npush.v " + V(method) + "\ncall.v argc=1\n" : Call(next, 1);
        return Call(held, 0) + "pop.v.v " + Local(name) + "\n" + Call(held, 0) +
               (fromArgument ? "push.v " + arg0 + "\n" : Call(held, 0)) + call + "popz.v\npopz.v\n";
    }
    // Runs the loaded program with errors suppressed, as the engine's quiet
    // callers do; what the run's result was left as.
    struct Outcome {
        bool ran;
        uint32_t stops; // suppressed fatal errors during the run
        bool errorSeen;
        RValue result;
    };
    Outcome RunQuietly()
    {
        g_ErrorsSuppressed = true;
        g_ErrorWhileSuppressed = false;
        const uint32_t before = g_FatalStopCount;
        RValue_Free(&m_result);
        RValue_SetInt32(&m_result, 8);
        bool ran = true;
        try {
            VM_Exec(m_image.Code(), m_self, m_other, &m_result, nullptr, 0, nullptr);
        } catch (const vmtest::ErrorStop&) {
            ran = false;
        }
        const Outcome out{ran, g_FatalStopCount - before, g_ErrorWhileSuppressed, m_result};
        g_ErrorsSuppressed = false;
        return out;
    }
    // RunQuietly with a fresh held string (one reference: the test's); the
    // run must end without a throw.
    Outcome RunHoldingFresh()
    {
        RValue_Free(&g_Held);
        RValue_InitString(&g_Held, "qvl held");
        const Outcome out = RunQuietly();
        EXPECT_TRUE(out.ran);
        return out;
    }
    // Two quiet runs, each stopped once by its fatal error with nothing
    // reported, the held string and the locals arena given back, the second
    // leaving as many blocks in use as the first; `more` checks the rest of
    // each run.
    template <typename More>
    void RunTwiceLeavingNothing(More more)
    {
        int64_t blocks[2] = {0, 0};
        for (int64_t& inUse : blocks) {
            g_Messages.clear();
            const Outcome out = RunHoldingFresh();
            EXPECT_EQ(out.stops, 1u);
            EXPECT_TRUE(g_Messages.empty()) << g_Messages.front();
            EXPECT_EQ(g_Held.str->count, 1);
            EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);
            more(out);
            inUse = vmtest::LiveBlocks();
        }
        EXPECT_EQ(blocks[1], blocks[0]);
    }
    // The program alone, or with its bodies as scripts; false when it does
    // not load.
    bool LoadWithBodies(const std::string& program, const std::vector<Body>& bodies)
    {
        m_image.Clear();
        DropEntries();
        if (!bodies.empty()) {
            Scripts(program, bodies);
            return true;
        }
        m_loaded = Load(program) != nullptr;
        return m_loaded;
    }

    int32_t held = -1, makeLocals = -1, heldArray = -1;
    std::string arg0;
};

const std::string kDivideByZero = "push.i 1\npush.i 0\ndiv.i.i\npopz.i\n";

// Raised one or three calls below the run's first body (or in it), with
// each body holding the string in a local, and each caller in a value under
// its call and in the argument it passes on: the run's end gives every
// reference back, frees the locals (arena blocks and a made struct) and
// leaves the suppressing caller what the error left it. Each program runs
// twice, and the second run must leave no more blocks in use than the first.
TEST_F(FatalStop, SuppressedFatalErrorReleasesTheCallsOpenBelowIt)
{
    struct Case {
        const char* name;
        int32_t depth;   // script calls open when the error is raised
        bool madeStruct; // the middle body's locals are made a struct
        bool method;     // the first call's body calls the next as a method
    } cases[] = {
        {"three calls deep", 3, false, false},
        {"three calls deep, a struct of locals between", 3, true, false},
        {"three calls deep, the middle one a method call", 3, false, true},
        {"one call deep", 1, false, false},
        {"in the first body", 0, false, false},
    };
    const int32_t firstScript = FUNCTION_ID_SCRIPT_BASE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // main -> s0 -> s1 -> s2; the body at the case's depth raises.
        std::string program = c.depth == 0 ? Call(held, 0) + "pop.v.v " + Local("qvl_m") + "\n" + kDivideByZero
                                           : HoldAndCall("qvl_m", firstScript, false);
        program += "exit.i\n";
        std::vector<Body> bodies;
        for (int32_t i = 0; i < c.depth; ++i) {
            const std::string label = "s" + std::to_string(i);
            std::string body = label + ": ";
            if (c.madeStruct && i == 1) body += Call(makeLocals, 0) + "popz.v\n";
            if (i + 1 < c.depth) {
                body += HoldAndCall("qvl_s", firstScript + i + 1, true, c.method && i == 0 ? "qvl_next" : nullptr);
            } else {
                body += Call(held, 0) + "pop.v.v " + Local("qvl_s") + "\n" + kDivideByZero;
            }
            body += "push.d 3.0\nconv.d.v\nret.v\n";
            program += body;
            bodies.push_back(Body{label, 1, false, 1});
        }
        ASSERT_TRUE(LoadWithBodies(program, bodies));
        if (c.method) {
            RValue method = MethodOf(firstScript + 1);
            SetSelfVar("qvl_next", method);
            RValue_Free(&method);
        }
        m_image.Code()->localsCount = 1;
        RunTwiceLeavingNothing([](const Outcome& out) {
            EXPECT_TRUE(out.errorSeen);
            // The run gave no result: the caller's value stands.
            EXPECT_EQ(out.result.kind, VALUE_INT32);
            EXPECT_EQ(out.result.v32, 8);
            EXPECT_EQ(t_localsArena.dead, 0);
            EXPECT_EQ(g_CurrentContext, nullptr);
        });
        Script_ClearTable();
    }
}

// The body that raises holds the string and the array on the stack, under
// the raising instruction's own entries or as them: the handler left the
// stack as the instruction leaves it (a divide), as it found it (a call to a
// missing script), or with some of its entries taken (the script id of such
// a call). In the run's first body and in a call, whose caller holds the
// string under the call: each reference goes back once.
TEST_F(FatalStop, SuppressedFatalErrorReleasesTheStackOfTheBodyThatRaised)
{
    const int32_t firstScript = FUNCTION_ID_SCRIPT_BASE, returnsHeld = FUNCTION_ID_SCRIPT_BASE + 1;
    const int32_t missing = FUNCTION_ID_SCRIPT_BASE + 40;
    const std::string both = Call(held, 0) + Call(heldArray, 0);
    struct Case {
        const char* name;
        std::string raise; // leaves the held values on the stack and raises
    } cases[] = {
        {"under a divide by zero", both + kDivideByZero},
        // An int by an int64: the result is wider than what is left of the
        // operands.
        {"under a wide divide by zero", both + "push.i 1\npush.l 0\ndiv.l.i\npopz.l\n"},
        {"as a string entry under a divide by zero",
         Call(heldArray, 0) + Call(held, 0) + "conv.v.s\n" + kDivideByZero},
        {"returned by a call, under a divide by zero", Call(returnsHeld, 0) + Call(heldArray, 0) + kDivideByZero},
        {"as the arguments of a call to a missing script", both + Call(missing, 2) + "popz.v\n"},
        {"under the script id of a call to a missing script",
         both + "push.d " + std::to_string(missing) + ".0\nconv.d.v\n" + Call(FUNCID_SCRIPT_ON_STACK, 3) + "popz.v\n"},
    };
    const std::string ret = "push.d 3.0\nconv.d.v\nret.v\n";
    for (const bool inCall : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (inCall ? ", in a call" : ", in the first body"));
            const std::string program =
                (inCall ? Call(held, 0) + Call(firstScript, 0) + "popz.v\npopz.v\n" : c.raise) + "exit.i\n" +
                "s0: " + c.raise + ret + "r: " + Call(held, 0) + "ret.v\n";
            ASSERT_TRUE(LoadWithBodies(program, {Body{"s0", 0, false, 0}, Body{"r", 0, false, 0}}));
            const int32_t arrayRefs = g_HeldArray.arr->count;
            RunTwiceLeavingNothing([&](const Outcome& out) {
                EXPECT_EQ(out.result.kind, VALUE_INT32);
                EXPECT_EQ(g_HeldArray.arr->count, arrayRefs);
                EXPECT_EQ(g_CurrentContext, nullptr);
            });
            Script_ClearTable();
        }
    }
}

// A with over three instances keeps their array until its popenv: a fatal
// error in its body (in the run's first body, or in a call it makes) ends
// the run without one, and the run's end frees the array.
TEST_F(FatalStop, SuppressedFatalErrorInsideAWithFreesItsInstanceArray)
{
    m_fake.Add(100010, 1);
    m_fake.Add(100011, 1);
    const std::string who = Call(this->who, 0) + "popz.v\n";
    struct Case {
        const char* name;
        std::string program;
        std::vector<Body> bodies;
    } cases[] = {
        {"in the with's body", "push.i 1\npushenv done\nbody: " + who + kDivideByZero + "done: popenv body\nexit.i\n",
         {}},
        {"in a call from the with's body",
         "push.i 1\npushenv done\nbody: " + who + Call(FUNCTION_ID_SCRIPT_BASE, 0) +
             "popz.v\ndone: popenv body\nexit.i\nf: " + Call(held, 0) + "pop.v.v " + Local("qvl_s") + "\n" +
             kDivideByZero + "push.d 3.0\nconv.d.v\nret.v\n",
         {Body{"f", 0, false, 1}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(LoadWithBodies(c.program, c.bodies));
        g_Calls.clear();
        const Outcome out = RunHoldingFresh();
        EXPECT_EQ(out.stops, 1u);
        // One pass of the body ran: the error ended the statement.
        EXPECT_EQ(g_Calls.size(), 1u);
        EXPECT_EQ(With_LiveArrayCount(), 0);
        EXPECT_EQ(g_Held.str->count, 1);
        Script_ClearTable();
    }
}

// A script comparator of a sort, run by the builtin in a run of its own,
// calls a body that raises: that run ends, and so does the comparator run of
// every later comparison; the run that called the sort goes on to its
// return or to the end of its code. Neither the comparator runs nor the
// caller's run keep anything, and the caller's run, which saw a fatal error,
// still gives no result.
TEST_F(FatalStop, SuppressedFatalErrorInASortComparatorReleasesBothRuns)
{
    int32_t sort = -1;
    if (!Function_Find("array_sort", &sort)) ArrayBuiltins_RegisterAccess();
    ASSERT_TRUE(Function_Find("array_sort", &sort));
    const double numbers[] = {3, 1, 2};
    RValue array;
    RValue_CreateNumberArray(&array, 3, numbers);
    SetSelfVar("qvl_arr", array);
    RValue_Free(&array);
    const int32_t cmp = FUNCTION_ID_SCRIPT_BASE, deep = FUNCTION_ID_SCRIPT_BASE + 1;
    // The caller leaves a held string under the sort's arguments.
    const std::string caller = HoldAndCall("qvl_m", FUNCTION_ID_SCRIPT_BASE + 2, false) + Call(held, 0) + "push.d " +
                               std::to_string(cmp) + ".0\nconv.d.v\npush.v " + V("qvl_arr") + "\n" + Call(sort, 2) +
                               "popz.v\n";
    const std::string bodies = "cmp: " + HoldAndCall("qvl_c", deep, false) + "push.d 1.0\nconv.d.v\nret.v\n" +
                               "deep: " + Call(held, 0) + "pop.v.v " + Local("qvl_d") + "\n" + kDivideByZero +
                               "push.d 3.0\nconv.d.v\nret.v\n" + "plain: push.d 4.0\nconv.d.v\nret.v\n";
    struct Ending {
        const char* name;
        std::string program;
    } endings[] = {
        {"the caller returns the string", caller + "ret.v\n" + bodies},
        // The caller's code comes last: it runs off its end, the string
        // still on the stack.
        {"the caller runs off its end", "b caller\n" + bodies + "caller: " + caller},
    };
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        ASSERT_TRUE(LoadWithBodies(ending.program,
                                   {Body{"cmp", 2, false, 1}, Body{"deep", 1, false, 1}, Body{"plain", 1, false, 0}}));
        m_image.Code()->localsCount = 1;
        for (int run = 0; run < 2; ++run) {
            const Outcome out = RunHoldingFresh();
            EXPECT_GE(out.stops, 2u); // a stop per comparison
            EXPECT_TRUE(g_Messages.empty()) << g_Messages.front();
            EXPECT_EQ(out.result.kind, VALUE_INT32);
            EXPECT_EQ(out.result.v32, 8);
            EXPECT_EQ(g_Held.str->count, 1);
            EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);
            EXPECT_EQ(g_CurrentContext, nullptr);
        }
        Script_ClearTable();
    }
}

// Try blocks open in the first body and in each call: their records go
// with the frames, and no catch is left pending.
class FatalStopInTry : public FatalStop {
protected:
    void SetUp() override
    {
        FatalStop::SetUp();
        GC_SetMainThread();
        Exception_Reset();
        Exception_Install();
        tryHook = vmtest::RegisterBuiltin("qvt_fatal_try_hook", F_TryHook, 2);
    }
    void TearDown() override
    {
        Exception_Reset();
        RValue_Clear(&g_PendingCatch.value);
        FatalStop::TearDown();
    }
    int32_t tryHook = -1;
};

TEST_F(FatalStopInTry, SuppressedFatalErrorInsideTryBodiesFreesTheirRecords)
{
    const std::string open = "push.i -1\nconv.i.v\npush.i {catch}\nconv.i.v\n" + Call(tryHook, 2) + "popz.v\n";
    const int32_t firstScript = FUNCTION_ID_SCRIPT_BASE;
    std::string program = open + HoldAndCall("qvl_m", firstScript, false) + "exit.i\ncatch: popz.v\nexit.i\n" +
                          "s0: " + open + HoldAndCall("qvl_s", firstScript + 1, true) +
                          "push.d 3.0\nconv.d.v\nret.v\n" + "s1: " + open + Call(held, 0) + "pop.v.v " +
                          Local("qvl_s") + "\n" + kDivideByZero + "push.d 3.0\nconv.d.v\nret.v\n";
    const std::vector<Body> bodies = {Body{"s0", 1, false, 1}, Body{"s1", 1, false, 1}};
    // The catch's offset: instructions have fixed sizes, so a pass with 0
    // finds it.
    auto resolved = [&](int32_t target) {
        std::string text = program;
        for (size_t at; (at = text.find("{catch}")) != std::string::npos;) text.replace(at, 7, std::to_string(target));
        return text;
    };
    Scripts(resolved(0), bodies);
    const int32_t target = m_image.LabelOffset("catch");
    DropEntries();
    m_image.Clear();
    Scripts(resolved(target), bodies);
    m_image.Code()->localsCount = 1;
    RunTwiceLeavingNothing([](const Outcome&) { EXPECT_FALSE(g_PendingCatch.pending); });
}

} // namespace
