// Runs an independent check over items 0..count-1 on several threads and
// finds the lowest-numbered item that fails, so a caller that reports "the
// first bad item" says the same thing whether the walk ran in order or not.
// Each thread owns a State (scratch storage and the failure it found); the
// check must touch nothing shared but what it only reads.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "Platform/WorkerPool.h"

// Below this many items per thread the threads cost more than they save.
constexpr int64_t kFirstFailureMinPerThread = 512;

// `check(i, state)` returns false when item i fails; the state of the thread
// that found the lowest failure is handed to `failed(i, state)` afterwards.
// Returns the lowest failing index, or -1 when every item passed.
template <class State, class Check, class Failed>
int64_t FindFirstFailure(int64_t count, Check&& check, Failed&& failed)
{
    if (count <= 0) return -1;
    unsigned threads = std::thread::hardware_concurrency();
    if (threads == 0) threads = 1;
    threads = std::min<unsigned>(threads, 8);
    const int64_t useful = count / kFirstFailureMinPerThread;
    if (useful < int64_t(threads)) threads = useful < 1 ? 1 : unsigned(useful);

    struct Worker {
        State state{};
        int64_t failedAt = -1;
    };
    std::vector<Worker> workers(threads);
    if (threads == 1) {
        for (int64_t i = 0; i < count; ++i) {
            if (!check(i, workers[0].state)) {
                failed(i, workers[0].state);
                return i;
            }
        }
        return -1;
    }

    // Items are taken in batches from a shared counter; items above a known
    // failure are passed over, the failure itself never is.
    constexpr int64_t kBatch = 64;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> lowest{INT64_MAX};
    auto run = [&](Worker& w) {
        for (;;) {
            const int64_t from = next.fetch_add(kBatch, std::memory_order_relaxed);
            if (from >= count || from > lowest.load(std::memory_order_relaxed)) return;
            const int64_t to = std::min(count, from + kBatch);
            for (int64_t i = from; i < to; ++i) {
                if (check(i, w.state)) continue;
                w.failedAt = i;
                int64_t seen = lowest.load(std::memory_order_relaxed);
                while (i < seen && !lowest.compare_exchange_weak(seen, i, std::memory_order_relaxed)) {
                }
                return;
            }
        }
    };
    WorkerPool::Shared().Run(threads, [&](unsigned t) { run(workers[t]); });

    Worker* first = nullptr;
    for (Worker& w : workers)
        if (w.failedAt >= 0 && (first == nullptr || w.failedAt < first->failedAt)) first = &w;
    if (first == nullptr) return -1;
    failed(first->failedAt, first->state);
    return first->failedAt;
}
