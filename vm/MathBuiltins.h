// The engine's pseudo-random generator (WELL512a seeded through a small
// linear congruential generator), the random-number builtins and the maths,
// conversion and geometry builtins. The comparison epsilon they use is the
// interpreter's own g_CompareEpsilon (vm/VMExec.h).
#pragma once

#include "Platform/Timing.h"

#include <cstdint>

#include "vm/RValue.h"

class CInstance;

// ---------------------------------------------------------------------------
// Generator. One process-wide state, main thread only, no lock. The input
// recorder and the rollback layer save and restore it whole, in this order:
// remembered seed, index, words.

struct RandomState {
    uint32_t words[16];
    uint32_t index; // 0..15
    uint32_t seed;  // the remembered seed (random_get_seed)
};
extern RandomState g_RandomState;

// Set by the rollback layer while a rollback game is created, joined or
// stepped: random_set_seed and randomize then report an error.
extern bool Random_SeedLocked;

// Remembers the seed, refills the 16 words from it and resets the index;
// returns the seed.
uint32_t Random_Seed(uint32_t seed);
// The next 32-bit output.
uint32_t Random_Next();
// The same step, inline for loops that draw many numbers (particles).
inline uint32_t Random_NextInline()
{
    uint32_t* w = g_RandomState.words;
    uint32_t i = g_RandomState.index;
    uint32_t a = w[i];
    uint32_t c = w[(i + 13) & 15];
    const uint32_t b = a ^ c ^ (a << 16) ^ (c << 15);
    c = w[(i + 9) & 15];
    c ^= c >> 11;
    a = w[i] = b ^ c;
    const uint32_t d = a ^ ((a & 0xFED22169u) << 5);
    i = (i + 15) & 15;
    g_RandomState.index = i;
    a = w[i];
    w[i] = a ^ b ^ d ^ (a << 2) ^ (b << 18) ^ (c << 28);
    return w[i];
}
// Random_Next() x 2^-32 x x: in [0, x).
double Random_Real(double x);
// n must not be 0: a value in [0, n - 1] for positive n, [n + 1, 0] for
// negative n. Draws two outputs (low word first).
int64_t Random_Int64Mod(int64_t n);
// The seed randomize derives from a clock value t (engine time plus the
// clock's start reading).
uint32_t Random_SeedFromTime(int64_t t);


// ---------------------------------------------------------------------------
// Helpers with the builtins' exact rules, for other subsystems and tests.

// Nearest integer, ties to even, through a signed 64-bit integer (so -0.5
// gives +0); infinities, NaN and magnitudes of 2^63 or more come back as
// they are.
double Math_Round(double x);

// ---------------------------------------------------------------------------
// Builtins (the common builtin signature).

#define QV_MATH_BUILTIN(name) \
    void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

QV_MATH_BUILTIN(F_Random);
QV_MATH_BUILTIN(F_RandomRange);
QV_MATH_BUILTIN(F_IRandom);
QV_MATH_BUILTIN(F_IRandomRange);
QV_MATH_BUILTIN(F_RandomSetSeed);
QV_MATH_BUILTIN(F_RandomGetSeed);
QV_MATH_BUILTIN(F_Randomize);

QV_MATH_BUILTIN(F_Abs);
QV_MATH_BUILTIN(F_Round);
QV_MATH_BUILTIN(F_Floor);
QV_MATH_BUILTIN(F_Ceil);
QV_MATH_BUILTIN(F_Sign);
QV_MATH_BUILTIN(F_Frac);
QV_MATH_BUILTIN(F_Sqrt);
QV_MATH_BUILTIN(F_Sqr);
QV_MATH_BUILTIN(F_Exp);
QV_MATH_BUILTIN(F_Ln);
QV_MATH_BUILTIN(F_Log2);
QV_MATH_BUILTIN(F_Log10);
QV_MATH_BUILTIN(F_Sin);
QV_MATH_BUILTIN(F_Cos);
QV_MATH_BUILTIN(F_Tan);
QV_MATH_BUILTIN(F_ArcSin);
QV_MATH_BUILTIN(F_ArcCos);
QV_MATH_BUILTIN(F_ArcTan);
QV_MATH_BUILTIN(F_ArcTan2);
QV_MATH_BUILTIN(F_DSin);
QV_MATH_BUILTIN(F_DCos);
QV_MATH_BUILTIN(F_DTan);
QV_MATH_BUILTIN(F_DArcSin);
QV_MATH_BUILTIN(F_DArcCos);
QV_MATH_BUILTIN(F_DArcTan);
QV_MATH_BUILTIN(F_DArcTan2);
QV_MATH_BUILTIN(F_DegToRad);
QV_MATH_BUILTIN(F_RadToDeg);
QV_MATH_BUILTIN(F_Power);
QV_MATH_BUILTIN(F_LogN);
QV_MATH_BUILTIN(F_Min);
QV_MATH_BUILTIN(F_Max);
QV_MATH_BUILTIN(F_Mean);
QV_MATH_BUILTIN(F_Median);
QV_MATH_BUILTIN(F_Choose);
QV_MATH_BUILTIN(F_Clamp);
QV_MATH_BUILTIN(F_Lerp);

QV_MATH_BUILTIN(F_Real);
QV_MATH_BUILTIN(F_Bool);
QV_MATH_BUILTIN(F_Int64);
QV_MATH_BUILTIN(F_Ptr);

QV_MATH_BUILTIN(F_PointDistance);
QV_MATH_BUILTIN(F_PointDirection);
QV_MATH_BUILTIN(F_LengthDirX);
QV_MATH_BUILTIN(F_LengthDirY);
QV_MATH_BUILTIN(F_PointDistance3D);
QV_MATH_BUILTIN(F_DotProduct);
QV_MATH_BUILTIN(F_DotProductNormalised);
QV_MATH_BUILTIN(F_DotProduct3D);
QV_MATH_BUILTIN(F_DotProduct3DNormalised);
QV_MATH_BUILTIN(F_MathSetEpsilon);
QV_MATH_BUILTIN(F_MathGetEpsilon);
QV_MATH_BUILTIN(F_AngleDifference);

#undef QV_MATH_BUILTIN

// ---------------------------------------------------------------------------
// Registration. Builtin ids are registry indices, so these are called from
// InitMathFunctions at fixed points of its list, between the string builtins:
//   ... @@array_set_owner@@,
//   MathBuiltins_RegisterNumbers()      random .. real, bool
//   string, @@string@@                  (string builtins)
//   MathBuiltins_RegisterInt64Ptr()     int64, ptr
//   handle_parse .. string_foreach      (string builtins)
//   MathBuiltins_RegisterGeometry()     point_distance .. angle_difference
//   weak_ref_create, ...

void MathBuiltins_RegisterNumbers();
void MathBuiltins_RegisterInt64Ptr();
void MathBuiltins_RegisterGeometry();
