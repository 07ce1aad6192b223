// Text layout: UTF-8 to code points, lines for the draw_text family and
// for text elements, and the width measurements both use. Measuring uses
// the current font (g_CurrentFontPtr; Font_SelectCurrent sets it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

class CFont;

struct TextLine {
    uint32_t start = 0;          // index of the first code point in the list's buffer
    float x = 0, y = 0;          // offset from alignment, top relative to the block
    float gap = 0;               // added after each U+0020 when justified
    float width = 0;
    bool lastOfParagraph = false;
    int32_t words = 0;
};

// Lines cut out of one owned code-point buffer (each ends at a 0).
struct StringList {
    std::vector<uint32_t> buffer;
    std::vector<TextLine> lines;

    void Clear();
    void AddLine(uint32_t start, float x, float y, float gap, float width, int32_t words);
    int32_t Count() const { return int32_t(lines.size()); }
    const uint32_t* Text(int32_t i) const { return buffer.data() + lines[size_t(i)].start; }
};

bool Text_IsWhitespace(uint32_t c);
// UTF-8 to code points; a sequence cut by the terminator ends the text.
std::vector<uint32_t> Text_DecodeUTF8(const char* text);

void Text_SplitLines(const char* text, int32_t width, StringList* list);
void Text_SplitLinesExt(const char* text, StringList* list, float wrapWidth, float boxHeight, uint32_t alignment,
                        bool wrap, int32_t wrapMode, float charSpacing, float lineSpacing, float paragraphSpacing,
                        float* widest, float* blockHeight);

float Font_TextWidthCount(const uint32_t* text, int32_t count, float spacing);
int32_t Text_FitCount(const uint32_t* text, int32_t count, int32_t maxWidth, int32_t spacing, float* width);

int32_t Text_Width(const char* text, int32_t wrap);
int32_t Text_Height(const char* text, int32_t sep, int32_t wrap);
void Text_MeasureWithFont(const char* text, int32_t font, float charSpacing, float lineSpacing,
                          float paragraphSpacing, float* width, float* height);
void Text_MeasureWithFontExt(const char* text, int32_t font, float wrapWidth, bool wrap, int32_t wrapMode,
                             float charSpacing, float lineSpacing, float paragraphSpacing, float* width,
                             float* height);

// A float cut to an integer for a width or height: NaN gives 0, values past
// the 32-bit range saturate.
int32_t Text_SaturateInt(float v);
