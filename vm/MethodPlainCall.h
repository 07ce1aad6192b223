#pragma once

// A method that native code calls again and again, checked once.

#include <cstdint>

#include "Platform/Profiler.h"
#include "vm/Code.h"
#include "vm/Method.h"

// Method_PlainScriptCode for a method that native code calls again and
// again with the same argument count (a sort's comparison function): found
// once, and each call only checks that what the answer rests on still holds
// (the script and its body, the profiler, the length slot's map stamp and
// value). A body's locals count and flags never change once it is made, and
// a method's enclosing scope is set only when the method is made: the body
// and the method being the same, those answers are too.
struct MethodPlainCall {
    const CScriptMethod* method = nullptr;
    CCode* code = nullptr; // null: no plain call (every call goes the general way)
    const CScript* script = nullptr;
    const VariableMap* map = nullptr;
    const RValue* length = nullptr;
    uint64_t stamp = 0;
    int64_t lengthBits = 0;
    uint32_t lengthKind = 0;
    int32_t argc = 0;

    void Prepare(const CScriptMethod* m, int32_t count);
    // The body to hand to VM_Exec for this call, or null.
    CCode* Code() const { return code != nullptr && Holds() ? code : nullptr; }
    // Whether a method found plain (code is not null) still is: a caller
    // that knows it plain takes `code` itself. A method's script is set when
    // the method is made and never again: the script's body is what may
    // change.
    bool Holds() const
    {
        return script->code == code && !g_ProfilerOn && method->variables == map && map->stamp == stamp &&
               length->v64 == lengthBits && length->kind == lengthKind;
    }
};
