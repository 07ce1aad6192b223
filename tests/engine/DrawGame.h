// Small drawing games for the drawing tests: one instance whose Draw event
// runs the given lines every frame and, in the second frame, saves the
// screen and ends the game. Saved files land in the test's own save area.
#pragma once

#include <gtest/gtest.h>
#include <png.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"

namespace drawgame {

using Lines = std::vector<std::string>;
using enginetest::operator+;
using enginetest::ScopedEnv;

// One pushed argument: "\"text\"" a string, a number with '.' or 'e' a real,
// anything else a 32-bit integer.
inline Lines Push(const std::string& a)
{
    if (!a.empty() && a[0] == '"') return {"push.s " + a, "conv.s.v"};
    if (a.find_first_of(".e") != std::string::npos || a == "nan" || a == "inf" || a == "-inf")
        return {"push.d " + a, "conv.d.v"};
    return {"push.i " + a, "conv.i.v"};
}

inline Lines CallKeep(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + Push(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}

// name(args...) with the result dropped.
inline Lines Fn(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"popz.v"};
}

// show_debug_message(name(args...)).
inline Lines Show(const std::string& name, const std::vector<std::string>& args)
{
    return CallKeep(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}

// One pushed argument where "self.x" and "builtin.x" push that variable and
// the rest are pushed as Push does.
inline Lines PushV(const std::string& a)
{
    if (a.rfind("self.", 0) == 0 || a.rfind("builtin.", 0) == 0) return {"push.v " + a};
    return Push(a);
}
// name(args...) with arguments pushed as PushV does.
inline Lines CallV(const std::string& name, const std::vector<std::string>& args)
{
    Lines out;
    for (auto it = args.rbegin(); it != args.rend(); ++it) out = out + PushV(*it);
    out.push_back("call.i " + name + " argc=" + std::to_string(args.size()));
    return out;
}
inline Lines FnV(const std::string& name, const std::vector<std::string>& args)
{
    return CallV(name, args) + Lines{"popz.v"};
}
inline Lines ShowV(const std::string& name, const std::vector<std::string>& args)
{
    return CallV(name, args) + Lines{"call.i show_debug_message argc=1", "popz.v"};
}
// var = name(args...).
inline Lines SetV(const std::string& var, const std::string& name, const std::vector<std::string>& args)
{
    return CallV(name, args) + Lines{"pop.v.v " + var};
}

// Writes a w x h RGBA PNG of pixel(x, y) (0xAABBGGRR) to a plain path (test
// fixtures, outside any save-area mapping).
inline bool WritePng(const std::string& path, int w, int h, uint32_t (*pixel)(int, int))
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

// What a game printed between the start of its main loop and its end line.
inline std::vector<std::string> MainLines(const std::string& output)
{
    std::vector<std::string> got;
    std::istringstream in(output);
    std::string line;
    bool main = false;
    while (std::getline(in, line)) {
        if (line.rfind("###game_end###", 0) == 0) break;
        if (main && line != "**********************************.") got.push_back(line);
        if (line == "Entering main loop.") main = true;
    }
    return got;
}

struct DrawRun {
    enginetest::RunResult result;
    std::string saveDir;   // ends in '/'
};

// `draw` runs in every draw event of subtype `drawSubtype` (0 Draw, 64 Draw
// GUI); in frame `frames` the screen is saved to `saveName` (when not empty),
// `atSave` runs, and the game ends. `options` is the JSON text of the
// options' members (e.g. "\"clear\": [35]").
inline DrawRun RunDrawGameIn(int drawSubtype, const TempFolder& tmp, const Lines& draw, const std::string& saveName,
                             const std::string& options = "", const Lines& atSave = {}, int frames = 2,
                             const std::string& windowSize = "128, \"height\": 96",
                             const std::vector<std::string>& extraArgs = {}, const std::string& extraMembers = "")
{
    Lines end = saveName.empty() ? Lines{} : Fn("screen_save", {saveName});
    end = end + atSave + enginetest::Call("game_end", {});
    const Lines body = draw + enginetest::Inc("self.n") + enginetest::IfAtLeast("self.n", frames, end);
    const std::string object = "{\"name\": \"obj\", \"events\": [" +
                               enginetest::Event(0, 0, enginetest::SetInt("self.n", 0)) + "," +
                               enginetest::Event(8, drawSubtype, body) + "]}";
    const std::string game = "{\"general\": {\"projectName\": \"DrawTest\", \"speed\": 1000, \"roomOrder\": [0], "
                             "\"width\": " + windowSize + "}," +
                             (options.empty() ? "" : "\"options\": {" + options + "},") +
                             (extraMembers.empty() ? "" : extraMembers + ",") +
                             "\"objects\": [" + object +
                             "], \"rooms\": [{\"name\": \"r\", \"width\": 128, \"height\": 96, "
                             "\"instances\": [{\"object\": \"obj\"}]}]}";
    ScopedEnv data("XDG_DATA_HOME", tmp.Path() + "data");
    std::vector<std::string> args = {"-game", enginetest::WriteGame(game)};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    DrawRun run;
    run.result = enginetest::RunEngine(args);
    run.saveDir = tmp.Path() + "data/DrawTest/";
    return run;
}

// The same with `draw` in the Draw event, where the room is drawn (into the
// application surface).
inline DrawRun RunDrawGame(const TempFolder& tmp, const Lines& draw, const std::string& saveName,
                           const std::string& options = "", const Lines& atSave = {}, int frames = 2,
                           const std::string& windowSize = "128, \"height\": 96",
                           const std::vector<std::string>& extraArgs = {}, const std::string& extraMembers = "")
{
    return RunDrawGameIn(0, tmp, draw, saveName, options, atSave, frames, windowSize, extraArgs, extraMembers);
}

struct Image {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;   // red in the low byte
    uint32_t At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
};

inline bool ReadPng(const std::string& path, Image* out)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGBA;
    out->width = int(image.width);
    out->height = int(image.height);
    out->pixels.assign(size_t(image.width) * image.height, 0);
    const bool ok = png_image_finish_read(&image, nullptr, out->pixels.data(), 0, nullptr) != 0;
    png_image_free(&image);
    return ok;
}

// A PNG the game saved into its save area (XDG_DATA_HOME = tmp/data).
inline Image LoadSaved(const TempFolder& tmp, const std::string& game, const std::string& file)
{
    Image img;
    ReadPng(tmp.Path() + "data/" + game + "/" + file, &img);
    return img;
}

// pngcheck accepts the file.
inline bool PngCheck(const std::string& path)
{
    const std::string cmd = "pngcheck -q '" + path + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Channel distance of two colour words (largest of the four).
inline int ChannelDistance(uint32_t a, uint32_t b)
{
    int d = 0;
    for (int s = 0; s < 32; s += 8) d = std::max(d, std::abs(int((a >> s) & 0xFF) - int((b >> s) & 0xFF)));
    return d;
}

// Every pixel farther than `margin` from a change of `want` matches within 2
// per channel; the `exact` points match exactly.
inline void ComparePixels(const Image& img, int w, int h, const std::function<uint32_t(int, int)>& want,
                          const std::string& what, const std::vector<std::pair<int, int>>& exact = {}, int margin = 1)
{
    auto hex = [](uint32_t rgba) {
        char t[12];
        snprintf(t, sizeof t, "%02x%02x%02x%02x ", rgba & 0xFF, (rgba >> 8) & 0xFF, (rgba >> 16) & 0xFF, rgba >> 24);
        return std::string(t);
    };
    ASSERT_EQ(img.width, w) << what;
    ASSERT_EQ(img.height, h) << what;
    int bad = 0;
    std::string first;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t c = want(x, y);
            bool edge = false;
            for (int dy = -margin; dy <= margin && !edge; ++dy)
                for (int dx = -margin; dx <= margin && !edge; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    if (nx >= 0 && ny >= 0 && nx < w && ny < h) edge = want(nx, ny) != c;
                }
            if (edge || ChannelDistance(img.At(x, y), c) <= 2) continue;
            if (bad++ == 0)
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") got " + hex(img.At(x, y)) + "want " + hex(c);
        }
    EXPECT_EQ(bad, 0) << what << ": " << bad << " pixels differ, first " << first;
    for (auto [x, y] : exact) EXPECT_EQ(hex(img.At(x, y)), hex(want(x, y))) << what << " at " << x << ", " << y;
}

} // namespace drawgame
