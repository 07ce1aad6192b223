/*
 * Pins down the exact behaviour of the UTF-8 functions, the MurmurHash3 function and
 * StringBuilder, including results a strict decoder would refuse, such as overlong forms and
 * surrogates. Most tests walk a table of inputs and expected values; the round-trip, length and
 * whitespace tests also sweep whole ranges and compare with a simpler computation. Texts are often
 * placed in HeapText blocks, so that a read past the terminator leaves the allocation and shows up
 * under the sanitizer. The StringBuilder tests read and set its fields directly, because capacity
 * and length are part of what they check.
 */
#include "Platform/StringBuilder.h"
#include "Platform/UTF8.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <memory>
#include <set>
#include <string>

namespace {

// Text copied into a heap block of exactly its size plus the terminator, so
// that the sanitizer build catches any read outside it.
struct HeapText {
    // Copies by size rather than up to a zero byte, so the block matches the given bytes whatever
    // they contain.
    explicit HeapText(const std::string& bytes)
        : size(bytes.size())
        , data(new char[bytes.size() + 1])
    {
        memcpy(data.get(), bytes.data(), bytes.size());
        data[bytes.size()] = '\0';
    }
    // Hands out a writable pointer even from a const object, so one text can feed both the char*
    // and the const char* overloads.
    char* get() const { return data.get(); }
    size_t size;
    std::unique_ptr<char[]> data;
};

// One decoding example: the input, the value expected from it, and how far the read pointer must
// move.
struct DecodeCase {
    const char* name;
    std::string bytes;
    uint32_t codePoint;
    // Equals the byte count except for the empty text, where it is 1 because reading the
    // terminator steps over it.
    size_t consumed;
};

// The case's name stands for its value in test listings: the default dump
// of the struct's bytes holds a pointer that changes with every build.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class UTF8DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Peek must give the same value as Get but leave the pointer alone, so it runs first and the
// pointer is compared with the start before Get moves it.
TEST_P(UTF8DecodeTest, GetAndPeekFollowTheLeadByteRule)
{
    const DecodeCase& c = GetParam();
    // Test listings name the case, never its bytes.
    EXPECT_EQ(::testing::PrintToString(c), c.name);
    HeapText text(c.bytes);

    const char* p = text.get();
    EXPECT_EQ(UTF8_PeekChar(p), c.codePoint);
    EXPECT_EQ(p, text.get());
    EXPECT_EQ(UTF8_GetChar(p), c.codePoint);
    EXPECT_EQ(static_cast<size_t>(p - text.get()), c.consumed);

    // The overload taking a writable pointer must decode and advance just like the const one.
    char* q = text.get();
    EXPECT_EQ(UTF8_GetChar(q), c.codePoint);
    EXPECT_EQ(q, text.get() + c.consumed);

    // A sequence cut short stops at the terminator, which the next read sees.
    if (c.consumed == c.bytes.size() && !c.bytes.empty()) {
        // The empty text is excluded because p already stands one past its terminator there,
        // outside the block.
        EXPECT_EQ(UTF8_PeekChar(p), 0u);
    }
}

// The lead byte alone picks the length, and following bytes give their low six bits unchecked: C3
// 41 is (3 << 6) | 1 = 0xC1. Lead A1 has bit 5 set, so it takes three bytes: 0x1000 | 0x40 | 1 =
// 0x1041. Bytes missing at the end count as zero bits while the pointer stops at the terminator,
// so E2 82 gives 0x2000 | 0x80 = 0x2080 with two bytes consumed.
INSTANTIATE_TEST_SUITE_P(Table, UTF8DecodeTest,
    ::testing::Values(
        DecodeCase {"Terminator", "", 0, 1},
        DecodeCase {"Ascii", "A", 0x41, 1},
        DecodeCase {"TwoBytes", "\xC3\xA9", 0xE9, 2},
        DecodeCase {"ThreeBytes", "\xE2\x82\xAC", 0x20AC, 3},
        DecodeCase {"FourBytes", "\xF0\x9F\x98\x80", 0x1F600, 4},
        DecodeCase {"LargestFourByteLead", "\xF7\xBF\xBF\xBF", 0x1FFFFF, 4},
        DecodeCase {"StrayContinuationIsTwoByteLead", "\x80" "A", 0x01, 2},
        DecodeCase {"StrayContinuationWithBit5IsThreeByteLead", "\xA1\x81\x81", 0x1041, 3},
        DecodeCase {"FFIsThreeByteLead", "\xFF\x81\x82", 0xF042, 3},
        DecodeCase {"F8IsThreeByteLead", "\xF8\x80\x80", 0x8000, 3},
        DecodeCase {"OverlongAccepted", "\xC0\xAF", 0x2F, 2},
        DecodeCase {"SurrogateAccepted", "\xED\xA0\x80", 0xD800, 3},
        DecodeCase {"FollowingByteNotChecked", "\xC3\x41", 0xC1, 2},
        DecodeCase {"CutTwoByte", "\xC3", 0xC0, 1},
        DecodeCase {"CutThreeByteAfterLead", "\xE2", 0x2000, 1},
        DecodeCase {"CutThreeByte", "\xE2\x82", 0x2080, 2},
        DecodeCase {"CutFourByteAfterLead", "\xF4", 0x100000, 1},
        DecodeCase {"CutFourByteAfterTwo", "\xF4\x8F", 0x10F000, 2},
        DecodeCase {"CutFourByte", "\xF0\x9F\x98", 0x1F600, 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UTF8Test, EncodeGivesTheTableBytes)
{
    // Code point 0 encodes as one zero byte, so its expected text is built with an explicit
    // length; a plain literal would come out empty.
    struct Case {
        uint32_t cp;
        std::string bytes;
    } cases[] = {
        {0x00, std::string(1, '\0')},
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD800, "\xED\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
        {0x3FFFFF, "\xF7\xBF\xBF\xBF"}, // bits above bit 20 dropped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cp);
        char buffer[8];
        // The filler makes any byte written beyond the sequence visible: buffer[count] must still
        // hold 0x55 afterwards.
        memset(buffer, 0x55, sizeof(buffer));
        const uint8_t count = UTF8_EncodeChar(buffer, c.cp);
        ASSERT_EQ(count, c.bytes.size());
        EXPECT_EQ(std::string(buffer, count), c.bytes);
        EXPECT_EQ(buffer[count], 0x55) << "no terminator is written";

        // PutChar must write the same bytes as EncodeChar and leave the pointer just behind them,
        // ready for the next character.
        char* p = buffer;
        UTF8_PutChar(p, c.cp);
        EXPECT_EQ(p, buffer + count);
        EXPECT_EQ(std::string(buffer, count), c.bytes);
    }
}

TEST(UTF8Test, EveryCodePointRoundTrips)
{
    char buffer[8];
    // 0x1FFFFF is the largest value the 21 payload bits of a four-byte sequence can hold.
    // Surrogates are included, since neither direction rejects them.
    for (uint32_t cp = 1; cp <= 0x1FFFFF; ++cp) {
        char* end = buffer;
        UTF8_PutChar(end, cp);
        *end = '\0';
        const char* p = buffer;
        const uint32_t decoded = UTF8_GetChar(p);
        // A plain check with a return stops at the first bad code point instead of reporting up to
        // two million. Comparing p with end also catches a decoder that gets the value right but
        // the length wrong.
        if (decoded != cp || p != end) {
            ADD_FAILURE() << "code point " << std::hex << cp << " decoded as " << decoded;
            return;
        }
    }
}

// Reference count for the length tests: each byte not of the form 10xxxxxx counts as one, so stray
// lead bytes count and stray continuation bytes do not.
int32_t NaiveLength(const char* s)
{
    int32_t n = 0;
    for (; *s; ++s)
        n += (static_cast<unsigned char>(*s) & 0xC0) != 0x80;
    return n;
}

TEST(UTF8Test, LengthCountsCodePoints)
{
    EXPECT_EQ(UTF8_Length(""), 0);
    EXPECT_EQ(UTF8_Length("a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), 4); // a, e-acute, euro, U+1F600
    EXPECT_EQ(UTF8_Length("\x80\x80\x80"), 0); // only continuation bytes
    EXPECT_EQ(UTF8_Length("\xFF\xFE"), 2);
}

TEST(UTF8Test, LengthAgreesWithByteCountAtEveryAlignmentAndSize)
{
    // A pattern mixing ASCII, lead and continuation bytes (including 0x80,
    // 0xBF, 0xC0 and 0xFF at word boundaries).
    const std::string pattern = "a\xC3\xA9" "b\xE2\x82\xAC\xF0\x9F\x98\x80\x80\xBF\xC0\xFFz\x7F";
    std::string source;
    // Six copies of the 17-byte pattern give 102 bytes. As 17 is one more than 16, each copy
    // starts one byte later within an 8-byte word, which moves the special bytes across word
    // boundaries.
    while (source.size() < 96)
        source += pattern;
    // With the buffer aligned, the offset below is the true misalignment of the text, and 0 to 7
    // covers each position in an 8-byte word.
    alignas(16) char buffer[128];
    for (size_t offset = 0; offset < 8; ++offset) {
        for (size_t length = 0; length + offset < sizeof(buffer) - 1 && length <= 96; ++length) {
            // The bytes behind the terminator are set to a countable character, so a count that
            // runs past the end comes out too large.
            memset(buffer, 'x', sizeof(buffer));
            memcpy(buffer + offset, source.data(), length);
            buffer[offset + length] = '\0';
            ASSERT_EQ(UTF8_Length(buffer + offset), NaiveLength(buffer + offset))
                << "offset " << offset << " length " << length;
        }
    }
    // Exact-size heap blocks: the word reads must stay clean under the sanitizer.
    for (size_t length = 0; length <= 40; ++length) {
        // The cut may fall inside a sequence; both counts look at single bytes, so they must still
        // agree.
        HeapText text(source.substr(0, length));
        EXPECT_EQ(UTF8_Length(text.get()), NaiveLength(text.get()));
    }
}

struct CompareCase {
    std::string a;
    std::string b;
    int32_t expected;
};

// Case is folded only to decide equality; the result is the difference of the original values. "B"
// against "a" gives 66 - 97 = -31, while the lowered letters would give +1. A text that ends first
// counts as 0 there, so "abc" against "ab" gives 99.
TEST(UTF8Test, CompareIgnoresCaseAndReturnsTheCodePointDifference)
{
    const CompareCase cases[] = {
        {"ABC", "abc", 0},
        {"abc", "abc", 0},
        {"", "", 0},
        {"a", "b", -1},
        {"abc", "ab", 99},
        {"ab", "abc", -99},
        {"", "a", -97},
        {"B", "a", 'B' - 'a'}, // the unlowered values
        {"a\xC3\xA9", "a\xC3\xA8", 1},
        {"\xF0\x9F\x98\x81", "\xF0\x9F\x98\x80", 1},
        {"\xE2\x82", "\xE2\x82\xAC", -0x2C}, // cut sequence on one side
    };
    for (const CompareCase& c : cases) {
        HeapText a(c.a), b(c.b);
        EXPECT_EQ(UTF8_Compare(a.get(), b.get()), c.expected) << "'" << c.a << "' vs '" << c.b << "'";
    }
}

TEST(UTF8Test, CompareLowersUnderTheCurrentLocaleUpToFFFF)
{
    // Copied into a string because a later setlocale call may overwrite the text it returned.
    const std::string saved = setlocale(LC_CTYPE, nullptr);
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    // The C locale lowers ASCII only.
    EXPECT_EQ(UTF8_Compare("\xC3\x89" "cole", "\xC3\xA9" "cole"), 0xC9 - 0xE9);
    if (setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        // The skip leaves the test at once, so the locale has to be put back first.
        setlocale(LC_CTYPE, saved.c_str());
        GTEST_SKIP() << "no UTF-8 locale";
    }
    EXPECT_EQ(UTF8_Compare("\xC3\x89" "COLE", "\xC3\xA9" "cole"), 0); // E-acute
    EXPECT_EQ(UTF8_Compare("\xD0\x96", "\xD0\xB6"), 0);                // Cyrillic Zhe
    // Deseret capital and small long I: above U+FFFF, compared as they are.
    EXPECT_EQ(UTF8_Compare("\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"), 0x10400 - 0x10428);
    // The locale belongs to the whole process, so leaving it changed would affect tests that run
    // later.
    setlocale(LC_CTYPE, saved.c_str());
}

TEST(UTF8Test, CompareNComparesAtMostNCodePointsCaseSensitively)
{
    struct Case {
        std::string a;
        std::string b;
        // Counts code points, not bytes: with n = 1 the two-byte e-acute is compared whole and the
        // differing second character is not reached. Values below 1 act like 1, and a large n
        // stops at the terminator.
        int32_t n;
        int32_t expected;
    } cases[] = {
        {"abcX", "abcY", 3, 0},
        {"abcX", "abcY", 4, -1},
        {"abcX", "abcY", 100, -1},
        {"abc", "abc", 100, 0},
        {"abc", "Abc", 3, 'a' - 'A'},
        {"ab", "abc", 5, -'c'},
        {"xa", "xb", 0, 0},   // 0 still compares the first code point
        {"a", "b", 0, -1},
        {"a", "b", -5, -1},
        {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA8", 1, 0},
        {"\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA8", 2, 1},
    };
    for (const Case& c : cases) {
        HeapText a(c.a), b(c.b);
        EXPECT_EQ(UTF8_CompareN(a.get(), b.get(), c.n), c.expected) << "'" << c.a << "' vs '" << c.b << "' n=" << c.n;
    }
}

// The later of the two characters wins, whichever parameter names it: in the first case the
// backslash at 7 beats the slash at 3. Passing the same character twice searches for just one.
TEST(UTF8Test, ReverseFindFindsTheLastOfTwoCodePoints)
{
    struct Case {
        std::string text;
        char c1;
        char c2;
        long expected; // byte offset, -1 for none
    } cases[] = {
        {"dir/sub\\file.txt", '\\', '/', 7},
        {"dir\\sub/file.txt", '\\', '/', 7},
        {"archive.tar.gz", '.', '.', 11},
        {"name", '.', '.', -1},
        {"", '.', '.', -1},
        {"/", '/', '/', 0},
        {"name", '\0', '\0', 4}, // the terminator is found
        {"\xC3\xA9/x", '/', '/', 2},
        // U+00C0 is C3 80; read from its second byte, 80 6F would decode as '/'.
        {"dir\xC3\x80o", '/', '/', -1},
        {"a/\xC3\x80o", '/', '/', 1},
        // Stray continuation bytes at the start: never step before the text.
        {"\x80\x80x", '/', '/', -1},
        // Overlong '/' decodes as '/'.
        {"a\xC0\xAF" "b", '/', '/', 1},
        // Sign-extended search characters cannot match a lead byte.
        {"\xC3\xA9", static_cast<char>(0xC3), static_cast<char>(0xC3), -1},
    };
    for (const Case& c : cases) {
        HeapText text(c.text);
        // The cast selects the const overload; the writable one is called below and must return
        // the same position.
        const char* found = UTF8_ReverseFind(static_cast<const char*>(text.get()), c.c1, c.c2);
        const long offset = found ? static_cast<long>(found - text.get()) : -1;
        EXPECT_EQ(offset, c.expected) << "'" << c.text << "'";
        char* mutableFound = UTF8_ReverseFind(text.get(), c.c1, c.c2);
        EXPECT_EQ(mutableFound, found);
    }
}

TEST(UTF8Test, WhitespaceIsExactlyThe31CodePoints)
{
    const std::set<uint32_t> expected = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x180E, 0x2000,
        0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x200B, 0x200C, 0x200D,
        0x2028, 0x2029, 0x202F, 0x205F, 0x2060, 0x3000, 0xFEFF};
    // A set drops duplicates silently, so this catches a value typed twice in the list above.
    ASSERT_EQ(expected.size(), 31u);
    std::set<uint32_t> found;
    char buffer[8];
    // Each code point is encoded first because the function under test takes text. Comparing the
    // complete sets reveals both missing and surplus whitespace.
    for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        char* end = buffer;
        UTF8_PutChar(end, cp);
        *end = '\0';
        if (UTF8_IsWhitespace(buffer))
            found.insert(cp);
    }
    EXPECT_EQ(found, expected);
    // Only the first character decides; the x behind the no-break space does not matter.
    EXPECT_TRUE(UTF8_IsWhitespace("\xC2\xA0x"));
    EXPECT_FALSE(UTF8_IsWhitespace("\x1F"));
    EXPECT_FALSE(UTF8_IsWhitespace("\xE2\x80\x8E")); // U+200E
    EXPECT_FALSE(UTF8_IsWhitespace(""));
}

// The lengths exercise whole four-byte blocks ("test") as well as tails of one byte ("a") and
// three bytes ("foo").
TEST(UTF8Test, MurmurHash3ReferenceVectors)
{
    struct Case {
        const char* text;
        uint32_t hash;
    } cases[] = {
        {"", 0},
        {"a", 0x3c2569b2},
        {"hello", 0x248bfa47},
        {"The quick brown fox jumps over the lazy dog", 0x2e4ff723},
        {"test", 0xba6bd213},
        {"foo", 0xf6a5c420},
        {"Hello, world!", 0xc0363e43},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MurmurHash3_x86_32(c.text), c.hash) << "'" << c.text << "'";
        // The overload with an explicit length must agree with the one that finds the terminator
        // itself.
        EXPECT_EQ(MurmurHash3_x86_32(c.text, strlen(c.text)), c.hash);
    }
}

// The smallest int32_t is the delicate case, since its magnitude does not fit the type. It is
// spelled -2147483647 - 1 because 2147483648 is not an int literal.
TEST(StringBuilderTest, AppendIntWritesDecimalText)
{
    struct Case {
        int32_t value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-7, "-7"},
        {10, "10"},
        {1000000, "1000000"},
        {2147483647, "2147483647"},
        {-2147483647 - 1, "-2147483648"},
    };
    for (const Case& c : cases) {
        StringBuilder builder;
        builder.AppendInt(c.value);
        EXPECT_STREQ(builder.Text(), c.text);
        // The length leaves out the terminator, which must still be present right behind the
        // digits.
        EXPECT_EQ(builder.m_length, static_cast<int32_t>(strlen(c.text)));
        EXPECT_EQ(builder.m_text[builder.m_length], '\0');
    }
    StringBuilder chained;
    chained.Append("x=").AppendInt(-2147483647 - 1).Append(",").AppendInt(42);
    EXPECT_STREQ(chained.Text(), "x=-2147483648,42");
    // 2 for "x=", 11 for the number, 1 for the comma and 2 for "42".
    EXPECT_EQ(chained.m_length, 16);
}

// Room is needed for length + n + 1 bytes. With capacity 16 and length 10, n = 5 needs exactly 16
// and fits, while n = 6 needs 17 and grows to 24. If half as much again is too little, the growth
// starts from n + length instead: (18 + 40) x 1.5 = 87.
TEST(StringBuilderTest, ReserveGrowsByHalfAndAlwaysLeavesRoomForTheTerminator)
{
    struct Case {
        int32_t capacity;
        int32_t length;
        int32_t n;
        int32_t expectedCapacity;
    } cases[] = {
        {0, 0, 10, 15},  // 1.5 x n
        {16, 10, 5, 16}, // fits: no change
        {16, 10, 6, 24}, // 1.5 x capacity
        {4, 0, 20, 30},  // 1.5 x (n + length)
        {20, 18, 40, 87},
        // The bare growth rules would leave no byte for the terminator here.
        {4, 3, 3, 9},  // 1.5 x 4 = 6 = n + length: grows to 1.5 x 6
        {0, 0, 1, 2},  // 1.5 x 1 truncates to 1
        {0, 0, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.capacity << "/" << c.length << " reserve " << c.n);
        StringBuilder builder;
        if (c.capacity > 0) {
            // Asking for one less than the capacity allows for the terminator, so the real block
            // holds at least c.capacity bytes before the record is lowered to that number.
            builder.Reserve(c.capacity - 1);
            ASSERT_GE(builder.m_capacity, c.capacity) << "setup";
            // Set the record to the case's capacity (the block is at least that big).
            builder.m_capacity = c.capacity;
            memset(builder.m_text, 'y', static_cast<size_t>(c.length));
            builder.m_text[c.length] = '\0';
            builder.m_length = c.length;
        }
        char* end = builder.Reserve(c.n);
        ASSERT_NE(end, nullptr);
        EXPECT_EQ(builder.m_capacity, c.expectedCapacity);
        // The general rule behind the exact numbers: n bytes must fit after the text with one left
        // for the terminator.
        EXPECT_GE(builder.m_capacity - builder.m_length - 1, c.n);
        // Reserve returns the place where the next text goes, which is the current end, possibly
        // in a moved block.
        EXPECT_EQ(end, builder.m_text + builder.m_length);
        EXPECT_EQ(std::string(builder.m_text), std::string(static_cast<size_t>(c.length), 'y'));
        // Fill all reserved bytes and the terminator: the sanitizer build
        // checks they are inside the block.
        memset(end, 'z', static_cast<size_t>(c.n));
        end[c.n] = '\0';
    }
}

TEST(StringBuilderTest, FreeZeroesTheRecord)
{
    StringBuilder builder;
    builder.Append("hello");
    builder.Free();
    EXPECT_EQ(builder.m_text, nullptr);
    EXPECT_EQ(builder.m_capacity, 0);
    EXPECT_EQ(builder.m_length, 0);
    // A freed builder must work again like a new one, allocating afresh from the zeroed fields.
    builder.Append("again");
    EXPECT_STREQ(builder.Text(), "again");
}

} // namespace
