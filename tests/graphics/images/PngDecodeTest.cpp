// The PNG reader against Pillow's RGBA view of the same files; the shared
// reader, the job body, global-scale halving and damaged files.
#include <gtest/gtest.h>

#include <cstring>

#include "graphics/images/ImageReaders.h"
#include "tests/graphics/images/ImageTestSupport.h"

namespace {

// Decodes generated PNG files through the header check, the shared reader and the job body, and
// expects them to agree with the references. The job body runs synchronously on the test's own
// thread and reports through a callback, which finds its result struct from an address carried as
// integer user data. The shared reader keeps one image until it is freed, so the tests free it
// between decodes and the fixture frees it again after each test.
struct DecodeResult {
    uint8_t* pixels = nullptr;
    int32_t width = 0, height = 0;
    int calls = 0;
};

// Pixels handed over here belong to the receiver, so the tests release them with
// MemoryManager::Free. The call count lets a test prove that the callback ran exactly once.
void Collect(uint8_t* pixels, int32_t w, int32_t h, uint64_t user)
{
    auto* r = reinterpret_cast<DecodeResult*>(user);
    r->pixels = pixels, r->width = w, r->height = h;
    ++r->calls;
}

// Runs a job body on this thread the way a worker would.
DecodeResult RunJob(void (*body)(void*), const std::vector<uint8_t>& data, bool downscale = false)
{
    DecodeResult result;
    // Nothing here frees the job after the body returns.
    auto* job = static_cast<DecodeJob*>(QV_ALLOC(sizeof(DecodeJob)));
    job->data = data.data();
    job->size = int32_t(data.size());
    job->downscale = downscale;
    job->callback = Collect;
    // The address of a local works because the body calls back before it returns; a job queued for
    // later would write to a dead object.
    job->userData = reinterpret_cast<uint64_t>(&result);
    body(job);
    return result;
}

class PngDecode : public ::testing::Test {
protected:
    // Runs even when an ASSERT leaves a test early, so neither a held image nor a changed scale
    // reaches the next test.
    void TearDown() override
    {
        ReadPNG_FreeShared();
        g_TextureGlobalScale = 1;
    }
};

TEST_F(PngDecode, EveryKindMatchesPillowRGBA)
{
    for (const char* name : {"png_rgba", "png_rgb", "png_palette", "png_palette4", "png_trns", "png_grey",
             "png_grey1", "png_grey_alpha", "png_rgba16", "png_interlaced"}) {
        SCOPED_TRACE(name);
        const std::vector<uint8_t> data = ImageRefs::Encoded(std::string(name) + ".png");
        const RefImage ref = ImageRefs::Ref(name);
        ASSERT_FALSE(data.empty());

        int32_t w = 0, h = 0;
        EXPECT_TRUE(ReadPNG_Local(data.data(), uint32_t(data.size()), &w, &h));
        EXPECT_EQ(w, ref.width);
        EXPECT_EQ(h, ref.height);

        uint8_t* shared = ReadPNG_Shared(data.data(), uint32_t(data.size()), &w, &h, false);
        EXPECT_TRUE(SameImage(shared, w, h, ref));
        // The shared pixels are released through the reader that holds them, unlike the job's
        // pixels below, which the test frees itself.
        ReadPNG_FreeShared();

        DecodeResult job = RunJob(ReadPNG_Job, data);
        EXPECT_EQ(job.calls, 1);
        EXPECT_TRUE(SameImage(job.pixels, job.width, job.height, ref));
        if (job.pixels) MemoryManager::Free(job.pixels);
    }
}

TEST_F(PngDecode, SharedReaderKeepsItsImageUntilFreed)
{
    const std::vector<uint8_t> a = ImageRefs::Encoded("png_rgba.png");
    const std::vector<uint8_t> b = ImageRefs::Encoded("png_interlaced.png");
    int32_t w = 0, h = 0;
    uint8_t* first = ReadPNG_Shared(a.data(), uint32_t(a.size()), &w, &h, false);
    ASSERT_NE(first, nullptr);
    // While the first image is held, the new data is ignored: the call returns the old pointer and
    // the old size. Only after the free is the second file decoded.
    uint8_t* again = ReadPNG_Shared(b.data(), uint32_t(b.size()), &w, &h, false);
    EXPECT_EQ(again, first);
    EXPECT_EQ(w, ImageRefs::Ref("png_rgba").width);
    ReadPNG_FreeShared();
    uint8_t* next = ReadPNG_Shared(b.data(), uint32_t(b.size()), &w, &h, false);
    EXPECT_TRUE(SameImage(next, w, h, ImageRefs::Ref("png_interlaced")));
}

TEST(ImageHalveBox, AveragesTheTwoByTwoBlockAndWorksInPlace)
{
    // 4 x 2 source: two 2x2 blocks; per channel (1 + 2 + 3 + 5) / 4 = 2, truncated.
    uint8_t src[4 * 2 * 4];
    // Two rows of four, so the left block is 1, 2, 3, 5 and the right one 100, 200, 0, 250, whose
    // average 137.5 truncates to 137. Adding c gives each channel its own sum, which would expose
    // mixed channels.
    const uint8_t values[8] = {1, 2, 100, 200, 3, 5, 0, 250};
    for (int i = 0; i < 8; ++i)
        for (int c = 0; c < 4; ++c) src[i * 4 + c] = uint8_t(values[i] + c);
    uint8_t out[2 * 1 * 4];
    Image_HalveBox(2, 1, out, 4, 2, src);
    for (int c = 0; c < 4; ++c) {
        EXPECT_EQ(out[c], uint8_t((1 + 2 + 3 + 5 + 4 * c) / 4)) << c;
        EXPECT_EQ(out[4 + c], uint8_t((100 + 200 + 0 + 250 + 4 * c) / 4)) << c;
    }
    // Source and destination are the same buffer here. Only the two output pixels are compared,
    // since the rest of src is not part of the result.
    Image_HalveBox(2, 1, src, 4, 2, src);
    EXPECT_EQ(0, memcmp(src, out, sizeof out));
}

TEST_F(PngDecode, GlobalScaleHalvesOncePerFactorOfTwo)
{
    const std::vector<uint8_t> data = ImageRefs::Encoded("png_rgba.png"); // 23 x 17
    const struct {
        int32_t scale, width, height;
    } cases[] = {{1, 23, 17}, {2, 11, 8}, {4, 5, 4}, {8, 2, 2}};
    // Each halving rounds down: at scale 8 the width goes 23, 11, 5, 2 and the height 17, 8, 4, 2.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        g_TextureGlobalScale = c.scale;
        int32_t w = 0, h = 0;
        ASSERT_NE(ReadPNG_Shared(data.data(), uint32_t(data.size()), &w, &h, true), nullptr);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        // Without this free the next call would hand back the halved image that is still held.
        ReadPNG_FreeShared();
        // Without the flag the image keeps its size.
        ASSERT_NE(ReadPNG_Shared(data.data(), uint32_t(data.size()), &w, &h, false), nullptr);
        EXPECT_EQ(w, 23);
        ReadPNG_FreeShared();
        DecodeResult job = RunJob(ReadPNG_Job, data, true);
        EXPECT_EQ(job.width, c.width);
        EXPECT_EQ(job.height, c.height);
        MemoryManager::Free(job.pixels);
    }
    // One pass at scale 2 gives the box average of the full image.
    g_TextureGlobalScale = 2;
    const RefImage ref = ImageRefs::Ref("png_rgba");
    int32_t w = 0, h = 0;
    const uint8_t* half = ReadPNG_Shared(data.data(), uint32_t(data.size()), &w, &h, true);
    ASSERT_NE(half, nullptr);
    std::vector<uint8_t> expected(size_t(w) * h * 4);
    Image_HalveBox(w, h, expected.data(), ref.width, ref.height, ref.rgba.data());
    EXPECT_EQ(0, memcmp(half, expected.data(), expected.size()));
    // Pixel (1, 1) reads source (2, 2), (3, 2), (2, 3), (3, 3).
    for (int c = 0; c < 4; ++c) {
        auto at = [&](int x, int y) { return int(ref.rgba[(size_t(y) * ref.width + x) * 4 + c]); };
        // With w = 11, pixel (1, 1) starts at byte (11 + 1) * 4 = 48. Working the average out by
        // hand checks the filter independently of Image_HalveBox.
        EXPECT_EQ(half[(1 * w + 1) * 4 + c], (at(2, 2) + at(3, 2) + at(2, 3) + at(3, 3)) / 4);
    }
}

