// Property objects, the property protocol and conversions, weak references,
// struct text, and the type, method_call, variable, struct and collector
// builtins, called directly.
#include <gtest/gtest.h>

#include <climits>
#include <deque>
#include <cmath>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Conversions.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/Property.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/StructText.h"
#include "vm/TypeBuiltins.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableBuiltins.h"
#include "vm/WeakRef.h"

namespace {

std::vector<std::string> g_messages;
void RecordMessage(const VMErrorReport& r) { g_messages.emplace_back(r.message); }
bool OnMainThread() { return true; }

// Declared ahead because CompiledRecorder below needs it before its definition.
std::string Text(const RValue& v);

// What the recording builtin saw: its arguments as numbers.
std::vector<std::vector<double>> g_calls;
// The array to empty during the next recorded call, or null for none. The callee clears it once
// used, so one assignment affects one call.
RefArray* g_resizeOnCall = nullptr;

// Adds one entry to g_calls per call, even an empty one, so a test can tell "called with no
// arguments" from "not called". The arguments are read only after the optional resize: if they
// still lived in the emptied array, the recorded numbers would show it.
void Recorder(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A callee that empties the array its arguments came from.
    if (g_resizeOnCall != nullptr) {
        g_resizeOnCall->Resize(0);
        g_resizeOnCall = nullptr;
    }
    std::vector<double> seen;
    for (int32_t i = 0; i < argc; ++i) seen.push_back(RValue_ToReal(&args[i]));
    g_calls.push_back(seen);
    RValue_SetReal(&result, argc);
}

// A compiled body: it gets the argument pointers as they are given.
void CompiledRecorder(CInstance*, CInstance*, RValue* result, int32_t argc, RValue** args)
{
    if (g_resizeOnCall != nullptr) {
        g_resizeOnCall->Resize(0);
        g_resizeOnCall = nullptr;
    }
    std::vector<double> seen;
    // Each text is recorded by its length, because g_calls holds numbers: "first" gives 5 and
    // "second" 6. An argument that is no longer a string would give 14, the length of Text's
    // placeholder.
    for (int32_t i = 0; i < argc; ++i) seen.push_back(static_cast<double>(Text(*args[i]).size()));
    g_calls.push_back(seen);
    RValue_SetReal(result, argc);
}

void SaysHello(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    // Whatever the result held is released before the string takes its place.
    RValue_Free(&result);
    RValue_InitString(&result, "hello");
    result.flags = 0;
}

// struct_foreach's callee: records name and value text.
std::vector<std::string> g_visits;
void Visitor(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A failed ASSERT returns from this function at once, so args[1] below is read only when two
    // arguments came in.
    ASSERT_EQ(argc, 2);
    // std::to_string prints a double with six decimals, so a member fa holding 1 is recorded as
    // "fa=1.000000".
    g_visits.push_back(std::string(RValue_StringText(&args[0])) + "=" + std::to_string(RValue_ToReal(&args[1])));
    RValue_SetUndefined(&result);
}

RValue Real(double d) { return RValue_MakeReal(d); }
// The string reference belongs to whoever receives the value: a test frees it itself or passes it
// to Props::Call, which releases it at the end.
RValue Str(const char* t)
{
    RValue v;
    RValue_SetUndefined(&v);
    RValue_InitString(&v, t);
    v.flags = 0;
    return v;
}
using vmtest::ArrayValue;
using vmtest::StructValue;

std::string Text(const RValue& v)
{
    // Only the masked kind is compared, so extra bits in the kind field do not turn a string into
    // a non-string. A string without text also ends up as the placeholder, because std::string
    // cannot be built from a null pointer.
    const char* t = (v.kind & KIND_MASK) == VALUE_STRING ? RValue_StringText(&v) : nullptr;
    return t != nullptr ? t : "<not a string>";
}

// Gives each test empty name tables, freshly registered builtins, empty recordings and captured
// output. Tests call builtins by name through Call and look at the returned value and at
// g_messages.
class Props : public ::testing::Test {
protected:
    void SetUp() override
    {
        GC_SetMainThread();
        m_services.Install();
        // "x" is registered as a built-in variable with neither getter nor setter.
        // HashesGlobalsAndStatics depends on it: a global of that name must not be readable.
        Variable_BuiltIn_Init([] { Variable_BuiltIn_Add("x", nullptr, nullptr); }, nullptr);
        Variable_InitNameTables(0, 8);
        // Names start afresh, so the shared prototypes (whose "toString"
        // took an id of the old tables) are made again.
        ScriptObject_ForgetSharedPrototypes();
        Method_Reset();
        Variable_Global_Init();
        // The function table is emptied before the three registration calls fill it, so every test
        // looks names up in the same set of builtins.
        Function_FreeAll();
        TypeBuiltins_RegisterTypesAndMethods();
        TypeBuiltins_RegisterWeakRefs();
        VariableBuiltins_Register();
        // The recordings are globals and outlive the fixture object, so what an earlier test left
        // in them has to go here.
        g_messages.clear();
        g_calls.clear();
        g_visits.clear();
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
        // The earlier capture setting is remembered for TearDown. The TakeCapture below throws
        // away text already collected, so a test finds only its own output.
        m_capture = Output::CaptureEnabled();
        Output::SetCaptureEnabled(true);
        Output::TakeCapture();
    }
    void TearDown() override
    {
        // The kept values are released first, while the fixture's object services and the function
        // table are still in place.
        for (RValue& v : m_owned) RValue_Free(&v);
        Output::SetCaptureEnabled(m_capture);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Function_FreeAll();
        Method_Reset();
        m_services.Restore();
    }

    // Runs a builtin; the result is kept and released by the fixture.
    RValue& Call(const char* name, std::vector<RValue> args, CScriptObject* self = nullptr)
    {
        // The result slot is added before the call and the arguments after it. push_back on a
        // deque leaves references to existing elements valid, so result still names the same value
        // when the arguments follow, and a test can hold several results at once.
        m_owned.push_back(RValue_MakeUndefined());
        RValue& result = m_owned.back();
        // The same object serves as self and other; with the default null the builtin runs without
        // either.
        vmtest::CallBuiltin(result, name, args, reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(self));
        // The fixture takes over the reference each argument carries. A test that also frees the
        // value itself must add a reference first, as TypeTestsCompareKinds does.
        for (RValue& a : args) m_owned.push_back(a); // released at the end
        return result;
    }
    // For builtins that answer a bool. A wrong kind is recorded as a failure but does not stop the
    // test; the answer is then read from the real field, where a bool is stored as zero or
    // non-zero.
    bool CallBool(const char* name, std::vector<RValue> args)
    {
        RValue& r = Call(name, std::move(args));
        EXPECT_EQ(r.kind, VALUE_BOOL) << name;
        return r.real != 0.0;
    }
    static CScriptObject* NewStruct()
    {
        CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        Struct_InitPlain(o);
        return o;
    }
    // Empty when nothing was reported. Older messages stay until a test clears g_messages, so a
    // test expecting the same text twice has to clear in between.
    std::string LastMessage() const { return g_messages.empty() ? "" : g_messages.back(); }

