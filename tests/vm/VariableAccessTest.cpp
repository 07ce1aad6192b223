#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "Platform/MemoryManager.h"
#include "data/MemoryBuffer.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/Method.h"
#include "vm/NeighbourServices.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VariableAccess.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

#include "tests/vm/FakeInstances.h"

namespace {

using vmtest::FakeInstances;

std::vector<std::string> g_errors;
void RecordError(const VMErrorReport& r) { g_errors.emplace_back(r.message); }
bool MainThread() { return true; }

class VariableAccess : public ::testing::Test {
protected:
    void SetUp() override
    {
        MemoryManager::EnablePools();
        g_errors.clear();
        g_VariableNameTablesExist = true;
        VM_SetErrorThrowHook(RecordError, MainThread);
        m_fake.Install();
        m_alpha = Variable_GetOrAddSlot("alpha");
        m_beta = Variable_GetOrAddSlot("beta");
    }
    void TearDown() override
    {
        m_fake.Uninstall();
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
    }
    static double Real(CScriptObject* o, int32_t slot)
    {
        const RValue* v = o->FindOwnSlot(slot);
        return v != nullptr ? v->real : -12345;
    }

    FakeInstances m_fake;
    int32_t m_alpha = -1;
    int32_t m_beta = -1;
};

TEST_F(VariableAccess, ReadsOwnThenPrototypeThenCreatesOnDemand)
{
    CScriptObject* proto = m_fake.Struct();
    CScriptObject* s = m_fake.Struct();
    s->prototype = proto;
    proto->AddRealAt(m_alpha, 4);
    RValue r;
    RValue_SetUndefined(&r);
    EXPECT_TRUE(Variable_GetValue(s, m_alpha, ARRAY_NO_INDEX, &r, false));
    EXPECT_EQ(r.real, 4);
    EXPECT_FALSE(Variable_GetValue(s, m_beta, ARRAY_NO_INDEX, &r, false));
    EXPECT_EQ(r.kind, VALUE_UNSET);
    EXPECT_EQ(s->FindOwnSlot(m_beta), nullptr);
    // With the create flag the slot is added as an empty array.
    EXPECT_FALSE(Variable_GetValue(s, m_beta, 0, &r, true));
    ASSERT_NE(s->FindOwnSlot(m_beta), nullptr);
    EXPECT_EQ(s->FindOwnSlot(m_beta)->kind, VALUE_ARRAY);
    EXPECT_TRUE(g_ArrayIndexError.failed);
}

TEST_F(VariableAccess, PerInstanceBuiltinsServeInstancesOnly)
{
    CScriptObject* inst = m_fake.Add(100001, 0);
    CScriptObject* s = m_fake.Struct();
    const RValue seven = RValue_MakeReal(7);
    EXPECT_TRUE(Variable_SetValue(inst, m_fake.hp, ARRAY_NO_INDEX, &seven));
    EXPECT_EQ(m_fake.instances[0].hp, 7);
    EXPECT_EQ(inst->FindOwnSlot(m_fake.hp), nullptr);
    // On a struct the same slot is an ordinary member.
    EXPECT_TRUE(Variable_SetValue(s, m_fake.hp, ARRAY_NO_INDEX, &seven));
    EXPECT_EQ(Real(s, m_fake.hp), 7);
    RValue r;
    RValue_SetUndefined(&r);
    EXPECT_TRUE(Variable_GetValue(inst, m_fake.hp, ARRAY_NO_INDEX, &r, false));
    EXPECT_EQ(r.real, 7);
    // A read-only built-in refuses.
    EXPECT_FALSE(Variable_SetValue(inst, m_fake.idSlot, ARRAY_NO_INDEX, &seven));
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "unable to set built in variable id\n");
}

