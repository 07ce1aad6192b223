// Call instructions: builtins, scripts (entered inside the running loop by
// pushing a frame) and the script-id-on-stack form.
#include <cstring>

#include "Platform/OutputChannel.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/VMCallFrame.h"
#include "vm/VMHandlers.h"
#include "vm/VariableAccess.h"
#include "vm/VariableMap.h"
#include "Platform/Profiler.h"

uint8_t* Script_Call(CScript* script, int32_t argc, uint8_t* sp, VMExecContext* ctx, CScriptObject* locals);

namespace {

// Leaves `result` in the slot of the highest argument (a new slot when there
// were none) after releasing the arguments.
inline uint8_t* ReplaceArguments(uint8_t* sp, int32_t argc, const RValue& result, bool reset)
{
    for (int32_t i = 0; i < argc; ++i) {
        RValue arg = VMStack_Read<RValue>(sp + 16 * static_cast<size_t>(i));
        RValue_Free(&arg);
        if (reset) VMStack_WriteUndefined(sp + 16 * static_cast<size_t>(i));
    }
    uint8_t* const slot = argc > 0 ? sp + 16 * static_cast<size_t>(argc - 1) : sp - 16;
    VMStack_Write<RValue>(slot, result);
    return slot;
}

// A call that a throw cut short or that a catch takes over from: its
// arguments are released and their slots cleared (whatever releases the
// stack next finds nothing in them).
inline void ReleaseArguments(uint8_t* sp, int32_t argc)
{
    for (int32_t i = 0; i < argc; ++i) {
        RValue arg = VMStack_Read<RValue>(sp + 16 * static_cast<size_t>(i));
        RValue_Free(&arg);
        VMStack_WriteUndefined(sp + 16 * static_cast<size_t>(i));
    }
}

// Builtins and extensions take the arguments as an RValue array, so a 4-byte
// aligned argument area is moved down to an 8-byte boundary for the call (the
// free stack below sp has room) and back up after it.
inline uint8_t* AlignArguments(uint8_t* sp, int32_t argc)
{
    if ((reinterpret_cast<uintptr_t>(sp) & 7u) == 0) return sp;
    uint8_t* const args = sp - 4;
    memmove(args, sp, 16 * static_cast<size_t>(argc));
    return args;
}

inline void RestoreArguments(uint8_t* sp, const uint8_t* args, int32_t argc)
{
    if (args != sp) memmove(sp, args, 16 * static_cast<size_t>(argc));
}

// Calls a builtin with the arguments on the stack.
uint8_t* CallBuiltin(BuiltinFunction* entry, int32_t argc, uint8_t* sp, VMExecContext* ctx, bool writeOwner)
{
    uint8_t* const args = AlignArguments(sp, argc);
    RValue result;
    RValue_SetUndefined(&result);
    ProfilerScope profile(PROFILER_KIND_BUILTIN, static_cast<int32_t>(entry - g_BuiltinFunctions.entries));
    BuiltinFunction* const saved = g_RunningBuiltin;
    g_RunningBuiltin = entry;
    if (writeOwner) GC_PushWriteOwner(nullptr);
    g_VMBuiltinCallSP = sp; // the try hook's stack position
    try {
        entry->impl(result, reinterpret_cast<CInstance*>(ctx->self), reinterpret_cast<CInstance*>(ctx->other), argc,
                    reinterpret_cast<RValue*>(args));
    } catch (...) {
        if (writeOwner) GC_PopWriteOwner();
        g_RunningBuiltin = saved;
        g_CurrentContext = ctx;
        RestoreArguments(sp, args, argc);
        RValue_Free(&result);
        ReleaseArguments(sp, argc);
        throw;
    }
    if (writeOwner) GC_PopWriteOwner();
    g_RunningBuiltin = saved;
    g_CurrentContext = ctx;
    RestoreArguments(sp, args, argc);
    if (g_PendingCatch.pending) {
        // A try block caught a throw: the catch resets the stack above the
        // arguments, so they are released here.
        RValue_Free(&result);
        ReleaseArguments(sp, argc);
        return sp;
    }
    return ReplaceArguments(sp, argc, result, !writeOwner);
}

uint8_t* CallBuiltinId(int32_t id, int32_t argc, uint8_t* sp, VMExecContext* ctx, bool writeOwner, const char* handler)
{
    BuiltinFunction* entry = Function_GetBuiltin(id);
    if (entry == nullptr || entry->impl == nullptr) {
        VM_FatalError(ctx, "%s :: builtin function id %d is not registered", handler, id);
        return sp;
    }
    return CallBuiltin(entry, argc, sp, ctx, writeOwner);
}

// call.i of an extension function: the extension table calls it with the
// arguments on the stack; they are then released and the result takes their
// place, as for a builtin.
uint8_t* CallExtension(int32_t index, int32_t argc, uint8_t* sp, VMExecContext* ctx)
{
    uint8_t* const args = AlignArguments(sp, argc);
    RValue result;
    RValue_SetUndefined(&result);
    auto restore = [&]() {
        g_CurrentContext = ctx;
        RestoreArguments(sp, args, argc);
    };
    try {
        if (!Function_CallExtension(reinterpret_cast<CInstance*>(ctx->self), reinterpret_cast<CInstance*>(ctx->other),
                                    index, argc, reinterpret_cast<RValue*>(args), &result))
            VM_Error("extension function %d cannot be called: no extension functions are loaded", index);
    } catch (...) {
        restore();
        RValue_Free(&result);
        throw;
    }
    restore();
    return ReplaceArguments(sp, argc, result, true);
}

inline CScript* ScriptOfId(int32_t id) { return Script_Get(id - FUNCTION_ID_SCRIPT_BASE); }

} // namespace

