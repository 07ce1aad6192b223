// Texture pages of writer-made games in the running engine: a page drawn
// 1:1 reads back as its source pixels, page entries naming a page that does
// not exist are reported, and broken page and entry tables refuse the file
// naming their chunk.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace drawgame;
using enginetest::Print;
using enginetest::operator+;

namespace {

constexpr int kPage = 8;

// Distinct opaque colours: each pixel tells where it came from.
uint32_t SourcePixel(int x, int y) { return 0xFF000000u | uint32_t(x * 30 + 10) | uint32_t(y * 30 + 10) << 8 | 0x80u << 16; }

std::string PageHex(bool png)
{
    std::string hex;
    char b[16];
    for (int y = 0; y < kPage; ++y)
        for (int x = 0; x < kPage; ++x) {
            const uint32_t p = SourcePixel(x, y);
            snprintf(b, sizeof b, "%02x%02x%02x%02x", p & 0xFF, (p >> 8) & 0xFF, (p >> 16) & 0xFF, p >> 24);
            hex += b;
        }
    return "{\"rgba\": \"" + hex + "\", \"width\": 8, \"height\": 8" + (png ? ", \"encode\": \"png\"" : "") + "}";
}

// draw_primitive_begin_texture(pr_trianglestrip, page) with the page's
// four corners at (x, y)..(x + 8, y + 8).
Lines DrawPage(int page, int x, int y)
{
    Lines l = Fn("draw_primitive_begin_texture", {"5", std::to_string(page)});
    const int xs[4] = {x, x + kPage, x, x + kPage}, ys[4] = {y, y, y + kPage, y + kPage};
    const char* us[4] = {"0.0", "1.0", "0.0", "1.0"};
    const char* vs[4] = {"0.0", "0.0", "1.0", "1.0"};
    for (int i = 0; i < 4; ++i)
        l = l + Fn("draw_vertex_texture", {std::to_string(xs[i]) + ".0", std::to_string(ys[i]) + ".0", us[i], vs[i]});
    return l + Fn("draw_primitive_end", {});
}

// Where the 8 x 8 source lies in the saved frame near (x, y), or false.
bool FindPage(const Image& img, int x, int y)
{
    for (int oy = -2; oy <= 2; ++oy)
        for (int ox = -2; ox <= 2; ++ox) {
            bool all = true;
            for (int py = 0; py < kPage && all; ++py)
                for (int px = 0; px < kPage && all; ++px) {
                    const int sx = x + ox + px, sy = y + oy + py;
                    all = sx >= 0 && sy >= 0 && sx < img.width && sy < img.height &&
                          ChannelDistance(img.At(sx, sy), SourcePixel(px, py)) <= 1;
                }
            if (all) return true;
        }
    return false;
}

TEST(TexturePages, AWriterMadePageDrawsAsItsSourcePixels)
{
    // Page 0 is an external page (no data), page 1 raw pixels, page 2 the
    // same pixels as a PNG.
    TempFolder tmp;
    const std::string members = "\"texturePages\": [{\"external\": true, \"width\": 16, \"height\": 16}, " +
                                PageHex(false) + ", " + PageHex(true) + "], \"texturePageEntries\": [{\"width\": 8, \"height\": 8, "
                                "\"page\": 1}, {\"page\": 7}]";
    const DrawRun run = RunDrawGame(tmp, Fn("draw_clear", {"0"}) + Fn("draw_set_colour", {"16777215"}) + DrawPage(enginetest::kFirstPageTexture + 1, 20, 30) + DrawPage(enginetest::kFirstPageTexture + 2, 60, 30), "\"shot.png\"", "", {}, 2,
                                    "128, \"height\": 96", {}, members);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // The second entry names page 7 of three: reported, left as it was.
    EXPECT_NE(run.result.output.find("what!!!!"), std::string::npos) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "shot.png", &img));
    EXPECT_TRUE(FindPage(img, 60, 30)) << "PNG page: " << std::hex << img.At(60, 30);
    EXPECT_TRUE(FindPage(img, 20, 30)) << "pixel at the corner: " << std::hex << img.At(20, 30) << ", next "
                                       << img.At(21, 31) << ", source " << SourcePixel(0, 0) << " "
                                       << SourcePixel(1, 1);
}

