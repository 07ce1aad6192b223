// Vector sprites in a running game, frames saved with screen_save: a shape
// inside a mask shows only where the mask covers, nested masks, and the
// cache builtins over frames.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/engine/DrawGame.h"
#include "tools/qvgame/VectorChunk.h"

using namespace drawgame;

namespace {

VectorDescItem SquareItem(float size, uint32_t colour)
{
    VectorDescItem it;
    it.kind = 1;
    VectorDescGroup g;
    VectorDescFill f;
    f.kind = 1;
    f.colour = colour;
    g.fills.push_back(f);
    VectorDescSubshape s;
    s.fillIndex = 0;
    s.points = {{0, 0}, {size, 0}, {size, size}, {0, size}};
    s.triangles = {{0, 1, 2}, {0, 2, 3}};
    g.subshapes.push_back(s);
    it.shape.bounds = {0, size, 0, size};
    it.shape.groups.push_back(g);
    return it;
}

VectorDescEntry Entry(int32_t item, int32_t depth, int32_t clip, float tx = 0, float ty = 0)
{
    VectorDescEntry e;
    e.itemIndex = item;
    e.depth = depth;
    e.clipDepth = clip;
    e.matrix = {1, 0, tx, 0, 1, ty};
    return e;
}

std::string HexOf(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char b[3];
    for (uint8_t v : bytes) {
        snprintf(b, sizeof b, "%02x", v);
        out += b;
    }
    return out;
}

std::string SpriteJson(const VectorDesc& d)
{
    std::vector<uint8_t> block = {8, 0, 0, 0};
    const std::vector<uint8_t> k1 = VectorBlock_Kind1(d);
    block.insert(block.end(), k1.begin(), k1.end());
    return "\"sprites\": [{\"name\": \"sprQVVector\", \"kind\": 1, \"version\": 2, \"width\": 64, \"height\": 64, "
           "\"kindPageList\": true, \"kindBlock\": \"" + HexOf(block) + "\"}]";
}

// Units are twentieths of a pixel.
constexpr uint32_t kRed = 0xFF0000FF, kGreen = 0xFF00FF00, kBlue = 0xFFFF0000;

TEST(VectorEngine, MaskedShapesShowOnlyInsideTheirMasks)
{
    VectorDesc d;
    // 0: 10 px mask; 1: 30 px green; 2: 20 px red; 3: 6 px mask at (2, 2) px;
    // 4: 30 px blue.
    d.items = {SquareItem(200, kRed), SquareItem(600, kGreen), SquareItem(400, kRed), SquareItem(120, kRed),
               SquareItem(600, kBlue)};
    VectorDescFrame f;
    // Green inside the 10 px mask; the mask ends at depth 6, red after it at
    // 40 px; then two nested masks (10 px at 0, 6 px at 2 px) around blue,
    // all moved down 40 px.
    f.entries = {Entry(0, 1, 5), Entry(1, 2, 0), Entry(2, 6, 0, 800, 0),
                 Entry(0, 7, 20, 0, 800), Entry(3, 8, 20, 40, 840), Entry(4, 9, 0, 0, 800)};
    d.frames = {f};
    TempFolder tmp;
    const Lines draw = Fn("draw_sprite", {"0", "0", "10", "10"}) +
                       Show("vector_sprite_cache_get_limit", {});
    const DrawRun run = RunDrawGame(tmp, draw, "\"v.png\"", "\"clear\": [0]", {}, 2, "128, \"height\": 96", {},
                                    SpriteJson(d));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_NE(run.result.output.find("33554432"), std::string::npos) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "v.png", &img)) << run.result.output;
    struct Probe {
        int x, y;
        uint32_t want;
        const char* what;
    } probes[] = {
        {15, 15, kGreen, "green inside the mask"},
        {25, 25, 0xFF000000, "green clipped outside the mask"},
        {10 + 45, 15, kRed, "red after the mask ended"},
        {13, 53, kBlue, "blue inside both masks"},
        {11, 51, 0xFF000000, "blue inside only the outer mask"},
        {30, 70, 0xFF000000, "blue outside both"},
    };
    for (const Probe& p : probes)
        EXPECT_LE(ChannelDistance(img.At(p.x, p.y) | 0xFF000000u, p.want), 2)
            << p.what << ": " << std::hex << img.At(p.x, p.y);
}

