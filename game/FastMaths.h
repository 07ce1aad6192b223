// Inline single-precision sine, cosine, arc tangent and exponential for the
// loops that move many things (instances, particles). Each is worked in
// double precision and rounded once to float, so it gives the correctly
// rounded result nearly always (the C library's float functions agree to
// within an ulp). Out-of-range and non-finite arguments go to the C library.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>

namespace fast_maths {

// Round to the nearest integer for |x| < 2^51, without SSE4.1.
inline double RoundNear(double x)
{
    constexpr double kShift = 6755399441055744.0; // 1.5 x 2^52
    return (x + kShift) - kShift;
}

// std::nearbyint for floats in the default rounding mode, without a call.
inline float RoundNearF(float v)
{
    if (!(std::fabs(v) < 4194304.0f)) return std::nearbyint(v); // 2^22 and up: whole or half steps
    return std::copysign((v + 12582912.0f) - 12582912.0f, v);  // 1.5 x 2^23; -0.3 gives -0
}

// pi / 32 in two parts: the high part has 33 significant bits, so n x high
// is exact for |n| < 2^20.
constexpr double kPi32Hi = 1.57079632673412561417e+00 / 16;
constexpr double kPi32Lo = 6.07710050650619224932e-11 / 16;
constexpr double kPi = 3.14159265358979323846;

// sin and cos of j pi / 32, j = 0..63.
struct SinCosTable {
    double s[64], c[64];
    SinCosTable()
    {
        for (int j = 0; j < 64; ++j) {
            s[j] = std::sin(j * (kPi / 32));
            c[j] = std::cos(j * (kPi / 32));
        }
    }
};
inline const SinCosTable kSinCosTable;

inline void SinCos(float r, float* s, float* c)
{
    const double x = r;
    if (!(std::fabs(x) < 1.0e5)) {
        *s = std::sin(r);
        *c = std::cos(r);
        return;
    }
    const double n = RoundNear(x * (32 / kPi));
    const double y = (x - n * kPi32Hi) - n * kPi32Lo; // |y| <= pi / 64
    const double z = y * y;
    // Series to y^5 and y^6: the first terms left out are below 1e-13.
    const double sy = y + y * z * (-1.0 / 6 + z * (1.0 / 120));
    const double cy = 1 + z * (-0.5 + z * (1.0 / 24 - z * (1.0 / 720)));
    const int j = int(int64_t(n) & 63);
    const double sj = kSinCosTable.s[j], cj = kSinCosTable.c[j];
    *s = float(sj * cy + cj * sy);
    *c = float(cj * cy - sj * sy);
}

// atan(k / 8) for k = 0..8.
struct AtanTable {
    double v[9];
    AtanTable()
    {
        for (int k = 0; k <= 8; ++k) v[k] = std::atan(k / 8.0);
    }
};
inline const AtanTable kAtanTable;

inline float Atan2(float fy, float fx)
{
    const double y = fy, x = fx;
    const double ax = std::fabs(x), ay = std::fabs(y);
    if (!(ax < 1.0e30 && ay < 1.0e30) || (ax == 0 && ay == 0)) return std::atan2(fy, fx);
    const bool swap = ay > ax;
    const double lo = swap ? ax : ay, hi = swap ? ay : ax; // lo / hi in 0..1
    // atan(lo / hi) = atan(c) + atan((lo - c hi) / (hi + c lo)) with c the
    // eighth nearest lo / hi (a float quotient is close enough to choose it).
    const int k = int(float(lo) / float(hi) * 8.0f + 0.5f);
    const double c = k * 0.125;
    const double u = (lo - c * hi) / (hi + c * lo); // |u| about 1/16 at most: the series to u^11
    const double w = u * u;
    const double au = u - u * w * (1.0 / 3 - w * (1.0 / 5 - w * (1.0 / 7 - w * (1.0 / 9 - w / 11.0))));
    double a = kAtanTable.v[k] + au;
    if (swap) a = kPi / 2 - a;
    if (std::signbit(x)) a = kPi - a;
    return float(std::signbit(y) ? -a : a);
}

// 2^(k / 256) for k = 0..255.
struct Exp2Table {
    double v[256];
    Exp2Table()
    {
        for (int k = 0; k < 256; ++k) v[k] = std::exp2(k / 256.0);
    }
};
inline const Exp2Table kExp2Table;

inline float Exp(float fx)
{
    const double x = fx;
    if (!(std::fabs(x) < 80.0)) return std::exp(fx);
    constexpr double kLn2Hi = 0.693147180369123816490, kLn2Lo = 1.90821492927058770002e-10;
    const double n = RoundNear(x * (256 / 0.69314718055994530942));
    const double r = (x - n * (kLn2Hi / 256)) - n * (kLn2Lo / 256); // |r| <= ln 2 / 512
    const double r2 = r * r;
    const double p = (1 + r) + r2 * (0.5 + r * (1.0 / 6 + r * (1.0 / 24)));
    const int64_t k = int64_t(n);
    const double scale = std::bit_cast<double>(uint64_t((k >> 8) + 1023) << 52);
    return float(p * kExp2Table.v[k & 255] * scale);
}

} // namespace fast_maths
