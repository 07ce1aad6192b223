// Backgrounds read from writer-made files: tile data of both record
// versions, empty slots and names, owned page entries and the angle
// conversion of DrawGeneral on the recording device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "runner/ChunkReaders.h"
#include "graphics/device/Transforms.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/FontSDF.h"
#include "graphics/images/ImageReaders.h"
#include "graphics/textures/Background.h"
#include "graphics/textures/TextureBuiltins.h"
#include "graphics/textures/TextureGroups.h"
#include "vm/Builtins.h"
#include "vm/RefArray.h"
#include "graphics/textures/TexturedQuads.h"
#include "gamedata/GameData.h"
#include "tests/graphics/TextureFixture.h"
#include "tools/qvgame/GameWriter.h"

namespace {

// The errors are checked with EXPECT, not ASSERT, so a bad game description marks the test as
// failed but still returns, with whatever is in out. The caller must cope with an empty result.
std::vector<uint8_t> Build(const std::string& json)
{
    qvgame::GameWriter g;
    std::vector<std::string> errors;
    std::vector<uint8_t> out;
    if (qvgame::LoadGameJson(json, "g.json", g, errors)) g.Build(out, errors);
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);
    return out;
}

class BackgroundTest : public qvtest::GraphicsTest {
protected:
    // Held by the fixture because data is opened on a pointer into this buffer. It must stay in
    // place, unchanged, until TearDown has closed data.
    std::vector<uint8_t> bytes;
    GameData data;

    // Splices the given JSON array into a game with one 1x1 page and one page entry, so a record
    // with "entry": 0 refers to that entry. The entry is 24x16 within an untrimmed 26x18, two
    // sizes that let a test tell which one a background took. Returns false when the chunk is
    // absent or its reader refuses it.
    bool Load(const std::string& backgrounds)
    {
        bytes = Build("{\"texturePages\": [{\"rgba\": \"ff0000ff\", \"width\": 1, \"height\": 1}], "
                      "\"texturePageEntries\": [{\"width\": 24, \"height\": 16, \"untrimmedWidth\": 26, "
                      "\"untrimmedHeight\": 18}], \"backgrounds\": " + backgrounds + "}");
        EXPECT_EQ(data.Open(bytes.data(), uint32_t(bytes.size())), GameData::Status::Ok);
        const GameChunk* c = data.Find(ChunkTag("BGND"));
        EXPECT_NE(c, nullptr);
        return c != nullptr && BGND_Load(ChunkView(data, *c));
    }
    // The background table goes first, while the file it was read from is still open. The base
    // fixture's state goes last.
    void TearDown() override
    {
        Background_FreeTable();
        data.Close();
        GraphicsTest::TearDown();
    }
};

