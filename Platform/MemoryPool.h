// Fixed-block pool. A pool hands out blocks of one size from chunks obtained
// from the engine heap; chunks are never given back. Pool objects are meant
// to be static and are constant-initialised, so they work before any
// constructor has run.
//
// Chunk layout: bytes 0-7 link to the pool's previous chunk, bytes 8-15 point
// to the owning pool, bytes 16 to the end are filled with 0x78. The first
// block starts at (chunk + 16 + block size) rounded down to a multiple of the
// block size, so every block is aligned to the block size; nominal - 1
// blocks follow without gaps.
#pragma once

#include <atomic>
#include <cstdint>

// Exclusive lock of the allocator's hot paths (a pool's lock, the release
// stripes, the heap lock), where a slim reader/writer lock would only ever be
// taken exclusively or for a few loads. Uncontended it costs one compare-exchange to take and a plain
// store to release. A waiter spins, then yields, then sleeps on a futex after
// announcing itself; the releaser wakes a sleeper when one is announced. A
// wake-up that races with the announcement is not lost for long: sleeps are
// capped at a millisecond. All-zero is the free state, so static instances
// are constant-initialised.
class MemoryLock {
public:
    constexpr MemoryLock() = default;
    MemoryLock(const MemoryLock&) = delete;
    MemoryLock& operator=(const MemoryLock&) = delete;

    void AcquireExclusive()
    {
        if (!TryAcquireExclusive()) AcquireSlow();
    }
    bool TryAcquireExclusive()
    {
        uint32_t expected = 0;
        return m_state.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed);
    }
    void ReleaseExclusive()
    {
        m_state.store(0, std::memory_order_release);
        if (m_sleepers.load(std::memory_order_relaxed) != 0) Wake();
    }
    // A glance, not a synchronisation: true when some thread held the lock
    // at the moment of the load.
    bool IsHeld() const { return m_state.load(std::memory_order_relaxed) != 0; }

private:
    void AcquireSlow();
    void Wake();

    std::atomic<uint32_t> m_state{0}; // 0 free, 1 held
    std::atomic<uint32_t> m_sleepers{0};
};

// Free blocks of one pool moved between a pool and a thread as one unit: the
// pool keeps whole batches apart from its free list, so handing one over
// costs a pointer swap instead of a walk through blocks that another core
// wrote last. Records come from the C library and are never freed.
struct MemoryBatch {
    static constexpr uint32_t kCapacity = 64;
    MemoryBatch* next;
    uint32_t count;
    void* blocks[kCapacity];
};

class MemoryPool {
public:
    // blockSize: at least 8 (a free block holds the link to the next one).
    // nominalCount: at least 2; a chunk holds nominalCount - 1 blocks.
    // inChunkTable: the memory manager's own pools are entered in its chunk
    // table so that MemoryManager::Free finds them; other pools check their
    // own chunks when a block is handed back.
    // threadCache: a pool outside the chunk table serves Alloc and Free from
    // the calling thread's cache first (see Free); false keeps every call on
    // the locked free list.
    constexpr MemoryPool(uint32_t blockSize, uint32_t nominalCount, bool inChunkTable, bool threadCache = true)
        : m_blockSize(blockSize), m_nominalCount(nominalCount), m_inChunkTable(inChunkTable),
          m_threadCache(threadCache && !inChunkTable)
    {
    }
    MemoryPool(const MemoryPool&) = delete;
    MemoryPool& operator=(const MemoryPool&) = delete;

    // Walks the free list and the batches under the pool's lock, and the
    // blocks of this pool parked in the calling thread's cache; a free
    // block outside every chunk stops the process. Adds the number of free
    // blocks seen to the process-wide tally (DebugFreeTally).
    virtual void CheckFreeList();
    virtual uint32_t GetBlockSize() const;
    // Puts the block back on the free list. A pool outside the chunk table
    // first checks that the block is one of its own and returns false when
    // it is not. Such a pool's Alloc and Free go through a small cache of
    // the calling thread first (no lock), which trades with the free list in
    // batches and goes back to it when the thread exits.
    virtual bool Free(void* block);

