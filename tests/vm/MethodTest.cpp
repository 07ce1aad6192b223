// Method objects from native code: the one entry that calls any callable
// value, making methods for ids and scripts, "Function" wrappers, text form,
// the method builtins and what marking reaches.
#include <gtest/gtest.h>

#include <string>

#include "tests/vm/MethodFixture.h"
#include "tests/vm/TestSupport.h"
#include "vm/GCHooks.h"
#include "vm/Property.h"
#include "Platform/Profiler.h"

namespace {

using vmtest::g_Calls;
using vmtest::g_Messages;

using vmtest::StructValue;

class MethodTest : public vmtest::MethodVM {
protected:
    void SetUp() override
    {
        MethodVM::SetUp();
        // Script 0 records its self and other and returns argument 0 plus the
        // number of arguments it sees.
        const int32_t a0 = Variable_BuiltIn_Find("argument0");
        Scripts("exit.i\nbody: call.i " + std::to_string(who) + " argc=0\npopz.v\n"
                "push.v $" + std::to_string(a0) + "$ scope=argument\ncall.i " + std::to_string(argn) +
                    " argc=0\nadd.v.v\nret.v\nctor: exit.i\n",
                {{"body", 1}, {"ctor", 0, true}});
    }
};

TEST_F(MethodTest, CallValueCallsEveryCallableKind)
{
    CScriptObject* bound = m_fake.Struct();
    RValue scriptRef;
    RValue_SetRef(&scriptRef, REFTAG_SCRIPT, 100000);
    RValue text;
    RValue_InitString(&text, "body");
    struct Case {
        const char* name;
        RValue callee;
        bool callable;
        bool script; // result: argument 0 + argument count
        CScriptObject* self;
        CScriptObject* other;
    } cases[] = {
        {"builtin id", RValue_MakeReal(who), true, false, m_self, m_other},
        {"script id", RValue_MakeReal(100000), true, true, m_self, m_other},
        {"script id as int32", RValue_MakeInt32(100000), true, true, m_self, m_other},
        {"script ref", scriptRef, true, true, m_self, m_other},
        {"unbound method", MethodOf(100000), true, true, m_self, m_other},
        {"bound method", MethodOf(100000, bound), true, true, bound, m_self},
        {"bound builtin method", MethodOf(who, bound), true, false, bound, m_self},
        {"string", text, false, false, nullptr, nullptr},
        {"plain struct", StructValue(m_fake.Struct()), false, false, nullptr, nullptr},
        {"missing script", RValue_MakeReal(100005), false, false, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Calls.clear();
        RValue args[2] = {RValue_MakeReal(40), RValue_MakeReal(1)};
        RValue result = RValue_MakeReal(-1);
        EXPECT_EQ(VM_CallValue(&c.callee, m_self, m_other, 2, args, &result), c.callable);
        if (!c.callable) {
            EXPECT_TRUE(g_Calls.empty());
            EXPECT_EQ(result.real, -1.0); // untouched
            continue;
        }
        ASSERT_EQ(g_Calls.size(), 1u);
        EXPECT_EQ(g_Calls[0].self, c.self);
        EXPECT_EQ(g_Calls[0].other, c.other);
        EXPECT_EQ(RValue_GetReal(&result), c.script ? 42.0 : 2.0);
        RValue_Free(&result);
    }
    RValue_Free(&text);
}

TEST_F(MethodTest, MethodsMadeForIdsAndScripts)
{
    RValue a = MethodOf(100000);
    RValue b = MethodOf(100000);
    EXPECT_EQ(a.obj, b.obj) << "unbound methods of an id are cached";
    EXPECT_EQ(a.flags, 1u);
    CScriptObject* s = m_fake.Struct();
    RValue c = MethodOf(100000, s);
    RValue d = MethodOf(100000, s);
    EXPECT_NE(c.obj, d.obj) << "bound methods are made each time";
    CScriptMethod* m = Method_FromValue(&c);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->BoundSelf(), s);
    EXPECT_STREQ(m->name, "body");
    EXPECT_STREQ(m->className, "method");
    EXPECT_EQ(m->prototype, MethodPrototype_Get());
    EXPECT_EQ(m->staticStruct, m_scripts[0].staticStruct);
    EXPECT_EQ(m->staticStruct, m_scripts[0].code->staticStruct);
    EXPECT_STREQ(m->staticStruct->className, "qvl_Script_body");
    EXPECT_EQ(m->flags & OBJFLAG_CONSTRUCTOR, 0u);
    RValue ctor = MethodOf(100001);
    EXPECT_NE(Method_FromValue(&ctor)->flags & OBJFLAG_CONSTRUCTOR, 0u);

    // A method passed as the function: a script method is rebound, a builtin
    // method comes back unchanged.
    RValue out;
    RValue_SetUndefined(&out);
    ASSERT_TRUE(Method_Make(&out, m_other, &a));
    EXPECT_NE(out.obj, a.obj);
    EXPECT_EQ(Method_FromValue(&out)->BoundSelf(), m_other);
    RValue builtin = MethodOf(who);
    ASSERT_TRUE(Method_Make(&out, m_other, &builtin));
    EXPECT_EQ(out.obj, builtin.obj);

    // Ids that name nothing make nothing.
    for (double id : {-1.0, static_cast<double>(0x1000000 | 100000), 100007.0}) {
        RValue fid = RValue_MakeReal(id);
        RValue keep = RValue_MakeReal(7);
        EXPECT_FALSE(Method_Make(&keep, nullptr, &fid)) << id;
        EXPECT_EQ(keep.real, 7.0);
    }
}

TEST_F(MethodTest, FunctionWrappersAndTextForm)
{
    CScriptMethod* f = Method_FromBuiltin(Method_ToString, 2);
    EXPECT_STREQ(f->className, "Function");
    EXPECT_EQ(f->prototype, FunctionPrototype_Get());
    EXPECT_NE(f->hasInstance, nullptr);
    const RValue* length = f->FindOwnSlot(Variable_GetOrAddSlot("length"));
    ASSERT_NE(length, nullptr);
    EXPECT_EQ(length->real, 2.0);

    // "toString" of the method prototype gives the text form of the method
    // it is called on.
    const RValue* toString = MethodPrototype_Get()->FindOwnSlot(Variable_GetOrAddSlot("toString"));
    ASSERT_NE(toString, nullptr);
    RValue named = MethodOf(who);
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(VM_CallValue(toString, named.obj, nullptr, 0, nullptr, &result));
    EXPECT_STREQ(RValue_StringText(&result), "function qvt_who");
    ASSERT_TRUE(VM_CallValue(toString, f, nullptr, 0, nullptr, &result));
    EXPECT_STREQ(RValue_StringText(&result), "function");
    RValue_Free(&result);
}

TEST_F(MethodTest, CallOnANonMethodAnswersOne)
{
    RValue n = RValue_MakeReal(who);
    RValue result;
    RValue_SetUndefined(&result);
    EXPECT_EQ(Method_Call(m_self, m_other, &result, &n, 0, nullptr), 1);
    EXPECT_TRUE(g_Calls.empty());
    RValue m = MethodOf(who, m_other);
    EXPECT_EQ(Method_CallOnSelf(m_self, &result, &m, 0, nullptr), 0);
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].self, m_other);
    EXPECT_EQ(g_Calls[0].other, m_self);
}

