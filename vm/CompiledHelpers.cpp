// VM support builtins that compiled code calls for objects, scopes, `new`,
// `typeof`, `delete`, `instanceof` and exceptions. Their ids are fixed by
// the order of registration in InitVMHelperFunctions.
#include <cstring>

#include "Platform/OutputChannel.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Variable.h"
#include "vm/VariableAccess.h"
#include "vm/VMExec.h"

namespace {

inline CScriptObject* Obj(CInstance* p) { return reinterpret_cast<CScriptObject*>(p); }

// Releases what result held before overwriting it, then builds the object value field by field. A
// null object is allowed and gives an object value with a null pointer; only a non-null object is
// reported to the collector.
inline void SetStructValue(RValue& result, CScriptObject* object)
{
    RValue_Free(&result);
    result.v64 = 0;
    result.obj = object;
    result.flags = 0;
    result.kind = VALUE_OBJECT;
    if (object != nullptr) GC_WriteBarrier(object);
}

inline const RValue* ArgOrUndefined(int32_t argc, const RValue* args, int32_t i, RValue* undefined)
{
    RValue_SetUndefined(undefined);
    return i < argc ? &args[i] : undefined;
}

// Keeps pushes and pops of the write owner paired on every return path, so the outer owner is back
// in place once a nested scope ends.
struct WriteOwnerScope {
    explicit WriteOwnerScope(CScriptObject* o) { GC_PushWriteOwner(o); }
    ~WriteOwnerScope() { GC_PopWriteOwner(); }
};

struct ConstructingScope {
    // Read by the member initialiser before the constructor body sets the flag to 1, so a nested
    // construction restores 1 and the outermost one restores whatever stood before.
    int32_t saved = g_Constructing;
    ConstructingScope() { g_Constructing = 1; }
    ~ConstructingScope() { g_Constructing = saved; }
};

// Copies of the arguments from `first` on, released when it goes.
struct ArgumentCopies {
    RValue inlineValues[8];
    // Points into the struct itself while the copies fit inline, so a memberwise copy of this
    // struct would refer to the wrong storage and release the values twice.
    RValue* values = inlineValues;
    int32_t count = 0;
    ArgumentCopies(int32_t argc, const RValue* args, int32_t first)
    {
        // With argc 3 and first 1 the count is 2 and the inline storage serves; with argc 10 it is
        // 9, which takes the heap. Too few arguments give 0 rather than a negative count.
        count = argc > first ? argc - first : 0;
        if (count > 8) values = new RValue[static_cast<size_t>(count)];
        for (int32_t i = 0; i < count; ++i) {
            RValue_SetUndefined(&values[i]);
            RValue_Copy(&values[i], &args[first + i]);
        }
    }
    ~ArgumentCopies()
    {
        for (int32_t i = 0; i < count; ++i) RValue_Free(&values[i]);
        if (values != inlineValues) delete[] values;
    }
};

CScriptObject* GlobalObject() { return g_GlobalObject != nullptr ? g_GlobalObject : Variable_Global_Init(); }

// The constructor value of `new`: argument 0 itself, or for a script id the
// global variable named after the script (made when missing). Null when the
// construction must fail.
const RValue* FindConstructor(const RValue* arg, RValue* scratch)
{
    const uint32_t k = arg->kind & KIND_MASK;
    if (k == VALUE_OBJECT) return arg;
    if (k == VALUE_UNSET) {
        Method_ThrowReferenceError("Trying to find a constructor which does not exist");
        return nullptr;
    }
    if (k != VALUE_REAL && k != VALUE_INT32 && k != VALUE_INT64 && k != VALUE_BOOL && k != VALUE_REF) return arg;
    // A ref keeps its id in the low 32 bits, so a v64 of 0x0000000500000007 gives 7; the other
    // number kinds go through the usual conversion.
    const int32_t id = k == VALUE_REF ? static_cast<int32_t>(static_cast<uint32_t>(arg->v64)) : RValue_ToInt32(arg);
    if (id < FUNCTION_ID_SCRIPT_BASE || Script_Get(id) == nullptr) return arg;
    CScriptObject* global = GlobalObject();
    if (global == nullptr) return arg;
    const char* name = Script_GetName(id);
    const int32_t slot = Variable_GetSlot(name);
    // A global slot that exists but holds an unset value counts as missing, so the code below
    // makes the method value and stores it.
    if (slot >= 0) {
        if (const RValue* held = global->FindOwnSlot(slot); held != nullptr && (held->kind & KIND_MASK) != VALUE_UNSET)
            return held;
    }
    RValue fid;
    RValue_SetReal(&fid, id);
    RValue_SetUndefined(scratch);
    if (!Method_Make(scratch, nullptr, &fid)) return arg;
    WriteOwnerScope owner(global);
    global->AddValue(name, scratch, 0);
    return scratch;
}

// ---------------------------------------------------------------------------
// The builtins

void F_NewQVLObject(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    Struct_Create(&result);
    if (argc < 1 || (result.kind & KIND_MASK) != VALUE_OBJECT) return;
    CScriptObject* const object = result.obj;
    RValue scratch;
    RValue_SetUndefined(&scratch);
    const RValue* ctor = FindConstructor(&args[0], &scratch);
    CScriptMethod* m = Method_FromValue(ctor);
    if (m == nullptr) {
        VM_Error("Trying to construct something that isn't a function");
        return;
    }
    if ((m->flags & OBJFLAG_CONSTRUCTOR) == 0) VM_Error("target function for 'new' must be a constructor");
    // Linked before the constructor runs, so lookups in its body can already reach the static
    // struct. It may be null, which leaves the object without a prototype and needs no barrier.
    object->prototype = m->staticStruct;
    if (m->staticStruct != nullptr) GC_WriteBarrier(object, m->staticStruct);
    WriteOwnerScope owner(object);
    // A bound method brings its own object as other; otherwise other is the self of the code that
    // ran `new`.
    CScriptObject* const other = m->IsBound() ? m->boundSelf.obj : Obj(self);
    if (m->script != nullptr && m->name != nullptr) {
        object->className = m->name;
        if (m->staticStruct != nullptr) m->staticStruct->className = m->name;
    }
    ConstructingScope constructing;
    RValue ignored;
    RValue_SetUndefined(&ignored);
    if (m->compiled != nullptr) {
        // Compiled code takes an array of pointers to its arguments. Argument 0 is the
        // constructor, so argc 4 gives n 3 and argv[0] points at args[1]; up to 16 pointers fit on
        // the stack.
        const int32_t n = argc - 1;
        RValue* pointers[16];
        RValue** argv = n <= 16 ? pointers : new RValue*[static_cast<size_t>(n)];
        for (int32_t i = 0; i < n; ++i) argv[i] = &args[i + 1];
        // The pointers lead straight into args, so a constructor that assigns to a parameter can
        // change the caller's values; the other branch works on copies.
        m->compiled(reinterpret_cast<CInstance*>(object), reinterpret_cast<CInstance*>(other), &ignored, n, argv);
        if (argv != pointers) delete[] argv;
    } else {
        ArgumentCopies copies(argc, args, 1);
        Method_CallWithArgs(object, other, &ignored, m, copies.count, copies.values);
    }
    // Whatever the constructor returned is dropped, since the value of `new` is the struct already
    // in result.
    RValue_Free(&ignored);
}

void F_NewQVLArray(RValue& result, CInstance* self, CInstance*, int32_t argc, RValue* args)
{
    RefArray* a = RefArray_Create();
    RValue_Free(&result);
    result.v64 = 0;
    result.arr = a;
    result.flags = 0;
    result.kind = VALUE_ARRAY;
    if (a == nullptr) {
        RValue_SetUndefined(&result);
        return;
    }
    const int64_t savedStamp = g_ArrayOwnerStamp;
    // The stamp is zero only while the elements are stored; the previous value is put back so that
    // the calling code goes on under the stamp it had.
    g_ArrayOwnerStamp = 0;
    {
        WriteOwnerScope owner(Obj(self));
        // Runs from the last index down: three arguments are stored at 2, then 1, then 0, so the
        // first store already reaches the highest index and the later ones fall below it.
        for (int32_t i = argc - 1; i >= 0; --i) a->SetElement(&args[i], Obj(self), i);
    }
    g_ArrayOwnerStamp = savedStamp;
}

void F_This(RValue& result, CInstance* self, CInstance*, int32_t, RValue*) { SetStructValue(result, Obj(self)); }
void F_Other(RValue& result, CInstance*, CInstance* other, int32_t, RValue*) { SetStructValue(result, Obj(other)); }
void F_Global(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetStructValue(result, GlobalObject()); }
void F_GlobalScope(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    SetStructValue(result, GlobalObject());
}
// Differs from F_Null in that the kind is object with a null pointer. As the constructor in
// F_InstanceOf this value answers false, where the value of F_Null reports an error.
void F_NullObject(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { SetStructValue(result, nullptr); }

void F_Null(RValue& result, CInstance*, CInstance*, int32_t, RValue*)
{
    RValue_Free(&result);
    result.v64 = 0;
    result.flags = 0;
    result.kind = VALUE_NULL;
}

void F_Print(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The text is an argument of a fixed format, so a percent sign in it prints as it stands.
    g_DebugOutput.Output("%s", Arg_GetString(argc, args, 0));
}

void F_Fail(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    VM_Error("%s", Arg_GetString(argc, args, 0));
}

void F_TypeOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue undefined;
    const RValue* v = ArgOrUndefined(argc, args, 0, &undefined);
    const char* name;
    switch (v->kind & KIND_MASK) {
    case VALUE_REAL:
    case VALUE_INT32:
    case VALUE_INT64:
    case VALUE_REF:
        name = "number";
        break;
    case VALUE_STRING:
        name = "string";
        break;
    case VALUE_UNDEFINED:
    case VALUE_UNSET:
        name = "undefined";
        break;
    case VALUE_OBJECT:
        name = v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_METHOD ? "function" : "object";
        break;
    case VALUE_NULL:
        name = "object";
        break;
    case VALUE_BOOL:
        name = "boolean";
        break;
    default:
        // Kinds not listed above end here, arrays among them.
        name = "[[unknown]]";
        break;
    }
    RValue_SetString(&result, name);
}

// `new` of a builtin constructor: the builtin runs with the method as self.
void F_New(RValue& result, CInstance*, CInstance* other, int32_t argc, RValue* args)
{
    if (argc < 1) {
        VM_Error("Trying to construct something which isn't an object");
        return;
    }
    const uint32_t k = args[0].kind & KIND_MASK;
    if (k == VALUE_UNSET) {
        Method_ThrowReferenceError("Trying to find a constructor which does not exist");
        return;
    }
    if (k != VALUE_OBJECT || args[0].obj == nullptr) {
        VM_Error("Trying to construct something which isn't an object");
        return;
    }
    CScriptMethod* m = Method_FromValue(&args[0]);
    if (m == nullptr) {
        VM_Error("Trying to construct something that isn't a function");
        return;
    }
    if (m->builtin == nullptr) {
        VM_Error("Trying to construct something that does not have a constructor");
        return;
    }
    WriteOwnerScope owner(m);
    // The builtin sees only the arguments after the method: argc 3 passes on 2. It is handed
    // result directly, so nothing is created for it beforehand.
    m->builtin(result, reinterpret_cast<CInstance*>(m), other, argc - 1, args + 1);
}

void F_Delete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc >= 1) RValue_Clear(&args[0]);
    RValue_Free(&result);
    RValue_SetUndefined(&result);
}