TEST_F(PngDecode, DamagedFilesFailWithTheirMessage)
{
    OutputCapture out;
    int32_t w = 0, h = 0;
    const uint8_t notPng[] = {'Q', 'V', 'L', 'x', 1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ReadPNG_Shared(notPng, sizeof notPng, &w, &h, false), nullptr);
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
    // Four bytes are fewer than the 8-byte PNG signature, so this covers input too short to
    // identify.
    EXPECT_FALSE(ReadPNG_Local(notPng, 4, &w, &h));
    EXPECT_NE(out.Text().find("Not a PNG\n"), std::string::npos);

    // Cuts start at 8 to leave the signature whole, so the failure comes from the chunks and not
    // from the "Not a PNG" check. The closing chunk takes 12 bytes: length, type and checksum,
    // with no data.
    const std::vector<uint8_t> good = ImageRefs::Encoded("png_interlaced.png");
    // Every cut before the closing chunk is an error, never a read past the end.
    for (size_t cut = 8; cut + 12 < good.size(); cut += 3) {
        out.Clear();
        std::vector<uint8_t> part(good.begin(), good.begin() + long(cut));
        // An exactly sized buffer lets a memory checker notice a read past the cut.
        part.shrink_to_fit();
        EXPECT_EQ(ReadPNG_Shared(part.data(), uint32_t(part.size()), &w, &h, false), nullptr) << cut;
        EXPECT_EQ(w, -1);
        EXPECT_NE(out.Text().find("ReadPNG :: a PNG error occured\n"), std::string::npos) << cut;
        ReadPNG_FreeShared();
        DecodeResult job = RunJob(ReadPNG_Job, part);
        EXPECT_EQ(job.pixels, nullptr);
        EXPECT_EQ(job.width, -1);
    }
    // A flipped bit in the image data fails its checksum.
    std::vector<uint8_t> flipped = good;
    // The closing chunk fills the last 12 bytes and the image data's checksum the 4 before it, so
    // 30 back from the end falls in the data itself.
    flipped[good.size() - 30] ^= 0x10;
    EXPECT_EQ(ReadPNG_Shared(flipped.data(), uint32_t(flipped.size()), &w, &h, false), nullptr);
}

