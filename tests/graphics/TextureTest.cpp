// Texture records and the texture table on the recording device: header
// sniffing (with a corpus of broken blobs), edge-replicating copies, mip
// chains, block uploads, stage binding against bound targets, deletion.
#include "tests/graphics/TextureFixture.h"

#include "Platform/MemoryManager.h"
#include "graphics/device/Display.h"

using namespace qvtest;

namespace {

// Copies v in the host's byte order through memcpy, so an offset need not be aligned. A field
// beyond the end grows the blob, and the gap is filled with zeros.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    if (b.size() < at + 4) b.resize(at + 4);
    memcpy(b.data() + at, &v, 4);
}

// Lays out a 16-byte header (tag, width, height, code at offsets 0, 4, 8, 12) and then the pixels.
// pixelBytes is not checked against w and h, which lets a test claim far more image than the blob
// holds.
std::vector<uint8_t> Raw(uint32_t w, uint32_t h, uint32_t code, size_t pixelBytes)
{
    std::vector<uint8_t> b(16 + pixelBytes);
    memcpy(b.data(), "RAW ", 4);
    Put32(b, 4, w);
    Put32(b, 8, h);
    Put32(b, 12, code);
    // Neighbouring bytes differ (1, 8, 15, ...), so an upload that starts at the wrong offset does
    // not compare equal.
    for (size_t i = 0; i < pixelBytes; ++i) b[16 + i] = uint8_t(i * 7 + 1);
    return b;
}

// Builds a DDS blob whose data starts at byte 128, or at 148 when the fourcc is "DX10"; dx10Format
// is ignored for other codes. As in Raw, dataBytes is the caller's claim and is not derived from
// the size or the level count.
std::vector<uint8_t> Dds(uint32_t w, uint32_t h, uint32_t mips, const char* fourcc, uint32_t dx10Format,
                         size_t dataBytes)
{
    std::vector<uint8_t> b(128);
    memcpy(b.data(), "DDS ", 4);
    // This size, the 32 at offset 76 and the 4 at offset 80 must be exact: the broken-blob test
    // changes each of them by one and expects a refusal.
    Put32(b, 4, 124);
    Put32(b, 12, h);
    Put32(b, 16, w);
    Put32(b, 28, mips);
    Put32(b, 76, 32);
    Put32(b, 80, 4);
    memcpy(b.data() + 84, fourcc, 4);
    // memcmp, not strcmp, since fourcc may be four bytes without a terminator, as ffcc is in the
    // header test.
    if (!memcmp(fourcc, "DX10", 4)) {
        b.resize(148);
        Put32(b, 128, dx10Format);
    }
    const size_t at = b.size();
    b.resize(at + dataBytes);
    for (size_t i = 0; i < dataBytes; ++i) b[at + i] = uint8_t(i * 13 + 5);
    return b;
}

// The record takes the blob over: hand it an engine allocation.
uint8_t* Own(const std::vector<uint8_t>& b)
{
    // An empty vector still asks for one byte. The length given to the decoder comes from the
    // vector, not from this allocation.
    auto* p = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(b.size() ? b.size() : 1));
    memcpy(p, b.data(), b.size());
    return p;
}

// Adds nothing to GraphicsTest; it gives the tests below their own suite name.
class TextureTest : public GraphicsTest {};

