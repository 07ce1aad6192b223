// Room templates read from the ROOM chunk (by room format version), the
// templates made at run time, the room order's neighbours and the save-area
// name of a game.
#include <gtest/gtest.h>

#include <cstring>

#include "Platform/MemoryManager.h"
#include "game/InstanceVariables.h"
#include "game/Lifecycle.h"
#include "game/Room.h"
#include "runner/LoadGameData.h"
#include "runner/Main.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Variable.h"

namespace {

std::vector<std::string> s_errors;
void RecordError(const VMErrorReport& report) { s_errors.push_back(report.message); }
bool MainThread() { return true; }

class RoomTemplates : public ::testing::Test {
protected:
    void SetUp() override
    {
        MemoryManager::EnablePools();
        Function_FreeAll();
        Loader_SetBuiltinRegistration([] {});
        Variable_BuiltIn_Init(Variable_BuiltIn_InitInstance, nullptr);
        g_GameHeader = GameHeader{};
        s_errors.clear();
        VM_SetErrorThrowHook(RecordError, MainThread);
        g_VariableNameTablesExist = true;
    }
    void TearDown() override
    {
        Room_FreeAll();
        g_RoomOrder.SetLength(0);
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
    }
    void Load(qvgame::GameWriter& game)
    {
        std::vector<std::string> errors;
        ASSERT_TRUE(game.Build(m_file, errors)) << (errors.empty() ? "" : errors[0]);
        GameData_SetImage(m_file.data(), uint32_t(m_file.size()));
        ASSERT_TRUE(Code_Load());
        ASSERT_TRUE(LoadGameData(m_file.data(), uint32_t(m_file.size())));
        ASSERT_TRUE(ROOM_Load());
    }
    std::vector<uint8_t> m_file;
};

qvgame::Room MakeRoom(const std::string& name, int16_t version)
{
    qvgame::Room r;
    r.name = name;
    r.formatVersion = version;
    for (int i = 0; i < 2; ++i) {
        qvgame::RoomInstance in;
        in.object = 0;
        in.id = 100100 + 10 * version + i;
        r.instances.push_back(in);
    }
    return r;
}

} // namespace

// Format versions decide what a record carries: the creation order list
// from version 4 only. A 0 offset leaves the slot empty.
TEST_F(RoomTemplates, RecordsByVersionAndMissingSlots)
{
    qvgame::GameWriter game;
    const int32_t code = game.AddCode("qvl_RoomCC", "exit.i\n");
    for (int16_t version : {1, 2, 3, 4}) game.rooms.push_back(MakeRoom("v" + std::to_string(version), version));
    game.rooms[3].creationOrder = std::vector<int32_t>{100141, 100140};
    game.rooms[3].instances[0].creationCode = code;
    qvgame::Room missing;
    missing.missing = true;
    game.rooms.push_back(missing);
    game.general.roomOrder = {3, 0, 1};
    Load(game);

    ASSERT_EQ(g_RoomTemplates.Count(), 5u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Room_Exists(i));
        EXPECT_TRUE(g_RoomTemplates[i]->creationOrder.empty()) << "version " << i + 1;
        EXPECT_EQ(g_RoomTemplates[i]->instanceTable.size(), 2u);
    }
    EXPECT_EQ(g_RoomTemplates[3]->creationOrder, (std::vector<int32_t>{100141, 100140}));
    // Code ids became code-table entries; -1 is an entry holding no code.
    const RoomInstanceRecord* withCode = g_RoomTemplates[3]->instanceTable[0];
    const RoomInstanceRecord* without = g_RoomTemplates[3]->instanceTable[1];
    ASSERT_LT(withCode->creationCode, g_CodeTableCount);
    EXPECT_NE(g_CodeTable[withCode->creationCode], nullptr);
    EXPECT_EQ(g_CodeTable[without->creationCode], nullptr);

    EXPECT_FALSE(Room_Exists(4));
    EXPECT_FALSE(Room_Exists(5));
    EXPECT_FALSE(Room_Exists(-1));
    EXPECT_STREQ(Room_GetTemplateName(4), "<undefined>");
    EXPECT_STREQ(Room_GetTemplateName(2), "v3");

    // The room order's neighbours.
    g_RoomOrder.SetLength(3);
    g_RoomOrder[0] = 3, g_RoomOrder[1] = 0, g_RoomOrder[2] = 1;
    EXPECT_EQ(Room_PreviousOf(3), -1);
    EXPECT_EQ(Room_PreviousOf(0), 3);
    EXPECT_EQ(Room_NextOf(0), 1);
    EXPECT_EQ(Room_NextOf(1), -1);
    EXPECT_EQ(Room_NextOf(2), -1); // not in the order
}

