// Call, return and the script table: builtins and scripts called from
// assembled programs, recursion, the message pump, and the table's lookups.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "tests/vm/FakeInstances.h"
#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/LiveBlocks.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Script.h"
#include "vm/Method.h"
#include "vm/VMHandlers.h"
#include "vm/Variable.h"
#include "Platform/Profiler.h"

namespace {

using vmtest::g_Captured;
using vmtest::g_Messages;
using vmtest::g_Probes;

// What the test builtins saw.
std::vector<std::string> g_Seen;
int32_t g_LastArgc = -1;
bool g_LastArgsAligned = false;
int32_t g_TickLimit = 0;
int32_t g_Ticks = 0;
int32_t g_Pumps = 0;

void QvtSum(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    g_LastArgc = argc;
    g_LastArgsAligned = (reinterpret_cast<uintptr_t>(args) & 7u) == 0;
    double sum = 0;
    for (int32_t i = 0; i < argc; ++i) sum += Arg_GetReal(argc, args, i);
    RValue_SetReal(&result, sum);
}

// The argument i of the script that is running.
void QvtArg(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t i = Arg_GetInt32(argc, args, 0);
    if (i >= 0 && i < g_CurrentArgCount) {
        RValue copy;
        memcpy(static_cast<void*>(&copy), &g_CurrentArgs[i], 16);
        RValue_Copy(&result, &copy);
    }
}

void QvtInner(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    g_Seen.emplace_back(g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "(none)");
    RValue_SetReal(&result, 2);
}

void QvtOuter(RValue& result, CInstance* self, CInstance* other, int32_t, RValue*)
{
    int32_t inner = -1;
    Function_Find("qvt_inner", &inner);
    RValue r;
    RValue_SetUndefined(&r);
    Script_Perform(inner, reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), 0, &r,
                   nullptr);
    g_Seen.emplace_back(g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "(none)");
    RValue_SetReal(&result, r.real + 1);
}

// True while fewer than g_TickLimit ticks were taken.
void QvtTick(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetBool(&result, ++g_Ticks < g_TickLimit);
}

void CountPump() { ++g_Pumps; }

// Fills the dead part of the block below the caller's stack top with a
// pattern no frame field holds, so that a frame pushed there later keeps
// nothing of an earlier one in a field it fails to write.
void QvtScribble(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    uint8_t* const top = g_VMBuiltinCallSP - 16; // the result's slot stays
    uint8_t* const from = top - 1024;
    if (from >= g_CurrentContext->stack) memset(from, 0x5A, 1024);
    RValue_SetReal(&result, 0);
}

void QvtConstructingOff(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    g_Constructing = 0;
    RValue_SetReal(&result, 0);
}

// Records the locals struct of the running body.
std::vector<CScriptObject*> g_Locals;
void QvtLocals(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    g_Locals.push_back(g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr);
    RValue_SetReal(&result, 0);
}

// A natively compiled script: argc * 10 + its first argument.
void NativeScript(CInstance*, CInstance*, RValue* result, int32_t argc, RValue** args)
{
    RValue_SetReal(result, argc * 10 + (argc > 0 ? args[0]->real : 0));
}

// Native code that leaves the running body's frame without its caller's
// record, and one that counts a call that was never made.
void QvtDropCallerRecord(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    uint8_t* const frame = reinterpret_cast<uint8_t*>(g_CurrentContext->frame);
    VMStack_Write<CodeRecord*>(frame + offsetof(VMFrame, codeRecord), nullptr);
    RValue_SetReal(&result, 0);
}
void QvtDeepen(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    ++g_CurrentContext->callDepth;
    RValue_SetReal(&result, 0);
}

using vmtest::LiveBlocks;
using vmtest::RegisterBuiltin;

class CallTest : public vmtest::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMBaseHandlers[VMH_CALL] = DoCall; // the real call, not the harness's stand-in
        sum = RegisterBuiltin("qvt_sum", QvtSum);
        arg = RegisterBuiltin("qvt_arg", QvtArg);
        inner = RegisterBuiltin("qvt_inner", QvtInner);
        outer = RegisterBuiltin("qvt_outer", QvtOuter);
        tick = RegisterBuiltin("qvt_tick", QvtTick);
        scribble = RegisterBuiltin("qvt_scribble", QvtScribble);
        g_Seen.clear();
        g_LastArgc = -1;
        g_Ticks = 0;
        g_Pumps = 0;
        g_RunningBuiltin = nullptr;
    }
    void TearDown() override
    {
        Script_ClearTable();
        g_ProcessMessagesHook = nullptr;
        VMTest::TearDown();
    }
    // Loads the program and makes script n of each (label, declared args).
    void Scripts(const std::string& program, const std::vector<std::pair<std::string, int32_t>>& bodies)
    {
        ASSERT_NE(Load(program), nullptr);
        m_scripts.assign(bodies.size(), CScript{});
        m_table.clear();
        m_names.clear();
        for (size_t i = 0; i < bodies.size(); ++i) {
            m_scripts[i].code = Entry(bodies[i].first, bodies[i].second);
            m_table.push_back(&m_scripts[i]);
            m_names.push_back(bodies[i].first.c_str());
        }
        m_bodies = bodies;
        m_names.clear();
        for (auto& b : m_bodies) m_names.push_back(b.first.c_str());
        Script_SetTable(static_cast<int32_t>(m_table.size()), m_table.data(), m_names.data());
    }
    // Runs the loaded program; true when it ran to its end.
    bool Go(CScriptObject* self = nullptr)
    {
        try {
            Code_Execute(self, self, m_image.Code(), nullptr);
            return true;
        } catch (const vmtest::ErrorStop&) {
            return false;
        }
    }
    std::string C(int32_t id, int32_t argc) const
    {
        return "call.i " + std::to_string(id) + " argc=" + std::to_string(argc) + "\n";
    }
    static std::string Num(double d) { return "push.d " + vmtest::RealText(d) + "\nconv.d.v\n"; }
    static double Real(const vmtest::Captured& c) { return c.Value().real; }
    // An entry named `label` on the bytecode of another image, at its label,
    // with a record of its own (dropped with the fixture's entries).
    CCode* EntryOn(const qvrun::ProgramImage& image, const char* label)
    {
        CodeRecord* const record = new CodeRecord();
        record->bytecode = image.Code()->codeRecord->bytecode;
        record->length = image.Code()->codeRecord->length;
        CCode* const code = new CCode(0x7FFFFFFF);
        code->codeRecord = record;
        code->startOffset = image.LabelOffset(label);
        code->name = label;
        m_entries.push_back(code);
        return code;
    }

    int32_t sum = -1, arg = -1, inner = -1, outer = -1, tick = -1, scribble = -1;
    std::vector<CScript> m_scripts;
    std::vector<CScript*> m_table;
    std::vector<std::pair<std::string, int32_t>> m_bodies;
    std::vector<const char*> m_names;
};

TEST_F(CallTest, BuiltinCallsTakeTheirArgumentsAndLeaveOneResult)
{
    // An int pushed first leaves the arguments only 4-byte aligned; the
    // builtin must still receive an aligned array and the int stays intact.
    for (int32_t argc = 0; argc <= 4; ++argc) {
        for (bool misalign : {false, true}) {
            std::string program = misalign ? "push.i 77\n" : "";
            double expect = 0;
            for (int32_t i = 0; i < argc; ++i) {
                program += Num(i + 1.5);
                expect += i + 1.5;
            }
            program += C(sum, argc) + "push.g.v $5$\n";
            if (misalign) program += "push.g.v $2$\n";
            program += "exit.i\n";
            SCOPED_TRACE(program);
            g_Captured.clear();
            ASSERT_TRUE(Run(program));
            ASSERT_EQ(g_Captured.size(), misalign ? 2u : 1u);
            EXPECT_EQ(g_Captured[0].Value().kind, VALUE_REAL);
            EXPECT_EQ(Real(g_Captured[0]), expect);
            EXPECT_EQ(g_LastArgc, argc);
            EXPECT_TRUE(g_LastArgsAligned);
            if (misalign) {
                EXPECT_EQ(g_Captured[1].Int(), 77);
            }
        }
    }
}

TEST_F(CallTest, RunningBuiltinIsRestoredAfterNestedCalls)
{
    ASSERT_TRUE(Run(C(outer, 0) + "push.g.v $5$\nexit.i\n"));
    ASSERT_EQ(g_Seen.size(), 2u);
    EXPECT_EQ(g_Seen[0], "qvt_inner");
    EXPECT_EQ(g_Seen[1], "qvt_outer");
    EXPECT_EQ(Real(g_Captured.at(0)), 3.0);
    EXPECT_EQ(g_RunningBuiltin, nullptr);
}

