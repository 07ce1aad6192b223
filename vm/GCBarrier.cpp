// Write barrier, write-owner stack, root set and the main-thread guard.
// Every store of an object reference into another object is reported here so
// that incremental marking and generation-0 collections stay sound.

#include <cstdlib>
#include <cstring>
#include <new>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "vm/GC.h"
#include "vm/GCInternal.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"

namespace {

// ---------------------------------------------------------------------------
// Write-owner stack

CScriptObject** s_owners = nullptr;
int32_t s_ownerCapacity = 0;
int32_t s_ownerDepth = 0;

// ---------------------------------------------------------------------------
// Root set: a pointer set owned by the root holder, a collector proxy that
// lives in the oldest generation and marks every member.

class GCRootHolder final : public CScriptObject {
public:
    GCRootHolder() : members(new GCObjectSet(nullptr, 8)) { objectKind = OBJECT_KIND_GC_PROXY; }
    ~GCRootHolder() override { delete members; }

    bool Mark(uint32_t* liveBits, int32_t bitCount) override
    {
        if (!CScriptObject::Mark(liveBits, bitCount))
            return false;
        for (auto& b : *members)
            GC_Remember(b.key, false);
        return true;
    }
    void Free(bool keepMap) override
    {
        CScriptObject::Free(keepMap);
        delete this;
    }
    void ThreadFree(bool keepMap, GCReleaseList* list) override
    {
        CScriptObject::ThreadFree(keepMap, list);
        delete this;
    }

    GCObjectSet* members;
};

GCRootHolder* s_rootHolder = nullptr;

GCRootHolder* EnsureRootHolder()
{
    if (s_rootHolder != nullptr)
        return s_rootHolder;
    GC_EnsureInit();
    auto* holder = new (std::nothrow) GCRootHolder();
    if (holder == nullptr)
        return nullptr;
    // The holder is as old as anything gets: it is a root of full
    // collections through generation 4's remembered set and, through the
    // barrier, of every generation between it and its members.
    const int32_t saved = g_GCState.allocationGeneration;
    g_GCState.allocationGeneration = GC_GENERATIONS - 1;
    holder->Register();
    g_GCState.allocationGeneration = saved;
    holder->flags |= OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN;
    g_GC.generations[GC_GENERATIONS - 1].remembered->Insert(holder, 0);
    s_rootHolder = holder;
    return holder;
}

inline bool WithinTarget(const CScriptObject* o) { return o->generation <= g_GCState.targetGeneration; }

inline bool QueueableDuringMark(const CScriptObject* stored)
{
    const uint32_t n = g_GCState.collectionNumber;
    return GC_Marking() && static_cast<uint32_t>(stored->creationStamp) != n && stored->markStamp != n &&
           WithinTarget(stored);
}

void CheckMainThread()
{
    if (GC_MainThreadKnown() && !GC_IsMainThread())
        GC_ReportThreadSafetyError("You are copying a struct/array to another struct/array or a data structure on a thread");
}

} // namespace

void GC_ReportThreadSafetyError(const char* explanation)
{
    char* stack = g_GCServices.callStackText != nullptr ? g_GCServices.callStackText() : nullptr;
    if (stack == nullptr) {
        g_DebugOutput.Output("THREAD SAFETY ERROR, this code can only be executed on the main thread:\n%s\n",
                             explanation);
        return;
    }
    const size_t a = strlen(explanation);
    const size_t b = strlen(stack);
    char* text = static_cast<char*>(malloc(a + b + 2));
    if (text != nullptr) {
        memcpy(text, explanation, a);
        text[a] = '\n';
        memcpy(text + a + 1, stack, b + 1);
        g_DebugOutput.Output("THREAD SAFETY ERROR, this code can only be executed on the main thread:\n%s\n", text);
        free(text);
    } else {
        g_DebugOutput.Output("THREAD SAFETY ERROR, this code can only be executed on the main thread:\n%s\n",
                             explanation);
    }
    QV_FREE(stack);
}

// ---------------------------------------------------------------------------
// Barrier

void GC_WriteBarrier(CScriptObject* stored) { GC_WriteBarrier(GC_CurrentWriteOwner(), stored); }

