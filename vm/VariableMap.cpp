/*
 * Keeps the storage below script objects: hash maps from variable id to value pointer, the
 * recycler of 16-byte value slots, and the table that numbers the objects. A map frees no values,
 * so whoever removes or clears entries must hand the slots back. Slots freed on other threads
 * reach the main thread through one atomic list, drained when its own cache is empty. The table
 * hands out indexes from a stack of free ranges and mirrors its members in an address set, which
 * lets a raw pointer be checked without being read.
 */
#include "vm/VariableMap.h"

#include <atomic>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/MemoryPool.h"
#include "Platform/OutputChannel.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"

// ---------------------------------------------------------------------------
// VariableMap

namespace {

VariableMapEntry* AllocEntries(int32_t capacity)
{
    // Cleared: every stored hash starts at 0.
    return static_cast<VariableMapEntry*>(QV_ALLOC(static_cast<uint64_t>(capacity) * sizeof(VariableMapEntry)));
}

// Truncation makes this 4 for a capacity of 8. Insert grows only when the count is already above
// the threshold, so five entries fit in eight places and the sixth insertion doubles the map.
int32_t ThresholdOf(int32_t capacity)
{
    return static_cast<int32_t>(static_cast<float>(capacity) * 0.6f);
}

// Robin Hood placement of an id known to be absent.
void Place(VariableMapEntry* entries, uint32_t mask, VariableMapEntry carried)
{
    uint32_t i = static_cast<uint32_t>(carried.hash) & mask;
    for (uint32_t d = 0;; ++d, i = (i + 1) & mask) {
        VariableMapEntry& e = entries[i];
        if (e.hash == 0) {
            e = carried;
            return;
        }
        // How far the resident sits from its home, modulo the capacity: with mask 7, an entry of
        // hash 6 found at index 1 has wrapped and is (1 - 6) & 7 = 3 steps away.
        const uint32_t resident = (i - static_cast<uint32_t>(e.hash)) & mask;
        // The entry nearer its home gives way. The search goes on for the displaced one from this
        // index, so d takes over its distance instead of restarting at 0. Equal distances do not
        // swap.
        if (resident < d) {
            const VariableMapEntry displaced = e;
            e = carried;
            carried = displaced;
            d = resident;
        }
    }
}

} // namespace

VariableMap* VariableMap::Create(int32_t capacity)
{
    // Indexes are formed with & mask, which works only for powers of two; a capacity of 12 or 0 is
    // replaced by 8, not rounded.
    if (capacity < 1 || (capacity & (capacity - 1)) != 0)
        capacity = kInitialCapacity;
    auto* map = static_cast<VariableMap*>(QV_ALLOC(sizeof(VariableMap)));
    if (map == nullptr)
        return nullptr;
    map->entries = AllocEntries(capacity);
    if (map->entries == nullptr) {
        QV_FREE(map);
        return nullptr;
    }
    map->capacity = capacity;
    map->count = 0;
    map->mask = capacity - 1;
    map->growThreshold = ThresholdOf(capacity);
    map->stamp = VariableSlot_NewStamp();
    return map;
}

std::atomic<uint64_t> g_VariableSlotEpoch {0};

void VariableMap::Delete(VariableMap* map)
{
    if (map == nullptr)
        return;
    QV_FREE(map->entries);
    QV_FREE(map);
}

// Places the entries again because one more hash bit now takes part in the index. The new array is
// obtained before a field changes, so a failure leaves the map as it was. The stamp stays: the
// value pointers are the same.
bool VariableMap::Grow()
{
    // Lets 2^29 double to 2^30 and refuses 2^30, whose double does not fit an int32_t.
    if (capacity > (INT32_MAX >> 1))
        return false;
    const int32_t grown = capacity * 2;
    VariableMapEntry* fresh = AllocEntries(grown);
    if (fresh == nullptr)
        return false;
    VariableMapEntry* old = entries;
    const int32_t oldCapacity = capacity;
    entries = fresh;
    capacity = grown;
    mask = grown - 1;
    growThreshold = ThresholdOf(grown);
    for (int32_t i = 0; i < oldCapacity; ++i) {
        if (old[i].hash > 0)
            Place(fresh, static_cast<uint32_t>(mask), old[i]);
    }
    QV_FREE(old);
    return true;
}

