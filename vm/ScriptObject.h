// Script objects: the record under every script-visible object (structs, the
// "Locals" struct of a call, instances, methods, array holders, weak
// references, properties, accessor pairs, native-class prototypes and the
// collector's proxies). A record maps slot ids to values, continues its
// lookups along a prototype chain, carries a class name and three property
// callbacks, and keeps the bookkeeping the collector needs.
//
// Objects belong to the main thread; only ThreadFree runs on the collector's
// free thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/RValue.h"

struct VariableMap;
struct GCReleaseList;

enum ObjectKind : int32_t {
    OBJECT_KIND_STRUCT = 0, // also "Locals", "Error", "Arguments" and plain result structs
    OBJECT_KIND_INSTANCE = 1,
    OBJECT_KIND_ACCESSOR = 2, // slot 0 getter method, slot 1 setter method
    OBJECT_KIND_METHOD = 3,
    OBJECT_KIND_PROPERTY = 4,
    OBJECT_KIND_ARRAY = 5,
    OBJECT_KIND_WEAKREF = 6,
    OBJECT_KIND_GC_PROXY = 7,
    OBJECT_KIND_SEQUENCE = 8,
    OBJECT_KIND_SEQUENCE_INSTANCE = 9,
    OBJECT_KIND_TRACK = 10,
    OBJECT_KIND_ANIMCURVE = 11,
    OBJECT_KIND_ANIMCURVE_CHANNEL = 12,
    OBJECT_KIND_ANIMCURVE_POINT = 13,
    OBJECT_KIND_KEYFRAME_STORE = 14,
    OBJECT_KIND_KEYFRAME = 15,
    OBJECT_KIND_KEYFRAME_DATA = 16,
    OBJECT_KIND_EVAL_NODE = 18,
    OBJECT_KIND_NINESLICE = 20,
    OBJECT_KIND_LAYER_EFFECT = 22,
    OBJECT_KIND_AUDIO_BUS = 26,
    OBJECT_KIND_AUDIO_EFFECT = 27,
    OBJECT_KIND_ZIP_FILE = 28,
    OBJECT_KIND_PROTOTYPE = 29, // prototype of a native or built-in class
};

// Flags word.
constexpr uint32_t OBJFLAG_EXTENSIBLE = 1;     // variables may be added
constexpr uint32_t OBJFLAG_DISPOSED = 2;       // its "@@Dispose@@" method has run
constexpr uint32_t OBJFLAG_CONSTRUCTOR = 4;    // method objects only
constexpr uint32_t OBJFLAG_GC_QUEUED = 0x10;   // queued for marking in the running collection
// In its own generation's remembered set (stored into an older object).
constexpr uint32_t OBJFLAG_GC_REMEMBERED = 0x20;
// In the remembered sets of generations below its own (an old owner of a
// younger object); independent of 0x20.
constexpr uint32_t OBJFLAG_GC_REMEMBERED_BETWEEN = 0x40;

// Property callbacks (the property protocol's defaults are installed through
// g_ObjectModelServices).
// Writes the object's own property of that name into out; unset when absent.
using GetOwnPropertyFn = void (*)(CScriptObject* object, RValue* out, const char* name);
// Deletes a named property; out receives a bool; returns the removed slot.
using DeletePropertyFn = RValue* (*)(CScriptObject* object, RValue* out, const char* name, bool strict);
// Defines a property from a value whose flags word carries the attributes:
// 0 rejected, 1 done, 2 rejected and the caller throws.
using DefineOwnPropertyFn = int32_t (*)(CScriptObject* object, const char* name, RValue* value, bool throwOnReject);

// Native property accessor: (self, other, result, argument count, pointers to
// the arguments). The getter's one argument is an int64 index value
// (-2147483648: no index); the setter gets [new value, index value].
using NativeAccessor = void (*)(CScriptObject* self, CScriptObject* other, RValue* result, int32_t argc, RValue** args);

// One row of a native class's property table; no setter = read-only.
struct NativePropertyRow {
    const char* name;
    NativeAccessor getter;
    NativeAccessor setter;
};

// The abstract base: a virtual destructor and the two slot lookups.
class VariableHolder {
public:
    virtual ~VariableHolder() = default;
    virtual RValue* FindSlot(int32_t id) = 0;
    virtual RValue* GetOwnSlot(int32_t id) = 0;
};

