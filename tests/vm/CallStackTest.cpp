// Call stacks: debug_get_callstack and the call-stack text, walked over
// script calls and nested runs, with lines from the line records.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "tests/vm/FakeInstances.h"
#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/CallStack.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/LineTable.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/VMHandlers.h"
#include "vm/Variable.h"

namespace {

using vmtest::g_Captured;

CCode* g_Inner = nullptr;
std::vector<std::string> g_Texts;

void QvtStackText(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    char* text = VM_GetCallStackText();
    g_Texts.emplace_back(text != nullptr ? text : "(null)");
    QV_FREE(text);
}

void QvtRunInner(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    Code_Execute(nullptr, nullptr, g_Inner, &result);
}

using vmtest::RegisterBuiltin;

// A line record as the debug-symbols file lays it out: the word count, then
// the {bytecode offset, source position} pairs.
struct TwoPairRecord {
    int32_t words = 4;
    CodeLinePair pairs[2];
};

// Array elements as texts ("0" for the number 0).
std::vector<std::string> Elements(const RValue& v)
{
    std::vector<std::string> out;
    if (RValue_GetKind(&v) != VALUE_ARRAY || v.arr == nullptr) return {"(not an array)"};
    for (int32_t i = 0; i < v.arr->length; ++i) {
        const RValue& e = v.arr->elements[i];
        if (RValue_GetKind(&e) == VALUE_STRING) out.emplace_back(e.str->text);
        else if (RValue_GetKind(&e) == VALUE_REAL && e.real == 0.0) out.emplace_back("0");
        else out.emplace_back("(other)");
    }
    return out;
}

class CallStackTest : public vmtest::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        g_VMBaseHandlers[VMH_CALL] = DoCall;
        callstack = RegisterBuiltin("debug_get_callstack", F_DebugGetCallstack);
        stackText = RegisterBuiltin("qvt_cs_text", QvtStackText);
        runInner = RegisterBuiltin("qvt_cs_run_inner", QvtRunInner);
        g_Texts.clear();
        g_Inner = nullptr;
    }
    void TearDown() override
    {
        Script_ClearTable();
        VMTest::TearDown();
    }
    // Runs main; false (with the message added as a failure) when an error stopped it.
    bool Go()
    {
        try {
            Code_Execute(nullptr, nullptr, m_image.Code(), nullptr);
            return true;
        } catch (const vmtest::ErrorStop& e) {
            ADD_FAILURE() << e.message;
            return false;
        }
    }
    static std::string C(int32_t id, int32_t argc)
    {
        return "call.i " + std::to_string(id) + " argc=" + std::to_string(argc) + "\n";
    }
    static std::string Int(int32_t v) { return "push.i " + std::to_string(v) + "\nconv.i.v\n"; }

    // The loaded image's code is main, whose line 2 starts at `callLabel`.
    void NameMain(const char* source, const char* callLabel)
    {
        CCode* main = m_image.Code();
        main->name = "main";
        main->sourceText = source;
        m_mainRecord.pairs[0] = {0, 0};
        m_mainRecord.pairs[1] = {m_image.LabelOffset(callLabel), 7};
        main->lineRecord = m_mainRecord.pairs;
    }

    // main (2 lines) calls script s (2 lines) from its line 2; s does
    // `body` on its line 2.
    void Build(const std::string& body, const std::string& lineOne = "", const std::string& argument = "")
    {
        const std::string program = "push.d 1.0\npopz.d\n"
                                    "callS: " + argument + C(100000, argument.empty() ? 0 : 1) + "popz.v\nexit.i\n"
                                    "s: push.d 2.0\npopz.d\n" + lineOne +
                                    "work: " + body + "exit.i\n"
                                    "inner: " + C(stackText, 0) + "popz.v\n" + C(callstack, 0) + "push.g.v $5$\nexit.i\n";
        ASSERT_NE(Load(program), nullptr);
        NameMain("a = 1;\nb = s();\n", "callS");

        m_script.code = Entry("s");
        m_script.code->name = "s";
        m_script.code->sourceText = "x = 2;\nwork();\n";
        m_scriptRecord.pairs[0] = {m_image.LabelOffset("s"), 0};
        m_scriptRecord.pairs[1] = {m_image.LabelOffset("work"), 7};
        m_script.code->lineRecord = m_scriptRecord.pairs;
        m_table = &m_script;
        Script_SetTable(1, &m_table, &m_name);

        g_Inner = Entry("inner");
        g_Inner->name = "inner"; // no debug pairs
    }

    int32_t callstack = -1, stackText = -1, runInner = -1;
    TwoPairRecord m_mainRecord, m_scriptRecord;
    CScript m_script;
    CScript* m_table = nullptr;
    const char* m_name = "s";
};

