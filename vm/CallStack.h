// Call stacks: where the running code was called from, read off the chain of
// interpreter runs and their call frames, with lines from the line tables.
// Main thread only.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"
#include "vm/RValue.h"

struct CodeLinePair;

// One entry of the walk: a run's own position, then each script call still
// open inside it (its caller's return position), newest first, then the next
// outer run.
struct CallStackEntry {
    const char* name;                 // the code entry's name (may be null)
    const CodeLinePair* lineRecord;   // null: the code has no debug pairs
    int32_t line;                     // -1 when no pair or no line
};

// Calls fn(entry, user) for every entry in walk order until it returns
// false. Returns the number of entries visited.
int32_t CallStack_Walk(bool (*fn)(const CallStackEntry& entry, void* user), void* user);
// Number of entries: the sum over the running contexts of (open calls + 1).
int32_t CallStack_Count();

// The whole walk as "name:line\n" lines (-1 for code without debug pairs),
// or "allocated_outside_vm:-1" when no code runs. Free with QV_FREE.
char* VM_GetCallStackText();

// debug_get_callstack([depth]): an array of "name:line" (or "name") texts,
// at most `depth` (default 100) of them, and a final number 0.
void F_DebugGetCallstack(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
// Registers debug_get_callstack.
void CallStack_RegisterBuiltins();
