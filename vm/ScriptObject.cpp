/*
 * Implements the script object record: a map from variable ids to separately allocated value
 * slots, a prototype chain that reads fall back on, a list of weak references and a place in the
 * object table. Records of the pooled kinds come from CScriptObject_Alloc and go back through
 * Recycle or CScriptObject_ReleaseLocals, which empty them and push them on a free list per kind.
 * A call's locals can instead begin as a block on a per-thread arena and become a real record in
 * LazyLocals_MakeStruct. The typed setters all pass through SetterSlot, so a non-extensible object
 * refuses them. Hooks in g_ObjectModelServices are tested for null before the calls made here.
 */
#include "vm/ScriptObject.h"

#include <climits>
#include <cstring>
#include <new>
#include <typeinfo>

#include "Platform/MemoryManager.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

// While this is false, GetDisposeMethod reports no dispose method for any object.
bool g_GameStarted = false;
// Starts with all hooks null. The property hooks are copied into records as those are set up, so a
// hook installed later does not reach the records made before it.
ObjectModelServices g_ObjectModelServices = {};

namespace {

// Free records of the pooled kinds, linked through the two pool links.
constexpr int32_t kPooledKinds = 5; // kinds 0 to 4; only 0, 2 and 4 are pooled
// Indexed by object kind, so a kind has to pass IsPooledKind before it is used here; larger kinds
// lie outside the array.
CScriptObject* s_freeHeads[kPooledKinds] = {};

inline bool IsPooledKind(int32_t kind)
{
    return kind == OBJECT_KIND_STRUCT || kind == OBJECT_KIND_ACCESSOR || kind == OBJECT_KIND_PROPERTY;
}

// Both are made on first request and handed out from then on.
CScriptObject* s_plainPrototype = nullptr;
CScriptObject* s_rootPrototype = nullptr;

// Releases a variable's value, leaving the slot undefined.
inline void ReleaseValue(RValue* value)
{
    // Freed while the kind still tells what the payload refers to; setting undefined first would
    // lose the reference.
    RValue_Free(value);
    RValue_SetUndefined(value);
}

// Slot 70 sets bit 6 of word 2 (70 >> 5 is 2, 70 & 31 is 6). A null bit array, a record without a
// table slot and a slot at or past bitCount are skipped.
inline void SetBit(uint32_t* bits, int32_t bitCount, int32_t slot)
{
    if (bits != nullptr && slot >= 0 && slot < bitCount)
        bits[slot >> 5] |= 1u << (slot & 31);
}

// "toString" of a shared prototype: a "Function" wrapping the struct text
// builtin, when the method objects exist.
void AddToString(CScriptObject* prototype)
{
    const ObjectModelServices& s = g_ObjectModelServices;
    // Asked for before the services are tested, so the name has an id even when no function can be
    // made.
    const int32_t id = Variable_GetOrAddSlot("toString");
    if (s.functionFromBuiltin == nullptr || s.structToString == nullptr)
        return;
    if (CScriptObject* function = s.functionFromBuiltin(s.structToString, 0))
        prototype->AddObjectAt(id, function, 0);
}

} // namespace

// ---------------------------------------------------------------------------
// Record

CScriptObject::CScriptObject()
    : creationStamp(static_cast<int32_t>(g_GCState.collectionNumber))
{
}

// The weak-reference list is dropped here without calling clearWeakRefTarget for its entries; that
// is PreFree's work and has to come earlier.
CScriptObject::~CScriptObject()
{
    // Deleted by its owner rather than collected (an instance): the
    // collector's remembered sets and mark stack must not keep the address.
    GC_ForgetObject(this);
    ReleaseVariables(false);
    QV_FREE(weakRefs);
    weakRefs = nullptr;
    weakRefCount = 0;
    prototype = nullptr;
}

void CScriptObject::ReleaseValues()
{
    VariableMap* map = variables;
    if (map == nullptr)
        return;
    // Stops after the last stored entry: a small struct (a call's locals)
    // holds few of its map's entries. Each entry is emptied before its value
    // goes, so the map never points at a freed slot, and once all `count`
    // entries were met the array is already clear.
    int32_t left = map->count;
    // Remembered so that the test after the loop can tell whether the array was replaced while
    // values were being released.
    VariableMapEntry* const entries = map->entries;
    VariableMapEntry* const end = entries + map->capacity;
    for (VariableMapEntry* e = entries; left > 0 && e != end; ++e) {
        // Only a positive hash marks an entry in use.
        if (e->hash <= 0)
            continue;
        --left;
        RValue* const value = e->value;
        *e = VariableMapEntry {nullptr, 0, 0};
        if (value != nullptr) {
            ReleaseValue(value);
            VariableSlot_Free(value);
        }
    }
    // Either fewer entries were met than the map counted, or its array is another one now. In both
    // cases the map cannot be taken as blank, so Clear resets it as a whole.
    if (left > 0 || map->entries != entries) {
        map->Clear();
        return;
    }
    // The loop blanked the entries itself, so only the bookkeeping is left. The new stamp sets the
    // empty map apart from its earlier state, whose slots are gone.
    map->stamp = VariableSlot_NewStamp();
    map->count = 0;
}

// With keepMap, a map still at its initial capacity stays attached, empty, and spares the record's
// next life an allocation. A map that has grown is deleted anyway, so pooled records do not hoard
// large arrays.
void CScriptObject::ReleaseVariables(bool keepMap)
{
    VariableMap* map = variables;
    if (map == nullptr)
        return;
    ReleaseValues();
    if (keepMap && map->capacity == VariableMap::kInitialCapacity)
        return;
    VariableMap::Delete(map);
    variables = nullptr;
}