bool Function_IsCallable(const RValue* value)
{
    if (value == nullptr) return false;
    int32_t id;
    switch (RValue_GetKind(value)) {
    case VALUE_OBJECT:
        return value->obj != nullptr && value->obj->objectKind == OBJECT_KIND_METHOD;
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
        id = RValue_ToInt32(value);
        break;
    case VALUE_REF:
        if (static_cast<uint32_t>(static_cast<uint64_t>(value->v64) >> 32) != REFTAG_SCRIPT) return false;
        id = static_cast<int32_t>(static_cast<uint32_t>(value->v64));
        break;
    default:
        return false;
    }
    if (id >= 0 && id < g_BuiltinFunctions.count) return true;
    if (id >= FUNCTION_ID_SCRIPT_BASE && id - FUNCTION_ID_SCRIPT_BASE < g_ScriptCount)
        return g_ScriptTable[id - FUNCTION_ID_SCRIPT_BASE] != nullptr;
    return id > FUNCTION_ID_EXTENSION_BASE && Function_ExtensionExists(id - FUNCTION_ID_EXTENSION_BASE);
}

namespace {

// A script without bytecode: a natively compiled body runs, anything else
// yields undefined; either way the result takes the arguments' place.
__attribute__((noinline, cold)) uint8_t* CallWithoutRecord(CScript* script, int32_t argc, uint8_t* sp,
                                                            VMExecContext* ctx)
{
    CCode* const code = script->code;
    RValue result;
    RValue_SetUndefined(&result);
    if (code == nullptr && script->native != nullptr && script->native->impl != nullptr) {
        // A natively compiled script takes pointers to its arguments;
        // copies keep them aligned whatever the stack's alignment.
        RValue copies[16];
        RValue* pointers[16];
        RValue* values = argc <= 16 ? copies : new RValue[static_cast<size_t>(argc)];
        RValue** argv = argc <= 16 ? pointers : new RValue*[static_cast<size_t>(argc)];
        for (int32_t i = 0; i < argc; ++i) {
            values[i] = VMStack_Read<RValue>(sp + 16 * static_cast<size_t>(i));
            argv[i] = &values[i];
        }
        script->native->impl(reinterpret_cast<CInstance*>(ctx->self), reinterpret_cast<CInstance*>(ctx->other),
                             &result, argc, argv);
        g_CurrentContext = ctx;
        for (int32_t i = 0; i < argc; ++i) VMStack_Write<RValue>(sp + 16 * static_cast<size_t>(i), values[i]);
        if (values != copies) delete[] values;
        if (argv != pointers) delete[] argv;
    }
    // Otherwise nothing runs and the call yields undefined.
    return ReplaceArguments(sp, argc, result, true);
}

} // namespace

