/*
 * Lends engine services to the audio library, which reaches them through the function tables that
 * Audio_InstallHostTables hands over. That call also notes its own thread, and the log hook
 * compares later callers with it to choose between a script warning and debug output, so it
 * belongs on the main thread. Mutexes and threads travel through the library as untyped handles
 * that only the matching functions here can interpret. A new thread gets its function and argument
 * through a small heap record whose ownership passes to the thread once it has started.
 */
#include "audio/AudioHost.h"

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "Platform/Thread.h"
#include "host/sync/Sync.h"
#include "vm/Error.h"

#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <new>
#include <pthread.h>
#include <thread>

namespace {

// A pthread_t has no value reserved for "none", so a separate flag says whether the id is set. The
// id is stored before the flag and read after it, so a reader that sees the flag also sees the id.
std::atomic<pthread_t> g_mainThread {};
std::atomic<bool> g_mainKnown {false};

// Packs a function and its argument into the single pointer a thread entry receives. The entry
// frees it; if the thread fails to start, the creator does.
struct AudioHostThreadStart {
    int32_t (*function)(void*);
    void* user;
};

void DumpLine(void*, const char* name, int64_t value) { g_DebugOutput.Output("%s: %lld\n", name, (long long)value); }

void FatalMemory(uint64_t size)
{
    MemoryManager::DumpMemory(DumpLine, nullptr, false);
    // The text is built on the stack, since the heap has just refused a request.
    char text[1024];
    snprintf(text, sizeof text, "Memory allocation failed: Attempting to allocate %llu bytes\n",
             static_cast<unsigned long long>(size));
    VM_Error("%s", text);
}

uint64_t Audio_HostThreadEntry(void* record)
{
    auto* start = static_cast<AudioHostThreadStart*>(record);
    // Both fields are copied out before the record is freed, because the function may run for as
    // long as the thread lives.
    int32_t (*function)(void*) = start->function;
    void* user = start->user;
    MemoryManager::Free(start);
    return static_cast<uint64_t>(function(user));
}

} // namespace

void* Audio_HostAlloc(uint64_t size)
{
    if (size == 0) return nullptr;
    void* p = MemoryManager::AllocUnchecked(size, __FILE__, __LINE__, true);
    // If the error call returns, the caller still gets null.
    if (!p) FatalMemory(size);
    return p;
}

