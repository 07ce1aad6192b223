/*
 * Makes, binds and calls the interpreter's method values. A script record, a numeric id or a
 * builtin becomes a CScriptMethod. Method_ForFunctionId shares one unbound method per id, while
 * Method_Make builds a separate one when there is a self to bind. Calls run through
 * Method_CallWithArgs, which picks a script body, a builtin, a compiled function or an extension
 * function in that order (Function_CallMethod enters a compiled function directly). It does not
 * look at the bound self, so its callers settle self and other first. The prototypes, the cache
 * and the length slot are shared state, built on first use and dropped by Method_Reset.
 */
#include "vm/Method.h"

#include <cstdio>
#include <cstring>

#include "Platform/CHashMap.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/MethodCall.h"
#include "vm/MethodPlainCall.h"
#include "vm/Property.h"
#include "vm/RValueConvert.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VMExec.h"
#include "Platform/Profiler.h"

int32_t g_Constructing = 0;
// Read by Function_CallMethod: when true, a bound method value sees the caller's self as its
// other; when false it gets the other that was passed in. Method_Call makes that swap without
// asking this flag.
bool g_MethodOtherOption = true;
// While this is null, Method_ThrowReferenceError reports through VM_Error instead.
void (*g_ThrowReferenceErrorHook)(const char* message) = nullptr;

namespace {

// The prototype the CScriptMethod constructor gives a new method. Method_FromBuiltin then replaces
// it with s_functionPrototype for its wrappers.
CScriptObject* s_methodPrototype = nullptr;
CScriptObject* s_functionPrototype = nullptr;

using MethodCache = CHashMap<int32_t, CScriptMethod*, CHashInt32Policy>;
// Keyed by the id exactly as it was asked for, before MethodForId masks it. The methods in it are
// shared by whoever asks for the same id, so they are meant to stay unbound: a self bound to one
// would show up in every later use of that id.
MethodCache* s_cache = nullptr;

inline int32_t LengthSlot() { return Method_LengthSlot(); }

// Copies the hooks as they are at this moment, so g_ObjectModelServices has to be filled in before
// objects are made through here.
void InstallDefaultCallbacks(CScriptObject* o)
{
    o->getOwnProperty = g_ObjectModelServices.getOwnProperty;
    o->deleteProperty = g_ObjectModelServices.deleteProperty;
    o->defineOwnProperty = g_ObjectModelServices.defineOwnProperty;
}

// Making either prototype makes the other as well. The "toString" wrapper is a CScriptMethod,
// whose constructor asks for the method prototype, and Method_FromBuiltin asks for the function
// prototype; whichever is still null is built in a nested call. The nesting ends because each
// holder is filled before its own wrapper is made.
CScriptObject* MakeMethodPrototype(CScriptObject** holder)
{
    CScriptObject* p = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_PROTOTYPE);
    // The holder is still null here, so the next request tries the allocation again.
    if (p == nullptr) return nullptr;
    // Published before "toString" is made: the wrapper's own prototype is
    // looked up while it is built.
    *holder = p;
    p->className = "[[Method]]";
    p->flags |= OBJFLAG_EXTENSIBLE;
    p->getOwnProperty = g_ObjectModelServices.getOwnProperty;
    GCRoots_Add(p);
    if (CScriptMethod* f = Method_FromBuiltin(Method_ToString, 0))
        p->AddObjectAt(Variable_GetOrAddSlot("toString"), f, 0);
    return p;
}

// Script index of a script record, -1 when it is not in the table.
int32_t ScriptIndexOf(const CScript* s)
{
    // Searched from the end: if a record stood in the table twice, the higher index would be the
    // answer.
    for (int32_t i = g_ScriptCount - 1; i >= 0; --i)
        if (g_ScriptTable[i] == s) return i;
    return -1;
}

// A script's static struct: the table's (Static_GetStruct) for a script in
// the table, else its code entry's.
CScriptObject* StaticStructOfScript(CScript* s, int32_t index)
{
    if (index >= 0) return Static_GetStruct(FUNCTION_ID_SCRIPT_BASE + index);
    // Asked for once and then remembered in the script record. Code_GetStaticStruct makes a struct
    // of its own for such a script, since it finds no table index for it either.
    if (s->staticStruct == nullptr && s->code != nullptr) s->staticStruct = Code_GetStaticStruct(s->code);
    return s->staticStruct;
}

// Builds a new unbound method for a script record, with no enclosing scope set. An index of -1
// means the script is not in the table, and the method then carries function id -1.
CScriptMethod* MethodForScript(CScript* s, int32_t index)
{
    auto* m = new CScriptMethod();
    m->className = "method";
    m->staticStruct = StaticStructOfScript(s, index);
    m->name = Script_GetName(index);
    m->functionId = index >= 0 ? FUNCTION_ID_SCRIPT_BASE + index : -1;
    // The code entry wins over the native function. A method made from a native function gets no
    // length slot, so DeclaredCount never pads its arguments.
    if (s->code != nullptr) {
        m->script = s;
        if ((s->code->flags & CODEFLAG_CONSTRUCTOR) != 0) m->flags |= OBJFLAG_CONSTRUCTOR;
        m->AddRealAt(LengthSlot(), s->code->argumentCount);
    } else if (s->native != nullptr) {
        m->compiled = s->native->impl;
    }
    return m;
}

CScriptMethod* MethodForBuiltin(int32_t id)
{
    BuiltinFunction* entry = Function_GetBuiltin(id);
    if (entry == nullptr) return nullptr;
    auto* m = new CScriptMethod();
    m->className = "method";
    m->builtin = entry->impl;
    m->name = entry->name;
    m->functionId = id;
    // A negative argument count in the builtin's entry is published as length 0.
    m->AddRealAt(LengthSlot(), entry->argCount > 0 ? entry->argCount : 0);
    return m;
}

