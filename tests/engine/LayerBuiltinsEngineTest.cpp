// Layer, background element and sprite element builtins in a running game:
// a writer-made room with layers, a step that calls the builtins with their
// edge values and prints every answer (compared line by line, warnings
// included), and one game per runtime error.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int STEP = 3;

// One argument: "self.v" or "global.v" a variable, "ctl.v" one of the controller's, "\"text\"" a string, a number with '.'
// (or nan, inf) a real, anything else a 32-bit integer.
Lines Arg(const std::string& a)
{
    if (a.rfind("self.", 0) == 0 || a.rfind("global.", 0) == 0) return {"push.v " + a};
    if (a.rfind("ctl.", 0) == 0) return {"push.i 100003", "push.v stack." + a.substr(4)}; // the controller's
    if (!a.empty() && a[0] == '"') return {"push.s " + a, "conv.s.v"};
    if (a.find('.') != std::string::npos || a == "nan" || a == "inf") return {"push.d " + a, "conv.d.v"};
    return {"push.i " + a, "conv.i.v"};
}

Lines CallOf(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + Arg(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}

Lines Do(const std::string& name, const std::vector<std::string>& args) { return CallOf(name, args) + Lines{"popz.v"}; }
Lines Show(const std::string& name, const std::vector<std::string>& args)
{
    return CallOf(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}
Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return CallOf(name, args) + Lines{"pop.v.v self." + var};
}

// Instance 100001 (QvA) and 100002 (QvKid, a child of QvA) on QvTop; the
// controller 100003 that runs `step` on QvCtl; a room sprite qv_a on
// QvWorld; a room background on QvSky, whose id 25 makes the next run-time
// layer id 26. Room 1 is a template with layer QvFar.
std::string Game(const Lines& step, const Lines& kidStep = {}, const Lines& ctlCreate = {}, const Lines& kidDestroy = {})
{
    const std::string ctl =
        "{\"name\": \"QvCtl\", \"events\": [" + Event(0, 0, ctlCreate) + "," + Event(STEP, 0, step) + "]}";
    const std::string kid = "{\"name\": \"QvKid\", \"parent\": \"QvA\", \"events\": [" + Event(STEP, 0, kidStep) + "," +
        Event(1, 0, kidDestroy) + "]}";
    return "{\"general\": {\"projectName\": \"QvLayerBuiltins\", \"speed\": 1000, \"roomOrder\": [0, 1]},"
           " \"sprites\": [{\"name\": \"sprQV4\", \"layout\": \"zero\", \"entries\": [-1, -1, -1, -1], \"width\": 8,"
           " \"height\": 8}],"
           " \"objects\": [{\"name\": \"QvA\"}," + kid + "," + ctl + "],"
           " \"rooms\": [{\"name\": \"qv_room\", \"instances\": [{\"object\": \"QvA\", \"id\": 100001},"
           " {\"object\": \"QvKid\", \"id\": 100002}, {\"object\": \"QvCtl\", \"id\": 100003}], \"layers\": ["
           R"({"name": "QvCtl", "id": 2, "depth": 0, "kind": "instances", "instances": [100003]},
              {"name": "QvTop", "id": 3, "depth": 100, "kind": "instances", "instances": [100001, 100002]},
              {"name": "QvWorld", "id": 10, "depth": 200, "kind": "assets",
               "sprites": [{"name": "qv_a", "sprite": -1, "x": 5, "y": 6}]},
              {"name": "QvSky", "id": 25, "depth": 400, "kind": "background", "background": {"sprite": 0}}]},
             {"name": "qv_other", "layers": [{"name": "QvFar", "id": 20, "depth": 0, "kind": "instances", "instances": []}]}]})";
}

// What the game printed from its first step to its end.
Lines StepLines(const std::string& output)
{
    Lines got;
    std::istringstream in(output);
    std::string line;
    bool on = false;
    while (std::getline(in, line)) {
        if (line == "@end") break;
        if (on) got.push_back(line);
        if (line == "@begin") on = true;
    }
    return got;
}

RunResult RunSteps(const Lines& step)
{
    return RunEngine({"-game", WriteGame(Game(Print("@begin") + step + Print("@end") + Do("game_end", {})))}, 60000);
}

} // namespace

