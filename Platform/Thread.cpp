/*
 * Runs a function on its own thread and lets other threads ask it to stop or rouse it from sleep.
 * Start clears the stop flag and launches ThreadProc, which calls the function and then clears
 * m_running; WaitForExit must join before the object can be started again. m_stopLock guards the
 * stop flag and the wake section guards m_waiting. WaitForWake takes the stop lock inside the wake
 * section, so RequestStop releases it before calling Wake, which keeps the two from deadlocking.
 */
#include "Platform/Thread.h"

#include "Platform/MemoryManager.h"

#include <cerrno>
#include <new>

CThread::CThread() = default;

CThread::~CThread()
{
    host::Thread_Detach(&m_handle);
}

void* CThread::operator new(std::size_t size)
{
    void* block = MemoryManager::Alloc(size, __FILE__, __LINE__, true);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}

void CThread::operator delete(void* block) { MemoryManager::Free(block); }

bool CThread::Start(Function function, void* userData)
{
    if (m_handle.valid) {
        // The previous thread has not been waited for: its handle would leak.
        m_lastError = EBUSY;
        return false;
    }
    m_userData = userData;
    m_function = function;
    m_stopLock.Enter();
    m_stopRequested = false;
    m_stopLock.Leave();
    // Set before creation: a short function may end and clear the flag before Thread_Create
    // returns, and a later store would leave it true.
    m_running.store(true, std::memory_order_release);
    const uint32_t err = host::Thread_Create(&m_handle, &CThread::ThreadProc, this);
    if (err != 0) {
        m_lastError = err;
        m_running.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void* CThread::ThreadProc(void* self)
{
    CThread* thread = static_cast<CThread*>(self);
    const uint64_t result = thread->m_function(thread->m_passSelf ? thread : thread->m_userData);
    // Last touch of the object: a caller polling IsRunning may free it now.
    thread->m_running.store(false, std::memory_order_release);
    // The result travels in the pointer-sized return value; WaitForExit undoes the casts.
    return reinterpret_cast<void*>(static_cast<uintptr_t>(result));
}

void CThread::RequestStop()
{
    // The flag goes up before the wake: a thread that checks it inside the
    // wake section and then sleeps is then always woken.
    m_stopLock.Enter();
    m_stopRequested = true;
    m_stopLock.Leave();
    Wake();
}

bool CThread::StopRequested()
{
    m_stopLock.Enter();
    const bool stop = m_stopRequested;
    m_stopLock.Leave();
    return stop;
}

void CThread::Wake()
{
    EnterWakeSection();
    if (m_waiting) {
        m_wakeCondition.Wake();
        // Cleared here so that a second Wake, before the sleeper has resumed, does not signal
        // again.
        m_waiting = false;
    }
    LeaveWakeSection();
}

void CThread::EnterWakeSection()
{
    // Counted before taking the lock, so threads blocked on it are included.
    m_wakeWaiters.fetch_add(1, std::memory_order_relaxed);
    m_wakeLock.Enter();
}

void CThread::LeaveWakeSection()
{
    m_wakeLock.Leave();
    m_wakeWaiters.fetch_sub(1, std::memory_order_relaxed);
}

bool CThread::WaitForWake(int64_t timeoutMs)
{
    if (StopRequested())
        return false;
    m_waiting = true;
    const bool woken = m_wakeCondition.Sleep(m_wakeLock, timeoutMs);
    // After a timeout no Wake has cleared the flag.
    m_waiting = false;
    return woken;
}

bool CThread::Sleep(int64_t timeoutMs)
{
    EnterWakeSection();
    const bool woken = WaitForWake(timeoutMs);
    LeaveWakeSection();
    return woken;
}

uint64_t CThread::WaitForExit()
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(host::Thread_Join(&m_handle)));
}

void CThread::Destroy(CThread* thread) { delete thread; }