    vmtest::ObjectServices m_services;
    std::deque<RValue> m_owned; // references to results stay valid
    bool m_capture = false;
};

// ---------------------------------------------------------------------------
// Type tests

TEST_F(Props, TypeTestsCompareKinds)
{
    CScriptObject* plain = NewStruct();
    CScriptMethod* method = Method_FromBuiltin(Recorder, 0);
    CScriptObject* instance = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // Relabelling an allocated struct is enough for these tests: the builtins tell instances from
    // structs by objectKind.
    instance->objectKind = OBJECT_KIND_INSTANCE;
    RValue ref;
    RValue_SetRef(&ref, REFTAG_SPRITE, 3);
    struct Case {
        const char* builtin;
        RValue value;
        bool expected;
    };
    // The pairs mark where the tests differ. is_numeric looks at the kind, so the string "1"
    // fails, while is_nan converts first: "12" is a number and "abc" is not. Undefined and an
    // array count as NaN. A handle is both a handle and numeric, a method is also a struct, and an
    // int32 is not a real. 1e308 is near the top of the double range but still finite.
    const std::vector<Case> cases = {
        {"is_real", RValue_MakeInt32(1), false},       {"is_real", Real(1), true},
        {"is_numeric", RValue_MakeBool(true), true},   {"is_numeric", ref, true},
        {"is_numeric", Str("1"), false},               {"is_int64", RValue_MakeInt64(1), true},
        {"is_struct", StructValue(method), true},              {"is_struct", StructValue(instance), false},
        {"is_struct", StructValue(plain), true},               {"is_method", StructValue(plain), false},
        {"is_method", StructValue(method), true},              {"is_handle", ref, true},
        {"is_nan", Str("abc"), true},                  {"is_nan", Str("12"), false},
        {"is_nan", RValue_MakeUndefined(), true},      {"is_nan", ArrayValue({Real(1)}), true},
        {"is_nan", Real(12), false},                   {"is_nan", Real(NAN), true},
        {"is_infinity", Str("abc"), false},            {"is_infinity", Real(-INFINITY), true},
        {"is_infinity", Real(1e308), false},           {"is_undefined", RValue_MakeUndefined(), true},
        {"is_bool", Real(1), false},                   {"is_string", Str(""), true},
    };
    for (const Case& c : cases) {
        // Call releases what it is given while the table keeps its own reference for the next loop
        // to free, so the copy needs a reference of its own. Without it a string or array case
        // would be released twice.
        RValue v = c.value;
        RValue_AddRef(&v, &c.value);
        EXPECT_EQ(CallBool(c.builtin, {v}), c.expected) << c.builtin << " case " << (&c - cases.data());
    }
    // Drops the references held by the table itself; those passed to Call are released in
    // TearDown.
    for (const Case& c : cases) {
        RValue v = c.value;
        RValue_Free(&v);
    }
    // None of the type tests may report an error, whatever kind of value it is given.
    EXPECT_TRUE(g_messages.empty()) << LastMessage();
}

TEST_F(Props, TypeofAndInstanceofNameKindsAndClasses)
{
    CScriptObject* plain = NewStruct();
    EXPECT_EQ(Text(Call("typeof", {StructValue(plain)})), "struct");
    EXPECT_EQ(Text(Call("typeof", {StructValue(Method_FromBuiltin(Recorder, 0))})), "method");
    EXPECT_EQ(Text(Call("typeof", {RValue_MakeInt64(2)})), "int64");
    // An unset value is the one kind here that typeof reports as an error instead of naming.
    RValue unset;
    RValue_SetUnset(&unset);
    Call("typeof", {unset});
    EXPECT_EQ(LastMessage(), "typeof : argument is unset");

    CScriptObject* proto = NewStruct();
    // instanceof takes the name from the prototype's className, not from the struct's own, and
    // drops the leading "qvl_Script_": "qvl_Script_Point" reads as "Point".
    proto->className = "qvl_Script_Point";
    CScriptObject* made = NewStruct();
    made->prototype = proto;
    EXPECT_EQ(Text(Call("instanceof", {StructValue(made)})), "Point");
    EXPECT_EQ(Text(Call("instanceof", {StructValue(plain)})), "struct") << "plain structs share ___struct___";
    CScriptObject* instance = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    instance->objectKind = OBJECT_KIND_INSTANCE;
    EXPECT_EQ(Text(Call("instanceof", {StructValue(instance)})), "instance");
    // A value that is no object gives undefined. The messages are cleared next, so the text
    // checked below can come only from the call with two arguments.
    EXPECT_EQ(Call("instanceof", {Real(3)}).kind, VALUE_UNDEFINED);
    g_messages.clear();
    Call("instanceof", {Real(3), Real(4)});
    EXPECT_EQ(LastMessage(), "too many arguments to instanceof");
}

TEST_F(Props, IsInstanceofWalksThePrototypeChainNotTheOwnClass)
{
    CScript script;
    CScript* table[] = {&script};
    const char* names[] = {"Shape"};
    // A table with one script, index 0, named "Shape". Its function id is therefore
    // FUNCTION_ID_SCRIPT_BASE itself, which is what the calls below pass as the class.
    Script_SetTable(1, table, names);
    CScriptObject* base = NewStruct();
    base->className = "Shape";
    CScriptObject* mid = NewStruct();
    mid->className = "Circle";
    mid->prototype = base;
    // The chain is s, then mid ("Circle"), then base ("Shape"), so the answer is found only by
    // going past the first prototype.
    CScriptObject* s = NewStruct();
    s->prototype = mid;
    EXPECT_TRUE(CallBool("is_instanceof", {StructValue(s), Real(FUNCTION_ID_SCRIPT_BASE)})) << "two levels up";
    // Here the matching name sits on the struct itself and not on a prototype, which must not
    // count. The two calls after it cover an id that names no script and a first argument that is
    // no struct.
    CScriptObject* own = NewStruct();
    own->className = "Shape";
    EXPECT_FALSE(CallBool("is_instanceof", {StructValue(own), Real(FUNCTION_ID_SCRIPT_BASE)}));
    EXPECT_FALSE(CallBool("is_instanceof", {StructValue(s), Real(-1)}));
    EXPECT_FALSE(CallBool("is_instanceof", {Real(1), Real(FUNCTION_ID_SCRIPT_BASE)}));
    // The table entry points at a local variable, so it has to go before this function returns.
    Script_ClearTable();
}

// ---------------------------------------------------------------------------
// method_call

TEST_F(Props, MethodCallSelectsTheArgumentWindow)
{
    struct Case {
        std::vector<RValue> extra; // offset, count
        std::vector<double> expected;
    };
    // With the array {1, 2, 3}, a negative offset counts from the end: -1 starts at index 2 and
    // gives {3}. A start before the array is moved to index 0, so -10 with count 2 gives {1, 2}. A
    // negative count walks backwards: offset 2 with count -5 gives 3, 2, 1 and stops at the first
    // element. Offset 7 with no count leaves no arguments.
    const std::vector<Case> cases = {
        {{}, {1, 2, 3}},
        {{Real(-1)}, {3}},
        {{Real(1), Real(-1)}, {2}},
        {{Real(2), Real(-5)}, {3, 2, 1}},
        {{Real(3), Real(-9)}, {3, 2, 1}}, // start past the end runs back from the last element only
        {{Real(1), Real(1)}, {2}},
        {{Real(-10), Real(2)}, {1, 2}},
        {{Real(7)}, {}},
    };
    for (const Case& c : cases) {
        g_calls.clear();
        std::vector<RValue> args = {StructValue(Method_FromBuiltin(Recorder, -1)), ArrayValue({Real(1), Real(2), Real(3)})};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        Call("method_call", args);
        // The method is called exactly once in every case, also when the window is empty. ASSERT
        // protects the g_calls[0] below.
        ASSERT_EQ(g_calls.size(), 1u) << "case " << (&c - cases.data());
        EXPECT_EQ(g_calls[0], c.expected) << "case " << (&c - cases.data());
    }
    // Checked before the two bad calls that follow, since those do report: clamped windows are not
    // errors.
    EXPECT_TRUE(g_messages.empty()) << LastMessage();
    Call("method_call", {StructValue(Method_FromBuiltin(Recorder, -1)), Real(1)});
    EXPECT_EQ(LastMessage(), "method_call : argument 1 must be an array");
    Call("method_call", {});
    EXPECT_EQ(LastMessage(), "method_call : wrong number of arguments");
}

TEST_F(Props, MethodCallArgumentsSurviveTheCalleeResizingTheArray)
{
    // A method with a compiled body is handed pointers to its arguments, unlike the builtin
    // Recorder, which gets an array of values. Pointers straight into the array's elements would
    // dangle once the callee resizes it.
    auto* compiled = new CScriptMethod();
    compiled->compiled = CompiledRecorder;
    RValue texts[2] = {Str("first"), Str("second")};
    RValue array = ArrayValue({texts[0], texts[1]});
    for (RValue& t : texts) RValue_Free(&t); // the array holds its own references
    // CompiledRecorder empties this array before it reads its arguments, so the texts survive only
    // if method_call holds them apart from the array.
    g_resizeOnCall = array.arr;
    Call("method_call", {StructValue(compiled), array});
    ASSERT_EQ(g_calls.size(), 1u);
    EXPECT_EQ(g_calls[0], (std::vector<double>{5, 6})) << "the texts are still there";
    // Shows that the resize really took place during the call. The array itself is still alive
    // because Call keeps its arguments until TearDown.
    EXPECT_EQ(array.arr->length, 0);
}

// ---------------------------------------------------------------------------
// Weak references

TEST_F(Props, WeakRefReadsItsTargetUntilTheTargetDies)
{
    CScriptObject* target = NewStruct();
    RValue& weak = Call("weak_ref_create", {StructValue(target)});
    ASSERT_NE(WeakRef_FromValue(&weak), nullptr);
    RValue weakCopy = weak;
    EXPECT_TRUE(CallBool("weak_ref_alive", {weakCopy}));
    EXPECT_EQ(Text(Call("instanceof", {weakCopy})), "weakref");
    // FindSlot answers with the value the property yields, here the target. FindOwnSlot, used at
    // the end of this test, gives the slot holding the Property object itself.
    RValue* ref = weak.obj->FindSlot(Variable_GetOrAddSlot("ref"));
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->kind, VALUE_OBJECT);
    EXPECT_EQ(ref->obj, target);
    EXPECT_EQ(target->weakRefCount, 1u);

