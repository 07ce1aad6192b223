// GIF recording in a running game: a surface of known colours recorded at
// the fixed palette and through the quantiser, the file checked block by
// block with giftext and frame by frame with Pillow, the builtins' answers
// and refusals printed by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

std::string RunCommand(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
        pclose(p);
    }
    return out;
}

// Four bands of flat colour on a 64 x 48 surface (draw colours are BGR words).
Lines DrawBands()
{
    return SetV("self.s", "surface_create", {"64", "48"}) + CallV("surface_set_target", {"self.s"}) + Lines{"popz.v"} +
           Fn("draw_clear", {"255"}) + Fn("draw_set_colour", {"65280"}) + Fn("draw_rectangle", {"16", "0", "31", "47", "0"}) +
           Fn("draw_set_colour", {"16711680"}) + Fn("draw_rectangle", {"32", "0", "47", "47", "0"}) +
           Fn("draw_set_colour", {"3178560"}) + Fn("draw_rectangle", {"48", "0", "63", "47", "0"}) +
           Fn("surface_reset_target", {});
}

TEST(GifRecording, FramesBlocksAndAnswers)
{
    TempFolder tmp;
    const Lines draw =
        DrawBands() +
        // Red background: index 7 x 32.
        SetV("self.g", "gif_open", {"64", "48", "255"}) + ShowV("string", {"self.g"}) +
        ShowV("gif_add_surface", {"self.g", "self.s", "3", "0", "0", "0"}) +
        ShowV("gif_add_surface", {"self.g", "self.s", "300"}) +
        // Offset by 32: the right half of the raster keeps the background.
        ShowV("gif_add_surface", {"self.g", "self.s", "5", "32", "0", "0"}) +
        ShowV("gif_add_surface", {"9", "self.s", "5"}) + ShowV("gif_save", {"self.g", "\"qv_rec.gif\""}) +
        ShowV("gif_save", {"self.g", "\"qv_again.gif\""}) +
        // The slot is free again; a buffer comes back once.
        SetV("self.h", "gif_open", {"320", "240"}) + ShowV("string", {"self.h"}) +
        ShowV("gif_save_buffer", {"self.h"}) + ShowV("gif_save_buffer", {"self.h"}) +
        // Sizes a GIF cannot hold are refused.
        ShowV("gif_open", {"0", "10"}) + ShowV("gif_open", {"70000", "10"}) +
        // Another format is refused with a line on the debug output.
        SetV("self.f", "surface_create", {"64", "48", "9"}) + SetV("self.k", "gif_open", {"64", "48"}) +
        ShowV("gif_add_surface", {"self.k", "self.f", "1"}) +
        // A file name leaving the save area is not written.
        ShowV("gif_save", {"self.k", "\"../qv_outside.gif\""});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // gif_save deleted the first recording's buffer: the second takes its slot.
    const std::vector<std::string> want = {
        "0", "0", "0", "0", "-1", "0", "-1", "0", "0", "-1",
        "gif_open: dimensions 0 x 10 must be 1 to 65535", "-1",
        "gif_open: dimensions 70000 x 10 must be 1 to 65535", "-1",
        "gif_add_surface - can't add surface with format surface_r16float, must be surface_rgba8unorm", "-1",
        "Error! not allowing file operation with filename '" + tmp.Path() + "data/qv_outside.gif'.", "0"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
    EXPECT_FALSE(std::ifstream(tmp.Path() + "data/qv_outside.gif").good());
    EXPECT_FALSE(std::ifstream(run.saveDir + "qv_again.gif").good());

    const std::string file = run.saveDir + "qv_rec.gif";
    std::ifstream in(file, std::ios::binary);
    ASSERT_TRUE(in.good()) << file;
    std::string head(6, '\0');
    in.read(head.data(), 6);
    EXPECT_EQ(head, "GIF89a");

    // The blocks: background 224, and on every frame the loop extension
    // (application block, then its 01 00 00 sub-block) and the graphic
    // control block with its delay.
    const std::string blocks = RunCommand("giftext '" + file + "' 2>&1");
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_NE(blocks.find("BackGround = 224"), std::string::npos) << blocks;
    EXPECT_EQ(count(blocks, "GIF89 application block"), 3u) << blocks;
    EXPECT_EQ(count(blocks, "GIF89 graphics control"), 3u) << blocks;
    EXPECT_EQ(count(blocks, "Disposal Mode: 0"), 3u) << blocks;
    EXPECT_EQ(count(blocks, "Transparency on: no"), 3u) << blocks;
    for (const char* delay : {"DelayTime: 3\n", "DelayTime: 300\n", "DelayTime: 5\n"})
        EXPECT_EQ(count(blocks, delay), 1u) << delay << blocks;
    EXPECT_NE(blocks.find("GIF file terminated normally."), std::string::npos) << blocks;
    std::stringstream bytes;
    bytes << std::ifstream(file, std::ios::binary).rdbuf();
    const std::string raw = bytes.str();
    EXPECT_EQ(count(raw, std::string("\x21\xFF\x0BNETSCAPE2.0\x03\x01\x00\x00\x00", 19)), 3u);
    EXPECT_EQ(count(raw, std::string("\x21\xF9\x04\x00\x03\x00\xFF\x00", 8)), 1u);
    EXPECT_EQ(count(raw, std::string("\x21\xF9\x04\x00\x2C\x01\xFF\x00", 8)), 1u);

    // Pixels (Pillow gives the frames after the first as colours): frame 1
    // holds each band's 3-3-2 index and the fixed palette; frame 2's colours
    // are within a few levels of the bands; frame 3 is shifted by 32 with the
    // background (entry 224) behind.
    const std::string script =
        "from PIL import Image\n"
        "im = Image.open('" + file + "')\n"
        "def idx(r, g, b): return int(r*8.0/256)*32 + int(g*8.0/256)*4 + int(b*4.0/256)\n"
        "def lvl(n, s): return int((n + 0.5) * 255 * s)\n"
        "def entry(i): return (lvl(i//32, .125), lvl((i//4)%8, .125), lvl(i%4, .25))\n"
        "bands = [(255,0,0), (0,255,0), (0,0,255), (64,128,48)]\n"
        "out = []\n"
        "for f in range(im.n_frames):\n"
        "    im.seek(f)\n"
        "    raw = list(im.getdata())\n"
        "    pal = im.getpalette()\n"
        "    rgb = im.convert('RGB')\n"
        "    if f == 0:\n"
        "        ok = all(raw[y*64+x] == idx(*bands[x//16]) for y in range(48) for x in range(64))\n"
        "        ok = ok and all(pal[3*i:3*i+3] == [lvl(i//32, .125), lvl((i//4)%8, .125), lvl(i%4, .25)] for i in range(256))\n"
        "        out.append('fixed ' + str(ok))\n"
        "    if f == 1:\n"
        "        worst = max(max(abs(a-b) for a, b in zip(rgb.getpixel((x, y)), bands[x//16])) for y in range(48) for x in range(64))\n"
        "        out.append('quantised ' + str(worst <= 8))\n"
        "    if f == 2:\n"
        "        left = all(rgb.getpixel((x, 5)) == entry(idx(*bands[x//16 + 2])) for x in range(32))\n"
        "        right = all(rgb.getpixel((x, 5)) == entry(224) for x in range(32, 64))\n"
        "        out.append('shifted ' + str(left and right))\n"
        "print(im.n_frames, ' '.join(out))\n";
    std::ofstream(tmp.Path() + "check.py") << script;
    EXPECT_EQ(RunCommand("/usr/bin/python3 '" + tmp.Path() + "check.py' 2>&1"), "3 fixed True quantised True shifted True\n");
}

// buffer_save writes the used bytes of a recording's buffer (folders made
// as needed), buffer_delete frees the slot for the next buffer and ignores
// an empty one; bad indices are named.
TEST(BufferBuiltins, SaveWritesTheUsedBytesAndDeleteFreesTheSlot)
{
    TempFolder tmp;
    const Lines record = DrawBands() + SetV("self.g", "gif_open", {"64", "48"}) +
                         CallV("gif_add_surface", {"self.g", "self.s", "3", "0", "0", "0"}) + Lines{"popz.v"} +
                         SetV("self.b", "gif_save_buffer", {"self.g"});
    const Lines draw = record + ShowV("string", {"self.b"}) + ShowV("buffer_save", {"self.b", "\"qv_whole.gif\""}) +
                       ShowV("buffer_save", {"self.b", "\"deep/er/qv_nested.gif\""}) +
                       ShowV("buffer_save", {"self.b", "\"../qv_up.gif\""}) + CallV("buffer_delete", {"self.b"}) + Lines{"popz.v"} +
                       CallV("buffer_delete", {"self.b"}) + Lines{"popz.v"} + SetV("self.h", "gif_open", {"8", "8"}) +
                       ShowV("gif_save_buffer", {"self.h"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    const std::vector<std::string> want = {
        "0", "0", "0", "Error! not allowing file operation with filename '" + tmp.Path() + "data/qv_up.gif'.", "0", "0"};
    EXPECT_EQ(MainLines(run.result.output), want) << run.result.output;
    auto read = [](const std::string& path) {
        std::stringstream bytes;
        bytes << std::ifstream(path, std::ios::binary).rdbuf();
        return bytes.str();
    };
    const std::string whole = read(run.saveDir + "qv_whole.gif");
    EXPECT_EQ(whole.substr(0, 6), "GIF89a");
    EXPECT_EQ(whole.back(), '\x3B');
    EXPECT_EQ(read(run.saveDir + "deep/er/qv_nested.gif"), whole);
    EXPECT_FALSE(std::ifstream(tmp.Path() + "data/qv_up.gif").good());

    struct Case {
        Lines call;
        const char* message;
    };
    const Case cases[] = {
        {record + CallV("buffer_delete", {"self.b"}) + Lines{"popz.v"} + CallV("buffer_save", {"self.b", "\"qv_gone.gif\""}) + Lines{"popz.v"},
         "Illegal Buffer Index 0"},
        {Fn("buffer_save", {"99", "\"qv_far.gif\""}), "buffer_save argument 1 invalid reference to (buffer) - requested 99"},
        {Fn("buffer_delete", {"-1"}), "buffer_delete argument 1 invalid reference to (buffer) - requested -1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const DrawRun bad = RunDrawGame(tmp, c.call + ShowV("show_debug_message", {"\"@after\""}), "", "", {}, 1);
        EXPECT_EQ(bad.result.exitCode, 1) << bad.result.output;
        EXPECT_NE(bad.result.output.find(c.message), std::string::npos) << bad.result.output;
        EXPECT_EQ(bad.result.output.find("@after"), std::string::npos) << bad.result.output;
    }
}

TEST(GifRecording, TooSmallForTheQuantiser)
{
    TempFolder tmp;
    const Lines draw = DrawBands() + SetV("self.g", "gif_open", {"20", "20"}) +
                       ShowV("gif_add_surface", {"self.g", "self.s", "1", "0", "0", "0"}) +
                       ShowV("gif_add_surface", {"self.g", "self.s", "1"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    EXPECT_NE(run.result.output.find("Gif too small"), std::string::npos) << run.result.output;
    const std::vector<std::string> lines = MainLines(run.result.output);
    ASSERT_FALSE(lines.empty()) << run.result.output;
    EXPECT_EQ(lines[0], "0");
}

} // namespace
