// A called body's locals on entry: a block of the per-thread arena, made
// inline by the call so that a body with locals costs no allocation.
#pragma once

#include <cstdint>

#include "vm/Code.h"
#include "vm/ScriptObject.h"

// The locals of a body that is entered with none handed in: `count` the
// entry's locals count (none when 0 or less). The struct is made only when
// something looks at it (VM_Locals); until then the locals the loop reaches
// inline live in a block of their own.
inline __attribute__((always_inline)) CScriptObject* Locals_Enter(int32_t count, const CodeRecord* record)
{
    if (count <= 0) return nullptr;
    // A block only when the loop reaches some local inline; otherwise the
    // first access would make the struct anyway.
    const VMLoopTables* const tables = record != nullptr ? record->loopTables : nullptr;
    if (__builtin_expect(tables != nullptr && tables->lazyBytes != 0, 1))
        return LazyLocals_PushSized(tables->localIds, tables->localCount, count, tables->lazyBytes);
    return CScriptObject_AllocLocals(count);
}