TEST_F(CallTest, ScriptArgumentsArePaddedToTheDeclaredCount)
{
    struct Case {
        int32_t passed;
        int32_t expectCount;
    };
    for (const Case c : {Case{0, 3}, Case{1, 3}, Case{3, 3}, Case{5, 5}}) {
        SCOPED_TRACE(c.passed);
        std::string program;
        for (int32_t i = c.passed - 1; i >= 0; --i) program += Num(10 + i); // the first argument on top
        program += C(FUNCTION_ID_SCRIPT_BASE, c.passed) + "popz.v\npush.b.v $0$\nexit.i\n"
                   "body: push.b.v $0$\npush.i 1\nconv.i.v\nret.v\n";
        g_Probes.clear();
        Scripts(program, {{"body", 3}});
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Probes.size(), 2u);
        EXPECT_EQ(g_Probes[0].callDepth, 1);
        EXPECT_TRUE(g_Probes[0].currentArgsAreContextArgs);
        ASSERT_EQ(g_Probes[0].argCount, c.expectCount);
        for (int32_t i = 0; i < c.expectCount; ++i) {
            if (i < c.passed) {
                EXPECT_EQ(g_Probes[0].args[i].kind, VALUE_REAL);
                EXPECT_EQ(g_Probes[0].args[i].real, 10 + i);
            } else {
                EXPECT_EQ(g_Probes[0].args[i].kind, VALUE_UNDEFINED);
            }
        }
        // Back in the caller: its own frame, no arguments, nothing left over.
        EXPECT_EQ(g_Probes[1].callDepth, 0);
        EXPECT_EQ(g_Probes[1].argCount, 0);
        EXPECT_EQ(g_Probes[1].spFromEnd, g_Probes[1].frameFromEnd);
        EXPECT_EQ(g_Probes[1].frameMarker, VMFRAME_MARKER);
        m_image.Clear();
        for (CCode* e : m_entries) delete e;
        m_entries.clear();
    }
}

// The first call of a body goes through the call handler; later ones are
// entered by the loop itself, which must still pad missing arguments, refuse
// a constructor called directly and mark the profiler, as the first did.
TEST_F(CallTest, LaterCallsOfABodyDoWhatTheFirstDid)
{
    const std::string body = "body: push.b.v $0$\npush.i 1\nconv.i.v\nret.v\n";
    {
        SCOPED_TRACE("missing arguments");
        g_Probes.clear();
        Scripts(Num(7) + C(FUNCTION_ID_SCRIPT_BASE, 1) + "popz.v\n" + Num(8) + C(FUNCTION_ID_SCRIPT_BASE, 1) +
                    "popz.v\nexit.i\n" + body,
                {{"body", 3}});
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Probes.size(), 2u);
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_EQ(g_Probes[k].argCount, 3);
            EXPECT_EQ(g_Probes[k].args[0].real, 7.0 + static_cast<double>(k));
            EXPECT_EQ(g_Probes[k].args[1].kind, VALUE_UNDEFINED);
            EXPECT_EQ(g_Probes[k].args[2].kind, VALUE_UNDEFINED);
        }
        DropEntries();
    }
    {
        // One site, three runs: the second call is the loop's own; before
        // the third the entry declares more than the site passes.
        SCOPED_TRACE("declared count raised between two calls of one site");
        g_Probes.clear();
        Scripts(Num(7) + C(FUNCTION_ID_SCRIPT_BASE, 1) + "popz.v\nexit.i\n" + body, {{"body", 1}});
        ASSERT_TRUE(Go());
        ASSERT_TRUE(Go());
        m_scripts[0].code->argumentCount = 3;
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Probes.size(), 3u);
        for (size_t k = 0; k < 2; ++k) {
            ASSERT_EQ(g_Probes[k].argCount, 1);
            EXPECT_EQ(g_Probes[k].args[0].real, 7.0);
        }
        ASSERT_EQ(g_Probes[2].argCount, 3);
        EXPECT_EQ(g_Probes[2].args[0].real, 7.0);
        EXPECT_EQ(g_Probes[2].args[1].kind, VALUE_UNDEFINED);
        EXPECT_EQ(g_Probes[2].args[2].kind, VALUE_UNDEFINED);
        DropEntries();
    }
    {
        // The flag, not the count of locals, decides: no struct either time.
        SCOPED_TRACE("body without locals struct");
        const int32_t locals = RegisterBuiltin("qvt_locals", QvtLocals);
        Scripts(C(FUNCTION_ID_SCRIPT_BASE, 0) + "popz.v\n" + C(FUNCTION_ID_SCRIPT_BASE, 0) + "popz.v\nexit.i\n" +
                    "none: " + C(locals, 0) + "popz.v\npush.i 1\nconv.i.v\nret.v\n",
                {{"none", 0}});
        m_scripts[0].code->localsCount = 2;
        m_scripts[0].code->flags = CODEFLAG_NO_LOCALS;
        g_Locals.clear();
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Locals.size(), 2u);
        EXPECT_EQ(g_Locals[0], nullptr);
        EXPECT_EQ(g_Locals[1], nullptr);
        DropEntries();
    }
    {
        SCOPED_TRACE("constructor called directly");
        const int32_t off = RegisterBuiltin("qvt_constructing_off", QvtConstructingOff);
        g_Probes.clear();
        g_Messages.clear();
        Scripts(C(FUNCTION_ID_SCRIPT_BASE, 0) + "popz.v\n" + C(off, 0) + "popz.v\n" + C(FUNCTION_ID_SCRIPT_BASE, 0) +
                    "popz.v\nexit.i\n" + body,
                {{"body", 0}});
        m_scripts[0].code->flags |= CODEFLAG_CONSTRUCTOR;
        g_Constructing = 1;
        EXPECT_FALSE(Go());
        g_Constructing = 0;
        EXPECT_EQ(g_Probes.size(), 1u);
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_NE(g_Messages.back().find("calling a constructor directly"), std::string::npos) << g_Messages.back();
        DropEntries();
    }
    {
        SCOPED_TRACE("profiler");
        Scripts(C(FUNCTION_ID_SCRIPT_BASE, 0) + "popz.v\n" + C(FUNCTION_ID_SCRIPT_BASE, 0) + "popz.v\nexit.i\n" + body,
                {{"body", 0}});
        m_scripts[0].code->codeIndex = 10; // a node of its own, apart from main's
        Profiler_Start(nullptr, 0);
        g_Profiler.wanted = true;
        Profiler_BeginFrame();
        const bool ran = Go();
        const int32_t depth = Profiler_Depth();
        const std::vector<ProfilerNode> nodes = g_Profiler.nodes;
        Profiler_Reset();
        ASSERT_TRUE(ran);
        EXPECT_EQ(depth, 0);
        std::vector<int32_t> path = {0};
        for (int32_t level = 0; level < 2; ++level) {
            int32_t found = -1;
            for (int32_t c = nodes[size_t(path.back())].firstChild; c >= 0; c = nodes[size_t(c)].nextSibling)
                if ((nodes[size_t(c)].key >> 28) == uint32_t(PROFILER_KIND_CODE)) found = c;
            ASSERT_GE(found, 0) << "level " << level;
            path.push_back(found);
        }
        EXPECT_EQ(nodes[size_t(path[1])].calls, 1u); // main
        EXPECT_EQ(nodes[size_t(path[2])].calls, 2u); // both calls of the body
        DropEntries();
    }
}

