// Asynchronous events in a running game: posted by the engine (a sprite file
// that is missing) and by scripts (event_perform_async), fired in the step's
// phase after the Other events, with async_load naming the event's map.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3, OTHER = 7;
constexpr int STEP_NORMAL = 0, STEP_END = 2;

std::string Object(const std::string& name, const std::vector<std::string>& events)
{
    std::string out = "{\"name\": \"" + name + "\", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

std::string Game(const std::string& objects, const std::string& rooms, const std::string& order)
{
    return "{\"general\": {\"projectName\": \"AsyncTest\", \"speed\": 1000, \"roomOrder\": " + order +
           "}, \"objects\": [" + objects + "], \"rooms\": [" + rooms + "]}";
}

// The games' marks and the references they print, in order.
Lines Marks(const RunResult& r)
{
    Lines out;
    std::istringstream in(r.output);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("@", 0) == 0 || line.rfind("ref ", 0) == 0) out.push_back(line);
    return out;
}

const Lines kShowAsyncLoad = {"push.v builtin.async_load", "call.i show_debug_message argc=1", "popz.v"};

} // namespace

// A missing sprite file loaded in the background posts Image Loaded (60) from the Create event; it
// fires in the first step between the step and end-step events. Its handler
// passes its own map on as a System event (75), which fires in the same
// phase; by then the map is gone, which the engine reports when it destroys
// the event's map again.
TEST(AsyncEngine, EventsFireBetweenStepAndEndStepWithTheirMap)
{
    const Lines addMissing = {"push.i 0", "conv.i.v", "push.i 0", "conv.i.v", "push.i 0", "conv.i.v",
                              "push.i 1", "conv.i.v", "push.s \"qv_missing.png\"", "conv.s.v",
                              "call.i sprite_add_ext argc=5", "call.i show_debug_message argc=1", "popz.v"};
    const Lines passOn = {"push.v builtin.async_load", "push.i 75", "conv.i.v", "call.i event_perform_async argc=2",
                          "popz.v"};
    const std::string o = Object(
        "obj_async", {Event(CREATE, 0, SetInt("self.n", 0) + Print("@create") + addMissing + kShowAsyncLoad),
                      Event(STEP, STEP_NORMAL, Print("@step") + Inc("self.n") + IfAtLeast("self.n", 2, Call("game_end", {}))),
                      Event(STEP, STEP_END, Print("@endstep")),
                      Event(OTHER, 60, Print("@image loaded") + kShowAsyncLoad + passOn),
                      Event(OTHER, 75, Print("@system") + kShowAsyncLoad)});
    const std::string room = "{\"name\": \"r0\", \"instances\": [{\"object\": \"obj_async\"}]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(o, room, "[0]"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The load answers -1; async_load reads -1 outside the events. The
    // engine's own System event ("audio_system_status", posted at game start
    // with the run's first map) fires first. The image event's map comes
    // after it; the passed-on System event gets that index again, after its
    // map was destroyed.
    const Lines expected = {"@create",      "ref sprite -1", "ref ds_map -1", "@step",        "@system",
                            "ref ds_map 0", "@image loaded", "ref ds_map 2",  "@system",      "ref ds_map 2",
                            "@endstep",     "@step"};
    EXPECT_EQ(Marks(r), expected) << r.output;
    EXPECT_TRUE(r.Has("DestroyDsMap Attempting to destroy map that has already been destroyed 2")) << r.output;
}

// A room change asked for in the step holds back the HTTP phase of that
// step: an event posted before it fires in the next room's first step.
TEST(AsyncEngine, ARoomChangeDelaysEventsToTheStepAfterIt)
{
    const std::string a = Object("obj_a", {Event(CREATE, 0, Call("event_perform_async", {70, -1})),
                                           Event(STEP, STEP_NORMAL, Print("@step a") + Call("room_goto", {1})),
                                           Event(OTHER, 70, Print("@social a"))});
    const std::string b = Object("obj_b", {Event(STEP, STEP_NORMAL, Print("@step b")),
                                           Event(STEP, STEP_END, Print("@endstep b") + Call("game_end", {})),
                                           Event(OTHER, 70, Print("@social b"))});
    const std::string rooms = "{\"name\": \"r0\", \"instances\": [{\"object\": \"obj_a\"}]},"
                              "{\"name\": \"r1\", \"instances\": [{\"object\": \"obj_b\"}]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(a + "," + b, rooms, "[0, 1]"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@step a", "@step b", "@social b", "@endstep b"};
    EXPECT_EQ(Marks(r), expected) << r.output;
}
