// Variable, struct, static and collector builtins: reaching the variables of
// the global object, of instances and of structs by name or by id, the deep
// copy behind variable_clone and object variable copies, struct_foreach, and
// the gc_* controls.
//
// Registration: VariableBuiltins_Register is the "Variables" section of
// InitMiscFunctions (after InitFlexPanelFunctions, before the event
// builtins); see gamedata/Registration.h.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CInstance;
class CScriptObject;

// Default depth of variable_clone with one argument (129 levels copied).
constexpr int32_t kCloneDefaultDepth = 128;
// Deepest nesting the clone recurses into, whatever depth the caller asks:
// below it values are shared as with an exhausted depth, so a very deep
// structure cannot exhaust the native stack.
constexpr int32_t kCloneMaxNesting = 1024;

// An instance target (self -1, other -2, all -3, object index, instance id)
// resolved to its first instance; null when none.
CScriptObject* Target_FirstInstance(int32_t id, CInstance* self, CInstance* other);
// A builtin's first argument as a target: a struct value's object, else the
// first instance the 32-bit id names.
CScriptObject* Target_Resolve(const RValue* arg, CInstance* self, CInstance* other);

// The deep copy of one value (depth < 0: a plain copy).
void Variable_CloneValue(RValue* result, const RValue* source, int32_t depth);
// Copies every own variable of source into target with a clone of depth 1,
// rebinding methods bound to source to target.
void Variable_CloneVariables(CScriptObject* target, CScriptObject* source);

// Existence tests shared with the object model.
bool Object_VariableExists(CScriptObject* object, const char* name);
bool Object_SlotExists(CScriptObject* object, int32_t id);

void VariableBuiltins_Register();
