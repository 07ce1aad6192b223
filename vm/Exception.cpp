#include "vm/Exception.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "vm/CallStack.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/MethodCall.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/VMExec.h"
#include "vm/VMHandlers.h"
#include "vm/VMWith.h"
#include "vm/VariableAccess.h"

RValue g_ExceptionThrownValue = RValue_MakeUndefined();
bool g_ExceptionRethrow = false;
ExceptionRunnerHooks g_ExceptionRunnerHooks = {nullptr, nullptr};

namespace {

constexpr const char* kRuntimeErrorClass = "QBQVLException";
constexpr const char* kReportRule =
    "############################################################################################\n";
static_assert(sizeof("############################################################################################\n") ==
                  94,
              "the rule is 92 '#' and a line feed");

RValue s_unhandledHandler = RValue_MakeUndefined();
// Set while the unhandled handler runs: a failure inside it is final.
bool s_handlerRunning = false;

// A copy of `src` (reference added) replaces what `dest` held; safe when
// both are the same value.
void Assign(RValue* dest, const RValue* src)
{
    RValue copy = *src;
    RValue_AddRef(&copy, src);
    RValue_Free(dest);
    *dest = copy;
}

std::string ValueText(const RValue* v)
{
    char* start = nullptr;
    char* position = nullptr;
    size_t capacity = 0;
    RValue_ToString(&position, &start, &capacity, v);
    std::string text = start != nullptr ? start : "";
    MemoryManager::Free(start);
    return text;
}

bool IsRuntimeErrorStruct(const RValue* v)
{
    return RValue_GetKind(v) == VALUE_OBJECT && v->obj != nullptr && v->obj->className != nullptr &&
           strcmp(v->obj->className, kRuntimeErrorClass) == 0;
}

VMTryRecord* FrameTry(const VMFrame* frame)
{
    return VMStack_Read<VMTryRecord*>(reinterpret_cast<const uint8_t*>(frame) + offsetof(VMFrame, tryRecord));
}

// The frame whose try record decides a context: the newest frame (within
// the context's open calls) that has one; null when none has. Frames may
// sit at any 4-byte boundary, so they are read by copy.
const uint8_t* DecidingFrame(const VMExecContext* ctx)
{
    if (ctx->stack == nullptr) return nullptr;
    const uint8_t* const end = ctx->stack + ctx->stackSize;
    const uint8_t* at = reinterpret_cast<const uint8_t*>(ctx->frame);
    for (int32_t step = 0; at != nullptr; ++step) {
        VMFrame frame;
        memcpy(static_cast<void*>(&frame), at, sizeof frame);
        if (frame.tryRecord != nullptr) return at;
        if (step >= ctx->callDepth || frame.callerFrame < 0 || frame.callerFrame > ctx->stackSize) break;
        at = end - frame.callerFrame;
        if (VMStack_Read<uint32_t>(at) != VMFRAME_MARKER) break;
    }
    return nullptr;
}

const VMTryRecord* DecidingTry(const VMExecContext* ctx)
{
    const uint8_t* const at = DecidingFrame(ctx);
    return at != nullptr ? FrameTry(reinterpret_cast<const VMFrame*>(at)) : nullptr;
}

// A throw from inside an instruction (a builtin or a handler) that a try
// block catches: the instruction goes no further; the catching loop takes
// over from the stack as the instruction found it.
void LeaveForCatch()
{
    if (g_PendingCatch.pending && g_PendingCatch.target != nullptr) throw VMCatchUnwind{};
}

bool HasHandler(const VMTryRecord* t) { return t != nullptr && (t->catchTarget != -1 || t->finallyTarget != -1); }

// Nothing catches: a runtime-error struct leaves as the native exception,
// anything else is reported.
void NoHandler()
{
    g_PendingCatch.pending = false;
    g_PendingCatch.target = nullptr;
    if (IsRuntimeErrorStruct(&g_ExceptionThrownValue)) throw QBQVLException(g_ExceptionThrownValue);
    const std::string text = ValueText(&g_ExceptionThrownValue);
    const RValue* callstack = RValue_GetKind(&g_ExceptionThrownValue) == VALUE_OBJECT &&
                                      g_ExceptionThrownValue.obj != nullptr
                                  ? g_ExceptionThrownValue.obj->FindVariable("callstack")
                                  : nullptr;
    if (callstack != nullptr && RValue_GetKind(callstack) != VALUE_UNSET) {
        const std::string stack = ValueText(callstack);
        VM_Error("Unable to find a handler for exception %s\n%s\n", text.c_str(), stack.c_str());
    } else {
        VM_Error("Unable to find a handler for exception %s\n", text.c_str());
    }
}

// Releases a builtin's arguments in place: a throw never returns to the
// instruction that pushed them.
void ReleaseArgs(int32_t argc, RValue* args)
{
    for (int32_t i = 0; i < argc; ++i) RValue_Clear(&args[i]);
}

// The error channel's raise: the report becomes a "QBQVLException" struct
// thrown as the native exception.
void RaiseRuntimeError(const VMErrorReport& report)
{
    RValue v;
    RValue_SetUndefined(&v);
    QBQVLException_Create(&v, report.message, report.longMessage, report.script, report.line, report.stackLines,
                          report.stackLineCount);
    QBQVLException e(v);
    RValue_Free(&v);
    throw e;
}

bool ValidHandlerOffset(const VMExecContext* ctx, int32_t offset)
{
    return offset >= 0 && offset < ctx->length && (offset & 3) == 0 && ctx->offsetMap != nullptr &&
           ctx->offsetMap[offset / 4] >= 0;
}

// A function id that names a registered builtin or an existing script.
// Extension functions are not known to the engine yet.
bool FunctionIdExists(int32_t id)
{
    if (id >= 0 && id < g_BuiltinFunctions.count) return true;
    if (id >= FUNCTION_ID_SCRIPT_BASE && id < FUNCTION_ID_EXTENSION_BASE) return Script_Get(id) != nullptr;
    return false;
}

void ClearFlags(RValue* slot)
{
    if (slot != nullptr) slot->flags = 0;
}

void StructValue(RValue* v, CScriptObject* object)
{
    v->v64 = 0;
    v->obj = object;
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

} // namespace

// ---------------------------------------------------------------------------
// Set-up

void Exception_Install()
{
    g_VMThrowHandler = JS_SetThrownValue;
    VM_SetErrorThrowHook(RaiseRuntimeError, GC_IsMainThread);
    g_ThrowReferenceErrorHook = JS_ThrowReferenceError;
}

void Exception_Reset()
{
    RValue_Clear(&g_ExceptionThrownValue);
    g_ExceptionRethrow = false;
    RValue_Clear(&s_unhandledHandler);
    s_handlerRunning = false;
}

const RValue* Exception_GetUnhandledHandler() { return &s_unhandledHandler; }

// ---------------------------------------------------------------------------
// The throw

void JS_Throw()
{
    VMExecContext* const running = g_CurrentContext;
    VMExecContext* target = running;
    while (target != nullptr && !HasHandler(DecidingTry(target))) target = target->parent;
    if (target == nullptr) {
        // Frames stay as they are, so that a report still shows where the
        // throw happened; the loops pop them as the exception leaves.
        NoHandler();
        return;
    }

    // The frames above the catching one stay until the target's loop
    // resumes: the values they hold are released then, once the native code
    // in between has let go of them.
    const uint8_t* const frame = DecidingFrame(target);
    const VMTryRecord* t = FrameTry(reinterpret_cast<const VMFrame*>(frame));
    const int32_t at = t->catchTarget != -1 ? t->catchTarget : t->finallyTarget;
    uint8_t* const end = target->stack + target->stackSize;
    g_PendingCatch.frameFromEnd = static_cast<int32_t>(end - frame);
    g_PendingCatch.handlerOffset = at;

    Assign(&g_PendingCatch.value, &g_ExceptionThrownValue);
    g_PendingCatch.pending = true;
    g_PendingCatch.target = target;
    g_PendingCatch.stackPosition = end - t->stackPosition;
    g_PendingCatch.argCount = t->argCount;
    g_PendingCatch.args = reinterpret_cast<RValue*>(end - t->argsOffset);
    g_PendingCatch.writeOwnerDepth = t->writeOwnerDepth;
    // The resume cuts the stack back past any with-statement begun since the
    // try: their instance arrays would never be freed.
    With_ReleaseDiscarded(target, t->stackPosition);
}

void JS_SetThrownValue(const RValue* value)
{
    Assign(&g_ExceptionThrownValue, value);
    g_ExceptionRethrow = true;
    JS_Throw();
}

// ---------------------------------------------------------------------------
// Error structs

void QBQVLException_Create(RValue* out, const char* message, const char* longMessage, const char* script,
                           int32_t line, const char* const* stackLines, int32_t stackLineCount)
{
    RValue_Free(out);
    RValue_SetUndefined(out);
    CScriptObject* prototype = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_PROTOTYPE);
    CScriptObject* error = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (prototype == nullptr || error == nullptr) return;

