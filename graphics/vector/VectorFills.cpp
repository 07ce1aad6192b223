// Textures made at load time for vector fills: gradient ramps (linear 256x1,
// radial 64x64) and bitmaps in one of ten stored encodings. Every length and
// size comes from a block that may be hostile: a decode that does not yield
// exactly width x height pixels makes no texture.
#include <zlib.h>

#include <cmath>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "graphics/images/ImageReaders.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/vector/VectorData.h"
#include "graphics/vector/VectorFillPixels.h"

namespace {

// Turns gradient definitions and stored bitmap bytes into arrays of 32-bit colour words, then into
// textures. The two pixel functions only fill a VectorPixels, so they work without creating a
// texture. The two create functions run them first and hand a successful result to MakeTexture,
// which reports both a texture id and its record. When the pixel step fails, the fill or bitmap is
// left as it was. The id stays with its VectorFill or VectorBitmap, whose destructor gives the
// texture back.
constexpr int32_t kRgba8 = 6;
// Vector bitmaps are small; anything larger is a broken block.
constexpr uint64_t kMaxFillPixels = uint64_t(1) << 26;

// Returns the id even when no table entry is found for it; in that case, and when creation fails
// with a negative id, the record is null. Callers therefore have to treat id and record as
// separate results.
int32_t MakeTexture(int32_t width, int32_t height, const uint32_t* pixels, Texture** record)
{
    // Both factors are widened before multiplying, so the byte count is not computed in 32 bits.
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    const int32_t id = GR_Texture_CreateFromPixels(width, height, reinterpret_cast<const uint8_t*>(pixels), bytes,
                                                   kRgba8, 0);
    *record = nullptr;
    if (id >= 0) {
        TextureEntry* e = GR_Texture_Get(id, false, false, false, false);
        if (e != nullptr) *record = e->record;
    }
    return id;
}

// Puts the third byte lowest, so red ends up in bits 0-7 and blue in bits 16-23. Bytes 10 20 30 FF
// (hex) give the word 0xFF102030.
uint32_t FromBgra(const uint8_t* p)
{
    return uint32_t(p[2]) | uint32_t(p[1]) << 8 | uint32_t(p[0]) << 16 | uint32_t(p[3]) << 24;
}

// Decoder output (engine allocator) copied into `out` and freed; false when
// none. Call the decoder first: its size arguments are set by the call.
bool TakeDecoded(uint8_t* pixels, int32_t w, int32_t h, VectorPixels* out)
{
    if (pixels == nullptr) return false;
    // The sign tests come first because a negative size converted to uint64_t would become a huge
    // number. An image of 8192 x 8192 is exactly at the limit and passes.
    const bool ok = w > 0 && h > 0 && uint64_t(w) * uint64_t(h) <= kMaxFillPixels;
    if (ok) {
        out->width = w;
        out->height = h;
        out->pixels.resize(size_t(w) * size_t(h));
        memcpy(out->pixels.data(), pixels, out->pixels.size() * 4);
    }
    // Freed even when the size is refused, so the caller must not use or free the decoder's buffer
    // after this call.
    MemoryManager::Free(pixels);
    return ok;
}

// The alpha stream of encoding 2: zlib data inflated to at least `need`
// bytes; false otherwise.
bool InflateAlpha(const uint8_t* data, int32_t length, uint64_t need, std::vector<uint8_t>* out)
{
    if (data == nullptr || length <= 0) return false;
    out->assign(size_t(need), 0);
    z_stream z {};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = const_cast<Bytef*>(data);
    z.avail_in = uInt(length);
    z.next_out = out->data();
    // `need` is a pixel count already limited to 2^26, so it fits in uInt.
    z.avail_out = uInt(need);
    // Inflating goes on until the output is full or zlib returns something other than Z_OK, such
    // as the end of the stream or no progress because the input ran out.
    int rc = Z_OK;
    while (rc == Z_OK && z.avail_out > 0) rc = inflate(&z, Z_NO_FLUSH);
    const uint64_t got = need - z.avail_out;
    inflateEnd(&z);
    // Only the amount of output counts: a stream that holds more than `need` bytes is accepted and
    // its rest is ignored.
    return got >= need;
}

} // namespace

