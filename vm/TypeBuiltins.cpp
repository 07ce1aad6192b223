/*
 * Answers script questions about what a value is, calls a method with arguments taken from an
 * array, and makes and tests weak references. Each builtin reads its arguments from args, writes
 * its answer to the result value and reports misuse through VM_Error, after which it returns
 * without an answer. The type tests read through Arg, so a missing argument counts as undefined,
 * while the builtins that index args directly check argc first. The two registration functions at
 * the end enter the builtins in the registry under their script names.
 */
#include "vm/TypeBuiltins.h"

#include <cmath>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/MethodCall.h"
#include "vm/NeighbourServices.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Script.h"
#include "vm/ScriptObject.h"
#include "vm/VariableAccess.h"
#include "vm/VariableBuiltins.h"
#include "vm/WeakRef.h"

namespace {

// Stands in for arguments that were not passed, so the tests need no argc check of their own.
const RValue kUndefined = RValue_MakeUndefined();

const RValue* Arg(int32_t argc, const RValue* args, int32_t i) { return i < argc ? &args[i] : &kUndefined; }
// The whole kind word, bits outside KIND_MASK included. Tests built on it fail for a value that
// carries extra bits there, whereas Kind ignores them.
uint32_t KindWord(int32_t argc, const RValue* args) { return Arg(argc, args, 0)->kind; }
uint32_t Kind(int32_t argc, const RValue* args) { return Arg(argc, args, 0)->kind & KIND_MASK; }

// The old result is released before the text is read, so the text must not belong to that result.
void SetString(RValue& result, const char* text)
{
    RValue_Free(&result);
    RValue_InitString(&result, text);
    result.flags = 0;
}

// The argument as a number with runtime errors kept quiet.
double QuietReal(const RValue* v)
{
    // Both flags are saved and put back, so a failed conversion here leaves no trace for an outer
    // section that is itself suppressing errors.
    const bool suppressed = g_ErrorsSuppressed;
    const bool happened = g_ErrorWhileSuppressed;
    g_ErrorsSuppressed = true;
    const double d = RValue_ToReal(v);
    g_ErrorsSuppressed = suppressed;
    g_ErrorWhileSuppressed = happened;
    return d;
}

bool IsInstanceObject(const CScriptObject* o) { return o != nullptr && o->objectKind == OBJECT_KIND_INSTANCE; }

// Compares pointers from the last table entry down and gives -1 when the script is not in the
// table.
int32_t ScriptIndex(const CScript* s)
{
    for (int32_t i = g_ScriptCount - 1; i >= 0; --i)
        if (g_ScriptTable[i] == s) return i;
    return -1;
}

// Name of the script a constructor runs; null when none.
const char* ConstructorName(const RValue* f)
{
    if ((f->kind & KIND_MASK) == VALUE_OBJECT) {
        CScriptMethod* m = Method_FromValue(f);
        if (m == nullptr) return nullptr;
        CScript* s = m->script != nullptr ? m->script : (m->compiled != nullptr ? Script_FromFunction(m->compiled) : nullptr);
        if (s == nullptr) return nullptr;
        const int32_t index = ScriptIndex(s);
        return index >= 0 ? Script_GetName(index) : nullptr;
    }
    const int32_t id = RValue_ToInt32(f);
    if (id == -1) return nullptr;
    // The low 24 bits select the function and are tried against the builtin table first. With id
    // 0x1000005, b is 5 and names builtin 5 if the table has more than five entries; otherwise the
    // set bit 0x1000000 ends the search with null.
    const int32_t b = id & 0xFFFFFF;
    if (b < g_BuiltinFunctions.count) return g_BuiltinFunctions.entries[b].name;
    if ((id & 0x1000000) != 0) return nullptr;
    // Below the script base the number is a code index and must be mapped to its script first;
    // from the base upwards it is used as the script id itself.
    if (b < FUNCTION_ID_SCRIPT_BASE) {
        CScript* s = Script_FromCodeIndex(b);
        const int32_t index = s != nullptr ? ScriptIndex(s) : -1;
        return index >= 0 ? Script_GetName(index) : nullptr;
    }
    return Script_Get(b) != nullptr ? Script_GetName(b) : nullptr;
}

} // namespace

// ---------------------------------------------------------------------------
// Type tests

void F_IsBool(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, KindWord(argc, args) == VALUE_BOOL); }
void F_IsReal(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, KindWord(argc, args) == VALUE_REAL); }
void F_IsString(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, KindWord(argc, args) == VALUE_STRING); }
void F_IsArray(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, KindWord(argc, args) == VALUE_ARRAY); }
void F_IsUndefined(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, KindWord(argc, args) == VALUE_UNDEFINED); }
void F_IsInt32(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, KindWord(argc, args) == VALUE_INT32); }
void F_IsInt64(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, KindWord(argc, args) == VALUE_INT64); }
void F_IsPtr(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, KindWord(argc, args) == VALUE_PTR); }
void F_IsHandle(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args) { RValue_SetBool(&r, Kind(argc, args) == VALUE_REF); }

