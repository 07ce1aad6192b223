/*
 * Implements script-callable functions that read, write, list, copy and remove variables by name
 * or by numeric id, plus functions for statics and the garbage collector. A call arrives as an
 * argument array. Its target argument becomes an object through Target_Resolve (existence checks
 * use ExistsOn), its name becomes an id through LookupName or LookupOrAddName, and the work then
 * goes through Variable_GetValue, Variable_SetValue or the object's own variable map. Cloning
 * takes two passes that share one CloneRun: CloneInto copies the graph, then Fixup_Scriptrefs
 * rebinds copied methods, so the order of the two matters. VariableBuiltins_Register ties script
 * names to these handlers.
 */
#include "vm/VariableBuiltins.h"

#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "Platform/OutputChannel.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"

namespace {

const RValue kUndefined = RValue_MakeUndefined();
// An argument the script left out reads as undefined. The pointer may lead to the shared
// kUndefined, so callers must not write through it.
const RValue* Arg(int32_t argc, const RValue* args, int32_t i) { return i < argc ? &args[i] : &kUndefined; }
// The cast changes only the type, so it relies on a CInstance pointer being the address of its
// CScriptObject.
CScriptObject* AsObject(CInstance* i) { return reinterpret_cast<CScriptObject*>(i); }

// Either flag alone is enough for an instance found by id to count as absent.
constexpr uint32_t kGoneMask = INSTANCE_FLAG_DESTROYED | INSTANCE_FLAG_DEACTIVATED;

// Callback for forEachActive: stores the instance and returns false to end the walk, so the first
// active one wins. When nothing matches it is not called, and the caller's null stays in place.
bool TakeFirst(CScriptObject* instance, void* user)
{
    *static_cast<CScriptObject**>(user) = instance;
    return false;
}

// Built-in names first, then the user names; adds nothing.
int32_t LookupName(const char* name)
{
    // Built-ins win over user variables of the same name. An unknown name gives a negative id,
    // which callers must test before using it.
    const int32_t builtin = Variable_BuiltIn_Find(name);
    if (builtin >= 0) return builtin;
    return Variable_GetSlot(name);
}

// Writers use this one, because an unknown name is added to the user names. Lookups that only ask
// or read use LookupName, so that a query does not add names.
int32_t LookupOrAddName(const char* name)
{
    const int32_t builtin = Variable_BuiltIn_Find(name);
    if (builtin >= 0) return builtin;
    return Variable_GetOrAddSlot(name);
}

bool IsStructValue(const RValue* v) { return (v->kind & KIND_MASK) == VALUE_OBJECT; }

// Own entries in bucket order; the map is re-read at each step.
template <typename Visit>
void ForEachOwn(CScriptObject* o, Visit visit)
{
    // A visit may run code that replaces or drops the map, hence the fresh look at variables and
    // capacity before each step. The position is a plain bucket index, so after such a change the
    // walk goes on at the same index in the new table.
    for (int32_t i = 0; o->variables != nullptr && i < o->variables->capacity; ++i) {
        // Copied by value, so id and the value pointer stay readable in this step even if the
        // bucket array is replaced.
        const VariableMapEntry e = o->variables->entries[i];
        // A hash of zero or less counts as a vacant bucket, and an entry holding an unset value
        // counts as absent.
        if (e.hash <= 0 || e.value == nullptr || (e.value->kind & KIND_MASK) == VALUE_UNSET) continue;
        visit(e.id, e.value);
    }
}

// Variable_GetName answers with a placeholder text for an id without a name, so the test compares
// text. Listing and counting both use it, which keeps their results in step.
bool Named(int32_t id) { return strcmp(Variable_GetName(id), "<unknown variable>") != 0; }

// Releases what r held and then stores the bare pointer. There is no null check here; callers test
// o first.
void SetStruct(RValue& r, CScriptObject* o)
{
    RValue_Free(&r);
    r.obj = o;
    r.flags = 0;
    r.kind = VALUE_OBJECT;
}

// ---------------------------------------------------------------------------
// The shared body of the _exists, _get, _set and _remove builtins by id.

bool ExistsOn(const RValue* targetArg, int32_t id, CInstance* self, CInstance* other)
{
    // A struct argument is checked directly; anything else is converted to a number and read as a
    // target id.
    if (IsStructValue(targetArg)) return targetArg->obj != nullptr && Object_SlotExists(targetArg->obj, id);
    const int32_t target = RValue_ToInt32(targetArg);
    // Carries the id and the answer through forEachActive's untyped user pointer. Visit returns
    // false once the variable is found, which stops the walk.
    struct Search {
        int32_t id;
        bool found;
        static bool Visit(CScriptObject* o, void* user)
        {
            auto* s = static_cast<Search*>(user);
            s->found = Object_SlotExists(o, s->id);
            return !s->found;
        }
    } search{id, false};
    if (target == -1 || target == -2) {
        CScriptObject* o = AsObject(target == -1 ? self : other);
        return o != nullptr && Object_SlotExists(o, id);
    }
    // One matching instance with the variable is enough here. Target_FirstInstance, used for
    // reading and writing, settles on the first active instance whether or not it has the
    // variable.
    if (target == -3 || (target >= 0 && target < VARIABLE_USER_BASE)) {
        g_VariableInstanceServices.forEachActive(target, Search::Visit, &search);
        return search.found;
    }
    // From VARIABLE_USER_BASE upwards the number names a single instance. Numbers below -3 match
    // no branch and give false.
    if (target >= VARIABLE_USER_BASE) {
        CScriptObject* o = g_VariableInstanceServices.findInstance(target);
        return o != nullptr && (g_VariableInstanceServices.instanceFlags(o) & kGoneMask) == 0 && Object_SlotExists(o, id);
    }
    return false;
}

// The result starts as unset so that a failed or skipped read can be told apart, and unset is then
// turned into undefined. Scripts therefore get undefined for a null object, a negative id or a
// missing variable.
void GetOn(RValue& r, CScriptObject* o, int32_t id)
{
    RValue_Free(&r);
    RValue_SetUnset(&r);
    if (o != nullptr && id >= 0) Variable_GetValue(o, id, ARRAY_NO_INDEX, &r, false);
    if ((r.kind & KIND_MASK) == VALUE_UNSET) RValue_SetUndefined(&r);
}

void RemoveOn(CScriptObject* o, int32_t id, const char* name)
{
    if (o == nullptr || o->variables == nullptr) return;
    // LookupName prefers the built-in id, yet a struct may hold the same name under its user id.
    // If the map has no entry for the first id, the name is tried again among the user names.
    // Callers that have only an id pass a null name and skip this second try.
    if (id < 0 || o->variables->Find(id) == nullptr) {
        if (name == nullptr) return;
        id = Variable_GetSlot(name);
        if (id < 0) return;
    }
    o->RemoveVariable(id);
}

// The name checks of the _set builtins; false when the name is refused.
bool CheckName(const char* name, const char* emptyMessage)
{
    // An empty name fails at the first character, so name[1] is not read past the terminator.
    // "@@x" is refused, while "@x" passes.
    if (name[0] == '@' && name[1] == '@') {
        VM_Error("illegal to use internal names (names that start with @@)");
        return false;
    }
    if (name[0] == 0) {
        VM_Error("%s", emptyMessage);
        return false;
    }
    return true;
}

// Direct store into an own slot with the object as write owner.
void StoreOwn(CScriptObject* o, RValue* slot, const RValue* value)
{
    // Push and pop must stay paired: a return placed between them would leave o as the write owner
    // for later, unrelated stores.
    GC_PushWriteOwner(o);
    RValue_Copy(slot, value);
    GC_PopWriteOwner();
}

// ---------------------------------------------------------------------------
// Clone runs

struct CloneRun {
    std::unordered_map<const void*, RValue> visited; // source record -> clone (no reference held)
    // Outlives the copying pass, because the fix-up uses it to translate a method's bound object
    // into its clone.
    std::unordered_map<const void*, void*> oldToNew; // source object / array holder -> clone
    // Number of containers open in the current recursion. It caps stack use independently of
    // depth, which the script can choose freely.
    int32_t nesting = 0;
};

// Tests and inserts in one step: the first call for p returns false and records it, later calls
// return true.
bool InFixupSet(std::unordered_set<const void*>& set, const void* p) { return !set.insert(p).second; }

// Walks a finished clone and rebinds methods stored in it. If struct s holds a method bound to s,
// copying s to c leaves the copied method bound to s until oldToNew maps s to c here. A bound
// object that was not cloned in this run stays as it is. A method passed as the top value is not
// rebound itself, since only elements get that treatment.
void Fixup_Scriptrefs(const RValue* value, int32_t depth, CloneRun& run, std::unordered_set<const void*>& seen,
                      int32_t nesting)
{
    const uint32_t k = value->kind & KIND_MASK;
    // Matches the reach of CloneInto. With depth 0 the elements are shared with the source, so
    // rebinding a method among them would alter the original. With depth 1 the direct elements are
    // copies and may be changed.
    if ((k != VALUE_ARRAY && k != VALUE_OBJECT) || depth <= 0) return;
    if (nesting >= kCloneMaxNesting) return;
    auto visitElement = [&](const RValue* e, CScriptObject* owner) {
        // Methods are end points of the walk: their binding is adjusted, but their own variables
        // are not entered.
        if (CScriptMethod* m = Method_FromValue(e)) {
            seen.insert(m);
            if (CScriptObject* bound = m->BoundSelf()) {
                auto it = run.oldToNew.find(bound);
                if (it != run.oldToNew.end()) {
                    m->boundSelf.obj = static_cast<CScriptObject*>(it->second);
                    Method_BoundSelfChanged(m);
                }
                GC_WriteBarrier(m, m->boundSelf.obj);
            }
            (void)owner;
            return;
        }
        Fixup_Scriptrefs(e, depth - 1, run, seen, nesting + 1);
    };
    if (k == VALUE_ARRAY) {
        RefArray* a = value->arr;
        if (a == nullptr) {
            VM_Error("Fixup_Scriptrefs: NULL array pointer");
            return;
        }
        // Stops endless recursion when an array contains itself, directly or through other
        // containers.
        if (InFixupSet(seen, a)) return;
        for (int32_t i = a->length - 1; i >= 0; --i)
            if (i < a->length) visitElement(&a->elements[i], nullptr);
        return;
    }
    CScriptObject* o = value->obj;
    if (o == nullptr) {
        VM_Error("Fixup_Scriptrefs: NULL object pointer");
        return;
    }
    if (InFixupSet(seen, o)) return;
    ForEachOwn(o, [&](int32_t, RValue* v) { visitElement(v, o); });
}

void CloneInto(RValue* result, const RValue* source, int32_t depth, CloneRun& run);

// depth belongs to the source object itself, so its entries are cloned with depth - 1. An entry
// for which CloneInto writes nothing stays unset and is left out of the clone.
void CloneObjectVariables(CScriptObject* clone, CScriptObject* source, int32_t depth, CloneRun& run)
{
    ForEachOwn(source, [&](int32_t id, RValue* v) {
        RValue fresh;
        RValue_SetUnset(&fresh);
        CloneInto(&fresh, v, depth - 1, run);
        if ((fresh.kind & KIND_MASK) != VALUE_UNSET) Variable_SetValue(clone, id, ARRAY_NO_INDEX, &fresh);
        RValue_Free(&fresh);
    });
}

// Copies one value, recursing into arrays and structs until depth drops below zero. For [[1]] with
// depth 0, the outer array is copied, and the inner one is reached with depth -1 and shared. With
// depth 1 both are copied. result must be initialised beforehand, because it is freed before a new
// container is stored; some failures return with it untouched.
void CloneInto(RValue* result, const RValue* source, int32_t depth, CloneRun& run)
{
    const uint32_t k = source->kind & KIND_MASK;
    const void* key = k == VALUE_ARRAY ? static_cast<const void*>(source->arr)
                      : k == VALUE_OBJECT ? static_cast<const void*>(source->obj)
                                          : nullptr;
    // Checked before the depth limit, so a container already copied in this run is reused even
    // where a new one would only be shared. Two references to one source array thus stay two
    // references to one copy.
    if (key != nullptr) {
        auto it = run.visited.find(key);
        if (it != run.visited.end()) {
            RValue_Copy(result, &it->second);
            return;
        }
    }
    // Past the nesting cap the rest is shared, as with an exhausted depth.
    if (depth < 0 || run.nesting >= kCloneMaxNesting) {
        RValue_Copy(result, source);
        return;
    }
    switch (k) {
    case VALUE_UNSET:
        VM_Error("variable_clone :: argument is unset");
        return;
    case VALUE_REAL: case VALUE_STRING: case VALUE_PTR: case VALUE_UNDEFINED: case VALUE_INT32:
    case VALUE_INT64: case VALUE_BOOL: case VALUE_REF:
        RValue_Copy(result, source);
        return;
    case VALUE_ARRAY: {
        RefArray* src = source->arr;
        if (src == nullptr) {
            RValue_Copy(result, source);
            return;
        }
        RefArray* copy = RefArray_Create();
        if (copy == nullptr) return;
        copy->ownerStamp = g_ArrayOwnerStamp;
        RValue_Free(result);
        result->arr = copy;
        result->flags = 0;
        result->kind = VALUE_ARRAY;
        // Recorded before the elements are visited. For an array a with a[0] == a, the inner visit
        // finds this entry and makes copy[0] point to copy instead of recursing.
        run.visited[src] = *result;
        run.oldToNew[RefArray_HolderObject(src)] = RefArray_HolderObject(copy);
        ++run.nesting;
        for (int32_t i = src->length - 1; i >= 0; --i) {
            if (i >= src->length) continue; // a getter may have shrunk it
            RValue fresh;
            RValue_SetUnset(&fresh);
            // src is indexed afresh in each round, since cloning an element can run script code
            // that changes the array.
            CloneInto(&fresh, &src->elements[i], depth - 1, run);
            copy->SetElement(&fresh, nullptr, i);
            RValue_Free(&fresh);
        }
        --run.nesting;
        return;
    }
    case VALUE_OBJECT: {
        CScriptObject* src = source->obj;
        if (src == nullptr) {
            VM_Error("variable_clone(): Trying to clone variable of object type but object pointer is null");
            RValue_Copy(result, source);
            return;
        }
        CScriptObject* clone = nullptr;
        // Plain structs and methods get a new object. Static structures are refused with result
        // left as it was, and other kinds, such as instances, stay shared with the source.
        if (src->objectKind == OBJECT_KIND_STRUCT) {
            clone = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
            if (clone == nullptr) return;
            Struct_InitPlain(clone);
        } else if (src->objectKind == OBJECT_KIND_METHOD) {
            auto* from = static_cast<CScriptMethod*>(src);
            auto* m = new CScriptMethod();
            m->script = from->script;
            m->builtin = from->builtin;
            m->compiled = from->compiled;
            m->extensionIndex = from->extensionIndex;
            m->functionId = from->functionId;
            m->hasInstance = from->hasInstance;
            // Still the source's bound object at this point; Fixup_Scriptrefs replaces it later if
            // that object was cloned too.
            RValue_Copy(&m->boundSelf, &from->boundSelf);
            m->staticStruct = from->staticStruct;
            m->name = from->name;
            clone = m;
        } else if (src->objectKind == OBJECT_KIND_PROTOTYPE) {
            VM_Error("variable_clone(): Unable to clone a static structure");
            return;
        } else {
            g_DebugOutput.Output(
                "variable_clone(): Trying to clone unsupported object type - object will only be shallow copied\n");
            RValue_Copy(result, source);
            return;
        }
        // Class name and prototype are taken over, not cloned, so source and clone share the same
        // statics.
        clone->className = src->className;
        clone->prototype = src->prototype;
        if (clone->prototype != nullptr) GC_WriteBarrier(clone, clone->prototype);
        RValue_Free(result);
        result->obj = clone;
        result->flags = k == VALUE_OBJECT && src->objectKind == OBJECT_KIND_METHOD ? 1 : 0;
        result->kind = VALUE_OBJECT;
        // As with arrays, this must precede the walk over the variables, so that a struct
        // referring back to itself resolves to its clone.
        run.visited[src] = *result;
        run.oldToNew[src] = clone;
        ++run.nesting;
        CloneObjectVariables(clone, src, depth, run);
        --run.nesting;
        return;
    }
    default:
        return; // vec3, vec4, vec44, accessor, null, iterator: nothing written
    }
}

} // namespace

