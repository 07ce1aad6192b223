// Texture groups added by scripts while the game runs: pages from files the
// test writes (save area first, then the game directory), definitions as
// JSON text, the sprites cut from them drawn and compared on the saved
// frame, their info structs printed, and the errors of bad arguments.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

// Page pixel (x, y) of the 16 x 16 test page: each 8 x 8 quadrant its own
// colour, opaque.
uint32_t PagePixel(int x, int y)
{
    static const uint32_t quad[4] = {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u, 0xFF00FFFFu}; // red green blue yellow
    return quad[(y >= 8 ? 2 : 0) + (x >= 8 ? 1 : 0)];
}

bool WritePng(const std::string& path, int w, int h, uint32_t (*pixel)(int, int))
{
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return false;
    png_structp p = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(p);
    if (setjmp(png_jmpbuf(p))) {
        png_destroy_write_struct(&p, &info);
        fclose(f);
        return false;
    }
    png_init_io(p, f);
    png_set_IHDR(p, info, uint32_t(w), uint32_t(h), 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(p, info);
    std::vector<uint8_t> row(size_t(w) * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const uint32_t c = pixel(x, y);
            for (int k = 0; k < 4; ++k) row[size_t(x) * 4 + size_t(k)] = uint8_t(c >> (8 * k));
        }
        png_write_row(p, row.data());
    }
    png_write_end(p, nullptr);
    png_destroy_write_struct(&p, &info);
    fclose(f);
    return true;
}

// An asm string literal of a text (quotes and backslashes escaped).
std::string Str(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

Lines AddGroup(const std::string& name, const std::string& page, const std::string& json)
{
    return Fn("texturegroup_add", {Str(name), Str(page), Str(json)});
}

} // namespace

TEST(RuntimeGroupEngine, Experiment)
{
    TempFolder tmp;
    const std::string save = tmp.Path() + "data/DrawTest/";
    ASSERT_EQ(system(("mkdir -p " + save).c_str()), 0);
    ASSERT_TRUE(WritePng(save + "qvpage.png", 16, 16, PagePixel));
    const std::string json = "{\"sprites\": {\"sprQV\": {\"width\": 8, \"height\": 8, \"frames\": [{\"x\": 8}, {\"y\": 8}]}}}";
    const Lines draw = Fn("texturegroup_delete", {Str("grpQV")}) + AddGroup("grpQV", "qvpage.png", json) +
                       Show("sprite_get_info", {"0"}) ;
    DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1);
    printf("%s\n", run.result.output.c_str());
}
