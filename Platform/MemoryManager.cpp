#include "Platform/MemoryManager.h"

#include "Platform/ErrorHook.h"
#include "Platform/MemoryPool.h"
#include "Platform/OutputChannel.h"
#include "Platform/Prefault.h"
#include "host/heap/HeapWalk.h"
#include "host/sync/Sync.h"

#include <atomic>
#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sched.h>
#include <time.h>

#include <linux/futex.h>
#include <malloc.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

// Everything here is constant-initialised: operator new reaches this code
// from static initialisers of any translation unit, before any constructor
// of ours could have run.

namespace {

inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Size classes of the manager's pools, smallest first.
constexpr int kClasses = MemoryManager::kPoolCount;
constexpr uint32_t kClassSize[kClasses] = {8, 16, 32, 64, 128, 256, 512, 16384};
constexpr uint32_t kClassNominal[kClasses] = {16384, 16384, 8192, 8192, 4096, 4096, 4096, 16};

// Read on every pool allocation; written once.
alignas(64) constinit std::atomic<bool> s_poolsOn{false};

// Each pool on lines of its own: a pool's lock and lists are written by
// whichever thread moves a batch, and must not drag a neighbour along.
struct alignas(64) PoolSlot {
    MemoryPool pool;
};
constinit PoolSlot s_poolSlots[kClasses] = {
    {MemoryPool(kClassSize[0], kClassNominal[0], true)}, {MemoryPool(kClassSize[1], kClassNominal[1], true)},
    {MemoryPool(kClassSize[2], kClassNominal[2], true)}, {MemoryPool(kClassSize[3], kClassNominal[3], true)},
    {MemoryPool(kClassSize[4], kClassNominal[4], true)}, {MemoryPool(kClassSize[5], kClassNominal[5], true)},
    {MemoryPool(kClassSize[6], kClassNominal[6], true)}, {MemoryPool(kClassSize[7], kClassNominal[7], true)},
};

inline MemoryPool& PoolOfClass(int cls) { return s_poolSlots[cls].pool; }

// Size class of one of the manager's pools; -1 for any other pool.
inline int ClassOfPool(const MemoryPool* pool)
{
    const uintptr_t offset = reinterpret_cast<uintptr_t>(pool) - reinterpret_cast<uintptr_t>(&s_poolSlots[0]);
    return offset < sizeof s_poolSlots ? static_cast<int>(offset / sizeof(PoolSlot)) : -1;
}

// MemoryPool::IsBlockOfChunk for a class, from constants: the release path
// then reads nothing of the pool object, whose line other threads write.
inline bool IsBlockOfClassChunk(int cls, uintptr_t chunk, uintptr_t p)
{
    const uintptr_t size = kClassSize[cls];
    const uintptr_t first = (chunk + 16 + size) & ~(size - 1);
    const uintptr_t offset = p - first;
    return p >= first && offset < (kClassNominal[cls] - 1) * size && (offset & (size - 1)) == 0;
}

// ---------------------------------------------------------------------------
// Per-thread caches in front of the manager's pools. A thread parks up to
// kCacheCap blocks of each class in its own cache: allocation pops, release
// pushes, neither takes a lock nor an atomic read-modify-write. An empty
// cache takes kCacheBatch blocks from the pool under one lock acquisition, a
// full one gives its oldest kCacheBatch back the same way (as a batch record
// the pool keeps whole, so the next taker gets them by a pointer swap), and
// a thread's blocks all go back to their pools when it exits. The pools' own
// used/free counts move at these batch moves only; blocks parked in caches
// are counted as free by MemoryPool::UsedCount/FreeCount through the
// caches' published counts.
//
// A cache is a plain heap struct (not thread-local storage) reached through
// a thread-local pointer, and is never freed: a thread that exits leaves it
// on the retired list for the next thread. So the list of caches, which the
// usage figures walk, never points at a dead thread's memory, even for a
// thread whose exit hook was never armed.

// A cache that holds a whole working set of a hundred-odd blocks per class
// trades with the pools rarely; 128 blocks of 512 bytes are 64 KiB. 16384-
// byte blocks come 15 to a chunk; a thread parks only a few.
constexpr uint32_t kCacheMax = 128;
constexpr uint32_t kCacheCap[kClasses] = {128, 128, 128, 128, 128, 128, 128, 4};
constexpr uint32_t kCacheBatch[kClasses] = {64, 64, 64, 64, 64, 64, 64, 2};
constexpr bool CacheSizesFit()
{
    for (int i = 0; i < kClasses; ++i) {
        if (kCacheCap[i] > kCacheMax || kCacheBatch[i] == 0 || kCacheBatch[i] > kCacheCap[i] ||
            kCacheBatch[i] > MemoryBatch::kCapacity) {
            return false;
        }
    }
    return true;
}
static_assert(CacheSizesFit());

struct Magazine {
    // Written by the owning thread only; read by the usage figures.
    std::atomic<uint32_t> count{0};
    // blocks[count - 1] is handed out next.
    void* blocks[kCacheMax] = {};
};

// A chunk this thread released into lately, so that most releases skip the
// binary search of the chunk table. Chunks are never removed, so a hint
// stays true; p belongs to it when p lies in (start, last].
struct ChunkHint {
    uintptr_t start = 0;
    uintptr_t last = 0;
    uintptr_t cls = 0;
};
// Slot by 128 KiB region (no chunk is smaller); regions that share a slot,
// or the two chunks a region may meet, just take the slot from each other.
constexpr unsigned kHintShift = 17;
constexpr unsigned kHintSlots = 128;

// Caches of pools outside the chunk table (the interpreter's stack blocks,
// variable slots): a few pools per thread, each slot bound to a pool while
// it holds blocks of it. Large blocks are parked only a couple at a time;
// that is enough for a take followed by a return, the common pattern.
constexpr int kOtherPools = 4;
constexpr uint32_t kOtherMax = 64;
inline uint32_t OtherCap(uint32_t blockSize)
{
    const uint32_t cap = 65536 / blockSize;
    return cap < 2 ? 2 : cap > kOtherMax ? kOtherMax : cap;
}
struct OtherMagazine {
    // Both written by the owning thread only; read by the usage figures.
    std::atomic<MemoryPool*> pool{nullptr};
    std::atomic<uint32_t> count{0};
    // A chunk of the pool a release here found its block in lately (chunks
    // are never given back, so it stays the pool's): most releases skip the
    // walk of the chunk list.
    uintptr_t hintChunk = 0;
    void* blocks[kOtherMax] = {};
};

struct ThreadCache {
    Magazine mags[kClasses];
    OtherMagazine others[kOtherPools];
    ChunkHint hints[kHintSlots];
    MemoryBatch* spare = nullptr; // an empty batch record to fill when a magazine overflows
    ThreadCache* prev = nullptr;  // live list, or (next only) the retired list
    ThreadCache* next = nullptr;
};

constinit thread_local ThreadCache* t_cache = nullptr;
// Set once the thread's cache has been given back: from then on (the end
// of thread exit, or static destructors after the main thread's exit) the
// thread takes the locked paths.
constinit thread_local bool t_cacheClosed = false;

constinit MemoryLock s_cacheListLock;
constinit ThreadCache* s_liveCaches = nullptr;
constinit ThreadCache* s_retiredCaches = nullptr;

void CloseThreadCache()
{
    ThreadCache* tc = t_cache;
    t_cache = nullptr;
    t_cacheClosed = true;
    if (!tc) return;
    for (int cls = 0; cls < kClasses; ++cls) {
        Magazine& m = tc->mags[cls];
        const uint32_t n = m.count.load(std::memory_order_relaxed);
        if (!n) continue;
        PoolOfClass(cls).GiveBlocks(m.blocks, n);
        m.count.store(0, std::memory_order_relaxed);
    }
    for (OtherMagazine& o : tc->others) {
        const uint32_t n = o.count.load(std::memory_order_relaxed);
        if (n) o.pool.load(std::memory_order_relaxed)->GiveBlocks(o.blocks, n);
        o.count.store(0, std::memory_order_relaxed);
        o.pool.store(nullptr, std::memory_order_relaxed);
        o.hintChunk = 0;
    }
    s_cacheListLock.AcquireExclusive();
    if (tc->prev) tc->prev->next = tc->next;
    else s_liveCaches = tc->next;
    if (tc->next) tc->next->prev = tc->prev;
    tc->prev = nullptr;
    tc->next = s_retiredCaches;
    s_retiredCaches = tc;
    s_cacheListLock.ReleaseExclusive();
}

// Gives the thread's cache back when the thread exits. For the main thread
// that is at exit(), before the destructors of static objects, which then
// release through the locked paths.
struct ThreadCacheCloser {
    bool armed = false;
    ~ThreadCacheCloser()
    {
        if (armed) CloseThreadCache();
    }
};
thread_local ThreadCacheCloser t_cacheCloser;

// The calling thread's cache, set up at its first use; null once closed or
// when no memory was left for it.
ThreadCache* OpenThreadCache()
{
    if (t_cache || t_cacheClosed) return t_cache;
    s_cacheListLock.AcquireExclusive();
    ThreadCache* tc = s_retiredCaches;
    if (tc) s_retiredCaches = tc->next;
    s_cacheListLock.ReleaseExclusive();
    if (!tc) {
        // Straight from the C library, as the chunk table: it must not
        // re-enter the manager, and is not counted in the statistics.
        void* raw = calloc(1, sizeof(ThreadCache));
        if (!raw) return nullptr;
        tc = new (raw) ThreadCache();
    }
    // First use of the closer registers its destructor for this thread.
    t_cacheCloser.armed = true;
    s_cacheListLock.AcquireExclusive();
    tc->prev = nullptr;
    tc->next = s_liveCaches;
    if (s_liveCaches) s_liveCaches->prev = tc;
    s_liveCaches = tc;
    s_cacheListLock.ReleaseExclusive();
    t_cache = tc;
    return tc;
}

inline uint64_t ChunkSizeOfClass(int cls)
{
    return 16 + (static_cast<uint64_t>(kClassNominal[cls]) + 1) * kClassSize[cls];
}

// Blocks of the pool parked in the caches of all threads.
int32_t CachedBlocksOf(const MemoryPool* pool)
{
    const int cls = ClassOfPool(pool);
    uint32_t n = 0;
    s_cacheListLock.AcquireExclusive();
    for (ThreadCache* tc = s_liveCaches; tc; tc = tc->next) {
        if (cls >= 0) {
            n += tc->mags[cls].count.load(std::memory_order_relaxed);
            continue;
        }
        for (const OtherMagazine& o : tc->others) {
            // Count first: a slot is rebound only while empty.
            const uint32_t c = o.count.load(std::memory_order_relaxed);
            if (o.pool.load(std::memory_order_relaxed) == pool) n += c;
        }
    }
    s_cacheListLock.ReleaseExclusive();
    return static_cast<int32_t>(n);
}

// The calling thread's slot for a pool outside the chunk table: the one
// bound to it, else an empty one (bound now); null when there is no cache
// or every slot holds blocks of other pools.
[[gnu::noinline]] OtherMagazine* BindOtherSlot(MemoryPool* pool)
{
    ThreadCache* tc = t_cache;
    if (!tc) {
        tc = OpenThreadCache();
        if (!tc) return nullptr;
    }
    OtherMagazine* empty = nullptr;
    for (OtherMagazine& o : tc->others) {
        if (o.pool.load(std::memory_order_relaxed) == pool) return &o;
        if (!empty && o.count.load(std::memory_order_relaxed) == 0) empty = &o;
    }
    if (empty) {
        empty->pool.store(pool, std::memory_order_relaxed);
        empty->hintChunk = 0;
    }
    return empty;
}

inline OtherMagazine* OtherSlotOf(MemoryPool* pool)
{
    if (ThreadCache* tc = t_cache) {
        OtherMagazine* o = tc->others;
        for (int i = 0; i < kOtherPools; ++i) {
            if (o[i].pool.load(std::memory_order_relaxed) == pool) return &o[i];
        }
    }
    return BindOtherSlot(pool);
}

// Allocation when the thread's cache of the class is empty (or the thread
// has none): refill it with one batch and hand out the block the pool would
// have handed out first.
[[gnu::noinline]] void* CacheRefill(int cls, bool clear)
{
    ThreadCache* tc = OpenThreadCache();
    if (!tc) return PoolOfClass(cls).Alloc(clear);
    // Empty: the fast path found it so, and a cache just opened (new or
    // retired) holds nothing.
    Magazine& m = tc->mags[cls];
    const uint32_t n = PoolOfClass(cls).TakeBlocks(m.blocks, kCacheBatch[cls], &tc->spare);
    if (!n) return nullptr;
    void* block = m.blocks[n - 1];
    m.count.store(n - 1, std::memory_order_relaxed);
    if (clear) memset(block, 0, kClassSize[cls]);
    return block;
}

// Release into a full cache: the oldest batch goes back to the pool, the
// block joins the rest.
[[gnu::noinline]] void CacheOverflow(ThreadCache* tc, int cls, void* block)
{
    Magazine& m = tc->mags[cls];
    const uint32_t cap = kCacheCap[cls];
    const uint32_t batch = kCacheBatch[cls];
    MemoryBatch* record = tc->spare;
    if (!record) record = static_cast<MemoryBatch*>(calloc(1, sizeof(MemoryBatch)));
    if (record) {
        record->count = batch;
        memcpy(record->blocks, m.blocks, batch * sizeof(void*));
        PoolOfClass(cls).GiveBatch(record, &tc->spare);
    } else {
        PoolOfClass(cls).GiveBlocks(m.blocks, batch);
    }
    memmove(m.blocks, m.blocks + batch, (cap - batch) * sizeof(void*));
    m.blocks[cap - batch] = block;
    m.count.store(cap - batch + 1, std::memory_order_relaxed);
}

// ---------------------------------------------------------------------------
// Heap blocks: header, statistics and the registry of live blocks.

constinit MemoryLock s_heapLock;
constinit MemoryStatistics s_stats{};

// Live heap blocks by the address handed out, with the requested size (64
// bits; the header only keeps the low 32). The top bit marks a block whose
// address was rounded up for alignment. Open addressing with linear probing
// and backward-shift deletion over 16-byte entries, at most half full.
// Keys are stored with their top bits flipped: an address kept as it is
// would make every block reachable to a leak checker, which then could never
// report one. A flipped key is never a user-space address (and never 0 or 1).
//
// With millions of live blocks every lookup lands on a cold line of a large
// table, so entries are kept small. The storage is mapped straight from the
// system, so that it never re-enters the manager; huge pages are not asked
// for, as a kernel that compacts memory to serve them can stall a fault for
// tens of milliseconds. Growth never rehashes in one go: the outgrown table drains into the new
// one a few slots per insert, done long before the new table fills. While
// it drains a lookup tries the new table and then the old one; entries leave
// the old table as tombstones, never as holes, as a hole would cut the probe
// chain of an entry behind it.
struct LiveEntry {
    uintptr_t key; // 0 = empty, 1 = moved or erased (outgrown table only)
    uint64_t size;
};
static_assert(sizeof(LiveEntry) == 16);
constexpr uintptr_t kLiveKeyFlip = static_cast<uintptr_t>(0xA5C3ull << 48);
constexpr uintptr_t kLiveTombstone = 1;
inline uintptr_t LiveKey(uintptr_t address) { return address ^ kLiveKeyFlip; }
constexpr uint64_t kAlignedFlag = 1ull << 63;
constexpr uint64_t kLiveInitialCapacity = 4096;
// Old slots moved per insert: the outgrown table (capacity C) is empty after
// C / 4 inserts, while the next growth needs C / 2 more entries.
constexpr uint64_t kLiveDrainStep = 4;

struct LiveTable {
    LiveEntry* slots;
    uint64_t capacity; // a power of two
    unsigned shift;    // 64 - log2(capacity)
};

constinit LiveTable s_live{nullptr, 0, 64};     // takes every insert
constinit LiveTable s_outgrown{nullptr, 0, 64}; // draining into s_live; empty when slots is null
constinit uint64_t s_drainAt = 0;               // next slot of s_outgrown to move
constinit uint64_t s_liveCount = 0;             // entries in both tables
// Entries taken out while their block is resized outside the lock; their
// room is kept, so putting them back never needs the table to grow.
constinit uint64_t s_liveReserved = 0;
constinit bool s_failLiveGrowth = false; // tests: growth fails as if no memory were left

inline uint64_t LiveHome(uintptr_t key, unsigned shift)
{
    return (static_cast<uint64_t>(key >> 4) * 0x9E3779B97F4A7C15ull) >> shift;
}

LiveEntry* MapLiveSlots(uint64_t capacity)
{
    const size_t bytes = capacity * sizeof(LiveEntry);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    return static_cast<LiveEntry*>(p);
}

void UnmapLiveSlots(const LiveTable& t) { munmap(t.slots, t.capacity * sizeof(LiveEntry)); }

void LivePlace(const LiveTable& t, LiveEntry e)
{
    const uint64_t mask = t.capacity - 1;
    uint64_t i = LiveHome(e.key, t.shift);
    while (t.slots[i].key) i = (i + 1) & mask;
    t.slots[i] = e;
}

LiveEntry* LiveFindIn(const LiveTable& t, uintptr_t key)
{
    const uint64_t mask = t.capacity - 1;
    for (uint64_t i = LiveHome(key, t.shift); t.slots[i].key; i = (i + 1) & mask) {
        if (t.slots[i].key == key) return &t.slots[i];
    }
    return nullptr;
}

// Moves up to `slots` slots of the outgrown table; unmaps it once empty.
void LiveDrain(uint64_t slots)
{
    const uint64_t end = s_outgrown.capacity - s_drainAt > slots ? s_drainAt + slots : s_outgrown.capacity;
    for (; s_drainAt < end; ++s_drainAt) {
        LiveEntry& e = s_outgrown.slots[s_drainAt];
        if (e.key > kLiveTombstone) {
            LivePlace(s_live, e);
            e.key = kLiveTombstone;
        }
    }
    if (s_drainAt == s_outgrown.capacity) {
        UnmapLiveSlots(s_outgrown);
        s_outgrown = LiveTable{nullptr, 0, 64};
        s_drainAt = 0;
    }
}

bool LiveGrow()
{
    // Unreachable by the counts above, but a second growth must never meet
    // a table still draining.
    if (s_outgrown.slots) LiveDrain(s_outgrown.capacity);
    if (s_failLiveGrowth) return false;
    const uint64_t capacity = s_live.capacity ? s_live.capacity * 2 : kLiveInitialCapacity;
    LiveEntry* slots = MapLiveSlots(capacity);
    if (!slots) return false;
    if (s_live.slots) {
        s_outgrown = s_live;
        s_drainAt = 0;
    }
    s_live = LiveTable{slots, capacity, 64u - static_cast<unsigned>(__builtin_ctzll(capacity))};
    return true;
}

bool LiveInsert(uintptr_t address, uint64_t size)
{
    if (s_outgrown.slots) LiveDrain(kLiveDrainStep);
    if ((s_liveCount + s_liveReserved + 1) * 2 > s_live.capacity && !LiveGrow()) return false;
    LivePlace(s_live, LiveEntry{LiveKey(address), size});
    ++s_liveCount;
    return true;
}

LiveEntry* LiveFind(uintptr_t address)
{
    if (!s_live.slots) return nullptr;
    const uintptr_t key = LiveKey(address);
    if (LiveEntry* e = LiveFindIn(s_live, key)) return e;
    return s_outgrown.slots ? LiveFindIn(s_outgrown, key) : nullptr;
}

void LiveErase(LiveEntry* e)
{
    --s_liveCount;
    if (s_outgrown.slots && e >= s_outgrown.slots && e < s_outgrown.slots + s_outgrown.capacity) {
        e->key = kLiveTombstone;
        e->size = 0;
        return;
    }
    LiveEntry* table = s_live.slots;
    const uint64_t mask = s_live.capacity - 1;
    uint64_t hole = static_cast<uint64_t>(e - table);
    for (uint64_t j = (hole + 1) & mask; table[j].key; j = (j + 1) & mask) {
        const uint64_t home = LiveHome(table[j].key, s_live.shift);
        // The entry at j may move into the hole when its home does not lie
        // cyclically in (hole, j].
        const bool stays = hole <= j ? (home > hole && home <= j) : (home > hole || home <= j);
        if (!stays) {
            table[hole] = table[j];
            hole = j;
        }
    }
    table[hole].key = 0;
    table[hole].size = 0;
}

// Takes out the entry of a block about to be resized, keeping its room.
void LiveTakeOut(LiveEntry* e)
{
    LiveErase(e);
    ++s_liveReserved;
}

// Puts back an entry taken out by LiveTakeOut, at the block's address now.
void LivePutBack(uintptr_t address, uint64_t size)
{
    --s_liveReserved;
    if (s_outgrown.slots) LiveDrain(kLiveDrainStep);
    LivePlace(s_live, LiveEntry{LiveKey(address), size});
    ++s_liveCount;
}

// Bytes the C library block of a heap block holds after the header.
inline uint64_t RoomOf(uint8_t* base) { return malloc_usable_size(base) - MemoryManager::kHeaderSize; }

void WriteHeader(uint8_t* base, uint64_t size)
{
    const uint64_t zero = 0;
    const uint32_t size32 = static_cast<uint32_t>(size);
    const uint32_t g1 = MemoryManager::kGuard1;
    const uint32_t g2 = MemoryManager::kGuard2;
    memcpy(base, &zero, 8);
    memcpy(base + 8, &size32, 4);
    memcpy(base + 12, &g1, 4);
    memcpy(base + 16, &g2, 4);
    memcpy(base + 20, &zero, 8);
}

bool GuardsHold(const uint8_t* base)
{
    uint32_t g1, g2;
    memcpy(&g1, base + 12, 4);
    memcpy(&g2, base + 16, 4);
    return g1 == MemoryManager::kGuard1 && g2 == MemoryManager::kGuard2;
}

// Header of a registered block; null when the block's words are damaged.
// Called under the heap lock with the registry's entry for the block, so the
// words read here lie inside the block's own allocation.
uint8_t* HeaderOf(uintptr_t p, const LiveEntry& e, uint64_t* usable)
{
    uint64_t offset = 0;
    if (e.size & kAlignedFlag) {
        uint32_t marker, word;
        memcpy(&marker, reinterpret_cast<const void*>(p - 8), 4);
        memcpy(&word, reinterpret_cast<const void*>(p - 4), 4);
        if (marker != MemoryManager::kAlignMarker || !(word & 0x80000000u)) return nullptr;
        offset = word & 0x7fffffffu;
    }
    auto* base = reinterpret_cast<uint8_t*>(p - offset - MemoryManager::kHeaderSize);
    if (!GuardsHold(base)) return nullptr;
    if (usable) *usable = (e.size & ~kAlignedFlag) - offset;
    return base;
}

// Heap block of `size` bytes (the figure the statistics count). With an
// alignment above 1 the address handed out is rounded up and marked.
void* HeapAlloc(uint64_t size, bool clear, uint64_t alignment)
{
    uint64_t total;
    if (__builtin_add_overflow(size, MemoryManager::kHeaderSize, &total) || total > PTRDIFF_MAX) return nullptr;
    auto* base = static_cast<uint8_t*>(clear ? calloc(1, total) : malloc(total));
    if (!base) return nullptr;
    WriteHeader(base, size);

    uintptr_t user = reinterpret_cast<uintptr_t>(base) + MemoryManager::kHeaderSize;
    uint64_t recorded = size;
    if (alignment > 1) {
        const uintptr_t rounded = (user + alignment - 1) & ~static_cast<uintptr_t>(alignment - 1);
        if (rounded != user) {
            const uint32_t marker = MemoryManager::kAlignMarker;
            const uint32_t word = 0x80000000u + static_cast<uint32_t>(rounded - user);
            memcpy(reinterpret_cast<void*>(rounded - 8), &marker, 4);
            memcpy(reinterpret_cast<void*>(rounded - 4), &word, 4);
            user = rounded;
            recorded |= kAlignedFlag;
        }
    }

    s_heapLock.AcquireExclusive();
    const bool ok = LiveInsert(user, recorded);
    if (ok) {
        s_stats.currentBytes += size;
        s_stats.runningTotal += size;
        if (s_stats.currentBytes > s_stats.peakBytes) s_stats.peakBytes = s_stats.currentBytes;
        ++s_stats.blockCount;
        s_stats.sizeTotal32 += static_cast<uint32_t>(size);
    }
    s_heapLock.ReleaseExclusive();
    if (!ok) {
        free(base);
        return nullptr;
    }
    return reinterpret_cast<void*>(user);
}

enum class Release { Done, Unknown, Damaged };

Release HeapFree(void* block)
{
    const auto p = reinterpret_cast<uintptr_t>(block);
    s_heapLock.AcquireExclusive();
    LiveEntry* e = LiveFind(p);
    if (!e) {
        s_heapLock.ReleaseExclusive();
        return Release::Unknown;
    }
    uint8_t* base = HeaderOf(p, *e, nullptr);
    if (!base) {
        s_heapLock.ReleaseExclusive();
        return Release::Damaged;
    }
    const uint64_t size = e->size & ~kAlignedFlag;
    LiveErase(e);
    s_stats.currentBytes -= size;
    s_stats.runningTotal -= size;
    --s_stats.blockCount;
    s_stats.sizeTotal32 -= static_cast<uint32_t>(size);
    s_heapLock.ReleaseExclusive();
    free(base);
    return Release::Done;
}

// Moves the heap figures from a block's old size to its new one. Heap lock held.
void CountResize(uint64_t oldSize, uint64_t nowSize)
{
    s_stats.currentBytes = s_stats.currentBytes - oldSize + nowSize;
    s_stats.runningTotal = s_stats.runningTotal - oldSize + nowSize;
    if (s_stats.currentBytes > s_stats.peakBytes) s_stats.peakBytes = s_stats.currentBytes;
    s_stats.sizeTotal32 += static_cast<uint32_t>(nowSize) - static_cast<uint32_t>(oldSize);
}

// Grows a live, unaligned heap block within the room it already has: only
// the recorded size changes. False when the block is unknown, aligned or
// damaged, or has too little room.
bool HeapGrowInRoom(void* block, uint64_t size, bool clear)
{
    const auto p = reinterpret_cast<uintptr_t>(block);
    s_heapLock.AcquireExclusive();
    LiveEntry* e = LiveFind(p);
    uint8_t* base = e && !(e->size & kAlignedFlag) && size > e->size ? HeaderOf(p, *e, nullptr) : nullptr;
    if (!base || size > RoomOf(base)) {
        s_heapLock.ReleaseExclusive();
        return false;
    }
    const uint64_t oldSize = e->size;
    WriteHeader(base, size);
    e->size = size;
    CountResize(oldSize, size);
    s_heapLock.ReleaseExclusive();
    // Room past the old size holds whatever an earlier, larger use left.
    if (clear) memset(static_cast<uint8_t*>(block) + oldSize, 0, size - oldSize);
    return true;
}

// Resizes a live, unaligned heap block in place where the C library can
// (large blocks are remapped rather than copied), so that growing a block
// step by step stays linear. With `reserve`, a block that grows gets room
// for half its new size again (not counted in the figures), which
// HeapGrowInRoom then uses without going to the C library. False (block
// untouched) when the block is aligned, unknown or damaged, or the C library
// refuses.
bool HeapResize(void* block, uint64_t size, bool clear, void** out, bool reserve = false)
{
    uint64_t total;
    if (__builtin_add_overflow(size, MemoryManager::kHeaderSize, &total) || total > PTRDIFF_MAX) return false;
    uint64_t room = size;
    if (reserve && size / 2 <= PTRDIFF_MAX - total) room = size + size / 2;
    const auto p = reinterpret_cast<uintptr_t>(block);
    s_heapLock.AcquireExclusive();
    LiveEntry* e = LiveFind(p);
    uint8_t* base = e && !(e->size & kAlignedFlag) ? HeaderOf(p, *e, nullptr) : nullptr;
    if (!base) {
        s_heapLock.ReleaseExclusive();
        return false;
    }
    const uint64_t oldSize = e->size;
    if (size <= oldSize) room = size; // shrinking keeps no reserve
    // Out of the registry while the C library works on it: the address may
    // be handed out again to another thread before we are done. Its room
    // stays reserved, so the entry cannot be lost for want of memory to grow
    // the table when it comes back.
    LiveTakeOut(e);
    s_heapLock.ReleaseExclusive();

    // Where the block stays when the C library refuses (realloc leaves it).
    const uintptr_t oldUser = p;

    auto* grown = static_cast<uint8_t*>(realloc(base, MemoryManager::kHeaderSize + room));
    if (!grown && room > size) {
        // No memory for the reserve: try without it.
        room = size;
        grown = static_cast<uint8_t*>(realloc(base, total));
    }
    const bool ok = grown != nullptr;
    if (ok) {
        WriteHeader(grown, size);
        if (clear && size > oldSize) memset(grown + MemoryManager::kHeaderSize + oldSize, 0, size - oldSize);
    }
    const uint64_t nowSize = ok ? size : oldSize;
    const uintptr_t user = ok ? reinterpret_cast<uintptr_t>(grown) + MemoryManager::kHeaderSize : oldUser;

    s_heapLock.AcquireExclusive();
    LivePutBack(user, nowSize);
    CountResize(oldSize, nowSize);
    s_heapLock.ReleaseExclusive();
    *out = reinterpret_cast<void*>(user);
    return ok;
}

// Usable size of a live heap block; false when the manager does not know it.
bool HeapBlockSize(const void* block, uint64_t* size)
{
    const auto p = reinterpret_cast<uintptr_t>(block);
    s_heapLock.AcquireExclusive();
    const LiveEntry* e = LiveFind(p);
    const bool ok = e && HeaderOf(p, *e, size);
    s_heapLock.ReleaseExclusive();
    return ok;
}

// ---------------------------------------------------------------------------
// Chunk table: sorted {start, last byte} pairs of every chunk of the
// manager's pools. Writers hold the pool-table lock. Every release looks an
// address up here, so readers take no lock: they read under a sequence
// count (odd while a writer changes the table) and retry when it moved.
// Chunks are never removed, and storage outgrown by the table is kept (on a
// list, a few kilobytes in all) because a reader may still be inside it.

struct ChunkRange {
    uintptr_t start;
    uintptr_t last;
};

struct ChunkTableStore {
    ChunkTableStore* outgrown;
    uint32_t capacity;
    uint32_t reserved;
    ChunkRange* Entries() { return reinterpret_cast<ChunkRange*>(this + 1); }
};

constinit host::SRWLock s_tableLock;
constinit std::atomic<ChunkTableStore*> s_chunkStore{nullptr};
constinit std::atomic<uint32_t> s_chunkCount{0};
constinit std::atomic<uint32_t> s_chunkSeq{0};

inline uintptr_t LoadWord(uintptr_t* at) { return std::atomic_ref<uintptr_t>(*at).load(std::memory_order_relaxed); }
inline void StoreWord(uintptr_t* at, uintptr_t v) { std::atomic_ref<uintptr_t>(*at).store(v, std::memory_order_relaxed); }

ChunkTableStore* NewChunkStore(uint32_t capacity)
{
    auto* store = static_cast<ChunkTableStore*>(calloc(1, sizeof(ChunkTableStore) + capacity * sizeof(ChunkRange)));
    if (store) store->capacity = capacity;
    return store;
}

// Pool owning p's chunk, and the chunk's start; null when p lies in no chunk.
MemoryPool* FindChunk(const void* address, uintptr_t* chunkStart)
{
    // An empty table needs no further look: a block of a chunk registered
    // since could not have reached this thread yet.
    if (s_chunkCount.load(std::memory_order_relaxed) == 0) return nullptr;
    const auto p = reinterpret_cast<uintptr_t>(address);
    uintptr_t start = 0;
    for (;;) {
        const uint32_t seq = s_chunkSeq.load(std::memory_order_acquire);
        if (seq & 1) {
            CpuRelax();
            continue;
        }
        ChunkTableStore* store = s_chunkStore.load(std::memory_order_acquire);
        uint32_t count = s_chunkCount.load(std::memory_order_relaxed);
        if (count > store->capacity) count = store->capacity; // torn read; retried below
        // The table read as one sorted array start0, last0, start1, last1,
        // ...: the first element not below p is a last byte exactly when p
        // lies in (start, last] of that chunk.
        auto* flat = reinterpret_cast<uintptr_t*>(store->Entries());
        size_t lo = 0, hi = static_cast<size_t>(count) * 2;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (LoadWord(&flat[mid]) < p) lo = mid + 1;
            else hi = mid;
        }
        start = (lo & 1) ? LoadWord(&flat[lo - 1]) : 0;
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s_chunkSeq.load(std::memory_order_relaxed) == seq) break;
    }
    if (!start) return nullptr;
    MemoryPool* pool;
    memcpy(&pool, reinterpret_cast<const void*>(start + 8), sizeof pool);
    *chunkStart = start;
    return pool;
}

