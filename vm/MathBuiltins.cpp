/*
 * Implements the number functions that scripts call by name: random draws, rounding, trigonometry,
 * picking among arguments, conversions and plane or space geometry. A builtin reads its arguments
 * through the Arg_ readers, computes in double or in float, and writes its answer into `result`.
 * The random functions draw from one shared g_RandomState, so a draw made by one of them shifts
 * what the others get next. The square root and arc functions take their tolerance from
 * g_CompareEpsilon, which math_set_epsilon changes. The tables near the end tie script names to
 * these functions, and the three register functions pass them to Function_Add.
 */
#include "vm/MathBuiltins.h"

#include "Platform/Timing.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include "Platform/MemoryManager.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/VMExec.h"

// ---------------------------------------------------------------------------
// Generator

namespace {

// The LCG step that fills the words: every word is the previous one's
// successor shifted down 16 bits, so each is below 65536.
constexpr uint32_t SeedStep(uint32_t x) { return (x * 214013u + 2531011u) >> 16; }

// Being constexpr, it also builds the global state at compile time, so draws work before any
// seeding call. For seed 0 the first word is (0 + 2531011) >> 16 = 38, and the step from 38 gives
// 162.
constexpr RandomState SeededState(uint32_t seed)
{
    RandomState state{};
    uint32_t x = seed;
    for (uint32_t& word : state.words) {
        // The shifted value itself feeds the next step. Carrying the full 32-bit product instead
        // would change the sequence that a given seed produces.
        x = SeedStep(x);
        word = x;
    }
    // Starting over at index 0 makes the same seed repeat the same draws.
    state.index = 0;
    // Kept so that random_get_seed can report it; the words alone do not show it.
    state.seed = seed;
    return state;
}

// A 63-bit draw: two outputs, low word first, with the top bit cleared.
uint64_t Next63()
{
    // Two separate statements fix which output becomes the low word. Inside one expression the
    // order of the two calls would be unspecified.
    const uint64_t lo = Random_Next();
    const uint64_t hi = Random_Next();
    // With bit 63 clear, the value also fits a non-negative int64_t, which the signed casts in the
    // callers rely on.
    return ((hi << 32) | lo) & 0x7FFFFFFFFFFFFFFFull;
}

// The random draw modulo m, where m = 0 stands for 2^64. The draw is below
// 2^63, so any modulus above that leaves it as it is.
uint64_t Next63Mod(uint64_t m)
{
    const uint64_t v = Next63();
    // The test also keeps a zero modulus away from the % operator, where it would be undefined.
    return m == 0 ? v : v % m;
}

// Scales a 32-bit output into [0, 1): the largest, 4294967295, lands just below 1. A power of two
// makes the scaling exact in a double.
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

} // namespace

// A game that never seeds draws the sequence of seed 0.
constinit RandomState g_RandomState = SeededState(0);
// While set, random_set_seed and randomize report an error. Random_Seed does not look at it, so
// native callers can still reseed.
bool Random_SeedLocked = false;

// Replaces the whole state, position included, and hands the seed back so that F_Randomize can
// return it to the script.
uint32_t Random_Seed(uint32_t seed)
{
    g_RandomState = SeededState(seed);
    return seed;
}

uint32_t Random_Next() { return Random_NextInline(); }

// With x = 10, an output of 2147483648 (half of 2^32) gives 5. A negative x gives results from 0
// down towards x.
double Random_Real(double x) { return Random_Next() * kTwoToMinus32 * x; }

// The result takes the sign of n and stays short of n itself: n = -10 gives 0 down to -9. For n =
// 0 the magnitude is 0, which Next63Mod takes as 2^64, so the whole 63-bit draw comes back.
int64_t Random_Int64Mod(int64_t n)
{
    // The magnitude in unsigned arithmetic, so that n = INT64_MIN is defined.
    const uint64_t magnitude = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const uint64_t r = Next63Mod(magnitude);
    // r is below 2^63 here, so neither the cast nor the negation can overflow, even for n =
    // INT64_MIN.
    return n < 0 ? -static_cast<int64_t>(r) : static_cast<int64_t>(r);
}

