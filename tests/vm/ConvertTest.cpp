// Value conversions, parsers, hashes, the text form, serialisation and the
// Unicode category table.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/StringBuilder.h"
#include "data/MemoryBuffer.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Errors are thrown as script exceptions once the name tables exist; the
// tests catch them as this.
struct ReportedError {
    std::string message;
};

// Leaves the reporting conversion by unwinding, so nothing after its report runs. What a
// conversion returns once it has reported can only be seen with errors suppressed, which is what
// Quietly does.
[[noreturn]] void ThrowReported(const VMErrorReport& report) { throw ReportedError{report.message}; }
bool OnMainThread() { return true; }

// Stand-ins for struct objects: the value core never looks inside them.
CScriptObject* FakeObject(uintptr_t n) { return reinterpret_cast<CScriptObject*>(n * 64); }

RValue Number(double d) { return RValue_MakeReal(d); }

// The payload bits are stored as given, so the caller must supply the form the kind uses: the bit
// pattern of a double for a number, or the tag in the high half and the index in the low half for
// a reference. The default of 0 doubles as a null pointer.
RValue OfKind(uint32_t kind, uint64_t payload = 0)
{
    RValue v;
    v.v64 = static_cast<int64_t>(payload);
    v.flags = 0;
    v.kind = kind;
    return v;
}

RValue Int32(int32_t i) { return RValue_MakeInt32(i); }

RValue Int64(int64_t i) { return RValue_MakeInt64(i); }

RValue Bool(bool b) { return RValue_MakeBool(b); }

RValue Object(CScriptObject* o)
{
    RValue v = OfKind(VALUE_OBJECT);
    v.obj = o;
    return v;
}

// Owns a string value for the length of a test.
struct Str {
    RValue v;
    // A null text makes a string that has a record but no text. That differs from
    // OfKind(VALUE_STRING), which has no record at all: the hash test expects 0xFFFFFFFF for the
    // first and 0 for the second.
    explicit Str(const char* text)
    {
        RValue_SetUndefined(&v);
        RValue_InitString(&v, text);
    }
    ~Str() { RValue_Free(&v); }
    // Lets a test write &text where a conversion wants a value pointer; it gives the address of
    // the held value, not of the wrapper.
    const RValue* operator&() const { return &v; }
};

// Frees an array value and every array inside it (no collector yet).
void FreeDeep(RValue* v)
{
    // Elements are released before the record that holds them. The walk has no cycle check and no
    // sharing check, so an array that contains itself must have that link cut first, and an array
    // reachable twice must not be freed through both places.
    if (RValue_GetKind(v) == VALUE_ARRAY && v->arr != nullptr) {
        RefArray* array = v->arr;
        for (int32_t i = 0; i < array->length; ++i)
            FreeDeep(&array->elements[i]);
        RefArray_Free(array);
        // The value is left undefined so that the caller does not keep a pointer to the freed
        // record.
        RValue_SetUndefined(v);
        return;
    }
    RValue_Clear(v);
}

// A new array value holding copies of `items`.
RValue MakeArray(std::initializer_list<RValue> items)
{
    RefArray* array = RefArray_Create();
    // The array is sized first because the loop writes straight into its elements. Copying an
    // array value shares its record, so a nested array passed in here is the same array afterwards
    // and goes away with the outer one in FreeDeep.
    array->Resize(static_cast<int32_t>(items.size()));
    int32_t i = 0;
    for (const RValue& item : items)
        RValue_Copy(&array->elements[i++], &item);
    RValue v = OfKind(VALUE_ARRAY);
    v.arr = array;
    return v;
}

std::string TextOf(const RValue* v)
{
    // Starting with no buffer and a capacity of 0 leaves the allocation to RValue_ToString. A
    // start that is still null afterwards counts as empty text.
    size_t capacity = 0;
    char* start = nullptr;
    char* position = nullptr;
    RValue_ToString(&position, &start, &capacity, v);
    std::string text = start != nullptr ? std::string(start) : std::string();
    QV_FREE(start);
    return text;
}

// Name that AssetNames gives for index 3 of kind 1. Null makes the lookup fail, so a test can
// switch between a named and an unnamed asset. The pointer is borrowed, so the text must outlive
// the conversions that use it.
const char* s_assetName = nullptr;
const char* RefNames(uint32_t tag)
{
    switch (tag) {
    case 0x1000001: return "sprite";
    case REFTAG_INSTANCE: return "instance";
    default: return "unknown";
    }
}
// Answers only for kind 1, so the reference test also checks that tag 0x1000001 arrives here as
// kind 1.
const char* AssetNames(int32_t index, int32_t kind) { return kind == 1 && index == 3 ? s_assetName : nullptr; }

// SetUp turns error reports into C++ exceptions. The tests then change services, strictness and
// suppression as they need, and TearDown restores them, even when a fatal assertion has ended a
// test early, so that no setting leaks into the next test.
class Convert : public ::testing::Test {
protected:
    void SetUp() override
    {
        VM_SetErrorThrowHook(ThrowReported, OnMainThread);
        // Without this the reports would not reach the throw hook, and ErrorOf would have nothing
        // to catch.
        g_VariableNameTablesExist = true;
        g_ErrorsSuppressed = false;
        g_ErrorWhileSuppressed = false;
    }
    void TearDown() override
    {
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        g_ErrorsSuppressed = false;
        g_ValueServices = {};
        g_StrictNumberParsing = true;
        g_ValueTextDepth = 0;
    }

    // The message a call reports ("" for none).
    template <class F>
    static std::string ErrorOf(F&& f)
    {
        // Only ReportedError is caught here; another exception type goes through and fails the
        // test. Several tests compare with "" to show that a call stays silent.
        try {
            f();
        } catch (const ReportedError& e) {
            return e.message;
        }
        return "";
    }

    // The result a call gives after its report (errors suppressed), and
    // whether it reported.
    template <class F>
    static auto Quietly(F&& f, bool* reported)
    {
        // While errors are suppressed a report sets g_ErrorWhileSuppressed instead of throwing, so
        // f runs on to its fallback result. The flag is cleared first, so that an earlier report
        // is not counted for this call.
        g_ErrorsSuppressed = true;
        g_ErrorWhileSuppressed = false;
        auto result = f();
        *reported = g_ErrorWhileSuppressed;
        g_ErrorsSuppressed = false;
        return result;
    }
};

} // namespace

// ---------------------------------------------------------------------------
// Text form