// ---------------------------------------------------------------------------
// Targets and shared operations

CScriptObject* Target_FirstInstance(int32_t id, CInstance* self, CInstance* other)
{
    if (id == -1) return AsObject(self);
    if (id == -2) return AsObject(other);
    CScriptObject* found = nullptr;
    if (id == -3 || (id >= 0 && id < VARIABLE_USER_BASE)) {
        g_VariableInstanceServices.forEachActive(id, TakeFirst, &found);
    } else if (id >= VARIABLE_USER_BASE) {
        found = g_VariableInstanceServices.findInstance(id);
        if (found != nullptr && (g_VariableInstanceServices.instanceFlags(found) & kGoneMask) != 0) found = nullptr;
    }
    return found;
}

CScriptObject* Target_Resolve(const RValue* arg, CInstance* self, CInstance* other)
{
    // A struct value is passed through as it is, which may be a null pointer.
    if (IsStructValue(arg)) return arg->obj;
    return Target_FirstInstance(RValue_ToInt32(arg), self, other);
}

bool Object_SlotExists(CScriptObject* object, int32_t id)
{
    if (object == nullptr || id < 0) return false;
    // Instances are read through Variable_GetValue, so the check costs a full read and the fetched
    // value has to be freed. Other objects only have their slots looked up.
    if (object->objectKind == OBJECT_KIND_INSTANCE) {
        RValue v;
        RValue_SetUnset(&v);
        const bool ok = Variable_GetValue(object, id, ARRAY_NO_INDEX, &v, false);
        const bool set = ok && (v.kind & KIND_MASK) != VALUE_UNSET;
        RValue_Free(&v);
        return set;
    }
    for (CScriptObject* o = object; o != nullptr; o = o->prototype) {
        // The first slot found on the prototype chain decides. An own slot that is unset therefore
        // hides a set one further up and gives false.
        if (RValue* v = o->FindOwnSlot(id)) return (v->kind & KIND_MASK) != VALUE_UNSET;
    }
    return false;
}