// Each case is decoded once and checked twice: in the ImageInfo the decoder fills and in the
// record it returns. The last column says whether the error text must appear.
TEST_F(TextureTest, HeadersDecideKindAndSize)
{
    struct Case { const char* name; std::vector<uint8_t> blob; int32_t kind, w, h, bits, mips; bool error; };
    const uint32_t ff = 0xFFFFFFFFu;
    char ffcc[4];
    memcpy(ffcc, &ff, 4);
    // Data sizes fit the headers: 3 x 2 texels take 12 bytes at 16 bits and 24 at 32, and 8 x 4 in
    // BC3 is two 16-byte blocks. A header count of 1 level is reported as 0, while 3 stays 3. In
    // the fioq row the width bytes 5, 1 read as 5 + 256 = 261.
    std::vector<Case> cases = {
        {"raw rgba4", Raw(3, 2, 1, 12), 11, 3, 2, 16, 0, false},
        {"raw rgba8", Raw(3, 2, 0, 24), 6, 3, 2, 32, 0, false},
        {"dds bc3", Dds(8, 4, 1, "DXT5", 0, 32), 5, 8, 4, 16, 0, false},
        {"dds bc7", Dds(8, 8, 1, "DX10", 98, 64), 16, 8, 8, 16, 0, false},
        {"dds dx10 other", Dds(2, 2, 1, "DX10", 28, 16), 6, 2, 2, 32, 0, false},
        {"dds chain", Dds(4, 4, 3, "DX10", 28, 64 + 16 + 4), 6, 4, 4, 32, 3, false},
        {"dds odd chain", Dds(5, 3, 3, "DX10", 28, 60 + 8 + 4), 6, 5, 3, 32, 3, false},
        {"dds ffffffff", Dds(4, 4, 1, ffcc, 0, 0), 17, 4, 4, 16, 0, false},
        {"fioq", {'f', 'i', 'o', 'q', 5, 1, 7, 0}, 6, 261, 7, 32, 0, false},
        // An encoded image whose header does not read gives the 1 x 1 answer.
        {"png", {0x89, 'P', 'N', 'G', 13, 10, 26, 10}, 6, 1, 1, 32, 0, true},
        {"gif", {'G', 'I', 'F', '8', '9', 'a', 0, 0}, 6, 1, 1, 32, 0, true},
        {"jpeg", {0xFF, 0xD8, 0xFF, 0xE0}, 6, 1, 1, 32, 0, true},
    };
    for (auto& c : cases) {
        // Without this, the error text of one case would still be found in the next.
        CapturedOutput().clear();
        ImageInfo info{};
        Texture* r = GR_Texture_DecodeImage(Own(c.blob), uint32_t(c.blob.size()), &info, true);
        ASSERT_NE(r, nullptr) << c.name;
        EXPECT_EQ(info.kind, c.kind) << c.name;
        EXPECT_EQ(r->kind, c.kind) << c.name;
        EXPECT_EQ(info.width, c.w) << c.name;
        EXPECT_EQ(info.height, c.h) << c.name;
        EXPECT_EQ(info.bitsPerTexel, c.bits) << c.name;
        EXPECT_EQ(info.mipLevels, c.mips) << c.name;
        // The flag follows the reported count, so a one-level DDS, reported as 0, is not treated
        // as bringing its own chain.
        EXPECT_EQ(bool(r->flags & kTexOwnMipChain), c.mips > 1) << c.name;
        EXPECT_EQ(OutHas("an error occured"), c.error) << c.name;
        GR_Texture_Delete(r);
    }
    // An unknown tag gives null, not the 1 x 1 record of a known but broken image. No record means
    // nothing takes the bytes over, which is why a stack array can be passed here; a null info is
    // accepted too.
    const uint8_t other[8] = {'Q', 'V', 'L', '0', 0, 0, 0, 0};
    EXPECT_EQ(GR_Texture_DecodeImage(other, sizeof other, nullptr, true), nullptr);
}

