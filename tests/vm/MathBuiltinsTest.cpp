/*
 * Tests the random, maths, geometry and conversion builtins by calling them through the function
 * registry, as a running program would. The fixture registers the three groups afresh, installs a
 * hook that records error reports, and restores the shared epsilon and random state afterwards.
 * Call looks up a builtin and runs it, CallReal also checks that the result is a real, and Message
 * hands over the report recorded since it was last asked. Random results are compared with a
 * separate reference generator that must be seeded alike and stepped once for every draw the
 * engine makes, or all later comparisons drift apart.
 */
#include "vm/MathBuiltins.h"

#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/VMExec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// The generator as the program starts, taken before any test can draw.
const RandomState kStartState = g_RandomState;

// ---------------------------------------------------------------------------
// Reference generator, written from the published WELL512a (state of 16
// words, state_i, macros for the matrix terms) and the seeding recurrence,
// independently of the engine's code.

namespace well {

// The reference keeps its own state, apart from g_RandomState, so the order in which an assertion
// evaluates its two sides does not matter.
unsigned int STATE[16];
unsigned int state_i;

// The shift is passed signed: a negative t means a left shift by its size, so MAT0NEG(-16, v) is v
// ^ (v << 16). Arguments are not parenthesised, so pass only plain names or indexed words.
#define MAT0POS(t, v) (v ^ (v >> t))
#define MAT0NEG(t, v) (v ^ (v << (-(t))))
#define MAT3NEG(t, v) (v << (-(t)))
#define MAT4NEG(t, b, v) (v ^ ((v << (-(t))) & b))
// These names are slots relative to state_i, wrapped to 16 words. V0 and newV1 are the same slot,
// as are VRm1 and newV0 (adding 15 is stepping back by one), so the old values must be read before
// the new ones are stored.
#define V0 STATE[state_i]
#define VM1 STATE[(state_i + 13) & 0x0000000fU]
#define VM2 STATE[(state_i + 9) & 0x0000000fU]
#define VRm1 STATE[(state_i + 15) & 0x0000000fU]
#define newV0 STATE[(state_i + 15) & 0x0000000fU]
#define newV1 STATE[state_i]

unsigned int Next()
{
    unsigned int z0, z1, z2;
    // Saved first, because this slot is overwritten by newV0 below.
    z0 = VRm1;
    z1 = MAT0NEG(-16, V0) ^ MAT0NEG(-15, VM1);
    z2 = MAT0POS(11, VM2);
    newV1 = z1 ^ z2;
    // Uses the newV1 stored just above, not the old V0 that lay in the same slot.
    newV0 = MAT0NEG(-2, z0) ^ MAT0NEG(-18, z1) ^ MAT3NEG(-28, z2) ^ MAT4NEG(-5, 0xda442d24U, newV1);
    // Steps one slot back, so the word returned is the newV0 just written. From index 0 the first
    // draw moves to 15.
    state_i = (state_i + 15) & 0x0000000fU;
    return STATE[state_i];
}

#undef MAT0POS
#undef MAT0NEG
#undef MAT3NEG
#undef MAT4NEG
#undef V0
#undef VM1
#undef VM2
#undef VRm1
#undef newV0
#undef newV1

// Seeding: x(k+1) = floor(((x(k) * 214013 + 2531011) mod 2^32) / 65536).
void Seed(unsigned int seed)
{
    unsigned long long x = seed;
    for (int k = 0; k < 16; ++k) {
        // The product stays below 2^50, so 64 bits hold it and the modulus does the 32-bit wrap.
        // The shifted value itself feeds the next round: seed 0 gives 2531011 / 65536 = 38, then
        // (38 * 214013 + 2531011) / 65536 = 162. Every word is therefore below 65536.
        x = ((x * 214013ull + 2531011ull) % 4294967296ull) / 65536ull;
        STATE[k] = static_cast<unsigned int>(x);
    }
    state_i = 0;
}

} // namespace well

// ---------------------------------------------------------------------------
// Calling builtins through the registry, with every report recorded.

std::vector<std::string> g_messages;
// Returns normally, so the builtin carries on after its report; tests can then see what result it
// leaves.
void RecordMessage(const VMErrorReport& r) { g_messages.emplace_back(r.message); }
struct ThrownError {};
// Records like RecordMessage but unwinds out of the builtin, to show what has not happened yet
// when the error is raised.
void ThrowMessage(const VMErrorReport& r)
{
    g_messages.emplace_back(r.message);
    throw ThrownError{};
}
bool OnMainThread() { return true; }

RValue Real(double d) { return RValue_MakeReal(d); }
RValue Int64(int64_t i) { return RValue_MakeInt64(i); }
RValue Int32(int32_t i) { return RValue_MakeInt32(i); }
RValue Bool(bool b) { return RValue_MakeBool(b); }
RValue Undefined()
{
    RValue v;
    RValue_SetUndefined(&v);
    return v;
}
RValue Str(const char* text)
{
    RValue v;
    // The value is made undefined before the string is set, so RValue_InitString does not meet
    // indeterminate contents. The string reference passes to the caller, normally into an Args
    // list that frees it.
    RValue_SetUndefined(&v);
    RValue_InitString(&v, text);
    return v;
}

