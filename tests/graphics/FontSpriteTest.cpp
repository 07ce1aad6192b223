// Fonts made of sprite frames through the sprite hooks: glyphs from a map
// or consecutive code points, proportional extents, the added space, and the
// table's add, replace and delete.
#include <gtest/gtest.h>

#include "graphics/fonts/Font.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/vector/VectorData.h"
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

// The hooks g_FontSpriteHooks starts with read the sprite table: names,
// frame counts, page entries and each kind's frame extents.
class FontSpriteTableTest : public FontTest {
protected:
    void SetUp() override
    {
        FontTest::SetUp();
        // Three frames whose trimmed images start at x 1, 0, 2 and are 6, 8
        // and 3 wide inside 10 x 14 frames.
        const int16_t xo[3] = {1, 0, 2}, crop[3] = {6, 8, 3};
        for (int i = 0; i < 3; ++i) {
            m_entries[i] = TPE{int16_t(10 * i), 0, crop[i], 14, xo[i], 0, crop[i], 14, 10, 14, int16_t(texture)};
            TexturePage_Register(&m_entries[i]);
        }
        for (int k = 0; k < 4; ++k) {
            CSprite& s = m_sprites[k];
            s.width = 10, s.height = 14;
            s.frameCount = 3;
            if (k == 3) continue;   // no page entries
            s.framePageCount = 3;
            s.framePages = new TPE*[3]{&m_entries[0], &m_entries[1], &m_entries[2]};
        }
        m_sprites[0].name = "sprQVGlyphs";
        // A vector sprite whose timeline frames have their own bounds, and
        // a second-format vector sprite without shape records.
        m_sprites[1].kind = kSpriteVector;
        auto* t = new VectorTimeline;
        t->frames.resize(3);
        const float l[3] = {-2, 0, 1}, r[3] = {10, 4, 5.5f};
        for (int i = 0; i < 3; ++i) t->frames[size_t(i)].left = l[i], t->frames[size_t(i)].right = r[i];
        m_sprites[1].vectorHeader = t;
        m_sprites[2].kind = kSpriteVectorFrames;
        for (int k = 0; k < 4; ++k) m_table[k] = &m_sprites[k];
        Sprite_SetTable(m_table, 4);
    }
    void TearDown() override
    {
        Sprite_SetTable(nullptr, 0);
        for (CSprite& s : m_sprites) {
            delete[] s.framePages;
            s.framePages = nullptr;
        }
        for (TPE& e : m_entries) TexturePage_Unregister(&e);
        FontTest::TearDown();
    }
    static std::vector<int> Shifts(const CFont* f)
    {
        std::vector<int> out;
        for (int32_t i = 0; i < f->glyphCount; ++i) out.push_back(f->glyphs[i]->shift);
        return out;
    }
    static std::vector<int> Offsets(const CFont* f)
    {
        std::vector<int> out;
        for (int32_t i = 0; i < f->glyphCount; ++i) out.push_back(f->glyphs[i]->offset);
        return out;
    }
    TPE m_entries[3];
    CSprite m_sprites[4];
    const CSprite* m_table[4] = {};
};

TEST_F(FontSpriteTableTest, SpriteFontsTakeTheirExtentsFromTheSpriteKind)
{
    // Bitmap frames: the page entries' offsets and crop widths. Glyphs in
    // char order: the added space (widest shift), A, B, C.
    CFont* f = Font_Get(Font_AddSpriteExt(0, "ABC", true, 1));
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(f->name, "sprQVGlyphs");
    EXPECT_EQ(f->lineHeight, 14);
    EXPECT_EQ(Shifts(f), (std::vector<int>{9, 7, 9, 4}));
    EXPECT_EQ(Offsets(f), (std::vector<int>{0, -1, 0, -2}));
    // Vector frames: the timeline's frame bounds, truncated.
    f = Font_Get(Font_AddSpriteExt(1, "ABC", true, 0));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Shifts(f), (std::vector<int>{12, 12, 4, 4}));
    EXPECT_EQ(Offsets(f), (std::vector<int>{0, 2, 0, -1}));
    // Second-format vectors without shapes: extents 0 .. 0.
    f = Font_Get(Font_AddSpriteExt(2, "AB ", true, 3));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Shifts(f), (std::vector<int>{3, 3, 3}));
    // Not proportional: the sprite's width.
    f = Font_Get(Font_AddSprite(0, 65, false, 0));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(Shifts(f), (std::vector<int>{10, 10, 10, 10}));
    // No page entries, or no sprite: no font.
    EXPECT_EQ(Font_AddSpriteExt(3, "A", true, 0), -1);
    EXPECT_EQ(Font_AddSprite(4, 65, true, 0), -1);
    EXPECT_EQ(Font_AddSprite(-1, 65, true, 0), -1);
}

TEST_F(FontSpriteTableTest, AHugeFrameCountMakesAtMostTheGlyphLimit)
{
    // A skeleton reports 2147483647 frames: the map stops at the glyph
    // limit instead of spelling out every code point.
    m_sprites[0].frameCount = 2147483647;
    const int32_t i = Font_AddSprite(0, 0x4000, true, 0);
    ASSERT_GE(i, 0);
    EXPECT_EQ(Font_Get(i)->glyphCount, 0x7FFF + 1);
    ASSERT_TRUE(Font_ReplaceSprite(i, 0, 0x4000, false, 0));
    EXPECT_EQ(Font_Get(i)->glyphCount, 0x7FFF + 1);
    m_sprites[0].frameCount = 3;
}

} // namespace
