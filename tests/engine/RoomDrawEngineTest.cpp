// The frame-level room drawing in running games: a view drawn into a
// surface, view-space and GUI-pass layers, the cursor sprite, and the room
// layers a room change keeps or drops.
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
constexpr uint32_t kBlack = 0xFF000000u;

std::string Hex(uint32_t rgba)
{
    char t[12];
    snprintf(t, sizeof t, "%02x%02x%02x%02x ", rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, rgba >> 24);
    return t;
}

std::string SpriteJson(const std::string& name, int w, int h, const std::vector<std::function<uint32_t(int, int)>>& frames)
{
    std::string out = "{\"name\": \"" + name + "\", \"frames\": [";
    for (size_t f = 0; f < frames.size(); ++f) {
        std::string hex;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) hex += Hex(frames[f](x, y));
        out += std::string(f ? "," : "") + "{\"rgba\": \"" + hex + "\", \"width\": " + std::to_string(w) +
               ", \"height\": " + std::to_string(h) + "}";
    }
    return out + "]}";
}
std::string Solid(const std::string& name, int w, int h, uint32_t c)
{
    return SpriteJson(name, w, h, {[c](int, int) { return c; }});
}

// builtin = value (one argument as PushV pushes it).
Lines SetBuiltin(const std::string& name, const std::string& value) { return PushV(value) + Lines{"pop.v.v builtin." + name}; }

bool In(int x, int y, int x0, int y0, int w, int h) { return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h; }

void Compare(const Image& img, int w, int h, const std::function<uint32_t(int, int)>& want,
             const std::vector<std::pair<int, int>>& exact, int margin = 1)
{
    ComparePixels(img, w, h, want, "", exact, margin);
}

struct Game {
    std::string general = "";      // extra members of "general"
    std::string sprites, objects, rooms;
    std::string members = "";      // extra top-level members
};

RunResult RunGame(const TempFolder& tmp, const std::string& name, const Game& g)
{
    const std::string game = "{\"general\": {\"projectName\": \"" + name + "\", \"speed\": 1000" + g.general +
                             "}, \"sprites\": [" + g.sprites + "], \"objects\": [" + g.objects + "], \"rooms\": [" +
                             g.rooms + "]" + (g.members.empty() ? "" : ", " + g.members) + "}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    return RunEngine({"-game", WriteGame(game)});
}

// An object whose Create event runs `create` and whose event (8, `event`)
// counts the frames and, in frame `frames`, runs `atEnd` and ends the game.
std::string Controller(const std::string& name, const Lines& create, int event, int frames, const Lines& atEnd,
                       const std::string& moreEvents = "")
{
    return "{\"name\": \"" + name + "\", \"events\": [" + Event(0, 0, SetInt("self.n", 0) + create) + "," +
           Event(8, event, Inc("self.n") + IfAtLeast("self.n", frames, atEnd + Call("game_end", {}))) +
           (moreEvents.empty() ? "" : "," + moreEvents) + "]}";
}

} // namespace

