// with-statements (pushenv/popenv) over instances and structs, and the
// break sub-operations, run as assembled programs over the fake instances.
#include <gtest/gtest.h>

#include <string>

#include "tests/vm/MethodFixture.h"
#include "tests/vm/TestSupport.h"
#include "vm/Exception.h"
#include "vm/GCHooks.h"
#include "vm/RefArray.h"
#include "vm/VMWith.h"

namespace {

using vmtest::g_Calls;
using vmtest::g_Messages;

// Fixture for the tests below: Loop builds a program around one with-statement and Selves reads
// the recorded calls back. A test compares the list of selves, which gives the number of passes,
// their order and the restored self in one check.
class With : public vmtest::MethodVM {
protected:
    // A with over `target` whose body records self and other once per pass;
    // after the statement a last record shows what was restored.
    std::string Loop(const std::string& target) const
    {
        // popz.v drops the call's return value, so nothing lies above the with record when popenv
        // runs.
        const std::string w = "call.i " + std::to_string(who) + " argc=0\npopz.v\n";
        // pushenv goes straight to done when the target names nothing, and popenv goes back to
        // body while instances are left. The record after the statement therefore runs once in
        // either case, so a skipped body still yields one entry in g_Calls.
        return target + "pushenv done\nbody: " + w + "done: popenv body\n" + w + "exit.i\n";
    }
    // The self of each recorded call in the order of the calls; a with that ran three passes gives
    // four entries, the last from after the statement.
    std::vector<CScriptObject*> Selves() const
    {
        std::vector<CScriptObject*> s;
        for (const vmtest::Call& c : g_Calls) s.push_back(c.self);
        return s;
    }
};

TEST_F(With, VisitsTheInstancesATargetNames)
{
    CScriptObject* b1 = m_fake.Add(100010, 1);
    CScriptObject* b2 = m_fake.Add(100011, 1);
    CScriptObject* gone = m_fake.Add(100012, 1);
    // back() is the instance added just above. It belongs to object 1 and would turn up in the
    // object and "all" rows if deactivated instances were visited.
    m_fake.instances.back().flags = INSTANCE_FLAG_DEACTIVATED;
    (void)gone;
    CScriptObject* const s = m_self;
    CScriptObject* const o = m_other;
    struct Case {
        const char* name;
        std::string target;
        // With object 1 the instances are gathered as o, b1, b2 and run from the end, so the row
        // expects b2, b1, o and then s for the record after the statement.
        std::vector<CScriptObject*> selves; // one per pass, then the restored self
    } cases[] = {
        {"noone skips the body", "push.i -4\n", {s}},
        {"self", "push.i -1\n", {s, s}},
        {"other", "push.i -2\n", {o, s}},
        {"one instance id", "push.i 100002\n", {o, s}},
        {"deactivated instance", "push.i 100012\n", {s}},
        {"unknown id", "push.i 100099\n", {s}},
        // Object 0 has one instance (m_self); object 1 has m_other, b1, b2 (and
        // a deactivated one): the last gathered runs first.
        {"object with one instance", "push.i 0\n", {s, s}},
        {"object with three", "push.i 1\n", {b2, b1, o, s}},
        {"all four, reversed", "push.i -3\n", {b2, b1, o, s, s}},
        {"value target: instance id", vmtest::MethodVM::Num(100010) + "push.i -9\n", {b1, s}},
        {"value target: undefined skips", "call.i qvt_nothing argc=0\npush.i -9\n", {s}},
    };
    int32_t nothing = -1;
    // The function is added only when the lookup fails, so running this test again in the same
    // process does not register the name twice.
    if (!Function_Find("qvt_nothing", &nothing)) {
        Function_Add("qvt_nothing", [](RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetUndefined(&r); },
                     0);
        Function_Find("qvt_nothing", &nothing);
    }
    // The rows are not const because the function name in the last one is replaced in place by the
    // id found above.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t at = c.target.find("qvt_nothing");
        // 11 is the length of "qvt_nothing"; the call is written with its number, as the id is
        // known only at run time.
        if (at != std::string::npos) c.target.replace(at, 11, std::to_string(nothing));
        m_loaded = false;
        m_image.Clear();
        // The call log is global, so it is emptied for each row; otherwise the records of the row
        // before would count as passes of this one.
        g_Calls.clear();
        ASSERT_TRUE(Exec(Loop(c.target))) << LastMessage();
        EXPECT_EQ(Selves(), c.selves);
        // Inside the body other is the enclosing self; after it both are back.
        for (size_t i = 0; i + 1 < g_Calls.size(); ++i) EXPECT_EQ(g_Calls[i].other, s);
        // The last record comes from after the statement, where other has to be the one the
        // program started with, not the enclosing self seen in the body.
        EXPECT_EQ(g_Calls.back().other, o);
    }
}

