// Precise tests against a brute-force oracle written from the sampling
// rules (every pixel centre of a wide area, the local mapping per sample, a
// lookup in a grid of solid pixels), over seeded masks, scales, angles and
// shapes in both whole-pixel modes; then the tabled edge cases.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "graphics/sprites/PreciseCollision.h"
#include "vm/VMExec.h"

namespace {

// A sprite with a random box inside its image and random solid pixels.
struct TestSprite {
    SpriteCollisionInfo info;
    std::vector<uint8_t> solid; // per local pixel of the image
    GeneratedMask mask;
    MaskView view;

    bool Solid(int64_t x, int64_t y) const
    {
        const MaskBox& b = info.bbox;
        if (x < b.left || x > b.right || y < b.top || y > b.bottom) return false;
        return solid[size_t(y) * info.width + size_t(x)] != 0;
    }
};

TestSprite MakeSprite(std::mt19937& rng, int fillPercent)
{
    TestSprite t;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    t.info.width = pick(4, 20);
    t.info.height = pick(4, 20);
    const int l = pick(0, t.info.width - 1), r = pick(l, t.info.width - 1);
    const int top = pick(0, t.info.height - 1), b = pick(top, t.info.height - 1);
    t.info.bbox = MaskBox {float(l), float(top), float(r), float(b)};
    t.info.originX = float(pick(-3, t.info.width + 3));
    t.info.originY = float(pick(-3, t.info.height + 3));
    t.info.frameCount = 1;
    t.solid.assign(size_t(t.info.width) * t.info.height, 0);
    for (auto& s : t.solid) s = pick(0, 99) < fillPercent;
    t.mask.box = t.info.bbox;
    t.mask.bytes.assign(MaskBox_ByteSize(t.mask.box), 0);
    const int rowBytes = MaskBox_RowBytes(t.mask.box);
    for (int y = top; y <= b; ++y)
        for (int x = l; x <= r; ++x)
            if (t.solid[size_t(y) * t.info.width + x])
                t.mask.bytes[size_t(y - top) * rowBytes + ((x - l) >> 3)] |= uint8_t(0x80 >> ((x - l) & 7));
    t.view = t.mask.View();
    return t;
}

struct Placement {
    float x, y, xs, ys, angle;
    CollisionRect inst, shape;
};

// Local coordinates as the rules give them (rotation by the single-precision
// angle; the rectangle test multiplies by the inverse scales).
void Local(const TestSprite& t, float dx, float dy, float xs, float ys, float angle, bool rotated, bool inverse,
           float* lx, float* ly)
{
    float c = 1, s = 0;
    if (rotated) {
        const float th = angle * 3.1415927f / 180.0f;
        c = std::cos(th);
        s = std::sin(th);
    }
    const float ax = dx * c - dy * s, ay = dx * s + dy * c;
    *lx = (inverse ? ax * (1.0f / xs) : ax / xs) + t.info.originX;
    *ly = (inverse ? ay * (1.0f / ys) : ay / ys) + t.info.originY;
}

bool OracleRectFloat(const TestSprite& t, const Placement& p)
{
    const CollisionRect& r = p.shape;
    const float gl = std::floor(std::max(p.inst.left, r.left)), gr = std::ceil(std::min(p.inst.right, r.right));
    const float gt = std::floor(std::max(p.inst.top, r.top)), gb = std::ceil(std::min(p.inst.bottom, r.bottom));
    const bool rotated = !(p.angle >= -g_CompareEpsilon && p.angle <= g_CompareEpsilon);
    for (int i = -300; i < 300; ++i)
        for (int j = -300; j < 300; ++j) {
            const float X = i + 0.5f, Y = j + 0.5f;
            if (X < gl || X >= gr || Y < gt || Y >= gb) continue;
            if (X < r.left || X > r.right || Y < r.top || Y > r.bottom) continue;
            float lx, ly;
            Local(t, X - p.x, Y - p.y, p.xs, p.ys, p.angle, rotated, true, &lx, &ly);
            const MaskBox& b = t.info.bbox;
            if (lx < b.left || lx >= b.right + 1 || ly < b.top || ly >= b.bottom + 1) continue;
            if (t.Solid(int64_t(std::trunc(lx)), int64_t(std::trunc(ly)))) return true;
        }
    return false;
}

// Whole-pixel twins: integer pixels of the truncated overlap, offset 0.5;
// `inEllipse` filters for the ellipse test.
template <typename Filter>
bool OracleIntGrid(const TestSprite& t, int x, int y, const Placement& p, Filter inShape, bool ellipse)
{
    const CollisionRect& r = p.shape;
    const int i0 = int(std::max(p.inst.left, r.left)), i1 = int(std::min(p.inst.right, r.right));
    const int j0 = int(std::max(p.inst.top, r.top)), j1 = int(std::min(p.inst.bottom, r.bottom));
    const bool plain = p.xs == 1 && p.ys == 1 && std::fabs(p.angle) < 0.0001f;
    for (int i = -300; i < 300; ++i)
        for (int j = -300; j < 300; ++j) {
            if (i < i0 || i > i1 || j < j0 || j > j1 || !inShape(i, j)) continue;
            float lx, ly;
            if (plain) {
                lx = ellipse ? t.info.originX - x + i : float(i - x) + 0.5f + t.info.originX;
                ly = ellipse ? t.info.originY - y + j : float(j - y) + 0.5f + t.info.originY;
                lx = std::trunc(lx);
                ly = std::trunc(ly);
            } else {
                Local(t, float(i - x) + 0.5f, float(j - y) + 0.5f, p.xs, p.ys, p.angle, true, false, &lx, &ly);
                lx = std::floor(lx);
                ly = std::floor(ly);
            }
            if (t.Solid(int64_t(lx), int64_t(ly))) return true;
        }
    return false;
}

bool OracleLineFloat(const TestSprite& t, const Placement& p, float x1, float y1, float x2, float y2)
{
    auto hit = [&](float X, float Y) {
        float lx, ly;
        Local(t, X - p.x, Y - p.y, p.xs, p.ys, p.angle, true, false, &lx, &ly);
        return t.Solid(int64_t(std::floor(lx)), int64_t(std::floor(ly)));
    };
    if (std::fabs(x2 - x1) >= std::fabs(y2 - y1)) {
        if (x1 > x2) std::swap(x1, x2), std::swap(y1, y2);
        for (float X = std::max(p.inst.left, x1); X <= std::min(p.inst.right, x2); X += 1)
            if (hit(X, y1 + (X - x1) * (y2 - y1) / (x2 - x1))) return true;
    } else {
        if (y1 > y2) std::swap(x1, x2), std::swap(y1, y2);
        for (float Y = std::max(p.inst.top, y1); Y <= std::min(p.inst.bottom, y2); Y += 1)
            if (hit(x1 + (Y - y1) * (x2 - x1) / (y2 - y1), Y)) return true;
    }
    return false;
}

Placement RandomPlacement(std::mt19937& rng, bool whole)
{
    auto real = [&](float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); };
    static const float scales[] = {1, 1, 2, 0.5f, -1, -1.5f, 3, 0.75f};
    static const float angles[] = {0, 0, 30, 90, 180, 247.5f, 1e-7f, -45};
    Placement p;
    p.x = whole ? std::round(real(-10, 30)) : real(-10, 30);
    p.y = whole ? std::round(real(-10, 30)) : real(-10, 30);
    p.xs = scales[rng() % 8];
    p.ys = rng() % 2 ? p.xs : scales[rng() % 8];
    p.angle = angles[rng() % 8];
    // Rectangles about the position, where the sprite is.
    auto rect = [&] {
        float a = p.x + real(-20, 20), b = p.x + real(-20, 20), c = p.y + real(-20, 20), d = p.y + real(-20, 20);
        if (whole) a = std::round(a), b = std::round(b), c = std::round(c), d = std::round(d);
        return CollisionRect {std::min(a, b), std::min(c, d), std::max(a, b), std::max(c, d)};
    };
    // The instance box mostly holds the whole sprite (as the callers' boxes
    // do); sometimes it cuts it.
    p.inst = rng() % 4 ? CollisionRect {p.x - 70, p.y - 70, p.x + 70, p.y + 70} : rect();
    p.shape = rect();
    return p;
}