bool Object_VariableExists(CScriptObject* object, const char* name)
{
    // An unknown name yields a negative id, which Object_SlotExists answers with false.
    return Object_SlotExists(object, LookupName(name));
}

// The fix-up has to wait until the whole graph is copied: a method can be reached before the
// struct it is bound to, and oldToNew would not know that struct yet.
void Variable_CloneValue(RValue* result, const RValue* source, int32_t depth)
{
    CloneRun run;
    CloneInto(result, source, depth, run);
    run.visited.clear();
    std::unordered_set<const void*> seen;
    Fixup_Scriptrefs(result, depth, run, seen, 0);
}

// Copies source's own variables onto an existing object, replacing entries with the same id.
// Entries of target that source lacks are kept.
void Variable_CloneVariables(CScriptObject* target, CScriptObject* source)
{
    if (target == nullptr || source == nullptr) return;
    CloneRun run;
    // target is not created by CloneInto, so the pair is entered by hand. It lets the fix-up map
    // methods bound to source onto target.
    run.oldToNew[source] = target;
    ForEachOwn(source, [&](int32_t id, RValue* v) {
        RValue* fresh = VariableSlot_Alloc();
        if (fresh == nullptr) return;
        RValue_SetUnset(fresh);
        CloneInto(fresh, v, 1, run);
        if (target->variables == nullptr) target->CreateVariableMap();
        if (target->variables == nullptr) {
            RValue_Free(fresh);
            VariableSlot_Free(fresh);
            return;
        }
        // Drops the old entry first, so that Insert places the new slot under an id that is free.
        target->RemoveVariable(id);
        GC_PushWriteOwner(target);
        // On success the map owns the slot; on failure both the value and the slot must be
        // released here.
        if (!target->variables->Insert(id, fresh)) {
            RValue_Free(fresh);
            VariableSlot_Free(fresh);
        } else if ((fresh->kind & KIND_MASK) == VALUE_OBJECT && fresh->obj != nullptr) {
            // fresh was filled before it belonged to target, so the collector is told about the
            // new reference explicitly.
            GC_WriteBarrier(target, fresh->obj);
        } else if ((fresh->kind & KIND_MASK) == VALUE_ARRAY && fresh->arr != nullptr) {
            GC_WriteBarrier(target, RefArray_HolderObject(fresh->arr));
        }
        GC_PopWriteOwner();
    });
    run.visited.clear();
    // A temporary wrapper that lets the fix-up start at target. It holds no reference of its own
    // and so is not freed.
    RValue self;
    self.obj = target;
    self.flags = 0;
    self.kind = VALUE_OBJECT;
    std::unordered_set<const void*> seen;
    Fixup_Scriptrefs(&self, 1, run, seen, 0);
}

