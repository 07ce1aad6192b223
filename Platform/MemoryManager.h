// The engine allocator. Every engine allocation goes through it.
// (Interface contract; the pooled implementation lives in MemoryManager.cpp.)
#pragma once

#include <cstddef>
#include <cstdint>

class MemoryManager {
public:
    static void* Alloc(uint64_t size, const char* file, int line, bool clear);
    static void* AllocUnchecked(uint64_t size, const char* file, int line, bool clear);
    static void* ReAlloc(void* block, uint64_t size, const char* file, int line, bool clear);
    static void Free(void* block, bool skipStripeLock = false);
    static char* StrDup(const char* text);
    static void EnablePools();
};

#define QV_ALLOC(size) MemoryManager::Alloc((size), __FILE__, __LINE__, true)
#define QV_ALLOC_NOCLEAR(size) MemoryManager::Alloc((size), __FILE__, __LINE__, false)
#define QV_REALLOC(block, size) MemoryManager::ReAlloc((block), (size), __FILE__, __LINE__, false)
#define QV_FREE(block) MemoryManager::Free((block), false)
