// Calling any callable value from native code: a method value (struct
// holding a CScriptMethod), a script reference or function id (number,
// int32, int64, bool) naming a builtin or a script. Array callbacks,
// sort comparators and deferred calls all come through here.
#pragma once

#include <cstdint>

#include "vm/RValue.h"

class CScriptObject;

// Calls `callable` with `argc` contiguous arguments (the values stay the
// caller's). A bound method runs with self = its bound self and other = the
// given self; an unbound method or a function id runs with the given self
// and other. The result is released first and receives the return value.
// False (nothing called, result untouched) when the value cannot be called.
bool VM_CallValue(const RValue* callable, CScriptObject* self, CScriptObject* other, int32_t argc, RValue* args,
                  RValue* result);

// Calls a callee given as a method value, a function id (number, int32,
// int64, bool) or a script reference, with pointers to the arguments (which
// are copied for the call). A bound method runs on its bound self; other is
// the given self when the callee was a method value and the method-other
// option is on. Anything that cannot be called is reported ("argument is not
// a method, unable to call") and the result is left as it was. Returns the
// result.
RValue* Function_CallMethod(CScriptObject* self, CScriptObject* other, RValue* result, int32_t argc,
                            const RValue* callee, RValue** args);
