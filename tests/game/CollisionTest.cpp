// Instance geometry and the instance collision tests on sprites made
// in-process: the bounding box in both collision modes, the edge cases of
// the five tests, and oracles: instance against instance per pixel against
// both masks sampled at pixel centres, oriented boxes against dense point
// sampling.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "game/Instance.h"
#include "game/OrientedBox.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/PreciseCollision.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "runner/LoadGameData.h"
#include "tests/game/GameTestFixture.h"
#include "vm/VMExec.h"

using namespace gametest;

namespace {

// A w x h sprite whose one frame is solid where `solid` says; kind 1.
void MakeMaskSprite(CSprite& s, int32_t w, int32_t h, const std::function<bool(int32_t, int32_t)>& solid)
{
    s.width = w, s.height = h;
    s.frameCount = 1;
    s.bboxLeft = 0, s.bboxTop = 0, s.bboxRight = float(w - 1), s.bboxBottom = float(h - 1);
    s.collisionKind = kCollisionPrecise;
    const int32_t rowBytes = (w + 7) >> 3;
    auto* bits = new uint8_t[size_t(rowBytes * h)]();
    for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; ++x)
            if (solid(x, y)) bits[(x >> 3) + y * rowBytes] |= uint8_t(0x80u >> (x & 7));
    s.FreeMasks();
    s.generatedMasks = new SpriteMask[1];
    s.generatedMasks[0] = SpriteMask {rowBytes * h, bits, 0, 0, float(w - 1), float(h - 1)};
    s.generatedMaskCount = 1;
}

void MakeBoxSprite(CSprite& s, int32_t w, int32_t h, int32_t kind)
{
    s.width = w, s.height = h;
    s.frameCount = 1;
    s.bboxLeft = 0, s.bboxTop = 0, s.bboxRight = float(w - 1), s.bboxBottom = float(h - 1);
    s.collisionKind = kind;
}

class CollisionTest : public GameTest {
protected:
    // Sprites: 0 box 16x16 origin (8, 8) kind 0; 1 ring mask 12x10; 2 box
    // 16x16 kind 2 (rotated rectangle); 3 no frames; 4 checker mask 32x32;
    // 5 the other checker phase 32x32; 6 box 10x10 kind 0.
    void SetUp() override
    {
        GameTest::SetUp();
        MakeBoxSprite(m_s[0], 16, 16, kCollisionRect);
        m_s[0].originX = m_s[0].originY = 8;
        MakeMaskSprite(m_s[1], 12, 10, [](int32_t x, int32_t y) {
            const float dx = float(x) - 5.5f, dy = float(y) - 4.5f;
            const float r = dx * dx / 36.0f + dy * dy / 25.0f;
            return r < 1.0f && r > 0.3f;
        });
        m_s[1].originX = 3, m_s[1].originY = 2;
        MakeBoxSprite(m_s[2], 16, 16, kCollisionRotatedRect);
        m_s[2].originX = m_s[2].originY = 8;
        MakeBoxSprite(m_s[3], 16, 16, kCollisionRect);
        m_s[3].frameCount = 0;
        MakeMaskSprite(m_s[4], 32, 32, [](int32_t x, int32_t y) { return ((x + y) & 1) == 0; });
        MakeMaskSprite(m_s[5], 32, 32, [](int32_t x, int32_t y) { return ((x + y) & 1) == 1; });
        MakeBoxSprite(m_s[6], 10, 10, kCollisionRect);
        const CSprite* table[7];
        for (int i = 0; i < 7; ++i) table[i] = &m_s[i];
        Sprite_SetTable(table, 7);
        SetWhole(false);
    }
    void TearDown() override
    {
        Sprite_SetTable(nullptr, 0);
        SetWhole(false);
        GameTest::TearDown();
    }
    static void SetWhole(bool on)
    {
        g_OptionFlags = on ? (g_OptionFlags | (1ull << 27)) : (g_OptionFlags & ~(1ull << 27));
        g_CollisionWholePixel = on;
    }
    CInstance* Make(int32_t sprite, float x, float y)
    {
        CInstance* i = Spawn(-1, m_nextId++, x, y);
        i->SetSpriteIndex(sprite);
        return i;
    }
    CSprite m_s[7];
    int32_t m_nextId = 100001;
};

std::vector<float> Box(CInstance* i)
{
    const float* b = i->GetBBox();
    return {b[0], b[1], b[2], b[3]};
}

