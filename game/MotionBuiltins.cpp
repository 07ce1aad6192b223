/*
 * Gives scripts their functions for steering, snapping, wrapping and placing an instance, for
 * distances and paths, and for testing points and rectangles against shapes. Handlers that act on
 * the calling instance first pass self through AsInstance; when that gives null they raise a VM
 * error and return without changing anything. The geometry handlers ignore self: they unpack their
 * arguments into an array and write the answer of a plain test to the result. Motion state is kept
 * twice, as speed with direction and as hspeed with vspeed, so a handler that writes one form
 * calls the matching Compute method before it goes on. The two register functions at the end bind
 * script names to handlers.
 */
#include "game/MotionBuiltins.h"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/Path.h"
#include "game/Room.h"
#include "game/Sprite.h"
#include "game/collision/CollisionQueries.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/MathBuiltins.h"
#include "vm/ScriptObject.h"

namespace {

constexpr float kPi = 3.1415927f;

// Gives self back only when it is a real instance, and null for a null self or another kind of
// script object. The kind is read through a CScriptObject pointer, so the cast relies on an
// instance beginning with that layout.
CInstance* AsInstance(CInstance* self)
{
    const auto* base = reinterpret_cast<const CScriptObject*>(self);
    return base != nullptr && base->objectKind == OBJECT_KIND_INSTANCE ? self : nullptr;
}

// Halves to even, whatever rounding mode was left behind.
template <typename T> T RoundEven(T v)
{
    // nearbyint follows the current rounding mode, so the mode is switched for this one call and
    // then put back for the rest of the program. 1.5 and 2.5 both give 2.
    const int mode = std::fegetround();
    std::fesetround(FE_TONEAREST);
    const T r = std::nearbyint(v);
    std::fesetround(mode);
    return r;
}

// Brings an angle into one positive turn. fmod keeps the sign of its input, so -450 becomes -90
// and the added turn makes it 270, while 720 becomes 0.
float NormaliseDegrees(float d)
{
    d = std::fmod(d, 360.0f);
    return d < 0.0f ? d + 360.0f : d;
}

// Sets direction and speed in two steps, each followed by ComputeHVSpeed so that hspeed and vspeed
// match. The first call still uses the old speed; the second is needed only when the speed really
// changes.
void F_MotionSet(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("motion_set() can only be called from an instance\n");
        return;
    }
    const float speed = Arg_GetFloat(argc, args, 1);
    inst->direction = NormaliseDegrees(Arg_GetFloat(argc, args, 0));
    inst->ComputeHVSpeed();
    if (inst->speed != speed) {
        inst->speed = speed;
        inst->ComputeHVSpeed();
    }
}

void F_MotionAdd(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("motion_add() can only be called from an instance\n");
        return;
    }
    inst->AddMotion(Arg_GetFloat(argc, args, 0), Arg_GetFloat(argc, args, 1));
}

// Lets ComputeSpeedDirection find the angle: the offset to the target is stored as if it were the
// velocity, then the length is replaced by the wanted speed. From (0, 0) towards (30, 40) at speed
// 5, the components are first 30 and 40 with speed 50, and end near 3 and 4.
void F_MoveTowardsPoint(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    const float tx = Arg_GetFloat(argc, args, 0), ty = Arg_GetFloat(argc, args, 1);
    const float speed = Arg_GetFloat(argc, args, 2);
    const float h = tx - inst->x, v = ty - inst->y;
    if (inst->hspeed != h) {
        inst->hspeed = h;
        inst->ComputeSpeedDirection();
    }
    if (inst->vspeed != v) {
        inst->vspeed = v;
        inst->ComputeSpeedDirection();
    }
    // Must come after both components are set, since ComputeSpeedDirection overwrites speed with
    // the distance to the target. If that distance already equals the wanted speed, the components
    // are right as they are.
    if (inst->speed != speed) {
        inst->speed = speed;
        inst->ComputeHVSpeed();
    }
}

