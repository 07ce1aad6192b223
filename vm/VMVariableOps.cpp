// The variable forms of push, pop and dup: DoPush of variables (through
// DoPushVariable), DoPushLocal, DoPushGlobal, DoPushBuiltin, DoPop and
// DoPopLocal. Reads and writes of objects, targets and the global object go
// through the slot-id operations of VariableAccess.
//
// Stack entries may sit at any 4-byte boundary: they are read and written by
// copy, never through typed pointers.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "Platform/MemoryManager.h"
#include "vm/RValueConvert.h"

#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/GCHooks.h"
#include "vm/NeighbourServices.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/VMHandlers.h"
#include "vm/VariableAccess.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

namespace {

// A reference operand after decoding, as DecodeRef hands it to the push and pop handlers. Holder
// and key values are not part of it: scopes that need them read them from the stack starting at
// `above`.
struct VarRef {
    int32_t slot;
    int32_t index;    // VM_NO_ARRAY_INDEX when none
    int32_t scope;
    bool arrayForm;   // bit 28
    bool mayGrow;     // bits 31 and 28 both set
    uint8_t* above;   // stack position just above the reference's entries
};

// Decodes the reference operand and takes its index and scope entries from
// the stack at p.
VarRef DecodeRef(uint32_t word, const uint8_t* operand, uint8_t* p)
{
    // The stack grows towards lower addresses, so taking an entry moves p up. The order is fixed:
    // the index first, then the scope. With both on the stack, the index is at p, the scope at p +
    // 4, and `above` ends as p + 8; with neither, `above` is p itself.
    const uint32_t ref = VMStack_Read<uint32_t>(operand);
    VarRef r;
    r.slot = static_cast<int32_t>(VarRef_Slot(ref));
    r.arrayForm = (ref & VARREF_ARRAY_FORM) != 0;
    const bool noIndexBit = (ref & VARREF_NO_INDEX) != 0;
    r.mayGrow = noIndexBit && r.arrayForm;
    r.index = VM_NO_ARRAY_INDEX;
    // The no-index bit alone means that no index entry exists. Bit 28 brings the index entry back
    // even when the no-index bit is set, so the two bits together still take 4 bytes and also set
    // mayGrow.
    if (!noIndexBit || r.arrayForm) {
        r.index = VMStack_Read<int32_t>(p);
        p += 4;
    }
    // A scope held in the instruction word takes no stack room. Advancing p here as well would
    // shift each later read of a holder, key or value by 4 bytes.
    if ((ref & VARREF_SCOPE_IMMEDIATE) != 0) {
        r.scope = Instr_Immediate(word);
    } else {
        r.scope = VMStack_Read<int32_t>(p);
        p += 4;
    }
    // The offset applies to a scope from either source: a scope of 5 becomes 100005.
    if ((ref & VARREF_SCOPE_PLUS_100000) != 0)
        r.scope += 100000;
    r.above = p;
    return r;
}

// Unset is not the same as undefined: handlers preset a result to unset, and a result still unset
// after the lookup means that nothing was read. Undefined is an ordinary value that may be pushed.
bool IsUnset(const RValue& v) { return (v.kind & KIND_MASK) == VALUE_UNSET; }

// Real, int32, int64 and bool: kinds that hold nothing to release.
inline bool IsPlainNumber(uint32_t kindWord)
{
    // One bit per kind turns four comparisons into a single shift and test. The k < 32 check must
    // come first, because shifting a 32-bit value by 32 or more is undefined behaviour.
    constexpr uint32_t kPlain = (1u << VALUE_REAL) | (1u << VALUE_INT32) | (1u << VALUE_INT64) | (1u << VALUE_BOOL);
    const uint32_t k = kindWord & KIND_MASK;
    return k < 32 && ((kPlain >> k) & 1u) != 0;
}


// A pointer value names an object only when it is a live object of the
// engine's object table; anything else is never dereferenced.
inline CScriptObject* LiveObject(const void* p) { return ObjectTable_FindLive(p); }

bool IsNumberLike(uint32_t kind)
{
    // Takes a kind that is already masked, where IsPlainNumber masks the whole kind word itself.
    // VALUE_REF is accepted here as well, since a reference can name an instance by its number.
    return kind == VALUE_REAL || kind == VALUE_INT32 || kind == VALUE_INT64 || kind == VALUE_BOOL ||
           kind == VALUE_REF;
}

int32_t ToTarget(const RValue& v)
{
    // Int64 and reference values keep only their low 32 bits, so 4294967297 gives target 1. The
    // remaining kinds go through their real value and are cut towards zero: 3.9 gives 3.
    switch (v.kind & KIND_MASK) {
    case VALUE_INT32: return v.v32;
    case VALUE_INT64:
    case VALUE_REF: return static_cast<int32_t>(v.v64);
    default: {
        const double d = RValue_GetReal(&v);
        // Written as a negated range test so that NaN, which fails both comparisons, also ends
        // here. The -4 it gives matches no branch of InstanceOfTarget, which then returns null.
        if (!(d >= -2147483648.0 && d < 2147483648.0))
            return -4;
        return static_cast<int32_t>(d);
    }
    }
}

// First live instance a number-like instance value names.
CScriptObject* InstanceOfTarget(int32_t target, VMExecContext* ctx)
{
    // The three special targets are answered from the context or the global object before any
    // lookup. The pointer may be null, so callers check the result.
    if (target == -1) return ctx->self;
    if (target == -2) return ctx->other;
    if (target == -5) return g_GlobalObject;
    CScriptObject* found = nullptr;
    // From VARIABLE_USER_BASE up, the number is the id of a single instance. An instance with
    // either bit of the 0x100001 mask set counts as not found, so callers treat it like an id that
    // does not exist.
    if (target >= VARIABLE_USER_BASE) {
        found = g_VariableInstanceServices.findInstance(target);
        if (found != nullptr && (g_VariableInstanceServices.instanceFlags(found) & 0x100001u) != 0)
            found = nullptr;
    } else if (target >= 0 || target == -3) {
        // The lambda captures nothing, so the found object travels through the void pointer to
        // `first`. It returns false on its first call to end the walk there. With no active
        // instance, `first.o` stays null.
        struct First { CScriptObject* o = nullptr; } first;
        g_VariableInstanceServices.forEachActive(
            target, [](CScriptObject* o, void* u) { static_cast<First*>(u)->o = o; return false; }, &first);
        found = first.o;
    }
    return found;
}

// Argument number of a -15 access, and the element index left for it; -1
// when the slot is not one of the argument variables.
int32_t ArgumentNumber(int32_t slot, int32_t* index)
{
    // The slot at `base` is the indexed argument array, and the 16 slots after it are the named
    // arguments. The named slot base + 3 therefore gives argument number 2.
    const int32_t base = Variable_BuiltIn_FirstGlobal() + 1; // right after argument_relative
    if (slot == base) {
        // Here the index selects the argument, so it is used up: an index of 3 returns 3 and
        // leaves no element index. Without this reset the caller would index a second time, into
        // the argument's own value. A negative index comes back as it is, which is why callers
        // also test n >= 0.
        const int32_t n = *index;
        *index = VM_NO_ARRAY_INDEX;
        return n == VM_NO_ARRAY_INDEX ? -1 : n;
    }
    if (slot > base && slot <= base + 16)
        return slot - base - 1;
    return -1;
}

bool IsGlobalBuiltin(int32_t slot)
{
    // Slots below the first global builtin fail this test, and the callers then look them up on
    // self instead of calling a global getter or setter.
    return slot >= Variable_BuiltIn_FirstGlobal() && slot < Variable_BuiltIn_Count() &&
           slot <= VARIABLE_BUILTIN_ID_LIMIT;
}

CScriptObject* StaticStruct(VMExecContext* ctx)
{
    // Null when the context has no code. The push then leaves its result unset and the pop fails
    // its store, so both end in a report.
    return ctx->code != nullptr ? Code_GetStaticStruct(ctx->code) : nullptr;
}

// Reads a slot of a struct (locals, static) with the struct as owner.
bool ReadStructSlot(CScriptObject* s, const VarRef& r, RValue* dest, bool arrayFlags)
{
    // Even a read may add the slot to the struct. DoPushVariable relies on MayBeLocal to keep a
    // local-or-self read from coming here needlessly.
    RValue* v = s->GetOrAddSlot(r.slot);
    if (v == nullptr)
        return false;
    // In array form, a slot that holds no array is given a fresh one first, so that the element
    // reference has an array to point into. With arrayFlags false, the slot keeps its value and
    // both array flags are passed on as false.
    if (arrayFlags && r.arrayForm && (v->kind & KIND_MASK) != VALUE_ARRAY) {
        Array_MakeFresh(v, s);
    }
    // The owner is a global that Array_GetElementRef may consult, so it is set only around that
    // call. Restoring the saved value, not null, keeps an outer access that set its own owner
    // intact.
    CScriptObject* const saved = g_ArrayVariableOwner;
    g_ArrayVariableOwner = s;
    const bool ok = Array_GetElementRef(dest, v, s, r.index, arrayFlags && r.arrayForm, arrayFlags && r.mayGrow);
    g_ArrayVariableOwner = saved;
    return ok;
}

// Text of a container key, for member access by name.
bool KeyText(const RValue& key, char** buffer, const char** text)
{
    // A string key lends its own text and leaves *buffer untouched, so callers start it at null
    // and must finish with the text before they free the key. Other kinds are rendered into a new
    // buffer, which the caller releases with QV_FREE.
    if ((key.kind & KIND_MASK) == VALUE_STRING) {
        *text = RValue_StringText(&key);
        return *text != nullptr;
    }
    char* start = nullptr;
    char* position = nullptr;
    size_t capacity = 0;
    RValue_ToString(&position, &start, &capacity, &key);
    *buffer = start;
    *text = start;
    return start != nullptr;
}

// A struct value holding an accessor pair (getter in slot 0, setter in 1).
inline bool IsAccessorPair(const RValue& v)
{
    return (v.kind & KIND_MASK) == VALUE_OBJECT && v.obj != nullptr && v.obj->objectKind == OBJECT_KIND_ACCESSOR;
}

// The member of that slot on the object or the first prototype holding it.
const RValue* ChainMember(CScriptObject* o, int32_t slot)
{
    // The count bounds the walk to 10000 objects, so a prototype chain that loops back on itself
    // ends in null and does not hang.
    int32_t guard = 0;
    for (CScriptObject* at = o; at != nullptr && guard < 10000; at = at->prototype, ++guard)
        if (const RValue* v = at->FindOwnSlot(slot)) return v;
    return nullptr;
}

// The object a -13 access of the given level reaches: the enclosing scope
// `level` steps out from the locals struct, then the object held in its
// slot 0, then the object held in that one's slot 1. Null past the chain.
CScriptObject* ArgumentChainObject(VMExecContext* ctx, int32_t level)
{
    // Level 1 makes one step outwards, level 2 makes two. Both slot reads check that the value is
    // a non-null object before following it, so a scope without the expected layout gives null,
    // just as a chain that is too short does.
    CScriptObject* scope = VM_Locals(ctx);
    for (int32_t i = 0; i < level && scope != nullptr; ++i)
        scope = scope->EnclosingScope();
    if (scope == nullptr)
        return nullptr;
    const RValue* first = scope->FindOwnSlot(0);
    if (first == nullptr || (first->kind & KIND_MASK) != VALUE_OBJECT || first->obj == nullptr)
        return nullptr;
    const RValue* second = first->obj->FindOwnSlot(1);
    if (second == nullptr || (second->kind & KIND_MASK) != VALUE_OBJECT || second->obj == nullptr)
        return nullptr;
    return second->obj;
}

// Whether a local-or-self read must look at the body's locals. While they
// are still a block, every local stored so far is in it with its value, so
// a variable the block does not hold, or holds unset, is no local: the read
// goes to self without making the struct.
bool MayBeLocal(const VMExecContext* ctx, int32_t slot)
{
    if (!Locals_IsLazy(ctx->locals)) return true;
    const RValue* const v = LazyLocals_Find(Locals_LazyBlock(ctx->locals), slot);
    return v != nullptr && (v->kind & KIND_MASK) != VALUE_UNSET;
}

const char* ScopeName(VMExecContext* ctx, int32_t scope, int32_t slot)
{
    // The name depends on the current self and other, so it is built from the context when a
    // report needs it.
    return Variable_TargetName(ctx->self, ctx->other, scope, slot);
}

} // namespace

