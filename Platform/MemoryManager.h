// The engine allocator. Every engine allocation goes through it, and so does
// every C++ allocation of a program that links it (the global operator
// new/delete are replaced in MemoryManager.cpp).
//
// Requests of up to 512 bytes and of exactly 16384 bytes come from fixed-block
// pools once the pools are switched on (EnablePools, done by the runner's
// start-up; nothing switches them off). Everything else is a heap block: a
// 32-byte header {64-bit zero, low 32 bits of the size, guard 0xdeadc0de,
// guard 0xbaadb00b, 64-bit zero, 4 bytes not written} followed by the
// caller's bytes. The manager also keeps a registry of its live heap blocks
// (with their full 64-bit sizes), so a pointer it did not hand out is
// recognised without reading memory around it, and is refused.
//
// Each thread keeps a small cache of free blocks per pool: pool allocations
// and releases are served from it without locks, and it trades blocks with
// the pools in batches. A block may be released on any thread (it joins that
// thread's cache). A thread's cache goes back to the pools when it exits.
#pragma once

#include <cstddef>
#include <cstdint>

class MemoryPool;

// Report callback: (user, figure name, value).
using MemoryDumpCallback = void (*)(void* user, const char* name, int64_t value);

// Holds one stripe lock of the release path (see MemoryManager::LockBlock).
struct MemoryBlockGuard {
    void* address = nullptr;
    int32_t stripe = -1;

    MemoryBlockGuard() = default;
    MemoryBlockGuard(const MemoryBlockGuard&) = delete;
    MemoryBlockGuard& operator=(const MemoryBlockGuard&) = delete;
    ~MemoryBlockGuard();
};

// Heap-block figures, all kept under the heap lock.
struct MemoryStatistics {
    uint64_t currentBytes;   // requested bytes in live heap blocks
    uint64_t peakBytes;      // highest current figure (also raised by the usage report)
    uint64_t runningTotal;   // kept in step with currentBytes
    uint32_t blockCount;     // live heap blocks
    uint32_t sizeTotal32;    // 32-bit running total of their sizes
};

class MemoryManager {
public:
    static constexpr int kPoolCount = 8;
    static constexpr uint32_t kGuard1 = 0xdeadc0de;
    static constexpr uint32_t kGuard2 = 0xbaadb00b;
    static constexpr uint32_t kAlignMarker = 0x1234abcd;
    static constexpr uint64_t kHeaderSize = 32;

    // Checked allocation: size 0 gives null; on failure prints the memory
    // report, raises "Memory allocation failed: ..." through the error
    // channel and returns null if the channel returns.
    static void* Alloc(uint64_t size, const char* file, int line, bool clear);
    // Pool first, then a heap block; null on failure, nothing reported.
    static void* AllocUnchecked(uint64_t size, const char* file, int line, bool clear);
    // Null when pools are off or the size has no pool.
    static void* PoolAlloc(uint64_t size, bool clear);
    // Checked allocation of count x size zeroed bytes (a product of 0 gives null).
    static void* AllocArray(uint64_t count, uint64_t size);
    static void* AllocNoClear(uint64_t size);
    // Checked allocation aligned to `alignment` (a power of two). Heap blocks
    // that needed rounding carry the marker 0x1234abcd at p - 8 and
    // 0x80000000 + offset at p - 4. Released with Free like any block;
    // ReAlloc carries the contents over but not the alignment.
    static void* AllocAligned(uint64_t size, uint64_t alignment, bool clear = false);
    static void* ReAlloc(void* block, uint64_t size, const char* file, int line, bool clear);
    // ReAlloc (contents not cleared) for a block that keeps growing: a heap
    // block that has to move or be extended takes room for half its size
    // again, and later growth within that room only records the new size, so
    // growing step by step costs amortised constant time. The room is not
    // counted in the figures and not handed out: the block's size is still
    // the size asked for.
    static void* ReAllocGrowing(void* block, uint64_t size, const char* file, int line);
    // Releases any block of the manager; null is ignored. A pointer the
    // manager did not hand out is refused and logged on the debug channel.
    // skipStripeLock: the caller already holds the block's stripe lock.
    // Heap blocks are released under their stripe lock. A pool block goes
    // into the calling thread's cache without it, unless the stripe is held
    // (by a LockBlock caller) when the release looks: then it waits for it.
    static void Free(void* block, bool skipStripeLock = false);
    static char* StrDup(const char* text);

    static void EnablePools();
    static bool PoolsEnabled();

    // Holds the stripe lock of `address` until UnlockBlock (or the guard's
    // end); with lock false only records the address (stripe -1).
    static void LockBlock(MemoryBlockGuard* guard, void* address, bool lock);
    static void UnlockBlock(MemoryBlockGuard* guard);
    static int32_t StripeOf(const void* address);

    // Chunk table of the manager's pools.
    static bool RegisterPoolChunk(void* start, void* lastByte);
    static MemoryPool* FindPool(const void* address);

    static void DumpMemory(MemoryDumpCallback callback, void* user, bool quiet);
    static void GetStatistics(MemoryStatistics* out);

    // The manager's pools: 0..7 for 8, 16, 32, 64, 128, 256, 512, 16384.
    static MemoryPool* GetPool(int index);
    // Blocks of pool `index` parked in the calling thread's cache.
    static int32_t ThreadCachedBlocks(int index);

    // Other fixed-block stores whose free bytes the usage report counts: a
    // pool (read under its lock) or a function returning free bytes. At most
    // 8 of each; returns false when full.
    static bool AddUsagePool(MemoryPool* pool);
    static bool AddUsageFreeBytes(uint64_t (*freeBytes)());

    // Prints the memory report and raises the allocation-failure message.
    static void ReportAllocFailure(uint64_t size);
};

// used = in-use bytes of the heap minus the free bytes of every pool, free =
// those pool bytes, peak = the stored peak (raised to used when below).
void MemoryManager_Usage(int64_t* used, int64_t* free, int64_t* peak);

// Tests: live heap blocks in the registry and its capacity (it grows before
// an insert would fill it past one half); a switch that makes its growth
// fail as if no memory were left.
void MemoryManager_RegistryFigures(uint64_t* live, uint64_t* capacity);
void MemoryManager_FailRegistryGrowth(bool fail);

// Runner-interface and library-hook entries.
void* Mem_AllocOrError(int size);
void* Mem_ReallocCallback(void* block, size_t size);
void Mem_FreeCallback(void* block);

#define QV_ALLOC(size) MemoryManager::Alloc((size), __FILE__, __LINE__, true)
#define QV_ALLOC_NOCLEAR(size) MemoryManager::Alloc((size), __FILE__, __LINE__, false)
#define QV_REALLOC(block, size) MemoryManager::ReAlloc((block), (size), __FILE__, __LINE__, false)
#define QV_REALLOC_GROWING(block, size) MemoryManager::ReAllocGrowing((block), (size), __FILE__, __LINE__)
#define QV_FREE(block) MemoryManager::Free((block), false)