// The method for a numeric id (steps of the method builtin), unbound and
// not cached; null when the id names nothing that can be called.
CScriptMethod* MethodForId(int32_t id)
{
    // Tested before the mask, which would turn -1 into 0xFFFFFF, a number like any other.
    if (id == -1) return nullptr;
    // The low 24 bits choose the function and the ranges are tried in order: builtins, scripts or
    // code indices, extensions. With bit 24 set the id can name a builtin and nothing else:
    // 0x1000005 masks to 5 and gives builtin 5, while a masked value past the builtin table ends
    // in null.
    const int32_t b = id & 0xFFFFFF;
    if (b < g_BuiltinFunctions.count) return MethodForBuiltin(b);
    if ((id & 0x1000000) != 0) return nullptr;
    CScript* s = nullptr;
    int32_t index = -1;
    if (b >= FUNCTION_ID_SCRIPT_BASE && b - FUNCTION_ID_SCRIPT_BASE < g_ScriptCount) {
        index = b - FUNCTION_ID_SCRIPT_BASE;
        s = g_ScriptTable[index];
    } else if (b < FUNCTION_ID_SCRIPT_BASE) {
        // Between the end of the builtin table and the script base, the number is a code index.
        // The script owning that code may be missing from the table, which gives index -1.
        s = Script_FromCodeIndex(b);
        index = s != nullptr ? ScriptIndexOf(s) : -1;
    }
    if (s != nullptr) return MethodForScript(s, index);
    // The comparison is strict, so extension indices made here start at 1.
    if (b > FUNCTION_ID_EXTENSION_BASE) {
        auto* m = new CScriptMethod();
        m->className = "method";
        m->extensionIndex = b - FUNCTION_ID_EXTENSION_BASE;
        m->functionId = b;
        return m;
    }
    return nullptr;
}

// Frees a "Locals" struct made for a call unless the code keeps it.
struct LocalsGuard {
    CScriptObject* locals;
    // If either of the two lowest bits is set, the locals outlive the call and the destructor
    // leaves them alone.
    uint32_t codeFlags;
    ~LocalsGuard()
    {
        if (locals != nullptr && (codeFlags & 3u) == 0) CScriptObject_ReleaseLocals(locals);
    }
};

// Names the object whose builtin or compiled function is running as the collector's write owner.
// Push and pop have to balance, so the pop sits in the destructor and an early return cannot skip
// it.
struct WriteOwnerScope {
    explicit WriteOwnerScope(CScriptObject* o) { GC_PushWriteOwner(o); }
    ~WriteOwnerScope() { GC_PopWriteOwner(); }
};

// Sets g_RunningBuiltin for one call and puts the former value back, so a builtin that calls
// another finds itself named again afterwards. A null entry leaves the outer builtin in place.
struct RunningBuiltinScope {
    BuiltinFunction* saved;
    explicit RunningBuiltinScope(BuiltinFunction* entry) : saved(g_RunningBuiltin)
    {
        if (entry != nullptr) g_RunningBuiltin = entry;
    }
    ~RunningBuiltinScope() { g_RunningBuiltin = saved; }
};

// Writes the bound self field by field; self must not be null, which the callers check. The
// barrier follows the store, and the change notice comes last so that anything remembered about
// the method under its old stamp no longer matches.
void BindSelf(CScriptMethod* m, CScriptObject* self)
{
    m->boundSelf.v64 = 0;
    m->boundSelf.obj = self;
    m->boundSelf.flags = 0;
    m->boundSelf.kind = VALUE_OBJECT;
    GC_WriteBarrier(m, self);
    Method_BoundSelfChanged(m);
}

} // namespace

// Binds in place, so everyone holding this method sees the new self. A null self does nothing: a
// method cannot be unbound this way.
void Method_Bind(CScriptMethod* method, CScriptObject* self)
{
    if (method != nullptr && self != nullptr) BindSelf(method, self);
}

// Copies what the method runs, its enclosing scope, static struct, name and ids. Of the source's
// flags only the constructor flag is taken, and of its own variables only the length. The source's
// bound self is not carried over: with a null self the copy is unbound.
CScriptMethod* Method_CopyBoundTo(const CScriptMethod* source, CScriptObject* self)
{
    auto* m = new CScriptMethod();
    m->className = source->className;
    m->flags |= source->flags & OBJFLAG_CONSTRUCTOR;
    m->script = source->script;
    m->builtin = source->builtin;
    m->compiled = source->compiled;
    // Anything but a real object is left out, and the copy keeps the unset scope its constructor
    // gave it.
    if ((source->enclosingScope.kind & KIND_MASK) == VALUE_OBJECT && source->enclosingScope.obj != nullptr) {
        m->enclosingScope = source->enclosingScope;
        GC_WriteBarrier(m, m->enclosingScope.obj);
    }
    m->staticStruct = source->staticStruct;
    if (m->staticStruct != nullptr) GC_WriteBarrier(m, m->staticStruct);
    m->hasInstance = source->hasInstance;
    m->name = source->name;
    m->extensionIndex = source->extensionIndex;
    m->functionId = source->functionId;
    // Without this copy DeclaredCount would find no length, and missing arguments would no longer
    // be padded with undefined.
    if (const RValue* length = source->FindOwnSlot(LengthSlot())) m->AddRealAt(LengthSlot(), RValue_ToReal(length));
    if (self != nullptr) BindSelf(m, self);
    return m;
}