TEST(VectorEngine, LinearRampFillRunsAcrossTheShape)
{
    VectorDesc d;
    d.version = 6;
    VectorDescItem it = SquareItem(400, 0); // 20 pixels
    VectorDescFill& f = it.shape.groups[0].fills[0];
    f.kind = 2;
    f.gradientKind = 0;
    f.stops = {{0, kRed}, {255, kBlue}};
    // Shape x 0..400 onto gradient space -16384..16384.
    f.matrix = {81.92f, 0, -16384, 0, 81.92f, -16384};
    d.items = {it};
    VectorDescFrame fr;
    fr.entries = {Entry(0, 1, 0)};
    d.frames = {fr};
    TempFolder tmp;
    const DrawRun run = RunDrawGame(tmp, Fn("draw_sprite", {"0", "0", "10", "10"}), "\"g.png\"", "\"clear\": [0]", {},
                                    2, "128, \"height\": 96", {}, SpriteJson(d));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "g.png", &img)) << run.result.output;
    const uint32_t left = img.At(10, 20), mid = img.At(20, 20), right = img.At(29, 20);
    EXPECT_GT(left & 0xFF, 230u) << std::hex << left;
    EXPECT_LT((left >> 16) & 0xFF, 25u) << std::hex << left;
    EXPECT_GT((right >> 16) & 0xFF, 230u) << std::hex << right;
    EXPECT_LT(right & 0xFF, 25u) << std::hex << right;
    EXPECT_NEAR(int(mid & 0xFF), 127, 16) << std::hex << mid;
    EXPECT_NEAR(int((mid >> 16) & 0xFF), 127, 16) << std::hex << mid;
    EXPECT_EQ(img.At(40, 20) & 0xFFFFFF, 0u); // nothing outside the shape
}

// A 2 x 2 bitmap (red, green / blue, white) stretched so each texel covers
// 5 pixels of a 20-pixel square: a repeating fill shows the bitmap twice
// across, a clamping one holds the last column and row. Probes sit at texel
// centres, where filtering gives the texel itself.
TEST(VectorEngine, BitmapFillsRepeatOrClampByKind)
{
    const uint8_t bgra[16] = {0, 0, 255, 255, 0, 255, 0, 255, 255, 0, 0, 255, 255, 255, 255, 255};
    const uint32_t kWhite = 0xFFFFFFFF;
    for (int32_t kind : {2, 3}) {
        VectorDesc d;
        d.version = 6;
        VectorDescItem bitmap;
        bitmap.kind = 2;
        bitmap.id = 7;
        bitmap.format = 9;
        bitmap.width = 2;
        bitmap.height = 2;
        bitmap.data.assign(bgra, bgra + 16);
        VectorDescItem it = SquareItem(400, 0);
        VectorDescFill& f = it.shape.groups[0].fills[0];
        f.kind = 3;
        f.bitmapKind = kind;
        f.bitmapId = 7;
        f.matrix = {0.01f, 0, 0, 0, 0.01f, 0}; // one texel per 100 units (5 px)
        d.items = {bitmap, it};
        VectorDescFrame fr;
        fr.entries = {Entry(1, 1, 0)};
        d.frames = {fr};
        TempFolder tmp;
        const DrawRun run = RunDrawGame(tmp, Fn("draw_sprite", {"0", "0", "10", "10"}), "\"b.png\"",
                                        "\"clear\": [0]", {}, 2, "128, \"height\": 96", {}, SpriteJson(d));
        ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
        Image img;
        ASSERT_TRUE(ReadPng(run.saveDir + "b.png", &img)) << run.result.output;
        // Texel (column, row) centres at 10 + 5 c + 2.5; pixel 12 + 5 c.
        auto at = [&](int c, int r) { return img.At(12 + 5 * c, 12 + 5 * r) | 0xFF000000u; };
        const uint32_t repeat[4][4] = {{kRed, kGreen, kRed, kGreen},
                                       {kBlue, kWhite, kBlue, kWhite},
                                       {kRed, kGreen, kRed, kGreen},
                                       {kBlue, kWhite, kBlue, kWhite}};
        const uint32_t clamp[4][4] = {{kRed, kGreen, kGreen, kGreen},
                                      {kBlue, kWhite, kWhite, kWhite},
                                      {kBlue, kWhite, kWhite, kWhite},
                                      {kBlue, kWhite, kWhite, kWhite}};
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_LE(ChannelDistance(at(c, r), kind == 2 ? repeat[r][c] : clamp[r][c]), 2)
                    << "kind " << kind << " texel " << c << "," << r << ": " << std::hex << at(c, r);
        EXPECT_EQ(img.At(40, 20) & 0xFFFFFF, 0u) << "nothing outside the shape";
    }
}