// Folds a 64-bit time into 32 bits: the sum of both halves, wrapping, is XORed with the low word
// whose 16-bit halves are swapped. The fast-changing low bits thus reach the top of the seed too.
// For t = 0x100020003 the sum is 0x00020004, the swapped word is 0x00030002, and the seed is
// 0x00010006.
uint32_t Random_SeedFromTime(int64_t t)
{
    const uint64_t u = static_cast<uint64_t>(t);
    const uint32_t high = static_cast<uint32_t>(u >> 32);
    const uint32_t low = static_cast<uint32_t>(u);
    return (high + low) ^ static_cast<uint32_t>((u >> 16) & 0xFFFF) ^ static_cast<uint32_t>((u & 0xFFFF) << 16);
}


// ---------------------------------------------------------------------------
// Helpers

namespace {

constexpr double kPi = 3.141592653589793;
// The geometry functions need pi as a float: with the double constant their expressions would be
// promoted to double, and results could differ in the last digits.
constexpr float kPiF = 3.1415927f;

// Degrees to radians and back, in the builtins' order of operations.
inline double DegToRad(double x) { return x * kPi / 180.0; }
inline double RadToDeg(double x) { return x * 180.0 / kPi; }

inline double ArgReal(int32_t argc, const RValue* args, int32_t i) { return Arg_GetReal(argc, args, i); }
inline float ArgFloat(int32_t argc, const RValue* args, int32_t i) { return Arg_GetFloat(argc, args, i); }

// Widening to double is exact, so scripts see the float's own digits, not a result recomputed in
// double precision.
inline void SetFloat(RValue& result, float f) { RValue_SetReal(&result, static_cast<double>(f)); }

// The argument, or an undefined value when it was not passed.
inline RValue ArgValue(int32_t argc, const RValue* args, int32_t i)
{
    // A missing argument reaches the converters as undefined, and nothing is read past the end of
    // `args`.
    if (i >= 0 && i < argc) return args[i];
    RValue undefined;
    RValue_SetUndefined(&undefined);
    return undefined;
}

// Within [-1, 1] give or take the comparison epsilon.
inline bool InUnitRange(double x)
{
    // NaN fails both comparisons and so counts as outside, which UnitArgument depends on.
    return x >= -1.0 - g_CompareEpsilon && x <= 1.0 + g_CompareEpsilon;
}

// Snapping of lengthdir_x and lengthdir_y: values just beyond an integer,
// away from zero, become that integer.
inline float SnapToInteger(float p)
{
    // Truncation goes towards zero, so 3.00005 becomes 3 while 2.99995 stays as it is. It mainly
    // tidies cosines and sines that should be zero: at 90 degrees the float cosine is about -4e-8.
    // For an infinite p the difference is NaN, the test fails and p is returned.
    const float whole = truncf(p);
    return fabsf(p - whole) < 0.0001f ? whole : p;
}

// Index of the argument whose value wins: the first strictly better value
// replaces the candidate, so the earliest of equal values stays.
template <typename Better>
int32_t PickArgument(int32_t argc, const RValue* args, Better better)
{
    // The index is returned, not the number, so that F_Min and F_Max can copy the original
    // argument. They deal with an empty list beforehand, because index 0 would then name nothing.
    int32_t best = 0;
    double bestValue = ArgReal(argc, args, 0);
    for (int32_t i = 1; i < argc; ++i) {
        const double v = ArgReal(argc, args, i);
        // Comparisons with NaN are false, so a later NaN never wins, but a NaN in first place is
        // never replaced: min(3, NaN, 1) gives 1, min(NaN, 3, 1) gives NaN.
        if (better(v, bestValue)) {
            best = i;
            bestValue = v;
        }
    }
    return best;
}

// Scratch doubles for median: on the stack for the usual few arguments,
// from the engine allocator beyond; freed even when a reader throws.
class DoubleBuffer {
public:
    // `data_` either points into this very object or owns a heap block. It is null when that
    // allocation fails, so the user must check data() before writing.
    explicit DoubleBuffer(int32_t count)
        : data_(count <= kInline ? inline_
                                 : static_cast<double*>(QV_ALLOC_NOCLEAR(sizeof(double) * static_cast<size_t>(count))))
    {
    }
    ~DoubleBuffer()
    {
        // The address tells the two cases apart; the inline array must not go to the allocator.
        if (data_ != inline_) QV_FREE(data_);
    }
    // A copy would point into the other object's inline array, or free the same heap block a
    // second time.
    DoubleBuffer(const DoubleBuffer&) = delete;
    DoubleBuffer& operator=(const DoubleBuffer&) = delete;
    double* data() { return data_; }

private:
    static constexpr int32_t kInline = 32;
    double inline_[kInline];
    double* data_;
};

} // namespace

