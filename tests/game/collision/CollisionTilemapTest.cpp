// Tilemap collision against a rasterised bitmap: every room pixel of a map of
// random, randomly mirrored, flipped and rotated 8 x 8 tiles is worked out
// from the tile set's per-pixel mask by turning the tile's corners, and
// random rectangles, ellipses and instance placements are answered from that
// bitmap alone; whole-number points from the turned corners. Also the per-cell (not precise) rule and the global mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <vector>

#include "game/Instance.h"
#include "game/collision/CollisionTilemap.h"
#include "graphics/layers/Layer.h"
#include "graphics/layers/LayerManager.h"
#include "gamedata/GameData.h"
#include "graphics/textures/Background.h"
#include "tests/game/collision/CollisionFixture.h"

namespace {

constexpr int kTile = 8, kTiles = 5; // tile 0 is no tile
constexpr int kCols = 12, kRows = 9;
constexpr int kOx = 3, kOy = 5;

class CollisionTilemapTest : public CollisionFixture {
protected:
    void SetUp() override
    {
        CollisionFixture::SetUp();
        // Tile set 0: 8 x 8 tiles whose mask is sprite 4, read from a file of
        // its own (the animation table points into its bytes).
        qvgame::GameWriter game;
        qvgame::GameBackground set;
        set.name = "tsQVMask";
        set.tile = {kTile, kTile, 0, 0, 0, 0, kTiles, 1, kTiles, 4};
        set.animation = {0, 1, 2, 3, 4};
        game.backgrounds.backgrounds.push_back(set);
        std::vector<std::string> errors;
        ASSERT_TRUE(game.Build(m_setFile, errors)) << (errors.empty() ? "" : errors[0]);
        ASSERT_EQ(m_setData.Open(m_setFile.data(), uint32_t(m_setFile.size())), GameData::Status::Ok);
        const auto* chunk = m_setData.Find(ChunkTag("BGND"));
        ASSERT_NE(chunk, nullptr);
        ASSERT_TRUE(BGND_Load(ChunkView(m_setData, *chunk)));
        ASSERT_NE(Background_Get(0), nullptr);
        ASSERT_EQ(Background_Get(0)->tileWidth, kTile);
        ASSERT_EQ(Background_Get(0)->colmask, 4);
        // Sprite 4: the tile set's mask, the tiles side by side, random bits.
        std::mt19937 rng(11);
        CSprite& s = m_mask;
        s.width = kTile * kTiles, s.height = kTile;
        s.frameCount = 1;
        s.bboxLeft = 0, s.bboxTop = 0, s.bboxRight = float(s.width - 1), s.bboxBottom = float(kTile - 1);
        s.collisionKind = kCollisionPrecise;
        const int rowBytes = (s.width + 7) / 8;
        auto* bits = new uint8_t[size_t(rowBytes * kTile)]();
        for (int y = 0; y < kTile; ++y)
            for (int x = 0; x < s.width; ++x) {
                m_bits[y][x] = rng() % 3 == 0;
                if (m_bits[y][x]) bits[(x >> 3) + y * rowBytes] |= uint8_t(0x80u >> (x & 7));
            }
        s.generatedMasks = new SpriteMask[1];
        s.generatedMasks[0] = SpriteMask {rowBytes * kTile, bits, 0, 0, float(s.width - 1), float(kTile - 1)};
        s.generatedMaskCount = 1;
        for (int i = 0; i < 4; ++i) m_all[i] = m_table[i];
        m_all[4] = &m_mask;
        Sprite_SetTable(m_all, 5);

        m_layer = CLayerManager::AddLayer(&m_live, 0, nullptr, 1);
        m_map = CLayerManager::NewTilemapElement();
        m_map->tileset_index = 0;
        m_map->x = kOx;
        m_map->y = kOy;
        m_map->width = kCols;
        m_map->height = kRows;
        m_map->tiles = static_cast<uint32_t*>(calloc(kCols * kRows, sizeof(uint32_t)));
        CLayerManager::AddNewElement(&m_live, m_layer, m_map, false);
        for (int i = 0; i < kCols * kRows; ++i) {
            const uint32_t index = rng() % 4 == 0 ? 0u : 1u + rng() % (kTiles - 1);
            m_map->tiles[i] = index | (uint32_t(rng() % 8) << 28);
        }
        float x = 0, y = 0;
        ASSERT_TRUE(Tilemap_ElementPosition(m_map->id, &x, &y));
        ASSERT_EQ(Sprite_Get(4), &m_mask);
    }
    void TearDown() override
    {
        g_TilemapGlobalMask = 0x7FFFFFFF;
        if (m_layer != nullptr) CLayerManager::RemoveLayer(&m_live, m_layer->id);
        Background_FreeTable();
        m_setData.Close();
        CollisionFixture::TearDown();
    }

