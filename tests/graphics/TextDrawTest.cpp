// Text drawing on the recording device: the glyph quads of each form with
// their corners, texture coordinates and colours, vertical and horizontal
// alignment, rotation, gradients, corner ids, skipped glyphs, sprite fonts
// through the sprite drawers, and the built-in default font.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "graphics/device/DrawState.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/TextDraw.h"
#include "graphics/fonts/TextLayout.h"
#include "tests/graphics/FontFixture.h"

using namespace fonttest;

namespace {

class TextDrawTest : public FontTest {
protected:
    void SetUp() override
    {
        FontTest::SetUp();
        GR_DrawColour = 0xFF123456u;
        GR_DrawAlpha = 255;
        GR_SetDepth(0.25f);
    }
    void TearDown() override
    {
        GR_DrawColour = 0xFF000000u;
        GR_SetDepth(0.0f);
        FontTest::TearDown();
    }
    // Top-left corner of each glyph quad drawn since the last call.
    std::vector<std::pair<float, float>> Corners()
    {
        std::vector<std::pair<float, float>> out;
        const std::vector<V> v = Drawn();
        for (size_t i = 0; i + 5 < v.size(); i += 6) out.push_back({v[i].x, v[i].y});
        return out;
    }
};

TEST_F(TextDrawTest, GlyphQuadIsGrownByOneTexelAndTheHalfTexel)
{
    Text_Draw(100, 50, "a", -1, -1);
    std::vector<V> v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    // Corners: top-left, top-right, bottom-right, bottom-right, bottom-left, top-left.
    const float xs[6] = {99.5f, 110.5f, 110.5f, 110.5f, 99.5f, 99.5f};
    const float ys[6] = {48.5f, 48.5f, 63.5f, 63.5f, 63.5f, 48.5f};
    // Page entry at (4, 8), glyph at (2, 2), 8 x 12, on a 128 x 64 texture.
    const float us[6] = {4.5f / 128, 15.5f / 128, 15.5f / 128, 15.5f / 128, 4.5f / 128, 4.5f / 128};
    const float vs[6] = {8.5f / 64, 8.5f / 64, 23.5f / 64, 23.5f / 64, 23.5f / 64, 8.5f / 64};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v[i].x, xs[i]) << i;
        EXPECT_EQ(v[i].y, ys[i]) << i;
        EXPECT_FLOAT_EQ(v[i].u, us[i]) << i;
        EXPECT_FLOAT_EQ(v[i].v, vs[i]) << i;
        EXPECT_EQ(v[i].c, 0xFF123456u) << i;
        EXPECT_EQ(v[i].z, 0.25f) << i;
    }

    // Spread 2, scale 2 and an ascender offset of 3.
    font->sdfEnabled = true;
    font->sdfSpread = 2;
    font->scaleX = font->scaleY = 2.0f;
    font->ascenderOffset = 3;
    Text_Draw(100, 50, "ab", -1, -1);
    v = Drawn();
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[0].x, 96.5f);  // 100 + (1 - 2) x 2 - 1.5
    EXPECT_EQ(v[1].x, 117.5f); // + 1 + 10 x 2
    EXPECT_EQ(v[0].y, 38.5f);  // 50 - 6 + (0 - 2) x 2 - 1.5
    EXPECT_EQ(v[2].y, 67.5f);  // + 1 + 14 x 2
    EXPECT_EQ(v[6].x, 116.5f); // the next glyph 10 x 2 further
}

TEST_F(TextDrawTest, ThreeLinesAlignedMiddleStartThirtyAbove)
{
    g_TextVAlign = 1;
    Text_Draw(10, 100, "a\nb\nc", -1, -1);
    auto k = Corners();
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].second, 70.0f - 1.5f);
    EXPECT_EQ(k[1].second, 90.0f - 1.5f);
    EXPECT_EQ(k[2].second, 110.0f - 1.5f);
    Text_DrawColour(10, 100, "a\nb\nc", -1, -1, 0, 0, 0, 0, 1);
    k = Corners();
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].second, 70.0f - 1.0f); // the colour form draws the glyph part, no half texel
    Text_DrawTransformed(10, 100, "a\nb\nc", -1, -1, 1, 1, 0);
    k = Corners();
    ASSERT_EQ(k.size(), 3u);
    EXPECT_EQ(k[0].second, 70.0f - 1.5f);
    EXPECT_EQ(k[2].second, 110.0f - 1.5f);

    // Bottom: lh + 2 x sep for the plain form, 3 x sep for the colour form.
    g_TextVAlign = 2;
    Text_Draw(10, 100, "a\nb\nc", 30, -1);
    EXPECT_EQ(Corners()[0].second, 100.0f - 80 - 1.5f);
    Text_DrawColour(10, 100, "a\nb\nc", 30, -1, 0, 0, 0, 0, 1);
    EXPECT_EQ(Corners()[0].second, 100.0f - 90 - 1.0f);
    // Middle, separation 25, two lines: 10 + 25 / 2 = 22 in integers.
    g_TextVAlign = 1;
    Text_Draw(10, 100, "a\nb", 25, -1);
    EXPECT_EQ(Corners()[0].second, 100.0f - 22 - 1.5f);
}

