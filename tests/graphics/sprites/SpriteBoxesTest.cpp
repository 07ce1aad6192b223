// Boxes and masks on sprite records: automatic boxes from frame bitmaps,
// sprite_collision_mask on a sprite's own frames and on a game-data sprite,
// masks that keep the box they were made for, and the sprite-level precise
// tests.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "Platform/MemoryManager.h"
#include "graphics/device/Bitmap.h"
#include "graphics/sprites/PreciseCollision.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/vector/VectorData.h"

namespace {

// A frame bitmap with an opaque rectangle [l, r] x [t, b].
CBitmap32* Frame(int w, int h, int l, int t, int r, int b)
{
    auto* bm = new CBitmap32();
    bm->pixels = static_cast<uint32_t*>(MemoryManager::Alloc(uint64_t(w) * h * 4, __FILE__, __LINE__, true));
    bm->width = w;
    bm->height = h;
    bm->byteSize = uint32_t(w * h * 4);
    bm->valid = true;
    for (int y = t; y <= b; ++y)
        for (int x = l; x <= r; ++x) bm->pixels[y * w + x] = 0xFF336699u;
    return bm;
}

void GiveBitmaps(CSprite& s, std::initializer_list<CBitmap32*> frames)
{
    s.bitmapCount = int32_t(frames.size());
    s.bitmaps = new CBitmap32*[frames.size()];
    int i = 0;
    for (CBitmap32* f : frames) s.bitmaps[i++] = f;
    s.frameCount = s.bitmapCount;
}

TEST(SpriteBoxes, AutomaticFullAndManualBoxes)
{
    CSprite s;
    s.width = s.height = 32;
    GiveBitmaps(s, {Frame(32, 32, 4, 10, 20, 30), Frame(32, 32, 10, 2, 27, 12)});
    s.ComputeBoundingBox();
    EXPECT_EQ(s.bboxLeft, 4);
    EXPECT_EQ(s.bboxTop, 2);
    EXPECT_EQ(s.bboxRight, 27);
    EXPECT_EQ(s.bboxBottom, 30);
    EXPECT_GT(s.boundingRadius, 0);
    s.bboxMode = 1;
    s.ComputeBoundingBox();
    EXPECT_EQ(s.bboxRight, 31);
    EXPECT_EQ(s.bboxBottom, 31);
    // Manual: kept by ComputeBoundingBox; SetBoundingBox rebuilds the masks
    // from the bitmaps over the new box.
    s.bboxMode = 2;
    const float box[4] = {4, 10, 11, 13};
    s.SetBoundingBox(box);
    s.ComputeBoundingBox();
    EXPECT_EQ(s.bboxRight, 11);
    ASSERT_EQ(s.generatedMaskCount, 2);
    EXPECT_EQ(s.generatedMasks[0].size, 4); // 8 columns, 4 rows
    EXPECT_EQ(s.generatedMasks[0].data[0], 0xFF);
    // Frame 1 is opaque from column 10 and down to row 12: columns 10 and 11
    // of rows 10-12 are the last two bits of each row.
    EXPECT_EQ(s.generatedMasks[1].data[0], 0x03);
    EXPECT_EQ(s.generatedMasks[1].data[2], 0x03);
    EXPECT_EQ(s.generatedMasks[1].data[3], 0x00);
    // No frames: (0, 0, 0, 0).
    CSprite empty;
    empty.width = empty.height = 16;
    empty.bboxMode = 1;
    empty.ComputeBoundingBox();
    EXPECT_EQ(empty.bboxRight, 0);
}

TEST(SpriteBoxes, VectorSpritesTakeTheirBoxFromTheirBounds)
{
    // Kind 1: the timeline's bounds, whatever the mode.
    for (int32_t mode : {0, 1}) {
        CSprite s;
        s.kind = kSpriteVector;
        s.width = s.height = 40;
        s.frameCount = 1;
        s.bboxMode = mode;
        auto* t = new VectorTimeline;
        t->left = -3.5f, t->right = 20.25f, t->top = 2, t->bottom = 31;
        s.vectorHeader = t;
        s.ComputeBoundingBox();
        EXPECT_EQ(s.bboxLeft, -3.5f);
        EXPECT_EQ(s.bboxTop, 2);
        EXPECT_EQ(s.bboxRight, 20.25f);
        EXPECT_EQ(s.bboxBottom, 31);
    }
    // Kind 3: the union of its shapes' bounds.
    CSprite s;
    s.kind = kSpriteVectorFrames;
    s.width = s.height = 40;
    s.frameCount = 2;
    const float bounds[2][4] = {{4, 10, 6, 12}, {-2, 8, 7, 30}};   // left, right, top, bottom
    auto** shapes = new VectorShape*[2];
    for (int i = 0; i < 2; ++i) {
        shapes[i] = new VectorShape;
        shapes[i]->left = bounds[i][0], shapes[i]->right = bounds[i][1];
        shapes[i]->top = bounds[i][2], shapes[i]->bottom = bounds[i][3];
    }
    s.vectorFrames = shapes;
    s.vectorFrameCount = 2;
    s.vectorFrameExtra = new int32_t[2]{0, 1};
    s.ComputeBoundingBox();
    EXPECT_EQ(s.bboxLeft, -2);
    EXPECT_EQ(s.bboxTop, 6);
    EXPECT_EQ(s.bboxRight, 10);
    EXPECT_EQ(s.bboxBottom, 30);
    // Manual mode keeps the box.
    s.bboxMode = 2;
    s.bboxLeft = 1;
    s.ComputeBoundingBox();
    EXPECT_EQ(s.bboxLeft, 1);
}

// Kind 2: the skeleton service measures the box (still y-up before any
// skeleton draw, so top and bottom change sign); when it measures nothing,
// or in manual mode, the box stays.
TEST(SpriteBoxes, SkeletonSpritesAskTheSkeletonServiceForTheirBox)
{
    CSprite s;
    s.kind = kSpriteSkeleton;
    s.width = s.height = 64;
    s.frameCount = 2147483647;
    s.transparent = 1;
    s.bboxMode = 0;
    s.bboxLeft = 1, s.bboxTop = 2, s.bboxRight = 3, s.bboxBottom = 4;
    s.ComputeBoundingBox(); // automatic mode on a transparent sprite: no measure
    EXPECT_EQ(s.bboxRight, 3);
    s.bboxMode = 1;
    s.ComputeBoundingBox(); // nothing measured
    EXPECT_EQ(s.bboxLeft, 1);
    EXPECT_EQ(s.bboxBottom, 4);
    const float measured[4] = {-10, -30, 12, 5};
    SkeletonStandIn_SetBounds(measured);
    s.ComputeBoundingBox();
    EXPECT_EQ(s.bboxLeft, -10);
    EXPECT_EQ(s.bboxTop, 30);
    EXPECT_EQ(s.bboxRight, 12);
    EXPECT_EQ(s.bboxBottom, -5);
    s.bboxMode = 2;
    s.bboxLeft = 7;
    s.ComputeBoundingBox();
    EXPECT_EQ(s.bboxLeft, 7);
    SkeletonStandIn_SetBounds(nullptr);
}

TEST(SpriteBoxes, CollisionMaskOnOwnFramesAndOnGameDataSprites)
{
    CSprite s;
    s.width = s.height = 64;
    GiveBitmaps(s, {Frame(64, 64, 0, 0, 63, 63)});
    const float wide[4] = {-5, -5, 100, 100};
    s.SetCollisionMask(true, 2, wide, 0, 0);
    EXPECT_EQ(s.bboxLeft, 0);
    EXPECT_EQ(s.bboxRight, 63);
    EXPECT_EQ(s.bboxBottom, 63);
    ASSERT_EQ(s.generatedMaskCount, 1);
    EXPECT_EQ(s.generatedMasks[0].size, 8 * 64);
    s.SetCollisionMask(true, 2, wide, 2, 0);
    EXPECT_EQ(s.bboxLeft, -5);
    EXPECT_EQ(s.bboxRight, 100);
    EXPECT_EQ(s.generatedMasks[0].size, 14 * 106);
    // Tolerance 255: nothing passes.
    s.SetCollisionMask(true, 1, wide, 0, 255u << 24);
    for (int i = 0; i < s.generatedMasks[0].size; ++i) ASSERT_EQ(s.generatedMasks[0].data[i], 0);
    // A game-data sprite (shared page entries) only drops its generated masks.
    TPE* pages[1] = {nullptr};
    s.framePages = pages;
    s.ownsPages = 0;
    s.SetCollisionMask(true, 2, wide, 2, 0);
    EXPECT_EQ(s.generatedMaskCount, 0);
    EXPECT_EQ(s.bboxRight, 63) << "the box stays";
    s.framePages = nullptr;
}

TEST(SpriteBoxes, AutomaticCollisionMaskTrimsOwnPageEntries)
{
    CSprite s;
    s.width = s.height = 16;
    GiveBitmaps(s, {Frame(16, 16, 3, 5, 9, 6), Frame(16, 16, 0, 0, -1, -1)});
    // Own entries: page (40, 20), untrimmed 16 x 16.
    s.framePages = new TPE*[2];
    int16_t fields[2][11];
    for (int j = 0; j < 2; ++j) {
        const int16_t f[11] = {40, 20, 16, 16, 0, 0, 16, 16, 16, 16, 0};
        memcpy(fields[j], f, sizeof f);
        s.framePages[j] = reinterpret_cast<TPE*>(fields[j]);
    }
    s.framePageCount = s.ownedPageCount = 2;
    s.ownsPages = 1;
    const float none[4] = {0, 0, 0, 0};
    for (int round = 0; round < 2; ++round) { // twice: the same place
        s.SetCollisionMask(true, 0, none, 0, 0);
        const int16_t* a = fields[0];
        EXPECT_EQ(a[0], 43);
        EXPECT_EQ(a[1], 25);
        EXPECT_EQ(a[2], 7);
        EXPECT_EQ(a[3], 2);
        EXPECT_EQ(a[4], 3);
        EXPECT_EQ(a[5], 5);
        EXPECT_EQ(a[6], 7);
        EXPECT_EQ(a[7], 2);
        // The empty frame keeps its page place with a 1 x 1 crop.
        const int16_t* e = fields[1];
        EXPECT_EQ(e[0], 40);
        EXPECT_EQ(e[4], 0);
        EXPECT_EQ(e[6], 1);
        EXPECT_EQ(e[7], 1);
    }
    EXPECT_EQ(s.bboxLeft, 3);
    EXPECT_EQ(s.bboxBottom, 6);
    delete[] s.framePages;
    s.framePages = nullptr;
    s.framePageCount = s.ownedPageCount = 0;
    s.ownsPages = 0;
}

TEST(SpriteBoxes, StoredMasksKeepTheirBoxWhenTheSpriteBoxChanges)
{
    // An 8 x 8 stored mask (one byte a row, exactly sized so that a read past
    // it is caught), all solid.
    std::unique_ptr<uint8_t[]> stored(new uint8_t[8]);
    memset(stored.get(), 0xFF, 8);
    CSprite s;
    s.width = s.height = 64;
    s.frameCount = 1;
    s.bboxRight = s.bboxBottom = 7;
    s.fileMasks = stored.get();
    s.fileMaskCount = 1;
    s.fileMaskBox[2] = s.fileMaskBox[3] = 7;
    // sprite_set_bbox to the full image: no bitmaps, no masks rebuilt.
    s.bboxMode = 2;
    const float full[4] = {0, 0, 63, 63};
    s.SetBoundingBox(full);
    EXPECT_EQ(s.bboxRight, 63);
    const CollisionRect inst {0, 0, 64, 64};
    EXPECT_TRUE(s.PreciseCollisionPoint(0, 0, 0, 1, 1, 0, 7.5f, 7.5f));
    EXPECT_FALSE(s.PreciseCollisionPoint(0, 0, 0, 1, 1, 0, 40.5f, 60.5f));
    EXPECT_FALSE(s.PreciseCollisionRectangle(0, inst, 0, 0, 1, 1, 0, CollisionRect {8, 8, 64, 64}));
    EXPECT_TRUE(s.PreciseCollisionRectangle(0, inst, 0, 0, 1, 1, 0, CollisionRect {0, 0, 64, 64}));
    EXPECT_FALSE(s.PreciseCollisionRectangleInt(0, inst, 0, 0, 1, 1, 0, CollisionRect {8, 8, 63, 63}));
    EXPECT_FALSE(s.PreciseCollisionLine(0, inst, 0, 0, 1, 1, 0, 10, 10, 60, 63));
    s.fileMasks = nullptr;
    s.fileMaskCount = 0;
}

TEST(SpriteBoxes, RotatedBoxFollowsTheWholePixelOption)
{
    CSprite s;
    s.width = s.height = 16;
    s.bboxLeft = 2;
    s.bboxRight = 9;
    s.bboxBottom = 15;
    s.originX = 4;
    g_CollisionWholePixel = false;
    const CollisionRect a = s.ComputeRotatedBBox(1, 1);
    g_CollisionWholePixel = true;
    const CollisionRect b = s.ComputeRotatedBBox(1, 1);
    g_CollisionWholePixel = false;
    EXPECT_EQ(a.left, -2);
    EXPECT_EQ(a.right, 6);
    EXPECT_EQ(b.right, 5);
    EXPECT_EQ(b.bottom, a.bottom - 1);
}

} // namespace