TEST_F(CollisionTest, BoundingBoxInBothModesAndTheSetters)
{
    CInstance* i = Make(0, 100, 50);
    EXPECT_EQ(Box(i), (std::vector<float> {92, 42, 108, 58}));
    SetWhole(true);
    i->MarkBBoxDirty();
    EXPECT_EQ(Box(i), (std::vector<float> {92, 42, 107, 57}));
    SetWhole(false);
    // A negative scale swaps the edges back into order.
    i->SetImageXScale(-1);
    EXPECT_EQ(Box(i), (std::vector<float> {92, 42, 108, 58}));
    i->SetImageXScale(2);
    EXPECT_EQ(Box(i), (std::vector<float> {84, 42, 116, 58}));
    // An unchanged value leaves the box current.
    i->SetImageXScale(2);
    EXPECT_FALSE(i->instanceFlags & IF_BBOX_DIRTY);
    // A quarter turn: the box of the turned rectangle.
    i->SetImageXScale(1);
    i->SetImageAngle(90);
    const std::vector<float> turned = Box(i);
    EXPECT_NEAR(turned[0], 92, 1e-4);
    EXPECT_NEAR(turned[1], 42, 1e-4);
    EXPECT_NEAR(turned[2], 108, 1e-4);
    EXPECT_NEAR(turned[3], 58, 1e-4);
    // No sprite: the point box.
    CInstance* bare = Make(-1, 0, 0);
    bare->SetPosition(7, 9);
    EXPECT_EQ(Box(bare), (std::vector<float> {7, 9, 7, 9}));
    // A frame count of 4: image_index 6.5 resets, 3.9 stays.
    m_s[6].frameCount = 4;
    bare->imageIndex = 6.5f;
    bare->SetSpriteIndex(6);
    EXPECT_EQ(bare->imageIndex, 0.0f);
    bare->SetSpriteIndex(0);
    bare->imageIndex = 3.9f;
    bare->SetSpriteIndex(6);
    EXPECT_EQ(bare->imageIndex, 3.9f);
}

// A nine-slice sprite keeps its borders unscaled: a 32 x 24 sprite with
// borders 8 and its box over the centre columns 8-23, drawn three times as
// wide, has its box 8 from each side of the 96 drawn columns, where the
// plain formula would scale the box's left to 24. The box is what the
// shape tests see.
TEST_F(CollisionTest, NineSliceSpritesTakeTheirScaledBox)
{
    CSprite ns;
    MakeBoxSprite(ns, 32, 24, kCollisionRect);
    ns.bboxLeft = 8, ns.bboxRight = 23;
    const int32_t words[10] = {8, 8, 8, 8, 1, 0, 0, 0, 0, 0};
    ns.SetNineSlice(NineSlice_FromWords(words));
    const CSprite* table[8];
    for (int i = 0; i < 7; ++i) table[i] = &m_s[i];
    table[7] = &ns;
    Sprite_SetTable(table, 8);
    CInstance* i = Make(7, 100, 50);
    i->SetImageXScale(3);
    EXPECT_EQ(Box(i), (std::vector<float> {108, 50, 188, 74}));
    EXPECT_TRUE(i->CollisionPoint(109, 60, true));
    EXPECT_FALSE(i->CollisionPoint(107.5f, 60, true));
    EXPECT_TRUE(i->CollisionPoint(187.5f, 60, true));
    SetWhole(true);
    i->MarkBBoxDirty();
    EXPECT_EQ(Box(i), (std::vector<float> {108, 50, 187, 73}));
    SetWhole(false);
    // A quarter turn takes the same extents about the origin, turned: x
    // from the 24 rows, y from minus the drawn columns 8-88.
    i->SetImageAngle(90);
    const std::vector<float> turned = Box(i);
    EXPECT_NEAR(turned[0], 100, 1e-3);
    EXPECT_NEAR(turned[1], -38, 1e-3);
    EXPECT_NEAR(turned[2], 124, 1e-3);
    EXPECT_NEAR(turned[3], 42, 1e-3);
    // Turned off, the plain formula again.
    ns.nineSlice->enabled = 0;
    i->SetImageAngle(0);
    i->MarkBBoxDirty();
    EXPECT_EQ(Box(i), (std::vector<float> {124, 50, 172, 74}));
    Sprite_SetTable(table, 7);
    ns.SetNineSlice(nullptr);
}