// Argument lists own their values (strings are released at the end).
struct Args {
    std::vector<RValue> values;
    Args(std::initializer_list<RValue> list) : values(list) {}
    // The destructor frees every value in the list, so a copied list would release the same
    // strings a second time.
    Args(const Args&) = delete;
    ~Args()
    {
        for (RValue& v : values) RValue_Free(&v);
    }
};

constexpr double kPi = 3.141592653589793;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

class MathBuiltinsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Starts from an empty registry, so the ids and the total count depend only on the three
        // calls below and their order.
        Function_FreeAll();
        MathBuiltins_RegisterNumbers();
        MathBuiltins_RegisterInt64Ptr();
        MathBuiltins_RegisterGeometry();
        g_messages.clear();
        VM_SetErrorThrowHook(RecordMessage, OnMainThread);
        g_VariableNameTablesExist = true;
        // The tests change these two globals freely; without the saved copies a new epsilon or
        // seed would leak into later tests.
        savedEpsilon_ = g_CompareEpsilon;
        savedState_ = g_RandomState;
    }
    void TearDown() override
    {
        // Hooks and flags are put back here rather than in the tests, so a test that stops at a
        // failed ASSERT leaves nothing switched on.
        VM_SetErrorThrowHook(nullptr, nullptr);
        g_VariableNameTablesExist = false;
        g_ErrorsSuppressed = false;
        g_ErrorWhileSuppressed = false;
        Random_SeedLocked = false;
        g_CompareEpsilon = savedEpsilon_;
        g_RandomState = savedState_;
        Function_FreeAll();
    }

    // Runs the named builtin as the interpreter would: the running entry set
    // around the call, the result starting undefined.
    static RValue Call(const char* name, Args& args)
    {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        BuiltinFunction* entry = Function_GetBuiltin(id);
        RValue result = Undefined();
        // EXPECT_TRUE does not stop the test, so an entry that was not found ends here with an
        // undefined result instead of a call through null.
        if (!entry) return result;
        // Restored also when the builtin ends by throwing.
        struct Running {
            // Captured when the guard is constructed, which has to be before the assignment below
            // replaces the running entry.
            BuiltinFunction* saved = g_RunningBuiltin;
            ~Running() { g_RunningBuiltin = saved; }
        } running;
        g_RunningBuiltin = entry;
        entry->impl(result, nullptr, nullptr, static_cast<int32_t>(args.values.size()), args.values.data());
        return result;
    }
    // Lets a braced list be written at the call. The named parameter is an lvalue, so this
    // forwards to the overload above and does not call itself.
    static RValue Call(const char* name, Args&& args) { return Call(name, args); }
    static double CallReal(const char* name, Args&& args)
    {
        RValue r = Call(name, args);
        // A wrong kind fails the test but the payload is still returned. Builtins that may hand
        // back a string go through Call, since nothing here would free it.
        EXPECT_EQ(RValue_GetKind(&r), VALUE_REAL) << name;
        return r.real;
    }
    // The one message reported since the last call ("" when none).
    static std::string Message()
    {
        // "<several>" matches no expected text, so a builtin that reports twice fails the check.
        // Asked once at the end of a test, an empty answer covers every call since the last query.
        std::string m = g_messages.size() == 1 ? g_messages[0] : g_messages.empty() ? "" : "<several>";
        g_messages.clear();
        return m;
    }

private:
    double savedEpsilon_ = 0;
    RandomState savedState_{};
};

bool SameDouble(double a, double b)
{
    // NaN never equals itself, so two NaNs are matched explicitly; signbit below tells 0.0 from
    // -0.0, which == does not.
    if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

} // namespace

// ---------------------------------------------------------------------------
// Generator

TEST_F(MathBuiltinsTest, StartStateIsSeedZero)
{
    const uint32_t expected[16] = {38, 162, 567, 1890, 6210, 20317, 849, 2811,
                                   9218, 30140, 32927, 42028, 6212, 20324, 872, 2886};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(kStartState.words[i], expected[i]) << i;
    EXPECT_EQ(kStartState.index, 0u);
    EXPECT_EQ(kStartState.seed, 0u);

    // Earlier tests may have drawn, so the captured start state is put back. Matching 100 draws
    // against a reference seeded with 0 shows that the start state behaves exactly as if it had
    // been seeded.
    g_RandomState = kStartState;
    EXPECT_EQ(CallReal("random_get_seed", {}), 0.0);
    well::Seed(0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(Random_Next(), well::Next()) << "draw " << i;
}

TEST_F(MathBuiltinsTest, FirstOutputsAfterSeedsArePinned)
{
    // Fixed numbers complement the comparison with the reference generator: a mistake made alike
    // in both implementations would pass there but fail here.
    struct Case {
        uint32_t seed;
        uint32_t words0_3[4];
        uint32_t outputs[6];
    } cases[] = {
        {0, {38, 162, 567, 1890}, {0xcf0c5fec, 0xe6e40fce, 0x4d8d590e, 0xee447205, 0x8ca676e8, 0x53ea9f82}},
        {12345, {40352, 739, 2451, 8042}, {0x9f2e1bc8, 0xea6d9b00, 0x3610b680, 0x57740f7f, 0x855f164b, 0x7c933449}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seed);
        EXPECT_EQ(Random_Seed(c.seed), c.seed);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g_RandomState.words[i], c.words0_3[i]);
        for (uint32_t expected : c.outputs) EXPECT_EQ(Random_Next(), expected);
    }
}

