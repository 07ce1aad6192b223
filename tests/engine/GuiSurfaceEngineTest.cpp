// The GUI size and application-surface builtins in running games: readings
// printed by the game, and where the room and GUI land in the saved window.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | b << 16 | g << 8 | r; }

std::string Hex(uint32_t rgba)
{
    char t[12];
    snprintf(t, sizeof t, "%02x%02x%02x%02x ", rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, rgba >> 24);
    return t;
}

std::string Sprite(const std::string& name, int w, int h, const std::function<uint32_t(int, int)>& px)
{
    std::string hex;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) hex += Hex(px(x, y));
    return "{\"name\": \"" + name + "\", \"frames\": [{\"rgba\": \"" + hex + "\", \"width\": " + std::to_string(w) +
           ", \"height\": " + std::to_string(h) + "}]}";
}
std::string Solid(const std::string& name, int w, int h, uint32_t c)
{
    return Sprite(name, w, h, [c](int, int) { return c; });
}

bool In(int x, int y, int x0, int y0, int w, int h) { return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h; }

void Compare(const Image& img, int w, int h, const std::function<uint32_t(int, int)>& want, const std::string& what)
{
    ComparePixels(img, w, h, want, what);
}

struct Game {
    int windowW = 128, windowH = 96;
    bool keepAspect = false;
    std::string sprites;
    std::string objects;
    int roomW = 64, roomH = 48;
};

const uint32_t kWindowColour = Rgb(30, 60, 90);

// One room with the controller's instance on an instance layer above a
// sprite layer ("QvThings": sprite 0 at the room's origin).
RunResult RunQv(const TempFolder& tmp, const std::string& name, const Game& g)
{
    const std::string room = "{\"name\": \"qv_room\", \"width\": " + std::to_string(g.roomW) + ", \"height\": " +
                             std::to_string(g.roomH) +
                             R"(, "instances": [{"object": "QvCtl", "id": 100001}],
        "layers": [{"name": "QvFront", "id": 1, "depth": -100, "kind": "instances", "instances": [100001]},
                   {"name": "QvThings", "id": 2, "depth": 0, "kind": "assets", "sprites": [{"sprite": 0, "x": 0, "y": 0}]}]})";
    const std::string game = "{\"general\": {\"projectName\": \"" + name + "\", \"speed\": 1000, \"width\": " +
                             std::to_string(g.windowW) + ", \"height\": " + std::to_string(g.windowH) +
                             (g.keepAspect ? ", \"infoFlags\": 16" : "") + ", \"roomOrder\": [0]}, \"options\": " +
                             "{\"windowColour\": " + std::to_string(kWindowColour & 0xFFFFFFu) + "}, \"sprites\": [" +
                             g.sprites + "], \"objects\": [" + g.objects + "], \"rooms\": [" + room + "]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    return RunEngine({"-game", WriteGame(game)});
}

// The controller: Create runs `create`; the event (8, `event`) counts frames
// and runs `perFrame[n - 1]` in frame n; after the last one the game ends.
// `more` adds events.
std::string Controller(const Lines& create, int event, const std::vector<Lines>& perFrame, const std::string& more = "")
{
    Lines body = Inc("self.n");
    for (size_t i = 0; i < perFrame.size(); ++i) {
        Lines step = perFrame[i];
        if (i + 1 == perFrame.size()) step = step + Call("game_end", {});
        body = body + Lines{"push.v self.n", "push.i " + std::to_string(i + 1), "set.i.v imm=0x300",
                            "bf skip" + std::to_string(i)} +
               step + Lines{"skip" + std::to_string(i) + ":"};
    }
    return "{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, SetInt("self.n", 0) + create) + "," +
           Event(8, event, body) + (more.empty() ? "" : "," + more) + "]}";
}

} // namespace

