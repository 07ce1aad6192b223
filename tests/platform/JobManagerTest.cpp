#include "Platform/JobManager.h"

#include "Platform/ErrorHook.h"
#include "Platform/OutputChannel.h"
#include "Platform/Thread.h"
#include "host/thread/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// Reaches the state that no public path can produce: a token with a broken
// count, a token counter about to wrap, worker states for the choice rule.
struct JobManagerTestAccess {
    static void SetTokenCount(JobManager& m, int32_t token, int32_t count) { m.m_tokens.Insert(token, count); }
    static void SetNextToken(JobManager& m, int32_t next) { m.m_nextToken.store(next); }
    static void SetWorker(JobWorker& w, int32_t state, int32_t queued)
    {
        w.m_state.store(state);
        w.m_queued.store(queued);
    }
};

namespace {

std::mutex g_errorLock;
std::vector<std::string> g_errors;

void RecordError(const char* text)
{
    std::lock_guard<std::mutex> lock(g_errorLock);
    g_errors.emplace_back(text);
}

std::vector<std::string> TakeErrors()
{
    std::lock_guard<std::mutex> lock(g_errorLock);
    std::vector<std::string> out;
    out.swap(g_errors);
    return out;
}

// Deadline for conditions that only a fault would keep false.
template <typename Pred>
bool WaitUntil(Pred pred, int seconds = 30)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        host::Thread_SleepMicroseconds(50);
    }
    return true;
}

class JobManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TakeErrors();
        Platform_SetErrorReporter(RecordError);
        g_FrameCount = 0;
    }
    void TearDown() override
    {
        delete m_manager;
        Platform_SetErrorReporter(nullptr);
        g_FrameCount = 0;
    }

    JobManager& Make(uint32_t hardwareThreads, JobTimings timings = {})
    {
        m_manager = new JobManager();
        JobManagerConfig config;
        config.hardwareThreads = hardwareThreads;
        config.timings = timings;
        m_manager->Init(config);
        return *m_manager;
    }

    // Runs main-thread jobs until the predicate holds (30 s at most).
    template <typename Pred>
    bool Pump(Pred pred)
    {
        return WaitUntil([&] {
            m_manager->RunMainThreadJobs(1000);
            return pred();
        });
    }

    JobManager* m_manager = nullptr;
};

// Main-thread jobs that append their number to one list.
std::vector<int> g_order;

void Record(void* argument) { g_order.push_back(static_cast<int>(reinterpret_cast<intptr_t>(argument))); }
void* Arg(int n) { return reinterpret_cast<void*>(static_cast<intptr_t>(n)); }

std::atomic<int> g_counter {0};
void Count(void*) { ++g_counter; }

TEST_F(JobManagerTest, WorkerCountIsHardwareThreadsLessTwoAndAtLeastOne)
{
    const struct {
        uint32_t hardware;
        int32_t workers;
    } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {8, 6}, {16, 14}};
    for (const auto& c : cases)
        EXPECT_EQ(JobManager::WorkerCountFor(c.hardware), c.workers) << c.hardware;

    JobManager& m = Make(16);
    ASSERT_EQ(m.WorkerCount(), 14);
    for (int32_t i = 0; i < m.WorkerCount(); ++i) {
        JobWorker* w = m.Worker(i);
        EXPECT_EQ(w->Index(), i);
        EXPECT_TRUE(w->Threaded());
        EXPECT_EQ(w->State(), JOB_WORKER_IDLE);
        EXPECT_EQ(w->Capacity(), 8);
        EXPECT_EQ(w->QueuedCount(), 0);
        EXPECT_EQ(w->CurrentJobId(), -1);
        EXPECT_FALSE(w->HasThread()); // threads start on demand
    }
    EXPECT_EQ(m.MainThreadWorker()->Index(), -1);
    EXPECT_FALSE(m.MainThreadWorker()->Threaded());
    EXPECT_EQ(m.TokenCount(), 0);

    // The engine's limits.
    const JobTimings defaults;
    EXPECT_EQ(defaults.idleLimitMicroseconds, 9999999);
    EXPECT_EQ(defaults.idleSleepMilliseconds, 10000);
    EXPECT_EQ(defaults.pollMicroseconds, 250);
}