bool CScriptObject::CreateVariableMap()
{
    if (variables != nullptr)
        return true;
    variables = VariableMap::Create();
    return variables != nullptr;
}

// Adds a slot without looking for an existing one: the callers, FindSlot and GetOrAddSlot, search
// first. Null for an id that cannot be stored or when memory runs out.
RValue* CScriptObject::NewOwnSlot(int32_t id)
{
    if (!SlotId_IsStorable(id))
        return nullptr;
    if (variables == nullptr && !CreateVariableMap())
        return nullptr;
    RValue* value = VariableSlot_Alloc();
    if (value == nullptr)
        return nullptr;
    value->v64 = 0;
    value->flags = 0;
    // A locals record has VALUE_UNSET here, which lets HasVariable tell a variable never assigned
    // from one that holds undefined.
    value->kind = defaultKind;
    if (!variables->Insert(id, value)) {
        // The map did not take the slot, so it still belongs to this function.
        VariableSlot_Free(value);
        return nullptr;
    }
    return value;
}

RValue* CScriptObject::FindOwnSlot(int32_t id) const
{
    return variables != nullptr ? variables->Find(id) : nullptr;
}

// Searches the object's own map, then the prototypes from the nearest on, and adds a slot to this
// object when all miss. A slot found on a prototype is returned as it is, so writing through it
// changes the prototype; GetOrAddSlot looks at own variables only.
RValue* CScriptObject::FindSlot(int32_t id)
{
    RValue* value = variables != nullptr ? variables->Find(id) : nullptr;
    if (value == nullptr) {
        for (CScriptObject* p = prototype; p != nullptr; p = p->prototype) {
            if (p->variables != nullptr && (value = p->variables->Find(id)) != nullptr)
                break;
        }
        if (value == nullptr)
            return NewOwnSlot(id);
    }
    // A variable holding a Property yields the getter's result in scratch memory, so writing to
    // the returned value does not change the Property's slot.
    if ((value->kind & KIND_MASK) == VALUE_OBJECT && value->obj != nullptr &&
        value->obj->objectKind == OBJECT_KIND_PROPERTY && g_ObjectModelServices.propertyGet != nullptr) {
        auto* current = static_cast<RValue*>(ScratchArena_AllocAligned(sizeof(RValue), alignof(RValue)));
        // Without scratch memory the caller gets the slot with the Property object itself.
        if (current == nullptr)
            return value;
        // Scratch memory holds no valid value yet, and the getter may leave it unwritten.
        RValue_SetUndefined(current);
        g_ObjectModelServices.propertyGet(current, value, this, INT32_MIN);
        return current;
    }
    return value;
}

// Adds the variable when it is missing, unlike FindOwnSlot, which then returns null.
RValue* CScriptObject::GetOwnSlot(int32_t id) { return GetOrAddSlot(id); }

RValue* CScriptObject::GetOrAddSlot(int32_t id)
{
    if (variables != nullptr) {
        if (RValue* value = variables->Find(id))
            return value;
    }
    return NewOwnSlot(id);
}

// The map stays attached whatever its capacity.
void CScriptObject::ClearVariables() { ReleaseValues(); }

bool CScriptObject::RemoveVariable(int32_t id)
{
    RValue* value = variables != nullptr ? variables->Remove(id) : nullptr;
    if (value == nullptr)
        return false;
    // By now the map no longer has the entry, so nothing run by the release can find the slot
    // through it.
    ReleaseValue(value);
    VariableSlot_Free(value);
    return true;
}

// ---------------------------------------------------------------------------
// Collector operations

// A Property keeps the object it is bound to (slot 0, a raw pointer) alive:
// scripts can hold the Property longer than that object. Only a pointer to
// a live object counts.
CScriptObject* PropertyBoundObject(const CScriptObject* property)
{
    const RValue* v = property->FindOwnSlot(0);
    if (v == nullptr || (v->kind & KIND_MASK) != VALUE_PTR)
        return nullptr;
    // The stored pointer may outlive its object, so the address is looked up in the table and not
    // followed here.
    return ObjectTable_FindLive(v->ptr);
}

// Marks the record at most once per collection and queues the objects it refers to with
// GC_Remember instead of recursing, so deep or cyclic structures do not use up the stack. False
// means nothing was done: the record was already marked, or it is older than the collection's
// target. With target generation 0, a record of generation 1 is skipped.
bool CScriptObject::Mark(uint32_t* liveBits, int32_t bitCount)
{
    GCObjectState& gc = g_GCState;
    // Lets a single record past the generation test: the first one to get here uses the flag up,
    // and those after it are tested as usual.
    if (gc.forceMark)
        gc.forceMark = false;
    else if (generation > gc.targetGeneration)
        return false;
    // The stamp is compared with the collection's number, so marks need no resetting between
    // collections.
    if (markStamp == gc.collectionNumber)
        return false;
    ++gc.markedCount;
    flags &= ~OBJFLAG_DISPOSED;
    markStamp = gc.collectionNumber;
    SetBit(liveBits, bitCount, tableSlot);
    if (prototype != nullptr)
        GC_Remember(prototype, false);
    if (variables != nullptr) {
        for (int32_t i = 0; i < variables->capacity; ++i) {
            const VariableMapEntry& e = variables->entries[i];
            if (e.hash > 0 && e.value != nullptr) {
                if (CScriptObject* child = RefArray_ValueObject(e.value))
                    GC_Remember(child, false);
            }
        }
    }
    // The list holds raw pointers that PreFree hands to clearWeakRefTarget, so the objects behind
    // them are kept as long as this record is.
    for (uint32_t i = 0; i < weakRefCount; ++i) {
        if (weakRefs[i] != nullptr)
            GC_Remember(weakRefs[i], false);
    }
    if (objectKind == OBJECT_KIND_PROPERTY)
        if (CScriptObject* bound = PropertyBoundObject(this))
            GC_Remember(bound, false);
    return true;
}

