// Nine-slice: the tabled layouts, drawing on the recording device with its
// cache, the six properties, and the sprite keeping its nine-slice alive
// through collections.
#include <algorithm>
#include <cmath>
#include <set>

#include "graphics/device/VertexBatcher.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "tests/graphics/TextureFixture.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Property.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Variable.h"

using namespace qvtest;

namespace {

// A whole 32 x 32 frame on a 32 x 32 texture.
NineSliceFrame WholeFrame()
{
    NineSliceFrame f;
    f.cw = f.pw = f.ch = f.ph = 32;
    f.textureWidth = f.textureHeight = 32;
    return f;
}

NineSliceGeometry Borders(int l, int t, int r, int b, std::initializer_list<int> modes = {0, 0, 0, 0, 0})
{
    NineSliceGeometry g;
    g.enabled = true;
    g.left = l, g.top = t, g.right = r, g.bottom = b;
    std::copy(modes.begin(), modes.end(), g.tileModes);
    return g;
}

struct Quad {
    float x0, y0, x1, y1, u0, v0, u1, v1;
};

// Quads of a layout with same-signed sizes: vertices 0 (x0, y0) and 5 (x1, y1).
std::vector<Quad> Quads(const std::vector<NineSliceVertex>& v)
{
    std::vector<Quad> q;
    for (size_t i = 0; i + 6 <= v.size(); i += 6)
        q.push_back({v[i].x, v[i].y, v[i + 5].x, v[i + 5].y, v[i].u, v[i].v, v[i + 5].u, v[i + 5].v});
    return q;
}

std::set<float> Edges(const std::vector<NineSliceVertex>& v, bool xs)
{
    std::set<float> s;
    for (const auto& p : v) s.insert(xs ? p.x : p.y);
    return s;
}

TEST(NineSliceLayout, StretchedLayoutsKeepBordersAndCutThem)
{
    std::vector<NineSliceVertex> v;
    // 64 x 48: corners 8 x 8, the 16 x 16 centre stretched 3 across, 2 down.
    NineSlice_Layout(Borders(8, 8, 8, 8), 32, 32, WholeFrame(), 64, 48, true, v);
    ASSERT_EQ(v.size(), 54u);
    EXPECT_EQ(Edges(v, true), (std::set<float> {0, 8, 56, 64}));
    EXPECT_EQ(Edges(v, false), (std::set<float> {0, 8, 40, 48}));
    const Quad centre = Quads(v)[4];
    EXPECT_FLOAT_EQ(centre.x1 - centre.x0, 48);
    EXPECT_FLOAT_EQ(centre.y1 - centre.y0, 32);
    EXPECT_FLOAT_EQ(centre.u0, 0.25f);
    EXPECT_FLOAT_EQ(centre.u1, 0.75f);
    const Quad corner = Quads(v)[8];
    EXPECT_FLOAT_EQ(corner.x1 - corner.x0, 8);
    EXPECT_FLOAT_EQ(corner.u1 - corner.u0, 0.25f);

    // 12 wide: the left border whole, the right border's first 4 columns, no centre.
    NineSlice_Layout(Borders(8, 8, 8, 8), 32, 32, WholeFrame(), 12, 32, true, v);
    EXPECT_EQ(Edges(v, true), (std::set<float> {0, 8, 12}));
    const Quad right = Quads(v)[5];
    EXPECT_FLOAT_EQ(right.x0, 8);
    EXPECT_FLOAT_EQ(right.x1, 12);
    EXPECT_FLOAT_EQ(right.u0, 24.0f / 32);
    EXPECT_FLOAT_EQ(right.u1, 28.0f / 32);
    // 6 wide: only the first 6 columns of the left border.
    NineSlice_Layout(Borders(8, 8, 8, 8), 32, 32, WholeFrame(), 6, 32, true, v);
    EXPECT_EQ(Edges(v, true), (std::set<float> {0, 6}));
    EXPECT_FLOAT_EQ(Quads(v)[3].u1, 6.0f / 32);
}

TEST(NineSliceLayout, TiledCentresRepeatMirrorBlankAndHide)
{
    std::vector<NineSliceVertex> v;
    auto centreQuads = [&](int mode) {
        // Centre source 16 wide drawn 40 wide (56 in all), 16 high.
        NineSlice_Layout(Borders(8, 8, 8, 8, {0, 0, 0, 0, mode}), 32, 32, WholeFrame(), 56, 32, false, v);
        std::vector<Quad> c;
        for (const Quad& q : Quads(v))
            if (q.y0 == 8 && q.x0 >= 8 && q.x1 <= 48) c.push_back(q);
        return c;
    };
    auto repeat = centreQuads(1);
    ASSERT_EQ(repeat.size(), 3u);
    EXPECT_FLOAT_EQ(repeat[2].x0, 40);
    EXPECT_FLOAT_EQ(repeat[2].x1, 48);
    EXPECT_FLOAT_EQ(repeat[2].u0, 0.25f);
    EXPECT_FLOAT_EQ(repeat[2].u1, 0.5f); // half of the tile's 0.25 - 0.75
    EXPECT_FLOAT_EQ(repeat[1].u0, 0.25f);
    EXPECT_FLOAT_EQ(repeat[1].u1, 0.75f);
    auto mirror = centreQuads(2);
    ASSERT_EQ(mirror.size(), 3u);
    EXPECT_FLOAT_EQ(mirror[0].u0, 0.25f);
    EXPECT_FLOAT_EQ(mirror[1].u0, 0.75f); // reversed
    EXPECT_FLOAT_EQ(mirror[1].u1, 0.25f);
    auto blank = centreQuads(3);
    ASSERT_EQ(blank.size(), 1u);
    EXPECT_FLOAT_EQ(blank[0].x0, 8);
    EXPECT_FLOAT_EQ(blank[0].x1, 24);
    EXPECT_TRUE(centreQuads(4).empty());
    // The eight other regions are there in every mode.
    EXPECT_EQ(v.size(), 8u * 6);
}

TEST(NineSliceLayout, TrimmedFramesClipTheirRegions)
{
    // The 32 x 32 frame was stored trimmed by 4 pixels on the left and right
    // (offset 4, crop 24 wide) at page x 10 of a 64-wide page.
    NineSliceFrame f = WholeFrame();
    f.xo = 4;
    f.cw = f.pw = 24;
    f.px = 10;
    f.textureWidth = 64;
    std::vector<NineSliceVertex> v;
    // Cached stretch layout (a non-stretch edge elsewhere): the left column's
    // source 0-8 keeps 4-8, its drawn part shrinking the same way.
    NineSlice_Layout(Borders(8, 8, 8, 8, {0, 0, 0, 1, 0}), 32, 32, f, 64, 32, false, v);
    const Quad topLeft = Quads(v)[0];
    EXPECT_FLOAT_EQ(topLeft.x0, 4);
    EXPECT_FLOAT_EQ(topLeft.x1, 8);
    EXPECT_FLOAT_EQ(topLeft.u0, 10.0f / 64);
    EXPECT_FLOAT_EQ(topLeft.u1, 14.0f / 64);
    const Quad topRight = Quads(v)[2];
    EXPECT_FLOAT_EQ(topRight.x0, 56);
    EXPECT_FLOAT_EQ(topRight.x1, 60);
    EXPECT_FLOAT_EQ(topRight.u1, 34.0f / 64);
    // Direct path: edges clamped into [4, 28] first, then laid out from there.
    NineSlice_Layout(Borders(8, 8, 8, 8), 32, 32, f, 64, 32, true, v);
    ASSERT_EQ(v.size(), 54u);
    EXPECT_EQ(Edges(v, true), (std::set<float> {4, 8, 56, 60}));
    for (const auto& p : v) EXPECT_TRUE(p.u >= 10.0f / 64 && p.u <= 34.0f / 64) << p.u;
}

float Winding(const NineSliceVertex& a, const NineSliceVertex& b, const NineSliceVertex& c)
{
    return (b.x - a.x) * (c.y - a.y) - (b.y - a.y) * (c.x - a.x);
}

TEST(NineSliceLayout, NegativeSizesMirrorAndKeepWinding)
{
    std::vector<NineSliceVertex> pos, neg;
    NineSlice_Layout(Borders(8, 8, 8, 8), 32, 32, WholeFrame(), 64, 48, true, pos);
    NineSlice_Layout(Borders(8, 8, 8, 8), 32, 32, WholeFrame(), -64, 48, true, neg);
    ASSERT_EQ(neg.size(), 54u);
    EXPECT_EQ(Edges(neg, true), (std::set<float> {0, -8, -56, -64}));
    for (size_t i = 0; i < 54; i += 3) {
        const float a = Winding(pos[i], pos[i + 1], pos[i + 2]), b = Winding(neg[i], neg[i + 1], neg[i + 2]);
        if (a != 0) {
            EXPECT_EQ(a > 0, b > 0) << "triangle " << i / 3;
        }
    }
}

TEST(NineSliceLayout, HostileBordersAndSizesAreBounded)
{
    std::vector<NineSliceVertex> v;
    // Negative borders and borders past the size: clamped, no centre, nothing
    // drawn outside the drawn size.
    for (auto g : {Borders(-5, -5, -5, -5), Borders(30, 30, 30, 30), Borders(1 << 30, 0, 1 << 30, 0)}) {
        for (bool direct : {true, false}) {
            g.tileModes[4] = direct ? 0 : 1;
            NineSlice_Layout(g, 32, 32, WholeFrame(), 64, 48, direct, v);
            for (const auto& p : v) {
                EXPECT_TRUE(p.x >= 0 && p.x <= 64 && p.y >= 0 && p.y <= 48) << p.x << "," << p.y;
                EXPECT_TRUE(std::isfinite(p.u) && std::isfinite(p.v));
            }
        }
    }
    NineSliceGeometry c = NineSlice_ClampBorders(Borders(30, -1, 30, 40), 32, 32);
    EXPECT_EQ(c.left, 30);
    EXPECT_EQ(c.right, 2);
    EXPECT_EQ(c.top, 0);
    EXPECT_EQ(c.bottom, 32);
    // A one-pixel repeating centre drawn huge stops at 100,000 quads.
    NineSlice_Layout(Borders(15, 15, 16, 16, {1, 1, 1, 1, 1}), 32, 32, WholeFrame(), 5000, 5000, false, v);
    EXPECT_EQ(v.size(), size_t(kNineSliceMaxQuads) * 6);
    NineSlice_Layout(Borders(8, 8, 8, 8), 32, 32, WholeFrame(), NAN, 48, true, v);
    EXPECT_TRUE(v.empty());
}

// ---------------------------------------------------------------------------
// Objects, drawing and collection

struct ScriptError {
    std::string message;
};

// The runtime error a call raises ("" when none).
template <typename F>
std::string ErrorOf(F call)
{
    try {
        call();
    } catch (const ScriptError& e) {
        return e.message;
    }
    return "";
}

struct V {
    float u, v;
    uint32_t c;
    float x, y, z;
};

class NineSliceObjects : public GraphicsTest {
protected:
    CSprite sprite;
    int32_t texture = -1;
    ObjectModelServices saved {};
    static inline std::set<const CScriptObject*> cleared;

