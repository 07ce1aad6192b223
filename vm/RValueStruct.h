#pragma once
// Kept apart from RValue.h, which nearly every file includes.
#include "vm/RValue.h"

// The struct as the value (the old value released first), or undefined for none.
void RValue_SetStructOrUndefined(RValue* v, CScriptObject* object);
