// call.v: function values called from assembled programs, the receiver
// rules for self and other, padding, stack balance and the error texts.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <functional>
#include <vector>

#include <string>

#include "tests/vm/MethodFixture.h"
#include "tests/vm/CallerLocals.h"
#include "tests/vm/TestSupport.h"
#include "Platform/OutputChannel.h"
#include "vm/GC.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VMExec.h"

namespace {

using vmtest::g_Calls;
using vmtest::g_Messages;

class Callv : public vmtest::MethodVM {
protected:
    void SetUp() override
    {
        MethodVM::SetUp();
        m_target = m_fake.Add(100003, 1);
        m_receiverStruct = m_fake.Struct();
        m_boundStruct = m_fake.Struct();
    }
    std::string WhoCall() const { return "call.i " + std::to_string(who) + " argc=0\n"; }

    CScriptObject* m_target = nullptr;
    CScriptObject* m_receiverStruct = nullptr;
    CScriptObject* m_boundStruct = nullptr;
};

using vmtest::StructValue;

// Every row of the receiver table, for script methods (the body records the
// self and other it runs with) and builtin methods.
TEST_F(Callv, ReceiverDecidesSelfAndOther)
{
    Scripts("push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=0\npopz.v\nexit.i\n"
            "body: " + WhoCall() + "popz.v\nexit.i\n",
            {{"body", 0}});
    CScriptObject* const cs = m_self;
    CScriptObject* const co = m_other;
    RValue number = RValue_MakeReal(4);
    RValue structValue = StructValue(m_receiverStruct);
    RValue ref;
    RValue_SetRef(&ref, REFTAG_INSTANCE, 100003);
    RValue deadRef;
    RValue_SetRef(&deadRef, REFTAG_INSTANCE, 123456);
    RValue text;
    RValue_InitString(&text, "not an object");
    RValue livePointer;
    livePointer.ptr = m_receiverStruct;
    livePointer.flags = 0;
    livePointer.kind = VALUE_PTR;
    // A pointer that is no object of the engine is never taken for one.
    int notAnObject = 0;
    RValue deadPointer = livePointer;
    deadPointer.ptr = &notAnObject;

    enum Callee { ScriptBound, ScriptUnbound, ScriptId, BuiltinBound, BuiltinUnbound, BuiltinId };
    struct Case {
        const char* name;
        Callee callee;
        const RValue* receiver;
        bool option;
        CScriptObject* self;
        CScriptObject* other;
    } cases[] = {
        {"script bound, option off", ScriptBound, &structValue, false, m_boundStruct, co},
        {"script bound, number", ScriptBound, &number, true, m_boundStruct, cs},
        {"script bound, struct", ScriptBound, &structValue, true, m_boundStruct, m_receiverStruct},
        {"script bound, ref", ScriptBound, &ref, true, m_boundStruct, m_target},
        {"script bound, ref to nothing", ScriptBound, &deadRef, true, m_boundStruct, cs},
        {"script bound, string", ScriptBound, &text, true, m_boundStruct, co},
        {"script unbound, number", ScriptUnbound, &number, true, cs, cs},
        {"script unbound, number, option off", ScriptUnbound, &number, false, cs, co},
        {"script unbound, struct", ScriptUnbound, &structValue, true, m_receiverStruct, cs},
        {"script unbound, ref", ScriptUnbound, &ref, true, m_target, cs},
        {"script unbound, ref to nothing", ScriptUnbound, &deadRef, true, cs, cs},
        {"script unbound, string", ScriptUnbound, &text, true, nullptr, cs},
        {"script unbound, live pointer", ScriptUnbound, &livePointer, true, m_receiverStruct, cs},
        {"script unbound, dead pointer", ScriptUnbound, &deadPointer, true, nullptr, cs},
        {"script bound, dead pointer", ScriptBound, &deadPointer, true, m_boundStruct, co},
        {"builtin unbound, dead pointer", BuiltinUnbound, &deadPointer, true, cs, co},
        {"script id, struct", ScriptId, &structValue, true, m_receiverStruct, co},
        {"builtin bound", BuiltinBound, &number, true, m_boundStruct, cs},
        {"builtin unbound, number", BuiltinUnbound, &number, true, cs, cs},
        {"builtin unbound, struct", BuiltinUnbound, &structValue, false, m_receiverStruct, cs},
        {"builtin unbound, ref", BuiltinUnbound, &ref, true, m_target, cs},
        {"builtin unbound, string", BuiltinUnbound, &text, true, cs, co},
        {"builtin id, number", BuiltinId, &number, true, cs, cs},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_MethodOtherOption = c.option;
        RValue callee;
        switch (c.callee) {
        case ScriptBound: callee = MethodOf(100000, m_boundStruct); break;
        case ScriptUnbound: callee = MethodOf(100000); break;
        case ScriptId: callee = RValue_MakeReal(100000); break;
        case BuiltinBound: callee = MethodOf(who, m_boundStruct); break;
        case BuiltinUnbound: callee = MethodOf(who); break;
        case BuiltinId: callee = RValue_MakeReal(who); break;
        }
        SetSelfVar("m", callee);
        SetSelfVar("r", *c.receiver);
        g_Calls.clear();
        ASSERT_TRUE(Exec()) << LastMessage();
        ASSERT_EQ(g_Calls.size(), 1u);
        EXPECT_EQ(g_Calls[0].self, c.self);
        EXPECT_EQ(g_Calls[0].other, c.other);
    }
    RValue_Free(&text);
}

// A failed ref lookup of a builtin method is reported with its index.
TEST_F(Callv, BuiltinMethodOnAMissingInstanceIsReported)
{
    RValue ref;
    RValue_SetRef(&ref, REFTAG_INSTANCE, 123456);
    SetSelfVar("r", ref);
    SetSelfVar("m", MethodOf(who));
    EXPECT_FALSE(Exec("push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=0\npopz.v\nexit.i\n"));
    EXPECT_STREQ(LastMessage(), "Unable to get object for index 123456\n");
}

// Arguments arrive in order, a ret.v leaves one value in place of callee,
// receiver and arguments (the int below them is intact), and the result is
// the callee's return value.
TEST_F(Callv, ArgumentsResultAndStackBalance)
{
    const int32_t a1 = Variable_BuiltIn_Find("argument1");
    ASSERT_GE(a1, 0);
    Scripts("push.i 77\n" + Num(30) + Num(20) + Num(10) +
                "push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=3\npop.v.v " + V("out") + "\nconv.i.v\nret.v\n"
                "body: push.v $" + std::to_string(a1) + "$ scope=argument\nret.v\n",
            {{"body", 3}});
    SetSelfVar("m", MethodOf(100000));
    SetSelfVar("r", RValue_MakeReal(1));
    ASSERT_TRUE(Exec()) << LastMessage();
    EXPECT_EQ(RValue_GetReal(&m_result), 77.0);
    const RValue* out = m_self->FindOwnSlot(Variable_GetOrAddSlot("out"));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->real, 20.0);

    // The same through a builtin: one value left, the int below intact.
    RValue_Free(&m_result);
    m_loaded = false;
    m_image.Clear();
    SetSelfVar("m", MethodOf(who));
    ASSERT_TRUE(Exec("push.i 77\n" + Num(30) + Num(20) +
                     "push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=2\npop.v.v " + V("out") + "\nconv.i.v\nret.v\n"))
        << LastMessage();
    EXPECT_EQ(RValue_GetReal(&m_result), 77.0);
    ASSERT_EQ(g_Calls.size(), 1u);
    ASSERT_EQ(g_Calls[0].args.size(), 2u);
    EXPECT_EQ(g_Calls[0].args[0].real, 20.0);
    EXPECT_EQ(g_Calls[0].args[1].real, 30.0);
}

// A method whose "length" is 3, called with one argument, sees three, the
// missing two undefined.
TEST_F(Callv, LengthPadsMissingArguments)
{
    const int32_t a2 = Variable_BuiltIn_Find("argument2");
    Scripts(Num(5) + "push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=1\nret.v\n"
                     "body: call.i " + std::to_string(argn) + " argc=0\npop.v.v " + V("count") + "\n"
                     "push.v $" + std::to_string(a2) + "$ scope=argument\nret.v\n",
            {{"body", 1}});
    RValue m = MethodOf(100000);
    Method_FromValue(&m)->AddRealAt(Variable_GetOrAddSlot("length"), 3);
    SetSelfVar("m", m);
    SetSelfVar("r", RValue_MakeReal(1));
    ASSERT_TRUE(Exec()) << LastMessage();
    EXPECT_EQ(m_result.kind, VALUE_UNDEFINED);
    const RValue* count = m_self->FindOwnSlot(Variable_GetOrAddSlot("count"));
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(count->real, 3.0);
}

