// The room tables' release: a slot of an owning-room array clears its room
// (clean-up events, instances detached) before freeing it.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/MemoryManager.h"
#include "game/DynamicArray.h"
#include "game/Object.h"
#include "game/Instance.h"
#include "game/Room.h"
#include "tests/game/GameTestFixture.h"

using namespace gametest;

namespace {

class RoomTableTest : public GameTest {};

TEST_F(RoomTableTest, ReleasingARoomSlotClearsAndFreesTheRoom)
{
    qvgame::GameWriter game;
    auto a = Object("A");
    AddLogEvent(game, a, EV_CLEANUP, 0, "cleanup");
    game.objects = {a};
    Load(game);

    PointerArray<CRoom> rooms(PointerArrayOwnership::OwningRoom);
    rooms.SetLength(3);
    CRoom* room = new CRoom();
    rooms[1] = room;
    room->caption = static_cast<char*>(QV_ALLOC(8));
    strcpy(room->caption, "caption");
    auto* instance = new CInstance(0, 0, 100001, 0, true);
    CInstance::AddToIdMap(instance);
    room->lists.active.Append(instance);
    instance->instanceFlags |= IF_CREATED;

    rooms.SetLength(1); // releases slots 1 and 2 (the empty one is passed over)
    EXPECT_EQ(rooms.Count(), 1u);
    EXPECT_EQ(g_Log, (std::vector<std::string>{"cleanup:12:0:0:100001"}));
    // Detached: out of the id map, the object's lists and the room list.
    EXPECT_EQ(CInstance::Find(100001), nullptr);
    EXPECT_EQ(instance->object, nullptr);
    EXPECT_EQ(instance->next, nullptr);
    // The instance itself is the collector's; no collector runs here.
    delete instance;
}

} // namespace