// Rounds to nearest, with exact halves going to the even neighbour: 2.5 gives 2, 3.5 gives 4, and
// -2.5 has floor -3, which is odd, so it gives -2. Comparing the remainder avoids the error of
// adding 0.5 first, which would lift 0.49999999999999994 to 1.
double Math_Round(double x)
{
    // The bound is 2^63. Larger values are whole already, and casting them to int64_t below would
    // be undefined.
    if (!(fabs(x) < 9223372036854775808.0)) return x; // NaN, infinities, beyond int64
    const double down = floor(x);
    const double rest = x - down; // exact for every double of this range
    double r = down;
    if (rest > 0.5) r = down + 1.0;
    else if (rest == 0.5 && fmod(down, 2.0) != 0.0) r = down + 1.0;
    // Through a 64-bit integer, which also turns -0 into +0. r stays below
    // 2^63: doubles that large are whole, so nothing is added to them.
    return static_cast<double>(static_cast<int64_t>(r));
}

// ---------------------------------------------------------------------------
// Random builtins

void F_Random(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Reading the argument before drawing means that a reader that throws leaves the random
    // sequence where it was.
    const double n = ArgReal(argc, args, 0);
    RValue_SetReal(&result, Random_Next() * kTwoToMinus32 * n);
}

void F_RandomRange(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double a = ArgReal(argc, args, 0);
    const double b = ArgReal(argc, args, 1);
    const double u = Random_Next() * kTwoToMinus32;
    // The bounds may come in either order: for (5, 1) and u = 0.25 the result is 1 + 0.25 * 4 = 2.
    // Equal bounds give that value but still use up a draw.
    RValue_SetReal(&result, b > a ? a + u * (b - a) : b + u * (a - b));
}

void F_IRandom(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int64_t n = Arg_GetInt64(argc, args, 0);
    // One past n away from zero, in unsigned arithmetic: n + 1 and n - 1
    // would overflow at the ends of the int64 range.
    int64_t r;
    if (n >= 0) {
        // Adding one makes n itself reachable: n = 5 draws modulo 6, giving 0 to 5. For n = 0 the
        // modulus is 1 and the result is 0, though two outputs are still consumed.
        r = static_cast<int64_t>(Next63Mod(static_cast<uint64_t>(n) + 1));
    } else {
        // Mirrors the branch above: n = -3 draws modulo 4 and negates, giving 0 down to -3.
        r = -static_cast<int64_t>(Next63Mod((0 - static_cast<uint64_t>(n)) + 1));
    }
    // A real holds whole numbers exactly only up to 2^53, so larger draws are rounded here.
    RValue_SetReal(&result, static_cast<double>(r));
}

void F_IRandomRange(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int64_t a = Arg_GetInt64(argc, args, 0);
    const int64_t b = Arg_GetInt64(argc, args, 1);
    // Ordering the bounds first keeps the unsigned span from wrapping when the script passes the
    // larger one first.
    const int64_t lo = a < b ? a : b;
    const int64_t hi = a < b ? b : a;
    // span + 1 in unsigned arithmetic: the difference of two int64 values
    // may not fit an int64 (0 stands for 2^64).
    const uint64_t span = static_cast<uint64_t>(hi) - static_cast<uint64_t>(lo);
    // Both ends are included: bounds 3 and 7 have span 4, so the offset is drawn modulo 5 and runs
    // from 0 to 4.
    const uint64_t offset = Next63Mod(span + 1);
    RValue_SetReal(&result, static_cast<double>(static_cast<int64_t>(static_cast<uint64_t>(lo) + offset)));
}