TEST_F(JobManagerTest, StartupCreatesTheEngineManagerFromThePlatformCount)
{
    ASSERT_EQ(g_JobManager, nullptr);
    JobManager_Startup();
    ASSERT_NE(g_JobManager, nullptr);
    m_manager = g_JobManager; // torn down by the fixture, which clears it
    EXPECT_EQ(g_JobManager->WorkerCount(), JobManager::WorkerCountFor(host::Thread_HardwareThreads()));
    JobManager_Startup(); // once only
    EXPECT_EQ(g_JobManager, m_manager);
    EXPECT_EQ(g_JobManager->RunMainThreadJobs(0), 0);
}

TEST_F(JobManagerTest, NullFunctionIsRefusedAndNothingIsQueued)
{
    JobManager& m = Make(3);
    EXPECT_EQ(m.AddJob(nullptr, nullptr), -1);
    EXPECT_EQ(m.AddJob(nullptr, nullptr, -1, nullptr, 0, true), -1);
    EXPECT_EQ(m.MainThreadWorker()->AddJob(nullptr, nullptr, -1, nullptr, 0), -1);
    EXPECT_EQ(m.Worker(0)->QueuedCount(), 0);
    EXPECT_EQ(m.MainThreadWorker()->QueuedCount(), 0);
    EXPECT_FALSE(m.Worker(0)->HasThread());

    // Ids are consecutive across workers.
    const int64_t a = m.AddJob(Count, nullptr, -1, nullptr, 0, true);
    const int64_t b = m.MainThreadWorker()->AddJob(Count, nullptr, -1, nullptr, 0);
    ASSERT_GE(a, 0);
    EXPECT_EQ(b, a + 1);
    m.RunMainThreadJobs(1000000);
}

TEST_F(JobManagerTest, RingKeepsSubmissionOrderAcrossWrapAndGrowth)
{
    JobManager& m = Make(3);
    JobWorker* w = m.MainThreadWorker();
    g_order.clear();
    for (int i = 0; i < 6; ++i)
        m.AddJob(Record, Arg(i), -1, nullptr, 0, true);
    for (int i = 0; i < 4; ++i)
        w->Update();
    EXPECT_EQ(g_order, (std::vector<int> {0, 1, 2, 3}));

    // Head at slot 4: these five wrap to the front and fill the ring to 7.
    for (int i = 6; i < 11; ++i)
        m.AddJob(Record, Arg(i), -1, nullptr, 0, true);
    EXPECT_EQ(w->QueuedCount(), 7);
    EXPECT_EQ(w->Capacity(), 8);
    // The eighth queued job doubles the ring while its tail lies before the head.
    m.AddJob(Record, Arg(11), -1, nullptr, 0, true);
    EXPECT_EQ(w->Capacity(), 16);
    EXPECT_EQ(w->HighWaterMark(), 8);
    for (int i = 12; i < 40; ++i)
        m.AddJob(Record, Arg(i), -1, nullptr, 0, true);
    EXPECT_EQ(w->Capacity(), 64);

    EXPECT_GT(m.RunMainThreadJobs(10000000), 0);
    std::vector<int> expected;
    for (int i = 0; i < 40; ++i)
        expected.push_back(i);
    EXPECT_EQ(g_order, expected);
    EXPECT_EQ(w->QueuedCount(), 0);
}

