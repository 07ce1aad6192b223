// Paths against independent computations (smooth curves on their quadratic
// Béziers, positions by double-precision arc length), grid routes against a
// reference breadth-first search, the geometry tests against dense sampling
// and their boundary rules, and the motion step's closed forms.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <random>
#include <vector>

#include "game/Motion.h"
#include "game/MotionBuiltins.h"
#include "game/MotionPlanning.h"
#include "game/Path.h"
#include "tests/game/GameTestFixture.h"

namespace {

struct P2 {
    double x, y;
};

// Weights u², 2ut and t² sum to 1. At t = 0 the result is s and at t = 1 it is e, while k only
// pulls the curve: at t = 0.5 the point is a quarter of s, half of k and a quarter of e.
P2 Bezier(P2 s, P2 k, P2 e, double t)
{
    const double u = 1 - t;
    return {u * u * s.x + 2 * u * t * k.x + t * t * e.x, u * u * s.y + 2 * u * t * k.y + t * t * e.y};
}

// Distance from p to the curve, by sampling and then narrowing around the
// best sample.
double DistanceToCurve(P2 p, P2 s, P2 k, P2 e)
{
    auto d = [&](double t) {
        const P2 q = Bezier(s, k, e, t);
        return std::hypot(q.x - p.x, q.y - p.y);
    };
    // The coarse pass takes 513 samples, t = 0 included, because the distance to a curve can have
    // more than one local minimum and narrowing alone could settle in the wrong one.
    double best = 0, bestD = d(0);
    for (int i = 1; i <= 512; ++i)
        if (d(i / 512.0) < bestD) bestD = d(i / 512.0), best = i / 512.0;
    // The bracket reaches one sample to either side of the best one and is clamped, so the search
    // never leaves the curve's own range of t from 0 to 1.
    double lo = std::max(0.0, best - 1 / 512.0), hi = std::min(1.0, best + 1 / 512.0);
    // Each pass drops the third of the bracket next to the worse probe. After 100 passes the width
    // is multiplied by (2/3)^100, about 2.5e-18, which is past what a double can resolve here.
    for (int i = 0; i < 100; ++i) {
        const double a = lo + (hi - lo) / 3, b = hi - (hi - lo) / 3;
        if (d(a) < d(b)) hi = b;
        else lo = a;
    }
    // Keeping the best sample in the comparison means the narrowing can improve the result but
    // never worsen it, even if the bracket holds more than one dip.
    return std::min(bestD, d((lo + hi) / 2));
}

// Builds a path by writing its fields directly. ComputeInternal has to come last, since it derives
// the internal points from the control points and all three settings. In these tests kind 1 is the
// smooth curve and kind 0 straight segments.
CPath Make(const std::vector<PathPoint>& points, int32_t kind, bool closed, int32_t precision = 4)
{
    CPath p;
    p.control = points;
    p.kind = kind;
    p.closed = closed;
    p.precision = precision;
    p.ComputeInternal();
    return p;
}

// The braces fix the order of the draws as x, y, speed, so a given generator state gives the same
// sequence of points within one standard library.
std::vector<PathPoint> RandomPoints(std::mt19937& rng, int n)
{
    std::uniform_real_distribution<float> c(-500, 500), s(10, 200);
    std::vector<PathPoint> v;
    for (int i = 0; i < n; ++i) v.push_back({c(rng), c(rng), s(rng)});
    return v;
}

} // namespace

