// CPU bitmaps: the block header, frames, conversion from 24- and 32-bit
// images with background removal and smoothing, resizing, opaque bounds,
// and blocks whose header claims more than the block holds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "graphics/device/Bitmap.h"

namespace {

// A 32-bit image of w x h words.
CBitmap* Image32(int32_t w, int32_t h, const std::vector<uint32_t>& words)
{
    // Format and size are set before Lock, since the pixel block it hands out is laid out from
    // them. The rows in `words` are packed at w words each, so they are copied one by one to
    // wherever the returned pitch puts them. The caller owns the bitmap and deletes it; `words`
    // must hold w * h entries.
    CBitmap* b = CBitmap::Create();
    b->SetFormat(kBitmap32);
    b->SetWidth(w);
    b->SetHeight(h);
    uint8_t* row = nullptr;
    int32_t pitch = 0;
    b->Lock(0, &row, &pitch);
    for (int32_t y = 0; y < h; ++y) memcpy(row + int64_t(y) * pitch, &words[size_t(y) * w], size_t(w) * 4);
    b->Unlock(nullptr);
    return b;
}

// Builds a raw block by hand: a 52-byte header with the pixel offset at 8, width at 16, height at
// 20 and bit depth at 26, then room for the pixels. The tests corrupt single fields afterwards to
// see how the readers react.
uint8_t* Block(int32_t w, int32_t h, uint16_t bits, uint32_t extra = 0)
{
    // Four bytes are reserved per pixel whatever `bits` says, so a 2 x 2 image gives 52 + 16 = 68
    // bytes and a 24-bit image has bytes to spare.
    const uint32_t size = 52 + uint32_t(w * h * 4) + extra;
    auto* p = static_cast<uint8_t*>(MemoryManager::Alloc(size, __FILE__, __LINE__, true));
    const uint32_t offset = 52;
    memcpy(p + 8, &offset, 4);
    memcpy(p + 16, &w, 4);
    memcpy(p + 20, &h, 4);
    // The bit depth is a 16-bit field, unlike the three 32-bit ones above, so just two bytes are
    // written.
    memcpy(p + 26, &bits, 2);
    return p;
}

TEST(Bitmap, LockMakesA52ByteHeaderAndPitchFollowsFormat)
{
    CBitmap* b = CBitmap::Create();
    EXPECT_EQ(b->GetFormat(), kBitmap32);
    b->SetWidth(10);
    b->SetHeight(3);
    uint8_t* row = nullptr;
    int32_t pitch = 0;
    // Lock returns the start of the pixels, while `row` points at the requested row: 2 rows of 40
    // bytes is the 80 checked below.
    uint8_t* first = b->Lock(2, &row, &pitch);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(pitch, 40);
    EXPECT_EQ(row, first + 80);
    EXPECT_EQ(b->BlockSize(), 52u + 120u);
    uint32_t offset;
    memcpy(&offset, b->Block() + 8, 4);
    EXPECT_EQ(offset, 52u);
    EXPECT_EQ(first, b->Block() + 52);
    // Expected bytes per row at width 10. Rows are not padded to four bytes (24 bits gives 30),
    // and at one bit the division rounds down: 10 / 8 = 1.
    const int32_t pitches[][2] = {{kBitmap1, 1}, {kBitmap4, 5}, {kBitmap8, 10}, {kBitmap15, 20},
                                  {kBitmap16, 20}, {kBitmap24, 30}, {kBitmap32, 40}};
    for (const auto& p : pitches) {
        b->SetFormat(p[0]);
        EXPECT_EQ(b->Pitch(), p[1]) << p[0];
    }
    EXPECT_EQ(b->GetAuxData(), nullptr);
    delete b;
}

TEST(Bitmap, FramesGiveCopiesOfOneImage)
{
    uint8_t* block = Block(2, 2, 32);
    const uint32_t words[4] = {1, 2, 3, 4};
    memcpy(block + 52, words, 16);
    // The set holds one 2 x 2 image and a count of 3, so the valid indexes are 0 to 2; the count
    // itself and -1 both give null.
    CBitmapFrames frames(block, 52 + 16, 3);
    EXPECT_FALSE(frames.QueryFlag());
    EXPECT_EQ(frames.GetCount(), 3);
    EXPECT_EQ(frames.GetFrame(3), nullptr);
    EXPECT_EQ(frames.GetFrame(-1), nullptr);
    IBitmap* a = frames.GetFrame(0);
    IBitmap* b = frames.GetFrame(2);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->GetWidth(), 2);
    EXPECT_EQ(a->GetHeight(), 2);
    uint8_t* ra = a->Lock(0, nullptr, nullptr);
    uint8_t* rb = b->Lock(0, nullptr, nullptr);
    // Different addresses with equal bytes show that each frame has pixels of its own, so writing
    // to one cannot change another. The caller deletes the frames it was given.
    EXPECT_NE(ra, rb);
    EXPECT_EQ(memcmp(ra, rb, 16), 0);
    EXPECT_EQ(memcmp(ra, words, 16), 0);
    delete a;
    delete b;
}