// Two views: view 0 draws into a surface (view_surface_id) at the surface's
// full size although its port is tiny, view 1 through its port into the
// application surface. The GUI draws the view surface at the top left.
TEST(RoomDrawEngine, AViewDrawnIntoASurfaceAndAViewThroughItsPort)
{
    const uint32_t P = Rgb(40, 80, 160), Q = Rgb(200, 120, 40), S = Rgb(90, 160, 90), T = Rgb(160, 40, 140);
    auto pattern = [=](int x, int y) { return ((x >> 2) & 1) ? (((y >> 2) & 1) ? P : Q) : (((y >> 2) & 1) ? S : T); };
    Game g;
    g.general = ", \"width\": 64, \"height\": 48, \"roomOrder\": [0]";
    g.sprites = SpriteJson("QvCheck", 8, 8, {pattern}) + "," + Solid("QvGreen", 4, 4, Rgb(0, 200, 0));
    const Lines create = SetV("self.s", "surface_create", {"32", "24"}) +
                         Lines{"push.v self.s", "push.i 0", "pop.v.v builtin.view_surface_id index"};
    g.objects = Controller("QvCtl", create, 75, 2, FnV("screen_save", {"\"f.png\""}),
                           Event(8, 64, FnV("draw_surface", {"self.s", "0", "0"})));
    g.rooms = R"({"name": "qv_room", "width": 64, "height": 48, "enableViews": true, "clearViewportBackground": true,
        "views": [{"visible": true, "xview": 0, "yview": 0, "wview": 32, "hview": 24,
                   "xport": 0, "yport": 0, "wport": 8, "hport": 6},
                  {"visible": true, "xview": 16, "yview": 12, "wview": 32, "hview": 24,
                   "xport": 32, "yport": 24, "wport": 32, "hport": 24}],
        "instances": [{"object": "QvCtl", "id": 100001}],
        "layers": [{"name": "QvFront", "id": 1, "depth": -100, "kind": "instances", "instances": [100001]},
                   {"name": "QvThings", "id": 2, "depth": 0, "kind": "assets", "sprites": [{"sprite": 1, "x": 20, "y": 16}]},
                   {"name": "QvBack", "id": 3, "depth": 100, "kind": "background",
                    "background": {"sprite": 0, "htiled": 1, "vtiled": 1}}]})";
    TempFolder tmp;
    const RunResult r = RunGame(tmp, "QvViewSurface", g);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto room = [&](int x, int y) { return In(x, y, 20, 16, 4, 4) ? Rgb(0, 200, 0) : pattern(x & 7, y & 7); };
    auto want = [&](int x, int y) {
        if (x < 32 && y < 24) return room(x, y);              // the surface, 1:1
        if (x >= 32 && y >= 24) return room(x - 16, y - 12);  // view 1's port
        return kBlack;                                        // cleared, never drawn
    };
    Compare(LoadSaved(tmp, "QvViewSurface", "f.png"), 64, 48, want, {{1, 1}, {5, 1}, {21, 17}, {33, 25}, {37, 29}, {6, 30}, {40, 6}});
}

// Layers made at run time by name: a "gui_layer" (type 2) is drawn in every
// view in view space, so its element sits at the same place in both ports; a
// "gui_gui_layer" (type 4) is drawn once, in the GUI pass, in window pixels.
TEST(RoomDrawEngine, ViewSpaceAndGuiPassLayers)
{
    const uint32_t F = Rgb(60, 60, 60), Y = Rgb(230, 230, 0), C = Rgb(0, 200, 220), M = Rgb(200, 0, 200);
    Game g;
    g.general = ", \"width\": 128, \"height\": 96, \"roomOrder\": [0]";
    g.sprites = Solid("QvYellow", 8, 8, Y) + "," + Solid("QvCyan", 8, 8, C) + "," + Solid("QvMagenta", 8, 8, M);
    const Lines create = SetV("self.a", "layer_create", {"-50", "\"qv_gui_layer\""}) +
                         SetV("self.b", "layer_create", {"-60", "\"qv_gui_gui_layer\""}) +
                         ShowV("layer_get_type", {"self.a"}) + ShowV("layer_get_type", {"self.b"}) +
                         FnV("layer_sprite_create", {"self.a", "4", "4", "0"}) +
                         FnV("layer_sprite_create", {"self.b", "100", "70", "1"});
    g.objects = Controller("QvCtl", create, 75, 2, FnV("screen_save", {"\"f.png\""}));
    g.rooms = R"({"name": "qv_room", "width": 128, "height": 96, "enableViews": true,
        "views": [{"visible": true, "xview": 0, "yview": 0, "wview": 32, "hview": 48,
                   "xport": 0, "yport": 0, "wport": 64, "hport": 96},
                  {"visible": true, "xview": 96, "yview": 0, "wview": 32, "hview": 48,
                   "xport": 64, "yport": 0, "wport": 64, "hport": 96}],
        "instances": [{"object": "QvCtl", "id": 100001}],
        "layers": [{"name": "QvFront", "id": 1, "depth": -100, "kind": "instances", "instances": [100001]},
                   {"name": "QvThings", "id": 2, "depth": 0, "kind": "assets", "sprites": [{"sprite": 2, "x": 8, "y": 28}]},
                   {"name": "QvBack", "id": 3, "depth": 100, "kind": "background",
                    "background": {"colour": )" + std::to_string(F) + "}}]}";
    TempFolder tmp;
    const RunResult r = RunGame(tmp, "QvLayerTypes", g);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_NE(r.output.find("2\n4\n"), std::string::npos) << r.output;
    auto want = [&](int x, int y) {
        if (In(x, y, 100, 70, 8, 8)) return C;                       // GUI pass, 1:1
        if (In(x, y, 8, 8, 16, 16) || In(x, y, 72, 8, 16, 16)) return Y; // view space, scaled 2
        if (In(x, y, 16, 56, 16, 16)) return M;                      // room space, view 0 only
        return F;
    };
    Compare(LoadSaved(tmp, "QvLayerTypes", "f.png"), 128, 96, want, {{9, 9}, {23, 23}, {73, 9}, {87, 23}, {101, 71}, {107, 77}, {20, 60}, {80, 60}});
}

