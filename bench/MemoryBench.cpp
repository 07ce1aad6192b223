// Small-block allocation through the engine pools against the C library's
// malloc/free on the same request pattern.
#include "Platform/MemoryManager.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <random>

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

// Allocate a batch of mixed sizes, then release it.
template <class Path, bool Zero>
void BM_Batch(benchmark::State& state)
{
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
    // As the runner's start-up does.
    MemoryManager::EnablePools();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
