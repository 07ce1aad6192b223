// Script exceptions: try/catch/finally in assembled programs (one frame,
// across script calls, across nested runs, after the stack grew), runtime
// errors as "QBQVLException" structs, uncaught throws, the unhandled handler
// builtin, and the end of the process for uncaught exceptions (qvrun).
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/Profiler.h"
#include "tests/vm/FakeInstances.h"
#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/CallStack.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/GCHooks.h"
#include "vm/LineTable.h"
#include "vm/Method.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/VMHandlers.h"
#include "vm/Variable.h"

namespace {

using vmtest::g_Captured;
using vmtest::g_Probes;

using vmtest::RegisterBuiltin;

// What the test builtins did.
CCode* g_NestedEntry = nullptr;
bool g_AfterNested = false;

void QvtFail(RValue&, CInstance*, CInstance*, int32_t, RValue*) { VM_Error("qvt failure %d", 3); }

// Runs g_NestedEntry as a nested run, as builtins that run code do.
void QvtNested(RValue& result, CInstance* self, CInstance* other, int32_t, RValue*)
{
    Code_Execute(reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), g_NestedEntry,
                 &result);
    g_AfterNested = true;
}

void QvtReferenceError(RValue&, CInstance*, CInstance*, int32_t, RValue*) { JS_ThrowReferenceError("no such x"); }

void QvtReal(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, Arg_GetReal(argc, args, 0));
}

// A line record as the debug-symbols file lays it out: the word count, then
// the {bytecode offset, source position} pairs.
struct TwoPairRecord {
    int32_t words = 4;
    CodeLinePair pairs[2];
};

std::string Text(const RValue* v)
{
    return RValue_GetKind(v) == VALUE_STRING && v->str != nullptr && v->str->text != nullptr ? v->str->text : "";
}

const RValue* Member(const RValue& v, const char* name)
{
    return RValue_GetKind(&v) == VALUE_OBJECT && v.obj != nullptr ? v.obj->FindVariable(name) : nullptr;
}

class ExceptionTest : public vmtest::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMBaseHandlers[VMH_CALL] = DoCall;
        GC_SetMainThread();
        Exception_Reset();
        Exception_Install();
        tryHook = RegisterBuiltin("@@try_hook@@", F_TryHook, 2);
        tryUnhook = RegisterBuiltin("@@try_unhook@@", F_TryUnhook, 0);
        throwId = RegisterBuiltin("@@throw@@", F_Throw, 1);
        finishCatch = RegisterBuiltin("@@finish_catch@@", F_FinishCatch, 0);
        finishFinally = RegisterBuiltin("@@finish_finally@@", F_FinishFinally, 0);
        handlerId = RegisterBuiltin("exception_unhandled_handler", F_ExceptionUnhandledHandler, 1);
        fail = RegisterBuiltin("qvt_exc_fail", QvtFail, 0);
        nested = RegisterBuiltin("qvt_exc_nested", QvtNested, 0);
        refError = RegisterBuiltin("qvt_exc_referror", QvtReferenceError, 0);
        real = RegisterBuiltin("qvt_exc_real", QvtReal, 1);
        g_NestedEntry = nullptr;
        g_AfterNested = false;
        g_CurrentEventType = 0; // a Create event of no object: "<undefined>"
        g_CurrentEventObject = -1;
    }
    void TearDown() override
    {
        Script_ClearTable();
        Exception_Reset();
        RValue_Clear(&g_PendingCatch.value);
        VMTest::TearDown();
    }

    // Loads a program whose "{label}" placeholders stand for the byte offset
    // of the label (every instruction has a fixed size, so a first pass with
    // 0 in their place gives the offsets).
    CCode* LoadWithTargets(const std::string& program)
    {
        static const std::regex placeholder("\\{([A-Za-z_0-9]+)\\}");
        if (Load(std::regex_replace(program, placeholder, "0")) == nullptr) return nullptr;
        std::string resolved;
        std::sregex_iterator it(program.begin(), program.end(), placeholder), end;
        size_t last = 0;
        for (; it != end; ++it) {
            resolved += program.substr(last, static_cast<size_t>(it->position()) - last);
            resolved += std::to_string(m_image.LabelOffset((*it)[1].str()));
            last = static_cast<size_t>(it->position() + it->length());
        }
        resolved += program.substr(last);
        return Load(resolved);
    }
    // Script n of each (label, declared arguments) of the loaded program.
    void MakeScripts(const std::vector<std::pair<std::string, int32_t>>& bodies)
    {
        m_scripts.assign(bodies.size(), CScript{});
        m_table.clear();
        m_labels.clear();
        for (const auto& b : bodies) m_labels.push_back(b.first);
        m_names.clear();
        for (size_t i = 0; i < bodies.size(); ++i) {
            m_scripts[i].code = Entry(bodies[i].first, bodies[i].second);
            m_scripts[i].code->name = m_labels[i].c_str();
            m_table.push_back(&m_scripts[i]);
            m_names.push_back(m_labels[i].c_str());
        }
        Script_SetTable(static_cast<int32_t>(m_table.size()), m_table.data(), m_names.data());
    }
    // Runs the loaded program; a native exception that leaves it is kept.
    bool Go()
    {
        try {
            Code_Execute(nullptr, nullptr, m_image.Code(), nullptr);
            return true;
        } catch (const QBQVLException& e) {
            RValue_Copy(&m_escaped, &e.value);
            return false;
        }
    }

    static std::string C(int32_t id, int32_t argc)
    {
        return "call.i " + std::to_string(id) + " argc=" + std::to_string(argc) + "\n";
    }
    static std::string Num(double d) { return "push.d " + vmtest::RealText(d) + "\nconv.d.v\n"; }
    static std::string Int(const std::string& v) { return "push.i " + v + "\nconv.i.v\n"; }
    // try with a catch and/or finally label ("" for none).
    std::string Try(const std::string& catchLabel, const std::string& finallyLabel) const
    {
        return Int(finallyLabel.empty() ? "-1" : "{" + finallyLabel + "}") +
               Int(catchLabel.empty() ? "-1" : "{" + catchLabel + "}") + C(tryHook, 2) + "popz.v\n";
    }
    std::string Unhook() const { return C(tryUnhook, 0) + "popz.v\n"; }
    std::string FinishCatch() const { return C(finishCatch, 0) + "popz.v\n"; }
    std::string Throw(const std::string& push) const { return push + C(throwId, 1) + "popz.v\n"; }
    static std::string Value(int32_t k) { return "push.l.v $" + std::to_string(k) + "$\n"; }

    int32_t tryHook = -1, tryUnhook = -1, throwId = -1, finishCatch = -1, finishFinally = -1, handlerId = -1;
    int32_t fail = -1, nested = -1, refError = -1, real = -1;
    RValue m_escaped = RValue_MakeUndefined();
    std::vector<CScript> m_scripts;
    std::vector<CScript*> m_table;
    std::vector<std::string> m_labels;
    std::vector<const char*> m_names;
};