TEST(PathCurve, SmoothPointsLieOnTheBeziersAndLengthsAreSummedSegments)
{
    std::mt19937 rng(7);
    // The settings move together with the round number: odd rounds are closed, with 4, 6 or 8
    // points and an even precision from 2 to 8; even rounds are open, with 3, 5 or 7 points and an
    // odd precision from 1 to 7.
    for (int round = 0; round < 40; ++round) {
        const bool closed = round % 2 == 1;
        const int n = 3 + round % 6;
        const CPath p = Make(RandomPoints(rng, n), 1, closed, 1 + round % 8);
        ASSERT_GE(p.InternalCount(), 2);
        const std::vector<PathPoint>& c = p.control;
        // Curves join at the midpoints between neighbouring control points. The indices wrap
        // modulo n, so on a closed path the last point pairs with the first.
        auto mid = [&](int a, int b) { return P2{(c[a % n].x + c[b % n].x) / 2.0, (c[a % n].y + c[b % n].y) / 2.0}; };
        // An open path starts and ends on its outer control points, which lie off the curves, so
        // both are left out here and checked separately below. On a closed path the last internal
        // point repeats the first and needs no second look.
        const int first = closed ? 0 : 1, last = p.InternalCount() - 1;
        for (int i = first; i < last; ++i) {
            const P2 q{p.internal[size_t(i)].x, p.internal[size_t(i)].y};
            double best = 1e30;
            // Each curve has one control point as its handle. Closed paths use all n; open ones
            // use the inner n - 2. With 5 open points the handles are c[1], c[2] and c[3], running
            // from mid(0, 1) to mid(3, 4).
            const int curves = closed ? n : n - 2;
            for (int k = 0; k < curves; ++k)
                best = std::min(best, DistanceToCurve(q, mid(k, k + 1), P2{c[(k + 1) % n].x, c[(k + 1) % n].y},
                                                      mid(k + 1, k + 2)));
            ASSERT_LT(best, 1e-3) << "round " << round << " point " << i;
        }
        if (!closed) {
            EXPECT_EQ(p.internal.front().x, c.front().x);
            EXPECT_EQ(p.internal.back().y, c.back().y);
        } else {
            EXPECT_EQ(p.internal.front().x, p.internal.back().x);
        }
        // The length is summed again in double from the straight segments between internal points,
        // not from the true curve, so a coarse precision does not loosen the check. The tolerance
        // is relative because the path sizes vary.
        double sum = 0;
        for (int i = 1; i < p.InternalCount(); ++i)
            sum += std::hypot(double(p.internal[size_t(i)].x) - p.internal[size_t(i - 1)].x,
                              double(p.internal[size_t(i)].y) - p.internal[size_t(i - 1)].y);
        EXPECT_NEAR(p.Length(), sum, sum * 1e-5);
    }
}

TEST(PathCurve, PositionsFollowTheArcLength)
{
    std::mt19937 rng(11);
    for (int round = 0; round < 20; ++round) {
        // The point count grows from 2 to 21. Every third round is smooth and every even round
        // closed, so both kinds are met open and closed.
        const CPath p = Make(RandomPoints(rng, 2 + round), round % 3 == 0 ? 1 : 0, round % 2 == 0);
        // len[i] is the distance along the path from the start to internal point i, so len.back()
        // is the whole length.
        std::vector<double> len{0};
        for (int i = 1; i < p.InternalCount(); ++i)
            len.push_back(len.back() + std::hypot(double(p.internal[size_t(i)].x) - p.internal[size_t(i - 1)].x,
                                                  double(p.internal[size_t(i)].y) - p.internal[size_t(i - 1)].y));
        for (int k = 0; k <= 200; ++k) {
            const double t = k / 200.0, d = t * len.back();
            // Finds the segment that holds distance d. The scan stops at the last segment, so i +
            // 1 stays a valid index even at t = 1, where f becomes 1. Using <= steps over
            // zero-length segments on the way.
            size_t i = 0;
            while (i + 2 < len.size() && len[i + 1] <= d) ++i;
            // The last segment can still have no length, and the guard then avoids a division by
            // zero by taking its start.
            const double span = len[i + 1] - len[i], f = span > 0 ? (d - len[i]) / span : 0;
            const PathInternalPoint& a = p.internal[i];
            const PathInternalPoint& b = p.internal[i + 1];
            float x, y, s;
            p.GetPosition(float(t), &x, &y, &s);
            // The allowance grows with the path, since float error in t and in the stored lengths
            // scales with the total: a path 5000 long is allowed about 0.5.
            const double tol = 1e-4 * len.back() + 1e-3;
            EXPECT_NEAR(x, a.x + (b.x - a.x) * f, tol) << round << " t=" << t;
            EXPECT_NEAR(y, a.y + (b.y - a.y) * f, tol) << round << " t=" << t;
            EXPECT_NEAR(s, a.speed + (b.speed - a.speed) * f, 0.05) << round << " t=" << t;
        }
    }
}