// The live object a Property (object kind 4) is bound to, from its slot 0;
// null when it is unbound or the slot names no live object (the address is
// looked up in the object table, never read).
CScriptObject* PropertyBoundObject(const CScriptObject* property);

class CScriptObject : public VariableHolder {
public:
    // A fresh record: no map, no class name, callbacks or weak references,
    // flags 1, table slot -1, generation 0, mark stamp 0, creation stamp the
    // current collection number. Not yet in the object table.
    CScriptObject();
    CScriptObject(const CScriptObject&) = delete;
    CScriptObject& operator=(const CScriptObject&) = delete;

    // Releases every variable (slots back to the slot cache), frees the map
    // and the weak-reference list, clears the prototype.
    ~CScriptObject() override;
    // Own map, then each prototype's map (searched, never extended); when no
    // object of the chain has the slot, an own slot of the default kind is
    // made. A slot holding a Property object yields the property's current
    // value instead, in scratch memory. Null for an id that cannot be
    // stored (negative, or INT32_MAX) or when memory ran out.
    RValue* FindSlot(int32_t id) override;
    // Own map only, creating the map and the slot (default kind) as needed.
    RValue* GetOwnSlot(int32_t id) override;
    // Collector marking: see the collector. Bit counts are the bitmap's size.
    virtual bool Mark(uint32_t* liveBits, int32_t bitCount);
    virtual bool MarkSelf(uint32_t* liveBits, int32_t bitCount);
    virtual void MarkChildren(uint32_t* liveBits, int32_t bitCount);
    // PreFree, then releases every variable. keepMap: a capacity-8 map stays
    // attached, emptied; a larger one is freed.
    virtual void Free(bool keepMap);
    // As Free without PreFree, for the free thread: variables holding a
    // string or an array go to the release list for the main thread; every
    // other slot returns to the main thread through the slot return list.
    // With no list, those values are released here.
    virtual void ThreadFree(bool keepMap, GCReleaseList* releaseList);
    // Clears the target of every weak reference to this object and frees
    // the list.
    virtual void PreFree();
    // The own "@@Dispose@@" variable when the game has started and it holds
    // a struct or method; else null.
    virtual RValue* GetDisposeMethod();

    // Non-virtual GetOwnSlot: what every setter uses.
    RValue* GetOrAddSlot(int32_t id);
    // The own slot of an id, or null; creates nothing.
    RValue* FindOwnSlot(int32_t id) const;
    // A new empty map of capacity 8 (an existing one is not replaced).
    bool CreateVariableMap();
    // Releases every variable and empties the map.
    void ClearVariables();
    // Releases one own variable and removes it from the map.
    bool RemoveVariable(int32_t id);

    // Returns an object at the end of its life: methods are deleted; pooled
    // kinds (struct, accessor pair, property) go back to their kind's free
    // list; other kinds are freed (their classes delete themselves there, and
    // plain records of those kinds are deleted after it).
    static void Recycle(CScriptObject* object, bool keepMap);

    // Copies every variable of the source; without merge (or without a map)
    // the destination's variables are dropped first.
    void CopyVariablesFrom(CScriptObject* source, bool merge);

    // Name-based access through the user names, then the built-in names;
    // never adds a name.
    bool HasVariable(const char* name) const;
    RValue* FindVariable(const char* name) const;

    // Typed setters: null and nothing done when the object is not
    // extensible; otherwise the own slot (names added to the user names as
    // needed), its old reference released, the new value stored.
    RValue* AddObject(const char* name, CScriptObject* object, uint32_t attributes);
    RValue* AddObjectAt(int32_t id, CScriptObject* object, uint32_t attributes);
    RValue* AddBool(const char* name, bool value);
    RValue* AddBoolAt(int32_t id, bool value);
    RValue* AddInt(const char* name, int32_t value);
    RValue* AddIntAt(int32_t id, int32_t value, uint32_t attributes);
    RValue* AddReal(const char* name, double value);
    RValue* AddRealAt(int32_t id, double value);
    RValue* AddInt64(const char* name, int64_t value);
    RValue* AddString(const char* name, const char* text);
    RValue* AddStringAt(int32_t id, const char* text);
    RValue* AddValue(const char* name, const RValue* value, uint32_t attributes);
    RValue* AddValueAt(int32_t id, const RValue* value);
    RValue* AddRefAt(int32_t id, int64_t reference);