namespace {

// The method a method_get_* builtin reads from args[0]; null when there is
// none (a kind outside the value kinds is reported as the callable test does).
CScriptMethod* MethodArg(int32_t argc, RValue* args)
{
    if (argc < 1) return nullptr;
    const uint32_t k = args[0].kind & KIND_MASK;
    // An object is handed to Method_FromValue, which decides whether it is a method; the ordinary
    // non-object kinds quietly give null.
    if (k != VALUE_OBJECT) {
        if (k != VALUE_REAL && k != VALUE_STRING && k != VALUE_UNDEFINED && k != VALUE_INT32 && k != VALUE_INT64 &&
            k != VALUE_NULL && k != VALUE_BOOL && k != VALUE_REF && k != VALUE_UNSET)
            VM_Error("unhandled type for JS_IsCallable %d", static_cast<int32_t>(k));
        return nullptr;
    }
    return Method_FromValue(&args[0]);
}

} // namespace

// A new stamp on the variable map tells holders of a MethodPlainCall that what they remembered is
// out of date. A method without a map needs none, because Prepare remembers nothing for a method
// that has no length slot.
void Method_BoundSelfChanged(CScriptMethod* method)
{
    if (method->variables != nullptr) method->variables->stamp = VariableSlot_NewStamp();
}

// -1 means not looked up yet. Method_Reset sets it back, so the slot is asked for again by name
// after a reset.
int32_t g_MethodLengthSlot = -1;

int32_t Method_LengthSlot()
{
    if (g_MethodLengthSlot < 0) g_MethodLengthSlot = Variable_GetOrAddSlot("length");
    return g_MethodLengthSlot;
}

// ---------------------------------------------------------------------------
// The record

CScriptMethod::CScriptMethod()
{
    // Both values are unset before Register(), so the object is never registered with scope or
    // self fields that look like references.
    RValue_SetUnset(&enclosingScope);
    RValue_SetUnset(&boundSelf);
    objectKind = OBJECT_KIND_METHOD;
    defaultKind = VALUE_UNSET;
    Register();
    // For the very first method this call builds the prototypes, which constructs further methods
    // inside this constructor. It can return null when the allocation fails, and the method then
    // has no prototype.
    prototype = MethodPrototype_Get();
    if (prototype != nullptr) GC_WriteBarrier(this, prototype);
}

CScriptMethod::~CScriptMethod()
{
    // Struct values are the collector's: nothing is counted.
    RValue_SetUnset(&enclosingScope);
    RValue_SetUnset(&boundSelf);
}

// The object deletes itself once the base has cleaned up, so the caller must not touch the pointer
// afterwards. ThreadFree follows the same order.
void CScriptMethod::Free(bool keepMap)
{
    CScriptObject::Free(keepMap);
    delete this;
}

void CScriptMethod::ThreadFree(bool keepMap, GCReleaseList* releaseList)
{
    CScriptObject::ThreadFree(keepMap, releaseList);
    delete this;
}

// Hands the collector the three references the base class does not know: enclosing scope, bound
// self and static struct. A new field that points to an object has to be added both here and in
// MarkChildren, or its object could be collected while the method still refers to it. When the
// base returns false, nothing is remembered.
bool CScriptMethod::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    if ((enclosingScope.kind & KIND_MASK) == VALUE_OBJECT && enclosingScope.obj != nullptr)
        GC_Remember(enclosingScope.obj, false);
    if (IsBound()) GC_Remember(boundSelf.obj, false);
    if (staticStruct != nullptr) GC_Remember(staticStruct, false);
    return true;
}

// Covers the same three references as Mark, but marks the objects directly instead of remembering
// them.
void CScriptMethod::MarkChildren(uint32_t* liveBits, int32_t bitCount)
{
    CScriptObject::MarkChildren(liveBits, bitCount);
    if ((enclosingScope.kind & KIND_MASK) == VALUE_OBJECT && enclosingScope.obj != nullptr)
        enclosingScope.obj->MarkSelf(liveBits, bitCount);
    if (IsBound()) boundSelf.obj->MarkSelf(liveBits, bitCount);
    if (staticStruct != nullptr) staticStruct->MarkSelf(liveBits, bitCount);
}

// Releases the old value first, so v must already hold a valid value; fresh storage has to be set
// to undefined or unset before it comes here.
void RValue_SetMethod(RValue* v, CScriptMethod* method)
{
    RValue_Free(v);
    v->v64 = 0;
    v->obj = method;
    v->flags = 1;
    v->kind = VALUE_OBJECT;
    GC_WriteBarrier(method);
}

// ---------------------------------------------------------------------------
// Prototypes and wrappers

CScriptObject* MethodPrototype_Get()
{
    return s_methodPrototype != nullptr ? s_methodPrototype : MakeMethodPrototype(&s_methodPrototype);
}

CScriptObject* FunctionPrototype_Get()
{
    return s_functionPrototype != nullptr ? s_functionPrototype : MakeMethodPrototype(&s_functionPrototype);
}

