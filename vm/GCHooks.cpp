#include "vm/GCHooks.h"

#include <atomic>

// Stand-ins awaiting the collector: there is no generation, remembered set or
// write-owner stack yet, so there is nothing to record. The collector replaces
// this file with the real barrier and generation bookkeeping.

void GC_WriteBarrier(CScriptObject*) {}

void GC_NoteDroppedObject(CScriptObject*) {}

GCObjectState g_GCState = {1, 0, 0, false, 0};

void GC_Remember(CScriptObject*, bool) {}
void GC_WriteBarrier(CScriptObject*, CScriptObject*) {}
int32_t GC_PushWriteOwner(CScriptObject*) { return 0; }
void GC_PopWriteOwner() {}
void GCRoots_Add(CScriptObject*) {}
void GC_NoteNewObject(CScriptObject*) {}
void GC_ForgetObject(CScriptObject*) {}
void GC_ReleaseList_AddValue(GCReleaseList*, RValue*, uint8_t) {}

// The main-thread mark is real, not a stand-in: object records route slots
// freed off the main thread by it.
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
