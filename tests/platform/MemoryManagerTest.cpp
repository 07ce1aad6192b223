#include "Platform/MemoryManager.h"

#include "Platform/ErrorHook.h"
#include "Platform/MemoryPool.h"
#include "Platform/OutputChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <unordered_set>
#include <unistd.h>
#include <vector>

#if defined(QV_SANITIZE)
// Let the sanitizer's allocator answer an impossible request with null, as the
// C library does, instead of stopping the process itself.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace {

constexpr uint64_t kHuge = 1ull << 62;

std::string g_out;
void CaptureStdout(const char* text, size_t len) { g_out.append(text, len); }
void StdoutToStderr(const char* text, size_t len) { fwrite(text, 1, len, stderr); }

std::string g_reported;
int g_reportCount = 0;
void RecordingReporter(const char* text)
{
    g_reported = text;
    ++g_reportCount;
}

size_t CountOf(const std::string& hay, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

MemoryStatistics Stats()
{
    MemoryStatistics s;
    MemoryManager::GetStatistics(&s);
    return s;
}

MemoryPool* PoolOfSize(uint32_t blockSize)
{
    for (int i = 0; i < MemoryManager::kPoolCount; ++i) {
        if (MemoryManager::GetPool(i)->GetBlockSize() == blockSize) return MemoryManager::GetPool(i);
    }
    return nullptr;
}

// Free blocks on the pool's own lists (free list and batches), as opposed to
// those parked in threads' caches.
int64_t ListedFree(MemoryPool* pool)
{
    const uint64_t before = MemoryPool::DebugFreeTally();
    pool->CheckFreeList();
    return int64_t(MemoryPool::DebugFreeTally() - before);
}

// Takes every free block of the pool (its lists and this thread's cache):
// there must be exactly FreeCount() of them, all distinct, before the pool
// needs a new chunk. Then gives them back.
void ExpectFreeBlocksDistinct(MemoryPool* pool)
{
    const int32_t n = pool->FreeCount();
    void* chunk = pool->LatestChunk();
    // From the C library: a buffer from the pools would disturb the count.
    auto* blocks = static_cast<void**>(malloc(sizeof(void*) * size_t(n > 0 ? n : 1)));
    for (int32_t i = 0; i < n; ++i) blocks[i] = QV_ALLOC_NOCLEAR(pool->GetBlockSize());
    EXPECT_EQ(pool->LatestChunk(), chunk) << pool->GetBlockSize();
    EXPECT_EQ(pool->FreeCount(), 0) << pool->GetBlockSize();
    std::sort(blocks, blocks + n);
    EXPECT_EQ(std::adjacent_find(blocks, blocks + n), blocks + n) << pool->GetBlockSize();
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_EQ(MemoryManager::FindPool(blocks[i]), pool);
        QV_FREE(blocks[i]);
    }
    free(blocks);
}

class MemoryManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        MemoryManager::EnablePools();
        // Every pool gets its first chunk now, so that the heap figures a
        // test watches do not move when a pool is first used.
        for (int i = 0; i < MemoryManager::kPoolCount; ++i) {
            QV_FREE(QV_ALLOC(MemoryManager::GetPool(i)->GetBlockSize()));
        }
        g_out.clear();
        g_reported.clear();
        g_reportCount = 0;
        Output::SetStdoutSink(CaptureStdout);
    }
    void TearDown() override
    {
        Output::SetStdoutSink(nullptr);
        Platform_SetErrorReporter(nullptr);
    }
};

// Checks inside a child process report on stderr and turn into its exit code.
int g_childFailures = 0;
#define CHILD_CHECK(cond)                                                                 \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
            ++g_childFailures;                                                            \
        }                                                                                 \
    } while (0)

// Runs the statement in a newly started copy of this binary, where the pools
// are still off as at process start.
#define EXPECT_IN_FRESH_PROCESS(statement)                                                \
    do {                                                                                  \
        GTEST_FLAG_SET(death_test_style, "threadsafe");                                   \
        EXPECT_EXIT(                                                                      \
            {                                                                             \
                statement;                                                                \
                fflush(stderr);                                                           \
                _exit(g_childFailures ? 1 : 0);                                           \
            },                                                                            \
            ::testing::ExitedWithCode(0), "");                                            \
    } while (0)

} // namespace

// ---------------------------------------------------------------------------
// Pool geometry and the switch-over from heap to pools.

void FirstAllocationOfEachPool()
{
    struct Case {
        uint64_t request;
        uint32_t blockSize;
        uint64_t chunkSize;
        uint32_t placed;
    };
    const Case cases[] = {
        {8, 8, 131096, 16383},      {16, 16, 262176, 16383},   {32, 32, 262192, 8191},
        {64, 64, 524368, 8191},     {128, 128, 524432, 4095},  {256, 256, 1048848, 4095},
        {512, 512, 2097680, 4095},  {16384, 16384, 278544, 15},
    };
    MemoryManager::EnablePools();
    for (const Case& c : cases) {
        MemoryPool* pool = PoolOfSize(c.blockSize);
        CHILD_CHECK(pool != nullptr);
        if (!pool) continue;
        CHILD_CHECK(pool->LatestChunk() == nullptr);
        const MemoryStatistics before = Stats();
        auto* p = static_cast<uint8_t*>(MemoryManager::AllocUnchecked(c.request, __FILE__, __LINE__, false));
        const MemoryStatistics after = Stats();

        // The chunk is one heap block of the exact chunk size.
        CHILD_CHECK(pool->ChunkSize() == c.chunkSize);
        CHILD_CHECK(after.currentBytes - before.currentBytes == c.chunkSize);
        CHILD_CHECK(after.blockCount == before.blockCount + 1);

        auto* chunk = static_cast<uint8_t*>(pool->LatestChunk());
        CHILD_CHECK(chunk != nullptr);
        if (!chunk) continue;
        const uintptr_t first = (reinterpret_cast<uintptr_t>(chunk) + 16 + c.blockSize) / c.blockSize * c.blockSize;
        // The last block placed is the first handed out.
        CHILD_CHECK(reinterpret_cast<uintptr_t>(p) == first + uint64_t(c.placed - 1) * c.blockSize);
        CHILD_CHECK(MemoryManager::FindPool(p) == pool);
        CHILD_CHECK(pool->FreeCount() == int32_t(c.placed - 1));
        CHILD_CHECK(pool->UsedCount() == 1);

        MemoryPool* owner;
        void* previous;
        memcpy(&previous, chunk, 8);
        memcpy(&owner, chunk + 8, 8);
        CHILD_CHECK(previous == nullptr);
        CHILD_CHECK(owner == pool);
        CHILD_CHECK(chunk[16] == 0x78);
        CHILD_CHECK(chunk[c.chunkSize - 1] == 0x78);
        if (c.blockSize > 8) CHILD_CHECK(p[c.blockSize - 1] == 0x78);
        // The chunk's start and last byte delimit it in the chunk table.
        CHILD_CHECK(MemoryManager::FindPool(chunk) == nullptr);
        CHILD_CHECK(MemoryManager::FindPool(chunk + c.chunkSize - 1) == pool);
        CHILD_CHECK(MemoryManager::FindPool(chunk + c.chunkSize) == nullptr);
    }
}

TEST(MemoryManagerFreshTest, FirstAllocationOfEachPoolMakesAChunkAndReturnsItsLastBlock)
{
    EXPECT_IN_FRESH_PROCESS(FirstAllocationOfEachPool());
}

void BlockFromBeforePoolsOn()
{
    CHILD_CHECK(!MemoryManager::PoolsEnabled());
    const MemoryStatistics s0 = Stats();
    void* early = QV_ALLOC(24);
    CHILD_CHECK(MemoryManager::FindPool(early) == nullptr);
    CHILD_CHECK(Stats().blockCount == s0.blockCount + 1);

    MemoryManager::EnablePools();
    void* late = QV_ALLOC(24);
    CHILD_CHECK(MemoryManager::FindPool(late) != nullptr);

    const MemoryStatistics s1 = Stats();
    QV_FREE(early);
    const MemoryStatistics s2 = Stats();
    CHILD_CHECK(s2.blockCount == s1.blockCount - 1);
    CHILD_CHECK(s2.currentBytes == s1.currentBytes - 24);
    QV_FREE(late);
    CHILD_CHECK(MemoryManager::GetPool(2)->UsedCount() == 0);
}

TEST(MemoryManagerFreshTest, BlockAllocatedBeforePoolsOnIsReleasedAsHeapBlock)
{
    EXPECT_IN_FRESH_PROCESS(BlockFromBeforePoolsOn());
}

std::string g_childOut;
void ChildCapture(const char* text, size_t len) { g_childOut.append(text, len); }

