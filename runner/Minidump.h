// Our own writer of the published crash-dump ("minidump") layout for Linux
// x86-64: header, stream directory, system information, the faulting
// thread with its register context and stack, the module list (the mapped
// files of /proc/self/maps), the exception and the memory list. A full dump
// adds the process's private writable memory as a 64-bit memory list.
//
// Everything here is async-signal-safe: static buffers, raw system calls,
// no allocation, no locks. It is meant to run inside a fatal-signal handler.
#pragma once

#include <cstdint>

#include <ucontext.h>

// Dump kinds written into the header's flags.
constexpr uint64_t MINIDUMP_KIND_NORMAL = 0x5;   // data sections, handle data
constexpr uint64_t MINIDUMP_KIND_FULL = 0x1A25;  // + unloaded modules, private memory, memory and thread info

// Stream types.
constexpr uint32_t MD_THREAD_LIST = 3;
constexpr uint32_t MD_MODULE_LIST = 4;
constexpr uint32_t MD_MEMORY_LIST = 5;
constexpr uint32_t MD_EXCEPTION = 6;
constexpr uint32_t MD_SYSTEM_INFO = 7;
constexpr uint32_t MD_MEMORY64_LIST = 9;

constexpr uint32_t MD_SIGNATURE = 0x504d444d; // "MDMP"
constexpr uint32_t MD_VERSION = 0xa793;
constexpr uint32_t MD_CONTEXT_AMD64_SIZE = 1232;

struct MinidumpRequest {
    int fd = -1;
    bool full = false;
    int32_t threadId = 0;
    const ucontext_t* context = nullptr; // null: no thread context, no exception
    int32_t signal = 0;                  // the exception code (the signal number)
    uint64_t faultAddress = 0;           // the fault's data address
};

// Writes the dump at the file's current position (expected 0). False when a
// write failed; `*errorOut` then holds the errno.
bool Minidump_Write(const MinidumpRequest& request, int* errorOut);
