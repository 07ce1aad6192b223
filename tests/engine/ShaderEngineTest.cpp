// The shader builtins through the engine: a writer-made game whose Create
// event calls them and prints what they answer, and runs that end at the
// error a builtin reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"
#include "tests/graphics/ShaderGameFixture.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

// Each push helper leaves one converted value on the stack, so pieces join with +. Arguments are
// pushed last to first: Str("u_tint") + Int(0) + CallN("shader_get_uniform", 2) passes shader 0 as
// the first argument and the name as the second.
Lines Int(int32_t n) { return {"push.i " + std::to_string(n), "conv.i.v"}; }
Lines Str(const std::string& text) { return {"push.s \"" + text + "\"", "conv.s.v"}; }
// Takes the argc values on top of the stack and leaves its result there. A Drop, a Show or a
// further call must use that result up; this is how calls nest as arguments.
Lines CallN(const std::string& function, int argc) { return {"call.i " + function + " argc=" + std::to_string(argc)}; }
Lines Drop() { return {"popz.v"}; }
// Prints the value on top of the stack, then discards what the print call itself returned, so the
// stack ends one value shorter.
Lines Show() { return {"call.i show_debug_message argc=1", "popz.v"}; }
Lines End() { return Call("game_end", {}); }

// The shaders of the shared fixture in a game of one object whose Create
// event runs the body.
std::string Game(const Lines& create)
{
    // Keeps only what lies between the first '{' and the last '}' of the fixture, so that its
    // members can be spliced into the object built below, which supplies its own braces.
    std::string shaders = shadergame::kShaderGame;
    shaders = shaders.substr(shaders.find('{') + 1);
    shaders = shaders.substr(0, shaders.rfind('}'));
    return "{\"general\": {\"projectName\": \"Shaders\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": "
           "[{\"name\": \"obj\", \"events\": [" + Event(0, 0, create) + "]}], \"rooms\": [{\"name\": \"r\", "
           "\"instances\": [{\"object\": \"obj\"}]}], " + shaders + "}";
}

RunResult RunGame(const std::string& json) { return RunEngine({"-game", WriteGame(json)}); }

} // namespace

// The answers are matched as one run of lines, so the order of the Show calls is part of what is
// tested.
TEST(ShaderEngine, BuiltinsAnswerFromTheLoadedShaders)
{
    // The first nine answers are: no current shader (-1), compiled flags of shaders 0, 1 and 2 (1,
    // 0, 0), the name of shader 5, the index of u_tint (6), an unknown uniform (-1), the sampler
    // of shader 5 (3) and shader support (1). Inserting a call that prints among them breaks the
    // match.
    const Lines body =
        CallN("shader_current", 0) + Show() +
        Int(0) + CallN("shader_is_compiled", 1) + Show() +
        Int(1) + CallN("shader_is_compiled", 1) + Show() +
        Int(2) + CallN("shader_is_compiled", 1) + Show() +
        Int(5) + CallN("shader_get_name", 1) + Show() +
        Str("u_tint") + Int(0) + CallN("shader_get_uniform", 2) + Show() +
        Str("nope") + Int(0) + CallN("shader_get_uniform", 2) + Show() +
        Str("tex") + Int(5) + CallN("shader_get_sampler_index", 2) + Show() +
        CallN("shaders_are_supported", 0) + Show() +
        Int(0) + CallN("shader_set", 1) + Drop() +
        CallN("shader_current", 0) + Show() +
        // One float into an array of float2: too little data.
        Int(0) + Int(1) + CallN("array_create", 2) + Str("u_arr") + Int(0) + CallN("shader_get_uniform", 2) +
        CallN("shader_set_uniform_f_array", 2) + Drop() +
        Int(-1) + CallN("texture_get_texel_width", 1) + Show() +
        Int(-1) + Int(1) + CallN("texture_set_stage", 2) + Drop() +
        Int(0) + CallN("shader_reset", 1) + Drop() +
        CallN("shader_current", 0) + Show() + Print("@done") + End();
    const RunResult r = RunGame(Game(body));
    // Too little uniform data only prints a message, so this run still has to end normally.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // u_tint follows the matrices and the five light uniforms of the vertex stage.
    const std::string expected = "-1\n1\n0\n0\nsh_odd\n6\n-1\n3\n1\n";
    EXPECT_NE(r.output.find(expected), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("ref shader sh_full\n"), std::string::npos) << r.output; // asset references print their name
    // The lines after the message are the texel width of texture -1 and the current shader after
    // shader_reset, which is -1 again.
    EXPECT_NE(r.output.find("Trying to set too little data for shader uniform u_arr...\n1\n-1\n@done"),
              std::string::npos)
        << r.output;
}

