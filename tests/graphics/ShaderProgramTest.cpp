// Shader assets and their programs on the recording device: the SHDR reader
// with its error texts, the name lookups, packing of uniform data, constant
// buffer uploads and device resets, input layouts, and Shader_Set with the
// built-in uniforms.
#include <cmath>
#include <cstring>

#include "data/BufferTable.h"
#include "data/MemoryBuffer.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/Transforms.h"
#include "graphics/shader/ShaderBuiltins.h"
#include "graphics/device/VertexBatcher.h"
#include "vm/Error.h"
#include "tests/graphics/GraphicsFixture.h"
#include "tests/graphics/ShaderGameFixture.h"

using shadergame::LoadedShaders;

namespace {

class ShaderAssetTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        Shader_InstallServices();
        g_Batch.textureStage = 0;
    }
    void TearDown() override
    {
        GR_D3D_SetUserVertexFormatLookup(nullptr);
        g_CurrentShaderHooks = nullptr;
        GraphicsTest::TearDown();
    }
    static ShaderProgram* Program(int i) { return Shader_Program(g_Shaders[size_t(i)]); }
    static const ShaderUniform& Uniform(int shader, const char* name)
    {
        const int32_t u = GR_Shader_FindUniform(g_Shaders[size_t(shader)], name);
        EXPECT_GE(u, 0) << name;
        return Program(shader)->uniforms[size_t(u < 0 ? 0 : u)];
    }
    static std::vector<float> Floats(const ShaderUniform& u, uint32_t count)
    {
        std::vector<float> out(count);
        memcpy(out.data(), u.data, count * 4);
        return out;
    }
    static int32_t Index(int shader, const char* name) { return GR_Shader_FindUniform(g_Shaders[size_t(shader)], name); }
};

TEST_F(ShaderAssetTest, LoadCompilesTheAssetsAndKeepsTheirErrorTexts)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(g_Shaders.size(), 7u);
    EXPECT_EQ(g_Shaders[2], nullptr);

    const Shader* full = g_Shaders[0];
    EXPECT_STREQ(full->name, "sh_full");
    EXPECT_FALSE(full->hasError);
    EXPECT_EQ(full->type, 1u);
    ASSERT_NE(Program(0), nullptr);
    EXPECT_EQ(full->baseTextureSlot, 0);
    EXPECT_EQ(full->uniforms[kShaderMatrices], 0);   // the vertex stage's uniforms come first
    EXPECT_EQ(full->uniforms[kShaderFogStart], Index(0, "qv_FogStart"));
    EXPECT_GT(full->uniforms[kShaderFogStart], 0);
    EXPECT_EQ(full->uniforms[kShaderLightsDirection], Index(0, "qv_Lights_Direction"));
    EXPECT_EQ(full->uniforms[kShaderLightingEnabled], Index(0, "qv_LightingEnabled"));
    EXPECT_EQ(full->uniforms[kShaderVSFogEnabled], -1);
    // Three buffers, vertex stage first, each with a zeroed copy of its size.
    ASSERT_EQ(Program(0)->buffers.size(), 3u);
    EXPECT_EQ(Program(0)->buffers[0].size, 320u);
    EXPECT_EQ(Program(0)->buffers[1].stage, 0);
    EXPECT_EQ(Program(0)->buffers[2].stage, 1);
    EXPECT_EQ(Program(0)->buffers[2].cpu, std::vector<uint8_t>(256, 0));
    // Pixel-stage uniforms name the program's buffers after the vertex ones.
    EXPECT_EQ(Uniform(0, "u_tint").buffer, 2);

    const struct { int index; const char* error; int stage; } failed[] = {
        {1, "error: undeclared identifier", 0},
        {3, "Vertex shader not compatible with this device", 0},
        {4, "Invalid shader", 0},
    };
    for (const auto& f : failed) {
        const Shader* s = g_Shaders[size_t(f.index)];
        SCOPED_TRACE(s->name);
        EXPECT_TRUE(s->hasError);
        EXPECT_EQ(s->error, f.error);
        EXPECT_EQ(s->failingStage, f.stage);
        EXPECT_EQ(s->program, -1);
        EXPECT_EQ(s->baseTextureSlot, 0);
        for (int u = 0; u < kShaderBuiltinUniformCount; ++u) EXPECT_EQ(s->uniforms[u], 0);
    }
    EXPECT_NE(Logged().find("Invalid shader (is it marked as incompatible type for this target?) \"sh_invalid\":\n"),
              std::string::npos);

    EXPECT_EQ(Shader_Find("sh_odd"), 5);
    EXPECT_EQ(Shader_Find("sh_od"), -1);
    EXPECT_EQ(Shader_Find("missing"), -1);
}

