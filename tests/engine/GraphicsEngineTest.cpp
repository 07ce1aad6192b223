// The engine drawing through its graphics layer: the device comes up in the
// start-up order, every frame is presented unless a room change is pending,
// the recording device writes one line per call, and window sizes outside
// what GL accepts are clamped before the window is made.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3;

std::string Object(const std::string& name, const std::vector<std::string>& events)
{
    std::string out = "{\"name\": \"" + name + "\", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

std::string Game(const std::string& objects, const std::string& rooms, const std::string& order,
                 const std::string& window = "")
{
    return "{\"general\": {\"projectName\": \"GfxTest\", \"speed\": 1000, \"roomOrder\": " + order + window +
           "}, \"objects\": [" + objects + "], \"rooms\": [" + rooms + "]}";
}

// A game that ends in its third step.
std::string ThreeStepGame(const std::string& window = "")
{
    const std::string o = Object("obj", {Event(CREATE, 0, SetInt("self.n", 0)),
                                         Event(STEP, 0, Inc("self.n") + IfAtLeast("self.n", 3, Call("game_end", {})))});
    return Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}", "[0]", window);
}

size_t Find(const std::string& text, const std::string& what, size_t from = 0)
{
    return text.find(what, from);
}

// Lines of a file that start with `prefix`.
int CountLines(const std::string& path, const std::string& prefix)
{
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line))
        if (line.compare(0, prefix.size(), prefix) == 0) ++n;
    return n;
}

} // namespace

// The device comes up between the graphics labels of the start-up trace, on
// GL (Mesa's rasteriser offscreen), and the frame target takes the window's
// size.
TEST(EngineGraphics, StartupOrderOnGL)
{
    TempFolder tmp;
    const RunResult r = RunEngine({"-game", WriteGame(ThreeStepGame()), "-debugoutput", tmp.Path() + "debug.txt"});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string& out = r.output;
    const size_t window = Find(out, "Create Window\n");
    const size_t init = Find(out, "GR_D3D_Init()\n", window);
    const size_t device = Find(out, "OpenGL: Using ", init);
    const size_t create = Find(out, "Creating swap chain at 640 by 480\n", device);
    const size_t viewport = Find(out, "Setting viewport to 640 by 480\n", create);
    const size_t resize = Find(out, "Resizing swap chain to 640 by 480...\n", viewport);
    const size_t after = Find(out, "Tileset_InitTextures()\n", resize);
    EXPECT_NE(window, std::string::npos) << out;
    EXPECT_NE(init, std::string::npos) << out;
    EXPECT_NE(device, std::string::npos) << out;
    EXPECT_NE(create, std::string::npos) << out;
    EXPECT_NE(viewport, std::string::npos) << out;
    EXPECT_NE(resize, std::string::npos) << out;
    EXPECT_NE(after, std::string::npos) << out;
    EXPECT_TRUE(r.Has("Done RenderStateManager")) << out;
}

// Every frame presents except one that ends with a room change pending; the
// frame that ends the game still presents. Run on the recording device: one
// line per call in the file QV_GFX_RECORD names.
TEST(EngineGraphics, PresentsOnTheRecordingDevice)
{
    TempFolder tmp;
    const std::string record = tmp.Path() + "calls.txt";
    const std::string o0 = Object("obj0", {Event(CREATE, 0, SetInt("self.n", 0)),
                                           Event(STEP, 0, Inc("self.n") + Print("@room0 step") +
                                                              IfAtLeast("self.n", 3, Call("room_goto_next", {})))});
    const std::string o1 = Object("obj1", {Event(CREATE, 0, SetInt("self.n", 0)),
                                           Event(STEP, 0, Inc("self.n") + Print("@room1 step") +
                                                              IfAtLeast("self.n", 3, Call("game_end", {})))});
    const std::string game =
        Game(o0 + "," + o1,
             "{\"name\": \"r0\", \"instances\": [{\"object\": \"obj0\"}]}, {\"name\": \"r1\", \"instances\": "
             "[{\"object\": \"obj1\"}]}",
             "[0, 1]");
    ScopedEnv device("QV_GFX_DEVICE", "recording");
    ScopedEnv file("QV_GFX_RECORD", record);
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.Has("Recording: Using Recording device (no pixels)")) << r.output;
    // Three frames in each room; the third of the first room changes rooms.
    EXPECT_EQ(CountLines(record, "Present "), 5);
    // Each present draws the frame texture as one 4-vertex strip. Each drawn room
    // (not the frame that ends the game, whose room change is pending) copies the
    // application surface into the window as one 6-vertex list; nothing else draws.
    EXPECT_EQ(CountLines(record, "Draw "), 9);
    EXPECT_EQ(CountLines(record, "Draw 4 first="), 5);
    EXPECT_EQ(CountLines(record, "Draw 6 first="), 4);
    EXPECT_EQ(CountLines(record, "SetTopology 5"), 5);
    EXPECT_EQ(CountLines(record, "BlitToBackBuffer "), 0);
    // Frame record and its depth, twice (create, size), the white texture the
    // first frame binds to every stage, and the application surface and its depth
    // (made once, kept across the room change).
    EXPECT_EQ(CountLines(record, "CreateTexture2D "), 7);
    EXPECT_GE(CountLines(record, "ClearTarget "), 3);
    EXPECT_EQ(CountLines(record, "SetSwapInterval 0"), 1);
}

// Window sizes outside 1..16384 are clamped, with a line naming them, before
// the window or GL sees them; the game then runs.
TEST(EngineGraphics, WindowSizeOutsideRangeIsClamped)
{
    const RunResult r =
        RunEngine({"-game", WriteGame(ThreeStepGame(", \"width\": 0, \"height\": 20000"))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.Has("Window width 0 is outside 1..16384 - using 1")) << r.output;
    EXPECT_TRUE(r.Has("Window height 20000 is outside 1..16384 - using 16384")) << r.output;
    EXPECT_TRUE(r.Has("Creating swap chain at 1 by 16384")) << r.output;
}
