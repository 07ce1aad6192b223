// The input, window and display builtins through the engine, and -record /
// -playback of the input frame state.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// Each test builds a tiny one-object game as JSON text, with event code written as instruction
// lines, runs it through the engine and checks what it printed. The scripts print "@f" before a
// frame's values, and the parser here splits the output back into one list per mark, so a test
// compares frames by index. Scripts count steps in self.n and act on chosen steps. The last test
// chains three runs over one file: record, full playback, and playback after truncation.
constexpr int CREATE = 0, STEP = 3;

// The events are already JSON text and go in unescaped, as does the name, so a quote in the name
// would break the document.
std::string Object(const std::string& name, const std::vector<std::string>& events)
{
    std::string out = "{\"name\": \"" + name + "\", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

std::string Game(const std::string& object)
{
    // The room places one instance of "obj", so the object text passed in must carry that name or
    // its events would not run.
    return "{\"general\": {\"projectName\": \"InputTest\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": [" +
           object + "], \"rooms\": [{\"name\": \"r\", \"width\": 640, \"height\": 480, \"instances\": "
                    "[{\"object\": \"obj\"}]}]}";
}

// show_debug_message(function(args...))
Lines PrintCall(const std::string& function, const std::vector<int32_t>& args)
{
    Lines out;
    // Arguments are pushed last to first, which leaves the first one on top of the stack at the
    // call. Each integer is converted to a variable value before the next push.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        out.push_back("push.i " + std::to_string(*it));
        out.push_back("conv.i.v");
    }
    out.push_back("call.i " + function + " argc=" + std::to_string(args.size()));
    out.push_back("call.i show_debug_message argc=1");
    out.push_back("popz.v");
    return out;
}

// if (reference == value) { body }
Lines IfEqual(const std::string& reference, int32_t value, const Lines& body)
{
    // The counter outlives the call, so each block gets its own label (neq1, neq2 and so on) and
    // several blocks can be joined into one script without their branches colliding.
    static int s_label = 0;
    const std::string label = "neq" + std::to_string(++s_label);
    Lines out = {"push.v " + reference, "push.i " + std::to_string(value), "set.i.v imm=0x300", "bf " + label};
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(label + ":");
    return out;
}

// The lines after each "@f" mark, one frame per mark.
std::vector<Lines> Frames(const std::string& output)
{
    // Lines before the first mark are dropped. Empty lines are kept, because a printed empty
    // string is a value the tests compare. Engine messages printed after a mark also land in that
    // frame's list.
    std::vector<Lines> frames;
    size_t at = 0;
    while (at < output.size()) {
        size_t end = output.find('\n', at);
        // A last line without a newline still counts; the step past it then ends the loop.
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        if (line.rfind("###game_end###", 0) == 0) break;
        if (line == "@f") frames.emplace_back();
        else if (!frames.empty()) frames.back().push_back(line);
    }
    return frames;
}

} // namespace

