// The 3D builtin group through the engine: games written by the writer call
// the gpu_, matrix_ and light builtins and print what they answer; each game
// ends on one of the group's error messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "tests/engine/EngineRun.h"
#include "tests/engine/StructMembers.h"

using namespace enginetest;
using Lines = std::vector<std::string>;

namespace {

constexpr int CREATE = 0;

// Expression builders: each leaves one value on the stack.
Lines Int(int64_t n)
{
    // Values outside the 32-bit range need the 64-bit push: 300 becomes "push.i 300", 2147483648
    // becomes "push.l 2147483648". Both are then converted to a variant, the form in which
    // builtins take arguments.
    if (n >= INT32_MIN && n <= INT32_MAX) return {"push.i " + std::to_string(n), "conv.i.v"};
    return {"push.l " + std::to_string(n), "conv.l.v"};
}
Lines Num(double d)
{
    char text[64];
    // Nine significant digits are enough for the values used here and always fit the buffer; 0.5
    // becomes "push.d 0.5".
    snprintf(text, sizeof text, "push.d %.9g", d);
    return {text, "conv.d.v"};
}
// The text goes in unescaped, so it must not contain a quote.
Lines Str(const std::string& s) { return {"push.s \"" + s + "\"", "conv.s.v"}; }
Lines Var(const std::string& name) { return {"push.v self." + name}; }
Lines Fn(const std::string& name, const std::vector<Lines>& args = {})
{
    // Arguments are pushed last first, which leaves the first one on top at the call. It also
    // means that the last argument is evaluated first, which matters when an argument is itself a
    // call with side effects.
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + *it;
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
Lines Arr(const std::vector<Lines>& items) { return Fn("@@NewQVLArray@@", items); }
Lines Mat(const std::vector<double>& m)
{
    // The size is not checked here. Callers pass 16 values, with the translation in elements 12 to
    // 14.
    std::vector<Lines> items;
    for (double d : m) items.push_back(Num(d));
    return Arr(items);
}
// Statements.
Lines Show(const Lines& value) { return value + Lines{"call.i show_debug_message argc=1", "popz.v"}; }
// The unused answer has to be popped, or it would stay on the stack under the next statement.
Lines Do(const Lines& value) { return value + Lines{"popz.v"}; }
Lines Let(const std::string& name, const Lines& value) { return value + Lines{"pop.v.v self." + name}; }

std::string Game(const Lines& create)
{
    // Each test's body ends on a call that must raise an error, so game_end is normally not
    // reached. It stops the game if that error does not come, and the exit code and message checks
    // then fail.
    return "{\"general\": {\"projectName\": \"ThreeD\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": "
           "[{\"name\": \"obj\", \"events\": [" +
           Event(CREATE, 0, Show(Str("@begin")) + create + Call("game_end", {})) +
           "]}], \"rooms\": [{\"name\": \"r\", \"instances\": [{\"object\": \"obj\"}]}]}";
}

// The lines the game printed after "@begin".
std::vector<std::string> Printed(const RunResult& r)
{
    std::vector<std::string> out;
    std::istringstream in(r.output);
    std::string line;
    bool on = false;
    while (std::getline(in, line)) {
        // Drops the carriage return of a CRLF line end, without which neither the marker nor the
        // expected lines would match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // Lines up to the marker are the engine's own start-up output and would make the
        // comparison depend on it.
        if (line == "@begin") {
            on = true;
            continue;
        }
        if (on) out.push_back(line);
    }
    return out;
}

RunResult RunGame(const Lines& create) { return RunEngine({"-game", WriteGame(Game(create))}); }


// This really pops the matrix stack, so it suits just those places where the top matrix is not
// needed. In the Matrices test it runs on an empty stack, which it leaves empty.
Lines Undefined() { return Fn("matrix_stack_pop"); }   // answers undefined

// Repeats the body `times` times (self.i counts).
Lines Repeat(int times, const Lines& body, const std::string& label)
{
    // The test comes after the body, so the body runs once even for a count of 0. The label must
    // be unique in the event, and the body must leave self.i alone, which also rules out nesting.
    Lines out = Let("i", Int(0));
    out.push_back(label + ":");
    out = out + body + Let("i", Var("i") + Int(1) + Lines{"add.v.v"});
    return out + Var("i") + Lines{"push.i " + std::to_string(times), "set.i.v imm=0x100", "bt " + label};
}

// What the game printed before its error, and the error's message line.
void Expect(const RunResult& r, const std::vector<std::string>& want, const std::string& error)
{
    // Everything before the "[Code Error]" line counts as the game's own output; without such a
    // line it is the whole output, and the later checks fail.
    std::vector<std::string> got = Printed(r);
    size_t end = 0;
    while (end < got.size() && got[end] != "[Code Error]") ++end;
    std::vector<std::string> before(got.begin(), got.begin() + long(end));
    std::string text;
    for (const std::string& l : before) text += l + "\n";
    std::vector<std::string> wanted = want;
    // Both sides go through the same normalisation, so a printed struct such as the scissor's need
    // not list its members in the order written here.
    for (std::string& l : before) l = enginetest::MembersSorted(l);
    for (std::string& l : wanted) l = enginetest::MembersSorted(l);
    EXPECT_EQ(before, wanted) << text << "\n---- full output:\n" << r.output;
    EXPECT_EQ(r.exitCode, 1) << r.output;
    // The text is anchored by the event header before it and the line end after it, so the error
    // has to be the complete message, not a part of a longer one.
    EXPECT_NE(r.output.find("of Create Event for object obj:\n" + error + "\n"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("AddressSanitizer"), std::string::npos) << r.output;
}

} // namespace

// Single states, samplers, the state stack, the state map and the scissor.
TEST(ThreeDEngine, GpuStates)
{
    // Masks read back unsigned, so -1 gives 4294967295, and a stencil reference of 300 is not cut
    // to a byte. gpu_set_zfunc stores 9 as it is, while gpu_set_stencil_func refuses the same 9
    // and ends the run. The plain sampler setters reach all samplers, as the bias read from
    // sampler 7 shows, but the plain getters are unaffected by changes to samplers 2 and 3.
    // Samplers 8 and 9 are out of range: the write is ignored. Zero anisotropy is refused and
    // leaves 16.
    const Lines body =
        Show(Fn("gpu_get_stencil_read_mask")) + Show(Fn("gpu_set_zfunc", {Int(9)})) + Show(Fn("gpu_get_zfunc")) +
        Do(Fn("gpu_set_cullmode", {Int(2)})) + Show(Fn("gpu_get_cullmode")) +
        Do(Fn("gpu_set_stencil_write_mask", {Int(-1)})) + Show(Fn("gpu_get_stencil_write_mask")) +
        Do(Fn("gpu_set_stencil_ref", {Int(300)})) + Show(Fn("gpu_get_stencil_ref")) +
        Do(Fn("gpu_set_stencil_pass", {Int(3)})) + Show(Fn("gpu_get_stencil_pass")) +
        Do(Fn("gpu_set_texfilter", {Int(1)})) + Do(Fn("gpu_set_tex_filter_ext", {Int(3), Int(0)})) +
        Show(Fn("gpu_get_texfilter")) + Show(Fn("gpu_get_tex_filter_ext", {Int(3)})) +
        Show(Fn("gpu_set_texfilter_ext", {Int(8), Int(1)})) + Show(Fn("gpu_get_texfilter_ext", {Int(8)})) +
        Do(Fn("gpu_set_texrepeat_ext", {Int(2), Int(1)})) + Show(Fn("gpu_get_texrepeat_ext", {Int(2)})) +
        Show(Fn("gpu_get_texrepeat")) + Show(Fn("gpu_set_tex_max_aniso", {Int(0)})) +
        Show(Fn("gpu_get_tex_max_aniso")) + Do(Fn("gpu_set_tex_mip_bias", {Num(0.5)})) +
        Show(Fn("gpu_get_tex_mip_bias_ext", {Int(7)})) + Show(Fn("gpu_get_tex_max_mip_ext", {Int(9)})) +
        Do(Fn("gpu_push_state")) + Do(Fn("gpu_set_zwriteenable", {Int(0)})) + Show(Fn("gpu_get_zwriteenable")) +
        Do(Fn("gpu_pop_state")) + Show(Fn("gpu_get_zwriteenable")) + Do(Fn("gpu_set_sprite_cull", {Int(0)})) +
        Show(Fn("gpu_get_sprite_cull")) + Do(Fn("gpu_set_depth", {Num(20000)})) + Show(Fn("gpu_get_depth")) +
        Let("m", Fn("gpu_get_state")) + Show(Fn("gpu_set_state", {Var("m")})) + Show(Fn("gpu_get_cullmode")) +
        Do(Fn("gpu_set_scissor", {Int(1), Int(2), Int(30), Int(40)})) + Show(Fn("gpu_get_scissor")) +
        Do(Fn("gpu_set_stencil_func", {Int(9)}));
    Expect(RunGame(body),
           {"4294967295", "-1", "9", "2", "4294967295", "300", "3", "1", "0", "-1", "0", "1", "0",
            "gpu_set_tex_max_aniso() - value must be between 1 and 16", "-1", "16", "0.50", "-1", "0", "1", "0",
            "20000", "-1", "2", "{ x : 1, y : 2, w : 30, h : 40 }"},
           "Invalid argument cmp_func - should be one of the cmpfunc_* constants");
}

// Whole blend modes with their read-back quirks, equations, the write mask
// and fog.
TEST(ThreeDEngine, BlendAndFog)
{
    auto Ints = [](std::vector<int> v) {
        std::vector<Lines> items;
        for (int i : v) items.push_back(Int(i));
        return Arr(items);
    };
    // Modes 5 and 4 read back as 1 and -1, and separate alpha factors make the plain getter answer
    // -1. An array with a third factor uses its first two. Fog colours come back with full alpha:
    // 0x0000FF becomes 0xFF0000FF, which is 4278190335. Switching fog off with 5 and 6 keeps the
    // old range 0 to 100. The last array has three values and raises the error.
    const Lines body =
        Do(Fn("gpu_set_blendmode", {Int(5)})) + Show(Fn("gpu_get_blendmode")) +
        Do(Fn("gpu_set_blendmode", {Int(4)})) + Show(Fn("gpu_get_blendmode")) +
        Do(Fn("gpu_set_blendmode", {Int(3)})) + Show(Fn("gpu_get_blendmode")) +
        Show(Fn("gpu_get_blendequation")) + Do(Fn("gpu_set_blendmode_ext", {Int(2), Int(2)})) +
        Show(Fn("gpu_get_blendmode_ext")) + Do(Fn("gpu_set_blendmode_ext_sepalpha", {Int(5), Int(6), Int(2), Int(2)})) +
        Show(Fn("gpu_get_blendmode")) + Show(Fn("gpu_get_blendmode_ext_sepalpha")) +
        Show(Fn("gpu_get_blendmode_destalpha")) + Do(Fn("gpu_set_blendmode_ext", {Ints({3, 4, 99})})) +
        Show(Fn("gpu_get_blendmode_ext")) + Do(Fn("gpu_set_blendequation", {Int(3)})) +
        Show(Fn("gpu_get_blendequation")) + Do(Fn("gpu_set_blendequation_sepalpha", {Int(2), Int(5)})) +
        Show(Fn("gpu_get_blendequation_sepalpha")) +
        Do(Fn("gpu_set_colourwriteenable", {Int(1), Int(0), Int(1), Int(0)})) +
        Show(Fn("gpu_get_colorwriteenable")) + Do(Fn("gpu_set_colorwriteenable", {Ints({0, 1, 0, 1})})) +
        Show(Fn("gpu_get_colourwriteenable")) +
        Do(Fn("gpu_set_fog", {Int(1), Int(0x0000FF), Int(0), Int(100)})) + Show(Fn("gpu_get_fog")) +
        Do(Fn("gpu_set_fog", {Int(0), Int(255), Int(5), Int(6)})) + Show(Fn("gpu_get_fog")) +
        Do(Fn("gpu_set_fog", {Ints({1, 0x00FF00, 1, 2})})) + Show(Fn("gpu_get_fog")) +
        Do(Fn("gpu_set_fog", {Ints({1, 2, 3})}));
    Expect(RunGame(body),
           {"1", "-1", "3", "1", "[ 2,2 ]", "-1", "[ 5,6,2,2 ]", "2", "[ 3,4 ]", "3", "[ 2,5 ]", "[ 1,0,1,0 ]",
            "[ 0,1,0,1 ]", "[ 1,4278190335,0,100 ]", "[ 0,4278190335,0,100 ]", "[ 1,4278255360,1,2 ]"},
           "gpu_set_fog() - invalid array (must be 4 values)");
}

// Builders, product, inverse, vertex transform, result arrays in place, the
// transform slots and the matrix stack up to its limit.
TEST(ThreeDEngine, Matrices)
{
    // t1 moves x by 1 and s2 doubles. Vectors are rows, so t1 times s2 moves first and then
    // doubles, giving 2 in element 12, while s2 times t1 would leave 1 there.
    const std::vector<double> t1 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 1};
    const std::vector<double> s2 = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 1};
    const Lines move = Fn("matrix_build", {Int(10), Int(20), Int(30), Int(0), Int(0), Int(0), Int(1), Int(1), Int(1)});
    // The product's order shows again on the stack: pushing s2 over t1 stores s2 times t1, with 1
    // in element 12. A fourth coordinate of 0 leaves the point unmoved, and an undefined one
    // counts as 1. Width 0 gives an identity projection, and a zero matrix has no inverse. With a
    // result array, matrix_build answers undefined and fills self.r. Three pops after two pushes
    // show that an empty stack tolerates a pop; the 51st push then fails.
    const Lines body =
        Show(Fn("matrix_build", {Int(0), Int(0), Int(0), Int(0), Int(0), Int(90), Int(1), Int(1), Int(1)})) +
        Show(Fn("matrix_build_projection_ortho", {Int(0), Int(100), Int(1), Int(10)})) + Let("M", move) +
        Show(Fn("matrix_transform_vertex", {Var("M"), Int(1), Int(2), Int(3)})) +
        Show(Fn("matrix_transform_vertex", {Var("M"), Int(1), Int(2), Int(3), Undefined()})) +
        Show(Fn("matrix_transform_vertex", {Var("M"), Int(1), Int(2), Int(3), Int(0)})) +
        Show(Fn("matrix_inverse", {Mat(std::vector<double>(16, 0.0))})) + Show(Fn("matrix_inverse", {Var("M")})) +
        Show(Fn("matrix_multiply", {Mat(t1), Mat(s2)})) + Let("r", Fn("matrix_build_identity")) +
        Show(Fn("matrix_build", {Int(1), Int(2), Int(3), Int(0), Int(0), Int(0), Int(2), Int(2), Int(2), Var("r")})) +
        Show(Var("r")) + Do(Fn("matrix_set", {Int(2), Var("M")})) + Show(Fn("matrix_get", {Int(2)})) +
        Show(Fn("matrix_stack_is_empty")) + Do(Fn("matrix_stack_push", {Mat(t1)})) +
        Do(Fn("matrix_stack_push", {Mat(s2)})) + Show(Fn("matrix_stack_top")) +
        Do(Fn("matrix_stack_pop")) + Do(Fn("matrix_stack_pop")) + Do(Fn("matrix_stack_pop")) +
        Show(Fn("matrix_stack_top")) + Show(Fn("matrix_stack_is_empty")) +
        Repeat(50, Do(Fn("matrix_stack_push")), "fill") + Show(Fn("matrix_stack_is_empty")) +
        Do(Fn("matrix_stack_push"));
    Expect(RunGame(body),
           {"[ -0.00,-1,0,0,1,-0.00,0,0,0,0,1,0,0,0,0,1 ]", "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]", "[ 11,22,33 ]",
            "[ 11,22,33,1 ]", "[ 1,2,3,0 ]", "undefined", "[ 1,0,0,0,0,1,0,0,0,0,1,0,-10,-20,-30,1 ]",
            "[ 2,0,0,0,0,2,0,0,0,0,2,0,2,0,0,1 ]", "undefined", "[ 2,0,0,0,0,2,0,0,0,0,2,0,1,2,3,1 ]",
            "[ 1,0,0,0,0,1,0,0,0,0,1,0,10,20,30,1 ]", "1", "[ 2,0,0,0,0,2,0,0,0,0,2,0,1,0,0,1 ]",
            "[ 1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1 ]", "1", "0"},
           "matrix_stack_push() - stack is full");
}