TEST_F(CallStackTest, DepthLimitsAndLines)
{
    std::string body;
    for (int32_t depth : {1, 0, -1, -5}) body += Int(depth) + C(callstack, 1) + "push.g.v $5$\n";
    body += C(callstack, 0) + "push.g.v $5$\n";
    Build(body);
    ASSERT_TRUE(Go());
    ASSERT_EQ(g_Captured.size(), 5u);
    using V = std::vector<std::string>;
    EXPECT_EQ(Elements(g_Captured[0].Value()), (V{"s:2", "0"}));
    EXPECT_EQ(Elements(g_Captured[1].Value()), (V{"0"}));
    EXPECT_EQ(Elements(g_Captured[2].Value()), V{});
    EXPECT_EQ(Elements(g_Captured[3].Value()), V{}); // never a negative count
    EXPECT_EQ(Elements(g_Captured[4].Value()), (V{"s:2", "main:2", "0"}));
}

TEST_F(CallStackTest, NestedRunsAndCodeWithoutDebugPairs)
{
    Build(C(runInner, 0) + "popz.v\n");
    ASSERT_TRUE(Go());
    // The nested run's own entry first, then the run that started it.
    ASSERT_EQ(g_Texts.size(), 1u);
    EXPECT_EQ(g_Texts[0], "inner:-1\ns:2\nmain:2\n");
    ASSERT_EQ(g_Captured.size(), 1u);
    EXPECT_EQ(Elements(g_Captured[0].Value()), (std::vector<std::string>{"inner", "s:2", "main:2", "0"}));
}

TEST_F(CallStackTest, OutsideAnyScript)
{
    char* text = VM_GetCallStackText();
    EXPECT_STREQ(text, "allocated_outside_vm:-1");
    QV_FREE(text);
    RValue result;
    RValue_SetUndefined(&result);
    F_DebugGetCallstack(result, nullptr, nullptr, 0, nullptr);
    EXPECT_EQ(Elements(result), (std::vector<std::string>{"0"}));
    RValue_Free(&result);
}

} // namespace

namespace {

std::string g_StackAtError;

void RaiseWithStack(const VMErrorReport& report)
{
    char* text = VM_GetCallStackText();
    g_StackAtError = text != nullptr ? text : "(null)";
    QV_FREE(text);
    throw vmtest::ErrorStop{report.message};
}

bool AlwaysMainThread() { return true; }

} // namespace

// Line 1 leaves its operands on the stack and runs a loop of constant
// pushes, compares, branches and arithmetic in the interpreter loop itself;
// line 2 has only instructions of that kind, the last one leaving the fast
// case for an error. The report names line 2 and the whole call stack.
TEST_F(CallStackTest, ErrorAfterInlineInstructionsReportsItsLineAndStack)
{
    struct Case {
        const char* operands; // line 1
        const char* failing;  // line 2
    };
    const Case cases[] = {
        {"push.s \"text\"\nconv.s.v\npush.d 1.0\nconv.d.v\n", "sub.v.v\n"},
        {"push.s \"text\"\nconv.s.v\n", "push.i.e 1\nadd.i.v\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        const std::string loop = "push.d 0.0\nconv.d.v\n"
                                 "loop: dup.v\npush.i 5\nset.i.v imm=0x100\nbf out\n"
                                 "push.i.e 1\nadd.i.v\nb loop\n"
                                 "out: popz.v\n";
        Build(std::string(c.failing) + "popz.v\n", c.operands + loop);
        g_StackAtError.clear();
        VM_SetErrorThrowHook(RaiseWithStack, AlwaysMainThread);
        EXPECT_THROW(Code_Execute(nullptr, nullptr, m_image.Code(), nullptr), vmtest::ErrorStop);
        EXPECT_EQ(g_StackAtError, "s:2\nmain:2\n");
        Script_ClearTable();
    }
}

// A run after the first enters s through the loop's own call: the stack
// read inside it, and an error raised in it, name the same lines and
// callers as in the first run.
TEST_F(CallStackTest, ASecondRunEntersTheScriptWithTheSameStackAndErrorLines)
{
    Build(C(callstack, 0) + "push.g.v $5$\n" + C(stackText, 0) + "popz.v\n");
    for (int32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_Captured.clear();
        g_Texts.clear();
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Captured.size(), 1u);
        EXPECT_EQ(Elements(g_Captured[0].Value()), (std::vector<std::string>{"s:2", "main:2", "0"}));
        ASSERT_EQ(g_Texts.size(), 1u);
        EXPECT_EQ(g_Texts[0], "s:2\nmain:2\n");
    }
    Script_ClearTable();

    Build("push.i.e 1\nadd.i.v\npopz.v\n", "push.s \"text\"\nconv.s.v\n");
    VM_SetErrorThrowHook(RaiseWithStack, AlwaysMainThread);
    for (int32_t run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_StackAtError.clear();
        EXPECT_THROW(Code_Execute(nullptr, nullptr, m_image.Code(), nullptr), vmtest::ErrorStop);
        EXPECT_EQ(g_StackAtError, "s:2\nmain:2\n");
    }
}

