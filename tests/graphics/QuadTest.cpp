// Textured quads by texture id: corners, texture coordinates, colours and
// tiles as the batcher receives them.
#include <cmath>

#include "graphics/textures/TexturedQuads.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

struct V { float u, v; uint32_t c; float x, y, z; };

class QuadTest : public GraphicsTest {
protected:
    int32_t id = -1;
    void SetUp() override
    {
        GraphicsTest::SetUp();
        id = GR_Texture_Create(32, 16, false, 6);
        GR_SetDepth(0.5f);
    }
    std::vector<V> Drawn() { return qvtest::TakeDrawnVertices<V>(dev); }
};

TEST_F(QuadTest, PlainDrawIsSixVerticesOfTheWholeEntry)
{
    GR_DrawAlpha = 128;
    ASSERT_TRUE(GR_Texture_Draw(id, 10, 20));
    auto v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    // top-left, top-right, bottom-right, bottom-right, bottom-left, top-left
    const float xs[6] = {10, 42, 42, 42, 10, 10}, ys[6] = {20, 20, 36, 36, 36, 20};
    const float us[6] = {0, 1, 1, 1, 0, 0}, vs[6] = {0, 0, 1, 1, 1, 0};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v[i].x, xs[i]) << i;
        EXPECT_EQ(v[i].y, ys[i]) << i;
        EXPECT_EQ(v[i].u, us[i]) << i;
        EXPECT_EQ(v[i].v, vs[i]) << i;
        EXPECT_EQ(v[i].c, 0x80FFFFFFu) << i;
        EXPECT_EQ(v[i].z, 0.5f) << i;
    }
    GR_DrawAlpha = 255;
    EXPECT_FALSE(GR_Texture_Draw(id + 50, 0, 0));
    EXPECT_TRUE(Drawn().empty());
}

TEST_F(QuadTest, ExtPartAndGeneralPlaceAndColourTheirCorners)
{
    // Origin (16, 8), scale 2, a quarter turn: y grows downwards, so the image turns anticlockwise.
    ASSERT_TRUE(GR_Texture_DrawExt(id, 16, 8, 100, 100, 2, 2, float(M_PI / 2), 0x123456, 0.5f));
    auto v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    // Top-left offset (-32, -16) lands at (x + dy, y - dx) for a quarter turn.
    EXPECT_NEAR(v[0].x, 100 - 16, 1e-3);
    EXPECT_NEAR(v[0].y, 100 + 32, 1e-3);
    EXPECT_EQ(v[0].c, 0x7F123456u);
    // Below the angle threshold nothing turns.
    GR_Texture_DrawExt(id, 0, 0, 5, 5, 1, 1, 0.0005f, 0xFFFFFF, 1);
    v = Drawn();
    EXPECT_EQ(v[1].x, 37.0f);
    EXPECT_EQ(v[1].y, 5.0f);

    ASSERT_TRUE(GR_Texture_DrawPart(id, 8, 4, 16, 8, 0, 0, 1, 1, 0, 0xFFFFFF, 1));
    v = Drawn();
    EXPECT_EQ(v[2].x, 16.0f);
    EXPECT_EQ(v[2].y, 8.0f);
    EXPECT_FLOAT_EQ(v[0].u, 0.25f);
    EXPECT_FLOAT_EQ(v[0].v, 0.25f);
    EXPECT_FLOAT_EQ(v[2].u, 0.75f);
    EXPECT_FLOAT_EQ(v[2].v, 0.75f);

    GR_CornerIdMode = true;
    ASSERT_TRUE(GR_Texture_DrawGeneral(id, 0, 0, 32, 16, 0, 0, 1, 1, 0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 1.0f));
    GR_CornerIdMode = false;
    v = Drawn();
    // top-left, top-right, bottom-right, bottom-left are vertices 0, 1, 2, 4
    EXPECT_EQ(v[0].c, 0xFFFEFFFEu);
    EXPECT_EQ(v[1].c, 0xFFFEFFFFu);
    EXPECT_EQ(v[2].c, 0xFFFFFFFEu);
    EXPECT_EQ(v[4].c, 0xFFFFFFFFu);
    ASSERT_TRUE(GR_Texture_DrawGeneral(id, 0, 0, 32, 16, 0, 0, 1, 1, 0, 0x0000FF, 0x00FF00, 0xFF0000, 0x010101, 2.0f));
    v = Drawn();
    EXPECT_EQ(v[0].c, 0xFF0000FFu);
    EXPECT_EQ(v[4].c, 0xFF010101u);
}

TEST_F(QuadTest, TiledColumnsStartAWholeTileBeforeTheRegion)
{
    // Tile width 32: x = 10 tiling across a region from 0 to 100 gives columns -22, 10, 42, 74.
    ASSERT_TRUE(GR_Texture_DrawTiled(id, 0, 0, 10, 0, 1, 1, true, false, 0, 0, 100, 16, 0xFFFFFF, 1));
    auto v = Drawn();
    ASSERT_EQ(v.size(), 4u * 6u);   // four fans of four, drawn as lists
    const float cols[4] = {-22, 10, 42, 74};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(v[t * 6].x, cols[t]) << t;
        EXPECT_EQ(v[t * 6 + 1].x, cols[t] + 32) << t;
    }
    // Both ways over a 64 x 32 region: 3 x 3 tiles of 32 x 16 from (-22, -6).
    ASSERT_TRUE(GR_Texture_DrawTiled(id, 0, 0, 10, 10, 1, 1, true, true, 0, 0, 64, 32, 0xFFFFFF, 1));
    v = Drawn();
    EXPECT_EQ(v.size(), 9u * 6u);
    EXPECT_EQ(v[0].y, -6.0f);
    // A scale that makes the tile less than a pixel draws nothing.
    EXPECT_FALSE(GR_Texture_DrawTiled(id, 0, 0, 0, 0, 0.01f, 1, true, true, 0, 0, 64, 32, 0xFFFFFF, 1));
    EXPECT_TRUE(Drawn().empty());
}

} // namespace