// A declared "length" beyond the arguments pads them for the native entry too.
TEST_F(MethodTest, LengthPadsNativeCalls)
{
    RValue m = MethodOf(100000, m_fake.Struct());
    Method_FromValue(&m)->AddRealAt(Variable_GetOrAddSlot("length"), 3);
    RValue arg = RValue_MakeReal(10);
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(VM_CallValue(&m, m_self, m_other, 1, &arg, &result));
    EXPECT_EQ(RValue_GetReal(&result), 13.0);
}

// The native entry keeps the "length" slot it found last: each method still
// pads by its own, a changed value is read, and a map that grew (its slots
// moved) is looked up again.
TEST_F(MethodTest, NativeCallsPadByEachMethodsCurrentLength)
{
    const int32_t length = Variable_GetOrAddSlot("length");
    RValue a = MethodOf(100000, m_fake.Struct());
    RValue b = MethodOf(100000, m_fake.Struct());
    CScriptMethod* ma = Method_FromValue(&a);
    CScriptMethod* mb = Method_FromValue(&b);
    ASSERT_NE(ma, mb);
    ma->AddRealAt(length, 3);
    mb->AddRealAt(length, 5);
    auto call = [&](CScriptMethod* m) {
        RValue arg = RValue_MakeReal(10);
        RValue result;
        RValue_SetUndefined(&result);
        EXPECT_EQ(Method_CallWithArgs(m_self, m_other, &result, m, 1, &arg), 0);
        return RValue_GetReal(&result);
    };
    EXPECT_EQ(call(ma), 13.0);
    EXPECT_EQ(call(mb), 15.0);
    EXPECT_EQ(call(ma), 13.0);
    RValue_SetReal(ma->FindOwnSlot(length), 6);
    EXPECT_EQ(call(ma), 16.0);
    for (int32_t i = 0; i < 64; ++i) ma->AddRealAt(Variable_GetOrAddSlot(("grow" + std::to_string(i)).c_str()), i);
    RValue_SetReal(ma->FindOwnSlot(length), 4);
    EXPECT_EQ(call(ma), 14.0);
    EXPECT_EQ(call(mb), 15.0);
}