TEST_F(ExceptionTest, CatchInTheSameBodyGetsTheValueOnTheStackAsItWasAtTheTry)
{
    // An int below the try leaves the hook's arguments 4-byte aligned only:
    // the stack position must still be the exact one.
    for (const bool misaligned : {false, true}) {
        SCOPED_TRACE(misaligned);
        RValue s;
        RValue_InitString(&s, "thrown");
        const int32_t k = AddValue(s);
        g_Captured.clear();
        const std::string program = (misaligned ? "push.i 77\n" : "") + Try("catch", "") + Num(1) + Num(2) +
                                    Throw(Value(k)) + "push.i 99\npush.g.v $2$\nexit.i\n"
                                    "catch: push.g.v $5$\n" + Unhook() + FinishCatch() +
                                    (misaligned ? "push.g.v $2$\n" : "") + "exit.i\n";
        ASSERT_NE(LoadWithTargets(program), nullptr);
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Captured.size(), misaligned ? 2u : 1u);
        EXPECT_EQ(g_Captured[0].Value().str, s.str); // the thrown value, not 99
        if (misaligned) {
            EXPECT_EQ(g_Captured[1].Int(), 77);
        }
        EXPECT_FALSE(g_ExceptionRethrow);
        EXPECT_FALSE(g_PendingCatch.pending);
        EXPECT_EQ(g_CurrentContext, nullptr);
        // The harness's value, the captured copy and the thrown value hold it.
        EXPECT_EQ(s.str->count, 3);
        Exception_Reset();
        EXPECT_EQ(s.str->count, 2);
    }
}

// A local stored before the try reads back in the catch, where the loop
// resumed the body.
TEST_F(ExceptionTest, LocalReadInTheCatchIsTheBodysOwn)
{
    g_VMBaseHandlers[VMH_PUSHLOC] = DoPushLocal;
    const std::string program = C(100000, 0) + "popz.v\nexit.i\n"
                                "body: " + Num(5) + "pop.v.v local.a\n" + Try("catch", "") + Throw(Num(1)) + "exit.i\n"
                                "catch: popz.v\n" + Unhook() + FinishCatch() +
                                "push.l.v local.a\npush.i.e 2\nadd.i.v\npop.v.v local.a\n"
                                "push.l.v local.a\npush.l.v local.a\nadd.v.v\npush.g.v $5$\nexit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"body", 0}});
    m_scripts[0].code->localsCount = 2;
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 1u);
    EXPECT_EQ(g_Captured[0].Value().kind, VALUE_REAL);
    EXPECT_EQ(g_Captured[0].Value().real, 14.0);
}

// A local the loop read and wrote inline inside the try (its slot kept)
// reads back right in the catch and after it, in the body and in its caller.
TEST_F(ExceptionTest, LocalKeptInsideTheTryReadsBackInTheCatch)
{
    g_VMBaseHandlers[VMH_PUSHLOC] = DoPushLocal;
    const std::string bump = "push.l.v local.a\npush.i.e 1\nadd.i.v\npop.v.v local.a\n";
    const std::string program = Num(20) + "pop.v.v local.a\n" + C(100000, 0) + "popz.v\n" + bump +
                                "push.l.v local.a\npush.g.v $5$\nexit.i\n"
                                "body: " + Num(5) + "pop.v.v local.a\n" + Try("catch", "") + bump + bump +
                                "push.l.v local.a\n" + Throw(Num(1)) + "exit.i\n"
                                "catch: popz.v\n" + Unhook() + FinishCatch() + bump +
                                "push.l.v local.a\npush.g.v $5$\nexit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"body", 0}});
    m_image.Code()->localsCount = 2;
    m_scripts[0].code->localsCount = 2;
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(g_Captured[0].Value().real, 8.0);  // the body's: 5 + 2 in the try + 1 in the catch
    EXPECT_EQ(g_Captured[1].Value().real, 21.0); // the caller's
}