void F_RandomSetSeed(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // With errors suppressed the error returns and the seed is set all the
    // same; otherwise it throws out of the builtin.
    if (Random_SeedLocked) VM_Error("The random number seed is set to be read-only");
    // The argument is read before the state is replaced, so a throwing reader leaves the old
    // sequence intact.
    Random_Seed(Arg_GetUInt32(argc, args, 0));
    RValue_SetReal(&result, 0.0);
}

void F_RandomGetSeed(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, static_cast<double>(g_RandomState.seed));
}

void F_Randomize(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    if (Random_SeedLocked) VM_Error("The random number seed is set to be read-only");
    // The addition is unsigned because a signed sum past the int64 range would be undefined; here
    // it wraps.
    const int64_t t = static_cast<int64_t>(static_cast<uint64_t>(Timing_Time()) + static_cast<uint64_t>(g_TimingStart));
    const uint32_t seed = Random_Seed(Random_SeedFromTime(t));
    // Returns the chosen seed, so a script can store it and replay the run through
    // random_set_seed.
    RValue_SetReal(&result, static_cast<double>(seed));
}

// ---------------------------------------------------------------------------
// One-argument maths

#define QV_UNARY_REAL(name, expr)                                                  \
    void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args) \
    {                                                                              \
        const double x = ArgReal(argc, args, 0);                                   \
        RValue_SetReal(&result, (expr));                                           \
    }

// Each line expands to a builtin that reads its argument once into `x`, so the expression may use
// `x` repeatedly. The sign of NaN is -1. The fraction keeps the sign of its input: -2.75 gives
// -0.75. Logarithms of zero or negative numbers follow the C library (-infinity, NaN) and raise no
// script error, unlike F_Sqrt. F_Log2 divides two natural logarithms, so its last digit may differ
// from that of a direct base-2 logarithm.
QV_UNARY_REAL(F_Abs, fabs(x))
QV_UNARY_REAL(F_Round, Math_Round(x))
QV_UNARY_REAL(F_Floor, floor(x))
QV_UNARY_REAL(F_Ceil, ceil(x))
QV_UNARY_REAL(F_Sign, (x < 0.0 || std::isnan(x)) ? -1.0 : (x == 0.0 ? 0.0 : 1.0))
QV_UNARY_REAL(F_Frac, x - trunc(x))
QV_UNARY_REAL(F_Sqr, x * x)
QV_UNARY_REAL(F_Exp, exp(x))
QV_UNARY_REAL(F_Ln, log(x))
QV_UNARY_REAL(F_Log2, log(x) / log(2.0))
QV_UNARY_REAL(F_Log10, log10(x))
QV_UNARY_REAL(F_Sin, sin(x))
QV_UNARY_REAL(F_Cos, cos(x))
QV_UNARY_REAL(F_Tan, tan(x))
QV_UNARY_REAL(F_DSin, sin(DegToRad(x)))
QV_UNARY_REAL(F_DCos, cos(DegToRad(x)))
QV_UNARY_REAL(F_DTan, tan(DegToRad(x)))
QV_UNARY_REAL(F_ArcTan, atan(x))
QV_UNARY_REAL(F_DArcTan, RadToDeg(atan(x)))
QV_UNARY_REAL(F_DegToRad, DegToRad(x))
QV_UNARY_REAL(F_RadToDeg, RadToDeg(x))

#undef QV_UNARY_REAL

void F_Sqrt(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double x = ArgReal(argc, args, 0);
    // Written as a negated test so that NaN enters the error branch as well. Values below zero but
    // within the epsilon pass, since they are usually rounding residue.
    if (!(x >= -g_CompareEpsilon)) {
        if (std::isnan(x)) VM_Error("Cannot apply sqrt to NaN");
        else VM_Error("Cannot apply sqrt to negative number.");
        // When VM_Error returns instead of throwing, `result` is left as the caller set it up.
        return;
    }
    // Tolerated negatives become 0 here; sqrt would turn them into NaN. With an epsilon of 1e-11,
    // -1e-12 gives 0.
    RValue_SetReal(&result, sqrt(x > 0.0 ? x : 0.0));
}

