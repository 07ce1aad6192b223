// The compact image decoder: the format's codes one by one, whole images
// from the test encoder, plain and wrapped by the bzip2 tool, and damaged
// data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "graphics/images/ImageReaders.h"
#include "tests/graphics/images/ImageTestSupport.h"
#include "tests/graphics/images/QoifTestEncoder.h"

namespace {

// Builds an unwrapped image from hand-written codes. The 12-byte header is the four magic letters,
// width and height as little-endian 16-bit values, then four zero bytes; a width of 8225 (0x2021)
// is stored as 0x21, 0x20. Nothing checks that the codes fill width x height, so tests can pass
// too few or too many on purpose.
std::vector<uint8_t> Plain(uint16_t w, uint16_t h, std::vector<uint8_t> codes)
{
    const uint8_t header[12] = {'f', 'i', 'o', 'q', uint8_t(w), uint8_t(w >> 8), uint8_t(h), uint8_t(h >> 8), 0, 0, 0, 0};
    std::vector<uint8_t> d(codes.size() + 12);
    memcpy(d.data(), header, 12);
    // The guard keeps memcpy away from the null pointer an empty vector may return.
    if (!codes.empty()) memcpy(d.data() + 12, codes.data(), codes.size());
    return d;
}

// Runs ReadQOIF once in the constructor and owns the pixels it returns until the destructor frees
// them. Copying is deleted because two owners would free the same block.
struct Decoded {
    uint8_t* pixels = nullptr;
    // Starting at -5, a size no image has, lets the size checks notice a decode that returns
    // pixels without setting the size.
    int32_t width = -5, height = -5;
    explicit Decoded(const std::vector<uint8_t>& data)
    {
        // Empty data goes in as a null pointer with length 0; the cut at 0 in DamagedImagesFail
        // takes this path.
        pixels = ReadQOIF(data.empty() ? nullptr : data.data(), uint32_t(data.size()), &width, &height);
    }
    ~Decoded() { MemoryManager::Free(pixels); }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    std::vector<int> Pixel(size_t i) const
    {
        return {pixels[i * 4], pixels[i * 4 + 1], pixels[i * 4 + 2], pixels[i * 4 + 3]};
    }
};

using Px = std::vector<int>;

// Wraps a plain image as "2zoq" with the bzip2 tool. `declared` replaces the
// unwrapped length when not negative.
std::vector<uint8_t> Wrap(const std::vector<uint8_t>& plain, int64_t declared = -1)
{
    TempFolder tmp("qv_qoif");
    const std::string path = tmp.Path() + "image.fioq";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return {};
    fwrite(plain.data(), 1, plain.size(), f);
    fclose(f);
    // On success the tool replaces image.fioq with image.fioq.bz2, which is read next. When it
    // fails or is absent the result is empty, so callers check for that before decoding.
    if (std::system(("bzip2 -9 '" + path + "'").c_str()) != 0) return {};
    const std::vector<uint8_t> bz = ReadBytes(path + ".bz2");
    const uint32_t len = declared < 0 ? uint32_t(plain.size()) : uint32_t(declared);
    // The outer header repeats the inner image's size bytes 4 to 7 and puts the unwrapped length,
    // little-endian and counting the inner 12-byte header, where a plain image has zeros.
    std::vector<uint8_t> out = {'2', 'z', 'o', 'q', plain[4], plain[5], plain[6], plain[7], uint8_t(len),
        uint8_t(len >> 8), uint8_t(len >> 16), uint8_t(len >> 24)};
    out.insert(out.end(), bz.begin(), bz.end());
    return out;
}

TEST(QoifDecode, EachCode)
{
    // Each case starts from opaque black and a table of all-zero colours. Worked example: 0x9B is
    // 10 01 10 11, so red +1, green -2, blue -1, and black becomes 1, 254, 255. In 0x7F 0xFF the
    // 13 low bits give 8191, and 8191 + 33 = 8224 pixels; with the one from 0xF8 0x12 that fills
    // the width of 8225.
    const struct {
        const char* what;
        uint16_t width;
        std::vector<uint8_t> codes;
        std::vector<Px> pixels; // the first pixels, then the last one repeated to the end
    } cases[] = {
        {"a run of one from the start colour", 1, {0x40}, {{0, 0, 0, 255}}},
        {"a small delta stores in the table; index 0 is still clear", 2, {0x80, 0x00}, {{0, 0, 0, 255}, {0, 0, 0, 0}}},
        {"and index (0^0^0^255)&63 = 63 holds it", 2, {0x80, 0x3F}, {{0, 0, 0, 255}, {0, 0, 0, 255}}},
        {"runs and indices leave the table alone", 2, {0x40, 0x3F}, {{0, 0, 0, 255}, {0, 0, 0, 0}}},
        {"rr = 10 subtracts two", 1, {0xA0}, {{254, 0, 0, 255}}},
        {"each small delta", 1, {0x9B}, {{1, 254, 255, 255}}},
        {"110rrrrr ggggbbbb", 1, {0xDF, 0x8F}, {{255, 248, 255, 255}}},
        {"1110: red -16 and alpha -1", 1, {0xE8, 0x00, 0x1F}, {{240, 0, 0, 254}}},
        {"1110: the low red bit sits in the second byte", 1, {0xE0, 0x80, 0x00}, {{1, 0, 0, 255}}},
        {"1110: green and blue", 1, {0xE0, 0x7C, 0x20}, {{0, 255, 1, 255}}},
        {"1111 with A only", 1, {0xF1, 0x80}, {{0, 0, 0, 128}}},
        {"1111 with all four", 1, {0xFF, 1, 2, 3, 4}, {{1, 2, 3, 4}}},
        {"1111 with R and B", 1, {0xFA, 9, 7}, {{9, 0, 7, 255}}},
        {"components wrap without carrying", 2, {0xF8, 0xFF, 0x90}, {{255, 0, 0, 255}, {0, 0, 0, 255}}},
        {"0x7F 0xFF emits 8224 pixels", 8225, {0xF8, 0x12, 0x7F, 0xFF}, {{0x12, 0, 0, 255}}},
        {"0x60 0x00 emits 33", 34, {0xF4, 0x44, 0x60, 0x00}, {{0, 0x44, 0, 255}}},
        {"a run longer than the pixels left stops at the last", 3, {0xF2, 5, 0x7F, 0xFF}, {{0, 0, 5, 255}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d(Plain(c.width, 1, c.codes));
        // Has to stop the test here, because Pixel reads through the pointer unchecked.
        ASSERT_NE(d.pixels, nullptr);
        EXPECT_EQ(d.width, c.width);
        EXPECT_EQ(d.height, 1);
        for (size_t i = 0; i < c.width; ++i)
            ASSERT_EQ(d.Pixel(i), c.pixels[std::min(i, c.pixels.size() - 1)]) << "pixel " << i;
    }
}

TEST(QoifDecode, EncodedPicturesRoundTripPlainAndWrapped)
{
    // The 1 x 1 picture is a single flat pixel, while the three larger ones are wide or tall
    // enough to reach all five zones of Picture.
    const struct {
        uint16_t w, h;
    } sizes[] = {{1, 1}, {97, 61}, {300, 17}, {256, 256}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h);
        const std::vector<uint8_t> px = qoif_test::Picture(s.w, s.h, s.w);
        const std::vector<uint8_t> plain = qoif_test::Encode(px.data(), s.w, s.h);
        const RefImage ref{s.w, s.h, px};
        const Decoded d(plain);
        // The plain and the wrapped form are held against the same source pixels, so a fault
        // shared by both decodes still shows.
        EXPECT_TRUE(SameImage(d.pixels, d.width, d.height, ref));
        const std::vector<uint8_t> wrapped = Wrap(plain);
        ASSERT_FALSE(wrapped.empty());
        const Decoded w(wrapped);
        EXPECT_TRUE(SameImage(w.pixels, w.width, w.height, ref));
    }
}

TEST(QoifDecode, JobFormHandsThePixelsToTheCallback)
{
    const std::vector<uint8_t> px = qoif_test::Picture(40, 30, 3);
    const std::vector<uint8_t> plain = qoif_test::Encode(px.data(), 40, 30);
    struct Out {
        uint8_t* pixels;
        int32_t w, h;
    } out{nullptr, 0, 0};
    // The address of the local `out` travels through the job as a 64-bit user value, since the
    // callback captures nothing. The result is checked right after ReadQOIF_Job, so the test
    // relies on the callback having run by the time that call returns.
    auto* job = static_cast<DecodeJob*>(QV_ALLOC(sizeof(DecodeJob)));
    *job = DecodeJob{plain.data(), int32_t(plain.size()), 1,
        [](uint8_t* p, int32_t w, int32_t h, uint64_t user) { *reinterpret_cast<Out*>(user) = Out{p, w, h}; },
        reinterpret_cast<uint64_t>(&out)};
    ReadQOIF_Job(job);
    EXPECT_TRUE(SameImage(out.pixels, out.w, out.h, RefImage{40, 30, px}));
    MemoryManager::Free(out.pixels);
}

TEST(QoifDecode, DamagedImagesFail)
{
    const std::vector<uint8_t> px = qoif_test::Picture(50, 40, 9);
    const std::vector<uint8_t> plain = qoif_test::Encode(px.data(), 50, 40);
    const std::vector<uint8_t> wrapped = Wrap(plain);
    ASSERT_FALSE(wrapped.empty());

    // Codes that end before the last pixel, and every header cut.
    for (const std::vector<uint8_t>* whole : {&plain, &wrapped}) {
        // `cut` is the length kept, from nothing up to short of the whole. Single steps below 64
        // try each cut inside the 12-byte header and the first codes; steps of 7 keep the rest
        // quick.
        for (size_t cut = 0; cut < whole->size(); cut += (cut < 64 ? 1 : 7)) {
            std::vector<uint8_t> part(whole->begin(), whole->begin() + long(cut));
            // Asks for a buffer with no spare capacity, so that a read past the cut leaves the
            // allocation, where a memory checker can see it.
            part.shrink_to_fit();
            const Decoded d(part);
            EXPECT_EQ(d.pixels, nullptr) << cut;
        }
    }

    // The inner header of a wrapped image names another size.
    const std::vector<uint8_t> small = qoif_test::Encode(px.data(), 25, 40);
    // Both headers say 25 x 40 at first; changing byte 4, the low width byte, makes the outer one
    // say 50 while the compressed inner one keeps 25.
    std::vector<uint8_t> mismatched = Wrap(small);
    ASSERT_FALSE(mismatched.empty());
    mismatched[4] = 50;
    // Once wrapped, this gives an outer and an inner header that both say "2zoq", with sizes that
    // agree, so only the inner magic is wrong.
    std::vector<uint8_t> otherMagic = plain;
    otherMagic[0] = '2';
    otherMagic[1] = 'z';

    std::vector<uint8_t> corrupt = wrapped;
    // The middle byte lies well past the 12-byte outer header, so the damage falls in the bzip2
    // stream.
    corrupt[corrupt.size() / 2] ^= 0x55;
    std::vector<uint8_t> zeroWidth = plain;
    zeroWidth[4] = zeroWidth[5] = 0;
    std::vector<uint8_t> badMagic = plain;
    badMagic[0] = 'q';
    // Over 2^28 pixels, with codes enough to make them.
    std::vector<uint8_t> huge = Plain(65535, 65535, std::vector<uint8_t>(600000, 0x7F));

    // Two of the limits in numbers: a pixel takes at most 5 code bytes (0xFF and four components),
    // so 50 * 40 * 5 more than the real length is beyond any valid image. 16000 x 16000 is
    // 256,000,000 pixels, under 2^28, but its two run codes make only 16,448.
    const struct {
        const char* what;
        std::vector<uint8_t> data;
    } cases[] = {
        {"inner size unlike the outer", mismatched},
        {"inner image itself wrapped", Wrap(otherMagic)},
        {"declared length too small", Wrap(plain, int64_t(plain.size()) - 1)},
        {"declared length below a header", Wrap(plain, 4)},
        {"declared length beyond any image of the size", Wrap(plain, int64_t(plain.size()) + 50 * 40 * 5)},
        {"damaged bzip2 stream", corrupt},
        {"zero width", zeroWidth},
        {"unknown magic", badMagic},
        {"over 2^28 pixels", huge},
        {"more pixels than its codes can make", Plain(16000, 16000, {0x7F, 0xFF, 0x7F, 0xFF})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Wrap returns nothing when the tool fails, and empty data would fail to decode too; this
        // keeps such a case from passing for the wrong reason.
        ASSERT_GE(c.data.size(), 12u);
        const Decoded d(c.data);
        EXPECT_EQ(d.pixels, nullptr);
    }

    // A declared length above the real one is only a bound.
    const Decoded roomy(Wrap(plain, int64_t(plain.size()) + 100));
    EXPECT_TRUE(SameImage(roomy.pixels, roomy.width, roomy.height, RefImage{50, 40, px}));
}

} // namespace