// What the readers answer: the GUI size follows the application surface until
// it is set, the maximised GUI divides the window by its scales (0 counts as
// 1, (-1, -1) leaves 1), and hostile numbers neither crash the reader nor the
// GUI pass that keeps drawing with them for another frame.
TEST(GuiSurfaceEngine, GuiSizeAndSurfaceReadings)
{
    Game g;
    g.sprites = Solid("QvFill", 64, 48, Rgb(60, 60, 60)) + "," + Solid("QvMark", 4, 4, Rgb(230, 230, 230));
    const Lines size = ShowV("display_get_gui_width", {}) + ShowV("display_get_gui_height", {});
    const Lines frame1 =
        ShowV("application_surface_is_enabled", {}) + ShowV("application_surface_is_draw_enabled", {}) + size +
        ShowV("display_set_gui_size", {"320", "240"}) + size + FnV("display_set_gui_maximise", {"2", "2"}) + size +
        FnV("display_set_gui_maximize", {"-1", "-1"}) + size + FnV("display_set_gui_maximise", {"0", "0"}) + size +
        FnV("display_set_gui_maximise", {"3"}) + size + FnV("display_set_gui_maximise", {"-1"}) + size +
        FnV("display_set_gui_maximise", {}) + size + FnV("display_set_gui_size", {"-1", "-1"}) + size +
        ShowV("application_get_position", {}) + FnV("application_surface_draw_enable", {"0.4"}) +
        ShowV("application_surface_is_draw_enabled", {}) + FnV("application_surface_draw_enable", {"0.6"}) +
        ShowV("application_surface_is_draw_enabled", {}) + Print("@hostile") +
        FnV("display_set_gui_size", {"nan", "1e300"}) + size +
        FnV("display_set_gui_maximise", {"nan", "1e-30", "nan", "-1e30"}) + ShowV("display_get_gui_width", {}) +
        FnV("draw_sprite", {"1", "0", "10", "10"});
    g.objects = Controller(FnV("surface_resize", {"builtin.application_surface", "40", "30"}), 64,
                           {frame1, FnV("draw_sprite", {"1", "0", "10", "10"}) +
                                        FnV("display_set_gui_maximise", {"1e30", "1e30", "inf", "-inf"}) +
                                        FnV("draw_sprite", {"1", "0", "10", "10"}) + Print("@done")});
    TempFolder tmp;
    const RunResult r = RunQv(tmp, "QvGuiReadings", g);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> want = {
        "1", "1",          // surface requested, drawn automatically
        "40", "30",        // follows the 40 x 30 application surface
        "0", "320", "240", // set size answers 0
        "64", "48",        // maximised 2, 2 in the 128 x 96 window
        "128", "96",       // (-1, -1): scales 1
        "128", "96",       // scale 0 counts as 1
        "42", "96",        // x scale 3 alone
        "-128", "96",      // one -1 is a scale
        "128", "96",       // no arguments
        "40", "30",        // a set size of -1 follows the surface again
        "[ 0,0,128,96 ]",  // no keep-aspect: the whole window
        "0", "1",          // draw enable: flag > 0.5
        "@hostile", "0", "0", "128", "@done"};
    const std::vector<std::string> got = MainLines(r.output);
    ASSERT_GE(got.size(), want.size()) << r.output;
    for (size_t i = 0; i + 1 < want.size(); ++i) EXPECT_EQ(got[i], want[i]) << i << "\n" << r.output;
    EXPECT_EQ(got.back(), "@done") << r.output;
}