TEST(PreciseCollision, RectanglesMatchTheOracleInBothModes)
{
    std::mt19937 rng(2511);
    int hits[2] = {0, 0}, misses[2] = {0, 0};
    for (int n = 0; n < 1500; ++n) {
        const TestSprite t = MakeSprite(rng, n % 3 == 0 ? 5 : 40);
        const bool whole = n % 2;
        const Placement p = RandomPlacement(rng, whole);
        bool got, want;
        if (whole) {
            got = Sprite_PreciseCollisionRectangleInt(t.info, &t.view, p.inst, int(p.x), int(p.y), p.xs, p.ys,
                                                      p.angle, p.shape);
            want = OracleIntGrid(t, int(p.x), int(p.y), p, [](int, int) { return true; }, false);
        } else {
            got = Sprite_PreciseCollisionRectangle(t.info, &t.view, p.inst, p.x, p.y, p.xs, p.ys, p.angle, p.shape);
            want = OracleRectFloat(t, p);
        }
        ASSERT_EQ(got, want) << "case " << n << " whole " << whole << " at " << p.x << "," << p.y << " scale "
                             << p.xs << "," << p.ys << " angle " << p.angle;
        (got ? hits : misses)[whole]++;
    }
    // Both answers occur often enough in both modes for the comparison to mean something.
    for (int m = 0; m < 2; ++m) {
        EXPECT_GT(hits[m], 80);
        EXPECT_GT(misses[m], 100);
    }
}