namespace {

// arcsin and arccos: inside [-1, 1] within the epsilon the argument is
// clamped; outside (NaN included) the error is reported and no result set.
bool UnitArgument(double x, const char* error, double* clamped)
{
    // With an epsilon of 1e-11, an argument of 1.000000000001 passes and is clamped to 1, where
    // asin would otherwise return NaN. `clamped` is written only on success, so callers must test
    // the return value before using it.
    if (!InUnitRange(x)) {
        VM_Error("%s", error);
        return false;
    }
    *clamped = std::clamp(x, -1.0, 1.0);
    return true;
}

constexpr const char* kArcSinError = "Error in function arcsin().";
constexpr const char* kArcCosError = "Error in function arccos().";

} // namespace

void F_ArcSin(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    double x;
    // Reads the argument in single precision, unlike the other three arc functions here: 0.1
    // arrives as about 0.1000000015, and both the range check and asin see that value.
    if (UnitArgument(static_cast<double>(ArgFloat(argc, args, 0)), kArcSinError, &x))
        RValue_SetReal(&result, asin(x));
}

void F_DArcSin(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    double x;
    if (UnitArgument(ArgReal(argc, args, 0), kArcSinError, &x)) RValue_SetReal(&result, RadToDeg(asin(x)));
}

void F_ArcCos(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    double x;
    if (UnitArgument(ArgReal(argc, args, 0), kArcCosError, &x)) RValue_SetReal(&result, acos(x));
}

void F_DArcCos(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    double x;
    if (UnitArgument(ArgReal(argc, args, 0), kArcCosError, &x)) RValue_SetReal(&result, RadToDeg(acos(x)));
}

// ---------------------------------------------------------------------------
// Other maths

void F_ArcTan2(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The vertical part comes first, as in C. The result lies between -pi and pi.
    const double y = ArgReal(argc, args, 0);
    const double x = ArgReal(argc, args, 1);
    RValue_SetReal(&result, atan2(y, x));
}

void F_DArcTan2(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double y = ArgReal(argc, args, 0);
    const double x = ArgReal(argc, args, 1);
    // Stays between -180 and 180 with the mathematical sense of rotation; F_PointDirection is the
    // one that maps to 0 to 360 with y pointing down.
    RValue_SetReal(&result, RadToDeg(atan2(y, x)));
}

void F_Power(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double base = ArgReal(argc, args, 0);
    const double exponent = ArgReal(argc, args, 1);
    // No checks are made: a negative base with a fractional exponent gives NaN without a script
    // error.
    RValue_SetReal(&result, pow(base, exponent));
}

void F_LogN(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double base = ArgReal(argc, args, 0);
    const double x = ArgReal(argc, args, 1);
    // The base is the first argument: base 2 and x 8 give 3. Base 1 divides by zero, which yields
    // an infinity or NaN and no error.
    RValue_SetReal(&result, log(x) / log(base));
}

void F_Clamp(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double value = ArgReal(argc, args, 0);
    const double lo = ArgReal(argc, args, 1);
    const double hi = ArgReal(argc, args, 2);
    // The lower bound is applied first and the upper one last, so with crossed bounds the upper
    // one wins: clamp(5, 10, 3) goes to 10 and then to 3. A NaN value passes through both
    // comparisons unchanged.
    const double m = lo > value ? lo : value;
    RValue_SetReal(&result, hi < m ? hi : m);
}

void F_Lerp(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double a = ArgReal(argc, args, 0);
    const double b = ArgReal(argc, args, 1);
    const double t = ArgReal(argc, args, 2);
    // t is not limited to [0, 1]: a = 10, b = 20 and t = 1.5 give 25.
    RValue_SetReal(&result, a + (b - a) * t);
}

void F_Min(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc <= 0) {
        RValue_SetReal(&result, 0.0);
        return;
    }
    // Arguments are compared as reals, but the winner is copied as the script passed it, so its
    // kind is not turned into a real.
    RValue_Copy(&result, &args[PickArgument(argc, args, [](double v, double best) { return v < best; })]);
}

void F_Max(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc <= 0) {
        RValue_SetReal(&result, 0.0);
        return;
    }
    RValue_Copy(&result, &args[PickArgument(argc, args, [](double v, double best) { return v > best; })]);
}