TEST(PathCurve, InternalPointTable)
{
    const std::vector<PathPoint> square = {{0, 0, 100}, {10, 0, 100}, {10, 10, 100}, {0, 10, 100}};
    // Closing adds a copy of the first point at the end, so four corners give five internal points
    // and the closing side counts: 4 × 10 = 40.
    const CPath closed = Make(square, 0, true);
    EXPECT_EQ(closed.InternalCount(), 5);
    EXPECT_EQ(closed.internal.back().x, 0.0f);
    EXPECT_EQ(closed.Length(), 40.0f);

    const std::vector<PathPoint> bend = {{0, 0, 100}, {100, 0, 100}, {100, 100, 100}};
    // At precision 0 an open smooth path keeps just its two ends. The closed one further down has
    // no such ends and is left with no internal points at all.
    EXPECT_EQ(Make(bend, 1, false, 0).InternalCount(), 2);
    const CPath four = Make(bend, 1, false, 4);
    EXPECT_GT(four.InternalCount(), 2);
    // Halving four levels deep yields at most 2^4 - 1 = 15 curve points, and the two ends make 17.
    // The same sum for depth 8 gives 255 + 2 = 257.
    EXPECT_LE(four.InternalCount(), 17);
    // A precision far past 8 subdivides no deeper than 8: at most 255 curve
    // points, however large the number stored.
    const CPath huge = Make(bend, 1, false, 1 << 30);
    EXPECT_EQ(huge.precision, 1 << 30);
    EXPECT_EQ(huge.InternalCount(), Make(bend, 1, false, 8).InternalCount());
    EXPECT_LE(huge.InternalCount(), 257);
    // A control point within 4 pixels of the curve's ends cuts it short.
    EXPECT_EQ(Make({{0, 0, 100}, {2, 0, 100}, {4, 0, 100}}, 1, false, 8).InternalCount(), 3);

    // A lone control point still yields two internal points, and two smooth points have no inner
    // handle to bend around, so they also give two.
    EXPECT_EQ(Make({{3, 4, 50}}, 1, false).InternalCount(), 2);
    EXPECT_EQ(Make({{0, 0, 100}, {7, 0, 100}}, 1, false).InternalCount(), 2);
    EXPECT_EQ(Make(bend, 1, true, 0).InternalCount(), 0);

    // A path without points must still fill all the outputs: the position falls back to the origin
    // and the speed to 100.
    CPath empty;
    float x, y, s;
    empty.GetPosition(0.5f, &x, &y, &s);
    EXPECT_EQ(x, 0.0f);
    EXPECT_EQ(s, 100.0f);
    const CPath line = Make({{0, 0, 100}, {10, 0, 50}}, 0, false);
    // Positions outside 0 to 1 stick to the nearer end. NaN fails every ordered comparison, so it
    // needs its own guarantee: it lands on the start.
    line.GetPosition(-1.0f, &x, &y, &s);
    EXPECT_EQ(x, 0.0f);
    line.GetPosition(2.0f, &x, &y, &s);
    EXPECT_EQ(x, 10.0f);
    EXPECT_EQ(s, 50.0f);
    line.GetPosition(NAN, &x, &y, &s);
    EXPECT_EQ(x, 0.0f);

    CPath edit = line;
    // Valid insert positions run from 0 to the current count, here 2. Both 3 and -1 leave the path
    // untouched, while 2 appends, and the length is up to date at once: 10 + 10 = 20.
    edit.InsertPoint(3, 1, 1, 1);
    EXPECT_EQ(edit.ControlCount(), 2);
    edit.InsertPoint(-1, 1, 1, 1);
    EXPECT_EQ(edit.ControlCount(), 2);
    edit.InsertPoint(2, 20, 0, 100);
    EXPECT_EQ(edit.ControlCount(), 3);
    EXPECT_EQ(edit.Length(), 20.0f);
    float cx, cy;
    edit.GetCentre(&cx, &cy);
    EXPECT_EQ(cx, 10.0f);
    edit.Reverse();
    EXPECT_EQ(edit.control.front().x, 20.0f);
}

