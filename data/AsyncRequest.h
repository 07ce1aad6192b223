// The process-wide list of pending asynchronous requests and the events they
// post. Background and deferred work (image loads, dialogs, buffer groups,
// HTTP, networking, audio, extensions) reaches scripts as an asynchronous
// Other event (60 and above), run on the main thread by the per-step reaper
// while async_load names the result's ds_map.
//
// Lock order: the list lock before the data-structure lock, never after it.
#pragma once

#include <cstdint>

struct AsyncRequest;

// Builds the result map, stores its index through `asyncLoad` and returns the
// Other-event number to fire (below 60: none).
using AsyncResultFn = int32_t (*)(AsyncRequest* request, void* userData, int32_t* asyncLoad);
using AsyncRequestFn = void (*)(AsyncRequest* request);

enum AsyncRequestStatus : int32_t {
    ASYNC_RUNNING = 1,
    ASYNC_RECEIVING = 3,      // a progress event on every reap
    ASYNC_OPENED = 5,
    ASYNC_SENDING = 6,
    ASYNC_FINISHED = 7,       // fires at the next reap, then is destroyed
    ASYNC_WAIT_POST = 8,
    ASYNC_WAIT_GET = 9,
    ASYNC_WAIT_SEND = 10,
};

struct AsyncRequest {
    // Links the request into the list (after the last one when `appendAtTail`
    // and the list is not empty, else at the head), gives it the next id and
    // an empty headers map. A size above 0 allocates the result buffer.
    AsyncRequest(const char* url, int32_t bufferSize, AsyncResultFn onResult, AsyncRequestFn onCleanup,
                 void* userData, bool appendAtTail);
    // Frees the buffer, the url and the headers map. Does not unlink: callers
    // unlink first.
    virtual ~AsyncRequest();
    AsyncRequest(const AsyncRequest&) = delete;
    AsyncRequest& operator=(const AsyncRequest&) = delete;

    AsyncRequest* next = nullptr;
    uint8_t* buffer = nullptr;
    void* userData = nullptr;       // owned by the creator
    char* url = nullptr;
    AsyncResultFn onResult = nullptr;
    AsyncRequestFn onCleanup = nullptr;
    AsyncRequestFn onTick = nullptr;   // run on every reap while listed
    int32_t status = ASYNC_RUNNING;
    int32_t id = 0;
    uint8_t complete = 0;
    int32_t httpStatus = 200;
    int32_t headersMap = -1;
    int32_t capacity = 0;
    int32_t received = 0;
    int32_t contentLength = -1;
};

// What a posted event carries.
struct PostedEvent {
    int32_t map;
    int32_t eventNumber;
    int32_t buffer;   // destroyed after the event; -1 none
};

// The list head; walk or change it only with the list lock held.
extern AsyncRequest* g_AsyncRequests;
// The id the next request takes: 0 at start, never reset (native extensions
// are handed its address).
extern int32_t g_AsyncRequestId;

// The list lock: re-entrant, created on first use.
void AsyncRequests_Lock();
void AsyncRequests_Unlock();

// Unlinks and destroys a listed request; one not listed is left alone.
void AsyncRequest_Remove(AsyncRequest* request);

// Queue an event of that number carrying the map (which then belongs to the
// event); any thread. It fires on the main thread at the next reap.
void Async_PostMapEvent(int32_t map, int32_t eventNumber);
// The same with a buffer that is destroyed after the event has run.
void Async_PostValueEvent(int32_t map, int32_t buffer, int32_t eventNumber);

int32_t PostedEvent_OnResult(AsyncRequest* request, void* userData, int32_t* asyncLoad);
void PostedEvent_OnCleanup(AsyncRequest* request);

// Runs one asynchronous Other event on every live instance that has it and
// existed when the dispatch began. Only 60-64, 66-75 and 80 fire.
void Async_FireEvent(int32_t eventNumber);
// The sequences' turn at an asynchronous event, before the instances'
// (the sequence subsystem sits above this one); null for none.
extern void (*g_AsyncSequenceTurn)(int32_t eventNumber);
// The per-step reaper: drains the debug-view callbacks, runs request ticks,
// progress events of receiving requests, and fires and destroys finished
// requests. Main thread.
void HTTP_Update();

// Shutdown: the pending requests are dropped without firing (their cleanup
// runs and their memory is freed).
void AsyncRequests_Shutdown();
