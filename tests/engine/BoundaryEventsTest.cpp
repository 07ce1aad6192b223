// The engine on writer-made games: the bounding box of a sprite instance in
// both collision modes, and the room and view events of an instance that
// walks from outside the room across a view and out of it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3, OTHER = 7;

// A 16 x 16 opaque sprite with its origin at (8, 8).
std::string BoxSprite()
{
    std::string hex;
    for (int i = 0; i < 256; ++i) hex += "FFFFFFFF";
    return "{\"name\": \"qv_box\", \"origin\": [8, 8], \"frames\": [{\"rgba\": \"" + hex +
           "\", \"width\": 16, \"height\": 16}]}";
}

std::string Game(const std::string& events, const std::string& room, const std::string& options = "")
{
    return "{\"general\": {\"projectName\": \"QvBoundary\", \"speed\": 1000, \"roomOrder\": [0]}, " + options +
           "\"sprites\": [" + BoxSprite() + "], \"objects\": [{\"name\": \"obj\", \"sprite\": 0, \"events\": [" +
           events + "]}], \"rooms\": [" + room + "]}";
}

// show_debug_message("@tag" + string(self.x)).
Lines Mark(const std::string& tag)
{
    return {"push.s \"@" + tag + "\"", "conv.s.v", "push.v self.x", "call.i string argc=1", "add.v.v",
            "call.i show_debug_message argc=1", "popz.v"};
}

} // namespace

TEST(EngineGeometry, BoundingBoxOfASpriteInstanceInBothCollisionModes)
{
    const Lines create = PrintVar("self.bbox_left") + PrintVar("self.bbox_top") + PrintVar("self.bbox_right") +
                         PrintVar("self.bbox_bottom") + Call("game_end", {});
    const std::string room = "{\"name\": \"r\", \"instances\": [{\"x\": 100, \"y\": 50, \"object\": \"obj\"}]}";
    struct Case {
        std::string options;
        Lines expected;
    } cases[] = {
        {"", {"92", "42", "108", "58"}},
        {"\"options\": {\"set\": [27]}, ", {"92", "42", "107", "57"}},
    };
    for (const Case& c : cases) {
        const RunResult r = RunEngine({"-game", WriteGame(Game(Event(CREATE, 0, create), room, c.options))});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.Marks(), c.expected) << r.output;
    }
}

// A sprite with an enabled nine-slice takes its box from the rotated-box
// routine, which reads the whole-pixel option only as the start-up set it
// from the OPTN bit.
TEST(EngineGeometry, NineSliceBoxFollowsTheWholePixelOptionBit)
{
    const Lines create = PrintVar("self.bbox_left") + PrintVar("self.bbox_top") + PrintVar("self.bbox_right") +
                         PrintVar("self.bbox_bottom") + Call("game_end", {});
    const std::string room = "{\"name\": \"r\", \"instances\": [{\"x\": 100, \"y\": 50, \"object\": \"obj\"}]}";
    std::string sprite = BoxSprite();
    sprite.insert(sprite.size() - 1, ", \"version\": 3, \"nineSlice\": [4, 4, 4, 4, 1, 0, 0, 0, 0, 0]");
    for (const bool whole : {false, true}) {
        const std::string game =
            "{\"general\": {\"projectName\": \"QvBoundary\", \"speed\": 1000, \"roomOrder\": [0]}, " +
            std::string(whole ? "\"options\": {\"set\": [27]}, " : "") + "\"sprites\": [" + sprite +
            "], \"objects\": [{\"name\": \"obj\", \"sprite\": 0, \"events\": [" + Event(CREATE, 0, create) +
            "]}], \"rooms\": [" + room + "]}";
        const RunResult r = RunEngine({"-game", WriteGame(game)});
        EXPECT_EQ(r.exitCode, 0) << r.output;
        EXPECT_EQ(r.Marks(), whole ? Lines({"92", "42", "107", "57"}) : Lines({"92", "42", "108", "58"})) << r.output;
    }
}