// Appending to a path takes a shortcut (a straight path adds its point, a
// smooth one makes again only the segments that read the new point); it
// must leave exactly what a full recomputation leaves, also after edits
// that change what the curve was built from.
TEST(PathCurve, AppendingMatchesAFullRecomputation)
{
    // The generator lives outside the loops, so each combination of settings gets different
    // points.
    std::mt19937 rng(3);
    for (int32_t kind : {0, 1})
        for (bool closed : {false, true})
            for (int32_t precision : {0, 1, 4, 8}) {
                // Straight paths run at one precision only, which leaves 2 straight and 8 smooth
                // combinations.
                if (kind == 0 && precision != 4) continue;
                SCOPED_TRACE("kind " + std::to_string(kind) + (closed ? " closed" : " open") + " precision " +
                             std::to_string(precision));
                CPath built;
                built.kind = kind;
                built.closed = closed;
                built.precision = precision;
                int32_t step = 0;
                for (const PathPoint& q : RandomPoints(rng, 120)) {
                    // A setting changed without a rebuild before an append;
                    // later a point inserted before the end.
                    if (++step == 60) built.precision = std::max(0, precision - 1);
                    // With 89 points present, index 1 lies near the front, so this insert cannot
                    // take the append route. The append right after it must build on the changed
                    // curve, not on state remembered from before. Swapping x and y gives a point
                    // distinct from the appended one.
                    if (step == 90) built.InsertPoint(1, q.y, q.x, 50);
                    built.InsertPoint(built.ControlCount(), q.x, q.y, q.speed);
                    // The recomputation runs on a copy, so built keeps whatever its own appends
                    // left behind and errors would carry on into later steps.
                    CPath full = built;
                    full.ComputeInternal();
                    ASSERT_EQ(built.InternalCount(), full.InternalCount()) << step;
                    for (int i = 0; i < full.InternalCount(); ++i) {
                        // Equality is exact, without a tolerance: the shortcut has to arrive at
                        // the very same float values as the full run, so even a different order of
                        // additions could fail here.
                        ASSERT_EQ(built.internal[size_t(i)].x, full.internal[size_t(i)].x) << step << " " << i;
                        ASSERT_EQ(built.internal[size_t(i)].y, full.internal[size_t(i)].y) << step << " " << i;
                        ASSERT_EQ(built.internal[size_t(i)].speed, full.internal[size_t(i)].speed);
                        ASSERT_EQ(built.internal[size_t(i)].length, full.internal[size_t(i)].length) << i;
                    }
                    ASSERT_EQ(built.Length(), full.Length());
                }
                // After Clear, the appends must not reuse anything from the 121 earlier points.
                // Since full is copied from built, the comparison holds for whatever settings
                // Clear leaves in place.
                built.Clear();
                for (int i = 0; i < 6; ++i) built.InsertPoint(i, float(i * 40), float(i % 2 * 30), 100);
                CPath full = built;
                full.ComputeInternal();
                ASSERT_EQ(built.InternalCount(), full.InternalCount()) << "after a clear";
                ASSERT_EQ(built.Length(), full.Length());
            }
}

// ---------------------------------------------------------------------------
// Grid routes