TEST_F(TextDrawTest, CentredAndRightAlignedLinesMoveByTheIntegerWidth)
{
    font->scaleX = 2.1f; // "a" is 21 wide
    const float glyphLeft = 1 * 2.1f - 1 - 0.5f;
    g_TextHAlign = 1;
    Text_Draw(100, 0, "a", -1, -1);
    EXPECT_FLOAT_EQ(Corners()[0].first, 90.0f + glyphLeft);
    g_TextHAlign = 2;
    Text_Draw(100, 0, "a\nab", -1, -1);
    auto k = Corners();
    ASSERT_EQ(k.size(), 3u);
    EXPECT_FLOAT_EQ(k[0].first, 79.0f + glyphLeft);
    EXPECT_FLOAT_EQ(k[1].first, 58.0f + glyphLeft);
    // The transformed form: half the width times the scale, in floats.
    g_TextHAlign = 1;
    Text_DrawTransformed(100, 0, "a", -1, -1, 2, 1, 0);
    EXPECT_FLOAT_EQ(Corners()[0].first, 100.0f - 21.0f + (1 - 1) * 4.2f - 0.5f);
}

TEST_F(TextDrawTest, RotationStartsAtAThousandthOfADegree)
{
    Text_DrawTransformed(100, 50, "ab", -1, -1, 1, 1, 0);
    const std::vector<V> flat = Drawn();
    Text_DrawTransformed(100, 50, "ab", -1, -1, 1, 1, 0.0005f);
    const std::vector<V> tiny = Drawn();
    ASSERT_EQ(flat.size(), 12u);
    ASSERT_EQ(tiny.size(), 12u);
    for (size_t i = 0; i < flat.size(); ++i) {
        EXPECT_EQ(tiny[i].x, flat[i].x) << i;
        EXPECT_EQ(tiny[i].y, flat[i].y) << i;
    }
    // 90 degrees counter-clockwise: the line runs up the screen.
    Text_DrawTransformed(100, 50, "ab", -1, -1, 1, 1, 90);
    const std::vector<V> up = Drawn();
    ASSERT_EQ(up.size(), 12u);
    // Top-left of "a" at (-0.5, -1.5) from the origin turns to (-1.5, +0.5).
    EXPECT_NEAR(up[0].x, 98.5f, 1e-4);
    EXPECT_NEAR(up[0].y, 50.5f, 1e-4);
    // "b" starts 10 further along the turned line.
    EXPECT_NEAR(up[6].x, 98.5f, 1e-4);
    EXPECT_NEAR(up[6].y, 40.5f, 1e-4);
    // Lines move along the turned vertical axis.
    Text_DrawTransformed(100, 50, "a\na", -1, -1, 1, 1, 90);
    const auto k = Corners();
    ASSERT_EQ(k.size(), 2u);
    EXPECT_NEAR(k[1].first - k[0].first, 20.0f, 1e-4);
    EXPECT_NEAR(k[1].second - k[0].second, 0.0f, 1e-4);
}

TEST_F(TextDrawTest, ColourFormsBlendTheCornersAlongTheLine)
{
    const uint32_t red = 0x0000FF, blue = 0xFF0000, green = 0x00FF00, black = 0;
    Text_DrawColour(0, 0, "ab", -1, -1, red, blue, green, black, 0.5f);
    const std::vector<V> v = Drawn();
    ASSERT_EQ(v.size(), 12u);
    // a covers t 0..0.5 of the 20 wide line, b 0.5..1.
    const uint32_t want[2][4] = {{0x7F0000FFu, 0x7F800080u, 0x7F008000u, 0x7F000000u},
                                 {0x7F800080u, 0x7FFF0000u, 0x7F00FF00u, 0x7F008000u}};
    for (int g = 0; g < 2; ++g) {
        EXPECT_EQ(v[6 * g + 0].c, want[g][0]) << g;
        EXPECT_EQ(v[6 * g + 1].c, want[g][1]) << g;
        EXPECT_EQ(v[6 * g + 2].c, want[g][2]) << g;
        EXPECT_EQ(v[6 * g + 4].c, want[g][3]) << g;
    }
    // The glyph part from the page, grown by one texel.
    EXPECT_EQ(v[0].x, 0.0f);
    EXPECT_EQ(v[1].x, 10.0f);
    EXPECT_FLOAT_EQ(v[0].u, 5.0f / 128);
    EXPECT_FLOAT_EQ(v[1].u, 15.0f / 128);
}

