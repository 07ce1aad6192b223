// Cameras and views seen from games: the camera and view builtins with their
// edge values and texts, room cameras made per view and destroyed at room
// end, a following view kept inside its room, and camera scripts run with
// the camera's id as the event object.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0, STEP = 3;

Lines D(double v)
{
    char text[64];
    snprintf(text, sizeof text, "%.6f", v);
    return {std::string("push.d ") + text, "conv.d.v"};
}
Lines I(int32_t v) { return {"push.i " + std::to_string(v), "conv.i.v"}; }
Lines S(const std::string& text) { return {"push.s \"" + text + "\"", "conv.s.v"}; }
Lines V(const std::string& name) { return {"push.v self." + name}; }

// name(args...), its value left on the stack.
Lines C(const std::string& name, const std::vector<Lines>& args = {})
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + *it;
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
Lines Do(const Lines& value) { return value + Lines{"popz.v"}; }
Lines Let(const std::string& name, const Lines& value) { return value + Lines{"pop.v.v self." + name}; }
// Prints "label value".
Lines Show(const std::string& label, const Lines& value)
{
    return S(label + " ") + C("string", {value}) + Lines{"add.v.v", "call.i show_debug_message argc=1", "popz.v"};
}

std::string Object(const std::string& name, const std::vector<std::string>& events)
{
    std::string out = "{\"name\": \"" + name + "\", \"events\": [";
    for (size_t i = 0; i < events.size(); ++i) out += (i ? "," : "") + events[i];
    return out + "]}";
}

std::string Game(const std::string& objects, const std::string& rooms, const std::string& extra = "")
{
    return "{\"general\": {\"projectName\": \"QvCameras\", \"speed\": 1000}, \"objects\": [" + objects +
           "], \"rooms\": [" + rooms + "]" + extra + "}";
}

std::string Room(const std::string& name, const std::string& views, const std::string& instances,
                 const std::string& more = "")
{
    return "{\"name\": \"" + name + "\", \"enableViews\": true, \"views\": [" + views + "], \"instances\": [" +
           instances + "]" + more + "}";
}

// The lines the game printed with a label (those holding a space after a
// word), in order.
std::vector<std::string> Labelled(const RunResult& r)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.output.size()) {
        size_t end = r.output.find('\n', at);
        if (end == std::string::npos) end = r.output.size();
        const std::string line = r.output.substr(at, end - at);
        at = end + 1;
        if (line.rfind("qv_", 0) == 0) out.push_back(line);
    }
    return out;
}

RunResult RunGame(const std::string& json)
{
    return RunEngine({"-game", WriteGame(json)}, 60000);
}

} // namespace

