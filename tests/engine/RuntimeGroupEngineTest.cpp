// Texture groups added by scripts while the game runs: pages from files the
// test writes (save area first, then the game directory), definitions as
// JSON text, the sprites cut from them drawn and compared on the saved
// frame, their info structs printed, and the errors of bad arguments.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

// Page pixel (x, y) of the 16 x 16 test page: each 8 x 8 quadrant its own
// colour, opaque.
uint32_t PagePixel(int x, int y)
{
    static const uint32_t quad[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu}; // red green blue yellow
    return quad[(y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0)];
}

// An asm string literal of a text (quotes and backslashes escaped).
std::string Str(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Lines AddGroup(const std::string& name, const std::string& page, const std::string& json)
{
    return Fn("texturegroup_add", {Str(name), Str(page), Str(json)});
}

} // namespace


// RunDrawGame with `create` run once in the Create event.
DrawRun RunWithCreate(const TempFolder& tmp, const Lines& create, const Lines& draw, const std::string& saveName,
                      int frames)
{
    Lines end = Fn("screen_save", {saveName}) + Call("game_end", {});
    const Lines body = draw + Inc("self.n") + IfAtLeast("self.n", frames, end);
    const std::string object = "{\"name\": \"obj\", \"events\": [" + Event(0, 0, SetInt("self.n", 0) + create) +
                               "," + Event(8, 0, body) + "]}";
    const std::string game = "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], "
                             "\"width\": 128, \"height\": 96}, \"objects\": [" + object +
                             "], \"rooms\": [{\"name\": \"r\", \"width\": 128, \"height\": 96, "
                             "\"instances\": [{\"object\": \"obj\"}]}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    DrawRun run;
    run.result = RunEngine({"-game", WriteGame(game)});
    run.saveDir = tmp.Path() + "data/DrawTest/";
    return run;
}

// The value printed for `key` in a struct's text (its first occurrence);
// members print in the struct's own order, so keys are looked up one by one.
std::string Field(const std::string& text, const std::string& key)
{
    size_t at = std::string::npos;
    for (const char* before : {"{ ", ", "}) {
        const size_t p = text.find(before + key + " : ");
        if (p != std::string::npos && p < at) at = p;
    }
    if (at == std::string::npos) return "<missing>";
    const size_t start = at + 2 + key.size() + 3;
    if (text.compare(start, 1, "[") == 0 || text.compare(start, 1, "{") == 0) return text.substr(start, 1);
    const size_t end = text.find_first_of(",}", start);
    std::string v = text.substr(start, end - start);
    while (!v.empty() && v.back() == ' ') v.pop_back();
    return v;
}

// The save area of RunDrawGame's games, made before the run.
std::string SaveArea(const TempFolder& tmp)
{
    const std::string save = tmp.Path() + "data/DrawTest/";
    EXPECT_EQ(system(("mkdir -p '" + save + "'").c_str()), 0);
    return save;
}

uint32_t White(int, int) { return 0xFFFFFFFFu; }

// Frames cut from a page file: frame 0 the green quadrant, frame 1 the blue
// one, drawn 1:1 at (10, 10) and (40, 10). The game directory holds a
// white page of the same name: the save area's is taken. A page found only
// in the game directory (white) is drawn at (70, 10).
TEST(RuntimeGroupEngine, SpritesCutFromAPageFileDrawTheirRectangles)
{
    TempFolder tmp;
    const std::string save = SaveArea(tmp);
    ASSERT_TRUE(WritePng(save + "qvrt_page.png", 16, 16, PagePixel));
    // The game directory: where WriteGame puts this test's game.
    const std::string gameDir =
        TempDirectory() + "/" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "/";
    ASSERT_EQ(system(("mkdir -p '" + gameDir + "'").c_str()), 0);
    ASSERT_TRUE(WritePng(gameDir + "qvrt_page.png", 16, 16, White));
    ASSERT_TRUE(WritePng(gameDir + "qvrt_other.png", 16, 16, White));
    const std::string json = "{\"sprites\": {\"sprQV\": {\"width\": 8, \"height\": 8, "
                             "\"frames\": [{\"x\": 8}, {\"y\": 8}]}}}";
    // Deleted and added again: the second group of the name is drawn.
    const Lines create = AddGroup("grpQV", "qvrt_page.png", json) + Fn("texturegroup_delete", {Str("grpQV")}) +
                         AddGroup("grpQV", "qvrt_page.png", json) +
                         AddGroup("grpQVOther", "qvrt_other.png",
                                  "{\"sprites\": {\"sprQVW\": {\"width\": 8, \"height\": 8, \"frames\": [{}]}}}");
    const Lines draw = Fn("draw_sprite", {"1", "0", "10", "10"}) + Fn("draw_sprite", {"1", "1", "40", "10"}) +
                       Fn("draw_sprite", {"2", "0", "70", "10"});
    const DrawRun run = RunWithCreate(tmp, create, draw, "\"qvrt_frame.png\"", 30);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "qvrt_frame.png", &img)) << run.result.output;
    ASSERT_LE(ChannelDistance(img.At(10, 10), 0xFF00FF00u), 8) << std::hex << img.At(10, 10) << "\n"
                                                               << run.result.output;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            EXPECT_LE(ChannelDistance(img.At(10 + x, 10 + y), 0xFF00FF00u), 8) << x << "," << y;
            EXPECT_LE(ChannelDistance(img.At(40 + x, 10 + y), 0xFFFF0000u), 8) << x << "," << y;
            // Found only in the game directory.
            EXPECT_LE(ChannelDistance(img.At(70 + x, 10 + y), 0xFFFFFFFFu), 8) << x << "," << y;
        }
    // Outside the sprite: the clear colour, not page pixels.
    EXPECT_GT(ChannelDistance(img.At(19, 10), 0xFF00FF00u), 8);
}