TEST_F(MathBuiltinsTest, GeneratorMatchesPublishedWell512a)
{
    // The large seeds exercise the 32-bit wrap. 0xFFFFFFFF acts as -1, so its first word is
    // (2531011 - 214013) / 65536 = 35.
    for (uint32_t seed : {0u, 1u, 12345u, 0x7FFFFFFFu, 0xFFFFFFFFu, 2531011u}) {
        SCOPED_TRACE(seed);
        Random_Seed(seed);
        well::Seed(seed);
        for (int i = 0; i < 16; ++i) {
            ASSERT_EQ(g_RandomState.words[i], well::STATE[i]);
            EXPECT_LT(g_RandomState.words[i], 65536u);
        }
        EXPECT_EQ(g_RandomState.index, 0u);
        EXPECT_EQ(g_RandomState.seed, seed);
        for (int i = 0; i < 5000; ++i) ASSERT_EQ(Random_Next(), well::Next()) << "draw " << i;
        // The index steps down once per draw: 5000 is 312 full turns and 8 more steps, so both
        // generators end at 8.
        EXPECT_EQ(g_RandomState.index, well::state_i);
    }
}

TEST_F(MathBuiltinsTest, RandomBuiltinsDrawFromTheGenerator)
{
    EXPECT_EQ(CallReal("random_set_seed", {Real(777)}), 0.0);
    EXPECT_EQ(CallReal("random_get_seed", {}), 777.0);
    well::Seed(777);

    // random(n) = next x 2^-32 x n; random_range in either order.
    EXPECT_EQ(CallReal("random", {Real(10)}), well::Next() * std::ldexp(1.0, -32) * 10);
    // The lower bound is added to a draw scaled by the distance of 10, so swapping the bounds on
    // the next line changes nothing but the draw used.
    EXPECT_EQ(CallReal("random_range", {Real(5), Real(15)}), 5 + well::Next() * std::ldexp(1.0, -32) * 10);
    EXPECT_EQ(CallReal("random_range", {Real(15), Real(5)}), 5 + well::Next() * std::ldexp(1.0, -32) * 10);
    EXPECT_EQ(CallReal("random_range", {Real(10), Real(10)}), 10.0);
    // Equal bounds still use up one draw, so the reference has to skip one as well.
    well::Next();

    // Integers: two draws, low word first, top bit off, then the modulus.
    const auto draw63 = [] {
        // Two separate statements fix the order of the draws; inside one expression the compiler
        // could take the high word first.
        const uint64_t lo = well::Next();
        const uint64_t hi = well::Next();
        return ((hi << 32) | lo) & 0x7FFFFFFFFFFFFFFFull;
    };
    // The limit is included, hence the modulus 101 for 100. A negative limit mirrors this: -3
    // takes the draw modulo 4 and negates it, giving -3 to 0.
    EXPECT_EQ(CallReal("irandom", {Real(100)}), double(draw63() % 101));
    EXPECT_EQ(CallReal("irandom", {Real(-3)}), -double(draw63() % 4));
    EXPECT_EQ(CallReal("irandom", {Real(0)}), 0.0);
    // irandom(0) can only return 0, yet it takes its two draws like any other call.
    draw63();
    // The bounds are put in order first: 5 and 2 span the four values 2 to 5, and on the next line
    // -10 to 7 spans 18.
    EXPECT_EQ(CallReal("irandom_range", {Real(5), Real(2)}), 2 + double(draw63() % 4));
    EXPECT_EQ(CallReal("irandom_range", {Int64(-10), Str("7")}), -10 + double(draw63() % 18));
    // The helper itself excludes its limit, so -7 uses the modulus 7 and gives -6 to 0.
    EXPECT_EQ(Random_Int64Mod(-7), -int64_t(draw63() % 7));
    EXPECT_EQ(Random_Real(3.0), well::Next() * std::ldexp(1.0, -32) * 3.0);

    // choose: argument at next mod count, copied with its kind.
    const uint32_t pick = well::Next() % 3;
    RValue chosen = Call("choose", {Str("a"), Int64(2), Bool(true)});
    EXPECT_EQ(RValue_GetKind(&chosen), pick == 0 ? VALUE_STRING : pick == 1 ? VALUE_INT64 : VALUE_BOOL);
    RValue_Free(&chosen);
    // With no arguments choose returns 0 and draws nothing; no reference step is made here, and
    // the loop below would fail if one were needed.
    EXPECT_EQ(CallReal("choose", {}), 0.0);

    // A draw too many or too few in any call above would shift the sequences against each other
    // and show up here.
    for (int i = 0; i < 200; ++i) ASSERT_EQ(Random_Next(), well::Next());
    EXPECT_EQ(Message(), "");
}

