// The engine's compact image format: a 12-byte header ("fioq", width,
// height, 4 bytes) and byte codes against a current colour and a table of 64
// colours; "2zoq" wraps a whole plain image in a bzip2 stream.
//
// The colour is kept as one word in pixel byte order (red lowest), and the
// component deltas are added byte by byte without carries between bytes.
#include <bzlib.h>

#include <cstring>

#include "Platform/MemoryManager.h"
#include "graphics/images/ImageCommon.h"

namespace {

constexpr uint32_t kHeaderSize = 12;
// A code emits at most 8224 pixels from 2 bytes; no pixel takes more than 5.
constexpr uint64_t kMaxPixelsPerByte = 4112;
constexpr uint64_t kMaxBytesPerPixel = 5;

inline uint16_t Rd16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline uint32_t Rd32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// Per-byte addition modulo 256.
inline uint32_t AddBytes(uint32_t a, uint32_t b)
{
    return ((a & 0x7F7F7F7Fu) + (b & 0x7F7F7F7Fu)) ^ ((a ^ b) & 0x80808080u);
}

inline uint32_t Hash(uint32_t c)
{
    uint32_t x = c ^ (c >> 16);
    return (x ^ (x >> 8)) & 63;
}

// Sign-extended n-bit field as a byte.
constexpr uint32_t SignedByte(uint32_t v, int bits)
{
    return uint32_t(uint8_t(int32_t(v << (32 - bits)) >> (32 - bits)));
}

struct DeltaTables {
    uint32_t small[64];    // 10rrggbb
    uint32_t red5[32];     // 110rrrrr: red
    uint32_t greenBlue[256]; // ggggbbbb
    constexpr DeltaTables() : small(), red5(), greenBlue()
    {
        for (uint32_t i = 0; i < 64; ++i)
            small[i] = SignedByte(i >> 4, 2) | SignedByte((i >> 2) & 3, 2) << 8 | SignedByte(i & 3, 2) << 16;
        for (uint32_t i = 0; i < 32; ++i) red5[i] = SignedByte(i, 5);
        for (uint32_t i = 0; i < 256; ++i) greenBlue[i] = SignedByte(i >> 4, 4) << 8 | SignedByte(i & 15, 4) << 16;
    }
};
constexpr DeltaTables kDeltas;

// Decodes `count` pixels; false when the codes end first.
bool DecodeCodes(const uint8_t* p, const uint8_t* end, uint32_t* out, uint64_t count)
{
    uint32_t table[64] = {};
    uint32_t c = 0xFF000000u;
    uint64_t pos = 0;
    while (pos < count) {
        if (p >= end) return false;
        const uint32_t b = *p++;
        if (b < 0x80) {
            if (b < 0x40) {
                c = table[b];
                out[pos++] = c;
                continue;
            }
            uint64_t n;
            if (b < 0x60) {
                n = (b & 31) + 1;
            } else {
                if (p >= end) return false;
                n = (uint64_t(b & 31) << 8 | *p++) + 33;
            }
            // A run longer than the pixels left stops at the last pixel.
            if (n > count - pos) n = count - pos;
            uint32_t* o = out + pos;
            for (uint64_t i = 0; i < n; ++i) o[i] = c;
            pos += n;
            continue;
        }
        if (b < 0xC0) {
            c = AddBytes(c, kDeltas.small[b & 63]);
        } else if (b < 0xE0) {
            if (p >= end) return false;
            c = AddBytes(c, kDeltas.red5[b & 31] | kDeltas.greenBlue[*p++]);
        } else if (b < 0xF0) {
            if (end - p < 2) return false;
            const uint32_t bits = (b & 15) << 16 | uint32_t(p[0]) << 8 | p[1];
            p += 2;
            const uint32_t d = SignedByte((bits >> 15) & 31, 5) | SignedByte((bits >> 10) & 31, 5) << 8
                | SignedByte((bits >> 5) & 31, 5) << 16 | SignedByte(bits & 31, 5) << 24;
            c = AddBytes(c, d);
        } else {
            const int need = ((b >> 3) & 1) + ((b >> 2) & 1) + ((b >> 1) & 1) + (b & 1);
            if (end - p < need) return false;
            if (b & 8) c = (c & 0xFFFFFF00u) | *p++;
            if (b & 4) c = (c & 0xFFFF00FFu) | uint32_t(*p++) << 8;
            if (b & 2) c = (c & 0xFF00FFFFu) | uint32_t(*p++) << 16;
            if (b & 1) c = (c & 0x00FFFFFFu) | uint32_t(*p++) << 24;
        }
        table[Hash(c)] = c;
        out[pos++] = c;
    }
    return true;
}

// Decompresses the bzip2 stream into a buffer that grows with what actually
// comes out, up to `limit` bytes; more than that, a damaged or unfinished
// stream is an error (null).
uint8_t* Unwrap(const uint8_t* src, uint64_t srcSize, uint64_t limit, uint64_t* outSize)
{
    bz_stream s;
    memset(&s, 0, sizeof s);
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return nullptr;
    // One byte past the limit shows a stream that is too long.
    const uint64_t cap = limit + 1;
    uint64_t size = std::min<uint64_t>(cap, std::max<uint64_t>(uint64_t(1) << 16, srcSize * 8));
    auto* buf = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(size));
    uint64_t produced = 0;
    s.next_in = const_cast<char*>(reinterpret_cast<const char*>(src));
    s.avail_in = unsigned(srcSize);
    bool ok = false;
    for (;;) {
        const uint64_t room = std::min<uint64_t>(size - produced, 0x7FFFFFFFu);
        s.next_out = reinterpret_cast<char*>(buf + produced);
        s.avail_out = unsigned(room);
        const unsigned inBefore = s.avail_in;
        const int rc = BZ2_bzDecompress(&s);
        const uint64_t got = room - s.avail_out;
        produced += got;
        if (rc == BZ_STREAM_END) {
            ok = produced <= limit;
            break;
        }
        if (rc != BZ_OK) break;
        if (produced == size) {
            if (size == cap) break;
            size = std::min(cap, size * 2);
            buf = static_cast<uint8_t*>(QV_REALLOC(buf, size));
            continue;
        }
        // Room left and no end: the input ran out (or nothing moved).
        if (s.avail_in == 0 || (got == 0 && s.avail_in == inBefore)) break;
    }
    BZ2_bzDecompressEnd(&s);
    if (!ok) {
        MemoryManager::Free(buf);
        return nullptr;
    }
    *outSize = produced;
    return buf;
}

} // namespace