namespace {

// Shortest number of moves by breadth-first search; diagonals only past two
// free orthogonal cells. -1 when unreachable.
int ReferenceDistance(const MPGrid& g, int sc, int sr, int gc, int gr, bool diagonal)
{
    // Bounds are tested before the lookup, so no outside index is ever read. Cells are stored
    // column by column, at c * rows + r, and only the value -1 blocks.
    auto blocked = [&](int c, int r) {
        return c < 0 || r < 0 || c >= g.columns || r >= g.rows || g.cells[size_t(c * g.rows + r)] == -1;
    };
    // The -1 marks a cell not yet reached and doubles as the visited test. Distances are set when
    // a cell is queued, so none is queued twice.
    std::vector<int> dist(g.cells.size(), -1);
    std::deque<std::pair<int, int>> q{{sc, sr}};
    dist[size_t(sc * g.rows + sr)] = 0;
    // Cells leave the queue in order of distance, so the first distance a cell gets is its
    // shortest. A diagonal counts as one move, just like a straight step.
    while (!q.empty()) {
        auto [c, r] = q.front();
        q.pop_front();
        for (int dc = -1; dc <= 1; ++dc)
            for (int dr = -1; dr <= 1; ++dr) {
                if ((dc == 0 && dr == 0) || (!diagonal && dc != 0 && dr != 0)) continue;
                const int nc = c + dc, nr = r + dr;
                if (blocked(nc, nr) || dist[size_t(nc * g.rows + nr)] >= 0) continue;
                // For a move from (2, 2) to (3, 3), both (3, 2) and (2, 3) must be free; one
                // blocked cell is enough to forbid it.
                if (dc != 0 && dr != 0 && (blocked(c + dc, r) || blocked(c, r + dr))) continue;
                dist[size_t(nc * g.rows + nr)] = dist[size_t(c * g.rows + r)] + 1;
                q.push_back({nc, nr});
            }
    }
    return dist[size_t(gc * g.rows + gr)];
}

} // namespace

TEST(MotionGrid, RoutesMatchAReferenceSearch)
{
    std::mt19937 rng(5);
    const int id = MPGrid_Create(8, 4, 64, 64, 16, 16);
    ASSERT_GE(id, 0);
    MPGrid* g = MPGrid_Get(id);
    int found = 0;
    for (int round = 0; round < 200; ++round) {
        // Wall density cycles through 0.08, 0.14, 0.20, 0.26 and 0.32, which mixes open grids with
        // ones where routes often fail.
        std::bernoulli_distribution wall(0.08 + 0.3 * (round % 5) / 5.0);
        for (int32_t& cell : g->cells) cell = wall(rng) ? -1 : 0;
        std::uniform_int_distribution<int> cell(0, 63);
        int sc = cell(rng), sr = cell(rng), gc = cell(rng), gr = cell(rng);
        // Both ends are freed after the random fill, so a failed search means that no route
        // exists, not that an end was blocked.
        g->cells[size_t(sc * 64 + sr)] = 0;
        g->cells[size_t(gc * 64 + gr)] = 0;
        const std::vector<int32_t> before = g->cells;
        const bool diagonal = round % 2 == 1;
        // The offsets stay within 0 to 15, so each pixel falls in its intended cell, including the
        // goal's last column and first row of pixels. With sc = 2, sx is 43 and (43 - 8) / 16
        // gives 2 again.
        const int sx = 8 + sc * 16 + 3, sy = 4 + sr * 16 + 5, gx = 8 + gc * 16 + 15, gy = 4 + gr * 16;
        // The path starts out closed with one point, so the checks can tell a failed search, which
        // leaves the point count alone, from a successful one, which replaces the points and opens
        // the path.
        CPath path = Make({{1, 2, 3}}, 0, true);
        const bool ok = g->FindPath(&path, sx, sy, gx, gy, diagonal);
        ASSERT_EQ(g->cells, before) << "cells restored, round " << round;
        const int want = ReferenceDistance(*g, sc, sr, gc, gr, diagonal);
        ASSERT_EQ(ok, want >= 0) << round;
        if (!ok) {
            EXPECT_EQ(path.ControlCount(), 1);
            continue;
        }
        ++found;
        ASSERT_FALSE(path.closed);
        ASSERT_EQ(path.control.front().x, float(sx));
        ASSERT_EQ(path.control.back().y, float(gy));
        const int moves = path.ControlCount() - 1;
        // Start and goal in the same cell still give two points, the exact start and the exact
        // goal, so points minus one does not equal the move count here.
        if (want == 0) {
            EXPECT_EQ(path.ControlCount(), 2);
            continue;
        }
        // Every move goes to a neighbouring free cell, diagonals never past
        // a blocked corner.
        int pc = sc, pr = sr;
        for (int i = 1; i < path.ControlCount(); ++i) {
            // Removing the grid origin and dividing by the cell size turns a point back into its
            // cell, wherever in the cell the point lies.
            const int c = int(path.control[size_t(i)].x - 8) / 16, r = int(path.control[size_t(i)].y - 4) / 16;
            ASSERT_LE(std::abs(c - pc), 1);
            ASSERT_LE(std::abs(r - pr), 1);
            ASSERT_NE(g->cells[size_t(c * 64 + r)], -1);
            if (c != pc && r != pr) {
                ASSERT_TRUE(diagonal);
                ASSERT_NE(g->cells[size_t(c * 64 + pr)], -1);
                ASSERT_NE(g->cells[size_t(pc * 64 + r)], -1);
            }
            pc = c, pr = r;
        }
        ASSERT_EQ(pc, gc);
        ASSERT_EQ(pr, gr);
        // Legal steps alone would also accept a detour; matching the reference count shows that
        // the route is a shortest one.
        ASSERT_EQ(moves, want) << round;
    }
    // Guards against a run in which nearly every round fails to find a route and the checks on the
    // moves are hardly used.
    EXPECT_GT(found, 50);
    MPGrid_Destroy(id);
}

