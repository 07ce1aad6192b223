// What a field site's kept slot must follow: `self.x` and `s.x` read and
// written inline remember the slot they found, and a later pass through the
// same site must see the object's map as it is then (a variable removed,
// made again, the object's record recycled for a new struct),
// and a property met there still runs its getter and setter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/TestSupport.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Property.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"
#include "vm/VMExec.h"

namespace {

using vmtest::g_Messages;

int32_t g_X = -1, g_Y = -1, g_S = -1, g_N = -1;
CScriptObject* g_Target = nullptr; // the struct the mutators work on
bool g_Acted = false;              // each mutator acts on its first call only
CScriptObject* g_Recycled = nullptr;

// x removed; y = 9 takes the value slot x had.
void F_RemoveX(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    if (g_Acted || g_Target == nullptr) return;
    g_Acted = true;
    g_Target->RemoveVariable(g_X);
    g_Target->AddRealAt(g_Y, 9.0);
}

// x removed and made again (7) in a new slot, after y = 9 took the old one.
void F_RemakeX(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    if (g_Acted || g_Target == nullptr) return;
    g_Acted = true;
    g_Target->RemoveVariable(g_X);
    g_Target->AddRealAt(g_Y, 9.0);
    g_Target->AddRealAt(g_X, 7.0);
}

// The struct's record goes back to its pool and comes out again as a new
// struct at the same address, whose variables are 9 until one of them (the
// taker) holds the value slot x had; then x = 42 in another slot.
int32_t g_Taker = -1;
void F_Recycle(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    if (g_Acted || g_Target == nullptr) return;
    g_Acted = true;
    const RValue* const oldSlot = g_Target->FindOwnSlot(g_X);
    CScriptObject_ReleaseLocals(g_Target);
    g_Recycled = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (g_Recycled == nullptr) return;
    for (int k = 0; k < 64 && g_Taker < 0; ++k) {
        const int32_t id = Variable_GetOrAddSlot(("field_fill" + std::to_string(k)).c_str());
        if (g_Recycled->AddRealAt(id, 9.0) == oldSlot) g_Taker = id;
    }
    g_Recycled->AddRealAt(g_X, 42.0);
}

void F_Nothing(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 0.0); }

// A full collection while the body runs: self stays rooted, its map and the
// sites' slots must come through unchanged.
void F_Collect(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    GC_CollectAll();
}

class FieldCache : public vmtest::VMTest {
protected:
    void SetUp() override
    {
        VMTest::SetUp();
        UseRealPushHandlers();
        g_X = Variable_GetOrAddSlot("field_x");
        g_Y = Variable_GetOrAddSlot("field_y");
        g_S = Variable_GetOrAddSlot("field_s");
        g_N = Variable_GetOrAddSlot("field_n");
        g_Acted = false;
        g_Target = nullptr;
        g_Recycled = nullptr;
        g_Taker = -1;
    }
    // Runs `source` for `self` (two locals); false when an error stopped it.
    bool Exec(const std::string& source, CScriptObject* self, RValue* result)
    {
        std::string errors;
        EXPECT_TRUE(m_image.Load(source, &errors, 17, 0, 2)) << errors;
        return RunAgain(self, result);
    }
    // Runs the loaded code again: its sites keep what they found.
    bool RunAgain(CScriptObject* self, RValue* result)
    {
        RValue_SetUndefined(result);
        try {
            VM_Exec(m_image.Code(), self, self, result, nullptr, 0, nullptr);
            return true;
        } catch (const vmtest::ErrorStop&) {
            return false;
        }
    }
    static std::string Ref(int32_t slot, const char* scope) { return "$" + std::to_string(slot) + "$ scope=" + scope; }
    static std::string Call(const char* name, BuiltinImpl impl)
    {
        return "call.i " + std::to_string(vmtest::RegisterBuiltin(name, impl, 0)) + " argc=0\npopz.v\n";
    }
    // Two passes of `body`, `between` after each; then `tail`.
    static std::string TwoPasses(const std::string& body, const std::string& between, const std::string& tail)
    {
        const std::string n = Ref(g_N, "local");
        return "push.i.e 0\npop.v.i " + n + "\n"
               "loop: push.l.v " + n + "\npush.i 2\nset.i.v imm=0x100\nbf out\n" + body + between +
               "push.l.v " + n + "\npush.i.e 1\nadd.i.v\npop.v.v " + n + "\n"
               "b loop\n"
               "out: " + tail;
    }
    static double RealOf(const CScriptObject* o, int32_t slot)
    {
        const RValue* v = o->FindOwnSlot(slot);
        return v != nullptr && RValue_GetKind(v) == VALUE_REAL ? v->real : -1;
    }
};