void F_MoveSnap(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    const float hs = Arg_GetFloat(argc, args, 0), vs = Arg_GetFloat(argc, args, 1);
    float x = inst->x, y = inst->y;
    // A spacing of 0 or less leaves that axis alone, which also keeps the division from seeing 0.
    // With a spacing of 16, x = 24 is 1.5 cells and goes to 32; x = 40 is 2.5 cells and also goes
    // to 32, because halves go to the even cell.
    if (hs > 0.0f) x = RoundEven(x / hs) * hs;
    if (vs > 0.0f) y = RoundEven(y / vs) * vs;
    inst->SetPosition(x, y);
}

void F_MoveWrap(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    const bool horizontal = Arg_GetBool(argc, args, 0), vertical = Arg_GetBool(argc, args, 1);
    const float m = Arg_GetFloat(argc, args, 2);
    // Without a running room there is no size to wrap around, so the instance stays where it is.
    if (g_RunRoom == nullptr) return;
    const float w = float(g_RunRoom->width), h = float(g_RunRoom->height);
    float x = inst->x, y = inst->y;
    if (horizontal) {
        // The jump is the room size plus a margin on both sides, so an instance leaving one side
        // enters from just outside the other. With width 640 and margin 16, x = -20 becomes 652,
        // which is below the limit of 656, so the next test does not send it back. A position
        // exactly on a limit stays, and one call jumps at most once in each direction.
        if (x < -m) x = x + w + 2.0f * m;
        if (x > w + m) x = x - w - 2.0f * m;
    }
    if (vertical) {
        if (y < -m) y = y + h + 2.0f * m;
        if (y > h + m) y = y - h - 2.0f * m;
    }
    inst->SetPosition(x, y);
}

void F_MoveRandom(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("move_random() can only be called from an instance\n");
        return;
    }
    const int32_t hsnap = Arg_GetInt32(argc, args, 0), vsnap = Arg_GetInt32(argc, args, 1);
    if (g_RunRoom == nullptr) return;
    const float w = float(g_RunRoom->width), h = float(g_RunRoom->height);
    // The range of candidate origins; without a sprite or a mask it is the whole room.
    double left = 0, top = 0, right = w, bottom = h;
    if (Sprite_GetInfo(inst->spriteIndex) != nullptr || Sprite_GetInfo(inst->maskIndex) != nullptr) {
        const float* box = inst->GetBBox();
        // Shrinks the range by the distance from the origin to each side of the box, so that the
        // box, not just the origin, fits in the room. With width 640 and a box from x - 16 to x +
        // 15, origins run from 16 up to 625.
        left = RoundEven(inst->x - box[0]);
        right = RoundEven(w + inst->x - box[2]);
        top = RoundEven(inst->y - box[1]);
        bottom = RoundEven(h + inst->y - box[3]);
    }
    // Spans are whole numbers up to 2^32; a span of 0 keeps that coordinate
    // at the range's start instead of dividing by it.
    const double hspan = std::min(std::fabs(right - left), 4294967295.0);
    const double vspan = std::min(std::fabs(bottom - top), 4294967295.0);
    // Tries a limited number of spots, so a crowded room cannot hang the game. If none is free,
    // the instance keeps its position.
    for (int32_t attempt = 0; attempt < 100; ++attempt) {
        // Both coordinates take a random number in each attempt, even when a span is 0, so the
        // amount drawn per attempt does not depend on the room or the box.
        const uint32_t rx = Random_Next();
        double cx = left + (hspan >= 1.0 ? double(rx % uint64_t(hspan)) : 0.0);
        // The grid starts at room coordinate 0, not at the start of the range, and rounds down:
        // with a snap of 32, 100 becomes 96.
        if (hsnap > 0) cx = std::floor(cx / hsnap) * hsnap;
        const uint32_t ry = Random_Next();
        double cy = top + (vspan >= 1.0 ? double(ry % uint64_t(vspan)) : 0.0);
        if (vsnap > 0) cy = std::floor(cy / vsnap) * vsnap;
        // The spot is tested after snapping and with the same float values that SetPosition
        // receives, so the tested place is the place taken.
        if (Instance_PlaceFree(inst, float(cx), float(cy))) {
            inst->SetPosition(float(cx), float(cy));
            return;
        }
    }
}