    prototype->className = "[[QBQVLException]]";
    prototype->flags |= OBJFLAG_EXTENSIBLE;
    prototype->getOwnProperty = g_ObjectModelServices.getOwnProperty;
    const ObjectModelServices& s = g_ObjectModelServices;
    if (s.functionFromBuiltin != nullptr && s.structToString != nullptr) {
        if (CScriptObject* toString = s.functionFromBuiltin(s.structToString, 0))
            prototype->AddObject("toString", toString, RVFLAG_CONFIGURABLE | RVFLAG_WRITABLE);
    }

    Struct_InitPlain(error);
    error->className = kRuntimeErrorClass;
    error->prototype = prototype;
    GC_WriteBarrier(error, prototype);
    ClearFlags(error->AddString("message", message != nullptr ? message : ""));
    ClearFlags(error->AddString("longMessage", longMessage != nullptr ? longMessage : ""));
    ClearFlags(error->AddString("script", script != nullptr ? script : ""));
    ClearFlags(error->AddReal("line", line));

    // Every element is a text: a missing line reads as an empty one.
    const int32_t count = stackLines != nullptr && stackLineCount > 0 ? stackLineCount : 0;
    std::vector<const char*> texts(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) texts[i] = stackLines[i] != nullptr ? stackLines[i] : "";
    RValue lines;
    RValue_SetUndefined(&lines);
    RValue_CreateMixedArray(&lines, count, nullptr, texts.data());
    error->AddValue("stacktrace", &lines, 0);
    RValue_Free(&lines);

