// Until the sprites subsystem exists: nothing is drawn and every sprite call
// is recorded (while a test asks for it) so that the builtins' argument
// handling can be checked.
#include "game/SpriteFontDraw.h"

#include <initializer_list>

namespace {

// Shared by every drawing function below; it grows while recording is on and shrinks only through
// SpriteFontStandIn_Clear.
std::vector<SpriteFontCall> s_calls;
bool s_recording = false;

// Integers need an explicit double() in the callers' lists, since brace initialisation rejects
// narrowing from them; floats widen by themselves. A double holds any 32-bit colour exactly.
void Record(const char* name, const char* text, std::initializer_list<double> numbers)
{
    if (!s_recording) return;
    // A null text is stored as an empty string. The instance is kept as a bare pointer, so it
    // tells who was drawing but does not keep that instance alive.
    s_calls.push_back({name, text ? text : "", std::vector<double>(numbers), GR_DrawingInstance});
}

} // namespace

void Sprite_Draw(int32_t sprite, float frame, float x, float y, float xscale, float yscale, float angle,
                 uint32_t colour, float alpha)
{
    // Numbers follow the parameter order, which tests index by: here colour is at 7 and alpha at
    // 8.
    Record("Sprite_Draw", nullptr, {double(sprite), frame, x, y, xscale, yscale, angle, double(colour), alpha});
}

void Sprite_DrawSimple(int32_t sprite, float frame, float x, float y)
{
    Record("Sprite_DrawSimple", nullptr, {double(sprite), frame, x, y});
}

void Sprite_DrawPart(int32_t sprite, float frame, float left, float top, float width, float height, float x, float y,
                     float xscale, float yscale, uint32_t colour, float alpha)
{
    Record("Sprite_DrawPart", nullptr,
           {double(sprite), frame, left, top, width, height, x, y, xscale, yscale, double(colour), alpha});
}

void Sprite_DrawStretched(int32_t sprite, float frame, float x, float y, float width, float height, uint32_t colour,
                          float alpha)
{
    Record("Sprite_DrawStretched", nullptr, {double(sprite), frame, x, y, width, height, double(colour), alpha});
}

void Sprite_DrawTiled(int32_t sprite, float frame, float x, float y, float xscale, float yscale, bool tileAcross,
                      bool tileDown, float areaLeft, float areaTop, float areaWidth, float areaHeight,
                      uint32_t colour, float alpha)
{
    // The two tiling flags are stored as 1 or 0, at positions 6 and 7.
    Record("Sprite_DrawTiled", nullptr,
           {double(sprite), frame, x, y, xscale, yscale, double(tileAcross), double(tileDown), areaLeft, areaTop,
            areaWidth, areaHeight, double(colour), alpha});
}

void Sprite_DrawPos(int32_t sprite, float frame, float x1, float y1, float x2, float y2, float x3, float y3,
                    float x4, float y4, float alpha)
{
    Record("Sprite_DrawPos", nullptr, {double(sprite), frame, x1, y1, x2, y2, x3, y3, x4, y4, alpha});
}

void Sprite_DrawGeneral(int32_t sprite, float frame, float left, float top, float width, float height, float x,
                        float y, float xscale, float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3,
                        uint32_t c4, float alpha)
{
    // Sixteen numbers in all, with the four corner colours at 11 to 14 and alpha last.
    Record("Sprite_DrawGeneral", nullptr,
           {double(sprite), frame, left, top, width, height, x, y, xscale, yscale, angle, double(c1), double(c2),
            double(c3), double(c4), alpha});
}

// A reference to the live list, not a snapshot: further calls extend it and clearing empties it
// under the reader.
const std::vector<SpriteFontCall>& SpriteFontStandIn_Calls() { return s_calls; }

void SpriteFontStandIn_Clear() { s_calls.clear(); }

// Switching recording off keeps what was already recorded.
void SpriteFontStandIn_Record(bool on) { s_recording = on; }