// The "length" a call finds is kept for the next call of the same method:
// a change of the method's variables between the calls must be seen, also
// when another variable takes the slot "length" had.
TEST_F(Callv, LengthFollowsTheMethodsVariablesBetweenCalls)
{
    const int32_t length = Variable_GetOrAddSlot("length");
    Scripts(Num(5) + "push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=1\nret.v\n"
                     "body: call.i " + std::to_string(argn) + " argc=0\npop.v.v " + V("count") + "\nexit.i\n",
            {{"body", 1}});
    RValue m = MethodOf(100000);
    CScriptMethod* const method = Method_FromValue(&m);
    ASSERT_NE(method, nullptr);
    method->AddRealAt(length, 1);
    SetSelfVar("m", m);
    SetSelfVar("r", RValue_MakeReal(1));
    const int32_t count = Variable_GetOrAddSlot("count");
    struct Case {
        const char* name;
        std::function<void()> change;
        double count;
    } cases[] = {
        // Asking for no more than the call gives: the site keeps the method
        // (the handler's first run, then the loop's).
        {"length 1", [] {}, 1},
        {"length 1 again", [] {}, 1},
        {"length set to an int32 2 in place", [&] { *method->FindOwnSlot(length) = RValue_MakeInt32(2); }, 2},
        {"length back to 1", [&] { *method->FindOwnSlot(length) = RValue_MakeReal(1); }, 1},
        {"length set to 3 in place", [&] { method->FindOwnSlot(length)->real = 3; }, 3},
        {"length set to 4 in place", [&] { method->FindOwnSlot(length)->real = 4; }, 4},
        {"length removed, its slot taken by a 6", [&] {
             const RValue* old = method->FindOwnSlot(length);
             method->RemoveVariable(length);
             for (int k = 0; k < 64; ++k) {
                 const int32_t id = Variable_GetOrAddSlot(("callv_fill" + std::to_string(k)).c_str());
                 if (method->AddRealAt(id, 6) == old) return;
             }
             ADD_FAILURE() << "no variable took the old slot";
         }, 1},
        {"length made again: 2", [&] { method->AddRealAt(length, 2); }, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.change();
        ASSERT_TRUE(Exec()) << LastMessage();
        const RValue* seen = m_self->FindOwnSlot(count);
        ASSERT_NE(seen, nullptr);
        EXPECT_EQ(seen->real, c.count);
    }
}

TEST_F(Callv, BadTargetsAreReported)
{
    Scripts("push.v " + V("r") + "\npush.v " + V("c") + "\ncall.v argc=0\npopz.v\nexit.i\nctor: exit.i\n",
            {{"ctor", 0, true}});
    RValue text;
    RValue_InitString(&text, "f");
    struct Case {
        const char* name;
        RValue callee;
        const char* message;
    } cases[] = {
        {"string", text, "Invalid callv target #2"},
        {"unknown id", RValue_MakeReal(99999), "attempting to call invalid function with script index 99999"},
        {"script past the table", RValue_MakeReal(100001),
         "attempting to call invalid function with script index 100001"},
        {"constructor called directly", RValue_MakeReal(100000),
         "calling a constructor directly - constructors should only be called using new"},
    };
    SetSelfVar("r", RValue_MakeReal(1));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        RValue* slot = m_self->GetOrAddSlot(Variable_GetOrAddSlot("c"));
        RValue_Free(slot);
        *slot = c.callee;
        RValue_AddRef(slot, &c.callee);
        EXPECT_FALSE(Exec());
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_EQ(g_Messages[0], c.message);
    }
    RValue_Free(&text);

    // An unset callee (a builtin's result here) throws a reference error.
    g_Messages.clear();
    m_loaded = false;
    m_image.Clear();
    int32_t unsetId = -1;
    if (!Function_Find("qvt_unset", &unsetId)) {
        Function_Add("qvt_unset", [](RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetUnset(&r); }, 0);
        Function_Find("qvt_unset", &unsetId);
    }
    EXPECT_FALSE(Exec("push.v " + V("r") + "\ncall.i " + std::to_string(unsetId) + " argc=0\ncall.v argc=0\nexit.i\n"));
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_EQ(g_Messages[0], "Invalid callv target");
}

// An unset global named like a function reads as a method of it, which
// callv then calls.
TEST_F(Callv, UnsetGlobalNamedLikeAFunctionIsAMethod)
{
    const int32_t slot = Variable_GetOrAddSlot("qvt_who");
    ASSERT_TRUE(Exec("push.d 1.0\nconv.d.v\npush.v $" + std::to_string(slot) +
                     "$ scope=global\ncall.v argc=0\npopz.v\n"
                     "push.v $" + std::to_string(slot) + "$ scope=global\nret.v\n"))
        << LastMessage();
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].self, m_self);
    CScriptMethod* m = Method_FromValue(&m_result);
    ASSERT_NE(m, nullptr);
    EXPECT_STREQ(m->name, "qvt_who");
    // The global itself stays unset.
    const RValue* held = g_GlobalObject->FindOwnSlot(slot);
    EXPECT_TRUE(held == nullptr || (held->kind & KIND_MASK) == VALUE_UNSET);
}

} // namespace

namespace {

// When the error does not stop the run, a bad callee still takes its
// receiver and arguments with it and leaves one undefined value, so the
// stack below stays as it was.
TEST_F(Callv, ABadTargetLeavesTheStackBalanced)
{
    static std::vector<std::string> reported;
    reported.clear();
    VM_SetErrorThrowHook([](const VMErrorReport& r) { reported.emplace_back(r.message); }, [] { return true; });
    ASSERT_TRUE(Exec("push.i 55\n" + Num(1) + "push.s \"arg\"\nconv.s.v\n" + Num(2) +
                     "push.s \"f\"\nconv.s.v\ncall.v argc=2\npop.v.v " + V("out") + "\nconv.i.v\nret.v\n"))
        << LastMessage();
    EXPECT_EQ(reported, (std::vector<std::string>{"Invalid callv target #2"}));
    EXPECT_EQ(RValue_GetReal(&m_result), 55.0);
    const RValue* out = m_self->FindOwnSlot(Variable_GetOrAddSlot("out"));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->kind, VALUE_UNDEFINED);
}

} // namespace

