// Until the image readers exist, every encoded image other than raw pixels
// and DDS is unreadable: headers fail and decoders give nothing.
#include "graphics/images/ImageReaders.h"

bool Image_ReadGIFHeader(const uint8_t*, uint32_t, int32_t*, int32_t*) { return false; }
bool Image_ReadPNGHeader(const uint8_t*, uint32_t, int32_t*, int32_t*) { return false; }
bool Image_ReadJPEGHeader(const uint8_t*, uint32_t, int32_t*, int32_t*) { return false; }

uint8_t* ReadGIF(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }
uint8_t* ReadPNG_Shared(const uint8_t*, uint32_t, int32_t*, int32_t*, bool) { return nullptr; }
uint8_t* ReadQOIF(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }
uint8_t* ReadJPEG(const uint8_t*, uint32_t, int32_t*, int32_t*) { return nullptr; }

#include "Platform/MemoryManager.h"

static void FailJob(void* job)
{
    auto* j = static_cast<DecodeJob*>(job);
    j->callback(nullptr, -1, -1, j->userData);
    MemoryManager::Free(j);
}
void ReadJPEG_Job(void* job) { FailJob(job); }
void ReadGIF_Job(void* job) { FailJob(job); }
void ReadPNG_Job(void* job) { FailJob(job); }
void ReadQOIF_Job(void* job) { FailJob(job); }
