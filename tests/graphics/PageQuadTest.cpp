// Quads of texture page entries as the batcher receives them, vertex for
// vertex: corner order, offsets and crops, margins skipped by parts, pages
// stored at half size, angle thresholds, general colours with corner ids,
// tiles over the view, and the draws that must draw nothing.
#include <cmath>

#include "graphics/device/Transforms.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TexturedQuads.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

struct V { float u, v; uint32_t c; float x, y, z; };

struct Expect { float x, y, u, v; };

class PageQuadTest : public GraphicsTest {
protected:
    int32_t page = -1;   // 64 x 32: texel sizes 1/64 and 1/32 are exact
    void SetUp() override
    {
        GraphicsTest::SetUp();
        page = GR_Texture_Create(64, 32, false, 6);
        GR_SetDepth(0.25f);
        GR_DrawAlpha = 255;
        GR_CornerIdMode = false;
    }
    void TearDown() override
    {
        GR_CornerIdMode = false;
        g_VisibleRect = {};
        GraphicsTest::TearDown();
    }
    TPE Entry(int16_t x, int16_t y, int16_t w, int16_t h, int16_t xo, int16_t yo, int16_t cw, int16_t ch,
              int16_t uw, int16_t uh) const
    {
        return TPE{x, y, w, h, xo, yo, cw, ch, uw, uh, int16_t(page)};
    }
    std::vector<V> Drawn() { return qvtest::TakeDrawnVertices<V>(dev); }
    // Six vertices in the order top-left, top-right, bottom-right,
    // bottom-right, bottom-left, top-left, from the four corners.
    static void ExpectQuad(const std::vector<V>& v, size_t at, const Expect k[4], const char* what)
    {
        ASSERT_GE(v.size(), at + 6) << what;
        const int order[6] = {0, 1, 2, 2, 3, 0};
        for (int i = 0; i < 6; ++i) {
            const Expect& e = k[order[i]];
            EXPECT_EQ(v[at + i].x, e.x) << what << " vertex " << i;
            EXPECT_EQ(v[at + i].y, e.y) << what << " vertex " << i;
            EXPECT_EQ(v[at + i].u, e.u) << what << " vertex " << i;
            EXPECT_EQ(v[at + i].v, e.v) << what << " vertex " << i;
            EXPECT_EQ(v[at + i].z, 0.25f) << what << " vertex " << i;
        }
    }
};

TEST_F(PageQuadTest, DrawAndDrawExtPlaceTheTrimmedImageInItsFrame)
{
    // Stored at (8, 4), 16 x 8; trimmed image at (2, 3) of a 20 x 12 frame.
    TPE t = Entry(8, 4, 16, 8, 2, 3, 16, 8, 20, 12);
    ASSERT_TRUE(GR_TPE_Draw(&t, 100, 50));
    const Expect plain[4] = {{102, 53, 8 / 64.f, 4 / 32.f},
                             {118, 53, 24 / 64.f, 4 / 32.f},
                             {118, 61, 24 / 64.f, 12 / 32.f},
                             {102, 61, 8 / 64.f, 12 / 32.f}};
    ExpectQuad(Drawn(), 0, plain, "draw");

    // Origin (4, 4), scale (2, -1): offsets relative to the origin, scaled.
    ASSERT_TRUE(GR_TPE_DrawExt(&t, 4, 4, 100, 50, 2, -1, 0, 0xFFFFFF, 1));
    const Expect ext[4] = {{96, 51, 8 / 64.f, 4 / 32.f},
                           {128, 51, 24 / 64.f, 4 / 32.f},
                           {128, 43, 24 / 64.f, 12 / 32.f},
                           {96, 43, 8 / 64.f, 12 / 32.f}};
    ExpectQuad(Drawn(), 0, ext, "ext");

    // A zero crop is written back as 1 and drawn 1 x 1.
    TPE zero = Entry(0, 0, 4, 4, 0, 0, 0, 0, 4, 4);
    ASSERT_TRUE(GR_TPE_DrawExt(&zero, 0, 0, 10, 10, 1, 1, 0, 0xFFFFFF, 1));
    EXPECT_EQ(zero.cropWidth, 1);
    EXPECT_EQ(zero.cropHeight, 1);
    auto v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[2].x, 11.0f);
    EXPECT_EQ(v[2].y, 11.0f);

    // No entry, or a page that is not a texture: false, nothing drawn.
    EXPECT_FALSE(GR_TPE_Draw(nullptr, 0, 0));
    TPE none = Entry(0, 0, 4, 4, 0, 0, 4, 4, 4, 4);
    none.page = int16_t(page + 40);
    EXPECT_FALSE(GR_TPE_DrawExt(&none, 0, 0, 0, 0, 1, 1, 0, 0xFFFFFF, 1));
    EXPECT_TRUE(Drawn().empty());
}

