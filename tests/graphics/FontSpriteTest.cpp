// Fonts made of sprite frames through the sprite hooks: glyphs from a map
// or consecutive code points, proportional extents, the added space, and the
// table's add, replace and delete.
#include <gtest/gtest.h>

#include "graphics/fonts/Font.h"
#include "tests/graphics/FontFixture.h"

using namespace fonttest;

namespace {

// Sprite 2: "spr_QVDigits", 5 frames of 12 x 16; frame extents below.
bool Describe(int32_t sprite, const char** name, int32_t* frames, bool* hasFrames)
{
    if (sprite != 2 && sprite != 3) return false;
    *name = sprite == 2 ? "spr_QVDigits" : "spr_QVEmpty";
    *frames = sprite == 2 ? 5 : 1;
    *hasFrames = sprite == 2;
    return true;
}
bool SpriteInfo(int32_t sprite, int32_t* w, int32_t* h, int32_t* xo, int32_t* yo)
{
    if (sprite != 2 && sprite != 3) return false;
    *w = 12, *h = 16, *xo = 0, *yo = 0;
    return true;
}
bool Extent(int32_t, int32_t frame, float* left, float* right)
{
    const float l[5] = {1, 0, 2, 3, 0}, r[5] = {9, 12, 6, 7, 5};
    *left = l[frame];
    *right = r[frame];
    return true;
}

class FontSpriteTest : public FontTest {
protected:
    void SetUp() override
    {
        FontTest::SetUp();
        m_saved = g_FontSpriteHooks;
        g_FontSpriteHooks.describe = Describe;
        g_FontSpriteHooks.info = SpriteInfo;
        g_FontSpriteHooks.frameExtent = Extent;
    }
    void TearDown() override
    {
        g_FontSpriteHooks = m_saved;
        FontTest::TearDown();
    }
    FontSpriteHooks m_saved;
};

TEST_F(FontSpriteTest, MapGlyphsTakeFramesAndASpaceIsAdded)
{
    const int32_t i = Font_AddSpriteExt(2, "ABC", true, 1);
    ASSERT_EQ(i, 1);
    EXPECT_STREQ(Font_GetName(i), "__newfont1");
    CFont* f = Font_Get(i);
    EXPECT_STREQ(f->name, "spr_QVDigits");
    EXPECT_EQ(f->spriteIndex, 2);
    ASSERT_EQ(f->glyphCount, 4);
    EXPECT_EQ(f->first, 32);
    EXPECT_EQ(f->last, 36);
    EXPECT_EQ(f->lineHeight, 16);
    struct Want {
        uint32_t ch;
        int16_t frame, shift, offset;
    };
    // Shifts: right - left + separation; the added space takes frame 3 and
    // the widest shift.
    const Want want[] = {{' ', 3, 13, -3}, {'A', 0, 9, -1}, {'B', 1, 13, 0}, {'C', 2, 5, -2}};
    for (int k = 0; k < 4; ++k) {
        const FontGlyph* g = f->glyphs[k];
        EXPECT_EQ(g->ch, want[k].ch) << k;
        EXPECT_EQ(g->w, want[k].frame) << k;
        EXPECT_EQ(g->h, 16) << k;
        EXPECT_EQ(g->shift, want[k].shift) << k;
        EXPECT_EQ(g->offset, want[k].offset) << k;
        EXPECT_EQ(g->kerningCount, 0);
    }

    // A map longer than the frames: its space past the frames is no glyph
    // and none is added.
    CFont* cut = Font_Get(Font_AddSpriteExt(2, "abcde f", false, 0));
    ASSERT_NE(cut, nullptr);
    EXPECT_EQ(cut->glyphCount, 5);
    EXPECT_EQ(cut->GetGlyph(' ', false), nullptr);
    // Without the proportional flag: the sprite's width plus the separation.
    EXPECT_EQ(cut->GetGlyph('c', false)->shift, 12);
    EXPECT_EQ(cut->GetGlyph('c', false)->offset, 0);
}

TEST_F(FontSpriteTest, ConsecutiveCodesReplaceAndDelete)
{
    const int32_t i = Font_AddSprite(2, 0x410, false, -2);
    ASSERT_GE(i, 0);
    CFont* f = Font_Get(i);
    ASSERT_EQ(f->glyphCount, 6);
    EXPECT_EQ(f->glyphs[1]->ch, 0x410);
    EXPECT_EQ(f->glyphs[5]->ch, 0x414);
    EXPECT_EQ(f->glyphs[5]->w, 4);
    EXPECT_EQ(f->glyphs[5]->shift, 10);
    // Sprites that cannot serve: none, or without page entries.
    EXPECT_EQ(Font_AddSprite(7, 65, false, 0), -1);
    EXPECT_EQ(Font_AddSpriteExt(3, "A", false, 0), -1);
    const int32_t count = Font_GetCount();
    EXPECT_FALSE(Font_ReplaceSprite(i, 3, 65, false, 0));
    EXPECT_FALSE(Font_ReplaceSprite(count, 2, 65, false, 0));
    EXPECT_EQ(Font_Get(i), f);
    ASSERT_TRUE(Font_ReplaceSprite(i, 2, 65, true, 0));
    EXPECT_NE(Font_Get(i)->GetGlyph('A', false), nullptr);
    EXPECT_STREQ(Font_GetName(i), "__newfont1");
    EXPECT_EQ(Font_GetCount(), count);
    // Deleted slots stay empty; new fonts take new indices.
    EXPECT_TRUE(Font_Delete(i));
    EXPECT_FALSE(Font_Delete(i));
    EXPECT_EQ(Font_AddSpriteExt(2, "x", false, 0), count);
    EXPECT_FALSE(Font_Exists(i));
}

} // namespace
