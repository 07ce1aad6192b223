/*
 * Checks the conversion of doubles to their shortest decimal text against fixed tables and against
 * std::to_chars. The bulk tests feed seeded random values and chosen edge values through a
 * FamilyCheck. For each value it compares digits and point position with the reference, then
 * requires the finished text to parse back to the same bits. The table tests call the digit
 * generator and the layout routine directly, so they can also cover inputs that no double
 * produces, such as 250-digit strings and exponents at the limits of int.
 */
#include "Platform/NumberText.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

#ifdef QV_SANITIZE
constexpr int kRandomBitPatterns = 200'000;
constexpr int kRandomFamilySize = 20'000;
#else
constexpr int kRandomBitPatterns = 1'000'000;
constexpr int kRandomFamilySize = 100'000;
#endif

struct Digits {
    std::string digits;
    // Position of the decimal point counted from the start of digits, so the value is 0.digits
    // times 10^decpt. 12.5 is "125" with decpt 2, and 5e-324 is "5" with decpt -323.
    int decpt = 0;
};

// Shortest digits of a finite non-zero double, split as the text conversion
// hands it over.
Digits OurDigits(double value)
{
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    // The mask drops the sign bit along with the fraction, so the digits are those of the
    // magnitude.
    const uint32_t biased = uint32_t(bits >> 52) & 0x7FF;
    uint64_t significand = bits & ((uint64_t(1) << 52) - 1);
    // Normal numbers have an implied top bit that is not stored. Subnormals, with a zero exponent
    // field, have none.
    if (biased != 0)
        significand |= uint64_t(1) << 52;
    // The significand is passed as two 32-bit halves, low word first.
    const uint32_t words[2] = {uint32_t(significand), uint32_t(significand >> 32)};
    char buf[kShortestDigitsMax + 1];
    Digits d;
    // 1075 is the exponent bias 1023 plus the 52 fraction bits, which makes the significand an
    // integer. For 1.0 the field is 1023, giving 2^52 times 2^-52. Subnormals share the scale of
    // field 1, so both kinds start from -1074.
    const char* end = Double_ToShortestDigits(int(biased != 0 ? biased : 1) - 1075, words, buf, &d.decpt);
    d.digits.assign(buf, size_t(end - buf));
    return d;
}

// The standard library's shortest scientific form, "d.ddde+XX", as digits
// and decimal-point position.
Digits ReferenceDigits(double value)
{
    char buf[64];
    // Without a precision argument to_chars gives the shortest digits that read back exactly. The
    // sign is removed because OurDigits drops it too.
    const auto res = std::to_chars(buf, buf + sizeof(buf), std::fabs(value), std::chars_format::scientific);
    Digits d;
    const char* p = buf;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.')
            d.digits.push_back(*p);
    }
    // to_chars writes no terminating zero, so the exponent is copied into a string before atoi
    // reads it. Scientific form has one digit before the point, hence the added 1: 1.25e+01 gives
    // decpt 2.
    d.decpt = std::atoi(std::string(p + 1, size_t(res.ptr - (p + 1))).c_str()) + 1;
    return d;
}

::testing::AssertionResult ConvertsLikeReference(double value)
{
    const Digits ours = OurDigits(value);
    const Digits ref = ReferenceDigits(value);
    if (ours.digits != ref.digits || ours.decpt != ref.decpt) {
        return ::testing::AssertionFailure()
            << std::hexfloat << value << std::defaultfloat << ": digits " << ours.digits << " decpt " << ours.decpt
            << ", expected " << ref.digits << " decpt " << ref.decpt;
    }
    char text[kNumberTextSize];
    const char* t = Double_ToText(value, text);
    char* parseEnd = nullptr;
    const double back = std::strtod(t, &parseEnd);
    // Comparing bits also catches a lost sign, which the digit comparison cannot see. The parseEnd
    // test rejects text that strtod reads only in part.
    if (*parseEnd != '\0' || std::bit_cast<uint64_t>(back) != std::bit_cast<uint64_t>(value)) {
        return ::testing::AssertionFailure()
            << std::hexfloat << value << ": text \"" << t << "\" reads back as " << back;
    }
    return ::testing::AssertionSuccess();
}

