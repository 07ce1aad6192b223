// Blocks the memory manager has handed out and not had back: equal before
// and after a run that leaks nothing.
#pragma once

#include <cstdint>

#include "Platform/MemoryManager.h"
#include "Platform/MemoryPool.h"

namespace vmtest {

// Heap blocks and pool blocks in use (strings come from the pools once
// they are on).
inline int64_t LiveBlocks()
{
    MemoryStatistics s;
    MemoryManager::GetStatistics(&s);
    int64_t n = s.blockCount;
    for (int i = 0; i < MemoryManager::kPoolCount; ++i)
        if (MemoryPool* pool = MemoryManager::GetPool(i)) n += pool->UsedCount();
    return n;
}

} // namespace vmtest