namespace {

// The body of Script_Call, inlined into the method call as well.
__attribute__((always_inline)) inline uint8_t* EnterScript(CScript* script, int32_t argc, uint8_t* sp,
                                                            VMExecContext* ctx, CScriptObject* locals)
{
    if (script == nullptr) {
        VM_FatalError(ctx, "call to non-existent script\n");
        return sp;
    }
    CCode* const code = script->code;
    if (__builtin_expect(code == nullptr || code->codeRecord == nullptr, 0))
        return CallWithoutRecord(script, argc, sp, ctx);
    if (g_Trace) {
        const char* name = code->name != nullptr ? code->name : "";
        g_DebugOutput.Output("script call = %s\n", name);
    }
    if ((code->flags & CODEFLAG_CONSTRUCTOR) != 0 && g_Constructing == 0)
        VM_Error("calling a constructor directly - constructors should only be called using new");

    CodeRecord* const record = code->codeRecord;
    const int32_t start = code->startOffset;
    if (__builtin_expect(start != record->startChecked, 0)) {
        // Predecoded and checked on the record's first call.
        if (!record->checked && !Code_Prepare(code)) return sp;
        if (start < 0 || start > record->length ||
            (start < record->length && ((start & 3) != 0 || record->offsetMap[start / 4] < 0))) {
            VM_FatalError(ctx,
                          "Malformed bytecode in %s: the start offset %d is not an instruction of the code (length %d)",
                          code->name != nullptr ? code->name : "<code>", start, record->length);
            return sp;
        }
        // A start at the end finds the index past the last instruction.
        record->startIndex = record->offsetMap[start / 4];
        record->startChecked = start;
    }

    const int32_t declared = code->argumentCount > argc ? code->argumentCount : argc;
    const int32_t missing = declared - argc;
    const uint32_t need = 16u * static_cast<uint32_t>(missing) + sizeof(VMFrame) + 16;
    const uint64_t room = reinterpret_cast<uintptr_t>(sp) - reinterpret_cast<uintptr_t>(ctx->stack);
    if (__builtin_expect(room < static_cast<uint64_t>(need) + VM_STACK_LOW_WATER, 0))
        sp = VMStack_Reserve(sp, ctx, need);
    // The loop grows the block too: checked on every call.
    if (ctx->stackSize > VM_SCRIPT_CALL_STACK_LIMIT) VM_StackOverflow(code);
    if (missing > 0) {
        memmove(sp - 16 * static_cast<size_t>(missing), sp, 16 * static_cast<size_t>(argc));
        sp -= 16 * static_cast<size_t>(missing);
        for (int32_t i = argc; i < declared; ++i) VMStack_WriteUndefined(sp + 16 * static_cast<size_t>(i));
    }

    // The caller's next instruction: the context has it as the loop left it
    // before the handler.
    uint8_t* const frameAddress =
        VM_PushScriptFrame(code, record, start, declared, sp, ctx, ctx->pc, ctx->instructionIndex, locals);
    if (__builtin_expect(g_ProfilerOn, 0)) {
        // The frame remembers the depth to close back to when it is popped
        // (a return, or a throw unwinding it).
        const int64_t mark = Profiler_Depth() + 1;
        memcpy(frameAddress + offsetof(VMFrame, spare), &mark, sizeof mark);
        Profiler_Push(PROFILER_KIND_CODE, code->codeIndex);
    }
    return frameAddress;
}

} // namespace

uint8_t* Script_Call(CScript* script, int32_t argc, uint8_t* sp, VMExecContext* ctx, CScriptObject* locals)
{
    return EnterScript(script, argc, sp, ctx, locals);
}

// ---------------------------------------------------------------------------
// callv: the callee is a value on the stack, the receiver below it.