// The loop's own call writes the frame the call handler writes for the same
// caller, byte for byte: the call stack, an error in the callee, the
// collector and the return all read it. The callee is called twice from one
// site of a body that is itself a callee (a frame below, arguments): the
// first call is the handler's, the second the loop's. Before each, the
// place of the frame is scribbled over, so the second finds nothing of the
// first there; self has a prototype, which the frame keeps.
TEST_F(CallTest, TheLoopsCallWritesTheHandlersFrame)
{
    const int32_t mid = FUNCTION_ID_SCRIPT_BASE, body = FUNCTION_ID_SCRIPT_BASE + 1;
    Scripts(Num(5) + C(mid, 1) + "popz.v\nexit.i\n" + "mid: loop: " + C(scribble, 0) + "popz.v\n" + Num(7) +
                C(body, 1) + "popz.v\n" + C(tick, 0) +
                "conv.v.b\nbt loop\npush.i 0\nconv.i.v\nret.v\n"
                "body: push.b.v $0$\npush.i 1\nconv.i.v\nret.v\n",
            {{"mid", 1}, {"body", 1}});
    g_Probes.clear();
    g_TickLimit = 2;
    vmtest::ScopedFakeInstances fake;
    CScriptObject* const self = fake.fake.Struct();
    self->prototype = Struct_GetPlainPrototype();
    ASSERT_TRUE(Go(self));
    ASSERT_EQ(g_Probes.size(), 2u);
    ASSERT_EQ(g_Probes[0].frameBytes.size(), sizeof(VMFrame));
    ASSERT_EQ(g_Probes[1].frameBytes.size(), sizeof(VMFrame));
    EXPECT_EQ(g_Probes[0].frameMarker, VMFRAME_MARKER);
    EXPECT_EQ(g_Probes[0].callDepth, 2);
    EXPECT_EQ(g_Probes[1].callDepth, 2);
    for (size_t at = 0; at < sizeof(VMFrame); ++at)
        EXPECT_EQ(g_Probes[1].frameBytes[at], g_Probes[0].frameBytes[at]) << "byte " << at;
    VMFrame frame;
    memcpy(static_cast<void*>(&frame), g_Probes[0].frameBytes.data(), sizeof frame);
    EXPECT_EQ(frame.selfPrototype, self->prototype);
    EXPECT_EQ(frame.spareWord, 0);
}

TEST_F(CallTest, ReturnForms)
{
    struct Case {
        const char* body;
        int kind;
        double value;
    };
    const Case cases[] = {
        {"push.i 5\npopz.i\n", VALUE_REAL, 0.0},          // runs off its end
        {"push.i 5\nexit.i\n", VALUE_UNDEFINED, 0.0},     // exit inside the call
        {"push.d 4.5\nconv.d.v\nret.v\n", VALUE_REAL, 4.5},
        {"ret.e\n", VALUE_UNDEFINED, 0.0},                // type 15: undefined
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Two arguments and an int below them: the result must take exactly
        // the arguments' place.
        const std::string program = "push.i 99\n" + Num(1) + Num(2) + C(FUNCTION_ID_SCRIPT_BASE, 2) +
                                    "push.g.v $5$\npush.g.v $2$\nexit.i\nbody: " + c.body;
        g_Captured.clear();
        Scripts(program, {{"body", 0}});
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Captured.size(), 2u);
        EXPECT_EQ(g_Captured[0].Value().kind, c.kind);
        if (c.kind == VALUE_REAL) {
            EXPECT_EQ(Real(g_Captured[0]), c.value);
        }
        EXPECT_EQ(g_Captured[1].Int(), 99);
        m_image.Clear();
        for (CCode* e : m_entries) delete e;
        m_entries.clear();
    }
}

// A return releases every argument of its call, whatever their number, by
// ret.v and by exit, on the first call of the body and on later ones.
TEST_F(CallTest, ReturnsReleaseEveryArgument)
{
    RValue text;
    RValue_InitString(&text, "argument");
    const std::string value = "push.l.v $" + std::to_string(AddValue(text)) + "$\n";
    for (const char* ret : {"push.d 1.0\nconv.d.v\nret.v\n", "exit.i\n"}) {
        for (int32_t n = 1; n <= 3; ++n) {
            SCOPED_TRACE(std::string(ret) + " of a call with " + std::to_string(n));
            std::string program;
            for (int32_t call = 0; call < 2; ++call) {
                for (int32_t i = 0; i < n; ++i) program += value;
                program += C(FUNCTION_ID_SCRIPT_BASE, n) + "popz.v\n";
            }
            Scripts(program + "exit.i\nbody: " + ret, {{"body", n}});
            ASSERT_TRUE(Go());
            EXPECT_EQ(text.str->count, 1);
            m_image.Clear();
            for (CCode* e : m_entries) delete e;
            m_entries.clear();
        }
    }
}

// A frame that holds no caller's record ends its body at the return: the
// context leaves the popped frame for the caller's, the frame's try records,
// owned locals and arguments go, and nothing after the return runs. A call
// below it returns 0, as a body that runs off its end does; at the first
// body the run ends with the returned value; the run's first frame ends the
// run with no result and leaves the native caller's arguments alone. Each
// program runs twice: the second run must leave no more blocks in use than
// the first (which also makes the tables the runs keep).
TEST_F(CallTest, AFrameWithoutItsCallersRecordEndsTheBody)
{
    const int32_t drop = RegisterBuiltin("qvt_drop_caller_record", QvtDropCallerRecord);
    const int32_t deepen = RegisterBuiltin("qvt_deepen", QvtDeepen);
    const int32_t locals = RegisterBuiltin("qvt_locals", QvtLocals);
    RValue text;
    RValue_InitString(&text, "argument");
    const std::string value = "push.l.v $" + std::to_string(AddValue(text)) + "$\n";
    // The callee: a try block, its locals, the record dropped, a return of
    // 4.5; a capture of 7 after the return shows a body that went on.
    const std::string callee = "body: push.b.v $2$\n" + C(locals, 0) + "popz.v\n" + C(drop, 0) + "popz.v\n" +
                               Num(4.5) + "ret.v\n" + Num(7) + "push.g.v $5$\nexit.i\n";
    struct Case {
        const char* name;
        std::string program;
        std::vector<std::pair<std::string, int32_t>> bodies; // none: the program is the first frame's
        std::vector<double> captured;                        // reals, then the int 99 below the call
        double result;                                       // NaN: no result
    };
    const double none = std::nan("");
    const Case cases[] = {
        {"called from the first body", "push.i 99\n" + value + C(FUNCTION_ID_SCRIPT_BASE, 1) +
                                           "push.g.v $5$\npush.g.v $2$\nexit.i\n" + callee,
         {{"body", 1}}, {}, 4.5},
        {"called from a called body", "push.i 99\n" + C(FUNCTION_ID_SCRIPT_BASE + 1, 0) +
                                          "push.g.v $5$\npush.g.v $2$\nexit.i\n"
                                          "outer: " + value + C(FUNCTION_ID_SCRIPT_BASE, 1) + "push.g.v $5$\n" +
                                          Num(8) + "ret.v\n" + callee,
         {{"body", 1}, {"outer", 0}}, {0.0, 99}, none},
        // Popped by a return at a depth of two calls nothing entered.
        {"the run's first frame", "push.b.v $2$\n" + C(locals, 0) + "popz.v\n" + C(deepen, 0) + "popz.v\n" +
                                      C(deepen, 0) + "popz.v\n" + Num(4.5) + "ret.v\n" + Num(7) +
                                      "push.g.v $5$\nexit.i\n",
         {}, {}, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CCode* entry = nullptr;
        if (c.bodies.empty()) {
            entry = Load(c.program, 1);
            ASSERT_NE(entry, nullptr);
            entry->localsCount = 2;
        } else {
            Scripts(c.program, c.bodies);
            m_scripts[0].code->localsCount = 2;
            entry = m_image.Code();
        }
        int64_t blocks[2] = {0, 0};
        for (int64_t& inUse : blocks) {
            g_Captured.clear();
            RValue result;
            RValue_SetUndefined(&result);
            // The first frame's case hands in an argument, which stays the
            // caller's.
            RValue arg = text;
            try {
                VM_Exec(entry, nullptr, nullptr, &result, nullptr, c.bodies.empty() ? 1 : 0, &arg);
            } catch (const vmtest::ErrorStop& e) {
                FAIL() << e.message;
            }
            ASSERT_EQ(g_Captured.size(), c.captured.size());
            for (size_t i = 0; i + 1 < c.captured.size(); ++i) EXPECT_EQ(Real(g_Captured[i]), c.captured[i]);
            if (!c.captured.empty()) EXPECT_EQ(g_Captured.back().Int(), c.captured.back());
            if (std::isnan(c.result)) {
                EXPECT_EQ(result.kind, VALUE_UNDEFINED);
            } else {
                EXPECT_EQ(result.kind, VALUE_REAL);
                EXPECT_EQ(result.real, c.result);
            }
            EXPECT_EQ(text.str->count, 1);
            EXPECT_EQ(g_CurrentContext, nullptr);
            inUse = LiveBlocks();
        }
        EXPECT_EQ(blocks[1], blocks[0]);
        EXPECT_TRUE(g_Messages.empty());
        DropEntries();
    }

    // The callee returns what a body of a shorter code returned to it: that
    // return leaves the context's view of the code the shorter one's, and
    // the end of the callee's body is the end of the callee's record.
    g_Captured.clear();
    std::string tail;
    for (int i = 0; i < 40; ++i) tail += Num(7) + "push.g.v $5$\n";
    ASSERT_NE(Load("push.i 99\n" + C(FUNCTION_ID_SCRIPT_BASE, 0) + "push.g.v $5$\npush.g.v $2$\nexit.i\n"
                   "body: " + C(drop, 0) + "popz.v\n" + C(FUNCTION_ID_SCRIPT_BASE + 1, 0) + "ret.v\n" + tail +
                   "exit.i\n"),
              nullptr);
    qvrun::ProgramImage shorter;
    std::string errors;
    ASSERT_TRUE(shorter.Load("third: " + C(locals, 0) + "popz.v\n" + Num(1) + "ret.v\n", &errors)) << errors;
    ASSERT_LT(shorter.Code()->codeRecord->length, m_image.Code()->codeRecord->length);
    CScript body, third;
    body.code = Entry("body");
    third.code = EntryOn(shorter, "third");
    CScript* table[] = {&body, &third};
    const char* names[] = {"body", "third"};
    Script_SetTable(2, table, names);
    RValue result;
    RValue_SetUndefined(&result);
    try {
        Code_Execute(nullptr, nullptr, m_image.Code(), &result);
    } catch (const vmtest::ErrorStop& e) {
        FAIL() << e.message;
    }
    EXPECT_TRUE(g_Captured.empty());
    EXPECT_EQ(result.kind, VALUE_REAL);
    EXPECT_EQ(result.real, 1.0);
    EXPECT_TRUE(g_Messages.empty());
    Script_ClearTable();
    DropEntries();
}

// The loop's own call of a body of another code (the second call, once the
// first predecoded it): the body runs on that code's bytecode, which its
// constants are read from, and the caller's comes back with the return.
TEST_F(CallTest, TheLoopsCallIntoAnotherCodeRunsOnThatCodesBytecode)
{
    const std::string call = C(FUNCTION_ID_SCRIPT_BASE, 0) + "push.g.v $5$\n";
    ASSERT_NE(Load("push.i 99\n" + call + call + Num(2) + "push.g.v $5$\npush.g.v $2$\nexit.i\n"), nullptr);
    qvrun::ProgramImage other;
    std::string errors;
    ASSERT_TRUE(other.Load(Num(1) + "popz.v\nthird: " + Num(6.25) + Num(0.5) + "add.v.v\nret.v\n", &errors)) << errors;
    CScript third;
    third.code = EntryOn(other, "third");
    CScript* table[] = {&third};
    const char* names[] = {"third"};
    Script_SetTable(1, table, names);
    g_Captured.clear();
    RValue result;
    RValue_SetUndefined(&result);
    try {
        Code_Execute(nullptr, nullptr, m_image.Code(), &result);
    } catch (const vmtest::ErrorStop& e) {
        FAIL() << e.message;
    }
    ASSERT_EQ(g_Captured.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        const RValue got = g_Captured[i].Value();
        EXPECT_EQ(RValue_ToReal(&got), i < 2 ? 6.75 : 2.0) << i;
    }
    EXPECT_EQ(g_Captured[3].Int(), 99);
    EXPECT_TRUE(g_Messages.empty());
    Script_ClearTable();
    DropEntries();
}

// Argument arithmetic that no call takes leaves its result for the next
// instruction, here a push whose operand is the id of a script entered
// before.
TEST_F(CallTest, ArgumentArithmeticWithoutACallLeavesItsResult)
{
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string arg = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    const std::string program = C(FUNCTION_ID_SCRIPT_BASE + 1, 0) + "popz.v\n" + Num(7) + C(FUNCTION_ID_SCRIPT_BASE, 1) +
                                "push.g.v $5$\nexit.i\n"
                                "s: push.v " + arg + "\npush.i.e 1\nsub.i.v\npush.i 100001\nconv.i.v\nadd.v.v\nret.v\n"
                                "t: push.d 555.0\nconv.d.v\nret.v\n";
    Scripts(program, {{"s", 1}, {"t", 0}});
    for (int32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_Captured.clear();
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Captured.size(), 1u);
        EXPECT_EQ(Real(g_Captured[0]), 6.0 + 100001);
    }
}

