// Until the fonts and sprites subsystems exist: no fonts but those a test
// installs, nothing is drawn, measuring answers 0, and every call is
// recorded (while a test asks for it) so that the builtins' argument
// handling can be checked.
#include "game/SpriteFontDraw.h"

#include <initializer_list>

namespace {

std::vector<SpriteFontCall> s_calls;
std::vector<bool> s_fonts;
bool s_defaultFont = false;
bool s_recording = false;

void Record(const char* name, const char* text, std::initializer_list<double> numbers)
{
    if (!s_recording) return;
    s_calls.push_back({name, text ? text : "", std::vector<double>(numbers), GR_DrawingInstance});
}

} // namespace

int32_t Font_GetCount() { return int32_t(s_fonts.size()); }

bool Font_Exists(int32_t index) { return index >= 0 && index < int32_t(s_fonts.size()) && s_fonts[size_t(index)]; }

void Font_EnsureDefault()
{
    Record("Font_EnsureDefault", nullptr, {double(s_defaultFont)});
    s_defaultFont = true;
}

void Text_Draw(float x, float y, const char* text, float sep, float wrap)
{
    Record("Text_Draw", text, {x, y, sep, wrap});
}

void Text_DrawColour(float x, float y, const char* text, float sep, float wrap, uint32_t c1, uint32_t c2,
                     uint32_t c3, uint32_t c4, float alpha)
{
    Record("Text_DrawColour", text, {x, y, sep, wrap, double(c1), double(c2), double(c3), double(c4), alpha});
}

void Text_DrawTransformed(float x, float y, const char* text, float sep, float wrap, float xscale, float yscale,
                          float angle)
{
    Record("Text_DrawTransformed", text, {x, y, sep, wrap, xscale, yscale, angle});
}

void Text_DrawTransformedColour(float x, float y, const char* text, float sep, float wrap, float xscale,
                                float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                                float alpha)
{
    Record("Text_DrawTransformedColour", text,
           {x, y, sep, wrap, xscale, yscale, angle, double(c1), double(c2), double(c3), double(c4), alpha});
}

int32_t Text_Width(const char* text, int32_t wrap)
{
    Record("Text_Width", text, {double(wrap)});
    return 0;
}

int32_t Text_Height(const char* text, int32_t sep, int32_t wrap)
{
    Record("Text_Height", text, {double(sep), double(wrap)});
    return 0;
}

const std::vector<SpriteFontCall>& SpriteFontStandIn_Calls() { return s_calls; }

void SpriteFontStandIn_Clear() { s_calls.clear(); }

void SpriteFontStandIn_Record(bool on) { s_recording = on; }

void SpriteFontStandIn_SetFonts(const std::vector<bool>& present)
{
    s_fonts = present;
    s_defaultFont = false;
}
