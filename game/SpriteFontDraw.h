// What the text and sprite builtins hand their checked arguments to: the
// font table and text state, text layout and drawing, and sprite drawing.
// The fonts and sprites subsystems do the work behind these calls; until
// they exist SpriteFontDrawStandIn.cpp records each call and draws nothing.
// Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class CInstance;

// The instance whose own sprite is being drawn (draw_self, draw_sprite_ext
// of self's sprite_index), else none; skeleton sprites take their pose
// from it.
extern CInstance* GR_DrawingInstance;

// Text state: the current font (-1: the default font) and the horizontal
// and vertical alignment (0..2; 0 = left, top).
extern int32_t g_CurrentFont;
extern int32_t g_TextHAlign;
extern int32_t g_TextVAlign;
// Game teardown: font -1, both alignments 0.
void Text_ResetState();

// Font table: entries 0..count-1, a deleted font is an empty entry.
int32_t Font_GetCount();
bool Font_Exists(int32_t index);
// Creates the built-in default font when it does not exist yet.
void Font_EnsureDefault();

// Text in the current font, colour and alignment. sep -1: the font's line
// separation; wrap -1: no wrapping.
void Text_Draw(float x, float y, const char* text, float sep, float wrap);
void Text_DrawColour(float x, float y, const char* text, float sep, float wrap, uint32_t c1, uint32_t c2,
                     uint32_t c3, uint32_t c4, float alpha);
void Text_DrawTransformed(float x, float y, const char* text, float sep, float wrap, float xscale, float yscale,
                          float angle);
void Text_DrawTransformedColour(float x, float y, const char* text, float sep, float wrap, float xscale,
                                float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                                float alpha);
int32_t Text_Width(const char* text, int32_t wrap);
int32_t Text_Height(const char* text, int32_t sep, int32_t wrap);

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

// The stand-in's record of the calls above (with Font_EnsureDefault), for
// tests: the function's name, its text argument and its numbers in order,
// and GR_DrawingInstance during the call. Nothing is recorded until a test
// turns recording on (a running game would otherwise grow it every frame).
struct SpriteFontCall {
    std::string name;
    std::string text;
    std::vector<double> numbers;
    CInstance* drawingInstance;
};
const std::vector<SpriteFontCall>& SpriteFontStandIn_Calls();
void SpriteFontStandIn_Clear();
void SpriteFontStandIn_Record(bool on);
// The stand-in's font table: `present[i]` tells whether font i exists.
void SpriteFontStandIn_SetFonts(const std::vector<bool>& present);
