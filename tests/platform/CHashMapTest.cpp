/*
 * Exercises CHashMap, an open-addressing table with Robin Hood placement, by checking both the
 * answers it gives and the exact bucket layout behind them. Small policies that choose the home
 * slot let the early cases predict slots, growth points and probe lengths by hand. Later cases
 * cover hashes that mask to zero, colliding texts, record addresses and a failed allocation. Two
 * long random runs then apply the same operations to the map and to a std::unordered_map and
 * compare the results. Callbacks and error reports are collected in globals, which a test clears
 * before it relies on them.
 */
#include "Platform/CHashMap.h"
#include "Platform/ErrorHook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace {

// Test-only policies that place keys where a case needs them.
struct IdentityPolicy {
    // The home slot is the key masked by the capacity, so with 8 buckets key 12 lands in slot 4
    // and with 16 in slot 12.
    static uint32_t Hash(uint32_t key) { return key; }
    static bool Equal(uint32_t a, uint32_t b) { return a == b; }
};

// Key 0xHHLL: home slot HH (for small capacities), LL tells keys apart.
struct HomePolicy {
    // The 0x100 bit keeps the hash nonzero even for home 0, and masking drops it while the
    // capacity is at most 256. Key 0x701 hashes to 0x107, which in 8 buckets is slot 7.
    static uint32_t Hash(uint32_t key) { return (key >> 8) | 0x100; }
    static bool Equal(uint32_t a, uint32_t b) { return a == b; }
};

using IdentityMap = CHashMap<uint32_t, int32_t, IdentityPolicy>;
using HomeMap = CHashMap<uint32_t, int32_t, HomePolicy>;
using IntMap = CHashMap<int32_t, int32_t, CHashInt32Policy>;
using TextMap = CHashMap<const char*, int32_t, CHashTextPolicy>;

TEST(CHashMapTest, GrowsAtTheLoadLimits)
{
    IdentityMap map;
    EXPECT_EQ(map.Capacity(), 8);
    EXPECT_EQ(map.Count(), 0);
    EXPECT_EQ(map.Mask(), 7);
    // The limit is compared with the count before the new entry is added, so a limit of 4 still
    // lets a fifth entry into 8 buckets.
    EXPECT_EQ(map.GrowLimit(), 4);
    EXPECT_EQ(map.EarlyGrowLimit(), 3);

    // Capacity after each insert: the 6th grows to 16 (count 5 > 4), the 11th
    // to 32 (count 10 > 9), the 21st to 64 (count 20 > 19).
    for (uint32_t key = 1; key <= 21; ++key) {
        ASSERT_NE(map.Insert(key, static_cast<int32_t>(key) * 10), nullptr);
        const int32_t expected = key <= 5 ? 8 : key <= 10 ? 16 : key <= 20 ? 32 : 64;
        ASSERT_EQ(map.Capacity(), expected) << "after insert " << key;
        ASSERT_EQ(map.Count(), static_cast<int32_t>(key));
        if (expected == 16) {
            // The expected limits equal 60% and 40% of the capacity rounded down: 16 buckets give
            // 9 and 6, 32 give 19 and 12.
            EXPECT_EQ(map.GrowLimit(), 9);
            EXPECT_EQ(map.EarlyGrowLimit(), 6);
        } else if (expected == 32) {
            EXPECT_EQ(map.GrowLimit(), 19);
            EXPECT_EQ(map.EarlyGrowLimit(), 12);
        }
    }
    EXPECT_EQ(map.Mask(), 63);
    for (uint32_t key = 1; key <= 21; ++key) {
        IdentityMap::Bucket* b = map.Find(key);
        ASSERT_NE(b, nullptr) << key;
        EXPECT_EQ(b->key, key);
        EXPECT_EQ(b->value, static_cast<int32_t>(key) * 10);
    }
    // Key 22 was not inserted. Its home slot in 64 buckets is empty, so the lookup has to end
    // there with null.
    EXPECT_EQ(map.Find(22), nullptr);
}