// Colour at position t of the ramp, mixed per channel between the two stops around t. With black
// at ratio 0 and white at 255, t = 128 gives w = 32768 / 255 = 128 and each colour channel becomes
// (255 * 128) >> 8 = 127.
uint32_t VectorFill_RampColour(const VectorFill* g, int32_t t)
{
    if (g == nullptr || g->stops.empty()) return 0;
    t = t < 0 ? 0 : t > 255 ? 255 : t;
    const std::vector<VectorGradientStop>& s = g->stops;
    if (t < s[0].ratio) return s[0].colour;
    // The search starts at 1 so that s[i - 1] exists. Since every stop passed over is below t,
    // lo.ratio <= t <= hi.ratio holds afterwards, even if the stops are not sorted.
    size_t i = 1;
    while (i < s.size() && s[i].ratio < t) ++i;
    if (i >= s.size()) return s.back().colour;
    const VectorGradientStop& lo = s[i - 1];
    const VectorGradientStop& hi = s[i];
    // A weight from 0 to 256 in 1/256 steps. Two stops with the same ratio would divide by zero,
    // so they get weight 0, which selects the lower stop's colour.
    const int64_t w = lo.ratio == hi.ratio ? 0 : (int64_t(t - lo.ratio) << 8) / (int64_t(hi.ratio) - lo.ratio);
    uint32_t out = 0;
    for (int shift = 0; shift < 32; shift += 8) {
        const int64_t a = (lo.colour >> shift) & 0xFF, b = (hi.colour >> shift) & 0xFF;
        // Each product is rounded down separately, so mixing 255 with 255 at w = 128 gives 127 +
        // 127 = 254, not 255.
        const int64_t c = ((b * w) >> 8) + ((a * (256 - w)) >> 8);
        out |= uint32_t(c & 0xFF) << shift;
    }
    return out;
}

bool VectorFill_GradientPixels(const VectorFill* g, VectorPixels* out)
{
    if (g == nullptr) return false;
    if (g->gradientKind == 0) {
        out->width = 256;
        out->height = 1;
        out->pixels.resize(256);
        for (int32_t i = 0; i < 256; ++i) out->pixels[size_t(i)] = VectorFill_RampColour(g, i);
        return true;
    }
    if (g->gradientKind == 1) {
        out->width = out->height = 64;
        out->pixels.resize(64 * 64);
        for (int32_t r = 0; r < 64; ++r)
            for (int32_t c = 0; c < 64; ++c) {
                // The centre is pixel (31, 31). A pixel 31 away reaches ramp position 255; the
                // corner (63, 63) is about 45.25 away and gives 372, which VectorFill_RampColour
                // clamps to 255.
                const double d = std::sqrt(double((c - 31) * (c - 31) + (r - 31) * (r - 31)));
                out->pixels[size_t(r * 64 + c)] = VectorFill_RampColour(g, int32_t(d / 31.0 * 255.0));
            }
        return true;
    }
    return false;
}

void VectorFill_CreateGradientTexture(VectorFill* g)
{
    if (g == nullptr) return;
    VectorPixels p;
    if (!VectorFill_GradientPixels(g, &p)) return;
    g->textureId = MakeTexture(p.width, p.height, p.pixels.data(), &g->texture);
}

