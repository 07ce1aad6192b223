// The particle loops' maths: the shared fast functions and the wiggle tables.
#pragma once

#include "game/FastMaths.h"

namespace particle_maths {

using fast_maths::Atan2;
using fast_maths::Exp;
using fast_maths::SinCos;

// The triangle waves of the wiggles, f(((age + m x seed) mod n) / (n / 4)),
// as tables over the remainder: the same floats, without a branch.
struct WaveTable {
    float w24[24], w20[20], w16[16];
    static float Fold(float t) { return (t > 2.0f ? 4.0f - t : t) - 1.0f; }
    WaveTable()
    {
        for (int i = 0; i < 24; ++i) w24[i] = Fold(float(i) / 6.0f);
        for (int i = 0; i < 20; ++i) w20[i] = Fold(float(i) / 5.0f);
        for (int i = 0; i < 16; ++i) w16[i] = Fold(float(i) / 4.0f);
    }
};
inline const WaveTable kWaves;

} // namespace particle_maths