void F_InstanceOf(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue u0, u1;
    // The operands arrive right side first: argument 0 is the constructor, argument 1 the value
    // tested. If both are unset, the left side is the one reported.
    const RValue* ctor = ArgOrUndefined(argc, args, 0, &u0);
    const RValue* value = ArgOrUndefined(argc, args, 1, &u1);
    if ((value->kind & KIND_MASK) == VALUE_UNSET) {
        Method_ThrowReferenceError("lhs of instanceof does not exist");
        return;
    }
    if ((ctor->kind & KIND_MASK) == VALUE_UNSET) {
        Method_ThrowReferenceError("rhs of instanceof does not exist");
        return;
    }
    RValue_Free(&result);
    // False is stored before the remaining checks, so the paths that report an error or meet a
    // null constructor leave a proper answer behind.
    RValue_SetBool(&result, false);
    if ((ctor->kind & KIND_MASK) != VALUE_OBJECT) {
        VM_Error("Trying to look for instances of something which isn't an object");
        return;
    }
    if (ctor->obj == nullptr) return;
    CScriptMethod* m = Method_FromValue(ctor);
    if (m == nullptr) {
        VM_Error("Trying to find instances of something which isn't a function (2)");
        return;
    }
    if (m->hasInstance == nullptr) {
        VM_Error("Trying to find instances of something which isn't a function (1)");
        return;
    }
    // The method's own test answers 1 for yes and 2 when the value is not an object; any other
    // answer reads as false.
    const int32_t answer = m->hasInstance(m, value);
    if (answer == 2)
        VM_Error("Left-hand side of instanceof is not an object");
    else
        RValue_SetBool(&result, answer == 1);
}

