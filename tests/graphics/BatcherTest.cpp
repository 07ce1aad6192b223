// The vertex batcher on the recording device: what is drawn, in how many
// draws, from which ring buffer, with which built-in shader pair.
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

struct V24 { float u, v; uint32_t c; float x, y, z; };

void Fill24(uint8_t* p, uint32_t n, float base)
{
    auto* v = reinterpret_cast<V24*>(p);
    for (uint32_t i = 0; i < n; ++i) v[i] = {0, 0, 0xFFFFFFFFu, base + float(i), 0, 0};
}

float X24(const std::vector<uint8_t>& bytes, size_t i)
{
    V24 v;
    memcpy(&v, bytes.data() + i * sizeof v, sizeof v);
    return v.x;
}

class BatcherTest : public GraphicsTest {
protected:
    Texture* texA = nullptr;
    Texture* texB = nullptr;
    void SetUp() override
    {
        GraphicsTest::SetUp();
        texA = GR_Texture_CreateRecord(4, 4, 0, 0, 6);
        texB = GR_Texture_CreateRecord(4, 4, 0, 0, 6);
        uint8_t px[64] = {};
        Graphics::CopySurface(texA, 4, 4, px, sizeof px, 6);
        Graphics::CopySurface(texB, 4, 4, px, sizeof px, 6);
    }
    const std::vector<host::RecordingDevice::DrawRecord>& Draws() const { return dev->rec.Draws(); }
};

TEST_F(BatcherTest, ListsOfOneTextureShareADrawOthersSplit)
{
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6), 6, 0);
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6), 6, 6);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].vertexCount, 12u);
    EXPECT_EQ(Draws()[0].bound.topology, host::GpuTopology::TriangleList);
    for (size_t i = 0; i < 12; ++i) EXPECT_EQ(X24(Draws()[0].vertices, i), float(i));
    EXPECT_EQ(Draws()[0].bound.textures[1][0].id, texA->objects->texture.id);

    dev->rec.ClearDraws();
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6), 6, 0);
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleList, texB, 24, 6), 6, 0);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 2u);
    EXPECT_EQ(Draws()[0].bound.textures[1][0].id, texA->objects->texture.id);
    EXPECT_EQ(Draws()[1].bound.textures[1][0].id, texB->objects->texture.id);

    // Strips never share a batch.
    dev->rec.ClearDraws();
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleStrip, texA, 24, 4), 4, 0);
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleStrip, texA, 24, 4), 4, 0);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 2u);
    EXPECT_EQ(Draws()[0].vertexCount, 4u);
    EXPECT_EQ(Draws()[1].bound.topology, host::GpuTopology::TriangleStrip);
}

TEST_F(BatcherTest, FansBecomeTriangleLists)
{
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleFan, texA, 24, 5), 5, 0);   // a b c d e = 0 1 2 3 4
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].bound.topology, host::GpuTopology::TriangleList);
    ASSERT_EQ(Draws()[0].vertexCount, 9u);
    const float want[9] = {0, 1, 2, 0, 2, 3, 0, 3, 4};
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(X24(Draws()[0].vertices, i), want[i]) << i;

    for (uint32_t n : {1u, 2u}) {
        dev->rec.ClearDraws();
        Fill24(GR_D3D_ReserveVertices(kPrimTriangleFan, texA, 24, n), n, 0);
        GR_D3D_FlushVertexBatch();
        EXPECT_TRUE(Draws().empty()) << n;
    }
}

TEST_F(BatcherTest, RenderStateChangeSplitsAndTheFirstDrawKeepsTheOldState)
{
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6), 6, 0);
    RenderStateManager::SetRenderState(12, 0);   // blending off
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6), 6, 6);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 2u);
    EXPECT_EQ(X24(Draws()[1].vertices, 0), 6.0f);
    // Blending goes off between the two draws, not before the first.
    std::vector<std::string> order;
    for (const auto& l : dev->rec.Lines())
        if (l.rfind("Draw ", 0) == 0 || l.rfind("CreateBlendState", 0) == 0) order.push_back(l);
    ASSERT_GE(order.size(), 3u);
    EXPECT_EQ(order[order.size() - 3].rfind("Draw ", 0), 0u);
    EXPECT_NE(order[order.size() - 2].find("enable=0"), std::string::npos);
    EXPECT_EQ(order.back().rfind("Draw ", 0), 0u);
    for (size_t i = 0; i + 3 < order.size(); ++i) EXPECT_EQ(order[i].find("enable=0"), std::string::npos) << order[i];
}