TEST_F(MathBuiltinsTest, IntegerRangesHoldAtTheEndsOfInt64)
{
    Random_Seed(99);
    for (int i = 0; i < 300; ++i) {
        const double a = CallReal("irandom", {Real(-3)});
        ASSERT_TRUE(a >= -3 && a <= 0) << a;
        const double b = CallReal("irandom_range", {Real(5), Real(2)});
        ASSERT_TRUE(b >= 2 && b <= 5) << b;
        // Spans and bounds that do not fit one more step in signed 64 bits.
        const double c = CallReal("irandom", {Int64(INT64_MAX)});
        ASSERT_GE(c, 0.0);
        const double d = CallReal("irandom", {Int64(INT64_MIN)});
        ASSERT_LE(d, 0.0);
        // The range holds 2^64 values, a count that wraps to 0 in 64 bits and cannot serve as a
        // modulus. The limits are slightly wider than 2^63, about 9.22e18, because the result is a
        // double.
        const double e = CallReal("irandom_range", {Int64(INT64_MIN), Int64(INT64_MAX)});
        ASSERT_TRUE(e >= -9.3e18 && e <= 9.3e18);
        // The size of INT64_MIN has no signed 64-bit counterpart, so it cannot simply be negated
        // to get the modulus.
        const int64_t f = Random_Int64Mod(INT64_MIN);
        ASSERT_LE(f, 0);
    }
    // The same seed gives the same numbers.
    Random_Seed(4242);
    std::vector<double> first;
    for (int i = 0; i < 20; ++i) first.push_back(CallReal("irandom_range", {Real(-50), Real(50)}));
    Random_Seed(4242);
    // Seeding resets the words and the index, so the sequence repeats from its first draw however
    // many were made before.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(CallReal("irandom_range", {Real(-50), Real(50)}), first[i]);
}

TEST_F(MathBuiltinsTest, RandomizeSeedsFromTheClock)
{
    struct Case {
        int64_t t;
        uint32_t seed;
    } cases[] = {{0, 0}, {1, 0x10001}, {-1, 1}, {0x123456789ABCDEF0, 0x7201afd4}, {1700000000123456, 0x3a663444}};
    for (const Case& c : cases) EXPECT_EQ(Random_SeedFromTime(c.t), c.seed) << c.t;

    // The clock has to be started before it is read, because readings are relative to
    // g_TimingStart.
    Timing_Init();
    const int64_t before = Timing_Time();
    const double seed = CallReal("randomise", {});
    const int64_t after = Timing_Time();
    EXPECT_GE(after, before);
    EXPECT_EQ(CallReal("random_get_seed", {}), seed);
    // The chosen seed is one the clock gave between the two readings.
    bool fromClock = false;
    // The exact reading used inside the builtin is unknown, so every value from before to after is
    // tried. The start offset is added back because the seed comes from the absolute time.
    for (int64_t t = before; t <= after && !fromClock; ++t)
        fromClock = Random_SeedFromTime(t + g_TimingStart) == static_cast<uint32_t>(seed);
    EXPECT_TRUE(fromClock);
    // Shows that the returned seed went through the normal seeding, not merely into the seed
    // field.
    well::Seed(static_cast<uint32_t>(seed));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(g_RandomState.words[i], well::STATE[i]);
    EXPECT_EQ(g_RandomState.index, 0u);
}