    // Makes this object an instance of a native class: extensible, default
    // property callbacks, the class name, and the class prototype kept in
    // *prototypeHolder (made once, from the property table, when empty).
    void InitNativeClass(CScriptObject** prototypeHolder, const char* className, const char* prototypeName,
                         const NativePropertyRow* table, int32_t rowCount);

    // The weak references whose target is this object.
    bool AddWeakRef(CScriptObject* weakRef);
    void RemoveWeakRef(CScriptObject* weakRef); // the last entry takes its place

    bool IsExtensible() const { return (flags & OBJFLAG_EXTENSIBLE) != 0; }
    // A live "Locals" struct keeps the enclosing function's "Locals" struct
    // in the second pool link.
    CScriptObject* EnclosingScope() const { return poolPrevious; }
    void SetEnclosingScope(CScriptObject* scope) { poolPrevious = scope; }

    // Takes a table slot and the collector fields of a new object (step 4
    // of allocation); for subclass constructors too.
    bool Register();

    VariableMap* variables = nullptr;
    CScriptObject* poolNext = nullptr;
    CScriptObject* poolPrevious = nullptr; // or the enclosing scope (see above)
    CScriptObject* prototype = nullptr;
    const char* className = nullptr; // not owned
    GetOwnPropertyFn getOwnProperty = nullptr;
    DeletePropertyFn deleteProperty = nullptr;
    DefineOwnPropertyFn defineOwnProperty = nullptr;
    CScriptObject** weakRefs = nullptr;
    uint32_t weakRefCount = 0;
    int32_t declaredSlotCount = 0;
    uint32_t flags = OBJFLAG_EXTENSIBLE;
    int32_t largestSlotHint = 0;
    uint32_t markStamp = 0;
    int32_t generation = 0;
    int32_t creationStamp = 0;
    int32_t tableSlot = -1;
    int32_t objectKind = OBJECT_KIND_STRUCT;
    uint32_t defaultKind = VALUE_UNSET;

private:
    RValue* NewOwnSlot(int32_t id);
    RValue* SetterSlot(int32_t id);
    // Releases every variable and empties the map.
    void ReleaseValues();
    // ReleaseValues, then frees the map unless keepMap and it has capacity 8.
    void ReleaseVariables(bool keepMap);
    friend void CScriptObject_ReleaseLocals(CScriptObject* locals);
};

// A new or reused record of the kind: pooled kinds (0, 2, 4) come from their
// free list first. The hint is the slot-count hint (declared slot count).
// Null when memory ran out (reported through the error channel).
CScriptObject* CScriptObject_Alloc(int32_t slotHint, uint32_t defaultKind, int32_t kind);

// A plain script struct: extensible, class name "Object", the default
// property callbacks and the shared prototype "___struct___".
void Struct_InitPlain(CScriptObject* object);
// The shared prototype of plain result structs (made on first use, rooted).
CScriptObject* Struct_GetPlainPrototype();
// The struct root prototype (class "struct", holding "toString"), made on
// first use; prototype of native-class prototypes and struct literals.
CScriptObject* Struct_GetRootPrototype();

// The "Locals" struct of a script call (slot-count hint = the number of
// locals; null when count <= 0), and its release at the end of the call.
CScriptObject* CScriptObject_AllocLocals(int32_t count);
void CScriptObject_ReleaseLocals(CScriptObject* locals);

// A call's locals before anything looks at them as a struct: the values of
// the locals its inline reads and stores reach, by their dense index, in a
// per-thread arena. Only plain numbers or unset go in (anything else goes
// through the struct), so the block holds nothing the collector must see.
// Where a locals pointer is expected the block stands as its address with
// bit 0 set, until the "Locals" struct is made from it.
struct LazyLocals {
    // Where the block ends: the arena's top while it is the top block, which
    // is the release's only test. Bit 0 set: a released block lies below it,
    // which its release takes back too (out of line).
    uint8_t* end;
    // Its slots' variables and count; null once released (reclaimed when
    // nothing live lies above). One pointer: a call stores it as it is.
    const VMLocalNames* names;
    int32_t hint;      // slot-count hint of the struct made from it
    int32_t unused[3]; // keeps the slots 16-byte aligned
    RValue* Slots() { return reinterpret_cast<RValue*>(this + 1); }
};
static_assert(sizeof(LazyLocals) == 32, "slots stay 16-byte aligned after the header");