TEST_F(PageQuadTest, AngleThresholdsDifferBetweenExtAndGeneral)
{
    TPE t = Entry(0, 0, 16, 8, 0, 0, 16, 8, 16, 8);
    // 0.0009 is below the 0.001 of the ext draws: not turned.
    ASSERT_TRUE(GR_TPE_DrawExt(&t, 0, 0, 10, 10, 1, 1, 0.0009f, 0xFFFFFF, 1));
    auto v = Drawn();
    EXPECT_EQ(v[1].x, 26.0f);
    EXPECT_EQ(v[1].y, 10.0f);
    // ...but above the 0.0001 of the general draws: turned.
    ASSERT_TRUE(GR_TPE_DrawGeneral(&t, 0, 0, 16, 8, 10, 10, 1, 1, 0.0009f, ~0u, ~0u, ~0u, ~0u, 1));
    v = Drawn();
    const float s = std::sin(0.0009f), c = std::cos(0.0009f);
    EXPECT_EQ(v[1].x, 10 + 16 * c + 0 * s);
    EXPECT_EQ(v[1].y, 10 - 16 * s + 0 * c);
    EXPECT_NE(v[1].y, 10.0f);
    ASSERT_TRUE(GR_TPE_DrawGeneral(&t, 0, 0, 16, 8, 10, 10, 1, 1, 0.00009f, ~0u, ~0u, ~0u, ~0u, 1));
    v = Drawn();
    EXPECT_EQ(v[1].y, 10.0f);
    // A quarter turn of the ext draw: (dx, dy) lands at (x + dy, y - dx).
    ASSERT_TRUE(GR_TPE_DrawExt(&t, 0, 0, 10, 10, 1, 1, float(M_PI / 2), 0xFFFFFF, 1));
    v = Drawn();
    EXPECT_NEAR(v[2].x, 18.0f, 1e-5);   // bottom-right (16, 8)
    EXPECT_NEAR(v[2].y, -6.0f, 1e-5);
}

