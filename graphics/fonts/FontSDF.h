// Signed-distance-field text: the three engine shaders and their uniforms,
// the shader set-up around a pass of SDF text, and the library spread of
// FreeType's bitmap-to-distance renderer. Main thread only.
#pragma once

#include <cstdint>

#include "graphics/fonts/Font.h"

struct Shader;

// The uniform values of a mode (0 plain, 1 effects, 2 drop shadow) for a
// texture of the given size, as Font_SetupSDFShader uploads them.
struct SDFUniforms {
    float distUV[2];
    float drawGlow, glowMinMax[2], glowCol[4];
    float drawOutline, outlineThresh, outlineCol[4];
    float coreThresh, coreCol[4];
    float blurMinMax[2], blurCol[4];
};
SDFUniforms Font_ComputeSDFUniforms(int32_t mode, const FontEffects& effects, int32_t spread, int32_t textureWidth,
                                    int32_t textureHeight);

// The FreeType library's "bsdf" spread as last read or set.
extern int32_t g_SDFLibrarySpread;
// Initialises FreeType and reads the library spread (part of Font_Reset).
void Font_ResetLibrary();
// Finds the three shaders by name (again after each game load).
void Font_InitSDFShaders();
// Around one pass of SDF text in the current font.
void Font_SetupSDFShader(bool shadowPass, const FontEffects* effects);
void Font_EndSDFShader();
// The active mode (-1 none).
int32_t Font_ActiveSDFMode();

// Reads the effect keys present in a struct (clamped; "...Colour" before "...Color").
struct CScriptObject;
void Font_EnableEffects(CFont* font, CScriptObject* params);

// font_get_texture, font_cache_glyph and the SDF and effect builtins.
void Font_RegisterBuiltins();