void ReportFigures()
{
    Output::SetStdoutSink(ChildCapture);
    int64_t used, free, peak;
    MemoryManager_Usage(&used, &free, &peak);
    CHILD_CHECK(free == 0); // no pool has blocks yet
    MemoryManager::DumpMemory(nullptr, nullptr, false);
    CHILD_CHECK(g_childOut.find("Free memory") == std::string::npos);
    CHILD_CHECK(g_childOut.find("Peak memory used = ") != std::string::npos);

    // One 8-byte block taken from a new chunk leaves 16382 free blocks.
    MemoryManager::EnablePools();
    void* p = QV_ALLOC(8);
    g_childOut.clear();
    MemoryManager::DumpMemory(nullptr, nullptr, false);
    CHILD_CHECK(g_childOut.find("Free memory = 131056 (0x0001fff0) bytes 0.12MB\n") != std::string::npos);
    QV_FREE(p);
    Output::SetStdoutSink(nullptr);
}

TEST(MemoryManagerFreshTest, ReportLeavesOutZeroFigures)
{
    EXPECT_IN_FRESH_PROCESS(ReportFigures());
}

// The thread's cache takes blocks from the pool in batches; the blocks still
// come out in the order the pool's free list holds them.
void BatchRefillOrder()
{
    MemoryManager::EnablePools();
    MemoryPool* pool = PoolOfSize(64);
    const int32_t placed = int32_t(pool->BlocksPerChunk());
    constexpr int kCount = 200;
    uint8_t* p[kCount];
    for (uint8_t*& b : p) b = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(64));
    const auto chunk = reinterpret_cast<uintptr_t>(pool->LatestChunk());
    const uintptr_t first = (chunk + 16 + 64) / 64 * 64;
    for (int i = 0; i < kCount; ++i) {
        CHILD_CHECK(reinterpret_cast<uintptr_t>(p[i]) == first + uint64_t(placed - 1 - i) * 64);
    }
    // Parked blocks count as free; the pool's lists hold the rest.
    const int32_t cached = MemoryManager::ThreadCachedBlocks(3);
    CHILD_CHECK(cached > 0);
    CHILD_CHECK(pool->UsedCount() == kCount);
    CHILD_CHECK(pool->FreeCount() == placed - kCount);
    CHILD_CHECK(ListedFree(pool) == placed - kCount - cached);

    for (uint8_t* b : p) QV_FREE(b);
    CHILD_CHECK(pool->UsedCount() == 0);
    CHILD_CHECK(pool->FreeCount() == placed);
    // The cache is bounded: part of what was released went back in batches.
    const int32_t after = MemoryManager::ThreadCachedBlocks(3);
    CHILD_CHECK(after < cached + kCount);
    CHILD_CHECK(pool->BatchedCount() > 0);
    CHILD_CHECK(ListedFree(pool) == placed - after);
    // The block released last is handed out next.
    void* again = QV_ALLOC_NOCLEAR(50);
    CHILD_CHECK(again == p[kCount - 1]);
    QV_FREE(again);
}

TEST(MemoryManagerFreshTest, BatchRefillKeepsThePoolsOrder)
{
    EXPECT_IN_FRESH_PROCESS(BatchRefillOrder());
}

// At exit() the main thread's cache goes back to the pools before static
// destructors and atexit handlers run; those then take the locked paths.
std::atomic<int> g_atExitFailures{0};
void AllocateAtExit()
{
    for (int i = 0; i < MemoryManager::kPoolCount; ++i) {
        MemoryPool* pool = MemoryManager::GetPool(i);
        // No thread has a cache any more: every free block is on the lists.
        if (ListedFree(pool) != pool->FreeCount()) ++g_atExitFailures;
        if (MemoryManager::ThreadCachedBlocks(i) != 0) ++g_atExitFailures;
    }
    MemoryPool* pool = PoolOfSize(32);
    const int32_t used = pool->UsedCount();
    void* a = QV_ALLOC(20);
    void* b = QV_ALLOC(30);
    if (MemoryManager::FindPool(a) != pool || MemoryManager::FindPool(b) != pool) ++g_atExitFailures;
    if (pool->UsedCount() != used + 2) ++g_atExitFailures;
    QV_FREE(a);
    QV_FREE(b);
    if (pool->UsedCount() != used || ListedFree(pool) != pool->FreeCount()) ++g_atExitFailures;
    if (MemoryManager::ThreadCachedBlocks(2) != 0) ++g_atExitFailures;
    fflush(stdout);
    _exit(g_atExitFailures.load() ? 1 : 3);
}

TEST(MemoryManagerFreshTest, MainThreadCacheIsGivenBackAtExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            MemoryManager::EnablePools();
            std::vector<void*> blocks;
            for (int i = 0; i < 500; ++i) blocks.push_back(QV_ALLOC(8 + i % 500));
            for (void* b : blocks) QV_FREE(b);
            if (MemoryManager::ThreadCachedBlocks(2) == 0) _exit(2); // the cache was in use
            atexit(AllocateAtExit);
            exit(0);
        },
        ::testing::ExitedWithCode(3), "");
}

TEST_F(MemoryManagerTest, SizeClassesPickPoolOrHeap)
{
    struct Case {
        uint64_t size;
        uint32_t blockSize; // 0: heap block
    };
    const Case cases[] = {
        {1, 8},       {8, 8},       {9, 16},      {16, 16},     {17, 32},    {32, 32},
        {33, 64},     {64, 64},     {65, 128},    {128, 128},   {129, 256},  {256, 256},
        {257, 512},   {512, 512},   {513, 0},     {16383, 0},   {16384, 16384},
        {16385, 0},   {4096, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        if (c.blockSize) QV_FREE(QV_ALLOC(c.size)); // make sure the pool has a chunk
        const MemoryStatistics before = Stats();
        void* p = QV_ALLOC(c.size);
        ASSERT_NE(p, nullptr);
        const MemoryStatistics after = Stats();
        MemoryPool* pool = MemoryManager::FindPool(p);
        if (c.blockSize) {
            ASSERT_NE(pool, nullptr);
            EXPECT_EQ(pool->GetBlockSize(), c.blockSize);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.blockSize, 0u);
            EXPECT_EQ(after.blockCount, before.blockCount);
        } else {
            EXPECT_EQ(pool, nullptr);
            EXPECT_EQ(after.blockCount, before.blockCount + 1);
            EXPECT_EQ(after.currentBytes, before.currentBytes + c.size);
            // Header: zero, low size bits, both guards, zero.
            const auto* h = static_cast<const uint8_t*>(p) - 32;
            uint64_t z0, z1;
            uint32_t size32, g1, g2;
            memcpy(&z0, h, 8);
            memcpy(&size32, h + 8, 4);
            memcpy(&g1, h + 12, 4);
            memcpy(&g2, h + 16, 4);
            memcpy(&z1, h + 20, 8);
            EXPECT_EQ(z0, 0u);
            EXPECT_EQ(size32, c.size);
            EXPECT_EQ(g1, 0xdeadc0deu);
            EXPECT_EQ(g2, 0xbaadb00bu);
            EXPECT_EQ(z1, 0u);
        }
        QV_FREE(p);
        EXPECT_EQ(Stats().currentBytes, before.currentBytes);
    }

    // Zero bytes: null through the checked entry, an 8-byte block unchecked.
    EXPECT_EQ(QV_ALLOC(0), nullptr);
    EXPECT_EQ(MemoryManager::AllocArray(0, 12), nullptr);
    void* zero = MemoryManager::AllocUnchecked(0, __FILE__, __LINE__, true);
    ASSERT_NE(zero, nullptr);
    ASSERT_NE(MemoryManager::FindPool(zero), nullptr);
    EXPECT_EQ(MemoryManager::FindPool(zero)->GetBlockSize(), 8u);
    QV_FREE(zero);
    EXPECT_TRUE(g_out.empty()) << g_out;
}

TEST_F(MemoryManagerTest, ChunkTableFindsEveryChunkAsItGrows)
{
    // 15 blocks per 16384-byte chunk: 40 chunks take the table past its
    // first capacities (16, 24, 36).
    MemoryPool* pool = PoolOfSize(16384);
    std::vector<void*> blocks;
    for (int i = 0; i < 40 * 15; ++i) blocks.push_back(QV_ALLOC_NOCLEAR(16384));
    std::vector<void*> smalls;
    for (int i = 0; i < 20000; ++i) smalls.push_back(QV_ALLOC_NOCLEAR(8));
    for (void* b : blocks) {
        ASSERT_EQ(MemoryManager::FindPool(b), pool);
        ASSERT_EQ(MemoryManager::FindPool(static_cast<char*>(b) + 16383), pool);
    }
    for (void* b : smalls) ASSERT_EQ(MemoryManager::FindPool(b), PoolOfSize(8));
    const int32_t used = pool->UsedCount();
    for (void* b : blocks) QV_FREE(b);
    for (void* b : smalls) QV_FREE(b);
    EXPECT_EQ(pool->UsedCount(), used - 40 * 15);
    EXPECT_TRUE(g_out.empty()) << g_out.substr(0, 300);
}