TEST_F(Convert, TextFormOfScalars)
{
    struct Case {
        RValue value;
        const char* text;
    };
    // A number that is whole and fits int64 prints as an integer; other finite numbers get two
    // decimals. So 1e15 has no decimals but 1e20 does, and -0.0 loses its sign. -1.005 prints as
    // -1.00 because the nearest double lies slightly closer to zero than 1.005.
    const Case cases[] = {
        {Number(3), "3"},
        {Number(2.5), "2.50"},
        {Number(1e15), "1000000000000000"},
        {Number(1e20), "100000000000000000000.00"}, // beyond int64: two decimals
        {Number(-9223372036854775808.0), "-9223372036854775808"},
        {Number(-kInf), "-inf"},
        {Number(kInf), "inf"},
        {Number(kNaN), "NaN"},
        {Number(-0.0), "0"},
        {Number(-1.005), "-1.00"},
        {Int32(-7), "-7"},
        {Int64(-9000000000LL), "-9000000000"},
        {Bool(true), "1"},
        {Bool(false), "0"},
        {OfKind(VALUE_BOOL, 0xBFF0000000000000ull), "1"}, // any non-zero payload
        {OfKind(VALUE_UNDEFINED), "undefined"},
        {OfKind(VALUE_PTR), "null"},
        {Object(nullptr), "null"},
        {OfKind(VALUE_STRING), ""}, // no record
        {OfKind(VALUE_VEC3, 5), ""},
        {OfKind(VALUE_ACCESSOR, 5), ""},
        {OfKind(VALUE_NULL), ""},
        {OfKind(VALUE_ITERATOR, 5), ""},
        {OfKind(VALUE_REAL | 0x40000000u, 0x4014000000000000ull), "5"}, // markers are masked
    };
    for (const Case& c : cases)
        EXPECT_EQ(TextOf(&c.value), c.text) << c.text;

    // The C library decides how %p looks, so the expected text is made with the same format
    // instead of being written out.
    char expected[32];
    snprintf(expected, sizeof expected, "%p", reinterpret_cast<void*>(0x1234));
    const RValue ptr = OfKind(VALUE_PTR, 0x1234);
    EXPECT_EQ(TextOf(&ptr), expected);
}

TEST_F(Convert, TextFormOfStringsQuotesOnlyWhenNested)
{
    Str s("a \"b\"");
    EXPECT_EQ(TextOf(&s), "a \"b\"");
    // Inside an array the string is wrapped in quotes, and the quotes it already contains stay as
    // they are. At the top level the same string prints bare.
    RValue nested = MakeArray({Number(1), s.v, MakeArray({Number(2)})});
    EXPECT_EQ(TextOf(&nested), "[ 1,\"a \"b\"\",[ 2 ] ]");
    EXPECT_EQ(g_ValueTextDepth, 0);

    RValue empty = MakeArray({});
    // The opening bracket brings a space after it and the closing one a space before it, so an
    // empty array shows two spaces.
    EXPECT_EQ(TextOf(&empty), "[  ]");
    FreeDeep(&nested);
    FreeDeep(&empty);
}

TEST_F(Convert, TextFormStopsAtRecursiveArrays)
{
    // The second element is only a placeholder: the array cannot refer to itself until it exists,
    // so the next line overwrites it.
    RValue outer = MakeArray({Number(1), Number(0)});
    RValue_Copy(&outer.arr->elements[1], &outer); // the array holds itself
    EXPECT_EQ(TextOf(&outer), "[ 1,\"Warning: recursive array found\" ]");
    // The visited set holds the arrays being printed at the moment. An array left in it would
    // print as recursive the next time.
    EXPECT_FALSE(VisitedSet_Contains(outer.arr));

    // An array met twice but not inside itself prints twice.
    RValue inner = MakeArray({Number(9)});
    RValue twice = MakeArray({inner, inner});
    EXPECT_EQ(TextOf(&twice), "[ [ 9 ],[ 9 ] ]");

    const RValue null = OfKind(VALUE_ARRAY);
    // A null array record gives the same warning text as a cycle.
    EXPECT_EQ(TextOf(&null), "\"Warning: recursive array found\"");

    // Cuts the link to itself, since FreeDeep would otherwise follow it back into the same array
    // without end.
    RValue_SetUndefined(&outer.arr->elements[1]);
    FreeDeep(&outer);
    // Both elements of twice share one record. Only the outer array is freed here, and inner is
    // then released once through its own value; FreeDeep on twice would free it two times.
    RefArray_Free(twice.arr);
    FreeDeep(&inner);
}

TEST_F(Convert, TextFormOfAnUnsetValueReportsAndLeavesStateClean)
{
    const RValue unset = OfKind(VALUE_UNSET);
    EXPECT_EQ(ErrorOf([&] { TextOf(&unset); }), "STRING argument is unset");
    bool reported = false;
    EXPECT_EQ(Quietly([&] { return TextOf(&unset); }, &reported), "");
    EXPECT_TRUE(reported);

    // Thrown from inside an array: the visited set and depth are restored.
    RValue array = MakeArray({Number(1), unset});
    // RValue_ToString is called directly so that the test still holds the buffer after the throw.
    // The text written before the unset element was reached is in it and has to be freed here.
    size_t capacity = 0;
    char* start = nullptr;
    char* position = nullptr;
    EXPECT_EQ(ErrorOf([&] { RValue_ToString(&position, &start, &capacity, &array); }), "STRING argument is unset");
    QV_FREE(start);
    EXPECT_FALSE(VisitedSet_Contains(array.arr));
    EXPECT_EQ(g_ValueTextDepth, 0);
    // The unset element would report again and throw, so errors are suppressed for this second
    // print. The element then contributes no text, which leaves nothing between the comma and the
    // closing space.
    g_ErrorsSuppressed = true;
    EXPECT_EQ(TextOf(&array), "[ 1, ]") << "still printable, not taken for a cycle";
    g_ErrorsSuppressed = false;
    FreeDeep(&array);
}

TEST_F(Convert, StructTextGoesThroughTheObjectModelWithCycleGuard)
{
    CScriptObject* const self = FakeObject(1);
    const RValue s = Object(self);
    // Without an object model, a struct prints nothing.
    EXPECT_EQ(TextOf(&s), "");

    // The object model's text: sees the struct in the visited set and prints
    // a member that refers back to it.
    g_ValueServices.appendStructText = [](char** position, char** start, size_t* capacity, CScriptObject* object) {
        VisitedSet_AppendText(position, start, capacity, VisitedSet_Contains(object) ? "{ me : " : "{ ?? : ");
        const RValue member = Object(object);
        RValue_ToString(position, start, capacity, &member);
        VisitedSet_AppendText(position, start, capacity, " }");
    };
    EXPECT_EQ(TextOf(&s), "{ me : \"Warning: recursive struct found\" }");
    EXPECT_FALSE(VisitedSet_Contains(self));
}

