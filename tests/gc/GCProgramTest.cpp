// Collections while assembled programs run: values that only the interpreter's
// value stack holds survive a collection started from inside the program, and
// what the program dropped is reclaimed once it is unreachable.

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "../vm/InterpreterHarness.h"
#include "../vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/GC.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VMHandlers.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

namespace {

std::set<const CScriptObject*> g_Dead;
std::vector<CScriptObject*> g_Tokens;
std::vector<const CScriptObject*> g_Made; // watch tokens of what the builtins made

const CScriptObject* Watch(CScriptObject* object)
{
    auto* token = new CScriptObject();
    object->AddWeakRef(token);
    g_Tokens.push_back(token);
    g_Made.push_back(token);
    return token;
}

CScriptObject* NewStruct() { return CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT); }

// A struct holding a struct and an array with a struct in it.
void QvgcMake(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    CScriptObject* s = NewStruct();
    CScriptObject* child = NewStruct();
    s->AddObjectAt(Variable_GetOrAddSlot("child"), child, 0);
    RefArray* a = Array_MakeFresh(s->GetOrAddSlot(Variable_GetOrAddSlot("list")), s);
    CScriptObject* element = NewStruct();
    RValue e;
    e.obj = element;
    e.flags = 0;
    e.kind = VALUE_OBJECT;
    a->SetElement(&e, s, 0);
    Watch(s);
    Watch(child);
    Watch(a->holder);
    Watch(element);
    result.obj = s;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
}

// An array whose only element is a struct.
void QvgcMakeArray(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetUndefined(&result);
    RefArray* a = Array_MakeFresh(&result, nullptr);
    CScriptObject* element = NewStruct();
    RValue e;
    e.obj = element;
    e.flags = 0;
    e.kind = VALUE_OBJECT;
    a->SetElement(&e, nullptr, 0);
    Watch(a->holder);
    Watch(element);
}

void QvgcCollect(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    GC_CollectAll();
    RValue_SetReal(&result, 0);
}

// True while nothing the builtins made has been freed.
void QvgcAllAlive(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    bool alive = true;
    for (const CScriptObject* t : g_Made)
        alive = alive && g_Dead.count(t) == 0;
    RValue_SetBool(&result, alive);
}

using vmtest::RegisterBuiltin;

class GCPrograms : public vmtest::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        GC_SetMainThread();
        m_saved = g_ObjectModelServices;
        g_ObjectModelServices.clearWeakRefTarget = [](CScriptObject* ref) { g_Dead.insert(ref); };
        g_VMBaseHandlers[VMH_CALL] = DoCall;
        make = RegisterBuiltin("qvgc_make", QvgcMake);
        makeArray = RegisterBuiltin("qvgc_make_array", QvgcMakeArray);
        collect = RegisterBuiltin("qvgc_collect", QvgcCollect);
        allAlive = RegisterBuiltin("qvgc_all_alive", QvgcAllAlive);
        g_Dead.clear();
        g_Made.clear();
        GC_Reset();
    }
    void TearDown() override
    {
        GC_CollectAll();
        for (CScriptObject* t : g_Tokens)
            delete t;
        g_Tokens.clear();
        g_Made.clear();
        g_ObjectModelServices = m_saved;
        VMTest::TearDown();
    }
    std::string C(int32_t id, int32_t argc) const
    {
        return "call.i " + std::to_string(id) + " argc=" + std::to_string(argc) + "\n";
    }
    bool AllDead() const
    {
        for (const CScriptObject* t : g_Made) {
            if (g_Dead.count(t) == 0)
                return false;
        }
        return true;
    }

    int32_t make = -1, makeArray = -1, collect = -1, allAlive = -1;
    ObjectModelServices m_saved {};
};

TEST_F(GCPrograms, ValuesOnTheValueStackSurviveACollectionInsideTheProgram)
{
    // Two structs and an array sit on the value stack (one of them below a
    // discarded result) while the program collects everything.
    const std::string program = C(make, 0) + C(makeArray, 0) + C(make, 0) + C(collect, 0) + "popz.v\n" +
                                C(collect, 0) + "popz.v\n" + C(allAlive, 0) + "ret.v\n";
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(Run(program, &result));
    EXPECT_EQ(result.kind, static_cast<uint32_t>(VALUE_BOOL));
    EXPECT_EQ(result.real, 1.0) << "a collection freed a value the program still held";
    ASSERT_EQ(g_Made.size(), 10u);
    // Once the run is over nothing refers to them.
    GC_CollectAll();
    EXPECT_TRUE(AllDead());
}

TEST_F(GCPrograms, GarbageMadeByAProgramIsReclaimed)
{
    std::string program;
    for (int i = 0; i < 25; ++i)
        program += C(make, 0) + "popz.v\n" + C(makeArray, 0) + "popz.v\n";
    program += C(allAlive, 0) + "ret.v\n";
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(Run(program, &result));
    EXPECT_EQ(result.real, 1.0);
    ASSERT_EQ(g_Made.size(), 150u);
    const int64_t freed = GC_FreedCount();
    GC_CollectAll();
    EXPECT_TRUE(AllDead());
    EXPECT_GE(GC_FreedCount() - freed, 150);
}

TEST_F(GCPrograms, ResultKeptByTheCallerSurvivesUntilDropped)
{
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(Run(C(make, 0) + "ret.v\n", &result));
    ASSERT_EQ(result.kind, static_cast<uint32_t>(VALUE_OBJECT));
    // The native caller holds the value: it keeps it through the root set.
    GCRoots_Add(result.obj);
    GC_CollectAll();
    EXPECT_TRUE(g_Dead.empty());
    GCRoots_Remove(result.obj);
    GC_CollectAll();
    EXPECT_TRUE(AllDead());
}

} // namespace