// Wraps a native function as a script-visible function object. Unlike the methods made by
// MethodForBuiltin, it gets the function prototype, the class name "Function", the default
// property callbacks and an instance test.
CScriptMethod* Method_FromBuiltin(BuiltinImpl impl, int32_t argCount)
{
    auto* m = new CScriptMethod();
    if (CScriptObject* p = FunctionPrototype_Get()) {
        m->prototype = p;
        GC_WriteBarrier(m, p);
    }
    m->flags |= OBJFLAG_EXTENSIBLE;
    m->className = "Function";
    InstallDefaultCallbacks(m);
    // The instance test: 1 when the object in the constructor's slot 0 is on the value's prototype
    // chain, 0 when it is not, 2 when slot 0 holds no object to compare with. The walk starts at
    // the value's prototype, so the value itself does not count.
    m->hasInstance = [](CScriptObject* constructor, const RValue* value) -> int32_t {
        if ((value->kind & KIND_MASK) != VALUE_OBJECT || value->obj == nullptr) return 0;
        const RValue* slot0 = constructor->FindOwnSlot(0);
        if (slot0 == nullptr || (slot0->kind & KIND_MASK) != VALUE_OBJECT || slot0->obj == nullptr) return 2;
        int32_t guard = 0;
        // The step limit ends the walk on a chain that loops back on itself; the answer is then 0.
        for (CScriptObject* p = value->obj->prototype; p != nullptr && guard < 100000; p = p->prototype, ++guard) {
            GC_WriteBarrier(value->obj, p);
            if (p == slot0->obj) return 1;
        }
        return 0;
    };
    m->builtin = impl;
    m->AddRealAt(LengthSlot(), argCount);
    return m;
}

// Gives the shared method for an id. Ids that differ only above the low 24 bits get separate
// entries: 5 and 0x1000005 can name the same builtin through two methods.
CScriptMethod* Method_ForFunctionId(int32_t id)
{
    if (s_cache == nullptr) s_cache = new MethodCache(nullptr, 8);
    if (CScriptMethod** hit = s_cache->FindValue(id)) return *hit;
    CScriptMethod* m = MethodForId(id);
    // A miss is not cached, so an id that names nothing yet can still succeed later.
    if (m == nullptr) return nullptr;
    s_cache->Insert(id, m);
    // Registered as a root because the cache may be the only holder of the method between calls.
    GCRoots_Add(m);
    return m;
}

// Turns a method value or an id into a method bound to self, or unbound when self is null. On
// false, out has not been touched. out may be the same value as function: function is read for the
// last time before out is overwritten.
bool Method_Make(RValue* out, CScriptObject* self, const RValue* function)
{
    if ((function->kind & KIND_MASK) == VALUE_OBJECT) {
        CScriptMethod* source = Method_FromValue(function);
        if (source == nullptr) return false;
        CScript* s = source->script;
        // A compiled method carries no script record, so it is looked up from its function. If
        // that finds nothing either, the value is treated like a builtin below.
        if (s == nullptr && source->compiled != nullptr) s = Script_FromFunction(source->compiled);
        if (s == nullptr) {
            // A builtin or extension method is the same whatever the context.
            if (out != function) {
                // The reference is taken before out is released. If out held the last other
                // reference to the same value, the opposite order could free it before it was
                // copied.
                RValue copy = *function;
                RValue_AddRef(&copy, function);
                RValue_Free(out);
                *out = copy;
            }
            return true;
        }
        // The new method is built from the script alone: the source's bound self, enclosing scope
        // and own variables are not carried over. Method_CopyBoundTo is the one that keeps the
        // scope.
        CScriptMethod* m = MethodForScript(s, ScriptIndexOf(s));
        if (self != nullptr) {
            BindSelf(m, self);
        }
        RValue_SetMethod(out, m);
        return true;
    }
    const int32_t id = RValue_ToInt32(function);
    CScriptMethod* m = nullptr;
    // Only the unbound case may use the shared method. With a self, a method is made for this
    // call, because binding the cached one would change it for everybody.
    if (self == nullptr) {
        m = Method_ForFunctionId(id);
    } else {
        m = MethodForId(id);
        if (m != nullptr) {
            BindSelf(m, self);
        }
    }
    if (m == nullptr) return false;
    RValue_SetMethod(out, m);
    return true;
}

// ---------------------------------------------------------------------------
// Calls