// Every blob cut short, and headers whose sizes overflow 32 bits, answer
// "an error occured" and 1 x 1 without reading past the blob; set-up of
// such a record makes nothing.
TEST_F(TextureTest, BrokenBlobsAreOneByOneWithoutReadingPastTheirEnd)
{
    std::vector<std::vector<uint8_t>> whole = {Raw(4, 4, 0, 64), Raw(4, 4, 1, 32), Dds(8, 8, 1, "DXT5", 0, 64),
                                               Dds(8, 8, 4, "DX10", 98, 64 + 16 + 16 + 16),
                                               Dds(4, 4, 1, "DX10", 28, 64)};
    std::vector<std::vector<uint8_t>> corpus;
    // The cuts fall inside the tag and header, around the end of the 16-byte raw header, around
    // byte 128, inside the DX10 extension, and one byte short of whole. Cuts that do not shorten a
    // blob are skipped: the 48-byte raw blob gets 4, 8, 15, 16 and 47.
    for (auto& b : whole)
        for (size_t cut : {size_t(4), size_t(8), size_t(15), size_t(16), size_t(100), size_t(128), size_t(140),
                           b.size() - 1})
            if (cut < b.size()) corpus.emplace_back(b.begin(), b.begin() + ptrdiff_t(cut));
    // 2^30 x 2^30 x 4 is 2^62 bytes, which is 0 in 32 bits; a wrapped size would seem to fit this
    // header without pixels.
    auto huge = Raw(0x40000000u, 0x40000000u, 0, 0);
    corpus.push_back(huge);
    // The first level's size, (2^31 - 1)^2 x 4, leaves 4 in 32 bits, which the 16 data bytes would
    // appear to cover.
    auto hugeDds = Dds(0x7FFFFFFF, 0x7FFFFFFF, 30, "DX10", 28, 16);
    corpus.push_back(hugeDds);
    // This width is -1 when read as a signed number.
    auto negative = Raw(0xFFFFFFFFu, 4, 0, 64);
    corpus.push_back(negative);
    // The next three blobs carry 64 data bytes where a 4 x 4 BC3 image needs 16, so the changed
    // header field is the sole reason to refuse them.
    auto badSize = Dds(4, 4, 1, "DXT5", 0, 64);
    Put32(badSize, 4, 123);
    corpus.push_back(badSize);
    auto badPf = Dds(4, 4, 1, "DXT5", 0, 64);
    Put32(badPf, 76, 31);
    corpus.push_back(badPf);
    // 5 still has the bit of 4 set, so a test of that bit alone would let this header pass.
    auto badFlags = Dds(4, 4, 1, "DXT5", 0, 64);
    Put32(badFlags, 80, 5);
    corpus.push_back(badFlags);

    for (size_t i = 0; i < corpus.size(); ++i) {
        const auto& b = corpus[i];
        CapturedOutput().clear();
        // Exactly sized allocations, so ASan sees any read past the end.
        ImageInfo info{};
        Texture* r = GR_Texture_DecodeImage(Own(b), uint32_t(b.size()), &info, true);
        ASSERT_NE(r, nullptr) << i;
        EXPECT_TRUE(OutHas("an error occured")) << i;
        EXPECT_EQ(r->width, 1) << i;
        EXPECT_EQ(r->height, 1) << i;
        SetupD3DTexture(r, 1, nullptr, 0, 0);
        EXPECT_EQ(r->objects, nullptr) << i;
        GR_Texture_Delete(r);
    }
}

TEST_F(TextureTest, RawAndDdsUploadLevelByLevelWithTheirPitches)
{
    // BC1 6 x 6 through the raw path: two block rows of two 8-byte blocks.
    std::vector<uint8_t> bc1(32);
    for (size_t i = 0; i < bc1.size(); ++i) bc1[i] = uint8_t(i);
    ImageInfo info{};
    Texture* r = GR_Texture_CreateFromRaw(bc1.data(), bc1.size(), 6, 6, &info, 1, 0x80);
    ASSERT_NE(r, nullptr);
    SetupD3DTexture(r, 0, nullptr, 0, 0);
    ASSERT_NE(r->objects, nullptr);
    EXPECT_EQ(r->objects->desc.format, host::GpuFormat::BC1);
    ASSERT_EQ(dev->uploads.size(), 1u);
    // Six texels round up to two blocks of 8 bytes, so a row of blocks is 16 bytes, not six
    // texels' worth.
    EXPECT_EQ(dev->uploads[0].pitch, 16u);
    EXPECT_EQ(dev->uploads[0].firstRow, std::vector<uint8_t>(bc1.begin(), bc1.begin() + 16));

    // A DDS chain: each level follows the previous one; sizes halve rounding
    // down, as the device's own levels do (5 x 3, 2 x 1, 1 x 1).
    dev->uploads.clear();
    auto blob = Dds(5, 3, 3, "DX10", 28, 5 * 3 * 4 + 2 * 1 * 4 + 1 * 1 * 4);
    Texture* d = GR_Texture_DecodeImage(Own(blob), uint32_t(blob.size()), &info, true);
    // Mode 0 makes no levels of its own, yet the three stored in the blob are uploaded.
    SetupD3DTexture(d, 0, nullptr, 0, 0);
    ASSERT_NE(d->objects, nullptr);
    EXPECT_EQ(d->objects->desc.mipLevels, 3u);
    EXPECT_TRUE(d->flags & kTexHasMips);
    ASSERT_EQ(dev->uploads.size(), 3u);
    // A pitch is the level's width x 4. The starts add up the levels before: 3 rows of 20 bytes
    // give 60, and one more row of 8 gives 68.
    const uint32_t pitches[3] = {20, 8, 4};
    const size_t starts[3] = {0, 60, 68};
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(dev->uploads[l].level, uint32_t(l));
        EXPECT_EQ(dev->uploads[l].pitch, pitches[l]);
        EXPECT_EQ(dev->uploads[l].firstRow,
                  std::vector<uint8_t>(blob.begin() + 148 + ptrdiff_t(starts[l]),
                                       blob.begin() + 148 + ptrdiff_t(starts[l] + pitches[l])));
    }

    // rgba4 from "RAW " keeps its 16-bit texels as they are (red in bits 8-11 stays there).
    dev->uploads.clear();
    auto raw4 = Raw(2, 1, 1, 4);
    // 0x0F12 >> 4 is 0xF1, so the first texel reads 0xF134. Its four nibbles differ, and any
    // reordering of channels would show.
    raw4[16] = 0x34, raw4[17] = 0x0F12 >> 4;
    Texture* q = GR_Texture_DecodeImage(Own(raw4), uint32_t(raw4.size()), &info, true);
    SetupD3DTexture(q, 0, nullptr, 0, 0);
    ASSERT_NE(q->objects, nullptr);
    EXPECT_EQ(q->objects->desc.format, host::GpuFormat::RGBA4);
    ASSERT_EQ(dev->uploads.size(), 1u);
    EXPECT_EQ(dev->uploads[0].pitch, 4u);
    EXPECT_EQ(dev->uploads[0].firstRow, std::vector<uint8_t>(raw4.begin() + 16, raw4.end()));
    GR_Texture_Delete(r);
    GR_Texture_Delete(d);
    GR_Texture_Delete(q);
}

