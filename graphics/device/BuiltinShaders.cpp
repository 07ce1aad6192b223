// GLSL of the built-in shader pairs. Constant buffers follow the layouts the
// device state block uploads: vertex slot 0 matrices, 1 material, 2 lights;
// pixel slot 0 material. Switch words are tested for non-zero, so 1 and 1.0
// both turn a switch on.
#include "graphics/device/VertexBatcher.h"

namespace {

// The blocks are declared row_major and vectors multiply from the left (p * matrix), so matrices
// stored row by row with the translation in the last row work untransposed; swapping the operands
// would transpose every transform. qv_Fog gives a linear factor from view-space z: with fogstart
// 100 and rcpfogrange 0.0025, a z of 300 gives 0.5. The factor may leave 0..1 here and is clamped
// per pixel, after interpolation.
#define QV_VS_COMMON                                                                                   \
    "#version 330 core\n"                                                                              \
    "layout(std140, row_major) uniform qv_VSCB0 { mat4 worldmat; mat4 worldviewmat; mat4 worldviewprojmat; } mvp;\n" \
    "layout(std140) uniform qv_VSCB1 { uint lightingenable; uint fogenable; float fogstart; float rcpfogrange; } vmat;\n" \
    "float qv_Fog(vec4 p) { return vmat.fogenable != 0u ? ((p * mvp.worldviewmat).z - vmat.fogstart) * vmat.rcpfogrange : 0.0; }\n"

// The 36-byte vertex (position, normal, colour, uv) and the start of main.
#define QV_VS_3D_HEAD                                                                                  \
    "in vec3 qv_In0;\n"                                                                                 \
    "in vec3 qv_In1;\n"                                                                                 \
    "in vec4 qv_In2;\n"                                                                                 \
    "in vec2 qv_In3;\n"                                                                                 \
    "out vec4 v_colour;\n"                                                                              \
    "out vec2 v_uv;\n"                                                                                  \
    "out float v_fog;\n"                                                                                \
    "void main() {\n"                                                                                   \
    "  vec4 p = vec4(qv_In0, 1.0);\n"                                                                   \
    "  gl_Position = p * mvp.worldviewprojmat;\n"

// Writes no v_uv, so it can only be linked with a pixel shader that doesn't read one. The qv_In
// numbers count the attributes of the vertex format in order, which is why colour is qv_In1 here
// but qv_In2 in the 3D shaders.
const char* const kPlainVS = QV_VS_COMMON
    "in vec3 qv_In0;\n"
    "in vec4 qv_In1;\n"
    "out vec4 v_colour;\n"
    "out float v_fog;\n"
    "void main() {\n"
    "  vec4 p = vec4(qv_In0, 1.0);\n"
    "  gl_Position = p * mvp.worldviewprojmat;\n"
    "  v_colour = qv_In1;\n"
    "  v_fog = qv_Fog(p);\n"
    "}\n";

const char* const kTexturedVS = QV_VS_COMMON
    "in vec3 qv_In0;\n"
    "in vec4 qv_In1;\n"
    "in vec2 qv_In2;\n"
    "out vec4 v_colour;\n"
    "out vec2 v_uv;\n"
    "out float v_fog;\n"
    "void main() {\n"
    "  vec4 p = vec4(qv_In0, 1.0);\n"
    "  gl_Position = p * mvp.worldviewprojmat;\n"
    "  v_colour = qv_In1;\n"
    "  v_uv = qv_In2;\n"
    "  v_fog = qv_Fog(p);\n"
    "}\n";

// The normal (qv_In1) comes with the shared head but is not read, and lightingenable has no effect
// here.
const char* const kUnlit3DVS = QV_VS_COMMON
    QV_VS_3D_HEAD
    "  v_colour = qv_In2;\n"
    "  v_uv = qv_In3;\n"
    "  v_fog = qv_Fog(p);\n"
    "}\n";

// Sums the diffuse light per vertex. A point light counts when the normal faces it and works at
// full strength up to its range, then not at all. Slots with a zero colour add nothing, so both
// loops run over all eight. Ambient is added after the vertex colour is multiplied in: sum 0.5,
// colour 0.8 and ambient 0.2 give 0.6. Alpha stays the vertex's own. In std140 a light takes 32
// bytes, so the block is 16 + 16 x 32 = 528 bytes.
const char* const kLit3DVS = QV_VS_COMMON
    "struct QvLight { vec3 posdir; float range; vec4 diffusecol; };\n"
    "layout(std140) uniform qv_VSCB2 { vec4 ambientcol; QvLight m_dirlights[8]; QvLight m_pointlights[8]; } lights;\n"
    QV_VS_3D_HEAD
    "  v_uv = qv_In3;\n"
    "  v_fog = qv_Fog(p);\n"
    "  vec4 c = qv_In2;\n"
    "  if (vmat.lightingenable != 0u) {\n"
    "    vec3 n = normalize(qv_In1 * mat3(mvp.worldmat));\n"
    "    vec3 wp = (p * mvp.worldmat).xyz;\n"
    "    vec3 sum = vec3(0.0);\n"
    "    for (int i = 0; i < 8; ++i)\n"
    "      sum += max(dot(-n, lights.m_dirlights[i].posdir), 0.0) * lights.m_dirlights[i].diffusecol.rgb;\n"
    "    for (int i = 0; i < 8; ++i) {\n"
    "      vec3 d = wp - lights.m_pointlights[i].posdir;\n"
    "      float dist = length(d);\n"
    "      if (dist < lights.m_pointlights[i].range)\n"
    "        sum += max(dot(-n, d / dist), 0.0) * lights.m_pointlights[i].diffusecol.rgb;\n"
    "    }\n"
    "    c.rgb = min(sum * c.rgb + lights.ambientcol.rgb, vec3(1.0));\n"
    "  }\n"
    "  v_colour = c;\n"
    "}\n";

// The alpha test runs before fog and drops equal values too: with alpharef 0.5, an alpha of 0.5 is
// discarded. Fog moves only the rgb towards the fog colour and leaves alpha alone. The pad fills
// the block up to 32 bytes.
#define QV_PS_COMMON                                                                                   \
    "#version 330 core\n"                                                                              \
    "layout(std140) uniform qv_PSCB0 { uint fogenable; float fogr; float fogg; float fogb;\n"          \
    "  uint alphatestenable; float alpharef; vec2 pad; } pmat;\n"                                           \
    "out vec4 qv_Out;\n"                                                                               \
    "vec4 qv_Finish(vec4 c, float fog) {\n"                                                            \
    "  if (pmat.alphatestenable != 0u && pmat.alpharef >= c.a) discard;\n"                                       \
    "  if (pmat.fogenable != 0u) c.rgb = c.rgb + clamp(fog, 0.0, 1.0) * (vec3(pmat.fogr, pmat.fogg, pmat.fogb) - c.rgb);\n" \
    "  return c;\n"                                                                                    \
    "}\n"

const char* const kUntexturedPS = QV_PS_COMMON
    "in vec4 v_colour;\n"
    "in float v_fog;\n"
    "void main() { qv_Out = qv_Finish(v_colour, v_fog); }\n";

// The texel is multiplied by the vertex colour before the alpha test, so texel alpha 0.8 and
// vertex alpha 0.5 are tested as 0.4.
const char* const kTexturedPS = QV_PS_COMMON
    "uniform sampler2D qv_Tex0;\n"
    "in vec4 v_colour;\n"
    "in vec2 v_uv;\n"
    "in float v_fog;\n"
    "void main() { qv_Out = qv_Finish(texture(qv_Tex0, v_uv) * v_colour, v_fog); }\n";

} // namespace

// The sources are string literals: they live as long as the program and must not be freed. An
// unknown index gives null, which the caller has to test for.
const char* GR_D3D_BuiltinVertexSource(int index)
{
    switch (index) {
    case 0: return kPlainVS;
    case 1: return kTexturedVS;
    case 2: return kUnlit3DVS;
    case 3: return kLit3DVS;
    default: return nullptr;
    }
}

// Index 1 reads v_uv, which vertex source 0 doesn't write; index 0 links with any of the four
// vertex sources.
const char* GR_D3D_BuiltinPixelSource(int index) { return index == 0 ? kUntexturedPS : index == 1 ? kTexturedPS : nullptr; }
