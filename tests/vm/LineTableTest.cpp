/*
 * Checks the lookup from a position in a text to a line number, an optional file name and the text
 * of that line. One table of cases covers positions and #line directives; the other tests cover
 * missing input, the layout and caching of the table, and how source lines are cut and re-encoded.
 * Positions count code points from zero, and for line numbers a feed already belongs to the line
 * it opens. Because tables are cached by text address, a text has to keep its address and contents
 * once it has been looked up.
 */
#include "vm/LineTable.h"

#include "Platform/MemoryManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

// The table cache is keyed by text address and never emptied, so every text
// below lives in static storage of its own.

namespace {

struct LineCase {
    const char* what;
    const char* text;
    int32_t position;
    // -1 is the answer for a position before or past the text; 0 is a real result, reached by a
    // directive without a number.
    int32_t line;
    const char* file; // expected file name, or null
};

const char kThreeLines[] = "ab\ncd\nef";
const char kDirective[] = "a\n#line main 10\nb\nc";
const char kDirectiveFirst[] = "#line main 10\nb";
const char kTwoDirectives[] = "x\n#line one.qvl 5\ny\n#line two 100\nz";
const char kUtf8[] = "\xC3\xA9\xE2\x82\xAC\nb"; // é € LF b: three code points before b
const char kLeadingFeed[] = "\nq";
const char kNoNumber[] = "a\n#line lonely\nb";

const LineCase kLineCases[] = {
    {"first line", kThreeLines, 0, 1, nullptr},
    {"end of first line", kThreeLines, 1, 1, nullptr},
    {"first line feed starts line 2", kThreeLines, 2, 2, nullptr},
    {"inside line 2", kThreeLines, 4, 2, nullptr},
    {"second line feed starts line 3", kThreeLines, 5, 3, nullptr},
    {"last character", kThreeLines, 7, 3, nullptr},
    {"past the text", kThreeLines, 8, -1, nullptr},
    {"negative position", kThreeLines, -1, -1, nullptr},
    {"before the directive", kDirective, 0, 1, nullptr},
    {"the directive's own line", kDirective, 3, 10, "main"},
    {"after the directive", kDirective, 16, 11, "main"},
    {"two lines after", kDirective, 18, 12, "main"},
    {"directive on the first line is text", kDirectiveFirst, 0, 1, nullptr},
    {"line after an ignored directive", kDirectiveFirst, 14, 2, nullptr},
    {"second directive replaces the file", kTwoDirectives, 4, 5, "one.qvl"},
    {"second directive line", kTwoDirectives, 21, 100, "two"},
    {"after the second directive", kTwoDirectives, 34, 101, "two"},
    {"positions count code points", kUtf8, 2, 2, nullptr},
    {"code point before the feed", kUtf8, 1, 1, nullptr},
    {"last code point", kUtf8, 3, 2, nullptr},
    {"text starting with a feed", kLeadingFeed, 0, 2, nullptr},
    {"directive without a number", kNoNumber, 3, 0, "lonely"},
    {"line after it", kNoNumber, 15, 1, "lonely"},
};

} // namespace

TEST(LineTable, LineNumbersAndFileNames)
{
    for (const LineCase& c : kLineCases) {
        SCOPED_TRACE(c.what);
        const CodeLinePair record{0, c.position};
        // Reset for each case, so a name left from the previous one cannot hide a lookup that sets
        // none.
        char* name = nullptr;
        EXPECT_EQ(Code_GetLineNumber(&record, c.text, &name), c.line);
        if (c.file) {
            ASSERT_NE(name, nullptr);
            EXPECT_STREQ(name, c.file);
            // The caller owns the returned name and gives it back to the memory manager.
            QV_FREE(name);
        } else {
            EXPECT_EQ(name, nullptr);
        }
        // The name is optional.
        EXPECT_EQ(Code_GetLineNumber(&record, c.text), c.line);
    }
}

