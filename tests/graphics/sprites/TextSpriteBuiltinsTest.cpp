// The font, alignment, text and sprite builtins: what the text builtins
// measure and draw (glyph quads of the default font as the vertex batch
// receives them), the quads the sprite builtins draw on the recording
// device, the checks in front of the drawers and their messages, and which
// instance counts as drawing its own sprite.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <string>
#include <vector>

#include "game/Instance.h"
#include "game/Sprite.h"
#include "graphics/fonts/SpriteFontDraw.h"
#include "graphics/sprites/TextSpriteBuiltins.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/Transforms.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TexturedQuads.h"
#include "tests/graphics/TextureFixture.h"
#include "graphics/device/VertexBatcher.h"
#include "Platform/MemoryManager.h"
#include "tests/game/GameTestFixture.h"
#include "vm/Builtins.h"
#include "vm/Error.h"

using namespace gametest;

namespace {

std::vector<std::string> s_reports;
void Record(const VMErrorReport& r) { s_reports.emplace_back(r.message); }
bool OnMainThread() { return true; }

// The recording device and texture table of the graphics tests, for a
// fixture that is a game test first.
struct Graphics : qvtest::GraphicsTest {
    void TestBody() override {}
    void Up() { SetUp(); }
    void Down() { TearDown(); }
    qvtest::SpyDevice* Device() { return dev; }
};

struct V { float u, v; uint32_t c; float x, y, z; };

RValue Real(double d) { return RValue_MakeReal(d); }

// The font table as `present` says: fonts without glyphs, and deleted slots.
void SetFonts(const std::vector<bool>& present)
{
    Font_Reset();
    for (bool p : present) {
        void* block = QV_ALLOC(sizeof(CFont));
        memset(block, 0, sizeof(CFont));
        const int32_t i = Font_Add(new (block) CFont());
        if (!p) Font_Delete(i);
    }
}

struct GlyphVertex {
    float u, v;
    uint32_t c;
    float x, y, z;
};
// The vertices waiting in the batch, which is then emptied.
std::vector<GlyphVertex> TakeBatch()
{
    std::vector<GlyphVertex> out;
    if (g_Batch.type != -1 && g_Batch.stride == sizeof(GlyphVertex)) {
        out.resize(g_Batch.count);
        memcpy(out.data(), g_Batch.staging, sizeof(GlyphVertex) * g_Batch.count);
    }
    g_Batch.count = 0;
    g_Batch.type = -1;
    return out;
}
RValue Ref(uint32_t tag, int32_t index)
{
    RValue v;
    RValue_SetRef(&v, tag, index);
    return v;
}

class TextSpriteBuiltinsTest : public GameTest {
protected:
    void SetUp() override
    {
        GameTest::SetUp();
        qvgame::GameWriter game;
        game.objects = {Object("A")};
        Load(game);
        TextSpriteBuiltins_Register();
        // Reports return, as they do while errors do not end the builtin,
        // so that every report of one call is seen.
        VM_SetErrorThrowHook(Record, OnMainThread);
        s_reports.clear();
        m_gfx.Up();
        GR_SetOrthoView(0, 0, 64, 48, 0);
        GR_SetDepth(0);
        m_page = GR_Texture_Create(64, 16, false, 6);
        for (SpriteInfo& sp : m_sprites) {
            sp.frameCount = 1;
            sp.collisionKind = kCollisionRect;
            sp.width = sp.height = 8;
            sp.ComputeBoundingRadius();
        }
        // Sprite 0: four 8 x 8 frames side by side on one page; sprite 2
        // (a skeleton) holds an own 8 x 8 texture.
        m_sprites[0].frameCount = m_sprites[0].framePageCount = 4;
        m_sprites[0].framePages = new TPE*[4];
        for (int16_t i = 0; i < 4; ++i) {
            m_entries[i] = {int16_t(8 * i), 0, 8, 8, 0, 0, 8, 8, 8, 8, int16_t(m_page)};
            TexturePage_Register(&m_entries[i]);
            m_sprites[0].framePages[i] = &m_entries[i];
        }
        m_sprites[2].ownTextureCount = 1;
        m_sprites[2].ownTextures = new int32_t[1]{GR_Texture_Create(8, 8, false, 6)};
        m_sprites[0].kind = 0;
        m_sprites[1].kind = 1;
        m_sprites[2].kind = 2;
        m_sprites[4].kind = 3;
        for (int i = 0; i < 5; ++i) m_table[i] = i == 3 ? nullptr : &m_sprites[i];
        Sprite_SetTable(m_table, 5);
        SetFonts({});
        Text_ResetState();
        g_GraphicsServices = {};
        g_GraphicsServices.flushBatch = GR_D3D_FlushVertexBatch;
        GR_DrawAlpha = 255;
    }
    void TearDown() override
    {
        Font_Reset();
        TakeBatch();
        Sprite_SetTable(nullptr, 0);
        for (auto& e : m_entries) TexturePage_Unregister(&e);
        SkeletonStandIn_Record(false);
        SkeletonStandIn_Clear();
        m_gfx.Down();
        g_GraphicsServices = {};
        g_ErrorsSuppressed = false;
        GameTest::TearDown();
    }