// Resolves a number to a struct value: -1 is self, -2 is other, -3 or a number from 0 up to
// VARIABLE_USER_BASE asks for an active instance, and higher ones are looked up as instance ids.
// Anything unmatched, such as -4, gives an object value with a null pointer.
void F_GetInstance(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    const int32_t target = Arg_GetInt32(argc, args, 0);
    CScriptObject* found = nullptr;
    const VariableInstanceServices& s = g_VariableInstanceServices;
    if (target == -1) {
        found = Obj(self);
    } else if (target == -2) {
        found = Obj(other);
    } else if (target == -3 || (target >= 0 && target < VARIABLE_USER_BASE)) {
        s.forEachActive(target,
                        [](CScriptObject* o, void* user) {
                            *static_cast<CScriptObject**>(user) = o;
                            return false;
                        },
                        &found);
    } else if (target >= VARIABLE_USER_BASE) {
        CScriptObject* o = s.findInstance(target);
        if (o != nullptr &&
            (s.instanceFlags(o) & (INSTANCE_FLAG_DESTROYED | INSTANCE_FLAG_DEACTIVATED | INSTANCE_FLAG_NO_LOOP)) == 0)
            found = o;
    }
    SetStructValue(result, found);
}

void F_NewObject(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    Struct_Create(&result);
    if ((result.kind & KIND_MASK) != VALUE_OBJECT) return;
    CScriptObject* const object = result.obj;
    WriteOwnerScope owner(object);
    // Arguments come as pairs of name and value. Five arguments fill two members, and the unpaired
    // fifth is ignored.
    for (int32_t i = 0; i + 1 < argc; i += 2) {
        const char* name = Arg_GetString(argc, args, i);
        int32_t id = Variable_GetSlot(name);
        if (id < 0) id = Variable_GetOrAddSlot(name);
        RValue* slot = object->GetOrAddSlot(id);
        if (slot == nullptr) continue;
        RValue copy;
        RValue_SetUndefined(&copy);
        // The value is copied in full before the slot's old contents are released. With a repeated
        // name, as in a: 1, a: 2, the second pass meets the same slot, frees the 1 and leaves 2.
        RValue_Copy(&copy, &args[i + 1]);
        RValue_Free(slot);
        *slot = copy;
        // Set after the assignment, which overwrites the slot's flags with those of the copy.
        slot->flags = RVFLAG_ENUMERABLE | RVFLAG_CONFIGURABLE | RVFLAG_WRITABLE;
    }
}