// A chunk of the arena and where its blocks ended when the arena moved on to
// the next (the top then comes back there).
struct LocalsChunk {
    uint8_t* base;
    uint8_t* end;
};

// Trivial and declared __thread, so a thread reaches it without an
// initialisation check. Blocks lie end to start from a chunk's base: the
// block below one is found by a walk from the base, which only the releases
// out of order and across chunks take.
struct LocalsArena {
    uint8_t* top;
    uint8_t* limit;
    LocalsChunk* chunks;
    int32_t chunk; // the chunk the top lies in
    int32_t dead;  // released blocks not reclaimed yet (something live lay above them)
    int32_t chunkCount;
};
extern __thread LocalsArena t_localsArena;

// The arena's top block, released or not (null when the arena holds none).
LazyLocals* LocalsArena_Last(const LocalsArena& a);
constexpr size_t LOCALS_ARENA_CHUNK = 64 * 1024;

inline bool Locals_IsLazy(const CScriptObject* locals) { return (reinterpret_cast<uintptr_t>(locals) & 1u) != 0; }
inline LazyLocals* Locals_LazyBlock(const CScriptObject* locals)
{
    return reinterpret_cast<LazyLocals*>(reinterpret_cast<uintptr_t>(locals) & ~uintptr_t{1});
}

// Room for `bytes` at the start of the next chunk; null when no memory.
uint8_t* LocalsArena_Grow(size_t bytes);
// LazyLocals_Push when the current chunk is full (or none yet): a new chunk,
// else, with no memory for one, a "Locals" struct made at once.
CScriptObject* LazyLocals_PushGrowing(const VMLocalNames* names, int32_t hint);

// Bytes of a block of `count` slots: whole groups of four, so that a small
// block is cleared by fixed stores.
constexpr size_t LazyLocals_Bytes(int32_t count)
{
    return sizeof(LazyLocals) + 64 * ((static_cast<size_t>(count) + 3) / 4);
}

// Blocks of up to this many slots are made inline by a call.
constexpr int32_t LAZY_LOCALS_INLINE_SLOTS = 4;

// A block of unset slots for the locals `names` names (names->count of
// them), at the arena's top, whose room the caller has seen (`bytes` =
// LazyLocals_Bytes(names->count) between the top and the limit), as a locals
// pointer. Writes the first group of four kind words: all a block of up to
// LAZY_LOCALS_INLINE_SLOTS needs (a call makes those inline);
// LazyLocals_Push writes the others. Only the kind word of an unset slot is
// written: an unset slot is never read past it, nor are the slots past the
// count. `names` must outlive the block.
inline __attribute__((always_inline)) CScriptObject* LazyLocals_PushFew(const VMLocalNames* names, int32_t hint,
                                                                         size_t bytes)
{
    LocalsArena& a = t_localsArena;
    uint8_t* const at = a.top;
    uint8_t* const end = at + bytes;
    LazyLocals* const b = reinterpret_cast<LazyLocals*>(at);
    b->end = end;
    b->names = names;
    b->hint = hint;
    RValue* const slots = b->Slots();
    static_assert(LAZY_LOCALS_INLINE_SLOTS == 4, "one group of four kind stores");
    slots[0].kind = VALUE_UNSET;
    slots[1].kind = VALUE_UNSET;
    slots[2].kind = VALUE_UNSET;
    slots[3].kind = VALUE_UNSET;
    a.top = end;
    return reinterpret_cast<CScriptObject*>(reinterpret_cast<uintptr_t>(b) | 1u);
}

// A block of unset slots for the locals `names` names (1 to 32 of them),
// as a locals pointer, growing the arena when the top's chunk has no room.
inline CScriptObject* LazyLocals_Push(const VMLocalNames* names, int32_t hint)
{
    const int32_t count = names->count;
    const size_t bytes = LazyLocals_Bytes(count);
    const LocalsArena& a = t_localsArena;
    // No chunk yet: top and limit are both null.
    if (static_cast<size_t>(a.limit - a.top) < bytes) return LazyLocals_PushGrowing(names, hint);
    CScriptObject* const locals = LazyLocals_PushFew(names, hint, bytes);
    RValue* const slots = reinterpret_cast<LazyLocals*>(reinterpret_cast<uintptr_t>(locals) & ~uintptr_t{1})->Slots();
    for (int32_t i = 4; i < count; i += 4) {
        slots[i].kind = VALUE_UNSET;
        slots[i + 1].kind = VALUE_UNSET;
        slots[i + 2].kind = VALUE_UNSET;
        slots[i + 3].kind = VALUE_UNSET;
    }
    return locals;
}

