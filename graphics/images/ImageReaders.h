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

// Receives the result on the worker thread: pixels (owned by the callback) or
// null with -1, -1.
using DecodeCallback = void (*)(uint8_t* pixels, int32_t width, int32_t height, uint64_t userData);

struct DecodeJob {
    const uint8_t* data; // not owned
    int32_t size;
    uint8_t downscale;   // 1: the PNG job reduces by the texture global scale
    DecodeCallback callback;
    uint64_t userData;
};

// Job bodies: decode, call the callback, free the DecodeJob.
void ReadJPEG_Job(void* job);
void ReadGIF_Job(void* job);
void ReadPNG_Job(void* job);
void ReadQOIF_Job(void* job);
