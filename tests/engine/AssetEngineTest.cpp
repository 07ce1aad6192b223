// Asset lookup, font and tileset builtins in a running game: writer-made
// sprites, a font and a tileset with an animation table, each answer printed
// and compared by line.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

std::string Page()
{
    std::string hex;
    for (int i = 0; i < 64 * 16; ++i) hex += (i % 64) % 8 < 5 ? "ffffffff" : "00000000";
    return "{\"rgba\": \"" + hex + "\", \"width\": 64, \"height\": 16}";
}

// "obj" is also the name of the game's object; sprQVDigits has 10 frames;
// tile 2 animates 2, 3; tile 5 shows 5, 6, 7; tile 6 shows 7 four times;
// tiles 1, 3, 4 and 7 show only themselves.
std::string Members()
{
    std::string entries;
    for (int i = 0; i < 8; ++i)
        entries += std::string(i ? "," : "") + "{\"x\": " + std::to_string(i * 8) +
                   ", \"y\": 0, \"width\": 8, \"height\": 16, \"page\": 0}";
    return "\"texturePages\": [" + Page() + "], \"texturePageEntries\": [" + entries + "],"
           "\"sprites\": [{\"name\": \"obj\", \"layout\": \"zero\", \"entries\": [0], \"width\": 8, \"height\": 16},"
           "{\"name\": \"sprQVDigits\", \"layout\": \"zero\", \"entries\": [0, 1, 2, 3, 4, 5, 6, 7, 0, 1], "
           "\"width\": 8, \"height\": 16}],"
           "\"fonts\": [{\"name\": \"fntQV\", \"face\": \"Quorvalis Sans\", \"size\": 12, \"first\": 65, "
           "\"last\": 65, \"page\": [0, 0, 8, 16, 0, 0, 8, 16, 8, 16, 1], \"glyphs\": [[65, 0, 0, 8, 16, 9, 0, 0]]}],"
           "\"backgrounds\": [{\"name\": \"tsQV\", \"entry\": 0, \"tile\": [8, 8, 0, 0, 0, 0, 8, 4, 8, 0], "
           "\"frameLength\": 100000, \"animation\": [0, 0, 0, 0,  1, 1, 1, 1,  2, 3, 0, 0,  3, 0, 0, 0, "
           "4, 4, 4, 4,  5, 6, 7, 0,  7, 7, 7, 7,  7, 7, 7, 7]}]";
}

