// What the decoders share: box halving for the texture global scale and the
// job forms' submission.
#include "graphics/images/ImageCommon.h"

#include "Platform/JobManager.h"
#include "Platform/MemoryManager.h"
#include "graphics/images/ImageReaders.h"

// Shrinks rgba8 images by averaging 2 x 2 blocks, and carries a decode request from submission to
// its callback. Image_ApplyGlobalScale calls Image_HalveBox repeatedly on one buffer.
// Image_SubmitDecode allocates a DecodeJob that the job body passes to Image_FinishJob, which
// releases it.
int32_t g_TextureGlobalScale = 1;

void Image_HalveBox(int32_t newWidth, int32_t newHeight, uint8_t* dst, int32_t srcWidth, int32_t srcHeight,
    const uint8_t* src)
{
    if (newWidth <= 0 || newHeight <= 0 || srcWidth <= 0 || srcHeight <= 0) return;
    // 16.16 source step per output pixel. Going from 5 to 2 columns gives 163840, so x = 1 starts
    // at column 2 and averages it with column 3; column 4 is not read.
    const uint64_t stepX = (uint64_t(srcWidth) << 16) / uint64_t(newWidth);
    const uint64_t stepY = (uint64_t(srcHeight) << 16) / uint64_t(newHeight);
    // Reads stay at or after the pixel being written, so dst may be src.
    for (int32_t y = 0; y < newHeight; ++y) {
        const uint64_t sy = std::min<uint64_t>((uint64_t(y) * stepY) >> 16, uint64_t(srcHeight - 1));
        // At the last row the lower neighbour is the row itself, which keeps reads inside the
        // source.
        const uint64_t sy2 = std::min<uint64_t>(sy + 1, uint64_t(srcHeight - 1));
        const uint8_t* row0 = src + sy * uint64_t(srcWidth) * 4;
        const uint8_t* row1 = src + sy2 * uint64_t(srcWidth) * 4;
        uint8_t* out = dst + uint64_t(y) * uint64_t(newWidth) * 4;
        for (int32_t x = 0; x < newWidth; ++x) {
            const uint64_t sx = std::min<uint64_t>((uint64_t(x) * stepX) >> 16, uint64_t(srcWidth - 1));
            const uint64_t sx2 = std::min<uint64_t>(sx + 1, uint64_t(srcWidth - 1));
            for (int c = 0; c < 4; ++c) {
                const uint32_t sum = uint32_t(row0[sx * 4 + c]) + row0[sx2 * 4 + c] + row1[sx * 4 + c] + row1[sx2 * 4 + c];
                out[x * 4 + c] = uint8_t(sum / 4);
            }
        }
    }
}

void Image_ApplyGlobalScale(uint8_t* pixels, int32_t* width, int32_t* height, int32_t scale)
{
    if (!pixels) return;
    // One pass per factor of two: the pass made with a scale below 4 is the
    // last (2: one pass, 4: two, 8: three).
    while (scale > 1 && *width >= 2 && *height >= 2) {
        const int32_t nw = *width / 2, nh = *height / 2;
        Image_HalveBox(nw, nh, pixels, *width, *height, pixels);
        *width = nw, *height = nh;
        const bool last = scale < 4;
        scale /= 2;
        if (last) break;
    }
}

bool Image_SubmitDecode(void (*body)(void*), const uint8_t* data, int32_t size, DecodeCallback callback,
    uint64_t userData, int32_t token)
{
    if (!data || size <= 0 || !callback || !g_JobManager) return false;
    auto* job = static_cast<DecodeJob*>(QV_ALLOC(sizeof(DecodeJob)));
    // Only the pointer is stored, so the bytes must outlive the job.
    job->data = data;
    job->size = size;
    job->downscale = 1;
    job->callback = callback;
    job->userData = userData;
    if (g_JobManager->AddJob(body, job, token) < 0) {
        // A refused job never reaches Image_FinishJob, so it is freed here.
        MemoryManager::Free(job);
        return false;
    }
    return true;
}

void Image_FinishJob(DecodeJob* job, uint8_t* pixels, int32_t width, int32_t height)
{
    // Copied out first because the job's memory is gone when the callback runs.
    const DecodeCallback callback = job->callback;
    const uint64_t user = job->userData;
    MemoryManager::Free(job);
    callback(pixels, width, height, user);
}