// Each builtin with its edge values, printed line by line: defaults of
// camera_create_view, all ten arguments (an eleventh ignored), targets as
// instance references, the projection handed back with its second column
// negated, rebuilt views, destroyed and active cameras, the default camera,
// view indices outside 0-7 and rounding halves to even.
TEST(EngineCameras, BuiltinsWithTheirEdgeValues)
{
    const Lines create =
        Show("qv_view0", C("view_get_camera", {I(0)})) +
        Let("c", C("camera_create_view", {D(0), D(0), D(640), D(360)})) + Show("qv_c", V("c")) +
        Show("qv_c_target", C("camera_get_view_target", {V("c")})) +
        Show("qv_c_speed", C("camera_get_view_speed_x", {V("c")})) +
        Show("qv_c_border", C("camera_get_view_border_y", {V("c")})) +
        Let("d", C("camera_create_view", {D(1), D(2), D(3), D(4), D(5), D(6), D(7), D(8), D(9), D(10), D(11)})) +
        Show("qv_d", C("camera_get_view_x", {V("d")})) + Show("qv_d", C("camera_get_view_y", {V("d")})) +
        Show("qv_d", C("camera_get_view_width", {V("d")})) + Show("qv_d", C("camera_get_view_height", {V("d")})) +
        Show("qv_d", C("camera_get_view_angle", {V("d")})) + Show("qv_d", C("camera_get_view_target", {V("d")})) +
        Show("qv_d", C("camera_get_view_speed_x", {V("d")})) + Show("qv_d", C("camera_get_view_speed_y", {V("d")})) +
        Show("qv_d", C("camera_get_view_border_x", {V("d")})) +
        Show("qv_d", C("camera_get_view_border_y", {V("d")})) +
        Do(C("camera_set_view_target", {V("c"), I(3)})) + Show("qv_target3", C("camera_get_view_target", {V("c")})) +
        Let("e", C("camera_create")) + Show("qv_e", V("e")) + Show("qv_e_speed", C("camera_get_view_speed_x", {V("e")})) +
        Show("qv_e_proj", C("camera_get_proj_mat", {V("e")})) +
        Do(C("camera_set_proj_mat", {V("e"), C("camera_get_proj_mat", {V("e")})})) +
        Show("qv_e_proj_back", C("camera_get_proj_mat", {V("e")})) +
        Do(C("camera_set_view_pos", {V("c"), D(100), D(50)})) + Show("qv_c_view", C("camera_get_view_mat", {V("c")})) +
        Do(C("camera_set_view_mat", {V("e"), C("camera_get_view_mat", {V("c")})})) +
        Show("qv_e_view", C("camera_get_view_mat", {V("e")})) +
        Show("qv_script", C("camera_get_update_script", {V("c")})) +
        Do(C("camera_set_begin_script", {V("c"), I(4)})) + Show("qv_script", C("camera_get_begin_script", {V("c")})) +
        Do(C("camera_copy_transforms", {V("e"), V("d")})) + Show("qv_copy", C("camera_get_view_x", {V("e")})) +
        Show("qv_copy", C("camera_get_view_border_y", {V("e")})) +
        Show("qv_copy", C("camera_get_view_target", {V("e")})) +
        Do(C("camera_destroy", {V("d")})) + Show("qv_destroyed", C("camera_get_view_x", {V("d")})) +
        Show("qv_destroyed", C("camera_get_view_mat", {V("d")})) +
        Do(C("camera_apply", {V("c")})) + Show("qv_active", C("camera_get_active")) +
        Do(C("camera_destroy", {V("c")})) + Show("qv_active", C("camera_get_active")) +
        Show("qv_default", C("camera_get_default")) + Do(C("camera_set_default", {I(999)})) +
        Show("qv_default", C("camera_get_default")) + Do(C("camera_set_default")) +
        Show("qv_default", C("camera_get_default")) + Do(C("camera_set_default", {V("e")})) +
        Show("qv_default", C("camera_get_default")) +
        Show("qv_port9", C("view_get_xport", {I(9)})) + Show("qv_port_minus1", C("view_get_wport", {I(-1)})) +
        Do(C("view_set_xport", {I(0), D(2.5)})) + Show("qv_xport", C("view_get_xport", {I(0)})) +
        Do(C("view_set_yport", {I(0), D(3.5)})) + Show("qv_yport", C("view_get_yport", {I(0)})) +
        Do(C("view_set_yport", {I(0)})) + Show("qv_yport", C("view_get_yport", {I(0)})) +
        Do(C("view_set_visible", {I(2), D(0.5)})) + Show("qv_visible", C("view_get_visible", {I(2)})) +
        Do(C("view_set_visible", {I(2), D(1.5)})) + Show("qv_visible", C("view_get_visible", {I(2)})) +
        Do(C("view_set_camera", {I(1), D(2.5)})) + Show("qv_camera", C("view_get_camera", {I(1)})) +
        Do(C("view_set_surface_id", {I(3), D(7.9)})) + Show("qv_surface", C("view_get_surface_id", {I(3)})) +
        Do(C("view_set_wport", {I(12), D(-0.5)})) + Show("qv_wport", C("view_get_wport", {I(0)})) +
        Do(C("game_end"));
    const std::string obj = Object("QvA", {Event(CREATE, 0, create)});
    const RunResult r = RunGame(Game(obj, Room("qv_room", R"({"visible": true, "xport": 8, "wport": 320})",
                                                   R"({"object": "QvA"})")));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> expected = {
        // The default camera is 0, the template's eight views 1-8, the live
        // room's 9-16: new cameras start after them.
        "qv_view0 9",
        "qv_c 17",
        "qv_c_target -1", // follows nothing, no speed limit, no border
        "qv_c_speed -1",
        "qv_c_border 0",
        "qv_d 1", "qv_d 2", "qv_d 3", "qv_d 4", "qv_d 5",
        "qv_d ref instance 6",
        "qv_d 7", "qv_d 8", "qv_d 9", "qv_d 10",
        "qv_target3 ref instance 3", // an object index reads as an instance reference
        "qv_e 19",
        "qv_e_speed 0", // camera_create keeps the record's zero speeds
        "qv_e_proj [ 1,0,0,0,0,-1,0,0,0,0,1,0,0,0,0,1 ]",
        "qv_e_proj_back [ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]", // negated twice
        // Rebuilt around the new centre (420, 230), eye at z -16000.
        "qv_c_view [ 1,0,0,0,0,1,0,0,0,0,1,0,-420,-230,16000,1 ]",
        "qv_e_view [ 1,0,0,0,0,1,0,0,0,0,1,0,-420,-230,16000,1 ]",
        "qv_script -1",
        "qv_script 4",
        "qv_copy 1", "qv_copy 10",
        "qv_copy -1", // the target is not copied
        "qv_destroyed -1", "qv_destroyed -1",
        "qv_active 17",
        "qv_active -1", // destroying the active camera leaves none
        "qv_default 0",
        "qv_default 0", // no camera 999: unchanged
        "qv_default 0", // no argument: nothing read, nothing changed
        "qv_default 19",
        "qv_port9 8", // outside 0-7: view 0
        "qv_port_minus1 320",
        "qv_xport 2", // halves go to the even neighbour
        "qv_yport 4",
        "qv_yport 4", // a setter without its value changes nothing
        "qv_visible 0",
        "qv_visible 1",
        "qv_camera 2",
        "qv_surface ref surface 7",
        "qv_wport 0", // view 12 is view 0; -0.5 rounds to 0
    };
    EXPECT_EQ(Labelled(r), expected) << r.output;
}

