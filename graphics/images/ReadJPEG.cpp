// JPEG over libjpeg. libjpeg reports a fatal error by calling error_exit,
// which must not return: ours longjmps back to the decode, which frees what
// it holds and only then reports the text, so no report ever unwinds through
// libjpeg's frames. A direct decode that fails on another thread than the
// main one queues its report for the main thread; the job form and the
// quiet form only hand back the text.
#include <cstdio>
#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

#include "Platform/JobManager.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/images/ImageCommon.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"

namespace {

struct JpegError {
    jpeg_error_mgr manager;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

struct JpegDecode {
    jpeg_decompress_struct info;
    JpegError error;
    jpeg_source_mgr source;
    uint8_t* row;
    uint8_t* pixels;
    bool created;
    bool failed;    // a libjpeg fatal error: message holds its text
    bool exhausted; // libjpeg asked for bytes past the end of the data
};

// What libjpeg may take for itself (a progressive image's coefficients are
// the large part: 2 bytes per sample); above it the decode fails.
constexpr long kJpegMemoryLimit = 512L << 20;
// Rows past the end of the scan data are made up by libjpeg: a truncated
// image still decodes while what is left to make up stays under this many
// bytes of pixels, so a few bytes cannot declare gigabytes of them.
constexpr uint64_t kJpegMadeUpBytes = 64ull << 20;

void JPEG_ErrorExit(j_common_ptr info)
{
    auto* e = reinterpret_cast<JpegError*>(info->err);
    e->message[0] = 0;
    info->err->format_message(info, e->message);
    longjmp(e->jump, 1);
}

void JPEG_OutputMessage(j_common_ptr info)
{
    char text[JMSG_LENGTH_MAX];
    info->err->format_message(info, text);
    fprintf(stderr, "%s\n", text);
}

// The memory source. Past the end of the data it supplies only an end-of-image
// marker, so a truncated stream ends instead of reading on.
const JOCTET kEndOfImage[2] = {0xFF, JPEG_EOI};

void JPEG_InitSource(j_decompress_ptr) {}
void JPEG_TermSource(j_decompress_ptr) {}

boolean JPEG_FillInputBuffer(j_decompress_ptr info)
{
    static_cast<JpegDecode*>(info->client_data)->exhausted = true;
    info->src->next_input_byte = kEndOfImage;
    info->src->bytes_in_buffer = sizeof kEndOfImage;
    return TRUE;
}

void JPEG_SkipInputData(j_decompress_ptr info, long count)
{
    if (count <= 0) return;
    jpeg_source_mgr* src = info->src;
    if (size_t(count) > src->bytes_in_buffer) {
        src->next_input_byte += src->bytes_in_buffer;
        src->bytes_in_buffer = 0;
        return;
    }
    src->next_input_byte += count;
    src->bytes_in_buffer -= size_t(count);
}

void RaiseOnMainThread(void* argument)
{
    char text[JMSG_LENGTH_MAX + 1];
    snprintf(text, sizeof text, "%s", static_cast<const char*>(argument));
    MemoryManager::Free(argument);
    VM_Error("%s", text);
}

void ReportJPEGError(const char* text)
{
    const bool mainThread = !GC_MainThreadKnown() || GC_IsMainThread();
    if (mainThread) {
        VM_Error("%s", text);
        return;
    }
    if (g_JobManager) {
        const size_t length = strlen(text) + 1;
        auto* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(length));
        memcpy(copy, text, length);
        if (g_JobManager->AddJob(RaiseOnMainThread, copy, -1, nullptr, 0, true) >= 0) return;
        MemoryManager::Free(copy);
    }
    QV_DEBUG_LOG("%s\n", text);
}

void Begin(JpegDecode* d, const uint8_t* data, uint32_t size)
{
    d->info.err = jpeg_std_error(&d->error.manager);
    d->error.manager.error_exit = JPEG_ErrorExit;
    d->error.manager.output_message = JPEG_OutputMessage;
    jpeg_create_decompress(&d->info);
    d->created = true;
    d->info.client_data = d;
    d->info.mem->max_memory_to_use = kJpegMemoryLimit;
    d->source.init_source = JPEG_InitSource;
    d->source.fill_input_buffer = JPEG_FillInputBuffer;
    d->source.skip_input_data = JPEG_SkipInputData;
    d->source.resync_to_restart = jpeg_resync_to_restart;
    d->source.term_source = JPEG_TermSource;
    d->source.next_input_byte = data;
    d->source.bytes_in_buffer = size;
    d->info.src = &d->source;
}

// Reads the header; false when the data holds no image or it is too large.
bool ReadHeader(JpegDecode* d, const uint8_t* data, uint32_t size, int32_t* width, int32_t* height)
{
    if (setjmp(d->error.jump)) {
        d->failed = true;
        return false;
    }
    Begin(d, data, size);
    if (jpeg_read_header(&d->info, TRUE) != JPEG_HEADER_OK) return false;
    *width = int32_t(d->info.image_width);
    *height = int32_t(d->info.image_height);
    return Image_SizeAllowed(d->info.image_width, d->info.image_height);
}

bool Decompress(JpegDecode* d)
{
    if (setjmp(d->error.jump)) {
        d->failed = true;
        return false;
    }
    jpeg_start_decompress(&d->info);
    const uint32_t w = d->info.output_width, h = d->info.output_height;
    const int comps = d->info.output_components;
    if (!Image_SizeAllowed(w, h) || (comps != 1 && comps != 3 && comps != 4)) return false;
    auto tooMuchMadeUp = [&] {
        // The data ran out, or the scan met the end-of-image marker.
        const bool ended = d->exhausted || d->info.unread_marker == JPEG_EOI;
        return ended && uint64_t(h - d->info.output_scanline) * w * 4 > kJpegMadeUpBytes;
    };
    if (tooMuchMadeUp()) {
        QV_DEBUG_LOG("ReadJPEG :: the data ends before most of a %u x %u image\n", w, h);
        return false;
    }
    d->row = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(uint64_t(w) * uint64_t(comps)));
    d->pixels = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(uint64_t(w) * uint64_t(h) * 4));
    while (d->info.output_scanline < h) {
        uint8_t* out = d->pixels + uint64_t(d->info.output_scanline) * w * 4;
        JSAMPROW rows[1] = {d->row};
        if (jpeg_read_scanlines(&d->info, rows, 1) != 1) return false;
        if (tooMuchMadeUp()) {
            QV_DEBUG_LOG("ReadJPEG :: the data ends before most of a %u x %u image\n", w, h);
            return false;
        }
        const uint8_t* in = d->row;
        if (comps == 1) {
            for (uint32_t x = 0; x < w; ++x, out += 4) out[0] = out[1] = out[2] = in[x], out[3] = 255;
        } else if (comps == 3) {
            for (uint32_t x = 0; x < w; ++x, out += 4, in += 3) out[0] = in[0], out[1] = in[1], out[2] = in[2], out[3] = 255;
        } else {
            memcpy(out, in, uint64_t(w) * 4);
        }
    }
    jpeg_finish_decompress(&d->info);
    return true;
}

