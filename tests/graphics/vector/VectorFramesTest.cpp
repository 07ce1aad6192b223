// Vector sprites drawn on the recording device: the stencil sequence of
// masked frames, frame wrapping, restored states, fill kinds through the
// shape walker, and shapes drawn from cached device buffers.
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/vector/VectorCache.h"
#include "graphics/vector/VectorDraw.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

// Builds small vector sprites by hand, draws them on a recording device and checks the draw calls,
// vertices and pipeline states that result. Square and Build make shapes and frames; a test then
// draws, flushes the vertex batch and reads Draws(). State settings are recovered from the
// device's text log through the ids bound to a draw. Render states, matrices and the vector cache
// are shared globals, so the fixture resets the cache around each test and starts with caching
// off. V16 mirrors the 16-byte layout of untextured vertices, which the tests copy out of the
// recorded bytes.
struct V16 {
    float x, y, z;
    uint32_t c;
};
// The layout of textured vertices. The field order differs from V16: bytes 12 to 15 hold x here
// but the colour there, so a test has to know which layout a draw used before it copies vertices
// out.
struct V24 {
    float u, v;
    uint32_t c;
    float x, y, z;
};

// A square of `size` shape units with one solid fill.
std::unique_ptr<VectorShape> Square(float size, uint32_t colour, int32_t fillKind = kVectorFillSolid)
{
    auto shape = std::make_unique<VectorShape>();
    shape->groups.emplace_back();
    VectorStyleGroup& g = shape->groups.back();
    auto fill = std::make_unique<VectorFill>();
    fill->kind = fillKind;
    fill->colour = colour;
    g.fills.push_back(std::move(fill));
    VectorSubshape s;
    s.points = {{0, 0}, {size, 0}, {size, size}, {0, size}};
    // Two triangles sharing the diagonal 0-2 give six vertices in the order 0, 1, 2, 0, 2, 3. The
    // tests rely on it: vertex 1 is (size, 0) and vertex 2 is (size, size).
    s.triangles = {{0, 1, 2}, {0, 2, 3}};
    s.fillIndex = 0;
    g.subshapes.push_back(std::move(s));
    // The count reads the finished geometry, so it comes after the subshape has been added.
    VectorShape_CountVertices(shape.get());
    return shape;
}

VectorMatrix Identity() { return VectorMatrix_Identity(); }