// Marks this record alone, with no generation test and nothing queued.
bool CScriptObject::MarkSelf(uint32_t* liveBits, int32_t bitCount)
{
    if (markStamp == g_GCState.collectionNumber)
        return false;
    markStamp = g_GCState.collectionNumber;
    SetBit(liveBits, bitCount, tableSlot);
    return true;
}

// Goes one level down only: each child is stamped by MarkSelf, and its own children are not
// visited.
void CScriptObject::MarkChildren(uint32_t* liveBits, int32_t bitCount)
{
    if (prototype != nullptr)
        prototype->MarkSelf(liveBits, bitCount);
    if (variables == nullptr)
        return;
    for (int32_t i = 0; i < variables->capacity; ++i) {
        const VariableMapEntry& e = variables->entries[i];
        if (e.hash <= 0 || e.value == nullptr)
            continue;
        const uint32_t kind = e.value->kind & KIND_MASK;
        // Only values that hold an object directly count here, while Mark asks
        // RefArray_ValueObject for the object of a value.
        if ((kind == VALUE_OBJECT || kind == VALUE_ACCESSOR) && e.value->obj != nullptr)
            e.value->obj->MarkSelf(liveBits, bitCount);
    }
    if (objectKind == OBJECT_KIND_PROPERTY)
        if (CScriptObject* bound = PropertyBoundObject(this))
            bound->MarkSelf(liveBits, bitCount);
}

// Weak references are cleared first, while the variables and the prototype are still in place. The
// record's own memory stays; Recycle then pools or deletes it.
void CScriptObject::Free(bool keepMap)
{
    PreFree();
    ReleaseVariables(keepMap);
    prototype = nullptr;
}

// The variant of Free that leaves strings and arrays to the main thread and returns the other
// slots as one chain. It does not run PreFree, so the weak-reference list stays as it is.
void CScriptObject::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    VariableSlotChain chain;
    if (VariableMap* map = variables) {
        for (int32_t i = 0; i < map->capacity; ++i) {
            VariableMapEntry& e = map->entries[i];
            if (e.hash <= 0 || e.value == nullptr)
                continue;
            const uint32_t kind = e.value->kind & KIND_MASK;
            // With no release list, strings and arrays are released here like other values.
            if ((kind == VALUE_STRING || kind == VALUE_ARRAY) && releaseList != nullptr) {
                // Released, and its slot recycled, by the main thread.
                GC_ReleaseList_AddValue(releaseList, e.value, 1);
                continue;
            }
            ReleaseValue(e.value);
            chain.Add(e.value);
        }
        if (keepMap && map->capacity == VariableMap::kInitialCapacity) {
            // The entries still point at slots that now belong to the release list or the chain,
            // so they must go before the record is used again.
            map->Clear();
        } else {
            VariableMap::Delete(map);
            variables = nullptr;
        }
    }
    // Done once the map is emptied or deleted, so no entry leads to a returned slot.
    VariableSlot_ReturnChain(&chain);
    prototype = nullptr;
}

// A second call finds an empty list and runs no callbacks.
void CScriptObject::PreFree()
{
    // Taken off the record first: a callback may look at the list.
    CScriptObject** refs = weakRefs;
    const uint32_t count = weakRefCount;
    weakRefs = nullptr;
    weakRefCount = 0;
    if (g_ObjectModelServices.clearWeakRefTarget != nullptr) {
        for (uint32_t i = 0; i < count; ++i) {
            if (refs[i] != nullptr)
                g_ObjectModelServices.clearWeakRefTarget(refs[i]);
        }
    }
    // Only the local pointer still leads to the list, which had to last until the callbacks were
    // done.
    QV_FREE(refs);
}

RValue* CScriptObject::GetDisposeMethod()
{
    if (!g_GameStarted)
        return nullptr;
    // Looks the name up without adding it. With no entry there is no id to search for.
    const VariableNameMap::Bucket* entry = Variable_FindNameEntry("@@Dispose@@");
    if (entry == nullptr)
        return nullptr;
    // Own variables only: a method found on a prototype does not count, nor does a value that is
    // not an object.
    RValue* value = FindOwnSlot(entry->value);
    return value != nullptr && (value->kind & KIND_MASK) == VALUE_OBJECT ? value : nullptr;
}

// When the table gives no slot, the result is false, tableSlot is negative and the collector is
// not told of the record. The places that release a table slot for pooled records test for this.
bool CScriptObject::Register()
{
    const int32_t slot = ObjectSlot_Alloc(this);
    tableSlot = slot;
    generation = g_GCState.allocationGeneration;
    creationStamp = static_cast<int32_t>(g_GCState.collectionNumber);
    flags = OBJFLAG_EXTENSIBLE;
    if (slot >= 0)
        GC_NoteNewObject(this);
    return slot >= 0;
}

// ---------------------------------------------------------------------------
// Allocation and recycling

