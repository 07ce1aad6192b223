#include "vm/GCHooks.h"

#include <atomic>

// The collector state that object records read; the collector itself lives
// in GC.cpp, GCBarrier.cpp and GCFreeThread.cpp.
GCObjectState g_GCState = {1, 0, 0, false, 0};

// The main-thread mark: object records route slots freed off the main thread
// by it, and the barrier reports stores made elsewhere.
namespace {
thread_local uint32_t t_mainThreadMark = 0;
std::atomic<bool> s_mainThreadKnown {false};
} // namespace

void GC_SetMainThread()
{
    t_mainThreadMark = GC_MAIN_THREAD_MARK;
    s_mainThreadKnown.store(true, std::memory_order_release);
}

bool GC_IsMainThread() { return t_mainThreadMark == GC_MAIN_THREAD_MARK; }

bool GC_MainThreadKnown() { return s_mainThreadKnown.load(std::memory_order_acquire); }
