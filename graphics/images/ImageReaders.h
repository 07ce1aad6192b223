// Header readers and decoders of the encoded image formats a texture page
// may hold. Decoded pixels are rgba8 (red in the lowest byte), rows top
// first, allocated with the engine allocator and owned by the caller.
#pragma once

#include <cstdint>

bool Image_ReadGIFHeader(const uint8_t* blob, uint32_t size, int32_t* width, int32_t* height);
bool Image_ReadPNGHeader(const uint8_t* blob, uint32_t size, int32_t* width, int32_t* height);
bool Image_ReadJPEGHeader(const uint8_t* blob, uint32_t size, int32_t* width, int32_t* height);

uint8_t* ReadGIF(const uint8_t* blob, uint32_t size, int32_t* width, int32_t* height);
// reduce: apply the texture scale.
uint8_t* ReadPNG_Shared(const uint8_t* blob, uint32_t size, int32_t* width, int32_t* height, bool reduce);
uint8_t* ReadQOIF(const uint8_t* blob, uint32_t size, int32_t* width, int32_t* height);
uint8_t* ReadJPEG(const uint8_t* blob, uint32_t size, int32_t* width, int32_t* height);