// Room start: an instance element whose instance the room never made is
// dropped (the layer keeps the one that exists). Room change: a view-space
// layer made in the first room is carried into the next at its depth, a
// room layer made there is not.
TEST(RoomDrawEngine, RoomStartDropsMissingInstancesAndCarriesUiLayers)
{
    Game g;
    g.general = ", \"roomOrder\": [0, 1]";
    const Lines count = CallV("layer_get_id", {"\"QvInst\""}) +
                        Lines{"call.i layer_get_all_elements argc=1", "call.i array_length argc=1",
                              "call.i show_debug_message argc=1", "popz.v"};
    const std::string first =
        "{\"name\": \"QvFirst\", \"events\": [" +
        Event(0, 0, FnV("layer_create", {"-10", "\"qv_gui_layer\""}) + FnV("layer_create", {"5", "\"QvPlain\""})) + "," +
        Event(3, 0, Print("self.count") + count + FnV("room_goto_next", {})) + "]}";
    const Lines gui = CallV("layer_get_id", {"\"qv_gui_layer\""});
    const std::string second =
        "{\"name\": \"QvSecond\", \"events\": [" +
        Event(3, 0, Print("self.carried") + gui + Lines{"call.i layer_get_type argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                        gui + Lines{"call.i layer_get_depth argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                        ShowV("layer_exists", {"\"QvPlain\""}) + Call("game_end", {})) + "]}";
    g.objects = first + "," + second;
    g.rooms = R"({"name": "qv_one", "width": 64, "height": 64, "instances": [{"object": "QvFirst", "id": 100001}],
        "layers": [{"name": "QvInst", "id": 1, "depth": 0, "kind": "instances", "instances": [100099, 100001]}]},
        {"name": "qv_two", "width": 64, "height": 64, "instances": [{"object": "QvSecond", "id": 100002}],
        "layers": [{"name": "QvOther", "id": 2, "depth": 0, "kind": "instances", "instances": [100002]}]})";
    TempFolder tmp;
    const RunResult r = RunGame(tmp, "QvRoomStart", g);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Lines want = {"self.count", "1", "self.carried", "2", "-10", "0"};
    EXPECT_EQ(MainLines(r.output), want) << r.output;
}

