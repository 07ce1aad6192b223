// GIF over giflib: the first image of the file at the logical screen's size.
// The whole file is read, as a full read would, but only the first image's
// raster is kept: later images are checked line by line through one row, so
// an animation costs no more memory than its first frame.
#include <gif_lib.h>

#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/images/ImageCommon.h"

namespace {

struct GifSource {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;
};

int ReadGIF_Input(GifFileType* gif, GifByteType* out, int length)
{
    auto* src = static_cast<GifSource*>(gif->UserData);
    if (length < 0 || uint64_t(length) > src->size - src->pos) return 0;
    memcpy(out, src->data + src->pos, size_t(length));
    src->pos += uint64_t(length);
    return length;
}

GifFileType* Open(GifSource* src, const uint8_t* data, uint32_t size)
{
    if (!data || size < 6 || memcmp(data, "GIF", 3) != 0) return nullptr;
    *src = GifSource{data, size, 0};
    int error = 0;
    return DGifOpen(src, ReadGIF_Input, &error);
}

void Close(GifFileType* gif)
{
    int error = 0;
    DGifCloseFile(gif, &error);
}

struct FirstImage {
    uint8_t* raster = nullptr;  // width x height indices, rows in display order
    uint64_t rasterSize = 0;
    ColorMapObject* localMap = nullptr; // owned by giflib
    int transparent = -1;
    bool found = false;
    int64_t right = 0, bottom = 0; // how far the images reach on the screen
};

// A logical screen up to this many pixels is taken as declared; a larger one
// must be reached by its images, so that a few bytes cannot ask for a canvas
// of gigabytes.
constexpr uint64_t kGifFreeCanvasPixels = uint64_t(4096) * 4096;

bool CanvasJustified(const GifFileType* gif, const FirstImage& images)
{
    const uint64_t w = uint64_t(gif->SWidth), h = uint64_t(gif->SHeight);
    if (w * h <= kGifFreeCanvasPixels) return true;
    return int64_t(w) <= images.right && int64_t(h) <= images.bottom;
}

// An LZW code of at least 2 bits makes at most 4096 pixels: an image whose
// data is too short for its size cannot be read, and is refused before
// anything is sized from it.
bool ImageFitsData(const GifFileType* gif, int64_t w, int64_t h)
{
    const auto* src = static_cast<const GifSource*>(gif->UserData);
    return uint64_t(w) * uint64_t(h) <= (src->size - src->pos) * 4 * 4096 + 4096;
}

void NoteExtent(FirstImage* images, const GifImageDesc& desc)
{
    images->right = std::max<int64_t>(images->right, int64_t(desc.Left) + desc.Width);
    images->bottom = std::max<int64_t>(images->bottom, int64_t(desc.Top) + desc.Height);
}

// Reads one image's data. The first image's goes into `first` (de-interlaced),
// any other's through a scratch row.
bool ReadImage(GifFileType* gif, FirstImage* first, uint8_t** row, uint64_t* rowSize)
{
    if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
    const GifImageDesc& desc = gif->Image;
    const int64_t w = desc.Width, h = desc.Height;
    if (w < 0 || h < 0 || uint64_t(w) * uint64_t(h) > kImageMaxPixels) return false;
    if (!ImageFitsData(gif, w, h)) return false;
    NoteExtent(first, desc);
    if (w == 0 || h == 0) {
        // No pixels: skip the image's code blocks.
        int codeSize = 0;
        GifByteType* block = nullptr;
        if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return false;
        while (block)
            if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
        if (!first->found) first->found = true;
        return true;
    }
    if (!first->found) {
        first->found = true;
        first->localMap = desc.ColorMap;
        first->rasterSize = uint64_t(w) * uint64_t(h);
        // Every byte is written by the lines read below.
        first->raster = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(first->rasterSize));
        if (desc.Interlace) {
            static const int kOffset[4] = {0, 4, 2, 1}, kStep[4] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass)
                for (int64_t y = kOffset[pass]; y < h; y += kStep[pass])
                    if (DGifGetLine(gif, first->raster + uint64_t(y) * uint64_t(w), int(w)) == GIF_ERROR) return false;
        } else {
            for (int64_t y = 0; y < h; ++y)
                if (DGifGetLine(gif, first->raster + uint64_t(y) * uint64_t(w), int(w)) == GIF_ERROR) return false;
        }
        return true;
    }
    if (*rowSize < uint64_t(w)) {
        if (*row) MemoryManager::Free(*row);
        *row = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(uint64_t(w)));
        *rowSize = uint64_t(w);
    }
    for (int64_t y = 0; y < h; ++y)
        if (DGifGetLine(gif, *row, int(w)) == GIF_ERROR) return false;
    return true;
}

