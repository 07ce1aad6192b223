// Texture value and UV query builtins, and the texture-group listings.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"
#include "vm/RValue.h"

// The 8 UVs of the eleven page-entry fields (x, y, width, height, offsets,
// crop size, untrimmed size, page) on their page; false when the page has
// no table entry.
bool Texture_FieldUVs(const int16_t fields[11], double out[8]);
// The 8 UVs of a page entry the engine handed out, on its page; false for
// any other pointer or a page without table entry.
bool Texture_EntryUVs(const void* entry, double out[8]);
// The result becomes an array of the first n values.
void Texture_SetNumbers(RValue& result, const double* values, int32_t n);
// [0, 0, 1, 1, 0, 0, 1, 1], or its first n.
void Texture_SetFallbackUVs(RValue& result, int32_t n);

// Graphics group: texture size and UV queries, the global scale, sprite
// UVs (font_get_uvs is FontUVs_Register, graphics/fonts/FontUVs.h).
void TextureBuiltins_RegisterGraphic();
// Layer group: fills the tileset_get_uvs row through the layer table's setter.
void TextureBuiltins_RegisterLayer(bool (*setRow)(const char*, BuiltinImpl));
// Resource group rows: loading state, prefetch and flush, debug level and
// the texture-group listings, given to `set` by name.
void TextureBuiltins_SetResourceRows(bool (*set)(const char*, BuiltinImpl));
