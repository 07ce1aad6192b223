// Event code run on instances through the interpreter's quick paths: the
// built-in sites of x and y, and events that start after one that raised.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "game/Event.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "Platform/MemoryManager.h"
#include "vm/CallStack.h"
#include "vm/Error.h"
#include "runner/GamePrepare.h"
#include "tests/game/GameTestFixture.h"
#include "vm/Code.h"
#include "vm/GCHooks.h"
#include "vm/RValue.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/Variable.h"

using namespace gametest;

namespace {

// Moves self by (1, 0.5) and copies other.x into self.xstart.
const char* const kMove = "push.v self.x\npush.i 1\nadd.i.v\npop.v.v self.x\n"
                          "push.v self.y\npush.d 0.5\nadd.d.v\npop.v.v self.y\n"
                          "push.v other.x\npop.v.v self.xstart\nexit.i\n";

class EventSiteTest : public GameTest {
protected:
    // Objects 0 and 1 share the Step code kMove. Object 2's Step pushes
    // values, then reads a variable never set (the run raises).
    void LoadMovers()
    {
        qvgame::GameWriter game;
        auto a = Object("obj_qv_mover");
        auto b = Object("obj_qv_other_mover");
        const int32_t move = game.AddCode("qvl_Object_obj_qv_mover_Step", kMove);
        ASSERT_GE(move, 0);
        a.events.push_back(qvgame::ObjectEvent{3, 0, move});
        b.events.push_back(qvgame::ObjectEvent{3, 0, move});
        auto raiser = Object("obj_qv_raiser");
        AddLogEvent(game, raiser, 3, 0, "raise",
                    "push.i 7\nconv.i.v\npush.i 8\nconv.i.v\npush.v self.qv_never_set\npopz.v\npopz.v\npopz.v\n");
        game.objects = {a, b, raiser};
        Load(game);
        CObject* mover = Object_Find(0);
        ASSERT_NE(mover, nullptr);
        CEvent* step = mover->GetEvent(3, 0);
        ASSERT_NE(step, nullptr);
        m_moveCode = step->code;
        ASSERT_NE(m_moveCode, nullptr);
    }
    CCode* m_moveCode = nullptr;
};

TEST_F(EventSiteTest, BuiltinSitesRunTheAccessorsForEachInstanceAndObject)
{
    LoadMovers();
    CInstance* a = Spawn(0, 100001, 10, 20);
    CInstance* b = Spawn(1, 100002, -3, 7);
    // Each run: self, other, then self's x, y, xstart and whether the
    // setter marked the box dirty. The same sites see both objects.
    struct Case {
        CInstance* self;
        CInstance* other;
        float x, y, xstart;
    };
    const Case cases[] = {
        {a, a, 11, 20.5f, 11},
        {b, a, -2, 7.5f, 11},
        {a, b, 12, 21, -2},
        {b, b, -1, 8, -1},
    };
    for (const Case& c : cases) {
        c.self->instanceFlags &= ~IF_BBOX_DIRTY;
        RValue result;
        RValue_SetUndefined(&result);
        ASSERT_TRUE(Code_Execute(reinterpret_cast<CScriptObject*>(c.self), reinterpret_cast<CScriptObject*>(c.other),
                                 m_moveCode, &result));
        EXPECT_FLOAT_EQ(c.self->x, c.x) << c.self->id;
        EXPECT_FLOAT_EQ(c.self->y, c.y) << c.self->id;
        EXPECT_FLOAT_EQ(c.self->xstart, c.xstart) << c.self->id;
        // The position setter's side effect, not a bare field store.
        EXPECT_TRUE(c.self->instanceFlags & IF_BBOX_DIRTY) << c.self->id;
    }
    EXPECT_TRUE(g_Errors.empty());
}

// The position sites write as the position setter does: the value rounded
// to a float, the box marked dirty only when the position changes (a NaN
// anywhere in it counts as a change); the other float built-ins are plain
// stores. `b op= constant` runs as its pieces would: real arithmetic, then
// that store. One user event per case, run with other a second instance.
TEST_F(EventSiteTest, BuiltinFloatSitesStoreAsTheirSetters)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* code;
        float x, y; // self's, before
        float wantX, wantY, wantXPrevious, wantOtherX;
        bool dirty;
    };
    const float big = 16777216.0f; // 2^24: + 1 rounds back to it
    const Case cases[] = {
        {"push.v self.xstart\npop.v.v self.x\n", 3, 4, 3, 4, 0, 100, false}, // same value
        {"push.v self.xstart\npop.v.v self.x\n", 5, 4, 3, 4, 0, 100, true},
        {"push.v self.xstart\npop.v.v self.x\n", 3, nan, 3, nan, 0, 100, true}, // NaN partner
        {"push.v self.ystart\npop.v.v self.y\n", nan, 9, nan, 9, 0, 100, true},
        {"push.i 9\nconv.i.v\npop.v.v self.y\n", 3, 9, 3, 9, 0, 100, false}, // an int, equal
        {"push.l 7\nconv.l.v\npop.v.v self.y\n", 3, 9, 3, 7, 0, 100, true},  // an int64
        {"push.d 0.1\nconv.d.v\npop.v.v self.x\n", 3, 4, 0.1f, 4, 0, 100, true},
        {"push.v self.x\npush.d 0.25\nadd.d.v\npop.v.v self.xprevious\n", 3, 4, 3, 4, 3.25f, 100, false},
        // b op= constant
        {"push.v self.x\npush.i 2\nsub.i.v\npop.v.v self.x\n", 3, 4, 1, 4, 0, 100, true},
        {"push.v self.y\npush.d 0.25\nsub.d.v\npop.v.v self.y\n", 3, 4, 3, 3.75f, 0, 100, true},
        {"push.v self.y\npush.d 0.2\nadd.d.v\npop.v.v self.y\n", 3, 0.1f, 3,
         static_cast<float>(static_cast<double>(0.1f) + 0.2), 0, 100, true},
        {"push.v self.x\npush.i 0\nadd.i.v\npop.v.v self.x\n", 3, 4, 3, 4, 0, 100, false},
        {"push.v self.x\npush.i 1\nadd.i.v\npop.v.v self.x\n", big, 4, big, 4, 0, 100, false},
        {"push.v self.x\npush.i 1\nadd.i.v\npop.v.v self.x\n", 3, nan, 4, nan, 0, 100, true},
        {"push.v self.x\npush.i 1\nadd.i.v\npop.v.v self.y\n", 3, 9, 3, 4, 0, 100, true},
        {"push.v other.x\npush.i 1\nadd.i.v\npop.v.v other.x\n", 3, 4, 3, 4, 0, 101, false},
        {"push.v self.x\npush.i 1\nadd.i.v\npop.v.v other.x\n", 3, 4, 3, 4, 0, 4, false},
        {"push.v self.xprevious\npush.i 5\nadd.i.v\npop.v.v self.xprevious\n", 3, 4, 3, 4, 5, 100, false},
    };
    qvgame::GameWriter game;
    auto obj = Object("obj_qv_float_sites");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const int32_t code = game.AddCode("qvl_Object_obj_qv_float_sites_Other_" + std::to_string(10 + i),
                                          std::string(cases[i].code) + "exit.i\n");
        ASSERT_GE(code, 0) << i;
        obj.events.push_back(qvgame::ObjectEvent{7, static_cast<int32_t>(10 + i), code});
    }
    game.objects = {obj};
    Load(game);
    CInstance* a = Spawn(0, 100001);
    CInstance* b = Spawn(0, 100002);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        a->xstart = 3;
        a->ystart = 9;
        // Twice: the second run is the one on the predecoded sites.
        for (int run = 0; run < 2; ++run) {
            a->x = c.x;
            a->y = c.y;
            a->xprevious = 0;
            b->x = 100;
            a->instanceFlags &= ~IF_BBOX_DIRTY;
            ASSERT_TRUE(Instance_PerformEvent(a, b, 7, static_cast<int32_t>(10 + i))) << i;
        }
        auto same = [](float got, float want) { return std::isnan(want) ? std::isnan(got) : got == want; };
        EXPECT_TRUE(same(a->x, c.wantX)) << i << ": x " << a->x;
        EXPECT_TRUE(same(a->y, c.wantY)) << i << ": y " << a->y;
        EXPECT_EQ(a->xprevious, c.wantXPrevious) << i;
        EXPECT_EQ(b->x, c.wantOtherX) << i;
        EXPECT_EQ((a->instanceFlags & IF_BBOX_DIRTY) != 0, c.dirty) << i;
    }
    EXPECT_TRUE(g_Errors.empty());
}

