// Layer drawing in running games: writer-made rooms of solid-colour sprites
// on layers, saved with screen_save from the draw event of an instance on
// the front-most layer, and the draw-event order of one frame by layer.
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

constexpr uint32_t kNone = 0; // transparent

uint32_t Rgb(uint32_t r, uint32_t g, uint32_t b) { return 0xFF000000u | b << 16 | g << 8 | r; }

std::string Hex(uint32_t rgba)
{
    char t[12];
    snprintf(t, sizeof t, "%02x%02x%02x%02x ", rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, rgba >> 24);
    return t;
}

// A one-frame sprite whose pixels `pixel` gives.
std::string SpriteJson(const std::string& name, int w, int h, const std::function<uint32_t(int, int)>& pixel,
                       const std::string& extra = "")
{
    std::string hex;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) hex += Hex(pixel(x, y));
    return "{\"name\": \"" + name + "\"" + extra + ", \"frames\": [{\"rgba\": \"" + hex +
           "\", \"width\": " + std::to_string(w) + ", \"height\": " + std::to_string(h) + "}]}";
}

std::string Solid(const std::string& name, int w, int h, uint32_t c)
{
    return SpriteJson(name, w, h, [c](int, int) { return c; });
}

// The controller: saves the screen in its draw event `event` (8, n) of frame
// `frame` and ends. The window holds the previous frame until the room is
// copied into it after the post-draw event.
std::string Controller(const Lines& create = {}, int event = 0, int frame = 2)
{
    const Lines end = Fn("screen_save", {"\"f.png\""}) + Call("game_end", {});
    return "{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, SetInt("self.n", 0) + create) + "," +
           Event(8, event, Inc("self.n") + IfAtLeast("self.n", frame, end)) + "]}";
}

struct Scene {
    int width, height;
    std::string sprites, objects, layers, instances;
    std::string roomExtra = "";
};

Image RunScene(const TempFolder& tmp, const Scene& s, std::string* output)
{
    const std::string size = std::to_string(s.width) + ", \"height\": " + std::to_string(s.height);
    const std::string game = "{\"general\": {\"projectName\": \"QvLayerDraw\", \"speed\": 1000, \"roomOrder\": [0], "
                             "\"width\": " + size + "}, \"sprites\": [" + s.sprites + "], \"objects\": [" +
                             s.objects + "], \"rooms\": [{\"name\": \"qv_room\", \"width\": " + size +
                             s.roomExtra + ", \"instances\": [" + s.instances + "], \"layers\": [" + s.layers + "]}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    *output = r.output + "\nexit " + std::to_string(r.exitCode);
    Image img;
    if (r.exitCode == 0) ReadPng(tmp.Path() + "data/QvLayerDraw/f.png", &img);
    return img;
}

// Compares the frame with `want`: pixels whose 3 x 3 neighbourhood wants one
// colour must match within 2 per channel; `exact` points must match exactly.
void Compare(const Image& img, int w, int h, const std::function<uint32_t(int, int)>& want,
             const std::vector<std::pair<int, int>>& exact)
{
    ASSERT_EQ(img.width, w);
    ASSERT_EQ(img.height, h);
    int bad = 0;
    std::string first;
    for (int y = 1; y + 1 < h; ++y)
        for (int x = 1; x + 1 < w; ++x) {
            const uint32_t c = want(x, y);
            bool edge = false;
            for (int dy = -1; dy <= 1 && !edge; ++dy)
                for (int dx = -1; dx <= 1 && !edge; ++dx) edge = want(x + dx, y + dy) != c;
            if (edge || ChannelDistance(img.At(x, y), c) <= 2) continue;
            if (bad++ == 0) first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") got " +
                                    Hex(img.At(x, y)) + "want " + Hex(c);
        }
    EXPECT_EQ(bad, 0) << first;
    for (auto [x, y] : exact) EXPECT_EQ(Hex(img.At(x, y)), Hex(want(x, y))) << x << ", " << y;
}

bool In(int x, int y, int x0, int y0, int w, int h) { return x >= x0 && x < x0 + w && y >= y0 && y < y0 + h; }

} // namespace