namespace {

// Forwards to DoCall: being another handler, it makes the loop keep every
// call.v on the handler, which is what the loop's own method entry must
// agree with.
QV_HANDLER(CallvThroughTheHandler) { return DoCall(word, sp, operand, ctx); }

// What a test keeps alive through a collection (the fake instances and
// structs are no roots of their own).
std::vector<CScriptObject*> g_Kept;
void PushKept()
{
    for (CScriptObject* o : g_Kept) GC_PushRoot(o);
}

// Three call.v sites run a method taken from a struct: `s.f(5)` with s
// held in a local of a body of its own (push.l.v; dup.v; push.v s.f;
// call.v), the same with s read from self (push.v s; dup.v; ...), and one
// with callee and receiver read from variables (`m` holding what s.f
// holds, receiver `r` = s). Each step
// changes what the sites meet and runs the same loaded program again, so
// the sites' caches are those of the step before. Run once with the loop
// entering the bodies and once through the handler: both must give the
// table's results.
TEST_F(Callv, MethodSitesFollowWhatTheyCall)
{
    const int32_t a0 = Variable_BuiltIn_Find("argument0");
    ASSERT_GE(a0, 0);
    const std::string arg0 = "push.v $" + std::to_string(a0) + "$ scope=argument\n";
    const int32_t f = Variable_GetOrAddSlot("f");
    const std::string local = "$" + std::to_string(Variable_GetOrAddSlot("callv_held")) + "$ scope=local";
    const std::string program =
        "push.v " + V("s") + "\ncall.i 100004 argc=1\npop.v.v " + V("out3") + "\n" +
        Num(5) + "push.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(f) + "$ scope=instance\n"
        "call.v argc=1\npop.v.v " + V("out1") + "\n" +
        Num(6) + "push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=1\npop.v.v " + V("out2") + "\nexit.i\n"
        "a: " + WhoCall() + "popz.v\n" + arg0 + "ret.v\n"
        "b: " + WhoCall() + "popz.v\n" + Num(100) + arg0 + "add.v.v\nret.v\n"
        "two: call.i " + std::to_string(argn) + " argc=0\nret.v\n"
        "ctor: " + Num(7) + "ret.v\n"
        "held: " + arg0 + "pop.v.v " + local + "\n" + Num(5) + "push.l.v " + local + "\ndup.v\npush.v $" +
        std::to_string(f) + "$ scope=instance\ncall.v argc=1\nret.v\n";
    CScriptObject* const otherStruct = m_fake.Struct();
    CScriptObject* const rebound = m_fake.Struct();
    CScriptObject* const emptyStruct = m_fake.Struct();
    CScriptObject* sameShape = m_fake.Struct();
    g_Kept = {m_self, m_other, m_target, m_receiverStruct, m_boundStruct, otherStruct, rebound, emptyStruct, sameShape};
    const char* const notSet = "Variable <unknown_object>.f(100000, -2147483648) not set before reading it.";
    GC_AddRootProvider(PushKept);
    for (VMHandler call : {static_cast<VMHandler>(DoCall), static_cast<VMHandler>(CallvThroughTheHandler)}) {
        const bool inLoop = call == static_cast<VMHandler>(DoCall);
        SCOPED_TRACE(inLoop ? "entered by the loop" : "through the handler");
        g_VMBaseHandlers[VMH_CALL] = call;
        m_loaded = false;
        m_image.Clear();
        Scripts(program, {{"a", 1}, {"b", 1}, {"two", 2}, {"ctor", 0, true}, {"held", 1, false, 1}});
        CScriptObject* s = m_receiverStruct;
        // What the sites call: s.f, and m and r beside it.
        auto hold = [&](const RValue& method) {
            RValue* slot = s->GetOrAddSlot(f);
            RValue_Copy(slot, &method);
            SetSelfVar("m", method);
            SetSelfVar("s", StructValue(s));
            SetSelfVar("r", StructValue(s));
        };
        RValue kept = RValue_MakeUndefined(); // the method changed in place
        const int32_t length = Variable_GetOrAddSlot("length");
        struct Step {
            const char* name;
            std::function<void()> change;
            double out1, out2;           // the results (the argument count for `who` and `two`)
            CScriptObject *self, *other; // of the body's calls (null: no body records)
            const char* error;
        } steps[] = {
            {"unbound a", [&] { hold(MethodOf(100000)); }, 5, 6, m_receiverStruct, m_self, nullptr},
            {"the same again", [] {}, 5, 6, m_receiverStruct, m_self, nullptr},
            {"replaced by b", [&] { hold(MethodOf(100001)); }, 105, 106, m_receiverStruct, m_self, nullptr},
            {"replaced by a builtin", [&] { hold(MethodOf(who)); }, 1, 1, m_receiverStruct, m_self, nullptr},
            {"a bound", [&] { kept = MethodOf(100000, m_boundStruct); hold(kept); }, 5, 6, m_boundStruct,
             m_receiverStruct, nullptr},
            {"rebound in place", [&] { Method_Bind(Method_FromValue(&kept), rebound); }, 5, 6, rebound,
             m_receiverStruct, nullptr},
            {"on another struct", [&] { s = otherStruct; hold(kept); }, 5, 6, rebound, otherStruct, nullptr},
            {"a function id", [&] { hold(RValue_MakeReal(100001)); }, 105, 106, otherStruct, m_other, nullptr},
            // What a record freed and made into another method looks like to
            // a site: the same address, another script, a new map stamp.
            {"the record made another method", [&] {
                 CScriptMethod* const m = Method_FromValue(&kept);
                 m->script = m_table[1];
                 m->RemoveVariable(length);
                 m->AddRealAt(length, 1);
                 hold(kept);
             }, 105, 106, rebound, otherStruct, nullptr},
            {"collected and made again", [&] {
                 RValue_Free(&kept);
                 kept = RValue_MakeUndefined();
                 hold(RValue_MakeUndefined());
                 GC_CollectAll();
                 kept = MethodOf(100000, m_boundStruct);
                 hold(kept);
             }, 5, 6, m_boundStruct, otherStruct, nullptr},
            // Made like the struct before it: the same names in the same order.
            {"on a struct of the same shape", [&] { s = sameShape; hold(kept); }, 5, 6, m_boundStruct, sameShape,
             nullptr},
            {"f removed from the struct", [&] { s->RemoveVariable(f); }, 0, 0, nullptr, nullptr, notSet},
            {"f back, unbound", [&] { hold(MethodOf(100000)); }, 5, 6, sameShape, m_self, nullptr},
            // The struct the sites found f in goes; one made after the
            // collection may take its record, holding another method.
            {"the struct collected, another made", [&] {
                 hold(RValue_MakeUndefined());
                 s = otherStruct;
                 hold(RValue_MakeUndefined());
                 g_Kept.pop_back();
                 GC_CollectAll();
                 sameShape = m_fake.Struct();
                 g_Kept.push_back(sameShape);
                 s = sameShape;
                 hold(MethodOf(100001));
             }, 105, 106, sameShape, m_self, nullptr},
            {"a struct with no variables", [&] { SetSelfVar("s", StructValue(emptyStruct)); }, 0, 0, nullptr, nullptr,
             notSet},
            {"a number in place of the struct", [&] { SetSelfVar("s", RValue_MakeReal(3)); }, 0, 0, nullptr, nullptr,
             "Unable to find instance for object index 3"},
            {"the struct again", [&] { hold(MethodOf(100001)); }, 105, 106, sameShape, m_self, nullptr},
            // "length" 0 asks for nothing: the declared count pads.
            {"declares two, given one", [&] {
                 RValue two = MethodOf(100002);
                 Method_FromValue(&two)->FindOwnSlot(length)->real = 0;
                 hold(two);
             }, 2, 2, nullptr, nullptr, nullptr},
            // Entered once as `new` enters it, then called directly.
            {"a constructor under new", [&] { hold(MethodOf(100003)); g_Constructing = 1; }, 7, 7, nullptr, nullptr,
             nullptr},
            {"a constructor", [&] { g_Constructing = 0; }, 0, 0, nullptr, nullptr,
             "calling a constructor directly - constructors should only be called using new"},
        };
        for (const Step& step : steps) {
            SCOPED_TRACE(step.name);
            step.change();
            g_Calls.clear();
            g_Messages.clear();
            const bool ran = Exec();
            if (step.error != nullptr) {
                ASSERT_FALSE(g_Messages.empty());
                EXPECT_EQ(g_Messages[0], step.error);
                continue;
            }
            ASSERT_TRUE(ran) << LastMessage();
            const RValue* out1 = m_self->FindOwnSlot(Variable_GetOrAddSlot("out1"));
            const RValue* out2 = m_self->FindOwnSlot(Variable_GetOrAddSlot("out2"));
            const RValue* out3 = m_self->FindOwnSlot(Variable_GetOrAddSlot("out3"));
            ASSERT_TRUE(out1 != nullptr && out2 != nullptr && out3 != nullptr);
            EXPECT_EQ(out1->real, step.out1);
            EXPECT_EQ(out2->real, step.out2);
            EXPECT_EQ(out3->real, step.out1);
            if (step.self == nullptr) continue;
            ASSERT_EQ(g_Calls.size(), 3u);
            // Arrays a script body makes or writes are its self's; a builtin
            // called as the method runs in no body of its own.
            const bool body = std::string(step.name) != "replaced by a builtin";
            for (const vmtest::Call& c : g_Calls) {
                EXPECT_EQ(c.self, step.self);
                EXPECT_EQ(c.other, step.other);
                if (body) EXPECT_EQ(c.arrayOwner, reinterpret_cast<int64_t>(step.self));
            }
        }
        RValue_Free(&kept);
    }
    GC_RemoveRootProvider(PushKept);
    g_VMBaseHandlers[VMH_CALL] = DoCall;
}

// The loop's entry of a method body is the handler's: a struct's method
// called in a loop keeps its struct's count right, and so does one whose
// body needs a locals struct (made and released per call), whichever way
// the call runs.
TEST_F(Callv, MethodWithLocalsCalledInALoop)
{
    const int32_t a0 = Variable_BuiltIn_Find("argument0");
    const std::string arg0 = "push.v $" + std::to_string(a0) + "$ scope=argument\n";
    const std::string i = V("callv_i");
    const std::string t = "$" + std::to_string(Variable_GetOrAddSlot("callv_t")) + "$ scope=local";
    const int32_t f = Variable_GetOrAddSlot("f");
    // for (i = 0; i < 50; i++) out = s.f(i); f(a) { var t = a * 2; self.x = self.x + t; return t; }
    const std::string program =
        "push.i.e 0\npop.v.i " + i + "\n"
        "loop: push.v " + i + "\npush.i 50\nset.i.v imm=0x100\nbf done\n"
        "push.v " + i + "\npush.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(f) +
        "$ scope=instance\ncall.v argc=1\npop.v.v " + V("out") + "\n"
        "push.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\nb loop\n"
        "done: exit.i\n"
        "f: " + arg0 + Num(2) + "mul.v.v\npop.v.v " + t + "\npush.v $" +
        std::to_string(Variable_GetOrAddSlot("x")) + "$ scope=self\npush.l.v " + t + "\nadd.v.v\npop.v.v $" +
        std::to_string(Variable_GetOrAddSlot("x")) + "$ scope=self\npush.l.v " + t + "\nret.v\n";
    for (VMHandler call : {static_cast<VMHandler>(DoCall), static_cast<VMHandler>(CallvThroughTheHandler)}) {
        SCOPED_TRACE(call == static_cast<VMHandler>(DoCall) ? "entered by the loop" : "through the handler");
        g_VMBaseHandlers[VMH_CALL] = call;
        m_loaded = false;
        m_image.Clear();
        Scripts(program, {{"f", 1, false, 1}});
        CScriptObject* const s = m_receiverStruct;
        s->AddRealAt(Variable_GetOrAddSlot("x"), 0);
        RValue m = MethodOf(100000);
        RValue_Copy(s->GetOrAddSlot(f), &m);
        SetSelfVar("s", StructValue(s));
        ASSERT_TRUE(Exec()) << LastMessage();
        EXPECT_EQ(s->FindOwnSlot(Variable_GetOrAddSlot("x"))->real, 2.0 * 49 * 50 / 2);
        EXPECT_EQ(m_self->FindOwnSlot(Variable_GetOrAddSlot("out"))->real, 98.0);
        RValue_Free(&m);
    }
    g_VMBaseHandlers[VMH_CALL] = DoCall;
}

// A script body with two arguments calls s.f(i) four times (the first by
// the handler, the rest entered by the loop), and reads both of its own
// arguments after each return: caller(5, 7) adds 5 * 10 + 7 each time and
// returns its second argument.
TEST_F(Callv, CallersArgumentsAfterEachMethodReturn)
{
    const std::string arg0 = "push.v $" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument\n";
    const std::string arg1 = "push.v $" + std::to_string(Variable_BuiltIn_Find("argument1")) + "$ scope=argument\n";
    const std::string i = V("callv_argi");
    const std::string sum = V("callv_argsum");
    const int32_t f = Variable_GetOrAddSlot("f");
    Scripts(Num(7) + Num(5) + "call.i 100000 argc=2\nret.v\n"
            "caller: push.i.e 0\npop.v.i " + i + "\n" + Num(0) + "pop.v.v " + sum + "\n"
            "loop: push.v " + i + "\npush.i 4\nset.i.v imm=0x100\nbf done\n"
            "push.v " + i + "\npush.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(f) +
                "$ scope=instance\ncall.v argc=1\npopz.v\n"
            "push.v " + sum + "\n" + arg0 + Num(10) + "mul.v.v\nadd.v.v\n" + arg1 + "add.v.v\npop.v.v " + sum + "\n"
            "push.v " + i + "\npush.i.e 1\nadd.i.v\npop.v.v " + i + "\nb loop\n"
            "done: " + arg1 + "ret.v\n"
            "f: " + arg0 + "ret.v\n",
            {{"caller", 2}, {"f", 1}});
    RValue m = MethodOf(100001);
    RValue_Copy(m_receiverStruct->GetOrAddSlot(f), &m);
    SetSelfVar("s", StructValue(m_receiverStruct));
    ASSERT_TRUE(Exec()) << LastMessage();
    EXPECT_EQ(RValue_ToReal(&m_result), 7.0);
    const RValue* const out = m_self->FindOwnSlot(Variable_GetOrAddSlot("callv_argsum"));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(RValue_ToReal(out), 4 * 57.0);
    RValue_Free(&m);
}

// A method that calls itself through its struct 400 deep: the value stack
// grows under the calls (the loop leaves a call without room to the
// handler), and every level returns its own result.
TEST_F(Callv, MethodRecursionGrowsTheStack)
{
    const int32_t a0 = Variable_BuiltIn_Find("argument0");
    const std::string arg0 = "push.v $" + std::to_string(a0) + "$ scope=argument\n";
    const int32_t f = Variable_GetOrAddSlot("f");
    const std::string sf = "push.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(f) + "$ scope=instance\n";
    // f(n) { if (n < 1) return 0; return s.f(n - 1) + 1; }, called as s.f(400)
    Scripts(Num(400) + sf + "call.v argc=1\nret.v\n"
            "f: " + arg0 + "push.i 1\nset.i.v imm=0x100\nbf deeper\n" + Num(0) + "ret.v\n"
            "deeper: " + arg0 + "push.i 1\nsub.i.v\n" + sf + "call.v argc=1\n" + Num(1) + "add.v.v\nret.v\n",
            {{"f", 1}});
    RValue m = MethodOf(100000);
    RValue_Copy(m_receiverStruct->GetOrAddSlot(f), &m);
    SetSelfVar("s", StructValue(m_receiverStruct));
    // The body runs on the struct: it finds itself there as s too.
    const RValue itself = StructValue(m_receiverStruct);
    RValue_Copy(m_receiverStruct->GetOrAddSlot(Variable_GetOrAddSlot("s")), &itself);
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(Exec()) << LastMessage();
        EXPECT_EQ(RValue_GetReal(&m_result), 400.0);
    }
}

