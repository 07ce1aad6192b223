// Translation of stage bytecode to the device's GLSL: the SPIR-V passes the
// validator, the GLSL passes the reference compiler, resources carry the
// device's names, and anything broken is refused without a crash.
#include "graphics/shader/ShaderReflection.h"
#include "graphics/shader/ShaderTranslate.h"
#include "tests/TempFolder.h"
#include "tests/graphics/ShaderFixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <sys/wait.h>

using namespace shaderfixtures;
using graphics::ShaderStage;
using graphics::TranslatedShader;

namespace {

// Runs a tool on a file; returns its exit code and output.
int RunTool(const std::string& command, std::string* output)
{
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p) return -1;
    char buf[512];
    output->clear();
    while (size_t n = fread(buf, 1, sizeof buf, p)) output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ExpectValid(const TranslatedShader& t, const std::string& what)
{
    TempFolder dir("qv_shader");
    std::string spv = dir.Path() + "stage.spv";
    {
        std::ofstream f(spv, std::ios::binary);
        f.write(reinterpret_cast<const char*>(t.spirv.data()), std::streamsize(t.spirv.size() * 4));
    }
    std::string out;
    EXPECT_EQ(RunTool(std::string(SPIRV_VAL_PATH) + " --target-env opengl4.5 " + spv, &out), 0) << what << "\n" << out;
    std::string glsl = dir.Path() + (t.stage == ShaderStage::Vertex ? "stage.vert" : "stage.frag");
    {
        std::ofstream f(glsl);
        f << t.glsl;
    }
    EXPECT_EQ(RunTool(std::string(GLSLANG_PATH) + " " + glsl, &out), 0) << what << "\n" << out << "\n" << t.glsl;
}

TranslatedShader Translate(ShaderStage stage, const qvshader::ShaderDesc& desc, const std::string& program,
                           bool expectOk = true)
{
    std::vector<uint32_t> tokens;
    std::string error;
    EXPECT_TRUE(qvshader::AssembleProgram(desc.stage, program, &tokens, &error)) << error;
    std::vector<uint8_t> c = qvshader::BuildContainer(desc, tokens);
    TranslatedShader t;
    std::string log;
    EXPECT_EQ(graphics::TranslateShader(stage, c.data(), c.size(), &t, &log), expectOk) << log << "\n" << program;
    return t;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

} // namespace

TEST(ShaderTranslate, FixturePairValidatesAndUsesDeviceNames)
{
    TranslatedShader vs = Translate(ShaderStage::Vertex, VertexDesc(), kVertexProgram);
    ExpectValid(vs, "vertex");
    EXPECT_TRUE(Contains(vs.glsl, "#version 330")) << vs.glsl;
    EXPECT_TRUE(Contains(vs.glsl, "uniform qv_VSCB0")) << vs.glsl;
    EXPECT_TRUE(Contains(vs.glsl, "in vec3 qv_In0;")) << vs.glsl;
    EXPECT_TRUE(Contains(vs.glsl, "in vec2 qv_In1;")) << vs.glsl;
    EXPECT_TRUE(Contains(vs.glsl, "out vec2 qv_Var1;")) << vs.glsl;
    EXPECT_TRUE(Contains(vs.glsl, "gl_Position")) << vs.glsl;
    EXPECT_FALSE(Contains(vs.glsl, "binding")) << "GL 3.3 binds by name";
    EXPECT_FALSE(Contains(vs.glsl, "location")) << "vertex inputs are bound by name";
    EXPECT_EQ(vs.constantBuffers, std::vector<uint32_t>{0});
    ASSERT_EQ(vs.inputs.size(), 2u);
    EXPECT_EQ(vs.inputs[0].semantic, "POSITION");
    EXPECT_EQ(vs.inputs[1].semantic, "TEXCOORD");

    TranslatedShader ps = Translate(ShaderStage::Pixel, PixelDesc(), kPixelProgram);
    ExpectValid(ps, "pixel");
    EXPECT_TRUE(Contains(ps.glsl, "uniform qv_PSCB0")) << ps.glsl;
    EXPECT_TRUE(Contains(ps.glsl, "uniform sampler2D qv_Tex0;")) << ps.glsl;
    EXPECT_TRUE(Contains(ps.glsl, "in vec2 qv_Var1;")) << ps.glsl;
    EXPECT_TRUE(Contains(ps.glsl, "out vec4 qv_Target0;")) << ps.glsl;
    EXPECT_EQ(ps.textures, std::vector<uint32_t>{0});
    EXPECT_TRUE(ps.inputs.empty());
}

// Registers other than 0, every arithmetic instruction of the writer, a
// texture sampled through another sampler register, and inputs whose
// registers run against signature order.
TEST(ShaderTranslate, RegistersAndInstructions)
{
    struct Case {
        ShaderStage stage;
        const char* program;
        std::vector<const char*> expect;
        std::vector<uint32_t> buffers, textures;
    };
    const Case cases[] = {
        {ShaderStage::Vertex, R"(
dcl_constantbuffer cb3[2], immediateIndexed
dcl_constantbuffer cb1[1], immediateIndexed
dcl_input v0.xyz
dcl_input v1.xy
dcl_output_siv o0.xyzw, position
dcl_output o1.xyzw
dcl_temps 2
mul r0.xyz, v0.xyz, cb3[0].xyzx
add r0.xyz, r0.xyz, cb3[1].xyzx
mad r1.xyzw, r0.xyzx, cb1[0].xyzw, l(0.0, 0.0, 0.0, 1.0)
mov o0.xyzw, r1.xyzw
dp3 o1.x, r0.xyzx, -cb1[0].xyzx
mov_sat o1.yzw, v1.xxyy
ret
)",
         {"uniform qv_VSCB3", "uniform qv_VSCB1", "qv_In0", "qv_In1", "out vec4 qv_Var1"}, {1, 3}, {}},
        {ShaderStage::Pixel, R"(
dcl_sampler s1, mode_default
dcl_resource_texture2d (float,float,float,float) t2
dcl_resource_texture2d (float,float,float,float) t0
dcl_sampler s0, mode_default
dcl_input_ps linear v1.xyzw
dcl_output o0.xyzw
dcl_output o1.xyzw
dcl_temps 2
sample r0.xyzw, v1.xy, t2.xyzw, s1
sample r1.xyzw, v1.zw, t0.xyzw, s0
mov o0.xyzw, r0.xyzw
mul o1.xyzw, r0.xyzw, r1.xyzw
ret
)",
         {"uniform sampler2D qv_Tex2;", "uniform sampler2D qv_Tex0;", "out vec4 qv_Target1;", "in vec4 qv_Var1;"},
         {}, {0, 2}},
    };
    for (const Case& c : cases) {
        qvshader::ShaderDesc desc = c.stage == ShaderStage::Vertex ? VertexDesc() : PixelDesc();
        if (c.stage == ShaderStage::Vertex) {
            desc.outputs[1].mask = 0xF;
        } else {
            desc.inputs[1].mask = 0xF;
            desc.outputs.push_back({"SV_TARGET", 1, 0, 3, 1, 0xF, 0});
        }
        TranslatedShader t = Translate(c.stage, desc, c.program);
        ExpectValid(t, c.program);
        for (const char* e : c.expect) EXPECT_TRUE(Contains(t.glsl, e)) << e << "\n" << t.glsl;
        EXPECT_EQ(t.constantBuffers, c.buffers);
        EXPECT_EQ(t.textures, c.textures);
    }

    // qv_In<n> follows the signature's order, not the register numbers.
    qvshader::ShaderDesc desc = VertexDesc();
    desc.inputs = {{"TEXCOORD", 0, 0, 3, 1, 0x3, 0x3}, {"POSITION", 0, 0, 3, 0, 0x7, 0x7}};
    TranslatedShader t = Translate(ShaderStage::Vertex, desc, kVertexProgram);
    EXPECT_TRUE(Contains(t.glsl, "in vec2 qv_In0;")) << t.glsl;
    EXPECT_TRUE(Contains(t.glsl, "in vec3 qv_In1;")) << t.glsl;
    ASSERT_EQ(t.inputs.size(), 2u);
    EXPECT_EQ(t.inputs[0].reg, 1u);
}

