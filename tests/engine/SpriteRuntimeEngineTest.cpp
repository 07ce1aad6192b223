// Sprites loaded and edited by running games: images made at test time (by
// Pillow and by the compact-image test encoder) in the game's save area,
// answers printed and compared by line, frames drawn and saved with
// screen_save, and saved sprites checked with pngcheck and Pillow.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"
#include "tests/graphics/images/QoifTestEncoder.h"

using namespace drawgame;

namespace {

// Arguments "self.x" are pushed as variables, the rest as Push does.
Lines CallOf(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it)
        out = out + (it->rfind("self.", 0) == 0 ? Lines{"push.v " + *it} : Push(*it));
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
Lines ShowOf(const std::string& name, const std::vector<std::string>& args)
{
    return CallOf(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}
Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return CallOf(name, args) + Lines{"pop.v.v self." + var};
}
Lines Do(const std::string& name, const std::vector<std::string>& args)
{
    return CallOf(name, args) + Lines{"popz.v"};
}

std::vector<std::string> MainLines(const std::string& output)
{
    std::vector<std::string> got;
    std::istringstream in(output);
    std::string line;
    bool main = false;
    while (std::getline(in, line)) {
        if (line.rfind("###game_end###", 0) == 0) break;
        if (main && line != "**********************************.") got.push_back(line);
        if (line == "Entering main loop.") main = true;
    }
    return got;
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void Le32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v[at + size_t(i)] = uint8_t(x >> (8 * i));
}

// A DDS file of 8 x 8 pixels: `code` as its four-character code, `dxgi`
// after it for "DX10", and `blocks` bytes of block data.
std::vector<uint8_t> Dds(const char* code, uint32_t dxgi, size_t blocks)
{
    const bool dx10 = std::string(code) == "DX10";
    std::vector<uint8_t> v(128 + (dx10 ? 20 : 0) + blocks, 0);
    memcpy(v.data(), "DDS ", 4);
    Le32(v, 4, 124);
    Le32(v, 12, 8);
    Le32(v, 16, 8);
    Le32(v, 76, 32);
    Le32(v, 80, 4);
    memcpy(v.data() + 84, code, 4);
    if (dx10) Le32(v, 128, dxgi);
    return v;
}

// The images every test loads, in the save area `dir`.
void MakeImages(const std::string& dir)
{
    std::filesystem::create_directories(dir);
    const std::string script = dir + "make.py";
    std::ofstream(script) <<
        "import sys\n"
        "from PIL import Image\n"
        "d = sys.argv[1]\n"
        "cols = [(255, 0, 0, 255), (0, 255, 0, 255), (0, 0, 255, 255)]\n"
        "def strip(w, name):\n"
        "    im = Image.new('RGBA', (w, 32))\n"
        "    for x in range(w):\n"
        "        for y in range(32):\n"
        "            im.putpixel((x, y), cols[min(x // (w // 3), 2)] if x < 3 * (w // 3) else (255, 255, 255, 255))\n"
        "    im.save(d + name)\n"
        "strip(96, 'strip96.png')\n"
        "strip(100, 'strip100.png')\n"
        "Image.new('RGBA', (64, 32), (255, 0, 255, 255)).save(d + 'strip64.png')\n"
        "Image.new('RGBA', (64, 64), (255, 255, 0, 255)).save(d + 'big.png')\n"
        "Image.new('RGBA', (64, 64), (255, 255, 255, 255)).save(d + 'white.png')\n"
        "Image.new('RGBA', (64, 64), (0, 0, 0, 255)).save(d + 'black.png')\n"
        "Image.new('RGBA', (2, 1), (9, 9, 9, 255)).save(d + 'tiny.png')\n"
        "t = Image.new('RGBA', (64, 32), (0, 0, 0, 0))\n"
        "for x in range(4, 12):\n"
        "    for y in range(6, 10): t.putpixel((x, y), (200, 10, 10, 255))\n"
        "for x in range(40, 48):\n"
        "    for y in range(20, 26): t.putpixel((x, y), (10, 200, 10, 255))\n"
        "t.save(d + 'trim.png')\n";
    const std::string cmd = "/usr/bin/python3 '" + script + "' '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << "Pillow is needed (python3-pil)";
    // A compact image of 4 x 2 pixels.
    std::vector<uint8_t> px(4 * 2 * 4, 0x80);
    WriteBytes(dir + "qv.fioq", qoif_test::Encode(px.data(), 4, 2));
    WriteBytes(dir + "qv5.dds", Dds("DXT5", 0, 64));
    WriteBytes(dir + "qv16.dds", Dds("DX10", 98, 64));
    WriteBytes(dir + "qvbc6.dds", Dds("DX10", 95, 64));
    WriteBytes(dir + "qvshort.dds", Dds("DXT5", 0, 63));
    WriteBytes(dir + "qvdxt1.dds", Dds("DXT1", 0, 64));
}

std::string Base64(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= uint8_t(bytes[i + 2]);
        out += k[n >> 18 & 63];
        out += k[n >> 12 & 63];
        out += i + 1 < bytes.size() ? k[n >> 6 & 63] : '=';
        out += i + 2 < bytes.size() ? k[n & 63] : '=';
    }
    return out;
}