TEST_F(MemoryManagerTest, ClearedAllocationsAreZeroEvenOnReusedBlocks)
{
    for (uint64_t size : {24ull, 300ull, 16384ull, 2000ull}) {
        SCOPED_TRACE(size);
        void* a = QV_ALLOC_NOCLEAR(size);
        memset(a, 0xff, size);
        QV_FREE(a);
        auto* b = static_cast<uint8_t*>(QV_ALLOC(size));
        // Pools hand the same block back; either way it must be clear.
        for (uint64_t i = 0; i < size; ++i) ASSERT_EQ(b[i], 0) << i;
        QV_FREE(b);

        auto* arr = static_cast<uint8_t*>(MemoryManager::AllocArray(size, 3));
        for (uint64_t i = 0; i < size * 3; ++i) ASSERT_EQ(arr[i], 0) << i;
        QV_FREE(arr);
    }
    char* dup = MemoryManager::StrDup("hello");
    EXPECT_STREQ(dup, "hello");
    QV_FREE(dup);
}

TEST_F(MemoryManagerTest, OperatorNewGivesDistinctZeroedBlocks)
{
    void* a = ::operator new(0);
    void* b = ::operator new(0);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    ::operator delete(a);
    ::operator delete(b);
    int* empty = new int[0];
    EXPECT_NE(empty, nullptr);
    delete[] empty;

    auto* bytes = static_cast<uint8_t*>(::operator new(200));
    memset(bytes, 0xab, 200);
    ::operator delete(bytes, 200);
    bytes = static_cast<uint8_t*>(::operator new(200));
    for (int i = 0; i < 200; ++i) ASSERT_EQ(bytes[i], 0) << i;
    ::operator delete(bytes);

    struct alignas(128) Wide {
        char c[300];
    };
    auto* w = new Wide;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(w) % 128, 0u);
    for (char ch : w->c) ASSERT_EQ(ch, 0);
    delete w;
    auto* wa = new (std::nothrow) Wide[40];
    ASSERT_NE(wa, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(wa) % 128, 0u);
    delete[] wa;

    std::vector<std::string> strings;
    for (int i = 0; i < 1000; ++i) strings.push_back(std::string(i % 97, char('a' + i % 26)));
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(strings[i], std::string(i % 97, char('a' + i % 26)));
    EXPECT_TRUE(g_out.empty()) << g_out;
}

// ---------------------------------------------------------------------------
// Resizing

TEST_F(MemoryManagerTest, ReAllocPoolBlocks)
{
    MemoryPool* pool16 = PoolOfSize(16);
    auto* p = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(10));
    for (int i = 0; i < 16; ++i) p[i] = uint8_t(i + 1);
    const int32_t used = pool16->UsedCount();

    // Within the class size nothing moves; below it the block moves.
    EXPECT_EQ(QV_REALLOC(p, 16), p);
    auto* q = static_cast<uint8_t*>(QV_REALLOC(p, 12));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(MemoryManager::FindPool(q), pool16);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(q[i], i + 1) << i;
    EXPECT_EQ(pool16->UsedCount(), used);

    // Growing out of the pools, with clearing of the new tail.
    auto* h = static_cast<uint8_t*>(MemoryManager::ReAlloc(q, 3000, __FILE__, __LINE__, true));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MemoryManager::FindPool(h), nullptr);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(h[i], i + 1) << i;
    for (int i = 16; i < 3000; ++i) ASSERT_EQ(h[i], 0) << i;
    EXPECT_EQ(pool16->UsedCount(), used - 1);

    EXPECT_EQ(QV_REALLOC(h, 3000), h);
    const MemoryStatistics before = Stats();
    EXPECT_EQ(QV_REALLOC(h, 0), nullptr);
    EXPECT_EQ(Stats().blockCount, before.blockCount - 1);
    EXPECT_EQ(Stats().currentBytes, before.currentBytes - 3000);

    void* fresh = QV_REALLOC(nullptr, 40);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(MemoryManager::FindPool(fresh)->GetBlockSize(), 64u);
    EXPECT_EQ(QV_REALLOC(fresh, 0), nullptr);
    EXPECT_TRUE(g_out.empty()) << g_out;
}

TEST_F(MemoryManagerTest, ReAllocKeepsSizesAbove4GiB)
{
    const uint64_t size = (4ull << 30) + 16;
    const MemoryStatistics before = Stats();
    auto* p = static_cast<uint8_t*>(MemoryManager::AllocUnchecked(size, __FILE__, __LINE__, false));
    if (!p) GTEST_SKIP() << "no room for a 4 GiB block here";
    EXPECT_EQ(Stats().currentBytes, before.currentBytes + size);
    uint32_t size32;
    memcpy(&size32, p - 32 + 8, 4);
    EXPECT_EQ(size32, 16u); // the header keeps the low 32 bits only
    memcpy(p, "0123456789abcdef", 16);

    // The true size is 4 GiB + 16, not 16: the block must move.
    auto* q = static_cast<uint8_t*>(QV_REALLOC(p, 16));
    ASSERT_NE(q, nullptr);
    EXPECT_NE(q, p);
    EXPECT_EQ(memcmp(q, "0123456789abcdef", 16), 0);
    EXPECT_EQ(Stats().currentBytes, before.currentBytes);
    QV_FREE(q);
}

TEST_F(MemoryManagerTest, HeapBlocksResizeKeepingContentsFiguresAndGuards)
{
    const MemoryStatistics before = Stats();
    // Grow a heap block step by step, as element stores grow an array, then
    // shrink it: contents, header, statistics and clearing must follow.
    uint64_t size = 1000;
    auto* p = static_cast<uint8_t*>(MemoryManager::Alloc(size, __FILE__, __LINE__, false));
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 0; i < size; ++i) p[i] = static_cast<uint8_t>(i * 7);
    for (uint64_t next : {1001ull, 4096ull, 70000ull, 300000ull, 2000000ull}) {
        p = static_cast<uint8_t*>(MemoryManager::ReAlloc(p, next, __FILE__, __LINE__, true));
        ASSERT_NE(p, nullptr);
        for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 7)) << next;
        for (uint64_t i = size; i < next; ++i) ASSERT_EQ(p[i], 0) << "cleared tail at " << i;
        uint32_t size32;
        memcpy(&size32, p - 32 + 8, 4);
        EXPECT_EQ(size32, static_cast<uint32_t>(next));
        EXPECT_EQ(Stats().currentBytes, before.currentBytes + next);
        EXPECT_EQ(Stats().blockCount, before.blockCount + 1);
        size = next;
    }
    p = static_cast<uint8_t*>(MemoryManager::ReAlloc(p, 600, __FILE__, __LINE__, false));
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 0; i < 600; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 7));
    EXPECT_EQ(Stats().currentBytes, before.currentBytes + 600);
    QV_FREE(p);
    EXPECT_EQ(Stats().currentBytes, before.currentBytes);
    EXPECT_EQ(Stats().blockCount, before.blockCount);
}

// A resized block's registry entry is out while the C library moves the
// block. Another thread may take the last free place of the registry in
// that time; the entry must still go back when the registry cannot grow,
// or the block would be unknown from then on (its release refused, its
// bytes counted forever).
TEST_F(MemoryManagerTest, ResizedBlockStaysKnownWhenTheRegistryCannotGrow)
{
    std::atomic<int> phase{0}; // 0 wait, 1 run, 2 stop
    std::atomic<int64_t> tries{0};
    std::atomic<int64_t> taken{0};
    // Takes a heap block whenever the registry has room, holds it a moment
    // and gives it back.
    std::thread taker([&] {
        while (phase.load() == 0) std::this_thread::yield();
        while (phase.load() == 1) {
            tries.fetch_add(1);
            void* p = MemoryManager::AllocUnchecked(520, __FILE__, __LINE__, false);
            if (!p) continue;
            taken.fetch_add(1);
            for (int i = 0; i < 200; ++i) std::atomic_signal_fence(std::memory_order_seq_cst);
            QV_FREE(p);
        }
    });
    struct Stop {
        std::atomic<int>& phase;
        std::thread& thread;
        ~Stop()
        {
            phase.store(2);
            if (thread.joinable()) thread.join();
            MemoryManager_FailRegistryGrowth(false);
        }
    } stop{phase, taker};

    // Fill the registry to the last entry it holds without growing; the
    // block resized below is the last one in.
    std::vector<void*> fill;
    fill.reserve(1 << 18);
    uint64_t live = 0, capacity = 0;
    void* block = nullptr;
    for (;;) {
        MemoryManager_RegistryFigures(&live, &capacity);
        if (live * 2 >= capacity) break;
        block = QV_ALLOC_NOCLEAR(520);
        ASSERT_NE(block, nullptr);
        fill.push_back(block);
    }
    ASSERT_EQ(live * 2, capacity) << "the fill ended past the growth point";
    ASSERT_FALSE(fill.empty());
    fill.pop_back();
    memset(block, 0x3c, 520);

    // No allocation of the main thread from here until the switch is off.
    MemoryManager_FailRegistryGrowth(true);
    phase.store(1);
    int64_t resizes = 0;
    uint64_t size = 520;
    bool lost = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end && resizes < 400000) {
        const uint64_t next = size == 520 ? 70000 : 520 + 8 * uint64_t(resizes % 50);
        void* moved = MemoryManager::ReAlloc(block, next, __FILE__, __LINE__, false);
        if (!moved) {
            lost = true;
            break;
        }
        block = moved;
        size = next;
        ++resizes;
    }
    phase.store(2);
    taker.join();
    MemoryManager_FailRegistryGrowth(false);
    for (void* p : fill) QV_FREE(p);

    EXPECT_FALSE(lost) << "after " << resizes << " resizes, " << taken.load() << " blocks taken alongside";
    // The room of a resized block's entry stays its own: the other thread
    // finds none, however often it tries.
    EXPECT_GT(tries.load(), 1000);
    EXPECT_EQ(taken.load(), 0);
    if (!lost) {
        EXPECT_EQ(static_cast<uint8_t*>(block)[0], 0x3c);
        const MemoryStatistics before = Stats();
        QV_FREE(block);
        EXPECT_EQ(Stats().blockCount, before.blockCount - 1) << "the block was released as the manager's own";
    }
}