TEST_F(JobManagerTest, AJobWaitsUntilEveryTokenOfItsListIsReleased)
{
    JobManager& m = Make(3);
    g_order.clear();
    const int32_t t1 = m.CreateTaskToken();
    const int32_t t2 = m.CreateTaskToken();
    const int32_t both[] = {t1, t2};
    m.AddJob(Record, Arg(1), -1, both, 2, true);
    EXPECT_EQ(m.RunMainThreadJobs(0), 0);
    m.ReleaseTaskToken(t1);
    EXPECT_EQ(m.RunMainThreadJobs(0), 0);
    EXPECT_TRUE(g_order.empty());
    m.ReleaseTaskToken(t2);
    m.RunMainThreadJobs(0);
    EXPECT_EQ(g_order, (std::vector<int> {1}));

    // Tokens that never existed (or never can) do not hold a job back.
    const int32_t ghosts[] = {987654, -1, -7};
    m.AddJob(Record, Arg(2), -1, ghosts, 3, true);
    m.RunMainThreadJobs(0);
    EXPECT_EQ(g_order, (std::vector<int> {1, 2}));
    EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(JobManagerTest, PassedOverJobsKeepTheirOrder)
{
    JobManager& m = Make(3);
    g_order.clear();
    const int32_t t = m.CreateTaskToken();
    // 0 and 1 wait for the token, which 3 releases; 2 and 3 run first.
    m.AddJob(Record, Arg(0), -1, &t, 1, true);
    m.AddJob(Record, Arg(1), -1, &t, 1, true);
    m.AddJob(Record, Arg(2), -1, nullptr, 0, true);
    m.AddJob(Record, Arg(3), t, nullptr, 0, true);
    EXPECT_EQ(m.TokenRefCount(t), 2);
    m.ReleaseTaskToken(t);
    m.RunMainThreadJobs(0);
    EXPECT_EQ(g_order, (std::vector<int> {2}));
    m.RunMainThreadJobs(10000000);
    EXPECT_EQ(g_order, (std::vector<int> {2, 3, 0, 1}));
    EXPECT_FALSE(m.TokenExists(t));
}

TEST_F(JobManagerTest, MainThreadBudget)
{
    JobManager& m = Make(3);
    for (int i = 0; i < 3; ++i)
        m.AddJob(Count, nullptr, -1, nullptr, 0, true);
    g_counter = 0;
    // A budget of 0: one step, nothing left over.
    EXPECT_EQ(m.RunMainThreadJobs(0), 0);
    EXPECT_EQ(g_counter.load(), 1);
    EXPECT_EQ(m.MainThreadWorker()->QueuedCount(), 2);

    // Nothing queued: the whole budget comes back (less the time taken).
    m.RunMainThreadJobs(10000000);
    const int64_t left = m.RunMainThreadJobs(1000000);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 1000000);

    // Only a waiting job: the loop keeps looking until the budget is spent.
    const int32_t t = m.CreateTaskToken();
    m.AddJob(Count, nullptr, -1, &t, 1, true);
    g_counter = 0;
    EXPECT_EQ(m.RunMainThreadJobs(20000), 0);
    EXPECT_EQ(g_counter.load(), 0);
    m.ReleaseTaskToken(t);
    m.RunMainThreadJobs(0);
    EXPECT_EQ(g_counter.load(), 1);
}

TEST_F(JobManagerTest, TokenReferenceCounting)
{
    JobManager& m = Make(3);
    EXPECT_EQ(m.CreateTaskToken(), 0);
    EXPECT_EQ(m.CreateTaskToken(), 1);
    const int32_t t = m.CreateTaskToken();
    EXPECT_EQ(t, 2);
    EXPECT_EQ(m.TokenRefCount(t), 1);
    m.AcquireTaskToken(t);
    EXPECT_EQ(m.TokenRefCount(t), 2);
    m.ReleaseTaskToken(t);
    EXPECT_EQ(m.TokenRefCount(t), 1);
    m.ReleaseTaskToken(t);
    EXPECT_FALSE(m.TokenExists(t));
    EXPECT_EQ(m.TokenCount(), 2);
    EXPECT_TRUE(TakeErrors().empty());

    // Past the largest id the numbering starts again at 0.
    JobManagerTestAccess::SetNextToken(m, INT32_MAX);
    EXPECT_EQ(m.CreateTaskToken(), INT32_MAX);
    EXPECT_EQ(m.CreateTaskToken(), 0);
    EXPECT_EQ(m.CreateTaskToken(), 1);
}

