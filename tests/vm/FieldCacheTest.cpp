// What a field site's kept slot must follow: `self.x` and `s.x` read and
// written inline remember the slot they found, and a later pass through the
// same site must see the object's map as it is then (a variable removed,
// made again, the object's record recycled for a new struct),
// and a property met there still runs its getter and setter.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/vm/FakeInstances.h"
#include "tests/vm/InterpreterHarness.h"
#include "tests/vm/TestSupport.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Property.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"
#include "vm/VMExec.h"
#include "vm/VMHandlers.h"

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
        TakeIds();
        g_Acted = false;
        g_Target = nullptr;
        g_Recycled = nullptr;
        g_Taker = -1;
    }
    // The ids of the names the tests use (again after the built-in table is
    // installed: that starts the name tables afresh).
    static void TakeIds()
    {
        g_X = Variable_GetOrAddSlot("field_x");
        g_Y = Variable_GetOrAddSlot("field_y");
        g_S = Variable_GetOrAddSlot("field_s");
        g_N = Variable_GetOrAddSlot("field_n");
    }
    // Runs `source` for `self` (three locals); false when an error stopped it.
    bool Exec(const std::string& source, CScriptObject* self, RValue* result, int32_t argc = 0, RValue* args = nullptr)
    {
        std::string errors;
        EXPECT_TRUE(m_image.Load(source, &errors, 17, argc, 3)) << errors;
        return RunAgain(self, result, argc, args);
    }
    // The forms of `to = to + 1` the interpreter runs as one sequence (and
    // one that reads `to` in a test first), over the int constant, self's
    // field_one, local field_l and argument0, each holding 1: "{l}" stands
    // for what sets the local up before the loop.
    static std::vector<std::pair<std::string, std::string>> Increments(const std::string& to, const std::string& pushTo,
                                                                       const std::string& storeTo)
    {
        const std::string arg = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
        const std::string one = Ref(Variable_GetOrAddSlot("field_one"), "self");
        const std::string l = Ref(Variable_GetOrAddSlot("field_l"), "local");
        auto with = [&](const std::string& push, const char* op) {
            return pushTo + "push.v " + to + "\n" + push + "\n" + op + "\n" + storeTo + "pop.v.v " + to + "\n";
        };
        return {
            {"the constant", with("push.i.e 1", "add.i.v")},
            {"self.field_one", with("push.v " + one, "add.v.v")},
            {"a local", "{l}" + with("push.v " + l, "add.v.v")},
            {"argument0", with("push.v " + arg, "add.v.v")},
            {"the constant after a test of the field",
             pushTo + "push.v " + to + "\npush.i 1000\nset.i.v imm=0x100\nbf skip\n" + with("push.i.e 1", "add.i.v") +
                 "skip: "},
        };
    }
    static std::string SetLocalToOne(std::string text)
    {
        const size_t at = text.find("{l}");
        if (at == std::string::npos) return text;
        text.erase(at, 3);
        return "push.i.e 1\npop.v.i " + Ref(Variable_GetOrAddSlot("field_l"), "local") + "\n" + text;
    }
    // Runs the loaded code again: its sites keep what they found.
    bool RunAgain(CScriptObject* self, RValue* result, int32_t argc = 0, RValue* args = nullptr)
    {
        RValue_SetUndefined(result);
        try {
            VM_Exec(m_image.Code(), self, self, result, nullptr, argc, args);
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
    const vmtest::ScopedFakeInstances fake;
    TakeIds();
    const std::string x = Ref(g_X, "self");
    const std::string readX = "push.v " + x + "\nret.v\n";
    for (const auto& [form, bump] : Increments(x, "", "")) {
    SCOPED_TRACE(form);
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
        self->AddRealAt(Variable_GetOrAddSlot("field_one"), 1.0);
        g_Target = self;
        RValue result;
        RValue one = RValue_MakeReal(1.0);
        const bool ran = Exec(SetLocalToOne(TwoPasses(bump, Call(c.builtin, c.mutator), readX)), self, &result, 1, &one);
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
            // A self with an x of its own, which these sites must leave alone.
            CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
            GCRoots_Add(self);
            self->AddRealAt(g_X, 1000.0);
            const bool ran = Exec(TwoPasses(bump, Call(c.builtin, c.mutator), readX), self, &result);
            EXPECT_EQ(RealOf(self, g_X), 1000.0);
            GCRoots_Remove(self);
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
    const vmtest::ScopedFakeInstances fake;
    TakeIds();
    const std::string s = Ref(g_S, "local"), x = Ref(g_X, "instance");
    const std::string setup = "push.v " + Ref(g_S, "self") + "\npop.v.v " + s + "\n";
    const std::string readX = "push.v " + s + "\npush.v " + x + "\nret.v\n";
    for (const auto& [form, bump] : Increments(x, "push.v " + s + "\n", "push.v " + s + "\n")) {
    SCOPED_TRACE(form);
    g_Acted = false;
    g_Recycled = nullptr;
    g_Taker = -1;
    m_image.Clear();

    CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    CScriptObject* target = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    ASSERT_NE(self, nullptr);
    ASSERT_NE(target, nullptr);
    GCRoots_Add(self);
    self->AddObjectAt(g_S, target, 0);
    self->AddRealAt(Variable_GetOrAddSlot("field_one"), 1.0);
    target->AddRealAt(g_X, 5.0);
    g_Target = target;
    RValue result;
    RValue one = RValue_MakeReal(1.0);
    const bool ran =
        Exec(SetLocalToOne(setup + TwoPasses(bump, Call("@@field_recycle@@", F_Recycle), readX)), self, &result, 1, &one);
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

// The bits of a field's slot.
struct SlotBitsOf {
    uint64_t payload;
    uint32_t flags;
    uint32_t kind;
};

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


// f = f op y and the test of f, run as one sequence over a field of self,
// of other or of a struct held in a local, against the same pieces kept
// apart (a copy pushed and dropped after each read): the same field bits
// (value, kind, flags), the same errors.
TEST_F(FieldCache, FusedFieldSequencesKeepThePiecesResults)
{
    const vmtest::ScopedFakeInstances fake;
    TakeIds();
    ASSERT_GE(Variable_BuiltIn_Find("argument0"), 0);
    const std::string arg = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    const int32_t g = Variable_GetOrAddSlot("field_g"), l = Variable_GetOrAddSlot("field_l"),
                  s2 = Variable_GetOrAddSlot("field_s2");
    const std::string selfF = Ref(g_X, "self"), selfG = Ref(g, "self"), otherF = Ref(g_X, "other"),
                      otherG = Ref(g, "other"), local = Ref(l, "local"), s = Ref(g_S, "local"),
                      structF = Ref(g_X, "instance");
    // The form: which object's f it changes, and the sequence for an
    // operation ("add", "sub", "mul"; the constant forms add and sub only).
    enum Holder { SELF, OTHER, STRUCT };
    struct Form {
        const char* name;
        Holder holder;
        bool constant;
        std::function<std::string(const std::string&)> body;
    };
    auto field = [](const std::string& f, const std::string& push) {
        return [=](const std::string& op) {
            return "push.v " + f + "\n" + push + "\n" + op + ".v.v\npop.v.v " + f + "\n";
        };
    };
    auto fieldConstant = [](const std::string& f) {
        return [=](const std::string& op) {
            return "push.v " + f + "\n" + (op == "add" ? "push.i.e 3" : "push.i 100000") + "\n" + op + ".i.v\npop.v.v " +
                   f + "\n";
        };
    };
    auto inStruct = [&](const std::string& push, const char* pushS, bool constant) {
        return [=](const std::string& op) {
            const std::string y = constant ? (op == "add" ? "push.i.e 3" : "push.i 100000") : push;
            return std::string(pushS) + " " + s + "\npush.v " + structF + "\n" + y + "\n" + op +
                   (constant ? ".i.v" : ".v.v") + "\n" + pushS + " " + s + "\npop.v.v " + structF + "\n";
        };
    };
    const Form forms[] = {
        {"self.f op self.g", SELF, false, field(selfF, "push.v " + selfG)},
        {"self.f op other.g", SELF, false, field(selfF, "push.v " + otherG)},
        {"self.f op local", SELF, false, field(selfF, "push.v " + local)},
        {"self.f op push.l local", SELF, false, field(selfF, "push.l.v " + local)},
        {"self.f op argument0", SELF, false, field(selfF, "push.v " + arg)},
        {"self.f op constant", SELF, true, fieldConstant(selfF)},
        {"other.f op self.g", OTHER, false, field(otherF, "push.v " + selfG)},
        {"other.f op constant", OTHER, true, fieldConstant(otherF)},
        {"s.f op local", STRUCT, false, inStruct("push.v " + local, "push.v", false)},
        {"s.f op self.g", STRUCT, false, inStruct("push.v " + selfG, "push.v", false)},
        {"s.f op argument0", STRUCT, false, inStruct("push.v " + arg, "push.v", false)},
        {"s.f op constant", STRUCT, true, inStruct("", "push.v", true)},
        {"s.f op local, s by push.l", STRUCT, false, inStruct("push.l.v " + local, "push.l.v", false)},
        // Stores to another field than the one read: the pieces.
        {"self.f = other.f op self.g", SELF, false,
         [=](const std::string& op) {
             return "push.v " + otherF + "\npush.v " + selfG + "\n" + op + ".v.v\npop.v.v " + selfF + "\n";
         }},
        {"self.f = self.g op local", SELF, false,
         [=](const std::string& op) {
             return "push.v " + selfG + "\npush.v " + local + "\n" + op + ".v.v\npop.v.v " + selfF + "\n";
         }},
        {"s2.f = s.f op local", STRUCT, false,
         [=](const std::string& op) {
             return "push.v " + s + "\npush.v " + structF + "\npush.v " + local + "\n" + op + ".v.v\npush.v " +
                    Ref(s2, "local") + "\npop.v.v " + structF + "\n";
         }},
    };
    struct Values {
        const char* name;
        RValue f, g; // f unset: no f at all
    };
    RValue text{};
    RValue_SetString(&text, "field text");
    RValue unset;
    RValue_SetUnset(&unset);
    const Values values[] = {
        {"two reals", RValue_MakeReal(1.5), RValue_MakeReal(0.25)},
        {"int32s wrap", RValue_MakeInt32(INT32_MAX), RValue_MakeInt32(1)},
        {"int32 and real", RValue_MakeInt32(-3), RValue_MakeReal(0.25)},
        {"bool and real", RValue_MakeBool(true), RValue_MakeReal(2.5)},
        {"int64 field (the pieces)", RValue_MakeInt64(5000000000LL), RValue_MakeInt32(2)},
        {"string operand (the pieces)", RValue_MakeReal(1.5), text},
        {"string field (the pieces)", text, RValue_MakeReal(1.5)},
        {"f not set", unset, RValue_MakeReal(1.5)},
    };
    struct Outcome {
        bool ran;
        std::string message;
        SlotBitsOf bits;  // of the holder's f
        std::string text; // of a string
        // f and g of every object: what the sequence must not store to.
        std::vector<std::pair<uint64_t, uint32_t>> all;
    };
    // Runs `body` twice (the second pass on what the sites kept) on fresh
    // objects holding `v`.
    auto run = [&](const std::string& body, Holder holder, const Values& v) {
        auto put = [](CScriptObject* o, int32_t id, const RValue& value) {
            if ((value.kind & KIND_MASK) == VALUE_UNSET) return;
            RValue* const slot = o->GetOrAddSlot(id);
            RValue_Copy(slot, &value);
        };
        CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        CScriptObject* other = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        CScriptObject* target = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        CScriptObject* target2 = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        GCRoots_Add(self);
        GCRoots_Add(other);
        self->AddObjectAt(g_S, target, 0);
        self->AddObjectAt(s2, target2, 0);
        put(target2, g_X, v.f);
        CScriptObject* const holderObject = holder == SELF ? self : holder == OTHER ? other : target;
        put(self, g_X, v.f);
        put(other, g_X, v.f);
        put(target, g_X, v.f);
        if (RValue* const f = holderObject->variables != nullptr ? holderObject->variables->Find(g_X) : nullptr)
            f->flags = 0x5; // carried by the pieces from the left operand
        put(self, g, v.g);
        put(other, g, v.g);
        const std::string program = "push.v " + selfG + "\npop.v.v " + local + "\npush.v " + Ref(g_S, "self") +
                                    "\npop.v.v " + s + "\npush.v " + Ref(s2, "self") + "\npop.v.v " + Ref(s2, "local") +
                                    "\n" + TwoPasses(body, "", "exit.i\n");
        g_Messages.clear();
        m_image.Clear();
        Outcome out{};
        std::string errors;
        EXPECT_TRUE(m_image.Load(program, &errors, 17, 1, 4)) << errors;
        RValue args[1];
        RValue_Copy(&args[0], &v.g);
        RValue result;
        RValue_SetUndefined(&result);
        out.ran = true;
        try {
            VM_Exec(m_image.Code(), self, other, &result, nullptr, 1, args);
        } catch (const vmtest::ErrorStop&) {
            out.ran = false;
        }
        out.message = g_Messages.empty() ? "" : g_Messages.back();
        if (const RValue* f = holderObject->variables != nullptr ? holderObject->variables->Find(g_X) : nullptr)
        {
            out.bits = SlotBitsOf{static_cast<uint64_t>(f->v64), f->flags, f->kind};
            if ((f->kind & KIND_MASK) == VALUE_STRING && RValue_StringText(f) != nullptr) out.text = RValue_StringText(f);
        }
        for (CScriptObject* o : {self, other, target, target2})
            for (int32_t id : {g_X, g}) {
                const RValue* const v = o->variables != nullptr ? o->variables->Find(id) : nullptr;
                // A string by its kind only: its record differs run to run.
                if (v == nullptr) out.all.emplace_back(0, 0xFFFFFFFFu);
                else if ((v->kind & KIND_MASK) == VALUE_STRING) out.all.emplace_back(0, v->kind);
                else out.all.emplace_back(static_cast<uint64_t>(v->v64), v->kind);
            }
        RValue_Free(&args[0]);
        RValue_Free(&result);
        GCRoots_Remove(self);
        GCRoots_Remove(other);
        return out;
    };
    // The pieces apart: a copy pushed and dropped after every push.
    auto apart = [](std::string text) {
        for (const char* push : {"push.v ", "push.l.v "})
            for (size_t at = 0; (at = text.find(push, at)) != std::string::npos;) {
                at = text.find('\n', at) + 1;
                text.insert(at, "dup.v\npopz.v\n");
            }
        return text;
    };
    for (const Form& form : forms) {
        for (const char* op : {"add", "sub", "mul"}) {
            if (form.constant && std::string(op) == "mul") continue;
            for (const Values& v : values) {
                SCOPED_TRACE(std::string(form.name) + ", " + op + ", " + v.name);
                const Outcome pieces = run(apart(form.body(op)), form.holder, v);
                const Outcome fused = run(form.body(op), form.holder, v);
                EXPECT_EQ(fused.ran, pieces.ran);
                EXPECT_EQ(fused.message, pieces.message);
                EXPECT_EQ(fused.bits.kind, pieces.bits.kind);
                EXPECT_EQ(fused.text, pieces.text);
                if ((pieces.bits.kind & KIND_MASK) != VALUE_STRING) EXPECT_EQ(fused.bits.payload, pieces.bits.payload);
                EXPECT_EQ(fused.bits.flags, pieces.bits.flags);
                EXPECT_EQ(fused.all, pieces.all);
            }
        }
    }
    // The numbers themselves, for cases the sequences run: the agreement is
    // not with a shared mistake.
    const Outcome wrapped = run(forms[0].body("add"), SELF, values[1]);
    EXPECT_TRUE(wrapped.ran);
    EXPECT_EQ(wrapped.bits.kind & KIND_MASK, VALUE_INT32);
    EXPECT_EQ(static_cast<int32_t>(wrapped.bits.payload), INT32_MIN + 1) << "2147483647 + 1 + 1, wrapped";
    EXPECT_EQ(wrapped.bits.flags, 0x5u);
    const Outcome minus = run(forms[11].body("sub"), STRUCT, values[2]);
    EXPECT_TRUE(minus.ran);
    ASSERT_EQ(minus.bits.kind & KIND_MASK, VALUE_INT32);
    EXPECT_EQ(static_cast<int32_t>(minus.bits.payload), -200003);
    const Outcome product = run(forms[4].body("mul"), SELF, values[3]);
    double real;
    memcpy(&real, &product.bits.payload, 8);
    EXPECT_EQ(product.bits.kind & KIND_MASK, VALUE_REAL);
    EXPECT_EQ(real, 6.25) << "true * 2.5 * 2.5";
    for (const char* op : {"add", "sub", "mul"}) {
        const Outcome reals = run(forms[4].body(op), SELF, values[0]);
        memcpy(&real, &reals.bits.payload, 8);
        EXPECT_EQ(reals.bits.kind, static_cast<uint32_t>(VALUE_REAL)) << op;
        EXPECT_EQ(reals.bits.flags, 0x5u) << op;
        EXPECT_EQ(real, op[0] == 'a' ? 2.0 : op[0] == 's' ? 1.0 : 0.09375) << op << " of 1.5 and 0.25, twice";
    }
    const Outcome unsetF = run(forms[8].body("add"), STRUCT, values[7]);
    EXPECT_FALSE(unsetF.ran);
    EXPECT_NE(unsetF.message.find("not set before reading"), std::string::npos) << unsetF.message;
    RValue_Free(&text);
}


int g_FieldPumps = 0;
void CountFieldPumps() { ++g_FieldPumps; }

// Loops on self's fields, with the test of the field and the store with its
// back branch run as sequences: the branches are counted as the handlers
// count them (10,000 rounds make 20,001 branches) and every 4096th pumps the
// messages. A store to another field than the one tested at the back
// branch's target leaves the test its own field. Without other, the
// sequences on other's fields report what the pieces report.
TEST_F(FieldCache, FieldLoopsCountTheirBranchesAndNeedTheirObject)
{
    const int32_t i = Variable_GetOrAddSlot("field_i"), sum = Variable_GetOrAddSlot("field_sum");
    const std::string si = Ref(i, "self"), ssum = Ref(sum, "self");
    const std::string program = "loop: push.v " + si + "\npush.i 10000\nset.i.v imm=0x100\nbf done\n"
                                "push.v " + ssum + "\npush.v " + si + "\nadd.v.v\npop.v.v " + ssum + "\n"
                                "push.v " + si + "\npush.i.e 1\nadd.i.v\npop.v.v " + si + "\n"
                                "b loop\n"
                                "done: push.v " + ssum + "\nret.v\n";
    CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    ASSERT_NE(self, nullptr);
    GCRoots_Add(self);
    // From an even count the 4096th branch is always the back branch, from an
    // odd one always the test.
    for (const uint32_t start : {0u, 1u}) {
        SCOPED_TRACE(start);
        self->AddRealAt(i, 0.0);
        self->AddRealAt(sum, 0.0);
        void (*const savedHook)() = g_ProcessMessagesHook;
        g_ProcessMessagesHook = CountFieldPumps;
        g_FieldPumps = 0;
        g_BranchCount = start;
        m_image.Clear();
        RValue result;
        const bool ran = Exec(program, self, &result);
        g_ProcessMessagesHook = savedHook;
        ASSERT_TRUE(ran) << (g_Messages.empty() ? "" : g_Messages.back());
        EXPECT_EQ(result.real, 10000.0 * 9999.0 / 2);
        EXPECT_EQ(g_BranchCount, start + 20001u);
        EXPECT_EQ(g_FieldPumps, 4);
    }

    // The back branch's store is to sum, the test at its target reads i.
    const std::string other = "loop: push.v " + si + "\npush.i.e 3\nset.i.v imm=0x100\nbf done\n"
                              "push.v " + si + "\npush.i.e 1\nadd.i.v\npop.v.v " + si + "\n"
                              "push.v " + ssum + "\npush.i.e 2\nadd.i.v\npop.v.v " + ssum + "\nb loop\n"
                              "done: push.v " + ssum + "\nret.v\n";
    self->AddRealAt(i, 0.0);
    self->AddRealAt(sum, 0.0);
    m_image.Clear();
    RValue result;
    ASSERT_TRUE(Exec(other, self, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(result.real, 6.0) << "three rounds, counted on i";
    GCRoots_Remove(self);

    // What the sequences do not find: other's fields with no other, a local
    // s holding a number, argument0 not passed. The pieces' error, or their
    // result.
    const vmtest::ScopedFakeInstances fake;
    TakeIds();
    const std::string ox = Ref(g_X, "other"), sx = Ref(g_X, "self"), s = Ref(g_S, "local"),
                      x = Ref(g_X, "instance"),
                      arg = "$" + std::to_string(Variable_BuiltIn_Find("argument0")) + "$ scope=argument";
    const std::string bodies[] = {
        "push.v " + ox + "\npush.i.e 1\nadd.i.v\npop.v.v " + ox + "\n",
        "push.v " + ox + "\npush.i.e 1\nset.i.v imm=0x100\nbf past\npast: ",
        "push.d 5.0\npop.v.d " + s + "\npush.v " + s + "\npush.v " + x + "\npush.i.e 1\nadd.i.v\npush.v " + s +
            "\npop.v.v " + x + "\n",
        "push.v " + sx + "\npush.v " + arg + "\nadd.v.v\npop.v.v " + sx + "\n",
        "push.v " + sx + "\npush.v " + Ref(Variable_GetOrAddSlot("field_gone"), "self") + "\nadd.v.v\npop.v.v " + sx + "\n",
        "push.v " + sx + "\npush.v " + Ref(g_Y, "other") + "\nadd.v.v\npop.v.v " + sx + "\n",
    };
    // Runs `program` (`locals` locals) on a fresh struct holding x = 1,
    // after `prepare` when given: the last message and x afterwards.
    const auto runOnHolder = [&](const std::string& program, int32_t locals, const std::function<void()>& prepare,
                                 std::string* message, double* x) {
        m_image.Clear();
        std::string errors;
        if (!m_image.Load(program, &errors, 17, 0, locals)) {
            ADD_FAILURE() << errors;
            return false;
        }
        if (prepare) prepare();
        CScriptObject* holder = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        GCRoots_Add(holder);
        holder->AddRealAt(g_X, 1.0);
        g_Messages.clear();
        RValue_SetUndefined(&result);
        try {
            VM_Exec(m_image.Code(), holder, nullptr, &result, nullptr, 0, nullptr);
        } catch (const vmtest::ErrorStop&) {
        }
        *message = g_Messages.empty() ? "" : g_Messages.back();
        *x = RealOf(holder, g_X);
        RValue_Free(&result);
        GCRoots_Remove(holder);
        return true;
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body);
        std::string messages[2];
        double x1[2] = {0, 0};
        for (int apart = 0; apart < 2; ++apart) {
            std::string text = TwoPasses(body, "", "push.v " + sx + "\nret.v\n");
            // Apart: a copy of the first variable read dropped after it.
            if (apart == 1) text.insert(text.find('\n', text.find("push.v ", text.find(body))) + 1, "dup.v\npopz.v\n");
            ASSERT_TRUE(runOnHolder(text, 3, nullptr, &messages[apart], &x1[apart]));
        }
        EXPECT_EQ(messages[0], messages[1]);
        EXPECT_EQ(x1[0], x1[1]);
    }

    // argument1 of a call that passed one: the entry past the arguments (the
    // caller's 5) is not the callee's.
    const std::string a1 = "$" + std::to_string(Variable_BuiltIn_Find("argument1")) + "$ scope=argument";
    std::string messages[2];
    double x1[2] = {0, 0};
    for (int apart = 0; apart < 2; ++apart) {
        const std::string program = "push.d 5.0\nconv.d.v\npush.d 1.0\nconv.d.v\ncall.i 100000 argc=1\npopz.v\npopz.v\n"
                                    "exit.i\nf: push.v " + sx + "\n" + (apart == 1 ? "dup.v\npopz.v\n" : "") +
                                    "push.v " + a1 + "\nadd.v.v\npop.v.v " + sx + "\nexit.i\n";
        DropEntries();
        // The table is kept, not copied: it lives as long as the run.
        CScript f;
        CScript* table[] = {&f};
        const char* names[] = {"f"};
        const auto scripts = [&] {
            f.code = Entry("f");
            Script_SetTable(1, table, names);
        };
        ASSERT_TRUE(runOnHolder(program, 0, scripts, &messages[apart], &x1[apart]));
        Script_ClearTable();
    }
    EXPECT_EQ(messages[0], messages[1]);
    EXPECT_EQ(x1[0], x1[1]);
    EXPECT_NE(x1[0], 6.0) << "1 + the caller's 5";
}


// Whether the running body's locals are still a block (no struct made).
std::vector<bool> g_StillBlock;
void F_LocalsStillBlock(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, 0.0);
    g_StillBlock.push_back(g_CurrentContext != nullptr && Locals_IsLazy(g_CurrentContext->locals));
}

// A local-or-self read in a body whose locals are still a block: a variable
// the block does not hold, or holds unset, is self's, read without making
// the locals struct; one the body stored is the local.
TEST_F(FieldCache, LocalOrSelfReadsOfSelfLeaveTheLocalsABlock)
{
    const int32_t a = Variable_GetOrAddSlot("field_lo_a"), b = Variable_GetOrAddSlot("field_lo_b"),
                  c = Variable_GetOrAddSlot("field_lo_c");
    auto either = [](int32_t id) { return Ref(id, "localorself"); };
    const std::string probe = Call("@@field_locals_still_block@@", F_LocalsStillBlock);
    // a is stored as a local; c is a local the body never stores; b is no local.
    const std::string program = "push.i.e 4\npop.v.i " + Ref(a, "local") + "\n" + probe +
                                "push.v " + either(b) + "\n" + probe +
                                "push.v " + either(c) + "\nadd.v.v\n" + probe +
                                "push.v " + either(a) + "\nadd.v.v\n"
                                "ret.v\n"
                                "unused: push.v " + Ref(a, "local") + "\npush.v " + Ref(c, "local") + "\nret.v\n";
    CScriptObject* self = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    ASSERT_NE(self, nullptr);
    GCRoots_Add(self);
    self->AddRealAt(a, 1000.0);
    self->AddRealAt(b, 10.0);
    self->AddRealAt(c, 100.0);
    g_StillBlock.clear();
    RValue result;
    ASSERT_TRUE(Exec(program, self, &result)) << (g_Messages.empty() ? "" : g_Messages.back());
    EXPECT_EQ(RValue_GetKind(&result), VALUE_REAL);
    EXPECT_EQ(result.real, 114.0) << "self's b and c, the local a";
    EXPECT_EQ(g_StillBlock, (std::vector<bool>{true, true, true}));
    RValue_Free(&result);
    GCRoots_Remove(self);
}

} // namespace