// The body's locals stay its own through the statement: read and written by
// the loop's inline paths before, inside (once per pass) and after it.
TEST_F(With, LocalsReadInsideAndAfterTheBody)
{
    // Object 1 now has two instances, m_other and this one, so the last row gives 5 + 2 + 10 = 17.
    m_fake.Add(100010, 1);
    g_VMBaseHandlers[VMH_PUSHLOC] = DoPushLocal;
    // Adds one to the local and leaves the stack as it was, so the number of passes can be read
    // from the final value.
    const std::string bump = "push.l.v local.qvt_a\npush.i.e 1\nadd.i.v\npop.v.v local.qvt_a\n";
    struct Case {
        const char* name;
        const char* target;
        double result; // 5 + one per pass + 10 after
    } cases[] = {
        {"no pass", "push.i -4\n", 15},
        {"self", "push.i -1\n", 16},
        {"object with two instances", "push.i 1\n", 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_image.Clear();
        // The read followed by popz.v covers a read of the local before the statement without
        // leaving a value under the with record.
        const std::string program = "push.d 5.0\npop.v.d local.qvt_a\npush.l.v local.qvt_a\npopz.v\n" +
                                    std::string(c.target) + "pushenv done\nbody: " + bump +
                                    "done: popenv body\npush.l.v local.qvt_a\npush.i.e 10\nadd.i.v\nret.v\n";
        std::string errors;
        ASSERT_TRUE(m_image.Load(program, &errors, 17, 0, 2)) << errors;
        // The image was loaded by hand here, so the flag is set before Exec is called without a
        // program text.
        m_loaded = true;
        ASSERT_TRUE(Exec()) << LastMessage();
        // The kind is checked along with the number, as the real field says nothing about a value
        // of another kind.
        EXPECT_EQ(m_result.kind, VALUE_REAL);
        EXPECT_EQ(m_result.real, c.result);
    }
}

// Two instances run in the order found, b1 then b2, whereas three or more run from the last to the
// first as in VisitsTheInstancesATargetNames. Both orders are behaviour that scripts can observe.
TEST_F(With, TwoInstancesRunInTheOrderFound)
{
    CScriptObject* b1 = m_fake.Add(100010, 1);
    // Entry 1 is the fixture's m_other. Without this move object 1 would have three instances and
    // the order would be reversed.
    m_fake.instances[1].objectIndex = 5; // m_other leaves object 1
    m_fake.instances.back().objectIndex = 1;
    CScriptObject* b2 = m_fake.Add(100011, 1);
    ASSERT_TRUE(Exec(Loop("push.i 1\n"))) << LastMessage();
    EXPECT_EQ(Selves(), (std::vector<CScriptObject*>{b1, b2, m_self}));
}

// A struct reaches pushenv in two ways, directly with bit 23 set or as a value under -9. Both have
// to run the body once with the struct as self and then restore self and other.
TEST_F(With, StructFormsMakeTheStructSelf)
{
    CScriptObject* st = m_fake.Struct();
    RValue v;
    v.v64 = 0;
    v.obj = st;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    // The struct is stored in a variable of self because the programs can push it only by name.
    SetSelfVar("st", v);
    const std::string w = "call.i " + std::to_string(who) + " argc=0\npopz.v\n";
    // The struct form (bit 23) and the -9 form with a struct value.
    for (const std::string& start : {"push.v " + V("st") + "\npushenv done bit23\n",
                                     "push.v " + V("st") + "\npush.i -9\npushenv done\n"}) {
        SCOPED_TRACE(start);
        m_loaded = false;
        m_image.Clear();
        g_Calls.clear();
        ASSERT_TRUE(Exec(start + "body: " + w + "done: popenv body\n" + w + "exit.i\n")) << LastMessage();
        // One record from the single pass and one from after the statement: a struct is one
        // target, so popenv must not loop.
        ASSERT_EQ(g_Calls.size(), 2u);
        EXPECT_EQ(g_Calls[0].self, st);
        // As with instances, other inside the body is the self that entered the statement.
        EXPECT_EQ(g_Calls[0].other, m_self);
        EXPECT_EQ(g_Calls[1].self, m_self);
        EXPECT_EQ(g_Calls[1].other, m_other);
    }
}

// Leaving the body through the exit form drops every record form (the many
// form frees its array, which the sanitizer build checks) and restores.
TEST_F(With, ExitFormDropsTheRecord)
{
    // Together with m_other these give object 1 three instances, so the first target has passes
    // left when the body is left early.
    m_fake.Add(100010, 1);
    m_fake.Add(100011, 1);
    const std::string w = "call.i " + std::to_string(who) + " argc=0\npopz.v\n";
    // Three targets that set up the record differently: an object with several instances, self,
    // and a single instance id.
    for (const char* target : {"push.i 1\n", "push.i -1\n", "push.i 100010\n"}) {
        SCOPED_TRACE(target);
        m_loaded = false;
        m_image.Clear();
        g_Calls.clear();
        // The int below the record shows that exactly the record was dropped.
        ASSERT_TRUE(Exec(std::string("push.i 55\n") + target + "pushenv done\nbody: " + w +
                         "popenv exitform\nb out\ndone: popenv body\nout: " + w + "conv.i.v\nret.v\n"))
            << LastMessage();
        // One call in the body and one at out. For object 1 a third or fourth call would mean that
        // the loop went on after the exit form.
        ASSERT_EQ(g_Calls.size(), 2u);
        EXPECT_EQ(g_Calls[1].self, m_self);
        EXPECT_EQ(g_Calls[1].other, m_other);
        // After the record is gone, conv.i.v finds the 55 pushed first. A record dropped short or
        // too far would leave something else on top of the stack.
        EXPECT_EQ(RValue_GetReal(&m_result), 55.0);
    }
}

// A catch cuts the value stack back past with-statements that its try
// enclosed: their instance arrays are freed then (the sanitizer build checks
// for leaks), while a with that encloses the try goes on with its array.
class WithCatch : public With {
protected:
    // The hook is saved before Exception_Install so that TearDown can put back what was there
    // before this test. The builtins are registered after the base SetUp, and their ids are kept
    // for the program texts.
    void SetUp() override
    {
        With::SetUp();
        GC_SetMainThread();
        Exception_Reset();
        m_savedReferenceHook = g_ThrowReferenceErrorHook;
        Exception_Install();
        // Names of their own: the helper tests register the real ones at
        // fixed ids.
        tryHook = vmtest::RegisterBuiltin("qvt_with_try_hook", F_TryHook, 2);
        tryUnhook = vmtest::RegisterBuiltin("qvt_with_try_unhook", F_TryUnhook, 0);
        throwId = vmtest::RegisterBuiltin("qvt_with_throw", F_Throw, 1);
        finishCatch = vmtest::RegisterBuiltin("qvt_with_finish_catch", F_FinishCatch, 0);
        nested = vmtest::RegisterBuiltin("qvt_with_nested", RunInner, 0);
        s_inner = nullptr;
    }
    void TearDown() override
    {
        Exception_Reset();
        g_ThrowReferenceErrorHook = m_savedReferenceHook;
        // The pending catch is a global that outlives the fixture, so its value is released here
        // and does not carry over into the next test.
        RValue_Clear(&g_PendingCatch.value);
        s_inner = nullptr;
        With::TearDown();
    }
    // Runs the "inner" label as a nested run, as builtins that run code do.
    static void RunInner(RValue& result, CInstance* self, CInstance* other, int32_t, RValue*)
    {
        // The result of the nested run goes straight into the builtin's result, and self and other
        // are passed on unchanged, so a with in the inner code has the caller's pair as its
        // enclosing one.
        Code_Execute(reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), s_inner,
                     &result);
    }
    // A call whose return value is dropped, so these fragments can be joined in any order without
    // changing the stack depth.
    static std::string C(int32_t id, int32_t argc)
    {
        return "call.i " + std::to_string(id) + " argc=" + std::to_string(argc) + "\npopz.v\n";
    }
    // Opens a try: -1 and the catch offset go on the stack as values for the hook's two arguments.
    // The "{catch}" mark stays in the text until LoadResolved knows the offset.
    std::string Try() const { return "push.i -1\nconv.i.v\npush.i {catch}\nconv.i.v\n" + C(tryHook, 2); }
    std::string Throw() const { return Num(7) + C(throwId, 1); }
    // The catch part begins with one value on the stack, which popz.v drops; then the try is
    // unhooked and the catch is finished, in this order.
    std::string Catch() const { return "catch: popz.v\n" + C(tryUnhook, 0) + C(finishCatch, 0); }
    std::string Who() const { return C(who, 0); }
    // Loads the program with "{catch}" replaced by the catch label's offset
    // (instructions have fixed sizes, so a first pass with 0 gives it).
    void LoadResolved(std::string program)
    {
        // The program has to contain "{catch}" exactly once: just the first is replaced, and
        // std::string::replace throws when find returned npos.
        const size_t at = program.find("{catch}");
        m_image.Clear();
        std::string zero = program;
        zero.replace(at, 7, "0");
        // This load serves only to place the labels. The offset is an immediate inside the push.i
        // word, so putting the real number there in the second load moves nothing.
        ASSERT_NE(Load(zero), nullptr);
        program.replace(at, 7, std::to_string(m_image.LabelOffset("catch")));
        m_image.Clear();
        ASSERT_NE(Load(program), nullptr);
        m_loaded = true;
        // Entry is taken from the second load, because the image of the first one has been
        // cleared. Programs without an inner label do not call nested, so s_inner is left alone
        // for them.
        if (program.find("inner:") != std::string::npos) s_inner = Entry("inner");
    }

    int32_t tryHook = -1, tryUnhook = -1, throwId = -1, finishCatch = -1, nested = -1;
    void (*m_savedReferenceHook)(const char*) = nullptr;
    // Static because RunInner has the plain builtin signature and gets no pointer to the fixture.
    static CCode* s_inner;
};
CCode* WithCatch::s_inner = nullptr;