// application_get_position: the letterboxed rectangle with keep-aspect and the
// surface in use (rounding to nearest, ties to even: 62.5 gives 62), else the
// whole window.
TEST(GuiSurfaceEngine, ApplicationPositionWithKeepAspectBars)
{
    struct Case {
        int w, h;
        bool keepAspect;
        int sw, sh;
        bool surfaceOff;
        std::string want;
    };
    const Case cases[] = {
        {1920, 1080, true, 640, 480, false, "[ 240,0,1680,1080 ]"},
        {100, 200, true, 40, 30, false, "[ 0,62,100,137 ]"},
        {100, 200, false, 40, 30, false, "[ 0,0,100,200 ]"},
        {100, 200, true, 40, 30, true, "[ 0,0,100,200 ]"},
    };
    for (const Case& c : cases) {
        Game g;
        g.windowW = c.w, g.windowH = c.h, g.keepAspect = c.keepAspect;
        g.roomW = c.sw, g.roomH = c.sh;
        g.sprites = Solid("QvFill", 4, 4, Rgb(60, 60, 60));
        Lines create = FnV("surface_resize", {"builtin.application_surface", std::to_string(c.sw), std::to_string(c.sh)});
        if (c.surfaceOff) create = create + FnV("application_surface_enable", {"0"});
        g.objects = Controller(create, 64, {{}, ShowV("application_get_position", {})});
        TempFolder tmp;
        const RunResult r = RunQv(tmp, "QvAppPosition", g);
        ASSERT_EQ(r.exitCode, 0) << r.output;
        const std::vector<std::string> got = MainLines(r.output);
        ASSERT_EQ(got.size(), 1u) << r.output;
        EXPECT_EQ(got[0], c.want) << c.w << " x " << c.h << " keep " << c.keepAspect << " off " << c.surfaceOff;
    }
}

// With the application surface off the room is drawn straight into the window:
// the Draw event's target is the window and keep-aspect has no surface to
// letterbox, so the 40 x 30 room fills the 160 x 90 window. Turned on again, the
// surface comes back at the 40 x 30 it had when it was turned off, and
// application_get_position names the area between the bars it is drawn in.
TEST(GuiSurfaceEngine, SurfaceOffDrawsStraightToTheWindowAndComesBackAtItsSize)
{
    const uint32_t A = Rgb(200, 40, 40), B = Rgb(40, 200, 40), C = Rgb(40, 40, 200), D = Rgb(200, 200, 40);
    auto quad = [=](int x, int y) { return y < 15 ? (x < 20 ? A : B) : (x < 20 ? C : D); };
    Game g;
    g.windowW = 160, g.windowH = 90, g.keepAspect = true, g.roomW = 40, g.roomH = 30;
    g.sprites = Sprite("QvQuads", 40, 30, quad);
    const Lines width = ShowV("surface_get_width", {"builtin.application_surface"});
    auto saveAs = [](const std::string& f) { return FnV("screen_save_part", {"\"" + f + "\"", "0", "0", "160", "90"}); };
    // The Draw event prints whether it draws straight into the window.
    const Lines drawTarget = CallV("surface_get_target", {}) +
                             Lines{"push.i -1", "set.i.v imm=0x300", "conv.b.v", "call.i show_debug_message argc=1", "popz.v"};
    g.objects = Controller(FnV("surface_resize", {"builtin.application_surface", "40", "30"}), 75,
                           {width + FnV("application_surface_enable", {"0"}) + ShowV("application_surface_is_enabled", {}),
                            Print("@off") + width + saveAs("off.png") + FnV("application_surface_enable", {"1"}),
                            Print("@on") + width + ShowV("application_get_position", {}) + saveAs("on.png")},
                           Event(8, 0, drawTarget));
    TempFolder tmp;
    const RunResult r = RunQv(tmp, "QvSurfaceOff", g);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> want = {"0", "40", "0", "1", "@off", "160", "0", "@on", "40", "[ 20,0,140,90 ]"};
    EXPECT_EQ(MainLines(r.output), want) << r.output;
    Compare(LoadSaved(tmp, "QvSurfaceOff", "off.png"), 160, 90, [&](int x, int y) { return quad(x / 4, y / 3); }, "off");
    Compare(LoadSaved(tmp, "QvSurfaceOff", "on.png"), 160, 90,
            [&](int x, int y) { return x < 20 || x >= 140 ? kWindowColour : quad((x - 20) / 3, y / 3); }, "on");
}

