// Reading and writing texture contents on the recording device.
#include "graphics/device/ReadBack.h"
#include "Platform/MemoryManager.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

class ReadBackTest : public GraphicsTest {};

// Texel i, counted row by row, gets the value i + 1 in each byte for the first 255 texels, so a 2
// x 2 texture holds 0x01010101 to 0x04040404. No texel used here is zero, which keeps real data
// distinct from the zero fill outside the texture. The caller deletes the record.
Texture* Filled(int32_t w, int32_t h)
{
    Texture* r = GR_Texture_CreateRecord(w, h, 0, 0, 6);
    for (int32_t i = 0; i < w * h; ++i) {
        const uint32_t v = 0x01010101u * uint32_t(i + 1);
        memcpy(r->cpuBuffer + i * 4, &v, 4);
    }
    return r;
}

// The index counts texels of four bytes, not bytes; memcpy avoids any alignment demand on the
// buffer.
uint32_t At(const uint8_t* p, int i)
{
    uint32_t v;
    memcpy(&v, p + i * 4, 4);
    return v;
}

TEST_F(ReadBackTest, RectanglesClipToTheTextureAndReadZeroOutside)
{
    Texture* r = Filled(2, 2);
    // Only the lower right quarter of this rectangle overlaps the texture: texel (0, 0) lands at
    // output (2, 2), and output (3, 2) expects 0x02020202.
    uint8_t* out = GR_Texture_ReadRect(r, -2, -2, 4, 4);
    ASSERT_NE(out, nullptr);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            const uint32_t want = (x >= 2 && y >= 2) ? 0x01010101u * uint32_t((y - 2) * 2 + (x - 2) + 1) : 0;
            EXPECT_EQ(At(out, y * 4 + x), want) << x << "," << y;
        }
    // The returned buffer belongs to the caller and goes back through MemoryManager.
    MemoryManager::Free(out);
    out = GR_Texture_ReadRect(r, 1, 0, 4, 1);   // reaches out on the right
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(At(out, 0), 0x02020202u);
    EXPECT_EQ(At(out, 1), 0u);
    MemoryManager::Free(out);
    // x = 2 is already one past the last column. A rectangle without overlap or without area gives
    // null, not a zeroed buffer.
    EXPECT_EQ(GR_Texture_ReadRect(r, 2, 0, 2, 2), nullptr);
    EXPECT_EQ(GR_Texture_ReadRect(r, -10, -10, 4, 4), nullptr);
    EXPECT_EQ(GR_Texture_ReadRect(r, 0, 0, 0, 4), nullptr);
    GR_Texture_Delete(r);
}

TEST_F(ReadBackTest, WritesAreOneUpdateOrOneRowAtATime)
{
    Texture* r = Filled(64, 64);
    std::vector<uint8_t> img(100 * 50 * 4);
    for (size_t i = 0; i < img.size(); ++i) img[i] = uint8_t(i);
    // The device texture is set up before the list is cleared, so that only the uploads of
    // GR_Texture_WriteRect are counted.
    GR_Texture_Flush(r);
    SetupD3DTexture(r, 0, nullptr, 0, 0);
    dev->uploads.clear();
    GR_Texture_WriteRect(img.data(), r, 100, 50);
    ASSERT_EQ(dev->uploads.size(), 50u);
    for (int row = 0; row < 50; ++row) {
        EXPECT_EQ(dev->uploads[row].box.top, row);
        EXPECT_EQ(dev->uploads[row].box.right, 64);
        EXPECT_EQ(dev->uploads[row].box.bottom, row + 1);
        // Source rows are 100 * 4 = 400 bytes apart although only 64 texels of each are used; row
        // 3 starts at byte 1200, whose value is 176.
        EXPECT_EQ(dev->uploads[row].firstRow[0], img[size_t(row) * 400]);
    }
    uint8_t* back = GR_Texture_ReadRect(r, 0, 49, 64, 1);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(0, memcmp(back, img.data() + 49 * 400, 256));
    MemoryManager::Free(back);
    // The CPU copy is not changed by the write.
    EXPECT_EQ(At(r->cpuBuffer, 0), 0x01010101u);

    dev->uploads.clear();
    // This source is narrower than the texture, so no row needs cutting and one upload with a
    // pitch of 8 * 4 bytes is enough.
    GR_Texture_WriteRect(img.data(), r, 8, 4);
    ASSERT_EQ(dev->uploads.size(), 1u);
    EXPECT_EQ(dev->uploads[0].pitch, 32u);
    GR_Texture_Delete(r);
}

TEST_F(ReadBackTest, DepthIsClampedTo24BitsAndMultisampledDepthReadsNothing)
{
    const int32_t id = GR_Texture_Create(2, 1, false, 8);
    Texture* d = GR_Texture_GetRecord(id);
    ASSERT_NE(d, nullptr);
    const float in[2] = {1.5f, -1.0f};
    ASSERT_TRUE(GR_Texture_WriteDepth(in, d));
    uint32_t words[2] = {};
    // Reading the device directly checks the stored words without relying on GR_Texture_ReadDepth.
    // The depth sits in the low 24 bits, so the mask drops the top byte.
    ASSERT_FALSE(host::GpuFailed(dev->ReadTexture(d->objects->texture, host::GpuRect{0, 0, 2, 1}, words, 8)));
    EXPECT_EQ(words[0] & 0xFFFFFF, 0xFFFFFFu);
    EXPECT_EQ(words[1] & 0xFFFFFF, 0u);
    float* back = GR_Texture_ReadDepth(d);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[0], 1.0f);
    EXPECT_EQ(back[1], 0.0f);
    MemoryManager::Free(back);

    GR_D3D_AntiAliasLevel = 4;
    const int32_t ms = GR_Texture_Create(2, 2, false, 8);
    Texture* m = GR_Texture_GetRecord(ms);
    SetupD3DTexture(m, 0, nullptr, 0, 0);
    EXPECT_EQ(m->sampleCount, 4);
    EXPECT_EQ(GR_Texture_ReadDepth(m), nullptr);
    EXPECT_FALSE(GR_Texture_WriteDepth(in, m));
}

} // namespace
