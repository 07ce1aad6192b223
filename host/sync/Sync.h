// Linux stand-ins for the Windows synchronisation objects the engine is
// written against: slim reader/writer locks, critical sections (recursive,
// with an optional spin count) and condition variables.
#pragma once

#include <pthread.h>
#include <atomic>
#include <cstdint>

namespace host {

// Slim reader/writer lock. Zero-initialisable in static storage so that it
// can be used before any constructor has run (the allocator's locks are).
class SRWLock {
public:
    constexpr SRWLock() = default;
    SRWLock(const SRWLock&) = delete;
    SRWLock& operator=(const SRWLock&) = delete;

    void AcquireExclusive() { pthread_rwlock_wrlock(&m_lock); }
    void ReleaseExclusive() { pthread_rwlock_unlock(&m_lock); }
    bool TryAcquireExclusive() { return pthread_rwlock_trywrlock(&m_lock) == 0; }
    void AcquireShared() { pthread_rwlock_rdlock(&m_lock); }
    void ReleaseShared() { pthread_rwlock_unlock(&m_lock); }

    pthread_rwlock_t* Native() { return &m_lock; }

private:
    pthread_rwlock_t m_lock = PTHREAD_RWLOCK_INITIALIZER;
};

class SRWExclusiveGuard {
public:
    explicit SRWExclusiveGuard(SRWLock& l) : m_l(l) { m_l.AcquireExclusive(); }
    ~SRWExclusiveGuard() { m_l.ReleaseExclusive(); }
    SRWExclusiveGuard(const SRWExclusiveGuard&) = delete;
    SRWExclusiveGuard& operator=(const SRWExclusiveGuard&) = delete;
private:
    SRWLock& m_l;
};

// Recursive mutex, as a Windows critical section is. The spin count is
// honoured by spinning on try-lock before blocking.
class CriticalSection {
public:
    explicit CriticalSection(uint32_t spinCount = 0);
    ~CriticalSection();
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void Enter();
    bool TryEnter();
    void Leave();

    pthread_mutex_t* Native() { return &m_mutex; }

private:
    pthread_mutex_t m_mutex;
    uint32_t m_spin;
};

class CriticalSectionGuard {
public:
    explicit CriticalSectionGuard(CriticalSection& cs) : m_cs(cs) { m_cs.Enter(); }
    ~CriticalSectionGuard() { m_cs.Leave(); }
    CriticalSectionGuard(const CriticalSectionGuard&) = delete;
    CriticalSectionGuard& operator=(const CriticalSectionGuard&) = delete;
private:
    CriticalSection& m_cs;
};

// Condition variable usable with a CriticalSection (entered exactly once by
// the waiting thread) or an SRW lock held exclusively.
class ConditionVariable {
public:
    ConditionVariable();
    ~ConditionVariable();
    ConditionVariable(const ConditionVariable&) = delete;
    ConditionVariable& operator=(const ConditionVariable&) = delete;

    // Waits at most timeoutMs milliseconds (negative = forever). Returns
    // false on timeout.
    bool Sleep(CriticalSection& cs, int64_t timeoutMs = -1);
    void Wake();
    void WakeAll();

private:
    pthread_cond_t m_cond;
};

} // namespace host
