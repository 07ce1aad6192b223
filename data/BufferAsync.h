// Asynchronous buffer saves and loads: single files or groups collected
// between buffer_async_group_begin and _end, done in the next asynchronous
// pass of the frame and reported by one Save-Load event (other event 72).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/AsyncRequest.h"
#include "vm/RValue.h"

class CInstance;

struct BufferGroupItem {
    int32_t buffer = -1;
    std::string name;
    std::vector<uint8_t> saved; // saves only: the bytes taken when queued
    int32_t size = -1;
    int32_t offset = 0;
    void* user = nullptr; // handed back to a completion routine
};

struct BufferGroupRequest : AsyncRequest {
    BufferGroupRequest(AsyncResultFn completion, void* user);
    std::vector<BufferGroupItem> items; // newest first
    std::string group;
    bool save = false;
    int32_t resultStatus = 1;
    int32_t error = 0;
    bool emptyName = false;
    void* completionUser = nullptr;
    bool done = false;
};

// The open group's name (empty and closed when !g_BufferGroupOpen).
extern bool g_BufferGroupOpen;
extern std::string g_BufferGroupName;

// → the request id, or -1 when refused. A null completion means the
// Save-Load result map of the buffer groups.
int32_t BufferGroup_Start(bool save, std::vector<BufferGroupItem> items, const char* group, AsyncResultFn completion,
                          void* user, bool resetLists);
int32_t Buffer_SaveAsync(int32_t buffer, const char* name, int64_t offset, int64_t size);
int32_t Buffer_LoadAsync(int32_t buffer, const char* name, int64_t offset, int64_t size);
void BufferGroup_Process(AsyncRequest* request);
int32_t BufferGroup_Complete(AsyncRequest* request, void* userData, int32_t* asyncLoad);
// Drops an open group and its collected items (game end, tests).
void BufferGroup_Reset();

void F_BufferSaveAsync(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_BufferLoadAsync(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_BufferAsyncGroupBegin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_BufferAsyncGroupEnd(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_BufferAsyncGroupOption(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Where buffer_async_group_option "temprloc" adds a write-allowed prefix;
// the sandbox installs it.
extern void (*g_BufferAddWritePrefix)(const char* path);