// Recursion 3000 deep through a body with a local of its own (more than
// one chunk of the locals arena): every level reads its own local back after
// its call returns; a throw from the deepest level, caught in the first
// body, leaves that body's local right and the arena empty.
TEST_F(ExceptionTest, DeepRecursionKeepsEachLevelsLocalAndAThrowFromTheBottomUnwindsIt)
{
    g_VMBaseHandlers[VMH_PUSHLOC] = DoPushLocal;
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string arg0 = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    // r(n) { t = n; if (t < 1) return t (or throw); return r(t - 1) + t }
    auto body = [&](const std::string& label, const std::string& bottom, int32_t self) {
        return label + ": push.v " + arg0 + "\npop.v.v local.t\n"
               "push.l.v local.t\npush.i.e 1\nset.i.v imm=0x100\nbf " + label + "_rec\n" + bottom +
               label + "_rec: push.l.v local.t\npush.i.e 1\nsub.i.v\ncall.i " + std::to_string(100000 + self) +
               " argc=1\npush.l.v local.t\nadd.v.v\nret.v\n";
    };
    const std::string program = Num(5) + "pop.v.v local.a\n" + Int("3000") + C(100000, 1) + "push.g.v $5$\n" +
                                Try("catch", "") + Int("3000") + C(100001, 1) + "popz.v\n" + Unhook() + "exit.i\n"
                                "catch: push.g.v $5$\n" + Unhook() + FinishCatch() +
                                "push.l.v local.a\npush.i.e 1\nadd.i.v\npop.v.v local.a\n"
                                "push.l.v local.a\npush.g.v $5$\nexit.i\n" +
                                body("r", "push.l.v local.t\nret.v\n", 0) + body("rt", Throw(Num(7)), 1);
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"r", 1}, {"rt", 1}});
    m_image.Code()->localsCount = 1;
    m_scripts[0].code->localsCount = 1;
    m_scripts[1].code->localsCount = 1;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_Captured.clear();
        ASSERT_TRUE(Go()) << Text(Member(m_escaped, "message"));
        ASSERT_EQ(g_Captured.size(), 3u);
        {
            const RValue got = g_Captured[0].Value();
            EXPECT_EQ(RValue_ToReal(&got), 3000.0 * 3001 / 2);
        }
        {
            const RValue got = g_Captured[1].Value(); // the thrown value
            EXPECT_EQ(RValue_ToReal(&got), 7.0);
        }
        {
            const RValue got = g_Captured[2].Value();
            EXPECT_EQ(RValue_ToReal(&got), 6.0);
        }
        EXPECT_EQ(LocalsArena_Last(t_localsArena), nullptr);
        EXPECT_GE(t_localsArena.chunkCount, 2);
    }
}

// r(n) { if (n < 1) throw 42; r(n - 1) }, each level entered from the
// argument arithmetic that feeds its call: the throw from 40 levels down
// pops every frame and the first body's catch runs with its own context.
TEST_F(ExceptionTest, ThrowThroughFramesEnteredByArgumentArithmetic)
{
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string arg0 = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    const std::string program = "push.i 5\n" + Try("catch", "") + Int("40") + C(100000, 1) + "popz.v\n" + Unhook() +
                                "exit.i\n"
                                "catch: push.g.v $5$\npush.b.v $0$\n" + Unhook() + FinishCatch() + "push.g.v $2$\nexit.i\n"
                                "r: push.v " + arg0 + "\npush.i.e 1\nset.i.v imm=0x100\nbf rec\n" + Throw(Num(42)) +
                                "exit.i\n"
                                "rec: push.v " + arg0 + "\npush.i.e 1\nsub.i.v\n" + C(100000, 1) + "popz.v\nexit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"r", 1}});
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_Captured.clear();
        g_Probes.clear();
        ASSERT_TRUE(Go()) << Text(Member(m_escaped, "message"));
        ASSERT_EQ(g_Captured.size(), 2u);
        EXPECT_EQ(g_Captured[0].Value().real, 42.0);
        EXPECT_EQ(g_Captured[1].Int(), 5); // pushed below the try
        ASSERT_EQ(g_Probes.size(), 1u);
        EXPECT_EQ(g_Probes[0].callDepth, 0);
        EXPECT_EQ(g_Probes[0].argCount, 0);
        EXPECT_TRUE(g_Probes[0].currentArgsAreContextArgs);
        EXPECT_EQ(g_Probes[0].frameMarker, VMFRAME_MARKER);
        EXPECT_EQ(g_Probes[0].spFromEnd, g_Probes[0].frameFromEnd + 4);
    }
}

TEST_F(ExceptionTest, ThrowInACalledScriptPopsItsFramesAndResumesInTheCaller)
{
    RValue arg;
    RValue_InitString(&arg, "argument");
    const int32_t k = AddValue(arg);
    const std::string program = "push.i 5\n" + Try("catch", "") + Value(k) + C(100000, 1) + "popz.v\nexit.i\n"
                                "catch: push.g.v $5$\npush.b.v $0$\n" + Unhook() + FinishCatch() +
                                "push.g.v $2$\nexit.i\n"
                                "outer: push.b.v $0$\n" + Value(k) + C(100001, 1) + "popz.v\nexit.i\n"
                                "inner: " + Throw(Num(42)) + "exit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"outer", 1}, {"inner", 2}});
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(g_Captured[0].Value().kind, VALUE_REAL);
    EXPECT_EQ(g_Captured[0].Value().real, 42.0);
    EXPECT_EQ(g_Captured[1].Int(), 5);
    ASSERT_EQ(g_Probes.size(), 2u);
    EXPECT_EQ(g_Probes[0].callDepth, 1);
    // In the catch: back in the main body with its own (no) arguments.
    EXPECT_EQ(g_Probes[1].callDepth, 0);
    EXPECT_EQ(g_Probes[1].argCount, 0);
    EXPECT_TRUE(g_Probes[1].currentArgsAreContextArgs);
    // Both calls' copies of the argument were released with their frames.
    EXPECT_EQ(arg.str->count, 1);
}

