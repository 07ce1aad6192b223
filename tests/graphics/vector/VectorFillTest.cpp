// Fill textures of vector sprites: ramp colours, linear and radial ramp
// images, and the ten bitmap encodings with their damaged forms; the texture
// pixels are read back from the recording device.
#include <gtest/gtest.h>

#include <jpeglib.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "graphics/vector/VectorData.h"
#include "graphics/vector/VectorFillPixels.h"
#include "tests/graphics/TextureFixture.h"
#include "tools/qvgame/TextureChunk.h"

namespace {

// Checks how vector fills become texture pixels. Small helpers build gradients, JPEG streams and
// deflated alpha in memory. The tests then hand them to the fill functions and compare the result
// with expected colour words, exactly for lossless input and within a tolerance for JPEG. Pixels
// come back through the texture id that a fill or bitmap receives, so a creation call has to
// succeed before anything can be read. Input that must be refused is recognised by an id of -1 and
// a null texture.
constexpr uint32_t kRed = 0xFF0000FFu, kBlue = 0xFFFF0000u, kGreen = 0xFF00FF00u;

// Stops are pairs of position (0 to 255) and colour word, stored in the order given. In the tests
// below kind 0 yields a 256 x 1 ramp and kind 1 a 64 x 64 radial image.
std::unique_ptr<VectorFill> Gradient(int32_t kind, std::vector<VectorGradientStop> stops)
{
    auto f = std::make_unique<VectorFill>();
    f->kind = kVectorFillGradient;
    f->gradientKind = kind;
    f->stops = std::move(stops);
    return f;
}

// Encodes a w x h image of one flat colour. A flat image has no edges for the lossy coding to
// smear, so a decoded pixel should stay within a few units of r, g, b.
std::vector<uint8_t> Jpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b)
{
    jpeg_compress_struct c {};
    jpeg_error_mgr err {};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(w);
    c.image_height = JDIMENSION(h);
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    // The defaults are derived from the input colour space, so in_color_space has to be set before
    // this call; the quality is set after it because the defaults would overwrite it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 100, TRUE);
    jpeg_start_compress(&c, TRUE);
    std::vector<uint8_t> row(size_t(w) * 3);
    for (int x = 0; x < w; ++x) row[size_t(x) * 3] = r, row[size_t(x) * 3 + 1] = g, row[size_t(x) * 3 + 2] = b;
    // One row buffer serves the whole image; jpeg_write_scanlines advances next_scanline, which
    // ends the loop.
    while (c.next_scanline < c.image_height) {
        JSAMPROW p = row.data();
        jpeg_write_scanlines(&c, &p, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> bytes(out, out + size);
    jpeg_destroy_compress(&c);
    // jpeg_mem_dest allocated this buffer and leaves it to the caller, and jpeg_destroy_compress
    // does not release it. The bytes were copied into the vector beforehand.
    free(out);
    return bytes;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& raw)
{
    // n goes in as the capacity, an upper bound for the compressed size, and comes back as the
    // number of bytes written; the resize then drops the unused tail.
    uLongf n = compressBound(uLong(raw.size()));
    std::vector<uint8_t> out(n);
    compress(out.data(), &n, raw.data(), uLong(raw.size()));
    out.resize(n);
    return out;
}

// Compares the four byte channels separately, alpha included. The casts to int keep a difference
// such as 3 - 5 negative instead of wrapping around.
bool Near(uint32_t a, uint32_t b, int tolerance)
{
    for (int s = 0; s < 32; s += 8)
        if (std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)) > tolerance) return false;
    return true;
}

class VectorFillTest : public qvtest::GraphicsTest {
protected:
    // The texture's pixels (its CPU copy, uploaded when first drawn) as
    // colour words; the size is the entry's.
    std::vector<uint32_t> TexturePixels(int32_t id, int32_t* w, int32_t* h)
    {
        const TextureEntry* e = GR_Texture_Entry(id);
        const Texture* r = GR_Texture_GetRecord(id);
        // With no entry, record or CPU copy the result is empty and w and h keep their previous
        // values.
        if (e == nullptr || r == nullptr || r->cpuBuffer == nullptr) return {};
        *w = e->width;
        *h = e->height;
        std::vector<uint32_t> px(size_t(*w) * size_t(*h));
        // Copied row by row because the source stride is the record's width while the result is
        // packed to the entry's width; the two need not be equal.
        for (int32_t y = 0; y < *h; ++y)
            memcpy(px.data() + size_t(y) * size_t(*w), r->cpuBuffer + size_t(y) * size_t(r->width) * 4, size_t(*w) * 4);
        return px;
    }
};

