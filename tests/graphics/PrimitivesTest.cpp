// The 2D shape drawers on the recording device: vertex counts, positions
// and colours as the batch receives them, the circle tables, the colour
// blend, the corner colour sets, the primitive builder and pixel reads of
// each frame format.
#include <cmath>

#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/Primitives.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "tests/graphics/TextureFixture.h"
#include "vm/RefArray.h"

using namespace qvtest;

namespace {

struct V16 { float x, y, z; uint32_t c; };
struct V24 { float u, v; uint32_t c; float x, y, z; };

class PrimitivesTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        GR_PrimOffsetX = GR_PrimOffsetY = 0.0f;
        GR_DrawColour = 0xFF000000u;
        GR_DrawAlpha = 255;
        GR_SetCirclePrecision(24);
        GR_CornerIdMode = false;
    }
    void TearDown() override
    {
        GR_PrimOffsetX = GR_PrimOffsetY = 1.0f;
        GR_SetPageEntryLookup(nullptr);
        GraphicsTest::TearDown();
    }
    const std::vector<host::RecordingDevice::DrawRecord>& Flushed()
    {
        GR_D3D_FlushVertexBatch();
        return dev->rec.Draws();
    }
    template <class V> static V At(const host::RecordingDevice::DrawRecord& d, size_t i)
    {
        V v;
        memcpy(&v, d.vertices.data() + i * sizeof v, sizeof v);
        return v;
    }
};

TEST_F(PrimitivesTest, CirclePrecisionIsClampedToMultiplesOfFour)
{
    const int32_t cases[][2] = {{3, 4}, {5, 4}, {7, 4}, {25, 24}, {30, 28}, {64, 64}, {100, 64}, {-8, 4}};
    for (const auto& c : cases) {
        GR_SetCirclePrecision(c[0]);
        EXPECT_EQ(GR_CirclePrecision, c[1]) << c[0];
    }
    // Precision 4: a diamond through the four axis points, clockwise from the right.
    GR_SetCirclePrecision(4);
    GR_DrawEllipse(0, 0, 20, 10, 0xFF0000FFu, 0xFF00FF00u, true);
    const auto& d = Flushed();
    ASSERT_EQ(d.size(), 1u);
    ASSERT_EQ(d[0].vertexCount, 5u);
    const float want[5][2] = {{20, 5}, {10, 10}, {0, 5}, {10, 0}, {20, 5}};
    for (size_t i = 0; i < 5; ++i) {
        const V16 v = At<V16>(d[0], i);
        EXPECT_NEAR(v.x, want[i][0], 1e-4) << i;
        EXPECT_NEAR(v.y, want[i][1], 1e-4) << i;
        EXPECT_EQ(v.c, 0xFF00FF00u);
    }
}

TEST_F(PrimitivesTest, CircleVertexCounts)
{
    GR_DrawEllipse(10, 10, 30, 30, 0xFF0000FFu, 0xFFFF0000u, false);
    {
        const auto& d = Flushed();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].vertexCount, 72u);
        EXPECT_EQ(d[0].bound.topology, host::GpuTopology::TriangleList);
        EXPECT_EQ(d[0].bound.stride, 16u);
        const V16 centre = At<V16>(d[0], 0), edge = At<V16>(d[0], 1);
        EXPECT_EQ(centre.x, 20.0f);
        EXPECT_EQ(centre.c, 0xFF0000FFu);
        EXPECT_EQ(edge.x, 30.0f);
        EXPECT_EQ(edge.c, 0xFFFF0000u);
    }
    dev->rec.ClearDraws();
    GR_DrawEllipse(10, 10, 30, 30, 0, 0xFF00FF00u, true);
    const auto& d = Flushed();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].vertexCount, 25u);
    EXPECT_EQ(d[0].bound.topology, host::GpuTopology::LineStrip);
    const V16 first = At<V16>(d[0], 0), last = At<V16>(d[0], 24);
    EXPECT_NEAR(first.x, last.x, 1e-4);
    EXPECT_NEAR(first.y, last.y, 1e-4);
}

