// The GIF reader against Pillow's RGBA view of frame 0, and hand-made files
// for transparency, bleeding and damaged or odd layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "graphics/images/ImageReaders.h"
#include "tests/graphics/images/ImageTestSupport.h"

namespace {

struct Decoded {
    uint8_t* pixels = nullptr;
    int32_t width = -5, height = -5;
    Decoded() = default;
    Decoded(const std::vector<uint8_t>& data, bool bleed = false)
    {
        pixels = ReadGIF(data.empty() ? nullptr : data.data(), uint32_t(data.size()), &width, &height, bleed);
    }
    ~Decoded() { MemoryManager::Free(pixels); }
    Decoded(const Decoded&) = delete;
    Decoded& operator=(const Decoded&) = delete;
    std::vector<int> Pixel(int i) const { return {pixels[i * 4], pixels[i * 4 + 1], pixels[i * 4 + 2], pixels[i * 4 + 3]}; }
};

using Px = std::vector<int>;

TEST(GifDecode, FrameZeroMatchesPillowRGBA)
{
    for (const char* name : {"gif_plain", "gif_gce_opaque", "gif_transparent", "gif_animated", "gif_interlaced"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = ImageRefs::Encoded(std::string(name) + ".gif");
        const RefImage ref = ImageRefs::Ref(name);
        int32_t w = 0, h = 0;
        EXPECT_TRUE(Image_ReadGIFHeader(data.data(), uint32_t(data.size()), &w, &h));
        EXPECT_EQ(w, ref.width);
        EXPECT_EQ(h, ref.height);
        const Decoded d(data);
        EXPECT_TRUE(SameImage(d.pixels, d.width, d.height, ref));
    }
    // A control block without the transparency flag leaves every pixel opaque.
    const Decoded opaque(ImageRefs::Encoded("gif_gce_opaque.gif"));
    ASSERT_NE(opaque.pixels, nullptr);
    for (int32_t i = 0; i < opaque.width * opaque.height; ++i) ASSERT_EQ(opaque.pixels[i * 4 + 3], 255) << i;
}

TEST(GifDecode, TransparentIndexIsTheLastFlaggedControlBlocks)
{
    // Palette: 0 (9,9,9), 1 (30,60,90), 2 (90,0,30), 3 (10,20,200); raster 1 2 3 0.
    const struct {
        const char* file;
        int transparentPixel; // the pixel whose index is transparent
    } cases[] = {{"gif_two_gce.gif", 1}, {"gif_gce_cleared.gif", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Decoded d(ImageRefs::Encoded(c.file));
        ASSERT_NE(d.pixels, nullptr);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(d.pixels[i * 4 + 3], i == c.transparentPixel ? 0 : 255) << i;
        EXPECT_EQ(d.Pixel(1), (c.transparentPixel == 1 ? Px{90, 0, 30, 0} : Px{90, 0, 30, 255}));
    }
}

TEST(GifDecode, BleedAveragesOpaqueNeighboursInScanOrder)
{
    const std::vector<uint8_t> data = ImageRefs::Encoded("gif_bleed.gif");
    // Indices 1 0 2 / 0 0 0 / 0 0 3, index 0 transparent.
    const Decoded plain(data);
    ASSERT_NE(plain.pixels, nullptr);
    EXPECT_EQ(plain.Pixel(1), (Px{9, 9, 9, 0}));
    const Decoded bled(data, true);
    ASSERT_NE(bled.pixels, nullptr);
    const Px expected[9] = {
        {30, 60, 90, 255}, {60, 30, 60, 0}, {90, 0, 30, 255},
        {30, 60, 90, 0}, {43, 26, 106, 0}, {50, 10, 115, 0},
        {9, 9, 9, 0}, {10, 20, 200, 0}, {10, 20, 200, 255},
    };
    for (int i = 0; i < 9; ++i) EXPECT_EQ(bled.Pixel(i), expected[i]) << i;
}

TEST(GifDecode, OddLayoutsStayInsideTheirBuffers)
{
    // A 2 x 2 first image on a 4 x 3 screen: its raster read as if it covered
    // the screen, the rest clear.
    const Decoded small(ImageRefs::Encoded("gif_small_first.gif"));
    ASSERT_NE(small.pixels, nullptr);
    EXPECT_EQ(small.width, 4);
    EXPECT_EQ(small.height, 3);
    EXPECT_EQ(small.Pixel(0), (Px{30, 60, 90, 255}));
    EXPECT_EQ(small.Pixel(3), (Px{30, 60, 90, 255}));
    for (int i = 4; i < 12; ++i) EXPECT_EQ(small.Pixel(i), (Px{0, 0, 0, 0})) << i;
    // Bled, the clear row under the image takes its neighbours' colours; the
    // row below that has no opaque neighbour and stays clear.
    const Decoded smallBled(ImageRefs::Encoded("gif_small_first.gif"), true);
    ASSERT_NE(smallBled.pixels, nullptr);
    for (int x = 0; x < 4; ++x) {
        Px sum{0, 0, 0};
        int n = 0;
        for (int nx = std::max(x - 1, 0); nx <= std::min(x + 1, 3); ++nx, ++n)
            for (int c = 0; c < 3; ++c) sum[size_t(c)] += small.Pixel(nx)[size_t(c)];
        EXPECT_EQ(smallBled.Pixel(4 + x), (Px{sum[0] / n, sum[1] / n, sum[2] / n, 0})) << x;
        EXPECT_EQ(smallBled.Pixel(8 + x), (Px{0, 0, 0, 0})) << x;
    }

    // Indices past the colour map are black.
    const Decoded past(ImageRefs::Encoded("gif_past_map.gif"));
    ASSERT_NE(past.pixels, nullptr);
    EXPECT_EQ(past.Pixel(0), (Px{9, 9, 9, 255}));
    EXPECT_EQ(past.Pixel(1), (Px{0, 0, 0, 255}));
    EXPECT_EQ(past.Pixel(2), (Px{10, 20, 200, 255}));
    EXPECT_EQ(past.Pixel(3), (Px{0, 0, 0, 255}));
}

TEST(GifDecode, DamagedFilesFailWithTheirMessage)
{
    OutputCapture out;
    const std::vector<uint8_t> good = ImageRefs::Encoded("gif_animated.gif");
    for (size_t cut = 0; cut < good.size(); ++cut) {
        std::vector<uint8_t> part(good.begin(), good.begin() + long(cut));
        part.shrink_to_fit();
        out.Clear();
        const Decoded d(part);
        EXPECT_EQ(d.pixels, nullptr) << cut;
        // Past the screen descriptor the file opens, and the read fails.
        if (cut >= 13 + 3 * 32) {
            EXPECT_NE(out.Text().find("ReadGIF :: a GIF error occured\n"), std::string::npos) << cut;
        }
    }
    const uint8_t qvl[] = {'Q', 'V', 'L', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0};
    int32_t w = 0, h = 0;
    EXPECT_FALSE(Image_ReadGIFHeader(qvl, sizeof qvl, &w, &h));
    EXPECT_EQ(ReadGIF(qvl, sizeof qvl, &w, &h, false), nullptr);

    // A screen of 65535 x 65535 is over 2^28 pixels: refused before decoding.
    std::vector<uint8_t> huge = ImageRefs::Encoded("gif_plain.gif");
    huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;
    EXPECT_FALSE(Image_ReadGIFHeader(huge.data(), uint32_t(huge.size()), &w, &h));
    const Decoded d(huge);
    EXPECT_EQ(d.pixels, nullptr);
}

} // namespace
