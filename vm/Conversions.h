// Script-level conversions of the property protocol: callability, same-value
// comparison, to number, to primitive and to text over every kind.
//
// Answers: 0 done, 1 the conversion failed, 2 a script exception is
// propagating (the caller returns at once).
#pragma once

#include <cstdint>

#include "vm/RValue.h"

bool JS_IsCallable(const RValue* value);
bool JS_SameValue(const RValue* a, const RValue* b);
bool JS_IsWhiteSpace(uint32_t codePoint);
// out is a fresh value (its old contents are not released).
int32_t JS_ToNumber(RValue* out, const RValue* value, bool preferInt64);
// hint 0: number, 1: string.
int32_t F_JS_ToPrimitive(RValue* out, const RValue* value, int32_t hint);
int32_t JS_DefaultValue(CScriptObject* object, RValue* out, int32_t hint);
// out becomes a new string (or stays unset on failure).
int32_t JS_ToString(RValue* out, const RValue* value);