// Checks a family of values, reporting the first few mismatches only.
class FamilyCheck {
public:
    explicit FamilyCheck(const char* family) : m_family(family) {}
    // The total is asserted when the object goes out of scope, so a family's scope must end after
    // its last value.
    ~FamilyCheck() { EXPECT_EQ(m_failures, 0) << m_family << ": " << m_checked << " values checked"; }

    void operator()(double value)
    {
        // Generators may produce these values freely. Infinities and NaN have no digits to
        // compare, and negative zero prints as "0", which would not read back to the same bits.
        if (!std::isfinite(value) || value == 0)
            return;
        ++m_checked;
        const auto result = ConvertsLikeReference(value);
        // Every failure is counted, but only the first ten are printed. The destructor then
        // reports the full count.
        if (!result && ++m_failures <= 10)
            ADD_FAILURE() << m_family << ": " << result.message();
    }

private:
    const char* m_family;
    int m_failures = 0;
    int m_checked = 0;
};

double FromBits(uint64_t bits)
{
    return std::bit_cast<double>(bits);
}

std::string Text(double value)
{
    char buf[kNumberTextSize];
    return Double_ToText(value, buf);
}

std::string Format(const std::string& digits, int decpt, bool negative)
{
    char buf[kNumberTextSize];
    // Leaves no zero byte in the buffer beforehand, so a terminator found afterwards must have
    // been written by the call.
    std::memset(buf, 'x', sizeof(buf));
    const char* end = Double_FormatDigits(buf, digits.data(), digits.data() + digits.size(), decpt, negative);
    if (end == nullptr)
        return "<none>";
    EXPECT_EQ(*end, '\0');
    EXPECT_EQ(size_t(end - buf), std::strlen(buf));
    return buf;
}