TEST_F(Convert, TextFormOfReferences)
{
    RValue sprite;
    RValue_SetRef(&sprite, 0x1000001, 3);
    EXPECT_EQ(TextOf(&sprite), "ref unknown 3"); // no reference table yet

    g_ValueServices.refTypeName = RefNames;
    g_ValueServices.assetName = AssetNames;
    s_assetName = "spr_player";
    EXPECT_EQ(TextOf(&sprite), "ref sprite spr_player");
    // A name of 1000 characters must come through whole, not cut to the size of some fixed buffer.
    const std::string longName(1000, 'n');
    s_assetName = longName.c_str();
    EXPECT_EQ(TextOf(&sprite), "ref sprite " + longName);
    s_assetName = nullptr;
    EXPECT_EQ(TextOf(&sprite), "ref sprite 3");

    // AssetNames has no name for index -1, nor for the instance id below, so both print the bare
    // number after the type name. The index is printed as a signed value.
    RValue negative;
    RValue_SetRef(&negative, 0x1000001, -1);
    EXPECT_EQ(TextOf(&negative), "ref sprite -1");
    RValue instance;
    RValue_SetRef(&instance, REFTAG_INSTANCE, 100005);
    EXPECT_EQ(TextOf(&instance), "ref instance 100005");
}

TEST_F(Convert, TextBufferGrowsAndBuilderAppends)
{
    // A caller buffer of 4 bytes holding "ab".
    size_t capacity = 4;
    char* start = static_cast<char*>(QV_ALLOC(capacity));
    // Three bytes are copied so that the terminator comes along. The position then points at that
    // terminator, which is where appended text has to start.
    memcpy(start, "ab", 3);
    char* position = start + 2;
    Str long_text("0123456789abcdefghij");
    RValue_ToString(&position, &start, &capacity, &long_text);
    EXPECT_STREQ(start, "ab0123456789abcdefghij");
    // Growing may move the buffer, so the position has to be set again relative to the new start:
    // 2 old characters plus 20 new ones give 22.
    EXPECT_EQ(position, start + 22);
    EXPECT_EQ(*position, '\0');
    EXPECT_EQ(capacity, 24u); // max(2 x 4, 2 + 20 + 2)
    QV_FREE(start);

    StringBuilder builder;
    builder.Append("x = ");
    const RValue value = Number(2.5);
    StringBuilder_AppendValue(builder, &value);
    RValue big = MakeArray({});
    // The text is 3 characters for "[ 0", then 199 times 2 for ",0", then 2 for " ]", which makes
    // 403.
    big.arr->Resize(200); // 200 zeros: longer than the 256-byte scratch
    StringBuilder_AppendValue(builder, &big);
    std::string expected = "x = 2.50[ 0";
    for (int i = 1; i < 200; ++i)
        expected += ",0";
    expected += " ]";
    EXPECT_EQ(builder.Text(), expected);
    FreeDeep(&big);
}

// ---------------------------------------------------------------------------
// Parsers

TEST_F(Convert, IntegerParsers)
{
    struct Case {
        const char* text;
        bool ok;
        int32_t value;
    };
    // An underscore may separate digits once a first digit has been read, also doubled or at the
    // end, but not directly after a prefix. In hexadecimal the digit right after it must be a
    // decimal digit or an upper-case letter: 0x1F_Fa is accepted, 0x1f_ff is not. Spaces may lead
    // but not trail.
    const Case cases[] = {
        {"0x1F_FF", true, 8191},
        {"0x1f_ff", false, 0}, // lower-case digits do not start a group
        {"0x1F_Fa", true, 0x1FFA},
        {"1_000_000", true, 1000000},
        {"1__000", true, 1000},
        {"1_", true, 1},
        {"12a", false, 0},
        {"12 ", false, 0},
        {" \t-42", true, -42},
        {"+7", true, 7},
        {"-1_5", true, -15},
        {"0b1010_1", true, 21},
        {"0b102", false, 0},
        {"0b", false, 0},
        {"0x", false, 0},
        {"0x_FF", false, 0},
        {"_1", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"0", true, 0},
        {"2147483647", true, 2147483647},
        {"4294967295", true, -1}, // low 32 bits
        {"99999999999999999999", true, -1}, // saturates to INT64_MAX first
    };
    for (const Case& c : cases) {
        // The start value is one that no case expects, so an accepted text whose result was not
        // written shows up. After a refusal the output is not checked.
        int32_t value = 12345;
        EXPECT_EQ(String_ToInt32(c.text, &value), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(value, c.value) << '"' << c.text << '"';
        }
    }
    int32_t unused;
    EXPECT_FALSE(String_ToInt32(nullptr, &unused));

    int64_t i64 = 0;
    // The largest int64 and 2^53 + 1 have no exact double, so both would come out changed if the
    // parser went through one. Decimal text outside the range is clamped to the nearest limit
    // instead of wrapping.
    EXPECT_TRUE(String_ToInt64("0x7FFF_FFFF_FFFF_FFFF", &i64));
    EXPECT_EQ(i64, INT64_MAX); // exact, not rounded through a double
    EXPECT_TRUE(String_ToInt64("9_007_199_254_740_993", &i64));
    EXPECT_EQ(i64, 9007199254740993LL);
    EXPECT_TRUE(String_ToInt64("9223372036854775808", &i64));
    EXPECT_EQ(i64, INT64_MAX);
    EXPECT_TRUE(String_ToInt64("-9223372036854775808", &i64));
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_TRUE(String_ToInt64("-99999999999999999999", &i64));
    EXPECT_EQ(i64, INT64_MIN);
    EXPECT_FALSE(String_ToInt64("12abc", &i64));
    // Lax parsing ignores text after the number, but a number must still come first, so "abc" is
    // refused in both modes.
    g_StrictNumberParsing = false;
    EXPECT_TRUE(String_ToInt64("12abc", &i64));
    EXPECT_EQ(i64, 12);
    EXPECT_FALSE(String_ToInt64("abc", &i64));
}

