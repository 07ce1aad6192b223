#include "graphics/shader/ShaderTranslate.h"
#include "tests/graphics/ShaderFixtures.h"

#include <gtest/gtest.h>

using namespace shaderfixtures;
using graphics::ShaderStage;

TEST(ShaderTranslate, Scratch)
{
    auto vs = Container(VertexDesc(), kVertexProgram);
    graphics::TranslatedShader out;
    std::string log;
    EXPECT_TRUE(graphics::TranslateShader(ShaderStage::Vertex, vs.data(), vs.size(), &out, &log)) << log;
    printf("%s\n", out.glsl.c_str());
    auto ps = Container(PixelDesc(), kPixelProgram);
    EXPECT_TRUE(graphics::TranslateShader(ShaderStage::Pixel, ps.data(), ps.size(), &out, &log)) << log;
    printf("%s\n", out.glsl.c_str());
}
