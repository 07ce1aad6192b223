/*
 * Decides whether one tile of a tilemap touches an instance, a rectangle, an ellipse or a line, by
 * sampling points in world space. TileMapping turns a world point into a point of the tileset's
 * mask, and TileSample then asks that mask for the pixel. The area tests visit pixel centres of
 * the overlap between shape and tile and stop at the first hit. The line tests instead walk one
 * step at a time along the line's longer axis. Nothing is kept between calls, and non-finite input
 * ends as no hit.
 */
#include "graphics/sprites/TileMaskTests.h"

#include <algorithm>
#include <cmath>

#include "Platform/Profiler.h"
#include "vm/VMExec.h"

namespace {

// World-to-mask mapping of one tile; invalid for a degenerate or
// non-finite quad.
struct TileMapping {
    // The floats below stay unset while this is false, so callers test it before using Map or
    // InRange.
    bool valid = false;
    float left, top, ax, ay, bx, by, ox, oy;
    float minX, maxX, minY, maxY;

    TileMapping(const TileQuad& w, const TileQuad& m)
    {
        // Top edge and left edge alone give the size, so the world quad is taken as an upright
        // rectangle. The mask quad may be mirrored or turned.
        const float across = w.x1 - w.x0, down = w.y3 - w.y0;
        const float all[] = {w.x0, w.y0, w.x1, w.y1, w.x2, w.y2, w.x3, w.y3,
                             m.x0, m.y0, m.x1, m.y1, m.x2, m.y2, m.x3, m.y3};
        for (float v : all)
            if (!std::isfinite(v)) return;
        // Both lengths are divisors below.
        if (across == 0 || down == 0) return;
        left = w.x0;
        top = w.y0;
        ox = m.x0;
        oy = m.y0;
        // Mask movement for one world unit to the right (ax, ay) and one down (bx, by). For a
        // mirrored tile with world x from 64 to 96 and mask x from 32 to 0, ax is -1, so world X
        // 64.5 maps to 0.5 short of 32, which is 31.5.
        ax = (m.x1 - m.x0) / across;
        ay = (m.y1 - m.y0) / across;
        bx = (m.x3 - m.x0) / down;
        by = (m.y3 - m.y0) / down;
        // Three corners are enough: the first and third are opposite each other and so span the
        // rectangle in either direction, whichever way the tile is turned.
        minX = std::min({m.x0, m.x1, m.x2});
        maxX = std::max({m.x0, m.x1, m.x2});
        minY = std::min({m.y0, m.y1, m.y2});
        maxY = std::max({m.y0, m.y1, m.y2});
        valid = true;
    }
    void Map(float X, float Y, float* mx, float* my) const
    {
        *mx = ox + (X - left) * ax + (Y - top) * bx;
        *my = oy + (X - left) * ay + (Y - top) * by;
    }
    // Half-open, so a point on the far edge belongs to the neighbouring tile's pixels and not to
    // this one's.
    bool InRange(float mx, float my) const { return mx >= minX && mx < maxX && my >= minY && my < maxY; }
};

struct Grid {
    int32_t x0, x1, y0, y1;
};

// Pixel-centre grid over the overlap of two rectangles; false for NaN.
bool MakeGrid(float l1, float t1, float r1, float b1, float l2, float t2, float r2, float b2, Grid* g)
{
    // Rectangles that do not overlap give x0 >= x1 or y0 >= y1; that still returns true, and the
    // callers' loops then run zero times.
    return Collision_GridFloor(std::max(l1, l2), &g->x0) && Collision_GridCeil(std::min(r1, r2), &g->x1) &&
           Collision_GridFloor(std::max(t1, t2), &g->y0) && Collision_GridCeil(std::min(b1, b2), &g->y1);
}

// The tile is drawn from the mask at its own size, hence the scale of 1 by 1; the world scaling is
// already in the mapping.
bool TileSample(const SpriteCollisionInfo& tileset, const MaskView* tileMask, const TileMapping& map, float X,
                float Y)
{
    float mx, my;
    map.Map(X, Y, &mx, &my);
    return map.InRange(mx, my) && Sprite_MaskPixelTest(tileset, mx, my, tileMask, 1, 1, false);
}

// Shared by the rectangle and ellipse tests. The grid alone bounds a rectangle, while an ellipse
// also has to reject the corners of its bounding rectangle.
bool TileShape(const SpriteCollisionInfo& tileset, const MaskView* tileMask, const TileQuad& world,
               const TileQuad& maskQuad, float left, float top, float right, float bottom, bool ellipse)
{
    const TileMapping map(world, maskQuad);
    if (!map.valid) return false;
    Grid g;
    if (!MakeGrid(left, top, right, bottom, world.x0, world.y0, world.x2, world.y2, &g)) return false;
    const float cx = (left + right) / 2, cy = (top + bottom) / 2;
    const float rx = (right - left) / 2, ry = (bottom - top) / 2;
    for (int32_t i = g.x0; i < g.x1; ++i) {
        const float X = float(i) + 0.5f;
        for (int32_t j = g.y0; j < g.y1; ++j) {
            const float Y = float(j) + 0.5f;
            if (ellipse) {
                const float u = (X - cx) / rx, v = (Y - cy) / ry;
                // Written as a negated comparison so that NaN from a zero radius is skipped too.
                // For a 10 by 10 box at 0, pixel (0, 0) gives u = v = -0.9 and a sum of 1.62, so
                // it is outside; pixel (0, 5) gives 0.81 + 0.01 and is inside.
                if (!(u * u + v * v <= 1.0f)) continue;
            }
            if (TileSample(tileset, tileMask, map, X, Y)) return true;
        }
    }
    return false;
}

} // namespace

