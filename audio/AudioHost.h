// The engine's five host tables for the audio library: memory from the
// engine allocator, files, the engine's warning and debug output, critical
// sections and engine threads.
#pragma once

#include "QBAL/src/QBAL.h"

// Installs the five tables in order (allocator, filesystem, logging, mutex,
// thread) on the calling thread, which becomes the thread whose warnings may
// reach scripts. Returns the first failing setter's result, else 0.
AudioResult Audio_InstallHostTables();

void* Audio_HostAlloc(uint64_t size);
void* Audio_HostAllocAligned(uint32_t alignment, uint64_t size);
void Audio_HostFree(void* block);
int32_t Audio_HostFileOpen(const char* path, void* user, int32_t (*onOpened)(void*, void*), int32_t (*onFailed)(void*));
int Audio_HostFileClose(void* file);
size_t Audio_HostFileRead(void* buffer, size_t size, size_t count, void* file);
int Audio_HostFileSeek(void* file, int64_t offset, int origin);
long Audio_HostFileTell(void* file);
void Audio_HostLog(int32_t level, const char* text);
void* Audio_HostMutexCreate();
void Audio_HostMutexDestroy(void* handle);
void Audio_HostMutexLock(void* handle);
void Audio_HostMutexUnlock(void* handle);
void Audio_HostThreadCreate(void** handle, int32_t (*function)(void*), void* user);
void Audio_HostThreadJoin(void* handle);
void Audio_HostThreadSleep(uint32_t milliseconds);
bool Audio_HostThreadShouldStop(void* handle);
