// Immediate-mode 2D shapes written straight into the vertex batch: lines,
// triangles, rectangles, rounded rectangles, ellipses, the health bar, the
// vertex-by-vertex primitive builder, single-pixel read-back and clears.
// Colours are words with red in the low byte and alpha in the high byte.
// Main thread only.
#pragma once

#include <cstdint>

#include "graphics/device/DrawState.h"

struct RValue;

// Circle tables: cos and sin of 2*pi*i/precision for i = 0..precision.
extern float GR_CosTable[65];
extern float GR_SinTable[65];

// A colour's low 24 bits with GR_DrawAlpha as its high byte.
inline uint32_t GR_WithDrawAlpha(uint32_t colour)
{
    return (colour & 0xFFFFFFu) | (uint32_t(GR_DrawAlpha) << 24);
}
// The alpha byte of a script alpha: trunc(clamp(a, 0, 1) x 255), NaN as 0.
uint32_t GR_AlphaByte(double alpha);

void GR_DrawLine(float x1, float y1, float x2, float y2);
void GR_DrawTriangle(float x1, float y1, float x2, float y2, float x3, float y3, bool outline);
void GR_DrawTriangleColours(float x1, float y1, float x2, float y2, float x3, float y3, uint32_t c1, uint32_t c2,
                            uint32_t c3, bool outline);
void GR_DrawRectangle(float x1, float y1, float x2, float y2, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                      bool outline);
void GR_DrawRoundRect(float x1, float y1, float x2, float y2, float cornerWidth, float cornerHeight, bool outline);
void GR_DrawRoundRectColours(float x1, float y1, float x2, float y2, float cornerWidth, float cornerHeight,
                             uint32_t centre, uint32_t edge, bool outline);
void GR_DrawRoundRectCore(float minX, float minY, float maxX, float maxY, float cornerWidth, float cornerHeight,
                          uint32_t centreWord, uint32_t edgeWord, bool outline);
void GR_DrawEllipse(float x1, float y1, float x2, float y2, uint32_t centreWord, uint32_t edgeWord, bool outline);
void GR_SetCirclePrecision(int32_t precision);
void GR_DrawHealthbar(float x1, float y1, float x2, float y2, float amount, uint32_t back, uint32_t minimum,
                      uint32_t middle, uint32_t maximum, int32_t direction, bool showBack, bool showBorder);
// Per-channel blend, rounded to nearest (ties to even); alpha 0.
uint32_t Colour_Lerp(uint32_t a, uint32_t b, float t);
// Four corner colour words for a textured quad. White sets are cached; any
// other colour is built into one shared set, valid until the next call.
const uint32_t* GR_MakeVertexColours(uint32_t colour, float alpha);

// ---- primitive builder ----
constexpr int32_t kPrimBuilderCapacity = 1001;
struct PrimVertex {          // the 24-byte layout
    float u, v;
    uint32_t colour;
    float x, y, z;
};
// What the builder keeps of a texture page entry (copied, never pointed at).
struct GR_PageEntry {
    int16_t x, y;
    int16_t cropWidth, cropHeight;
    int32_t texturePage;     // texture id of the page
};
struct GR_PrimBuilderState {
    int32_t type;
    int32_t textureId;
    bool hasPageEntry;
    GR_PageEntry pageEntry;
    float pageWidth, pageHeight;
    int32_t count;
    PrimVertex vertices[kPrimBuilderCapacity];
};
extern GR_PrimBuilderState GR_PrimBuilder;
// A script value counts as a texture page entry only when this lookup knows
// it; by default the known entries are the loaded and registered ones
// (graphics/textures/TexturePageEntries.h); null puts that default back.
using GR_PageEntryLookup = bool (*)(int64_t value, GR_PageEntry* out);
void GR_SetPageEntryLookup(GR_PageEntryLookup lookup);

void GR_PrimitiveBegin(int32_t type);
void GR_PrimitiveBeginTexture(int32_t type, int64_t textureValue);
void GR_PrimitiveAddVertex(float x, float y, uint32_t colour, float u, float v);
void GR_TransformVertexUV(PrimVertex* destination, float u, float v);
void GR_PrimitiveEnd();

// ---- pixels and clears ----
// Reads the frame texture's pixel at window (x, y) into `result`.
bool GR_ReadPixelsToArray(int32_t x, int32_t y, RValue* result);
void GR_Clear(uint32_t colour);
void GR_ClearAlpha(uint32_t colour, float alpha);