// The sprite is filled with raw allocations by Build or by a test, and TearDown releases them with
// Vector_Free, so a test must not delete them itself.
class VectorFramesTest : public GraphicsTest {
protected:
    CSprite sprite;
    // The base fixture comes first because it sets up the device that the tests draw on. The limit
    // is set after the cache reset, so each test starts on the direct path.
    void SetUp() override
    {
        GraphicsTest::SetUp();
        VectorCache_Reset();
        VectorSprite_SetCacheLimit(0); // direct path unless a test turns it on
        sprite.kind = kSpriteVector;
    }
    // Teardown runs in the reverse order of use: the sprite lets go of its shapes while the cache
    // and the device still exist, then the cache is emptied, then the device goes.
    void TearDown() override
    {
        Vector_Free(&sprite);
        VectorCache_Reset();
        GraphicsTest::TearDown();
    }
    // Items: one square shape per colour; frames of (depth, clipDepth, item).
    void Build(const std::vector<uint32_t>& colours, const std::vector<std::vector<std::array<int32_t, 3>>>& frames)
    {
        // The array, its items and the timeline below pass to the sprite as plain pointers.
        // Calling Build twice in one test without Vector_Free in between would lose the first set.
        auto** items = new VectorItem*[colours.size()];
        for (size_t i = 0; i < colours.size(); ++i) {
            items[i] = new VectorItem();
            items[i]->kind = kVectorItemShape;
            items[i]->shape = Square(200, colours[i]); // 10 pixels
        }
        sprite.vectorShapes = items;
        sprite.vectorShapeCount = int32_t(colours.size());
        auto* tl = new VectorTimeline();
        for (const auto& f : frames) {
            VectorFrame fr;
            for (const auto& e : f) {
                VectorDisplayEntry d;
                d.drawn = 1;
                d.depth = e[0];
                d.clipDepth = e[1];
                d.itemIndex = e[2];
                // 256 is the neutral multiplier: the tests read the fill colours back unchanged
                // with it.
                for (int c = 0; c < 4; ++c) d.multiply[c] = 256;
                d.matrix = Identity();
                fr.entries.push_back(d);
            }
            tl->frames.push_back(std::move(fr));
        }
        tl->frameCount = int32_t(frames.size());
        sprite.vectorHeader = tl;
    }
    const std::vector<host::RecordingDevice::DrawRecord>& Draws() const { return dev->rec.Draws(); }
    // State objects are released as soon as they are replaced, so the
    // descriptions are read back from the device's log by id.
    std::string CreatedLine(const char* what, uint32_t id) const
    {
        // The trailing space ends the id, so a search for id 1 does not match the line of id 12.
        const std::string head = std::string(what) + " " + std::to_string(id) + " ";
        for (const std::string& l : dev->rec.Lines())
            if (l.rfind(head, 0) == 0) return l;
        return {};
    }
    // The defaults describe a state with the stencil off and depth writes on, and they stand when
    // no log line could be parsed.
    struct StencilSeen {
        bool enable = false, depthWrite = true;
        int pass = 0, func = 0;
    };
    StencilSeen Stencil(size_t i) const
    {
        StencilSeen s;
        const std::string l = CreatedLine("CreateDepthStencilState", Draws()[i].bound.depthStencil.id);
        int depth = 0, write = 0, func = 0, stencil = 0, fail = 0, dfail = 0;
        unsigned id = 0, rm = 0, wm = 0;
        // The four numbers after "front=" are fail, depth fail, pass and comparison. The local
        // func takes the depth comparison, while s.func takes the stencil one. Only a line with
        // all 11 fields sets enable and depthWrite, so a change of the log format shows up as
        // failed stencil checks.
        if (sscanf(l.c_str(), "CreateDepthStencilState %u depth=%d write=%d func=%d stencil=%d read=0x%x write=0x%x front=%d/%d/%d/%d",
                   &id, &depth, &write, &func, &stencil, &rm, &wm, &fail, &dfail, &s.pass, &s.func) == 11) {
            s.enable = stencil != 0;
            s.depthWrite = write != 0;
        }
        return s;
    }
    unsigned WriteMask(size_t i) const
    {
        const std::string l = CreatedLine("CreateBlendState", Draws()[i].bound.blend.id);
        const size_t at = l.find("mask=0x");
        // Seven is the length of "mask=0x", so the hexadecimal digits start right behind it. A
        // line without a mask counts as writing all four channels, 0xF.
        return at == std::string::npos ? 0xFu : unsigned(std::stoul(l.substr(at + 7), nullptr, 16));
    }
    uint32_t FirstColour(size_t i) const
    {
        // The recorded vertices are raw bytes, hence the copy. It is valid for untextured draws
        // holding at least one vertex; no size is checked here.
        V16 v;
        std::memcpy(&v, Draws()[i].vertices.data(), sizeof v);
        return v.c;
    }
};