TEST(VectorEngine, CacheAndSettingBuiltinsOverFrames)
{
    VectorDesc d;
    d.items = {SquareItem(200, kRed)};
    VectorDescFrame f;
    f.entries = {Entry(0, 1, 0)};
    d.frames = {f};
    TempFolder tmp;
    // Drawn in frames 1-3; at the end: one entry of 6 untextured vertices
    // (6 x 16 + 72 bytes) drawn this frame; then the limit drops to 0.
    const Lines draw = Fn("draw_sprite", {"0", "0", "10", "10"});
    const Lines atSave = Show("vector_sprite_cache_get_used", {}) +
                         Show("vector_sprite_cache_get_oldest_entry_age", {}) +
                         Fn("vector_sprite_cache_limit", {"-5"}) + Show("vector_sprite_cache_get_limit", {}) +
                         Show("vector_sprite_cache_get_max_used", {}) + Fn("draw_set_swf_aa_level", {"2.0"}) +
                         Show("draw_get_swf_aa_level", {});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", atSave, 3, "128, \"height\": 96", {}, SpriteJson(d));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_NE(run.result.output.find("168\n0\n0\n0\n1\n"), std::string::npos) << run.result.output;
}

// A proportional font made of a vector sprite takes each glyph's advance
// from its frame's bounds (pixels) plus the separation; the added space
// takes the widest; without the flag every glyph advances by the sprite's
// width.
TEST(VectorEngine, SpriteFontGlyphsAdvanceByTheirFrameBounds)
{
    VectorDesc d;
    d.items = {SquareItem(200, kRed)};
    d.bounds = {0, 400, 0, 400};
    // Frame widths 10, 20 and 3 pixels, starting at 2, 0 and 5.
    for (const auto& [left, right] : {std::pair{40.0f, 240.0f}, {0.0f, 400.0f}, {100.0f, 160.0f}}) {
        VectorDescFrame f;
        f.bounds = {left, right, 0, 200};
        f.entries = {Entry(0, 1, 0)};
        d.frames.push_back(f);
    }
    TempFolder tmp;
    const Lines draw = SetV("self.f", "font_add_sprite", {"0", "65", "1", "1"}) + CallV("draw_set_font", {"self.f"}) +
                       Lines{"popz.v"} + Show("string_width", {"\"A\""}) + Show("string_width", {"\"B\""}) +
                       Show("string_width", {"\"C\""}) + Show("string_width", {"\" \""}) +
                       SetV("self.m", "font_add_sprite", {"0", "65", "0", "1"}) + CallV("draw_set_font", {"self.m"}) +
                       Lines{"popz.v"} + Show("string_width", {"\"ABC\""}) + Show("sprite_get_width", {"0"});
    // A font needs the frames' page entries: one small page serves all three.
    std::string json = SpriteJson(d);
    json.insert(json.rfind('}'), ", \"kindEntries\": [0, 0, 0]");
    json += ", \"texturePages\": [{\"rgba\": \"ff0000ff\", \"width\": 1, \"height\": 1}], "
            "\"texturePageEntries\": [{\"width\": 1, \"height\": 1, \"page\": 0}]";
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1, "128, \"height\": 96", {}, json);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // The sprite is as wide as the timeline's bounds: 20 pixels, 21 a glyph.
    const std::vector<std::string> want = {"11", "21", "4", "21", "63", "20"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

} // namespace