// A script called from a try block of a script throws; the caller's catch
// finds its local, the value it had pushed below the try and its own frame,
// then calls again and returns. Main, below it all, keeps its stack too.
TEST_F(ExceptionTest, ThrowInACalleeCaughtByTheCallerKeepsTheCallersStackAndLocals)
{
    g_VMBaseHandlers[VMH_PUSHLOC] = DoPushLocal;
    const std::string program = "push.i 99\n" + C(100000, 0) + "push.g.v $5$\npush.g.v $2$\nexit.i\n"
                                "caller: " + Num(5) + "pop.v.v local.a\npush.i 7\n" + Try("catch", "") +
                                "push.s \"argument\"\nconv.s.v\n" + C(100001, 1) + "popz.v\n" + Unhook() + "exit.i\n"
                                "catch: popz.v\n" + Unhook() + FinishCatch() + "push.l.v local.a\npush.g.v $5$\n"
                                "push.b.v $0$\n" + C(100002, 0) + "push.l.v local.a\nadd.v.v\npop.v.v local.a\n"
                                "push.g.v $2$\npush.l.v local.a\nret.v\n"
                                "thrower: push.s \"own\"\nconv.s.v\npop.v.v local.a\n" + Throw(Num(42)) + "exit.i\n"
                                "ok: " + Num(3) + "ret.v\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"caller", 0}, {"thrower", 1}, {"ok", 0}});
    m_scripts[0].code->localsCount = 1;
    m_scripts[1].code->localsCount = 1;
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 4u);
    EXPECT_EQ(g_Captured[0].Value().kind, VALUE_REAL);
    EXPECT_EQ(g_Captured[0].Value().real, 5.0); // the caller's local in the catch
    EXPECT_EQ(g_Captured[1].Int(), 7);          // pushed below the try
    EXPECT_EQ(g_Captured[2].Value().real, 8.0); // 5 + 3 from the call after the catch
    EXPECT_EQ(g_Captured[3].Int(), 99);
    ASSERT_EQ(g_Probes.size(), 1u);
    EXPECT_EQ(g_Probes[0].callDepth, 1);
    EXPECT_EQ(g_Probes[0].argCount, 0);
    EXPECT_TRUE(g_Probes[0].currentArgsAreContextArgs);
    EXPECT_EQ(g_Probes[0].spFromEnd, g_Probes[0].frameFromEnd + 4); // the int 7 only
}

// Profiled, a throw closes the nodes of the script calls it unwinds at once:
// a script called from the catch nests under the main body, beside the
// abandoned call, not inside it; nothing stays open.
TEST_F(ExceptionTest, ThrowThroughProfiledScriptCallsClosesTheirNodes)
{
    const std::string program = Try("catch", "") + C(100000, 0) + "popz.v\nexit.i\n"
                                "catch: push.g.v $5$\n" + Unhook() + FinishCatch() + C(100002, 0) + "popz.v\nexit.i\n"
                                "outer: " + C(100001, 0) + "popz.v\nexit.i\n"
                                "inner: " + Throw(Num(42)) + "exit.i\n"
                                "after: exit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"outer", 0}, {"inner", 0}, {"after", 0}});
    // Entries on one bytecode share its code index: give each its own node.
    for (int32_t i = 0; i < 3; ++i) m_scripts[size_t(i)].code->codeIndex = 10 + i;
    Profiler_Start(nullptr, 0);
    g_Profiler.wanted = true;
    Profiler_BeginFrame();
    const bool ran = Go();
    const int32_t depth = Profiler_Depth();
    const std::vector<ProfilerNode> nodes = g_Profiler.nodes;
    Profiler_Reset();
    ASSERT_TRUE(ran);
    EXPECT_EQ(depth, 0);
    auto codeChildren = [&](int32_t parent) {
        std::vector<int32_t> out;
        for (int32_t c = nodes[size_t(parent)].firstChild; c >= 0; c = nodes[size_t(c)].nextSibling)
            if ((nodes[size_t(c)].key >> 28) == uint32_t(PROFILER_KIND_CODE)) out.push_back(c);
        return out;
    };
    const std::vector<int32_t> top = codeChildren(0);
    ASSERT_EQ(top.size(), 1u);
    const std::vector<int32_t> calls = codeChildren(top[0]);
    ASSERT_EQ(calls.size(), 2u); // outer, then after
    EXPECT_EQ(codeChildren(calls[0]).size(), 1u);
    EXPECT_EQ(codeChildren(calls[1]).size(), 0u);
    for (size_t i = 1; i < nodes.size(); ++i) EXPECT_EQ(nodes[i].calls, 1u) << "node " << i;
}

TEST_F(ExceptionTest, FinallyWithoutCatchRunsAndThenTheThrowGoesOn)
{
    // outer try { inner try { throw 7 } finally { ... } } catch { ... }
    const std::string program = Try("outerCatch", "") + Try("", "finally") + Throw(Num(7)) + Unhook() +
                                "b after\n"
                                "finally: push.g.v $5$\n" + Unhook() + C(finishFinally, 0) + "push.g.v $5$\n"
                                "after: " + Unhook() + "exit.i\n"
                                "outerCatch: push.g.v $5$\n" + Unhook() + FinishCatch() + "exit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    ASSERT_TRUE(Go());
    // The finally block saw 7, then the outer catch did; nothing after
    // @@finish_finally@@ ran.
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(g_Captured[0].Value().real, 7.0);
    EXPECT_EQ(g_Captured[1].Value().real, 7.0);
    EXPECT_FALSE(g_ExceptionRethrow);
}

TEST_F(ExceptionTest, FinallyReachedWithoutAThrowDoesNotThrow)
{
    const std::string program = Try("", "finally") + Unhook() + "push.d 1.0\nconv.d.v\n"
                                "finally: " + C(finishFinally, 0) + "push.g.v $5$\npush.g.v $5$\nexit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(g_Captured[0].Value().kind, VALUE_UNDEFINED); // the builtin's result
    EXPECT_EQ(g_Captured[1].Value().real, 1.0);
}

TEST_F(ExceptionTest, ThrowInANestedRunIsCaughtByTheOuterRunWithoutFinishingTheBuiltin)
{
    const std::string program = "push.i 3\n" + Try("catch", "") + C(nested, 0) + "popz.v\nexit.i\n"
                                "catch: push.g.v $5$\n" + Unhook() + FinishCatch() + "push.g.v $2$\nexit.i\n"
                                "inside: push.d 1.0\nconv.d.v\n" + C(100000, 0) + "popz.v\nexit.i\n"
                                "deeper: " + Throw(Num(9)) + "exit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"deeper", 0}});
    g_NestedEntry = Entry("inside");
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(g_Captured[0].Value().real, 9.0);
    EXPECT_EQ(g_Captured[1].Int(), 3);
    EXPECT_FALSE(g_AfterNested); // the native code in between was left, not finished
    EXPECT_EQ(g_CurrentContext, nullptr);
}