TEST(PreciseCollision, EllipsesAndLinesMatchTheOracle)
{
    std::mt19937 rng(7);
    int hits = 0, misses = 0;
    for (int n = 0; n < 1500; ++n) {
        const TestSprite t = MakeSprite(rng, 50);
        const int kind = n % 3;
        Placement p = RandomPlacement(rng, kind != 1);
        bool got, want;
        if (kind == 0) {
            const CollisionRect& e = p.shape;
            const float cx = (e.left + e.right) / 2, cy = (e.top + e.bottom) / 2;
            const float rx = (e.right - e.left) / 2, ry = (e.bottom - e.top) / 2;
            got = Sprite_PreciseCollisionEllipse(t.info, &t.view, p.inst, int(p.x), int(p.y), p.xs, p.ys, p.angle, e);
            want = OracleIntGrid(
                t, int(p.x), int(p.y), p,
                [&](int i, int j) {
                    const float u = (i - cx) / rx, v = (j - cy) / ry;
                    return u * u + v * v <= 1;
                },
                true);
        } else if (kind == 1) {
            const float x1 = p.shape.left, y1 = rng() % 2 ? p.shape.top : p.shape.bottom, x2 = p.shape.right,
                        y2 = y1 == p.shape.top ? p.shape.bottom : p.shape.top;
            got = Sprite_PreciseCollisionLine(t.info, &t.view, p.inst, p.x, p.y, p.xs, p.ys, p.angle, x2, y2, x1, y1);
            want = OracleLineFloat(t, p, x1, y1, x2, y2);
        } else {
            // Whole-pixel line: walk the dominant axis over integers.
            const int x1 = int(p.shape.left), x2 = int(p.shape.right);
            const int y1 = int(rng() % 2 ? p.shape.top : p.shape.bottom), y2 = int(p.shape.top + p.shape.bottom) - y1;
            got = Sprite_PreciseCollisionLineInt(t.info, &t.view, p.inst, int(p.x), int(p.y), p.xs, p.ys, p.angle,
                                                 x1, y1, x2, y2);
            if (x1 == x2 || y1 == y2) {
                Placement q = p;
                q.shape = CollisionRect {float(x1), float(std::min(y1, y2)), float(x2), float(std::max(y1, y2))};
                want = OracleIntGrid(t, int(p.x), int(p.y), q, [](int, int) { return true; }, false);
            } else {
                want = false;
                auto hit = [&](float lx0, float ly0) {
                    float lx, ly;
                    Local(t, lx0 - int(p.x) + 0.5f, ly0 - int(p.y) + 0.5f, p.xs, p.ys, p.angle, true, false, &lx, &ly);
                    return t.Solid(int64_t(std::floor(lx)), int64_t(std::floor(ly)));
                };
                if (std::abs(x2 - x1) < std::abs(y2 - y1)) {
                    const int ya = std::min(y1, y2), xa = y1 < y2 ? x1 : x2, yb = std::max(y1, y2),
                              xb = y1 < y2 ? x2 : x1;
                    for (int k = int(std::max(p.inst.top, float(ya))); k <= int(std::min(p.inst.bottom, float(yb)));
                         ++k)
                        want = want || hit(xa + (k - ya) * (float(xb - xa) / float(yb - ya)), float(k));
                } else {
                    for (int k = int(std::max(p.inst.left, float(x1))); k <= int(std::min(p.inst.right, float(x2)));
                         ++k)
                        want = want || hit(float(k), y1 + (k - x1) * (float(y2 - y1) / float(x2 - x1)));
                }
            }
        }
        ASSERT_EQ(got, want) << "case " << n << " kind " << kind;
        (got ? hits : misses)++;
    }
    EXPECT_GT(hits, 80);
    EXPECT_GT(misses, 200);
}