TEST_F(TextureTest, CopySurfaceReplicatesTheEdgeAndChecksItsSource)
{
    // The record is larger than the 10 x 10 source, which leaves room for the replicated column
    // and row. The marker fill shows which texels the copy left alone.
    Texture* r = GR_Texture_CreateRecord(16, 16, 0, 0, 6);
    std::vector<uint32_t> before(256, 0xABABABABu);
    memcpy(r->cpuBuffer, before.data(), 1024);
    std::vector<uint32_t> img(100);
    // Values run from 1 to 100 without repeats, so each texel names its source position.
    for (uint32_t i = 0; i < 100; ++i) img[i] = i + 1;
    ASSERT_TRUE(Graphics::CopySurface(r, 10, 10, img.data(), 400, 6));
    // Rows are 16 texels apart, the record's width and not the source's. For example, (0, 1) is at
    // byte 64.
    auto at = [&](int x, int y) { uint32_t v; memcpy(&v, r->cpuBuffer + (y * 16 + x) * 4, 4); return v; };
    for (int y = 0; y < 10; ++y) {
        for (int x = 0; x < 10; ++x) EXPECT_EQ(at(x, y), img[y * 10 + x]);
        EXPECT_EQ(at(10, y), img[y * 10 + 9]);       // column 10 from the last column
        EXPECT_EQ(at(11, y), 0xABABABABu);
    }
    for (int x = 0; x < 10; ++x) EXPECT_EQ(at(x, 10), img[90 + x]);   // row 10 from the last row
    // The corner lies outside the source both ways and takes its last texel, 100.
    EXPECT_EQ(at(10, 10), img[99]);
    EXPECT_EQ(at(0, 11), 0xABABABABu);

    // Each refused call changes one argument of the good one: first the format, then a size one
    // byte below 10 x 10 x 4 = 400. Each must give its own message.
    EXPECT_FALSE(Graphics::CopySurface(r, 10, 10, img.data(), 400, 9));
    EXPECT_TRUE(OutHas("Graphics::CopySurface - source buffer does not match format of destination texture\n"));
    EXPECT_FALSE(Graphics::CopySurface(r, 10, 10, img.data(), 399, 6));
    EXPECT_TRUE(OutHas("Graphics::CopySurface - source buffer does not have enough data for specified width/height\n"));
    GR_Texture_Delete(r);
}