TEST_F(Convert, RealParser)
{
    struct Case {
        const char* text;
        bool strictOk;
        bool laxOk;
        double value;
    };
    // A leading "ref " is skipped. Only text that begins with 0x or 0b gets the prefixed form,
    // underscores included. With a space in front, " 0x10" is read as decimal: the number ends at
    // the x, which strict mode refuses and lax mode takes as 0. For the same reason "1_000" gives
    // 1 in lax mode.
    const Case cases[] = {
        {"ref 5", true, true, 5},
        {"ref 2.5e1", true, true, 25},
        {"12abc", false, true, 12},
        {" 1.5e3", true, true, 1500},
        {"-.5", true, true, -0.5},
        {"0x10", true, true, 16},
        {"0x1F_FF", true, true, 8191},
        {"0b11", true, true, 3},
        {" 0x10", false, true, 0}, // hexadecimal only with the prefix first
        {"1_000", false, true, 1},
        {"inf", true, true, kInf},
        {"-Infinity", true, true, -kInf},
        {"ref", false, false, 0},
        {"ref x", false, false, 0},
        {"abc", false, false, 0},
        {"", false, false, 0},
        {"  ", false, false, 0},
    };
    for (bool strict : {true, false}) {
        g_StrictNumberParsing = strict;
        for (const Case& c : cases) {
            double d = -1;
            const bool ok = strict ? c.strictOk : c.laxOk;
            EXPECT_EQ(String_ToReal(c.text, &d), ok) << '"' << c.text << "\" strict " << strict;
            if (ok) {
                EXPECT_EQ(d, c.value) << '"' << c.text << '"';
            }
        }
    }
    double d;
    // Checked apart from the table because NaN never compares equal, not even to itself.
    EXPECT_TRUE(String_ToReal("nan", &d));
    EXPECT_TRUE(std::isnan(d));
}

TEST_F(Convert, BoolParsers)
{
    struct Case {
        const char* text;
        bool ok;
        bool value;
    };
    // The words match in any letter case but must be the whole text, so a trailing space fails.
    // Other text is read as a number and is true only above 0.5: "0.6" is true and "0.5" is false.
    const Case cases[] = {
        {"TRUE", true, true}, {"fAlSe", true, false}, {"0.6", true, true}, {"0.5", true, false},
        {"ref 1", true, true}, {"yes", false, false}, {"true ", false, false}, {"", false, false},
    };
    for (const Case& c : cases) {
        // Starts as the opposite of the expected value, so a parser that returns success without
        // writing its result fails the test.
        bool b = !c.value;
        EXPECT_EQ(String_ParseBool(c.text, &b), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(b, c.value) << c.text;
        }
    }

    bool failed = false;
    EXPECT_TRUE(String_ToBool("True", true, &failed));
    EXPECT_FALSE(failed);
    // The second argument decides whether a failure is reported. With false the call stays silent
    // and returns false, so the failed flag is the only way to tell a bad text from a real false.
    EXPECT_EQ(ErrorOf([&] { String_ToBool("maybe", true, &failed); }), "unable to convert string \"maybe\" to bool");
    EXPECT_EQ(ErrorOf([&] { EXPECT_FALSE(String_ToBool("maybe", false, &failed)); }), "");
    EXPECT_TRUE(failed);
}

// ---------------------------------------------------------------------------
// Conversions

TEST_F(Convert, ToBool)
{
    Str upper("TRUE"), yes("yes"), half("0.75");
    EXPECT_TRUE(RValue_ToBool(&upper));
    EXPECT_TRUE(RValue_ToBool(&half));
    EXPECT_EQ(ErrorOf([&] { RValue_ToBool(&yes); }), "unable to convert string \"yes\" to bool");
    bool reported = false;
    EXPECT_FALSE(Quietly([&] { return RValue_ToBool(&yes); }, &reported));
    EXPECT_TRUE(reported);

    struct Case {
        RValue value;
        bool result;
    };
    // Numbers are true above 0.5 and integers only when positive, so -5 is false. Pointers,
    // structs and references count as true when their payload is not zero. The int64 case 1 << 40
    // has zero in its low 32 bits, so testing a truncated value would wrongly give false.
    const Case quiet[] = {
        {OfKind(VALUE_UNDEFINED), false}, {OfKind(VALUE_STRING), false}, {Number(0.5), false},
        {Number(0.51), true},             {Bool(true), true},            {Int32(1), true},
        {Int32(0), false},                {Int32(-5), false},            {Int64(-1), false},
        {Int64(1LL << 40), true},         {OfKind(VALUE_PTR, 8), true},  {OfKind(VALUE_PTR), false},
        {Object(FakeObject(2)), true},    {OfKind(VALUE_REF, 1), true},
    };
    for (const Case& c : quiet) {
        bool result = !c.result;
        EXPECT_EQ(ErrorOf([&] { result = RValue_ToBool(&c.value); }), "") << c.value.kind;
        EXPECT_EQ(result, c.result) << c.value.kind;
    }
    const RValue array = OfKind(VALUE_ARRAY), unset = OfKind(VALUE_UNSET), vec3 = OfKind(VALUE_VEC3);
    EXPECT_EQ(ErrorOf([&] { RValue_ToBool(&array); }), "bool argument is array");
    EXPECT_EQ(ErrorOf([&] { RValue_ToBool(&unset); }), "bool argument is unset");
    EXPECT_EQ(ErrorOf([&] { RValue_ToBool(&vec3); }), "bool argument incorrect type 4");
}

TEST_F(Convert, DoubleToIntegerConversionsAreDefinedEverywhere)
{
    struct Case {
        double d;
        int64_t i64;
        int32_t i32;
    };
    // The int64 result is clamped and NaN gives 0. The int32 result is the low 32 bits of that
    // int64, not a clamp of its own: INT64_MAX ends in all ones and gives -1, while INT64_MIN ends
    // in zeros and gives 0. A plain C++ cast is undefined for the out-of-range inputs.
    const Case cases[] = {
        {kNaN, 0, 0},
        {kInf, INT64_MAX, -1},
        {-kInf, INT64_MIN, 0},
        {1e30, INT64_MAX, -1},
        {-1e30, INT64_MIN, 0},
        {9223372036854775808.0, INT64_MAX, -1},
        {-9223372036854775808.0, INT64_MIN, 0},
        {2.9, 2, 2},
        {-2.9, -2, -2},
        {4294967301.0, 4294967301LL, 5}, // 2^32 + 5 wraps
        {2147483648.0, 2147483648LL, INT32_MIN},
        {-0.0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Double_ToInt64(c.d), c.i64) << c.d;
        EXPECT_EQ(Double_ToInt32(c.d), c.i32) << c.d;
        const RValue n = Number(c.d);
        EXPECT_EQ(RValue_ToInt64(&n), c.i64) << c.d;
        EXPECT_EQ(RValue_ToInt32(&n), c.i32) << c.d;
    }
}

