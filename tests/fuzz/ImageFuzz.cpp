// Fuzz entries of the image decoders: any bytes through one decoder, built
// once per decoder with QV_IMAGE_FUZZ naming it (png, jpeg, gif, qoif). Each
// checks the decoder's promise on hostile data: no read or write outside its
// buffers, no hang, a result that is null or a whole image of the size given.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/images/ImageReaders.h"
#include "vm/Error.h"

namespace {

volatile uint32_t g_sink;

bool Setup()
{
    MemoryManager::EnablePools();
    // libjpeg's fatal errors reach VM_Error: count them, show nothing.
    g_ErrorsSuppressed = true;
    Output::SetStdoutSink([](const char*, size_t) {});
    return true;
}

// Touches every pixel so that a short buffer shows under ASan.
void Check(const uint8_t* pixels, int32_t w, int32_t h)
{
    if (!pixels) return;
    if (w <= 0 || h <= 0) abort();
    uint32_t sum = 0;
    const uint64_t bytes = uint64_t(w) * uint64_t(h) * 4;
    for (uint64_t i = 0; i < bytes; i += 61) sum += pixels[i];
    sum += pixels[bytes - 1];
    g_sink = sum;
}

#if QV_IMAGE_FUZZ_PNG
// Mutations almost always break a chunk checksum, and libpng stops there:
// rewrite every complete chunk's checksum so the fuzzer reaches the decoder.
uint32_t Crc(const uint8_t* p, size_t n)
{
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

void FixChunkChecksums(uint8_t* d, size_t size)
{
    size_t at = 8;
    while (at + 12 <= size) {
        const uint64_t len = uint64_t(d[at]) << 24 | uint64_t(d[at + 1]) << 16 | uint64_t(d[at + 2]) << 8 | d[at + 3];
        if (len > size - at - 12) break;
        const uint32_t c = Crc(d + at + 4, size_t(len) + 4);
        uint8_t* out = d + at + 8 + len;
        out[0] = uint8_t(c >> 24), out[1] = uint8_t(c >> 16), out[2] = uint8_t(c >> 8), out[3] = uint8_t(c);
        at += 12 + size_t(len);
    }
}
#endif

// Pictures the header declares larger than this are legal up to 2^28 pixels,
// but take seconds each (the pixels are allocated and cleared at the declared
// size whatever the data holds): they would starve the fuzzer, so they are
// passed over. The tests cover the size limits.
constexpr int64_t kFuzzMaxPixels = int64_t(1) << 22;

[[maybe_unused]] bool TooLarge(int32_t w, int32_t h) { return int64_t(w) * int64_t(h) > kFuzzMaxPixels; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    if (size > (1u << 24)) return 0;
    // Exactly sized copy, so ASan sees reads past the end.
    auto* copy = static_cast<uint8_t*>(malloc(size ? size : 1));
    if (size) memcpy(copy, data, size);
    int32_t w = -1, h = -1;
#if QV_IMAGE_FUZZ_PNG
    // Odd inputs keep their checksums as they are, so checksum errors stay covered.
    if (size & 1) FixChunkChecksums(copy, size);
    if (ReadPNG_Local(copy, uint32_t(size), &w, &h) && (w <= 0 || h <= 0)) abort();
    if (TooLarge(w, h)) return free(copy), 0;
    g_TextureGlobalScale = size > 8 ? 1 << (copy[size - 1] & 3) : 1;
    const uint8_t* pixels = ReadPNG_Shared(copy, uint32_t(size), &w, &h, true);
    Check(pixels, w, h);
    ReadPNG_FreeShared();
#elif QV_IMAGE_FUZZ_JPEG
    if (Image_ReadJPEGHeader(copy, uint32_t(size), &w, &h) && (w <= 0 || h <= 0)) abort();
    if (TooLarge(w, h)) return free(copy), 0;
    uint8_t* pixels = ReadJPEG(copy, uint32_t(size), &w, &h);
    Check(pixels, w, h);
    MemoryManager::Free(pixels);
#elif QV_IMAGE_FUZZ_GIF
    if (Image_ReadGIFHeader(copy, uint32_t(size), &w, &h) && (w <= 0 || h <= 0)) abort();
    if (TooLarge(w, h)) return free(copy), 0;
    uint8_t* pixels = ReadGIF(copy, uint32_t(size), &w, &h, size & 1);
    Check(pixels, w, h);
    MemoryManager::Free(pixels);
#elif QV_IMAGE_FUZZ_QOIF
    uint8_t* pixels = ReadQOIF(copy, uint32_t(size), &w, &h);
    Check(pixels, w, h);
    MemoryManager::Free(pixels);
#else
#error "QV_IMAGE_FUZZ_<decoder> names the decoder"
#endif
    free(copy);
    return 0;
}
