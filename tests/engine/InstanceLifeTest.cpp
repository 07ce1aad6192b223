// Instances through the engine: a destroyed instance that a script still
// refers to, creation while a room change is pending, the variable struct of
// instance_create_depth, deactivation of instances activated in the same
// phase, the position builtins, and a few builtins of the misc group (sleep,
// date_inc_*, window_post_message).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3, PRECREATE = 14;

std::string Object(const std::string& name, const std::vector<std::string>& events, bool persistent = false)
{
    std::string out = "{\"name\": \"" + name + "\", \"persistent\": " + (persistent ? "true" : "false") +
                      ", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

std::string Room(const std::string& name, const std::vector<std::string>& objects)
{
    std::string out = "{\"name\": \"" + name + "\", \"instances\": [";
    for (size_t i = 0; i < objects.size(); ++i) out += std::string(i ? "," : "") + "{\"object\": \"" + objects[i] + "\"}";
    return out + "]}";
}

std::string Game(const std::vector<std::string>& objects, const std::vector<std::string>& rooms,
                 const std::string& extra = "")
{
    std::string o, r, order;
    for (size_t i = 0; i < objects.size(); ++i) o += (i ? "," : "") + objects[i];
    for (size_t i = 0; i < rooms.size(); ++i) {
        r += (i ? "," : "") + rooms[i];
        order += (i ? ", " : "") + std::to_string(i);
    }
    return "{\"general\": {\"projectName\": \"InstanceLife\", \"speed\": 1000, \"roomOrder\": [" + order +
           "]}, \"objects\": [" + o + "], \"rooms\": [" + r + "]" + extra + "}";
}

// A script "show" (function id 100000) that prints self.v.
std::string ShowScript()
{
    return ", \"code\": [{\"name\": \"qvl_Script_show\", \"asm\": " + Asm(PrintVar("self.v")) +
           "}], \"scripts\": [{\"name\": \"show\", \"code\": \"qvl_Script_show\"}]";
}

// reference = method(self, 100000): the script "show" bound to self.
Lines StoreMethodOfSelf(const std::string& reference)
{
    return {"push.i 100000", "conv.i.v", "push.i -1", "conv.i.v", "call.i method argc=2", "pop.v.v " + reference};
}

Lines CallMethod(const std::string& reference)
{
    return {"push.v " + reference, "call.i method_call argc=1", "popz.v"};
}

// Runs `body` `count` times (self.k counts).
Lines Repeat(int32_t count, const Lines& body)
{
    static int label = 0;
    const std::string loop = "repeat" + std::to_string(++label);
    Lines out = SetInt("self.k", 0);
    out.push_back(loop + ":");
    out = out + body + Inc("self.k");
    out = out + Lines{"push.v self.k", "push.i " + std::to_string(count), "set.i.v imm=0x100", "bt " + loop};
    return out;
}

Lines CreateAt00(int32_t objectIndex)
{
    return Call("instance_create_depth", {0, 0, 0, objectIndex});
}

RunResult RunGame(const std::string& json, int timeoutMs = 60000)
{
    return RunEngine({"-game", WriteGame(json)}, timeoutMs);
}

} // namespace

// A destroyed instance that a script value still refers to (here the bound
// self of a method kept in a global) stays readable until the value lets it
// go; the collector frees it afterwards. Instances come and go around it
// and collections run every frame.
TEST(EngineInstances, DestroyedInstanceLivesWhileReferenced)
{
    const std::string keep =
        Object("obj_keep", {Event(CREATE, 0,
                                  SetInt("self.v", 42) + StoreMethodOfSelf("global.m") + Call("instance_destroy", {}))});
    const Lines step = Inc("self.n") + Lines{"push.v self.n", "push.i 3", "set.i.v imm=0x200", "bf after"} +
                       CallMethod("global.m") + Lines{"after:"} + Repeat(50, CreateAt00(2)) + Call("gc_collect", {}) +
                       IfAtLeast("self.n", 4, SetInt("global.m", 0)) + IfAtLeast("self.n", 8, Call("game_end", {}));
    const std::string ctl = Object("obj_ctl", {Event(CREATE, 0, SetInt("self.n", 0)), Event(STEP, 0, step)});
    const std::string tmp = Object("obj_tmp", {Event(STEP, 0, Call("instance_destroy", {}))});
    const RunResult r = RunGame(Game({keep, ctl, tmp}, {Room("r", {"obj_keep", "obj_ctl"})}, ShowScript()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"42", "42", "42"})) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
}