void F_PlaceSnapped(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    // Set first so that the error return below also answers 0.
    RValue_SetReal(&result, 0.0);
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("place_snapped() can only be called from an instance\n");
        return;
    }
    const double hs = Arg_GetReal(argc, args, 0), vs = Arg_GetReal(argc, args, 1);
    bool snapped = true;
    // The distance to the nearest grid line may be just under 0.001, which absorbs float error:
    // with a spacing of 16, x = 32.0005 still counts as snapped. A spacing of 0 or less puts no
    // demand on its axis.
    if (hs > 0.0 && std::fabs(double(inst->x) - RoundEven(double(inst->x) / hs) * hs) >= 0.001) snapped = false;
    if (vs > 0.0 && std::fabs(double(inst->y) - RoundEven(double(inst->y) / vs) * vs) >= 0.001) snapped = false;
    RValue_SetReal(&result, snapped ? 1.0 : 0.0);
}

void F_DistanceToPoint(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("distance_to_point() can only be called from an instance\n");
        return;
    }
    const double px = Arg_GetReal(argc, args, 0), py = Arg_GetReal(argc, args, 1);
    const float* b = inst->GetBBox();
    // Each axis gives the gap from the point to the nearer side of the box, or 0 between the
    // sides, so a point inside has distance 0. For a box from 10 to 20 on both axes, the point
    // (23, 24) has gaps 3 and 4 and distance 5. The sign vanishes in the square.
    const double dx = px < b[0] ? px - b[0] : px > b[2] ? px - b[2] : 0.0;
    const double dy = py < b[1] ? py - b[1] : py > b[3] ? py - b[3] : 0.0;
    RValue_SetReal(&result, std::sqrt(dx * dx + dy * dy));
}

// Distance between two bounding boxes, 0 when they touch or overlap. A null or gone candidate, or
// the instance itself, gives 1000000, the same value the caller starts its minimum from, so it can
// never win. The second argument must not be null.
float BoxDistance(CInstance* a, CInstance* b)
{
    if (a == nullptr || a == b || (a->instanceFlags & IF_GONE_MASK)) return 1000000.0f;
    const float* p = a->GetBBox();
    const float* q = b->GetBBox();
    const float dx = p[0] > q[2] ? p[0] - q[2] : q[0] > p[2] ? p[2] - q[0] : 0.0f;
    const float dy = p[1] > q[3] ? p[1] - q[3] : q[1] > p[3] ? p[3] - q[1] : 0.0f;
    return std::sqrt(dx * dx + dy * dy);
}

void F_DistanceToObject(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    // The answer when nothing matches, and also after the error return below.
    RValue_SetReal(&result, 1000000.0);
    const int32_t target = Arg_GetInt32(argc, args, 0);
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("current self is not an instance");
        return;
    }
    float best = 1000000.0f;
    CInstanceIterator it;
    it.Init(target, reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), false);
    for (CScriptObject* o = it.Current(); o != nullptr; it.Next(), o = it.Current()) {
        // The continue still runs the loop's own step, which moves the iterator on and reads the
        // next object.
        if (o->objectKind != OBJECT_KIND_INSTANCE) continue;
        best = std::min(best, BoxDistance(reinterpret_cast<CInstance*>(o), inst));
    }
    RValue_SetReal(&result, best);
}

void F_PathStart(RValue&, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("path_start :: function cannot be called from outside the scope of an instance");
        return;
    }
    const int32_t path = Arg_GetRefChecked(argc, args, 0, REFTAG_PATH, Path_Count(), nullptr, false, false);
    // An index outside the path table ends the call here, so the instance keeps whatever path it
    // was following.
    if (path < 0 || path >= Path_Count()) return;
    const int32_t endAction = Arg_GetInt32(argc, args, 2);
    const bool absolute = Arg_GetBool(argc, args, 3);
    const float speed = Arg_GetFloat(argc, args, 1);
    // The script's last argument asks for absolute placement while StartPath takes the opposite,
    // hence the negation. The script also passes speed before the end action, so the order differs
    // between the two calls.
    inst->StartPath(path, speed, 1.0f, 0.0f, !absolute, endAction);
}