    RValue Call(const char* name, std::vector<RValue> args, CInstance* self = nullptr)
    {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        RValue result;
        RValue_SetUndefined(&result);
        BuiltinFunction* entry = Function_GetBuiltin(id);
        if (entry == nullptr) return result;
        BuiltinFunction* saved = g_RunningBuiltin;
        g_RunningBuiltin = entry;
        entry->impl(result, self, self, int32_t(args.size()), args.data());
        g_RunningBuiltin = saved;
        for (RValue& a : args) RValue_Free(&a);
        return result;
    }
    static std::vector<RValue> Reals(std::initializer_list<double> values)
    {
        std::vector<RValue> out;
        for (double v : values) out.push_back(Real(v));
        return out;
    }
    static std::vector<RValue> WithText(std::vector<RValue> args, size_t at, const char* text)
    {
        RValue s;
        RValue_SetUndefined(&s);
        RValue_SetString(&s, text);
        args.insert(args.begin() + ptrdiff_t(at), s);
        return args;
    }

    // Vertices drawn since the last call.
    std::vector<V> Drawn() { return qvtest::TakeDrawnVertices<V>(m_gfx.Device()); }
    // The frame of sprite 0 a quad shows, from its left texture coordinate.
    static int FrameOf(const V& v) { return int(std::lround(v.u * 64.0f / 8.0f)); }

    Graphics m_gfx;
    int32_t m_page = -1;
    std::array<TPE, 4> m_entries{};
    SpriteInfo m_sprites[5];
    const SpriteInfo* m_table[5] = {};
};

TEST_F(TextSpriteBuiltinsTest, AlignmentKeepsOnlyOneAndTwo)
{
    for (const char* which : {"halign", "valign"}) {
        const std::string set = std::string("draw_set_") + which, get = std::string("draw_get_") + which;
        for (double v : {1.0, 2.0, 3.0, -1.0, 0.0, 1.0}) {
            Call(set.c_str(), Reals({v}));
            const RValue r = Call(get.c_str(), {});
            EXPECT_EQ(r.real, v == 1.0 || v == 2.0 ? v : 0.0) << which << " " << v;
        }
    }
    Text_ResetState();
    EXPECT_EQ(g_TextHAlign, 0);
    EXPECT_EQ(g_TextVAlign, 0);
    EXPECT_EQ(g_CurrentFont, -1);
    EXPECT_TRUE(s_reports.empty());
}

TEST_F(TextSpriteBuiltinsTest, FontsThatDoNotExistSelectTheDefaultFont)
{
    SetFonts({true, false, true});
    Call("draw_set_font", Reals({2}));
    EXPECT_EQ(g_CurrentFont, 2);
    // A font without glyphs measures nothing; the default font measures 9 a character.
    EXPECT_EQ(Call("string_width", WithText({}, 0, "abc")).real, 0.0);
    Call("draw_set_font", {Ref(REFTAG_FONT, 0)});
    EXPECT_EQ(g_CurrentFont, 0);
    // A deleted font, one past the table and a negative index.
    for (double bad : {1.0, 3.0, -5.0}) {
        g_CurrentFont = 2;
        Call("draw_set_font", Reals({bad}));
        EXPECT_EQ(g_CurrentFont, -1) << bad;
        EXPECT_EQ(Call("string_width", WithText({}, 0, "abc")).real, 27.0) << bad;
    }
    const RValue font = Call("draw_get_font", {});
    EXPECT_EQ(RValue_GetKind(&font), uint32_t(VALUE_REF));
    EXPECT_EQ(uint32_t(uint64_t(font.v64) >> 32), REFTAG_FONT);
    EXPECT_EQ(font.v32, -1);
    // A reference of another kind is a type error and selects the default.
    g_CurrentFont = 2;
    Call("draw_set_font", {Ref(REFTAG_SPRITE, 0)});
    EXPECT_EQ(g_CurrentFont, -1);
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "draw_set_font argument 1 incorrect type (sprite) expecting a font");
}