TEST_F(MemoryManagerTest, GrowingBlocksTakeRoomInReserveAndGrowInPlace)
{
    const MemoryStatistics before = Stats();
    auto* p = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(1000));
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 0; i < 1000; ++i) p[i] = static_cast<uint8_t>(i * 7);
    p = static_cast<uint8_t*>(QV_REALLOC_GROWING(p, 2000)); // takes room for 3000
    ASSERT_NE(p, nullptr);
    // A block right behind it: the C library could not extend p any more.
    void* blocker = QV_ALLOC(2000);
    uint64_t size = 2000;
    for (uint64_t next : {2001ull, 2500ull, 3000ull}) {
        SCOPED_TRACE(next);
        auto* q = static_cast<uint8_t*>(QV_REALLOC_GROWING(p, next));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(q, p) << "grown within its room";
        p = q;
        memset(p + size, 0x5a, next - size);
        // The room is neither counted nor part of the block's size.
        uint32_t size32;
        memcpy(&size32, p - 32 + 8, 4);
        EXPECT_EQ(size32, static_cast<uint32_t>(next));
        EXPECT_EQ(Stats().currentBytes, before.currentBytes + next + 2000);
        size = next;
    }
    // Past the room the block moves (or is extended) and keeps its contents.
    p = static_cast<uint8_t*>(QV_REALLOC_GROWING(p, 3001));
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 0; i < 1000; ++i) ASSERT_EQ(p[i], static_cast<uint8_t>(i * 7));
    for (uint64_t i = 2000; i < 3000; ++i) ASSERT_EQ(p[i], 0x5a);
    EXPECT_EQ(Stats().currentBytes, before.currentBytes + 3001 + 2000);
    // An ordinary resize to a size within the old room, then growth again.
    p = static_cast<uint8_t*>(MemoryManager::ReAlloc(p, 1500, __FILE__, __LINE__, false));
    ASSERT_NE(p, nullptr);
    p = static_cast<uint8_t*>(MemoryManager::ReAlloc(p, 2500, __FILE__, __LINE__, true));
    ASSERT_NE(p, nullptr);
    for (uint64_t i = 1500; i < 2500; ++i) ASSERT_EQ(p[i], 0) << "cleared tail at " << i;
    QV_FREE(p);
    QV_FREE(blocker);
    EXPECT_EQ(Stats().currentBytes, before.currentBytes);
    EXPECT_EQ(Stats().blockCount, before.blockCount);
}

// The registry of live heap blocks grows by draining its outgrown table a
// few entries per allocation: blocks must stay known wherever their entry
// sits (moved, not yet moved, or placed in the new table) while releases and
// resizes reach both tables.
TEST_F(MemoryManagerTest, LiveBlocksStayKnownWhileTheRegistryGrows)
{
    constexpr int kBlocks = 60000; // several doublings past any earlier size
    std::vector<uint8_t*> blocks(kBlocks, nullptr);
    // The debug log's own buffers are made at its first use, not counted here.
    char stray[8];
    QV_FREE(stray);
    g_out.clear();
    g_out.reserve(4096);
    const MemoryStatistics before = Stats();
    for (int i = 0; i < kBlocks; ++i) {
        blocks[i] = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(520 + i % 64));
        ASSERT_NE(blocks[i], nullptr);
        blocks[i][0] = static_cast<uint8_t>(i);
        // Interleaved with the growth: release an older block, resize
        // another (its entry leaves and comes back), probe an interior
        // address that must stay unknown.
        if (i % 3 == 2) {
            QV_FREE(blocks[i / 2]);
            blocks[i / 2] = nullptr;
        } else if (i % 7 == 3 && blocks[i / 3]) {
            blocks[i / 3] = static_cast<uint8_t*>(QV_REALLOC(blocks[i / 3], 1200));
            ASSERT_NE(blocks[i / 3], nullptr);
        }
        if (i % 1000 == 999) {
            QV_FREE(blocks[i] + 16);
            ASSERT_EQ(CountOf(g_out, "was not allocated by the memory manager"), 1u) << g_out;
            g_out.clear();
        }
    }
    for (int i = 0; i < kBlocks; ++i) {
        if (!blocks[i]) continue;
        ASSERT_EQ(blocks[i][0], static_cast<uint8_t>(i)) << i;
        QV_FREE(blocks[i]);
    }
    EXPECT_EQ(g_out, "") << "every block was released as the manager's own";
    EXPECT_EQ(Stats().blockCount, before.blockCount);
    EXPECT_EQ(Stats().currentBytes, before.currentBytes);
}

// ---------------------------------------------------------------------------
// Blocks the manager did not hand out

TEST_F(MemoryManagerTest, ForeignPointersAreRefused)
{
    auto* foreign = static_cast<uint8_t*>(malloc(1));
    foreign[0] = 42;
    char onStack[64] = "stack";

    EXPECT_EQ(QV_REALLOC(foreign, 100), nullptr);
    EXPECT_EQ(CountOf(g_out, "Why are we reallocing a block that we didn't alloc?!\n"), 1u);
    EXPECT_EQ(foreign[0], 42);
    g_out.clear();
    EXPECT_EQ(QV_REALLOC(onStack, 10), nullptr);
    EXPECT_EQ(CountOf(g_out, "Why are we reallocing a block that we didn't alloc?!\n"), 1u);

    // Release is refused and logged; the C library still owns the block.
    const MemoryStatistics before = Stats();
    g_out.clear();
    QV_FREE(foreign);
    QV_FREE(onStack);
    EXPECT_EQ(CountOf(g_out, "was not allocated by the memory manager"), 2u) << g_out;
    EXPECT_EQ(Stats().blockCount, before.blockCount);
    free(foreign); // would be a double free had the manager released it

    // Addresses inside the manager's own blocks are not blocks either.
    auto* pooled = static_cast<uint8_t*>(QV_ALLOC(64));
    auto* heap = static_cast<uint8_t*>(QV_ALLOC(5000));
    MemoryPool* pool = MemoryManager::FindPool(pooled);
    const int32_t used = pool->UsedCount();
    g_out.clear();
    QV_FREE(pooled + 8);
    QV_FREE(heap + 16);
    EXPECT_EQ(CountOf(g_out, "was not allocated by the memory manager"), 2u) << g_out;
    EXPECT_EQ(QV_REALLOC(pooled + 8, 10), nullptr);
    EXPECT_EQ(pool->UsedCount(), used);
    EXPECT_EQ(Stats().blockCount, before.blockCount + 1);
    QV_FREE(pooled);
    QV_FREE(heap);
    EXPECT_EQ(pool->UsedCount(), used - 1);
    EXPECT_EQ(Stats().blockCount, before.blockCount);

    // A header whose guards were overwritten is not trusted.
    auto* damaged = static_cast<uint8_t*>(QV_ALLOC(3000));
    uint8_t saved[4];
    memcpy(saved, damaged - 32 + 12, 4);
    memset(damaged - 32 + 12, 0, 4);
    g_out.clear();
    QV_FREE(damaged);
    EXPECT_EQ(CountOf(g_out, "are damaged"), 1u) << g_out;
    memcpy(damaged - 32 + 12, saved, 4);
    QV_FREE(damaged);
    EXPECT_EQ(Stats().blockCount, before.blockCount);
}