TEST_F(CollisionTest, NotANumberAngleIsReportedAndStored)
{
    // Errors are raised once a game is loaded.
    qvgame::GameWriter game;
    Load(game);
    CInstance* i = Spawn(-1, 100001, 100, 50);
    EXPECT_THROW(i->SetImageAngle(std::nanf("")), ErrorStop);
    ASSERT_FALSE(g_Errors.empty());
    EXPECT_NE(g_Errors[0].find("Attempting to set image angle to NaN"), std::string::npos);
}

TEST_F(CollisionTest, EdgeCasesOfTheShapeTests)
{
    CInstance* a = Make(0, 100, 50); // (92, 42)-(108, 58)
    CInstance* b = Make(0, 116, 50); // (108, 42)-(124, 58): touches a's right edge
    struct Case {
        const char* what;
        std::function<bool()> test;
        bool expected;
    } cases[] = {
        {"point inside", [&] { return a->CollisionPoint(100, 50, true); }, true},
        {"point at x = right", [&] { return a->CollisionPoint(108, 50, true); }, false},
        {"point at x = left", [&] { return a->CollisionPoint(92, 50, true); }, true},
        {"touching instances", [&] { return a->CollisionInstance(b, true); }, false},
        {"rectangle overlapping 0.3 px without a pixel centre",
         [&] { return a->CollisionRectangle(107.6f, 45, 110, 50, false); }, false},
        {"rectangle overlapping a pixel centre", [&] { return a->CollisionRectangle(107.4f, 45, 110, 50, false); },
         true},
        {"ellipse of zero rounded width answers as the rectangle",
         [&] { return a->CollisionEllipse(100.2f, 30, 100.4f, 70, true) == a->CollisionRectangle(100.2f, 30, 100.4f, 70, true); },
         true},
        {"ellipse whose corner region misses the box", [&] { return a->CollisionEllipse(60, 10, 94, 44, true); }, false},
        {"ellipse over the middle", [&] { return a->CollisionEllipse(90, 40, 110, 60, true); }, true},
        {"line through", [&] { return a->CollisionLine(0, 50, 200, 50, true); }, true},
        {"line past the corner", [&] { return a->CollisionLine(80, 30, 90, 41, true); }, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.test(), c.expected) << c.what;

    // A NaN coordinate lies in no shape, in either pixel mode.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (bool whole : {false, true}) {
        SetWhole(whole);
        a->MarkBBoxDirty();
        EXPECT_FALSE(a->CollisionPoint(nan, 50, true)) << whole;
        EXPECT_FALSE(a->CollisionPoint(100, nan, false)) << whole;
        EXPECT_FALSE(a->CollisionRectangle(nan, 45, 110, 50, true)) << whole;
        EXPECT_FALSE(a->CollisionRectangle(90, 40, 110, nan, false)) << whole;
        EXPECT_FALSE(a->CollisionEllipse(nan, 40, 110, 60, true)) << whole;
        EXPECT_FALSE(a->CollisionEllipse(90, 40, 110, nan, false)) << whole;
        EXPECT_FALSE(a->CollisionLine(nan, 50, 200, 50, true)) << whole;
        EXPECT_FALSE(a->CollisionLine(0, 50, nan, nan, false)) << whole;
    }
    SetWhole(false);
    a->MarkBBoxDirty();

    // Instances overlapping by 0.3 px do not collide.
    b->SetPosition(115.7f, 50);
    EXPECT_FALSE(a->CollisionInstance(b, true));
    b->SetPosition(115.4f, 50);
    EXPECT_TRUE(a->CollisionInstance(b, true));
    // Under the whole-pixel option touching boxes share a column.
    SetWhole(true);
    b->SetPosition(116, 50);
    a->MarkBBoxDirty();
    EXPECT_FALSE(a->CollisionInstance(b, true)); // (92..107) and (108..123)
    b->SetPosition(115, 50);
    EXPECT_TRUE(a->CollisionInstance(b, true));
    SetWhole(false);

    // Destroyed, destroy deferred, frameless sprites and out-of-range masks.
    b->SetPosition(110, 50);
    EXPECT_TRUE(a->CollisionInstance(b, true));
    for (uint32_t bit : {IF_DESTROYED, IF_DESTROY_DEFERRED}) {
        b->instanceFlags |= bit;
        EXPECT_FALSE(a->CollisionInstance(b, true));
        EXPECT_FALSE(b->CollisionPoint(110, 50, true));
        b->instanceFlags &= ~bit;
    }
    b->SetSpriteIndex(3);
    EXPECT_FALSE(b->CollisionPoint(110, 50, false));
    EXPECT_FALSE(a->CollisionInstance(b, true));
    b->SetSpriteIndex(0);
    b->maskIndex = 99;
    b->MarkBBoxDirty();
    EXPECT_FALSE(b->CollisionPoint(110, 50, false));
    EXPECT_FALSE(a->CollisionInstance(b, true));
}

