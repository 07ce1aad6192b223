// The vector block readers: kind-1 blocks of versions 4, 5, 6 and 8 and
// kind-3 blocks of versions 3 and 4 made by the game-data writer, ".qbs"
// files from the save area and the game directory, and damaged blocks, which
// leave the sprite without vector data (and refuse the SPRT chunk).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/vector/VectorData.h"
#include "gamedata/GameData.h"
#include "tests/TempFolder.h"
#include "tests/graphics/TextureFixture.h"
#include "tools/qvgame/GameWriter.h"
#include "tools/qvgame/VectorChunk.h"

namespace {

// Writes vector blocks from descriptions, reads them back into a sprite and checks what was
// stored, or that nothing was. Triangle and Sample supply one description that reaches most
// branches of the reader; a test changes a single part of it, has VectorBlock_Kind1 or
// VectorBlock_Kind3 turn it into bytes, and loads these directly, from a file or inside a whole
// SPRT chunk. A failed load has to leave the sprite empty and usable. Global tables and directory
// providers are put back at the end of the tests that use them.
constexpr uint32_t kRed = 0xFF0000FFu, kBlue = 0xFFFF0000u;

// A triangle with a fringe on every edge and an outline of one triangle.
VectorDescSubshape Triangle(int32_t fill, int32_t line)
{
    // The outline geometry is always present, but it is drawn only if the line index names a
    // colour; with -1 it is stored and adds no vertices to the shape's counts.
    VectorDescSubshape s;
    s.fillIndex = fill;
    s.lineIndex = line;
    s.points = {{0, 0}, {200, 0}, {0, 200}};
    s.triangles = {{0, 1, 2}};
    s.aaEdges = {{0, 1}, {1, 2}, {2, 0}};
    // One offset per point, because an edge looks up its offsets with the same indices as its
    // points. Taking one away breaks the edges that name point 2, which a damaged-block case uses.
    s.aaOffsets = {{-1, -1}, {1, -1}, {-1, 1}};
    s.linePoints = {{0, 0}, {10, 0}, {0, 10}};
    s.lineTriangles = {{0, 1, 2}};
    s.lineAaEdges = {{0, 1}};
    s.lineAaOffsets = {{0, -1}, {0, -1}, {0, 1}};
    return s;
}

// Item 0: a bitmap; item 1: a shape of solid, gradient and bitmap fills
// naming items 0 and 2; item 2: a bitmap named too late; item 3: unknown kind.
VectorDesc Sample(int32_t version)
{
    // The order of the items matters: fills name bitmaps by id, and the reader resolves an id only
    // among the items stored before the shape.
    VectorDesc d;
    d.version = version;
    VectorDescItem bitmap;
    bitmap.kind = 2;
    bitmap.id = 40;
    bitmap.format = 6;
    bitmap.width = 2;
    bitmap.height = 1;
    // Two pixels of four bytes each, matching the width of 2 and height of 1.
    bitmap.data = {0, 0, 255, 255, 255, 0, 0, 255};
    bitmap.pageIndex = 0;
    d.items.push_back(bitmap);

    VectorDescItem shape;
    shape.kind = 1;
    shape.id = 41;
    shape.shape.bounds = {-20, 220, -20, 220};
    VectorDescGroup g;
    VectorDescFill solid;
    solid.colour = kRed;
    VectorDescFill ramp;
    ramp.kind = 2;
    ramp.gradientKind = 0;
    ramp.pageIndex = 0;
    ramp.stops = {{0, kRed}, {255, kBlue}};
    // Two rows of three: 2, 3, 4 for x and 5, 6, 7 for y, with the translation last in each row.
    ramp.matrix = {2, 3, 4, 5, 6, 7};
    VectorDescFill early;
    early.kind = 3;
    early.bitmapKind = 3;
    // Id 40 belongs to the bitmap already stored as item 0, so this fill resolves to index 0.
    early.bitmapId = 40;
    VectorDescFill late = early;
    // Id 42 belongs to a bitmap stored after the shape, so this fill ends with item index -1.
    late.bitmapId = 42;
    VectorDescFill odd;
    // A kind the reader does not know. Its place in the list is kept as a null fill, so the
    // indices of the other fills do not shift.
    odd.kind = 9;
    g.fills = {solid, ramp, early, late, odd};
    g.lineColours = {kBlue};
    // One subshape per fill. Only the first has an outline, which matters for the vertex counts
    // checked later.
    g.subshapes = {Triangle(0, 0), Triangle(1, -1), Triangle(2, -1), Triangle(3, -1), Triangle(4, -1)};
    shape.shape.groups = {g};
    d.items.push_back(shape);
    // The earlier push_back stored a copy, so the description can be reused under a new id.
    bitmap.id = 42;
    d.items.push_back(bitmap);
    VectorDescItem unknown;
    unknown.kind = 7;
    unknown.id = 99;
    d.items.push_back(unknown);

    d.bounds = {-100, 1290, 20, 650}; // twentieths: -5, 64.5, 1, 32.5
    VectorDescFrame f;
    // Bounds are ordered left, right, top, bottom, so the right edge here is 40 twentieths, or 2
    // pixels.
    f.bounds = {20, 40, 60, 80};
    VectorDescEntry e;
    e.itemIndex = 1;
    e.depth = 3;
    e.clipDepth = 5;
    e.multiply = {10, 20, 30, 40};
    e.add = {-1, -2, -3, -4};
    e.bounds = {200, 400, 600, 800};
    e.matrix = {1, 2, 3, 4, 5, 6};
    f.entries = {e};
    // The second frame is empty, to show that a frame without entries is still counted and stored.
    d.frames = {f, VectorDescFrame {}};
    return d;
}

// Each test loads into sp. Tests that need a fresh sprite call Free before replacing it, because
// they do not leave the release of its data to the destructor.
class VectorLoadTest : public qvtest::GraphicsTest {
protected:
    // The sprite is freed while the graphics device still exists, since loading may have made
    // textures.
    void TearDown() override
    {
        sp->Free();
        qvtest::GraphicsTest::TearDown();
    }
    bool Load(const std::vector<uint8_t>& block, int32_t ox = 0, int32_t oy = 0)
    {
        return sp->LoadVectorShapes(block.data(), block.size(), ox, oy);
    }
    // True only if every vector pointer is null and both counts are 0, so a partly undone load is
    // noticed as well.
    bool NoVectorData() const
    {
        return sp->vectorShapes == nullptr && sp->vectorHeader == nullptr && sp->vectorFrames == nullptr &&
               sp->vectorFrameExtra == nullptr && sp->vectorShapeCount == 0 && sp->vectorFrameCount == 0;
    }
    // A page list of one null entry. It gives page index 0 something to be checked against; the
    // entry itself need not name a page for loading.
    TPE* pages[1] = {nullptr};
    std::unique_ptr<CSprite> sp = std::make_unique<CSprite>();
};

TEST_F(VectorLoadTest, KindOneBlocksOfEveryVersion)
{
    for (int32_t version : {4, 5, 6, 8}) {
        SCOPED_TRACE(version);
        sp->Free();
        sp = std::make_unique<CSprite>();
        sp->framePages = pages; // one page entry for version 8's page indices
        sp->framePageCount = 1;
        const std::vector<uint8_t> block = VectorBlock_Kind1(Sample(version));
        // Version 4 has no version word of its own and is told apart by its first word, which is 0
        // here.
        if (version == 4) {
            int32_t head;
            memcpy(&head, block.data(), 4);
            EXPECT_EQ(head, 0); // no tables, no version word
        }
        ASSERT_TRUE(Load(block, 3, 4));
        // The list belongs to the fixture, so the sprite must not hold it when it is freed.
        sp->framePages = nullptr;
        ASSERT_EQ(sp->vectorShapeCount, 4);

        const VectorItem* bitmap = Vector_Item(sp.get(), 0);
        ASSERT_NE(bitmap, nullptr);
        EXPECT_EQ(bitmap->kind, kVectorItemBitmap);
        EXPECT_EQ(bitmap->id, 40);
        ASSERT_NE(bitmap->bitmap, nullptr);
        // From version 8 on, a bitmap can refer to a texture page. No texture of its own is made
        // then, and its size stays 0. Older versions carry the pixels and get a texture of 2 x 1.
        if (version >= 8) {
            EXPECT_EQ(bitmap->bitmap->pageIndex, 0);
            EXPECT_EQ(bitmap->bitmap->textureId, -1);
            EXPECT_EQ(bitmap->bitmap->width, 0);
        } else {
            EXPECT_EQ(bitmap->bitmap->pageIndex, -1);
            EXPECT_GE(bitmap->bitmap->textureId, 0);
            EXPECT_EQ(bitmap->bitmap->width, 2);
            EXPECT_EQ(bitmap->bitmap->height, 1);
        }
        const VectorItem* unknown = Vector_Item(sp.get(), 3);
        // The item of unknown kind becomes an empty one instead of being dropped, so item indices
        // in the frames keep their meaning.
        EXPECT_EQ(unknown->kind, kVectorItemEmpty);
        EXPECT_EQ(unknown->id, 0);
        EXPECT_EQ(Vector_Item(sp.get(), 4), nullptr);
        EXPECT_EQ(Vector_Item(sp.get(), -1), nullptr);

        const VectorItem* item = Vector_Item(sp.get(), 1);
        ASSERT_EQ(item->kind, kVectorItemShape);
        const VectorShape& shape = *item->shape;
        EXPECT_EQ(shape.right, 220.0f);
        ASSERT_EQ(shape.groups.size(), 1u);
        const VectorStyleGroup& g = shape.groups[0];
        ASSERT_EQ(g.fills.size(), 5u);
        EXPECT_EQ(g.fills[0]->colour, kRed);
        const VectorFill& ramp = *g.fills[1];
        EXPECT_EQ(ramp.pageIndex, version >= 8 ? 0 : -1);
        // The ramp gets a texture in every version tested, even where it also names a page.
        EXPECT_GE(ramp.textureId, 0);
        ASSERT_EQ(ramp.stops.size(), 2u);
        EXPECT_EQ(ramp.stops[1].colour, kBlue);
        // The rows (2, 3, 4) and (5, 6, 7) are stored as columns: 2 and 5, then 3 and 6, with the
        // translation 4 and 7 in elements 12 and 13.
        const float wantMatrix[16] = {2, 5, 0, 0, 3, 6, 0, 0, 0, 0, 1, 0, 4, 7, 0, 1};
        EXPECT_EQ(0, memcmp(ramp.matrix.m, wantMatrix, sizeof wantMatrix));
        EXPECT_EQ(g.fills[2]->itemIndex, 0);  // an earlier bitmap
        EXPECT_EQ(g.fills[2]->bitmapKind, 3);
        EXPECT_EQ(g.fills[3]->itemIndex, -1); // stored after the shape
        EXPECT_EQ(g.fills[4], nullptr);
        EXPECT_EQ(g.lineColours, std::vector<uint32_t> {kBlue});
        const VectorSubshape& s = g.subshapes[0];
        EXPECT_EQ(s.points.size(), 3u);
        EXPECT_EQ(s.triangles.size(), 1u);
        EXPECT_EQ(s.lineTriangles.size(), 1u);
        // Fill fringes are read from version 5 on and outline fringes from version 6 on; older
        // blocks leave the lists empty.
        EXPECT_EQ(s.aaEdges.size(), version >= 5 ? 3u : 0u);
        EXPECT_EQ(s.lineAaEdges.size(), version >= 6 ? 1u : 0u);
        // Four drawn fills (solid, ramp, two bitmaps) and one outline; fringes
        // add six vertices per edge.
        const int32_t edges = (version >= 5 ? 4 * 3 : 0) + (version >= 6 ? 1 : 0);
        EXPECT_EQ(shape.fillVertexCount, 15);
        EXPECT_EQ(shape.totalVertexCount, 15 + 6 * edges);
        EXPECT_EQ(shape.needsTexture, 1);
        EXPECT_EQ(shape.cacheMap, nullptr);

        const VectorTimeline* t = Vector_Timeline(sp.get());
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->frameCount, 2);
        EXPECT_FLOAT_EQ(t->left, -5.0f);
        EXPECT_FLOAT_EQ(t->right, 64.5f);
        EXPECT_FLOAT_EQ(t->bottom, 32.5f);
        EXPECT_FLOAT_EQ(t->frames[0].right, 2.0f);
        const VectorDisplayEntry& e = t->frames[0].entries.at(0);
        EXPECT_EQ(e.itemIndex, 1);
        EXPECT_EQ(e.depth, 3);
        EXPECT_EQ(e.clipDepth, 5);
        EXPECT_EQ((std::vector<int32_t>(e.multiply, e.multiply + 4)), (std::vector<int32_t> {10, 20, 30, 40}));
        EXPECT_EQ((std::vector<int32_t>(e.add, e.add + 4)), (std::vector<int32_t> {-1, -2, -3, -4}));
        // 800 twentieths. Entry bounds are converted to pixels, while the matrix of the same entry
        // is not.
        EXPECT_FLOAT_EQ(e.bottom, 40.0f);
        EXPECT_EQ(e.matrix.m[12], 3.0f); // c: x translation stays in shape units
        EXPECT_TRUE(t->frames[1].entries.empty());

        // A sprite of no game data takes box, origin and size from the block.
        EXPECT_EQ(sp->frameCount, 2);
        // The size is the truncated right and bottom edge, 64.5 and 32.5. The left edge of -5 does
        // not widen it; kind-3 sprites do this differently.
        EXPECT_EQ(sp->width, 64);
        EXPECT_EQ(sp->height, 32);
        EXPECT_EQ(sp->collisionKind, kCollisionRect);
        EXPECT_EQ(sp->bboxMode, 0);
        EXPECT_FLOAT_EQ(sp->bboxLeft, -5.0f);
        EXPECT_FLOAT_EQ(sp->bboxTop, 1.0f);
        EXPECT_EQ(sp->originX, 3);
        EXPECT_EQ(sp->originY, 4);
        // Farthest corner from (3, 4): (64.5, 32.5) at 67.78, truncated.
        EXPECT_EQ(sp->boundingRadius, 67);
    }
}

