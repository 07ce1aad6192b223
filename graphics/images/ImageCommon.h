// Internal to the decoders.
#pragma once

#include <algorithm>
#include <cstdint>

#include "graphics/images/ImageReaders.h"

// Queues `body` with a new DecodeJob (downscale 1).
bool Image_SubmitDecode(void (*body)(void*), const uint8_t* data, int32_t size, DecodeCallback callback,
    uint64_t userData, int32_t token);
// Frees the job, then hands the result to its callback.
void Image_FinishJob(DecodeJob* job, uint8_t* pixels, int32_t width, int32_t height);

// Whether a width x height image may be decoded: both positive, and at most
// kImageMaxPixels pixels.
inline bool Image_SizeAllowed(int64_t width, int64_t height)
{
    return width > 0 && height > 0 && uint64_t(width) * uint64_t(height) <= kImageMaxPixels;
}