// ---------------------------------------------------------------------------
// Aligned blocks

TEST_F(MemoryManagerTest, AlignedBlocks)
{
    struct Case {
        uint64_t size;
        uint64_t alignment;
        bool pooled;
    };
    const Case cases[] = {
        {1, 16, true}, {100, 64, true}, {200, 256, true}, {1000, 64, false}, {5000, 4096, false}, {40, 1024, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alignment);
        const MemoryStatistics before = Stats();
        auto* p = static_cast<uint8_t*>(MemoryManager::AllocAligned(c.size, c.alignment, true));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.alignment, 0u);
        EXPECT_EQ(MemoryManager::FindPool(p) != nullptr, c.pooled);
        for (uint64_t i = 0; i < c.size; ++i) ASSERT_EQ(p[i], 0) << i;
        if (!c.pooled) {
            EXPECT_EQ(Stats().currentBytes, before.currentBytes + c.size + c.alignment - 1);
            uint32_t marker, word;
            memcpy(&marker, p - 8, 4);
            memcpy(&word, p - 4, 4);
            if (marker == 0x1234abcd) {
                ASSERT_NE(word & 0x80000000u, 0u);
                const uint8_t* h = p - (word & 0x7fffffff) - 32;
                uint32_t g1;
                memcpy(&g1, h + 12, 4);
                EXPECT_EQ(g1, 0xdeadc0deu);
            }
        }
        for (uint64_t i = 0; i < c.size; ++i) p[i] = uint8_t(i * 7);
        auto* q = static_cast<uint8_t*>(QV_REALLOC(p, c.size * 2 + 600));
        ASSERT_NE(q, nullptr);
        for (uint64_t i = 0; i < c.size; ++i) ASSERT_EQ(q[i], uint8_t(i * 7)) << i;
        QV_FREE(q);
        EXPECT_EQ(Stats().currentBytes, before.currentBytes);
    }
    EXPECT_TRUE(g_out.empty()) << g_out;
}

// ---------------------------------------------------------------------------
// Statistics and the report

TEST_F(MemoryManagerTest, StatisticsReturnAfterFreesAndPeakStays)
{
    const MemoryStatistics s0 = Stats();
    void* a = QV_ALLOC(1000);
    void* b = QV_ALLOC(70000);
    void* c = QV_ALLOC(20000);
    void* pooled = QV_ALLOC(100); // pools are not counted
    const MemoryStatistics s1 = Stats();
    EXPECT_EQ(s1.currentBytes, s0.currentBytes + 91000);
    EXPECT_EQ(s1.runningTotal, s0.runningTotal + 91000);
    EXPECT_EQ(s1.blockCount, s0.blockCount + 3);
    EXPECT_EQ(s1.sizeTotal32, s0.sizeTotal32 + 91000);
    EXPECT_GE(s1.peakBytes, s1.currentBytes);

    QV_FREE(b);
    EXPECT_EQ(Stats().currentBytes, s0.currentBytes + 21000);
    QV_FREE(a);
    QV_FREE(c);
    QV_FREE(pooled);
    const MemoryStatistics s2 = Stats();
    EXPECT_EQ(s2.currentBytes, s0.currentBytes);
    EXPECT_EQ(s2.runningTotal, s0.runningTotal);
    EXPECT_EQ(s2.blockCount, s0.blockCount);
    EXPECT_EQ(s2.sizeTotal32, s0.sizeTotal32);
    EXPECT_GE(s2.peakBytes, s1.currentBytes);
    void* later = QV_ALLOC(600);
    EXPECT_GE(Stats().peakBytes, s1.currentBytes);
    QV_FREE(later);
}

struct Figures {
    int64_t used = 0, free = 0, peak = 0;
    int calls = 0;
};
void CollectFigure(void* user, const char* name, int64_t value)
{
    auto* f = static_cast<Figures*>(user);
    ++f->calls;
    if (!strcmp(name, "totalUsed")) f->used = value;
    else if (!strcmp(name, "free")) f->free = value;
    else if (!strcmp(name, "peakUsage")) f->peak = value;
    else ADD_FAILURE() << name;
}

std::string ReportLine(const char* label, int64_t v)
{
    char line[200];
    const float mb = float(v) * (1.0f / 1024) * (1.0f / 1024);
    snprintf(line, sizeof line, "%s = %lld (0x%08llx) bytes %.2fMB\n", label, (long long)v, (unsigned long long)v,
             double(mb));
    return line;
}

TEST_F(MemoryManagerTest, ReportMatchesFiguresAndCallback)
{
    QV_FREE(QV_ALLOC(8)); // at least one free pool block
    Figures f;
    MemoryManager::DumpMemory(CollectFigure, &f, false);
    EXPECT_GT(f.free, 0);
    EXPECT_GT(f.peak, 0);
    EXPECT_EQ(f.free % 8, 0);
    std::string expected;
    if (f.used) expected += ReportLine("Total memory used", f.used);
    expected += ReportLine("Free memory", f.free);
    expected += ReportLine("Peak memory used", f.peak);
    EXPECT_EQ(g_out, expected);
    EXPECT_EQ(f.calls, f.used ? 3 : 2);

    g_out.clear();
    Figures quiet;
    MemoryManager::DumpMemory(CollectFigure, &quiet, true);
    EXPECT_TRUE(g_out.empty());
    EXPECT_GE(quiet.peak, f.peak);

    // The usage report raises the stored peak to the used figure.
    int64_t used, free, peak;
    MemoryManager_Usage(&used, &free, &peak);
    EXPECT_GE(peak, used);
    EXPECT_EQ(uint64_t(peak), Stats().peakBytes);
}

// ---------------------------------------------------------------------------
// Allocation failure

TEST_F(MemoryManagerTest, FailureIsReportedThenNullOrBadAlloc)
{
    Platform_SetErrorReporter(RecordingReporter);
    const std::string message = "Memory allocation failed: Attempting to allocate 4611686018427387904 bytes\n";

    EXPECT_EQ(QV_ALLOC(kHuge), nullptr);
    EXPECT_EQ(g_reported, message);
    EXPECT_EQ(g_reportCount, 1);
    EXPECT_NE(g_out.find("Peak memory used = "), std::string::npos) << g_out;

    void* volatile sink = nullptr;
    EXPECT_THROW(sink = ::operator new(kHuge), std::bad_alloc);
    EXPECT_THROW(sink = ::operator new[](kHuge, std::align_val_t(64)), std::bad_alloc);
    EXPECT_EQ(g_reportCount, 3);
    sink = ::operator new(kHuge, std::nothrow);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(g_reportCount, 4);

    g_reported.clear();
    EXPECT_EQ(MemoryManager::AllocArray(1ull << 33, 1ull << 33), nullptr);
    EXPECT_EQ(g_reported, "Memory allocation failed: Attempting to allocate 18446744073709551615 bytes\n");
    EXPECT_EQ(Mem_AllocOrError(-1), nullptr);
    EXPECT_EQ(MemoryManager::AllocAligned(kHuge, 64), nullptr);
    EXPECT_EQ(g_reportCount, 7);

    // A failed resize keeps the block.
    auto* p = static_cast<char*>(QV_ALLOC(100));
    strcpy(p, "kept");
    EXPECT_EQ(QV_REALLOC(p, kHuge), nullptr);
    EXPECT_STREQ(p, "kept");
    QV_FREE(p);
    EXPECT_EQ(g_reportCount, 8);

    // A chunk that cannot be made is reported with the chunk's size, after
    // the pool's lock is released (the report reads the pool).
    static constinit MemoryPool vast(1u << 30, 1u << 30, false);
    ASSERT_TRUE(MemoryManager::AddUsagePool(&vast));
    g_out.clear();
    EXPECT_EQ(vast.Alloc(false), nullptr);
    EXPECT_EQ(g_reported, "Memory allocation failed: Attempting to allocate 1152921505680588816 bytes\n");
    EXPECT_NE(g_out.find("Peak memory used = "), std::string::npos);
    EXPECT_EQ(vast.FreeCount(), 0);
}

TEST(MemoryManagerDeathTest, FailurePrintsStatisticsAndEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    // The default reporter prints on the main channel and exits with 1; the
    // channel's standard output is sent to stderr where the test can see it.
    EXPECT_EXIT(
        {
            Output::SetStdoutSink(StdoutToStderr);
            QV_ALLOC(kHuge);
        },
        ::testing::ExitedWithCode(1),
        "Peak memory used = [0-9]+ \\(0x[0-9a-f]{8,}\\) bytes [0-9]+\\.[0-9][0-9]MB\n"
        "ERROR!!! :: Memory allocation failed: Attempting to allocate 4611686018427387904 bytes\n");
}

// ---------------------------------------------------------------------------
// Stripe locks

