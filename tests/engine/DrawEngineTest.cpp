// Drawing builtins in running games: small windows, Draw events that clear
// and draw, screen_save at a chosen frame, and the saved PNG read back
// (top-left origin, red green blue alpha bytes).
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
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

TEST(DrawPng, ScreenSaveWritesTheFrame)
{
    TempFolder tmp;
    // Left half red, right half green; a blue 4 x 3 block at (10, 20).
    const Lines draw = Fn("draw_clear", {"255"}) + Fn("draw_set_colour", {"65280"}) +
                       Fn("draw_rectangle", {"64", "0", "127", "95", "0"}) + Fn("draw_set_colour", {"16711680"}) +
                       Fn("draw_rectangle", {"10", "20", "13", "22", "0"});
    const DrawRun run = RunDrawGame(tmp, draw, "\"shot.png\"", "\"clear\": [35]");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "shot.png", &img)) << run.result.output;
    EXPECT_TRUE(PngCheck(run.saveDir + "shot.png"));
    ASSERT_EQ(img.width, 128);
    ASSERT_EQ(img.height, 96);
    EXPECT_EQ(img.At(0, 0), 0xFF0000FFu);      // red, alpha forced to 255
    EXPECT_EQ(img.At(63, 95), 0xFF0000FFu);
    EXPECT_EQ(img.At(64, 0), 0xFF00FF00u);
    EXPECT_EQ(img.At(127, 95), 0xFF00FF00u);
    EXPECT_EQ(img.At(10, 20), 0xFFFF0000u);
    EXPECT_EQ(img.At(13, 22), 0xFFFF0000u);
    EXPECT_EQ(img.At(14, 22), 0xFF0000FFu);
    EXPECT_EQ(img.At(13, 23), 0xFF0000FFu);
    EXPECT_EQ(img.At(9, 20), 0xFF0000FFu);
    EXPECT_EQ(img.At(10, 19), 0xFF0000FFu);
}

// A clear with alpha 0 still saves opaque pixels.
TEST(DrawPng, ScreenSaveForcesOpaqueAlpha)
{
    TempFolder tmp;
    const DrawRun run = RunDrawGame(tmp, Fn("draw_clear_alpha", {"16711935", "0.0"}), "\"a.png\"");
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "a.png", &img)) << run.result.output;
    EXPECT_EQ(img.At(5, 5), 0xFFFF00FFu);
}

// screen_save_part clips a negative x against w; a folder in the name is made.
TEST(DrawPng, ScreenSavePartClipsAndMakesFolders)
{
    TempFolder tmp;
    const Lines draw = Fn("draw_clear", {"0"}) + Fn("draw_set_colour", {"16777215"}) +
                       Fn("draw_rectangle", {"0", "0", "0", "95", "0"});
    const DrawRun run = RunDrawGame(tmp, draw, "", "\"clear\": [35]",
                                    Fn("screen_save_part", {"\"sub/part.png\"", "-10", "5", "20", "8"}));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    Image img;
    ASSERT_TRUE(ReadPng(run.saveDir + "sub/part.png", &img)) << run.result.output;
    EXPECT_EQ(img.width, 10);
    EXPECT_EQ(img.height, 8);
    EXPECT_EQ(img.At(0, 0), 0xFFFFFFFFu);   // the window's left column
    EXPECT_EQ(img.At(1, 0), 0xFF000000u);
}

// File names that leave the save area are refused with a line and write
// nothing; temporary files never remain.
TEST(DrawPng, ScreenSaveRefusesNamesOutsideTheSaveArea)
{
    TempFolder tmp;
    const std::string outside = tmp.Path() + "escaped.png";
    const DrawRun run = RunDrawGame(tmp, Fn("draw_clear", {"0"}), "",
                                    "", Fn("screen_save", {"\"" + outside + "\""}) +
                                            Fn("screen_save", {"\"../escaped.png\""}) +
                                            Fn("screen_save", {"\"a\\\\..\\\\..\\\\escaped.png\""}) +
                                            Fn("screen_save", {"\"ok.png\""}));
    ASSERT_EQ(run.result.exitCode, 0) << run.result.output;
    EXPECT_FALSE(std::filesystem::exists(outside));
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() + "data/escaped.png"));
    EXPECT_TRUE(std::filesystem::exists(run.saveDir + "ok.png"));
    EXPECT_NE(run.result.output.find("\"../escaped.png\" is outside the save area - not saved"), std::string::npos)
        << run.result.output;
    int files = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(run.saveDir)) files += e.is_regular_file();
    EXPECT_EQ(files, 1);
}

} // namespace