    RValue& any = Call("weak_ref_any_alive", {ArrayValue({weakCopy, Real(5)})});
    EXPECT_EQ(any.kind, VALUE_UNDEFINED) << "a non-reference element makes it undefined";

    target->PreFree(); // what the collector does to a dead target
    EXPECT_FALSE(CallBool("weak_ref_alive", {weakCopy}));
    // Looked up again so that the property is asked anew, instead of reading through the pointer
    // from before the target died.
    ref = weak.obj->FindSlot(Variable_GetOrAddSlot("ref"));
    EXPECT_EQ(ref->kind, VALUE_UNDEFINED);
    // An array holding only dead references gives false; undefined is kept for a non-reference
    // element or an empty window.
    EXPECT_FALSE(CallBool("weak_ref_any_alive", {ArrayValue({weakCopy})}));

    RValue indexed = RValue_MakeUndefined();
    RValue* property = weak.obj->FindOwnSlot(Variable_GetOrAddSlot("ref"));
    // The other calls pass INT32_MIN to read without an index. Index 0 asks for an element, but
    // the property's value is undefined by now, hence the message.
    Property_Get(&indexed, property, weak.obj, 0);
    EXPECT_EQ(LastMessage(), "trying to index a property which is not an array");
}

TEST_F(Props, WeakRefLeavesItsTargetsListWhenFreed)
{
    CScriptObject* target = NewStruct();
    CWeakRef* a = WeakRef_Create(target);
    CWeakRef* b = WeakRef_Create(target);
    ASSERT_EQ(target->weakRefCount, 2u);
    // The reference is freed by hand while its target lives on, so it has to take itself off the
    // target's list. Otherwise the target would keep a pointer to a recycled object.
    GC_ForgetObject(a);
    CScriptObject::Recycle(a, false);
    ASSERT_EQ(target->weakRefCount, 1u);
    // The list closes up: the remaining reference is found at index 0, whichever entry left.
    EXPECT_EQ(target->weakRefs[0], b);
    RValue live = StructValue(b);
    RValue_AddRef(&live, &live);
    // Offset 1 starts the window behind the number, which would otherwise make the answer
    // undefined. The next call uses the same offset on an array of one element, so nothing is left
    // to look at.
    EXPECT_TRUE(CallBool("weak_ref_any_alive", {ArrayValue({Real(1), live}), Real(1)})) << "window skips the number";
    EXPECT_EQ(Call("weak_ref_any_alive", {ArrayValue({live}), Real(1)}).kind, VALUE_UNDEFINED) << "empty window";
    Call("weak_ref_any_alive", {Real(1)});
    EXPECT_EQ(LastMessage(), "first argument to weak_ref_any_alive is not an array");
    // A number is accepted only if it names an instance, and none has this id here; the last test
    // of the file shows the successful case.
    Call("weak_ref_create", {Real(100123)});
    EXPECT_EQ(LastMessage(), "invalid argument passed to weak_ref_create");
    Call("weak_ref_alive", {});
    EXPECT_EQ(LastMessage(), "incorrect number of arguments to weak_ref_alive");
}