// A script method called from native code while the profiler runs gets a
// code node of its own, counted once per call, and leaves the profiler's
// stack as it found it.
TEST_F(MethodTest, NativeCallsOfAScriptMethodAreProfiled)
{
    RValue m = MethodOf(100000, m_fake.Struct());
    CScriptMethod* method = Method_FromValue(&m);
    ASSERT_NE(method, nullptr);
    Profiler_Start(nullptr, 0);
    g_Profiler.wanted = true;
    Profiler_BeginFrame();
    const int32_t before = Profiler_Depth();
    for (int32_t k = 0; k < 3; ++k) {
        RValue arg = RValue_MakeReal(k);
        RValue result;
        RValue_SetUndefined(&result);
        EXPECT_EQ(Method_CallWithArgs(m_self, m_other, &result, method, 1, &arg), 0);
        EXPECT_EQ(RValue_GetReal(&result), k + 1.0);
    }
    const int32_t after = Profiler_Depth();
    const std::vector<ProfilerNode> nodes = g_Profiler.nodes;
    Profiler_Reset();
    EXPECT_EQ(after, before);
    uint32_t calls = 0;
    for (int32_t c = nodes[0].firstChild; c >= 0; c = nodes[size_t(c)].nextSibling)
        if ((nodes[size_t(c)].key >> 28) == uint32_t(PROFILER_KIND_CODE)) calls += nodes[size_t(c)].calls;
    EXPECT_EQ(calls, 3u);
}

TEST_F(MethodTest, MarkingReachesBoundSelfScopeAndStaticStruct)
{
    CScriptObject* bound = m_fake.Struct();
    CScriptObject* scope = m_fake.Struct();
    RValue v = MethodOf(100000, bound);
    CScriptMethod* m = Method_FromValue(&v);
    m->enclosingScope = StructValue(scope);
    // Moved on and not set back afterwards, so the stamps written here never
    // end up ahead of the number.
    g_GCState.collectionNumber += 10;
    m->MarkChildren(nullptr, 0);
    EXPECT_EQ(bound->markStamp, g_GCState.collectionNumber);
    EXPECT_EQ(scope->markStamp, g_GCState.collectionNumber);
    EXPECT_EQ(m->staticStruct->markStamp, g_GCState.collectionNumber);
}

TEST_F(MethodTest, MethodBuiltins)
{
    RValue args[2] = {RValue_MakeReal(100002), RValue_MakeReal(100000)};
    RValue result;
    RValue_SetUndefined(&result);
    F_Method(result, reinterpret_cast<CInstance*>(m_self), nullptr, 2, args);
    CScriptMethod* m = Method_FromValue(&result);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->BoundSelf(), m_other);

    RValue self;
    RValue_SetUndefined(&self);
    F_MethodGetSelf(self, nullptr, nullptr, 1, &result);
    EXPECT_EQ(self.kind, VALUE_REF);
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(self.v64)), 100002);
    RValue index;
    RValue_SetUndefined(&index);
    F_MethodGetIndex(index, nullptr, nullptr, 1, &result);
    EXPECT_EQ(index.kind, VALUE_REF);
    EXPECT_EQ(static_cast<uint32_t>(static_cast<uint64_t>(index.v64) >> 32), REFTAG_SCRIPT);
    EXPECT_EQ(static_cast<int32_t>(static_cast<uint32_t>(index.v64)), 100000);

    // -16 gives no self without a message; an id of nothing is reported.
    args[0] = RValue_MakeReal(-16);
    F_Method(result, nullptr, nullptr, 2, args);
    EXPECT_FALSE(Method_FromValue(&result)->IsBound());
    args[0] = RValue_MakeReal(100099);
    EXPECT_THROW(F_Method(result, nullptr, nullptr, 2, args), vmtest::ErrorStop);
    EXPECT_STREQ(LastMessage(), "Unable to find instance for id 100099");
}

} // namespace

