// Layer effects in a running game: FX objects made from effect definitions
// (an info string a script leaves in a global), their parameters, their
// place on room layers and every refusal through the real error handler.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

Lines Push(const std::string& a)
{
    if (a.rfind("self.", 0) == 0 || a.rfind("global.", 0) == 0) return {"push.v " + a};
    if (!a.empty() && a[0] == '"') return {"push.s " + a, "conv.s.v"};
    if (a.find('.') != std::string::npos) return {"push.d " + a, "conv.d.v"};
    return {"push.i " + a, "conv.i.v"};
}
Lines CallKeep(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + Push(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
Lines Keep(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"pop.v.v self." + var};
}
Lines Show(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}
Lines Do(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"popz.v"};
}

// The definition of "effect_qvtint": an effect built by the constructor
// QvTint, with a four-float colour and an int parameter.
const char* const kTintInfo =
    "{\\\"name\\\": \\\"effect_qvtint\\\", \\\"type\\\": \\\"effect\\\", \\\"scriptname\\\": \\\"QvTint\\\", "
    "\\\"parameters\\\": [{\\\"name\\\": \\\"g_Tint\\\", \\\"type\\\": \\\"float\\\", \\\"elements\\\": 4, "
    "\\\"defaults\\\": [1, 0.5, 0, 1]}, {\\\"name\\\": \\\"g_Size\\\", \\\"type\\\": \\\"int\\\", "
    "\\\"elements\\\": 1, \\\"default\\\": 3}]}";

// One instance on layer "QvLayer" (a second layer "QvOther" is empty)
// whose Create event sets the info string and runs `create`; its Step event
// counts self.n and runs `step`, and the game ends in the Create event when
// `step` is empty, else in the step where n reaches `frames`. Constructors:
// QvTint (prints "@ctor" and gives the struct "step" and "room_start" /
// "room_end" methods printing "@step" and "@room"), _effect_qvbare (an
// effect without parameters, found by its name alone), effect_qvroom (whose
// "step" prints its g_Scale, g_Colour, g_Pair and single-layer mark, and whose
// "cleanup" prints "@cleanup") and _effect_qvnamed (whose "step" prints
// "@named"); these last two and their scripts are only in games given
// `layers`, which adds room layers to the room's list.
std::string WriteFxGame(const Lines& create, const Lines& step = {}, int frames = 0,
                        const std::optional<std::string>& layers = std::nullopt)
{
    const Lines setup = Lines{std::string("push.s \"") + kTintInfo + "\"", "conv.s.v", "pop.v.v global.effect_qvtint_info"};
    const auto bind = [](const std::string& member, int script) {
        return Lines{"push.i " + std::to_string(100000 + script), "conv.i.v", "call.i @@This@@ argc=0",
                     "call.i method argc=2", "pop.v.v self." + member};
    };
    const Lines ctor = Print("@ctor") + bind("step", 2) + bind("room_start", 3) + bind("room_end", 3);
    const Lines roomCtor = bind("step", 6) + bind("cleanup", 7);
    const Lines show = Show("string", {"self.g_Scale"}) + Show("string", {"self.g_Colour"}) +
                       Show("string", {"self.g_Pair"}) + Show("string", {"self.qvAffectsSingleLayerOnly"});
    std::string roomCode, roomScripts;
    if (layers) {
        roomCode = ", {\"name\": \"qvl_Script_effect_qvroom\", \"asm\": " + Asm(roomCtor) +
                   "}, {\"name\": \"qvl_Script__effect_qvnamed\", \"asm\": " + Asm(bind("step", 8)) +
                   "}, {\"name\": \"qvl_Script_QvShow\", \"asm\": " + Asm(show) +
                   "}, {\"name\": \"qvl_Script_QvClean\", \"asm\": " + Asm(Print("@cleanup")) +
                   "}, {\"name\": \"qvl_Script_QvNamed\", \"asm\": " + Asm(Print("@named")) + "}";
        roomScripts = ", {\"name\": \"effect_qvroom\", \"code\": \"qvl_Script_effect_qvroom\", \"constructor\": true}, "
                      "{\"name\": \"_effect_qvnamed\", \"code\": \"qvl_Script__effect_qvnamed\", \"constructor\": "
                      "true}, {\"name\": \"QvShow\", \"code\": \"qvl_Script_QvShow\"}, {\"name\": \"QvClean\", "
                      "\"code\": \"qvl_Script_QvClean\"}, {\"name\": \"QvNamed\", \"code\": \"qvl_Script_QvNamed\"}";
    }
    const Lines createAll = setup + create + (step.empty() ? Call("game_end", {}) : Lines{}) + SetInt("self.n", 0);
    const Lines stepAll = Inc("self.n") + step + IfAtLeast("self.n", frames, Call("game_end", {}));
    const std::string json =
        "{\"general\": {\"projectName\": \"QvFx\", \"speed\": 1000, \"roomOrder\": [0]}, "
        "\"objects\": [{\"name\": \"QvCtl\", \"events\": [" +
        Event(0, 0, createAll) + (step.empty() ? "" : "," + Event(3, 0, stepAll)) +
        "]}], \"rooms\": [{\"name\": \"qv_room\", \"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], "
        "\"layers\": [{\"name\": \"QvLayer\", \"id\": 7, \"depth\": 0, \"kind\": \"instances\", "
        "\"instances\": [100001]}, {\"name\": \"QvOther\", \"id\": 8, \"depth\": 10, \"kind\": \"instances\", "
        "\"instances\": []}" + layers.value_or("") + "]}], "
        "\"code\": [{\"name\": \"qvl_Script_QvTint\", \"asm\": " + Asm(ctor) +
        "}, {\"name\": \"qvl_Script__effect_qvbare\", \"asm\": " + Asm(Lines{"exit.i"}) +
        "}, {\"name\": \"qvl_Script_QvStep\", \"asm\": " + Asm(Print("@step")) +
        "}, {\"name\": \"qvl_Script_QvRoom\", \"asm\": " + Asm(Print("@room")) +
        "}" + roomCode +
        "], \"scripts\": [{\"name\": \"QvTint\", \"code\": \"qvl_Script_QvTint\", \"constructor\": true}, "
        "{\"name\": \"_effect_qvbare\", \"code\": \"qvl_Script__effect_qvbare\", \"constructor\": true}, "
        "{\"name\": \"QvStep\", \"code\": \"qvl_Script_QvStep\"}, {\"name\": \"QvRoom\", \"code\": \"qvl_Script_QvRoom\"}" +
        roomScripts + "]}";
    return WriteGame(json, testing::UnitTest::GetInstance()->current_test_info()->name());
}

} // namespace

