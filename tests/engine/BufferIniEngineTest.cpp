// Buffers and INI files kept between runs: one run of a game writes an INI
// file and saves a buffer into its save area and ends; the next run of the
// same game reads both back.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/TempFolder.h"
#include "tests/engine/DrawGame.h"
#include "tests/engine/EngineRun.h"

using namespace enginetest;
using namespace drawgame;

// Between the two runs the INI file is compared byte for byte, so a fault in writing shows up
// apart from one in reading.
TEST(BufferIniEngine, SecondRunReadsWhatTheFirstSaved)
{
    // Both runs are handed this one folder; the second depends on what the first left behind.
    TempFolder tmp;
    // buffer_grow 1, buffer_f64 9, buffer_string 11.
    const Lines first = Fn("ini_open", {"\"qv_cfg.ini\""}) +
                        Fn("ini_write_string", {"\"video\"", "\"name\"", "\"Quorvalis\""}) +
                        Fn("ini_write_real", {"\"video\"", "\"scale\"", "1e300"}) +
                        Fn("ini_write_real", {"\"audio\"", "\"volume\"", "0.25"}) + Fn("ini_close", {}) +
                        SetV("self.b", "buffer_create", {"4", "1", "1"}) + FnV("buffer_write", {"self.b", "9", "2.5"}) +
                        FnV("buffer_write", {"self.b", "11", "\"QVL data\""}) +
                        FnV("buffer_save", {"self.b", "\"saves/qv_data.bin\""});
    const DrawRun one = RunDrawGame(tmp, first, "", "", {}, 1);
    // Stops here on failure, since the file check and the second run need a finished first run.
    ASSERT_EQ(one.result.exitCode, 0) << one.result.output;
    // 1e300 in "%f" form has 301 digits, a point and six decimals: 308 characters, which fit with
    // the terminator. Formatting it here avoids writing out the digits.
    char scale[400];
    snprintf(scale, sizeof scale, "%f", 1e300);
    std::stringstream ini;
    // Binary mode keeps the "\r\n" line ends that the comparison expects.
    ini << std::ifstream(one.saveDir + "qv_cfg.ini", std::ios::binary).rdbuf();
    EXPECT_EQ(ini.str(), "[video]\r\nname=\"Quorvalis\"\r\nscale=\"" + std::string(scale) +
                             "\"\r\n[audio]\r\nvolume=\"0.250000\"\r\n");

    // Each default differs from the stored value, so a failed lookup cannot pass as a hit. "Video"
    // against the stored "video" expects 0: the section name must match in case. The buffer is
    // read in the order it was written, the f64 before the string.
    const Lines second = Fn("ini_open", {"\"qv_cfg.ini\""}) +
                         Show("ini_read_string", {"\"video\"", "\"name\"", "\"none\""}) +
                         // The number kept all of its digits.
                         CallKeep("ini_read_string", {"\"video\"", "\"scale\"", "\"\""}) +
                         Lines{"call.i string_length argc=1", "call.i show_debug_message argc=1", "popz.v"} +
                         Show("ini_read_real", {"\"audio\"", "\"volume\"", "0"}) +
                         Show("ini_key_exists", {"\"Video\"", "\"name\""}) + Fn("ini_close", {}) +
                         SetV("self.c", "buffer_load", {"\"saves/qv_data.bin\""}) + ShowV("buffer_read", {"self.c", "9"}) +
                         ShowV("buffer_read", {"self.c", "11"}) + ShowV("buffer_get_size", {"self.c"});
    const DrawRun two = RunDrawGame(tmp, second, "", "", {}, 1);
    ASSERT_EQ(two.result.exitCode, 0) << two.result.output;
    // Printing shows 2.5 with two decimals. The size 17 is 8 bytes of f64 plus 8 characters and a
    // terminating zero, grown from the 4 bytes first asked for.
    const std::vector<std::string> want = {"Quorvalis", std::to_string(strlen(scale)), "0.25", "0", "2.50", "QVL data",
                                           "17"};
    EXPECT_EQ(MainLines(two.result.output), want) << two.result.output;
}