    StructValue(out, error);
}

void JS_CreateError(const char* name, RValue* out, const RValue* message)
{
    RValue_Free(out);
    RValue_SetUndefined(out);
    const std::string text = message != nullptr ? Arg_GetString(1, const_cast<RValue*>(message), 0) : "";

    RValue errorValue;
    RValue_SetUndefined(&errorValue);
    Struct_Create(&errorValue);
    if (RValue_GetKind(&errorValue) != VALUE_OBJECT || errorValue.obj == nullptr) return;
    CScriptObject* error = errorValue.obj;
    error->prototype = nullptr;
    error->flags |= OBJFLAG_EXTENSIBLE;
    error->className = "Error";
    ClearFlags(error->AddString("message", text.c_str()));
    ClearFlags(error->AddString("name", name != nullptr ? name : ""));
    char* callstack = VM_GetCallStackText();
    ClearFlags(error->AddString("callstack", callstack != nullptr ? callstack : ""));
    QV_FREE(callstack);

    RValue constructorValue;
    RValue_SetUndefined(&constructorValue);
    Struct_Create(&constructorValue);
    if (RValue_GetKind(&constructorValue) == VALUE_OBJECT && constructorValue.obj != nullptr) {
        constructorValue.obj->AddObject("constructor", error, RVFLAG_CONFIGURABLE | RVFLAG_WRITABLE);
        error->AddObjectAt(0, constructorValue.obj, RVFLAG_CONFIGURABLE | RVFLAG_WRITABLE);
    }
    *out = errorValue;
}

void JS_ThrowReferenceError(const char* message)
{
    RValue text;
    RValue_InitString(&text, message != nullptr ? message : "");
    RValue error;
    RValue_SetUndefined(&error);
    JS_CreateError("ReferenceError", &error, &text);
    RValue_Free(&text);
    Assign(&g_ExceptionThrownValue, &error);
    RValue_Free(&error);
    g_ExceptionRethrow = true;
    JS_Throw();
    LeaveForCatch();
}

// ---------------------------------------------------------------------------
// Builtins

