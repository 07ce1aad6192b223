// The VM support builtins compiled code calls: their fixed ids, `new` with
// constructor inheritance, struct literals, typeof, instanceof and scopes.
#include <gtest/gtest.h>

#include <string>

#include "tests/vm/MethodFixture.h"
#include "tests/vm/TestSupport.h"
#include "vm/RefArray.h"

namespace {

using vmtest::g_Calls;
using vmtest::g_Messages;

// Calls the helper builtins, directly or from small assembled scripts, and inspects the values,
// structs and prototype links that come back. A name's place in this list is its offset from the
// id of the first helper, so the list must follow the registration order. The fixture registers
// the helpers once and clears the recorded errors for each test; Call looks a helper up by name
// and runs it with the fixture's self and other. Tests that provoke errors first call Quiet, which
// has them collected in g_Reported.
const char* const kHelperNames[] = {
    "@@NewQVLObject@@", "@@NewQVLArray@@", "@@This@@", "@@Global@@", "@@try_hook@@", "@@try_unhook@@",
    "@@throw@@", "@@finish_catch@@", "@@finish_finally@@", "$PRINT", "$FAIL", "$ERROR", "ERROR", "testFailed",
    "@@typeof@@", "@@new@@", "@@delete@@", "exception_unhandled_handler", "@@instanceof@@", "@@Null@@",
    "@@NullObject@@", "@@Other@@", "@@GetInstance@@", "@@GlobalScope@@", "@@NewObject@@", "@@NewProperty@@",
    "@@CopyStatic@@", "@@SetStatic@@"};

// Errors are recorded and the builtin goes on, as with dialogs dismissed.
std::vector<std::string> g_Reported;
void RecordOnly(const VMErrorReport& report) { g_Reported.emplace_back(report.message); }
bool OnMain() { return true; }

class Helpers : public vmtest::MethodVM {
protected:
    void SetUp() override
    {
        MethodVM::SetUp();
        // The function table outlives the fixture object, which is built anew for each test, so
        // registration happens once per process. The count just before it is the id of the first
        // helper.
        static int32_t base = -1;
        if (base < 0) {
            base = g_BuiltinFunctions.count;
            InitVMHelperFunctions();
        }
        m_base = base;
        g_Reported.clear();
    }
    // Calls helper `name` with self and other of the fixture.
    RValue Call(const char* name, std::vector<RValue> args)
    {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        RValue result;
        RValue_SetUndefined(&result);
        // args is this function's own copy of the vector, so a helper that overwrites an argument
        // in place doesn't reach the caller's value.
        Function_GetBuiltin(id)->impl(result, reinterpret_cast<CInstance*>(m_self),
                                      reinterpret_cast<CInstance*>(m_other), static_cast<int32_t>(args.size()),
                                      args.data());
        return result;
    }
    void Quiet() { VM_SetErrorThrowHook(RecordOnly, OnMain); }
    static RValue Obj(CScriptObject* o) { return vmtest::StructValue(o); }
    int32_t m_base = -1;
};

// Scripts call helpers by number, as the CopyStatic test does with offsets 26 and 27, so a helper
// inserted in the middle would redirect those calls.
TEST_F(Helpers, RegisteredInTheirFixedOrder)
{
    int32_t i = 0;
    for (const char* name : kHelperNames) {
        SCOPED_TRACE(name);
        BuiltinFunction* entry = Function_GetBuiltin(m_base + i);
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, name);
        ++i;
    }
    EXPECT_EQ(i, 28);
    EXPECT_EQ(Function_GetBuiltin(m_base + 4)->argCount, 2);
    // A count of 0 doesn't limit the caller: offset 24 is @@NewObject@@, which takes four
    // arguments in the struct literal test.
    EXPECT_EQ(Function_GetBuiltin(m_base + 24)->argCount, 0);
}