TEST(MotionGrid, EndsOutsideOrBlockedAndRectangles)
{
    // Four columns and three rows of 10-pixel cells cover x from 0 to 39 and y from 0 to 29.
    const int id = MPGrid_Create(0, 0, 4, 3, 10, 10);
    MPGrid* g = MPGrid_Get(id);
    CPath path = Make({{5, 5, 100}}, 0, true);
    EXPECT_FALSE(g->FindPath(&path, -15, 5, 35, 5, false)); // a cell and more left of the grid
    // Division truncates towards zero, so -5 / 10 is 0 and the start counts as column 0, while -15
    // / 10 is -1 and lies outside. Start and goal then share a cell, hence two points.
    EXPECT_TRUE(g->FindPath(&path, -5, 5, 5, 5, false));    // towards zero: column 0
    EXPECT_EQ(path.ControlCount(), 2);
    *g->Cell(3, 0) = -1;
    EXPECT_FALSE(g->FindPath(&path, 5, 5, 35, 5, false));
    // Left of the grid by less than a cell marks column 0; further left,
    // nothing beyond it.
    g->Clear();
    g->SetRectangle(-9, 0, -9, 0, -1);
    EXPECT_EQ(*g->Cell(0, 0), -1);
    g->Clear();
    // Rows 1 and 2 are valid here, so it is the columns alone, -2 to -1 after truncation, that
    // keep every cell clear.
    g->SetRectangle(-25, 15, -12, 28, -1);
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 3; ++r) EXPECT_EQ(*g->Cell(c, r), 0);
    // Corners may come in any order: x from 38 to 12 covers columns 1 to 3, and y from 29 to 11
    // covers rows 1 and 2.
    g->SetRectangle(38, 29, 12, 11, -1);
    EXPECT_EQ(*g->Cell(1, 1), -1);
    EXPECT_EQ(*g->Cell(3, 2), -1);
    EXPECT_EQ(*g->Cell(0, 1), 0);
    MPGrid_Destroy(id);
    EXPECT_EQ(MPGrid_Get(id), nullptr);
}