TEST_F(JobManagerTest, TokenErrorsUseTheEngineTexts)
{
    JobManager& m = Make(3);
    const int32_t t = m.CreateTaskToken();
    m.ReleaseTaskToken(t);
    m.ReleaseTaskToken(t); // once more after the last reference
    m.AcquireTaskToken(77);
    JobManagerTestAccess::SetTokenCount(m, 55, 0);
    m.ReleaseTaskToken(55);
    JobManagerTestAccess::SetTokenCount(m, 56, -3);
    m.ReleaseTaskToken(56);
    EXPECT_EQ(TakeErrors(), (std::vector<std::string> {
        "JobManager::ReleaseTaskToken() - token 0 doesn't exist\n",
        "JobManager::AcquireTaskToken() - token 77 doesn't exist\n",
        "JobManager::ReleaseTaskToken() - token 55 has invalid refcount -1 - have you missed an acquire?\n",
        "JobManager::ReleaseTaskToken() - token 56 has invalid refcount -4 - have you missed an acquire?\n",
    }));
    // A broken count is reported, not repaired.
    EXPECT_EQ(m.TokenRefCount(55), 0);

    // An unknown release token does not stop the job: it is queued, runs,
    // and its release is reported in turn.
    g_counter = 0;
    EXPECT_GE(m.AddJob(Count, nullptr, 4242, nullptr, 0, true), 0);
    EXPECT_EQ(TakeErrors(), (std::vector<std::string> {"JobManager::AcquireTaskToken() - token 4242 doesn't exist\n"}));
    m.RunMainThreadJobs(0);
    EXPECT_EQ(g_counter.load(), 1);
    EXPECT_EQ(TakeErrors(), (std::vector<std::string> {"JobManager::ReleaseTaskToken() - token 4242 doesn't exist\n"}));
}

std::string ReadFile(const std::string& path)
{
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

TEST_F(JobManagerTest, FailedThreadStartIsRetriedByTheNextSubmission)
{
    JobManager& m = Make(3);
    JobWorker* w = m.Worker(0);
    g_counter = 0;

    host::Thread_FailNextCreates(1, EAGAIN);
    ASSERT_GE(m.AddJob(Count, nullptr), 0);
    EXPECT_EQ(w->State(), JOB_WORKER_IDLE);
    EXPECT_TRUE(w->HasThread());
    ASSERT_NE(w->Thread(), nullptr);
    EXPECT_EQ(w->Thread()->LastError(), static_cast<uint32_t>(EAGAIN));
    EXPECT_EQ(w->QueuedCount(), 1);
    EXPECT_EQ(g_counter.load(), 0);

    char path[] = "/tmp/qv_jobs_debugXXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    Output::SetLogFile(1, path);
    ASSERT_GE(m.AddJob(Count, nullptr), 0);
    Output::SetLogFile(1, nullptr);
    EXPECT_EQ(ReadFile(path), "Job worker thread 0 being restarted incorrectly\n");
    remove(path);

    EXPECT_TRUE(WaitUntil([&] { return g_counter.load() == 2; }));
    EXPECT_EQ(w->ThreadStarts(), 1);
}

TEST_F(JobManagerTest, IdleWorkerRetiresAndTheNextJobStartsAFreshThread)
{
    JobTimings quick;
    quick.idleLimitMicroseconds = 20000;
    quick.idleSleepMilliseconds = 5;
    JobManager& m = Make(4, quick);
    ASSERT_EQ(m.WorkerCount(), 2);
    g_counter = 0;

    // One job each: both workers start a thread.
    m.Worker(0)->AddJob(Count, nullptr, -1, nullptr, 0);
    m.Worker(1)->AddJob(Count, nullptr, -1, nullptr, 0);
    ASSERT_TRUE(WaitUntil([&] { return g_counter.load() == 2; }));
    for (int i = 0; i < 2; ++i) {
        JobWorker* w = m.Worker(i);
        ASSERT_TRUE(WaitUntil([&] { return w->State() == JOB_WORKER_STOPPED; })) << i;
        EXPECT_TRUE(w->HasThread()); // stopped, not yet joined
        EXPECT_FALSE(w->Thread()->IsRunning());
    }

    // The frame's check joins the worker whose index is the frame count
    // modulo the worker count, one per frame.
    g_FrameCount = 1;
    m.RunMainThreadJobs(0);
    EXPECT_EQ(m.Worker(1)->State(), JOB_WORKER_IDLE);
    EXPECT_FALSE(m.Worker(1)->HasThread());
    EXPECT_EQ(m.Worker(0)->State(), JOB_WORKER_STOPPED);
    g_FrameCount = 2;
    m.RunMainThreadJobs(0);
    EXPECT_EQ(m.Worker(0)->State(), JOB_WORKER_IDLE);
    EXPECT_FALSE(m.Worker(0)->HasThread());

    // New work starts a new thread on the retired worker.
    m.Worker(0)->AddJob(Count, nullptr, -1, nullptr, 0);
    EXPECT_TRUE(m.Worker(0)->HasThread());
    EXPECT_TRUE(WaitUntil([&] { return g_counter.load() == 3; }));
    EXPECT_EQ(m.Worker(0)->ThreadStarts(), 2);

    // A job submitted to a stopped worker that has not been joined yet joins
    // it and starts a fresh one.
    ASSERT_TRUE(WaitUntil([&] { return m.Worker(0)->State() == JOB_WORKER_STOPPED; }));
    m.Worker(0)->AddJob(Count, nullptr, -1, nullptr, 0);
    EXPECT_TRUE(WaitUntil([&] { return g_counter.load() == 4; }));
    EXPECT_EQ(m.Worker(0)->ThreadStarts(), 3);
}

TEST_F(JobManagerTest, WorkerChoice)
{
    JobManager& m = Make(5);
    ASSERT_EQ(m.WorkerCount(), 3);
    const struct {
        int32_t state[3];
        int32_t queued[3];
        int32_t chosen;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0}, 0},  // all equal: the first
        {{1, 1, 1}, {2, 1, 1}, 1},  // fewest queued; the earlier on a tie
        {{1, 0, 2}, {0, 0, 0}, 2},  // waiting with an empty queue: taken at once
        {{2, 1, 1}, {1, 0, 0}, 1},  // waiting but not empty counts as busy
        {{1, 2, 2}, {3, 4, 0}, 2},
    };
    for (const auto& c : cases) {
        for (int i = 0; i < 3; ++i)
            JobManagerTestAccess::SetWorker(*m.Worker(i), c.state[i], c.queued[i]);
        EXPECT_EQ(m.ChooseWorker(), c.chosen) << c.state[0] << c.state[1] << c.state[2];
    }
    for (int i = 0; i < 3; ++i)
        JobManagerTestAccess::SetWorker(*m.Worker(i), 0, 0);
}