// ---------------------------------------------------------------------------
// Struct text

std::string StructText(CScriptObject* o)
{
    RValue r = RValue_MakeUndefined();
    Struct_ToString(&r, o);
    // The text is copied into a std::string before the result that holds it is freed.
    std::string t = Text(r);
    RValue_Free(&r);
    return t;
}

// Starts RValue_ToString with no buffer and capacity 0, so it allocates one as it writes. The
// buffer belongs to the caller and is given back with QV_FREE; a start that is still null means
// nothing was written.
std::string ValueText(const RValue& v)
{
    char* start = nullptr;
    char* position = nullptr;
    size_t capacity = 0;
    RValue_ToString(&position, &start, &capacity, &v);
    std::string t = start != nullptr ? start : "";
    QV_FREE(start);
    return t;
}

TEST_F(Props, StructTextListsMembersWithQuotedStrings)
{
    CScriptObject* s = NewStruct();
    s->AddReal("tx", 1);
    s->AddString("ts", "t");
    EXPECT_EQ(StructText(s), "{ tx : 1, ts : \"t\" }");
    EXPECT_EQ(ValueText(StructValue(s)), "{ tx : 1, ts : \"t\" }") << "the value text form goes through it";
    s->AddReal("@@Dispose@@", 2);
    EXPECT_EQ(StructText(s), "{ tx : 1, ts : \"t\" }") << "internal names never appear";
    // A struct without members still gets the space after the opening and the one before the
    // closing brace, so there are two in a row.
    EXPECT_EQ(StructText(NewStruct()), "{  }");
    RValue undefined = RValue_MakeUndefined();
    CScriptObject* u = NewStruct();
    u->AddValue("tu", &undefined, 7);
    EXPECT_EQ(StructText(u), "{ tu : undefined }");
}

TEST_F(Props, StructTextStopsAtCyclesAndDeepNesting)
{
    CScriptObject* s = NewStruct();
    // The struct is its own member. The second visit prints the warning as quoted text in place of
    // the value, which ends the recursion.
    s->AddObject("self", s, 7);
    EXPECT_EQ(StructText(s), "{ self : \"Warning: recursive struct found\" }");

    // A chain far deeper than the cap prints without exhausting the stack.
    CScriptObject* head = NewStruct();
    CScriptObject* cur = head;
    for (int i = 0; i < 20000; ++i) {
        CScriptObject* next = NewStruct();
        cur->AddObject("n", next, 7);
        cur = next;
    }
    const std::string text = StructText(head);
    // Reaching the nesting cap prints the same warning as a real cycle, although this chain has
    // none.
    EXPECT_NE(text.find("Warning: recursive struct found"), std::string::npos);
    // rfind from position 0 can match only at the very start, so this checks the prefix: the outer
    // levels print normally before the cap cuts in.
    EXPECT_EQ(text.rfind("{ n : { n : ", 0), 0u);
}

void AnswerSeven(CScriptObject*, CScriptObject*, RValue* result, int32_t, RValue**) { RValue_SetReal(result, 7); }

TEST_F(Props, StructTextAddsPropertiesOfThePrototypes)
{
    CScriptObject* proto = NewStruct();
    // Created with no bound self and no setter. The object to read from therefore has to come with
    // each call, and the property can only be read.
    RValue* p = proto->AddObject("seven", Property_Create(nullptr, AnswerSeven, nullptr), 0);
    ASSERT_NE(p, nullptr);
    // An ordinary variable on a prototype is left out of the text; only properties found there are
    // added, after the struct's own members and with the value their getter answers.
    proto->AddReal("plainOnProto", 3);
    CScriptObject* s = NewStruct();
    s->prototype = proto;
    s->AddReal("own", 1);
    EXPECT_EQ(StructText(s), "{ own : 1, seven : 7 }");

    // Writing a read-only property reports and calls nothing.
    RValue v = Real(2);
    Property_Set(p, &v, s, INT32_MIN);
    EXPECT_EQ(LastMessage(), "Unable to set property");
    // No self is passed and none is bound, so there is no object to call the getter on and the
    // read is reported.
    RValue out = RValue_MakeUndefined();
    Property_Get(&out, p, nullptr, INT32_MIN);
    EXPECT_EQ(LastMessage(), "Dynamically bound property called with NULL self");
}

// ---------------------------------------------------------------------------
// Conversions and the property protocol

TEST_F(Props, ToNumberOfTexts)
{
    struct Case {
        const char* text;
        bool preferInt64;
        uint32_t kind;
        double number; // NaN: expect NaN
        int64_t int64;
    };
    // Blanks around the text are skipped, and text that is empty or all blank gives 0. "0x"
    // without digits and "12abc" with a tail give NaN. Hex answers a real unless the value is too
    // large for an int32, as 0x80000000 = 2147483648 is, or the caller prefers int64. The last
    // literal is split in two because a hex escape would otherwise take the 7 as another digit.
    const Case cases[] = {
        {" 0x1F ", false, VALUE_REAL, 31, 0},        {"0x", false, VALUE_REAL, NAN, 0},
        {"12abc", false, VALUE_REAL, NAN, 0},        {"", false, VALUE_REAL, 0, 0},
        {"  \t", false, VALUE_REAL, 0, 0},           {"-Infinity", false, VALUE_REAL, -INFINITY, 0},
        {"Infinity ", false, VALUE_REAL, INFINITY, 0}, {"0x80000000", false, VALUE_INT64, 0, 2147483648LL},
        {"0x10", true, VALUE_INT64, 0, 16},          {" -2.5e1 ", false, VALUE_REAL, -25, 0},
        {"abc", false, VALUE_REAL, NAN, 0},          {"\xC2\xA0" "7", false, VALUE_REAL, 7, 0},
    };
    for (const Case& c : cases) {
        RValue text = Str(c.text);
        RValue out = RValue_MakeUndefined();
        // The return value 0 means the conversion ran; text that is no number also returns 0 and
        // shows only as NaN in out.
        EXPECT_EQ(JS_ToNumber(&out, &text, c.preferInt64), 0) << c.text;
        EXPECT_EQ(out.kind, c.kind) << c.text;
        // An int64 answer is compared through v64, and the table's number is ignored. NaN needs
        // isnan because it never compares equal, not even to itself.
        if (c.kind == VALUE_INT64) EXPECT_EQ(out.v64, c.int64) << c.text;
        else if (std::isnan(c.number)) EXPECT_TRUE(std::isnan(out.real)) << c.text;
        else EXPECT_EQ(out.real, c.number) << c.text;
        RValue_Free(&text);
    }
    RValue out = RValue_MakeUndefined();
    RValue undefined = RValue_MakeUndefined();
    JS_ToNumber(&out, &undefined, false);
    EXPECT_TRUE(std::isnan(out.real));
    // A struct without valueOf reads as NaN for a number hint.
    RValue s = StructValue(NewStruct());
    EXPECT_EQ(JS_ToNumber(&out, &s, false), 0);
    EXPECT_TRUE(std::isnan(out.real));
}