// ---------------------------------------------------------------------------
// Global variables

namespace {

void F_VariableGlobalExists(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Set first, so that the early return for an unknown name or a missing global object already
    // carries the answer.
    RValue_SetBool(&r, false);
    const int32_t id = LookupName(Arg_GetString(argc, args, 0));
    if (id < 0 || g_GlobalObject == nullptr) return;
    RValue v;
    RValue_SetUnset(&v);
    const bool ok = Variable_GetValue(g_GlobalObject, id, ARRAY_NO_INDEX, &v, false);
    RValue_SetBool(&r, ok && (v.kind & KIND_MASK) != VALUE_UNSET);
    RValue_Free(&v);
}

void F_VariableGlobalGet(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t id = LookupName(Arg_GetString(argc, args, 0));
    RValue_Free(&r);
    RValue_SetUndefined(&r);
    // Built-in ids below the first global one are not global variables and read as undefined. If
    // the first global id were 10, id 4 would stop here and id 10 would be read.
    if (id >= 0 && id < Variable_BuiltIn_FirstGlobal()) return;
    GetOn(r, g_GlobalObject, id);
}

// Sorts the name into three cases: a built-in that is not global is ignored without an error, a
// global built-in is written through Variable_SetValue, and a user name is added if needed and
// stored as a global.
void F_VariableGlobalSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 0);
    const int32_t builtin = Variable_BuiltIn_Find(name);
    if (builtin >= 0 && builtin < Variable_BuiltIn_FirstGlobal()) return;
    const RValue* value = Arg(argc, args, 1);
    if (builtin >= 0) {
        Variable_SetValue(Variable_Global_Init(), builtin, ARRAY_NO_INDEX, value);
        return;
    }
    Variable_Global_SetValue(LookupOrAddName(name), ARRAY_NO_INDEX, value);
}