// self.x += 1 at one read site and one write site, twice, with the map of
// self changed under the sites, or a collection run, between the passes.
TEST_F(FieldCache, SelfSitesFollowTheMapOfSelf)
{
    const std::string x = Ref(g_X, "self");
    const std::string bump = "push.v " + x + "\npush.i.e 1\nadd.i.v\npop.v.v " + x + "\n";
    const std::string readX = "push.v " + x + "\nret.v\n";
    struct Case {
        const char* name;
        const char* builtin;
        BuiltinImpl mutator;
        bool runs;
        double result; // x at the end, when it runs
    } cases[] = {
        {"nothing in between", "@@field_nothing@@", F_Nothing, true, 7},
        {"a full collection in between", "@@field_collect@@", F_Collect, true, 7},
        {"x removed, its slot now y's", "@@field_remove_x@@", F_RemoveX, false, 0},
        {"x removed and made again", "@@field_remake_x@@", F_RemakeX, true, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_Messages.clear();
        g_Acted = false;
        m_image.Clear();
        CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        ASSERT_NE(self, nullptr);
        GCRoots_Add(self);
        self->AddRealAt(g_X, 5.0);
        g_Target = self;
        RValue result;
        const bool ran = Exec(TwoPasses(bump, Call(c.builtin, c.mutator), readX), self, &result);
        ASSERT_EQ(ran, c.runs) << (g_Messages.empty() ? "" : g_Messages.back());
        if (c.runs) {
            EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
            EXPECT_EQ(result.real, c.result);
        } else {
            ASSERT_FALSE(g_Messages.empty());
            EXPECT_NE(g_Messages.back().find("field_x"), std::string::npos) << g_Messages.back();
            EXPECT_NE(g_Messages.back().find("not set before reading"), std::string::npos) << g_Messages.back();
        }
        if (c.mutator == F_RemoveX || c.mutator == F_RemakeX) {
            EXPECT_EQ(RealOf(self, g_Y), 9.0) << "the slot x had belongs to y now";
        }
        RValue_Free(&result);
        GCRoots_Remove(self);
    }
}

// The same for a global: global.x += 1 at one read and one write site,
// the read as push.v of the global scope or as push.g.
TEST_F(FieldCache, GlobalSitesFollowTheGlobalMap)
{
    CScriptObject* const global = g_GlobalObject != nullptr ? g_GlobalObject : Variable_Global_Init();
    ASSERT_NE(global, nullptr);
    const std::string x = Ref(g_X, "global");
    for (const std::string& read : {"push.v " + x, "push.g.v $" + std::to_string(g_X) + "$"}) {
        SCOPED_TRACE(read);
        const std::string bump = read + "\npush.i.e 1\nadd.i.v\npop.v.v " + x + "\n";
        const std::string readX = read + "\nret.v\n";
        struct Case {
            const char* name;
            const char* builtin;
            BuiltinImpl mutator;
            bool runs;
            double result; // x at the end, when it runs
        } cases[] = {
            {"nothing in between", "@@global_nothing@@", F_Nothing, true, 7},
            {"a full collection in between", "@@global_collect@@", F_Collect, true, 7},
            {"x removed, its slot now y's", "@@global_remove_x@@", F_RemoveX, false, 0},
            {"x removed and made again", "@@global_remake_x@@", F_RemakeX, true, 8},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            g_Messages.clear();
            g_Acted = false;
            m_image.Clear();
            global->RemoveVariable(g_X);
            global->RemoveVariable(g_Y);
            global->AddRealAt(g_X, 5.0);
            g_Target = global;
            RValue result;
            const bool ran = Exec(TwoPasses(bump, Call(c.builtin, c.mutator), readX), nullptr, &result);
            ASSERT_EQ(ran, c.runs) << (g_Messages.empty() ? "" : g_Messages.back());
            if (c.runs) {
                EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
                EXPECT_EQ(result.real, c.result);
            } else {
                ASSERT_FALSE(g_Messages.empty());
                EXPECT_NE(g_Messages.back().find("field_x"), std::string::npos) << g_Messages.back();
            }
            if (c.mutator == F_RemoveX || c.mutator == F_RemakeX) {
                EXPECT_EQ(RealOf(global, g_Y), 9.0) << "the slot x had belongs to y now";
            }
            RValue_Free(&result);
        }
    }
    global->RemoveVariable(g_X);
    global->RemoveVariable(g_Y);
}

// s.x += 1 through the struct in a local (read and write sites on the stack
// top's struct); between the passes the struct's record is recycled as a new
// struct at the same address, whose x is 42 and whose y holds the slot the
// old x had.
TEST_F(FieldCache, StructSitesFollowARecycledRecord)
{
    const std::string s = Ref(g_S, "local"), x = Ref(g_X, "instance");
    const std::string bump = "push.v " + s + "\npush.v " + x + "\npush.i.e 1\nadd.i.v\npush.v " + s + "\npop.v.v " + x + "\n";
    const std::string setup = "push.v " + Ref(g_S, "self") + "\npop.v.v " + s + "\n";
    const std::string readX = "push.v " + s + "\npush.v " + x + "\nret.v\n";

    CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    CScriptObject* target = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(target, nullptr);
    GCRoots_Add(self);
    self->AddObjectAt(g_S, target, 0);
    target->AddRealAt(g_X, 5.0);
    g_Target = target;
    RValue result;
    const bool ran = Exec(setup + TwoPasses(bump, Call("@@field_recycle@@", F_Recycle), readX), self, &result);
    ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
    // What this test is about: the same record, the old slot in use again.
    ASSERT_EQ(g_Recycled, target);
    ASSERT_GE(g_Taker, 0);
    EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
    EXPECT_EQ(result.real, 43.0);
    EXPECT_EQ(RealOf(target, g_Taker), 9.0);
    RValue_Free(&result);
    GCRoots_Remove(self);
}

// A variable id whose entry sits at `home` or later in a map of `capacity`
// entries, and ids sharing its home in a map of 8 entries.
int32_t IdWithHome(const char* prefix, int32_t capacity, int32_t lowest, int32_t sameHomeIn8As = -1)
{
    for (int k = 0; k < 4096; ++k) {
        const int32_t id = Variable_GetOrAddSlot((std::string(prefix) + std::to_string(k)).c_str());
        const uint32_t h = static_cast<uint32_t>(id) + 1u;
        if (static_cast<int32_t>(h & static_cast<uint32_t>(capacity - 1)) < lowest) continue;
        if (sameHomeIn8As >= 0 && id != sameHomeIn8As &&
            (h & 7u) != ((static_cast<uint32_t>(sameHomeIn8As) + 1u) & 7u))
            continue;
        if (id == sameHomeIn8As) continue;
        return id;
    }
    return -1;
}

// One code run on one object and then on others: the sites kept the entry
// they found in the first object's map, and each other object must be read
// and written through its own map, whatever its layout.
TEST_F(FieldCache, SitesRunOnAnotherObjectUseThatObjectsMap)
{
    // f: home at 8 or later in a map of 32 (so the entry kept from a grown
    // map lies past the end of a small one, and is masked into it);
    // c: f's home in a map of 8.
    const int32_t f = IdWithHome("field_cross_f", 32, 8);
    ASSERT_GE(f, 0);
    const int32_t c = IdWithHome("field_cross_c", 8, 0, f);
    ASSERT_GE(c, 0);
    std::vector<int32_t> fillers;
    for (int k = 0; k < 12; ++k) fillers.push_back(Variable_GetOrAddSlot(("field_cross_fill" + std::to_string(k)).c_str()));
    const std::string x = Ref(f, "self");
    const std::string program = "push.v " + x + "\npush.i.e 1\nadd.i.v\npop.v.v " + x + "\npush.v " + x + "\nret.v\n";

    enum Collider { NONE, BEFORE, AFTER }; // c put in before f (taking f's home) or after
    auto make = [&](bool grown, Collider collider) {
        CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        if (o == nullptr) return o;
        GCRoots_Add(o);
        if (collider == BEFORE) o->AddRealAt(c, 50.0);
        if (grown)
            for (int32_t id : fillers) o->AddRealAt(id, 3.0);
        o->AddRealAt(f, 10.0);
        if (collider == AFTER) o->AddRealAt(c, 50.0);
        return o;
    };
    enum Between { NOTHING, COLLECT, REMOVE_F, RECYCLE };
    struct Case {
        const char* name;
        bool firstGrown;   // the object the sites ran on first has a grown map
        bool otherGrown;   // the other object's map grew before f went in
        Collider otherCollider;
        Between between;
        bool runs;
    } cases[] = {
        {"same layout", false, false, NONE, NOTHING, true},
        {"a full collection in between", false, false, NONE, COLLECT, true},
        {"the other map grew", false, true, NONE, NOTHING, true},
        {"the first map grew, the other is small", true, false, NONE, NOTHING, true},
        {"f displaced by another id in the other map", false, false, BEFORE, NOTHING, true},
        {"f removed from the other map, c shifted into its entry", false, false, AFTER, REMOVE_F, false},
        {"the other object destroyed, its record recycled", false, false, BEFORE, RECYCLE, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        g_Messages.clear();
        m_image.Clear();
        CScriptObject* first = make(k.firstGrown, NONE);
        ASSERT_NE(first, nullptr);
        if (k.firstGrown) ASSERT_GE(first->variables->FindIndex(f), 8);
        RValue result;
        ASSERT_TRUE(Exec(program, first, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(result.real, 11.0);
        RValue_Free(&result);

        CScriptObject* other = make(k.otherGrown, k.otherCollider);
        ASSERT_NE(other, nullptr);
        if (k.between == COLLECT) {
            GC_CollectAll();
        } else if (k.between == REMOVE_F) {
            const int32_t at = other->variables->FindIndex(f);
            other->RemoveVariable(f);
            ASSERT_EQ(other->variables->FindIndex(c), at) << "c now holds the entry f had";
        } else if (k.between == RECYCLE) {
            // The sites run on the other object once, then it dies and its
            // record comes back as a struct holding c where f was.
            ASSERT_TRUE(RunAgain(other, &result));
            EXPECT_EQ(result.real, 11.0);
            RValue_Free(&result);
            const int32_t at = other->variables->FindIndex(f);
            GCRoots_Remove(other);
            CScriptObject_ReleaseLocals(other);
            CScriptObject* again = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
            ASSERT_EQ(again, other) << "the record is not recycled here";
            GCRoots_Add(again);
            again->AddRealAt(f, 10.0);
            again->AddRealAt(c, 50.0);
            ASSERT_EQ(again->variables->FindIndex(c), at) << "c now holds the entry f had";
        }
        const bool ran = RunAgain(other, &result);
        ASSERT_EQ(ran, k.runs) << (g_Messages.empty() ? "" : g_Messages.back());
        if (k.runs) {
            EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
            EXPECT_EQ(result.real, 11.0);
            EXPECT_EQ(RealOf(other, f), 11.0);
        } else {
            ASSERT_FALSE(g_Messages.empty());
            EXPECT_NE(g_Messages.back().find("field_cross_f"), std::string::npos) << g_Messages.back();
        }
        if (k.otherCollider != NONE) EXPECT_EQ(RealOf(other, c), 50.0);
        EXPECT_EQ(RealOf(first, f), 11.0) << "the first object is left alone";
        RValue_Free(&result);
        GCRoots_Remove(first);
        GCRoots_Remove(other);
    }
}

int g_Gets = 0, g_Sets = 0;
double g_SetValue = 0;

void Getter(CScriptObject*, CScriptObject*, RValue* result, int32_t, RValue**)
{
    ++g_Gets;
    RValue_SetReal(result, 100.0 + g_Gets);
}
void Setter(CScriptObject*, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    ++g_Sets;
    if (argc > 0 && args != nullptr && args[0] != nullptr) g_SetValue = RValue_GetReal(args[0]);
}
bool StoreThroughProperty(RValue* slot, const RValue* x, CScriptObject* self, int32_t index)
{
    if (!Property_Is(slot)) return false;
    Property_Set(slot, x, self, index);
    return true;
}

// self.x holding a property, read and written at sites that ran before on a
// plain variable of another object: each pass calls the getter and the
// setter, and the property stays in place.
TEST_F(FieldCache, PropertyAtACachedSiteRunsItsAccessors)
{
    const ObjectModelServices savedServices = g_ObjectModelServices;
    auto* const savedSet = g_ArrayPropertySet;
    Props_InstallServices();
    g_ArrayPropertySet = StoreThroughProperty;
    g_Gets = g_Sets = 0;
    g_SetValue = 0;

    const std::string x = Ref(g_X, "self"), sum = Ref(g_Y, "local");
    // sum += self.x; self.x = sum
    const std::string body = "push.v " + sum + "\npush.v " + x + "\nadd.v.v\npop.v.v " + sum + "\n"
                             "push.v " + sum + "\npop.v.v " + x + "\n";
    const std::string program = "push.i.e 0\npop.v.i " + sum + "\n" + TwoPasses(body, "", "push.v " + sum + "\nret.v\n");

    CScriptObject* plain = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    CScriptObject* withProperty = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    ASSERT_NE(plain, nullptr);
    ASSERT_NE(withProperty, nullptr);
    GCRoots_Add(plain);
    GCRoots_Add(withProperty);
    plain->AddRealAt(g_X, 1.0);
    ASSERT_NE(withProperty->AddObjectAt(g_X, Property_Create(nullptr, Getter, Setter), 0), nullptr);

    RValue result;
    ASSERT_TRUE(Exec(program, plain, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.real, 2.0) << "plain: sum = 1, x = 1; sum = 2";
    RValue_Free(&result);

    ASSERT_TRUE(RunAgain(withProperty, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(g_Gets, 2);
    EXPECT_EQ(g_Sets, 2);
    EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
    EXPECT_EQ(result.real, 101.0 + 102.0);
    EXPECT_EQ(g_SetValue, 203.0);
    EXPECT_TRUE(Property_Is(withProperty->FindOwnSlot(g_X))) << "the setter ran in place of a store";
    RValue_Free(&result);

    GCRoots_Remove(plain);
    GCRoots_Remove(withProperty);
    g_ArrayPropertySet = savedSet;
    g_ObjectModelServices = savedServices;
}

} // namespace
