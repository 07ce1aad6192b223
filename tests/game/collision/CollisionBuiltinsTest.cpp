// The collision builtins called as scripts call them: list results through
// a stand-in list store (orders, the missing-list error), the instance
// queries, the walk counts of move_contact, the bounce table,
// move_and_collide's slides, and the collision phase against an O(n^2)
// oracle of overlapping pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <string>

#include "game/Instance.h"
#include "game/Object.h"
#include "game/collision/CollisionBuiltins.h"
#include "game/collision/CollisionEvents.h"
#include "game/Event.h"
#include "game/InstanceCreate.h"
#include "game/collision/CollisionWorld.h"
#include "gamedata/Loader.h"
#include "runner/LoadGameData.h"
#include "tests/game/collision/CollisionFixture.h"
#include "vm/Builtins.h"
#include "vm/RefArray.h"
#include "vm/RValueConvert.h"

using namespace gametest;

namespace {

std::map<int32_t, std::vector<RValue>> s_lists;

class CollisionBuiltinsTest : public CollisionFixture {
protected:
    // A has Collision events with B and with itself; B with A (logged).
    void Describe(qvgame::GameWriter& game) override
    {
        qvgame::GameObject a = Object("A"), b = Object("B"), c = Object("C");
        AddLogEvent(game, a, EV_COLLISION, 1, "ab");
        AddLogEvent(game, b, EV_COLLISION, 0, "ba");
        game.objects = {a, b, c};
    }
    void SetUp() override
    {
        CollisionFixture::SetUp();
        CollisionBuiltins_Register();
        s_lists.clear();
        s_lists[3];
        g_CollisionListServices.exists = [](int32_t i) { return s_lists.count(i) != 0; };
        g_CollisionListServices.append = [](int32_t i, const RValue* v) { s_lists[i].push_back(*v); };
    }
    void TearDown() override
    {
        g_CollisionListServices = CollisionListServices {};
        CollisionFixture::TearDown();
    }
    RValue Call(const char* name, CInstance* self, std::vector<RValue> args)
    {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        RValue result;
        RValue_SetUndefined(&result);
        Function_GetBuiltin(id)->impl(result, self, self, int32_t(args.size()), args.data());
        return result;
    }
    static RValue N(double d) { return RValue_MakeReal(d); }
    static int32_t Ref(const RValue& v) { return int32_t(uint32_t(v.v64)); }
    std::vector<int32_t> ListIds(int32_t list)
    {
        std::vector<int32_t> out;
        for (const RValue& v : s_lists[list]) out.push_back(Ref(v));
        return out;
    }
};

TEST_F(CollisionBuiltinsTest, ListFormsOrderByDistanceAndCheckTheList)
{
    CInstance* far = Place(2, 150, 100);
    CInstance* near = Place(2, 104, 100);
    CInstance* mid = Place(2, 120, 100);
    // Ordered: by distance from the rectangle's centre (110, 100).
    RValue n = Call("collision_rectangle_list", nullptr,
                    {N(60), N(90), N(160), N(110), N(2), N(0), N(0), N(3), N(1)});
    EXPECT_EQ(n.real, 3.0);
    EXPECT_EQ(ListIds(3), (std::vector<int32_t> {near->id, mid->id, far->id}));
    // From the first point of a line drawn right to left.
    s_lists[3].clear();
    Call("collision_line_list", nullptr, {N(200), N(100), N(0), N(100), N(2), N(0), N(0), N(3), N(1)});
    EXPECT_EQ(ListIds(3), (std::vector<int32_t> {far->id, mid->id, near->id}));
    // A list that does not exist: the error, nothing appended.
    s_lists[3].clear();
    try {
        Call("collision_point_list", nullptr, {N(104), N(100), N(2), N(0), N(0), N(9), N(0)});
        ADD_FAILURE();
    } catch (const ErrorStop& e) {
        EXPECT_EQ(e.message.find("Data structure with index does not exist."), 0u) << e.message;
    }
    EXPECT_TRUE(s_lists[3].empty());
    // Single form: noone when nothing is there, else the first in list order.
    EXPECT_EQ(Ref(Call("collision_circle", nullptr, {N(0), N(0), N(1), N(-3), N(0), N(0)})), -4);
    EXPECT_EQ(Ref(Call("collision_circle", nullptr, {N(104), N(100), N(1), N(-3), N(0), N(0)})), near->id);
    // Another kind of handle is refused with the form's text.
    RValue sprite;
    RValue_SetRef(&sprite, 0x1000001, 0);
    try {
        Call("collision_ellipse", nullptr, {N(0), N(0), N(1), N(1), sprite, N(0), N(0)});
        ADD_FAILURE();
    } catch (const ErrorStop& e) {
        EXPECT_EQ(e.message, "Collision test being called with handle that isn't a tilemap, instance or object "
                             "16777217\n");
    }
}

TEST_F(CollisionBuiltinsTest, InstanceQueries)
{
    CInstance* a1 = Place(0, 10, 10);
    CInstance* b1 = Place(1, 50, 10);
    CInstance* a2 = Place(0, 90, 10);
    a2->instanceFlags |= IF_DEACTIVATED;
    EXPECT_EQ(Ref(Call("instance_find", nullptr, {N(0), N(0)})), a1->id);
    EXPECT_EQ(Ref(Call("instance_find", nullptr, {N(0), N(1)})), -4); // the other is deactivated
    EXPECT_EQ(Ref(Call("instance_find", nullptr, {N(0), N(-1)})), -4);
    EXPECT_EQ(Call("instance_number", nullptr, {N(0)}).real, 1.0);
    EXPECT_EQ(Call("instance_number", a1, {N(-1)}).real, 1.0);
    EXPECT_EQ(Call("instance_exists", nullptr, {N(1)}).real, 1.0);
    RValue undef;
    RValue_SetUndefined(&undef);
    EXPECT_EQ(Call("instance_exists", nullptr, {undef}).real, 0.0);
    EXPECT_EQ(Call("instance_exists", nullptr, {N(a2->id)}).real, 0.0);
    // Nearest and furthest: self may win; an instance id finds nothing.
    EXPECT_EQ(Ref(Call("instance_nearest", a1, {N(12), N(10), N(-3)})), a1->id);
    EXPECT_EQ(Ref(Call("instance_furthest", a1, {N(12), N(10), N(-3)})), b1->id);
    EXPECT_EQ(Ref(Call("instance_nearest", a1, {N(12), N(10), N(a1->id)})), -4);
}

TEST_F(CollisionBuiltinsTest, MoveContactCountsAndBounceTable)
{
    // Nothing solid about: the walk length is the step count.
    struct Case {
        double maxdist;
        float expectX;
    } cases[] = {{0, 1000}, {2.5, 2}, {3.5, 4}, {-1, 1000}, {NAN, 0}, {1e30, 1 << 20}};
    for (const Case& c : cases) {
        CInstance* me = Place(2, 0, 500);
        Call("move_contact_solid", me, {N(0), N(c.maxdist)});
        EXPECT_NEAR(me->x, c.expectX, 1e-2) << c.maxdist;
        me->instanceFlags |= IF_DEACTIVATED;
    }
    // A vertical wall on the right: hspeed reverses, vspeed stays.
    CInstance* wall = Place(2, 40, 0);
    wall->instanceFlags |= IF_SOLID;
    wall->SetImageYScale(20);
    CInstance* me = Place(0, 24, 0);
    me->hspeed = 3, me->vspeed = 2;
    me->ComputeSpeedDirection();
    Call("move_bounce_solid", me, {N(0)});
    EXPECT_EQ(me->hspeed, -3.0f);
    EXPECT_EQ(me->vspeed, 2.0f);
    // Nothing around: nothing changes.
    CInstance* free = Place(0, 300, 300);
    free->hspeed = 3, free->vspeed = 2;
    Call("move_bounce_solid", free, {N(0)});
    EXPECT_EQ(free->hspeed, 3.0f);
}

TEST_F(CollisionBuiltinsTest, MoveAndCollideSlidesAndRecordsOnce)
{
    CInstance* wall = Place(2, 40, 0, 2); // 32 x 8 box: x 24..56, y -4..4
    CInstance* me = Place(0, 0, 0);       // 16 x 16 box around (0, 0)
    // Straight at the wall in steps of 7.5: the third step and all four
    // slides meet it; it is recorded once and self stops at 15.
    RValue out = Call("move_and_collide", me, {N(30), N(0), N(wall->id)});
    ASSERT_EQ(RValue_GetKind(&out), uint32_t(VALUE_ARRAY));
    ASSERT_EQ(out.arr->length, 1);
    EXPECT_EQ(Ref(out.arr->elements[0]), wall->id);
    EXPECT_EQ(me->x, 15.0f);
    EXPECT_EQ(me->y, 0.0f);
    RValue_Free(&out);
    // A wall that only clips self's top: the slide towards negative y
    // still meets it, the other side is free, and the last step goes on.
    CInstance* low = Place(0, 0, 100);
    Place(2, 40, 90, 2); // y 86..94 against self's 92..108
    out = Call("move_and_collide", low, {N(30), N(0), N(-3)});
    EXPECT_EQ(out.arr->length, 1);
    EXPECT_FLOAT_EQ(low->x, 15.0f + 7.5f * 0.70710677f + 7.5f);
    EXPECT_FLOAT_EQ(low->y, 100.0f + 7.5f * 0.70710677f);
    RValue_Free(&out);
    // No motion, target noone, a start inside the target: nothing moves.
    const float x = me->x, y = me->y;
    out = Call("move_and_collide", me, {N(0), N(0), N(wall->id)});
    EXPECT_EQ(out.arr->length, 0);
    RValue_Free(&out);
    out = Call("move_and_collide", me, {N(10), N(0), N(-4)});
    EXPECT_EQ(out.arr->length, 0);
    RValue_Free(&out);
    EXPECT_EQ(me->x, x);
    EXPECT_EQ(me->y, y);
    // max_x_move 0 pins x.
    CInstance* pinned = Place(0, 300, 300);
    RValue undef;
    RValue_SetUndefined(&undef);
    out = Call("move_and_collide", pinned, {N(10), N(10), N(wall->id), undef, undef, undef, N(0), undef});
    EXPECT_EQ(pinned->x, 300.0f);
    EXPECT_EQ(pinned->y, 310.0f);
    RValue_Free(&out);
}

TEST_F(CollisionBuiltinsTest, CollisionPhaseMatchesOverlappingPairs)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> pos(0.0f, 300.0f);
    std::vector<CInstance*> all;
    for (int i = 0; i < 120; ++i) all.push_back(Place(int32_t(rng() % 3), pos(rng), pos(rng)));
    for (int step = 0; step < 6; ++step) {
        g_Log.clear();
        Collision_HandleEvents();
        // Every overlapping A-B pair has both events exactly once; nothing
        // else has any.
        std::multiset<std::string> want, got(g_Log.begin(), g_Log.end());
        for (CInstance* p : all)
            for (CInstance* q : all)
                if (p->objectIndex == 0 && q->objectIndex == 1 && p->CollisionInstance(q, true)) {
                    want.insert("ab:4:1:0:" + std::to_string(p->id));
                    want.insert("ba:4:0:1:" + std::to_string(q->id));
                }
        ASSERT_EQ(got, want) << "step " << step;
        for (int k = 0; k < 15; ++k) all[rng() % all.size()]->SetPosition(pos(rng), pos(rng));
    }
}

