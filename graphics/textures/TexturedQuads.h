// Textured quads by texture id or texture page entry: each draw is one
// reservation of six 24-byte vertices (texture tiles: four-vertex fans) in
// the current batch. Angles are radians. Every function returns false when
// the texture is not available and true when it drew or there was nothing
// to draw.
#pragma once

#include <cstdint>

#include "graphics/device/DrawState.h"
#include "graphics/textures/TexturePageEntries.h"

struct Texture;

// Colour word of a script colour and an alpha 0..1: low 24 bits of the
// colour, trunc(clamp(alpha, 0, 1) x 255) on top.
uint32_t GR_ColourWithAlpha(uint32_t colour, float alpha);

// Most quads one tiled draw writes: the rest of the area stays empty.
constexpr int64_t kMaxTiledQuads = 1000000;

void GR_EmitTexturedQuad(Texture* record, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                         float y4, float u0, float v0, float u1, float v1, uint32_t c1, uint32_t c2, uint32_t c3,
                         uint32_t c4);
bool GR_Texture_Draw(int32_t id, float x, float y);
bool GR_Texture_DrawExt(int32_t id, float xorigin, float yorigin, float x, float y, float xscale, float yscale,
                        float angle, uint32_t colour, float alpha);
bool GR_Texture_DrawPart(int32_t id, float left, float top, float width, float height, float x, float y,
                         float xscale, float yscale, float angle, uint32_t colour, float alpha);
bool GR_Texture_DrawGeneral(int32_t id, float left, float top, float width, float height, float x, float y,
                            float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                            uint32_t c4, float alpha);
bool GR_Texture_DrawTiled(int32_t id, float xorigin, float yorigin, float x, float y, float xscale, float yscale,
                          bool tileAcross, bool tileDown, float regionLeft, float regionTop, float regionWidth,
                          float regionHeight, uint32_t colour, float alpha);

// The page entry functions write 1 back into a crop size of 0 (Draw, DrawExt).
bool GR_TPE_Draw(TPE* tpe, float x, float y);
bool GR_TPE_DrawExt(TPE* tpe, float xorigin, float yorigin, float x, float y, float xscale, float yscale,
                    float angle, uint32_t colour, float alpha);
// The part is given in frame pixels.
bool GR_TPE_DrawPart(TPE* tpe, float left, float top, float width, float height, float x, float y, float xscale,
                     float yscale, float angle, uint32_t colour, float alpha);
bool GR_TPE_DrawGeneral(TPE* tpe, float left, float top, float width, float height, float x, float y,
                        float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                        float alpha);
// Tiles over the current view; the region arguments are not used.
bool GR_TPE_DrawTiled(TPE* tpe, float xorigin, float yorigin, float x, float y, float xscale, float yscale,
                      bool tileAcross, bool tileDown, float regionLeft, float regionTop, float regionWidth,
                      float regionHeight, uint32_t colour, float alpha);
