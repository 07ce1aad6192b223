// Vector part drawing on the recording device: vertex layouts, colour
// transforms, fringes, reservation sizes and refused parts; the frame
// drawers' arithmetic.
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "graphics/device/VertexBatcher.h"
#include "graphics/vector/VectorRender.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

TEST(VectorColour, FactorsAndTransform)
{
    struct Case {
        uint32_t colour, stored;
        int32_t mul, add;
        uint32_t want;
    } cases[] = {
        {0xFFFFFFFF, 0x80402010, 256, 0, 0x80402010},    // identity
        {0xFFFFFFFF, 0x80402010, 512, 0, 0xFF804020},    // doubles, clamped at 255
        {0xFFFFFFFF, 0xFFFFFFFF, 256, -300, 0x00000000}, // add -300 gives 0
        {0xFF7F7F7F, 0xFFC8C8C8, 256, 10, 0xFF6E6E6E},   // draw colour 127: m = 128
        {0xFFFFFFFF, 0x00000000, 256, 300, 0xFFFFFFFF},
    };
    for (const Case& k : cases) {
        const int32_t mul[4] = {k.mul, k.mul, k.mul, k.mul};
        const int32_t add[4] = {k.add, k.add, k.add, k.add};
        uint32_t m[4];
        VectorColour_Factors(k.colour, mul, m);
        EXPECT_EQ(VectorColour_Transform(k.stored, m, add), k.want) << std::hex << k.stored << " " << k.mul;
    }
    uint32_t m[4];
    const int32_t mul[4] = {256, 256, 256, 128};
    const int32_t add[4] = {-10, 0, 400, 0};
    VectorColour_Factors(0xFF0000FF, mul, m);
    EXPECT_EQ(m[0], 256u);
    EXPECT_EQ(m[1], 1u);
    EXPECT_EQ(m[3], 128u);
    EXPECT_EQ(VectorColour_TextureTint(m, add), 0x80FF01F6u);
}

TEST(VectorFrameMaths, SpriteMatrixTileLayoutAndDrawColour)
{
    // Kind 1 at xscale 2: one stored unit is a tenth of a pixel.
    VectorMatrix m = VectorSprite_Matrix(true, 1, 0, 100, 50, 2, 1, 0);
    EXPECT_FLOAT_EQ(m.m[0], 0.1f);
    EXPECT_FLOAT_EQ(20 * m.m[0] + m.m[12], 100.0f); // the origin (1 pixel = 20 units) lands on x
    // Kind 3, 90 degrees: (1, 0) goes to (0, -1).
    m = VectorSprite_Matrix(false, 0, 0, 0, 0, 1, 1, 90);
    EXPECT_NEAR(m.m[0], 0.0f, 1e-6);
    EXPECT_NEAR(m.m[1], -1.0f, 1e-6);
    VectorMatrix g = VectorSprite_GradientUnit();
    EXPECT_FLOAT_EQ(16384 * g.m[0] + g.m[12], 1.0f);
    EXPECT_FLOAT_EQ(-16384 * g.m[5] + g.m[13], 0.0f);

    VectorTileLayout t;
    ASSERT_TRUE(VectorSprite_TileLayout(32, 32, 0, 0, 10, 0, -1, 1, true, false, 0, 0, 100, 100, &t));
    EXPECT_EQ(t.columns, 5);
    EXPECT_EQ(t.rows, 1);
    EXPECT_LE(t.startX - 32, 0.0f); // the first tile's left edge (x - 32 at xscale -1) at or left of 0
    EXPECT_GT(t.startX, 0.0f);
    EXPECT_FALSE(VectorSprite_TileLayout(32, 32, 0, 0, 0, 0, 0, 1, true, true, 0, 0, 100, 100, &t));

    EXPECT_EQ(VectorSprite_DrawColour(0x12345678, 2.0f), 0xFF345678u);
    EXPECT_EQ(VectorSprite_DrawColour(0x12345678, -1.0f), 0x00345678u);
    EXPECT_EQ(VectorSprite_DrawColour(0x00345678, 0.5f), 0x7F345678u);
}

// Layouts a hostile scale or position would make endless or undefined are
// refused; colours from non-finite alphas saturate.
TEST(VectorFrameMaths, TileLayoutAndColourOfHostileValues)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* what;
        float xscale, yscale, x, regionW;
    };
    const Case refused[] = {
        {"scale 0.001 over a 1024 x 768 region", 0.001f, 0.001f, 0, 1024},
        {"NaN scale", nan, 1, 0, 1024},
        {"infinite position", 1, 1, inf, 1024},
        {"infinite region", 1, 1, 0, inf},
    };
    VectorTileLayout t;
    for (const Case& c : refused)
        EXPECT_FALSE(VectorSprite_TileLayout(64, 64, 0, 0, c.x, 0, c.xscale, c.yscale, true, true, 0, 0, c.regionW,
                                             768, &t))
            << c.what;
    // 0.25 of 64 pixels: 65 x 49 tiles, under the cap.
    ASSERT_TRUE(VectorSprite_TileLayout(64, 64, 0, 0, 0, 0, 0.25f, 0.25f, true, true, 0, 0, 1024, 768, &t));
    EXPECT_EQ(t.columns, 65);
    EXPECT_EQ(t.rows, 49);

    EXPECT_EQ(VectorSprite_DrawColour(0x12345678, nan), 0x00345678u);
    EXPECT_EQ(VectorSprite_DrawColour(0x12345678, inf), 0xFF345678u);
    EXPECT_EQ(VectorSprite_DrawColour(0x12345678, -inf), 0x00345678u);
    EXPECT_EQ(VectorSprite_DrawColour(0x12345678, 1e30f), 0xFF345678u);
}

