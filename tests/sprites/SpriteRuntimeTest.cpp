// Run-time sprite records: DDS and pre-encoded frames (formats, short data
// refused, the texture keeping its own copy), the image-load event of a
// missing sprite_add_ext file (read from the event queue: scripts do not
// receive asynchronous events yet), new-slot names, and a delete that
// cancels a pending background load and never gives its index again.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ds/DsMap.h"
#include "graphics/PngWriter.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteRuntime.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TextureTable.h"
#include "tests/TempFolder.h"
#include "tests/graphics/TextureFixture.h"
#include "tests/PostedEvents.h"

namespace {

// Stores the value lowest byte first by shifting, so the result does not depend on the host's byte
// order. The vector must already reach to at + 4, as nothing here grows it.
void Le32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

// Builds a square DDS file: 128 bytes of magic and header, 20 more for "DX10", then `blocks`
// payload bytes. `dxgi` is written just for "DX10" and ignored for other codes, and `blocks` is a
// byte count, not a number of blocks.
std::vector<uint8_t> Dds(const char* code, uint32_t dxgi, size_t blocks, uint32_t side = 8)
{
    const bool dx10 = std::string(code) == "DX10";
    std::vector<uint8_t> v(128 + (dx10 ? 20 : 0) + blocks, 0);
    memcpy(v.data(), "DDS ", 4);
    // The header's size field leaves out the four magic bytes: 124 + 4 = 128.
    Le32(v, 4, 124);
    Le32(v, 12, side);
    Le32(v, 16, side);
    Le32(v, 76, 32);
    Le32(v, 80, 4);
    memcpy(v.data() + 84, code, 4);
    if (dx10) Le32(v, 128, dxgi);
    // The pattern follows the offset in the file, not in the payload. The first payload byte is
    // 128 * 7 mod 256 = 128 after a plain header and 148 * 7 mod 256 = 12 after a DX10 one.
    for (size_t i = v.size() - blocks; i < v.size(); ++i) v[i] = uint8_t(i * 7);
    return v;
}

// At file scope because the directory provider is a lambda without captures that hands out this
// string's c_str().
std::string g_saveDir;

class SpriteRuntimeTest : public qvtest::GraphicsTest {
protected:
    // Events still queued refer to DS maps by number, so the queue is emptied before the maps are
    // freed. Otherwise the next test could take an event left over from this one. The base fixture
    // is torn down last.
    void TearDown() override
    {
        Sprite_FreeTable();
        int32_t map, number;
        while (qvtest::TakePostedEvent(&map, &number)) {}
        DS_FreeAll();
        GraphicsTest::TearDown();
    }
};

TEST_F(SpriteRuntimeTest, EncodedFramesTakeTheirFormatAndRefuseShortData)
{
    // `format` is compared just for rows that load; the 0 in a refused row is a filler.
    struct Case {
        const char* what;
        std::vector<uint8_t> file;
        bool loads;
        int32_t format;
    };
    std::vector<uint8_t> container(13 + 64, 0);
    Le32(container, 0, 0x5CA1AB13u);
    container[7] = 12;   // width 12 (24 bits at byte 7)
    container[10] = 4;   // height 4 (24 bits at byte 10)
    // The full file has 128 + 20 + 64 = 212 bytes. Cutting it to 140 leaves 12 of the 20 extension
    // bytes, so the format field at 128 is there but the header is incomplete.
    const std::vector<uint8_t> dx10 = Dds("DX10", 98, 64);
    // An 8x8 image has four 4x4 blocks of 16 bytes in DXT5 or BC7, exactly 64 bytes, so 63 is one
    // too few. DXT1 needs 32, so that row has data enough and is refused for its format. "DX10
    // other" differs from the accepted row in the dxgi value alone.
    const Case cases[] = {
        {"DXT5", Dds("DXT5", 0, 64), true, 5},
        {"DX10 BC7", Dds("DX10", 98, 64), true, 16},
        {"DX10 other", Dds("DX10", 95, 64), false, 0},
        {"DXT1", Dds("DXT1", 0, 64), false, 0},
        {"DXT5 one byte short", Dds("DXT5", 0, 63), false, 0},
        {"DX10 header cut", std::vector<uint8_t>(dx10.begin(), dx10.begin() + 140), false, 0},
        {"container", container, true, 17},
        {"container header cut", std::vector<uint8_t>(container.begin(), container.begin() + 9), false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CSprite s;
        // The caller's bytes go away as soon as the load returns.
        auto* bytes = new uint8_t[c.file.size()];
        // The allocation is exactly as long as the file, so a read past the end of a cut file
        // leaves the block, where a memory checker can notice it.
        memcpy(bytes, c.file.data(), c.file.size());
        const bool ok = s.LoadFromData(bytes, uint32_t(c.file.size()), 1, 0, false, false, 0, 0, true);
        delete[] bytes;
        EXPECT_EQ(ok, c.loads);
        if (!c.loads) continue;
        EXPECT_EQ(s.preEncodedFormat, c.format);
        EXPECT_EQ(s.frameCount, 1);
        EXPECT_EQ(s.bitmapCount, 0) << "the sprite keeps no copy of the encoded bytes";
        ASSERT_EQ(s.ownTextureCount, 1);
        const TextureEntry* e = GR_Texture_Get(s.ownTextures[0], false, false, false, false);
        ASSERT_NE(e, nullptr);
        ASSERT_NE(e->record, nullptr);
        if (c.format != 17) {
            EXPECT_EQ(s.width, 8);
            // The texture holds the block data, not a pointer into the file.
            ASSERT_NE(e->record->cpuBuffer, nullptr);
            // The expected file must use the same code as the loaded one, because the payload
            // pattern shifts with the header length. Comparing the last 64 bytes skips either
            // header; the 98 has no effect for DXT5.
            const std::vector<uint8_t> want = Dds(c.format == 5 ? "DXT5" : "DX10", 98, 64);
            EXPECT_EQ(memcmp(e->record->cpuBuffer, want.data() + want.size() - 64, 64), 0);
        } else {
            EXPECT_EQ(s.width, 12);
            EXPECT_EQ(s.height, 4);
        }
    }
}

TEST_F(SpriteRuntimeTest, AMissingBackgroundLoadPostsItsEventAndTakesNoSlot)
{
    TempFolder tmp;
    g_saveDir = tmp.Path();
    GR_SetSaveDirectoryProvider([] { return g_saveDir.c_str(); });
    // Twelve slots are taken first, so a failed load that used one up would show in the count and
    // in the number of the next name.
    for (int i = 0; i < 12; ++i) Sprite_AddNew(nullptr);
    EXPECT_EQ(Sprite_AddExt("missing.png", 1, 0, 0, false), -1);
    EXPECT_EQ(Sprite_AddFile("missing.png", 1, false, false, 0, 0), -1);
    EXPECT_EQ(Sprite_TableCount(), 12);
    int32_t map = -1, number = -1;
    ASSERT_TRUE(qvtest::TakePostedEvent(&map, &number));
    EXPECT_EQ(number, 60);
    const CDS_Map* m = DsMap_Get(map);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(m->Find("filename"), nullptr);
    EXPECT_EQ(m->Find("filename")->text, "missing.png");
    ASSERT_NE(m->Find("id"), nullptr);
    EXPECT_EQ(m->Find("id")->real, -1.0);
    ASSERT_NE(m->Find("status"), nullptr);
    EXPECT_EQ(m->Find("status")->real, -3.0);
    ASSERT_NE(m->Find("http_status"), nullptr);
    EXPECT_EQ(m->Find("http_status")->real, 0.0);
    EXPECT_FALSE(qvtest::TakePostedEvent(&map, &number)) << "sprite_add posts nothing";
    // The number in a new sprite's name is its index. 12 shows that neither failed call used one
    // up.
    EXPECT_STREQ(Sprite_GetName(Sprite_AddNew(nullptr)), "__newsprite12");
    GR_SetSaveDirectoryProvider(nullptr);
}

TEST_F(SpriteRuntimeTest, DeletingASpriteCancelsItsPendingLoadAndItsIndexIsNeverReused)
{
    TempFolder tmp;
    g_saveDir = tmp.Path();
    GR_SetSaveDirectoryProvider([] { return g_saveDir.c_str(); });
    // The file exists, unlike in the missing-file test, and Sprite_AddExt gives a slot and queues
    // a request. Its text is no PNG; the test expects the request to go before that matters.
    std::ofstream(tmp.Path() + "qv.png") << "not read before the delete";
    TextureLoadManager_Startup();
    SpriteRuntime_Install();
    const int32_t index = Sprite_AddExt("qv.png", 1, 0, 0, false);
    ASSERT_GE(index, 0);
    ASSERT_EQ(g_TextureLoadManager->RequestCount(), 1);
    EXPECT_TRUE(Sprite_Delete(index));
    // The second delete finds the slot already empty and returns false.
    EXPECT_FALSE(Sprite_Delete(index));
    // The request count is checked after a few rounds of Update, not straight after the delete.
    for (int i = 0; i < 4; ++i) g_TextureLoadManager->Update();
    EXPECT_EQ(g_TextureLoadManager->RequestCount(), 0);
    int32_t map, number;
    EXPECT_FALSE(qvtest::TakePostedEvent(&map, &number)) << "a cancelled load reports nothing";
    EXPECT_EQ(Sprite_Get(index), nullptr);
    // The freed index stays used up, so a script still holding it cannot reach a newer sprite by
    // mistake.
    EXPECT_EQ(Sprite_AddNew(nullptr), index + 1);
    TextureLoadManager_Shutdown();
    GR_SetSaveDirectoryProvider(nullptr);
}

// A strip without an image (the decoded pixels could not be wrapped) is
// reported and leaves the sprite without frame bitmaps.
TEST_F(SpriteRuntimeTest, AStripWithoutAnImageIsReported)
{
    CSprite* s = Sprite_Get(Sprite_AddNew(nullptr));
    ASSERT_NE(s, nullptr);
    // The frame count and the transparent flag are kept although there is no image, so frameCount
    // is 3 while bitmapCount is 0. Code that walks the bitmaps has to go by bitmapCount.
    s->LoadStrip(nullptr, true, false, 3, false);
    EXPECT_TRUE(OutHas("CSprite::LoadStrip :: Unable to load sprite data\n")) << Out();
    EXPECT_EQ(s->bitmaps, nullptr);
    EXPECT_EQ(s->bitmapCount, 0);
    EXPECT_EQ(s->frameCount, 3);
    EXPECT_TRUE(s->transparent);
}

// Without an HTTP client a URL gets its slot at once and its download ends
// without data: sprite_add and sprite_replace report "status" -1,
// sprite_add_ext's request fails with -4; the slots stay empty sprites.
TEST_F(SpriteRuntimeTest, DownloadsWithoutAClientEndWithoutData)
{
    TextureLoadManager_Startup();
    SpriteRuntime_Install();
    const int32_t added = Sprite_AddFile("http://qv.example/a.png", 3, true, false, 0, 0);
    const int32_t ext = Sprite_AddExt("https://qv.example/b.png", 2, 0, 0, false);
    // The replace returns false for a URL, yet its download is under way: its outcome arrives as
    // an event carrying the id of the slot to be replaced, 0.
    EXPECT_FALSE(Sprite_Replace(added, "https://qv.example/c.png", 1, false, false, 0, 0));
    ASSERT_EQ(added, 0);
    ASSERT_EQ(ext, 1);
    for (int i = 0; i < 4; ++i) g_TextureLoadManager->Update();
    struct Want {
        const char* file;
        double id, status;
    };
    // The order matters, since one event is taken per entry and its file name compared. The
    // replace's event comes before the one of sprite_add_ext, though that was called earlier.
    for (const Want& w : {Want{"http://qv.example/a.png", 0, -1}, Want{"https://qv.example/c.png", 0, -1},
                          Want{"https://qv.example/b.png", 1, -4}}) {
        SCOPED_TRACE(w.file);
        int32_t map = -1, number = -1;
        ASSERT_TRUE(qvtest::TakePostedEvent(&map, &number));
        EXPECT_EQ(number, 60);
        const CDS_Map* m = DsMap_Get(map);
        ASSERT_NE(m, nullptr);
        ASSERT_TRUE(m->Find("filename") && m->Find("id") && m->Find("status") && m->Find("http_status"));
        EXPECT_EQ(m->Find("filename")->text, w.file);
        EXPECT_EQ(m->Find("id")->real, w.id);
        EXPECT_EQ(m->Find("status")->real, w.status);
        EXPECT_EQ(m->Find("http_status")->real, 0.0);
    }
    int32_t map, number;
    EXPECT_FALSE(qvtest::TakePostedEvent(&map, &number));
    EXPECT_EQ(g_TextureLoadManager->RequestCount(), 0);
    for (int32_t i : {added, ext}) {
        ASSERT_NE(Sprite_Get(i), nullptr);
        EXPECT_EQ(Sprite_Get(i)->bitmapCount, 0);
    }
    TextureLoadManager_Shutdown();
}

} // namespace
