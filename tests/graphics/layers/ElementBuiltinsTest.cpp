// Tilemap builtins on a room template that never started: the cells still
// run-length coded in the game data are decoded into an owned array before
// the first read or write, and the game data itself is never written.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "game/Room.h"
#include "graphics/layers/ElementArgs.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/TilemapBuiltins.h"
#include "tests/game/GameTestFixture.h"
#include "tools/qvgame/GameWriter.h"

using namespace gametest;

namespace {

// Calls tilemap builtins by name with numeric arguments, the way a script reaches them, and
// compares the map's cell array and coded bytes around each call. The fixture sets up the layer
// pools and remembers the current room, and the test builds a small game from JSON and aims the
// builtins at its second room through g_LayerTargetRoom. That target and the current room are
// globals, so teardown must put both back.
class ElementBuiltinsTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        CLayerManager::InitPools();
        m_previous = g_RunRoom;
    }
    void TearDown() override
    {
        // The test leaves a loaded template as the current room, so the earlier room goes back in
        // before ROOM_Reset.
        g_LayerTargetRoom = -1;
        Room_SetCurrent(m_previous);
        ROOM_Reset();
        GameTest::TearDown();
    }

    // Gives null for a name not in the table. Call uses the result unchecked, so a name passed
    // there must exist.
    static BuiltinImpl Impl(const char* name)
    {
        for (int32_t i = 0; i < g_TilemapBuiltinCount; ++i)
            if (strcmp(g_TilemapBuiltins[i].name, name) == 0) return g_TilemapBuiltins[i].impl;
        return nullptr;
    }
    // Only the real field of the result comes back, so this suits builtins that answer with a
    // number.
    static double Call(const char* name, std::vector<double> args)
    {
        std::vector<RValue> v(args.size());
        for (size_t i = 0; i < args.size(); ++i) RValue_SetReal(&v[i], args[i]);
        RValue result;
        RValue_SetUndefined(&result);
        Impl(name)(result, nullptr, nullptr, int32_t(v.size()), v.data());
        return result.real;
    }

    CRoom* m_previous = nullptr;
};

TEST_F(ElementBuiltinsTest, TemplateCellsAreDecodedBeforeTheFirstReadOrWrite)
{
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    const char* json =
        R"({"general": {"projectName": "QvTemplate", "roomOrder": [0, 1]},
            "backgrounds": [{"name": "tsQV", "tile": [8, 8, 0, 0, 0, 0, 4, 1, 16, -1],
                             "animation": [0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15]}],
            "rooms": [{"name": "qv_first"},
                      {"name": "qv_later", "layers": [{"name": "QvGround", "id": 3, "kind": "tiles",
                       "tilemap": {"tileset": 0, "width": 3, "height": 2, "words": [4, 4, 4, 5, 6, 7]}}]}]})";
    ASSERT_TRUE(qvgame::LoadGameJson(json, "qv.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    Load(game);
    ASSERT_TRUE(ROOM_Load());
    CRoom* later = g_RoomTemplates.Get(1);
    ASSERT_NE(later, nullptr);
    CLayer* layer = CLayerManager::GetLayerFromID(later, 3);
    ASSERT_NE(layer, nullptr);
    auto* map = static_cast<CLayerTilemapElement*>(layer->elements.first);
    ASSERT_NE(map, nullptr);
    ASSERT_EQ(map->type, uint32_t(eLayerElement_Tilemap));
    ASSERT_NE(map->tiles_rle, nullptr);
    ASSERT_EQ(map->tiles, nullptr);
    const std::vector<uint8_t> stored(map->tiles_rle, map->tiles_rle_end);
    // Kept because the first write sets tiles_rle to null, and the bytes must still be reachable
    // for comparison.
    const uint8_t* storedAt = map->tiles_rle;

    // The current room is another one; the builtins work on the template.
    Room_SetCurrent(g_RoomTemplates.Get(0));
    g_LayerTargetRoom = 1;
    // Value 9 goes to column 1, row 1: index 1 * 3 + 1 = 4, which held 6.
    EXPECT_EQ(Call("tilemap_set", {double(map->id), 9, 1, 1}), 1.0);
    ASSERT_NE(map->tiles, nullptr);
    EXPECT_EQ(map->tiles_rle, nullptr);
    const uint32_t want[6] = {4, 4, 4, 5, 9, 7};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(map->tiles[i], want[i]) << i;
    EXPECT_EQ(Call("tilemap_get", {double(map->id), 2, 1}), 7.0);
    EXPECT_EQ(std::vector<uint8_t>(storedAt, storedAt + stored.size()), stored);

    // Resizing a coded map keeps its decoded cells.
    map->tiles_rle = storedAt;
    map->tiles_rle_end = storedAt + stored.size();
    // With the array freed and nulled, the map is coded again, so the resize has to decode afresh.
    free(map->tiles);
    map->tiles = nullptr;
    EXPECT_EQ(Call("tilemap_set_width", {double(map->id), 2}), -1.0);
    ASSERT_NE(map->tiles, nullptr);
    // Rows 4 4 4 and 5 6 7 each lose their last column. The 6 in place of the earlier 9 shows the
    // cells came from the stored bytes.
    const uint32_t narrowed[4] = {4, 4, 5, 6};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(map->tiles[i], narrowed[i]) << i;
    EXPECT_EQ(std::vector<uint8_t>(storedAt, storedAt + stored.size()), stored);
    EXPECT_TRUE(g_Errors.empty()) << g_Errors[0];
}

} // namespace