// Wrong argument counts and kinds are runtime errors in the builtin's own
// words; each ends its game.
TEST(EngineCameras, ErrorsNameTheBuiltin)
{
    struct Case {
        Lines call;
        std::string text;
    };
    const Lines cam = Let("c", C("camera_create"));
    const std::vector<Case> cases = {
        {C("camera_create", {I(1)}), "camera_create() - doesn't take any arguments"},
        {C("camera_create_view", {I(1), I(2), I(3)}), "camera_create_view() - must have at least 4 arguments"},
        {C("camera_get_view_x"), "camera_get_view_x() - wrong number of arguments"},
        {C("camera_set_view_pos", {I(0), I(1)}), "camera_set_view_pos() - wrong number of arguments"},
        {C("camera_copy_transforms", {I(999), I(0)}), "camera_copy_transforms() - camera to copy to doesn't exist"},
        {C("camera_copy_transforms", {I(0), I(999)}),
         "camera_copy_transforms() - camera to copy from doesn't exist"},
        {C("camera_copy_transforms", {I(0), I(0)}),
         "camera_copy_transforms() - source and destination cameras are the same"},
        {cam + C("camera_set_view_mat", {V("c"), I(5)}),
         "camera_set_view_mat() - array invalid (has it been created properly?)"},
        {cam + C("camera_set_view_mat", {V("c"), C("array_create", {I(3)})}),
         "camera_set_view_mat() - must be 16 entries in array"},
        {cam + C("camera_set_proj_mat", {V("c"), C("array_create", {I(17)})}),
         "camera_set_proj_mat() - must be 16 entries in array"},
        {cam + C("camera_set_begin_script", {V("c"), S("qv_text")}),
         "camera_set_begin_script :: invalid script reference"},
        {cam + C("camera_set_update_script", {V("c"), C("array_create", {I(1)})}),
         "camera_set_update_script :: invalid script reference"},
    };
    for (const Case& c : cases) {
        const Lines create = Do(c.call) + Show("qv_after", I(1)) + Do(C("game_end"));
        const std::string obj = Object("QvA", {Event(CREATE, 0, create)});
        const RunResult r = RunGame(Game(obj, Room("qv_room", R"({"visible": true})", R"({"object": "QvA"})")));
        EXPECT_NE(r.exitCode, 0) << c.text << "\n" << r.output;
        EXPECT_NE(r.output.find(c.text), std::string::npos) << c.text << "\n" << r.output;
        EXPECT_EQ(r.output.find("qv_after"), std::string::npos) << c.text;
    }
}