// A 16 x 16 sprite, box = image, origin 0.
struct Fixture16 {
    SpriteCollisionInfo info;
    GeneratedMask mask;
    MaskView view;
    explicit Fixture16(uint8_t fill)
    {
        info.width = info.height = 16;
        info.bbox = MaskBox {0, 0, 15, 15};
        info.frameCount = 1;
        mask.box = info.bbox;
        mask.bytes.assign(32, fill);
        view = mask.View();
    }
};

TEST(PreciseCollision, TabledEdgeCases)
{
    Fixture16 f(0);
    f.mask.bytes[0] = 0x80; // only the top-left pixel
    // Inside that pixel hits; half a pixel to its left misses.
    EXPECT_TRUE(Sprite_PreciseCollisionPoint(f.info, &f.view, 0, 0, 1, 1, 0, 0.5f, 0.5f));
    EXPECT_FALSE(Sprite_PreciseCollisionPoint(f.info, &f.view, 0, 0, 1, 1, 0, -0.5f, 0.5f));
    // Local -0.5: column 0 when truncating, column -1 when flooring first.
    EXPECT_TRUE(Sprite_MaskPixelTest(f.info, -0.5f, 0, &f.view, 1, 1, false));
    EXPECT_FALSE(Sprite_MaskPixelTest(f.info, -0.5f, 0, &f.view, 1, 1, true));
    // No mask: solid everywhere; no frames: never.
    EXPECT_TRUE(Sprite_MaskPixelTest(f.info, 500, 500, nullptr, 1, 1, true));
    SpriteCollisionInfo noFrames = f.info;
    noFrames.frameCount = 0;
    EXPECT_FALSE(Sprite_PreciseCollisionPoint(noFrames, &f.view, 0, 0, 1, 1, 0, 0.5f, 0.5f));

    // x 9.0 - 9.4 holds no pixel centre: never a hit, whatever the mask; the
    // whole-pixel twin with the caller's rounding tests column 9.
    Fixture16 full(0xFF);
    const CollisionRect inst {0, 0, 16, 16};
    for (float r : {9.0f, 9.2f, 9.4f})
        EXPECT_FALSE(Sprite_PreciseCollisionRectangle(full.info, &full.view, inst, 0, 0, 1, 1, 0,
                                                      CollisionRect {9.0f, 3, r, 12}))
            << r;
    EXPECT_TRUE(Sprite_PreciseCollisionRectangle(full.info, &full.view, inst, 0, 0, 1, 1, 0,
                                                 CollisionRect {9.0f, 3, 9.5f, 12}));
    Fixture16 column9(0);
    for (int row = 0; row < 16; ++row) column9.mask.bytes[size_t(row) * 2 + 1] = 0x40; // x = 9
    EXPECT_TRUE(Sprite_PreciseCollisionRectangleInt(column9.info, &column9.view, inst, 0, 0, 1, 1, 0,
                                                    CollisionRect {9, 3, 9, 12}));
    EXPECT_FALSE(Sprite_PreciseCollisionRectangleInt(column9.info, &column9.view, inst, 0, 0, 1, 1, 0,
                                                     CollisionRect {10, 3, 10, 12}));

    // A line whose endpoints coincide is the point test (position truncated).
    for (float px : {0.5f, -0.5f, 9.7f})
        EXPECT_EQ(Sprite_PreciseCollisionLine(f.info, &f.view, inst, 0.9f, 0, 1, 1, 0, px, 0.5f, px, 0.5f),
                  Sprite_PreciseCollisionPoint(f.info, &f.view, 0, 0, 1, 1, 0, px, 0.5f))
            << px;
    // A whole-pixel axis-aligned line is a one-pixel-wide rectangle.
    EXPECT_TRUE(Sprite_PreciseCollisionLineInt(column9.info, &column9.view, inst, 0, 0, 1, 1, 0, 9, 14, 9, 2));
    EXPECT_FALSE(Sprite_PreciseCollisionLineInt(column9.info, &column9.view, inst, 0, 0, 1, 1, 0, 8, 14, 8, 2));
    EXPECT_TRUE(Sprite_PreciseCollisionLineInt(column9.info, &column9.view, inst, 0, 0, 1, 1, 0, 2, 5, 14, 5));
}

