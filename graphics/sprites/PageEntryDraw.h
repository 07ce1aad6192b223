// Drawing a texture page entry: the stored rectangle of its page mapped onto
// the trimmed frame. Radians; true when drawn or nothing needed drawing,
// false when the entry is null or its page's texture is not available.
#pragma once

#include <cstdint>

#include "graphics/textures/TexturePageEntries.h"

bool GR_TPE_Draw(TPE* entry, float x, float y);
bool GR_TPE_DrawExt(TPE* entry, float xorigin, float yorigin, float x, float y, float xscale, float yscale,
                    float angle, uint32_t colour, float alpha);
bool GR_TPE_DrawPart(TPE* entry, float left, float top, float width, float height, float x, float y, float xscale,
                     float yscale, float angle, uint32_t colour, float alpha);
bool GR_TPE_DrawGeneral(TPE* entry, float left, float top, float width, float height, float x, float y,
                        float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                        float alpha);
bool GR_TPE_DrawTiled(TPE* entry, float xorigin, float yorigin, float x, float y, float xscale, float yscale,
                      bool tileAcross, bool tileDown, float regionLeft, float regionTop, float regionWidth,
                      float regionHeight, uint32_t colour, float alpha);
