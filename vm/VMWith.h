// With-statement and break instructions: the array owner that pushac records
// for the following popaf, and its second slot for nested accesses.
#pragma once

#include <cstdint>

class CScriptObject;
struct VMExecContext;

extern CScriptObject* g_SavedArrayOwner;
extern CScriptObject* g_SavedArrayOwner2;

// Gathers the instances a with-statement over `target` visits (-3: the
// current room's active list; 0 to 99999: an object and its descendants;
// 100000 and above: that instance), created and present ones only, each
// once, in the engine's with-list order, handing each to `add`. Installed by the instance library; while null the
// variable-access services' forEachActive gathers.
using WithGatherAdd = void (*)(CScriptObject* instance, void* user);
extern void (*g_WithGatherHook)(int32_t target, WithGatherAdd add, void* user);

// A catch resumes `target` with its stack cut back to `stackPosition` (a
// distance from the block's end): frees the instance arrays of every
// with-statement the cut discards, in that context and in the runs nested in
// it.
void With_ReleaseDiscarded(const VMExecContext* target, int32_t stackPosition);
// Number of with-statements over more than two instances still running
// (their arrays are live).
int32_t With_LiveArrayCount();