// Stages that translate but do not work together are found at load: the
// pair is linked there, and a pixel stage whose input does not match the
// vertex stage's output makes the shader "not compatible".
TEST_F(ShaderAssetTest, APairThatDoesNotLinkIsNotCompatibleAtLoad)
{
    LoadedShaders l(shadergame::kLinkGame);
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(g_Shaders.size(), 2u);
    EXPECT_FALSE(g_Shaders[0]->hasError) << g_Shaders[0]->error;
    ASSERT_NE(Program(0), nullptr);
    EXPECT_TRUE(Program(0)->vertexShader);
    auto count = [&](const std::string& prefix) {
        size_t n = 0;
        for (const std::string& line : dev.Lines()) n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    };
    EXPECT_EQ(count("LinkShaders"), 2u);

    const Shader* bad = g_Shaders[1];
    EXPECT_TRUE(bad->hasError);
    EXPECT_EQ(bad->error, "Pixel shader not compatible with this device");
    EXPECT_EQ(bad->failingStage, 1);
    EXPECT_EQ(bad->program, -1);
    EXPECT_NE(Logged().find("pixel input qv_Var1 is vec4, the vertex output vec2"), std::string::npos);
    // Nothing of the refused pair is left on the device.
    EXPECT_EQ(count("Release shader"), 2u);
}

TEST_F(ShaderAssetTest, NameLookupsTakeThePrefixedFormsAndSamplersAnswerTheirSlot)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(Program(0)->uniforms[size_t(Index(0, "u_under"))].name, "_u_under");
    EXPECT_EQ(Index(0, "_u_under"), Index(0, "u_under"));
    EXPECT_EQ(GR_Shader_FindSampler(g_Shaders[5], "tex"), 3);
    EXPECT_EQ(GR_Shader_FindSampler(g_Shaders[5], "qv_BaseTexture"), -1);
    EXPECT_EQ(GR_Shader_FindUniform(g_Shaders[1], "qv_Matrices"), -1);   // no program
    EXPECT_EQ(GR_Shader_FindUniform(nullptr, "qv_Matrices"), -1);
    // A variable past the end of its buffer is left out, without a gap.
    EXPECT_EQ(Index(0, "u_past"), -1);
    EXPECT_EQ(Program(0)->uniforms.back().name, "qv_AlphaRefValue");
}

