// The sprite convex hull: exact hulls of small shapes, the shortest-edge
// merge, random blobs checked by brute force (convex, every opaque pixel
// inside), and the builtin's argument handling.
#include "graphics/sprites/ConvexHull.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "graphics/device/Bitmap.h"
#include "graphics/sprites/Sprite.h"
#include "tests/runner/TimeTestSupport.h"
#include "vm/RefArray.h"

using timetest::Call;
using timetest::CaptureScope;
using timetest::Errors;

namespace {

using Points = std::vector<std::pair<float, float>>;

// The caller owns the bitmap and deletes it or hands it to a sprite. Its pixels have to start out
// transparent, since Fill writes only the opaque ones and an untouched bitmap is expected to give
// no hull.
CBitmap32* Blank(int w, int h)
{
    auto* bm = new CBitmap32();
    bm->pixels = static_cast<uint32_t*>(MemoryManager::Alloc(uint64_t(w) * h * 4, __FILE__, __LINE__, true));
    bm->width = w;
    bm->height = h;
    bm->byteSize = uint32_t(w * h * 4);
    bm->valid = true;
    return bm;
}

// All four bounds are inclusive, so 2, 3, 11, 6 sets 10 by 4 pixels. Nothing is clipped: the
// rectangle must lie within the bitmap. The top byte of the colour is the alpha, here fully
// opaque.
void Fill(CBitmap32& bm, int l, int t, int r, int b)
{
    for (int y = t; y <= b; ++y)
        for (int x = l; x <= r; ++x) bm.pixels[y * bm.width + x] = 0xFF2040C0u;
}

// Searches the whole bitmap; the right and bottom bounds are inclusive, hence the - 1. A maximum
// of -1 sets no limit on the number of points. Pairs are returned because they can be compared
// with == in the checks.
Points Hull(const CBitmap32& bm, int32_t maximum = -1)
{
    Points out;
    for (const HullPoint& p : ConvexHull_OfBitmap(bm, 0, 0, float(bm.width - 1), float(bm.height - 1), maximum))
        out.emplace_back(p.x, p.y);
    return out;
}

TEST(ConvexHull, SmallShapesGiveTheirCornersInHullOrder)
{
    // The rectangle is given as Fill takes it. The wanted points are pixel positions, not outer
    // pixel edges, so a single pixel gives one point and a row gives two.
    struct Case {
        const char* what;
        int l, t, r, b, maximum;
        Points want;
    } cases[] = {
        {"one pixel", 3, 4, 3, 4, -1, {{3, 4}}},
        // Up the right side first, then left and down.
        {"rectangle", 2, 3, 11, 6, -1, {{11, 6}, {11, 3}, {2, 3}, {2, 6}}},
        {"whole frame", 0, 0, 15, 7, -1, {{15, 7}, {15, 0}, {0, 0}, {0, 7}}},
        {"a row", 1, 5, 9, 5, -1, {{9, 5}, {1, 5}}},
        {"a column", 4, 1, 4, 6, -1, {{4, 6}, {4, 1}}},
        // The right side (edge 0, length 3) is the shortest: its ends merge
        // at the midpoint, which takes the start's place.
        {"rectangle to 3", 2, 3, 11, 6, 3, {{11, 4.5f}, {2, 3}, {2, 6}}},
        // Then the left side is the shortest of the three.
        {"rectangle to 2", 2, 3, 11, 6, 2, {{11, 4.5f}, {2, 4.5f}}},
        // A square's four equal edges: the lowest index merges first.
        {"square to 3", 0, 0, 3, 3, 3, {{3, 1.5f}, {0, 0}, {0, 3}}},
        {"a limit above the count changes nothing", 2, 3, 11, 6, 9, {{11, 6}, {11, 3}, {2, 3}, {2, 6}}},
    };
    for (const Case& c : cases) {
        // At 16x8 the "whole frame" case touches the last column, 15, and the last row, 7.
        CBitmap32* bm = Blank(16, 8);
        Fill(*bm, c.l, c.t, c.r, c.b);
        // Exact comparison of floats works here because the merged midpoints, such as (6 + 3) / 2
        // = 4.5, have exact binary forms.
        EXPECT_EQ(Hull(*bm, c.maximum), c.want) << c.what;
        delete bm;
    }
    CBitmap32* empty = Blank(4, 4);
    EXPECT_TRUE(Hull(*empty).empty());
    delete empty;
}

// Positive when c lies to the left of a -> b as seen on screen (y down).
double Cross(std::pair<float, float> a, std::pair<float, float> b, std::pair<float, float> c)
{
    // For the corners (11, 6), (11, 3), (2, 3) this gives 0 * 0 - (-3) * (-9) = -27, so hull order
    // yields negative values. Points on one line give 0.
    return double(b.first - a.first) * (c.second - b.second) - double(b.second - a.second) * (c.first - b.first);
}

TEST(ConvexHull, RandomBlobsGiveConvexHullsHoldingEveryOpaquePixel)
{
    // The fixed seed repeats the same sequence on each run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(29);
    for (int round = 0; round < 60; ++round) {
        const int w = 4 + int(rng() % 40), h = 4 + int(rng() % 40);
        CBitmap32* bm = Blank(w, h);
        const int blobs = 1 + int(rng() % 5);
        for (int k = 0; k < blobs; ++k) {
            // The centre lies inside the bitmap but the radius, 1 to 6, may reach past its border.
            // The loops below visit only real pixels, which cuts the disc off there.
            const int cx = int(rng() % w), cy = int(rng() % h), r = 1 + int(rng() % 6);
            // About one in five pixels of a disc is left out, which gives ragged outlines and
            // holes. The alpha written is 0x80, so partly transparent pixels have to count as
            // well.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if ((x - cx) * (x - cx) + (y - cy) * (y - cy) <= r * r && rng() % 5 != 0)
                        bm->pixels[y * w + x] = 0x80FFFFFFu;
        }
        const Points hull = Hull(*bm);
        ASSERT_FALSE(hull.empty());
        const size_t n = hull.size();
        // One or two points make no turn, so the check needs at least three. The indices wrap
        // around to cover the corners at the end of the list too.
        for (size_t i = 0; n >= 3 && i < n; ++i) {
            // Strictly convex, turning one way (collinear points are dropped).
            EXPECT_LT(Cross(hull[i], hull[(i + 1) % n], hull[(i + 2) % n]), 0.0) << "round " << round << " i " << i;
        }
        // Without a limit no edges are merged, so each hull point must be a pixel that is itself
        // visible, and the casts to int lose nothing.
        for (const auto& p : hull) EXPECT_NE(bm->pixels[int(p.second) * w + int(p.first)] >> 24, 0u);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if ((bm->pixels[y * w + x] >> 24) == 0) continue;
                const std::pair<float, float> c{float(x), float(y)};
                // A pixel may lie on an edge or be a corner, where the product is 0, so this
                // allows equality while the convexity check above does not.
                for (size_t i = 0; n >= 3 && i < n; ++i)
                    ASSERT_LE(Cross(hull[i], hull[(i + 1) % n], c), 0.0)
                        << "round " << round << " pixel " << x << "," << y;
            }
        delete bm;
    }
}