namespace {

inline bool IsNumberLikeKind(uint32_t k) { return k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64; }

inline uint32_t RefTag(const RValue& v) { return static_cast<uint32_t>(static_cast<uint64_t>(v.v64) >> 32); }
inline int32_t RefIndex(const RValue& v) { return static_cast<int32_t>(static_cast<uint32_t>(v.v64)); }

constexpr uint32_t kNotActiveMask = INSTANCE_FLAG_DESTROYED | INSTANCE_FLAG_DEACTIVATED | INSTANCE_FLAG_NO_LOOP;

// The first instance a ref receiver stands for, or null.
CScriptObject* RefReceiverInstance(const RValue& r)
{
    const VariableInstanceServices& s = g_VariableInstanceServices;
    const uint32_t tag = RefTag(r);
    if (tag == REFTAG_INSTANCE) {
        CScriptObject* o = s.findInstance(RefIndex(r));
        return o != nullptr && (s.instanceFlags(o) & kNotActiveMask) == 0 ? o : nullptr;
    }
    if (tag == REFTAG_OBJECT) {
        CScriptObject* first = nullptr;
        s.forEachActive(RefIndex(r),
                        [](CScriptObject* o, void* user) {
                            *static_cast<CScriptObject**>(user) = o;
                            return false;
                        },
                        &first);
        return first;
    }
    return nullptr;
}

// The object a receiver of kind 3 or 6 names. A pointer is taken only when it
// is a live object of the object table: anything else is never dereferenced.
CScriptObject* ReceiverObject(const RValue& r)
{
    if ((r.kind & KIND_MASK) == VALUE_OBJECT) return r.obj;
    return ObjectTable_FindLive(r.ptr);
}

// Releases callee, receiver and arguments and leaves undefined in their place.
uint8_t* DropCall(uint8_t* sp, int32_t argc)
{
    for (int32_t i = 0; i < argc + 2; ++i) {
        RValue v = VMStack_Read<RValue>(sp + 16 * static_cast<size_t>(i));
        RValue_Free(&v);
    }
    uint8_t* const slot = sp + 16 * static_cast<size_t>(argc + 1);
    VMStack_WriteUndefined(slot);
    return slot;
}

// Calls a builtin, compiled or extension method with the arguments at sp.
uint8_t* CallNativeMethod(CScriptMethod* m, int32_t argc, uint8_t* sp, VMExecContext* ctx, CScriptObject* self,
                          CScriptObject* other)
{
    uint8_t* const args = AlignArguments(sp, argc);
    RValue* const argv = reinterpret_cast<RValue*>(args);
    RValue result;
    RValue_SetUndefined(&result);
    BuiltinFunction* const saved = g_RunningBuiltin;
    BuiltinFunction* entry = m->builtin != nullptr ? Function_GetBuiltin(m->functionId) : nullptr;
    if (entry != nullptr && entry->impl != m->builtin) entry = nullptr;
    if (entry != nullptr) g_RunningBuiltin = entry;
    ProfilerScope profile(PROFILER_KIND_BUILTIN, m->functionId, entry != nullptr);
    GC_PushWriteOwner(nullptr);
    RValue* pointers[16];
    RValue** pointerArgs = nullptr;
    auto restore = [&]() {
        GC_PopWriteOwner();
        g_RunningBuiltin = saved;
        g_CurrentContext = ctx;
        if (pointerArgs != nullptr && pointerArgs != pointers) delete[] pointerArgs;
        RestoreArguments(sp, args, argc);
    };
    try {
        if (m->builtin != nullptr) {
            m->builtin(result, reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other), argc, argv);
        } else if (m->compiled != nullptr) {
            pointerArgs = argc <= 16 ? pointers : new RValue*[static_cast<size_t>(argc)];
            for (int32_t i = 0; i < argc; ++i) pointerArgs[i] = &argv[i];
            m->compiled(reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other), &result, argc,
                        pointerArgs);
        } else if (!Function_CallExtension(reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other),
                                           m->extensionIndex, argc, argv, &result)) {
            VM_Error("extension function %d cannot be called: no extension functions are loaded", m->extensionIndex);
        }
    } catch (...) {
        restore();
        RValue_Free(&result);
        ReleaseArguments(sp, argc);
        throw;
    }
    restore();
    if (g_PendingCatch.pending) {
        RValue_Free(&result);
        ReleaseArguments(sp, argc);
        return sp;
    }
    return ReplaceArguments(sp, argc, result, true);
}