// Booleans and handles count as numeric, but pointers do not, and neither does a string that
// spells a number.
void F_IsNumeric(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const uint32_t k = Kind(argc, args);
    RValue_SetBool(&r, k == VALUE_REAL || k == VALUE_INT32 || k == VALUE_INT64 || k == VALUE_BOOL || k == VALUE_REF);
}

// True for every object that is not an instance, so methods, weak references and accessors pass as
// well as plain structs.
void F_IsStruct(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue* v = Arg(argc, args, 0);
    RValue_SetBool(&r, v->kind == VALUE_OBJECT && v->obj != nullptr && !IsInstanceObject(v->obj));
}

// Needs an actual method object; a bare function id is a number and answers false here.
void F_IsMethod(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue* v = Arg(argc, args, 0);
    RValue_SetBool(&r, v->kind == VALUE_OBJECT && v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_METHOD);
}

void F_IsCallable(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetBool(&r, Function_IsCallable(Arg(argc, args, 0)));
}

// A string is judged by whether it parses as a number, so "12" gives false and "abc" gives true.
// Arrays, undefined and objects answer true without a conversion, and the remaining kinds are
// converted quietly and tested.
void F_IsNaN(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue* v = Arg(argc, args, 0);
    bool nan;
    switch (v->kind) {
    case VALUE_STRING: {
        const char* text = RValue_StringText(v);
        double d;
        nan = text == nullptr || !String_ToReal(text, &d);
        break;
    }
    case VALUE_ARRAY: case VALUE_UNDEFINED: case VALUE_OBJECT:
        nan = true;
        break;
    default:
        nan = std::isnan(QuietReal(v));
        break;
    }
    RValue_SetBool(&r, nan);
}

void F_IsInfinity(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The quiet conversion keeps a value with no numeric form from raising a runtime error.
    RValue_SetBool(&r, std::isinf(QuietReal(Arg(argc, args, 0))));
}

void F_Typeof(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const RValue* v = Arg(argc, args, 0);
    // An unset value is an error rather than a type name, and the result is left untouched.
    if ((v->kind & KIND_MASK) == VALUE_UNSET) {
        VM_Error("typeof : argument is unset");
        return;
    }
    SetString(r, RValue_KindName(v));
}

void F_Instanceof(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc != 1) {
        VM_Error("too many arguments to instanceof");
        return;
    }
    // The result becomes undefined first, which is the answer for values that are not objects and
    // for object kinds the switch does not name.
    RValue_Free(&r);
    RValue_SetUndefined(&r);
    const RValue* v = &args[0];
    if ((v->kind & KIND_MASK) != VALUE_OBJECT || v->obj == nullptr) return;
    CScriptObject* o = v->obj;
    switch (o->objectKind) {
    case OBJECT_KIND_INSTANCE: SetString(r, "instance"); return;
    case OBJECT_KIND_ACCESSOR: SetString(r, "accessor"); return;
    case OBJECT_KIND_METHOD: SetString(r, "function"); return;
    case OBJECT_KIND_WEAKREF: SetString(r, "weakref"); return;
    case OBJECT_KIND_STRUCT: break;
    default: return;
    }
    // A struct takes its name from its prototype; one without a prototype uses its own class name.
    // When neither path gives a name, the global object is told apart by its address.
    const char* name = o->prototype != nullptr ? o->prototype->className : o->className;
    if (name == nullptr) {
        SetString(r, o == g_GlobalObject ? "global" : "<unknown>");
        return;
    }
    // Strips the script prefix so that scripts see the plain constructor name. Names beginning
    // with the 12 characters "___struct___" are reported simply as "struct".
    if (strncmp(name, SCRIPT_NAME_PREFIX, SCRIPT_NAME_PREFIX_LENGTH) == 0) name += SCRIPT_NAME_PREFIX_LENGTH;
    else if (strncmp(name, "___struct___", 12) == 0) name = "struct";
    SetString(r, name);
}

