/*
 * Queues script callables under the asynchronous request lock and runs them in batches. Adding
 * appends to the pending list; a drain moves that list to s_running, then calls and frees its
 * entries one by one. The collector's root provider walks both lists, so a callable stays
 * reachable at either stage.
 */
#include "net/DebugViewQueue.h"

#include "data/AsyncRequest.h"
#include "vm/Exception.h"
#include "vm/VMExec.h"
#include "vm/GC.h"
#include "vm/MethodCall.h"
#include "vm/RValue.h"
#include "vm/VariableAccess.h"

namespace {

struct QueuedCall {
    QueuedCall* next;
    RValue callable;
    RValue argument;
};

QueuedCall* s_head = nullptr;
QueuedCall* s_tail = nullptr;
QueuedCall* s_running = nullptr;   // taken by the drain, not yet run
// Counts the pending list only, not the entries a drain has already taken.
int32_t s_count = 0;
bool s_rootsAdded = false;

// Queued methods stay alive until they have run.
void PushRoots()
{
    // Only the callable is pushed, since the argument is a plain number.
    for (QueuedCall* q = s_head; q != nullptr; q = q->next) GC_PushRootValue(&q->callable);
    for (QueuedCall* q = s_running; q != nullptr; q = q->next) GC_PushRootValue(&q->callable);
}

void FreeCall(QueuedCall* q)
{
    RValue_Free(&q->callable);
    RValue_Free(&q->argument);
    delete q;
}

struct ListGuard {
    ListGuard() { AsyncRequests_Lock(); }
    ~ListGuard() { AsyncRequests_Unlock(); }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;
};

} // namespace

void DebugView_AddValue(const RValue* callable)
{
    if (callable == nullptr) return;
    ListGuard list;
    if (!s_rootsAdded) {
        GC_AddRootProvider(PushRoots);
        s_rootsAdded = true;
    }
    auto* q = new QueuedCall;
    q->next = nullptr;
    RValue_SetUndefined(&q->callable);
    RValue_Copy(&q->callable, callable);
    RValue_SetReal(&q->argument, 0.0);
    if (s_tail != nullptr) s_tail->next = q;
    else s_head = q;
    s_tail = q;
    ++s_count;
}

void DebugView_RunQueued()
{
    ListGuard list;
    // The queue is taken whole first: a callback that queues another (or
    // itself) must not keep this drain going for ever.
    if (s_running != nullptr) return;   // a callback ran the drain again
    // If A and B are queued and A queues C, this drain runs A and B, and C waits in the pending
    // list.
    s_running = s_head;
    s_head = s_tail = nullptr;
    s_count = 0;
    while (QueuedCall* q = s_running) {
        RValue result;
        RValue_SetUndefined(&result);
        RValue* args[1] = {&q->argument};
        try {
            Function_CallMethod(g_GlobalObject, g_GlobalObject, &result, 1, &q->callable, args);
        } catch (const QBQVLException& exception) {
            // Handled per call, so that one failing callback doesn't stop those after it.
            VM_HandleUnhandledException(exception);
        }
        RValue_Free(&result);
        // The entry stays at the head of s_running during its call, which keeps it rooted; the
        // link must be read before the entry is freed.
        s_running = q->next;
        FreeCall(q);
    }
}

// Covers the pending list only; entries in s_running belong to the drain that took them.
void DebugView_FreeQueued()
{
    ListGuard list;
    QueuedCall* q = s_head;
    s_head = s_tail = nullptr;
    s_count = 0;
    while (q != nullptr) {
        QueuedCall* following = q->next;
        FreeCall(q);
        q = following;
    }
}

int32_t DebugView_QueuedCount()
{
    ListGuard list;
    return s_count;
}
