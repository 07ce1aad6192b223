#include "Platform/NumberText.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstring>

// The digit generator works on the interval of reals that round to the
// double (Adams' table-driven method): the value and both interval bounds
// are scaled by one 128-bit power-of-five multiplier into 64-bit integers
// with a known number of removed decimal places, then digits are dropped
// while the bounds still differ. Exactness of the truncations is tracked so
// that closed bounds and exact halves are decided exactly, which is what
// makes the result equal to that of an exact big-integer method.

namespace {

using uint128 = unsigned __int128;

constexpr uint64_t kHiddenBit = uint64_t(1) << 52;
constexpr int kMinBinaryExponent = -1074;
constexpr int kMaxBinaryExponent = 971;

constexpr int kPow5InvBitCount = 125;
constexpr int kPow5BitCount = 125;

// ceil(log2(5^e)) for e >= 1 (and 1 for e = 0), valid for e up to 3528.
constexpr int Pow5Bits(int e)
{
    return int((uint32_t(e) * 1217359u) >> 19) + 1;
}

// floor(log10(2^e)), valid for e up to 1650.
constexpr int Log10Pow2(int e)
{
    return int((uint32_t(e) * 78913u) >> 18);
}

// floor(log10(5^e)), valid for e up to 2620.
constexpr int Log10Pow5(int e)
{
    return int((uint32_t(e) * 732923u) >> 20);
}

// The scaled quantities are 4 x significand x 2^e2 (two extra bits hold the
// interval bounds at half an ulp).
constexpr int kMaxE2 = kMaxBinaryExponent - 2;
constexpr int kMinE2 = kMinBinaryExponent - 2;
constexpr int kPow5InvTableSize = Log10Pow2(kMaxE2) - 1 + 1;
constexpr int kPow5TableSize = -kMinE2 - (Log10Pow5(-kMinE2) - 1) + 1;

struct Pow5Tables {
    // floor(2^(Pow5Bits(q) - 1 + 125) / 5^q) + 1, low word first.
    uint64_t inv[kPow5InvTableSize][2];
    // 5^i cut or widened to its top 125 bits, low word first.
    uint64_t pow[kPow5TableSize][2];
};

// Little-endian 32-bit-word big integers, only for building the tables at
// compile time.
constexpr int kBigWords = 34;

constexpr void BigMulSmall(uint32_t* w, uint32_t factor)
{
    uint64_t carry = 0;
    for (int i = 0; i < kBigWords; ++i) {
        const uint64_t t = uint64_t(w[i]) * factor + carry;
        w[i] = uint32_t(t);
        carry = t >> 32;
    }
}

constexpr void BigDivSmall(uint32_t* w, uint32_t divisor)
{
    uint64_t rem = 0;
    for (int i = kBigWords - 1; i >= 0; --i) {
        const uint64_t cur = (rem << 32) | w[i];
        w[i] = uint32_t(cur / divisor);
        rem = cur % divisor;
    }
}

constexpr int BigBitLength(const uint32_t* w)
{
    for (int i = kBigWords - 1; i >= 0; --i) {
        if (w[i] != 0)
            return i * 32 + int(std::bit_width(w[i]));
    }
    return 0;
}

// 64 bits of w starting at bit `offset` (bits below 0 read as zero).
constexpr uint64_t BigBitsAt(const uint32_t* w, int offset)
{
    uint64_t r = 0;
    for (int b = 63; b >= 0; --b) {
        const int pos = offset + b;
        const uint64_t bit = (pos >= 0 && pos < kBigWords * 32) ? (w[pos >> 5] >> (pos & 31)) & 1u : 0u;
        r = (r << 1) | bit;
    }
    return r;
}

constexpr Pow5Tables BuildPow5Tables()
{
    Pow5Tables t{};

    uint32_t p[kBigWords] = {1};
    for (int i = 0; i < kPow5TableSize; ++i) {
        if (i > 0)
            BigMulSmall(p, 5);
        const int len = BigBitLength(p);
        if (len != Pow5Bits(i))
            throw "Pow5Bits disagrees with the bit length of 5^i";
        const int shift = len - kPow5BitCount;
        t.pow[i][0] = BigBitsAt(p, shift);
        t.pow[i][1] = BigBitsAt(p, shift + 64);
    }

    // x = floor(2^kTop / 5^i): dividing the previous floor by 5 stays exact,
    // and floor(x / 2^s) = floor(2^(kTop - s) / 5^i).
    constexpr int kTop = 1024;
    uint32_t x[kBigWords] = {};
    x[kTop / 32] = 1u << (kTop % 32);
    for (int i = 0; i < kPow5InvTableSize; ++i) {
        if (i > 0)
            BigDivSmall(x, 5);
        const int j = Pow5Bits(i) - 1 + kPow5InvBitCount;
        if (j > kTop)
            throw "table exponent exceeds the working precision";
        uint64_t lo = BigBitsAt(x, kTop - j);
        uint64_t hi = BigBitsAt(x, kTop - j + 64);
        if (++lo == 0)
            ++hi;
        t.inv[i][0] = lo;
        t.inv[i][1] = hi;
    }
    return t;
}

constexpr Pow5Tables kPow5 = BuildPow5Tables();

static_assert(kPow5InvTableSize == 291 && kPow5TableSize == 326);
// 2^125 + 1, 2^127 / 5 rounded up, 2^124, 5 x 2^122.
static_assert(kPow5.inv[0][0] == 1u && kPow5.inv[0][1] == 2305843009213693952u);
static_assert(kPow5.inv[1][0] == 11068046444225730970u && kPow5.inv[1][1] == 1844674407370955161u);
static_assert(kPow5.pow[0][0] == 0u && kPow5.pow[0][1] == 1152921504606846976u);
static_assert(kPow5.pow[1][0] == 0u && kPow5.pow[1][1] == 1441151880758558720u);

inline uint64_t MulShift64(uint64_t m, const uint64_t* mul, int shift)
{
    const uint128 b0 = uint128(m) * mul[0];
    const uint128 b2 = uint128(m) * mul[1];
    return uint64_t(((b0 >> 64) + b2) >> (shift - 64));
}

inline int Pow5Factor(uint64_t value)
{
    int count = 0;
    while (value % 5 == 0) {
        value /= 5;
        ++count;
    }
    return count;
}

inline bool MultipleOfPowerOf5(uint64_t value, int p)
{
    return Pow5Factor(value) >= p;
}

inline bool MultipleOfPowerOf2(uint64_t value, int p)
{
    return (value & ((uint64_t(1) << p) - 1)) == 0;
}

constexpr uint64_t kPow10[20] = {
    1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u, 100000000u, 1000000000u,
    10000000000u, 100000000000u, 1000000000000u, 10000000000000u, 100000000000000u,
    1000000000000000u, 10000000000000000u, 100000000000000000u, 1000000000000000000u,
    10000000000000000000u,
};

// Number of decimal digits of v: bit length x log10(2) gives it or one more.
inline int DecimalLength(uint64_t v)
{
    const int t = (int(std::bit_width(v | 1)) * 1233) >> 12;
    return t - (v < kPow10[t]) + 1;
}

constexpr char kDigitPairs[201] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes the n decimal digits of v (n = DecimalLength(v)) and a zero byte,
// eight low digits at a time in 32-bit arithmetic to keep the division chain short.
inline char* WriteDigits(uint64_t v, int n, char* digits)
{
    char* p = digits + n;
    *p = '\0';
    if (v >= 100000000) {
        const uint64_t high = v / 100000000;
        const uint32_t low = uint32_t(v - high * 100000000);
        const uint32_t lowHigh = low / 10000;
        const uint32_t lowLow = low - lowHigh * 10000;
        std::memcpy(p - 2, kDigitPairs + 2 * (lowLow % 100), 2);
        std::memcpy(p - 4, kDigitPairs + 2 * (lowLow / 100), 2);
        std::memcpy(p - 6, kDigitPairs + 2 * (lowHigh % 100), 2);
        std::memcpy(p - 8, kDigitPairs + 2 * (lowHigh / 100), 2);
        p -= 8;
        v = high;
    }
    uint32_t w = uint32_t(v);
    while (w >= 100) {
        const uint32_t pair = w % 100;
        w /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * pair, 2);
    }
    if (w >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + 2 * w, 2);
    } else {
        *--p = char('0' + w);
    }
    return digits + n;
}

} // namespace

