// Property objects (native getter/setter pairs exposed as members) and the
// property protocol scripts reach by name: own lookup, chain lookup, define,
// put, delete, accessor pairs, the arguments object and instanceof.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"
#include "vm/ScriptObject.h"

// ---------------------------------------------------------------------------
// Property objects (kind 4, class "Property"): slot 0 bound self (null: bound
// at access time), slot 1 getter, slot 2 setter (null: read-only), each a raw
// pointer value.

CScriptObject* Property_Create(CScriptObject* boundSelf, NativeAccessor getter, NativeAccessor setter);
// A Property's current value for self into out; any other value is copied.
void Property_Get(RValue* out, const RValue* value, CScriptObject* self, int64_t index);
// Writes through a Property's setter; any other target becomes a copy.
void Property_Set(RValue* target, const RValue* value, CScriptObject* self, int64_t index);
inline bool Property_Is(const RValue* v)
{
    return (v->kind & KIND_MASK) == VALUE_OBJECT && v->obj != nullptr && v->obj->objectKind == OBJECT_KIND_PROPERTY;
}

// ---------------------------------------------------------------------------
// Property protocol. Attribute bits live in the value's flags word.

void JS_GetOwnProperty(CScriptObject* object, RValue* out, const char* name);
void JS_GetPropertyInChain(CScriptObject* object, RValue* out, const char* name);
bool JS_HasProperty(CScriptObject* object, const char* name);
// The chain's value; an accessor property yields its getter's result.
void JS_GetValue(CScriptObject* object, RValue* out, const char* name);
bool JS_CanPut(CScriptObject* object, const char* name);
void JS_PutProperty(CScriptObject* object, const RValue* value, const char* name);
// 0 rejected, 1 done, throwOnReject x 2 when rejected.
int32_t JS_DefineOwnProperty(CScriptObject* object, const char* name, RValue* descriptor, bool throwOnReject);
RValue* JS_DeleteProperty(CScriptObject* object, RValue* out, const char* name, bool strict);
// 0 not an instance, 1 instance, 2 the constructor has no prototype object.
int32_t JS_HasInstance(CScriptObject* constructor, const RValue* value);

// Arguments object of a call: "length", "callee" and the argument holder.
void JS_CreateArguments(RValue* out, CScriptObject* method, int32_t argc, const RValue* args);
void Arguments_GetOwnProperty(CScriptObject* arguments, RValue* out, const char* name);
void Arguments_Put(CScriptObject* arguments, const RValue* value, const char* name);

// Installs the property protocol's defaults, Property objects, the struct
// text form, weak-reference clearing and variable cloning into the object
// model's and value core's service tables. Called once at start-up, after
// ScriptObject_InstallValueServices.
void Props_InstallServices();