// Reads an extension; graphics-control blocks ahead of the first image set
// its transparent index (the last one with the flag wins).
bool ReadExtension(GifFileType* gif, FirstImage* first)
{
    int code = 0;
    GifByteType* block = nullptr;
    if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
    bool firstBlock = true;
    while (block) {
        if (firstBlock && !first->found && code == GRAPHICS_EXT_FUNC_CODE && block[0] == 4 && (block[1] & 1))
            first->transparent = block[4];
        firstBlock = false;
        if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
    return true;
}

// Reads the whole file; false on any read error.
bool ReadAll(GifFileType* gif, FirstImage* first)
{
    uint8_t* row = nullptr;
    uint64_t rowSize = 0;
    bool ok = true;
    for (bool done = false; ok && !done;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) {
            ok = false;
            break;
        }
        switch (type) {
        case IMAGE_DESC_RECORD_TYPE: ok = ReadImage(gif, first, &row, &rowSize); break;
        case EXTENSION_RECORD_TYPE: ok = ReadExtension(gif, first); break;
        case TERMINATE_RECORD_TYPE: done = true; break;
        default: break;
        }
    }
    if (row) MemoryManager::Free(row);
    return ok && first->found;
}

// Clear pixels take the average colour of their opaque neighbours (alpha is
// never changed, so the order does not matter). Only the first `written`
// pixels can be opaque, and rows with no opaque pixel near them are passed
// over: a small image on a large screen costs little more than its own rows.
void Bleed(uint8_t* pixels, int32_t w, int32_t h, uint64_t written)
{
    std::vector<uint8_t> opaque(size_t(h), 0);
    for (uint64_t i = 0; i < written; ++i)
        if (pixels[i * 4 + 3] != 0) opaque[size_t(i / uint64_t(w))] = 1;
    for (int32_t y = 0; y < h; ++y) {
        if (!opaque[size_t(y)] && !(y > 0 && opaque[size_t(y - 1)]) && !(y + 1 < h && opaque[size_t(y + 1)])) continue;
        for (int32_t x = 0; x < w; ++x) {
            uint8_t* p = pixels + (uint64_t(y) * uint64_t(w) + uint64_t(x)) * 4;
            if (p[3] != 0) continue;
            uint32_t r = 0, g = 0, b = 0, n = 0;
            for (int32_t ny = std::max(y - 1, 0); ny <= std::min(y + 1, h - 1); ++ny)
                for (int32_t nx = std::max(x - 1, 0); nx <= std::min(x + 1, w - 1); ++nx) {
                    const uint8_t* q = pixels + (uint64_t(ny) * uint64_t(w) + uint64_t(nx)) * 4;
                    if (q[3] == 0) continue;
                    r += q[0], g += q[1], b += q[2], ++n;
                }
            if (n) p[0] = uint8_t(r / n), p[1] = uint8_t(g / n), p[2] = uint8_t(b / n);
        }
    }
}

} // namespace

