// Moving pixels between texture records and the CPU, and drawing part of
// one record into the bound target. Every routine draws the pending batch
// first. Results are engine allocations owned by the caller: rows packed,
// top row first, in the record's format.
#pragma once

#include <cstdint>

struct RValue;
struct Texture;

// w x h texels; what lies outside the record reads as zero; none when the
// rectangle misses the record or the record cannot be set up.
uint8_t* GR_Texture_ReadRect(Texture* record, int32_t x, int32_t y, int32_t w, int32_t h);
// Record width x height depths as floats; none for a multisampled record.
float* GR_Texture_ReadDepth(Texture* record);
void GR_Texture_WriteRect(const uint8_t* pixels, Texture* record, int32_t w, int32_t h);
bool GR_Texture_WriteDepth(const float* depths, Texture* record);
void GR_Texture_CopyTransformed(Texture* dest, float x, float y, Texture* source, float sx, float sy, float w,
                                float h);

// A 16-bit float as a float (subnormals, infinities and NaN kept).
float HalfToFloat(uint16_t h);
// One texel of a texture format kind as a script value: a colour word or the
// channel value as a number, or an array of the four channels. False for a
// kind that has no such reading (the result is left as it was).
bool GR_TexelToValue(int32_t kind, const uint8_t* texel, RValue* result);