// ---------------------------------------------------------------------------
// Instance and struct variables

void F_VariableExists(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const RValue* target = Arg(argc, args, 0);
    const int32_t id = LookupName(Arg_GetString(argc, args, 1));
    RValue_SetBool(&r, id >= 0 && ExistsOn(target, id, self, other));
}

void F_VariableGet(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    const int32_t id = LookupName(Arg_GetString(argc, args, 1));
    GetOn(r, o, id);
}

void F_VariableSet(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 1);
    // The name is checked before the target is resolved, so a bad name is reported even when the
    // target does not exist. The name is added only once a target is known.
    if (!CheckName(name, "variable_struct_set: illegal to use empty names")) return;
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    if (o == nullptr) return;
    Variable_SetValue(o, LookupOrAddName(name), ARRAY_NO_INDEX, Arg(argc, args, 2));
}

// Stores the value and returns that new value, whereas F_VariableStructSetPost returns the one
// held before.
void F_VariableStructSetPre(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 1);
    if (!CheckName(name, "illegal to use empty names")) return;
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    if (o == nullptr) return;
    const int32_t id = LookupOrAddName(name);
    const RValue* value = Arg(argc, args, 2);
    // The global object and built-in ids go through the general setter. Ordinary ids are written
    // straight into o's own slot, so a slot of the same id on the prototype stays unchanged.
    if (o == g_GlobalObject || id <= Variable_BuiltIn_FirstGlobal()) {
        Variable_SetValue(o, id, ARRAY_NO_INDEX, value);
    } else if (RValue* slot = o->GetOrAddSlot(id)) {
        StoreOwn(o, slot, value);
    }
    RValue_Copy(&r, value);
}