TEST_F(TextSpriteBuiltinsTest, MeasuringPassesWrapWidthAndIgnoresSeparation)
{
    // The default font: advance 9, line height lh.
    const double lh = Font_Default()->lineHeight;
    ASSERT_GT(lh, 0.0);
    struct Case {
        const char* builtin;
        const char* text;
        std::vector<double> numbers; // after the text
        double result;
    };
    const Case cases[] = {
        {"string_width", "abc", {}, 27},
        {"string_width", "ab\nabcd", {}, 36},
        {"string_width_ext", "a b", {1000, 10}, 9},  // wrapped at 10; the separation plays no part
        {"string_width_ext", "a b", {0, 10}, 9},
        {"string_width_ext", "a b", {0, -1}, 27},
        {"string_height", "abc", {}, lh},
        {"string_height", "", {}, 0},
        {"string_height_ext", "a b", {5, 10}, lh + 5},
        // Clamped to the 32-bit range: the separation to the largest, the width below 0 (none).
        {"string_height_ext", "x\ny", {1e12, -1e12}, 2147483647.0},
        {"string_height_ext", "x y", {1e12, -1e12}, lh},
        {"string_height_ext", "y\nz", {7.9, -3.9}, lh + 7},
    };
    for (const Case& c : cases) {
        std::vector<RValue> args;
        for (double d : c.numbers) args.push_back(Real(d));
        const RValue r = Call(c.builtin, WithText(args, 0, c.text));
        EXPECT_EQ(RValue_GetKind(&r), uint32_t(VALUE_REAL)) << c.builtin;
        EXPECT_EQ(r.real, c.result) << c.builtin << " " << c.text;
    }
    EXPECT_TRUE(s_reports.empty());
}