namespace {

TEST_F(MethodTest, FunctionCallMethodCopiesArgumentsAndReports)
{
    CScriptObject* bound = m_fake.Struct();
    RValue text;
    RValue_InitString(&text, "kept");
    RValue* args[1] = {&text};
    struct Case {
        const char* name;
        RValue callee;
        bool option;
        CScriptObject* self;
        CScriptObject* other;
    } cases[] = {
        {"id", RValue_MakeReal(who), true, m_self, m_other},
        {"bound method, option on", MethodOf(who, bound), true, bound, m_self},
        {"bound method, option off", MethodOf(who, bound), false, bound, m_other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_MethodOtherOption = c.option;
        for (vmtest::Call& call : g_Calls)
            for (RValue& v : call.args) RValue_Free(&v);
        g_Calls.clear();
        RValue result;
        RValue_SetUndefined(&result);
        EXPECT_EQ(Function_CallMethod(m_self, m_other, &result, 1, &c.callee, args), &result);
        ASSERT_EQ(g_Calls.size(), 1u);
        EXPECT_EQ(g_Calls[0].self, c.self);
        EXPECT_EQ(g_Calls[0].other, c.other);
        EXPECT_EQ(result.real, 1.0);
    }
    // The callee saw a copy, released after the call: only the caller's own
    // count and the copy the recorder keeps remain.
    EXPECT_EQ(text.str->count, 2);

    struct Bad {
        RValue callee;
        std::vector<std::string> messages;
    } bad[] = {
        {RValue_MakeReal(99999), {"attempting to call invalid function with script index 99999",
                                  "argument is not a method, unable to call"}},
        {text, {"argument is not a method, unable to call"}},
    };
    VM_SetErrorThrowHook([](const VMErrorReport& r) { g_Messages.emplace_back(r.message); }, [] { return true; });
    for (const Bad& b : bad) {
        g_Messages.clear();
        RValue result = RValue_MakeReal(-1);
        Function_CallMethod(m_self, m_other, &result, 0, &b.callee, nullptr);
        EXPECT_EQ(g_Messages, b.messages);
        EXPECT_EQ(result.real, -1.0);
    }
    RValue_Free(&text);
}

} // namespace

namespace {

// The getter and setter of an accessor pair run on the given self; a pair
// without the called half does nothing (a getter then yields undefined).
TEST_F(MethodTest, AccessorPairsCallTheirHalves)
{
    CScriptObject* pair = CScriptObject_Alloc(2, VALUE_UNSET, OBJECT_KIND_ACCESSOR);
    RValue getter = MethodOf(who);
    RValue* slot = pair->GetOrAddSlot(0);
    slot->obj = getter.obj;
    slot->flags = 0;
    slot->kind = VALUE_ACCESSOR;
    RValue accessor = StructValue(pair);
    RValue out = RValue_MakeReal(-1);
    JS_CallGetter(m_self, &out, &accessor);
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].self, m_self);
    EXPECT_EQ(g_Calls[0].other, m_self);
    EXPECT_EQ(out.real, 0.0); // no arguments

    RValue value = RValue_MakeReal(8);
    JS_CallSetter(m_self, &value, &accessor); // no setter: nothing runs
    EXPECT_EQ(g_Calls.size(), 1u);
    RValue* setterSlot = pair->GetOrAddSlot(1);
    *setterSlot = *slot;
    JS_CallSetter(m_self, &value, &accessor);
    ASSERT_EQ(g_Calls.size(), 2u);
    ASSERT_EQ(g_Calls[1].args.size(), 1u);
    EXPECT_EQ(g_Calls[1].args[0].real, 8.0);

    pair->RemoveVariable(0);
    JS_CallGetter(m_self, &out, &accessor);
    EXPECT_EQ(out.kind, VALUE_UNDEFINED);
}