TEST(VectorFrameMaths, FringeWidthKeepsPixelsConstant)
{
    // An orthographic view of 200 x 100 room units on a 400 x 200 viewport:
    // clip space spans 2, so one room unit is 2 pixels.
    VectorMatrix proj = VectorMatrix_Identity();
    proj.m[0] = 2.0f / 200.0f;
    proj.m[5] = 2.0f / 100.0f;
    const float w1 = VectorSprite_FringeWidth(proj, 0, 400, 200, 1.0f);
    EXPECT_FLOAT_EQ(w1, 0.5f);
    // Shape units of a twentieth of a room unit: 20 x the width.
    VectorMatrix shape = VectorSprite_Matrix(true, 0, 0, 0, 0, 1, 1, 0);
    EXPECT_NEAR(VectorSprite_FringeWidth(VectorMatrix_Multiply(shape, proj), 0, 400, 200, 1.0f), 10.0f, 1e-4);
    // Twice the viewport: half the width in shape units.
    EXPECT_FLOAT_EQ(VectorSprite_FringeWidth(proj, 0, 800, 400, 1.0f), 0.25f);
    VectorMatrix flat{};
    EXPECT_FLOAT_EQ(VectorSprite_FringeWidth(flat, 0, 400, 200, 0.5f), 0.5f);
}

struct V16 {
    float x, y, z;
    uint32_t c;
};
struct V24 {
    float u, v;
    uint32_t c;
    float x, y, z;
};

class VectorPartTest : public GraphicsTest {
protected:
    const std::vector<host::RecordingDevice::DrawRecord>& Draws() const { return dev->rec.Draws(); }
    template <class V>
    std::vector<V> Verts(size_t draw) const
    {
        const auto& bytes = Draws()[draw].vertices;
        std::vector<V> out(bytes.size() / sizeof(V));
        std::memcpy(out.data(), bytes.data(), out.size() * sizeof(V));
        return out;
    }
};

// A unit square of two triangles with a fringe on its bottom edge.
const float kSquare[] = {0, 0, 1, 0, 1, 1, 0, 1};
const float kOffsets[] = {0, -1, 0, -1, 0, 1, 0, 1};
const uint16_t kEdges[] = {0, 1};
const uint16_t kTris[] = {0, 1, 2, 0, 2, 3};
const uint32_t kPointColours[] = {0xFF0000FF, 0xFF00FF00, 0xFFFF0000, 0x80FFFFFF};

VectorPartView Square()
{
    VectorPartView v;
    v.points = kSquare;
    v.pointCount = 4;
    v.offsets = kOffsets;
    v.offsetCount = 4;
    v.edges = kEdges;
    v.edgeCount = 1;
    v.triangles = kTris;
    v.triangleCount = 2;
    v.colour = 0xFF204080;
    return v;
}

TEST_F(VectorPartTest, SolidUntexturedWithFringeAndTransform)
{
    GR_SetDepth(0.25f);
    VectorDrawParams p;
    p.matrix = VectorSprite_Matrix(false, 0, 0, 10, 20, 2, 3, 0);
    p.fringe = true;
    p.width = 0.5f;
    p.add[2] = -300; // blue to 0
    EXPECT_EQ(VectorRender_ColouredPart(Square(), p), 2);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    auto v = Verts<V16>(0);
    ASSERT_EQ(v.size(), 12u);
    const uint32_t full = 0xFF004080, clear = 0x00004080;
    // Fringe edge: p0, p1, f0, f0, p1, f1; f = p + w x transformed offset.
    const V16 want[6] = {{10, 20, 0.25f, full}, {12, 20, 0.25f, full}, {10, 18.5f, 0.25f, clear},
                         {10, 18.5f, 0.25f, clear}, {12, 20, 0.25f, full}, {12, 18.5f, 0.25f, clear}};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(v[i].x, want[i].x) << i;
        EXPECT_FLOAT_EQ(v[i].y, want[i].y) << i;
        EXPECT_FLOAT_EQ(v[i].z, want[i].z) << i;
        EXPECT_EQ(v[i].c, want[i].c) << i;
    }
    const float tx[6] = {10, 12, 12, 10, 12, 10}, ty[6] = {20, 20, 23, 20, 23, 23};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(v[6 + i].x, tx[i]);
        EXPECT_FLOAT_EQ(v[6 + i].y, ty[i]);
        EXPECT_EQ(v[6 + i].c, full);
    }
    GR_SetDepth(0.0f);
}