TEST_F(PrimitivesTest, RectangleSpansAndOffsets)
{
    const uint32_t w = 0xFFFFFFFFu;
    GR_PrimOffsetX = GR_PrimOffsetY = 1.0f;
    GR_DrawRectangle(0, 0, 10, 10, w, w, w, w, false);
    {
        const auto& d = Flushed();
        ASSERT_EQ(d.size(), 1u);
        ASSERT_EQ(d[0].vertexCount, 6u);
        EXPECT_EQ(d[0].bound.topology, host::GpuTopology::TriangleList);
        float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
        for (size_t i = 0; i < 6; ++i) {
            const V24 v = At<V24>(d[0], i);
            minX = std::min(minX, v.x), maxX = std::max(maxX, v.x);
            minY = std::min(minY, v.y), maxY = std::max(maxY, v.y);
        }
        EXPECT_EQ(minX, 0.0f);
        EXPECT_EQ(minY, 0.0f);
        EXPECT_FLOAT_EQ(maxX, 11.01f);
        EXPECT_FLOAT_EQ(maxY, 11.01f);
    }
    // Offset 0 and corners given in any order: 0..10; a non-integral maximum is not nudged.
    GR_PrimOffsetX = GR_PrimOffsetY = 0.0f;
    dev->rec.ClearDraws();
    GR_DrawRectangle(10, 10.5f, 0, 0, 1, 2, 3, 4, false);
    {
        const auto& d = Flushed();
        ASSERT_EQ(d.size(), 1u);
        const V24 tl = At<V24>(d[0], 0), br = At<V24>(d[0], 2);
        EXPECT_EQ(tl.x, 0.0f);
        EXPECT_EQ(tl.y, 0.0f);
        EXPECT_EQ(br.x, 10.0f);
        EXPECT_EQ(br.y, 10.5f);
        // Colours carry the draw alpha.
        EXPECT_EQ(tl.c, 0xFF000001u);
        EXPECT_EQ(br.c, 0xFF000003u);
    }
    // Outline: a 5-vertex strip, then the 4 corners as points.
    dev->rec.ClearDraws();
    GR_DrawAlpha = 0x40;
    GR_DrawRectangle(2, 3, 8, 9, w, w, w, w, true);
    const auto& d = Flushed();
    ASSERT_EQ(d.size(), 2u);
    EXPECT_EQ(d[0].vertexCount, 5u);
    EXPECT_EQ(d[0].bound.topology, host::GpuTopology::LineStrip);
    EXPECT_EQ(d[1].vertexCount, 4u);
    EXPECT_EQ(d[1].bound.topology, host::GpuTopology::PointList);
    EXPECT_EQ(At<V24>(d[1], 2).x, 8.0f);
    EXPECT_EQ(At<V24>(d[1], 2).c, 0x40FFFFFFu);
}

TEST_F(PrimitivesTest, RoundRectPointCount)
{
    GR_DrawRoundRect(0, 0, 40, 20, 10, 10, true);
    {
        const auto& d = Flushed();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].vertexCount, 24u + 5u);
        // The strip closes on its first point; the bottom-right arc starts at the right side.
        const V24 a = At<V24>(d[0], 0), z = At<V24>(d[0], 28);
        EXPECT_EQ(a.x, z.x);
        EXPECT_EQ(a.y, z.y);
        EXPECT_EQ(a.x, 40.0f);
    }
    dev->rec.ClearDraws();
    GR_DrawRoundRect(0, 0, 40, 20, 100, 100, false);
    const auto& d = Flushed();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].vertexCount, 3u * 28u);
    // Corners larger than the box: the corner semi-axes are half the box, no straight sides.
    float maxX = 0;
    for (size_t i = 0; i < d[0].vertexCount; ++i) maxX = std::max(maxX, At<V24>(d[0], i).x);
    EXPECT_NEAR(maxX, 40.0f, 1e-4);
}

