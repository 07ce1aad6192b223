// UTF-8 routines shared by every text-handling part of the engine, and the
// string hash of the string-keyed hash maps.
//
// Text is never validated: the lead byte alone decides how many bytes a code
// point takes and only the low six bits of the following bytes are used, so
// malformed text yields odd code points and never an error. The decoders
// never read past the terminating zero: a sequence cut short by it ends at
// the zero (the missing bytes count as zero bits) and the zero is left for
// the next read.
#pragma once

#include <cstddef>
#include <cstdint>

namespace utf8_detail {

// Decodes the code point at s; len receives the number of bytes it takes.
inline uint32_t Decode(const unsigned char* s, uint32_t& len)
{
    const uint32_t lead = s[0];
    if (lead < 0x80) {
        len = 1;
        return lead;
    }
    uint32_t b;
    if (lead - 0xF0u < 8u) {
        uint32_t cp = (lead & 0x07) << 18;
        if ((b = s[1]) == 0) { len = 1; return cp; }
        cp |= (b & 0x3F) << 12;
        if ((b = s[2]) == 0) { len = 2; return cp; }
        cp |= (b & 0x3F) << 6;
        if ((b = s[3]) == 0) { len = 3; return cp; }
        len = 4;
        return cp | (b & 0x3F);
    }
    if (lead & 0x20) {
        uint32_t cp = (lead & 0x0F) << 12;
        if ((b = s[1]) == 0) { len = 1; return cp; }
        cp |= (b & 0x3F) << 6;
        if ((b = s[2]) == 0) { len = 2; return cp; }
        len = 3;
        return cp | (b & 0x3F);
    }
    uint32_t cp = (lead & 0x1F) << 6;
    if ((b = s[1]) == 0) { len = 1; return cp; }
    len = 2;
    return cp | (b & 0x3F);
}

} // namespace utf8_detail

// Returns the code point at p and moves p past its bytes.
inline uint32_t UTF8_GetChar(const char*& p)
{
    uint32_t len;
    const uint32_t cp = utf8_detail::Decode(reinterpret_cast<const unsigned char*>(p), len);
    p += len;
    return cp;
}

inline uint32_t UTF8_GetChar(char*& p)
{
    uint32_t len;
    const uint32_t cp = utf8_detail::Decode(reinterpret_cast<const unsigned char*>(p), len);
    p += len;
    return cp;
}

// Returns the code point at p without moving.
inline uint32_t UTF8_PeekChar(const char* p)
{
    uint32_t len;
    return utf8_detail::Decode(reinterpret_cast<const unsigned char*>(p), len);
}

// Writes the bytes of cp (1 to 4, no terminating zero) and returns their
// count. Surrogates are encoded like any other value; bits above bit 20 are
// dropped.
inline uint8_t UTF8_EncodeChar(char* buffer, uint32_t cp)
{
    unsigned char* out = reinterpret_cast<unsigned char*>(buffer);
    if (cp < 0x80) {
        out[0] = static_cast<unsigned char>(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = static_cast<unsigned char>(0xC0 + ((cp >> 6) & 0x1F));
        out[1] = static_cast<unsigned char>(0x80 + (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = static_cast<unsigned char>(0xE0 + ((cp >> 12) & 0x0F));
        out[1] = static_cast<unsigned char>(0x80 + ((cp >> 6) & 0x3F));
        out[2] = static_cast<unsigned char>(0x80 + (cp & 0x3F));
        return 3;
    }
    out[0] = static_cast<unsigned char>(0xF0 + ((cp >> 18) & 0x07));
    out[1] = static_cast<unsigned char>(0x80 + ((cp >> 12) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 + ((cp >> 6) & 0x3F));
    out[3] = static_cast<unsigned char>(0x80 + (cp & 0x3F));
    return 4;
}

// Writes the bytes of cp at p and moves p past them; the caller has made room.
inline void UTF8_PutChar(char*& p, uint32_t cp)
{
    p += UTF8_EncodeChar(p, cp);
}

// Number of code points: the bytes before the terminating zero that are not
// continuation bytes (0x80 to 0xBF).
int32_t UTF8_Length(const char* text);

// Case-insensitive comparison (towlower under the current locale; code
// points above U+FFFF compare by their full value). 0 when the texts match,
// otherwise the code point of a minus that of b where they first differ.
int32_t UTF8_Compare(const char* a, const char* b);

// Case-sensitive comparison of at most n code points; n of 0 or less still
// compares the first one.
int32_t UTF8_CompareN(const char* a, const char* b, int32_t n);

// Position of the last code point equal to c1 or c2 (both sign-extended, so
// only code points below 0x80 can be sought), or null. Searching for 0 finds
// the terminating zero.
const char* UTF8_ReverseFind(const char* text, char c1, char c2);
inline char* UTF8_ReverseFind(char* text, char c1, char c2)
{
    return const_cast<char*>(UTF8_ReverseFind(static_cast<const char*>(text), c1, c2));
}

// Whether the code point at p is one of the 31 white-space code points.
bool UTF8_IsWhitespace(const char* p);

// MurmurHash3, x86 32-bit variant, seed 0, of the text's bytes without the
// terminating zero. The full 32-bit result; hash maps reduce it themselves.
uint32_t MurmurHash3_x86_32(const char* text);
// The same hash over a byte range whose length is already known.
uint32_t MurmurHash3_x86_32(const void* data, size_t length);