void F_PathEnd(RValue&, CInstance* self, CInstance*, int32_t, RValue*)
{
    CInstance* inst = AsInstance(self);
    if (inst == nullptr) {
        VM_Error("path_end :: function cannot be called from outside the scope of an instance");
        return;
    }
    inst->SetPathIndex(-1);
}

// ---------------------------------------------------------------------------
// Geometry

void ProjectPoints(const float (*points)[2], int32_t n, float ax, float ay, float* lo, float* hi)
{
    *lo = *hi = points[0][0] * ax + points[0][1] * ay;
    // The first point has already seeded both bounds, so the loop starts at the second; the caller
    // must pass at least one point.
    for (int32_t i = 1; i < n; ++i) {
        const float d = points[i][0] * ax + points[i][1] * ay;
        *lo = std::min(*lo, d);
        *hi = std::max(*hi, d);
    }
}

// All four sides count as inside. The corners must come in ascending order: with x1 above x2 or y1
// above y2 no point can pass.
bool InRect(float px, float py, float x1, float y1, float x2, float y2)
{
    return px >= x1 && px <= x2 && py >= y1 && py <= y2;
}

void F_PointInRectangle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    float v[6];
    for (int32_t i = 0; i < 6; ++i) v[i] = Arg_GetFloat(argc, args, i);
    RValue_SetReal(&result, InRect(v[0], v[1], v[2], v[3], v[4], v[5]) ? 1.0 : 0.0);
}

void F_PointInTriangle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    double v[8];
    for (int32_t i = 0; i < 8; ++i) v[i] = Arg_GetReal(argc, args, i);
    RValue_SetReal(&result, Geometry_PointInTriangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]) ? 1.0 : 0.0);
}

void F_PointInCircle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    float v[5];
    for (int32_t i = 0; i < 5; ++i) v[i] = Arg_GetFloat(argc, args, i);
    const float dx = v[0] - v[2], dy = v[1] - v[3];
    // A point exactly on the rim is inside: (3, 4) against radius 5 around (0, 0) gives 5 <= 5.
    RValue_SetReal(&result, std::sqrt(dx * dx + dy * dy) <= v[4] ? 1.0 : 0.0);
}

void F_RectangleInRectangle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    float v[8];
    for (int32_t i = 0; i < 8; ++i) v[i] = Arg_GetFloat(argc, args, i);
    RValue_SetReal(&result, Geometry_RectangleInRectangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]));
}

void F_RectangleInTriangle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    double v[10];
    for (int32_t i = 0; i < 10; ++i) v[i] = Arg_GetReal(argc, args, i);
    RValue_SetReal(&result,
                   Geometry_RectangleInTriangle(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]));
}

void F_RectangleInCircle(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    float v[7];
    for (int32_t i = 0; i < 7; ++i) v[i] = Arg_GetFloat(argc, args, i);
    RValue_SetReal(&result, Geometry_RectangleInCircle(v[0], v[1], v[2], v[3], v[4], v[5], v[6]));
}

} // namespace

// Writes the point as corner 1 plus v times the edge to corner 2 plus u times the edge to corner
// 3. For corners (0, 0), (10, 0), (0, 10) and the point (2, 3), v is 0.2 and u is 0.3, so it is
// inside. The winding of the corners does not matter. The two edges meeting at corner 1 belong to
// the triangle, the opposite edge does not. When the corners lie on a line and the divisor is
// exactly 0, the comparisons fail and the answer is false.
bool Geometry_PointInTriangle(double px, double py, double x1, double y1, double x2, double y2, double x3, double y3)
{
    const double ax = x2 - x1, ay = y2 - y1, bx = x3 - x1, by = y3 - y1, wx = px - x1, wy = py - y1;
    const double d00 = ax * ax + ay * ay, d01 = ax * bx + ay * by, d11 = bx * bx + by * by;
    const double d0w = ax * wx + ay * wy, d1w = bx * wx + by * wy;
    const double k = 1.0 / (d00 * d11 - d01 * d01);
    const double u = (d00 * d1w - d01 * d0w) * k;
    const double v = (d11 * d0w - d01 * d1w) * k;
    return u >= 0.0 && v >= 0.0 && u + v < 1.0;
}