TEST_F(MemoryManagerTest, LockBlockHoldsTheStripeOfTheAddress)
{
    EXPECT_EQ(MemoryManager::StripeOf(reinterpret_cast<void*>(0x12345678)), 2);
    EXPECT_EQ(MemoryManager::StripeOf(reinterpret_cast<void*>(0x100)), 7);

    void* p = QV_ALLOC(48);
    {
        MemoryBlockGuard g;
        MemoryManager::LockBlock(&g, p, false);
        EXPECT_EQ(g.address, p);
        EXPECT_EQ(g.stripe, -1);
        MemoryManager::UnlockBlock(&g);
    }

    MemoryBlockGuard guard;
    MemoryManager::LockBlock(&guard, p, true);
    EXPECT_EQ(guard.stripe, MemoryManager::StripeOf(p));
    std::atomic<bool> released{false};
    std::thread t([&] {
        QV_FREE(p);
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(released.load()); // waits for the stripe
    // The holder itself releases without taking the stripe again.
    void* other = QV_ALLOC(48);
    MemoryManager::Free(other, true);
    MemoryManager::UnlockBlock(&guard);
    EXPECT_EQ(guard.stripe, -1);
    t.join();
    EXPECT_TRUE(released.load());
}

// ---------------------------------------------------------------------------
// MemoryPool as other subsystems use it: own chunks, not in the chunk table.

constinit MemoryPool g_bigPool(32768, 4, false);

TEST_F(MemoryManagerTest, PrivatePoolChecksItsOwnChunks)
{
    EXPECT_EQ(g_bigPool.ChunkSize(), 16u + 5u * 32768u);
    void* blocks[4];
    for (void*& b : blocks) {
        b = g_bigPool.Alloc(true);
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 32768, 0u);
        EXPECT_EQ(MemoryManager::FindPool(b), nullptr);
        memset(b, 0x5a, 32768);
    }
    // Three blocks per chunk: the fourth came from a second chunk.
    EXPECT_EQ(g_bigPool.UsedCount(), 4);
    EXPECT_EQ(g_bigPool.FreeCount(), 2);

    void* foreign = QV_ALLOC(32768);
    EXPECT_FALSE(g_bigPool.Free(foreign));
    EXPECT_FALSE(g_bigPool.Free(static_cast<char*>(blocks[0]) + 64));
    EXPECT_EQ(g_bigPool.UsedCount(), 4);
    QV_FREE(foreign);

    for (void* b : blocks) EXPECT_TRUE(g_bigPool.Free(b));
    EXPECT_EQ(g_bigPool.UsedCount(), 0);
    EXPECT_EQ(g_bigPool.FreeCount(), 6);
    const uint64_t tally = MemoryPool::DebugFreeTally();
    g_bigPool.CheckFreeList();
    EXPECT_EQ(MemoryPool::DebugFreeTally(), tally + 6);

    // The usage report counts a registered private pool's free blocks.
    int64_t used, free0, peak;
    MemoryManager_Usage(&used, &free0, &peak);
    ASSERT_TRUE(MemoryManager::AddUsagePool(&g_bigPool));
    int64_t free1;
    MemoryManager_Usage(&used, &free1, &peak);
    EXPECT_EQ(free1 - free0, 6 * 32768);
}

TEST_F(MemoryManagerTest, UsageReportRunsAlongsideChunkMaking)
{
    // One block per chunk: every allocation makes a chunk, holding the pool's
    // lock while it takes the heap lock. The report reads the same pool.
    static constinit MemoryPool tiny(64, 2, false);
    ASSERT_TRUE(MemoryManager::AddUsagePool(&tiny));
    std::atomic<bool> done{false};
    std::thread maker([&] {
        for (int i = 0; i < 20000; ++i) tiny.Alloc(false);
        done = true;
    });
    std::thread reporter([&] {
        int64_t used, free, peak;
        while (!done.load()) MemoryManager_Usage(&used, &free, &peak);
    });
    // A lock-order fault would hang here for good; give up loudly instead.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done.load() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!done.load()) {
        fprintf(stderr, "chunk making and the usage report deadlocked\n");
        _exit(1);
    }
    maker.join();
    reporter.join();
    EXPECT_EQ(tiny.UsedCount(), 20000);
}

TEST(MemoryManagerDeathTest, CorruptFreeListStopsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    static constinit MemoryPool pool(64, 16, false, false); // free list only
    EXPECT_DEATH(
        {
            Output::SetStdoutSink(StdoutToStderr);
            void* a = pool.Alloc(false);
            pool.Free(a);
            pool.CheckFreeList();
            static char elsewhere[64];
            void* bogus = elsewhere;
            memcpy(a, &bogus, sizeof bogus); // a is the list head; point it outside
            pool.CheckFreeList();
        },
        "lies outside every chunk");
}

// ---------------------------------------------------------------------------
// Many threads at once

TEST_F(MemoryManagerTest, ThreadsAllocateAndReleaseConcurrently)
{
    struct PoolState {
        int32_t used, free;
    };
    PoolState start[MemoryManager::kPoolCount];
    for (int i = 0; i < MemoryManager::kPoolCount; ++i) {
        start[i] = {MemoryManager::GetPool(i)->UsedCount(), MemoryManager::GetPool(i)->FreeCount()};
    }
    const MemoryStatistics s0 = Stats();

    constexpr int kThreads = 8;
    constexpr int kSteps = 30000;
    std::atomic<int> corrupt{0};
    std::atomic<bool> done{false};

    auto worker = [&](int id) {
        struct Slot {
            uint8_t* p = nullptr;
            uint64_t size = 0;
            uint8_t tag = 0;
        };
        Slot slots[64];
        std::mt19937 rng(1234u + id);
        auto pickSize = [&]() -> uint64_t {
            const unsigned r = rng() % 100;
            if (r < 80) return rng() % 513;
            if (r < 85) return 16384;
            if (r < 95) return 513 + rng() % 8000;
            return 16000 + rng() % 60000;
        };
        auto fill = [](Slot& s) {
            for (uint64_t i = 0; i < s.size; ++i) s.p[i] = uint8_t(s.tag + i);
        };
        auto intact = [](const Slot& s, uint64_t n) {
            for (uint64_t i = 0; i < n; ++i) {
                if (s.p[i] != uint8_t(s.tag + i)) return false;
            }
            return true;
        };
        for (int step = 0; step < kSteps; ++step) {
            Slot& s = slots[rng() % 64];
            if (!s.p) {
                s.size = pickSize();
                s.tag = uint8_t(rng());
                s.p = static_cast<uint8_t*>(rng() % 2 ? QV_ALLOC_NOCLEAR(s.size)
                                                      : MemoryManager::AllocUnchecked(s.size, __FILE__, __LINE__, true));
                if (s.size == 0 && !s.p) continue;
                fill(s);
            } else if (rng() % 4 == 0) {
                const uint64_t size = pickSize() + 1;
                auto* q = static_cast<uint8_t*>(QV_REALLOC(s.p, size));
                if (!q) {
                    ++corrupt;
                    continue;
                }
                s.p = q;
                if (!intact(s, size < s.size ? size : s.size)) ++corrupt;
                s.size = size;
                fill(s);
            } else {
                if (!intact(s, s.size)) ++corrupt;
                if (rng() % 2) QV_FREE(s.p);
                else delete[] reinterpret_cast<char*>(s.p);
                s = Slot{};
            }
        }
        for (Slot& s : slots) {
            if (s.p && !intact(s, s.size)) ++corrupt;
            QV_FREE(s.p);
        }
    };
    std::thread checker([&] {
        while (!done.load()) {
            MemoryManager::DumpMemory(nullptr, nullptr, true);
            for (int i = 0; i < MemoryManager::kPoolCount; ++i) MemoryManager::GetPool(i)->CheckFreeList();
        }
    });
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
        for (std::thread& t : threads) t.join();
    }
    done = true;
    checker.join();

    EXPECT_EQ(corrupt.load(), 0);
    // Everything handed out came back; the only growth is the chunks made.
    uint64_t chunkBytes = 0;
    for (int i = 0; i < MemoryManager::kPoolCount; ++i) {
        MemoryPool* pool = MemoryManager::GetPool(i);
        EXPECT_EQ(pool->UsedCount(), start[i].used) << pool->GetBlockSize();
        const int64_t blocks = int64_t(pool->UsedCount()) + pool->FreeCount() - start[i].used - start[i].free;
        EXPECT_EQ(blocks % pool->BlocksPerChunk(), 0);
        chunkBytes += uint64_t(blocks / pool->BlocksPerChunk()) * pool->ChunkSize();
    }
    const MemoryStatistics s1 = Stats();
    EXPECT_EQ(s1.currentBytes - s0.currentBytes, chunkBytes);
    // The workers' caches went back with them: apart from this thread's own
    // cache, every free block is on its pool's lists.
    for (int i = 0; i < MemoryManager::kPoolCount; ++i) {
        MemoryPool* pool = MemoryManager::GetPool(i);
        EXPECT_EQ(ListedFree(pool) + MemoryManager::ThreadCachedBlocks(i), pool->FreeCount()) << pool->GetBlockSize();
    }
    EXPECT_TRUE(g_out.empty()) << g_out.substr(0, 500);
}