TEST_F(BackgroundTest, TileDataOfBothVersionsEmptySlotsAndNames)
{
    // Slot 0 carries the full tile data, slot 1 is an empty record and slot 2 is a version 1
    // record. The "tile" list holds ten numbers in the order in which the fields are compared
    // below, from tileWidth to colmask.
    ASSERT_TRUE(Load("[{\"name\": \"tsQV\", \"entry\": 0, \"transparent\": true, \"preload\": true, "
                     "\"tile\": [8, 6, 1, 2, 3, 4, 5, 2, 3, 77], \"frameLength\": 5000000000, "
                     "\"animation\": [0, 1, 1, 2, 2, 0]}, {\"missing\": true}, "
                     "{\"name\": \"tsQVOld\", \"entry\": 0, \"version\": 1, \"smooth\": true}]"));
    ASSERT_EQ(Background_Count(), 3);
    const CBackground* a = Background_Get(0);
    ASSERT_NE(a, nullptr);
    // The size comes from the entry's untrimmed 26x18, not from the 24x16 that is stored on the
    // page.
    EXPECT_EQ(a->width, 26);
    EXPECT_EQ(a->height, 18);
    EXPECT_TRUE(a->transparent && a->preload && !a->smooth);
    EXPECT_EQ(std::vector<int32_t>({a->tileWidth, a->tileHeight, a->separatorX, a->separatorY, a->borderX, a->borderY,
                                    a->tileColumns, a->frameCount, a->tileCount, a->colmask}),
              std::vector<int32_t>({8, 6, 1, 2, 3, 4, 5, 2, 3, 77}));
    // 5000000000 does not fit in 32 bits, so a length cut short while being written or read would
    // show up here.
    EXPECT_EQ(a->frameLength, 5000000000);
    std::vector<int32_t> table;
    // The animation list is laid out tile by tile with frameCount entries each. With 3 tiles of 2
    // frames, tile 1 owns entries 2 and 3, which are 1 and 2.
    for (int32_t t = 0; t < 3; ++t)
        for (int32_t f = 0; f < 2; ++f) table.push_back(Background_AnimationTile(a, t, f));
    EXPECT_EQ(table, std::vector<int32_t>({0, 1, 1, 2, 2, 0}));
    // Tile 3 and frame 2 are each the first index past the end. Both give -1 instead of reading a
    // neighbouring entry: tile 0, frame 2 would otherwise land on tile 1's first one.
    EXPECT_EQ(Background_AnimationTile(a, 3, 0), -1);
    EXPECT_EQ(Background_AnimationTile(a, 0, 2), -1);

    const CBackground* old = Background_Get(2);
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(old->width, 26);
    EXPECT_TRUE(old->smooth);
    // A version 1 record has no tile data of this kind, so the fields stay at zero. Only colmask
    // differs, with -1 for its unset state.
    EXPECT_EQ(std::vector<int32_t>({old->tileWidth, old->tileHeight, old->tileColumns, old->frameCount,
                                    old->tileCount, old->colmask}),
              std::vector<int32_t>({0, 0, 0, 0, 0, -1}));
    EXPECT_EQ(old->frameLength, 0);
    EXPECT_EQ(old->animation, nullptr);

    // The empty record still takes up its index, which is why the count is 3 and the old record is
    // found at 2 and not at 1.
    EXPECT_EQ(Background_Get(1), nullptr);
    EXPECT_STREQ(Background_GetName(0), "tsQV");
    EXPECT_STREQ(Background_GetName(2), "tsQVOld");
    // An empty slot, a negative index and an index equal to the count all give the same
    // placeholder name, never a null pointer.
    for (int32_t i : {1, -1, 3}) EXPECT_STREQ(Background_GetName(i), "<undefined>") << i;
}

TEST_F(BackgroundTest, ARecordWithoutImageStaysWithoutPageEntryAndDrawsNothing)
{
    ASSERT_TRUE(Load("[{\"name\": \"tsQVBare\"}]"));
    // With neither a page entry nor a bitmap there is nothing to make a texture from, so this call
    // must leave the record as it was loaded.
    Tileset_InitTextures();
    CBackground* b = Background_Get(0);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->pageEntry, nullptr);
    EXPECT_EQ(b->texture, -1);
    EXPECT_FALSE(b->DrawGeneral(0, 0, 4, 4, 0, 0, 1, 1, 0, ~0u, ~0u, ~0u, ~0u, 1));
}

TEST_F(BackgroundTest, ABitmapGetsATextureAndAnOwnedEntryThatFreeRemoves)
{
    ASSERT_TRUE(Load("[{\"name\": \"tsQVBitmap\"}]"));
    CBackground* b = Background_Get(0);
    ASSERT_NE(b, nullptr);
    // The record names no page entry, so the bitmap is the only image source. Its buffer holds 4
    // bytes for each of the 4 * 2 pixels, 32 in all.
    b->bitmap = new BackgroundBitmap{4, 2, std::vector<uint8_t>(4 * 2 * 4, 0xFF)};
    Tileset_InitTextures();
    ASSERT_GE(b->texture, 0);
    ASSERT_NE(b->pageEntry, nullptr);
    EXPECT_TRUE(b->ownsPageEntry);
    int16_t f[11];
    ASSERT_TRUE(TexturePage_Fields(b->pageEntry, f));
    // The eleven fields are the rectangle on the page, the offset, the drawn size, the full size
    // and the texture id. A bitmap fills its own texture untrimmed, so the offsets are 0 and each
    // size is 4x2.
    EXPECT_EQ(std::vector<int16_t>(f, f + 11), std::vector<int16_t>({0, 0, 4, 2, 0, 0, 4, 2, 4, 2, int16_t(b->texture)}));
    const void* entry = b->pageEntry;
    // A second start-up replaces both rather than leaking them.
    Tileset_InitTextures();
    // The old address may still be registered only if the new entry was placed at that same
    // address, so the check fails just when the old entry lives on beside a different new one.
    EXPECT_FALSE(TexturePage_Fields(entry, f) && b->pageEntry != entry);
    // Taken before Free, which sets b->pageEntry to null. The address is afterwards only looked
    // up, to show that it is no longer registered.
    entry = b->pageEntry;
    b->Free();
    EXPECT_FALSE(TexturePage_Fields(entry, f));
    EXPECT_EQ(b->texture, -1);
    EXPECT_EQ(b->pageEntry, nullptr);
}

