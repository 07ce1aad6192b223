// Variable push, pop and dup instructions run as assembled programs over the
// fake instance services.
#include <gtest/gtest.h>

#include <string>

#include "tests/vm/FakeInstances.h"
#include "tests/vm/InterpreterHarness.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Property.h"
#include "vm/RefArray.h"
#include "vm/VMHandlers.h"
#include "vm/VariableAccess.h"
#include "vm/Variable.h"

namespace {

using vmtest::ErrorStop;
using vmtest::g_Messages;

class PushPop : public vmtest::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        UseRealPushHandlers();
        m_fake.Install();
        m_fake.SetObjectNames({"obj_wall", "obj_player", "obj_enemy"});
        x = Variable_GetOrAddSlot("x");
        y = Variable_GetOrAddSlot("y");
        m_self = m_fake.Add(100001, 1);
        m_other = m_fake.Struct();
    }
    void TearDown() override
    {
        RValue_Free(&m_result);
        m_fake.Uninstall();
        VMTest::TearDown();
    }
    // Runs the program for m_self and m_other; true when it ran to its end.
    bool Exec(const std::string& source, int32_t locals = 0, int32_t argc = 0, RValue* args = nullptr)
    {
        std::string errors;
        EXPECT_TRUE(m_image.Load(source, &errors, 17, 0, locals)) << errors;
        RValue_Free(&m_result);
        RValue_SetUndefined(&m_result);
        try {
            VM_Exec(m_image.Code(), m_self, m_other, &m_result, nullptr, argc, args);
            return true;
        } catch (const ErrorStop&) {
            return false;
        }
    }
    // "$<slot>$" for the assembler.
    static std::string S(int32_t slot) { return "$" + std::to_string(slot) + "$"; }
    // self.y = [1]: an array whose only index is 0.
    void SetSelfYToOneElement()
    {
        RValue one;
        const double number = 1;
        RValue_CreateNumberArray(&one, 1, &number);
        m_self->AddValueAt(y, &one);
        RValue_Free(&one);
    }

    vmtest::FakeInstances m_fake;
    CScriptObject* m_self = nullptr;
    CScriptObject* m_other = nullptr;
    RValue m_result{};
    int32_t x = -1, y = -1;
};

// A value stored through each scope reads back through the same scope and
// lands in the object that scope names.
TEST_F(PushPop, StoreAndReadBackByScope)
{
    Variable_SetGlobalSlot(y, true);
    struct Case {
        const char* name;
        std::string store; // operand annotations after the slot
        std::string load;
        std::string prefix; // pushed before the value for the store / before the read
        int32_t locals;
        int32_t slot;
        int holder; // 0 none, 1 self, 2 other, 3 global, 4 static struct
    } cases[] = {
        {"self", "scope=self", "scope=self", "", 0, x, 1},
        {"other", "scope=other", "scope=other", "", 0, x, 2},
        {"global", "scope=global", "scope=global", "", 0, x, 3},
        {"builtin global", "scope=builtin", "scope=builtin", "", 0, y, 3},
        {"builtin self", "scope=builtin", "scope=builtin", "", 0, x, 1},
        {"localorself", "scope=localorself", "scope=localorself", "", 0, x, 1},
        {"localorself global", "scope=localorself", "scope=global", "", 0, y, 3},
        {"local", "scope=local", "scope=local", "", 1, x, 0},
        {"static", "scope=static", "scope=static", "", 0, x,4},
        {"object target", "scope=1", "scope=1", "", 0, x, 1},
        {"instance id", "scope=1 plus100000", "scope=1 plus100000", "", 0, x, 1},
        {"scope on the stack", "scope=0 kind=0x10", "scope=0 kind=0x10", "push.i -1\n", 0, x,
         1},
        {"instance value", "scope=instance", "scope=instance", "push.i 100001\nconv.i.v\n", 0, x,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_self->ClearVariables();
        m_other->ClearVariables();
        g_GlobalObject->ClearVariables();
        const std::string program = "push.d 2.5\n" + c.prefix + "pop.v.d " + S(c.slot) + " " + c.store + "\n" +
                                    c.prefix + "push.v " + S(c.slot) + " " + c.load + "\nret.v\n";
        ASSERT_TRUE(Exec(program, c.locals)) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(m_result.kind, VALUE_REAL);
        EXPECT_EQ(m_result.real, 2.5);
        if (c.holder != 0) {
            CScriptObject* const holders[] = {nullptr, m_self, m_other, g_GlobalObject,
                                              m_image.Code()->staticStruct};
            CScriptObject* h = holders[c.holder];
            ASSERT_NE(h, nullptr);
            const RValue* v = h->FindOwnSlot(c.slot);
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->real, 2.5);
        }
    }
    Variable_SetGlobalSlot(y, false);
}