// Layers: lookups by name and reference, ids and names of new layers, the
// UI types from their names, missing layers (silent or with their warning),
// offsets, visibility, instances on layers, the forced depth, element
// lookups and moves, and the addressed room.
TEST(LayerBuiltins, LayersAnswerByLine)
{
    const Lines step =
        Show("layer_get_id", {"\"qvtop\""}) + Show("layer_get_id", {"\"nope\""}) +
        Show("layer_get_id_at_depth", {"100"}) + Show("layer_get_id_at_depth", {"12345"}) +
        Show("layer_get_depth", {"\"QvWorld\""}) + Show("layer_get_depth", {"\"gone\""}) +
        // New layers: 26 named from its id, GUI types from the names.
        Keep("a", "layer_create", {"0"}) + PrintVar("self.a") + Show("layer_get_name", {"self.a"}) +
        Keep("g", "layer_create", {"-5", "\"my_gui_layer\""}) + Show("layer_get_type", {"self.g"}) +
        Keep("h", "layer_create", {"-6", "\"x_gui_gui_layer\""}) + Show("layer_get_type", {"self.h"}) +
        Show("layer_get_type", {"self.a"}) + Show("layer_get_type", {}) +
        Do("layer_destroy", {"self.a"}) + Show("layer_exists", {"self.a"}) + Show("layer_get_depth", {"self.a"}) +
        // Offsets and speeds; a UI layer has no offsets of its own here.
        Do("layer_x", {"\"QvWorld\"", "12.5"}) + Show("layer_get_x", {"\"qvworld\""}) +
        Do("layer_x", {"self.g", "7"}) + Show("layer_get_x", {"self.g"}) + Do("layer_vspeed", {"10", "-2"}) +
        Show("layer_get_vspeed", {"10"}) + Show("layer_get_hspeed", {"\"nope\""}) +
        Show("layer_get_visible", {"\"QvSky\""}) + Do("layer_set_visible", {"\"QvSky\"", "0"}) +
        Show("layer_get_visible", {"\"QvSky\""}) +
        // Instances: by id, by object (QvKid descends from QvA).
        Show("layer_has_instance", {"\"QvTop\"", "100001"}) + Show("layer_has_instance", {"\"QvTop\"", "0"}) +
        Show("layer_has_instance", {"\"QvWorld\"", "0"}) + Show("layer_has_instance", {"\"QvTop\"", "1"}) +
        Do("layer_depth", {"\"QvTop\"", "150"}) + Show("layer_get_depth", {"3"}) +
        Lines{"push.i 100002", "push.v stack.depth", "call.i show_debug_message argc=1", "popz.v"} +
        Do("layer_force_draw_depth", {"1", "20000"}) + Show("layer_get_forced_depth", {}) +
        Show("layer_is_draw_depth_forced", {}) + Do("layer_force_draw_depth", {"0", "-3"}) +
        Show("layer_get_forced_depth", {}) +
        // Scripts and shaders.
        Show("layer_get_script_begin", {"\"QvTop\""}) + Do("layer_script_begin", {"\"QvTop\"", "5"}) +
        Show("layer_get_script_begin", {"\"QvTop\""}) + Do("layer_shader", {"\"QvTop\"", "3"}) +
        Show("layer_get_shader", {"\"QvTop\""}) + Show("layer_get_shader", {"\"nope\""}) +
        // Elements: layer, move, kind while its removal is pending.
        Keep("s", "layer_sprite_create", {"\"QvWorld\"", "1", "2", "-1"}) +
        Show("layer_get_element_layer", {"self.s"}) + Do("layer_element_move", {"self.s", "\"QvTop\""}) +
        Show("layer_get_element_layer", {"self.s"}) + Show("layer_instance_get_instance", {"self.s"}) +
        Do("layer_sprite_destroy", {"self.s"}) + Show("layer_get_element_type", {"self.s"}) +
        Show("layer_sprite_exists", {"\"QvTop\"", "self.s"}) + Show("layer_get_element_type", {"99999"}) +
        Do("layer_element_move", {"99999", "\"QvTop\""}) +
        Show("layer_get_all", {}) + Show("layer_get_all_elements", {"\"QvWorld\""}) +
        // The addressed room: room 1's template, then back.
        Do("layer_set_target_room", {"1"}) + Show("layer_get_target_room", {}) +
        Show("layer_exists", {"\"QvFar\""}) + Do("layer_create", {"7", "\"QvMade\""}) +
        Do("layer_set_target_room", {}) + Show("layer_get_target_room", {}) + Show("layer_exists", {"\"QvMade\""}) +
        Do("layer_reset_target_room", {}) + Show("layer_get_target_room", {}) + Show("layer_exists", {"\"QvMade\""}) +
        Show("layer_exists", {"\"QvFar\""}) +
        // A missing layer: each builtin's own warning, then its default.
        Do("layer_destroy", {"\"nope\""}) + Do("layer_destroy_instances", {"\"nope\""}) +
        Show("layer_get_all_elements", {"\"nope\""}) + Show("layer_get_name", {"\"nope\""}) +
        Show("layer_get_visible", {"\"nope\""}) + Do("layer_set_visible", {"\"nope\"", "1"}) +
        Do("layer_depth", {"\"nope\"", "5"}) + Show("layer_has_instance", {"\"nope\"", "1"});
    const RunResult r = RunSteps(step);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const std::string depthWarning =
        "Warning! - qvl_Object_QvCtl_step_0(0) : layer_get_depth() - layer not found in current room";
    Lines want = {
        "ref layer 3", "ref layer -1", "[ ref layer 3 ]", "[ ref layer -1 ]", "200", depthWarning, "", "-1",
        "ref layer 26", "_layer_1a", "2", "4", "1", "-1",
        "0", depthWarning, "", "-1",                    // destroyed: gone silently, warned by the getter
        "12.50", "0", "-2", "0", "1", "0",               // offsets, speeds, visibility
        "1", "1", "0", "1",                             // by instance, by object and its child
        "150", "150",                                   // the layer's depth and its instance's
        "16000", "1", "-3",                             // forced depth clamped, then unforced
        "-1", "5", "ref shader 3", "ref shader -1",
        "10", "3", "ref instance -4", "65540", "0",
        "Warning! - qvl_Object_QvCtl_step_0(0) : layer_get_element_type() - can't find specified element", "",
        "-1",
        "Warning! - qvl_Object_QvCtl_step_0(0) : layer_element_move() - can't find specified element", "",
        // Retyped after linking, the UI layers keep their place in the list.
        "[ ref layer 27,ref layer 28,ref layer 2,ref layer 3,ref layer 10,ref layer 25 ]", "[ 3 ]",
        "1", "1", "1", "1", "-1", "0", "0"};
    const std::string w = "Warning! - qvl_Object_QvCtl_step_0(0) : ";
    for (const char* missing : {"layer_destroy() - layer not found in current room",
                                "layer_destroy_instances() - can't find specified layer",
                                "layer_get_all_elements() - can't find specified layer", "-1",
                                "layer_get_name() - can't find specified layer", "-1",
                                "layer_get_visible() - could not find specified layer in current room", "0",
                                "layer_set_visible() - could not find specified layer in current room",
                                "layer_depth() - can't find specified layer",
                                "layer_has_instance() - could not find specified layer in current room", "0"}) {
        if (std::string(missing).find("()") == std::string::npos) want.push_back(missing);
        else want.push_back(w + missing), want.push_back("");
    }
    EXPECT_EQ(StepLines(r.output), want) << r.output;
}