TEST_F(PrimitivesTest, HealthBar)
{
    // Amount 0 without the back: nothing at all, not even a border.
    GR_DrawHealthbar(0, 0, 50, 10, 0, 0x111111, 0x0000FF, 0x00FFFF, 0x00FF00, 0, false, true);
    EXPECT_TRUE(Flushed().empty());
    // Amount 150: full length, exactly the maximum colour.
    GR_DrawHealthbar(0, 0, 50, 10, 150, 0x111111, 0x0000FF, 0x00FFFF, 0x00FF00, 0, false, false);
    {
        const auto& d = Flushed();
        ASSERT_EQ(d.size(), 1u);
        ASSERT_EQ(d[0].vertexCount, 6u);
        EXPECT_EQ(At<V24>(d[0], 2).x, 50.0f);
        for (size_t i = 0; i < 6; ++i) EXPECT_EQ(At<V24>(d[0], i).c, 0xFF00FF00u);
    }
    // 25 from the right (direction 1), halfway between minimum and middle.
    dev->rec.ClearDraws();
    GR_DrawHealthbar(0, 0, 100, 10, 25, 0, 0x000000, 0x0000FE, 0, 1, false, false);
    const auto& d = Flushed();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(At<V24>(d[0], 0).x, 75.0f);
    EXPECT_EQ(At<V24>(d[0], 0).c, 0xFF00007Fu);
}

TEST_F(PrimitivesTest, ColourLerpRoundsTiesToEven)
{
    EXPECT_EQ(Colour_Lerp(0, 255, 0.5f), 128u);
    EXPECT_EQ(Colour_Lerp(0, 1, 0.5f), 0u);
    EXPECT_EQ(Colour_Lerp(0, 3, 0.5f), 2u);
    EXPECT_EQ(Colour_Lerp(0xFF000000u, 0xFF000000u, 0.5f), 0u);   // no alpha
    EXPECT_EQ(Colour_Lerp(0x00FF00u, 0xFF0000u, 1.0f), 0xFF0000u);
    // Channels out of range keep their low 8 bits.
    EXPECT_EQ(Colour_Lerp(0, 255, 2.0f), 254u);
    EXPECT_EQ(Colour_Merge(0, 255, 0.5f), 128u);
}

TEST_F(PrimitivesTest, VertexColourSets)
{
    const uint32_t* white = GR_MakeVertexColours(0xFFFFFF, 1.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(white[i], 0xFFFFFFFFu);
    // The white set is cached: a different alpha rebuilds it in place.
    const uint32_t* again = GR_MakeVertexColours(0xFFFFFF, 0.5f);
    EXPECT_EQ(again, white);
    EXPECT_EQ(again[0], 0x7FFFFFFFu);
    const uint32_t* red = GR_MakeVertexColours(0x0000FF, 2.0f);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(red[i], 0xFF0000FFu);
    EXPECT_EQ(GR_MakeVertexColours(0x123456, -1.0f)[0], 0x00123456u);
    // Corner ids: bit 0 of red and blue replaced by the corner number.
    GR_CornerIdMode = true;
    const uint32_t* ids = GR_MakeVertexColours(0x0101FF, 1.0f);
    EXPECT_EQ(ids[0], 0xFF0001FEu);
    EXPECT_EQ(ids[1], 0xFF0001FFu);
    EXPECT_EQ(ids[2], 0xFF0101FEu);
    EXPECT_EQ(ids[3], 0xFF0101FFu);
    const uint32_t* whiteIds = GR_MakeVertexColours(0xFFFFFF, 0.5f);
    EXPECT_EQ(whiteIds[0], 0x7FFEFFFEu);
    EXPECT_EQ(whiteIds[3], 0x7FFFFFFFu);
    GR_CornerIdMode = false;
    GR_MakeVertexColours(0xFFFFFF, 1.0f);
}

TEST_F(PrimitivesTest, BuilderKeeps1001Vertices)
{
    GR_PrimitiveBegin(kPrimPointList);
    for (int i = 0; i < 1005; ++i) GR_PrimitiveAddVertex(float(i), 1, 0xFFFFFFFFu, 0, 0);
    EXPECT_EQ(GR_PrimBuilder.count, 1001);
    GR_PrimitiveEnd();
    {
        const auto& d = Flushed();
        ASSERT_EQ(d.size(), 1u);
        EXPECT_EQ(d[0].vertexCount, 1001u);
        EXPECT_EQ(At<V24>(d[0], 1000).x, 1000.0f);
    }
    // A line list of one vertex, a strip of one, an unknown type: nothing.
    dev->rec.ClearDraws();
    for (int32_t type : {int32_t(kPrimLineList), int32_t(kPrimLineStrip), int32_t(kPrimTriangleFan), 7, 0}) {
        GR_PrimitiveBegin(type);
        GR_PrimitiveAddVertex(1, 1, 0xFFFFFFFFu, 0, 0);
        GR_PrimitiveEnd();
    }
    EXPECT_TRUE(Flushed().empty());
    // A triangle strip of four: one draw of four vertices, no primitive offset.
    GR_PrimOffsetX = 1.0f;
    GR_PrimitiveBegin(kPrimTriangleStrip);
    for (int i = 0; i < 4; ++i) GR_PrimitiveAddVertex(float(i), float(i), 0xFF112233u, 0.25f, 0.5f);
    GR_PrimitiveEnd();
    const auto& d = Flushed();
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].vertexCount, 4u);
    EXPECT_EQ(At<V24>(d[0], 3).x, 3.0f);
    EXPECT_EQ(At<V24>(d[0], 3).u, 0.25f);
    EXPECT_EQ(At<V24>(d[0], 3).c, 0xFF112233u);
}

