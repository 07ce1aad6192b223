// The three containers under every script object: the per-object map from
// slot id to value, the pool of 16-byte value slots those maps point into,
// and the global object table whose slots the collector's bitmaps index.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "vm/RValue.h"

class CScriptObject;
class MemoryPool;

// ---------------------------------------------------------------------------
// VariableMap: open addressing with Robin Hood displacement over entries
// {value pointer, slot id, stored hash}. The hash of an id is
// (id + 1) & 0x7FFFFFFF and a stored hash of 0 marks an empty entry, so only
// stored hashes are compared. That is exact for the ids 0 to INT32_MAX - 1;
// -1 and INT32_MAX would hash to the empty mark and every other negative id
// would share its hash with a positive one, so such ids are never stored and
// never found.
//
// Written here instead of on CHashMap because the two differ where it
// matters: this map grows only past 0.6 of its capacity (CHashMap also grows
// early once a probe passed 16 steps), it empties in place so that a pooled
// object keeps its capacity-8 map, and an entry is exactly the three fields
// above.

constexpr bool SlotId_IsStorable(int32_t id) { return id >= 0 && id != INT32_MAX; }

struct VariableMapEntry {
    RValue* value;
    int32_t id;
    int32_t hash; // 0: empty
};

struct VariableMap {
    int32_t capacity; // a power of two
    int32_t count;
    int32_t mask;
    int32_t growThreshold; // capacity x 0.6 (single precision), truncated
    VariableMapEntry* entries;
    // Which value pointers the map holds: a number no other map has had,
    // taken afresh at creation and whenever the map lets go of a value
    // pointer (removal, replacement, emptying). A slot pointer found in a
    // map holding stamp s is good while the map still holds s; a map freed
    // and made again, or a pooled object's map emptied, holds a new one.
    uint64_t stamp;

    static constexpr int32_t kInitialCapacity = 8;

    // A new empty map; null when it could not be allocated (reported through
    // the error channel).
    static VariableMap* Create(int32_t capacity = kInitialCapacity);
    // Frees the entry array and the map; the values are the caller's.
    static void Delete(VariableMap* map);

    static uint32_t HashOf(int32_t id) { return (static_cast<uint32_t>(id) + 1u) & 0x7FFFFFFFu; }

    RValue* Find(int32_t id) const
    {
        const int32_t i = FindIndex(id);
        return i >= 0 ? entries[i].value : nullptr;
    }
    // The index of the id's entry, -1 when absent.
    int32_t FindIndex(int32_t id) const
    {
        const uint32_t h = static_cast<uint32_t>(id) + 1u;
        if (h - 1u >= 0x7FFFFFFFu) // negative ids and INT32_MAX
            return -1;
        const uint32_t m = static_cast<uint32_t>(mask);
        uint32_t i = h & m;
        for (uint32_t d = 0;; ++d, i = (i + 1) & m) {
            const uint32_t stored = static_cast<uint32_t>(entries[i].hash);
            if (stored == h)
                return static_cast<int32_t>(i);
            if (stored == 0 || ((i - stored) & m) < d)
                return -1;
        }
    }

    // Stores (id -> value); an id already present gets the new value pointer
    // and the count stays. False when the id cannot be stored, or when the
    // map is full and could not grow.
    bool Insert(int32_t id, RValue* value);
    // Removes the id's entry (backward shift) and returns its value pointer,
    // or null when absent.
    RValue* Remove(int32_t id);
    // Empties the map, keeping its capacity.
    void Clear();

private:
    bool Grow();
};

// Where the maps' stamps come from (see VariableMap::stamp). 64 bits: a
// count that wrapped could make a stale pointer look current again.
extern std::atomic<uint64_t> g_VariableSlotEpoch;
inline uint64_t VariableSlot_NewStamp() { return g_VariableSlotEpoch.fetch_add(1, std::memory_order_relaxed) + 1; }

// The stamp of an object's map, 0 when it has none (no stamp is 0). Forced
// inline: the run loop reads it on every return into a body with kept slots,
// and is too large for the compiler to inline it there by itself.
template <class Object>
__attribute__((always_inline)) inline uint64_t VariableMap_StampOf(const Object* o)
{
    const VariableMap* map = o != nullptr ? o->variables : nullptr;
    return map != nullptr ? map->stamp : 0;
}

// ---------------------------------------------------------------------------
// Variable slots: every variable's value lives in a 16-byte slot, so that a
// pointer to it survives the growth of its map. Slots come from a pool of
// 1 MB blocks (65,535 slots each) through an unlocked main-thread cache.
//
// Slots freed on another thread (the collector's free thread) never touch
// that cache: they are linked into a chain and handed over with one atomic
// push onto a return list, which the main thread splices into its cache when
// the cache runs dry.

// Main thread only: pops the cache, else splices the return list in, else
// takes a slot from the pool under its lock. Contents undefined; null when
// no block could be allocated (reported through the error channel).
RValue* VariableSlot_Alloc();
// Puts a slot back on the main-thread cache, or on the return list when the
// caller is not the main thread.
void VariableSlot_Free(RValue* slot);

// Slots gathered off the main thread, handed over in one step.
struct VariableSlotChain {
    void* head = nullptr;
    void* tail = nullptr;
    int32_t count = 0;
    void Add(RValue* slot);
};
// Any thread: moves the chain's slots to the return list and empties it.
void VariableSlot_ReturnChain(VariableSlotChain* chain);

// Figures for tests and the memory report.
int32_t VariableSlot_CacheCount();        // slots in the main-thread cache
int32_t VariableSlot_PendingReturnCount(); // slots waiting on the return list (walks it)
MemoryPool& VariableSlot_Pool();

// ---------------------------------------------------------------------------
// The global object table: object pointers by table slot, free slot ranges,
// a live bitmap (one bit a slot) and a live count. 128 empty slots at start.

struct ObjectTable {
    CScriptObject** objects;
    int32_t capacity;
    int32_t liveCount;
    int32_t lowestFree;   // where the fallback scan for a free slot starts
    uint32_t* liveBits;   // (capacity + 31) / 32 words
    int32_t* ranges;      // pairs {first, last}
    int32_t rangeCount;   // pairs in use
    int32_t rangeCapacity; // pairs allocated
};
extern ObjectTable g_ObjectTable;

// Gives the object a table slot (growing the table when every slot is
// live); -1 when the table could not grow. Off the main thread it warns
// and goes on.
int32_t ObjectSlot_Alloc(CScriptObject* object);
// Frees a table slot; slots outside the table or already free are ignored.
void ObjectSlot_Release(int32_t slot);
// The object in a slot, or null (also for slots outside the table).
CScriptObject* ObjectSlot_Get(int32_t slot);
// The object at address p when p is an object that holds a table slot now;
// null for any other address. Never reads memory at p: this is how a
// pointer value from a script is turned into an object. Constant time (a
// hash set of the objects' addresses kept with the table).
CScriptObject* ObjectTable_FindLive(const void* p);