TEST_F(VectorLoadTest, GameDataSpritesKeepTheirHeaderAndMasksSizeTheSprite)
{
    VectorDesc d = Sample(6);
    d.masks.width = 5;
    d.masks.height = 3;
    // One byte is one run: the top bit marks set pixels and the rest is the length minus one. So
    // 0x84 is 5 set, 0x04 is 5 clear and 0x8E is 15 set, a full 5 x 3 mask. The first mask names
    // only 10 of its 15 pixels and is still accepted.
    d.masks.runs = {{0x84, 0x04}, {0x8E}}; // 5 set, 5 clear / 15 set
    // Marks the header as coming from the game data. Box, origin and collision kind set here have
    // to survive the load, and the origin 50, 60 passed to it is ignored.
    sp->fromGameData = 1;
    sp->collisionKind = kCollisionPrecise;
    sp->bboxLeft = 0;
    sp->bboxTop = 0;
    sp->bboxRight = 4;
    sp->bboxBottom = 2;
    sp->originX = 1;
    sp->originY = 1;
    ASSERT_TRUE(Load(VectorBlock_Kind1(d), 50, 60));
    // The size comes from the masks; the timeline's bounds would have given 64 x 32.
    EXPECT_EQ(sp->width, 5);
    EXPECT_EQ(sp->height, 3);
    EXPECT_EQ(sp->originX, 1);
    EXPECT_FLOAT_EQ(sp->bboxRight, 4.0f);
    EXPECT_EQ(sp->collisionKind, kCollisionPrecise);
    EXPECT_EQ(sp->generatedMaskCount, 2);
    // Corner (4, 2) from (1, 1).
    EXPECT_EQ(sp->boundingRadius, 3);

    // A run-time sprite with masks becomes precise.
    sp->Free();
    sp = std::make_unique<CSprite>();
    // Same block, but without the game-data mark: the collision kind now follows from the masks
    // being present, where a block without masks gives a rectangle.
    ASSERT_TRUE(Load(VectorBlock_Kind1(d)));
    EXPECT_EQ(sp->collisionKind, kCollisionPrecise);
    EXPECT_EQ(sp->generatedMaskCount, 2);
}

