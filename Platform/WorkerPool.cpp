#include "Platform/WorkerPool.h"

#include <algorithm>

#include <pthread.h>

WorkerPool::WorkerPool(unsigned workers)
{
    threads_.reserve(workers);
    try {
        for (unsigned t = 0; t < workers; ++t) threads_.emplace_back([this] { WorkerLoop(); });
    } catch (...) {
        // Fewer workers: the callers take the slots no worker is there for.
    }
}

WorkerPool::~WorkerPool()
{
    {
        std::unique_lock<std::mutex> hold(lock_);
        done_.wait(hold, [this] { return running_ == 0; });
        stop_ = true;
    }
    work_.notify_all();
    for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::Shared()
{
    // Never destroyed: an exit (a refusal ends the process with code 1) must
    // not wait for workers, and a forked child has none to join. A forked
    // child runs every slot on its callers: its copies of the wait objects
    // still count the parent's sleeping workers, and waking them could block.
    static WorkerPool* pool = [] {
        auto* made = new WorkerPool(std::min(8u, std::max(1u, std::thread::hardware_concurrency())) - 1);
        pthread_atfork(nullptr, nullptr, [] { Shared().forked_ = true; });
        return made;
    }();
    return *pool;
}

void WorkerPool::Drain(Phase& phase)
{
    for (;;) {
        const unsigned slot = phase.next.fetch_add(1, std::memory_order_relaxed);
        if (slot >= phase.slots) return;
        phase.call(phase.body, slot);
    }
}

void WorkerPool::RunErased(unsigned slots, void (*call)(void*, unsigned), void* body)
{
    if (slots == 0) return;
    Phase phase{call, body, slots};
    if (slots == 1 || threads_.empty() || forked_) {
        Drain(phase);
        return;
    }
    {
        std::lock_guard<std::mutex> hold(lock_);
        phases_.push_back(&phase);
        ++running_;
    }
    work_.notify_all();
    // Once every slot is taken no worker may enter; the phase then ends when
    // the workers inside it have left, even if an exception is on its way.
    struct Close {
        WorkerPool& pool;
        Phase& phase;
        ~Close()
        {
            phase.next.store(phase.slots, std::memory_order_relaxed);
            std::unique_lock<std::mutex> hold(pool.lock_);
            pool.phases_.erase(std::find(pool.phases_.begin(), pool.phases_.end(), &phase));
            pool.done_.wait(hold, [this] { return phase.active == 0; });
            --pool.running_;
            if (pool.running_ == 0) pool.done_.notify_all();
        }
    } close{*this, phase};
    Drain(phase);
}

void WorkerPool::WorkerLoop() noexcept
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        Phase* phase = nullptr;
        for (Phase* p : phases_)
            if (p->next.load(std::memory_order_relaxed) < p->slots) {
                phase = p;
                break;
            }
        if (phase == nullptr) {
            if (stop_) return;
            work_.wait(hold);
            continue;
        }
        ++phase->active;
        hold.unlock();
        Drain(*phase); // an exception here ends the process (the loop is noexcept)
        hold.lock();
        if (--phase->active == 0) done_.notify_all();
    }
}
