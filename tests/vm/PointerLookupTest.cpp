// Pointer values turned into objects and variables: the live-object set kept
// with the object table, the element references handed out by nested writes,
// and the raw pointers in a Property's slots, which a script can overwrite.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <unordered_set>
#include <vector>

#include "tests/vm/TestSupport.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/Property.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"
#include "vm/WeakRef.h"

namespace {

std::vector<std::string> g_messages;
void RecordMessage(const VMErrorReport& r) { g_messages.emplace_back(r.message); }
bool OnMainThread() { return true; }

class PointerLookup : public ::testing::Test {
protected:
    void SetUp() override
    {
        GC_SetMainThread();
        m_services.Install();
        Variable_BuiltIn_Init([] {}, nullptr);
        Variable_InitNameTables(0, 8);
        ScriptObject_ForgetSharedPrototypes();
        Method_Reset();
        g_messages.clear();
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
    }
    void TearDown() override
    {
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        Method_Reset();
        m_services.Restore();
    }
    static RValue Pointer(const void* p)
    {
        RValue v;
        v.v64 = 0;
        v.ptr = const_cast<void*>(p);
        v.flags = 0;
        v.kind = VALUE_PTR;
        return v;
    }

    vmtest::ObjectServices m_services;
};

// Objects come and go (pooled structs are reused at the same addresses,
// arrays are deleted) and the collector moves survivors between table
// slots: an address is found exactly while an object at it holds a slot.
TEST_F(PointerLookup, LiveSetFollowsTheTable)
{
    for (const uint32_t seed : {1u, 7u, 2024u}) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        std::vector<CScriptObject*> live;
        std::unordered_set<const void*> dead; // addresses handed out and given back
        auto check = [&] {
            for (CScriptObject* o : live) {
                ASSERT_EQ(ObjectTable_FindLive(o), o);
                ASSERT_EQ(ObjectTable_FindLive(reinterpret_cast<char*>(o) + 16), nullptr);
            }
            for (const void* p : dead) {
                if (std::find(live.begin(), live.end(), p) == live.end()) {
                    ASSERT_EQ(ObjectTable_FindLive(p), nullptr);
                }
            }
        };
        for (int round = 0; round < 40; ++round) {
            for (int n = 0; n < 150; ++n) {
                if (random() % 3 != 0 || live.empty()) {
                    if (random() % 4 == 0) {
                        RefArray* a = RefArray_Create();
                        live.push_back(RefArray_HolderObject(a));
                    } else {
                        live.push_back(CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT));
                    }
                    dead.erase(live.back());
                } else {
                    const size_t at = random() % live.size();
                    CScriptObject* o = live[at];
                    live[at] = live.back();
                    live.pop_back();
                    dead.insert(o);
                    if (o->objectKind == OBJECT_KIND_ARRAY) RefArray_Free(static_cast<CArrayObject*>(o)->array);
                    else CScriptObject::Recycle(o, false);
                }
            }
            check();
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(ObjectTable_FindLive(nullptr), nullptr);
        // A collection with everything rooted compacts the table.
        for (CScriptObject* o : live) GCRoots_Add(o);
        GC_CollectAll();
        check();
        for (CScriptObject* o : live) GCRoots_Remove(o);
        GC_CollectAll();
        for (CScriptObject* o : live) EXPECT_EQ(ObjectTable_FindLive(o), nullptr);
    }
}

