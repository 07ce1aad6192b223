// Texture, UV and tileset queries in running games: writer-made sprites,
// fonts and backgrounds on a known page, each builtin's answer printed and
// compared by line, the reported errors, and broken BGND chunks refused.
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

// A 256 x 128 page of one colour (texture id 1: id 0 is the engine's own).
std::string Page()
{
    std::string hex;
    // Eight hex digits make one RGBA pixel, so the reserve covers all 32768 pixels (262144
    // characters) without regrowing the string.
    hex.reserve(256 * 128 * 8);
    for (int i = 0; i < 256 * 128; ++i) hex += "3060c0ff";
    return "{\"rgba\": \"" + hex + "\", \"width\": 256, \"height\": 128}";
}

// The font's page entry is a TPAG entry on page 0, like the sprites'.
std::string Members(const std::string& backgrounds)
{
    // Positions in these lists are the ids the tests use. Entry 0 is a trimmed 30 x 40 rectangle
    // of a 34 x 46 image; entry 1 is 100 x 32 at (0, 64) with no trim data. Sprite 0 alternates
    // between them over four frames, so odd frames answer with entry 1. Sprite 1 has one frame
    // whose entry is -1, and sprite 2 has no frames at all, which are two separate ways to reach
    // the fallback. The font's page list repeats entry 0's numbers. Adding a sprite also changes
    // the "max is 3" texts in ErrorsNameTheProblem.
    return "\"texturePages\": [" + Page() + "], \"texturePageEntries\": ["
           "{\"x\": 10, \"y\": 20, \"width\": 30, \"height\": 40, \"xOffset\": 2, \"yOffset\": 3, \"cropWidth\": 30, "
           "\"cropHeight\": 40, \"untrimmedWidth\": 34, \"untrimmedHeight\": 46, \"page\": 0},"
           "{\"x\": 0, \"y\": 64, \"width\": 100, \"height\": 32, \"page\": 0}],"
           "\"sprites\": [{\"name\": \"sprQV\", \"layout\": \"zero\", \"entries\": [0, 1, 0, 1], \"width\": 34, "
           "\"height\": 46}, {\"name\": \"sprQVNone\", \"layout\": \"zero\", \"entries\": [-1], \"width\": 8, \"height\": 8}, "
           "{\"name\": \"sprQVEmpty\", \"layout\": \"zero\", \"entries\": [], \"width\": 8, \"height\": 8}], "
           "\"fonts\": [{\"name\": \"fntQV\", \"face\": \"Quorvalis Sans\", \"size\": 12, \"first\": 65, "
           "\"last\": 65, \"page\": [10, 20, 30, 40, 2, 3, 30, 40, 34, 46, 0], \"glyphs\": [[65, 1, 1, 8, 12, 9, 0, 0]]}], "
           "\"backgrounds\": " + backgrounds;
}

// The four records get ids 0 to 3, and tests rely on the order: 0 and 1 share page entry 1, 2 is a
// hole in the list, and 3 exists but has no entry. Ids 2 and 3 therefore behave differently: 2
// raises an error while 3 answers the fallback. The length of an animation list is the product of
// the eighth and ninth tile values, here 2 x 3 = 6, and the later tile tables keep to the same
// rule.
const std::string kBackgrounds =
    "[{\"name\": \"tsQV\", \"entry\": 1, \"tile\": [8, 8, 1, 2, 3, 4, 12, 2, 3, 0], \"frameLength\": 125000, "
    "\"animation\": [0, 1, 1, 2, 2, 0]}, {\"name\": \"tsQVOld\", \"entry\": 1, \"version\": 1}, "
    "{\"missing\": true}, {\"name\": \"tsQVBare\"}]";

// show_debug_message(array_get(self.uv, i) * scale) for each (i, scale).
Lines ShowScaled(const Lines& call, const std::vector<std::pair<int, std::string>>& picks)
{
    // The call's array is stored in self.uv because it is read once per pick. Inside the loop the
    // index is pushed before the array, since arguments go on the stack last first. Scaling is
    // needed because fractions print with two decimals: 10 / 256 would show as 0.04, while
    // multiplied by 256.0 it shows as exactly 10.
    Lines out = call + Lines{"pop.v.v self.uv"};
    for (const auto& [i, scale] : picks)
        out = out + Lines{"push.i " + std::to_string(i), "conv.i.v", "push.v self.uv", "call.i array_get argc=2",
                          "push.d " + scale, "mul.d.v", "call.i show_debug_message argc=1", "popz.v"};
    return out;
}

