// The FONT chunk as the game-data writer makes it and the font reader reads
// it: both record layouts, the first-character word, line heights, glyphs
// and kerning used in place, empty slots, and broken records refused with
// the chunk named.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphics/fonts/Font.h"
#include "gamedata/GameData.h"
#include "runner/LoadGameData.h"
#include "tests/graphics/TextureFixture.h"
#include "tools/qvgame/GameWriter.h"

namespace {

using qvgame::GameFont;
using qvgame::GameFontGlyph;

// Nearly every field gets a value of its own, so one read from a neighbour's place shows up as a
// wrong number. The line height is left unset, which lets the tests see the reader work it out
// from the glyphs. Tests change their own copy.
GameFont SampleFont()
{
    GameFont f;
    f.name = "fnt_QVTitle";
    f.face = "Quorvalis Sans";
    // Negative and fractional on purpose: a version 17 record must give back 14.5, sign dropped
    // and fraction kept. The test of older records replaces it with a whole number.
    f.size = -14.5f;
    f.bold = true;
    f.first = 65;
    f.charset = 2;
    f.antialias = 3;
    f.last = 90;
    f.scaleX = 2.0f;
    f.scaleY = 0.5f;
    f.ascenderOffset = 3;
    f.ascender = 11;
    f.hasPage = true;
    // Width 64 and height 48 must come back as pageWidth and pageHeight, and the 7 in the last
    // field as the result of GlyphTexture().
    f.page.fields[0] = 16;
    f.page.fields[1] = 32;
    f.page.fields[2] = 64;
    f.page.fields[3] = 48;
    f.page.fields[10] = 7;
    // After the character come x, y, width, height, shift, offset and yoffset, then the kerning
    // pairs. A pair belongs to the right-hand glyph and names the character before it, so B holds
    // the amounts for "AB" and "VB". B is the taller glyph, 15 against 12, and so decides the line
    // height.
    f.glyphs = {{'A', 1, 2, 8, 12, 9, 0, 1, {}}, {'B', 11, 2, 7, 15, 8, 1, 0, {{'A', -2}, {'V', 3}}}};
    return f;
}

class FontChunkTest : public qvtest::GraphicsTest {
protected:
    // The fonts go first because their glyphs point into the file image that m_data gives access
    // to. The version is a global and is put back to 0 so that it does not carry over into the
    // next test.
    void TearDown() override
    {
        Font_Reset();
        m_data.Close();
        g_GameHeader.bytecodeVersion = 0;
        qvtest::GraphicsTest::TearDown();
    }

    // Builds the game and runs the FONT reader over its chunk.
    bool Load(const std::vector<GameFont>& fonts, int version = 17)
    {
        qvgame::GameWriter game;
        game.general.bytecodeVersion = version;
        game.fonts = fonts;
        std::vector<std::string> errors;
        m_file.clear();
        EXPECT_TRUE(game.Build(m_file, errors)) << (errors.empty() ? "" : errors[0]);
        m_data.Open(m_file.data(), uint32_t(m_file.size()));
        const GameChunk* chunk = m_data.Find(ChunkTag("FONT"));
        // An ASSERT macro returns without a value and cannot be used in a function returning bool,
        // hence the EXPECT followed by a return by hand.
        EXPECT_NE(chunk, nullptr);
        if (chunk == nullptr) return false;
        // The writer learns the version from its own settings, the reader only through this
        // global. Both must hold the same number before Font_Load runs, since the record layout
        // differs between versions.
        g_GameHeader.bytecodeVersion = version;
        return Font_Load(ChunkView(m_data, *chunk));
    }