TEST_F(BatcherTest, StagingGrowsInPowersOfTwoAndFitsGrownBatches)
{
    GR_D3D_FlushVertexBatch();
    const uint64_t before = g_Batch.stagingSize;
    // A batch far above the current size: the next power of two of its bytes.
    const uint32_t n = uint32_t(before / 24) * 3 + 7;
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, n);
    uint64_t want = 1;
    while (want < uint64_t(n) * 24) want <<= 1;
    EXPECT_EQ(g_Batch.stagingSize, want);
    EXPECT_EQ(g_Batch.capacity, uint32_t(want / 24));
    // Overflowing an open batch below 16384 vertices grows for the sum.
    const uint32_t k = g_Batch.count, more = g_Batch.capacity - k + 5;
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, more);
    uint64_t grown = 1;
    while (grown < uint64_t(k + more) * 24) grown <<= 1;
    EXPECT_EQ(g_Batch.stagingSize, grown);
    EXPECT_EQ(g_Batch.count, more);   // the open batch was flushed first
    // A format of another stride sees the capacity of its own stride.
    GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 16, 3);
    EXPECT_EQ(g_Batch.capacity, uint32_t(g_Batch.stagingSize / 16));
    GR_D3D_FlushVertexBatch();
}

TEST_F(BatcherTest, RingNodesAreSizedForTheBatchAndRewoundOnlyInALaterFrame)
{
    GR_D3D_BatchEndFrame();
    dev->rec.ClearLines();
    ASSERT_EQ(g_VertexRing.count, 0u);
    Fill24(GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 20000), 20000, 0);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(g_VertexRing.count, 1u);
    EXPECT_EQ(g_VertexRing.head->size, 589824u);            // 24576 vertices
    EXPECT_EQ(g_VertexRing.head->size / 24, 24576u);
    EXPECT_NE(dev->LinesStarting("CreateBuffer").front().find("size=589824 bind=0x1 dynamic=1"), std::string::npos);

    // 20000 more do not fit the rest of the node: a second node in this frame.
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 20000);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(g_VertexRing.count, 2u);
    // A small batch still fits the second node, after its 480000 bytes.
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(g_VertexRing.current, g_VertexRing.tail);
    EXPECT_EQ(Draws().back().bound.offset, 480000u);
    // A big one does not: with both nodes used in this frame a third is made.
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 20000);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(g_VertexRing.count, 3u);

    // Next frame: the probe finds the first node used in an earlier frame and rewinds it.
    GR_D3D_BatchEndFrame();
    dev->rec.ClearLines();
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 20000);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(g_VertexRing.count, 3u);
    EXPECT_EQ(g_VertexRing.current, g_VertexRing.head);
    EXPECT_EQ(Draws().back().bound.offset, 0u);
    auto maps = dev->LinesStarting("Map");
    ASSERT_FALSE(maps.empty());
    EXPECT_NE(maps.back().find("discard"), std::string::npos);
    // The next batch in the same node appends without overwrite.
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6);
    GR_D3D_FlushVertexBatch();
    EXPECT_NE(dev->LinesStarting("Map").back().find("nooverwrite"), std::string::npos);
    EXPECT_EQ(Draws().back().bound.offset, 480000u);
}

// Batches bigger than a standard node get a node of their own size.
TEST_F(BatcherTest, OversizedBatchGetsANodeOfItsSize)
{
    GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 36, 20000);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(g_VertexRing.count, 1u);
    EXPECT_EQ(g_VertexRing.head->size, 720000u);
}

