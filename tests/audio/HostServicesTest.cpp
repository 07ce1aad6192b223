/*
 * Exercises the host services the audio library runs on: allocation, threads, mutexes, files,
 * logging and error text. The setters are given incomplete and complete tables, and the engine's
 * own functions are also called directly. One shared routine holds the thread and mutex
 * expectations and runs twice, over the default tables and then over the ones
 * Audio_InstallHostTables puts in. Installed tables outlast a test, so a test that replaces them
 * calls InstallDefaults again before it ends.
 */
#include "tests/audio/AudioTestUtil.h"

#include "Platform/MemoryManager.h"
#include "QBAL/src/HostServices.h"
#include "audio/AudioHost.h"
#include "host/thread/Thread.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace audiotest;

namespace {

// Both return null, so a real allocation made while they are installed would fail. They serve only
// as recognisable addresses to compare.
void* DummyAlloc(uint64_t) { return nullptr; }
void* DummyAligned(uint32_t, uint64_t) { return nullptr; }

} // namespace

TEST(AudioHostServices, SettersInstallDefaultsAndRefuseIncompleteTables)
{
    InstallDefaults();
    const auto before = QBAL_Allocator();
    // Only the last entry is missing. The first is set to DummyAlloc so that a setter copying
    // entries before checking them would show up in the comparison with the old table.
    QBAL_AllocatorFunctions partial {DummyAlloc, DummyAligned, nullptr};
    EXPECT_EQ(QBAL_SetAllocatorFunctions(&partial), AUDIO_NULL_POINTER);
    EXPECT_STREQ(QBAL_GetLastError(), "Required allocator function was not supplied\n");
    EXPECT_EQ(QBAL_Allocator().alloc, before.alloc) << "a refused table leaves the old one";

    // Three working entries and one null: a single gap is enough to refuse the whole table.
    QBAL_ThreadFunctions threads {QBAL_Threads().create, QBAL_Threads().join, QBAL_Threads().sleep, nullptr};
    EXPECT_EQ(QBAL_SetThreadFunctions(&threads), AUDIO_NULL_POINTER);
    EXPECT_STREQ(QBAL_GetLastError(), "Required thread function was not supplied\n");
    QBAL_MutexFunctions mutex {nullptr, nullptr, nullptr, nullptr};
    EXPECT_EQ(QBAL_SetMutexFunctions(&mutex), AUDIO_NULL_POINTER);
    EXPECT_STREQ(QBAL_GetLastError(), "Required mutex function was not supplied\n");
    QBAL_FilesystemFunctions files {};
    EXPECT_EQ(QBAL_SetFilesystemFunctions(&files), AUDIO_NULL_POINTER);
    EXPECT_STREQ(QBAL_GetLastError(), "Required filesystem function was not supplied\n");
    QBAL_LoggingFunctions log {};
    EXPECT_EQ(QBAL_SetLoggingFunction(&log), AUDIO_NULL_POINTER);
    EXPECT_STREQ(QBAL_GetLastError(), "Required logging function was not supplied\n");

    // A complete table is copied: the caller's may go away.
    {
        QBAL_AllocatorFunctions full {DummyAlloc, DummyAligned, free};
        EXPECT_EQ(QBAL_SetAllocatorFunctions(&full), AUDIO_OK);
    }
    EXPECT_EQ(QBAL_Allocator().alloc, &DummyAlloc);
    InstallDefaults();
    void* p = QBAL_Allocator().alloc(16);
    ASSERT_NE(p, nullptr);
    // Fresh memory must be zeroed; byte 15 is the last of the 16 requested.
    EXPECT_EQ(static_cast<unsigned char*>(p)[15], 0);
    QBAL_Allocator().free(p);
}

TEST(AudioHostServices, LastErrorTextIsPerThread)
{
    QBAL_SetLastError(AUDIO_FAILED, "main %d\n", 1);
    // Joined at once, so the worker has surely written before the text is read back. A buffer
    // shared by the threads would then hold the worker's text.
    std::thread([] { QBAL_SetLastError(AUDIO_FAILED, "worker\n"); }).join();
    EXPECT_STREQ(QBAL_GetLastError(), "main 1\n");
}