TEST_F(Props, ToStringOfEveryKind)
{
    struct Case {
        RValue value;
        const char* text;
    };
    // Filled in field by field to get a null value with no flags set.
    RValue nullValue;
    nullValue.v64 = 0;
    nullValue.flags = 0;
    nullValue.kind = VALUE_NULL;
    // Numbers follow the JavaScript text forms: negative zero loses its sign, 1e21 switches to an
    // exponent, and 0.1 prints in its short form and not with all the digits of the double.
    const std::vector<Case> cases = {
        {RValue_MakeBool(true), "true"}, {RValue_MakeBool(false), "false"}, {Real(-0.0), "0"},
        {Real(1e21), "1e+21"},           {Real(NAN), "NaN"},                {Real(-INFINITY), "-Infinity"},
        {RValue_MakeInt32(-5), "-5"},    {RValue_MakeUndefined(), "undefined"}, {nullValue, "null"},
        {Real(0.1), "0.1"},
    };
    for (const Case& c : cases) {
        RValue out;
        EXPECT_EQ(JS_ToString(&out, &c.value), 0);
        EXPECT_EQ(Text(out), c.text);
        RValue_Free(&out);
    }
    RValue array = ArrayValue({Real(1)});
    RValue out;
    JS_ToString(&out, &array);
    // Arrays get a fixed placeholder from JS_ToString; their elements are not visited.
    EXPECT_EQ(Text(out), "[[unknown]]");
    RValue_Free(&out);
    RValue_Free(&array);
}

TEST_F(Props, OwnToStringMethodsAnswerForStructs)
{
    CScriptObject* s = NewStruct();
    s->AddObject("toString", Method_FromBuiltin(SaysHello, 0), 7);
    RValue v = StructValue(s);
    RValue out;
    EXPECT_EQ(JS_ToString(&out, &v), 0);
    EXPECT_EQ(Text(out), "hello");
    RValue_Free(&out);
    EXPECT_EQ(ValueText(v), "hello") << "the value text form asks the struct";
    CScriptObject* outer = NewStruct();
    outer->AddObject("inner", s, 7);
    // The text from a nested struct's own toString appears without quotes, unlike a string member.
    EXPECT_EQ(StructText(outer), "{ inner : hello }");
    // Without a primitive from toString or valueOf, a text hint fails.
    CScriptObject* plain = NewStruct();
    // An own variable named toString hides the one on the shared prototype, and a number cannot be
    // called.
    plain->AddReal("toString", 1);
    RValue p = StructValue(plain);
    EXPECT_EQ(F_JS_ToPrimitive(&out, &p, 1), 1);
}

TEST_F(Props, DeleteDefineAndPutFollowTheAttributes)
{
    CScriptObject* s = NewStruct();
    RValue fixed = Real(1);
    fixed.flags = RVFLAG_ENUMERABLE | RVFLAG_WRITABLE; // not configurable
    // JS_DefineOwnProperty answers 1 when the definition is accepted; the refused change further
    // down answers 2.
    ASSERT_EQ(JS_DefineOwnProperty(s, "pfixed", &fixed, false), 1);
    RValue answer;
    // The last argument selects strict mode. Without it a refused delete only answers 0; with it
    // the same refusal is also reported. The property stays in both cases.
    JS_DeleteProperty(s, &answer, "pfixed", false);
    EXPECT_EQ(answer.real, 0.0);
    EXPECT_TRUE(g_messages.empty());
    JS_DeleteProperty(s, &answer, "pfixed", true);
    EXPECT_EQ(answer.real, 0.0);
    EXPECT_EQ(LastMessage(), "Trying to delete a non-configurable variable in a strict mode script.");

    // Redefining with the same value and flags is accepted as it is.
    RValue* slot = s->FindOwnSlot(Variable_GetSlot("pfixed"));
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(JS_DefineOwnProperty(s, "pfixed", &fixed, true), 1);
    // A non-configurable property refuses to become configurable.
    RValue widen = Real(1);
    // 7 sets all three attribute bits, so this asks for the configurable bit the property was
    // defined without. The value is unchanged, so the refusal is due to the attributes alone.
    widen.flags = 7;
    EXPECT_EQ(JS_DefineOwnProperty(s, "pfixed", &widen, true), 2);
    EXPECT_EQ(slot->flags & 7, RVFLAG_ENUMERABLE | RVFLAG_WRITABLE);

    // Put writes through writable properties only.
    RValue two = Real(2);
    // Not being configurable does not protect the value: pfixed is writable, so it goes from 1 to
    // 2.
    JS_PutProperty(s, &two, "pfixed");
    EXPECT_EQ(slot->real, 2.0);
    RValue readOnly = Real(5);
    // The opposite of pfixed: configurable but not writable. The put leaves 5 in place, yet the
    // property can be deleted.
    readOnly.flags = RVFLAG_CONFIGURABLE;
    JS_DefineOwnProperty(s, "pread", &readOnly, false);
    JS_PutProperty(s, &two, "pread");
    RValue got;
    JS_GetValue(s, &got, "pread");
    EXPECT_EQ(got.real, 5.0);
    // A configurable property is deleted.
    JS_DeleteProperty(s, &answer, "pread", true);
    EXPECT_EQ(answer.real, 1.0);
    JS_GetValue(s, &got, "pread");
    // Reading a property that does not exist gives unset, which is not the same kind as undefined.
    EXPECT_EQ(got.kind, VALUE_UNSET);
}