namespace {

void QvtUndefined(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetUndefined(&result); }

} // namespace

// Sequences the loop runs fused (local reads or an int constant, an add or
// sub, a store) that straddle the line break: the pieces on line 1 run
// inline, the add or sub on line 2 meets an undefined local (or a string)
// and raises. The report names line 2 and the whole call stack.
TEST_F(CallStackTest, ErrorInsideAFusedSequenceReportsItsLineAndStack)
{
    g_VMBaseHandlers[VMH_PUSHLOC] = DoPushLocal;
    const int32_t undefinedValue = RegisterBuiltin("qvt_cs_undefined", QvtUndefined, 0);
    // "{a}": local a (3), "{u}": local u (undefined), "{t}": local t (a string).
    const auto expand = [](std::string text) {
        for (const char* name : {"a", "u", "t"}) {
            const std::string key = std::string("{") + name + "}";
            const std::string ref = "$" + std::to_string(Variable_GetOrAddSlot((std::string("qvt_cs_") + name).c_str())) +
                                    "$ scope=local";
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), ref);
        }
        return text;
    };
    const std::string setUp = "push.d 3.0\nconv.d.v\npop.v.v {a}\n" + C(undefinedValue, 0) + "pop.v.v {u}\n" +
                              "push.s \"text\"\nconv.s.v\npop.v.v {t}\n";
    // "{arg}": argument0 of s; main passes an undefined value.
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string arg = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    // "{f}": self's field qvt_cs_f (a string), "{sf}": that field of the
    // struct on the stack, "{sl}": local qvt_cs_sl, given self's struct
    // qvt_cs_s (whose qvt_cs_f is a string too) by "{setsl}".
    const int32_t fieldId = Variable_GetOrAddSlot("qvt_cs_f"), structId = Variable_GetOrAddSlot("qvt_cs_s");
    const auto expandFields = [&](std::string text) {
        const std::string sl = "$" + std::to_string(Variable_GetOrAddSlot("qvt_cs_sl")) + "$ scope=local";
        const std::pair<std::string, std::string> keys[] = {
            {"{setsl}", "push.v $" + std::to_string(structId) + "$ scope=self\npop.v.v " + sl + "\n"},
            {"{f}", "$" + std::to_string(fieldId) + "$ scope=self"},
            {"{sf}", "$" + std::to_string(fieldId) + "$ scope=instance"},
            {"{sl}", sl},
        };
        for (const auto& [key, ref] : keys)
            for (size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), ref);
        return text;
    };
    struct Case {
        const char* lineOne; // after the locals are set
        const char* lineTwo;
        bool argument = false;
        bool onSelf = false; // run for a self holding the fields
    };
    const Case cases[] = {
        {"push.l.v {a}\npush.l.v {u}\n", "add.v.v\npop.v.v {a}\n"},
        {"push.l.v {u}\npush.l.v {a}\n", "sub.v.v\npop.v.v {a}\n"},
        {"push.l.v {u}\npush.i.e 1\n", "add.i.v\npop.v.v {a}\n"},
        // A string leaves the first piece to its handler; the add raises.
        {"push.l.v {t}\npush.l.v {a}\n", "sub.v.v\npop.v.v {a}\n"},
        // The same size as the first row: a block built at the same address
        // must not run with the first one's predecoded form.
        {"push.l.v {u}\npush.i.e 1\n", "add.i.v\npop.v.v {a}\nb stepped\nstepped:\n"},
        // A named parameter and an int constant.
        {"push.v {arg}\npush.i.e 1\n", "sub.i.v\npop.v.v {a}\n", true},
        // The same feeding a script call.
        {"push.v {arg}\npush.i.e 1\n", "sub.i.v\ncall.i 100000 argc=1\npopz.v\n", true},
        {"push.l.v {u}\npush.l.v {a}\n", "mul.v.v\npop.v.v {a}\n"},
        // The arithmetic that ends a body, and a sum stored after a call.
        {"push.l.v {a}\npush.l.v {u}\n", "add.v.v\nret.v\n"},
        {"push.l.v {t}\npush.l.v {a}\n", "sub.v.v\nret.v\n"},
        {"push.l.v {a}\n{undef}", "add.v.v\npop.v.v {a}\n"},
        // A store and its back branch (the loop's test at the target).
        {"push.l.v {u}\npush.i.e 1\n", "add.i.v\npop.v.v {a}\nb out\nout: push.l.v {a}\npush.i.e 1\nset.i.v imm=0x100\nbf fin\nfin: "},
        // Field sequences over a string field: self.f op local, self.f op
        // constant (then a back branch), s.f op local.
        {"push.v {f}\npush.l.v {a}\n", "sub.v.v\npop.v.v {f}\n", false, true},
        {"push.v {f}\npush.i.e 1\n", "sub.i.v\npop.v.v {f}\nb on\non: ", false, true},
        {"{setsl}push.v {sl}\npush.v {sf}\npush.l.v {a}\n", "mul.v.v\npush.v {sl}\npop.v.v {sf}\n", false, true},
    };
    CScriptObject* const self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    CScriptObject* const held = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(held, nullptr);
    GCRoots_Add(self);
    self->AddObjectAt(structId, held, 0);
    for (CScriptObject* o : {self, held}) {
        RValue text{};
        RValue_SetString(&text, "field text");
        RValue_Copy(o->GetOrAddSlot(fieldId), &text);
        RValue_Free(&text);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lineTwo) + " after " + c.lineOne);
        std::string lineOne = setUp + c.lineOne;
        for (size_t at; (at = lineOne.find("{arg}")) != std::string::npos;) lineOne.replace(at, 5, arg);
        for (size_t at; (at = lineOne.find("{undef}")) != std::string::npos;) lineOne.replace(at, 7, C(undefinedValue, 0));
        Build(expandFields(expand(c.lineTwo)), expandFields(expand(lineOne)), c.argument ? C(undefinedValue, 0) : "");
        m_script.code->localsCount = 2;
        g_StackAtError.clear();
        vmtest::g_Messages.clear();
        VM_SetErrorThrowHook(RaiseWithStack, AlwaysMainThread);
        CScriptObject* const runFor = c.onSelf ? self : nullptr;
        EXPECT_THROW(Code_Execute(runFor, runFor, m_image.Code(), nullptr), vmtest::ErrorStop);
        EXPECT_EQ(g_StackAtError, "s:2\nmain:2\n");
        Script_ClearTable();
    }
    GCRoots_Remove(self);
}

