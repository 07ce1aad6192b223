/*
 * Runs the string builtins by name through the function table and checks their results, the errors
 * they report and the lines they log. The fixture refills the table for every test and redirects
 * errors, output and the character locale, then puts them back. A test builds an Args that owns
 * the argument values, Call runs the builtin, and Result or FreeArrayResult releases what comes
 * back. Reported errors collect in a global list that Message() empties, so a check sees what was
 * reported since the one before. Text positions count code points from 1, except in the byte
 * builtins, while array offsets count from 0.
 */
#include "vm/StringBuiltins.h"

#include "CallbackRecorder.h"

#include "Platform/ErrorHook.h"
#include "Platform/OutputChannel.h"
#include "Platform/StringBuilder.h"
#include "tests/vm/TestSupport.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Filled by RecordMessage through the error hook and emptied by SetUp and Message(). An entry that
// no check has read stays here and spoils the next Message() comparison in the same test.
std::vector<std::string> g_messages;
void RecordMessage(const VMErrorReport& r) { g_messages.emplace_back(r.message); }
bool OnMainThread() { return true; }

// Separate from g_messages because an allocation failure arrives through the platform reporter as
// plain text, not as a VM error report. Just the repeat test installs that reporter.
std::vector<std::string> g_platformErrors;
void RecordPlatformError(const char* text) { g_platformErrors.emplace_back(text); }

RValue Real(double d) { return RValue_MakeReal(d); }
RValue Bool(bool b) { return RValue_MakeBool(b); }
// The length is passed explicitly, so malformed UTF-8 goes in byte for byte. The returned value
// carries the new string's reference, and copying an RValue does not add another, so exactly one
// owner, normally an Args, has to free it.
RValue Str(const std::string& text)
{
    RValue v;
    RValue_SetUndefined(&v);
    v.str = RefString_CreateN(text.data(), static_cast<int32_t>(text.size()));
    v.kind = VALUE_STRING;
    return v;
}
// An array value of string copies of `items` (freed with its Args).
RValue StrArray(std::initializer_list<RValue> items)
{
    RefArray* array = RefArray_Create();
    array->Resize(static_cast<int32_t>(items.size()));
    int32_t i = 0;
    for (const RValue& item : items) array->elements[i++] = item; // takes the item's reference
    RValue v;
    RValue_SetUndefined(&v);
    v.arr = array;
    v.kind = VALUE_ARRAY;
    return v;
}

// Argument lists own their values.
struct Args {
    std::vector<RValue> values;
    // Copies the values without adding references, which hands the temporaries' strings over to
    // this list. Copying an Args is deleted because two owners would release the same strings
    // twice.
    Args(std::initializer_list<RValue> list) : values(list) {}
    Args(const Args&) = delete;
    ~Args()
    {
        for (RValue& v : values) {
            // Arrays go straight to RefArray_Free, and the value is then made undefined so that
            // the RValue_Free below does not touch the freed array again.
            if ((v.kind & KIND_MASK) == VALUE_ARRAY) {
                RefArray_Free(v.arr);
                RValue_SetUndefined(&v);
            }
            RValue_Free(&v);
        }
    }
};

// A result value released at the end of the scope.
struct Result {
    RValue v;
    explicit Result(RValue r) : v(r) {}
    Result(const Result&) = delete;
    // Suits strings and plain values. Tests that expect an array back keep the bare RValue and
    // pass it to FreeArrayResult instead.
    ~Result() { RValue_Free(&v); }
    uint32_t Kind() const { return v.kind & KIND_MASK; }
    // The string's bytes as its record counts them.
    std::string Text() const
    {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in
        // a function that returns one. The early return below then keeps a wrong kind from being
        // read as a string pointer, and its marker text makes the comparison in the caller fail
        // too.
        EXPECT_EQ(Kind(), VALUE_STRING);
        if (Kind() != VALUE_STRING || v.str == nullptr || v.str->text == nullptr) return "<no text>";
        return std::string(v.str->text, static_cast<size_t>(v.str->length));
    }
};

class StringBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts from an empty table, since the registration test expects the count to match its
        // list exactly.
        Function_FreeAll();
        // The order of these five calls fixes the order of the table entries.
        // RegistrationOrderAndCounts compares them index by index, so swapping two lines here
        // breaks it.
        StringBuiltins_RegisterConversion();
        StringBuiltins_RegisterCharacters();
        StringBuiltins_RegisterTrim();
        StringBuiltins_RegisterJoin();
        StringBuiltins_RegisterConcat();
        g_messages.clear();
        g_platformErrors.clear();
        // RecordMessage stores the text and returns, so a builtin that reports an error carries on
        // to its own return. That lets a test check both the message and the value that came back
        // with it.
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
        // A null name just asks for the current locale. The answer is copied into a std::string at
        // once, because the next setlocale call may overwrite the buffer it points to.
        savedLocale_ = setlocale(LC_CTYPE, nullptr);
        // If the locale is missing, setlocale returns null and leaves the old one in force. The
        // case mapping and letter filter tests look at this flag and skip themselves.
        haveUtf8Locale_ = setlocale(LC_CTYPE, "C.UTF-8") != nullptr;
        savedCapture_ = Output::CaptureEnabled();
        Output::SetCaptureEnabled(true);
        // Throws away what was captured before the test, so later checks that the output is empty
        // or equal to one line see this test's output alone.
        Output::TakeCapture();
    }
    void TearDown() override
    {
        setlocale(LC_CTYPE, savedLocale_.c_str());
        Output::SetCaptureEnabled(savedCapture_);
        VM_SetErrorThrowHook(nullptr, nullptr);
        // Set by the repeat test and removed here, so that a check that stops that test early
        // cannot leave its recorder installed.
        Platform_SetErrorReporter(nullptr);
        g_VariableNameTablesExist = false;
        // ByteAccess turns suppression on and does not turn it off itself. Without this reset the
        // tests after it would run with errors suppressed.
        g_ErrorsSuppressed = false;
        g_ErrorWhileSuppressed = false;
        Function_FreeAll();
    }

    // Runs the named builtin as the interpreter would: the running entry set
    // around the call, the result starting undefined.
    static RValue Call(const char* name, Args& args)
    {
        RValue result = RValue_MakeUndefined();
        vmtest::CallBuiltin(result, name, args.values);
        return result;
    }
    // The text is copied into a std::string before the result and the temporary Args release their
    // strings. That matters when the result shares its record with an argument.
    static std::string CallText(const char* name, Args&& args)
    {
        Result r(Call(name, args));
        return r.Text();
    }
    static double CallReal(const char* name, Args&& args)
    {
        Result r(Call(name, args));
        // The kind is checked as well as the number because a bool keeps its value in the same
        // field, so the number alone could not tell the two apart.
        EXPECT_EQ(r.Kind(), VALUE_REAL) << name;
        return r.v.real;
    }
    // The one message reported since the last call ("" when none).
    static std::string Message()
    {
        std::string m = g_messages.size() == 1 ? g_messages[0] : g_messages.empty() ? "" : "<several>";
        g_messages.clear();
        return m;
    }

    bool haveUtf8Locale_ = false;

private:
    std::string savedLocale_;
    bool savedCapture_ = false;
};

// ---------------------------------------------------------------------------
// Characters, codes and lengths