// Mirrors the bytes of one recorded vertex: 24 in all, with the colour at offset 8 and the
// position from offset 12. Drawn copies raw bytes into it, so the order and sizes of the fields
// must match what the device receives.
struct V {
    float u, v;
    uint32_t c;
    float x, y, z;
};

// Quads wait in a batch, so the flush has to come before the recording is read. Clearing the
// recording afterwards makes each call return only what was drawn since the previous one.
std::vector<V> Drawn(qvtest::SpyDevice* dev)
{
    GR_D3D_FlushVertexBatch();
    std::vector<V> out;
    for (const auto& d : dev->rec.Draws())
        for (size_t i = 0; i + sizeof(V) <= d.vertices.size(); i += sizeof(V)) {
            V v;
            memcpy(&v, d.vertices.data() + i, sizeof v);
            out.push_back(v);
        }
    dev->rec.ClearDraws();
    return out;
}

TEST_F(BackgroundTest, DrawGeneralTurnsDegreesIntoRadians)
{
    ASSERT_TRUE(Load("[{\"name\": \"tsQVBitmap\"}]"));
    CBackground* b = Background_Get(0);
    b->bitmap = new BackgroundBitmap{8, 4, std::vector<uint8_t>(8 * 4 * 4, 0xFF)};
    Tileset_InitTextures();
    GR_SetOrthoView(0, 0, 64, 48, 0);
    ASSERT_TRUE(b->DrawGeneral(0, 0, 8, 4, 20, 10, 1, 1, 90, ~0u, ~0u, ~0u, ~0u, 1));
    const std::vector<V> turned = Drawn(dev);
    // The same draw, made directly on the page entry with the angle in radians: 90 degrees is pi /
    // 2. Every other argument is equal, so a difference in position can only come from the
    // conversion.
    ASSERT_TRUE(GR_TPE_DrawGeneral(b->pageEntry, 0, 0, 8, 4, 20, 10, 1, 1, 3.1415927f / 2, ~0u, ~0u, ~0u, ~0u, 1));
    const std::vector<V> direct = Drawn(dev);
    // One quad is two triangles, hence 6 vertices. Fixing the count also keeps the loops below
    // from passing on an empty list.
    ASSERT_EQ(turned.size(), 6u);
    ASSERT_EQ(direct.size(), turned.size());
    for (size_t i = 0; i < turned.size(); ++i) {
        EXPECT_FLOAT_EQ(turned[i].x, direct[i].x) << i;
        EXPECT_FLOAT_EQ(turned[i].y, direct[i].y) << i;
    }
    // A quarter turn: the 8 wide, 4 high part now spans 4 across and 8 down.
    float minX = 1e9f, maxX = -1e9f, minY = 1e9f, maxY = -1e9f;
    for (const V& v : turned) {
        minX = std::fmin(minX, v.x), maxX = std::fmax(maxX, v.x);
        minY = std::fmin(minY, v.y), maxY = std::fmax(maxY, v.y);
    }
    EXPECT_NEAR(maxX - minX, 4.0f, 1e-3f);
    EXPECT_NEAR(maxY - minY, 8.0f, 1e-3f);
}