TEST_F(TextSpriteBuiltinsTest, TextFormsPassTheirArgumentsInOrder)
{
    CFont* d = Font_Default();
    const float lh = float(d->lineHeight), off = float(d->GetGlyph('i', false)->offset);
    GR_DrawColour = 0xFF00FF00u;
    GR_DrawAlpha = 255;
    enum Form { Plain, Colour, Transformed, TransformedColour };
    struct Case {
        const char* builtin;
        std::vector<double> numbers; // the arguments around the text (which is argument 2)
        Form form;
        float sep, xscale, yscale, angle; // what the drawing should show
        bool wrapped;                     // "i i" cut at the width 10 into two lines
        uint32_t topLeft;                 // colour of the first corner
    };
    const uint32_t green = 0xFF00FF00u;
    const std::vector<Case> cases = {
        {"draw_text", {1, 2}, Plain, lh, 1, 1, 0, false, green},
        {"draw_text_ext", {1, 2, 25, 10}, Plain, 25, 1, 1, 0, true, green},
        {"draw_text_transformed", {1, 2, 2, 3, 30}, Transformed, lh, 2, 3, 30, false, green},
        {"draw_text_ext_transformed", {1, 2, 25, 10, 2, 3, 30}, Transformed, 25, 2, 3, 30, true, green},
        {"draw_text_colour", {1, 2, 255, 65280, 16711680, 16777215, 0.5}, Colour, lh, 1, 1, 0, false, 0x7F0000FFu},
        {"draw_text_color", {1, 2, 16711680, 2, 3, 4, 1}, Colour, lh, 1, 1, 0, false, 0xFFFF0000u},
        {"draw_text_ext_colour", {1, 2, 25, 10, 255, 2, 3, 4, 0.25}, Colour, 25, 1, 1, 0, true, 0x3F0000FFu},
        {"draw_text_transformed_color", {1, 2, 2, 3, 30, 255, 2, 3, 4, 0.5}, TransformedColour, lh, 2, 3, 30, false,
         0x7F0000FFu},
        {"draw_text_ext_transformed_colour", {1, 2, 25, 10, 2, 3, 30, 255, 2, 3, 4, 0.5}, TransformedColour, 25, 2,
         3, 30,
         true, 0x7F0000FFu},
    };
    for (const Case& c : cases) {
        std::vector<RValue> args;
        for (double v : c.numbers) args.push_back(Real(v));
        Call(c.builtin, WithText(args, 2, "i i"));
        const std::vector<GlyphVertex> v = TakeBatch();
        // The default font's space has an (empty) image of its own.
        ASSERT_EQ(v.size(), c.wrapped ? 12u : 18u) << c.builtin;
        const size_t second = v.size() - 6;
        EXPECT_EQ(v[0].c, c.topLeft) << c.builtin;
        const float a = c.angle * 3.1415927f / 180.0f, sn = std::sin(a), cs = std::cos(a);
        // The first corner: the glyph grown by one texel (scaled in the
        // transformed form) and the half texel (not where the colour forms
        // draw the glyph's part).
        const bool part = c.form == Colour || c.form == TransformedColour;
        const float dx = off * c.xscale - (c.form == Transformed ? c.xscale + 0.5f : (part ? 1.0f : 1.5f));
        const float dy = c.form == Transformed ? -c.yscale - 0.5f : (part ? -1.0f : -1.5f);
        EXPECT_NEAR(v[0].x, 1 + dx * cs + dy * sn, 1e-3) << c.builtin;
        EXPECT_NEAR(v[0].y, 2 - dx * sn + dy * cs, 1e-3) << c.builtin;
        // The second glyph: the next line, or two advances along the line.
        const float stepX = c.wrapped ? sn * c.sep * c.yscale : 18 * c.xscale * cs;
        const float stepY = c.wrapped ? cs * c.sep * c.yscale : -18 * c.xscale * sn;
        EXPECT_NEAR(v[second].x - v[0].x, stepX, 1e-3) << c.builtin;
        EXPECT_NEAR(v[second].y - v[0].y, stepY, 1e-3) << c.builtin;
    }
    // Each colour/color pair is one implementation.
    for (const char* base : {"draw_text_", "draw_text_ext_", "draw_text_transformed_", "draw_text_ext_transformed_"}) {
        int32_t a = -1, b = -1;
        ASSERT_TRUE(Function_Find((std::string(base) + "colour").c_str(), &a));
        ASSERT_TRUE(Function_Find((std::string(base) + "color").c_str(), &b));
        EXPECT_EQ(Function_GetBuiltin(a)->impl, Function_GetBuiltin(b)->impl) << base;
        EXPECT_EQ(a + 1 == b || b + 1 == a, true) << base;
    }
    GR_DrawColour = 0xFF000000u;
    EXPECT_TRUE(s_reports.empty());
}

TEST_F(TextSpriteBuiltinsTest, NegativeFramesTakeTheInstancesImageIndex)
{
    CInstance* inst = Spawn(0, 100001, 0, 0);
    inst->imageIndex = 2.5f;
    Call("draw_sprite", Reals({0, -1, 5, 6}), inst);
    Call("draw_sprite", Reals({0, -1, 5, 6}));
    Call("draw_sprite", Reals({0, 1, 5, 6}), inst);
    const auto v = Drawn();
    ASSERT_EQ(v.size(), 18u);
    // Frame 2 (the instance's 2.5), frame 3 (-1 wrapped), frame 1; each at (5, 6).
    EXPECT_EQ(FrameOf(v[0]), 2);
    EXPECT_EQ(FrameOf(v[6]), 3);
    EXPECT_EQ(FrameOf(v[12]), 1);
    for (size_t q = 0; q < 3; ++q) {
        EXPECT_EQ(v[6 * q].x, 5.0f);
        EXPECT_EQ(v[6 * q].y, 6.0f);
        EXPECT_EQ(v[6 * q + 2].x, 13.0f);
    }
    EXPECT_TRUE(s_reports.empty());
}

