// With-statement instructions (pushenv, popenv) and the break opcode's
// sub-operations.
#include "vm/VMWith.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/VMHandlers.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"

CScriptObject* g_SavedArrayOwner = nullptr;
CScriptObject* g_SavedArrayOwner2 = nullptr;
void (*g_WithGatherHook)(int32_t target, WithGatherAdd add, void* user) = nullptr;

namespace {

// The arrays of running with-statements over more than two instances, oldest
// first. A catch cuts the value stack back without running the popenv that
// would free them, so the cut frees the ones it discards from here. Withs
// nest, so an array is freed after every one pushed above it has ended.
struct LiveArray {
    CScriptObject** array;
    const VMExecContext* ctx;
    int32_t depth; // distance of the record from the stack block's end
};
struct LiveArrays {
    LiveArray inlineItems[16];
    LiveArray* items = inlineItems;
    int32_t count = 0;
    int32_t capacity = 16;

    bool Push(const LiveArray& e)
    {
        if (count == capacity) {
            const int32_t grown = capacity * 2;
            auto* fresh = static_cast<LiveArray*>(QV_ALLOC(sizeof(LiveArray) * static_cast<size_t>(grown)));
            if (fresh == nullptr) return false;
            memcpy(static_cast<void*>(fresh), items, sizeof(LiveArray) * static_cast<size_t>(count));
            if (items != inlineItems) QV_FREE(items);
            items = fresh;
            capacity = grown;
        }
        items[count++] = e;
        return true;
    }
    // Forgets and frees `array` along with any entry above it: those belonged
    // to withs nested in this one, which must have ended already.
    void Release(CScriptObject** array)
    {
        int32_t i = count - 1;
        while (i >= 0 && items[i].array != array) --i;
        if (i < 0) {
            QV_FREE(array); // not recorded (the record could not grow)
            return;
        }
        while (count > i) QV_FREE(items[--count].array);
    }
};
LiveArrays s_liveArrays;

constexpr uint32_t kNotActiveMask = INSTANCE_FLAG_DESTROYED | INSTANCE_FLAG_DEACTIVATED | INSTANCE_FLAG_NO_LOOP;
constexpr uint32_t kExitFormTypeByte = 0xF0;
constexpr int32_t kStaticInitSlot = 99999;
constexpr int32_t kMaxArrayIndex = 32000;

inline int32_t BranchTarget(uint32_t word, const VMExecContext* ctx)
{
    return ctx->currentInstruction + 4 * Instr_BranchOffset(word);
}

inline void JumpTo(int32_t target, VMExecContext* ctx)
{
    ctx->pc = target;
    ctx->instructionIndex = ctx->offsetMap[target >> 2];
}

// With-record words (64 bits each), written from the bottom up.
inline uint8_t* PushWord(uint8_t* sp, int64_t w)
{
    sp -= 8;
    VMStack_Write<int64_t>(sp, w);
    return sp;
}
inline int64_t PtrWord(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }
template <typename T>
inline T* WordPtr(int64_t w)
{
    return reinterpret_cast<T*>(static_cast<intptr_t>(w));
}

// Instances gathered for one with-statement: a few inline, more on the heap.
struct Gathered {
    CScriptObject* inlineItems[8];
    CScriptObject** items = inlineItems;
    int32_t count = 0;
    int32_t capacity = 8;
    ~Gathered()
    {
        if (items != inlineItems) QV_FREE(items);
    }
    void Add(CScriptObject* o)
    {
        if (count == capacity) {
            const int32_t grown = capacity * 2;
            auto* fresh = static_cast<CScriptObject**>(QV_ALLOC(sizeof(CScriptObject*) * static_cast<size_t>(grown)));
            if (fresh == nullptr) return;
            memcpy(fresh, items, sizeof(CScriptObject*) * static_cast<size_t>(count));
            if (items != inlineItems) QV_FREE(items);
            items = fresh;
            capacity = grown;
        }
        items[count++] = o;
    }
    static bool Visit(CScriptObject* o, void* user)
    {
        static_cast<Gathered*>(user)->Add(o);
        return true;
    }
    static void Take(CScriptObject* o, void* user) { static_cast<Gathered*>(user)->Add(o); }
};

// The one-instance record: [0][saved other][saved self].
inline uint8_t* PushOneForm(uint8_t* sp, CScriptObject* savedSelf, CScriptObject* savedOther)
{
    sp = PushWord(sp, PtrWord(savedSelf));
    sp = PushWord(sp, PtrWord(savedOther));
    return PushWord(sp, 0);
}

inline uint32_t RefTagOf(const RValue& v) { return static_cast<uint32_t>(static_cast<uint64_t>(v.v64) >> 32); }

// Target of a -9 with: the value converted to a target; a struct becomes
// self directly (returned through *object).
enum class ValueTarget { Target, Object, Skip };
ValueTarget TargetOfValue(const RValue& v, int32_t* target, CScriptObject** object)
{
    switch (v.kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
    case VALUE_STRING:
        *target = RValue_ToInt32(&v);
        return ValueTarget::Target;
    case VALUE_REF:
        *target = static_cast<int32_t>(static_cast<uint32_t>(v.v64));
        return ValueTarget::Target;
    case VALUE_UNDEFINED:
        return ValueTarget::Skip;
    case VALUE_OBJECT:
        *object = v.obj;
        return ValueTarget::Object;
    default:
        VM_Error("invalid with reference");
        return ValueTarget::Skip;
    }
}

} // namespace

