// Vertex formats and vertex buffers in a running game: the builtins are
// registered in their groups, a game builds a format and buffers, prints
// what the builtins answer, and its draw event submits a plain and a frozen
// buffer, which the recording device sees as two draws a frame. Errors end
// the game with the builtin's own message.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"
#include "tests/engine/StructMembers.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3, DRAW = 8;

std::string Game(const std::vector<std::string>& events)
{
    std::string list;
    for (size_t i = 0; i < events.size(); ++i) list += (i ? "," : "") + events[i];
    return "{\"general\": {\"projectName\": \"VertexTest\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": "
           "[{\"name\": \"obj\", \"events\": [" +
           list + "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
}

Lines Int(int32_t n) { return {"push.i " + std::to_string(n), "conv.i.v"}; }
Lines Push(const std::string& reference) { return {"push.v " + reference}; }
Lines Store(const std::string& reference) { return {"pop.v.v " + reference}; }
// Calls with the arguments given as lines that push them (first argument first).
Lines CallWith(const std::string& function, const std::vector<Lines>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + *it;
    return out + Lines{"call.i " + function + " argc=" + std::to_string(args.size())};
}
Lines Do(const std::string& function, const std::vector<Lines>& args = {})
{
    return CallWith(function, args) + Lines{"popz.v"};
}
Lines Show() { return {"call.i show_debug_message argc=1", "popz.v"}; }

// A position + colour format in self.fmt.
Lines MakeFormat()
{
    return Do("vertex_format_begin") + Do("vertex_format_add_position") + Do("vertex_format_add_colour") +
           CallWith("vertex_format_end", {}) + Store("self.fmt");
}

// n vertices into the buffer in `reference` (opened and closed).
Lines Fill(const std::string& reference, int n)
{
    Lines out = Do("vertex_begin", {Push(reference), Push("self.fmt")});
    for (int i = 0; i < n; ++i)
        out = out + Do("vertex_position", {Push(reference), Int(i), Int(0)}) +
              Do("vertex_colour", {Push(reference), Int(0xFFFFFF), Int(1)});
    return out + Do("vertex_end", {Push(reference)});
}

} // namespace

