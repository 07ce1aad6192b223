/*
 * Tests a point, rectangle, ellipse or line in world space against the set bits of a sprite's
 * mask. Each walking test cuts its loop to the overlap of the instance box and the shape, maps
 * every sample back into the sprite's local space, and stops at the first set bit. With nine-slice
 * on, the local point passes through one more mapping into source-image pixels before the bit is
 * read. A null mask counts as solid and is answered before any sampling, while unusable scales or
 * non-finite input give no hit. The tests keep no state between calls; the last function computes
 * the scaled, unrotated box relative to the instance.
 */
#include "graphics/sprites/PreciseCollision.h"

#include <algorithm>
#include <cmath>

#include "vm/VMExec.h"

bool g_CollisionWholePixel = false;

namespace {

// The grid formulas hold strictly inside (-32768, 32768); values beyond are
// clamped to its edge, so that no conversion overflows and no walk is
// longer than the world the grid can address.
constexpr float kGridLimit = 32767.0f;

// NaN fails both comparisons and comes back unchanged, so a caller must rule it out before
// converting the result to an integer.
float ClampGrid(float v) { return v < -kGridLimit ? -kGridLimit : (v > kGridLimit ? kGridLimit : v); }

bool Finite(float v) { return std::isfinite(v); }

// Scales that can map a world point: finite and non-zero. Scale 0 has no
// area and never hits.
bool UsableScales(float xscale, float yscale)
{
    // Negative scales pass: they mirror the sprite, and the later division by the signed scale
    // undoes the mirroring.
    return Finite(xscale) && Finite(yscale) && xscale != 0.0f && yscale != 0.0f;
}

bool FiniteRect(const CollisionRect& r)
{
    return Finite(r.left) && Finite(r.top) && Finite(r.right) && Finite(r.bottom);
}

// Integer loop limits of the whole-pixel tests: truncation of a clamped value.
int32_t WholeLimit(float v) { return int32_t(ClampGrid(v)); }

// Truncation and floor without a library call: floats of magnitude 2^23 or
// more are whole already; NaN stays NaN.
inline float Trunc(float v) { return std::fabs(v) < 8388608.0f ? float(int32_t(v)) : v; }
inline float Floor(float v)
{
    // Truncation rounds toward zero, so a negative fraction lands above v and needs one taken off:
    // -0.25 gives 0 and then -1, while 2.7 gives 2 at once.
    const float t = Trunc(v);
    return t > v ? t - 1.0f : t;
}

// A mask prepared for many reads: its geometry computed once.
struct MaskReader {
    // Borrowed from the MaskView, not copied: the mask bytes must outlive the reader.
    const uint8_t* bits;
    size_t size;
    MaskBox box;
    int64_t rowBytes;
    explicit MaskReader(const MaskView& m) : bits(m.bits), size(m.size), box(m.box), rowBytes(MaskBox_RowBytes(m.box))
    {
        // Size 0 is the single mark of an unreadable mask. Column and Row then return -1 and At
        // fails its range check, so a null bits pointer is not dereferenced.
        if (rowBytes == 0 || bits == nullptr) size = 0;
    }
    // Column of a truncated local x, or -1 outside the mask's box.
    int64_t Column(float X) const
    {
        // Both box edges are inclusive. With left 3 and right 10, X = 3 gives column 0, X = 10
        // gives 7 and X = 11 gives -1. NaN fails the comparisons and gives -1 too.
        return size != 0 && X >= box.left && X <= box.right ? int64_t(X - box.left) : -1;
    }
    int64_t Row(float Y) const { return size != 0 && Y >= box.top && Y <= box.bottom ? int64_t(Y - box.top) : -1; }
    bool At(int64_t c, int64_t r) const
    {
        // Eight columns share a byte, leftmost in the highest bit. With 4 bytes a row, column 10
        // of row 2 is byte 1 + 8 = 9, bit 0x80 >> 2 = 0x20.
        const int64_t index = (c >> 3) + r * rowBytes;
        // The unsigned cast turns a negative index into a huge one, so one comparison guards both
        // ends. A mask with fewer bytes than its box needs reads as clear past its end.
        return uint64_t(index) < size && (bits[index] & (0x80u >> (c & 7))) != 0;
    }
    // The bit at truncated local (x, y).
    bool Bit(float x, float y) const
    {
        // Truncation moves anything between -1 and 0 to 0, so a point just left of a box starting
        // at 0 would read column 0. Callers that can meet such points floor first.
        const int64_t c = Column(Trunc(x)), r = Row(Trunc(y));
        return c >= 0 && r >= 0 && At(c, r);
    }
};

// Prepares a reader for one read; the walks build theirs once and reuse it.
inline bool MaskBit(const MaskView& m, float x, float y) { return MaskReader(m).Bit(x, y); }

// Maps one axis of a point of the stretched nine-slice layout into the
// source image. near/far are the borders, size the image size, scale the
// absolute scale; mode is the region's tile mode when the point lies in the
// middle band (-1 for corners). False: the point is in no solid place.
bool MapAxis(float& v, int32_t band, int32_t mode, float nearB, float farB, float size, float scale)
{
    // Width of the middle band in source pixels: size 100 with borders of 10 and 10 gives 80.
    const float span = size - farB - nearB;
    if (band == 0) {
        // Local coordinates are world distances divided by the scale, so multiplying restores
        // source pixels and the border keeps its size whatever the scale. At scale 2 a border of
        // 10 covers local 0 to 5, and local 3 reads source 6.
        v = v * scale;
        return true;
    }
    if (band == 2) {
        // Width of the middle band in local units; negative when the scale is too small for both
        // borders to fit.
        const float c = size - farB / scale - nearB / scale;
        // Measured back from the far end: size 100, borders 10, scale 2, v = 97 gives 100 - 3 * 2
        // = 94. When the borders overlap, subtracting c shifts the far band so that it starts with
        // its first source pixel, 90, just where the near band ends.
        v = c < 0 ? size - (size - v - c) * scale : size - (size - v) * scale;
        return true;
    }
    // Stretching takes the same fraction of the source band. With size 100, borders 10 and scale
    // 2, c is 90, and v = 50 gives 45 / 90 * 80 + 10 = 50. An empty band yields the near border's
    // inner edge instead of a division by zero.
    if (mode == 0) {
        const float c = size - farB / scale - nearB / scale;
        v = (c > 0 ? (v - nearB / scale) / c : 0.0f) * span + nearB;
        return true;
    }
    // Tiled modes draw the middle at source size, so u counts source pixels from its start: v = 50
    // at scale 2 with a border of 5 local units gives 90.
    float u = (v - nearB / scale) * scale;
    // At scale 1 or less the drawn middle is no longer than one source span, so there is nothing
    // to repeat.
    if (scale > 1 && span > 0) {
        const float q = u / span;
        // The quotient is checked before the conversion, because an infinite or too large float
        // has no defined integer value.
        const int64_t n = Finite(q) && q < 2147483647.0f ? int64_t(q) : 0;
        if (n > 0) {
            // Mode 3 keeps only the first copy solid. For u = 90 and span 80, n is 1: mode 1
            // repeats and gives 10, and mode 2 mirrors odd copies and gives 80 - 10 = 70.
            if (mode == 3) return false;
            if (mode == 1) {
                u -= float(n) * span;
            } else if (mode == 2) {
                u -= float(n) * span;
                if (n & 1) u = span - u;
            }
        }
    }
    v = u + nearB;
    return true;
}

// Rewrites x and y in place, and may have changed x already when it returns false, so callers pass
// copies. The sprite must have a nine-slice pointer.
bool NineSliceMap(const SpriteCollisionInfo& s, float& x, float& y, float xscale, float yscale)
{
    const NineSliceGeometry& n = *s.nineSlice;
    // The mirroring of a negative scale is already undone in the local coordinates; only the band
    // widths still depend on the scale, hence the absolute values.
    const float sx = std::fabs(xscale), sy = std::fabs(yscale);
    if (!(sx > 0) || !(sy > 0) || !Finite(sx) || !Finite(sy)) return false;
    const float L = float(n.left), T = float(n.top), R = float(n.right), B = float(n.bottom);
    const float W = float(s.width), H = float(s.height);
    // The near band is tested first and wins where borders overlap. With width 100, borders 10 and
    // scale 2 the bands change at local 5 and 95.
    const int32_t col = x < L / sx ? 0 : (x >= W - R / sx ? 2 : 1);
    const int32_t row = y < T / sy ? 0 : (y >= H - B / sy ? 2 : 1);
    // Corners keep -1. An edge region hands its mode to both axes, but MapAxis reads it only on
    // the axis that lies in the middle band.
    int32_t mode = -1;
    if (col == 0 && row == 1) mode = n.tileModes[0];
    else if (col == 1 && row == 0) mode = n.tileModes[1];
    else if (col == 2 && row == 1) mode = n.tileModes[2];
    else if (col == 1 && row == 2) mode = n.tileModes[3];
    else if (col == 1 && row == 1) mode = n.tileModes[4];
    // A region of mode 4 has no solid pixel, so the point misses before any mapping.
    if (mode == 4) return false;
    return MapAxis(x, col, mode, L, R, W, sx) && MapAxis(y, row, mode, T, B, H, sy);
}

// The pixel test used by every walk: the prepared bit read when no
// nine-slice maps the point.
inline bool Pixel(const SpriteCollisionInfo& s, float x, float y, const MaskView* mask, const MaskReader& reader,
                  float xscale, float yscale, bool floorFirst)
{
    if (mask == nullptr) return true;
    // The coordinates go on unfloored, because the nine-slice mapping needs their fractions and
    // the flooring belongs after it.
    if (s.NineSliceOn()) return Sprite_MaskPixelTest(s, x, y, mask, xscale, yscale, floorFirst);
    if (floorFirst) {
        x = Floor(x);
        y = Floor(y);
    }
    return reader.Bit(x, y);
}

// Half-open, so a point on the edge shared by two boxes belongs to one of them; NaN is inside
// none.
bool Inside(const CollisionRect& b, float x, float y) { return x >= b.left && x < b.right && y >= b.top && y < b.bottom; }

} // namespace

