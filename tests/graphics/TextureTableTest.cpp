// The texture table beyond plain slots: TXTR pages with and without data,
// reload after free, lending a stand-in while a page is not loaded (and
// never a record its lender has freed), automatic loading switched off,
// textures from images and coverage bytes.
#include <cstring>

#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

std::vector<uint8_t> RawImage(uint32_t w, uint32_t h)
{
    std::vector<uint8_t> b(16 + size_t(w) * h * 4, 0x40);
    memcpy(b.data(), "RAW ", 4);
    memcpy(b.data() + 4, &w, 4);
    memcpy(b.data() + 8, &h, 4);
    memset(b.data() + 12, 0, 4);
    return b;
}

struct HookLog {
    int loads = 0;
    bool autoLoad = true;
    int32_t standIn = -1;
};
HookLog g_log;

class TextureTableTest : public GraphicsTest {
protected:
    std::vector<uint8_t> image = RawImage(8, 4);   // the "game image" of these pages
    void SetUp() override
    {
        GraphicsTest::SetUp();
        g_log = HookLog{};
        GR_Texture_SetStaticDataRange(image.data(), image.data() + image.size());
    }
    void TearDown() override
    {
        GR_Texture_SetLoadHooks(TextureLoadHooks{});
        GR_Texture_SetStaticDataRange(nullptr, nullptr);
        GraphicsTest::TearDown();
    }
    static void InstallHooks(bool withLoad)
    {
        TextureLoadHooks h{};
        h.autoLoad = [] { return g_log.autoLoad; };
        if (withLoad)
            h.load = [](int32_t, bool, bool) {
                ++g_log.loads;
                return false;
            };
        h.standIn = [] { return g_log.standIn; };
        GR_Texture_SetLoadHooks(h);
    }
};

TEST_F(TextureTableTest, PagesTakeTheirSizeAndReloadAfterBeingFreed)
{
    const int32_t withData = GR_Texture_AddPage(image.data(), uint32_t(image.size()), true);
    const int32_t without = GR_Texture_AddPage(nullptr, 0, false);
    TextureEntry* e = GR_Texture_Entry(withData);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->width, 8);
    EXPECT_EQ(e->height, 4);
    EXPECT_EQ(e->texelHeight, 0.25f);
    EXPECT_EQ(e->pageIndex, -1);
    ASSERT_NE(e->record, nullptr);
    EXPECT_EQ(e->record->id, withData);

    TextureEntry* n = GR_Texture_Entry(without);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->width, 1);
    EXPECT_EQ(n->textureHeight, 1);
    EXPECT_EQ(n->texelWidth, 1.0f);
    EXPECT_EQ(n->record, nullptr);
    EXPECT_FALSE(GR_Texture_IsReady(without));
    // Nothing to load it from and nothing to lend: not drawable.
    EXPECT_EQ(GR_Texture_Get(without, false, false, false, true), nullptr);
    EXPECT_TRUE(GR_Texture_Prepare(without, true, false, false, true));

    // A TXTR page keeps its slot when freed and is made again on the next Get.
    e->pageIndex = 0;
    GR_Texture_Free(withData);
    EXPECT_EQ(e->record, nullptr);
    EXPECT_EQ(GR_Texture_Entry(withData), e);
    EXPECT_NE(GR_Texture_Create(2, 2, false, 6), withData);
    TextureEntry* again = GR_Texture_Get(withData, false, false, false, true);
    ASSERT_EQ(again, e);
    ASSERT_NE(e->record, nullptr);
    EXPECT_EQ(e->record->blob, image.data());
    EXPECT_EQ(e->record->id, withData);
}