// Outside the whole-pixel option the point test maps the point against the
// position truncated toward zero, not rounded: at x = 10.6 the point 11.2
// lies in column 1 of the mask (empty here), not column 0.
TEST_F(CollisionTest, NormalModePointTestTruncatesThePosition)
{
    MakeMaskSprite(m_s[6], 4, 1, [](int32_t x, int32_t) { return x != 1; });
    CInstance* i = Make(6, 10.6f, 0);
    EXPECT_FALSE(i->CollisionPoint(11.2f, 0.5f, true));
    EXPECT_TRUE(i->CollisionPoint(12.2f, 0.5f, true));
    i->SetPosition(-10.6f, 0); // truncated to -10: -8.8 falls in column 1
    EXPECT_FALSE(i->CollisionPoint(-8.8f, 0.5f, true));
    EXPECT_TRUE(i->CollisionPoint(-9.8f, 0.5f, true));
}

TEST_F(CollisionTest, ScaleZeroFindsNothing)
{
    CInstance* ring = Make(1, 50, 50);
    CInstance* box = Make(6, 40, 40);
    EXPECT_TRUE(ring->CollisionInstance(box, true));
    ring->SetImageXScale(0);
    EXPECT_FALSE(ring->CollisionInstance(box, true));
    EXPECT_FALSE(box->CollisionInstance(ring, true));
    EXPECT_FALSE(ring->CollisionPoint(50, 52, true));
    EXPECT_FALSE(ring->CollisionRectangle(0, 0, 100, 100, true));
    SetWhole(true);
    ring->MarkBBoxDirty();
    EXPECT_FALSE(ring->CollisionInstance(box, true));
}

TEST_F(CollisionTest, CheckerMasksWithNoCommonPixelDoNotCollide)
{
    CInstance* a = Make(4, 10, 10);
    CInstance* b = Make(5, 10, 10);
    EXPECT_FALSE(a->CollisionInstance(b, true));
    b->SetPosition(11, 10); // shifted by a pixel the phases line up
    EXPECT_TRUE(a->CollisionInstance(b, true));
    SetWhole(true);
    b->SetPosition(10, 10);
    a->MarkBBoxDirty();
    EXPECT_FALSE(a->CollisionInstance(b, true));
    b->SetPosition(11, 10);
    EXPECT_TRUE(a->CollisionInstance(b, true));
}

// Whether the instance covers the room point: the point taken back into
// the sprite through the instance's transform, then its mask.
bool Covers(const CInstance* i, const CSprite& s, float X, float Y)
{
    const float a = -i->imageAngle * 3.1415927f / 180.0f;
    const float c = std::fabs(i->imageAngle) > 1e-5f ? std::cos(a) : 1.0f;
    const float sn = std::fabs(i->imageAngle) > 1e-5f ? std::sin(a) : 0.0f;
    const float lx = ((X - i->x) * c + (Y - i->y) * sn) / i->imageXScale + float(s.originX);
    const float ly = ((Y - i->y) * c - (X - i->x) * sn) / i->imageYScale + float(s.originY);
    if (!(lx >= 0 && lx < float(s.width) && ly >= 0 && ly < float(s.height))) return false;
    if (s.generatedMaskCount == 0) return true;
    const SpriteMask& m = s.generatedMasks[0];
    const int32_t px = int32_t(lx), py = int32_t(ly);
    const int32_t rowBytes = (s.width + 7) >> 3;
    return (m.data[(px >> 3) + py * rowBytes] & (0x80u >> (px & 7))) != 0;
}

