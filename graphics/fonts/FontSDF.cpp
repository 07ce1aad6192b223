/*
 * Draws text from signed distance fields by switching to one of three built-in shaders, and
 * provides the script functions for a font's texture, SDF and effect settings. Font_SetupSDFShader
 * picks a mode, selects its shader, sends the values of Font_ComputeSDFUniforms and saves the
 * sampler states; Font_EndSDFShader draws the queued text and restores them. The two must be
 * paired, because a setup while a mode is active does not select again. Script settings land in
 * the font's effects and glyph cache, where the next setup or render picks them up.
 */
#include "graphics/fonts/FontSDF.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_MODULE_H

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/OutputChannel.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/fonts/FontFile.h"
#include "graphics/shader/Shader.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureTable.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/ScriptObject.h"

// The spread FreeType currently holds. Font_SetLibrarySpread skips the call when the wanted value
// equals this one, so the two must agree.
int32_t g_SDFLibrarySpread = kDefaultSDFSpread;

namespace {

// Indexed by mode: 0 is plain SDF text, 1 is text with effects, 2 is the drop shadow pass.
const char* const kShaderNames[3] = {"__qb_sdf_shader", "__qb_sdf_effect_shader", "__qb_sdf_blur_shader"};

// The order is shared with kUniformNames and with the columns of the `used` table in
// Font_SetupSDFShader; a new entry has to go in at the same place in all three.
enum Uniform {
    kDistUV, kDrawGlow, kGlowMinMax, kGlowCol, kDrawOutline, kOutlineThresh, kOutlineCol, kCoreThresh, kCoreCol,
    kBlurMinMax, kBlurCol, kUniformCount
};
const char* const kUniformNames[kUniformCount] = {
    "qv_SDF_Dist_UV", "qv_SDF_DrawGlow", "qv_SDF_Glow_MinMax", "qv_SDF_Glow_Col", "qv_SDF_DrawOutline",
    "qv_SDF_Outline_Thresh", "qv_SDF_Outline_Col", "qv_SDF_Core_Thresh", "qv_SDF_Core_Col", "qv_SDF_Blur_MinMax",
    "qv_SDF_Blur_Col"};

// The uniform handles mean something only while shader is non-null. A negative handle is a uniform
// the shader lacks, and setup skips it.
struct SDFShader {
    Shader* shader = nullptr;
    int32_t uniforms[kUniformCount];
};
SDFShader s_shaders[3];
bool s_shadersFound = false;
// -1 while no SDF shader is selected by this code; the saved values below are meaningful only when
// it is not.
int32_t s_activeMode = -1;
uint32_t s_savedFilters[2] = {};
// Remembered so that the end call restores the stage that setup changed.
int32_t s_savedStage = 0;

// NaN is caught first because std::clamp would hand it back unchanged.
float Clampf(float v, float lo, float hi) { return std::isnan(v) ? lo : std::clamp(v, lo, hi); }

// Red is in the low byte: 0x4080FF gives red 1.0, green about 0.5 and blue about 0.25. Alpha comes
// separately, and the top byte of the colour is ignored.
void ColourOf(uint32_t colour, float alpha, float out[4])
{
    out[0] = float(colour & 0xFF) / 255.0f;
    out[1] = float((colour >> 8) & 0xFF) / 255.0f;
    out[2] = float((colour >> 16) & 0xFF) / 255.0f;
    out[3] = alpha;
}

FT_Library Library() { return Font_FreeTypeLibrary(); }

} // namespace

