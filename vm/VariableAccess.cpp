/*
 * Reads and writes script variables by slot id, first turning a target number into one object, the
 * global object or a set of instances. A read on one object tries the built-in getter, the
 * object's own map, then its prototype chain; a write goes to the built-in setter or a slot of the
 * object, and instance lookups go through g_VariableInstanceServices. Element access ends in the
 * Array_ functions, with a write owner pushed around stores so that they know which object they
 * change. The same slots are written to and rebuilt from a saved game, where loading stages the
 * whole block before it touches the globals.
 */
#include "vm/VariableAccess.h"

#include <cstring>
#include <vector>

#include "Platform/OutputChannel.h"
#include "data/IBuffer.h"
#include "data/SaveStream.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/NeighbourServices.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

CScriptObject* g_GlobalObject = nullptr;
bool g_VariableNotFound = false;
int32_t g_VariableChunkCount = 0;

namespace {

CScriptObject* NoInstance(int32_t) { return nullptr; }
// Answers false for -3 alone, which Variable_SetValueOnTarget takes as "no current room" and
// passes on without an error. Other targets answer true with no visit made, so there the same
// writer raises its "Unable to find any instance" error.
bool NoActive(int32_t target, bool (*)(CScriptObject*, void*), void*) { return target != -3; }
uint32_t NoFlags(const CScriptObject*) { return 0; }
int32_t NoObjectIndex(const CScriptObject*) { return -1; }
bool NoObject(int32_t) { return false; }

const VariableInstanceServices kDefaultServices = {NoInstance, NoActive, NoFlags, NoObjectIndex, NoObject};

// The deactivated bit is left out on purpose of the test: an instance addressed by its id can
// still be read and written while deactivated, although walks over active instances pass it by.
constexpr uint32_t kGoneMask = INSTANCE_FLAG_DESTROYED | INSTANCE_FLAG_NO_LOOP;

bool IsInstance(const CScriptObject* object)
{
    return object != nullptr && object->objectKind == OBJECT_KIND_INSTANCE;
}

// Built-in getters and setters take the instance record, which derives from
// CScriptObject alone.
CInstance* AsInstance(CScriptObject* object) { return reinterpret_cast<CInstance*>(object); }

// With 120 per-instance built-ins the first global id is 120, so slot 119 passes and slot 120, a
// global built-in, does not. Negative ids fail too.
bool IsPerInstanceBuiltin(int32_t slot)
{
    return slot >= 0 && slot <= VARIABLE_BUILTIN_ID_LIMIT && slot < Variable_BuiltIn_FirstGlobal();
}

// `owner` is the object whose map holds the slot, `self` the one the read was asked of; they
// differ when the value came from a prototype. The owner is handed over in a global for the length
// of the call, and the former one is put back so that a read made inside another leaves the outer
// one's owner in place.
bool ReadSlot(RValue* slotValue, CScriptObject* owner, CScriptObject* self, int32_t index, RValue* result,
              bool arrayForm, bool mayGrow)
{
    CScriptObject* const saved = g_ArrayVariableOwner;
    g_ArrayVariableOwner = owner;
    const bool ok = Array_GetElementRef(result, slotValue, self, index, arrayForm, mayGrow);
    g_ArrayVariableOwner = saved;
    return ok;
}

struct FirstFound {
    CScriptObject* instance = nullptr;
};

// Returning false ends the walk at the first instance visited.
bool TakeFirst(CScriptObject* instance, void* user)
{
    static_cast<FirstFound*>(user)->instance = instance;
    return false;
}

CScriptObject* FirstActive(int32_t target)
{
    FirstFound found;
    g_VariableInstanceServices.forEachActive(target, TakeFirst, &found);
    return found.instance;
}

// State carried through a write to many instances. `written` counts visits, including those whose
// write failed, so 0 means that no instance matched; `last` keeps the result of the final visit
// only.
struct WriteAll {
    int32_t slot;
    int32_t index;
    const RValue* value;
    int32_t written = 0;
    bool last = false;
};

// Goes on to the next instance even when this write failed.
bool WriteOne(CScriptObject* instance, void* user)
{
    auto* w = static_cast<WriteAll*>(user);
    w->last = Variable_SetValue(instance, w->slot, w->index, w->value);
    ++w->written;
    return true;
}

} // namespace