// Coded masks sized by a box they cannot fill are refused before any mask is
// made: a box of 65535 x 65535 would cost 512 MB a mask.
TEST_F(VectorLoadTest, MasksLargerThanTheirBlockOrRunsAreRefused)
{
    // The box edges are inclusive: right 4 and bottom 2 make a box of 5 x 3. Raising either by one
    // makes the box larger than the mask block, which is enough to refuse it.
    struct Case {
        const char* what;
        int32_t maskW, maskH;
        float right, bottom;
        bool loads;
    } cases[] = {
        {"box of 65535 x 65535 from one run byte a mask", 65535, 65535, 65534, 65534, false},
        {"box past the mask block's width", 5, 3, 5, 2, false},
        {"box past the mask block's height", 5, 3, 4, 3, false},
        {"box filled by its runs", 5, 3, 4, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VectorDesc d = Sample(6);
        d.masks.width = c.maskW;
        d.masks.height = c.maskH;
        // Four masks of one run each. The run covers 15 pixels, exactly the 5 x 3 box, and far too
        // few for 65535 x 65535.
        d.masks.runs = {{0x8E}, {0x8E}, {0x8E}, {0x8E}};
        sp->Free();
        sp = std::make_unique<CSprite>();
        // With the game-data mark the box below is used as it stands, so each case controls the
        // box independently of the block.
        sp->fromGameData = 1;
        sp->collisionKind = kCollisionPrecise;
        sp->bboxRight = c.right;
        sp->bboxBottom = c.bottom;
        EXPECT_EQ(Load(VectorBlock_Kind1(d), 50, 60), c.loads);
        // A refused block must leave no masks behind, not even those that could have been decoded.
        EXPECT_EQ(sp->generatedMaskCount, c.loads ? 4 : 0);
    }
}

TEST_F(VectorLoadTest, KindThreeBlocks)
{
    VectorDesc d;
    VectorDescShape a, b;
    a.bounds = {-10, 30.9f, -5, 20.5f};
    b.bounds = {0, 12, 0, 44.7f};
    VectorDescGroup g;
    VectorDescFill ramp;
    ramp.kind = 2;
    ramp.stops = {{0, kRed}};
    VectorDescFill bitmap;
    bitmap.kind = 3;
    bitmap.bitmapId = 0;
    g.fills = {ramp, bitmap};
    g.subshapes = {Triangle(0, -1), Triangle(1, -1)};
    // Two subshapes without outlines, so only fill triangles and fill fringes count.
    a.groups = {g};
    d.shapes = {a};
    sp->originX = 2;
    sp->originY = 2;

    // Version 3: one frame showing the single shape.
    std::vector<uint8_t> block = VectorBlock_Kind3(d, 3);
    ASSERT_TRUE(sp->LoadVectorFrames(block.data(), block.size(), 0, 0, 3));
    EXPECT_EQ(sp->frameCount, 1);
    EXPECT_EQ(sp->vectorFrameCount, 1);
    const VectorShape* s = Vector_FrameShape(sp.get(), 0);
    ASSERT_NE(s, nullptr);
    const VectorStyleGroup& sg = s->groups[0];
    // A gradient in a kind-3 block keeps its stops but gets no ramp texture, and bitmap fills do
    // not resolve to an item. The shape is still marked as needing a texture.
    EXPECT_EQ(sg.fills[0]->textureId, -1); // no ramps in kind 3
    EXPECT_EQ(sg.fills[0]->pageIndex, -1);
    EXPECT_EQ(sg.fills[1]->itemIndex, -1);
    EXPECT_EQ(sg.subshapes[0].aaEdges.size(), 3u); // all thirteen words
    // Two triangles give 6 vertices, and six fringe edges of 6 vertices each give 36, so 42 in
    // all.
    EXPECT_EQ(s->totalVertexCount, 6 + 6 * 6);
    EXPECT_EQ(s->needsTexture, 1);
    // Here the size is the extent of the shape: 30.9 + 10 = 40.9 and 20.5 + 5 = 25.5, both
    // truncated.
    EXPECT_EQ(sp->width, 40);
    EXPECT_EQ(sp->height, 25);
    // Corner (30.9, 20.5) from (2, 2): 34.3 rounds up.
    EXPECT_EQ(sp->boundingRadius, 35);
    EXPECT_EQ(Vector_FrameShape(sp.get(), 1), nullptr);

    // Version 4: a frame table over two shapes.
    sp->Free();
    d.shapes = {a, b};
    // Shapes and frames are counted separately: three frames share two shapes, and frames 0 and 2
    // must return the same object.
    d.frameShapes = {1, 0, 1};
    block = VectorBlock_Kind3(d, 4);
    ASSERT_TRUE(sp->LoadVectorFrames(block.data(), block.size(), 0, 0, 4));
    EXPECT_EQ(sp->frameCount, 3);
    EXPECT_EQ(sp->vectorFrameCount, 2);
    EXPECT_EQ(Vector_FrameShape(sp.get(), 0), Vector_FrameShape(sp.get(), 2));
    EXPECT_EQ(Vector_FrameShape(sp.get(), 0)->bottom, 44.7f);
    // Width and height are the largest of any single shape, not of their union: 40.9 comes from
    // the first and 44.7 from the second. The union would be 49.7 high.
    EXPECT_EQ(sp->width, 40);
    EXPECT_EQ(sp->height, 44);

    // No shapes: size unchanged, radius 0.
    sp->Free();
    // Set after Free, to a value that no shape here would produce, so an unwanted change is
    // visible.
    sp->width = 7;
    d.shapes.clear();
    d.frameShapes.clear();
    block = VectorBlock_Kind3(d, 4);
    ASSERT_TRUE(sp->LoadVectorFrames(block.data(), block.size(), 0, 0, 4));
    EXPECT_EQ(sp->width, 7);
    EXPECT_EQ(sp->boundingRadius, 0);
}

// Every cut of a good block, and blocks whose counts or indices name what is
// not there, leave no vector data behind.
TEST_F(VectorLoadTest, DamagedBlocksLeaveNoVectorData)
{
    // Masks are added so that the cuts below also fall inside the mask data.
    VectorDesc masked = Sample(6);
    masked.masks.width = 2;
    masked.masks.height = 2;
    masked.masks.runs = {{0x83, 0x01, 0x02}};
    const std::vector<uint8_t> good = VectorBlock_Kind1(masked);
    // Cuts are made at each 4-byte step, starting with an empty block. The same sprite is used
    // throughout, so every failed load also has to leave it fit for the next, and the full block
    // must load at the end.
    for (size_t n = 0; n < good.size(); n += 4) {
        ASSERT_FALSE(Load(std::vector<uint8_t>(good.begin(), good.begin() + ptrdiff_t(n)))) << n;
        ASSERT_TRUE(NoVectorData()) << n;
    }
    ASSERT_TRUE(Load(good));
    sp->Free();

    // Each case starts from a good description and changes one thing, so a refusal can come only
    // from that change. The edits capture nothing and therefore pass as plain function pointers.
    auto broken = [](void (*edit)(VectorDesc&)) {
        VectorDesc d = Sample(8);
        edit(d);
        return VectorBlock_Kind1(d);
    };
    // Most cases use the first index past the end: 3 for three points, 5 for five fills, 1 for one
    // line colour or page, 4 for four items. A check that is off by one would let these through.
    // The overridden point count claims more than a billion points in a small block.
    struct Case {
        const char* name;
        std::vector<uint8_t> block;
    } cases[] = {
        {"triangle index past the points", broken([](VectorDesc& d) { d.items[1].shape.groups[0].subshapes[0].triangles[0][2] = 3; })},
        {"line triangle past the line points", broken([](VectorDesc& d) { d.items[1].shape.groups[0].subshapes[0].lineTriangles[0][0] = 7; })},
        {"fringe edge past the offsets", broken([](VectorDesc& d) { d.items[1].shape.groups[0].subshapes[0].aaOffsets.pop_back(); })},
        {"line fringe edge past the points", broken([](VectorDesc& d) { d.items[1].shape.groups[0].subshapes[0].lineAaEdges[0][1] = 3; })},
        {"per-point colours fewer than indexed", broken([](VectorDesc& d) { d.items[1].shape.groups[0].subshapes[0].colours = {1, 2}; })},
        {"fill index past the fills", broken([](VectorDesc& d) { d.items[1].shape.groups[0].subshapes[0].fillIndex = 5; })},
        {"line index past the line colours", broken([](VectorDesc& d) { d.items[1].shape.groups[0].subshapes[0].lineIndex = 1; })},
        {"page index past the page list", broken([](VectorDesc& d) { d.items[1].shape.groups[0].fills[1].pageIndex = 1; })},
        {"bitmap page past the page list", broken([](VectorDesc& d) { d.items[0].pageIndex = 3; })},
        {"display entry past the items", broken([](VectorDesc& d) { d.frames[0].entries[0].itemIndex = 4; })},
        {"negative display entry", broken([](VectorDesc& d) { d.frames[0].entries[0].itemIndex = -1; })},
        {"point count larger than the block", broken([](VectorDesc& d) { d.items[1].shape.groups[0].subshapes[0].pointCountOverride = 0x40000000; })},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The page list is supplied so that page index 0 is valid, and only the cases that go past
        // it fail for that reason.
        sp->framePages = pages;
        sp->framePageCount = 1;
        EXPECT_FALSE(Load(c.block));
        sp->framePages = nullptr;
        EXPECT_TRUE(NoVectorData());
    }

    // Huge counts in the head and the timeline.
    std::vector<uint8_t> huge = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0x7F};
    EXPECT_FALSE(Load(huge));
    // The first word is -1, then comes an 8 and the block ends.
    huge = {0xFF, 0xFF, 0xFF, 0xFF, 8, 0, 0, 0};
    EXPECT_FALSE(Load(huge));
    EXPECT_FALSE(sp->LoadVectorShapes(nullptr, 0, 0, 0));
    EXPECT_TRUE(NoVectorData());

    // Kind 3: a frame naming a missing shape, and every cut.
    VectorDesc d;
    d.shapes = {Sample(6).items[1].shape};
    // Frame 1 names shape 1, but only shape 0 exists.
    d.frameShapes = {0, 1};
    std::vector<uint8_t> block = VectorBlock_Kind3(d, 4);
    EXPECT_FALSE(sp->LoadVectorFrames(block.data(), block.size(), 0, 0, 4));
    d.frameShapes = {0};
    block = VectorBlock_Kind3(d, 4);
    // The full buffer is passed with a shorter length, so the reader has to respect the length and
    // not the data it could still reach.
    for (size_t n = 0; n < block.size(); n += 4)
        ASSERT_FALSE(sp->LoadVectorFrames(block.data(), n, 0, 0, 4)) << n;
    EXPECT_TRUE(NoVectorData());
    EXPECT_TRUE(sp->LoadVectorFrames(block.data(), block.size(), 0, 0, 4));
    EXPECT_FALSE(sp->LoadVectorFrames(nullptr, 0, 0, 0, 4));
}