    // A member rather than a local of Load, because tests go on reading glyphs in the image after
    // Load has returned. It is declared before m_data and so destroyed after it.
    std::vector<uint8_t> m_file;
    GameData m_data;
};

TEST_F(FontChunkTest, RecordsOfVersion17AreReadInPlace)
{
    GameFont empty;
    // A missing font still takes up its index: the count below is 3, slot 1 does not exist and the
    // plain font stays at index 2.
    empty.missing = true;
    GameFont plain;
    plain.name = "fnt_QVPlain";
    plain.face = "Quorvalis Mono";
    plain.first = 65; // bare 65: charset and anti-aliasing keep their defaults
    // Far above the only glyph's height of 9, so that reading back 30 proves a stored line height
    // wins over the tallest glyph.
    plain.lineHeight = 30;
    plain.glyphs = {{'A', 0, 0, 5, 9, 6, 0, 0, {}}};
    ASSERT_TRUE(Load({SampleFont(), empty, plain}));
    ASSERT_EQ(Font_GetCount(), 3);
    CFont* f = Font_Get(0);
    ASSERT_NE(f, nullptr);
    EXPECT_STREQ(Font_GetName(0), "fnt_QVTitle");
    EXPECT_STREQ(f->name, "Quorvalis Sans");
    EXPECT_EQ(f->size, 14.5f); // the absolute value
    EXPECT_TRUE(f->bold);
    EXPECT_FALSE(f->italic);
    EXPECT_EQ(f->first, 65);
    EXPECT_EQ(f->charset, 2);
    EXPECT_EQ(f->antialias, 3);
    EXPECT_EQ(f->last, 90);
    EXPECT_EQ(f->scaleX, 2.0f);
    EXPECT_EQ(f->scaleY, 0.5f);
    EXPECT_EQ(f->ascenderOffset, 3);
    EXPECT_EQ(f->ascender, 11);
    EXPECT_FALSE(f->sdfEnabled);
    EXPECT_EQ(f->lineHeight, 15); // 0: the tallest glyph
    EXPECT_EQ(f->pageWidth, 64);
    EXPECT_EQ(f->pageHeight, 48);
    EXPECT_EQ(f->GlyphTexture(), 7);
    ASSERT_EQ(f->glyphCount, 2);
    // Glyphs lie in the file image.
    EXPECT_TRUE(m_data.Contains(f->glyphs[0]));
    EXPECT_EQ(f->GetGlyph('B', false)->yoffset, 0);
    // B advances by 8. After A the pair adds -2 and gives 6, after V it adds 3 and gives 11, and
    // with -1 for no previous character the plain 8 remains.
    EXPECT_EQ(f->GetKernedAdvance('A', 'B'), 6);
    EXPECT_EQ(f->GetKernedAdvance('V', 'B'), 11);
    EXPECT_EQ(f->GetKernedAdvance(-1, 'B'), 8);

    EXPECT_FALSE(Font_Exists(1));
    EXPECT_STREQ(Font_GetName(1), "<undefined>");
    CFont* p = Font_Get(2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->first, 65);
    EXPECT_EQ(p->charset, 0);
    EXPECT_EQ(p->antialias, 0);
    EXPECT_EQ(p->lineHeight, 30);
    // This font was written without a page, so it has no page entry and no texture.
    EXPECT_EQ(p->tpe, nullptr);
    EXPECT_EQ(p->GlyphTexture(), -1);
}

// Glyphs and kerning pairs are searched by halves: a file whose tables are
// out of order still finds every glyph and pair.
TEST_F(FontChunkTest, GlyphAndKerningTablesOutOfOrderAreSorted)
{
    GameFont f = SampleFont();
    // The glyphs run V, B, A and B's pairs run V, A, both falling where a search by halves needs
    // them rising.
    f.glyphs = {{'V', 20, 2, 7, 12, 8, 0, 0, {}},
                {'B', 11, 2, 7, 15, 8, 1, 0, {{'V', 3}, {'A', -2}}},
                {'A', 1, 2, 8, 12, 9, 0, 1, {}}};
    ASSERT_TRUE(Load({f}));
    CFont* font = Font_Get(0);
    ASSERT_NE(font, nullptr);
    for (uint32_t ch : {'A', 'B', 'V'}) {
        ASSERT_NE(font->GetGlyph(ch, false), nullptr) << char(ch);
        EXPECT_EQ(font->GetGlyph(ch, false)->ch, ch);
    }
    EXPECT_EQ(font->GetKernedAdvance('A', 'B'), 6);
    EXPECT_EQ(font->GetKernedAdvance('V', 'B'), 11);
}

TEST_F(FontChunkTest, OlderRecordsTakeTheTallestGlyphAndAnIntegerSize)
{
    GameFont f = SampleFont();
    // Version 16 must not pick this up: the line height below is still 15, from the tallest glyph,
    // and the sample's ascender offset of 3 reads as 0.
    f.lineHeight = 40;
    f.size = 14.0f;
    ASSERT_TRUE(Load({f}, 16));
    CFont* font = Font_Get(0);
    ASSERT_NE(font, nullptr);
    EXPECT_EQ(font->size, 14.0f);
    EXPECT_EQ(font->lineHeight, 15);
    EXPECT_EQ(font->ascenderOffset, 0);
    EXPECT_EQ(font->glyphCount, 2);
    EXPECT_EQ(font->GetKernedAdvance('A', 'B'), 6);

    // A spread turns the glyphs into distance fields (version 17).
    f.sdfSpread = 6;
    // This second load puts a new font at index 0, so the checks fetch it again and leave the
    // earlier pointer alone.
    ASSERT_TRUE(Load({f}));
    EXPECT_TRUE(Font_Get(0)->sdfEnabled);
    EXPECT_EQ(Font_Get(0)->sdfSpread, 6);
}

TEST_F(FontChunkTest, BrokenRecordsAreRefusedNamingTheChunk)
{
    struct Case {
        const char* what;
        // A plain function pointer is enough, since the lambdas in the table capture nothing.
        void (*spoil)(GameFont&);
        const char* message;
    };
    const Case cases[] = {
        {"huge glyph count", [](GameFont& f) { f.broken.glyphCount = 0x40000000; }, "glyphs, more than the file holds"},
        {"negative glyph count", [](GameFont& f) { f.broken.glyphCount = -2; }, "glyphs, more than the file holds"},
        {"glyph past the end", [](GameFont& f) { f.broken.glyphPastEnd = true; }, "glyph 0 of font 0"},
        {"negative kerning count", [](GameFont& f) { f.broken.kerningCount = -1; }, "glyph 0 of font 0"},
        {"kerning past the end", [](GameFont& f) { f.broken.kerningCount = 0x7FFF; }, "glyph 0 of font 0"},
        {"page past the end", [](GameFont& f) { f.broken.pagePastEnd = true; }, "page entry of font 0"},
    };
    for (const Case& c : cases) {
        // Each case runs against both layouts, because the damaged field is reached through a
        // different record in each.
        for (int version : {16, 17}) {
            GameFont f = SampleFont();
            c.spoil(f);
            // Emptied every round, otherwise a message left by an earlier case could satisfy the
            // searches below.
            qvtest::CapturedOutput().clear();
            EXPECT_FALSE(Load({f}, version)) << c.what << " " << version;
            const std::string out = Out();
            EXPECT_NE(out.find("Chunk FONT at offset"), std::string::npos) << c.what << ": " << out;
            EXPECT_NE(out.find(c.message), std::string::npos) << c.what << ": " << out;
        }
    }
    // The broken font is not left in the table.
    EXPECT_EQ(Font_Get(0), nullptr);
}

} // namespace