TEST_F(TextSpriteBuiltinsTest, SpritesThatDoNotExistAreReported)
{
    // Deleted (3), past the table (7), negative.
    for (double index : {3.0, 7.0, -1.0}) {
        s_reports.clear();
        Call("draw_sprite", Reals({index, 0, 0, 0}));
        const std::string want = "draw_sprite argument 1 invalid reference to (sprite) - requested " +
                                 std::to_string(int(index)) + " max is 5";
        ASSERT_EQ(s_reports.size(), 2u) << index;
        EXPECT_EQ(s_reports[0], want);
        EXPECT_EQ(s_reports[1], "Unable to render sprite " + std::to_string(int(index)) + "\n");
    }
    s_reports.clear();
    Call("draw_sprite_pos", Reals({3, 0, 0, 0, 1, 0, 1, 1, 0, 1, 1}));
    ASSERT_EQ(s_reports.size(), 2u);
    EXPECT_EQ(s_reports[1], "Trying to draw non-existing sprite.");
    // The part forms say nothing more than the reference check.
    for (const char* name : {"draw_sprite_part", "draw_sprite_part_ext", "draw_sprite_general"}) {
        s_reports.clear();
        Call(name, Reals({9, 0, 0, 0, 4, 4, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1}));
        ASSERT_EQ(s_reports.size(), 1u) << name;
        EXPECT_EQ(s_reports[0], std::string(name) + " argument 1 invalid reference to (sprite) - requested 9 max is 5");
    }
    s_reports.clear();
    Call("draw_sprite_stretched", Reals({3, 0, 0, 0, 4, 4}));
    ASSERT_EQ(s_reports.size(), 2u);
    EXPECT_EQ(s_reports[1], "Unable to render sprite 3\n");
    EXPECT_TRUE(Drawn().empty());
}

TEST_F(TextSpriteBuiltinsTest, VectorAndSkeletonSpritesAreRefusedByThePartForms)
{
    const std::vector<double> args = {0, 0, 0, 0, 4, 4, 0, 0, 1, 1, 0, 0, 0, 0, 0, 1};
    for (const char* name : {"draw_sprite_pos", "draw_sprite_part", "draw_sprite_part_ext", "draw_sprite_general"}) {
        for (int sprite : {1, 4, 2}) {
            s_reports.clear();
            std::vector<RValue> a;
            a.push_back(Real(sprite));
            for (size_t i = 1; i < args.size(); ++i) a.push_back(Real(args[i]));
            Call(name, a);
            ASSERT_EQ(s_reports.size(), 1u) << name << " " << sprite;
            EXPECT_EQ(s_reports[0], std::string(name) + (sprite == 2 ? ": not supported for skeleton based sprites"
                                                                     : ": not supported for vector sprites"));
        }
        // A bitmap sprite is drawn.
        std::vector<RValue> a;
        for (double d : args) a.push_back(Real(d));
        Call(name, a);
    }
    // Only the bitmap sprite's four calls drew, a quad each.
    EXPECT_EQ(Drawn().size(), 24u);
}