// Turns the second argument into a name and compares names, not identities. The result is false
// from the start, so an unknown constructor or a value that is not an object needs no further
// handling.
void F_IsInstanceof(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetBool(&r, false);
    const char* name = ConstructorName(Arg(argc, args, 1));
    if (name == nullptr) return;
    const RValue* v = Arg(argc, args, 0);
    if ((v->kind & KIND_MASK) != VALUE_OBJECT || v->obj == nullptr) return;
    CScriptObject* o = v->obj;
    bool answer = false;
    switch (o->objectKind) {
    case OBJECT_KIND_STRUCT:
        // Walks the whole prototype chain, so a struct also matches the constructors its own one
        // inherits from. The names are compared in full, without the prefix stripping that
        // instanceof does.
        for (CScriptObject* p = o->prototype; p != nullptr && !answer; p = p->prototype)
            answer = p->className != nullptr && strcmp(p->className, name) == 0;
        break;
    case OBJECT_KIND_INSTANCE: {
        // An instance is matched by the name of its object, although instanceof reports just
        // "instance" for it.
        const char* objectName = Object_GetName(g_VariableInstanceServices.instanceObjectIndex(o));
        answer = objectName != nullptr && strcmp(objectName, name) == 0;
        break;
    }
    case OBJECT_KIND_ACCESSOR: answer = strcmp(name, "accessor") == 0; break;
    case OBJECT_KIND_METHOD: answer = strcmp(name, "function") == 0; break;
    case OBJECT_KIND_WEAKREF: answer = strcmp(name, "weakref") == 0; break;
    default: break;
    }
    RValue_SetBool(&r, answer);
}

// ---------------------------------------------------------------------------
// method_call

void F_MethodCall(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (argc < 1) {
        VM_Error("method_call : wrong number of arguments");
        return;
    }
    RefArray* array = nullptr;
    int32_t length = 0;
    if (argc >= 2) {
        if ((args[1].kind & KIND_MASK) != VALUE_ARRAY) {
            VM_Error("method_call : argument 1 must be an array");
            return;
        }
        array = args[1].arr;
        // A null array has length 0, which brings the count down to 0 below, so its elements are
        // not touched.
        length = array != nullptr ? array->length : 0;
    }
    const int32_t offset = argc >= 3 ? RValue_ToInt32(&args[2]) : 0;
    int32_t count = argc >= 4 ? RValue_ToInt32(&args[3]) : length;
    int32_t start = offset;
    // A negative offset counts from the end: with 5 elements and offset -2, start is 3, and the
    // default count of 5 is then clipped to 2, passing elements 3 and 4.
    if (start < 0) {
        start = offset + length;
        if (start < 0) start = 0;
    }
    if (start > length) start = length;
    int32_t step = 1;
    // A negative count walks backwards from start. With 5 elements, offset 3 and count -2 pass
    // elements 3 and 2, while count -9 is cut to 4 and passes 3, 2, 1 and 0.
    if (count < 0) {
        count = count + start < 0 ? start + 1 : -count;
        // An offset at or past the end starts at the last element. With 5 elements, offset 5 and
        // count -6, the count is first 6 and start drops to 4, so the count must be cut again to
        // 5. For an empty array start becomes -1 and the count 0.
        if (start > length - 1) start = length - 1;
        step = -1;
        // Never more elements than lie between the start and index 0.
        if (count > start + 1) count = start + 1;
    } else if (count > length - start) {
        count = length - start;
    }
    if (count < 0) count = 0;
    // The callee gets copies: it may resize or free the array it came from,
    // and a compiled body receives the pointers as they are.
    RValue* copies = nullptr;
    RValue** pointers = nullptr;
    if (count > 0) {
        copies = static_cast<RValue*>(QV_ALLOC(sizeof(RValue) * static_cast<size_t>(count)));
        pointers = static_cast<RValue**>(QV_ALLOC(sizeof(RValue*) * static_cast<size_t>(count)));
        // If either block cannot be allocated, both are released and the method is not called,
        // leaving the result as it was.
        if (copies == nullptr || pointers == nullptr) {
            QV_FREE(copies);
            QV_FREE(pointers);
            return;
        }
        for (int32_t i = 0; i < count; ++i) {
            // Each slot is made a valid value before the copy, since the fresh memory holds none.
            RValue_SetUndefined(&copies[i]);
            RValue_Copy(&copies[i], &array->elements[start + i * step]);
            pointers[i] = &copies[i];
        }
    }
    // Released also when the call ends in a script exception.
    struct Release {
        RValue* copies;
        RValue** pointers;
        int32_t count;
        ~Release()
        {
            for (int32_t i = 0; i < count; ++i) RValue_Free(&copies[i]);
            QV_FREE(copies);
            QV_FREE(pointers);
        }
    } release{copies, pointers, count};
    RValue callee = args[0];
    // With no arguments to pass, count is 0 and pointers is null.
    Function_CallMethod(reinterpret_cast<CScriptObject*>(self), reinterpret_cast<CScriptObject*>(other), &r, count,
                        &callee, pointers);
}

// ---------------------------------------------------------------------------
// Weak references

