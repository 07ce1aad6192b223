// Decoders of the encoded images a texture page, a run-time sprite or a fill
// may hold: PNG, JPEG, GIF and the engine's compact format ("fioq", or
// "2zoq" wrapped in bzip2). Decoded pixels are rgba8 words (red in the
// lowest byte), rows top first with no gap, allocated with the engine
// allocator and owned by the caller (except ReadPNG_Shared's).
//
// Every decoder takes hostile bytes: it never reads or writes outside its
// buffers, sizes are computed in 64 bits, and an image of more than
// kImageMaxPixels pixels is a failed decode (null), never a fatal
// allocation.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t kImageMaxPixels = uint64_t(1) << 28;

// The texture global scale (1, 2, 4 or 8): PNG pages decoded with the
// downscale flag are halved once per factor of two.
extern int32_t g_TextureGlobalScale;

// --- Direct forms -----------------------------------------------------------

// Pixels, or null; width and height are set once the header is read. A fatal
// libjpeg error yields null; its text is reported through VM_Error on the
// main thread (from a worker the report is queued for the main thread).
uint8_t* ReadJPEG(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height);
// As ReadJPEG, but a fatal libjpeg error is only handed back in `why`
// (empty when there was none) for the caller to report against its asset.
uint8_t* ReadJPEG_Quiet(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height, char* why,
                        size_t whyLength);
// The first image at the logical screen's size. bleed: transparent pixels
// take the average colour of their opaque neighbours.
uint8_t* ReadGIF(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height, bool bleed = false);
// Main thread only. The shared reader's pixels (valid until
// ReadPNG_FreeShared), reduced by the texture global scale when `downscale`
// is set; null with -1, -1 on failure. While the shared reader holds an image
// a further call returns it without decoding.
uint8_t* ReadPNG_Shared(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height, bool downscale);
void ReadPNG_FreeShared();
// Reads the header only: true with the PNG's size, or false with -1, -1.
bool ReadPNG_Local(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height);
// A compact image ("fioq" or "2zoq").
uint8_t* ReadQOIF(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height);

// Header readers for records that decode on first upload: the image's size,
// or false when the header does not read or the image is too large.
bool Image_ReadGIFHeader(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height);
bool Image_ReadJPEGHeader(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height);

// Box halving: output pixel (x, y) averages the source pixel at
// (x * sw / nw, y * sh / nh) (16.16 fixed point), its right neighbour and the
// two below them. dst may equal src.
void Image_HalveBox(int32_t newWidth, int32_t newHeight, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
    const uint8_t* src);
// Halves w x h pixels in place as the texture global scale asks (scale 2: one
// pass, 4: two, 8: three); updates width and height.
void Image_ApplyGlobalScale(uint8_t* pixels, int32_t* width, int32_t* height, int32_t scale);

// --- Job forms --------------------------------------------------------------

// Receives the result on the worker thread: pixels (owned by the callback) or
// null with -1, -1 (JPEG, GIF, compact: whatever size the header gave).
using DecodeCallback = void (*)(uint8_t* pixels, int32_t width, int32_t height, uint64_t userData);

struct DecodeJob {
    const uint8_t* data; // not owned
    int32_t size;
    uint8_t downscale;   // 1: the PNG job reduces by the texture global scale
    DecodeCallback callback;
    uint64_t userData;
};

// Queue a decode on the job system, releasing `token` (-1: none) when done.
// False when data, size or callback is missing or the job is refused.
bool ReadJPEG_Async(const uint8_t* data, int32_t size, DecodeCallback callback, uint64_t userData, int32_t token);
bool ReadGIF_Async(const uint8_t* data, int32_t size, DecodeCallback callback, uint64_t userData, int32_t token);
bool ReadPNG_Async(const uint8_t* data, int32_t size, DecodeCallback callback, uint64_t userData, int32_t token);
bool ReadQOIF_Async(const uint8_t* data, int32_t size, DecodeCallback callback, uint64_t userData, int32_t token);

// Job bodies: decode, call the callback, free the DecodeJob.
void ReadJPEG_Job(void* job);
void ReadGIF_Job(void* job);
void ReadPNG_Job(void* job);
void ReadQOIF_Job(void* job);