// Layers from the deepest to the front: a tiled background shifted by its
// layer offset, a scaled sprite element, two layers of equal depth (the one
// later in the room's list is drawn first), instances drawn by their sprite
// or, when they have a draw event, only by what the event draws, and a layer
// whose walk ends at a deactivated instance.
TEST(LayerDrawEngine, LayersElementsAndInstancesInDepthOrder)
{
    const uint32_t P = Rgb(40, 80, 160), Q = Rgb(200, 120, 40), G = Rgb(0, 200, 0), R = Rgb(220, 0, 0),
                   Y = Rgb(230, 230, 0), C = Rgb(0, 200, 200), W = Rgb(150, 150, 150);
    Scene s{128, 96, "", "", "", ""};
    s.sprites = SpriteJson("QvTile", 8, 8, [&](int x, int) { return x < 4 ? P : Q; }) + "," +
                Solid("QvGreen", 16, 16, G) + "," + Solid("QvRed", 16, 16, R) + "," + Solid("QvYellow", 16, 16, Y) +
                "," + Solid("QvCyan", 8, 8, C) + "," + Solid("QvGrey", 8, 8, W);
    const Lines hide = Lines{"push.i 4", "conv.i.v", "push.s \"QvGone\"", "conv.s.v", "push.i 0", "conv.i.v",
                             "push.i 0", "conv.i.v", "call.i instance_create_layer argc=4", "popz.v"} +
                       Call("instance_deactivate_object", {4});
    s.objects = Controller(hide) + "," + "{\"name\": \"QvBySprite\", \"sprite\": 4}," +
                "{\"name\": \"QvByEvent\", \"sprite\": 4, \"events\": [" +
                Event(8, 0, Fn("draw_sprite", {"1", "0", "110", "40"})) + "]}," +
                "{\"name\": \"QvDrawsGrey\", \"sprite\": 5}," + "{\"name\": \"QvHidden\", \"sprite\": 5}";
    s.instances = R"({"x": 0, "y": 0, "object": "QvCtl", "id": 100001},
                     {"x": 90, "y": 10, "object": "QvBySprite", "id": 100002},
                     {"x": 90, "y": 40, "object": "QvByEvent", "id": 100003})";
    s.layers = R"({"name": "QvFront", "id": 1, "depth": -100, "kind": "instances", "instances": [100001]},
        {"name": "QvA", "id": 2, "depth": 100, "kind": "assets", "sprites": [{"sprite": 2, "x": 50, "y": 10}]},
        {"name": "QvB", "id": 3, "depth": 100, "kind": "assets", "sprites": [{"sprite": 3, "x": 58, "y": 18}]},
        {"name": "QvInst", "id": 4, "depth": 50, "kind": "instances", "instances": [100002, 100003]},
        {"name": "QvGone", "id": 5, "depth": 40, "kind": "assets", "sprites": [{"sprite": 5, "x": 10, "y": 60}]},
        {"name": "QvMid", "id": 6, "depth": 200, "kind": "assets",
         "sprites": [{"sprite": 1, "x": 10, "y": 10, "xscale": 2, "yscale": 2}, {"sprite": 5, "x": 30, "y": 60}]},
        {"name": "QvBack", "id": 7, "depth": 300, "x": 2, "kind": "background",
         "background": {"sprite": 0, "htiled": 1, "vtiled": 1}})";
    TempFolder tmp;
    std::string out;
    const Image img = RunScene(tmp, s, &out);
    ASSERT_GT(img.width, 0) << out;
    // QvA and QvB share a depth; QvB comes later in the room's list, so it is
    // drawn first and QvA covers the overlap.
    const uint32_t overlap = R;
    auto want = [&](int x, int y) -> uint32_t {
        if (In(x, y, 110, 40, 16, 16)) return G; // QvByEvent's draw event
        if (In(x, y, 90, 10, 8, 8)) return C;    // QvBySprite's sprite
        if (In(x, y, 50, 10, 16, 16) && In(x, y, 58, 18, 16, 16)) return overlap;
        if (In(x, y, 50, 10, 16, 16)) return R;
        if (In(x, y, 58, 18, 16, 16)) return Y;
        if (In(x, y, 30, 60, 8, 8)) return W;
        if (In(x, y, 10, 10, 32, 32)) return G;
        return ((x - 2) & 7) < 4 ? P : Q;
    };
    Compare(img, 128, 96, want, {{20, 20}, {55, 12}, {70, 30}, {62, 22}, {94, 14}, {118, 48}, {33, 63}, {5, 80},
                                 {8, 80}, {13, 62}, {93, 43}});
}