TEST(AudioHostServices, LogFormatsAndCutsAt1023Bytes)
{
    InstallDefaults();
    CaptureLogs();
    QBAL_Log(QBAL_LOG_INFO, "Decoding %s...\n", "x");
    // The long text arrives through a %s argument, so the limit applies to the formatted result
    // and not just to the format string.
    std::string big(2000, 'a');
    QBAL_Log(QBAL_LOG_ERROR, "%s", big.c_str());
    ASSERT_EQ(g_log.size(), 2u);
    EXPECT_EQ(g_log[0], std::make_pair(int32_t(4), std::string("Decoding x...\n")));
    EXPECT_EQ(g_log[1].second.size(), 1023u);
    InstallDefaults();
}

namespace {

// Counts entries into ReturnAtOnce. It is atomic because worker threads add to it, and each
// section resets it before starting threads.
std::atomic<int> g_ran {0};
int32_t ReturnAtOnce(void*)
{
    g_ran.fetch_add(1);
    return 7;
}

// Shared by the test and the thread that runs RunUntilStopped. It points back at the thread's
// holder, so the function can poll it. Holder and probe both live on the test's stack, so the
// thread has to be joined before either goes out of scope.
struct StopProbe {
    QBALThread* thread;
    std::atomic<bool> sawStop {false};
    std::atomic<bool> started {false};
};
int32_t RunUntilStopped(void* user)
{
    auto* p = static_cast<StopProbe*>(user);
    // Raised before the first poll, so the test can wait until the function is really running
    // before it asks for a stop.
    p->started = true;
    while (!p->thread->ShouldStop()) QBALThread::Sleep(1);
    p->sawStop = true;
    return 0;
}

// Runs against whichever tables are installed. A failed ASSERT leaves only this function, so the
// calling test still gets to restore the defaults.
void ThreadTableContract()
{
    // A thread that returns by itself is still joined and released.
    g_ran = 0;
    {
        QBALThread t;
        EXPECT_FALSE(t.ShouldStop());
        ASSERT_TRUE(t.Start(ReturnAtOnce, nullptr));
        // Gives the short function time to return. The next check then looks at a thread that has
        // finished but is not joined, which must not read as a stop request.
        QBALThread::Sleep(5);
        EXPECT_FALSE(t.ShouldStop());
        t.Join();
        EXPECT_FALSE(t.Running());
    }
    EXPECT_EQ(g_ran.load(), 1);

    // should_stop turns true once join has begun; join waits for the end.
    QBALThread t;
    StopProbe probe {&t};
    ASSERT_TRUE(t.Start(RunUntilStopped, &probe));
    while (!probe.started) QBALThread::Sleep(1);
    // The loop has no other way out, so a Join that failed to raise the stop flag would hang here
    // instead of failing a check.
    t.Join();
    EXPECT_TRUE(probe.sawStop.load());

    // Starting again swaps the new thread in and joins the old one.
    QBALThread s;
    g_ran = 0;
    ASSERT_TRUE(s.Start(ReturnAtOnce, nullptr));
    ASSERT_TRUE(s.Start(ReturnAtOnce, nullptr));
    s.Join();
    EXPECT_EQ(g_ran.load(), 2);

    // A thread that runs until its holder asks it to stop is stopped by a
    // second start too: it polls the holder, which must still answer for it.
    QBALThread r;
    StopProbe looping {&r};
    ASSERT_TRUE(r.Start(RunUntilStopped, &looping));
    while (!looping.started) QBALThread::Sleep(1);
    g_ran = 0;
    // There is no Join before this, so Start itself has to stop the looping thread and wait for
    // it. That is why sawStop can be checked straight after.
    ASSERT_TRUE(r.Start(ReturnAtOnce, nullptr));
    EXPECT_TRUE(looping.sawStop.load());
    r.Join();
    EXPECT_EQ(g_ran.load(), 1);

    // The mutex is recursive.
    QBALMutex m;
    ASSERT_TRUE(m.valid());
    m.lock();
    // The same thread locks a second time. A mutex that is not recursive would block here. Each
    // lock needs its own unlock.
    m.lock();
    m.unlock();
    m.unlock();
}

} // namespace

TEST(AudioHostServices, DefaultThreadAndMutexTables)
{
    InstallDefaults();
    ThreadTableContract();
}

TEST(AudioHostServices, EngineThreadAndMutexTables)
{
    ASSERT_EQ(Audio_InstallHostTables(), AUDIO_OK);
    ThreadTableContract();
    InstallDefaults();
}