bool VariableMap::Insert(int32_t id, RValue* value)
{
    if (!SlotId_IsStorable(id))
        return false;
    // A failed growth is tolerated while an empty entry remains; with none left, placing a
    // displaced entry would never end, hence the plain scan. The test runs before the id is looked
    // up, so replacing a value can grow the map too.
    if (count > growThreshold && !Grow() && count >= capacity) {
        // Full and unable to grow: only a replacement can still be stored.
        const uint32_t h = HashOf(id);
        for (int32_t i = 0; i < capacity; ++i) {
            if (static_cast<uint32_t>(entries[i].hash) == h) {
                stamp = VariableSlot_NewStamp();
                entries[i].value = value;
                return true;
            }
        }
        return false;
    }
    const uint32_t m = static_cast<uint32_t>(mask);
    VariableMapEntry carried {value, id, static_cast<int32_t>(HashOf(id))};
    ++count;
    uint32_t i = static_cast<uint32_t>(carried.hash) & m;
    for (uint32_t d = 0;; ++d, i = (i + 1) & m) {
        VariableMapEntry& e = entries[i];
        if (e.hash == 0) {
            e = carried;
            return true;
        }
        if (e.hash == carried.hash) {
            // Same hash, same id: replacement.
            stamp = VariableSlot_NewStamp();
            e.value = carried.value;
            --count;
            return true;
        }
        const uint32_t resident = (i - static_cast<uint32_t>(e.hash)) & m;
        if (resident < d) {
            // By the Robin Hood order the id is not stored further on: the
            // displaced entries only need placing.
            const VariableMapEntry displaced = e;
            e = carried;
            Place(entries, m, displaced);
            return true;
        }
    }
}

RValue* VariableMap::Remove(int32_t id)
{
    if (!SlotId_IsStorable(id))
        return nullptr;
    const uint32_t h = HashOf(id);
    const uint32_t m = static_cast<uint32_t>(mask);
    uint32_t i = h & m;
    for (uint32_t d = 0;; ++d, i = (i + 1) & m) {
        const uint32_t stored = static_cast<uint32_t>(entries[i].hash);
        if (stored == h)
            break;
        // The id would have displaced a resident nearer its home, so meeting one proves it absent
        // without reaching an empty entry.
        if (stored == 0 || ((i - stored) & m) < d)
            return nullptr;
    }
    RValue* value = entries[i].value;
    stamp = VariableSlot_NewStamp();
    // Moves followers back one place until an empty entry or one already at home, which must not
    // land before its home. With mask 7 and hashes 2, 10, 3 at indexes 2, 3, 4, removing hash 2
    // leaves 10 at 2 and 3 at 3, and index 4 becomes empty.
    for (;;) {
        const uint32_t next = (i + 1) & m;
        const uint32_t stored = static_cast<uint32_t>(entries[next].hash);
        if (stored == 0 || ((next - stored) & m) == 0)
            break;
        entries[i] = entries[next];
        i = next;
    }
    entries[i] = VariableMapEntry {nullptr, 0, 0};
    --count;
    return value;
}

// The value pointers are dropped, not freed, so the owner must have collected them first.
void VariableMap::Clear()
{
    stamp = VariableSlot_NewStamp();
    memset(entries, 0, static_cast<size_t>(capacity) * sizeof(VariableMapEntry));
    count = 0;
}

// ---------------------------------------------------------------------------
// Variable slots

namespace {

// 65,535 slots of 16 bytes per 0x100020-byte block.
MemoryPool s_slotPool(16, 65536, false);

// Main-thread cache: touched by the main thread only; the count is atomic
// only so that the memory report may read it from any thread.
void* s_cacheHead = nullptr;
std::atomic<int32_t> s_cacheCount {0};

// Slots returned by other threads: pushed with a compare-exchange, taken
// whole by the main thread with an exchange (so no pop can suffer ABA).
std::atomic<void*> s_returnHead {nullptr};

// A free slot carries the link to the next one in its own first bytes, so the lists need no other
// memory. Writing the link destroys whatever value was there.
inline void* NextOf(void* slot)
{
    void* next;
    memcpy(&next, slot, sizeof next);
    return next;
}

inline void SetNext(void* slot, void* next) { memcpy(slot, &next, sizeof next); }

uint64_t CacheFreeBytes() { return static_cast<uint64_t>(s_cacheCount.load(std::memory_order_relaxed)) * 16u; }

void RegisterForUsageReport()
{
    static const bool registered = [] {
        MemoryManager::AddUsagePool(&s_slotPool);
        MemoryManager::AddUsageFreeBytes(CacheFreeBytes);
        return true;
    }();
    (void)registered;
}

// Pushes a linked run in one exchange. When another thread got in first, the failed exchange loads
// the new head into old, and the tail is linked again. The release order makes the links visible
// to the acquiring exchange in AllocSlow.
void PushReturned(void* head, void* tail)
{
    void* old = s_returnHead.load(std::memory_order_relaxed);
    do {
        SetNext(tail, old);
    } while (!s_returnHead.compare_exchange_weak(old, head, std::memory_order_release, std::memory_order_relaxed));
}

// Called only with the cache empty, so its head can be overwritten. Of three returned slots, the
// first goes to the caller and two become the cache; they are walked because the return list
// carries no count.
RValue* AllocSlow()
{
    if (void* taken = s_returnHead.exchange(nullptr, std::memory_order_acquire)) {
        int32_t n = 0;
        for (void* p = taken; p != nullptr; p = NextOf(p))
            ++n;
        s_cacheHead = NextOf(taken);
        s_cacheCount.store(n - 1, std::memory_order_relaxed);
        return static_cast<RValue*>(taken);
    }
    RegisterForUsageReport();
    return static_cast<RValue*>(s_slotPool.Alloc(false));
}

} // namespace

