// Drawing builtins in running games: small windows, Draw events that clear
// and draw, screen_save at a chosen frame, and the saved PNG read back
// (top-left origin, red green blue alpha bytes).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

TEST(DrawPng, ScreenSaveWritesTheFrame)
{
    TempFolder tmp;
    // Left half red, right half green; a blue 4 x 3 block at (10, 20).
    const Lines draw = Fn("draw_clear", {"255"}) + Fn("draw_set_colour", {"65280"}) +
                       Fn("draw_rectangle", {"64", "0", "127", "95", "0"}) + Fn("draw_set_colour", {"16711680"}) +
                       Fn("draw_rectangle", {"10", "20", "13", "22", "0"});
    // The options' default bits: the primitive offset makes maxima inclusive.
    const DrawRun run = RunDrawGame(tmp, draw, "\"shot.png\"");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "shot.png", &img)) << run.result.output;
    EXPECT_TRUE(PngCheck(run.saveDir + "shot.png"));
    ASSERT_EQ(img.width, 128);
    ASSERT_EQ(img.height, 96);
    EXPECT_EQ(img.At(0, 0), 0xFF0000FFu);      // red, alpha forced to 255
    EXPECT_EQ(img.At(63, 95), 0xFF0000FFu);
    EXPECT_EQ(img.At(64, 0), 0xFF00FF00u);
    EXPECT_EQ(img.At(127, 95), 0xFF00FF00u);
    EXPECT_EQ(img.At(10, 20), 0xFFFF0000u);
    EXPECT_EQ(img.At(13, 22), 0xFFFF0000u);
    EXPECT_EQ(img.At(14, 22), 0xFF0000FFu);
    EXPECT_EQ(img.At(13, 23), 0xFF0000FFu);
    EXPECT_EQ(img.At(9, 20), 0xFF0000FFu);
    EXPECT_EQ(img.At(10, 19), 0xFF0000FFu);
}

// A clear with alpha 0 still saves opaque pixels.
TEST(DrawPng, ScreenSaveForcesOpaqueAlpha)
{
    TempFolder tmp;
    const DrawRun run = RunDrawGame(tmp, Fn("draw_clear_alpha", {"16711935", "0.0"}), "\"a.png\"");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "a.png", &img)) << run.result.output;
    EXPECT_EQ(img.At(5, 5), 0xFFFF00FFu);
}

// screen_save_part clips a negative x against w; a folder in the name is made.
TEST(DrawPng, ScreenSavePartClipsAndMakesFolders)
{
    TempFolder tmp;
    const Lines draw = Fn("draw_clear", {"0"}) + Fn("draw_set_colour", {"16777215"}) +
                       Fn("draw_rectangle", {"0", "0", "0", "95", "0"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "",
                                    Fn("screen_save_part", {"\"sub/part.png\"", "-10", "5", "20", "8"}));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "sub/part.png", &img)) << run.result.output;
    EXPECT_EQ(img.width, 10);
    EXPECT_EQ(img.height, 8);
    EXPECT_EQ(img.At(0, 0), 0xFFFFFFFFu);   // the window's left column
    EXPECT_EQ(img.At(1, 0), 0xFF000000u);
}

// File names that leave the save area are refused with a line and write
// nothing; temporary files never remain.
TEST(DrawPng, ScreenSaveRefusesNamesOutsideTheSaveArea)
{
    TempFolder tmp;
    const std::string outside = tmp.Path() + "escaped.png";
    const DrawRun run = RunDrawGame(tmp, Fn("draw_clear", {"0"}), "",
                                    "", Fn("screen_save", {"\"" + outside + "\""}) +
                                            Fn("screen_save", {"\"../escaped.png\""}) +
                                            Fn("screen_save", {"\"a\\\\..\\\\..\\\\escaped.png\""}) +
                                            Fn("screen_save", {"\"ok.png\""}));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "data/escaped.png"));
    EXPECT_TRUE(std::filesystem::exists(run.saveDir + "ok.png"));
    EXPECT_NE(run.result.output.find("Error! not allowing file operation with filename '" + tmp.Path() + "data/escaped.png'."), std::string::npos)
        << run.result.output;
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(run.saveDir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

} // namespace

