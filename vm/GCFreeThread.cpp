// The free thread: releases each batch of dead objects off the main thread,
// and the main-thread completion of what it may not do itself (strings and
// arrays belong to the main thread; recycled records go back to the pools
// there).
//
// Hand-over: the main thread fills the batch and bumps `posted`; the free
// thread works while done < posted and bumps `done` when the batch is
// finished. Neither side touches the batch, the pending lists or the release
// list while the other owns them, so they need no lock.

#include <atomic>
#include <thread>

#include "Platform/OutputChannel.h"
#include "Platform/Thread.h"
#include "Platform/Timing.h"
#include "vm/GC.h"
#include "vm/GCInternal.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VariableMap.h"

struct GCReleaseEntry {
    RValue* value;
    uint8_t pooledCell;
};

struct GCReleaseList {
    GCVector<GCReleaseEntry> values;
};

namespace {

constexpr int32_t kPendingKinds = 30;
constexpr int64_t kMaxWindow = 40000;    // µs
constexpr int64_t kMaxSleep = 3000000;   // µs

CThread* s_thread = nullptr;
std::atomic<bool> s_running {false};
std::atomic<int32_t> s_posted {0};
std::atomic<int32_t> s_done {0};
std::atomic<bool> s_held {false};
// One frame in µs for the free thread's pacing, kept by the main thread.
std::atomic<int64_t> s_frameMicros {1000000 / 60};

GCVector<CScriptObject*> s_building; // main thread: the batch being built
GCVector<CScriptObject*> s_batch;    // owned by the free thread while done < posted
GCVector<CArrayObject*> s_arrayRelease; // free thread only
struct PendingList {
    CScriptObject* head;
    CScriptObject* tail;
};
PendingList s_pending[kPendingKinds] = {};
GCReleaseList s_decref;

inline bool IsPooledKind(int32_t kind)
{
    return kind == OBJECT_KIND_STRUCT || kind == OBJECT_KIND_ACCESSOR || kind == OBJECT_KIND_PROPERTY;
}

// Releases an array holder's elements into the release list and queues the
// holder; the record is deleted in a later round, after the main thread has
// released what the list holds (the list points into its storage).
void ThreadFreeArray(CArrayObject* holder, GCReleaseList* list)
{
    if (RefArray* a = holder->array) {
        for (int32_t i = 0; i < a->length; ++i) {
            RValue* e = &a->elements[i];
            const uint32_t kind = e->kind & KIND_MASK;
            if (kind == VALUE_STRING || kind == VALUE_ARRAY) {
                GC_ReleaseList_AddValue(list, e, 0);
                continue;
            }
            RValue_Free(e);
            RValue_SetUndefined(e);
        }
        a->length = 0;
    }
    holder->CScriptObject::ThreadFree(false, list);
    s_arrayRelease.Push(holder);
}

void ReleaseQueuedArrays()
{
    for (int32_t i = s_arrayRelease.count - 1; i >= 0; --i) {
        CArrayObject* holder = s_arrayRelease.items[i];
        if (holder == nullptr) {
            g_DebugOutput.Output("NULL array found in free list\n");
            continue;
        }
        if (holder->array == nullptr)
            g_DebugOutput.Output("Array in free list is malformed\n");
        delete holder;
    }
    s_arrayRelease.count = 0;
}

void RunBatch()
{
    ReleaseQueuedArrays();
    for (int32_t i = 0; i < s_batch.count; ++i) {
        CScriptObject* o = s_batch.items[i];
        const int32_t kind = o->objectKind;
        if (kind == OBJECT_KIND_ARRAY) {
            ThreadFreeArray(static_cast<CArrayObject*>(o), &s_decref);
            continue;
        }
        // Asked before ThreadFree: a subclass deletes itself there.
        const bool plain = ScriptObject_IsPlainRecord(o);
        o->ThreadFree(false, &s_decref);
        if (!IsPooledKind(kind)) {
            if (plain)
                ScriptObject_DeletePlainRecord(o);
            continue;
        }
        o->className = nullptr;
        o->flags = OBJFLAG_EXTENSIBLE;
        o->generation = 0;
        o->poolPrevious = nullptr;
        o->poolNext = s_pending[kind].head;
        if (s_pending[kind].tail == nullptr)
            s_pending[kind].tail = o;
        s_pending[kind].head = o;
    }
    s_batch.count = 0;
}

uint64_t FreeThreadMain(void* argument)
{
    auto* self = static_cast<CThread*>(argument);
    GCFreeThreadPacing pacing;
    for (;;) {
        const bool stop = self->StopRequested();
        const int64_t now = Timing_Time();
        const bool waiting = s_done.load(std::memory_order_acquire) < s_posted.load(std::memory_order_acquire) &&
                             !s_held.load(std::memory_order_acquire);
        const int64_t sleep =
            GC_FreeThreadNextSleep(&pacing, now, waiting, s_frameMicros.load(std::memory_order_relaxed));
        if (waiting) {
            RunBatch();
            s_done.fetch_add(1, std::memory_order_release);
        }
        if (stop)
            break;
        // A batch posted while the thread sleeps wakes it: the collector
        // cannot sweep again until the batch is done, and every frame it
        // waits is a frame of garbage left in the heap. The check is made
        // inside the wake section so a post cannot slip in before the sleep.
        if (sleep > 0) {
            self->EnterWakeSection();
            if (s_done.load(std::memory_order_acquire) == s_posted.load(std::memory_order_acquire) ||
                s_held.load(std::memory_order_acquire))
                self->WaitForWake((sleep + 999) / 1000);
            self->LeaveWakeSection();
        }
    }
    return 0;
}

} // namespace