TEST_F(ShaderAssetTest, PackingOfArraysAndMatricesStaysInsideTheUniform)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    Shader_Select(g_Shaders[0]);
    ShaderProgram* p = Program(0);
    std::vector<uint8_t>& cpu = p->buffers[2].cpu;

    // Three float2 elements, one register each.
    const float six[6] = {1, 2, 3, 4, 5, 6};
    p->buffers[2].dirty = false;
    EXPECT_TRUE(GR_Shader_SetUniformFloatArray(Index(0, "u_arr"), 6, six));
    EXPECT_TRUE(p->buffers[2].dirty);
    const ShaderUniform& arr = Uniform(0, "u_arr");
    EXPECT_EQ(Floats(arr, 10), (std::vector<float>{1, 2, 0, 0, 3, 4, 0, 0, 5, 6}));
    Logged();
    const std::vector<uint8_t> before = cpu;
    p->buffers[2].dirty = false;
    const float one = 9, eight[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    GR_Shader_SetUniformFloatArray(Index(0, "u_arr"), 1, &one);
    EXPECT_EQ(Logged(), "Trying to set too little data for shader uniform u_arr...\n");
    g_ErrorsSuppressed = true;   // the array setter's own size report
    GR_Shader_SetUniformFloatArray(Index(0, "u_arr"), 8, eight);
    g_ErrorsSuppressed = false;
    EXPECT_EQ(Logged(), "Trying to set too much data for shader uniform u_arr...\n");
    EXPECT_EQ(cpu, before);
    EXPECT_FALSE(p->buffers[2].dirty);

    // Type 1: a 4 x 4 is stored transposed; two of them do not spill over.
    float m[32];
    for (int i = 0; i < 32; ++i) m[i] = float(i + 1);
    EXPECT_TRUE(GR_Shader_SetUniformMatrices(Index(0, "u_m4"), 2, m));
    const std::vector<float> m4 = Floats(Uniform(0, "u_m4"), 16);
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_EQ(m4[size_t(r * 4 + c)], m[c * 4 + r]) << r << "," << c;
    EXPECT_EQ(Floats(Uniform(0, "u_m3"), 12), std::vector<float>(12, 0.0f));

    // 3 x 3: three registers, each padded with a zero.
    const float nine[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    GR_Shader_SetUniformData(p, Index(0, "u_m3"), nine, 36, 1);
    EXPECT_EQ(Floats(Uniform(0, "u_m3"), 12), (std::vector<float>{1, 4, 7, 0, 2, 5, 8, 0, 3, 6, 9, 0}));
    // 2 x 2 in a 24-byte uniform: the second register is cut to what fits.
    const float four[4] = {1, 2, 3, 4};
    memset(cpu.data() + 200, 0xAA, 8);   // between u_m2 and the next uniform
    GR_Shader_SetUniformData(p, Index(0, "u_m2"), four, 16, 1);
    EXPECT_EQ(Floats(Uniform(0, "u_m2"), 6), (std::vector<float>{1, 3, 0, 0, 2, 4}));
    EXPECT_EQ(std::vector<uint8_t>(cpu.begin() + 200, cpu.begin() + 208), std::vector<uint8_t>(8, 0xAA));

    // Another shader type: the bytes as given.
    g_Shaders[0]->type = 0;
    EXPECT_TRUE(GR_Shader_SetUniformMatrices(Index(0, "u_m4"), 1, m));
    EXPECT_EQ(Floats(Uniform(0, "u_m4"), 16), std::vector<float>(m, m + 16));
    g_Shaders[0]->type = 1;

    // Setters refuse what names nothing.
    EXPECT_FALSE(GR_Shader_SetUniformFloats(-1, 1, nullptr));
    EXPECT_FALSE(GR_Shader_SetUniformFloats(int32_t(p->uniforms.size()), 1, nullptr));
    Shader_Select(nullptr);
    const double v = 1;
    EXPECT_FALSE(GR_Shader_SetUniformFloats(0, 1, &v));
}

TEST_F(ShaderAssetTest, DirtyBuffersUploadOncePerDrawAndValuesSurviveADeviceReset)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    Shader_Select(g_Shaders[0]);
    ShaderProgram* p = Program(0);
    const uint64_t start = g_ShaderBufferUploads;
    ASSERT_TRUE(GR_Shader_BindForDraw(p, 24));
    EXPECT_EQ(g_ShaderBufferUploads - start, 3u);   // all dirty since creation
    GR_Shader_BindForDraw(p, 24);
    EXPECT_EQ(g_ShaderBufferUploads - start, 3u);
    const double tint[4] = {0.25, 0.5, 0.75, 1.0};
    GR_Shader_SetUniformFloats(Index(0, "u_tint"), 4, tint);
    GR_Shader_SetUniformFloats(Index(0, "u_tint"), 4, tint);
    GR_Shader_BindForDraw(p, 24);
    EXPECT_EQ(g_ShaderBufferUploads - start, 4u);
    const std::vector<uint8_t>* gpu = dev.BufferBytes(p->buffers[2].gpu);
    ASSERT_NE(gpu, nullptr);
    float got[4];
    memcpy(got, gpu->data(), 16);
    EXPECT_EQ(std::vector<float>(got, got + 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));

    GR_Shader_ReleaseDeviceObjects();
    EXPECT_FALSE(p->vertexShader);
    EXPECT_TRUE(p->uniforms.empty());
    GR_Shader_CreateDeviceObjects();
    ASSERT_TRUE(p->vertexShader);
    EXPECT_TRUE(p->buffers[0].dirty && p->buffers[2].dirty);
    GR_Shader_BindForDraw(p, 24);
    gpu = dev.BufferBytes(p->buffers[2].gpu);
    ASSERT_NE(gpu, nullptr);
    memcpy(got, gpu->data(), 16);
    EXPECT_EQ(std::vector<float>(got, got + 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
    Shader_Select(nullptr);
}

bool TwoTexcoordFormat(uint32_t format, UserVertexFormatInfo* out)
{
    if (format != (kUserVertexFormatBit | 1)) return false;
    *out = {};
    out->stride = 28;
    out->elementCount = 3;
    out->elements[0] = {host::GpuElementFormat::Float3, 0};
    out->elements[1] = {host::GpuElementFormat::Float2, 12};
    out->elements[2] = {host::GpuElementFormat::Float2, 20};
    out->usage[0] = 1;
    out->usage[1] = 4;
    out->usage[2] = 4;
    out->usageMask = (1u << 1) | (1u << 4);
    return true;
}

TEST_F(ShaderAssetTest, InputLayoutsFollowTheFormatAndFailuresStayCached)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    ShaderProgram* odd = Program(5);
    // TEXCOORD 1 and an unknown semantic (a texture coordinate of index 0).
    ASSERT_EQ(odd->inputs.size(), 2u);
    EXPECT_EQ(odd->inputs[0].usage, 4u);
    EXPECT_EQ(odd->inputs[0].semanticIndex, 1u);
    EXPECT_EQ(odd->inputs[1].usage, 4u);
    EXPECT_EQ(odd->inputs[1].semanticIndex, 0u);
    dev.ClearLines();
    auto created = [&] {
        std::vector<std::string> out;
        for (const std::string& line : dev.Lines())
            if (line.rfind("CreateInputLayout", 0) == 0) out.push_back(line.substr(line.find("stride")));
        dev.ClearLines();
        return out;
    };
    Logged();
    // The 24-byte format feeds every texture coordinate from offset 0.
    EXPECT_TRUE(GR_Shader_BindForDraw(odd, 24));
    std::vector<std::string> lines = created();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("stride=24"), std::string::npos);
    EXPECT_NE(lines[0].find("elements: 1@0 1@0"), std::string::npos) << lines[0];
    EXPECT_TRUE(GR_Shader_BindForDraw(odd, 24));
    EXPECT_TRUE(created().empty());
    // The 16-byte format has no texture coordinate: no layout and no message.
    EXPECT_FALSE(GR_Shader_BindForDraw(odd, 16));
    EXPECT_EQ(Logged(), "");
    // A user format: each input takes the element of its usage and index.
    GR_D3D_SetUserVertexFormatLookup(TwoTexcoordFormat);
    EXPECT_TRUE(GR_Shader_BindForDraw(odd, kUserVertexFormatBit | 1));
    lines = created();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("stride=28 vs="), std::string::npos);
    EXPECT_NE(lines[0].find("elements: 1@20 1@12"), std::string::npos) << lines[0];
    EXPECT_FALSE(GR_Shader_BindForDraw(odd, kUserVertexFormatBit | 2));   // no such format
    EXPECT_EQ(odd->layouts.entries.size(), 4u);

    // POSITION and NORMAL from the 24-byte format: the normal is missing.
    ShaderProgram* pn = Program(6);
    EXPECT_FALSE(GR_Shader_BindForDraw(pn, 24));
    EXPECT_EQ(Logged(), "Could not generate input layout (is there a mismatch between your shader and vertex format?)\n");
    EXPECT_FALSE(GR_Shader_BindForDraw(pn, 24));
    EXPECT_EQ(Logged(), "");
    EXPECT_EQ(pn->layouts.entries.size(), 1u);
    EXPECT_TRUE(GR_Shader_BindForDraw(pn, 36));
    lines = created();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("elements: 2@0 2@12"), std::string::npos) << lines.back();
}