namespace {

// The arguments a script method runs with: its declared "length" pads
// missing ones with undefined.
inline int32_t DeclaredCount(const CScriptMethod* method, int32_t argc)
{
    // With length 3 and one argument the count is 3; with five arguments it stays 5, so extra
    // arguments are not cut. A length that is not a number counts as 0, and 0x10000 or more is
    // ignored. A fraction is cut: length 2.5 with two arguments passes the test but still gives 2.
    if (const RValue* length = LengthSlotOf(method)) {
        const uint32_t k = length->kind & KIND_MASK;
        const double want = k == VALUE_REAL ? length->real : (k == VALUE_INT32 || k == VALUE_INT64) ? RValue_ToReal(length) : 0;
        if (want > argc && want < 0x10000) return static_cast<int32_t>(want);
    }
    return argc;
}

// Most callbacks (a comparator, a predicate): the body runs on the caller's
// arguments with no struct made for it.
inline bool PlainScriptBody(const CScriptMethod* method, const CCode* code, int32_t argc, int32_t count)
{
    // count == argc means nothing has to be padded. The profiler is tested here because the short
    // path opens no ProfilerScope.
    return code->localsCount < 1 && (code->flags & CODEFLAG_ARGUMENTS) == 0 && count == argc &&
           (method->enclosingScope.kind & KIND_MASK) != VALUE_OBJECT && !g_ProfilerOn;
}

// A script method that needs a locals struct (locals of its own, an
// enclosing scope, the arguments object), padded arguments or the profiler.
__attribute__((noinline)) void CallScriptMethod(CScriptObject* self, CScriptObject* other, RValue* out,
                                                CScriptMethod* method, CCode* code, int32_t argc, RValue* args,
                                                int32_t count)
{
    const bool enclosed = (method->enclosingScope.kind & KIND_MASK) == VALUE_OBJECT &&
                          method->enclosingScope.obj != nullptr;
    const bool wantsArguments = (code->flags & CODEFLAG_ARGUMENTS) != 0;
    CScriptObject* locals = nullptr;
    if (code->localsCount >= 1 || enclosed || wantsArguments) {
        // At least one slot is requested even when the code has no locals, since slot 0 may have
        // to hold the arguments object.
        locals = Locals_Create(code->localsCount >= 1 ? code->localsCount : 1);
        if (locals != nullptr && enclosed) locals->SetEnclosingScope(method->enclosingScope.obj);
    }
    // Declared before the other guards and therefore destroyed last: the locals are released after
    // the profiler scope has closed and the padded array is gone.
    LocalsGuard guard{locals, code->flags};

    RValue padded[16];
    RValue* heap = nullptr;
    RValue* callArgs = args;
    // A call with 2 arguments to a method of length 4 copies 32 bytes and sets entries 2 and 3 to
    // undefined. The raw copy takes no references, so the values remain the caller's. Up to 16
    // entries fit on the stack; larger counts use the heap and are deleted by HeapGuard.
    if (count > argc) {
        RValue* to = count <= 16 ? padded : (heap = new RValue[static_cast<size_t>(count)]);
        if (argc > 0) memcpy(static_cast<void*>(to), args, 16 * static_cast<size_t>(argc));
        for (int32_t i = argc; i < count; ++i) RValue_SetUndefined(&to[i]);
        callArgs = to;
    }
    struct HeapGuard {
        RValue* p;
        ~HeapGuard() { delete[] p; }
    } heapGuard{heap};
    if (wantsArguments && locals != nullptr) {
        // The body (and bodies nested in it, through the enclosing-scope
        // chain) reaches the arguments object in slot 0 of its locals.
        RValue arguments;
        RValue_SetUndefined(&arguments);
        // Built from the padded list: a call with 1 argument to a method of length 3 passes a
        // count of 3 here.
        JS_CreateArguments(&arguments, method, count, callArgs);
        if ((arguments.kind & KIND_MASK) == VALUE_OBJECT && arguments.obj != nullptr)
            locals->AddObjectAt(0, arguments.obj, 0);
    }
    // Opened last, so the measured time leaves out the padding and the building of locals and
    // arguments.
    ProfilerScope profile(PROFILER_KIND_CODE, code->codeIndex);
    VM_Exec(code, self, other, out, locals, count, callArgs);
}

} // namespace

// The common end of the call paths. self and other are used as given, even for a bound method. The
// result is reset to undefined before anything runs, so it must not be one of the arguments.
// Returns 2 when a catch is pending after the call, else 0.
int32_t Method_CallWithArgs(CScriptObject* self, CScriptObject* other, RValue* result, CScriptMethod* method,
                            int32_t argc, RValue* args)
{
    if (argc < 0) argc = 0;
    // Stands in for a null result, so that the callee has somewhere to write; whatever it leaves
    // there is released at the end.
    RValue scratch;
    RValue_SetUndefined(&scratch);
    RValue* out = result != nullptr ? result : &scratch;
    RValue_Free(out);
    RValue_SetUndefined(out);

    if (method->script != nullptr && method->script->code != nullptr) {
        CCode* code = method->script->code;
        const int32_t count = DeclaredCount(method, argc);
        if (PlainScriptBody(method, code, argc, count))
            VM_Exec(code, self, other, out, nullptr, argc, args);
        else
            CallScriptMethod(self, other, out, method, code, argc, args, count);
    } else if (method->builtin != nullptr) {
        // The id is trusted only if its table entry still has this very implementation. Otherwise
        // entry is null and g_RunningBuiltin keeps its outer value.
        BuiltinFunction* entry = method->functionId >= 0 ? Function_GetBuiltin(method->functionId) : nullptr;
        if (entry != nullptr && entry->impl != method->builtin) entry = nullptr;
        WriteOwnerScope owner(self);
        RunningBuiltinScope running(entry);
        method->builtin(*out, reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other), argc, args);
    } else if (method->compiled != nullptr) {
        WriteOwnerScope owner(self);
        // Compiled functions take an array of pointers, not of values. The pointers lead into args
        // itself, so a write through one changes the caller's array. Sixteen fit on the stack.
        RValue* pointers[16];
        RValue** argv = argc <= 16 ? pointers : new RValue*[static_cast<size_t>(argc)];
        for (int32_t i = 0; i < argc; ++i) argv[i] = &args[i];
        struct ArgvGuard {
            RValue** p;
            RValue** local;
            ~ArgvGuard()
            {
                if (p != local) delete[] p;
            }
        } argvGuard{argv, pointers};
        method->compiled(reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other), out, argc, argv);
    } else if (method->extensionIndex >= 0) {
        if (!Function_CallExtension(reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other),
                                    method->extensionIndex, argc, args, out))
            VM_Error("extension function %d cannot be called: no extension functions are loaded",
                     method->extensionIndex);
    }
    if (out == &scratch) RValue_Free(&scratch);
    return g_PendingCatch.pending ? 2 : 0;
}

// The code entry when the body can go straight to VM_Exec with the caller's own arguments, else
// null. The answer holds for this argument count only: a method of length 2 qualifies with two
// arguments but not with one. The bound self is not considered, so the caller still has to choose
// self.
CCode* Method_PlainScriptCode(const CScriptMethod* method, int32_t argc)
{
    if (method->script == nullptr || method->script->code == nullptr || argc < 0) return nullptr;
    CCode* code = method->script->code;
    return PlainScriptBody(method, code, argc, DeclaredCount(method, argc)) ? code : nullptr;
}