    // The mask pixel under the centre of room pixel (px, py), by turning the
    // tile's mask corners as its flags say; -1 outside the map or no tile.
    int Solid(int px, int py, bool useFlags) const
    {
        const int lx = px - kOx, ly = py - kOy;
        if (lx < 0 || ly < 0 || lx >= kCols * kTile || ly >= kRows * kTile) return -1;
        const uint32_t word = m_map->tiles[(ly / kTile) * kCols + lx / kTile] & (useFlags ? ~0u : 0x0FFFFFFFu);
        const int t = int(word & 0x7FFFF);
        if (t == 0) return -1;
        // Corners top-left, top-right, bottom-right, bottom-left of the cell.
        float cx[4] = {0, kTile, kTile, 0}, cy[4] = {0, 0, kTile, kTile};
        if (word & (1u << 28)) std::swap(cx[0], cx[1]), std::swap(cy[0], cy[1]), std::swap(cx[2], cx[3]), std::swap(cy[2], cy[3]);
        if (word & (1u << 29)) std::swap(cx[0], cx[3]), std::swap(cy[0], cy[3]), std::swap(cx[1], cx[2]), std::swap(cy[1], cy[2]);
        if (word & (1u << 30)) {
            const float x3 = cx[3], y3 = cy[3];
            cx[3] = cx[2], cy[3] = cy[2], cx[2] = cx[1], cy[2] = cy[1], cx[1] = cx[0], cy[1] = cy[0];
            cx[0] = x3, cy[0] = y3;
        }
        const float fx = (float(lx % kTile) + 0.5f) / kTile, fy = (float(ly % kTile) + 0.5f) / kTile;
        const int mx = int(std::floor(cx[0] + (cx[1] - cx[0]) * fx + (cx[3] - cx[0]) * fy));
        const int my = int(std::floor(cy[0] + (cy[1] - cy[0]) * fx + (cy[3] - cy[0]) * fy));
        return m_bits[my][t * kTile + mx] ? 1 : 0;
    }
    // The tile index of cell (c, r) under the word mask; 0 for none.
    int TileAt(int c, int r, bool useFlags) const
    {
        if (c < 0 || r < 0 || c >= kCols || r >= kRows) return 0;
        return int(m_map->tiles[r * kCols + c] & (useFlags ? ~0u : 0x0FFFFFFFu) & 0x7FFFF);
    }
    // The mask pixel cell (c, r) shows at the whole-number offset (k, m),
    // 0..kTile each, from its top-left corner: the offset maps onto a corner
    // of the mask pixels (no rounding) and is kept inside the tile's mask.
    bool CellPixel(int c, int r, int k, int m, bool useFlags) const
    {
        const int t = TileAt(c, r, useFlags);
        if (t == 0) return false;
        const uint32_t word = m_map->tiles[r * kCols + c] & (useFlags ? ~0u : 0x0FFFFFFFu);
        int cx[4] = {0, kTile, kTile, 0}, cy[4] = {0, 0, kTile, kTile};
        if (word & (1u << 28)) std::swap(cx[0], cx[1]), std::swap(cy[0], cy[1]), std::swap(cx[2], cx[3]), std::swap(cy[2], cy[3]);
        if (word & (1u << 29)) std::swap(cx[0], cx[3]), std::swap(cy[0], cy[3]), std::swap(cx[1], cx[2]), std::swap(cy[1], cy[2]);
        if (word & (1u << 30)) {
            const int x3 = cx[3], y3 = cy[3];
            cx[3] = cx[2], cy[3] = cy[2], cx[2] = cx[1], cy[2] = cy[1], cx[1] = cx[0], cy[1] = cy[0];
            cx[0] = x3, cy[0] = y3;
        }
        const int mx = std::clamp(cx[0] + (cx[1] - cx[0]) * k / kTile + (cx[3] - cx[0]) * m / kTile, 0, kTile - 1);
        const int my = std::clamp(cy[0] + (cy[1] - cy[0]) * k / kTile + (cy[3] - cy[0]) * m / kTile, 0, kTile - 1);
        return m_bits[my][t * kTile + mx];
    }
    // A whole-number room point: the cell it lies in.
    bool PointSolid(int px, int py, bool useFlags) const
    {
        const int lx = px - kOx, ly = py - kOy;
        if (lx < 0 || ly < 0 || lx >= kCols * kTile || ly >= kRows * kTile) return false;
        return CellPixel(lx / kTile, ly / kTile, lx % kTile, ly % kTile, useFlags);
    }
    // Calls visit(c, r, left, top) for every cell with a tile that a query
    // whose box is [x1, x2] x [y1, y2] reaches: the cells it shares a point
    // with, less those it only touches at their right or bottom edge.
    template <class Visit>
    bool AnyCell(float x1, float y1, float x2, float y2, bool useFlags, Visit visit) const
    {
        for (int c = 0; c < kCols; ++c)
            for (int r = 0; r < kRows; ++r) {
                const int left = kOx + c * kTile, top = kOy + r * kTile;
                if (float(left + kTile) <= x1 || float(left) > x2 || float(top + kTile) <= y1 || float(top) > y2)
                    continue;
                if (TileAt(c, r, useFlags) != 0 && visit(c, r, left, top)) return true;
            }
        return false;
    }
    // Any solid pixel in [x1, x2) x [y1, y2) passing `keep`.
    template <class Keep>
    bool AnySolid(int x1, int y1, int x2, int y2, bool useFlags, Keep keep) const
    {
        for (int x = x1; x < x2; ++x)
            for (int y = y1; y < y2; ++y)
                if (keep(x, y) && Solid(x, y, useFlags) == 1) return true;
        return false;
    }