TEST(ShaderTranslate, RefusesTheWrongStageAndWhatTheDeviceCannotBind)
{
    std::vector<uint8_t> vs = Container(VertexDesc(), kVertexProgram);
    std::vector<uint8_t> ps = Container(PixelDesc(), kPixelProgram);
    TranslatedShader t;
    std::string log;
    EXPECT_FALSE(graphics::TranslateShader(ShaderStage::Pixel, vs.data(), vs.size(), &t, &log));
    EXPECT_FALSE(log.empty());
    EXPECT_FALSE(graphics::TranslateShader(ShaderStage::Vertex, ps.data(), ps.size(), &t, &log));
    EXPECT_STREQ(graphics::NotCompatibleText(ShaderStage::Vertex), "Vertex shader not compatible with this device");
    EXPECT_STREQ(graphics::NotCompatibleText(ShaderStage::Pixel), "Pixel shader not compatible with this device");

    // One texture through two samplers has no single device slot.
    Translate(ShaderStage::Pixel, PixelDesc(), R"(
dcl_sampler s0, mode_default
dcl_sampler s1, mode_default
dcl_resource_texture2d (float,float,float,float) t0
dcl_input_ps linear v1.xy
dcl_output o0.xyzw
dcl_temps 2
sample r0.xyzw, v1.xy, t0.xyzw, s0
sample r1.xyzw, v1.xy, t0.xyzw, s1
add o0.xyzw, r0.xyzw, r1.xyzw
ret
)", false);
    // Constant buffer register 14 is past the device's slots.
    Translate(ShaderStage::Vertex, VertexDesc(), R"(
dcl_constantbuffer cb14[1], immediateIndexed
dcl_output_siv o0.xyzw, position
mov o0.xyzw, cb14[0].xyzw
ret
)", false);
    // An unknown opcode (a raw token) is refused by the bytecode reader.
    Translate(ShaderStage::Vertex, VertexDesc(), "dcl_output_siv o0.xyzw, position\n.word 0x010007FF\nret\n", false);

    EXPECT_FALSE(graphics::TranslateShader(ShaderStage::Vertex, nullptr, 100, &t));
    EXPECT_FALSE(graphics::TranslateShader(ShaderStage::Vertex, vs.data(), 0, &t));
}