TEST_F(TextureTest, MipChainsByModeAndWantedLevels)
{
    auto make = [](int32_t w, int32_t h, int32_t mips) {
        Texture* r = GR_Texture_CreateRecord(w, h, mips, 0, 6);
        // i * 31 alone repeats every 256 bytes, which would make all rows of a 256-wide image
        // equal. The shifted term adds 8 per row there, so averaging the wrong rows is noticed.
        for (uint64_t i = 0; i < uint64_t(w) * h * 4; ++i) r->cpuBuffer[i] = uint8_t(i * 31 + (i >> 7));
        return r;
    };
    Texture* a = make(256, 256, 0);
    SetupD3DTexture(a, 1, nullptr, 0, 0);
    // 256 halves eight times to reach 1, which with the base makes 9 levels.
    EXPECT_EQ(a->objects->desc.mipLevels, 9u);
    EXPECT_TRUE(a->flags & kTexMipCapable);
    EXPECT_TRUE(a->flags & kTexHasMips);
    Texture* b = make(256, 256, 3);
    SetupD3DTexture(b, 1, nullptr, 0, 0);
    // The wanted count leaves out the base: 3 gives 4 levels.
    EXPECT_EQ(b->objects->desc.mipLevels, 4u);
    // Mode 2 needs the allowed flag; mode 0 never makes levels.
    Texture* c = make(64, 64, 0);
    SetupD3DTexture(c, 2, nullptr, 0, 0);
    // make passes no creation flags, so the record lacks the allowed flag and stays at one level.
    EXPECT_EQ(c->objects->desc.mipLevels, 1u);
    GR_Texture_EnsureUploaded(c, false, 1, nullptr, 0, 0);   // mode 1 on a capable record without levels: again
    // 64 down to 1 is 7 levels. The objects are read afresh after each call because a change of
    // mode sets the texture up again.
    EXPECT_EQ(c->objects->desc.mipLevels, 7u);
    GR_Texture_EnsureUploaded(c, false, 0, nullptr, 0, 0);   // mode 0 with levels: again without
    EXPECT_EQ(c->objects->desc.mipLevels, 1u);

    // Each level is the truncated mean of its 2 x 2 source block, every channel alike.
    const auto* info = Info(a);
    ASSERT_NE(info, nullptr);
    for (int l = 1; l < 9; ++l) {
        const auto& src = info->levels[l - 1];
        const auto& dst = info->levels[l];
        const int sw = 256 >> (l - 1), dw = 256 >> l;
        // Checked before the loops, which index dst by this size.
        ASSERT_EQ(dst.size(), size_t(dw) * dw * 4) << l;
        for (int y = 0; y < dw; ++y)
            for (int x = 0; x < dw; ++x)
                for (int ch = 0; ch < 4; ++ch) {
                    // Widened to unsigned before adding. The division then drops the fraction: 1 +
                    // 2 + 2 + 2 = 7 gives 1.
                    auto s = [&](int xx, int yy) { return unsigned(src[(size_t(yy) * sw + xx) * 4 + ch]); };
                    const unsigned mean = (s(2 * x, 2 * y) + s(2 * x + 1, 2 * y) + s(2 * x, 2 * y + 1) +
                                           s(2 * x + 1, 2 * y + 1)) / 4;
                    ASSERT_EQ(dst[(size_t(y) * dw + x) * 4 + ch], mean) << l << " " << x << "," << y;
                }
    }

    // 300 x 1: each texel the mean of two neighbours, down to 1 x 1.
    Texture* line = make(300, 1, 0);
    SetupD3DTexture(line, 1, nullptr, 0, 0);
    const auto* li = Info(line);
    ASSERT_NE(li, nullptr);
    ASSERT_EQ(line->objects->desc.mipLevels, 9u);
    // Odd widths round down, so the last texel is dropped: 37 texels made from 75 use texels 0 to
    // 73. 2 * x + 1 therefore stays inside the source level.
    const int widths[9] = {300, 150, 75, 37, 18, 9, 4, 2, 1};
    for (int l = 1; l < 9; ++l) {
        ASSERT_EQ(li->levels[l].size(), size_t(widths[l]) * 4);
        for (int x = 0; x < widths[l]; ++x)
            for (int ch = 0; ch < 4; ++ch)
                ASSERT_EQ(li->levels[l][x * 4 + ch],
                          (unsigned(li->levels[l - 1][2 * x * 4 + ch]) + li->levels[l - 1][(2 * x + 1) * 4 + ch]) / 2);
    }
    for (Texture* t : {a, b, c, line}) GR_Texture_Delete(t);
}