VariableInstanceServices g_VariableInstanceServices = kDefaultServices;

void Variable_ResetInstanceServices() { g_VariableInstanceServices = kDefaultServices; }

// May be called again at any time: an existing object is returned as it is. After a failed
// allocation the pointer stays null and the next call tries again. The root entry keeps the
// collector from freeing the object, which nothing else need refer to.
CScriptObject* Variable_Global_Init()
{
    if (g_GlobalObject == nullptr) {
        g_GlobalObject = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
        if (g_GlobalObject != nullptr) {
            g_GlobalObject->className = "___struct___";
            GCRoots_Add(g_GlobalObject);
        }
    }
    return g_GlobalObject;
}

CScriptObject* Variable_CurrentStaticStruct()
{
    const VMExecContext* ctx = g_CurrentContext;
    return ctx != nullptr && ctx->code != nullptr ? ctx->code->staticStruct : nullptr;
}

// ---------------------------------------------------------------------------
// One object

bool Variable_GetValue(CScriptObject* object, int32_t slot, int32_t arrayIndex, RValue* result, bool create,
                       bool arrayForm, bool mayGrow)
{
    // This exit, and the one for a built-in without a getter, leave `result` as the caller set it;
    // only a failed search at the end makes it unset.
    if (object == nullptr)
        return false;
    // Both conditions matter: the getter expects an instance record, so a struct that is asked for
    // the same slot id goes on to the ordinary map lookup instead.
    if (IsPerInstanceBuiltin(slot) && IsInstance(object)) {
        const BuiltinVariable* entry = Variable_BuiltIn_Get(slot);
        if (entry == nullptr || entry->getter == nullptr)
            return false;
        return entry->getter(AsInstance(object), arrayIndex, result);
    }
    if (RValue* own = object->FindOwnSlot(slot))
        return ReadSlot(own, object, object, arrayIndex, result, arrayForm, mayGrow);
    // The running code's static struct stands in only for an object with no prototype at all; an
    // object that has one is searched along its own chain and nowhere else.
    CScriptObject* link = object->prototype != nullptr ? object->prototype : Variable_CurrentStaticStruct();
    // Bounded walk: a malformed chain that loops must not hang the reader.
    for (int32_t depth = 0; link != nullptr && depth < 4096; ++depth, link = link->prototype) {
        if (RValue* found = link->FindOwnSlot(slot))
            return ReadSlot(found, link, object, arrayIndex, result, arrayForm, mayGrow);
    }
    // The new variable goes into the object itself, never into a prototype, and starts as a fresh
    // array, so that the read that follows has an array to index into. The write owner covers the
    // change to the object's map value and is popped before the read.
    if (create) {
        RValue* added = object->GetOrAddSlot(slot);
        if (added == nullptr)
            return false;
        GC_PushWriteOwner(object);
        Array_MakeFresh(added, object);
        GC_PopWriteOwner();
        return ReadSlot(added, object, object, arrayIndex, result, arrayForm, mayGrow);
    }
    RValue_SetUnset(result);
    return false;
}