// Settings: flag bit 2 is the inverse of clearDisplayBuffer, the physics
// gravity is truncated, views keep their values, and a record with more
// views than a room has is refused.
TEST_F(RoomTemplates, SettingsViewsAndPhysics)
{
    qvgame::GameWriter game;
    game.general.bytecodeVersion = 17;
    qvgame::Room a = MakeRoom("a", 4);
    a.width = 1024;
    a.height = 768;
    a.speed = 45;
    a.persistent = true;
    a.caption = "Caption A";
    a.enableViews = true;
    a.clearDisplayBuffer = false;
    a.physicsWorld = true;
    a.gravityX = 9.8f;
    a.gravityY = -3.7f;
    qvgame::RoomView view;
    view.visible = true;
    view.xview = 10;
    view.wview = 320;
    view.hport = 240;
    view.object = 3;
    a.views.push_back(view);
    game.rooms.push_back(a);
    qvgame::Room b = MakeRoom("b", 4);
    game.rooms.push_back(b);
    Load(game);

    const CRoom* ra = g_RoomTemplates[0];
    EXPECT_EQ(ra->width, 1024);
    EXPECT_EQ(ra->height, 768);
    EXPECT_EQ(ra->speed, 45);
    EXPECT_TRUE(ra->persistent);
    EXPECT_STREQ(ra->caption, "Caption A");
    EXPECT_TRUE(ra->enableViews);
    EXPECT_FALSE(ra->clearDisplayBuffer);
    EXPECT_TRUE(g_RoomTemplates[1]->clearDisplayBuffer);
    EXPECT_TRUE(ra->physicsWorld);
    EXPECT_EQ(ra->physicsGravityX, 9);
    EXPECT_EQ(ra->physicsGravityY, -3);
    EXPECT_TRUE(ra->views[0]->visible);
    EXPECT_EQ(ra->views[0]->xview, 10.0f);
    EXPECT_EQ(ra->views[0]->wview, 320.0f);
    EXPECT_EQ(ra->views[0]->hport, 240);
    EXPECT_EQ(ra->views[0]->object, 3);
    // Views the record does not change keep the reset values.
    EXPECT_FALSE(ra->views[1]->visible);
    EXPECT_EQ(ra->views[1]->hborder, 32);
    EXPECT_EQ(ra->views[1]->hspeed, -1);
    EXPECT_EQ(ra->views[1]->surfaceId, -1);
}

// room_add and room_duplicate append templates named "__newroom%d"; a
// duplicate has its own copy of the instance records; room_instance_add
// appends a record with the next run-time id.
TEST_F(RoomTemplates, TemplatesMadeAtRunTime)
{
    qvgame::GameWriter game;
    for (int i = 0; i < 5; ++i) game.rooms.push_back(MakeRoom("r" + std::to_string(i), 4));
    Load(game);

    EXPECT_EQ(Room_Add(), 5);
    EXPECT_STREQ(Room_GetTemplateName(5), "__newroom5");
    EXPECT_TRUE(g_RoomTemplates[5]->instanceTable.empty());
    EXPECT_EQ(Room_Duplicate(2), 6);
    EXPECT_STREQ(Room_GetTemplateName(6), "__newroom6");
    EXPECT_EQ(Room_Duplicate(42), -1);
    ASSERT_EQ(g_RoomTemplates[6]->instanceTable.size(), 2u);
    EXPECT_NE(g_RoomTemplates[6]->instanceTable[0], g_RoomTemplates[2]->instanceTable[0]);
    EXPECT_EQ(g_RoomTemplates[6]->instanceTable[0]->id, g_RoomTemplates[2]->instanceTable[0]->id);

    g_RuntimeIdCounter = 200000;
    EXPECT_EQ(g_RoomTemplates[0]->AddInstance(12.7f, 3.2f, 0), 200001);
    ASSERT_EQ(g_RoomTemplates[0]->instanceTable.size(), 3u);
    const RoomInstanceRecord* added = g_RoomTemplates[0]->instanceTable[2];
    EXPECT_EQ(added->x, 12);
    EXPECT_EQ(added->y, 3);
    EXPECT_EQ(added->colour, 0xFFFFFFFFu);
    EXPECT_EQ(added->creationCode, -1);
}

// The game name from the file names one folder of the save area and never
// leads out of it.
TEST(SaveArea, GameNameIsOneSafeComponent)
{
    struct Case {
        const char* name;
        const char* safe;
    } cases[] = {
        {"My Game", "My Game"}, {"../../etc", ".._.._etc"}, {"..", "__"},        {".", "_"},
        {"a/b\\c", "a_b_c"},    {"/abs", "_abs"},           {"", ""},            {"x:y", "x_y"},
    };
    for (const Case& c : cases) {
        char buffer[64];
        EXPECT_STREQ(Runner_SafeGameName(c.name, buffer, sizeof buffer), c.safe) << c.name;
    }
}