// The builtin of a name (the texture builtins registered once per process).
BuiltinImpl Builtin(const char* name)
{
    // The initialiser of a function's static runs once, on the first call, so later lookups don't
    // register the builtins again.
    static const bool registered = [] {
        TextureBuiltins_RegisterGraphic();
        return true;
    }();
    (void)registered;
    int32_t id = -1;
    return Function_Find(name, &id) && Function_GetBuiltin(id) ? Function_GetBuiltin(id)->impl : nullptr;
}

// A result that is not a real, including one the builtin left undefined, comes back as -999, which
// none of the tests expects. A missing builtin is reported and then skipped rather than called
// through null.
double Number(const char* builtin, RValue arg)
{
    BuiltinImpl f = Builtin(builtin);
    EXPECT_NE(f, nullptr) << builtin;
    RValue result;
    RValue_SetUndefined(&result);
    if (f) f(result, nullptr, nullptr, 1, &arg);
    return result.kind == VALUE_REAL ? result.real : -999;
}

// Gives an empty list when the builtin is missing or does not return an array, so a comparison
// with expected numbers then fails.
std::vector<double> Numbers(const char* builtin, RValue arg)
{
    BuiltinImpl f = Builtin(builtin);
    RValue result;
    RValue_SetUndefined(&result);
    std::vector<double> out;
    if (f) f(result, nullptr, nullptr, 1, &arg);
    if (result.kind == VALUE_ARRAY)
        for (int32_t i = 0; i < result.arr->length; ++i) out.push_back(result.arr->elements[i].real);
    return out;
}

// Wraps an address as a VALUE_PTR, the form in which the texture builtins take a page entry in
// place of a numeric texture id.
RValue Pointer(const void* p)
{
    RValue v;
    v.v64 = 0;
    v.ptr = const_cast<void*>(p);
    v.flags = 0;
    v.kind = VALUE_PTR;
    return v;
}

TEST_F(BackgroundTest, TextureSizesAndUVsOfIdsAndPageEntries)
{
    const int32_t page = GR_Texture_Create(128, 64, false, 6);
    ASSERT_GE(page, 0);
    // Sizes are fractions of the page and not pixels, so an untouched 128x64 texture gives 1 both
    // ways.
    EXPECT_DOUBLE_EQ(Number("texture_get_width", RValue_MakeReal(page)), 1.0);
    EXPECT_DOUBLE_EQ(Number("texture_get_height", RValue_MakeReal(page)), 1.0);
    // A logical image 100 wide on a page 128 wide covers 0.78125 of it.
    GR_Texture_Entry(page)->width = 100;
    EXPECT_DOUBLE_EQ(Number("texture_get_width", RValue_MakeReal(page)), 0.78125);
    EXPECT_DOUBLE_EQ(Number("texture_get_width", RValue_MakeReal(-1)), 1.0);

    // A 24x8 part at (8, 16) of the page, shifted by (1, 2) inside a full image of 30x10.
    TPE entry{8, 16, 24, 8, 1, 2, 24, 8, 30, 10, int16_t(page)};
    EXPECT_EQ(Numbers("texture_get_uvs", Pointer(&entry)), std::vector<double>({0, 0, 1, 1, 0, 0, 1, 1}))
        << "an entry the engine never handed out is not read";
    TexturePage_Register(&entry);
    // The corners are divided by the page size: the right edge is (8 + 24) / 128 = 0.25 and the
    // bottom (16 + 8) / 64 = 0.375. Then come the offset in pixels and the share of the full size
    // that is stored, 0.8 each way.
    EXPECT_EQ(Numbers("texture_get_uvs", Pointer(&entry)),
              std::vector<double>({8 / 128.0, 16 / 64.0, 32 / 128.0, 24 / 64.0, 1, 2, 24 / 30.0, 8 / 10.0}));
    EXPECT_DOUBLE_EQ(Number("texture_get_width", Pointer(&entry)), 0.78125);
    EXPECT_EQ(Numbers("texture_get_uvs", RValue_MakeReal(page)), std::vector<double>({0, 0, 1, 1, 0, 0, 1, 1}));
    // The entry is a local variable, so it has to leave the register before the test returns. The
    // lookup after it falls back to the whole-page values.
    TexturePage_Unregister(&entry);
    EXPECT_EQ(Numbers("texture_get_uvs", Pointer(&entry)), std::vector<double>({0, 0, 1, 1, 0, 0, 1, 1}));
    GR_Texture_Free(page);
}