// A stretched background in a 640 x 480 room with a 64 x 32 sprite is drawn
// at scales (10, 15) from the layer position whatever the sprite's origin; a
// background without a sprite fills the whole target with its colour.
TEST(LayerDrawEngine, StretchedBackgroundAndColourFill)
{
    const uint32_t R = Rgb(220, 0, 0), G = Rgb(0, 200, 0), B = Rgb(30, 60, 200);
    Scene s{640, 480, "", "", "", ""};
    // 64 x 32 with its origin in the middle: the left half red over green,
    // the right half clear.
    s.sprites = SpriteJson("QvQuarters", 64, 32, [&](int x, int y) { return x >= 32 ? kNone : y < 16 ? R : G; },
                           ", \"origin\": [32, 16]");
    // The first frame itself (Draw GUI End): textures made for it (the
    // application surface) must not disturb what the fill samples.
    s.objects = Controller({}, 75, 1);
    s.instances = R"({"x": 0, "y": 0, "object": "QvCtl", "id": 100001})";
    // 0xFFC83C1E: opaque, blue 200, green 60, red 30.
    s.layers = R"({"name": "QvFront", "id": 1, "depth": -100, "kind": "instances", "instances": [100001]},
        {"name": "QvStretch", "id": 2, "depth": 300, "kind": "background",
         "background": {"sprite": 0, "stretch": 1}},
        {"name": "QvFill", "id": 3, "depth": 400, "kind": "background",
         "background": {"sprite": -1, "colour": 4291312670}})";
    TempFolder tmp;
    std::string out;
    const Image img = RunScene(tmp, s, &out);
    ASSERT_GT(img.width, 0) << out;
    // Scales (640 / 64, 480 / 32) = (10, 15): the halves meet at 320 and 240.
    auto want = [&](int x, int y) { return x >= 320 ? B : y < 240 ? R : G; };
    Compare(img, 640, 480, want, {{160, 120}, {160, 360}, {480, 120}, {480, 360}, {318, 238}, {318, 241}, {321, 10}});
}