bool Collision_GridFloor(float v, int32_t* out)
{
    // NaN survives the clamp, and converting it to an integer is undefined.
    if (std::isnan(v)) return false;
    *out = int32_t(ClampGrid(v) + 32768.0f) - 32768;
    return true;
}

// Subtracting from 32768 turns truncation into a ceiling: 2.3 gives 32765.7, then 32765, then 3,
// and -2.3 gives -2. The floor works the same way from the other side, where -2.3 gives -3.
bool Collision_GridCeil(float v, int32_t* out)
{
    if (std::isnan(v)) return false;
    *out = 32768 - int32_t(32768.0f - ClampGrid(v));
    return true;
}

// Undoes the instance transform in reverse: rotation first, then scale, then the origin is added.
// Scales act along the sprite's own axes, so dividing before rotating back would skew the result.
// At 90 degrees the offset (0, -10) becomes local x = 10 / xscale + originX. Both scales must be
// non-zero.
void Collision_Rotated(const SpriteCollisionInfo& s, float dx, float dy, float sinA, float cosA, float xscale,
                       float yscale, float* lx, float* ly)
{
    *lx = (dx * cosA - dy * sinA) / xscale + s.originX;
    *ly = (dx * sinA + dy * cosA) / yscale + s.originY;
}

CollisionRect Collision_LocalBounds(const SpriteCollisionInfo& s)
{
    // The box is in source pixels, which the nine-slice layout moves about, so the whole image is
    // the only bound that holds here.
    if (s.NineSliceOn()) return CollisionRect {0, 0, float(s.width), float(s.height)};
    // The box's right and bottom are inclusive; adding 1 makes them exclusive, so 0..31 becomes
    // 0..32.
    return CollisionRect {s.bbox.left, s.bbox.top, s.bbox.right + 1, s.bbox.bottom + 1};
}