TEST_F(MathBuiltinsTest, LockedSeedIsReadOnly)
{
    Random_Seed(5);
    const RandomState before = g_RandomState;
    Random_SeedLocked = true;

    // Thrown: the builtin ends there and the state stays.
    VM_SetErrorThrowHook(ThrowMessage, OnMainThread);
    for (const char* name : {"random_set_seed", "randomize", "randomise"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(Call(name, {Real(123)}), ThrownError);
        EXPECT_EQ(Message(), "The random number seed is set to be read-only");
        // Compares the whole state, so a change to the words, the index or the stored seed would
        // be noticed.
        EXPECT_EQ(std::memcmp(&g_RandomState, &before, sizeof before), 0);
    }

    // Suppressed: the error is noted and the seed is set all the same.
    g_ErrorsSuppressed = true;
    EXPECT_EQ(CallReal("random_set_seed", {Real(123)}), 0.0);
    EXPECT_TRUE(g_ErrorWhileSuppressed);
    EXPECT_EQ(g_RandomState.seed, 123u);
    g_ErrorsSuppressed = false;

    Random_SeedLocked = false;
    VM_SetErrorThrowHook(RecordMessage, OnMainThread);
    EXPECT_EQ(CallReal("random_set_seed", {Real(9)}), 0.0);
    // Also shows that the suppressed report never reached the hook, as nothing has emptied the
    // messages since the loop.
    EXPECT_EQ(Message(), "");
    EXPECT_EQ(g_RandomState.seed, 9u);
}

// ---------------------------------------------------------------------------
// Maths

TEST_F(MathBuiltinsTest, NumericResultsTable)
{
    // Ties in round go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. 4503599627370497 is
    // 2^52 + 1, where adding a half and flooring would give the next integer. Arguments of sqrt,
    // arcsin and arccos that leave the domain by no more than the epsilon are pulled back to its
    // edge, so sqrt(-0.00001) is 0 while a larger overshoot is an error tested further down.
    struct Case {
        const char* name;
        // Every argument is passed as a real, and an empty list calls the builtin with none. An
        // even count makes median take the upper middle value: 5, 1, 3, 2 sorts to 1, 2, 3, 5 and
        // index 2 holds 3.
        std::vector<double> args;
        // Directions are in degrees with y growing downwards, so a point 10 below lies at 270.
        // angle_difference wraps into -180 up to but not including 180: 10 - 350 = -340 becomes
        // 20, and 180 - 0 becomes -180. logn takes the base first, and its quotient of logarithms
        // falls just short of 3.
        double expected;
        double tolerance; // 0: the same double, sign of zero included
    } cases[] = {
        {"round", {2.5}, 2, 0},
        {"round", {3.5}, 4, 0},
        {"round", {-2.5}, -2, 0},
        {"round", {-0.5}, 0.0, 0}, // a positive zero
        {"round", {0.5}, 0, 0},
        {"round", {1.5}, 2, 0},
        {"round", {2.4999999999999996}, 2, 0},
        {"round", {-2.6}, -3, 0},
        {"round", {4503599627370497.0}, 4503599627370497.0, 0},
        {"round", {-9223372036854775808.0}, -9223372036854775808.0, 0},
        {"round", {1e300}, 1e300, 0},
        {"round", {kInf}, kInf, 0},
        {"round", {-kInf}, -kInf, 0},
        {"round", {kNaN}, kNaN, 0},
        {"abs", {-0.0}, 0.0, 0},
        {"abs", {-3.25}, 3.25, 0},
        {"floor", {-1.5}, -2, 0},
        {"ceil", {-1.5}, -1, 0},
        {"sign", {kNaN}, -1, 0},
        {"sign", {-0.0}, 0, 0},
        {"sign", {-3}, -1, 0},
        {"sign", {1e-300}, 1, 0},
        {"frac", {-2.75}, -0.75, 0},
        {"frac", {2.25}, 0.25, 0},
        {"sqrt", {16}, 4, 0},
        {"sqrt", {-0.000001}, 0, 0},
        {"sqrt", {-0.00001}, 0, 0}, // exactly at -epsilon
        {"sqr", {-3}, 9, 0},
        {"exp", {1}, 2.718281828459045, 0},
        {"ln", {1}, 0, 0},
        {"log2", {8}, 3, 0},
        {"log10", {1000}, 3, 0},
        {"logn", {10, 1000}, 2.9999999999999996, 0},
        {"power", {2, 10}, 1024, 0},
        {"power", {-8, 1.0 / 3}, kNaN, 0},
        {"sin", {kPi / 2}, 1, 0},
        {"cos", {0}, 1, 0},
        {"tan", {kPi / 4}, 1, 1e-15},
        {"dsin", {30}, 0.49999999999999994, 0},
        {"dcos", {60}, 0.5, 1e-15},
        {"dtan", {45}, 1, 1e-15},
        {"arcsin", {1.000001}, kPi / 2, 0},
        {"arcsin", {-0.5}, -kPi / 6, 1e-15},
        {"darcsin", {-1.000005}, -90, 0},
        {"arccos", {-1.000001}, kPi, 0},
        {"darccos", {0.5}, 60, 1e-12},
        {"arctan", {1}, kPi / 4, 0},
        {"darctan", {1}, 45, 0},
        {"arctan2", {1, 0}, kPi / 2, 0}, // y first
        {"arctan2", {0, -1}, kPi, 0},
        {"darctan2", {1, 1}, 45, 0},
        {"darctan2", {-1, 0}, -90, 0},
        {"degtorad", {180}, kPi, 0},
        {"radtodeg", {kPi}, 180, 0},
        {"clamp", {5, 0, 3}, 3, 0},
        {"clamp", {-1, 0, 3}, 0, 0},
        {"clamp", {2, 0, 3}, 2, 0},
        {"clamp", {2, 3, 0}, 0, 0}, // bounds the wrong way: the upper one wins
        {"lerp", {10, 20, 0.25}, 12.5, 0},
        {"lerp", {10, 20, 2}, 30, 0},
        {"mean", {1, 2, 3, 4}, 2.5, 0},
        {"mean", {}, 0, 0},
        {"median", {5, 1, 3, 2}, 3, 0},
        {"median", {5, 1, 3}, 3, 0},
        {"median", {7}, 7, 0},
        {"median", {}, 0, 0},
        {"median", {kNaN, 1, 2}, 2, 0}, // NaN sorts last
        {"min", {}, 0, 0},
        {"max", {}, 0, 0},
        {"point_distance", {0, 0, 3, 4}, 5, 0},
        {"point_distance_3d", {0, 0, 0, 1, 2, 2}, 3, 0},
        {"dot_product", {1, 2, 3, 4}, 11, 0},
        {"dot_product_3d", {1, 2, 3, 4, 5, 6}, 32, 0},
        {"dot_product_normalised", {1, 0, 0, 1}, 0, 0},
        {"dot_product_normalized", {2, 0, 5, 0}, 1, 0},
        {"dot_product_3d_normalised", {0, 0, 3, 0, 0, -2}, -1, 0},
        {"dot_product_3d_normalized", {1, 1, 0, 1, 0, 0}, 0.70710677, 1e-7},
        {"point_direction", {0, 0, 0, 10}, 270, 0},
        {"point_direction", {0, 0, 0, -10}, 90, 0},
        {"point_direction", {0, 0, 0, 0}, 0, 0},
        {"point_direction", {0, 0, -1, 0}, 180, 0},
        {"point_direction", {0, 0, 5, 0}, -0.0, 0}, // -r for r = 0
        {"point_direction", {0, 0, 1, -1}, 45, 1e-5},
        {"point_direction", {0, 0, 1, 1}, 315, 1e-4},
        {"lengthdir_x", {10, 90}, -0.0, 0}, // the integer part of -4.4e-7
        {"lengthdir_y", {10, 90}, -10, 0},
        {"lengthdir_x", {10.00004, 0}, 10, 0},
        {"lengthdir_x", {9.99996, 0}, double(9.99996f), 0},
        {"lengthdir_x", {-10.00004, 0}, -10, 0},
        {"lengthdir_y", {5, 270}, 5, 1e-6},
        {"lengthdir_x", {2, 60}, 1.0, 1e-6},
        {"angle_difference", {0, 180}, -180, 0},
        {"angle_difference", {180, 0}, -180, 0},
        {"angle_difference", {10, 350}, 20, 0},
        {"angle_difference", {350, 10}, -20, 0},
        {"angle_difference", {720, 0}, 0, 0},
        {"real", {2.5}, 2.5, 0},
        {"math_get_epsilon", {}, 0.00001, 0},
    };
    for (const Case& c : cases) {
        std::string label = std::string(c.name) + "(";
        for (double a : c.args) label += std::to_string(a) + ",";
        SCOPED_TRACE(label + ")");
        // Filled value by value because the count differs per case; the list frees its values at
        // the end of each round.
        Args args{};
        for (double a : c.args) args.values.push_back(Real(a));
        const RValue r = Call(c.name, args);
        ASSERT_EQ(RValue_GetKind(&r), VALUE_REAL);
        if (c.tolerance == 0) EXPECT_TRUE(SameDouble(r.real, c.expected)) << r.real << " vs " << c.expected;
        else EXPECT_NEAR(r.real, c.expected, c.tolerance);
    }
    EXPECT_EQ(Message(), "");
}

TEST_F(MathBuiltinsTest, LengthdirSnapsOnlyBeyondAnInteger)
{
    // Direction 0 gives the length itself (cos 0 = 1, sin 0 = 0): just past
    // an integer, away from zero, it snaps; just short of one it stays.
    for (int n = -5; n <= 5; ++n) {
        // Zero has no side that points away from zero, so it is left out.
        if (n == 0) continue;
        const double away = n > 0 ? 0.00005 : -0.00005;
        SCOPED_TRACE(n);
        // 1.00005 snaps to 1 here, while 0.99995 and 1.0005 in the next two checks stay. The
        // expected values pass through float because the builtin's result has float precision.
        EXPECT_EQ(CallReal("lengthdir_x", {Real(n + away), Real(0)}), double(n));
        EXPECT_EQ(CallReal("lengthdir_x", {Real(n - away), Real(0)}), double(float(n - away)));
        EXPECT_EQ(CallReal("lengthdir_x", {Real(n + 10 * away), Real(0)}), double(float(n + 10 * away)));
    }
}

TEST_F(MathBuiltinsTest, ErrorsOfTheDomainChecks)
{
    struct Case {
        const char* name;
        double arg;
        const char* message;
    } cases[] = {
        {"sqrt", -1, "Cannot apply sqrt to negative number."},
        {"sqrt", -0.0000101, "Cannot apply sqrt to negative number."},
        {"sqrt", kNaN, "Cannot apply sqrt to NaN"},
        {"sqrt", -kInf, "Cannot apply sqrt to negative number."},
        {"arcsin", 2, "Error in function arcsin()."},
        {"arcsin", kNaN, "Error in function arcsin()."},
        {"darcsin", -1.1, "Error in function arcsin()."},
        {"arccos", 2, "Error in function arccos()."},
        {"darccos", kNaN, "Error in function arccos()."},
        {"darccos", 1.0001, "Error in function arccos()."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.arg));
        const RValue r = Call(c.name, {Real(c.arg)});
        EXPECT_EQ(Message(), c.message);
        EXPECT_EQ(RValue_GetKind(&r), VALUE_UNDEFINED); // no result is set
    }
}