    std::vector<uint8_t> m_setFile;
    GameData m_setData;
    CSprite m_mask;
    const CSprite* m_all[5] = {};
    bool m_bits[kTile][kTile * kTiles] = {};
    CLayer* m_layer = nullptr;
    CLayerTilemapElement* m_map = nullptr;
};

TEST_F(CollisionTilemapTest, PreciseTestsMatchTheRasterisedMap)
{
    const int64_t ref = m_map->id;
    CInstance* self = Place(2, 0, 0); // the 16 x 16 box, origin at its centre
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> at(-10, kCols * kTile + 15), size(1, 14);
    for (int useFlags = 1; useFlags >= 0; --useFlags) {
        g_TilemapGlobalMask = useFlags ? 0x7FFFFFFF : 0x0FFFFFFF;
        auto all = [](int, int) { return true; };
        // Every whole-number point of the map and a margin round it.
        for (int x = -3; x < kOx + kCols * kTile + 3; ++x)
            for (int y = -3; y < kOy + kRows * kTile + 3; ++y)
                ASSERT_EQ(Tilemap_PointPlace(float(x), float(y), ref), PointSolid(x, y, useFlags))
                    << x << "," << y << " flags " << useFlags;
        for (int n = 0; n < 3000; ++n) {
            const int x1 = at(rng), y1 = at(rng), x2 = x1 + size(rng), y2 = y1 + size(rng);
            // Rectangles, given in either corner order.
            const bool want = AnySolid(x1, y1, x2, y2, useFlags, all);
            ASSERT_EQ(Tilemap_CollisionRect(float(x1), float(y1), float(x2), float(y2), ref, true), want)
                << x1 << "," << y1 << " " << x2 << "," << y2 << " flags " << useFlags << " case " << n;
            ASSERT_EQ(Tilemap_CollisionRect(float(x2), float(y2), float(x1), float(y1), ref, true), want);
            // The inscribed ellipse: pixel centres inside it.
            const float cx = (x1 + x2) / 2.0f, cy = (y1 + y2) / 2.0f, rx = (x2 - x1) / 2.0f, ry = (y2 - y1) / 2.0f;
            const bool wantEllipse = AnySolid(x1, y1, x2, y2, useFlags, [&](int x, int y) {
                const float u = (float(x) + 0.5f - cx) / rx, v = (float(y) + 0.5f - cy) / ry;
                return u * u + v * v <= 1.0f;
            });
            ASSERT_EQ(Tilemap_CollisionEllipse(float(x1), float(y1), float(x2), float(y2), ref, true), wantEllipse)
                << x1 << "," << y1 << " " << x2 << "," << y2 << " flags " << useFlags;
            // The instance's 16 x 16 box placed at (x1, y1), then put back.
            const bool wantPlace = AnySolid(x1 - 8, y1 - 8, x1 + 8, y1 + 8, useFlags, all);
            ASSERT_EQ(Tilemap_InstancePlace(self, float(x1), float(y1), ref), wantPlace)
                << x1 << "," << y1 << " flags " << useFlags;
            ASSERT_EQ(self->x, 0.0f);
            ASSERT_EQ(self->y, 0.0f);
        }
    }
    // Far outside the map (the start cell would not fit an int): no hit,
    // and no walk from the most negative column.
    for (float far : {1e30f, -1e30f, 3e9f})
        for (float other : {0.0f, far}) {
            EXPECT_FALSE(Tilemap_InstancePlace(self, far, other, ref));
            EXPECT_FALSE(Tilemap_InstancePlace(self, other, far, ref));
            EXPECT_FALSE(Tilemap_CollisionRect(far, other, far + 5.0f, other + 5.0f, ref, true));
        }
    EXPECT_EQ(self->x, 0.0f);
}

TEST_F(CollisionTilemapTest, ImpreciseRectanglesHitEveryCellWithATileUnderThem)
{
    const int64_t ref = m_map->id;
    auto tileAt = [&](int c, int r) {
        return c >= 0 && r >= 0 && c < kCols && r < kRows && (m_map->tiles[r * kCols + c] & 0x7FFFF) != 0;
    };
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> at(-12, kCols * kTile + 12), size(0, 20);
    for (int n = 0; n < 3000; ++n) {
        const int x1 = at(rng), y1 = at(rng), x2 = x1 + size(rng), y2 = y1 + size(rng);
        // A cell is under the closed rectangle when they share a point.
        bool want = false;
        for (int c = 0; c < kCols; ++c)
            for (int r = 0; r < kRows; ++r) {
                const int l = kOx + c * kTile, t = kOy + r * kTile;
                if (l <= x2 && l + kTile > x1 && t <= y2 && t + kTile > y1 && tileAt(c, r)) want = true;
            }
        ASSERT_EQ(Tilemap_CollisionRect(float(x1), float(y1), float(x2), float(y2), ref, false), want)
            << x1 << "," << y1 << " " << x2 << "," << y2 << " case " << n << " mask " << g_TilemapGlobalMask;
    }
}

// Lines along a row, a column or a diagonal from a whole-number point meet
// only whole-number points at their steps, so the answer follows from the
// map: a cell the line reaches is hit when one of those points on its
// closed rectangle shows a set mask pixel there (precise) or lies on it at
// all (not precise). A precise cell also needs the part of the line over
// its columns to reach its rows.
TEST_F(CollisionTilemapTest, LinesMatchTheRasterisedMapAtTheirSteps)
{
    const int64_t ref = m_map->id;
    std::mt19937 rng(21);
    std::uniform_int_distribution<int> at(-10, kCols * kTile + 15), length(0, 30);
    const int directions[4][2] = {{1, 0}, {0, 1}, {1, 1}, {1, -1}};
    int hits = 0, cases = 0;
    for (int useFlags = 1; useFlags >= 0; --useFlags) {
        g_TilemapGlobalMask = useFlags ? 0x7FFFFFFF : 0x0FFFFFFF;
        for (const bool precise : {true, false})
            for (int n = 0; n < 3000; ++n) {
                const int* d = directions[n % 4];
                const int x1 = at(rng), y1 = at(rng), steps = length(rng);
                const int x2 = x1 + d[0] * steps, y2 = y1 + d[1] * steps;
                const int minX = std::min(x1, x2), maxX = std::max(x1, x2);
                const int minY = std::min(y1, y2), maxY = std::max(y1, y2);
                // y along the line at a whole x (the line not vertical).
                auto yAt = [&](int x) { return y1 + (x - x1) * d[1]; };
                const bool want = AnyCell(float(minX), float(minY), float(maxX), float(maxY), useFlags,
                                          [&](int c, int r, int left, int top) {
                    const int right = left + kTile, bottom = top + kTile;
                    if (precise && d[0] != 0 && steps > 0) {
                        const int ys = yAt(std::max(left, minX)), ye = yAt(std::min(right, maxX));
                        if ((ys < top && ye < top) || (ys >= bottom && ye >= bottom)) return false;
                    }
                    for (int t = 0; t <= steps; ++t) {
                        const int x = x1 + d[0] * t, y = y1 + d[1] * t;
                        if (x < left || x > right || y < top || y > bottom) continue;
                        if (!precise || CellPixel(c, r, x - left, y - top, useFlags)) return true;
                    }
                    return false;
                });
                hits += want, ++cases;
                ASSERT_EQ(Tilemap_CollisionLine(float(x1), float(y1), float(x2), float(y2), ref, precise), want)
                    << x1 << "," << y1 << " -> " << x2 << "," << y2 << " precise " << precise << " flags " << useFlags
                    << " case " << n;
                // Given from the other end: the same answer.
                ASSERT_EQ(Tilemap_CollisionLine(float(x2), float(y2), float(x1), float(y1), ref, precise), want)
                    << x2 << "," << y2 << " -> " << x1 << "," << y1 << " precise " << precise;
            }
    }
    // Both answers are common, so neither a constant nor a swapped rule passes.
    EXPECT_GT(hits, cases / 5);
    EXPECT_LT(hits, cases * 4 / 5);
}

// The imprecise ellipse samples every whole-number point of the box shared
// by the ellipse's box and a cell with a tile (both cell edges included),
// and hits at the first inside the ellipse.
TEST_F(CollisionTilemapTest, ImpreciseEllipsesSampleTheWholeNumberPointsOfEachCell)
{
    const int64_t ref = m_map->id;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> at(-20, 2 * (kCols * kTile + 15)), size(1, 40);
    int hits = 0;
    for (int n = 0; n < 4000; ++n) {
        // Halves too: centres and radii off the whole numbers.
        const float x1 = float(at(rng)) / 2.0f, y1 = float(at(rng)) / 2.0f;
        const float x2 = x1 + float(size(rng)) / 2.0f, y2 = y1 + float(size(rng)) / 2.0f;
        const float cx = (x1 + x2) / 2.0f, cy = (y1 + y2) / 2.0f, rx = (x2 - x1) / 2.0f, ry = (y2 - y1) / 2.0f;
        const bool want = AnyCell(x1, y1, x2, y2, true, [&](int, int, int left, int top) {
            const int c0 = int(std::floor(std::max(x1, float(left)))), c1 = int(std::ceil(std::min(x2, float(left + kTile))));
            const int r0 = int(std::floor(std::max(y1, float(top)))), r1 = int(std::ceil(std::min(y2, float(top + kTile))));
            for (int px = c0; px <= c1; ++px)
                for (int py = r0; py <= r1; ++py) {
                    const float fx = (float(px) - cx) / rx, fy = (float(py) - cy) / ry;
                    if (fx * fx + fy * fy <= 1.0f) return true;
                }
            return false;
        });
        hits += want;
        ASSERT_EQ(Tilemap_CollisionEllipse(x1, y1, x2, y2, ref, false), want)
            << x1 << "," << y1 << " " << x2 << "," << y2 << " case " << n;
    }
    EXPECT_GT(hits, 4000 / 5);
    EXPECT_LT(hits, 4000 * 4 / 5);
}

} // namespace