void F_Mean(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc <= 0) {
        RValue_SetReal(&result, 0.0);
        return;
    }
    // The real reader has mean's rules exactly: numbers, bools, int32, refs
    // and int64 by value, digit-led text through the script-level number
    // conversion, everything else reported as a wrong kind (QBGR).
    double sum = 0.0;
    for (int32_t i = 0; i < argc; ++i) sum += ArgReal(argc, args, i);
    // argc is above zero here because the empty list has returned already.
    RValue_SetReal(&result, sum / argc);
}

void F_Median(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc <= 0) {
        RValue_SetReal(&result, 0.0);
        return;
    }
    DoubleBuffer buffer(argc);
    double* values = buffer.data();
    if (!values) return; // allocation failure, already reported
    // A reader may throw halfway through; the buffer's destructor then releases any heap block.
    for (int32_t i = 0; i < argc; ++i) values[i] = ArgReal(argc, args, i);
    // NaN has no place in an ascending order; it sorts after every number so
    // the comparison stays a strict weak order.
    std::sort(values, values + argc, [](double a, double b) {
        if (std::isnan(a)) return false;
        if (std::isnan(b)) return true;
        return a < b;
    });
    // No averaging takes place: for an even count this is the upper of the two middle values, so
    // 1, 2, 3, 4 give 3. NaN values sit at the end yet still count, so 1, 2, NaN give 2.
    RValue_SetReal(&result, values[argc / 2]);
}

void F_Choose(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc <= 0) {
        RValue_SetReal(&result, 0.0);
        return;
    }
    // The early return rules out a modulus of zero. An output of 7 with three arguments picks
    // index 1, and the argument is copied with its own kind.
    RValue_Copy(&result, &args[Random_Next() % static_cast<uint32_t>(argc)]);
}

// ---------------------------------------------------------------------------
// Conversions

// The conversions read the argument's payload in place (a bitwise copy,
// no reference taken) and never keep it.

void F_Real(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue v = ArgValue(argc, args, 0);
    RValue_SetReal(&result, RValue_GetReal(&v));
}

void F_Bool(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue v = ArgValue(argc, args, 0);
    RValue_SetBool(&result, RValue_ToBool(&v));
}

void F_Int64(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue v = ArgValue(argc, args, 0);
    // Stored as an int64, the value keeps the digits that a real would lose beyond 2^53.
    RValue_SetInt64(&result, RValue_ToInt64(&v));
}

void F_Ptr(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue v = ArgValue(argc, args, 0);
    void* p = RValue_ToPointer(&v);
    // Clearing the full 64-bit payload first leaves no old bits beside a pointer narrower than
    // that.
    result.v64 = 0;
    result.ptr = p;
    result.flags = 0;
    result.kind = VALUE_PTR;
}

// ---------------------------------------------------------------------------
// Geometry

void F_PointDistance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x1 = ArgFloat(argc, args, 0), y1 = ArgFloat(argc, args, 1);
    const float x2 = ArgFloat(argc, args, 2), y2 = ArgFloat(argc, args, 3);
    const float dx = x2 - x1, dy = y2 - y1;
    // Everything stays in single precision, so the squares overflow to infinity once a difference
    // passes roughly 1.8e19.
    SetFloat(result, sqrtf(dx * dx + dy * dy));
}

void F_PointDistance3D(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x1 = ArgFloat(argc, args, 0), y1 = ArgFloat(argc, args, 1), z1 = ArgFloat(argc, args, 2);
    const float x2 = ArgFloat(argc, args, 3), y2 = ArgFloat(argc, args, 4), z2 = ArgFloat(argc, args, 5);
    const float dx = x2 - x1, dy = y2 - y1, dz = z2 - z1;
    SetFloat(result, sqrtf(dx * dx + dy * dy + dz * dz));
}

void F_DotProduct(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double x1 = ArgReal(argc, args, 0), y1 = ArgReal(argc, args, 1);
    const double x2 = ArgReal(argc, args, 2), y2 = ArgReal(argc, args, 3);
    // Computed in doubles, whereas the normalised version works in floats; the two can therefore
    // disagree in the last digits.
    RValue_SetReal(&result, x1 * x2 + y1 * y2);
}