// Encodings 0 to 4 take the image size from the decoder and ignore the width and height passed in;
// the raw encodings 5 to 9 depend on them. After a false result `out` may still carry a size, so
// only the return value tells whether it can be used.
bool VectorFill_BitmapPixels(int32_t format, int32_t width, int32_t height, int32_t length1, int32_t length2,
                             const uint8_t* data1, const uint8_t* data2, const uint8_t* palette,
                             int32_t paletteLength, const uint8_t* jpegTables, int32_t jpegTablesLength,
                             VectorPixels* out)
{
    // An empty stream becomes a null pointer here, so the cases below need to test only the
    // pointer.
    if (length1 <= 0) data1 = nullptr;
    if (length2 <= 0) data2 = nullptr;
    if (paletteLength <= 0) palette = nullptr;
    if (jpegTablesLength <= 0) jpegTables = nullptr;
    int32_t w = 0, h = 0;
    switch (format) {
    case 0:
    case 1: {
        if (data1 == nullptr) return false;
        // The shared tables go in front of the image data to form one JPEG stream. Encoding 1
        // ignores the tables even if they are present.
        if (format == 0 && jpegTables != nullptr) {
            std::vector<uint8_t> joined(size_t(jpegTablesLength) + size_t(length1));
            memcpy(joined.data(), jpegTables, size_t(jpegTablesLength));
            memcpy(joined.data() + jpegTablesLength, data1, size_t(length1));
            if (joined.size() > 0xFFFFFFFFu) return false;
            uint8_t* p = ReadJPEG(joined.data(), uint32_t(joined.size()), &w, &h);
            return TakeDecoded(p, w, h, out);
        }
        uint8_t* p = ReadJPEG(data1, uint32_t(length1), &w, &h);
        return TakeDecoded(p, w, h, out);
    }
    case 2: {
        if (data1 == nullptr) return false;
        uint8_t* p = ReadJPEG(data1, uint32_t(length1), &w, &h);
        if (!TakeDecoded(p, w, h, out)) return false;
        std::vector<uint8_t> alpha;
        // The alpha stream needs one byte per decoded pixel, a number known only after the JPEG
        // has been read.
        if (!InflateAlpha(data2, length2, out->pixels.size(), &alpha)) {
            out->pixels.clear();
            return false;
        }
        // Replaces the top byte only: 0xFF102030 with alpha 0x80 becomes 0x80102030.
        for (size_t i = 0; i < out->pixels.size(); ++i)
            out->pixels[i] = (out->pixels[i] & 0x00FFFFFFu) | uint32_t(alpha[i]) << 24;
        return true;
    }
    case 3: {
        if (data1 == nullptr) return false;
        // This reader hands out a shared buffer, so TakeDecoded, which frees through
        // MemoryManager, cannot be used. The pixels have to be copied before ReadPNG_FreeShared,
        // which runs on failure too.
        uint8_t* p = ReadPNG_Shared(data1, uint32_t(length1), &w, &h, false);
        bool ok = p != nullptr && w > 0 && h > 0 && uint64_t(w) * uint64_t(h) <= kMaxFillPixels;
        if (ok) {
            out->width = w;
            out->height = h;
            out->pixels.resize(size_t(w) * size_t(h));
            memcpy(out->pixels.data(), p, out->pixels.size() * 4);
        }
        ReadPNG_FreeShared();
        return ok;
    }
    case 4:
        if (data1 == nullptr) return false;
        {
            uint8_t* p = ReadGIF(data1, uint32_t(length1), &w, &h, false);
            return TakeDecoded(p, w, h, out);
        }
    case 5:
    case 8: {
        if (data1 == nullptr || palette == nullptr || width <= 0 || height <= 0) return false;
        // Rows of indices are padded to a multiple of four bytes: a width of 5 takes 8 bytes per
        // row.
        const uint64_t stride = (uint64_t(width) + 3) & ~uint64_t(3);
        // Four bytes make one palette entry and an incomplete last one is dropped, so 10 bytes
        // give 2 entries.
        const uint64_t entries = uint64_t(paletteLength) / 4;
        if (uint64_t(width) * uint64_t(height) > kMaxFillPixels || stride * uint64_t(height) > uint64_t(length1))
            return false;
        out->width = width;
        out->height = height;
        out->pixels.resize(size_t(width) * size_t(height));
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                const uint8_t index = data1[stride * uint64_t(y) + uint64_t(x)];
                // One index beyond the palette rejects the whole image.
                if (index >= entries) {
                    out->pixels.clear();
                    return false;
                }
                out->pixels[size_t(y) * size_t(width) + size_t(x)] = FromBgra(palette + 4 * size_t(index));
            }
        return true;
    }
    case 6:
    case 7:
    case 9: {
        if (data1 == nullptr || width <= 0 || height <= 0) return false;
        const uint64_t n = uint64_t(width) * uint64_t(height);
        // The division lets up to three spare bytes through: a 4 x 4 image accepts lengths 64 to
        // 67.
        if (n > kMaxFillPixels || uint64_t(length1) / 4 != n) return false;
        out->width = width;
        out->height = height;
        out->pixels.resize(size_t(n));
        for (uint64_t i = 0; i < n; ++i) out->pixels[size_t(i)] = FromBgra(data1 + 4 * i);
        return true;
    }
    default:
        return false;
    }
}

void VectorFill_CreateBitmapTexture(VectorBitmap* bitmap, int32_t format, int32_t width, int32_t height,
                                    int32_t length1, int32_t length2, const uint8_t* data1, const uint8_t* data2,
                                    const uint8_t* palette, int32_t paletteLength, const uint8_t* jpegTables,
                                    int32_t jpegTablesLength)
{
    if (bitmap == nullptr) return;
    VectorPixels p;
    if (!VectorFill_BitmapPixels(format, width, height, length1, length2, data1, data2, palette, paletteLength,
                                 jpegTables, jpegTablesLength, &p))
        return;
    // The size comes from the decoded pixels, not from the arguments, and is stored even if making
    // the texture then fails.
    bitmap->width = p.width;
    bitmap->height = p.height;
    bitmap->textureId = MakeTexture(p.width, p.height, p.pixels.data(), &bitmap->texture);
}

VectorFill::~VectorFill()
{
    // A negative id means there is no texture to give back.
    if (textureId >= 0) GR_Texture_Free(textureId);
}

VectorBitmap::~VectorBitmap()
{
    if (textureId >= 0) GR_Texture_Free(textureId);
}
