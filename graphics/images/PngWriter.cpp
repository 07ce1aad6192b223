/*
 * Encodes an RGBA pixel buffer as a PNG in memory, then hands the finished bytes to the save-area
 * writer. write_png_file checks the input, resolves the name and owns both the output vector and
 * the row table, while WriteStream drives libpng, whose output arrives through WriteData. A libpng
 * error jumps back into WriteStream, which logs the stage reached and fails, so nothing is written
 * to the save area.
 */
#include "graphics/images/PngWriter.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <vector>

#include "Platform/OutputChannel.h"
#include "data/files/SafeFile.h"

namespace {

// The file is encoded in memory and written by the save-area writer.
void WriteData(png_structp png, png_bytep data, size_t length)
{
    auto* sink = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    sink->insert(sink->end(), data, data + length);
}

void FlushData(png_structp) {}

// libpng's own messages stay quiet: failures are reported by stage below.
void ErrorFn(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void WarningFn(png_structp, png_const_charp) {}

// The values index kMessages in WriteStream, so the two must keep the same order: an error while
// stage is kHeader (1) prints the second message.
enum Stage { kInitIo, kHeader, kBytes, kEnd };

// The libpng part. Nothing here owns anything with a destructor: a libpng
// error comes back through longjmp.
bool WriteStream(std::vector<uint8_t>* sink, const uint8_t* pixels, int32_t width, int32_t height, png_bytep* rows)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, ErrorFn, WarningFn);
    if (!png) {
        g_DebugOutput.Output("[write_png_file] png_create_write_struct failed\n");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        g_DebugOutput.Output("[write_png_file] png_create_info_struct failed\n");
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // Changed after setjmp and read after the longjmp, so it must be volatile; otherwise its value
    // there would be indeterminate.
    volatile int stage = kInitIo;
    if (setjmp(png_jmpbuf(png))) {
        static const char* const kMessages[] = {
            "[write_png_file] Error during init_io\n", "[write_png_file] Error during writing header\n",
            "[write_png_file] Error during writing bytes", "[write_png_file] Error during end of write"};
        g_DebugOutput.Output("%s", kMessages[stage]);
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, WriteData, FlushData);
    stage = kHeader;
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    stage = kBytes;
    // Rows are packed with no padding: at width 10, row 2 starts at byte 2 * 10 * 4 = 80. The
    // size_t casts keep the product from overflowing int32_t.
    for (int32_t i = 0; i < height; ++i)
        rows[i] = const_cast<png_bytep>(pixels + size_t(i) * size_t(width) * 4);
    png_write_image(png, rows);
    stage = kEnd;
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

} // namespace

bool write_png_file(const char* fileName, const uint8_t* pixels, int32_t width, int32_t height)
{
    if (pixels == nullptr || width <= 0 || height <= 0) return false;
    std::string path, root, relative;
    if (!File_ResolveSavePath(fileName, "write_png_file", &path)) return false;
    if (path.back() == '/' || !File_ResolveSaveParts(fileName, &root, &relative)) return false;
    std::vector<uint8_t> encoded;
    // Allocated out here, not in WriteStream, so that the free below runs whether encoding returns
    // normally or through the error jump.
    auto* rows = static_cast<png_bytep*>(malloc(sizeof(png_bytep) * size_t(height)));
    const bool ok = rows != nullptr && WriteStream(&encoded, pixels, width, height, rows);
    free(rows);
    return ok && SafeFile_WriteAll(root, relative, encoded.data(), encoded.size()) == SafeFileStatus::Ok;
}