// The rectangle test treats angles within the comparison epsilon
// (math_set_epsilon) as no rotation. The one sample (2.5, 8.5) maps to local
// x 2.0 exactly unrotated, and to just under 2 turned by 0.005 degrees:
// column 2 is solid, column 1 clear.
TEST(PreciseCollision, TheRectangleTestsAngleAgainstTheComparisonEpsilon)
{
    Fixture16 f(0);
    for (int row = 0; row < 16; ++row) f.mask.bytes[size_t(row) * 2] = 0x20; // x = 2
    const CollisionRect inst {0, 0, 16, 16}, sample {2, 8, 3, 9};
    const double saved = g_CompareEpsilon;
    struct Case { double epsilon; float angle; bool hit; };
    for (const Case c : {Case{0.00001, 0, true}, Case{0.00001, 0.005f, false}, Case{0.01, 0.005f, true},
                         Case{0.01, -0.005f, true}, Case{0.01, 0.02f, false}}) {
        g_CompareEpsilon = c.epsilon;
        EXPECT_EQ(Sprite_PreciseCollisionRectangle(f.info, &f.view, inst, 0.5f, 0, 1, 1, c.angle, sample), c.hit)
            << c.epsilon << " " << c.angle;
    }
    g_CompareEpsilon = saved;
}