namespace {

// The colour builtins and the draw state, printed from one Draw event.
TEST(DrawBuiltins, ColourArithmeticAndDrawState)
{
    TempFolder tmp;
    const Lines body =
        Show("make_colour_rgb", {"255", "0", "0"}) + Show("make_colour_rgb", {"256", "0", "0"}) +
        Show("make_color_rgb", {"0", "0", "255"}) + Show("make_colour_hsv", {"255", "255", "255"}) +
        Show("make_colour_hsv", {"0", "255", "255"}) + Show("colour_get_hue", {"255"}) +
        Show("colour_get_hue", {"65280"}) + Show("color_get_saturation", {"0"}) +
        Show("colour_get_red", {"66051"}) + Show("colour_get_green", {"66051"}) + Show("colour_get_blue", {"66051"}) +
        Show("merge_colour", {"0", "255", "0.5"}) + Show("merge_color", {"0", "1", "0.5"}) +
        Fn("draw_set_alpha", {"2"}) + Show("draw_get_alpha", {}) + Fn("draw_set_alpha", {"-1"}) +
        Show("draw_get_alpha", {}) + Fn("draw_set_alpha", {"0.5"}) +
        CallKeep("draw_get_alpha", {}) + Lines{"push.i 255", "mul.i.v", "call.i show_debug_message argc=1", "popz.v"} +
        Fn("draw_set_colour", {"-1"}) + Show("draw_get_colour", {}) +
        Fn("draw_set_circle_precision", {"30"}) + Show("draw_get_circle_precision", {}) +
        Fn("draw_set_circle_precision", {"3"}) + Show("draw_get_circle_precision", {}) +
        Fn("draw_set_circle_precision", {"100"}) + Show("draw_get_circle_precision", {});
    const DrawRun run = RunDrawGame(tmp, body, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // draw_set_alpha(0.5) reads back as 127/255; the colour keeps its low 24 bits.
    const std::vector<std::string> want = {"255", "256", "16711680", "255", "255", "0",   "85",       "0", "3", "2",
                                           "1",   "128", "0",        "1",   "0",   "127", "16777215", "28", "4", "64"};
    const std::vector<std::string> got = run.result.Marks();
    ASSERT_EQ(got.size(), want.size()) << run.result.output;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << "\n" << run.result.output;
}

// draw_getpixel reads the window's frame, so the drawing and the reads run in
// Draw GUI: in Draw the room goes into the application surface.
TEST(DrawBuiltins, GetPixelReadsTheFrame)
{
    TempFolder tmp;
    const Lines body = Fn("draw_clear", {"16777215"}) + Show("draw_getpixel", {"5", "5"}) +
                       Show("draw_getpixel_ext", {"5", "5"}) + Fn("draw_clear", {"255"}) +
                       Fn("draw_set_colour", {"16711680"}) + Fn("draw_rectangle", {"20", "10", "29", "19", "0"}) +
                       Show("draw_getpixel", {"5", "5"}) + Show("draw_getpixel_ext", {"25", "15"}) +
                       Show("draw_getpixel", {"30", "15"}) + Show("draw_getpixel", {"500", "15"});
    const DrawRun run = RunDrawGameIn(64, tmp, body, "", "\"clear\": [35]", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    const std::vector<std::string> want = {"16777215", "4294967295", "255", "4294901760", "255", "0"};
    const std::vector<std::string> got = run.result.Marks();
    ASSERT_GE(got.size(), want.size()) << run.result.output;
    for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << "\n" << run.result.output;
}

// A display that is named but cannot be opened is said on the output before
// the engine falls back to drawing offscreen; the game still runs.
TEST(DrawBuiltins, ADisplayThatCannotBeOpenedIsSaidBeforeDrawingOffscreen)
{
    TempFolder tmp;
    ScopedEnv display("DISPLAY", "qv-no-such-host:97");
    ScopedEnv driver("SDL_VIDEODRIVER", "");
    const DrawRun run = RunDrawGameIn(64, tmp, Fn("draw_clear", {"255"}) + Show("draw_getpixel", {"5", "5"}), "", "",
                                      {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_NE(run.result.output.find("Unable to open the display 'qv-no-such-host:97'"), std::string::npos)
        << run.result.output;
    EXPECT_EQ(run.result.Marks(), std::vector<std::string>({"255"})) << run.result.output;
}

// Shapes on the GPU: exact pixels for axis-aligned fills, within 1 for
// circles, lines and blends; the primitive offset moves the far edge.
TEST(DrawBuiltins, ShapesInTheSavedFrame)
{
    TempFolder tmp;
    const Lines body =
        Fn("draw_clear", {"0"}) + Fn("draw_set_colour", {"16777215"}) +
        Fn("draw_circle", {"30", "30", "10", "0"}) + Fn("draw_line", {"60", "10.5", "100", "10.5"}) +
        Fn("draw_set_alpha", {"0.5"}) + Fn("draw_rectangle", {"60", "40", "79", "59", "0"}) +
        Fn("draw_set_alpha", {"1"}) +
        Fn("draw_rectangle_colour", {"90.5", "40.5", "99.5", "49.5", "255", "255", "255", "255", "1"}) +
        Fn("draw_healthbar", {"0", "80", "99", "89", "150", "0", "255", "65280", "0", "0", "0"});
    const DrawRun run = RunDrawGame(tmp, body, "\"shapes.png\"", "\"clear\": [35]");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "shapes.png", &img)) << run.result.output;
    const uint32_t white = 0xFFFFFFFFu, black = 0xFF000000u;
    // Circle: centre and inner points lit, points beyond the radius dark.
    for (auto p : {std::pair{30, 30}, {22, 30}, {37, 30}, {30, 22}, {30, 37}})
        EXPECT_LE(ChannelDistance(img.At(p.first, p.second), white), 1) << p.first << "," << p.second;
    for (auto p : {std::pair{30, 18}, {42, 30}, {18, 30}, {30, 42}, {38, 38}})
        EXPECT_EQ(img.At(p.first, p.second), black) << p.first << "," << p.second;
    // Line along row 10.
    EXPECT_LE(ChannelDistance(img.At(80, 10), white), 1);
    EXPECT_EQ(img.At(80, 12), black);
    // Half-alpha white over black.
    EXPECT_LE(ChannelDistance(img.At(70, 50), 0xFF7F7F7Fu), 1) << std::hex << img.At(70, 50);
    EXPECT_EQ(img.At(80, 50), black);
    // Outline along pixel centres: the border lit in red, the inside dark,
    // all four corners lit.
    for (auto p : {std::pair{90, 40}, {99, 40}, {99, 49}, {90, 49}, {95, 40}, {90, 45}})
        EXPECT_EQ(img.At(p.first, p.second), 0xFF0000FFu) << p.first << "," << p.second;
    EXPECT_EQ(img.At(95, 45), black);
    // Health bar at 150: full length in the maximum colour (no offset: x 0..98).
    EXPECT_EQ(img.At(0, 80), 0xFF00FF00u);
    EXPECT_EQ(img.At(98, 88), 0xFF00FF00u);
    EXPECT_EQ(img.At(99, 85), black);
}

// With the offset (the options' default bits), a filled rectangle from
// (0, 0) to (10, 10) covers pixels 0..10; without it 0..9.
TEST(DrawBuiltins, PrimitiveOffsetFollowsTheOptions)
{
    TempFolder tmp;
    const Lines body = Fn("draw_clear", {"0"}) + Fn("draw_set_colour", {"16777215"}) +
                       Fn("draw_rectangle", {"0", "0", "10", "10", "0"});
    const DrawRun with = RunDrawGame(tmp, body, "\"with.png\"");
    ASSERT_EQ(with.result.exitCode, 0) << with.result.output;
    const DrawRun without = RunDrawGame(tmp, body, "\"without.png\"", "\"clear\": [35]");
    ASSERT_EQ(without.result.exitCode, 0) << without.result.output;
    Image a, b;
    ASSERT_TRUE(ReadPng(with.saveDir + "with.png", &a));
    ASSERT_TRUE(ReadPng(without.saveDir + "without.png", &b));
    EXPECT_EQ(a.At(10, 10), 0xFFFFFFFFu);
    EXPECT_EQ(a.At(11, 11), 0xFF000000u);
    EXPECT_EQ(b.At(9, 9), 0xFFFFFFFFu);
    EXPECT_EQ(b.At(10, 10), 0xFF000000u);
    EXPECT_EQ(b.At(0, 0), 0xFFFFFFFFu);
}

// Script errors of the draw builtins: each ends the game with its text.
TEST(DrawBuiltins, ErrorTexts)
{
    struct Case {
        Lines call;
        std::string text;
    } cases[] = {
        {Fn("draw_clear_ext", {"255"}), "draw_clear_ext() - argument alpha must be specified if argument col is not undefined"},
        // draw_clear_ext(undefined, 0.5): draw_set_colour's result is undefined.
        {Push("0.5") + CallKeep("draw_set_colour", {"0"}) + Lines{"call.i draw_clear_ext argc=2", "popz.v"},
         "draw_clear_ext() - argument col must be specified if argument alpha is not undefined"},
        {Fn("draw_path", {"0", "0", "0", "0"}), "Trying to drawn non-existing path."},
        {Fn("draw_primitive_begin_texture", {"4", "20000"}), "Illegal texture supplied."},
    };
    for (const Case& c : cases) {
        TempFolder tmp;
        const DrawRun run = RunDrawGame(tmp, c.call + Print("@after"), "", "", {}, 1);
        EXPECT_EQ(run.result.exitCode, 1) << run.result.output;
        EXPECT_NE(run.result.output.find(c.text), std::string::npos) << run.result.output;
        EXPECT_EQ(run.result.output.find("@after"), std::string::npos) << run.result.output;
    }
    // No arguments, or only depth: nothing reported.
    TempFolder tmp;
    const Lines undef = CallKeep("draw_set_colour", {"0"});
    const Lines ok = Fn("draw_clear_ext", {}) + Push("1.0") + undef + undef +
                     Lines{"call.i draw_clear_ext argc=3", "popz.v"} + Print("@after");
    const DrawRun run = RunDrawGame(tmp, ok, "", "", {}, 1);
    EXPECT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_TRUE(run.result.Has("@after")) << run.result.output;
}

// draw_enable_drawevent(false) stops the Draw events from the next frame.
TEST(DrawBuiltins, DrawEventSwitch)
{
    TempFolder tmp;
    const Lines body = Print("@drawn") + Fn("draw_enable_drawevent", {"0"});
    // The game would end in its second Draw event; with draws off it runs on,
    // so it is ended from a step event after a few frames.
    const std::string object =
        "{\"name\": \"obj\", \"events\": [" + Event(0, 0, SetInt("self.n", 0)) + "," + Event(8, 0, body) + "," +
        Event(3, 0, Inc("self.n") + IfAtLeast("self.n", 4, Call("game_end", {}))) + "]}";
    const std::string game = "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], "
                             "\"width\": 32, \"height\": 32}, \"objects\": [" + object +
                             "], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    size_t drawn = 0;
    for (const std::string& m : r.Marks()) drawn += m == "@drawn";
    EXPECT_EQ(drawn, 1u) << r.output;
}

} // namespace

namespace {

// The options' "@@DrawColour" is the starting draw colour, and a restart
// starts from it again at full alpha whatever the game set.
TEST(DrawBuiltins, StartingDrawColourAndRestart)
{
    const Lines body = Show("draw_get_colour", {}) + CallKeep("draw_get_alpha", {}) +
                       Lines{"push.i 255", "mul.i.v", "call.i show_debug_message argc=1", "popz.v"} +
                       Fn("draw_set_colour", {"123"}) + Fn("draw_set_alpha", {"0.2"}) + Inc("global.runs") +
                       IfAtLeast("global.runs", 2, Call("game_end", {}) + Lines{"exit.i"}) + Call("game_restart", {});
    const std::string object = "{\"name\": \"obj\", \"events\": [" + Event(8, 0, body) + "]}";
    const std::string game =
        "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], \"width\": 32, "
        "\"height\": 32}, \"options\": {\"constants\": {\"@@DrawColour\": \"4278190335\"}}, \"code\": [{\"name\": "
        "\"init\", \"asm\": " + Asm(SetInt("global.runs", 0)) + "}], \"globalInit\": [\"init\"], \"objects\": [" +
        object + "], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> want = {"255", "255", "255", "255"};
    EXPECT_EQ(r.Marks(), want) << r.output;
}

// Shape vertex streams on the recording device, one shape per frame so
// that each draw call is one shape.
TEST(DrawBuiltins, ShapeVerticesOnTheRecordingDevice)
{
    TempFolder tmp;
    const std::string record = tmp.Path() + "calls.txt";
    ScopedEnv device("QV_GFX_DEVICE", "recording");
    ScopedEnv file("QV_GFX_RECORD", record);
    const Lines body = Fn("draw_circle", {"20", "20", "8", "0"}) + Fn("draw_circle", {"20", "20", "8", "1"}) +
                       Fn("draw_rectangle", {"1", "1", "9", "9", "1"}) + Fn("draw_rectangle", {"1", "1", "9", "9", "0"});
    const DrawRun run = RunDrawGame(tmp, body, "", "", {}, 1);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    std::ifstream in(record);
    std::vector<std::string> draws;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Draw ", 0) == 0) draws.push_back(line.substr(0, line.find(" vb=")));
    // Filled circle, outline circle (16-byte), outline rectangle strip and
    // corner points, filled rectangle (24-byte), then the frame's present quad.
    ASSERT_GE(draws.size(), 5u) << run.result.output;
    EXPECT_EQ(draws[0], "Draw 72 first=0 topology=4");
    EXPECT_EQ(draws[1].substr(0, 8), "Draw 25 ");
    EXPECT_EQ(draws[1].substr(draws[1].size() - 10), "topology=3");
    EXPECT_EQ(draws[2].substr(0, 7), "Draw 5 ");
    EXPECT_EQ(draws[3].substr(0, 7), "Draw 4 ");
    EXPECT_EQ(draws[3].substr(draws[3].size() - 10), "topology=1");
    EXPECT_EQ(draws[4].substr(0, 7), "Draw 6 ");
}

} // namespace

namespace {

// Every numeric draw builtin called with values a script can make: NaN,
// infinities, huge and extreme numbers. The game goes on, draws whatever
// that makes and saves its frame; nothing reads or writes out of bounds.
TEST(DrawBuiltins, HostileNumbers)
{
    const std::vector<std::pair<std::string, int>> builtins = {
        {"draw_getpixel", 2}, {"draw_getpixel_ext", 2}, {"draw_set_colour", 1}, {"draw_set_alpha", 1},
        {"make_colour_rgb", 3}, {"make_colour_hsv", 3}, {"colour_get_hue", 1}, {"merge_colour", 3},
        {"draw_clear_alpha", 2}, {"draw_clear_depth", 1}, {"draw_clear_stencil", 1}, {"draw_point", 2},
        {"draw_line", 4}, {"draw_line_width", 5}, {"draw_rectangle", 5}, {"draw_roundrect", 5},
        {"draw_roundrect_ext", 7}, {"draw_triangle", 7}, {"draw_circle", 4}, {"draw_ellipse", 5},
        {"draw_arrow", 5}, {"draw_button", 5}, {"draw_healthbar", 11}, {"draw_point_colour", 3},
        {"draw_line_colour", 6}, {"draw_line_width_colour", 7}, {"draw_rectangle_colour", 9},
        {"draw_roundrect_colour", 7}, {"draw_roundrect_colour_ext", 9}, {"draw_triangle_colour", 10},
        {"draw_circle_colour", 6}, {"draw_ellipse_colour", 7}, {"draw_set_circle_precision", 1},
        {"draw_primitive_begin", 1}, {"draw_vertex", 2}, {"draw_vertex_colour", 4}, {"draw_vertex_texture", 4},
        {"draw_vertex_texture_colour", 6}, {"draw_primitive_end", 0}};
    for (const std::string value : {"nan", "inf", "-inf", "1e30", "-2147483648", "2147483647"}) {
        Lines body;
        for (const auto& [name, count] : builtins) body = body + Fn(name, std::vector<std::string>(size_t(count), value));
        body = body + Fn("screen_save_part", {"\"p.png\"", value, value, value, value});
        TempFolder tmp;
        const DrawRun run = RunDrawGame(tmp, body, "\"s.png\"", "", {}, 1);
        EXPECT_EQ(run.result.exitCode, 0) << value << "\n" << run.result.output;
        EXPECT_EQ(run.result.output.find("runtime error"), std::string::npos) << value << "\n" << run.result.output;
        EXPECT_EQ(run.result.output.find("Sanitizer"), std::string::npos) << value << "\n" << run.result.output;
        EXPECT_TRUE(std::filesystem::exists(run.saveDir + "s.png")) << value;
    }
}

} // namespace