// Remembers the answer of Method_PlainScriptCode for one method and one argument count. The record
// is emptied first, so each early return leaves an empty one.
void MethodPlainCall::Prepare(const CScriptMethod* m, int32_t count)
{
    *this = MethodPlainCall{};
    if (m == nullptr) return;
    CCode* const body = Method_PlainScriptCode(m, count);
    // The answer rests on the length slot's value: a method without one is
    // checked the general way on every call (a slot added later leaves the
    // map's stamp as it was).
    const RValue* const slot = LengthSlotOf(m);
    if (body == nullptr || slot == nullptr) return;
    method = m;
    code = body;
    script = m->script;
    map = m->variables;
    // The stamp is renewed when the bound self changes. The length slot's bits and kind are kept
    // beside it because the argument count was worked out from that value.
    stamp = map->stamp;
    length = slot;
    lengthBits = slot->v64;
    lengthKind = slot->kind;
    argc = count;
}

// Calls a method value. Returns 1, with the result untouched, when the value is not a method;
// otherwise the 0 or 2 of Method_CallWithArgs.
int32_t Method_Call(CScriptObject* self, CScriptObject* other, RValue* result, const RValue* method, int32_t argc,
                    RValue* args)
{
    CScriptMethod* m = Method_FromValue(method);
    if (m == nullptr) return 1;
    // For a bound method the caller's self moves to other, and the other that was passed in is
    // dropped.
    if (m->IsBound()) return Method_CallWithArgs(m->boundSelf.obj, self, result, m, argc, args);
    return Method_CallWithArgs(self, other, result, m, argc, args);
}

int32_t Method_CallOnSelf(CScriptObject* self, RValue* result, const RValue* method, int32_t argc, RValue* args)
{
    return Method_Call(self, self, result, method, argc, args);
}

// Calls a method value or anything that names a function by id. True says only that a call was
// made: the code for a pending catch is not passed on, so a caller who cares must look at
// g_PendingCatch. On false the result is untouched.
bool VM_CallValue(const RValue* callable, CScriptObject* self, CScriptObject* other, int32_t argc, RValue* args,
                  RValue* result)
{
    if (callable == nullptr) return false;
    if (Method_FromValue(callable) != nullptr) {
        Method_Call(self, other, result, callable, argc, args);
        return true;
    }
    if (!Function_IsCallable(callable)) return false;
    int32_t id;
    // A ref carries its index in the low 32 bits; converting the whole value as a number would
    // bring in the tag above them.
    if ((callable->kind & KIND_MASK) == VALUE_REF)
        id = static_cast<int32_t>(static_cast<uint32_t>(callable->v64));
    else
        id = RValue_ToInt32(callable);
    CScriptMethod* m = Method_ForFunctionId(id);
    if (m == nullptr) return false;
    Method_CallWithArgs(self, other, result, m, argc, args);
    return true;
}

// The entry for callers that hold their arguments as an array of pointers. Accepts a method value,
// a number or a script ref, and returns the result pointer it was given, also after an error.
RValue* Function_CallMethod(CScriptObject* self, CScriptObject* other, RValue* result, int32_t argc,
                            const RValue* callee, RValue** args)
{
    if (argc < 0) argc = 0;
    CScriptMethod* m = Method_FromValue(callee);
    const bool methodValue = m != nullptr;
    if (m == nullptr) {
        const uint32_t k = callee->kind & KIND_MASK;
        // The upper 32 bits of a ref are its tag and the lower 32 its index; refs with another tag
        // are not taken as functions.
        const bool scriptRef =
            k == VALUE_REF && static_cast<uint32_t>(static_cast<uint64_t>(callee->v64) >> 32) == REFTAG_SCRIPT;
        if (k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL || scriptRef) {
            const int32_t id = scriptRef ? static_cast<int32_t>(static_cast<uint32_t>(callee->v64)) : RValue_ToInt32(callee);
            if (Function_IsCallable(callee)) m = Method_ForFunctionId(id);
            if (m == nullptr) VM_Error("attempting to call invalid function with script index %d", id);
        }
        if (m == nullptr) {
            VM_Error("argument is not a method, unable to call");
            return result;
        }
    }
    RValue_Free(result);
    RValue_SetUndefined(result);
    if (m->IsBound()) {
        // other has to be set before the next line replaces self. A method reached through an id
        // keeps the other that was passed in, since methodValue is false for it.
        if (methodValue && g_MethodOtherOption) other = self;
        self = m->boundSelf.obj;
    }
    // The arguments already have the form a compiled function wants, so they are passed on
    // uncopied.
    if (m->compiled != nullptr && (m->script == nullptr || m->script->code == nullptr)) {
        m->compiled(reinterpret_cast<CInstance*>(self), reinterpret_cast<CInstance*>(other), result, argc, args);
        return result;
    }
    RValue inlineCopies[8];
    // Method_CallWithArgs wants the values side by side, so they are gathered here, up to 8 on the
    // stack. Each is a copy of its own, released by CopiesGuard after the call.
    RValue* copies = argc <= 8 ? inlineCopies : new RValue[static_cast<size_t>(argc)];
    for (int32_t i = 0; i < argc; ++i) {
        RValue_SetUndefined(&copies[i]);
        RValue_Copy(&copies[i], args[i]);
    }
    struct CopiesGuard {
        RValue* values;
        int32_t count;
        RValue* local;
        ~CopiesGuard()
        {
            for (int32_t i = 0; i < count; ++i) RValue_Free(&values[i]);
            if (values != local) delete[] values;
        }
    } guard{copies, argc, inlineCopies};
    Method_CallWithArgs(self, other, result, m, argc, copies);
    return result;
}

