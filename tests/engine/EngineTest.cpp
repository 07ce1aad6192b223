// The engine executable on games written by the writer: start-up order,
// frames, room changes, persistence, restarts, game end codes, relaunch and
// hand-over, and memory over many frames.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"
#include "tests/TestPath.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// Event types and numbers.
constexpr int CREATE = 0, DESTROY = 1, ALARM = 2, STEP = 3, OTHER = 7, DRAW = 8, CLEANUP = 12, PRECREATE = 14;
constexpr int STEP_NORMAL = 0, STEP_BEGIN = 1, STEP_END = 2;
constexpr int GAME_START = 2, GAME_END = 3, ROOM_START = 4, ROOM_END = 5;

std::string Object(const std::string& name, const std::vector<std::string>& events, bool persistent = false)
{
    std::string out = "{\"name\": \"" + name + "\", \"persistent\": " + (persistent ? "true" : "false") +
                      ", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

std::string Game(const std::string& objects, const std::string& rooms, int speed = 1000,
                 const std::string& order = "[0]", const std::string& extra = "")
{
    return "{\"general\": {\"projectName\": \"EngineTest\", \"speed\": " + std::to_string(speed) +
           ", \"roomOrder\": " + order + "}, \"objects\": [" + objects + "], \"rooms\": [" + rooms + "]" + extra +
           "}";
}

} // namespace

// Room start: per instance of the creation order PreCreate, pre-creation
// code, Create, creation code; then Game Start on every instance, the room
// creation code and Room Start. Ending the game runs Room End, Game End and
// the clean-up of persistent instances, in that order.
TEST(Engine, StartAndEndOrder)
{
    const std::string a = Object("obj_a", {Event(PRECREATE, 0, Print("@pre a")), Event(CREATE, 0, Print("@create a")),
                                           Event(OTHER, GAME_START, Print("@gamestart a")),
                                           Event(OTHER, ROOM_START, Print("@roomstart a")),
                                           Event(STEP, STEP_NORMAL, Print("@step a") + Call("game_end", {})),
                                           Event(OTHER, ROOM_END, Print("@roomend a")),
                                           Event(OTHER, GAME_END, Print("@gameend a"))});
    const std::string b = Object("obj_b", {Event(PRECREATE, 0, Print("@pre b")), Event(CREATE, 0, Print("@create b")),
                                           Event(OTHER, GAME_START, Print("@gamestart b")),
                                           Event(OTHER, GAME_END, Print("@gameend b")),
                                           Event(CLEANUP, 0, Print("@cleanup b"))},
                                 true);
    const std::string room =
        "{\"name\": \"r0\", \"creationCode\": {\"asm\": " + Asm(Print("@room code")) +
        "}, \"instances\": [{\"object\": \"obj_a\", \"id\": 100001, \"preCreationCode\": {\"asm\": " +
        Asm(Print("@precode a")) + "}, \"creationCode\": {\"asm\": " + Asm(Print("@code a")) +
        "}}, {\"object\": \"obj_b\", \"id\": 100002}], \"creationOrder\": [100002, 100001]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(a + "," + b, room))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@pre b",      "@create b",    "@pre a",          "@precode a",   "@create a",
                            "@code a",     "@gamestart a", "@gamestart b",    "@room code",   "@roomstart a",
                            "@step a",     "@roomend a",   "@gameend a",      "@gameend b",   "@cleanup b"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
    EXPECT_TRUE(r.Has("Entering main loop.")) << r.output;
    EXPECT_TRUE(r.Has("###game_end###0")) << r.output;
}

// Frames: a game that ends itself in its tenth step has run ten steps, nine
// end steps and nine draw passes (the rest of the ending frame is skipped),
// and exits with the code game_end gave.
TEST(Engine, FramesAndExitCode)
{
    const std::string o = Object(
        "obj", {Event(CREATE, 0, SetInt("self.n", 0)),
                Event(STEP, STEP_NORMAL, Inc("self.n") + Print("@step") + IfAtLeast("self.n", 10, Call("game_end", {3}))),
                Event(STEP, STEP_END, Print("@endstep")), Event(DRAW, 0, Print("@draw"))});
    const RunResult r = RunEngine({"-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"))});
    EXPECT_EQ(r.exitCode, 3) << r.output;
    EXPECT_TRUE(r.Has("###game_end###3"));
    int steps = 0, ends = 0, draws = 0;
    for (const std::string& m : r.Marks()) {
        steps += m == "@step";
        ends += m == "@endstep";
        draws += m == "@draw";
    }
    EXPECT_EQ(steps, 10);
    EXPECT_EQ(ends, 9);
    EXPECT_EQ(draws, 9);
}