TEST_F(PageQuadTest, DrawPartSkipsTheLeftMarginAndHalfSizePagesMapOntoTheirStoredPixels)
{
    // Trimmed image at (4, 2) in a 24 x 12 frame, 16 x 8, stored at half
    // size (8 x 4 page pixels at (32, 16)).
    TPE t = Entry(32, 16, 8, 4, 4, 2, 16, 8, 24, 12);
    // The whole frame from 0, 0 at scale 2: the anchor moves right by the
    // skipped 4 x 2 and down by 2 x 2; 16 x 8 crop pixels are drawn,
    // covering the stored 8 x 4.
    ASSERT_TRUE(GR_TPE_DrawPart(&t, 0, 0, 24, 12, 100, 50, 2, 2, 0, 0xFFFFFF, 1));
    const Expect whole[4] = {{108, 54, 32 / 64.f, 16 / 32.f},
                             {140, 54, 40 / 64.f, 16 / 32.f},
                             {140, 70, 40 / 64.f, 20 / 32.f},
                             {108, 70, 32 / 64.f, 20 / 32.f}};
    ExpectQuad(Drawn(), 0, whole, "whole frame");

    // A part from frame (8, 4), 4 x 4: inside the trimmed image at (4, 2),
    // which is stored pixel (2, 1) on the half-size page.
    ASSERT_TRUE(GR_TPE_DrawPart(&t, 8, 4, 4, 4, 0, 0, 1, 1, 0, 0xFFFFFF, 1));
    const Expect inner[4] = {{0, 0, 34 / 64.f, 17 / 32.f},
                             {4, 0, 36 / 64.f, 17 / 32.f},
                             {4, 4, 36 / 64.f, 19 / 32.f},
                             {0, 4, 34 / 64.f, 19 / 32.f}};
    ExpectQuad(Drawn(), 0, inner, "inner part");

    // A part running past the crop is cut at it.
    ASSERT_TRUE(GR_TPE_DrawPart(&t, 16, 2, 100, 100, 0, 0, 1, 1, 0, 0xFFFFFF, 1));
    auto v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[2].x, 4.0f);   // crop 16 - start 12
    EXPECT_EQ(v[2].y, 8.0f);

    // A part wholly in the trimmed-away margin: nothing drawn, true.
    EXPECT_TRUE(GR_TPE_DrawPart(&t, 0, 0, 3, 12, 0, 0, 1, 1, 0, 0xFFFFFF, 1));
    EXPECT_TRUE(GR_TPE_DrawPart(&t, 20, 0, 4, 12, 0, 0, 1, 1, 0, 0xFFFFFF, 1));
    EXPECT_TRUE(Drawn().empty());
}

TEST_F(PageQuadTest, DrawGeneralTakesNoRatioAndColoursEachCorner)
{
    TPE t = Entry(32, 16, 8, 4, 4, 2, 16, 8, 24, 12);
    // Skips the margins like a part, then draws min(crop, part) in page
    // pixels with no stored-size ratio.
    ASSERT_TRUE(GR_TPE_DrawGeneral(&t, 0, 0, 10, 6, 100, 50, 1, 1, 0, 0x0000FF, 0x00FF00, 0xFF0000, 0x123456,
                                   0.5f));
    const Expect k[4] = {{104, 52, 32 / 64.f, 16 / 32.f},
                         {110, 52, 38 / 64.f, 16 / 32.f},
                         {110, 56, 38 / 64.f, 20 / 32.f},
                         {104, 56, 32 / 64.f, 20 / 32.f}};
    auto v = Drawn();
    ExpectQuad(v, 0, k, "general");
    // 0.5 x 255 rounds to 128 here, where the texture's general draw truncates.
    EXPECT_EQ(v[0].c, 0x800000FFu);
    EXPECT_EQ(v[1].c, 0x8000FF00u);
    EXPECT_EQ(v[2].c, 0x80FF0000u);
    EXPECT_EQ(v[4].c, 0x80123456u);
    ASSERT_TRUE(GR_Texture_DrawGeneral(page, 0, 0, 4, 4, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0.5f));
    EXPECT_EQ(Drawn()[0].c, 0x7F000000u);

    // Corner ids on white at full alpha: red and blue low bits per corner.
    GR_CornerIdMode = true;
    ASSERT_TRUE(GR_TPE_DrawGeneral(&t, 4, 2, 16, 8, 0, 0, 1, 1, 0, ~0u, ~0u, ~0u, ~0u, 1));
    v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0].c, 0xFFFEFFFEu);   // top-left: red 254, blue 254
    EXPECT_EQ(v[1].c, 0xFFFEFFFFu);   // top-right: red 255, blue 254
    EXPECT_EQ(v[2].c, 0xFFFFFFFEu);   // bottom-right: red 254, blue 255
    EXPECT_EQ(v[4].c, 0xFFFFFFFFu);   // bottom-left: red 255, blue 255
    EXPECT_EQ(v[5].c, v[0].c);
}