TEST_F(VectorFillTest, RampColoursInterpolateEachChannelTruncatingBothHalves)
{
    // Halfway between red and blue each half is 255 * 128 / 256, cut from 127.5 to 127. Alpha is
    // the sum of two such halves, 254, which is why the expected word starts with 0xFE and not
    // 0xFF.
    const auto twoStops = Gradient(0, {{0, kRed}, {255, kBlue}});
    const auto oneStop = Gradient(0, {{100, kGreen}});
    const auto midStops = Gradient(0, {{50, kRed}, {50, kGreen}, {200, kBlue}});
    const auto noStops = Gradient(0, {});
    const VectorFill &two = *twoStops, &one = *oneStop, &mid = *midStops, &none = *noStops;
    struct Case {
        const VectorFill* g;
        int32_t t;
        uint32_t want;
    } cases[] = {
        {&two, 128, 0xFE7F007Fu}, // w = 128: (127, 0, 127, 254)
        {&two, 0, kRed},
        {&two, 255, kBlue},
        {&two, -40, kRed},         // clamped
        {&two, 999, kBlue},
        {&one, 0, kGreen},         // below the only stop
        {&one, 200, kGreen},       // past it
        {&mid, 10, kRed},          // before the first stop
        {&mid, 50, kRed},          // equal ratios: weight 0 gives the lower stop, no divide
        {&mid, 125, 0xFE7F7F00u},  // halfway green..blue: w = 128
        {&none, 7, 0u},
    };
    // A null fill, checked after the loop, gives the same 0 as a gradient without stops.
    for (const Case& c : cases) EXPECT_EQ(VectorFill_RampColour(c.g, c.t), c.want) << "t = " << c.t;
    EXPECT_EQ(VectorFill_RampColour(nullptr, 3), 0u);
}

TEST_F(VectorFillTest, LinearAndRadialRampTexturesHoldTheRampPixels)
{
    auto linearFill = Gradient(0, {{0, kRed}, {255, kBlue}});
    VectorFill& linear = *linearFill;
    VectorFill_CreateGradientTexture(&linear);
    ASSERT_GE(linear.textureId, 0);
    EXPECT_NE(linear.texture, nullptr);
    int32_t w = 0, h = 0;
    // The ramp is 256 wide, so pixel x holds the colour of position x and the values match those
    // of the ramp colour test.
    std::vector<uint32_t> px = TexturePixels(linear.textureId, &w, &h);
    ASSERT_EQ(w, 256);
    ASSERT_EQ(h, 1);
    EXPECT_EQ(px[0], kRed);
    EXPECT_EQ(px[128], 0xFE7F007Fu);
    EXPECT_EQ(px[255], kBlue);

    auto singleFill = Gradient(1, {{0, kGreen}});
    VectorFill& single = *singleFill;
    VectorFill_CreateGradientTexture(&single);
    px = TexturePixels(single.textureId, &w, &h);
    ASSERT_EQ(px.size(), 64u * 64u);
    // With a single stop the distance from the centre makes no difference. ASSERT stops at the
    // first wrong pixel instead of reporting up to 4096 of them.
    for (uint32_t p : px) ASSERT_EQ(p, kGreen);

    auto radialFill = Gradient(1, {{0, kRed}, {255, kBlue}});
    VectorFill& radial = *radialFill;
    VectorFill_CreateGradientTexture(&radial);
    px = TexturePixels(radial.textureId, &w, &h);
    ASSERT_EQ(w, 64);
    ASSERT_EQ(h, 64);
    EXPECT_EQ(px[31 * 64 + 31], kRed); // the centre is at position 0
    // Corner (0, 0) is about 43.8 from the centre (31, 31), beyond the radius of 31, so its
    // position is clamped to 255.
    for (int corner : {0, 63, 63 * 64, 63 * 64 + 63}) EXPECT_EQ(px[size_t(corner)], kBlue) << corner;
    // (31, 0) is 31 away: exactly position 255.
    EXPECT_EQ(px[31], kBlue);
    // Pixel (46, 31) lies 15 to the right of the centre: 15 / 31 * 255 = 123.4, truncated to
    // position 123.
    EXPECT_EQ(px[31 * 64 + 46], VectorFill_RampColour(&radial, int32_t(15.0 / 31.0 * 255.0)));

    // A gradient kind other than 0 and 1 gets no texture, even with a usable stop.
    auto otherFill = Gradient(2, {{0, kRed}});
    VectorFill& other = *otherFill;
    VectorFill_CreateGradientTexture(&other);
    EXPECT_EQ(other.textureId, -1);
    EXPECT_EQ(other.texture, nullptr);
}

