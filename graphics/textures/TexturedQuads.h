// Textured quads by texture id: each draw is one reservation of six
// 24-byte vertices (tiles: four-vertex fans) in the current batch.
#pragma once

#include <cstdint>

#include "graphics/DrawState.h"

struct Texture;

// Colour word of a script colour and an alpha 0..1: low 24 bits of the
// colour, trunc(clamp(alpha, 0, 1) x 255) on top.
uint32_t GR_ColourWithAlpha(uint32_t colour, float alpha);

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