// The directory providers below are lambdas without captures, so they can reach the folder paths
// only through variables at this scope.
const char* g_SaveDir = nullptr;
const char* g_GameDir = nullptr;

TEST_F(VectorLoadTest, QbsFilesComeFromTheSaveAreaFirst)
{
    TempFolder save("qv_vector_save"), game("qv_vector_game");
    g_SaveDir = save.Path().c_str();
    g_GameDir = game.Path().c_str();
    GR_SetSaveDirectoryProvider([] { return g_SaveDir; });
    File_SetBundleDirectoryProvider([] { return g_GameDir; });
    auto write = [](const std::string& path, const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    };
    VectorDesc inSave = Sample(5);
    VectorDesc inGame = Sample(5);
    // One frame instead of two: the frame count tells which of the two files was read.
    inGame.frames.resize(1);
    // The same name exists in both places, also with the extension in capitals.
    write(save.Path() + "both.QBS", VectorBlock_Kind1(inSave));
    write(game.Path() + "both.QBS", VectorBlock_Kind1(inGame));
    write(game.Path() + "game.qbs", VectorBlock_Kind1(inGame));
    std::vector<uint8_t> cut = VectorBlock_Kind1(inSave);
    // Half a block, to fail in the reader and not when the file is opened.
    cut.resize(cut.size() / 2);
    write(save.Path() + "cut.qbs", cut);

    EXPECT_TRUE(sp->LoadVectorFile("both.QBS", 1, 2));
    EXPECT_EQ(sp->kind, kSpriteVector);
    EXPECT_EQ(sp->frameCount, 2); // the save area's
    EXPECT_EQ(sp->originX, 1);
    sp->Free();
    sp = std::make_unique<CSprite>();
    EXPECT_TRUE(sp->LoadVectorFile("game.qbs", 0, 0));
    EXPECT_EQ(sp->frameCount, 1);
    sp->Free();
    sp = std::make_unique<CSprite>();
    EXPECT_FALSE(sp->LoadVectorFile("missing.qbs", 0, 0));
    EXPECT_FALSE(sp->LoadVectorFile("cut.qbs", 0, 0));
    EXPECT_FALSE(sp->LoadVectorFile("../outside.qbs", 0, 0));
    // After three refusals the kind is still that of a new sprite, so it is set to vector only by
    // a successful load.
    EXPECT_EQ(sp->kind, kSpriteBitmap);
    EXPECT_TRUE(NoVectorData());
    // The providers return pointers to the paths of folders local to this test, so they are
    // removed before those folders go out of scope.
    GR_SetSaveDirectoryProvider(nullptr);
    File_SetBundleDirectoryProvider(nullptr);
}