TEST_F(ExceptionTest, RuntimeErrorsArriveAsQBQVLExceptionStructs)
{
    const std::string program = Try("catch", "") + C(fail, 0) + "popz.v\nexit.i\n"
                                "catch: push.g.v $5$\n" + Unhook() + FinishCatch() + "exit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    m_image.Code()->name = "qvl_Script_thrower";
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 1u);
    const RValue e = g_Captured[0].Value();
    ASSERT_EQ(RValue_GetKind(&e), VALUE_OBJECT);
    EXPECT_STREQ(e.obj->className, "QBQVLException");
    ASSERT_NE(e.obj->prototype, nullptr);
    EXPECT_STREQ(e.obj->prototype->className, "[[QBQVLException]]");
    EXPECT_EQ(Text(Member(e, "message")), "qvt failure 3");
    const std::string longMessage = Text(Member(e, "longMessage"));
    EXPECT_EQ(longMessage.rfind("ERROR in action number 1\n", 0), 0u) << longMessage;
    EXPECT_NE(longMessage.find("qvt failure 3\n"), std::string::npos);
    EXPECT_NE(longMessage.find("at qvl_Script_thrower\n"), std::string::npos) << longMessage;
    EXPECT_EQ(Text(Member(e, "script")), "qvl_Script_thrower");
    ASSERT_NE(Member(e, "line"), nullptr);
    EXPECT_EQ(Member(e, "line")->real, 0.0);
    const RValue* stack = Member(e, "stacktrace");
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(RValue_GetKind(stack), VALUE_ARRAY);
    ASSERT_EQ(stack->arr->length, 1);
    EXPECT_EQ(Text(&stack->arr->elements[0]), "qvl_Script_thrower (line -1)");
}

namespace {

CScriptObject* g_MethodHolder = nullptr;
int32_t g_MethodCalls = 0;

void QvtMethodHolder(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    result.v64 = 0;
    result.obj = g_MethodHolder;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

void QvtMethodCount(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, ++g_MethodCalls);
}

// Forwards to DoCall: as another handler it keeps every call.v on the
// handler, which the loop's own entry of a method must agree with.
QV_HANDLER(CallThroughTheHandler) { return DoCall(word, sp, operand, ctx); }

} // namespace

// s.f() with f a method of a script that throws, or meets a runtime error,
// from its second call on: called once without a throw (so that the next
// call is one the loop enters itself), then from inside a try block. The
// caller's catch gets the value with the stack as it was at the try, and a
// runtime error names the method and lists both bodies, as through the
// handler.
TEST_F(ExceptionTest, MethodCalledFromAStructThrowsToTheCallersCatch)
{
    const int32_t holder = RegisterBuiltin("qvt_exc_holder", QvtMethodHolder, 0);
    const int32_t count = RegisterBuiltin("qvt_exc_count", QvtMethodCount, 0);
    const int32_t f = Variable_GetOrAddSlot("f");
    const std::string fromStack =
        C(holder, 0) + "dup.v\npush.v $" + std::to_string(f) + "$ scope=instance\ncall.v argc=0\npopz.v\n";
    // The struct held in a local: push.v h; dup.v; push.v h.f; call.v (this
    // harness takes push.l.v for its test values).
    const std::string h = "$" + std::to_string(Variable_GetOrAddSlot("qvt_exc_h")) + "$ scope=local";
    const std::string fromLocal = C(holder, 0) + "pop.v.v " + h + "\npush.v " + h + "\ndup.v\npush.v $" +
                                  std::to_string(f) + "$ scope=instance\ncall.v argc=0\npopz.v\n";
    // The first call (count 1) skips the throw: greater-than 1, else done.
    const std::string fromSecond = C(count, 0) + "push.i 1\nset.i.v imm=0x600\nbf ";
    Method_Reset();
    g_MethodHolder = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    std::vector<std::string> stacks[4];
    for (int way = 0; way < 4; ++way) {
        SCOPED_TRACE(way % 2 == 0 ? "entered by the loop" : "through the handler");
        SCOPED_TRACE(way < 2 ? "the struct on the stack" : "the struct in a local");
        const std::string& call = way < 2 ? fromStack : fromLocal;
        const std::string program = call + "push.i 5\n" + Try("catch", "") + call + Unhook() + "exit.i\n"
                                    "catch: push.g.v $5$\npush.b.v $0$\n" + Unhook() + FinishCatch() +
                                    "push.g.v $2$\nexit.i\n"
                                    "thrower: " + fromSecond + "done_t\npush.b.v $0$\n" + Throw(Num(42)) +
                                    "done_t: exit.i\n"
                                    "failer: " + fromSecond + "done_f\n" + C(fail, 0) + "popz.v\ndone_f: exit.i\n";
        g_VMBaseHandlers[VMH_CALL] = way % 2 == 0 ? DoCall : CallThroughTheHandler;
        for (int32_t script = 0; script < 2; ++script) {
            SCOPED_TRACE(script == 0 ? "a throw" : "a runtime error");
            CCode* const main = LoadWithTargets(program);
            ASSERT_NE(main, nullptr);
            main->localsCount = 1; // what the entry's locals word would say: room for h
            MakeScripts({{"thrower", 0}, {"failer", 0}});
            RValue method = RValue_MakeUndefined();
            const RValue id = RValue_MakeReal(100000 + script);
            ASSERT_TRUE(Method_Make(&method, nullptr, &id));
            RValue_Copy(g_MethodHolder->GetOrAddSlot(f), &method);
            g_MethodCalls = 0;
            g_Captured.clear();
            g_Probes.clear();
            ASSERT_TRUE(Go());
            EXPECT_EQ(g_MethodCalls, 2);
            ASSERT_EQ(g_Captured.size(), 2u);
            EXPECT_EQ(g_Captured[1].Int(), 5); // pushed below the try
            ASSERT_FALSE(g_Probes.empty());
            EXPECT_EQ(g_Probes.back().callDepth, 0); // the catch runs in the main body
            const RValue thrown = g_Captured[0].Value();
            if (script == 0) {
                ASSERT_EQ(g_Probes.size(), 2u);
                EXPECT_EQ(g_Probes[0].callDepth, 1);
                EXPECT_EQ(thrown.kind, VALUE_REAL);
                EXPECT_EQ(thrown.real, 42.0);
                continue;
            }
            ASSERT_EQ(RValue_GetKind(&thrown), VALUE_OBJECT);
            EXPECT_EQ(Text(Member(thrown, "message")), "qvt failure 3");
            EXPECT_EQ(Text(Member(thrown, "script")), "failer");
            const RValue* stack = Member(thrown, "stacktrace");
            ASSERT_NE(stack, nullptr);
            ASSERT_EQ(RValue_GetKind(stack), VALUE_ARRAY);
            for (int32_t k = 0; k < stack->arr->length; ++k) stacks[way].push_back(Text(&stack->arr->elements[k]));
            ASSERT_EQ(stacks[way].size(), 2u);
            EXPECT_EQ(stacks[way][0].rfind("failer", 0), 0u) << stacks[way][0];
        }
    }
    EXPECT_EQ(stacks[0], stacks[1]);
    EXPECT_EQ(stacks[2], stacks[3]);
    g_VMBaseHandlers[VMH_CALL] = DoCall;
    g_MethodHolder = nullptr;
    Method_Reset();
}

