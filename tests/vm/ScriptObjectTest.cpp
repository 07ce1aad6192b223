/*
 * Pins down how script objects store their variables. A map from variable id to slot pointer
 * belongs to an object, the slots come from a shared pool with a cache for the main thread and a
 * return list for other threads, and live objects hold an index in one global table. The tests
 * start at the map and the slots, go on to the table, and end with whole objects: setters,
 * prototype lookup, marking, recycling and release on another thread. Pools, caches and name
 * tables outlive a single test, so counts are mostly compared with a value read just before.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "Platform/MemoryPool.h"
#include "Platform/OutputChannel.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

namespace {

// ---------------------------------------------------------------------------
// VariableMap

RValue* FakeValue(int32_t n) { return reinterpret_cast<RValue*>(static_cast<uintptr_t>(n + 1) * 16); }

// Thresholds are six tenths of the capacity rounded down: 8 gives 4 and 16 gives 9. Five entries,
// one over the threshold, still sit in 8, and the sixth insert doubles the table. The entries
// stored earlier must be found again after the move.
TEST(VariableMapTest, GrowsPastSixTenthsOfItsCapacity)
{
    // The map only stores the value pointers, so the test can use made-up addresses: FakeValue(0)
    // is 16 and FakeValue(5) is 96. They are never null, which keeps a hit apart from a miss, and
    // deleting the map must not touch what they point at.
    VariableMap* map = VariableMap::Create();
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->capacity, 8);
    EXPECT_EQ(map->growThreshold, 4);
    for (int32_t i = 0; i < 5; ++i)
        ASSERT_TRUE(map->Insert(100000 + i, FakeValue(i)));
    EXPECT_EQ(map->capacity, 8) << "five entries fit in 8";
    ASSERT_TRUE(map->Insert(100005, FakeValue(5)));
    EXPECT_EQ(map->capacity, 16);
    EXPECT_EQ(map->mask, 15);
    EXPECT_EQ(map->growThreshold, 9);
    EXPECT_EQ(map->count, 6);
    for (int32_t i = 0; i < 6; ++i)
        EXPECT_EQ(map->Find(100000 + i), FakeValue(i));

    // Replacement keeps the count.
    ASSERT_TRUE(map->Insert(100002, FakeValue(42)));
    EXPECT_EQ(map->count, 6);
    EXPECT_EQ(map->Find(100002), FakeValue(42));
    VariableMap::Delete(map);
}

// Ids the hash cannot keep apart are never stored or found: -1 and INT32_MAX
// hash to the empty mark, and a negative id shares its hash with a positive
// one.
TEST(VariableMapTest, IdsOutsideTheHashableRangeAreRefused)
{
    VariableMap* map = VariableMap::Create();
    // The two stored ids are the ones the refused ids would be confused with. In the low 31 bits,
    // -2 equals 0x7FFFFFFE and INT32_MIN equals 0, so without a range check Find(-2) would return
    // FakeValue(1) instead of null.
    ASSERT_TRUE(map->Insert(0x7FFFFFFE, FakeValue(1)));
    ASSERT_TRUE(map->Insert(0, FakeValue(2)));
    EXPECT_EQ(map->Find(-1), nullptr);
    EXPECT_EQ(map->Find(-2), nullptr) << "-2 hashes like 0x7FFFFFFE";
    EXPECT_EQ(map->Find(INT32_MAX), nullptr);
    EXPECT_EQ(map->Find(INT32_MIN), nullptr);
    for (int32_t id : {-1, -2, INT32_MAX, INT32_MIN})
        EXPECT_FALSE(map->Insert(id, FakeValue(3))) << id;
    // A removal by an aliased id would take out the entry of 0x7FFFFFFE, which is why the count
    // and both values are checked again afterwards.
    EXPECT_EQ(map->Remove(-2), nullptr);
    EXPECT_EQ(map->count, 2);
    EXPECT_EQ(map->Find(0x7FFFFFFE), FakeValue(1));
    EXPECT_EQ(map->Find(0), FakeValue(2));
    VariableMap::Delete(map);
}

// Against a reference map: colliding ids (equal modulo the capacity),
// growth, replacement and removal with backward shift. The stamp, which the
// interpreter's kept slot pointers are checked against, must change exactly
// when the map lets go of a value pointer: a new id (growth included)
// leaves the pointers found before good.
TEST(VariableMapTest, MatchesAReferenceMapUnderRandomOperations)
{
    VariableMap* map = VariableMap::Create();
    VariableMap* other = VariableMap::Create();
    ASSERT_NE(map->stamp, 0u);
    ASSERT_NE(map->stamp, other->stamp);
    // Collects the stamps seen so far. insert().second is false for a repeat, so a new stamp is
    // compared with the whole history of both maps and not just with the previous one.
    std::set<uint64_t> stamps {map->stamp, other->stamp};
    std::unordered_map<int32_t, RValue*> reference;
    std::mt19937 random(1234);
    std::vector<int32_t> pool;
    // A third of the ids are multiples of 192, from 0 to 19008, and so are equal modulo 8, 16, 32
    // and 64; they crowd together while the map is small. The others start at 100007, so the two
    // groups never overlap.
    for (int32_t i = 0; i < 300; ++i)
        pool.push_back(i % 3 == 0 ? i * 64 : 100000 + i * 7);
    for (int step = 0; step < 20000; ++step) {
        const int32_t id = pool[random() % pool.size()];
        // Two of three operations insert and one removes, so the map grows well past its first
        // capacity while removals keep opening gaps in the runs of colliding ids.
        const uint32_t op = random() % 3;
        const uint64_t before = map->stamp;
        // Has to be read before the operation changes the reference. It covers both ways of losing
        // a pointer, replacing the value of a known id and removing it; inserting a new id or
        // removing an absent one must leave the stamp alone.
        const bool present = reference.count(id) != 0;
        if (op < 2) {
            // The value differs at each step, so an entry that was shifted wrongly or kept its old
            // value shows up as a mismatch and not as an equal pointer.
            RValue* value = FakeValue(step);
            ASSERT_TRUE(map->Insert(id, value));
            reference[id] = value;
        } else {
            auto it = reference.find(id);
            RValue* removed = map->Remove(id);
            ASSERT_EQ(removed, it == reference.end() ? nullptr : it->second) << "step " << step;
            if (it != reference.end())
                reference.erase(it);
        }
        if (present) {
            ASSERT_TRUE(stamps.insert(map->stamp).second) << "step " << step << ": a pointer let go, a new stamp";
        } else {
            ASSERT_EQ(map->stamp, before) << "step " << step;
        }
        ASSERT_EQ(map->count, static_cast<int32_t>(reference.size()));
        // Comparing all 300 ids is slow, so it runs only at steps 0, 997, 1994 and so on. It
        // catches damage to ids other than the one just used, such as an entry lost in a backward
        // shift.
        if (step % 997 == 0) {
            for (int32_t probe : pool) {
                auto it = reference.find(probe);
                ASSERT_EQ(map->Find(probe), it == reference.end() ? nullptr : it->second) << "step " << step;
            }
        }
    }
    EXPECT_GT(map->capacity, 8);
    map->Clear();
    EXPECT_TRUE(stamps.insert(map->stamp).second);
    EXPECT_EQ(map->count, 0);
    for (int32_t probe : pool)
        ASSERT_EQ(map->Find(probe), nullptr);
    VariableMap::Delete(map);
    VariableMap::Delete(other);
    // A map made again (perhaps where a freed one lay) holds a stamp no map had.
    VariableMap* again = VariableMap::Create();
    EXPECT_TRUE(stamps.insert(again->stamp).second);
    VariableMap::Delete(again);
}

// ---------------------------------------------------------------------------
// Variable slots

TEST(VariableSlotTest, PoolBlocksHoldSixtyFiveThousandSlots)
{
    // 65535 blocks of 16 bytes take 0xFFFF0 bytes, which leaves 0x30 bytes of the 0x100020-byte
    // chunk outside the blocks.
    MemoryPool& pool = VariableSlot_Pool();
    EXPECT_EQ(pool.GetBlockSize(), 16u);
    EXPECT_EQ(pool.ChunkSize(), 0x100020u);
    EXPECT_EQ(pool.BlocksPerChunk(), 65535u);
}

// The cache works as a stack: a is freed before b, so b comes back first. Only the thread marked
// by GC_SetMainThread uses it, so the mark has to come before the first free.
TEST(VariableSlotTest, MainThreadCacheHandsBackTheLastFreedSlot)
{
    GC_SetMainThread();
    RValue* a = VariableSlot_Alloc();
    RValue* b = VariableSlot_Alloc();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 16, 0u);
    // Slots from earlier tests may already be cached, so the counts are checked relative to this
    // one.
    const int32_t cached = VariableSlot_CacheCount();
    VariableSlot_Free(a);
    VariableSlot_Free(b);
    EXPECT_EQ(VariableSlot_CacheCount(), cached + 2);
    EXPECT_EQ(VariableSlot_Alloc(), b);
    EXPECT_EQ(VariableSlot_Alloc(), a);
    EXPECT_EQ(VariableSlot_CacheCount(), cached);
    VariableSlot_Free(a);
    VariableSlot_Free(b);
}

// Takes every slot out of the main-thread cache (they are given back by the
// caller), so that the next allocation has to look elsewhere.
std::vector<RValue*> DrainCache()
{
    std::vector<RValue*> taken;
    // Testing the count first ends the loop at the moment the cache is empty. One more allocation
    // would fetch a slot from the return list or the pool.
    while (VariableSlot_CacheCount() > 0)
        taken.push_back(VariableSlot_Alloc());
    return taken;
}

// Slots freed on another thread never go onto the main thread's unlocked
// cache: they wait on the return list until the main thread splices them in.
TEST(VariableSlotTest, SlotsFreedOffTheMainThreadComeBackThroughTheReturnList)
{
    GC_SetMainThread();
    // With slots left in the cache, the allocation after the join would take one of those and
    // never look at the return list, and the check for an empty cache would fail.
    std::vector<RValue*> drained = DrainCache();
    std::vector<RValue*> slots;
    for (int i = 0; i < 10; ++i)
        slots.push_back(VariableSlot_Alloc());
    const int32_t pending = VariableSlot_PendingReturnCount();

    std::thread worker([&] {
        // Four slots go back one by one and six as a chain. Both ways end on the same list, hence
        // the ten more pending slots, and handing over a chain leaves it empty so that it cannot
        // be returned twice.
        for (int i = 0; i < 4; ++i)
            VariableSlot_Free(slots[i]);
        VariableSlotChain chain;
        for (int i = 4; i < 10; ++i)
            chain.Add(slots[i]);
        VariableSlot_ReturnChain(&chain);
        EXPECT_EQ(chain.count, 0);
    });
    // The counts and the list are read only after the join, when the worker can no longer change
    // them.
    worker.join();
    EXPECT_EQ(VariableSlot_CacheCount(), 0);
    EXPECT_EQ(VariableSlot_PendingReturnCount(), pending + 10);

    // The next allocation splices the whole list into the cache.
    std::unordered_set<RValue*> returned(slots.begin(), slots.end());
    // The cache is empty here, so this call moves the whole list over and keeps one slot for
    // itself: of pending + 10 slots, pending + 9 stay cached.
    RValue* first = VariableSlot_Alloc();
    EXPECT_EQ(VariableSlot_PendingReturnCount(), 0);
    EXPECT_EQ(VariableSlot_CacheCount(), pending + 9);
    std::unordered_set<RValue*> seen {first};
    for (int i = 0; i < 9; ++i)
        seen.insert(VariableSlot_Alloc());
    for (RValue* s : returned)
        EXPECT_EQ(seen.count(s), 1u);
    for (RValue* s : seen)
        VariableSlot_Free(s);
    for (RValue* s : drained)
        VariableSlot_Free(s);
}

// A worker frees slots while the main thread keeps allocating: no slot is
// ever handed out while still in use.
TEST(VariableSlotTest, ConcurrentReturnsNeverHandOutALiveSlot)
{
    GC_SetMainThread();
    std::mutex lock;
    std::condition_variable wake;
    std::vector<RValue*> toFree;
    bool done = false;
    std::thread worker([&] {
        for (;;) {
            std::vector<RValue*> batch;
            {
                std::unique_lock<std::mutex> guard(lock);
                wake.wait(guard, [&] { return done || !toFree.empty(); });
                // The worker leaves only when it has been told to stop and the queue is empty, so
                // a last batch queued before the stop is still returned.
                if (toFree.empty() && done)
                    return;
                // Swapping keeps the lock short. The slots are freed outside it, so the returns
                // really overlap with the allocations on the main thread instead of being
                // serialised by the test's own mutex.
                batch.swap(toFree);
            }
            VariableSlotChain chain;
            for (size_t i = 0; i < batch.size(); ++i) {
                // Alternates between single frees and a chain, so both return paths compete with
                // the main thread's splicing.
                if (i % 2 == 0)
                    VariableSlot_Free(batch[i]);
                else
                    chain.Add(batch[i]);
            }
            VariableSlot_ReturnChain(&chain);
        }
    });

    std::unordered_set<RValue*> live;
    bool duplicate = false;
    for (int round = 0; round < 2000; ++round) {
        std::vector<RValue*> handed;
        for (int i = 0; i < 16; ++i) {
            RValue* s = VariableSlot_Alloc();
            ASSERT_NE(s, nullptr);
            // live holds the slots the main thread still owns. If the insert finds the pointer
            // already there, the allocator has handed out a slot that is in use. The result is
            // gathered in a flag and checked after the worker has ended.
            duplicate = duplicate || !live.insert(s).second;
            RValue_SetReal(s, round);
            if (i % 2 == 0)
                handed.push_back(s);
        }
        // Must happen before the next round allocates. Once queued, a slot may rightly come back,
        // and an entry left in live would then be reported as a duplicate. Eight of the 16 slots
        // of a round are handed over, so 16000 remain live after 2000 rounds.
        for (RValue* s : handed)
            live.erase(s);
        {
            std::lock_guard<std::mutex> guard(lock);
            toFree.insert(toFree.end(), handed.begin(), handed.end());
        }
        wake.notify_one();
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // Set under the mutex because the worker tests it under the same mutex. Otherwise the
        // change could fall between its test and its wait, and the wake-up would be lost.
        done = true;
    }
    wake.notify_one();
    worker.join();
    EXPECT_FALSE(duplicate);
    for (RValue* s : live)
        VariableSlot_Free(s);
}

// ---------------------------------------------------------------------------
// Object table

TEST(ObjectTableTest, ReleasedSlotIsHandedOutFirst)
{
    GC_SetMainThread();
    CScriptObject* a = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    CScriptObject* b = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    CScriptObject* c = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    const int32_t slot = b->tableSlot;
    ASSERT_GE(slot, 0);
    EXPECT_EQ(ObjectSlot_Get(slot), b);
    // The table keeps one bit for each slot in 32-bit words. Slot 37, for example, is bit 5 of
    // word 1, as 37 >> 5 is 1 and 37 & 31 is 5.
    EXPECT_NE(g_ObjectTable.liveBits[slot >> 5] & (1u << (slot & 31)), 0u);
    const int32_t live = g_ObjectTable.liveCount;

    CScriptObject::Recycle(b, true);
    // Reading b after it was recycled works because struct records go to a pool and stay
    // allocated. A method record would be deleted at this point.
    EXPECT_EQ(b->tableSlot, -1);
    EXPECT_EQ(ObjectSlot_Get(slot), nullptr);
    EXPECT_EQ(g_ObjectTable.liveBits[slot >> 5] & (1u << (slot & 31)), 0u);
    EXPECT_EQ(g_ObjectTable.liveCount, live - 1);

    // Releasing a free slot or one outside the table changes nothing.
    ObjectSlot_Release(slot);
    ObjectSlot_Release(-1);
    ObjectSlot_Release(INT32_MAX);
    EXPECT_EQ(g_ObjectTable.liveCount, live - 1);
    EXPECT_EQ(ObjectSlot_Get(-5), nullptr);
    EXPECT_EQ(ObjectSlot_Get(INT32_MAX), nullptr);

    // A different kind is used on purpose: the record of b waits in the struct pool, but its table
    // slot is free for whatever object is registered next.
    CScriptObject* d = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_ACCESSOR);
    EXPECT_EQ(d->tableSlot, slot);
    for (CScriptObject* o : {a, c, d})
        CScriptObject::Recycle(o, false);
}

// Run in a fresh process: the table starts with 128 slots and the 129th live
// object grows it to 193, then 291, 438 and 658.
[[noreturn]] void GrowTableFromStart()
{
    GC_SetMainThread();
    // Each capacity is the one before plus one, times three, halved and rounded down: (128 + 1) *
    // 3 / 2 is 193, (193 + 1) * 3 / 2 is 291, then 438 and 658.
    const int32_t expected[] = {128, 193, 291, 438, 658};
    int32_t seen[5] = {};
    int n = 0;
    int32_t last = 0;
    for (int i = 0; i < 658 && n < 5; ++i) {
        CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        // Nothing is released in this process, so object i has to take slot i. Any other slot
        // would mean the table was used before or that growth lost its place. In the message, -2
        // stands for a failed allocation.
        if (o == nullptr || o->tableSlot != i) {
            fprintf(stderr, "object %d took slot %d\n", i, o != nullptr ? o->tableSlot : -2);
            _exit(2);
        }
        // The capacity is recorded only when it changes. The first object records 128, and the
        // object with index 438 brings the fifth value, 658, which ends the loop.
        if (g_ObjectTable.capacity != last)
            seen[n++] = last = g_ObjectTable.capacity;
    }
    for (int k = 0; k < 5; ++k) {
        if (seen[k] != expected[k]) {
            fprintf(stderr, "growth %d: capacity %d\n", k, seen[k]);
            _exit(1);
        }
    }
    // _exit ends the process without running exit handlers or static destructors, so the hundreds
    // of objects still alive cannot affect the status the parent test checks.
    _exit(0);
}

// The "threadsafe" style re-runs only this test in a new process, so the
// table is in its start state there whatever ran before.
TEST(ObjectTableDeathTest, GrowsByHalfFrom128)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(GrowTableFromStart(), ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Script objects

CScriptObject* MakeFunction(BuiltinImpl, int32_t)
{
    // Ignores the builtin it is given and returns a bare method record. The tests look only at the
    // kind of the result and never call it.
    return CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_METHOD);
}
void StructText(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
void DefaultGetOwn(CScriptObject*, RValue* out, const char*) { RValue_SetUnset(out); }
RValue* DefaultDelete(CScriptObject*, RValue*, const char*, bool) { return nullptr; }
int32_t DefaultDefine(CScriptObject*, const char*, RValue*, bool) { return 1; }

struct FakeProperty {
    NativeAccessor getter;
    NativeAccessor setter;
};
// Accessors are kept beside the property objects, keyed by address, so that ReadProperty can find
// the getter again. The size of the map also tells how many properties were ever made, which shows
// that a class prototype is built once.
std::unordered_map<CScriptObject*, FakeProperty> g_properties;
CScriptObject* MakeProperty(CScriptObject*, NativeAccessor getter, NativeAccessor setter)
{
    CScriptObject* p = CScriptObject_Alloc(3, VALUE_UNSET, OBJECT_KIND_PROPERTY);
    g_properties[p] = {getter, setter};
    return p;
}
CScriptObject* g_propertySelf = nullptr;
// Reads a property as the engine's service would: the slot's object selects the getter, and the
// index travels as an int64 value in the only argument. That argument lives on this stack frame,
// so a getter must not keep it. With no getter, out stays as it was.
void ReadProperty(RValue* out, const RValue* value, CScriptObject* self, int64_t index)
{
    g_propertySelf = self;
    auto it = g_properties.find(value->obj);
    RValue* args[1] = {nullptr};
    RValue indexValue;
    RValue_SetInt64(&indexValue, index);
    args[0] = &indexValue;
    if (it != g_properties.end() && it->second.getter != nullptr)
        it->second.getter(self, self, out, 1, args);
}
void FrameGetter(CScriptObject*, CScriptObject*, RValue* result, int32_t, RValue** args)
{
    // Reports the index it was given, so the test sees "no index".
    RValue_SetReal(result, args[0]->v64 == INT32_MIN ? 42.0 : -1.0);
}

// Keeps the order in which weak references are cleared. It is global because the service installed
// in SetUp is a lambda without captures.
std::vector<CScriptObject*> g_clearedRefs;

// Installs test services and small name tables around each test and puts the shared state back
// afterwards. Objects obtained through Make are recycled in TearDown; one allocated directly must
// be added to m_made by hand or recycled by the test itself.
class ScriptObjects : public ::testing::Test {
protected:
    void SetUp() override
    {
        GC_SetMainThread();
        m_savedServices = g_ObjectModelServices;
        m_savedGC = g_GCState;
        g_ObjectModelServices.getOwnProperty = DefaultGetOwn;
        g_ObjectModelServices.deleteProperty = DefaultDelete;
        g_ObjectModelServices.defineOwnProperty = DefaultDefine;
        g_ObjectModelServices.functionFromBuiltin = MakeFunction;
        g_ObjectModelServices.structToString = StructText;
        g_ObjectModelServices.propertyCreate = MakeProperty;
        g_ObjectModelServices.propertyGet = ReadProperty;
        g_ObjectModelServices.clearWeakRefTarget = [](CScriptObject* ref) { g_clearedRefs.push_back(ref); };
        // Registration order gives the built-in ids: x becomes 0 and y becomes 1, which the tests
        // use as plain numbers. Names added later by the tests get ids from 100000 up.
        Variable_BuiltIn_Init(
            [] {
                Variable_BuiltIn_Add("x", nullptr, nullptr);
                Variable_BuiltIn_Add("y", nullptr, nullptr);
            },
            nullptr);
        Variable_InitNameTables(0, 8);
        g_clearedRefs.clear();
    }
    void TearDown() override
    {
        // Runs while the test services are still installed, because freeing an object with weak
        // references calls one of them. Passing false drops the maps, so the pool does not pass a
        // kept map on to a later test that expects variables to be null.
        for (CScriptObject* o : m_made)
            CScriptObject::Recycle(o, false);
        g_ObjectModelServices = m_savedServices;
        // The collection number never goes back: records these tests
        // stamped return to the pools and would carry numbers ahead of it.
        const uint32_t reached = std::max(g_GCState.collectionNumber, m_savedGC.collectionNumber);
        g_GCState = m_savedGC;
        g_GCState.collectionNumber = reached;
        // Set to false and not restored from a saved value, so a test that started the game or
        // built name tables leaves neither switched on for the next one.
        g_GameStarted = false;
        g_VariableNameTablesExist = false;
    }

    CScriptObject* Make(int32_t kind = OBJECT_KIND_STRUCT, uint32_t defaultKind = VALUE_UNSET)
    {
        CScriptObject* o = CScriptObject_Alloc(0, defaultKind, kind);
        m_made.push_back(o);
        return o;
    }

    std::vector<CScriptObject*> m_made;
    ObjectModelServices m_savedServices {};
    GCObjectState m_savedGC {};
};

TEST_F(ScriptObjects, NewRecordState)
{
    // A number other than zero makes the creation stamp recognisable as copied from the
    // collector's state and not merely cleared memory.
    g_GCState.collectionNumber = 7;
    g_GCState.allocationGeneration = 0;
    CScriptObject* o = CScriptObject_Alloc(12, VALUE_UNDEFINED, OBJECT_KIND_ACCESSOR);
    m_made.push_back(o);
    EXPECT_EQ(o->objectKind, OBJECT_KIND_ACCESSOR);
    EXPECT_EQ(o->defaultKind, static_cast<uint32_t>(VALUE_UNDEFINED));
    EXPECT_EQ(o->declaredSlotCount, 12);
    EXPECT_GE(o->largestSlotHint, 12);
    EXPECT_EQ(o->flags, OBJFLAG_EXTENSIBLE);
    EXPECT_EQ(o->creationStamp, 7);
    EXPECT_EQ(o->generation, 0);
    EXPECT_GE(o->tableSlot, 0);
    EXPECT_EQ(ObjectSlot_Get(o->tableSlot), o);
    EXPECT_EQ(o->prototype, nullptr);
    EXPECT_EQ(o->poolNext, nullptr);
    EXPECT_EQ(o->poolPrevious, nullptr);
}

TEST_F(ScriptObjects, PooledKindsAreReusedAndMethodsDeleted)
{
    for (int32_t kind : {OBJECT_KIND_STRUCT, OBJECT_KIND_ACCESSOR, OBJECT_KIND_PROPERTY}) {
        CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, kind);
        // Gives the record a map and a class name, so that recycling has something to strip and
        // the next allocation can show that none of it is left.
        o->AddReal("a", 1.0);
        o->className = "Temp";
        const int32_t pooled = ScriptObject_PooledCount(kind);
        CScriptObject::Recycle(o, true);
        EXPECT_EQ(ScriptObject_PooledCount(kind), pooled + 1) << kind;
        EXPECT_EQ(o->tableSlot, -1);
        EXPECT_EQ(o->className, nullptr);
        EXPECT_EQ(o->flags, OBJFLAG_EXTENSIBLE);

        CScriptObject* again = CScriptObject_Alloc(4, VALUE_UNSET, kind);
        m_made.push_back(again);
        EXPECT_EQ(again, o) << kind;
        EXPECT_EQ(ScriptObject_PooledCount(kind), pooled);
        ASSERT_NE(again->variables, nullptr) << "kept map";
        EXPECT_EQ(again->variables->capacity, 8);
        EXPECT_EQ(again->variables->count, 0);
        EXPECT_GE(again->tableSlot, 0);
        EXPECT_EQ(again->declaredSlotCount, 4);
    }

    // Without the keep-map flag, or with a map that grew, the map goes.
    CScriptObject* grown = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    // The sixth entry takes the map from 8 to 16. Only a map still at its first size of 8 stays
    // with a pooled record, so this one is dropped although keeping it is requested below.
    for (int i = 0; i < 6; ++i)
        grown->AddIntAt(100000 + i, i, 0);
    ASSERT_EQ(grown->variables->capacity, 16);
    CScriptObject::Recycle(grown, true);
    EXPECT_EQ(grown->variables, nullptr);
    CScriptObject* reused = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    m_made.push_back(reused);
    EXPECT_EQ(reused, grown);
    EXPECT_EQ(reused->variables, nullptr);

    // Methods are not pooled: recycling deletes the record.
    struct Method : CScriptObject {
        bool* deleted;
        // Built with new and not through CScriptObject_Alloc, so it has to set its kind and
        // register itself to get a table slot. The destructor's flag is then the proof of
        // deletion.
        explicit Method(bool* d) : deleted(d) { objectKind = OBJECT_KIND_METHOD; Register(); }
        ~Method() override { *deleted = true; }
    };
    bool deleted = false;
    auto* method = new Method(&deleted);
    // Has to be read before recycling: the record is deleted there, and the table can be checked
    // afterwards only through this copy of the index.
    const int32_t slot = method->tableSlot;
    ASSERT_GE(slot, 0);
    CScriptObject::Recycle(method, true);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(ObjectSlot_Get(slot), nullptr);
    EXPECT_EQ(ScriptObject_PooledCount(OBJECT_KIND_METHOD), 0);
}

TEST_F(ScriptObjects, FindSlotWalksThePrototypeChain)
{
    const int32_t shared = Variable_GetOrAddSlot("shared");
    const int32_t middle = Variable_GetOrAddSlot("middle");
    const int32_t absent = Variable_GetOrAddSlot("absent");
    // Builds the chain leaf, mid, root. The id "shared" exists on both mid and root, so a search
    // from leaf must stop at mid with 3.0 and not go on to 1.0.
    CScriptObject* root = Make();
    CScriptObject* mid = Make();
    CScriptObject* leaf = Make();
    mid->prototype = root;
    leaf->prototype = mid;
    RValue* rootShared = root->AddRealAt(shared, 1.0);
    RValue* midMiddle = mid->AddRealAt(middle, 2.0);
    RValue* midShared = mid->AddRealAt(shared, 3.0);

    EXPECT_EQ(leaf->FindSlot(shared), midShared) << "the nearest holder wins";
    EXPECT_EQ(leaf->FindSlot(middle), midMiddle);
    EXPECT_EQ(root->FindSlot(shared), rootShared);
    EXPECT_EQ(leaf->variables, nullptr) << "a hit on a prototype creates nothing";
    EXPECT_EQ(mid->variables->count, 2);

    // A miss along the whole chain makes an own slot of the default kind.
    RValue* made = leaf->FindSlot(absent);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->kind, static_cast<uint32_t>(VALUE_UNSET));
    // A failed search through FindSlot is not free of side effects: it adds the variable to the
    // object that was asked, never to a prototype. Code that only wants to look should use
    // FindOwnSlot or FindVariable.
    EXPECT_EQ(leaf->FindOwnSlot(absent), made);
    EXPECT_EQ(root->FindOwnSlot(absent), nullptr);
    CScriptObject* arguments = Make(OBJECT_KIND_STRUCT, VALUE_UNDEFINED);
    EXPECT_EQ(arguments->FindSlot(absent)->kind, static_cast<uint32_t>(VALUE_UNDEFINED));
    EXPECT_EQ(arguments->GetOwnSlot(shared)->kind, static_cast<uint32_t>(VALUE_UNDEFINED));

    // GetOwnSlot never looks at prototypes.
    RValue* own = leaf->GetOwnSlot(shared);
    // GetOwnSlot has just created a slot on leaf itself. From now on it hides the one on mid, so
    // the next FindSlot stops at the object it starts from.
    EXPECT_NE(own, midShared);
    EXPECT_EQ(leaf->FindSlot(shared), own);

    // Ids that cannot be stored.
    EXPECT_EQ(leaf->FindSlot(-1), nullptr);
    EXPECT_EQ(leaf->GetOwnSlot(INT32_MAX), nullptr);
    EXPECT_EQ(leaf->AddRealAt(-7, 1.0), nullptr);
}

TEST_F(ScriptObjects, PropertyOnAPrototypeYieldsItsCurrentValue)
{
    static const NativePropertyRow rows[] = {
        {"frame", FrameGetter, nullptr},
        {"x", FrameGetter, FrameGetter},
    };
    // Class prototypes live for the whole run (rooted), so `holder` is not
    // recycled at the end.
    CScriptObject* holder = nullptr;
    CScriptObject* first = Make();
    // With holder still null, this call builds the class prototype: one property for each row,
    // linked to the root struct prototype. It then stores the prototype in holder and points the
    // object at it. Later calls find holder set and only link the object.
    first->InitNativeClass(&holder, "Sequence", "SequencePrototype", rows, 2);
    ASSERT_NE(holder, nullptr);
    EXPECT_EQ(first->prototype, holder);
    EXPECT_STREQ(first->className, "Sequence");
    EXPECT_TRUE(first->IsExtensible());
    EXPECT_EQ(first->getOwnProperty, DefaultGetOwn);
    EXPECT_EQ(first->defineOwnProperty, DefaultDefine);
    EXPECT_EQ(holder->objectKind, OBJECT_KIND_PROTOTYPE);
    EXPECT_STREQ(holder->className, "SequencePrototype");
    ASSERT_NE(holder->prototype, nullptr);
    EXPECT_EQ(holder->prototype, Struct_GetRootPrototype());
    EXPECT_STREQ(holder->prototype->className, "struct");
    EXPECT_NE(holder->prototype->FindVariable("toString"), nullptr);

    // A built-in name keeps its built-in id; others become user names.
    const int32_t frame = Variable_GetSlot("frame");
    ASSERT_GE(frame, 100000);
    RValue* xProperty = holder->FindOwnSlot(0);
    ASSERT_NE(xProperty, nullptr);
    EXPECT_EQ(xProperty->obj->objectKind, OBJECT_KIND_PROPERTY);
    EXPECT_EQ(g_properties[xProperty->obj].setter, FrameGetter);
    RValue* frameProperty = holder->FindOwnSlot(frame);
    ASSERT_NE(frameProperty, nullptr);
    EXPECT_EQ(frameProperty->flags, 0u);
    EXPECT_EQ(g_properties[frameProperty->obj].setter, nullptr) << "read-only";

    // Reading through the object calls the getter with the object as self
    // and no index, in a value apart from the slot.
    g_propertySelf = nullptr;
    // The search ends on a property in the prototype, so the reader service runs the getter and
    // yields its result. The getter returns 42.0 only if the index is INT32_MIN, the mark for no
    // index; any other index would give -1.0.
    RValue* value = first->FindSlot(frame);
    ASSERT_NE(value, nullptr);
    EXPECT_NE(value, frameProperty);
    EXPECT_EQ(value->kind, static_cast<uint32_t>(VALUE_REAL));
    EXPECT_EQ(value->real, 42.0);
    EXPECT_EQ(g_propertySelf, first);

    // A second object of the class shares the prototype.
    CScriptObject* second = Make();
    const size_t properties = g_properties.size();
    CScriptObject* const firstHolder = holder;
    second->InitNativeClass(&holder, "Sequence", "SequencePrototype", rows, 2);
    EXPECT_EQ(holder, firstHolder);
    EXPECT_EQ(second->prototype, holder);
    EXPECT_EQ(g_properties.size(), properties) << "the prototype is made once per class";

    // Without the property reader the slot itself is what FindSlot yields.
    g_ObjectModelServices.propertyGet = nullptr;
    EXPECT_EQ(first->FindSlot(frame), frameProperty);
}

// Unlike objects set up from a native class, plain structs get a prototype that ends the chain,
// with no further prototype behind it. Its toString has the method kind because the fixture's
// functionFromBuiltin creates it.
TEST_F(ScriptObjects, PlainResultStructsShareTheirPrototype)
{
    CScriptObject* a = Make();
    CScriptObject* b = Make();
    Struct_InitPlain(a);
    Struct_InitPlain(b);
    EXPECT_STREQ(a->className, "Object");
    EXPECT_TRUE(a->IsExtensible());
    EXPECT_EQ(a->getOwnProperty, DefaultGetOwn);
    EXPECT_EQ(a->deleteProperty, DefaultDelete);
    EXPECT_EQ(a->defineOwnProperty, DefaultDefine);
    ASSERT_NE(a->prototype, nullptr);
    EXPECT_EQ(a->prototype, b->prototype);
    CScriptObject* shared = a->prototype;
    EXPECT_EQ(shared, Struct_GetPlainPrototype());
    EXPECT_STREQ(shared->className, "___struct___");
    EXPECT_EQ(shared->objectKind, OBJECT_KIND_PROTOTYPE);
    EXPECT_EQ(shared->prototype, nullptr);
    EXPECT_TRUE(shared->IsExtensible());
    const RValue* toString = shared->FindVariable("toString");
    ASSERT_NE(toString, nullptr);
    EXPECT_EQ(toString->kind, static_cast<uint32_t>(VALUE_OBJECT));
    EXPECT_EQ(toString->obj->objectKind, OBJECT_KIND_METHOD);
    // The struct's lookup of "toString" ends on the shared prototype.
    EXPECT_EQ(a->FindSlot(Variable_GetSlot("toString")), toString);
}

TEST_F(ScriptObjects, TypedSetters)
{
    CScriptObject* o = Make();
    CScriptObject* child = Make();
    ASSERT_NE(o->AddReal("real", 2.5), nullptr);
    ASSERT_NE(o->AddInt("int", -3), nullptr);
    ASSERT_NE(o->AddIntAt(Variable_GetOrAddSlot("intAt"), 9, 5), nullptr);
    ASSERT_NE(o->AddBool("bool", true), nullptr);
    ASSERT_NE(o->AddInt64("int64", INT64_MIN), nullptr);
    ASSERT_NE(o->AddString("string", "text"), nullptr);
    ASSERT_NE(o->AddObject("object", child, 3), nullptr);
    ASSERT_NE(o->AddRefAt(Variable_GetOrAddSlot("ref"), (int64_t {0x1000001} << 32) | 4), nullptr);
    ASSERT_NE(o->AddBoolAt(1, false), nullptr) << "built-in ids are own slots too";

    struct Case {
        const char* name;
        uint32_t kind;
        uint32_t flags;
    };
    // Integers given to AddInt and AddIntAt are stored as reals, so -3 becomes -3.0; only AddInt64
    // keeps an integer payload. Booleans keep their own kind but hold 1.0 or 0.0. Setters without
    // a flags argument leave the flags at 0. The last row, y, is the slot stored above under id 1.
    const Case cases[] = {{"real", VALUE_REAL, 0}, {"int", VALUE_REAL, 0}, {"intAt", VALUE_REAL, 5},
                          {"bool", VALUE_BOOL, 0}, {"int64", VALUE_INT64, 0}, {"string", VALUE_STRING, 0},
                          {"object", VALUE_OBJECT, 3}, {"ref", VALUE_REF, 0}, {"y", VALUE_BOOL, 0}};
    for (const Case& c : cases) {
        const RValue* v = o->FindVariable(c.name);
        ASSERT_NE(v, nullptr) << c.name;
        EXPECT_EQ(v->kind, c.kind) << c.name;
        EXPECT_EQ(v->flags, c.flags) << c.name;
    }
    EXPECT_EQ(o->FindVariable("real")->real, 2.5);
    EXPECT_EQ(o->FindVariable("int")->real, -3.0);
    EXPECT_EQ(o->FindVariable("bool")->real, 1.0);
    EXPECT_EQ(o->FindVariable("int64")->v64, INT64_MIN);
    EXPECT_STREQ(RValue_StringText(o->FindVariable("string")), "text");
    EXPECT_EQ(o->FindVariable("object")->obj, child);
    EXPECT_EQ(o->FindVariable("ref")->v64, (int64_t {0x1000001} << 32) | 4);
    EXPECT_EQ(o->FindVariable("y")->real, 0.0);
    EXPECT_TRUE(o->HasVariable("real"));
    EXPECT_FALSE(o->HasVariable("never_set"));
    EXPECT_EQ(Variable_GetSlot("never_set"), -1) << "name lookups never add names";
}

TEST_F(ScriptObjects, SettersReleaseTheOldReferenceAndCopyWithAttributes)
{
    CScriptObject* o = Make();
    RValue held;
    RValue_InitString(&held, "shared");
    // RValue_InitString leaves the flags as they are, and this local value was never initialised,
    // so they are set by hand.
    held.flags = 0;
    RefString* record = held.str;
    ASSERT_EQ(record->count, 1);

    // The count follows the owners of the record: held alone is 1, the slot makes it 2, a real
    // over the slot brings it back to 1, and copying again makes it 2. AddString builds a new
    // record from the text, so the old one drops to 1.
    RValue* slot = o->AddValue("s", &held, 7);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->str, record);
    EXPECT_EQ(record->count, 2);
    EXPECT_EQ(slot->flags, 7u);

    o->AddReal("s", 1.0);
    EXPECT_EQ(record->count, 1) << "overwriting a string drops its reference";
    o->AddValueAt(Variable_GetSlot("s"), &held);
    EXPECT_EQ(record->count, 2);
    EXPECT_EQ(o->FindVariable("s")->flags, 0u);
    o->AddString("s", RValue_StringText(&held));
    EXPECT_EQ(record->count, 1);
    EXPECT_STREQ(RValue_StringText(o->FindVariable("s")), "shared");
    // A string set from the slot's own text survives the replacement.
    o->AddString("s", RValue_StringText(o->FindVariable("s")));
    // The text passed in belongs to the record being replaced, so the setter has to copy it before
    // it releases the old record. The other order would read freed memory.
    EXPECT_STREQ(RValue_StringText(o->FindVariable("s")), "shared");
    // Copying a slot onto itself keeps the value.
    RValue* self = o->FindVariable("s");
    // The slot holds the only reference to its record. Releasing the target before taking a new
    // reference would free the string that is about to be copied.
    o->AddValue("s", self, 1);
    EXPECT_STREQ(RValue_StringText(o->FindVariable("s")), "shared");
    RValue_Free(&held);
}

TEST_F(ScriptObjects, NonExtensibleObjectsRefuseEverySetter)
{
    CScriptObject* o = Make();
    o->flags &= ~OBJFLAG_EXTENSIBLE;
    RValue value;
    RValue_SetReal(&value, 1.0);
    // The names used below are new, so this count would rise if a setter added its name before
    // testing the extensible flag. The null map at the end shows that the refusal also comes
    // before any storage is made.
    const int32_t names = Variable_UserNameCount();
    EXPECT_EQ(o->AddReal("r", 1.0), nullptr);
    EXPECT_EQ(o->AddRealAt(100000, 1.0), nullptr);
    EXPECT_EQ(o->AddInt("i", 1), nullptr);
    EXPECT_EQ(o->AddIntAt(100000, 1, 0), nullptr);
    EXPECT_EQ(o->AddBool("b", true), nullptr);
    EXPECT_EQ(o->AddBoolAt(0, true), nullptr);
    EXPECT_EQ(o->AddInt64("l", 1), nullptr);
    EXPECT_EQ(o->AddString("s", "t"), nullptr);
    EXPECT_EQ(o->AddStringAt(0, "t"), nullptr);
    EXPECT_EQ(o->AddObject("o", o, 0), nullptr);
    EXPECT_EQ(o->AddObjectAt(0, o, 0), nullptr);
    EXPECT_EQ(o->AddValue("v", &value, 0), nullptr);
    EXPECT_EQ(o->AddValueAt(0, &value), nullptr);
    EXPECT_EQ(o->AddRefAt(0, 5), nullptr);
    EXPECT_EQ(o->variables, nullptr);
    EXPECT_EQ(Variable_UserNameCount(), names) << "no name added for a refused store";
}

TEST_F(ScriptObjects, CopyVariablesReplacesOrMerges)
{
    CScriptObject* source = Make();
    CScriptObject* target = Make();
    source->AddString("a", "one");
    source->AddReal("b", 2.0);
    target->AddReal("c", 3.0);
    target->AddReal("b", 9.0);

    // Merging keeps c, overwrites b with 2.0 and adds a, giving three entries. The string is not
    // duplicated: both objects point at one record, whose count becomes 2.
    target->CopyVariablesFrom(source, true);
    EXPECT_EQ(target->variables->count, 3);
    EXPECT_EQ(target->FindVariable("b")->real, 2.0);
    EXPECT_EQ(target->FindVariable("c")->real, 3.0);
    EXPECT_EQ(target->FindVariable("a")->str, source->FindVariable("a")->str);
    EXPECT_EQ(source->FindVariable("a")->str->count, 2);

    // Replacing empties the target first, so c is gone. The string's count is 2 again because
    // clearing dropped the target's reference and copying took a new one.
    target->CopyVariablesFrom(source, false);
    EXPECT_EQ(target->variables->count, 2);
    EXPECT_FALSE(target->HasVariable("c"));
    EXPECT_EQ(source->FindVariable("a")->str->count, 2);

    CScriptObject* empty = Make();
    target->CopyVariablesFrom(empty, false);
    EXPECT_EQ(target->variables->count, 2) << "a source without a map changes nothing";
}

TEST_F(ScriptObjects, RemoveAndClearReturnSlotsToTheCache)
{
    CScriptObject* o = Make();
    o->AddString("a", "x");
    o->AddReal("b", 1.0);
    // Read after the variables were added, so only slots coming back are counted: one from the
    // removal, none from the repeated removal, and one more from the clear.
    const int32_t cached = VariableSlot_CacheCount();
    EXPECT_TRUE(o->RemoveVariable(Variable_GetSlot("a")));
    EXPECT_FALSE(o->RemoveVariable(Variable_GetSlot("a")));
    EXPECT_EQ(VariableSlot_CacheCount(), cached + 1);
    EXPECT_EQ(o->variables->count, 1);
    o->ClearVariables();
    EXPECT_EQ(o->variables->count, 0);
    EXPECT_EQ(VariableSlot_CacheCount(), cached + 2);
}

TEST_F(ScriptObjects, MarkingFollowsTheCollectorsRules)
{
    g_GCState.collectionNumber = 10;
    g_GCState.targetGeneration = 1;
    g_GCState.forceMark = false;
    g_GCState.markedCount = 0;
    CScriptObject* o = Make();
    CScriptObject* old = Make();
    CScriptObject* parent = Make();
    CScriptObject* proto = Make();
    CScriptObject* member = Make();
    CScriptObject* bystander = Make();
    CScriptObject* outside = Make();
    // One bit for each table slot, rounded up to whole words: a capacity of 193 gives (193 + 31) /
    // 32 = 7 words, or 224 bits. It is sized after the objects are made, because making them can
    // grow the table.
    std::vector<uint32_t> bits((g_ObjectTable.capacity + 31) / 32, 0);
    const int32_t bitCount = static_cast<int32_t>(bits.size() * 32);
    auto bitOf = [&](const CScriptObject* x) { return (bits[x->tableSlot >> 5] >> (x->tableSlot & 31)) & 1u; };

    o->flags |= OBJFLAG_DISPOSED;
    EXPECT_TRUE(o->Mark(bits.data(), bitCount));
    EXPECT_EQ(o->markStamp, 10u);
    EXPECT_EQ(o->flags & OBJFLAG_DISPOSED, 0u) << "a marked object counts as not disposed";
    EXPECT_EQ(bitOf(o), 1u);
    EXPECT_EQ(g_GCState.markedCount, 1);
    EXPECT_FALSE(o->Mark(bits.data(), bitCount)) << "marked once per collection";
    EXPECT_EQ(g_GCState.markedCount, 1);

    // Generation 3 lies above the target of 1, so the object is skipped and a collection of the
    // young generations leaves it alone. The force flag set next overrides this for a single call
    // to Mark.
    old->generation = 3;
    EXPECT_FALSE(old->Mark(bits.data(), bitCount)) << "above the collected generations";
    g_GCState.forceMark = true;
    EXPECT_TRUE(old->Mark(bits.data(), bitCount));
    EXPECT_FALSE(g_GCState.forceMark) << "the force flag is one-shot";

    // MarkChildren marks the prototype and struct-valued variables only.
    parent->prototype = proto;
    parent->AddObject("m", member, 0);
    // Stores the address of a real object under the reference kind. The collector must go by the
    // kind and not by the payload, so the bystander stays unmarked even though the number would
    // lead to it.
    parent->AddRefAt(Variable_GetOrAddSlot("r"), reinterpret_cast<intptr_t>(bystander));
    parent->MarkChildren(bits.data(), bitCount);
    EXPECT_EQ(proto->markStamp, 10u);
    EXPECT_EQ(member->markStamp, 10u);
    EXPECT_EQ(bitOf(member), 1u);
    EXPECT_EQ(bystander->markStamp, 0u);
    // MarkChildren does not mark the object it is called on; the caller has to do that with Mark
    // or MarkSelf.
    EXPECT_EQ(parent->markStamp, 0u);
    EXPECT_FALSE(member->MarkSelf(bits.data(), bitCount));
    // A slot beyond the bitmap is not written.
    EXPECT_TRUE(outside->MarkSelf(bits.data(), 0));
    EXPECT_EQ(bitOf(outside), 0u);
}

TEST_F(ScriptObjects, FreeClearsWeakReferenceTargets)
{
    CScriptObject* target = Make();
    CScriptObject* r1 = Make();
    CScriptObject* r2 = Make();
    CScriptObject* r3 = Make();
    ASSERT_TRUE(target->AddWeakRef(r1));
    ASSERT_TRUE(target->AddWeakRef(r2));
    ASSERT_TRUE(target->AddWeakRef(r3));
    // Removal moves the last entry into the gap, so r1, r2, r3 becomes r3, r2. Free clears the
    // targets in array order, which gives the sequence expected below.
    target->RemoveWeakRef(r1);
    EXPECT_EQ(target->weakRefCount, 2u);
    EXPECT_EQ(target->weakRefs[0], r3) << "the last entry takes the removed one's place";
    target->AddString("s", "v");
    target->Free(true);
    EXPECT_EQ(g_clearedRefs, (std::vector<CScriptObject*> {r3, r2}));
    EXPECT_EQ(target->weakRefCount, 0u);
    EXPECT_EQ(target->weakRefs, nullptr);
    ASSERT_NE(target->variables, nullptr);
    EXPECT_EQ(target->variables->count, 0);
}

TEST_F(ScriptObjects, DisposeMethodOnlyOnceTheGameHasStarted)
{
    CScriptObject* o = Make();
    CScriptObject* method = Make(OBJECT_KIND_METHOD);
    EXPECT_EQ(o->GetDisposeMethod(), nullptr);
    // AddObject returns the slot itself, so the later comparison shows that GetDisposeMethod
    // yields the stored slot and not a copy. Until the game has started, the lookup gives null
    // even though the method is present.
    RValue* slot = o->AddObject("@@Dispose@@", method, 0);
    g_GameStarted = false;
    EXPECT_EQ(o->GetDisposeMethod(), nullptr);
    g_GameStarted = true;
    EXPECT_EQ(o->GetDisposeMethod(), slot);
    o->AddReal("@@Dispose@@", 1.0);
    EXPECT_EQ(o->GetDisposeMethod(), nullptr) << "only a struct or method value";
    CScriptObject* other = Make();
    EXPECT_EQ(other->GetDisposeMethod(), nullptr);
}

TEST_F(ScriptObjects, LocalsStructs)
{
    // A call without locals gets no struct, so callers have to expect null here, and releasing
    // null is accepted as well.
    EXPECT_EQ(CScriptObject_AllocLocals(0), nullptr);
    EXPECT_EQ(CScriptObject_AllocLocals(-3), nullptr);
    CScriptObject* outer = CScriptObject_AllocLocals(2);
    CScriptObject* locals = CScriptObject_AllocLocals(5);
    ASSERT_NE(locals, nullptr);
    EXPECT_STREQ(locals->className, "Locals");
    EXPECT_EQ(locals->declaredSlotCount, 5);
    EXPECT_EQ(locals->objectKind, OBJECT_KIND_STRUCT);
    EXPECT_EQ(locals->EnclosingScope(), nullptr);
    locals->SetEnclosingScope(outer);
    EXPECT_EQ(locals->EnclosingScope(), outer);
    locals->AddReal("i", 1.0);
    const int32_t pooled = ScriptObject_PooledCount(OBJECT_KIND_STRUCT);
    CScriptObject_ReleaseLocals(locals);
    EXPECT_EQ(ScriptObject_PooledCount(OBJECT_KIND_STRUCT), pooled + 1);
    // The map of a small struct stays with the pooled record, emptied: the
    // next call's struct needs no new one.
    ASSERT_NE(locals->variables, nullptr);
    EXPECT_EQ(locals->variables->count, 0);
    // Looking the old name up again shows that a local of one call cannot be seen by the next call
    // that receives this pooled record.
    EXPECT_EQ(locals->variables->Find(Variable_GetSlot("i")), nullptr);
    EXPECT_EQ(locals->tableSlot, -1);
    CScriptObject_ReleaseLocals(outer);
    CScriptObject_ReleaseLocals(nullptr);
}

// The free thread's release: plain values are released and their slots go
// back through the return list; strings are released there when no release
// list is given.
TEST_F(ScriptObjects, ThreadFreeReturnsSlotsThroughTheReturnList)
{
    CScriptObject* o = Make();
    o->AddReal("a", 1.0);
    o->AddString("b", "text");
    o->AddObject("c", o, 0);
    const int32_t cached = VariableSlot_CacheCount();
    const int32_t pending = VariableSlot_PendingReturnCount();
    // The worker is not the marked main thread, so the three slots must end on the return list and
    // leave the main thread's cache count unchanged.
    std::thread worker([&] { o->ThreadFree(true, nullptr); });
    worker.join();
    EXPECT_EQ(VariableSlot_CacheCount(), cached);
    EXPECT_EQ(VariableSlot_PendingReturnCount(), pending + 3);
    ASSERT_NE(o->variables, nullptr);
    EXPECT_EQ(o->variables->count, 0);
    EXPECT_EQ(o->prototype, nullptr);

    // The destructor on another thread routes the same way.
    CScriptObject* doomed = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    doomed->AddReal("a", 1.0);
    doomed->AddReal("b", 2.0);
    // Takes the record out of the table first, so that no entry points at it once the worker has
    // deleted it. For the same reason it is not added to m_made, as TearDown would recycle a
    // deleted object.
    ObjectSlot_Release(doomed->tableSlot);
    const int32_t cachedBefore = VariableSlot_CacheCount();
    const int32_t pendingBefore = VariableSlot_PendingReturnCount();
    std::thread deleter([&] { delete doomed; });
    deleter.join();
    EXPECT_EQ(VariableSlot_CacheCount(), cachedBefore);
    EXPECT_EQ(VariableSlot_PendingReturnCount(), pendingBefore + 2);
}

TEST_F(ScriptObjects, AllocatingOffTheMainThreadWarnsAndGoesOn)
{
    const bool capturing = Output::CaptureEnabled();
    Output::SetCaptureEnabled(true);
    // Throws away whatever was captured before, so the next check sees only the output of the
    // allocation on the main thread, which must not warn.
    Output::TakeCapture();
    Make();
    EXPECT_EQ(Output::TakeCapture().find("THREAD SAFETY ERROR"), std::string::npos);
    CScriptObject* made = nullptr;
    std::thread worker([&] { made = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT); });
    worker.join();
    ASSERT_NE(made, nullptr);
    // Added after the join, so only the main thread touches the list. The object is usable in
    // spite of the warning and has a table slot that must be given back.
    m_made.push_back(made);
    EXPECT_GE(made->tableSlot, 0);
    EXPECT_NE(Output::TakeCapture().find("THREAD SAFETY ERROR, this code can only be executed on the main thread:\n"),
              std::string::npos);
    Output::SetCaptureEnabled(capturing);
}

TEST_F(ScriptObjects, ValueServicesNameMethods)
{
    const ValueServices saved = g_ValueServices;
    ScriptObject_InstallValueServices();
    RValue method, plain;
    method.obj = Make(OBJECT_KIND_METHOD);
    method.flags = 0;
    method.kind = VALUE_OBJECT;
    plain.obj = Make();
    plain.flags = 0;
    plain.kind = VALUE_OBJECT;
    // Both values have the object kind, so the kind word alone cannot tell them apart. The
    // installed service looks at the object behind the value to name a method; other objects stay
    // "struct".
    EXPECT_STREQ(RValue_KindName(&method), "method");
    EXPECT_STREQ(RValue_KindName(&plain), "struct");
    g_ValueServices = saved;
}

} // namespace