CScriptObject* CScriptObject_Alloc(int32_t slotHint, uint32_t defaultKind, int32_t kind)
{
    CScriptObject* object = nullptr;
    if (IsPooledKind(kind) && s_freeHeads[kind] != nullptr) {
        // Takes the most recently pooled record, which may still carry its empty variable map.
        object = s_freeHeads[kind];
        s_freeHeads[kind] = object->poolNext;
        if (object->poolNext != nullptr)
            object->poolNext->poolPrevious = nullptr;
        // This maximum lasts over all lives of a record, while declaredSlotCount is set anew each
        // time: a record used with hint 8 and then with 3 ends up with 8 and 3.
        if (slotHint > object->largestSlotHint)
            object->largestSlotHint = slotHint;
        // A reused record starts without the previous life's callbacks.
        object->getOwnProperty = nullptr;
        object->deleteProperty = nullptr;
        object->defineOwnProperty = nullptr;
        object->className = nullptr;
    } else {
        // The block is not cleared, so fields get their first values only from the constructor and
        // the assignments below.
        void* memory = QV_ALLOC_NOCLEAR(sizeof(CScriptObject));
        if (memory == nullptr)
            return nullptr;
        object = new (memory) CScriptObject();
        object->largestSlotHint = slotHint;
    }
    object->defaultKind = defaultKind;
    object->declaredSlotCount = slotHint;
    object->poolNext = nullptr;
    object->poolPrevious = nullptr;
    object->prototype = nullptr;
    object->objectKind = kind;
    // Comes last, so the kind and the prototype are already set when the collector is told of the
    // record.
    object->Register();
    return object;
}

// Ends a record's life: takes it out of the object table, empties it, and then pools it, deletes
// it or, for a subclass outside the pooled kinds, leaves that to its Free.
void CScriptObject::Recycle(CScriptObject* object, bool keepMap)
{
    if (object == nullptr)
        return;
    if (object->objectKind == OBJECT_KIND_METHOD) {
        ObjectSlot_Release(object->tableSlot);
        object->tableSlot = -1;
        // The destructor drops the list without callbacks, so the weak references have to be
        // cleared before it runs.
        object->PreFree();
        delete object;
        return;
    }
    if (object->tableSlot >= 0) {
        ObjectSlot_Release(object->tableSlot);
        // Marks the record as out of the table, so the slot is not released a second time after
        // another object has taken it.
        object->tableSlot = -1;
        object->generation = 0;
    }
    object->className = nullptr;
    object->prototype = nullptr;
    object->flags = OBJFLAG_EXTENSIBLE;
    // Copied now because the record may no longer exist after Free.
    const int32_t kind = object->objectKind;
    // Asked before Free: a subclass deletes itself there.
    const bool plain = ScriptObject_IsPlainRecord(object);
    object->Free(keepMap);
    // A plain record's memory goes here, since Free leaves it alone.
    if (!IsPooledKind(kind)) {
        if (plain)
            ScriptObject_DeletePlainRecord(object);
        return;
    }
    object->poolPrevious = nullptr;
    object->poolNext = s_freeHeads[kind];
    if (object->poolNext != nullptr)
        object->poolNext->poolPrevious = object;
    s_freeHeads[kind] = object;
}

// Tests for the exact type: a subclass does not pass, since it has its own destruction and perhaps
// its own size.
bool ScriptObject_IsPlainRecord(const CScriptObject* object)
{
    return object != nullptr && typeid(*object) == typeid(CScriptObject);
}

void ScriptObject_DeletePlainRecord(CScriptObject* object)
{
    // Made by CScriptObject_Alloc: constructed in place in an engine block.
    object->~CScriptObject();
    QV_FREE(object);
}

int32_t ScriptObject_PooledCount(int32_t kind)
{
    if (!IsPooledKind(kind))
        return 0;
    int32_t n = 0;
    for (CScriptObject* o = s_freeHeads[kind]; o != nullptr; o = o->poolNext)
        ++n;
    return n;
}

// Puts a whole chain in front of the free list without walking it. The caller must have linked the
// records between head and tail both ways; only the outer links are set here.
void ScriptObject_SplicePool(int32_t kind, CScriptObject* head, CScriptObject* tail)
{
    if (!IsPooledKind(kind) || head == nullptr || tail == nullptr)
        return;
    head->poolPrevious = nullptr;
    tail->poolNext = s_freeHeads[kind];
    if (tail->poolNext != nullptr)
        tail->poolNext->poolPrevious = tail;
    s_freeHeads[kind] = head;
}

// Frees nothing. Until this is called, the two getters keep returning the old records; afterwards
// they make new ones.
void ScriptObject_ForgetSharedPrototypes()
{
    s_plainPrototype = nullptr;
    s_rootPrototype = nullptr;
}

CScriptObject* CScriptObject_AllocLocals(int32_t count)
{
    // So null does not only mean that memory ran out: a call without locals gets no record either.
    if (count <= 0)
        return nullptr;
    CScriptObject* locals = CScriptObject_Alloc(count, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (locals != nullptr)
        locals->className = "Locals";
    return locals;
}

// One stack of blocks per thread, so it needs no lock. Blocks follow each other upwards from a
// chunk's base, and `top` is where the newest one ends.
__thread LocalsArena t_localsArena;

namespace {

// Frees a thread's arena chunks when the thread ends; made on the first
// chunk, so the arena itself stays trivial.
struct LocalsArenaKeeper {
    ~LocalsArenaKeeper()
    {
        LocalsArena& a = t_localsArena;
        for (int32_t i = 0; i < a.chunkCount; ++i)
            MemoryManager::Free(a.chunks[i].base);
        MemoryManager::Free(a.chunks);
        // Leaves no pointer to the freed chunks behind.
        a = LocalsArena{};
    }
};

// The low bit of `end` is a flag, set when the block below was released first, and is masked off
// to get the address: 0x1041 stands for 0x1040. This needs blocks to end at even addresses.
uint8_t* EndOf(const LazyLocals* b)
{
    return reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(b->end) & ~uintptr_t{1});
}

// Where the blocks of chunk `k` end: the top in the top's chunk.
uint8_t* ChunkEnd(const LocalsArena& a, int32_t k)
{
    return k == a.chunk ? a.top : a.chunks[k].end;
}

// Leaves `top` alone; both callers set it themselves.
void SetChunk(LocalsArena& a, int32_t k)
{
    a.chunk = k;
    a.limit = a.chunks[k].base + LOCALS_ARENA_CHUNK;
}

// An empty top chunk gives way to the one below: its blocks are on top.
void LeaveEmptyChunks(LocalsArena& a)
{
    // Chunk 0 stays current even when it is empty. The chunks left behind stay allocated, and
    // LocalsArena_Grow takes them again.
    while (a.chunk > 0 && a.top == a.chunks[a.chunk].base) {
        SetChunk(a, a.chunk - 1);
        a.top = a.chunks[a.chunk].end;
    }
}

} // namespace