struct Broken {
    const char* name;
    std::string members;
    const char* chunk;
};

TEST(TexturePages, BrokenPageAndEntryTablesRefuseTheFileNamingTheChunk)
{
    const std::string page = "{\"rgba\": \"01020304\", \"width\": 1, \"height\": 1";
    const std::string entry = "\"texturePageEntries\": [{\"width\": 1, \"height\": 1}]";
    const Broken cases[] = {
        {"page count past the chunk", "\"texturePages\": [" + page + "}], \"textureDefects\": {\"pageCount\": 100000}",
         "TXTR"},
        {"page record outside the file",
         "\"texturePages\": [" + page + "}, " + page + ", \"missing\": true}]", "TXTR"},
        {"image past the end of the file", "\"texturePages\": [" + page + ", \"dataSize\": 100000000}]", "TXTR"},
        {"image offset past the end", "\"texturePages\": [" + page + ", \"dataOffset\": \"0xFFFFFFF0\"}]", "TXTR"},
        {"external page without a size",
         "\"texturePages\": [{\"external\": true, \"width\": 0, \"height\": 4}]", "TXTR"},
        {"entry count past the chunk",
         "\"texturePages\": [" + page + "}], " + entry + ", \"textureDefects\": {\"entryCount\": 100000}", "TPAG"},
        {"entry outside the file",
         "\"texturePages\": [" + page + "}], \"texturePageEntries\": [{\"offset\": \"0x7FFFFFF0\"}]", "TPAG"},
    };
    for (const Broken& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string game = "{\"general\": {\"roomOrder\": [0]}, " + c.members +
                                 ", \"rooms\": [{\"name\": \"r\", \"width\": 16, \"height\": 16}]}";
        const auto result = enginetest::RunEngine({"-game", enginetest::WriteGame(game)});
        EXPECT_EQ(result.exitCode, 1) << result.output;
        EXPECT_NE(result.output.find(std::string("Chunk ") + c.chunk + " at offset"), std::string::npos)
            << result.output;
    }
}

// An 8 x 8 RGBA PNG of SourcePixel.
bool WriteSourcePng(const std::string& path) { return WritePng(path, kPage, kPage, SourcePixel); }

