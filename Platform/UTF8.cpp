/*
 * Counts, compares, searches and classifies zero-terminated UTF-8 text, and hashes bytes.
 * Comparison, search and the white-space test use the header's decoder, one code point at a time,
 * while UTF8_Length only tells continuation bytes from others. The hash works on raw bytes without
 * decoding or case folding, so texts that UTF8_Compare finds equal can hash differently.
 */
#include "Platform/UTF8.h"

#include <cstring>
#include <cwctype>

namespace {

using Word = uint64_t __attribute__((may_alias));
constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

inline bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// U+2001 to U+2060: 2001-200D, 2028, 2029, 202F, 205F, 2060.
constexpr uint8_t kWhitespace2001[96] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, // 2001-2010
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 2011-2020
    0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1, 0, // 2021-2030
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 2031-2040
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, // 2041-2050
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, // 2051-2060
};

// r must be 1 to 31, since a shift by 32 is undefined.
inline uint32_t Rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

inline uint32_t Load32LE(const unsigned char* p)
{
    uint32_t v;
    // memcpy because p may have any alignment.
    memcpy(&v, p, 4);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    // Swapped so that the hash is the same on either byte order.
    v = __builtin_bswap32(v);
#endif
    return v;
}

} // namespace

// Once aligned, whole 8-byte words are read until one holds the terminator.
// An aligned word never crosses a page, but it may reach past the end of the
// allocation, which the address sanitizer would report; the bytes past the
// terminator are never counted.
__attribute__((no_sanitize_address)) int32_t UTF8_Length(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    int32_t count = 0;
    for (; reinterpret_cast<uintptr_t>(p) & 7; ++p) {
        if (*p == 0)
            return count;
        count += !IsContinuation(*p);
    }
    const Word* w = reinterpret_cast<const Word*>(p);
    for (;; ++w) {
        const uint64_t x = *w;
        // Nonzero exactly when some byte is zero: subtracting 1 from 0x00 borrows into bit 7, and
        // ~x drops bytes that had bit 7 set already. The borrow can also flag a 0x01 above a zero
        // byte, but never without a real zero below it.
        if ((x - kOnes) & ~x & kHighs)
            break;
        // Bit 7 set and bit 6 clear marks a continuation byte.
        const uint64_t cont = (x & ~(x << 1)) & kHighs;
        // Multiplying by kOnes adds the eight 0-or-1 flags into the top byte. Three continuation
        // bytes give 3, so the count rises by 5.
        count += 8 - static_cast<int32_t>(((cont >> 7) * kOnes) >> 56);
    }
    // This word holds the terminator, so its bytes are counted singly up to it.
    for (p = reinterpret_cast<const unsigned char*>(w); *p; ++p)
        count += !IsContinuation(*p);
    return count;
}

int32_t UTF8_Compare(const char* a, const char* b)
{
    for (;;) {
        const uint32_t ca = UTF8_GetChar(a);
        const uint32_t cb = UTF8_GetChar(b);
        if (ca == cb) {
            if (ca == 0)
                return 0;
            continue;
        }
        const uint32_t la = ca <= 0xFFFF ? static_cast<uint32_t>(towlower(static_cast<wint_t>(ca))) : ca;
        const uint32_t lb = cb <= 0xFFFF ? static_cast<uint32_t>(towlower(static_cast<wint_t>(cb))) : cb;
        // The difference uses the unfolded code points: "B" against "a" gives 66 - 97 = -31. The
        // test for 0 keeps the loop from reading past the end of a.
        if (la != lb || ca == 0)
            return static_cast<int32_t>(ca - cb);
    }
}

int32_t UTF8_CompareN(const char* a, const char* b, int32_t n)
{
    for (;;) {
        const uint32_t ca = UTF8_GetChar(a);
        const uint32_t cb = UTF8_GetChar(b);
        // Counted down after the reads, so n = 2 compares two code points. When the limit ends the
        // loop on an equal pair, the difference is 0.
        --n;
        if (ca != cb || n <= 0 || ca == 0)
            return static_cast<int32_t>(ca - cb);
    }
}

const char* UTF8_ReverseFind(const char* text, char c1, char c2)
{
    // Byte 0xE9 becomes 0xFFFFFFE9, a value the decoder cannot return, so it matches nothing.
    const uint32_t w1 = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c1)));
    const uint32_t w2 = static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(c2)));
    const unsigned char* start = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* p = start + strlen(text);
    for (;;) {
        const uint32_t c = UTF8_PeekChar(reinterpret_cast<const char*>(p));
        if (c == w1 || c == w2)
            return reinterpret_cast<const char*>(p);
        // Tested after the match, so the first code point is examined too and an empty text ends
        // here.
        if (p == start)
            return nullptr;
        // Back to the lead byte of the previous code point, never before the start.
        do {
            --p;
        } while (p > start && IsContinuation(*p));
    }
}

bool UTF8_IsWhitespace(const char* p)
{
    const uint32_t c = UTF8_PeekChar(p);
    if (c <= 0x2000)
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || c == 0x180E
            || c == 0x2000;
    // U+2028 reads entry 39, and U+2060 the last one, 95.
    if (c <= 0x2060)
        return kWhitespace2001[c - 0x2001] != 0;
    return c == 0x3000 || c == 0xFEFF;
}

uint32_t MurmurHash3_x86_32(const void* data, size_t length)
{
    constexpr uint32_t c1 = 0xcc9e2d51;
    constexpr uint32_t c2 = 0x1b873593;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    const size_t blocks = length / 4;
    uint32_t h = 0;
    for (size_t i = 0; i < blocks; ++i) {
        uint32_t k = Load32LE(bytes + i * 4);
        k *= c1;
        k = Rotl32(k, 15);
        k *= c2;
        h ^= k;
        h = Rotl32(h, 13);
        h = h * 5 + 0xe6546b64;
    }
    const unsigned char* tail = bytes + blocks * 4;
    uint32_t k = 0;
    // Gathers the 1 to 3 bytes left after the blocks, lowest first: length 7 leaves three, with
    // tail[2] in bits 16-23. A multiple of 4 skips the switch.
    switch (length & 3) {
    case 3:
        k ^= static_cast<uint32_t>(tail[2]) << 16;
        [[fallthrough]];
    case 2:
        k ^= static_cast<uint32_t>(tail[1]) << 8;
        [[fallthrough]];
    case 1:
        k ^= tail[0];
        k *= c1;
        k = Rotl32(k, 15);
        k *= c2;
        h ^= k;
    }
    // Zero tail bytes leave h unchanged, so the length is what tells one zero byte from two.
    h ^= static_cast<uint32_t>(length);
    // The shifts carry high bits down into the low ones, which matters when a map keeps only the
    // low bits.
    h ^= h >> 16;
    h *= 0x85ebca6b;
    h ^= h >> 13;
    h *= 0xc2b2ae35;
    h ^= h >> 16;
    return h;
}

uint32_t MurmurHash3_x86_32(const char* text)
{
    return MurmurHash3_x86_32(text, strlen(text));
}