void F_DotProduct3D(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double x1 = ArgReal(argc, args, 0), y1 = ArgReal(argc, args, 1), z1 = ArgReal(argc, args, 2);
    const double x2 = ArgReal(argc, args, 3), y2 = ArgReal(argc, args, 4), z2 = ArgReal(argc, args, 5);
    RValue_SetReal(&result, x1 * x2 + y1 * y2 + z1 * z2);
}

void F_DotProductNormalised(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x1 = ArgFloat(argc, args, 0), y1 = ArgFloat(argc, args, 1);
    const float x2 = ArgFloat(argc, args, 2), y2 = ArgFloat(argc, args, 3);
    const float dot = x1 * x2 + y1 * y2;
    // Dividing by both lengths leaves the cosine of the angle: (1, 0) and (1, 1) give about
    // 0.7071. A zero-length vector makes this 0 / 0, which is NaN.
    SetFloat(result, dot / (sqrtf(x2 * x2 + y2 * y2) * sqrtf(x1 * x1 + y1 * y1)));
}

void F_DotProduct3DNormalised(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x1 = ArgFloat(argc, args, 0), y1 = ArgFloat(argc, args, 1), z1 = ArgFloat(argc, args, 2);
    const float x2 = ArgFloat(argc, args, 3), y2 = ArgFloat(argc, args, 4), z2 = ArgFloat(argc, args, 5);
    const float dot = x1 * x2 + y1 * y2 + z1 * z2;
    SetFloat(result, dot / (sqrtf(x2 * x2 + y2 * y2 + z2 * z2) * sqrtf(x1 * x1 + y1 * y1 + z1 * z1)));
}

void F_PointDirection(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float x1 = ArgFloat(argc, args, 0), y1 = ArgFloat(argc, args, 1);
    const float x2 = ArgFloat(argc, args, 2), y2 = ArgFloat(argc, args, 3);
    const float dx = x2 - x1, dy = y2 - y1;
    float direction;
    // Vertical directions get exact answers without going through atan2f. Positive dy points down
    // the screen, hence 270, and two identical points give 0.
    if (dx == 0.0f) {
        direction = dy > 0.0f ? 270.0f : (dy < 0.0f ? 90.0f : 0.0f);
    } else {
        // Screen y grows downwards: counter-clockwise degrees flip the sign.
        const float r = atan2f(dy, dx) * 180.0f / kPiF;
        // Maps the range -180 to 180 onto 0 to 360: dx = 1, dy = -1 has r = -45 and gives 45,
        // while dy = 1 has r = 45 and gives 315. Zero belongs to the first case, so pointing right
        // gives 0 and not 360.
        direction = r <= 0.0f ? -r : 360.0f - r;
    }
    SetFloat(result, direction);
}

void F_LengthDirX(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float length = ArgFloat(argc, args, 0);
    const float direction = ArgFloat(argc, args, 1);
    SetFloat(result, SnapToInteger(length * cosf(direction * kPiF / 180.0f)));
}

void F_LengthDirY(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float length = ArgFloat(argc, args, 0);
    const float direction = ArgFloat(argc, args, 1);
    // Negated because screen y grows downwards: length 1 at 90 degrees gives -1, one unit up.
    SetFloat(result, SnapToInteger(-(length * sinf(direction * kPiF / 180.0f))));
}

void F_AngleDifference(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const float a = ArgFloat(argc, args, 0);
    const float b = ArgFloat(argc, args, 1);
    // The shortest signed turn from b to a, in [-180, 180). The inner fmodf limits the difference
    // to within 360 either way, and adding 540 makes it positive, so the outer one cannot return a
    // negative. For a = 10, b = 350: -340 + 540 = 200, then 200 - 180 = 20. Exactly opposite
    // angles give -180.
    SetFloat(result, fmodf(fmodf(a - b, 360.0f) + 540.0f, 360.0f) - 180.0f);
}

void F_MathSetEpsilon(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const double x = ArgReal(argc, args, 0);
    if (!(x >= 0.0 && x < 1.0)) return; // NaN included: silently ignored
    // Zero is replaced by 1e-11, so math_get_epsilon reports that value afterwards. The change
    // reaches the range checks in F_Sqrt and UnitArgument at once.
    g_CompareEpsilon = x == 0.0 ? 1e-11 : x;
}