TEST_F(CollisionTest, PerPixelAgainstBothMasksSampledAtPixelCentres)
{
    std::mt19937 rng(32);
    std::uniform_real_distribution<float> pos(30, 70), scale(0.4f, 2.5f), coin(0, 1), angle(0, 360);
    int32_t hits = 0, trials = 0;
    for (int32_t t = 0; t < 1500; ++t) {
        CInstance* a = Make(1, pos(rng), pos(rng));
        CInstance* b = Make(t % 3 == 0 ? 6 : 1, pos(rng), pos(rng));
        for (CInstance* i : {a, b}) {
            i->SetImageXScale(scale(rng) * (coin(rng) < 0.3f ? -1.0f : 1.0f));
            i->SetImageYScale(scale(rng) * (coin(rng) < 0.3f ? -1.0f : 1.0f));
            if (coin(rng) < 0.4f) i->SetImageAngle(angle(rng));
        }
        bool expected = false;
        for (int32_t X = -20; X < 140 && !expected; ++X)
            for (int32_t Y = -20; Y < 140 && !expected; ++Y)
                expected = Covers(a, m_s[a->spriteIndex], float(X) + 0.5f, float(Y) + 0.5f) &&
                           Covers(b, m_s[b->spriteIndex], float(X) + 0.5f, float(Y) + 0.5f);
        ASSERT_EQ(a->CollisionInstance(b, true), expected)
            << "trial " << t << " a (" << a->x << ", " << a->y << ") scales " << a->imageXScale << ", "
            << a->imageYScale << " angle " << a->imageAngle << "; b (" << b->x << ", " << b->y << ") scales "
            << b->imageXScale << ", " << b->imageYScale << " angle " << b->imageAngle;
        hits += expected;
        ++trials;
    }
    // Both outcomes are well represented.
    EXPECT_GT(hits, trials / 10);
    EXPECT_LT(hits, trials * 9 / 10);
}

TEST_F(CollisionTest, WholePixelPerPixelAgainstMasksAtIntegerPixels)
{
    SetWhole(true);
    std::mt19937 rng(27);
    std::uniform_real_distribution<float> pos(30, 50);
    for (int32_t t = 0; t < 400; ++t) {
        CInstance* a = Make(1, pos(rng), pos(rng));
        CInstance* b = Make(1, pos(rng), pos(rng));
        auto covers = [&](CInstance* i, int32_t X, int32_t Y) {
            const int32_t lx = X - int32_t(std::nearbyint(i->x)) + m_s[1].originX;
            const int32_t ly = Y - int32_t(std::nearbyint(i->y)) + m_s[1].originY;
            if (lx < 0 || lx >= 12 || ly < 0 || ly >= 10) return false;
            return (m_s[1].generatedMasks[0].data[(lx >> 3) + ly * 2] & (0x80u >> (lx & 7))) != 0;
        };
        bool expected = false;
        for (int32_t X = 0; X < 100 && !expected; ++X)
            for (int32_t Y = 0; Y < 100 && !expected; ++Y) expected = covers(a, X, Y) && covers(b, X, Y);
        ASSERT_EQ(a->CollisionInstance(b, true), expected) << "trial " << t;
    }
}

// Point in the convex quad (either winding), by the signs of the edge
// cross products.
bool InQuad(const OrientedBox& q, double px, double py)
{
    int pos = 0, neg = 0;
    for (int k = 0; k < 4; ++k) {
        const int n = (k + 1) & 3;
        const double c = (double(q.x[n]) - q.x[k]) * (py - q.y[k]) - (double(q.y[n]) - q.y[k]) * (px - q.x[k]);
        if (c > 1e-9) ++pos;
        if (c < -1e-9) ++neg;
    }
    return pos == 0 || neg == 0;
}

OrientedBox RandomBox(std::mt19937& rng)
{
    std::uniform_real_distribution<float> centre(0, 40), half(1, 15), turn(0, 6.2831853f);
    const float cx = centre(rng), cy = centre(rng), hw = half(rng), hh = half(rng), a = turn(rng);
    const float c = std::cos(a), s = std::sin(a);
    const float X[4] = {-hw, hw, hw, -hw}, Y[4] = {-hh, -hh, hh, hh};
    OrientedBox b;
    for (int k = 0; k < 4; ++k) {
        b.x[k] = cx + c * X[k] - s * Y[k];
        b.y[k] = cy + s * X[k] + c * Y[k];
    }
    return b;
}