TEST_F(WithCatch, DiscardedWithArraysAreFreedAndEnclosingOnesKept)
{
    CScriptObject* b1 = m_fake.Add(100010, 1);
    CScriptObject* b2 = m_fake.Add(100011, 1);
    CScriptObject* const s = m_self;
    CScriptObject* const o = m_other;
    // Object 1 has o, b1, b2: three instances, the many form; -3 has four.
    struct Case {
        const char* name;
        std::string program;
        // Last row: each outer pass enters the inner with, whose first instance is b2, throws
        // there, and then records its own self at after. That gives b2 b2, then b2 b1, then b2 o,
        // and finally s.
        std::vector<CScriptObject*> selves;
    } cases[] = {
        {"throw in the body of a with inside the try",
         Try() + "push.i 1\npushenv done\nbody: " + Who() + Throw() + "done: popenv body\nexit.i\n" + Catch() +
             Who() + "exit.i\n",
         {b2, s}},
        {"throw in a nested run's with, caught by the outer run",
         Try() + C(nested, 0) + "exit.i\n" + Catch() + Who() + "exit.i\n" + "inner: push.i 1\npushenv idone\nibody: " +
             Who() + Throw() + "idone: popenv ibody\nexit.i\n",
         {b2, s}},
        {"try inside the with body: every pass runs",
         "push.i 1\npushenv done\nbody: " + Try() + Throw() + "b after\n" + Catch() + "after: " + Who() +
             "done: popenv body\n" + Who() + "exit.i\n",
         {b2, b1, o, s}},
        {"inner with discarded, outer with kept",
         "push.i 1\npushenv odone\nobody: " + Try() + "push.i -3\npushenv idone\nibody: " + Who() + Throw() +
             "idone: popenv ibody\nb after\n" + Catch() + "after: " + Who() + "odone: popenv obody\n" + Who() +
             "exit.i\n",
         {b2, b2, b2, b1, b2, o, s}},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Calls.clear();
        LoadResolved(c.program);
        ASSERT_TRUE(Exec()) << LastMessage();
        EXPECT_EQ(Selves(), c.selves);
        EXPECT_EQ(g_Calls.back().other, o);
        // No array may be left, whether its with ended normally or was cut off by the catch.
        EXPECT_EQ(With_LiveArrayCount(), 0);
    }
}