// A method's enclosing scope becomes the enclosing scope of each call's
// locals struct.
TEST_F(MethodTest, EnclosingScopeReachesTheLocals)
{
    static CScriptObject* seen = nullptr;
    seen = nullptr;
    int32_t probe = -1;
    if (!Function_Find("qvt_scope", &probe)) {
        Function_Add("qvt_scope", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {
            CScriptObject* locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
            seen = locals != nullptr ? locals->EnclosingScope() : nullptr;
        }, 0);
        Function_Find("qvt_scope", &probe);
    }
    m_loaded = false;
    m_image.Clear();
    Scripts("exit.i\nbody: call.i " + std::to_string(probe) + " argc=0\npopz.v\nexit.i\n", {{"body", 0}});
    CScriptObject* scope = m_fake.Struct();
    RValue m = MethodOf(100000, m_fake.Struct());
    Method_FromValue(&m)->enclosingScope = StructValue(scope);
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(VM_CallValue(&m, m_self, m_other, 0, nullptr, &result));
    EXPECT_EQ(seen, scope);

    // Through callv too.
    seen = nullptr;
    m_loaded = false;
    m_image.Clear();
    Scripts("push.d 0.0\nconv.d.v\npush.v " + V("m") + "\ncall.v argc=0\npopz.v\nexit.i\n"
            "body: call.i " + std::to_string(probe) + " argc=0\npopz.v\nexit.i\n",
            {{"body", 0}});
    RValue m2 = MethodOf(100000, m_fake.Struct());
    Method_FromValue(&m2)->enclosingScope = StructValue(scope);
    SetSelfVar("m", m2);
    ASSERT_TRUE(Exec()) << LastMessage();
    EXPECT_EQ(seen, scope);
}

// A call.v site that has entered an enclosed method once (through the
// handler) keeps giving each later call the scope, and the scope of a method
// made anew in the same place.
TEST_F(MethodTest, EnclosingScopeOnEveryCallFromOneSite)
{
    static CScriptObject* want = nullptr;
    static int scoped = 0, calls = 0;
    int32_t probe = -1;
    if (!Function_Find("qvt_scope_count", &probe)) {
        Function_Add("qvt_scope_count", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {
            CScriptObject* locals = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
            ++calls;
            if (locals != nullptr && locals->EnclosingScope() == want) ++scoped;
        }, 0);
        Function_Find("qvt_scope_count", &probe);
    }
    // main calls `twice` twice: its one call.v site calls m four times.
    Scripts("call.i 100001 argc=0\npopz.v\ncall.i 100001 argc=0\npopz.v\nexit.i\n"
            "body: call.i " + std::to_string(probe) + " argc=0\npopz.v\nexit.i\n"
            "twice: push.d 0.0\nconv.d.v\npush.v " + V("m") + "\ncall.v argc=0\npopz.v\n"
            "push.d 0.0\nconv.d.v\npush.v " + V("m") + "\ncall.v argc=0\npopz.v\nexit.i\n",
            {{"body", 0}, {"twice", 0}});
    CScriptObject* const scopes[] = {m_fake.Struct(), m_fake.Struct()};
    for (CScriptObject* scope : scopes) {
        SCOPED_TRACE(scope == scopes[0] ? "an enclosed method" : "another one, made after it");
        want = scope;
        scoped = calls = 0;
        RValue m = MethodOf(100000, m_fake.Struct());
        Method_FromValue(&m)->enclosingScope = StructValue(scope);
        SetSelfVar("m", m);
        ASSERT_TRUE(Exec()) << LastMessage();
        EXPECT_EQ(calls, 4);
        EXPECT_EQ(scoped, 4);
    }
}