// Makes the next chunk current without reserving anything in it, so the caller still has to push
// its block. Null when a block of this size cannot fit in one chunk or memory runs out; the
// current chunk and the top are then as before.
uint8_t* LocalsArena_Grow(size_t bytes)
{
    if (bytes > LOCALS_ARENA_CHUNK)
        return nullptr;
    LocalsArena& a = t_localsArena;
    // Above the current chunk nothing is live: the next one is free.
    const int32_t next = a.top == nullptr ? 0 : a.chunk + 1;
    if (next >= a.chunkCount) {
        thread_local LocalsArenaKeeper keeper;
        (void)keeper;
        uint8_t* const chunk = static_cast<uint8_t*>(MemoryManager::AllocAligned(LOCALS_ARENA_CHUNK, 16));
        if (chunk == nullptr)
            return nullptr;
        // Only the list of chunks may move here. The chunks themselves stay put, so pointers to
        // live blocks remain valid.
        LocalsChunk* const list = static_cast<LocalsChunk*>(MemoryManager::ReAlloc(
            a.chunks, sizeof(LocalsChunk) * (static_cast<size_t>(a.chunkCount) + 1), __FILE__, __LINE__, false));
        if (list == nullptr) {
            MemoryManager::Free(chunk);
            return nullptr;
        }
        a.chunks = list;
        // An end equal to the base describes a chunk with no blocks.
        a.chunks[a.chunkCount++] = LocalsChunk{chunk, chunk};
    }
    // The blocks below end here: the top comes back to it once the next
    // chunk empties.
    if (next > 0)
        a.chunks[a.chunk].end = a.top;
    SetChunk(a, next);
    a.top = a.chunks[next].base;
    return a.top;
}

// The result is either a lazy block or, when the arena cannot grow, an ordinary locals record.
CScriptObject* LazyLocals_PushGrowing(const VMLocalNames* names, int32_t hint)
{
    if (LocalsArena_Grow(LazyLocals_Bytes(names->count)) == nullptr)
        return CScriptObject_AllocLocals(hint);
    return LazyLocals_Push(names, hint);
}

int32_t LocalsArena_ChunkOf(const LazyLocals* b)
{
    const LocalsArena& a = t_localsArena;
    // Chunks are separate allocations in no particular address order, so the address is tested as
    // a number against each chunk's range.
    const uintptr_t at = reinterpret_cast<uintptr_t>(b);
    // No block lies above the top's chunk; most lie in it.
    for (int32_t i = a.chunk; i >= 0; --i) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(a.chunks[i].base);
        if (at >= base && at - base < LOCALS_ARENA_CHUNK)
            return i;
    }
    return a.chunk;
}

// A block knows its end but not the block below it, so each chunk is walked up from its base and
// the last block met is the newest. Lower chunks are tried when one has no blocks.
LazyLocals* LocalsArena_Last(const LocalsArena& a)
{
    if (a.chunks == nullptr)
        return nullptr;
    for (int32_t k = a.chunk; k >= 0; --k) {
        uint8_t* const end = ChunkEnd(a, k);
        LazyLocals* last = nullptr;
        for (uint8_t* at = a.chunks[k].base; at < end; at = EndOf(reinterpret_cast<LazyLocals*>(at)))
            last = reinterpret_cast<LazyLocals*>(at);
        if (last != nullptr)
            return last;
    }
    return nullptr;
}

// Releases a block that may have others above it. Take A at 0 to 64, B at 64 to 128 and C at 128
// to 192. Releasing B finds its end, 128, below the top, 192, so B is only marked, `dead` becomes
// 1 and C's end becomes 193. Releasing C drops the top to 128; the loop then finds A live up to 64
// with one released block after it, so `dead` returns to 0 and the top to 64.
void LazyLocals_ReleaseSlow(LazyLocals* b)
{
    LocalsArena& a = t_localsArena;
    // With an empty chunk on top, the top would be that chunk's base, and the newest block, at the
    // end of the chunk below, would seem to have something above it.
    LeaveEmptyChunks(a);
    uint8_t* const end = EndOf(b);
    if (end != a.top) {
        // Something live above: it goes when the block above it goes, whose
        // release the mark sends here. The block above starts where this one
        // ends, or at the next chunk's base when this one ends its chunk.
        b->names = nullptr;
        // Counts the released blocks still in place, which tells the loop below whether there is
        // anything left to take down.
        ++a.dead;
        const int32_t k = LocalsArena_ChunkOf(b);
        LazyLocals* const above =
            reinterpret_cast<LazyLocals*>(k < a.chunk && end == a.chunks[k].end ? a.chunks[k + 1].base : end);
        above->end = reinterpret_cast<uint8_t*>(reinterpret_cast<uintptr_t>(above->end) | 1u);
        return;
    }
    a.top = reinterpret_cast<uint8_t*>(b);
    // The released blocks now on top go with it: the top comes down to the
    // end of the last live block, chunk by chunk.
    while (a.dead > 0) {
        uint8_t* const base = a.chunks[a.chunk].base;
        uint8_t* liveEnd = base;
        int32_t released = 0;
        for (uint8_t* at = base; at < a.top;) {
            LazyLocals* const d = reinterpret_cast<LazyLocals*>(at);
            at = EndOf(d);
            // A live block restarts the count: released blocks beneath it must stay where they are
            // and remain counted in `dead`.
            if (d->names != nullptr) {
                liveEnd = at;
                released = 0;
            } else {
                ++released;
            }
        }
        a.dead -= released;
        a.top = liveEnd;
        // A live block in this chunk, or the bottom chunk, ends the descent. Otherwise the whole
        // chunk was released, and the walk goes on in the one below.
        if (liveEnd != base || a.chunk == 0)
            break;
        LeaveEmptyChunks(a);
    }
}