// Elements 0 to 3 are left, top, right and bottom as fractions of the page, so 256 and 128 turn
// them back into pixels. Elements 4 and 5 are the trim offsets, already in pixels. Elements 6 and
// 7 are cropped size over untrimmed size: 30 / 34 times a million prints 882352.94, and 40 / 46
// prints 869565.22, which checks far more digits than 0.88 and 0.87 would.
const std::vector<std::pair<int, std::string>> kUVScales = {
    {0, "256.0"}, {1, "128.0"}, {2, "256.0"}, {3, "128.0"}, {4, "1.0"}, {5, "1.0"}, {6, "1000000.0"}, {7, "1000000.0"}};

TEST(TextureQueries, AnswersPrintedByLine)
{
    TempFolder tmp;
    // image_index is set to 1 before anything else, because the queries with a negative subimage
    // read it and must land on frame 1 rather than on the default frame. The frame number wraps
    // for sprite_get_texture as well: 4 of 4 frames is frame 0 (left edge 10) and 5 is frame 1.
    // The texture_global_scale calls print nothing; they show that the powers of two 4 and 1 are
    // accepted. The order of the calls is the order of the expected lines, so an inserted call
    // needs its line at the same place.
    const Lines draw =
        Lines{"push.i 1", "conv.i.v", "pop.v.v self.image_index"} +
        // Frame 0: the entry (10, 20, 30 x 40, offsets 2, 3, crop 30 x 40 of 34 x 46) on 256 x 128.
        ShowScaled(CallKeep("sprite_get_uvs", {"0", "0"}), kUVScales) +
        // 5 of 4 frames is frame 1; -1 from an instance is its image_index (frame 1).
        Show("sprite_get_uvs", {"0", "5"}) + Show("sprite_get_uvs", {"0", "-1"}) +
        // No page entry, no frames: the fallback.
        Show("sprite_get_uvs", {"1", "0"}) + Show("sprite_get_uvs", {"2", "0"}) +
        // A texture id, a made-up pointer, the engine's page entries.
        Show("texture_get_uvs", {enginetest::PageTexture(0)}) + Show("texture_get_uvs", {"-1"}) +
        CallKeep("ptr", {"123456789"}) + Lines{"call.i texture_get_uvs argc=1", "call.i show_debug_message argc=1", "popz.v"} +
        ShowScaled(CallKeep("sprite_get_texture", {"0", "4"}) + Lines{"call.i texture_get_uvs argc=1"}, {{0, "256.0"}, {1, "128.0"}}) +
        CallKeep("sprite_get_texture", {"0", "5"}) + Lines{"call.i texture_get_uvs argc=1", "call.i show_debug_message argc=1", "popz.v"} +
        Show("sprite_get_texture", {"2", "0"}) +
        // Tilesets: with an entry, a version 1 record with one, none at all.
        Show("tileset_get_uvs", {"0"}) + Show("tileset_get_uvs", {"1"}) + Show("tileset_get_uvs", {"3"}) +
        Show("texture_get_width", {enginetest::PageTexture(0)}) + Show("texture_get_height", {"-1"}) + Show("texture_get_width", {"999"}) +
        CallKeep("sprite_get_texture", {"0", "1"}) + Lines{"call.i texture_get_width argc=1", "call.i show_debug_message argc=1", "popz.v"} +
        Fn("texture_global_scale", {"4"}) + Fn("texture_global_scale", {"1"}) +
        Show("font_get_uvs", {"0", "99"}) + Show("texturegroup_get_textures", {"\"QVGroup\""}) + Show("texturegroup_get_sprites", {"\"qvgroup\""}) +
        Show("texturegroup_get_tilesets", {"\"QVGROUP\""}) + Show("texturegroup_get_fonts", {"\"nothing\""}) +
        Show("texturegroup_get_names", {}) + Show("texturegroup_exists", {"\"qvGroup\""}) +
        Show("texturegroup_exists", {"\"QV\""}) + Show("texturegroup_exists", {"3"}) +
        Show("texture_debug_messages", {"0"}) +
        // Subimages no int holds become the most negative int: from an
        // instance that is its image_index (frame 1); as a texture frame, 0.
        Show("sprite_get_uvs", {"0", "1e10"}) + Show("sprite_get_uvs", {"0", "nan"}) +
        Show("sprite_get_uvs", {"0", "-inf"}) +
        ShowScaled(CallKeep("sprite_get_texture", {"0", "inf"}) + Lines{"call.i texture_get_uvs argc=1"}, {{0, "256.0"}});
    // The group is declared once as "QVGroup" and asked for in other cases, so the lookups prove
    // that case is ignored. "QV" answers 0, which shows that a prefix is not a match.
    const std::string members =
        Members(kBackgrounds) + ", \"textureGroups\": [{\"name\": \"QVGroup\", \"textures\": [0], \"sprites\": [0, 1], "
                                "\"fonts\": [], \"tilesets\": [3]}]";
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1, "128, \"height\": 96", {}, members);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    const std::string fallback = "[ 0,0,1,1,0,0,1,1 ]";
    // Entry 1 on the 256 x 128 page: 0 / 256 = 0, 64 / 128 = 0.50, 100 / 256 = 0.390625 printed as
    // 0.39, and 96 / 128 = 0.75. It has no trim, hence offsets 0, 0 and ratios 1, 1.
    const std::string frame1 = "[ 0,0.50,0.39,0.75,0,0,1,1 ]";
    // The first eight values come from kUVScales. A plain texture id, -1 and an unknown pointer
    // all give the fallback, as only a page entry carries a rectangle. A sprite without frames has
    // the handle -1, printed as a 64-bit pointer. The four "1" answers are widths and heights, and
    // they stay 1 even for the 256 pixel wide page. The font's line is entry 0 unscaled: 10 / 256,
    // 20 / 128, 40 / 256 and 60 / 128, rounded to two decimals. The group's page 0 is reported as
    // its texture id.
    const std::vector<std::string> want = {
        "10", "20", "40", "60", "2", "3", "882352.94", "869565.22", frame1, frame1, fallback, fallback, fallback,
        fallback, fallback, "10", "20", frame1, "0xffffffffffffffff", frame1, frame1, fallback, "1", "1", "1", "1", "[ 0.04,0.16,0.16,0.47 ]",
        "[ " + enginetest::PageTexture(0) + " ]", "[ 0,1 ]", "[ 3 ]", "[  ]", "[ \"QVGroup\" ]", "1", "0", "0", "-1", frame1, frame1, frame1, "10"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

TEST(TextureQueries, LoadingAndFlushingAnswerAndSayWhy)
{
    TempFolder tmp;
    // A readiness query follows most loads and flushes, because the answers of those calls do not
    // prove that the page moved: texture_prefetch and texture_flush answer -1 when they work and
    // also when the group is unknown. The steps depend on each other, since the page's state
    // carries over from one call to the next. array_create(2, 0) builds [0, 0], so the array
    // prefetch gets sprite 0 twice.
    const Lines draw =
        Show("texture_is_ready", {enginetest::PageTexture(0)}) + Show("texture_prefetch", {enginetest::PageTexture(0)}) + Show("texture_is_ready", {enginetest::PageTexture(0)}) +
        Show("texture_is_ready", {"\"qvgroup\""}) + Show("texture_flush", {enginetest::PageTexture(0)}) + Show("texture_is_ready", {enginetest::PageTexture(0)}) +
        Show("texture_is_ready", {"\"QVGroup\""}) + Show("texture_is_ready", {"\"QVEmpty\""}) +
        Show("texture_is_ready", {"\"nothing\""}) + Show("texture_is_ready", {"12345"}) +
        Show("sprite_prefetch", {"0"}) + Show("texture_is_ready", {enginetest::PageTexture(0)}) + Show("sprite_flush", {"0"}) +
        Show("texture_is_ready", {enginetest::PageTexture(0)}) + Show("texture_prefetch", {"\"QVGroup\""}) +
        Show("texture_is_ready", {"\"QVGroup\""}) + Show("texture_flush", {"\"QVGroup\""}) +
        Show("texture_is_ready", {enginetest::PageTexture(0)}) + Show("sprite_prefetch", {"99"}) +
        CallKeep("array_create", {"2", "0"}) + Lines{"call.i sprite_prefetch_multi argc=1", "call.i show_debug_message argc=1", "popz.v"} +
        Show("sprite_prefetch_multi", {"0"}) + Show("sprite_flush_multi", {"\"QV\""}) +
        Show("texture_prefetch", {"\"nothing\""}) + Show("texture_flush", {"\"nothing\""}) +
        Show("texturegroup_load", {"\"QVGroup\""}) + Show("texturegroup_load", {"3"}) +
        Show("texturegroup_load", {"\"nothing\""}) + Show("texturegroup_unload", {"\"QVGroup\""}) +
        Show("texturegroup_get_status", {"\"QVEmpty\""}) + Show("texturegroup_get_status", {"5"}) +
        Show("texturegroup_get_status", {"\"nothing\""}) + Show("texturegroup_set_mode", {"1", "0", "99"}) +
        Show("texturegroup_set_mode", {"0", "0", "0"}) + Fn("texture_preload", {enginetest::PageTexture(0)}) +
        Fn("texture_set_priority", {enginetest::PageTexture(0), "5"}) + Show("texture_is_ready", {enginetest::PageTexture(0)});
    // QVEmpty lists no pages, so nothing in it can be unloaded: it counts as ready from the start
    // and has status 2.
    const std::string members =
        Members(kBackgrounds) + ", \"textureGroups\": [{\"name\": \"QVGroup\", \"textures\": [0], \"sprites\": [0, 1], "
                                "\"fonts\": [], \"tilesets\": [3]}, {\"name\": \"QVEmpty\"}]";
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1, "128, \"height\": 96", {}, members);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // A refused call usually gives two lines, its message and then its answer; a number that is
    // not a group name (12345, 3, 5) gives just the answer. The answer alone can mislead:
    // texturegroup_load prints that QVGroup is not dynamic and still answers 0, while an unknown
    // group answers -1. From the array prefetch onwards no flush succeeds, so the final "1" finds
    // the page resident even before texture_preload is counted.
    const std::vector<std::string> want = {
        "0",
        "-1",
        "1",
        "1",
        "-1",
        "0",
        "0",
        "1",
        "texture_is_ready(): Texture group nothing not found",
        "0",
        "0",
        "0",
        "1",
        "0",
        "0",
        "-1",
        "1",
        "-1",
        "0",
        "sprite_prefetch: Sprite id 99 not found",
        "0",
        "0",
        "sprite_prefetch_multi: parameter should be array of sprite indices",
        "-1",
        "sprite_flush_multi: parameter should be array of sprite indices",
        "-1",
        "texture_prefetch(): Texture group nothing not found",
        "-1",
        "texture_flush(): Texture group nothing not found",
        "-1",
        "TextureLoadManager::LoadGroup(): Only dynamic groups can be loaded with texturegroup_load() - \"QVGroup\" is of type Default",
        "0",
        "-1",
        "texturegroup_load(): Texture group \"nothing\" not found",
        "-1",
        "TextureLoadManager::UnloadGroup(): Texture group QVGroup is in WAD and can't be unloaded",
        "-1",
        "2",
        "-1",
        "-1",
        "texturegroup_mode: Specified sprite 99 does not exist, switching back to default",
        "-1",
        "-1",
        "1"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

// A tileset's texture is a pointer: to its page entry when it has one (the
// UVs of that entry), else holding its texture id.
TEST(TextureQueries, TilesetTexturesArePointers)
{
    TempFolder tmp;
    // The handle is fetched anew for each use, as typeof and texture_get_uvs consume it from the
    // stack. Printing tileset 3's handle directly shows the value that typeof hides.
    const Lines draw = CallKeep("tileset_get_texture", {"0"}) + Lines{"call.i typeof argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                       CallKeep("tileset_get_texture", {"0"}) + Lines{"call.i texture_get_uvs argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                       CallKeep("tileset_get_texture", {"3"}) + Lines{"call.i typeof argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                       Show("tileset_get_texture", {"3"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1, "128, \"height\": 96", {}, Members(kBackgrounds));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // The bare tileset has no texture: id -1.
    const std::vector<std::string> want = {"ptr", "[ 0,0.50,0.39,0.75,0,0,1,1 ]", "ptr", "0xffffffffffffffff"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

// Each call ends the run with its error (the next mark never shows).
TEST(TextureQueries, ErrorsNameTheProblem)
{
    TempFolder tmp;
    struct Case {
        Lines call;
        const char* message;
    };
    // Sprites have ids 0 to 2 and "max is 3" is their count, so 3 is the first id refused. The
    // tileset ids cover the hole (2), the first id past the list (4), one further out (9) and a
    // negative one, all with the same text. The scales are a positive non-power, zero and a
    // negative even number. The group queries are called with one argument too many and with none,
    // and both get the message about the missing name.
    const Case cases[] = {
        {Fn("sprite_get_uvs", {"3", "0"}), "sprite_get_uvs argument 1 invalid reference to (sprite) - requested 3 max is 3"},
        {Fn("sprite_get_uvs", {"-1", "0"}), "sprite_get_uvs argument 1 invalid reference to (sprite) - requested -1 max is 3"},
        {Fn("sprite_get_texture", {"7", "0"}),
         "sprite_get_texture argument 1 invalid reference to (sprite) - requested 7 max is 3"},
        {Fn("font_get_uvs", {"1", "0"}), "font_get_uvs argument 1 invalid reference to (font) - requested 1 max is 1"},
        {Fn("tileset_get_uvs", {"2"}), "Trying to get texture from non-existing tileset."},
        {Fn("tileset_get_uvs", {"4"}), "Trying to get texture from non-existing tileset."},
        {Fn("tileset_get_uvs", {"-1"}), "Trying to get texture from non-existing tileset."},
        {Fn("tileset_get_texture", {"2"}), "Trying to get texture from non-existing tileset."},
        {Fn("tileset_get_texture", {"9"}), "Trying to get texture from non-existing tileset."},
        {Fn("texture_global_scale", {"3"}), "texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)"},
        {Fn("texture_global_scale", {"0"}), "texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)"},
        {Fn("texture_global_scale", {"-2"}), "texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)"},
        {Fn("texturegroup_get_textures", {"\"QVGroup\"", "1"}),
         "texturegroup_get_textures() - needs the name of the texture group"},
        {Fn("texturegroup_get_tilesets", {}), "texturegroup_get_tilesets() - needs the name of the texture group"},
    };
    // An error ends the whole run, so the cases cannot share a game; each starts its own. The
    // checks are EXPECT, which lets the remaining cases run after one fails.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const DrawRun run = RunDrawGame(tmp, c.call + Print("@after"), "", "", {}, 1, "128, \"height\": 96", {},
                                        Members(kBackgrounds));
        EXPECT_EQ(run.result.exitCode, 1) << run.result.output;
        EXPECT_NE(run.result.output.find(c.message), std::string::npos) << run.result.output;
        EXPECT_EQ(run.result.output.find("@after"), std::string::npos) << run.result.output;
        // A sanitizer report can also end the process with exit code 1, so the code alone would
        // not tell a reported error from a memory fault.
        EXPECT_EQ(run.result.output.find("AddressSanitizer"), std::string::npos) << run.result.output;
    }
}

// A negative subimage means the caller's image_index: outside an instance
// there is none.
TEST(TextureQueries, ANegativeSubimageOutsideAnInstanceIsRefused)
{
    TempFolder tmp;
    // The call sits in global init code and the room has no instances, so there is no image_index
    // to fall back on. The message must be followed directly by a line end.
    const std::string game =
        "{\"general\": {\"projectName\": \"UvGlobal\", \"roomOrder\": [0]}, " + Members(kBackgrounds) +
        ", \"code\": [{\"name\": \"init\", \"asm\": " + Asm(Fn("sprite_get_uvs", {"0", "-1"}) + Print("@after")) +
        "}], \"globalInit\": [\"init\"], \"rooms\": [{\"name\": \"r\"}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    EXPECT_NE(r.output.find("sprite_get_uvs() can only be called with a negative index from an instance\n"),
              std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("@after"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
}

uint32_t Grey(int, int) { return 0xFF808080u; }

// Prefetching: a skeleton sprite answers -1; [bitmap, vector, bitmap] makes
// the first sprite's page resident and stops at the vector sprite, leaving
// the third's page alone. texturegroup_load answers 0 when it queues the
// dynamic group, -1 while it is loading and 0 once it loaded.
TEST(TextureQueries, PrefetchingSpritesAndLoadingADynamicGroup)
{
    TempFolder tmp;
    // The path is built from XDG_DATA_HOME, set below, and the project name, so "DrawTest" here
    // must match the game's projectName. Likewise "pages/QVLevel_0.png" is the group's directory,
    // name, page number and extension put together.
    const std::string save = tmp.Path() + "data/DrawTest/";
    ASSERT_EQ(system(("mkdir -p '" + save + "pages'").c_str()), 0);
    ASSERT_TRUE(WritePng(save + "pages/QVLevel_0.png", 4, 4, Grey));
    std::string px;
    for (int i = 0; i < 16; ++i) px += "20c040ff";
    const std::string page = "{\"rgba\": \"" + px + "\", \"width\": 4, \"height\": 4}";
    // Three pages with one entry each keep the effects apart: page 0 belongs to sprite 0, page 1
    // to sprite 2, and page 2 is external and read from the PNG through the dynamic group. Sprite
    // 1 is the vector sprite and 3 the skeleton one; both ids appear in the expected messages, so
    // the order of the list matters.
    const std::string members =
        "\"texturePages\": [" + page + ", " + page + ", {\"external\": true, \"width\": 4, \"height\": 4, "
        "\"groupPage\": 0}], \"texturePageEntries\": [{\"width\": 4, \"height\": 4, \"page\": 0}, "
        "{\"width\": 4, \"height\": 4, \"page\": 1}, {\"width\": 4, \"height\": 4, \"page\": 2}], "
        "\"sprites\": [{\"name\": \"sprQVFirst\", \"entries\": [0], \"width\": 4, \"height\": 4, \"masks\": \"none\"}, "
        "{\"name\": \"sprQVShapes\", \"kind\": 3, \"vector\": {\"format\": 4, \"shapes\": [{\"bounds\": [0, 10, 0, 10], "
        "\"groups\": []}], \"frameShapes\": [0]}}, "
        "{\"name\": \"sprQVThird\", \"entries\": [1], \"width\": 4, \"height\": 4, \"masks\": \"none\"}, "
        "{\"name\": \"sprQVSkel\", \"kind\": 2, \"version\": 3, \"kindBlock\": "
        "\"03000000 00000000 04000000 04000000 01000000 7b7d2020 61746c73\", \"kindEntries\": []}, "
        "{\"name\": \"sprQVLevel\", \"entries\": [2], \"width\": 4, \"height\": 4, \"masks\": \"none\"}], "
        "\"textureGroups\": [{\"name\": \"QVLevel\", \"directory\": \"pages\", \"extension\": \".png\", "
        "\"loadType\": 1, \"textures\": [2], \"sprites\": [4]}]";
    // self.arr starts as three zeros and becomes [0, 1, 2], which puts the vector sprite between
    // two bitmap sprites. The two load calls run back to back in one event, so the second meets a
    // group that is still loading. Setting self.k to 1 at the end keeps this block from running
    // again.
    const Lines first =
        Show("sprite_prefetch", {"3"}) +
        Lines{"push.i 0", "conv.i.v", "push.i 3", "conv.i.v", "call.i array_create argc=2", "pop.v.v self.arr"} +
        FnV("array_set", {"self.arr", "1", "1"}) + FnV("array_set", {"self.arr", "2", "2"}) +
        ShowV("sprite_prefetch_multi", {"self.arr"}) + Show("texture_is_ready", {enginetest::PageTexture(0)}) +
        Show("texture_is_ready", {enginetest::PageTexture(1)}) + Show("texturegroup_load", {"\"QVLevel\""}) +
        Show("texturegroup_load", {"\"QVLevel\""}) + enginetest::SetInt("self.k", 1);
    // self.k is the stage: 0 nothing done, 1 waiting for the load, 2 loaded. The stages are tested
    // from last to first, so a stage reached in one draw event is acted on in the next one, not in
    // the same pass.
    Lines body = enginetest::IfAtLeast("self.k", 2, Show("texturegroup_load", {"\"QVLevel\""}) +
                                                        enginetest::Call("game_end", {}));
    body = body + enginetest::IfAtLeast("self.k", 1,
                                        CallKeep("texturegroup_get_status", {"\"QVLevel\""}) +
                                            Lines{"push.i 3", "set.i.v imm=0x500", "bf not_loaded"} +
                                            enginetest::SetInt("self.k", 2) + Lines{"not_loaded:"});
    body = body + Lines{"push.v self.k", "push.i 0", "set.i.v imm=0x300", "bf started"} + first + Lines{"started:"};
    // self.n counts draw events and gives up at 3000, about three seconds at speed 1000. A load
    // that never finishes then fails the comparison with a clear line instead of hanging the test.
    body = body + enginetest::Inc("self.n") +
           enginetest::IfAtLeast("self.n", 3000, Print("@never loaded") + enginetest::Call("game_end", {}));
    const std::string object = "{\"name\": \"obj\", \"events\": [" +
                               enginetest::Event(0, 0, enginetest::SetInt("self.n", 0) + enginetest::SetInt("self.k", 0)) +
                               "," + enginetest::Event(8, 0, body) + "]}";
    const std::string game =
        "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 128, "
        "\"height\": 96}, " + members + ", \"objects\": [" + object +
        "], \"rooms\": [{\"name\": \"r\", \"width\": 128, \"height\": 96, \"instances\": [{\"object\": \"obj\"}]}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Reading down: the skeleton's message and -1, the vector sprite's message and -1, page 0
    // resident (1), page 1 untouched (0), then the three load answers 0, -1 and 0.
    const std::vector<std::string> want = {
        "sprite_prefetch: spine sprite does not have skeleton (sprite id 3)",
        "-1",
        "sprite_prefetch_multi: not supported for vector sprites (sprite id 1)",
        "-1",
        "1",
        "0",
        "0",
        "-1",
        "0"};
    EXPECT_EQ(MainLines(r.output), want) << r.output;
}

// Tile sizes, separators and borders are signed and load as stored, however
// negative; tile queries, single tiles and tilemaps of such tile sets stay
// within memory (tilemaps of negative tile sizes draw nothing).
TEST(TextureQueries, NegativeTileGeometryLoadsAndStaysSafe)
{
    TempFolder tmp;
    // The first six tile values are width, height, the two separators and the two borders. Set 0
    // makes all six negative; set 1 keeps a normal 8 x 8 tile but has borders thousands of pixels
    // off the page, so its source rectangles start far outside.
    const std::string backgrounds =
        "[{\"name\": \"tsQVNeg\", \"entry\": 1, \"tile\": [-16, -8, -3, -2, -4, -5, 4, 1, 2, 0], "
        "\"animation\": [0, 1]}, {\"name\": \"tsQVBorders\", \"entry\": 1, "
        "\"tile\": [8, 8, -3, -2, -4000, -5000, 4, 1, 2, 0], \"animation\": [0, 1]}]";
    const Lines draw = Show("tileset_get_info", {"0"}) + Show("tileset_get_info", {"1"}) +
                       Fn("draw_tile", {"0", "1", "0", "10", "10"}) + Fn("draw_tile", {"1", "1", "0", "40", "10"}) +
                       Show("tileset_get_uvs", {"1"}) +
                       // The map's tile size, and a cell at a pixel: none.
                       CallKeep("layer_tilemap_get_id", {"\"QvTiles0\""}) +
                       Lines{"call.i tilemap_get_tile_width argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                       Push("5") + Push("5") + CallKeep("layer_tilemap_get_id", {"\"QvTiles0\""}) +
                       Lines{"call.i tilemap_get_cell_x_at_pixel argc=3", "call.i show_debug_message argc=1", "popz.v"} +
                       Print("@drawn") + enginetest::Call("game_end", {});
    const std::string object = "{\"name\": \"obj\", \"events\": [" + enginetest::Event(8, 0, draw) + "]}";
    std::string layers;
    // One tilemap per tile set, 3 x 2 cells all holding tile 1, so drawing the room takes both odd
    // geometries through the tilemap path too.
    for (int t = 0; t < 2; ++t)
        layers += std::string(t ? "," : "") + "{\"name\": \"QvTiles" + std::to_string(t) + "\", \"id\": " +
                  std::to_string(t + 1) + ", \"depth\": 100, \"kind\": \"tiles\", \"tilemap\": {\"tileset\": " +
                  std::to_string(t) + ", \"width\": 3, \"height\": 2, \"words\": [1, 1, 1, 1, 1, 1]}}";
    const std::string game =
        "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 128, "
        "\"height\": 96}, " + Members(backgrounds) + ", \"objects\": [" + object +
        "], \"rooms\": [{\"name\": \"r\", \"width\": 128, \"height\": 96, \"instances\": [{\"object\": \"obj\"}], "
        "\"layers\": [" + layers + "]}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("@drawn"), std::string::npos) << r.output;
    const std::vector<std::string> lines = MainLines(r.output);
    ASSERT_GE(lines.size(), 2u) << r.output;
    for (const char* field : {"tile_width : -16", "tile_height : -8", "tile_horizontal_separator : -3",
                              "tile_vertical_separator : -2", "tile_border_x : -4", "tile_border_y : -5"})
        EXPECT_NE(lines[0].find(field), std::string::npos) << field << " in " << lines[0];
    EXPECT_NE(lines[1].find("tile_border_x : -4000"), std::string::npos) << lines[1];
    ASSERT_GE(lines.size(), 5u) << r.output;
    EXPECT_EQ(lines[3], "-16");
    EXPECT_EQ(lines[4], "-1");
}

TEST(TextureQueries, BrokenBackgroundChunksAreRefusedNamingTheChunk)
{
    TempFolder tmp;
    struct Case {
        const char* name;
        std::string backgrounds;
        std::string defects;
    };
    const std::string tiles = "\"tile\": [8, 8, 0, 0, 0, 0, 2, 2, 2, 0], \"animation\": [0, 1, 1, 0]";
    // A "words" key is a byte offset in the record and its value replaces what the writer put
    // there. 2147483632 is 16 below 2^31, still positive as a signed int but far past the file,
    // and adding 16 or more would overflow. 4294967295 and 4294967294 read as -1 and -2 when
    // signed. 300000000 tiles of 2 frames ask for 600000000 animation entries where the table
    // holds four.
    const Case cases[] = {
        {"count past the chunk", "[{\"name\": \"tsQV\"}]", "\"count\": 100000"},
        {"record outside the file", "[{\"name\": \"tsQV\", \"offset\": 2147483632}]", ""},
        {"name outside the file", "[{\"name\": \"tsQV\", \"words\": {\"0\": 2147483632}}]", ""},
        {"page entry outside the file", "[{\"name\": \"tsQV\", \"words\": {\"16\": 2147483632}}]", ""},
        {"negative tile count", "[{\"name\": \"tsQV\", " + tiles + ", \"words\": {\"56\": 4294967295}}]", ""},
        {"negative frame count", "[{\"name\": \"tsQV\", " + tiles + ", \"words\": {\"52\": 4294967294}}]", ""},
        {"animation table past the file", "[{\"name\": \"tsQV\", " + tiles + ", \"words\": {\"56\": 300000000}}]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The defects member is added just for the case that has one, as that count belongs to the
        // chunk and not to a record.
        std::string game = "{\"general\": {\"projectName\": \"BgBroken\", \"roomOrder\": [0]}, \"backgrounds\": " +
                           c.backgrounds + (c.defects.empty() ? "" : ", \"backgroundDefects\": {" + c.defects + "}") +
                           ", \"rooms\": [{\"name\": \"r\"}]}";
        ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
        const RunResult r = RunEngine({"-game", WriteGame(game)});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find("Chunk BGND at offset"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    }
}

} // namespace