void F_TryHook(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    VMExecContext* const ctx = g_CurrentContext;
    if (ctx == nullptr || ctx->frame == nullptr || ctx->stack == nullptr) return;
    // Only a call from bytecode has a stack position to come back to.
    // Only the call instruction of the hook itself: the code check made its
    // constant handler offsets into paths of the code.
    if (ctx->currentInstruction < 0 || ctx->currentInstruction + 8 > ctx->length) return;
    uint32_t word;
    int32_t id;
    memcpy(&word, ctx->bytecode + ctx->currentInstruction, 4);
    memcpy(&id, ctx->bytecode + ctx->currentInstruction + 4, 4);
    if (Instr_HandlerIndex(word) != VMH_CALL || Instr_Type1(word) != VMT_INT || !Instr_HasOperand(word)) return;
    const BuiltinFunction* entry = Function_GetBuiltin(id);
    if (entry == nullptr || entry->impl != F_TryHook) return;
    uint8_t* const sp = g_VMBuiltinCallSP;
    uint8_t* const argBase = reinterpret_cast<uint8_t*>(args);
    if (sp == nullptr || (argBase != sp && argBase + 4 != sp)) return;
    uint8_t* const end = ctx->stack + ctx->stackSize;
    uint8_t* const after = sp + 16 * static_cast<size_t>(argc > 0 ? argc : 0);
    if (sp < ctx->stack || after > end) return;

    int32_t targets[2];
    for (int32_t i = 0; i < 2; ++i) {
        targets[i] = i < argc ? Arg_GetInt32(argc, args, i) : -1;
        if (targets[i] < 0) {
            targets[i] = -1;
        } else if (!ValidHandlerOffset(ctx, targets[i])) {
            // Resuming there would run the middle of an instruction or
            // leave the code.
            VM_Error("@@try_hook@@ :: handler offset %d is not an instruction of %s", targets[i],
                     ctx->name != nullptr ? ctx->name : "<code>");
            return;
        }
    }

    VMTryRecord* t = static_cast<VMTryRecord*>(QV_ALLOC(sizeof(VMTryRecord)));
    if (t == nullptr) return;
    uint8_t* const field = reinterpret_cast<uint8_t*>(ctx->frame) + offsetof(VMFrame, tryRecord);
    const int32_t owners = GC_WriteOwnerDepth();
    t->next = VMStack_Read<VMTryRecord*>(field);
    t->self = ctx->self;
    t->other = ctx->other;
    t->stackPosition = static_cast<int32_t>(end - after);
    t->catchTarget = targets[0];
    t->finallyTarget = targets[1];
    t->argCount = ctx->argCount;
    t->argsOffset = static_cast<int32_t>(end - reinterpret_cast<uint8_t*>(ctx->args));
    // The call of this hook pushed an owner of its own.
    t->writeOwnerDepth = owners > 0 ? owners - 1 : 0;
    VMStack_Write<VMTryRecord*>(field, t);
}

void F_TryUnhook(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    VMExecContext* const ctx = g_CurrentContext;
    if (ctx == nullptr || ctx->frame == nullptr) return;
    uint8_t* const field = reinterpret_cast<uint8_t*>(ctx->frame) + offsetof(VMFrame, tryRecord);
    VMTryRecord* t = VMStack_Read<VMTryRecord*>(field);
    if (t == nullptr) return;
    VMStack_Write<VMTryRecord*>(field, t->next);
    ctx->self = t->self;
    ctx->other = t->other;
    MemoryManager::Free(t);
}

void F_Throw(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue undefined = RValue_MakeUndefined();
    Assign(&g_ExceptionThrownValue, argc > 0 ? &args[0] : &undefined);
    ReleaseArgs(argc, args);
    g_ExceptionRethrow = true;
    JS_Throw();
    LeaveForCatch();
}

void F_FinishCatch(RValue&, CInstance*, CInstance*, int32_t, RValue*)
{
    g_ExceptionRethrow = false;
    g_PendingCatch.target = nullptr;
}

void F_FinishFinally(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (!g_ExceptionRethrow) return;
    ReleaseArgs(argc, args);
    JS_Throw();
    LeaveForCatch();
    Assign(&result, &g_ExceptionThrownValue);
}