// dup.v; push.v self.g; call.v calls self's g on the duplicated receiver:
// only a field of the struct on the stack top is read from that struct,
// whether the receiver was pushed from self or from a local.
TEST_F(Callv, OnlyAFieldOfTheStackTopIsReadFromIt)
{
    const int32_t g = Variable_GetOrAddSlot("g");
    const int32_t a0 = Variable_BuiltIn_Find("argument0");
    const std::string local = "$" + std::to_string(Variable_GetOrAddSlot("callv_held")) + "$ scope=local";
    // Both bodies entered first, so that the loop would enter either.
    Scripts("call.i 100000 argc=0\npopz.v\ncall.i 100001 argc=0\npopz.v\n"
            "push.v " + V("s") + "\ndup.v\npush.v " + V("g") + "\ncall.v argc=0\npop.v.v " + V("out") +
                "\npopz.v\n"
                "push.v " + V("s") + "\ncall.i 100002 argc=1\npop.v.v " + V("out2") + "\nexit.i\n"
                "seven: " + Num(7) + "ret.v\n"
                "eight: " + Num(8) + "ret.v\n"
                "held: push.v $" + std::to_string(a0) + "$ scope=argument\npop.v.v " + local + "\npush.l.v " +
                local + "\ndup.v\npush.v " + V("g") + "\ncall.v argc=0\npop.v.v " + V("out3") +
                "\npopz.v\npush.v " + V("out3") + "\nret.v\n",
            {{"seven", 0}, {"eight", 0}, {"held", 1, false, 1}});
    SetSelfVar("g", MethodOf(100000));
    RValue eight = MethodOf(100001);
    RValue_Copy(m_receiverStruct->GetOrAddSlot(g), &eight);
    SetSelfVar("s", StructValue(m_receiverStruct));
    for (int run = 0; run < 2; ++run) {
        ASSERT_TRUE(Exec()) << LastMessage();
        EXPECT_EQ(m_self->FindOwnSlot(Variable_GetOrAddSlot("out"))->real, 7.0);
        EXPECT_EQ(m_self->FindOwnSlot(Variable_GetOrAddSlot("out2"))->real, 7.0);
    }
}

// Moves the calling body's local callv_x to a new slot: x goes, a new
// variable (another each call) takes the slot x had, and x comes back as 7.
int32_t g_MovedCount = 0;
void F_MoveCallersX(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    CScriptObject* const locals = vmtest::CallersLocals();
    if (locals == nullptr) return;
    const int32_t x = Variable_GetOrAddSlot("callv_x");
    locals->RemoveVariable(x);
    locals->AddRealAt(Variable_GetOrAddSlot(("callv_taker" + std::to_string(g_MovedCount++)).c_str()), 9.0);
    locals->AddRealAt(x, 7.0);
}

// A caller whose locals are a struct keeps the slot of x, then calls a body
// that moves x in that struct: by s.m() entered first by the handler, then
// by the loop, then as a script call. After each call x + 1 must read the
// moved x (8 every time), never the slot x had before the call.
TEST_F(Callv, CalleeMovingACallersLocalIsSeenAfterTheReturn)
{
    const int32_t move = vmtest::RegisterBuiltin("@@callv_move_callers_x@@", F_MoveCallersX, 0);
    const int32_t f = Variable_GetOrAddSlot("f");
    const std::string x = "$" + std::to_string(Variable_GetOrAddSlot("callv_x")) + "$ scope=local";
    const std::string held = "$" + std::to_string(Variable_GetOrAddSlot("callv_held")) + "$ scope=local";
    const std::string bump = "push.l.v " + x + "\npush.i.e 1\nadd.i.v\npop.v.v " + x + "\n";
    const std::string method = "push.l.v " + held + "\ndup.v\npush.v $" + std::to_string(f) +
                               "$ scope=instance\ncall.v argc=0\npopz.v\n";
    auto keep = [&](const char* out) { return "push.l.v " + x + "\npop.v.v " + V(out) + "\n"; };
    Scripts("call.i 100000 argc=0\npopz.v\nexit.i\n"
            "caller: push.v " + V("s") + "\npop.v.v " + held + "\n" + Num(5) + "pop.v.v " + x + "\n" + bump +
                method + bump + keep("callv_out1") + method + bump + keep("callv_out2") +
                "call.i 100001 argc=0\npopz.v\n" + bump + keep("callv_out3") + "push.l.v " + x + "\nret.v\n"
                "moves: call.i " + std::to_string(move) + " argc=0\npopz.v\nexit.i\n",
            {{"caller", 0, false, 2}, {"moves", 0}});
    RValue m = MethodOf(100001);
    RValue_Copy(m_receiverStruct->GetOrAddSlot(f), &m);
    SetSelfVar("s", StructValue(m_receiverStruct));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        g_MovedCount = 0;
        ASSERT_TRUE(Exec()) << LastMessage();
        EXPECT_EQ(g_MovedCount, 3);
        for (const char* out : {"callv_out1", "callv_out2", "callv_out3"}) {
            const RValue* const v = m_self->FindOwnSlot(Variable_GetOrAddSlot(out));
            ASSERT_NE(v, nullptr) << out;
            EXPECT_EQ(RValue_ToReal(v), 8.0) << out;
        }
    }
}