char* Double_ToShortestDigits(int binaryExponent, const uint32_t significand[2], char* digits, int* decpt)
{
    uint64_t m2 = (uint64_t(significand[1]) << 32) | significand[0];
    int e = binaryExponent;
    assert(m2 != 0 && m2 < (kHiddenBit << 1));
    while (m2 < kHiddenBit && e > kMinBinaryExponent) {
        m2 <<= 1;
        --e;
    }
    assert(e >= kMinBinaryExponent && e <= kMaxBinaryExponent);

    // A whole number below 2^53 is its own shortest form: the interval is at
    // most one wide, so any other decimal in it has a fraction and more digits.
    if (e <= 0 && e >= -52) {
        const uint64_t fractionMask = (uint64_t(1) << -e) - 1;
        if ((m2 & fractionMask) == 0) {
            uint64_t whole = m2 >> -e;
            int zeros = 0;
            while (whole % 10 == 0) {
                whole /= 10;
                ++zeros;
            }
            const int n = DecimalLength(whole);
            *decpt = n + zeros;
            return WriteDigits(whole, n, digits);
        }
    }

    // An even significand reads back from its interval bounds (ties to even).
    const bool acceptBounds = (m2 & 1) == 0;
    // At a power of two the gap below is half the gap above, except at the
    // smallest exponent where the subnormals keep the spacing.
    const uint32_t mmShift = (m2 != kHiddenBit || e == kMinBinaryExponent) ? 1 : 0;

    const int e2 = e - 2;
    const uint64_t mv = 4 * m2;
    const uint64_t mp = mv + 2;
    const uint64_t mm = mv - 1 - mmShift;

    uint64_t vr, vp, vm;
    int e10;
    bool vmIsTrailingZeros = false;
    bool vrIsTrailingZeros = false;
    if (e2 >= 0) {
        const int q = Log10Pow2(e2) - (e2 > 3);
        e10 = q;
        const int k = kPow5InvBitCount + Pow5Bits(q) - 1;
        const int i = -e2 + q + k;
        const uint64_t* mul = kPow5.inv[q];
        vr = MulShift64(mv, mul, i);
        vp = MulShift64(mp, mul, i);
        vm = MulShift64(mm, mul, i);
        // The scaled value is mv x 2^(e2 - q) / 5^q with e2 >= q: exact when
        // 5^q divides the numerator. At most one of mm, mv, mp is a multiple
        // of 5. Checked for every q rather than a proven-small range.
        if (mv % 5 == 0)
            vrIsTrailingZeros = MultipleOfPowerOf5(mv, q);
        else if (acceptBounds)
            vmIsTrailingZeros = MultipleOfPowerOf5(mm, q);
        else
            vp -= MultipleOfPowerOf5(mp, q); // an open upper bound that is exact excludes itself
    } else {
        const int q = Log10Pow5(-e2) - (-e2 > 1);
        e10 = q + e2;
        const int i = -e2 - q;
        const int k = Pow5Bits(i) - kPow5BitCount;
        const int j = q - k;
        const uint64_t* mul = kPow5.pow[i];
        vr = MulShift64(mv, mul, j);
        vp = MulShift64(mp, mul, j);
        vm = MulShift64(mm, mul, j);
        // The scaled value is mv x 5^i / 2^q: exact when 2^q divides mv.
        // mm and mp carry at most one factor 2, so only q <= 1 makes them exact.
        if (q <= 1) {
            vrIsTrailingZeros = true;
            if (acceptBounds)
                vmIsTrailingZeros = mmShift == 1;
            else
                --vp;
        } else if (q < 63) {
            vrIsTrailingZeros = MultipleOfPowerOf2(mv, q);
        }
    }

    int removed = 0;
    uint64_t output;
    if (vmIsTrailingZeros || vrIsTrailingZeros) {
        // Rare: a bound or the value itself is exact; track the removed digits.
        int lastRemovedDigit = 0;
        while (vp / 10 > vm / 10) {
            vmIsTrailingZeros &= vm % 10 == 0;
            vrIsTrailingZeros &= lastRemovedDigit == 0;
            lastRemovedDigit = int(vr % 10);
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        if (vmIsTrailingZeros) {
            while (vm % 10 == 0) {
                vrIsTrailingZeros &= lastRemovedDigit == 0;
                lastRemovedDigit = int(vr % 10);
                vr /= 10;
                vp /= 10;
                vm /= 10;
                ++removed;
            }
        }
        if (vrIsTrailingZeros && lastRemovedDigit == 5 && vr % 2 == 0)
            lastRemovedDigit = 4; // exactly half: round to even
        output = vr + ((vr == vm && (!acceptBounds || !vmIsTrailingZeros)) || lastRemovedDigit >= 5);
    } else {
        bool roundUp = false;
        if (vp / 100 > vm / 100) {
            roundUp = vr % 100 >= 50;
            vr /= 100;
            vp /= 100;
            vm /= 100;
            removed += 2;
        }
        while (vp / 10 > vm / 10) {
            roundUp = vr % 10 >= 5;
            vr /= 10;
            vp /= 10;
            vm /= 10;
            ++removed;
        }
        output = vr + (vr == vm || roundUp);
    }

    const int n = DecimalLength(output);
    assert(n <= kShortestDigitsMax);
    *decpt = e10 + removed + n;
    return WriteDigits(output, n, digits);
}

char* Double_FormatDigits(char* buf, const char* digits, const char* digitsEnd, int decpt, bool negative)
{
    const ptrdiff_t n = digitsEnd - digits;
    assert(n >= 1);
    if (n + 6 > kNumberTextSize)
        return nullptr;

    // Characters available before the terminating zero.
    constexpr ptrdiff_t kRoom = kNumberTextSize - 1;
    const int64_t point = decpt; // decpt - 1 and -decpt must not overflow
    char* p = buf;

    if (point < -5 || point > n + 20) {
        const int64_t exp10 = point - 1;
        uint64_t magnitude = uint64_t(exp10 < 0 ? -exp10 : exp10);
        char expDigits[20];
        int expCount = 0;
        do {
            expDigits[expCount++] = char('0' + magnitude % 10);
            magnitude /= 10;
        } while (magnitude != 0);
        // sign, first digit, '.' and the other digits, 'e', exponent sign
        if (negative + 1 + (n > 1 ? n : 0) + 2 + expCount > kRoom)
            return nullptr;
        if (negative)
            *p++ = '-';
        *p++ = digits[0];
        if (n > 1) {
            *p++ = '.';
            std::memcpy(p, digits + 1, size_t(n - 1));
            p += n - 1;
        }
        *p++ = 'e';
        *p++ = exp10 < 0 ? '-' : '+';
        while (expCount > 0)
            *p++ = expDigits[--expCount];
    } else if (point > 0) {
        if (negative + std::max<int64_t>(n, point) + (point < n ? 1 : 0) > kRoom)
            return nullptr;
        if (negative)
            *p++ = '-';
        if (point < n) {
            std::memcpy(p, digits, size_t(point));
            p += point;
            *p++ = '.';
            std::memcpy(p, digits + point, size_t(n - point));
            p += n - point;
        } else {
            std::memcpy(p, digits, size_t(n));
            p += n;
            std::memset(p, '0', size_t(point - n));
            p += point - n;
        }
    } else {
        if (negative + 2 + (-point) + n > kRoom)
            return nullptr;
        if (negative)
            *p++ = '-';
        *p++ = '0';
        *p++ = '.';
        std::memset(p, '0', size_t(-point));
        p += -point;
        std::memcpy(p, digits, size_t(n));
        p += n;
    }
    *p = '\0';
    return p;
}

const char* Double_ToText(double value, char* buf)
{
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const uint32_t biased = uint32_t(bits >> 52) & 0x7FFu;
    const uint64_t fraction = bits & (kHiddenBit - 1);

    const char* special = nullptr;
    if (biased == 0x7FF)
        special = fraction != 0 ? "NaN" : negative ? "-Infinity" : "Infinity";
    else if (biased == 0 && fraction == 0)
        special = "0";
    if (special != nullptr) {
        std::memcpy(buf, special, std::strlen(special) + 1);
        return buf;
    }

    // Subnormals keep the bare fraction at the smallest exponent.
    const uint64_t significand = biased != 0 ? (fraction | kHiddenBit) : fraction;
    const int binaryExponent = int(biased != 0 ? biased : 1) - 1075;
    const uint32_t words[2] = {uint32_t(significand), uint32_t(significand >> 32)};

    char digits[kShortestDigitsMax + 1];
    int decpt = 0;
    char* digitsEnd = Double_ToShortestDigits(binaryExponent, words, digits, &decpt);
    // At most 17 digits with |decpt| <= 309: never more than 24 characters.
    char* end = Double_FormatDigits(buf, digits, digitsEnd, decpt, negative);
    assert(end != nullptr);
    (void)end;
    return buf;
}