// Replaces a lazy block by a real record holding the same variables. The block is released even
// when the record cannot be made, so `lazy` must not be used afterwards.
CScriptObject* LazyLocals_MakeStruct(CScriptObject* lazy)
{
    LazyLocals* const b = Locals_LazyBlock(lazy);
    CScriptObject* const locals = CScriptObject_AllocLocals(b->hint);
    if (locals != nullptr) {
        RValue* const slots = b->Slots();
        // Plain numbers only: the values move bit for bit, nothing to count.
        const VMLocalNames& names = *b->names;
        for (int32_t i = 0; i < names.count; ++i) {
            // A variable never assigned gets no slot in the record and so still counts as missing.
            if ((slots[i].kind & KIND_MASK) == VALUE_UNSET)
                continue;
            if (RValue* const v = locals->GetOrAddSlot(names.ids[i]))
                memcpy(static_cast<void*>(v), &slots[i], sizeof(RValue));
        }
    }
    // Only after the copy, since the released memory can be taken by the next block pushed.
    LazyLocals_Release(b);
    return locals;
}

void CScriptObject_ReleaseLocals(CScriptObject* locals)
{
    if (locals == nullptr)
        return;
    // Only a queued or remembered record has anything for the collector to forget.
    if ((locals->flags & (OBJFLAG_GC_QUEUED | OBJFLAG_GC_REMEMBERED | OBJFLAG_GC_REMEMBERED_BETWEEN)) != 0)
        GC_ForgetObject(locals);
    // A call's own locals: a plain pooled struct that nothing holds a weak
    // reference to. For it Recycle's subclass, method and weak-reference
    // steps are empty, so only the rest is done here. Anything else (a
    // record someone made weak references to, another class) takes Recycle.
    if (locals->objectKind != OBJECT_KIND_STRUCT || locals->weakRefs != nullptr || locals->weakRefCount != 0
        || typeid(*locals) != typeid(CScriptObject)) {
        CScriptObject::Recycle(locals, true);
        return;
    }
    // From here the steps follow Recycle's order for a struct.
    if (locals->tableSlot >= 0) {
        ObjectSlot_Release(locals->tableSlot);
        locals->tableSlot = -1;
        locals->generation = 0;
    }
    locals->className = nullptr;
    locals->prototype = nullptr;
    locals->flags = OBJFLAG_EXTENSIBLE;
    // Keeps a map of initial capacity, so the next call that takes this record need not allocate
    // one.
    locals->ReleaseVariables(true);
    locals->prototype = nullptr;
    locals->poolPrevious = nullptr;
    locals->poolNext = s_freeHeads[OBJECT_KIND_STRUCT];
    if (locals->poolNext != nullptr)
        locals->poolNext->poolPrevious = locals;
    s_freeHeads[OBJECT_KIND_STRUCT] = locals;
}

// ---------------------------------------------------------------------------
// Copies and name-based access

void CScriptObject::CopyVariablesFrom(CScriptObject* source, bool merge)
{
    // Copying an object to itself must stop here, since its variables would be released before
    // they were read. A source without a map leaves this object unchanged, even when not merging.
    if (source == nullptr || source == this || source->variables == nullptr)
        return;
    // When merging, variables missing from the source stay and those with the same id are
    // overwritten; otherwise the old ones go first.
    if (!merge || variables == nullptr) {
        ReleaseVariables(false);
        if (!CreateVariableMap())
            return;
    }
    // An installed service does the whole copy in place of the loop below.
    if (g_ObjectModelServices.cloneVariables != nullptr) {
        g_ObjectModelServices.cloneVariables(this, source);
        return;
    }
    // RValue_Copy is given only the two values, so the record being written to is named here; the
    // pop below must match it.
    GC_PushWriteOwner(this);
    const VariableMap* from = source->variables;
    for (int32_t i = 0; i < from->capacity; ++i) {
        const VariableMapEntry& e = from->entries[i];
        if (e.hash <= 0 || e.value == nullptr)
            continue;
        // Does not go through SetterSlot, so variables can also be copied into a non-extensible
        // object.
        if (RValue* to = GetOrAddSlot(e.id))
            RValue_Copy(to, e.value);
    }
    GC_PopWriteOwner();
}

bool CScriptObject::HasVariable(const char* name) const
{
    if (variables == nullptr || name == nullptr)
        return false;
    // Own variables only. A slot still unset counts as missing, while one holding undefined counts
    // as present.
    const RValue* value = FindOwnSlot(Variable_GetSlot(name));
    return value != nullptr && (value->kind & KIND_MASK) != VALUE_UNSET;
}

