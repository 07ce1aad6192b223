// The engine's thread object. Every thread the engine starts is a CThread: it
// carries a stop request, which the thread function polls, and a wake object
// on which the thread can sleep until another thread wakes it.
//
// Waking never queues: Wake only rouses a thread that is asleep on the wake
// object at that moment. A thread that sleeps until some condition holds
// therefore checks the condition inside the wake section (EnterWakeSection)
// and sleeps there (WaitForWake); whoever makes the condition true and then
// calls Wake cannot slip between the check and the sleep.
#pragma once

#include "host/sync/Sync.h"
#include "host/thread/Thread.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CThread {
public:
    using Function = uint64_t (*)(void* argument);

    // Windows spin count 0x80000400 without its "preallocate" high bit, which
    // has no meaning here; only the 0x400 spins remain.
    static constexpr uint32_t kLockSpinCount = 0x80000400u & 0x00FFFFFFu;

    CThread();
    // Does not wait for the thread: call WaitForExit first. A thread never
    // waited for is let go (it must not touch the object any more).
    ~CThread();
    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    static void* operator new(std::size_t size);
    static void operator delete(void* block);

    // Runs `function` on a new thread. The function receives this object
    // (the default) or, with pass-self cleared, `userData`. The stop request
    // is cleared first, so a thread that has been waited for may be started
    // again. Fails, recording the system error, when the thread cannot be
    // created or when an earlier thread has not been waited for.
    bool Start(Function function, void* userData);

    // Asks the thread to stop and wakes it if it sleeps on the wake object.
    // Never waits.
    void RequestStop();
    bool StopRequested();

    // Wakes the thread when it is asleep on the wake object.
    void Wake();

    // The wake section (recursive). WaitForWake must be called inside it,
    // entered exactly once by the sleeping thread: it sleeps at most
    // timeoutMs milliseconds (negative: no limit) unless a stop has been
    // requested, and returns false when it did not sleep or timed out.
    void EnterWakeSection();
    void LeaveWakeSection();
    bool WaitForWake(int64_t timeoutMs);
    // EnterWakeSection, WaitForWake, LeaveWakeSection.
    bool Sleep(int64_t timeoutMs);

    // Waits for the thread to end and releases the OS handle; returns the
    // function's result (0 when no thread was started or it was already
    // waited for).
    uint64_t WaitForExit();

    // Closes the handle, deletes the locks and frees the object, without
    // waiting for the thread.
    static void Destroy(CThread* thread);

    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }
    // True from a successful Start until WaitForExit.
    bool HasHandle() const { return m_handle.valid; }
    uint32_t LastError() const { return m_lastError; }
    void* UserData() const { return m_userData; }
    bool PassSelf() const { return m_passSelf; }
    void SetPassSelf(bool passSelf) { m_passSelf = passSelf; }
    // Threads inside (or entering) the wake section.
    int32_t WakeWaiters() const { return m_wakeWaiters.load(std::memory_order_relaxed); }

private:
    static void* ThreadProc(void* self);

    host::ThreadHandle m_handle;
    uint32_t m_lastError = 0;
    bool m_stopRequested = false; // under m_stopLock
    std::atomic<bool> m_running {false};
    bool m_passSelf = true;
    void* m_userData = nullptr;
    Function m_function = nullptr;
    host::CriticalSection m_stopLock {kLockSpinCount};
    bool m_waiting = false; // under m_wakeLock

    // The wake object. It lives as long as the CThread, so it exists before
    // the thread can sleep on it and after the thread has gone.
    host::CriticalSection m_wakeLock;
    host::ConditionVariable m_wakeCondition;
    std::atomic<int32_t> m_wakeWaiters {0};
};