// A body with more field sites than the caches have entries for: a call.v
// site before them keeps its method in entries of its own, one after them
// (no room left) runs through the handler, and field sites sharing the last
// entry between the calls take nothing from either.
TEST_F(Callv, MethodSitesAmongManyFieldSites)
{
    const int32_t a0 = Variable_BuiltIn_Find("argument0");
    ASSERT_GE(a0, 0);
    const std::string call = Num(5) + "push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=1\n";
    std::string reads;
    for (int k = 0; k < 3; ++k) reads += "push.v " + V("x") + "\npop.v.v " + V("y") + "\n";
    std::string program = call + "pop.v.v " + V("out1") + "\n";
    for (int k = 0; k < 45; ++k) program += reads; // 270 field sites: the last ones share the last entry
    program += call + "pop.v.v " + V("out2") + "\n" + reads + "exit.i\n"
               "a: push.v $" + std::to_string(a0) + "$ scope=argument\nret.v\n"
               "b: " + Num(100) + "push.v $" + std::to_string(a0) + "$ scope=argument\nadd.v.v\nret.v\n";
    m_loaded = false;
    m_image.Clear();
    Scripts(program, {{"a", 1}, {"b", 1}});
    SetSelfVar("x", RValue_MakeReal(3));
    SetSelfVar("r", RValue_MakeReal(1));
    const auto var = [&](const char* name) { return m_self->FindOwnSlot(Variable_GetOrAddSlot(name))->real; };
    for (int32_t id : {100000, 100001, 100000}) {
        RValue m = MethodOf(id);
        SetSelfVar("m", m);
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE("script " + std::to_string(id) + ", run " + std::to_string(run));
            ASSERT_TRUE(Exec()) << LastMessage();
            EXPECT_EQ(var("out1"), id == 100000 ? 5.0 : 105.0);
            EXPECT_EQ(var("out2"), id == 100000 ? 5.0 : 105.0);
            EXPECT_EQ(var("y"), 3.0);
        }
        RValue_Free(&m);
    }
}

// A method body without locals, entered by the loop from a caller that
// keeps its local x (the same record gives the body's read of x the
// caller's dense index), finds none of the caller's slots: the read stops
// the run as the handler's entry does. From a plain call.v site and from a
// struct's field site; the first run enters through the handler.
TEST_F(Callv, MethodBodyWithoutLocalsSeesNoneOfItsCallersSlots)
{
    const int32_t f = Variable_GetOrAddSlot("f");
    const std::string x = "$" + std::to_string(Variable_GetOrAddSlot("callv_x")) + "$ scope=local";
    const std::string s = "$" + std::to_string(Variable_GetOrAddSlot("callv_s")) + "$ scope=local";
    // s first: a store that adds a local finds the slots again.
    const std::string keep = "push.v " + V("s") + "\npop.v.v " + s + "\npush.d 5.0\npop.v.d " + x + "\npush.l.v " + x +
                             "\npush.i.e 1\nadd.i.v\npop.v.v " + x + "\n";
    const std::string sites[] = {
        "push.v " + V("r") + "\npush.v " + V("m") + "\ncall.v argc=0\n",
        "push.l.v " + s + "\ndup.v\npush.v $" + std::to_string(f) + "$ scope=instance\ncall.v argc=0\n",
    };
    for (const std::string& site : sites) {
        SCOPED_TRACE(site);
        m_loaded = false;
        m_image.Clear();
        Scripts("call.i 100001 argc=0\npop.v.v " + V("out") + "\nexit.i\nf: push.l.v " + x +
                    "\nret.v\ncaller: " + keep + site + "ret.v\n",
                {{"f", 0}, {"caller", 0, false, 2}});
        RValue m = MethodOf(100000);
        RValue_Copy(m_receiverStruct->GetOrAddSlot(f), &m);
        SetSelfVar("m", m);
        SetSelfVar("r", StructValue(m_receiverStruct));
        SetSelfVar("s", StructValue(m_receiverStruct));
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE("run " + std::to_string(run));
            g_Messages.clear();
            EXPECT_FALSE(Exec()) << "the body read " << m_result.real;
            ASSERT_FALSE(g_Messages.empty());
            EXPECT_NE(g_Messages.back().find("local variable callv_x"), std::string::npos) << g_Messages.back();
        }
        RValue_Free(&m);
    }
}

} // namespace


// A method's entry can move its start offset in place (its map keeps its
// stamp): a site that called it before follows the new offset, and refuses
// one inside an instruction, as a first call would.
TEST_F(Callv, MethodSitesFollowTheEntrysStartOffset)
{
    const int32_t f = Variable_GetOrAddSlot("f");
    const std::string program = "push.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(f) +
                                "$ scope=instance\ncall.v argc=0\npop.v.v " + V("out") + "\nexit.i\n"
                                "first: " + Num(1) + "ret.v\nsecond: " + Num(2) + Num(3) + "add.v.v\nret.v\n";
    m_loaded = false;
    m_image.Clear();
    Scripts(program, {{"first", 0}});
    CScriptObject* const s = m_receiverStruct;
    RValue m = MethodOf(100000);
    RValue_Copy(s->GetOrAddSlot(f), &m);
    SetSelfVar("s", StructValue(s));
    const auto out = [&] { return m_self->FindOwnSlot(Variable_GetOrAddSlot("out"))->real; };
    for (int run = 0; run < 3; ++run) { // the handler, then the loop's kind, then its cached site
        ASSERT_TRUE(Exec()) << LastMessage();
        EXPECT_EQ(out(), 1.0);
    }
    const int32_t second = m_image.LabelOffset("second");
    ASSERT_GT(second, 0);
    m_scripts[0].code->startOffset = second;
    ASSERT_TRUE(Exec()) << LastMessage();
    EXPECT_EQ(out(), 5.0);
    m_scripts[0].code->startOffset = second + 4; // the operand of push.d
    g_Messages.clear();
    EXPECT_FALSE(Exec());
    EXPECT_NE(std::string(LastMessage()).find("is not an instruction of the code"), std::string::npos) << LastMessage();
    RValue_Free(&m);
}

// A method whose body is code of its own (its own bytecode, predecoded into
// its own tables), as every script of a game is: the loop's entry runs it on
// its record's tables, not the caller's, with and without a locals struct,
// and an error in it reads as the handler's road has it.
TEST_F(Callv, MethodBodyInCodeOfItsOwnRunsOnItsOwnTables)
{
    const int32_t f = Variable_GetOrAddSlot("f");
    const int32_t a0 = Variable_BuiltIn_Find("argument0");
    ASSERT_GE(a0, 0);
    const std::string program = Num(5) + "push.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(f) +
                                "$ scope=instance\ncall.v argc=1\npop.v.v " + V("out1") + "\n" + Num(6) + "push.v " +
                                V("s") + "\ndup.v\npush.v $" + std::to_string(f) +
                                "$ scope=instance\ncall.v argc=1\npop.v.v " + V("out2") + "\nexit.i\nunused: exit.i\n";
    // Other kinds at the caller's indices (the caller's first pushes a
    // number, the body's the argument): argument + 100, kept in a local of
    // the body's own when it has a locals struct, and a read of a variable
    // nobody set when the struct's `fail` holds 1.
    const std::string local = "$" + std::to_string(Variable_GetOrAddSlot("callv_own_t")) + "$ scope=local";
    const std::string sum = "push.v $" + std::to_string(a0) + "$ scope=argument\n" + Num(100) + "add.v.v\n";
    const std::string test = "push.v " + V("fail") + "\npush.i 0\nset.i.v imm=0x300\nbt ok\npush.v " +
                             V("callv_never_set") + "\npopz.v\nok: ";
    const std::string bodies[2] = {sum + test + "ret.v\n",
                                   sum + "pop.v.v " + local + "\n" + test + "push.l.v " + local + "\nret.v\n"};
    CScriptObject* const s = m_receiverStruct;
    for (int32_t locals : {0, 1}) {
        std::string loopMessage; // the error as the loop's entry left it
        for (VMHandler call : {static_cast<VMHandler>(DoCall), static_cast<VMHandler>(CallvThroughTheHandler)}) {
            SCOPED_TRACE(locals != 0 ? "with a locals struct" : "without locals");
            SCOPED_TRACE(call == static_cast<VMHandler>(DoCall) ? "entered by the loop" : "through the handler");
            g_VMBaseHandlers[VMH_CALL] = call;
            m_loaded = false;
            m_image.Clear();
            Scripts(program, {{"unused", 1}});
            qvrun::ProgramImage own;
            std::string errors;
            ASSERT_TRUE(own.Load(bodies[locals], &errors, 17, 1, locals, m_names[0])) << errors;
            m_scripts[0].code = own.Code();
            RValue m = MethodOf(100000);
            RValue_Copy(s->GetOrAddSlot(f), &m);
            SetSelfVar("s", StructValue(s));
            const int32_t fail = Variable_GetOrAddSlot("fail");
            *s->GetOrAddSlot(fail) = RValue_MakeReal(0); // the body's self is the struct
            for (int run = 0; run < 3; ++run) { // the handler, then the loop's kind, then its cached site
                ASSERT_TRUE(Exec()) << LastMessage();
                EXPECT_EQ(m_self->FindOwnSlot(Variable_GetOrAddSlot("out1"))->real, 105.0);
                EXPECT_EQ(m_self->FindOwnSlot(Variable_GetOrAddSlot("out2"))->real, 106.0);
            }
            *s->GetOrAddSlot(fail) = RValue_MakeReal(1);
            g_Messages.clear();
            EXPECT_FALSE(Exec());
            ASSERT_FALSE(g_Messages.empty());
            const std::string& message = g_Messages[0];
            EXPECT_NE(message.find("callv_never_set"), std::string::npos) << message;
            if (call == static_cast<VMHandler>(DoCall)) loopMessage = message;
            else EXPECT_EQ(message, loopMessage);
            RValue_Free(&m);
        }
    }
    g_VMBaseHandlers[VMH_CALL] = DoCall;
}