TEST(EngineLayerFx, EffectsAreMadeReadAndSet)
{
    const Lines create =
        // An unknown name makes a filter definition whose shader is missing.
        Show("fx_create", {"\"qv_no_such\""}) +
        Keep("f", "fx_create", {"\"effect_qvtint\""}) + Show("fx_get_name", {"self.f"}) +
        Show("fx_get_parameter_names", {"self.f"}) +
        // Defaults: a vector parameter is an array, a scalar int a number.
        Show("fx_get_parameter", {"self.f", "\"g_Tint\""}) + Show("fx_get_parameter", {"self.f", "\"g_Size\""}) +
        // Names match exactly.
        Show("fx_get_parameter", {"self.f", "\"g_size\""}) +
        Do("fx_set_parameter", {"self.f", "\"g_Tint\"", "1", "0", "0", "1"}) +
        Show("fx_get_parameter", {"self.f", "\"g_Tint\""}) +
        Do("fx_set_parameter", {"self.f", "\"g_Size\"", "\"big\""}) + Show("fx_get_parameter", {"self.f", "\"g_Size\""}) +
        Do("fx_set_parameter", {"self.f", "\"nope\"", "5"}) + Show("fx_get_parameter", {"self.f", "\"nope\""}) +
        Keep("p", "fx_get_parameters", {"self.f"}) + Show("instanceof", {"self.p"}) + Show("string", {"self.p"}) +
        // A parameter struct sets what it names; other members are ignored.
        Do("variable_struct_set", {"self.p", "\"g_Size\"", "9"}) + Do("variable_struct_set", {"self.p", "\"x\"", "1"}) +
        Do("fx_set_parameters", {"self.f", "self.p"}) + Show("fx_get_parameter", {"self.f", "\"g_Size\""}) +
        Show("fx_get_parameter", {"self.f", "\"x\""}) +
        Show("fx_get_single_layer", {"self.f"}) + Do("fx_set_single_layer", {"self.f", "1"}) +
        Show("fx_get_single_layer", {"self.f"}) +
        // No parameters: both readers stay -1.
        Keep("b", "fx_create", {"\"_effect_qvbare\""}) + Show("fx_get_name", {"self.b"}) +
        Show("fx_get_parameters", {"self.b"}) + Show("fx_get_parameter_names", {"self.b"});
    const RunResult r = RunEngine({"-game", WriteFxGame(create)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    const std::vector<std::string> want = {"-1", "@ctor", "3", "-1", "-1", "9", "-1", "0", "1", "-1", "-1"};
    EXPECT_EQ(r.Marks(), want) << r.output;
    EXPECT_TRUE(r.Has("effect_qvtint")) << r.output;
    EXPECT_TRUE(r.Has("_effect_qvbare")) << r.output;
    // instanceof reads the class of the struct's prototype.
    EXPECT_TRUE(r.Has("[[EffectParameterObject]]")) << r.output;
    EXPECT_TRUE(r.Has("[ \"g_Tint\",\"g_Size\" ]")) << r.output;
    EXPECT_TRUE(r.Has("[ 1,0.50,0,1 ]")) << r.output;
    EXPECT_TRUE(r.Has("[ 1,0,0,1 ]")) << r.output;
    EXPECT_TRUE(r.Has("big")) << r.output;
    EXPECT_TRUE(r.Has("{ g_Tint : [ 1,0,0,1 ], g_Size : \"big\" }")) << r.output;
}

// Layers carry an FX object by name in any letter case; the effect steps
// once per frame however many layers share it, stops when no enabled layer
// carries it, and hears room_start and room_end once per layer carrying it,
// whatever its flags.
TEST(EngineLayerFx, LayersCarryEffectsThatStep)
{
    const Lines create = Keep("f", "fx_create", {"\"effect_qvtint\""}) +
                         Show("layer_fx_is_enabled", {"\"qv_no_layer\""}) + Show("layer_get_fx", {"\"QvLayer\""}) +
                         Do("layer_set_fx", {"\"qvlayer\"", "self.f"}) + Do("layer_set_fx", {"\"QvLayer\"", "self.f"}) +
                         Do("layer_set_fx", {"\"QvOther\"", "self.f"}) + Keep("g", "layer_get_fx", {"\"QVLAYER\""}) +
                         Show("fx_get_name", {"self.g"}) + Show("layer_fx_is_enabled", {"\"qvlayer\""}) +
                         // Unknown layers: nothing happens.
                         Do("layer_set_fx", {"\"qv_no_layer\"", "self.f"}) + Do("layer_clear_fx", {"\"qv_no_layer\""});
    const Lines step = PrintVar("self.n") + IfAtLeast("self.n", 1, Do("layer_clear_fx", {"\"qvlayer\""})) +
                       IfAtLeast("self.n", 2, Do("layer_enable_fx", {"\"QvOther\"", "0"})) +
                       IfAtLeast("self.n", 3, Show("layer_fx_is_enabled", {"\"QvOther\""}) +
                                                  Show("layer_get_fx", {"\"QvLayer\""}));
    const RunResult r = RunEngine({"-game", WriteFxGame(create, step, 3)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    EXPECT_TRUE(r.Has("effect_qvtint")) << r.output;
    const std::vector<std::string> want = {"@ctor", "1", "-1", "1", "@room", "@room", "@step", "1", "@step",
                                           "2",     "3", "0",  "-1", "@room"};
    EXPECT_EQ(r.Marks(), want) << r.output;
}

// At start-up the room's layers get their effects: from a layer's effect
// record, with the record's parameters (a float, a colour word split into
// four floats, and two entries of one name making an array) and marked
// single-layer only when the layer is not an effect layer; and by the
// "effect_" name convention for a layer with no record.
TEST(EngineLayerFx, RoomLayersGetTheirEffectsAtStartUp)
{
    const std::string params = "\"params\": [[0, \"g_Scale\", \"4\"], [1, \"g_Colour\", \"#80402010\"], "
                               "[0, \"g_Pair\", \"1\"], [0, \"g_Pair\", \"2.5\"]]";
    const std::string layers =
        ", {\"name\": \"QvFxLayer\", \"id\": 9, \"depth\": 20, \"kind\": \"effect\", \"effect\": {\"type\": "
        "\"effect_qvroom\", " + params + "}}, {\"name\": \"QvFxInst\", \"id\": 10, \"depth\": 30, \"kind\": "
        "\"instances\", \"instances\": [], \"effect\": {\"type\": \"effect_qvroom\", \"params\": [[1, \"g_Colour\", "
        "\"#ff000000\"], [0, \"g_Scale\", \"7\"], [0, \"g_Pair\", \"3\"]]}}, {\"name\": \"effect_qvnamed\", "
        "\"id\": 11, \"depth\": 40, \"kind\": \"instances\", \"instances\": []}";
    const Lines create = Keep("g", "layer_get_fx", {"\"QvFxLayer\""}) + Show("fx_get_name", {"self.g"});
    const RunResult r = RunEngine({"-game", WriteFxGame(create, Print("@frame"), 1, layers)});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    EXPECT_TRUE(r.Has("effect_qvroom")) << r.output;
    // One step: the three effects step in layer order, then the controller.
    Lines seen;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && (line[0] == '@' || line[0] == '[' || (line[0] >= '0' && line[0] <= '9')))
            seen.push_back(line);
    // Game end disposes of both record-made effects.
    const Lines want = {"4", "[ 0.06,0.13,0.25,0.50 ]", "[ 1,2.50 ]", "0", "7", "[ 0,0,0,1 ]", "3", "1",
                        "@named", "@frame", "@cleanup", "@cleanup"};
    ASSERT_GE(seen.size(), want.size()) << r.output;
    EXPECT_EQ(Lines(seen.end() - long(want.size()), seen.end()), want) << r.output;
}

// The collector disposing of an effect's struct runs its "cleanup" method,
// at the collection that a script asked for, not only at game end.
TEST(EngineLayerFx, DisposedEffectsCleanUp)
{
    const Lines create = Keep("f", "fx_create", {"\"effect_qvroom\""}) + Print("@made") + SetInt("self.f", 0) +
                         Do("gc_collect", {});
    const RunResult r = RunEngine({"-game", WriteFxGame(create, Print("@frame"), 3, "")});
    ASSERT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    EXPECT_EQ(r.Marks(), (Lines{"@made", "@frame", "@cleanup", "@frame", "@frame"})) << r.output;
}

// Every refusal names its builtin and stops the game through the handler.
TEST(EngineLayerFx, RefusalsGoThroughTheErrorHandler)
{
    struct Case {
        Lines call;
        const char* message;
    };
    const Lines fx = Keep("f", "fx_create", {"\"effect_qvtint\""});
    const Case cases[] = {
        {Do("fx_create", {}), "fx_create() - wrong number of arguments"},
        {Do("fx_get_parameter", {"1"}), "fx_get_parameter() - wrong number of arguments"},
        {Do("fx_set_parameter", {"1", "2"}), "fx_set_parameter() - wrong number of arguments"},
        {Do("layer_enable_fx", {"\"QvLayer\""}), "layer_enable_fx() - wrong number of arguments"},
        {Do("fx_get_name", {"3"}), "fx_get_name() - parameter should be an FX object"},
        {Do("fx_get_parameter_names", {"\"x\""}), "fx_get_parameter_names() - parameter should be an FX object"},
        {Do("fx_get_parameters", {"1"}), "fx_get_parameters() - parameter should be an FX object"},
        {Do("fx_get_single_layer", {"1"}), "fx_get_single_layer() - parameter should be an FX object"},
        {Do("fx_get_parameter", {"1", "\"g_Size\""}), "fx_get_parameter() - first parameter should be an FX object"},
        {Do("fx_set_parameter", {"1", "\"g_Size\"", "2"}), "fx_set_parameter() - first parameter should be an FX object"},
        {Do("fx_set_parameters", {"1", "2"}), "fx_set_parameters() - first parameter should be an FX object"},
        {Do("fx_set_single_layer", {"1", "1"}), "fx_set_single_layer() - first parameter should be an FX object"},
        {Do("layer_set_fx", {"\"QvLayer\"", "1"}), "layer_set_fx() - second parameter should be an FX object"},
        {fx + Do("fx_set_parameters", {"self.f", "3"}), "fx_set_parameters() - second parameter should be a parameter struct"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const RunResult r = RunEngine({"-game", WriteFxGame(c.call + Print("@after"))});
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_FALSE(r.Has("@after")) << r.output;
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    }
}