TEST_F(VariableAccess, TargetWritesAndReads)
{
    m_fake.SetObjectNames({"obj_wall", "obj_player", "obj_enemy"});
    CScriptObject* a = m_fake.Add(100001, 1);
    CScriptObject* b = m_fake.Add(100002, 1);
    CScriptObject* dead = m_fake.Add(100003, 1);
    m_fake.instances[2].flags = INSTANCE_FLAG_DESTROYED;
    const RValue v = RValue_MakeReal(3);

    struct Case {
        int32_t target;
        bool room;
        const char* message; // null: none
        int32_t writes;      // instances that hold 3 afterwards
    } cases[] = {
        {1, true, nullptr, 2},
        {2, true, "Unable to find any instance for object index '2' name 'obj_enemy'", 0},
        {7, true, "Unable to find any instance for object index '7' name '(null)'", 0},
        {100002, true, nullptr, 1},
        {100003, true, nullptr, 0},
        {100009, true, "Unable to find any instance for object index '100009'", 0},
        {-3, true, nullptr, 2},
        {-3, false, nullptr, 0},
        {-1, true, nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        g_errors.clear();
        for (CScriptObject* o : {a, b, dead}) o->RemoveVariable(m_alpha);
        m_fake.roomCurrent = c.room;
        Variable_SetValueOnTarget(c.target, m_alpha, ARRAY_NO_INDEX, &v);
        int32_t written = 0;
        for (CScriptObject* o : {a, b, dead}) written += o->FindOwnSlot(m_alpha) != nullptr;
        EXPECT_EQ(written, c.writes);
        if (c.message != nullptr) {
            ASSERT_EQ(g_errors.size(), 1u);
            EXPECT_EQ(g_errors[0], c.message);
        } else {
            EXPECT_TRUE(g_errors.empty());
        }
    }
    // -3 in a room with no active instance names -3.
    g_errors.clear();
    m_fake.instances.resize(0);
    m_fake.roomCurrent = true;
    Variable_SetValueOnTarget(-3, m_alpha, ARRAY_NO_INDEX, &v);
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "Unable to find any instance for object index '-3'");

    RValue r;
    RValue_SetUndefined(&r);
    EXPECT_FALSE(Variable_GetValueOnTarget(1, m_alpha, ARRAY_NO_INDEX, &r, false));
    EXPECT_TRUE(g_VariableNotFound);
}

TEST_F(VariableAccess, TargetNames)
{
    m_fake.SetObjectNames({"obj_wall", "obj_player"});
    CScriptObject* inst = m_fake.Add(100001, 1);
    CScriptObject* s = m_fake.Struct();
    CScriptObject* script = m_fake.Struct();
    script->className = "qvl_Script_Point";
    Variable_SetGlobalSlot(m_beta, true);
    EXPECT_STREQ(Variable_TargetName(inst, s, -1, m_alpha), "obj_player");
    EXPECT_STREQ(Variable_TargetName(inst, s, -2, m_alpha), "struct");
    EXPECT_STREQ(Variable_TargetName(script, s, -8, m_alpha), "Point");
    EXPECT_STREQ(Variable_TargetName(inst, s, 100001, m_alpha), "obj_player");
    g_VariableNotFound = false;
    EXPECT_STREQ(Variable_TargetName(nullptr, s, -1, m_alpha), "<unknown_object>");
    EXPECT_TRUE(g_VariableNotFound);
    // -6 and -8 of a global slot name the global object.
    EXPECT_STREQ(Variable_TargetName(inst, s, -6, m_beta), "struct");
    Variable_SetGlobalSlot(m_beta, false);
}