TEST_F(Convert, IntegerConversionsPerKind)
{
    Str digits("0x10"), bad("12a"), lax("12abc");
    EXPECT_EQ(RValue_ToInt32(&digits), 16);
    EXPECT_EQ(RValue_ToInt64(&digits), 16);
    // The upper halves are filled on purpose. A conversion to int32 must drop them, which makes
    // 0x100000005 into 5. For the reference the tag must not show up in the int64 result either,
    // while the pointer keeps all 64 bits there.
    const RValue wide = Int64(0x100000005LL), ref = OfKind(VALUE_REF, (uint64_t{0x1000001} << 32) | 0xFFFFFFFFu),
                 ptr = OfKind(VALUE_PTR, 0x1234567800000009ull), b = Bool(true), none = OfKind(VALUE_STRING);
    EXPECT_EQ(RValue_ToInt32(&wide), 5);
    EXPECT_EQ(RValue_ToInt32(&ref), -1);
    EXPECT_EQ(RValue_ToInt64(&ref), -1); // the 32-bit index, sign-extended
    EXPECT_EQ(RValue_ToInt32(&ptr), 9);
    EXPECT_EQ(RValue_ToInt64(&ptr), 0x1234567800000009LL);
    EXPECT_EQ(RValue_ToInt32(&b), 1);
    const RValue negative = Int32(-3);
    EXPECT_EQ(RValue_ToInt64(&negative), -3);
    // A string without a record converts to 0 and reports nothing, unlike text that cannot be
    // parsed.
    EXPECT_EQ(ErrorOf([&] { EXPECT_EQ(RValue_ToInt32(&none), 0); }), "");

    EXPECT_EQ(ErrorOf([&] { RValue_ToInt32(&bad); }), "unable to convert string \"12a\" to integer");
    EXPECT_EQ(ErrorOf([&] { RValue_ToInt64(&lax); }), "unable to convert string \"12abc\" to int64");
    g_StrictNumberParsing = false;
    EXPECT_EQ(RValue_ToInt64(&lax), 12);
    // Lax parsing does not reach the int32 conversion: the text that has just given 12 as an int64
    // is still an error here.
    EXPECT_EQ(ErrorOf([&] { RValue_ToInt32(&lax); }), "unable to convert string \"12abc\" to integer");

    struct Case {
        RValue value;
        const char* i32;
        const char* i64;
    };
    // The messages are compared as whole texts, so a change of wording fails here. For int64 the
    // array message starts with INT64 and the others with I64.
    const Case cases[] = {
        {OfKind(VALUE_ARRAY), "I32 argument is array", "INT64 argument is array"},
        {OfKind(VALUE_UNDEFINED), "I32 argument is undefined", "I64 argument is undefined"},
        {OfKind(VALUE_UNSET), "I32 argument is unset", "I64 argument is unset"},
        {Object(FakeObject(3)), "I32 argument incorrect type 6", "I64 argument incorrect type 6"},
        {OfKind(VALUE_NULL), "I32 argument incorrect type 12", "I64 argument incorrect type 12"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ErrorOf([&] { RValue_ToInt32(&c.value); }), c.i32);
        EXPECT_EQ(ErrorOf([&] { RValue_ToInt64(&c.value); }), c.i64);
        bool reported = false;
        // After the report the conversion still has a defined result of 0.
        EXPECT_EQ(Quietly([&] { return RValue_ToInt64(&c.value); }, &reported), 0);
        EXPECT_TRUE(reported);
    }
}

TEST_F(Convert, ToReal)
{
    Str ref("ref 5"), bad("x1"), none(nullptr);
    EXPECT_EQ(RValue_ToReal(&ref), 5.0);
    EXPECT_EQ(RValue_ToReal(&none), 0.0);
    EXPECT_EQ(ErrorOf([&] { RValue_ToReal(&bad); }), "unable to convert string \"x1\" to number");
    const RValue i32 = Int32(-4), i64 = Int64(1LL << 40), b = Bool(true), r = OfKind(VALUE_REF, 7);
    EXPECT_EQ(RValue_ToReal(&i32), -4.0);
    EXPECT_EQ(RValue_GetReal(&i64), 1099511627776.0);
    EXPECT_EQ(RValue_ToReal(&b), 1.0);
    EXPECT_EQ(RValue_ToReal(&r), 7.0);

    const RValue unset = OfKind(VALUE_UNSET), undefined = OfKind(VALUE_UNDEFINED), s = Object(FakeObject(4));
    EXPECT_EQ(ErrorOf([&] { RValue_ToReal(&unset); }), "REAL argument is unset");
    EXPECT_EQ(ErrorOf([&] { RValue_ToReal(&undefined); }), "REAL argument incorrect type undefined");
    EXPECT_EQ(ErrorOf([&] { RValue_ToReal(&s); }), "REAL argument incorrect type struct");
    // This service only changes the kind name in the message. The conversion fails either way.
    g_ValueServices.isMethod = [](const CScriptObject* o) { return o == FakeObject(4); };
    EXPECT_EQ(ErrorOf([&] { RValue_ToReal(&s); }), "REAL argument incorrect type method");

    // An instance converts to its id.
    g_ValueServices.instanceId = [](const CScriptObject* o, int32_t* id) {
        *id = 100003;
        return o == FakeObject(4);
    };
    EXPECT_EQ(RValue_ToReal(&s), 100003.0);
    EXPECT_EQ(RValue_ToInt32(&s), 100003);
    EXPECT_EQ(RValue_ToInt64(&s), 100003);
    const RValue other = Object(FakeObject(5));
    EXPECT_EQ(ErrorOf([&] { RValue_ToInt32(&other); }), "I32 argument incorrect type 6");
}

TEST_F(Convert, ToPointer)
{
    Str hex("ff"), prefixed("0x1F"), none(nullptr);
    // Text is read as hexadecimal with or without the 0x prefix, so "ff" gives 0xff.
    EXPECT_EQ(RValue_ToPointer(&hex), reinterpret_cast<void*>(0xff));
    EXPECT_EQ(RValue_ToPointer(&prefixed), reinterpret_cast<void*>(0x1f));
    EXPECT_EQ(RValue_ToPointer(&none), nullptr);
    const RValue n = Number(12.7), i = Int32(-1), p = OfKind(VALUE_PTR, 0xABC), a = OfKind(VALUE_ARRAY, 0x40);
    EXPECT_EQ(RValue_ToPointer(&n), reinterpret_cast<void*>(12));
    // The int32 is sign-extended to pointer width, so -1 becomes an address with all bits set.
    EXPECT_EQ(RValue_ToPointer(&i), reinterpret_cast<void*>(UINTPTR_MAX));
    EXPECT_EQ(RValue_ToPointer(&p), reinterpret_cast<void*>(0xABC));
    // An array gives its record pointer as it is. The payload 0x40 is not a real array, so the
    // conversion must not look inside it.
    EXPECT_EQ(RValue_ToPointer(&a), reinterpret_cast<void*>(0x40));

    const RValue undefined = OfKind(VALUE_UNDEFINED), unset = OfKind(VALUE_UNSET), null = OfKind(VALUE_NULL);
    EXPECT_EQ(ErrorOf([&] { RValue_ToPointer(&undefined); }), "PTR argument is undefined");
    EXPECT_EQ(ErrorOf([&] { RValue_ToPointer(&unset); }), "PTR argument is unset");
    EXPECT_EQ(ErrorOf([&] { RValue_ToPointer(&null); }), "PTR argument incorrect type 12");
}