// Instances on layers: moved by layer_add_instance, destroyed with their
// layer's instances, left out of the element list once destroyed, and the
// layer walks of instance_deactivate_layer and instance_activate_layer.
TEST(LayerBuiltins, InstancesOnLayers)
{
    const Lines moves =
        // Destroying room 0's template layer leaves the running copy's
        // instances (same ids) alone.
        Do("layer_set_target_room", {"0"}) + Do("layer_destroy", {"\"QvTop\""}) + Show("layer_exists", {"\"QvTop\""}) +
        Do("layer_reset_target_room", {}) + Show("layer_has_instance", {"\"QvTop\"", "100002"}) +
        Keep("before", "layer_get_all_elements", {"\"QvTop\""}) + Do("instance_destroy", {"100002"}) +
        Show("array_length", {"self.before"}) + Keep("after", "layer_get_all_elements", {"\"QvTop\""}) +
        Show("array_length", {"self.after"}) +
        Do("layer_add_instance", {"\"QvCtl\"", "100001"}) + Show("layer_has_instance", {"\"QvCtl\"", "100001"}) +
        Show("layer_has_instance", {"\"QvTop\"", "100001"}) + Show("layer_get_all_elements", {"\"QvTop\""}) +
        Show("layer_has_instance", {"\"QvTop\"", "123456"}) +
        // In room 1's template only the elements change.
        Do("layer_set_target_room", {"1"}) + Do("layer_add_instance", {"\"QvFar\"", "100001"}) +
        Keep("far", "layer_get_all_elements", {"\"QvFar\""}) + Show("array_length", {"self.far"}) +
        Do("layer_reset_target_room", {}) + Show("layer_has_instance", {"\"QvCtl\"", "100001"}) +
        Do("layer_destroy_instances", {"\"QvCtl\""});
    const RunResult r = RunSteps(moves);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Lines want = {"0", "1", "2", "1", "1", "0", "[  ]",
                        "Warning! - qvl_Object_QvCtl_step_0(0) : layer_has_instance() - could not find specified "
                        "instance",
                        "", "0", "1", "1"};
    EXPECT_EQ(StepLines(r.output), want) << r.output;

    // The kid prints in every step it is active. Deactivated twice at room
    // start (the second walk stops at the first inactive instance), then
    // active again from the first step on.
    const Lines create = SetInt("self.n", 0) + Do("instance_deactivate_layer", {"\"QvTop\""}) +
                         Do("instance_deactivate_layer", {"\"QvTop\""});
    const Lines ctl = Inc("self.n") + IfAtLeast("self.n", 2, Print("@two") + Do("game_end", {})) +
                      Print("@one") + Do("instance_activate_layer", {"\"QvTop\""}) +
                      Do("instance_activate_layer", {"\"QvTop\""});
    const RunResult walk = RunEngine({"-game", WriteGame(Game(ctl, Print("@kid"), create))}, 60000);
    ASSERT_EQ(walk.exitCode, 0) << walk.output;
    // game_end ends the game after the step, so the controller's last line
    // still prints.
    EXPECT_EQ(walk.Marks(), Lines({"@one", "@kid", "@two", "@one"})) << walk.output;

    // Hiding a UI layer deactivates its instances, showing it activates
    // them; a room layer's visibility leaves them alone.
    const Lines hide = SetInt("self.n", 0) + Keep("g", "layer_create", {"0", "\"qv_gui_layer\""}) +
                       Do("layer_add_instance", {"self.g", "100002"}) + Do("layer_set_visible", {"self.g", "0"}) +
                       Do("layer_set_visible", {"\"QvTop\"", "0"});
    const Lines show = Inc("self.n") + IfAtLeast("self.n", 2, Print("@two") + Do("game_end", {})) + Print("@one") +
                       Do("layer_set_visible", {"self.g", "1"});
    const RunResult ui = RunEngine({"-game", WriteGame(Game(show, Print("@kid"), hide))}, 60000);
    ASSERT_EQ(ui.exitCode, 0) << ui.output;
    EXPECT_EQ(ui.Marks(), Lines({"@one", "@kid", "@two", "@one"})) << ui.output;
}