TEST_F(TextureTest, SizesAreCheckedIn64BitsAndOversizeSetupIsRefused)
{
    // 16384 x 16384 texels of 16 bytes: 4 GiB, refused rather than wrapped.
    EXPECT_EQ(GR_Texture_CreateRecord(16384, 16384, 0, 0, 15), nullptr);
    // The same refusal reaches a caller of the table as -1 instead of null.
    EXPECT_EQ(GR_Texture_Create(16384, 16384, false, 15), -1);
    // 2^28 texels x 16 bytes is 2^32, which would be 0 in a 32-bit size.
    EXPECT_EQ(GR_Texture_LevelBytes(15, 16384, 16384), 4294967296ull);
    EXPECT_EQ(GR_Texture_LevelBytes(1, 6, 6), 32u);

    // A render target above the set-up limit: the message box, no objects, white on bind.
    Texture* big = GR_Texture_CreateRecord(20000, 8, 0, kTexCreateRenderTarget, 6);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->width, 20000);
    SetupD3DTexture(big, 0, nullptr, 0, 0);
    EXPECT_EQ(big->objects, nullptr);
    EXPECT_EQ(qvtest::CapturedBoxes(),
              "Attempting to create a texture of size 20000 x 8 in SetupD3DTexture, this is bigger than the maximum "
              "allowable dimension (16384)\n");
    // A record without objects leaves the stage's record empty, while the device gets the white
    // texture in its place.
    GR_D3D_SetTexture(3, big, false);
    EXPECT_EQ(g_StageTexture[3], nullptr);
    EXPECT_EQ(dev->rec.Bound().textures[1][3].id, g_WhiteTexture->objects->texture.id);
    GR_Texture_Delete(big);
}

TEST_F(TextureTest, BindingATextureThatIsTheCurrentTargetBails)
{
    const int32_t colourId = GR_Texture_Create(32, 32, true, 6);
    const int32_t depthId = GR_Texture_Create(32, 32, false, 8);
    Texture* colour = GR_Texture_GetRecord(colourId);
    Texture* depth = GR_Texture_GetRecord(depthId);
    ASSERT_TRUE(colour && depth);
    // Passing false for the render target does not matter here: kind 8 by itself makes it a depth
    // texture.
    EXPECT_TRUE(depth->flags & kTexDepth);
    // The targets in use are saved first, so the pop below takes colour and depth off the device
    // again.
    ASSERT_TRUE(GR_D3D_PushRenderTargets());
    ASSERT_TRUE(GR_D3D_SetRenderTarget(0, colour, depth));
    EXPECT_EQ(dev->rec.Bound().targets[0].id, colour->objects->texture.id);
    EXPECT_EQ(dev->rec.Bound().depth.id, depth->objects->texture.id);

    GR_D3D_SetTexture(1, colour, false);
    EXPECT_TRUE(OutHas("Trying to set texture that is also bound as surface - bailing...\n"));
    EXPECT_EQ(g_StageTexture[1], nullptr);
    GR_D3D_SetTexture(1, depth, false);
    EXPECT_TRUE(OutHas("Trying to set texture that is also bound as depth buffer - bailing...\n"));
    EXPECT_EQ(g_StageTexture[1], nullptr);

    // Deleting a bound target is refused and the record stays.
    CapturedOutput().clear();
    GR_Texture_Free(colourId);
    EXPECT_TRUE(OutHas("Cannot free this surface - call surface_reset_target before calling surface_free\n"));
    // The table keeps the same record, so the id is still usable after the refusal.
    EXPECT_EQ(GR_Texture_GetRecord(colourId), colour);

    // Once popped it binds and frees.
    GR_D3D_PopRenderTargets();
    g_GameEndingAfterError = false;
    GR_D3D_SetTexture(1, colour, false);
    EXPECT_EQ(g_StageTexture[1], colour);
    GR_Texture_Free(colourId);
    EXPECT_EQ(GR_Texture_GetRecord(colourId), nullptr);
    // Freeing a texture that sits on a stage clears the stage too; otherwise it would keep a
    // pointer to a deleted record.
    EXPECT_EQ(g_StageTexture[1], nullptr);
    GR_Texture_Free(depthId);
}

