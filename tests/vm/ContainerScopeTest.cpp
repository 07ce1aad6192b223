// Container access (scope -10) beyond plain arrays and members: "Array"
// structs that keep their elements in a holder object, and members that are
// accessor pairs, read through the getter and written through the setter.
#include <gtest/gtest.h>

#include <string>

#include "tests/vm/MethodFixture.h"
#include "tests/vm/TestSupport.h"

namespace {

using vmtest::g_Calls;

class ContainerScope : public vmtest::MethodVM {
protected:
    static RValue Obj(CScriptObject* o) { return vmtest::StructValue(o); }
    // Builds a snippet that pushes the self variable c, runs the key text to push an index or a
    // name, then reads through the container scope and returns the result. The key must end with a
    // newline, since the next instruction is appended directly to it.
    std::string Read(const std::string& key) const
    {
        return "push.v " + V("c") + "\n" + key + "push.v $0$ scope=container\nret.v\n";
    }
};

TEST_F(ContainerScope, ArrayStructsReadTheirHolder)
{
    CScriptObject* array = m_fake.Struct();
    array->className = "Array";
    CScriptObject* holder = CScriptObject_Alloc(3, VALUE_UNDEFINED, OBJECT_KIND_STRUCT);
    holder->AddRealAt(0, 10);
    holder->AddRealAt(2, 12);
    holder->AddRealAt(5, 15); // past the declared count
    // The Array struct gets no elements of its own. They sit in the holder at its slot 1, so a
    // read of index 2 has to go through that slot.
    array->AddObjectAt(1, holder, 0);
    SetSelfVar("c", Obj(array));
    // The holder is declared with 3 elements, so index 2 reads 12, while index 5 reads undefined
    // although a slot exists there. The text "2" finds the same element as the number 2.
    struct Case {
        std::string key;
        uint32_t kind;
        double value;
    } cases[] = {
        {Num(2), VALUE_REAL, 12},
        {Num(0), VALUE_REAL, 10},
        {Num(5), VALUE_UNDEFINED, 0},
        {Num(-1), VALUE_UNDEFINED, 0},
        {"push.s \"2\"\nconv.s.v\n", VALUE_REAL, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        m_loaded = false;
        m_image.Clear();
        ASSERT_TRUE(Exec(Read(c.key))) << LastMessage();
        EXPECT_EQ(m_result.kind, c.kind);
        if (c.kind == VALUE_REAL) {
            EXPECT_EQ(m_result.real, c.value);
        }
    }
}

TEST_F(ContainerScope, AccessorMembersGoThroughGetterAndSetter)
{
    // Slot 0 of the pair takes the getter and slot 1 the setter; the loop below depends on that
    // order.
    CScriptObject* pair = CScriptObject_Alloc(2, VALUE_UNSET, OBJECT_KIND_ACCESSOR);
    RValue getter = MethodOf(argn); // answers the argument count it sees
    RValue setter = MethodOf(who);
    for (int32_t i = 0; i < 2; ++i) {
        RValue* slot = pair->GetOrAddSlot(i);
        slot->obj = (i == 0 ? getter : setter).obj;
        slot->flags = 0;
        slot->kind = VALUE_ACCESSOR;
    }
    CScriptObject* st = m_fake.Struct();
    st->AddObjectAt(Variable_GetOrAddSlot("p"), pair, 0);
    SetSelfVar("c", Obj(st));
    ASSERT_TRUE(Exec(Read("push.s \"p\"\nconv.s.v\n"))) << LastMessage();
    EXPECT_EQ(m_result.kind, VALUE_REAL) << "the getter's result, not the pair";

    m_loaded = false;
    m_image.Clear();
    // The value to store is pushed first, then the container, then the key.
    ASSERT_TRUE(Exec(Num(6) + "push.v " + V("c") + "\npush.s \"p\"\nconv.s.v\npop.v.v $0$ scope=container\nexit.i\n"))
        << LastMessage();
    ASSERT_EQ(g_Calls.size(), 1u);
    EXPECT_EQ(g_Calls[0].self, st);
    ASSERT_EQ(g_Calls[0].args.size(), 1u);
    EXPECT_EQ(g_Calls[0].args[0].real, 6.0);
    // The pair itself is still the member.
    const RValue* member = st->FindOwnSlot(Variable_GetOrAddSlot("p"));
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(member->obj, pair);
}

} // namespace