bool KnownEntry(int64_t value, GR_PageEntry* out)
{
    if (value != 0x7F0000001000) return false;
    *out = {8, 4, 16, 8, g_PlainTextureId};
    return true;
}

TEST_F(PrimitivesTest, BuilderTexturesAndIllegalValues)
{
    // No page entry is known: a large number is refused, not followed.
    g_GameEndingAfterError = false;
    CapturedOutput().clear();
    GR_PrimitiveBeginTexture(kPrimTriangleList, 0x7F0000001000);
    EXPECT_TRUE(OutHas("Illegal texture supplied.")) << Out();
    EXPECT_FALSE(GR_PrimBuilder.hasPageEntry);
    EXPECT_EQ(GR_PrimBuilder.count, 0);
    g_GameEndingAfterError = false;
    CapturedOutput().clear();
    GR_PrimitiveBeginTexture(kPrimTriangleList, 5000);
    EXPECT_TRUE(OutHas("Illegal texture supplied.")) << Out();
    g_GameEndingAfterError = false;
    CapturedOutput().clear();
    GR_PrimitiveBeginTexture(kPrimTriangleList, -1);
    EXPECT_FALSE(OutHas("Illegal texture supplied."));
    EXPECT_EQ(GR_PrimBuilder.textureId, -1);

    // A known entry maps texture coordinates into its page.
    GR_Texture_EnsurePlain();
    GR_SetPageEntryLookup(KnownEntry);
    GR_PrimitiveBeginTexture(kPrimTriangleList, 0x7F0000001000);
    ASSERT_TRUE(GR_PrimBuilder.hasPageEntry);
    EXPECT_EQ(GR_PrimBuilder.textureId, g_PlainTextureId);
    const Texture* page = GR_Texture_GetRecord(g_PlainTextureId);
    ASSERT_NE(page, nullptr);
    GR_PrimitiveAddVertex(0, 0, 0xFFFFFFFFu, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(GR_PrimBuilder.vertices[0].u, (16 * 0.5f + 8) / float(page->width));
    EXPECT_FLOAT_EQ(GR_PrimBuilder.vertices[0].v, (8 * 1.0f + 4) / float(page->height));

    // By default the known entries are the registered ones: their crop size
    // (fields 6 and 7), not the stored size, scales the coordinates; a copy of
    // the same bytes elsewhere is not an entry.
    GR_SetPageEntryLookup(nullptr);
    const int16_t fields[11] = {2, 6, 99, 99, 0, 0, 10, 20, 10, 20, int16_t(g_PlainTextureId)};
    const int16_t copy[11] = {2, 6, 99, 99, 0, 0, 10, 20, 10, 20, int16_t(g_PlainTextureId)};
    TexturePage_Register(fields);
    const auto address = [](const int16_t* p) { return int64_t(reinterpret_cast<uintptr_t>(p)); };
    GR_PrimitiveBeginTexture(kPrimTriangleList, address(fields));
    ASSERT_TRUE(GR_PrimBuilder.hasPageEntry);
    GR_PrimitiveAddVertex(0, 0, 0xFFFFFFFFu, 0.5f, 1.0f);
    EXPECT_FLOAT_EQ(GR_PrimBuilder.vertices[0].u, (10 * 0.5f + 2) / float(page->width));
    EXPECT_FLOAT_EQ(GR_PrimBuilder.vertices[0].v, (20 * 1.0f + 6) / float(page->height));
    g_GameEndingAfterError = false;
    CapturedOutput().clear();
    GR_PrimitiveBeginTexture(kPrimTriangleList, address(copy));
    EXPECT_TRUE(OutHas("Illegal texture supplied.")) << Out();
    EXPECT_FALSE(GR_PrimBuilder.hasPageEntry);
    TexturePage_Unregister(fields);
    g_GameEndingAfterError = false;
}

TEST_F(PrimitivesTest, PixelReadsByFormat)
{
    Texture* saved = g_FrameTextureRecord;
    struct Case {
        int32_t kind;
        std::vector<uint8_t> texel;
        bool array;
        std::vector<double> want;
    };
    const float f = 2.5f;
    std::vector<uint8_t> r32(4);
    memcpy(r32.data(), &f, 4);
    const std::vector<Case> cases = {
        {6, {0xFF, 0xFF, 0xFF, 0xFF}, false, {4294967295.0}},
        {6, {0x01, 0x02, 0x03, 0x80}, false, {double(0x80030201u)}},
        {10, r32, true, {2.5, 0, 0, 0}},
        {9, {0x00, 0x3C}, true, {1.0, 0, 0, 0}},              // half 1.0
        {11, {0x0F, 0xF0}, false, {double(0xFFFF0000u)}},     // 0xF00F: alpha 15, red 0, green 0, blue 15
        {11, {0x00, 0x08}, false, {double(0x00000088u)}},     // red 8 of 15: trunc(136.0)
        {13, {0x34, 0x12}, false, {double(0x1234)}},
    };
    for (const Case& c : cases) {
        Texture* t = GR_Texture_CreateRecord(1, 1, 0, 0, c.kind);
        ASSERT_TRUE(Graphics::CopySurface(t, 1, 1, c.texel.data(), c.texel.size(), c.kind)) << c.kind;
        g_FrameTextureRecord = t;
        RValue v;
        RValue_SetUndefined(&v);
        ASSERT_TRUE(GR_ReadPixelsToArray(0, 0, &v)) << c.kind;
        if (c.array) {
            ASSERT_EQ(RValue_GetKind(&v), uint32_t(VALUE_ARRAY)) << c.kind;
            ASSERT_EQ(v.arr->length, 4);
            for (int i = 0; i < 4; ++i) EXPECT_EQ(v.arr->elements[i].real, c.want[i]) << c.kind << " " << i;
        } else {
            ASSERT_EQ(RValue_GetKind(&v), uint32_t(VALUE_REAL)) << c.kind;
            EXPECT_EQ(v.real, c.want[0]) << c.kind;
        }
        RValue_Free(&v);
        // Outside the texture: no data, the number 0.
        ASSERT_FALSE(GR_ReadPixelsToArray(5, 5, &v));
        EXPECT_EQ(v.real, 0.0);
        g_FrameTextureRecord = saved;
        GR_Texture_Delete(t);
    }
}

} // namespace