// The numeric kinds, references included, answer number. Null answers object, while undefined and
// unset both answer undefined, and an array has no name of its own here.
TEST_F(Helpers, TypeOfNamesEachKind)
{
    RValue text;
    RValue_InitString(&text, "s");
    RValue unset;
    RValue_SetUnset(&unset);
    RValue null;
    null.v64 = 0;
    null.flags = 0;
    null.kind = VALUE_NULL;
    RValue array;
    RValue_CreateNumberArray(&array, 0, nullptr);
    RValue ref;
    RValue_SetRef(&ref, REFTAG_SPRITE, 1);
    struct Case {
        RValue value;
        const char* name;
    } cases[] = {
        {RValue_MakeReal(1), "number"},     {RValue_MakeInt64(1), "number"},  {RValue_MakeInt32(1), "number"},
        {ref, "number"},                    {text, "string"},                 {RValue_MakeUndefined(), "undefined"},
        {unset, "undefined"},               {MethodOf(who), "function"},      {Obj(m_fake.Struct()), "object"},
        {null, "object"},                   {RValue_MakeBool(true), "boolean"}, {array, "[[unknown]]"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RValue r = Call("@@typeof@@", {c.value});
        EXPECT_STREQ(RValue_StringText(&r), c.name);
        RValue_Free(&r);
    }
    RValue_Free(&text);
    RValue_Free(&array);
}

// new of a script id: the constructor runs on the new struct, whose class
// and prototype come from the script; the method is kept as a global of the
// script's name and found again by the next new.
TEST_F(Helpers, NewRunsTheConstructorOnANewStruct)
{
    const int32_t a0 = Variable_BuiltIn_Find("argument0");
    // The first exit.i ends the main body; the labelled part is the script. It stores its first
    // argument in x and then calls the recording builtin, so g_Calls keeps the self and other the
    // constructor ran with.
    Scripts("exit.i\nPoint: push.v $" + std::to_string(a0) + "$ scope=argument\npop.v.v " + V("x") +
                "\ncall.i " + std::to_string(who) + " argc=0\npopz.v\nexit.i\n",
            {{"Point", 1, true}});
    // Script ids start at 100000, so this is the first script listed. The first argument picks the
    // constructor and the rest are passed on: 5 becomes argument0 and ends up in x.
    RValue made = Call("@@NewQVLObject@@", {RValue_MakeReal(100000), RValue_MakeReal(5)});
    ASSERT_EQ(made.kind, VALUE_OBJECT);
    CScriptObject* o = made.obj;
    EXPECT_STREQ(o->className, "Point");
    ASSERT_NE(o->prototype, nullptr);
    EXPECT_EQ(o->prototype, m_scripts[0].staticStruct);
    EXPECT_STREQ(o->prototype->className, "Point");
    EXPECT_EQ(o->prototype->prototype, Struct_GetRootPrototype());
    const RValue* x = o->FindOwnSlot(Variable_GetOrAddSlot("x"));
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->real, 5.0);
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].self, o);
    // The constructor's other is the caller's self, not the caller's other.
    EXPECT_EQ(g_Calls[0].other, m_self);
    EXPECT_TRUE(g_Reported.empty());

    const RValue* global = g_GlobalObject->FindOwnSlot(Variable_GetOrAddSlot("Point"));
    ASSERT_NE(global, nullptr);
    CScriptMethod* m = Method_FromValue(global);
    ASSERT_NE(m, nullptr);
    RValue again = Call("@@NewQVLObject@@", {RValue_MakeReal(100000), RValue_MakeReal(6)});
    // The same pointer as before shows that the second new reused the stored method and did not
    // build another.
    EXPECT_EQ(Method_FromValue(g_GlobalObject->FindOwnSlot(Variable_GetOrAddSlot("Point"))), m);
    EXPECT_NE(again.obj, o);

    // Without an argument only the struct is made.
    RValue plain = Call("@@NewQVLObject@@", {});
    ASSERT_EQ(plain.kind, VALUE_OBJECT);
    EXPECT_STREQ(plain.obj->className, "struct");
}

TEST_F(Helpers, NewOfANonConstructorStillConstructs)
{
    Scripts("exit.i\nf: call.i " + std::to_string(who) + " argc=0\npopz.v\nexit.i\n", {{"f", 0}});
    Quiet();
    RValue made = Call("@@NewQVLObject@@", {MethodOf(100000)});
    // The missing constructor mark leads only to a report; once that returns, the function still
    // runs with the new struct as self.
    ASSERT_EQ(g_Reported.size(), 1u);
    EXPECT_EQ(g_Reported[0], "target function for 'new' must be a constructor");
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].self, made.obj);

    // Not a function at all: reported, nothing called, an empty struct back.
    g_Reported.clear();
    // Emptied so that the first call's record can't be taken for one made by the next new.
    g_Calls.clear();
    RValue text;
    RValue_InitString(&text, "nope");
    made = Call("@@NewQVLObject@@", {text});
    RValue_Free(&text);
    ASSERT_EQ(g_Reported.size(), 1u);
    EXPECT_EQ(g_Reported[0], "Trying to construct something that isn't a function");
    EXPECT_TRUE(g_Calls.empty());
    EXPECT_EQ(made.kind, VALUE_OBJECT);
}

