// What the text and sprite builtins hand their checked arguments to: the
// font table and text state, text layout and drawing, and sprite drawing.
// The fonts (graphics/fonts) and sprites (graphics/sprites) do the work.
// Main thread only.
#pragma once

#include <cstdint>

#include "graphics/fonts/Font.h"
#include "graphics/fonts/TextDraw.h"
#include "graphics/fonts/TextLayout.h"

class CInstance;

// The instance whose own sprite is being drawn (draw_self, draw_sprite_ext
// of self's sprite_index), else none; skeleton sprites take their pose
// from it.
extern CInstance* GR_DrawingInstance;

// Text state, the font table and text measuring and drawing live with the
// fonts (graphics/fonts); Text_ResetState puts the text state back for a
// game's teardown: font -1, both alignments 0.
void Text_ResetState();

// Sprite drawing by sprite index (a sprite that exists; the callers check).
void Sprite_Draw(int32_t sprite, float frame, float x, float y, float xscale, float yscale, float angle,
                 uint32_t colour, float alpha);
void Sprite_DrawSimple(int32_t sprite, float frame, float x, float y);
void Sprite_DrawPart(int32_t sprite, float frame, float left, float top, float width, float height, float x, float y,
                     float xscale, float yscale, uint32_t colour, float alpha);
void Sprite_DrawStretched(int32_t sprite, float frame, float x, float y, float width, float height, uint32_t colour,
                          float alpha);
void Sprite_DrawTiled(int32_t sprite, float frame, float x, float y, float xscale, float yscale, bool tileAcross,
                      bool tileDown, float areaLeft, float areaTop, float areaWidth, float areaHeight,
                      uint32_t colour, float alpha);
void Sprite_DrawPos(int32_t sprite, float frame, float x1, float y1, float x2, float y2, float x3, float y3,
                    float x4, float y4, float alpha);
void Sprite_DrawGeneral(int32_t sprite, float frame, float left, float top, float width, float height, float x,
                        float y, float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                        uint32_t c4, float alpha);