// Sprite edits refuse vector sprites, each run ended by its error (the next
// mark never shows). Sprite 0 is a vector sprite, self.b a bitmap sprite
// grabbed from a surface.
TEST(VectorEngine, SpriteEditsRefuseVectorSprites)
{
    VectorDesc d;
    d.items = {SquareItem(200, kRed)};
    d.bounds = {0, 200, 0, 200};
    VectorDescFrame f;
    f.entries = {Entry(0, 1, 0)};
    d.frames.push_back(f);
    const std::string game = SpriteJson(d);
    const Lines setUp = SetV("self.sf", "surface_create", {"8", "8"}) +
                        SetV("self.b", "sprite_create_from_surface", {"self.sf", "0", "0", "4", "4", "0", "0", "0", "0"});
    struct Case {
        Lines call;
        const char* message;
    };
    const Case cases[] = {
        {FnV("sprite_assign", {"0", "self.b"}),
         "sprite_assign: not supported for vector sprites - destination sprite is a vector sprite"},
        {FnV("sprite_assign", {"self.b", "0"}),
         "sprite_assign: not supported for vector sprites - source sprite is a vector sprite"},
        {FnV("sprite_merge", {"0", "self.b"}),
         "sprite_merge: not supported for vector sprites - destination sprite is a vector sprite"},
        {FnV("sprite_merge", {"self.b", "0"}),
         "sprite_merge: not supported for vector sprites - source sprite is a vector sprite"},
        {FnV("sprite_duplicate", {"0"}), "sprite_duplicate: not supported for vector sprites"},
        {FnV("sprite_save", {"0", "0", "\"qv.png\""}), "sprite_save: not supported for vector sprites"},
        {FnV("sprite_save_strip", {"0", "\"qv.png\""}), "sprite_save_strip: not supported for vector sprites"},
        {FnV("sprite_set_alpha_from_sprite", {"0", "self.b"}),
         "sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to change is a vector sprite"},
        {FnV("sprite_set_alpha_from_sprite", {"self.b", "0"}),
         "sprite_set_alpha_from_sprite: not supported with vector sprites - sprite to derive transparency from is a "
         "vector sprite"},
        {FnV("sprite_add_from_surface", {"0", "self.sf", "0", "0", "4", "4", "0", "0"}),
         "sprite_add_from_surface: not supported with vector sprites"},
        {FnV("sprite_collision_mask", {"0", "0", "0", "0", "0", "0", "0", "1", "0"}),
         "sprite_collision_mask: not supported for this sprite type"},
    };
    TempFolder tmp;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const DrawRun run = RunDrawGame(tmp, setUp + Show("sprite_exists", {"1"}) + c.call + enginetest::Print("@after"), "", "",
                                        {}, 1, "128, \"height\": 96", {}, game);
        EXPECT_EQ(run.result.exitCode, 1) << run.result.output;
        EXPECT_NE(run.result.output.find(c.message), std::string::npos) << run.result.output;
        const std::vector<std::string> lines = MainLines(run.result.output);
        ASSERT_FALSE(lines.empty()) << run.result.output;
        EXPECT_EQ(lines[0], "1") << "the bitmap sprite was made";
        EXPECT_EQ(run.result.output.find("@after"), std::string::npos) << run.result.output;
        EXPECT_EQ(run.result.output.find("AddressSanitizer"), std::string::npos) << run.result.output;
    }
}
