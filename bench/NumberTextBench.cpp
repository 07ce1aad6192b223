// Number-to-text conversion against the standard library's shortest form.
#include "Platform/NumberText.h"

#include <benchmark/benchmark.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Both value sets hold exactly this many doubles, and each benchmark wraps its index at the same
// number, so the two must change together.
constexpr size_t kValueCount = 4096;

// Finite non-zero doubles from uniform bit patterns: mostly 16-17 digits.
const std::vector<double>& RandomBitValues()
{
    // Built on the first call, which the benchmarks make before their timed loop; the fixed seed
    // repeats the same values in every run.
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(42);
        std::vector<double> v;
        while (v.size() < kValueCount) {
            const double d = std::bit_cast<double>(rng());
            // Infinities, NaNs and both zeros are dropped and another pattern is drawn, so the set
            // still fills up.
            if (std::isfinite(d) && d != 0)
                v.push_back(d);
        }
        return v;
    }();
    return values;
}

// What scripts mostly print: whole numbers and short decimals.
const std::vector<double>& ScriptLikeValues()
{
    static const std::vector<double> values = [] {
        std::mt19937_64 rng(7);
        std::vector<double> v;
        while (v.size() < kValueCount) {
            const double whole = double(rng() % 100000);
            // A second draw picks the form: 12345 either stays whole or becomes 123.45.
            v.push_back(rng() % 2 ? whole : whole / 100.0);
        }
        return v;
    }();
    return values;
}

const std::vector<double>& Values(int set)
{
    return set == 0 ? RandomBitValues() : ScriptLikeValues();
}

void BM_DoubleToText(benchmark::State& state, int set)
{
    const auto& values = Values(set);
    char buf[kNumberTextSize];
    size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Double_ToText(values[i], buf));
        // Only the return value goes to DoNotOptimize; this makes the compiler treat the text
        // written to buf as used too.
        benchmark::ClobberMemory();
        i = (i + 1) % kValueCount;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_DoubleToText, random_bits, 0);
BENCHMARK_CAPTURE(BM_DoubleToText, script_like, 1);

void BM_ShortestDigits(benchmark::State& state, int set)
{
    const auto& values = Values(set);
    char digits[kShortestDigitsMax + 1];
    int decpt = 0;
    size_t i = 0;
    for (auto _ : state) {
        const uint64_t bits = std::bit_cast<uint64_t>(values[i]);
        const uint32_t biased = uint32_t(bits >> 52) & 0x7FF;
        uint64_t significand = bits & ((uint64_t(1) << 52) - 1);
        // Normal numbers have an implied leading bit that is not stored; subnormals (biased
        // exponent 0) have none.
        if (biased != 0)
            significand |= uint64_t(1) << 52;
        const uint32_t words[2] = {uint32_t(significand), uint32_t(significand >> 32)};
        // The value equals significand * 2^exponent, with the low word first. For 1.0, biased is
        // 1023 and the significand 2^52, giving exponent -52. Subnormals share exponent -1074 with
        // the smallest normals, hence the 1. This splitting is part of the measured time.
        benchmark::DoNotOptimize(Double_ToShortestDigits(int(biased != 0 ? biased : 1) - 1075, words, digits, &decpt));
        benchmark::ClobberMemory();
        i = (i + 1) % kValueCount;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_ShortestDigits, random_bits, 0);
BENCHMARK_CAPTURE(BM_ShortestDigits, script_like, 1);

// Reference: the standard library's shortest round-trip text.
void BM_StdToChars(benchmark::State& state, int set)
{
    const auto& values = Values(set);
    char buf[64];
    size_t i = 0;
    for (auto _ : state) {
        // The shortest form of a double takes at most 24 characters, so buf cannot run out.
        benchmark::DoNotOptimize(std::to_chars(buf, buf + sizeof(buf), values[i]));
        benchmark::ClobberMemory();
        i = (i + 1) % kValueCount;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK_CAPTURE(BM_StdToChars, random_bits, 0);
BENCHMARK_CAPTURE(BM_StdToChars, script_like, 1);

} // namespace

BENCHMARK_MAIN();