TEST(AudioHostServices, EngineThreadStartFailureHandsBackNone)
{
    // Starts as a non-null value, so a null afterwards proves that the failed create wrote it.
    void* handle = reinterpret_cast<void*>(1);
    host::Thread_FailNextCreates(1, 11);
    Audio_HostThreadCreate(&handle, ReturnAtOnce, nullptr);
    EXPECT_EQ(handle, nullptr);
    Audio_HostThreadJoin(handle); // none: nothing to do
}

TEST(AudioHostServices, EngineAllocatorRoutesThroughTheEngineAllocator)
{
    EXPECT_EQ(Audio_HostAlloc(0), nullptr);
    auto* p = static_cast<unsigned char*>(Audio_HostAlloc(64));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
    Audio_HostFree(p);

    // Aligned blocks: a rounded result carries the marker and the offset
    // with bit 31 set, and the engine's free takes the whole block. The
    // blocks are held together: freeing each at once would hand the same
    // (perhaps already aligned) address back every time.
    bool sawMarker = false;
    unsigned char* held[16] = {};
    for (auto& a : held) {
        a = static_cast<unsigned char*>(Audio_HostAllocAligned(4096, 40));
        ASSERT_NE(a, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 4096, 0u);
        // Seen as 32-bit words, w[-1] is the four bytes just before the block and w[-2] the four
        // before those. A block that was aligned from the start may lack the marker, so the check
        // is conditional and at least one of the 16 must show it.
        const uint32_t* w = reinterpret_cast<const uint32_t*>(a);
        if (w[-2] == MemoryManager::kAlignMarker) {
            sawMarker = true;
            // The strict bounds leave offsets 1 to 4095. An offset of 16, for example, is stored
            // as 0x80000010.
            EXPECT_GT(w[-1], 0x80000000u);
            EXPECT_LT(w[-1], 0x80000000u + 4096);
        }
        memset(a, 0xAB, 40);
    }
    for (auto* a : held) Audio_HostFree(a);
    EXPECT_TRUE(sawMarker);
    EXPECT_EQ(Audio_HostAllocAligned(16, 0), nullptr);
    // Adding even 16 bytes of padding to this size wraps round to 11 in 64 bits, so the size has
    // to be refused before it is enlarged.
    EXPECT_EQ(Audio_HostAllocAligned(16, UINT64_MAX - 4), nullptr) << "refused without the fatal report";
}

TEST(AudioHostServices, EngineFileOpenCallsExactlyOneCallback)
{
    TempFolder dir("qv_audio_host");
    // The two escaped bytes are one non-ASCII letter in UTF-8, so the open has to cope with such a
    // path.
    const std::string path = dir.Path() + "n\xC3\xA4me.qvl";
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fputs("abc", f);
    fclose(f);
    // The fourth byte of data stays zero and ends the three bytes read as a string.
    struct Seen {
        int opened = 0, failed = 0;
        char data[4] = {};
    } seen;
    // Captures nothing, so it converts to a plain function pointer; its state comes in through
    // user. The callback closes the file itself before it returns.
    auto onOpened = [](void* file, void* user) -> int32_t {
        auto* s = static_cast<Seen*>(user);
        ++s->opened;
        EXPECT_EQ(Audio_HostFileRead(s->data, 1, 3, file), 3u);
        EXPECT_EQ(Audio_HostFileTell(file), 3);
        EXPECT_EQ(Audio_HostFileSeek(file, 0, 0), 0);
        EXPECT_EQ(Audio_HostFileClose(file), 0);
        return 5;
    };
    auto onFailed = [](void* user) -> int32_t {
        ++static_cast<Seen*>(user)->failed;
        return -5;
    };
    // The open returns what the chosen callback returned: 5 when opened, -5 when failed.
    EXPECT_EQ(Audio_HostFileOpen(path.c_str(), &seen, onOpened, onFailed), 5);
    EXPECT_STREQ(seen.data, "abc");
    EXPECT_EQ(Audio_HostFileOpen((dir.Path() + "missing").c_str(), &seen, onOpened, onFailed), -5);
    // Counted after both opens, so a call that ran both callbacks would leave a 2 here.
    EXPECT_EQ(seen.opened, 1);
    EXPECT_EQ(seen.failed, 1);
}