TEST(CHashMapTest, EarlyLimitAppliesOnceAProbeExceeded16Steps)
{
    // Keys j << 20 share the low 20 hash bits, so they all have one home
    // slot and the n-th insert probes n steps.
    IntMap map;
    // The integer hash multiplies by an odd constant and adds 1. A multiple of 2^20 stays one
    // after the multiplication, so the low 20 bits of each hash are 1 and the home slot is 1 at
    // these capacities.
    auto key = [](int32_t j) { return static_cast<int32_t>(static_cast<uint32_t>(j) << 20); };
    for (int32_t j = 0; j < 18; ++j)
        map.Insert(key(j), j);
    // The 18th insert did not grow the map although its count of 17 was over the early limit of
    // 12: the longest probe was then 16, and it has to exceed 16 before that limit applies.
    EXPECT_EQ(map.Capacity(), 32);
    EXPECT_EQ(map.LongestProbe(), 17);
    EXPECT_EQ(map.Count(), 18); // within the normal limit of 19

    map.Insert(key(18), 18); // 18 > 12 with a probe of 17: grows first
    EXPECT_EQ(map.Capacity(), 64);
    EXPECT_EQ(map.LongestProbe(), 18);

    // At 64 the early limit is 25 (the normal one 38).
    for (int32_t j = 19; j < 26; ++j)
        map.Insert(key(j), j);
    EXPECT_EQ(map.Capacity(), 64);
    // The count is 26 here, the first value above the early limit of 25. The insert before it saw
    // exactly 25 and left the capacity at 64.
    map.Insert(key(26), 26);
    EXPECT_EQ(map.Capacity(), 128);
    EXPECT_EQ(map.Count(), 27);
    for (int32_t j = 0; j < 27; ++j) {
        IntMap::Bucket* b = map.Find(key(j));
        ASSERT_NE(b, nullptr) << j;
        EXPECT_EQ(b->value, j);
    }
    // The absent key shares the home slot of the 27 stored ones, so the miss has to be decided
    // inside a long run and not at an empty home slot.
    EXPECT_EQ(map.Find(key(27)), nullptr);
}

// The callback receives only the key and the bucket, with no context argument, so its calls are
// collected in a global.
std::vector<std::pair<int32_t, int32_t>> g_callbackCalls;
void RecordElement(int32_t* key, IntMap::Bucket* bucket)
{
    // The key pointer has to point into the bucket itself, not at a copy or at the key passed to
    // Insert.
    EXPECT_EQ(key, &bucket->key);
    g_callbackCalls.emplace_back(*key, bucket->value);
}

TEST(CHashMapTest, OverwriteKeepsCountAndShowsTheOldEntryToTheCallback)
{
    g_callbackCalls.clear();
    {
        IntMap map(RecordElement);
        map.Insert(5, 50);
        map.Insert(6, 60);
        EXPECT_TRUE(g_callbackCalls.empty());
        IntMap::Bucket* b = map.Insert(5, 51);
        EXPECT_EQ(map.Count(), 2);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(b, map.Find(5));
        EXPECT_EQ(b->value, 51);
        ASSERT_EQ(g_callbackCalls.size(), 1u);
        // The recorded value is 50, not 51, so the callback has to run before the new value
        // replaces the old one in the bucket.
        EXPECT_EQ(g_callbackCalls[0], std::make_pair(5, 50));

        EXPECT_TRUE(map.Remove(6));
        EXPECT_FALSE(map.Remove(6));
        EXPECT_EQ(map.Count(), 1);
        EXPECT_EQ(g_callbackCalls.size(), 1u) << "removal does not call the callback";
        map.Insert(7, 70);

        g_callbackCalls.clear();
        map.Free();
        EXPECT_EQ(map.Buckets(), nullptr);
        // Free reports entries in an order that depends on their hashes, so the calls are sorted
        // before they are compared.
        std::sort(g_callbackCalls.begin(), g_callbackCalls.end());
        EXPECT_EQ(g_callbackCalls, (std::vector<std::pair<int32_t, int32_t>> {{5, 51}, {7, 70}}));
    }
    // Free leaves no buckets behind, so the destructor has no entry left to report. A third call
    // here would mean that an entry was released twice.
    EXPECT_EQ(g_callbackCalls.size(), 2u) << "destroying a freed map calls nothing more";

    g_callbackCalls.clear();
    {
        IntMap map(RecordElement);
        map.Insert(1, 10);
    }
    EXPECT_EQ(g_callbackCalls, (std::vector<std::pair<int32_t, int32_t>> {{1, 10}})) << "destructor frees";
}