// A moved into solid B: both go back to their previous positions before the
// events. With option bit 27 the step's motion is applied again afterwards
// and undone when the pair still overlaps by the boxes it has without a
// refresh: events that leave the boxes alone keep the boxes of the overlap,
// so the motion is undone even when it now leads away.
TEST_F(CollisionBuiltinsTest, SolidPushBackWithAndWithoutReappliedMotion)
{
    struct Case {
        bool bit27;
        float aHspeed;
        float wantAx, wantBx;
    } cases[] = {
        {false, 20.0f, 100.0f, 130.0f}, // back where they were
        {true, 20.0f, 100.0f, 130.0f},  // moved again into B: back again
        {true, -10.0f, 100.0f, 130.0f}, // moved again away from B: stale boxes still meet
        {false, -10.0f, 100.0f, 130.0f},
    };
    for (const Case& c : cases) {
        g_OptionFlags = c.bit27 ? (g_OptionFlags | (1ull << 27)) : (g_OptionFlags & ~(1ull << 27));
        CInstance* a = Place(0, 120, 100);
        CInstance* b = Place(1, 130, 100);
        b->instanceFlags |= IF_SOLID;
        a->xprevious = 100, a->yprevious = 100, a->hspeed = c.aHspeed;
        b->xprevious = 130, b->yprevious = 100;
        g_Log.clear();
        Collision_HandleEvents();
        const std::multiset<std::string> got(g_Log.begin(), g_Log.end());
        EXPECT_EQ(got, (std::multiset<std::string> {"ab:4:1:0:" + std::to_string(a->id),
                                                    "ba:4:0:1:" + std::to_string(b->id)}))
            << c.bit27 << " " << c.aHspeed;
        EXPECT_EQ(a->x, c.wantAx) << c.bit27 << " " << c.aHspeed;
        EXPECT_EQ(b->x, c.wantBx) << c.bit27 << " " << c.aHspeed;
        EXPECT_EQ(a->y, 100.0f);
        Drop(a);
        Drop(b);
        Collision_HandleEvents();
    }
    g_OptionFlags &= ~(1ull << 27);
}