// A power of two becomes the scale; anything else is reported and keeps it.
TEST_F(BackgroundTest, TextureGlobalScaleTakesOnlyPositivePowersOfTwo)
{
    const int32_t saved = g_TextureGlobalScale;
    Number("texture_global_scale", RValue_MakeReal(4));
    EXPECT_EQ(g_TextureGlobalScale, 4);
    // 3 is positive but no power of two, while 0 and -2 are not positive. The scale stands at 4 by
    // now, so both taking the bad value and falling back to 1 would be noticed.
    for (double bad : {3.0, 0.0, -2.0}) {
        Number("texture_global_scale", RValue_MakeReal(bad));
        EXPECT_EQ(g_TextureGlobalScale, 4) << bad;
    }
    EXPECT_TRUE(OutHas("texture global scale needs to be a positive power of 2 integer (i.e. 1, 2, 4, 8....)"))
        << Out();
    // 1 is two to the power 0, the smallest scale that is accepted.
    Number("texture_global_scale", RValue_MakeReal(1));
    EXPECT_EQ(g_TextureGlobalScale, 1);
    g_TextureGlobalScale = saved;
}

// Deleting a run-time group deletes the fonts and tilesets listed with it,
// through the deleters the game and the font builtins install, and leaves
// the others.
TEST_F(BackgroundTest, DeletingARunTimeGroupDeletesItsFontsAndTilesets)
{
    ASSERT_TRUE(Load("[{\"name\": \"tsQVKept\", \"entry\": 0}, {\"name\": \"tsQVMade\", \"entry\": 0}]"));
    const TextureGroupAssetDeleters saved = g_TextureGroupAssetDeleters;
    g_TextureGroupAssetDeleters = {};
    // Installing the readers also sets the tileset deleter. The readers are taken out again at
    // once, and the check below shows that the deleter outlasts them.
    Game_InstallChunkReaders();
    Game_RemoveChunkReaders();
    static bool fontBuiltins = false;
    if (!fontBuiltins) Font_RegisterBuiltins();
    fontBuiltins = true;
    ASSERT_NE(g_TextureGroupAssetDeleters.tileset, nullptr);
    ASSERT_NE(g_TextureGroupAssetDeleters.font, nullptr);

    auto makeFont = [] {
        auto* f = new (QV_ALLOC(sizeof(CFont))) CFont();
        f->size = 12;
        return Font_Add(f);
    };
    const int32_t keptFont = makeFont(), madeFont = makeFont();
    int32_t index = -1;
    TextureGroup* g = TextureGroup_Add(&index);
    g->loadType = TEXGROUP_RUNTIME;
    g->fontCount = g->tilesetCount = 1;
    g->fonts = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t)));
    g->fonts[0] = madeFont;
    g->tilesets = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t)));
    // Index 1 is tsQVMade. tsQVKept at index 0 is not listed, though it uses the same page entry,
    // so only the list may decide what goes.
    g->tilesets[0] = 1;

    EXPECT_TRUE(TextureGroup_Delete(index));
    EXPECT_EQ(TextureGroup_Get(index), nullptr);
    EXPECT_TRUE(Font_Exists(keptFont));
    EXPECT_FALSE(Font_Exists(madeFont));
    EXPECT_STREQ(Font_GetName(madeFont), "<undefined>");
    EXPECT_NE(Background_Get(0), nullptr);
    // The slot is emptied in place, so tsQVKept keeps its index and the deleted one reads like a
    // slot that was empty in the file.
    EXPECT_EQ(Background_Get(1), nullptr);
    EXPECT_STREQ(Background_GetName(1), "<undefined>");

    // The deleters are global, so the saved ones go back for later tests. The fonts and groups are
    // cleared here because this fixture's own TearDown step frees only backgrounds.
    g_TextureGroupAssetDeleters = saved;
    Font_Reset();
    TextureGroup_FreeAll();
}

} // namespace
