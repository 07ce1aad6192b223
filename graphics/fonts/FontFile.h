// Pieces of the font-file loader that tests and fuzzers reach directly.
#pragma once

#include <cstdint>
#include <vector>

class CFont;
struct FT_LibraryRec_;

// The one FreeType library of the engine: faces are opened and glyph fields
// rendered through it, so its SDF spread is the one glyphs get. Null when
// FreeType cannot start (said once on the debug output).
FT_LibraryRec_* Font_FreeTypeLibrary();
// Sets the library's SDF spread before a distance field is rendered; false
// (said on the debug output) when FreeType refuses it.
bool Font_SetLibrarySpread(int32_t spread, const char* fontName);

struct KernPair {
    uint16_t left, right; // glyph indices
    int16_t value;        // font units
};

// The pairs of a TrueType 'kern' table (version 0; format-0 horizontal
// subtables that are not minimum values), never reading past `size`.
std::vector<KernPair> Font_ReadKernTable(const uint8_t* table, uint64_t size);

// Side of the square glyph-cache texture: the setting limited to 1 .. the
// device's largest texture, halved while it holds more than four cells a
// code (counted in 64 bits).
int32_t Font_CachePageSize(int64_t setting, int64_t maxDimension, int64_t cellW, int64_t cellH, int64_t codes);

// Closes a rasterised font's face and drops its cache cells.
void Font_CloseFace(CFont* font);