// A's Collision event with B logs, then destroys its other at once, as
// instance_destroy(other) in the event would.
void F_Log(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    g_Log.push_back(std::string(Arg_GetString(argc, args, 0)) + ":" + std::to_string(self->id));
}
void F_DestroyOther(RValue&, CInstance*, CInstance* other, int32_t, RValue*) { Instance_Destroy(other); }
void DestroyRegistration()
{
    Function_Add("log_event", F_Log, 1);
    Function_Add("qv_destroy_other", F_DestroyOther, 0);
    Event_RegisterBuiltins();
}

class CollisionDestroyTest : public CollisionFixture {
protected:
    void Describe(qvgame::GameWriter& game) override
    {
        Loader_SetBuiltinRegistration(DestroyRegistration);
        qvgame::GameObject a = Object("A"), b = Object("B"), c = Object("C");
        AddLogEvent(game, a, EV_COLLISION, 1, "ab", "call.i qv_destroy_other argc=0\npopz.v\n");
        AddLogEvent(game, b, EV_COLLISION, 0, "ba");
        game.objects = {a, b, c};
    }
};

// Two A's overlap one B, so the phase keeps two pairs with B. The first
// pair's A event destroys B: the second pair gives no event to either side.
TEST_F(CollisionDestroyTest, AnInstanceDestroyedByAnEarlierEventGetsNoMoreEvents)
{
    CInstance* b = Place(1, 100, 100);
    CInstance* a1 = Place(0, 104, 100);
    CInstance* a2 = Place(0, 96, 100);
    Collision_HandleEvents();
    ASSERT_EQ(Collision_LastPairCount(), 2);
    const auto count = [](const std::string& entry) { return std::count(g_Log.begin(), g_Log.end(), entry); };
    // Newest first on the moved list: a2's pair comes first.
    EXPECT_EQ(count("ab:" + std::to_string(a2->id)), 1);
    EXPECT_EQ(count("ab:" + std::to_string(a1->id)), 0);
    EXPECT_LE(count("ba:" + std::to_string(b->id)), 1);
    EXPECT_TRUE(b->instanceFlags & IF_DESTROYED);
}

} // namespace