// ---------------------------------------------------------------------------
// Per-thread caches

TEST_F(MemoryManagerTest, BlockReleasedOnAnotherThreadJoinsThatThreadsCache)
{
    MemoryPool* pool = PoolOfSize(128);
    const int32_t used = pool->UsedCount();
    const int32_t free = pool->FreeCount();
    // Plain arrays: a vector's own buffer could come from the watched pool.
    uint8_t* blocks[10];
    for (int i = 0; i < 10; ++i) {
        blocks[i] = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(100));
        memset(blocks[i], i, 100);
    }
    EXPECT_EQ(pool->UsedCount(), used + 10);

    int32_t parked = -1;
    uint8_t* reused[10] = {};
    bool cleared = true;
    std::thread other([&] {
        for (uint8_t* b : blocks) QV_FREE(b);
        parked = MemoryManager::ThreadCachedBlocks(4);
        // This thread hands the same blocks out again, last released first.
        for (uint8_t*& b : reused) {
            b = static_cast<uint8_t*>(QV_ALLOC(128));
            for (int j = 0; j < 128; ++j) cleared = cleared && b[j] == 0;
        }
        for (uint8_t* b : reused) QV_FREE(b);
    });
    other.join();
    EXPECT_EQ(parked, 10);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(reused[i], blocks[9 - i]) << i;
    EXPECT_TRUE(cleared);
    // The thread has ended and given its cache back.
    EXPECT_EQ(pool->UsedCount(), used);
    EXPECT_EQ(pool->FreeCount(), free);
    EXPECT_EQ(ListedFree(pool) + MemoryManager::ThreadCachedBlocks(4), free);
}

TEST_F(MemoryManagerTest, ThreadExitGivesItsCacheBackToThePool)
{
    MemoryPool* pool = PoolOfSize(256);
    const int32_t used = pool->UsedCount();
    const int32_t free = pool->FreeCount();

    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    int32_t parked = 0;
    std::thread worker([&] {
        std::vector<void*> blocks;
        blocks.reserve(300);
        for (int i = 0; i < 300; ++i) blocks.push_back(QV_ALLOC_NOCLEAR(200));
        for (void* b : blocks) QV_FREE(b);
        std::unique_lock<std::mutex> lock(m);
        parked = MemoryManager::ThreadCachedBlocks(5);
        stage = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return stage == 2; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return stage == 1; });
    }
    // Alive, the worker keeps blocks parked; they count as free all the same.
    EXPECT_GT(parked, 0);
    EXPECT_EQ(pool->UsedCount(), used);
    EXPECT_EQ(pool->FreeCount(), free);
    const int32_t mine = MemoryManager::ThreadCachedBlocks(5);
    EXPECT_EQ(ListedFree(pool), free - mine - parked);
    {
        std::lock_guard<std::mutex> lock(m);
        stage = 2;
    }
    cv.notify_all();
    worker.join();
    // Gone, its blocks are back on the pool's lists.
    EXPECT_EQ(ListedFree(pool), free - mine);
    EXPECT_EQ(pool->UsedCount(), used);
    EXPECT_EQ(pool->FreeCount(), free);
}

TEST_F(MemoryManagerTest, PoolBatchMovesKeepOrderAndCounts)
{
    static constinit MemoryPool pool(64, 32, false, false); // 31 blocks a chunk, no thread cache
    MemoryBatch* spare = nullptr;
    // From a new chunk: the order Alloc would hand the blocks out in.
    void* a[8];
    ASSERT_EQ(pool.TakeBlocks(a, 8, &spare), 8u);
    const auto chunk = reinterpret_cast<uintptr_t>(pool.LatestChunk());
    const uintptr_t first = (chunk + 16 + 64) / 64 * 64;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(reinterpret_cast<uintptr_t>(a[7 - i]), first + uint64_t(30 - i) * 64);
    EXPECT_EQ(pool.UsedCount(), 8);
    EXPECT_EQ(pool.FreeCount(), 23);

    // A batch goes in whole, apart from the free list.
    auto* record = static_cast<MemoryBatch*>(calloc(1, sizeof(MemoryBatch)));
    record->count = 8;
    memcpy(record->blocks, a, sizeof a);
    pool.GiveBatch(record, &spare);
    EXPECT_EQ(spare, nullptr); // the pool had no empty record to give
    EXPECT_EQ(pool.UsedCount(), 0);
    EXPECT_EQ(pool.FreeCount(), 31);
    EXPECT_EQ(pool.BatchedCount(), 8);
    EXPECT_EQ(ListedFree(&pool), 31);

    // Asking for fewer than the batch holds, the free list serves while it
    // has blocks,
    void* b[3];
    void* c[20];
    ASSERT_EQ(pool.TakeBlocks(b, 3, &spare), 3u);
    EXPECT_EQ(b[2], reinterpret_cast<void*>(first + 22 * 64));
    for (int k = 0; k < 4; ++k) ASSERT_EQ(pool.TakeBlocks(c + 5 * k, 5, &spare), 5u);
    EXPECT_EQ(pool.BatchedCount(), 8);
    // then the top of the batch, in the order it was given.
    void* d[3];
    ASSERT_EQ(pool.TakeBlocks(d, 3, &spare), 3u);
    EXPECT_EQ(d[0], a[5]);
    EXPECT_EQ(d[1], a[6]);
    EXPECT_EQ(d[2], a[7]);
    EXPECT_EQ(pool.BatchedCount(), 5);
    // The rest of it whole: its record becomes the taker's spare.
    void* e[8];
    ASSERT_EQ(pool.TakeBlocks(e, 8, &spare), 5u);
    EXPECT_EQ(spare, record);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(e[i], a[i]);
    EXPECT_EQ(pool.BatchedCount(), 0);
    EXPECT_EQ(pool.UsedCount(), 31);
    EXPECT_EQ(pool.FreeCount(), 0);

    // A taker's old spare stays with the pool for the next giver.
    record->count = 5;
    memcpy(record->blocks, e, sizeof(void*) * 5);
    pool.GiveBatch(record, &spare);
    MemoryBatch* other = static_cast<MemoryBatch*>(calloc(1, sizeof(MemoryBatch)));
    ASSERT_EQ(pool.TakeBlocks(e, 8, &other), 5u);
    EXPECT_EQ(other, record);
    record->count = 5;
    memcpy(record->blocks, e, sizeof(void*) * 5);
    MemoryBatch* handed = nullptr;
    pool.GiveBatch(record, &handed);
    EXPECT_NE(handed, nullptr);
    EXPECT_NE(handed, record);
    free(handed);

    pool.GiveBlocks(b, 3);
    pool.GiveBlocks(c, 20);
    pool.GiveBlocks(d, 3);
    EXPECT_EQ(pool.UsedCount(), 0);
    EXPECT_EQ(pool.FreeCount(), 31);
    EXPECT_EQ(ListedFree(&pool), 31);
    // Given one by one from index 0: the last given is handed out first.
    EXPECT_EQ(pool.Alloc(false), d[2]);
}

// A thread-local object destroyed after the thread's cache was given back
// still allocates and releases, through the pools' locks.
struct LateReleaser {
    std::atomic<int>* failures = nullptr;
    ~LateReleaser()
    {
        MemoryPool* pool = PoolOfSize(64);
        const int32_t used = pool->UsedCount();
        void* p = QV_ALLOC(60);
        if (!p || MemoryManager::FindPool(p) != pool || pool->UsedCount() != used + 1) ++*failures;
        if (MemoryManager::ThreadCachedBlocks(3) != 0) ++*failures;
        QV_FREE(p);
        if (pool->UsedCount() != used) ++*failures;
        if (MemoryManager::ThreadCachedBlocks(3) != 0) ++*failures;
        done->store(true);
    }
    std::atomic<bool>* done = nullptr;
};

TEST_F(MemoryManagerTest, ReleaseAfterTheThreadsCacheIsGoneTakesTheLockedPath)
{
    MemoryPool* pool = PoolOfSize(64);
    const int32_t used = pool->UsedCount();
    std::atomic<int> failures{0};
    std::atomic<bool> ran{false};
    std::thread t([&] {
        // Constructed before the cache exists, so destroyed after it is gone.
        static thread_local LateReleaser late;
        late.failures = &failures;
        late.done = &ran;
        std::vector<void*> blocks;
        blocks.reserve(100);
        for (int i = 0; i < 100; ++i) blocks.push_back(QV_ALLOC(64));
        for (void* b : blocks) QV_FREE(b);
    });
    t.join();
    EXPECT_TRUE(ran.load());
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pool->UsedCount(), used);
    EXPECT_EQ(ListedFree(pool) + MemoryManager::ThreadCachedBlocks(3), pool->FreeCount());
}

