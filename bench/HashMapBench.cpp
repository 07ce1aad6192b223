// CHashMap against std::unordered_map: lookups of present keys and building
// a map by inserts, for integer and text keys, at 1k and 1M entries.
#include "Platform/CHashMap.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

using IntMap = CHashMap<int32_t, int32_t, CHashInt32Policy>;
using TextMap = CHashMap<const char*, int32_t, CHashTextPolicy>;

// Each benchmark for the engine's map has a twin for std::unordered_map that does the same work on
// the same keys. IntKeys and TextKeys generate a key set once per size and keep it for the whole
// process, so generation stays outside the timed loops. Find benchmarks fill a map first and then
// time one lookup per iteration, in shuffled order. Insert benchmarks time building and destroying
// a whole map per iteration.
struct IntData {
    std::vector<int32_t> keys;   // insert order
    std::vector<int32_t> lookup; // the same keys, shuffled
};

// Returns the n distinct keys for this size, generating them on the first call. The reference
// stays valid when other sizes are added later, because unordered_map never moves its elements on
// a rehash.
const IntData& IntKeys(size_t n)
{
    static std::unordered_map<size_t, IntData> cache;
    IntData& data = cache[n];
    if (data.keys.empty()) {
        // Seeding from n gives the same keys on every run.
        std::mt19937 rng(static_cast<uint32_t>(n));
        std::unordered_set<int32_t> seen;
        while (data.keys.size() < n) {
            const int32_t key = static_cast<int32_t>(rng());
            // Repeated draws are dropped, so a map built from the keys holds exactly n entries. At
            // a million draws from 32 bits, roughly a hundred repeats are to be expected.
            if (seen.insert(key).second)
                data.keys.push_back(key);
        }
        data.lookup = data.keys;
        // Shuffling keeps lookups from following insertion order, which could flatter a map whose
        // memory layout matches it.
        std::shuffle(data.lookup.begin(), data.lookup.end(), rng);
    }
    return data;
}

// The engine's text map is given pointers into keys, so these strings must not change or move
// while such a map is alive.
struct TextData {
    std::vector<std::string> keys;   // stored in the maps
    std::vector<std::string> lookup; // separate copies, shuffled
};

// Identifier-like names of 6 to 28 characters.
const TextData& TextKeys(size_t n)
{
    // Static storage keeps the strings alive for the whole process, longer than any map that
    // points into them.
    static std::unordered_map<size_t, TextData> cache;
    TextData& data = cache[n];
    if (data.keys.empty()) {
        std::mt19937 rng(static_cast<uint32_t>(n) + 1);
        static const char* const prefixes[] = {"", "obj_", "spr_player_", "global.", "snd_ambient_loop_"};
        char name[64];
        std::unordered_set<std::string> seen;
        while (data.keys.size() < n) {
            // The number is unpadded hex of up to six digits, so 0x2A after "obj_" gives "obj_2a".
            // The longest prefix has 17 characters, which makes 23 at most and fits name easily.
            snprintf(name, sizeof(name), "%s%x", prefixes[rng() % 5], static_cast<unsigned>(rng() & 0xFFFFFF));
            if (seen.insert(name).second)
                data.keys.emplace_back(name);
        }
        // Copying the vector gives each lookup string its own storage, so a find cannot succeed by
        // comparing pointers alone and has to look at the text.
        data.lookup = data.keys;
        std::shuffle(data.lookup.begin(), data.lookup.end(), rng);
    }
    return data;
}

// The map is filled before the loop, so only Find and the index step are timed.
void BM_FindInt_CHashMap(benchmark::State& state)
{
    const IntData& data = IntKeys(static_cast<size_t>(state.range(0)));
    IntMap map;
    for (size_t i = 0; i < data.keys.size(); ++i)
        map.Insert(data.keys[i], static_cast<int32_t>(i));
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        // The result is used without a null check because lookup holds just the keys inserted
        // above.
        sum += map.Find(data.lookup[i])->value;
        // Wraps by comparison, which costs less per iteration than a division by the key count.
        if (++i == data.lookup.size())
            i = 0;
    }
    // Using the sum keeps the compiler from discarding the lookups.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// Keeps the same loop, keys and order as the CHashMap version, so a difference in time comes from