// A header from outside that claims more pixels than the block holds
// gives an empty image, never a read past the block.
TEST(Bitmap, HeadersLargerThanTheirBlockAreRefused)
{
    uint8_t* block = Block(2, 2, 32);
    const int32_t huge = 1000;
    // Offset 16 is the width. The header now asks for 1000 x 2 pixels, 8000 bytes at 32 bits,
    // against the 16 that are there.
    memcpy(block + 16, &huge, 4);
    CBitmap* b = CBitmap::Create();
    b->SetData(block, 52 + 16);
    // The block is refused as a whole: the width is 0 and no block is kept, rather than the image
    // being cut down to what fits.
    EXPECT_EQ(b->GetWidth(), 0);
    EXPECT_EQ(b->Block(), nullptr);
    delete b;

    uint8_t* frameBlock = Block(2, 2, 32);
    // The same lie told through the height at offset 20. Here the refusal shows as a null frame,
    // not as an empty bitmap.
    memcpy(frameBlock + 20, &huge, 4);
    CBitmapFrames frames(frameBlock, 52 + 16, 1);
    EXPECT_EQ(frames.GetFrame(0), nullptr);
}

TEST(Bitmap, CopyFromTakesFormatFromTheHeader)
{
    CBitmap* src = CBitmap::Create();
    uint8_t* block = Block(2, 1, 24);
    const uint8_t rgb[6] = {1, 2, 3, 4, 5, 6};
    memcpy(block + 52, rgb, 6);
    // Six of the 8 pixel bytes are filled. The other two matter because src itself is read as two
    // 4-byte pixels further down.
    src->SetData(block, 52 + 8);
    CBitmap* copy = CBitmap::Create();
    // The copy goes by the 24 bits in the header and not by the format src reports, which makes
    // its pitch 2 * 3 = 6.
    copy->CopyFrom(src);
    EXPECT_EQ(copy->GetFormat(), kBitmap24);
    EXPECT_EQ(copy->Pitch(), 6);
    EXPECT_EQ(copy->GetWidth(), 2);
    // Converted: three bytes per pixel, every pixel opaque.
    CBitmap32 b;
    b.InitFromImage(src, false, false);   // src says format 7 (SetData): 4-byte pixels
    EXPECT_TRUE(b.valid);
    CBitmap32 c;
    c.InitFromImage(copy, false, false);
    ASSERT_TRUE(c.valid);
    // The first byte of a pixel lands in the low byte, so 1, 2, 3 becomes 0x030201, with 0xFF
    // added as alpha.
    EXPECT_EQ(c.pixels[0], 0xFF030201u);
    EXPECT_EQ(c.pixels[1], 0xFF060504u);
    delete src;
    delete copy;
}

TEST(Bitmap32, BackgroundRemovalAndSmoothing)
{
    // 4 x 3, key colour K in the bottom-left corner and in the middle.
    const uint32_t K = 0xFF00FF00u, R = 0xFF0000FFu, B = 0xFFFF0000u;
    // The rows are R R B B, R K B B and K K K R, top to bottom, and pixel (x, y) is index y * 4 +
    // x. The key colour is read from (0,2), index 8.
    CBitmap* img = Image32(4, 3, {R, R, B, B, R, K, B, B, K, K, K, R});
    CBitmap32 plain;
    plain.InitFromImage(img, true, false);
    ASSERT_TRUE(plain.valid);
    // Every key pixel is transparent, coloured from its first opaque neighbour (left, right, above, below).
    EXPECT_EQ(plain.pixels[5], 0x000000FFu);    // (1,1): left R
    EXPECT_EQ(plain.pixels[8], 0x000000FFu);    // (0,2): above R
    EXPECT_EQ(plain.pixels[9], 0x0000FF00u);    // (1,2): no opaque neighbour, keeps its colour
    EXPECT_EQ(plain.pixels[10], 0x000000FFu);   // (2,2): right R
    EXPECT_EQ(plain.pixels[11], R);
    EXPECT_EQ(plain.pixels[0], R);
    CBitmap32 smooth;
    smooth.InitFromImage(img, true, true);
    ASSERT_TRUE(smooth.valid);
    // (0,0) touches one transparent pixel: 255 - 32; (2,1) touches three: 255 - 96.
    EXPECT_EQ(smooth.pixels[0] >> 24, 223u);
    // Diagonal neighbours count as well: (2,1) touches (1,1), (1,2) and (2,2), and each takes 32
    // off its alpha.
    EXPECT_EQ(smooth.pixels[6] >> 24, 255u - 96u);
    // (3,0) has no transparent neighbour, so smoothing leaves it fully opaque.
    EXPECT_EQ(smooth.pixels[3] >> 24, 255u);
    delete img;
}