// ---------------------------------------------------------------------------

// Release stripes, one cache line each so that threads releasing in
// different stripes do not share a line.
struct alignas(64) Stripe {
    MemoryLock lock;
};
constinit Stripe s_stripes[32];

constinit host::SRWLock s_usageLock;
constinit MemoryPool* s_usagePools[8] = {};
constinit int s_usagePoolCount = 0;
using FreeBytesFn = uint64_t (*)();
constinit FreeBytesFn s_usageFns[8] = {};
constinit int s_usageFnCount = 0;

thread_local bool t_reportingFailure = false;

void LogRefusedFree(void* block, Release outcome)
{
    if (outcome == Release::Damaged) {
        QV_DEBUG_LOG("MemoryManager::Free: guard words of the block at %p are damaged; block not released\n", block);
    } else {
        QV_DEBUG_LOG("MemoryManager::Free: block at %p was not allocated by the memory manager; not released\n", block);
    }
}

} // namespace

// ---------------------------------------------------------------------------
// MemoryPool

std::atomic<uint64_t> MemoryPool::s_debugFreeTally{0};

void MemoryLock::AcquireSlow()
{
    // The allocator's locks are held for a pop, a push or a table update;
    // making a chunk or checking a free list holds a pool longer, and then
    // waiters sleep.
    for (int i = 0; i < 64; ++i) {
        CpuRelax();
        if (m_state.load(std::memory_order_relaxed) == 0 && TryAcquireExclusive()) return;
    }
    for (int i = 0; i < 8; ++i) {
        sched_yield();
        if (m_state.load(std::memory_order_relaxed) == 0 && TryAcquireExclusive()) return;
    }
    for (;;) {
        m_sleepers.fetch_add(1, std::memory_order_seq_cst);
        if (TryAcquireExclusive()) {
            m_sleepers.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        struct timespec cap = {0, 1000000};
        syscall(SYS_futex, &m_state, FUTEX_WAIT_PRIVATE, 1, &cap, nullptr, 0);
        m_sleepers.fetch_sub(1, std::memory_order_relaxed);
        if (TryAcquireExclusive()) return;
    }
}

void MemoryLock::Wake() { syscall(SYS_futex, &m_state, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0); }

uint32_t MemoryPool::GetBlockSize() const { return m_blockSize; }

bool MemoryPool::IsBlockOfChunk(uintptr_t chunk, uintptr_t p) const
{
    const uintptr_t first = FirstBlock(chunk);
    if (p < first) return false;
    const uint64_t offset = p - first;
    if (offset >= static_cast<uint64_t>(BlocksPerChunk()) * m_blockSize) return false;
    if ((m_blockSize & (m_blockSize - 1)) == 0) return (offset & (m_blockSize - 1)) == 0;
    return offset % m_blockSize == 0;
}

bool MemoryPool::OwnsBlockLocked(uintptr_t p) const
{
    for (void* c = m_chunks.load(std::memory_order_acquire); c;) {
        const auto chunk = reinterpret_cast<uintptr_t>(c);
        if (IsBlockOfChunk(chunk, p)) return true;
        memcpy(&c, c, sizeof c);
    }
    return false;
}

bool MemoryPool::MakeChunk()
{
    const uint64_t size = ChunkSize();
    auto* chunk = static_cast<uint8_t*>(HeapAlloc(size, true, 0));
    if (!chunk) return false;
    // The fill writes every page of the chunk (up to 2 MB): made present in
    // one call, not one fault per page.
    Memory_Populate(chunk, size);
    memset(chunk + 16, 0x78, size - 16);
    MemoryPool* self = this;
    memcpy(chunk + 8, &self, sizeof self);
    void* previous = m_chunks.load(std::memory_order_relaxed);
    memcpy(chunk, &previous, sizeof previous);
    if (m_inChunkTable && !MemoryManager::RegisterPoolChunk(chunk, chunk + size - 1)) {
        HeapFree(chunk);
        return false;
    }
    m_chunks.store(chunk, std::memory_order_release);
    // In address order, so the last block placed is the first handed out.
    uintptr_t b = FirstBlock(reinterpret_cast<uintptr_t>(chunk));
    const uint32_t placed = BlocksPerChunk();
    for (uint32_t i = 0; i < placed; ++i, b += m_blockSize) {
        memcpy(reinterpret_cast<void*>(b), &m_freeList, sizeof m_freeList);
        m_freeList = reinterpret_cast<void*>(b);
    }
    m_freeCount += static_cast<int32_t>(placed);
    return true;
}

void* MemoryPool::Alloc(bool clear)
{
    if (m_threadCache) {
        if (OtherMagazine* o = OtherSlotOf(this)) {
            uint32_t n = o->count.load(std::memory_order_relaxed);
            if (!n) {
                // Refill half the cache in one lock acquisition.
                MemoryBatch* none = nullptr;
                n = TakeBlocks(o->blocks, OtherCap(m_blockSize) / 2, &none);
                if (!n) return nullptr;
            }
            void* block = o->blocks[--n];
            o->count.store(n, std::memory_order_relaxed);
            if (clear) memset(block, 0, m_blockSize);
            return block;
        }
    }
    return AllocLocked(clear);
}

void* MemoryPool::AllocLocked(bool clear)
{
    m_lock.AcquireExclusive();
    void* block = m_freeList;
    if (!block && m_fullBatches) {
        // The free list is empty but threads gave whole batches: take from one.
        MemoryBatch* batch = m_fullBatches;
        block = batch->blocks[--batch->count];
        if (!batch->count) {
            m_fullBatches = batch->next;
            batch->next = m_emptyBatches;
            m_emptyBatches = batch;
        }
        --m_batchedCount;
        --m_freeCount;
        ++m_usedCount;
        m_lock.ReleaseExclusive();
        if (clear) memset(block, 0, m_blockSize);
        return block;
    }
    if (!block) {
        if (!MakeChunk()) {
            m_lock.ReleaseExclusive();
            // Reported outside the lock: the report reads this pool, and the
            // error channel may not return.
            MemoryManager::ReportAllocFailure(ChunkSize());
            return nullptr;
        }
        block = m_freeList;
    }
    memcpy(&m_freeList, block, sizeof m_freeList);
    --m_freeCount;
    ++m_usedCount;
    m_lock.ReleaseExclusive();
    if (clear) memset(block, 0, m_blockSize);
    return block;
}

bool MemoryPool::Free(void* block)
{
    if (m_threadCache) {
        const auto p = reinterpret_cast<uintptr_t>(block);
        OtherMagazine* o = OtherSlotOf(this);
        if (!o || !o->hintChunk || !IsBlockOfChunk(o->hintChunk, p)) {
            // The chunk list only grows, so the walk needs no lock.
            uintptr_t found = 0;
            for (void* c = m_chunks.load(std::memory_order_acquire); c;) {
                if (IsBlockOfChunk(reinterpret_cast<uintptr_t>(c), p)) {
                    found = reinterpret_cast<uintptr_t>(c);
                    break;
                }
                memcpy(&c, c, sizeof c);
            }
            if (!found) return false;
            if (o) o->hintChunk = found;
        }
        if (o) {
            const uint32_t cap = OtherCap(m_blockSize);
            uint32_t n = o->count.load(std::memory_order_relaxed);
            if (n == cap) {
                // Full: the older half goes back to the free list.
                const uint32_t half = cap / 2;
                GiveBlocks(o->blocks, half);
                memmove(o->blocks, o->blocks + half, (cap - half) * sizeof(void*));
                n = cap - half;
            }
            o->blocks[n] = block;
            o->count.store(n + 1, std::memory_order_relaxed);
            return true;
        }
    }
    return FreeLocked(block);
}

bool MemoryPool::FreeLocked(void* block)
{
    m_lock.AcquireExclusive();
    if (!m_inChunkTable && !OwnsBlockLocked(reinterpret_cast<uintptr_t>(block))) {
        m_lock.ReleaseExclusive();
        return false;
    }
    memcpy(block, &m_freeList, sizeof m_freeList);
    m_freeList = block;
    --m_usedCount;
    ++m_freeCount;
    m_lock.ReleaseExclusive();
    return true;
}

void MemoryPool::CheckFreeList()
{
    uint64_t seen = 0;
    void* stray = nullptr;
    const uint64_t span = static_cast<uint64_t>(m_nominalCount) * m_blockSize;
    auto inside = [&](const void* b) {
        const auto p = reinterpret_cast<uintptr_t>(b);
        for (void* c = m_chunks.load(std::memory_order_acquire); c;) {
            const auto chunk = reinterpret_cast<uintptr_t>(c);
            if (p >= chunk + 16 && p < chunk + 16 + span) return true;
            memcpy(&c, c, sizeof c);
        }
        return false;
    };
    m_lock.AcquireExclusive();
    for (void* b = m_freeList; b;) {
        if (!inside(b)) {
            stray = b;
            break;
        }
        ++seen;
        memcpy(&b, b, sizeof b);
    }
    for (MemoryBatch* batch = m_fullBatches; batch && !stray; batch = batch->next) {
        for (uint32_t i = 0; i < batch->count; ++i) {
            if (!inside(batch->blocks[i])) {
                stray = batch->blocks[i];
                break;
            }
            ++seen;
        }
    }
    m_lock.ReleaseExclusive();
    // Blocks parked in this thread's cache (other threads' caches are theirs
    // to read).
    if (m_threadCache && !stray) {
        if (const ThreadCache* tc = t_cache) {
            for (const OtherMagazine& o : tc->others) {
                if (o.pool.load(std::memory_order_relaxed) != this) continue;
                const uint32_t n = o.count.load(std::memory_order_relaxed);
                for (uint32_t i = 0; i < n && !stray; ++i) {
                    if (inside(o.blocks[i])) ++seen;
                    else stray = o.blocks[i];
                }
            }
        }
    }
    s_debugFreeTally.fetch_add(seen, std::memory_order_relaxed);
    if (stray) {
        QV_DEBUG_LOG("MemoryPool::CheckFreeList: free block %p of the %u-byte pool lies outside every chunk\n",
                     stray, m_blockSize);
        std::abort();
    }
}

uint32_t MemoryPool::TakeBlocks(void** stack, uint32_t want, MemoryBatch** spare)
{
    m_lock.AcquireExclusive();
    MemoryBatch* batch = m_fullBatches;
    if (batch && batch->count <= want) {
        m_fullBatches = batch->next;
        MemoryBatch* mine = *spare;
        if (mine) {
            mine->next = m_emptyBatches;
            m_emptyBatches = mine;
        }
        const uint32_t n = batch->count;
        m_batchedCount -= static_cast<int32_t>(n);
        m_freeCount -= static_cast<int32_t>(n);
        m_usedCount += static_cast<int32_t>(n);
        m_lock.ReleaseExclusive();
        // Read outside the lock: the record is the caller's now.
        memcpy(stack, batch->blocks, n * sizeof(void*));
        batch->count = 0;
        *spare = batch;
        return n;
    }
    if (batch && !m_freeList) {
        // Only a batch larger than asked for: take its top blocks.
        const uint32_t n = want;
        batch->count -= n;
        memcpy(stack, batch->blocks + batch->count, n * sizeof(void*));
        m_batchedCount -= static_cast<int32_t>(n);
        m_freeCount -= static_cast<int32_t>(n);
        m_usedCount += static_cast<int32_t>(n);
        m_lock.ReleaseExclusive();
        return n;
    }
    if (!m_freeList && !MakeChunk()) {
        m_lock.ReleaseExclusive();
        MemoryManager::ReportAllocFailure(ChunkSize());
        return 0;
    }
    const int32_t listed = m_freeCount - m_batchedCount;
    const uint32_t n = static_cast<uint32_t>(listed) < want ? static_cast<uint32_t>(listed) : want;
    void* b = m_freeList;
    for (uint32_t i = n; i-- > 0;) {
        stack[i] = b;
        memcpy(&b, b, sizeof b);
    }
    m_freeList = b;
    m_freeCount -= static_cast<int32_t>(n);
    m_usedCount += static_cast<int32_t>(n);
    m_lock.ReleaseExclusive();
    return n;
}

void MemoryPool::GiveBatch(MemoryBatch* batch, MemoryBatch** spare)
{
    const auto n = static_cast<int32_t>(batch->count);
    m_lock.AcquireExclusive();
    batch->next = m_fullBatches;
    m_fullBatches = batch;
    MemoryBatch* empty = m_emptyBatches;
    if (empty) m_emptyBatches = empty->next;
    m_batchedCount += n;
    m_freeCount += n;
    m_usedCount -= n;
    m_lock.ReleaseExclusive();
    *spare = empty;
}

int32_t MemoryPool::BatchedCount()
{
    m_lock.AcquireExclusive();
    const int32_t n = m_batchedCount;
    m_lock.ReleaseExclusive();
    return n;
}

void MemoryPool::GiveBlocks(void* const* blocks, uint32_t count)
{
    if (!count) return;
    // Chained outside the lock (the blocks are the caller's alone), last
    // given first, as count single releases would leave them.
    for (uint32_t i = count - 1; i > 0; --i) memcpy(blocks[i], &blocks[i - 1], sizeof(void*));
    m_lock.AcquireExclusive();
    memcpy(blocks[0], &m_freeList, sizeof m_freeList);
    m_freeList = blocks[count - 1];
    m_usedCount -= static_cast<int32_t>(count);
    m_freeCount += static_cast<int32_t>(count);
    m_lock.ReleaseExclusive();
}

int32_t MemoryPool::UsedCount()
{
    m_lock.AcquireExclusive();
    const int32_t n = m_usedCount;
    m_lock.ReleaseExclusive();
    return n - CachedBlocksOf(this);
}

int32_t MemoryPool::FreeCount()
{
    m_lock.AcquireExclusive();
    const int32_t n = m_freeCount;
    m_lock.ReleaseExclusive();
    return n + CachedBlocksOf(this);
}

uint64_t MemoryPool::FreeBytes()
{
    return static_cast<uint64_t>(static_cast<int64_t>(FreeCount())) * m_blockSize;
}

void* MemoryPool::LatestChunk()
{
    m_lock.AcquireExclusive();
    void* c = m_chunks.load(std::memory_order_relaxed);
    m_lock.ReleaseExclusive();
    return c;
}

// ---------------------------------------------------------------------------
// MemoryManager

void MemoryManager::EnablePools() { s_poolsOn.store(true, std::memory_order_release); }

bool MemoryManager::PoolsEnabled() { return s_poolsOn.load(std::memory_order_acquire); }

MemoryPool* MemoryManager::GetPool(int index)
{
    return index >= 0 && index < kPoolCount ? &PoolOfClass(index) : nullptr;
}

int32_t MemoryManager::ThreadCachedBlocks(int index)
{
    const ThreadCache* tc = t_cache;
    if (!tc || index < 0 || index >= kPoolCount) return 0;
    return static_cast<int32_t>(tc->mags[index].count.load(std::memory_order_relaxed));
}

void* MemoryManager::PoolAlloc(uint64_t size, bool clear)
{
    if (!s_poolsOn.load(std::memory_order_relaxed)) return nullptr;
    // The class of 1..512 bytes is the bit width of size - 1 (at least 3)
    // less 3: computed, not compared, as mixed sizes would defeat the
    // branch predictor on a chain of comparisons.
    int cls;
    if (size - 1 < 512) cls = static_cast<int>(std::bit_width((size - 1) | 7)) - 3;
    else if (size == 0) cls = 0;
    else if (size == 16384) cls = 7;
    else return nullptr;
    if (ThreadCache* tc = t_cache) {
        Magazine& m = tc->mags[cls];
        uint32_t n = m.count.load(std::memory_order_relaxed);
        if (n) {
            void* block = m.blocks[--n];
            m.count.store(n, std::memory_order_relaxed);
            if (clear) memset(block, 0, kClassSize[cls]);
            return block;
        }
    }
    return CacheRefill(cls, clear);
}

void* MemoryManager::AllocUnchecked(uint64_t size, const char*, int, bool clear)
{
    if (void* p = PoolAlloc(size, clear)) return p;
    return HeapAlloc(size, clear, 0);
}

void MemoryManager::ReportAllocFailure(uint64_t size)
{
    // The report itself allocates; when that fails too, do not recurse.
    if (t_reportingFailure) return;
    struct Reporting {
        Reporting() { t_reportingFailure = true; }
        ~Reporting() { t_reportingFailure = false; }
    } reporting;
    DumpMemory(nullptr, nullptr, false);
    Platform_Error("Memory allocation failed: Attempting to allocate %llu bytes\n",
                   static_cast<unsigned long long>(size));
}

void* MemoryManager::Alloc(uint64_t size, const char* file, int line, bool clear)
{
    if (size == 0) return nullptr;
    void* p = AllocUnchecked(size, file, line, clear);
    if (!p) ReportAllocFailure(size);
    return p;
}

void* MemoryManager::AllocArray(uint64_t count, uint64_t size)
{
    uint64_t total;
    if (__builtin_mul_overflow(count, size, &total)) {
        // A wrapped product would hand out a block smaller than asked for.
        ReportAllocFailure(UINT64_MAX);
        return nullptr;
    }
    return Alloc(total, nullptr, 0, true);
}

void* MemoryManager::AllocNoClear(uint64_t size) { return Alloc(size, nullptr, 0, false); }

void* MemoryManager::AllocAligned(uint64_t size, uint64_t alignment, bool clear)
{
    if (size == 0) return nullptr;
    if (alignment <= 1) return Alloc(size, nullptr, 0, clear);
    uint64_t total;
    // The offset word keeps 31 bits.
    if ((alignment & (alignment - 1)) || alignment > 0x80000000ull ||
        __builtin_add_overflow(size, alignment - 1, &total)) {
        ReportAllocFailure(size);
        return nullptr;
    }
    // A pool block is aligned to its class size, which is at least total and
    // so at least the alignment: no rounding, no marker.
    void* p = PoolAlloc(total, false);
    if (!p) p = HeapAlloc(total, false, alignment);
    if (!p) {
        ReportAllocFailure(size);
        return nullptr;
    }
    if (clear) memset(p, 0, size);
    return p;
}

char* MemoryManager::StrDup(const char* text)
{
    const size_t len = strlen(text);
    auto* p = static_cast<char*>(Alloc(len + 1, nullptr, 0, true));
    if (p) memcpy(p, text, len);
    return p;
}

int32_t MemoryManager::StripeOf(const void* address)
{
    const auto p = reinterpret_cast<uintptr_t>(address);
    return static_cast<int32_t>((((p >> 8) ^ p) * 7) & 31);
}

void MemoryManager::LockBlock(MemoryBlockGuard* guard, void* address, bool lock)
{
    guard->address = address;
    guard->stripe = lock ? StripeOf(address) : -1;
    if (lock) s_stripes[guard->stripe].lock.AcquireExclusive();
}

void MemoryManager::UnlockBlock(MemoryBlockGuard* guard)
{
    if (guard->stripe >= 0) s_stripes[guard->stripe].lock.ReleaseExclusive();
    guard->stripe = -1;
}

MemoryBlockGuard::~MemoryBlockGuard() { MemoryManager::UnlockBlock(this); }

inline MemoryLock& StripeLockOf(uintptr_t p) { return s_stripes[(((p >> 8) ^ p) * 7) & 31].lock; }

void MemoryManager::Free(void* block, bool skipStripeLock)
{
    if (!block) return;
    const auto p = reinterpret_cast<uintptr_t>(block);
    uintptr_t chunk = 0;
    MemoryPool* pool = nullptr;
    int cls = -1;
    ThreadCache* tc = t_cache;
    ChunkHint* hint = nullptr;
    if (tc) {
        hint = &tc->hints[(p >> kHintShift) & (kHintSlots - 1)];
        if (p - hint->start - 1 < hint->last - hint->start) {
            chunk = hint->start;
            cls = static_cast<int>(hint->cls);
            pool = &PoolOfClass(cls);
            hint = nullptr;
        }
    }
    if (!pool) {
        pool = FindChunk(block, &chunk);
        cls = pool ? ClassOfPool(pool) : -1;
        if (cls >= 0 && hint) *hint = ChunkHint{chunk, chunk + ChunkSizeOfClass(cls) - 1, static_cast<uintptr_t>(cls)};
    }

    // A block of the manager's pools goes into this thread's cache. That
    // takes no stripe lock: the push touches neither the block nor anything
    // shared, and the block is this thread's from then on. A release that
    // finds its stripe held by a LockBlock caller still waits for it.
    if (cls >= 0 && IsBlockOfClassChunk(cls, chunk, p)) {
        if (!tc) tc = OpenThreadCache();
        if (tc) {
            MemoryLock* held = nullptr;
            if (!skipStripeLock) {
                MemoryLock& stripe = StripeLockOf(p);
                if (stripe.IsHeld()) {
                    stripe.AcquireExclusive();
                    held = &stripe;
                }
            }
            Magazine& m = tc->mags[cls];
            const uint32_t n = m.count.load(std::memory_order_relaxed);
            if (n < kCacheCap[cls]) {
                m.blocks[n] = block;
                m.count.store(n + 1, std::memory_order_relaxed);
            } else {
                CacheOverflow(tc, cls, block);
            }
            if (held) held->ReleaseExclusive();
            return;
        }
    }

    MemoryLock* stripe = skipStripeLock ? nullptr : &StripeLockOf(p);
    if (stripe) stripe->AcquireExclusive();
    Release outcome;
    // Only the start of a placed block is handed back to its pool; any other
    // address inside a chunk was never handed out.
    if (pool && pool->IsBlockOfChunk(chunk, p) && pool->Free(block)) {
        outcome = Release::Done;
    } else {
        outcome = HeapFree(block);
    }
    if (stripe) stripe->ReleaseExclusive();
    // Logged outside the stripe lock: logging allocates and releases.
    if (outcome != Release::Done) LogRefusedFree(block, outcome);
}

namespace {

void* ReAllocBlock(void* block, uint64_t size, const char* file, int line, bool clear, bool reserve)
{
    if (!block) return MemoryManager::Alloc(size, file, line, clear);

    uint64_t oldSize = 0;
    uintptr_t chunk = 0;
    MemoryPool* pool = FindChunk(block, &chunk);
    if (pool && pool->IsBlockOfChunk(chunk, reinterpret_cast<uintptr_t>(block))) {
        oldSize = pool->GetBlockSize();
        // Growing within the pool block it already has.
        if (reserve && size > 0 && size <= oldSize) return block;
    } else if (reserve && HeapGrowInRoom(block, size, clear)) {
        return block;
    } else if (!HeapBlockSize(block, &oldSize)) {
        QV_DEBUG_LOG("Why are we reallocing a block that we didn't alloc?!\n");
        return nullptr;
    }

    if (size == oldSize) return block;
    if (size == 0) {
        MemoryManager::Free(block, true);
        return nullptr;
    }
    // A heap block that stays a heap block is resized in place when possible.
    const bool poolSized = s_poolsOn.load(std::memory_order_relaxed) && (size <= 512 || size == 16384);
    if (!pool && !poolSized) {
        void* resized = nullptr;
        if (HeapResize(block, size, clear, &resized, reserve)) return resized;
    }
    // Alloc zeroes the whole new block when clear is set, the tail included.
    void* fresh = MemoryManager::Alloc(size, file, line, clear);
    if (!fresh) return nullptr;
    memcpy(fresh, block, size < oldSize ? size : oldSize);
    MemoryManager::Free(block, true);
    return fresh;
}

} // namespace

void* MemoryManager::ReAlloc(void* block, uint64_t size, const char* file, int line, bool clear)
{
    return ReAllocBlock(block, size, file, line, clear, false);
}

void* MemoryManager::ReAllocGrowing(void* block, uint64_t size, const char* file, int line)
{
    return ReAllocBlock(block, size, file, line, false, true);
}

bool MemoryManager::RegisterPoolChunk(void* start, void* lastByte)
{
    const ChunkRange range{reinterpret_cast<uintptr_t>(start), reinterpret_cast<uintptr_t>(lastByte)};
    host::SRWExclusiveGuard guard(s_tableLock);
    ChunkTableStore* store = s_chunkStore.load(std::memory_order_relaxed);
    if (!store) {
        store = NewChunkStore(16);
        if (!store) return false;
        s_chunkStore.store(store, std::memory_order_release);
    }
    const uint32_t count = s_chunkCount.load(std::memory_order_relaxed);
    if (count + 1 >= store->capacity) {
        ChunkTableStore* grown = NewChunkStore(store->capacity * 3 / 2);
        if (!grown) return false;
        memcpy(grown->Entries(), store->Entries(), count * sizeof(ChunkRange));
        grown->outgrown = store;
        s_chunkStore.store(grown, std::memory_order_release);
        store = grown;
    }
    ChunkRange* entries = store->Entries();
    uint32_t i = 0;
    while (i < count && entries[i].start != 0 && entries[i].start <= range.start) ++i;

    const uint32_t seq = s_chunkSeq.load(std::memory_order_relaxed);
    s_chunkSeq.store(seq + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    for (uint32_t j = count; j > i; --j) {
        StoreWord(&entries[j].start, entries[j - 1].start);
        StoreWord(&entries[j].last, entries[j - 1].last);
    }
    StoreWord(&entries[i].start, range.start);
    StoreWord(&entries[i].last, range.last);
    s_chunkCount.store(count + 1, std::memory_order_relaxed);
    s_chunkSeq.store(seq + 2, std::memory_order_release);
    return true;
}

MemoryPool* MemoryManager::FindPool(const void* address)
{
    uintptr_t chunk;
    return FindChunk(address, &chunk);
}

void MemoryManager_RegistryFigures(uint64_t* live, uint64_t* capacity)
{
    s_heapLock.AcquireExclusive();
    *live = s_liveCount;
    *capacity = s_live.capacity;
    s_heapLock.ReleaseExclusive();
}

void MemoryManager_FailRegistryGrowth(bool fail)
{
    s_heapLock.AcquireExclusive();
    s_failLiveGrowth = fail;
    s_heapLock.ReleaseExclusive();
}

void MemoryManager::GetStatistics(MemoryStatistics* out)
{
    s_heapLock.AcquireExclusive();
    *out = s_stats;
    s_heapLock.ReleaseExclusive();
}

bool MemoryManager::AddUsagePool(MemoryPool* pool)
{
    host::SRWExclusiveGuard g(s_usageLock);
    if (s_usagePoolCount == 8) return false;
    s_usagePools[s_usagePoolCount++] = pool;
    return true;
}

bool MemoryManager::AddUsageFreeBytes(uint64_t (*freeBytes)())
{
    host::SRWExclusiveGuard g(s_usageLock);
    if (s_usageFnCount == 8) return false;
    s_usageFns[s_usageFnCount++] = freeBytes;
    return true;
}

void MemoryManager_Usage(int64_t* used, int64_t* free, int64_t* peak)
{
    // No heap lock around the pool reads: a pool holds its lock while it
    // takes the heap lock to make a chunk, so the reverse order could
    // deadlock.
    uint64_t poolFree = 0;
    for (int i = 0; i < kClasses; ++i) poolFree += PoolOfClass(i).FreeBytes();
    s_usageLock.AcquireShared();
    for (int i = 0; i < s_usagePoolCount; ++i) poolFree += s_usagePools[i]->FreeBytes();
    for (int i = 0; i < s_usageFnCount; ++i) poolFree += s_usageFns[i]();
    s_usageLock.ReleaseShared();

    const uint64_t heapUsed = host::HeapInUseBytes();
    // Free pool blocks lie in heap chunks; a heap walk that sees less (as
    // under a sanitizer's allocator) must not turn "used" negative.
    const uint64_t inUse = heapUsed > poolFree ? heapUsed - poolFree : 0;

    s_heapLock.AcquireExclusive();
    if (inUse > s_stats.peakBytes) s_stats.peakBytes = inUse;
    const uint64_t storedPeak = s_stats.peakBytes;
    s_heapLock.ReleaseExclusive();

    *used = static_cast<int64_t>(inUse);
    *free = static_cast<int64_t>(poolFree);
    *peak = static_cast<int64_t>(storedPeak);
}

void MemoryManager::DumpMemory(MemoryDumpCallback callback, void* user, bool quiet)
{
    int64_t used, free, peak;
    MemoryManager_Usage(&used, &free, &peak);
    if (callback) {
        if (used) callback(user, "totalUsed", used);
        if (free) callback(user, "free", free);
        if (peak) callback(user, "peakUsage", peak);
    }
    if (quiet) return;
    auto mb = [](int64_t v) { return static_cast<float>(v) * (1.0f / 1024.0f) * (1.0f / 1024.0f); };
    if (used) {
        g_MainOutput.Output("Total memory used = %lld (0x%08llx) bytes %.2fMB\n", static_cast<long long>(used),
                            static_cast<unsigned long long>(used), static_cast<double>(mb(used)));
    }
    if (free) {
        g_MainOutput.Output("Free memory = %lld (0x%08llx) bytes %.2fMB\n", static_cast<long long>(free),
                            static_cast<unsigned long long>(free), static_cast<double>(mb(free)));
    }
    if (peak) {
        g_MainOutput.Output("Peak memory used = %lld (0x%08llx) bytes %.2fMB\n", static_cast<long long>(peak),
                            static_cast<unsigned long long>(peak), static_cast<double>(mb(peak)));
    }
}

void* Mem_AllocOrError(int size)
{
    // Sign-extended: a negative size becomes a request no heap can satisfy,
    // and is reported as a failure.
    return MemoryManager::Alloc(static_cast<uint64_t>(static_cast<int64_t>(size)), nullptr, 0, false);
}

void* Mem_ReallocCallback(void* block, size_t size) { return MemoryManager::ReAlloc(block, size, nullptr, 0, false); }

void Mem_FreeCallback(void* block) { MemoryManager::Free(block, false); }

// ---------------------------------------------------------------------------
// Global operator new/delete. A request of 0 bytes still gets a block of its
// own (the language requires distinct non-null results). Failure has already
// been reported when Alloc returns null.

namespace {

inline void* NewBlock(std::size_t size)
{
    void* p = MemoryManager::Alloc(size ? size : 1, nullptr, 0, true);
    if (!p) throw std::bad_alloc();
    return p;
}

inline void* NewAligned(std::size_t size, std::align_val_t al)
{
    void* p = MemoryManager::AllocAligned(size ? size : 1, static_cast<uint64_t>(al), true);
    if (!p) throw std::bad_alloc();
    return p;
}

inline void* NewBlockNothrow(std::size_t size) noexcept
{
    try {
        return MemoryManager::Alloc(size ? size : 1, nullptr, 0, true);
    } catch (...) {
        // An error channel that throws must not escape a nothrow form.
        return nullptr;
    }
}

inline void* NewAlignedNothrow(std::size_t size, std::align_val_t al) noexcept
{
    try {
        return MemoryManager::AllocAligned(size ? size : 1, static_cast<uint64_t>(al), true);
    } catch (...) {
        return nullptr;
    }
}

} // namespace

void* operator new(std::size_t size) { return NewBlock(size); }
void* operator new[](std::size_t size) { return NewBlock(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return NewBlockNothrow(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return NewBlockNothrow(size); }
void* operator new(std::size_t size, std::align_val_t al) { return NewAligned(size, al); }
void* operator new[](std::size_t size, std::align_val_t al) { return NewAligned(size, al); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    return NewAlignedNothrow(size, al);
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept
{
    return NewAlignedNothrow(size, al);
}

void operator delete(void* p) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, const std::nothrow_t&) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, std::size_t) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, std::size_t) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, std::align_val_t) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, std::align_val_t) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { MemoryManager::Free(p, false); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { MemoryManager::Free(p, false); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { MemoryManager::Free(p, false); }
