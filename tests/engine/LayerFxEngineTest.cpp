// Layer effects in a running game: FX objects made from effect definitions
// (an info string a script leaves in a global), their parameters, their
// place on room layers and every refusal through the real error handler.
#include <gtest/gtest.h>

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
// "room_end" methods printing "@step" and "@room") and _effect_qvbare (an
// effect without parameters, found by its name alone).
std::string WriteFxGame(const Lines& create, const Lines& step = {}, int frames = 0)
{
    const Lines setup = Lines{std::string("push.s \"") + kTintInfo + "\"", "conv.s.v", "pop.v.v global.effect_qvtint_info"};
    const auto bind = [](const std::string& member, int script) {
        return Lines{"push.i " + std::to_string(100000 + script), "conv.i.v", "call.i @@This@@ argc=0",
                     "call.i method argc=2", "pop.v.v self." + member};
    };
    const Lines ctor = Print("@ctor") + bind("step", 2) + bind("room_start", 3) + bind("room_end", 3);
    const Lines createAll = setup + create + (step.empty() ? Call("game_end", {}) : Lines{}) + SetInt("self.n", 0);
    const Lines stepAll = Inc("self.n") + step + IfAtLeast("self.n", frames, Call("game_end", {}));
    const std::string json =
        "{\"general\": {\"projectName\": \"QvFx\", \"speed\": 1000, \"roomOrder\": [0]}, "
        "\"objects\": [{\"name\": \"QvCtl\", \"events\": [" +
        Event(0, 0, createAll) + (step.empty() ? "" : "," + Event(3, 0, stepAll)) +
        "]}], \"rooms\": [{\"name\": \"qv_room\", \"instances\": [{\"object\": \"QvCtl\", \"id\": 100001}], "
        "\"layers\": [{\"name\": \"QvLayer\", \"id\": 7, \"depth\": 0, \"kind\": \"instances\", "
        "\"instances\": [100001]}, {\"name\": \"QvOther\", \"id\": 8, \"depth\": 10, \"kind\": \"instances\", "
        "\"instances\": []}]}], "
        "\"code\": [{\"name\": \"qvl_Script_QvTint\", \"asm\": " + Asm(ctor) +
        "}, {\"name\": \"qvl_Script__effect_qvbare\", \"asm\": " + Asm(Lines{"exit.i"}) +
        "}, {\"name\": \"qvl_Script_QvStep\", \"asm\": " + Asm(Print("@step")) +
        "}, {\"name\": \"qvl_Script_QvRoom\", \"asm\": " + Asm(Print("@room")) +
        "}], \"scripts\": [{\"name\": \"QvTint\", \"code\": \"qvl_Script_QvTint\", \"constructor\": true}, "
        "{\"name\": \"_effect_qvbare\", \"code\": \"qvl_Script__effect_qvbare\", \"constructor\": true}, "
        "{\"name\": \"QvStep\", \"code\": \"qvl_Script_QvStep\"}, {\"name\": \"QvRoom\", \"code\": \"qvl_Script_QvRoom\"}]}";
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