TEST_F(PageQuadTest, ZeroSizedTextureDrawsAsEightByEight)
{
    TextureEntry* e = GR_Texture_Entry(page);
    ASSERT_NE(e, nullptr);
    e->width = 0;
    ASSERT_TRUE(GR_Texture_DrawExt(page, 0, 0, 10, 20, 1, 1, 0, 0xFFFFFF, 1));
    EXPECT_EQ(e->width, 8);
    EXPECT_EQ(e->height, 8);
    EXPECT_EQ(e->texelWidth, 0.125f);
    EXPECT_EQ(e->textureWidth, 8);
    const Expect k[4] = {{10, 20, 0, 0}, {18, 20, 1, 0}, {18, 28, 1, 1}, {10, 28, 0, 1}};
    ExpectQuad(Drawn(), 0, k, "8 x 8");
}

TEST_F(PageQuadTest, TiledEntriesCoverTheViewInStepsOfTheUntrimmedSize)
{
    // Frame 20 x 10 with the 16 x 8 image at (2, 1); view 0..50 x 0..15.
    TPE t = Entry(0, 0, 16, 8, 2, 1, 16, 8, 20, 10);
    g_VisibleRect = {0, 0, 50, 15};
    ASSERT_TRUE(GR_TPE_DrawTiled(&t, 0, 0, 5, 3, 1, 1, true, true, 0, 0, 0, 0, 0xFFFFFF, 1));
    auto v = Drawn();
    // Columns: int((50 + 20 - 1) / 20 + 2) = 5 from fmod(5, 20) - 20 = -15;
    // rows: int((15 + 10 - 1) / 10 + 2) = 4 from fmod(3, 10) - 10 = -7.
    ASSERT_EQ(v.size(), 5u * 4u * 6u);
    // Tile order TL, TR, BR, TL, BR, BL; top-left at column + 2, row + 1.
    const float x0 = -13, y0 = -6;
    const float xs[6] = {x0, x0 + 16, x0 + 16, x0, x0 + 16, x0};
    const float ys[6] = {y0, y0, y0 + 8, y0, y0 + 8, y0 + 8};
    const float us[6] = {0, 0.25f, 0.25f, 0, 0.25f, 0}, vs[6] = {0, 0, 0.25f, 0, 0.25f, 0.25f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v[i].x, xs[i]) << i;
        EXPECT_EQ(v[i].y, ys[i]) << i;
        EXPECT_EQ(v[i].u, us[i]) << i;
        EXPECT_EQ(v[i].v, vs[i]) << i;
    }
    float minX = 1e9f, maxX = -1e9f;
    for (const V& q : v) minX = std::min(minX, q.x), maxX = std::max(maxX, q.x);
    EXPECT_EQ(minX, -13.0f);
    EXPECT_EQ(maxX, -13.0f + 4 * 20 + 16);

    // A negative scale mirrors each tile in place: the step stays positive.
    ASSERT_TRUE(GR_TPE_DrawTiled(&t, 0, 0, 5, 3, -1, 1, true, false, 0, 0, 0, 0, 0xFFFFFF, 1));
    v = Drawn();
    ASSERT_EQ(v.size(), 5u * 6u);
    EXPECT_EQ(v[0].x, -13.0f);
    EXPECT_EQ(v[1].x, -29.0f);
    EXPECT_EQ(v[6].x, 7.0f);

    // No tiling either way: one quad through the ext draw, origin used.
    ASSERT_TRUE(GR_TPE_DrawTiled(&t, 1, 1, 5, 3, 1, 1, false, false, 0, 0, 0, 0, 0xFFFFFF, 1));
    v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(v[0].x, 6.0f);
    EXPECT_EQ(v[0].y, 3.0f);
    EXPECT_EQ(v[3].x, 22.0f);   // bottom-right repeated: the ext order
}