// With the automatic draw off the application surface is not copied into the
// window: the game draws it itself, at half size in the bottom-right quarter
// in the post-draw event; the rest of the window keeps the window colour.
TEST(GuiSurfaceEngine, DrawEnableOffLeavesTheCopyToTheGame)
{
    const uint32_t P = Rgb(40, 80, 160), Q = Rgb(200, 120, 40);
    auto room = [=](int x, int y) { return (x < 32) == (y < 24) ? P : Q; };
    Game g;
    g.sprites = Sprite("QvChecks", 64, 48, room);
    const Lines post = FnV("draw_surface_ext", {"builtin.application_surface", "64", "48", "0.5", "0.5", "0", "16777215", "1"});
    g.objects = Controller(FnV("application_surface_draw_enable", {"0"}), 75,
                           {{}, ShowV("application_surface_is_draw_enabled", {}) + FnV("screen_save", {"\"f.png\""})},
                           Event(8, 77, post));
    TempFolder tmp;
    const RunResult r = RunQv(tmp, "QvDrawEnable", g);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(MainLines(r.output), std::vector<std::string>{"0"}) << r.output;
    // The 128 x 96 surface holds the 64 x 48 room at scale 2; half of it is 1:1.
    Compare(LoadSaved(tmp, "QvDrawEnable", "f.png"), 128, 96,
            [&](int x, int y) { return x >= 64 && y >= 48 ? room(x - 64, y - 48) : kWindowColour; }, "window");
}

// Where a 4 x 4 GUI sprite drawn at (10, 10) lands in the window: scaled by a
// set GUI size, by the maximised GUI's scales and offsets, fitted to the
// letterboxed area with keep-aspect unless maximised, and moved at once by a
// size set in the middle of the GUI pass.
TEST(GuiSurfaceEngine, GuiSpritePlacement)
{
    const uint32_t F = Rgb(60, 60, 60), E = Rgb(230, 230, 230);
    struct Rect {
        int x, y, w, h;
    };
    struct Case {
        std::string what;
        bool keepAspect;
        Lines create, gui;
        std::vector<Rect> marks;
    };
    const Lines mark = FnV("draw_sprite", {"1", "0", "10", "10"});
    const std::vector<Case> cases = {
        {"size 64 x 48", false, FnV("display_set_gui_size", {"64", "48"}), mark, {{20, 20, 8, 8}}},
        {"maximise 2, 2, 30, 10", false, FnV("display_set_gui_maximise", {"2", "2", "30", "10"}), mark, {{50, 30, 8, 8}}},
        {"maximise 2, 2", false, FnV("display_set_gui_maximise", {"2", "2"}), mark, {{20, 20, 8, 8}}},
        {"keep-aspect, size 80 x 60", true, FnV("display_set_gui_size", {"80", "60"}), mark, {{35, 15, 6, 6}}},
        {"keep-aspect, maximised", true, FnV("display_set_gui_maximise", {}), mark, {{10, 10, 4, 4}}},
        {"size set during the GUI pass", false, {},
         FnV("display_set_gui_size", {"-1", "-1"}) + mark + FnV("display_set_gui_size", {"64", "48"}) +
             FnV("draw_sprite", {"1", "0", "40", "30"}),
         {{10, 10, 4, 4}, {80, 60, 8, 8}}},
    };
    for (const Case& c : cases) {
        Game g;
        g.keepAspect = c.keepAspect;
        if (c.keepAspect) g.windowW = 160, g.windowH = 90, g.roomW = 40, g.roomH = 30;
        g.sprites = Solid("QvFill", g.roomW, g.roomH, F) + "," + Solid("QvMark", 4, 4, E);
        Lines create = c.create;
        if (c.keepAspect) create = create + FnV("surface_resize", {"builtin.application_surface", "40", "30"});
        g.objects = Controller(create, 75,
                               {{}, FnV("screen_save_part", {"\"f.png\"", "0", "0", std::to_string(g.windowW),
                                                             std::to_string(g.windowH)})},
                               Event(8, 64, c.gui));
        TempFolder tmp;
        const RunResult r = RunQv(tmp, "QvGuiPlace", g);
        ASSERT_EQ(r.exitCode, 0) << c.what << "\n" << r.output;
        const bool bars = c.keepAspect;
        Compare(LoadSaved(tmp, "QvGuiPlace", "f.png"), g.windowW, g.windowH,
                [&](int x, int y) {
                    for (const Rect& m : c.marks)
                        if (In(x, y, m.x, m.y, m.w, m.h)) return E;
                    return bars && (x < 20 || x >= 140) ? kWindowColour : F;
                },
                c.what);
    }
}