// Background elements: the getters' own defaults for a missing id, a new
// background's record, unsigned colours, the frame wrap of the index, the
// id rules of layer_background_get_id, and destroy by id whatever the kind.
TEST(LayerBuiltins, BackgroundElements)
{
    const std::string none = "99999";
    const Lines step =
        Show("layer_background_get_visible", {none}) + Show("layer_background_get_alpha", {none}) +
        Show("layer_background_get_index", {none}) + Show("layer_background_get_sprite", {none}) +
        Show("layer_background_get_xscale", {none}) + Show("layer_background_get_blend", {none}) +
        Show("layer_background_xscale", {none, "2.0"}) +
        Keep("sky", "layer_background_get_id", {"\"qvsky\""}) + Show("layer_background_get_sprite", {"self.sky"}) +
        // The room's background carries its layer's name and wins over a
        // later one.
        Do("layer_background_create", {"\"QvSky\"", "-1"}) + Show("layer_background_get_id", {"\"QvSky\""}) +
        PrintVar("self.sky") +
        Show("layer_background_get_id", {"\"QvWorld\""}) +
        Keep("b", "layer_background_create", {"\"QvWorld\"", "0"}) +
        Keep("c", "layer_background_create", {"\"QvWorld\"", "-1"}) +
        // Neither carries the layer's name: the one nearest the end of the
        // list wins, and new elements go in front of the room's sprite.
        Show("layer_background_get_id", {"\"QvWorld\""}) + PrintVar("self.b") + PrintVar("self.c") +
        Show("layer_background_get_visible", {"self.b"}) + Show("layer_background_get_blend", {"self.b"}) +
        Show("layer_background_get_alpha", {"self.b"}) + Show("layer_background_get_speed", {"self.b"}) +
        Show("layer_background_get_xscale", {"self.b"}) + Show("layer_background_get_htiled", {"self.b"}) +
        Do("layer_background_blend", {"self.b", "-1"}) + Show("layer_background_get_blend", {"self.b"}) +
        Do("layer_background_blend", {"self.b", "4294967295.0"}) + Show("layer_background_get_blend", {"self.b"}) +
        Do("layer_background_blend", {"self.b", "255"}) + Show("layer_background_get_blend", {"self.b"}) +
        Do("layer_background_index", {"self.b", "-0.5"}) + Show("layer_background_get_index", {"self.b"}) +
        Do("layer_background_index", {"self.b", "5.5"}) + Show("layer_background_get_index", {"self.b"}) +
        Do("layer_background_change", {"self.b", "-1"}) + Show("layer_background_get_sprite", {"self.b"}) +
        Show("layer_background_get_index", {"self.b"}) + Do("layer_background_index", {"self.b", "-7.25"}) +
        Show("layer_background_get_index", {"self.b"}) +
        Do("layer_background_htiled", {"self.b", "1"}) + Show("layer_background_get_htiled", {"self.b"}) +
        Do("layer_background_stretch", {"self.b", "0.7"}) + Show("layer_background_get_stretch", {"self.b"}) +
        Do("layer_background_alpha", {"self.b", "1.5"}) + Show("layer_background_get_alpha", {"self.b"}) +
        Do("layer_background_visible", {"self.b", "0"}) + Show("layer_background_get_visible", {"self.b"}) +
        Show("layer_get_visible", {"\"QvWorld\""}) +
        Show("layer_background_exists", {"\"QvWorld\"", "self.b"}) +
        Show("layer_background_exists", {"\"QvSky\"", "self.b"}) +
        Do("layer_background_destroy", {"self.b"}) + Show("layer_background_exists", {"\"QvWorld\"", "self.b"}) +
        Show("layer_background_get_visible", {"self.b"}) + Show("layer_get_element_type", {"self.b"}) +
        // A sprite element goes as well.
        Keep("q", "layer_sprite_get_id", {"\"QvWorld\"", "\"QV_A\""}) + Show("layer_sprite_exists", {"\"QvWorld\"", "self.q"}) +
        Do("layer_background_destroy", {"self.q"}) + Show("layer_sprite_exists", {"\"QvWorld\"", "self.q"});
    const RunResult r = RunSteps(step);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Lines want = {"1", "0", "-1", "ref sprite -1", "1", "0", "-1",
                        "ref sprite sprQV4", "4", "4", "-1", "6", "6", "7",
                        "1", "4294967295", "1", "1", "1", "0",
                        "4294967295", "4294967295", "255", "3.50", "1.50",
                        "ref sprite -1", "1.50", "-7.25",                // no frames: stored as given
                        "1", "1", "1.50", "0", "1",
                        "1", "0", "0", "1", "65537",
                        "1", "0"};
    EXPECT_EQ(StepLines(r.output), want) << r.output;
}