TEST_F(ExceptionTest, ReaderErrorInAScriptCalledFromAStepEventNamesBothPositions)
{
    RValue s;
    RValue_InitString(&s, "text");
    const int32_t k = AddValue(s);
    const std::string program = "push.d 1.0\npopz.d\n" + Try("catch", "") +
                                "callS: " + C(100000, 0) + "popz.v\nexit.i\n"
                                "catch: push.g.v $5$\n" + Unhook() + FinishCatch() + "exit.i\n"
                                "s: push.d 2.0\npopz.d\n"
                                "work: " + Value(k) + C(real, 1) + "popz.v\nexit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"s", 0}});
    TwoPairRecord event, script;
    CCode* step = m_image.Code();
    step->name = "qvl_Object_obj_hero_Step_0";
    step->sourceText = "a = 1;\nb = s();\n";
    event.pairs[0] = {0, 0};
    event.pairs[1] = {m_image.LabelOffset("callS"), 7};
    step->lineRecord = event.pairs;
    CCode* body = m_scripts[0].code;
    body->name = "qvl_Script_s";
    body->sourceText = "x = 2;\ny = qvt_exc_real(s);\n";
    script.pairs[0] = {m_image.LabelOffset("s"), 0};
    script.pairs[1] = {m_image.LabelOffset("work"), 7};
    body->lineRecord = script.pairs;

    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 1u);
    const RValue e = g_Captured[0].Value();
    const std::string message = Text(Member(e, "message"));
    EXPECT_EQ(message, "qvt_exc_real argument 1 incorrect type (string) expecting a Number (QBGR)");
    // The step event's number is the action number; " at " names the script.
    EXPECT_EQ(Text(Member(e, "longMessage")),
              "ERROR in action number 0\nof Create Event for object <undefined>:\n" + message +
                  "\n at qvl_Script_s (line 2) - y = qvt_exc_real(s);\n");
    EXPECT_EQ(Text(Member(e, "script")), "qvl_Script_s");
    EXPECT_EQ(Member(e, "line")->real, 2.0);
    const RValue* stack = Member(e, "stacktrace");
    ASSERT_NE(stack, nullptr);
    ASSERT_EQ(stack->arr->length, 2);
    EXPECT_EQ(Text(&stack->arr->elements[0]), "qvl_Script_s (line 2)");
    EXPECT_EQ(Text(&stack->arr->elements[1]), "qvl_Object_obj_hero_Step_0 (line 2) - b = s();");
}

TEST_F(ExceptionTest, UncaughtThrows)
{
    // A plain value becomes the runtime error "Unable to find a handler".
    ASSERT_NE(LoadWithTargets(Throw(Num(5)) + "exit.i\n"), nullptr);
    ASSERT_FALSE(Go());
    EXPECT_EQ(Text(Member(m_escaped, "message")), "Unable to find a handler for exception 5\n");
    EXPECT_EQ(g_CurrentContext, nullptr);

    // A runtime-error struct leaves unchanged: the same object.
    ASSERT_NE(LoadWithTargets(Try("catch", "") + C(fail, 0) + "exit.i\n"
                              "catch: " + Unhook() + FinishCatch() + C(throwId, 1) + "exit.i\n"),
              nullptr);
    ASSERT_FALSE(Go());
    EXPECT_EQ(Text(Member(m_escaped, "message")), "qvt failure 3");

    // An error object carries its call stack into the report.
    ASSERT_NE(LoadWithTargets(C(refError, 0) + "exit.i\n"), nullptr);
    m_image.Code()->name = "refs";
    ASSERT_FALSE(Go());
    const std::string message = Text(Member(m_escaped, "message"));
    EXPECT_EQ(message.rfind("Unable to find a handler for exception ", 0), 0u) << message;
    ASSERT_GE(message.size(), 10u);
    EXPECT_EQ(message.substr(message.size() - 10), "\nrefs:-1\n\n") << message;
}