// The index of the arena chunk holding block `b` (a block the arena holds).
int32_t LocalsArena_ChunkOf(const LazyLocals* b);

// LazyLocals_Release when the block does not end at the top: below another
// block, marked, or the top moved on to a later chunk (out of line).
__attribute__((cold)) void LazyLocals_ReleaseSlow(LazyLocals* b);

// Gives the block back; the arena reclaims it with every released block
// below it once nothing live lies above (releases may come out of order).
// Inline only the common case: the block ends at the top, unmarked (in the
// top's chunk, nothing released waiting below it).
inline __attribute__((always_inline)) void LazyLocals_Release(LazyLocals* b)
{
    LocalsArena& a = t_localsArena;
    if (__builtin_expect(b->end != a.top, 0)) {
        LazyLocals_ReleaseSlow(b);
        return;
    }
    a.top = reinterpret_cast<uint8_t*>(b);
}

// The slot of local `id` in a block, or null when the block has none.
inline RValue* LazyLocals_Find(LazyLocals* b, int32_t id)
{
    const VMLocalNames& names = *b->names;
    for (int32_t i = 0; i < names.count; ++i)
        if (names.ids[i] == id)
            return b->Slots() + i;
    return nullptr;
}

// The "Locals" struct made from a block: every slot that holds a value
// becomes its variable; the block is released. Null when no struct could be
// made (a hint of 0 or less).
CScriptObject* LazyLocals_MakeStruct(CScriptObject* lazy);

// A record of the base class itself, as CScriptObject_Alloc makes them (the
// kinds without a class of their own, such as 7 and 29): nothing deletes it
// but the collector's release, through ScriptObject_DeletePlainRecord, once
// it has been freed and is not pooled.
bool ScriptObject_IsPlainRecord(const CScriptObject* object);
void ScriptObject_DeletePlainRecord(CScriptObject* object);

// Free records waiting in the pool of a kind (kinds 0, 2 and 4; else 0).
int32_t ScriptObject_PooledCount(int32_t kind);
// Puts a chain of free records (linked through poolNext, head to tail) in
// front of a pooled kind's free list: the collector's free thread recycles
// them and the main thread hands them back here.
void ScriptObject_SplicePool(int32_t kind, CScriptObject* head, CScriptObject* tail);
// Forgets the shared prototypes ("___struct___" and "struct") when the
// collector's roots are released, so that the next use makes new ones
// instead of reaching records the following full collection frees.
void ScriptObject_ForgetSharedPrototypes();

// Set by the runner's start step just before the game starts, cleared when
// it ends; dispose methods are not looked up while it is clear.
extern bool g_GameStarted;

// What object records need of the parts built on top of them, installed by
// those parts. A null entry means the part does not exist yet.
struct ObjectModelServices {
    // The property protocol's defaults, installed on every plain struct.
    GetOwnPropertyFn getOwnProperty;
    DeletePropertyFn deleteProperty;
    DefineOwnPropertyFn defineOwnProperty;
    // A "Function" method wrapping a builtin. Null: the shared prototypes are
    // made without "toString".
    CScriptObject* (*functionFromBuiltin)(BuiltinImpl impl, int32_t argCount);
    // The builtin behind the prototypes' "toString".
    BuiltinImpl structToString;
    // A Property object (kind 4) with an optional bound self. Null: native
    // class prototypes get no properties.
    CScriptObject* (*propertyCreate)(CScriptObject* boundSelf, NativeAccessor getter, NativeAccessor setter);
    // Reads a Property's current value for self into out (index -2147483648:
    // none). Null: FindSlot yields the slot holding the property itself.
    void (*propertyGet)(RValue* out, const RValue* value, CScriptObject* self, int64_t index);
    // Copies every own variable of source into target (clone of depth 1).
    // Null: plain value copies.
    void (*cloneVariables)(CScriptObject* target, CScriptObject* source);
    // Clears the target of a weak reference whose target is being freed.
    void (*clearWeakRefTarget)(CScriptObject* weakRef);
};
extern ObjectModelServices g_ObjectModelServices;

// Installs the value core's object answers that records can give
// (isMethod). Called once at start-up.
void ScriptObject_InstallValueServices();