TEST(NumberTextTest, TextOfNumbers)
{
    // The last entry is 2^53 + 1, which no double can hold. The literal itself rounds to the even
    // neighbour 2^53, and that is the text expected.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {0.1 + 0.2, "0.30000000000000004"},
        {100, "100"},
        {9007199254740992.0, "9007199254740992"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.2345e24, "1234500000000000000000000"},
        {1.25e38, "1.25e+38"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {1.23e-5, "0.0000123"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {-2.5, "-2.5"},
        {-0.0, "0"},
        {0.0, "0"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "Infinity"},
        {-std::numeric_limits<double>::infinity(), "-Infinity"},
        // The positive switch to exponent form lies 20 places past the last digit.
        {1.2345678901234567e36, "1234567890123456700000000000000000000"},
        {1.2345678901234568e37, "1.2345678901234568e+37"},
        {-1.5e-6, "-0.0000015"},
        {-1.5e-7, "-1.5e-7"},
        {1, "1"},
        {12.5, "12.5"},
        {123456.789, "123456.789"},
        {2.2250738585072014e-308, "2.2250738585072014e-308"}, // smallest normal
        {2.225073858507201e-308, "2.225073858507201e-308"},   // largest subnormal
        {1e23, "1e+23"},
        {9007199254740993.0, "9007199254740992"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Text(c.value), c.text) << "value " << std::hexfloat << c.value;
}

TEST(NumberTextTest, RandomBitPatternsMatchReferenceAndReadBack)
{
    std::mt19937_64 rng(0x5eed'0107'da7a'2024ull);
    FamilyCheck check("random bit patterns");
    int done = 0;
    while (done < kRandomBitPatterns) {
        const double v = FromBits(rng());
        // Filtered here as well as in FamilyCheck so that done counts only values really checked.
        if (!std::isfinite(v) || v == 0)
            continue;
        check(v);
        ++done;
    }
}

TEST(NumberTextTest, SubnormalsMatchReference)
{
    std::mt19937_64 rng(0x5ab'0a11ull);
    FamilyCheck check("subnormals");
    const uint64_t fractionMask = (uint64_t(1) << 52) - 1;
    for (uint64_t f : {uint64_t(1), uint64_t(2), uint64_t(3), uint64_t(10), fractionMask - 1, fractionMask}) {
        check(FromBits(f));
        check(-FromBits(f));
    }
    for (int i = 0; i < kRandomFamilySize; ++i) {
        // Spread over every magnitude, not just the top few binades.
        const uint64_t f = (rng() & fractionMask) >> (rng() % 52);
        // The random top bit becomes the sign. The shift may leave f at zero, which the check
        // skips.
        check(FromBits(f | (rng() & (uint64_t(1) << 63))));
    }
}

// Powers of two have the narrower gap below; neighbours of every binade edge
// and the largest significands exercise the interval ends.
TEST(NumberTextTest, EveryBinadeEdgeMatchesReference)
{
    FamilyCheck check("binade edges");
    const uint64_t fractionMask = (uint64_t(1) << 52) - 1;
    // Fields 1 to 2046 cover the normal numbers; 0 holds zero and the subnormals, 2047 infinity
    // and NaN.
    for (uint64_t biased = 1; biased <= 2046; ++biased) {
        for (uint64_t f : {uint64_t(0), uint64_t(1), uint64_t(2), uint64_t(3), fractionMask - 1, fractionMask})
            check(FromBits((biased << 52) | f));
    }
}

// Integers and short decimals land exactly on bounds and halves, the cases
// that random bit patterns almost never reach.
TEST(NumberTextTest, IntegersAndShortDecimalsMatchReference)
{
    {
        FamilyCheck check("small integers");
        for (int i = 1; i <= 100'000; ++i)
            check(double(i));
    }
    std::mt19937_64 rng(0xdec1'3a15ull);
    {
        FamilyCheck check("integers up to 2^64 scaled by 2^k");
        for (int i = 0; i < kRandomFamilySize; ++i) {
            // The shift of 0 to 63 varies the bit length, so small integers turn up as often as
            // large ones.
            const uint64_t n = rng() >> (rng() % 64);
            // Large scales overflow to infinity, for example 1 times 2^1024, and are skipped by
            // the check.
            check(std::ldexp(double(n), int(rng() % 1100)));
        }
    }
    {
        FamilyCheck check("short decimals");
        char text[64];
        for (int i = 0; i < kRandomFamilySize; ++i) {
            // At most 17 digits, so the mantissa stays below 10^17 and cannot overflow 64 bits.
            const int digitCount = 1 + int(rng() % 17);
            uint64_t mantissa = 1 + rng() % 9;
            for (int d = 1; d < digitCount; ++d)
                mantissa = mantissa * 10 + rng() % 10;
            const int exponent = int(rng() % 650) - 340;
            std::snprintf(text, sizeof(text), "%llue%d", static_cast<unsigned long long>(mantissa), exponent);
            check(std::strtod(text, nullptr));
        }
    }
}

TEST(NumberTextTest, ShortestDigitsNormalisesTheSignificand)
{
    // Each input is significand times 2^exponent: 5 times 2^-1 is 2.5, hence "25" with decpt 1.
    // However few bits are passed, the shortest digits follow the spacing of doubles at that
    // value, so 2^-1070 needs only "8".
    const struct {
        int exponent;
        uint64_t significand;
        const char* digits;
        int decpt;
    } cases[] = {
        {0, 1, "1", 1},
        {-1, 5, "25", 1},
        {10, 3, "3072", 4},
        {-1074, 1, "5", -323},
        {-1074, uint64_t(1) << 52, "22250738585072014", -307}, // smallest normal
        {-1070, 1, "8", -322},                                  // a subnormal given unshifted
        {-1040, 3, "254639494916", -312},
    };
    for (const auto& c : cases) {
        const uint32_t words[2] = {uint32_t(c.significand), uint32_t(c.significand >> 32)};
        char buf[kShortestDigitsMax + 1];
        int decpt = 0;
        const char* end = Double_ToShortestDigits(c.exponent, words, buf, &decpt);
        EXPECT_EQ(std::string(buf, size_t(end - buf)), c.digits) << c.significand << " x 2^" << c.exponent;
        EXPECT_EQ(*end, '\0');
        EXPECT_EQ(decpt, c.decpt) << c.significand << " x 2^" << c.exponent;
    }
}

TEST(NumberTextTest, FormatDigitsLayouts)
{
    // The layout depends on decpt and the digit count. "123" with decpt 23 needs 20 padding zeros
    // and stays plain, while 24 would need 21 and switches to exponent form. Below one, decpt -5
    // is the last plain case. The printed exponent is decpt - 1, which for INT_MIN lies outside a
    // 32-bit int.
    const struct {
        const char* digits;
        int decpt;
        bool negative;
        const char* text;
    } cases[] = {
        {"123", 1, false, "1.23"},
        {"123", 2, true, "-12.3"},
        {"123", 3, false, "123"},
        {"123", 5, false, "12300"},
        {"123", 23, false, "12300000000000000000000"},
        {"123", 24, false, "1.23e+23"},
        {"123", 0, false, "0.123"},
        {"123", -5, true, "-0.00000123"},
        {"123", -6, false, "1.23e-7"},
        {"1", -6, false, "1e-7"},
        {"1", 1, false, "1"},
        {"1", 22, true, "-1e+21"},
        {"5", -323, false, "5e-324"},
        {"1", INT_MIN, false, "1e-2147483649"},
        {"12", INT_MAX, true, "-1.2e+2147483646"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Format(c.digits, c.decpt, c.negative), c.text) << c.digits << " decpt " << c.decpt;
}

// No double reaches these limits; long digit strings handed in directly do.
// The text and its terminating zero must fit in the 256-byte buffer.
TEST(NumberTextTest, FormatDigitsReportsTextThatDoesNotFit)
{
    const std::string d250(250, '7');
    const std::string d251(251, '7');
    const std::string d248(248, '7');

    // In plain form this would take only 252 characters, so it is the digit limit that refuses it,
    // not the buffer.
    EXPECT_EQ(Format(d251, 1, false), "<none>"); // more than 250 digits, whatever the layout

    // Plain with the point beyond the digits: 255 characters fit, 256 do not.
    EXPECT_EQ(Format(d250, 255, false), d250 + "00000");
    // The sign is the 256th character and leaves no room for the terminating zero.
    EXPECT_EQ(Format(d250, 255, true), "<none>");
    EXPECT_EQ(Format(d250, 270, false), "<none>");
    // Plain below one: "0." and five zeros before 248 digits make 255.
    EXPECT_EQ(Format(d248, -5, false), "0.00000" + d248);
    EXPECT_EQ(Format(d248, -5, true), "<none>");
    // Exponent form: 250 digits, point, "e-7" and the sign make 255.
    EXPECT_EQ(Format(d250, -6, true), "-7." + d250.substr(1) + "e-7");
    // The two-digit exponent takes the place the sign had above: 250 digits, the point and "e-10"
    // make 255.
    EXPECT_EQ(Format(d250, -9, false), "7." + d250.substr(1) + "e-10");
    EXPECT_EQ(Format(d250, -9, true), "<none>");
    // "e-100" is one character longer still, so even without a sign the text reaches 256.
    EXPECT_EQ(Format(d250, -99, false), "<none>");
    EXPECT_EQ(Format(d250, INT_MIN, false), "<none>");
}

} // namespace