QV_HANDLER(DoPushEnv)
{
    (void)operand;
    CScriptObject* const oldSelf = ctx->self;
    CScriptObject* const oldOther = ctx->other;

    if ((word & INSTR_BRANCH_BIT23) != 0) {
        const RValue v = VMStack_Read<RValue>(sp);
        if ((v.kind & KIND_MASK) != VALUE_OBJECT) {
            VM_FatalError(ctx, "FOo");
            return sp;
        }
        ctx->self = v.obj;
        ctx->other = oldSelf;
        // The value's slot takes the saved pair; a 0 on top completes the
        // one-instance form.
        VMStack_Write<int64_t>(sp, PtrWord(oldOther));
        VMStack_Write<int64_t>(sp + 8, PtrWord(oldSelf));
        return PushWord(sp, 0);
    }

    int32_t target = VMStack_Read<int32_t>(sp);
    sp += 4;
    bool skip = false;
    if (target == -9) {
        RValue v = VMStack_Read<RValue>(sp);
        sp += 16;
        CScriptObject* object = nullptr;
        const ValueTarget kind = TargetOfValue(v, &target, &object);
        RValue_Free(&v);
        if (kind == ValueTarget::Object) {
            ctx->self = object;
            ctx->other = oldSelf;
            return PushOneForm(sp, oldSelf, oldOther);
        }
        skip = kind == ValueTarget::Skip;
    }

    Gathered found;
    if (!skip) {
        switch (target) {
        case -1:
        case -6:
            ctx->other = oldSelf;
            return PushOneForm(sp, oldSelf, oldOther);
        case -2:
            ctx->self = oldOther;
            ctx->other = oldSelf;
            return PushOneForm(sp, oldSelf, oldOther);
        case -5:
            VM_FatalError(ctx, "Cannot use global in with statement");
            break;
        case -7:
            VM_FatalError(ctx, "Cannot use local in with statement");
            break;
        default: {
            const VariableInstanceServices& s = g_VariableInstanceServices;
            if (target < -3) {
                // -4, -8 and the other negative codes name nothing.
            } else if (g_WithGatherHook != nullptr) {
                g_WithGatherHook(target, Gathered::Take, &found);
            } else if (target == -3 || (target >= 0 && target < VARIABLE_USER_BASE)) {
                s.forEachActive(target, Gathered::Visit, &found);
            } else if (target >= VARIABLE_USER_BASE) {
                CScriptObject* o = s.findInstance(target);
                if (o != nullptr && (s.instanceFlags(o) & kNotActiveMask) == 0) found.Add(o);
            }
            break;
        }
        }
    }

    if (found.count == 0) {
        sp = PushOneForm(sp, oldSelf, oldOther);
        JumpTo(BranchTarget(word, ctx), ctx);
        return sp;
    }
    ctx->other = oldSelf;
    if (found.count == 1) {
        ctx->self = found.items[0];
        return PushOneForm(sp, oldSelf, oldOther);
    }
    if (found.count == 2) {
        ctx->self = found.items[0];
        sp = PushOneForm(sp, oldSelf, oldOther);
        return PushWord(sp, PtrWord(found.items[1]));
    }
    // 0, then every instance but the last; the cursor points past the end and
    // walks back, so the last gathered runs first.
    const int32_t n = found.count;
    auto* array = static_cast<CScriptObject**>(QV_ALLOC(sizeof(CScriptObject*) * static_cast<size_t>(n)));
    if (array == nullptr) {
        sp = PushOneForm(sp, oldSelf, oldOther);
        JumpTo(BranchTarget(word, ctx), ctx);
        ctx->other = oldOther;
        return sp;
    }
    array[0] = nullptr;
    for (int32_t i = 0; i < n - 1; ++i) array[i + 1] = found.items[i];
    ctx->self = found.items[n - 1];
    sp = PushWord(sp, PtrWord(oldSelf));
    sp = PushWord(sp, PtrWord(oldOther));
    sp = PushWord(sp, PtrWord(array));
    sp = PushWord(sp, PtrWord(array + n));
    sp = PushWord(sp, -1);
    // Unrecorded, the array is still freed by its popenv; only a catch that
    // discards the record would miss it.
    s_liveArrays.Push(LiveArray{array, ctx, static_cast<int32_t>(ctx->stack + ctx->stackSize - sp)});
    return sp;
}