namespace {

int32_t g_DepthLeft = 0;
// True while the recursion should go one level deeper.
void QvtDeeper(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetBool(&result, g_DepthLeft-- > 0); }

} // namespace

// A recursion five calls deep where each level first calls scripts that
// return every kind of value in every way (ret.v of a number, string, array
// and struct, ret.e, exit, running off the end, a return with a try record
// open): each level's stack is as it was before the returns, and the stack
// read at the bottom and on the way back up lists every level at the line
// of its call.
TEST_F(CallStackTest, StackFromDeepInsideRecursionAfterReturnsOfEveryKind)
{
    const int32_t deeper = RegisterBuiltin("qvt_cs_deeper", QvtDeeper, 0);
    RValue text, array;
    RValue_InitString(&text, "t");
    const double numbers[] = {1, 2};
    RValue_CreateNumberArray(&array, 2, numbers);
    const int32_t textK = vmtest::VMTest::AddValue(text), arrayK = vmtest::VMTest::AddValue(array);
    const int32_t structK =
        vmtest::VMTest::AddValue(vmtest::StructValue(CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT)));
    const char* const returns[] = {"push.d 1.0\nconv.d.v\nret.v\n", nullptr, nullptr, nullptr, "ret.e\n",
                                   "exit.i\n", "push.i 1\npopz.i\n", "push.b.v $2$\npush.d 2.0\nconv.d.v\nret.v\n"};
    const std::string pushK[] = {"push.l.v $" + std::to_string(textK) + "$\nret.v\n",
                                 "push.l.v $" + std::to_string(arrayK) + "$\nret.v\n",
                                 "push.l.v $" + std::to_string(structK) + "$\nret.v\n"};
    constexpr int32_t kKinds = 8;
    // Line 1 of r: the returns of every kind, then the test; line 2: the
    // recursive call, or at the bottom the stack read.
    std::string program = "push.d 1.0\npopz.d\ncallR: " + C(100000, 0) + "popz.v\nexit.i\nr: ";
    for (int32_t k = 0; k < kKinds; ++k) program += C(100001 + k, 0) + "popz.v\n";
    program += "push.b.v $0$\n" + C(deeper, 0) + "conv.v.b\nbf bottom\nrec: " + C(100000, 0) + "popz.v\n" + C(stackText, 0) +
               "popz.v\nexit.i\nbottom: " + C(callstack, 0) + "push.g.v $5$\n" + C(stackText, 0) + "popz.v\nexit.i\n";
    for (int32_t k = 0; k < kKinds; ++k)
        program += "k" + std::to_string(k) + ": " + (returns[k] != nullptr ? std::string(returns[k]) : pushK[k - 1]);
    ASSERT_NE(Load(program), nullptr);
    NameMain("a = 1;\nr();\n", "callR");

    std::vector<CScript> scripts(1 + kKinds);
    std::vector<CScript*> table;
    std::vector<std::string> names{"r"};
    for (int32_t k = 0; k < kKinds; ++k) names.push_back("k" + std::to_string(k));
    std::vector<const char*> nameTexts;
    for (size_t i = 0; i < scripts.size(); ++i) {
        scripts[i].code = Entry(names[i]);
        scripts[i].code->name = names[i].c_str();
        table.push_back(&scripts[i]);
        nameTexts.push_back(names[i].c_str());
    }
    scripts[0].code->sourceText = "f();\nr();\n";
    m_scriptRecord.pairs[0] = {m_image.LabelOffset("r"), 0};
    m_scriptRecord.pairs[1] = {m_image.LabelOffset("rec"), 5};
    scripts[0].code->lineRecord = m_scriptRecord.pairs;
    scripts[0].code->localsCount = 1; // each level owns a locals struct
    Script_SetTable(static_cast<int32_t>(table.size()), table.data(), nameTexts.data());

    vmtest::g_CatchTarget = 0; // the open try records have a catch part
    g_DepthLeft = 4;
    ASSERT_TRUE(Go());
    using V = std::vector<std::string>;
    ASSERT_EQ(g_Captured.size(), 1u);
    EXPECT_EQ(Elements(g_Captured[0].Value()), (V{"r:2", "r:2", "r:2", "r:2", "r:2", "main:2", "0"}));
    // The bottom's text, then each level's on its way back up.
    ASSERT_EQ(g_Texts.size(), 5u);
    std::string expected = "main:2\n";
    for (int32_t level = 4; level >= 0; --level) {
        EXPECT_EQ(g_Texts[static_cast<size_t>(level)], "r:2\n" + expected) << level;
        expected = "r:2\n" + expected;
    }
    // Every level, after its returns, had nothing left on its stack.
    ASSERT_EQ(vmtest::g_Probes.size(), 5u);
    for (size_t level = 0; level < 5; ++level) {
        EXPECT_EQ(vmtest::g_Probes[level].callDepth, static_cast<int32_t>(level) + 1);
        EXPECT_EQ(vmtest::g_Probes[level].spFromEnd, vmtest::g_Probes[level].frameFromEnd) << level;
    }
    RValue captured = g_Captured[0].Value();
    RValue_Free(&captured);
}

