// The convex outline of a sprite frame's opaque pixels, and the builtin
// sprite_get_convex_hull.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/RValue.h"

class CInstance;
class CBitmap32;

struct HullPoint {
    float x, y;
    float angle; // sort key while building
};

// Hull of the pixels with non-zero alpha inside the box (left, top, right,
// bottom; bottom row first) of a 32-bit bitmap, starting at the rightmost
// pixel of the lowest row and running counter-clockwise on screen. With
// maximum > 0, shortest edges are merged at their midpoints until at most
// `maximum` points remain.
std::vector<HullPoint> ConvexHull_OfBitmap(const CBitmap32& bitmap, float left, float top, float right, float bottom,
                                           int32_t maximum);
// The hull of a sprite frame; empty for an index that names no sprite, a
// frame outside the sprite's bitmaps, or a frame without opaque pixels.
// Makes the sprite's CPU bitmaps when it has none.
std::vector<HullPoint> Sprite_ComputeConvexHull(int32_t sprite, int32_t maximum, int32_t frame);

void F_SpriteGetConvexHull(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
