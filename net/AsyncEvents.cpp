// The reaper of the asynchronous request list and the dispatch of one
// asynchronous event to the instances: the game side of data/AsyncRequest.
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/ds/DsMap.h"
#include "game/Event.h"
#include "game/Instance.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "data/AsyncRequest.h"
#include "net/DebugViewQueue.h"
#include "vm/Exception.h"
#include "vm/VMExec.h"

namespace {

bool IsFiredEvent(int32_t n) { return (n >= 60 && n <= 64) || (n >= 66 && n <= 75) || n == 80; }

struct ListGuard {
    ListGuard() { AsyncRequests_Lock(); }
    ~ListGuard() { AsyncRequests_Unlock(); }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;
};

// The event's map goes with the event: scripts copy what they keep.
void ReleaseAsyncLoadMap()
{
    const int32_t map = g_AsyncLoadMap;
    if (map < 0) return;
    DS_Lock();
    const bool destroyed = DsMap_Destroy(map);
    DS_Unlock();
    if (!destroyed)
        g_DebugOutput.Output("DestroyDsMap Attempting to destroy map that has already been destroyed %d\n", map);
}

void ProgressEvent(AsyncRequest* request)
{
    g_AsyncLoadMap = -1;
    const int32_t map = CreateDsMap(5, "id", double(request->id), nullptr, "status", 1.0, nullptr, "url", 0.0,
                                    request->url != nullptr ? request->url : "", "contentLength",
                                    double(request->contentLength), nullptr, "sizeDownloaded",
                                    double(request->received), nullptr);
    g_AsyncLoadMap = map;
    Async_FireEvent(62);
    ReleaseAsyncLoadMap();
    g_AsyncLoadMap = -1;
}

void Complete(AsyncRequest* request)
{
    g_AsyncLoadMap = -1;
    if (request->onResult != nullptr) {
        const int32_t n = request->onResult(request, request->userData, &g_AsyncLoadMap);
        if (n >= 60) Async_FireEvent(n);
        ReleaseAsyncLoadMap();
    }
    g_AsyncLoadMap = -1;
    if (request->onCleanup != nullptr) request->onCleanup(request);
    delete request;
}

} // namespace

void (*g_AsyncSequenceTurn)(int32_t eventNumber) = nullptr;

void Async_FireEvent(int32_t eventNumber)
{
    if (!IsFiredEvent(eventNumber)) return;
    if (g_AsyncSequenceTurn != nullptr) {
        try {
            g_AsyncSequenceTurn(eventNumber);
        } catch (const QBQVLException& exception) {
            VM_HandleUnhandledException(exception);
        }
    }
    Event_DispatchOther(eventNumber);
}

void HTTP_Update()
{
    // HTTP workers would be reaped and started here; HTTP requests are not
    // built.
    ListGuard list;
    DebugView_RunQueued();
    AsyncRequest* previous = nullptr;
    AsyncRequest* request = g_AsyncRequests;
    while (request != nullptr) {
        if (request->onTick != nullptr) request->onTick(request);
        const int32_t status = request->status;
        if (status == ASYNC_RECEIVING && request->onResult != nullptr) {
            ProgressEvent(request);
        } else if (status == ASYNC_FINISHED) {
            if (previous != nullptr) previous->next = request->next;
            else g_AsyncRequests = request->next;
            request->next = nullptr;
            Complete(request);
            // Handlers may have posted or finished requests anywhere in the
            // list: start again from the head.
            previous = nullptr;
            request = g_AsyncRequests;
            continue;
        }
        previous = request;
        request = request->next;
    }
}