bool Sprite_MaskPixelTest(const SpriteCollisionInfo& s, float x, float y, const MaskView* mask, float xscale,
                          float yscale, bool floorFirst)
{
    if (mask == nullptr) return true;
    // Works on the by-value copies of x and y. It must run before the flooring, since flooring
    // local coordinates first would shift the mapped pixel.
    if (s.NineSliceOn() && !NineSliceMap(s, x, y, xscale, yscale)) return false;
    if (floorFirst) {
        x = Floor(x);
        y = Floor(y);
    }
    return MaskBit(*mask, x, y);
}

bool Sprite_PreciseCollisionPoint(const SpriteCollisionInfo& s, const MaskView* mask, int32_t x, int32_t y,
                                  float xscale, float yscale, float angle, float px, float py)
{
    // A sprite without frames misses here even without a mask; the walking tests check the mask
    // first and report a hit in that case.
    if (s.frameCount <= 0) return false;
    // Without a mask the sprite is solid, whatever the scales: nothing is
    // sampled, as in the other tests.
    if (mask == nullptr) return true;
    if (!UsableScales(xscale, yscale) || !Finite(angle) || !Finite(px) || !Finite(py)) return false;
    const float dx = px - float(x), dy = py - float(y);
    float lx, ly;
    if (std::fabs(angle) < 0.0001f) {
        lx = dx / xscale + s.originX;
        ly = dy / yscale + s.originY;
    } else {
        const float t = Collision_Radians(angle);
        Collision_Rotated(s, dx, dy, std::sin(t), std::cos(t), xscale, yscale, &lx, &ly);
    }
    // Floors first, so that local -0.3 becomes -1 and misses instead of truncating into column 0.
    return Sprite_MaskPixelTest(s, lx, ly, mask, xscale, yscale, true);
}