// Gives each test a function table with just this builtin and a one-frame sprite whose filled
// rectangle matches its bounding box. Both tables are emptied afterwards.
class ConvexHullBuiltin : public ::testing::Test {
protected:
    void SetUp() override
    {
        Function_FreeAll();
        Function_Add("sprite_get_convex_hull", F_SpriteGetConvexHull, -1);
        m_sprite = new CSprite();
        m_sprite->width = 16;
        m_sprite->height = 8;
        m_sprite->frameCount = 1;
        m_sprite->bitmapCount = 1;
        m_sprite->bitmaps = new CBitmap32*[1]{Blank(16, 8)};
        Fill(*m_sprite->bitmaps[0], 2, 3, 11, 6);
        // The box uses the same inclusive bounds as the filled rectangle. If the two disagreed,
        // the expected corners would no longer be certain.
        m_sprite->bboxLeft = 2;
        m_sprite->bboxTop = 3;
        m_sprite->bboxRight = 11;
        m_sprite->bboxBottom = 6;
        Sprite_Add(m_sprite, "qvHullSprite");
    }
    void TearDown() override
    {
        Sprite_FreeTable();
        Function_FreeAll();
    }
    // Frees the array after copying it, so r can be read only once. A result of another kind gives
    // {-999}, which keeps it apart from a valid empty array.
    static std::vector<double> Numbers(RValue& r)
    {
        std::vector<double> out;
        if (RValue_GetKind(&r) != VALUE_ARRAY) return {-999};
        for (int32_t i = 0; i < r.arr->length; ++i) out.push_back(r.arr->elements[i].real);
        RValue_Free(&r);
        return out;
    }
    // The tests pass the sprite as a typed reference rather than as a plain number.
    static RValue Spr(int32_t i)
    {
        RValue v;
        RValue_SetRef(&v, REFTAG_SPRITE, i);
        return v;
    }
    CSprite* m_sprite = nullptr;
};

TEST_F(ConvexHullBuiltin, ArgumentsDefaultsAndRefusals)
{
    CaptureScope capture;
    // The hull of the filled rectangle, flattened to x, y pairs in the order of the points.
    const std::vector<double> corners = {11, 6, 11, 3, 2, 3, 2, 6};
    RValue r = Call("sprite_get_convex_hull", {Spr(0)});
    EXPECT_EQ(Numbers(r), corners);
    // Undefined arguments must act like omitted ones: no limit on the points, and a frame that
    // gives the same hull.
    r = Call("sprite_get_convex_hull", {Spr(0), RValue_MakeUndefined(), RValue_MakeUndefined()});
    EXPECT_EQ(Numbers(r), corners);
    // The second argument is the point limit and the third the frame. With a limit of 3 the right
    // side, of length 3, collapses to (11, 4.5).
    r = Call("sprite_get_convex_hull", {Spr(0), RValue_MakeReal(3), RValue_MakeReal(0)});
    EXPECT_EQ(Numbers(r), (std::vector<double>{11, 4.5, 2, 3, 2, 6}));
    // No such sprite, a frame past the bitmaps or below 0: empty arrays.
    for (auto args : {std::vector<RValue>{Spr(5)}, std::vector<RValue>{Spr(0), RValue_MakeReal(-1), RValue_MakeReal(1)},
                      std::vector<RValue>{Spr(0), RValue_MakeReal(-1), RValue_MakeReal(-3)}}) {
        r = Call("sprite_get_convex_hull", args);
        EXPECT_TRUE(Numbers(r).empty());
    }
    // Unusable values are answered silently with an empty array; only a wrong number of arguments,
    // as in the next two calls, raises an error.
    EXPECT_TRUE(Errors().empty());
    r = Call("sprite_get_convex_hull", {Spr(0), RValue_MakeReal(1), RValue_MakeReal(0), RValue_MakeReal(0)});
    r = Call("sprite_get_convex_hull", {});
    EXPECT_EQ(Errors(), (std::vector<std::string>{"sprite_get_convex_hull takes 1,2 or 3 parameters, called with 4\n",
                                                  "sprite_get_convex_hull takes 1,2 or 3 parameters, called with 0\n"}));
}

} // namespace