TEST_F(ExceptionTest, ReferenceErrorsAreErrorObjectsThatTryBlocksCatch)
{
    RValue unset;
    RValue_SetUnset(&unset);
    const int32_t k = AddValue(unset);
    RValue arg;
    RValue_InitString(&arg, "argument");
    const int32_t a = AddValue(arg);
    const struct {
        std::string raise;
        const char* message;
    } cases[] = {
        {Value(a) + C(refError, 1) + "popz.v\n", "no such x"}, // from a builtin, with an argument

        {Value(k) + "popz.v\n", "DoPopNull : Could not find variable"}, // discarding an unset value
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        g_Captured.clear();
        const std::string program = Try("catch", "") + c.raise + "exit.i\n"
                                    "catch: push.g.v $5$\n" + Unhook() + FinishCatch() + "exit.i\n";
        ASSERT_NE(LoadWithTargets(program), nullptr);
        m_image.Code()->name = "main";
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Captured.size(), 1u);
        const RValue e = g_Captured[0].Value();
        ASSERT_EQ(RValue_GetKind(&e), VALUE_OBJECT);
        EXPECT_STREQ(e.obj->className, "Error");
        EXPECT_EQ(e.obj->prototype, nullptr);
        EXPECT_EQ(Text(Member(e, "name")), "ReferenceError");
        EXPECT_EQ(Text(Member(e, "message")), c.message);
        EXPECT_EQ(Text(Member(e, "callstack")), "main:-1\n");
        const RValue* slot0 = e.obj->FindOwnSlot(0);
        ASSERT_NE(slot0, nullptr);
        ASSERT_EQ(RValue_GetKind(slot0), VALUE_OBJECT);
        const RValue* constructor = slot0->obj->FindVariable("constructor");
        ASSERT_NE(constructor, nullptr);
        EXPECT_EQ(constructor->obj, e.obj);
    }
    // The builtin's argument was released although the call never returned a result.
    EXPECT_EQ(arg.str->count, 1);
}

TEST_F(ExceptionTest, CatchPositionSurvivesStackGrowth)
{
    // 40 KB pushed inside the try grow (move) the stack block before the throw.
    std::string pushes;
    for (int i = 0; i < 2600; ++i) pushes += "push.d 1.0\nconv.d.v\n";
    const std::string program = "push.i 11\n" + Try("catch", "") + "push.b.v $0$\n" + pushes + "push.b.v $0$\n" +
                                Throw(Num(4)) + "exit.i\n"
                                "catch: push.g.v $5$\n" + Unhook() + FinishCatch() + "push.g.v $2$\nexit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Probes.size(), 2u);
    EXPECT_GT(g_Probes[1].stackSize, g_Probes[0].stackSize);
    ASSERT_EQ(g_Captured.size(), 2u);
    EXPECT_EQ(g_Captured[0].Value().real, 4.0);
    EXPECT_EQ(g_Captured[1].Int(), 11);
}

TEST_F(ExceptionTest, TryHookRejectsTargetsOutsideTheCode)
{
    // A handler offset inside an instruction or past the end is an error,
    // never a jump. "mid" + 4 is the operand of a push.d.
    auto program = [&](const std::string& target) {
        return Int("-1") + Int(target) + C(tryHook, 2) + "popz.v\nexit.i\nmid: push.d 1.0\nexit.i\n";
    };
    ASSERT_NE(Load(program("0")), nullptr);
    const std::string inOperand = std::to_string(m_image.LabelOffset("mid") + 4);
    for (const std::string& target : {std::string("2"), std::string("100000"), inOperand}) {
        SCOPED_TRACE(target);
        ASSERT_NE(Load(program(target)), nullptr);
        ASSERT_FALSE(Go());
        // The code check refuses the hook's constant offset before anything runs.
        EXPECT_EQ(Text(Member(m_escaped, "message")),
                  "Malformed bytecode in qvrun_main: the instruction at offset 24 calls the try hook with handler "
                  "offset " + target + ", which is not an instruction");
    }
}

TEST_F(ExceptionTest, UnhandledHandlerBuiltin)
{
    ASSERT_NE(LoadWithTargets("exit.i\nh: exit.i\n"), nullptr);
    MakeScripts({{"h", 1}});
    auto call = [&](const RValue& v) {
        RValue arg = v;
        RValue result;
        RValue_SetUndefined(&result);
        F_ExceptionUnhandledHandler(result, nullptr, nullptr, 1, &arg);
        return result;
    };
    // The first call returns undefined (no handler yet), the next the previous one.
    RValue previous = call(RValue_MakeReal(100000));
    EXPECT_EQ(RValue_GetKind(&previous), VALUE_UNDEFINED);
    EXPECT_EQ(RValue_GetKind(Exception_GetUnhandledHandler()), VALUE_OBJECT);
    previous = call(RValue_MakeUndefined());
    EXPECT_EQ(RValue_GetKind(&previous), VALUE_OBJECT);
    EXPECT_EQ(RValue_GetKind(Exception_GetUnhandledHandler()), VALUE_UNDEFINED);

    // Ids that name nothing and values that cannot be called.
    const struct {
        RValue value;
        const char* message;
    } bad[] = {
        {RValue_MakeReal(100001), "attempting to call invalid function with script index 100001"},
        {RValue_MakeInt32(-4), "attempting to call invalid function with script index -4"},
        {RValue_MakeReal(500001), "attempting to call invalid function with script index 500001"},
    };
    for (const auto& b : bad) {
        try {
            call(b.value);
            ADD_FAILURE() << b.message;
        } catch (const QBQVLException& e) {
            EXPECT_EQ(Text(Member(e.value, "message")), b.message);
        }
    }
    RValue s;
    RValue_InitString(&s, "not a function");
    try {
        call(s);
        ADD_FAILURE();
    } catch (const QBQVLException& e) {
        EXPECT_EQ(Text(Member(e.value, "message")), "argument needs to be callable");
    }
    RValue_Free(&s);
    EXPECT_EQ(RValue_GetKind(Exception_GetUnhandledHandler()), VALUE_UNDEFINED);
}