TEST(PreciseCollision, RotatedBoxMirrorsAndShrinksUnderWholePixels)
{
    SpriteCollisionInfo s;
    s.width = 32;
    s.height = 24;
    s.bbox = MaskBox {2, 3, 20, 17};
    s.originX = 5;
    s.originY = 4;
    const CollisionRect a = Sprite_ComputeRotatedBBox(s, 2, 1, false);
    EXPECT_FLOAT_EQ(a.left, -6);
    EXPECT_FLOAT_EQ(a.right, 32);
    EXPECT_FLOAT_EQ(a.top, -1);
    EXPECT_FLOAT_EQ(a.bottom, 14);
    const CollisionRect m = Sprite_ComputeRotatedBBox(s, -2, 1, false);
    EXPECT_FLOAT_EQ(m.left, -32);
    EXPECT_FLOAT_EQ(m.right, 6);
    EXPECT_FLOAT_EQ(m.top, a.top);
    EXPECT_FLOAT_EQ(m.bottom, a.bottom);
    const CollisionRect w = Sprite_ComputeRotatedBBox(s, -2, 1, true);
    EXPECT_FLOAT_EQ(w.left, m.left);
    EXPECT_FLOAT_EQ(w.right, m.right - 1);
    EXPECT_FLOAT_EQ(w.bottom, m.bottom - 1);

    // With a nine-slice the borders keep their size: a 32-wide sprite with
    // borders 8 at scale 3 spans 96, the box edges at the borders stay 8 from
    // the sides.
    NineSliceGeometry n;
    n.enabled = true;
    n.left = n.right = n.top = n.bottom = 8;
    s.nineSlice = &n;
    s.bbox = MaskBox {0, 0, 31, 23};
    s.originX = s.originY = 0;
    const CollisionRect ns = Sprite_ComputeRotatedBBox(s, 3, 1, false);
    EXPECT_FLOAT_EQ(ns.left, 0);
    EXPECT_FLOAT_EQ(ns.right, 96);
    s.bbox = MaskBox {8, 0, 23, 23};
    const CollisionRect inner = Sprite_ComputeRotatedBBox(s, 3, 1, false);
    EXPECT_FLOAT_EQ(inner.left, 8);
    EXPECT_FLOAT_EQ(inner.right, 88);
    // Borders wider than the sprite: no centre, no division by W - R - L.
    n.left = n.right = 20;
    const CollisionRect cut = Sprite_ComputeRotatedBBox(s, 3, 1, false);
    EXPECT_TRUE(std::isfinite(cut.left) && std::isfinite(cut.right));
}

TEST(PreciseCollision, NineSliceMappingKeepsCornersAndTilesTheCentre)
{
    // 24 x 24, borders 8, mask: every pixel of column 8 (first centre column)
    // and of the top-left corner's first column.
    SpriteCollisionInfo s;
    s.width = s.height = 24;
    s.bbox = MaskBox {0, 0, 23, 23};
    s.frameCount = 1;
    NineSliceGeometry n;
    n.enabled = true;
    n.left = n.top = n.right = n.bottom = 8;
    s.nineSlice = &n;
    GeneratedMask mask;
    mask.box = s.bbox;
    mask.bytes.assign(72, 0);
    for (int row = 0; row < 24; ++row) {
        mask.bytes[size_t(row) * 3 + 1] = 0x80; // x = 8
        if (row < 8) mask.bytes[size_t(row) * 3] = 0x80; // x = 0
    }
    const MaskView view = mask.View();
    // Drawn at three times the width (scale 3): local units are drawn / 3.
    auto solidAt = [&](float drawnX, float drawnY, float sx) {
        return Sprite_MaskPixelTest(s, drawnX / sx, drawnY, &view, sx, 1, false);
    };
    // The corner stays 8 drawn pixels wide: column 0 solid, column 1 not.
    EXPECT_TRUE(solidAt(0.5f, 2.5f, 3));
    EXPECT_FALSE(solidAt(1.5f, 2.5f, 3));
    // Repeat: the centre column 8 pattern comes back every 8 drawn pixels.
    n.tileModes[4] = 1;
    for (int k = 0; k < 7; ++k) EXPECT_TRUE(solidAt(8.5f + 8 * k, 12.5f, 3)) << k;
    EXPECT_FALSE(solidAt(9.5f + 8, 12.5f, 3));
    // Mirror: every second repetition runs backwards (its last column is 8).
    n.tileModes[4] = 2;
    EXPECT_TRUE(solidAt(8.5f, 12.5f, 3));
    EXPECT_FALSE(solidAt(16.5f, 12.5f, 3));
    EXPECT_TRUE(solidAt(23.5f, 12.5f, 3));
    EXPECT_TRUE(solidAt(24.5f, 12.5f, 3));
    // Blank: only the first repetition is solid.
    n.tileModes[4] = 3;
    EXPECT_TRUE(solidAt(8.5f, 12.5f, 3));
    EXPECT_FALSE(solidAt(16.5f, 12.5f, 3));
    // Hidden: never.
    n.tileModes[4] = 4;
    EXPECT_FALSE(solidAt(8.5f, 12.5f, 3));
    n.tileModes[4] = 0;
    EXPECT_TRUE(solidAt(8.5f, 12.5f, 3));
    // Stretch: the centre spans 72 - 16 drawn pixels for 8 source columns, so
    // column 8 covers drawn x 8 to 15.
    EXPECT_TRUE(solidAt(14.5f, 12.5f, 3));
    EXPECT_FALSE(solidAt(15.5f, 12.5f, 3));
    // Borders that leave no centre (8 + 20 > 24): answers, no fault.
    n.right = 20;
    n.tileModes[4] = 1;
    for (float x : {0.5f, 5.0f, 9.5f, 30.0f, 70.0f}) (void)solidAt(x, 12.5f, 3);
    // Scale 0 maps nothing.
    EXPECT_FALSE(Sprite_MaskPixelTest(s, 0.5f, 2.5f, &view, 0, 1, false));
}

