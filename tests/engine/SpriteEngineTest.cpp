// Sprites in running games: writer-made sprites drawn by every draw_sprite
// builtin, the saved frame compared with the source pixels (point sampled,
// whole positions), the lines printed for frames that cannot be drawn, and
// broken SPRT chunks refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

namespace {

// Source pixel (x, y) of frame f of the 8 x 8 test sprite: every pixel its
// own colour, fully opaque.
uint32_t Source(int f, int x, int y)
{
    // For x and y from 0 to 7, red and green run from 10 to 220 and stay within their bytes.
    // Neighbours differ by 30, so sampling one pixel off is far outside the tolerance of 1, and
    // blue tells the frames apart. Source(0, 1, 2) has r 40, g 70, b 200: 0xFFC84628.
    const uint32_t r = uint32_t(30 * x + 10), g = uint32_t(30 * y + 10), b = f == 0 ? 200u : 60u;
    return 0xFF000000u | b << 16 | g << 8 | r;
}

// Writes the bytes red first and alpha last, so 0xFFC84628 becomes "2846c8ff ". The trailing space
// separates pixels in the JSON and words in the failure messages.
std::string Hex(uint32_t rgba)
{
    char t[12];
    snprintf(t, sizeof t, "%02x%02x%02x%02x ", rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, rgba >> 24);
    return t;
}

// Pixels go out row by row, x running fastest. The loop bounds must agree with the width and
// height written after them.
std::string FrameJson(int f)
{
    std::string hex;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) hex += Hex(Source(f, x, y));
    return "{\"rgba\": \"" + hex + "\", \"width\": 8, \"height\": 8}";
}

// An 8 x 8 frame transparent but for a 4 x 3 block at (3, 2).
uint32_t Trimmed(int x, int y) { return x >= 3 && x < 7 && y >= 2 && y < 5 ? Source(0, x, y) : 0; }
// 2 x 2 blocks of one colour: stored at half size it still draws the same.
uint32_t Blocky(int x, int y) { return Source(0, x & ~1, y & ~1); }

// Taking the pixel function as a parameter lets the same function make the sprite and later serve
// as the expectation in Mismatches, so the two cannot drift apart.
std::string FrameJsonOf(uint32_t (*pixel)(int, int))
{
    std::string hex;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) hex += Hex(pixel(x, y));
    return "{\"rgba\": \"" + hex + "\", \"width\": 8, \"height\": 8}";
}

// The position in this list is the sprite index used by the draw calls: 0 plain with two frames, 1
// trimmed, 2 half size, 3 without a usable page entry (-1). Add new sprites at the end, or the
// indices in the tests shift.
std::string Sprites()
{
    return "\"sprites\": ["
           "{\"name\": \"sprQV\", \"frames\": [" + FrameJson(0) + "," + FrameJson(1) + "]},"
           "{\"name\": \"sprQVTrim\", \"trim\": true, \"frames\": [" + FrameJsonOf(Trimmed) + "]},"
           "{\"name\": \"sprQVHalf\", \"halfSize\": true, \"encode\": \"png\", \"frames\": [" +
           FrameJsonOf(Blocky) + "]},"
           "{\"name\": \"sprQVGone\", \"layout\": \"zero\", \"entries\": [-1], \"width\": 8, \"height\": 8}]";
}

// 0xFFFFFF as script text: a white blend leaves the source colours unchanged.
const std::string kWhite = "16777215";

// Counts the pixels of the w x h area at (x0, y0) that differ from `want`
// (by more than 1 per channel).
int Mismatches(const Image& img, int x0, int y0, int w, int h, uint32_t (*want)(int, int), std::string* first)
{
    // `want` receives coordinates relative to the area's corner, not frame coordinates. `first`
    // may be null, and it is left untouched when nothing differs.
    int bad = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The expected alpha is forced to opaque, so a transparent source pixel (0) is
            // compared as black, the colour the tests clear to.
            const uint32_t got = img.At(x0 + x, y0 + y), exp = want(x, y) | 0xFF000000u;
            if (ChannelDistance(got, exp) <= 1) continue;
            // The increment stands first in the condition so that every mismatch is counted even
            // when no text is wanted; only the first one is described.
            if (bad++ == 0 && first)
                *first = "(" + std::to_string(x0 + x) + ", " + std::to_string(y0 + y) + ") got " + Hex(got) +
                         "want " + Hex(exp);
        }
    return bad;
}