bool Sprite_PreciseCollisionRectangle(const SpriteCollisionInfo& s, const MaskView* mask,
                                      const CollisionRect& instance, float x, float y, float xscale, float yscale,
                                      float angle, const CollisionRect& rect)
{
    if (mask == nullptr) return true;
    const MaskReader reader(*mask);
    if (s.frameCount <= 0) return false;
    if (!UsableScales(xscale, yscale) || !Finite(x) || !Finite(y) || !Finite(angle) || !FiniteRect(instance) ||
        !FiniteRect(rect))
        return false;
    const float eps = float(g_CompareEpsilon);
    const bool rotated = !(angle >= -eps && angle <= eps);
    int32_t x0, x1, y0, y1;
    // Grid cells run from x0 up to but not including x1: an overlap of 2.3 to 5.6 gives cells 2 to
    // 5, sampled at 2.5 to 5.5. Without an overlap the limits meet or cross and the loops do not
    // run.
    if (!Collision_GridFloor(std::max(instance.left, rect.left), &x0) ||
        !Collision_GridCeil(std::min(instance.right, rect.right), &x1) ||
        !Collision_GridFloor(std::max(instance.top, rect.top), &y0) ||
        !Collision_GridCeil(std::min(instance.bottom, rect.bottom), &y1))
        return false;
    const float inverseX = 1.0f / xscale, inverseY = 1.0f / yscale;
    const CollisionRect bounds = Collision_LocalBounds(s);
    float sinA = 0, cosA = 1;
    if (rotated) {
        const float t = Collision_Radians(angle);
        sinA = std::sin(t);
        cosA = std::cos(t);
    }
    for (int32_t i = x0; i < x1; ++i) {
        const float X = float(i) + 0.5f;
        // Rounding outward can add a cell whose centre lies outside the rectangle: left 2.7 starts
        // at cell 2, whose centre 2.5 is skipped here.
        if (X < rect.left || X > rect.right) continue;
        const float dx = X - x;
        const float ux = dx * inverseX + s.originX;
        // Without rotation local x depends on the column alone, so a column outside the bounds is
        // dropped before its rows are walked.
        if (!rotated && !(ux >= bounds.left && ux < bounds.right)) continue;
        if (!rotated && !s.NineSliceOn()) {
            // The column's mask column is fixed: a column outside the mask
            // cannot hit, and each row is one bit read.
            const int64_t c = reader.Column(Trunc(ux));
            if (c < 0) continue;
            for (int32_t j = y0; j < y1; ++j) {
                const float Y = float(j) + 0.5f;
                if (Y < rect.top || Y > rect.bottom) continue;
                const float ly = (Y - y) * inverseY + s.originY;
                if (!(ly >= bounds.top && ly < bounds.bottom)) continue;
                const int64_t r = reader.Row(Trunc(ly));
                if (r >= 0 && reader.At(c, r)) return true;
            }
            continue;
        }
        for (int32_t j = y0; j < y1; ++j) {
            const float Y = float(j) + 0.5f;
            if (Y < rect.top || Y > rect.bottom) continue;
            const float dy = Y - y;
            float lx = ux, ly;
            if (rotated) {
                lx = (dx * cosA - dy * sinA) * inverseX + s.originX;
                ly = (dx * sinA + dy * cosA) * inverseY + s.originY;
                // Under rotation both local coordinates change with every row, so the bounds can
                // only be checked per sample.
                if (!Inside(bounds, lx, ly)) continue;
            } else {
                ly = dy * inverseY + s.originY;
                if (!(ly >= bounds.top && ly < bounds.bottom)) continue;
            }
            if (Pixel(s, lx, ly, mask, reader, xscale, yscale, false)) return true;
        }
    }
    return false;
}