TEST_F(JobManagerTest, MoreThanEightWorkersAreSampledAtRandom)
{
    JobManager& m = Make(16);
    ASSERT_EQ(m.WorkerCount(), 14);
    // All alike: the first candidate wins, and candidates are drawn from
    // every worker, not only the first eight.
    std::set<int32_t> chosen;
    for (int i = 0; i < 400; ++i)
        chosen.insert(m.ChooseWorker());
    EXPECT_GT(*chosen.rbegin(), 7);
    EXPECT_GT(chosen.size(), 8u);

    JobManager eight;
    JobManagerConfig config;
    config.hardwareThreads = 10;
    eight.Init(config);
    ASSERT_EQ(eight.WorkerCount(), 8);
    for (int i = 0; i < 50; ++i)
        ASSERT_EQ(eight.ChooseWorker(), 0);
}

// -- Stress: outcomes must not depend on timing. ---------------------------

struct OrderCheck {
    std::atomic<int> last[8];
    std::atomic<int> violations {0};
    std::atomic<int> done {0};
};
struct OrderedJob {
    OrderCheck* check;
    int producer;
    int seq;
};

void RunOrdered(void* argument)
{
    OrderedJob* job = static_cast<OrderedJob*>(argument);
    if (job->check->last[job->producer].exchange(job->seq) != job->seq - 1)
        ++job->check->violations;
    ++job->check->done;
}

TEST_F(JobManagerTest, OneWorkerRunsEveryProducersJobsInSubmissionOrder)
{
    JobManager& m = Make(3);
    ASSERT_EQ(m.WorkerCount(), 1);
    constexpr int kProducers = 8;
    constexpr int kJobs = 2000;
    OrderCheck check;
    for (auto& l : check.last)
        l = -1;
    std::vector<OrderedJob> jobs(kProducers * kJobs);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kJobs; ++i) {
                OrderedJob& j = jobs[p * kJobs + i];
                j = {&check, p, i};
                m.AddJob(RunOrdered, &j);
            }
        });
    }
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(WaitUntil([&] { return check.done.load() == kProducers * kJobs; }));
    EXPECT_EQ(check.violations.load(), 0);
    EXPECT_GE(m.Worker(0)->Capacity(), 16); // the ring grew under the producers
}

// A chain: K jobs release token 1; a job waiting for token 1 releases token
// 2; a last job waits for token 2. Each stage checks that the one before it
// has completely finished.
struct Chain {
    int stageA = 0;
    std::atomic<int> a {0};
    std::atomic<int> b {0};
    std::atomic<int> c {0};
};
std::atomic<int> g_chainViolations {0};
std::atomic<int> g_chainsDone {0};

