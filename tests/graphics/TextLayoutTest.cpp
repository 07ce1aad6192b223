// Text layout over a monospaced test font (advance 10, line height 20):
// line breaks, wrapping, the paragraph splitter's wrap modes and alignment,
// measuring, glyph lookup with its fallback, kerning and UTF-8 decoding.
#include <gtest/gtest.h>

#include <limits>

#include "graphics/fonts/Font.h"
#include "graphics/fonts/TextLayout.h"
#include "tests/graphics/FontFixture.h"

using namespace fonttest;

namespace {

using Texts = std::vector<std::string>;

TEST_F(FontTest, SplitLinesBreaksAndWraps)
{
    struct Case {
        const char* text;
        int32_t width;
        Texts lines;
    };
    const Case cases[] = {
        {"ab\r\ncd", -1, {"ab", "cd"}},
        {"ab\n\rcd", -1, {"ab", "cd"}},
        {"ab\n\ncd", -1, {"ab", "", "cd"}},
        {"ab\r\rcd", -1, {"ab", "", "cd"}},
        {"ab\n", -1, {"ab"}},
        {"", -1, {}},
        {"ab\r\ncd", 1000, {"ab", "cd"}},
        // aa, space and one b fit in 40: the word bb moves down whole.
        {"aa bb", 40, {"aa", "bb"}},
        // A word wider than the width stays whole.
        {"abcdefgh", 30, {"abcdefgh"}},
        {"abcdefgh ab", 30, {"abcdefgh", "ab"}},
        // The break's one space is used up and trailing spaces are cut.
        {"ab  cd", 30, {"ab", "cd"}},
        {"ab cd ef", 55, {"ab cd", "ef"}},
    };
    for (const Case& c : cases) {
        StringList list;
        Text_SplitLines(c.text, c.width, &list);
        EXPECT_EQ(Lines(list), c.lines) << c.text << " / " << c.width;
    }
}

TEST_F(FontTest, SplitLinesReportsAWidthNothingFitsIn)
{
    StringList list;
    Text_SplitLines("ab\ncd", 0, &list);
    EXPECT_TRUE(list.lines.empty());
    const std::string log = Out();
    EXPECT_NE(log.find("string \"ab\ncd\" with width 0 - unable to fit\ncallstack - "), std::string::npos) << log;
    // Lines made before the one that does not fit stay.
    Text_SplitLines("\nab", 0, &list);
    EXPECT_EQ(Lines(list), Texts({""}));
}

TEST_F(FontTest, SplitLinesExtWrapsByWordsOrLetters)
{
    struct Case {
        const char* text;
        float wrap;
        bool wrapFlag;
        int32_t mode;
        Texts lines;
        std::vector<float> widths;
    };
    const Case cases[] = {
        {"abcdefgh", 30, true, 1, {"abc", "def", "gh"}, {30, 30, 20}},
        {"abcdefgh", 30, true, 0, {"abcdefgh"}, {80}},
        {"ab cd ef", 50, true, 0, {"ab cd", "ef"}, {50, 20}},
        {"ab   cd", 1000, true, 0, {"ab cd"}, {50}},
        {"ab abcdefgh", 30, true, 1, {"ab", "abc", "def", "gh"}, {20, 30, 30, 20}},
        {"ab\nabcd", 0, false, 0, {"ab", "abcd"}, {20, 40}},
        {"  ab\n\ncd", 1000, true, 0, {"ab", "cd"}, {20, 20}},
    };
    for (const Case& c : cases) {
        StringList list;
        float widest = -1, height = -1;
        Text_SplitLinesExt(c.text, &list, c.wrap, 1000, 0, c.wrapFlag, c.mode, 0, 0, 0, &widest, &height);
        EXPECT_EQ(Lines(list), c.lines) << c.text;
        std::vector<float> widths;
        for (const TextLine& l : list.lines) widths.push_back(l.width);
        EXPECT_EQ(widths, c.widths) << c.text;
    }
}

TEST_F(FontTest, SplitLinesExtPlacesLinesAndParagraphs)
{
    StringList list;
    float widest = 0, height = 0;
    // Three spaces: one line advance plus the paragraph spacing, no line.
    Text_SplitLinesExt("   ", &list, 100, 1000, 0, true, 0, 0, 3, 7, &widest, &height);
    EXPECT_TRUE(list.lines.empty());
    EXPECT_EQ(height, 20.0f);

    // Line spacing 3, paragraph spacing 7; valign middle in a box of 200.
    Text_SplitLinesExt("ab cd ef\ngh", &list, 50, 200, 1u << 8, true, 0, 0, 3, 7, &widest, &height);
    ASSERT_EQ(Lines(list), Texts({"ab cd", "ef", "gh"}));
    // y: 0, 23, then 46 + 7 = 53; ends at 76 + 7; block 83 - 3 - 7 = 73;
    // free 127, half 63.5.
    EXPECT_EQ(height, 73.0f);
    EXPECT_EQ(widest, 50.0f);
    EXPECT_EQ(list.lines[0].y, 63.5f);
    EXPECT_EQ(list.lines[1].y, 86.5f);
    EXPECT_EQ(list.lines[2].y, 116.5f);
    EXPECT_FALSE(list.lines[0].lastOfParagraph);
    EXPECT_TRUE(list.lines[1].lastOfParagraph);
    EXPECT_TRUE(list.lines[2].lastOfParagraph);

    // Justified against the wrap width: only lines inside a paragraph with
    // more than one word get a gap.
    Text_SplitLinesExt("ab cd ef gh", &list, 60, 0, 3, true, 0, 0, 0, 0, &widest, &height);
    ASSERT_EQ(Lines(list), Texts({"ab cd", "ef gh"}));
    EXPECT_EQ(list.lines[0].gap, 10.0f);
    EXPECT_EQ(list.lines[1].gap, 0.0f);

    // Centre and right without wrapping: against the widest line.
    Text_SplitLinesExt("ab\nabcd", &list, 0, 0, 1, false, 0, 0, 0, 0, &widest, &height);
    EXPECT_EQ(list.lines[0].x, 10.0f);
    EXPECT_EQ(list.lines[1].x, 0.0f);
    Text_SplitLinesExt("ab\nabcd", &list, 0, 0, 2, false, 0, 0, 0, 0, &widest, &height);
    EXPECT_EQ(list.lines[0].x, 20.0f);
    EXPECT_EQ(height, 40.0f);
}

TEST_F(FontTest, MeasuringUsesTheCurrentFont)
{
    EXPECT_EQ(Text_Height("", -1, -1), 0);
    EXPECT_EQ(Text_Height("a\nb", -1, -1), 40);
    EXPECT_EQ(Text_Height("a\nb\nc", 5, -1), 30);
    EXPECT_EQ(Text_Height("a\nb", 2147483647, -1), 2147483647);
    EXPECT_EQ(Text_Width("ab\nabcd", -1), 40);
    EXPECT_EQ(Text_Width("ab cd", 30), 20);
    font->scaleX = 1.5f;
    font->scaleY = 0.5f;
    // 15, then 30: integer steps.
    EXPECT_EQ(Text_Width("ab", -1), 30);
    EXPECT_EQ(Text_Height("a\nb", -1, -1), 20);
    const uint32_t line[] = {'a', 'b', 'c', 0};
    EXPECT_EQ(font->TextWidth(line, 2.5f), 49); // 15 -> 17 -> 32 -> 34 -> 49
    EXPECT_FLOAT_EQ(Font_TextWidthCount(line, 3, 2.5f), 50.0f);
    // A font scale that is not a number measures nothing; one past the range
    // saturates (neither is an undefined conversion).
    font->scaleX = font->scaleY = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(font->TextWidth(line, 2.5f), 0);
    EXPECT_EQ(Text_Height("a", -1, -1), 0);
    font->scaleX = font->scaleY = 1e30f;
    EXPECT_EQ(font->TextWidth(line, 0.0f), 2147483647);
    EXPECT_EQ(Text_Height("a", -1, -1), 2147483647);

    // Measuring with a font index: the previous font comes back.
    float w = 0, h = 0;
    font->scaleX = font->scaleY = 1.0f;
    g_CurrentFont = -1;
    Font_SelectCurrent();
    Text_MeasureWithFont("ab\nabc", index, 0, 0, 0, &w, &h);
    EXPECT_EQ(w, 30.0f);
    EXPECT_EQ(h, 40.0f);
    EXPECT_EQ(g_CurrentFont, -1);
    EXPECT_EQ(g_CurrentFontPtr, Font_Default());
}

TEST_F(FontTest, GlyphLookupFallsBackToTheMissingGlyphBox)
{
    // Without U+25AF: nothing, and no endless lookup of U+25AF itself.
    EXPECT_EQ(font->GetGlyph('z', false), nullptr);
    EXPECT_EQ(font->GetGlyph(0x25AF, false), nullptr);
    EXPECT_EQ(font->GetKernedAdvance(-1, 'z'), 0);

    std::vector<GlyphSpec> specs = MonoSpecs();
    specs.push_back({0x25AF, 0, 0, 6, 6, 7, 0, 0, {}});
    CFont* boxed = MakeFont(specs, 20);
    ASSERT_NE(boxed->GetGlyph('z', false), nullptr);
    EXPECT_EQ(boxed->GetGlyph('z', false)->ch, 0x25AF);
    // Above U+FFFF never matches (a 16-bit char must not match 0x125AF).
    EXPECT_EQ(boxed->GetGlyph(0x10061, false)->ch, 0x25AF);
    EXPECT_EQ(boxed->GetGlyph('a', false)->ch, 'a');
    Font_Add(boxed);
}

TEST_F(FontTest, KerningIsKeyedByThePreviousCharacter)
{
    std::vector<GlyphSpec> specs = MonoSpecs();
    specs[2].kerning = {{'a', -3}, {'c', 2}, {'h', -1}}; // b after a, c, h
    CFont* kerned = MakeFont(specs, 20);
    const int32_t k = Font_Add(kerned);
    EXPECT_EQ(kerned->GetKernedAdvance('a', 'b'), 7);
    EXPECT_EQ(kerned->GetKernedAdvance('c', 'b'), 12);
    EXPECT_EQ(kerned->GetKernedAdvance('h', 'b'), 9);
    EXPECT_EQ(kerned->GetKernedAdvance('d', 'b'), 10);
    EXPECT_EQ(kerned->GetKernedAdvance(-1, 'b'), 10);
    g_CurrentFont = k;
    EXPECT_EQ(Text_Width("ab", -1), 17);
    EXPECT_EQ(Text_Width("ba", -1), 20);

    // Previous characters from U+8000 are stored as negative 16-bit values.
    specs = MonoSpecs();
    specs.push_back({0x9000, 0, 0, 4, 4, 10, 0, 0, {}});
    specs[3].kerning = {{int16_t(0x9000), 4}, {int16_t(-1), 9}, {'a', 1}}; // c
    CFont* high = MakeFont(specs, 20);
    Font_Add(high);
    EXPECT_EQ(high->GetKernedAdvance(0x9000, 'c'), 14);
    EXPECT_EQ(high->GetKernedAdvance('a', 'c'), 11);
    // The start of a run matches no pair, not even one keyed 0xFFFF.
    EXPECT_EQ(high->GetKernedAdvance(-1, 'c'), 10);
    EXPECT_EQ(high->GetKernedAdvance(0xFFFF, 'c'), 19);
}

TEST(TextDecode, UTF8StopsAtTheTerminator)
{
    struct Case {
        const char* text;
        std::vector<uint32_t> codes;
    };
    const Case cases[] = {
        {"a\xC3\xA9", {'a', 0xE9}},
        {"\xE2\x96\xAF", {0x25AF}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        // Sequences cut by the end of the text decode nothing more.
        {"a\xC3", {'a'}},
        {"a\xE2\x96", {'a'}},
        {"\xF0\x9F\x98", {}},
        // Continuation bytes are not checked otherwise.
        {"\xC3" "A", {0xC1}},
    };
    for (const Case& c : cases) EXPECT_EQ(Text_DecodeUTF8(c.text), c.codes) << c.text;
    EXPECT_TRUE(Text_DecodeUTF8(nullptr).empty());
}

TEST(TextDecode, WhitespaceSet)
{
    for (uint32_t c : {0x0u, 0x9u, 0xAu, 0xDu, 0x20u, 0x85u, 0x1680u, 0x180Eu, 0x2000u, 0x2006u, 0x2008u, 0x200Du,
                       0x2028u, 0x2029u, 0x205Fu, 0x3000u})
        EXPECT_TRUE(Text_IsWhitespace(c)) << std::hex << c;
    for (uint32_t c : {0x8u, 0xEu, 0xA0u, 0x2007u, 0x200Eu, 0x202Fu, uint32_t('a')}) EXPECT_FALSE(Text_IsWhitespace(c)) << std::hex << c;
}

} // namespace