// Sprite elements: the getters' defaults, a new element's fields, the
// index stored as given without a sequence, names only from the room data.
TEST(LayerBuiltins, SpriteElements)
{
    const std::string none = "99999";
    const Lines step =
        Show("layer_sprite_get_xscale", {none}) + Show("layer_sprite_get_alpha", {none}) +
        Show("layer_sprite_get_sprite", {none}) + Show("layer_sprite_get_index", {none}) +
        Show("layer_sprite_get_speed", {none}) + Show("layer_sprite_get_blend", {none}) +
        Show("layer_sprite_index", {none, "2"}) + Show("layer_sprite_x", {none, "2"}) +
        Keep("q", "layer_sprite_get_id", {"\"QvWorld\"", "\"qv_a\""}) + Show("layer_sprite_get_x", {"self.q"}) +
        Show("layer_sprite_get_y", {"self.q"}) + Show("layer_sprite_get_id", {"\"QvWorld\"", "\"nope\""}) +
        Keep("t", "layer_sprite_create", {"\"QvWorld\"", "10.5", "20", "0"}) +
        Show("layer_sprite_get_x", {"self.t"}) + Show("layer_sprite_get_y", {"self.t"}) +
        Show("layer_sprite_get_sprite", {"self.t"}) + Show("layer_sprite_get_blend", {"self.t"}) +
        Show("layer_sprite_get_speed", {"self.t"}) + Show("layer_sprite_get_alpha", {"self.t"}) +
        Show("layer_sprite_index", {"self.t", "7.5"}) + Show("layer_sprite_get_index", {"self.t"}) +
        Do("layer_sprite_blend", {"self.t", "-1"}) + Show("layer_sprite_get_blend", {"self.t"}) +
        Do("layer_sprite_blend", {"self.t", "65280"}) + Show("layer_sprite_get_blend", {"self.t"}) +
        Do("layer_sprite_angle", {"self.t", "45"}) + Show("layer_sprite_get_angle", {"self.t"}) +
        Do("layer_sprite_xscale", {"self.t", "-2.0"}) + Show("layer_sprite_get_xscale", {"self.t"}) +
        Do("layer_sprite_alpha", {"self.t", "3.0"}) + Show("layer_sprite_get_alpha", {"self.t"}) +
        Do("layer_sprite_change", {"self.t", "-1"}) + Show("layer_sprite_get_sprite", {"self.t"}) +
        Show("layer_sprite_get_index", {"self.t"}) +
        Do("layer_sprite_x", {"self.t", "-3.0"}) + Show("layer_sprite_get_x", {"self.t"}) +
        Show("layer_sprite_exists", {"\"QvWorld\"", "self.t"}) + Show("layer_sprite_exists", {"\"QvTop\"", "self.t"}) +
        // Another kind under a sprite builtin answers nothing.
        Keep("sky", "layer_background_get_id", {"\"QvSky\""}) + Show("layer_sprite_get_xscale", {"self.sky"}) +
        Show("layer_sprite_exists", {"\"QvSky\"", "self.sky"}) + Show("layer_sprite_get_id", {"\"QvSky\"", "\"qvsky\""});
    const RunResult r = RunSteps(step);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    const Lines want = {"1", "0", "-1", "-1", "0", "0", "0", "-1",
                        "5", "6", "-1",
                        "10.50", "20", "0", "4294967295", "1", "1",
                        "0", "7.50",
                        "4294967295", "65280", "45", "-2", "3", "-1", "7.50", "-3",
                        "1", "0",
                        "1", "0", "-1"};
    EXPECT_EQ(StepLines(r.output), want) << r.output;
}

