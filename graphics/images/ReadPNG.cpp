// PNG over libpng: every image comes out as 8-bit RGBA. libpng reports errors
// by longjmp, so each function that calls into it sets its own jump point and
// keeps its state in the reader, never in C++ objects on its frame.
#include <png.h>

#include <csetjmp>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/images/ImageCommon.h"

namespace {

// One decode's whole state, kept on the heap so that it survives a longjmp and FreeReader can
// release whatever had been set up by then.
struct PngReader {
    png_structp png;
    png_infop info;
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
    // Stays null when the caller passes its own buffer to ReadPNG_Decode, so FreeReader never
    // frees memory it does not own.
    uint8_t* pixels;   // the decoded image, when the reader allocated it
    png_bytep* rows;
    int32_t width;
    int32_t height;
};

[[noreturn]] void PngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void PngWarning(png_structp, png_const_charp) {}

void ReadPNG_MemoryRead(png_structp png, png_bytep out, png_size_t length)
{
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    // pos never exceeds size, so the subtraction cannot wrap. png_error does not return: it ends
    // in PngError's jump, and the copy below is skipped.
    if (length > r->size - r->pos) png_error(png, "read past the end of the data");
    memcpy(out, r->data + r->pos, length);
    r->pos += length;
}

PngReader* NewReader()
{
    // FreeReader decides what to release by testing the pointers for null, so a new reader has to
    // start out zeroed, even when the header check fails at once.
    return static_cast<PngReader*>(QV_ALLOC(sizeof(PngReader)));
}

// Frees libpng's structures, the row pointers and, unless `keepPixels`, the
// pixels the reader allocated.
void FreeReader(PngReader* r, bool keepPixels)
{
    if (!r) return;
    // png can exist without info when png_create_info_struct failed, hence the null passed in that
    // case.
    if (r->png) png_destroy_read_struct(&r->png, r->info ? &r->info : nullptr, nullptr);
    if (r->rows) MemoryManager::Free(r->rows);
    if (r->pixels && !keepPixels) MemoryManager::Free(r->pixels);
    MemoryManager::Free(r);
}

// Reads the header and sets the transformations to 8-bit RGBA (`strip16`:
// 16-bit samples become 8-bit, as a decode needs).
bool ReadPNG_OpenHeader(PngReader* r, const uint8_t* data, uint32_t size, int32_t* width, int32_t* height,
    bool strip16)
{
    if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        QV_DEBUG_LOG("Not a PNG\n");
        return false;
    }
    r->data = data;
    r->size = size;
    // The signature was checked by hand above, so reading starts after its 8 bytes;
    // png_set_sig_bytes below tells libpng the same number, and the two must agree.
    r->pos = 8;
    r->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, r, PngError, PngWarning);
    if (!r->png) return false;
    r->info = png_create_info_struct(r->png);
    if (!r->info) return false;
    // Has to come before the first call that can raise an error. The jump point belongs to this
    // call's frame, which is why ReadPNG_Decode sets a new one.
    if (setjmp(png_jmpbuf(r->png))) {
        QV_DEBUG_LOG("ReadPNG :: a PNG error occured\n");
        return false;
    }
    png_set_read_fn(r->png, r, ReadPNG_MemoryRead);
    png_set_sig_bytes(r->png, 8);
    png_read_info(r->png, r->info);
    const png_uint_32 w = png_get_image_width(r->png, r->info);
    const png_uint_32 h = png_get_image_height(r->png, r->info);
    if (!Image_SizeAllowed(w, h)) return false;
    const int colour = png_get_color_type(r->png, r->info);
    const int depth = png_get_bit_depth(r->png, r->info);
    // Tracks whether the output still lacks a fourth channel. Grey and RGB images get an opaque
    // filler byte; a palette image gets one only if it has no transparency entries, as those
    // already expand to alpha.
    bool addAlpha = colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_RGB;
    if (colour == PNG_COLOR_TYPE_PALETTE) {
        png_set_palette_to_rgb(r->png);
        png_bytep alpha = nullptr;
        int count = 0;
        if (png_get_valid(r->png, r->info, PNG_INFO_tRNS) && png_get_tRNS(r->png, r->info, &alpha, &count, nullptr)
            && count > 0)
            png_set_tRNS_to_alpha(r->png);
        else
            addAlpha = true;
    }
    // For example, a 1-bit grey pixel is widened to 8 bits, copied to three channels and given a
    // 0xFF filler, which makes 4 bytes.
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(r->png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(r->png);
    if (addAlpha) png_set_filler(r->png, 0xFF, PNG_FILLER_AFTER);
    if (strip16 && depth == 16) png_set_strip_16(r->png);
    png_set_interlace_handling(r->png);
    // Must follow all the transformations: it updates the info so that png_get_rowbytes in
    // ReadPNG_Decode gives the size of converted rows, not of the stored ones.
    png_read_update_info(r->png, r->info);
    r->width = int32_t(w);
    r->height = int32_t(h);
    *width = r->width;
    *height = r->height;
    return true;
}