TEST_F(TextSpriteBuiltinsTest, SkeletonSpritesAreReportedButStillStretchedAndTiled)
{
    int32_t roomW = 200, roomH = 100;
    static int32_t* s_room[2];
    s_room[0] = &roomW;
    s_room[1] = &roomH;
    g_GraphicsServices.roomSize = [](int32_t* w, int32_t* h) {
        *w = *s_room[0];
        *h = *s_room[1];
        return true;
    };
    GR_DrawAlpha = 51;
    Call("draw_sprite_stretched", Reals({2, 0, 1, 2, 30, 40}));
    Call("draw_sprite_stretched_ext", Reals({2, 0, 1, 2, 30, 40, 255, 0.5}));
    Call("draw_sprite_tiled", Reals({2, 0, 1, 2}));
    Call("draw_sprite_tiled_ext", Reals({2, 0, 1, 2, 2, 3, 255, 0.5}));
    ASSERT_EQ(s_reports.size(), 4u);
    EXPECT_EQ(s_reports[0], "draw_sprite_stretched: not supported for skeleton based sprites");
    EXPECT_EQ(s_reports[1], "draw_sprite_stretched_ext: not supported for skeleton based sprites");
    EXPECT_EQ(s_reports[2], "draw_sprite_tiled: not supported for skeleton based sprites");
    EXPECT_EQ(s_reports[3], "draw_sprite_tiled_ext: not supported for skeleton based sprites");
    // Stretched as bitmaps: (1, 2) to (31, 42), white with the draw alpha,
    // then the given colour and alpha. Tiled over the room, 8 x 8 tiles
    // aligned on (1, 2): 26 x 14 of them, then 16 x 24 ones: 14 x 6.
    const auto v = Drawn();
    const uint32_t white = GR_ColourWithAlpha(0xFFFFFF, 51.0f / 255.0f);
    ASSERT_EQ(v.size(), 12u + 6u * (26 * 14 + 14 * 6));
    EXPECT_EQ(v[0].x, 1.0f);
    EXPECT_EQ(v[0].y, 2.0f);
    EXPECT_EQ(v[2].x, 31.0f);
    EXPECT_EQ(v[2].y, 42.0f);
    EXPECT_EQ(v[0].c, white);
    EXPECT_EQ(v[6].c, 0x7F0000FFu);
    EXPECT_EQ(v[12].x, -7.0f);
    EXPECT_EQ(v[12].y, -6.0f);
    EXPECT_EQ(v[12].c, white);
    const size_t ext = 12 + 6 * 26 * 14;
    EXPECT_EQ(v[ext].x, -15.0f);
    EXPECT_EQ(v[ext].y, -22.0f);
    EXPECT_EQ(v[ext + 2].x, 1.0f);
    EXPECT_EQ(v[ext + 2].y, 2.0f);
    EXPECT_EQ(v[ext].c, 0x7F0000FFu);

    // Without a room the tiled forms do nothing at all, not even check.
    g_GraphicsServices.roomSize = nullptr;
    s_reports.clear();
    Call("draw_sprite_tiled", Reals({3, 0, 1, 2}));
    Call("draw_sprite_tiled_ext", Reals({2, 0, 1, 2, 2, 3, 255, 0.5}));
    EXPECT_TRUE(s_reports.empty());
    EXPECT_TRUE(Drawn().empty());
}

TEST_F(TextSpriteBuiltinsTest, PartFormsUseWhiteAndTheDrawAlpha)
{
    GR_DrawAlpha = 127;
    Call("draw_sprite_part", Reals({0, 1, 2, 3, 4, 5, 6, 7}));
    Call("draw_sprite_part_ext", Reals({0, 1, 2, 3, 4, 5, 6, 7, 2, 3, 255, 0.25}));
    Call("draw_sprite_general", Reals({0, 1, 2, 3, 4, 5, 6, 7, 2, 3, 90, 1, 2, 3, 4, 0.75}));
    Call("draw_sprite_pos", Reals({0, 1, 10, 11, 12, 13, 14, 15, 16, 17, 0.5}));
    // Frame 1, part (2, 3) 4 x 5 at (6, 7): white with the draw alpha; the
    // given colour and alpha; four colours with a rounded alpha; white
    // tinted by alpha at the four given corners.
    const auto v = Drawn();
    ASSERT_EQ(v.size(), 24u);
    EXPECT_EQ(v[0].c, GR_ColourWithAlpha(0xFFFFFF, 127.0f / 255.0f));
    EXPECT_FLOAT_EQ(v[0].u, 10.0f / 64.0f);
    EXPECT_FLOAT_EQ(v[0].v, 3.0f / 16.0f);
    EXPECT_EQ(v[0].x, 6.0f);
    EXPECT_EQ(v[2].x, 10.0f);
    EXPECT_EQ(v[2].y, 12.0f);
    EXPECT_EQ(v[6].c, 0x3F0000FFu);
    EXPECT_EQ(v[8].x, 14.0f);
    EXPECT_EQ(v[8].y, 22.0f);
    const uint32_t general[6] = {0xBF000001u, 0xBF000002u, 0xBF000003u, 0xBF000003u, 0xBF000004u, 0xBF000001u};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(v[12 + i].c, general[i]) << i;
    const float px[6] = {10, 12, 14, 14, 16, 10}, py[6] = {11, 13, 15, 15, 17, 11};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(v[18 + i].x, px[i]) << i;
        EXPECT_EQ(v[18 + i].y, py[i]) << i;
        EXPECT_EQ(v[18 + i].c, 0x7FFFFFFFu) << i;
    }
    EXPECT_TRUE(s_reports.empty());
}