// Position reads and writes in step events around an instance that
// destroys itself in its own event (it still moves and prints there, then
// is gone) and one created during the step (no Step until the next one).
TEST(EngineInstances, StepPositionsAroundDestroyAndCreateInTheStep)
{
    const std::string gone =
        Object("obj_gone", {Event(CREATE, 0, SetInt("self.x", 100)),
                            Event(STEP, 0, CreateAt00(1) + Call("instance_destroy", {}) + Inc("self.x") +
                                               PrintVar("self.x"))});
    const std::string fresh = Object("obj_fresh", {Event(STEP, 0, Inc("self.x") + PrintVar("self.x"))});
    const std::string ctl = Object("obj_ctl", {Event(CREATE, 0, SetInt("self.n", 0)),
                                               Event(STEP, 0, Inc("self.n") + PrintVar("self.n") +
                                                                  IfAtLeast("self.n", 3, Call("game_end", {})))});
    const RunResult r = RunGame(Game({gone, fresh, ctl}, {Room("r", {"obj_gone", "obj_ctl"})}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"101", "1", "1", "2", "2", "3"})) << r.output;
}

// room_goto, then instances made in the same step: a non-persistent
// instance of a non-persistent room gets no creation events (created at a
// depth, copied, or changed into another object); a persistent one does.
TEST(EngineInstances, NoCreationEventsWhileARoomChangeIsPending)
{
    const std::string a = Object(
        "obj_a", {Event(CREATE, 0, Print("@create a")),
                  Event(STEP, 0,
                        Call("room_goto", {1}) + CreateAt00(1) + CreateAt00(2) + Call("instance_copy", {1}) +
                            Print("@after") + Call("instance_change", {1, 1}))});
    const std::string b =
        Object("obj_b", {Event(PRECREATE, 0, Print("@pre b")), Event(CREATE, 0, Print("@create b"))});
    const std::string p = Object("obj_p", {Event(CREATE, 0, Print("@create p"))}, true);
    const std::string end = Object("obj_end", {Event(CREATE, 0, Print("@r1") + Call("game_end", {}))});
    const RunResult r = RunGame(Game({a, b, p, end}, {Room("r0", {"obj_a"}), Room("r1", {"obj_end"})}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@create a", "@create p", "@after", "@r1"})) << r.output;
}

// Methods of the variable struct that are bound to the struct act on the
// new instance, in the instance's copy and in the struct itself.
TEST(EngineInstances, StructArgumentMethodsAreRebound)
{
    // s = gc_get_stats() (a plain struct); s.v = "@struct";
    // self.f = method(s, show); s.f = self.f;
    // instance_create_depth(0, 0, 0, obj_b, s); method_call(self.f)
    const Lines create = {"call.i gc_get_stats argc=0", "pop.v.v self.s",
                          "push.s \"@struct\"", "conv.s.v", "push.s \"v\"", "conv.s.v", "push.v self.s",
                          "call.i variable_struct_set argc=3", "popz.v",
                          "push.i 100000", "conv.i.v", "push.v self.s", "call.i method argc=2", "pop.v.v self.f",
                          "push.v self.f", "push.s \"f\"", "conv.s.v", "push.v self.s",
                          "call.i variable_struct_set argc=3", "popz.v",
                          "push.v self.s", "push.i 1", "conv.i.v", "push.i 0", "conv.i.v", "push.i 0", "conv.i.v",
                          "push.i 0", "conv.i.v", "call.i instance_create_depth argc=5", "popz.v"};
    const std::string a = Object("obj_a", {Event(CREATE, 0, create + CallMethod("self.f") + Call("game_end", {}))});
    // The new instance: v = "@b", then its copy of f.
    const std::string b = Object(
        "obj_b", {Event(CREATE, 0, Lines{"push.s \"@b\"", "conv.s.v", "pop.v.v self.v"} + CallMethod("self.f"))});
    const RunResult r = RunGame(Game({a, b}, {Room("r", {"obj_a"})}, ShowScript()));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@b", "@b"})) << r.output;
}

// An instance deactivated in an earlier frame and activated again in this
// phase still sits on the inactive list; deactivating everything (or a
// region) must reach it.
TEST(EngineInstances, DeactivationReachesInstancesActivatedInThePhase)
{
    const Lines all = Call("instance_deactivate_all", {1});
    const Lines region = Call("instance_deactivate_region", {-1000, -1000, 5000, 5000, 1, 1});
    for (const Lines& deactivate : {all, region}) {
        // Frame 1 deactivates obj_b, frame 2 activates it and deactivates
        // everything again; from frame 3 on obj_b would step if it had been
        // missed.
        static int label = 0;
        const std::string late = "late" + std::to_string(++label);
        const Lines step = Inc("self.n") + Lines{"push.v self.n", "push.i 2", "set.i.v imm=0x200", "bf " + late} +
                           IfAtLeast("self.n", 2, Call("instance_activate_object", {1})) + deactivate +
                           Lines{late + ":"} + IfAtLeast("self.n", 5, Call("game_end", {}));
        const std::string a = Object("obj_a", {Event(CREATE, 0, SetInt("self.n", 0)), Event(STEP, 0, step)});
        const std::string b = Object("obj_b", {Event(STEP, 0, Print("@b step"))});
        const RunResult r = RunGame(Game({a, b}, {Room("r", {"obj_a", "obj_b"})}));
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.Marks(), Lines{}) << r.output;
    }
}

// The position builtins exist; without sprites no instance has a shape, so
// no point meets one.
TEST(EngineInstances, PositionBuiltinsWithoutShapes)
{
    const Lines body = Call("position_destroy", {0, 0}) + Lines{"push.i 0", "conv.i.v", "push.i 0", "conv.i.v",
                                                                "call.i position_empty argc=2", "call.i show_debug_message argc=1", "popz.v"} +
                       Lines{"push.i 0", "conv.i.v", "push.i 0", "conv.i.v", "push.i 0", "conv.i.v",
                             "call.i position_meeting argc=3", "call.i show_debug_message argc=1", "popz.v"} +
                       Call("position_change", {0, 0, 0, 1}) + Print("@alive") + Call("game_end", {});
    const std::string a = Object("obj_a", {Event(STEP, 0, body)});
    const RunResult r = RunGame(Game({a}, {Room("r", {"obj_a"})}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"1", "0", "@alive"})) << r.output;
}

