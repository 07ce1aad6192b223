/*
 * Moves values between script arguments and the C++ data behind properties. Prop_Index alone
 * decides whether an argument counts as an element index, and the scalar guards and the object
 * list getter build on its answer. The Prop_Set functions free the result slot before writing to
 * it. Refusals are reported through VM_Error, and the guards also return false or null so that
 * their caller can stop.
 */
#include "vm/RValueStruct.h"
#include "animation/ScriptProps.h"

#include <cstdlib>
#include <cstring>

#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

bool Prop_Index(int32_t argc, RValue** args, int32_t at, int64_t* index)
{
    if (argc <= at || args == nullptr || args[at] == nullptr) return false;
    const RValue* v = args[at];
    const uint32_t k = v->kind & KIND_MASK;
    int64_t i;
    // Only the three number kinds can be an index. Text, undefined and other kinds count as no
    // index, without an error.
    if (k == VALUE_INT64) i = v->v64;
    else if (k == VALUE_INT32) i = v->v32;
    else if (k == VALUE_REAL) i = Double_ToInt64(v->real); // NaN and huge values saturate
    else return false;
    // Tested after the conversion, so a real holding -2147483648 means the whole property too.
    // `index` stays untouched on false.
    if (i == INT32_MIN) return false;
    *index = i;
    return true;
}

bool Prop_WriteIndex(int32_t argc, RValue** args, int64_t* index)
{
    // Passes 2 instead of argc: with the real count of 1, Prop_Index would refuse position 1 as
    // out of range.
    return argc >= 1 && Prop_Index(2, args, 1, index);
}

bool Prop_ScalarRead(int32_t argc, RValue** args)
{
    int64_t i;
    if (Prop_Index(argc, args, 0, &i)) {
        VM_Error("trying to index a property which is not an array");
        return false;
    }
    return true;
}

const RValue* Prop_ScalarWrite(int32_t argc, RValue** args)
{
    int64_t i;
    if (Prop_WriteIndex(argc, args, &i)) {
        VM_Error("trying to index a property which is not an array");
        return nullptr;
    }
    // Null here can also mean that no value was passed, not just a refused index.
    return Prop_Value(argc, args);
}

void Prop_SetNumber(RValue* result, double d)
{
    RValue_Free(result);
    RValue_SetReal(result, d);
}

void Prop_SetText(RValue* result, const char* text)
{
    RValue_Free(result);
    RValue_SetString(result, text != nullptr ? text : "");
}

void Prop_SetObjectArray(RValue* result, const std::vector<CScriptObject*>& objects)
{
    RValue_Free(result);
    RValue_SetUndefined(result);
    RefArray* a = Array_MakeFresh(result, nullptr);
    if (a == nullptr) return;
    for (CScriptObject* o : objects) {
        RValue v;
        if (o != nullptr) {
            v.obj = o;
            v.flags = 0;
            v.kind = VALUE_OBJECT;
        } else {
            RValue_SetUndefined(&v);
        }
        Array_PushValue(a, &v);
    }
}

void Prop_GetObjectListImpl(RValue* result, int32_t argc, RValue** args, const std::vector<CScriptObject*>& list,
                            const char* boundsMessage)
{
    int64_t index;
    if (Prop_Index(argc, args, 0, &index)) {
        // With three objects, 0 to 2 are valid; 3 reports the bounds message and leaves `result`
        // unwritten.
        if (index < 0 || index >= int64_t(list.size())) {
            VM_Error(boundsMessage, int32_t(index), int32_t(list.size()));
            return;
        }
        RValue_SetStructOrUndefined(result, list[size_t(index)]);
        return;
    }
    Prop_SetObjectArray(result, list);
}

char* Prop_CopyText(const RValue* v)
{
    if (v == nullptr || (v->kind & KIND_MASK) != VALUE_STRING) return nullptr;
    const char* t = RValue_StringText(v);
    // Allocated by strdup, so the owner releases it with free().
    return t != nullptr ? strdup(t) : nullptr;
}

bool Prop_ArrayElements(const RValue* v, const char* invalidMessage, std::vector<const RValue*>* out)
{
    if (v == nullptr || (v->kind & KIND_MASK) != VALUE_ARRAY || v->arr == nullptr) return false;
    const RefArray* a = v->arr;
    // An empty array may lack storage: it succeeds with an empty list.
    if (a->length > 0 && a->elements == nullptr) {
        VM_Error("%s", invalidMessage);
        return false;
    }
    out->clear();
    // These point into the array's own storage, so they hold only while that storage stays in
    // place.
    for (int32_t i = 0; i < a->length; ++i) out->push_back(&a->elements[i]);
    return true;
}

CScriptObject* Prop_Object(const RValue* v)
{
    return v != nullptr && (v->kind & KIND_MASK) == VALUE_OBJECT ? v->obj : nullptr;
}
