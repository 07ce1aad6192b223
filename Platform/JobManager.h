// The job system: short pieces of work (a function and one argument) run on
// max(1, hardware threads - 2) worker threads, started on demand and retired
// after ten idle seconds, and on a main-thread queue that the frame's pacing
// wait drains through RunMainThreadJobs.
//
// A job may name one task token that it releases when it finishes and a list
// of tokens it waits for: it stays queued, passed over by its worker, while
// any token of that list still exists. Each queue runs its jobs in submission
// order otherwise.
//
// Lock order: a worker thread's wake section, then the worker lock, then the
// token-map lock. No lock is held while a job runs.
#pragma once

#include "Platform/CHashMap.h"
#include "host/sync/Sync.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

class CThread;
class JobManager;

using JobFunction = void (*)(void* argument);

struct Job {
    int64_t id;
    JobFunction function;
    void* argument;
    int32_t releaseToken; // -1: none
    int32_t waitCount;
    int32_t* waitTokens;  // own copy, or null
};

// The idle limits. The defaults are the engine's; tests shorten them.
struct JobTimings {
    // A worker idle for longer than this retires its thread.
    int64_t idleLimitMicroseconds = 9999999;
    // Longest single sleep of an idle worker on its wake object.
    int64_t idleSleepMilliseconds = 10000;
    // Pause of a worker whose queued jobs all wait for tokens.
    int64_t pollMicroseconds = 250;
};

struct JobManagerConfig {
    // 0: the platform's count of logical processors.
    uint32_t hardwareThreads = 0;
    JobTimings timings;
};

enum JobWorkerState : int32_t {
    JOB_WORKER_IDLE = 0,     // no thread, or one that has not run yet
    JOB_WORKER_RUNNING = 1,
    JOB_WORKER_WAITING = 2,  // queue empty, asleep on the wake object
    JOB_WORKER_RETIRING = 3, // idle too long, its thread is stopping
    JOB_WORKER_STOPPED = 4,  // thread loop ended, not yet waited for
};

class JobWorker {
public:
    static constexpr int32_t kInitialCapacity = 8;

    JobWorker(JobManager* manager, int32_t index, bool threaded);
    // Stops and waits for the thread; queued jobs are freed without running.
    ~JobWorker();
    JobWorker(const JobWorker&) = delete;
    JobWorker& operator=(const JobWorker&) = delete;

    static void* operator new(std::size_t size);
    static void operator delete(void* block);

    // Queues a job; returns its id, or -1 (nothing queued) when `function` is
    // null. A release token that is not negative gains a reference; the wait
    // list is copied. Starts or wakes the worker's thread as needed.
    int64_t AddJob(JobFunction function, void* argument, int32_t releaseToken,
        const int32_t* waitTokens, int32_t waitCount);

    // One step of the worker: runs the next runnable job, or (threaded
    // workers) sleeps while the queue is empty and retires the thread once
    // idle too long.
    void Update();

    // Runs the first queued job whose wait list is clear. True when a job ran
    // or the queue was empty, false when every queued job waits.
    bool RunNextJob();

    bool Threaded() const { return m_threaded; }
    int32_t Index() const { return m_index; }
    int32_t QueuedCount() const { return m_queued.load(std::memory_order_acquire); }
    int32_t State() const { return m_state.load(std::memory_order_acquire); }
    int64_t CurrentJobId() const { return m_currentJobId.load(std::memory_order_acquire); }
    int32_t Capacity();
    int32_t HighWaterMark();
    // The worker's thread object (kept across retirements), or null.
    CThread* Thread() const { return m_thread; }
    // True while a thread started for this worker has not been waited for.
    bool HasThread();
    // Threads started for this worker so far.
    int32_t ThreadStarts();

private:
    friend class JobManager;
    friend struct JobManagerTestAccess;

    static uint64_t ThreadProc(void* thread);
    bool IsRunnable(const Job* job) const;
    void Grow();
    // Under m_lock.
    void StartThread();
    void JoinStoppedThread();
    // Under m_lock: the round-robin check of RunMainThreadJobs.
    void ReapIfStopped();

    JobManager* m_manager;
    bool m_threaded;
    CThread* m_thread = nullptr;
    bool m_threadAttached = false; // under m_lock
    int32_t m_threadStarts = 0;    // under m_lock
    Job** m_ring = nullptr;
    int32_t m_head = 0;
    int32_t m_tail = 0;
    std::atomic<int32_t> m_queued {0};
    int32_t m_capacity = 0;
    int32_t m_highWater = 0;
    int32_t m_index;
    std::atomic<int32_t> m_state {JOB_WORKER_IDLE};
    std::atomic<int64_t> m_currentJobId {-1};
    host::CriticalSection m_lock;
    int64_t m_idleSince = -1; // under m_lock
};

class JobManager {
public:
    static constexpr int32_t kMaxCandidates = 8;

    // Empty worker array, token counter 0, token map of 8 buckets.
    JobManager();
    // The engine's manager lives until the process ends; this is for the
    // managers of tests: every thread is stopped and waited for.
    ~JobManager();
    JobManager(const JobManager&) = delete;
    JobManager& operator=(const JobManager&) = delete;

    static void* operator new(std::size_t size);
    static void operator delete(void* block);

    // Creates the workers (no thread starts yet). Called once.
    void Init();
    void Init(const JobManagerConfig& config);

    // max(1, hardwareThreads - 2).
    static int32_t WorkerCountFor(uint32_t hardwareThreads);

    // Queues a job on the main-thread worker (mainThread set, or no threaded
    // workers) or on a chosen threaded worker; returns the job id or -1.
    int64_t AddJob(JobFunction function, void* argument, int32_t releaseToken = -1,
        const int32_t* waitTokens = nullptr, int32_t waitCount = 0, bool mainThread = false);

    // The threaded worker AddJob would pick now.
    int32_t ChooseWorker() const;

    int32_t CreateTaskToken();
    void AcquireTaskToken(int32_t token);
    void ReleaseTaskToken(int32_t token);
    // References held on the token, or 0 when it does not exist.
    int32_t TokenRefCount(int32_t token);
    bool TokenExists(int32_t token);
    int32_t TokenCount();

    // Main thread only: runs main-thread jobs until the queue is empty or
    // the budget is spent (at least one step when jobs are queued), joins a
    // retired worker thread in turn, and returns the budget left (never
    // negative).
    int64_t RunMainThreadJobs(int64_t budgetMicroseconds);

    int32_t WorkerCount() const { return m_workerCount; }
    JobWorker* Worker(int32_t index) const { return m_workers[index]; }
    JobWorker* MainThreadWorker() const { return m_mainWorker; }
    const JobTimings& Timings() const { return m_timings; }

private:
    friend class JobWorker;
    friend struct JobManagerTestAccess;

    JobWorker** m_workers = nullptr;
    int32_t m_workerCount = 0;
    JobWorker* m_mainWorker = nullptr;
    std::atomic<int32_t> m_nextToken {0};
    CHashMap<int32_t, int32_t, CHashInt32Policy> m_tokens;
    host::CriticalSection m_tokenLock;
    JobTimings m_timings;
};

// The engine's job manager: null until start-up creates it.
extern JobManager* g_JobManager;

// Frames run so far; the frame loop increments it once per frame. Picks the
// worker whose retired thread RunMainThreadJobs joins.
extern uint64_t g_FrameCount;

// Start-up's job-system step: creates g_JobManager and initialises it.
void JobManager_Startup();
