// Small-block allocation through the engine pools against the C library's
// malloc/free on the same request pattern.
#include "Platform/MemoryManager.h"

#include <benchmark/benchmark.h>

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

BENCHMARK(BM_Batch<PoolPath, false>)->Name("Batch/Pool")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Batch<MallocPath, false>)->Name("Batch/Malloc")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Batch<PoolPath, true>)->Name("BatchZeroed/Pool")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Batch<MallocPath, true>)->Name("BatchZeroed/Calloc")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Churn<PoolPath>)->Name("Churn/Pool")->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_Churn<MallocPath>)->Name("Churn/Malloc")->Threads(1)->Threads(4)->UseRealTime();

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
