// Linux stand-in for the system thread interface the engine is written
// against: creation at normal priority, waiting for a thread's end, sleeping
// and the count of logical processors.
#pragma once

#include <pthread.h>
#include <cstdint>

namespace host {

// An OS thread. Valid from a successful Thread_Create until the thread has
// been waited for (Thread_Join) or let go (Thread_Detach).
struct ThreadHandle {
    pthread_t id {};
    bool valid = false;
};

using ThreadEntry = void* (*)(void* argument);

// Starts `entry(argument)` on a new thread with the default stack and normal
// scheduling priority. Returns 0, or the system error code (the handle stays
// invalid).
uint32_t Thread_Create(ThreadHandle* handle, ThreadEntry entry, void* argument);

// Waits for the thread to end, releases the handle and returns the value its
// entry returned. An invalid handle returns 0 at once.
void* Thread_Join(ThreadHandle* handle);

// Releases the handle without waiting; the thread cleans up after itself.
void Thread_Detach(ThreadHandle* handle);

// Suspends the calling thread for at least that many microseconds.
void Thread_SleepMicroseconds(int64_t microseconds);

// Number of logical processors available to the process (at least 1).
uint32_t Thread_HardwareThreads();

// Test hook: the next `count` calls of Thread_Create fail with `error`.
void Thread_FailNextCreates(int32_t count, uint32_t error);

} // namespace host