// Constructor inheritance: the child's static struct chains to the parent's,
// and SetStatic gives self the running entry's static struct.
TEST_F(Helpers, CopyStaticChainsStaticStructs)
{
    const int32_t copyStatic = m_base + 26;
    const int32_t setStatic = m_base + 27;
    // Child first passes the parent's id, 100000, to CopyStatic and then calls SetStatic, so the
    // link between the static structs exists before the new struct takes Child's as its prototype.
    // The helper ids are printed into the text as plain numbers.
    Scripts("exit.i\nParent: exit.i\nChild: push.d 100000.0\nconv.d.v\ncall.i " + std::to_string(copyStatic) +
                " argc=1\npopz.v\ncall.i " + std::to_string(setStatic) + " argc=0\npopz.v\nexit.i\n",
            {{"Parent", 0, true}, {"Child", 0, true}});
    RValue parent = MethodOf(100000); // gives the parent its static struct
    RValue made = Call("@@NewQVLObject@@", {RValue_MakeReal(100001)});
    ASSERT_EQ(made.kind, VALUE_OBJECT);
    CScriptObject* childStatic = m_scripts[1].code->staticStruct;
    ASSERT_NE(childStatic, nullptr);
    EXPECT_EQ(made.obj->prototype, childStatic);
    EXPECT_EQ(childStatic->prototype, Method_FromValue(&parent)->staticStruct);
    // The full chain is the new struct, Child's statics, Parent's statics, then the root.
    EXPECT_EQ(childStatic->prototype->prototype, Struct_GetRootPrototype());
}

TEST_F(Helpers, StructLiteralsArraysAndAccessors)
{
    RValue text;
    RValue_InitString(&text, "two");
    RValue a;
    RValue_InitString(&a, "a");
    RValue b;
    RValue_InitString(&b, "b");
    // Names and values alternate, so four arguments make the two members a and b.
    RValue literal = Call("@@NewObject@@", {a, RValue_MakeReal(1), b, text});
    ASSERT_EQ(literal.kind, VALUE_OBJECT);
    EXPECT_STREQ(literal.obj->className, "struct");
    const RValue* va = literal.obj->FindOwnSlot(Variable_GetOrAddSlot("a"));
    const RValue* vb = literal.obj->FindOwnSlot(Variable_GetOrAddSlot("b"));
    ASSERT_TRUE(va != nullptr && vb != nullptr);
    EXPECT_EQ(va->real, 1.0);
    EXPECT_EQ(va->flags, 7u);
    EXPECT_STREQ(RValue_StringText(vb), "two");
    EXPECT_EQ(vb->flags, 7u);

    RValue array = Call("@@NewQVLArray@@", {RValue_MakeReal(1), text, RValue_MakeReal(3)});
    ASSERT_EQ(array.kind, VALUE_ARRAY);
    ASSERT_EQ(array.arr->length, 3);
    EXPECT_EQ(array.arr->elements[0].real, 1.0);
    EXPECT_STREQ(RValue_StringText(&array.arr->elements[1]), "two");
    EXPECT_EQ(array.arr->elements[2].real, 3.0);
    RValue_Free(&array);

    RValue getter = MethodOf(who);
    RValue setter = MethodOf(argn);
    // The setter comes first in the arguments, but slot 0 holds the getter and slot 1 the setter.
    RValue pair = Call("@@NewProperty@@", {setter, getter});
    ASSERT_EQ(pair.kind, VALUE_OBJECT);
    EXPECT_EQ(pair.obj->objectKind, OBJECT_KIND_ACCESSOR);
    EXPECT_EQ(pair.obj->FindOwnSlot(0)->obj, getter.obj);
    EXPECT_EQ(pair.obj->FindOwnSlot(0)->kind, VALUE_ACCESSOR);
    EXPECT_EQ(pair.obj->FindOwnSlot(1)->obj, setter.obj);

    RValue victim;
    RValue_InitString(&victim, "gone");
    // The helper clears its argument in place. Call would hide that behind its own copy, so the
    // builtin is run directly on args.
    std::vector<RValue> args = {victim};
    int32_t id = -1;
    Function_Find("@@delete@@", &id);
    RValue r;
    RValue_SetUndefined(&r);
    Function_GetBuiltin(id)->impl(r, nullptr, nullptr, 1, args.data());
    EXPECT_EQ(args[0].kind, VALUE_UNDEFINED);
    EXPECT_EQ(r.kind, VALUE_UNDEFINED);
    RValue_Free(&text);
    RValue_Free(&a);
    RValue_Free(&b);
}