// After ReadPNG_OpenHeader(strip16): decodes into `buffer` (width x height x 4
// bytes) or, when null, into pixels of the reader's own.
uint8_t* ReadPNG_Decode(PngReader* r, uint8_t* buffer)
{
    if (setjmp(png_jmpbuf(r->png))) {
        QV_DEBUG_LOG("ReadPNG :: a PNG error occured\n");
        return nullptr;
    }
    const uint64_t rowBytes = png_get_rowbytes(r->png, r->info);
    // Confirms that the transformations gave 4 bytes per pixel before memory is sized from them. A
    // 100-pixel row must be 400 bytes; a 16-bit image opened without strip16 would give 800 and is
    // refused.
    if (rowBytes != uint64_t(r->width) * 4) return nullptr;
    uint8_t* out = buffer;
    // Stored in the reader at once, so that an error jump during png_read_image still leaves the
    // pixels where FreeReader finds them.
    if (!out) out = r->pixels = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(rowBytes * uint64_t(r->height)));
    r->rows = static_cast<png_bytep*>(QV_ALLOC_NOCLEAR(sizeof(png_bytep) * uint64_t(r->height)));
    for (int32_t y = 0; y < r->height; ++y) r->rows[y] = out + uint64_t(y) * rowBytes;
    png_read_image(r->png, r->rows);
    return out;
}

// The one cached decode. s_shared owns the memory, s_sharedPixels only points to it, and a null
// s_shared means that nothing is cached.
PngReader* s_shared;
uint8_t* s_sharedPixels;
int32_t s_sharedWidth = -1;
int32_t s_sharedHeight = -1;

} // namespace

bool ReadPNG_Local(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height)
{
    PngReader* r = NewReader();
    // Only the size is wanted, so 16-bit samples are left alone and no pixels are allocated.
    const bool ok = ReadPNG_OpenHeader(r, data, size, width, height, false);
    FreeReader(r, false);
    if (!ok) *width = *height = -1;
    return ok;
}

uint8_t* ReadPNG_Shared(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height, bool downscale)
{
    // While a decode is cached, data, size and downscale are ignored and the earlier image is
    // returned, so ReadPNG_FreeShared must run before a different image is read. A failed decode
    // caches nothing, and the next call tries again.
    if (!s_shared) {
        PngReader* r = NewReader();
        int32_t w = -1, h = -1;
        uint8_t* pixels = nullptr;
        if (ReadPNG_OpenHeader(r, data, size, &w, &h, true)) pixels = ReadPNG_Decode(r, nullptr);
        if (!pixels) {
            FreeReader(r, false);
            *width = *height = -1;
            return nullptr;
        }
        if (downscale) Image_ApplyGlobalScale(pixels, &w, &h, g_TextureGlobalScale);
        s_shared = r;
        s_sharedPixels = pixels;
        s_sharedWidth = w;
        s_sharedHeight = h;
    }
    *width = s_sharedWidth;
    *height = s_sharedHeight;
    // The pixels still belong to the cache: the caller must not free them, and they are gone after
    // ReadPNG_FreeShared.
    return s_sharedPixels;
}

void ReadPNG_FreeShared()
{
    // FreeReader returns on null, so calling this with nothing cached only resets the fields.
    FreeReader(s_shared, false);
    s_shared = nullptr;
    s_sharedPixels = nullptr;
    s_sharedWidth = s_sharedHeight = -1;
}

void ReadPNG_Job(void* argument)
{
    auto* job = static_cast<DecodeJob*>(argument);
    PngReader* r = NewReader();
    int32_t w = -1, h = -1;
    uint8_t* pixels = nullptr;
    if (ReadPNG_OpenHeader(r, job->data, uint32_t(job->size), &w, &h, true)) pixels = ReadPNG_Decode(r, nullptr);
    // On success the pixels outlive the reader and pass to Image_FinishJob; on failure, a partly
    // decoded image is freed with it.
    FreeReader(r, pixels != nullptr);
    if (!pixels) w = h = -1;
    else if (job->downscale) Image_ApplyGlobalScale(pixels, &w, &h, g_TextureGlobalScale);
    Image_FinishJob(job, pixels, w, h);
}

bool ReadPNG_Async(const uint8_t* data, int32_t size, DecodeCallback callback, uint64_t userData, int32_t token)
{
    return Image_SubmitDecode(ReadPNG_Job, data, size, callback, userData, token);
}