// Keys pressed by a script go through the intake: pressed in the next frame,
// held until released; the keyboard map and the any-key codes.
TEST(InputEngine, KeyboardBuiltins)
{
    // The counter rises first and the values print before the key calls, so a press made at n = 1
    // (f[0]) shows up in f[1], and the calls at n = 3 (f[2]) show up in f[3].
    const Lines step = Inc("self.n") + Print("@f") + PrintCall("keyboard_check", {65}) +
                       PrintCall("keyboard_check_pressed", {65}) + PrintCall("keyboard_check", {0}) +
                       PrintCall("keyboard_check", {1}) + PrintCall("keyboard_check_released", {66}) +
                       PrintVar("builtin.keyboard_lastkey") +
                       IfEqual("self.n", 1, Call("keyboard_key_press", {65})) +
                       IfEqual("self.n", 3, Call("keyboard_key_release", {65}) + Call("keyboard_set_map", {67, 66}) +
                                                Call("keyboard_key_press", {67}) + Call("keyboard_key_release", {67})) +
                       IfEqual("self.n", 5, Call("game_end", {}));
    const std::string obj = Object("obj", {Event(CREATE, 0, SetInt("self.n", 0)), Event(STEP, 0, step)});
    const RunResult r = RunEngine({"-game", WriteGame(Game(obj))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<Lines> f = Frames(r.output);
    ASSERT_GE(f.size(), 5u) << r.output;
    // check(65), pressed(65), check(0), check(1), released(66), lastkey
    EXPECT_EQ(f[0], (Lines {"0", "0", "1", "0", "0", "0"}));
    EXPECT_EQ(f[1], (Lines {"1", "1", "0", "1", "0", "65"}));
    // A is still held from the press, but its pressed flag lasted one frame only.
    EXPECT_EQ(f[2], (Lines {"1", "0", "0", "1", "0", "65"}));
    // C mapped to B: pressed and released within the frame, reported as B.
    EXPECT_EQ(f[3], (Lines {"0", "0", "1", "0", "1", "66"}));
}

// Display and window builtins answer with their defaults and keep what
// scripts set.
TEST(InputEngine, DisplayAndWindowBuiltins)
{
    // Everything runs in the create event, so there is a single mark. Timing method 7 is set after
    // 3 and must leave 3 in place. The calls after the caption is printed have no expected value;
    // they only have to let the game exit with code 0.
    const Lines create =
        Call("window_set_colour", {0x123456}) + PrintCall("window_get_colour", {}) +
        Call("display_set_timing_method", {3}) + Call("display_set_timing_method", {7}) +
        PrintCall("display_get_timing_method", {}) + Call("display_set_sleep_margin", {4}) +
        PrintCall("display_get_sleep_margin", {}) + PrintCall("window_view_mouse_get_x", {40}) +
        Call("display_reset", {4}) + PrintCall("window_get_fullscreen", {}) + PrintCall("window_get_visible", {}) +
        PrintCall("mouse_check_button", {0}) + PrintCall("mouse_check_button", {-1}) + Call("window_set_cursor", {-20}) +
        PrintCall("window_get_cursor", {}) + PrintCall("mouse_wheel_up", {}) +
        CallString("window_set_caption", "Quorvalis caption") + PrintCall("window_get_caption", {}) +
        Call("window_set_min_width", {-5}) + Call("io_clear", {}) + Call("keyboard_clear", {65}) +
        Call("mouse_clear", {-1}) + Call("game_end", {});
    const std::string obj = Object("obj", {Event(CREATE, 0, Print("@f") + create)});
    const RunResult r = RunEngine({"-game", WriteGame(Game(obj))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<Lines> f = Frames(r.output);
    ASSERT_EQ(f.size(), 1u) << r.output;
    // Values stand in the order of the printing calls; the colour is given in decimal because that
    // is how the script prints it.
    const Lines expected = {std::to_string(0x123456), "3", "4", "0", "0", "1", "1", "0", "-20", "0",
                            "Quorvalis caption"};
    ASSERT_GE(f[0].size(), expected.size()) << r.output;
    // Only the leading lines are compared, so further output after the caption does not fail the
    // test.
    EXPECT_EQ(Lines(f[0].begin(), f[0].begin() + expected.size()), expected) << r.output;
}

// -record writes one 5146-byte record per frame; -playback of that file
// gives a game that presses nothing the recorded frames.
TEST(InputEngine, RecordAndPlayBack)
{
    TempFolder dir;
    const std::string file = dir.Path() + "input.qvin";
    // Recorder and player share this text, so their frames can be compared line by line.
    const Lines observe = Inc("self.n") + Print("@f") + PrintCall("keyboard_check", {70}) +
                          PrintCall("keyboard_check_pressed", {70}) + PrintVar("builtin.keyboard_lastkey") +
                          PrintVar("builtin.keyboard_string");
    const Lines press = IfEqual("self.n", 2, Call("keyboard_key_press", {70})) +
                        IfEqual("self.n", 4, Call("keyboard_key_release", {70}));
    const Lines end = IfEqual("self.n", 6, Call("game_end", {}));
    const std::string recorder =
        Object("obj", {Event(CREATE, 0, SetInt("self.n", 0)), Event(STEP, 0, observe + press + end)});
    // The player has no key calls, so any key it reports must come from the file.
    const std::string player = Object("obj", {Event(CREATE, 0, SetInt("self.n", 0)), Event(STEP, 0, observe + end)});

    const RunResult rec = RunEngine({"-game", WriteGame(Game(recorder), "rec"), "-record", file});
    ASSERT_EQ(rec.exitCode, 0) << rec.output;
    const std::vector<Lines> recorded = Frames(rec.output);
    ASSERT_EQ(recorded.size(), 6u) << rec.output;
    // The press at n = 2 (f[1]) is seen here as held and pressed. The keyboard string stays empty,
    // as a key press alone adds no character.
    EXPECT_EQ(recorded[2], (Lines {"1", "1", "70", ""}));
    EXPECT_EQ(std::filesystem::file_size(file) % 5146, 0u);
    EXPECT_EQ(std::filesystem::file_size(file) / 5146, 6u);

    // -playback wins over -record: the file is read, not rewritten.
    const RunResult play =
        RunEngine({"-game", WriteGame(Game(player), "play"), "-playback", file, "-record", file});
    ASSERT_EQ(play.exitCode, 0) << play.output;
    EXPECT_EQ(Frames(play.output), recorded);
    EXPECT_EQ(std::filesystem::file_size(file) / 5146, 6u);

    // A file cut inside a record plays its whole records, then stops.
    std::filesystem::resize_file(file, 5146 * 3 + 10);
    const RunResult cut = RunEngine({"-game", WriteGame(Game(player), "cut"), "-playback", file});
    ASSERT_EQ(cut.exitCode, 0) << cut.output;
    EXPECT_TRUE(cut.Has("Input playback file ends inside a frame record (10 of 5146 bytes); playback stopped"))
        << cut.output;
    std::vector<Lines> cutFrames = Frames(cut.output);
    ASSERT_EQ(cutFrames.size(), 6u);
    // The fourth read fails after frame 2 has printed and before the next mark, so the message
    // falls into frame 2's list and must go before the comparison.
    std::erase_if(cutFrames[2], [](const std::string& l) { return l.rfind("Input playback", 0) == 0; });
    EXPECT_EQ(cutFrames[2], recorded[2]);
    // Past the end the held key stays as last recorded; nothing is pressed.
    EXPECT_EQ(cutFrames[4], (Lines {"1", "0", "70", ""}));
}