TEST_F(ShaderAssetTest, ShaderSetUploadsTheBuiltInUniformsOnlyWhenTheShaderChanges)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    using RenderStateManager::SetRenderState;
    const float fog = 5.0f;
    SetRenderState(13, 1);
    SetRenderState(17, __builtin_bit_cast(uint32_t, fog));
    SetRenderState(18, __builtin_bit_cast(uint32_t, fog));
    SetRenderState(15, 0x80FF0000u);
    SetRenderState(5, 1);
    SetRenderState(10, 51);
    const float world[16] = {2, 0, 0, 0, 0, 2, 0, 0, 0, 0, 2, 0, 1, 2, 3, 1};
    GR_D3D_SetMatrix(kMatrixWorld, world);

    SetRenderState(21, 1);
    g_DeviceState.ambient[0] = 0.25f, g_DeviceState.ambient[1] = 0.5f, g_DeviceState.ambient[2] = 0.75f;
    g_DeviceState.ambient[3] = 1;
    g_DeviceState.lights[0] = DeviceLight{{0.5f, 0.25f, 0, 1}, 0, {0, 0, 1}, 0, 1};       // directional, on
    g_DeviceState.lights[3] = DeviceLight{{1, 1, 1, 1}, 1, {10, 20, 30}, 40, 0};           // point, off
    g_DeviceState.lights[4] = DeviceLight{{0.1f, 0.2f, 0.3f, 1}, 1, {1, 2, 3}, 50, 1};     // point, on

    const uint64_t sets = g_ShaderSetCount;
    g_Batch.textureStage = 5;
    Shader_Select(g_Shaders[0]);
    EXPECT_EQ(g_ShaderSetCount - sets, 1u);
    EXPECT_EQ(g_CurrentShader, g_Shaders[0]);
    EXPECT_EQ(g_Batch.textureStage, 0);
    EXPECT_NE(g_CurrentShaderHooks, nullptr);
    // sh_full is of type 1: each of the five 4 x 4 matrices lands transposed.
    std::vector<float> transposed(80);
    for (int m = 0; m < 5; ++m)
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c) transposed[size_t(m * 16 + r * 4 + c)] = g_Matrices[m][c * 4 + r];
    EXPECT_EQ(Floats(Uniform(0, "qv_Matrices"), 80), transposed);
    EXPECT_EQ(Floats(Uniform(0, "qv_AmbientColour"), 4), (std::vector<float>{0.25f, 0.5f, 0.75f, 1}));
    const std::vector<float> dir = Floats(Uniform(0, "qv_Lights_Direction"), 32);
    const std::vector<float> pos = Floats(Uniform(0, "qv_Lights_PosRange"), 32);
    const std::vector<float> col = Floats(Uniform(0, "qv_Lights_Colour"), 32);
    EXPECT_EQ(std::vector<float>(dir.begin(), dir.begin() + 4), (std::vector<float>{-0.0f, -0.0f, -1, 1}));
    EXPECT_EQ(std::vector<float>(pos.begin() + 12, pos.begin() + 16), (std::vector<float>{10, 20, 30, 0}));
    EXPECT_EQ(std::vector<float>(pos.begin() + 16, pos.begin() + 20), (std::vector<float>{1, 2, 3, 50}));
    EXPECT_EQ(std::vector<float>(col.begin() + 16, col.begin() + 20), (std::vector<float>{0.1f, 0.2f, 0.3f, 1}));
    int32_t lighting = 0;
    memcpy(&lighting, Uniform(0, "qv_LightingEnabled").data, 4);
    EXPECT_EQ(lighting, 1);
    EXPECT_EQ(Floats(Uniform(0, "qv_FogStart"), 1)[0], 5.0f);
    EXPECT_EQ(Floats(Uniform(0, "qv_RcpFogRange"), 1)[0], 1.0f);
    EXPECT_EQ(Floats(Uniform(0, "qv_FogColour"), 4), (std::vector<float>{0, 0, 1, 128 / 255.0f}));
    int32_t alphaTest = 0;
    memcpy(&alphaTest, Uniform(0, "qv_AlphaTestEnabled").data, 4);
    EXPECT_EQ(alphaTest, 1);
    EXPECT_FLOAT_EQ(Floats(Uniform(0, "qv_AlphaRefValue"), 1)[0], 0.2f);

    // The same shader again: nothing is made current, nothing uploaded.
    const float end = 15.0f;
    SetRenderState(18, __builtin_bit_cast(uint32_t, end));
    Shader_Select(g_Shaders[0]);
    EXPECT_EQ(g_ShaderSetCount - sets, 1u);
    EXPECT_EQ(Floats(Uniform(0, "qv_RcpFogRange"), 1)[0], 1.0f);
    // A matrix change reaches the current shader's qv_Matrices.
    const float world2[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 7, 8, 9, 1};
    GR_D3D_SetMatrix(kMatrixWorld, world2);
    EXPECT_EQ(Floats(Uniform(0, "qv_Matrices"), 48)[35], 7.0f);

    Shader_Select(nullptr);
    EXPECT_EQ(g_ShaderSetCount - sets, 2u);
    EXPECT_EQ(g_CurrentShader, nullptr);
    EXPECT_EQ(g_CurrentShaderHooks, nullptr);
    Shader_Select(g_Shaders[0]);
    EXPECT_FLOAT_EQ(Floats(Uniform(0, "qv_RcpFogRange"), 1)[0], 0.1f);
    Shader_Select(nullptr);
}