QV_HANDLER(DoPopEnv)
{
    (void)operand;
    const int64_t top = VMStack_Read<int64_t>(sp);
    const bool exitForm = Instr_TypeByte(word) == kExitFormTypeByte;

    if (top == -1) {
        auto** cursor = WordPtr<CScriptObject*>(VMStack_Read<int64_t>(sp + 8));
        auto** array = WordPtr<CScriptObject*>(VMStack_Read<int64_t>(sp + 16));
        if (!exitForm) {
            --cursor;
            if (*cursor != nullptr) {
                ctx->self = *cursor;
                VMStack_Write<int64_t>(sp + 8, PtrWord(cursor));
                JumpTo(BranchTarget(word, ctx), ctx);
                return sp;
            }
        }
        s_liveArrays.Release(array);
        ctx->other = WordPtr<CScriptObject>(VMStack_Read<int64_t>(sp + 24));
        ctx->self = WordPtr<CScriptObject>(VMStack_Read<int64_t>(sp + 32));
        return sp + 40;
    }
    if (top != 0) {
        if (!exitForm) {
            ctx->self = WordPtr<CScriptObject>(top);
            JumpTo(BranchTarget(word, ctx), ctx);
            return sp + 8;
        }
        sp += 8;
    }
    ctx->other = WordPtr<CScriptObject>(VMStack_Read<int64_t>(sp + 8));
    ctx->self = WordPtr<CScriptObject>(VMStack_Read<int64_t>(sp + 16));
    return sp + 24;
}

void With_ReleaseDiscarded(const VMExecContext* target, int32_t stackPosition)
{
    LiveArrays& live = s_liveArrays;
    while (live.count > 0) {
        const LiveArray& top = live.items[live.count - 1];
        // Kept: a record above the cut in the target, or one of a run that
        // encloses the target. Everything else (deeper in the target, or in
        // a run nested in it, which the catch leaves) is gone.
        bool kept = top.ctx == target && top.depth <= stackPosition;
        for (const VMExecContext* c = target->parent; !kept && c != nullptr; c = c->parent) kept = top.ctx == c;
        if (kept) break;
        QV_FREE(top.array);
        --live.count;
    }
}

int32_t With_LiveArrayCount() { return s_liveArrays.count; }

// ---------------------------------------------------------------------------
// Break sub-operations

