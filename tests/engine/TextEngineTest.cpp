// Text in a running game: the built-in default font drawn white on black at
// whole positions gives back the atlas coverage pixel for pixel.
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

} // namespace