TEST_F(ShaderAssetTest, BrokenEntryListsRefuseTheChunkAndBrokenBlocksOnlyTheirShader)
{
    // An entry offset past the end of the file refuses the chunk.
    {
        std::vector<uint8_t> bytes = shadergame::Build(R"J({"shaders": [{"name": "a", "vertexError": "x"}]})J");
        GameData_SetImage(bytes.data(), uint32_t(bytes.size()));
        const GameChunk* shdr = g_GameData.Find(ChunkTag("SHDR"));
        ASSERT_NE(shdr, nullptr);
        const uint32_t bad = uint32_t(bytes.size()) + 4;
        memcpy(bytes.data() + shdr->body + 4, &bad, 4);
        Logged();
        EXPECT_FALSE(SHDR_Load(ChunkView(g_GameData, *shdr)));
        EXPECT_NE(Logged().find("Chunk SHDR"), std::string::npos);
        EXPECT_TRUE(g_Shaders.empty());
        g_GameData.Close();
    }
    // A stage block cut short makes only that shader not compatible.
    const char* json = R"J({"shaders": [
      {"name": "cut", "vertex": {"blockHex": "0000000001000000"}, "pixel": {"blockHex": "00000000"}},
      {"name": "fine", "pixelError": "pixel text"}]})J";
    LoadedShaders l(json);
    ASSERT_TRUE(l.ok);
    EXPECT_EQ(g_Shaders[0]->error, "Vertex shader not compatible with this device");
    EXPECT_EQ(g_Shaders[1]->error, "pixel text");
    EXPECT_EQ(g_Shaders[1]->failingStage, 1);
}

