// The draw, colour and clear builtins, screen capture, pixel reads and the
// primitive builder builtins. Main thread only.
#pragma once

#include <cstdint>

// Lets the draw pass draw the room (draw_enable_drawevent); on at game start.
extern bool g_DrawEventEnabled;

// Maps a room point to the window pixel under it through the view being
// drawn (graphics/layers/RoomDraw installs it); null: room = window.
extern void (*g_ViewRoomToWindow)(float x, float y, int32_t* windowX, int32_t* windowY);

// Registration sections of the graphics group.
void DrawBuiltins_RegisterDrawEvent();
void DrawBuiltins_Register();

// Colour arithmetic of the colour builtins (single precision).
struct ColourHSV { float hue, saturation, value; };   // each 0..255
ColourHSV Colour_ToHSV(uint32_t colour);
uint32_t Colour_FromHSV(float h, float s, float v);
uint32_t Colour_Merge(uint32_t a, uint32_t b, float t);

// Paths are drawn by the path subsystem; until it is installed there are no
// paths. `count` answers the path table's size, `draw` false for a deleted
// entry.
struct PathDrawServices {
    int32_t (*count)();
    bool (*draw)(int32_t path, float x, float y, bool absolute);
};
extern PathDrawServices g_PathDrawServices;

// Game start and teardown: the starting draw colour (colour and alpha from
// the word) and alpha 255 again.
void GR_ResetDrawColour(uint32_t colourWord);

// Screen capture of a window rectangle to a PNG in the save area; `who` is
// the builtin's name for its messages.
void GR_ScreenSaveRect(const char* fileName, int32_t x, int32_t y, int32_t w, int32_t h, const char* who);