TEST_F(With, ForbiddenTargetsAreFatal)
{
    RValue array;
    // An array, even an empty one, is a value that -9 cannot take as a target. The local handle is
    // released once the variable holds the array.
    RValue_CreateNumberArray(&array, 0, nullptr);
    SetSelfVar("arr", array);
    RValue_Free(&array);
    struct Case {
        std::string target;
        const char* message;
    } cases[] = {
        {"push.i -5\n", "Cannot use global in with statement"},
        {"push.i -7\n", "Cannot use local in with statement"},
        {"push.v " + V("arr") + "\npush.i -9\n", "invalid with reference"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        m_loaded = false;
        m_image.Clear();
        g_Messages.clear();
        EXPECT_FALSE(Exec(Loop(c.target)));
        ASSERT_FALSE(g_Messages.empty());
        // The first message is compared, so reports that follow it do not affect the test.
        EXPECT_EQ(g_Messages[0], c.message);
    }
    m_loaded = false;
    m_image.Clear();
    g_Messages.clear();
    // With bit 23 set the value has to be a struct, and a real is refused. The popenv that targets
    // its own label is never reached, as pushenv already fails.
    EXPECT_FALSE(Exec("push.d 1.0\nconv.d.v\npushenv done bit23\ndone: popenv done\nexit.i\n"));
    EXPECT_STREQ(LastMessage(), "FOo");
}

// ---------------------------------------------------------------------------
// Break sub-operations

TEST_F(With, ChkindexBounds)
{
    struct Case {
        // The rows sit on both edges of the range: 0 and 31999 are the first and last accepted, -1
        // and 32000 the nearest refused.
        int32_t index;
        const char* message; // null: accepted
    } cases[] = {{0, nullptr}, {31999, nullptr}, {32000, "Array index must be < 32000"},
                 {-1, "Array index must be positive"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        m_loaded = false;
        m_image.Clear();
        g_Messages.clear();
        const bool ok = Exec("push.i " + std::to_string(c.index) + "\nchkindex\nconv.i.v\nret.v\n");
        if (c.message == nullptr) {
            EXPECT_TRUE(ok) << LastMessage();
            EXPECT_EQ(RValue_GetReal(&m_result), c.index); // the index stays on the stack
        } else {
            EXPECT_FALSE(ok);
            EXPECT_STREQ(LastMessage(), c.message);
        }
    }
}

// isnullish pushes its answer above the tested value. The program stores the answer and then needs
// popz.v for the value, which is still there. Zero and an empty string are not nullish; undefined
// is.
TEST_F(With, IsNullishLeavesTheValue)
{
    struct Case {
        std::string push;
        int32_t expect;
    } cases[] = {{Num(0), 0}, {"push.s \"\"\nconv.s.v\n", 0}, {"call.i qvt_nothing2 argc=0\n", 1}};
    int32_t nothing = -1;
    if (!Function_Find("qvt_nothing2", &nothing)) {
        Function_Add("qvt_nothing2", [](RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetUndefined(&r); },
                     0);
        Function_Find("qvt_nothing2", &nothing);
    }
    for (Case& c : cases) {
        SCOPED_TRACE(c.push);
        const size_t at = c.push.find("qvt_nothing2");
        if (at != std::string::npos) c.push.replace(at, 12, std::to_string(nothing));
        m_loaded = false;
        m_image.Clear();
        ASSERT_TRUE(Exec(c.push + "isnullish\nconv.i.v\npop.v.v " + V("flag") + "\npopz.v\nexit.i\n"))
            << LastMessage();
        // The answer is read from self's own slot, as the program ends with exit and returns
        // nothing.
        const RValue* flag = m_self->FindOwnSlot(Variable_GetOrAddSlot("flag"));
        ASSERT_NE(flag, nullptr);
        EXPECT_EQ(RValue_GetReal(flag), c.expect);
    }
}

TEST_F(With, PushrefMakesAssetReferences)
{
    // The top byte of the operand selects the tag and the low 24 bits are the index. The last row
    // has all 24 bits set and must come back as 0xFFFFFF, not as a negative number.
    struct Case {
        uint32_t operand;
        uint32_t tag;
        int32_t index;
    } cases[] = {{0x0E000005u, REFTAG_INSTANCE, 5},
                 {0x0F000002u, REFTAG_PARTICLE_SYSTEM_INSTANCE, 2},
                 {0x01000007u, REFTAG_SPRITE, 7},
                 {0x05FFFFFFu, REFTAG_SCRIPT, 0xFFFFFF}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operand);
        m_loaded = false;
        m_image.Clear();
        ASSERT_TRUE(Exec("pushref " + std::to_string(c.operand) + "\nret.v\n")) << LastMessage();
        EXPECT_EQ(m_result.kind, VALUE_REF);
        // The reference keeps its tag in the upper 32 bits of the value and the index in the lower
        // 32, so both halves are checked apart.
        EXPECT_EQ(static_cast<uint32_t>(static_cast<uint64_t>(m_result.v64) >> 32), c.tag);
        EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(m_result.v64)), c.index);
    }
}