void F_WeakRefCreate(RValue& r, CInstance* self, CInstance* other, int32_t argc, RValue* args)
{
    if (argc != 1) {
        VM_Error("incorrect number of arguments to weak_ref_create");
        return;
    }
    // The target is resolved before the result is touched, so a bad argument leaves the old result
    // in place.
    CScriptObject* target = Target_Resolve(&args[0], self, other);
    if (target == nullptr) {
        VM_Error("invalid argument passed to weak_ref_create");
        return;
    }
    CWeakRef* ref = WeakRef_Create(target);
    RValue_Free(&r);
    r.obj = ref;
    r.flags = 0;
    r.kind = VALUE_OBJECT;
}

// Three answers are possible: true while the target exists, false once the reference's target is
// null, and undefined when the argument is not a weak reference.
void F_WeakRefAlive(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc != 1) {
        VM_Error("incorrect number of arguments to weak_ref_alive");
        return;
    }
    RValue_Free(&r);
    RValue_SetUndefined(&r);
    if (CWeakRef* ref = WeakRef_FromValue(&args[0])) RValue_SetBool(&r, ref->target != nullptr);
}

void F_WeakRefAnyAlive(RValue& r, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    if (argc < 1 || argc > 3) {
        VM_Error("incorrect number of arguments to weak_ref_any_alive");
        return;
    }
    if ((args[0].kind & KIND_MASK) != VALUE_ARRAY) {
        VM_Error("first argument to weak_ref_any_alive is not an array");
        return;
    }
    RefArray* array = args[0].arr;
    if (array == nullptr || (array->length > 0 && array->elements == nullptr)) {
        VM_Error("array passed to weak_ref_any_alive is invalid");
        return;
    }
    // Held in 64 bits because the sum of a large offset and a large length would overflow 32.
    int64_t offset = argc >= 2 ? RValue_ToInt32(&args[1]) : 0;
    int64_t length = argc >= 3 ? RValue_ToInt32(&args[2]) : array->length;
    // Here a negative offset lies before the array and uses up part of the length, unlike in
    // method_call. Offset -2 with length 5 checks elements 0 to 2.
    if (offset < 0) {
        length += offset;
        offset = 0;
    }
    int64_t end = offset + length;
    if (end > array->length) end = array->length;
    RValue_Free(&r);
    RValue_SetUndefined(&r);
    // A range that holds no elements answers undefined, not false.
    if (offset >= array->length || end <= offset) return;
    RValue_SetBool(&r, false);
    // The scan does not stop at the first live reference, because a later element that is not a
    // weak reference still makes the answer undefined. A live reference sets just the number and
    // leaves the kind alone, so it cannot undo that: a dead and a live one give true, but a live
    // one followed by a 5 gives undefined.
    for (int64_t i = offset; i < end; ++i) {
        const RValue* e = &array->elements[i];
        CWeakRef* ref = WeakRef_FromValue(e);
        if (ref == nullptr) r.kind = VALUE_UNDEFINED;
        else if (ref->target != nullptr) r.real = 1.0;
    }
}

// ---------------------------------------------------------------------------

void TypeBuiltins_RegisterTypesAndMethods()
{
    Function_Add("is_bool", F_IsBool, 1);
    Function_Add("is_real", F_IsReal, 1);
    Function_Add("is_numeric", F_IsNumeric, 1);
    Function_Add("is_string", F_IsString, 1);
    Function_Add("is_array", F_IsArray, 1);
    Function_Add("is_undefined", F_IsUndefined, 1);
    Function_Add("is_int32", F_IsInt32, 1);
    Function_Add("is_int64", F_IsInt64, 1);
    Function_Add("is_ptr", F_IsPtr, 1);
    Function_Add("is_struct", F_IsStruct, 1);
    Function_Add("is_callable", F_IsCallable, 1);
    Function_Add("is_handle", F_IsHandle, 1);
    Function_Add("method", F_Method, 2);
    Function_Add("method_get_index", F_MethodGetIndex, 1);
    Function_Add("method_get_self", F_MethodGetSelf, 1);
    Function_Add("method_call", F_MethodCall, -1);
    Function_Add("is_method", F_IsMethod, 1);
    Function_Add("is_nan", F_IsNaN, 1);
    Function_Add("is_infinity", F_IsInfinity, 1);
    Function_Add("typeof", F_Typeof, 1);
    Function_Add("instanceof", F_Instanceof, 1);
    Function_Add("is_instanceof", F_IsInstanceof, 2);
}

// The order matters here too, as these ids follow directly on whatever was registered before this
// call.
void TypeBuiltins_RegisterWeakRefs()
{
    Function_Add("weak_ref_create", F_WeakRefCreate, 1);
    Function_Add("weak_ref_alive", F_WeakRefAlive, 1);
    Function_Add("weak_ref_any_alive", F_WeakRefAnyAlive, -1);
}
