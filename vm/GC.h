// The garbage collector: five generations, incremental marking bounded by a
// time budget per frame, a sweep over the object table's bitmaps, disposers,
// promotion and slot compaction, and the free thread that releases dead
// objects off the main thread. The object records reach it through
// vm/GCHooks.h; this header is for the frame loop, start-up, shutdown, the
// gc_* builtins and the subsystems that own roots.
//
// Everything here belongs to the main thread except the free thread itself.
#pragma once

#include <cstdint>

#include "vm/GCHooks.h"

struct RValue;

constexpr int32_t GC_GENERATIONS = 5;

// One step: -1 from the frame, 0-4 to collect up to that generation at once
// (forced: no time checks). Returns the collector's state afterwards
// (0 idle, 1 marking continues next step, 2 ended early by disposers).
int32_t GC_Collect(int32_t requestedGeneration);
// The per-frame entry: one bounded step. The frame loop calls it once per
// frame after the draw pass unless a room change is pending.
void GC_Frame();
// Full, synchronous collection of every generation, even while the collector
// is disabled; waits for the free thread and completes its work.
void GC_CollectAll();
// After a game change and at shutdown: waits for the free thread, completes
// its work and empties every generation's bookkeeping.
void GC_Reset();
// Shutdown: forgets the global object, the root holder and the shared
// prototypes so that a following full collection may reclaim them.
void GC_ReleaseRoots();

// What the gc_* builtins steer.
void GC_RequestCollect(); // gc_collect: generations 0-3 forced at the next step
void GC_Enable(bool enabled);
bool GC_IsEnabled();
void GC_SetTimeBudget(int64_t microseconds); // negative: adaptive
int64_t GC_GetTimeBudget();
// Whether dead objects go to the free thread; applied when a collection
// reaches its sweep.
void GC_SetMultithreadedFree(bool on);
bool GC_MultithreadedFree();

struct GCStats {
    bool haveLast;              // the last step recorded statistics of a generation
    int32_t objectsTouched;     // marked count of the generation collected last
    int32_t objectsCollected;   // its dead count
    int64_t traversalTime;      // its collection time (µs)
    uint32_t collectionTime;    // the last collection's time (µs)
    int32_t gcFrame;            // step counter
    int32_t generationCollected;
    int32_t objectsInGeneration[GC_GENERATIONS]; // live objects of the table by generation
};
void GC_GetStats(GCStats* out);

// Figures for tests and tooling.
int32_t GC_State();
int32_t GC_TargetGeneration();
int32_t GC_RequestedGeneration();
uint32_t GC_CollectionNumber();
int32_t GC_RememberedCount(int32_t generation);
bool GC_IsRemembered(int32_t generation, CScriptObject* object);
// Generation's table slot bounds (0x7fffffff / -1 when none).
void GC_GenerationBounds(int32_t generation, int32_t* lowest, int32_t* highest);
// Disposers that ran, and objects freed, since start.
int64_t GC_DisposedCount();
int64_t GC_FreedCount();

// Root sources asked at every step and once more before the sweep; a
// provider calls GC_PushRoot / GC_PushRootValue for what it keeps alive
// (instances, the room's and the layer system's root objects, ...).
using GCRootProvider = void (*)();
void GC_AddRootProvider(GCRootProvider provider);
void GC_RemoveRootProvider(GCRootProvider provider);
void GC_PushRoot(CScriptObject* object);
void GC_PushRootValue(const RValue* value);

bool GCRoots_Contains(CScriptObject* object);
int32_t GCRoots_Count();

// What the collector needs of parts that are built elsewhere; a null entry
// means the part is not there yet.
struct GCServices {
    // Runs an object's "@@Dispose@@" method with the object as self and
    // other and no arguments. Null: no disposer can run.
    void (*callDisposer)(CScriptObject* object, RValue* method);
    // The current call stack as a new text freed with QV_FREE (null: none),
    // shown with the thread-safety error.
    char* (*callStackText)();
    // Game speed in frames per second (at least 1 is used); null: 60.
    int32_t (*gameSpeed)();
    // Engine time (µs) at which the current frame started; null: the step's
    // own start, so the adaptive budget is one frame minus 2000 µs.
    int64_t (*frameStartTime)();
    // Frees an instance's physics record before the instance is freed.
    void (*physicsFree)(CScriptObject* instance);
    bool adaptiveBudget;       // honour a negative budget setting (on by default)
    bool fullCollectionsOff;   // -headless switched GC_CollectAll off
};
extern GCServices g_GCServices;

// Prints the thread-safety error with an explanation and, when a call-stack
// service exists, the call stack.
void GC_ReportThreadSafetyError(const char* explanation);

// ---------------------------------------------------------------------------
// Free thread

// Starts the free thread once (later calls do nothing); false when the thread
// could not be created, in which case dead objects are freed on the main
// thread.
bool GC_StartFreeThread();
// Stops and joins the free thread after its current batch (tests, process
// end). Dead objects are then freed on the main thread.
void GC_StopFreeThread();
bool GC_FreeThreadRunning();
// Spins until the free thread finished the posted batch.
void GC_WaitForFreeThread();
// Main-thread completion of a finished batch: pending pool records go to
// their kinds' free lists, deferred values are released.
void GC_ProcessDecRefList();
// Batches posted to and finished by the free thread.
int32_t GC_FreeBatchesPosted();
int32_t GC_FreeBatchesDone();
// Tests: while held, the free thread leaves posted batches waiting (a thread
// slower than the game makes garbage).
void GC_HoldFreeThread(bool hold);

// The free thread's pacing, a pure function of its inputs so that it can be
// checked without a clock.
struct GCFreeThreadPacing {
    bool started = false;      // a round has run before
    int64_t lastRound = 0;     // time of the previous round
    int64_t sleep = 0;         // current sleep (µs)
};
// Computes the sleep before the next round from the round's start time.
int64_t GC_FreeThreadNextSleep(GCFreeThreadPacing* pacing, int64_t now, bool batchWaiting, int64_t frameMicros);