TEST(PreciseCollision, HostileNumbersNeverHitNorHang)
{
    Fixture16 full(0xFF);
    const CollisionRect inst {0, 0, 16, 16}, rect {0, 0, 16, 16};
    const float bad[] = {NAN, INFINITY, -INFINITY};
    for (float v : bad) {
        EXPECT_FALSE(Sprite_PreciseCollisionRectangle(full.info, &full.view, inst, v, 0, 1, 1, 0, rect));
        EXPECT_FALSE(Sprite_PreciseCollisionRectangle(full.info, &full.view, inst, 0, 0, v, 1, 0, rect));
        EXPECT_FALSE(Sprite_PreciseCollisionRectangle(full.info, &full.view, inst, 0, 0, 1, 1, v, rect));
        EXPECT_FALSE(Sprite_PreciseCollisionRectangle(full.info, &full.view, CollisionRect {v, 0, 16, 16}, 0, 0, 1,
                                                      1, 0, rect));
        EXPECT_FALSE(Sprite_PreciseCollisionPoint(full.info, &full.view, 0, 0, 1, 1, 0, v, 3));
        EXPECT_FALSE(Sprite_PreciseCollisionLine(full.info, &full.view, inst, 0, 0, 1, 1, 0, 0, 0, v, 3));
        EXPECT_FALSE(Sprite_PreciseCollisionEllipse(full.info, &full.view, inst, 0, 0, 1, v, 0, rect));
        EXPECT_FALSE(Sprite_PreciseCollisionRectangleInt(full.info, &full.view, CollisionRect {0, 0, v, 16}, 0, 0,
                                                         1, 1, 0, rect));
        EXPECT_FALSE(Sprite_PreciseCollisionLineInt(full.info, &full.view, inst, 0, 0, v, 1, 0, 0, 0, 9, 3));
    }
    // Scale 0 never hits, in every test.
    EXPECT_FALSE(Sprite_PreciseCollisionRectangle(full.info, &full.view, inst, 0, 0, 0, 1, 0, rect));
    EXPECT_FALSE(Sprite_PreciseCollisionRectangleInt(full.info, &full.view, inst, 0, 0, 1, 0, 0, rect));
    EXPECT_FALSE(Sprite_PreciseCollisionEllipse(full.info, &full.view, inst, 0, 0, 0, 0, 0, rect));
    EXPECT_FALSE(Sprite_PreciseCollisionPoint(full.info, &full.view, 0, 0, 0, 1, 0, 3, 3));
    EXPECT_FALSE(Sprite_PreciseCollisionLine(full.info, &full.view, inst, 0, 0, 0, 1, 0, 0, 0, 9, 3));
    EXPECT_FALSE(Sprite_PreciseCollisionLineInt(full.info, &full.view, inst, 0, 0, 1, 0, 30, 0, 0, 9, 3));
    // Without a mask nothing is sampled: every test answers solid, at any
    // scale; without frames, never.
    for (float sc : {1.0f, 0.0f, NAN}) {
        SCOPED_TRACE(sc);
        EXPECT_TRUE(Sprite_PreciseCollisionPoint(full.info, nullptr, 0, 0, sc, 1, 0, 3, 3));
        EXPECT_TRUE(Sprite_PreciseCollisionRectangle(full.info, nullptr, inst, 0, 0, sc, 1, 0, rect));
        EXPECT_TRUE(Sprite_PreciseCollisionRectangleInt(full.info, nullptr, inst, 0, 0, sc, 1, 0, rect));
        EXPECT_TRUE(Sprite_PreciseCollisionEllipse(full.info, nullptr, inst, 0, 0, sc, 1, 0, rect));
        EXPECT_TRUE(Sprite_PreciseCollisionLine(full.info, nullptr, inst, 0, 0, sc, 1, 0, 0, 0, 9, 3));
        EXPECT_TRUE(Sprite_PreciseCollisionLineInt(full.info, nullptr, inst, 0, 0, sc, 1, 0, 0, 0, 9, 3));
    }
    SpriteCollisionInfo noFrames = full.info;
    noFrames.frameCount = 0;
    EXPECT_FALSE(Sprite_PreciseCollisionPoint(noFrames, nullptr, 0, 0, 1, 1, 0, 3, 3));
    // Huge positions and boxes are walked only over the addressable grid:
    // these return (a hang would time the test out).
    const CollisionRect huge {-1e30f, -1e30f, 1e30f, 1e30f};
    EXPECT_FALSE(Sprite_PreciseCollisionRectangle(full.info, &full.view, huge, 1e20f, 1e20f, 1, 1, 0,
                                                  CollisionRect {1e20f, 1e20f, 1e21f, 1e21f}));
    EXPECT_FALSE(Sprite_PreciseCollisionLine(full.info, &full.view, huge, 1e20f, 0, 1, 1, 0, -1e30f, 0, 1e30f, 1));
    EXPECT_TRUE(Sprite_PreciseCollisionLine(full.info, &full.view, huge, 0, 0, 1, 1, 0, -1e30f, 0.5f, 1e30f, 0.5f));
}

