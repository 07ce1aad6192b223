// Colour arithmetic of the colour builtins against tables made with
// Python's colorsys (gen_colour_tables.py), and the edge cases of the
// single-precision formulas.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "graphics/device/DrawBuiltins.h"

namespace {

#include "tests/graphics/ColourTables.inc"

// Hue, saturation and value all run from 0 to 255, not in degrees or percent: pure green, 65280,
// has hue 85, a third of 255 for 120 degrees.
TEST(Colour, ToHsvMatchesTheReference)
{
    for (const ToHsvRow& row : kToHsv) {
        const ColourHSV c = Colour_ToHSV(row.colour);
        EXPECT_NEAR(c.hue, row.hue, 1e-3) << std::hex << row.colour;
        EXPECT_NEAR(c.saturation, row.saturation, 1e-3) << std::hex << row.colour;
        EXPECT_NEAR(c.value, row.value, 1e-3) << std::hex << row.colour;
    }
}

TEST(Colour, FromHsvMatchesTheReference)
{
    for (const FromHsvRow& row : kFromHsv) {
        const uint32_t c = Colour_FromHSV(row.h, row.s, row.v);
        // Red sits in the low byte, then green, then blue. Each byte becomes an int before the
        // subtraction so that a result one too low gives -1, not a huge unsigned number. One step
        // of rounding is allowed.
        EXPECT_LE(std::abs(int(c & 0xFF) - row.red), 1) << row.h << " " << row.s << " " << row.v;
        EXPECT_LE(std::abs(int((c >> 8) & 0xFF) - row.green), 1) << row.h << " " << row.s << " " << row.v;
        EXPECT_LE(std::abs(int((c >> 16) & 0xFF) - row.blue), 1) << row.h << " " << row.s << " " << row.v;
        EXPECT_EQ(c >> 24, 0u);
    }
}

TEST(Colour, EdgeCases)
{
    EXPECT_EQ(Colour_FromHSV(0, 255, 255), 255u);
    EXPECT_EQ(Colour_FromHSV(255, 255, 255), 255u);   // 360 degrees is red again
    EXPECT_EQ(Colour_FromHSV(0, 0, 255), 0xFFFFFFu);
    EXPECT_EQ(Colour_ToHSV(255).hue, 0.0f);
    EXPECT_EQ(Colour_ToHSV(65280).hue, 85.0f);
    EXPECT_EQ(Colour_ToHSV(0).saturation, 0.0f);
    // The two merges pin down how halves round: 127.5 goes up to 128 but 0.5 goes down to 0, so
    // ties go to the even number.
    EXPECT_EQ(Colour_Merge(0, 255, 0.5f), 128u);
    EXPECT_EQ(Colour_Merge(0, 1, 0.5f), 0u);
}

} // namespace