// True means that a slot was found to write to, or that the built-in setter accepted the value;
// the outcome of Array_SetElement itself is not reported.
bool Variable_SetValue(CScriptObject* object, int32_t slot, int32_t arrayIndex, const RValue* value)
{
    if (object == nullptr)
        return false;
    if (IsPerInstanceBuiltin(slot) && IsInstance(object)) {
        const BuiltinVariable* entry = Variable_BuiltIn_Get(slot);
        if (entry != nullptr && entry->writable && entry->setter != nullptr) {
            RValue copy = *value; // setters take a mutable value; ours stays the caller's
            return entry->setter(AsInstance(object), arrayIndex, &copy);
        }
        // Reached for a read-only built-in, whose entry has no setter, and for a slot without an
        // entry.
        VM_Error("unable to set built in variable %s\n", Variable_GetName(slot));
        return false;
    }
    // Tested before the write owner is pushed, so this early return has nothing to pop. Every path
    // after the push must reach the single pop below.
    if (!SlotId_IsStorable(slot))
        return false;
    GC_PushWriteOwner(object);
    RValue* target = object->FindOwnSlot(slot);
    if (target == nullptr) {
        // An inherited plain value is not overwritten: the object gets a slot of its own that
        // hides it from then on. A property is the exception, since the write has to reach the
        // property itself rather than replace it for this object. Just the immediate prototype is
        // looked at here, whereas reads walk the whole chain.
        RValue* inherited = object->prototype != nullptr ? object->prototype->FindOwnSlot(slot) : nullptr;
        if (inherited != nullptr && inherited->kind == VALUE_OBJECT && inherited->obj != nullptr &&
            inherited->obj->objectKind == OBJECT_KIND_PROPERTY)
            target = inherited;
        else
            target = object->GetOrAddSlot(slot);
    }
    if (target != nullptr)
        Array_SetElement(target, value, object, arrayIndex);
    GC_PopWriteOwner();
    return target != nullptr;
}

// ---------------------------------------------------------------------------
// The global object

bool Variable_Global_SetValue(int32_t slot, int32_t arrayIndex, const RValue* value)
{
    // Made by the game data's pre-scan; a first store made before that
    // (tools, tests) makes it here.
    CScriptObject* global = g_GlobalObject != nullptr ? g_GlobalObject : Variable_Global_Init();
    if (global == nullptr || !SlotId_IsStorable(slot))
        return false;
    bool stored = false;
    GC_PushWriteOwner(global);
    // A global object that is not extensible refuses the store, even to a variable it already has,
    // and the result is false.
    if (global->IsExtensible()) {
        if (RValue* v = global->GetOrAddSlot(slot)) {
            // Both values are taken before the store, because the store may change the kind and
            // the flags.
            const bool wasUnset = (v->kind & KIND_MASK) == VALUE_UNSET;
            const uint32_t oldFlags = v->flags;
            Array_SetElement(v, value, global, arrayIndex);
            // A variable that was unset receives flags 7; one that already held a value keeps the
            // flags it had, whatever the stored value carried.
            v->flags = wasUnset ? 7u : oldFlags;
            stored = true;
        }
    }
    GC_PopWriteOwner();
    return stored;
}

bool (*g_VariableGlobalFunctionHook)(int32_t functionId, RValue* result) = nullptr;