// Depth of the overlap of two boxes' projections on the axis (nx, ny).
double AxisOverlap(const OrientedBox& a, const OrientedBox& b, double nx, double ny)
{
    double a0 = 1e30, a1 = -1e30, b0 = 1e30, b1 = -1e30;
    for (int k = 0; k < 4; ++k) {
        a0 = std::min(a0, a.x[k] * nx + a.y[k] * ny), a1 = std::max(a1, a.x[k] * nx + a.y[k] * ny);
        b0 = std::min(b0, b.x[k] * nx + b.y[k] * ny), b1 = std::max(b1, b.x[k] * nx + b.y[k] * ny);
    }
    return std::min(a1, b1) - std::max(a0, b0);
}

TEST_F(CollisionTest, OrientedBoxesAgainstDensePointSampling)
{
    std::mt19937 rng(5104);
    int32_t overlaps = 0;
    for (int32_t t = 0; t < 600; ++t) {
        const OrientedBox a = RandomBox(rng), b = RandomBox(rng);
        // Points of a on a 120 x 120 parameter grid, tested in b.
        bool sampled = false;
        for (int32_t u = 0; u <= 120 && !sampled; ++u)
            for (int32_t v = 0; v <= 120 && !sampled; ++v) {
                const double s = u / 120.0, r = v / 120.0;
                const double px = a.x[0] + s * (a.x[1] - a.x[0]) + r * (a.x[3] - a.x[0]);
                const double py = a.y[0] + s * (a.y[1] - a.y[0]) + r * (a.y[3] - a.y[0]);
                sampled = InQuad(b, px, py);
            }
        const bool sat = a.Intersects(b);
        if (sampled) {
            EXPECT_TRUE(sat) << "trial " << t;
        } else if (sat) {
            // Only a sliver thinner than the sampling step may escape it.
            double depth = 1e30;
            for (const OrientedBox* q : {&a, &b})
                for (int k = 0; k < 2; ++k) {
                    const double ex = q->x[k + 1] - q->x[k], ey = q->y[k + 1] - q->y[k];
                    const double len = std::hypot(ex, ey);
                    depth = std::min(depth, AxisOverlap(a, b, -ey / len, ex / len));
                }
            EXPECT_LT(depth, 0.3) << "trial " << t;
        }
        overlaps += sampled;
        // Points: containment against the exact quad test, away from edges.
        std::uniform_real_distribution<float> p(-15, 55);
        for (int32_t k = 0; k < 40; ++k) {
            const float px = p(rng), py = p(rng);
            bool nearEdge = false;
            for (int e = 0; e < 4; ++e) {
                const int n = (e + 1) & 3;
                const double ex = a.x[n] - a.x[e], ey = a.y[n] - a.y[e];
                const double d = std::fabs(ex * (py - a.y[e]) - ey * (px - a.x[e])) / std::hypot(ex, ey);
                nearEdge |= d < 1e-3;
            }
            if (!nearEdge) {
                EXPECT_EQ(a.ContainsPoint(px, py), InQuad(a, px, py)) << "trial " << t;
            }
        }
    }
    EXPECT_GT(overlaps, 50);
    EXPECT_LT(overlaps, 550);
}

TEST_F(CollisionTest, RotatedRectangleSpritesUseTheirTurnedShape)
{
    CInstance* r = Make(2, 100, 100); // 16 x 16 around its centre
    r->SetImageAngle(45);
    // The box reaches out to about 100 ± 11.3; its corner region is empty.
    EXPECT_TRUE(r->CollisionPoint(100, 100, false));
    EXPECT_TRUE(r->CollisionPoint(110, 100, false));
    EXPECT_FALSE(r->CollisionPoint(109, 109, false));
    EXPECT_FALSE(r->CollisionRectangle(108, 108, 112, 112, false));
    EXPECT_TRUE(r->CollisionRectangle(104, 104, 112, 112, false));
    EXPECT_FALSE(r->CollisionLine(106, 118, 118, 106, false));
    EXPECT_TRUE(r->CollisionLine(100, 108, 108, 100, false));
    EXPECT_FALSE(r->CollisionEllipse(108, 108, 116, 116, false));
    CInstance* other = Make(2, 117, 117);
    other->SetImageAngle(45);
    EXPECT_FALSE(r->CollisionInstance(other, true));
    other->SetPosition(108, 108);
    EXPECT_TRUE(r->CollisionInstance(other, true));
}

} // namespace
