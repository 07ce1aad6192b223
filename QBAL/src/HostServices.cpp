// Host tables: setters, the built-in defaults on the standard library, and
// the library's thin users of the tables.
#include "QBAL/src/HostServices.h"

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

namespace {

// The tables start zeroed, so every member is null until a setter runs, and most users below test
// for that. They carry no lock: a setter must not run while another thread uses the same table.
QBAL_AllocatorFunctions g_alloc {};
QBAL_FilesystemFunctions g_files {};
QBAL_LoggingFunctions g_log {};
QBAL_MutexFunctions g_mutex {};
QBAL_ThreadFunctions g_thread {};

// ---- defaults --------------------------------------------------------------

void* DefaultAlloc(uint64_t size) { return calloc(size, 1); }
void* DefaultAllocAligned(uint32_t, uint64_t size) { return calloc(size, 1); }
void DefaultFree(void* p) { free(p); }

int32_t DefaultOpen(const char* path, void* user, int32_t (*onOpened)(void*, void*), int32_t (*onFailed)(void*))
{
    // The caller's result is whatever the callback that ran returns. On success the callback
    // receives the open FILE* and from then on has to see that it is closed through the same
    // table.
    FILE* f = fopen(path, "rb");
    return f ? onOpened(f, user) : onFailed(user);
}
int DefaultClose(void* f) { return fclose(static_cast<FILE*>(f)); }
size_t DefaultRead(void* b, size_t s, size_t n, void* f) { return fread(b, s, n, static_cast<FILE*>(f)); }
int DefaultSeek(void* f, int64_t o, int origin) { return fseeko(static_cast<FILE*>(f), o, origin); }
long DefaultTell(void* f) { return ftell(static_cast<FILE*>(f)); }

void DefaultLog(int32_t, const char* text) { printf("%s", text); }

// When memory is short this returns null, and a QBALMutex built on it then has no handle, so its
// lock and unlock do nothing.
void* DefaultMutexCreate() { return new (std::nothrow) std::recursive_mutex(); }
void DefaultMutexDestroy(void* h) { delete static_cast<std::recursive_mutex*>(h); }
void DefaultMutexLock(void* h) { static_cast<std::recursive_mutex*>(h)->lock(); }
void DefaultMutexUnlock(void* h) { static_cast<std::recursive_mutex*>(h)->unlock(); }

// The handle given out is this whole object, so the stop flag lives as long as the thread that
// polls it. DefaultThreadJoin is what frees it.
struct DefaultThread {
    std::thread thread;
    std::atomic<uint8_t> stop {0};
};

void DefaultThreadCreate(void** out, int32_t (*fn)(void*), void* user)
{
    *out = nullptr;
    auto* t = new (std::nothrow) DefaultThread();
    if (!t) return;
    try {
        // The lambda drops the function's return value; nothing passes it on to the joiner.
        t->thread = std::thread([fn, user] { fn(user); });
    } catch (const std::system_error&) {
        // No thread to join later: hand back none.
        delete t;
        return;
    }
    *out = t;
}
void DefaultThreadJoin(void* h)
{
    auto* t = static_cast<DefaultThread*>(h);
    if (!t) return;
    // A default-constructed std::thread has the empty id, and joining it would throw. The flag is
    // set before the join because a function that loops until told to stop would otherwise never
    // return.
    if (t->thread.get_id() != std::thread::id()) {
        t->stop.store(1);
        t->thread.join();
    }
    delete t;
}
void DefaultThreadSleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
bool DefaultThreadShouldStop(void* h) { return static_cast<DefaultThread*>(h)->stop.load() != 0; }

template <typename T>
bool AllPresent(const T& t)
{
    // Every member is a function pointer.
    const void* const* p = reinterpret_cast<const void* const*>(&t);
    // Walks the table as an array of pointers: the filesystem table has five members, so p[0] to
    // p[4] are tested. A table type with a member of another size would break this.
    for (size_t i = 0; i < sizeof(T) / sizeof(void*); ++i)
        if (!p[i]) return false;
    return true;
}

template <typename T>
AudioResult Install(T& slot, const T* table, const T& fallback, const char* missing)
{
    if (!table) {
        slot = fallback;
        return AUDIO_OK;
    }
    // The check comes before the assignment, so a refused table leaves the slot as it was. The
    // text goes through "%s" so that it is never read as a format itself.
    if (!AllPresent(*table)) return QBAL_SetLastError(AUDIO_NULL_POINTER, "%s", missing);
    slot = *table;
    return AUDIO_OK;
}

// One buffer per thread. QBAL_GetLastError returns a pointer straight into it, so the text changes
// with that thread's next failure; a success does not clear it.
thread_local char t_lastError[1024];

std::atomic<int64_t (*)()> g_clock {nullptr};

} // namespace