RValue* VariableSlot_Alloc()
{
    void* slot = s_cacheHead;
    if (slot == nullptr)
        return AllocSlow();
    s_cacheHead = NextOf(slot);
    s_cacheCount.store(s_cacheCount.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    return static_cast<RValue*>(slot);
}

void VariableSlot_Free(RValue* slot)
{
    if (slot == nullptr)
        return;
    if (GC_IsMainThread()) {
        SetNext(slot, s_cacheHead);
        s_cacheHead = slot;
        s_cacheCount.store(s_cacheCount.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        return;
    }
    PushReturned(slot, slot);
}

// Adds at the front, so the first slot added stays the tail and PushReturned can join the chain to
// the list without walking it.
void VariableSlotChain::Add(RValue* slot)
{
    if (slot == nullptr)
        return;
    SetNext(slot, head);
    head = slot;
    if (tail == nullptr)
        tail = slot;
    ++count;
}

void VariableSlot_ReturnChain(VariableSlotChain* chain)
{
    if (chain->head == nullptr)
        return;
    PushReturned(chain->head, chain->tail);
    *chain = VariableSlotChain();
}

int32_t VariableSlot_CacheCount() { return s_cacheCount.load(std::memory_order_relaxed); }

int32_t VariableSlot_PendingReturnCount()
{
    int32_t n = 0;
    for (void* p = s_returnHead.load(std::memory_order_acquire); p != nullptr; p = NextOf(p))
        ++n;
    return n;
}

MemoryPool& VariableSlot_Pool() { return s_slotPool; }

// ---------------------------------------------------------------------------
// Object table

ObjectTable g_ObjectTable = {};

namespace {

// Addresses of the objects holding a table slot: open addressing with linear
// probing, removal by backward shift (no tombstones), load at most one half.
// Only membership is kept, so the collector moving objects between slots
// leaves it untouched. An object the set could not take (memory ran out) is
// merely not found: a pointer to it is refused, never trusted.
struct LiveSet {
    uintptr_t* keys = nullptr; // 0: empty
    uint32_t mask = 0;         // capacity - 1
    uint32_t count = 0;
};
LiveSet s_live;

inline uint32_t LiveHome(uintptr_t key, uint32_t mask)
{
    // Objects are at least 16-byte aligned: the low bits carry nothing.
    const uint64_t h = (static_cast<uint64_t>(key) >> 4) * 0x9E3779B97F4A7C15ull;
    return static_cast<uint32_t>(h >> 32) & mask;
}

void LivePlace(uintptr_t* keys, uint32_t mask, uintptr_t key)
{
    uint32_t i = LiveHome(key, mask);
    while (keys[i] != 0)
        i = (i + 1) & mask;
    keys[i] = key;
}

// The first call makes 256 places, later ones double them. The count is left alone because the
// same keys move over, and on failure the old set stays in use.
bool LiveGrow()
{
    const uint32_t capacity = s_live.keys != nullptr ? (s_live.mask + 1) * 2 : 256;
    auto* keys = static_cast<uintptr_t*>(QV_ALLOC(static_cast<uint64_t>(capacity) * sizeof(uintptr_t)));
    if (keys == nullptr)
        return false;
    if (s_live.keys != nullptr) {
        for (uint32_t i = 0; i <= s_live.mask; ++i)
            if (s_live.keys[i] != 0)
                LivePlace(keys, capacity - 1, s_live.keys[i]);
        QV_FREE(s_live.keys);
    }
    s_live.keys = keys;
    s_live.mask = capacity - 1;
    return true;
}

void LiveInsert(const CScriptObject* object)
{
    const auto key = reinterpret_cast<uintptr_t>(object);
    if (key == 0)
        return;
    // Counts the newcomer: at 256 places the 128th key still fits (128 * 2 = 256) and the 129th
    // doubles the set. With no array the capacity counts as 0, which forces the first allocation.
    if ((s_live.count + 1) * 2 > (s_live.keys != nullptr ? s_live.mask + 1 : 0) && !LiveGrow())
        return;
    uint32_t i = LiveHome(key, s_live.mask);
    while (s_live.keys[i] != 0) {
        if (s_live.keys[i] == key)
            return;
        i = (i + 1) & s_live.mask;
    }
    s_live.keys[i] = key;
    ++s_live.count;
}

void LiveRemove(const CScriptObject* object)
{
    const auto key = reinterpret_cast<uintptr_t>(object);
    if (key == 0 || s_live.keys == nullptr)
        return;
    const uint32_t mask = s_live.mask;
    uint32_t i = LiveHome(key, mask);
    while (s_live.keys[i] != key) {
        if (s_live.keys[i] == 0)
            return;
        i = (i + 1) & mask;
    }
    // Backward shift: pull later members of the run into the hole when
    // their home does not lie cyclically in (hole, position].
    uint32_t hole = i;
    for (uint32_t j = (i + 1) & mask; s_live.keys[j] != 0; j = (j + 1) & mask) {
        const uint32_t home = LiveHome(s_live.keys[j], mask);
        // With the hole at 5 and a key at 7, a home of 4 gives 3 >= 2 and the key moves. A home of
        // 6 gives 1 >= 2, false: at 5 the key would lie before its home, where no probe looks.
        if (((j - home) & mask) >= ((j - hole) & mask)) {
            s_live.keys[hole] = s_live.keys[j];
            hole = j;
        }
    }
    s_live.keys[hole] = 0;
    --s_live.count;
}

constexpr int32_t kInitialTableSlots = 128;

// Builds the table on first use with one free range, 0 to 127. A failed attempt leaves the
// capacity at 0, so the next call tries again.
bool TableReady()
{
    ObjectTable& t = g_ObjectTable;
    if (t.capacity > 0)
        return true;
    auto* objects = static_cast<CScriptObject**>(QV_ALLOC(kInitialTableSlots * sizeof(CScriptObject*)));
    auto* bits = static_cast<uint32_t*>(QV_ALLOC((kInitialTableSlots + 31) / 32 * sizeof(uint32_t)));
    auto* ranges = static_cast<int32_t*>(QV_ALLOC(kInitialTableSlots * 2 * sizeof(int32_t)));
    if (objects == nullptr || bits == nullptr || ranges == nullptr) {
        QV_FREE(objects);
        QV_FREE(bits);
        QV_FREE(ranges);
        return false;
    }
    t.objects = objects;
    t.liveBits = bits;
    t.ranges = ranges;
    t.rangeCapacity = kInitialTableSlots;
    t.ranges[0] = 0;
    t.ranges[1] = kInitialTableSlots - 1;
    t.rangeCount = 1;
    t.lowestFree = 0;
    t.liveCount = 0;
    t.capacity = kInitialTableSlots;
    return true;
}

// Room for one more range on the stack.
bool RangeRoom(int32_t pairs)
{
    ObjectTable& t = g_ObjectTable;
    if (pairs <= t.rangeCapacity)
        return true;
    int32_t grown = t.rangeCapacity > 0 ? t.rangeCapacity : 1;
    while (grown < pairs)
        grown *= 2;
    auto* ranges = static_cast<int32_t*>(QV_REALLOC(t.ranges, static_cast<uint64_t>(grown) * 2 * sizeof(int32_t)));
    if (ranges == nullptr)
        return false;
    t.ranges = ranges;
    t.rangeCapacity = grown;
    return true;
}

void PushRange(int32_t first, int32_t last)
{
    ObjectTable& t = g_ObjectTable;
    // While the ranges are disjoint they hold at most one range per free
    // slot, which the size set at growth covers; once the collector has
    // rewritten them that no longer holds, so a full stack grows rather than
    // being written past its end.
    if (!RangeRoom(t.rangeCount + 1))
        return; // reported; the slot is still found by the table scan
    t.ranges[t.rangeCount * 2] = first;
    t.ranges[t.rangeCount * 2 + 1] = last;
    ++t.rangeCount;
}

// Grows by about half: 128 slots become (128 + 1) * 3 / 2 = 193, and the bitmap goes from 4 words
// to 7. The capacity is raised only once all three arrays have room, so after a failure the table
// goes on at its old size.
bool GrowTable()
{
    ObjectTable& t = g_ObjectTable;
    const int32_t oldCapacity = t.capacity;
    if (oldCapacity > INT32_MAX / 2 - 1)
        return false;
    const int32_t capacity = (oldCapacity + 1) * 3 / 2;
    auto* objects = static_cast<CScriptObject**>(
        QV_REALLOC(t.objects, static_cast<uint64_t>(capacity) * sizeof(CScriptObject*)));
    if (objects == nullptr)
        return false;
    t.objects = objects;
    memset(objects + oldCapacity, 0, static_cast<size_t>(capacity - oldCapacity) * sizeof(CScriptObject*));
    const int32_t oldWords = (oldCapacity + 31) / 32;
    const int32_t words = (capacity + 31) / 32;
    auto* bits = static_cast<uint32_t*>(QV_REALLOC(t.liveBits, static_cast<uint64_t>(words) * sizeof(uint32_t)));
    if (bits == nullptr)
        return false;
    t.liveBits = bits;
    memset(bits + oldWords, 0, static_cast<size_t>(words - oldWords) * sizeof(uint32_t));
    if (!RangeRoom(capacity > t.rangeCount + 1 ? capacity : t.rangeCount + 1))
        return false;
    t.capacity = capacity;
    PushRange(oldCapacity, capacity - 1);
    return true;
}

} // namespace

int32_t ObjectSlot_Alloc(CScriptObject* object)
{
    if (GC_MainThreadKnown() && !GC_IsMainThread()) {
        GC_ReportThreadSafetyError("You are creating a struct/array on a thread");
    }
    if (!TableReady())
        return -1;
    ObjectTable& t = g_ObjectTable;
    if (t.liveCount >= t.capacity && !GrowTable())
        return -1;

    int32_t chosen = -1;
    // Takes the first index of the top range: {0, 127} yields 0 and becomes {1, 127}. Ranges may
    // be out of date, so an index outside the table or already occupied is thrown away and the
    // next tried.
    while (chosen < 0 && t.rangeCount > 0) {
        int32_t* top = &t.ranges[(t.rangeCount - 1) * 2];
        const int32_t slot = top[0];
        if (++top[0] > top[1])
            --t.rangeCount;
        if (slot >= 0 && slot < t.capacity && t.objects[slot] == nullptr)
            chosen = slot;
    }
    if (chosen < 0) {
        // The ranges gave nothing, yet a slot is free, since a full table has just grown.
        // lowestFree is only a starting hint; the scan wraps round and covers the whole table.
        const int32_t start = t.lowestFree >= 0 && t.lowestFree < t.capacity ? t.lowestFree : 0;
        for (int32_t n = 0; n < t.capacity; ++n) {
            const int32_t slot = (start + n) % t.capacity;
            if (t.objects[slot] == nullptr) {
                chosen = slot;
                break;
            }
        }
        if (chosen < 0)
            return -1; // cannot happen while liveCount < capacity
    }
    t.objects[chosen] = object;
    LiveInsert(object);
    t.lowestFree = chosen;
    t.liveBits[chosen >> 5] |= 1u << (chosen & 31);
    ++t.liveCount;
    return chosen;
}

void ObjectSlot_Release(int32_t slot)
{
    ObjectTable& t = g_ObjectTable;
    if (slot < 0 || slot >= t.capacity || t.objects[slot] == nullptr)
        return;
    // Must come before the slot is nulled, as the address is read from it. The object itself is
    // not freed here.
    LiveRemove(t.objects[slot]);
    t.objects[slot] = nullptr;
    PushRange(slot, slot);
    if (slot < t.lowestFree)
        t.lowestFree = slot;
    t.liveBits[slot >> 5] &= ~(1u << (slot & 31));
    --t.liveCount;
}

CScriptObject* ObjectSlot_Get(int32_t slot)
{
    const ObjectTable& t = g_ObjectTable;
    return slot >= 0 && slot < t.capacity ? t.objects[slot] : nullptr;
}

CScriptObject* ObjectTable_FindLive(const void* p)
{
    const auto key = reinterpret_cast<uintptr_t>(p);
    if (key == 0 || s_live.keys == nullptr)
        return nullptr;
    // Ends even for an unknown address, because LiveInsert keeps at least half the places empty.
    for (uint32_t i = LiveHome(key, s_live.mask);; i = (i + 1) & s_live.mask) {
        if (s_live.keys[i] == key)
            return static_cast<CScriptObject*>(const_cast<void*>(p));
        if (s_live.keys[i] == 0)
            return nullptr;
    }
}