// The variable form of DoPush (type 5).
// The general form: every scope, kind and report.
[[gnu::noinline]] static uint8_t* PushVariableGeneral(uint32_t word, uint8_t* sp, uint8_t* operand, VMExecContext* ctx)
{
    if (!Instr_HasOperand(word)) {
        // pushv carries no reference of its own: not part of the interpreter yet.
        VM_FatalError(ctx, "DoPush :: unsupported instruction %s (0x%08x) at offset %d",
                      Opcode_Mnemonic(Instr_Opcode(word)), word, ctx->currentInstruction);
        return sp;
    }
    // Balanced by GC_PopWriteOwner on both return paths below. A new early return after this point
    // must pop it too, or the next write would see the wrong owner.
    GC_PushWriteOwner(nullptr);
    const VarRef r = DecodeRef(word, operand, sp);
    uint8_t* dest = nullptr;
    RValue holderValue;
    RValue_SetUndefined(&holderValue);
    RValue keyValue;
    RValue_SetUndefined(&keyValue);
    // `dest` is where the 16-byte result goes and also the new stack top. A stack-top holder is
    // overwritten in place. A container access takes key and holder, 32 bytes, and leaves 16.
    // Other scopes add an entry: with an index and a scope on the stack, `above` is sp + 8 and
    // dest is sp - 8.
    if (r.scope == VSCOPE_STACKTOP) {
        holderValue = VMStack_Read<RValue>(r.above);
        dest = r.above;
    } else if (r.scope == VSCOPE_CONTAINER) {
        keyValue = VMStack_Read<RValue>(r.above);
        holderValue = VMStack_Read<RValue>(r.above + 16);
        dest = r.above + 16;
    } else {
        dest = r.above - 16;
    }
    RValue result;
    RValue_SetUnset(&result);
    // The index error and the not-found flag are globals that the access functions set and the
    // reports at the end read. Without clearing them, a failure left by an earlier instruction
    // would be reported for this one.
    ArrayIndexError_Clear();
    g_VariableNotFound = false;
    bool ok = false;
    CScriptObject* const self = ctx->self;

    switch (r.scope) {
    case VSCOPE_SELF:
    case VSCOPE_OTHER: {
        CScriptObject* o = r.scope == VSCOPE_SELF ? self : ctx->other;
        ok = Variable_GetValue(o, r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
        break;
    }
    case VSCOPE_ALL:
    case -11:
    case -12:
        ok = Variable_GetValueOnTarget(r.scope, r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
        break;
    // These scopes hold no variables, so the result stays unset and the tail reports the variable
    // as not set.
    case VSCOPE_NOONE:
    case -14:
        break;
    case VSCOPE_GLOBAL:
        ok = Variable_Global_GetValue(r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
        break;
    // The slot number decides the route: global-object slots first, then global builtins through
    // their getter, and what remains as a variable of self.
    case VSCOPE_BUILTIN:
        if (Variable_IsGlobalSlot(r.slot)) {
            ok = Variable_Global_GetValue(r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
        } else if (IsGlobalBuiltin(r.slot)) {
            const BuiltinVariable* entry = Variable_BuiltIn_Get(r.slot);
            if (entry != nullptr && entry->getter != nullptr)
                ok = entry->getter(reinterpret_cast<CInstance*>(self), r.index, &result);
        } else {
            ok = Variable_GetValue(self, r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
        }
        break;
    case VSCOPE_LOCAL:
        if (CScriptObject* const locals = VM_Locals(ctx))
            ok = ReadStructSlot(locals, r, &result, true);
        break;
    case VSCOPE_LOCAL_OR_SELF:
        // Slots below VARIABLE_USER_BASE are never looked up as locals. The order of the tests
        // matters: MayBeLocal can rule the local out while the locals are still a block, and
        // VM_Locals must run before ctx->locals is used as a struct in the next statement.
        if (r.slot >= VARIABLE_USER_BASE && MayBeLocal(ctx, r.slot) && VM_Locals(ctx) != nullptr) {
            ok = ReadStructSlot(ctx->locals, r, &result, false);
            if (ok && IsUnset(result))
                ok = false;
        }
        // The attempt on the locals must leave no trace, so its value is released and its index
        // error cleared before self is tried. Otherwise a successful read from self could still be
        // reported as an index failure.
        if (!ok) {
            RValue_Free(&result);
            RValue_SetUnset(&result);
            ArrayIndexError_Clear();
            ok = Variable_GetValue(self, r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
        }
        break;
    case VSCOPE_ARGUMENT: {
        int32_t index = r.index;
        const int32_t n = ArgumentNumber(r.slot, &index);
        if (n >= 0 && n < ctx->argCount) {
            // `arg` is a bitwise view of the argument slot and has no count of its own, so it is
            // not freed here. An argument number beyond argCount reads as undefined without a
            // report.
            RValue arg = VMStack_Read<RValue>(reinterpret_cast<uint8_t*>(ctx->args) + 16 * n);
            ok = Array_GetElementRef(&result, &arg, self, index, false, false);
        } else {
            RValue_SetUndefined(&result);
            ok = true;
        }
        break;
    }
    case VSCOPE_STATIC:
        if (CScriptObject* s = StaticStruct(ctx))
            ok = Variable_GetValue(s, r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
        break;
    case VSCOPE_STACKTOP: {
        const uint32_t kind = holderValue.kind & KIND_MASK;
        CScriptObject* o = nullptr;
        // Each holder kind either yields an object or makes its own report. When a report returns,
        // o is null, the result stays unset, and the tail adds the fatal report.
        if (IsNumberLike(kind)) {
            const int32_t target = ToTarget(holderValue);
            o = InstanceOfTarget(target, ctx);
            if (o == nullptr)
                VM_Error("Unable to find instance for object index %d", target);
        } else if (kind == VALUE_OBJECT) {
            o = holderValue.obj;
        } else if (kind == VALUE_PTR) {
            o = LiveObject(holderValue.ptr);
            if (o == nullptr)
                VM_Error("Unable to get object for index %d\n", -1);
        } else if (kind == VALUE_STRING) {
            const char* text = RValue_StringText(&holderValue);
            VM_Error("Unable to use string \"%s\" as struct", text != nullptr ? text : "");
        } else if (kind == VALUE_UNDEFINED || kind == VALUE_UNSET) {
            VM_Error("Variable %s.%s(%d, %d) cannot be resolved.", "<undefined>", Variable_GetName(r.slot), r.slot,
                     r.index);
        } else {
            const int32_t target = ToTarget(holderValue);
            o = InstanceOfTarget(target, ctx);
            if (o == nullptr)
                VM_Error("Unable to get object for index %d\n", target);
        }
        if (o != nullptr)
            ok = Variable_GetValue(o, r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
        // The holder was read from the stack by copy together with its count, and its entry is
        // about to be overwritten by the result, so this is where that count is given up.
        RValue_Free(&holderValue);
        break;
    }
    case VSCOPE_CONTAINER: {
        const uint32_t kind = holderValue.kind & KIND_MASK;
        CScriptObject* o = nullptr;
        if (kind == VALUE_ARRAY) {
            // An array key is cut towards zero, so 2.7 reads element 2. NaN and keys outside the
            // int32 range become -1, because casting them directly is undefined behaviour.
            const double d = RValue_GetReal(&keyValue);
            const int32_t key = d >= -2147483648.0 && d < 2147483648.0 ? static_cast<int32_t>(d) : -1;
            ok = Array_GetElementRef(&result, &holderValue, self, key, false, false);
        } else if (kind == VALUE_OBJECT) {
            o = holderValue.obj;
        } else if (kind == VALUE_PTR) {
            o = LiveObject(holderValue.ptr);
            if (o == nullptr)
                VM_Error("Unable to get object for index %d\n", -1);
        } else if (kind == VALUE_UNDEFINED || kind == VALUE_UNSET) {
            VM_Error("Variable %s.%s(%d, %d) cannot be resolved.", "<undefined>", Variable_GetName(r.slot), r.slot,
                     r.index);
        } else {
            const int32_t target = ToTarget(holderValue);
            o = InstanceOfTarget(target, ctx);
            if (o == nullptr)
                VM_Error("Unable to get object for index %d\n", target);
        }
        if (o != nullptr && o->className != nullptr && strcmp(o->className, "Array") == 0) {
            // An "Array" struct keeps its elements in the object of its slot 1.
            const RValue* elements = o->FindOwnSlot(1);
            if (elements != nullptr && (elements->kind & KIND_MASK) == VALUE_OBJECT && elements->obj != nullptr &&
                (keyValue.kind & KIND_MASK) != VALUE_UNDEFINED) {
                // An element number outside the declared slots leaves the result unset, and the
                // step after this chain turns it into undefined. Reading past the end is thus not
                // an error here, unlike a failed index into a plain array.
                const int32_t n = RValue_ToInt32(&keyValue);
                if (n >= 0 && n < elements->obj->declaredSlotCount) {
                    if (const RValue* e = elements->obj->FindOwnSlot(n)) RValue_Copy(&result, e);
                }
            }
            ok = true;
        } else if (o != nullptr) {
            char* buffer = nullptr;
            const char* text = nullptr;
            if (KeyText(keyValue, &buffer, &text)) {
                // A read uses Variable_GetSlot, so asking for an unknown name does not register
                // it; the store in DoPop uses Variable_GetOrAddSlot.
                const int32_t member = Variable_GetSlot(text);
                ok = member >= 0 && Variable_GetValue(o, member, VM_NO_ARRAY_INDEX, &result, false);
            }
            QV_FREE(buffer);
            ok = true; // a missing member reads undefined
            if (IsAccessorPair(result)) {
                // An accessor member reads through its getter.
                const RValue accessor = result;
                // The result becomes the getter's output, so the pair is first kept in `accessor`
                // and the result is reset before the call.
                RValue_SetUndefined(&result);
                JS_CallGetter(o, &result, &accessor);
            }
        }
        // Container reads give undefined where other scopes report an unset variable. `ok` is
        // raised only when no index error is pending, so an array index out of range still reaches
        // the report in the tail. A holder that named nothing also passes here, once its own
        // report has returned.
        if (IsUnset(result)) {
            RValue_SetUndefined(&result);
            if (!g_ArrayIndexError.failed)
                ok = true;
        }
        // Freed only now because the member text may point into the key's string and o may be the
        // object the holder keeps.
        RValue_Free(&keyValue);
        RValue_Free(&holderValue);
        break;
    }
    case VSCOPE_ARGUMENT_CHAIN: {
        // The slot number packs two bytes: the low one is the argument number, the next one the
        // level. A slot of 0x0203 means argument 3, two scopes out. Level 0 is the running body's
        // own argument list, which needs no chain.
        const int32_t number = r.slot & 0xFF;
        const int32_t level = (r.slot >> 8) & 0xFF;
        if (level == 0) {
            if (number < ctx->argCount) {
                const RValue arg = VMStack_Read<RValue>(reinterpret_cast<uint8_t*>(ctx->args) + 16 * number);
                RValue_Copy(&result, &arg);
            } else
                RValue_SetUndefined(&result);
            ok = true;
        } else if (CScriptObject* o = ArgumentChainObject(ctx, level)) {
            if (const RValue* a = o->FindOwnSlot(number))
                RValue_Copy(&result, a);
            else
                RValue_SetUndefined(&result);
            ok = true;
        } else {
            // A read past the chain quietly gives undefined, while DoPop reports an error for a
            // store to the same place.
            RValue_SetUndefined(&result); // past the end of the chain
            ok = true;
        }
        break;
    }
    default:
        if (r.scope >= 0) {
            ok = Variable_GetValueOnTarget(r.scope, r.slot, r.index, &result, r.arrayForm, r.arrayForm, r.mayGrow);
            if (!ok && g_VariableNotFound) {
                // This path returns early, so it does the tail's work itself: the result is stored
                // and the write owner popped before the report. Falling through would add the
                // fatal "not set" report, since the result is still unset.
                VMStack_Write<RValue>(dest, result);
                GC_PopWriteOwner();
                VM_Error("Unable to find any instance for object index '%d' name '%s'", r.scope,
                         Object_GetName(r.scope));
                return dest;
            }
        }
        break;
    }

    // The entry is written and the owner popped before any report, because a report may either
    // unwind or return. If it returns, the caller continues with a complete entry at dest.
    VMStack_Write<RValue>(dest, result);
    GC_PopWriteOwner();
    // The order of the tests picks the message. An unset result wins over a failed access; among
    // the failures, a pending index error comes before a missing instance, and the general message
    // is last.
    if (IsUnset(result)) {
        VM_FatalError(ctx, "Variable %s.%s(%d, %d) not set before reading it.", ScopeName(ctx, r.scope, r.slot),
                      Variable_GetName(r.slot), r.slot, r.index);
    } else if (!ok) {
        if (g_ArrayIndexError.failed)
            VM_FatalError(ctx, "Push :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
                          g_ArrayIndexError.index, g_ArrayIndexError.length, r.scope, Variable_GetName(r.slot),
                          r.slot, r.index);
        else if (g_VariableNotFound)
            VM_Error("Unable to find any instance for object index '%d' name '%s'", r.scope,
                     Object_GetName(r.scope));
        else
            VM_FatalError(ctx, "Push :: Execution Error - Variable Get %d.%s(%d, %d)", r.scope,
                          Variable_GetName(r.slot), r.slot, r.index);
    }
    return dest;
}

QV_HANDLER(DoPushVariable)
{
    if (Instr_HasOperand(word)) {
        // A named parameter (argumentN, no index) holding a number: a copy of
        // the argument, nothing to look up or report.
        const uint32_t ref = VMStack_Read<uint32_t>(operand);
        constexpr uint32_t kRefBits = VARREF_NO_INDEX | VARREF_SCOPE_PLUS_100000 | VARREF_SCOPE_IMMEDIATE | VARREF_ARRAY_FORM;
        // The mask comparison demands exactly the no-index and immediate-scope bits. The operand
        // then describes no stack entries, so sp is already the position the new entry goes below.
        if ((ref & kRefBits) == (VARREF_NO_INDEX | VARREF_SCOPE_IMMEDIATE) && Instr_Immediate(word) == VSCOPE_ARGUMENT) {
            // The same number ArgumentNumber computes, in one step: the named arguments begin two
            // slots after the first global builtin. If that builtin were slot 50, slot 55 would be
            // argument 3.
            const int32_t n = static_cast<int32_t>(VarRef_Slot(ref)) - Variable_BuiltIn_FirstGlobal() - 2;
            if (n >= 0 && n < 16 && n < ctx->argCount) {
                uint8_t* const arg = reinterpret_cast<uint8_t*>(ctx->args) + 16 * n;
                // The kind word lies 12 bytes into the 16-byte value, so it can be tested without
                // reading the rest. Strings, arrays and other kinds go on to the general form,
                // because a bare memcpy would duplicate a reference without counting it.
                if (IsPlainNumber(VMStack_Read<uint32_t>(arg + 12))) {
                    sp -= 16;
                    memcpy(sp, arg, 16);
                    return sp;
                }
            }
        }
    }
    return PushVariableGeneral(word, sp, operand, ctx);
}

QV_HANDLER(DoPushLocal)
{
    // Only the slot is taken from the operand; index and scope bits are not looked at, so this
    // form always pushes a whole local.
    const int32_t slot = static_cast<int32_t>(VarRef_Slot(VMStack_Read<uint32_t>(operand)));
    sp -= 16;
    RValue result;
    RValue_SetUnset(&result);
    if (CScriptObject* const locals = VM_Locals(ctx)) {
        const VariableMap* map = locals->variables;
        // A struct without a variable map, and a map without the slot, both leave the result unset
        // and so end in the report below.
        if (const RValue* v = map != nullptr ? map->Find(slot) : nullptr) {
            if (!RValue_HoldsReference(v->kind)) {
                // Holds nothing to count: the entry is the slot bit for bit
                // (what the copy below gives), taken in one piece.
                memcpy(sp, v, 16);
                if ((v->kind & KIND_MASK) != VALUE_UNSET) return sp;
            }
            // A value that holds a reference needs a real copy, since the local and the stack
            // entry will each release it. An unset slot also arrives here and is then reported.
            RValue_Copy(&result, v);
        }
    }
    VMStack_Write<RValue>(sp, result);
    if (IsUnset(result))
        VM_FatalError(ctx, "local variable %s(%d) not set before reading it.", Variable_GetName(slot), slot);
    return sp;
}

QV_HANDLER(DoPushGlobal)
{
    const int32_t slot = static_cast<int32_t>(VarRef_Slot(VMStack_Read<uint32_t>(operand)));
    sp -= 16;
    RValue result;
    RValue_SetUnset(&result);
    // Only the global object's own slot is read, with no array handling. A missing object or slot
    // leaves the result unset, which is reported after the entry has been stored.
    if (g_GlobalObject != nullptr) {
        if (const RValue* v = g_GlobalObject->FindOwnSlot(slot))
            RValue_Copy(&result, v);
    }
    VMStack_Write<RValue>(sp, result);
    if (IsUnset(result))
        VM_FatalError(ctx, "global variable name '%s' index (%d) not set before reading it.",
                      Variable_GetName(slot), slot);
    return sp;
}

QV_HANDLER(DoPushBuiltin)
{
    const int32_t slot = static_cast<int32_t>(VarRef_Slot(VMStack_Read<uint32_t>(operand)));
    sp -= 16;
    RValue result;
    // Zero is the answer for an entry without a getter, and also what lies on the stack when the
    // slot is out of range and the fatal report is made.
    RValue_SetReal(&result, 0.0);
    const int32_t count = Variable_BuiltIn_Count();
    if (slot < count) {
        const BuiltinVariable* entry = Variable_BuiltIn_Get(slot);
        CScriptObject* self = ctx->self;
        // Getters receive null unless self really is an instance, because a struct cast to
        // CInstance would be read with the wrong layout.
        CInstance* instance =
            self != nullptr && self->objectKind == OBJECT_KIND_INSTANCE ? reinterpret_cast<CInstance*>(self) : nullptr;
        if (entry != nullptr && entry->getter != nullptr)
            entry->getter(instance, VM_NO_ARRAY_INDEX, &result);
        VMStack_Write<RValue>(sp, result);
    } else {
        VMStack_Write<RValue>(sp, result);
        VM_FatalError(ctx, "DoPushBuiltin :: variable index is out of range %d max is %d", slot, count);
    }
    return sp;
}

namespace {

// Takes a value of the given stack type at p; returns its size (0 for the
// unhandled types).
uint32_t TakeValue(uint32_t type, const uint8_t* p, bool keepInt64, RValue* out)
{
    // Nothing is counted here: the caller takes over whatever the stack entry held and must free
    // it once. A return of 0 leaves *out as it was, and callers treat it as a malformed
    // instruction.
    switch (type) {
    case VMT_DOUBLE: RValue_SetReal(out, VMStack_Read<double>(p)); return 8;
    case VMT_INT: RValue_SetReal(out, VMStack_Read<int32_t>(p)); return 4;
    case VMT_LONG:
        // Without keepInt64 a long becomes a double, which is exact only up to 2^53:
        // 9007199254740993 would be stored as 9007199254740992. DoPop keeps the int64 only in its
        // variable form.
        if (keepInt64) RValue_SetInt64(out, VMStack_Read<int64_t>(p));
        else RValue_SetReal(out, static_cast<double>(VMStack_Read<int64_t>(p)));
        return 8;
    case VMT_BOOL: RValue_SetBool(out, VMStack_Read<int32_t>(p) != 0); return 4;
    case VMT_VARIABLE: *out = VMStack_Read<RValue>(p); return 16;
    case VMT_STRING:
        out->str = VMStack_Read<RefString*>(p); // the value takes over the record
        out->flags = 0;
        out->kind = VALUE_STRING;
        return 8;
    default: return 0;
    }
}

// Delete (pop type 8) of a member in scope -9 (the member of the reference,
// on the instance or struct below it) or -10 (the member named by the key's
// text, on the container below it): the object's delete-property callback
// answers; an object without one, and an array container, answer false.
// Reports are handed back in *error, for the caller to make once it has
// released the values (a report may unwind). False when the container names
// nothing.
bool DeleteMember(const VarRef& r, const RValue& holder, const RValue& key, VMExecContext* ctx, bool* answer,
                  std::string* error)
{
    *answer = false;
    const uint32_t kind = holder.kind & KIND_MASK;
    CScriptObject* o = nullptr;
    if (kind == VALUE_OBJECT) {
        o = holder.obj;
    } else if (kind == VALUE_PTR) {
        o = LiveObject(holder.ptr);
    } else if (kind == VALUE_ARRAY && r.scope == VSCOPE_CONTAINER) {
        // Resolved, but with nothing to delete: the answer stays false and no error is set.
        // Returning here is also before KeyText runs, so there is no buffer to free.
        return true;
    } else if (IsNumberLike(kind) && r.scope == VSCOPE_STACKTOP) {
        // A number names an instance only in the stack-top scope. As a container it leaves o null
        // and is reported as unresolved.
        o = InstanceOfTarget(ToTarget(holder), ctx);
    }
    char* buffer = nullptr;
    const char* name = nullptr;
    bool haveName = false;
    if (r.scope == VSCOPE_CONTAINER) {
        haveName = KeyText(key, &buffer, &name);
    } else {
        name = Variable_GetName(r.slot);
        haveName = name != nullptr;
    }
    // Messages are cut to 511 characters, so a long key cannot overrun the buffer. The text is
    // copied into *error because the names it is built from may go away when the caller releases
    // the key.
    char text[512];
    if (o == nullptr) {
        if (r.scope == VSCOPE_CONTAINER)
            snprintf(text, sizeof text, "Variable %s[%s](%d, %d) cannot be resolved.", RValue_KindName(&holder),
                     haveName ? name : "", r.slot, r.index);
        else
            snprintf(text, sizeof text, "Variable %s.%s(%d, %d) cannot be resolved.", "<undefined>",
                     haveName ? name : "", r.slot, r.index);
        *error = text;
    } else if (haveName && o->deleteProperty != nullptr) {
        // Preset to false in case the callback writes no answer. Only a bool that is not zero
        // counts as true afterwards; a numeric 1 does not.
        RValue out;
        RValue_SetBool(&out, false);
        o->deleteProperty(o, &out, name, false);
        *answer = (out.kind & KIND_MASK) == VALUE_BOOL && out.real != 0;
        RValue_Free(&out);
    } else if (!haveName && r.scope == VSCOPE_CONTAINER) {
        *error = "could not convert array-style access key to a string";
    }
    QV_FREE(buffer);
    return o != nullptr;
}

bool StoreIntoStruct(CScriptObject* s, int32_t slot, int32_t index, const RValue* value)
{
    // The owner tells the write hooks which struct receives the value, and it is popped on the
    // single way out. The return value reads the global index error, so a caller that uses it must
    // clear that error beforehand, as DoPop does.
    GC_PushWriteOwner(s);
    RValue* v = s->GetOrAddSlot(slot);
    if (v != nullptr)
        Array_SetElement(v, value, s, index);
    GC_PopWriteOwner();
    return v != nullptr && !g_ArrayIndexError.failed;
}

} // namespace

QV_HANDLER(DoPop)
{
    const uint32_t type1 = Instr_Type1(word);
    const uint32_t type2 = Instr_Type2(word);
    if (type1 == VMT_IMMEDIATE) {
        // Swap: the top s bytes change places with the s bytes below them.
        uint32_t s = type2 == VMT_VARIABLE ? 16 : (type2 == VMT_DOUBLE || type2 == VMT_LONG || type2 == VMT_STRING) ? 8 : 4;
        // Two buffers of 16 bytes hold the widest swapped unit. Both halves are copied out before
        // either is written back, since each overwrites the other's place.
        uint8_t a[16], b[16];
        memcpy(a, sp, s);
        memcpy(b, sp + s, s);
        memcpy(sp, b, s);
        memcpy(sp + s, a, s);
        // Bits 8 to 15 are a signed count of 4-byte units by which the stack pointer moves after
        // the swap: 0x04 gives sp + 16 and 0xFE, which is -2, gives sp - 8.
        const int32_t shift = static_cast<int8_t>((word >> 8) & 0xFFu);
        return sp + shift * 4;
    }
    if ((type1 != VMT_INT && type1 != VMT_VARIABLE) || !Instr_HasOperand(word)) {
        VM_FatalError(ctx, "Pop :: Execution Error - Instruction malformed");
        return sp;
    }

    RValue value;
    RValue_SetUndefined(&value);
    bool isDelete = false;
    VarRef r;
    uint8_t* p = sp;
    if (type1 == VMT_INT) {
        // The value lies above the reference.
        const uint32_t size = type2 == VMT_FLOAT ? 0 : TakeValue(type2, p, false, &value);
        if (size == 0) {
            VM_FatalError(ctx, "Pop :: Execution Engine");
            return sp;
        }
        // In this form the value's width decides where the reference's entries begin. For a double
        // with a stacked index and an immediate scope, the index is at sp + 8 and p ends at sp +
        // 12. Decoding the reference first would read the value's bytes as an index.
        p += size;
        r = DecodeRef(word, operand, p);
        if (r.arrayForm)
            value.flags &= ~2u;
        p = r.above;
    } else {
        // Here the reference's entries come first, then key and holder if the scope has them, and
        // the value last. That is why the value is not taken until the holder has been read.
        r = DecodeRef(word, operand, p);
        p = r.above;
    }
    RValue holderValue;
    RValue_SetUndefined(&holderValue);
    RValue keyValue;
    RValue_SetUndefined(&keyValue);
    // For a container the key lies nearer the top than the holder, the same order
    // PushVariableGeneral reads. These are copies that carry the entries' counts, so each path
    // below has to release them.
    if (r.scope == VSCOPE_STACKTOP) {
        holderValue = VMStack_Read<RValue>(p);
        p += 16;
    } else if (r.scope == VSCOPE_CONTAINER) {
        keyValue = VMStack_Read<RValue>(p);
        holderValue = VMStack_Read<RValue>(p + 16);
        p += 32;
    }
    if (type1 == VMT_VARIABLE) {
        // Types 8 and 9 bring no value entry, so p does not move for them: 8 asks for a deletion,
        // and 9 stores the unset marker into the variable.
        if (type2 == 8) {
            isDelete = true;
        } else if (type2 == 9) {
            RValue_SetUnset(&value);
        } else {
            const uint32_t size = type2 == VMT_FLOAT ? 0 : TakeValue(type2, p, true, &value);
            if (size == 0) {
                RValue_Free(&holderValue);
                VM_FatalError(ctx, "Pop :: Execution Engine");
                return sp;
            }
            p += size;
        }
    }

    // Cleared just before the store so that the tests of g_ArrayIndexError.failed below can only
    // see a failure of this instruction.
    ArrayIndexError_Clear();
    bool ok = true;
    CScriptObject* const self = ctx->self;
    if (isDelete) {
        // Deleting a local answers whether it was undefined; a member of an
        // instance, struct or container goes to the object's delete-property
        // callback, which gives the answer.
        bool answer = false;
        const bool containerScope = r.scope == VSCOPE_STACKTOP || r.scope == VSCOPE_CONTAINER;
        if (containerScope && IsUnset(holderValue)) {
            RValue_Free(&keyValue);
            VM_Error("Cannot find variable to delete");
            // Reported and carried on (errors suppressed): the answer is false.
            p -= 4;
            VMStack_Write<int32_t>(p, 0);
            return p;
        }
        // VM_Locals is called in the test for its effect as well as its result: it turns a lazy
        // block into the struct that ctx->locals is then read as. The slot is only inspected; it
        // is not removed.
        if (r.scope == VSCOPE_LOCAL && VM_Locals(ctx) != nullptr) {
            const RValue* v = ctx->locals->FindOwnSlot(r.slot);
            answer = v != nullptr && (v->kind & KIND_MASK) == VALUE_UNDEFINED;
        } else if (containerScope) {
            // DeleteMember fills in the text without reporting it, so key and holder can be
            // released before VM_Error, which may not return.
            std::string error;
            DeleteMember(r, holderValue, keyValue, ctx, &answer, &error);
            RValue_Clear(&keyValue);
            RValue_Clear(&holderValue); // released once: the common tail frees it again
            if (!error.empty())
                VM_Error("%s", error.c_str());
            // Reported and carried on (errors suppressed): the code check
            // expects an answer on the stack either way, false when unresolved.
        } else if (r.scope != VSCOPE_LOCAL && r.scope != VSCOPE_ARGUMENT_CHAIN) {
            RValue_Free(&keyValue);
            RValue_Free(&holderValue);
            VM_FatalError(ctx, "Pop :: Execution Error - delete in scope %d is not supported", r.scope);
            return sp;
        }
        RValue_Free(&holderValue);
        p -= 4;
        VMStack_Write<int32_t>(p, answer ? 1 : 0);
        return p;
    }

    switch (r.scope) {
    case VSCOPE_SELF: ok = Variable_SetValue(self, r.slot, r.index, &value); break;
    case VSCOPE_OTHER: ok = Variable_SetValue(ctx->other, r.slot, r.index, &value); break;
    case VSCOPE_ALL:
    case VSCOPE_NOONE:
    case -11:
    case -12:
    case -14:
        // This path returns without reaching the common tail, so it releases the value itself, and
        // does so ahead of the fatal report.
        RValue_Free(&value);
        VM_FatalError(ctx, "Pop :: Execution Error - Variable references invalid object (%d).%s", r.scope,
                      Variable_GetName(r.slot));
        return p;
    case VSCOPE_GLOBAL: ok = Variable_Global_SetValue(r.slot, r.index, &value); break;
    case VSCOPE_BUILTIN:
        if (Variable_IsGlobalSlot(r.slot)) {
            ok = Variable_Global_SetValue(r.slot, r.index, &value);
        } else if (IsGlobalBuiltin(r.slot)) {
            const BuiltinVariable* entry = Variable_BuiltIn_Get(r.slot);
            // A store needs both the writable mark and a setter. When either is missing, this
            // names the variable and marks the store as failed; the value is still released in the
            // common tail.
            if (entry != nullptr && entry->writable && entry->setter != nullptr) {
                ok = entry->setter(reinterpret_cast<CInstance*>(self), r.index, &value);
            } else {
                VM_Error("unable to set built in variable %s\n", Variable_GetName(r.slot));
                ok = false;
            }
        } else {
            ok = Variable_SetValue(self, r.slot, r.index, &value);
        }
        break;
    case VSCOPE_LOCAL:
        // A whole number into a local the body keeps in its block (a typed
        // store of a constant): nothing to look at, so no struct yet.
        if (Locals_IsLazy(ctx->locals) && r.index == VM_NO_ARRAY_INDEX && IsPlainNumber(value.kind)) {
            // Only a local the block already holds can be overwritten in place. One it does not
            // hold falls through to VM_Locals and is added to the struct.
            if (RValue* const slot = LazyLocals_Find(Locals_LazyBlock(ctx->locals), r.slot)) {
                memcpy(static_cast<void*>(slot), &value, sizeof value);
                break;
            }
        }
        if (CScriptObject* const locals = VM_Locals(ctx))
            ok = StoreIntoStruct(locals, r.slot, r.index, &value);
        break;
    case VSCOPE_LOCAL_OR_SELF:
        // The store does not mirror the read: PushVariableGeneral tries the locals first for this
        // scope, while a store goes to the global object or to self and never to a local.
        if (Variable_IsGlobalSlot(r.slot))
            ok = Variable_Global_SetValue(r.slot, r.index, &value);
        else
            ok = Variable_SetValue(self, r.slot, r.index, &value);
        break;
    case VSCOPE_ARGUMENT: {
        int32_t index = r.index;
        const int32_t n = ArgumentNumber(r.slot, &index);
        if (n >= 0 && n < ctx->argCount) {
            uint8_t* at = reinterpret_cast<uint8_t*>(ctx->args) + 16 * n;
            // The slot is edited in a copy and written back, because stack memory may be
            // unaligned. The raised string count stands for this copy: overwriting the string
            // gives up that count, and the caller's own stays.
            RValue arg = VMStack_Read<RValue>(at);
            // Argument slots share their string records with the caller.
            if ((arg.kind & KIND_MASK) == VALUE_STRING && arg.str != nullptr)
                ++arg.str->count;
            Array_SetElement(&arg, &value, self, index);
            VMStack_Write<RValue>(at, arg);
            ok = !g_ArrayIndexError.failed;
        } else {
            // Unlike a read, which gives undefined, a store to an argument that was not passed
            // fails and is reported in the tail.
            ok = false;
        }
        break;
    }
    case VSCOPE_STATIC:
        if (CScriptObject* s = StaticStruct(ctx)) {
            // A slot the static struct already holds is written directly, with the struct as write
            // owner. Any other slot goes through Variable_SetValue.
            if (s->FindOwnSlot(r.slot) != nullptr)
                ok = StoreIntoStruct(s, r.slot, r.index, &value);
            else
                ok = Variable_SetValue(s, r.slot, r.index, &value);
        } else {
            ok = false;
        }
        break;
    case VSCOPE_STACKTOP: {
        const uint32_t kind = holderValue.kind & KIND_MASK;
        if (IsNumberLike(kind)) {
            const int32_t target = ToTarget(holderValue);
            // Self, other and global are resolved here. Other numbers are passed on whole to
            // Variable_SetValueOnTarget, whereas a read narrows them to one instance through
            // InstanceOfTarget.
            if (target == -1 || target == -2)
                ok = Variable_SetValue(target == -1 ? self : ctx->other, r.slot, r.index, &value);
            else if (target == -5)
                ok = Variable_Global_SetValue(r.slot, r.index, &value);
            else
                ok = Variable_SetValueOnTarget(target, r.slot, r.index, &value);
        } else if (kind == VALUE_OBJECT && holderValue.obj != nullptr) {
            ok = Variable_SetValue(holderValue.obj, r.slot, r.index, &value);
        } else if (kind == VALUE_PTR && LiveObject(holderValue.ptr) != nullptr) {
            ok = Variable_SetValue(LiveObject(holderValue.ptr), r.slot, r.index, &value);
        } else {
            // Both values are released before the report because it may unwind, and this return
            // skips the common tail.
            RValue_Free(&holderValue);
            RValue_Free(&value);
            VM_Error("Variable %s.%s(%d, %d) cannot be resolved.", "<undefined>", Variable_GetName(r.slot), r.slot,
                     r.index);
            return p;
        }
        RValue_Free(&holderValue);
        break;
    }
    case VSCOPE_CONTAINER: {
        const uint32_t kind = holderValue.kind & KIND_MASK;
        CScriptObject* o = nullptr;
        if (kind == VALUE_ARRAY && holderValue.arr != nullptr) {
            const double d = RValue_GetReal(&keyValue);
            const int32_t key = d >= -2147483648.0 && d < 2147483648.0 ? static_cast<int32_t>(d) : -1;
            // The element is written through the array in the holder, so it must happen before the
            // holder is freed at the end of this case.
            holderValue.arr->SetElement(&value, self, key);
            ok = !g_ArrayIndexError.failed;
        } else if (kind == VALUE_OBJECT && holderValue.obj != nullptr) {
            o = holderValue.obj;
        } else if (kind == VALUE_PTR) {
            o = LiveObject(holderValue.ptr);
        }
        char* buffer = nullptr;
        const char* text = nullptr;
        // The key's text is made for arrays too, although they use the numeric key; the buffer is
        // therefore freed on both ways out of this case.
        const bool haveText = KeyText(keyValue, &buffer, &text);
        if (o != nullptr) {
            if (!haveText) {
                VM_Error("could not convert array-style access key to a string");
            } else {
                const int32_t member = Variable_GetOrAddSlot(text);
                // The search covers the prototypes as well, so a setter defined on a prototype
                // handles the write and no plain member is added to the object in its place.
                if (const RValue* accessor = member >= 0 ? ChainMember(o, member) : nullptr;
                    accessor != nullptr && IsAccessorPair(*accessor)) {
                    // An accessor member is written through its setter.
                    const RValue pair = *accessor;
                    JS_CallSetter(o, &value, &pair);
                    ok = true;
                } else {
                    ok = member >= 0 && Variable_SetValue(o, member, VM_NO_ARRAY_INDEX, &value);
                }
            }
        } else if (kind != VALUE_ARRAY || holderValue.arr == nullptr) {
            // The text may point into the key or into the buffer, so it is copied before either is
            // freed. The kind name is likewise taken while the holder is still intact.
            const std::string key = haveText ? text : "";
            const char* const kindName = RValue_KindName(&holderValue);
            QV_FREE(buffer);
            RValue_Free(&keyValue);
            RValue_Free(&holderValue);
            RValue_Free(&value);
            VM_Error("Variable %s[%s](%d, %d) cannot be resolved.", kindName, key.c_str(),
                     r.slot, r.index);
            return p;
        }
        QV_FREE(buffer);
        RValue_Free(&keyValue);
        RValue_Free(&holderValue);
        break;
    }
    case VSCOPE_ARGUMENT_CHAIN: {
        // Same packing as in the push: 0x0102 is argument 2, one scope out.
        const int32_t number = r.slot & 0xFF;
        const int32_t level = (r.slot >> 8) & 0xFF;
        if (level == 0) {
            if (number < ctx->argCount) {
                uint8_t* at = reinterpret_cast<uint8_t*>(ctx->args) + 16 * number;
                RValue arg = VMStack_Read<RValue>(at);
                // As for named arguments, the copy gets its own count on a string so that
                // replacing it does not use up the caller's.
                if ((arg.kind & KIND_MASK) == VALUE_STRING && arg.str != nullptr)
                    ++arg.str->count;
                Array_SetElement(&arg, &value, self, r.index);
                VMStack_Write<RValue>(at, arg);
                ok = !g_ArrayIndexError.failed;
            } else {
                ok = false;
            }
        } else if (CScriptObject* o = ArgumentChainObject(ctx, level)) {
            ok = StoreIntoStruct(o, number, r.index, &value);
        } else {
            // The value is freed here because this return bypasses the common tail.
            RValue_Free(&value);
            VM_Error("Unable to find any instance for argument scope '%d / %d'", number, level);
            return p;
        }
        break;
    }
    default:
        if (r.scope >= 0)
            ok = Variable_SetValueOnTarget(r.scope, r.slot, r.index, &value);
        break;
    }

    // Releases the count TakeValue took over from the stack. It runs once per store, since the
    // early returns above free the value themselves, and before the reports, which may unwind.
    RValue_Free(&value);
    if (!ok || g_ArrayIndexError.failed) {
        if (g_ArrayIndexError.failed)
            VM_FatalError(ctx, "Pop :: Execution Error - Variable Index [%d] out of range [%d] - %d.%s(%d,%d)",
                          g_ArrayIndexError.index, g_ArrayIndexError.length, r.scope, Variable_GetName(r.slot),
                          r.slot, r.index);
        else if (r.scope < 0)
            VM_FatalError(ctx, "Pop :: Execution Error - Variable set failed %s - read only variable?",
                          Variable_GetName(r.slot));
    }
    return p;
}

QV_HANDLER(DoPopLocal)
{
    const uint32_t ref = VMStack_Read<uint32_t>(operand);
    (void)word;
    uint8_t* p = sp;
    int32_t index = VM_NO_ARRAY_INDEX;
    // Only the no-index bit is consulted here, not bit 28 as in DecodeRef. A scope entry, if there
    // is one, is stepped over unread, because this handler always stores into the locals.
    if ((ref & VARREF_NO_INDEX) == 0) {
        index = VMStack_Read<int32_t>(p);
        p += 4;
    }
    if ((ref & VARREF_SCOPE_IMMEDIATE) == 0)
        p += 4;
    RValue value = VMStack_Read<RValue>(p);
    if (CScriptObject* locals = VM_Locals(ctx)) {
        // A number into a local that holds a number: nothing to release, no
        // array, property or write owner involved.
        if (index == VM_NO_ARRAY_INDEX && IsPlainNumber(value.kind)) {
            const VariableMap* map = locals->variables;
            RValue* slot = map != nullptr ? map->Find(static_cast<int32_t>(VarRef_Slot(ref))) : nullptr;
            // Both sides must be plain numbers: the old value then needs no release and the new
            // one no count. A slot that does not exist yet, or that holds a string or array, takes
            // the full store below.
            if (slot != nullptr && IsPlainNumber(slot->kind)) {
                // Straight from the entry: a copy through `value` is stored
                // in halves and read whole, which stalls.
                memcpy(static_cast<void*>(slot), p, 16);
                VMStack_WriteUndefined(p);
                return p + 16;
            }
        }
        // Its answer (which reads the index error) is not wanted here.
        StoreIntoStruct(locals, static_cast<int32_t>(VarRef_Slot(ref)), index, &value);
    }
    // The stored value has been placed by now, so the entry's own count is given up. The entry is
    // then marked undefined so that the popped memory does not still look like a live reference.
    RValue_Free(&value);
    VMStack_WriteUndefined(p);
    return p + 16;
}