// A method's own locals struct, made for each call from one call.v site
// (the later calls run in the loop), goes back when the call returns; a
// released struct loses its class name. A body whose locals stay the
// caller's (flag bit 1) leaves each struct as it was.
TEST_F(MethodTest, OwnLocalsOfEachCallFromOneSiteAreReleased)
{
    static std::vector<CScriptObject*> seen;
    int32_t probe = -1;
    if (!Function_Find("qvt_own_locals", &probe)) {
        Function_Add("qvt_own_locals", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {
            seen.push_back(g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr);
        }, 0);
        Function_Find("qvt_own_locals", &probe);
    }
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept for the caller" : "own");
        seen.clear();
        m_loaded = false;
        m_image.Clear();
        Scripts("call.i 100001 argc=0\npopz.v\ncall.i 100001 argc=0\npopz.v\nexit.i\n"
                "body: push.d 5.0\nconv.d.v\npop.v.v local.a\ncall.i " + std::to_string(probe) +
                    " argc=0\npopz.v\nexit.i\n"
                "twice: push.d 0.0\nconv.d.v\npush.v " + V("m") + "\ncall.v argc=0\npopz.v\n"
                "push.d 0.0\nconv.d.v\npush.v " + V("m") + "\ncall.v argc=0\npopz.v\nexit.i\n",
                {{"body", 0, false, 1}, {"twice", 0}});
        if (keep) m_scripts[0].code->flags |= CODEFLAG_KEEP_CALLER_LOCALS;
        RValue m = MethodOf(100000, m_fake.Struct());
        SetSelfVar("m", m);
        ASSERT_TRUE(Exec()) << LastMessage();
        ASSERT_EQ(seen.size(), 4u);
        for (CScriptObject* locals : seen) ASSERT_NE(locals, nullptr);
        if (!keep) {
            // Each call's struct is gone once the call returned: the last one
            // is not reused by anything after it.
            EXPECT_EQ(seen.back()->className, nullptr);
            continue;
        }
        for (CScriptObject* locals : seen) {
            ASSERT_NE(locals->className, nullptr);
            EXPECT_STREQ(locals->className, "Locals");
            ASSERT_NE(locals->variables, nullptr);
            EXPECT_EQ(locals->variables->count, 1);
        }
    }
}

class MethodBodyTest : public vmtest::MethodVM {};

// A body whose code entry asks for an arguments object (flag bit 0) finds
// it in slot 0 of its locals struct, where the argument scope of nested
// bodies looks for it; other bodies get none.
TEST_F(MethodBodyTest, ArgumentsObjectForBodiesThatAskForIt)
{
    Scripts("exit.i\nargs: push.l.v $0$\nret.v\nplain: push.l.v $0$\nret.v\n",
            {{"args", 3, false, 1}, {"plain", 0, false, 1}});
    m_scripts[0].code->flags |= CODEFLAG_ARGUMENTS;
    RValue method = MethodOf(100000);
    CScriptMethod* m = Method_FromValue(&method);
    ASSERT_NE(m, nullptr);
    RValue args[2];
    RValue_SetReal(&args[0], 4);
    RValue_SetUndefined(&args[1]);
    RValue_SetString(&args[1], "x");
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_EQ(Method_CallWithArgs(m_self, m_other, &result, m, 2, args), 0) << LastMessage();
    ASSERT_EQ(result.kind, VALUE_OBJECT);
    CScriptObject* a = result.obj;
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->className, "Arguments");
    RValue out;
    RValue_SetUndefined(&out);
    JS_GetOwnProperty(a, &out, "length");
    EXPECT_EQ(out.real, 3) << "the declared count pads the call";
    Arguments_GetOwnProperty(a, &out, "0");
    EXPECT_EQ(out.real, 4);
    Arguments_GetOwnProperty(a, &out, "1");
    ASSERT_EQ(out.kind, VALUE_STRING);
    EXPECT_STREQ(RValue_StringText(&out), "x");
    RValue_Free(&out);
    Arguments_GetOwnProperty(a, &out, "2");
    EXPECT_EQ(out.kind, VALUE_UNDEFINED);
    JS_GetOwnProperty(a, &out, "callee");
    EXPECT_EQ(out.obj, m);
    RValue_Free(&result);
    RValue_Free(&args[1]);

    RValue plain = MethodOf(100001);
    RValue_SetUndefined(&result);
    EXPECT_THROW(Method_CallWithArgs(m_self, m_other, &result, Method_FromValue(&plain), 0, nullptr),
                 vmtest::ErrorStop);
    EXPECT_NE(std::string(LastMessage()).find("not set before reading it"), std::string::npos) << LastMessage();
    RValue_Free(&result);
}

// Static structs come from one place: whichever path asks first (a static
// variable of the running body, a method, static_get's lookup by id), every
// later path sees the same struct, made as a script's static struct.
// The native entry makes the struct a body's arguments object lives in
// even when the body declares no locals and is passed all its arguments.
TEST_F(MethodBodyTest, ArgumentsObjectWithoutDeclaredLocalsOrPadding)
{
    Scripts("exit.i\nbare: push.l.v $0$\nret.v\n", {{"bare", 1, false, 0}});
    m_scripts[0].code->flags |= CODEFLAG_ARGUMENTS;
    RValue method = MethodOf(100000);
    RValue arg = RValue_MakeReal(9);
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_EQ(Method_CallWithArgs(m_self, m_other, &result, Method_FromValue(&method), 1, &arg), 0) << LastMessage();
    ASSERT_EQ(result.kind, VALUE_OBJECT);
    ASSERT_NE(result.obj, nullptr);
    EXPECT_STREQ(result.obj->className, "Arguments");
    RValue out;
    RValue_SetUndefined(&out);
    Arguments_GetOwnProperty(result.obj, &out, "0");
    EXPECT_EQ(out.real, 9);
    RValue_Free(&result);
}