    void SetUp() override
    {
        GraphicsTest::SetUp();
        GC_SetMainThread();
        saved = g_ObjectModelServices;
        static bool installed = false;
        if (!installed) {
            ScriptObject_InstallValueServices();
            Props_InstallServices();
            installed = true;
        }
        g_ObjectModelServices.clearWeakRefTarget = [](CScriptObject* ref) { cleared.insert(ref); };
        // Once: the class prototype made by the first nine-slice keeps the
        // slot ids of its property names.
        static bool names = false;
        if (!names) {
            Variable_BuiltIn_Init([] { Variable_BuiltIn_Add("x", nullptr, nullptr); }, nullptr);
            Variable_InitNameTables(0, 8);
            names = true;
        }
        g_VariableNameTablesExist = true;
        VM_SetErrorThrowHook([](const VMErrorReport& r) { throw ScriptError {r.message}; }, [] { return true; });
        GC_Reset();
        GC_Enable(true);
        cleared.clear();
        texture = GR_Texture_Create(32, 32, false, 6);
        sprite.width = sprite.height = 32;
        sprite.frameCount = 1;
        sprite.ownTextures = new int32_t[1] {texture};
        sprite.ownTextureCount = 1;
        sprite.index = 3;
        sprite.name = "spr_qv_panel";
    }
    void TearDown() override
    {
        sprite.Free();
        GC_CollectAll();
        g_ObjectModelServices = saved;
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        GraphicsTest::TearDown();
    }
    std::vector<V> Drawn(size_t* draws = nullptr) { return qvtest::TakeDrawnVertices<V>(dev, draws); }
    const CScriptObject* Watch(CScriptObject* o)
    {
        auto* token = new CScriptObject();
        o->AddWeakRef(token);
        tokens.push_back(std::unique_ptr<CScriptObject>(token));
        return token;
    }
    std::vector<std::unique_ptr<CScriptObject>> tokens;

