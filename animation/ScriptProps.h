// Helpers shared by the property tables of the sequence and curve classes:
// the getter receives [index], the setter [value, index], where the index
// INT32_MIN means the whole property.
#pragma once

#include <climits>
#include <cstdint>
#include <vector>

#include "vm/RValue.h"
#include "vm/ScriptObject.h"

// The element index a property accessor was given; false for the whole
// property.
bool Prop_Index(int32_t argc, RValue** args, int32_t at, int64_t* index);
// The element index a setter was given: setters are called with the count 1
// and [value, index], the index riding after the counted argument.
bool Prop_WriteIndex(int32_t argc, RValue** args, int64_t* index);
// The value a setter was given, or null.
inline const RValue* Prop_Value(int32_t argc, RValue** args)
{
    return argc >= 1 && args != nullptr ? args[0] : nullptr;
}
// Scalar rows refuse an element index, on read ([index]) and on write
// ([value, index]), with "trying to index a property which is not an array".
bool Prop_ScalarRead(int32_t argc, RValue** args);
// The value to write, or null after the refusal.
const RValue* Prop_ScalarWrite(int32_t argc, RValue** args);
void Prop_SetNumber(RValue* result, double d);
void Prop_SetText(RValue* result, const char* text);
// An array of the objects (null entries become undefined).
void Prop_SetObjectArray(RValue* result, const std::vector<CScriptObject*>& objects);
// Reads an indexed element of an object list, or the whole list, with the
// given bounds message (index, count).
template <typename T>
void Prop_GetObjectList(RValue* result, int32_t argc, RValue** args, const std::vector<T*>& list,
                        const char* boundsMessage);
// An owned copy of a script text (null for a value that is not a string).
char* Prop_CopyText(const RValue* v);
// Whether a setter value is an array; reports `invalidMessage` for an array
// without storage. On true, `out` lists its elements.
bool Prop_ArrayElements(const RValue* v, const char* invalidMessage, std::vector<const RValue*>* out);
// The object of a struct value, or null.
CScriptObject* Prop_Object(const RValue* v);

// Implementation of the template.
void Prop_GetObjectListImpl(RValue* result, int32_t argc, RValue** args, const std::vector<CScriptObject*>& list,
                            const char* boundsMessage);
template <typename T>
void Prop_GetObjectList(RValue* result, int32_t argc, RValue** args, const std::vector<T*>& list,
                        const char* boundsMessage)
{
    std::vector<CScriptObject*> objects(list.begin(), list.end());
    Prop_GetObjectListImpl(result, argc, args, objects, boundsMessage);
}