TEST_F(TextDrawTest, CornerIdsMarkTheCorners)
{
    GR_DrawColour = 0xFFFFFFFFu;
    GR_CornerIdMode = true;
    Text_Draw(0, 0, "a", -1, -1);
    std::vector<V> v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0].c, 0xFFFEFFFEu); // (0, 0)
    EXPECT_EQ(v[1].c, 0xFFFEFFFFu); // (1, 0)
    EXPECT_EQ(v[2].c, 0xFFFFFFFEu); // (0, 1)
    EXPECT_EQ(v[4].c, 0xFFFFFFFFu); // (1, 1)
}

TEST_F(TextDrawTest, MissingGlyphsAreSkippedWithoutAdvancing)
{
    Text_Draw(0, 0, "ab", -1, -1);
    const auto plain = Corners();
    Text_Draw(0, 0, "a\x01z\xE2\x96\xAF" "b", -1, -1);
    EXPECT_EQ(Corners(), plain);
    Text_DrawColour(0, 0, "a\x01" "b", -1, -1, 0, 0, 0, 0, 1);
    const auto colour = Corners();
    ASSERT_EQ(colour.size(), 2u);
    EXPECT_EQ(colour[1].first - colour[0].first, 10.0f);
    // Spaces advance without a quad.
    Text_Draw(0, 0, "a b", -1, -1);
    const auto spaced = Corners();
    ASSERT_EQ(spaced.size(), 2u);
    EXPECT_EQ(spaced[1].first - spaced[0].first, 20.0f);
}

// The text elements' line drawer: no ascender offset (the baseline flag
// moves to the baseline instead), the character spacing after every
// character including one without a glyph, the word spacing after spaces.
TEST_F(TextDrawTest, TheElementLineDrawerSpacesEveryCharacter)
{
    const uint32_t ab[] = {'a', 'b', 0}, missing[] = {'a', 1, 'b', 0}, spaced[] = {'a', ' ', 'b', 0};
    font->ascenderOffset = 3;
    font->DrawTextLine(100, 50, ab, 0x123456, 1, 0, 0, false);
    auto c = Corners();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0], std::make_pair(99.5f, 48.5f)); // as draw_text without the ascender offset
    EXPECT_EQ(c[1].first - c[0].first, 10.0f);
    font->DrawTextLine(100, 50, missing, 0x123456, 1, 2, 0, false);
    c = Corners();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].first - c[0].first, 14.0f); // 10 + 2 after 'a' + 2 after the missing glyph
    font->DrawTextLine(100, 50, spaced, 0x123456, 1, 1, 5, false);
    c = Corners();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1].first - c[0].first, 27.0f); // 10 + 1, then the space's 10 + 1 + 5
    font->lineHeight = 20;
    font->ascender = 12;
    font->scaleY = 2;
    font->DrawTextLine(100, 50, ab, 0x123456, 1, 0, 0, true);
    c = Corners();
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[0].second, 48.5f + (20 - 12 - 3) * 2.0f);
}

struct SpriteCall {
    bool general;
    int32_t sprite, frame;
    float x, y, xscale, yscale, angle;
    uint32_t c1;
};
std::vector<SpriteCall> s_spriteCalls;