TEST(CHashMapTest, RemoveShiftsTheFollowingRunBack)
{
    struct Case {
        const char* name;
        std::vector<uint32_t> inserted;
        uint32_t removed;
        std::vector<uint32_t> layout; // key per slot of the 8 buckets, 0 for empty
    } cases[] = {
        // Slots 1..4 hold A(home 1) B(home 1) C(home 2) D(home 3).
        {"WholeRunMoves", {0x101, 0x102, 0x201, 0x301}, 0x101, {0, 0x102, 0x201, 0x301, 0, 0, 0, 0}},
        // An entry at its home slot ends the shift.
        {"StopsAtHomeEntry", {0x101, 0x102, 0x301}, 0x101, {0, 0x102, 0, 0x301, 0, 0, 0, 0}},
        {"RemovingTheLastOfARun", {0x101, 0x102, 0x103}, 0x103, {0, 0x101, 0x102, 0, 0, 0, 0, 0}},
        // Run wrapping past the last slot: X1 X2 X3 (home 7) and Y (home 0).
        {"WrapsAround", {0x701, 0x702, 0x703, 0x001}, 0x701, {0x703, 0x001, 0, 0, 0, 0, 0, 0x702}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HomeMap map;
        for (uint32_t key : c.inserted)
            map.Insert(key, static_cast<int32_t>(key));
        // The expected layouts hold only for 8 buckets. At most four keys go in, and the fourth
        // insert sees a count of 3, which is over neither limit.
        ASSERT_EQ(map.Capacity(), 8);
        EXPECT_TRUE(map.Remove(c.removed));
        EXPECT_EQ(map.Count(), static_cast<int32_t>(c.inserted.size()) - 1);
        std::vector<uint32_t> layout;
        for (int32_t i = 0; i < map.Capacity(); ++i)
            layout.push_back(map.Buckets()[i].hash != 0 ? map.Buckets()[i].key : 0);
        EXPECT_EQ(layout, c.layout);
        // Lookups are repeated after the shift because a gap left inside a run would end a probe
        // early and hide the entries behind it.
        for (uint32_t key : c.inserted) {
            HomeMap::Bucket* b = map.Find(key);
            if (key == c.removed) {
                EXPECT_EQ(b, nullptr);
            } else {
                ASSERT_NE(b, nullptr) << std::hex << key;
                EXPECT_EQ(b->value, static_cast<int32_t>(key));
            }
        }
    }
}

TEST(CHashMapTest, RobinHoodDisplacesEntriesCloserToHome)
{
    // Y (home 2) is displaced to slot 3 when B (home 1) arrives and needs slot 2.
    HomeMap map;
    map.Insert(0x101, 1); // slot 1
    map.Insert(0x201, 2); // slot 2
    map.Insert(0x102, 3); // home 1, distance 1 at slot 2 beats Y's 0
    std::vector<uint32_t> keys;
    for (const HomeMap::Bucket& b : map)
        keys.push_back(b.key);
    EXPECT_EQ(keys, (std::vector<uint32_t> {0x101, 0x102, 0x201}));
    EXPECT_EQ(map.Buckets()[3].key, 0x201u);
    // The figure counts the whole walk of an insert, including the part that carries a displaced
    // entry on. Inserting 0x102 went from slot 1 to slot 3, which is 2 steps, although no entry
    // ends up more than 1 slot from its home.
    EXPECT_EQ(map.LongestProbe(), 2);
}

TEST(CHashMapTest, IterationFollowsBucketOrderAfterGrowth)
{
    IdentityMap map;
    const uint32_t keys[] = {3, 12, 9, 6, 13};
    for (uint32_t key : keys)
        map.Insert(key, 0);
    std::vector<uint32_t> order;
    for (const IdentityMap::Bucket& b : map)
        order.push_back(b.key);
    // Slots in 8 buckets: 9->1, 3->3, 12->4, 13->5, 6->6.
    EXPECT_EQ(order, (std::vector<uint32_t> {9, 3, 12, 13, 6}));

    // The count of 5 is over the limit of 4, so the old entries are placed anew. With all keys
    // below 16, each now sits in the slot equal to its value and iteration yields them in
    // ascending order.
    map.Insert(1, 0); // grows to 16 first
    ASSERT_EQ(map.Capacity(), 16);
    order.clear();
    const IdentityMap& constMap = map;
    for (const IdentityMap::Bucket& b : constMap)
        order.push_back(b.key);
    EXPECT_EQ(order, (std::vector<uint32_t> {1, 3, 6, 9, 12, 13}));
}

// Multiplicative inverse of an odd number modulo 2^32.
uint32_t Inverse(uint32_t a)
{
    // Newton iteration, valid for odd a only. An odd number is its own inverse modulo 8, so the
    // start has 3 correct bits and each round doubles them: 6, 12, 24, then past 32. The fifth
    // round changes nothing.
    uint32_t x = a;
    for (int i = 0; i < 5; ++i)
        x *= 2 - a * x;
    return x;
}

TEST(CHashMapTest, KeysWhoseHashMasksToZeroAreStoredAndFound)
{
    // The hash is key * 0x1E3779B1 + 1 modulo 2^32, so multiplying (wanted hash - 1) by the
    // inverse gives the key for any wanted hash. For hash 0 that is (0 - 1) * inv.
    const uint32_t inv = Inverse(0x1E3779B1u);
    // Raw hashes 0 and 0x80000000 both mask to 0; key 0 hashes to 1.
    const int32_t zeroHash = static_cast<int32_t>((0u - 1u) * inv);
    const int32_t highOnly = static_cast<int32_t>(0x7FFFFFFFu * inv);
    ASSERT_EQ(CHashInt32Policy::Hash(zeroHash), 0u);
    ASSERT_EQ(CHashInt32Policy::Hash(highOnly), 0x80000000u);
    ASSERT_EQ(CHashInt32Policy::Hash(0), 1u);
    // A stored hash of 0 marks an empty bucket, so HashOf must replace a masked value of 0.
    // Otherwise the entry would be skipped by iteration and lost to lookups.
    EXPECT_NE(IntMap::HashOf(zeroHash), 0u);

    IntMap map;
    map.Insert(zeroHash, 1);
    map.Insert(highOnly, 2);
    map.Insert(0, 3);
    EXPECT_EQ(map.Count(), 3);
    int visited = 0;
    for (const IntMap::Bucket& b : map) {
        EXPECT_NE(b.hash, 0u);
        ++visited;
    }
    EXPECT_EQ(visited, 3);
    ASSERT_NE(map.Find(zeroHash), nullptr);
    EXPECT_EQ(map.Find(zeroHash)->value, 1);
    ASSERT_NE(map.Find(highOnly), nullptr);
    EXPECT_EQ(map.Find(highOnly)->value, 2);
    // Both of the first two keys mask to 0, so removing one must leave the other reachable, along
    // with key 0.
    EXPECT_TRUE(map.Remove(zeroHash));
    EXPECT_EQ(map.Find(zeroHash), nullptr);
    ASSERT_NE(map.Find(highOnly), nullptr);
    EXPECT_EQ(map.Find(highOnly)->value, 2);
    ASSERT_NE(map.Find(0), nullptr);
    EXPECT_EQ(map.Find(0)->value, 3);

    // Slot id -1 hashes to 0 as well.
    CHashMap<int32_t, int32_t, CHashSlotIdPolicy> slots;
    slots.Insert(-1, 7);
    slots.Insert(0, 8);
    ASSERT_NE(slots.Find(-1), nullptr);
    EXPECT_EQ(slots.Find(-1)->value, 7);
    EXPECT_EQ(slots.Count(), 2);
}

TEST(CHashMapTest, TextsWithTheSame31BitHashStayDistinctKeys)
{
    // Brute-force two names whose masked hashes collide (birthday bound on
    // 31 bits: a few tens of thousands of names).
    std::unordered_map<uint32_t, std::string> seen;
    std::string first, second;
    char name[32];
    for (int i = 0; i < 4000000 && first.empty(); ++i) {
        snprintf(name, sizeof(name), "name_%d", i);
        // The mask matches the one HashOf applies. Comparing full 32-bit hashes would miss pairs
        // that differ in the top bit only.
        const uint32_t h = MurmurHash3_x86_32(name) & 0x7FFFFFFF;
        auto [it, inserted] = seen.emplace(h, name);
        // A failed emplace leaves the earlier name in place, so the iterator gives the first half
        // of the pair and the buffer holds the second. The names differ because each contains its
        // own index.
        if (!inserted) {
            first = it->second;
            second = name;
        }
    }
    ASSERT_FALSE(first.empty()) << "no colliding pair found";
    ASSERT_NE(first, second);
    ASSERT_EQ(TextMap::HashOf(first.c_str()), TextMap::HashOf(second.c_str()));

    TextMap map;
    map.Insert(first.c_str(), 1);
    map.Insert(second.c_str(), 2);
    EXPECT_EQ(map.Count(), 2);
    // Look up through other copies of the texts: keys compare by content.
    const std::string firstCopy = first, secondCopy = second;
    ASSERT_NE(map.Find(firstCopy.c_str()), nullptr);
    EXPECT_EQ(map.Find(firstCopy.c_str())->value, 1);
    ASSERT_NE(map.Find(secondCopy.c_str()), nullptr);
    EXPECT_EQ(map.Find(secondCopy.c_str())->value, 2);
    EXPECT_TRUE(map.Remove(firstCopy.c_str()));
    EXPECT_EQ(map.Find(firstCopy.c_str()), nullptr);
    ASSERT_NE(map.Find(secondCopy.c_str()), nullptr);
    EXPECT_EQ(map.Find(secondCopy.c_str())->value, 2);
}

TEST(CHashMapTest, AddressPoliciesSpreadRecordAddresses)
{
    // The records start at multiples of 256, so their low address bits are all zero and the hash
    // differences checked below depend on the 256-byte spacing alone.
    alignas(256) static char records[16][256];
    CHashMap<const void*, int32_t, CHashEngineObjectPolicy> byRecord;
    CHashMap<const void*, int32_t, CHashCollectedObjectPolicy> objects;
    for (int i = 0; i < 16; ++i) {
        byRecord.Insert(records[i], i);
        objects.Insert(records[i], i);
    }
    EXPECT_EQ(CHashEngineObjectPolicy::Hash(records[1]) - CHashEngineObjectPolicy::Hash(records[0]), 1u);
    EXPECT_EQ(CHashCollectedObjectPolicy::Hash(records[1]) - CHashCollectedObjectPolicy::Hash(records[0]), 28u);
    for (int i = 0; i < 16; ++i) {
        ASSERT_NE(byRecord.Find(records[i]), nullptr);
        EXPECT_EQ(byRecord.Find(records[i])->value, i);
        ASSERT_NE(objects.Find(records[i]), nullptr);
        EXPECT_EQ(objects.Find(records[i])->value, i);
    }
    // An address one byte into a stored record is a different key, so keys must compare as whole
    // addresses and not by the record they fall in.
    EXPECT_EQ(byRecord.Find(records[0] + 1), nullptr);
}

#ifndef QV_SANITIZE
std::vector<std::string> g_errors;
void RecordError(const char* text) { g_errors.emplace_back(text); }
#endif

TEST(CHashMapTest, FailedBucketAllocationLeavesAUsableEmptyMap)
{
#ifdef QV_SANITIZE
    GTEST_SKIP() << "the sanitizer allocator aborts on a request beyond the address space";
#else
    // 2^30 buckets of over 256 KiB: more than any address space holds.
    struct Big {
        char bytes[256 * 1024];
    };
    using BigMap = CHashMap<int32_t, Big, CHashInt32Policy>;
    g_errors.clear();
    Platform_SetErrorReporter(RecordError);
    {
        // 2^30 buckets with 2^18 bytes of value each come to at least 2^48 bytes, or 256 TiB. The
        // constructor requests them at once, so the error is already recorded on the next line.
        BigMap map(nullptr, 1 << 30);
        ASSERT_EQ(g_errors.size(), 1u);
        // rfind with position 0 can match only at the start, which makes it a prefix test. The
        // rest of the message is left open.
        EXPECT_EQ(g_errors[0].rfind("Memory allocation failed: Attempting to allocate ", 0), 0u) << g_errors[0];
        EXPECT_EQ(map.Count(), 0);
        EXPECT_EQ(map.Find(1), nullptr);
        EXPECT_FALSE(map.Remove(1));
        EXPECT_EQ(map.begin(), map.end());

        // The next insert allocates again, at the initial size.
        static Big value;
        value.bytes[0] = 'v';
        BigMap::Bucket* b = map.Insert(1, value);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(map.Capacity(), 8);
        ASSERT_NE(map.Find(1), nullptr);
        EXPECT_EQ(map.Find(1)->value.bytes[0], 'v');
    }
    Platform_SetErrorReporter(nullptr);
    // Still one report after the map is gone: neither the lookups on the empty map, nor the second
    // allocation, nor the destructor added another.
    EXPECT_EQ(g_errors.size(), 1u);
#endif
}

#ifdef QV_SANITIZE
constexpr int kModelOps = 1000000;
#else
constexpr int kModelOps = 4000000;
#endif

// Every entry of the map is in the model with the same value and vice versa.
template <typename Map, typename Model, typename ToModelKey>
void ExpectSameContents(const Map& map, const Model& model, ToModelKey toModelKey)
{
    // An ASSERT leaves only the helper, so callers check HasFatalFailure afterwards to stop the
    // test.
    ASSERT_EQ(map.Count(), static_cast<int32_t>(model.size()));
    size_t visited = 0;
    for (const auto& b : map) {
        ++visited;
        auto it = model.find(toModelKey(b.key));
        ASSERT_NE(it, model.end());
        ASSERT_EQ(b.value, it->second);
        // The stored hash must equal a fresh one, since a stale value would send the entry to a
        // wrong slot at the next growth.
        ASSERT_EQ(b.hash, Map::HashOf(b.key));
    }
    ASSERT_EQ(visited, model.size());
}

TEST(CHashMapTest, IntegerKeysAgreeWithAModelMap)
{
    // The fixed seed makes each run repeat the same sequence, so a failure can be reproduced.
    std::mt19937 rng(12345);
    IntMap map;
    std::unordered_map<int32_t, int32_t> model;
    size_t peak = 0;
    // Phases of growing key ranges: small maps churn, large ones grow.
    const int32_t ranges[] = {16, 1024, 1 << 18, 64, 1 << 20};
    const int opsPerPhase = kModelOps / 5;
    // The map is not cleared between phases, so the range of 64 works on a few keys inside a table
    // that the earlier phases made large.
    for (int32_t range : ranges) {
        for (int op = 0; op < opsPerPhase; ++op) {
            const uint32_t r = rng();
            // Keys are centred on zero to include negative ones: a range of 16 gives -8 to 7.
            const int32_t key = static_cast<int32_t>(rng() % static_cast<uint32_t>(range)) - range / 2;
            const uint32_t kind = r % 100;
            // Out of 100 operations about 45 insert, 30 look up and 25 remove, so the map tends to
            // fill while removals still happen all the time.
            if (kind < 45) {
                const int32_t value = static_cast<int32_t>(r);
                IntMap::Bucket* b = map.Insert(key, value);
                model[key] = value;
                peak = std::max(peak, model.size());
                ASSERT_NE(b, nullptr);
                ASSERT_EQ(b->key, key);
                ASSERT_EQ(b->value, value);
                ASSERT_EQ(map.Count(), static_cast<int32_t>(model.size()));
            } else if (kind < 75) {
                IntMap::Bucket* b = map.Find(key);
                auto it = model.find(key);
                ASSERT_EQ(b != nullptr, it != model.end()) << "key " << key;
                if (b != nullptr) {
                    ASSERT_EQ(b->value, it->second);
                }
            } else {
                // Remove must report true exactly when the model held the key, so removals of
                // absent keys are checked too.
                ASSERT_EQ(map.Remove(key), model.erase(key) == 1) << "key " << key;
                ASSERT_EQ(map.Count(), static_cast<int32_t>(model.size()));
            }
        }
        ExpectSameContents(map, model, [](int32_t k) { return k; });
        if (HasFatalFailure())
            return;
    }
    // The map went through many doublings and never shrinks.
    EXPECT_GT(peak, 20000u);
    EXPECT_GT(map.Capacity(), static_cast<int32_t>(peak));
    map.Free();
}

TEST(CHashMapTest, TextKeysAgreeWithAModelMap)
{
    std::mt19937 rng(67890);
    constexpr int kNames = 1 << 17;
    // Stored keys and lookup keys are separate copies of the same texts.
    std::vector<std::string> stored, lookup;
    stored.reserve(kNames);
    lookup.reserve(kNames);
    char name[32];
    for (int i = 0; i < kNames; ++i) {
        // The longest text just fits the buffer: 25 characters of prefix, 6 digits for indices up
        // to 131070, and the terminator make 32. A longer prefix would be cut and could turn
        // distinct names into equal ones.
        snprintf(name, sizeof(name), i % 3 ? "var_%x" : "a_much_longer_identifier_%d", i);
        stored.emplace_back(name);
        lookup.emplace_back(name);
    }
    TextMap map;
    std::unordered_map<std::string, int32_t> model;
    const int32_t ranges[] = {32, 4096, kNames, 100};
    const int opsPerPhase = kModelOps / 2 / 4;
    for (int32_t range : ranges) {
        for (int op = 0; op < opsPerPhase; ++op) {
            const uint32_t r = rng();
            const size_t index = rng() % static_cast<uint32_t>(range);
            const uint32_t kind = r % 100;
            if (kind < 45) {
                const int32_t value = static_cast<int32_t>(r);
                TextMap::Bucket* b = map.Insert(stored[index].c_str(), value);
                model[stored[index]] = value;
                ASSERT_NE(b, nullptr);
                ASSERT_EQ(b->value, value);
                ASSERT_EQ(map.Count(), static_cast<int32_t>(model.size()));
            } else if (kind < 75) {
                // Lookups and removals use the second copy, so a policy that compared pointers
                // instead of characters would fail here.
                TextMap::Bucket* b = map.Find(lookup[index].c_str());
                auto it = model.find(lookup[index]);
                ASSERT_EQ(b != nullptr, it != model.end()) << lookup[index];
                if (b != nullptr) {
                    ASSERT_EQ(b->value, it->second);
                    ASSERT_STREQ(b->key, lookup[index].c_str());
                }
            } else {
                ASSERT_EQ(map.Remove(lookup[index].c_str()), model.erase(lookup[index]) == 1) << lookup[index];
                ASSERT_EQ(map.Count(), static_cast<int32_t>(model.size()));
            }
        }
        // The model is keyed by std::string, so the pointer is turned into a string to search it
        // by content.
        ExpectSameContents(map, model, [](const char* k) { return std::string(k); });
        if (HasFatalFailure())
            return;
    }
}

} // namespace