bool Sprite_PreciseCollisionTilemap(const SpriteCollisionInfo& s, const MaskView* mask,
                                    const CollisionRect& instance, float x, float y, float xscale, float yscale,
                                    float angle, const TileQuad& world, const TileQuad& maskQuad,
                                    const MaskView* tileMask, const SpriteCollisionInfo& tileset)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_PRECISE_COLLISION);
    // The scales are inverted below, so zero has to be refused here along with non-finite values.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(angle) || !std::isfinite(xscale) ||
        !std::isfinite(yscale) || xscale == 0 || yscale == 0)
        return false;
    const TileMapping map(world, maskQuad);
    if (!map.valid) return false;
    const float eps = float(g_CompareEpsilon);
    // Angles within the compare epsilon count as upright and take the cheaper branch without sine
    // and cosine.
    const bool rotated = !(angle >= -eps && angle <= eps);
    CollisionRect bounds = Collision_LocalBounds(s);
    if (s.collisionKind == 1) {
        // For this collision kind the local bounds are cut to the sprite's own area, so no sample
        // reaches past its width or height.
        bounds.left = std::max(bounds.left, 0.0f);
        bounds.top = std::max(bounds.top, 0.0f);
        bounds.right = std::min(bounds.right, float(s.width));
        bounds.bottom = std::min(bounds.bottom, float(s.height));
    }
    Grid g;
    if (!MakeGrid(instance.left, instance.top, instance.right, instance.bottom, world.x0, world.y0, world.x2,
                  world.y2, &g))
        return false;
    const float inverseX = 1.0f / xscale, inverseY = 1.0f / yscale;
    const float t = Collision_Radians(angle);
    const float sinA = rotated ? std::sin(t) : 0.0f, cosA = rotated ? std::cos(t) : 1.0f;
    for (int32_t i = g.x0; i < g.x1; ++i) {
        const float X = float(i) + 0.5f, dx = X - x;
        for (int32_t j = g.y0; j < g.y1; ++j) {
            const float Y = float(j) + 0.5f, dy = Y - y;
            float lx, ly;
            if (rotated) {
                // Undoes the instance's transform in reverse order: the offset from its position
                // is rotated back, divided by the scale and moved by the origin, giving a point in
                // sprite pixels.
                lx = (dx * cosA - dy * sinA) * inverseX + s.originX;
                ly = (dx * sinA + dy * cosA) * inverseY + s.originY;
                if (!(lx >= bounds.left && lx < bounds.right && ly >= bounds.top && ly < bounds.bottom)) continue;
            } else {
                lx = dx * inverseX + s.originX;
                ly = dy * inverseY + s.originY;
                if (!(lx >= bounds.left && lx < bounds.right)) continue;
                if (mask != nullptr && !(ly >= bounds.top && ly < bounds.bottom)) continue;
            }
            if (!Sprite_MaskPixelTest(s, lx, ly, mask, xscale, yscale, false)) continue;
            // The instance's pixel is already known to be set, and a solid tile covers the whole
            // grid, so this is a hit.
            if (tileMask == nullptr) return true;
            if (TileSample(tileset, tileMask, map, X, Y)) return true;
        }
    }
    return false;
}

bool Sprite_PreciseCollisionTileRect(const SpriteCollisionInfo& tileset, const MaskView* tileMask,
                                     const TileQuad& world, const TileQuad& maskQuad, float left, float top,
                                     float right, float bottom)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_PRECISE_COLLISION);
    return TileShape(tileset, tileMask, world, maskQuad, left, top, right, bottom, false);
}

bool Sprite_PreciseCollisionTileEllipse(const SpriteCollisionInfo& tileset, const MaskView* tileMask,
                                        const TileQuad& world, const TileQuad& maskQuad, float left, float top,
                                        float right, float bottom)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_PRECISE_COLLISION);
    return TileShape(tileset, tileMask, world, maskQuad, left, top, right, bottom, true);
}

