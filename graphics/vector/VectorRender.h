#pragma once
// Turning the triangles, fringes and colours of one vector subshape into
// batch vertices, and the arithmetic the vector frame drawers share.
#include <cstdint>

#include "graphics/vector/VectorData.h"

struct Texture;

constexpr int32_t kVectorMaxPoints = 65536;
constexpr int32_t kVectorFringeEdgesPerChunk = 2730; // 16380 vertices
constexpr int32_t kVectorTrianglesPerChunk = 5461;   // 16383 vertices

// Effective factors m_c = ((byte c of colour + 1) x multiply_c) >> 8.
void VectorColour_Factors(uint32_t colour, const int32_t multiply[4], uint32_t m[4]);
// add_c + s_c x m_c / 256 per channel, clamped to 0..255.
uint32_t VectorColour_Transform(uint32_t stored, const uint32_t m[4], const int32_t add[4]);
// The colour of textured fills: add_c + m_c clamped.
uint32_t VectorColour_TextureTint(const uint32_t m[4], const int32_t add[4]);

// VectorMatrix: row vectors, m[row * 4 + col].
VectorMatrix VectorMatrix_Identity();
VectorMatrix VectorMatrix_Multiply(const VectorMatrix& a, const VectorMatrix& b);

// The sprite matrix: kind 1 works in twentieths of a pixel.
VectorMatrix VectorSprite_Matrix(bool twentieths, float originX, float originY, float x, float y, float xscale,
                                 float yscale, float angle);
// Gradient space -16384..16384 onto texture space 0..1.
VectorMatrix VectorSprite_GradientUnit();
uint32_t VectorSprite_DrawColour(uint32_t colour, float alpha);

// Fringe width in shape units for `level` pixels on screen, given the full
// shape-to-clip matrix and the viewport size.
float VectorSprite_FringeWidth(const VectorMatrix& shapeToClip, float z, float viewW, float viewH, float level);

struct VectorTileLayout {
    float startX, startY, stepX, stepY;
    int32_t columns, rows;
};
// Most tiles one tiled draw of a vector sprite makes: each is a whole shape,
// so a layout needing more draws nothing.
constexpr double kVectorMaxTiles = 65536;
// False when a scale is 0, a value is not finite or the layout needs more
// than kVectorMaxTiles tiles (nothing to draw).
bool VectorSprite_TileLayout(float width, float height, float originX, float originY, float x, float y,
                             float xscale, float yscale, bool tileH, bool tileV, float left, float top,
                             float regionW, float regionH, VectorTileLayout* out);

// One fill or stroke part, already resolved to flat arrays.
struct VectorPartView {
    const float* points = nullptr; // x, y pairs
    int32_t pointCount = 0;
    const float* offsets = nullptr; // fringe offsets, x, y pairs
    int32_t offsetCount = 0;
    const uint16_t* edges = nullptr; // fringe edges, index pairs
    int32_t edgeCount = 0;
    const uint16_t* triangles = nullptr; // 3 indices each
    int32_t triangleCount = 0;
    const uint32_t* colours = nullptr; // per point; null: `colour` for all
    uint32_t colour = 0;
    bool stroke = false; // strokes clamp their counts instead of refusing
};

struct VectorDrawParams {
    VectorMatrix matrix;
    float width = 1.0f;
    bool fringe = false;
    bool textured = false;
    Texture* solidTexture = nullptr;
    float u = 0.0f, v = 0.0f;
    uint32_t m[4] = {256, 256, 256, 256};
    int32_t add[4] = {0, 0, 0, 0};
};

// Draws a solid or per-point-coloured part into the batch; returns the
// triangles drawn, -1 when the part was refused for its size (and logged).
int32_t VectorRender_ColouredPart(const VectorPartView& part, const VectorDrawParams& p);

// The vertices the same part would draw, in shape coordinates, appended to
// `out` (stride 16 or 24); returns the vertex count written, -1 when refused.
int64_t VectorRender_BuildColouredPart(const VectorPartView& part, const VectorDrawParams& p, uint8_t* out,
                                       int64_t capacity);
int64_t VectorRender_PartVertexCount(const VectorPartView& part, bool fringe);

// A gradient or bitmap fill: vertices carry the tint of the colour transform
// and texture coordinates of their shape-space position times `texMatrix`.
int32_t VectorRender_TexturedPart(const VectorPartView& part, const VectorDrawParams& p, Texture* texture,
                                  const VectorMatrix& texMatrix);