TEST_F(VariableAccess, GlobalsKeepFlagsAndFormArrays)
{
    const RValue v = RValue_MakeReal(1);
    ASSERT_TRUE(Variable_Global_SetValue(m_alpha, ARRAY_NO_INDEX, &v));
    EXPECT_EQ(g_GlobalObject->FindOwnSlot(m_alpha)->flags, 7u);
    g_GlobalObject->FindOwnSlot(m_alpha)->flags = 1;
    ASSERT_TRUE(Variable_Global_SetValue(m_alpha, 2, &v));
    const RValue* a = g_GlobalObject->FindOwnSlot(m_alpha);
    EXPECT_EQ(a->flags, 1u);
    ASSERT_EQ(a->kind, VALUE_ARRAY);
    EXPECT_EQ(a->arr->length, 3);
    RValue r;
    RValue_SetUndefined(&r);
    EXPECT_TRUE(Variable_Global_GetValue(m_alpha, 2, &r, false));
    EXPECT_EQ(r.real, 1);
    // An unset global reads unset.
    EXPECT_TRUE(Variable_Global_GetValue(m_beta, ARRAY_NO_INDEX, &r, false));
    EXPECT_EQ(r.kind, VALUE_UNSET);
}

// The block of globals, byte for byte.
TEST_F(VariableAccess, SavedGlobalsGoldenBlockAndLoadRules)
{
    g_VariableChunkCount = 3;
    ASSERT_TRUE(g_VariableGlobalFlags.SetLength(2));
    g_VariableGlobalFlags.bytes[0] = 0;
    g_VariableGlobalFlags.bytes[1] = 1;
    g_GlobalObject->AddRealAt(m_alpha, 2.5);

    MemoryBuffer out;
    ASSERT_TRUE(Variable_Global_Save(&out));
    const uint8_t golden[] = {
        3, 0, 0, 0,                                // variable-chunk count
        2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0,        // N, flags
        1, 0, 0, 0,                                // M
        0xA0, 0x86, 0x01, 0x00,                    // slot 100000
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x04, 0x40,  // kind 0, 2.5
    };
    ASSERT_EQ(m_alpha, 100000);
    ASSERT_EQ(out.Size(), sizeof golden);
    EXPECT_EQ(memcmp(out.Data(), golden, sizeof golden), 0);

    // A load puts the saved state back.
    g_GlobalObject->FindOwnSlot(m_alpha)->real = 9;
    g_VariableGlobalFlags.bytes[1] = 0;
    MemoryBuffer in(golden, sizeof golden);
    EXPECT_TRUE(Variable_Global_Load(&in, false));
    EXPECT_EQ(Real(g_GlobalObject, m_alpha), 2.5);
    EXPECT_EQ(g_VariableGlobalFlags.bytes[1], 1);
    EXPECT_TRUE(g_errors.empty());

    // Other game data: refused, nothing changed.
    g_GlobalObject->FindOwnSlot(m_alpha)->real = 9;
    g_VariableChunkCount = 4;
    MemoryBuffer other(golden, sizeof golden);
    EXPECT_FALSE(Variable_Global_Load(&other, false));
    ASSERT_EQ(g_errors.size(), 1u);
    EXPECT_EQ(g_errors[0], "Save game format has changed");
    EXPECT_EQ(Real(g_GlobalObject, m_alpha), 9);

    // Cut short: refused, nothing changed.
    g_VariableChunkCount = 3;
    g_errors.clear();
    MemoryBuffer cut(golden, sizeof golden - 3);
    EXPECT_FALSE(Variable_Global_Load(&cut, false));
    EXPECT_EQ(Real(g_GlobalObject, m_alpha), 9);
    EXPECT_EQ(g_errors.size(), 1u);

    // A different number of globals is reported on the debug output, raises
    // nothing, and still loads.
    g_errors.clear();
    g_GlobalObject->AddRealAt(m_beta, 1);
    MemoryBuffer more(golden, sizeof golden);
    static std::string s_lines;
    s_lines.clear();
    Output::SetLineSink([](const char* text) { s_lines += text; });
    EXPECT_TRUE(Variable_Global_Load(&more, false));
    Output::SetLineSink(nullptr);
    EXPECT_TRUE(g_errors.empty());
    EXPECT_NE(s_lines.find("Save game format has changed"), std::string::npos) << s_lines;
    EXPECT_EQ(Real(g_GlobalObject, m_alpha), 2.5);
}

