// Functions as values: the method object (a script, builtin, compiled body
// or extension function, optionally bound to a self), the shared "[[Method]]"
// prototypes, static structs of scripts, struct literals, `new` with
// constructor inheritance, and the VM support builtins compiled code calls.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"
#include "vm/RValue.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/VariableMap.h"

class CCode;

// instanceof test of a constructor: 0 not an instance, 1 instance, 2 the
// constructor has no prototype object.
using HasInstanceFn = int32_t (*)(CScriptObject* constructor, const RValue* value);

class CScriptMethod : public CScriptObject {
public:
    // Kind 3, flags 1, slot-count hint the game's per-object variable count,
    // prototype the method prototype; registered in the object table.
    CScriptMethod();
    ~CScriptMethod() override;

    // Marking also reaches the enclosing scope, bound self and static struct.
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void MarkChildren(uint32_t* liveBits, int32_t bitCount) override;
    // The collector's release: the record is deleted afterwards, on the
    // main thread or on the free thread.
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;

    bool IsBound() const { return (boundSelf.kind & KIND_MASK) == VALUE_OBJECT && boundSelf.obj != nullptr; }
    CScriptObject* BoundSelf() const { return IsBound() ? boundSelf.obj : nullptr; }

    CScript* script = nullptr;         // the bytecode script it runs, or null
    BuiltinImpl builtin = nullptr;     // for builtin wrappers
    ScriptNativeImpl compiled = nullptr; // script body compiled to native code
    RValue enclosingScope;             // struct value or unset
    RValue boundSelf;                  // struct value or unset
    CScriptObject* staticStruct = nullptr;
    HasInstanceFn hasInstance = nullptr;
    const char* name = nullptr;        // not owned
    int32_t extensionIndex = -1;
    // The function id it was made for (builtin index or 100000 + script
    // index), -1 when not known.
    int32_t functionId = -1;
};

inline CScriptMethod* Method_FromValue(const RValue* v)
{
    return v != nullptr && (v->kind & KIND_MASK) == VALUE_OBJECT && v->obj != nullptr &&
                   v->obj->objectKind == OBJECT_KIND_METHOD
               ? static_cast<CScriptMethod*>(v->obj)
               : nullptr;
}

// A value of kind 6 (flags 1) holding the method; the old value is released.
void RValue_SetMethod(RValue* v, CScriptMethod* method);

// The shared prototypes: the method prototype (every CScriptMethod's) and
// the function prototype ("Function" wrappers made after scripts were
// prepared). Both made on first use and rooted.
CScriptObject* MethodPrototype_Get();
CScriptObject* FunctionPrototype_Get();

// A "Function" wrapper of a builtin: "length" holds the argument count.
CScriptMethod* Method_FromBuiltin(BuiltinImpl impl, int32_t argCount);

// Slot id of "length" (the declared argument count of a method).
int32_t Method_LengthSlot();
// The id Method_LengthSlot gave since the last Method_Reset, -1 before.
extern int32_t g_MethodLengthSlot;

// The method's own "length" slot. A call site usually calls one method
// again and again: the slot found last is kept with the stamp of the map it
// came from, and is good while that map holds the same stamp (no map shares
// a stamp, and the map lets go of no slot without taking a new one).
inline const RValue* LengthSlotOf(const CScriptMethod* m)
{
    struct Kept {
        uint64_t stamp;
        int32_t id;
        const RValue* slot;
    };
    thread_local Kept kept {0, -1, nullptr};
    const VariableMap* map = m->variables;
    if (map == nullptr) return nullptr;
    const int32_t id = Method_LengthSlot();
    if (kept.stamp == map->stamp && kept.id == id) return kept.slot;
    const RValue* slot = map->Find(id);
    if (slot != nullptr) kept = Kept {map->stamp, id, slot};
    return slot;
}

// The `method` builtin's core: a method for a function id or for another
// method's script, bound to `self` (null: unbound; unbound methods of ids are
// cached and rooted). False when nothing can be made; `out` is then untouched.
bool Method_Make(RValue* out, CScriptObject* self, const RValue* function);
// A new method running what `source` runs (with its enclosing scope, static
// struct and length) bound to `self`.
CScriptMethod* Method_CopyBoundTo(const CScriptMethod* source, CScriptObject* self);
// Binds a method to `self` in place (with the write barrier).
void Method_Bind(CScriptMethod* method, CScriptObject* self);
// Every change of a method's bound self in place goes through this: the
// method's map takes a new stamp, so that a call site that kept the bound
// self (found under the old stamp) finds it again.
void Method_BoundSelfChanged(CScriptMethod* method);
// Unbound method for a function id (cached), or null.
CScriptMethod* Method_ForFunctionId(int32_t id);

// 0, or 2 when a script exception is propagating.
int32_t Method_CallWithArgs(CScriptObject* self, CScriptObject* other, RValue* result, CScriptMethod* method,
                            int32_t argc, RValue* args);
// The body Method_CallWithArgs would hand straight to VM_Exec for `argc`
// arguments (a script method with no locals struct, arguments object,
// padding or enclosing scope, the profiler off), else null. Good for one
// call: what it looks at can change whenever script code runs.
CCode* Method_PlainScriptCode(const CScriptMethod* method, int32_t argc);
// 1 when the value is not a method (nothing called), else Method_CallWithArgs
// with self = bound self and other = the given self for a bound method.
int32_t Method_Call(CScriptObject* self, CScriptObject* other, RValue* result, const RValue* method, int32_t argc,
                    RValue* args);
int32_t Method_CallOnSelf(CScriptObject* self, RValue* result, const RValue* method, int32_t argc, RValue* args);

// Accessor pair calls (kind 2 object: slot 0 getter, slot 1 setter).
void JS_CallGetter(CScriptObject* self, RValue* out, const RValue* accessor);
void JS_CallSetter(CScriptObject* self, const RValue* value, const RValue* accessor);

// Struct literal base: a new struct (class "struct", root prototype).
void Struct_Create(RValue* result);
// A new rooted static struct (class "[[Method]]" until named).
CScriptObject* Script_CreateStaticStruct();
// The static struct of a code entry, made (and stored in the entry and its
// script) on first use.
CScriptObject* Code_GetStaticStruct(CCode* code);

// "function" or "function NAME".
void Method_ToString(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// Builtins of the method family (registered by the maths registration).
void F_Method(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_MethodGetIndex(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_MethodGetSelf(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// The engine's constructing flag: 1 while `new` runs a constructor.
extern int32_t g_Constructing;
// The method-other option (on when bit 32 of the game's option flags is
// clear): callv of a method taken from an object makes that object other.
extern bool g_MethodOtherOption;

// The reference-error throw of the script exceptions; until installed a
// reference error is reported as a runtime error.
extern void (*g_ThrowReferenceErrorHook)(const char* message);
void Method_ThrowReferenceError(const char* message);

// Registers the 28 VM support builtins in their fixed order.
void InitVMHelperFunctions();
// Installs what other parts need of methods: the callable reader's hooks,
// the "Function" wrapper for shared prototypes, the unset-global rule.
void Method_InstallServices();
// Forgets cached methods and prototypes (game change, tests).
void Method_Reset();