TEST_F(Props, ArgumentsObjectReadsAndDeletesByDigitNames)
{
    RValue args[3] = {Real(10), Real(20), Real(30)};
    RValue arguments = RValue_MakeUndefined();
    JS_CreateArguments(&arguments, nullptr, 3, args);
    ASSERT_EQ(arguments.kind, VALUE_OBJECT);
    CScriptObject* a = arguments.obj;
    RValue v;
    JS_GetValue(a, &v, "length");
    EXPECT_EQ(v.real, 3.0);
    // The name is read as an index, so "1" is the second argument, 20. After the delete the same
    // name reads undefined.
    Arguments_GetOwnProperty(a, &v, "1");
    EXPECT_EQ(v.real, 20.0);
    RValue answer;
    JS_DeleteProperty(a, &answer, "1", false);
    EXPECT_EQ(answer.real, 1.0);
    Arguments_GetOwnProperty(a, &v, "1");
    EXPECT_EQ(v.kind, VALUE_UNDEFINED);
    // With three arguments there is no index 7, so nothing is deleted and the answer is 0.
    JS_DeleteProperty(a, &answer, "7", false);
    EXPECT_EQ(answer.real, 0.0);
    RValue put = Real(99);
    JS_PutProperty(a, &put, "0");
    // An empty name has no digits and counts as index 0, so it reads the 99 just written under
    // "0".
    Arguments_GetOwnProperty(a, &v, "");
    EXPECT_EQ(v.real, 99.0) << "the empty name is argument 0";
}

// ---------------------------------------------------------------------------
// Variable and struct builtins

TEST_F(Props, StructVariablesByName)
{
    CScriptObject* proto = NewStruct();
    proto->AddReal("inherited", 1);
    CScriptObject* s = NewStruct();
    s->prototype = proto;
    // Both families of names, variable_struct_ and struct_, are used in turn on the same struct to
    // show that they work on the same variables.
    Call("variable_struct_set", {StructValue(s), Str("va"), Real(4)});
    Call("struct_set", {StructValue(s), Str("vb"), Str("b")});
    EXPECT_EQ(Call("variable_struct_get", {StructValue(s), Str("va")}).real, 4.0);
    EXPECT_EQ(Call("struct_get", {StructValue(s), Str("nosuch")}).kind, VALUE_UNDEFINED);
    EXPECT_TRUE(CallBool("variable_struct_exists", {StructValue(s), Str("inherited")})) << "exists sees the chain";
    EXPECT_EQ(Call("variable_struct_names_count", {StructValue(s)}).real, 2.0) << "count sees own variables only";
    RValue& names = Call("variable_struct_get_names", {StructValue(s)});
    ASSERT_EQ(names.kind, VALUE_ARRAY);
    ASSERT_EQ(names.arr->length, 2);

    // set_post answers the value from before the write and set_pre the one after it, like i++ and
    // ++i. vnew goes from nothing to 8, then 9 (answering the old 8), then 10 (answering 10).
    RValue& post = Call("variable_struct_set_post", {StructValue(s), Str("vnew"), Real(8)});
    EXPECT_EQ(post.kind, VALUE_UNSET) << "a new slot held nothing";
    EXPECT_EQ(Call("variable_struct_set_post", {StructValue(s), Str("vnew"), Real(9)}).real, 8.0);
    EXPECT_EQ(Call("variable_struct_set_pre", {StructValue(s), Str("vnew"), Real(10)}).real, 10.0);

    Call("struct_remove", {StructValue(s), Str("va")});
    EXPECT_FALSE(CallBool("struct_exists", {StructValue(s), Str("va")}));
    Call("struct_remove", {StructValue(s), Str("inherited")});
    EXPECT_TRUE(CallBool("struct_exists", {StructValue(s), Str("inherited")})) << "prototypes are never touched";

    // Everything up to here was silent, including the read of a missing name and the removal of an
    // inherited one. The calls below are refused, and the wording for an empty name depends on the
    // builtin.
    EXPECT_TRUE(g_messages.empty()) << LastMessage();
    Call("variable_struct_set", {StructValue(s), Str("@@hidden"), Real(1)});
    EXPECT_EQ(LastMessage(), "illegal to use internal names (names that start with @@)");
    Call("variable_struct_set", {StructValue(s), Str(""), Real(1)});
    EXPECT_EQ(LastMessage(), "variable_struct_set: illegal to use empty names");
    Call("variable_struct_set_pre", {StructValue(s), Str(""), Real(1)});
    EXPECT_EQ(LastMessage(), "illegal to use empty names");
    EXPECT_EQ(Call("variable_struct_names_count", {Real(-4)}).real, -1.0) << "no target";
}

TEST_F(Props, HashesGlobalsAndStatics)
{
    // Internal names get no id. The -1 is accepted by struct_get_from_hash further down, which
    // reads it as undefined without a slot to look at.
    EXPECT_EQ(Call("variable_get_hash", {Str("@@Dispose@@")}).real, -1.0);
    // The hash is the variable's slot id, so the _from_hash builtins and the ones taking a name
    // reach the same variable.
    const double id = Call("variable_get_hash", {Str("hashed")}).real;
    EXPECT_EQ(id, Variable_GetSlot("hashed"));
    CScriptObject* s = NewStruct();
    Call("struct_set_from_hash", {StructValue(s), Real(id), Real(6)});
    EXPECT_EQ(Call("struct_get", {StructValue(s), Str("hashed")}).real, 6.0);
    EXPECT_EQ(Call("struct_get_from_hash", {StructValue(s), Real(-1)}).kind, VALUE_UNDEFINED);
    Call("struct_remove_from_hash", {StructValue(s), Real(id)});
    EXPECT_FALSE(CallBool("struct_exists_from_hash", {StructValue(s), Real(id)}));

    // SetUp registered "x" as a built-in variable, so the value 3 cannot be read back; gscore, an
    // ordinary name, can.
    Call("variable_global_set", {Str("x"), Real(3)});
    EXPECT_EQ(Call("variable_global_get", {Str("x")}).kind, VALUE_UNDEFINED) << "per-instance built-in";
    Call("variable_global_set", {Str("gscore"), Real(3)});
    EXPECT_EQ(Call("variable_global_get", {Str("gscore")}).real, 3.0);
    EXPECT_TRUE(CallBool("variable_global_exists", {Str("gscore")}));
    EXPECT_FALSE(CallBool("variable_global_exists", {Str("gnever")}));

    CScriptObject* a = NewStruct();
    CScriptObject* b = NewStruct();
    Call("static_set", {StructValue(a), StructValue(a)});
    EXPECT_EQ(LastMessage(), "static_set :: infinite loop detected, unable to set");
    Call("static_set", {StructValue(b), StructValue(a)});
    EXPECT_EQ(b->prototype, a);
    // The next refusal has the same text, so the earlier one must go for the check to prove that
    // this call reported it.
    g_messages.clear();
    CScriptObject* before = a->prototype;
    // b already has a as its prototype, so this would close a ring and a walk up the chain would
    // never end. The refusal leaves a's old prototype in place.
    Call("static_set", {StructValue(a), StructValue(b)});
    EXPECT_EQ(LastMessage(), "static_set :: infinite loop detected, unable to set");
    EXPECT_EQ(a->prototype, before);
    EXPECT_EQ(Call("static_get", {StructValue(b)}).obj, a);
}

