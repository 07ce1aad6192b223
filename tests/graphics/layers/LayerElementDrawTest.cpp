// Tilemap, tile and text elements drawn on the recording device: culled
// cell ranges, flag coordinates, chunked reservations, the frame table, the
// general drawer of trimmed entries, the tile-set animation hook, and texts
// turned about their origin, clipped to their frame and leaving the draw
// state as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "graphics/layers/LayerElementDraw.h"
#include "graphics/layers/LayerScroll.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Transforms.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/Background.h"
#include "graphics/textures/TexturePageEntries.h"
#include "gamedata/GameData.h"
#include "tests/graphics/FontFixture.h"
#include "tools/qvgame/GameWriter.h"

namespace {

// One vertex as the batch stores it, 24 bytes with no padding. Flush copies raw staging bytes into
// it and Drawn() reads the recording through it, so field order and size must match the batch's
// textured format.
struct V {
    float u, v;
    uint32_t c;
    float x, y, z;
};

// Turns a JSON game description into game-file bytes. When loading fails the build step is skipped
// and the vector comes back empty; the test is then marked failed with the first error, but the
// caller still runs on.
std::vector<uint8_t> Build(const std::string& json)
{
    qvgame::GameWriter g;
    std::vector<std::string> errors;
    std::vector<uint8_t> out;
    if (qvgame::LoadGameJson(json, "g.json", g, errors)) g.Build(out, errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
    return out;
}

// Tile set 0: 16 x 16 tiles with a 1-pixel border, 4 columns, 8 tile
// indices of 4 frames each (frame time 250000 us) on a 128 x 64 texture.
// Frame table: index i shows i, then i % 7 + 1, then nothing, then i.
class TilemapDrawTest : public qvtest::GraphicsTest {
protected:
    // data is opened on a pointer into this vector. Being declared first, it is destroyed after
    // data.
    std::vector<uint8_t> bytes;
    GameData data;
    CBackground* ts = nullptr;
    int32_t page = -1;
    uint32_t savedMask = 0;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        std::string table;
        // Four entries per index, frame by frame: index 4 gives 4, 5, 0, 4, index 5 gives 5, 6, 0,
        // 5, and index 7 gives 7, 1, 0, 7. Index 0 gives only zeros, so it never shows a tile.
        for (int i = 0; i < 8; ++i)
            for (int f : {i, i == 0 ? 0 : i % 7 + 1, 0, i}) table += (table.empty() ? "" : ", ") + std::to_string(f);
        bytes = Build("{\"backgrounds\": [{\"name\": \"tsQV\", \"tile\": [16, 16, 0, 0, 1, 1, 4, 4, 8, 0], "
                      "\"frameLength\": 250000, \"animation\": [" + table + "]}]}");
        ASSERT_EQ(data.Open(bytes.data(), uint32_t(bytes.size())), GameData::Status::Ok);
        const GameChunk* c = data.Find(ChunkTag("BGND"));
        ASSERT_NE(c, nullptr);
        ASSERT_TRUE(BGND_Load(ChunkView(data, *c)));
        ts = Background_Get(0);
        ASSERT_NE(ts, nullptr);
        // The tests draw from a real page texture put straight into the tile set. Texture
        // coordinates are therefore pixel positions divided by 128 and 64.
        page = GR_Texture_Create(128, 64, false, 6);
        ASSERT_GE(page, 0);
        ts->texture = page;
        GR_SetOrthoView(0, 0, 64, 48, 0);
        savedMask = g_TilemapGlobalMask;
        // With the low 31 bits all set, tile words keep their index and their three flags; tests
        // that want a flag dropped clear it themselves.
        g_TilemapGlobalMask = 0x7FFFFFFFu;
        GR_SpriteCullDisabled = false;
        GR_DrawDepth = 0;
    }
    void TearDown() override
    {
        ts->texture = -1; // the texture table goes with the fixture
        // A test may have pointed this at entries on its own stack, which are gone by now, so it
        // is cleared before the table is freed.
        ts->pageEntry = nullptr;
        Background_FreeTable();
        data.Close();
        g_TilemapGlobalMask = savedMask;
        GR_SpriteCullDisabled = false;
        GraphicsTest::TearDown();
    }

    // Takes the vertices away as it returns them. Later calls see only what was drawn since, which
    // is why some tests call it just to discard output.
    std::vector<V> Drawn() { return qvtest::TakeDrawnVertices<V>(dev); }

    // A tilemap element together with the cells it shows. The element holds a raw pointer into
    // words, so cells may be changed through words, but the vector must not be resized nor the Map
    // copied, or the pointer would refer to other storage.
    struct Map {
        CLayerTilemapElement el;
        std::vector<uint32_t> words;
        // Fills every cell with the same word, row after row: cell (column, row) is words[row * w
        // + column].
        Map(int32_t w, int32_t h, uint32_t word) : words(size_t(w) * size_t(h), word)
        {
            el.type = eLayerElement_Tilemap;
            el.tileset_index = 0;
            el.width = w, el.height = h;
            el.tiles = words.data();
        }
    };
};

// Left, top, right and bottom of the rectangle that tilemaps are culled against. It is larger than
// the 64 x 48 view, and the expected cell counts follow this rectangle.
constexpr float kRect[4] = {0, 0, 100, 60};

TEST_F(TilemapDrawTest, CulledCellsAtTheLayerOffsetWithOneExtraColumnAndRow)
{
    Map m(10, 10, 1);
    // Element and layer offsets add up: -10 - 30 = -40 across and -5 - 15 = -20 down.
    m.el.x = -10, m.el.y = -5;
    CLayer layer;
    layer.xoffset = -30, layer.yoffset = -15;
    GR_DrawDepth = 7;
    // The 999s would push the map far outside the rectangle if they were used; with a layer given,
    // the position must come from the layer and the element.
    Layer_DrawTilemap(kRect, &layer, &m.el, 999, 999, 999);
    const std::vector<V> v = Drawn();
    // From (-40, -20): columns 2..8 and rows 1..5; column 8 (88..104) and
    // row 5 (60..76) are the extra ones that reach past the rectangle.
    std::set<std::pair<int, int>> cells, expected;
    for (int r = 1; r <= 5; ++r)
        for (int c = 2; c <= 8; ++c) expected.insert({c, r});
    // The count together with the set comparison below proves that each expected cell is drawn
    // exactly once, since a duplicate would leave the set too small.
    ASSERT_EQ(v.size(), expected.size() * 6);
    for (size_t q = 0; q < v.size(); q += 6) {
        // Adding 40 and 20 undoes the map's origin, so dividing by the tile size gives the cell: a
        // quad at x = 88 is (88 + 40) / 16 = column 8.
        cells.insert({int(v[q].x + 40) / 16, int(v[q].y + 20) / 16});
        EXPECT_FLOAT_EQ(v[q + 5].x - v[q].x, 16.0f);
        EXPECT_FLOAT_EQ(v[q].z, 7.0f);
    }
    EXPECT_EQ(cells, expected);

    // Without a layer the arguments place it; a rectangle left of it draws nothing.
    const float left[4] = {-100, 0, -60, 60};
    Layer_DrawTilemap(left, nullptr, &m.el, -40, -20, 0);
    EXPECT_TRUE(Drawn().empty());
}

// Borders make each tile take 16 + 2 = 18 pixels, so tile 5 starts at 1 * 18 + 1 = 19 in both
// directions and ends at 35. The table lists the four corners because the flags never move the
// quad, only the coordinates on it.
TEST_F(TilemapDrawTest, FlagsSwapAndTurnTheTileCoordinates)
{
    // Tile 5: column 1, row 1 on the page.
    const float uL = 19 / 128.0f, uR = 35 / 128.0f, vT = 19 / 64.0f, vB = 35 / 64.0f;
    using UV = std::vector<float>; // top-left, top-right, bottom-left, bottom-right (u, v each)
    struct Case {
        uint32_t word, dataMask, globalMask;
        UV uv;
    };
    // The combined cases fix the order: mirror and flip act first, then the turn. The turn gives
    // top-left the former bottom-left, top-right the former top-left, and so on clockwise. With M
    // alone bottom-left is (uR, vB), so M | R has (uR, vB) at top-left.
    const uint32_t M = 1u << 28, F = 1u << 29, R = 1u << 30, all = 0x7FFFFFFFu;
    const std::vector<Case> cases = {
        {5, all, all, {uL, vT, uR, vT, uL, vB, uR, vB}},
        {5 | M, all, all, {uR, vT, uL, vT, uR, vB, uL, vB}},
        {5 | F, all, all, {uL, vB, uR, vB, uL, vT, uR, vT}},
        // Rotate alone: the image's left edge (uL) along the quad's top edge.
        {5 | R, all, all, {uL, vB, uL, vT, uR, vB, uR, vT}},
        {5 | M | R, all, all, {uR, vB, uR, vT, uL, vB, uL, vT}},
        {5 | M | F | R, all, all, {uR, vT, uR, vB, uL, vT, uL, vB}},
        {5 | M, all, all & ~M, {uL, vT, uR, vT, uL, vB, uR, vB}},
        {5 | M, 0, all, {}},
    };
    for (const Case& c : cases) {
        Map m(1, 1, c.word);
        m.el.x = 20, m.el.y = 10;
        // Both masks are applied before the word is read. A data mask of 0 wipes the index as well
        // as the flags, leaving the empty tile, while a global mask without M only loses the
        // mirroring.
        m.el.data_mask = c.dataMask;
        g_TilemapGlobalMask = c.globalMask;
        Layer_DrawTilemap(kRect, nullptr, &m.el, 20, 10, 0);
        const std::vector<V> v = Drawn();
        if (c.uv.empty()) {
            EXPECT_TRUE(v.empty()) << std::hex << c.word;
            continue;
        }
        ASSERT_EQ(v.size(), 6u) << std::hex << c.word;
        // Triangles (TL, TR, BL), (BL, TR, BR).
        const V* corner[4] = {&v[0], &v[1], &v[2], &v[5]};
        const float px[4] = {20, 36, 20, 36}, py[4] = {10, 10, 26, 26};
        for (int k = 0; k < 4; ++k) {
            EXPECT_FLOAT_EQ(corner[k]->x, px[k]) << std::hex << c.word << " corner " << k;
            EXPECT_FLOAT_EQ(corner[k]->y, py[k]) << std::hex << c.word << " corner " << k;
            EXPECT_FLOAT_EQ(corner[k]->u, c.uv[2 * k]) << std::hex << c.word << " corner " << k;
            EXPECT_FLOAT_EQ(corner[k]->v, c.uv[2 * k + 1]) << std::hex << c.word << " corner " << k;
        }
        // Vertices 2 and 3 are both the bottom-left corner, and 1 and 4 both the top-right. The
        // corner checks above read only one of each pair, so these tie the second triangle to the
        // first.
        EXPECT_EQ(v[2].u, v[3].u);
        EXPECT_EQ(v[1].v, v[4].v);
    }
}

TEST_F(TilemapDrawTest, TheFrameTableChoosesTheTileAndGuardsItsBounds)
{
    // The tile drawn is the table entry at index * 4 + whole frame. Word 5 at frame 1.9 reads
    // entry 21, which is 6: column 2, so u = (2 * 18 + 1) / 128. At frame -1 it reads entry 19,
    // which is 4, in column 0.
    struct Case {
        uint32_t word;
        float frame;
        float uL; // < 0: nothing drawn
    };
    const std::vector<Case> cases = {
        {5, 0.0f, 19 / 128.0f},  // 5 shows itself
        {5, 1.9f, 37 / 128.0f},  // frame 1: 6 (column 2)
        {5, 2.0f, -1},           // frame 2 maps to 0
        {8, 0.0f, -1},           // an index past the table
        {0x7FFFF, 0.0f, -1},
        {5, -1.0f, 1 / 128.0f},  // the entry before index 5's frames: index 4's last, 4
    };
    for (const Case& c : cases) {
        Map m(1, 1, c.word);
        m.el.frame = c.frame;
        Layer_DrawTilemap(kRect, nullptr, &m.el, 0, 0, 0);
        const std::vector<V> v = Drawn();
        if (c.uL < 0) {
            EXPECT_TRUE(v.empty()) << c.word << " @ " << c.frame;
        } else {
            ASSERT_EQ(v.size(), 6u) << c.word << " @ " << c.frame;
            EXPECT_FLOAT_EQ(v[0].u, c.uL) << c.word << " @ " << c.frame;
        }
    }
    // A tile set that cannot be placed draws nothing (and divides by nothing).
    for (int32_t CBackground::*field : {&CBackground::tileWidth, &CBackground::tileHeight, &CBackground::tileColumns,
                                        &CBackground::frameCount}) {
        const int32_t saved = ts->*field;
        // Each of these sizes is zeroed on its own and put back before the next, so a guard
        // missing for one field cannot hide behind another. Both the tilemap and the single-tile
        // path are tried.
        ts->*field = 0;
        Map m(2, 2, 5);
        Layer_DrawTilemap(kRect, nullptr, &m.el, 0, 0, 0);
        Layer_DrawTile(0, 5, 0, 0, 0, 0);
        EXPECT_TRUE(Drawn().empty());
        ts->*field = saved;
    }
    Map m(1, 1, 5);
    // Only tile set 0 exists, so 1 is the first index past the end and -1 lies before the start.
    m.el.tileset_index = 1;
    Layer_DrawTilemap(kRect, nullptr, &m.el, 0, 0, 0);
    m.el.tileset_index = -1;
    Layer_DrawTilemap(kRect, nullptr, &m.el, 0, 0, 0);
    Layer_DrawTile(7, 5, 0, 0, 0, 0);
    EXPECT_TRUE(Drawn().empty());
}

// Numbers a script or a damaged file may hand over: nothing outside the map
// or the frame table is read.
TEST_F(TilemapDrawTest, HostileNumbersStayInsideTheMapAndTheTable)
{
    Map m(3, 3, 5);
    const float inf = INFINITY, nan = NAN;
    // All NaN, unbounded in both directions, and left far beyond right. Only the middle one covers
    // cells, and its range has to be cut down to the 3 x 3 map.
    const float rects[][4] = {{nan, nan, nan, nan}, {-inf, -inf, inf, inf}, {1e30f, 0, -1e30f, 60}};
    for (const auto& r : rects) Layer_DrawTilemap(r, nullptr, &m.el, 0, 0, 0);
    EXPECT_EQ(Drawn().size(), size_t(9 * 6)) << "only the infinite rectangle draws, all nine cells";
    // Here and in the frame loop below only survival is tested: positions and frames too large for
    // a 32-bit integer, or not numbers at all, must not lead to a read outside the arrays.
    // Whatever gets drawn is discarded afterwards.
    for (float x : {nan, inf, -inf, 3e9f}) Layer_DrawTilemap(kRect, nullptr, &m.el, x, x, 0);
    for (float f : {nan, inf, -inf, 1e30f, -1e30f}) {
        m.el.frame = f;
        Layer_DrawTilemap(kRect, nullptr, &m.el, 0, 0, 0);
    }
    m.el.frame = 0;
    Drawn();
    // With no width, or a negative one, there is no cell to visit, even though the words are still
    // there.
    for (int32_t w : {0, -3}) {
        m.el.width = w;
        Layer_DrawTilemap(kRect, nullptr, &m.el, 0, 0, 0);
    }
    // The single-tile path takes its frame as a double and wraps it, so NaN and the infinities
    // have no meaningful remainder and must draw nothing.
    for (double f : {double(NAN), double(INFINITY), -double(INFINITY)}) Layer_DrawTile(0, 5, f, 0, 0, 0);
    Layer_DrawTile(0, 0xFFFFFFFFu, 0, 0, 0, 0); // index 0x7FFFF: past the table
    EXPECT_TRUE(Drawn().empty());
}

TEST_F(TilemapDrawTest, WithoutCullingEveryCellIsDrawnInChunksOf2730Quads)
{
    Map m(100, 60, 1);
    // Empties the last ten cells in row order, columns 90 to 99 of row 59. The last quad drawn is
    // then column 89 of that row, whose bottom-right corner is (1440, 960).
    for (size_t i = m.words.size() - 10; i < m.words.size(); ++i) m.words[i] = 0;
    GR_SpriteCullDisabled = true;
    const uint64_t before = g_Batch.reservations;
    Layer_DrawTilemap(kRect, nullptr, &m.el, 0, 0, 0);
    // 100 * 60 = 6000 cells; two full chunks take 5460 and leave 540. The space is reserved per
    // cell visited, before it is known which cells are empty.
    EXPECT_EQ(g_Batch.reservations - before, 3u) << "2730 + 2730 + 540 cells";
    const std::vector<V> v = Drawn();
    // The last chunk's ten empty cells go back to the batch unwritten.
    ASSERT_EQ(v.size(), size_t(5990) * 6);
    EXPECT_FLOAT_EQ(v.back().x, 89 * 16 + 16);
    EXPECT_FLOAT_EQ(v.back().y, 59 * 16 + 16);

    GR_SpriteCullDisabled = false;
    const uint64_t culled = g_Batch.reservations;
    Layer_DrawTilemap(kRect, nullptr, &m.el, 0, 0, 0);
    EXPECT_EQ(g_Batch.reservations - culled, 1u);
    // The rectangle spans 100 / 16 = 6.25 columns and 60 / 16 = 3.75 rows, so 7 by 4 cells are
    // drawn and one reservation is enough.
    EXPECT_EQ(Drawn().size(), size_t(7 * 4 * 6));
}

TEST_F(TilemapDrawTest, TrimmedEntriesDrawEachTileWhereTheBatchedPathWould)
{
    // With no texture of its own the tile set must draw through its page entry. The two entries
    // below differ only in one size, 38 against 40, and that alone decides whether the batched
    // path may be used.
    ts->texture = -1;
    TPE whole{8, 4, 74, 38, 0, 0, 74, 38, 74, 38, int16_t(page)};
    TPE trimmed{8, 4, 74, 38, 0, 0, 74, 38, 74, 40, int16_t(page)};
    TexturePage_Register(&whole);
    TexturePage_Register(&trimmed);
    const uint32_t M = 1u << 28, F = 1u << 29, R = 1u << 30;
    for (uint32_t word : {5u, 5 | M, 5 | F, 5 | R, 5 | M | R, 5 | F | R, 5 | M | F | R}) {
        Map m(3, 2, 0);
        m.words[4] = word; // column 1, row 1
        std::vector<std::set<std::pair<float, float>>> corners;
        for (TPE* e : {&whole, &trimmed}) {
            ts->pageEntry = e;
            // Makes sure the two passes really take different paths; otherwise comparing their
            // corners would prove nothing.
            EXPECT_EQ(Tileset_GetDrawInfo(0).batched, e == &whole);
            Layer_DrawTilemap(kRect, nullptr, &m.el, 10, 20, 0);
            std::set<std::pair<float, float>> s;
            // Rounding to a thousandth keeps float noise of the general drawer from splitting
            // corners, and the set folds six vertices into four. This compares positions only, not
            // which part of the image lands on them.
            for (const V& v : Drawn()) s.insert({std::round(v.x * 1000) / 1000, std::round(v.y * 1000) / 1000});
            corners.push_back(s);
        }
        // Cell (1, 1) of a map at (10, 20) starts at (26, 36) and is 16 wide and high. Whatever
        // flags are set, the tile has to stay in this square.
        EXPECT_EQ(corners[0], (std::set<std::pair<float, float>>{{26, 36}, {42, 36}, {26, 52}, {42, 52}}))
            << std::hex << word;
        EXPECT_EQ(corners[1], corners[0]) << std::hex << word;
    }
    // Both entries live on this test's stack, so they have to leave the registry before the
    // function returns.
    TexturePage_Unregister(&whole);
    TexturePage_Unregister(&trimmed);
}

TEST_F(TilemapDrawTest, DrawTileUsesTheDrawColourAndANegativeFrameReadsTheEntryBefore)
{
    // Colour and alpha together become the vertex colour, alpha in the top byte: 128 gives 0x80,
    // hence 0x800000FF. The tilemap drawer is not what is tested here.
    GR_DrawColour = 0x0000FFu;
    GR_DrawAlpha = 128;
    // Frame -1 of index 5: the last frame of index 4, which shows 4.
    Layer_DrawTile(0, 5, -1.0, 30, 40, 3);
    std::vector<V> v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    // Tile 4 sits in column 0, row 1, so u is 1 / 128 and v is 19 / 64. Had frame -1 wrapped to 3,
    // index 5 would have shown itself at u = 19 / 128.
    EXPECT_FLOAT_EQ(v[0].u, 1 / 128.0f);
    EXPECT_FLOAT_EQ(v[0].v, 19 / 64.0f);
    EXPECT_FLOAT_EQ(v[0].x, 30);
    EXPECT_FLOAT_EQ(v[5].y, 56);
    EXPECT_FLOAT_EQ(v[0].z, 3);
    EXPECT_EQ(v[0].c, 0x800000FFu);
    // Frame 6 wraps to 2, which shows nothing; frame 5 to 1.
    Layer_DrawTile(0, 5, 6.0, 0, 0, 0);
    EXPECT_TRUE(Drawn().empty());
    // 5.5 wraps to frame 1 once the fraction is dropped, and entry 1 of index 5 is tile 6 in
    // column 2.
    Layer_DrawTile(0, 5, 5.5, 0, 0, 0);
    v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_FLOAT_EQ(v[0].u, 37 / 128.0f);
    // These are globals that this fixture's own TearDown does not reset, so the test puts them
    // back to opaque white.
    GR_DrawColour = 0xFFFFFFu;
    GR_DrawAlpha = 255;
}

TEST_F(TilemapDrawTest, TilemapsAnimateByTheirTileSet)
{
    Layer_InstallTileSetAnimation();
    Map m(1, 1, 5);
    Map other(1, 1, 5);
    other.el.tileset_index = 3; // no such tile set
    CLayer layer;
    // The list is linked by hand from elements inside stack objects, in the order m, other.
    layer.elements.first = &m.el, layer.elements.last = &other.el;
    m.el.next = &other.el;
    layer.elements.element_count = 2;
    Layer_AnimateLayer(&layer, 60);
    // 250000 us per frame is four frames a second, so one step at 60 steps a second adds 4 / 60.
    EXPECT_FLOAT_EQ(m.el.frame, 4.0f / 60);
    // Sixty more steps make 61 in all. The first 60 add up to exactly four frames, which wraps to
    // 0, and the last leaves 4 / 60 again; the tolerance absorbs the summed rounding.
    for (int i = 1; i < 61; ++i) Layer_AnimateLayer(&layer, 60);
    EXPECT_NEAR(m.el.frame, 4.0f / 60, 1e-4f) << "four frames a second wrap after a second";
    EXPECT_EQ(other.el.frame, 0.0f);
    // A frame length of zero gives no speed, so the current frame must stay as it is instead of
    // being divided into infinity.
    ts->frameLength = 0;
    m.el.frame = 1.5f;
    Layer_AnimateLayer(&layer, 60);
    EXPECT_EQ(m.el.frame, 1.5f);
    // The elements are not the layer's own, so they are taken out before the layer is destroyed.
    // The hook is global and is cleared for the tests that follow.
    layer.elements = {};
    g_LayerTileSetAnimation = nullptr;
}

TEST_F(TilemapDrawTest, TileElementsCullWithoutTheLayerOffsetAndDrawWithIt)
{
    // A one-frame sprite whose image starts at the page's corner, so a tile's offset within the
    // sprite is directly its pixel position on the page.
    auto* s = new CSprite;
    s->width = s->height = 32;
    s->frameCount = s->framePageCount = 1;
    s->framePages = new TPE*[1]{new TPE{0, 0, 32, 32, 0, 0, 32, 32, 32, 32, int16_t(page)}};
    s->ownsPages = true;
    s->ownedPageCount = 1;
    TexturePage_Register(s->framePages[0]);
    const int32_t index = Sprite_Add(s, "sprQVTiles");
    CLayer layer;
    layer.xoffset = 200, layer.yoffset = 100;
    CLayerTileElement el;
    el.type = eLayerElement_Tile;
    el.visible = 1;
    el.sprite_index = index;
    el.x = -20, el.y = 10;
    el.width = 8, el.height = 4;
    el.xo = 16, el.yo = 8;
    el.image_xscale = -2; // the box runs from -36 to -20: left of the rectangle
    Layer_DrawTileElement(kRect, &layer, &el);
    EXPECT_TRUE(Drawn().empty()) << "culled without the layer offset";
    // At -20 to 4 the box touches the rectangle, yet with the layer's 200 it is drawn at 180 to
    // 204, outside it. It would be lost if culling took the offset into account.
    el.image_xscale = 3; // -20 .. 4
    el.image_angle = 45; // not used
    Layer_DrawTileElement(kRect, &layer, &el);
    const std::vector<V> v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f, minU = 1e9f;
    for (const V& q : v) {
        minX = std::min(minX, q.x), maxX = std::max(maxX, q.x);
        minY = std::min(minY, q.y), maxY = std::max(maxY, q.y);
        minU = std::min(minU, q.u);
    }
    // Three times the width of 8 gives 24 from x = 180, and the height of 4 runs from 10 + 100 =
    // 110. An applied angle would break this upright box. minU is the element's xo of 16.
    EXPECT_EQ(std::vector<float>({minX, maxX, minY, maxY}), std::vector<float>({180, 204, 110, 114}));
    EXPECT_FLOAT_EQ(minU, 16 / 128.0f);
    el.visible = 0;
    Layer_DrawTileElement(kRect, &layer, &el);
    el.visible = 1;
    // No sprite was added at this index, so the lookup finds nothing to draw.
    el.sprite_index = index + 1;
    Layer_DrawTileElement(kRect, &layer, &el);
    EXPECT_TRUE(Drawn().empty());
    Sprite_FreeTable();
}

// ---- text elements ----

class TextElementTest : public fonttest::FontTest {
protected:
    // The flush hook is a plain function without access to the fixture, so the positions are
    // gathered in a static. It outlives each test, and SetUp has to empty it.
    static std::vector<std::pair<float, float>>& Seen()
    {
        static std::vector<std::pair<float, float>> s;
        return s;
    }
    // Each textured vertex of a flushed batch through the world matrix.
    static void Flush()
    {
        // Only an open batch of 24-byte vertices is read; the 16-byte vertices of the stencil
        // rectangles are passed over. The copying comes before the real flush, while the batch and
        // the world matrix it is to be drawn with are still in place.
        if (g_Batch.type != -1 && g_Batch.stride == 24) {
            const float* w = g_Matrices[kMatrixWorld];
            for (uint32_t i = 0; i < g_Batch.count; ++i) {
                V v;
                memcpy(&v, g_Batch.staging + size_t(i) * 24, sizeof v);
                // Row-vector convention: elements 0, 1, 4 and 5 scale and turn, while 12 and 13
                // move. z is left out because only the place on screen is compared.
                Seen().push_back({v.x * w[0] + v.y * w[4] + w[12], v.x * w[1] + v.y * w[5] + w[13]});
            }
        }
        GR_D3D_FlushVertexBatch();
    }
    void SetUp() override
    {
        FontTest::SetUp();
        g_GraphicsServices.flushBatch = Flush;
        float id[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        GR_D3D_SetMatrix(kMatrixWorld, id);
        Seen().clear();
    }
    void TearDown() override
    {
        // Flushes leftovers directly, past the hook, and then restores the hook so that later
        // fixtures do not run this one.
        GR_D3D_FlushVertexBatch();
        g_GraphicsServices.flushBatch = GR_D3D_FlushVertexBatch;
        FontTest::TearDown();
    }
    // Draws one element and returns its vertices in world space, six per glyph. The flush is
    // needed because the glyphs may still wait in the batch, and the result is a copy that
    // survives the next call.
    std::vector<std::pair<float, float>> Placed(const CLayerTextElement& el)
    {
        Seen().clear();
        Layer_DrawText(&el);
        GR_D3D_FlushBatch();
        return Seen();
    }
    // Each draw of the recording with the depth-stencil and blend objects
    // bound for it, read from the recorded lines (the objects themselves
    // are released as the state changes).
    struct DrawnState {
        bool strip = false, stencil = false, depthWrite = false, colourWrite = true;
        int func = 0, pass = 0;
        uint32_t ref = 0;
    };
    // Replays the recorded lines in order: create lines fill tables by object id, set lines change
    // the current state, and each draw line takes a snapshot of it. Entry i therefore belongs to
    // the i-th draw.
    std::vector<DrawnState> DrawStates() const
    {
        std::map<unsigned, DrawnState> ds;
        std::map<unsigned, bool> blendWrites;
        DrawnState now;
        std::vector<DrawnState> out;
        for (const std::string& l : dev->rec.Lines()) {
            unsigned id = 0, a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0;
            // e and f are reused for fields that are not needed. Conversions are stored from left
            // to right, so e ends up with the last front-face number, the comparison, and g with
            // the third, the pass operation. Only a full match of 11 counts.
            if (sscanf(l.c_str(), "CreateDepthStencilState %u depth=%u write=%u func=%u stencil=%u read=%x write=%x front=%u/%u/%u/%u",
                       &id, &a, &b, &c, &d, &e, &e, &f, &f, &g, &e) == 11) {
                DrawnState s;
                s.stencil = d != 0, s.depthWrite = b != 0, s.pass = int(g), s.func = int(e);
                ds[id] = s;
            } else if (sscanf(l.c_str(), "SetDepthStencilState %u ref=%u", &id, &a) == 2) {
                // Colour writing belongs to the blend state, so it is carried over when the
                // depth-stencil state replaces everything else.
                const bool colour = now.colourWrite;
                now = ds[id];
                now.colourWrite = colour, now.ref = a;
            } else if (l.rfind("CreateBlendState", 0) == 0 && sscanf(l.c_str(), "CreateBlendState %u", &id) == 1) {
                // A zero mask is looked for both with a space after it and at the end of the line,
                // so that a longer value starting with 0x0 does not match. The prefix test
                // guarantees enough characters for the subtraction.
                blendWrites[id] = l.find("mask=0x0 ") == std::string::npos && l.compare(l.size() - 8, 8, "mask=0x0") != 0;
            } else if (sscanf(l.c_str(), "SetBlendState %u", &id) == 1) {
                now.colourWrite = blendWrites[id];
            } else if (sscanf(l.c_str(), "Draw %u first=%u topology=%u", &a, &b, &c) == 3) {
                DrawnState s = now;
                // Topology 5 is Direct3D's triangle strip. The stencil rectangles are drawn that
                // way and the glyphs as triangle lists, which is how the clipping test tells them
                // apart.
                s.strip = c == 5;
                out.push_back(s);
            }
        }
        return out;
    }
    // Keeps the pointer to the text, not a copy, so callers pass string literals.
    CLayerTextElement Element(const char* text)
    {
        CLayerTextElement el;
        el.type = eLayerElement_Text;
        el.text = text;
        el.font_index = index;
        el.x = 100, el.y = 50;
        return el;
    }
};

TEST_F(TextElementTest, OriginFourTurnsAndScalesAboutTheCentreOfTheMeasuredText)
{
    CLayerTextElement el = Element("abc");
    const auto atOrigin = Placed(el);
    el.origin = 4; // 30 x 20 measured: the centre is (15, 10)
    const auto centred = Placed(el);
    // Relative to (100, 50), a point (rx, ry) first becomes (2 * rx, ry) and then (ry, -2 * rx),
    // as y grows downwards. The centred text's corner (-15, -10) thus ends at (90, 80).
    el.angle = 90, el.xscale = 2;
    const auto turned = Placed(el);
    ASSERT_EQ(atOrigin.size(), 18u);
    ASSERT_EQ(centred.size(), atOrigin.size());
    ASSERT_EQ(turned.size(), atOrigin.size());
    for (size_t i = 0; i < atOrigin.size(); ++i) {
        EXPECT_NEAR(centred[i].first, atOrigin[i].first - 15, 1e-3f) << i;
        EXPECT_NEAR(centred[i].second, atOrigin[i].second - 10, 1e-3f) << i;
        // A quarter turn anticlockwise on screen after doubling the width.
        const float rx = centred[i].first - 100, ry = centred[i].second - 50;
        EXPECT_NEAR(turned[i].first, 100 + ry, 1e-3f) << i;
        EXPECT_NEAR(turned[i].second, 50 - 2 * rx, 1e-3f) << i;
    }
    // The world matrix is back to what it was.
    EXPECT_EQ(g_Matrices[kMatrixWorld][12], 0.0f);
    EXPECT_EQ(g_Matrices[kMatrixWorld][0], 1.0f);
}

TEST_F(TextElementTest, CharacterSpacingAndJustificationMoveTheGlyphs)
{
    // The left edge of each glyph quad, in drawing order.
    const auto lefts = [](const std::vector<std::pair<float, float>>& v) {
        std::vector<float> out;
        // Vertices 0 and 2 of a quad are its top-left and bottom-left corners; the smaller x of
        // the two is the glyph's left edge.
        for (size_t i = 0; i < v.size(); i += 6) out.push_back(std::min(v[i].first, v[i + 2].first));
        return out;
    };
    CLayerTextElement el = Element("abc");
    el.x = el.y = 0;
    const std::vector<float> plain = lefts(Placed(el));
    el.char_spacing = 3;
    const std::vector<float> spaced = lefts(Placed(el));
    ASSERT_EQ(plain.size(), 3u);
    ASSERT_EQ(spaced.size(), 3u);
    // Spacing adds up along the line: the glyphs move by 0, 3 and 6.
    for (size_t i = 0; i < 3; ++i) EXPECT_FLOAT_EQ(spaced[i], plain[i] + 3 * float(i)) << i;

    // Justified in a 60-wide frame: the first line "ab cd" (50 wide) of a
    // two-line paragraph gets the free 10 pixels after its space.
    CLayerTextElement j = Element("ab cd ef gh");
    j.x = j.y = 0;
    j.wrap = 1, j.frame_width = 60, j.frame_height = 100;
    j.h_align = 3;
    const std::vector<float> justified = lefts(Placed(j));
    j.h_align = 0;
    const std::vector<float> ragged = lefts(Placed(j));
    // Spaces make no quads, so the eight are a to h. Number 1 is b, before the first line's space,
    // 2 is c, right after it, and 6 is g, after the space in the last line.
    ASSERT_EQ(justified.size(), 8u);
    ASSERT_EQ(ragged.size(), 8u);
    EXPECT_FLOAT_EQ(justified[1], ragged[1]);
    EXPECT_GT(justified[2], ragged[2] + 1);
    EXPECT_FLOAT_EQ(justified[6], ragged[6]) << "the paragraph's last line is not stretched";
}

TEST_F(TextElementTest, TheStencilClipsOnlyTextThatOverflowsItsFrameByMoreThanTwoPixels)
{
    using RenderStateManager::GetRenderState;
    const int states[9] = {30, 25, 29, 28, 24, 4, 5, 10, 11};
    uint32_t before[9];
    // Taken once before the first case and compared after each one, so a state left changed by any
    // case is noticed.
    for (int i = 0; i < 9; ++i) before[i] = GetRenderState(states[i]);

    struct Case {
        const char* text;
        float frameW, frameH;
        bool clipped;
    };
    // "abc" lays out 30 x 20; "abc def gh" wraps into three lines at 25.
    const std::vector<Case> cases = {
        {"abc", 28, 18, false}, {"abc", 27, 18, true}, {"abc", 28, 17, true}, {"abc def gh", 25, 15, true}};
    for (const Case& c : cases) {
        CLayerTextElement el = Element(c.text);
        el.x = el.y = 0;
        el.wrap = 1;
        el.frame_width = c.frameW, el.frame_height = c.frameH;
        // Draws and lines are cleared together, so that entry i of DrawStates() and draw i of the
        // recording describe the same draw.
        dev->rec.ClearDraws();
        dev->rec.ClearLines();
        Layer_DrawText(&el);
        GR_D3D_FlushBatch();
        const std::vector<DrawnState> draws = DrawStates();
        ASSERT_EQ(draws.size(), dev->rec.Draws().size());
        std::vector<size_t> strips, text;
        for (size_t i = 0; i < draws.size(); ++i) (draws[i].strip ? strips : text).push_back(i);
        ASSERT_FALSE(text.empty()) << c.text << " " << c.frameW;
        if (!c.clipped) {
            EXPECT_TRUE(strips.empty()) << c.text << " " << c.frameW;
            for (size_t i : text) EXPECT_FALSE(draws[i].stencil);
        } else {
            // The frame rectangle goes in and out of the stencil, one pixel
            // wider and taller, writing no colour and no depth.
            ASSERT_EQ(strips.size(), 2u) << c.text << " " << c.frameW;
            // One strip has to come before all of the text, to open the frame area, and the other
            // after all of it, to take it away again.
            EXPECT_LT(strips[0], text.front());
            EXPECT_GT(strips[1], text.back());
            for (size_t i : strips) {
                const auto& d = dev->rec.Draws()[i];
                ASSERT_EQ(d.vertexCount, 4u);
                float xy[8];
                // A strip vertex is 16 bytes and starts with x and y. The corners come in the
                // order top-left, bottom-left, top-right, bottom-right.
                for (int k = 0; k < 4; ++k) memcpy(&xy[2 * k], d.vertices.data() + 16 * k, 8);
                const float w = float(int(c.frameW)) + 1, h = float(int(c.frameH)) + 1;
                EXPECT_EQ(std::vector<float>(xy, xy + 8), std::vector<float>({0, 0, 0, h, w, 0, w, h}));
                EXPECT_TRUE(draws[i].stencil);
                EXPECT_FALSE(draws[i].depthWrite);
                EXPECT_FALSE(draws[i].colourWrite);
                EXPECT_EQ(draws[i].ref, 1u);
            }
            // In: greater / replace; out: equal / zero; the text: less-equal / increment.
            EXPECT_EQ(draws[strips[0]].func, 5);
            EXPECT_EQ(draws[strips[0]].pass, 3);
            EXPECT_EQ(draws[strips[1]].func, 3);
            EXPECT_EQ(draws[strips[1]].pass, 2);
            for (size_t i : text) {
                EXPECT_TRUE(draws[i].stencil);
                EXPECT_TRUE(draws[i].colourWrite);
                EXPECT_EQ(draws[i].func, 4);
                EXPECT_EQ(draws[i].pass, 7);
            }
        }
        for (int i = 0; i < 9; ++i) EXPECT_EQ(GetRenderState(states[i]), before[i]) << "state " << states[i];
    }
}

TEST_F(TextElementTest, TheDrawStateIsRestoredAndAMissingFontDrawsWithTheDefault)
{
    // Values unlike the element's own, with the top byte of the colour in use too, so a restore
    // that drops any bits would show.
    GR_DrawColour = 0x80123456u;
    GR_DrawAlpha = 0x80;
    CLayerTextElement el = Element("abc");
    el.blend = 0x00FF00u, el.alpha = 0.5f;
    dev->rec.ClearDraws();
    Layer_DrawText(&el);
    std::vector<V> v = Drawn();
    ASSERT_FALSE(v.empty());
    // The element's alpha of 0.5 times 255 is 127.5, cut to 0x7F, above its own blend colour; the
    // global colour plays no part.
    EXPECT_EQ(v[0].c, 0x7F00FF00u);
    EXPECT_EQ(GR_DrawColour, 0x80123456u);
    EXPECT_EQ(GR_DrawAlpha, 0x80);
    EXPECT_EQ(g_CurrentFont, index);
    EXPECT_EQ(g_CurrentFontPtr, font);

    // No font has this index. Besides drawing with the default, the call must leave the current
    // font index and pointer as they were.
    el.font_index = 42;
    Layer_DrawText(&el);
    EXPECT_FALSE(Drawn().empty()) << "the default font draws it";
    EXPECT_EQ(g_CurrentFont, index);
    EXPECT_EQ(g_CurrentFontPtr, font);

    el.text = nullptr;
    Layer_DrawText(&el);
    Layer_DrawText(nullptr);
    EXPECT_TRUE(Drawn().empty());
}

} // namespace