// Element references: the newest 1024 handed out are followed while their
// array holds the element; older ones, references past a shrunk length and
// references into a freed array are refused.
TEST_F(PointerLookup, ElementReferencesAreCheckedAgainstTheirArray)
{
    RefArray* a = RefArray_Create();
    ASSERT_TRUE(a->Resize(2000));
    RValue holder;
    holder.arr = a;
    holder.flags = 0;
    holder.kind = VALUE_ARRAY;
    std::vector<RValue> refs(2000);
    for (int32_t i = 0; i < 2000; ++i) {
        RValue_SetUndefined(&refs[i]);
        ASSERT_TRUE(Array_GetElementRef(&refs[i], &holder, nullptr, i, true, false));
        ASSERT_EQ(refs[i].kind, VALUE_PTR);
    }
    for (int32_t i = 0; i < 2000; ++i) {
        RValue* slot = Array_FollowElementRef(&refs[i]);
        if (i < 2000 - 1024) EXPECT_EQ(slot, nullptr) << i;
        else EXPECT_EQ(slot, &a->elements[i]) << i;
    }
    // Handed out again, the oldest is followed again.
    ASSERT_TRUE(Array_GetElementRef(&refs[0], &holder, nullptr, 0, true, false));
    EXPECT_EQ(Array_FollowElementRef(&refs[0]), &a->elements[0]);
    // A made-up pointer, one into the element storage that was never handed
    // out, and a number are refused.
    const RValue madeUp = Pointer(reinterpret_cast<void*>(16));
    const RValue inside = Pointer(&a->elements[5]);
    EXPECT_EQ(Array_FollowElementRef(&madeUp), nullptr);
    EXPECT_EQ(Array_FollowElementRef(&inside), nullptr);
    const RValue number = RValue_MakeReal(16);
    EXPECT_EQ(Array_FollowElementRef(&number), nullptr);
    // Cut below the element.
    ASSERT_TRUE(a->Resize(1990));
    EXPECT_EQ(Array_FollowElementRef(&refs[1995]), nullptr);
    EXPECT_EQ(Array_FollowElementRef(&refs[1985]), &a->elements[1985]);
    // The array freed.
    RefArray_Free(a);
    EXPECT_EQ(Array_FollowElementRef(&refs[1985]), nullptr);
    EXPECT_EQ(Array_FollowElementRef(&refs[0]), nullptr);
}

// A Property's slots are variables: a script can put any pointer there. A
// bound self that names no live object and a getter or setter the engine
// never made a Property with are refused, never called.
TEST_F(PointerLookup, PropertySlotsAreCheckedBeforeUse)
{
    CScriptObject* target = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    Struct_InitPlain(target);
    GCRoots_Add(target);
    CWeakRef* weak = WeakRef_Create(target);
    RValue* refSlot = weak->FindOwnSlot(Variable_GetOrAddSlot("ref"));
    ASSERT_NE(refSlot, nullptr);
    ASSERT_TRUE(Property_Is(refSlot));
    RValue property = *refSlot;
    CScriptObject* p = property.obj;

    RValue out = RValue_MakeUndefined();
    Property_Get(&out, &property, nullptr, INT32_MIN);
    EXPECT_EQ(out.kind, VALUE_OBJECT);
    EXPECT_EQ(out.obj, target);
    EXPECT_TRUE(g_messages.empty());

    // The getter slot overwritten with a function the engine never made a
    // Property with (a builtin's address).
    const RValue savedGetter = *p->FindOwnSlot(1);
    *p->FindOwnSlot(1) = Pointer(reinterpret_cast<void*>(&RecordMessage));
    RValue_SetUndefined(&out);
    Property_Get(&out, &property, nullptr, INT32_MIN);
    EXPECT_EQ(out.kind, VALUE_UNDEFINED);
    ASSERT_EQ(g_messages.size(), 1u);
    EXPECT_EQ(g_messages[0], "Unable to get property");
    *p->FindOwnSlot(1) = savedGetter;

    // The bound self overwritten with a made-up address.
    *p->FindOwnSlot(0) = Pointer(reinterpret_cast<void*>(4096));
    Property_Get(&out, &property, target, INT32_MIN);
    ASSERT_EQ(g_messages.size(), 2u);
    EXPECT_EQ(g_messages[1], "Dynamically bound property called with NULL self");
    EXPECT_EQ(out.kind, VALUE_UNDEFINED);
    *p->FindOwnSlot(0) = Pointer(weak);

    // Held only through its Property, the weak reference survives a full
    // collection: the Property marks its bound self.
    GCRoots_Add(p);
    RValue_SetUndefined(refSlot); // the reference no longer holds its Property
    GC_CollectAll();
    EXPECT_EQ(ObjectTable_FindLive(weak), weak);
    RValue_SetUndefined(&out);
    Property_Get(&out, &property, nullptr, INT32_MIN);
    EXPECT_EQ(out.kind, VALUE_OBJECT);
    EXPECT_EQ(out.obj, target);
    GCRoots_Remove(p);
    GCRoots_Remove(target);
    GC_CollectAll();
    EXPECT_EQ(ObjectTable_FindLive(weak), nullptr);
}

} // namespace
