// Recording animated GIF files from surfaces: the recordings table, the
// fixed 3-3-2 palette, the neural-net colour quantiser that gives each frame
// its own palette, and the builtins gif_open, gif_add_surface, gif_save and
// gif_save_buffer. The container itself is written by giflib.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;

// Entry i * 32 + j * 4 + k of the fixed palette: red, green, blue.
void Gif_Palette332(uint8_t rgb[256][3]);
// The fixed-palette index of a colour.
int32_t Gif_Index332(int32_t red, int32_t green, int32_t blue);
// The index of a colour word (red in the low byte).
int32_t Gif_Index332Word(uint32_t colour);

// The learning step through the pixels: 499, 491, 487 or 503, the first of
// the first three that does not divide the pixel count.
int32_t Gif_LearningStep(int32_t pixelCount);

// The colour quantiser: 256 neurons, 0 black, 1 white and 2 the frame's
// background reserved, learning from every `factor`-th pixel.
class NeuQuant {
public:
    static constexpr int32_t kNetSize = 256;
    static constexpr int32_t kReserved = 3;

    // pixels: colour words (red in the low byte), kept by the caller.
    NeuQuant(const uint32_t* pixels, int32_t pixelCount, int32_t factor);

    void Learn();
    // Rounds the network into the colour map (blue, green, red, position).
    void BuildColourMap();
    // Sorts the colour map by green and builds the green index.
    void BuildIndex();
    // The palette entry closest to a colour; -1 when nothing is near.
    int32_t Lookup(int32_t blue, int32_t green, int32_t red) const;
    // The winning neuron for a colour (frequencies and biases move).
    int32_t Contest(double blue, double green, double red);
    // Learn, BuildColourMap and BuildIndex.
    void Run();

    // red, green, blue per palette entry (sorted order once indexed).
    void Palette(uint8_t rgb[256][3]) const;

    double network[3][kNetSize]{}; // rows of blue, green and red components
    int32_t colourMap[kNetSize][4]{};
    int32_t greenIndex[kNetSize]{};
    double bias[kNetSize]{};
    double frequency[kNetSize]{};

private:
    // The search Lookup answers like, used for colours outside 0..255.
    int32_t LookupWalk(int32_t blue, int32_t green, int32_t red) const;
    void Move(int32_t neuron, double amount, double blue, double green, double red);
    void MoveNeighbours(double amount, int32_t radius, int32_t centre, double blue, double green, double red);

    const uint32_t* m_pixels;
    int32_t m_pixelCount;
    int32_t m_factor;
    // The colour map's blue, green and red columns in sorted order.
    alignas(32) int16_t m_sorted[3][kNetSize]{};
};

// The recording's encoder (a giflib handle) or null.
void* Gif_Get(int32_t index);
// Finishes every recording left open (shutdown); their buffers stay.
void Gif_FreeAll();

void F_GifOpen(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_GifAddSurface(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_GifSaveBuffer(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_GifSave(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Registers gif_add_surface, gif_save, gif_save_buffer and gif_open (the
// misc group's GIF section).
void Gif_RegisterBuiltins();