// the map.
void BM_FindInt_StdUnorderedMap(benchmark::State& state)
{
    const IntData& data = IntKeys(static_cast<size_t>(state.range(0)));
    std::unordered_map<int32_t, int32_t> map;
    for (size_t i = 0; i < data.keys.size(); ++i)
        map.emplace(data.keys[i], static_cast<int32_t>(i));
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        sum += map.find(data.lookup[i])->second;
        if (++i == data.lookup.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

void BM_FindText_CHashMap(benchmark::State& state)
{
    const TextData& data = TextKeys(static_cast<size_t>(state.range(0)));
    TextMap map;
    // Each value is the key's index, and the key is a pointer into the cached strings.
    for (size_t i = 0; i < data.keys.size(); ++i)
        map.Insert(data.keys[i].c_str(), static_cast<int32_t>(i));
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        sum += map.Find(data.lookup[i].c_str())->value;
        if (++i == data.lookup.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// The lookup keys are already std::string, so find builds no temporary string inside the timed
// loop.
void BM_FindText_StdUnorderedMap(benchmark::State& state)
{
    const TextData& data = TextKeys(static_cast<size_t>(state.range(0)));
    std::unordered_map<std::string, int32_t> map;
    for (size_t i = 0; i < data.keys.size(); ++i)
        map.emplace(data.keys[i], static_cast<int32_t>(i));
    size_t i = 0;
    int64_t sum = 0;
    for (auto _ : state) {
        sum += map.find(data.lookup[i])->second;
        if (++i == data.lookup.size())
            i = 0;
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}

// Insert benchmarks build a map of n entries from its initial size (growth
// included) and release it; items are the inserts.
void BM_InsertInt_CHashMap(benchmark::State& state)
{
    // Keys are fetched before the loop, so the cost of generating them on first use is not
    // counted.
    const IntData& data = IntKeys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // Declared inside the loop so that every iteration starts from an empty map and pays for
        // its destruction.
        IntMap map;
        for (size_t i = 0; i < data.keys.size(); ++i)
            map.Insert(data.keys[i], static_cast<int32_t>(i));
        benchmark::DoNotOptimize(map.Buckets());
    }
    // One iteration makes range(0) inserts, so the rate is per insert and can be compared between
    // sizes.
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_InsertInt_StdUnorderedMap(benchmark::State& state)
{
    const IntData& data = IntKeys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        std::unordered_map<int32_t, int32_t> map;
        for (size_t i = 0; i < data.keys.size(); ++i)
            map.emplace(data.keys[i], static_cast<int32_t>(i));
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// Text is hashed and compared here but not copied, as only pointers are passed in.
void BM_InsertText_CHashMap(benchmark::State& state)
{
    const TextData& data = TextKeys(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        TextMap map;
        for (size_t i = 0; i < data.keys.size(); ++i)
            map.Insert(data.keys[i].c_str(), static_cast<int32_t>(i));
        benchmark::DoNotOptimize(map.Buckets());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The std map owns copies of its keys, as it must; the engine map stores the
// text pointer.
void BM_InsertText_StdUnorderedMap(benchmark::State& state)
{
    const TextData& data = TextKeys(static_cast<size_t>(state.range(0)));
    // Copying each key into the map, with any allocation that takes, is part of the measured time.
    for (auto _ : state) {
        std::unordered_map<std::string, int32_t> map;
        for (size_t i = 0; i < data.keys.size(); ++i)
            map.emplace(data.keys[i], static_cast<int32_t>(i));
        benchmark::DoNotOptimize(map.size());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

// The argument is the entry count. Both maps of a pair use the same cached key set for it, so the
// first to run pays for generating the keys, outside its loop.
BENCHMARK(BM_FindInt_CHashMap)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_FindInt_StdUnorderedMap)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_FindText_CHashMap)->Arg(1000)->Arg(1000000);
BENCHMARK(BM_FindText_StdUnorderedMap)->Arg(1000)->Arg(1000000);
// An iteration here builds a whole map, hence microseconds rather than the default nanoseconds.
BENCHMARK(BM_InsertInt_CHashMap)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertInt_StdUnorderedMap)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertText_CHashMap)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InsertText_StdUnorderedMap)->Arg(1000)->Arg(1000000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