// Stand-in accessors of a built-in table made again under the same ids.
bool FortyTwo(CInstance*, int32_t, RValue* result)
{
    RValue_SetReal(result, 42);
    return true;
}
int32_t s_setterCalls = 0;
bool CountSet(CInstance*, int32_t, RValue*)
{
    ++s_setterCalls;
    return true;
}
bool ZeroGet(CInstance*, int32_t, RValue* result)
{
    RValue_SetReal(result, 0);
    return true;
}
// The first five per-instance built-ins by name and order, none quick.
void PlainPositionList()
{
    for (const char* name : {"x", "y", "xprevious", "yprevious", "xstart"}) Variable_BuiltIn_Add(name, FortyTwo, CountSet);
}
void QuickGlobalList() { Variable_BuiltIn_AddQuick("qv_quick_global", ZeroGet, CountSet); }

TEST_F(EventSiteTest, SitesFollowTheBuiltinTableMadeAgain)
{
    LoadMovers();
    CInstance* a = Spawn(0, 100001, 10, 20);
    RValue result;
    RValue_SetUndefined(&result);
    ASSERT_TRUE(Code_Execute(reinterpret_cast<CScriptObject*>(a), reinterpret_cast<CScriptObject*>(a), m_moveCode,
                             &result));
    ASSERT_FLOAT_EQ(a->x, 11);
    const int32_t xId = Slot("x");
    const int32_t xstartId = Slot("xstart");
    // Same ids, accessors no longer quick: the predecoded sites must call
    // the new ones, never the old quick pair.
    Variable_BuiltIn_Free();
    Variable_BuiltIn_Init(PlainPositionList, QuickGlobalList);
    ASSERT_EQ(Slot("x"), xId);
    ASSERT_EQ(Slot("xstart"), xstartId);
    s_setterCalls = 0;
    ASSERT_TRUE(Code_Execute(reinterpret_cast<CScriptObject*>(a), reinterpret_cast<CScriptObject*>(a), m_moveCode,
                             &result));
    EXPECT_EQ(s_setterCalls, 3); // x, y and xstart
    EXPECT_FLOAT_EQ(a->x, 11);   // the old setter did not run
    // A quick entry is only ever taken for the per-instance list.
    const int32_t global = Variable_BuiltIn_Find("qv_quick_global");
    ASSERT_GE(global, Variable_BuiltIn_FirstGlobal());
    EXPECT_EQ(g_BuiltinQuick[global].get, nullptr);
    EXPECT_EQ(g_BuiltinQuick[xId].get, nullptr);
    Variable_BuiltIn_Free();
    Variable_BuiltIn_Init(Variable_BuiltIn_InitInstance, nullptr);
}

