// The library's thin holders over the host mutex and thread tables.
#pragma once

#include "QBAL/src/QBAL.h"

#include <atomic>

// Owns one host mutex (recursive). Movable; the source keeps no handle.
class QBALMutex {
public:
    QBALMutex();
    ~QBALMutex();
    QBALMutex(QBALMutex&& other) noexcept : m_handle(other.m_handle) { other.m_handle = nullptr; }
    QBALMutex& operator=(QBALMutex&& other) noexcept;
    QBALMutex(const QBALMutex&) = delete;
    QBALMutex& operator=(const QBALMutex&) = delete;

    void lock();
    void unlock();
    bool valid() const { return m_handle != nullptr; }

private:
    void* m_handle = nullptr;
};

class QBALLock {
public:
    explicit QBALLock(QBALMutex& m) : m_m(m) { m_m.lock(); }
    ~QBALLock() { m_m.unlock(); }
    QBALLock(const QBALLock&) = delete;
    QBALLock& operator=(const QBALLock&) = delete;
private:
    QBALMutex& m_m;
};

// Owns one host thread handle, initially none.
class QBALThread {
public:
    QBALThread() = default;
    ~QBALThread() { Join(); }
    QBALThread(const QBALThread&) = delete;
    QBALThread& operator=(const QBALThread&) = delete;

    // Joins the thread held before, then starts a new one. False when the
    // host could not start it.
    bool Start(int32_t (*function)(void*), void* user);
    void Join();
    bool ShouldStop() const;
    void* Release();
    bool Running() const { return m_handle.load() != nullptr; }
    static void Sleep(uint32_t milliseconds);

private:
    // Atomic: the started thread polls ShouldStop while Start stores it.
    std::atomic<void*> m_handle {nullptr};
};