// Pure arithmetic without device state. Fields that the mode does not use stay zero.
SDFUniforms Font_ComputeSDFUniforms(int32_t mode, const FontEffects& fx, int32_t spread, int32_t texW, int32_t texH)
{
    SDFUniforms u{};
    const float sp = float(spread);
    // Turns a distance in pixels from the glyph's edge into a field value. With spread 8, distance
    // 0 gives 0.5, 4 pixels outside gives 0.25 and 4 inside (-4) gives 0.75. Distances beyond the
    // spread are held just inside 0..1: 16 would give -0.5 and becomes 0.001.
    auto f = [sp](float d) { return Clampf(1.0f - (d / (2.0f * sp) + 0.5f), 0.001f, 0.9999f); };
    const float th = fx.thickness;
    if (mode == 0 || mode == 1) {
        // Grows with the texture and shrinks with the spread: 512 wide at spread 8 gives 25.6.
        u.distUV[0] = float(texW) * 0.4f / sp;
        u.distUV[1] = float(texH) * 0.4f / sp;
    }
    if (mode == 1) {
        u.drawGlow = fx.glowEnable ? 1.0f : 0.0f;
        // Field values fall as the distance grows, so the far end of the glow is the minimum and
        // its start the maximum.
        u.glowMinMax[0] = f(th + fx.glowEnd);
        u.glowMinMax[1] = f(th + fx.glowStart);
        ColourOf(fx.glowColour, fx.glowAlpha, u.glowCol);
        u.drawOutline = fx.outlineEnable ? 1.0f : 0.0f;
        u.outlineThresh = f(th + fx.outlineDistance);
        ColourOf(fx.outlineColour, fx.outlineAlpha, u.outlineCol);
        u.coreThresh = f(th);
        ColourOf(fx.coreColour, fx.coreAlpha, u.coreCol);
    }
    if (mode == 2) {
        // Softness is spread evenly around the edge: thickness 0, softness 4 and spread 8 give a
        // range of 0.375 to 0.625.
        const float half = fx.dropShadowSoftness * 0.5f;
        u.blurMinMax[0] = f(th + half);
        u.blurMinMax[1] = 1.0f - ((th - half) / (2.0f * sp) + 0.5f);
        ColourOf(fx.dropShadowColour, fx.dropShadowAlpha, u.blurCol);
    }
    return u;
}

// Reads the spread back from FreeType, so that the mirror is right whatever was set before. If the
// read fails the old value stays.
void Font_ResetLibrary()
{
    FT_Library lib = Library();
    if (lib == nullptr) return;
    FT_Int spread = 0;
    const FT_Error e = FT_Property_Get(lib, "bsdf", "spread", &spread);
    if (e != 0) g_DebugOutput.Output("Couldn't get SDF spread value from FreeType %d\n", e);
    else g_SDFLibrarySpread = spread;
    // The shaders of the next game are looked up once its data is in.
    s_shadersFound = false;
}

// Run by the first setup after a reset. The found flag is set even when a shader is missing, so
// the names are not searched again on each draw; text is then drawn without that shader.
void Font_InitSDFShaders()
{
    for (int m = 0; m < 3; ++m) {
        const int32_t index = Shader_Find(kShaderNames[m]);
        Shader* s = index >= 0 ? Shader_Get(index) : nullptr;
        // Shader records go with the game that loaded them: an entry of an
        // earlier game must not outlive them.
        s_shaders[m].shader = s;
        if (s == nullptr) continue;
        for (int u = 0; u < kUniformCount; ++u) s_shaders[m].uniforms[u] = GR_Shader_FindUniform(s, kUniformNames[u]);
    }
    s_shadersFound = true;
}

int32_t Font_ActiveSDFMode() { return s_activeMode; }