TEST_F(Props, CollectorControls)
{
    // The collector's switches are global and outlast the fixture, so this test saves both and
    // puts them back at the end.
    const bool enabled = GC_IsEnabled();
    const int64_t budget = GC_GetTimeBudget();
    Call("gc_enable", {RValue_MakeBool(false)});
    EXPECT_EQ(Call("gc_is_enabled", {}).real, 0.0);
    Call("gc_target_frame_time", {RValue_MakeInt64(250)});
    RValue& t = Call("gc_get_target_frame_time", {Real(0)});
    EXPECT_EQ(t.kind, VALUE_INT64);
    EXPECT_EQ(t.v64, 250);
    RValue& stats = Call("gc_get_stats", {});
    ASSERT_EQ(stats.kind, VALUE_OBJECT);
    RValue* generations = stats.obj->FindOwnSlot(Variable_GetSlot("num_generations"));
    ASSERT_NE(generations, nullptr);
    EXPECT_EQ(generations->real, 5.0);
    RValue* counts = stats.obj->FindOwnSlot(Variable_GetSlot("num_objects_in_generation"));
    ASSERT_NE(counts, nullptr);
    ASSERT_EQ(counts->kind, VALUE_ARRAY);
    // One entry per generation, matching the 5 in num_generations.
    EXPECT_EQ(counts->arr->length, 5);
    GC_Enable(enabled);
    GC_SetTimeBudget(budget);
}

TEST_F(Props, StructForeachVisitsOwnVariables)
{
    CScriptObject* proto = NewStruct();
    proto->AddReal("fromproto", 9);
    CScriptObject* s = NewStruct();
    s->prototype = proto;
    s->AddReal("fa", 1);
    s->AddReal("fb", 2);
    Call("struct_foreach", {StructValue(s), StructValue(Method_FromBuiltin(Visitor, 2))});
    // Own variables are visited in the order they were added; fromproto on the prototype is not
    // visited.
    EXPECT_EQ(g_visits, (std::vector<std::string>{"fa=1.000000", "fb=2.000000"}));
    Call("struct_foreach", {Real(1), StructValue(Method_FromBuiltin(Visitor, 2))});
    EXPECT_EQ(LastMessage(), "struct_foreach :: argument 0 should be of type struct");
}

// ---------------------------------------------------------------------------
// variable_clone

TEST_F(Props, CloneKeepsSharingAndCycles)
{
    CScriptObject* shared = NewStruct();
    shared->AddReal("v", 1);
    RValue& copy = Call("variable_clone", {ArrayValue({StructValue(shared), StructValue(shared)})});
    ASSERT_EQ(copy.kind, VALUE_ARRAY);
    ASSERT_EQ(copy.arr->length, 2);
    EXPECT_NE(copy.arr->elements[0].obj, shared);
    // The struct sits in the array twice but is copied once, so both elements of the copy name the
    // same new object.
    EXPECT_EQ(copy.arr->elements[0].obj, copy.arr->elements[1].obj);

    CScriptObject* self = NewStruct();
    self->AddObject("me", self, 7);
    RValue& clone = Call("variable_clone", {StructValue(self)});
    ASSERT_EQ(clone.kind, VALUE_OBJECT);
    ASSERT_NE(clone.obj, self);
    RValue* me = clone.obj->FindOwnSlot(Variable_GetSlot("me"));
    ASSERT_NE(me, nullptr);
    // The cycle is closed inside the copy: the member points at the clone, not back at the source.
    // Copying it as a new object each time would never finish.
    EXPECT_EQ(me->obj, clone.obj);

    CScriptObject* inner = NewStruct();
    CScriptObject* outer = NewStruct();
    outer->AddObject("in", inner, 7);
    RValue& shallow = Call("variable_clone", {StructValue(outer), Real(0)});
    EXPECT_NE(shallow.obj, outer);
    EXPECT_EQ(shallow.obj->FindOwnSlot(Variable_GetSlot("in"))->obj, inner) << "depth 0 copies the outer only";
}

TEST_F(Props, CloneRebindsMethodsBoundInsideTheCopy)
{
    CScriptObject* s = NewStruct();
    CScriptMethod* m = Method_FromBuiltin(Recorder, 0);
    const RValue sValue = StructValue(s);
    // Binds the method to the struct that will also hold it. The second method below is bound to a
    // struct outside the copied data, so the two show both outcomes of the clone.
    RValue_Copy(&m->boundSelf, &sValue);
    s->AddObject("act", m, 7);
    CScriptObject* elsewhere = NewStruct();
    CScriptMethod* outside = Method_FromBuiltin(Recorder, 0);
    const RValue elsewhereValue = StructValue(elsewhere);
    RValue_Copy(&outside->boundSelf, &elsewhereValue);
    s->AddObject("other", outside, 7);
    RValue& clone = Call("variable_clone", {StructValue(s)});
    CScriptMethod* act = Method_FromValue(clone.obj->FindOwnSlot(Variable_GetSlot("act")));
    ASSERT_NE(act, nullptr);
    EXPECT_NE(act, m);
    // The bound self was copied too, so the new method is bound to the copy. Left on the source,
    // calling the clone's method would change the original struct.
    EXPECT_EQ(act->BoundSelf(), clone.obj);
    CScriptMethod* kept = Method_FromValue(clone.obj->FindOwnSlot(Variable_GetSlot("other")));
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->BoundSelf(), elsewhere);
    EXPECT_EQ(m->BoundSelf(), s) << "the source is untouched";

    CScriptObject* instance = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    instance->objectKind = OBJECT_KIND_INSTANCE;
    // Drops earlier output, so the text found below was printed by this clone.
    Output::TakeCapture();
    // An instance is not copied: the same object comes back, and a line of output says so instead
    // of an error.
    EXPECT_EQ(Call("variable_clone", {StructValue(instance)}).obj, instance);
    EXPECT_NE(Output::TakeCapture().find("variable_clone(): Trying to clone unsupported object type - object will only "
                                         "be shallow copied\n"),
              std::string::npos);
    RValue unset;
    RValue_SetUnset(&unset);
    Call("variable_clone", {unset});
    EXPECT_EQ(LastMessage(), "variable_clone :: argument is unset");
}