TEST_F(MathBuiltinsTest, EpsilonIsTheInterpretersAndBoundsTheDomains)
{
    EXPECT_EQ(CallReal("math_get_epsilon", {}), 0.00001);

    RValue none = Call("math_set_epsilon", {Real(0.25)});
    EXPECT_EQ(RValue_GetKind(&none), VALUE_UNDEFINED); // sets no result
    EXPECT_EQ(g_CompareEpsilon, 0.25);
    // With the epsilon at 0.25 the accepted domains widen to -0.25 and 1.25, so -0.2 is read as 0
    // and 1.2 as 1.
    EXPECT_EQ(CallReal("sqrt", {Real(-0.2)}), 0.0);
    EXPECT_EQ(CallReal("arccos", {Real(1.2)}), 0.0);

    Call("math_set_epsilon", {Real(0)});
    // Zero is accepted but raised to a smallest epsilon of 1e-11.
    EXPECT_EQ(g_CompareEpsilon, 1e-11);
    EXPECT_EQ(CallReal("math_get_epsilon", {}), 1e-11);
    // This argument gives 0 under the default epsilon, as the results table shows; the smaller
    // epsilon now turns it into an error.
    Call("sqrt", {Real(-0.000001)});
    EXPECT_EQ(Message(), "Cannot apply sqrt to negative number.");
    Call("arcsin", {Real(1.000001)}); // read as a float: 1.00000095
    EXPECT_EQ(Message(), "Error in function arcsin().");

    // Values of 1 and above, negative ones and NaN leave the setting alone without a report; 0.999
    // below is still accepted.
    for (double ignored : {1.0, -0.5, kNaN, 3.0, -0.0000001}) {
        Call("math_set_epsilon", {Real(ignored)});
        EXPECT_EQ(g_CompareEpsilon, 1e-11) << ignored;
    }
    Call("math_set_epsilon", {Real(0.999)});
    EXPECT_EQ(g_CompareEpsilon, 0.999);
    EXPECT_EQ(Message(), "");
}