TEST_F(TextureTableTest, ANotLoadedPageBorrowsTheStandInButNeverAFreedRecord)
{
    InstallHooks(false);
    const int32_t page = GR_Texture_AddPage(nullptr, 0, false);
    GR_Texture_Entry(page)->width = 40;
    const int32_t frame = GR_Texture_Create(16, 16, false, 6);
    g_log.standIn = frame;
    TextureEntry* e = GR_Texture_Get(page, false, false, false, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->borrowed, 1);
    EXPECT_EQ(e->record, GR_Texture_Entry(frame)->record);
    EXPECT_EQ(e->width, 40);   // the entry keeps its own size
    // A borrowed record is not the page's own.
    EXPECT_EQ(GR_Texture_GetRecord(page), nullptr);
    EXPECT_FALSE(GR_Texture_IsReady(page));

    // The stand-in is chosen again at every Get: a new default frame takes
    // over although the earlier lender is still ready.
    const int32_t newer = GR_Texture_Create(16, 16, false, 6);
    g_log.standIn = newer;
    EXPECT_EQ(GR_Texture_Get(page, false, false, false, true)->record, GR_Texture_Entry(newer)->record);
    g_log.standIn = frame;
    EXPECT_EQ(GR_Texture_Get(page, false, false, false, true)->lender, frame);

    // The lender goes: the loan ends with it, nothing points at the freed record.
    g_log.standIn = -1;
    GR_Texture_Free(frame);
    EXPECT_EQ(e->record, nullptr);
    EXPECT_EQ(e->borrowed, 0);
    EXPECT_EQ(GR_Texture_Get(page, false, false, false, true), nullptr);

    // Then the fallback image's page is lent.
    const int32_t fallbackPage = GR_Texture_Create(8, 8, false, 6);
    const TPE fallback{0, 0, 8, 8, 0, 0, 8, 8, 8, 8, int16_t(fallbackPage)};
    TexturePage_Register(&fallback);
    GR_Texture_SetFallbackPage(&fallback);
    e = GR_Texture_Get(page, false, false, false, true);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->record, GR_Texture_Entry(fallbackPage)->record);
    EXPECT_EQ(e->lender, fallbackPage);
    // A default frame set later wins over the fallback; cleared, the
    // fallback is lent again.
    g_log.standIn = newer;
    EXPECT_EQ(GR_Texture_Get(page, false, false, false, true)->lender, newer);
    g_log.standIn = -1;
    EXPECT_EQ(GR_Texture_Get(page, false, false, false, true)->lender, fallbackPage);
    // A lender whose record is replaced: the loan follows at the next Get.
    Texture* fresh = GR_Texture_CreateRecord(8, 8, 0, 0, 6);
    GR_Texture_SetRecord(fallbackPage, fresh);
    EXPECT_EQ(GR_Texture_Get(page, true, false, false, true)->record, fresh);
    // Its own record ends the loan.
    Texture* own = GR_Texture_CreateRecord(4, 4, 0, 0, 6);
    GR_Texture_SetRecord(page, own);
    EXPECT_TRUE(GR_Texture_IsReady(page));
    EXPECT_EQ(GR_Texture_GetRecord(page), own);
    EXPECT_EQ(GR_Texture_Entry(page)->textureWidth, 4);
    GR_Texture_SetFallbackPage(nullptr);
    TexturePage_Unregister(&fallback);
}

TEST_F(TextureTableTest, WithAutomaticLoadingOffOnlyInternalOrForcedPagesLoad)
{
    InstallHooks(true);
    g_log.autoLoad = false;
    const int32_t page = GR_Texture_AddPage(nullptr, 0, false);
    TextureEntry* e = GR_Texture_Entry(page);
    e->group = 0;
    EXPECT_EQ(GR_Texture_Get(page, false, false, false, true), nullptr);
    EXPECT_EQ(g_log.loads, 0);
    e->internal = 1;
    GR_Texture_Get(page, false, false, false, true);
    EXPECT_EQ(g_log.loads, 1);
    e->internal = 0;
    GR_Texture_Prepare(page, false, true, true, true);
    EXPECT_EQ(g_log.loads, 2);
    // A ready texture outside any group needs no load.
    const int32_t ready = GR_Texture_Create(4, 4, false, 6);
    g_log.autoLoad = true;
    EXPECT_NE(GR_Texture_Get(ready, false, false, false, true), nullptr);
    EXPECT_EQ(g_log.loads, 2);
}

TEST_F(TextureTableTest, ImagesAndCoverageBecomeTextures)
{
    const int32_t fromImage = GR_Texture_CreateFromImage(image.data(), image.size());
    ASSERT_GE(fromImage, 0);
    EXPECT_EQ(GR_Texture_Entry(fromImage)->width, 8);
    EXPECT_EQ(GR_Texture_Entry(fromImage)->height, 4);
    // Not an image at all.
    const uint8_t junk[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(GR_Texture_CreateFromImage(junk, sizeof junk), -1);

    const uint8_t coverage[6] = {0, 1, 0x80, 0xFF, 7, 9};
    const int32_t glyphs = GR_Texture_CreateFromAlpha8(3, 2, coverage);
    ASSERT_GE(glyphs, 0);
    Texture* r = GR_Texture_GetRecord(glyphs);
    ASSERT_NE(r, nullptr);
    ASSERT_NE(r->cpuBuffer, nullptr);
    uint32_t px[6];
    memcpy(px, r->cpuBuffer, sizeof px);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(px[i], uint32_t(coverage[i]) << 24 | 0xFFFFFFu) << i;
    EXPECT_EQ(GR_Texture_CreateFromAlpha8(0, 2, coverage), -1);
    EXPECT_EQ(GR_Texture_CreateFromAlpha8(2, 2, nullptr), -1);
}

TEST_F(TextureTableTest, FormatsThatCannotBeRenderedToAreNotSupported)
{
    EXPECT_TRUE(GR_Texture_IsFormatSupported(6));
    EXPECT_TRUE(GR_Texture_IsFormatSupported(15));
    for (int kind : {1, 3, 5, 7, 8, 16}) EXPECT_FALSE(GR_Texture_IsFormatSupported(kind)) << kind;
}

} // namespace