TEST_F(ExceptionTest, UnhandledReportIsFramedByRulesAndListsTheStack)
{
    const char* lines[] = {"a (line 3)", "b (line 9) - x = 1;"};
    RValue e;
    RValue_SetUndefined(&e);
    QBQVLException_Create(&e, "msg", "ERROR in action number 1\nlong text\n", "a", 3, lines, 2);
    char* report = Exception_FormatUnhandledReport(&e);
    const std::string rule(92, '#');
    EXPECT_EQ(std::string(report), rule + "\nERROR in action number 1\nlong text\n" + rule +
                                       "\na (line 3)\nb (line 9) - x = 1;\n");
    QV_FREE(report);
    RValue five = RValue_MakeReal(5);
    report = Exception_FormatUnhandledReport(&five);
    EXPECT_STREQ(report, "5\n");
    QV_FREE(report);
}

// ---------------------------------------------------------------------------
// The end of the process

const std::string kRule(92, '#');

TEST(ExceptionProcess, UncaughtExceptionsEndTheRunWithTheirReport)
{
    // A plain value: "Unable to find a handler", framed, exit code 1.
    auto r = vmtest::RunQvrun("push.d 5.0\nconv.d.v\ncall.i @@throw@@ argc=1\nexit.i\n", "-exceptions");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("ERROR!!! :: " + kRule + "\nERROR in action number 1\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Unable to find a handler for exception 5\n"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(kRule + "\nqvrun_main (line -1)\n"), std::string::npos) << r.output;

    // A fatal interpreter error is an exception as well once errors throw.
    r = vmtest::RunQvrun("call.i 100007 argc=0\nexit.i\n.script s\nexit.i\n", "-exceptions");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("call to non-existent script"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(kRule), std::string::npos) << r.output;
}

TEST(ExceptionProcess, TheUnhandledHandlerChoosesTheExitCode)
{
    const std::string program = "push.i 100000\nconv.i.v\ncall.i exception_unhandled_handler argc=1\npopz.v\n"
                                "push.d 1.0\nconv.d.v\ncall.i @@throw@@ argc=1\nexit.i\n"
                                ".script handler args=1\n";
    auto r = vmtest::RunQvrun(program + "push.d 7.0\nconv.d.v\nret.v\n", "-exceptions");
    EXPECT_EQ(r.exitCode, 7) << r.output;
    EXPECT_EQ(r.output.find("ERROR!!!"), std::string::npos) << r.output;

    // A handler that fails in turn runs once; its failure is reported.
    r = vmtest::RunQvrun(program + "push.d 2.0\nconv.d.v\ncall.i @@throw@@ argc=1\nret.v\n", "-exceptions");
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("Unable to find a handler for exception 2\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("exception 1\n"), std::string::npos) << r.output;
}

} // namespace

TEST_F(ExceptionTest, ACatchReleasesWhatTheAbandonedCodeHeldOnTheStack)
{
    // A builtin raises inside a try, with a 4000-byte string as its argument
    // and below it, as expression temporaries, the same string and a string
    // record of its own; the raise happens in the body itself, in a script
    // it called, or in a nested run started by a builtin. Every iteration's
    // references must be gone: the string's count is back where it started.
    RValue s;
    RValue_InitString(&s, std::string(4000, 'q').c_str());
    const int32_t k = AddValue(s);
    const std::string raising = Value(k) + "push.s \"temp\"\n" + Value(k) + C(fail, 1) + "popz.v\npopz.s\npopz.v\n";
    const std::string loopHead = "push.i 300\nloop: " + Try("catch", "");
    const std::string loopTail = Unhook() + "b next\ncatch: popz.v\n" + Unhook() + FinishCatch() +
                                 "next: push.i 1\nsub.i.i\ndup.i\nbt loop\npopz.i\nexit.i\n";
    const struct Case {
        const char* name;
        std::string program;
        bool script;
        bool nestedRun;
    } cases[] = {
        {"in the body", loopHead + raising + loopTail, false, false},
        {"in a called script", loopHead + Value(k) + "push.s \"t\"\n" + Value(k) + C(100000, 1) +
                                   "popz.v\npopz.s\npopz.v\n" + loopTail + "inner: " + raising + "exit.i\n",
         true, false},
        {"in a nested run", loopHead + Value(k) + Value(k) + C(nested, 1) + "popz.v\npopz.v\n" + loopTail +
                                "inner: " + raising + "exit.i\n",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t before = s.str->count;
        ASSERT_NE(LoadWithTargets(c.program), nullptr);
        if (c.script) MakeScripts({{"inner", 1}});
        if (c.nestedRun) g_NestedEntry = Entry("inner");
        ASSERT_TRUE(Go()) << Text(Member(m_escaped, "message"));
        EXPECT_FALSE(g_PendingCatch.pending);
        EXPECT_EQ(g_CurrentContext, nullptr);
        EXPECT_EQ(s.str->count, before);
        Exception_Reset();
        Script_ClearTable();
        g_NestedEntry = nullptr;
    }
}

// A callee that returns from inside its try leaves the try's record on its
// frame: the return frees it, so running the calls again holds no more.
TEST_F(ExceptionTest, ReturnFromInsideATryFreesItsRecord)
{
    std::string program;
    for (int i = 0; i < 16; ++i) program += "call.i 100000 argc=0\npopz.v\n";
    program += "exit.i\n"
               "f: " + Try("catch", "") + "push.d 1.0\nconv.d.v\nret.v\n"
               "catch: " + FinishCatch() + "exit.i\n";
    ASSERT_NE(LoadWithTargets(program), nullptr);
    MakeScripts({{"f", 0}});
    ASSERT_TRUE(Go()); // pools and blocks the run takes are made here
    int64_t before = 0, after = 0, unused = 0;
    MemoryManager_Usage(&before, &unused, &unused);
    ASSERT_TRUE(Go());
    MemoryManager_Usage(&after, &unused, &unused);
    EXPECT_EQ(after, before);
}