TEST_F(PushPop, ElementsThroughIndicesOnTheStack)
{
    // self.x[3] = 7 (index above the value), then read x[3] and x's length.
    ASSERT_TRUE(Exec("push.i 7\npush.i 3\npop.v.i " + S(x) + " scope=self index\n"
                     "push.i 3\npush.v " + S(x) + " scope=self index\nret.v\n"));
    EXPECT_EQ(m_result.real, 7);
    const RValue* v = m_self->FindOwnSlot(x);
    ASSERT_EQ(v->kind, VALUE_ARRAY);
    EXPECT_EQ(v->arr->length, 4);
    EXPECT_EQ(v->arr->elements[0].kind, VALUE_REAL);

    // Value above the reference: pop.i.v takes the value first.
    ASSERT_TRUE(Exec("push.i 1\npush.d 4.5\nconv.d.v\npop.i.v " + S(x) + " scope=self index\n"
                     "push.i 1\npush.v " + S(x) + " scope=self index\nret.v\n"));
    EXPECT_EQ(m_result.real, 4.5);

    // In the array-access form a local holding a number becomes an array.
    ASSERT_TRUE(Exec("push.d 1.0\npop.v.d " + S(x) + " scope=local\npush.i 0\npush.v " + S(x) +
                         " scope=local arrayform\npopz.v\npush.v " + S(x) + " scope=local\nret.v\n",
                     1));
    ASSERT_EQ(m_result.kind, VALUE_ARRAY);
    EXPECT_EQ(m_result.arr->length, 1);
}