// Values a script made up (not-a-number, huge, negative ids) and Destroy
// events that destroy, empty and move the layer being walked.
TEST(LayerBuiltins, HostileValuesAndReentry)
{
    const Lines values =
        Show("layer_get_depth", {"nan"}) + Show("layer_get_x", {"1.0e30"}) + Show("layer_sprite_get_x", {"-1"}) +
        Show("layer_get_element_type", {"-2147483648.0"}) + Show("layer_get_id_at_depth", {"nan"}) +
        Keep("n", "layer_create", {"nan"}) + Show("layer_get_depth", {"self.n"}) + Do("layer_x", {"self.n", "nan"}) +
        Show("layer_depth", {"self.n", "1.0e30"}) + Show("layer_get_depth", {"self.n"}) +
        Keep("b", "layer_background_create", {"\"QvWorld\"", "0"}) + Do("layer_background_index", {"self.b", "inf"}) +
        Do("layer_background_index", {"self.b", "nan"}) + Show("layer_background_get_visible", {"self.b"}) +
        Keep("t", "layer_sprite_create", {"\"QvWorld\"", "0", "0", "0"}) + Show("layer_sprite_index", {"self.t", "nan"}) +
        Do("layer_element_move", {"self.t", "self.t"}) + Show("layer_get_element_layer", {"self.t"}) +
        // Destroying QvTop destroys the kid, whose Destroy event destroys
        // and empties QvTop again and moves the sprite onto it.
        Do("layer_destroy", {"\"QvTop\""}) + Show("layer_exists", {"\"QvTop\""}) +
        Show("layer_get_element_layer", {"self.t"});
    const Lines kidDestroy = Print("@kid gone") + Do("layer_destroy", {"\"QvTop\""}) +
                             Do("layer_destroy_instances", {"\"QvTop\""}) +
                             Do("layer_element_move", {"ctl.t", "\"QvTop\""}) + Do("layer_destroy", {"\"QvWorld\""});
    const RunResult r = RunEngine({"-game", WriteGame(Game(Print("@begin") + values + Print("@end") + Do("game_end", {}),
                                                         {}, {}, kidDestroy))},
                                  60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    const std::string w = "Warning! - qvl_Object_QvCtl_step_0(0) : ";
    const Lines want = {w + "layer_get_depth() - layer not found in current room", "", "-1", "0", "0",
                        w + "layer_get_element_type() - can't find specified element", "", "-1",
                        "[ ref layer 2 ]", // depth NaN reads as 0
                        "0", "-1", "0",    // a depth past 32 bits changes nothing
                        "1", "0",
                        w + "layer_element_move() - can't find target layer", "", "10",
                        // The sprite moved onto the layer being destroyed goes with it.
                        "@kid gone", "0", w + "layer_get_element_layer() - can't find specified element", "", "-1"};
    EXPECT_EQ(StepLines(r.output), want) << r.output;
}

// A method stored as a layer script stays alive through collections while
// the layer holds it, and is collected once replaced.
TEST(LayerBuiltins, LayerScriptMethodsSurviveCollections)
{
    // A requested collection runs after the step: made at room start, the
    // method is held by the layer alone through the collection after step 1,
    // and replaced in step 2.
    const Lines create = SetInt("self.n", 0) + SetInt("self.todo", 1) + Keep("m", "method", {"self.id", "0"}) +
                         Keep("wr", "weak_ref_create", {"self.m"}) + Do("layer_script_end", {"\"QvTop\"", "self.m"}) +
                         SetInt("self.m", 0);
    const Lines alive = Show("weak_ref_alive", {"self.wr"});
    const Lines replace = alive + CallOf("layer_get_script_end", {"\"QvTop\""}) +
                          Lines{"call.i is_method argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                          Do("layer_script_end", {"\"QvTop\"", "-1"}) + SetInt("self.todo", 0);
    const Lines step = Inc("self.n") + IfAtLeast("self.n", 3, alive + Do("game_end", {}) + SetInt("self.n", -1000)) +
                       IfAtLeast("self.todo", 1, IfAtLeast("self.n", 2, replace)) + Do("gc_collect", {});
    const RunResult r = RunEngine({"-game", WriteGame(Game(step, {}, create))}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.Marks(), Lines({"1", "1", "0"})) << r.output;
}