void F_MathGetEpsilon(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_SetReal(&result, g_CompareEpsilon);
}

// ---------------------------------------------------------------------------
// Registration

namespace {

// Each row holds the script name, the function and its argument count; -1 marks functions that
// loop over or pick from however many arguments arrive. Two spellings of a name share one
// function.
const BuiltinFunction kNumberBuiltins[] = {
    {"random", F_Random, 1},
    {"random_range", F_RandomRange, 2},
    {"irandom", F_IRandom, 1},
    {"irandom_range", F_IRandomRange, 2},
    {"random_set_seed", F_RandomSetSeed, 1},
    {"random_get_seed", F_RandomGetSeed, 0},
    {"randomize", F_Randomize, 0},
    {"randomise", F_Randomize, 0},
    {"abs", F_Abs, 1},
    {"round", F_Round, 1},
    {"floor", F_Floor, 1},
    {"ceil", F_Ceil, 1},
    {"sign", F_Sign, 1},
    {"frac", F_Frac, 1},
    {"sqrt", F_Sqrt, 1},
    {"sqr", F_Sqr, 1},
    {"exp", F_Exp, 1},
    {"ln", F_Ln, 1},
    {"log2", F_Log2, 1},
    {"log10", F_Log10, 1},
    {"sin", F_Sin, 1},
    {"cos", F_Cos, 1},
    {"tan", F_Tan, 1},
    {"arcsin", F_ArcSin, 1},
    {"arccos", F_ArcCos, 1},
    {"arctan", F_ArcTan, 1},
    {"arctan2", F_ArcTan2, 2},
    {"dsin", F_DSin, 1},
    {"dcos", F_DCos, 1},
    {"dtan", F_DTan, 1},
    {"darcsin", F_DArcSin, 1},
    {"darccos", F_DArcCos, 1},
    {"darctan", F_DArcTan, 1},
    {"darctan2", F_DArcTan2, 2},
    {"degtorad", F_DegToRad, 1},
    {"radtodeg", F_RadToDeg, 1},
    {"power", F_Power, 2},
    {"logn", F_LogN, 2},
    {"min", F_Min, -1},
    {"max", F_Max, -1},
    {"mean", F_Mean, -1},
    {"median", F_Median, -1},
    {"choose", F_Choose, -1},
    {"clamp", F_Clamp, 3},
    {"lerp", F_Lerp, 3},
    {"real", F_Real, 1},
    {"bool", F_Bool, 1},
};

const BuiltinFunction kInt64PtrBuiltins[] = {
    {"int64", F_Int64, 1},
    {"ptr", F_Ptr, 1},
};

const BuiltinFunction kGeometryBuiltins[] = {
    {"point_distance", F_PointDistance, 4},
    {"point_direction", F_PointDirection, 4},
    {"lengthdir_x", F_LengthDirX, 2},
    {"lengthdir_y", F_LengthDirY, 2},
    {"point_distance_3d", F_PointDistance3D, 6},
    {"dot_product", F_DotProduct, 4},
    {"dot_product_normalised", F_DotProductNormalised, 4},
    {"dot_product_normalized", F_DotProductNormalised, 4},
    {"dot_product_3d", F_DotProduct3D, 6},
    {"dot_product_3d_normalised", F_DotProduct3DNormalised, 6},
    {"dot_product_3d_normalized", F_DotProduct3DNormalised, 6},
    {"math_set_epsilon", F_MathSetEpsilon, 1},
    {"math_get_epsilon", F_MathGetEpsilon, 0},
    {"angle_difference", F_AngleDifference, 2},
};

// The array length is deduced from the table, so adding a row is enough to register a new builtin.
template <size_t N>
void RegisterAll(const BuiltinFunction (&table)[N])
{
    for (const BuiltinFunction& f : table) Function_Add(f.name, f.impl, f.argCount);
}

} // namespace

// Each of these three registers one table only, so all three must be called for the complete set.
void MathBuiltins_RegisterNumbers() { RegisterAll(kNumberBuiltins); }
void MathBuiltins_RegisterInt64Ptr() { RegisterAll(kInt64PtrBuiltins); }
void MathBuiltins_RegisterGeometry() { RegisterAll(kGeometryBuiltins); }
