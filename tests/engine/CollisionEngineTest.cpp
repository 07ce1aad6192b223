// The engine on writer-made games that collide: a player falling under
// gravity onto a solid floor, stopped by its Collision event with
// move_contact_solid, asking place_meeting below itself each frame; and a
// game that calls every collision builtin loads and runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3, COLLISION = 4;

std::string BoxSprite()
{
    std::string hex;
    for (int i = 0; i < 256; ++i) hex += "FFFFFFFF";
    return "{\"name\": \"qv_box\", \"origin\": [8, 8], \"frames\": [{\"rgba\": \"" + hex +
           "\", \"width\": 16, \"height\": 16}]}";
}

std::string Game(const std::string& playerEvents, const std::string& options = "")
{
    return "{\"general\": {\"projectName\": \"QvCollide\", \"speed\": 1000, \"roomOrder\": [0]}, " + options +
           "\"sprites\": [" + BoxSprite() + "], \"objects\": [{\"name\": \"obj_player\", \"sprite\": 0, \"events\": [" +
           playerEvents + "]}, {\"name\": \"obj_floor\", \"sprite\": 0, \"solid\": true}], \"rooms\": [" +
           "{\"name\": \"r\", \"instances\": [{\"x\": 16, \"y\": 40, \"object\": \"obj_player\"}, "
           "{\"x\": 16, \"y\": 100, \"object\": \"obj_floor\"}, {\"x\": 32, \"y\": 100, \"object\": \"obj_floor\"}]}]}";
}

// show_debug_message(place_meeting(x, y + 1, obj_floor)).
Lines PrintMeetingBelow()
{
    return {"push.i 1",   "conv.i.v", "push.v self.y", "push.i 1", "add.i.v", "push.v self.x",
            "call.i place_meeting argc=3", "call.i show_debug_message argc=1", "popz.v"};
}

} // namespace

TEST(EngineCollision, PlayerFallsOntoASolidFloorAndStandsOnIt)
{
    const std::string events =
        Event(CREATE, 0, SetInt("self.gravity", 1) + SetInt("self.t", 0)) + "," +
        Event(COLLISION, 1, Call("move_contact_solid", {270, 12}) + SetInt("self.vspeed", 0)) + "," +
        Event(STEP, 2, PrintVar("self.y") + PrintMeetingBelow() + Inc("self.t") +
                           IfAtLeast("self.t", 12, Call("game_end", {})));
    const RunResult r = RunEngine({"-game", WriteGame(Game(events))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Falling 1, 2, 3 ... pixels a step until the box would overlap the
    // floor's (top 92): put back and walked down to contact at 84, where it
    // stays, meeting the floor one pixel below.
    const Lines expected = {"41", "0", "43", "0", "46", "0", "50", "0", "55", "0", "61", "0",
                            "68", "0", "76", "0", "84", "1", "84", "1", "84", "1", "84", "1"};
    EXPECT_EQ(r.Marks(), expected) << r.output;
}

TEST(EngineCollision, EveryCollisionBuiltinIsKnownAtLoad)
{
    const char* names[] = {"place_free", "place_empty", "place_meeting", "move_contact_solid", "move_contact_all",
                           "move_outside_solid", "move_outside_all", "move_and_collide", "move_bounce_solid",
                           "move_bounce_all", "collision_point", "collision_point_list", "collision_rectangle",
                           "collision_rectangle_list", "collision_circle", "collision_circle_list",
                           "collision_ellipse", "collision_ellipse_list", "collision_line", "collision_line_list",
                           "instance_find", "instance_exists", "instance_number", "instance_position",
                           "instance_position_list", "instance_nearest", "instance_furthest", "instance_place",
                           "instance_place_list"};
    // Each called once with its count of arguments (all 0) from the
    // player's Create event: loading binds them all, and nothing crashes.
    // move_contact_solid(0, 0) and move_contact_all(0, 0) each walk 1000
    // steps right in the empty space.
    Lines body;
    for (const char* n : names) {
        const std::string name = n;
        const bool list = name.size() > 5 && name.compare(name.size() - 5, 5, "_list") == 0;
        if (list) continue; // their list argument names no list: an error by design
        int argc = 2;
        if (name == "place_meeting" || name == "instance_position" || name == "instance_nearest" ||
            name == "instance_furthest" || name == "instance_place")
            argc = 3;
        else if (name == "move_bounce_solid" || name == "move_bounce_all" || name == "instance_exists" ||
                 name == "instance_number")
            argc = 1;
        else if (name == "collision_point") argc = 5;
        else if (name == "collision_circle") argc = 6;
        else if (name.rfind("collision_", 0) == 0) argc = 7;
        else if (name == "move_and_collide") argc = 3;
        body = body + Call(name, std::vector<int32_t>(size_t(argc), 0));
    }
    body = body + PrintVar("self.x") + Call("game_end", {});
    const RunResult r = RunEngine({"-game", WriteGame(Game(Event(CREATE, 0, body)))});
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), Lines({"2016"})) << r.output;
}