// sleep computes in 64 bits: 2147484 ms does not wrap to a short sleep but
// is clamped to the longest sleep, 3 s.
TEST(EngineMisc, LongSleepIsClamped)
{
    const std::string a = Object("obj_a", {Event(CREATE, 0, Call("sleep", {2147484}) + Call("game_end", {}))});
    const auto start = std::chrono::steady_clock::now();
    const RunResult r = RunGame(Game({a}, {Room("r", {"obj_a"})}));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_GE(elapsed, std::chrono::milliseconds(2900));
}

// A date_inc_* whose result cannot be composed gives -1, not the datetime
// of -1 seconds.
TEST(EngineMisc, DateIncThatCannotBeComposedGivesMinusOne)
{
    const Lines body = Call("date_set_timezone", {1}) +
                       Lines{"push.i 0", "conv.i.v", "push.i 0", "conv.i.v", "push.i 0", "conv.i.v", "push.i 1",
                             "conv.i.v", "push.i 1", "conv.i.v", "push.i 2000", "conv.i.v",
                             "call.i date_create_datetime argc=6", "pop.v.v self.d",
                             // date_inc_year(d, -31): before 1970
                             "push.i -31", "conv.i.v", "push.v self.d", "call.i date_inc_year argc=2",
                             "call.i show_debug_message argc=1", "popz.v",
                             // date_inc_year(d, 1) still works
                             "push.i 1", "conv.i.v", "push.v self.d", "call.i date_inc_year argc=2",
                             "call.i date_get_year argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                       Call("game_end", {});
    const std::string a = Object("obj_a", {Event(CREATE, 0, body)});
    const RunResult r = RunGame(Game({a}, {Room("r", {"obj_a"})}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"-1", "2001"})) << r.output;
}

// window_post_message exists and does nothing.
TEST(EngineMisc, WindowPostMessageIsANoOp)
{
    const std::string a =
        Object("obj_a", {Event(CREATE, 0, Call("window_post_message", {1}) + Print("@ok") + Call("game_end", {}))});
    const RunResult r = RunGame(Game({a}, {Room("r", {"obj_a"})}));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@ok"})) << r.output;
}