TEST_F(VectorFillTest, EachEncodingMakesItsPixels)
{
    // 3 x 2 colour-mapped: rows 4 bytes apart; the padding byte names an
    // index past the palette and must never be read.
    const std::vector<uint8_t> indices = {0, 1, 2, 9, 2, 1, 0, 9};
    // Index 1 picks the bytes 0, 255, 0, 128, that is green with alpha 128, which becomes the word
    // 0x8000FF00. Blue and red trade places on the way from BGRA.
    const std::vector<uint8_t> palette = {0, 0, 255, 255, /**/ 0, 255, 0, 128, /**/ 255, 0, 0, 255}; // BGRA
    const std::vector<uint32_t> mapped = {kRed, 0x8000FF00u, kBlue, kBlue, 0x8000FF00u, kRed};
    // 2 x 1 direct colour, BGRA.
    const std::vector<uint8_t> direct = {0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80};
    // The first pixel's bytes 10 20 30 40 (hex) are blue, green, red, alpha, giving 0x40102030.
    const std::vector<uint32_t> directWords = {0x40102030u, 0x80506070u};
    const std::vector<uint8_t> png = qvgame::MakePngPage(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
    // 1 x 1 GIF, one red pixel.
    const std::vector<uint8_t> gif = {71, 73, 70, 56, 55, 97, 1, 0, 1, 0, 129, 0, 0, 255, 0, 0, 0, 0, 0, 0,  0, 0,
                                      0,  0,  0,  44, 0,  0,  0, 0, 1, 0, 1,   0, 0, 8,   4, 0, 1, 4, 4, 0, 59};
    const std::vector<uint8_t> jpeg = Jpeg(4, 2, 200, 40, 90);
    // One alpha byte for each of the 4 x 2 pixels, so pixel i has alpha 10 * (i + 1).
    const std::vector<uint8_t> alpha = Deflate({10, 20, 30, 40, 50, 60, 70, 80});
    // The same image split into shared tables and the rest: the encoder's
    // stream is cut after its headers, the decoder gets them joined again.
    const size_t cut = 2;
    // With a cut of 2, tables holds just the JPEG start-of-image marker and rest begins at the
    // marker after it, so neither part is a complete stream by itself.
    const std::vector<uint8_t> tables(jpeg.begin(), jpeg.begin() + cut), rest(jpeg.begin() + cut, jpeg.end());

    // w and h are the sizes passed in, wantW and wantH those expected back. PNG, GIF and JPEG
    // cases pass 99 x 99 on purpose: the size has to come from the encoded data. The pointers
    // refer to the vectors above, which outlive the table.
    struct Case {
        const char* name;
        int32_t format, w, h;
        const std::vector<uint8_t>* d1;
        const std::vector<uint8_t>* d2;
        const std::vector<uint8_t>* pal;
        const std::vector<uint8_t>* tables;
        int32_t wantW, wantH;
        std::vector<uint32_t> want; // empty: checked by tolerance below
    } cases[] = {
        {"mapped 5", 5, 3, 2, &indices, nullptr, &palette, nullptr, 3, 2, mapped},
        {"mapped 8", 8, 3, 2, &indices, nullptr, &palette, nullptr, 3, 2, mapped},
        {"direct 6", 6, 2, 1, &direct, nullptr, nullptr, nullptr, 2, 1, directWords},
        {"direct 7", 7, 2, 1, &direct, nullptr, nullptr, nullptr, 2, 1, directWords},
        {"direct 9", 9, 2, 1, &direct, nullptr, nullptr, nullptr, 2, 1, directWords},
        {"png", 3, 99, 99, &png, nullptr, nullptr, nullptr, 2, 1, {0x04030201u, 0x08070605u}},
        {"gif", 4, 99, 99, &gif, nullptr, nullptr, nullptr, 1, 1, {kRed}},
        {"jpeg 1", 1, 99, 99, &jpeg, nullptr, nullptr, nullptr, 4, 2, {}},
        {"jpeg 0 alone", 0, 99, 99, &jpeg, nullptr, nullptr, nullptr, 4, 2, {}},
        {"jpeg 0 tables", 0, 99, 99, &rest, nullptr, nullptr, &tables, 4, 2, {}},
        {"jpeg 2 alpha", 2, 99, 99, &jpeg, &alpha, nullptr, nullptr, 4, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorBitmap b;
        auto len = [](const std::vector<uint8_t>* v) { return v ? int32_t(v->size()) : 0; };
        // An absent buffer is passed as a null pointer with length 0.
        auto ptr = [](const std::vector<uint8_t>* v) { return v ? v->data() : nullptr; };
        VectorFill_CreateBitmapTexture(&b, c.format, c.w, c.h, len(c.d1), len(c.d2), ptr(c.d1), ptr(c.d2),
                                       ptr(c.pal), len(c.pal), ptr(c.tables), len(c.tables));
        ASSERT_GE(b.textureId, 0);
        EXPECT_NE(b.texture, nullptr);
        EXPECT_EQ(b.width, c.wantW);
        EXPECT_EQ(b.height, c.wantH);
        int32_t w = 0, h = 0;
        const std::vector<uint32_t> px = TexturePixels(b.textureId, &w, &h);
        ASSERT_EQ(w, c.wantW);
        ASSERT_EQ(h, c.wantH);
        if (!c.want.empty()) {
            EXPECT_EQ(px, c.want);
        } else {
            for (size_t i = 0; i < px.size(); ++i) {
                // Only format 2 brings its own alpha, from 10 for pixel 0 to 80 for pixel 7; the
                // other JPEG cases must come out opaque. The colour is expected unscaled by that
                // alpha.
                const uint32_t a = c.format == 2 ? uint32_t(10 * (i + 1)) : 255u;
                EXPECT_TRUE(Near(px[i], a << 24 | 90u << 16 | 40u << 8 | 200u, 3)) << i << ": " << std::hex << px[i];
            }
        }
    }
}

TEST_F(VectorFillTest, DamagedBitmapsMakeNoTexture)
{
    const std::vector<uint8_t> indices = {0, 1, 2, 0, 2, 1, 0, 0};
    const std::vector<uint8_t> twoColours = {0, 0, 255, 255, 0, 255, 0, 255};
    const std::vector<uint8_t> threeColours = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255};
    const std::vector<uint8_t> direct(8, 0x55);
    const std::vector<uint8_t> jpeg = Jpeg(4, 2, 1, 2, 3);
    const std::vector<uint8_t> shortAlpha = Deflate({1, 2, 3});
    const std::vector<uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
    // Each row breaks one requirement. The 3 x 3 mapped image needs 3 rows of 4 bytes, 12 in all,
    // but gets 8. Direct colour must match exactly: 3 x 1 needs 12 bytes and 1 x 1 needs 4, so 8
    // is refused both ways. For -2 x -1 the product times 4 is 8, equal to the length, so only a
    // check of the signs can refuse it. The short alpha inflates to 3 bytes for 8 pixels.
    struct Case {
        const char* name;
        int32_t format, w, h;
        const std::vector<uint8_t>* d1;
        const std::vector<uint8_t>* d2;
        const std::vector<uint8_t>* pal;
    } cases[] = {
        {"index past the palette", 5, 3, 2, &indices, nullptr, &twoColours},
        {"rows shorter than padded width", 8, 3, 3, &indices, nullptr, &threeColours},
        {"no palette", 5, 3, 2, &indices, nullptr, nullptr},
        {"direct bytes not width x height", 6, 3, 1, &direct, nullptr, nullptr},
        {"direct bytes larger than the image", 9, 1, 1, &direct, nullptr, nullptr},
        {"negative size", 7, -2, -1, &direct, nullptr, nullptr},
        {"alpha inflating short", 2, 0, 0, &jpeg, &shortAlpha, nullptr},
        {"alpha not zlib", 2, 0, 0, &jpeg, &junk, nullptr},
        {"alpha missing", 2, 0, 0, &jpeg, nullptr, nullptr},
        {"jpeg of junk", 1, 0, 0, &junk, nullptr, nullptr},
        {"png of junk", 3, 0, 0, &junk, nullptr, nullptr},
        {"gif of junk", 4, 0, 0, &junk, nullptr, nullptr},
        {"unknown encoding", 10, 2, 1, &direct, nullptr, nullptr},
        {"no data", 1, 0, 0, nullptr, nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VectorBitmap b;
        auto len = [](const std::vector<uint8_t>* v) { return v ? int32_t(v->size()) : 0; };
        auto ptr = [](const std::vector<uint8_t>* v) { return v ? v->data() : nullptr; };
        VectorFill_CreateBitmapTexture(&b, c.format, c.w, c.h, len(c.d1), len(c.d2), ptr(c.d1), ptr(c.d2),
                                       ptr(c.pal), len(c.pal), nullptr, 0);
        // A new VectorBitmap is used for each case, so no id can be left over from an earlier one.
        EXPECT_EQ(b.textureId, -1);
        EXPECT_EQ(b.texture, nullptr);
    }
    // A null bitmap with otherwise valid 2 x 1 data: there is no result to inspect, the call just
    // has to return.
    VectorFill_CreateBitmapTexture(nullptr, 6, 2, 1, 8, 0, direct.data(), nullptr, nullptr, 0, nullptr, 0);
}

} // namespace