// Calls fed straight by argument arithmetic, two in one body: each takes its
// own site and count (one and two arguments, to different scripts), in the
// handler's run and in the loop's own calls after it.
TEST_F(CallTest, CallsFedByArgumentArithmeticTakeTheirOwnSites)
{
    const vmtest::ScopedFakeInstances fake;
    auto argument = [](int32_t i) {
        const int32_t id = Variable_BuiltIn_Find(("argument" + std::to_string(i)).c_str());
        return "$" + std::to_string(id) + "$ scope=argument";
    };
    ASSERT_GE(Variable_BuiltIn_Find("argument1"), 0);
    const std::string a0 = argument(0), a1 = argument(1);
    // m(n) = first(n - 1) + second(n + 2, 1000); first(a) = a + 100;
    // second(a, b) = a - b.
    const std::string program = Num(5) + C(FUNCTION_ID_SCRIPT_BASE, 1) + "push.g.v $5$\n" + Num(-3) +
                                C(FUNCTION_ID_SCRIPT_BASE, 1) + "push.g.v $5$\nexit.i\n"
                                "m: push.v " + a0 + "\npush.i.e 1\nsub.i.v\n" + C(FUNCTION_ID_SCRIPT_BASE + 1, 1) +
                                Num(1000) + "callB: push.v " + a0 + "\npush.i.e 2\nadd.i.v\n" +
                                C(FUNCTION_ID_SCRIPT_BASE + 2, 2) + "add.v.v\nret.v\n"
                                "first: push.v " + a0 + "\n" + Num(100) + "add.v.v\nret.v\n"
                                "second: push.v " + a0 + "\npush.v " + a1 + "\nsub.v.v\nret.v\n";
    Scripts(program, {{"m", 1}, {"first", 1}, {"second", 2}});
    for (int32_t run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        g_Captured.clear();
        ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
        ASSERT_EQ(g_Captured.size(), 2u);
        EXPECT_EQ(Real(g_Captured[0]), (5 - 1 + 100) + (5 + 2 - 1000));
        EXPECT_EQ(Real(g_Captured[1]), (-3 - 1 + 100) + (-3 + 2 - 1000));
    }
    // Both calls are the fused kind's.
    const CodeRecord* const record = m_scripts[0].code->codeRecord;
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->loopTables, nullptr);
    for (const char* label : {"m", "callB"})
        EXPECT_EQ(record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset(label) / 4]], VMF_ARG_ARITH_CALL)
            << label;
}

// A returned parameter past the call's arguments is the handler's
// (undefined), whatever lies on the stack above them: here a number the
// caller pushed first.
TEST_F(CallTest, AReturnedParameterPastTheArgumentsIsTheHandlers)
{
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument1"), 0);
    const std::string a1 = "$" + std::to_string(Variable_BuiltIn_Find("argument1")) + "$ scope=argument";
    const std::string program = Num(77) + Num(5) + C(FUNCTION_ID_SCRIPT_BASE, 1) + "push.g.v $5$\npopz.v\nexit.i\n"
                                "f: push.v " + a1 + "\nret.v\n";
    Scripts(program, {{"f", 1}});
    for (int32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_Captured.clear();
        g_Messages.clear();
        ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
        ASSERT_EQ(g_Captured.size(), 1u);
        EXPECT_EQ(g_Captured[0].Value().kind & KIND_MASK, VALUE_UNDEFINED);
        EXPECT_TRUE(g_Messages.empty()) << g_Messages.back();
    }
    const CodeRecord* const record = m_scripts[0].code->codeRecord;
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->loopTables, nullptr);
    EXPECT_EQ(record->loopTables->fastOps[record->offsetMap[m_image.LabelOffset("f") / 4]], VMF_PUSH_ARG_RET);
}