TEST(AssetBuiltins, LookupFontAndTilesetAnswersByLine)
{
    TempFolder tmp;
    const Lines draw =
        // The object wins over the sprite of the same name.
        ShowV("asset_get_type", {"\"obj\""}) + ShowV("asset_get_index", {"\"obj\""}) +
        ShowV("asset_get_index", {"\"sprQVDigits\""}) + ShowV("asset_get_type", {"\"fntQV\""}) +
        ShowV("asset_get_type", {"\"r\""}) + ShowV("asset_get_type", {"\"show_debug_message\""}) +
        ShowV("asset_get_ids", {"1"}) + ShowV("asset_get_ids", {"0"}) + ShowV("asset_get_ids", {"13"}) +
        ShowV("asset_get_ids", {"12"}) +
        ShowV("tileset_get_name", {"0"}) + ShowV("tileset_get_name", {"4"}) + ShowV("tileset_get_info", {"0"}) +
        ShowV("tileset_get_info", {"4"}) +
        // A 10-frame sprite from "0" on.
        SetV("self.f", "font_add_sprite", {"1", "48", "0", "0"}) + ShowV("font_get_name", {"self.f"}) +
        Push("\"glyphs\"") + CallV("font_get_info", {"self.f"}) +
        Lines{"call.i struct_get argc=2", "call.i struct_get_names argc=1", "pop.v.v self.names"} +
        ShowV("string", {"self.names"}) +
        ShowV("font_get_first", {"self.f"}) + ShowV("font_get_last", {"self.f"}) +
        SetV("self.e", "font_add_sprite_ext", {"1", "\"abc\"", "1", "2"}) + ShowV("font_get_first", {"self.e"}) +
        ShowV("font_get_last", {"self.e"}) +
        ShowV("font_add_get_enable_aa", {}) + Fn("font_add_enable_aa", {"0"}) + ShowV("font_add_get_enable_aa", {}) +
        ShowV("font_exists", {"self.f"}) + ShowV("font_get_size", {"0"}) + ShowV("font_get_fontname", {"0"}) +
        ShowV("font_delete", {"self.f"}) + ShowV("font_exists", {"self.f"}) +
        // A deleted font inside the table: defaults, no report.
        ShowV("font_get_size", {"self.f"}) + ShowV("font_get_name", {"self.f"}) +
        ShowV("font_get_first", {"self.f"}) + ShowV("font_delete", {"self.f"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1, "128, \"height\": 96", {}, Members());
    // Names past the sprites reach the sound step; the game has no sounds.
    const std::vector<std::string> want = {
        "0", "ref object obj", "ref sprite sprQVDigits", "6", "3", "5",
        "[ ref sprite obj,ref sprite sprQVDigits ]", "[ ref object obj ]", "[ ref tileset tsQV ]", "[  ]", "tsQV",
        "<undefined>",
        "{ width : 8, height : 16, texture : " + enginetest::PageTexture(0) + ", tile_width : 8, tile_height : 8, tile_horizontal_separator : 0, "
        "tile_vertical_separator : 0, tile_border_x : 0, tile_border_y : 0, tile_columns : 8, tile_count : 8, "
        "frame_count : 4, frame_length_ms : 100, frames : { 2 : [ 2,3 ], 5 : [ 5,6,7 ], 6 : [ 7,7,7,7 ] } }",
        "undefined", "__newfont1", "<glyphs>",
        // The space glyph is added; last is first + the glyph count.
        "32", "43", "32", "36", "1", "0", "1", "12", "Quorvalis Sans", "1", "0", "0",
        "<undefined>", "-1"};
    std::vector<std::string> got = MainLines(run.result.output);
    // The second delete's report ends the game.
    const auto error =
        std::find_if(got.begin(), got.end(), [](const std::string& l) { return l.rfind("[Code Error]", 0) == 0; });
    ASSERT_NE(error, got.end()) << run.result.output;
    got.erase(error, got.end());
    // The glyph names come in the struct's own order: compared as a set.
    const auto glyphs = std::find(got.begin(), got.end(), "__newfont1");
    ASSERT_NE(glyphs, got.end()) << run.result.output;
    ASSERT_NE(glyphs + 1, got.end());
    std::string names = *(glyphs + 1);
    std::vector<std::string> chars;
    for (size_t at = names.find('"'); at != std::string::npos; at = names.find('"', at + 3))
        chars.push_back(names.substr(at + 1, 1));
    std::sort(chars.begin(), chars.end());
    EXPECT_EQ(chars, (std::vector<std::string>{" ", "0", "1", "2", "3", "4", "5", "6", "7", "8", "9"})) << names;
    *(glyphs + 1) = "<glyphs>";
    EXPECT_EQ(got, want) << run.result.output;
    EXPECT_NE(run.result.output.find("Trying to delete non-existing font."), std::string::npos) << run.result.output;
}

// A group of the game file keeps the load type 3 the file gives it, yet
// texturegroup_delete refuses it: its font and tileset stay, and its page
// still draws after a flush. Two frames run: the first frame's save does not
// show its own drawing.
TEST(AssetBuiltins, DeletingAGroupOfTheGameFileIsRefused)
{
    TempFolder tmp;
    const Lines draw = Fn("draw_clear", {"0"}) + ShowV("texturegroup_delete", {"\"grpQVMade\""}) +
                       ShowV("font_exists", {"0"}) + ShowV("tileset_get_name", {"0"}) +
                       ShowV("texturegroup_exists", {"\"grpQVMade\""}) +
                       Fn("texture_flush", {"\"grpQVMade\""}) + Fn("draw_sprite", {"1", "0", "10", "10"});
    const std::string groups = ", \"textureGroups\": [{\"name\": \"grpQVMade\", \"loadType\": 3, \"textures\": [0], "
                               "\"sprites\": [1], \"fonts\": [0], \"tilesets\": [0]}]";
    const DrawRun run =
        RunDrawGame(tmp, draw, "\"kept.png\"", "", {}, 2, "128, \"height\": 96", {}, Members() + groups);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_EQ(MainLines(run.result.output), (std::vector<std::string>{"0", "1", "tsQV", "1", "0", "1", "tsQV", "1"}))
        << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "kept.png", &img)) << run.result.output;
    // Frame 0 of sprQVDigits: five white columns, then three clear ones.
    EXPECT_EQ(img.At(12, 18), 0xFFFFFFFFu);
    EXPECT_EQ(img.At(16, 18), 0xFF000000u);
}

} // namespace