TEST_F(TextureTest, TheRenderTargetStackHoldsNineEntries)
{
    // Starts at 1 because the bottom entry is in use from the outset; the push after the loop is
    // one too many.
    for (int i = 1; i < kRenderTargetEntries; ++i) ASSERT_TRUE(GR_D3D_PushRenderTargets()) << i;
    EXPECT_FALSE(GR_D3D_PushRenderTargets());
    // The record is a valid target, so it is the index 4 that is refused.
    EXPECT_FALSE(GR_D3D_SetRenderTarget(4, g_FrameTextureRecord, nullptr));
    // This is three pops more than there were pushes. The surplus ones must stop at index 0 and
    // leave the frame texture bound.
    for (int i = 0; i < kRenderTargetEntries + 2; ++i) GR_D3D_PopRenderTargets();
    EXPECT_EQ(g_RenderTargetIndex, 0);
    EXPECT_EQ(dev->rec.Bound().targets[0].id, g_FrameTextureRecord->objects->texture.id);
}

TEST_F(TextureTest, AntiAliasedTargetsRenderMultisampledAndResolveBeforeUse)
{
    GR_D3D_AntiAliasLevel = 4;
    Texture* t = GR_Texture_CreateRecord(16, 16, 0, kTexCreateRenderTarget, 6);
    ASSERT_TRUE(GR_D3D_PushRenderTargets());
    // The record has no objects yet; making it a target creates them, with the sample count in
    // force at that moment.
    ASSERT_TRUE(GR_D3D_SetRenderTarget(0, t, nullptr));
    ASSERT_NE(t->objects, nullptr);
    EXPECT_EQ(t->sampleCount, 4);
    EXPECT_EQ(dev->rec.TextureInfo(t->objects->multisampled)->desc.sampleCount, 4u);
    EXPECT_EQ(dev->rec.Bound().targets[0].id, t->objects->multisampled.id);
    // Drawing goes to the multisampled texture, so the plain one is out of date until it is
    // resolved. This flag records that.
    EXPECT_TRUE(t->objects->flags & kTexObjResolvePending);
    GR_D3D_PopRenderTargets();
    // Cleared after the pop, so the one resolve counted below comes from binding the texture.
    dev->rec.ClearLines();
    GR_D3D_SetTexture(0, t, false);
    EXPECT_EQ(dev->LinesStarting("ResolveTexture").size(), 1u);
    EXPECT_FALSE(t->objects->flags & kTexObjResolvePending);
    EXPECT_EQ(dev->rec.Bound().textures[1][0].id, t->objects->texture.id);
    GR_Texture_Delete(t);
}

TEST_F(TextureTest, DefaultTextures)
{
    ASSERT_NE(g_WhiteTexture, nullptr);
    EXPECT_EQ(g_WhiteTexture->width, 16);
    // 1024 bytes are 16 x 16 texels of 4 bytes.
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(g_WhiteTexture->cpuBuffer[i], 0xFF);
    ASSERT_NE(g_FrameTextureRecord, nullptr);
    EXPECT_EQ(g_FrameTextureRecord->cpuBuffer, nullptr);   // a render target
    // kTexMipsAllowed is in the mask but not in the expected value, so it must be clear.
    EXPECT_EQ(g_FrameTextureRecord->flags & (kTexMipsAllowed | kTexKeepResident | kTexResident),
              kTexKeepResident | kTexResident);
    EXPECT_EQ(g_FrameTextureRecord->width, 64);
    ASSERT_NE(g_FrameTextureRecord->objects, nullptr);
    EXPECT_EQ(g_FrameTextureRecord->objects->desc.bind, uint32_t(host::kGpuBindShaderResource | host::kGpuBindRenderTarget));
    // The frame texture may be deleted while bound.
    EXPECT_TRUE(GR_Texture_Delete(g_FrameTextureRecord));
    // Deleting it also clears the global. Another texture in the same position is refused, as the
    // bound-target test shows.
    EXPECT_EQ(g_FrameTextureRecord, nullptr);
}