TEST_F(TextSpriteBuiltinsTest, OnlyAnInstanceDrawingItsOwnSpriteIsTheDrawingInstance)
{
    // The skeleton drawer sees the drawing instance: sprite 2 is one.
    SkeletonStandIn_Record(true);
    CInstance* inst = Spawn(0, 100001, 10, 20);
    CInstance* other = Spawn(0, 100002, 10, 20);
    inst->SetSpriteIndex(2);
    other->SetSpriteIndex(0);
    Call("draw_sprite_ext", Reals({2, 0, 1, 2, 1, 1, 0, 255, 1}), inst);
    Call("draw_sprite_ext", Reals({2, 0, 1, 2, 1, 1, 0, 255, 1}), other);
    Call("draw_sprite_ext", Reals({2, 0, 1, 2, 1, 1, 0, 255, 1}));
    ASSERT_EQ(SkeletonStandIn_Draws().size(), 3u);
    EXPECT_EQ(SkeletonStandIn_Draws()[0].instance, inst);
    EXPECT_EQ(SkeletonStandIn_Draws()[1].instance, nullptr);
    EXPECT_EQ(SkeletonStandIn_Draws()[2].instance, nullptr);
    EXPECT_EQ(GR_DrawingInstance, nullptr);

    // draw_self: frame with the pending skeleton frames, which are used up.
    SkeletonStandIn_Clear();
    inst->imageIndex = 1.0f;
    inst->pendingSkeletonFrames = 0.5f;
    inst->imageXScale = 2.0f;
    inst->imageYScale = 3.0f;
    inst->imageAngle = 90.0f;
    inst->imageBlend = 255;
    inst->imageAlpha = 0.5f;
    Call("draw_self", {}, inst);
    ASSERT_EQ(SkeletonStandIn_Draws().size(), 1u);
    const SkeletonDrawCall& d = SkeletonStandIn_Draws()[0];
    EXPECT_EQ(std::vector<float>(d.numbers, d.numbers + 8), std::vector<float>({1.5f, 10, 20, 2, 3, 90, 255, 0.5f}));
    EXPECT_EQ(d.instance, inst);
    EXPECT_EQ(d.sprite, &m_sprites[2]);
    EXPECT_EQ(inst->pendingSkeletonFrames, 0.0f);
    EXPECT_EQ(GR_DrawingInstance, nullptr);

    // A bitmap sprite of its own: drawn at the instance with its fields.
    other->imageIndex = 3.0f;
    other->imageXScale = 2.0f;
    Call("draw_self", {}, other);
    auto v = Drawn();
    ASSERT_EQ(v.size(), 6u);
    EXPECT_EQ(FrameOf(v[0]), 3);
    EXPECT_EQ(v[2].x, 26.0f);

    // No sprite: nothing; not an instance: the message.
    SkeletonStandIn_Clear();
    inst->SetSpriteIndex(3);
    Call("draw_self", {}, inst);
    EXPECT_TRUE(SkeletonStandIn_Draws().empty());
    EXPECT_TRUE(Drawn().empty());
    EXPECT_TRUE(s_reports.empty());
    Call("draw_self", {});
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "draw_self() can only be called from an instance\n");
}

} // namespace