TEST(ShaderEngine, ErrorsOfTheBuiltinsEndTheRunWithTheirTexts)
{
    // The matrix case passes 15 values, one short of a 4 x 4 matrix. The stage case sets shader 0
    // first because shader_current answers -1 until then; only afterwards does it give a reference
    // to be refused.
    struct Case {
        const char* name;
        Lines body;
        const char* message;
    } cases[] = {
        {"failed shader made current", Int(1) + CallN("shader_set", 1) + Drop(),
         "FATAL ERROR in Vertex Shader compilation\n\nShaderName: sh_failed\n\n\nerror: undeclared identifier"},
        {"rejected shader", Int(3) + CallN("shader_set", 1) + Drop(),
         "ShaderName: sh_rejected\n\n\nVertex shader not compatible with this device"},
        {"handle", Int(99) + CallN("shader_set", 1) + Drop(), "Illegal shader handle"},
        {"reference", Int(99) + CallN("shader_get_name", 1) + Drop(),
         "shader_get_name argument 1 invalid reference to (shader) - requested 99 max is 7"},
        {"not an array", Int(5) + Int(0) + CallN("shader_set_uniform_i_array", 2) + Drop(), "Illegal argument type"},
        {"short matrix array", Int(0) + Int(15) + CallN("array_create", 2) + Int(0) +
                                   CallN("shader_set_uniform_matrix_array", 2) + Drop(),
         "Illegal array count"},
        {"no buffer", Int(1) + Int(0) + Int(0) + Int(0) + CallN("shader_set_uniform_f_buffer", 4) + Drop(),
         "Illegal Buffer Index 0"},
        {"stage from a reference", Int(0) + CallN("shader_set", 1) + Drop() + CallN("shader_current", 0) + Int(0) +
                                       CallN("texture_set_stage", 2) + Drop(),
         "texture_set_stage argument 2 incorrect type (ref) expecting a Number or Pointer"},
        {"array too large", Int(0) + CallN("shader_set", 1) + Drop() + Int(0) + Int(5) + CallN("array_create", 2) +
                                Str("u_tint") + Int(0) + CallN("shader_get_uniform", 2) +
                                CallN("shader_set_uniform_f_array", 2) + Drop(),
         "shader_set_uniform_f_array: Array too large for shader"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // If a body fails to raise its error, the run prints the mark and ends through game_end,
        // so the checks below fail instead of the game running on.
        const RunResult r = RunGame(Game(c.body + Print("@after") + End()));
        EXPECT_EQ(r.exitCode, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        // The missing mark shows that the error stopped the event at the faulty call.
        EXPECT_EQ(r.output.find("@after"), std::string::npos) << r.output;
        // A sanitizer report also exits with 1 by default, so the exit code alone could not tell
        // it from the error expected here.
        EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
    }
}

// Values a script made up: uniform indices nobody handed out, a pointer of a
// number, stages past the last, uniform writes past a uniform. Nothing is
// written or read outside what the engine owns, and the run goes on.
TEST(ShaderEngine, MadeUpHandlesAndPointersAreRefusedQuietly)
{
    // Leaves a pointer value made from a plain number on the stack, ready to be an argument.
    auto ptr = [](int32_t n) { return Int(n) + CallN("ptr", 1); };
    // Shader 0 is made current before the uniform calls. The matrix array holds 40 values, more
    // than two matrices need. Before shader_set on shader 2 an extra 99 is pushed that the call
    // does not take, hence the second Drop.
    const Lines body =
        Int(0) + CallN("shader_set", 1) + Drop() +
        Int(1) + Int(-5) + CallN("shader_set_uniform_f", 2) + Drop() +
        Int(1) + Int(1000000) + CallN("shader_set_uniform_i", 2) + Drop() +
        Int(3) + Int(40) + CallN("array_create", 2) + Int(0) + CallN("shader_set_uniform_matrix_array", 2) + Drop() +
        Int(1000000) + CallN("shader_set_uniform_matrix", 1) + Drop() +
        Int(99) + Int(2) + CallN("shader_set", 1) + Drop() + Drop() +
        ptr(16) + Int(99) + CallN("texture_set_stage", 2) + Drop() +
        ptr(16) + Int(1) + CallN("texture_set_stage", 2) + Drop() +
        ptr(123456789) + CallN("texture_get_texel_width", 1) + Show() +
        Int(77) + CallN("texture_get_texel_height", 1) + Show() +
        Print("@done") + End();
    const RunResult r = RunGame(Game(body));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // Both texel queries, one on a made-up pointer and one on the number 77, answer 1, and the
    // mark after them shows that the event ran to its end.
    EXPECT_NE(r.output.find("1\n1\n@done"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
}