    RValue* Slot(NineSlice* n, const char* name) { return n->prototype->FindOwnSlot(Variable_GetSlot(name)); }
    void Set(NineSlice* n, const char* name, RValue value, int64_t index = INT32_MIN)
    {
        Property_Set(Slot(n, name), &value, n, index);
    }
    RValue Get(NineSlice* n, const char* name, int64_t index = INT32_MIN)
    {
        RValue out;
        RValue_SetUndefined(&out);
        Property_Get(&out, Slot(n, name), n, index);
        return out;
    }
};

TEST_F(NineSliceObjects, DirectDrawIs54PlacedVertices)
{
    const int32_t words[10] = {8, 8, 8, 8, 1, 0, 0, 0, 0, 0};
    sprite.SetNineSlice(NineSlice_FromWords(words));
    sprite.originX = 16;
    sprite.originY = 16;
    GR_SetDepth(0.25f);
    NineSlice_Draw(sprite.nineSlice, 100, 50, 64, 48, 0, 0x112233, 0.5f, 4, &sprite, false);
    auto v = Drawn();
    ASSERT_EQ(v.size(), 54u);
    // The scaled origin (64 / 32 x 16, 48 / 32 x 16) = (32, 24) lands on (100, 50).
    float minX = 1e9f, minY = 1e9f;
    for (const V& p : v) {
        minX = std::min(minX, p.x);
        minY = std::min(minY, p.y);
        EXPECT_EQ(p.c, 0x7F112233u);
        EXPECT_EQ(p.z, 0.25f);
    }
    EXPECT_FLOAT_EQ(minX, 68);
    EXPECT_FLOAT_EQ(minY, 26);
    // topLeft puts the layout's corner at (x, y); 90 degrees turns (px, py)
    // into (py, -px).
    NineSlice_Draw(sprite.nineSlice, 100, 50, 64, 48, 90, 0xFFFFFF, 1, 0, &sprite, true);
    v = Drawn();
    ASSERT_EQ(v.size(), 54u);
    bool farCorner = false;
    for (const V& p : v) farCorner |= std::fabs(p.x - 148) < 1e-3f && std::fabs(p.y - -14) < 1e-3f;
    EXPECT_TRUE(farCorner) << "layout (64, 48) rotated to (48, -64)";
    // Alpha past 1 saturates at 255; negative is 0.
    NineSlice_Draw(sprite.nineSlice, 0, 0, 64, 48, 0, 0xFFFFFF, 7, 0, &sprite, true);
    EXPECT_EQ(Drawn()[0].c >> 24, 255u);
    NineSlice_Draw(sprite.nineSlice, 0, 0, 64, 48, 0, 0xFFFFFF, -1, 0, &sprite, true);
    EXPECT_EQ(Drawn()[0].c >> 24, 0u);
    // Sprites of other kinds and without frames draw nothing.
    sprite.kind = kSpriteVector;
    NineSlice_Draw(sprite.nineSlice, 0, 0, 64, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    EXPECT_TRUE(Drawn().empty());
}

// A repeating layout past 16383 vertices goes out in reservations of at most
// 5461 triangles: 60 x 60 centre tiles, 240 edge tiles and 4 corners are
// 3844 quads, 23064 vertices, so two reservations.
TEST_F(NineSliceObjects, LargeLayoutsAreReservedInBlocksOf5461Triangles)
{
    const int32_t words[10] = {8, 8, 8, 8, 1, 1, 1, 1, 1, 1};
    sprite.SetNineSlice(NineSlice_FromWords(words));
    const uint64_t before = g_Batch.reservations;
    NineSlice_Draw(sprite.nineSlice, 0, 0, 976, 976, 0, 0xFFFFFF, 1, 0, &sprite, true);
    const uint64_t reserved = g_Batch.reservations - before;
    const auto v = Drawn();
    ASSERT_EQ(v.size(), 23064u);
    EXPECT_EQ(reserved, 2u);
}

TEST_F(NineSliceObjects, CacheRebuildsOnlyWhenItMust)
{
    const int32_t words[10] = {8, 8, 8, 8, 1, 1, 1, 1, 1, 1};
    sprite.SetNineSlice(NineSlice_FromWords(words));
    NineSlice* n = sprite.nineSlice;
    n->Draw(0, 0, 64, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    const size_t first = Drawn().size();
    EXPECT_GT(first, 54u);
    n->Draw(10, 0, 64, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    EXPECT_EQ(Drawn().size(), first);
    EXPECT_EQ(n->cacheBuilds, 1);
    // Writing enabled keeps the cache; writing left rebuilds it.
    Set(n, "enabled", RValue_MakeReal(1));
    n->Draw(0, 0, 64, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    EXPECT_EQ(n->cacheBuilds, 1);
    Set(n, "left", RValue_MakeReal(4));
    n->Draw(0, 0, 64, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    EXPECT_EQ(n->cacheBuilds, 2);
    // Two sizes in turn rebuild on every draw.
    n->Draw(0, 0, 80, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    n->Draw(0, 0, 64, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    EXPECT_EQ(n->cacheBuilds, 4);
    Drawn();
    // A texture that is not ready draws nothing and caches nothing.
    sprite.ownTextures[0] = 9999;
    n->Draw(0, 0, 96, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    EXPECT_TRUE(Drawn().empty());
    EXPECT_TRUE(n->cache.dirty);
    sprite.ownTextures[0] = texture;
}

TEST_F(NineSliceObjects, EmptyPageSlotLogsAndDrawsNothing)
{
    const int32_t words[10] = {8, 8, 8, 8, 1, 0, 0, 0, 0, 0};
    sprite.SetNineSlice(NineSlice_FromWords(words));
    TPE* pages[1] = {nullptr};
    sprite.framePages = pages;
    sprite.framePageCount = 1;
    NineSlice_Draw(sprite.nineSlice, 0, 0, 64, 48, 0, 0xFFFFFF, 1, 0, &sprite, true);
    sprite.framePages = nullptr;
    sprite.framePageCount = 0;
    EXPECT_TRUE(Drawn().empty());
    EXPECT_NE(CapturedOutput().find("Error: Texture page for spr_qv_panel is not loaded\n"), std::string::npos)
        << CapturedOutput();
}

TEST_F(NineSliceObjects, PropertiesReadWriteAndRefuseMisuse)
{
    auto* n = new NineSlice();
    GCRoots_Add(n);
    EXPECT_EQ(n->objectKind, 20);
    EXPECT_STREQ(n->className, "NineSlice");
    EXPECT_STREQ(n->prototype->className, "NineSlicePrototype");
    Set(n, "left", RValue_MakeReal(7.9));
    EXPECT_EQ(n->left, 7);
    EXPECT_EQ(RValue_ToInt32(&(const RValue&)Get(n, "left")), 7);
    Set(n, "enabled", RValue_MakeReal(0.7));
    RValue e = Get(n, "enabled");
    EXPECT_EQ(e.real, 1.0);

    // Whole-array write: 9 is reported once and stored as stretch.
    RValue arr;
    const double modes[5] = {1, 1, 1, 1, 9};
    RValue_CreateNumberArray(&arr, 5, modes);
    n->cache.dirty = false;
    Set(n, "tilemode", arr);
    EXPECT_EQ(n->tileModes[0], 1);
    EXPECT_EQ(n->tileModes[4], 0);
    EXPECT_TRUE(n->cache.dirty);
    const std::string log = CapturedOutput();
    const std::string line = "Invalid mode (9) passed to tilemode property in nineslice, defaulting to stretch mode\n";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line, log.find(line) + 1), std::string::npos);
    RValue_Free(&arr);
    // Reading the whole property gives a new array of five numbers.
    RValue all = Get(n, "tilemode");
    ASSERT_EQ(all.kind & KIND_MASK, VALUE_ARRAY);
    ASSERT_EQ(all.arr->length, 5);
    EXPECT_EQ(all.arr->elements[1].real, 1.0);
    RValue_Free(&all);

    // Too small: an error, nothing changed.
    const double two[2] = {2, 2};
    RValue small;
    RValue_CreateNumberArray(&small, 2, two);
    EXPECT_EQ(ErrorOf([&] { Set(n, "tilemode", small); }),
              "Array passed to tilemode property is too small - should have 5 elements");
    RValue_Free(&small);
    EXPECT_EQ(n->tileModes[0], 1);
    // A length without element storage: an error, nothing read or changed.
    const double three[5] = {3, 3, 3, 3, 3};
    RValue hollow;
    RValue_CreateNumberArray(&hollow, 5, three);
    RValue* storage = hollow.arr->elements;
    hollow.arr->elements = nullptr;
    EXPECT_EQ(ErrorOf([&] { Set(n, "tilemode", hollow); }), "Invalid array passed to tilemode property");
    hollow.arr->elements = storage;
    RValue_Free(&hollow);
    EXPECT_EQ(n->tileModes[0], 1);
    // One element by index; out of range and indexing a plain property fail.
    Set(n, "tilemode", RValue_MakeReal(2), 3);
    EXPECT_EQ(n->tileModes[3], 2);
    EXPECT_EQ(Get(n, "tilemode", 3).real, 2.0);
    EXPECT_EQ(ErrorOf([&] { Get(n, "tilemode", 5); }), "trying to access index 5 from an array with 5 elements");
    EXPECT_EQ(ErrorOf([&] { Set(n, "tilemode", RValue_MakeReal(1), -2); }),
              "trying to access index -2 from an array with 5 elements");
    EXPECT_EQ(ErrorOf([&] { Get(n, "top", 0); }), "trying to index a property which is not an array");
    EXPECT_EQ(ErrorOf([&] { Set(n, "enabled", RValue_MakeReal(1), 0); }),
              "trying to index a property which is not an array");
    // A value that is not an array is ignored.
    Set(n, "tilemode", RValue_MakeReal(3));
    EXPECT_EQ(n->tileModes[0], 1);
    GCRoots_Remove(n);
}

TEST_F(NineSliceObjects, TheSpriteKeepsItsNineSliceAlive)
{
    const int32_t words[10] = {4, 4, 4, 4, 1, 0, 0, 0, 0, 0};
    NineSlice* n = NineSlice_FromWords(words);
    const CScriptObject* token = Watch(n);
    sprite.SetNineSlice(n);
    ASSERT_NE(sprite.nineSliceKeeper, nullptr);
    EXPECT_EQ(sprite.nineSliceKeeper->objectKind, OBJECT_KIND_GC_PROXY);
    EXPECT_TRUE(GCRoots_Contains(sprite.nineSliceKeeper));
    // As gc_collect does (generations 0-3 at the next step), then everything.
    GC_RequestCollect();
    GC_Frame();
    GC_CollectAll();
    EXPECT_EQ(cleared.count(token), 0u) << "held only by the sprite, it survives";
    EXPECT_EQ(sprite.nineSlice->left, 4);
    // A second nine-slice replaces the first: the first is collected.
    const int32_t other[10] = {2, 2, 2, 2, 1, 0, 0, 0, 0, 0};
    sprite.SetNineSlice(NineSlice_FromWords(other));
    GC_CollectAll();
    EXPECT_EQ(cleared.count(token), 1u);
    // Released, the second goes too and the keeper leaves the roots.
    const CScriptObject* second = Watch(sprite.nineSlice);
    CScriptObject* keeper = sprite.nineSliceKeeper;
    sprite.SetNineSlice(nullptr);
    EXPECT_EQ(sprite.nineSliceKeeper, nullptr);
    EXPECT_FALSE(GCRoots_Contains(keeper));
    GC_RequestCollect();
    GC_Frame();
    GC_CollectAll();
    EXPECT_EQ(cleared.count(second), 1u);
}

} // namespace
