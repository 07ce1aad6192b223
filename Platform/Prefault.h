// Faults in a large block of memory the process has not touched yet, on
// several threads. On a virtual machine the first touch of a page can cost
// microseconds apiece (the host backs the page then), far more than clearing
// it; a loader that then fills the block at random would pay that on one
// thread, inside its serial walk. The contents are kept: each part's pages
// are made present by one call, or each page takes an atomic add of zero, a
// write that changes nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "Platform/WorkerPool.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

// Makes every page of [block, block + bytes) present and writable in one
// system call, contents kept. Filling a fresh block page by page takes a
// fault per 4 KB page, and on a virtual machine each costs about twenty
// times what the call spends on that page. False where the call is not
// known (the pages are then faulted in by their first use, as before).
inline bool Memory_Populate(void* block, size_t bytes)
{
#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
    if (bytes == 0) return true;
    static const uintptr_t page = [] {
        const long size = sysconf(_SC_PAGESIZE);
        return size > 0 ? uintptr_t(size) : uintptr_t(4096);
    }();
    const auto from = reinterpret_cast<uintptr_t>(block) & ~(page - 1);
    const auto to = (reinterpret_cast<uintptr_t>(block) + bytes + page - 1) & ~(page - 1);
    return madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE) == 0;
#else
    (void)block;
    (void)bytes;
    return false;
#endif
}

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
            // Parts outside the block's huge pages (its ends) are 4 KB pages:
            // one call for all of a part's pages.
            if (Memory_Populate(from, size_t(to - from))) continue;
            // The first byte of the part, then every page boundary inside it.
            __atomic_fetch_add(from, uint8_t(0), __ATOMIC_RELAXED);
            auto* at = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(from) + kPage) & ~(kPage - 1));
            for (; at < to; at += kPage) __atomic_fetch_add(at, uint8_t(0), __ATOMIC_RELAXED);
        }
    };
    WorkerPool::Shared().Run(threads, touch);
}

// Asks for huge pages for the whole 2 MB pages inside a block of at least
// 8 MB the process has not touched yet (a mapping of its own): filling or
// reaching it at random then takes a fault and a page walk per 2 MB rather
// than per 4 KB.
inline void Memory_AdviseHugePages(void* block, size_t bytes)
{
#if defined(__linux__)
    constexpr uintptr_t kHuge = uintptr_t(2) << 20;
    if (block == nullptr || bytes < 4 * kHuge) return;
    const auto from = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
    const auto to = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHuge - 1);
    if (to > from) madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}
