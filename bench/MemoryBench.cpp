// Small-block allocation through the engine pools against the C library's
// malloc/free on the same request pattern.
#include "Platform/MemoryManager.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr int kBatch = 256;
constexpr int kRing = 1024;

// Mixed 8..512-byte requests, the same sequence for every contender.
struct Sizes {
    uint32_t v[4096];
    Sizes()
    {
        std::mt19937 rng(42);
        for (uint32_t& s : v) s = 8 + rng() % 505;
    }
};
const Sizes& RequestSizes()
{
    static const Sizes s;
    return s;
}

struct PoolPath {
    static void* Alloc(size_t n) { return MemoryManager::Alloc(n, nullptr, 0, false); }
    static void* AllocZero(size_t n) { return MemoryManager::Alloc(n, nullptr, 0, true); }
    static void Free(void* p) { MemoryManager::Free(p, false); }
};

struct MallocPath {
    static void* Alloc(size_t n) { return malloc(n); }
    static void* AllocZero(size_t n) { return calloc(1, n); }
    static void Free(void* p) { free(p); }
};

// The pool benchmarks switch the pools on at their start; the heap-block
// benchmarks below run first (registration order) with them still off, so
// that small requests are heap blocks and millions of them fit in memory.
void PoolsOn() { MemoryManager::EnablePools(); }

// Heap blocks while many are live: every heap allocation and release is an
// insert into and an erase from the manager's registry of live blocks, whose
// cost should not depend on how many blocks are live.
bool HeapBlocksAvailable(benchmark::State& state)
{
    if (!MemoryManager::PoolsEnabled()) return true;
    state.SkipWithError("needs the pools off: run the Live benchmarks alone or first");
    return false;
}

// Fills an empty registry with range(0) blocks one at a time and releases
// them in a shuffled order. Reported: mean time per allocation and per
// release, and the slowest single allocation, which shows a growth of the
// registry that stalls. The registry never shrinks, so only the first run
// in a process sees its growth: run one size per process for that figure.
void BM_LiveFill(benchmark::State& state)
{
    if (!HeapBlocksAvailable(state)) return;
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<void*> blocks(n);
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    double allocNs = 0, freeNs = 0, worstNs = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (size_t i = 0; i < n; ++i) {
            const auto a = Clock::now();
            blocks[i] = MemoryManager::Alloc(16, nullptr, 0, false);
            const double ns = std::chrono::duration<double, std::nano>(Clock::now() - a).count();
            if (ns > worstNs) worstNs = ns;
        }
        auto t1 = Clock::now();
        for (uint32_t i : order) MemoryManager::Free(blocks[i], false);
        auto t2 = Clock::now();
        allocNs += std::chrono::duration<double, std::nano>(t1 - t0).count();
        freeNs += std::chrono::duration<double, std::nano>(t2 - t1).count();
    }
    const double ops = static_cast<double>(state.iterations()) * static_cast<double>(n);
    state.counters["alloc_ns"] = allocNs / ops;
    state.counters["free_ns"] = freeNs / ops;
    state.counters["worst_alloc_us"] = worstNs / 1000.0;
}

// range(0) live heap blocks; each step releases one at a random position and
// allocates its replacement.
void BM_LiveChurn(benchmark::State& state)
{
    if (!HeapBlocksAvailable(state)) return;
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<void*> live(n);
    for (void*& p : live) p = MemoryManager::Alloc(16, nullptr, 0, false);
    std::minstd_rand rng(11);
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const size_t slot = rng() % n;
            MemoryManager::Free(live[slot], false);
            live[slot] = MemoryManager::Alloc(16, nullptr, 0, false);
        }
        benchmark::DoNotOptimize(live.data());
    }
    for (void* p : live) MemoryManager::Free(p, false);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Allocate a batch of mixed sizes, then release it.