namespace {

// `w` x `h` pixels as the writer's "rgba" text: opaque white where `solid`.
std::string Pixels(int w, int h, bool (*solid)(int x, int y))
{
    std::string out;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out += solid(x, y) ? "FFFFFFFF" : "00000000";
    return out;
}

// show_debug_message(place_meeting(x, y, self.tm)).
Lines PrintMeetsMap(int x, int y)
{
    return {"push.v self.tm", "push.i " + std::to_string(y), "conv.i.v", "push.i " + std::to_string(x), "conv.i.v",
            "call.i place_meeting argc=3", "call.i show_debug_message argc=1", "popz.v"};
}

} // namespace

// A tilemap of 16 x 16 tiles [1, 0, 1, 1|mirror] whose tile set's mask
// sprite makes the left half of tile 1 solid: a 4 x 4 instance meets the
// map only over a solid half, and the mirrored tile is solid on its right.
TEST(EngineCollision, InstanceAgainstATilemapThroughItsMask)
{
    const std::string mask = "{\"name\": \"qv_tilemask\", \"frames\": [{\"rgba\": \"" +
                             Pixels(32, 16, [](int x, int) { return x >= 16 && x < 24; }) +
                             "\", \"width\": 32, \"height\": 16}]}";
    const std::string dot = "{\"name\": \"qv_dot\", \"origin\": [2, 2], \"frames\": [{\"rgba\": \"" +
                            Pixels(4, 4, [](int, int) { return true; }) + "\", \"width\": 4, \"height\": 4}]}";
    Lines create = {"push.s \"QvMap\"", "conv.s.v", "call.i layer_tilemap_get_id argc=1", "pop.v.v self.tm"};
    for (int x : {4, 12, 20, 36, 44, 52, 60, 70}) create = create + PrintMeetsMap(x, 8);
    create = create + Call("game_end", {});
    const std::string game =
        "{\"general\": {\"projectName\": \"QvTileCollide\", \"speed\": 1000, \"roomOrder\": [0]},"
        "\"texturePages\": [{\"rgba\": \"" + Pixels(32, 16, [](int, int) { return true; }) +
        "\", \"width\": 32, \"height\": 16}],"
        "\"texturePageEntries\": [{\"x\": 0, \"y\": 0, \"width\": 32, \"height\": 16, \"xOffset\": 0, \"yOffset\": 0, "
        "\"cropWidth\": 32, \"cropHeight\": 16, \"untrimmedWidth\": 32, \"untrimmedHeight\": 16, \"page\": 0}],"
        "\"backgrounds\": [{\"name\": \"tsQV\", \"entry\": 0, \"tile\": [16, 16, 0, 0, 0, 0, 2, 1, 2, 0], "
        "\"animation\": [0, 1]}],"
        "\"sprites\": [" + mask + "," + dot + "], \"objects\": [{\"name\": \"obj\", \"sprite\": 1, \"events\": [" +
        Event(CREATE, 0, create) + "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"x\": 200, \"y\": 200, "
        "\"object\": \"obj\"}], \"layers\": [{\"name\": \"QvMap\", \"id\": 1, \"depth\": 100, \"kind\": \"tiles\", "
        "\"tilemap\": {\"tileset\": 0, \"width\": 4, \"height\": 1, \"words\": [1, 0, 1, " +
        std::to_string(1 | (1 << 28)) + "]}}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), Lines({"1", "0", "0", "1", "0", "0", "1", "0"})) << r.output;
}

// The _list forms fill a script's own ds_list: both floors in the rectangle,
// counted by the call and by the list.
TEST(EngineCollision, ListFormsFillAScriptList)
{
    const Lines create = {"call.i ds_list_create argc=0", "pop.v.v self.l",
                          "push.i 0", "conv.i.v", "push.v self.l", "push.i 1", "conv.i.v", "push.i 0", "conv.i.v",
                          "push.i 1", "conv.i.v", "push.i 200", "conv.i.v", "push.i 200", "conv.i.v", "push.i 0",
                          "conv.i.v", "push.i 0", "conv.i.v", "call.i collision_rectangle_list argc=9",
                          "call.i show_debug_message argc=1", "popz.v",
                          "push.v self.l", "call.i ds_list_size argc=1", "call.i show_debug_message argc=1", "popz.v"};
    const std::string events = Event(CREATE, 0, create + Call("game_end", {}));
    const RunResult r = RunEngine({"-game", WriteGame(Game(events))});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"2", "2"})) << r.output;
}
