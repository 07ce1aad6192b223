// The with-statement over real instances: it gathers through the engine's
// with-list (created, present instances only, each once, a re-met instance
// moved to the end) and visits two in the order found, more from the last
// gathered back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/Event.h"
#include "game/Instance.h"
#include "tests/game/GameTestFixture.h"
#include "vm/VMWith.h"

using namespace gametest;

namespace {

class WithGatherTest : public GameTest {
protected:
    // 0 A, 1 B child of A, 2 C child of B, 3 D, 4 W whose user events 0 to 4
    // run a with over A, C, all, instance 100003 and instance 100004,
    // logging "w" once per pass.
    void LoadGame()
    {
        qvgame::GameWriter game;
        auto w = Object("W");
        const int32_t targets[] = {0, 2, -3, 100003, 100004};
        for (int32_t i = 0; i < 5; ++i)
            AddLogEvent(game, w, 7, 10 + i, "start",
                        "push.i " + std::to_string(targets[i]) +
                            "\npushenv done\nbody: push.s \"w\"\nconv.s.v\ncall.i log_event argc=1\npopz.v\n"
                            "done: popenv body\n");
        game.objects = {Object("A"), Object("B", 0), Object("C", 1), Object("D"), w};
        Load(game);
    }
    // Ids of the selves of the passes of user event n.
    std::vector<int32_t> Passes(CInstance* runner, int32_t n)
    {
        g_Log.clear();
        EXPECT_TRUE(Instance_PerformEvent(runner, runner, 7, 10 + n));
        std::vector<int32_t> ids;
        for (const std::string& line : g_Log)
            if (line.rfind("w:", 0) == 0) ids.push_back(std::stoi(line.substr(line.rfind(':') + 1)));
        return ids;
    }
};

TEST_F(WithGatherTest, OrderFollowsTheWithList)
{
    LoadGame();
    ASSERT_NE(g_WithGatherHook, nullptr);
    Spawn(0, 100001);
    CInstance* b = Spawn(1, 100002);
    Spawn(2, 100003)->instanceFlags &= ~IF_CREATED; // not created yet: never visited
    Spawn(1, 100004);
    CInstance* d = Spawn(3, 100005);
    Spawn(0, 100006)->instanceFlags |= IF_DEACTIVATED;
    CInstance* runner = Spawn(4, 100009);
    // Both become C during this phase: D's instance joins A's and C's targets
    // through the changed-object list; B's instance is met again there and
    // moves to the end of the with-list.
    d->ChangeObject(2);
    b->ChangeObject(2);

    // A: with-list 100001 100004 100005 100002, the last gathered first.
    EXPECT_EQ(Passes(runner, 0), (std::vector<int32_t>{100002, 100005, 100004, 100001}));
    // C: 100005 and 100002, two in the order found.
    EXPECT_EQ(Passes(runner, 1), (std::vector<int32_t>{100005, 100002}));
    // All: the room's active list without the uncreated and deactivated ones.
    EXPECT_EQ(Passes(runner, 2), (std::vector<int32_t>{100009, 100005, 100004, 100002, 100001}));
    // An id: the instance when it has been created.
    EXPECT_TRUE(Passes(runner, 3).empty());
    EXPECT_EQ(Passes(runner, 4), (std::vector<int32_t>{100004}));
    EXPECT_EQ(With_LiveArrayCount(), 0);
    EXPECT_FALSE(b->gatherNode.Linked());
    EXPECT_FALSE(d->gatherNode.Linked());

    // Without a current room a with over all gathers nothing (events do not
    // run then, so the gathering is asked directly).
    std::vector<CScriptObject*> gathered;
    const WithGatherAdd add = [](CScriptObject* o, void* user) {
        static_cast<std::vector<CScriptObject*>*>(user)->push_back(o);
    };
    g_WithGatherHook(-3, add, &gathered);
    EXPECT_EQ(gathered.size(), 5u);
    gathered.clear();
    g_RoomInstances = nullptr;
    g_WithGatherHook(-3, add, &gathered);
    EXPECT_TRUE(gathered.empty());
    g_RoomInstances = &m_room;
}

} // namespace