// r(n) { if (n < 1) stack(); else { r(n - 1); stack(); } }, each level
// entered from the argument arithmetic that feeds its call: the stack read
// at the bottom and on the way back up lists every level at its call's line.
TEST_F(CallStackTest, StackFromCalleesEnteredByArgumentArithmetic)
{
    const vmtest::ScopedFakeInstances fake;
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string arg = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    const std::string program = "push.d 1.0\npopz.d\ncallR: push.i 4\nconv.i.v\n" + C(100000, 1) + "popz.v\nexit.i\n"
                                "r: push.v " + arg + "\npush.i.e 1\nset.i.v imm=0x100\nbf rec\n" + C(stackText, 0) +
                                "popz.v\nexit.i\n"
                                "rec: push.v " + arg + "\npush.i.e 1\nsub.i.v\n" + C(100000, 1) + "popz.v\n" +
                                C(stackText, 0) + "popz.v\nexit.i\n";
    ASSERT_NE(Load(program), nullptr);
    NameMain("a = 1;\nr(4);\n", "callR");
    m_script.code = Entry("r");
    m_script.code->name = "r";
    m_script.code->argumentCount = 1;
    m_script.code->sourceText = "if (n < 1)\nr(n - 1);\n";
    m_scriptRecord.pairs[0] = {m_image.LabelOffset("r"), 0};
    m_scriptRecord.pairs[1] = {m_image.LabelOffset("rec"), 11};
    m_script.code->lineRecord = m_scriptRecord.pairs;
    m_table = &m_script;
    Script_SetTable(1, &m_table, &m_name);

    for (int32_t run = 0; run < 2; ++run) { // the first run predecodes r at its first call
        SCOPED_TRACE(run);
        g_Texts.clear();
        ASSERT_TRUE(Go());
        ASSERT_EQ(g_Texts.size(), 5u);
        // The bottom (line 1), then levels 3 .. 0 after their calls returned.
        std::string below = "main:2\n";
        for (int32_t level = 0; level < 4; ++level) below = "r:2\n" + below;
        EXPECT_EQ(g_Texts[0], "r:1\n" + below);
        for (int32_t k = 1; k < 5; ++k) {
            below = below.substr(4);
            EXPECT_EQ(g_Texts[static_cast<size_t>(k)], "r:2\n" + below) << k;
        }
    }
    // The calls ran from the fused kind (not the handler's form of them).
    const CodeRecord* const record = m_script.code->codeRecord;
    ASSERT_NE(record, nullptr);
    ASSERT_NE(record->loopTables, nullptr);
    const int32_t rec = record->offsetMap[m_image.LabelOffset("rec") / 4];
    EXPECT_EQ(record->loopTables->fastOps[rec], VMF_ARG_ARITH_CALL);
}

