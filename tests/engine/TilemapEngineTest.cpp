// Tilemaps and text elements through the engine's room draw: a writer-made
// room whose layers hold a tilemap of flagged tiles, an animated tile and
// wrapped texts, saved with screen_save and read back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/DrawGame.h"

using namespace drawgame;

namespace {

constexpr uint32_t kRed = 0xFF0000FFu, kGreen = 0xFF00FF00u, kBlue = 0xFFFF0000u, kWhite = 0xFFFFFFFFu;

// `w` x `h` RGBA pixels as the writer's "rgba" text.
std::string Rgba(int w, int h, uint32_t (*at)(int x, int y))
{
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = at(x, y); // red in the low byte
            if (!out.empty()) out += ' ';
            for (int s = 0; s < 32; s += 8) out += {hex[(c >> (s + 4)) & 15], hex[(c >> s) & 15]};
        }
    return out;
}

// Page 0 (64 x 16): tile 1 of tile set 0 at x 16 in four quadrants (red,
// green / blue, white); tiles 2 and 3 (x 32 and 48) solid red and green for
// the animated tile set 1.
uint32_t PagePixel(int x, int y)
{
    if (x < 16) return 0;
    if (x >= 48) return kGreen;
    if (x >= 32) return kRed;
    const bool right = x >= 24, bottom = y >= 8;
    return bottom ? (right ? kWhite : kBlue) : (right ? kGreen : kRed);
}

// Saves the frame as "a.png" in the second frame and "b.png" in the third,
// then ends; the saving instance is drawn after every layer (depth -100).
DrawRun RunLayerGame(const TempFolder& tmp, const std::string& layers)
{
    const Lines saveB = Fn("screen_save", {"\"b.png\""}) + enginetest::Call("game_end", {});
    const Lines saveA = Fn("screen_save", {"\"a.png\""}) + enginetest::SetInt("self.n", -1000) +
                        enginetest::SetInt("self.k", 1);
    const Lines draw = enginetest::Inc("self.n") + enginetest::IfAtLeast("self.k", 1, saveB) +
                       enginetest::IfAtLeast("self.n", 2, saveA);
    const std::string object =
        "{\"name\": \"obj\", \"depth\": -100, \"events\": [" +
        enginetest::Event(0, 0, enginetest::SetInt("self.n", 0) + enginetest::SetInt("self.k", 0)) + "," +
        enginetest::Event(8, 0, draw) + "]}";
    const std::string game =
        "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 128, "
        "\"height\": 96},"
        "\"texturePages\": [{\"rgba\": \"" + Rgba(64, 16, PagePixel) + "\", \"width\": 64, \"height\": 16}],"
        "\"texturePageEntries\": [{\"x\": 0, \"y\": 0, \"width\": 64, \"height\": 16, \"xOffset\": 0, \"yOffset\": 0, "
        "\"cropWidth\": 64, \"cropHeight\": 16, \"untrimmedWidth\": 64, \"untrimmedHeight\": 16, \"page\": 0}],"
        "\"backgrounds\": [{\"name\": \"tsQVFlags\", \"entry\": 0, \"tile\": [16, 16, 0, 0, 0, 0, 4, 1, 2, 0], "
        "\"animation\": [0, 1]},"
        "{\"name\": \"tsQVBlink\", \"entry\": 0, \"tile\": [16, 16, 0, 0, 0, 0, 4, 2, 2, 0], "
        "\"frameLength\": 1000, \"animation\": [0, 0, 2, 3]}],"
        "\"objects\": [" + object + "], \"rooms\": [{\"name\": \"r\", \"width\": 128, \"height\": 96, "
        "\"instances\": [{\"object\": \"obj\"}], \"layers\": [" + layers + "]}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    DrawRun run;
    run.result = enginetest::RunEngine({"-game", enginetest::WriteGame(game)});
    run.saveDir = tmp.Path() + "data/DrawTest/";
    return run;
}