// Producers allocate and fill blocks of every pool size and pass them to
// consumers on other threads, which hold them a while, check and release
// them; batches flow back through the pools both ways. Counts blocks whose
// contents changed and blocks handed out while still live. Every container
// is gone on return, so the pools' counts can be compared.
void PassBlocksBetweenThreads(std::atomic<int>& corrupt, std::atomic<int>& twice)
{
    constexpr int kPairs = 3;
    constexpr int kBlocks = 60000;
    struct Queue {
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::pair<uint8_t*, uint32_t>> items;
        bool closed = false;
    };
    Queue queues[kPairs];
    // Every live block, to catch a block handed out while it is still live.
    struct LiveShard {
        std::mutex m;
        std::unordered_set<void*> blocks;
    };
    LiveShard live[64];
    auto shardOf = [&](void* p) -> LiveShard& { return live[(reinterpret_cast<uintptr_t>(p) >> 3) % 64]; };
    auto producer = [&](int id) {
        std::mt19937 rng(99u + id);
        std::vector<std::pair<uint8_t*, uint32_t>> batch;
        for (int i = 0; i < kBlocks; ++i) {
            const uint32_t size = rng() % 16 == 0 ? 16384 : 1 + rng() % 512;
            auto* p = static_cast<uint8_t*>(QV_ALLOC_NOCLEAR(size));
            {
                LiveShard& shard = shardOf(p);
                std::lock_guard<std::mutex> lock(shard.m);
                if (!shard.blocks.insert(p).second) ++twice;
            }
            memset(p, uint8_t(size), size);
            batch.emplace_back(p, size);
            if (batch.size() == 100 || i == kBlocks - 1) {
                std::lock_guard<std::mutex> lock(queues[id].m);
                queues[id].items.insert(queues[id].items.end(), batch.begin(), batch.end());
                queues[id].cv.notify_one();
                batch.clear();
            }
        }
        std::lock_guard<std::mutex> lock(queues[id].m);
        queues[id].closed = true;
        queues[id].cv.notify_one();
    };
    auto consumer = [&](int id) {
        // Holds the latest blocks a while, so that a block handed out twice
        // is likely to be live twice.
        constexpr size_t kHeld = 2000;
        std::deque<std::pair<uint8_t*, uint32_t>> held;
        std::vector<std::pair<uint8_t*, uint32_t>> mine;
        auto release = [&](uint8_t* p, uint32_t size) {
            for (uint32_t i = 0; i < size; ++i) {
                if (p[i] != uint8_t(size)) {
                    ++corrupt;
                    break;
                }
            }
            {
                LiveShard& shard = shardOf(p);
                std::lock_guard<std::mutex> lock(shard.m);
                shard.blocks.erase(p);
            }
            QV_FREE(p);
        };
        for (;;) {
            {
                std::unique_lock<std::mutex> lock(queues[id].m);
                queues[id].cv.wait(lock, [&] { return !queues[id].items.empty() || queues[id].closed; });
                if (queues[id].items.empty()) break;
                mine.swap(queues[id].items);
            }
            for (auto& item : mine) {
                held.push_back(item);
                if (held.size() > kHeld) {
                    release(held.front().first, held.front().second);
                    held.pop_front();
                }
            }
            mine.clear();
        }
        for (auto& [p, size] : held) release(p, size);
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kPairs; ++i) {
        threads.emplace_back(producer, i);
        threads.emplace_back(consumer, i);
    }
    for (std::thread& t : threads) t.join();
}

TEST_F(MemoryManagerTest, BlocksPassedBetweenThreadsKeepCountsAndContents)
{
    int32_t used[MemoryManager::kPoolCount];
    for (int i = 0; i < MemoryManager::kPoolCount; ++i) used[i] = MemoryManager::GetPool(i)->UsedCount();
    std::atomic<int> corrupt{0};
    std::atomic<int> twice{0};
    PassBlocksBetweenThreads(corrupt, twice);
    EXPECT_EQ(corrupt.load(), 0);
    EXPECT_EQ(twice.load(), 0);
    for (int i = 0; i < MemoryManager::kPoolCount; ++i) {
        MemoryPool* pool = MemoryManager::GetPool(i);
        EXPECT_EQ(pool->UsedCount(), used[i]) << pool->GetBlockSize();
        EXPECT_EQ(ListedFree(pool) + MemoryManager::ThreadCachedBlocks(i), pool->FreeCount()) << pool->GetBlockSize();
        EXPECT_EQ((int64_t(pool->UsedCount()) + pool->FreeCount()) % pool->BlocksPerChunk(), 0) << pool->GetBlockSize();
        ExpectFreeBlocksDistinct(pool);
    }
    EXPECT_TRUE(g_out.empty()) << g_out.substr(0, 500);
}

// A private pool with thread caches (as the interpreter's stack pool): blocks
// taken on one thread and returned on others, threads that exit with blocks
// parked, and a thread that keeps its cache. Every block stays the pool's
// own, none is handed out twice, and the figures add up once the threads
// are quiet.
TEST_F(MemoryManagerTest, PrivatePoolCachesAcrossThreads)
{
    static constinit MemoryPool pool(4096, 8, false); // 7 blocks a chunk, 16 parked per thread at most
    constexpr int kThreads = 4;
    constexpr int kRounds = 400;
    std::mutex m;
    std::vector<void*> handed; // blocks passed between threads
    std::atomic<bool> stop{false};
    std::atomic<int> clashes{0};

    auto worker = [&](int id) {
        std::vector<void*> mine;
        for (int r = 0; r < kRounds; ++r) {
            auto* b = static_cast<uint8_t*>(pool.Alloc(r % 3 == 0));
            if (!b) continue;
            // A block handed out twice would carry another thread's stamp
            // (bytes 0-7 of a free block hold its link).
            if (b[8] != 0 && b[8] != 0x78 && b[8] != 0xee) clashes.fetch_add(1);
            memset(b, 0x10 + id, 64);
            if (r % 2) {
                std::lock_guard<std::mutex> lock(m);
                handed.push_back(b); // someone else returns it
            } else {
                mine.push_back(b);
            }
            if (mine.size() > 5) {
                memset(mine.back(), 0xee, 64);
                EXPECT_TRUE(pool.Free(mine.back()));
                mine.pop_back();
            }
            std::vector<void*> take;
            {
                std::lock_guard<std::mutex> lock(m);
                if (handed.size() > 3) {
                    take.assign(handed.begin(), handed.begin() + 2);
                    handed.erase(handed.begin(), handed.begin() + 2);
                }
            }
            for (void* t : take) {
                memset(t, 0xee, 64);
                EXPECT_TRUE(pool.Free(t));
            }
        }
        // Exits with its own blocks returned into its cache.
        for (void* b : mine) {
            memset(b, 0xee, 64);
            EXPECT_TRUE(pool.Free(b));
        }
    };
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) threads.emplace_back(worker, i);
    // The figures may be read while threads trade (exact only once quiet).
    std::thread reader([&] {
        while (!stop.load()) {
            EXPECT_GE(pool.UsedCount() + pool.FreeCount(), 0);
            std::this_thread::yield();
        }
    });
    for (std::thread& t : threads) t.join();
    stop.store(true);
    reader.join();
    EXPECT_EQ(clashes.load(), 0);

    // What is still out goes back on this thread, which keeps some parked.
    for (void* b : handed) EXPECT_TRUE(pool.Free(b));
    const int32_t total = pool.UsedCount() + pool.FreeCount();
    EXPECT_EQ(pool.UsedCount(), 0);
    EXPECT_EQ(total % 7, 0); // whole chunks
    // The free list, the batches and this thread's cache hold every block.
    const uint64_t tally = MemoryPool::DebugFreeTally();
    pool.CheckFreeList();
    EXPECT_EQ(int64_t(MemoryPool::DebugFreeTally() - tally), int64_t(total));

    // The exited threads' blocks are served again: taking every free block
    // makes no chunk.
    void* latest = pool.LatestChunk();
    std::vector<void*> all;
    for (int32_t i = 0; i < total; ++i) all.push_back(pool.Alloc(false));
    EXPECT_EQ(pool.LatestChunk(), latest);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()); // no block twice
    for (void* b : all) EXPECT_TRUE(pool.Free(b));
    EXPECT_EQ(pool.UsedCount(), 0);

    // A foreign block is still refused without the lock.
    void* foreign = QV_ALLOC(4096);
    EXPECT_FALSE(pool.Free(foreign));
    QV_FREE(foreign);
}
