/*
 * Builds recursive locks and condition variables on pthreads. A waiter enters a CriticalSection
 * and calls Sleep, which gives up the mutex while blocked and holds it again on return.
 */
#include "host/sync/Sync.h"

#include <cerrno>
#include <ctime>

namespace host {

CriticalSection::CriticalSection(uint32_t spinCount) : m_spin(spinCount)
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CriticalSection::~CriticalSection() { pthread_mutex_destroy(&m_mutex); }

void CriticalSection::Enter()
{
    for (uint32_t i = 0; i < m_spin; ++i) {
        if (pthread_mutex_trylock(&m_mutex) == 0) return;
    }
    pthread_mutex_lock(&m_mutex);
}

bool CriticalSection::TryEnter() { return pthread_mutex_trylock(&m_mutex) == 0; }

void CriticalSection::Leave() { pthread_mutex_unlock(&m_mutex); }

ConditionVariable::ConditionVariable()
{
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    // Sleep takes its deadline from this same clock, so changing the wall time does not distort a
    // wait.
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&m_cond, &attr);
    pthread_condattr_destroy(&attr);
}

ConditionVariable::~ConditionVariable() { pthread_cond_destroy(&m_cond); }

bool ConditionVariable::Sleep(CriticalSection& cs, int64_t timeoutMs)
{
    if (timeoutMs < 0) {
        pthread_cond_wait(&m_cond, cs.Native());
        return true;
    }
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    ts.tv_sec += timeoutMs / 1000;
    ts.tv_nsec += (timeoutMs % 1000) * 1000000;
    // The timed wait needs tv_nsec below one second: 1500 ms after 10.7 s gives 11 s + 1200000000
    // ns, carried to 12.2 s.
    if (ts.tv_nsec >= 1000000000) { ts.tv_sec += 1; ts.tv_nsec -= 1000000000; }
    // A spurious wake-up also returns true, so callers must test their condition again.
    return pthread_cond_timedwait(&m_cond, cs.Native(), &ts) != ETIMEDOUT;
}

void ConditionVariable::Wake() { pthread_cond_signal(&m_cond); }
void ConditionVariable::WakeAll() { pthread_cond_broadcast(&m_cond); }

} // namespace host