namespace {

TEST_F(TextSpriteBuiltinsTest, TheSectionRegistersItsRowsInOrder)
{
    const std::vector<std::pair<const char*, int32_t>> rows = {
        {"draw_get_font", 0}, {"draw_set_font", 1}, {"draw_get_halign", 0}, {"draw_set_halign", 1},
        {"draw_get_valign", 0}, {"draw_set_valign", 1}, {"string_width", 1}, {"string_height", 1},
        {"string_width_ext", 3}, {"string_height_ext", 3}, {"draw_text", 3}, {"draw_text_ext", 5},
        {"draw_text_transformed", 6}, {"draw_text_ext_transformed", 8}, {"draw_text_color", 8},
        {"draw_text_colour", 8}, {"draw_text_transformed_color", 11}, {"draw_text_transformed_colour", 11},
        {"draw_text_ext_color", 10}, {"draw_text_ext_colour", 10}, {"draw_text_ext_transformed_color", 13},
        {"draw_text_ext_transformed_colour", 13}, {"draw_self", 0}, {"draw_sprite", 4}, {"draw_sprite_ext", 9},
        {"draw_sprite_pos", 11}, {"draw_sprite_stretched", 6}, {"draw_sprite_stretched_ext", 8},
        {"draw_sprite_part", 8}, {"draw_sprite_part_ext", 12}, {"draw_sprite_general", 16},
        {"draw_sprite_tiled", 4}, {"draw_sprite_tiled_ext", 8}};
    int32_t first = -1;
    ASSERT_TRUE(Function_Find(rows[0].first, &first));
    std::vector<BuiltinImpl> impls;
    for (size_t i = 0; i < rows.size(); ++i) {
        const BuiltinFunction* entry = Function_GetBuiltin(first + int32_t(i));
        ASSERT_NE(entry, nullptr);
        EXPECT_STREQ(entry->name, rows[i].first);
        EXPECT_EQ(entry->argCount, rows[i].second) << rows[i].first;
        if (std::find(impls.begin(), impls.end(), entry->impl) == impls.end()) impls.push_back(entry->impl);
    }
    EXPECT_EQ(Function_GetBuiltin(first + int32_t(rows.size())), nullptr);
    EXPECT_EQ(impls.size(), 29u);
}

} // namespace

namespace {

// Every text and sprite builtin with no arguments, wrong kinds, NaN and
// extreme numbers, from an instance and from no instance: nothing reads
// outside the tables (ASan) and the drawing instance is none afterwards.
TEST_F(TextSpriteBuiltinsTest, HostileArgumentsAreRefusedOrPassedOn)
{
    int32_t roomW = 64, roomH = 48;
    static int32_t* s_room[2];
    s_room[0] = &roomW;
    s_room[1] = &roomH;
    g_GraphicsServices.roomSize = [](int32_t* w, int32_t* h) {
        *w = *s_room[0];
        *h = *s_room[1];
        return true;
    };
    SetFonts({true});
    CInstance* inst = Spawn(0, 100001, 0, 0);
    inst->SetSpriteIndex(2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> fills = {nan, 1e300, -1e300, 2147483648.0, -2147483649.0, 3, 4, -1};
    int32_t first = -1;
    ASSERT_TRUE(Function_Find("draw_get_font", &first));
    for (int32_t id = first; id < first + 33; ++id) {
        const char* name = Function_GetBuiltin(id)->name;
        for (CInstance* self : {inst, static_cast<CInstance*>(nullptr)}) {
            Call(name, {}, self);
            for (double fill : fills) {
                std::vector<RValue> args(16, Real(fill));
                Call(name, args, self);
                args.assign(16, Real(fill));
                RValue_SetString(&args[0], "text");
                args[1] = Ref(REFTAG_FONT, 0);
                args[2].kind = VALUE_UNDEFINED;
                Call(name, args, self);
                EXPECT_EQ(GR_DrawingInstance, nullptr) << name;
            }
        }
    }
    EXPECT_FALSE(s_reports.empty());
    EXPECT_FALSE(Drawn().empty());
    EXPECT_EQ(GR_DrawingInstance, nullptr);
}

} // namespace