// One frame's draw events with two views: every view runs 72, 0 and 73 over
// the layers from the deepest to the front; pre-draw, post-draw and the GUI
// events run once, in the same layer order.
TEST(LayerDrawEngine, OneFrameOfDrawEventsByLayerAndView)
{
    auto object = [](const std::string& tag) {
        std::string events;
        for (int32_t n : {76, 72, 0, 73, 77, 74, 64, 75}) {
            Lines body = Print("@" + tag + std::to_string(n));
            if (n == 75 && tag == "F") body = body + Call("game_end", {});
            events += (events.empty() ? "" : ",") + Event(8, n, body);
        }
        return "{\"name\": \"Qv" + tag + "\", \"events\": [" + events + "]}";
    };
    const std::string game =
        "{\"general\": {\"projectName\": \"QvLayerEvents\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": [" +
        object("F") + "," + object("B") + // object order opposite to layer order
        R"(], "rooms": [{"name": "qv_room", "width": 128, "height": 96, "enableViews": true,
            "views": [{"visible": true, "wview": 64, "hview": 96, "wport": 64, "hport": 96},
                      {"visible": true, "xview": 64, "wview": 64, "hview": 96, "xport": 64, "wport": 64, "hport": 96}],
            "instances": [{"object": "QvF", "id": 100001}, {"object": "QvB", "id": 100002}],
            "layers": [{"name": "QvFront", "id": 1, "depth": 10, "kind": "instances", "instances": [100001]},
                       {"name": "QvBack", "id": 2, "depth": 90, "kind": "instances", "instances": [100002]}]}]})";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    Lines expected = {"@B76", "@F76"};
    for (int view = 0; view < 2; ++view)
        expected = expected + Lines{"@B72", "@F72", "@B0", "@F0", "@B73", "@F73"};
    expected = expected + Lines{"@B77", "@F77", "@B74", "@F74", "@B64", "@F64", "@B75", "@F75"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// Draw events that destroy the next instance of their layer, create new
// instances on it and deactivate the instance after them: the walk goes on
// with what is still on the layer and never reads a freed element.
TEST(LayerDrawEngine, DrawEventsThatChangeTheirLayerWhileItIsWalked)
{
    const Lines createOnLayer = {"push.i 3", "conv.i.v", "push.s \"QvL\"", "conv.s.v", "push.i 0", "conv.i.v",
                                 "push.i 0", "conv.i.v", "call.i instance_create_layer argc=4", "popz.v"};
    const std::string a = "{\"name\": \"QvA\", \"events\": [" + Event(0, 0, SetInt("self.n", 0)) + "," +
                          Event(8, 0, Print("@A") + Call("instance_destroy", {100002}) + createOnLayer +
                                          Call("instance_deactivate_object", {2}) + Inc("self.n") +
                                          IfAtLeast("self.n", 3, Call("game_end", {}))) + "]}";
    const std::string b = "{\"name\": \"QvB\", \"events\": [" + Event(8, 0, Print("@B")) + "]}";
    const std::string c = "{\"name\": \"QvC\", \"events\": [" + Event(8, 0, Print("@C")) + "]}";
    const std::string x = "{\"name\": \"QvX\", \"events\": [" + Event(8, 0, Print("@X")) + "]}";
    const std::string game =
        "{\"general\": {\"projectName\": \"QvLayerChange\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": [" +
        a + "," + b + "," + c + "," + x +
        R"(], "rooms": [{"name": "qv_room", "width": 64, "height": 64,
            "instances": [{"object": "QvA", "id": 100001}, {"object": "QvB", "id": 100002},
                          {"object": "QvC", "id": 100003}],
            "layers": [{"name": "QvL", "id": 1, "depth": 0, "kind": "instances",
                        "instances": [100001, 100002, 100003]}]}]})";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Frame by frame: B goes before its turn, C is deactivated by A before
    // its turn, and the X instances A makes are drawn after it.
    const Lines expected = {"@A", "@X", "@A", "@X", "@X", "@A"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// Two views, each twice the size of its part of the room, drawn side by side
// through their own cameras; the frame is saved in Draw GUI End, after the
// application surface is copied into the window (the post-draw event sees
// the window before that copy).
TEST(LayerDrawEngine, TwoViewsDrawTheirPartsOfTheRoom)
{
    const uint32_t P = Rgb(40, 80, 160), Q = Rgb(200, 120, 40), S = Rgb(90, 160, 90), T = Rgb(160, 40, 140),
                   G = Rgb(0, 200, 0), R = Rgb(220, 0, 0);
    auto pattern = [=](int x, int y) { return ((x >> 2) & 1) ? (((y >> 2) & 1) ? P : Q) : (((y >> 2) & 1) ? S : T); };
    Scene s{128, 96, "", "", "", ""};
    s.sprites = SpriteJson("QvCheck", 8, 8, pattern) + "," + Solid("QvGreen", 8, 8, G) + "," + Solid("QvRed", 8, 8, R);
    s.objects = Controller({}, 75);
    s.instances = R"({"x": 0, "y": 0, "object": "QvCtl", "id": 100001})";
    s.roomExtra = R"(, "enableViews": true,
        "views": [{"visible": true, "xview": 0, "yview": 0, "wview": 32, "hview": 48,
                   "xport": 0, "yport": 0, "wport": 64, "hport": 96},
                  {"visible": true, "xview": 96, "yview": 0, "wview": 32, "hview": 48,
                   "xport": 64, "yport": 0, "wport": 64, "hport": 96}])";
    s.layers = R"({"name": "QvFront", "id": 1, "depth": -100, "kind": "instances", "instances": [100001]},
        {"name": "QvThings", "id": 2, "depth": 100, "kind": "assets",
         "sprites": [{"sprite": 1, "x": 8, "y": 8}, {"sprite": 2, "x": 104, "y": 16}]},
        {"name": "QvBack", "id": 3, "depth": 300, "kind": "background",
         "background": {"sprite": 0, "htiled": 1, "vtiled": 1}})";
    TempFolder tmp;
    std::string out;
    const Image img = RunScene(tmp, s, &out);
    ASSERT_GT(img.width, 0) << out;
    auto room = [&](int x, int y) {
        if (In(x, y, 8, 8, 8, 8)) return G;
        if (In(x, y, 104, 16, 8, 8)) return R;
        return pattern(x & 7, y & 7);
    };
    auto want = [&](int x, int y) { return x < 64 ? room(x / 2, y / 2) : room(96 + (x - 64) / 2, y / 2); };
    Compare(img, 128, 96, want, {{24, 24}, {5, 5}, {13, 5}, {5, 13}, {13, 13}, {90, 40}, {69, 69}});
}

// A background whose sprite draws as a nine-slice is refused with its own
// error.
TEST(LayerDrawEngine, ABackgroundRefusesANineSliceSprite)
{
    const std::string game =
        "{\"general\": {\"projectName\": \"QvNineBack\", \"speed\": 1000, \"roomOrder\": [0]}, \"sprites\": [" +
        Solid("QvNine", 8, 8, Rgb(10, 20, 30)).insert(1, "\"version\": 3, \"nineSlice\": [2, 2, 2, 2, 1, 0, 0, 0, 0, 0], ") +
        R"(], "objects": [], "rooms": [{"name": "qv_room", "width": 64, "height": 64,
            "layers": [{"name": "QvBack", "id": 1, "depth": 0, "kind": "background",
                        "background": {"sprite": 0, "htiled": 1}}]}]})";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    EXPECT_NE(r.output.find("Background can't draw sprites that have nine-slice drawing enabled"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("This function can't be used to draw sprites"), std::string::npos) << r.output;
    EXPECT_NE(r.exitCode, 0) << r.output;
}