void* Audio_HostAllocAligned(uint32_t alignment, uint64_t size)
{
    // A power of two shares no bits with the number below it: 16 & 15 is 0, while 24 & 23 is 16
    // and is refused. Zero would pass that test, so it has its own.
    if (size == 0 || alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    // This hook reports nothing: a size the allocator would refuse (and
    // report as fatal) is answered with null here.
    if (size > uint64_t(PTRDIFF_MAX) - MemoryManager::kHeaderSize - alignment) return nullptr;
    // The engine allocator rounds and marks the block itself (0x1234abcd at
    // result - 8, the offset with bit 31 set at result - 4), so that its
    // free recognises it; nothing is reported on failure.
    return MemoryManager::AllocAligned(size, alignment, false);
}

void Audio_HostFree(void* block)
{
    if (block) MemoryManager::Free(block);
}

// Paths are UTF-8 already on this platform: opened as given, without the
// engine's sandbox (stream names are resolved before they reach the library).
int32_t Audio_HostFileOpen(const char* path, void* user, int32_t (*onOpened)(void*, void*), int32_t (*onFailed)(void*))
{
    // Exactly one of the two callbacks runs, and its return value becomes the result of the open.
    // On success the callback receives the open file, which is closed later through
    // Audio_HostFileClose.
    FILE* f = path ? fopen(path, "rb") : nullptr;
    return f ? onOpened(f, user) : onFailed(user);
}
int Audio_HostFileClose(void* file) { return fclose(static_cast<FILE*>(file)); }
size_t Audio_HostFileRead(void* b, size_t s, size_t n, void* f) { return fread(b, s, n, static_cast<FILE*>(f)); }
int Audio_HostFileSeek(void* f, int64_t o, int origin) { return fseeko(static_cast<FILE*>(f), o, origin); }
long Audio_HostFileTell(void* f) { return ftell(static_cast<FILE*>(f)); }

void Audio_HostLog(int32_t level, const char* text)
{
    if (!text) return;
    // Script warnings read the interpreter's state: only the main thread may
    // raise them. Warnings of the audio threads go to the debug output.
    const bool onMain = g_mainKnown.load() && pthread_equal(pthread_self(), g_mainThread.load());
    // The text goes in as an argument of "%s", so percent signs in a library message are not taken
    // as format codes.
    if ((level == 2 || level == 3) && onMain) VM_Warning("%s", text);
    else g_DebugOutput.Output("%s", text);
}

// The handle is a small block holding a pointer to the critical section, so locking, unlocking and
// destroying all go through two levels. If the section cannot be made, the block is freed again
// and null is returned.
void* Audio_HostMutexCreate()
{
    auto** handle = static_cast<host::CriticalSection**>(MemoryManager::AllocUnchecked(sizeof(void*), __FILE__, __LINE__, true));
    if (!handle) {
        FatalMemory(sizeof(void*));
        return nullptr;
    }
    *handle = new (std::nothrow) host::CriticalSection(CThread::kLockSpinCount);
    if (!*handle) {
        MemoryManager::Free(handle);
        return nullptr;
    }
    return handle;
}

void Audio_HostMutexDestroy(void* h)
{
    if (!h) return;
    auto** handle = static_cast<host::CriticalSection**>(h);
    delete *handle;
    MemoryManager::Free(handle);
}
void Audio_HostMutexLock(void* h) { (*static_cast<host::CriticalSection**>(h))->Enter(); }
void Audio_HostMutexUnlock(void* h) { (*static_cast<host::CriticalSection**>(h))->Leave(); }

// The out handle is null until the thread runs, so both failure paths leave a null that joining
// and the stop test accept.
void Audio_HostThreadCreate(void** out, int32_t (*function)(void*), void* user)
{
    *out = nullptr;
    auto* start = static_cast<AudioHostThreadStart*>(
        MemoryManager::AllocUnchecked(sizeof(AudioHostThreadStart), __FILE__, __LINE__, true));
    if (!start) return FatalMemory(sizeof(AudioHostThreadStart));
    start->function = function;
    start->user = user;
    CThread* thread = new CThread();
    thread->SetPassSelf(false);
    // After a successful start the record belongs to the new thread, which may already have freed
    // it, so it must not be touched on that path.
    if (!thread->Start(Audio_HostThreadEntry, start)) {
        // No thread to join: hand back none rather than an unstarted object.
        MemoryManager::Free(start);
        CThread::Destroy(thread);
        return;
    }
    *out = thread;
}

void Audio_HostThreadJoin(void* h)
{
    if (!h) return;
    auto* thread = static_cast<CThread*>(h);
    // The stop request has to come before the wait: a thread function that loops until
    // Audio_HostThreadShouldStop says so would otherwise never end.
    thread->RequestStop();
    thread->WaitForExit();
    CThread::Destroy(thread);
}

void Audio_HostThreadSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
bool Audio_HostThreadShouldStop(void* h) { return h && static_cast<CThread*>(h)->StopRequested(); }

AudioResult Audio_InstallHostTables()
{
    g_mainThread.store(pthread_self());
    g_mainKnown.store(true);
    const QBAL_AllocatorFunctions alloc {Audio_HostAlloc, Audio_HostAllocAligned, Audio_HostFree};
    const QBAL_FilesystemFunctions files {Audio_HostFileOpen, Audio_HostFileClose, Audio_HostFileRead,
                                          Audio_HostFileSeek, Audio_HostFileTell};
    const QBAL_LoggingFunctions log {Audio_HostLog};
    const QBAL_MutexFunctions mutex {Audio_HostMutexCreate, Audio_HostMutexDestroy, Audio_HostMutexLock,
                                     Audio_HostMutexUnlock};
    const QBAL_ThreadFunctions thread {Audio_HostThreadCreate, Audio_HostThreadJoin, Audio_HostThreadSleep,
                                       Audio_HostThreadShouldStop};
    AudioResult first = AUDIO_OK;
    // A braced list is evaluated from left to right, so the setters run in the order written, and
    // all five have run before the first result is looked at. One failure therefore does not keep
    // the later tables from being installed.
    for (AudioResult r : {QBAL_SetAllocatorFunctions(&alloc), QBAL_SetFilesystemFunctions(&files),
                          QBAL_SetLoggingFunction(&log), QBAL_SetMutexFunctions(&mutex),
                          QBAL_SetThreadFunctions(&thread)})
        if (r != AUDIO_OK && first == AUDIO_OK) first = r;
    return first;
}