// The SPRT reader hands the blocks over and refuses a chunk whose vector
// block is broken.
TEST_F(VectorLoadTest, SprtChunkHandsOverVectorBlocksAndRefusesBrokenOnes)
{
    // Builds a whole game file with a kind-1 and a kind-3 sprite, loads its SPRT chunk and returns
    // whether that worked. The sprites are looked at only after a successful load.
    auto load = [](const std::vector<uint8_t>& kind1, std::string* error) {
        qvgame::GameWriter game;
        std::vector<std::string> errors;
        qvgame::GameSprite v;
        v.name = "sprQVVector";
        v.kind = 1;
        v.version = 2;
        // A leading word goes before the block. It is 8 here and 0 for the kind-3 sprite, the same
        // versions that are given to the block writers.
        v.kindBlock = {8, 0, 0, 0};
        v.kindBlock.insert(v.kindBlock.end(), kind1.begin(), kind1.end());
        v.kindHasPageList = true;
        qvgame::GameSprite f;
        f.name = "sprQVFrames";
        f.kind = 3;
        f.version = 2;
        VectorDesc d3;
        d3.shapes = {VectorDescShape {}};
        d3.shapes[0].bounds = {0, 10, 0, 6};
        f.kindBlock = {0, 0, 0, 0};
        const std::vector<uint8_t> k3 = VectorBlock_Kind3(d3, 0);
        f.kindBlock.insert(f.kindBlock.end(), k3.begin(), k3.end());
        EXPECT_TRUE(qvgame::AddSprite(game, v, errors));
        EXPECT_TRUE(qvgame::AddSprite(game, f, errors));
        std::vector<uint8_t> file;
        EXPECT_TRUE(game.Build(file, errors));
        GameData data;
        EXPECT_EQ(data.Open(file.data(), uint32_t(file.size())), GameData::Status::Ok);
        const GameChunk* c = data.Find(ChunkTag("SPRT"));
        // A missing chunk counts as a failed load and avoids reading through a null pointer.
        const bool ok = c && Sprite_Load(SpriteChunk {data.Base(), data.Size(), c->body, c->length, {}}, error);
        if (ok) {
            EXPECT_NE(Vector_Timeline(Sprite_Get(0)), nullptr);
            EXPECT_EQ(Sprite_Get(0)->frameCount, 2);
            EXPECT_NE(Vector_FrameShape(Sprite_Get(1), 0), nullptr);
            EXPECT_EQ(Sprite_Get(1)->width, 10);
        }
        // Done after failure as well, so the next call starts with an empty table, and before the
        // file's bytes go out of scope.
        Sprite_FreeTable();
        data.Close();
        return ok;
    };
    VectorDesc d = Sample(8);
    // The page list of this sprite has no entries, so page 0 would be refused. All page references
    // are removed to leave a block that loads.
    d.items[0].pageIndex = d.items[2].pageIndex = -1;
    d.items[1].shape.groups[0].fills[1].pageIndex = -1;
    std::string error;
    EXPECT_TRUE(load(VectorBlock_Kind1(d), &error)) << error;
    // Item 9 of four: the vector block fails, and the failure has to reach the caller of
    // Sprite_Load with a message naming the block.
    d.frames[0].entries[0].itemIndex = 9;
    EXPECT_FALSE(load(VectorBlock_Kind1(d), &error));
    EXPECT_NE(error.find("vector block"), std::string::npos) << error;
}

} // namespace

