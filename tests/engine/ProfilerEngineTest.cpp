// A game run with -profiledump writes a report whose rows count what the
// game did: its scripts, the builtins they call (one row for two callers)
// and the frame sections.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int STEP = 3;
constexpr int kFrames = 5;

// Script qv_a calls abs once, qv_b twice; the object's step calls both and
// ends the game in its fifth step.
std::string Game(bool debug)
{
    const Lines step = Call("100000", {}) + Call("100001", {}) + Inc("self.n") +
                       IfAtLeast("self.n", kFrames, Call("game_end", {}));
    return std::string("{\"general\": {\"debug\": ") + (debug ? "true" : "false") +
           ", \"projectName\": \"QvProfile\", \"speed\": 1000, \"roomOrder\": [0]}, "
           "\"code\": [{\"name\": \"qv_a\", \"asm\": " + Asm(Call("abs", {1})) +
           "}, {\"name\": \"qv_b\", \"asm\": " + Asm(Call("abs", {2}) + Call("abs", {3})) +
           "}], \"scripts\": [{\"name\": \"qv_a\", \"code\": \"qv_a\"}, {\"name\": \"qv_b\", \"code\": \"qv_b\"}], "
           "\"objects\": [{\"name\": \"qv_obj\", \"events\": [" + Event(0, 0, SetInt("self.n", 0)) + "," +
           Event(STEP, 0, step) + "]}], \"rooms\": [{\"name\": \"qv_room\", \"instances\": "
           "[{\"x\": 0, \"y\": 0, \"object\": \"qv_obj\"}]}]}";
}

struct Report {
    Lines header;
    int frames = -1;
    std::map<std::string, double> callsPerFrame;
};

Report ReadReport(const std::string& path)
{
    Report r;
    std::ifstream in(path);
    std::string line;
    bool rows = false;
    while (std::getline(in, line)) {
        if (!rows) {
            r.header.push_back(line);
            if (line.rfind("Frame Count:", 0) == 0) r.frames = std::stoi(line.substr(30));
            if (line.rfind("CALL ", 0) == 0) rows = true;
            continue;
        }
        std::istringstream fields(line);
        std::string name;
        double msPerFrame, msPerCall, perFrame;
        if (fields >> name >> msPerFrame >> msPerCall >> perFrame) r.callsPerFrame[name] = perFrame;
    }
    return r;
}

} // namespace

TEST(EngineProfiler, DumpAtShutdownCountsWhatTheGameDid)
{
    TempFolder dir("qv_profile");
    const std::string report = dir.Path() + "profile.txt";
    const std::string game = WriteGame(Game(true));
    const RunResult run = RunEngine({"-game", game, "-profiledump", report, "0"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_TRUE(run.Has("Dumping profile data to " + report)) << run.output;

    const Report r = ReadReport(report);
    ASSERT_GE(r.header.size(), 7u) << run.output;
    EXPECT_EQ(r.header[0], game + " (Win32)");
    // The frame that ends the game returns before the profiler closes it.
    EXPECT_EQ(r.frames, kFrames - 1);
    ASSERT_GT(r.frames, 0);
    const double frames = r.frames;
    auto calls = [&](const std::string& name) {
        auto it = r.callsPerFrame.find(name);
        return it == r.callsPerFrame.end() ? -1.0 : it->second * frames;
    };
    EXPECT_NEAR(calls("qv_a"), kFrames, 0.01) << run.output;
    EXPECT_NEAR(calls("qv_b"), kFrames, 0.01);
    // Two callers, one row.
    EXPECT_NEAR(calls("abs"), 3 * kFrames, 0.01);
    EXPECT_NEAR(calls("game_end"), 1, 0.01);
    EXPECT_NEAR(calls("[DoAStep]"), kFrames, 0.01);
    EXPECT_NEAR(calls("[Start_Frame]"), kFrames, 0.01);
    // Begin step, step and end step, save the last frame's end step.
    EXPECT_NEAR(calls("[HandleStep]"), 3 * kFrames - 1, 0.01);
    EXPECT_NEAR(calls("[DrawRoom]"), kFrames - 1, 0.01);
    EXPECT_GT(calls("[RoomSpeedSync]"), 0);
}

// A game whose header turns the debugging aids off is never profiled.
TEST(EngineProfiler, NoReportWithoutTheDebugFlag)
{
    TempFolder dir("qv_profile");
    const std::string report = dir.Path() + "profile.txt";
    const RunResult run = RunEngine({"-game", WriteGame(Game(false)), "-profiledump", report, "0"});
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_FALSE(std::ifstream(report).good());
}