void F_VariableStructSetPost(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 1);
    if (!CheckName(name, "variable_struct_set: illegal to use empty names")) return;
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    if (o == nullptr) return;
    const int32_t id = LookupOrAddName(name);
    // A plain copy that takes no reference, which is why no path here frees it.
    RValue value = *Arg(argc, args, 2);
    if (o != g_GlobalObject && id > Variable_BuiltIn_FirstGlobal()) {
        RValue* slot = o->GetOrAddSlot(id);
        if (slot == nullptr) return;
        // The old content must be saved before StoreOwn overwrites the slot; the general path
        // below likewise reads before it writes.
        RValue_Copy(&r, slot);
        StoreOwn(o, slot, &value);
        return;
    }
    RValue_Free(&r);
    RValue_SetUnset(&r);
    Variable_GetValue(o, id, ARRAY_NO_INDEX, &r, false);
    Variable_SetValue(o, id, ARRAY_NO_INDEX, &value);
}

void F_VariableNamesCount(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    if (o == nullptr) {
        // A missing target gives -1, which sets it apart from an object with no variables, counted
        // as 0.
        RValue_SetReal(&r, -1);
        return;
    }
    int32_t n = 0;
    ForEachOwn(o, [&](int32_t id, RValue*) { n += Named(id) ? 1 : 0; });
    RValue_SetReal(&r, n);
}

void F_VariableGetNames(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    RefArray* names = RefArray_Create();
    if (names == nullptr) return;
    RValue_Free(&r);
    // The array is handed to r before it is filled, so a missing target or an object without
    // variables returns an empty array.
    r.arr = names;
    r.flags = 0;
    r.kind = VALUE_ARRAY;
    if (o == nullptr || o->variables == nullptr) return;
    int32_t written = 0;
    ForEachOwn(o, [&](int32_t id, RValue*) {
        if (!Named(id)) return;
        RValue text;
        RValue_InitString(&text, Variable_GetName(id));
        text.flags = 0;
        // written moves only for named entries, so skipped ones leave no gaps in the array.
        names->SetElement(&text, nullptr, written++);
        RValue_Free(&text);
    });
}

void F_VariableRemove(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 1);
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    if (o == nullptr) return;
    // The name goes along with the id so that RemoveOn can retry with the user id.
    RemoveOn(o, LookupName(name), name);
}

void F_VariableClone(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    int32_t depth = kCloneDefaultDepth;
    if (argc >= 2) {
        depth = Arg_GetInt32(argc, args, 1);
        // Negative depths are raised to 0, so the outermost array or struct is still copied and
        // only its contents are shared.
        if (depth < 1) depth = 0;
    }
    Variable_CloneValue(&r, Arg(argc, args, 0), depth);
}

void F_VariableGetHash(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const char* name = Arg_GetString(argc, args, 0);
    // Takes the id from the user names without asking for a built-in first, and adds an unknown
    // name. "@@Dispose@@" gives -1, which the from_hash functions treat as no variable: exists is
    // false, get is undefined, and set and remove do nothing.
    RValue_SetReal(&r, strcmp(name, "@@Dispose@@") == 0 ? -1 : Variable_GetOrAddSlot(name));
}

void F_StructExistsFromHash(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t id = Arg_GetInt32(argc, args, 1);
    RValue_SetBool(&r, id >= 0 && ExistsOn(Arg(argc, args, 0), id, self, other));
}

void F_StructGetFromHash(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    GetOn(r, o, Arg_GetInt32(argc, args, 1));
}

void F_StructSetFromHash(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    const int32_t id = Arg_GetInt32(argc, args, 1);
    // A null target or negative id skips the store without an error, and the script gets undefined
    // in either case.
    if (o != nullptr && id >= 0) Variable_SetValue(o, id, ARRAY_NO_INDEX, Arg(argc, args, 2));
    RValue_Free(&r);
    RValue_SetUndefined(&r);
}