uint8_t* ReadQOIF(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height)
{
    if (!data || size < kHeaderSize) return nullptr;
    const bool wrapped = !memcmp(data, "2zoq", 4);
    if (!wrapped && memcmp(data, "fioq", 4) != 0) return nullptr;
    const uint32_t w = Rd16(data + 4), h = Rd16(data + 6);
    if (!Image_SizeAllowed(w, h)) return nullptr;
    const uint64_t count = uint64_t(w) * h;

    const uint8_t* image = data;
    uint64_t imageSize = size;
    uint8_t* unwrapped = nullptr;
    if (wrapped) {
        // No plain image of this size needs more bytes than this.
        const uint64_t declared = Rd32(data + 8);
        if (declared < kHeaderSize || declared > kHeaderSize + count * kMaxBytesPerPixel) return nullptr;
        unwrapped = Unwrap(data + kHeaderSize, size - kHeaderSize, declared, &imageSize);
        if (!unwrapped) return nullptr;
        image = unwrapped;
        // The pixels are sized from the outer header: an inner image of
        // another size is refused.
        if (imageSize < kHeaderSize || memcmp(image, "fioq", 4) != 0 || Rd16(image + 4) != w || Rd16(image + 6) != h) {
            MemoryManager::Free(unwrapped);
            return nullptr;
        }
    }
    const uint64_t codeBytes = imageSize - kHeaderSize;
    uint8_t* pixels = nullptr;
    if (count <= codeBytes * kMaxPixelsPerByte + 32) {
        pixels = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(count * 4));
        if (!DecodeCodes(image + kHeaderSize, image + imageSize, reinterpret_cast<uint32_t*>(pixels), count)) {
            MemoryManager::Free(pixels);
            pixels = nullptr;
        }
    }
    if (unwrapped) MemoryManager::Free(unwrapped);
    if (pixels) *width = int32_t(w), *height = int32_t(h);
    return pixels;
}

void ReadQOIF_Job(void* argument)
{
    auto* job = static_cast<DecodeJob*>(argument);
    int32_t w = -1, h = -1;
    uint8_t* pixels = ReadQOIF(job->data, uint32_t(job->size), &w, &h);
    Image_FinishJob(job, pixels, w, h);
}

bool ReadQOIF_Async(const uint8_t* data, int32_t size, DecodeCallback callback, uint64_t userData, int32_t token)
{
    return Image_SubmitDecode(ReadQOIF_Job, data, size, callback, userData, token);
}