AudioResult QBAL_SetAllocatorFunctions(const QBAL_AllocatorFunctions* t)
{
    return Install(g_alloc, t, {DefaultAlloc, DefaultAllocAligned, DefaultFree},
                   "Required allocator function was not supplied\n");
}
AudioResult QBAL_SetFilesystemFunctions(const QBAL_FilesystemFunctions* t)
{
    return Install(g_files, t, {DefaultOpen, DefaultClose, DefaultRead, DefaultSeek, DefaultTell},
                   "Required filesystem function was not supplied\n");
}
AudioResult QBAL_SetLoggingFunction(const QBAL_LoggingFunctions* t)
{
    return Install(g_log, t, {DefaultLog}, "Required logging function was not supplied\n");
}
AudioResult QBAL_SetMutexFunctions(const QBAL_MutexFunctions* t)
{
    return Install(g_mutex, t, {DefaultMutexCreate, DefaultMutexDestroy, DefaultMutexLock, DefaultMutexUnlock},
                   "Required mutex function was not supplied\n");
}
AudioResult QBAL_SetThreadFunctions(const QBAL_ThreadFunctions* t)
{
    return Install(g_thread, t, {DefaultThreadCreate, DefaultThreadJoin, DefaultThreadSleep, DefaultThreadShouldStop},
                   "Required thread function was not supplied\n");
}

const QBAL_AllocatorFunctions& QBAL_Allocator() { return g_alloc; }
const QBAL_FilesystemFunctions& QBAL_Filesystem() { return g_files; }
const QBAL_MutexFunctions& QBAL_Mutexes() { return g_mutex; }
const QBAL_ThreadFunctions& QBAL_Threads() { return g_thread; }

void QBAL_Log(int32_t level, const char* format, ...)
{
    // Until a logging table is installed messages are dropped, not printed. Text beyond 1023
    // characters is cut, and the last byte stays zero.
    if (!g_log.log) return;
    char buffer[1024];
    memset(buffer, 0, sizeof buffer);
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    g_log.log(level, buffer);
}

// Without a table the block comes from calloc, which QBAL_Free matches with free. A block has to
// go back to the allocator it came from, so the table should not change while blocks are alive.
void* QBAL_Alloc(uint64_t size) { return g_alloc.alloc ? g_alloc.alloc(size) : calloc(size, 1); }
void QBAL_Free(void* block)
{
    if (!block) return;
    if (g_alloc.free) g_alloc.free(block);
    else free(block);
}

AudioResult QBAL_SetLastError(AudioResult code, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    vsnprintf(t_lastError, sizeof t_lastError, format, args);
    va_end(args);
    // Handing the code back lets a caller record the text and return in one statement, as Install
    // does.
    return code;
}
const char* QBAL_GetLastError() { return t_lastError; }

int64_t QBAL_TimeNowNs()
{
    // The pointer is loaded once into a local, so a QBAL_SetClock(nullptr) on another thread
    // cannot slip in between the test and the call.
    if (auto clock = g_clock.load(std::memory_order_acquire)) return clock();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
void QBAL_SetClock(int64_t (*nowNs)()) { g_clock.store(nowNs, std::memory_order_release); }

// ---- holders -----------------------------------------------------------------

QBALMutex::QBALMutex()
{
    // With no mutex table installed the handle stays null and valid() is false. Holders built
    // before QBAL_SetMutexFunctions therefore never lock, even after a table arrives.
    if (g_mutex.create) m_handle = g_mutex.create();
}
QBALMutex::~QBALMutex()
{
    if (m_handle && g_mutex.destroy) g_mutex.destroy(m_handle);
}
QBALMutex& QBALMutex::operator=(QBALMutex&& other) noexcept
{
    // Without this test a self-move would destroy the mutex and then lose its handle. Otherwise
    // the old mutex goes first, so it must not be held by anyone.
    if (this != &other) {
        if (m_handle && g_mutex.destroy) g_mutex.destroy(m_handle);
        m_handle = other.m_handle;
        other.m_handle = nullptr;
    }
    return *this;
}
void QBALMutex::lock()
{
    // The table member needs no test: a handle exists only if create was installed, and Install
    // accepts only full tables.
    if (m_handle) g_mutex.lock(m_handle);
}
void QBALMutex::unlock()
{
    if (m_handle) g_mutex.unlock(m_handle);
}

bool QBALThread::Start(int32_t (*function)(void*), void* user)
{
    // The thread held before is joined first: it polls this holder for its
    // stop request, and with the new handle swapped in it would be asked
    // about the new thread and never stop.
    Join();
    void* handle = nullptr;
    if (g_thread.create) g_thread.create(&handle, function, user);
    // The new thread may poll ShouldStop before this store. It then finds null and gets false, so
    // it simply carries on.
    m_handle.store(handle);
    return handle != nullptr;
}
void QBALThread::Join()
{
    if (void* h = m_handle.load()) {
        // The handle stays in place during the join because the thread reads its stop request
        // through it. Clearing it first would make ShouldStop answer false and the join wait
        // forever. A second Join finds null and does nothing.
        g_thread.join(h);
        m_handle.store(nullptr);
    }
}
bool QBALThread::ShouldStop() const
{
    void* h = m_handle.load();
    return h ? g_thread.should_stop(h) : false;
}
// Gives up ownership: afterwards Join and the destructor do nothing, ShouldStop answers false, and
// joining is up to whoever took the handle.
void* QBALThread::Release() { return m_handle.exchange(nullptr); }
void QBALThread::Sleep(uint32_t ms)
{
    if (g_thread.sleep) g_thread.sleep(ms);
}