// Runtime errors: each ends the game with the builtin's text, and nothing
// after the call runs.
TEST(LayerBuiltins, RuntimeErrorsNameTheBuiltin)
{
    struct Case {
        Lines body;
        std::string message;
    };
    const Case cases[] = {
        {Do("layer_x", {"3"}), "layer_x() - wrong number of arguments"},
        {Do("layer_get_id", {}), "layer_get_id() - takes a single argument"},
        {Do("layer_create", {}), "layer_create() - must have at least 1 argument"},
        {Do("layer_get_all", {"1"}), "layer_get_all() - doesn't take any arguments"},
        {Do("layer_depth", {"3"}), "layer_depth() - wrong number of parameters"},
        {Keep("g", "layer_create", {"0", "\"qv_gui_layer\""}) + Do("layer_depth", {"self.g", "5"}),
         "Can't set depth on a UI layer"},
        {Do("layer_add_instance", {"\"nope\"", "100001"}),
         "layer_add_instance() - could not find specified layer in current room"},
        {Do("layer_add_instance", {"\"QvTop\"", "123456"}), "layer_add_instance() - could not find specified instance"},
        {Do("layer_script_begin", {"\"QvTop\"", "\"qv_text\""}), "layer_script_begin :: invalid script reference"},
        {Do("layer_background_change", {"1"}), "layer_background_sprite() - wrong number of arguments"},
        {Do("layer_background_create", {"\"nope\"", "0"}),
         "layer_background_create() - could not find specified layer in current room"},
        {Do("layer_sprite_create", {"\"nope\"", "0", "0", "0"}),
         "layer_sprite_create() - could not find specified layer in current room\n"},
        {Do("layer_sprite_get_x", {}), "layer_sprite_get_x() - wrong number of arguments"},
        {Do("layer_get_name", {}), "layer_get_name() - takes a layer name or ID"},
        {Do("layer_destroy_instances", {"1", "2"}), "layer_destroy_instances() - takes one argument"},
        {Do("layer_get_element_type", {}), "layer_get_element_type() - takes a single parameter"},
        {Do("layer_element_move", {"1"}), "layer_element_move() - takes two parameters"},
        {Do("layer_force_draw_depth", {"1"}), "layer_force_draw_depth() - takes two parameters"},
        {Do("layer_get_all_elements", {}), "layer_get_all_elements() - takes one argument"},
        {Do("layer_get_element_layer", {"1", "2"}), "layer_get_element_layer() - takes a single parameter"},
        {Do("layer_get_id_at_depth", {}), "layer_get_id_at_depth() - takes a single argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = RunSteps(c.body + Print("@after"));
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("@after"), std::string::npos) << r.output;
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    }
}