void GC_WriteBarrier(CScriptObject* owner, CScriptObject* stored)
{
    CheckMainThread();
    if (owner == nullptr || stored == nullptr)
        return;
    bool queued = false;
    if (QueueableDuringMark(stored)) {
        const uint32_t n = g_GCState.collectionNumber;
        // An owner already scanned (or too new to be scanned) would hide the
        // stored object from this collection.
        if (owner->markStamp == n || static_cast<uint32_t>(owner->creationStamp) == n) {
            GC_Remember(stored, false);
            queued = true;
        }
    }
    const int32_t from = stored->generation;
    const int32_t to = owner->generation;
    if (to <= from)
        return;
    if (!g_GC.initialised)
        GC_EnsureInit();
    if (from >= 0 && from < GC_GENERATIONS && (stored->flags & OBJFLAG_GC_REMEMBERED) == 0) {
        stored->flags |= OBJFLAG_GC_REMEMBERED;
        g_GC.generations[from].remembered->Insert(stored, 0);
    }
    if (!queued && QueueableDuringMark(stored))
        GC_Remember(stored, false);
    const int32_t last = to < GC_GENERATIONS ? to : GC_GENERATIONS;
    // Only 0x40 here: 0x20 says that the object is in its own generation's
    // set, which the owner is not; sharing the bit would keep the owner out
    // of that set when it is itself stored into an older object later.
    for (int32_t g = from + 1; g < last; ++g) {
        if (g < 0)
            continue;
        owner->flags |= OBJFLAG_GC_REMEMBERED_BETWEEN;
        g_GC.generations[g].remembered->Insert(owner, 0);
    }
}

void GC_NoteDroppedObject(CScriptObject* object)
{
    if (object == nullptr)
        return;
    if (object->generation > g_GC.requestedGeneration)
        g_GC.requestedGeneration = object->generation;
}

void GC_Remember(CScriptObject* object, bool isRoot)
{
    if (object == nullptr || !GC_Marking())
        return;
    if ((object->flags & OBJFLAG_GC_QUEUED) != 0 || object->markStamp == g_GCState.collectionNumber)
        return;
    if (!isRoot && !WithinTarget(object))
        return;
    object->flags |= OBJFLAG_GC_QUEUED;
    g_GC.markStack.Push(GCMarkEntry {object, 0, static_cast<uint8_t>(isRoot ? 1 : 0)});
}

// ---------------------------------------------------------------------------
// Write-owner stack

int32_t GC_PushWriteOwner(CScriptObject* owner)
{
    const int32_t previous = s_ownerDepth;
    if (s_ownerDepth == s_ownerCapacity) {
        const int32_t grown = s_ownerCapacity > 0 ? s_ownerCapacity * 2 : 1;
        auto* fresh = static_cast<CScriptObject**>(
            QV_REALLOC(s_owners, static_cast<uint64_t>(grown) * sizeof(CScriptObject*)));
        if (fresh == nullptr) {
            // The depth still counts, so that pops stay balanced; the top
            // reads as no owner.
            ++s_ownerDepth;
            return previous;
        }
        s_owners = fresh;
        s_ownerCapacity = grown;
    }
    s_owners[s_ownerDepth++] = owner;
    return previous;
}

void GC_PopWriteOwner()
{
    if (s_ownerDepth > 0)
        --s_ownerDepth;
}

int32_t GC_WriteOwnerDepth() { return s_ownerDepth; }

void GC_SetWriteOwnerDepth(int32_t depth)
{
    if (depth >= 0 && depth <= s_ownerDepth)
        s_ownerDepth = depth;
}

CScriptObject* GC_CurrentWriteOwner()
{
    const int32_t top = s_ownerDepth - 1;
    return top >= 0 && top < s_ownerCapacity ? s_owners[top] : nullptr;
}

void GC_ResetWriteOwners() { s_ownerDepth = 0; }

// ---------------------------------------------------------------------------
// Root set

CScriptObject* GC_RootHolder() { return s_rootHolder; }

