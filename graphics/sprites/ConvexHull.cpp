/*
 * Traces the outline of a sprite frame's visible pixels and hands it to scripts as a flat array of
 * coordinates. The script builtin reads its arguments and asks for a hull by sprite index, which
 * looks up the sprite, generates bitmaps if there are none and passes the chosen frame to the
 * pixel scan. The scan collects the outer pixels of each row, sorts them by angle around a pivot
 * and keeps the convex turns. Edge merging runs last, when a point limit is exceeded.
 */
#include "graphics/sprites/ConvexHull.h"

#include <algorithm>
#include <cmath>

#include "graphics/device/Bitmap.h"
#include "graphics/sprites/Sprite.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

namespace {

constexpr float kPivotAngle = 8.0f;
// Below atan2's range of -pi to pi, so the left end of the pivot's row sorts last; atan2 would
// give it +pi and place it right after the pivot.
constexpr float kPivotRowAngle = -6.2831855f;

float SquaredLength(const HullPoint& a, const HullPoint& b)
{
    const float dx = b.x - a.x, dy = b.y - a.y;
    return dx * dx + dy * dy;
}

// Merges the shortest edge (lowest index among equals) until `maximum`
// points remain; edge i runs from point i to i + 1, the last one closes.
void MergeShortestEdges(std::vector<HullPoint>& hull, int32_t maximum)
{
    std::vector<float> lengths(hull.size());
    auto edge = [&hull](size_t i) { return SquaredLength(hull[i], hull[(i + 1) % hull.size()]); };
    for (size_t i = 0; i < hull.size(); ++i) lengths[i] = edge(i);
    while (hull.size() > size_t(maximum)) {
        const size_t e = size_t(std::min_element(lengths.begin(), lengths.end()) - lengths.begin());
        const size_t end = (e + 1) % hull.size();
        hull[e].x = (hull[e].x + hull[end].x) * 0.5f;
        hull[e].y = (hull[e].y + hull[end].y) * 0.5f;
        hull.erase(hull.begin() + std::ptrdiff_t(end));
        // Drops the edge that began at the removed point; slot e now spans from the midpoint to
        // the next point, so it and the edge before it are remeasured.
        lengths.erase(lengths.begin() + std::ptrdiff_t(end));
        const size_t n = hull.size();
        // With 5 points and e = 4, end is 0; erasing index 0 leaves the midpoint at index 3, which
        // is n - 1.
        const size_t merged = end == 0 ? n - 1 : e; // the closing edge's start moved down by one
        lengths[merged] = edge(merged);
        const size_t before = (merged + n - 1) % n;
        lengths[before] = edge(before);
    }
}

} // namespace

std::vector<HullPoint> ConvexHull_OfBitmap(const CBitmap32& bitmap, float left, float top, float right, float bottom,
                                           int32_t maximum)
{
    std::vector<HullPoint> points;
    if (bitmap.pixels == nullptr || bitmap.width <= 0 || bitmap.height <= 0) return points;
    // The box comes from the sprite; rows and columns are clamped to the
    // bitmap's own size, which a changed sprite may not share.
    const int32_t firstRow = std::min(static_cast<int32_t>(bottom), bitmap.height - 1);
    const int32_t firstColumn = std::max(static_cast<int32_t>(left), 0);
    for (int32_t row = firstRow; row >= 0 && float(row) >= top; --row) {
        const uint32_t* line = bitmap.pixels + size_t(row) * size_t(bitmap.width);
        int32_t first = -1, last = -1;
        for (int32_t col = firstColumn; col < bitmap.width && float(col) <= right; ++col) {
            if ((line[col] >> 24) == 0) continue;
            if (first < 0) first = col;
            last = col;
        }
        if (first < 0) continue;
        // Only a row's two ends can be hull corners. The right end goes first so that points[0] is
        // the pivot, and a one-pixel row adds a single point.
        if (last != first) points.push_back({float(last), float(row), 0.0f});
        points.push_back({float(first), float(row), 0.0f});
    }
    if (points.empty()) return points;

    const HullPoint pivot = points[0];
    points[0].angle = kPivotAngle;
    for (size_t i = 1; i < points.size(); ++i)
        points[i].angle = points[i].y == pivot.y ? kPivotRowAngle
                                                  : std::atan2(points[i].y - pivot.y, points[i].x - pivot.x);
    // Stability matters for equal angles: rows were scanned upwards, so the point nearer the pivot
    // comes first and the scan below replaces it with the farther one.
    std::stable_sort(points.begin(), points.end(),
                     [](const HullPoint& a, const HullPoint& b) { return a.angle > b.angle; });

    std::vector<HullPoint> hull;
    hull.reserve(points.size());
    for (const HullPoint& p : points) {
        while (hull.size() >= 2) {
            const HullPoint& last = hull[hull.size() - 1];
            const HullPoint& prev = hull[hull.size() - 2];
            // With y pointing down, a negative cross product is a counter-clockwise turn: (2,2),
            // (2,0), (0,0) gives -4 and keeps (2,0). Zero means collinear, so the middle point is
            // dropped.
            if ((last.x - prev.x) * (p.y - last.y) - (last.y - prev.y) * (p.x - last.x) < 0) break;
            hull.pop_back();
        }
        hull.push_back(p);
    }
    if (maximum > 0 && hull.size() > size_t(maximum)) MergeShortestEdges(hull, maximum);
    return hull;
}

std::vector<HullPoint> Sprite_ComputeConvexHull(int32_t sprite, int32_t maximum, int32_t frame)
{
    CSprite* s = Sprite_Get(sprite);
    if (s == nullptr) return {};
    if (s->bitmapCount == 0) s->GenerateBitmaps();
    if (frame < 0 || frame >= s->bitmapCount || s->bitmaps == nullptr || s->bitmaps[frame] == nullptr) return {};
    return ConvexHull_OfBitmap(*s->bitmaps[frame], s->bboxLeft, s->bboxTop, s->bboxRight, s->bboxBottom, maximum);
}

void F_SpriteGetConvexHull(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 1 || argc > 3) {
        VM_Error("sprite_get_convex_hull takes 1,2 or 3 parameters, called with %d\n", argc);
        return;
    }
    const int32_t sprite = Arg_GetRef(argc, args, 0, REFTAG_SPRITE, false);
    // An explicit undefined counts as omitted, so a script can pass a frame while leaving the
    // maximum unlimited.
    auto given = [argc, args](int32_t i) { return argc > i && RValue_GetKind(&args[i]) != VALUE_UNDEFINED; };
    const int32_t maximum = given(1) ? Arg_GetInt32(argc, args, 1) : -1;
    const int32_t frame = given(2) ? Arg_GetInt32(argc, args, 2) : 0;
    const std::vector<HullPoint> hull = Sprite_ComputeConvexHull(sprite, maximum, frame);
    std::vector<double> numbers;
    numbers.reserve(hull.size() * 2);
    for (const HullPoint& p : hull) {
        numbers.push_back(p.x);
        numbers.push_back(p.y);
    }
    RValue_CreateNumberArray(&result, int32_t(numbers.size()), numbers.data());
}