    // Takes a block, making a chunk when the free list is empty; zeroes the
    // whole block when clear is set. Null when a chunk could not be made
    // (reported through the error channel first).
    void* Alloc(bool clear);

    // Batch moves for the memory manager's per-thread caches: one lock
    // acquisition, held for a few stores, for many blocks.
    //
    // TakeBlocks takes up to `want` blocks and stores them as a stack:
    // stack[n - 1] is handed out first. It takes a whole batch given with
    // GiveBatch when there is one (no larger than want): the batch's record
    // becomes the caller's *spare, and a spare the caller had is kept by the
    // pool. Otherwise it pops from the free list (or, that being empty,
    // takes the top of a larger batch), making a chunk when there is
    // nothing, so a new chunk's blocks come out in the order Alloc would
    // hand them out. Returns n; 0 when a chunk could not be made (reported
    // through the error channel first).
    uint32_t TakeBlocks(void** stack, uint32_t want, MemoryBatch** spare);
    // Hands over a filled batch (blocks[count - 1] goes out first, as if the
    // blocks had been freed in index order); *spare receives an empty
    // record the pool kept, or null.
    void GiveBatch(MemoryBatch* batch, MemoryBatch** spare);
    // Puts `count` blocks on the free list as if freed one by one from
    // blocks[0] to blocks[count - 1].
    void GiveBlocks(void* const* blocks, uint32_t count);
    // Free blocks the pool holds in whole batches.
    int32_t BatchedCount();

    // Blocks held by callers and blocks available. For the memory manager's
    // pools, blocks parked in threads' caches count as available, so both
    // figures are exact once the threads are quiet.
    int32_t UsedCount();
    int32_t FreeCount();
    // FreeCount() x block size.
    uint64_t FreeBytes();

    uint32_t NominalCount() const { return m_nominalCount; }
    uint32_t BlocksPerChunk() const { return m_nominalCount - 1; }
    uint64_t ChunkSize() const { return 16 + (static_cast<uint64_t>(m_nominalCount) + 1) * m_blockSize; }
    bool InChunkTable() const { return m_inChunkTable; }
    // Most recently made chunk (null before the first one).
    void* LatestChunk();

    // Address of the first block of a chunk of this pool.
    uintptr_t FirstBlock(uintptr_t chunk) const
    {
        const uintptr_t end = chunk + 16 + m_blockSize;
        // Every release asks this; spare the division for the usual sizes.
        if ((m_blockSize & (m_blockSize - 1)) == 0) return end & ~static_cast<uintptr_t>(m_blockSize - 1);
        return end / m_blockSize * m_blockSize;
    }
    // True when p is the start of one of the blocks placed in the chunk.
    bool IsBlockOfChunk(uintptr_t chunk, uintptr_t p) const;

    static uint64_t DebugFreeTally() { return s_debugFreeTally.load(std::memory_order_relaxed); }

    // Not virtual, so that static pools stay trivially destructible and are
    // still usable while other statics are torn down at exit.
    ~MemoryPool() = default;

protected:
    bool MakeChunk();
    bool OwnsBlockLocked(uintptr_t p) const;
    void* AllocLocked(bool clear);
    bool FreeLocked(void* block);

    // Written under the lock, read without it by the per-thread caches'
    // ownership check: chunks are only ever prepended, their links written
    // before they are published.
    std::atomic<void*> m_chunks{nullptr};
    void* m_freeList = nullptr;
    MemoryBatch* m_fullBatches = nullptr;  // free blocks, counted in m_freeCount
    MemoryBatch* m_emptyBatches = nullptr; // records kept for givers
    int32_t m_usedCount = 0;
    int32_t m_freeCount = 0;
    int32_t m_batchedCount = 0; // of m_freeCount, in m_fullBatches
    MemoryLock m_lock;

    uint32_t m_blockSize;
    uint32_t m_nominalCount;
    bool m_inChunkTable;
    bool m_threadCache;

    static std::atomic<uint64_t> s_debugFreeTally;
};