// A table replaced by a shorter one no longer names its old entries, also
// for a body the loop's own call would run (entered by the first run).
TEST_F(CallTest, AShorterTableNoLongerNamesItsOldEntries)
{
    Scripts(C(FUNCTION_ID_SCRIPT_BASE + 1, 0) + "push.g.v $5$\n" + C(FUNCTION_ID_SCRIPT_BASE + 1, 0) +
                "push.g.v $5$\nexit.i\nlow: push.d 5.0\nconv.d.v\nret.v\nhigh: push.d 7.0\nconv.d.v\nret.v\n",
            {{"low", 0}, {"high", 0}});
    g_Captured.clear();
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(Real(g_Captured[1]), 7.0);
    // The same array, now one entry long: script 1 is gone.
    Script_SetTable(1, m_table.data(), m_names.data());
    g_Captured.clear();
    g_Messages.clear();
    EXPECT_FALSE(Go());
    EXPECT_TRUE(g_Captured.empty());
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_NE(g_Messages.back().find("call to non-existent script\n"), std::string::npos) << g_Messages.back();
}

// A call site the loop entered itself (the second run) follows its script
// id to what it names now: another script at the index in a table set
// again, or a new code entry given to the same script.
TEST_F(CallTest, ACallSiteFollowsItsIdToWhatItNamesNow)
{
    const std::string program = C(FUNCTION_ID_SCRIPT_BASE, 0) + "push.g.v $5$\nexit.i\n"
                                "first: " + Num(1) + "ret.v\nsecond: " + Num(2) + Num(3) + "add.v.v\nret.v\n";
    for (const bool newTable : {true, false}) {
        SCOPED_TRACE(newTable ? "a table set again" : "a new code entry");
        Scripts(program, {{"first", 0}});
        // Made before the runs: the table set again is all that changes.
        CScript other;
        other.code = Entry("second");
        CScript* table[] = {&other};
        const char* names[] = {"second"};
        g_Captured.clear();
        ASSERT_TRUE(Go());
        ASSERT_TRUE(Go());
        if (newTable) {
            Script_SetTable(1, table, names);
        } else {
            m_scripts[0].code = Entry("second");
        }
        ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
        ASSERT_EQ(g_Captured.size(), 3u);
        EXPECT_EQ(Real(g_Captured[0]), 1.0);
        EXPECT_EQ(Real(g_Captured[1]), 1.0);
        EXPECT_EQ(Real(g_Captured[2]), 5.0);
        // No table: the id names nothing.
        Script_ClearTable();
        g_Messages.clear();
        EXPECT_FALSE(Go());
        EXPECT_EQ(g_Captured.size(), 3u);
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_NE(g_Messages.back().find("call to non-existent script\n"), std::string::npos) << g_Messages.back();
        DropEntries();
    }
}

// Call sites past the room a body has for them in its caches still call
// their own scripts: more sites than that, the last ones to two scripts.
TEST_F(CallTest, CallSitesPastTheBodysRoomCallTheirOwnScripts)
{
    std::string program;
    for (int32_t i = 0; i < 300; ++i) program += C(FUNCTION_ID_SCRIPT_BASE, 0) + "popz.v\n";
    program += C(FUNCTION_ID_SCRIPT_BASE, 0) + "push.g.v $5$\n" + C(FUNCTION_ID_SCRIPT_BASE + 1, 0) +
               "push.g.v $5$\nexit.i\none: " + Num(1) + "ret.v\ntwo: " + Num(2) + "ret.v\n";
    Scripts(program, {{"one", 0}, {"two", 0}});
    for (int32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_Captured.clear();
        ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
        ASSERT_EQ(g_Captured.size(), 2u);
        EXPECT_EQ(Real(g_Captured[0]), 1.0);
        EXPECT_EQ(Real(g_Captured[1]), 2.0);
    }
}

TEST_F(CallTest, RecursionByScriptCalls)
{
    // fact(n) = n <= 1 ? 1 : n * fact(n - 1); fib(n) = n < 2 ? n : fib(n-1) + fib(n-2)
    const std::string a0 = Num(0) + C(arg, 1) + "conv.v.d\n";
    const std::string program = Num(10) + C(FUNCTION_ID_SCRIPT_BASE, 1) + "push.g.v $5$\n" + Num(15) +
                                C(FUNCTION_ID_SCRIPT_BASE + 1, 1) + "push.g.v $5$\nexit.i\n"
                                "fact: " + a0 + "push.d 1.0\nset.d.d imm=0x200\nbf factrec\n" + Num(1) + "ret.v\n"
                                "factrec: " + a0 + a0 + "push.d 1.0\nsub.d.d\nconv.d.v\n" +
                                C(FUNCTION_ID_SCRIPT_BASE, 1) + "conv.v.d\nmul.d.d\nconv.d.v\nret.v\n"
                                "fib: " + a0 + "push.d 2.0\nset.d.d imm=0x100\nbf fibrec\n" + a0 +
                                "conv.d.v\nret.v\n"
                                "fibrec: " + a0 + "push.d 1.0\nsub.d.d\nconv.d.v\n" +
                                C(FUNCTION_ID_SCRIPT_BASE + 1, 1) + "conv.v.d\n" + a0 +
                                "push.d 2.0\nsub.d.d\nconv.d.v\n" + C(FUNCTION_ID_SCRIPT_BASE + 1, 1) +
                                "conv.v.d\nadd.d.d\nconv.d.v\nret.v\n";
    Scripts(program, {{"fact", 1}, {"fib", 1}});
    ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(Real(g_Captured[0]), 3628800.0);
    EXPECT_EQ(Real(g_Captured[1]), 610.0);
}

TEST_F(CallTest, ScriptsWithoutBytecode)
{
    // Script 0 has neither code nor native function: undefined. Script 1 is
    // native and gets pointers to its arguments.
    ASSERT_NE(Load("push.i 5\n" + Num(2) + Num(7) + C(FUNCTION_ID_SCRIPT_BASE, 2) + "push.g.v $5$\n" +
                   Num(3) + C(FUNCTION_ID_SCRIPT_BASE + 1, 1) + "push.g.v $5$\npush.g.v $2$\nexit.i\n"),
              nullptr);
    ScriptNativeFunction native{NativeScript};
    CScript empty, compiled;
    compiled.native = &native;
    CScript* table[] = {&empty, &compiled};
    const char* names[] = {"empty", "compiled"};
    Script_SetTable(2, table, names);
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 3u);
    EXPECT_EQ(g_Captured[0].Value().kind, VALUE_UNDEFINED);
    EXPECT_EQ(Real(g_Captured[1]), 13.0);
    EXPECT_EQ(g_Captured[2].Int(), 5);
}

TEST_F(CallTest, CalledScriptsGetTheirOwnLocals)
{
    const int32_t locals = RegisterBuiltin("qvt_locals", QvtLocals);
    const std::string record = C(locals, 0) + "popz.v\n";
    std::string errors;
    ASSERT_TRUE(m_image.Load(record + C(FUNCTION_ID_SCRIPT_BASE, 0) + "popz.v\n" + record +
                                 C(FUNCTION_ID_SCRIPT_BASE + 1, 0) + "popz.v\n" + record + "exit.i\n"
                                 "own: " + record + "exit.i\nnone: " + record + "exit.i\n",
                             &errors, 17, 0, 3))
        << errors;
    CScript own, none;
    own.code = Entry("own");
    own.code->localsCount = 2;
    none.code = Entry("none");
    none.code->localsCount = 2;
    none.code->flags = CODEFLAG_NO_LOCALS;
    CScript* table[] = {&own, &none};
    const char* names[] = {"own", "none"};
    Script_SetTable(2, table, names);
    g_Locals.clear();
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Locals.size(), 5u);
    ASSERT_NE(g_Locals[0], nullptr);       // the caller's
    EXPECT_NE(g_Locals[1], nullptr);       // a struct of the callee's own
    EXPECT_NE(g_Locals[1], g_Locals[0]);
    EXPECT_EQ(g_Locals[2], g_Locals[0]);   // restored on return
    EXPECT_EQ(g_Locals[3], nullptr);       // flag 4: no locals struct
    EXPECT_EQ(g_Locals[4], g_Locals[0]);
}

TEST_F(CallTest, CallsFollowTheEntrysStartOffset)
{
    // One entry called three times from one site; between the runs its
    // start offset moves to a body of another shape, then inside an
    // instruction.
    const std::string program = C(FUNCTION_ID_SCRIPT_BASE, 0) + "push.g.v $5$\nexit.i\n"
                                "first: " + Num(1) + "ret.v\nsecond: " + Num(2) + Num(3) + "add.v.v\nret.v\n";
    Scripts(program, {{"first", 0}});
    CCode* const entry = m_scripts[0].code;
    const int32_t second = m_image.LabelOffset("second");
    ASSERT_GT(second, 0);
    ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
    entry->startOffset = second;
    ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(Real(g_Captured[0]), 1.0);
    EXPECT_EQ(Real(g_Captured[1]), 5.0);

    entry->startOffset = second + 4; // the operand of push.d
    g_Messages.clear();
    EXPECT_FALSE(Go());
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_NE(g_Messages.back().find("Malformed bytecode in callee: the start offset " + std::to_string(second + 4) +
                                     " is not an instruction of the code"),
              std::string::npos)
        << g_Messages.back();
    EXPECT_EQ(g_Captured.size(), 2u);
}