// A method that calls itself without end meets the recursion limit on both
// roads the loop enters a method by, a struct's field site (push.v s; dup.v;
// push.v s.f; call.v) and a call.v of a method held in a variable: the run
// ends the process as a script call's recursion does; so does one whose
// every level first calls a method whose body is one field update (s.g(1)),
// which meets the limit too. Each run is a child
// of its own; its address space and time are bounded so that a loop that
// never meets the limit fails instead of growing its stack for good.
TEST_F(Callv, EndlessMethodRecursionMeetsTheRecursionLimit)
{
    const int32_t f = Variable_GetOrAddSlot("f");
    const int32_t g = Variable_GetOrAddSlot("g");
    const int32_t x = Variable_GetOrAddSlot("callv_x");
    const std::string field =
        "push.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(f) + "$ scope=instance\ncall.v argc=0\n";
    const std::string plain = "push.v " + V("s") + "\npush.v " + V("m") + "\ncall.v argc=0\n";
    const std::string update = Num(1) + "push.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(g) +
                               "$ scope=instance\ncall.v argc=1\npopz.v\n" + field;
    const std::string updateBody = "g: push.v $" + std::to_string(x) + "$ scope=self\npush.v $" +
                                   std::to_string(Variable_BuiltIn_Find("argument0")) +
                                   "$ scope=argument\nadd.v.v\npop.v.v $" + std::to_string(x) + "$ scope=self\nexit.i\n";
    for (const std::string& call : {field, plain, update}) {
        SCOPED_TRACE(call);
        const auto run = [&] {
#if !defined(__SANITIZE_ADDRESS__)
            const rlimit room{1u << 30, 1u << 30};
            setrlimit(RLIMIT_AS, &room);
#endif
            const rlimit time{60, 60};
            setrlimit(RLIMIT_CPU, &time);
            dup2(2, 1); // the report goes to stdout
            g_Headless = true;
            Scripts(call + "ret.v\nf: " + call + "ret.v\n" + updateBody, {{"f", 0}, {"g", 1}});
            RValue m = MethodOf(100000);
            RValue_Copy(m_receiverStruct->GetOrAddSlot(f), &m);
            RValue mg = MethodOf(100001);
            RValue_Copy(m_receiverStruct->GetOrAddSlot(g), &mg);
            RValue_SetReal(m_receiverStruct->GetOrAddSlot(x), 0);
            SetSelfVar("s", StructValue(m_receiverStruct));
            SetSelfVar("m", m);
            // The body runs on the struct: it finds s and m there too.
            const RValue itself = StructValue(m_receiverStruct);
            RValue_Copy(m_receiverStruct->GetOrAddSlot(Variable_GetOrAddSlot("s")), &itself);
            RValue_Copy(m_receiverStruct->GetOrAddSlot(Variable_GetOrAddSlot("m")), &m);
            Exec();
        };
        EXPECT_EXIT(run(), testing::ExitedWithCode(1), "Stack Overflow detected!!! exiting");
    }
}

// A body whose last steps are `self.x = self.x + argument0; exit.i` returns
// from its field arithmetic, and takes a popz.v of its undefined result
// along when the caller's next step is one: the caller goes on with the
// stack, position and values the pieces give, whatever follows the call and
// however it was made. The same program with a step between the store
// and the exit (a read of x, popped) runs the exit on its own.
TEST_F(Callv, BodyEndingInFieldArithmeticReturnsAsItsPieces)
{
    const int32_t f = Variable_GetOrAddSlot("f");
    const int32_t a0 = Variable_BuiltIn_Find("argument0");
    ASSERT_GE(a0, 0);
    const int32_t xId = Variable_GetOrAddSlot("callv_x");
    const std::string x = "$" + std::to_string(xId) + "$ scope=self";
    const std::string s = "$" + std::to_string(Variable_GetOrAddSlot("callv_s")) + "$ scope=local";
    const std::string arg = Num(1.5);
    const std::string sites[] = {
        // push.v s; dup.v; push.v s.f; call.v (the struct on the stack)
        arg + "push.v " + V("s") + "\ndup.v\npush.v $" + std::to_string(f) + "$ scope=instance\ncall.v argc=1\n",
        // the same on a struct held in a local
        arg + "push.l.v " + s + "\ndup.v\npush.v $" + std::to_string(f) + "$ scope=instance\ncall.v argc=1\n",
        // a method value called on the struct
        arg + "push.v " + V("s") + "\npush.v " + V("m") + "\ncall.v argc=1\n",
        // a script call: self stays the caller's, the receiver's x is not it
        arg + "call.i 100000 argc=1\n",
    };
    struct After {
        const char* name;
        std::string code; // after the call, before `pop.v.v below`
        int calls;        // of the site in all
        bool outUndefined;
    } afters[] = {
        {"popped", "popz.v\n", 1, false},
        {"stored", "pop.v.v " + V("out") + "\n", 1, true},
        // The step after the pop reads its own word at the position.
        {"popped, then a builtin", "popz.v\n" + WhoCall() + "popz.v\n", 1, false},
        {"popped twice in a row", "popz.v\n{site}popz.v\n", 2, false},
    };
    const std::string body = "f: push.v " + x + "\npush.v $" + std::to_string(a0) + "$ scope=argument\nadd.v.v\n"
                             "pop.v.v " + x + "\n{cut}exit.i\n";
    for (size_t siteNo = 0; siteNo < std::size(sites); ++siteNo) {
        const std::string& site = sites[siteNo];
        SCOPED_TRACE(site);
        // The script call runs on the caller's self, m_self.
        CScriptObject* const holder = siteNo == 3 ? m_self : m_receiverStruct;
        for (const After& after : afters) {
            SCOPED_TRACE(after.name);
            for (int fused = 0; fused < 2; ++fused) {
                SCOPED_TRACE(fused != 0 ? "fused" : "pieces");
                std::string then = after.code;
                if (const size_t at = then.find("{site}"); at != std::string::npos) then.replace(at, 6, site);
                // main calls the caller, whose struct s is in a local.
                std::string program = "call.i 100001 argc=0\npopz.v\nexit.i\ncaller: push.v " + V("s") + "\npop.v.v " +
                                      s + "\npush.v " + V("seven") + "\n" + site + then + "pop.v.v " + V("below") +
                                      "\nexit.i\n" + body;
                program.replace(program.find("{cut}"), 5, fused != 0 ? "" : "push.v " + x + "\npopz.v\n");
                m_loaded = false;
                m_image.Clear();
                Scripts(program, {{"f", 1}, {"caller", 0, false, 1}});
                RValue m = MethodOf(100000);
                RValue_Copy(m_receiverStruct->GetOrAddSlot(f), &m);
                SetSelfVar("s", StructValue(m_receiverStruct));
                SetSelfVar("m", m);
                SetSelfVar("seven", RValue_MakeReal(7));
                RValue_SetReal(holder->GetOrAddSlot(xId), 0.0);
                // The handler's call, then the loop's, then its cached site.
                for (int run = 1; run <= 3; ++run) {
                    SCOPED_TRACE("run " + std::to_string(run));
                    SetSelfVar("out", RValue_MakeReal(99));
                    SetSelfVar("below", RValue_MakeReal(0));
                    g_Calls.clear();
                    ASSERT_TRUE(Exec()) << LastMessage();
                    EXPECT_EQ(holder->FindOwnSlot(xId)->real, 1.5 * after.calls * run);
                    EXPECT_EQ(m_self->FindOwnSlot(Variable_GetOrAddSlot("below"))->real, 7.0);
                    const RValue* const out = m_self->FindOwnSlot(Variable_GetOrAddSlot("out"));
                    if (after.outUndefined) EXPECT_EQ(RValue_GetKind(out), VALUE_UNDEFINED);
                    else EXPECT_EQ(out->real, 99.0);
                    EXPECT_EQ(g_Calls.size(), after.code.find("call.i") != std::string::npos ? 1u : 0u);
                }
                // The run went the road under test.
                const CodeRecord* const record = m_image.Code()->codeRecord;
                ASSERT_NE(record, nullptr);
                ASSERT_NE(record->loopTables, nullptr);
                const int32_t seq = record->offsetMap[m_image.LabelOffset("f") / 4];
                ASSERT_EQ(record->loopTables->fastOps[seq], VMF_FIELD_ARITH);
                EXPECT_EQ((record->loopTables->fusedSites[seq]->same & VM_FUSED_THEN_EXIT) != 0, fused != 0);
                RValue_Free(&m);
            }
        }
    }
}