// Number, width and height of a sprite variable.
Lines Sizes(const std::string& var)
{
    return ShowOf("sprite_get_number", {var}) + ShowOf("sprite_get_width", {var}) +
           ShowOf("sprite_get_height", {var});
}

Lines Add(const std::string& var, const std::string& file, const std::string& frames)
{
    return Keep(var, "sprite_add", {"\"" + file + "\"", frames, "0", "0", "0", "0"});
}

TEST(SpriteRuntime, LoadsCutStripsAndRefuseWhatTheyCannotRead)
{
    TempFolder tmp;
    const std::string save = tmp.Path() + "data/DrawTest/";
    MakeImages(save);
    // Outside the save area, one folder up.
    std::filesystem::copy_file(save + "tiny.png", tmp.Path() + "data/escape.png");
    const std::string uri = "\"data:image/png;base64," + Base64(save + "tiny.png") + "\"";
    const Lines draw =
        Add("a", "strip96.png", "3") + Sizes("self.a") + ShowOf("sprite_get_name", {"self.a"}) +
        Add("b", "strip96.png", "0") + Sizes("self.b") +
        Add("c", "strip100.png", "3") + Sizes("self.c") +
        // Frame counts past the width are capped at one column each.
        Add("d", "strip96.png", "500") + Sizes("self.d") +
        Add("e", "qv.fioq", "1") + ShowOf("sprite_exists", {"self.e"}) +
        Keep("f", "sprite_add_ext", {"\"qv.fioq\"", "1", "0", "0", "0"}) + ShowOf("sprite_get_name", {"self.f"}) +
        Add("g", "missing.png", "1") + ShowOf("sprite_exists", {"self.g"}) +
        Keep("h", "sprite_add_ext", {"\"missing.png\"", "1", "0", "0", "0"}) + ShowOf("sprite_exists", {"self.h"}) +
        Add("i", "qv5.dds", "1") + Sizes("self.i") +
        Add("j", "qv16.dds", "1") + ShowOf("sprite_get_width", {"self.j"}) +
        Add("k", "qvbc6.dds", "1") + ShowOf("sprite_exists", {"self.k"}) +
        Add("l", "qvshort.dds", "1") + ShowOf("sprite_exists", {"self.l"}) +
        Add("m", "qvdxt1.dds", "1") + ShowOf("sprite_exists", {"self.m"}) +
        Keep("n2", "sprite_add", {uri, "1", "0", "0", "0", "0"}) + Sizes("self.n2") +
        Add("o", "../escape.png", "1") + ShowOf("sprite_exists", {"self.o"}) +
        Add("p", "/etc/passwd", "1") + ShowOf("sprite_exists", {"self.p"}) +
        // sprite_replace answers 1 for a loaded file, not the sprite's index.
        CallOf("sprite_replace", {"self.a", "\"strip64.png\"", "2", "0", "0", "0", "0"}) +
        Lines{"call.i sprite_get_name argc=1", "call.i show_debug_message argc=1", "popz.v"} + Sizes("self.a") +
        ShowOf("sprite_get_name", {"self.a"}) +
        CallOf("sprite_replace", {"self.a", "\"missing.png\"", "2", "0", "0", "0", "0"}) +
        Lines{"call.i sprite_get_name argc=1", "call.i show_debug_message argc=1", "popz.v"} + Sizes("self.a");
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    const std::vector<std::string> want = {
        "3", "32", "32", "__newsprite0", "1", "96", "32", "3", "33", "32", "96", "1", "32",
        "0", "__newsprite4",  // the failed compact load took no slot
        "0", "0",
        "1", "8", "8", "8", "0", "0", "0",
        "1", "2", "1",
        "sprite_add: \"../escape.png\" is outside the save area - not saved", "0",
        "sprite_add: \"/etc/passwd\" is outside the save area - not saved", "0",
        "__newsprite1",  // index 1: loaded
        "2", "32", "32", "__newsprite0",
        "__newsprite0", "2", "32", "32"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

// body when `var` equals value.
Lines IfEquals(const std::string& var, int value, const Lines& body)
{
    static int s_label = 0;
    const std::string label = "sprskip" + std::to_string(++s_label);
    return Lines{"push.v " + var, "push.i " + std::to_string(value), "set.i.v imm=0x300", "bf " + label} + body +
           Lines{label + ":"};
}

TEST(SpriteRuntime, LoadedAndEditedSpritesDrawSaveAndDelete)
{
    TempFolder tmp;
    const std::string save = tmp.Path() + "data/DrawTest/";
    MakeImages(save);
    const Lines load =
        Add("s", "strip96.png", "3") + Keep("t", "sprite_add_ext", {"\"trim.png\"", "2", "0", "0", "1"}) +
        Add("big", "big.png", "1") + Add("m64", "strip64.png", "2") + Keep("mg", "sprite_duplicate", {"self.big"}) +
        Do("sprite_merge", {"self.mg", "self.m64"}) + Add("white", "white.png", "1") + Add("black", "black.png", "1") +
        Add("aw", "big.png", "1") + Add("ab", "big.png", "1") + Do("sprite_set_alpha_from_sprite", {"self.aw", "self.white"}) +
        Do("sprite_set_alpha_from_sprite", {"self.ab", "self.black"});
    const Lines draw = IfEquals("self.n", 0, load) + Do("draw_sprite", {"self.s", "0", "0", "0"}) +
                       Do("draw_sprite", {"self.s", "1", "32", "0"}) + Do("draw_sprite", {"self.s", "2", "64", "0"}) +
                       Do("draw_sprite", {"self.t", "1", "96", "0"}) + Do("draw_sprite", {"self.mg", "2", "0", "32"}) +
                       Do("draw_sprite", {"self.aw", "0", "64", "32"}) + Do("draw_sprite", {"self.ab", "0", "64", "32"});
    const Lines atSave =
        ShowOf("sprite_get_number", {"self.t"}) + ShowOf("sprite_get_width", {"self.t"}) +
        ShowOf("sprite_get_bbox_left", {"self.t"}) + ShowOf("sprite_get_bbox_right", {"self.t"}) +
        ShowOf("sprite_get_bbox_top", {"self.t"}) + ShowOf("sprite_get_bbox_bottom", {"self.t"}) +
        Sizes("self.mg") + Do("sprite_merge", {"self.mg", "self.mg"}) + ShowOf("sprite_get_number", {"self.mg"}) +
        Do("sprite_assign", {"self.mg", "self.mg"}) + ShowOf("sprite_get_number", {"self.mg"}) +
        Do("sprite_save", {"self.aw", "0", "\"aw.png\""}) + Do("sprite_save", {"self.ab", "0", "\"ab.png\""}) +
        Do("sprite_save", {"self.s", "1", "\"f1.png\""}) + Do("sprite_save_strip", {"self.s", "\"strip_out.png\""}) +
        Do("sprite_save", {"self.t", "0", "\"none.png\""}) +
        ShowOf("sprite_delete", {"self.mg"}) + ShowOf("sprite_exists", {"self.mg"}) +
        ShowOf("sprite_get_width", {"self.mg"}) + Add("late", "tiny.png", "1") + ShowOf("sprite_get_name", {"self.late"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"shot.png\"", "", atSave, 20);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    const std::vector<std::string> want = {
        "2", "32", "4", "15", "6", "25",  // trimmed frames: (4..11, 6..9) and (8..15, 20..25)
        "3", "64", "64", "6", "6",        // merged 2 frames of 32 x 32 into 1 of 64 x 64; merged with itself
        "sprite_save() failed - no bitmap data available", "1", "0", "-1", "__newsprite9"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;

    Image shot;
    ASSERT_TRUE(ReadPng(save + "shot.png", &shot));
    struct Probe {
        int x, y;
        uint32_t colour;
    };
    const Probe probes[] = {
        {16, 16, 0xFF0000FFu}, {48, 16, 0xFF00FF00u}, {80, 16, 0xFFFF0000u},  // the three frames of the strip
        {108, 22, 0xFF0AC80Au},                                               // trimmed frame 1 at its offset
        {32, 64, 0xFFFF00FFu},                                                // merged frame, resized
        {96, 64, 0xFF00FFFFu},                                                // white alpha kept, black drew nothing
    };
    for (const Probe& p : probes)
        EXPECT_LE(ChannelDistance(shot.At(p.x, p.y), p.colour), 2) << p.x << "," << p.y << " " << std::hex
                                                                  << shot.At(p.x, p.y);
    EXPECT_NE(shot.At(100, 10), 0xFF0AC80Au) << "outside the trimmed rectangle";
    EXPECT_EQ(shot.At(100, 10), shot.At(120, 28)) << "background";

    // Saved sprites: pngcheck accepts them and Pillow reads what was drawn.
    for (const char* f : {"aw.png", "ab.png", "f1.png", "strip_out.png"}) EXPECT_TRUE(PngCheck(save + f)) << f;
    EXPECT_FALSE(std::filesystem::exists(save + "none.png"));
    const std::string check = save + "check.py";
    std::ofstream(check) <<
        "import sys\n"
        "from PIL import Image\n"
        "d = sys.argv[1]\n"
        "def px(n, x, y): return Image.open(d + n).convert('RGBA').getpixel((x, y))\n"
        "assert Image.open(d + 'strip_out.png').size == (96, 32)\n"
        "assert Image.open(d + 'f1.png').size == (32, 32)\n"
        "assert list(Image.open(d + 'strip_out.png').convert('RGBA').getdata()) == "
        "list(Image.open(d + 'strip96.png').convert('RGBA').getdata())\n"
        "assert px('f1.png', 5, 5) == (0, 255, 0, 255), px('f1.png', 5, 5)\n"
        "assert px('aw.png', 10, 10) == (255, 255, 0, 255), px('aw.png', 10, 10)\n"
        "assert px('ab.png', 10, 10)[3] == 0, px('ab.png', 10, 10)\n";
    EXPECT_EQ(std::system(("/usr/bin/python3 '" + check + "' '" + save + "'").c_str()), 0);
}

// One sprite of the game data (index 0) on a page of one colour.
const std::string kGameSprite =
    "\"texturePages\": [{\"rgba\": \"3060c0ff\", \"width\": 1, \"height\": 1}], \"texturePageEntries\": "
    "[{\"x\": 0, \"y\": 0, \"width\": 1, \"height\": 1, \"page\": 0}], \"sprites\": [{\"name\": \"sprQV\", "
    "\"layout\": \"zero\", \"entries\": [0], \"width\": 1, \"height\": 1}]";

TEST(SpriteBuiltins, AnswersChecksAndQuietDefaults)
{
    TempFolder tmp;
    MakeImages(tmp.Path() + "data/DrawTest/");
    const Lines draw =
        ShowOf("sprite_exists", {"0"}) + ShowOf("sprite_exists", {"5"}) + ShowOf("sprite_exists", {"-1"}) +
        ShowOf("sprite_get_name", {"99"}) + ShowOf("sprite_get_number", {"99"}) + ShowOf("sprite_get_width", {"99"}) +
        Add("a", "strip96.png", "3") + ShowOf("sprite_delete", {"self.a"}) + ShowOf("sprite_get_width", {"self.a"}) +
        ShowOf("sprite_exists", {"self.a"}) +
        Add("b", "strip96.png", "3") + Do("sprite_set_bbox_mode", {"self.b", "2"}) +
        Do("sprite_set_bbox_mode", {"self.b", "7"}) + ShowOf("sprite_get_bbox_mode", {"self.b"}) +
        // Box given the wrong way round, tolerance past a byte.
        Do("sprite_collision_mask", {"self.b", "0", "2", "10", "8", "2", "1", "0", "300"}) +
        ShowOf("sprite_get_bbox_left", {"self.b"}) + ShowOf("sprite_get_bbox_top", {"self.b"}) +
        ShowOf("sprite_get_bbox_right", {"self.b"}) + ShowOf("sprite_get_bbox_bottom", {"self.b"}) +
        Do("sprite_set_offset", {"self.b", "5", "6"}) + ShowOf("sprite_get_xoffset", {"self.b"}) +
        ShowOf("sprite_get_yoffset", {"self.b"}) + Do("sprite_set_speed", {"self.b", "12.5", "1"}) +
        ShowOf("sprite_get_speed", {"self.b"}) + ShowOf("sprite_get_speed_type", {"self.b"}) +
        Keep("c", "sprite_create_from_surface", {"-1", "0", "0", "0", "4", "0", "0", "0", "0"}) +
        ShowOf("sprite_exists", {"self.c"}) + Do("sprite_save_strip", {"0", "\"qv.png\""}) +
        // A duplicate of a game-data sprite reads its frame back and can be merged into.
        Keep("d", "sprite_duplicate", {"0"}) + Do("sprite_merge", {"self.d", "self.b"}) + Sizes("self.d") +
        ShowOf("sprite_get_name", {"self.d"}) +
        Do("sprite_assign", {"self.b", "self.d"}) + Sizes("self.b") + ShowOf("sprite_get_name", {"self.b"}) +
        ShowOf("sprite_set_nineslice", {"self.b", "-1"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1, "128, \"height\": 96", {}, kGameSprite);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    const std::vector<std::string> want = {
        "1", "0", "0", "<undefined>", "-1", "-1", "1", "-1", "0", "2", "2", "1", "10", "8", "5", "6", "12.50", "1",
        "0", "sprite_save_strip() failed - Missing bitmap data", "4", "1", "1", "__newsprite3", "4", "1", "1", "__newsprite2", "-1"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
}

TEST(SpriteBuiltins, ErrorsNameTheProblem)
{
    TempFolder tmp;
    MakeImages(tmp.Path() + "data/DrawTest/");
    struct Case {
        Lines call;
        const char* message;
    };
    const Case cases[] = {
        {Do("sprite_get_height", {"9"}), "sprite_get_height argument 1 invalid reference to (sprite) - requested 9 max is 1"},
        {Add("a", "strip96.png", "3") + Do("sprite_delete", {"self.a"}) + Do("sprite_get_height", {"self.a"}),
         "sprite_get_height argument 1 invalid reference to (sprite) - requested 1 max is 2"},
        {Add("a", "strip96.png", "3") + Do("sprite_merge", {"0", "self.a"}),
         "sprite_merge() requires the destination sprite to have been either duplicated or loaded dynamically"},
        {Do("sprite_merge", {"0", "7"}), "sprite_merge argument 2 invalid reference to (sprite) - requested 7 max is 1"},
        {Add("a", "strip96.png", "3") + Do("sprite_set_alpha_from_sprite", {"0", "self.a"}),
         "sprite_set_alpha_from_sprite() requires the destination sprite to have been duplicated"},
        {Do("sprite_get_nineslice", {"0", "1"}),
         "Invalid number of arguments to sprite_get_nineslice() - should be 1 argument"},
        {Add("a", "strip96.png", "3") + Do("sprite_add_from_surface", {"0", "-1", "0", "0", "4", "4", "0", "0"}),
         "sprite_add_from_surface() requires the destination sprite to have been duplicated"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const DrawRun run = RunDrawGame(tmp, c.call + ShowOf("show_debug_message", {"\"@after\""}), "", "", {}, 1,
                                        "128, \"height\": 96", {}, kGameSprite);
        EXPECT_EQ(run.result.exitCode, 1) << run.result.output;
        EXPECT_NE(run.result.output.find(c.message), std::string::npos) << run.result.output;
        EXPECT_EQ(run.result.output.find("@after"), std::string::npos) << run.result.output;
        EXPECT_EQ(run.result.output.find("AddressSanitizer"), std::string::npos) << run.result.output;
    }
}

} // namespace
