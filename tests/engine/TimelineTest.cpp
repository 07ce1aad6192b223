// Timelines in a running game: the writer's TMLN chunk read by the engine,
// and which moments an instance's timeline performs on which frame, going
// forwards, looping and backwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"
#include "tools/qvgame/GameWriter.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3;

// Moments at 0, 2 and 4 print "@m<time>"; the instance's Create event sets
// the timeline state, its step event (after the timelines phase) prints
// "@s" and ends the game after `steps` steps.
std::string Game(const Lines& create, int steps)
{
    std::string moments;
    for (int t : {0, 2, 4})
        moments += std::string(t ? "," : "") + "{\"time\": " + std::to_string(t) +
                   ", \"asm\": " + Asm(Print("@m" + std::to_string(t))) + "}";
    const Lines step = Inc("self.n") + Print("@s") + IfAtLeast("self.n", steps, Call("game_end", {}));
    return "{\"general\": {\"projectName\": \"TimelineTest\", \"speed\": 1000, \"roomOrder\": [0]}, "
           "\"timelines\": [{\"name\": \"tl_unused\"}, {\"name\": \"tl\", \"moments\": [" + moments + "]}], "
           "\"objects\": [{\"name\": \"obj\", \"events\": [" +
           Event(CREATE, 0, SetInt("self.n", 0) + SetInt("self.timeline_index", 1) + create) + "," +
           Event(STEP, 0, step) +
           "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
}

} // namespace

TEST(EngineTimelines, MomentsFireOnTheirFrames)
{
    struct Case {
        const char* name;
        Lines create;
        int steps;
        Lines expected;
    };
    const Lines run = SetInt("self.timeline_running", 1);
    const std::vector<Case> cases = {
        // Window [p, p + 1) per step: moment t in step t + 1, then nothing.
        {"forward", run + SetInt("self.timeline_speed", 1), 7,
         {"@m0", "@s", "@s", "@m2", "@s", "@s", "@m4", "@s", "@s", "@s"}},
        // Past the last moment (5 > 4) the position goes back to 0, whose
        // moment the next step performs.
        {"looping", run + SetInt("self.timeline_speed", 1) + SetInt("self.timeline_loop", 1), 9,
         {"@m0", "@s", "@s", "@m2", "@s", "@s", "@m4", "@s", "@m0", "@s", "@s", "@m2", "@s", "@s"}},
        // Several moments in one window run in rising order.
        {"fast", run + SetInt("self.timeline_speed", 5), 2, {"@m0", "@m2", "@m4", "@s", "@s"}},
        // Backwards each moment is passed once, in the window (p - 1, p].
        {"backward", run + SetInt("self.timeline_position", 4) + SetInt("self.timeline_speed", -1), 7,
         {"@m4", "@s", "@s", "@m2", "@s", "@s", "@m0", "@s", "@s", "@s"}},
        // ... and highest first within one window.
        {"backward fast", run + SetInt("self.timeline_position", 4) + SetInt("self.timeline_speed", -5), 2,
         {"@m4", "@m2", "@m0", "@s", "@s"}},
        // Not running: the position stays and nothing fires.
        {"stopped", SetInt("self.timeline_speed", 1), 3, {"@s", "@s", "@s"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = RunEngine({"-game", WriteGame(Game(c.create, c.steps))});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.Marks(), c.expected) << r.output;
    }
}

// A running timeline that names an empty or missing slot is passed over.
TEST(EngineTimelines, EmptyOrMissingTimelineIsSkipped)
{
    for (int index : {0, 7}) {
        SCOPED_TRACE(index);
        const Lines create = SetInt("self.timeline_running", 1) + SetInt("self.timeline_speed", 1) +
                             SetInt("self.timeline_index", index);
        const RunResult r = RunEngine({"-game", WriteGame(Game(create, 3))});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.Marks(), (Lines{"@s", "@s", "@s"})) << r.output;
    }
}

// The writer refuses moments whose code entry does not exist, and reports
// faulty descriptions under their path.
TEST(EngineTimelines, WriterRejectsBadMoments)
{
    struct Case {
        const char* json;
        const char* message;
    };
    const std::vector<Case> cases = {
        {R"({"timelines": [{"name": "t", "moments": [{"time": 1, "code": 3}]}]})",
         "timeline 0 \"t\": moment 0: code entry 3 does not exist"},
        {R"({"timelines": [{"name": "t", "moments": [{"time": 1, "code": "nope"}]}]})",
         "g.json: timelines[0].moments[0].code: no code entry \"nope\""},
        {R"({"timelines": [{"moments": [{"asm": ["exit.i"]}]}]})", "g.json: timelines[0].moments[0]: missing \"time\""},
        {R"({"timelines": [{"name": "t", "speed": 1}]})", "g.json: timelines[0]: unknown key \"speed\""},
        {R"({"timelines": [{"moments": [{"time": 0, "asm": ["bogus"]}]}]})", "g.json: timelines[0].moments[0].asm: line 1:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        qvgame::GameWriter game;
        std::vector<std::string> errors;
        std::vector<uint8_t> out;
        const bool ok = qvgame::LoadGameJson(c.json, "g.json", game, errors) && game.Build(out, errors);
        EXPECT_FALSE(ok);
        bool found = false;
        for (const std::string& e : errors) found = found || e.find(c.message) != std::string::npos;
        EXPECT_TRUE(found) << (errors.empty() ? "no errors" : errors[0]);
    }
}