// A view 400 wide following an instance in a room 300 wide ends at x -100;
// an update script replaces the following and runs with the camera's id as
// the event object; begin and end scripts run around the view's draw.
TEST(EngineCameras, FollowingAndScripts)
{
    const Lines create = Let("n", I(0));
    const Lines step =
        Inc("self.n") +
        IfAtLeast("self.n", 2,
                  Show("qv_follow", C("camera_get_view_x", {C("view_get_camera", {I(0)})})) +
                      Show("qv_follow", C("camera_get_view_y", {C("view_get_camera", {I(0)})})) +
                      Do(C("camera_set_update_script", {C("view_get_camera", {I(0)}), I(0)})) +
                      Do(C("camera_set_begin_script", {C("view_get_camera", {I(0)}), I(1)})) +
                      Do(C("camera_set_end_script", {C("view_get_camera", {I(0)}), I(2)}))) +
        IfAtLeast("self.n", 3, Show("qv_scripted", C("camera_get_view_x", {C("view_get_camera", {I(0)})})) +
                                   Do(C("game_end")));
    const std::string obj = Object("QvA", {Event(CREATE, 0, create), Event(STEP, 0, step)});
    const std::string views = R"({"visible": true, "wview": 400, "hview": 100, "hborder": 0, "vborder": 30,
                                  "object": 0, "wport": 400, "hport": 100})";
    const std::string room = Room("qv_room", views, R"({"object": "QvA", "x": 250, "y": 150})",
                                  R"(, "width": 300, "height": 200)");
    // Script 0 moves the view itself and prints the event object and self;
    // scripts 1 and 2 mark the draw.
    const std::string scripts =
        R"(, "code": [{"name": "qv_upd", "asm": )" +
        Asm(Show("qv_update", {"push.v builtin.event_object"}) + Show("qv_update_self", V("id")) +
            Do(C("camera_set_view_pos", {C("view_get_camera", {I(0)}), I(7), I(0)}))) +
        R"(}, {"name": "qv_begin", "asm": )" + Asm(Show("qv_begin", I(1))) +
        R"(}, {"name": "qv_end", "asm": )" + Asm(Show("qv_end", I(1))) +
        R"(}], "scripts": [{"name": "qv_upd", "code": "qv_upd"}, {"name": "qv_begin", "code": "qv_begin"},
                           {"name": "qv_end", "code": "qv_end"}])";
    const RunResult r = RunGame(Game(obj, room, scripts));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> expected = {
        // x: 250 + border 0 lies inside 0..400, but 400 is wider than the
        // room: 300 - 400. y: the target below the view moves it to
        // 150 + 30 - 100 = 80, inside the room's 200.
        "qv_follow -100", "qv_follow 80",
        // The update script runs with the camera's id as the event object and
        // the hidden instance (id 0) as self, and no following moves the
        // view it placed.
        "qv_update ref object 9", "qv_update_self ref instance 0", "qv_begin 1", "qv_end 1",
        "qv_follow 7", "qv_follow 0", "qv_scripted 7",
    };
    EXPECT_EQ(Labelled(r), expected) << r.output;
}

