// The engine's start-up, registration and per-frame wiring seen from a game:
// builtins of the time, tag, alarm and game-speed groups are there, the time
// sources exist from the start, references to them parse, alarms count down,
// and event errors carry the source lines of the debug-symbols file.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"
#include "tools/qvgame/GameWriter.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, ALARM = 2, STEP = 3;

std::string Game(const std::string& events, const std::string& extra = "")
{
    return "{\"general\": {\"projectName\": \"WiringTest\", \"speed\": 1000, \"roomOrder\": [0]}, "
           "\"objects\": [{\"name\": \"obj\", \"events\": [" +
           events +
           "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"x\": 0, \"y\": 0, \"object\": \"obj\"}]}]" + extra +
           "}";
}

// show_debug_message(fn(args...)) with integer arguments.
Lines PrintCall(const std::string& function, const std::vector<int32_t>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
        out.push_back("push.i " + std::to_string(*it));
        out.push_back("conv.i.v");
    }
    out.push_back("call.i " + function + " argc=" + std::to_string(args.size()));
    out.push_back("call.i show_debug_message argc=1");
    out.push_back("popz.v");
    return out;
}

Lines PrintCallString(const std::string& function, const std::string& text)
{
    return {"push.s \"" + text + "\"", "conv.s.v", "call.i " + function + " argc=1",
            "call.i show_debug_message argc=1", "popz.v"};
}

} // namespace

// Every group answers from the first event on: the game source (id 1) and
// the global source exist before any script runs, a reference to the game
// source parses while one to an unknown source gets the empty index, the game speed is
// the file's, and an alarm set in the Create event fires two steps later.
TEST(EngineWiring, GroupsAndTimeSourcesAreThereFromTheStart)
{
    const Lines create = Print("@create") + PrintCall("time_source_exists", {1}) +
                         PrintCall("time_source_exists", {0}) + PrintCall("time_source_exists", {77}) +
                         PrintCall("game_get_speed", {0}) + PrintCallString("handle_parse", "ref time_source 1") +
                         PrintCallString("handle_parse", "ref time_source 77") +
                         PrintCallString("asset_get_tags", "obj") + Call("alarm_set", {0, 2}) + SetInt("self.n", 0);
    const Lines step = Inc("self.n") + Print("@step") + IfAtLeast("self.n", 4, Call("game_end", {}));
    const std::string events = Event(CREATE, 0, create) + "," + Event(STEP, 0, step) + "," +
                               Event(ALARM, 0, Print("@alarm") + PrintCall("alarm_get", {0}));
    const RunResult r = RunEngine({"-game", WriteGame(Game(events))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@create", "1", "1", "0", "1000", "@step", "@alarm", "0", "@step", "@step", "@step"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
    EXPECT_TRUE(r.Has("ref time_source 1")) << r.output;
    EXPECT_TRUE(r.Has("ref time_source -1")) << r.output;
}

// Event code comes from the objects, which load after the debug symbols are
// read: an error in a step event still names its source line.
TEST(EngineWiring, EventErrorsNameTheirSourceLine)
{
    const std::string events = "{\"type\": " + std::to_string(STEP) + ", \"number\": 0, \"code\": \"step_code\"}";
    // Bytecode offset 0 (the read of a variable never set) maps to the third
    // source line.
    const std::string code = ", \"code\": [{\"name\": \"step_code\", \"asm\": " +
                             Asm(PrintVar("self.never_set")) +
                             ", \"source\": \"var a = 1;\\nvar b = 2;\\nshow_debug_message(never_set);\\n\", "
                             "\"lines\": [[0, 22]]}], \"debugFile\": true";
    const std::string json = Game(events, code);
    const std::string path = WriteGame(json);
    // The fixture writes the game only; the symbols file goes beside it.
    qvgame::GameWriter game;
    std::vector<std::string> errors;
    std::vector<uint8_t> symbols;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "game.json", game, errors) && game.BuildDebugSymbols(symbols, errors))
        << (errors.empty() ? "" : errors[0]);
    std::ofstream(qvgame::DebugSymbolsPath(path), std::ios::binary)
        .write(reinterpret_cast<const char*>(symbols.data()), std::streamsize(symbols.size()));
    const RunResult r = RunEngine({"-game", path});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_NE(r.output.find("at step_code (line 3) - show_debug_message(never_set);"), std::string::npos)
        << r.output;
    EXPECT_EQ(r.output.find("(line -1)"), std::string::npos) << r.output;
}

// One frame's draw passes in the room draw's order (views off): pre-draw,
// begin, draw, end, post-draw, then the GUI pass's begin, GUI and end
// events.
TEST(EngineWiring, OneFrameRunsTheDrawEventsInRoomDrawOrder)
{
    auto mark = [](int32_t n) { return Print("@" + std::to_string(n)); };
    std::string events;
    for (int32_t n : {75, 64, 74, 77, 73, 0, 72, 76}) { // listed out of order on purpose
        Lines body = mark(n);
        if (n == 75) body = body + Call("game_end", {});
        events += (events.empty() ? "" : ",") + Event(8, n, body);
    }
    const RunResult r = RunEngine({"-game", WriteGame(Game(events))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@76", "@72", "@0", "@73", "@77", "@74", "@64", "@75"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}