// Prepares SDF drawing for the current font; a non-null effects replaces the font's own. Until the
// last line s_activeMode is left as it was, so after an early return Font_EndSDFShader has nothing
// to undo unless an earlier setup is still active.
void Font_SetupSDFShader(bool shadowPass, const FontEffects* effects)
{
    CFont* font = g_CurrentFontPtr;
    if (font == nullptr) return;
    const int32_t id = font->GlyphTexture();
    if (id < 0) return;
    TextureEntry* e = GR_Texture_Get(id, false, false, false, true);
    if (e == nullptr || e->width == 0 || e->height == 0) return;
    // Done before the script-shader exit, so glyphs rendered while this text is drawn get the
    // font's spread in that case too.
    if (font->cacheCells != nullptr) Font_SetLibrarySpread(font->sdfSpread, font->name);
    const FontEffects& fx = effects != nullptr ? *effects : font->effects;
    if (g_CurrentShader != nullptr) return; // a script's shader draws the text
    // The shadow pass uses mode 2 only if the drop shadow is enabled; otherwise it falls back to
    // mode 1.
    const int32_t mode = !fx.effectsEnabled ? 0 : (shadowPass && fx.dropShadowEnable ? 2 : 1);
    if (!s_shadersFound) Font_InitSDFShaders();
    const SDFShader& s = s_shaders[mode];
    if (s.shader == nullptr || s_activeMode != -1) return;
    Shader_Select(s.shader);
    // The selection may not have taken effect; stopping here avoids sending uniforms and sampler
    // states to some other shader.
    if (g_CurrentShader != s.shader) return;
    const SDFUniforms u = Font_ComputeSDFUniforms(mode, fx, font->sdfSpread, e->width, e->height);
    const float drawGlow = u.drawGlow, drawOutline = u.drawOutline, outline = u.outlineThresh, core = u.coreThresh;
    const struct {
        int id;
        const float* data;
        int count;
    } sets[kUniformCount] = {{kDistUV, u.distUV, 2},         {kDrawGlow, &drawGlow, 1},
                             {kGlowMinMax, u.glowMinMax, 2}, {kGlowCol, u.glowCol, 4},
                             {kDrawOutline, &drawOutline, 1}, {kOutlineThresh, &outline, 1},
                             {kOutlineCol, u.outlineCol, 4}, {kCoreThresh, &core, 1},
                             {kCoreCol, u.coreCol, 4},       {kBlurMinMax, u.blurMinMax, 2},
                             {kBlurCol, u.blurCol, 4}};
    // Rows are modes and columns follow the Uniform order: mode 0 takes the first entry, mode 1
    // the first nine and mode 2 the last two. Entries not listed are false.
    const bool used[3][kUniformCount] = {{true}, {true, true, true, true, true, true, true, true, true},
                                         {false, false, false, false, false, false, false, false, false, true, true}};
    for (const auto& set : sets)
        if (used[mode][set.id] && s.uniforms[set.id] >= 0)
            GR_Shader_SetUniformFloatArray(s.uniforms[set.id], set.count, set.data);
    s_savedStage = std::clamp(s.shader->baseTextureSlot, 0, 7);
    for (int st = 0; st < 2; ++st) {
        // The old value is read before it is overwritten, as the end call needs it.
        s_savedFilters[st] = RenderStateManager::GetSamplerState(s_savedStage, st);
        RenderStateManager::SetSamplerState(s_savedStage, st, 1);
    }
    // Set last, once there is a full set of saved states to restore.
    s_activeMode = mode;
}

// Does nothing if no setup is active, so it can follow a setup that returned early.
void Font_EndSDFShader()
{
    if (s_activeMode == -1) return;
    // The queued text has to be drawn while the SDF shader and its sampler states are still in
    // place.
    GR_D3D_FlushBatch();
    for (int st = 0; st < 2; ++st) RenderStateManager::SetSamplerState(s_savedStage, st, s_savedFilters[st]);
    g_PendingShader = nullptr;
    g_ShaderChangePending = false;
    Shader_Set();
    s_activeMode = -1;
}

// ---------------------------------------------------------------------------
// Effects and builtins