int64_t GC_FreeThreadNextSleep(GCFreeThreadPacing* pacing, int64_t now, bool batchWaiting, int64_t frameMicros)
{
    if (frameMicros < 1)
        frameMicros = 1;
    if (!pacing->started) {
        pacing->started = true;
        pacing->lastRound = now;
        pacing->sleep = 0;
        return 0;
    }
    const int64_t since = now - pacing->lastRound;
    pacing->lastRound = now;
    int64_t window = batchWaiting ? since : frameMicros;
    if (frameMicros < window)
        window = frameMicros;
    if (kMaxWindow < window)
        window = kMaxWindow;
    const double limit = 0.7 * static_cast<double>(window);
    double sleep = static_cast<double>(pacing->sleep);
    if (sleep > limit)
        sleep = limit;
    else
        sleep += 0.02 * (static_cast<double>(window) - sleep);
    // The growth step alone could overshoot 0.7 of the window by a little;
    // the bound is what keeps a posted batch from waiting past 28 ms.
    if (sleep > limit)
        sleep = limit;
    if (sleep < 0.0)
        sleep = 0.0;
    int64_t result = static_cast<int64_t>(sleep);
    if (result > kMaxSleep)
        result = kMaxSleep;
    pacing->sleep = result;
    return result;
}

bool GC_StartFreeThread()
{
    if (s_thread != nullptr)
        return s_running.load(std::memory_order_acquire);
    s_thread = new CThread();
    if (!s_thread->Start(FreeThreadMain, nullptr)) {
        CThread::Destroy(s_thread);
        s_thread = nullptr;
        return false;
    }
    s_running.store(true, std::memory_order_release);
    return true;
}

void GC_StopFreeThread()
{
    if (s_thread == nullptr)
        return;
    s_running.store(false, std::memory_order_release);
    s_thread->RequestStop();
    s_thread->WaitForExit();
    CThread::Destroy(s_thread);
    s_thread = nullptr;
    // The last round finished every posted batch; complete it here.
    GC_ProcessDecRefList();
    ReleaseQueuedArrays();
}

bool GC_FreeThreadRunning() { return s_running.load(std::memory_order_acquire); }

bool GC_FreeThreadAvailable() { return s_running.load(std::memory_order_acquire); }

bool GC_FreeThreadIdle()
{
    return s_done.load(std::memory_order_acquire) == s_posted.load(std::memory_order_acquire);
}