TEST(PreciseCollision, MasksAreReadWithinTheBoxTheyWereBuiltFor)
{
    // The sprite's box grew to 64 x 64 (sprite_set_bbox) after its 8 x 8 mask
    // was made: reads beyond the mask's own box miss instead of overrunning.
    SpriteCollisionInfo s;
    s.width = s.height = 64;
    s.bbox = MaskBox {0, 0, 63, 63};
    s.frameCount = 1;
    GeneratedMask small;
    small.box = MaskBox {0, 0, 7, 7};
    small.bytes.assign(8, 0xFF);
    const MaskView view = small.View();
    EXPECT_TRUE(Sprite_MaskPixelTest(s, 7.5f, 7.5f, &view, 1, 1, false));
    EXPECT_FALSE(Sprite_MaskPixelTest(s, 40.5f, 40.5f, &view, 1, 1, false));
    EXPECT_FALSE(Sprite_PreciseCollisionRectangle(s, &view, CollisionRect {0, 0, 64, 64}, 0, 0, 1, 1, 0,
                                                  CollisionRect {8, 8, 64, 64}));
    // A mask whose box is shifted reads its own rows: box (4, 4)-(11, 11), bit
    // of local (4, 4) is its first bit.
    GeneratedMask shifted;
    shifted.box = MaskBox {4, 4, 11, 11};
    shifted.bytes.assign(8, 0);
    shifted.bytes[0] = 0x80;
    const MaskView sv = shifted.View();
    EXPECT_TRUE(Sprite_MaskPixelTest(s, 4.5f, 4.5f, &sv, 1, 1, false));
    EXPECT_FALSE(Sprite_MaskPixelTest(s, 0.5f, 0.5f, &sv, 1, 1, false));
    // A view claiming fewer bytes than its box needs is read only within them.
    MaskView truncated = sv;
    truncated.size = 1;
    EXPECT_FALSE(Sprite_MaskPixelTest(s, 4.5f, 9.5f, &truncated, 1, 1, false));
}

} // namespace