void F_ExceptionUnhandledHandler(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue undefined = RValue_MakeUndefined();
    const RValue* value = argc > 0 ? &args[0] : &undefined;
    RValue handler;
    RValue_SetUndefined(&handler);
    switch (RValue_GetKind(value)) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_BOOL:
    case VALUE_REF: {
        const int32_t id = RValue_GetKind(value) == VALUE_REF ? static_cast<int32_t>(static_cast<uint32_t>(value->v64))
                                                               : RValue_ToInt32(value);
        RValue idValue = RValue_MakeReal(id);
        if (!FunctionIdExists(id) || !Method_Make(&handler, nullptr, &idValue)) {
            VM_Error("attempting to call invalid function with script index %d", id);
            return;
        }
        break;
    }
    case VALUE_UNDEFINED:
        break;
    default:
        if (!Function_IsCallable(value)) {
            VM_Error("argument needs to be callable");
            return;
        }
        Assign(&handler, value);
        break;
    }
    // The replaced handler stays in the root set: the method made for a
    // function id is shared through the method cache, which relies on that
    // root, so taking it out could free a method the cache still hands out.
    if (RValue_GetKind(&handler) == VALUE_OBJECT && handler.obj != nullptr) GCRoots_Add(handler.obj);
    RValue_Free(&result);
    result = s_unhandledHandler; // the previous handler's reference moves to the result
    s_unhandledHandler = handler;
}

// ---------------------------------------------------------------------------
// Unhandled exceptions

char* Exception_FormatUnhandledReport(const RValue* value)
{
    std::string report;
    if (IsRuntimeErrorStruct(value)) {
        CScriptObject* error = value->obj;
        report += kReportRule;
        if (const RValue* longMessage = error->FindVariable("longMessage")) report += ValueText(longMessage);
        report += kReportRule;
        const RValue* stack = error->FindVariable("stacktrace");
        if (stack != nullptr && RValue_GetKind(stack) == VALUE_ARRAY && stack->arr != nullptr) {
            for (int32_t i = 0; i < stack->arr->length; ++i) {
                report += ValueText(&stack->arr->elements[i]);
                report += '\n';
            }
        }
    } else {
        report = ValueText(value);
        report += '\n';
    }
    char* text = static_cast<char*>(QV_ALLOC_NOCLEAR(report.size() + 1));
    if (text != nullptr) memcpy(text, report.c_str(), report.size() + 1);
    return text;
}

void VM_HandleUnhandledException(const QBQVLException& exception)
{
    int32_t exitCode = 1;
    RValue failure = exception.value;
    RValue_AddRef(&failure, &exception.value);

    bool handled = false;
    const bool callable = Method_FromValue(&s_unhandledHandler) != nullptr || Function_IsCallable(&s_unhandledHandler);
    if (callable && !s_handlerRunning) {
        s_handlerRunning = true;
        RValue result = RValue_MakeReal(1.0);
        RValue argument = failure;
        RValue_AddRef(&argument, &failure);
        CScriptObject* const global = g_GlobalObject;
        try {
            VM_CallValue(&s_unhandledHandler, global, global, 1, &argument, &result);
            g_ErrorsSuppressed = true;
            exitCode = RValue_ToInt32(&result);
            handled = true;
        } catch (const QBQVLException& second) {
            // The handler failed in turn: that failure is the one reported.
            Assign(&failure, &second.value);
        } catch (const VMCatchUnwind&) {
            // A throw inside the handler found a try block that no longer
            // runs; treat it as handled by the script.
            g_PendingCatch.pending = false;
            handled = true;
        }
        RValue_Free(&argument);
        RValue_Free(&result);
    }
    if (!handled) {
        if (char* report = Exception_FormatUnhandledReport(&failure)) {
            Error_Show(report, true);
            QV_FREE(report);
        }
    }
    RValue_Free(&failure);

    if (g_ExceptionRunnerHooks.setExitCode != nullptr) g_ExceptionRunnerHooks.setExitCode(exitCode);
    if (g_ExceptionRunnerHooks.shutdown != nullptr) {
        try {
            g_ExceptionRunnerHooks.shutdown();
        } catch (const QBQVLException&) {
        } catch (const VMCatchUnwind&) {
        }
    }
    fflush(nullptr);
    std::exit(exitCode);
}
