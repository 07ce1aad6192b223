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
// What object records need of the collector (vm/GC.cpp, vm/GCBarrier.cpp,
// vm/GCFreeThread.cpp); the collector's own entry points are in vm/GC.h.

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
// Depth of the write-owner stack; try blocks record it and restore it when
// they catch (a depth above the current one is ignored).
int32_t GC_WriteOwnerDepth();
void GC_SetWriteOwnerDepth(int32_t depth);
// The owner that receives values being copied (top of the stack), or null.
CScriptObject* GC_CurrentWriteOwner();
// Keeps a shared object (prototype, bound builtin) alive.
void GCRoots_Add(CScriptObject* object);
// Takes an object out of the root set (the set shrinks when sparse).
void GCRoots_Remove(CScriptObject* object);
// Before an object is freed: an instance's physics record goes first, then
// the object leaves the root set.
void GCRoots_RemoveObject(CScriptObject* object);
// A new object took its table slot: widen its generation's slot bounds.
void GC_NoteNewObject(CScriptObject* object);
// Takes an object out of every generation's remembered set and off the
// running collection's mark stack before it is recycled or deleted outside a
// collection (the "Locals" struct of a finished call; every record's
// destructor calls it).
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