namespace {

// Feeds a stage block through the reader and, when it reads, its bytecode
// through the translation. Returns whether the stage translated.
bool ThroughReaderAndTranslation(const std::vector<uint8_t>& block, ShaderStage stage)
{
    graphics::ShaderReflection r;
    std::string why;
    if (!graphics::ReadStageBlock(block.data(), block.size(), &r, &why)) {
        EXPECT_FALSE(why.empty());
        EXPECT_TRUE(r.bytecode.empty() && r.buffers.empty() && r.variables.empty());
        return false;
    }
    TranslatedShader t;
    std::string log;
    bool ok = graphics::TranslateShader(stage, r.bytecode.data(), r.bytecode.size(), &t, &log);
    if (!ok) {
        EXPECT_FALSE(log.empty());
    }
    return ok;
}

void SetWord(std::vector<uint8_t>& b, size_t at, uint32_t v)
{
    if (at + 4 <= b.size()) memcpy(b.data() + at, &v, 4);
}

} // namespace

// Broken stage blocks: every header word set to hostile values, every
// truncation, names without terminators; the reader refuses them.
TEST(ShaderTranslate, BrokenStageBlocksAreRefused)
{
    qvshader::ShaderDesc desc = PixelDesc();
    std::vector<uint8_t> good = qvshader::BuildStageBlock(desc, Container(desc, kPixelProgram));
    ASSERT_TRUE(ThroughReaderAndTranslation(good, ShaderStage::Pixel));

    const uint32_t size = uint32_t(good.size());
    const uint32_t hostile[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x10000000u, size, size - 1, size + 4, 3};
    // Counts (4, 8, 12, 20), code size (24) and table offsets (28..48; 40 is never read).
    for (size_t word : {4u, 8u, 12u, 20u, 24u, 28u, 32u, 36u, 44u, 48u}) {
        for (uint32_t v : hostile) {
            std::vector<uint8_t> b = good;
            SetWord(b, word, v);
            ThroughReaderAndTranslation(b, ShaderStage::Pixel);
        }
    }
    // Whatever is cut off, a truncated block never reads.
    for (size_t keep = 0; keep < good.size(); keep += 4)
        EXPECT_FALSE(ThroughReaderAndTranslation(std::vector<uint8_t>(good.begin(), good.begin() + keep),
                                                 ShaderStage::Pixel))
            << keep;
    // A count with no table.
    {
        std::vector<uint8_t> b = good;
        SetWord(b, 36, 0);
        EXPECT_FALSE(ThroughReaderAndTranslation(b, ShaderStage::Pixel));
    }
    // A name that runs to the end of the bytes without a terminator.
    {
        graphics::ShaderReflection r;
        std::vector<uint8_t> b = good;
        uint32_t codeOffset;
        memcpy(&codeOffset, b.data() + 48, 4);
        b.resize(codeOffset);   // bytecode gone: shrink the code size so only the name can fail
        b.push_back('x');
        SetWord(b, 48, codeOffset);
        SetWord(b, 24, 1);
        uint32_t cbTable;
        memcpy(&cbTable, b.data() + 28, 4);
        SetWord(b, cbTable, uint32_t(b.size() - 1));
        std::string why;
        EXPECT_FALSE(graphics::ReadStageBlock(b.data(), b.size(), &r, &why));
        EXPECT_EQ(why, "name without a terminator");
    }
    // The fourth table is never read, whatever its words say.
    {
        std::vector<uint8_t> b = good;
        SetWord(b, 16, 0xFFFFFFFF);
        SetWord(b, 40, 0xFFFFFFFF);
        EXPECT_TRUE(ThroughReaderAndTranslation(b, ShaderStage::Pixel));
    }
}