// The first call of an entry checks its start offset whatever value it has,
// -1 included (no offset stands for "not checked yet").
TEST_F(CallTest, AStartOffsetOfMinusOneIsRefusedOnTheFirstCall)
{
    Scripts(C(FUNCTION_ID_SCRIPT_BASE, 0) + "push.g.v $5$\nexit.i\nbody: " + Num(1) + "ret.v\n", {{"body", 0}});
    m_scripts[0].code->startOffset = -1;
    g_Messages.clear();
    EXPECT_FALSE(Go());
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_EQ(g_Messages.back().rfind("Malformed bytecode in callee", 0), 0u) << g_Messages.back();
    EXPECT_TRUE(g_Captured.empty());
}

// Every kind of result through ret.v, ret.e and exit, from a callee that
// takes a number and nothing else, and from one whose return has more to
// undo: a string argument, a locals struct of its own and an open try
// record. The result takes exactly the arguments' place, the caller goes on
// at the instruction after the call with its own frame and arguments, and
// the callee's hold on its argument goes with its frame.
TEST_F(CallTest, ReturnsOfEveryKindFromPlainAndLoadedCallees)
{
    RValue text, array, record, argument;
    RValue_InitString(&text, "result text");
    const double numbers[] = {1, 2, 3};
    RValue_CreateNumberArray(&array, 3, numbers);
    CScriptObject* const object = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    record = vmtest::StructValue(object);
    RValue_InitString(&argument, "argument text");
    const int32_t textK = AddValue(text), arrayK = AddValue(array), recordK = AddValue(record),
                  argK = AddValue(argument);
    struct Case {
        std::string result; // how the callee returns
        uint32_t kind;
    };
    const Case cases[] = {
        {Num(4.5) + "ret.v\n", VALUE_REAL},
        {"push.l.v $" + std::to_string(textK) + "$\nret.v\n", VALUE_STRING},
        {"push.l.v $" + std::to_string(arrayK) + "$\nret.v\n", VALUE_ARRAY},
        {"push.l.v $" + std::to_string(recordK) + "$\nret.v\n", VALUE_OBJECT},
        {"ret.e\n", VALUE_UNDEFINED},
        {Num(4.5) + "exit.i\n", VALUE_UNDEFINED},
    };
    for (const bool loaded : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.result + (loaded ? " (loaded)" : " (plain)"));
            const std::string pass = loaded ? "push.l.v $" + std::to_string(argK) + "$\n" : Num(8);
            // The callee runs twice from one caller, so the second call and
            // the instructions after each return run from the kept index.
            const std::string call = pass + C(FUNCTION_ID_SCRIPT_BASE, 1) + "push.g.v $5$\n";
            const std::string program = "push.i 99\n" + call + "push.b.v $0$\n" + call +
                                        "push.g.v $2$\nexit.i\n"
                                        "body: " + std::string(loaded ? "push.b.v $2$\n" : "") + c.result;
            g_Captured.clear();
            g_Probes.clear();
            Scripts(program, {{"body", 1}});
            if (loaded) m_scripts[0].code->localsCount = 1;
            ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
            ASSERT_EQ(g_Captured.size(), 3u);
            for (size_t i = 0; i < 2; ++i) {
                const RValue got = g_Captured[i].Value();
                EXPECT_EQ(got.kind & KIND_MASK, c.kind);
                if (c.kind == VALUE_REAL) {
                    EXPECT_EQ(got.real, 4.5);
                } else if (c.kind == VALUE_STRING) {
                    EXPECT_EQ(got.str, text.str);
                } else if (c.kind == VALUE_ARRAY) {
                    EXPECT_EQ(got.arr, array.arr);
                } else if (c.kind == VALUE_OBJECT) {
                    EXPECT_EQ(got.obj, object);
                }
                // The capture took the reference the return handed over.
                RValue copy = got;
                RValue_Free(&copy);
            }
            EXPECT_EQ(g_Captured[2].Int(), 99);
            // Between the calls the caller has its own frame and arguments back.
            ASSERT_EQ(g_Probes.size(), 1u);
            EXPECT_EQ(g_Probes[0].callDepth, 0);
            EXPECT_EQ(g_Probes[0].argCount, 0);
            EXPECT_TRUE(g_Probes[0].currentArgsAreContextArgs);
            EXPECT_EQ(g_Probes[0].spFromEnd, g_Probes[0].frameFromEnd + 4); // only the int below the calls
            EXPECT_EQ(argument.str->count, 1); // only the table's reference is left
            EXPECT_EQ(text.str->count, 1);
            m_image.Clear();
            for (CCode* e : m_entries) delete e;
            m_entries.clear();
        }
    }
}

TEST_F(CallTest, ScriptIdOnTheStack)
{
    // 499999 with 100001 on top: script 1 with one argument less.
    const std::string program = Num(7) + Num(FUNCTION_ID_SCRIPT_BASE + 1) + C(FUNCID_SCRIPT_ON_STACK, 2) +
                                "push.g.v $5$\nexit.i\n"
                                "zero: push.i 0\nret.i\n"
                                "one: push.b.v $0$\n" + Num(0) + C(arg, 1) + "ret.v\n";
    Scripts(program, {{"zero", 0}, {"one", 0}});
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Probes.size(), 1u);
    EXPECT_EQ(g_Probes[0].argCount, 1);
    ASSERT_EQ(g_Captured.size(), 1u);
    EXPECT_EQ(Real(g_Captured[0]), 7.0);
}

// A call id whose script index reaches the id base again is read as an id
// once more (index 100001 is script 1), also when the body at index 100001
// was entered before (through index 2) and the loop would run the call.
TEST_F(CallTest, ScriptIndexPastTheIdBaseIsReadAsAnIdAgain)
{
    const std::string program = C(FUNCTION_ID_SCRIPT_BASE + 2, 0) + "push.g.v $5$\n" +
                                C(2 * FUNCTION_ID_SCRIPT_BASE + 1, 0) + "push.g.v $5$\n" +
                                C(2 * FUNCTION_ID_SCRIPT_BASE + 1, 0) + "push.g.v $5$\nexit.i\n"
                                "one: " + Num(1) + "ret.v\n"
                                "far: " + Num(2) + "ret.v\n";
    Scripts(program, {{"one", 0}, {"far", 0}});
    std::vector<CScript*> table(FUNCTION_ID_SCRIPT_BASE + 2, nullptr);
    std::vector<const char*> names(table.size(), "gap");
    table[1] = m_table[0];
    names[1] = "one";
    table[2] = table[FUNCTION_ID_SCRIPT_BASE + 1] = m_table[1];
    names[2] = names[FUNCTION_ID_SCRIPT_BASE + 1] = "far";
    Script_SetTable(static_cast<int32_t>(table.size()), table.data(), names.data());
    ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_EQ(g_Captured.size(), 3u);
    EXPECT_EQ(Real(g_Captured[0]), 2.0);
    EXPECT_EQ(Real(g_Captured[1]), 1.0);
    EXPECT_EQ(Real(g_Captured[2]), 1.0);
}

// A callee whose last instruction is a script call: the return lands on the
// end of its code, so it runs off its end (result 0) after the inner call,
// whichever way the call was made.
TEST_F(CallTest, ReturnOntoTheEndOfACalleesCode)
{
    const std::string program = C(FUNCTION_ID_SCRIPT_BASE, 0) + "push.g.v $5$\n" + C(FUNCTION_ID_SCRIPT_BASE, 0) +
                                "push.g.v $5$\nexit.i\n"
                                "inner: " + Num(7) + "ret.v\n"
                                "outer: " + C(FUNCTION_ID_SCRIPT_BASE + 1, 0);
    Scripts(program, {{"outer", 0}, {"inner", 0}});
    ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(Real(g_Captured[0]), 0.0);
    EXPECT_EQ(Real(g_Captured[1]), 0.0);
}