uint8_t* CallValue(int32_t argc, uint8_t* sp, VMExecContext* ctx)
{
    if (argc < 0) argc = 0;
    RValue callee = VMStack_Read<RValue>(sp);
    RValue receiver = VMStack_Read<RValue>(sp + 16);
    CScriptMethod* m = Method_FromValue(&callee);
    bool fromId = false;
    if (m == nullptr) {
        const uint32_t k = callee.kind & KIND_MASK;
        if (IsNumberLikeKind(k) || k == VALUE_BOOL || (k == VALUE_REF && RefTag(callee) == REFTAG_SCRIPT)) {
            const int32_t id = k == VALUE_REF ? RefIndex(callee) : RValue_ToInt32(&callee);
            if (Function_IsCallable(&callee)) m = Method_ForFunctionId(id);
            if (m == nullptr) VM_Error("attempting to call invalid function with script index %d", id);
            fromId = true;
        }
        if (m == nullptr) {
            if (k == VALUE_UNSET)
                Method_ThrowReferenceError("Invalid callv target");
            else
                VM_Error("Invalid callv target #2");
            return DropCall(sp, argc);
        }
    }
    const bool isScript = m->script != nullptr || m->compiled != nullptr;
    if (!isScript && m->builtin == nullptr && m->extensionIndex < 0) {
        VM_Error("Invalid callv target #1");
        return DropCall(sp, argc);
    }

    // Self and other by the receiver's kind; a pointer that names no live
    // object counts as any other kind.
    uint32_t rk = receiver.kind & KIND_MASK;
    CScriptObject* receiverObject = nullptr;
    if (rk == VALUE_PTR || rk == VALUE_OBJECT) {
        receiverObject = ReceiverObject(receiver);
        if (rk == VALUE_PTR && receiverObject == nullptr) rk = VALUE_UNDEFINED;
    }
    CScriptObject* const callerSelf = ctx->self;
    CScriptObject* const callerOther = ctx->other;
    CScriptObject* self = nullptr;
    CScriptObject* other = nullptr;
    if (isScript) {
        const bool methodOther = g_MethodOtherOption && !fromId;
        if (m->IsBound()) {
            self = m->boundSelf.obj;
            if (!methodOther) {
                other = callerOther;
            } else if (IsNumberLikeKind(rk)) {
                other = callerSelf;
            } else if (rk == VALUE_PTR || rk == VALUE_OBJECT) {
                other = receiverObject;
            } else if (rk == VALUE_REF) {
                CScriptObject* found = RefReceiverInstance(receiver);
                other = found != nullptr ? found : callerSelf;
            } else {
                other = callerOther;
            }
        } else {
            if (IsNumberLikeKind(rk)) {
                self = callerSelf;
            } else if (rk == VALUE_PTR || rk == VALUE_OBJECT) {
                self = receiverObject;
            } else if (rk == VALUE_REF) {
                CScriptObject* found = RefReceiverInstance(receiver);
                self = found != nullptr ? found : callerSelf;
            }
            other = methodOther ? callerSelf : callerOther;
        }
    } else if (m->IsBound()) {
        self = m->boundSelf.obj;
        other = callerSelf;
    } else if (IsNumberLikeKind(rk)) {
        self = callerSelf;
        other = callerSelf;
    } else if (rk == VALUE_PTR || rk == VALUE_OBJECT) {
        self = receiverObject;
        other = callerSelf;
    } else if (rk == VALUE_REF) {
        self = RefReceiverInstance(receiver);
        if (self == nullptr) VM_Error("Unable to get object for index %d\n", RefIndex(receiver));
        other = callerSelf;
    } else {
        self = callerSelf;
        other = callerOther;
    }

    // Callee and receiver leave the stack; the arguments stay in place.
    RValue_Free(&callee);
    RValue_Free(&receiver);
    sp += 32;

    if (m->script == nullptr || m->script->code == nullptr) return CallNativeMethod(m, argc, sp, ctx, self, other);

    CCode* const code = m->script->code;
    CScriptObject* locals = nullptr;
    if ((code->flags & CODEFLAG_NO_LOCALS) == 0) {
        const bool enclosed = (m->enclosingScope.kind & KIND_MASK) == VALUE_OBJECT && m->enclosingScope.obj != nullptr;
        locals = Locals_Create(code->localsCount >= 1 ? code->localsCount : (enclosed ? 1 : 0));
        if (locals != nullptr && enclosed) locals->SetEnclosingScope(m->enclosingScope.obj);
    }
    // A declared "length" beyond the arguments pads them with undefined.
    int32_t n = argc;
    if (const RValue* length = LengthSlotOf(m)) {
        const uint32_t lk = length->kind & KIND_MASK;
        const double want = lk == VALUE_REAL ? length->real : IsNumberLikeKind(lk) ? RValue_ToReal(length) : 0.0;
        if (want > argc && want > code->argumentCount && want < 0x10000) {
            const int32_t missing = static_cast<int32_t>(want) - argc;
            sp = VMStack_Reserve(sp, ctx, 16u * static_cast<uint32_t>(missing) + sizeof(VMFrame) + 16);
            memmove(sp - 16 * static_cast<size_t>(missing), sp, 16 * static_cast<size_t>(argc));
            sp -= 16 * static_cast<size_t>(missing);
            for (int32_t i = argc; i < argc + missing; ++i) VMStack_WriteUndefined(sp + 16 * static_cast<size_t>(i));
            n = argc + missing;
        }
    }
    const int32_t depth = ctx->callDepth;
    uint8_t* at;
    try {
        at = EnterScript(m->script, n, sp, ctx, locals);
    } catch (...) {
        // The call never started: the locals struct made for it goes.
        if (locals != nullptr && ctx->callDepth == depth) CScriptObject_ReleaseLocals(locals);
        throw;
    }
    if (ctx->callDepth > depth) {
        ctx->self = self;
        ctx->other = other;
        g_ArrayOwnerStamp = reinterpret_cast<int64_t>(self);
        if (locals != nullptr && (code->flags & CODEFLAG_KEEP_CALLER_LOCALS) == 0) ctx->localsBorrowed = 0;
    } else if (locals != nullptr) {
        CScriptObject_ReleaseLocals(locals);
    }
    return at;
}

} // namespace

