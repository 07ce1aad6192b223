// Cameras and views seen from games: the camera and view builtins with their
// edge values and texts, room cameras made per view and destroyed at room
// end, a following view kept inside its room, and camera scripts run with
// the camera's id as the event object.
#include <gtest/gtest.h>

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
