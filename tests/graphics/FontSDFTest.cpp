// Distance-field text: the uniform values of each mode, which engine shader
// a pass selects and what it saves and restores, the shadow pass, the
// effect keys of a struct and the SDF builtins' checks.
#include <gtest/gtest.h>

#include <cmath>

#include "graphics/RenderStateManager.h"
#include "graphics/fonts/FontSDF.h"
#include "graphics/fonts/TextDraw.h"
#include "graphics/shader/Shader.h"
#include "tests/graphics/FontFixture.h"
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
            if (std::isfinite(b) && std::fabs(b) < 1e9) EXPECT_FALSE(s_reports.empty()) << name << " " << b;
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