// ---------------------------------------------------------------------------
// Geometry

TEST(Geometry, BoundaryTable)
{
    // Points on the border are not treated alike: the middle of the edge along y = 0 counts as
    // inside, but the middle of the slanted edge and the corner (10, 0) do not.
    EXPECT_TRUE(Geometry_PointInTriangle(5, 0, 0, 0, 10, 0, 0, 10));
    EXPECT_FALSE(Geometry_PointInTriangle(5, 5, 0, 0, 10, 0, 0, 10));
    EXPECT_FALSE(Geometry_PointInTriangle(10, 0, 0, 0, 10, 0, 0, 10));
    // The result is 0 for no overlap, 1 when the first rectangle lies wholly inside the other
    // shape and 2 for any other contact. Sharing just the edge x = 10 already gives 2, and so does
    // a first rectangle that contains the second.
    EXPECT_EQ(Geometry_RectangleInRectangle(0, 0, 10, 10, 10, 0, 20, 10), 2);
    EXPECT_EQ(Geometry_RectangleInRectangle(2, 2, 8, 8, 0, 0, 10, 10), 1);
    EXPECT_EQ(Geometry_RectangleInRectangle(0, 0, 10, 10, 2, 2, 8, 8), 2);
    // The two rectangles form a cross in which neither has a corner inside the other, so a test of
    // corners alone would miss it.
    EXPECT_EQ(Geometry_RectangleInRectangle(0, 4, 10, 6, 4, 0, 6, 10), 2);
    EXPECT_EQ(Geometry_RectangleInRectangle(8, 8, 2, 2, 10, 10, 0, 0), 1);
    EXPECT_EQ(Geometry_RectangleInRectangle(0, 0, 1, 1, 2, 2, 3, 3), 0);
    // Unlike two rectangles, a rectangle that meets the triangle only at its corner (10, 0) does
    // not overlap it.
    EXPECT_EQ(Geometry_RectangleInTriangle(10, 0, 20, 5, 0, 0, 10, 0, 0, 10), 0);
    EXPECT_EQ(Geometry_RectangleInTriangle(1, 1, 2, 2, 0, 0, 10, 0, 0, 10), 1);
    EXPECT_EQ(Geometry_RectangleInCircle(0, 0, 10, 10, 5, 5, 100), 1);
    // The circle reaches exactly to x = 10, as 15 - 5 = 10, and touching counts. Moved one further
    // to 16, it misses.
    EXPECT_EQ(Geometry_RectangleInCircle(0, 0, 10, 10, 15, 5, 5), 2);
    EXPECT_EQ(Geometry_RectangleInCircle(0, 0, 10, 10, 16, 5, 5), 0);
}