TEST_F(EventSiteTest, BuiltinSiteOnAStructTakesTheGeneralPath)
{
    LoadMovers();
    CInstance* a = Spawn(0, 100001, 10, 20);
    CScriptObject* s = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    ASSERT_NE(s, nullptr);
    RValue result;
    RValue_SetUndefined(&result);
    // A struct has no built-ins: its x is an unset variable of its own.
    EXPECT_THROW(Code_Execute(s, reinterpret_cast<CScriptObject*>(a), m_moveCode, &result), ErrorStop);
    ASSERT_EQ(g_Errors.size(), 1u);
    EXPECT_NE(g_Errors[0].find("not set before reading it"), std::string::npos) << g_Errors[0];
    EXPECT_FLOAT_EQ(a->x, 10);
}

TEST_F(EventSiteTest, AnEventAfterOneThatRaisedStartsClean)
{
    LoadMovers();
    CInstance* raiser = Spawn(2, 100003);
    CInstance* a = Spawn(0, 100001, 10, 20);
    CInstance* b = Spawn(1, 100002, 5, 6);
    const int32_t ownerDepth = GC_WriteOwnerDepth();
    for (int round = 0; round < 3; ++round) {
        g_Errors.clear();
        EXPECT_THROW(Instance_PerformEvent(raiser, raiser, 3, 0), ErrorStop);
        EXPECT_EQ(g_Errors.size(), 1u);
        EXPECT_EQ(g_CurrentContext, nullptr);
        EXPECT_EQ(GC_WriteOwnerDepth(), ownerDepth);
        // Self and other are the new event's, and its stack holds only its
        // own values (the raiser left two behind).
        EXPECT_TRUE(Instance_PerformEvent(a, b, 3, 0));
        EXPECT_FLOAT_EQ(a->x, 11 + round);
        EXPECT_FLOAT_EQ(a->xstart, 5);
        EXPECT_FLOAT_EQ(b->x, 5);
    }
    EXPECT_EQ(g_Log.size(), 3u);
}