// Returns 1 when the first rectangle lies wholly in the second, 2 when they only overlap or touch,
// and 0 when they are apart. The order of the arguments matters: a first rectangle that surrounds
// the second gives 2.
int32_t Geometry_RectangleInRectangle(float sx1, float sy1, float sx2, float sy2, float dx1, float dy1, float dx2,
                                      float dy2)
{
    // Corners may arrive in any order; InRect and the edge test below need them ascending.
    if (sx1 > sx2) std::swap(sx1, sx2);
    if (sy1 > sy2) std::swap(sy1, sy2);
    if (dx1 > dx2) std::swap(dx1, dx2);
    if (dy1 > dy2) std::swap(dy1, dy2);
    const bool c0 = InRect(sx1, sy1, dx1, dy1, dx2, dy2), c1 = InRect(sx2, sy1, dx1, dy1, dx2, dy2);
    const bool c2 = InRect(sx2, sy2, dx1, dy1, dx2, dy2), c3 = InRect(sx1, sy2, dx1, dy1, dx2, dy2);
    if (c0 && c1 && c2 && c3) return 1;
    if (c0 || c1 || c2 || c3) return 2;
    // Reached when no corner of the first lies in the second, which is also the case when the
    // first surrounds the second.
    if (InRect(dx1, dy1, sx1, sy1, sx2, sy2) || InRect(dx2, dy1, sx1, sy1, sx2, sy2) ||
        InRect(dx2, dy2, sx1, sy1, sx2, sy2) || InRect(dx1, dy2, sx1, sy1, sx2, sy2))
        return 2;
    // Edges crossing: a vertical edge of one meets a horizontal edge of the
    // other.
    auto crosses = [](float ax1, float ax2, float ay1, float ay2, float bx1, float bx2, float by1, float by2) {
        // Vertical edges of a (x = ax1 or ax2, y in [ay1, ay2]) against the
        // horizontal edges of b (y = by1 or by2, x in [bx1, bx2]).
        for (float x : {ax1, ax2})
            for (float y : {by1, by2})
                if (x >= bx1 && x <= bx2 && y >= ay1 && y <= ay2) return true;
        return false;
    };
    // Catches a plus shape, where neither rectangle holds a corner of the other. With one spanning
    // 0 to 10 by 4 to 6 and the other 4 to 6 by 0 to 10, the edge x = 4 meets the edge y = 4. The
    // second call swaps the roles for the other arrangement.
    if (crosses(dx1, dx2, dy1, dy2, sx1, sx2, sy1, sy2) || crosses(sx1, sx2, sy1, sy2, dx1, dx2, dy1, dy2)) return 2;
    return 0;
}