void F_StructRemoveFromHash(RValue&, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    CScriptObject* o = Target_Resolve(Arg(argc, args, 0), self, other);
    const int32_t id = Arg_GetInt32(argc, args, 1);
    // With only an id there is no name to fall back on, so RemoveOn removes that exact entry or
    // nothing.
    if (o != nullptr && id >= 0) RemoveOn(o, id, nullptr);
}

// Calls a method with name and value for each entry that is set. It repeats the walk of ForEachOwn
// instead of using it, because a script exception has to end the loop early.
void F_StructForeach(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue_Free(&r);
    RValue_SetUndefined(&r);
    const RValue* s = Arg(argc, args, 0);
    if (!IsStructValue(s) || s->obj == nullptr) {
        VM_Error("struct_foreach :: argument 0 should be of type struct");
        return;
    }
    RValue* callable = Arg_GetCallable(argc, args, 1, self, other);
    CScriptMethod* m = callable != nullptr ? Method_FromValue(callable) : nullptr;
    if (m == nullptr) return;
    CScriptObject* callSelf = AsObject(self);
    CScriptObject* callOther = AsObject(other);
    // A bound method runs with its bound object as self, and the calling self moves to other. An
    // unbound method keeps the caller's pair.
    if (CScriptObject* bound = m->BoundSelf()) {
        callOther = callSelf;
        callSelf = bound;
    }
    CScriptObject* o = s->obj;
    for (int32_t i = 0; o->variables != nullptr && i < o->variables->capacity; ++i) {
        const VariableMapEntry e = o->variables->entries[i];
        if (e.hash <= 0 || e.value == nullptr || (e.value->kind & KIND_MASK) == VALUE_UNSET) continue;
        // Released also when the callee ends in a script exception.
        struct CallValues {
            RValue args[2];
            RValue out;
            ~CallValues()
            {
                RValue_Free(&out);
                RValue_Free(&args[0]);
                RValue_Free(&args[1]);
            }
        } call;
        // Gives the values a defined state before the call, since the destructor frees all three
        // however the step ends.
        RValue_SetUndefined(&call.out);
        RValue_SetUndefined(&call.args[1]);
        RValue_InitString(&call.args[0], Variable_GetName(e.id));
        call.args[0].flags = 0;
        // The callback receives its own copy of the value, not the pointer into the map.
        RValue_Copy(&call.args[1], e.value);
        if (Method_CallWithArgs(callSelf, callOther, &call.out, m, 2, call.args) == 2)
            return; // a script exception is on its way
    }
}

// ---------------------------------------------------------------------------
// Statics

void F_StaticGet(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue* x = Arg(argc, args, 0);
    RValue_Free(&r);
    RValue_SetUndefined(&r);
    CScriptObject* st = nullptr;
    if (IsStructValue(x) && x->obj != nullptr && x->obj->objectKind != OBJECT_KIND_INSTANCE) {
        CScriptObject* o = x->obj;
        // The kind test is what makes the cast valid. A method answers with its own static struct,
        // other objects with their prototype.
        st = o->className != nullptr && strcmp(o->className, "method") == 0 && o->objectKind == OBJECT_KIND_METHOD
                 ? static_cast<CScriptMethod*>(o)->staticStruct
                 : o->prototype;
    } else {
        // Instances and values that are not structs are converted to a number and looked up by it.
        st = Static_GetStruct(RValue_ToInt32(x));
    }
    if (st != nullptr) SetStruct(r, st);
}

void F_StaticSet(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CScriptObject* s = Arg_GetStruct(argc, args, 0);
    CScriptObject* t = Arg_GetStruct(argc, args, 1);
    if (s == nullptr) return;
    // Refuses a link that would close a ring in the prototype chain, on which walks such as the
    // one in Object_SlotExists would not end. If a already has b as prototype, setting a on b
    // walks from a to b, meets s and stops with an error. Passing the same struct twice is caught
    // in the first step.
    for (CScriptObject* p = t; p != nullptr; p = p->prototype) {
        if (p == s) {
            VM_Error("static_set :: infinite loop detected, unable to set");
            return;
        }
    }
    s->prototype = t;
    GC_WriteBarrier(s, t);
}

// ---------------------------------------------------------------------------
// Collector

void F_GcCollect(RValue&, CInstance*, CInstance*, int32_t, RValue*) { GC_RequestCollect(); }
void F_GcEnable(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args) { GC_Enable(Arg_GetBool(argc, args, 0)); }
void F_GcIsEnabled(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&r, GC_IsEnabled() ? 1 : 0); }
void F_GcTargetFrameTime(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    GC_SetTimeBudget(Arg_GetInt64(argc, args, 0));
}
void F_GcGetTargetFrameTime(RValue& r, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetInt64(&r, GC_GetTimeBudget()); }