TEST_F(TextureTest, TableSlotsAndFormatSupport)
{
    const int32_t a = GR_Texture_Create(4, 4, false, 6);
    const int32_t b = GR_Texture_Create(4, 4, false, 6);
    const int32_t c = GR_Texture_Create(4, 4, false, 6);
    // With no freed slot to take, ids are handed out in order.
    EXPECT_EQ(b, a + 1);
    GR_Texture_Free(b);
    EXPECT_EQ(GR_Texture_Get(b, false, false, false, true), nullptr);
    EXPECT_EQ(GR_Texture_Create(8, 2, false, 6), b);           // the freed slot is reused
    TextureEntry* e = GR_Texture_Get(b, false, false, false, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->width, 8);
    // Texel sizes are the reciprocals of the new size, 1/8 and 1/2; nothing is left of the 4 x 4
    // texture that had the slot.
    EXPECT_FLOAT_EQ(e->texelWidth, 0.125f);
    EXPECT_FLOAT_EQ(e->texelHeight, 0.5f);
    EXPECT_EQ(GR_Texture_Get(-1, false, false, false, true), nullptr);
    // Ids below zero and past the end of the table give null.
    EXPECT_EQ(GR_Texture_Get(c + 100, false, false, false, true), nullptr);
    GR_Texture_Free(c + 100);   // ignored

    // Pixels of exactly w x h x bpp are raw; anything else is an encoded image.
    std::vector<uint8_t> px(2 * 2 * 4, 0x7F);
    // 2 x 2 x 4 is 16, exactly px.size(), so the bytes are taken as pixels.
    const int32_t raw = GR_Texture_CreateFromPixels(2, 2, px.data(), px.size(), 6, 0);
    ASSERT_NE(GR_Texture_GetRecord(raw), nullptr);
    EXPECT_EQ(GR_Texture_GetRecord(raw)->cpuBuffer[5], 0x7F);
    auto blob = Raw(3, 3, 0, 36);
    // The blob is 16 + 36 = 52 bytes, not 3 x 3 x 4 = 36, so it is decoded. It has to come from
    // Own because the record keeps it.
    const int32_t enc = GR_Texture_CreateFromPixels(3, 3, Own(blob), blob.size(), 6, 0);
    ASSERT_NE(GR_Texture_GetRecord(enc), nullptr);
    EXPECT_NE(GR_Texture_GetRecord(enc)->blob, nullptr);

    // Some answers depend on the device: kind 11 is refused without one and accepted once it is
    // back, while 13 is accepted even without.
    host::Gpu_SetDevice(nullptr);
    EXPECT_FALSE(GR_Texture_IsFormatSupported(8));
    EXPECT_TRUE(GR_Texture_IsFormatSupported(13));
    EXPECT_FALSE(GR_Texture_IsFormatSupported(11));
    host::Gpu_SetDevice(dev);
    EXPECT_TRUE(GR_Texture_IsFormatSupported(11));
    EXPECT_FALSE(GR_Texture_IsFormatSupported(17));
}

// A device failure while a texture is set up goes through the one checker:
// its layout (call, line and file), reported once when the device is lost.
TEST_F(TextureTest, SetupFailuresGoThroughTheChecker)
{
    // Starts from false, so that the check below shows this failure set it.
    g_DeviceLost = false;
    dev->rec.SimulateDeviceLoss();
    Texture* r = GR_Texture_CreateRecord(4, 4, 0, 0, 6);
    // Creating the record still works on a lost device; the device is first needed at set-up.
    ASSERT_NE(r, nullptr);
    CapturedOutput().clear();
    SetupD3DTexture(r, 0, nullptr, 0, 0);
    EXPECT_EQ(r->objects, nullptr);
    const std::string log = CapturedOutput();
    // The line number is left out of the match, so edits to Texture.cpp do not break the test.
    EXPECT_NE(log.find("Call: GR_D3D_Device->CreateTexture2D at line "), std::string::npos) << log;
    EXPECT_NE(log.find("in file /Texture.cpp"), std::string::npos) << log;
    EXPECT_TRUE(g_DeviceLost);
    GR_Texture_Delete(r);
    // The lost state is undone and the device made again, so nothing that runs after this test
    // inherits the failure.
    g_DeviceLost = false;
    dev->rec.Recreate();
}

} // namespace
