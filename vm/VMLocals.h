// A called body's locals on entry: a block of the per-thread arena, made
// inline by the call so that a body with locals costs no allocation.
#pragma once

#include <cstdint>

#include "vm/Code.h"
#include "vm/ScriptObject.h"

// Locals_Enter for what the inline road leaves: no loop tables, no index
// kept, more indices than the inline block holds, or no room in the chunk.
CScriptObject* Locals_EnterOutOfLine(int32_t count, const VMLoopTables* tables);

// The locals of a body that is entered with none handed in: `count` the
// entry's locals count (none when 0 or less). The struct is made only when
// something looks at it (VM_Locals); until then the locals the loop reaches
// inline live in a block of their own. `inlineTables`, when given, gets the
// record's tables when the block was made inline for them, else null: the
// loop's call then knows, without testing the pointer, what it holds.
inline __attribute__((always_inline)) CScriptObject* Locals_Enter(int32_t count, const CodeRecord* record,
                                                                  const VMLoopTables** inlineTables = nullptr)
{
    if (inlineTables != nullptr) *inlineTables = nullptr;
    if (count <= 0) return nullptr;
    const VMLoopTables* const tables = record != nullptr ? record->loopTables : nullptr;
    if (__builtin_expect(tables != nullptr, 1)) {
        // One test: a small block that fits (the tables' size is out of
        // reach of every chunk when the block is not small, or not made).
        // No chunk yet: top and limit are both null. The block's end is
        // tested, not the room: it is the new top the block then sets. A
        // size is below 2^32, so the end cannot wrap.
        const LocalsArena& a = t_localsArena;
        const size_t bytes = tables->inlineBlockBytes;
        if (__builtin_expect(reinterpret_cast<uintptr_t>(a.top) + bytes <= reinterpret_cast<uintptr_t>(a.limit), 1)) {
            if (inlineTables != nullptr) *inlineTables = tables;
            return LazyLocals_PushFew(&tables->names, count, bytes);
        }
    }
    return Locals_EnterOutOfLine(count, tables);
}
