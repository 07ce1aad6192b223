// Shared set-up of the benchmarks over live script objects (collector, object
// table): pools, the collector's main thread and empty variable tables with
// room for a few user slots, once per process.
#pragma once

#include "Platform/MemoryManager.h"
#include "vm/GC.h"
#include "vm/Variable.h"

namespace heapbench {

inline void Prepare()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    MemoryManager::EnablePools();
    GC_SetMainThread();
    Variable_BuiltIn_Init([] {}, nullptr);
    Variable_InitNameTables(0, 8);
}

} // namespace heapbench
