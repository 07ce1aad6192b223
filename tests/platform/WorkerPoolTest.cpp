// The loader's worker pool: threads made once and reused phase after phase,
// slots no worker takes run on the caller, and the pool shuts down only once
// the phases under way have ended.
#include "Platform/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// Holds slots until opened; counts the slots waiting on it.
struct Gate {
    std::atomic<int> waiting{0};
    std::atomic<bool> open{false};
    void Pass()
    {
        ++waiting;
        while (!open.load()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    void AwaitWaiting(int n) const
    {
        while (waiting.load() < n) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

} // namespace

TEST(WorkerPoolTest, EverySlotRunsOnceAndTheSameThreadsServeEveryPhase)
{
    WorkerPool pool(3);
    EXPECT_EQ(pool.Workers(), 3u);
    std::mutex lock;
    std::set<std::thread::id> threads;
    const unsigned sizes[] = {1, 2, 3, 4, 7, 64, 0, 5};
    for (int round = 0; round < 40; ++round) {
        for (unsigned slots : sizes) {
            std::vector<std::atomic<int>> runs(slots);
            pool.Run(slots, [&](unsigned slot) {
                ASSERT_LT(slot, slots);
                runs[slot].fetch_add(1);
                std::lock_guard<std::mutex> hold(lock);
                threads.insert(std::this_thread::get_id());
            });
            for (unsigned s = 0; s < slots; ++s) ASSERT_EQ(runs[s].load(), 1) << "slot " << s << " of " << slots;
        }
    }
    // The caller and three workers at most: no thread is made per phase.
    EXPECT_LE(threads.size(), 4u);
    EXPECT_TRUE(threads.count(std::this_thread::get_id()));
}

TEST(WorkerPoolTest, APoolWithoutWorkersRunsEverySlotOnTheCaller)
{
    WorkerPool pool(0);
    std::vector<std::thread::id> ran;
    pool.Run(6, [&](unsigned) { ran.push_back(std::this_thread::get_id()); });
    ASSERT_EQ(ran.size(), 6u);
    for (const std::thread::id& id : ran) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST(WorkerPoolTest, SlotsNoWorkerIsFreeForRunOnTheCaller)
{
    // Both workers and another caller are held inside one phase; a second
    // phase must not wait for them.
    WorkerPool pool(2);
    Gate gate;
    std::thread busy([&] { pool.Run(3, [&](unsigned) { gate.Pass(); }); });
    gate.AwaitWaiting(3);
    std::vector<int> runs(16, 0);
    std::set<std::thread::id> ran;
    pool.Run(16, [&](unsigned slot) {
        ++runs[slot];
        ran.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(ran, std::set<std::thread::id>{std::this_thread::get_id()});
    for (int r : runs) EXPECT_EQ(r, 1);
    gate.open = true;
    busy.join();
    EXPECT_EQ(gate.waiting.load(), 3);
}

TEST(WorkerPoolTest, APhaseStartedInsideASlotRunsToTheEnd)
{
    WorkerPool pool(3);
    std::atomic<int> inner{0};
    pool.Run(4, [&](unsigned) { pool.Run(5, [&](unsigned) { ++inner; }); });
    EXPECT_EQ(inner.load(), 20);
}

TEST(WorkerPoolTest, ShutdownWaitsForThePhaseUnderWay)
{
    // The phase's caller is held in its slot while the workers are idle: the
    // pool must not go before the phase ends.
    auto pool = std::make_unique<WorkerPool>(2);
    Gate gate;
    std::atomic<int> finished{0};
    std::thread caller([&] {
        const std::thread::id self = std::this_thread::get_id();
        // Again until the caller has taken a slot (the workers may take all).
        for (bool held = false; !held;) {
            finished = 0;
            pool->Run(4, [&](unsigned) {
                if (std::this_thread::get_id() == self && !held) {
                    held = true;
                    gate.Pass();
                }
                ++finished;
            });
        }
    });
    gate.AwaitWaiting(1);
    while (finished.load() < 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
    std::atomic<bool> destroyed{false};
    std::thread closer([&] {
        pool.reset();
        destroyed = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(destroyed.load()) << "the pool went while a phase was under way";
    gate.open = true;
    caller.join();
    closer.join();
    EXPECT_TRUE(destroyed.load());
    EXPECT_EQ(finished.load(), 4);
}

TEST(WorkerPoolTest, AFailingSlotOnTheCallerEndsThePhaseAfterTheWorkersLeaveIt)
{
    WorkerPool pool(3);
    const std::thread::id caller = std::this_thread::get_id();
    std::atomic<int> inside{0};
    std::atomic<int> ran{0};
    bool threw = false;
    // Again if the workers took every slot before the caller could.
    for (int attempt = 0; attempt < 50 && !threw; ++attempt) try {
        ran = 0;
        pool.Run(8, [&](unsigned) {
            ++inside;
            ++ran;
            if (std::this_thread::get_id() == caller) {
                // Thrown once a worker is inside (or after a while without one).
                for (int wait = 0; wait < 2000 && inside.load() < 2; ++wait)
                    std::this_thread::sleep_for(std::chrono::microseconds(100));
                --inside;
                throw std::runtime_error("refused");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            --inside;
        });
    } catch (const std::runtime_error&) {
        threw = true;
        EXPECT_EQ(inside.load(), 0) << "a worker was still in the phase";
    }
    EXPECT_TRUE(threw);
    EXPECT_GE(ran.load(), 1);
    // The pool serves the next phase whole.
    std::atomic<int> next{0};
    pool.Run(8, [&](unsigned) { ++next; });
    EXPECT_EQ(next.load(), 8);
}

TEST(WorkerPoolTest, AForkedChildRunsThePhasesOfTheSharedPoolWithoutItsWorkers)
{
    WorkerPool& pool = WorkerPool::Shared();
    std::atomic<int> before{0};
    pool.Run(16, [&](unsigned) { ++before; });
    ASSERT_EQ(before.load(), 16);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The workers were not copied: every slot runs here.
        std::atomic<int> runs{0};
        pool.Run(16, [&](unsigned) { ++runs; });
        _exit(runs.load() == 16 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