TEST(Bitmap32, ThirtyTwoBitImagesAndAlpha)
{
    CBitmap* img = Image32(2, 1, {0x10203040u, 0x00000000u});
    CBitmap32 opaque, kept;
    opaque.InitFromImage(img, false, false);
    kept.InitFromImageRect(img, false, false);
    ASSERT_TRUE(opaque.valid && kept.valid);
    // InitFromImage replaces the alpha byte by 0xFF and keeps the colour, while InitFromImageRect
    // keeps the stored alpha, even for an all-zero pixel.
    EXPECT_EQ(opaque.pixels[0], 0xFF203040u);
    EXPECT_EQ(opaque.pixels[1], 0xFF000000u);
    EXPECT_EQ(kept.pixels[0], 0x10203040u);
    EXPECT_EQ(kept.pixels[1], 0u);
    CBitmap32 sized;
    sized.InitFromImageSized(img, false, false, true);
    EXPECT_EQ(sized.pixels[0], 0x10203040u);
    // Formats other than 24 and 32 bits give invalid bitmaps.
    img->SetFormat(kBitmap8);
    CBitmap32 none;
    none.InitFromImageRect(img, false, false);
    EXPECT_FALSE(none.valid);
    none.InitFromImage(nullptr, false, false);
    EXPECT_FALSE(none.valid);
    delete img;
}

TEST(Bitmap32, OpaqueBounds)
{
    std::vector<uint32_t> px(8 * 8, 0);
    // Column 3, row 5 is opaque black, so it is the alpha and not the colour that makes a pixel
    // count.
    px[5 * 8 + 3] = 0xFF000000u;
    CBitmap* img = Image32(8, 8, px);
    CBitmap32 b;
    b.InitFromImageRect(img, false, false);
    float r[4];
    // The result is ordered x, y, x, y. One pixel gives the same corner twice, so the far edge is
    // inclusive.
    b.GetOpaqueBounds(r);
    EXPECT_EQ(r[0], 3.0f);
    EXPECT_EQ(r[1], 5.0f);
    EXPECT_EQ(r[2], 3.0f);
    EXPECT_EQ(r[3], 5.0f);
    delete img;

    // Images without an opaque pixel. The 1 x 4 case expects a first y of 3 and a second y of 0,
    // so callers cannot assume the corners come back in order.
    struct Case { int32_t w, h; float want[4]; } cases[] = {{2, 2, {0, 0, 0, 0}}, {1, 4, {0, 3, 0, 0}}};
    for (const Case& c : cases) {
        CBitmap* t = Image32(c.w, c.h, std::vector<uint32_t>(size_t(c.w * c.h), 0x00FFFFFFu));
        CBitmap32 tb;
        tb.InitFromImageRect(t, false, false);
        tb.GetOpaqueBounds(r);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(r[i], c.want[i]) << c.w << "x" << c.h << " " << i;
        delete t;
    }
    CBitmap32 invalid;
    invalid.GetOpaqueBounds(r);
    EXPECT_EQ(r[3], 0.0f);
}

TEST(Bitmap32, ResizeNearestAndToImage)
{
    std::vector<uint32_t> px(16);
    // The low byte of each pixel is its own index, so after the resize it tells which source pixel
    // was taken.
    for (uint32_t i = 0; i < 16; ++i) px[i] = 0xFF000000u | i;
    CBitmap* img = Image32(4, 4, px);
    CBitmap32 b;
    b.InitFromImageRect(img, false, false);
    // Halving 4 to 2 steps two source pixels at a time: new (1,1) comes from (2,2), index 2 * 4 +
    // 2 = 10.
    b.Resize(2, 2);
    ASSERT_EQ(b.width, 2);
    EXPECT_EQ(b.byteSize, 16u);
    EXPECT_EQ(b.pixels[0] & 0xFF, 0u);    // (0,0)
    EXPECT_EQ(b.pixels[1] & 0xFF, 2u);    // (2,0)
    EXPECT_EQ(b.pixels[2] & 0xFF, 8u);    // (0,2)
    EXPECT_EQ(b.pixels[3] & 0xFF, 10u);   // (2,2)
    b.Resize(0, 5);   // refused
    EXPECT_EQ(b.width, 2);
    // The image is a new object that the caller deletes.
    IBitmap* out = b.ToImage();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->GetFormat(), kBitmap32);
    uint8_t* row = nullptr;
    int32_t pitch = 0;
    // Row 1 of the resized image starts with source pixel (0,2), index 8.
    out->Lock(1, &row, &pitch);
    uint32_t w;
    memcpy(&w, row, 4);
    EXPECT_EQ(w, 0xFF000008u);
    CBitmap32 copy(b);
    EXPECT_EQ(copy.pixels[3], b.pixels[3]);
    CBitmap32 assigned;
    assigned.Assign(b);
    EXPECT_EQ(assigned.byteSize, 16u);
    EXPECT_EQ(assigned.pixels[2], b.pixels[2]);
    delete out;
    delete img;
}

} // namespace