// Broken bytecode: the container header and chunk table, every word of the
// program and random bytes anywhere, each container re-stamped so that the
// checksum does not hide the fault. Nothing crashes; what is refused says why.
TEST(ShaderTranslate, BrokenBytecodeCorpus)
{
    for (bool vertex : {true, false}) {
        qvshader::ShaderDesc desc = vertex ? VertexDesc() : PixelDesc();
        ShaderStage stage = vertex ? ShaderStage::Vertex : ShaderStage::Pixel;
        std::vector<uint8_t> good = Container(desc, vertex ? kVertexProgram : kPixelProgram);
        auto run = [&](std::vector<uint8_t> c, bool restamp) {
            if (restamp && c.size() >= 20) qvshader::RestampContainer(c);
            std::vector<uint8_t> block = qvshader::BuildStageBlock(desc, c);
            return ThroughReaderAndTranslation(block, stage);
        };
        ASSERT_TRUE(run(good, false));

        const uint32_t values[] = {0, 0xFFFFFFFFu, 0x80000000u, uint32_t(good.size() + 4), 0x7F000000u};
        int refused = 0, total = 0;
        for (size_t at = 24; at + 4 <= good.size(); at += 4) {
            for (uint32_t v : values) {
                std::vector<uint8_t> c = good;
                SetWord(c, at, v);
                refused += !run(c, true);
                ++total;
            }
        }
        // Header words: size, chunk count and the four chunk offsets are refused.
        for (size_t at : {24u, 28u, 32u, 36u, 40u, 44u}) {
            std::vector<uint8_t> c = good;
            SetWord(c, at, 0xFFFFFFF0u);
            EXPECT_FALSE(run(c, true)) << at;
        }
        for (size_t keep = 0; keep < good.size(); keep += 8) {
            std::vector<uint8_t> c(good.begin(), good.begin() + keep);
            EXPECT_FALSE(run(c, true)) << keep;
        }
        std::mt19937 rng(vertex ? 1234 : 5678);
        for (int i = 0; i < 400; ++i) {
            std::vector<uint8_t> c = good;
            int edits = 1 + int(rng() % 4);
            for (int k = 0; k < edits; ++k) c[20 + rng() % (c.size() - 20)] = uint8_t(rng());
            refused += !run(c, true);
            ++total;
        }
        EXPECT_GT(refused, 0);
        EXPECT_LT(refused, total) << "some changes leave a valid shader";
    }
}