TEST_F(Convert, GetObject)
{
    CScriptObject* const s = FakeObject(6);
    const RValue direct = Object(s);
    EXPECT_EQ(RValue_GetObject(&direct), s);
    RValue marked = direct;
    // A marker bit in the kind word makes the value no longer count as a struct here. The text
    // form and the kind name, in contrast, mask such bits off.
    marked.kind |= 0x80000000u;
    EXPECT_EQ(RValue_GetObject(&marked), nullptr);

    const RValue number = Number(100004.0);
    EXPECT_EQ(RValue_GetObject(&number), nullptr); // no instances yet

    // It is static so that the lambda below can write to it without a capture.
    static int32_t s_askedFor;
    g_ValueServices.findFirstInstance = [](int32_t id) {
        s_askedFor = id;
        return FakeObject(7);
    };
    RValue objectRef, instanceRef, spriteRef;
    RValue_SetRef(&objectRef, REFTAG_OBJECT, 12);
    RValue_SetRef(&instanceRef, REFTAG_INSTANCE, 100009);
    RValue_SetRef(&spriteRef, 0x1000001, 2);
    EXPECT_EQ(RValue_GetObject(&number), FakeObject(7));
    EXPECT_EQ(s_askedFor, 100004);
    // A number and references with the object or instance tag are all looked up by their index
    // through findFirstInstance. Other reference types, and text that looks like an id, give no
    // object.
    EXPECT_EQ(RValue_GetObject(&objectRef), FakeObject(7));
    EXPECT_EQ(s_askedFor, 12);
    EXPECT_EQ(RValue_GetObject(&instanceRef), FakeObject(7));
    EXPECT_EQ(s_askedFor, 100009);
    EXPECT_EQ(RValue_GetObject(&spriteRef), nullptr);
    Str text("100004");
    EXPECT_EQ(RValue_GetObject(&text), nullptr);
}

TEST_F(Convert, Hashes)
{
    Str empty(""), abc("abc"), noText(nullptr);
    // With no bytes to process the CRC stays at its start value of all ones, because the final
    // inversion is left out. The missing text hashes like an empty one.
    EXPECT_EQ(RValue_Hash(&empty), 0xFFFFFFFFu);
    EXPECT_EQ(RValue_Hash(&noText), 0xFFFFFFFFu);
    EXPECT_EQ(RValue_Hash(&abc), 0xCADBBE3Du); // CRC-32 of "abc" without the final inversion
    const RValue noRecord = OfKind(VALUE_STRING);
    EXPECT_EQ(RValue_Hash(&noRecord), 0u);
    EXPECT_EQ(RValue_HashKey(&abc), 0xCADBBE3Du);

    const RValue n = Number(3.9), undefined = OfKind(VALUE_UNDEFINED), i = Int32(-1), big = Int64(0x1122334455667788LL);
    // RValue_Hash cuts a number to its integer, so 3.9 gives 3 and shares its hash with 3.0.
    // RValue_HashKey uses all 64 bits and keeps those two apart. It also keeps the upper half of
    // an int64, which RValue_Hash drops.
    EXPECT_EQ(RValue_Hash(&n), 3u);
    EXPECT_EQ(RValue_Hash(&undefined), 1u);
    EXPECT_EQ(RValue_HashKey(&undefined), 1u);
    EXPECT_EQ(RValue_Hash(&big), 0x55667788u);
    EXPECT_EQ(RValue_HashKey(&big), 0x1122334455667788u);
    EXPECT_EQ(RValue_HashKey(&i), UINT64_MAX);
    EXPECT_EQ(RValue_HashKey(&n), 0x400F333333333333u); // the number's bits

    RValue array = MakeArray({Number(1)});
    // An array hashes by the low 32 bits of its element storage address, not by its contents, so
    // two equal arrays normally get different hashes.
    EXPECT_EQ(RValue_Hash(&array), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(array.arr->elements)));
    const RValue nullArray = OfKind(VALUE_ARRAY);
    EXPECT_EQ(RValue_Hash(&nullArray), 0u);
    FreeDeep(&array);

    const RValue unset = OfKind(VALUE_UNSET, 0xAAAABBBBCCCCDDDDull);
    EXPECT_EQ(ErrorOf([&] { RValue_Hash(&unset); }), "HASH argument is unset");
    EXPECT_EQ(ErrorOf([&] { RValue_HashKey(&unset); }), "HASH argument is unset");
    bool reported = false;
    // Once the report is out, the raw payload serves as the hash: its low 32 bits here, and all 64
    // bits for the key.
    EXPECT_EQ(Quietly([&] { return RValue_Hash(&unset); }, &reported), 0xCCCCDDDDu);
    EXPECT_EQ(Quietly([&] { return RValue_HashKey(&unset); }, &reported), 0xAAAABBBBCCCCDDDDu);
}

TEST_F(Convert, KindNames)
{
    // The position in this list is the kind number, so the order matters. Kinds from 16 up have no
    // name.
    const char* const names[] = {"number", "string", "array", "ptr", "vec3", "undefined", "struct", "int32",
                                 "vec4", "vec44", "int64", "accessor", "null", "bool", "iterator", "ref"};
    for (uint32_t k = 0; k < 16; ++k)
        EXPECT_STREQ(RValue_KindNameOf(k), names[k]);
    EXPECT_STREQ(RValue_KindNameOf(16), "unknown");
    EXPECT_STREQ(RValue_KindNameOf(VALUE_UNSET), "unknown");
    const RValue marked = OfKind(VALUE_INT64 | 0x80000000u);
    EXPECT_STREQ(RValue_KindName(&marked), "int64");
    const RValue method = Object(FakeObject(8));
    EXPECT_STREQ(RValue_KindName(&method), "struct");
    // Only RValue_KindName can tell a method from a struct, because it is given the value and can
    // ask the service. RValue_KindNameOf sees just the number.
    g_ValueServices.isMethod = [](const CScriptObject*) { return true; };
    EXPECT_STREQ(RValue_KindName(&method), "method");
}

// ---------------------------------------------------------------------------
// Serialisation

