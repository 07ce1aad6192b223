// State shared by the collector's files (GC.cpp, GCBarrier.cpp,
// GCFreeThread.cpp). Not for use outside the collector.
#pragma once

#include <atomic>
#include <cstdint>

#include "Platform/CHashMap.h"
#include "Platform/MemoryManager.h"
#include "vm/GC.h"

class CScriptObject;

// A remembered set: pointer keys, the value unused.
using GCObjectSet = CHashMap<CScriptObject*, uint8_t, CHashCollectedObjectPolicy>;

struct GCGeneration {
    GCObjectSet* remembered;
    int32_t lowestSlot;
    int32_t highestSlot;
    int32_t lastCollectionStep;
    int32_t markedBaseline;
    int32_t deadBaseline;
    int32_t markedCount;
    int32_t deadCount;
    float ratio;
    int32_t previousHighestAge;
    int32_t highestAge;
    int32_t baselineGeneration;
    int64_t currentTime;
    int64_t previousTime;

    void Init();
    void Destroy();
    // Counters and bounds back to their start values; times are kept.
    void ResetFigures();
};

struct GCMarkEntry {
    void* pointer;
    uint8_t isValue;
    uint8_t isRoot;
};
static_assert(sizeof(GCMarkEntry) == 16, "mark entries are 16 bytes");

// Growable array of plain records, capacity doubling from 1.
template <typename T>
struct GCVector {
    T* items = nullptr;
    int32_t count = 0;
    int32_t capacity = 0;
    bool Push(const T& item)
    {
        if (count == capacity) {
            const int32_t grown = capacity > 0 ? capacity * 2 : 1;
            auto* fresh = static_cast<T*>(QV_REALLOC(items, static_cast<uint64_t>(grown) * sizeof(T)));
            if (fresh == nullptr)
                return false; // reported by the allocator
            items = fresh;
            capacity = grown;
        }
        items[count++] = item;
        return true;
    }
    void Free()
    {
        QV_FREE(items);
        items = nullptr;
        count = 0;
        capacity = 0;
    }
};

struct GCCollector {
    bool initialised = false;
    bool enabled = true;
    int64_t budget = 100;
    bool collectRequest = false;
    int32_t requestedGeneration = -1;
    int32_t target = 0;
    int32_t state = 0; // 0 idle, 1 marking, 2 ended early by disposers
    int32_t stepCounter = 0;
    int32_t lastCollected = 0;
    bool haveLastStats = false;
    uint32_t lastCollectionTime = 0;
    bool multithreadedFree = true;
    int32_t pendingMultithreadedFree = -1; // -1 none, else the new setting
    bool firstStepOfCollection = false;
    // The sweep of the running collection was put off once already.
    bool sweepDeferred = false;

    GCGeneration generations[GC_GENERATIONS];

    uint32_t* markBits = nullptr;
    int32_t markWords = 0;
    GCVector<GCMarkEntry> markStack;

    int32_t rangeStart = 0;
    int32_t rangeEnd = 0; // one past the last slot to sweep

    double learnedEntries = 0.0;
    int32_t previousLive = -1;

    GCVector<CScriptObject*> deadList;
    GCVector<CScriptObject*> freeHere;
    GCVector<GCRootProvider> providers;

    int64_t disposedCount = 0;
    int64_t freedCount = 0;
};
extern GCCollector g_GC;

// Whether the running collection is marking (the barrier's incremental rule).
inline bool GC_Marking() { return g_GC.state == 1; }

// Creates the generations on first use.
void GC_EnsureInit();

// Root holder and write-owner stack (GCBarrier.cpp).
CScriptObject* GC_RootHolder();
// Drops the holder: its members are no longer kept alive.
void GC_ForgetRootHolder();
void GC_ResetWriteOwners();
// Takes o out of the remembered sets its flags name (one generation, or all
// up to its own when remembered between) and clears those flags.
void GC_DropRemembered(CScriptObject* o);

// Free thread hand-over (GCFreeThread.cpp).
// True when the free thread runs and may take a batch.
bool GC_FreeThreadAvailable();
// Whether the free thread has finished every posted batch.
bool GC_FreeThreadIdle();
// Appends a dead object to the batch being built.
void GC_FreeList_Add(CScriptObject* object);
int32_t GC_FreeList_Count();
// Hands the built batch to the free thread (posted + 1).
void GC_FreeList_Post();
// Frees dead objects on the calling (main) thread: every value first, then
// the array records, so that no release touches a record already gone.
void GC_FreeNow(CScriptObject** objects, int32_t count);
// One frame in µs, for the free thread's pacing.
void GC_SetFrameMicros(int64_t micros);