TEST_F(PushPop, ValueKindsOfPop)
{
    struct Case {
        const char* program;
        uint32_t kind;
        double real;
        int64_t v64;
    } cases[] = {
        {"push.l 5\npop.v.l $S$ scope=self\n", VALUE_INT64, 0, 5},
        {"push.i 5\npop.v.i $S$ scope=self\n", VALUE_REAL, 5, 0},
        {"push.b true\npop.v.b $S$ scope=self\n", VALUE_BOOL, 1, 0},
        {"push.l 6\npop.i.l $S$ scope=self\n", VALUE_REAL, 6, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        std::string program = c.program;
        program.replace(program.find("$S$"), 3, S(x));
        ASSERT_TRUE(Exec(program + "push.v " + S(x) + " scope=self\nret.v\n"));
        EXPECT_EQ(m_result.kind, c.kind);
        if (c.kind == VALUE_INT64) EXPECT_EQ(m_result.v64, c.v64);
        else EXPECT_EQ(m_result.real, c.real);
    }
    // A string value takes over its record; storing unset (type 9) unsets.
    ASSERT_TRUE(Exec("push.s \"abc\"\npop.v.s " + S(x) + " scope=self\npush.v " + S(x) + " scope=self\nret.v\n"));
    ASSERT_EQ(m_result.kind, VALUE_STRING);
    EXPECT_STREQ(m_result.str->text, "abc");
    EXPECT_EQ(m_result.str->count, 2); // the variable and the result
    ASSERT_TRUE(Exec("pop.v.u " + S(x) + " scope=self\n"));
    EXPECT_EQ(m_self->FindOwnSlot(x)->kind, VALUE_UNSET);
}

TEST_F(PushPop, FastFormsAndBuiltins)
{
    // push.l / push.g read the maps directly; pop.v.v of a local is DoPopLocal.
    ASSERT_TRUE(Exec("push.d 3.0\nconv.d.v\npop.v.v " + S(x) + " scope=local\npush.l.v " + S(x) + "\nret.v\n", 1));
    EXPECT_EQ(m_result.real, 3);
    g_GlobalObject->AddRealAt(y, 8);
    ASSERT_TRUE(Exec("push.g.v " + S(y) + "\nret.v\n"));
    EXPECT_EQ(m_result.real, 8);

    // Built-ins go through the table's getter and setter.
    m_fake.instances[0].hp = 12;
    ASSERT_TRUE(Exec("push.b.v " + S(m_fake.hp) + "\nret.v\n"));
    EXPECT_EQ(m_result.real, 12);
    ASSERT_TRUE(Exec("push.d 40.0\npop.v.d " + S(m_fake.scoreSlot) + " scope=builtin\npush.v " +
                     S(m_fake.scoreSlot) + " scope=builtin\nret.v\n"));
    EXPECT_EQ(m_fake.score, 40);
    EXPECT_EQ(m_result.real, 40);
    ASSERT_TRUE(Exec("push.d 5.0\npop.v.d " + S(m_fake.hp) + " scope=self\n"));
    EXPECT_EQ(m_fake.instances[0].hp, 5);
    EXPECT_EQ(m_self->FindOwnSlot(m_fake.hp), nullptr);
}

TEST_F(PushPop, Arguments)
{
    RValue args[2];
    RValue_SetReal(&args[0], 10);
    RValue_SetReal(&args[1], 20);
    const int32_t argument = m_fake.argumentSlot;
    // argument5 of a two-argument body is undefined without an error;
    // argument[1] is the second argument; argument0 can be written.
    ASSERT_TRUE(Exec("push.v " + S(argument + 6) + " scope=argument\nret.v\n", 0, 2, args));
    EXPECT_EQ(m_result.kind, VALUE_UNDEFINED);
    ASSERT_TRUE(Exec("push.i 1\npush.v " + S(argument) + " scope=argument index\nret.v\n", 0, 2, args));
    EXPECT_EQ(m_result.real, 20);
    ASSERT_TRUE(Exec("push.d 1.5\npop.v.d " + S(argument + 1) + " scope=argument\npush.v " + S(argument + 1) +
                         " scope=argument\nret.v\n",
                     0, 2, args));
    EXPECT_EQ(m_result.real, 1.5);
    EXPECT_TRUE(g_Messages.empty());
    // The slot after argument15 is no argument (undefined), however many
    // arguments the body has; argument15 is the sixteenth.
    RValue many[17];
    for (int i = 0; i < 17; ++i) RValue_SetReal(&many[i], 100 + i);
    ASSERT_TRUE(Exec("push.v " + S(argument + 17) + " scope=argument\nret.v\n", 0, 17, many));
    EXPECT_EQ(m_result.kind, VALUE_UNDEFINED);
    ASSERT_TRUE(Exec("push.v " + S(argument + 16) + " scope=argument\nret.v\n", 0, 17, many));
    EXPECT_EQ(m_result.real, 115) << "argument15";
}

TEST_F(PushPop, DeleteAndDupOfVariables)
{
    // Deleting an undefined local pushes true, a defined one false.
    ASSERT_TRUE(Exec("pushv.e -5\npop.v.~ " + S(x) + " scope=local\nconv.b.v\nret.v\n", 1));
    EXPECT_EQ(m_result.kind, VALUE_BOOL);
    EXPECT_EQ(m_result.real, 0) << "the local does not exist";
    ASSERT_TRUE(Exec("push.i 1\nconv.i.v\npop.v.v " + S(x) + " scope=local\npop.v.~ " + S(x) +
                         " scope=local\nconv.b.v\nret.v\n",
                     1));
    EXPECT_EQ(m_result.real, 0);
    // dup of a variable copies it with a reference added.
    ASSERT_TRUE(Exec("push.s \"q\"\npop.v.s " + S(x) + " scope=self\npush.v " + S(x) +
                     " scope=self\ndup.v\npopz.v\nret.v\n"));
    EXPECT_EQ(m_result.str->count, 2);
}

TEST_F(PushPop, ContainersAndTheArgumentChain)
{
    // An array container yields and takes elements at the key.
    RValue array;
    const double numbers[] = {1, 2};
    RValue_CreateNumberArray(&array, 2, numbers);
    g_GlobalObject->AddValueAt(y, &array);
    RValue_Free(&array);
    const std::string arrayRef = "push.g.v " + S(y) + "\n";
    ASSERT_TRUE(Exec(arrayRef + "push.i 1\nconv.i.v\npush.v $0$ scope=container\nret.v\n"));
    EXPECT_EQ(m_result.real, 2);
    ASSERT_TRUE(Exec("push.d 9.0\n" + arrayRef + "push.i 0\nconv.i.v\npop.v.d $0$ scope=container\n"));
    EXPECT_EQ(g_GlobalObject->FindOwnSlot(y)->arr->elements[0].real, 9);

    // A struct container: the member named by the key's text.
    CScriptObject* s = m_fake.Struct();
    s->AddRealAt(x, 6);
    g_GlobalObject->AddObjectAt(y, s, 0);
    ASSERT_TRUE(Exec(arrayRef + "push.s \"x\"\nconv.s.v\npush.v $0$ scope=container\nret.v\n"));
    EXPECT_EQ(m_result.real, 6);
    ASSERT_TRUE(Exec(arrayRef + "push.s \"nope\"\nconv.s.v\npush.v $0$ scope=container\nret.v\n"));
    EXPECT_EQ(m_result.kind, VALUE_UNDEFINED) << "never reported as not set";
    ASSERT_TRUE(Exec("push.d 3.0\n" + arrayRef + "push.s \"x\"\nconv.s.v\npop.v.d $0$ scope=container\n"));
    EXPECT_EQ(s->FindOwnSlot(x)->real, 3);

    // -13: argument number in the low byte, level in the next.
    RValue args[2];
    RValue_SetReal(&args[0], 10);
    RValue_SetReal(&args[1], 20);
    ASSERT_TRUE(Exec("push.v $1$ scope=argchain\nret.v\n", 0, 2, args));
    EXPECT_EQ(m_result.real, 20);
    EXPECT_FALSE(Exec("push.d 1.0\npop.v.d $257$ scope=argchain\n", 0, 2, args));
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_EQ(g_Messages.back(), "Unable to find any instance for argument scope '1 / 1'");
}

// Delete of a member in scopes -9 and -10 goes to the object's delete
// callback and pushes its answer.
TEST_F(PushPop, DeleteOfAMemberAsksTheObject)
{
    CScriptObject* s = m_fake.Struct();
    s->deleteProperty = JS_DeleteProperty;
    const int32_t z = Variable_GetOrAddSlot("z");
    m_self->AddObjectAt(y, s, 0);
    const std::string holder = "push.v " + S(y) + " scope=self\n";
    struct Case {
        const char* name;
        std::string program;
        uint32_t flags;   // of the member x before the delete
        double answer;
        bool removed;
    } cases[] = {
        {"instance, configurable", holder + "pop.v.~ " + S(x) + " scope=instance\nconv.b.v\nret.v\n", 7, 1, true},
        {"instance, fixed", holder + "pop.v.~ " + S(x) + " scope=instance\nconv.b.v\nret.v\n", 0, 0, false},
        {"container, configurable", holder + "push.s \"x\"\nconv.s.v\npop.v.~ " + S(z) +
                                        " scope=container\nconv.b.v\nret.v\n", 7, 1, true},
        {"container, fixed", holder + "push.s \"x\"\nconv.s.v\npop.v.~ " + S(z) +
                                 " scope=container\nconv.b.v\nret.v\n", 0, 0, false},
    };
    for (const Case& c : cases) {
        s->AddRealAt(x, 5);
        s->FindOwnSlot(x)->flags = c.flags;
        ASSERT_TRUE(Exec(c.program)) << c.name << ": " << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(m_result.kind, VALUE_BOOL) << c.name;
        EXPECT_EQ(m_result.real, c.answer) << c.name;
        const RValue* v = s->FindOwnSlot(x);
        EXPECT_EQ(v == nullptr || v->kind == VALUE_UNSET, c.removed) << c.name;
    }
    // A member absent from the struct is deleted already.
    ASSERT_TRUE(Exec(holder + "pop.v.~ " + S(z) + " scope=instance\nconv.b.v\nret.v\n"));
    EXPECT_EQ(m_result.real, 1);
    // An array container has no members to delete.
    RValue array;
    const double one = 1;
    RValue_CreateNumberArray(&array, 1, &one);
    m_self->AddValueAt(z, &array);
    RValue_Free(&array);
    const auto references = m_self->FindOwnSlot(z)->arr->count;
    ASSERT_TRUE(Exec("push.v " + S(z) + " scope=self\npush.i 0\nconv.i.v\npop.v.~ " + S(x) +
                     " scope=container\nconv.b.v\nret.v\n"));
    EXPECT_EQ(m_result.real, 0);
    EXPECT_EQ(m_self->FindOwnSlot(z)->arr->length, 1);
    // The container is released exactly once.
    EXPECT_EQ(m_self->FindOwnSlot(z)->arr->count, references);
    EXPECT_TRUE(g_Messages.empty());
    // Nothing to delete from: reported, not fatal.
    const int32_t w = Variable_GetOrAddSlot("w");
    const RValue undefined = RValue_MakeUndefined();
    m_self->AddValueAt(w, &undefined);
    EXPECT_FALSE(Exec("push.v " + S(w) + " scope=self\npop.v.~ " + S(x) + " scope=instance\n"));
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_EQ(g_Messages.back(), "Variable <undefined>.x(100000, -2147483648) cannot be resolved.");
    // A pointer that names no live object is never followed.
    RValue wild;
    wild.v64 = 0, wild.ptr = reinterpret_cast<void*>(16), wild.flags = 0, wild.kind = VALUE_PTR;
    m_self->AddValueAt(w, &wild);
    g_Messages.clear();
    EXPECT_FALSE(Exec("push.v " + S(w) + " scope=self\npop.v.~ " + S(x) + " scope=instance\n"));
    EXPECT_FALSE(Exec("push.v " + S(w) + " scope=self\npush.s \"x\"\nconv.s.v\npop.v.~ " + S(z) +
                      " scope=container\n"));
    ASSERT_EQ(g_Messages.size(), 2u);
    EXPECT_EQ(g_Messages[1], "Variable ptr[x](" + std::to_string(z) + ", -2147483648) cannot be resolved.");
}

// Failures report in the engine's words.
TEST_F(PushPop, ErrorsInTheEnginesWords)
{
    SetSelfYToOneElement();
    struct Case {
        std::string program;
        std::string message;
        int32_t locals;
    } cases[] = {
        {"push.v " + S(x) + " scope=self\n", "Variable obj_player.x(100000, -2147483648) not set before reading it.", 0},
        {"push.i 2\npush.v " + S(x) + " scope=other index\n", "Variable struct.x(100000, 2) not set before reading it.", 0},
        {"push.v " + S(x) + " scope=noone\n", "Variable <unknown_object>.x(100000, -2147483648) not set before reading it.", 0},
        {"push.l.v " + S(x) + "\n", "local variable x(100000) not set before reading it.", 1},
        {"push.g.v " + S(x) + "\n", "global variable name 'x' index (100000) not set before reading it.", 0},
        {"push.i 5\npush.v " + S(y) + " scope=self index\n",
         "Push :: Execution Error - Variable Index [5] out of range [1] - -1.y(100001,5)", 0},
        {"push.i -1\npush.v " + S(y) + " scope=self index\n",
         "Push :: Execution Error - Variable Index [-1] out of range [1] - -1.y(100001,-1)", 0},
        {"push.d 1.0\npush.i -2\npop.v.d " + S(y) + " scope=self index\n",
         "Pop :: Execution Error - Variable Index [-2] out of range [1] - -1.y(100001,-2)", 0},
        {"push.d 1.0\npop.v.d " + S(x) + " scope=all\n", "Pop :: Execution Error - Variable references invalid object (-3).x", 0},
        {"push.v " + S(x) + " scope=2\n", "Unable to find any instance for object index '2' name 'obj_enemy'", 0},
        {"push.b.v $600$\n", "DoPushBuiltin :: variable index is out of range 600 max is 21", 0},
        {"push.d 1.0\npop.v.d " + S(m_fake.argumentSlot - 1) + " scope=builtin\n",
         "unable to set built in variable argument_relative\n", 0},
        {"push.d 1.0\npop.v.d " + S(m_fake.idSlot) + " scope=self\n", "unable to set built in variable id\n", 0},
        {"push.s \"abc\"\nconv.s.v\npush.v " + S(x) + " scope=instance\n", "Unable to use string \"abc\" as struct", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        g_Messages.clear();
        EXPECT_FALSE(Exec(c.program, c.locals));
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_EQ(g_Messages[0], c.message);
    }
}

// A failed access leaves its flag for nothing to read: each access that
// reports from the flag clears it first, so a run after the failure (a read
// the loop makes inline, then an element store and read through their
// handlers) reports nothing, and a read of the instance of an object that
// fails reports its own failure.
TEST_F(PushPop, AFailureLeavesNothingForALaterAccess)
{
    SetSelfYToOneElement();
    m_other->AddRealAt(x, 3);
    const std::string later = "push.v " + S(x) + " scope=other\npopz.v\n"
                              "push.d 2.0\nconv.d.v\npush.i 0\npop.v.v " + S(y) + " scope=self index\n"
                              "push.i 0\npush.v " + S(y) + " scope=self index\npush.v " + S(x) +
                              " scope=other\nadd.v.v\nret.v\n";
    const std::string failures[] = {
        "push.i 5\npush.v " + S(y) + " scope=self index\n",
        "push.d 1.0\npush.i -2\npop.v.d " + S(y) + " scope=self index\n",
        "push.v " + S(x) + " scope=2\n",
    };
    for (const std::string& failure : failures) {
        SCOPED_TRACE(failure);
        g_Messages.clear();
        EXPECT_FALSE(Exec(failure));
        ASSERT_FALSE(g_Messages.empty());
        g_Messages.clear();
        ASSERT_TRUE(Exec(later)) << (g_Messages.empty() ? "" : g_Messages[0]);
        EXPECT_TRUE(g_Messages.empty());
        EXPECT_EQ(RValue_ToReal(&m_result), 5.0);
        EXPECT_FALSE(Exec("push.i 5\npush.v " + S(y) + " scope=1 index\n"));
        ASSERT_FALSE(g_Messages.empty());
        EXPECT_EQ(g_Messages[0], "Push :: Execution Error - Variable Index [5] out of range [1] - 1.y(100001,5)");
    }
}

// A pointer value is used as an object only when it names a live object of
// the engine; any other address is never dereferenced.
TEST_F(PushPop, PointersMustNameLiveObjects)
{
    m_other->AddRealAt(x, 6);
    RValue p;
    p.ptr = m_other;
    p.flags = 0;
    p.kind = VALUE_PTR;
    g_GlobalObject->AddValueAt(y, &p);
    ASSERT_TRUE(Exec("push.g.v " + S(y) + "\npush.v " + S(x) + " scope=instance\nret.v\n"));
    EXPECT_EQ(m_result.real, 6);

    p.ptr = &m_result; // an address, not an object
    g_GlobalObject->AddValueAt(y, &p);
    EXPECT_FALSE(Exec("push.g.v " + S(y) + "\npush.v " + S(x) + " scope=instance\nret.v\n"));
    ASSERT_FALSE(g_Messages.empty());
    EXPECT_EQ(g_Messages[0], "Unable to get object for index -1\n");
}

} // namespace