// The cursor sprite is drawn last, at the mouse's window position (no input
// source: the origin) with the drawn-frame counter as its frame, so the
// window the next frame's pre-draw event saves shows it. An index that names
// no sprite draws nothing.
TEST(RoomDrawEngine, CursorSpriteAtTheMouseWithTheFrameCounter)
{
    const uint32_t F = Rgb(60, 60, 60), R = Rgb(220, 0, 0), G = Rgb(0, 200, 0), B = Rgb(0, 0, 210);
    const auto solid = [](uint32_t c) { return std::function<uint32_t(int, int)>([c](int, int) { return c; }); };
    struct Case {
        std::string cursor;
        uint32_t want;
    };
    // Saved in the pre-draw event of frame 4: the window of frame 3, drawn
    // with counter 2 (the counter starts at 0 and counts drawn frames). The
    // room does not clear the display, which would wipe it before the save.
    for (const Case& c : {Case{"0", B}, Case{"99", F}, Case{"-1", F}, Case{"-7", F}, Case{"2147483647", F}}) {
        Game g;
        g.general = ", \"width\": 32, \"height\": 32, \"roomOrder\": [0]";
        g.sprites = SpriteJson("QvCursor", 4, 4, {solid(R), solid(G), solid(B)});
        g.objects = Controller("QvCtl", SetBuiltin("cursor_sprite", c.cursor), 76, 4, FnV("screen_save", {"\"f.png\""}));
        g.rooms = R"({"name": "qv_room", "width": 32, "height": 32, "clearDisplayBuffer": false,
            "instances": [{"object": "QvCtl", "id": 100001}],
            "layers": [{"name": "QvFront", "id": 1, "depth": -100, "kind": "instances", "instances": [100001]},
                       {"name": "QvBack", "id": 3, "depth": 100, "kind": "background",
                        "background": {"colour": )" + std::to_string(F) + "}}]}";
        TempFolder tmp;
        const RunResult r = RunGame(tmp, "QvCursor", g);
        ASSERT_EQ(r.exitCode, 0) << c.cursor << "\n" << r.output;
        const uint32_t want = c.want;
        Compare(LoadSaved(tmp, "QvCursor", "f.png"), 32, 32, [&](int x, int y) { return In(x, y, 0, 0, 4, 4) ? want : F; },
                {{0, 0}, {3, 3}, {4, 4}}, 0);
    }
}