// A per-instance built-in whose getter looks at the running body, as the
// crash handler and a warning do: its site is the first instruction of a
// script the loop's own call entered (the second call; the first is the
// handler's), which leaves the context's view of the body the caller's
// (written by the builtin call between the two) until something looks.
// Each looks first in one of the events (either would write the view for
// the other).
std::vector<std::string> s_stacks;
bool s_warnFirst = false;
bool WhereGet(CInstance*, int32_t, RValue* result)
{
    if (s_warnFirst) VM_Warning("qv_where read");
    char* const text = VM_GetCallStackText();
    s_stacks.emplace_back(text != nullptr ? text : "");
    MemoryManager::Free(text);
    if (!s_warnFirst) VM_Warning("qv_where read");
    RValue_SetReal(result, 1);
    return true;
}
void WhereList() { Variable_BuiltIn_AddQuick("qv_where", WhereGet, CountSet); }

TEST_F(EventSiteTest, AQuickSiteEnteredByTheLoopsCallSeesTheCalledBody)
{
    Variable_BuiltIn_Free();
    Variable_BuiltIn_Init(WhereList, nullptr);
    struct Restore {
        ~Restore()
        {
            Variable_BuiltIn_Free();
            Variable_BuiltIn_Init(Variable_BuiltIn_InitInstance, nullptr);
        }
    } restore;
    qvgame::GameWriter game;
    auto caller = Object("obj_qv_caller");
    const int32_t probe = game.AddCode("qvl_Script_qv_probe", "push.v self.qv_where\npopz.v\npush.i 0\nconv.i.v\nret.v\n");
    ASSERT_GE(probe, 0);
    game.AddScript("qv_probe", probe);
    const int32_t step = game.AddCode("qvl_Object_obj_qv_caller_Step",
                                      "call.i qv_probe argc=0\npopz.v\npush.s \"between\"\nconv.s.v\n"
                                      "call.i log_event argc=1\npopz.v\ncall.i qv_probe argc=0\npopz.v\nexit.i\n");
    ASSERT_GE(step, 0);
    caller.events.push_back(qvgame::ObjectEvent{3, 0, step});
    game.objects = {caller};
    Load(game);
    ASSERT_TRUE(Script_Prepare());
    CInstance* a = Spawn(0, 100001);
    s_stacks.clear();
    g_Output.clear();
    for (const bool warnFirst : {false, true}) {
        s_warnFirst = warnFirst;
        EXPECT_TRUE(Instance_PerformEvent(a, a, 3, 0));
    }
    ASSERT_EQ(s_stacks.size(), 4u);
    for (const std::string& stack : s_stacks) {
        EXPECT_EQ(stack.rfind("qvl_Script_qv_probe", 0), 0u) << stack;
        EXPECT_NE(stack.find("\nqvl_Object_obj_qv_caller_Step"), std::string::npos) << stack;
    }
    const std::string warning = "Warning! - qvl_Script_qv_probe(";
    size_t warnings = 0;
    for (size_t at = g_Output.find(warning); at != std::string::npos; at = g_Output.find(warning, at + 1)) ++warnings;
    EXPECT_EQ(warnings, 4u) << g_Output;
    EXPECT_TRUE(g_Errors.empty());
}

} // namespace