template <class Path, bool Zero>
void BM_Batch(benchmark::State& state)
{
    PoolsOn();
    const uint32_t* sizes = RequestSizes().v;
    void* blocks[kBatch];
    uint32_t at = static_cast<uint32_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const uint32_t n = sizes[(at + i) & 4095];
            blocks[i] = Zero ? Path::AllocZero(n) : Path::Alloc(n);
            static_cast<char*>(blocks[i])[0] = 1;
        }
        benchmark::DoNotOptimize(blocks);
        for (int i = 0; i < kBatch; ++i) Path::Free(blocks[i]);
        at += kBatch;
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// A ring of live blocks; each step replaces one at a random position, so
// blocks are released in an order unrelated to allocation.
template <class Path>
void BM_Churn(benchmark::State& state)
{
    const uint32_t* sizes = RequestSizes().v;
    PoolsOn();
    void* ring[kRing];
    for (int i = 0; i < kRing; ++i) ring[i] = Path::Alloc(sizes[i]);
    std::minstd_rand rng(7 + state.thread_index());
    uint32_t at = 0;
    for (auto _ : state) {
        for (int i = 0; i < kBatch; ++i) {
            const uint32_t slot = rng() % kRing;
            Path::Free(ring[slot]);
            ring[slot] = Path::Alloc(sizes[at++ & 4095]);
            static_cast<char*>(ring[slot])[0] = 1;
        }
        benchmark::DoNotOptimize(ring);
    }
    for (void* p : ring) Path::Free(p);
    state.SetItemsProcessed(state.iterations() * kBatch);
}

// Blocks allocated on one thread and released on another: even threads
// allocate and pass the blocks through a ring to the next odd thread, which
// releases them. Both run the same number of iterations, a batch each; the
// items count every allocation and every release.
struct alignas(64) Handoff {
    static constexpr uint32_t kSlots = 4096;
    std::atomic<uint64_t> produced{0};
    alignas(64) std::atomic<uint64_t> consumed{0};
    alignas(64) void* slots[kSlots] = {};
};
Handoff g_handoff[4];

template <class Path>
void BM_Handoff(benchmark::State& state)
{
    PoolsOn();
    const uint32_t* sizes = RequestSizes().v;
    Handoff& h = g_handoff[state.thread_index() / 2];
    const bool producer = state.thread_index() % 2 == 0;
    if (state.threads() % 2) {
        state.SkipWithError("needs an even number of threads");
        return;
    }
    // Published a batch at a time, so that the ring's own traffic stays small.
    uint32_t at = static_cast<uint32_t>(state.thread_index()) * 977;
    for (auto _ : state) {
        if (producer) {
            const uint64_t n = h.produced.load(std::memory_order_relaxed);
            while (n + kBatch - h.consumed.load(std::memory_order_acquire) > Handoff::kSlots) {
            }
            for (int i = 0; i < kBatch; ++i) {
                void* p = Path::Alloc(sizes[at++ & 4095]);
                static_cast<char*>(p)[0] = 1;
                h.slots[(n + i) % Handoff::kSlots] = p;
            }
            h.produced.store(n + kBatch, std::memory_order_release);
        } else {
            const uint64_t n = h.consumed.load(std::memory_order_relaxed);
            while (h.produced.load(std::memory_order_acquire) - n < kBatch) {
            }
            for (int i = 0; i < kBatch; ++i) Path::Free(h.slots[(n + i) % Handoff::kSlots]);
            h.consumed.store(n + kBatch, std::memory_order_release);
        }
    }
    state.SetItemsProcessed(state.iterations() * kBatch);
}

BENCHMARK(BM_LiveFill)->Name("LiveFill")->Arg(4 << 20)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LiveChurn)->Name("LiveChurn")->Arg(1 << 10)->Arg(1 << 17)->Arg(1 << 20)->Arg(4 << 20);
BENCHMARK(BM_Batch<PoolPath, false>)->Name("Batch/Pool")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Batch<MallocPath, false>)->Name("Batch/Malloc")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Batch<PoolPath, true>)->Name("BatchZeroed/Pool")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Batch<MallocPath, true>)->Name("BatchZeroed/Calloc")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Churn<PoolPath>)->Name("Churn/Pool")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Churn<MallocPath>)->Name("Churn/Malloc")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Handoff<PoolPath>)->Name("Handoff/Pool")->Threads(2)->Threads(4)->UseRealTime();
BENCHMARK(BM_Handoff<MallocPath>)->Name("Handoff/Malloc")->Threads(2)->Threads(4)->UseRealTime();

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