namespace {

std::string g_ReportAt;   // "script:line" of the first report
std::string g_ReportText; // its message and stack lines

void RaiseWithPosition(const VMErrorReport& report)
{
    // The run's unwinding may report the same corrupt frame again.
    if (!g_ReportAt.empty()) throw vmtest::ErrorStop{report.message};
    g_ReportAt = std::string(report.script) + ":" + std::to_string(report.line);
    g_ReportText = report.message;
    for (int32_t i = 0; i < report.stackLineCount; ++i) g_ReportText += std::string("\n") + report.stackLines[i];
    throw vmtest::ErrorStop{report.message};
}

// Zeroes the marker of the running body's frame.
void QvtBreakFrame(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    if (g_CurrentContext != nullptr && g_CurrentContext->frame != nullptr)
        VMStack_Write<uint32_t>(reinterpret_cast<uint8_t*>(g_CurrentContext->frame), 0u);
}

void QvtNothing(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 0.0); }

} // namespace

// main calls s; s calls t (line 1 of each runs inline, so no handler sees
// them before their calls), whose builtin is the last thing anything outside
// the loop saw before t's return: what is reported after that, from s or
// main, names them and not t. A stack read in t, entered by the loop's own
// call or by the call handler (an argument missing), names each caller. A
// run ends with no body left to write.
TEST_F(CallStackTest, PositionsAfterReturnsFromACalleeThatRanABuiltin)
{
    const int32_t breakFrame = RegisterBuiltin("qvt_cs_break_frame", QvtBreakFrame, 0);
    const int32_t nothing = RegisterBuiltin("qvt_cs_nothing", QvtNothing, 0);
    struct Case {
        std::string sLineTwo;   // after s's call of t
        std::string mainEnd;    // after main's call of s
        std::string report;     // "" when the run ends normally
        std::string stack;      // the text read in s, or in t
        bool tReads = false;    // t reads the stack
        int32_t tDeclares = 0;  // arguments t declares (s passes none)
    };
    const std::string readStack = C(stackText, 0) + "popz.v\n";
    const Case cases[] = {
        // A builtin of s after t returned, then main's own ret.v, exit or
        // end of code.
        {readStack + "exit.i\n", "push.d 1.0\nconv.d.v\nret.v\n", "", "s:2\nmain:2\n"},
        {readStack + "exit.i\n", "exit.i\n", "", "s:2\nmain:2\n"},
        {readStack + "exit.i\n", "b fin\n", "", "s:2\nmain:2\n"},
        // s runs off its end.
        {readStack, "exit.i\n", "", "s:2\nmain:2\n"},
        // An error raised in s after t returned.
        {"push.s \"text\"\nconv.s.v\npush.i.e 1\nadd.i.v\npopz.v\nexit.i\n", "exit.i\n", "s:2", ""},
        // s's frame found corrupt by its return: reported from s.
        {"exit.i\n", "exit.i\n", "s:2", ""},
        // The stack read in t.
        {"exit.i\n", "exit.i\n", "", "t:2\ns:2\nmain:2\n", true},
        {"exit.i\n", "exit.i\n", "", "t:2\ns:2\nmain:2\n", true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sLineTwo + " / " + c.mainEnd);
        const bool corrupt = c.sLineTwo == "exit.i\n" && !c.tReads;
        const std::string program = "push.d 1.0\npopz.d\ncallS: " + C(100000, 0) + "popz.v\n" + c.mainEnd +
                                    "s: b one\none: " + (corrupt ? C(breakFrame, 0) + "popz.v\n" : "") +
                                    "work: " + C(100001, 0) + "popz.v\n" + c.sLineTwo +
                                    "t: b two\ntwo: " + C(c.tReads ? stackText : nothing, 0) +
                                    "popz.v\nexit.i\nfin:\n";
        ASSERT_NE(Load(program), nullptr);
        NameMain("a = 1;\nb = s();\n", "callS");
        CScript scripts[2];
        TwoPairRecord lines[2];
        const char* names[] = {"s", "t"};
        const char* labels[][2] = {{"s", "work"}, {"t", "two"}};
        CScript* table[2];
        for (int32_t i = 0; i < 2; ++i) {
            scripts[i].code = Entry(names[i]);
            scripts[i].code->name = names[i];
            scripts[i].code->sourceText = "x = 2;\nwork();\n";
            lines[i].pairs[0] = {m_image.LabelOffset(labels[i][0]), 0};
            lines[i].pairs[1] = {m_image.LabelOffset(labels[i][1]), 7};
            scripts[i].code->lineRecord = lines[i].pairs;
            table[i] = &scripts[i];
        }
        scripts[1].code->argumentCount = c.tDeclares;
        Script_SetTable(2, table, names);
        VM_SetErrorThrowHook(RaiseWithPosition, AlwaysMainThread);
        // The first run enters s and t through the handler, which checks
        // them; the second through the loop's own calls.
        for (int32_t run = 0; run < 2; ++run) {
            SCOPED_TRACE(run);
            g_Texts.clear();
            g_ReportAt.clear();
            g_ReportText.clear();
            if (c.report.empty()) {
                EXPECT_TRUE(Go());
                ASSERT_EQ(g_Texts.size(), 1u);
                EXPECT_EQ(g_Texts[0], c.stack);
            } else {
                EXPECT_THROW(Code_Execute(nullptr, nullptr, m_image.Code(), nullptr), vmtest::ErrorStop);
                EXPECT_EQ(g_ReportAt, c.report) << g_ReportText;
                if (corrupt)
                    EXPECT_NE(g_ReportText.find("call frame marker missing"), std::string::npos) << g_ReportText;
            }
            // Nothing of the run is left for a later report to write into.
            EXPECT_EQ(g_StaleBodyContext, nullptr);
        }
        Script_ClearTable();
    }
}