namespace {

// One value of every kind, arrays nested, for the round trips.
RValue EveryKind()
{
    // These strings are freed when the function returns. The array keeps its own copies, so the
    // result stays valid.
    Str text("h\xC3\xA9llo"), empty(""), noText(nullptr);
    RValue ref;
    RValue_SetRef(&ref, 0x2000002, 4);
    // INT64_MIN + 1 has no exact double, so the round trip would change it if the value were
    // stored as one.
    RValue inner = MakeArray({Int32(-7), Int64(INT64_MIN + 1), MakeArray({Bool(true)}), MakeArray({})});
    // ExpectLoadedEveryKind checks these elements by index and expects 21 of them, so a change
    // here needs the matching change there. The payload 9 on kinds that are written without one
    // shows whether it really gets dropped.
    RValue all = MakeArray({
        Number(2.5), Number(-kInf), text.v, empty.v, noText.v, inner, OfKind(VALUE_PTR, 0x7FFF12345678ull),
        OfKind(VALUE_VEC3, 9), OfKind(VALUE_UNDEFINED), Object(FakeObject(9)), Int32(INT32_MIN), OfKind(VALUE_VEC4, 9),
        OfKind(VALUE_VEC44, 9), Int64(-2), OfKind(VALUE_ACCESSOR, 9), OfKind(VALUE_NULL), Bool(false),
        OfKind(VALUE_ITERATOR, 9), ref, OfKind(VALUE_UNSET, 9),
        OfKind(VALUE_REAL | 0x80000000u, 0x4000000000000000ull), // a ds marker: written as its kind alone
    });
    // `all` holds copies; the temporary inner arrays are its own now.
    return all;
}

// A failed ASSERT leaves only this helper. The caller goes on and still frees both arrays.
void ExpectLoadedEveryKind(const RValue& loaded)
{
    ASSERT_EQ(loaded.kind, VALUE_ARRAY);
    const RefArray* a = loaded.arr;
    ASSERT_EQ(a->length, 21);
    const RValue* e = a->elements;
    EXPECT_EQ(e[0].kind, VALUE_REAL);
    EXPECT_EQ(e[0].real, 2.5);
    EXPECT_EQ(e[1].real, -kInf);
    EXPECT_STREQ(RValue_StringText(&e[2]), "h\xC3\xA9llo");
    // The loaded string must have the array element as its only holder, so that freeing the array
    // also releases the text.
    EXPECT_EQ(e[2].str->count, 1);
    EXPECT_STREQ(RValue_StringText(&e[3]), "");
    EXPECT_STREQ(RValue_StringText(&e[4]), ""); // a missing text is written as empty
    ASSERT_EQ(e[5].kind, VALUE_ARRAY);
    const RefArray* inner = e[5].arr;
    ASSERT_EQ(inner->length, 4);
    EXPECT_EQ(inner->capacity, 4);
    EXPECT_EQ(inner->elements[0].kind, VALUE_INT32);
    EXPECT_EQ(inner->elements[0].v32, -7);
    EXPECT_EQ(inner->elements[1].kind, VALUE_INT64);
    EXPECT_EQ(inner->elements[1].v64, INT64_MIN + 1);
    ASSERT_EQ(inner->elements[2].kind, VALUE_ARRAY);
    ASSERT_EQ(inner->elements[2].arr->length, 1);
    EXPECT_EQ(inner->elements[2].arr->elements[0].kind, VALUE_BOOL);
    // A bool keeps its payload as a double, so true is read back as 1.0.
    EXPECT_EQ(inner->elements[2].arr->elements[0].real, 1.0);
    ASSERT_EQ(inner->elements[3].kind, VALUE_ARRAY);
    EXPECT_EQ(inner->elements[3].arr->length, 0);
    EXPECT_EQ(e[6].kind, VALUE_UNDEFINED) << "a pointer never loads as an address";
    const uint32_t payloadless[] = {VALUE_VEC3, VALUE_UNDEFINED, VALUE_OBJECT};
    // Elements 7 to 9 come back with their kind and a zero payload. For the struct this means a
    // null object pointer, since the stream holds nothing from which to rebuild the object.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(e[7 + i].kind, payloadless[i]);
        EXPECT_EQ(e[7 + i].v64, 0);
    }
    EXPECT_EQ(e[10].kind, VALUE_INT32);
    EXPECT_EQ(e[10].v32, INT32_MIN);
    EXPECT_EQ(e[11].kind, VALUE_VEC4);
    EXPECT_EQ(e[12].kind, VALUE_VEC44);
    EXPECT_EQ(e[13].kind, VALUE_INT64);
    EXPECT_EQ(e[13].v64, -2);
    EXPECT_EQ(e[14].kind, VALUE_ACCESSOR);
    EXPECT_EQ(e[14].v64, 0);
    EXPECT_EQ(e[15].kind, VALUE_NULL);
    EXPECT_EQ(e[16].kind, VALUE_BOOL);
    EXPECT_EQ(e[16].real, 0.0);
    EXPECT_EQ(e[17].kind, VALUE_ITERATOR);
    EXPECT_EQ(e[17].v64, 0);
    EXPECT_EQ(e[18].kind, VALUE_REF);
    // The tag sits in the high 32 bits and the index in the low 32 bits, and both survive.
    EXPECT_EQ(e[18].v64, static_cast<int64_t>((uint64_t{0x2000002} << 32) | 4));
    EXPECT_EQ(e[19].kind, VALUE_UNSET);
    EXPECT_EQ(e[19].v64, 0);
    EXPECT_EQ(e[20].kind, VALUE_UNDEFINED) << "a marked kind word loads as undefined";
}

} // namespace

TEST_F(Convert, SerialiseRoundTripsEveryKind)
{
    for (uint32_t alignment : {1u, 4u, 8u}) {
        RValue all = EveryKind();
        MemoryBuffer buffer(alignment);
        ASSERT_TRUE(RValue_Serialise(&all, &buffer));
        // The buffer has one position for writing and reading, so it must go back to the start
        // before loading.
        buffer.Seek(0);
        RValue loaded;
        ASSERT_TRUE(RValue_Deserialise(&loaded, &buffer)) << alignment;
        // Nothing may be left over: the reader has to consume exactly what the writer produced,
        // whatever the alignment.
        EXPECT_EQ(buffer.BytesRemaining(), 0);
        ExpectLoadedEveryKind(loaded);
        FreeDeep(&loaded);
        FreeDeep(&all);
    }
}

TEST_F(Convert, SerialisedLayout)
{
    MemoryBuffer buffer;
    Str text("ab");
    const RValue items[] = {Number(1.0), text.v, Int32(-2), OfKind(VALUE_UNDEFINED)};
    for (const RValue& item : items)
        ASSERT_TRUE(RValue_Serialise(&item, &buffer));
    // Each value starts with its kind as a 32-bit little-endian word, followed by the payload if
    // it has one. The sizes are 12, 7, 8 and 4 bytes, 31 in all. The string takes an odd 7 bytes
    // and the int32 follows directly, so the default buffer adds no padding.
    const uint8_t expected[] = {
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F, // number 1.0
        1, 0, 0, 0, 'a', 'b', 0,                   // string
        7, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF,        // int32 -2
        5, 0, 0, 0,                                // undefined: the kind alone
    };
    ASSERT_EQ(buffer.Size(), sizeof expected);
    EXPECT_EQ(0, memcmp(buffer.Data(), expected, sizeof expected));
}