// Definitions of the edge cases, each sprite's info struct printed, and the
// reports the parser writes to the debug output.
TEST(RuntimeGroupEngine, DefinitionsMakeSpritesAsInfoReportsThem)
{
    TempFolder tmp;
    const std::string save = SaveArea(tmp);
    ASSERT_TRUE(WritePng(save + "qvrt_page.png", 16, 16, PagePixel));
    const std::string json =
        "{\"sprites\": {"
        "\"sprQVEmpty\": {\"width\": 32, \"height\": 32, \"frames\": [{}]},"
        "\"sprQVNoSize\": {\"frames\": [{}]},"
        "\"sprQVSwap\": {\"width\": 32, \"height\": 32, \"bbox_left\": 20, \"bbox_right\": 10, \"xoffset\": 3,"
        " \"rotated_bounds\": true, \"frame_speed\": 12.5, \"frame_type\": 1},"
        "\"sprQVBad\": {\"frames\": 5, \"speed\": 2, \"nineslice\": 1},"
        "\"sprQVFrameKey\": {\"width\": 4, \"height\": 4, \"frames\": [{\"q\": 1, \"x_offset\": 1, \"crop_width\": 2}]},"
        "\"sprQVMasks\": {\"width\": 8, \"height\": 8, \"bbox_kind\": 0, \"frames\": [{}, {}, {}],"
        " \"collision_masks\": [[255], [1]]},"
        "\"sprQVLong\": {\"width\": 8, \"height\": 1, \"collision_mask\": [1, 2, 3]},"
        "\"sprQVNine\": {\"width\": 8, \"height\": 8, \"nineslice\": {\"left\": 2, \"gap\": 1}},"
        "\"sprQVNone\": {},"
        "\"sprQVNum\": 3}}";
    const Lines draw = AddGroup("grpQV", "qvrt_page.png", json);
    // Sprites are made in the map order of the definitions, not the text's:
    // every index is printed and each struct found by its name. The empty
    // definition makes no sprite, so there are eight.
    Lines all;
    for (int i = 0; i < 9; ++i) all = all + Show("sprite_get_info", {std::to_string(i)});
    // The ninth index names no sprite: the error ends the game.
    const DrawRun run = RunDrawGame(tmp, draw + all, "", "", {}, 1);
    EXPECT_NE(run.result.exitCode, 0);
    const std::string& out = run.result.output;
    auto infoOf = [&](const std::string& name) {
        const size_t at = out.find("name : \"" + name + "\"");
        if (at == std::string::npos) return std::string();
        const size_t start = out.rfind('\n', at) + 1;
        return out.substr(start, out.find('\n', at) - start);
    };
    const std::string frame32 = "frames : [ { x : 0, y : 0, w : 32, h : 32, x_offset : 0, y_offset : 0, "
                                "crop_width : 32, crop_height : 32, original_width : 32, original_height : 32, "
                                "texture : ";
    struct Want {
        const char* sprite;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const std::vector<Want> wants = {
        {"sprQVEmpty", {{"num_subimages", "1"}, {"w", "32"}, {"h", "32"}, {"crop_width", "32"},
                        {"original_height", "32"}, {"x_offset", "0"}, {"bbox_left", "0"}, {"bbox_top", "0"},
                        {"bbox_right", "31"}, {"bbox_bottom", "31"}, {"nineslice", "undefined"},
                        {"messages", "undefined"}, {"frame_info", "undefined"}, {"type", "0"},
                        {"use_mask", "0"}, {"rotated_bounds", "0"}, {"frame_speed", "30"}}},
        {"sprQVNoSize", {{"width", "-1"}, {"w", "-1"}, {"bbox_left", "-2"}, {"bbox_right", "0"},
                         {"bbox_top", "-2"}, {"bbox_bottom", "0"}}},
        {"sprQVSwap", {{"bbox_left", "10"}, {"bbox_right", "20"}, {"frames", "0"}, {"num_subimages", "0"},
                       {"xoffset", "3"}, {"frame_speed", "12.50"}, {"frame_type", "1"}, {"rotated_bounds", "1"},
                       {"use_mask", "0"}}},
        {"sprQVBad", {{"num_subimages", "0"}, {"frames", "0"}, {"nineslice", "undefined"}}},
        {"sprQVFrameKey", {{"x_offset", "1"}, {"crop_width", "2"}, {"crop_height", "4"}}},
        {"sprQVMasks", {{"num_masks", "3"}, {"num_subimages", "3"}}},
        {"sprQVLong", {{"num_masks", "1"}}},
        {"sprQVNine", {{"nineslice", "{"}, {"left", "2"}, {"right", "-1"}}},
    };
    for (const Want& w : wants) {
        const std::string line = infoOf(w.sprite);
        ASSERT_FALSE(line.empty()) << w.sprite << "\n" << out;
        for (const auto& [key, value] : w.fields) EXPECT_EQ(Field(line, key), value) << w.sprite << " " << key;
    }
    for (const char* line : {
             "sprite \"sprQVBad\" frames entry should be an array",
             "unknown sprite definition key \"speed\" for sprite \"sprQVBad\"",
             "sprite \"sprQVBad\" nineslice entry should be a struct",
             "unknown frame definition key \"q\" for sprite \"sprQVFrameKey\"",
             "error unexpected number of masks for sprite \"sprQVMasks\" expected 3 got 2",
             "error unexpected size of mask 0 for sprite \"sprQVLong\" expected 1 got 3",
             "unknown nineslice definition key \"gap\" for sprite \"sprQVNine\"",
             "sprite definition for \"sprQVNum\" must be a struct",
         })
        EXPECT_NE(out.find(std::string(line) + "\n"), std::string::npos) << line;
    EXPECT_NE(out.find("sprite_get_info argument 1 invalid reference to (sprite) - requested 8 max is 8"),
              std::string::npos)
        << out;
}

// Errors that end texturegroup_add, one game each: the text reported, and
// the rest of the event not run.
TEST(RuntimeGroupEngine, BadNamesPagesAndDefinitionsRaiseTheirErrors)
{
    struct Case {
        Lines create;
        std::string error;
    };
    const std::string ok = "{\"sprites\": {}}";
    const std::vector<Case> cases = {
        {AddGroup("grpQV", "qvrt_page.png", ok) + AddGroup("GRPqv", "qvrt_page.png", ok),
         "texturegroup_add(): error - texture group with name \"GRPqv\" already exists"},
        {AddGroup("grpQV", "qvrt_page.png", "{\"sprites\": {\"sprQV\": {\"width\": 4"),
         "json parsing error - unexpected end of data"},
        {AddGroup("grpQV", "qvrt_page.png", "{\"sprites\": [}"), "json parsing error - unexpected character"},
        {AddGroup("grpQV", "qvrt_page.png", "{\"sprite\": {}}"), "unknown texture group style key sprite"},
        {AddGroup("grpQV", "qvrt_missing.png", ok), "unable to find texture qvrt_missing.png"},
        {AddGroup("grpQV", "../qvrt_page.png", ok), "unable to find texture ../qvrt_page.png"},
    };
    for (const Case& c : cases) {
        TempFolder tmp;
        const std::string save = SaveArea(tmp);
        ASSERT_TRUE(WritePng(save + "qvrt_page.png", 16, 16, PagePixel));
        // A page one level above the save area exists but is outside it.
        ASSERT_TRUE(WritePng(save + "../qvrt_page.png", 16, 16, White));
        const Lines after = Show("texturegroup_delete", {Str("grpQV")}) + Print("@after");
        const DrawRun run = RunWithCreate(tmp, c.create + after, {}, "\"unused.png\"", 1);
        EXPECT_NE(run.result.exitCode, 0) << c.error;
        EXPECT_NE(run.result.output.find(c.error), std::string::npos) << c.error << "\n" << run.result.output;
        EXPECT_FALSE(run.result.Has("@after")) << c.error;
    }
}
