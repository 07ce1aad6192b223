#include "Platform/JobManager.h"

#include "Platform/ErrorHook.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/Thread.h"
#include "Platform/Timing.h"
#include "host/thread/Thread.h"

#include <cstdlib>
#include <cstring>
#include <new>

JobManager* g_JobManager = nullptr;
uint64_t g_FrameCount = 0;

namespace {

// Job ids are process-wide; the first job is 0.
std::atomic<int64_t> s_nextJobId {0};

void* AllocObject(std::size_t size, const char* file, int line)
{
    void* block = MemoryManager::Alloc(size, file, line, true);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void FreeJob(Job* job)
{
    QV_FREE(job->waitTokens);
    QV_FREE(job);
}

} // namespace


// ---------------------------------------------------------------------------
// JobWorker

JobWorker::JobWorker(JobManager* manager, int32_t index, bool threaded)
    : m_manager(manager)
    , m_threaded(threaded)
    , m_index(index)
    , m_lock(CThread::kLockSpinCount)
{
    m_ring = static_cast<Job**>(QV_ALLOC(sizeof(Job*) * kInitialCapacity));
    m_capacity = m_ring != nullptr ? kInitialCapacity : 0;
}

JobWorker::~JobWorker()
{
    if (m_thread != nullptr) {
        m_thread->RequestStop();
        m_thread->WaitForExit();
        CThread::Destroy(m_thread);
        m_thread = nullptr;
    }
    for (int32_t n = m_queued.load(); n > 0; --n) {
        FreeJob(m_ring[m_head]);
        m_head = (m_head + 1) % m_capacity;
    }
    QV_FREE(m_ring);
}

void* JobWorker::operator new(std::size_t size) { return AllocObject(size, __FILE__, __LINE__); }
void JobWorker::operator delete(void* block) { MemoryManager::Free(block); }

int32_t JobWorker::Capacity()
{
    host::CriticalSectionGuard guard(m_lock);
    return m_capacity;
}

int32_t JobWorker::HighWaterMark()
{
    host::CriticalSectionGuard guard(m_lock);
    return m_highWater;
}

bool JobWorker::HasThread()
{
    host::CriticalSectionGuard guard(m_lock);
    return m_threadAttached;
}

int32_t JobWorker::ThreadStarts()
{
    host::CriticalSectionGuard guard(m_lock);
    return m_threadStarts;
}

// Doubles the ring. Entries that had wrapped to the front move behind the old
// end so that head..tail stays one run in queue order.
void JobWorker::Grow()
{
    const int32_t oldCapacity = m_capacity;
    const int32_t capacity = oldCapacity == 0 ? 2 : oldCapacity * 2;
    Job** ring = static_cast<Job**>(QV_REALLOC(m_ring, sizeof(Job*) * static_cast<uint64_t>(capacity)));
    if (ring == nullptr)
        return; // the checked path has reported it
    memset(ring + oldCapacity, 0, sizeof(Job*) * static_cast<size_t>(capacity - oldCapacity));
    m_ring = ring;
    m_capacity = capacity;
    if (m_tail < m_head) {
        memcpy(m_ring + oldCapacity, m_ring, sizeof(Job*) * static_cast<size_t>(m_tail));
        memset(m_ring, 0, sizeof(Job*) * static_cast<size_t>(m_tail));
        m_tail += oldCapacity;
    }
}

int64_t JobWorker::AddJob(JobFunction function, void* argument, int32_t releaseToken,
    const int32_t* waitTokens, int32_t waitCount)
{
    if (function == nullptr)
        return -1;

    // First, while nothing is allocated: the error channel may unwind.
    if (releaseToken >= 0)
        m_manager->AcquireTaskToken(releaseToken);

    Job* job = static_cast<Job*>(QV_ALLOC_NOCLEAR(sizeof(Job)));
    int32_t* waitList = nullptr;
    if (job != nullptr && waitTokens != nullptr && waitCount > 0) {
        waitList = static_cast<int32_t*>(QV_ALLOC_NOCLEAR(sizeof(int32_t) * static_cast<uint64_t>(waitCount)));
        if (waitList != nullptr) {
            memcpy(waitList, waitTokens, sizeof(int32_t) * static_cast<size_t>(waitCount));
        } else {
            // Without its wait list the job could run too early: refuse it.
            QV_FREE(job);
            job = nullptr;
        }
    }
    if (job == nullptr) {
        if (releaseToken >= 0)
            m_manager->ReleaseTaskToken(releaseToken);
        return -1;
    }
    job->id = s_nextJobId.fetch_add(1);
    job->function = function;
    job->argument = argument;
    job->releaseToken = releaseToken;
    job->waitCount = waitList != nullptr ? waitCount : 0;
    job->waitTokens = waitList;
    const int64_t id = job->id;

    CThread* toWake = nullptr;
    bool queued = false;
    {
        host::CriticalSectionGuard guard(m_lock);
        if (m_queued.load(std::memory_order_relaxed) >= m_capacity - 1)
            Grow();
        // One slot always stays free, so that head == tail means empty; a
        // ring that could not grow (reported by the allocator) refuses.
        if (m_queued.load(std::memory_order_relaxed) < m_capacity - 1) {
            m_ring[m_tail] = job;
            m_tail = (m_tail + 1) % m_capacity;
            const int32_t count = m_queued.fetch_add(1, std::memory_order_acq_rel) + 1;
            if (count > m_highWater)
                m_highWater = count;
            queued = true;

            if (m_threaded) {
                int32_t state = m_state.load(std::memory_order_acquire);
                if (state == JOB_WORKER_RETIRING || state == JOB_WORKER_STOPPED) {
                    // The thread decided to retire under this lock, after its
                    // last look at the queue: wait for it and start another.
                    JoinStoppedThread();
                    state = JOB_WORKER_IDLE;
                }
                if (state == JOB_WORKER_WAITING)
                    toWake = m_thread;
                else if (state == JOB_WORKER_IDLE)
                    StartThread();
            }
        }
    }
    if (!queued) {
        FreeJob(job);
        if (releaseToken >= 0)
            m_manager->ReleaseTaskToken(releaseToken);
        return -1;
    }

    // The worker looks at the queue inside its wake section before it
    // sleeps, and Wake takes that section: the wake-up cannot fall between.
    if (toWake != nullptr)
        toWake->Wake();
    return id;
}

void JobWorker::JoinStoppedThread()
{
    if (m_thread != nullptr)
        m_thread->WaitForExit();
    m_threadAttached = false;
    m_state.store(JOB_WORKER_IDLE, std::memory_order_release);
}

void JobWorker::StartThread()
{
    if (m_threadAttached) {
        // Only a thread that failed to start is left attached in state 0:
        // there is nothing to stop, and stopping would take its wake section
        // under the worker lock, against the lock order.
        g_DebugOutput.Output("Job worker thread %d being restarted incorrectly\n", m_index);
        m_thread->WaitForExit();
        m_threadAttached = false;
    }
    // One thread object per worker for its whole life: submitters wake it
    // outside the worker lock, so it must never be freed under them.
    if (m_thread == nullptr)
        m_thread = new CThread();
    m_threadAttached = true;
    if (m_thread->Start(&JobWorker::ThreadProc, this)) {
        ++m_threadStarts;
        m_state.store(JOB_WORKER_RUNNING, std::memory_order_release);
    }
}

void JobWorker::ReapIfStopped()
{
    if (m_state.load(std::memory_order_acquire) != JOB_WORKER_STOPPED)
        return;
    host::CriticalSectionGuard guard(m_lock);
    if (m_state.load(std::memory_order_acquire) == JOB_WORKER_STOPPED)
        JoinStoppedThread();
}

uint64_t JobWorker::ThreadProc(void* thread)
{
    CThread* self = static_cast<CThread*>(thread);
    JobWorker* worker = static_cast<JobWorker*>(self->UserData());
    while (!self->StopRequested())
        worker->Update();
    worker->m_state.store(JOB_WORKER_STOPPED, std::memory_order_release);
    return 0;
}

void JobWorker::Update()
{
    if (m_queued.load(std::memory_order_acquire) > 0) {
        m_state.store(JOB_WORKER_RUNNING, std::memory_order_release);
        if (!RunNextJob() && m_threaded)
            host::Thread_SleepMicroseconds(m_manager->m_timings.pollMicroseconds);
        return;
    }
    if (!m_threaded)
        return;

    CThread* thread = m_thread;
    thread->EnterWakeSection();
    m_lock.Enter();
    // A job queued since the look above, or a stop request: no sleep, no
    // retirement. Submitters queue under this lock, so after this check a
    // new job either finds the state below or wakes the sleep that follows.
    if (m_queued.load(std::memory_order_acquire) > 0 || thread->StopRequested()) {
        m_lock.Leave();
        thread->LeaveWakeSection();
        return;
    }
    const int64_t now = Timing_Time();
    if (m_state.load(std::memory_order_acquire) != JOB_WORKER_WAITING) {
        m_idleSince = now;
        m_state.store(JOB_WORKER_WAITING, std::memory_order_release);
    } else if (now - m_idleSince > m_manager->m_timings.idleLimitMicroseconds) {
        m_state.store(JOB_WORKER_RETIRING, std::memory_order_release);
        thread->RequestStop();
        m_lock.Leave();
        thread->LeaveWakeSection();
        return;
    }
    m_lock.Leave();
    thread->WaitForWake(m_manager->m_timings.idleSleepMilliseconds);
    thread->LeaveWakeSection();
}

bool JobWorker::IsRunnable(const Job* job) const
{
    if (job->waitCount == 0 || job->waitTokens == nullptr)
        return true;
    JobManager* manager = m_manager;
    host::CriticalSectionGuard guard(manager->m_tokenLock);
    for (int32_t i = 0; i < job->waitCount; ++i) {
        if (manager->m_tokens.Find(job->waitTokens[i]) != nullptr)
            return false;
    }
    return true;
}

bool JobWorker::RunNextJob()
{
    m_lock.Enter();
    const int32_t queued = m_queued.load(std::memory_order_relaxed);
    if (queued == 0) {
        m_lock.Leave();
        return true;
    }
    int32_t found = -1;
    for (int32_t i = 0; i < queued; ++i) {
        if (IsRunnable(m_ring[(m_head + i) % m_capacity])) {
            found = i;
            break;
        }
    }
    if (found < 0) {
        m_lock.Leave();
        return false;
    }
    // Take it out and close the gap by moving the jobs ahead of it one slot
    // back, so the jobs left behind keep their submission order.
    int32_t slot = (m_head + found) % m_capacity;
    Job* job = m_ring[slot];
    for (int32_t i = found; i > 0; --i) {
        const int32_t prev = slot == 0 ? m_capacity - 1 : slot - 1;
        m_ring[slot] = m_ring[prev];
        slot = prev;
    }
    m_ring[m_head] = nullptr;
    m_head = (m_head + 1) % m_capacity;
    m_queued.fetch_sub(1, std::memory_order_acq_rel);
    m_lock.Leave();

    m_currentJobId.store(job->id, std::memory_order_release);
    job->function(job->argument);
    m_currentJobId.store(-1, std::memory_order_release);
    // The record goes before the release, whose error report may unwind.
    const int32_t releaseToken = job->releaseToken;
    FreeJob(job);
    if (releaseToken != -1)
        m_manager->ReleaseTaskToken(releaseToken);
    return true;
}

// ---------------------------------------------------------------------------
// JobManager

JobManager::JobManager()
    : m_tokenLock(CThread::kLockSpinCount)
{
}

JobManager::~JobManager()
{
    for (int32_t i = 0; i < m_workerCount; ++i)
        delete m_workers[i];
    QV_FREE(m_workers);
    delete m_mainWorker;
    if (g_JobManager == this)
        g_JobManager = nullptr;
}

void* JobManager::operator new(std::size_t size) { return AllocObject(size, __FILE__, __LINE__); }
void JobManager::operator delete(void* block) { MemoryManager::Free(block); }

int32_t JobManager::WorkerCountFor(uint32_t hardwareThreads)
{
    return hardwareThreads > 3 ? static_cast<int32_t>(hardwareThreads - 2) : 1;
}

void JobManager::Init() { Init(JobManagerConfig {}); }

void JobManager::Init(const JobManagerConfig& config)
{
    m_timings = config.timings;
    const uint32_t hardware = config.hardwareThreads != 0 ? config.hardwareThreads : host::Thread_HardwareThreads();
    const int32_t count = WorkerCountFor(hardware);
    m_workers = static_cast<JobWorker**>(QV_ALLOC(sizeof(JobWorker*) * static_cast<uint64_t>(count)));
    if (m_workers != nullptr) {
        for (int32_t i = 0; i < count; ++i)
            m_workers[i] = new JobWorker(this, i, true);
        m_workerCount = count;
    }
    m_mainWorker = new JobWorker(this, -1, false);
    m_nextToken.store(0);
}

int32_t JobManager::ChooseWorker() const
{
    const int32_t count = m_workerCount;
    const int32_t candidates = count < kMaxCandidates ? count : kMaxCandidates;
    int32_t best = -1;
    int32_t bestQueued = 0;
    for (int32_t c = 0; c < candidates; ++c) {
        const int32_t index = count > kMaxCandidates ? rand() % count : c;
        const JobWorker* worker = m_workers[index];
        const int32_t queued = worker->QueuedCount();
        if (queued == 0 && worker->State() == JOB_WORKER_WAITING)
            return index;
        if (best < 0 || queued < bestQueued) {
            best = index;
            bestQueued = queued;
        }
    }
    return best;
}

int64_t JobManager::AddJob(JobFunction function, void* argument, int32_t releaseToken,
    const int32_t* waitTokens, int32_t waitCount, bool mainThread)
{
    JobWorker* worker = (mainThread || m_workerCount == 0) ? m_mainWorker : m_workers[ChooseWorker()];
    return worker->AddJob(function, argument, releaseToken, waitTokens, waitCount);
}

int32_t JobManager::CreateTaskToken()
{
    host::CriticalSectionGuard guard(m_tokenLock);
    const int32_t token = m_nextToken.fetch_add(1);
    // Past the largest id the numbering starts again at 0: tokens are never
    // negative.
    if (m_nextToken.load() < 0)
        m_nextToken.store(0);
    m_tokens.Insert(token, 1);
    return token;
}

void JobManager::AcquireTaskToken(int32_t token)
{
    m_tokenLock.Enter();
    int32_t* count = m_tokens.FindValue(token);
    if (count != nullptr)
        ++*count;
    m_tokenLock.Leave();
    // Reported outside the lock: the error channel may not return.
    if (count == nullptr)
        Platform_Error("JobManager::AcquireTaskToken() - token %d doesn't exist\n", token);
}

void JobManager::ReleaseTaskToken(int32_t token)
{
    m_tokenLock.Enter();
    int32_t* count = m_tokens.FindValue(token);
    if (count == nullptr) {
        m_tokenLock.Leave();
        Platform_Error("JobManager::ReleaseTaskToken() - token %d doesn't exist\n", token);
        return;
    }
    const int32_t value = *count;
    if (value == 1) {
        m_tokens.Remove(token);
    } else if (value <= 0) {
        m_tokenLock.Leave();
        Platform_Error("JobManager::ReleaseTaskToken() - token %d has invalid refcount %d - have you missed an acquire?\n",
            token, value - 1);
        return;
    } else {
        *count = value - 1;
    }
    m_tokenLock.Leave();
}

int32_t JobManager::TokenRefCount(int32_t token)
{
    host::CriticalSectionGuard guard(m_tokenLock);
    const int32_t* count = m_tokens.FindValue(token);
    return count != nullptr ? *count : 0;
}

bool JobManager::TokenExists(int32_t token)
{
    host::CriticalSectionGuard guard(m_tokenLock);
    return m_tokens.Find(token) != nullptr;
}

int32_t JobManager::TokenCount()
{
    host::CriticalSectionGuard guard(m_tokenLock);
    return m_tokens.Count();
}

int64_t JobManager::RunMainThreadJobs(int64_t budgetMicroseconds)
{
    const int64_t deadline = Timing_Time() + budgetMicroseconds;
    while (m_mainWorker->QueuedCount() > 0) {
        m_mainWorker->Update();
        if (Timing_Time() >= deadline)
            break;
    }
    if (m_workerCount > 0)
        m_workers[g_FrameCount % static_cast<uint64_t>(m_workerCount)]->ReapIfStopped();
    const int64_t left = deadline - Timing_Time();
    return left > 0 ? left : 0;
}

void JobManager_Startup()
{
    if (g_JobManager != nullptr)
        return;
    g_JobManager = new JobManager();
    g_JobManager->Init();
}