// Returns 1 for a rectangle wholly inside, 2 for a partial overlap and 0 for none. Corners are
// counted first; since a triangle is convex, four inside corners mean the whole rectangle is
// inside. With no corner inside, a separating axis test decides between 2 and 0.
int32_t Geometry_RectangleInTriangle(double sx1, double sy1, double sx2, double sy2, double x1, double y1, double x2,
                                     double y2, double x3, double y3)
{
    int32_t inside = 0;
    inside += Geometry_PointInTriangle(sx1, sy1, x1, y1, x2, y2, x3, y3);
    inside += Geometry_PointInTriangle(sx2, sy1, x1, y1, x2, y2, x3, y3);
    inside += Geometry_PointInTriangle(sx2, sy2, x1, y1, x2, y2, x3, y3);
    inside += Geometry_PointInTriangle(sx1, sy2, x1, y1, x2, y2, x3, y3);
    if (inside == 4) return 1;
    if (inside > 0) return 2;
    const float tri[3][2] = {{float(x1), float(y1)}, {float(x2), float(y2)}, {float(x3), float(y3)}};
    const float rect[4][2] = {{float(sx1), float(sy1)}, {float(sx2), float(sy1)}, {float(sx2), float(sy2)},
                              {float(sx1), float(sy2)}};
    // The first two axes are the normals of the rectangle's sides; the loop fills the other three
    // with the normals of the triangle's edges.
    float axes[5][2] = {{0.0f, 1.0f}, {1.0f, 0.0f}};
    for (int32_t i = 0; i < 3; ++i) {
        const float* a = tri[i];
        const float* b = tri[(i + 1) % 3];
        // An edge turned by a quarter. Its length is left as it is, because only projections onto
        // the same axis are compared.
        axes[2 + i][0] = -(b[1] - a[1]);
        axes[2 + i][1] = b[0] - a[0];
    }
    for (const auto& axis : axes) {
        float tlo, thi, rlo, rhi;
        ProjectPoints(tri, 3, axis[0], axis[1], &tlo, &thi);
        ProjectPoints(rect, 4, axis[0], axis[1], &rlo, &rhi);
        // One axis with a gap proves the shapes apart. Intervals that merely touch count as a gap
        // here, and so does the zero axis made by two equal triangle corners, where every
        // projection is 0.
        if (tlo >= rhi || rlo >= thi) return 0;
    }
    return 2;
}

// Returns 0 when the rectangle is out of reach, 1 when the circle holds all four corners and 2
// otherwise. The corners are not sorted here, so the clamp relies on sx1 <= sx2 and sy1 <= sy2.
int32_t Geometry_RectangleInCircle(float sx1, float sy1, float sx2, float sy2, float cx, float cy, float r)
{
    // Clamping the centre to the rectangle gives the rectangle's nearest point, or the centre
    // itself when it lies inside. For a rectangle from 0 to 10 on both axes and a centre at (13,
    // 14) that is (10, 10), at squared distance 25, so radius 5 just touches and the answer is 2.
    const float nx = std::min(sx2, std::max(sx1, cx)), ny = std::min(sy2, std::max(sy1, cy));
    if ((nx - cx) * (nx - cx) + (ny - cy) * (ny - cy) > r * r) return 0;
    const float r2 = r * r;
    auto in = [&](float x, float y) { return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= r2; };
    return in(sx1, sy1) && in(sx2, sy1) && in(sx2, sy2) && in(sx1, sy2) ? 1 : 2;
}

// The number beside each handler is how many arguments it reads; change both together.
void MotionBuiltins_Register()
{
    Function_Add("move_random", F_MoveRandom, 2);
    Function_Add("place_snapped", F_PlaceSnapped, 2);
    Function_Add("move_snap", F_MoveSnap, 2);
    Function_Add("move_towards_point", F_MoveTowardsPoint, 3);
    Function_Add("move_wrap", F_MoveWrap, 3);
    Function_Add("motion_set", F_MotionSet, 2);
    Function_Add("motion_add", F_MotionAdd, 2);
    Function_Add("distance_to_point", F_DistanceToPoint, 2);
    Function_Add("distance_to_object", F_DistanceToObject, 1);
    Function_Add("path_start", F_PathStart, 4);
    Function_Add("path_end", F_PathEnd, 0);
}

void GeometryBuiltins_Register()
{
    Function_Add("point_in_rectangle", F_PointInRectangle, 6);
    Function_Add("point_in_triangle", F_PointInTriangle, 8);
    Function_Add("point_in_circle", F_PointInCircle, 5);
    Function_Add("rectangle_in_rectangle", F_RectangleInRectangle, 8);
    Function_Add("rectangle_in_triangle", F_RectangleInTriangle, 10);
    Function_Add("rectangle_in_circle", F_RectangleInCircle, 7);
}