bool Sprite_PreciseCollisionRectangleInt(const SpriteCollisionInfo& s, const MaskView* mask,
                                         const CollisionRect& instance, int32_t x, int32_t y, float xscale,
                                         float yscale, float angle, const CollisionRect& rect)
{
    if (mask == nullptr) return true;
    const MaskReader reader(*mask);
    if (s.frameCount <= 0) return false;
    if (!UsableScales(xscale, yscale) || !Finite(angle) || !FiniteRect(instance) || !FiniteRect(rect)) return false;
    // Limits are truncated and inclusive, so 2.3 to 5.6 walks 2, 3, 4 and 5.
    const int32_t i0 = WholeLimit(std::max(instance.left, rect.left)),
                  i1 = WholeLimit(std::min(instance.right, rect.right));
    const int32_t j0 = WholeLimit(std::max(instance.top, rect.top)),
                  j1 = WholeLimit(std::min(instance.bottom, rect.bottom));
    const bool plain = xscale == 1.0f && yscale == 1.0f && std::fabs(angle) < 0.0001f;
    const float t = Collision_Radians(angle);
    const float sinA = std::sin(t), cosA = std::cos(t);
    for (int32_t i = i0; i <= i1; ++i) {
        // Subtracts in 64 bits, since an instance position near the end of the int range would
        // overflow 32.
        const float dx = float(int64_t(i) - x) + 0.5f;
        for (int32_t j = j0; j <= j1; ++j) {
            const float dy = float(int64_t(j) - y) + 0.5f;
            if (plain) {
                if (Pixel(s, dx + s.originX, dy + s.originY, mask, reader, xscale, yscale, false)) return true;
            } else {
                float lx, ly;
                Collision_Rotated(s, dx, dy, sinA, cosA, xscale, yscale, &lx, &ly);
                if (Pixel(s, lx, ly, mask, reader, xscale, yscale, true)) return true;
            }
        }
    }
    return false;
}

bool Sprite_PreciseCollisionEllipse(const SpriteCollisionInfo& s, const MaskView* mask,
                                    const CollisionRect& instance, int32_t x, int32_t y, float xscale, float yscale,
                                    float angle, const CollisionRect& e)
{
    if (mask == nullptr) return true;
    const MaskReader reader(*mask);
    if (s.frameCount <= 0) return false;
    if (!UsableScales(xscale, yscale) || !Finite(angle) || !FiniteRect(instance) || !FiniteRect(e)) return false;
    const float cx = (e.left + e.right) / 2, cy = (e.top + e.bottom) / 2;
    const float rx = (e.right - e.left) / 2, ry = (e.bottom - e.top) / 2;
    const int32_t i0 = WholeLimit(std::max(instance.left, e.left)), i1 = WholeLimit(std::min(instance.right, e.right));
    const int32_t j0 = WholeLimit(std::max(instance.top, e.top)), j1 = WholeLimit(std::min(instance.bottom, e.bottom));
    const bool plain = xscale == 1.0f && yscale == 1.0f && std::fabs(angle) < 0.0001f;
    const float t = Collision_Radians(angle);
    const float sinA = std::sin(t), cosA = std::cos(t);
    for (int32_t i = i0; i <= i1; ++i) {
        // A radius of zero makes this infinite or NaN, and the negated test below rejects both, so
        // a flat ellipse finds no pixel.
        const float u = (float(i) - cx) / rx;
        for (int32_t j = j0; j <= j1; ++j) {
            const float v = (float(j) - cy) / ry;
            // Membership is tested at the whole position, not the pixel centre. In a box 0..10 on
            // both axes, (8, 8) gives 0.36 + 0.36 and is sampled, while (9, 9) gives 1.28 and is
            // not.
            if (!(u * u + v * v <= 1.0f)) continue;
            if (plain) {
                if (Pixel(s, s.originX + float(int64_t(i) - x), s.originY + float(int64_t(j) - y), mask, reader, 1, 1, false))
                    return true;
            } else {
                float lx, ly;
                Collision_Rotated(s, float(int64_t(i) - x) + 0.5f, float(int64_t(j) - y) + 0.5f, sinA, cosA, xscale,
                                  yscale, &lx, &ly);
                if (Pixel(s, lx, ly, mask, reader, xscale, yscale, true)) return true;
            }
        }
    }
    return false;
}