RValue* CScriptObject::FindVariable(const char* name) const
{
    if (variables == nullptr || name == nullptr)
        return nullptr;
    // Unlike HasVariable, this also returns a slot that is still unset.
    return FindOwnSlot(Variable_GetSlot(name));
}

// ---------------------------------------------------------------------------
// Typed setters

RValue* CScriptObject::SetterSlot(int32_t id)
{
    // A non-extensible object refuses changes to its existing variables here as well as new ones.
    return IsExtensible() ? GetOrAddSlot(id) : nullptr;
}

namespace {

// The slot id of a setter's name; -1 (nothing stored) for a non-extensible
// object, so that no name is added for it.
inline int32_t NameSlot(const CScriptObject* object, const char* name)
{
    // A null name gives -1 too.
    return object->IsExtensible() && name != nullptr ? Variable_GetOrAddSlot(name) : -1;
}

// Stores a payload of a kind that holds no reference.
inline RValue* StorePlain(RValue* slot, uint64_t payload, uint32_t kind, uint32_t attributes)
{
    if (slot == nullptr)
        return nullptr;
    // The old reference has to go before its payload is overwritten.
    if (RValue_HoldsReference(slot->kind))
        RValue_Free(slot);
    slot->v64 = static_cast<int64_t>(payload);
    slot->flags = attributes;
    slot->kind = kind;
    return slot;
}

// Takes the bit pattern rather than converting the number: 1.0 gives 0x3FF0000000000000, where a
// cast would give 1.
inline uint64_t Bits(double d)
{
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return bits;
}

} // namespace

RValue* CScriptObject::AddObjectAt(int32_t id, CScriptObject* object, uint32_t attributes)
{
    RValue* slot = SetterSlot(id);
    if (slot == nullptr)
        return nullptr;
    if (RValue_HoldsReference(slot->kind))
        RValue_Free(slot);
    // Clears the full 64 bits first, since a pointer may fill only part of them.
    slot->v64 = 0;
    slot->obj = object;
    slot->flags = attributes;
    slot->kind = VALUE_OBJECT;
    // This record may be of an older generation than the object. Mark skips records above the
    // target generation, so a reference from one has to be reported when it is stored.
    GC_WriteBarrier(this, object);
    return slot;
}

RValue* CScriptObject::AddObject(const char* name, CScriptObject* object, uint32_t attributes)
{
    return AddObjectAt(NameSlot(this, name), object, attributes);
}

RValue* CScriptObject::AddBoolAt(int32_t id, bool value)
{
    // A bool's payload is a double, 1.0 or 0.0, not an integer.
    return StorePlain(SetterSlot(id), Bits(value ? 1.0 : 0.0), VALUE_BOOL, 0);
}

RValue* CScriptObject::AddBool(const char* name, bool value) { return AddBoolAt(NameSlot(this, name), value); }

RValue* CScriptObject::AddIntAt(int32_t id, int32_t value, uint32_t attributes)
{
    // Stored as a real; a double holds every 32-bit integer exactly.
    return StorePlain(SetterSlot(id), Bits(static_cast<double>(value)), VALUE_REAL, attributes);
}

RValue* CScriptObject::AddInt(const char* name, int32_t value) { return AddIntAt(NameSlot(this, name), value, 0); }

RValue* CScriptObject::AddRealAt(int32_t id, double value)
{
    return StorePlain(SetterSlot(id), Bits(value), VALUE_REAL, 0);
}

RValue* CScriptObject::AddReal(const char* name, double value) { return AddRealAt(NameSlot(this, name), value); }

RValue* CScriptObject::AddInt64(const char* name, int64_t value)
{
    // Kept as an integer: as a double, a value such as 2^53 + 1 would be rounded.
    return StorePlain(SetterSlot(NameSlot(this, name)), static_cast<uint64_t>(value), VALUE_INT64, 0);
}

RValue* CScriptObject::AddRefAt(int32_t id, int64_t reference)
{
    return StorePlain(SetterSlot(id), static_cast<uint64_t>(reference), VALUE_REF, 0);
}

RValue* CScriptObject::AddStringAt(int32_t id, const char* text)
{
    RValue* slot = SetterSlot(id);
    if (slot == nullptr)
        return nullptr;
    // Makes the new record before releasing the old one: the text may be
    // the slot's own.
    RValue_SetString(slot, text);
    // Drops the attributes of the earlier value too.
    slot->flags = 0;
    return slot;
}

RValue* CScriptObject::AddString(const char* name, const char* text) { return AddStringAt(NameSlot(this, name), text); }

RValue* CScriptObject::AddValue(const char* name, const RValue* value, uint32_t attributes)
{
    RValue* slot = SetterSlot(NameSlot(this, name));
    // A null value still adds the variable, with the record's default kind if it is new, and
    // returns its slot.
    if (slot == nullptr || value == nullptr)
        return slot;
    // A value stored onto itself only has its attributes changed.
    if (slot != value) {
        GC_PushWriteOwner(this);
        RValue_Copy(slot, value);
        GC_PopWriteOwner();
    }
    // Attribute bits only: a copy never owns a pointer its source owns.
    slot->flags = attributes;
    return slot;
}

RValue* CScriptObject::AddValueAt(int32_t id, const RValue* value)
{
    RValue* slot = SetterSlot(id);
    if (slot == nullptr || value == nullptr)
        return slot;
    if (slot != value) {
        GC_PushWriteOwner(this);
        RValue_Copy(slot, value);
        GC_PopWriteOwner();
    }
    // Attributes are not taken over from the source value.
    slot->flags = 0;
    return slot;
}