// A script whose entry is the end of the code runs nothing and returns 0,
// on its first call (the handler's) and on the calls the loop makes itself.
TEST_F(CallTest, ScriptEnteredAtTheEndOfTheCode)
{
    std::string program;
    for (int i = 0; i < 3; ++i) program += C(FUNCTION_ID_SCRIPT_BASE, 0) + "push.g.v $5$\n";
    program += "exit.i\nempty: ";
    Scripts(program, {{"empty", 0}});
    ASSERT_TRUE(Go()) << (g_Messages.empty() ? "" : g_Messages.back());
    ASSERT_EQ(g_Captured.size(), 3u);
    for (const auto& captured : g_Captured) EXPECT_EQ(Real(captured), 0.0);
}

TEST_F(CallTest, CallOfAScriptOutsideTheTableIsFatal)
{
    for (int32_t id : {FUNCTION_ID_SCRIPT_BASE + 1, FUNCID_SCRIPT_ON_STACK}) {
        SCOPED_TRACE(id);
        std::string program = id == FUNCID_SCRIPT_ON_STACK ? Num(FUNCTION_ID_SCRIPT_BASE + 9) : "";
        program += C(id, id == FUNCID_SCRIPT_ON_STACK ? 1 : 0) + "exit.i\nonly: exit.i\n";
        g_Messages.clear();
        Scripts(program, {{"only", 0}});
        EXPECT_FALSE(Go());
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_NE(g_Messages.back().find("call to non-existent script\n"), std::string::npos) << g_Messages.back();
        m_image.Clear();
        for (CCode* e : m_entries) delete e;
        m_entries.clear();
    }
}

