#include "Platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

namespace {

// Spins (yielding) until the predicate holds; false after about 30 s, which
// only a lost wake-up or a dead thread would take.
template <typename Pred>
bool WaitUntil(Pred pred)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::yield();
    }
    return true;
}

struct Gate {
    std::atomic<bool> open {false};
    std::atomic<bool> entered {false};
    void* received = nullptr;
};

uint64_t GatedFunction(void* argument)
{
    CThread* self = static_cast<CThread*>(argument);
    Gate* gate = static_cast<Gate*>(self->UserData());
    gate->received = argument;
    gate->entered = true;
    while (!gate->open)
        std::this_thread::yield();
    return 0x1234567890ull;
}

uint64_t ReturnUserData(void* argument)
{
    *static_cast<void**>(argument) = argument;
    return 7;
}

TEST(ThreadTest, StartRunsTheFunctionWithItselfAndReportsTheResult)
{
    CThread* thread = new CThread();
    EXPECT_TRUE(thread->PassSelf());
    EXPECT_FALSE(thread->HasHandle());
    EXPECT_FALSE(thread->IsRunning());

    Gate gate;
    ASSERT_TRUE(thread->Start(GatedFunction, &gate));
    EXPECT_TRUE(thread->HasHandle());
    ASSERT_TRUE(WaitUntil([&] { return gate.entered.load(); }));
    EXPECT_TRUE(thread->IsRunning()); // still inside the function
    EXPECT_EQ(gate.received, thread);
    gate.open = true;

    EXPECT_EQ(thread->WaitForExit(), 0x1234567890ull);
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_FALSE(thread->HasHandle());
    EXPECT_EQ(thread->WaitForExit(), 0u); // nothing left to wait for
    CThread::Destroy(thread);
}

TEST(ThreadTest, WithoutPassSelfTheFunctionReceivesTheUserData)
{
    CThread* thread = new CThread();
    thread->SetPassSelf(false);
    void* slot = nullptr;
    ASSERT_TRUE(thread->Start(ReturnUserData, &slot));
    EXPECT_EQ(thread->WaitForExit(), 7u);
    EXPECT_EQ(slot, &slot);
    CThread::Destroy(thread);
}

TEST(ThreadTest, FailedStartRecordsTheErrorAndLeavesTheThreadStartable)
{
    CThread* thread = new CThread();
    host::Thread_FailNextCreates(1, EAGAIN);
    void* slot = nullptr;
    thread->SetPassSelf(false);
    EXPECT_FALSE(thread->Start(ReturnUserData, &slot));
    EXPECT_EQ(thread->LastError(), static_cast<uint32_t>(EAGAIN));
    EXPECT_FALSE(thread->IsRunning());
    EXPECT_FALSE(thread->HasHandle());
    EXPECT_EQ(slot, nullptr);

    ASSERT_TRUE(thread->Start(ReturnUserData, &slot));
    // A second start before the first thread has been waited for is refused.
    EXPECT_FALSE(thread->Start(ReturnUserData, &slot));
    EXPECT_EQ(thread->LastError(), static_cast<uint32_t>(EBUSY));
    EXPECT_EQ(thread->WaitForExit(), 7u);
    EXPECT_EQ(slot, &slot);
    CThread::Destroy(thread);
}

// Sleeps on the wake object until stopped; counts the sleeps that ran into
// their 10-second limit, which only a missed wake-up lets happen.
std::atomic<int> g_timeouts {0};

uint64_t SleepUntilStopped(void* argument)
{
    CThread* self = static_cast<CThread*>(argument);
    while (!self->StopRequested()) {
        self->EnterWakeSection();
        const auto start = std::chrono::steady_clock::now();
        if (!self->WaitForWake(10000) && std::chrono::steady_clock::now() - start > std::chrono::seconds(9))
            ++g_timeouts;
        self->LeaveWakeSection();
    }
    return 3;
}

TEST(ThreadTest, RequestStopWakesASleepingThreadEvenWhenItIsJustFallingAsleep)
{
    // Stop requests land at every point of the thread's life: before it has
    // run, while it goes to sleep, while it sleeps. None may be missed, or
    // the thread would sleep through its 10-second limit.
    g_timeouts = 0;
    for (int round = 0; round < 200; ++round) {
        CThread* thread = new CThread();
        ASSERT_TRUE(thread->Start(SleepUntilStopped, nullptr));
        if (round % 3 == 1)
            std::this_thread::yield();
        else if (round % 3 == 2)
            host::Thread_SleepMicroseconds(round % 50);
        thread->RequestStop(); // returns without waiting
        EXPECT_TRUE(thread->StopRequested());
        EXPECT_EQ(thread->WaitForExit(), 3u);
        CThread::Destroy(thread);
    }
    EXPECT_EQ(g_timeouts.load(), 0);
}

struct PingPong {
    CThread* thread = nullptr;
    std::atomic<int> pending {0};
    std::atomic<int> handled {0};
    std::atomic<int> timeouts {0};
};

// Handles `pending` requests; sleeps only after finding none inside the wake
// section, where a waker cannot slip between the look and the sleep.
uint64_t Consumer(void* argument)
{
    CThread* self = static_cast<CThread*>(argument);
    PingPong* pp = static_cast<PingPong*>(self->UserData());
    while (!self->StopRequested()) {
        self->EnterWakeSection();
        if (pp->pending.load() == 0 && !self->WaitForWake(10000) && !self->StopRequested())
            ++pp->timeouts;
        self->LeaveWakeSection();
        while (pp->pending.load() > 0) {
            --pp->pending;
            ++pp->handled;
        }
    }
    return 0;
}

TEST(ThreadTest, WakeRousesTheSleeperWithoutLosingAWakeUp)
{
    PingPong pp;
    CThread* thread = new CThread();
    pp.thread = thread;
    // Waking a thread that sleeps nowhere does nothing.
    thread->Wake();
    ASSERT_TRUE(thread->Start(Consumer, &pp));

    constexpr int kRounds = 2000;
    for (int i = 1; i <= kRounds; ++i) {
        ++pp.pending;
        thread->Wake();
        ASSERT_TRUE(WaitUntil([&] { return pp.handled.load() == i; })) << "round " << i;
    }
    thread->RequestStop();
    thread->WaitForExit();
    EXPECT_EQ(pp.timeouts.load(), 0);
    EXPECT_EQ(thread->WakeWaiters(), 0);
    CThread::Destroy(thread);
}

TEST(ThreadTest, SleepReturnsAtItsTimeLimitOrAtOnceWhenStopIsRequested)
{
    CThread thread;
    EXPECT_FALSE(thread.Sleep(1)); // nobody wakes it: the limit ends the sleep
    thread.RequestStop();
    EXPECT_FALSE(thread.Sleep(-1)); // would never return if it slept
    EXPECT_EQ(thread.WakeWaiters(), 0);
}

} // namespace