// An unset global named like a function is saved as the method a read of it
// gives (and holds that method afterwards); other unset globals stay unset.
TEST_F(VariableAccess, SaveTurnsAnUnsetFunctionNamedGlobalIntoItsMethod)
{
    Function_FreeAll();
    // The engine's read of an unset global named like a function.
    g_VariableGlobalFunctionHook = [](int32_t id, RValue* result) -> bool {
        CScriptMethod* m = Method_ForFunctionId(id);
        if (m == nullptr) return false;
        RValue_SetMethod(result, m);
        return true;
    };
    Function_Add("saved_fn", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {}, 0);
    const int32_t fnSlot = Variable_GetOrAddSlot("saved_fn");
    g_VariableChunkCount = 1;
    g_VariableGlobalFlags.SetLength(0);
    RValue unset;
    RValue_SetUnset(&unset);
    g_GlobalObject->AddValueAt(fnSlot, &unset);
    g_GlobalObject->AddValueAt(m_alpha, &unset);
    g_GlobalObject->AddRealAt(m_beta, 2);

    MemoryBuffer out;
    ASSERT_TRUE(Variable_Global_Save(&out));
    // Slot id -> kind word of each saved entry.
    std::vector<std::pair<int32_t, uint32_t>> saved;
    const uint8_t* p = out.Data() + 12;
    const uint8_t* end = out.Data() + out.Size();
    while (p + 8 <= end) {
        int32_t slot;
        uint32_t kind;
        memcpy(&slot, p, 4);
        memcpy(&kind, p + 4, 4);
        p += 8;
        saved.emplace_back(slot, kind);
        ASSERT_TRUE(kind == VALUE_REAL || kind == VALUE_OBJECT || kind == VALUE_UNSET) << kind;
        if (kind == VALUE_REAL) p += 8;
        if (kind == VALUE_OBJECT) {
            // The saved form of a method: 3, its function id, then its bound
            // self (undefined: unbound).
            ASSERT_LE(p + 12, end);
            int32_t form, id;
            uint32_t self;
            memcpy(&form, p, 4), memcpy(&id, p + 4, 4), memcpy(&self, p + 8, 4);
            EXPECT_EQ(form, 3);
            EXPECT_EQ(id, Function_FindBuiltin("saved_fn"));
            EXPECT_EQ(self, uint32_t(VALUE_UNDEFINED));
            p += 12;
        }
    }
    EXPECT_EQ(p, end);
    std::sort(saved.begin(), saved.end());
    std::vector<std::pair<int32_t, uint32_t>> want = {
        {m_alpha, VALUE_UNSET}, {m_beta, VALUE_REAL}, {fnSlot, VALUE_OBJECT}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(saved, want);
    const RValue* held = g_GlobalObject->FindOwnSlot(fnSlot);
    ASSERT_NE(held, nullptr);
    ASSERT_EQ(held->kind, VALUE_OBJECT);
    ASSERT_NE(held->obj, nullptr);
    EXPECT_EQ(held->obj->objectKind, OBJECT_KIND_METHOD);
    EXPECT_EQ(g_GlobalObject->FindOwnSlot(m_alpha)->kind, VALUE_UNSET);
    EXPECT_TRUE(g_errors.empty());
    g_GlobalObject->ClearVariables();
    g_VariableGlobalFunctionHook = nullptr;
    Method_Reset();
    Function_FreeAll();
}

// A struct global comes back as a new struct built from the stream (with or
// without keep-structs: nothing in it is an address); unknown slots are
// dropped.
TEST_F(VariableAccess, LoadRebuildsStructsAndSkipsUnknownSlots)
{
    g_VariableChunkCount = 1;
    g_VariableGlobalFlags.SetLength(0);
    CScriptObject* saved = m_fake.Struct();
    g_GlobalObject->AddObjectAt(m_alpha, saved, 0);
    g_GlobalObject->AddRealAt(m_beta, 6);
    MemoryBuffer out;
    ASSERT_TRUE(Variable_Global_Save(&out));
    // A third entry naming a slot no name has: dropped on load.
    const size_t mAt = 8;
    std::vector<uint8_t> bytes(out.Data(), out.Data() + out.Size());
    bytes[mAt] = 3;
    const uint8_t extra[] = {0x40, 0x42, 0x0F, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F}; // slot 1000000 = 1.0
    bytes.insert(bytes.end(), extra, extra + sizeof extra);

    CScriptObject* current = m_fake.Struct();
    g_GlobalObject->AddObjectAt(m_alpha, current, 0);
    g_GlobalObject->FindOwnSlot(m_beta)->real = 0;
    for (const bool keepStructs : {false, true}) {
        SCOPED_TRACE(keepStructs);
        MemoryBuffer in(bytes.data(), bytes.size());
        EXPECT_TRUE(Variable_Global_Load(&in, keepStructs));
        const RValue* a = g_GlobalObject->FindOwnSlot(m_alpha);
        ASSERT_EQ(a->kind, VALUE_OBJECT);
        ASSERT_NE(a->obj, nullptr);
        EXPECT_NE(a->obj, current);
        EXPECT_NE(a->obj, saved);
        EXPECT_EQ(a->obj->objectKind, OBJECT_KIND_STRUCT);
        EXPECT_EQ(Real(g_GlobalObject, m_beta), 6);
        EXPECT_EQ(g_GlobalObject->FindOwnSlot(1000000), nullptr);
    }
}


// A method saved bound to an instance is read unbound and bound once the
// instances exist. In between it may be held by nothing the collector sees
// (here a local value): a collection then must not free it.
CScriptObject* g_savedSelf = nullptr;
void KeepSavedSelf()
{
    GC_PushRoot(g_savedSelf);
    // A game's global object holds the struct root prototype; this one does
    // not, and the structs of later tests still use it.
    GC_PushRoot(Struct_GetRootPrototype());
}

TEST_F(VariableAccess, MethodsWaitingForTheirInstanceOutliveACollection)
{
    Function_FreeAll();
    Function_Add("bound_fn", [](RValue&, CInstance*, CInstance*, int32_t, RValue*) {}, 0);
    const int32_t fn = Function_FindBuiltin("bound_fn");
    ASSERT_GE(fn, 0);
    g_savedSelf = m_fake.Struct();
    GC_AddRootProvider(KeepSavedSelf);
    // What earlier tests left goes first: the collection after the read
    // then has nothing to free.
    GC_CollectAll();
    // Method form 3 of bound_fn, its self instance 100007.
    const int32_t words[] = {VALUE_OBJECT, 3, fn, VALUE_OBJECT, 4, 100007};
    MemoryBuffer in(reinterpret_cast<const uint8_t*>(words), sizeof words);
    RValue v;
    RValue_SetUndefined(&v);
    ASSERT_TRUE(RValue_DeserialiseSaved(&v, &in, "handler"));
    ASSERT_EQ(v.kind, VALUE_OBJECT);
    ASSERT_EQ(v.obj->objectKind, OBJECT_KIND_METHOD);
    auto* method = static_cast<CScriptMethod*>(v.obj);
    EXPECT_EQ(method->BoundSelf(), nullptr);

    const int64_t freed = GC_FreedCount();
    GC_CollectAll();
    EXPECT_EQ(GC_FreedCount(), freed) << "the waiting method was collected";
    RValue_BindSavedMethods([](int32_t id) { return id == 100007 ? g_savedSelf : nullptr; });
    EXPECT_EQ(method->BoundSelf(), g_savedSelf);
    // Bound, the list lets it go: nothing is left to bind.
    static int s_asked;
    s_asked = 0;
    RValue_BindSavedMethods([](int32_t) -> CScriptObject* { return ++s_asked, nullptr; });
    EXPECT_EQ(s_asked, 0);

    RValue_Free(&v);
    GC_RemoveRootProvider(KeepSavedSelf);
    g_savedSelf = nullptr;
    Method_Reset();
    Function_FreeAll();
    EXPECT_TRUE(g_errors.empty());
}

// The saved form of structs against hostile bytes: counts larger than the
// data, back references to structs not read, nesting past the cap and
// methods of functions that do not exist are refused or read as undefined,
// never trusted; a chain of structs deeper than the cap is cut at the save
// and reads back.
TEST_F(VariableAccess, SavedStructFormRefusesWhatTheBytesCannotHold)
{
    auto words = [](std::initializer_list<int32_t> ws) {
        std::vector<uint8_t> b;
        for (int32_t w : ws)
            for (int i = 0; i < 4; ++i) b.push_back(uint8_t(uint32_t(w) >> (8 * i)));
        return b;
    };
    auto read = [](const std::vector<uint8_t>& bytes, RValue* v) {
        MemoryBuffer in(bytes.data(), bytes.size());
        RValue_SetUndefined(v);
        return RValue_DeserialiseSaved(v, &in, "probe");
    };
    RValue v;
    // A struct claiming INT32_MAX members, and one claiming a negative count.
    EXPECT_FALSE(read(words({VALUE_OBJECT, 1, -1, INT32_MAX}), &v));
    RValue_Free(&v);
    EXPECT_FALSE(read(words({VALUE_OBJECT, 1, -1, -1}), &v));
    RValue_Free(&v);
    // The first struct seen again before any was read; an unknown form.
    EXPECT_FALSE(read(words({VALUE_OBJECT, 2, 0}), &v));
    RValue_Free(&v);
    EXPECT_FALSE(read(words({VALUE_OBJECT, 77}), &v));
    RValue_Free(&v);
    // A method of a function that does not exist: undefined, read whole.
    EXPECT_TRUE(read(words({VALUE_OBJECT, 3, 99999999, VALUE_UNDEFINED}), &v));
    EXPECT_EQ(v.kind, VALUE_UNDEFINED);
    // An instance: a reference to its id.
    EXPECT_TRUE(read(words({VALUE_OBJECT, 4, 100123}), &v));
    EXPECT_EQ(v.kind, VALUE_REF);
    EXPECT_EQ(v.v32, 100123);
    // Structs nested deeper than the cap: refused, no stack exhausted.
    std::vector<uint8_t> deep;
    const std::vector<uint8_t> level = words({VALUE_OBJECT, 1, -1, 1});
    for (int i = 0; i < 5000; ++i) {
        deep.insert(deep.end(), level.begin(), level.end());
        deep.push_back('a'), deep.push_back(0);
    }
    const std::vector<uint8_t> leaf = words({VALUE_REAL, 0, 0});
    deep.insert(deep.end(), leaf.begin(), leaf.end());
    EXPECT_FALSE(read(deep, &v));
    RValue_Free(&v);

    // A chain of 3000 structs (each member "alpha" the next) is written cut
    // at the cap, and what was written reads back.
    CScriptObject* head = m_fake.Struct();
    CScriptObject* at = head;
    for (int i = 0; i < 3000; ++i) {
        CScriptObject* next = m_fake.Struct();
        at->AddObjectAt(m_alpha, next, 0);
        at = next;
    }
    RValue chain;
    chain.v64 = 0, chain.obj = head, chain.flags = 0, chain.kind = VALUE_OBJECT;
    MemoryBuffer out;
    ASSERT_TRUE(RValue_SerialiseSaved(&chain, &out, "chain"));
    const std::vector<uint8_t> written(out.Data(), out.Data() + out.Size());
    ASSERT_TRUE(read(written, &v));
    int depth = 0;
    for (const RValue* p = &v; p != nullptr && p->kind == VALUE_OBJECT && p->obj != nullptr; ++depth)
        p = p->obj->FindOwnSlot(m_alpha);
    EXPECT_GT(depth, 500);
    EXPECT_LT(depth, 3000);
    RValue_Free(&v);
    EXPECT_TRUE(g_errors.empty());
}

} // namespace