// ---------------------------------------------------------------------------
// Weak-reference list

bool CScriptObject::AddWeakRef(CScriptObject* weakRef)
{
    auto* grown = static_cast<CScriptObject**>(
        QV_REALLOC(weakRefs, (static_cast<uint64_t>(weakRefCount) + 1) * sizeof(CScriptObject*)));
    if (grown == nullptr)
        return false;
    // Replaced only after the reallocation has succeeded, so a failure leaves the old list intact.
    // A reference added twice is listed twice, and RemoveWeakRef takes out one entry per call.
    weakRefs = grown;
    weakRefs[weakRefCount++] = weakRef;
    return true;
}

void CScriptObject::RemoveWeakRef(CScriptObject* weakRef)
{
    for (uint32_t i = 0; i < weakRefCount; ++i) {
        if (weakRefs[i] == weakRef) {
            // The last entry fills the gap, so order is not kept: removing a from a, b, c leaves
            // c, b.
            weakRefs[i] = weakRefs[--weakRefCount];
            weakRefs[weakRefCount] = nullptr;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Plain structs, shared prototypes and native classes

CScriptObject* Struct_GetPlainPrototype()
{
    if (s_plainPrototype != nullptr)
        return s_plainPrototype;
    CScriptObject* prototype = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_PROTOTYPE);
    if (prototype == nullptr)
        return nullptr;
    // Set before AddToString calls the method service: a request for this prototype from there
    // gets this record instead of starting a second one.
    s_plainPrototype = prototype;
    prototype->className = "___struct___";
    prototype->getOwnProperty = g_ObjectModelServices.getOwnProperty;
    AddToString(prototype);
    // This pointer alone does not keep the record alive in a collection; the root set does.
    GCRoots_Add(prototype);
    return prototype;
}

CScriptObject* Struct_GetRootPrototype()
{
    if (s_rootPrototype != nullptr)
        return s_rootPrototype;
    CScriptObject* prototype = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_PROTOTYPE);
    if (prototype == nullptr)
        return nullptr;
    // Held by this pointer and, once the global object exists, as its
    // prototype; not in the root set.
    s_rootPrototype = prototype;
    prototype->className = "struct";
    prototype->getOwnProperty = g_ObjectModelServices.getOwnProperty;
    prototype->deleteProperty = g_ObjectModelServices.deleteProperty;
    prototype->defineOwnProperty = g_ObjectModelServices.defineOwnProperty;
    AddToString(prototype);
    // Called only so that the name has an id; the result is not needed.
    Variable_GetOrAddSlot("length");
    return prototype;
}

void Struct_InitPlain(CScriptObject* object)
{
    if (object == nullptr)
        return;
    object->flags |= OBJFLAG_EXTENSIBLE;
    object->className = "Object";
    object->getOwnProperty = g_ObjectModelServices.getOwnProperty;
    object->deleteProperty = g_ObjectModelServices.deleteProperty;
    object->defineOwnProperty = g_ObjectModelServices.defineOwnProperty;
    // Shared by the objects set up here and made by the first call; null when it could not be
    // allocated.
    object->prototype = Struct_GetPlainPrototype();
}

void CScriptObject::InitNativeClass(CScriptObject** prototypeHolder, const char* name, const char* prototypeName,
                                    const NativePropertyRow* table, int32_t rowCount)
{
    // The first instance of a class builds its prototype, with one Property for each named row,
    // and later instances reuse it through the holder. Lookups then go from the instance to the
    // class prototype to the root prototype.
    const ObjectModelServices& s = g_ObjectModelServices;
    flags |= OBJFLAG_EXTENSIBLE;
    getOwnProperty = s.getOwnProperty;
    deleteProperty = s.deleteProperty;
    defineOwnProperty = s.defineOwnProperty;
    className = name;
    if (prototypeHolder == nullptr)
        return;
    if (*prototypeHolder == nullptr) {
        CScriptObject* root = Struct_GetRootPrototype();
        CScriptObject* classPrototype = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_PROTOTYPE);
        if (classPrototype == nullptr)
            return;
        classPrototype->className = prototypeName;
        classPrototype->prototype = root;
        GC_WriteBarrier(classPrototype, root);
        classPrototype->getOwnProperty = s.getOwnProperty;
        for (int32_t i = 0; table != nullptr && i < rowCount; ++i) {
            const NativePropertyRow& row = table[i];
            if (row.name == nullptr)
                continue;
            // A name that is already a builtin variable keeps the builtin's id; only other names
            // get a slot id of their own.
            int32_t id = Variable_BuiltIn_Find(row.name);
            if (id < 0)
                id = Variable_GetOrAddSlot(row.name);
            // Tested inside the loop, so the names have ids even when no Property can be made.
            if (s.propertyCreate == nullptr)
                continue;
            if (CScriptObject* property = s.propertyCreate(nullptr, row.getter, row.setter))
                classPrototype->AddObjectAt(id, property, 0);
        }
        // The holder is set only once the prototype is complete. A failed allocation leaves it
        // null, and the next instance tries again.
        GCRoots_Add(classPrototype);
        *prototypeHolder = classPrototype;
    }
    prototype = *prototypeHolder;
    GC_WriteBarrier(this, prototype);
}

// ---------------------------------------------------------------------------
// Value services

void ScriptObject_InstallValueServices()
{
    // A null object is not a method. The lambda captures nothing, so it can be stored as a plain
    // function pointer.
    g_ValueServices.isMethod = [](const CScriptObject* object) {
        return object != nullptr && object->objectKind == OBJECT_KIND_METHOD;
    };
}