void F_GcGetStats(RValue& r, CInstance*, CInstance*, int32_t, RValue*)
{
    GCStats stats{};
    GC_GetStats(&stats);
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o == nullptr) return;
    Struct_InitPlain(o);
    // Without a valid last collection, the touched, collected and traversal figures are reported
    // as 0. The remaining fields are passed on as they are.
    const bool have = stats.haveLast && stats.generationCollected >= 0 && stats.generationCollected < GC_GENERATIONS;
    o->AddReal("objects_touched", have ? stats.objectsTouched : 0);
    o->AddReal("objects_collected", have ? stats.objectsCollected : 0);
    o->AddReal("traversal_time", have ? static_cast<double>(stats.traversalTime) : 0);
    o->AddReal("collection_time", static_cast<double>(stats.collectionTime));
    o->AddReal("gc_frame", stats.gcFrame);
    o->AddReal("generation_collected", stats.generationCollected);
    o->AddReal("num_generations", GC_GENERATIONS);
    RefArray* counts = RefArray_Create();
    if (counts != nullptr) {
        for (int32_t g = 0; g < GC_GENERATIONS; ++g) {
            RValue n = RValue_MakeReal(stats.objectsInGeneration[g]);
            counts->SetElement(&n, nullptr, g);
        }
        RValue arr;
        arr.arr = counts;
        arr.flags = 0;
        arr.kind = VALUE_ARRAY;
        o->AddValue("num_objects_in_generation", &arr, 0);
        // Gives up the local hold on the array after it was added to the struct. If the array
        // could not be created, the struct simply lacks this field.
        RValue_Free(&arr);
    }
    // r is written last, so a failed allocation above leaves it untouched.
    SetStruct(r, o);
}

} // namespace

// The last argument is the number of arguments. Instance and struct names can share one handler
// because target resolution accepts both struct values and numeric ids.
void VariableBuiltins_Register()
{
    // The order is the table's, row by row (rows that share an
    // implementation register their names together).
    Function_Add("variable_global_exists", F_VariableGlobalExists, 1);
    Function_Add("variable_global_get", F_VariableGlobalGet, 1);
    Function_Add("variable_global_set", F_VariableGlobalSet, 2);
    Function_Add("variable_instance_exists", F_VariableExists, 2);
    Function_Add("variable_struct_exists", F_VariableExists, 2);
    Function_Add("struct_exists", F_VariableExists, 2);
    Function_Add("variable_instance_get", F_VariableGet, 2);
    Function_Add("variable_struct_get", F_VariableGet, 2);
    Function_Add("struct_get", F_VariableGet, 2);
    Function_Add("variable_instance_set", F_VariableSet, 3);
    Function_Add("variable_struct_set", F_VariableSet, 3);
    Function_Add("struct_set", F_VariableSet, 3);
    Function_Add("variable_struct_set_pre", F_VariableStructSetPre, 3);
    Function_Add("variable_struct_set_post", F_VariableStructSetPost, 3);
    Function_Add("variable_instance_get_names", F_VariableGetNames, 1);
    Function_Add("variable_struct_get_names", F_VariableGetNames, 1);
    Function_Add("struct_get_names", F_VariableGetNames, 1);
    Function_Add("variable_instance_names_count", F_VariableNamesCount, 1);
    Function_Add("variable_struct_names_count", F_VariableNamesCount, 1);
    Function_Add("struct_names_count", F_VariableNamesCount, 1);
    Function_Add("variable_struct_remove", F_VariableRemove, 2);
    Function_Add("struct_remove", F_VariableRemove, 2);
    // Registered with -1 because the depth is optional; the handler looks at argc itself.
    Function_Add("variable_clone", F_VariableClone, -1);
    Function_Add("variable_get_hash", F_VariableGetHash, 1);
    Function_Add("struct_exists_from_hash", F_StructExistsFromHash, 2);
    Function_Add("struct_get_from_hash", F_StructGetFromHash, 2);
    Function_Add("struct_set_from_hash", F_StructSetFromHash, 3);
    Function_Add("struct_remove_from_hash", F_StructRemoveFromHash, 2);
    Function_Add("struct_foreach", F_StructForeach, 2);
    Function_Add("static_get", F_StaticGet, 1);
    Function_Add("static_set", F_StaticSet, 2);
    Function_Add("gc_collect", F_GcCollect, 0);
    Function_Add("gc_enable", F_GcEnable, 1);
    Function_Add("gc_is_enabled", F_GcIsEnabled, 0);
    Function_Add("gc_get_stats", F_GcGetStats, 0);
    Function_Add("gc_target_frame_time", F_GcTargetFrameTime, 1);
    Function_Add("gc_get_target_frame_time", F_GcGetTargetFrameTime, 1);
}