// A view-space layer ("…gui_layer", type 2) made at run time is drawn inside
// the camera's begin and end scripts as well as the view is: the layer's own
// begin script runs between the second begin and the first end. A camera
// begin script that destroys that layer and makes another (which may reuse
// its record) skips the layer for this frame: nothing of the new layer runs
// under the old one's id.
TEST(EngineCameras, CameraScriptsAroundAViewSpaceLayer)
{
    struct Case {
        bool destroy;
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {false, {"qv_begin 1", "qv_begin 2", "qv_layer 1", "qv_end 1", "qv_begin 3", "qv_layer 1", "qv_end 2"}},
        {true, {"qv_begin 1", "qv_begin 2", "qv_layer 1", "qv_end 1", "qv_begin 3", "qv_end 2", "qv_begin -999"}},
    };
    for (const Case& c : cases) {
        const Lines camera = C("view_get_camera", {I(0)});
        const Lines create =
            Lines{"push.i 0", "conv.i.v", "pop.v.v global.qv_k"} +
            Lines{"push.i 0", "conv.i.v", "pop.v.v global.qv_e"} +
            C("layer_create", {I(-50), S("qv_gui_layer")}) + Lines{"pop.v.v global.qv_l"} +
            Do(C("layer_script_begin", {{"push.v global.qv_l"}, I(2)})) +
            Do(C("camera_set_begin_script", {camera, I(0)})) + Do(C("camera_set_end_script", {camera, I(1)}));
        // Begin calls 2 and 3 of the first frame each wrap the layer; the
        // third replaces it.
        const Lines replace = Do(C("layer_destroy", {{"push.v global.qv_l"}})) +
                              C("layer_create", {I(-50), S("qv_gui_layer_b")}) + Lines{"pop.v.v global.qv_l"} +
                              Do(C("layer_script_begin", {{"push.v global.qv_l"}, I(2)}));
        const Lines begin = Inc("global.qv_k") + Show("qv_begin", {"push.v global.qv_k"}) +
                            (c.destroy ? IfAtLeast("global.qv_k", 3, replace + Lines{"push.i -1000", "conv.i.v",
                                                                                    "pop.v.v global.qv_k"})
                                       : Lines{});
        const Lines end = Inc("global.qv_e") + Show("qv_end", {"push.v global.qv_e"}) +
                          IfAtLeast("global.qv_e", 2, Do(C("game_end")));
        const std::string obj = Object("QvA", {Event(CREATE, 0, create)});
        const std::string room = Room("qv_room", R"({"visible": true, "wview": 64, "hview": 48, "wport": 64, "hport": 48})",
                                      R"({"object": "QvA"})", R"(, "width": 64, "height": 48)");
        const std::string scripts =
            R"(, "code": [{"name": "qv_begin", "asm": )" + Asm(begin) + R"(}, {"name": "qv_end", "asm": )" + Asm(end) +
            R"(}, {"name": "qv_layer", "asm": )" + Asm(Show("qv_layer", I(1))) +
            R"(}], "scripts": [{"name": "qv_begin", "code": "qv_begin"}, {"name": "qv_end", "code": "qv_end"},
                               {"name": "qv_layer", "code": "qv_layer"}])";
        const RunResult r = RunGame(Game(obj, room, scripts));
        ASSERT_EQ(r.exitCode, 0) << c.destroy << "\n" << r.output;
        // From the first camera script on (a pass without a camera draws the
        // layer before it).
        std::vector<std::string> got = Labelled(r);
        const auto first = std::find(got.begin(), got.end(), "qv_begin 1");
        got.erase(got.begin(), first);
        if (got.size() > c.expected.size()) got.resize(c.expected.size());
        EXPECT_EQ(got, c.expected) << c.destroy << "\n" << r.output;
    }
}