TEST_F(TextDrawTest, SpriteFontsDrawFramesThroughTheSpriteDrawers)
{
    s_spriteCalls.clear();
    const FontSpriteHooks saved = g_FontSpriteHooks;
    g_FontSpriteHooks.info = [](int32_t sprite, int32_t* w, int32_t* h, int32_t* xo, int32_t* yo) {
        if (sprite != 3) return false;
        *w = 12, *h = 16, *xo = 4, *yo = 5;
        return true;
    };
    g_FontSpriteHooks.draw = [](int32_t sprite, int32_t frame, float x, float y, float xs, float ys, float angle,
                                uint32_t colour, float) {
        s_spriteCalls.push_back({false, sprite, frame, x, y, xs, ys, angle, colour});
    };
    g_FontSpriteHooks.drawGeneral = [](int32_t sprite, int32_t frame, float, float, float, float, float x, float y,
                                       float xs, float ys, float angle, uint32_t c1, uint32_t, uint32_t, uint32_t,
                                       float) { s_spriteCalls.push_back({true, sprite, frame, x, y, xs, ys, angle, c1}); };
    CFont* sf = MakeFont({{' ', 0, 0, 3, 16, 12, 0, 0, {}}, {'a', 0, 0, 2, 16, 12, 2, 0, {}}}, 16);
    sf->spriteIndex = 3;
    g_CurrentFont = Font_Add(sf);
    Text_Draw(10, 20, "a a\x01" "a", -1, -1);
    ASSERT_EQ(s_spriteCalls.size(), 3u);
    EXPECT_EQ(s_spriteCalls[0].frame, 2);
    EXPECT_EQ(s_spriteCalls[0].x, 12.0f);
    EXPECT_EQ(s_spriteCalls[0].y, 20.0f);
    EXPECT_EQ(s_spriteCalls[1].x, 36.0f);
    EXPECT_EQ(s_spriteCalls[2].x, 48.0f); // the missing glyph took no room
    EXPECT_EQ(s_spriteCalls[0].c1, 0x123456u);
    // The colour form draws whole frames at the start less the origin.
    s_spriteCalls.clear();
    Text_DrawColour(10, 20, "aa", -1, -1, 0xFF, 0xFF, 0xFF, 0xFF, 1);
    ASSERT_EQ(s_spriteCalls.size(), 2u);
    EXPECT_TRUE(s_spriteCalls[0].general);
    EXPECT_EQ(s_spriteCalls[0].x, 10.0f - 4 + 2);
    EXPECT_EQ(s_spriteCalls[0].y, 20.0f - 5);
    EXPECT_EQ(s_spriteCalls[1].x, 10.0f - 4 + 14);
    // The transformed forms hand the sprite drawers their angle in degrees.
    for (bool coloured : {false, true}) {
        s_spriteCalls.clear();
        if (coloured) Text_DrawTransformedColour(10, 20, "a", -1, -1, 1, 1, 90, 0xFF, 0xFF, 0xFF, 0xFF, 1);
        else Text_DrawTransformed(10, 20, "a", -1, -1, 1, 1, 90);
        ASSERT_EQ(s_spriteCalls.size(), 1u) << coloured;
        EXPECT_FLOAT_EQ(s_spriteCalls[0].angle, 90.0f) << coloured;
    }
    // A sprite that is gone draws nothing.
    sf->spriteIndex = 4;
    s_spriteCalls.clear();
    Text_Draw(10, 20, "aa", -1, -1);
    EXPECT_TRUE(s_spriteCalls.empty());
    EXPECT_TRUE(Drawn().empty());
    g_FontSpriteHooks = saved;
}

TEST_F(TextDrawTest, TheDefaultFontDrawsWhenNoFontIsSelected)
{
    CFont* d = Font_Default();
    ASSERT_NE(d, nullptr);
    EXPECT_STREQ(d->name, "Roboto Mono");
    EXPECT_EQ(d->size, 11.0f);
    EXPECT_TRUE(d->bold);
    EXPECT_FALSE(d->italic);
    EXPECT_EQ(d->charset, 1);
    EXPECT_EQ(d->antialias, 2);
    EXPECT_EQ(d->first, 32);
    EXPECT_EQ(d->last, 127);
    EXPECT_EQ(d->glyphCount, 96);
    EXPECT_EQ(d->pageWidth, 256);
    EXPECT_EQ(d->pageHeight, 128);
    int32_t tallest = 0;
    for (int32_t i = 0; i < d->glyphCount; ++i) {
        EXPECT_EQ(d->glyphs[i]->ch, 32 + i);
        EXPECT_EQ(d->glyphs[i]->shift, 9);
        EXPECT_EQ(d->glyphs[i]->yoffset, 0);
        tallest = std::max<int32_t>(tallest, d->glyphs[i]->h);
        // Inside the atlas with a free texel around each image.
        EXPECT_GE(d->glyphs[i]->x, 1);
        EXPECT_LE(d->glyphs[i]->x + d->glyphs[i]->w, 255);
        EXPECT_LE(d->glyphs[i]->y + d->glyphs[i]->h, 127);
    }
    EXPECT_EQ(d->lineHeight, tallest);
    TextureEntry* e = GR_Texture_Get(d->GlyphTexture(), false, false, false, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->width, 256);
    EXPECT_EQ(e->height, 128);

    // A deleted font selects the default font.
    ASSERT_TRUE(Font_Delete(index));
    EXPECT_FALSE(Font_Exists(index));
    EXPECT_STREQ(Font_GetName(index), "<undefined>");
    Text_Draw(0, 0, "AB", -1, -1);
    const std::vector<V> v = Drawn();
    ASSERT_EQ(v.size(), 12u);
    EXPECT_EQ(v[6].x - v[0].x, float(9 + d->GetGlyph('B', false)->offset - d->GetGlyph('A', false)->offset));
    EXPECT_EQ(Text_Width("ABC", -1), 27);
    EXPECT_EQ(Text_Height("A\nB", -1, -1), 2 * tallest);
    // The slot stays empty; the next font takes a new index.
    EXPECT_EQ(Font_Add(MakeFont(MonoSpecs(), 20)), index + 1);
    EXPECT_STREQ(Font_GetName(index + 1), "__newfont1");
}

} // namespace