TEST_F(Convert, ArraysWithoutRecordOrInsideThemselvesSerialiseSafely)
{
    // A null record is written with a count of 0, so the stream stays in step.
    const RValue nullArray = OfKind(VALUE_ARRAY);
    const RValue after = Number(7);
    MemoryBuffer buffer;
    ASSERT_TRUE(RValue_Serialise(&nullArray, &buffer));
    ASSERT_TRUE(RValue_Serialise(&after, &buffer));
    buffer.Seek(0);
    RValue a, b;
    ASSERT_TRUE(RValue_Deserialise(&a, &buffer));
    ASSERT_TRUE(RValue_Deserialise(&b, &buffer));
    // The null record comes back as a real, empty array, so its arr pointer can be read.
    ASSERT_EQ(a.kind, VALUE_ARRAY);
    EXPECT_EQ(a.arr->length, 0);
    EXPECT_EQ(b.real, 7.0);
    FreeDeep(&a);

    // An array holding itself is written once, the repeat as undefined.
    RValue self = MakeArray({Number(1), Number(0)});
    RValue_Copy(&self.arr->elements[1], &self);
    MemoryBuffer cyclic;
    ASSERT_TRUE(RValue_Serialise(&self, &cyclic));
    cyclic.Seek(0);
    RValue loaded;
    ASSERT_TRUE(RValue_Deserialise(&loaded, &cyclic));
    EXPECT_EQ(TextOf(&loaded), "[ 1,undefined ]");
    FreeDeep(&loaded);
    // The original still contains itself and has to be opened up before FreeDeep. The loaded copy
    // has no cycle and could be freed directly.
    RValue_SetUndefined(&self.arr->elements[1]);
    FreeDeep(&self);
}

TEST_F(Convert, TruncatedStreamsLoadSafely)
{
    RValue all = EveryKind();
    MemoryBuffer full;
    ASSERT_TRUE(RValue_Serialise(&all, &full));
    FreeDeep(&all);
    // Every cut short of the whole stream fails and leaves a valid value.
    for (size_t cut = 0; cut < full.Size(); ++cut) {
        MemoryBuffer part(full.Data(), cut);
        RValue loaded;
        EXPECT_FALSE(RValue_Deserialise(&loaded, &part)) << cut;
        // Whatever was loaded can be walked and freed (the unset element
        // reports when printed).
        g_ErrorsSuppressed = true;
        TextOf(&loaded);
        g_ErrorsSuppressed = false;
        FreeDeep(&loaded);
    }
}

TEST_F(Convert, MalformedStreamsAreRejected)
{
    auto load = [](std::vector<uint8_t> bytes, RValue* out) {
        // The buffer is built from raw bytes, so each test writes the stream by hand: kind 2 is an
        // array followed by its count, and kind 1 is a text that ends with a zero byte.
        MemoryBuffer buffer(bytes.data(), bytes.size());
        return RValue_Deserialise(out, &buffer);
    };
    RValue v;
    // A count far beyond the bytes left is refused before any allocation.
    EXPECT_FALSE(load({2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 5, 0, 0, 0}, &v));
    // The claimed count is 0x7FFFFFFF with only 4 bytes left, while each element needs at least
    // its 4-byte kind word.
    EXPECT_EQ(v.kind, VALUE_UNDEFINED);
    EXPECT_FALSE(load({2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, &v)); // negative count
    EXPECT_EQ(v.kind, VALUE_UNDEFINED);
    EXPECT_FALSE(load({1, 0, 0, 0, 'a', 'b'}, &v)); // string without terminator
    EXPECT_EQ(v.kind, VALUE_UNDEFINED);
    // Unknown kinds and pointers load as undefined and keep the stream in step.
    EXPECT_TRUE(load({99, 0, 0, 0}, &v));
    EXPECT_EQ(v.kind, VALUE_UNDEFINED);
    // The 8 payload bytes of the pointer must be skipped although their value is thrown away;
    // otherwise the next value would be read from the middle of them.
    EXPECT_TRUE(load({3, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}, &v));
    EXPECT_EQ(v.kind, VALUE_UNDEFINED);
    EXPECT_EQ(v.v64, 0);

    // Nesting deeper than the limit fails without exhausting the stack.
    std::vector<uint8_t> deep;
    // The loop runs once more than the limit. Each round adds 8 bytes, an array with a count of 1,
    // whose only element is the next round's array.
    for (int i = 0; i <= kDeserialiseMaxDepth; ++i)
        deep.insert(deep.end(), {2, 0, 0, 0, 1, 0, 0, 0});
    deep.insert(deep.end(), {5, 0, 0, 0});
    EXPECT_FALSE(load(deep, &v));
    // The refused load may have left some outer arrays in v, so they are freed before v is used
    // again.
    FreeDeep(&v);
    // At the limit it loads.
    deep.erase(deep.begin(), deep.begin() + 8);
    ASSERT_TRUE(load(deep, &v));
    const RValue* innermost = &v;
    int depth = 0;
    // Counts the arrays on the way in. The depth must equal the limit exactly, so a stream that
    // was silently cut short would not pass.
    while (innermost->kind == VALUE_ARRAY) {
        innermost = &innermost->arr->elements[0];
        ++depth;
    }
    EXPECT_EQ(depth, kDeserialiseMaxDepth);
    EXPECT_EQ(innermost->kind, VALUE_UNDEFINED);
    FreeDeep(&v);
}

// ---------------------------------------------------------------------------

TEST(UnicodeCategory, FromTheCharacterTable)
{
    struct Case {
        uint32_t codePoint;
        int32_t category;
    };
    // An unassigned code point such as 0x0378 gives 0. Values above 0x10FFFF, where Unicode ends,
    // must give 0 as well, up to the largest 32-bit number, instead of indexing past the table.
    const Case cases[] = {
        {'A', 1},     {'a', 2},     {0x01C5, 3},  {'5', 9},     {'_', 12},    {'-', 13},
        {'(', 14},    {'+', 19},    {'$', 20},    {' ', 23},    {0xA0, 23},   {0x2028, 24},
        {0x2029, 25}, {'\t', 26},   {0x200B, 27}, {0xD800, 28}, {0xE000, 29}, {0x0378, 0},
        {0x0300, 6},  {0x10FFFF, 0}, {0x110000, 0}, {0xFFFFFFFF, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Unicode_GetCategory(c.codePoint), c.category) << std::hex << c.codePoint;
}