TEST_F(ShaderAssetTest, AShaderWithoutProgramDrawsThroughTheFallback)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    ASSERT_TRUE(GR_D3D_CreateBuiltinShaders());
    g_ErrorsSuppressed = true;   // making it current reports its error text
    Shader_Select(g_Shaders[3]);
    g_ErrorsSuppressed = false;
    EXPECT_EQ(g_CurrentShader, g_Shaders[3]);
    dev.ClearDraws();
    uint8_t* v = GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 36, 3);
    ASSERT_NE(v, nullptr);
    memset(v, 0, 36 * 3);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(dev.Draws().size(), 1u);
    Shader_Select(nullptr);
    GR_D3D_ReleaseBuiltinShaders();
}

// texture_set_stage and the texel queries: texture ids, the page entries
// the TPAG chunk lists, and pointers that are neither.
// The float buffer setter reads the script's binary buffers: the slot must
// hold a buffer, and offset + count floats must lie inside its size; a
// refused call leaves the uniform as it was.
TEST_F(ShaderAssetTest, FloatBufferSetterReadsLiveBuffersInsideTheirSize)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    Shader_Select(g_Shaders[0]);
    const float three[3] = {7, 8, 9};
    const int32_t slot = Buffer_AllocSlot();
    ASSERT_GE(slot, 0);
    Buffer_SetSlot(slot, new MemoryBuffer(three, sizeof three));
    BuiltinImpl setBuffer = ShaderBuiltin_Find("shader_set_uniform_f_buffer");
    ASSERT_NE(setBuffer, nullptr);
    const int32_t u = Index(0, "u_arr");
    const float start[2] = {1, 2};
    struct Case {
        int32_t buffer, offset, count;
        std::vector<float> after;
    };
    const Case cases[] = {
        {slot, 8, 2, {1, 2}},      // past the 12 bytes
        {slot, -4, 1, {1, 2}},     // negative offset
        {slot + 1, 0, 1, {1, 2}},  // no buffer in that slot
        {slot, 4, 2, {8, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.buffer) + " " + std::to_string(c.offset) + " " + std::to_string(c.count));
        ASSERT_TRUE(GR_Shader_SetUniformFloatArray(u, 2, start));
        std::vector<RValue> args = {RValue_MakeReal(u), RValue_MakeReal(c.buffer), RValue_MakeReal(c.offset),
                                    RValue_MakeReal(c.count)};
        RValue result = RValue_MakeUndefined();
        setBuffer(result, nullptr, nullptr, int32_t(args.size()), args.data());
        g_GameEndingAfterError = false;
        EXPECT_EQ(Floats(Uniform(0, "u_arr"), 2), c.after);
    }
    Logged();
    Buffer_FreeSlot(slot);
}

