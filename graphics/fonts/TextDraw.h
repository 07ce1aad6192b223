// The draw_text family: split the text, place the lines by the draw
// state's alignment and hand each line to the current font's line drawer.
// Separation and wrap width arrive as script numbers: -1 (or any negative)
// is the default; they are cut to integers here.
#pragma once

#include <cstdint>

void Text_Draw(float x, float y, const char* text, float sep, float wrap);
void Text_DrawColour(float x, float y, const char* text, float sep, float wrap, uint32_t c1, uint32_t c2,
                     uint32_t c3, uint32_t c4, float alpha);
void Text_DrawTransformed(float x, float y, const char* text, float sep, float wrap, float xscale, float yscale,
                          float angle);
void Text_DrawTransformedColour(float x, float y, const char* text, float sep, float wrap, float xscale,
                                float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                                float alpha);
