// A game shader drawing in a running game: the Draw event sets the shader,
// gives it a tint, draws a rectangle and resets; the saved frame shows the
// shader's colour where it drew and the plain pipeline after the reset.
#include <gtest/gtest.h>

#include <string>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"
#include "tests/graphics/ShaderGameFixture.h"

using namespace enginetest;
using namespace drawgame;

namespace {

std::string ShaderMembers()
{
    std::string shaders = shadergame::kShaderGame;
    shaders = shaders.substr(shaders.find('{') + 1);
    return shaders.substr(0, shaders.rfind('}'));
}

bool Near(uint32_t a, uint32_t b)
{
    for (int shift = 0; shift < 32; shift += 8) {
        const int d = int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF);
        if (d < -1 || d > 1) return false;
    }
    return true;
}

} // namespace

TEST(ShaderDrawEngine, AGameShaderColoursWhatItDraws)
{
    TempFolder tmp;
    // sh_full samples the base texture (the plain white one for shapes) and
    // multiplies by u_tint: green here.
    const Lines draw = Fn("draw_clear", {"0"}) + Fn("shader_set", {"0"}) + Push("1") + Push("0") + Push("1") +
                       Push("0") + CallKeep("shader_get_uniform", {"0", "\"u_tint\""}) +
                       Lines{"call.i shader_set_uniform_f argc=5", "popz.v"} +
                       Fn("draw_rectangle", {"32", "24", "95", "71", "0"}) + Fn("shader_reset", {}) +
                       Fn("draw_set_colour", {"255"}) + Fn("draw_rectangle", {"0", "0", "9", "9", "0"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"shaded.png\"", "", {}, 2, "128, \"height\": 96", {}, ShaderMembers());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "shaded.png", &img)) << run.result.output;
    EXPECT_TRUE(Near(img.At(64, 48), 0xFF00FF00u)) << std::hex << img.At(64, 48);
    EXPECT_TRUE(Near(img.At(33, 25), 0xFF00FF00u)) << std::hex << img.At(33, 25);
    EXPECT_TRUE(Near(img.At(110, 48), 0xFF000000u)) << std::hex << img.At(110, 48);
    // After shader_reset the built-in shaders draw the draw colour again.
    EXPECT_TRUE(Near(img.At(5, 5), 0xFF0000FFu)) << std::hex << img.At(5, 5);
}
