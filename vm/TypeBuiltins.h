// Type tests (is_*, typeof, instanceof, is_instanceof), method_call and the
// weak-reference builtins.
//
// Registration, sections of InitMathFunctions (gamedata/Registration.h):
// TypeBuiltins_RegisterTypesAndMethods is the first section (is_bool ..
// is_instanceof, with method, method_get_index and method_get_self of
// vm/Method.h), before the array builtins; TypeBuiltins_RegisterWeakRefs is
// the last (weak_ref_create .. weak_ref_any_alive), after the geometry
// builtins.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

// Declares the native functions behind the type tests, method calls and weak references, together
// with the two functions that register them in groups. The builtins share one signature: the
// answer goes out through the result reference, while argc and args carry the arguments in. They
// return void, so a caller gets no status back and has to look at result. CInstance appears here
// only as a pointer, which is why a forward declaration is enough and its definition need not be
// included.
class CInstance;

// The argc value is the only sign of how many entries args holds, so an implementation has to
// compare against it before it indexes args. The parameter list must stay the same across these
// declarations if they are to be used through one function pointer type.
void F_IsBool(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsReal(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsNumeric(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsString(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsArray(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsUndefined(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsInt32(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsInt64(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsPtr(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsStruct(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsCallable(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsHandle(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsMethod(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsNaN(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsInfinity(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Typeof(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_Instanceof(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_IsInstanceof(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_MethodCall(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_WeakRefCreate(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_WeakRefAlive(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_WeakRefAnyAlive(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);

// The order of the two registration calls is up to the caller; nothing in these declarations
// enforces it.
void TypeBuiltins_RegisterTypesAndMethods();
void TypeBuiltins_RegisterWeakRefs();