TEST_F(ShaderAssetTest, TextureStageTakesIdsAndKnownPageEntriesOnly)
{
    LoadedShaders l;
    ASSERT_TRUE(l.ok);
    const int32_t id = GR_Texture_Create(4, 2, false, 6);
    ASSERT_GE(id, 0);
    Texture* record = GR_Texture_GetRecord(id);
    ASSERT_NE(record, nullptr);
    // A page entry in the image (any chunk's bytes serve: only this test
    // reads them) naming the texture as its page; a TPAG list holding it.
    const GameChunk* gen = g_GameData.Find(ChunkTag("GEN8"));
    ASSERT_NE(gen, nullptr);
    const uint32_t at = gen->body;
    uint8_t* entry = l.bytes.data() + at;
    memset(entry, 0, 22);
    const int16_t page = int16_t(id);
    memcpy(entry + 20, &page, 2);
    uint32_t list[2] = {1, at};
    // What the engine does once the game is loaded.
    TexturePage_SetLoaded(l.bytes.data(), l.bytes.size(), reinterpret_cast<const uint8_t*>(list), sizeof list);

    BuiltinImpl setStage = ShaderBuiltin_Find("texture_set_stage");
    BuiltinImpl texelWidth = ShaderBuiltin_Find("texture_get_texel_width");
    BuiltinImpl texelHeight = ShaderBuiltin_Find("texture_get_texel_height");
    ASSERT_TRUE(setStage && texelWidth && texelHeight);
    auto call = [](BuiltinImpl f, std::vector<RValue> args) {
        RValue result = RValue_MakeUndefined();
        f(result, nullptr, nullptr, int32_t(args.size()), args.data());
        return result;
    };
    auto pointer = [](const void* p) {
        RValue v = RValue_MakeUndefined();
        v.ptr = const_cast<void*>(p);
        v.kind = VALUE_PTR;
        return v;
    };
    call(setStage, {RValue_MakeReal(1), RValue_MakeReal(id)});
    EXPECT_EQ(RenderStateManager::g_State.stageTextures[1], record);
    call(setStage, {RValue_MakeReal(1), RValue_MakeReal(-1)});
    EXPECT_EQ(RenderStateManager::g_State.stageTextures[1], nullptr);
    call(setStage, {RValue_MakeReal(2), pointer(entry)});
    EXPECT_EQ(RenderStateManager::g_State.stageTextures[2], record);
    // An address inside the image that is no listed entry binds nothing and
    // is never read.
    call(setStage, {RValue_MakeReal(2), pointer(entry + 2)});
    EXPECT_EQ(RenderStateManager::g_State.stageTextures[2], nullptr);

    EXPECT_EQ(call(texelWidth, {RValue_MakeReal(id)}).real, 0.25);
    EXPECT_EQ(call(texelHeight, {pointer(entry)}).real, 0.5);
    EXPECT_EQ(call(texelWidth, {RValue_MakeReal(-1)}).real, 1.0);
    EXPECT_EQ(call(texelHeight, {pointer(entry + 4)}).real, 1.0);

    TexturePage_SetLoaded(nullptr, 0, nullptr, 0);
    RenderStateManager::SetTexture(2, nullptr);
    GR_Texture_Free(id);
}

} // namespace