void GC_WaitForFreeThread()
{
    // A caller that must wait does not sit out the thread's pacing sleep.
    if (!GC_FreeThreadIdle() && s_thread != nullptr)
        s_thread->Wake();
    while (!GC_FreeThreadIdle()) {
        if (!s_running.load(std::memory_order_acquire) && s_thread == nullptr)
            break; // nobody left to finish it
        std::this_thread::yield();
    }
}

void GC_FreeList_Add(CScriptObject* object) { s_building.Push(object); }

int32_t GC_FreeList_Count() { return s_building.count; }

void GC_FreeList_Post()
{
    if (!GC_FreeThreadIdle())
        GC_WaitForFreeThread();
    // The free thread owns neither list now: swap the built batch in.
    GCVector<CScriptObject*> built = s_building;
    s_building = s_batch;
    s_building.count = 0;
    s_batch = built;
    s_posted.fetch_add(1, std::memory_order_release);
    if (s_thread != nullptr)
        s_thread->Wake();
}

int32_t GC_FreeBatchesPosted() { return s_posted.load(std::memory_order_acquire); }
int32_t GC_FreeBatchesDone() { return s_done.load(std::memory_order_acquire); }

void GC_HoldFreeThread(bool hold)
{
    s_held.store(hold, std::memory_order_release);
    if (!hold && s_thread != nullptr)
        s_thread->Wake();
}

void GC_ReleaseList_AddValue(GCReleaseList* list, RValue* value, uint8_t returnSlot)
{
    if (list == nullptr || value == nullptr)
        return;
    list->values.Push(GCReleaseEntry {value, returnSlot});
}

void GC_ProcessDecRefList()
{
    if (!GC_FreeThreadIdle())
        return; // still the free thread's
    for (int32_t kind = 0; kind < kPendingKinds; ++kind) {
        PendingList& p = s_pending[kind];
        if (p.head != nullptr && p.tail != nullptr)
            ScriptObject_SplicePool(kind, p.head, p.tail);
        p.head = nullptr;
        p.tail = nullptr;
    }
    GCVector<GCReleaseEntry>& values = s_decref.values;
    for (int32_t i = values.count - 1; i >= 0; --i) {
        RValue* v = values.items[i].value;
        switch (v->kind & KIND_MASK) {
        case VALUE_ARRAY:
            if (g_ArrayCopyOnWrite && v->arr != nullptr)
                --v->arr->count;
            break;
        case VALUE_STRING:
            if (v->str != nullptr)
                RefString_Release(v->str);
            break;
        default:
            g_DebugOutput.Output("Invalid rval found in decref list\n");
            break;
        }
        RValue_SetUnset(v);
        if (values.items[i].pooledCell != 0)
            VariableSlot_Free(v);
    }
    values.count = 0;
}

// Frees dead objects on the main thread. Array records are deleted last:
// any dead object may still hold a reference that is released by count.
void GC_FreeNow(CScriptObject** objects, int32_t count)
{
    int32_t arrays = 0;
    for (int32_t i = 0; i < count; ++i) {
        CScriptObject* o = objects[i];
        if (o->objectKind != OBJECT_KIND_ARRAY) {
            CScriptObject::Recycle(o, true);
            continue;
        }
        auto* holder = static_cast<CArrayObject*>(o);
        holder->PreFree();
        if (holder->tableSlot >= 0) {
            ObjectSlot_Release(holder->tableSlot);
            holder->tableSlot = -1;
        }
        if (RefArray* a = holder->array) {
            for (int32_t e = 0; e < a->length; ++e) {
                RValue_Free(&a->elements[e]);
                RValue_SetUndefined(&a->elements[e]);
            }
            a->length = 0;
        }
        objects[arrays++] = holder;
    }
    for (int32_t i = 0; i < arrays; ++i)
        delete static_cast<CArrayObject*>(objects[i]);
}

void GC_SetFrameMicros(int64_t micros)
{
    s_frameMicros.store(micros > 0 ? micros : 1, std::memory_order_relaxed);
}