// An accessor object keeps its getter in slot 0 and its setter in slot 1. The getter runs with the
// object as both self and other, whatever self it may be bound to. Without a getter the property
// reads as undefined; a value that is not an accessor leaves out as it was.
void JS_CallGetter(CScriptObject* self, RValue* out, const RValue* accessor)
{
    if ((accessor->kind & KIND_MASK) != VALUE_OBJECT || accessor->obj == nullptr ||
        accessor->obj->objectKind != OBJECT_KIND_ACCESSOR)
        return;
    const RValue* getter = accessor->obj->FindOwnSlot(0);
    CScriptMethod* m = getter != nullptr && (getter->kind & KIND_MASK) != VALUE_UNSET &&
                               getter->obj != nullptr && getter->obj->objectKind == OBJECT_KIND_METHOD
                           ? static_cast<CScriptMethod*>(getter->obj)
                           : nullptr;
    if (m == nullptr) {
        RValue_Free(out);
        RValue_SetUndefined(out);
        return;
    }
    Method_CallWithArgs(self, self, out, m, 0, nullptr);
}

void JS_CallSetter(CScriptObject* self, const RValue* value, const RValue* accessor)
{
    if ((accessor->kind & KIND_MASK) != VALUE_OBJECT || accessor->obj == nullptr ||
        accessor->obj->objectKind != OBJECT_KIND_ACCESSOR)
        return;
    const RValue* setter = accessor->obj->FindOwnSlot(1);
    // A property without a setter ignores the write silently.
    if (setter == nullptr || (setter->kind & KIND_MASK) == VALUE_UNSET || setter->obj == nullptr ||
        setter->obj->objectKind != OBJECT_KIND_METHOD)
        return;
    // The setter gets a copy of the value record, which takes no reference, so replacing its
    // argument does not overwrite the caller's const value. What the setter returns is thrown
    // away.
    RValue arg = *value;
    RValue ignored;
    RValue_SetUndefined(&ignored);
    Method_CallWithArgs(self, self, &ignored, static_cast<CScriptMethod*>(setter->obj), 1, &arg);
    RValue_Free(&ignored);
}

// ---------------------------------------------------------------------------
// Structs

void Struct_Create(RValue* result)
{
    // The object is allocated before the old result is released; if that fails, the result becomes
    // undefined.
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    RValue_Free(result);
    if (o == nullptr) {
        RValue_SetUndefined(result);
        return;
    }
    if (CScriptObject* root = Struct_GetRootPrototype()) {
        o->prototype = root;
        GC_WriteBarrier(o, root);
    }
    o->flags |= OBJFLAG_EXTENSIBLE;
    o->className = "struct";
    InstallDefaultCallbacks(o);
    result->v64 = 0;
    result->obj = o;
    result->flags = 0;
    result->kind = VALUE_OBJECT;
    GC_WriteBarrier(o);
}

// Unlike Struct_Create, this makes the struct a collector root, so it stays alive without a script
// value pointing to it, and installs just the getOwnProperty callback. Returns null when the
// allocation fails.
CScriptObject* Script_CreateStaticStruct()
{
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o == nullptr) return nullptr;
    if (CScriptObject* root = Struct_GetRootPrototype()) {
        o->prototype = root;
        GC_WriteBarrier(o, root);
    }
    o->flags |= OBJFLAG_EXTENSIBLE;
    o->className = "[[Method]]";
    o->getOwnProperty = g_ObjectModelServices.getOwnProperty;
    GCRoots_Add(o);
    return o;
}

// Finds or makes the static struct of a code entry and remembers it there, so later calls return
// the same one. Code that belongs to no script in the table gets a struct of its own, with the
// code's name as class name if it has one.
CScriptObject* Code_GetStaticStruct(CCode* code)
{
    if (code == nullptr) return nullptr;
    if (code->staticStruct != nullptr) return code->staticStruct;
    // The body of a script shares the script's static struct.
    if (CScript* s = Script_FromCodeIndex(code->codeIndex); s != nullptr && s->code == code) {
        const int32_t index = ScriptIndexOf(s);
        if (index >= 0) {
            CScriptObject* st = Static_GetStruct(FUNCTION_ID_SCRIPT_BASE + index);
            // Tested again after Static_GetStruct: a struct stored in the code entry during that
            // call is kept.
            if (code->staticStruct == nullptr) code->staticStruct = st;
            return code->staticStruct;
        }
    }
    CScriptObject* st = Script_CreateStaticStruct();
    if (st == nullptr) return nullptr;
    if (code->name != nullptr) st->className = code->name;
    code->staticStruct = st;
    return st;
}

// ---------------------------------------------------------------------------
// Builtins of the method family

void Method_ToString(RValue& result, CInstance* self, CInstance*, int32_t, RValue*)
{
    // The method to describe arrives as self. Anything that is not a method, or has no name, gives
    // plain "function".
    auto* object = reinterpret_cast<CScriptObject*>(self);
    const char* name = object != nullptr && object->objectKind == OBJECT_KIND_METHOD
                           ? static_cast<CScriptMethod*>(object)->name
                           : nullptr;
    if (name == nullptr || name[0] == '\0') {
        RValue_SetString(&result, "function");
        return;
    }
    // "function " takes 9 characters and the terminator 1, so a name longer than 502 characters is
    // cut.
    char text[512];
    snprintf(text, sizeof text, "function %s", name);
    RValue_SetString(&result, text);
}