// Ports are any whole number a script sets. View 1's port at 2^30 with a
// width of -2^30 ends at 0, so the port union stays view 0's 64 x 48, and an
// application surface of 1280 x 960 scales it by 20: view 1's viewport is
// beyond the 32-bit range. It saturates (for the view and for a view-space
// layer drawn in it) and the game runs on.
TEST(EngineCameras, HostilePortsSaturateTheViewport)
{
    const Lines create = Do(C("layer_create", {I(-50), S("qv_gui_layer")})) +
                         Do(C("surface_resize", {{"push.v builtin.application_surface"}, I(1280), I(960)})) +
                         Do(C("view_set_visible", {I(1), I(1)})) +
                         Do(C("view_set_xport", {I(1), I(1073741824)})) + Do(C("view_set_wport", {I(1), I(-1073741824)})) +
                         Do(C("view_set_yport", {I(1), I(1073741824)})) + Do(C("view_set_hport", {I(1), I(-1073741824)})) +
                         Let("n", I(0));
    const Lines step = Inc("self.n") + IfAtLeast("self.n", 3, Show("qv_xport", C("view_get_xport", {I(1)})) +
                                                                  Do(C("game_end")));
    const std::string obj = Object("QvA", {Event(CREATE, 0, create), Event(STEP, 0, step)});
    const std::string room = Room("qv_room", R"({"visible": true, "wview": 64, "hview": 48, "wport": 64, "hport": 48})",
                                  R"({"object": "QvA"})", R"(, "width": 64, "height": 48)");
    const RunResult r = RunGame(Game(obj, room));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("runtime error"), std::string::npos) << r.output;
    EXPECT_EQ(Labelled(r), std::vector<std::string>{"qv_xport 1073741824"}) << r.output;
}

// Room end destroys the room's cameras unless the room is persistent.
TEST(EngineCameras, RoomEndDestroysUnkeptRoomCameras)
{
    auto obj = [](const std::string& name, const Lines& lines) {
        return Object(name, {Event(CREATE, 0, lines + Do(C("room_goto_next")))});
    };
    const Lines viewCamera = C("view_get_camera", {I(0)});
    const std::string objects =
        obj("QvR0", Show("qv_r0", viewCamera) + Show("qv_r0_x", C("camera_get_view_x", {viewCamera}))) + "," +
        obj("QvR1", Show("qv_r1", viewCamera) + Lines{"push.i 0", "conv.i.v", "call.i view_get_camera argc=1",
                                                      "pop.v.v global.qv_b"}) +
        "," + Object("QvR2", {Event(CREATE, 0, Show("qv_r2", viewCamera) +
                                                   Show("qv_r2_b", C("camera_get_view_x", {{"push.v global.qv_b"}})) +
                                                   Do(C("game_end")))});
    const std::string rooms = Room("qv_r0", R"({"visible": true, "xview": 20})", R"({"object": "QvR0"})") + "," +
                              Room("qv_r1", R"({"visible": true, "xview": 40})", R"({"object": "QvR1"})",
                                   R"(, "persistent": true)") +
                              "," + Room("qv_r2", R"({"visible": true})", R"({"object": "QvR2"})");
    const RunResult r = RunGame(Game(objects, rooms));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Templates hold cameras 0-24 (the default camera and eight per room);
    // room 0's cameras take 25-32 and go with it, so room 1's reuse 25; room
    // 1 is persistent, so room 2's start after them and room 1's camera
    // keeps its view.
    const std::vector<std::string> expected = {"qv_r0 25", "qv_r0_x 20", "qv_r1 25", "qv_r2 33", "qv_r2_b 40"};
    EXPECT_EQ(Labelled(r), expected) << r.output;
}

// The script qv_kill: prints the camera it runs for and destroys it.
static std::string CameraKillerScript()
{
    return R"(, "code": [{"name": "qv_kill", "asm": )" +
           Asm(Show("qv_kill", {"push.v builtin.event_object"}) +
               Do(C("camera_destroy", {{"push.v builtin.event_object"}}))) +
           R"(}], "scripts": [{"name": "qv_kill", "code": "qv_kill"}])";
}