void Font_EnableEffects(CFont* font, CScriptObject* params)
{
    if (font == nullptr || params == nullptr) return;
    FontEffects& fx = font->effects;
    auto value = [params](const char* key) -> const RValue* {
        const RValue* v = params->FindVariable(key);
        return v != nullptr && RValue_GetKind(v) != VALUE_UNSET ? v : nullptr;
    };
    // The Arg_ readers take an argument list, so the single value is passed as a list of one. When
    // clamped, a thickness of 50 becomes 32 and NaN becomes the lower limit.
    auto real = [&](const char* key, float& out, float lo, float hi, bool clamp) {
        if (const RValue* v = value(key)) {
            const float r = float(Arg_GetReal(1, v, 0));
            out = clamp ? Clampf(r, lo, hi) : r;
        }
    };
    auto boolean = [&](const char* key, bool& out) {
        if (const RValue* v = value(key)) out = Arg_GetBool(1, v, 0);
    };
    // Both spellings are accepted; if both are present the British one wins.
    auto colour = [&](const char* british, const char* american, uint32_t& out) {
        if (const RValue* v = value(british)) out = Arg_GetUInt32(1, v, 0);
        else if (const RValue* w = value(american)) out = Arg_GetUInt32(1, w, 0);
    };
    real("thickness", fx.thickness, -32, 32, true);
    colour("coreColour", "coreColor", fx.coreColour);
    real("coreAlpha", fx.coreAlpha, 0, 1, true);
    boolean("glowEnable", fx.glowEnable);
    real("glowStart", fx.glowStart, 0, 64, true);
    real("glowEnd", fx.glowEnd, 0, 64, true);
    colour("glowColour", "glowColor", fx.glowColour);
    real("glowAlpha", fx.glowAlpha, 0, 1, true);
    boolean("outlineEnable", fx.outlineEnable);
    real("outlineDistance", fx.outlineDistance, 0, 64, true);
    colour("outlineColour", "outlineColor", fx.outlineColour);
    real("outlineAlpha", fx.outlineAlpha, 0, 1, true);
    boolean("dropShadowEnable", fx.dropShadowEnable);
    real("dropShadowSoftness", fx.dropShadowSoftness, 0, 64, true);
    // Offsets are not clamped, since a shadow may fall in any direction; the two zeros are
    // ignored.
    real("dropShadowOffsetX", fx.dropShadowOffsetX, 0, 0, false);
    real("dropShadowOffsetY", fx.dropShadowOffsetY, 0, 0, false);
    colour("dropShadowColour", "dropShadowColor", fx.dropShadowColour);
    real("dropShadowAlpha", fx.dropShadowAlpha, 0, 1, true);
}

