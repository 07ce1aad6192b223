// Tiles of a tilemap against rectangles, ellipses, lines and instances,
// mirrored tiles included.
#include <gtest/gtest.h>

#include <cmath>

#include "graphics/sprites/TileMaskTests.h"

namespace {

// A 16 x 16 tileset sprite whose mask has only its left column solid.
struct Tileset {
    SpriteCollisionInfo info;
    GeneratedMask mask;
    MaskView view;
    explicit Tileset(uint8_t firstByte, uint8_t secondByte = 0)
    {
        info.width = info.height = 16;
        info.bbox = MaskBox {0, 0, 15, 15};
        info.frameCount = 1;
        mask.box = info.bbox;
        for (int r = 0; r < 16; ++r) {
            mask.bytes.push_back(firstByte);
            mask.bytes.push_back(secondByte);
        }
        view = mask.View();
    }
};

// The tile at world (32, 16), 16 x 16; mask quad straight or mirrored.
const TileQuad kWorld {32, 16, 48, 16, 48, 32, 32, 32};
const TileQuad kStraight {0, 0, 16, 0, 16, 16, 0, 16};
const TileQuad kMirrored {16, 0, 0, 0, 0, 16, 16, 16};

TEST(TileMaskTests, MirroredTilesSampleTheMaskBackwards)
{
    Tileset t(0x80); // mask column 0
    // Straight: the solid column is the tile's left column (world x 32).
    EXPECT_TRUE(Sprite_PreciseCollisionTileRect(t.info, &t.view, kWorld, kStraight, 32, 16, 33, 32));
    EXPECT_FALSE(Sprite_PreciseCollisionTileRect(t.info, &t.view, kWorld, kStraight, 47, 16, 48, 32));
    // Mirrored: it is the right column (world x 47); the range still spans 0-16.
    EXPECT_FALSE(Sprite_PreciseCollisionTileRect(t.info, &t.view, kWorld, kMirrored, 32, 16, 33, 32));
    EXPECT_TRUE(Sprite_PreciseCollisionTileRect(t.info, &t.view, kWorld, kMirrored, 47, 16, 48, 32));
    // Lines across the tile: straight finds column 0 only at the left edge.
    EXPECT_TRUE(Tilemap_LineHitsMask(t.info, &t.view, kWorld, kStraight, 32, 20, 32, 30));
    EXPECT_FALSE(Tilemap_LineHitsMask(t.info, &t.view, kWorld, kStraight, 40, 20, 40, 30));
    EXPECT_TRUE(Tilemap_LineHitsMask(t.info, &t.view, kWorld, kMirrored, 47.5f, 20, 47.5f, 30));
    // The closed range: mask x 16 (world x 32 mirrored) reads the last column.
    Tileset last(0, 0x01);
    EXPECT_TRUE(Tilemap_LineHitsMask(last.info, &last.view, kWorld, kStraight, 48, 24, 48, 24));
    EXPECT_TRUE(Tilemap_LineHitsMask(last.info, &last.view, kWorld, kMirrored, 32, 24, 32, 24));
}

TEST(TileMaskTests, EmptyAndFullMasksAndEllipses)
{
    Tileset empty(0, 0), full(0xFF, 0xFF);
    EXPECT_FALSE(Sprite_PreciseCollisionTileRect(empty.info, &empty.view, kWorld, kStraight, 0, 0, 100, 100));
    // Full: a hit once the rectangle holds one pixel centre of the tile.
    EXPECT_TRUE(Sprite_PreciseCollisionTileRect(full.info, &full.view, kWorld, kStraight, 32.4f, 16.4f, 32.6f, 16.6f));
    // The grid starts at the floor of the overlap's left edge: a rectangle
    // ending at 31.9 samples nothing of the tile, one ending at 32.1 samples
    // the centre 32.5.
    EXPECT_FALSE(Sprite_PreciseCollisionTileRect(full.info, &full.view, kWorld, kStraight, 20, 16, 31.9f, 32));
    EXPECT_TRUE(Sprite_PreciseCollisionTileRect(full.info, &full.view, kWorld, kStraight, 20, 16, 32.1f, 32));
    EXPECT_FALSE(Sprite_PreciseCollisionTileRect(full.info, &full.view, kWorld, kStraight, 48, 16, 60, 32));
    // Ellipse: the corners of its rectangle are outside it.
    EXPECT_FALSE(Sprite_PreciseCollisionTileEllipse(full.info, &full.view, kWorld, kStraight, 20, 4, 34, 18));
    EXPECT_TRUE(Sprite_PreciseCollisionTileEllipse(full.info, &full.view, kWorld, kStraight, 26, 10, 40, 24));
    // Degenerate quads answer no.
    const TileQuad flat {32, 16, 32, 16, 32, 16, 32, 16};
    EXPECT_FALSE(Sprite_PreciseCollisionTileRect(full.info, &full.view, flat, kStraight, 0, 0, 100, 100));
}

TEST(TileMaskTests, LineAgainstTheBoxOfATile)
{
    // Equal endpoints: left and top edges in, right and bottom out.
    EXPECT_TRUE(Tilemap_LineHitsBox(kWorld, 32, 16, 32, 16));
    EXPECT_FALSE(Tilemap_LineHitsBox(kWorld, 48, 20, 48, 20));
    EXPECT_FALSE(Tilemap_LineHitsBox(kWorld, 40, 32, 40, 32));
    EXPECT_TRUE(Tilemap_LineHitsBox(kWorld, 0, 0, 100, 50));   // shallow, crosses
    EXPECT_FALSE(Tilemap_LineHitsBox(kWorld, 0, 0, 100, 10));  // passes above
    EXPECT_TRUE(Tilemap_LineHitsBox(kWorld, 40, 100, 40, 0));  // steep, reversed
    EXPECT_FALSE(Tilemap_LineHitsBox(kWorld, 20, 100, 30, 0)); // steep, to the left
    EXPECT_FALSE(Tilemap_LineHitsBox(kWorld, 0, NAN, 100, 50));
    EXPECT_TRUE(Tilemap_LineHitsBox(kWorld, -1e30f, 20, 1e30f, 20.5f)); // huge ends walk only the tile
}

TEST(TileMaskTests, InstancesAgainstTiles)
{
    // An instance without a mask, box (0,0)-(40,40), sprite box 0-7 at (30, 20):
    // hits a tile without a mask where a pixel centre of the overlap is
    // inside its local bounds.
    SpriteCollisionInfo s;
    s.width = s.height = 8;
    s.bbox = MaskBox {0, 0, 7, 7};
    s.frameCount = 1;
    const CollisionRect inst {30, 20, 38, 28};
    Tileset t(0x80);
    EXPECT_TRUE(Sprite_PreciseCollisionTilemap(s, nullptr, inst, 30, 20, 1, 1, 0, kWorld, kStraight, nullptr, t.info));
    // Moved so its local bounds end before the tile (x 24-32): no centre inside both.
    EXPECT_FALSE(Sprite_PreciseCollisionTilemap(s, nullptr, CollisionRect {24, 20, 32, 28}, 24, 20, 1, 1, 0, kWorld,
                                                kStraight, nullptr, t.info));
    // With the tile's mask: its solid column x 32 lies under the instance.
    EXPECT_TRUE(
        Sprite_PreciseCollisionTilemap(s, nullptr, inst, 30, 20, 1, 1, 0, kWorld, kStraight, &t.view, t.info));
    // Mirrored tile: solid column at x 47, outside the instance.
    EXPECT_FALSE(
        Sprite_PreciseCollisionTilemap(s, nullptr, inst, 30, 20, 1, 1, 0, kWorld, kMirrored, &t.view, t.info));
    // Rotated 90 degrees about its origin the instance covers y (p - 8, p]
    // instead of [p, p + 8): at (32, 16) it ends where the tile begins.
    const CollisionRect wide {20, 4, 44, 40};
    EXPECT_TRUE(
        Sprite_PreciseCollisionTilemap(s, nullptr, wide, 32, 16, 1, 1, 0, kWorld, kStraight, &t.view, t.info));
    EXPECT_FALSE(
        Sprite_PreciseCollisionTilemap(s, nullptr, wide, 32, 16, 1, 1, 90, kWorld, kStraight, &t.view, t.info));
    EXPECT_TRUE(
        Sprite_PreciseCollisionTilemap(s, nullptr, wide, 32, 24, 1, 1, 90, kWorld, kStraight, &t.view, t.info));
    // Scale 0 or NaN: no.
    EXPECT_FALSE(Sprite_PreciseCollisionTilemap(s, nullptr, inst, 30, 20, 0, 1, 0, kWorld, kStraight, nullptr, t.info));
    EXPECT_FALSE(
        Sprite_PreciseCollisionTilemap(s, nullptr, inst, NAN, 20, 1, 1, 0, kWorld, kStraight, nullptr, t.info));
}

} // namespace
