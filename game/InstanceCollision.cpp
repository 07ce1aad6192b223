// The five collision tests of an instance: point, rectangle, inscribed
// ellipse, segment and another instance. Each rejects on the bounding box
// first, then applies the collision shape of the collision sprite: the box,
// a rotated rectangle or per-pixel masks. Skeleton shapes belong to the
// skeleton subsystem, which does not exist: no instance collides by
// skeleton.
#include <algorithm>
#include <cmath>
#include <vector>

#include "game/Instance.h"
#include "game/OrientedBox.h"
#include "game/Sprite.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/PreciseCollision.h"
#include "gamedata/Loader.h"
#include "vm/VMExec.h"
#include "Platform/Profiler.h"

namespace {

constexpr float kPi = 3.1415927f;

// Each of the five tests reads this mode once and uses it to choose how far the box reaches past
// its right and bottom edges, and how coordinates are rounded.
bool WholePixels() { return (g_OptionFlags >> 27) & 1u; }

// Under the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4.
float Nearest(float v) { return std::nearbyint(v); }

// An int from a float that may be huge or not a number.
int32_t ToInt(float v)
{
    // Only NaN differs from itself. It has to leave first, because it would fail both range
    // comparisons below and reach a cast that is undefined for it.
    if (!(v == v)) return 0;
    // 2147483520 is the largest float below 2^31, so whatever passes this limit fits an int32_t.
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

// The sprite an instance collides with: its mask when set, else its sprite;
// none when missing or frameless.
const CSprite* CollisionSprite(const CInstance* inst)
{
    // Only a negative mask index falls back to the sprite. A mask that is set but missing or
    // frameless gives no shape at all, not the sprite's.
    const CSprite* s = Sprite_GetInfo(inst->maskIndex >= 0 ? inst->maskIndex : inst->spriteIndex);
    return s != nullptr && s->frameCount > 0 ? s : nullptr;
}

// Narrower than IF_GONE_MASK: the deactivated bit is not tested, so a deactivated instance can
// still be hit. Callers that want it skipped must filter it themselves.
bool Gone(const CInstance* inst) { return (inst->instanceFlags & (IF_DESTROYED | IF_DESTROY_DEFERRED)) != 0; }

// Drops the fraction, so 2.9 selects frame 2. The index is not wrapped to the frame count here.
int32_t MaskFrame(const CInstance* inst) { return ToInt(std::trunc(inst->imageIndex)); }

CollisionRect BoxOf(const CInstance* inst)
{
    return CollisionRect {inst->bbox[0], inst->bbox[1], inst->bbox[2], inst->bbox[3]};
}

// The instance's rotated rectangle.
OrientedBox OrientedBoxOf(const CInstance* inst, const CSprite* s)
{
    float L, T, R, B;
    // The nine-slice rectangle gets no further scaling or origin shift below, only the rotation
    // and the move to the instance's position.
    if (s->nineSlice != nullptr && s->nineSlice->enabled) {
        const CollisionRect r = s->ComputeRotatedBBox(inst->imageXScale, inst->imageYScale);
        L = r.left, T = r.top, R = r.right, B = r.bottom;
    } else {
        const float ox = float(s->originX), oy = float(s->originY);
        L = inst->imageXScale * (std::min(s->bboxLeft, s->bboxRight) - ox);
        T = inst->imageYScale * (std::min(s->bboxTop, s->bboxBottom) - oy);
        // The sprite's right and bottom bounds name the last pixel inside, hence the added 1. With
        // bounds 0 to 15, origin 8 and scale 2, L is -16 and R is 16, a width of 32. A negative
        // scale swaps the sides, which the interval tests tolerate because they take minima and
        // maxima.
        R = inst->imageXScale * (std::max(s->bboxLeft, s->bboxRight) - ox + 1.0f);
        B = inst->imageYScale * (std::max(s->bboxTop, s->bboxBottom) - oy + 1.0f);
    }
    // The angle is negated because y grows downwards. At 90 degrees the cosine is 0 and the sine
    // -1, so a corner 16 to the right of the origin lands 16 above it.
    const float a = -inst->imageAngle * kPi / 180.0f;
    const float c = std::cos(a), sn = std::sin(a);
    // The corners run round the rectangle, so k to k+1 is an edge and edges 0 and 1 are
    // perpendicular. The separation tests depend on this order.
    const float X[4] = {L, R, R, L}, Y[4] = {T, T, B, B};
    OrientedBox box;
    for (int k = 0; k < 4; ++k) {
        box.x[k] = inst->x + c * X[k] - sn * Y[k];
        box.y[k] = inst->y + sn * X[k] + c * Y[k];
    }
    return box;
}

// Unit normal of the edge from (x0, y0) to (x1, y1); false when the edge has
// no usable length.
bool EdgeNormal(float x0, float y0, float x1, float y1, float* nx, float* ny)
{
    const float dx = x1 - x0, dy = y1 - y0;
    const float len = std::sqrt(dx * dx + dy * dy);
    // Written as a negation so that a NaN length fails too. An infinite length is refused because
    // dividing by it would give no usable normal.
    if (!(len > 0.0f) || !std::isfinite(len)) return false;
    *nx = -dy / len;
    *ny = dx / len;
    return true;
}

// Reduces a set of points to the interval it covers along the normal. It needs at least one point,
// since the first one seeds both ends.
void Project(const float* xs, const float* ys, int n, float nx, float ny, float* lo, float* hi)
{
    *lo = *hi = xs[0] * nx + ys[0] * ny;
    for (int k = 1; k < n; ++k) {
        const float p = xs[k] * nx + ys[k] * ny;
        *lo = std::min(*lo, p);
        *hi = std::max(*hi, p);
    }
}

// Strict comparisons let touching intervals meet: 0 to 10 and 10 to 20 are not apart.
bool Apart(float lo1, float hi1, float lo2, float hi2) { return hi1 < lo2 || hi2 < lo1; }

// Separated on the normal of edge k → k+1 of `box`.
bool SeparatedOnEdge(const OrientedBox& box, int k, const float* xs, const float* ys, int n)
{
    float nx, ny;
    // An edge without length proves nothing, so it reports no separation and leaves the verdict to
    // the other axes. There is no wrap from the last corner to the first, so k may be at most 2;
    // callers use 0 and 1.
    if (!EdgeNormal(box.x[k], box.y[k], box.x[k + 1], box.y[k + 1], &nx, &ny)) return false;
    float a0, a1, b0, b1;
    Project(box.x, box.y, 4, nx, ny, &a0, &a1);
    Project(xs, ys, n, nx, ny, &b0, &b1);
    return Apart(a0, a1, b0, b1);
}

// What a per-pixel walk reads of one instance.
struct PixelSide {
    SpriteCollisionInfo info;
    NineSliceGeometry geometry;
    MaskView mask;
    // Null means the sprite gave no mask, and then every pixel counts as solid. Otherwise it
    // points at this object's own mask member, so a copied PixelSide would still refer to the
    // original; pass it by reference.
    const MaskView* maskPtr = nullptr;
    CollisionRect range;
    float x, y, xs, ys, cosA = 1, sinA = 0;
    bool rotated = false;

    int64_t rowBytes = 0;

    PixelSide(const CInstance* inst, const CSprite* s)
    {
        s->CollisionInfo(&info, &geometry);
        if (s->GetMaskData(MaskFrame(inst), &mask)) {
            maskPtr = &mask;
            rowBytes = MaskBox_RowBytes(mask.box);
            // With the size at 0 the index check in the direct lookups fails for each pixel,
            // before the missing bits could be read.
            if (rowBytes == 0 || mask.bits == nullptr) mask.size = 0;
        }
        range = Collision_LocalBounds(info);
        x = inst->x;
        y = inst->y;
        xs = inst->imageXScale;
        ys = inst->imageYScale;
        // Angles within the epsilon keep cosine 1 and sine 0, so Local becomes a plain shift and
        // scale, and WalkSide can treat columns and rows separately.
        rotated = std::fabs(inst->imageAngle) > float(g_CompareEpsilon);
        if (rotated) {
            const float a = -inst->imageAngle * kPi / 180.0f;
            cosA = std::cos(a);
            sinA = std::sin(a);
        }
    }
    // Undoes OrientedBoxOf: subtract the position, rotate back, divide by the scale, add the
    // origin. Neither scale may be zero, which both per-pixel walks check before they build a
    // PixelSide.
    void Local(float X, float Y, float rx, float ry, float* lx, float* ly) const
    {
        *lx = ((X - rx) * cosA + (Y - ry) * sinA) / xs + info.originX;
        *ly = ((Y - ry) * cosA - (X - rx) * sinA) / ys + info.originY;
    }
    bool InRange(float lx, float ly) const
    {
        // The right and bottom limits are excluded: in a range of 0 to 16, 15.9 is inside and 16
        // is not. NaN fails as well.
        return lx >= range.left && lx < range.right && ly >= range.top && ly < range.bottom;
    }
    // The mask bit at a local point (true without a mask), as
    // Sprite_MaskPixelTest reads it, with the mask's geometry worked out
    // once for the whole walk.
    bool Bit(float lx, float ly, bool floorFirst) const
    {
        if (maskPtr == nullptr) return true;
        // How a nine-slice sprite maps to its mask depends on the scale, so the single-cell lookup
        // below does not apply to it.
        if (info.NineSliceOn()) return Sprite_MaskPixelTest(info, lx, ly, maskPtr, xs, ys, floorFirst);
        // Flooring matters for negative values: -0.5 truncates to column 0 but floors to -1, which
        // lies outside a box that starts at 0.
        if (floorFirst) {
            lx = std::floor(lx);
            ly = std::floor(ly);
        }
        const float X = std::trunc(lx), Y = std::trunc(ly);
        const MaskBox& b = mask.box;
        // The negated form also turns away NaN before the integer casts below.
        if (!(X >= b.left && X <= b.right && Y >= b.top && Y <= b.bottom)) return false;
        const int64_t c = int64_t(X - b.left), r = int64_t(Y - b.top);
        // Rows are packed one bit per pixel, leftmost pixel in the highest bit, and counted from
        // the corner of the mask box. With 4 bytes a row, column 10 of row 2 is byte 1 + 8 = 9,
        // bit 0x20.
        const int64_t index = (c >> 3) + r * rowBytes;
        // The unsigned comparison rejects a negative index together with one past the end, so a
        // short mask reads as empty there.
        return uint64_t(index) < mask.size && (mask.bits[index] & (0x80u >> (c & 7))) != 0;
    }
};

// Walk limits are kept inside the range where the grid conversions hold.
bool GridSpan(float lo, float hi, int32_t* first, int32_t* last)
{
    // Failure means there is no walkable span, which the caller reports as no collision. On
    // success the walk runs from first up to, but not including, last.
    if (!std::isfinite(lo) || !std::isfinite(hi)) return false;
    return Collision_GridFloor(lo, first) && Collision_GridCeil(hi, last);
}

// One side of a normal-mode walk. An unrotated sprite without nine-slice
// maps columns and rows independently, so each column's and row's mask cell
// is worked out once: -1 where the pixel misses on that axis.
struct WalkSide {
    // Held by reference, so the PixelSide must outlive this object.
    const PixelSide& s;
    bool separable;
    std::vector<int64_t> cols, rows;
    int32_t x0, y0;

    WalkSide(const PixelSide& side, int32_t firstX, int32_t lastX, int32_t firstY, int32_t lastY)
        : s(side), separable(!side.rotated && !side.info.NineSliceOn()), x0(firstX), y0(firstY)
    {
        if (!separable) return;
        // Clamped at zero because a negative difference would turn into an enormous size_t.
        cols.resize(size_t(std::max(lastX - firstX, 0)));
        rows.resize(size_t(std::max(lastY - firstY, 0)));
        const MaskBox& b = s.mask.box;
        for (size_t k = 0; k < cols.size(); ++k) {
            // Samples the pixel centre. For an instance at x 100 with scale 2 and origin 0, pixels
            // 100 and 101 give 0.25 and 0.75, both in column 0, and pixel 102 gives 1.25, in
            // column 1.
            const float l = (float(firstX + int32_t(k)) + 0.5f - s.x) / s.xs + s.info.originX;
            cols[k] = Cell(l, s.range.left, s.range.right, b.left, b.right);
        }
        for (size_t k = 0; k < rows.size(); ++k) {
            const float l = (float(firstY + int32_t(k)) + 0.5f - s.y) / s.ys + s.info.originY;
            rows[k] = Cell(l, s.range.top, s.range.bottom, b.top, b.bottom);
        }
    }
    int64_t Cell(float l, float lo, float hi, float boxLo, float boxHi) const
    {
        if (!(l >= lo && l < hi)) return -1;
        // Without a mask any non-negative value will do: Hit only checks that the pixel is in
        // range on both axes.
        if (s.maskPtr == nullptr) return 0;
        const float t = std::trunc(l);
        return t >= boxLo && t <= boxHi ? int64_t(t - boxLo) : -1;
    }
    // Lets the walk skip a whole column. A side that is not separable cannot tell from the column
    // alone, so it answers false and is tested pixel by pixel.
    bool ColumnMisses(int32_t i) const { return separable && cols[size_t(i - x0)] < 0; }
    bool Hit(int32_t i, int32_t j) const
    {
        if (separable) {
            // The tables cover only the span given to the constructor, so i and j must lie inside
            // it.
            const int64_t c = cols[size_t(i - x0)], r = rows[size_t(j - y0)];
            if (c < 0 || r < 0) return false;
            if (s.maskPtr == nullptr) return true;
            const int64_t index = (c >> 3) + r * s.rowBytes;
            return uint64_t(index) < s.mask.size && (s.mask.bits[index] & (0x80u >> (c & 7))) != 0;
        }
        float lx, ly;
        s.Local(float(i) + 0.5f, float(j) + 0.5f, s.x, s.y, &lx, &ly);
        return s.InRange(lx, ly) && s.Bit(lx, ly, false);
    }
};

bool PerPixelNormal(const CInstance* a, const CSprite* sa, const CInstance* b, const CSprite* sb)
{
    // Both sides divide by their scales when mapping pixels back, so a collapsed instance is ruled
    // out here.
    if (a->imageXScale == 0.0f || a->imageYScale == 0.0f || b->imageXScale == 0.0f || b->imageYScale == 0.0f)
        return false;
    int32_t x0, x1, y0, y1;
    // Only the overlap of the two boxes is walked, so both must be current. A span that cannot be
    // converted to the grid counts as a miss.
    if (!GridSpan(std::max(a->bbox[0], b->bbox[0]), std::min(a->bbox[2], b->bbox[2]), &x0, &x1)) return false;
    if (!GridSpan(std::max(a->bbox[1], b->bbox[1]), std::min(a->bbox[3], b->bbox[3]), &y0, &y1)) return false;
    if (x0 >= x1 || y0 >= y1) return false;
    const PixelSide A(a, sa), B(b, sb);
    // Built after A and B because each WalkSide refers to its PixelSide.
    const WalkSide wa(A, x0, x1, y0, y1), wb(B, x0, x1, y0, y1);
    for (int32_t i = x0; i < x1; ++i) {
        if (wa.ColumnMisses(i) || wb.ColumnMisses(i)) continue;
        for (int32_t j = y0; j < y1; ++j)
            if (wa.Hit(i, j) && wb.Hit(i, j)) return true;
    }
    return false;
}

bool PerPixelWhole(const CInstance* a, const CSprite* sa, const CInstance* b, const CSprite* sb)
{
    if (a->imageXScale == 0.0f || a->imageYScale == 0.0f || b->imageXScale == 0.0f || b->imageYScale == 0.0f)
        return false;
    const float eps = float(g_CompareEpsilon);
    const float lo[2] = {std::max(a->bbox[0], b->bbox[0]), std::max(a->bbox[1], b->bbox[1])};
    const float hi[2] = {std::min(a->bbox[2], b->bbox[2]), std::min(a->bbox[3], b->bbox[3])};
    for (int k = 0; k < 2; ++k)
        if (!std::isfinite(lo[k]) || !std::isfinite(hi[k])) return false;
    // The clamps bound the walk and keep the loop counters far from overflow. An overlap wholly
    // beyond them gives a first index above the last, so the loop does not run. Unlike the normal
    // walk, this one includes the last index and samples whole coordinates, not pixel centres.
    const int32_t i0 = ToInt(std::max(lo[0], -32768.0f)), i1 = ToInt(std::min(hi[0], 32767.0f));
    const int32_t j0 = ToInt(std::max(lo[1], -32768.0f)), j1 = ToInt(std::min(hi[1], 32767.0f));
    const PixelSide A(a, sa), B(b, sb);
    const bool unitScales = std::fabs(A.xs - 1.0f) <= eps && std::fabs(A.ys - 1.0f) <= eps &&
                            std::fabs(B.xs - 1.0f) <= eps && std::fabs(B.ys - 1.0f) <= eps;
    const bool anyRotated = A.rotated || B.rotated;
    auto local = [&](const PixelSide& s, float i, float j, float* lx, float* ly) -> bool {
        // With neither scaling nor rotation on either side, positions are rounded first, so an
        // instance at 10.4 is read as if it stood at 10 and pixels match one to one.
        if (unitScales && !anyRotated) {
            *lx = i - Nearest(s.x) + s.info.originX;
            *ly = j - Nearest(s.y) + s.info.originY;
            return true;
        }
        // A mirrored sprite covers the pixels before its position. With scale -1, x 10 and origin
        // 0, pixel 9 must read column 0: (9 - 9) / -1 is 0, while without the shift it would be
        // column 1.
        const float rx = s.xs < 0.0f ? s.x - 1.0f : s.x;
        const float ry = s.ys < 0.0f ? s.y - 1.0f : s.y;
        // One rotated instance sends both sides through here. The limits are the sprite's full
        // size; the unrotated paths set no limits of their own and leave that to Bit.
        if (anyRotated) {
            s.Local(i, j, rx, ry, lx, ly);
            return *lx >= 0.0f && *lx < float(s.info.width) && *ly >= 0.0f && *ly < float(s.info.height);
        }
        *lx = (i - rx) / s.xs + s.info.originX;
        *ly = (j - ry) / s.ys + s.info.originY;
        return true;
    };
    for (int32_t i = i0; i <= i1; ++i) {
        for (int32_t j = j0; j <= j1; ++j) {
            float lx, ly;
            if (!local(A, float(i), float(j), &lx, &ly) || !A.Bit(lx, ly, false)) continue;
            if (local(B, float(i), float(j), &lx, &ly) && B.Bit(lx, ly, false)) return true;
        }
    }
    return false;
}

} // namespace

// ---------------------------------------------------------------------------
// Oriented boxes

bool OrientedBox::Intersects(const OrientedBox& other) const
{
    // Two rectangles are disjoint exactly when some edge normal separates them. Opposite edges are
    // parallel, so two edges from each box cover all four directions.
    for (int k = 0; k < 2; ++k) {
        if (SeparatedOnEdge(*this, k, other.x, other.y, 4)) return false;
        if (SeparatedOnEdge(other, k, x, y, 4)) return false;
    }
    return true;
}

bool OrientedBox::ContainsPoint(float px, float py) const
{
    // The point is projected as a shape with one corner, so a point on the border counts as
    // inside.
    for (int k = 0; k < 2; ++k)
        if (SeparatedOnEdge(*this, k, &px, &py, 1)) return false;
    return true;
}

bool OrientedBox::IntersectsCircle(float cx, float cy, float rx, float ry) const
{
    // Scaling x by ry / rx turns the ellipse into a circle of radius ry. With radii 20 and 10 the
    // factor is 0.5 and a centre at x 40 moves to 20. rx must not be zero; CollisionEllipse hands
    // flat shapes to the rectangle test first.
    const float k = std::fabs(ry / rx);
    const float radius = std::fabs(ry);
    OrientedBox stretched = *this;
    for (float& v : stretched.x) v *= k;
    const float sx = cx * k;
    for (int e = 0; e < 2; ++e) {
        float nx, ny;
        // Normals are taken from the stretched corners, since the scaling changes the angles of a
        // rotated box.
        if (!EdgeNormal(stretched.x[e], stretched.y[e], stretched.x[e + 1], stretched.y[e + 1], &nx, &ny)) continue;
        float lo, hi;
        Project(stretched.x, stretched.y, 4, nx, ny, &lo, &hi);
        const float c = sx * nx + cy * ny;
        if (Apart(lo, hi, c - radius, c + radius)) return false;
    }
    return true;
}

bool OrientedBox::IntersectsSegment(float x1, float y1, float x2, float y2) const
{
    const float sx[2] = {x1, x2}, sy[2] = {y1, y2};
    for (int k = 0; k < 2; ++k)
        if (SeparatedOnEdge(*this, k, sx, sy, 2)) return false;
    float nx, ny;
    // The segment's own normal catches a line that passes a corner diagonally. A segment without
    // length has no normal, and the two tests above have then already treated it as a point.
    if (EdgeNormal(x1, y1, x2, y2, &nx, &ny)) {
        float a0, a1, b0, b1;
        Project(x, y, 4, nx, ny, &a0, &a1);
        Project(sx, sy, 2, nx, ny, &b0, &b1);
        if (Apart(a0, a1, b0, b1)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Instance tests

void CInstance::PrepareCollision()
{
    // No skeletons exist, so only an out-of-date box needs work.
    if (instanceFlags & IF_BBOX_DIRTY) ComputeBoundingBox(true);
}

// A NaN coordinate passes every reject comparison of the box tests below, so
// it would hit every instance; it lies in no shape.
static bool AnyNaN(float a, float b, float c = 0.0f, float d = 0.0f)
{
    return std::isnan(a) || std::isnan(b) || std::isnan(c) || std::isnan(d);
}

bool CInstance::CollisionPoint(float px, float py, bool precise)
{
    if (AnyNaN(px, py)) return false;
    // Must come before the first read of bbox, which may be out of date after a move or a change
    // of shape.
    PrepareCollision();
    const bool whole = WholePixels();
    const float g = whole ? 1.0f : 0.0f;
    // The left and top edges belong to the box, the right and bottom do not. A box from 10 to 20
    // takes x below 20, or below 21 in whole-pixel mode.
    if (px >= bbox[2] + g || px < bbox[0] || py >= bbox[3] + g || py < bbox[1]) return false;
    if (Gone(this)) return false;
    const CSprite* s = CollisionSprite(this);
    if (s == nullptr) return false;
    const int32_t kind = s->collisionKind;
    // Applies even when precise is false, because for this kind the bounding box is only the hull
    // of the real shape.
    if (kind == kCollisionRotatedRect && !OrientedBoxOf(this, s).ContainsPoint(px, py)) return false;
    if (!precise || kind != kCollisionPrecise) return true;
    if (!whole)
        return s->PreciseCollisionPoint(MaskFrame(this), ToInt(std::trunc(x)), ToInt(std::trunc(y)), imageXScale,
                                        imageYScale, imageAngle, px, py);
    if (imageXScale == 0.0f || imageYScale == 0.0f) return false;
    const float qx = Nearest(px), qy = Nearest(py);
    // The half-pixel shift makes the offset point at a pixel centre. With px 12 and x 10 the
    // offset is 12 - 9.5 = 2.5, which Bit floors to column 2 at scale 1 and origin 0.
    const float cx = Nearest(x) - 0.5f, cy = Nearest(y) - 0.5f;
    float dx, dy;
    if (std::fabs(imageAngle) < 0.0001f) {
        dx = qx - cx;
        dy = qy - cy;
    } else {
        const float t = -imageAngle * kPi / 180.0f;
        dy = (qy - cy) * std::cos(t) - (qx - cx) * std::sin(t);
        dx = (qy - cy) * std::sin(t) + (qx - cx) * std::cos(t);
    }
    // Only the mask and scales of this object are used; dx and dy have already been rotated back
    // above.
    const PixelSide side(this, s);
    return side.Bit(dx / imageXScale + float(s->originX), dy / imageYScale + float(s->originY), true);
}

bool CInstance::CollisionRectangle(float x1, float y1, float x2, float y2, bool precise)
{
    if (AnyNaN(x1, y1, x2, y2)) return false;
    PrepareCollision();
    const bool whole = WholePixels();
    const float g = whole ? 1.0f : 0.0f;
    const float minX = std::min(x1, x2), maxX = std::max(x1, x2);
    const float minY = std::min(y1, y2), maxY = std::max(y1, y2);
    // A rectangle that ends exactly on the left or top edge gets past this reject; in normal mode
    // the pixel-centre check at the end turns it away.
    if (minX >= bbox[2] + g || bbox[0] > maxX || minY >= bbox[3] + g || bbox[1] > maxY) return false;
    if (Gone(this)) return false;
    const CSprite* s = CollisionSprite(this);
    if (s == nullptr) return false;
    if (s->collisionKind == kCollisionRotatedRect) {
        OrientedBox r;
        const float rx[4] = {x1, x2, x2, x1}, ry[4] = {y1, y1, y2, y2};
        std::copy(rx, rx + 4, r.x);
        std::copy(ry, ry + 4, r.y);
        if (!OrientedBoxOf(this, s).Intersects(r)) return false;
    }
    // The choice rests on the instance's flag, not on the sprite's collision kind as in
    // CollisionPoint.
    if (precise && (instanceFlags & IF_COLLIDES_BY_MASK)) {
        CollisionRect rect {minX, minY, maxX, maxY};
        if (whole) {
            rect = CollisionRect {Nearest(minX), Nearest(minY), Nearest(maxX), Nearest(maxY)};
            return s->PreciseCollisionRectangleInt(MaskFrame(this), BoxOf(this), ToInt(Nearest(x)),
                                                   ToInt(Nearest(y)), imageXScale, imageYScale, imageAngle, rect);
        }
        return s->PreciseCollisionRectangle(MaskFrame(this), BoxOf(this), x, y, imageXScale, imageYScale, imageAngle,
                                            rect);
    }
    if (whole) return true;
    // The overlap must hold a pixel centre on both axes.
    if (std::floor(std::max(minX, bbox[0]) + 0.5f) == std::floor(std::min(maxX, bbox[2]) + 0.5f)) return false;
    // An overlap from 10.4 to 10.6 gives 10 and 11, so it holds the centre 10.5 and passes. One
    // from 10.6 to 11.4 gives 11 twice and misses.
    if (std::floor(std::max(minY, bbox[1]) + 0.5f) == std::floor(std::min(maxY, bbox[3]) + 0.5f)) return false;
    return true;
}

bool CInstance::CollisionEllipse(float x1, float y1, float x2, float y2, bool precise)
{
    if (AnyNaN(x1, y1, x2, y2)) return false;
    PrepareCollision();
    const bool whole = WholePixels();
    const float e = whole ? 1.0f : -0.00001f;
    const float minX = std::min(x1, x2), maxX = std::max(x1, x2);
    const float minY = std::min(y1, y2), maxY = std::max(y1, y2);
    if (minX >= bbox[2] + e || bbox[0] > maxX || minY >= bbox[3] + e || bbox[1] > maxY) return false;
    // An ellipse that rounds to no width or height would make D or G zero, and both are divisors
    // below. x from 10.2 to 10.4 is such a case.
    if (Nearest(x1) == Nearest(x2) || Nearest(y1) == Nearest(y2))
        return CollisionRectangle(x1, y1, x2, y2, precise);
    const float B = Nearest(minX), E = Nearest(minY), A = Nearest(maxX), m = Nearest(maxY);
    const float Cx = (A + B) / 2.0f, Cy = (m + E) / 2.0f, D = (A - B) / 2.0f, G = (m - E) / 2.0f;
    const float ex = (x1 + x2) / 2.0f, ey = (y1 + y2) / 2.0f;
    const bool outsideX = ex < bbox[0] || ex > bbox[2];
    const bool outsideY = ey < bbox[1] || ey > bbox[3];
    // When the centre lies diagonally off the box, the nearest part of the box is a corner, so at
    // least one corner must be inside the ellipse. For an ellipse from 0 to 20 on both axes, a box
    // whose top left is (18, 18) gives 0.64 + 0.64 = 1.28 and misses, while (16, 16) gives 0.72
    // and goes on.
    if (outsideX && outsideY) {
        const float H = ((bbox[1] - Cy) / G) * ((bbox[1] - Cy) / G);
        const float I = ((bbox[0] - Cx) / D) * ((bbox[0] - Cx) / D);
        const float Fb = ((bbox[3] - Cy) / G) * ((bbox[3] - Cy) / G);
        const float R = ((bbox[2] - Cx) / D) * ((bbox[2] - Cx) / D);
        if (!(H + I <= 1.0f || Fb + I <= 1.0f || R + H <= 1.0f || R + Fb <= 1.0f)) return false;
    }
    if (Gone(this)) return false;
    const CSprite* s = CollisionSprite(this);
    if (s == nullptr) return false;
    if (s->collisionKind == kCollisionRotatedRect &&
        !OrientedBoxOf(this, s).IntersectsCircle(ex, ey, std::fabs(x1 - x2) / 2.0f, std::fabs(y2 - y1) / 2.0f))
        return false;
    if (!precise || !(instanceFlags & IF_COLLIDES_BY_MASK)) return true;
    return s->PreciseCollisionEllipse(MaskFrame(this), BoxOf(this), ToInt(Nearest(x)), ToInt(Nearest(y)),
                                      imageXScale, imageYScale, imageAngle, CollisionRect {B, E, A, m});
}

bool CInstance::CollisionLine(float x1, float y1, float x2, float y2, bool precise)
{
    if (AnyNaN(x1, y1, x2, y2)) return false;
    PrepareCollision();
    const bool whole = WholePixels();
    const float m = whole ? 1.0f : -0.00001f;
    const float minX = std::min(x1, x2), maxX = std::max(x1, x2);
    const float minY = std::min(y1, y2), maxY = std::max(y1, y2);
    if (whole) {
        if (minX >= bbox[2] + 1.0f || bbox[0] > maxX || minY >= bbox[3] + 1.0f) return false;
    } else if (bbox[2] <= minX || bbox[0] > maxX || bbox[3] <= minY) {
        return false;
    }
    if (bbox[1] > maxY) return false;
    // The clipping below assumes the ends run from left to right. The y values are swapped too, so
    // the line itself does not change.
    if (x1 > x2) {
        std::swap(x1, x2);
        std::swap(y1, y2);
    }
    // Moves the left end onto the box's left edge. The line (0, 0) to (20, 10) against a left edge
    // of 10 now starts at (10, 5). The divisor is not zero, since the box reject has shown that x2
    // reaches at least that edge.
    if (bbox[0] > x1) {
        y1 += (bbox[0] - x1) * (y2 - y1) / (x2 - x1);
        x1 = bbox[0];
    }
    const float g = bbox[2] + m;
    float t = y2;
    // t is the height of the line at the box's right edge and replaces y2 from here on. Continuing
    // the example with a limit of 16, it is 10 + (16 - 20) * 5 / 10 = 8. It must be worked out
    // before x2 is cut, as it needs the full end point.
    if (x2 > g) t = y2 + (g - x2) * (y2 - y1) / (x2 - x1);
    x2 = std::min(x2, g);
    // Between the clipped ends the height changes in one direction only, so the line misses the
    // box just when both ends are above it or both are below.
    if (y1 < bbox[1] && t < bbox[1]) return false;
    if (whole) {
        if (y1 >= bbox[3] + 1.0f && t >= bbox[3] + 1.0f) return false;
    } else if (y1 > bbox[3] && t > bbox[3]) {
        return false;
    }
    if (Gone(this)) return false;
    const CSprite* s = CollisionSprite(this);
    if (s == nullptr) return false;
    if (s->collisionKind == kCollisionRotatedRect && !OrientedBoxOf(this, s).IntersectsSegment(x1, y1, x2, t))
        return false;
    if (!precise || !(instanceFlags & IF_COLLIDES_BY_MASK)) return true;
    if (whole)
        return s->PreciseCollisionLineInt(MaskFrame(this), BoxOf(this), ToInt(Nearest(x)), ToInt(Nearest(y)),
                                          imageXScale, imageYScale, imageAngle, ToInt(Nearest(x1)),
                                          ToInt(Nearest(y1)), ToInt(Nearest(x2)), ToInt(Nearest(t)));
    return s->PreciseCollisionLine(MaskFrame(this), BoxOf(this), x, y, imageXScale, imageYScale, imageAngle, x1, y1,
                                   x2, t);
}

bool CInstance::CollisionInstance(CInstance* other, bool refreshBoxes)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_COLLISION_INSTANCE);
    if (other == nullptr || other == this || Gone(this) || Gone(other)) return false;
    // With refreshBoxes false the boxes are used as they stand, so the caller must have brought
    // both up to date.
    if (refreshBoxes) {
        if (other->instanceFlags & IF_BBOX_DIRTY) other->ComputeBoundingBox(true);
        if (instanceFlags & IF_BBOX_DIRTY) ComputeBoundingBox(true);
    }
    const bool whole = WholePixels();
    const float u = whole ? 1.0f : 0.0f;
    const float* a = bbox;
    const float* b = other->bbox;
    // Boxes that share an edge, such as 0 to 10 and 10 to 20, miss each other in normal mode and
    // meet in whole-pixel mode.
    if (b[0] >= a[2] + u || a[0] >= b[2] + u || b[1] >= a[3] + u || a[1] >= b[3] + u) return false;
    const CSprite* sa = CollisionSprite(this);
    const CSprite* sb = CollisionSprite(other);
    if (sa == nullptr || sb == nullptr) return false;
    const int32_t ka = sa->collisionKind, kb = sb->collisionKind;
    const bool anyPrecise = ka == kCollisionPrecise || kb == kCollisionPrecise;
    // For precise sprites this is an early way out: once either is turned, the upright boxes
    // overlap more loosely, and the rotated rectangles can spare the costly pixel walk.
    if (ka == kCollisionRotatedRect || kb == kCollisionRotatedRect ||
        (anyPrecise && (imageAngle != 0.0f || other->imageAngle != 0.0f))) {
        if (!OrientedBoxOf(this, sa).Intersects(OrientedBoxOf(other, sb))) return false;
    }
    // One precise sprite is enough to start the walk. A partner without a mask then takes part as
    // a solid shape.
    if (anyPrecise) {
        ProfilerScope precise(PROFILER_KIND_SECTION, PROF_PRECISE_COLLISION);
        return whole ? PerPixelWhole(this, sa, other, sb) : PerPixelNormal(this, sa, other, sb);
    }
    if (whole) return true;
    // The slightly smaller offset on the lower bound keeps a pixel centre that the overlap starts
    // on. From 10.5 to 11.2 the results are 10 and 11, a hit; with 0.5 on both sides they would be
    // 11 twice.
    if (std::floor(std::max(a[0], b[0]) + 0.49999f) == std::floor(std::min(a[2], b[2]) + 0.5f)) return false;
    if (std::floor(std::max(a[1], b[1]) + 0.49999f) == std::floor(std::min(a[3], b[3]) + 0.5f)) return false;
    return true;
}