// Scripts that destroy the camera they run for: the update script its own
// camera while it is being updated, the begin script the view's camera
// before it is applied. The frame goes on with the views drawn without a
// camera, each script having run once.
TEST(EngineCameras, ScriptsMayDestroyTheirCamera)
{
    const Lines step = Inc("self.n") + IfAtLeast("self.n", 4, Show("qv_done", V("n")) + Do(C("game_end")));
    const Lines create = Let("n", I(0)) +
                         Do(C("camera_set_update_script", {C("view_get_camera", {I(0)}), I(0)})) +
                         Do(C("camera_set_begin_script", {C("view_get_camera", {I(1)}), I(0)}));
    const std::string obj = Object("QvA", {Event(CREATE, 0, create), Event(STEP, 0, step)});
    const std::string room = Room("qv_room", R"({"visible": true}, {"visible": true})", R"({"object": "QvA"})");
    const RunResult r = RunGame(Game(obj, room, CameraKillerScript()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // Views 0 and 1 draw through cameras 9 and 10; each script runs once.
    const std::vector<std::string> expected = {"qv_kill ref object 9", "qv_kill ref object 10", "qv_done 4"};
    EXPECT_EQ(Labelled(r), expected) << r.output;
}

// A view moved in a step is brought up to date before the view events of
// that step; its update script destroying the camera there leaves the view
// without a camera from that step on: the box (0, 0, 0, 0), outside which
// the sprite-less instance lies.
TEST(EngineCameras, OutsideViewUpdatesADirtyCameraThatItsScriptDestroys)
{
    const Lines create = Let("n", I(0)) + Do(C("camera_set_update_script", {C("view_get_camera", {I(0)}), I(0)}));
    const Lines step = Inc("self.n") +
                       IfAtLeast("self.n", 1, Do(C("camera_set_view_pos", {C("view_get_camera", {I(0)}), I(1), I(1)}))) +
                       IfAtLeast("self.n", 3, Do(C("game_end")));
    const std::string obj = Object("QvA", {Event(CREATE, 0, create), Event(STEP, 0, step),
                                           Event(7, 40, Show("qv_outside", V("n")))});
    const std::string room = Room("qv_room", R"({"visible": true, "wview": 200, "hview": 200})",
                                  R"({"object": "QvA", "x": 50, "y": 50})");
    const RunResult r = RunGame(Game(obj, room, CameraKillerScript()));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    // game_end in the third step stops the events that follow it.
    const std::vector<std::string> expected = {"qv_kill ref object 9", "qv_outside 1", "qv_outside 2"};
    EXPECT_EQ(Labelled(r), expected) << r.output;
}

// An update script that is a struct but no method runs nothing and stops
// the following: the view stays where it is.
TEST(EngineCameras, AStructUpdateScriptNeitherRunsNorFollows)
{
    const Lines create = Let("n", I(0)) + Let("s", C("@@NewObject@@")) +
                         Do(C("camera_set_update_script", {C("view_get_camera", {I(0)}), V("s")})) +
                         Show("qv_is_struct", C("is_struct", {C("camera_get_update_script", {C("view_get_camera", {I(0)})})}));
    const Lines step = Inc("self.n") +
                       IfAtLeast("self.n", 3, Show("qv_x", C("camera_get_view_x", {C("view_get_camera", {I(0)})})) +
                                                  Do(C("game_end")));
    const std::string obj = Object("QvA", {Event(CREATE, 0, create), Event(STEP, 0, step)});
    const std::string views = R"({"visible": true, "wview": 100, "hview": 100, "object": 0})";
    const RunResult r = RunGame(Game(obj, Room("qv_room", views, R"({"object": "QvA", "x": 500, "y": 50})")));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::vector<std::string> expected = {"qv_is_struct 1", "qv_x 0"};
    EXPECT_EQ(Labelled(r), expected) << r.output;
}