TEST(LineTable, MissingRecordOrText)
{
    static const char text[] = "a\nb";
    const CodeLinePair record{0, 0};
    EXPECT_EQ(Code_GetLineNumber(nullptr, text), -1);
    EXPECT_EQ(Code_GetLineNumber(&record, nullptr), -1);
    EXPECT_STREQ(Code_GetSourceLine(nullptr, text), "<unknown source line>");
    EXPECT_STREQ(Code_GetSourceLine(&record, nullptr), "<unknown source line>");
}

TEST(LineTable, TableIsBuiltOnceAndHasASentinel)
{
    static const char text[] = "one\ntwo\n\xC3\xA9";
    const LineTable* first = Code_GetLineTable(text);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Code_GetLineTable(text), first);
    const CodeLinePair record{0, 5};
    EXPECT_EQ(Code_GetLineNumber(&record, text), 2);
    EXPECT_EQ(Code_GetLineTable(text), first);

    EXPECT_EQ(first->lineCount, 3);
    EXPECT_EQ(first->textLength, 10);
    // The sentinel sits one past the last real line: its position is the text's length in code
    // points, while textLength counts bytes. Here é makes that 9 against 10.
    const LineTableEntry& sentinel = first->entries[first->lineCount];
    EXPECT_EQ(sentinel.position, 9); // code points
    EXPECT_EQ(sentinel.line, 3);
    EXPECT_EQ(first->entries[1].position, 3);
    EXPECT_EQ(first->entries[2].position, 7);
}

TEST(LineTable, TextsSharingAnAddressHashKeepTheirOwnTables)
{
    // Both texts lie in one 256-byte block, so (address >> 8) + 1 is equal.
    alignas(256) static char block[256];
    strcpy(block, "a\nb");
    strcpy(block + 64, "x\ny\nz");
    const CodeLinePair record{0, 4};
    // Position 4 lies past the three characters of the first text but on z in the second, so a
    // table taken from the wrong text would change both answers.
    EXPECT_EQ(Code_GetLineNumber(&record, block), -1);
    EXPECT_EQ(Code_GetLineNumber(&record, block + 64), 3);
    EXPECT_NE(Code_GetLineTable(block), Code_GetLineTable(block + 64));
}

TEST(LineTable, SourceLines)
{
    static const char text[] = "first\n  second line\nthird";
    struct Case {
        int32_t position;
        const char* line;
    } const cases[] = {
        {0, "first"}, {4, "first"}, {5, "first"}, // the feed ends the line it follows
        {6, "  second line"}, {19, "  second line"}, {20, "third"}, {24, "third"}, {99, "third"},
    };
    // Unlike the line number lookup, a position past the end is not refused: 99 yields the last
    // line.
    for (const Case& c : cases) {
        const CodeLinePair record{0, c.position};
        EXPECT_STREQ(Code_GetSourceLine(&record, text), c.line) << c.position;
    }
}

TEST(LineTable, LongSourceLinesAreCutAfterTheCharacterReaching255Bytes)
{
    static std::string ascii = std::string(300, 'a') + "\nnext";
    // The literals are joined at run time because a c directly after \xA9 would be read as another
    // hex digit.
    static std::string wide = std::string(254, 'b') + "\xC3\xA9" + "ccc";
    const CodeLinePair start{0, 0};
    EXPECT_EQ(std::string(Code_GetSourceLine(&start, ascii.c_str())), std::string(255, 'a'));
    // The two-byte character that crosses 255 is kept whole.
    EXPECT_EQ(std::string(Code_GetSourceLine(&start, wide.c_str())), std::string(254, 'b') + "\xC3\xA9");
}

TEST(LineTable, SourceLinesAreReencoded)
{
    // A stray continuation byte decodes as the lead of a two-byte sequence
    // and is written back in its regular form.
    static const char text[] = "\x80" "A-z";
    // 0x80 gives no lead bits and A (0x41) gives its low six, 000001, so the pair becomes code
    // point 1 and only "-z" follows.
    const CodeLinePair record{0, 0};
    EXPECT_STREQ(Code_GetSourceLine(&record, text), "\x01-z");
}