// Nested array access as compiled code does it: a[1][2][3] = 9 through the
// array-form push, pushac and popaf, then read back through pushaf.
TEST_F(With, NestedArrayWriteAndRead)
{
    RValue array;
    RValue_CreateNumberArray(&array, 0, nullptr);
    SetSelfVar("a", array);
    RValue_Free(&array);
    // Leaves the array a[1][2] and the index 3 on the stack, which is what both popaf and pushaf
    // take. For the write, the 9 is pushed first and lies below them.
    const std::string a = "push.i 1\npush.v " + V("a") + " arrayform\npush.i 2\npushac\npush.i 3\n";
    ASSERT_TRUE(Exec(Num(9) + a + "popaf\n" + a + "pushaf\nret.v\n")) << LastMessage();
    EXPECT_EQ(RValue_GetReal(&m_result), 9.0);
    const RValue* v = m_self->FindOwnSlot(Variable_GetOrAddSlot("a"));
    ASSERT_NE(v, nullptr);
    ASSERT_EQ(v->kind & KIND_MASK, VALUE_ARRAY);
    // The array starts empty and each level grows just far enough for the index written: lengths
    // 2, 3 and 4 for indexes 1, 2 and 3.
    ASSERT_EQ(v->arr->length, 2);
    const RValue& row = v->arr->elements[1];
    ASSERT_EQ(row.kind & KIND_MASK, VALUE_ARRAY);
    ASSERT_EQ(row.arr->length, 3);
    const RValue& cell = row.arr->elements[2];
    ASSERT_EQ(cell.kind & KIND_MASK, VALUE_ARRAY);
    EXPECT_EQ(cell.arr->length, 4);
    EXPECT_EQ(cell.arr->elements[3].real, 9.0);
    EXPECT_EQ(g_SavedArrayOwner, RefArray_HolderObject(row.arr));

    // savearef keeps the owner across a nested access; restorearef puts it back.
    CScriptObject* const saved = g_SavedArrayOwner;
    m_loaded = false;
    m_image.Clear();
    ASSERT_TRUE(Exec("savearef\nexit.i\n"));
    // The owner is cleared between two separate programs, so it can only come back through what
    // savearef stored.
    g_SavedArrayOwner = nullptr;
    m_loaded = false;
    m_image.Clear();
    ASSERT_TRUE(Exec("restorearef\nexit.i\n"));
    EXPECT_EQ(g_SavedArrayOwner, saved);
    EXPECT_EQ(g_SavedArrayOwner2, nullptr);
    // The owner is a global, so it is reset for the tests that follow.
    g_SavedArrayOwner = nullptr;
}

