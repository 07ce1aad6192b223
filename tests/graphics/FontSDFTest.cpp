// Distance-field text: the uniform values of each mode, which engine shader
// a pass selects and what it saves and restores, the shadow pass, the
// effect keys of a struct and the SDF builtins' checks.
#include <gtest/gtest.h>

#include <algorithm>

#include <cmath>

#include "graphics/device/RenderStateManager.h"
#include "graphics/fonts/FontSDF.h"
#include "graphics/fonts/TextDraw.h"
#include "graphics/shader/Shader.h"
#include "graphics/shader/ShaderProgram.h"
#include "tests/graphics/FontFixture.h"
#include "tests/graphics/ShaderGameFixture.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/ScriptObject.h"

using namespace fonttest;

namespace {

TEST(FontSDF, UniformsOfEachMode)
{
    FontEffects fx;
    fx.glowEnable = true;
    fx.glowStart = 4;
    fx.glowEnd = 12;
    fx.glowColour = 0x336699;
    fx.glowAlpha = 0.5f;
    fx.outlineDistance = 2;
    fx.dropShadowSoftness = 4;
    fx.thickness = 1;
    // f(d) = 1 - (d / 16 + 0.5), kept inside 0.001 .. 0.9999.
    SDFUniforms u = Font_ComputeSDFUniforms(1, fx, 8, 256, 128);
    EXPECT_FLOAT_EQ(u.distUV[0], 12.8f);
    EXPECT_FLOAT_EQ(u.distUV[1], 6.4f);
    EXPECT_EQ(u.drawGlow, 1.0f);
    EXPECT_FLOAT_EQ(u.glowMinMax[0], 0.001f);
    EXPECT_FLOAT_EQ(u.glowMinMax[1], 1 - (5.0f / 16 + 0.5f));
    EXPECT_FLOAT_EQ(u.glowCol[0], 0x99 / 255.0f);
    EXPECT_FLOAT_EQ(u.glowCol[2], 0x33 / 255.0f);
    EXPECT_FLOAT_EQ(u.glowCol[3], 0.5f);
    EXPECT_EQ(u.drawOutline, 0.0f);
    EXPECT_FLOAT_EQ(u.outlineThresh, 1 - (3.0f / 16 + 0.5f));
    EXPECT_FLOAT_EQ(u.coreThresh, 1 - (1.0f / 16 + 0.5f));
    EXPECT_FLOAT_EQ(u.coreCol[3], 1.0f);
    // Thick cores clamp at the top.
    fx.thickness = -32;
    EXPECT_FLOAT_EQ(Font_ComputeSDFUniforms(1, fx, 8, 256, 128).coreThresh, 0.9999f);
    fx.thickness = 1;
    // The blur: the second value is not clamped.
    u = Font_ComputeSDFUniforms(2, fx, 8, 256, 128);
    EXPECT_FLOAT_EQ(u.blurMinMax[0], 1 - (3.0f / 16 + 0.5f));
    EXPECT_FLOAT_EQ(u.blurMinMax[1], 1 - (-1.0f / 16 + 0.5f));
    EXPECT_FLOAT_EQ(u.blurCol[3], 1.0f);
    EXPECT_EQ(u.distUV[0], 0.0f);
    fx.dropShadowSoftness = 64;
    fx.thickness = -32;
    EXPECT_FLOAT_EQ(Font_ComputeSDFUniforms(2, fx, 2, 256, 128).blurMinMax[1], 1 - (-64.0f / 4 + 0.5f));
    u = Font_ComputeSDFUniforms(0, fx, 4, 64, 64);
    EXPECT_FLOAT_EQ(u.distUV[0], 6.4f);
    EXPECT_EQ(u.coreThresh, 0.0f);
}

std::vector<std::string> s_reports;

class FontSDFTest : public FontTest {
protected:
    void SetUp() override
    {
        FontTest::SetUp();
        for (int i = 0; i < 3; ++i) {
            m_shaders[i].index = 40 + i;
            m_shaders[i].name = kNames[i];
            g_Shaders.push_back(&m_shaders[i]);
        }
        m_script.name = "sh_QVScript";
        Font_InitSDFShaders();
        font->sdfEnabled = true;
        font->sdfSpread = 4;
        s_reports.clear();
        m_tablesExisted = g_VariableNameTablesExist;
        g_VariableNameTablesExist = true;
        VM_SetErrorThrowHook([](const VMErrorReport& r) { s_reports.emplace_back(r.message); }, [] { return true; });
    }
    void TearDown() override
    {
        Font_EndSDFShader();
        Shader_Select(nullptr);
        g_Shaders.clear();
        Font_InitSDFShaders();
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = m_tablesExisted;
        FontTest::TearDown();
    }
    static constexpr const char* kNames[3] = {"__qb_sdf_shader", "__qb_sdf_effect_shader", "__qb_sdf_blur_shader"};
    Shader m_shaders[3];
    Shader m_script;
    bool m_tablesExisted = false;
};

TEST_F(FontSDFTest, EachPassSelectsItsShaderAndRestoresTheFilters)
{
    RenderStateManager::SetSamplerState(0, 0, 0);
    RenderStateManager::SetSamplerState(0, 1, 0);
    struct Case {
        bool effects, shadowEnabled, shadowPass;
        int mode;
    };
    const Case cases[] = {{false, true, true, 0}, {false, false, false, 0}, {true, false, true, 1},
                          {true, true, false, 1}, {true, true, true, 2}};
    for (const Case& c : cases) {
        font->effects.effectsEnabled = c.effects;
        font->effects.dropShadowEnable = c.shadowEnabled;
        Font_SetupSDFShader(c.shadowPass, nullptr);
        EXPECT_EQ(Font_ActiveSDFMode(), c.mode);
        EXPECT_EQ(g_CurrentShader, &m_shaders[c.mode]);
        EXPECT_EQ(RenderStateManager::GetSamplerState(0, 0), 1u);
        EXPECT_EQ(RenderStateManager::GetSamplerState(0, 1), 1u);
        // A second set-up inside the pass does nothing.
        Font_SetupSDFShader(false, nullptr);
        EXPECT_EQ(g_CurrentShader, &m_shaders[c.mode]);
        Font_EndSDFShader();
        EXPECT_EQ(Font_ActiveSDFMode(), -1);
        EXPECT_EQ(g_CurrentShader, nullptr);
        EXPECT_EQ(RenderStateManager::GetSamplerState(0, 0), 0u);
        EXPECT_EQ(RenderStateManager::GetSamplerState(0, 1), 0u);
    }
    // A script's shader stays and nothing is set up.
    Shader_Select(&m_script);
    Font_SetupSDFShader(false, nullptr);
    EXPECT_EQ(Font_ActiveSDFMode(), -1);
    EXPECT_EQ(g_CurrentShader, &m_script);
    Shader_Select(nullptr);
    // Without the shaders (a later game) distance fields draw raw: no entry
    // of the earlier game's shader records is kept.
    g_Shaders.clear();
    Font_ResetLibrary();
    font->effects.effectsEnabled = false;
    Font_SetupSDFShader(false, nullptr);
    EXPECT_EQ(Font_ActiveSDFMode(), -1);
    EXPECT_EQ(g_CurrentShader, nullptr);
}

TEST_F(FontSDFTest, TheShadowPassDrawsFirstAtItsOffset)
{
    g_Shaders.clear(); // raw distance fields: both passes draw with the built-in shader
    font->effects.effectsEnabled = true;
    font->effects.dropShadowEnable = true;
    font->effects.dropShadowOffsetX = 3;
    font->effects.dropShadowOffsetY = 5;
    font->sdfSpread = 0; // keeps the glyph rectangles simple
    Text_Draw(10, 20, "ab", -1, -1);
    std::vector<V> v = Drawn();
    ASSERT_EQ(v.size(), 24u);
    EXPECT_EQ(v[0].x - v[12].x, 3.0f);
    EXPECT_EQ(v[0].y - v[12].y, 5.0f);
    // Transformed: the offset is scaled and turned with the text.
    Text_DrawTransformed(10, 20, "a", -1, -1, 2, 2, 90);
    v = Drawn();
    ASSERT_EQ(v.size(), 12u);
    EXPECT_NEAR(v[0].x - v[6].x, 10.0f, 1e-4); // (3, 5) x 2 turned by 90 degrees
    EXPECT_NEAR(v[0].y - v[6].y, -6.0f, 1e-4);
    // Effects off: one pass.
    font->effects.effectsEnabled = false;
    Text_Draw(10, 20, "ab", -1, -1);
    EXPECT_EQ(Drawn().size(), 12u);
}

// The three distance-field shaders of a game: the vertex stage transforms by
// qv_Matrices; the pixel stage's buffer holds the eleven effect uniforms,
// one register each in this order.
const char* const kSDFUniformNames[11] = {
    "qv_SDF_Dist_UV", "qv_SDF_DrawGlow", "qv_SDF_Glow_MinMax", "qv_SDF_Glow_Col", "qv_SDF_DrawOutline",
    "qv_SDF_Outline_Thresh", "qv_SDF_Outline_Col", "qv_SDF_Core_Thresh", "qv_SDF_Core_Col", "qv_SDF_Blur_MinMax",
    "qv_SDF_Blur_Col"};
const int kSDFUniformColumns[11] = {2, 1, 2, 4, 1, 1, 4, 1, 4, 2, 4};

std::string SDFShaderGame()
{
    std::string variables;
    for (int i = 0; i < 11; ++i)
        variables += std::string(i ? ", " : "") + "{\"name\": \"" + kSDFUniformNames[i] + "\", \"offset\": " +
                     std::to_string(16 * i) + ", \"size\": " + std::to_string(4 * kSDFUniformColumns[i]) +
                     ", \"typeCode\": 3, \"columns\": " + std::to_string(kSDFUniformColumns[i]) + ", \"rows\": 1}";
    const std::string stages = R"J(
    "vertex": { "program": ["dcl_globalFlags refactoringAllowed", "dcl_constantbuffer cb0[20], immediateIndexed",
                            "dcl_input v0.xyz", "dcl_input v1.xy", "dcl_output_siv o0.xyzw, position",
                            "dcl_output o1.xy", "dcl_temps 1", "mov r0.xyz, v0.xyz", "mov r0.w, l(1.0)",
                            "dp4 o0.x, r0.xyzw, cb0[16].xyzw", "dp4 o0.y, r0.xyzw, cb0[17].xyzw",
                            "dp4 o0.z, r0.xyzw, cb0[18].xyzw", "dp4 o0.w, r0.xyzw, cb0[19].xyzw",
                            "mov o1.xy, v1.xy", "ret"],
                "inputs": [{"semantic": "POSITION", "mask": "xyz"}, {"semantic": "TEXCOORD", "register": 1, "mask": "xy"}],
                "outputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0},
                            {"semantic": "TEXCOORD", "register": 1, "mask": "xy", "readMask": "zw"}],
                "buffers": [{"name": "Matrices", "slot": 0, "size": 320,
                             "variables": [{"name": "qv_Matrices", "offset": 0, "size": 320, "typeCode": 5,
                                            "columns": 4, "rows": 4, "elements": 5}]}] },
    "pixel": { "program": ["dcl_globalFlags refactoringAllowed", "dcl_constantbuffer cb0[11], immediateIndexed",
                           "dcl_sampler s0, mode_default", "dcl_resource_texture2d (float,float,float,float) t0",
                           "dcl_input_ps linear v1.xy", "dcl_output o0.xyzw", "dcl_temps 1",
                           "sample r0.xyzw, v1.xy, t0.xyzw, s0", "mul o0.xyzw, r0.xyzw, cb0[8].xyzw", "ret"],
               "inputs": [{"semantic": "SV_POSITION", "systemValue": "position", "readMask": 0},
                          {"semantic": "TEXCOORD", "register": 1, "mask": "xy"}],
               "outputs": [{"semantic": "SV_TARGET", "readMask": 0}],
               "buffers": [{"name": "SDF", "slot": 0, "size": 176, "variables": [)J";
    std::string game = "{ \"shaders\": [";
    const char* names[3] = {"__qb_sdf_shader", "__qb_sdf_effect_shader", "__qb_sdf_blur_shader"};
    for (int i = 0; i < 3; ++i)
        game += std::string(i ? ", " : "") + "{ \"name\": \"" + names[i] + "\", \"type\": 1," + stages + variables +
                "]}], \"samplers\": [{\"name\": \"qv_BaseTexture\", \"slot\": 0}] } }";
    return game + "]}";
}

class FontSDFUploadTest : public FontTest {
protected:
    void SetUp() override
    {
        FontTest::SetUp();
        Shader_InstallServices();
    }
    void TearDown() override
    {
        Font_EndSDFShader();
        Shader_Select(nullptr);
        g_CurrentShaderHooks = nullptr;
        FontTest::TearDown();
    }
    // The floats of uniform `u` (its columns) in the device copy of shader
    // `shader`'s pixel buffer.
    std::vector<float> OnDevice(int shader, int u)
    {
        const ShaderProgram* p = Shader_Program(g_Shaders[size_t(shader)]);
        for (const ShaderConstantBuffer& b : p->buffers) {
            if (b.stage != 1) continue;
            const std::vector<uint8_t>* bytes = dev->rec.BufferBytes(b.gpu);
            if (bytes == nullptr || bytes->size() < size_t(16 * u + 16)) return {};
            std::vector<float> out(size_t(kSDFUniformColumns[u]));
            memcpy(out.data(), bytes->data() + 16 * u, out.size() * 4);
            return out;
        }
        return {};
    }
    // The pixel buffer each draw since the last call had bound, as the index
    // of the shader that owns it (-1: another).
    std::vector<int> DrawnWith()
    {
        std::vector<int> out;
        for (const auto& d : dev->rec.Draws()) {
            int which = -1;
            for (int i = 0; i < 3; ++i)
                for (const ShaderConstantBuffer& b : Shader_Program(g_Shaders[size_t(i)])->buffers)
                    if (b.stage == 1 && b.gpu.id == d.bound.constants[1][0].id) which = i;
            if (out.empty() || out.back() != which) out.push_back(which);
        }
        dev->rec.ClearDraws();
        return out;
    }
};

TEST_F(FontSDFUploadTest, EachModeUploadsItsUniformsToTheDevice)
{
    shadergame::LoadedShaders l(SDFShaderGame());
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(g_Shaders.size(), 3u);
    for (int i = 0; i < 3; ++i) ASSERT_FALSE(g_Shaders[size_t(i)]->hasError) << g_Shaders[size_t(i)]->error;
    Font_InitSDFShaders();
    font->sdfEnabled = true;
    font->sdfSpread = 4;   // f(d) = 1 - (d / 8 + 0.5)
    FontEffects& fx = font->effects;
    fx.effectsEnabled = true;
    fx.thickness = 0.5f;
    fx.glowEnable = true;
    fx.glowStart = 0.5f, fx.glowEnd = 1.5f;
    fx.glowColour = 0x336699, fx.glowAlpha = 0.5f;
    fx.outlineEnable = true;
    fx.outlineDistance = 1.5f;
    fx.outlineColour = 0x00FF00, fx.outlineAlpha = 0.25f;
    fx.coreColour = 0xFF0000, fx.coreAlpha = 1.0f;
    fx.dropShadowEnable = true;
    fx.dropShadowSoftness = 2;
    fx.dropShadowColour = 0x0000FF, fx.dropShadowAlpha = 0.75f;
    dev->rec.ClearDraws();
    Text_Draw(10, 20, "ab", -1, -1);
    GR_D3D_FlushVertexBatch();
    // The shadow pass (blur shader) draws first, then the effect pass.
    EXPECT_EQ(DrawnWith(), (std::vector<int>{2, 1}));
    using F = std::vector<float>;
    // Effects on a 128 x 64 page: distances scale by 0.4 / spread.
    EXPECT_EQ(OnDevice(1, 0), (F{12.8f, 6.4f}));
    EXPECT_EQ(OnDevice(1, 1), F{1.0f});
    EXPECT_EQ(OnDevice(1, 2), (F{0.25f, 0.375f}));   // f(0.5 + 1.5), f(0.5 + 0.5)
    EXPECT_EQ(OnDevice(1, 3), (F{0x99 / 255.0f, 0x66 / 255.0f, 0x33 / 255.0f, 0.5f}));
    EXPECT_EQ(OnDevice(1, 4), F{1.0f});
    EXPECT_EQ(OnDevice(1, 5), F{0.25f});             // f(0.5 + 1.5)
    EXPECT_EQ(OnDevice(1, 6), (F{0, 1, 0, 0.25f}));
    EXPECT_EQ(OnDevice(1, 7), F{0.4375f});           // f(0.5)
    EXPECT_EQ(OnDevice(1, 8), (F{0, 0, 1, 1}));
    EXPECT_EQ(OnDevice(1, 9), (F{0, 0}));            // not the effect pass's
    // The shadow: f(0.5 + 1) and 1 - ((0.5 - 1) / 8 + 0.5) unclamped.
    EXPECT_EQ(OnDevice(2, 9), (F{0.3125f, 0.5625f}));
    EXPECT_EQ(OnDevice(2, 10), (F{1, 0, 0, 0.75f}));
    EXPECT_EQ(OnDevice(2, 0), (F{0, 0}));
    // Effects off: the plain shader, distances only.
    fx.effectsEnabled = false;
    Text_Draw(10, 20, "ab", -1, -1);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(DrawnWith(), (std::vector<int>{0}));
    EXPECT_EQ(OnDevice(0, 0), (F{12.8f, 6.4f}));
    EXPECT_EQ(OnDevice(0, 1), F{0.0f});
    // Clamped into 0.001 .. 0.9999: a thick core, a glow past the spread.
    fx.effectsEnabled = true;
    fx.dropShadowEnable = false;
    fx.thickness = -32;
    fx.glowEnd = 64;
    Text_Draw(10, 20, "ab", -1, -1);
    GR_D3D_FlushVertexBatch();
    EXPECT_EQ(DrawnWith(), (std::vector<int>{1}));
    EXPECT_EQ(OnDevice(1, 7), F{0.9999f});
    EXPECT_EQ(OnDevice(1, 2)[0], 0.001f);
}

RValue Call(const char* name, std::vector<RValue> args)
{
    int32_t id = -1;
    EXPECT_TRUE(Function_Find(name, &id)) << name;
    RValue result;
    RValue_SetUndefined(&result);
    BuiltinFunction* entry = Function_GetBuiltin(id);
    BuiltinFunction* saved = g_RunningBuiltin;
    g_RunningBuiltin = entry;
    entry->impl(result, nullptr, nullptr, int32_t(args.size()), args.data());
    g_RunningBuiltin = saved;
    return result;
}

RValue Real(double d) { return RValue_MakeReal(d); }

// The font builtins, registered once for the whole test program.
void EnsureFontBuiltins()
{
    static bool registered = false;
    if (!registered) Font_RegisterBuiltins();
    registered = true;
}

TEST_F(FontSDFTest, BuiltinsCheckTheirFontAndRanges)
{
    EnsureFontBuiltins();
    // A font of the game data (no glyph cache) cannot switch.
    Call("font_enable_sdf", {Real(index), Real(0)});
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "font_enable_sdf() - SDF rendering mode can only be dynamically enabled\\disabled for "
                            "freetype fonts added using font_add()");
    EXPECT_TRUE(font->sdfEnabled);
    EXPECT_EQ(Call("font_get_sdf_enabled", {Real(index)}).real, 1.0);
    EXPECT_EQ(Call("font_get_sdf_spread", {Real(index)}).real, 4.0);
    s_reports.clear();
    Call("font_get_sdf_spread", {Real(index + 3)});
    ASSERT_EQ(s_reports.size(), 2u);
    EXPECT_EQ(s_reports[0], "font_get_sdf_spread argument 1 invalid reference to (font) - requested 3 max is 1");
    EXPECT_EQ(s_reports[1], "font_get_sdf_spread() - font not found");

    // A rasterised font: the spread's range, and switching rebuilds the cache.
    const int32_t ft = Font_AddFile("DejaVuSans.ttf", 12, false, false, 32, 127);
    ASSERT_GE(ft, 0);
    CFont* f = Font_Get(ft);
    for (int spread : {1, 33, 2, 32}) {
        qvtest::CapturedOutput().clear();
        Call("font_sdf_spread", {Real(ft), Real(spread)});
        const bool inRange = spread >= 2 && spread <= 32;
        EXPECT_EQ(Out().find("font_sdf_spread() - specified spread value " + std::to_string(spread) +
                             " out of range (must be between 2 and 32)\n") != std::string::npos,
                  !inRange)
            << spread;
        if (inRange) {
            EXPECT_EQ(f->sdfSpread, spread);
        }
    }
    EXPECT_EQ(f->sdfSpread, 32);
    g_CurrentFont = ft;
    Text_Draw(0, 0, "a", -1, -1);
    FontGlyph* a = f->GetGlyph('a', false);
    EXPECT_NE(a->x, -1);
    Call("font_enable_sdf", {Real(ft), Real(1)});
    EXPECT_TRUE(f->glyphCache.bitmapSDF);
    EXPECT_EQ(a->x, -1);
    Text_Draw(0, 0, "a", -1, -1);
    EXPECT_NE(a->x, -1); // rendered again, as a distance field
    g_CurrentFont = index;

    // Effect keys: clamps and the British spelling first.
    CScriptObject* s = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    Struct_InitPlain(s);
    s->AddReal("thickness", 100);
    s->AddReal("coreAlpha", -1);
    s->AddReal("glowColour", 0x112233);
    s->AddReal("glowColor", 0x445566);
    s->AddReal("outlineColor", 0x778899);
    s->AddBool("dropShadowEnable", true);
    s->AddReal("dropShadowOffsetX", -7.5);
    s->AddReal("glowEnd", std::nan(""));
    Font_EnableEffects(font, s);
    EXPECT_EQ(font->effects.thickness, 32.0f);
    EXPECT_EQ(font->effects.coreAlpha, 0.0f);
    EXPECT_EQ(font->effects.glowColour, 0x112233u);
    EXPECT_EQ(font->effects.outlineColour, 0x778899u);
    EXPECT_TRUE(font->effects.dropShadowEnable);
    EXPECT_EQ(font->effects.dropShadowOffsetX, -7.5f);
    EXPECT_EQ(font->effects.glowEnd, 0.0f); // not a number: the lower bound
    EXPECT_EQ(font->effects.glowStart, 0.0f);
    EXPECT_EQ(font->effects.outlineDistance, 1.0f);
    s_reports.clear();
    Call("font_enable_effects", {Real(index), Real(1)});
    EXPECT_TRUE(font->effects.effectsEnabled);
    Call("font_enable_effects", {Real(77), Real(1)});
    ASSERT_EQ(s_reports.size(), 1u);
    EXPECT_EQ(s_reports[0], "font_enable_effects() - font not found");
}

} // namespace

namespace {

// Every font builtin given a deleted font, a made-up index, a negative one,
// not-a-number and huge numbers and a string: a deleted, made-up or negative
// index is refused with a report, nothing reads outside a live font (ASan),
// and the deleted slot stays empty.
// font_sdf_spread changes the distance field the glyphs are rendered with
// (the faces and the spread setting share one FreeType library): a wider
// spread gives more cells between empty and full.
TEST_F(FontSDFTest, TheSpreadShapesTheRenderedField)
{
    EnsureFontBuiltins();
    const int32_t ft = Font_AddFile("DejaVuSans.ttf", 24, false, false, 32, 127);
    ASSERT_GE(ft, 0);
    CFont* f = Font_Get(ft);
    Call("font_enable_sdf", {Real(ft), Real(1)});
    ASSERT_TRUE(f->glyphCache.bitmapSDF);
    const int32_t saved = g_CurrentFont;
    g_CurrentFont = ft;
    // The alpha values of the 'o' glyph's cell once drawn with `spread`.
    auto field = [&](int spread) {
        Call("font_sdf_spread", {Real(ft), Real(spread)});
        Text_Draw(0, 0, "o", -1, -1);
        const FontGlyph* o = f->GetGlyph('o', false);
        std::vector<uint8_t> alpha;
        if (o == nullptr || o->x < 0) return alpha;
        const Texture* t = f->glyphCache.texture;
        const auto* px = reinterpret_cast<const uint32_t*>(t->cpuBuffer);
        for (int y = 0; y < o->h; ++y)
            for (int x = 0; x < o->w; ++x) alpha.push_back(uint8_t(px[int64_t(o->y + y) * t->width + o->x + x] >> 24));
        return alpha;
    };
    auto between = [](const std::vector<uint8_t>& a) {
        return std::count_if(a.begin(), a.end(), [](uint8_t v) { return v > 8 && v < 247; });
    };
    const std::vector<uint8_t> narrow = field(2), wide = field(16);
    ASSERT_FALSE(narrow.empty());
    ASSERT_FALSE(wide.empty());
    EXPECT_EQ(g_SDFLibrarySpread, 16);
    EXPECT_GT(between(wide), between(narrow) + 20) << between(wide) << " vs " << between(narrow);
    EXPECT_NE(narrow, wide);
    g_CurrentFont = saved;
}

TEST_F(FontSDFTest, FontBuiltinsRefuseIndicesThatNameNoLiveFont)
{
    EnsureFontBuiltins();
    const int32_t gone = Font_Add(MakeFont(MonoSpecs(), 20));
    ASSERT_GE(gone, 0);
    Font_Delete(gone);
    ASSERT_FALSE(Font_Exists(gone));
    const char* names[] = {"font_get_texture", "font_cache_glyph",   "font_enable_sdf",    "font_get_sdf_enabled",
                           "font_sdf_spread",  "font_get_sdf_spread", "font_enable_effects"};
    const double bad[] = {double(gone), 77.0, -1.0, std::nan(""), 1e300};
    for (const char* name : names) {
        for (double b : bad) {
            s_reports.clear();
            RValue r = Call(name, {Real(b), Real(1)});
            // A number that is not a whole index converts as script numbers
            // do (to font 0, which is alive); the others name no live font.
            if (std::isfinite(b) && std::fabs(b) < 1e9) {
                EXPECT_FALSE(s_reports.empty()) << name << " " << b;
            }
            RValue_Free(&r);
        }
        RValue text;
        RValue_SetUndefined(&text);
        RValue_SetString(&text, "qv");
        RValue r = Call(name, {text, Real(1)});
        RValue_Free(&r);
        RValue_Free(&text);
    }
    EXPECT_FALSE(Font_Exists(gone));
    EXPECT_TRUE(Font_Exists(index));
}

} // namespace
