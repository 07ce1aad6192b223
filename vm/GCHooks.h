// The collector's entry points that value copies call. The write barrier is
// told about every array holder or struct stored into a value; a value that
// drops its last visible reference to an object raises the generation that
// the next collection must reach.
#pragma once

#include <cstdint>

class CScriptObject;

// Called when a reference to `stored` is copied into a value; the receiving
// owner is the top of the collector's write-owner stack. Null is allowed.
void GC_WriteBarrier(CScriptObject* stored);

// Called when a value that held `object` (an array holder, struct or
// accessor) is overwritten with undefined: raises the collector's requested
// generation to the object's generation.
void GC_NoteDroppedObject(CScriptObject* object);

// ---------------------------------------------------------------------------
// What object records need of the collector. The collector owns this state
// and replaces the stand-ins in GCHooks.cpp; until then no collection runs,
// so the stand-ins record nothing.

struct RValue;

// Collector state that object creation and marking read.
struct GCObjectState {
    uint32_t collectionNumber;    // incremented when a collection starts; 1 at start
    int32_t targetGeneration;     // oldest generation the running collection covers
    int32_t allocationGeneration; // generation of new objects (0 during play)
    bool forceMark;               // one-shot: the next Mark ignores the generation rule
    int64_t markedCount;          // objects marked in the running collection
};
extern GCObjectState g_GCState;

// Queues an object for marking in the running collection.
void GC_Remember(CScriptObject* object, bool isRoot);
// Write barrier with an explicit owner (null owner or stored allowed).
void GC_WriteBarrier(CScriptObject* owner, CScriptObject* stored);
// Write-owner stack: push returns the previous depth; pop never goes below 0.
int32_t GC_PushWriteOwner(CScriptObject* owner);
void GC_PopWriteOwner();
// Keeps a shared object (prototype, bound builtin) alive.
void GCRoots_Add(CScriptObject* object);
// A new object took its table slot: widen its generation's slot bounds.
void GC_NoteNewObject(CScriptObject* object);
// Takes an object out of every generation's remembered set before it is
// recycled outside a collection (the "Locals" struct of a finished call).
void GC_ForgetObject(CScriptObject* object);

// The free thread's batch of values for the main thread to release (the
// free thread builds it). `returnSlot` is the byte stored with the value:
// 1 for a variable slot, which goes back to the slot cache once released.
struct GCReleaseList;
void GC_ReleaseList_AddValue(GCReleaseList* list, RValue* value, uint8_t returnSlot);

// The main-thread mark: a thread-local word set to 0x1337c0de on the main
// thread by start-up; every other thread has a different value.
constexpr uint32_t GC_MAIN_THREAD_MARK = 0x1337c0de;
void GC_SetMainThread();
bool GC_IsMainThread();
// Whether any thread has been marked yet.
bool GC_MainThreadKnown();