TEST_F(With, ArrayBreakErrors)
{
    // n holds a real and a holds two elements, so the rows can tell "not an array" from "index out
    // of range" for both pushaf and pushac.
    SetSelfVar("n", RValue_MakeReal(3));
    RValue array;
    const double two[] = {1, 2};
    RValue_CreateNumberArray(&array, 2, two);
    SetSelfVar("a", array);
    RValue_Free(&array);
    struct Case {
        std::string program;
        const char* message;
    } cases[] = {
        {"push.v " + V("a") + "\npush.i 5\npushaf\nret.v\n", "Variable Index [5] out of range [2]"},
        {"push.v " + V("n") + "\npush.i 0\npushaf\nret.v\n", "trying to index a variable which is not an array"},
        {"push.v " + V("n") + "\npush.i 0\npushac\nret.v\n", "variable is not an array"},
        {"push.v " + V("a") + "\npush.i -1\npushac\nret.v\n", "Variable Index [-1] out of range [2]"},
        {Num(1) + Num(2) + "push.i 0\npopaf\nexit.i\n", "Array setup incorrect"},
        {"break imm=-12\nexit.i\n",
         "Malformed bytecode in qvrun_main: the instruction at offset 0 is break -12, which has no meaning"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        m_loaded = false;
        m_image.Clear();
        g_Messages.clear();
        EXPECT_FALSE(Exec(c.program));
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_EQ(g_Messages[0], c.message);
    }
}

TEST_F(With, StaticInitialisationFlag)
{
    // isstaticok answers 0 until setstatic ran for the running code entry.
    const std::string program = "isstaticok\nconv.i.v\npop.v.v " + V("before") +
                                "\nsetstatic\nisstaticok\nconv.i.v\nret.v\n";
    ASSERT_TRUE(Exec(program)) << LastMessage();
    EXPECT_EQ(RValue_GetReal(m_self->FindOwnSlot(Variable_GetOrAddSlot("before"))), 0.0);
    EXPECT_EQ(RValue_GetReal(&m_result), 1.0);
    ASSERT_NE(m_image.Code()->staticStruct, nullptr);
    // setstatic leaves a real 1 in slot 99999 of the code entry's static struct, and this is
    // looked up directly.
    const RValue* mark = m_image.Code()->staticStruct->FindOwnSlot(99999);
    ASSERT_NE(mark, nullptr);
    EXPECT_EQ(mark->real, 1.0);
}

TEST_F(With, SetownerSignExtends)
{
    // The stamp is a global shared by later tests, so it is put back at the end.
    const int64_t saved = g_ArrayOwnerStamp;
    ASSERT_TRUE(Exec("push.i -2\nsetowner\nexit.i\n"));
    // The operand is a 32-bit int and the stamp has 64 bits. Without sign extension -2 would
    // arrive as 4294967294.
    EXPECT_EQ(g_ArrayOwnerStamp, -2);
    g_ArrayOwnerStamp = saved;
}

} // namespace

// Locals read and written inside a with body (self changes, the locals stay
// the body's) and read after it.
TEST_F(With, LocalsInsideAndAfterTheBodyAreTheScriptsOwn)
{
    // The local starts at 5, the single pass over self makes it 6, and the script returns it added
    // to itself, 12. A body with locals of its own would leave 5 and give 10.
    Scripts("call.i 100000 argc=0\nret.v\n"
            "body: push.d 5.0\nconv.d.v\npop.v.v local.a\n"
            "push.i -1\npushenv done\nwbody: push.l.v local.a\npush.i.e 1\nadd.i.v\npop.v.v local.a\n"
            "done: popenv wbody\n"
            "push.l.v local.a\npush.l.v local.a\nadd.v.v\nret.v\n",
            {{"body", 0, false, 2}});
    ASSERT_TRUE(Exec()) << LastMessage();
    EXPECT_EQ(RValue_GetKind(&m_result), VALUE_REAL);
    EXPECT_EQ(m_result.real, 12.0);
}
