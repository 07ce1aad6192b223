// Path state, path_start and the per-step advance with its end actions, on
// paths put into the path table in-process; the motion step runs End Of
// Path.
#include <gtest/gtest.h>

#include <cmath>

#include "game/Motion.h"
#include "game/Object.h"
#include "game/Path.h"
#include "tests/game/GameTestFixture.h"

using namespace gametest;

namespace {

class PathTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        auto* line = new CPath; // 0: (0, 0) to (100, 0)
        line->SetPoints({{0, 0}, {100, 0}}, false);
        m_line = Path_Add(line);
        auto* empty = new CPath; // 1: length 0
        empty->SetPoints({{5, 5}, {5, 5}}, false);
        m_empty = Path_Add(empty);
        auto* diagonal = new CPath; // 2: (10, 10) to (40, 50), length 50
        diagonal->SetPoints({{10, 10}, {40, 50}}, false);
        m_diagonal = Path_Add(diagonal);
        Path_Add(nullptr); // 3: deleted
    }
    void TearDown() override
    {
        Path_FreeAll();
        GameTest::TearDown();
    }
    int32_t m_line = -1, m_empty = -1, m_diagonal = -1;
};

TEST_F(PathTest, SettersMakeTheStateWithScaleZeroAndClampPositions)
{
    CInstance* i = Spawn(-1, 100001);
    EXPECT_EQ(i->pathState, nullptr);
    i->SetPathSpeed(3);
    ASSERT_NE(i->pathState, nullptr);
    EXPECT_EQ(i->pathState->pathScale, 0.0f);
    EXPECT_EQ(i->pathState->pathIndex, -1);
    EXPECT_EQ(i->pathState->timelineIndex, -1);
    EXPECT_EQ(i->pathState->timelineSpeed, 1.0f);
    i->SetPathPosition(1.5f);
    EXPECT_EQ(i->pathState->pathPosition, 1.0f);
    i->SetPathPositionPrevious(-2.0f);
    EXPECT_EQ(i->pathState->pathPositionPrevious, 0.0f);
}

TEST_F(PathTest, StartPathRefusesWhatCannotBeFollowed)
{
    struct Case {
        const char* what;
        int32_t path;
        float scale;
        int32_t index;
    } cases[] = {
        {"length 0", m_empty, 1, -1},
        {"negative scale", m_line, -1, -1},
        {"past the table", 9, 1, -1},
        {"deleted path", 3, 1, -1},
        {"negative index is kept", -4, 1, -4},
        {"a path", m_line, 1, m_line},
    };
    for (const Case& c : cases) {
        CInstance* i = Spawn(-1, 100100 + int32_t(&c - cases), 7, 8);
        i->StartPath(c.path, 2, c.scale, 0, true, 0);
        EXPECT_EQ(i->pathState->pathIndex, c.index) << c.what;
        EXPECT_FALSE(i->AdvancePath()) << c.what;
    }
}

TEST_F(PathTest, StartPlacesTheInstanceAndStepsLeaveOnlyTheDirection)
{
    // Absolute with a negative speed: at the end point, position 1.
    CInstance* a = Spawn(-1, 100001, 0, 0);
    a->StartPath(m_diagonal, -5, 1, 0, false, 0);
    EXPECT_EQ(a->x, 40.0f);
    EXPECT_EQ(a->y, 50.0f);
    EXPECT_EQ(a->pathState->pathPosition, 1.0f);
    EXPECT_EQ(a->pathState->pathXStart, 10.0f);
    EXPECT_FALSE(a->AdvancePath());
    EXPECT_NEAR(a->x, 37.0f, 1e-4);
    EXPECT_NEAR(a->y, 46.0f, 1e-4);
    // Back along (-3, -4): up and to the left.
    EXPECT_EQ(a->speed, 0.0f);
    EXPECT_EQ(a->hspeed, 0.0f);
    EXPECT_EQ(a->vspeed, 0.0f);
    EXPECT_NEAR(a->direction, 180.0f - std::atan2(4.0f, 3.0f) * 180.0f / 3.1415927f, 1e-3);

    // Relative, turned 90 degrees and scaled 2: the line runs upwards from
    // where the instance stands, at the pixel speed given.
    CInstance* b = Spawn(-1, 100002, 50, 50);
    b->speed = 4;
    b->ComputeHVSpeed();
    b->StartPath(m_line, 50, 2, 90, true, 0);
    EXPECT_EQ(b->x, 50.0f);
    EXPECT_FALSE(b->AdvancePath());
    EXPECT_NEAR(b->pathState->pathPosition, 0.25f, 1e-6);
    EXPECT_NEAR(b->x, 50.0f, 1e-3);
    EXPECT_NEAR(b->y, 0.0f, 1e-3);
    EXPECT_EQ(b->speed, 0.0f);
    EXPECT_NEAR(b->direction, 90.0f, 1e-3);
}