void F_NewProperty(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CScriptObject* pair = CScriptObject_Alloc(2, VALUE_UNSET, OBJECT_KIND_ACCESSOR);
    if (pair == nullptr) return;
    auto store = [&](int32_t slotId, int32_t argIndex) {
        RValue* slot = pair->GetOrAddSlot(slotId);
        if (slot == nullptr) return;
        // A missing or non-object argument becomes a null pointer, yet the slot still gets the
        // accessor kind, which tells an absent half from an unset slot.
        CScriptObject* o = argIndex < argc && (args[argIndex].kind & KIND_MASK) == VALUE_OBJECT ? args[argIndex].obj
                                                                                              : nullptr;
        slot->v64 = 0;
        slot->obj = o;
        slot->flags = 0;
        slot->kind = VALUE_ACCESSOR;
        if (o != nullptr) GC_WriteBarrier(pair, o);
    };
    // The order is crossed: slot 0 takes argument 1 and slot 1 takes argument 0.
    store(0, 1);
    store(1, 0);
    SetStructValue(result, pair);
}

void F_CopyStatic(RValue&, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    CCode* code = g_CurrentContext != nullptr ? g_CurrentContext->code : nullptr;
    if (code == nullptr) return;
    CScriptObject* st = Code_GetStaticStruct(code);
    if (st == nullptr) return;
    int32_t parent = Arg_GetInt32(argc, args, 0);
    // The parent may come as a function id or as a table index. Values above 99999 are taken as
    // ids and brought down to an index, so FUNCTION_ID_SCRIPT_BASE + 12 becomes 12, while a plain
    // 12 stays.
    if (parent > 99999) parent -= FUNCTION_ID_SCRIPT_BASE;
    CScript* s = parent >= 0 && parent < g_ScriptCount ? g_ScriptTable[parent] : nullptr;
    // The parent's static struct is only read here, not created, so it must exist by now;
    // otherwise the prototype of the running code's struct keeps its old value.
    if (s == nullptr || s->code == nullptr || s->code->staticStruct == nullptr) return;
    st->prototype = s->code->staticStruct;
    GC_WriteBarrier(st, st->prototype);
}