void GCRoots_Add(CScriptObject* object)
{
    if (object == nullptr)
        return;
    GCRootHolder* holder = EnsureRootHolder();
    if (holder == nullptr)
        return;
    holder->members->Insert(object, 0);
    GC_WriteBarrier(holder, object);
}

void GCRoots_Remove(CScriptObject* object)
{
    GCRootHolder* holder = s_rootHolder;
    if (holder == nullptr || object == nullptr || !holder->members->Remove(object))
        return;
    GCObjectSet* set = holder->members;
    const int32_t entries = set->Count();
    if (entries * 4 >= set->Capacity())
        return;
    const double wanted = entries * 1.6666666 > 8.0 ? entries * 1.6666666 : 8.0;
    int32_t size = 8;
    while (size < wanted)
        size *= 2;
    if (size >= set->Capacity())
        return;
    // Rebuilt at the smaller size; a new map's growth limit is 0.6 of it.
    auto* fresh = new (std::nothrow) GCObjectSet(nullptr, size);
    if (fresh == nullptr)
        return;
    for (auto& b : *set)
        fresh->Insert(b.key, 0);
    holder->members = fresh;
    delete set;
}

void GCRoots_RemoveObject(CScriptObject* object)
{
    if (object == nullptr)
        return;
    if (object->objectKind == OBJECT_KIND_INSTANCE && g_GCServices.physicsFree != nullptr)
        g_GCServices.physicsFree(object);
    GCRoots_Remove(object);
}

bool GCRoots_Contains(CScriptObject* object)
{
    return s_rootHolder != nullptr && object != nullptr && s_rootHolder->members->Find(object) != nullptr;
}

int32_t GCRoots_Count() { return s_rootHolder != nullptr ? s_rootHolder->members->Count() : 0; }

// Forgets the holder (it is reclaimed by the next full collection, and its
// members with it unless something else keeps them).
void GC_ForgetRootHolder()
{
    GCRootHolder* holder = s_rootHolder;
    if (holder == nullptr)
        return;
    s_rootHolder = nullptr;
    for (int32_t g = 0; g < GC_GENERATIONS; ++g)
        g_GC.generations[g].remembered->Remove(holder);
    holder->flags &= ~(OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN);
    holder->members->Free();
    holder->members->Init();
}

// ---------------------------------------------------------------------------
// Object records

void GC_NoteNewObject(CScriptObject* object)
{
    if (object == nullptr || object->tableSlot < 0)
        return;
    if (!g_GC.initialised)
        GC_EnsureInit();
    const int32_t g = object->generation;
    if (g < 0 || g >= GC_GENERATIONS)
        return;
    GCGeneration& gen = g_GC.generations[g];
    if (object->tableSlot < gen.lowestSlot)
        gen.lowestSlot = object->tableSlot;
    if (object->tableSlot > gen.highestSlot)
        gen.highestSlot = object->tableSlot;
}

void GC_DropRemembered(CScriptObject* o)
{
    const int32_t g = o->generation;
    if ((o->flags & OBJFLAG_GC_REMEMBERED_BETWEEN) != 0) {
        for (int32_t i = 0; i <= g && i < GC_GENERATIONS; ++i)
            g_GC.generations[i].remembered->Remove(o);
    } else if (g >= 0 && g < GC_GENERATIONS) {
        g_GC.generations[g].remembered->Remove(o);
    }
    o->flags &= ~(OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN);
}

void GC_ForgetObject(CScriptObject* object)
{
    if (object == nullptr)
        return;
    if ((object->flags & OBJFLAG_GC_QUEUED) != 0) {
        // Queued in the running collection: the entry must not outlive the
        // record.
        GCVector<GCMarkEntry>& stack = g_GC.markStack;
        for (int32_t i = 0; i < stack.count; ++i) {
            if (!stack.items[i].isValue && stack.items[i].pointer == object)
                stack.items[i].pointer = nullptr;
        }
        object->flags &= ~OBJFLAG_GC_QUEUED;
    }
    if ((object->flags & (OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN)) == 0)
        return;
    if (g_GC.initialised)
        GC_DropRemembered(object);
    else
        object->flags &= ~(OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN);
}