TEST(TexturePages, ADynamicGroupPageDrawsTheStandInUntilItsGroupLoads)
{
    // Sprite 0's only page is page 0 of the dynamic group "QVLevel", read
    // from pages/QVLevel_0.png in the save area. Sprite 1 (an all-red page
    // of the file) is the default sprite, lent while the group loads.
    TempFolder tmp;
    const std::string save = tmp.Path() + "data/DrawTest/";
    ASSERT_EQ(system(("mkdir -p '" + save + "pages'").c_str()), 0);
    ASSERT_TRUE(WriteSourcePng(save + "pages/QVLevel_0.png"));
    std::string red;
    for (int i = 0; i < kPage * kPage; ++i) red += "ff0000ff";
    const std::string members =
        "\"texturePages\": [{\"external\": true, \"width\": 8, \"height\": 8, \"groupPage\": 0}, "
        "{\"rgba\": \"" + red + "\", \"width\": 8, \"height\": 8}], "
        "\"texturePageEntries\": [{\"width\": 8, \"height\": 8, \"page\": 0}, "
        "{\"width\": 8, \"height\": 8, \"page\": 1}], "
        "\"sprites\": [{\"name\": \"sprQVLevel\", \"entries\": [0], \"width\": 8, \"height\": 8, "
        "\"bbox\": [0, 0, 7, 7], \"masks\": \"none\"}, "
        "{\"name\": \"sprQVStandIn\", \"entries\": [1], \"width\": 8, \"height\": 8, \"bbox\": [0, 0, 7, 7], "
        "\"masks\": \"none\"}], "
        "\"textureGroups\": [{\"name\": \"QVLevel\", \"directory\": \"pages\", \"extension\": \".png\", "
        "\"loadType\": 1, \"textures\": [0], \"sprites\": [0]}, "
        "{\"name\": \"QVBase\", \"loadType\": 0, \"textures\": [1], \"sprites\": [1]}]";
    const Lines create = Show("texture_is_ready", {"\"QVLevel\""}) + Fn("texturegroup_set_mode", {"0", "0", "1"}) +
                         Show("texturegroup_load", {"\"QVLevel\""});
    // Every frame draws sprite 0 at (20, 30); the first frame is saved as
    // it is drawn (the load takes several frames), the second frame after
    // the group is ready ends the game (or frame 5000, which fails). It runs
    // in Draw GUI, which draws into the window that screen_save reads.
    const Lines saveFirst = Fn("screen_save", {"\"first.png\""});
    Lines body = Fn("draw_clear", {"0"}) + Fn("draw_sprite", {"0", "0", "20", "30"}) + enginetest::Inc("self.n");
    body = body + Lines{"push.v self.n", "push.i 1", "set.i.v imm=0x300", "bf first_done"} + saveFirst +
           Lines{"first_done:"};
    body = body + CallKeep("texture_is_ready", {"\"QVLevel\""}) + Lines{"push.i 1", "set.i.v imm=0x300", "bf not_ready"} +
           enginetest::Inc("self.ready") + Lines{"not_ready:"};
    body = body + enginetest::IfAtLeast("self.ready", 2,
                                        Fn("screen_save", {"\"loaded.png\""}) +
                                            Show("texture_is_ready", {"\"QVLevel\""}) +
                                            enginetest::Call("game_end", {}));
    body = body + enginetest::IfAtLeast("self.n", 5000, Print("never ready") + enginetest::Call("game_end", {}));
    const std::string object = "{\"name\": \"obj\", \"events\": [" +
                               enginetest::Event(0, 0, enginetest::SetInt("self.n", 0) +
                                                           enginetest::SetInt("self.ready", 0) + create) +
                               "," + enginetest::Event(8, 64, body) + "]}";
    const std::string game = "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], "
                             "\"width\": 128, \"height\": 96}, " + members + ", \"objects\": [" + object +
                             "], \"rooms\": [{\"name\": \"r\", \"width\": 128, \"height\": 96, "
                             "\"instances\": [{\"object\": \"obj\"}]}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const auto result = enginetest::RunEngine({"-game", enginetest::WriteGame(game)});
    ASSERT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output.find("never ready"), std::string::npos) << result.output;
    const std::vector<std::string> shown = {"0", "0", "1"};
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < result.output.size()) {
        size_t end = result.output.find('\n', at);
        if (end == std::string::npos) end = result.output.size();
        const std::string l = result.output.substr(at, end - at);
        if (l == "0" || l == "1") lines.push_back(l);
        at = end + 1;
    }
    EXPECT_EQ(lines, shown) << result.output;

    Image first, loaded;
    ASSERT_TRUE(ReadPng(save + "first.png", &first));
    ASSERT_TRUE(ReadPng(save + "loaded.png", &loaded));
    // First frame: the stand-in's red over the page's own 8 x 8 place.
    int notRed = 0;
    for (int y = 31; y < 37; ++y)
        for (int x = 21; x < 27; ++x) notRed += ChannelDistance(first.At(x, y), 0xFF0000FFu) > 1;
    EXPECT_EQ(notRed, 0) << std::hex << first.At(23, 33);
    EXPECT_TRUE(FindPage(loaded, 20, 30)) << std::hex << loaded.At(20, 30);
}

} // namespace