// The method builtin: args[0] is the context to bind and args[1] the function. A missing argument
// counts as undefined, and an undefined context gives an unbound method. A struct is bound as it
// is; any other context is read as an id.
void F_Method(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    RValue undefined;
    RValue_SetUndefined(&undefined);
    const RValue* context = argc > 0 ? &args[0] : &undefined;
    const RValue* function = argc > 1 ? &args[1] : &undefined;
    CScriptObject* bound = nullptr;
    const uint32_t k = context->kind & KIND_MASK;
    if (k == VALUE_OBJECT) {
        bound = context->obj;
    } else if (k != VALUE_UNDEFINED) {
        const int32_t id = RValue_ToInt32(context);
        // -1 is the calling self, -2 the calling other and -16 no binding. From VARIABLE_USER_BASE
        // up the id names one instance; a smaller id from 0 up, or -3, takes the first active
        // instance found. Another negative number such as -5 finds nothing and ends in the error.
        if (id == -1) {
            bound = reinterpret_cast<CScriptObject*>(self);
        } else if (id == -2) {
            bound = reinterpret_cast<CScriptObject*>(other);
        } else if (id == -16) {
            bound = nullptr;
        } else {
            if (id >= VARIABLE_USER_BASE) {
                bound = g_VariableInstanceServices.findInstance(id);
            } else if (id >= 0 || id == -3) {
                struct First {
                    static bool Visit(CScriptObject* o, void* user)
                    {
                        *static_cast<CScriptObject**>(user) = o;
                        // Returning false stops the walk, so the first instance visited is the one
                        // that gets bound.
                        return false;
                    }
                };
                g_VariableInstanceServices.forEachActive(id, First::Visit, &bound);
            }
            if (bound == nullptr) {
                VM_Error("Unable to find instance for id %d", id);
                return;
            }
        }
    }
    // When the function names nothing, Method_Make leaves the result as it was.
    Method_Make(&result, bound, function);
}

// Answers with a script ref found by searching the tables, not by reading functionId. A method
// that has neither a script nor a builtin, or is not found, gives a ref with index -1; an argument
// that is not a method leaves the result untouched.
void F_MethodGetIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CScriptMethod* m = MethodArg(argc, args);
    if (m == nullptr) return;
    int32_t index = -1;
    if (m->script != nullptr) {
        for (int32_t i = g_ScriptCount - 1; i >= 0; --i) {
            CScript* s = g_ScriptTable[i];
            // Matching on the code entry as well finds the script when the method holds a
            // different record for the same body. The search runs from the end, so the highest
            // matching index wins.
            if (s != nullptr && (s == m->script || (s->code != nullptr && s->code == m->script->code))) {
                index = FUNCTION_ID_SCRIPT_BASE + i;
                break;
            }
        }
    } else if (m->builtin != nullptr) {
        for (int32_t i = g_BuiltinFunctions.count - 1; i >= 0; --i) {
            if (g_BuiltinFunctions.entries[i].impl == m->builtin) {
                index = i;
                break;
            }
        }
    }
    RValue_Free(&result);
    RValue_SetRef(&result, REFTAG_SCRIPT, index);
}

// An instance is returned as a ref carrying its id, other bound objects as the object itself. For
// an unbound method, or an argument that is not a method, the result is left as it came.
void F_MethodGetSelf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CScriptMethod* m = MethodArg(argc, args);
    if (m == nullptr || !m->IsBound()) return;
    CScriptObject* bound = m->boundSelf.obj;
    RValue_Free(&result);
    if (bound->objectKind == OBJECT_KIND_INSTANCE) {
        // Stays -1 in the returned ref when the id cannot be read.
        int32_t id = -1;
        if (g_VariableInstanceServices.instanceObjectIndex != nullptr) {
            // The instance's id is what its ref carries; FindInstance answers
            // for ids, so the id is read back through the built-in "id".
            RValue idValue;
            RValue_SetUndefined(&idValue);
            const int32_t idSlot = Variable_BuiltIn_Find("id");
            if (idSlot >= 0 && Variable_GetValue(bound, idSlot, static_cast<int32_t>(0x80000000), &idValue, false))
                id = RValue_ToInt32(&idValue);
            RValue_Free(&idValue);
        }
        RValue_SetRef(&result, REFTAG_INSTANCE, id);
        return;
    }
    result.v64 = 0;
    result.obj = bound;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
    GC_WriteBarrier(bound);
}

// ---------------------------------------------------------------------------
// Services

void Method_ThrowReferenceError(const char* message)
{
    if (g_ThrowReferenceErrorHook != nullptr)
        g_ThrowReferenceErrorHook(message);
    else
        VM_Error("%s", message);
}

// Fills the hooks through which the argument reader, the object model and the variable code reach
// methods. Method_Reset does not clear them.
void Method_InstallServices()
{
    g_ArgReaderHooks.isCallable = Function_IsCallable;
    g_ArgReaderHooks.makeMethod = F_Method;
    g_ObjectModelServices.functionFromBuiltin = [](BuiltinImpl impl, int32_t argCount) -> CScriptObject* {
        return Method_FromBuiltin(impl, argCount);
    };
    // Reading a function by name hands out the shared unbound method from the cache; false means
    // the id names nothing callable, and the result is not written.
    g_VariableGlobalFunctionHook = [](int32_t id, RValue* result) -> bool {
        CScriptMethod* m = Method_ForFunctionId(id);
        if (m == nullptr) return false;
        RValue_SetMethod(result, m);
        return true;
    };
}

// Forgets the shared state, so that prototypes, cached methods and the length slot are made or
// looked up afresh on the next use. Method pointers taken from the cache earlier will not be the
// ones returned afterwards.
void Method_Reset()
{
    delete s_cache;
    s_cache = nullptr;
    s_methodPrototype = nullptr;
    s_functionPrototype = nullptr;
    g_MethodLengthSlot = -1;
    g_Constructing = 0;
}