// Light records and their read-back, the ambient word, the lighting switch
// and the flush builtins.
TEST(ThreeDEngine, Lights)
{
    // A record reads enabled, kind (0 direction, 1 point), three coordinates, range and colour.
    // Directions are normalised: (0, 0, -2) comes back as (0, 0, -1) and (3, 0, 0) as (1, 0, 0),
    // both with range 1. Redefining light 1 as a direction keeps it enabled. Colours gain full
    // alpha, so 0x8040C0 prints as 4286595264. Index 8 is the first one past the last light and
    // ends the run.
    const Lines body =
        Do(Fn("draw_light_define_direction", {Int(0), Int(0), Int(0), Int(-2), Int(0x00FF00)})) +
        Show(Fn("draw_light_get", {Int(0)})) +
        Do(Fn("draw_light_define_point", {Int(1), Int(10), Int(20), Int(30), Int(500), Int(0xFF)})) +
        Do(Fn("draw_light_enable", {Int(1), Int(1)})) + Show(Fn("draw_light_get", {Int(1)})) +
        Do(Fn("draw_light_define_direction", {Int(1), Int(3), Int(0), Int(0), Int(0x8040C0)})) +
        Show(Fn("draw_light_get", {Int(1)})) + Do(Fn("draw_light_define_ambient", {Int(-1)})) +
        Show(Fn("draw_light_get_ambient")) + Show(Fn("draw_get_lighting")) +
        Do(Fn("draw_set_lighting", {Int(1)})) + Show(Fn("draw_get_lighting")) + Show(Fn("draw_flush")) +
        Show(Fn("draw_texture_flush")) + Do(Fn("draw_light_enable", {Int(8), Int(1)}));
    Expect(RunGame(body),
           {"[ 0,0,0,0,-1,1,4278255360 ]", "[ 1,1,10,20,30,500,4278190335 ]", "[ 1,0,1,0,0,1,4286595264 ]",
            "4294967295", "0", "1", "0", "0"},
           "Light index out of range - must be between 0 and 7 (inclusive)");
}