TEST_F(CallTest, CallFormsWithoutSupportAreReported)
{
    struct Case {
        const char* program;
        const char* message;
    };
    const Case cases[] = {
        // A text is no function value.
        {"push.d 1.0\nconv.d.v\npush.s \"f\"\nconv.s.v\ncall.v argc=0\nexit.i\n", "Invalid callv target #2"},
        // No extension table: nothing can call an extension function.
        {"call.i 500001 argc=0\nexit.i\n", "extension function 1 cannot be called: no extension functions are loaded"},
        // call with a type other than .i and .v: refused by the code check.
        {"call.d argc=0\nexit.i\n", "Malformed bytecode in qvrun_main: the instruction at offset 0 is a call of type 0"},
        // 499999 counts the script id as an argument: 0 leaves none to read.
        {"call.i 499999 argc=0\nexit.i\n",
         "Malformed bytecode in qvrun_main: the instruction at offset 0 calls by a script id on the stack without one"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        g_Messages.clear();
        EXPECT_FALSE(Run(c.program));
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_EQ(g_Messages.back().rfind(c.message, 0), 0u) << g_Messages.back();
    }
}

TEST_F(CallTest, MessagesArePumpedEvery4096Branches)
{
    // 10000 taken-or-not bt branches inside a called script, plus one b in
    // the caller: 10001 branches, two pumps.
    g_ProcessMessagesHook = CountPump;
    g_BranchCount = 0;
    g_TickLimit = 10000;
    const std::string program = C(FUNCTION_ID_SCRIPT_BASE, 0) + "popz.v\nb done\ndone: exit.i\n"
                                "loop: " + C(tick, 0) + "conv.v.b\nbt loop\nexit.i\n";
    Scripts(program, {{"loop", 0}});
    ASSERT_TRUE(Go());
    EXPECT_EQ(g_Ticks, 10000);
    EXPECT_EQ(g_BranchCount, 10001u);
    EXPECT_EQ(g_Pumps, 2);
}

TEST_F(CallTest, ScriptTableLookups)
{
    CScript a, b, c;
    CCode codeA(0x7FFFFFFF), codeC(0x7FFFFFFF);
    codeA.codeIndex = 7;
    codeC.codeIndex = 9;
    a.code = &codeA;
    c.code = &codeC;
    CScript* table[] = {&a, nullptr, &c, &b};
    const char* names[] = {"qvl_Script_move", "gap", "move", "qvt_sum"};
    Script_SetTable(4, table, names);

    EXPECT_STREQ(Script_GetName(0), "move");
    EXPECT_STREQ(Script_GetName(FUNCTION_ID_SCRIPT_BASE), "move");
    EXPECT_STREQ(Script_GetName(1), "<undefined>");   // missing record
    EXPECT_STREQ(Script_GetName(4), "<undefined>");
    EXPECT_STREQ(Script_GetName(-1), "<undefined>");
    EXPECT_EQ(Script_Find("qvl_Script_move"), 0);
    EXPECT_EQ(Script_Find("nothing"), -1);
    // Both forms present: the higher index wins.
    EXPECT_EQ(Script_FindQualified("move"), FUNCTION_ID_SCRIPT_BASE + 2);
    EXPECT_EQ(Script_FindQualified("nothing"), -1);
    // The gap is skipped by the scans; answers come again from the cache.
    EXPECT_EQ(Script_FromCodeIndex(9), &c);
    EXPECT_EQ(Script_FromCodeIndex(9), &c);
    EXPECT_EQ(Script_FromCodeIndex(8), nullptr);
    ScriptNativeFunction native{NativeScript};
    EXPECT_EQ(Script_FromFunction(NativeScript), nullptr);
    b.native = &native;
    // A cached miss is scanned again.
    EXPECT_EQ(Script_FromFunction(NativeScript), &b);
    // A new table forgets the old answers.
    CScript* other[] = {&c};
    const char* otherNames[] = {"c"};
    Script_SetTable(1, other, otherNames);
    EXPECT_EQ(Script_FromFunction(NativeScript), nullptr);
    EXPECT_EQ(Script_FromCodeIndex(7), nullptr);
    Script_SetTable(4, table, names);
    // Scripts come before builtins of the same name.
    int32_t id = -1;
    ASSERT_TRUE(Function_Find("qvt_sum", &id));
    EXPECT_EQ(id, FUNCTION_ID_SCRIPT_BASE + 3);
    Script_ClearTable();
    ASSERT_TRUE(Function_Find("qvt_sum", &id));
    EXPECT_EQ(id, sum);
}

TEST_F(CallTest, FunctionIsCallable)
{
    CScript a;
    CScript* table[] = {&a, nullptr};
    const char* names[] = {"a", "gap"};
    Script_SetTable(2, table, names);
    auto real = [](double d) { RValue v; RValue_SetReal(&v, d); return v; };
    auto ref = [](uint32_t tag, uint32_t index) {
        RValue v;
        v.kind = VALUE_REF;
        v.flags = 0;
        v.v64 = static_cast<int64_t>((static_cast<uint64_t>(tag) << 32) | index);
        return v;
    };
    // Without an extension table no extension id names a function.
    const RValue yes[] = {real(0), real(sum), real(FUNCTION_ID_SCRIPT_BASE), ref(REFTAG_SCRIPT, FUNCTION_ID_SCRIPT_BASE)};
    const RValue no[] = {real(-1), real(g_BuiltinFunctions.count), real(FUNCTION_ID_SCRIPT_BASE + 1),
                         real(FUNCTION_ID_SCRIPT_BASE + 2), real(FUNCTION_ID_EXTENSION_BASE),
                         real(FUNCTION_ID_EXTENSION_BASE + 1), ref(REFTAG_SPRITE, 0)};
    for (const RValue& v : yes) EXPECT_TRUE(Function_IsCallable(&v)) << v.real;
    for (const RValue& v : no) EXPECT_FALSE(Function_IsCallable(&v)) << v.real;
    RValue undefined;
    RValue_SetUndefined(&undefined);
    EXPECT_FALSE(Function_IsCallable(&undefined));
}

// Extension ids are answered by the extension table: the callable test asks
// it for the function's name, call.i asks it to call.
namespace {
std::vector<double> g_ExtensionArgs;
const char* ExtensionName(int32_t index) { return index == 1 ? "ext_one" : nullptr; }
bool ExtensionCall(CInstance*, CInstance*, int32_t index, int32_t argc, RValue* args, RValue* result)
{
    if (index != 1) return false;
    for (int32_t i = 0; i < argc; ++i) g_ExtensionArgs.push_back(args[i].real);
    RValue_SetReal(result, 42);
    return true;
}
} // namespace

TEST_F(CallTest, ExtensionIdsAskTheExtensionTable)
{
    Function_SetExtensionHooks(ExtensionName, ExtensionCall);
    struct Restore {
        ~Restore() { Function_SetExtensionHooks(nullptr, nullptr); }
    } restore;
    auto real = [](double d) { RValue v; RValue_SetReal(&v, d); return v; };
    const RValue one = real(FUNCTION_ID_EXTENSION_BASE + 1), two = real(FUNCTION_ID_EXTENSION_BASE + 2);
    EXPECT_TRUE(Function_IsCallable(&one));
    EXPECT_FALSE(Function_IsCallable(&two));

    // The result takes the place of the arguments; the program goes on.
    g_ExtensionArgs.clear();
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(Run("push.i 7\n" + Num(3) + Num(4) + "call.i 500001 argc=2\nconv.v.d\npush.i 7\n"
                    "conv.i.d\nadd.d.d\nconv.d.v\nret.v\n", &result));
    EXPECT_EQ(g_ExtensionArgs, (std::vector<double>{4, 3}));
    EXPECT_EQ(RValue_GetReal(&result), 49);
    EXPECT_TRUE(g_Messages.empty());
    // An index the table cannot call is reported and nothing runs.
    g_ExtensionArgs.clear();
    EXPECT_FALSE(Run("call.i 500002 argc=0\nexit.i\n"));
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_EQ(g_Messages.back(), "extension function 2 cannot be called: no extension functions are loaded");
    EXPECT_TRUE(g_ExtensionArgs.empty());
}

TEST_F(CallTest, ScriptPerformRunsScriptsAndBuiltinsById)
{
    Scripts("exit.i\nbody: " + Num(1) + C(arg, 1) + "ret.v\n", {{"body", 0}});
    RValue args[3];
    RValue_SetReal(&args[0], 1);
    RValue_SetReal(&args[1], 20);
    RValue_SetReal(&args[2], 300);
    RValue result;
    RValue_SetUndefined(&result);
    // A script: its body reads the arguments handed in.
    EXPECT_TRUE(Script_Perform(FUNCTION_ID_SCRIPT_BASE, nullptr, nullptr, 3, &result, args));
    EXPECT_EQ(result.kind, VALUE_REAL);
    EXPECT_EQ(result.real, 20.0);
    EXPECT_EQ(g_CurrentArgs, nullptr);
    // A builtin, with the running builtin set for it.
    EXPECT_TRUE(Script_Perform(sum, nullptr, nullptr, 3, &result, args));
    EXPECT_EQ(result.real, 321.0);
    EXPECT_TRUE(Script_Perform(inner, nullptr, nullptr, 0, &result, nullptr));
    EXPECT_EQ(g_Seen.back(), "qvt_inner");
    EXPECT_EQ(g_RunningBuiltin, nullptr);
    // Unknown ids.
    EXPECT_FALSE(Script_Perform(FUNCTION_ID_SCRIPT_BASE + 1, nullptr, nullptr, 0, &result, nullptr));
    EXPECT_FALSE(Script_Perform(g_BuiltinFunctions.count, nullptr, nullptr, 0, &result, nullptr));
    EXPECT_FALSE(Script_Perform(-1, nullptr, nullptr, 0, &result, nullptr));
}

TEST(CallProcess, ScriptsInOneFileAndDeepRecursion)
{
    const auto fact = vmtest::RunQvrun("push.d 6.0\nconv.d.v\ncall.i twice argc=1\nret.v\n"
                                       ".script twice args=1\n"
                                       "call.i add argc=0\nret.v\n"
                                       ".script add\npush.d 3.5\nconv.d.v\nret.v\n",
                                       "-trace");
    EXPECT_EQ(fact.exitCode, 0) << fact.output;
    EXPECT_NE(fact.output.find("script call = twice\nscript call = add\n"), std::string::npos) << fact.output;
    EXPECT_EQ(fact.output.substr(fact.output.size() - 5), "3.50\n");

    const auto deep = vmtest::RunQvrun("call.i down argc=0\nret.v\n"
                                       ".script down\npush.d 1.0\nconv.d.v\ncall.i down argc=1\nret.v\n",
                                       "-headless");
    EXPECT_EQ(deep.exitCode, 1) << deep.output;
    EXPECT_NE(deep.output.find("Stack Overflow detected!!! exiting...\n"), std::string::npos) << deep.output;
    EXPECT_NE(deep.output.find("Stack overflow detected - down"), std::string::npos) << deep.output;

    const auto missing = vmtest::RunQvrun("call.i 100003 argc=0\nret.v\n.script only\nexit.i\n");
    EXPECT_NE(missing.exitCode, 0);
    EXPECT_NE(missing.output.find("call to non-existent script"), std::string::npos) << missing.output;
}

// Every call is traced, not only a body's first; and a recursion still meets
// the recursion limit whether its stack grows in the loop itself (each level
// pushes past the low-water mark before it calls) or only at the calls (a
// body that starts with the call pushes nothing but frames).
TEST(CallProcess, LaterCallsAreTracedAndMeetTheRecursionLimit)
{
    const auto traced = vmtest::RunQvrun("call.i add argc=0\npopz.v\ncall.i add argc=0\nret.v\n"
                                         ".script add\npush.d 3.5\nconv.d.v\nret.v\n",
                                         "-trace");
    EXPECT_EQ(traced.exitCode, 0) << traced.output;
    EXPECT_NE(traced.output.find("script call = add\n"), std::string::npos) << traced.output;
    EXPECT_NE(traced.output.find("script call = add\n", traced.output.find("script call = add\n") + 1),
              std::string::npos)
        << traced.output;

    std::string pushes;
    for (int32_t i = 0; i < 48; ++i) pushes += "push.i " + std::to_string(i) + "\n";
    for (const std::string& before : {pushes, std::string()}) {
        const auto deep = vmtest::RunQvrun("call.i down argc=0\nret.v\n.script down\n" + before +
                                               "call.i down argc=0\nret.v\n",
                                           "-headless");
        EXPECT_EQ(deep.exitCode, 1) << deep.output;
        EXPECT_NE(deep.output.find("Stack overflow detected - down"), std::string::npos) << deep.output;
    }
}

// A recursion whose every call takes its argument from argument arithmetic
// (the call runs without a dispatch of its own) meets the recursion limit.
TEST(CallProcess, CallsFedByArgumentArithmeticMeetTheRecursionLimit)
{
    // qvrun has no built-in variable table: argument0 is slot 2.
    const std::string arg = "$2$ scope=argument";
    const auto deep = vmtest::RunQvrun("push.i.e 0\nconv.i.v\ncall.i down argc=1\nret.v\n"
                                       ".script down args=1\npush.v " + arg + "\npush.i.e 1\nadd.i.v\n"
                                       "call.i down argc=1\nret.v\n",
                                       "-headless");
    EXPECT_EQ(deep.exitCode, 1) << deep.output;
    EXPECT_NE(deep.output.find("Stack overflow detected - down"), std::string::npos) << deep.output;
}

// A suppressed fatal error inside a call stops the run there: what the callee
// left on the stack is not the run's result.
TEST(CallProcess, FatalStopInsideACallGivesNoResult)
{
    const auto stopped = vmtest::RunQvrun("push.d 5.0\nconv.d.v\ncall.i inner argc=1\nret.v\n"
                                          ".script inner args=1 locals=1\n"
                                          "push.s \"abc\"\npush.v $100000$ scope=local\nret.v\n",
                                          "-suppress");
    EXPECT_EQ(stopped.exitCode, 0) << stopped.output;
    EXPECT_EQ(stopped.output, "undefined\nsuppressed\n");
}

// The locals struct of a finished call is reused by the next call, map and
// all: it comes back empty. The reader's local is not the one the setter
// left behind, and the setter's string is released (ASan sees no leak).
TEST(CallProcess, ALocalsStructReusedByTheNextCallStartsEmpty)
{
    const std::string scripts = ".script setter locals=1\n"
                                "push.s \"kept\"\nconv.s.v\npop.v.v $100000$ scope=local\n"
                                "push.v $100000$ scope=local\nret.v\n"
                                ".script reader locals=1\npush.v $100000$ scope=local\nret.v\n";
    const auto set = vmtest::RunQvrun("call.i setter argc=0\npopz.v\ncall.i setter argc=0\nret.v\n" + scripts);
    EXPECT_EQ(set.exitCode, 0) << set.output;
    EXPECT_NE(set.output.find("kept"), std::string::npos) << set.output;
    const auto read = vmtest::RunQvrun("call.i setter argc=0\npopz.v\ncall.i reader argc=0\nret.v\n" + scripts);
    EXPECT_NE(read.exitCode, 0) << read.output;
    EXPECT_NE(read.output.find("not set before reading it"), std::string::npos) << read.output;
    EXPECT_EQ(read.output.find("kept"), std::string::npos) << read.output;
    EXPECT_EQ(read.output.find("AddressSanitizer"), std::string::npos) << read.output;
}

} // namespace