TEST_F(PngDecode, OversizedHeaderFailsWithoutAllocating)
{
    // 20000 x 20000 pixels: more than 2^28, refused at the header.
    std::vector<uint8_t> data = ImageRefs::Encoded("png_rgba.png");
    // PNG integers are big-endian: 20000 is written as 00 00 4E 20.
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) data[at + i] = uint8_t(v >> (24 - 8 * i));
    };
    // Width sits at 16 and height at 20, after the 8-byte signature and the chunk's length and
    // type.
    put32(16, 20000);
    put32(20, 20000);
    // Fix the IHDR checksum so only the size is wrong.
    uint32_t crc = 0xFFFFFFFFu;
    // The CRC-32 covers the 4 type bytes and 13 data bytes, offsets 12 to 28, and is stored at 29.
    // The term 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied only then.
    for (size_t i = 12; i < 12 + 4 + 13; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    put32(29, ~crc);
    int32_t w = 0, h = 0;
    EXPECT_FALSE(ReadPNG_Local(data.data(), uint32_t(data.size()), &w, &h));
    EXPECT_EQ(ReadPNG_Shared(data.data(), uint32_t(data.size()), &w, &h, false), nullptr);
    // 16384 x 16384 is exactly 2^28 and passes the header check.
    put32(16, 16384);
    put32(20, 16384);
    // The size changed again, so the checksum is worked out anew; otherwise the header could fail
    // for the wrong reason.
    crc = 0xFFFFFFFFu;
    for (size_t i = 12; i < 12 + 4 + 13; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    put32(29, ~crc);
    // Only the header is read at this size: a full decode would call for 1 GiB of RGBA pixels, and
    // the file holds data for just 23 x 17.
    EXPECT_TRUE(ReadPNG_Local(data.data(), uint32_t(data.size()), &w, &h));
    EXPECT_EQ(w, 16384);
}

} // namespace