TEST(EngineTilemaps, FlaggedTilesAndAnAnimatedTile)
{
    TempFolder tmp;
    const uint32_t M = 1u << 28, F = 1u << 29, R = 1u << 30;
    const std::string words = std::to_string(1) + ", " + std::to_string(1 | M) + ", " + std::to_string(1 | F) + ", " +
                              std::to_string(1 | R) + ", " + std::to_string(1 | M | R);
    const std::string layers =
        "{\"name\": \"QvFlags\", \"id\": 1, \"depth\": 100, \"kind\": \"tiles\", "
        "\"tilemap\": {\"tileset\": 0, \"width\": 5, \"height\": 1, \"words\": [" + words + "]}},"
        "{\"name\": \"QvBlink\", \"id\": 2, \"depth\": 100, \"y\": 32, \"kind\": \"tiles\", "
        "\"tilemap\": {\"tileset\": 1, \"width\": 1, \"height\": 1, \"words\": [1]}}";
    const DrawRun run = RunLayerGame(tmp, layers);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image a, b;
    ASSERT_TRUE(ReadPng(run.saveDir + "a.png", &a));
    ASSERT_TRUE(ReadPng(run.saveDir + "b.png", &b));
    ASSERT_EQ(a.width, 128);
    // Quadrants (top-left, top-right, bottom-left, bottom-right) of each tile.
    const std::vector<std::vector<uint32_t>> expected = {
        {kRed, kGreen, kBlue, kWhite},   // as stored
        {kGreen, kRed, kWhite, kBlue},   // mirrored
        {kBlue, kWhite, kRed, kGreen},   // flipped
        {kBlue, kRed, kWhite, kGreen},   // a quarter turn: the left edge on top
        {kWhite, kGreen, kBlue, kRed},   // mirrored, then turned
    };
    for (size_t t = 0; t < expected.size(); ++t)
        for (int q = 0; q < 4; ++q) {
            const int x = int(t) * 16 + (q % 2) * 8 + 4, y = (q / 2) * 8 + 4;
            EXPECT_EQ(a.At(x, y), expected[t][size_t(q)]) << "tile " << t << " quadrant " << q;
        }
    // The animated tile shows tile 2 (red) and tile 3 (green) on alternate frames.
    const uint32_t first = a.At(8, 40), second = b.At(8, 40);
    EXPECT_NE(first, second);
    EXPECT_TRUE((first == kRed && second == kGreen) || (first == kGreen && second == kRed))
        << std::hex << first << " " << second;
}

// Pixels brighter than the cleared window in a box.
int Lit(const Image& img, int x0, int y0, int x1, int y1)
{
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += (img.At(x, y) & 0xFFFFFF) != (img.At(127, 95) & 0xFFFFFF);
    return n;
}

TEST(EngineTexts, AWrappedTextIsCutAtItsFrame)
{
    TempFolder tmp;
    const std::string text = "QV QV QV QV QV QV";
    const std::string layers =
        "{\"name\": \"QvTexts\", \"id\": 1, \"depth\": 100, \"kind\": \"assets\", \"texts\": ["
        "{\"name\": \"qv_cut\", \"text\": \"" + text + "\", \"x\": 4, \"y\": 20, \"wrap\": 1, \"frameWidth\": 30, "
        "\"frameHeight\": 10},"
        "{\"name\": \"qv_whole\", \"text\": \"" + text + "\", \"x\": 64, \"y\": 20, \"wrap\": 1, \"frameWidth\": 30, "
        "\"frameHeight\": 70}]}";
    const DrawRun run = RunLayerGame(tmp, layers);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image a;
    ASSERT_TRUE(ReadPng(run.saveDir + "a.png", &a));
    // Both draw inside the frame; only the uncut one has lines below it
    // (its frame edge is one pixel beyond the height: y 31).
    EXPECT_GT(Lit(a, 4, 20, 36, 31), 0);
    EXPECT_GT(Lit(a, 64, 20, 96, 31), 0);
    EXPECT_EQ(Lit(a, 0, 31, 60, 96), 0);
    EXPECT_GT(Lit(a, 60, 31, 128, 96), 0);
    EXPECT_EQ(Lit(a, 36, 0, 60, 96), 0) << "nothing right of the cut frame";
}

} // namespace