void F_SetStatic(RValue&, CInstance* self, CInstance*, int32_t, RValue*)
{
    CScriptObject* object = Obj(self);
    if (object == nullptr) return;
    CCode* code = g_CurrentContext != nullptr ? g_CurrentContext->code : nullptr;
    object->prototype = code != nullptr ? code->staticStruct : nullptr;
}

} // namespace

void InitVMHelperFunctions()
{
    // Compiled code's helpers need method values everywhere else too.
    Method_InstallServices();
    // Ids follow the order of these calls, so an entry inserted in the middle would shift the ids
    // of those after it.
    Function_Add("@@NewQVLObject@@", F_NewQVLObject, 0);
    Function_Add("@@NewQVLArray@@", F_NewQVLArray, 0);
    Function_Add("@@This@@", F_This, 0);
    Function_Add("@@Global@@", F_Global, 0);
    Function_Add("@@try_hook@@", F_TryHook, 2);
    Function_Add("@@try_unhook@@", F_TryUnhook, 0);
    Function_Add("@@throw@@", F_Throw, 1);
    Function_Add("@@finish_catch@@", F_FinishCatch, 0);
    Function_Add("@@finish_finally@@", F_FinishFinally, 0);
    Function_Add("$PRINT", F_Print, 1);
    Function_Add("$FAIL", F_Fail, 1);
    Function_Add("$ERROR", F_Fail, 1);
    Function_Add("ERROR", F_Fail, 1);
    Function_Add("testFailed", F_Fail, 1);
    Function_Add("@@typeof@@", F_TypeOf, 1);
    Function_Add("@@new@@", F_New, 1);
    Function_Add("@@delete@@", F_Delete, 1);
    Function_Add("exception_unhandled_handler", F_ExceptionUnhandledHandler, 1);
    Function_Add("@@instanceof@@", F_InstanceOf, 2);
    Function_Add("@@Null@@", F_Null, 0);
    Function_Add("@@NullObject@@", F_NullObject, 0);
    Function_Add("@@Other@@", F_Other, 0);
    Function_Add("@@GetInstance@@", F_GetInstance, 1);
    Function_Add("@@GlobalScope@@", F_GlobalScope, 0);
    Function_Add("@@NewObject@@", F_NewObject, 0);
    Function_Add("@@NewProperty@@", F_NewProperty, 0);
    Function_Add("@@CopyStatic@@", F_CopyStatic, 1);
    Function_Add("@@SetStatic@@", F_SetStatic, 1);
}