// room_goto in a begin-step event: nothing else of that frame runs, the
// room ends and the next one starts at the end of the frame; the old room's
// instances are cleaned up.
TEST(Engine, RoomGotoInBeginStep)
{
    const std::string a = Object("obj_a", {Event(STEP, STEP_BEGIN, Print("@bstep a") + Call("room_goto", {1})),
                                           Event(STEP, STEP_NORMAL, Print("@step a")),
                                           Event(STEP, STEP_END, Print("@endstep a")), Event(DRAW, 0, Print("@draw a")),
                                           Event(OTHER, ROOM_END, Print("@roomend a")),
                                           Event(CLEANUP, 0, Print("@cleanup a"))});
    const std::string b = Object("obj_b", {Event(CREATE, 0, Print("@create b")),
                                           Event(OTHER, ROOM_START, Print("@roomstart b")),
                                           Event(STEP, STEP_NORMAL, Print("@step b") + Call("game_end", {}))});
    const std::string rooms = "{\"name\": \"r0\", \"instances\": [{\"object\": \"obj_a\"}]},"
                              "{\"name\": \"r1\", \"instances\": [{\"object\": \"obj_b\"}]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(a + "," + b, rooms, 1000, "[0, 1]"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@bstep a", "@roomend a", "@cleanup a", "@create b", "@roomstart b", "@step b"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// A persistent room keeps its live copy: re-entering it runs Room Start but
// no Create and no creation code, and its instances keep their variables.
// A room that is not persistent starts afresh.
TEST(Engine, PersistentRoomIsReused)
{
    const std::string a = Object(
        "obj_a", {Event(CREATE, 0, Print("@create a") + SetInt("self.n", 0)),
                  Event(OTHER, ROOM_START, Print("@roomstart a") + PrintVar("self.n")),
                  Event(STEP, STEP_NORMAL,
                        Inc("self.n") + IfAtLeast("self.n", 5, Call("game_end", {})) + Call("room_goto", {1}))});
    const std::string b = Object("obj_b", {Event(CREATE, 0, Print("@create b")),
                                           Event(STEP, STEP_NORMAL, Call("room_goto", {0}))});
    const std::string rooms =
        "{\"name\": \"r0\", \"persistent\": true, \"creationCode\": {\"asm\": " + Asm(Print("@room code")) +
        "}, \"instances\": [{\"object\": \"obj_a\"}]},"
        "{\"name\": \"r1\", \"instances\": [{\"object\": \"obj_b\"}]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(a + "," + b, rooms, 1000, "[0, 1]"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@create a", "@room code", "@roomstart a", "0", "@create b", "@roomstart a", "1",
                            "@create b", "@roomstart a", "2", "@create b", "@roomstart a", "3",
                            "@create b", "@roomstart a", "4"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// A persistent instance travels to the next room and takes the place of the
// record with its id there; its state goes with it.
TEST(Engine, PersistentInstanceIsCarried)
{
    const std::string p = Object(
        "obj_p", {Event(CREATE, 0, Print("@create p") + SetInt("self.n", 0)),
                  Event(STEP, STEP_NORMAL,
                        Inc("self.n") + PrintVar("self.n") + IfAtLeast("self.n", 4, Call("game_end", {}))),
                  Event(OTHER, ROOM_START, Print("@roomstart p"))},
        true);
    const std::string g = Object("obj_go", {Event(STEP, STEP_NORMAL, IfAtLeast("self.x", 0, Call("room_goto", {1})))});
    const std::string rooms =
        "{\"name\": \"r0\", \"instances\": [{\"object\": \"obj_p\", \"id\": 100010}, {\"object\": \"obj_go\"}]},"
        "{\"name\": \"r1\", \"instances\": [{\"object\": \"obj_p\", \"id\": 100010, \"creationCode\": {\"asm\": " +
        Asm(Print("@record code")) + "}}]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(p + "," + g, rooms, 1000, "[0, 1]"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@create p", "@roomstart p", "1", "@roomstart p", "2", "3", "4"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// Alarms count down once per step and fire on reaching 0 (2 fires in the
// second step, 0 never); an instance made in a step event gets no step
// event that frame but gets its end step; destroying twice runs Destroy
// once; instance_destroy(id, false) runs the clean-up without Destroy.
TEST(Engine, AlarmsCreationAndDestruction)
{
    const std::string spawner = Object(
        "obj_spawner",
        {Event(CREATE, 0, SetInt("self.n", 0)),
         Event(STEP, STEP_NORMAL,
               Inc("self.n") + Print("@step spawner") +
                   Lines{"push.v self.n", "push.i 1", "set.i.v imm=0x300", "bf notfirst"} +
                   Call("instance_create_depth", {0, 0, 0, 1}) + Lines{"notfirst:"} +
                   IfAtLeast("self.n", 4, Call("game_end", {})))});
    const std::string child = Object(
        "obj_child", {Event(CREATE, 0, Print("@create child") + SetInt("self.alarm", 2)),
                      Event(STEP, STEP_NORMAL, Print("@step child")), Event(STEP, STEP_END, Print("@endstep child")),
                      Event(ALARM, 0,
                            Print("@alarm child") + Call("instance_destroy", {}) + Call("instance_destroy", {})),
                      Event(DESTROY, 0, Print("@destroy child")), Event(CLEANUP, 0, Print("@cleanup child"))});
    const std::string quiet = Object(
        "obj_quiet", {Event(CREATE, 0, SetInt("self.alarm", 0)), Event(ALARM, 0, Print("@alarm quiet")),
                      Event(STEP, STEP_NORMAL, Call("instance_destroy", {100005, 0})),
                      Event(DESTROY, 0, Print("@destroy quiet")), Event(CLEANUP, 0, Print("@cleanup quiet"))});
    const std::string room = "{\"name\": \"r\", \"instances\": [{\"object\": \"obj_spawner\", \"id\": 100004},"
                             " {\"object\": \"obj_quiet\", \"id\": 100005}]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(spawner + "," + child + "," + quiet, room))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@step spawner", "@create child", "@cleanup quiet", "@endstep child",
                            "@step spawner", "@step child",   "@endstep child",
                            "@alarm child",  "@destroy child", "@cleanup child", "@step spawner",
                            "@step spawner"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// game_restart ends the game's rooms and starts the first room again with
// Game Start; globals survive.
TEST(Engine, Restart)
{
    const std::string o = Object(
        "obj", {Event(CREATE, 0, Print("@create")), Event(OTHER, GAME_START, Print("@gamestart")),
                Event(OTHER, GAME_END, Print("@gameend")),
                Event(STEP, STEP_NORMAL,
                      Inc("global.restarts") +
                          IfAtLeast("global.restarts", 2, Call("game_end", {9}) + Lines{"exit.i"}) +
                          Call("game_restart", {}))});
    const std::string init = ", \"code\": [{\"name\": \"init\", \"asm\": " + Asm(SetInt("global.restarts", 0)) +
                             "}], \"globalInit\": [\"init\"]";
    const RunResult r = RunEngine(
        {"-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}", 1000, "[0]", init))});
    EXPECT_EQ(r.exitCode, 9) << r.output;
    const Lines expected = {"@create", "@gamestart", "@gameend", "@create", "@gamestart", "@gameend"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// Errors that end the game: an invalid room request, stepping past the last
// room of the order, a room speed that rounds to 0. Each is reported and
// the game goes no further.
TEST(Engine, RefusedRequestsEndTheGame)
{
    const struct {
        Lines body;
        const char* message;
    } cases[] = {
        {Call("room_goto", {5}), "room_goto argument 1 invalid reference to (room) - requested 5 max is 1"},
        {Call("room_goto_next", {}), "Moving to next room after the last room."},
        {Lines{"push.d 0.4", "conv.d.v", "pop.v.v builtin.room_speed"}, "Trying to set the room speed to a value <= 0."},
    };
    for (const auto& c : cases) {
        const std::string o = Object("obj", {Event(STEP, STEP_NORMAL, c.body + Print("@after"))});
        const RunResult r =
            RunEngine({"-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"))});
        EXPECT_NE(r.exitCode, 0) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(r.Has("@after")) << r.output;
    }
}

// Global built-in variables: keyboard_string keeps its first 1024
// characters; room_speed reads the frame rate; lives going to 0 runs "no
// more lives" once; view variables round ports and read view 0 for an index
// outside 0..7 or none.
TEST(Engine, GlobalVariables)
{
    const Lines setString = {"push.i 2000", "conv.i.v", "push.s \"x\"", "conv.s.v", "call.i string_repeat argc=2",
                             "pop.v.v builtin.keyboard_string"};
    const Lines readLength = {"push.v builtin.keyboard_string", "call.i string_length argc=1",
                              "call.i show_debug_message argc=1", "popz.v"};
    const std::string o = Object(
        "obj", {Event(CREATE, 0,
                      setString + readLength + PrintVar("builtin.room_speed") + SetInt("builtin.lives", 3) +
                          SetInt("builtin.lives", 0) + SetInt("builtin.lives", -1) +
                          Lines{"push.d 7.6", "conv.d.v", "push.i 2", "pop.v.v builtin.view_xport index",
                                "push.i 2", "push.v builtin.view_xport index", "call.i show_debug_message argc=1",
                                "popz.v", "push.i 9", "push.v builtin.view_wview index",
                                "call.i show_debug_message argc=1", "popz.v"} +
                          PrintVar("builtin.view_xport") + Call("game_end", {})),
                Event(OTHER, 6, Print("@no more lives"))});
    const RunResult r = RunEngine({"-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}", 40))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"1024", "40", "@no more lives", "8", "640", "0"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// "-exit" runs another game in the same process once the first one ends;
// the process exits with the second game's code.
TEST(Engine, ExitRelaunchesInTheSameProcess)
{
    const std::string first = WriteGame(
        Game(Object("obj", {Event(CREATE, 0, Print("@first") + Call("game_end", {2}))}),
             "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"),
        "first");
    const std::string second = WriteGame(
        Game(Object("obj", {Event(CREATE, 0, Print("@second") + Call("game_end", {5}))}),
             "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"),
        "second");
    const RunResult r = RunEngine({"-game", first, "-exit", second});
    EXPECT_EQ(r.exitCode, 5) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@first", "@second"})) << r.output;
    EXPECT_TRUE(r.Has("###game_end###2"));
    EXPECT_TRUE(r.Has("###game_end###5"));
}

// game_change starts a new process of the engine with the launch
// parameters; this process ends with 0 once the child has drawn a frame.
// A child that dies first does not hold the parent: it ends with 1.
TEST(Engine, GameChangeHandsOver)
{
    const std::string second = WriteGame(
        Game(Object("obj", {Event(STEP, STEP_NORMAL, Print("@child step") + Call("game_end", {4}))}),
             "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"),
        "second");
    const std::string first = WriteGame(
        Game(Object("obj", {Event(STEP, STEP_NORMAL,
                                  Lines{"push.s \"-game " + second + "\"", "conv.s.v", "push.s \"\"", "conv.s.v",
                                        "call.i game_change argc=2", "popz.v"} +
                                      Print("@not reached"))}),
             "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"),
        "first");
    const RunResult r = RunEngine({"-game", first});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.Has("@child step")) << r.output;
    EXPECT_FALSE(r.Has("@not reached")) << r.output;

    const std::string broken = WriteGame(
        Game(Object("obj", {Event(STEP, STEP_NORMAL,
                                  Lines{"push.s \"-game /nonexistent/none.win\"", "conv.s.v", "push.s \"\"",
                                        "conv.s.v", "call.i game_change argc=2", "popz.v"})}),
             "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"),
        "broken");
    const RunResult b = RunEngine({"-game", broken}, 15000);
    EXPECT_EQ(b.exitCode, 1) << b.output;
    EXPECT_NE(b.output.find("game_change: the new process ended before its first frame"), std::string::npos)
        << b.output;
}

// Soak: a room that creates and destroys 1,000 instances every frame keeps
// its memory flat: 600 frames peak no higher than 100 frames, within an
// allowance for allocator noise (at most one batch of destroyed instances is
// ever in flight on the collector's free thread, however loaded the
// machine). A leak of the destroyed instances grows by hundreds of MB here.
TEST(Engine, CreateDestroySoakKeepsMemoryFlat)
{
    auto game = [](int frames) {
        const Lines loop = {"push.i 0", "conv.i.v", "pop.v.v self.i", "loop:", "push.v self.i", "push.i 1000",
                            "set.i.v imm=0x100", "bf done"};
        const Lines body = Call("instance_create_depth", {0, 0, 0, 1}) + Inc("self.i") + Lines{"b loop", "done:"};
        const std::string spawner = Object(
            "obj_spawner",
            {Event(CREATE, 0, SetInt("self.n", 0)),
             Event(STEP, STEP_NORMAL, Inc("self.n") + loop + body + IfAtLeast("self.n", frames, Call("game_end", {})) +
                                          IfAtLeast("self.n", frames, PrintVar("builtin.instance_count"))),
             Event(STEP, STEP_END, Call("instance_destroy", {1}))});
        const std::string blip = Object("obj_blip", {Event(CREATE, 0, SetInt("self.v", 1))});
        return Game(spawner + "," + blip, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj_spawner\"}]}", 100000);
    };
#if defined(QV_SANITIZE)
    // Freed blocks wait in the sanitizer's quarantine; without one the
    // resident size shows what the engine itself keeps.
    setenv("ASAN_OPTIONS", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0", 1);
#endif
    const RunResult shortRun = RunEngine({"-game", WriteGame(game(100), "short")}, 60000);
    const RunResult longRun = RunEngine({"-game", WriteGame(game(600), "long")}, 120000);
    ASSERT_EQ(shortRun.exitCode, 0) << shortRun.output;
    ASSERT_EQ(longRun.exitCode, 0) << longRun.output;
    // The last frame's 1,000 instances and the spawner are alive when it ends.
    EXPECT_EQ(longRun.Marks(), (Lines{"1001"})) << longRun.output;
    RecordProperty("peak_rss_kb_100_frames", std::to_string(shortRun.peakRssKb));
    RecordProperty("peak_rss_kb_600_frames", std::to_string(longRun.peakRssKb));
    printf("peak RSS: %ld KB after 100 frames, %ld KB after 600 frames\n", shortRun.peakRssKb, longRun.peakRssKb);
    EXPECT_LE(longRun.peakRssKb, shortRun.peakRssKb + 4096);
}

// The demo game built beside the engine runs by itself to its end.
TEST(Engine, DemoRunsToItsEnd)
{
    const RunResult r = RunEngine({"-game", TestPath(DEMO_GAME_PATH)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_TRUE(r.Has("demo: movers that reached the edge: 7")) << r.output;
    EXPECT_TRUE(r.Has("demo: game end, goodbye")) << r.output;
}

// With -headless the game starts (its creation and room start events run)
// and the process shuts down at once: no step runs.
TEST(Engine, HeadlessStartsAndStops)
{
    const std::string o = Object("obj", {Event(CREATE, 0, Print("@create")),
                                         Event(OTHER, ROOM_START, Print("@roomstart")),
                                         Event(STEP, STEP_NORMAL, Print("@step"))});
    const RunResult r = RunEngine(
        {"-headless", "-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@create", "@roomstart"})) << r.output;
}

// room_goto in the Create event of the first instance of the first room:
// the other instances get no creation events, Game Start and Room Start do
// not run, and the next room starts at once.
TEST(Engine, RoomGotoDuringFirstCreate)
{
    const std::string a = Object("obj_a", {Event(CREATE, 0, Print("@create a") + Call("room_goto", {1})),
                                           Event(OTHER, GAME_START, Print("@gamestart a"))});
    const std::string b = Object("obj_b", {Event(CREATE, 0, Print("@create b")),
                                           Event(OTHER, ROOM_START, Print("@roomstart b"))});
    const std::string c = Object("obj_c", {Event(CREATE, 0, Print("@create c")),
                                           Event(OTHER, ROOM_START, Print("@roomstart c")),
                                           Event(STEP, STEP_NORMAL, Call("game_end", {}))});
    const std::string rooms = "{\"name\": \"r0\", \"instances\": [{\"object\": \"obj_a\"}, {\"object\": \"obj_b\"}]},"
                              "{\"name\": \"r1\", \"instances\": [{\"object\": \"obj_c\"}]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(a + "," + b + "," + c, rooms, 1000, "[0, 1]"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@create a", "@create c", "@roomstart c"})) << r.output;
}

// Deactivated instances take part in nothing until they are activated
// again; instance_count counts the active ones.
TEST(Engine, DeactivateAndActivate)
{
    const std::string a = Object(
        "obj_a", {Event(CREATE, 0, SetInt("self.n", 0)),
                  Event(STEP, STEP_BEGIN,
                        Inc("self.n") + PrintVar("builtin.instance_count") +
                            Lines{"push.v self.n", "push.i 1", "set.i.v imm=0x300", "bf second"} +
                            Call("instance_deactivate_object", {1}) + Lines{"second:"} +
                            Lines{"push.v self.n", "push.i 3", "set.i.v imm=0x300", "bf third"} +
                            Call("instance_activate_all", {}) + Lines{"third:"} +
                            IfAtLeast("self.n", 5, Call("game_end", {})))});
    const std::string b = Object("obj_b", {Event(STEP, STEP_NORMAL, Print("@step b"))});
    const RunResult r = RunEngine({"-game", WriteGame(Game(a + "," + b,
        "{\"name\": \"r\", \"instances\": [{\"object\": \"obj_a\"}, {\"object\": \"obj_b\"}, {\"object\": \"obj_b\"}]}"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Frame 1 deactivates both in begin step (no step for them); frame 3
    // activates them, and they step again from then on.
    EXPECT_EQ(r.Marks(), (Lines{"3", "1", "1", "@step b", "@step b", "3", "@step b", "@step b", "3"})) << r.output;
}

// Region (de)activation: deactivating inside a rectangle takes the instance
// inside it out; activating the rectangle brings a sprite-less instance back
// by its position.
TEST(Engine, RegionDeactivationAndActivation)
{
    const std::string a = Object(
        "obj_a", {Event(CREATE, 0, SetInt("self.n", 0)),
                  Event(STEP, STEP_BEGIN,
                        Inc("self.n") + PrintVar("builtin.instance_count") +
                            Lines{"push.v self.n", "push.i 1", "set.i.v imm=0x300", "bf second"} +
                            Call("instance_deactivate_region", {0, 0, 100, 100, 1, 1}) + Lines{"second:"} +
                            Lines{"push.v self.n", "push.i 2", "set.i.v imm=0x300", "bf third"} +
                            Call("instance_activate_region", {0, 0, 100, 100, 1}) + Lines{"third:"} +
                            IfAtLeast("self.n", 3, Call("game_end", {})))});
    const std::string b = Object("obj_b", {});
    const RunResult r = RunEngine({"-game", WriteGame(Game(a + "," + b,
        "{\"name\": \"r\", \"instances\": [{\"object\": \"obj_a\", \"x\": 50, \"y\": 50},"
        " {\"object\": \"obj_b\", \"x\": 10, \"y\": 10}, {\"object\": \"obj_b\", \"x\": 300, \"y\": 300}]}"))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // obj_a itself stays (notme); the instance at (10, 10) goes and comes back.
    EXPECT_EQ(r.Marks(), (Lines{"3", "2", "3"})) << r.output;
}

// A code entry whose bytecode reads an int as a variable is refused when the
// game loads: one report naming the entry and the offset, exit code 1, and
// none of the game's code runs (not even entries that are sound).
TEST(Engine, MalformedBytecodeIsRefusedAtLoad)
{
    const std::string o = Object("obj", {Event(CREATE, 0, Print("@create")),
                                         Event(STEP, STEP_NORMAL, Print("@step") + Lines{"push.i 5", "popz.v"})});
    const RunResult r = RunEngine({"-game", WriteGame(Game(o, "{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}"))});
    EXPECT_EQ(r.exitCode, 1) << r.output;
    EXPECT_FALSE(r.Has("@create")) << r.output;
    const size_t at = r.output.find("Malformed bytecode in ");
    ASSERT_NE(at, std::string::npos) << r.output;
    const std::string report =
        "Malformed bytecode in qvl_Object_obj_step_0: the instruction at offset 32 takes the value as a variable, "
        "but the stack holds an int there";
    EXPECT_EQ(r.output.compare(at, report.size(), report), 0) << r.output;
    // Every mention is that one report (the error channel shows it raw and
    // in its frame).
    for (size_t next = r.output.find("Malformed bytecode", at + 1); next != std::string::npos;
         next = r.output.find("Malformed bytecode", next + 1))
        EXPECT_EQ(r.output.compare(next, report.size(), report), 0) << r.output;
}