namespace {
UserVertexFormatInfo g_Formats[3];
bool Lookup(uint32_t format, UserVertexFormatInfo* out)
{
    const uint32_t n = format & 0xFFFFFF;
    if (n >= 3) return false;
    *out = g_Formats[n];
    return true;
}
UserVertexFormatInfo MakeFormat(std::initializer_list<std::pair<uint16_t, host::GpuElementFormat>> els, uint32_t mask)
{
    UserVertexFormatInfo f{};
    uint32_t off = 0;
    // Members by name, not `auto& [usage, fmt]`: through the reference
    // binding, gcc 12.2's mod/ref summary at -O2 records the load of `first`
    // against its own type, not the pair's, and the caller's stores into the
    // list are then deleted as unread (every usage read back as 0). The code
    // had no undefined behaviour; -fno-ipa-modref also mends it.
    for (const std::pair<uint16_t, host::GpuElementFormat>& el : els) {
        const uint16_t usage = el.first;
        const host::GpuElementFormat fmt = el.second;
        f.elements[f.elementCount] = {fmt, off};
        f.usage[f.elementCount++] = usage;
        off += fmt == host::GpuElementFormat::Float2 ? 8 : fmt == host::GpuElementFormat::Float3 ? 12 : 4;
    }
    f.stride = off;
    f.usageMask = mask;
    return f;
}
} // namespace

TEST_F(BatcherTest, ShaderPairByFormatLightingAndUsageMask)
{
    using EF = host::GpuElementFormat;
    g_Formats[0] = MakeFormat({{1, EF::Float3}, {2, EF::UByte4Norm}}, (1u << 1) | (1u << 2));
    g_Formats[1] = MakeFormat({{1, EF::Float3}, {3, EF::Float3}, {2, EF::UByte4Norm}, {4, EF::Float2}},
                              (1u << 1) | (1u << 2) | (1u << 3) | (1u << 4));
    // Claims a texture coordinate it does not have: no layout can be made.
    g_Formats[2] = MakeFormat({{1, EF::Float3}, {2, EF::UByte4Norm}}, (1u << 1) | (1u << 2) | (1u << 4));
    GR_D3D_SetUserVertexFormatLookup(Lookup);

    auto drawOne = [&](uint32_t format, uint32_t n) {
        GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, format, n);
        GR_D3D_FlushVertexBatch();
    };
    drawOne(16, 3);
    drawOne(24, 3);
    drawOne(36, 3);
    g_UseLitShader = true;
    drawOne(36, 3);
    drawOne(0x1000001, 3);
    g_UseLitShader = false;
    drawOne(0x1000001, 3);
    drawOne(0x1000000, 3);
    ASSERT_EQ(Draws().size(), 7u);
    const auto vs = [&](size_t i) { return Draws()[i].bound.vertexShader.id; };
    const auto ps = [&](size_t i) { return Draws()[i].bound.pixelShader.id; };
    EXPECT_NE(vs(0), vs(1));
    EXPECT_NE(vs(1), vs(2));
    EXPECT_NE(vs(2), vs(3));                  // lit for 36 with lighting on
    EXPECT_EQ(vs(4), vs(3));                  // user format with all four inputs: lit pair too
    EXPECT_EQ(vs(5), vs(2));                  // and unlit without lighting
    EXPECT_EQ(vs(6), vs(0));                  // position and colour: plain pair
    EXPECT_EQ(ps(6), ps(0));
    EXPECT_NE(ps(0), ps(1));
    EXPECT_EQ(ps(1), ps(2));
    EXPECT_EQ(Draws()[4].bound.stride, g_Formats[1].stride);

    CapturedOutput().clear();
    drawOne(0x1000002, 3);
    EXPECT_EQ(Draws().size(), 7u);
    EXPECT_TRUE(OutHas("Draw failed due to invalid input layout\n"));

    CapturedOutput().clear();
    GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 0x1000007, 3);
    EXPECT_TRUE(OutHas("Invalid vertex format: 0x1000007\n"));
    EXPECT_EQ(g_Batch.stride, 1u);
    GR_D3D_FlushVertexBatch();
    GR_D3D_SetUserVertexFormatLookup(nullptr);
}

TEST_F(BatcherTest, EndOfFrameFlushesAndCountsTheFramesVertices)
{
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6);
    GR_D3D_ReserveVertices(kPrimTriangleList, texA, 24, 6);
    const uint64_t frame = g_FrameNumber;
    GR_D3D_BatchEndFrame();
    EXPECT_EQ(Draws().size(), 1u);
    EXPECT_EQ(g_FrameNumber, frame + 1);
    EXPECT_EQ(g_Batch.lastFrameVertices, 12u);
    EXPECT_EQ(g_Batch.type, -1);
}

} // namespace