// A body whose locals stay the caller's (flag bit 1) keeps the struct the
// native entry made for it once the call returns.
TEST_F(MethodBodyTest, LocalsKeptForTheCallerOutliveTheCall)
{
    static CScriptObject* seen = nullptr;
    seen = nullptr;
    int32_t probe = -1;
    if (!Function_Find("qvt_keep_locals", &probe)) {
        Function_Add("qvt_keep_locals", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {
            seen = g_CurrentContext != nullptr ? VM_Locals(g_CurrentContext) : nullptr;
        }, 0);
        Function_Find("qvt_keep_locals", &probe);
    }
    Scripts("exit.i\nkeep: push.d 5.0\nconv.d.v\npop.v.v local.a\ncall.i " + std::to_string(probe) +
                " argc=0\npopz.v\nexit.i\n",
            {{"keep", 0, false, 1}});
    m_scripts[0].code->flags |= CODEFLAG_KEEP_CALLER_LOCALS;
    RValue method = MethodOf(100000);
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_EQ(Method_CallWithArgs(m_self, m_other, &result, Method_FromValue(&method), 0, nullptr), 0)
        << LastMessage();
    // Still the body's "Locals" struct with the local it stored (a released
    // one loses its class name and its variables).
    ASSERT_NE(seen, nullptr);
    ASSERT_NE(seen->className, nullptr);
    EXPECT_STREQ(seen->className, "Locals");
    ASSERT_NE(seen->variables, nullptr);
    EXPECT_EQ(seen->variables->count, 1);
}

TEST_F(MethodBodyTest, StaticStructsComeFromOneSource)
{
    const int32_t x = Variable_GetOrAddSlot("x");
    Scripts("exit.i\nbody: push.d 5.0\npop.v.d $" + std::to_string(x) + "$ scope=static\nexit.i\n"
            "other: exit.i\n",
            {{"body", 0}, {"other", 0}});
    // The body stores a static variable before anything else asked.
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_NO_THROW(VM_Exec(m_scripts[0].code, m_self, m_other, &result, nullptr, 0, nullptr)) << LastMessage();
    CScriptObject* st = m_scripts[0].code->staticStruct;
    ASSERT_NE(st, nullptr);
    EXPECT_STREQ(st->className, "qvl_Script_body");
    EXPECT_EQ(st->prototype, Struct_GetRootPrototype());
    ASSERT_NE(st->FindOwnSlot(x), nullptr);
    EXPECT_EQ(st->FindOwnSlot(x)->real, 5);
    EXPECT_EQ(Static_GetStruct(100000), st);
    EXPECT_EQ(m_scripts[0].staticStruct, st);
    RValue method = MethodOf(100000);
    EXPECT_EQ(Method_FromValue(&method)->staticStruct, st);

    // By id first: made for the record, and its body shares it.
    CScriptObject* second = Static_GetStruct(100001);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, st);
    EXPECT_EQ(Static_GetStruct(100001), second);
    EXPECT_EQ(m_scripts[1].code->staticStruct, second);
    EXPECT_STREQ(second->className, "qvl_Script_other");
    // A record without a body still has one; ids below 100000 and ids that
    // name neither a record nor a code entry have none.
    CScript bare;
    m_table[1] = &bare;
    Script_SetTable(static_cast<int32_t>(m_table.size()), m_table.data(), m_names.data());
    CScriptObject* third = Static_GetStruct(100001);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(bare.staticStruct, third);
    EXPECT_EQ(Static_GetStruct(100001), third);
    EXPECT_EQ(Static_GetStruct(99999), nullptr);
    EXPECT_EQ(Static_GetStruct(100000 + 777777), nullptr);
    // Past the table the id names a code entry by its code index.
    EXPECT_EQ(Static_GetStruct(100000 + m_scripts[0].code->codeIndex), st);
    EXPECT_TRUE(g_Messages.empty()) << LastMessage();
}

} // namespace