namespace {

void SetPointer(RValue& result, void* p)
{
    result.v64 = 0;
    result.ptr = p;
    result.flags = 0;
    result.kind = VALUE_PTR;
}

const char* RunningName() { return g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function"; }

// The font of argument 0, or null after the reports.
CFont* FontArg(int32_t argc, RValue* args, const char* notFound)
{
    // On null the problem has already been reported, so the builtins below just return.
    const int32_t index = Arg_GetRef(argc, args, 0, REFTAG_FONT, false);
    if (index >= Font_GetCount())
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", RunningName(), 1, "font", index,
                 Font_GetCount());
    CFont* f = Font_Get(index);
    if (f == nullptr) VM_Error("%s", notFound);
    return f;
}

// Gives the font's page entry pointer when it has one, otherwise its texture id carried in the
// pointer value.
void F_FontGetTexture(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CFont* f = FontArg(argc, args, "trying to get texture from non-existing font");
    if (f == nullptr) return;
    if (f->tpe != nullptr) SetPointer(result, const_cast<void*>(f->tpe));
    else SetPointer(result, reinterpret_cast<void*>(intptr_t(f->textureId)));
}

// Returns a struct with the glyph's x and y in its texture, the page origin included when the font
// has a page entry. If there is no such glyph, result is left alone.
void F_FontCacheGlyph(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CFont* f = FontArg(argc, args, "trying to get texture from non-existing font");
    if (f == nullptr) return;
    const int32_t ch = Arg_GetInt32(argc, args, 1);
    const FontGlyph* g = f->GetGlyph(uint32_t(ch), true);
    if (g == nullptr) return;
    FontPageEntry e{};
    const bool page = f->PageEntry(&e);
    CScriptObject* s = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (s == nullptr) return;
    Struct_InitPlain(s);
    s->AddReal("x", double(g->x) + (page ? e.x : 0));
    s->AddReal("y", double(g->y) + (page ? e.y : 0));
    RValue_Free(&result);
    result.v64 = 0;
    result.obj = s;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
    GC_WriteBarrier(s);
}

void F_FontEnableSDF(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CFont* f = FontArg(argc, args, "font_enable_sdf() - font not found");
    if (f == nullptr) return;
    const bool on = Arg_GetBool(argc, args, 1);
    // cacheCells exists only for fonts loaded from a file, which can render their glyphs again in
    // the other form.
    if (f->cacheCells == nullptr) {
        VM_Error("font_enable_sdf() - SDF rendering mode can only be dynamically enabled\\disabled for freetype "
                 "fonts added using font_add()");
        return;
    }
    f->sdfEnabled = on;
    // Cached cells hold images of the other kind, so the cache is emptied. Comparing first keeps a
    // repeated call with the same setting from throwing good images away.
    if (f->glyphCache.bitmapSDF != on) {
        f->glyphCache.bitmapSDF = on;
        f->glyphCache.Reset();
    }
}

void F_FontGetSDFEnabled(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CFont* f = FontArg(argc, args, "font_get_sdf_enabled() - font not found");
    if (f != nullptr) RValue_SetReal(&result, f->sdfEnabled ? 1 : 0);
}

void F_FontSDFSpread(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CFont* f = FontArg(argc, args, "font_sdf_spread() - font not found");
    if (f == nullptr) return;
    const int32_t spread = Arg_GetInt32(argc, args, 1);
    if (f->cacheCells == nullptr) {
        VM_Error("font_sdf_spread() - SDF spread value can only be changed for freetype fonts added using font_add()");
        return;
    }
    // A value outside 2..32 is only noted on the debug output, and the font keeps its old spread.
    if (spread < 2 || spread > 32) {
        g_DebugOutput.Output("font_sdf_spread() - specified spread value %d out of range (must be between %d and %d)\n",
                             spread, 2, 32);
        return;
    }
    f->sdfSpread = spread;
    if (f->glyphCache.spread != spread) {
        f->glyphCache.spread = spread;
        // Plain glyph images do not depend on the spread, so the cache is emptied only in SDF
        // mode.
        if (f->glyphCache.bitmapSDF) f->glyphCache.Reset();
    }
}

void F_FontGetSDFSpread(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CFont* f = FontArg(argc, args, "font_get_sdf_spread() - font not found");
    if (f != nullptr) RValue_SetReal(&result, f->sdfSpread);
}

void F_FontEnableEffects(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t index = Arg_GetInt32(argc, args, 0);
    CFont* f = Font_Get(index);
    if (f == nullptr) {
        VM_Error("font_enable_effects() - font not found");
        return;
    }
    f->effects.effectsEnabled = Arg_GetBool(argc, args, 1);
    // The struct is optional, and it is merged even when effects are being switched off, so its
    // values are in place once they are switched on.
    if (argc > 2 && RValue_GetKind(&args[2]) == VALUE_OBJECT) Font_EnableEffects(f, Arg_GetStruct(argc, args, 2));
}

} // namespace

void Font_RegisterBuiltins()
{
    // Deleting a run-time texture group deletes the fonts made with it.
    if (g_TextureGroupAssetDeleters.font == nullptr) g_TextureGroupAssetDeleters.font = [](int32_t f) { Font_Delete(f); };
    Function_Add("font_get_texture", F_FontGetTexture, 1);
    Function_Add("font_cache_glyph", F_FontCacheGlyph, 2);
    Function_Add("font_enable_sdf", F_FontEnableSDF, 2);
    Function_Add("font_get_sdf_enabled", F_FontGetSDFEnabled, 1);
    Function_Add("font_sdf_spread", F_FontSDFSpread, 2);
    Function_Add("font_get_sdf_spread", F_FontGetSDFSpread, 1);
    Function_Add("font_enable_effects", F_FontEnableEffects, -1);
}