TEST_F(MathBuiltinsTest, MinAndMaxReturnACopyOfTheWinningArgument)
{
    // The earliest of equal values wins and keeps its kind.
    RValue r = Call("min", {Real(3), Int64(1), Real(1)});
    // The Int64 1 comes before the real 1, so an equal later value does not replace it.
    EXPECT_EQ(RValue_GetKind(&r), VALUE_INT64);
    EXPECT_EQ(r.v64, 1);
    r = Call("min", {Int64(5), Real(4.5)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_REAL);
    EXPECT_EQ(r.real, 4.5);
    r = Call("max", {Int32(7), Bool(true), Real(7)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_INT32);
    EXPECT_EQ(r.v32, 7);
    r = Call("max", {Real(-1), Real(-3)});
    EXPECT_EQ(r.real, -1.0);

    // A digit-led string competes by its value and comes back as a string,
    // its record shared with the argument.
    {
        Args args{Real(10), Str("2")};
        RValue s = Call("min", args);
        ASSERT_EQ(RValue_GetKind(&s), VALUE_STRING);
        EXPECT_STREQ(RValue_StringText(&s), "2");
        EXPECT_EQ(s.str, args.values[1].str);
        // One reference belongs to the argument list and one to the result, so the result has to
        // be freed separately.
        EXPECT_EQ(s.str->count, 2);
        RValue_Free(&s);
    }
    EXPECT_EQ(Message(), "");

    r = Call("max", {Real(1), Str("x")});
    EXPECT_EQ(Message(), "max argument 2 incorrect type (string) expecting a Number (QBGR)");
    // The recording hook returns, so max goes on after the report and still yields its first
    // argument.
    EXPECT_EQ(r.real, 1.0);
}

TEST_F(MathBuiltinsTest, MeanReadsNumbersDigitTextAndRejectsTheRest)
{
    EXPECT_EQ(CallReal("mean", {Real(1), Str("2")}), 1.5);
    EXPECT_EQ(CallReal("mean", {Bool(true), Int32(2), Int64(6)}), 3.0);
    {
        RValue ref;
        RValue_SetRef(&ref, REFTAG_SPRITE, 8);
        // A reference counts by its index and hex text by its value: (8 + 16) / 2 = 12.
        EXPECT_EQ(CallReal("mean", {ref, Str("0x10")}), 12.0);
    }
    EXPECT_EQ(Message(), "");

    struct Case {
        RValue bad;
        const char* kind;
    } cases[] = {{Str("x"), "string"}, {Str(" 1"), "string"}, {Undefined(), "undefined"}};
    // Text must begin with the number itself, which is why " 1" with its leading space is refused
    // like "x".
    for (const Case& c : cases) {
        Args args{Real(1), c.bad};
        Call("mean", args);
        EXPECT_EQ(Message(), std::string("mean argument 2 incorrect type (") + c.kind + ") expecting a Number (QBGR)");
    }
}

TEST_F(MathBuiltinsTest, MedianOfManyArgumentsWithNaNs)
{
    // More arguments than the stack buffer holds, NaNs among them: the sort
    // stays within its range and the NaNs go last.
    Args args{};
    // Comparing NaN with a plain less-than gives the sort no consistent order, which could carry
    // it outside the array; 200 values with 67 NaNs would bring that out.
    for (int i = 0; i < 200; ++i) args.values.push_back(Real(i % 3 == 0 ? kNaN : double(200 - i)));
    const RValue r = Call("median", args);
    // 133 numbers (2..199 without multiples of 3 shifted), then 67 NaNs: the
    // element at 100 is the 101st smallest number.
    std::vector<double> numbers;
    for (int i = 0; i < 200; ++i)
        if (i % 3 != 0) numbers.push_back(200 - i);
    std::sort(numbers.begin(), numbers.end());
    // The middle is taken over all 200 arguments, NaNs included, so it is index 100, whose value
    // is 151. Leaving the NaNs out would give index 66 and the value 100.
    EXPECT_EQ(r.real, numbers[100]);
}

TEST_F(MathBuiltinsTest, ConversionsKeepTheirKinds)
{
    RValue r = Call("real", {Str("12.5")});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_REAL);
    EXPECT_EQ(r.real, 12.5);
    r = Call("real", {Int64(-4)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_REAL);
    EXPECT_EQ(r.real, -4.0);
    r = Call("real", {Bool(true)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_REAL);
    EXPECT_EQ(r.real, 1.0);

    r = Call("bool", {Real(0.7)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_BOOL);
    // A bool keeps its truth value in the real field as 1.0 or 0.0. The argument is not merely
    // tested against zero: 0.7 is true but 0.4 is false.
    EXPECT_EQ(r.real, 1.0);
    r = Call("bool", {Real(0.4)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_BOOL);
    EXPECT_EQ(r.real, 0.0);

    r = Call("int64", {Real(-3.7)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_INT64);
    // The fraction is dropped towards zero; flooring or rounding would give -4.
    EXPECT_EQ(r.v64, -3);
    r = Call("int64", {Int32(-5)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_INT64);
    EXPECT_EQ(r.v64, -5);

    r = Call("ptr", {Int64(0x1234)});
    EXPECT_EQ(RValue_GetKind(&r), VALUE_PTR);
    // The address is only compared, never read through.
    EXPECT_EQ(r.ptr, reinterpret_cast<void*>(0x1234));
}

TEST_F(MathBuiltinsTest, ArgumentsOfTheWrongKindAreReportedByTheReaders)
{
    Call("point_distance", {Real(0), Real(0), Undefined(), Real(0)});
    // Messages number arguments from 1, so index 2 is reported as argument 3. The ending after
    // "Number" depends on the reader the builtin uses, so changing the reader changes the text.
    EXPECT_EQ(Message(), "point_distance argument 3 incorrect type (undefined) expecting a Number (QBGF)");
    Call("irandom", {Undefined()});
    EXPECT_EQ(Message(), "irandom argument 1 incorrect type (undefined) expecting a Number");
    Call("random_set_seed", {Str("x")});
    EXPECT_EQ(Message(), "random_set_seed argument 1 incorrect type (string) expecting a Number (QBGU32)");
    Call("darcsin", {Undefined()});
    EXPECT_EQ(Message(), "darcsin argument 1 incorrect type (undefined) expecting a Number (QBGR)");
}

TEST_F(MathBuiltinsTest, RegistrationOrderAndCounts)
{
    struct Entry {
        const char* name;
        // -1 marks a builtin that takes any number of arguments, such as min or choose.
        int32_t count;
    };
    // InitMathFunctions' list with the string builtins taken out; the three
    // groups are registered back to back here.
    const Entry expected[] = {
        {"random", 1}, {"random_range", 2}, {"irandom", 1}, {"irandom_range", 2}, {"random_set_seed", 1},
        {"random_get_seed", 0}, {"randomize", 0}, {"randomise", 0}, {"abs", 1}, {"round", 1}, {"floor", 1},
        {"ceil", 1}, {"sign", 1}, {"frac", 1}, {"sqrt", 1}, {"sqr", 1}, {"exp", 1}, {"ln", 1}, {"log2", 1},
        {"log10", 1}, {"sin", 1}, {"cos", 1}, {"tan", 1}, {"arcsin", 1}, {"arccos", 1}, {"arctan", 1},
        {"arctan2", 2}, {"dsin", 1}, {"dcos", 1}, {"dtan", 1}, {"darcsin", 1}, {"darccos", 1}, {"darctan", 1},
        {"darctan2", 2}, {"degtorad", 1}, {"radtodeg", 1}, {"power", 2}, {"logn", 2}, {"min", -1}, {"max", -1},
        {"mean", -1}, {"median", -1}, {"choose", -1}, {"clamp", 3}, {"lerp", 3}, {"real", 1}, {"bool", 1},
        // string, @@string@@
        {"int64", 1}, {"ptr", 1},
        // handle_parse .. string_foreach
        {"point_distance", 4}, {"point_direction", 4}, {"lengthdir_x", 2}, {"lengthdir_y", 2},
        {"point_distance_3d", 6}, {"dot_product", 4}, {"dot_product_normalised", 4}, {"dot_product_normalized", 4},
        {"dot_product_3d", 6}, {"dot_product_3d_normalised", 6}, {"dot_product_3d_normalized", 6},
        {"math_set_epsilon", 1}, {"math_get_epsilon", 0}, {"angle_difference", 2},
    };
    const int32_t n = static_cast<int32_t>(std::size(expected));
    // Stops the test on a mismatch, because the loop below would otherwise index past the
    // registered entries.
    ASSERT_EQ(g_BuiltinFunctions.count, n);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_STREQ(g_BuiltinFunctions.entries[i].name, expected[i].name) << i;
        EXPECT_EQ(g_BuiltinFunctions.entries[i].argCount, expected[i].count) << expected[i].name;
    }
    EXPECT_EQ(Function_GetBuiltin(6)->impl, Function_GetBuiltin(7)->impl); // randomize, randomise
    EXPECT_EQ(Message(), "");
}