// The builtins addressing a persistent room that is kept but not current:
// its live copy, not its template, takes a new layer, elements and an
// instance element; an element destroyed there goes at once (in the current
// room it would wait, its type read with the pending bit); the changes are
// there when the room runs again, and the current room is left alone.
TEST(LayerBuiltins, AKeptRoomThatIsNotCurrent)
{
    // Room 0 (persistent): at its first start it makes layer QvLive in its
    // live copy and moves on; when it runs again its step prints what room 1
    // did.
    const Lines first = Do("layer_create", {"3", "\"QvLive\""}) + Do("room_goto_next", {});
    const Lines again =
        Print("@back") + Show("layer_exists", {"\"QvMade\""}) + Show("layer_get_depth", {"\"QvMade\""}) +
        Show("layer_sprite_exists", {"\"QvMade\"", "global.qv_s"}) +
        Show("layer_sprite_get_x", {"global.qv_s"}) + Show("layer_get_element_type", {"global.qv_t"}) +
        Show("array_length", {"global.qv_all"}) + Print("@end") + Do("game_end", {});

    // Room 1: everything through layer_set_target_room(0).
    const Lines visit =
        Print("@begin") + Do("layer_set_target_room", {"0"}) + Show("layer_exists", {"\"QvLive\""}) +
        Do("layer_create", {"7", "\"QvMade\""}) + Keep("s", "layer_sprite_create", {"\"QvMade\"", "12", "34", "-1"}) +
        Show("layer_sprite_exists", {"\"QvMade\"", "self.s"}) +
        Keep("t", "layer_sprite_create", {"\"QvMade\"", "0", "0", "-1"}) + Do("layer_sprite_destroy", {"self.t"}) +
        Show("layer_get_element_type", {"self.t"}) + Do("layer_add_instance", {"\"QvMade\"", "100001"}) +
        Keep("all", "layer_get_all_elements", {"\"QvMade\""}) + Show("array_length", {"self.all"}) +
        Do("layer_reset_target_room", {}) + Show("layer_exists", {"\"QvMade\""}) +
        Show("layer_exists", {"\"QvLive\""}) +
        Lines{"push.v self.s", "pop.v.v global.qv_s", "push.v self.t", "pop.v.v global.qv_t", "push.v self.all",
              "pop.v.v global.qv_all"} +
        SetInt("global.qv_phase", 1) + Do("room_goto", {"0"});
    const std::string game =
        "{\"general\": {\"projectName\": \"QvKeptRoom\", \"speed\": 1000, \"roomOrder\": [0, 1]},"
        " \"objects\": [{\"name\": \"QvHome\", \"events\": [" +
        Event(0, 0, SetInt("global.qv_phase", 0) + first) + "," + Event(STEP, 0, IfAtLeast("global.qv_phase", 1, again)) +
        "]}, {\"name\": \"QvVisit\", \"events\": [" + Event(0, 0, visit) + "]}],"
        " \"rooms\": [{\"name\": \"qv_home\", \"persistent\": true, \"instances\": [{\"object\": \"QvHome\", \"id\": 100001}],"
        R"( "layers": [{"name": "QvHere", "id": 2, "depth": 0, "kind": "instances", "instances": [100001]}]},)"
        " {\"name\": \"qv_away\", \"instances\": [{\"object\": \"QvVisit\", \"id\": 100002}],"
        R"( "layers": [{"name": "QvThere", "id": 2, "depth": 0, "kind": "instances", "instances": [100002]}]}]})";
    const RunResult r = RunEngine({"-game", WriteGame(game)}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    auto missing = [](const std::string& where) {
        return "Warning! - qvl_Object_" + where + "_0(0) : layer_get_element_type() - can't find specified element";
    };
    const Lines want = {
        "1",                                           // QvLive: the live copy is addressed, not the template
        "1", missing("QvVisit_create"), "", "-1",      // the sprite made there; the destroyed one gone at once
        "2",                                           // the sprite and the instance element
        "0", "0",                                      // the current room has neither layer
        "@back", "1", "7", "1", "12", missing("QvHome_step"), "", "-1", "2"};
    // The visit runs at room start, before the main loop's banner.
    Lines got;
    for (const std::string& line : StepLines(r.output))
        if (line.rfind("****", 0) != 0 && line != "Entering main loop.") got.push_back(line);
    EXPECT_EQ(got, want) << r.output;
}

// The instance layer scripts run as is dropped at room end and made again
// when the next room's layer gets a script: a variable set on it in the
// first room is gone in the second.
TEST(LayerBuiltins, LayerScriptInstanceLastsOneRoom)
{
    // Script 0, the layer begin script: prints whether self already has
    // qv_seen, then sets it.
    const Lines mark = Show("variable_instance_exists", {"-1", "\"qv_seen\""}) + SetInt("self.qv_seen", 1);
    auto object = [](const std::string& name, const std::string& layer, const Lines& last) {
        const Lines create = Print("@" + name) + SetInt("self.n", 0) + Do("layer_script_begin", {layer, "0"});
        const Lines step = Inc("self.n") + IfAtLeast("self.n", 3, last + SetInt("self.n", -1000));
        return "{\"name\": \"" + name + "\", \"events\": [" + Event(0, 0, create) + "," + Event(STEP, 0, step) + "]}";
    };
    const std::string game =
        "{\"general\": {\"projectName\": \"QvLayerScripts\", \"speed\": 1000, \"roomOrder\": [0, 1]},"
        " \"code\": [{\"name\": \"qv_mark\", \"asm\": " + Asm(mark) + "}],"
        " \"scripts\": [{\"name\": \"qv_mark\", \"code\": \"qv_mark\"}],"
        " \"objects\": [" + object("QvFirst", "\"QvOne\"", Do("room_goto_next", {})) + "," +
        object("QvSecond", "\"QvTwo\"", Do("game_end", {})) + "],"
        " \"rooms\": [{\"name\": \"qv_one\", \"instances\": [{\"object\": \"QvFirst\", \"id\": 100001}],"
        R"( "layers": [{"name": "QvOne", "id": 2, "depth": 0, "kind": "instances", "instances": [100001]}]},)"
        " {\"name\": \"qv_two\", \"instances\": [{\"object\": \"QvSecond\", \"id\": 100002}],"
        R"( "layers": [{"name": "QvTwo", "id": 2, "depth": 0, "kind": "instances", "instances": [100002]}]}]})";
    const RunResult r = RunEngine({"-game", WriteGame(game)}, 60000);
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    // The script runs once per drawn frame: repeats folded.
    Lines got;
    for (const std::string& line : r.Marks())
        if (got.empty() || got.back() != line) got.push_back(line);
    EXPECT_EQ(got, Lines({"@QvFirst", "0", "1", "@QvSecond", "0", "1"})) << r.output;
}
