// Shaders the shader tests share: a vertex stage that transforms by the
// world-view-projection matrix of qv_Matrices and passes a texture
// coordinate on, and a pixel stage that samples qv_BaseTexture and tints it
// with a uniform colour.
#pragma once

#include "tools/qvshader/ShaderWriter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace shaderfixtures {

// Pairs assembly texts with descriptions of their inputs, outputs and buffers; Container assembles
// a text and wraps the tokens with its description. The registers and sizes in a text must agree
// with its description. Here cb0[16] to cb0[19] are the fifth 4 x 4 matrix, as 4 matrices * 4
// registers come before it.
inline const char* kVertexProgram = R"(
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[20], immediateIndexed
dcl_input v0.xyz
dcl_input v1.xy
dcl_output_siv o0.xyzw, position
dcl_output o1.xy
dcl_temps 1
mov r0.xyz, v0.xyz
mov r0.w, l(1.0)
dp4 o0.x, r0.xyzw, cb0[16].xyzw
dp4 o0.y, r0.xyzw, cb0[17].xyzw
dp4 o0.z, r0.xyzw, cb0[18].xyzw
dp4 o0.w, r0.xyzw, cb0[19].xyzw
mov o1.xy, v1.xy
ret
)";

inline const char* kPixelProgram = R"(
dcl_globalFlags refactoringAllowed
dcl_constantbuffer cb0[1], immediateIndexed
dcl_sampler s0, mode_default
dcl_resource_texture2d (float,float,float,float) t0
dcl_input_ps linear v1.xy
dcl_output o0.xyzw
dcl_temps 1
sample r0.xyzw, v1.xy, t0.xyzw, s0
mul o0.xyzw, r0.xyzw, cb0[0].xyzw
ret
)";

inline qvshader::ShaderDesc VertexDesc()
{
    qvshader::ShaderDesc d;
    d.stage = qvshader::Stage::Vertex;
    // The last two numbers are component masks: 0x7 is xyz and 0x3 is xy. For the outputs the last
    // one holds the components not written, so xy (0x3) goes with 0xC.
    d.inputs = {{"POSITION", 0, 0, 3, 0, 0x7, 0x7}, {"TEXCOORD", 0, 0, 3, 1, 0x3, 0x3}};
    d.outputs = {{"SV_POSITION", 0, 1, 3, 0, 0xF, 0x0}, {"TEXCOORD", 0, 0, 3, 1, 0x3, 0xC}};
    // 5 matrices * 4 registers * 16 bytes = 320, the cb0[20] of the program.
    qvshader::ConstantBuffer cb{"Matrices", 0, 320, {}};
    cb.variables.push_back({"qv_Matrices", 0, 320, 5, 4, 4, 5});
    // push_back copies cb, so its variables must be added first.
    d.buffers.push_back(cb);
    return d;
}

inline qvshader::ShaderDesc PixelDesc()
{
    qvshader::ShaderDesc d;
    d.stage = qvshader::Stage::Pixel;
    // The position is listed although the program does not read it; TEXCOORD stays in register 1,
    // where the vertex stage writes it.
    d.inputs = {{"SV_POSITION", 0, 1, 3, 0, 0xF, 0x0}, {"TEXCOORD", 0, 0, 3, 1, 0x3, 0x3}};
    d.outputs = {{"SV_TARGET", 0, 0, 3, 0, 0xF, 0x0}};
    qvshader::ConstantBuffer cb{"Tint", 0, 16, {}};
    cb.variables.push_back({"u_tint", 0, 16, 3, 4, 1, 0});
    d.buffers.push_back(cb);
    d.samplers.push_back({"qv_BaseTexture", 0});
    return d;
}

inline std::vector<uint8_t> Container(const qvshader::ShaderDesc& desc, const char* program)
{
    std::vector<uint32_t> tokens;
    std::string error;
    // Non-fatal, so a text that does not assemble is reported here and whatever tokens exist still
    // go to BuildContainer.
    EXPECT_TRUE(qvshader::AssembleProgram(desc.stage, program, &tokens, &error)) << error;
    return qvshader::BuildContainer(desc, tokens);
}

} // namespace shaderfixtures