TEST_F(VectorFramesTest, MasksStencilTheirEntriesAndAreUndone)
{
    // Item 0 the mask (clips depth up to 5), 1 inside it, 2 after it ends.
    Build({0xFF0000FF, 0xFF00FF00, 0xFFFF0000}, {{{1, 5, 0}, {2, 0, 1}, {6, 0, 2}}});
    Vector_DrawShapes(&sprite, 0, 0, 0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
    // Geometry collects in a batch until a state change or a flush sends it out, so Draws() would
    // miss the last batch without this call.
    GR_D3D_FlushVertexBatch();
    // Three entries make four draws, since the mask is drawn once to raise the stencil and once to
    // lower it.
    ASSERT_EQ(Draws().size(), 4u);
    // Direct3D 11 numbering. Decr and Always share the value 8 because one is a stencil operation
    // and the other a comparison function.
    enum { Keep = 1, Incr = 7, Decr = 8, Equal = 3, Always = 8 };
    // The mask adds one where it covers, writing no colour.
    EXPECT_TRUE(Stencil(0).enable);
    EXPECT_EQ(Stencil(0).func, Always);
    EXPECT_EQ(Stencil(0).pass, Incr);
    EXPECT_EQ(WriteMask(0), 0u);
    EXPECT_FALSE(Stencil(0).depthWrite);
    // Inside: drawn where the stencil equals 1.
    EXPECT_EQ(FirstColour(1), 0xFF00FF00u);
    EXPECT_TRUE(Stencil(1).enable);
    EXPECT_EQ(Stencil(1).func, Equal);
    EXPECT_EQ(Stencil(1).pass, Keep);
    EXPECT_EQ(Draws()[1].bound.stencilRef, 1u);
    EXPECT_EQ(WriteMask(1), 0xFu);
    // Depth 6 ends the mask: drawn again with decrement, then the entry
    // with the stencil off.
    EXPECT_EQ(FirstColour(2), 0xFF0000FFu);
    EXPECT_EQ(Stencil(2).pass, Decr);
    EXPECT_EQ(Stencil(2).func, Always);
    EXPECT_EQ(WriteMask(2), 0u);
    EXPECT_EQ(FirstColour(3), 0xFFFF0000u);
    EXPECT_FALSE(Stencil(3).enable);
    // Everything put back.
    EXPECT_EQ(RenderStateManager::GetRenderState(25), 0u);
    EXPECT_EQ(RenderStateManager::GetRenderState(24), 0xFu);
    EXPECT_EQ(RenderStateManager::GetRenderState(29), 8u);
}

TEST_F(VectorFramesTest, NestedAndOpenMasks)
{
    // Two masks open (depth 1 clips to 9, depth 2 clips to 9), an entry at
    // stencil 2, and the frame ends with both open.
    Build({0xFF0000FF, 0xFF00FF00, 0xFFFF0000}, {{{1, 9, 0}, {2, 9, 1}, {3, 0, 2}}});
    // A known value is set before drawing, so that the check at the end of the test shows whether
    // the frame put it back.
    RenderStateManager::SetSamplerState(0, 2, 0);
    Vector_DrawShapes(&sprite, 0, 0, 0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
    GR_D3D_FlushVertexBatch();
    // The two open masks are undone under one state: one draw of both.
    ASSERT_EQ(Draws().size(), 4u);
    // Masks nest by counting: the first raises the stencil from 0 to 1, the second raises it to 2
    // only where it is already 1, and the entry then draws where it equals 2.
    EXPECT_EQ(Draws()[1].bound.stencilRef, 1u); // second mask increments where the first is
    EXPECT_EQ(Draws()[2].bound.stencilRef, 2u);
    EXPECT_EQ(Stencil(2).func, 3);
    EXPECT_EQ(FirstColour(2), 0xFFFF0000u);
    EXPECT_EQ(Stencil(3).pass, 8);
    EXPECT_EQ(WriteMask(3), 0u);
    // Two squares of six vertices each, merged because both use the same decrement state.
    ASSERT_EQ(Draws()[3].vertexCount, 12u);
    EXPECT_EQ(FirstColour(3), 0xFF0000FFu); // bottom first
    V16 second;
    // The second square starts at byte 6 * 16 = 96 of the shared buffer.
    std::memcpy(&second, Draws()[3].vertices.data() + 6 * sizeof(V16), sizeof second);
    EXPECT_EQ(second.c, 0xFF00FF00u);
    EXPECT_EQ(RenderStateManager::GetRenderState(25), 0u);
    EXPECT_EQ(RenderStateManager::GetRenderState(24), 0xFu);
    EXPECT_EQ(RenderStateManager::GetSamplerState(0, 2), 0u);
}

TEST_F(VectorFramesTest, NegativeFramesWrapAndMatrixUsesTwentieths)
{
    Build({0xFF000001, 0xFF000002, 0xFF000003, 0xFF000004}, {{{1, 0, 0}}, {{1, 0, 1}}, {{1, 0, 2}}, {{1, 0, 3}}});
    // Frame -1 of four frames wraps to frame 3, whose item has the colour ending in 04.
    Vector_DrawShapes(&sprite, -1, 0, 0, 5, 7, 2, 1, 0, 0xFFFFFF, 1);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(FirstColour(0), 0xFF000004u);
    std::vector<V16> v(Draws()[0].vertices.size() / sizeof(V16));
    std::memcpy(v.data(), Draws()[0].vertices.data(), v.size() * sizeof(V16));
    // 200 units at xscale 2: 20 pixels wide, 10 high.
    EXPECT_FLOAT_EQ(v[0].x, 5);
    EXPECT_FLOAT_EQ(v[1].x, 25);
    EXPECT_FLOAT_EQ(v[2].y, 17);
}

TEST_F(VectorFramesTest, HiddenEntriesAndOtherItemsDrawNothing)
{
    Build({0xFF0000FF}, {{{1, 0, 0}, {2, 0, 0}}});
    auto* tl = static_cast<VectorTimeline*>(sprite.vectorHeader);
    // Both entries show the same item, so the single draw below comes from the second entry alone.
    tl->frames[0].entries[0].drawn = 0;
    auto** items = static_cast<VectorItem**>(sprite.vectorShapes);
    Vector_DrawShapes(&sprite, 0, 0, 0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(Draws().size(), 1u);
    dev->rec.ClearDraws();
    // Only the kind changes; the item still holds its shape. A bitmap item placed directly in a
    // frame is passed over.
    items[0]->kind = kVectorItemBitmap;
    Vector_DrawShapes(&sprite, 0, 0, 0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(Draws().size(), 0u);
    // Put back so that TearDown frees an item whose kind matches what it holds.
    items[0]->kind = kVectorItemShape;
}

TEST_F(VectorFramesTest, CachedShapeDrawsItsBufferUnderTheShapeMatrix)
{
    // A limit of 1 MiB turns the cached path on, with ample room for one square.
    VectorSprite_SetCacheLimit(1 << 20);
    Build({0xFF0000FF}, {{{1, 0, 0}}});
    float world[16];
    std::memcpy(world, g_Matrices[kMatrixWorld], sizeof world);
    // Two draws of the same frame: the first fills the cache and the second reuses it, which is
    // why the entry count below is 1 and not 2.
    for (int i = 0; i < 2; ++i) Vector_DrawShapes(&sprite, 0, 0, 0, 5, 7, 1, 1, 0, 0xFFFFFF, 1);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(g_VectorCache.entryCount, 1);
    // Six 16-byte vertices make 96 bytes, and 72 more are charged to the entry, 168 in all.
    EXPECT_EQ(g_VectorCache.used, 6 * 16 + 72);
    ASSERT_EQ(Draws().size(), 2u);
    // Both draws read the same device buffer, in shape units.
    EXPECT_EQ(Draws()[0].bound.vertexBuffer.id, Draws()[1].bound.vertexBuffer.id);
    std::vector<V16> v(6);
    ASSERT_EQ(Draws()[0].vertices.size(), 6 * sizeof(V16));
    std::memcpy(v.data(), Draws()[0].vertices.data(), 6 * sizeof(V16));
    // The stored corner is 200, not 10 + 5, because scale and position are applied by the world
    // matrix at draw time. One buffer can therefore serve every placement of the shape.
    EXPECT_FLOAT_EQ(v[1].x, 200);
    EXPECT_EQ(v[0].c, 0xFF0000FFu);
    EXPECT_EQ(std::memcmp(world, g_Matrices[kMatrixWorld], sizeof world), 0); // put back
    // Releasing the sprite detaches the entry; it stays counted until trimmed.
    Vector_Free(&sprite);
    EXPECT_EQ(g_VectorCache.entryCount, 1);
    // The entry must not keep pointing at the style group that was just freed.
    EXPECT_EQ(g_VectorCache.newest->group, nullptr);
}

TEST_F(VectorFramesTest, FramesShapesAreFringedWhenOnAndMasksNever)
{
    // Kind 3: frame 1 shows shape 0; the fringe follows svg anti-aliasing.
    auto shape = Square(10, 0xFF0000FF);
    VectorSubshape& sub = shape->groups[0].subshapes[0];
    sub.aaEdges = {{0, 1}};
    // One offset per point, since fringe edges name points by index.
    sub.aaOffsets = {{0, -1}, {0, -1}, {0, 1}, {0, 1}};
    // Square counted the vertices before the fringe was added, so the counts are taken again.
    VectorShape_CountVertices(shape.get());
    CSprite frames;
    frames.kind = kSpriteVectorFrames;
    frames.frameCount = 2;
    // Ownership of the shape moves to the sprite's array. The sprite is a local one that TearDown
    // does not know, so the test frees it itself below.
    frames.vectorFrames = new VectorShape*[1]{shape.release()};
    frames.vectorFrameCount = 1;
    // One shape index per frame: both frames show shape 0.
    frames.vectorFrameExtra = new int32_t[2]{0, 0};
    // Returns the vertex count of the first draw, or 0 if nothing was drawn.
    auto drawn = [&](bool aa, int32_t frame) {
        dev->rec.ClearDraws();
        g_VectorCache.svgAA = aa;
        Vector_DrawFrames(&frames, frame, 0, 0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
        GR_D3D_FlushVertexBatch();
        return Draws().empty() ? 0u : Draws()[0].vertexCount;
    };
    EXPECT_EQ(drawn(false, 1), 6u);
    // The one fringed edge adds two triangles, so 6 vertices become 12.
    EXPECT_EQ(drawn(true, 1), 12u);
    EXPECT_EQ(drawn(true, 2), 0u); // out of range: callers wrap
    // The switch is global and would carry over into later draws.
    g_VectorCache.svgAA = false;
    Vector_Free(&frames);

    // Kind 1 with swf anti-aliasing: the mask is drawn without fringes.
    Build({0xFF0000FF}, {{{1, 5, 0}, {2, 0, 0}}});
    VectorItem* item = static_cast<VectorItem**>(sprite.vectorShapes)[0];
    item->shape->groups[0].subshapes[0].aaEdges = {{0, 1}};
    item->shape->groups[0].subshapes[0].aaOffsets = {{0, -1}, {0, -1}, {0, 1}, {0, 1}};
    g_VectorCache.swfAA = true;
    Vector_DrawShapes(&sprite, 0, 0, 0, 0, 0, 1, 1, 0, 0xFFFFFF, 1);
    // Switching off before the flush is fine, because the fringe vertices are generated while the
    // frame is drawn into the batch.
    g_VectorCache.swfAA = false;
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 3u);
    EXPECT_EQ(Draws()[0].vertexCount, 6u);  // mask
    EXPECT_EQ(Draws()[1].vertexCount, 12u); // fringed entry
    EXPECT_EQ(Draws()[2].vertexCount, 6u);  // mask undone
}

TEST_F(VectorFramesTest, PageNotReadySkipsTheRestOfItsGroup)
{
    // Group 0: a gradient on page 0 (not loaded) then a solid square; group 1:
    // a solid square. Only group 1 draws.
    auto shape = Square(10, 0xFF0000FF, kVectorFillGradient);
    shape->groups[0].fills[0]->pageIndex = 0;
    auto solid = std::make_unique<VectorFill>();
    solid->kind = kVectorFillSolid;
    solid->colour = 0xFF00FF00;
    shape->groups[0].fills.push_back(std::move(solid));
    // Taken as a copy, because pushing an element of the vector into the same vector through a
    // reference is easy to get wrong when it grows.
    VectorSubshape second = shape->groups[0].subshapes[0];
    second.fillIndex = 1;
    shape->groups[0].subshapes.push_back(second);
    auto other = Square(10, 0xFFFF0000);
    shape->groups.push_back(std::move(other->groups[0]));
    VectorShape_CountVertices(shape.get());
    TPE page{};
    page.page = 12345; // no such texture
    TPE* pages[1] = {&page};
    sprite.framePages = pages;
    sprite.framePageCount = 1;
    const int32_t mul[4] = {256, 256, 256, 256}, add[4] = {0, 0, 0, 0};
    VectorSprite_Tessellate(&sprite, shape.get(), Identity(), 1, false, false, VectorSprite_GradientUnit(), 0xFFFFFFFF,
                            mul, add, nullptr, 0, 0);
    // The gradient's page cannot be used, which also drops the solid square after it in group 0.
    // Group 1 starts afresh and supplies the six vertices seen below.
    GR_D3D_FlushVertexBatch();
    // The page array lives on this function's stack while the sprite belongs to the fixture, so
    // the pointer is cleared before the array goes away.
    sprite.framePages = nullptr;
    sprite.framePageCount = 0;
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].vertexCount, 6u);
    EXPECT_EQ(FirstColour(0), 0xFFFF0000u);
}

TEST_F(VectorFramesTest, TiledFramesCoverTheRegion)
{
    Build({0xFF0000FF}, {{{1, 0, 0}}});
    sprite.width = 32;
    sprite.height = 32;
    // The x scale is -1: mirroring must not change how many columns are needed.
    Vector_DrawShapesTiled(&sprite, 0, 10, 0, -1, 1, true, false, 0, 0, 100, 100, 0xFFFFFF, 1);
    GR_D3D_FlushVertexBatch();
    size_t vertices = 0;
    // The sum is taken over all draws, so the check does not depend on how the tiles are batched.
    for (const auto& d : Draws()) vertices += d.vertexCount;
    EXPECT_EQ(vertices, 5u * 6u); // ceil(100 / 32) + 1 columns, one row
    dev->rec.ClearDraws();
    // With an x scale of 0 nothing is drawn, even with tiling on in both directions.
    Vector_DrawShapesTiled(&sprite, 0, 10, 0, 0, 1, true, true, 0, 0, 100, 100, 0xFFFFFF, 1);
    GR_D3D_FlushVertexBatch();
    EXPECT_TRUE(Draws().empty());
}

TEST_F(VectorFramesTest, GradientAndBitmapFillsTakeTheirTexturesAndAddressing)
{
    // A gradient without per-point colours draws with its ramp and clamps.
    auto shape = Square(100, 0, kVectorFillGradient);
    VectorFill* f = shape->groups[0].fills[0].get();
    f->stops = {{0, 0xFF0000FF}, {255, 0xFFFF0000}};
    VectorFill_CreateGradientTexture(f);
    ASSERT_NE(f->texture, nullptr);
    f->matrix = Identity();
    // Shape x 100 gives 100 * 327.68 - 16384 = 16384, the right end of the gradient square, and x
    // 0 gives its left end. The gradient unit G then maps the two ends to u 1 and u 0.
    f->matrix.m[0] = 327.68f; // shape x 0..100 onto gradient -16384..16384 via G
    f->matrix.m[12] = -16384;
    const int32_t mul[4] = {256, 256, 256, 256}, add[4] = {0, 0, 0, 0};
    // Starting from 0 makes the clamp value 1 below a visible change.
    RenderStateManager::SetSamplerState(0, 2, 0);
    VectorSprite_Tessellate(&sprite, shape.get(), Identity(), 1, false, false, VectorSprite_GradientUnit(), 0xFFFFFFFF,
                            mul, add, nullptr, 0, 0);
    EXPECT_EQ(RenderStateManager::GetSamplerState(0, 2), 1u);
    EXPECT_EQ(RenderStateManager::GetSamplerState(0, 3), 1u);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    EXPECT_EQ(Draws()[0].bound.textures[1][0].id, f->texture->objects->texture.id);
    std::vector<V24> v(6);
    std::memcpy(v.data(), Draws()[0].vertices.data(), sizeof(V24) * 6);
    EXPECT_NEAR(v[0].u, 0.0f, 1e-5); // x 0
    EXPECT_NEAR(v[1].u, 1.0f, 1e-5); // x 100
    EXPECT_EQ(v[0].c, 0xFFFFFFFFu);  // the tint of an identity transform

    // With per-point colours the same fill is drawn untextured.
    dev->rec.ClearDraws();
    shape->groups[0].subshapes[0].colours = {0xFF000011, 0xFF000022, 0xFF000033, 0xFF000044};
    VectorSprite_Tessellate(&sprite, shape.get(), Identity(), 1, false, false, VectorSprite_GradientUnit(), 0xFFFFFFFF,
                            mul, add, nullptr, 0, 0);
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(Draws().size(), 1u);
    // 96 bytes instead of the 144 of six textured vertices, which shows that the smaller layout
    // was used.
    EXPECT_EQ(Draws()[0].vertices.size(), 6 * sizeof(V16));
    EXPECT_EQ(FirstColour(0), 0xFF000011u);

    // Bitmap fills: kind 2 repeats, kind 3 clamps; a missing item draws nothing.
    auto bm = Square(100, 0, kVectorFillBitmap);
    VectorFill* bf = bm->groups[0].fills[0].get();
    bf->matrix = Identity();
    auto** items = new VectorItem*[1];
    items[0] = new VectorItem();
    items[0]->kind = kVectorItemBitmap;
    items[0]->bitmap = std::make_unique<VectorBitmap>();
    const uint8_t px[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    VectorFill_CreateBitmapTexture(items[0]->bitmap.get(), 9, 2, 2, 16, 0, px, nullptr, nullptr, 0, nullptr, 0);
    // The sprite now owns the items, and TearDown frees them.
    sprite.vectorShapes = items;
    sprite.vectorShapeCount = 1;
    for (int32_t kind : {2, 3}) {
        dev->rec.ClearDraws();
        bf->bitmapKind = kind;
        bf->itemIndex = 0;
        VectorSprite_Tessellate(&sprite, bm.get(), Identity(), 1, false, false, VectorSprite_GradientUnit(),
                                0xFFFFFFFF, mul, add, nullptr, 0, 0);
        GR_D3D_FlushVertexBatch();
        // Without a texture the checks below have no meaning. Leaving the loop lets the check
        // after it report the failure.
        if (!items[0]->bitmap->texture) break;
        EXPECT_EQ(RenderStateManager::GetSamplerState(0, 2), kind == 2 ? 0u : 1u) << kind;
        ASSERT_EQ(Draws().size(), 1u);
        std::vector<V24> b(6);
        std::memcpy(b.data(), Draws()[0].vertices.data(), sizeof(V24) * 6);
        // Texture coordinates are shape units divided by the bitmap's width, 100 / 2 = 50. Values
        // above 1 are what make repeating and clamping differ.
        EXPECT_FLOAT_EQ(b[1].u, 50.0f); // 100 shape units over a 2-pixel bitmap
    }
    EXPECT_NE(items[0]->bitmap->texture, nullptr);
    dev->rec.ClearDraws();
    bf->itemIndex = -1;
    VectorSprite_Tessellate(&sprite, bm.get(), Identity(), 1, false, false, VectorSprite_GradientUnit(), 0xFFFFFFFF,
                            mul, add, nullptr, 0, 0);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(Draws().size(), 0u);
}

} // namespace