namespace {

// A value as a test compares it: its kind, and its number or text.
std::string Shown(const RValue* v)
{
    if (v == nullptr) return "none";
    const uint32_t kind = RValue_GetKind(v);
    if (kind == VALUE_STRING) return "string " + std::string(RValue_StringText(v) ? RValue_StringText(v) : "");
    if (kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL)
        return std::to_string(kind) + " " + vmtest::RealText(RValue_GetReal(v));
    return std::to_string(kind);
}

// A method body that is one field update and its exit, and a caller that
// calls it as s.f(...) on a struct: `site` is the call (with its
// arguments), `after` what the caller does with the result.
struct UpdateCall {
    std::string site;
    std::string after;
};

} // namespace

// What a run of an UpdateCall leaves: whether it ended, its first message,
// the fields the body may write and the caller's values; the objects freed
// during it and the references to self's string `text` after it.
struct UpdateSeen {
    bool ran;
    std::string message, x, otherX, boundX, out, below;
    int64_t freed;
    int32_t textRefs;
    bool operator==(const UpdateSeen&) const = default;
};
void PrintTo(const UpdateSeen& s, std::ostream* os)
{
    *os << (s.ran ? "ran" : "stopped") << " [" << s.message << "] x=" << s.x << " other.x=" << s.otherX
        << " bound.x=" << s.boundX << " out=" << s.out << " below=" << s.below << " freed=" << s.freed
        << " text refs=" << s.textRefs;
}

