// Faults in a large block of memory the process has not touched yet, on
// several threads. On a virtual machine the first touch of a page can cost
// microseconds apiece (the host backs the page then), far more than clearing
// it; a loader that then fills the block at random would pay that on one
// thread, inside its serial walk. The contents are kept: each page takes an
// atomic add of zero, a write that changes nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

// Blocks below this are faulted in by their first use as before.
constexpr size_t kPrefaultMinBytes = size_t(8) << 20;

inline void Memory_PrefaultOnThreads(void* block, size_t bytes)
{
    if (block == nullptr || bytes < kPrefaultMinBytes) return;
    constexpr uintptr_t kPage = 4096;
    constexpr size_t kPart = size_t(2) << 20; // a huge page: one fault each when the block has them
    auto* begin = static_cast<uint8_t*>(block);
    uint8_t* end = begin + bytes;
    const size_t parts = (bytes + kPart - 1) / kPart;
    unsigned threads = std::thread::hardware_concurrency();
    threads = std::max(1u, std::min(threads, 8u));
    auto touch = [begin, end, parts, threads](unsigned t) {
        for (size_t p = t; p < parts; p += threads) {
            uint8_t* from = begin + p * kPart;
            uint8_t* to = std::min(end, from + kPart);
            // The first byte of the part, then every page boundary inside it.
            __atomic_fetch_add(from, uint8_t(0), __ATOMIC_RELAXED);
            auto* at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(from) + kPage) & ~(kPage - 1));
            for (; at < to; at += kPage) __atomic_fetch_add(at, uint8_t(0), __ATOMIC_RELAXED);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads - 1);
    try {
        for (unsigned t = 1; t < threads; ++t) pool.emplace_back(touch, t);
    } catch (...) {
        // No thread to spare: the parts of the missing threads are touched here.
        for (unsigned t = unsigned(pool.size()) + 1; t < threads; ++t) touch(t);
    }
    touch(0);
    for (std::thread& th : pool) th.join();
}