// The instance starts at x = -100 and moves 20 a step through a 400 x 200
// room whose view 0 shows (0, 0)-(100, 200): outside the room once, the
// boundary while its box crosses x = 0, Boundary View while it crosses
// either edge of the view and Outside View while it is beyond it.
TEST(EngineBoundary, RoomAndViewEventsOfAWalk)
{
    const std::string events =
        Event(CREATE, 0, SetInt("self.hspeed", 20)) + "," +
        Event(STEP, 0, IfAtLeast("self.x", 120, Call("game_end", {}))) + "," + Event(OTHER, 0, Mark("outside")) +
        "," + Event(OTHER, 1, Mark("boundary")) + "," + Event(OTHER, 40, Mark("outview")) + "," +
        Event(OTHER, 50, Mark("bview"));
    const std::string room =
        "{\"name\": \"r\", \"width\": 400, \"height\": 200, \"enableViews\": true, "
        "\"views\": [{\"visible\": true, \"xview\": 0, \"yview\": 0, \"wview\": 100, \"hview\": 200, "
        "\"xport\": 0, \"yport\": 0, \"wport\": 100, \"hport\": 200}], "
        "\"instances\": [{\"x\": -100, \"y\": 100, \"object\": \"obj\"}]}";
    const RunResult r = RunEngine({"-game", WriteGame(Game(events, room))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    const Lines expected = {"@outside-80", "@boundary-80", "@outview-80", "@boundary-60", "@outview-60",
                            "@boundary-40", "@outview-40",  "@boundary-20", "@outview-20", "@boundary0",
                            "@bview0",      "@bview100",    "@outview120"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// An instance made inside an Outside View event of view 0 gets no Outside
// View event of view 1 in that step (one pass for all views), and gets it
// in the next.
TEST(EngineBoundary, InstanceMadeInAViewEventWaitsForTheNextStep)
{
    const std::string game =
        "{\"general\": {\"projectName\": \"QvBoundaryMade\", \"speed\": 1000, \"roomOrder\": [0]}, "
        "\"objects\": [{\"name\": \"maker\", \"events\": [" +
        Event(CREATE, 0, SetInt("self.n", 0)) + "," +
        Event(STEP, 0, Inc("self.n") + IfAtLeast("self.n", 4, Call("game_end", {}))) + "," +
        Event(OTHER, 40, Print("@made") + Call("instance_create_depth", {300, 300, 0, 1})) +
        "]}, {\"name\": \"made\", \"events\": [" + Event(OTHER, 41, Print("@outside view 1")) +
        "]}], \"rooms\": [{\"name\": \"r\", \"width\": 400, \"height\": 400, \"enableViews\": true, "
        "\"views\": [{\"visible\": true, \"wview\": 100, \"hview\": 100, \"wport\": 100, \"hport\": 100}, "
        "{\"visible\": true, \"wview\": 100, \"hview\": 100, \"xport\": 100, \"wport\": 100, \"hport\": 100}], "
        "\"instances\": [{\"x\": 200, \"y\": 200, \"object\": \"maker\"}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Each step: the maker's event (one more instance), then in the next
    // step every instance made so far.
    const Lines expected = {"@made", "@made", "@outside view 1", "@made", "@outside view 1", "@outside view 1"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

// Boundary events that destroy their instance and make two more in its
// place: the pass reaches neither the new instances nor the destroyed one
// again, and the count doubles each step.
TEST(EngineBoundary, EventsThatDestroyAndCreateDuringThePass)
{
    const std::string game =
        "{\"general\": {\"projectName\": \"QvBoundaryChurn\", \"speed\": 1000, \"roomOrder\": [0]}, "
        "\"objects\": [{\"name\": \"churn\", \"events\": [" +
        Event(OTHER, 1,
              Call("instance_destroy", {}) + Call("instance_create_depth", {-50, 10, 0, 0}) +
                  Call("instance_create_depth", {-50, 10, 0, 0})) +
        "]}, {\"name\": \"counter\", \"events\": [" + Event(CREATE, 0, SetInt("self.n", 0)) + "," +
        Event(STEP, 0,
              Inc("self.n") + PrintVar("builtin.instance_count") + IfAtLeast("self.n", 5, Call("game_end", {}))) +
        "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"x\": -50, \"y\": 10, \"object\": \"churn\"}, "
        "{\"x\": 10, \"y\": 10, \"object\": \"counter\"}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The counter and 1, 2, 4, 8 churners.
    EXPECT_EQ(r.Marks(), (Lines {"2", "3", "5", "9", "17"})) << r.output;
}