class CallvUpdate : public Callv {
protected:
    void SetUp() override
    {
        Callv::SetUp();
        m_f = Variable_GetOrAddSlot("f");
        m_x = Variable_GetOrAddSlot("callv_x");
        m_y = Variable_GetOrAddSlot("callv_y");
        m_local = "$" + std::to_string(Variable_GetOrAddSlot("callv_s")) + "$ scope=local";
    }
    std::string Field(int32_t id, const char* scope) const
    {
        return "$" + std::to_string(id) + "$ scope=" + scope;
    }
    std::string Arg0() const { return "push.v $" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument\n"; }
    // x = x op y on the scope's x, then exit.i.
    std::string Update(const char* scope, const std::string& y, const char* op) const
    {
        return "push.v " + Field(m_x, scope) + "\n" + y + op + "\npop.v.v " + Field(m_x, scope) + "\nexit.i\n";
    }
    // s.f(args) through the struct held in a local, and through the struct
    // pushed from self.
    std::string LocalSite(const std::string& args, int argc) const
    {
        return args + "push.l.v " + m_local + "\ndup.v\npush.v " + Field(m_f, "instance") + "\ncall.v argc=" +
               std::to_string(argc) + "\n";
    }
    std::string StackSite(const std::string& args, int argc) const
    {
        return args + "push.v " + V("s") + "\ndup.v\npush.v " + Field(m_f, "instance") + "\ncall.v argc=" +
               std::to_string(argc) + "\n";
    }

    // Runs `call` three times (the handler's call, the loop's, its cached
    // site) with `body` as method f (`declared` arguments), on the road of
    // `handler`, from the fields `init` sets; what each run left.
    // `ownCode`: the body is code of its own, on tables of its own, as a
    // game's scripts are.
    std::vector<UpdateSeen> Run(VMHandler handler, const UpdateCall& call, const std::string& body, int32_t declared,
                                bool bound, const std::function<void()>& init, int32_t locals = 0,
                                bool ownCode = false)
    {
        g_VMBaseHandlers[VMH_CALL] = handler;
        m_loaded = false;
        m_image.Clear();
        const std::string program = "call.i 100001 argc=0\npopz.v\nexit.i\ncaller: push.v " + V("s") +
                                    "\npop.v.v " + m_local + "\npush.v " + V("seven") + "\n" + call.site +
                                    call.after + "pop.v.v " + V("below") + "\nexit.i\nf: " +
                                    (ownCode ? "exit.i\n" : body);
        Scripts(program, {{"f", declared, false, locals}, {"caller", 0, false, 1}});
        m_ownCode = ownCode;
        if (ownCode) {
            m_own.Clear();
            std::string errors;
            EXPECT_TRUE(m_own.Load(body, &errors, 17, declared, locals, m_names[0])) << errors;
            m_scripts[0].code = m_own.Code();
        }
        RValue m = MethodOf(100000, bound ? m_boundStruct : nullptr);
        RValue_Copy(m_receiverStruct->GetOrAddSlot(m_f), &m);
        RValue_Free(&m);
        SetSelfVar("s", StructValue(m_receiverStruct));
        SetSelfVar("seven", RValue_MakeReal(7));
        for (CScriptObject* o : {m_receiverStruct, m_boundStruct, m_self}) {
            o->RemoveVariable(m_x);
            o->RemoveVariable(m_y);
        }
        init();
        std::vector<UpdateSeen> seen;
        for (int run = 0; run < 3; ++run) {
            SetSelfVar("out", RValue_MakeReal(99));
            SetSelfVar("below", RValue_MakeReal(0));
            g_Messages.clear();
            vmtest::g_Reports.clear();
            const int64_t freedBefore = GC_FreedCount() + GC_DisposedCount();
            const bool ran = Exec();
            const RValue* const text = m_self->FindOwnSlot(Variable_GetOrAddSlot("text"));
            seen.push_back(UpdateSeen{ran, vmtest::g_Reports.empty() ? "" : vmtest::g_Reports[0],
                                      Shown(m_receiverStruct->FindOwnSlot(m_x)), Shown(m_self->FindOwnSlot(m_x)),
                                      Shown(m_boundStruct->FindOwnSlot(m_x)),
                                      Shown(m_self->FindOwnSlot(Variable_GetOrAddSlot("out"))),
                                      Shown(m_self->FindOwnSlot(Variable_GetOrAddSlot("below"))),
                                      GC_FreedCount() + GC_DisposedCount() - freedBefore,
                                      text != nullptr && RValue_GetKind(text) == VALUE_STRING ? text->str->count : 0});
        }
        g_VMBaseHandlers[VMH_CALL] = DoCall;
        return seen;
    }
    // Whether f's body begins with the loop's field update, followed by its
    // exit (`exits`) or not.
    bool BodyIsFusedUpdate(bool exits = true) const
    {
        const CodeRecord* const record = (m_ownCode ? m_own : m_image).Code()->codeRecord;
        if (record == nullptr || record->loopTables == nullptr) return false;
        const int32_t at = record->offsetMap[m_ownCode ? 0 : m_image.LabelOffset("f") / 4];
        return record->loopTables->fastOps[at] == VMF_FIELD_ARITH &&
               ((record->loopTables->fusedSites[at]->same & VM_FUSED_THEN_EXIT) != 0) == exits;
    }

    int32_t m_f = -1, m_x = -1, m_y = -1;
    std::string m_local;
    qvrun::ProgramImage m_own; // the body, when it is code of its own
    bool m_ownCode = false;
    // x after three calls that add 1 to 2.
    const RValue m_fiveAsReal = RValue_MakeReal(5);
};

// s.f(...) of a method whose body is `x = x op y; exit` leaves the fields,
// the result and the stack as the handler's call of it does, for every
// shape the loop's field update covers: self's or other's x; +, - or * of
// an argument, a constant or self's y; real and int arguments, one not read;
// the struct held in a local or pushed; the result dropped or stored; a
// method bound to another struct; a body in code of its own.
TEST_F(CallvUpdate, BodyOfOneFieldUpdateRunsAsItsCall)
{
    const std::string arg0 = Arg0();
    const struct {
        const char* name;
        std::string body;
    } shapes[] = {
        {"self.x + argument", Update("self", arg0, "add.v.v")},
        {"self.x - argument", Update("self", arg0, "sub.v.v")},
        {"self.x * argument", Update("self", arg0, "mul.v.v")},
        {"self.x + constant", Update("self", "push.i.e 3\n", "add.i.v")},
        {"self.x - constant", Update("self", "push.i 70000\n", "sub.i.v")},
        {"self.x * self.y", Update("self", "push.v " + Field(m_y, "self") + "\n", "mul.v.v")},
        {"other.x + argument", Update("other", arg0, "add.v.v")},
    };
    const struct {
        const char* name;
        std::string args;
        int argc;
    } arguments[] = {
        {"a real", Num(1.5), 1},
        {"an int", "push.i 3\nconv.i.v\n", 1},
        {"a real and one not read", Num(9) + Num(2.5), 2},
    };
    const struct {
        const char* name;
        RValue x;
    } starts[] = {{"x real", RValue_MakeReal(2)}, {"x int", RValue_MakeInt32(5)}};
    for (const auto& shape : shapes) {
        SCOPED_TRACE(shape.name);
        for (const auto& arg : arguments) {
            SCOPED_TRACE(arg.name);
            for (const auto& start : starts) {
                SCOPED_TRACE(start.name);
                for (int variant = 0; variant < 6; ++variant) {
                    const bool local = variant != 1, bound = variant == 4, ownCode = variant == 5;
                    const UpdateCall call{local ? LocalSite(arg.args, arg.argc) : StackSite(arg.args, arg.argc),
                                          variant == 2 ? "pop.v.v " + V("out") + "\n"
                                          : variant == 3 ? "popz.v\n" + LocalSite(arg.args, arg.argc) + "popz.v\n"
                                                         : "popz.v\n"};
                    SCOPED_TRACE(call.site + call.after + (bound ? "bound" : "") + (ownCode ? "code of its own" : ""));
                    const auto init = [&] {
                        for (CScriptObject* o : {m_receiverStruct, m_boundStruct, m_self}) {
                            RValue_Copy(o->GetOrAddSlot(m_x), &start.x);
                            RValue_SetReal(o->GetOrAddSlot(m_y), 4);
                        }
                    };
                    const std::vector<UpdateSeen> loop = Run(DoCall, call, shape.body, 1, bound, init, 0, ownCode);
                    ASSERT_TRUE(BodyIsFusedUpdate());
                    const std::vector<UpdateSeen> handler =
                        Run(CallvThroughTheHandler, call, shape.body, 1, bound, init, 0, ownCode);
                    EXPECT_EQ(loop, handler);
                    // The update ran: some x moved on every run.
                    for (const UpdateSeen& s : loop) EXPECT_TRUE(s.ran) << s.message;
                    EXPECT_NE(loop[1].x + loop[1].otherX + loop[1].boundX, loop[2].x + loop[2].otherX + loop[2].boundX);
                }
            }
        }
    }
}

// What the loop's field update does not run inline is left to the call,
// whose body then runs its pieces: a field that is a string or not set, an
// argument that is a string or not given, a local operand; so is a body
// that gets a locals struct, which the call makes and frees, and an update
// that more steps follow. Each ends, or
// stops with the message (and the call stack in it), as the handler's
// call does.
TEST_F(CallvUpdate, BodyOfOneFieldUpdateLeftToItsCall)
{
    const std::string arg0 = Arg0();
    const std::string t = "$" + std::to_string(Variable_GetOrAddSlot("callv_t")) + "$ scope=local";
    const std::string update = Update("self", arg0, "add.v.v");
    const auto real = [&] { RValue_SetReal(m_receiverStruct->GetOrAddSlot(m_x), 2); };
    RValue text;
    RValue_SetUndefined(&text);
    RValue_SetString(&text, "q");
    SetSelfVar("text", text);
    RValue_Free(&text);
    const struct {
        const char* name;
        UpdateCall call;
        std::string body;
        int32_t declared;
        std::function<void()> init;
        const char* report; // a part of each run's report ("": none)
        int32_t locals = 0;
        bool exits = true; // the update is followed by the exit
    } cases[] = {
        {"x a string", {LocalSite(Num(1), 1), "popz.v\n"}, update, 1,
         [&] { RValue_SetString(m_receiverStruct->GetOrAddSlot(m_x), "text"); }, "DoAdd :: Execution Error"},
        {"x not set", {LocalSite(Num(1), 1), "popz.v\n"}, update, 1, [] {}, "not set before reading it"},
        {"x undefined", {LocalSite(Num(1), 1), "popz.v\n"}, update, 1,
         [&] { RValue_SetUndefined(m_receiverStruct->GetOrAddSlot(m_x)); }, "DoAdd :2: undefined value"},
        {"a string argument", {LocalSite("push.v " + V("text") + "\n", 1), "popz.v\n"}, update, 1, real,
         "unable to convert string"},
        {"a string argument not read", {LocalSite("push.v " + V("text") + "\n" + Num(1), 2), "popz.v\n"}, update, 1,
         real, ""},
        {"no argument given", {LocalSite("", 0), "popz.v\n"}, update, 0, real, "DoAdd :1: undefined value"},
        {"a local operand", {LocalSite(Num(1), 1), "popz.v\n"}, Update("self", "push.l.v " + t + "\n", "add.v.v"), 1,
         real, "not set before reading it"},
        {"a local operand, locals made", {LocalSite(Num(1), 1), "popz.v\n"},
         Update("self", "push.l.v " + t + "\n", "add.v.v"), 1, real, "not set before reading it", 1},
        {"locals made", {LocalSite(Num(1), 1), "popz.v\n"}, update, 1, real, "", 1},
        // The caller's own t, which the body's t is not.
        {"a local operand, the caller's of that name set",
         {Num(5) + "pop.v.v " + t + "\n" + LocalSite(Num(1), 1), "popz.v\n"},
         Update("self", "push.l.v " + t + "\n", "add.v.v"), 1, real, "not set before reading it"},
        {"more after the update", {LocalSite(Num(1), 1), "popz.v\n"},
         update.substr(0, update.size() - 7) + update, 1, real, "", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<UpdateSeen> loop = Run(DoCall, c.call, c.body, c.declared, false, c.init, c.locals);
        EXPECT_TRUE(BodyIsFusedUpdate(c.exits));
        const std::vector<UpdateSeen> handler =
            Run(CallvThroughTheHandler, c.call, c.body, c.declared, false, c.init, c.locals);
        EXPECT_EQ(loop, handler);
        EXPECT_NE(loop[2].message.find(c.report), std::string::npos) << loop[2].message;
    }
}

namespace {

std::string g_TraceText;
void KeepTrace(const char* text) { g_TraceText += text; }

size_t Count(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

void F_MoveArrayOwner(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    g_ArrayOwnerStamp = 12345;
    RValue_SetReal(&result, 0);
}

} // namespace

// A traced call of a field-update method traces itself as every call does,
// and does its update once.
TEST_F(CallvUpdate, TracedFieldUpdateCallIsTraced)
{
    g_TraceText.clear();
    Output::SetLineSink(KeepTrace);
    g_Trace = true;
    const std::vector<UpdateSeen> seen =
        Run(DoCall, {LocalSite(Num(1), 1), "popz.v\n"}, Update("self", Arg0(), "add.v.v"), 1, false,
            [&] { RValue_SetReal(m_receiverStruct->GetOrAddSlot(m_x), 2); });
    g_Trace = false;
    Output::SetLineSink(nullptr);
    EXPECT_TRUE(BodyIsFusedUpdate());
    EXPECT_EQ(Count(g_TraceText, "script call = qvl_Script_f"), 3u) << g_TraceText;
    EXPECT_EQ(seen[2].x, Shown(&m_fiveAsReal));
}

// After a field-update call, arrays are the caller's self's again, as after
// any call, even when a builtin gave them another owner before it.
TEST_F(CallvUpdate, FieldUpdateCallGivesArraysBackToTheCaller)
{
    const int32_t move = vmtest::RegisterBuiltin("@@callv_move_array_owner@@", F_MoveArrayOwner, 0);
    const UpdateCall call{"call.i " + std::to_string(move) + " argc=0\npopz.v\n" + LocalSite(Num(1), 1),
                          "popz.v\n" + WhoCall() + "popz.v\n"};
    for (VMHandler handler : {static_cast<VMHandler>(DoCall), static_cast<VMHandler>(CallvThroughTheHandler)}) {
        SCOPED_TRACE(handler == static_cast<VMHandler>(DoCall) ? "entered by the loop" : "through the handler");
        g_Calls.clear();
        const std::vector<UpdateSeen> seen = Run(handler, call, Update("self", Arg0(), "add.v.v"), 1, false,
                                                 [&] { RValue_SetReal(m_receiverStruct->GetOrAddSlot(m_x), 2); });
        EXPECT_EQ(seen[2].x, Shown(&m_fiveAsReal));
        ASSERT_EQ(g_Calls.size(), 3u);
        for (const vmtest::Call& c : g_Calls) EXPECT_EQ(c.arrayOwner, reinterpret_cast<int64_t>(m_self));
    }
}

// The site keeps what the body began with while the method stays; the
// entry's start can move in place meanwhile, to a body whose update more
// steps follow: the call runs those too.
TEST_F(CallvUpdate, FieldUpdateSiteFollowsTheEntrysStartOffset)
{
    const std::string update = Update("self", Arg0(), "add.v.v");
    const std::string more = update.substr(0, update.size() - 7) + update;
    Run(DoCall, {LocalSite(Num(1), 1), "popz.v\n"}, update + "g: " + more, 1, false,
        [&] { RValue_SetReal(m_receiverStruct->GetOrAddSlot(m_x), 0); });
    ASSERT_EQ(m_receiverStruct->FindOwnSlot(m_x)->real, 3.0);
    const int32_t g = m_image.LabelOffset("g");
    ASSERT_GT(g, 0);
    m_scripts[0].code->startOffset = g;
    for (int run = 1; run <= 3; ++run) { // the handler, then the site kept
        ASSERT_TRUE(Exec()) << LastMessage();
        EXPECT_EQ(m_receiverStruct->FindOwnSlot(m_x)->real, 3.0 + 2 * run);
    }
}
