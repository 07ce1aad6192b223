// The position builtins over bounding boxes: which instances a point meets
// (objects with their descendants, ids, self, arrays of targets), the edges
// of the box, instances without a shape, and destroying by position.
#include <gtest/gtest.h>

#include <initializer_list>

#include "game/Instance.h"
#include "game/InstanceCreate.h"
#include "game/Room.h"
#include "game/Sprite.h"
#include "runner/LoadGameData.h"
#include "tests/game/GameTestFixture.h"
#include "vm/Builtins.h"
#include "vm/RefArray.h"
#include "vm/RValueConvert.h"

using namespace gametest;

namespace {

class PositionTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        // 0 A, 1 B child of A, 2 C child of B, 3 D.
        qvgame::GameWriter game;
        game.objects = {Object("A"), Object("B", 0), Object("C", 1), Object("D")};
        Load(game);
        InstanceCreate_RegisterBuiltins();
        m_sprite.width = m_sprite.height = 16;
        m_sprite.originX = m_sprite.originY = 8;
        m_sprite.bboxRight = m_sprite.bboxBottom = 15;
        m_sprite.frameCount = 1;
        m_sprite.collisionKind = kCollisionRect;
        m_table[0] = &m_sprite;
        Sprite_SetTable(m_table, 1);
        Room_SetCurrent(&m_live);
    }
    void TearDown() override
    {
        for (CInstance* i : m_spawned) {
            m_live.lists.active.Remove(i);
            m_live.lists.inactive.Remove(i);
        }
        Room_SetCurrent(nullptr);
        Sprite_SetTable(nullptr, 0);
        g_DestroyedCount = 0;
        GameTest::TearDown();
    }
    // An instance in the live room, with the 16 x 16 sprite centred on it
    // (box [x - 8, x + 8) x [y - 8, y + 8)) unless `shape` is false.
    CInstance* Place(int32_t objectIndex, int32_t id, float x, float y, bool shape = true)
    {
        auto* i = new CInstance(x, y, id, objectIndex, true);
        CInstance::AddToIdMap(i);
        m_live.lists.active.Append(i);
        i->instanceFlags |= IF_CREATED;
        if (shape) i->SetSpriteIndex(0);
        m_spawned.push_back(i);
        return i;
    }
    RValue Call(const char* name, std::initializer_list<RValue> arguments, CInstance* self = nullptr)
    {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        RValue args[8];
        int32_t n = 0;
        for (const RValue& a : arguments) args[n++] = a;
        RValue result;
        RValue_SetUndefined(&result);
        Function_GetBuiltin(id)->impl(result, self, self, n, args);
        return result;
    }
    double Meeting(float x, float y, RValue target, CInstance* self = nullptr)
    {
        const RValue r = Call("position_meeting", {RValue_MakeReal(x), RValue_MakeReal(y), target}, self);
        return RValue_ToReal(&r);
    }

    CRoom m_live;
    SpriteInfo m_sprite;
    const SpriteInfo* m_table[1] = {};
};

RValue Ref(uint32_t tag, int32_t index)
{
    RValue v;
    RValue_SetRef(&v, tag, index);
    return v;
}

TEST_F(PositionTest, MeetingByTargetAndEdges)
{
    CInstance* c = Place(2, 100001, 100, 50);
    CInstance* d = Place(3, 100002, 300, 50);
    Place(0, 100003, 100, 50, false); // an A without a shape at the same point
    struct Case {
        float x, y;
        RValue target;
        double expected;
    };
    const Case cases[] = {
        {100, 50, RValue_MakeReal(0), 1},                 // A: C descends from it
        {100, 50, RValue_MakeReal(1), 1},                 // B
        {100, 50, RValue_MakeReal(3), 0},                 // D is elsewhere
        {300, 50, Ref(REFTAG_OBJECT, 3), 1},              // an object reference
        {100, 50, RValue_MakeReal(100001), 1},            // an id
        {100, 50, Ref(REFTAG_INSTANCE, 100002), 0},
        {92, 42, RValue_MakeReal(-3), 1},                 // the top-left corner is inside
        {108, 50, RValue_MakeReal(-3), 0},                // the right edge is outside
        {100, 58, RValue_MakeReal(-3), 0},                // so is the bottom edge
        {200, 50, RValue_MakeReal(-3), 0},
        {100, 50, RValue_MakeReal(100003), 0},            // no shape, no meeting
        {100, 50, Ref(REFTAG_TILEMAP, 0), 0},             // no tilemaps exist
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.x << "," << k.y << " target " << RValue_ToReal(&k.target));
        EXPECT_EQ(Meeting(k.x, k.y, k.target), k.expected);
    }
    // Self and other are read through the caller.
    EXPECT_EQ(Meeting(300, 50, RValue_MakeReal(-1), d), 1.0);
    EXPECT_EQ(Meeting(300, 50, RValue_MakeReal(-1), c), 0.0);
    // Destroyed and deactivated instances meet nothing.
    CInstance::Deactivate(d);
    EXPECT_EQ(Meeting(300, 50, RValue_MakeReal(3)), 0.0);
    CInstance::Activate(d);
    PendingActivation_Clear();
    // position_empty: any instance with a shape at the point.
    for (float x : {100.0f, 200.0f}) {
        const RValue empty = Call("position_empty", {RValue_MakeReal(x), RValue_MakeReal(50)});
        EXPECT_EQ(RValue_ToReal(&empty), x == 200.0f ? 1.0 : 0.0) << x;
    }
}

TEST_F(PositionTest, MeetingAnArrayOfTargets)
{
    Place(3, 100002, 300, 50);
    RefArray* a = RefArray_Create();
    const RValue elements[] = {RValue_MakeReal(0), Ref(REFTAG_TILEMAP, 1), RValue_MakeReal(100002)};
    for (int32_t i = 2; i >= 0; --i) a->SetElement(&elements[i], nullptr, i);
    RValue list;
    list.arr = a;
    list.flags = 0;
    list.kind = VALUE_ARRAY;
    EXPECT_EQ(Meeting(300, 50, list), 1.0);
    EXPECT_EQ(Meeting(100, 50, list), 0.0);
    RValue_Free(&list);
}

TEST_F(PositionTest, DestroyByPosition)
{
    CInstance* hit = Place(0, 100001, 100, 50);
    CInstance* miss = Place(0, 100002, 300, 50);
    CInstance* shapeless = Place(0, 100003, 100, 50, false);
    Call("position_destroy", {RValue_MakeReal(100), RValue_MakeReal(50)});
    EXPECT_TRUE(hit->instanceFlags & IF_DESTROYED);
    EXPECT_FALSE(miss->instanceFlags & IF_DESTROYED);
    EXPECT_FALSE(shapeless->instanceFlags & IF_DESTROYED);
    // Deprecated unless the option allows it.
    g_OptionFlags &= ~(1ull << 34);
    EXPECT_THROW(Call("position_change", {RValue_MakeReal(300), RValue_MakeReal(50), RValue_MakeReal(3),
                                          RValue_MakeReal(1)}),
                 ErrorStop);
    EXPECT_EQ(g_Errors.back(), "Calling position_change when it is marked as deprecated");
}

} // namespace