namespace {

// Bounds the walks to 65535 steps and keeps the float to int casts in range. NaN would pass
// through ClampWalk, so callers rule it out first.
constexpr float kWalkLimit = 32767.0f;
float ClampWalk(float v) { return v < -kWalkLimit ? -kWalkLimit : (v > kWalkLimit ? kWalkLimit : v); }

bool AllFinite(std::initializer_list<float> values)
{
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

} // namespace

bool Tilemap_LineHitsBox(const TileQuad& w, float x1, float y1, float x2, float y2)
{
    if (!AllFinite({w.x0, w.y0, w.x2, w.y2, x1, y1, x2, y2})) return false;
    const float left = w.x0, top = w.y0, right = w.x2, bottom = w.y2;
    // A line of no length has no slope; it is tested as a point, half-open like a pixel.
    if (x1 == x2 && y1 == y2) return left <= x1 && x1 < right && top <= y2 && y2 < bottom;
    if (std::fabs(x2 - x1) >= std::fabs(y2 - y1)) {
        // The longer axis is the divisor, and since the ends differ it cannot be zero. There is no
        // swap here because the caller delivers x1 <= x2.
        const float slope = (y2 - y1) / (x2 - x1);
        int32_t X = int32_t(ClampWalk(std::max(left, x1)));
        const int32_t end = int32_t(ClampWalk(std::min(right, x2)));
        // The line's height at the truncated start column. From (0, 0) to (10, 5) with the box
        // starting at 4, the walk begins at X = 4, y = 2. Truncation can land left of the box, so
        // the loop tests the column again.
        float y = y1 + (float(X) - x1) * slope;
        for (; X <= end; ++X, y += slope)
            if (float(X) >= left && float(X) <= right && y >= top && y <= bottom) return true;
        return false;
    }
    if (y1 > y2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    const float inverse = (x2 - x1) / (y2 - y1);
    int32_t Y = int32_t(ClampWalk(std::max(top, y1)));
    const int32_t end = int32_t(ClampWalk(std::min(bottom, y2)));
    float x = x1 + (float(Y) - y1) * inverse;
    for (; Y <= end; ++Y, x += inverse)
        if (x >= left && x <= right && float(Y) >= top && float(Y) <= bottom) return true;
    return false;
}

bool Tilemap_LineHitsMask(const SpriteCollisionInfo& tileset, const MaskView* tileMask, const TileQuad& world,
                          const TileQuad& maskQuad, float x1, float y1, float x2, float y2)
{
    const TileMapping map(world, maskQuad);
    if (!map.valid || !AllFinite({x1, y1, x2, y2})) return false;
    const float left = world.x0, top = world.y0, right = world.x2, bottom = world.y2;
    // Closed range here; an index at the range's maximum reads the last pixel.
    auto test = [&](float X, float Y) {
        float mx, my;
        map.Map(X, Y, &mx, &my);
        if (!(mx >= map.minX && mx <= map.maxX && my >= map.minY && my <= map.maxY)) return false;
        int32_t ix = int32_t(ClampWalk(mx)), iy = int32_t(ClampWalk(my));
        if (ix == int32_t(ClampWalk(map.maxX))) ix = int32_t(ClampWalk(map.maxX - 1));
        if (iy == int32_t(ClampWalk(map.maxY))) iy = int32_t(ClampWalk(map.maxY - 1));
        return Sprite_MaskPixelTest(tileset, float(ix), float(iy), tileMask, 1, 1, false);
    };
    if (x1 == x2 && y1 == y2) return test(x2, y2);
    if (std::fabs(x2 - x1) >= std::fabs(y2 - y1)) {
        // Unlike the box test, this one orders the ends itself, so either direction works.
        if (x1 > x2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        const float slope = (y2 - y1) / (x2 - x1);
        int32_t i = int32_t(ClampWalk(std::max(left, x1)));
        const int32_t end = int32_t(ClampWalk(std::min(right, x2)));
        float y = y1 + (float(i) - x1) * slope;
        for (; i <= end; ++i, y += slope)
            if (test(float(i), y)) return true;
        return false;
    }
    if (y1 > y2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    const float inverse = (x2 - x1) / (y2 - y1);
    const float end = ClampWalk(std::min(bottom, y2));
    // Steps in float from the unrounded start, for example 10.25, 11.25, 12.25. The clamp keeps Y
    // small enough that adding 1 changes it, so the loop ends.
    for (float Y = ClampWalk(std::max(top, y1)); Y <= end; Y += 1.0f)
        if (test(x1 + (Y - y1) * inverse, Y)) return true;
    return false;
}
