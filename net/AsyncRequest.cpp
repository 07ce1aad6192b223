/*
 * Keeps the linked list of asynchronous requests and its lock, and posts ready-made events as
 * requests that need no work. A request takes its id and links itself in from its constructor; the
 * posting functions then mark it finished. The reaper later unlinks it, asks onResult for the map
 * and event number, runs onCleanup and deletes it. Where both locks are held here, the list lock
 * is taken before the data-structure lock, and new code must keep that order.
 */
#include "net/AsyncRequest.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "data/BufferTable.h"
#include "data/ds/DsMap.h"
#include "host/sync/Sync.h"

AsyncRequest* g_AsyncRequests = nullptr;
int32_t g_AsyncRequestId = 0;

namespace {

// One thread must be able to enter this lock repeatedly: AsyncRequest_Remove holds it while the
// destructor takes it again.
host::CriticalSection& ListLock()
{
    // Made on first use: posters may run before any start-up code.
    static host::CriticalSection lock(1024);
    return lock;
}

struct ListGuard {
    ListGuard() { AsyncRequests_Lock(); }
    ~ListGuard() { AsyncRequests_Unlock(); }
    ListGuard(const ListGuard&) = delete;
    ListGuard& operator=(const ListGuard&) = delete;
};

struct DsGuard {
    DsGuard() { DS_Lock(); }
    ~DsGuard() { DS_Unlock(); }
    DsGuard(const DsGuard&) = delete;
    DsGuard& operator=(const DsGuard&) = delete;
};

char* CopyText(const char* text)
{
    if (text == nullptr) return nullptr;
    const size_t n = strlen(text) + 1;
    auto* copy = static_cast<char*>(QV_ALLOC_NOCLEAR(n));
    memcpy(copy, text, n);
    return copy;
}

void Post(int32_t map, int32_t buffer, int32_t eventNumber)
{
    auto* posted = new PostedEvent{map, eventNumber, buffer};
    // Appended at the tail, so that events are met by the reaper in the order they were posted.
    auto* request = new AsyncRequest(nullptr, 0, PostedEvent_OnResult, PostedEvent_OnCleanup, posted, true);
    // A reap that meets the request before this still sees it running.
    ListGuard list;
    request->status = ASYNC_FINISHED;
}

} // namespace

void AsyncRequests_Lock() { ListLock().Enter(); }
void AsyncRequests_Unlock() { ListLock().Leave(); }

AsyncRequest::AsyncRequest(const char* urlText, int32_t bufferSize, AsyncResultFn result, AsyncRequestFn cleanup,
                           void* data, bool appendAtTail)
    : userData(data), onResult(result), onCleanup(cleanup)
{
    ListGuard list;
    DsGuard ds;
    if (bufferSize > 0) buffer = static_cast<uint8_t*>(QV_ALLOC(size_t(bufferSize)));
    capacity = bufferSize;
    url = CopyText(urlText);
    id = g_AsyncRequestId;
    // Wraps instead of overflowing: ids are only compared for equality.
    g_AsyncRequestId = int32_t(uint32_t(g_AsyncRequestId) + 1u);
    if (appendAtTail && g_AsyncRequests != nullptr) {
        AsyncRequest* last = g_AsyncRequests;
        while (last->next != nullptr) last = last->next;
        last->next = this;
    } else {
        next = g_AsyncRequests;
        g_AsyncRequests = this;
    }
    headersMap = CreateDsMap(0);
}

// Neither unlinks the request nor runs onCleanup; a caller must take it off the list first, or the
// list keeps a dangling pointer.
AsyncRequest::~AsyncRequest()
{
    ListGuard list;
    if (buffer != nullptr) QV_FREE(buffer);
    buffer = nullptr;
    if (url != nullptr) QV_FREE(url);
    url = nullptr;
    if (headersMap != -1) {
        DsGuard ds;
        DsMap_Destroy(headersMap);
        headersMap = -1;
    }
}

void AsyncRequest_Remove(AsyncRequest* request)
{
    if (request == nullptr) return;
    ListGuard list;
    // Walking the links rather than the nodes lets the head be removed like any other entry. A
    // request that isn't in the list is left undeleted.
    for (AsyncRequest** link = &g_AsyncRequests; *link != nullptr; link = &(*link)->next) {
        if (*link == request) {
            *link = request->next;
            request->next = nullptr;
            delete request;
            return;
        }
    }
}

void Async_PostMapEvent(int32_t map, int32_t eventNumber) { Post(map, -1, eventNumber); }

void Async_PostValueEvent(int32_t map, int32_t buffer, int32_t eventNumber) { Post(map, buffer, eventNumber); }

int32_t PostedEvent_OnResult(AsyncRequest*, void* userData, int32_t* asyncLoad)
{
    const auto* posted = static_cast<const PostedEvent*>(userData);
    // An answer below 60 makes the reaper fire no event.
    if (posted == nullptr) return -1;
    *asyncLoad = posted->map;
    return posted->eventNumber;
}

// Frees the buffer slot, if any (-1 means none), but not the map, which the reaper destroys after
// the event. Clearing userData makes a second call harmless.
void PostedEvent_OnCleanup(AsyncRequest* request)
{
    auto* posted = static_cast<PostedEvent*>(request->userData);
    if (posted == nullptr) return;
    if (posted->buffer >= 0) Buffer_FreeSlot(posted->buffer);
    delete posted;
    request->userData = nullptr;
}

void AsyncRequests_Shutdown()
{
    ListGuard list;
    // The head is read afresh each time and unlinked before its cleanup runs, so requests added by
    // a cleanup are removed too. No results are delivered.
    while (AsyncRequest* request = g_AsyncRequests) {
        g_AsyncRequests = request->next;
        request->next = nullptr;
        if (request->onCleanup != nullptr) request->onCleanup(request);
        delete request;
    }
}