namespace {

// The variable a value on the stack stands for: a pointer value is followed
// when it is a live element reference the engine handed out; any other
// pointer stays itself (not an array).
inline RValue* Referenced(RValue* v)
{
    if ((v->kind & KIND_MASK) == VALUE_PTR)
        if (RValue* slot = Array_FollowElementRef(v))
            return slot;
    return v;
}

uint8_t* BreakPushAf(uint8_t* sp, VMExecContext* ctx)
{
    const int32_t index = VMStack_Read<int32_t>(sp);
    sp += 4;
    RValue v = VMStack_Read<RValue>(sp);
    RValue* target = Referenced(&v);
    RValue result;
    RValue_SetUndefined(&result);
    if (index == ARRAY_NO_INDEX) {
        RValue_Copy(&result, target);
    } else if ((target->kind & KIND_MASK) == VALUE_ARRAY) {
        ArrayIndexError_Clear();
        Array_GetElementRef(&result, target, ctx->self, index, false, false);
        if (g_ArrayIndexError.failed)
            VM_Error("Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
    } else {
        VM_Error("trying to index a variable which is not an array");
        return sp; // the value stays
    }
    if (target == &v) RValue_Free(&v);
    VMStack_Write<RValue>(sp, result);
    return sp;
}

uint8_t* BreakPopAf(uint8_t* sp, VMExecContext* ctx)
{
    const int32_t index = VMStack_Read<int32_t>(sp);
    RValue ref = VMStack_Read<RValue>(sp + 4);
    RValue value = VMStack_Read<RValue>(sp + 20);
    RValue* const target = Array_FollowElementRef(&ref);
    if (target == nullptr) {
        VM_Error("Array setup incorrect");
    } else {
        // Saved by an earlier pushac, which bytecode need not pair with this
        // popaf: the owner is used only while it is still an object.
        CScriptObject* const owner = ObjectTable_FindLive(g_SavedArrayOwner);
        if (owner != nullptr) GC_PushWriteOwner(owner);
        ArrayIndexError_Clear();
        Array_SetElement(target, &value, ctx->self, index);
        if (owner != nullptr) GC_PopWriteOwner();
        g_SavedArrayOwner = nullptr;
        if (g_ArrayIndexError.failed)
            VM_Error("Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
    }
    RValue_Free(&value);
    if ((ref.kind & KIND_MASK) != VALUE_PTR) RValue_Free(&ref);
    return sp + 36;
}

uint8_t* BreakPushAc(uint8_t* sp, VMExecContext* ctx)
{
    const int32_t index = VMStack_Read<int32_t>(sp);
    sp += 4;
    RValue v = VMStack_Read<RValue>(sp);
    RValue* target = Referenced(&v);
    if ((target->kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("variable is not an array");
        return sp;
    }
    RefArray* a = target->arr;
    if (a == nullptr || index < 0) {
        VM_Error("Variable Index [%d] out of range [%d]", index, a != nullptr ? a->length : 0);
        return sp;
    }
    if (a->ownerStamp == 0) a->ownerStamp = g_ArrayOwnerStamp;
    RValue pointer;
    RValue_SetUndefined(&pointer);
    ArrayIndexError_Clear();
    if (!Array_GetElementRef(&pointer, target, ctx->self, index, true, true)) {
        VM_Error("Variable Index [%d] out of range [%d]", g_ArrayIndexError.index, g_ArrayIndexError.length);
        return sp;
    }
    g_SavedArrayOwner = target->arr != nullptr ? RefArray_HolderObject(target->arr) : nullptr;
    pointer.flags = g_ArrayReferenceSerial;
    if (target == &v) RValue_Free(&v);
    VMStack_Write<RValue>(sp, pointer);
    return sp;
}

} // namespace

QV_HANDLER(DoBreak)
{
    switch (Instr_Immediate(word)) {
    case 0:
        return sp; // debugger breakpoint: no debugger is attached
    case -1: { // chkindex
        const int32_t index = VMStack_Read<int32_t>(sp);
        if (index < 0)
            VM_FatalError(ctx, "Array index must be positive");
        else if (index >= kMaxArrayIndex)
            VM_FatalError(ctx, "Array index must be < %d", kMaxArrayIndex);
        return sp;
    }
    case -2:
        return BreakPushAf(sp, ctx);
    case -3:
        return BreakPopAf(sp, ctx);
    case -4:
        return BreakPushAc(sp, ctx);
    case -5: // setowner
        g_ArrayOwnerStamp = static_cast<int64_t>(VMStack_Read<int32_t>(sp));
        return sp + 4;
    case -6: { // isstaticok
        CScriptObject* st = ctx->code != nullptr ? Code_GetStaticStruct(ctx->code) : nullptr;
        const RValue* done = st != nullptr ? st->FindOwnSlot(kStaticInitSlot) : nullptr;
        sp -= 4;
        VMStack_Write<int32_t>(sp, done != nullptr && (done->kind & KIND_MASK) != VALUE_UNSET ? 1 : 0);
        return sp;
    }
    case -7: // setstatic
        if (CScriptObject* st = ctx->code != nullptr ? Code_GetStaticStruct(ctx->code) : nullptr)
            st->AddRealAt(kStaticInitSlot, 1.0);
        return sp;
    case -8: // savearef
        g_SavedArrayOwner2 = g_SavedArrayOwner;
        return sp;
    case -9: // restorearef
        g_SavedArrayOwner = g_SavedArrayOwner2;
        g_SavedArrayOwner2 = nullptr;
        return sp;
    case -10: { // isnullish
        const RValue v = VMStack_Read<RValue>(sp);
        const uint32_t k = v.kind & KIND_MASK;
        sp -= 4;
        VMStack_Write<int32_t>(sp, k == VALUE_UNDEFINED || (k == VALUE_PTR && v.ptr == nullptr) ? 1 : 0);
        return sp;
    }
    case -11: { // pushref
        const uint32_t asset = VMStack_Read<uint32_t>(operand);
        const uint32_t kind = asset >> 24;
        const uint32_t tag = kind == 14   ? REFTAG_INSTANCE
                             : kind == 15 ? REFTAG_PARTICLE_SYSTEM_INSTANCE
                                          : REFTAG_OBJECT + kind;
        RValue ref;
        RValue_SetRef(&ref, tag, static_cast<int32_t>(asset & 0xFFFFFFu));
        sp -= 16;
        VMStack_Write<RValue>(sp, ref);
        return sp;
    }
    default:
        VM_FatalError(ctx, "Unhandled break instruction %08x", word);
        return sp;
    }
}