void StageA(void* argument) { ++static_cast<Chain*>(argument)->a; }
void StageB(void* argument)
{
    Chain* ch = static_cast<Chain*>(argument);
    if (ch->a.load() != ch->stageA || ch->c.load() != 0)
        ++g_chainViolations;
    ++ch->b;
}
void StageC(void* argument)
{
    Chain* ch = static_cast<Chain*>(argument);
    if (ch->a.load() != ch->stageA || ch->b.load() != 1)
        ++g_chainViolations;
    ++ch->c;
    ++g_chainsDone;
}

TEST_F(JobManagerTest, ManyProducersWithTokenChains)
{
    JobManager& m = Make(6);
    constexpr int kProducers = 8;
    constexpr int kChains = 150;
    g_chainViolations = 0;
    g_chainsDone = 0;
    std::vector<Chain> chains(kProducers * kChains);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            for (int i = 0; i < kChains; ++i) {
                Chain* ch = &chains[p * kChains + i];
                ch->stageA = 1 + (i % 6);
                const int32_t t1 = m.CreateTaskToken();
                const int32_t t2 = m.CreateTaskToken();
                for (int k = 0; k < ch->stageA; ++k)
                    m.AddJob(StageA, ch, t1);
                m.AddJob(StageB, ch, t2, &t1, 1, i % 4 == 0);
                m.ReleaseTaskToken(t1);
                m.ReleaseTaskToken(t2);
                m.AddJob(StageC, ch, -1, &t2, 1, i % 3 == 0);
            }
        });
    }
    // This thread is the main thread: it runs the main-thread stages.
    const bool finished = Pump([&] { return g_chainsDone.load() == kProducers * kChains; });
    for (auto& t : producers)
        t.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(g_chainViolations.load(), 0);
    for (const Chain& ch : chains) {
        EXPECT_EQ(ch.a.load(), ch.stageA);
        EXPECT_EQ(ch.b.load(), 1);
        EXPECT_EQ(ch.c.load(), 1);
    }
    EXPECT_EQ(m.TokenCount(), 0);
    EXPECT_TRUE(TakeErrors().empty());
}

TEST_F(JobManagerTest, JobsSubmittedWhileWorkersRetireAreNeverStranded)
{
    // Workers retire as soon as they have been idle at all, so submissions
    // keep landing on workers that are deciding to retire, retiring or gone.
    JobTimings eager;
    eager.idleLimitMicroseconds = 0;
    eager.idleSleepMilliseconds = 1;
    JobManager& m = Make(4, eager);
    constexpr int kProducers = 6;
    constexpr int kJobs = 400;
    g_counter = 0;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            std::mt19937 rng(p + 1);
            for (int i = 0; i < kJobs; ++i) {
                m.AddJob(Count, nullptr);
                const int pause = static_cast<int>(rng() % 600);
                if (pause > 100)
                    host::Thread_SleepMicroseconds(pause);
            }
        });
    }
    const bool finished = Pump([&] { return g_counter.load() == kProducers * kJobs; });
    for (auto& t : producers)
        t.join();
    EXPECT_TRUE(finished) << g_counter.load() << " of " << kProducers * kJobs << " ran";
    int32_t starts = 0;
    for (int i = 0; i < m.WorkerCount(); ++i)
        starts += m.Worker(i)->ThreadStarts();
    EXPECT_GT(starts, m.WorkerCount()); // retirements did happen
}

TEST_F(JobManagerTest, ASubmissionRacingTheRetirementDecisionIsNotLost)
{
    // One worker that retires the moment it finds its queue empty, and one
    // submitter that aims each job at that moment. Nothing else would ever
    // submit to the worker again, so a job it retired away from would stay
    // queued for good.
    JobTimings eager;
    eager.idleLimitMicroseconds = 0;
    eager.idleSleepMilliseconds = 0;
    JobManager& m = Make(3, eager);
    std::mt19937 rng(7);
    g_counter = 0;
    for (int i = 1; i <= 8000; ++i) {
        m.AddJob(Count, nullptr);
        ASSERT_TRUE(Pump([&] { return g_counter.load() == i; })) << "job " << i << " stranded";
        // A busy pause of 0 to 20 us: sleeps are too coarse to aim with.
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(rng() % 20000);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
}

} // namespace
