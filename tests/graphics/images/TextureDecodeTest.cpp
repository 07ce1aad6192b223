// Encoded images as texture records on the recording device: the header
// gives the record's size, the first upload decodes the pixels.
#include "graphics/device/ReadBack.h"
#include "graphics/images/ImageReaders.h"
#include "tests/graphics/TextureFixture.h"
#include "tests/graphics/images/ImageTestSupport.h"
#include "tests/graphics/images/QoifTestEncoder.h"
#include "vm/Error.h"

using namespace qvtest;

namespace {

// Puts the texture scale back to 1 after each test, because it is a global that would otherwise
// carry over into later ones.
class TextureDecode : public GraphicsTest {
protected:
    void TearDown() override
    {
        g_TextureGlobalScale = 1;
        GraphicsTest::TearDown();
    }
};

// Copies the bytes into a block from the engine's allocator, for handing to
// GR_Texture_DecodeImage; the tests do not free it themselves. An empty input still asks for one
// byte.
uint8_t* Own(const std::vector<uint8_t>& b)
{
    auto* p = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(b.size() ? b.size() : 1));
    memcpy(p, b.data(), b.size());
    return p;
}

// The blob passes through two stages: GR_Texture_DecodeImage reports the size from the header,
// then SetupD3DTexture decodes and creates the objects. Reading the rectangle back compares what
// reached the device, not just what the decoder returned.
TEST_F(TextureDecode, EachFormatUploadsItsPixels)
{
    const std::vector<uint8_t> px = qoif_test::Picture(33, 21, 5);
    const std::vector<uint8_t> compact = qoif_test::Encode(px.data(), 33, 21);
    const struct {
        const char* name;
        std::vector<uint8_t> blob;
        RefImage ref;
    } cases[] = {
        {"png", ImageRefs::Encoded("png_trns.png"), ImageRefs::Ref("png_trns")},
        {"jpeg", ImageRefs::Encoded("jpeg_progressive.jpg"), ImageRefs::Ref("jpeg_progressive")},
        {"gif", ImageRefs::Encoded("gif_transparent.gif"), ImageRefs::Ref("gif_transparent")},
        {"compact", compact, RefImage{33, 21, px}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info{};
        Texture* r = GR_Texture_DecodeImage(Own(c.blob), uint32_t(c.blob.size()), &info, true);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(info.width, c.ref.width);
        EXPECT_EQ(info.height, c.ref.height);
        // Reading the header alone must not mark the blob as bad.
        EXPECT_FALSE(r->blobUnreadable);
        SetupD3DTexture(r, 0, nullptr, 0, 0);
        ASSERT_NE(r->objects, nullptr);
        uint8_t* back = GR_Texture_ReadRect(r, 0, 0, c.ref.width, c.ref.height);
        EXPECT_TRUE(SameImage(back, c.ref.width, c.ref.height, c.ref));
        // The read-back is a separate block that the caller frees, apart from the texture.
        MemoryManager::Free(back);
        GR_Texture_Delete(r);
    }
}

TEST_F(TextureDecode, PngPagesFollowTheGlobalScaleOnlyWhenScalable)
{
    // With scale 4 the 23 x 17 image becomes 5 x 4, as 23 / 4 and 17 / 4 are rounded down; a
    // texture that is not scalable keeps 23 x 17.
    g_TextureGlobalScale = 4;
    const std::vector<uint8_t> png = ImageRefs::Encoded("png_rgba.png"); // 23 x 17
    for (const bool scalable : {true, false}) {
        SCOPED_TRACE(scalable);
        ImageInfo info{};
        Texture* r = GR_Texture_DecodeImage(Own(png), uint32_t(png.size()), &info, scalable);
        ASSERT_NE(r, nullptr);
        SetupD3DTexture(r, 0, nullptr, 0, 0);
        ASSERT_NE(r->objects, nullptr);
        EXPECT_EQ(r->objects->desc.width, scalable ? 5u : 23u);
        EXPECT_EQ(r->objects->desc.height, scalable ? 4u : 17u);
        GR_Texture_Delete(r);
    }
}

// Each blob loses only its tail, so the header still reads and a record comes back. The failure
// shows at upload, where no objects are made.
TEST_F(TextureDecode, DataThatFailsToDecodeMakesNoTexture)
{
    const std::vector<uint8_t> png = ImageRefs::Encoded("png_rgba.png");
    const std::vector<uint8_t> gif = ImageRefs::Encoded("gif_plain.gif");
    const std::vector<uint8_t> px = qoif_test::Picture(8, 8, 1);
    std::vector<uint8_t> compact = qoif_test::Encode(px.data(), 8, 8);
    // One missing byte is enough: the last code is cut short or gone, and the final pixels cannot
    // be made.
    compact.resize(compact.size() - 1);
    for (const std::vector<uint8_t>& blob : {std::vector<uint8_t>(png.begin(), png.end() - 40),
             std::vector<uint8_t>(gif.begin(), gif.end() - 10), compact}) {
        ImageInfo info{};
        Texture* r = GR_Texture_DecodeImage(Own(blob), uint32_t(blob.size()), &info, true);
        ASSERT_NE(r, nullptr);
        SetupD3DTexture(r, 0, nullptr, 0, 0);
        EXPECT_EQ(r->objects, nullptr);
        GR_Texture_Delete(r);
    }
}

// A progressive JPEG whose second scan asks for coefficients past the block:
// the header reads, the decode on upload meets a fatal libjpeg error.
std::vector<uint8_t> BrokenSecondScan()
{
    std::vector<uint8_t> d = ImageRefs::Encoded("jpeg_progressive.jpg");
    int seen = 0;
    // Starts after the two-byte start-of-image marker and looks for start-of-scan markers, 0xFF
    // 0xDA. `seen` is raised only when both bytes match, because || stops at the first true test.
    for (size_t i = 2; i + 4 < d.size(); ++i) {
        if (d[i] != 0xFF || d[i + 1] != 0xDA || ++seen < 2) continue;
        // After the marker come a two-byte length, the component count, two bytes per component,
        // then the first and last coefficient index. With one component the last index sits at i +
        // 8. Valid indices end at 63, so 0x7F (127) is out of range.
        const size_t se = i + 4 + 1 + 2 * size_t(d[i + 4]) + 1;
        if (se < d.size()) d[se] = 0x7F;
        break;
    }
    return d;
}

// Pages upload in whatever event first draws them: a broken image fails
// its texture (logged, not retried) instead of raising there.
TEST_F(TextureDecode, BrokenJpegFailsItsTextureWithoutARuntimeError)
{
    const std::vector<uint8_t> blob = BrokenSecondScan();
    ImageInfo info{};
    Texture* r = GR_Texture_DecodeImage(Own(blob), uint32_t(blob.size()), &info, true);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(info.width, ImageRefs::Ref("jpeg_progressive").width);
    // An error raised while this is set shows up in g_ErrorWhileSuppressed, which the test reads.
    // That flag is cleared first so an earlier error cannot count.
    g_ErrorsSuppressed = true;
    g_ErrorWhileSuppressed = false;
    SetupD3DTexture(r, 0, nullptr, 0, 0);
    EXPECT_EQ(r->objects, nullptr);
    EXPECT_TRUE(r->blobUnreadable);
    // Has to be checked before the ReadJPEG call below, which sets the same flag on purpose.
    EXPECT_FALSE(g_ErrorWhileSuppressed);
    // The direct decode a script asks for still raises libjpeg's text.
    int32_t w = 0, h = 0;
    // `blob` is still usable here because the texture was given its own copy.
    EXPECT_EQ(ReadJPEG(blob.data(), uint32_t(blob.size()), &w, &h), nullptr);
    EXPECT_TRUE(g_ErrorWhileSuppressed);
    // Both flags are global, so they are cleared for the tests that follow.
    g_ErrorsSuppressed = false;
    g_ErrorWhileSuppressed = false;
    GR_Texture_Delete(r);
}

} // namespace
