// Pixel-precise collision of a sprite's mask with points, rectangles,
// ellipses and lines, in world space through an instance's position, scales
// and angle; and the instance-local box of a scaled sprite. The float tests
// sample pixel centres; the integer twins serve the whole-pixel collision
// option. Main thread only.
#pragma once

#include <cstdint>

#include "graphics/sprites/SpriteMasks.h"

// The nine-slice layout the tests map through (borders and tile modes:
// left edge, top edge, right edge, bottom edge, centre).
struct NineSliceGeometry {
    bool enabled = false;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    int32_t tileModes[5] = {0, 0, 0, 0, 0};
};

// What the tests read of a sprite.
struct SpriteCollisionInfo {
    int32_t width = 1, height = 1;
    float originX = 0, originY = 0;
    MaskBox bbox;
    int32_t frameCount = 0;
    int32_t collisionKind = 1; // 1 precise
    const NineSliceGeometry* nineSlice = nullptr;

    bool NineSliceOn() const { return nineSlice != nullptr && nineSlice->enabled; }
};

struct CollisionRect {
    float left = 0, top = 0, right = 0, bottom = 0;
};

// Whether the instance collision routines use whole pixels (bit 27 of the
// game's option flags); set when the options are read.
extern bool g_CollisionWholePixel;

// One mask pixel at local (x, y); true without a mask. The scales serve the
// nine-slice mapping only. floorFirst floors before truncating.
bool Sprite_MaskPixelTest(const SpriteCollisionInfo& s, float x, float y, const MaskView* mask, float xscale,
                          float yscale, bool floorFirst);

bool Sprite_PreciseCollisionPoint(const SpriteCollisionInfo& s, const MaskView* mask, int32_t x, int32_t y,
                                  float xscale, float yscale, float angle, float px, float py);
bool Sprite_PreciseCollisionRectangle(const SpriteCollisionInfo& s, const MaskView* mask,
                                      const CollisionRect& instance, float x, float y, float xscale, float yscale,
                                      float angle, const CollisionRect& rect);
bool Sprite_PreciseCollisionRectangleInt(const SpriteCollisionInfo& s, const MaskView* mask,
                                         const CollisionRect& instance, int32_t x, int32_t y, float xscale,
                                         float yscale, float angle, const CollisionRect& rect);
bool Sprite_PreciseCollisionEllipse(const SpriteCollisionInfo& s, const MaskView* mask,
                                    const CollisionRect& instance, int32_t x, int32_t y, float xscale, float yscale,
                                    float angle, const CollisionRect& ellipse);
bool Sprite_PreciseCollisionLine(const SpriteCollisionInfo& s, const MaskView* mask, const CollisionRect& instance,
                                 float x, float y, float xscale, float yscale, float angle, float x1, float y1,
                                 float x2, float y2);
bool Sprite_PreciseCollisionLineInt(const SpriteCollisionInfo& s, const MaskView* mask,
                                    const CollisionRect& instance, int32_t x, int32_t y, float xscale, float yscale,
                                    float angle, int32_t x1, int32_t y1, int32_t x2, int32_t y2);
// The box relative to the instance position, before rotation; right and
// bottom one smaller under the whole-pixel option.
CollisionRect Sprite_ComputeRotatedBBox(const SpriteCollisionInfo& s, float xscale, float yscale, bool wholePixel);

// Shared with the tile tests: floor and ceiling of the sample grid
// ((int)(v + 32768) - 32768 and 32768 - (int)(32768 - v)), on values clamped
// into the range where those hold; false for NaN.
bool Collision_GridFloor(float v, int32_t* out);
bool Collision_GridCeil(float v, int32_t* out);
// Local coordinates of a world offset (dx, dy).
void Collision_Rotated(const SpriteCollisionInfo& s, float dx, float dy, float sinA, float cosA, float xscale,
                       float yscale, float* lx, float* ly);
// The single-precision angle in radians of an angle in degrees.
inline float Collision_Radians(float degrees) { return degrees * 3.1415927f / 180.0f; }
// Local bounds of the sprite (half-open).
CollisionRect Collision_LocalBounds(const SpriteCollisionInfo& s);