TEST_F(VectorPartTest, PerPointColoursTexturedAndFringeOff)
{
    VectorPartView part = Square();
    part.colours = kPointColours;
    VectorDrawParams p;
    p.matrix = VectorMatrix_Identity();
    p.textured = true;
    p.solidTexture = GR_Texture_CreateRecord(4, 4, 0, 0, 6);
    p.u = 0.25f;
    p.v = 0.75f;
    p.fringe = false;
    p.m[3] = 128; // half alpha
    EXPECT_EQ(VectorRender_ColouredPart(part, p), 2);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    auto v = Verts<V24>(0);
    ASSERT_EQ(v.size(), 6u); // no fringe vertices
    for (int i = 0; i < 6; ++i) {
        const uint32_t k = kTris[i];
        EXPECT_EQ(v[i].u, 0.25f);
        EXPECT_EQ(v[i].v, 0.75f);
        EXPECT_EQ(v[i].x, kSquare[2 * k]);
        EXPECT_EQ(v[i].c, (kPointColours[k] & 0xFFFFFFu) | ((kPointColours[k] >> 24) / 2) << 24) << i;
    }
}

TEST_F(VectorPartTest, LargePartsGoInChunksAndOversizedOnesAreRefused)
{
    // 6000 triangles over 3 points: reservations of 16383 and 1617 vertices.
    std::vector<uint16_t> tris(6000 * 3);
    for (size_t i = 0; i < tris.size(); ++i) tris[i] = uint16_t(i % 3);
    VectorPartView part = Square();
    part.triangles = tris.data();
    part.triangleCount = 6000;
    VectorDrawParams p;
    p.matrix = VectorMatrix_Identity();
    EXPECT_EQ(VectorRender_ColouredPart(part, p), 6000);
    GR_D3D_FlushVertexBatch();
    size_t total = 0;
    for (const auto& d : Draws()) total += d.vertexCount;
    EXPECT_EQ(total, 18000u);
    // A batch holds at most 16384 vertices, so each reservation is a draw.
    ASSERT_EQ(Draws().size(), 2u);
    EXPECT_EQ(Draws()[0].vertexCount, 16383u);
    EXPECT_EQ(Draws()[1].vertexCount, 1617u);

    // 65537 points: refused with its message; 65536 drawn.
    std::vector<float> pts(65537 * 2, 1.0f);
    part.points = pts.data();
    part.pointCount = 65537;
    part.triangles = kTris;
    part.triangleCount = 2;
    CapturedOutput().clear();
    EXPECT_EQ(VectorRender_ColouredPart(part, p), -1);
    EXPECT_TRUE(OutHas("SWF/Vector subshape has too many verts!!"));
    EXPECT_FALSE(OutHas("aa verts"));
    part.pointCount = 65536;
    EXPECT_EQ(VectorRender_ColouredPart(part, p), 2);
    // Too many fringe offsets: refused only with the fringe on.
    std::vector<float> offs(65537 * 2, 0.0f);
    part.offsets = offs.data();
    part.offsetCount = 65537;
    EXPECT_EQ(VectorRender_ColouredPart(part, p), 2);
    p.fringe = true;
    EXPECT_EQ(VectorRender_ColouredPart(part, p), -1);
    EXPECT_TRUE(OutHas("SWF/Vector subshape has too many aa verts!!"));
    // Strokes clamp their counts instead.
    part.stroke = true;
    part.pointCount = 65537;
    EXPECT_EQ(VectorRender_ColouredPart(part, p), 2);
}

TEST_F(VectorPartTest, BuiltVerticesMatchTheDirectPathInShapeCoordinates)
{
    VectorDrawParams p;
    p.matrix = VectorSprite_Matrix(false, 0, 0, 10, 20, 2, 3, 0);
    p.fringe = true;
    p.width = 0.5f;
    VectorPartView part = Square();
    const int64_t n = VectorRender_PartVertexCount(part, true);
    ASSERT_EQ(n, 12);
    std::vector<uint8_t> buf(size_t(n) * 16);
    EXPECT_EQ(VectorRender_BuildColouredPart(part, p, buf.data(), n), n);
    EXPECT_EQ(VectorRender_BuildColouredPart(part, p, buf.data(), n - 1), -1); // never overruns
    V16 v[12];
    std::memcpy(v, buf.data(), sizeof v);
    EXPECT_FLOAT_EQ(v[2].y, -0.5f); // fringe point 0 in shape units
    EXPECT_FLOAT_EQ(v[7].x, 1.0f);
    EXPECT_EQ(v[0].c, 0xFF204080u);
    EXPECT_EQ(v[2].c, 0x00204080u);

    // Points past the scratch tables are refused here too.
    std::vector<float> pts(65537 * 2, 0.5f);
    part.points = pts.data();
    part.pointCount = 65537;
    EXPECT_EQ(VectorRender_BuildColouredPart(part, p, buf.data(), n), -1);
}

} // namespace