// Walks the records without decoding the images, for their extents.
bool ScanExtents(GifFileType* gif, FirstImage* images)
{
    for (;;) {
        GifRecordType type;
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
        if (type == TERMINATE_RECORD_TYPE) return true;
        int codeSize = 0, code = 0;
        GifByteType* block = nullptr;
        if (type == IMAGE_DESC_RECORD_TYPE) {
            if (DGifGetImageDesc(gif) == GIF_ERROR) return false;
            const int64_t w = gif->Image.Width, h = gif->Image.Height;
            if (w < 0 || h < 0 || !ImageFitsData(gif, w, h)) return false;
            NoteExtent(images, gif->Image);
            if (DGifGetCode(gif, &codeSize, &block) == GIF_ERROR) return false;
            while (block)
                if (DGifGetCodeNext(gif, &block) == GIF_ERROR) return false;
        } else if (type == EXTENSION_RECORD_TYPE) {
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
            while (block)
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
        }
    }
}

bool Image_ReadGIFHeader(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height)
{
    GifSource src;
    GifFileType* gif = Open(&src, data, size);
    if (!gif) return false;
    const int32_t w = gif->SWidth, h = gif->SHeight;
    FirstImage images;
    const bool justified = Image_SizeAllowed(w, h) && (uint64_t(w) * uint64_t(h) <= kGifFreeCanvasPixels ||
                                                       (ScanExtents(gif, &images) && CanvasJustified(gif, images)));
    Close(gif);
    if (!justified) return false;
    *width = w, *height = h;
    return true;
}

uint8_t* ReadGIF(const uint8_t* data, uint32_t size, int32_t* width, int32_t* height, bool bleed)
{
    GifSource src;
    GifFileType* gif = Open(&src, data, size);
    if (!gif) return nullptr;
    FirstImage first;
    if (!ReadAll(gif, &first)) {
        QV_DEBUG_LOG("ReadGIF :: a GIF error occured\n");
        if (first.raster) MemoryManager::Free(first.raster);
        Close(gif);
        return nullptr;
    }
    const int32_t w = gif->SWidth, h = gif->SHeight;
    if (!Image_SizeAllowed(w, h) || !CanvasJustified(gif, first)) {
        QV_DEBUG_LOG("ReadGIF :: a %d x %d screen is larger than its images reach\n", w, h);
        if (first.raster) MemoryManager::Free(first.raster);
        Close(gif);
        return nullptr;
    }
    *width = w, *height = h;
    const uint64_t count = uint64_t(w) * uint64_t(h);
    auto* pixels = static_cast<uint8_t*>(QV_ALLOC(count * 4));
    const ColorMapObject* map = gif->SColorMap ? gif->SColorMap : first.localMap;
    if (map && map->Colors) {
        // A first image smaller than the screen is read as if it covered it;
        // the pixels past its raster stay clear.
        const uint64_t n = std::min(count, first.rasterSize);
        const int colours = map->ColorCount;
        for (uint64_t i = 0; i < n; ++i) {
            const int index = first.raster[i];
            uint8_t* p = pixels + i * 4;
            if (index < colours) {
                const GifColorType& c = map->Colors[index];
                p[0] = c.Red, p[1] = c.Green, p[2] = c.Blue;
            }
            p[3] = index == first.transparent ? 0 : 255;
        }
        if (bleed) Bleed(pixels, w, h, n);
    }
    if (first.raster) MemoryManager::Free(first.raster);
    Close(gif);
    return pixels;
}

void ReadGIF_Job(void* argument)
{
    auto* job = static_cast<DecodeJob*>(argument);
    int32_t w = -1, h = -1;
    uint8_t* pixels = ReadGIF(job->data, uint32_t(job->size), &w, &h, false);
    Image_FinishJob(job, pixels, w, h);
}

bool ReadGIF_Async(const uint8_t* data, int32_t size, DecodeCallback callback, uint64_t userData, int32_t token)
{
    return Image_SubmitDecode(ReadGIF_Job, data, size, callback, userData, token);
}
