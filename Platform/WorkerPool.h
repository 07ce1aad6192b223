// Threads made once and handed one phase of work after another. A loader
// that started and joined its own threads for each of a dozen phases paid
// the starts each time and, on a busy machine, waited at every join for
// threads the scheduler had not run yet. Here the caller works too, and a
// slot no worker has taken by the time the caller is free runs on the
// caller: a phase ends when its work is done, whoever did it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

class WorkerPool {
public:
    // Starts up to `workers` threads (fewer if the system refuses some).
    explicit WorkerPool(unsigned workers);
    // Waits for the phases under way, then stops and joins the workers.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The process's pool: one worker fewer than min(8, cores), made on first
    // use and kept to the end of the process.
    static WorkerPool& Shared();

    unsigned Workers() const { return unsigned(threads_.size()); }

    // Runs body(slot) once for every slot in [0, slots) and returns when all
    // have finished. Slots run on the caller and on idle workers in any order,
    // several on one thread at times; a body must not wait for another slot.
    // An exception from a body on the caller is passed on once the workers
    // are out of the phase; one on a worker ends the process, as it would on
    // a thread of its own.
    template <typename Body>
    void Run(unsigned slots, Body&& body)
    {
        using B = std::remove_reference_t<Body>;
        RunErased(slots, [](void* b, unsigned slot) { (*static_cast<B*>(b))(slot); },
                  const_cast<void*>(static_cast<const void*>(&body)));
    }

private:
    struct Phase {
        void (*call)(void*, unsigned);
        void* body;
        unsigned slots;
        std::atomic<unsigned> next{0};
        unsigned active = 0; // workers inside the phase, under lock_
    };

    void RunErased(unsigned slots, void (*call)(void*, unsigned), void* body);
    void WorkerLoop() noexcept;
    static void Drain(Phase& phase);

    std::mutex lock_;
    std::condition_variable work_; // a phase with slots left, or stop
    std::condition_variable done_; // a worker left a phase, or a phase ended
    std::vector<Phase*> phases_;   // open to workers, under lock_
    unsigned running_ = 0;         // phases not yet returned, under lock_
    bool stop_ = false;
    bool forked_ = false;          // set in a forked child: no worker is there
    std::vector<std::thread> threads_;
};
