// Temporary malloc-backed stand-in; replaced by the pooled allocator.
#include "Platform/MemoryManager.h"
#include <cstdlib>
#include <cstring>

void* MemoryManager::Alloc(uint64_t size, const char*, int, bool clear) { if (!size) return nullptr; return clear ? calloc(1, size) : malloc(size); }
void* MemoryManager::AllocUnchecked(uint64_t size, const char* f, int l, bool clear) { return Alloc(size ? size : 1, f, l, clear); }
void* MemoryManager::ReAlloc(void* b, uint64_t size, const char*, int, bool) { return realloc(b, size); }
void MemoryManager::Free(void* b, bool) { free(b); }
char* MemoryManager::StrDup(const char* t) { return strdup(t); }
void MemoryManager::EnablePools() {}
