// The text form of a struct: "{ name : value, ... }" with its own members in
// entry order, then the Property members its prototypes declare. Cycles are
// caught through the visited set of the value text form and printed as a
// quoted warning; nesting deeper than kStructTextMaxDepth is cut the same
// way so that a very deep struct cannot exhaust the native stack.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vm/RValue.h"

class CInstance;
class CScriptObject;

constexpr int32_t kStructTextMaxDepth = 512;

// result becomes a new string of the struct's text.
void Struct_ToString(RValue* result, CScriptObject* object);
// The builtin behind the struct prototypes' "toString" (self is the struct).
void Struct_ToStringBuiltin(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// Appends a struct's text to a text-form buffer: its own "toString" method
// when it has one other than the default, else the text above. Called with
// the struct already in the visited set.
void StructText_Append(char** position, char** start, size_t* capacity, CScriptObject* object);