TEST_F(Helpers, ScopesAndInstances)
{
    CScriptObject* third = m_fake.Add(100003, 1);
    struct Case {
        const char* name;
        std::vector<RValue> args;
        CScriptObject* object;
    } cases[] = {
        {"@@This@@", {}, m_self},
        {"@@Other@@", {}, m_other},
        {"@@Global@@", {}, g_GlobalObject},
        {"@@GlobalScope@@", {}, g_GlobalObject},
        {"@@NullObject@@", {}, nullptr},
        {"@@GetInstance@@", {RValue_MakeReal(100003)}, third},
        {"@@GetInstance@@", {RValue_MakeReal(1)}, m_other},
        {"@@GetInstance@@", {RValue_MakeReal(-2)}, m_other},
        {"@@GetInstance@@", {RValue_MakeReal(100099)}, nullptr},
    };
    // A lookup that finds nothing, such as 100099, still returns the object kind with a null
    // pointer, so the kind alone doesn't prove that an instance exists. @@Null@@ below returns a
    // kind of its own.
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        RValue r = Call(c.name, c.args);
        EXPECT_EQ(r.kind, VALUE_OBJECT);
        EXPECT_EQ(r.obj, c.object);
    }
    RValue n = Call("@@Null@@", {});
    EXPECT_EQ(n.kind, VALUE_NULL);
}

TEST_F(Helpers, InstanceOfAndItsErrors)
{
    // A "Function" wrapper answers through its has-instance callback: the
    // object in its slot 0 must be on the value's prototype chain.
    CScriptMethod* f = Method_FromBuiltin(Method_ToString, 0);
    CScriptObject* proto = m_fake.Struct();
    f->AddObjectAt(0, proto, 0);
    CScriptObject* child = m_fake.Struct();
    // One prototype link is enough for a yes; the fresh struct tried next has no link to proto and
    // gives 0.
    child->prototype = proto;
    RValue yes = Call("@@instanceof@@", {Obj(f), Obj(child)});
    EXPECT_EQ(yes.kind, VALUE_BOOL);
    EXPECT_EQ(yes.real, 1.0);
    RValue no = Call("@@instanceof@@", {Obj(f), Obj(m_fake.Struct())});
    EXPECT_EQ(no.real, 0.0);

    // Installed only now, so an unexpected error in the two calls above isn't merely recorded.
    Quiet();
    RValue unset;
    RValue_SetUnset(&unset);
    // The arguments run opposite to the operator: the function, its right side, comes first and
    // the value second, which is why an unset second argument is reported as the lhs. A plain
    // struct in the function's place gives error (2), a method value gives (1). A null message
    // marks the case that must give 0 without a report: a number is a valid value that is an
    // instance of nothing.
    struct Case {
        std::vector<RValue> args;
        const char* message;
    } cases[] = {
        {{Obj(f), unset}, "lhs of instanceof does not exist"},
        {{unset, Obj(child)}, "rhs of instanceof does not exist"},
        {{RValue_MakeReal(1), Obj(child)}, "Trying to look for instances of something which isn't an object"},
        {{Obj(m_fake.Struct()), Obj(child)}, "Trying to find instances of something which isn't a function (2)"},
        {{MethodOf(who), Obj(child)}, "Trying to find instances of something which isn't a function (1)"},
        {{Obj(f), RValue_MakeReal(3)}, nullptr},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.message != nullptr ? c.message : "number");
        g_Reported.clear();
        RValue r = Call("@@instanceof@@", c.args);
        if (c.message == nullptr) {
            EXPECT_TRUE(g_Reported.empty());
            EXPECT_EQ(r.real, 0.0);
        } else {
            ASSERT_EQ(g_Reported.size(), 1u);
            EXPECT_EQ(g_Reported[0], c.message);
        }
    }
}

TEST_F(Helpers, FailHelpersReportTheirText)
{
    // Without the recorder the first report would take the normal error path, and the other three
    // names might not be tried.
    Quiet();
    RValue text;
    RValue_InitString(&text, "custom failure");
    for (const char* name : {"$FAIL", "$ERROR", "ERROR", "testFailed"}) {
        g_Reported.clear();
        Call(name, {text});
        ASSERT_EQ(g_Reported.size(), 1u) << name;
        EXPECT_EQ(g_Reported[0], "custom failure");
    }
    RValue_Free(&text);
}

} // namespace