namespace {

// The JSON front end: vector sprites of kinds 1 and 3, a ".qbs" side file,
// a cut block (the chunk is refused) and description errors.
TEST_F(VectorLoadTest, JsonDescriptionsMakeVectorSpritesAndFiles)
{
    const std::string shape = R"({"bounds": [0, 40, 0, 30], "groups": [{
        "fills": [{"kind": 1, "colour": "0xFF0000FF"},
                  {"kind": 2, "gradient": 1, "stops": [0, "0xFF0000FF", 255, "0xFFFF0000"], "matrix": [1, 0, 0, 0, 1, 0]}],
        "lines": ["0xFF00FF00"],
        "subshapes": [{"fill": 1, "line": 0, "points": [0, 0, 40, 0, 0, 30], "triangles": [0, 1, 2],
                       "aaEdges": [0, 1], "aaOffsets": [0, -1, 0, -1, 0, 1],
                       "linePoints": [0, 0, 1, 0, 0, 1], "lineTriangles": [0, 1, 2]}]}]})";
    // The outer braces of the shape text are cut off, so its bounds and groups become members of
    // the item, next to its kind and id.
    const std::string vector1 = R"({"format": 6, "version": 6, "bounds": [0, 800, 0, 600],
        "items": [{"kind": 1, "id": 5, )" + shape.substr(1, shape.size() - 2) + R"(}],
        "frames": [{"entries": [{"item": 0, "depth": 1, "multiply": [256, 128, 64, 255], "add": [1, 2, 3, 4]}]}]})";
    const std::string json = R"({
        "sprites": [{"name": "sprQVShapes", "kind": 1, "vector": )" + vector1 + R"(},
                    {"name": "sprQVFrames", "kind": 3, "origin": [1, 1],
                     "vector": {"format": 4, "shapes": [)" + shape + "," + shape + R"(], "frameShapes": [1, 0, 0]}}],
        "vectorFiles": [{"name": "qv.qbs", "vector": )" + vector1 + "}]}";
    // The JSON becomes a game in memory, then a file image, and only then sprites through the
    // normal loader, so the description reader and the block reader are tested together.
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "qv.json", game, errors)) << (errors.empty() ? "" : errors[0]);
    std::vector<uint8_t> file;
    ASSERT_TRUE(game.Build(file, errors)) << (errors.empty() ? "" : errors[0]);
    GameData data;
    ASSERT_EQ(data.Open(file.data(), uint32_t(file.size())), GameData::Status::Ok);
    const GameChunk* c = data.Find(ChunkTag("SPRT"));
    ASSERT_NE(c, nullptr);
    std::string error;
    ASSERT_TRUE(Sprite_Load(SpriteChunk {data.Base(), data.Size(), c->body, c->length, {}}, &error)) << error;
    const CSprite* s1 = Sprite_Get(0);
    const VectorItem* item = Vector_Item(s1, 0);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id, 5);
    // The fill triangle and the outline triangle give 6 vertices, and the single fringe edge gives
    // 6 more.
    EXPECT_EQ(item->shape->totalVertexCount, 6 + 6);
    EXPECT_EQ(item->shape->needsTexture, 1);
    const VectorDisplayEntry& e = Vector_Timeline(s1)->frames.at(0).entries.at(0);
    EXPECT_EQ(e.multiply[1], 128);
    EXPECT_EQ(e.add[2], 3);
    // 800 twentieths.
    EXPECT_EQ(s1->width, 40);
    const CSprite* s3 = Sprite_Get(1);
    // Three entries in the frame table, over two stored shapes.
    EXPECT_EQ(s3->frameCount, 3);
    EXPECT_EQ(s3->vectorFrameCount, 2);
    EXPECT_EQ(s3->boundingRadius, 49); // (40, 30) from (1, 1): 48.6 rounds up
    Sprite_FreeTable();
    data.Close();

    // Vector files are not part of the game image; the writer keeps them beside it as pairs of
    // name and bytes. The bytes are a plain kind-1 block that loads directly.
    ASSERT_EQ(game.sideFiles.size(), 1u);
    EXPECT_EQ(game.sideFiles[0].first, "qv.qbs");
    const std::vector<uint8_t>& qbs = game.sideFiles[0].second;
    ASSERT_TRUE(sp->LoadVectorShapes(qbs.data(), qbs.size(), 0, 0));
    EXPECT_EQ(Vector_Item(sp.get(), 0)->id, 5);

    // A cut block refuses the chunk; faults of the description are reported.
    qvgame::GameWriter cut;
    std::string broken = json;
    // Eleven is the length of the text being replaced. Only the first match changes, which is the
    // sprite's description and not the one of the side file.
    broken.replace(broken.find(R"("format": 6)"), 11, R"("format": 6, "truncate": 40)");
    // A cut block is not a fault of the description: reading and building succeed, and the refusal
    // comes from the sprite loader.
    ASSERT_TRUE(qvgame::LoadGameJson(broken, "qv.json", cut, errors)) << (errors.empty() ? "" : errors[0]);
    file.clear();
    ASSERT_TRUE(cut.Build(file, errors));
    ASSERT_EQ(data.Open(file.data(), uint32_t(file.size())), GameData::Status::Ok);
    c = data.Find(ChunkTag("SPRT"));
    EXPECT_FALSE(Sprite_Load(SpriteChunk {data.Base(), data.Size(), c->body, c->length, {}}, &error));
    EXPECT_NE(error.find("vector block"), std::string::npos) << error;
    Sprite_FreeTable();
    data.Close();

    const struct {
        const char* json;
        const char* message;
    } faults[] = {
        {R"({"sprites": [{"kind": 1, "vector": {"shapes": 3}}]})", "sprites[0].vector.shapes: expected an array"},
        {R"({"sprites": [{"kind": 1, "vector": {"colour": 3}}]})", "unknown key \"colour\""},
        {R"({"sprites": [{"kind": 0, "vector": {}}]})", "vector data needs sprite kind 1 or 3"},
        {R"({"vectorFiles": [{"name": "../x.qbs", "vector": {}}]})", "expected a plain file name"},
    };
    for (const auto& f : faults) {
        // A new writer and an empty error list for each fault, so no message of an earlier one can
        // satisfy the search.
        qvgame::GameWriter g;
        errors.clear();
        EXPECT_FALSE(qvgame::LoadGameJson(f.json, "qv.json", g, errors)) << f.json;
        bool found = false;
        // The expected fragment may be in any of the reported errors, since one fault may lead to
        // several.
        for (const std::string& e : errors) found = found || e.find(f.message) != std::string::npos;
        EXPECT_TRUE(found) << f.json << ": " << (errors.empty() ? "no error" : errors[0]);
    }
}

} // namespace
