/*
 * Wraps pthread creation, joining and detaching around a handle whose valid flag makes a second
 * join or detach do nothing. Creation first consults two shared atomics that let tests force
 * failures.
 */
#include "host/thread/Thread.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace host {

namespace {
std::atomic<int32_t> s_failCount {0};
std::atomic<uint32_t> s_failError {0};
} // namespace

uint32_t Thread_Create(ThreadHandle* handle, ThreadEntry entry, void* argument)
{
    handle->valid = false;
    for (int32_t left = s_failCount.load(); left > 0;) {
        // A failed exchange reloads left, so racing callers each use up one failure: with a count
        // of 2 and three callers, two fail.
        if (s_failCount.compare_exchange_weak(left, left - 1))
            return s_failError.load();
    }

    pthread_attr_t attr;
    if (int err = pthread_attr_init(&attr); err != 0)
        return static_cast<uint32_t>(err);
    // Normal priority whatever the creating thread runs at: the main thread
    // may have been raised for frame pacing.
    sched_param param {};
    param.sched_priority = 0;
    // Without this the policy and priority set below are ignored and the creator's are inherited.
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    pthread_attr_setschedparam(&attr, &param);

    const int err = pthread_create(&handle->id, &attr, entry, argument);
    pthread_attr_destroy(&attr);
    if (err != 0)
        return static_cast<uint32_t>(err);
    handle->valid = true;
    return 0;
}

void* Thread_Join(ThreadHandle* handle)
{
    if (!handle->valid)
        return nullptr;
    void* result = nullptr;
    pthread_join(handle->id, &result);
    handle->valid = false;
    return result;
}

void Thread_Detach(ThreadHandle* handle)
{
    if (!handle->valid)
        return;
    pthread_detach(handle->id);
    handle->valid = false;
}

void Thread_SleepMicroseconds(int64_t microseconds)
{
    if (microseconds <= 0)
        return;
    timespec ts;
    ts.tv_sec = static_cast<time_t>(microseconds / 1000000);
    ts.tv_nsec = static_cast<long>((microseconds % 1000000) * 1000);
    // An interrupted sleep stores the time left in ts, so the loop resumes with the remainder
    // only.
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
}

uint32_t Thread_HardwareThreads()
{
    cpu_set_t set;
    // The affinity mask is asked first: a process pinned to 4 of 16 processors gets 4.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0)
            return static_cast<uint32_t>(n);
    }
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<uint32_t>(n) : 1u;
}

void Thread_FailNextCreates(int32_t count, uint32_t error)
{
    // Stored before the count, so a creator that sees the new count also reads its error.
    s_failError.store(error);
    s_failCount.store(count);
}

} // namespace host