QV_HANDLER(DoCallBuiltin)
{
    const int32_t id = VMStack_Read<int32_t>(operand);
    return CallBuiltinId(id, Instr_Immediate(word), sp, ctx, true, "DoCallBuiltin");
}

QV_HANDLER(DoCallScript)
{
    const int32_t id = VMStack_Read<int32_t>(operand);
    return Script_Call(ScriptOfId(id), Instr_Immediate(word), sp, ctx, nullptr);
}

QV_HANDLER(DoCall)
{
    const int32_t argc = Instr_Immediate(word);
    switch (Instr_Type1(word)) {
    case VMT_INT: {
        int32_t id = VMStack_Read<int32_t>(operand);
        if (id < FUNCTION_ID_SCRIPT_BASE) return CallBuiltinId(id, argc, sp, ctx, false, "DoCall");
        if (id > FUNCTION_ID_EXTENSION_BASE)
            return CallExtension(id - FUNCTION_ID_EXTENSION_BASE, argc, sp, ctx);
        int32_t n = argc;
        if (id == FUNCID_SCRIPT_ON_STACK) {
            // The script's function id sits on top, above the arguments; it
            // counts as one of them, so a count of 0 has no id to read.
            if (argc < 1) {
                VM_FatalError(ctx, "DoCall :: call of function id %d without the script id on the stack", id);
                return sp;
            }
            RValue top = VMStack_Read<RValue>(sp);
            BuiltinFunction* const saved = g_RunningBuiltin;
            id = Arg_GetInt32(1, &top, 0);
            g_RunningBuiltin = saved;
            RValue_Free(&top);
            sp += 16;
            --n;
        }
        return Script_Call(ScriptOfId(id), n, sp, ctx, nullptr);
    }
    case VMT_VARIABLE:
        return CallValue(argc, sp, ctx);
    default:
        VM_FatalError(ctx, "DoCall :: Execution Engine type error");
        return sp;
    }
}