TEST_F(Props, CloneOfAVeryDeepChainDoesNotExhaustTheStack)
{
    CScriptObject* head = NewStruct();
    CScriptObject* cur = head;
    const int kLength = 50000;
    for (int i = 0; i < kLength; ++i) {
        CScriptObject* next = NewStruct();
        cur->AddObject("n", next, 7);
        cur = next;
    }
    // The depth 1e9 is far beyond the 50000 links, so what stops the copying is the nesting cap
    // and not the requested depth.
    RValue& clone = Call("variable_clone", {StructValue(head), Real(1e9)});
    ASSERT_EQ(clone.kind, VALUE_OBJECT);
    // The first kCloneMaxNesting levels are new, the rest shared.
    CScriptObject* c = clone.obj;
    CScriptObject* src = head;
    int fresh = 0;
    // Walks the copy and the source in step. While the two pointers differ the level was copied;
    // the first equal pair is where the copy starts to share the source's tail. If all levels had
    // been copied, both would end at null together and the upper bound on fresh below would catch
    // it.
    while (c != nullptr && c != src) {
        ++fresh;
        RValue* n = c->FindOwnSlot(Variable_GetSlot("n"));
        RValue* sn = src->FindOwnSlot(Variable_GetSlot("n"));
        c = n != nullptr ? n->obj : nullptr;
        src = sn != nullptr ? sn->obj : nullptr;
    }
    EXPECT_EQ(c, src);
    EXPECT_GT(fresh, 100);
    // fresh counts the head as well, hence the one extra.
    EXPECT_LE(fresh, kCloneMaxNesting + 1);
}

} // namespace

namespace {

// With the real collector: a weak reference does not keep its target alive,
// and a collected target leaves the reference reading undefined.
TEST(PropsCollector, CollectedTargetClearsTheWeakReference)
{
    GC_SetMainThread();
    // This test runs without the Props fixture and installs the real services itself, so it saves
    // the current ones here and restores them in its last line.
    const ObjectModelServices saved = g_ObjectModelServices;
    Props_InstallServices();
    Variable_BuiltIn_Init([] { Variable_BuiltIn_Add("x", nullptr, nullptr); }, nullptr);
    Variable_InitNameTables(0, 8);
    ScriptObject_ForgetSharedPrototypes();
    // The collector is reset and switched on before the first object is allocated, so it starts
    // without objects from other tests.
    GC_Reset();
    GC_Enable(true);
    CScriptObject* target = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    Struct_InitPlain(target);
    CWeakRef* ref = WeakRef_Create(target);
    GCRoots_Add(ref);
    GCRoots_Add(target);
    GC_CollectAll();
    EXPECT_EQ(ref->target, target) << "a rooted target stays";
    ASSERT_EQ(target->weakRefCount, 1u);

    // From here on only the weak reference leads to the target, and that must not count as holding
    // it. The reference itself stays rooted, so it can still be examined after the collection.
    GCRoots_Remove(target);
    GC_CollectAll();
    EXPECT_EQ(ref->target, nullptr);
    RValue* read = ref->FindSlot(Variable_GetOrAddSlot("ref"));
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->kind, VALUE_UNDEFINED);
    // With its root gone, the next collection can take the reference too, before the services are
    // put back.
    GCRoots_Remove(ref);
    GC_CollectAll();
    g_ObjectModelServices = saved;
}

} // namespace

namespace {

// Instances through the instance services: one live instance (id 100001) of
// object 0 and one destroyed instance (id 100002).
CScriptObject* g_live = nullptr;
CScriptObject* g_dead = nullptr;

// The destroyed instance is still found by its id. Whether it counts is decided by Flags, so the
// builtins have to check both.
CScriptObject* FindInstance(int32_t id) { return id == 100001 ? g_live : id == 100002 ? g_dead : nullptr; }
bool ForEachActive(int32_t target, bool (*visit)(CScriptObject*, void*), void* user)
{
    // Visits the live instance for object 0 and for -3. g_dead is left out, so it can be reached
    // only through its id.
    if (target == 0 || target == -3) visit(g_live, user);
    return true;
}
uint32_t Flags(const CScriptObject* o) { return o == g_dead ? INSTANCE_FLAG_DESTROYED : 0; }
int32_t ObjectIndex(const CScriptObject*) { return 0; }
bool ObjectExists(int32_t index) { return index == 0; }

TEST_F(Props, InstanceVariablesResolveTargetsThroughTheInstanceServices)
{
    g_live = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    g_live->objectKind = OBJECT_KIND_INSTANCE;
    g_dead = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    g_dead->objectKind = OBJECT_KIND_INSTANCE;
    // The functions are stored by position, so their order here has to match the members of the
    // services struct.
    g_VariableInstanceServices = {FindInstance, ForEachActive, Flags, ObjectIndex, ObjectExists};

    Call("variable_instance_set", {Real(100001), Str("hp"), Real(40)});
    EXPECT_EQ(Call("variable_instance_get", {Real(0), Str("hp")}).real, 40.0) << "object index: its first instance";
    EXPECT_TRUE(CallBool("variable_instance_exists", {Real(-3), Str("hp")}));
    // -1 means the calling object, so this call has to pass g_live as self.
    EXPECT_EQ(Call("variable_instance_get", {Real(-1), Str("hp")}, g_live).real, 40.0) << "self";
    // The destroyed instance does have hp, so the false below can come only from its flag and not
    // from a missing variable.
    g_dead->AddReal("hp", 1);
    EXPECT_FALSE(CallBool("variable_instance_exists", {Real(100002), Str("hp")})) << "destroyed instances are skipped";
    EXPECT_FALSE(CallBool("variable_instance_exists", {Real(100009), Str("hp")}));
    // An id that names no instance counts as -1, which sets it apart from an instance with no
    // variables.
    EXPECT_EQ(Call("variable_instance_names_count", {Real(100009)}).real, -1.0);
    EXPECT_EQ(Call("variable_instance_names_count", {Real(100001)}).real, 1.0);

    // A plain number also works as the target when it is the id of an instance, and the reference
    // then holds the instance object itself.
    RValue& weak = Call("weak_ref_create", {Real(100001)});
    CWeakRef* ref = WeakRef_FromValue(&weak);
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->target, g_live);
    EXPECT_TRUE(g_messages.empty()) << LastMessage();
    // Takes the functions above out of the global services again, so that later tests do not look
    // up instances through g_live and g_dead.
    Variable_ResetInstanceServices();
}

} // namespace