// One Draw event places all the sprites in areas that do not overlap, so a single saved frame can
// check every builtin.
TEST(SpriteEngine, EveryDrawSpriteBuiltinDrawsTheSourcePixels)
{
    TempFolder tmp;
    // Filtering is turned off so that enlarged sprites repeat whole source pixels instead of
    // blending neighbours, which the integer divisions in the table below rely on.
    const Lines draw =
        Fn("draw_clear", {"0"}) + Fn("gpu_set_tex_filter", {"0"}) +
        Fn("draw_sprite", {"0", "0", "4", "4"}) + Fn("draw_sprite", {"0", "3", "16", "4"}) +
        Fn("draw_sprite_ext", {"0", "0", "28", "4", "2", "2", "0", kWhite, "1.0"}) +
        Fn("draw_sprite_stretched", {"0", "0", "48", "4", "16", "8"}) +
        Fn("draw_sprite_stretched_ext", {"0", "1", "68", "4", "8", "8", kWhite, "1.0"}) +
        Fn("draw_sprite_part", {"0", "0", "2", "2", "4", "4", "80", "4"}) +
        Fn("draw_sprite_part_ext", {"0", "1", "2", "2", "4", "4", "88", "4", "1", "2", kWhite, "1.0"}) +
        Fn("draw_sprite_general", {"0", "0", "0", "0", "8", "8", "100", "4", "1", "1", "0", kWhite, kWhite, kWhite,
                                   kWhite, "1.0"}) +
        Fn("draw_sprite_pos", {"0", "1", "4", "30", "12", "30", "12", "38", "4", "38", "1.0"}) +
        Fn("draw_sprite", {"1", "0", "20", "30"}) + Fn("draw_sprite", {"2", "0", "40", "30"}) +
        Fn("draw_sprite_ext", {"0", "0", "60", "46", "1", "1", "180", kWhite, "1.0"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"s.png\"", "", {}, 2, "128, \"height\": 96", {}, Sprites());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    // The later checks read pixels from img, so a frame that cannot be loaded has to stop the test
    // here.
    ASSERT_TRUE(ReadPng(run.saveDir + "s.png", &img)) << run.result.output;
    // x, y, w and h give the area on the frame; `want` maps a pixel in it back to the source,
    // undoing the draw's transform. At double size, area pixel (5, 3) comes from source (2, 1).
    // For draw_sprite_part_ext, rows 0 to 7 map to source rows 2 to 5, two each. Turned by 180
    // degrees about (60, 46), the sprite covers 52 to 59 by 38 to 45, and its corner pixel (0, 0)
    // shows source (7, 7).
    struct Area { const char* what; int x, y, w, h; uint32_t (*want)(int, int); };
    const Area areas[] = {
        {"draw_sprite", 4, 4, 8, 8, [](int x, int y) { return Source(0, x, y); }},
        {"draw_sprite frame 3 of 2", 16, 4, 8, 8, [](int x, int y) { return Source(1, x, y); }},
        {"draw_sprite_ext x2", 28, 4, 16, 16, [](int x, int y) { return Source(0, x / 2, y / 2); }},
        {"draw_sprite_stretched", 48, 4, 16, 8, [](int x, int y) { return Source(0, x / 2, y); }},
        {"draw_sprite_stretched_ext", 68, 4, 8, 8, [](int x, int y) { return Source(1, x, y); }},
        {"draw_sprite_part", 80, 4, 4, 4, [](int x, int y) { return Source(0, x + 2, y + 2); }},
        {"draw_sprite_part_ext", 88, 4, 4, 8, [](int x, int y) { return Source(1, x + 2, y / 2 + 2); }},
        {"draw_sprite_general", 100, 4, 8, 8, [](int x, int y) { return Source(0, x, y); }},
        {"draw_sprite_pos", 4, 30, 8, 8, [](int x, int y) { return Source(1, x, y); }},
        {"trimmed", 20, 30, 8, 8, [](int x, int y) { return Trimmed(x, y); }},
        {"half size", 40, 30, 8, 8, [](int x, int y) { return Blocky(x, y); }},
        // Half a turn about the origin at (0, 0): the image lies up and left.
        {"draw_sprite_ext 180", 52, 38, 8, 8, [](int x, int y) { return Source(0, 7 - x, 7 - y); }},
    };
    for (const Area& a : areas) {
        std::string first;
        // A failed expectation does not stop the loop, so one run reports every builtin that drew
        // wrongly.
        EXPECT_EQ(Mismatches(img, a.x, a.y, a.w, a.h, a.want, &first), 0) << a.what << ": " << first;
    }
    EXPECT_EQ(run.result.output.find("Error"), std::string::npos) << run.result.output;
}

TEST(SpriteEngine, TiledSpritesCoverTheViewFromTheirPosition)
{
    TempFolder tmp;
    const Lines draw = Fn("draw_clear", {"0"}) + Fn("draw_sprite_tiled", {"0", "0", "3", "5"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"t.png\"", "", {}, 2, "128, \"height\": 96", {}, Sprites());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "t.png", &img)) << run.result.output;
    std::string first;
    // The tiling is anchored at (3, 5) and also extends left and up. Adding 5 and 3 equals
    // subtracting 3 and 5 modulo 8 but keeps the operands from going negative: frame pixel (3, 5)
    // shows source (0, 0), and pixel (0, 0) shows source (5, 3).
    EXPECT_EQ(Mismatches(img, 0, 0, 128, 96, [](int x, int y) { return Source(0, (x + 5) % 8, (y + 3) % 8); }, &first),
              0)
        << first;
}

