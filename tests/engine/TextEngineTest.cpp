// Text in a running game: the built-in default font and a font of the game
// file, drawn at whole positions, give back their atlases pixel for pixel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

#include "graphics/fonts/DefaultFontData.inc"

const short* GlyphRow(char c)
{
    for (const auto& row : kDefaultFontGlyphs)
        if (row[0] == c) return row;
    return nullptr;
}

TEST(TextEngine, DefaultFontDrawsItsAtlasAtWholePositions)
{
    TempFolder tmp;
    struct Run {
        int x, y;
        std::string text;
    };
    // Spaced so that no glyph's image or border meets its neighbour's.
    const std::vector<Run> runs = {
        {3, 4, "H g ! @ Q j {"}, {5, 26, "M $ % & 0 a _"}, {1, 48, "[ ? ] b ; Z 8"}, {4, 70, "k , W y ~ | T"}};
    Lines draw = Fn("draw_clear", {"0"}) + Fn("draw_set_colour", {"16777215"});
    for (const Run& r : runs) draw = draw + Fn("draw_text", {std::to_string(r.x), std::to_string(r.y), "\"" + r.text + "\""});
    const DrawRun run = RunDrawGame(tmp, draw, "\"text.png\"");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "text.png", &img)) << run.result.output;
    ASSERT_EQ(img.width, 128);
    int inked = 0, worst = 0;
    for (const Run& r : runs) {
        int penX = r.x;
        for (char c : r.text) {
            const short* g = GlyphRow(c);
            ASSERT_NE(g, nullptr) << c;
            // A space's blank cell spans the whole advance, up to its neighbours' ink.
            if (c == ' ') {
                penX += g[5];
                continue;
            }
            // The glyph image and the free pixel around it.
            for (int j = -1; j <= g[4]; ++j)
                for (int i = -1; i <= g[3]; ++i) {
                    const int sx = penX + g[6] + i, sy = r.y + j;
                    const bool inside = i >= 0 && j >= 0 && i < g[3] && j < g[4];
                    const int want = inside ? kDefaultFontAtlas[(g[2] + j) * 256 + g[1] + i] : 0;
                    const uint32_t px = img.At(sx, sy);
                    const int d = ChannelDistance(px, 0xFF000000u | uint32_t(want) * 0x010101u);
                    worst = std::max(worst, d);
                    EXPECT_LE(d, 1) << c << " at " << i << "," << j << " screen " << sx << "," << sy;
                    if (want > 128) ++inked;
                }
            penX += g[5];
        }
    }
    EXPECT_GT(inked, 200);
    EXPECT_LE(worst, 1);
}

// A game font whose atlas the writer puts on a page of its own (a TPAG
// entry, as exported games have it): the glyph cells come out of the atlas
// pixel for pixel, tinted by the draw colour, and kerning moves B left.
TEST(TextEngine, GameFontDrawsItsAtlasAtWholePositions)
{
    constexpr int kW = 24, kH = 12;
    // Opaque white where the pattern is set inside a glyph cell, clear
    // elsewhere (glyph quads reach a pixel past their cells, as atlases leave
    // room for): blending is exact.
    auto ink = [](int x, int y) {
        const bool cell = y >= 1 && y < 11 && ((x >= 1 && x < 9) || (x >= 12 && x < 19));
        return cell && (x * 7 + y * 3) % 5 < 2;
    };
    std::string hex;
    char b[9];
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            snprintf(b, sizeof b, "%s", ink(x, y) ? "ffffffff" : "00000000");
            hex += b;
        }
    // A at (1, 1) 8 x 10, advance 9; B at (12, 1) 7 x 10, offset 1, and -2
    // after A.
    const std::string fonts = "\"fonts\": [{\"name\": \"fntQVAtlas\", \"face\": \"Quorvalis Sans\", \"size\": 10, "
                              "\"first\": 65, \"last\": 66, \"atlas\": {\"rgba\": \"" + hex + "\", \"width\": " +
                              std::to_string(kW) + ", \"height\": " + std::to_string(kH) + "}, "
                              "\"glyphs\": [[65, 1, 1, 8, 10, 9, 0, 0], [66, 12, 1, 7, 10, 8, 1, 0, [[65, -2]]]]}]";
    TempFolder tmp;
    const Lines draw = Fn("draw_clear", {"0"}) + Fn("draw_set_font", {"0"}) + Fn("draw_set_colour", {"65280"}) +
                       Fn("draw_text", {"10", "20", "\"AB\""});
    const DrawRun run = RunDrawGame(tmp, draw, "\"font.png\"", "", {}, 2, "128, \"height\": 96", {}, fonts);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "font.png", &img)) << run.result.output;
    struct Cell {
        int atlasX, w, screenX;
    } cells[] = {{1, 8, 10}, {12, 7, 10 + 9 - 2 + 1}};
    int inked = 0;
    for (const Cell& c : cells)
        for (int j = 0; j < 10; ++j)
            for (int i = 0; i < c.w; ++i) {
                const bool on = ink(c.atlasX + i, 1 + j);
                inked += on;
                EXPECT_EQ(img.At(c.screenX + i, 20 + j) & 0xFFFFFF, on ? 0x00FF00u : 0u)
                    << "atlas " << c.atlasX + i << "," << 1 + j;
            }
    EXPECT_GT(inked, 40);
    // Nothing beyond the two cells.
    EXPECT_EQ(img.At(18 + 7 + 1, 25) & 0xFFFFFF, 0u);
}

} // namespace