bool Sprite_PreciseCollisionLine(const SpriteCollisionInfo& s, const MaskView* mask, const CollisionRect& instance,
                                 float x, float y, float xscale, float yscale, float angle, float x1, float y1,
                                 float x2, float y2)
{
    if (mask == nullptr) return true;
    const MaskReader reader(*mask);
    if (s.frameCount <= 0) return false;
    if (!UsableScales(xscale, yscale) || !Finite(x) || !Finite(y) || !Finite(angle) || !FiniteRect(instance) ||
        !Finite(x1) || !Finite(y1) || !Finite(x2) || !Finite(y2))
        return false;
    // Equal endpoints would make the interpolation below divide by zero.
    if (x1 == x2 && y1 == y2)
        return Sprite_PreciseCollisionPoint(s, mask, WholeLimit(x), WholeLimit(y), xscale, yscale, angle, x1, y1);
    const float t = Collision_Radians(angle);
    const float sinA = std::sin(t), cosA = std::cos(t);
    auto sample = [&](float X, float Y) {
        float lx, ly;
        Collision_Rotated(s, X - x, Y - y, sinA, cosA, xscale, yscale, &lx, &ly);
        return Pixel(s, lx, ly, mask, reader, xscale, yscale, true);
    };
    // Steps along the longer axis, so neighbouring samples are at most about one pixel apart on
    // the other and leave no gaps. From (0, 0) to (10, 5), X = 4 samples Y = 2.
    if (std::fabs(x2 - x1) >= std::fabs(y2 - y1)) {
        // The loop only counts upward. Both coordinates are swapped together, which keeps the line
        // the same.
        if (x1 > x2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        // The clamp also guarantees an end: at far larger magnitudes adding 1.0f no longer changes
        // a float.
        const float end = ClampGrid(std::min(instance.right, x2));
        for (float X = ClampGrid(std::max(instance.left, x1)); X <= end; X += 1.0f)
            if (sample(X, y1 + (X - x1) * (y2 - y1) / (x2 - x1))) return true;
    } else {
        if (y1 > y2) {
            std::swap(x1, x2);
            std::swap(y1, y2);
        }
        const float end = ClampGrid(std::min(instance.bottom, y2));
        for (float Y = ClampGrid(std::max(instance.top, y1)); Y <= end; Y += 1.0f)
            if (sample(x1 + (Y - y1) * (x2 - x1) / (y2 - y1), Y)) return true;
    }
    return false;
}

bool Sprite_PreciseCollisionLineInt(const SpriteCollisionInfo& s, const MaskView* mask,
                                    const CollisionRect& instance, int32_t x, int32_t y, float xscale, float yscale,
                                    float angle, int32_t x1, int32_t y1, int32_t x2, int32_t y2)
{
    if (mask == nullptr) return true;
    const MaskReader reader(*mask);
    if (s.frameCount < 1) return false;
    if (!UsableScales(xscale, yscale) || !Finite(angle) || !FiniteRect(instance)) return false;
    if (x1 == x2 || y1 == y2)
        return Sprite_PreciseCollisionRectangleInt(
            s, mask, instance, x, y, xscale, yscale, angle,
            CollisionRect {float(x1), float(std::min(y1, y2)), float(x2), float(std::max(y1, y2))});
    const float t = Collision_Radians(angle);
    const float sinA = std::sin(t), cosA = std::cos(t);
    auto sample = [&](float lineX, float lineY) {
        float lx, ly;
        // The half moves the sample from the pixel's corner to its centre.
        Collision_Rotated(s, lineX - float(x) + 0.5f, lineY - float(y) + 0.5f, sinA, cosA, xscale, yscale, &lx, &ly);
        return Pixel(s, lx, ly, mask, reader, xscale, yscale, true);
    };
    // Neither difference is zero here, because horizontal and vertical lines returned above, so no
    // step divides by zero. 64 bits hold the difference of any two int coordinates.
    const int64_t ddx = int64_t(x2) - x1, ddy = int64_t(y2) - y1;
    if (std::llabs(ddx) < std::llabs(ddy)) {
        // From the endpoint with the smaller y.
        const int32_t ya = y1 < y2 ? y1 : y2, xa = y1 < y2 ? x1 : x2;
        const int32_t yb = y1 < y2 ? y2 : y1, xb = y1 < y2 ? x2 : x1;
        // Change of x per row: (2, 1) to (4, 9) gives 2 / 8 = 0.25, so row 5 samples x = 2 + 4 *
        // 0.25 = 3.
        const float step = float(int64_t(xb) - xa) / float(int64_t(yb) - ya);
        const int32_t k0 = WholeLimit(std::max(instance.top, float(ya))),
                      k1 = WholeLimit(std::min(instance.bottom, float(yb)));
        for (int32_t k = k0; k <= k1; ++k)
            if (sample(float(xa) + float(int64_t(k) - ya) * step, float(k))) return true;
    } else {
        const int32_t xa = x1 < x2 ? x1 : x2, ya = x1 < x2 ? y1 : y2;
        const int32_t xb = x1 < x2 ? x2 : x1, yb = x1 < x2 ? y2 : y1;
        const float step = float(int64_t(yb) - ya) / float(int64_t(xb) - xa);
        // The instance box clips only the range of k. The other coordinate is still measured from
        // the endpoint, so clipping does not shift the line.
        const int32_t k0 = WholeLimit(std::max(instance.left, float(xa))),
                      k1 = WholeLimit(std::min(instance.right, float(xb)));
        for (int32_t k = k0; k <= k1; ++k)
            if (sample(float(k), float(ya) + float(int64_t(k) - xa) * step)) return true;
    }
    return false;
}

namespace {

// One axis of the nine-slice box mapping.
float MapBoxEdge(float q, float nearB, float farB, float size, float drawn)
{
    float first, centre;
    // Goes from source to drawn size, the reverse of MapAxis: borders keep their size and the
    // centre takes the rest. Size 100, borders 10 and drawn 200 give a centre of 180, so q = 5
    // stays 5, q = 50 becomes 40 / 80 * 180 + 10 = 100 and q = 95 becomes 195.
    if (nearB <= drawn) {
        first = nearB;
        centre = std::max(0.0f, drawn - (nearB + farB));
    } else {
        first = drawn;
        centre = 0;
    }
    float r;
    if (q <= nearB)
        r = q;
    else if (q >= size - farB)
        r = q - (size - farB) + centre + first;
    else {
        const float span = size - farB - nearB;
        r = span > 0 ? (q - nearB) / span * centre + first : first;
    }
    // Keeps edges within the drawn size when the borders do not fit: drawn 6 with a near border of
    // 10 puts every q of 6 or more at 6.
    return std::min(r, drawn);
}

} // namespace

CollisionRect Sprite_ComputeRotatedBBox(const SpriteCollisionInfo& s, float xscale, float yscale, bool wholePixel)
{
    const float e = wholePixel ? 1.0f : 0.0f;
    const float sx = std::fabs(xscale), sy = std::fabs(yscale);
    CollisionRect b;
    if (!s.NineSliceOn()) {
        // Uses absolute scales; the sign is applied below. Box 0..31 with origin 0 and scale 2
        // gives 0 to 64, and scale -2 then negates it to 0 and -64 and swaps to -64 to 0.
        b.left = (s.bbox.left - s.originX) * sx;
        b.right = (s.bbox.right + 1 - s.originX) * sx;
        b.top = (s.bbox.top - s.originY) * sy;
        b.bottom = (s.bbox.bottom + 1 - s.originY) * sy;
    } else {
        const NineSliceGeometry& n = *s.nineSlice;
        const float W = float(s.width), H = float(s.height);
        const float E = W * sx, F = H * sy;
        b.left = MapBoxEdge(s.bbox.left, float(n.left), float(n.right), W, E) - s.originX * sx;
        b.right = MapBoxEdge(s.bbox.right + 1, float(n.left), float(n.right), W, E) - s.originX * sx;
        b.top = MapBoxEdge(s.bbox.top, float(n.top), float(n.bottom), H, F) - s.originY * sy;
        b.bottom = MapBoxEdge(s.bbox.bottom + 1, float(n.top), float(n.bottom), H, F) - s.originY * sy;
    }
    if (xscale < 0) {
        b.left = -b.left;
        b.right = -b.right;
    }
    if (yscale < 0) {
        b.top = -b.top;
        b.bottom = -b.bottom;
    }
    if (b.left > b.right) std::swap(b.left, b.right);
    if (b.top > b.bottom) std::swap(b.top, b.bottom);
    // Must follow the swap, so that the pixel comes off the greater edge for mirrored sprites too.
    b.right -= e;
    b.bottom -= e;
    return b;
}