// Keep-aspect (screen flag 0x10): a 40 x 30 application surface in a 160 x 90
// window is drawn 3x into the centred 120 x 90 area with window-coloured bars
// left and right; the GUI (following the surface's size) is fitted to the same
// area. screen_save saves only the shown area. In the Draw event the room
// goes into the application surface.
TEST(RoomDrawEngine, KeepAspectBarsAndGuiFittedToTheSurface)
{
    const uint32_t A = Rgb(200, 40, 40), B = Rgb(40, 200, 40), C = Rgb(40, 40, 200), D = Rgb(200, 200, 40),
                   E = Rgb(230, 230, 230), Bar = Rgb(30, 60, 90);
    auto quad = [=](int x, int y) { return y < 15 ? (x < 20 ? A : B) : (x < 20 ? C : D); };
    Game g;
    g.general = ", \"width\": 160, \"height\": 90, \"infoFlags\": 16, \"roomOrder\": [0]";
    g.members = "\"options\": {\"windowColour\": " + std::to_string(Bar & 0xFFFFFFu) + "}";
    g.sprites = SpriteJson("QvQuads", 40, 30, {quad}) + "," + Solid("QvMark", 4, 4, E);
    const Lines create = FnV("surface_resize", {"builtin.application_surface", "40", "30"});
    const Lines inDraw = ShowV("surface_get_target", {}) + PushV("builtin.application_surface") +
                         Lines{"call.i show_debug_message argc=1", "popz.v"} +
                         ShowV("surface_get_width", {"builtin.application_surface"});
    g.objects = Controller("QvCtl", create, 75, 2,
                           FnV("screen_save_part", {"\"full.png\"", "0", "0", "160", "90"}) +
                               FnV("screen_save", {"\"shown.png\""}),
                           Event(8, 0, inDraw) + "," + Event(8, 64, FnV("draw_sprite", {"1", "0", "2", "2"})));
    g.rooms = R"({"name": "qv_room", "width": 40, "height": 30, "instances": [{"object": "QvCtl", "id": 100001}],
        "layers": [{"name": "QvFront", "id": 1, "depth": -100, "kind": "instances", "instances": [100001]},
                   {"name": "QvThings", "id": 2, "depth": 0, "kind": "assets", "sprites": [{"sprite": 0, "x": 0, "y": 0}]}]})";
    TempFolder tmp;
    const RunResult r = RunGame(tmp, "QvKeepAspect", g);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> lines = MainLines(r.output);
    ASSERT_GE(lines.size(), 3u) << r.output;
    EXPECT_EQ("ref surface " + lines[0], lines[1]) << "the Draw event's target is the application surface\n"
                                                   << r.output;
    EXPECT_NE(lines[0], "-1") << r.output;
    EXPECT_EQ(lines[2], "40") << r.output;
    auto window = [&](int x, int y) {
        if (x < 20 || x >= 140) return Bar;
        if (In(x, y, 26, 6, 12, 12)) return E;   // GUI (2, 2), scale 3, offset 20
        return quad((x - 20) / 3, y / 3);
    };
    Compare(LoadSaved(tmp, "QvKeepAspect", "full.png"), 160, 90, window,
            {{0, 0}, {19, 89}, {20, 0}, {139, 89}, {140, 0}, {159, 89}, {26, 6}, {37, 17}, {38, 18}, {79, 44}, {80, 45}});
    Compare(LoadSaved(tmp, "QvKeepAspect", "shown.png"), 120, 90, [&](int x, int y) { return window(x + 20, y); },
            {{0, 0}, {119, 89}, {6, 6}, {17, 17}});
}

// draw_getpixel takes a room point through the view being drawn to the
// window pixel under it: the view shows room (16, 12)-(48, 36) scaled twice
// into the window, so the 4 x 4 block at room (18, 14) covers window pixels
// (4, 4)-(11, 11). The reads run in the second frame's Draw event and see
// the first frame's picture.
TEST(RoomDrawEngine, GetPixelMapsTheRoomPointThroughTheView)
{
    Game g;
    g.general = ", \"width\": 64, \"height\": 48, \"roomOrder\": [0]";
    const Lines reads = Show("draw_getpixel", {"20", "16"}) + Show("draw_getpixel_ext", {"18", "14"}) +
                        Show("draw_getpixel", {"21", "17"}) + Show("draw_getpixel", {"22", "18"}) +
                        Show("draw_getpixel", {"8", "8"});
    const Lines block = FnV("draw_set_colour", {"255"}) + FnV("draw_rectangle", {"18", "14", "21", "17", "0"});
    g.objects = "{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, SetInt("self.n", 0)) + "," +
                Event(8, 0, block + Inc("self.n") + IfAtLeast("self.n", 2, reads + Call("game_end", {}))) + "]}";
    g.rooms = R"({"name": "qv_room", "width": 64, "height": 48, "enableViews": true, "clearViewportBackground": true,
        "views": [{"visible": true, "xview": 16, "yview": 12, "wview": 32, "hview": 24,
                   "xport": 0, "yport": 0, "wport": 64, "hport": 48}],
        "instances": [{"object": "QvCtl", "id": 100001}],
        "layers": [{"name": "QvFront", "id": 1, "depth": 0, "kind": "instances", "instances": [100001]}]})";
    TempFolder tmp;
    const RunResult r = RunGame(tmp, "QvGetPixelView", g);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Red inside the block (window 8, 8 and 4, 4 and 10, 10), black beside it
    // (window 12, 12); room (8, 8) lies left of the view: window (-16, -8).
    EXPECT_EQ(r.Marks(), std::vector<std::string>({"255", "4278190335", "255", "0", "0"})) << r.output;
}