// Through a camera that is not plain 2-D (its view turned a little about the
// y axis) a tiled sprite is drawn once, at its position.
TEST(SpriteEngine, TiledSpritesDrawOnceThroughACameraThatIsNot2D)
{
    TempFolder tmp;
    // The view matrix is read back from the camera, multiplied by a rotation of 0.01 degrees about
    // y and stored again; the second camera_apply puts the changed view to use before the draw.
    // The angle is small enough that the sprite is still expected on its whole pixel position.
    const Lines draw = Fn("draw_clear", {"0"}) + SetV("self.c", "camera_create_view", {"0", "0", "128", "96"}) +
                       FnV("camera_apply", {"self.c"}) +
                       SetV("self.r", "matrix_build", {"0", "0", "0", "0", "0.01", "0", "1", "1", "1"}) +
                       SetV("self.v", "camera_get_view_mat", {"self.c"}) +
                       SetV("self.m", "matrix_multiply", {"self.r", "self.v"}) +
                       FnV("camera_set_view_mat", {"self.c", "self.m"}) + FnV("camera_apply", {"self.c"}) +
                       Fn("draw_sprite_tiled", {"0", "0", "3", "5"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"t.png\"", "", {}, 2, "128, \"height\": 96", {}, Sprites());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "t.png", &img)) << run.result.output;
    std::string first;
    EXPECT_EQ(Mismatches(img, 3, 5, 8, 8, [](int x, int y) { return Source(0, x, y); }, &first), 0) << first;
    // The sprite covers 3 to 10 by 5 to 12. This area to the lower right and the three columns at
    // the left edge are where repeated copies would show, so both must still hold the clear
    // colour.
    EXPECT_EQ(Mismatches(img, 16, 16, 112, 80, [](int, int) { return 0u; }, &first), 0) << first;
    EXPECT_EQ(Mismatches(img, 0, 0, 3, 96, [](int, int) { return 0u; }, &first), 0) << first;
}

// A sprite on a page stored outside the game file: the engine's texture load
// manager reads "texture_0.qbtex" from the save area over the first frames.
TEST(SpriteEngine, APageStoredOutsideTheFileLoadsWhileFramesRun)
{
    TempFolder tmp;
    // 16 bytes of header and 8 x 8 pixels of 4 bytes make 272 bytes. The header starts with its
    // four-character tag, and the bytes at 4 and 8 carry the size of 8.
    std::vector<uint8_t> raw(16 + 8 * 8 * 4, 0);
    memcpy(raw.data(), "RAW ", 4);
    raw[4] = raw[8] = 8;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            const uint32_t px = Source(0, x, y);
            // Copied as a whole word, the pixel lands red byte first on a little-endian machine,
            // the same order Hex writes.
            memcpy(&raw[16 + 4 * size_t(y * 8 + x)], &px, 4);
        }
    const std::string save = tmp.Path() + "data/DrawTest/";
    // An ofstream does not create missing folders, so the save folder has to exist before the page
    // is written.
    std::filesystem::create_directories(save);
    // The stream is a temporary that closes at the end of this statement, so the whole page is on
    // disk before the engine starts.
    std::ofstream(save + "texture_0.qbtex", std::ios::binary)
        .write(reinterpret_cast<const char*>(raw.data()), std::streamsize(raw.size()));
    // The sprite's only frame uses entry 0, which spans the whole of external page 0, so the
    // pixels drawn can only come from the file written above.
    const std::string members =
        "\"texturePages\": [{\"external\": true, \"width\": 8, \"height\": 8}],"
        "\"texturePageEntries\": [{\"x\": 0, \"y\": 0, \"width\": 8, \"height\": 8, \"page\": 0}],"
        "\"sprites\": [{\"name\": \"sprQVOut\", \"layout\": \"zero\", \"entries\": [0], \"width\": 8, \"height\": 8}]";
    // The debug messages are switched on for the sake of the load line checked below.
    const Lines draw = Fn("texture_debug_messages", {"1"}) + Fn("draw_clear", {"0"}) + Fn("draw_sprite", {"0", "0", "4", "4"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"o.png\"", "", {}, 8, "128, \"height\": 96", {}, members);
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    // 272 is the size of the file built above, and 110 is the same number in hexadecimal.
    EXPECT_NE(run.result.output.find("Loaded texture - texture_0.qbtex - 272(00000110)\n"), std::string::npos)
        << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "o.png", &img)) << run.result.output;
    std::string first;
    EXPECT_EQ(Mismatches(img, 4, 4, 8, 8, [](int x, int y) { return Source(0, x, y); }, &first), 0) << first;
}

