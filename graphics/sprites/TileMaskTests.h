// Tiles against instances, rectangles, ellipses and lines, one tile at a
// time: the tile's world quad and the matching quad in its tileset
// sprite's mask space (mirrored, flipped or rotated tiles run backwards
// there). The tilemap routines build both quads and call these for each
// non-empty tile. Main thread only.
#pragma once

#include "graphics/sprites/PreciseCollision.h"

// Corners top-left, top-right, bottom-right, bottom-left.
struct TileQuad {
    float x0, y0, x1, y1, x2, y2, x3, y3;
};

// The instance's sprite (info, the frame's mask) against one tile; the tile
// mask null means the tile is solid.
bool Sprite_PreciseCollisionTilemap(const SpriteCollisionInfo& s, const MaskView* mask,
                                    const CollisionRect& instance, float x, float y, float xscale, float yscale,
                                    float angle, const TileQuad& world, const TileQuad& maskQuad,
                                    const MaskView* tileMask, const SpriteCollisionInfo& tileset);
// A rectangle or an ellipse (by its bounding rectangle) against one tile,
// on the tileset's sprite.
bool Sprite_PreciseCollisionTileRect(const SpriteCollisionInfo& tileset, const MaskView* tileMask,
                                     const TileQuad& world, const TileQuad& maskQuad, float left, float top,
                                     float right, float bottom);
bool Sprite_PreciseCollisionTileEllipse(const SpriteCollisionInfo& tileset, const MaskView* tileMask,
                                        const TileQuad& world, const TileQuad& maskQuad, float left, float top,
                                        float right, float bottom);
// A line against a tile without a precise mask (x1 <= x2 from the caller).
bool Tilemap_LineHitsBox(const TileQuad& world, float x1, float y1, float x2, float y2);
// A line, clipped to the tile by the caller, against the tile's mask.
bool Tilemap_LineHitsMask(const SpriteCollisionInfo& tileset, const MaskView* tileMask, const TileQuad& world,
                          const TileQuad& maskQuad, float x1, float y1, float x2, float y2);
