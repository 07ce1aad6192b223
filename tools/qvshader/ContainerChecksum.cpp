/*
 * Computes 16-byte digests with one MD5 block function and two ways of closing the message. Both
 * digest functions feed the full 64-byte blocks to Transform, build the closing block or blocks
 * from the remaining bytes, and let Finish store the four state words. StampContainerChecksum
 * applies the container variant to the bytes behind the checksum field and writes the result into
 * that field.
 */
#include "tools/qvshader/ContainerChecksum.h"

#include <cstring>

namespace qvshader {
namespace {

struct Md5State {
    uint32_t a = 0x67452301, b = 0xefcdab89, c = 0x98badcfe, d = 0x10325476;
};

constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};
constexpr uint8_t kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20, 5, 9, 14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// Needs n from 1 to 31, as a shift by 32 is undefined; kShift stays within 4 to 23.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Built byte by byte, so neither the host's byte order nor the pointer's alignment matters.
inline uint32_t LoadLe(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLe(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

void Transform(Md5State& s, const uint8_t block[64])
{
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = LoadLe(block + 4 * i);
    uint32_t a = s.a, b = s.b, c = s.c, d = s.d;
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) { f = (b & c) | (~b & d); g = i; }
        else if (i < 32) { f = (d & b) | (~d & c); g = (5 * i + 1) & 15; }
        else if (i < 48) { f = b ^ c ^ d; g = (3 * i + 5) & 15; }
        else { f = c ^ (b | ~d); g = (7 * i) & 15; }
        // The four registers change roles each round, which lets one loop body serve all 64
        // rounds.
        uint32_t t = d;
        d = c;
        c = b;
        b = b + Rotl(a + f + kSine[i] + m[g], kShift[i]);
        a = t;
    }
    // The result is added to the state the block started from, modulo 2^32; this chains the
    // blocks.
    s.a += a; s.b += b; s.c += c; s.d += d;
}

Digest Finish(const Md5State& s)
{
    Digest out{};
    StoreLe(out.data(), s.a);
    StoreLe(out.data() + 4, s.b);
    StoreLe(out.data() + 8, s.c);
    StoreLe(out.data() + 12, s.d);
    return out;
}

} // namespace

Digest Md5(const void* data, size_t size)
{
    Md5State s;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t full = size / 64;
    for (size_t i = 0; i < full; ++i) Transform(s, p + 64 * i);
    size_t rest = size % 64;
    uint8_t block[128] = {};
    // Skipped for an empty rest, so a null pointer with size 0 never reaches memcpy.
    if (rest) memcpy(block, p + 64 * full, rest);
    block[rest] = 0x80;
    // The marker and the 8-byte bit count must fit behind the rest: 55 + 1 + 8 = 64 fills one
    // block exactly, and 56 needs a second.
    size_t blocks = rest < 56 ? 1 : 2;
    uint64_t bits = uint64_t(size) * 8;
    for (int i = 0; i < 8; ++i) block[64 * blocks - 8 + i] = uint8_t(bits >> (8 * i));
    for (size_t i = 0; i < blocks; ++i) Transform(s, block + 64 * i);
    return Finish(s);
}

Digest ContainerDigest(const void* data, size_t size)
{
    Md5State s;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    size_t full = size / 64;
    for (size_t i = 0; i < full; ++i) Transform(s, p + 64 * i);
    size_t rest = size % 64;
    uint32_t bits = uint32_t(uint64_t(size) * 8);
    uint8_t block[64] = {};
    // The other branch needs 4 bytes in front and 4 at the end: with a rest of 55 the marker lands
    // on byte 59, just before the last word.
    if (rest >= 56) {
        // The data, the 0x80 marker and zeros fill one block; the counts go
        // into a block of their own.
        memcpy(block, p + 64 * full, rest);
        block[rest] = 0x80;
        Transform(s, block);
        memset(block, 0, sizeof block);
    } else {
        // Bit count first, then the data and the marker.
        if (rest) memcpy(block + 4, p + 64 * full, rest);
        block[4 + rest] = 0x80;
    }
    StoreLe(block, bits);
    // For 100 bytes the bit count is 800, so this word is 200 | 1 = 201.
    StoreLe(block + 60, (bits >> 2) | 1);
    Transform(s, block);
    return Finish(s);
}

bool StampContainerChecksum(uint8_t* container, size_t size)
{
    if (size < 20) return false;
    // Hashing starts behind the checksum field, so stamping an already stamped container gives the
    // same bytes.
    Digest d = ContainerDigest(container + 20, size - 20);
    memcpy(container + 4, d.data(), d.size());
    return true;
}

} // namespace qvshader