TEST_F(PathTest, EndActions)
{
    struct Case {
        int32_t action;
        float speed;
        int32_t index;
        float position, pathSpeed, pathX, x;
    } cases[] = {
        // Speed 25 on a length of 100 reaches the end in the fourth step.
        {0, 25, -1, 1, 25, 10, 110},   // stop: at the end point, no path
        {1, 25, 0, 0, 25, 10, 10},     // restart: back at the start
        {2, 25, 0, 0, 25, 110, 110},   // continue: the path moves on by its span
        {3, 25, 0, 1, -25, 10, 110},   // reverse: turned round at the end
        {7, 25, -1, 1, 25, 10, 110},   // unknown: as stop
        // Backwards from x = 10 (the path placed 100 to the left).
        {3, -25, 0, 0, 25, -90, -90},   // reverse at the start
        {2, -25, 0, 1, -25, -190, -90}, // continue: the path moves back by its span
    };
    for (const Case& c : cases) {
        CInstance* i = Spawn(-1, 100100 + int32_t(&c - cases), 10, 0);
        i->StartPath(m_line, c.speed, 1, 0, true, c.action);
        if (c.speed < 0) i->pathState->pathXStart -= 100; // start from the end point
        bool ended[4];
        for (bool& e : ended) e = i->AdvancePath();
        const std::string what = "action " + std::to_string(c.action) + " speed " + std::to_string(c.speed);
        EXPECT_FALSE(ended[0] || ended[1] || ended[2]) << what;
        EXPECT_TRUE(ended[3]) << what;
        EXPECT_EQ(i->pathState->pathIndex, c.index == 0 ? m_line : -1) << what;
        EXPECT_EQ(i->pathState->pathPosition, c.position) << what;
        EXPECT_EQ(i->pathState->pathSpeed, c.pathSpeed) << what;
        EXPECT_EQ(i->pathState->pathXStart, c.pathX) << what;
        EXPECT_NEAR(i->x, c.x, 1e-3) << what;
    }
    // Restart with speed 0 at the end: nothing changes, no end reported.
    CInstance* still = Spawn(-1, 100200, 0, 0);
    still->StartPath(m_line, 0, 1, 0, true, 1);
    still->pathState->pathPosition = 1;
    EXPECT_FALSE(still->AdvancePath());
    EXPECT_EQ(still->pathState->pathPosition, 1.0f);
}

TEST_F(PathTest, MotionStepRunsEndOfPathOnce)
{
    qvgame::GameWriter game;
    auto o = Object("obj_qv_walker");
    AddLogEvent(game, o, 7, 8, "end");
    game.objects = {o};
    Load(game);
    CInstance* i = Spawn(0, 100001, 0, 0);
    i->StartPath(m_line, 40, 1, 0, false, 0);
    for (int32_t step = 0; step < 6; ++step) Instance_MoveAll(true);
    ASSERT_EQ(g_Log.size(), 1u);
    EXPECT_EQ(g_Log[0], "end:7:8:0:100001");
    EXPECT_EQ(i->x, 100.0f);
    EXPECT_EQ(i->pathState->pathIndex, -1);
}

} // namespace
