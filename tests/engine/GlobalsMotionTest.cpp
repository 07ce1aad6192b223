// The engine executable on games written by the writer: the global built-in
// variables of input, captions, dates, the error state and system objects,
// and the motion step (speed, friction, gravity).
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3;
constexpr int STEP_NORMAL = 0, STEP_END = 2;

std::string Object(const std::string& name, const std::vector<std::string>& events)
{
    std::string out = "{\"name\": \"" + name + "\", \"persistent\": false, \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

std::string Game(const std::string& objects, const std::string& rooms)
{
    return "{\"general\": {\"projectName\": \"GlobalsTest\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": [" +
           objects + "], \"rooms\": [" + rooms + "]}";
}

// show_debug_message("@tag" + reference): marks texts that are not numbers.
Lines PrintTagged(const std::string& tag, const std::string& reference)
{
    return {"push.s \"@" + tag + "\"", "conv.s.v", "push.v " + reference, "add.v.v",
            "call.i show_debug_message argc=1", "popz.v"};
}
Lines SetReal(const std::string& reference, const std::string& value)
{
    return {"push.d " + value, "conv.d.v", "pop.v.v " + reference};
}
Lines SetString(const std::string& reference, const std::string& text)
{
    return {"push.s \"" + text + "\"", "conv.s.v", "pop.v.v " + reference};
}

} // namespace

// Writes to the input variables keep only values in their ranges; the last
// key has no range; keyboard_lastchar keeps the first character of a text
// and ignores non-strings; captions keep what was written ("Health: " at
// start); error_last is empty before any error; the font page size starts
// at 1024; audio_bus_main is the main bus struct while audio runs.
TEST(EngineGlobals, InputCaptionsErrorAndSystem)
{
    const Lines body =
        PrintVar("builtin.mouse_x") + PrintVar("builtin.mouse_y") + SetInt("builtin.mouse_button", 7) +
        PrintVar("builtin.mouse_button") + SetInt("builtin.mouse_button", 3) + PrintVar("builtin.mouse_button") +
        SetInt("builtin.mouse_lastbutton", 0) + PrintVar("builtin.mouse_lastbutton") +
        SetReal("builtin.mouse_lastbutton", "4.6") + PrintVar("builtin.mouse_lastbutton") +
        SetInt("builtin.keyboard_key", 256) + PrintVar("builtin.keyboard_key") + SetInt("builtin.keyboard_key", 65) +
        PrintVar("builtin.keyboard_key") + SetInt("builtin.keyboard_lastkey", 300) +
        PrintVar("builtin.keyboard_lastkey") + PrintTagged("char:", "builtin.keyboard_lastchar") +
        SetString("builtin.keyboard_lastchar", "\u00e9t\u00e9") + PrintTagged("char:", "builtin.keyboard_lastchar") +
        SetInt("builtin.keyboard_lastchar", 66) + PrintTagged("char:", "builtin.keyboard_lastchar") +
        SetString("builtin.keyboard_lastchar", "") + PrintTagged("char:", "builtin.keyboard_lastchar") +
        PrintTagged("score:", "builtin.caption_score") + PrintTagged("health:", "builtin.caption_health") +
        SetString("builtin.caption_score", "Points") + PrintTagged("score:", "builtin.caption_score") +
        PrintTagged("error:", "builtin.error_last") + SetString("builtin.error_last", "boom") +
        PrintTagged("error:", "builtin.error_last") + PrintVar("builtin.font_texture_page_size") +
        SetInt("builtin.font_texture_page_size", 2048) + PrintVar("builtin.font_texture_page_size") +
        Lines{"push.v builtin.audio_bus_main", "call.i is_struct argc=1", "call.i show_debug_message argc=1",
              "popz.v"} +
        Call("game_end", {});
    const std::string o = Object("obj", {Event(CREATE, 0, body)});
    const RunResult r =
        RunEngine({"-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"0",          "0",          "0",           "3",         "0",
                            "5",          "0",          "65",          "300",       "@char:",
                            "@char:\u00e9", "@char:\u00e9", "@char:",     "@score:",   "@health:Health: ",
                            "@score:Points", "@error:", "@error:boom", "1024",      "2048",
                            "1"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// The calendar variables agree with the clock of this process (local time),
// and cache_directory is made on the first read in the temporary folder.
TEST(EngineGlobals, DateAndCacheDirectory)
{
    const std::filesystem::path temp = std::filesystem::path(TempDirectory()) / "tmp";
    std::filesystem::create_directories(temp);
    setenv("TMPDIR", temp.c_str(), 1);
    const Lines body = PrintVar("builtin.current_year") + PrintVar("builtin.current_month") +
                       PrintVar("builtin.current_day") + PrintVar("builtin.current_weekday") +
                       PrintTagged("cache:", "builtin.cache_directory") +
                       PrintTagged("cache:", "builtin.cache_directory") + Call("game_end", {});
    const std::string o = Object("obj", {Event(CREATE, 0, body)});
    const time_t now = time(nullptr);
    const RunResult r =
        RunEngine({"-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"))});
    unsetenv("TMPDIR");
    EXPECT_EQ(r.exitCode, 0) << r.output;
    struct tm t;
    localtime_r(&now, &t);
    const std::string cache = "@cache:" + temp.string() + "/GlobalsTest/";
    const Lines expected = {std::to_string(t.tm_year + 1900), std::to_string(t.tm_mon + 1),
                            std::to_string(t.tm_mday), std::to_string(t.tm_wday), cache, cache};
    EXPECT_EQ(r.Marks(), expected) << r.output;
    EXPECT_TRUE(std::filesystem::is_directory(temp / "GlobalsTest"));
    std::filesystem::remove_all(temp);
}

// The motion step moves every instance by its speed after the step event
// and before the end step; friction brings speed to 0 without reversing it;
// gravity adds to the components each step; xprevious keeps the position of
// the step's start.
TEST(EngineMotion, SpeedFrictionGravity)
{
    struct Case {
        const char* name;
        Lines create;
        Lines expected; // x, y, speed at the end step of steps 1..3
    };
    const Case cases[] = {
        {"speed", SetInt("self.speed", 3), {"13", "20", "3", "16", "20", "3", "19", "20", "3"}},
        {"direction", SetInt("self.speed", 2) + SetInt("self.direction", 90),
         {"10", "18", "2", "10", "16", "2", "10", "14", "2"}},
        {"friction", SetInt("self.speed", 2) + SetReal("self.friction", "0.75"),
         {"11.25", "20", "1.25", "11.75", "20", "0.50", "11.75", "20", "0"}},
        {"negative speed", SetInt("self.speed", -1) + SetReal("self.friction", "0.5"),
         {"9.50", "20", "-0.50", "9.50", "20", "0", "9.50", "20", "0"}},
        {"gravity", SetReal("self.gravity", "0.5") + SetInt("self.gravity_direction", 270),
         {"10", "20.50", "0.50", "10", "21.50", "1", "10", "23", "1.50"}},
        {"gravity and hspeed", SetInt("self.hspeed", 1) + SetInt("self.gravity", 1) +
                                   SetInt("self.gravity_direction", 0),
         {"12", "20", "2", "15", "20", "3", "19", "20", "4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Lines endStep = PrintVar("self.x") + PrintVar("self.y") + PrintVar("self.speed") +
                              Inc("self.n") + IfAtLeast("self.n", 3, Call("game_end", {}));
        const std::string o =
            Object("obj", {Event(CREATE, 0, c.create + SetInt("self.n", 0)), Event(STEP, STEP_END, endStep)});
        const RunResult r = RunEngine(
            {"-game",
             WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"x\": 10, \"y\": 20, \"object\": \"obj\"}]}"))});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.Marks(), c.expected) << r.output;
    }
}

// The step event still sees the position of the step's start; at the end
// step xprevious and yprevious hold it while x and y have moved.
TEST(EngineMotion, PreviousPosition)
{
    const Lines endStep = PrintVar("self.xprevious") + PrintVar("self.x") + PrintVar("self.yprevious") +
                          PrintVar("self.y") + Inc("self.n") + IfAtLeast("self.n", 2, Call("game_end", {}));
    const std::string o = Object("obj", {Event(CREATE, 0, SetInt("self.hspeed", 3) + SetInt("self.vspeed", -2) +
                                                               SetInt("self.n", 0)),
                                         Event(STEP, STEP_NORMAL, Print("@step") + PrintVar("self.x")),
                                         Event(STEP, STEP_END, endStep)});
    const RunResult r = RunEngine(
        {"-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"x\": 10, \"y\": 20, \"object\": \"obj\"}]}"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@step", "10", "10", "13", "20", "18", "@step", "13", "13", "16", "18", "16"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}