TEST(EngineVertex, FormatsBuffersAndDrawsOnTheRecordingDevice)
{
    TempFolder tmp;
    const std::string record = tmp.Path() + "calls.txt";
    const Lines create =
        MakeFormat() + Push("self.fmt") + Show() + CallWith("vertex_format_get_info", {Push("self.fmt")}) + Show() +
        CallWith("vertex_create_buffer", {}) + Store("self.vb") + Fill("self.vb", 3) +
        CallWith("vertex_get_number", {Push("self.vb")}) + Show() +
        CallWith("vertex_create_buffer_ext", {Int(10)}) + Store("self.fb") +
        CallWith("vertex_get_buffer_size", {Push("self.fb")}) + Show() + Fill("self.fb", 6) +
        CallWith("vertex_freeze", {Push("self.fb")}) + Show() + SetInt("self.n", 0);
    const Lines draw = Do("vertex_submit", {Push("self.vb"), Int(4), Int(-1)}) +
                       Do("vertex_submit", {Push("self.fb"), Int(4), Int(-1)}) + Print("@draw");
    const Lines step = Inc("self.n") + IfAtLeast("self.n", 3, Call("game_end", {}));
    ScopedEnv device("QV_GFX_DEVICE", "recording");
    ScopedEnv file("QV_GFX_RECORD", record);
    const RunResult r =
        RunEngine({"-game", WriteGame(Game({Event(CREATE, 0, create), Event(STEP, 0, step), Event(DRAW, 0, draw)}))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.Has("ref vertex_format 16777216")) << r.output;
    EXPECT_NE(r.output.find("stride : 12"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("num_elements : 2"), std::string::npos) << r.output;
    EXPECT_NE(enginetest::MembersSorted(r.output).find(
                  enginetest::MembersSorted("{ usage : 2, type : 5, size : 4, offset : 8 }")),
              std::string::npos)
        << r.output;
    EXPECT_TRUE(r.Has("3")) << r.output;
    EXPECT_TRUE(r.Has("256")) << r.output;
    EXPECT_TRUE(r.Has("0")) << "vertex_freeze succeeded\n" << r.output;
    // The frozen copy: one static buffer of 6 x 12 bytes; every draw event
    // draws the plain buffer through the batcher and the frozen one straight.
    std::ifstream in(record);
    std::string line;
    int frozenBuffers = 0, plainDraws = 0, frozenDraws = 0;
    while (std::getline(in, line)) {
        if (line.find("CreateBuffer ") == 0 && line.find("size=72 bind=0x1 dynamic=0") != std::string::npos)
            ++frozenBuffers;
        if (line.find("Draw 3 first=0 topology=4 ") == 0 && line.find("stride=12") != std::string::npos) ++plainDraws;
        if (line.find("Draw 6 first=0 topology=4 ") == 0 && line.find("stride=12") != std::string::npos) ++frozenDraws;
    }
    EXPECT_EQ(frozenBuffers, 1);
    int drawEvents = 0;
    for (const std::string& m : r.Marks()) drawEvents += m == "@draw";
    EXPECT_GE(drawEvents, 2) << r.output;
    EXPECT_EQ(plainDraws, drawEvents);
    EXPECT_EQ(frozenDraws, drawEvents);
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
}

// Errors are the builtins' own texts and end the game (nothing after the
// failing call runs); the order warning is only a warning.
TEST(EngineVertex, ErrorsAndWarnings)
{
    Lines tooMany = Do("vertex_format_begin");
    for (int i = 0; i < 33; ++i) tooMany = tooMany + Do("vertex_format_add_position");
    const Lines unfinished = MakeFormat() + CallWith("vertex_create_buffer", {}) + Store("self.vb") +
                             Do("vertex_begin", {Push("self.vb"), Push("self.fmt")}) +
                             Do("vertex_submit", {Push("self.vb"), Int(4), Int(-1)});
    const Lines outOfOrder = MakeFormat() + CallWith("vertex_create_buffer", {}) + Store("self.vb") +
                             Do("vertex_begin", {Push("self.vb"), Push("self.fmt")}) +
                             Do("vertex_colour", {Push("self.vb"), Int(255), Int(1)}) +
                             Do("vertex_position", {Push("self.vb"), Int(1), Int(2)}) +
                             Do("vertex_end", {Push("self.vb")}) + CallWith("vertex_get_number", {Push("self.vb")}) +
                             Show();
    struct Case {
        const char* name;
        Lines body;
        int exitCode;
        const char* text;
    } cases[] = {
        {"too many", tooMany, 1, "vertex_format_add_position(): Too many elements"},
        {"unfinished", unfinished, 1, "vertex_submit: Must finish with vertex_end() before submitting."},
        {"out of order", outOfOrder, 0,
         "warning - vertex_colour - vertex buffer is being filled out of order, should be filled in same order as "
         "format declaration"},
    };
    for (const Case& c : cases) {
        const Lines body = c.body + Print("@after") + Call("game_end", {});
        const RunResult r = RunEngine({"-game", WriteGame(Game({Event(CREATE, 0, body)}))});
        EXPECT_EQ(r.exitCode, c.exitCode) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << c.name << "\n" << r.output;
        EXPECT_EQ(r.output.find("@after") != std::string::npos, c.exitCode == 0) << c.name << "\n" << r.output;
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
        if (c.exitCode == 0) EXPECT_TRUE(r.Has("1")) << "the position completed the vertex\n" << r.output;
    }
}

// qvl_release_mode puts the unchecked writers behind the names (writing to a
// buffer that was never begun passes unnoticed) and 0 puts the checks back;
// in live-wallpaper mode it changes nothing.
TEST(EngineVertex, ReleaseModeSwapsTheWritersBothWays)
{
    const Lines write = Do("vertex_position", {Push("self.vb"), Int(1), Int(2)});
    const Lines body = MakeFormat() + CallWith("vertex_create_buffer", {}) + Store("self.vb") +
                       Do("qvl_release_mode", {Int(1)}) + write + Print("@unchecked") +
                       Do("qvl_release_mode", {Int(0)}) + write + Print("@after") + Call("game_end", {});
    const std::string game = WriteGame(Game({Event(CREATE, 0, body)}));
    const char* kError = "VERTEX BUILDER: Must use vertex_begin() before writing to buffer";
    for (const bool wallpaper : {false, true}) {
        std::vector<std::string> args = {"-game", game};
        if (wallpaper) args.push_back("-wallpaper");
        const RunResult r = RunEngine(args);
        SCOPED_TRACE(wallpaper ? "live wallpaper" : "normal");
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(kError), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("@unchecked") != std::string::npos, !wallpaper) << r.output;
        EXPECT_EQ(r.output.find("@after"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    }
}