TEST(SpriteEngine, FramesThatCannotBeDrawnSayWhy)
{
    TempFolder tmp;
    // Sprite 3 is drawn by two builtins and should complain each time, while a stretch to width 0
    // is skipped silently. The spheres test the left edge of the view: centred at x = -50, a
    // radius of 49 reaches only -1 and is not visible, while a radius of 50 touches 0 and counts
    // as visible.
    const Lines draw = Fn("draw_sprite", {"3", "0", "10", "10"}) + Fn("draw_sprite_ext", {"3", "0", "10", "10", "1",
                                                                                         "1", "0", kWhite, "1.0"}) +
                       Fn("draw_sprite_stretched", {"0", "0", "10", "10", "0", "8"}) +
                       Show("sphere_is_visible", {"0", "0", "0", "1"}) +
                       Show("sphere_is_visible", {"-50.0", "10", "0", "49.0"}) +
                       Show("sphere_is_visible", {"-50.0", "10", "0", "50.0"}) +
                       CallKeep("sphere_is_visible", {"0", "0", "0", "1"}) +
                       Lines{"call.i is_bool argc=1", "call.i show_debug_message argc=1", "popz.v"};
    const DrawRun run = RunDrawGame(tmp, draw, "", "", {}, 1, "128, \"height\": 96", {}, Sprites());
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    const std::string& out = run.result.output;
    const std::string line = "Error: Texture page for sprQVGone is not loaded\n";
    const size_t at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    // The second search starts behind the first match, so it succeeds only if the line was printed
    // at least twice.
    EXPECT_NE(out.find(line, at + line.size()), std::string::npos) << out; // every call
    EXPECT_EQ(out.find("Error attempting"), std::string::npos) << out;     // a zero stretch says nothing
    // Inside, beyond, touching; and the answer is a bool.
    EXPECT_EQ(run.result.Marks(), std::vector<std::string>({"1", "0", "1", "1"})) << out;
}

TEST(SpriteEngine, BrokenSpriteChunksAreRefusedNamingTheChunk)
{
    TempFolder tmp;
    // Each case takes a sprite that would otherwise be well formed and overwrites a single word of
    // it, so a refusal can be traced to that one value.
    struct Case { const char* name; std::string sprite; };
    // 99999999 frames could not fit in so small a chunk. 4294967200 lies 96 below 2^32, so adding
    // a size of 96 or more to it in 32 bits would wrap round to a small number.
    const Case cases[] = {
        {"box past the chunk", "{\"name\": \"sprQV\", \"frames\": [" + FrameJson(0) + "], \"words\": {\"16\": 30000}}"},
        {"frame count", "{\"name\": \"sprQV\", \"frames\": [" + FrameJson(0) + "], \"words\": {\"56\": 99999999}}"},
        {"page outside", "{\"name\": \"sprQV\", \"frames\": [" + FrameJson(0) + "], \"words\": {\"60\": 4294967200}}"},
    };
    for (const Case& c : cases) {
        // The game has a room but no objects and no code, so the refusal has to come from loading
        // the file and not from a draw call.
        const std::string game = "{\"general\": {\"projectName\": \"SprBroken\", \"roomOrder\": [0]}, \"sprites\": [" +
                                 c.sprite + "], \"rooms\": [{\"name\": \"r\"}]}";
        // The data folder is pointed into the temporary folder before the engine starts, which
        // keeps the run away from the user's own data.
        ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
        const RunResult r = RunEngine({"-game", WriteGame(game)});
        EXPECT_EQ(r.exitCode, 1) << c.name << "\n" << r.output;
        EXPECT_NE(r.output.find("Chunk SPRT at offset"), std::string::npos) << c.name << "\n" << r.output;
    }
}

} // namespace