// Frees everything but the pixels of a successful decode; a fatal libjpeg
// error's text goes to `why` (empty without one).
void End(JpegDecode* d, bool keepPixels, char* why, size_t whyLength)
{
    if (d->created) jpeg_destroy_decompress(&d->info);
    if (d->row) MemoryManager::Free(d->row);
    if (d->pixels && !keepPixels) MemoryManager::Free(d->pixels);
    if (why && whyLength) snprintf(why, whyLength, "%s", d->failed ? d->error.message : "");
    MemoryManager::Free(d);
}

} // namespace

uint8_t* ReadJPEG_Quiet(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height, char* why,
                        size_t whyLength)
{
    if (why && whyLength) why[0] = 0;
    if (!data || size == 0) return nullptr;
    auto* d = static_cast<JpegDecode*>(QV_ALLOC(sizeof(JpegDecode)));
    const bool ok = ReadHeader(d, data, size, width, height) && Decompress(d);
    uint8_t* pixels = ok ? d->pixels : nullptr;
    End(d, ok, why, whyLength);
    return pixels;
}

uint8_t* ReadJPEG(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height)
{
    char why[JMSG_LENGTH_MAX];
    uint8_t* pixels = ReadJPEG_Quiet(data, size, width, height, why, sizeof why);
    if (why[0]) ReportJPEGError(why);
    return pixels;
}

bool Image_ReadJPEGHeader(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height)
{
    if (!data || size == 0) return false;
    auto* d = static_cast<JpegDecode*>(QV_ALLOC(sizeof(JpegDecode)));
    int32_t w = 0, h = 0;
    const bool ok = ReadHeader(d, data, size, &w, &h);
    End(d, false, nullptr, 0); // the decode on upload reports a fatal error
    if (ok) *width = w, *height = h;
    return ok;
}

void ReadJPEG_Job(void* argument)
{
    auto* job = static_cast<DecodeJob*>(argument);
    int32_t w = -1, h = -1;
    // A failed job fails its asset (the callback gets no pixels): raised
    // later on the main thread, the error would end the game in whatever
    // event happened to run then.
    char why[JMSG_LENGTH_MAX];
    uint8_t* pixels = ReadJPEG_Quiet(job->data, uint32_t(job->size), &w, &h, why, sizeof why);
    if (why[0]) QV_DEBUG_LOG("ReadJPEG :: %s\n", why);
    Image_FinishJob(job, pixels, w, h);
}

bool ReadJPEG_Async(const uint8_t* data, int32_t size, DecodeCallback callback, uint64_t userData, int32_t token)
{
    return Image_SubmitDecode(ReadJPEG_Job, data, size, callback, userData, token);
}