TEST_F(PageQuadTest, TiledDrawsWithoutAUsableStepDrawNothing)
{
    g_VisibleRect = {0, 0, 50, 15};
    TPE t = Entry(0, 0, 16, 8, 0, 0, 16, 8, 16, 8);
    EXPECT_FALSE(GR_TPE_DrawTiled(&t, 0, 0, 0, 0, 0, 1, true, true, 0, 0, 0, 0, 0xFFFFFF, 1));
    EXPECT_FALSE(GR_TPE_DrawTiled(&t, 0, 0, 0, 0, 1, 0.00005f, true, true, 0, 0, 0, 0, 0xFFFFFF, 1));
    EXPECT_FALSE(GR_TPE_DrawTiled(nullptr, 0, 0, 0, 0, 1, 1, true, true, 0, 0, 0, 0, 0xFFFFFF, 1));
    // An untrimmed width of 0 is a step of 0; an infinite scale or position
    // a step or start that is not finite.
    TPE flat = Entry(0, 0, 16, 8, 0, 0, 16, 8, 0, 8);
    EXPECT_FALSE(GR_TPE_DrawTiled(&flat, 0, 0, 0, 0, 1, 1, true, false, 0, 0, 0, 0, 0xFFFFFF, 1));
    EXPECT_FALSE(GR_TPE_DrawTiled(&t, 0, 0, 0, 0, INFINITY, 1, true, false, 0, 0, 0, 0, 0xFFFFFF, 1));
    EXPECT_FALSE(GR_TPE_DrawTiled(&t, 0, 0, NAN, 0, 1, 1, true, false, 0, 0, 0, 0, 0xFFFFFF, 1));
    // The texture's tiles: a scale making the tile not finite, a region
    // that never ends, or one starting infinitely far away.
    EXPECT_FALSE(GR_Texture_DrawTiled(page, 0, 0, 0, 0, INFINITY, 1, true, true, 0, 0, 64, 32, 0xFFFFFF, 1));
    EXPECT_FALSE(GR_Texture_DrawTiled(page, 0, 0, 0, 0, 1, 1, true, true, 0, 0, INFINITY, 32, 0xFFFFFF, 1));
    EXPECT_FALSE(GR_Texture_DrawTiled(page, 0, 0, 0, 0, 1, 1, true, true, -INFINITY, 0, 64, 32, 0xFFFFFF, 1));
    EXPECT_FALSE(GR_Texture_DrawTiled(page, 0, 0, 0, 0, 1, 1, true, true, 0, 1e30f, 64, 32, 0xFFFFFF, 1));
    EXPECT_TRUE(Drawn().empty());
    // A region far to the right starts near it instead of walking there.
    ASSERT_TRUE(GR_Texture_DrawTiled(page, 0, 0, 10, 0, 1, 1, true, false, 64e6f, 0, 100, 32, 0xFFFFFF, 1));
    auto v = Drawn();
    ASSERT_EQ(v.size(), 3u * 6u);
    EXPECT_LE(v[0].x, 64e6f);
    EXPECT_GT(v[1].x, 64e6f);
}

TEST_F(PageQuadTest, OneTiledDrawWritesAtMostAMillionQuads)
{
    // 1 x 1 tiles over a 2000 x 1000 view: two million asked for.
    TPE t = Entry(0, 0, 1, 1, 0, 0, 1, 1, 1, 1);
    g_VisibleRect = {0, 0, 2000, 1000};
    ASSERT_TRUE(GR_TPE_DrawTiled(&t, 0, 0, 0, 0, 1, 1, true, true, 0, 0, 0, 0, 0xFFFFFF, 1));
    GR_D3D_FlushVertexBatch();
    size_t vertices = 0;
    for (const auto& d : dev->rec.Draws()) vertices += d.vertices.size() / sizeof(V);
    dev->rec.ClearDraws();
    EXPECT_EQ(vertices, size_t(kMaxTiledQuads) * 6);
}

} // namespace