TEST(Geometry, OverlapsAgreeWithDenseSampling)
{
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> c(0, 100), r(3, 40);
    // Tests a grid of 61 × 61 points, edges included, and maps the hits to the same codes: none is
    // 0, all is 1, some is 2.
    auto sample = [](float x1, float y1, float x2, float y2, auto inside) {
        int in = 0, total = 0;
        for (int i = 0; i <= 60; ++i)
            for (int j = 0; j <= 60; ++j, ++total)
                in += inside(x1 + (x2 - x1) * i / 60.0f, y1 + (y2 - y1) * j / 60.0f);
        return in == 0 ? 0 : in == total ? 1 : 2;
    };
    int checked = 0;
    for (int round = 0; round < 400; ++round) {
        float x1 = c(rng), y1 = c(rng), x2 = x1 + r(rng), y2 = y1 + r(rng);
        // The destination rectangle.
        const float dx1 = c(rng), dy1 = c(rng), dx2 = dx1 + r(rng) * 2, dy2 = dy1 + r(rng) * 2;
        const int rr = sample(x1, y1, x2, y2, [&](float x, float y) {
            return x >= dx1 && x <= dx2 && y >= dy1 && y <= dy2;
        });
        // Sampling of the source misses a destination wholly inside it.
        const bool destInside = dx1 >= x1 && dx2 <= x2 && dy1 >= y1 && dy2 <= y2;
        EXPECT_EQ(Geometry_RectangleInRectangle(x1, y1, x2, y2, dx1, dy1, dx2, dy2), destInside ? 2 : rr) << round;
        // The circle.
        const float cx = c(rng), cy = c(rng), cr = r(rng);
        const int rc = sample(x1, y1, x2, y2, [&](float x, float y) {
            return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= cr * cr;
        });
        // A circle strictly inside the rectangle can never cover all of it, so the answer is 2
        // whatever the samples happened to hit.
        const bool circleInside = cx - cr > x1 && cx + cr < x2 && cy - cr > y1 && cy + cr < y2;
        EXPECT_EQ(Geometry_RectangleInCircle(x1, y1, x2, y2, cx, cy, cr), circleInside ? 2 : rc) << round;
        // The triangle: a thin overlap between samples can hide, so only
        // sampled answers of overlap are held against the test.
        const double t[6] = {c(rng), c(rng), c(rng), c(rng), c(rng), c(rng)};
        // Membership comes from Geometry_PointInTriangle itself, so this part checks that the two
        // triangle functions agree with each other.
        const int rt = sample(x1, y1, x2, y2, [&](float x, float y) {
            return Geometry_PointInTriangle(x, y, t[0], t[1], t[2], t[3], t[4], t[5]);
        });
        const int got = Geometry_RectangleInTriangle(x1, y1, x2, y2, t[0], t[1], t[2], t[3], t[4], t[5]);
        if (rt != 0) {
            EXPECT_EQ(got, rt) << round;
            ++checked;
        }
    }
    // Makes sure that enough of the random triangles really overlapped, since rounds without a
    // sampled hit check nothing.
    EXPECT_GT(checked, 50);
}

// ---------------------------------------------------------------------------
// The motion step

class MotionStepTest : public gametest::GameTest {};

TEST_F(MotionStepTest, GravityAndFrictionClosedForms)
{
    CInstance* fall = Spawn(-1, 100001, 10, 0);
    fall->gravity = 0.5f;
    for (int n = 1; n <= 40; ++n) {
        Instance_Move(fall);
        ASSERT_FLOAT_EQ(fall->vspeed, 0.5f * n);
        // Gravity is added to the speed before the move, so step n travels 0.5 * n and the sum is
        // 0.5 * n(n + 1) / 2: 0.5 after one step, 1.5 after two. Moving first would lag one step
        // behind.
        ASSERT_FLOAT_EQ(fall->y, 0.5f * n * (n + 1) / 2.0f);
        ASSERT_EQ(fall->x, 10.0f);
    }
    CInstance* slide = Spawn(-1, 100002, 0, 0);
    slide->speed = 3;
    slide->direction = 180;
    // Speed and direction were written directly, so the horizontal and vertical parts have to be
    // derived from them before the step.
    slide->ComputeHVSpeed();
    slide->friction = 5;
    // Friction 5 exceeds speed 3, so the speed stops at 0 instead of turning to -2. The unchanged
    // x shows that friction acts before the move.
    Instance_Move(slide);
    EXPECT_EQ(slide->speed, 0.0f);
    EXPECT_EQ(slide->x, 0.0f);
    Instance_Move(slide);
    EXPECT_EQ(slide->speed, 0.0f); // friction never starts motion
    CInstance* push = Spawn(-1, 100003, 0, 0);
    push->speed = 2;
    push->ComputeHVSpeed();
    push->friction = -1; // speeds up
    // Subtracting -1 raises the speed from 2 to 3, and the instance already moves by the new speed
    // in this same step, to x = 3 and not 2.
    Instance_Move(push);
    EXPECT_EQ(push->speed, 3.0f);
    EXPECT_EQ(push->x, 3.0f);
}
