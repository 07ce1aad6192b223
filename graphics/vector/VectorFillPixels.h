// The pixels behind the fill textures, before they become textures.
#pragma once

#include <cstdint>
#include <vector>

struct VectorFill;

struct VectorPixels {
    int32_t width = 0, height = 0;
    std::vector<uint32_t> pixels; // colour words, rows top first
};

// Ramp image of a linear (256x1) or radial (64x64) gradient; false for any
// other gradient kind.
bool VectorFill_GradientPixels(const VectorFill* gradient, VectorPixels* out);
// Pixels of a stored bitmap; false when the encoding is unknown or the data
// does not make exactly the image it claims.
bool VectorFill_BitmapPixels(int32_t format, int32_t width, int32_t height, int32_t length1, int32_t length2,
                             const uint8_t* data1, const uint8_t* data2, const uint8_t* palette,
                             int32_t paletteLength, const uint8_t* jpegTables, int32_t jpegTablesLength,
                             VectorPixels* out);