bool Variable_Global_GetValue(int32_t slot, int32_t arrayIndex, RValue* result, bool makeArray, bool arrayForm,
                              bool mayGrow)
{
    CScriptObject* global = g_GlobalObject != nullptr ? g_GlobalObject : Variable_Global_Init();
    if (global == nullptr || !global->IsExtensible() || !SlotId_IsStorable(slot))
        return false;
    // Reading adds as well: a storable slot the global object does not have yet gets an entry
    // here, so a plain read can make the variable map grow.
    RValue* v = global->GetOrAddSlot(slot);
    if (v == nullptr)
        return false;
    // Whatever non-array value the variable held is replaced by the fresh array, so `makeArray` is
    // only for reads that go on to treat the variable as an array.
    if (makeArray && (v->kind & KIND_MASK) != VALUE_ARRAY) {
        Array_MakeFresh(v, global);
    }
    const bool ok = ReadSlot(v, global, global, arrayIndex, result, arrayForm, mayGrow);
    // An unset global named like a function reads as a method of it.
    if ((result->kind & KIND_MASK) == VALUE_UNSET && g_VariableGlobalFunctionHook != nullptr) {
        // Success of the hook answers true whatever the slot read returned. When the name is no
        // function, or the hook refuses, the slot read's own answer stands. The variable itself is
        // not changed; only `result` becomes the method.
        int32_t functionId = -1;
        const char* name = Variable_GetName(slot);
        if (name != nullptr && Function_Find(name, &functionId) && g_VariableGlobalFunctionHook(functionId, result))
            return true;
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Targets

bool Variable_GetValueOnObject(int32_t objectIndex, int32_t slot, int32_t arrayIndex, RValue* result, bool create,
                               bool arrayForm, bool mayGrow)
{
    // An object index stands for many instances, but a read takes just the first active one.
    CScriptObject* first = FirstActive(objectIndex);
    if (first == nullptr) {
        // Set here and not cleared on success, so a caller that looks at the flag has to clear it
        // before the read.
        g_VariableNotFound = true;
        return false;
    }
    return Variable_GetValue(first, slot, arrayIndex, result, create, arrayForm, mayGrow);
}

bool Variable_GetValueOnTarget(int32_t target, int32_t slot, int32_t arrayIndex, RValue* result, bool create,
                               bool arrayForm, bool mayGrow)
{
    CScriptObject* instance = nullptr;
    // VARIABLE_USER_BASE serves here as the border between object indexes and instance ids: 5 is
    // read as an object index, 100003 as an instance id. Other negative targets, such as -1 or -5,
    // match no branch and end as not found; callers must resolve those to an object themselves.
    if (target == -3) {
        instance = FirstActive(-3);
    } else if (target >= 0 && target < VARIABLE_USER_BASE) {
        return Variable_GetValueOnObject(target, slot, arrayIndex, result, create, arrayForm, mayGrow);
    } else if (target >= VARIABLE_USER_BASE) {
        instance = g_VariableInstanceServices.findInstance(target);
        if (instance != nullptr && (g_VariableInstanceServices.instanceFlags(instance) & kGoneMask) != 0)
            instance = nullptr;
    }
    if (instance == nullptr) {
        g_VariableNotFound = true;
        return false;
    }
    return Variable_GetValue(instance, slot, arrayIndex, result, create, arrayForm, mayGrow);
}

// Unlike a target read, this writes to every active instance the target denotes. The return value
// is that of the last write, so an earlier failure among several instances does not show in it.
bool Variable_SetValueOnTarget(int32_t target, int32_t slot, int32_t arrayIndex, const RValue* value)
{
    WriteAll w{slot, arrayIndex, value};
    if (target == -3) {
        if (!g_VariableInstanceServices.forEachActive(-3, WriteOne, &w))
            return false; // no current room
        if (w.written == 0)
            VM_Error("Unable to find any instance for object index '%d'", -3);
        return w.last;
    }
    if (target >= 0 && target < VARIABLE_USER_BASE) {
        g_VariableInstanceServices.forEachActive(target, WriteOne, &w);
        // No visit leaves `last` at false, so the call still fails if VM_Error returns. The name
        // is looked up only for an object that exists.
        if (w.written == 0) {
            const char* name = g_VariableInstanceServices.objectExists(target) ? Object_GetName(target) : "(null)";
            VM_Error("Unable to find any instance for object index '%d' name '%s'", target, name);
        }
        return w.last;
    }
    if (target >= VARIABLE_USER_BASE) {
        CScriptObject* instance = g_VariableInstanceServices.findInstance(target);
        if (instance == nullptr) {
            VM_Error("Unable to find any instance for object index '%d'", target);
            return false;
        }
        // A missing instance raises an error, but one that is found and already marked as gone is
        // refused silently.
        if ((g_VariableInstanceServices.instanceFlags(instance) & kGoneMask) != 0)
            return false;
        return Variable_SetValue(instance, slot, arrayIndex, value);
    }
    return false;
}

CScriptObject* Object_FindFirstInstance(int32_t index)
{
    CScriptObject* found = nullptr;
    if (index >= 0 && index < VARIABLE_USER_BASE)
        found = FirstActive(index);
    // Also tried for an index below 100000 that has no active instance. The flags are not tested,
    // so this can return an instance that the target reads and writes would treat as gone.
    if (found == nullptr)
        found = g_VariableInstanceServices.findInstance(index);
    if (found == nullptr) {
        const char* name = g_VariableInstanceServices.objectExists(index) ? Object_GetName(index) : "(null)";
        VM_Error("Unable to find any instance for object index '%d' name '%s'", index, name);
    }
    return found;
}

const char* Variable_TargetName(CScriptObject* self, CScriptObject* other, int32_t target, int32_t slot)
{
    // These two targets leave the scope open, and the slot decides it. With 120 per-instance
    // built-ins out of 150, slots 120 to 149 become -5 and slot 119 becomes -1; user slot 100007
    // becomes -5 only if byte 7 of the global flag array is set.
    if (target == -6 || target == -8) {
        const bool global = Variable_IsGlobalSlot(slot) ||
                            (slot >= Variable_BuiltIn_FirstGlobal() && slot <= VARIABLE_BUILTIN_ID_LIMIT &&
                             slot < Variable_BuiltIn_Count());
        target = global ? -5 : -1;
    }
    CScriptObject* object = nullptr;
    switch (target) {
    case -1: object = self; break;
    case -2: object = other; break;
    case -5: object = g_GlobalObject; break;
    case -3: object = FirstActive(-3); break;
    default:
        if (target >= 0 && target < VARIABLE_USER_BASE)
            object = FirstActive(target);
        else if (target >= VARIABLE_USER_BASE)
            object = g_VariableInstanceServices.findInstance(target);
        break;
    }
    if (object == nullptr) {
        g_VariableNotFound = true;
        return "<unknown_object>";
    }
    switch (object->objectKind) {
    case OBJECT_KIND_INSTANCE:
        return Object_GetName(g_VariableInstanceServices.instanceObjectIndex(object));
    case OBJECT_KIND_ACCESSOR:
        return "accessor";
    case OBJECT_KIND_METHOD:
        return "function";
    default: {
        const char* name = object->className;
        if (name == nullptr || strcmp(name, "___struct___") == 0)
            return "struct";
        // The prefix is 11 characters long, so "qvl_Script_Foo" gives "Foo". The returned pointer
        // lies inside className and lives no longer than that text.
        if (strncmp(name, "qvl_Script_", 11) == 0)
            return name + 11;
        return name;
    }
    }
}

// ---------------------------------------------------------------------------
// Saved globals

namespace {

// The number travels as a real, which holds every 32-bit integer exactly. The buffer answers 0 for
// success.
bool WriteInt(IBuffer* buffer, int32_t value)
{
    RValue v;
    RValue_SetReal(&v, value);
    return buffer->Write(eBuffer_S32, &v) == 0;
}

// On failure `*out` keeps its former value.
bool ReadInt(IBuffer* buffer, int32_t* out)
{
    RValue v;
    if (buffer->Read(eBuffer_S32, &v) != 0)
        return false;
    *out = RValue_ToInt32(&v);
    return true;
}

// One staged entry. It owns its value but has no destructor to release it, so each path out of the
// load has to call RValue_Free on it.
struct LoadedGlobal {
    int32_t slot;
    RValue value;
};

// The first test fails on an empty name, so the second character is read only when it exists.
bool IsEngineGlobal(const char* name) { return name[0] == '@' && name[1] == '@'; }

// Expects the caller to have pushed the global object as write owner.
void StoreLoadedGlobal(CScriptObject* global, int32_t slot, const RValue* value)
{
    RValue* v = global->GetOrAddSlot(slot);
    if (v == nullptr)
        return;
    // A property gets the value through its setter; copying over the slot would destroy the
    // property itself.
    if (v->kind == VALUE_OBJECT && v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_PROPERTY) {
        if (g_ArrayPropertySet == nullptr || !g_ArrayPropertySet(v, value, global, ARRAY_NO_INDEX))
            VM_Error("Unable to set property");
        return;
    }
    // The same flag rule as in Variable_Global_SetValue: 7 for a variable that was unset,
    // otherwise the flags it had.
    const bool wasUnset = (v->kind & KIND_MASK) == VALUE_UNSET;
    const uint32_t oldFlags = v->flags;
    RValue_Copy(v, value);
    v->flags = wasUnset ? 7u : oldFlags;
}

} // namespace

// The order of items is the format, and Variable_Global_Load reads it back in step: chunk count,
// number of flags, one integer per flag, number of globals, then a slot id and a value for each
// global. With 2 flags and 1 global that is six integers, the last being the slot id, followed by
// one value. A change on either side needs the same change on the other.
bool Variable_Global_Save(IBuffer* buffer)
{
    bool ok = WriteInt(buffer, g_VariableChunkCount);
    const ByteArray& flags = g_VariableGlobalFlags;
    ok = ok && WriteInt(buffer, flags.length);
    for (int32_t i = 0; ok && i < flags.length; ++i)
        ok = WriteInt(buffer, flags.bytes[i] != 0 ? 1 : 0);
    const VariableMap* map = g_GlobalObject != nullptr ? g_GlobalObject->variables : nullptr;
    // Written before the re-reads below, which is possible because they visit only ids already in
    // the map and so add no entry.
    ok = ok && WriteInt(buffer, map != nullptr ? map->count : 0);
    if (map == nullptr)
        return ok;
    if (ok && g_GlobalObject->IsExtensible()) {
        // Each global is re-read onto itself first, so an unset one named
        // like a function is saved as the method that a read gives. The
        // slots are listed before any store: the stores must not run while
        // the map is being walked.
        std::vector<int32_t> unset;
        for (int32_t i = 0; i < map->capacity; ++i) {
            const VariableMapEntry& e = map->entries[i];
            // A hash of 0 or less marks an entry not in use; the writing loop skips the same ones,
            // so that the number of items agrees with the count.
            if (e.hash > 0 && e.value != nullptr && (e.value->kind & KIND_MASK) == VALUE_UNSET)
                unset.push_back(e.id);
        }
        for (const int32_t id : unset) {
            RValue read;
            RValue_SetUnset(&read);
            if (Variable_Global_GetValue(id, ARRAY_NO_INDEX, &read, false) &&
                (read.kind & KIND_MASK) != VALUE_UNSET)
                Variable_Global_SetValue(id, ARRAY_NO_INDEX, &read);
            RValue_Free(&read);
        }
        // Fetched again because the stores above may have changed which map the object uses.
        map = g_GlobalObject->variables;
        if (map == nullptr)
            return ok;
    }
    for (int32_t i = 0; ok && i < map->capacity; ++i) {
        const VariableMapEntry& e = map->entries[i];
        if (e.hash <= 0 || e.value == nullptr)
            continue;
        const char* name = Variable_GetName(e.id);
        // The engine's own globals ("@@" names) belong to the running game:
        // written as undefined to keep the count, never read back.
        RValue undefined;
        RValue_SetUndefined(&undefined);
        ok = WriteInt(buffer, e.id) && RValue_SerialiseSaved(IsEngineGlobal(name) ? &undefined : e.value, buffer, name);
    }
    return ok;
}

// Works in two stages: flags and values are first read into local lists, then applied together.
// False is returned only from the first stage.
bool Variable_Global_Load(IBuffer* buffer, bool keepStructs)
{
    int32_t check = 0;
    if (!ReadInt(buffer, &check) || check != g_VariableChunkCount) {
        VM_Error("Save game format has changed");
        return false;
    }
    // Everything is read and checked before anything is applied, so that a
    // damaged block leaves the running game as it was.
    int32_t n = 0;
    // 4 is the size of one flag in the stream, where each is a full 32-bit integer.
    if (!SaveStream::ReadCount(buffer, 4, &n)) {
        VM_Error("Save game format has changed");
        return false;
    }
    std::vector<uint8_t> flags(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        RValue v;
        if (buffer->Read(eBuffer_S32, &v) != 0) {
            VM_Error("Save game format has changed");
            return false;
        }
        flags[static_cast<size_t>(i)] = RValue_ToInt32(&v) > 0 ? 1 : 0;
    }
    int32_t m = 0;
    // Each entry takes at least a slot id and a kind word.
    if (!SaveStream::ReadCount(buffer, 8, &m)) {
        VM_Error("Save game format has changed");
        return false;
    }
    std::vector<LoadedGlobal> entries;
    entries.reserve(static_cast<size_t>(m));
    bool intact = true;
    for (int32_t i = 0; i < m; ++i) {
        LoadedGlobal g{};
        RValue_SetUndefined(&g.value);
        // A slot id that names nothing here still has its value read, with a null name, because
        // the next entry starts right after it. The entry is dropped later, when the values are
        // applied.
        if (!ReadInt(buffer, &g.slot) ||
            !RValue_DeserialiseSaved(&g.value, buffer,
                                     SlotId_IsStorable(g.slot) && Variable_IsValidSlot(g.slot)
                                         ? Variable_GetName(g.slot)
                                         : nullptr)) {
            // This value is not in the list yet, so the clean-up after the loop would miss it.
            RValue_Free(&g.value);
            intact = false;
            break;
        }
        // Ownership of the value passes to the list, which is why `g` is not freed here.
        entries.push_back(g);
    }
    if (!intact) {
        for (LoadedGlobal& g : entries)
            RValue_Free(&g.value);
        VM_Error("Save game format has changed");
        return false;
    }

    CScriptObject* global = Variable_Global_Init();
    const int32_t current = global != nullptr && global->variables != nullptr ? global->variables->count : 0;
    // Reported and gone on with: the load runs at the start of a frame, where
    // a raised error would end the game with the header half applied.
    if (m != current)
        g_DebugOutput.Output("Save game format has changed\n");
    // With no flags the array has no bytes to copy to. If the new length is refused, the old flags
    // stay and the load goes on to the values.
    if (g_VariableGlobalFlags.SetLength(n) && n > 0)
        memcpy(g_VariableGlobalFlags.bytes, flags.data(), static_cast<size_t>(n));
    // One push covers the whole loop, since StoreLoadedGlobal does not push for itself.
    if (global != nullptr)
        GC_PushWriteOwner(global);
    // Only globals named in the block are written. A global that exists now but is not in the
    // block keeps its present value.
    for (LoadedGlobal& g : entries) {
        // Without `keepStructs`, values of kind VALUE_ACCESSOR are the only ones dropped for their
        // kind.
        const uint32_t kind = g.value.kind & KIND_MASK;
        // Slot ids from the stream name existing variables, or are dropped.
        const bool validSlot = SlotId_IsStorable(g.slot) && Variable_IsValidSlot(g.slot) &&
                               !IsEngineGlobal(Variable_GetName(g.slot));
        // Structs, methods and instances are rebuilt from the stream (never an
        // address), so they are kept from files too.
        if (global != nullptr && validSlot && (keepStructs || kind != VALUE_ACCESSOR))
            StoreLoadedGlobal(global, g.slot, &g.value);
        // Runs for stored and dropped entries alike: a stored global was given its own copy, so
        // the staged value is released in both cases.
        RValue_Free(&g.value);
    }
    if (global != nullptr)
        GC_PopWriteOwner();
    return true;
}
