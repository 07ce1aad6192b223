/*
 * Computes MD5, SHA-1 and CRC-32 and prints digests as hex. Both hashes work on 64-byte blocks
 * held in a caller-owned context: Init sets the start state, Update may run many times and keeps
 * an unfinished block for the next call, and Final pads and runs the last block. SHA-1 blocks go
 * through the pointer Sha1Blocks, set at start-up to the routine for the processor's SHA
 * instructions or to the portable one. The CRC has no context: the caller carries the register
 * from call to call. Its tables and that pointer are set during static initialisation, so hashing
 * belongs after it.
 */
#include "data/Digest.h"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace {

// n must be 1 to 31, because n = 0 would shift right by 32, which is undefined for a 32-bit value.
// The callers here pass constants from 1 to 30.
inline uint32_t Rol(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Built byte by byte, so p needs no alignment and the host's byte order doesn't matter. Bytes 01
// 02 03 04 give 0x04030201 here and 0x01020304 from LoadBE.
inline uint32_t LoadLE(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
inline uint32_t LoadBE(const uint8_t* p) { return uint32_t(p[3]) | uint32_t(p[2]) << 8 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 24; }

// t[k][i] is what byte i leaves in the register after k further zero bytes. That lets
// CRC32_Register look up eight bytes independently and XOR the results.
struct CrcTables {
    uint32_t t[8][256];
    CrcTables()
    {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // The polynomial is bit-reversed, so bits leave at the low end. For i = 128, seven
            // shifts bring the set bit down to 1 and the eighth XORs in the polynomial, so
            // t[0][128] is 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        // Needs the whole of t[0] first, since the lookup below can hit any of its entries.
        for (uint32_t i = 0; i < 256; ++i)
            for (int k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    }
};
// Built once at start-up.
const CrcTables g_Crc;

} // namespace

void MD5_Init(MD5Context* c)
{
    // The count also tells how much of block is filled, so zeroing it empties the block and its
    // old bytes need no clearing.
    c->count[0] = c->count[1] = 0;
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
}

// Expands to two full statements, so steps can follow each other without semicolons, but a step
// can't be the body of an unbraced if or loop.
#define MD5_STEP(f, a, b, c, d, x, s, ac) \
    a += f(b, c, d) + (x) + (ac);          \
    a = Rol(a, s) + b;
// F takes y's bit where x is 1 and z's bit where x is 0. G does the same with z as the selector
// between x and y.
#define MD5_F(x, y, z) (((x) & (y)) | (~(x) & (z)))
#define MD5_G(x, y, z) (((x) & (z)) | ((y) & ~(z)))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void MD5_Transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3], x[16];
    for (int i = 0; i < 16; ++i) x[i] = LoadLE(block + 4 * i);
    // Four rounds of 16 steps. The register arguments rotate from step to step (a, d, c, b)
    // instead of the values being moved. The word used by step i of a round is i, 5i+1, 3i+5 and
    // 7i, each mod 16, for the four rounds in turn.
    MD5_STEP(MD5_F, a, b, c, d, x[0], 7, 0xd76aa478) MD5_STEP(MD5_F, d, a, b, c, x[1], 12, 0xe8c7b756)
    MD5_STEP(MD5_F, c, d, a, b, x[2], 17, 0x242070db) MD5_STEP(MD5_F, b, c, d, a, x[3], 22, 0xc1bdceee)
    MD5_STEP(MD5_F, a, b, c, d, x[4], 7, 0xf57c0faf) MD5_STEP(MD5_F, d, a, b, c, x[5], 12, 0x4787c62a)
    MD5_STEP(MD5_F, c, d, a, b, x[6], 17, 0xa8304613) MD5_STEP(MD5_F, b, c, d, a, x[7], 22, 0xfd469501)
    MD5_STEP(MD5_F, a, b, c, d, x[8], 7, 0x698098d8) MD5_STEP(MD5_F, d, a, b, c, x[9], 12, 0x8b44f7af)
    MD5_STEP(MD5_F, c, d, a, b, x[10], 17, 0xffff5bb1) MD5_STEP(MD5_F, b, c, d, a, x[11], 22, 0x895cd7be)
    MD5_STEP(MD5_F, a, b, c, d, x[12], 7, 0x6b901122) MD5_STEP(MD5_F, d, a, b, c, x[13], 12, 0xfd987193)
    MD5_STEP(MD5_F, c, d, a, b, x[14], 17, 0xa679438e) MD5_STEP(MD5_F, b, c, d, a, x[15], 22, 0x49b40821)
    MD5_STEP(MD5_G, a, b, c, d, x[1], 5, 0xf61e2562) MD5_STEP(MD5_G, d, a, b, c, x[6], 9, 0xc040b340)
    MD5_STEP(MD5_G, c, d, a, b, x[11], 14, 0x265e5a51) MD5_STEP(MD5_G, b, c, d, a, x[0], 20, 0xe9b6c7aa)
    MD5_STEP(MD5_G, a, b, c, d, x[5], 5, 0xd62f105d) MD5_STEP(MD5_G, d, a, b, c, x[10], 9, 0x02441453)
    MD5_STEP(MD5_G, c, d, a, b, x[15], 14, 0xd8a1e681) MD5_STEP(MD5_G, b, c, d, a, x[4], 20, 0xe7d3fbc8)
    MD5_STEP(MD5_G, a, b, c, d, x[9], 5, 0x21e1cde6) MD5_STEP(MD5_G, d, a, b, c, x[14], 9, 0xc33707d6)
    MD5_STEP(MD5_G, c, d, a, b, x[3], 14, 0xf4d50d87) MD5_STEP(MD5_G, b, c, d, a, x[8], 20, 0x455a14ed)
    MD5_STEP(MD5_G, a, b, c, d, x[13], 5, 0xa9e3e905) MD5_STEP(MD5_G, d, a, b, c, x[2], 9, 0xfcefa3f8)
    MD5_STEP(MD5_G, c, d, a, b, x[7], 14, 0x676f02d9) MD5_STEP(MD5_G, b, c, d, a, x[12], 20, 0x8d2a4c8a)
    MD5_STEP(MD5_H, a, b, c, d, x[5], 4, 0xfffa3942) MD5_STEP(MD5_H, d, a, b, c, x[8], 11, 0x8771f681)
    MD5_STEP(MD5_H, c, d, a, b, x[11], 16, 0x6d9d6122) MD5_STEP(MD5_H, b, c, d, a, x[14], 23, 0xfde5380c)
    MD5_STEP(MD5_H, a, b, c, d, x[1], 4, 0xa4beea44) MD5_STEP(MD5_H, d, a, b, c, x[4], 11, 0x4bdecfa9)
    MD5_STEP(MD5_H, c, d, a, b, x[7], 16, 0xf6bb4b60) MD5_STEP(MD5_H, b, c, d, a, x[10], 23, 0xbebfbc70)
    MD5_STEP(MD5_H, a, b, c, d, x[13], 4, 0x289b7ec6) MD5_STEP(MD5_H, d, a, b, c, x[0], 11, 0xeaa127fa)
    MD5_STEP(MD5_H, c, d, a, b, x[3], 16, 0xd4ef3085) MD5_STEP(MD5_H, b, c, d, a, x[6], 23, 0x04881d05)
    MD5_STEP(MD5_H, a, b, c, d, x[9], 4, 0xd9d4d039) MD5_STEP(MD5_H, d, a, b, c, x[12], 11, 0xe6db99e5)
    MD5_STEP(MD5_H, c, d, a, b, x[15], 16, 0x1fa27cf8) MD5_STEP(MD5_H, b, c, d, a, x[2], 23, 0xc4ac5665)
    MD5_STEP(MD5_I, a, b, c, d, x[0], 6, 0xf4292244) MD5_STEP(MD5_I, d, a, b, c, x[7], 10, 0x432aff97)
    MD5_STEP(MD5_I, c, d, a, b, x[14], 15, 0xab9423a7) MD5_STEP(MD5_I, b, c, d, a, x[5], 21, 0xfc93a039)
    MD5_STEP(MD5_I, a, b, c, d, x[12], 6, 0x655b59c3) MD5_STEP(MD5_I, d, a, b, c, x[3], 10, 0x8f0ccc92)
    MD5_STEP(MD5_I, c, d, a, b, x[10], 15, 0xffeff47d) MD5_STEP(MD5_I, b, c, d, a, x[1], 21, 0x85845dd1)
    MD5_STEP(MD5_I, a, b, c, d, x[8], 6, 0x6fa87e4f) MD5_STEP(MD5_I, d, a, b, c, x[15], 10, 0xfe2ce6e0)
    MD5_STEP(MD5_I, c, d, a, b, x[6], 15, 0xa3014314) MD5_STEP(MD5_I, b, c, d, a, x[13], 21, 0x4e0811a1)
    MD5_STEP(MD5_I, a, b, c, d, x[4], 6, 0xf7537e82) MD5_STEP(MD5_I, d, a, b, c, x[11], 10, 0xbd3af235)
    MD5_STEP(MD5_I, c, d, a, b, x[2], 15, 0x2ad7d2bb) MD5_STEP(MD5_I, b, c, d, a, x[9], 21, 0xeb86d391)
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void MD5_Update(MD5Context* c, const void* bytes, size_t length)
{
    const auto* in = static_cast<const uint8_t*>(bytes);
    // count is in bits, so this is the number of bytes already waiting in block. After 100 bytes
    // it holds 800, and 100 & 63 gives 36.
    size_t index = (c->count[0] >> 3) & 0x3F;
    // The two halves are joined so that the carry reaches the high word. The total wraps at 64
    // bits, as MD5 defines its length field.
    const uint64_t bits = (uint64_t(c->count[1]) << 32 | c->count[0]) + uint64_t(length) * 8;
    c->count[0] = uint32_t(bits);
    c->count[1] = uint32_t(bits >> 32);
    size_t i = 0;
    const size_t room = 64 - index;
    if (length >= room) {
        memcpy(c->block + index, in, room);
        MD5_Transform(c->state, c->block);
        // Full blocks are hashed straight from the input without copying. With 36 bytes waiting
        // and 200 more arriving, 28 fill the block, the blocks at 28 and 92 run here, and 44 bytes
        // remain.
        for (i = room; i + 63 < length; i += 64) MD5_Transform(c->state, in + i);
        index = 0;
    }
    // Keeps the tail, always under 64 bytes. If the block wasn't filled, i is still 0 and index
    // unchanged, so the input is appended to what was waiting.
    memcpy(c->block + index, in + i, length - i);
}

void MD5_Final(MD5Context* c)
{
    // The length is saved before padding, because the padding goes through MD5_Update and raises
    // count.
    uint8_t bits[8];
    for (int i = 0; i < 4; ++i) {
        bits[i] = uint8_t(c->count[0] >> (8 * i));
        bits[4 + i] = uint8_t(c->count[1] >> (8 * i));
    }
    static const uint8_t kPad[64] = {0x80};
    const size_t index = (c->count[0] >> 3) & 0x3F;
    // Pads by 1 to 64 bytes so that 8 bytes stay free in the last block: index 55 needs 1 byte,
    // index 56 needs 64, which is all of kPad.
    MD5_Update(c, kPad, index < 56 ? 56 - index : 120 - index);
    // These 8 bytes complete the block, so MD5_Update runs the last transform and state is final
    // afterwards.
    MD5_Update(c, bits, 8);
    for (int i = 0; i < 4; ++i)
        for (int k = 0; k < 4; ++k) c->digest[4 * i + k] = uint8_t(c->state[i] >> (8 * k));
}

void SHA1_Init(SHA1Context* c)
{
    c->state[0] = 0x67452301;
    c->state[1] = 0xefcdab89;
    c->state[2] = 0x98badcfe;
    c->state[3] = 0x10325476;
    c->state[4] = 0xc3d2e1f0;
    c->lengthLow = c->lengthHigh = 0;
    c->index = 0;
    // Both flags make Update and Final return at once, so a finished or overflowed context must
    // pass through here before it can be used again.
    c->computed = c->corrupted = false;
}

namespace {
void Sha1BlocksPortable(uint32_t state[5], const uint8_t* data, size_t blocks)
{
    for (; blocks > 0; --blocks, data += 64) {
        uint32_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = LoadBE(data + 4 * t);
        // Stretches the 16 message words to 80, one for each round.
        for (int t = 16; t < 80; ++t) w[t] = Rol(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        // f is worked out at the call from the old b, c and d, before the body moves the
        // registers. e must be overwritten first and a last, or a value would be lost before it is
        // passed on.
        auto step = [&](uint32_t f, uint32_t k, uint32_t word) {
            const uint32_t temp = Rol(a, 5) + f + e + word + k;
            e = d;
            d = c;
            c = Rol(b, 30);
            b = a;
            a = temp;
        };
        // One loop per round function, so no round tests which one it runs.
        for (int t = 0; t < 20; ++t) step((b & c) | (~b & d), 0x5A827999, w[t]);
        for (int t = 20; t < 40; ++t) step(b ^ c ^ d, 0x6ED9EBA1, w[t]);
        for (int t = 40; t < 60; ++t) step((b & c) | (b & d) | (c & d), 0x8F1BBCDC, w[t]);
        for (int t = 60; t < 80; ++t) step(b ^ c ^ d, 0xCA62C1D6, w[t]);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#if defined(__x86_64__)
// The processor's SHA-1 instructions: four rounds per instruction, the
// message schedule four words at a time.
[[gnu::target("sha,ssse3,sse4.1")]] void Sha1BlocksSha(uint32_t state[5], const uint8_t* data, size_t blocks)
{
    // Reverses all 16 bytes, which turns each word from big-endian to host order and puts the
    // first word in the top lane, where the SHA instructions expect it.
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // 0x1B reverses the four words so that a sits in the top lane. The store at the end applies
    // the same shuffle to undo it.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1B);
    __m128i e0 = _mm_set_epi32(int(state[4]), 0, 0, 0);
    for (; blocks > 0; --blocks, data += 64) {
        const __m128i abcdStart = abcd;
        const __m128i eStart = e0;
        __m128i m[4];
        for (int i = 0; i < 4; ++i)
            m[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byteSwap);
        __m128i before = abcd;
        // The first group adds e directly. Later ones get e from the a of four rounds earlier,
        // rotated by 30, which is why before keeps the registers as they were ahead of the
        // previous group.
        abcd = _mm_sha1rnds4_epu32(abcd, _mm_add_epi32(e0, m[0]), 0);
        // Group i (rounds 4i..4i+3) uses words m[i & 3]; from group 4 on they
        // are made from the four groups before.
#define QV_SHA1_GROUP(i, f)                                                                                        \
    do {                                                                                                           \
        if ((i) >= 4)                                                                                              \
            m[(i) & 3] = _mm_sha1msg2_epu32(                                                                       \
                _mm_xor_si128(_mm_sha1msg1_epu32(m[(i) & 3], m[((i) + 1) & 3]), m[((i) + 2) & 3]), m[((i) + 3) & 3]); \
        const __m128i e = _mm_sha1nexte_epu32(before, m[(i) & 3]);                                                 \
        before = abcd;                                                                                             \
        abcd = _mm_sha1rnds4_epu32(abcd, e, f);                                                                    \
    } while (0)
        // The second argument picks the round function and its constant. It changes at groups 5,
        // 10 and 15, that is at rounds 20, 40 and 60, the same bounds as the portable loops.
        QV_SHA1_GROUP(1, 0);
        QV_SHA1_GROUP(2, 0);
        QV_SHA1_GROUP(3, 0);
        QV_SHA1_GROUP(4, 0);
        QV_SHA1_GROUP(5, 1);
        QV_SHA1_GROUP(6, 1);
        QV_SHA1_GROUP(7, 1);
        QV_SHA1_GROUP(8, 1);
        QV_SHA1_GROUP(9, 1);
        QV_SHA1_GROUP(10, 2);
        QV_SHA1_GROUP(11, 2);
        QV_SHA1_GROUP(12, 2);
        QV_SHA1_GROUP(13, 2);
        QV_SHA1_GROUP(14, 2);
        QV_SHA1_GROUP(15, 3);
        QV_SHA1_GROUP(16, 3);
        // Only four message vectors are kept: group 17 overwrites m[1], which still holds group
        // 13, using m[2], m[3] and m[0] from groups 14, 15 and 16.
        QV_SHA1_GROUP(17, 3);
        QV_SHA1_GROUP(18, 3);
        QV_SHA1_GROUP(19, 3);
#undef QV_SHA1_GROUP
        // Forms the last e and adds the starting one in a single step. The lower lanes of eStart
        // are zero and stay zero, so adding e0 to m[0] in the next block touches only the top
        // lane.
        e0 = _mm_sha1nexte_epu32(before, eStart);
        abcd = _mm_add_epi32(abcd, abcdStart);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1B));
    state[4] = uint32_t(_mm_extract_epi32(e0, 3));
}

// SSSE3 and SSE4.1 are required too, because the routine also uses the byte shuffle and the lane
// extract. A leaf the processor doesn't offer counts as no support.
bool HasShaInstructions()
{
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool ssse3 = (c & bit_SSSE3) != 0, sse41 = (c & bit_SSE4_1) != 0;
    // This call overwrites a to d, so the leaf 1 bits had to be saved first.
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && (b & bit_SHA) != 0;
}
#endif

using Sha1BlocksFn = void (*)(uint32_t state[5], const uint8_t* data, size_t blocks);
Sha1BlocksFn PickSha1Blocks()
{
#if defined(__x86_64__)
    if (HasShaInstructions()) return Sha1BlocksSha;
#endif
    return Sha1BlocksPortable;
}
// Used by every SHA-1 context. Both routines take and leave the state in the same layout, so a
// message begun on one can be continued on the other.
Sha1BlocksFn Sha1Blocks = PickSha1Blocks();

void Sha1Block(uint32_t state[5], const uint8_t* block) { Sha1Blocks(state, block, 1); }
} // namespace

bool SHA1_UsePortable(bool portable)
{
    Sha1Blocks = portable ? Sha1BlocksPortable : PickSha1Blocks();
    return Sha1Blocks != Sha1BlocksPortable || portable;
}

void SHA1_ProcessBlock(SHA1Context* c)
{
    // Expects all 64 bytes of block to be filled. Resetting index afterwards marks the block
    // empty.
    Sha1Block(c->state, c->block);
    c->index = 0;
}

// Tops up a waiting block first, then hashes whole blocks directly from the input, then keeps the
// tail. Calls after SHA1_Final or after an overflow change nothing.
void SHA1_Update(SHA1Context* c, const void* bytes, size_t length)
{
    if (c->computed || c->corrupted || length == 0) return;
    const uint64_t before = uint64_t(c->lengthHigh) << 32 | c->lengthLow;
    const uint64_t bits = before + uint64_t(length) * 8;
    // The first test catches the sum wrapping, the second a length whose bit count itself wraps:
    // 2^61 bytes times 8 is 0, which would leave bits equal to before.
    if (bits < before || length > (UINT64_MAX >> 3)) {
        c->corrupted = true;
        return;
    }
    c->lengthLow = uint32_t(bits);
    c->lengthHigh = uint32_t(bits >> 32);
    const auto* in = static_cast<const uint8_t*>(bytes);
    size_t i = 0;
    if (c->index > 0) {
        // With 60 bytes waiting and 10 arriving, take is 4 and the block runs. If the input is too
        // short to fill the block, i reaches length and the steps below do nothing.
        const size_t take = length < size_t(64 - c->index) ? length : size_t(64 - c->index);
        memcpy(c->block + c->index, in, take);
        c->index += int32_t(take);
        i = take;
        if (c->index == 64) SHA1_ProcessBlock(c);
    }
    const size_t blocks = (length - i) / 64;
    if (blocks > 0) Sha1Blocks(c->state, in + i, blocks);
    i += blocks * 64;
    if (i < length) {
        // Bytes are left over only when the block is empty, so the tail goes to its start.
        memcpy(c->block, in + i, length - i);
        c->index = int32_t(length - i);
    }
}

void SHA1_Final(SHA1Context* c)
{
    if (c->computed || c->corrupted) return;
    // There is room for this byte because SHA1_Update never leaves a full block waiting.
    c->block[c->index++] = 0x80;
    // The length needs the last 8 bytes. With 55 waiting bytes index is now 56 and one block is
    // enough; with 56 it is 57, so this block is zero-filled and run, and the length goes into
    // another.
    if (c->index > 56) {
        memset(c->block + c->index, 0, size_t(64 - c->index));
        SHA1_ProcessBlock(c);
    }
    memset(c->block + c->index, 0, size_t(56 - c->index));
    for (int i = 0; i < 4; ++i) {
        // The length is stored big-endian, high word first, unlike MD5's.
        c->block[56 + i] = uint8_t(c->lengthHigh >> (24 - 8 * i));
        c->block[60 + i] = uint8_t(c->lengthLow >> (24 - 8 * i));
    }
    SHA1_ProcessBlock(c);
    c->computed = true;
}

// Passing the result back in as crc continues the same run, so splitting the input over several
// calls gives the same register as one call.
uint32_t CRC32_Register(uint32_t crc, const void* bytes, size_t length)
{
    const auto* p = static_cast<const uint8_t*>(bytes);
    const auto& t = g_Crc.t;
    while (length >= 8) {
        // The register is folded into the first four bytes. The first byte has seven more after it
        // and so uses t[7], while the eighth uses t[0]. Fewer than eight left-over bytes go one at
        // a time.
        const uint32_t one = LoadLE(p) ^ crc;
        const uint32_t two = LoadLE(p + 4);
        crc = t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
              t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
        p += 8;
        length -= 8;
    }
    while (length-- > 0) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
    return crc;
}

void Digest_Hex(const uint8_t* bytes, size_t length, char* out)
{
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < length; ++i) {
        // High half first: 0xA5 becomes "a5".
        out[2 * i] = kHex[bytes[i] >> 4];
        out[2 * i + 1] = kHex[bytes[i] & 15];
    }
    out[2 * length] = 0;
}