TEST_F(StringBuiltinsTest, CharactersCodesAndLengths)
{
    // 0x20AC does not fit in two UTF-8 bytes, so it takes three. Its bits split into 0010, 000010
    // and 101100, which gives E2, 82 and AC.
    EXPECT_EQ(CallText("chr", {Real(0x20AC)}), "\xE2\x82\xAC");
    EXPECT_EQ(CallText("chr", {Real(65)}), "A");
    EXPECT_EQ(CallText("chr", {Real(0xE9)}), "\xC3\xA9");
    EXPECT_EQ(CallText("chr", {Real(0x1F600)}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(CallText("chr", {Real(0)}), "");
    EXPECT_EQ(CallText("ansi_char", {Real(0)}), "");
    // ansi_char keeps the low byte: 0x141 becomes 0x41, which is "A", and 0x100 becomes 0, which
    // gives the empty string. Its result is that raw byte, so 0xE9 comes back as one byte where
    // chr makes two.
    EXPECT_EQ(CallText("ansi_char", {Real(0x141)}), "A");
    EXPECT_EQ(CallText("ansi_char", {Real(0xE9)}), "\xE9");
    EXPECT_EQ(CallText("ansi_char", {Real(0x100)}), "");

    EXPECT_EQ(CallReal("ord", {Str("")}), 0);
    // Decodes the first code point and ignores what follows, here the "!". Empty text gives 0.
    EXPECT_EQ(CallReal("ord", {Str("\xE2\x82\xAC!")}), 0x20AC);
    EXPECT_EQ(CallReal("ord", {Str("z")}), 'z');
    // The same three bytes count as 2 here and as 3 in string_byte_length, because é is one code
    // point stored in two bytes.
    EXPECT_EQ(CallReal("string_length", {Str("a\xC3\xA9")}), 2);
    EXPECT_EQ(CallReal("string_byte_length", {Str("a\xC3\xA9")}), 3);
    EXPECT_EQ(CallReal("string_length", {Str("")}), 0);
    // Non-string arguments are measured by their text form.
    EXPECT_EQ(CallReal("string_length", {Real(12345)}), 5);
    EXPECT_EQ(Message(), "");
}

TEST_F(StringBuiltinsTest, WrongArgumentKindIsReportedAndReadsAsEmpty)
{
    RValue vec;
    RValue_SetUndefined(&vec);
    // Setting the kind is enough, since a vec3 is refused by its kind. The builtin reports it and
    // goes on with empty text, hence the length 0 and the position 0 below.
    vec.kind = VALUE_VEC3;
    EXPECT_EQ(CallReal("string_length", {vec}), 0);
    // This message numbers arguments from 1. The "argument 1 is not an array" messages in later
    // tests count from 0 and mean the second argument.
    EXPECT_EQ(Message(), "string_length argument 1 incorrect type (vec3) expecting a String (QBGS)");
    EXPECT_EQ(CallReal("string_pos", {Str("a"), vec}), 0);
    EXPECT_EQ(Message(), "string_pos argument 2 incorrect type (vec3) expecting a String (QBGS)");
}

// ---------------------------------------------------------------------------
// Searching

struct SearchCase {
    const char* name;
    const char* sub;
    const char* text;
    int pos; // third argument; ignored by the two-argument forms
    double expected;
};

TEST_F(StringBuiltinsTest, SearchPositionsInCodePoints)
{
    const char* e = "\xC3\xA9"; // é
    // Three code points in five bytes, so a byte position would show up as a wrong number: the
    // last é is at 3 in code points but starts at byte 4.
    const std::string eae = std::string(e) + "a" + e;
    // An empty search text counts as found. string_pos then gives 1 even for empty text,
    // string_last_pos gives the length (3 for "abc", 0 for ""), and string_last_pos_ext from 10
    // gives 4, one past the end. A start of 0 reads as 1 for string_pos_ext, while
    // string_last_pos_ext finds nothing from there; -1 finds nothing in either. The forward search
    // includes its start: "l" in "hello" from 4 is 4, and from 5 it is 0.
    const SearchCase cases[] = {
        {"string_pos", "lo", "hello", 0, 4},
        {"string_pos", "x", "hello", 0, 0},
        {"string_pos", "hello!", "hello", 0, 0},
        {"string_pos", "", "abc", 0, 1},
        {"string_pos", "", "", 0, 1},
        {"string_pos", "a", eae.c_str(), 0, 2},
        {"string_pos", e, eae.c_str(), 0, 1},
        {"string_pos_ext", "l", "hello", 4, 4},
        {"string_pos_ext", "l", "hello", 0, 3},
        {"string_pos_ext", "l", "hello", -1, 0},
        {"string_pos_ext", "l", "hello", 5, 0},
        {"string_pos_ext", "lo", "hello", 99, 0},
        {"string_pos_ext", e, eae.c_str(), 2, 3},
        {"string_pos_ext", "hello!", "hello", 1, 0},
        {"string_last_pos", "l", "hello", 0, 4},
        {"string_last_pos", "", "abc", 0, 3},
        {"string_last_pos", "", "", 0, 0},
        {"string_last_pos", "h", "hello", 0, 1},
        {"string_last_pos", "lo", "hello", 0, 4},
        {"string_last_pos", "z", "hello", 0, 0},
        {"string_last_pos", e, eae.c_str(), 0, 3},
        {"string_last_pos", "a", eae.c_str(), 0, 2},
        {"string_last_pos_ext", "l", "hello", 3, 3},
        {"string_last_pos_ext", "l", "hello", 2, 0},
        {"string_last_pos_ext", "c", "abc", 10, 3},
        {"string_last_pos_ext", "", "abc", 10, 4},
        {"string_last_pos_ext", "h", "hello", 0, 0},
        {"string_last_pos_ext", "h", "hello", -1, 0},
        {"string_last_pos_ext", "h", "hello", 1, 1},
        {"string_last_pos_ext", e, eae.c_str(), 2, 1},
        {"string_last_pos_ext", "ll", "hello", 4, 3},
    };
    for (const SearchCase& c : cases) {
        const bool ext = std::strstr(c.name, "_ext") != nullptr;
        // Both branches make a temporary of the same type, so args is built in place. Going
        // through a named Args would need the deleted copy constructor.
        Args args = ext ? Args{Str(c.sub), Str(c.text), Real(c.pos)} : Args{Str(c.sub), Str(c.text)};
        Result r(Call(c.name, args));
        ASSERT_EQ(r.Kind(), VALUE_REAL);
        EXPECT_EQ(r.v.real, c.expected) << c.name << "('" << c.sub << "', '" << c.text << "', " << c.pos << ")";
    }
}

TEST_F(StringBuiltinsTest, CountFindsOverlappingOccurrences)
{
    // After a hit the search moves on by one code point, not past the match, so "aa" is found in
    // "aaaa" at 1, 2 and 3. Empty search text counts once for each code point, giving 3 for "abc"
    // and 2 for "aé".
    EXPECT_EQ(CallReal("string_count", {Str("aa"), Str("aaaa")}), 3);
    EXPECT_EQ(CallReal("string_count", {Str(""), Str("abc")}), 3);
    EXPECT_EQ(CallReal("string_count", {Str(""), Str("a\xC3\xA9")}), 2);
    EXPECT_EQ(CallReal("string_count", {Str("\xC3\xA9"), Str("\xC3\xA9x\xC3\xA9")}), 2);
    EXPECT_EQ(CallReal("string_count", {Str("abc"), Str("ab")}), 0);
    EXPECT_EQ(CallReal("string_count", {Str("a"), Str("")}), 0);
}

TEST_F(StringBuiltinsTest, StartsAndEndsWithAreBools)
{
    // The rows with "c" and "abc" have a part longer than the text. For string_ends_with the
    // compare would start at 1 - 3 = -2, before the text, so the lengths must be checked first. An
    // empty part matches at both ends.
    struct Case {
        const char* name;
        const char* text;
        const char* part;
        bool expected;
    } cases[] = {
        {"string_starts_with", "abc", "", true},   {"string_starts_with", "abc", "ab", true},
        {"string_starts_with", "abc", "b", false}, {"string_starts_with", "c", "abc", false},
        {"string_ends_with", "abc", "bc", true},   {"string_ends_with", "abc", "", true},
        {"string_ends_with", "c", "abc", false},   {"string_ends_with", "abc", "ab", false},
    };
    for (const Case& c : cases) {
        Args args{Str(c.text), Str(c.part)};
        Result r(Call(c.name, args));
        ASSERT_EQ(r.Kind(), VALUE_BOOL) << c.name;
        // A bool value is stored in the real field, so it is compared with 0 here after its kind
        // has been checked.
        EXPECT_EQ(r.v.real != 0, c.expected) << c.name << "('" << c.text << "', '" << c.part << "')";
    }
}

// ---------------------------------------------------------------------------
// Index and byte access

TEST_F(StringBuiltinsTest, CopyCharAtAndOrdAt)
{
    // string_copy reads an index below 1 as 1, so -5 with count 1 gives "h". It cuts a fraction
    // off, so 2.9 reads as 2. A count that runs past the end stops there: index 4 with count 99
    // gives "lo". An index past the end or a negative count gives the empty string.
    struct Case {
        const char* text;
        double index;
        int count;
        const char* copy;
    } copies[] = {
        {"hello", 2, 3, "ell"},   {"hello", 0, 2, "he"},   {"hello", 9, 2, ""},
        {"hello", 4, 99, "lo"},   {"hello", -5, 1, "h"},   {"hello", 2, -1, ""},
        {"hello", 6, 1, ""},      {"hello", 2.9, 1, "e"},  {"a\xC3\xA9" "b", 2, 2, "\xC3\xA9" "b"},
        {"", 1, 1, ""},
    };
    for (const auto& c : copies)
        EXPECT_EQ(CallText("string_copy", {Str(c.text), Real(c.index), Real(c.count)}), c.copy)
            << c.text << " " << c.index << " " << c.count;

    EXPECT_EQ(CallText("string_char_at", {Str("hello"), Real(0)}), "h");
    EXPECT_EQ(CallText("string_char_at", {Str("hello"), Real(5)}), "o");
    EXPECT_EQ(CallText("string_char_at", {Str("hello"), Real(6)}), "");
    EXPECT_EQ(CallText("string_char_at", {Str("hello"), Real(7)}), "");
    // The literal is split because "b" is also a hex digit. Written together, the last escape
    // would take it in and no longer stand for one byte.
    EXPECT_EQ(CallText("string_char_at", {Str("a\xE2\x82\xAC" "b"), Real(2)}), "\xE2\x82\xAC");

    EXPECT_EQ(CallReal("string_ord_at", {Str("hello"), Real(1)}), 'h');
    EXPECT_EQ(CallReal("string_ord_at", {Str("hello"), Real(-3)}), 'h');
    // string_ord_at tells two cases past the text apart. The position right after the last
    // character, 6 for "hello" or 1 for empty text, gives 0, and one further gives -1.
    // string_char_at gives the empty string for both.
    EXPECT_EQ(CallReal("string_ord_at", {Str("hello"), Real(6)}), 0);
    EXPECT_EQ(CallReal("string_ord_at", {Str("hello"), Real(7)}), -1);
    EXPECT_EQ(CallReal("string_ord_at", {Str("a\xE2\x82\xAC"), Real(2)}), 0x20AC);
    EXPECT_EQ(CallReal("string_ord_at", {Str(""), Real(1)}), 0);
}

TEST_F(StringBuiltinsTest, SteppingStopsAtTheEndOfMalformedText)
{
    // A four-byte lead with one byte after it: one code point of two bytes.
    const std::string cut = "a\xF0" "b";
    EXPECT_EQ(CallText("string_char_at", {Str(cut), Real(2)}), "\xF0" "b");
    EXPECT_EQ(CallText("string_copy", {Str(cut), Real(2), Real(5)}), "\xF0" "b");
    // The cut text counts as two code points, "a" and the broken sequence. So 3 is the position
    // right after the end and gives 0, and 4 lies beyond it and gives -1.
    EXPECT_EQ(CallReal("string_ord_at", {Str(cut), Real(3)}), 0);
    EXPECT_EQ(CallReal("string_ord_at", {Str(cut), Real(4)}), -1);
    // Index 9 is moved back to the end of the text. The X has to land after the last byte that is
    // really there, not where the four-byte lead claims its sequence ends.
    EXPECT_EQ(CallText("string_insert", {Str("X"), Str(cut), Real(9)}), cut + "X");
    EXPECT_EQ(CallText("string_delete", {Str(cut), Real(2), Real(1)}), "a");

    // The lead byte alone gives the length: F0-F7 four bytes, other bytes
    // with bit 5 set three (a stray A5 too), the rest two (a stray 85).
    const std::string emoji = "x\xF0\x9F\x98\x80y";
    EXPECT_EQ(CallText("string_char_at", {Str(emoji), Real(2)}), "\xF0\x9F\x98\x80");
    EXPECT_EQ(CallReal("string_pos", {Str("y"), Str(emoji)}), 3);
    // The doubled text is x, emoji, y, x, emoji, y, so the last emoji is the fifth code point
    // although it starts at byte 8.
    EXPECT_EQ(CallReal("string_last_pos", {Str("\xF0\x9F\x98\x80"), Str(emoji + emoji)}), 5);
    EXPECT_EQ(CallText("string_delete", {Str(emoji), Real(2), Real(1)}), "xy");
    // A5 is 10100101 with bit 5 set, so it takes "x" and "y" along as a three-byte unit. In the
    // next check 85 is 10000101 with bit 5 clear, takes just "x", and leaves "y" as the second
    // code point.
    EXPECT_EQ(CallText("string_char_at", {Str("\xA5xyz"), Real(1)}), "\xA5xy");
    EXPECT_EQ(CallText("string_char_at", {Str("\x85xyz"), Real(2)}), "y");
}

TEST_F(StringBuiltinsTest, ByteAccess)
{
    // Reading a byte clamps the index: 99 reads the last byte, and 0 or -7 the first. Empty text
    // has no byte to read and gives 0.
    EXPECT_EQ(CallReal("string_byte_at", {Str("abc"), Real(99)}), 'c');
    EXPECT_EQ(CallReal("string_byte_at", {Str("abc"), Real(0)}), 'a');
    EXPECT_EQ(CallReal("string_byte_at", {Str("abc"), Real(-7)}), 'a');
    EXPECT_EQ(CallReal("string_byte_at", {Str("a\xC3\xA9"), Real(3)}), 0xA9);
    EXPECT_EQ(CallReal("string_byte_at", {Str(""), Real(1)}), 0);

    // The value is cut to its low byte, so 0x158 is stored as 0x58, which is "X".
    EXPECT_EQ(CallText("string_set_byte_at", {Str("abc"), Real(2), Real(0x158)}), "aXc");
    EXPECT_EQ(Message(), "");
    // Unlike string_byte_at, writing does not clamp. Both neighbours of the valid range 1 to 3 are
    // tried, 4 and 0, and a negative index; all three must report and return the text unchanged.
    for (double index : {4.0, 0.0, -1.0}) {
        EXPECT_EQ(CallText("string_set_byte_at", {Str("abc"), Real(index), Real(65)}), "abc") << index;
        EXPECT_EQ(Message(), "string_set_byte_at : index beyond end of string") << index;
    }
    // With errors suppressed the unchanged copy still comes back.
    g_ErrorsSuppressed = true;
    EXPECT_EQ(CallText("string_set_byte_at", {Str("abc"), Real(4), Real(65)}), "abc");
    EXPECT_TRUE(g_ErrorWhileSuppressed);
}

// ---------------------------------------------------------------------------
// Editing

TEST_F(StringBuiltinsTest, DeleteAnchorsAndDirections)
{
    // A negative index counts from the end, so -1 is "f", and 0 reads as 1. A negative count
    // deletes backwards, with the indexed character as the first to go: index 3 with count -2
    // removes "c" and "b" and leaves "adef". From -2 with count -3 it removes "e", "d" and "c" and
    // leaves "abf". Counts that run past either end stop there.
    struct Case {
        const char* text;
        int index;
        int count;
        const char* expected;
    } cases[] = {
        {"abcdef", 2, 2, "adef"},   {"abcdef", -1, 1, "abcde"}, {"abcdef", 3, -2, "adef"},
        {"abcdef", 0, 1, "bcdef"},  {"abcdef", 1, 99, ""},      {"abcdef", 6, 5, "abcde"},
        {"abcdef", -2, -3, "abf"},  {"abcdef", -6, 1, "bcdef"}, {"abcdef", 2, 0, "abcdef"},
        {"abcdef", 1, -9, "bcdef"}, {"a\xC3\xA9" "b", 2, 1, "ab"}, {"a\xC3\xA9" "b", -1, -2, "a"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CallText("string_delete", {Str(c.text), Real(c.index), Real(c.count)}), c.expected)
            << c.text << " " << c.index << " " << c.count;
    // Counts that overrun are trimmed silently. The bounds line is kept for an index outside the
    // text, which the next test covers.
    EXPECT_EQ(Output::TakeCapture(), "");
}

TEST_F(StringBuiltinsTest, DeleteOutsideTheTextLogsAndReturnsItUnchanged)
{
    const char* kLine = "string_delete :: index is not within the string bounds.\n";
    struct Case {
        const char* text;
        int index;
    } cases[] = {{"abc", 4}, {"abc", -4}, {"", 0}, {"", 1}};
    // For "abc" the indexes -3 to 3 are accepted, so 4 and -4 are the first ones outside. Empty
    // text has no character to delete, and even index 0 falls outside it.
    for (const auto& c : cases) {
        Output::TakeCapture();
        EXPECT_EQ(CallText("string_delete", {Str(c.text), Real(c.index), Real(1)}), c.text) << c.index;
        EXPECT_NE(Output::TakeCapture().find(kLine), std::string::npos) << c.text << " " << c.index;
    }
    EXPECT_EQ(Message(), "");
    // A number argument comes back as its text.
    EXPECT_EQ(CallText("string_delete", {Real(12), Real(5), Real(1)}), "12");
}

TEST_F(StringBuiltinsTest, InsertBeforeTheCodePointAtIndex)
{
    // The index is clamped instead of refused: 1 or below puts the text in front, and 4 or above
    // puts it after "abc". With two é, index 2 must land between the characters, after two bytes,
    // and not inside the first one.
    struct Case {
        const char* sub;
        const char* text;
        int index;
        const char* expected;
    } cases[] = {
        {"X", "abc", 0, "Xabc"},  {"X", "abc", 1, "Xabc"}, {"X", "abc", 2, "aXbc"},
        {"X", "abc", 4, "abcX"},  {"X", "abc", 99, "abcX"}, {"X", "abc", -5, "Xabc"},
        {"", "abc", 2, "abc"},    {"XY", "", 3, "XY"},
        {"X", "\xC3\xA9\xC3\xA9", 2, "\xC3\xA9X\xC3\xA9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CallText("string_insert", {Str(c.sub), Str(c.text), Real(c.index)}), c.expected)
            << c.sub << " " << c.text << " " << c.index;
}

TEST_F(StringBuiltinsTest, RepeatAndItsSizeCheck)
{
    EXPECT_EQ(CallText("string_repeat", {Str("ab"), Real(3)}), "ababab");
    EXPECT_EQ(CallText("string_repeat", {Str("\xC3\xA9"), Real(2)}), "\xC3\xA9\xC3\xA9");
    EXPECT_EQ(CallText("string_repeat", {Str("ab"), Real(0)}), "");
    EXPECT_EQ(CallText("string_repeat", {Str("ab"), Real(-4)}), "");
    // Nothing repeated two billion times is still nothing, so a huge count with empty text must
    // not be taken for an oversized request.
    EXPECT_EQ(CallText("string_repeat", {Str(""), Real(2000000000)}), "");
    EXPECT_EQ(Message(), "");

    // 4 bytes x 2^30 is 2^32 bytes: the size is taken in 64 bits and refused
    // as an allocation failure instead of wrapping to a small buffer.
    Platform_SetErrorReporter(RecordPlatformError);
    Args huge{Str("abcd"), Real(1073741824)};
    Result r(Call("string_repeat", huge));
    ASSERT_EQ(g_platformErrors.size(), 1u);
    // The size asked for is 4 x 1073741824 = 4294967296 bytes plus one for the terminator. In 32
    // bits the same sum would come out as 1.
    EXPECT_EQ(g_platformErrors[0], "Memory allocation failed: Attempting to allocate 4294967297 bytes\n");
    ASSERT_EQ(r.Kind(), VALUE_STRING);
    // After the failure the result is of string kind but has no record behind it. Code that reads
    // a string result has to test the pointer first, as Result::Text does.
    EXPECT_EQ(r.v.str, nullptr);
}

TEST_F(StringBuiltinsTest, CaseMappingUnderUtf8Locale)
{
    if (!haveUtf8Locale_) GTEST_SKIP() << "C.UTF-8 locale not available";
    EXPECT_EQ(CallText("string_upper", {Str("h\xC3\xA9llo")}), "H\xC3\x89LLO");
    EXPECT_EQ(CallText("string_lower", {Str("H\xC3\x89LLO W")}), "h\xC3\xA9llo w");
    EXPECT_EQ(CallText("string_upper", {Str("\xD0\xB4\xCE\xB1")}), "\xD0\x94\xCE\x91"); // д α
    // Above U+FFFF nothing is mapped: U+10428 (a lower-case letter) stays.
    EXPECT_EQ(CallText("string_upper", {Str("\xF0\x90\x90\xA8")}), "\xF0\x90\x90\xA8");
    EXPECT_EQ(CallText("string_lower", {Str("\xF0\x90\x81\x81")}), "\xF0\x90\x81\x81");
    EXPECT_EQ(CallText("string_lower", {Str("")}), "");
    // A mapping that changes the byte length.
    EXPECT_EQ(CallText("string_lower", {Str("\xC8\xBA")}), "\xE2\xB1\xA5"); // U+023A -> U+2C65
    // Unchanged code points keep their bytes, even a lead cut short at the end.
    EXPECT_EQ(CallText("string_upper", {Str("ab\xF0")}), "AB\xF0");
}

TEST_F(StringBuiltinsTest, LetterAndDigitFilters)
{
    if (!haveUtf8Locale_) GTEST_SKIP() << "C.UTF-8 locale not available";
    const std::string text = "a1\xC3\xA9-B2 \xE2\x82\xAC" "z";
    // The é is dropped although it is a letter and the locale is UTF-8. In these expectations
    // ASCII letters and digits are what passes the filters.
    EXPECT_EQ(CallText("string_letters", {Str(text)}), "aBz");
    EXPECT_EQ(CallText("string_digits", {Str(text)}), "12");
    EXPECT_EQ(CallText("string_lettersdigits", {Str(text)}), "a1B2z");
    EXPECT_EQ(CallText("string_digits", {Real(-3.5)}), "350"); // text form "-3.50"
}

TEST_F(StringBuiltinsTest, ReplaceFirstAndAll)
{
    // Matches are taken from the left and do not overlap, so "aa" to "b" turns "aaa" into "ba",
    // unlike the overlapping hits of string_count. Replaced text is not searched again: "a" to
    // "aa" turns "aaa" into six characters and then ends. An empty search text changes nothing.
    struct Case {
        const char* name;
        const char* text;
        const char* sub;
        const char* with;
        const char* expected;
    } cases[] = {
        {"string_replace_all", "aaaa", "aa", "b", "bb"},
        {"string_replace", "a.b.c", ".", "-", "a-b.c"},
        {"string_replace_all", "a.b.c", ".", "-", "a-b-c"},
        {"string_replace_all", "abc", "", "x", "abc"},
        {"string_replace", "abc", "x", "y", "abc"},
        {"string_replace_all", "abab", "ab", "", ""},
        {"string_replace_all", "aaa", "a", "aa", "aaaaaa"},
        {"string_replace_all", "aaa", "aa", "b", "ba"},
        {"string_replace_all", "ab", "abc", "x", "ab"},
        {"string_replace_all", "\xC3\xA9x\xC3\xA9", "\xC3\xA9", "e", "exe"},
        {"string_replace", "xyz", "xyz", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CallText(c.name, {Str(c.text), Str(c.sub), Str(c.with)}), c.expected)
            << c.name << "('" << c.text << "', '" << c.sub << "', '" << c.with << "')";

    // Past the 256-byte start of the buffer.
    const std::string many(300, 'a');
    std::string doubled;
    for (int i = 0; i < 300; ++i) doubled += "bc";
    // 300 hits of two bytes each make 600 bytes, so the buffer must grow during the replacing and
    // keep what it already holds.
    EXPECT_EQ(CallText("string_replace_all", {Str(many), Str("a"), Str("bc")}), doubled);
}

TEST_F(StringBuiltinsTest, HashToNewline)
{
    EXPECT_EQ(CallText("string_hash_to_newline", {Str("a#b")}), "a\r\nb");
    EXPECT_EQ(CallText("string_hash_to_newline", {Str("a\\#b")}), "a#b");
    // The backslash right before "#" is the one that goes. Here the text has two of them, and the
    // first stays without acting as an escape for the second. A backslash before another character
    // is left alone, as the next check shows.
    EXPECT_EQ(CallText("string_hash_to_newline", {Str("a\\\\#b")}), "a\\#b");
    EXPECT_EQ(CallText("string_hash_to_newline", {Str("\\a##")}), "\\a\r\n\r\n");
    EXPECT_EQ(CallText("string_hash_to_newline", {Str("\xC3\xA9#")}), "\xC3\xA9\r\n");
    EXPECT_EQ(CallText("string_hash_to_newline", {Str("")}), "");
}

// ---------------------------------------------------------------------------
// Formatting and templates

TEST_F(StringBuiltinsTest, FormatWidthsAndDecimals)
{
    // The second number is the width of the part before the point, so with decimals the full width
    // is tot + 1 + dec: 5 and 2 make 8 characters, four spaces and "3.14". A longer number is not
    // cut, and negative settings count as 0. An exact tie goes to the even digit, so 2.5 without
    // decimals gives "2".
    struct Case {
        double val;
        int tot;
        int dec;
        const char* expected;
    } cases[] = {
        {3.14159, 5, 2, "    3.14"}, {2, 0, 0, "2"},         {-1.5, 1, 1, "-1.5"},
        {0.5, 0, 3, "0.500"},        {2.5, 0, 0, "2"},       {123456, 2, 0, "123456"},
        {-3, -5, -2, "-3"},          {7, 4, 0, "   7"},      {1e20, 0, 2, "100000000000000000000.00"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CallText("string_format", {Real(c.val), Real(c.tot), Real(c.dec)}), c.expected)
            << c.val << " " << c.tot << " " << c.dec;

    // Longer than the 256-byte first attempt: measured and made whole.
    const std::string big = CallText("string_format", {Real(1e300), Real(0), Real(0)});
    // A one followed by 300 digits makes 301 characters. Just the first three are compared because
    // the nearest double to 1e300 is not a round number, and its later digits are not zeros.
    EXPECT_EQ(big.size(), 301u);
    EXPECT_EQ(big.substr(0, 3), "100");
    const std::string wide = CallText("string_format", {Real(1), Real(400), Real(1)});
    EXPECT_EQ(wide, std::string(399, ' ') + "1.0");

    // A string comes back as the same string value.
    Args args{Str("abc"), Real(5), Real(2)};
    Result r(Call("string_format", args));
    ASSERT_EQ(r.Kind(), VALUE_STRING);
    // The same record, not an equal copy. Both args and r release it, so the builtin has to add a
    // reference for the result.
    EXPECT_EQ(r.v.str, args.values[0].str);
    EXPECT_EQ(r.Text(), "abc");
}

TEST_F(StringBuiltinsTest, StringTemplates)
{
    // The two names differ in doubled braces: "string" turns "{{0}}" into "{0}", while
    // "@@string@@" fills the inner placeholder and gives "{x}". A placeholder counts when it is
    // plain digits without a leading zero, sign or space and an argument with that index exists;
    // otherwise it is copied as it stands. With no arguments after it the template comes back
    // untouched, so "a{{b" keeps both braces.
    struct Case {
        const char* name;
        const char* templ;
        std::vector<std::string> args;
        const char* expected;
    } cases[] = {
        {"string", "{1}{0}", {"x", "y"}, "yx"},
        {"string", "{2}", {"x"}, "{2}"},
        {"string", "{{0}}", {"x"}, "{0}"},
        {"@@string@@", "{{0}}", {"x"}, "{x}"},
        {"string", "a{{b", {}, "a{{b"},
        {"string", "a}}b{{", {"x"}, "a}b{"},
        {"@@string@@", "a}}b{{", {"x"}, "a}}b{{"},
        {"string", "{01}{0 }{-0}{0", {"x", "y"}, "{01}{0 }{-0}{0"},
        {"string", "\xC3\xA9{0}\xE2\x82\xAC}", {"\xCE\xB1"}, "\xC3\xA9\xCE\xB1\xE2\x82\xAC}"},
        {"string", "{0}{0}", {""}, ""},
        {"string", "{}{0", {"x"}, "{}{0"},
    };
    for (const auto& c : cases) {
        Args args{Str(c.templ)};
        for (const std::string& a : c.args) args.values.push_back(Str(a));
        Result r(Call(c.name, args));
        EXPECT_EQ(r.Text(), c.expected) << c.name << "('" << c.templ << "')";
    }

    EXPECT_EQ(CallText("string", {Str("{0} and {1}"), Str("a"), Real(5)}), "a and 5");
    // Arguments are filled in by their text form: 1.5 gets two decimals and true becomes 1.
    EXPECT_EQ(CallText("string", {Str("{0}|{1}"), Real(1.5), Bool(true)}), "1.50|1");
    EXPECT_EQ(CallText("string", {Real(12)}), "12");
    // When the first argument is not a string there is no template to fill, so its own text is the
    // result and the rest is ignored.
    EXPECT_EQ(CallText("string", {Real(12), Str("ignored")}), "12");
    EXPECT_EQ(CallText("@@string@@", {Real(-0.25)}), "-0.25");
    {
        Args none{};
        Result r(Call("string", none));
        EXPECT_EQ(r.Text(), "");
    }

    // Index 16 and beyond: more argument texts than the local list holds.
    Args many{Str("{16}{0}{10}")};
    // Index 16 needs 17 arguments, holding 0 to 16. The template then yields "16", "0" and "10",
    // which also shows that two-digit indexes are read whole.
    for (int i = 0; i < 17; ++i) many.values.push_back(Real(i));
    Result m(Call("string", many));
    EXPECT_EQ(m.Text(), "16010");

    // One string argument: the same string value.
    Args one{Str("a{0}")};
    Result same(Call("string", one));
    EXPECT_EQ(same.v.str, one.values[0].str);
    EXPECT_EQ(Message(), "");
}

TEST_F(StringBuiltinsTest, FormatPlaceholdersAppendsToTheBuilder)
{
    const char* texts[] = {"A", "B"};
    StringBuilder b;
    b.Append(">");
    // The text is added after the ">" already in the builder. The final true asks for doubled
    // braces to be made single, which turns "{{0}}" into "{0}" here.
    ASSERT_TRUE(String_FormatPlaceholders(b, "{1}-{{0}}-{0}", texts, 2, true));
    EXPECT_STREQ(b.Text(), ">B-{0}-A");
    StringBuilder plain;
    // With a count of 0 the template is added as it stands, so the doubled braces survive although
    // the last argument is true.
    ASSERT_TRUE(String_FormatPlaceholders(plain, "{{0}}", texts, 0, true));
    EXPECT_STREQ(plain.Text(), "{{0}}");
}

// ---------------------------------------------------------------------------
// Trimming

TEST_F(StringBuiltinsTest, TrimWhitespace)
{
    // Whitespace here reaches beyond ASCII, with the zero-width U+200B and U+FEFF included. Those
    // characters take two or three bytes and must go as a whole. Trimming from the end also has to
    // step by characters, so that "é" followed by a space keeps both bytes of the é.
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    } cases[] = {
        {"string_trim", "  a b  ", "a b"},
        {"string_trim_start", " x", "x"},
        {"string_trim_start", " x ", "x "},
        {"string_trim_end", " x ", " x"},
        {"string_trim_end", "x\xE3\x80\x80", "x"},                    // U+3000
        {"string_trim", "\t\r\n\v\f\xC2\xA0" "a\xC2\x85", "a"},        // controls, U+00A0, U+0085
        {"string_trim", "\xE2\x80\x8B" "a\xEF\xBB\xBF", "a"},          // U+200B, U+FEFF
        {"string_trim", "   ", ""},
        {"string_trim_end", "", ""},
        {"string_trim", "\xC3\xA9 ", "\xC3\xA9"},
        {"string_trim", "_a_", "_a_"},
    };
    for (const auto& c : cases) EXPECT_EQ(CallText(c.name, {Str(c.text)}), c.expected) << c.name << "('" << c.text << "')";
}

TEST_F(StringBuiltinsTest, TrimStrings)
{
    // After a removal the whole list is tried again: "aab-c" with "ab" and "a" first loses "a",
    // then "ab", and ends as "-c". An empty array trims nothing, not even spaces. An empty string
    // in the list is passed over, since it would match without ever shortening the text.
    struct Case {
        const char* name;
        const char* text;
        std::vector<const char*> strings;
        const char* expected;
    } cases[] = {
        {"string_trim", "--a--", {"-"}, "a"},
        {"string_trim_start", "abab-c", {"ab", "a"}, "-c"},
        {"string_trim_start", "aab-c", {"ab", "a"}, "-c"},
        {"string_trim_end", "c-abab", {"ab", "b"}, "c-"},
        {"string_trim_end", "--a--", {"-"}, "--a"},
        {"string_trim", "xyx", {"x", "y"}, ""},
        {"string_trim", "  a  ", {}, "  a  "},
        {"string_trim", "-a-", {"", "-"}, "a"},
    };
    for (const auto& c : cases) {
        // The second slot is a placeholder that is turned into the array below. Putting it inside
        // args makes args free the array along with the text.
        Args args{Str(c.text), RValue{}};
        RefArray* array = RefArray_Create();
        array->Resize(static_cast<int32_t>(c.strings.size()));
        for (size_t i = 0; i < c.strings.size(); ++i) array->elements[i] = Str(c.strings[i]);
        args.values[1].v64 = 0;
        args.values[1].arr = array;
        args.values[1].flags = 0;
        args.values[1].kind = VALUE_ARRAY;
        Result r(Call(c.name, args));
        EXPECT_EQ(r.Text(), c.expected) << c.name << "('" << c.text << "')";
    }
    EXPECT_EQ(Message(), "");
}

TEST_F(StringBuiltinsTest, TrimErrors)
{
    // The count messages are written out in full because string_trim_start has no space before its
    // colons while the other two do. The remaining messages share one pattern and are built from
    // the name.
    struct CountCase {
        const char* name;
        const char* message;
    } counts[] = {
        {"string_trim_start", "string_trim_start:: function expects either 1 or 2 arguments"},
        {"string_trim_end", "string_trim_end :: function expects either 1 or 2 arguments"},
        {"string_trim", "string_trim :: function expects either 1 or 2 arguments"},
    };
    for (const auto& c : counts) {
        Args three{Str(" a "), Str("b"), Str("c")};
        Result r(Call(c.name, three));
        EXPECT_EQ(r.Kind(), VALUE_UNDEFINED) << c.name;
        EXPECT_EQ(Message(), c.message);
        Args none{};
        Result r0(Call(c.name, none));
        EXPECT_EQ(r0.Kind(), VALUE_UNDEFINED) << c.name;
        EXPECT_EQ(Message(), c.message);

        Args notArray{Str(" a "), Str("-")};
        Result r1(Call(c.name, notArray));
        EXPECT_EQ(r1.Kind(), VALUE_UNDEFINED) << c.name;
        EXPECT_EQ(Message(), std::string(c.name) + " :: argument 1 is not an array");

        // One element that is not a string refuses the whole call. The valid "-" in front of it
        // must not lead to a partly trimmed result.
        Args mixed{Str("-a-"), StrArray({Str("-"), Real(1)})};
        Result r2(Call(c.name, mixed));
        EXPECT_EQ(r2.Kind(), VALUE_UNDEFINED) << c.name;
        EXPECT_EQ(Message(), std::string(c.name) + " :: argument1 should be an array of strings");
    }
}

// ---------------------------------------------------------------------------
// Joining and concatenation

TEST_F(StringBuiltinsTest, JoinAndConcat)
{
    EXPECT_EQ(CallText("string_join", {Str(", "), Real(1), Str("x")}), "1, x");
    EXPECT_EQ(CallText("string_join", {Str(", ")}), "");
    EXPECT_EQ(CallText("string_join", {Str(", "), Str("only")}), "only");
    EXPECT_EQ(CallText("string_join", {Str(""), Str("a"), Str("b"), Str("c")}), "abc");
    // The separator need not be a string; the number 0 is used by its text form.
    EXPECT_EQ(CallText("string_join", {Real(0), Str("a"), Str("b")}), "a0b");
    EXPECT_EQ(CallText("string_concat", {Str("a"), Real(1)}), "a1");
    EXPECT_EQ(CallText("string_concat", {Real(2.5)}), "2.50");
    EXPECT_EQ(Message(), "");

    Args one{Str("abc")};
    Result same(Call("string_concat", one));
    EXPECT_EQ(same.v.str, one.values[0].str);

    Args none{};
    Result r(Call("string_concat", none));
    EXPECT_EQ(r.Kind(), VALUE_UNDEFINED);
    EXPECT_EQ(Message(), "string_concat :: needs at least 1 argument to operate on");
}

// ---------------------------------------------------------------------------
// Templates from arrays, splitting, slices and the per-character callback

namespace {

// Texts of a result array's elements ("<not an array>" otherwise).
std::vector<std::string> Texts(const RValue& v)
{
    std::vector<std::string> out;
    if ((v.kind & KIND_MASK) != VALUE_ARRAY || v.arr == nullptr) return {"<not an array>"};
    for (int32_t i = 0; i < v.arr->length; ++i) out.push_back(cbtest::Text(&v.arr->elements[i]));
    return out;
}

// The counterpart of what ~Args does for arguments. A value that is not an array, as a failed call
// may return, falls through to the plain RValue_Free.
void FreeArrayResult(RValue& v)
{
    if ((v.kind & KIND_MASK) == VALUE_ARRAY && v.arr != nullptr) {
        RefArray_Free(v.arr);
        RValue_SetUndefined(&v);
    }
    RValue_Free(&v);
}

} // namespace

TEST_F(StringBuiltinsTest, StringExtFillsTheTemplateFromAnArray)
{
    EXPECT_EQ(CallText("string_ext", {Str("{0}-{1}"), StrArray({Real(1), Real(2)})}), "1-2");
    // With an empty array there is nothing to fill in, so the template comes back as it was.
    EXPECT_EQ(CallText("string_ext", {Str("{0}"), StrArray({})}), "{0}");
    EXPECT_EQ(CallText("string_ext", {Str("{{0}} {1}{0}"), StrArray({Str("x"), Real(2.5)})}), "{0} 2.50x");
    EXPECT_EQ(Message(), "");

    // string_ext insists on a string template, whereas "string" accepts a number as its first
    // argument and returns its text.
    Args notString{Real(3), StrArray({})};
    Result r1(Call("string_ext", notString));
    EXPECT_EQ(r1.Kind(), VALUE_UNDEFINED);
    EXPECT_EQ(Message(), "string_ext :: argument 0 is not a string");
    Args notArray{Str("{0}"), Str("x")};
    Result r2(Call("string_ext", notArray));
    EXPECT_EQ(r2.Kind(), VALUE_UNDEFINED);
    EXPECT_EQ(Message(), "string_ext :: argument 1 is not an array");
}

TEST_F(StringBuiltinsTest, SplitPiecesByTable)
{
    struct Case {
        const char* text;
        std::vector<std::string> delimiters; // one: string_split; else string_split_ext
        int extra;                           // arguments after the delimiter(s): 0, 1 or 2
        bool removeEmpty;
        double maxSplits;
        std::vector<std::string> expected;
        // A single delimiter normally selects string_split. Setting this sends a one-delimiter row
        // through string_split_ext instead.
        bool ext = false;
    };
    // Empty pieces are kept unless asked otherwise, so ",a," gives three pieces and empty text
    // gives one empty piece. Leaving the split limit out means no limit, but a limit of 0 or below
    // means no split. Where several delimiters match at one place, the first in the list wins, not
    // the longest: "xaby" gives "x" and "by" with "a" listed first, and "x" and "y" with "ab"
    // first. Empty delimiters never match.
    const Case cases[] = {
        {"a,,b", {","}, 0, false, 0, {"a", "", "b"}},
        {"a,,b", {","}, 1, true, 0, {"a", "b"}},
        {",a,", {","}, 0, false, 0, {"", "a", ""}},
        {"", {","}, 0, false, 0, {""}},
        {"", {","}, 1, true, 0, {}},
        {"a,b,c", {","}, 2, false, 1, {"a", "b,c"}},
        {"a,b,c", {","}, 2, false, 0, {"a,b,c"}},
        {"a,b,c", {","}, 2, false, -3, {"a,b,c"}},
        {"abc", {""}, 0, false, 0, {"abc"}},
        {"ab", {"abc"}, 0, false, 0, {"ab"}},
        // A dropped empty piece still counts as a split.
        {"a,,b,c", {","}, 2, true, 2, {"a", "b,c"}},
        {"\xC3\xA9::\xC3\xBC::", {"::"}, 0, false, 0, {"\xC3\xA9", "\xC3\xBC", ""}},
        // Matches only at code-point starts: the delimiter byte inside a
        // three-byte sequence is stepped over.
        {"\xE2\x2C\x2C,x", {","}, 0, false, 0, {"\xE2\x2C\x2C", "x"}},
        {"a-b_c", {"-", "_"}, 0, false, 0, {"a", "b", "c"}, true},
        {"xaby", {"a", "ab"}, 0, false, 0, {"x", "by"}, true},
        {"xaby", {"ab", "a"}, 0, false, 0, {"x", "y"}, true},
        {"a-b", {"", "-"}, 0, false, 0, {"a", "b"}, true},
        {"a-b-c", {"-", "+"}, 2, false, 1, {"a", "b-c"}, true},
        {"a--b", {"-"}, 1, true, 0, {"a", "b"}, true},
        {"a-b", {}, 0, false, 0, {"a-b"}, true},
        {"a-b", {""}, 0, false, 0, {"a-b"}, true},
    };
    for (const Case& c : cases) {
        const bool ext = c.ext || c.delimiters.size() != 1;
        std::vector<RValue> values{Str(c.text)};
        if (ext) {
            std::vector<RValue> items;
            for (const std::string& d : c.delimiters) items.push_back(Str(d));
            RefArray* a = RefArray_Create();
            for (size_t i = 0; i < items.size(); ++i) {
                // SetElement leaves the item with its own reference, so the item is freed right
                // after. StrArray differs: there the element takes the reference over.
                a->SetElement(&items[i], nullptr, static_cast<int32_t>(i));
                RValue_Free(&items[i]);
            }
            RValue v = RValue_MakeUndefined();
            v.arr = a;
            v.kind = VALUE_ARRAY;
            values.push_back(v);
        } else {
            values.push_back(Str(c.delimiters[0]));
        }
        if (c.extra >= 1) values.push_back(Bool(c.removeEmpty));
        if (c.extra >= 2) values.push_back(Real(c.maxSplits));
        Args args{};
        // Hands the values over to args, which frees them. The local vector holds plain copies and
        // must not be freed as well.
        args.values = values;
        RValue r = Call(ext ? "string_split_ext" : "string_split", args);
        EXPECT_EQ(Texts(r), c.expected) << c.text << " ext=" << ext;
        FreeArrayResult(r);
    }
    EXPECT_EQ(Message(), "");
}

TEST_F(StringBuiltinsTest, SplitExtRefusesADelimiterThatIsNotAnArray)
{
    Args args{Str("a,b"), Str(",")};
    RValue r = Call("string_split_ext", args);
    EXPECT_EQ(Message(), "string_split_ext :: argument 1 is not an array");
    // Even after the error the result is an array, just an empty one. Texts would return its "<not
    // an array>" entry for another kind, and this comparison would fail.
    EXPECT_EQ(Texts(r), std::vector<std::string>{});
    FreeArrayResult(r);
}

TEST_F(StringBuiltinsTest, SplitWithNoSplitsKeepsTheTextValue)
{
    Args args{Str("a,b"), Str(","), Bool(false), Real(0)};
    RValue r = Call("string_split", args);
    ASSERT_EQ(Texts(r), std::vector<std::string>{"a,b"});
    EXPECT_EQ(r.arr->elements[0].str, args.values[0].str); // the argument itself
    FreeArrayResult(r);
}

TEST_F(StringBuiltinsTest, JoinAndConcatSlices)
{
    // Offsets count from 0, or from the end when negative, so three elements allow -3 to 2. The
    // sign of the length gives the direction: -1 with -2 walks "c", "b", and 1 with -10 stops at
    // the front after "b", "a". A length of 0 is a valid empty slice, which is different from an
    // offset outside the array: that gives no value and logs a line.
    struct Case {
        const char* name;
        std::vector<double> range; // offset [, length]
        const char* expected;      // null: no result, the bounds line written
    };
    const Case cases[] = {
        {"string_join_ext", {}, "a-b-c"},
        {"string_join_ext", {1}, "b-c"},
        {"string_join_ext", {-1, -2}, "c-b"},
        {"string_join_ext", {1, 1}, "b"},
        {"string_join_ext", {0, 0}, ""},
        {"string_join_ext", {-3}, "a-b-c"},
        {"string_join_ext", {2, 10}, "c"},
        {"string_join_ext", {1, -10}, "b-a"},
        {"string_join_ext", {5}, nullptr},
        {"string_join_ext", {-4}, nullptr},
        {"string_concat_ext", {}, "abc"},
        {"string_concat_ext", {1}, "bc"},
        {"string_concat_ext", {-1, -3}, "cba"},
        {"string_concat_ext", {3}, nullptr},
    };
    for (const Case& c : cases) {
        const bool join = std::string(c.name) == "string_join_ext";
        Args args{};
        if (join) args.values.push_back(Str("-"));
        args.values.push_back(StrArray({Str("a"), Str("b"), Str("c")}));
        for (double d : c.range) args.values.push_back(Real(d));
        Result r(Call(c.name, args));
        // Taken for every row, so that a line logged by one case cannot count for the next.
        const std::string line = Output::TakeCapture();
        if (c.expected == nullptr) {
            EXPECT_EQ(r.Kind(), VALUE_UNDEFINED) << c.name;
            EXPECT_EQ(line, std::string(c.name) + " :: index is not within the array bounds.\n");
        } else {
            EXPECT_EQ(r.Text(), c.expected) << c.name << " " << c.range.size();
            EXPECT_EQ(line, "");
        }
    }
    // Values of other kinds join by their text form; empty arrays give "".
    EXPECT_EQ(CallText("string_join_ext", {Str(", "), StrArray({Real(1), Real(2.5), Bool(true)})}), "1, 2.50, 1");
    EXPECT_EQ(CallText("string_join_ext", {Str("-"), StrArray({})}), "");
    EXPECT_EQ(CallText("string_concat_ext", {StrArray({})}), "");
    EXPECT_EQ(Message(), "");

    Args bad{Str("-"), Str("abc")};
    Result r1(Call("string_join_ext", bad));
    EXPECT_EQ(Message(), "string_join_ext :: argument 1 is not an array");
    Args bad2{Real(1)};
    Result r2(Call("string_concat_ext", bad2));
    EXPECT_EQ(Message(), "string_concat_ext :: argument 0 is not an array");
    // An offset on an empty array is always outside it.
    Args empty{StrArray({}), Real(1)};
    Result r3(Call("string_concat_ext", empty));
    EXPECT_EQ(Output::TakeCapture(), "string_concat_ext :: index is not within the array bounds.\n");
}

TEST_F(StringBuiltinsTest, ForeachCallsForEachCharacterOfTheSlice)
{
    // Install returns the number that is passed as the function to call. The recorder notes each
    // call as the character, a bar and the position.
    const double f = cbtest::Install();
    struct Case {
        const char* text;
        std::vector<double> range; // pos [, length]
        std::vector<std::string> calls;
    };
    // The position handed over belongs to the text and not to the count of calls: walking back
    // from -1 gives "c|3" and then "b|2". A start of 0 reads as 1, and a length past the front
    // stops at the first character.
    const Case cases[] = {
        {"abc", {}, {"a|1", "b|2", "c|3"}},
        {"abc", {-1, -2}, {"c|3", "b|2"}},
        {"abc", {0}, {"a|1", "b|2", "c|3"}},
        {"abc", {2, 1}, {"b|2"}},
        {"abc", {3, -10}, {"c|3", "b|2", "a|1"}},
        {"a\xC3\xA9\xE2\x82\xAC", {2}, {"\xC3\xA9|2", "\xE2\x82\xAC|3"}},
        {"a\xC3\xA9\xE2\x82\xAC", {-1, -3}, {"\xE2\x82\xAC|3", "\xC3\xA9|2", "a|1"}},
        {"abc", {2, 0}, {}},
    };
    for (const Case& c : cases) {
        cbtest::g_calls.clear();
        Args args{Str(c.text), Real(f)};
        for (double d : c.range) args.values.push_back(Real(d));
        Result r(Call("string_foreach", args));
        EXPECT_EQ(r.Kind(), VALUE_UNDEFINED);
        EXPECT_EQ(cbtest::g_calls, c.calls) << c.text << " " << c.range.size();
    }
    EXPECT_EQ(Output::TakeCapture(), "");

    // Outside the text (the empty text always is): the bounds line, no call.
    cbtest::g_calls.clear();
    for (auto* text : {"", "abc"}) {
        Args args{Str(text), Real(f), Real(4)};
        Result r(Call("string_foreach", args));
        EXPECT_EQ(Output::TakeCapture(), "string_foreach :: index is not within the string bounds.\n") << text;
    }
    EXPECT_TRUE(cbtest::g_calls.empty());

    Args notCallable{Str("abc"), Str("nope")};
    Result r(Call("string_foreach", notCallable));
    EXPECT_EQ(Message(), "string_foreach :: argument 1 is neither a method or a function");
    EXPECT_EQ(Message(), "");
    cbtest::Reset();
}

TEST_F(StringBuiltinsTest, ForeachStopsWhenTheCallbackThrows)
{
    const double f = cbtest::Install();
    // The callback keeps the characters it is given: each must arrive with
    // only the callback's own reference left once the builtin has gone.
    static std::vector<RefString*> s_kept;
    s_kept.clear();
    // Raising the count by hand keeps a character alive after the builtin drops its own reference.
    // The current call is already in g_calls when the body runs, so the throw happens during the
    // second call.
    cbtest::g_body = [](RValue&, int32_t, RValue* a) {
        ++a[0].str->count;
        s_kept.push_back(a[0].str);
        if (cbtest::g_calls.size() == 2) throw cbtest::Thrown{2};
    };
    Args args{Str("abcd"), Real(f)};
    EXPECT_THROW(
        {
            Result r(Call("string_foreach", args));
        },
        cbtest::Thrown);
    // "c" and "d" are missing: the exception ends the walk at once and passes through the builtin
    // to the caller.
    EXPECT_EQ(cbtest::g_calls, (std::vector<std::string>{"a|1", "b|2"}));
    ASSERT_EQ(s_kept.size(), 2u);
    for (RefString* s : s_kept) {
        // A count of 2 would mean that the builtin lost its reference while the exception passed
        // through. The one left is the reference the callback took, and it is released here.
        EXPECT_EQ(s->count, 1);
        RefString_Release(s);
    }
    cbtest::Reset();
}

// ---------------------------------------------------------------------------
// Registration

TEST_F(StringBuiltinsTest, RegistrationOrderAndCounts)
{
    // Entries with -1 are those the tests above call with varying numbers of arguments. The number
    // is not a strict limit elsewhere either: the three trim builtins are listed with 1 and still
    // accept an array as a second argument.
    const std::vector<std::pair<const char*, int32_t>> expected = {
        {"string", -1},
        {"@@string@@", -1},
        {"string_format", 3},
        {"chr", 1},
        {"ansi_char", 1},
        {"ord", 1},
        {"string_length", 1},
        {"string_pos", 2},
        {"string_pos_ext", 3},
        {"string_last_pos", 2},
        {"string_last_pos_ext", 3},
        {"string_copy", 3},
        {"string_char_at", 2},
        {"string_ord_at", 2},
        {"string_byte_length", 1},
        {"string_byte_at", 2},
        {"string_set_byte_at", 3},
        {"string_delete", 3},
        {"string_insert", 3},
        {"string_lower", 1},
        {"string_upper", 1},
        {"string_repeat", 2},
        {"string_letters", 1},
        {"string_digits", 1},
        {"string_lettersdigits", 1},
        {"string_replace", 3},
        {"string_replace_all", 3},
        {"string_count", 2},
        {"string_hash_to_newline", 1},
        {"string_ext", 2},
        {"string_trim_start", 1},
        {"string_trim_end", 1},
        {"string_trim", 1},
        {"string_starts_with", 2},
        {"string_ends_with", 2},
        {"string_split", -1},
        {"string_split_ext", -1},
        {"string_join", -1},
        {"string_join_ext", -1},
        {"string_concat", -1},
        {"string_concat_ext", -1},
        {"string_foreach", -1},
    };
    // ASSERT stops the test on a different count, so the loop below does not index past the
    // registered entries.
    ASSERT_EQ(g_BuiltinFunctions.count, static_cast<int32_t>(expected.size()));
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_STREQ(g_BuiltinFunctions.entries[i].name, expected[i].first) << i;
        EXPECT_EQ(g_BuiltinFunctions.entries[i].argCount, expected[i].second) << expected[i].first;
    }
}

} // namespace
