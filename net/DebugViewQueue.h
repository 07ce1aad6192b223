// Callbacks queued by debug-view buttons when clicked; the per-step reaper
// runs them in order once per step.
#pragma once

#include <cstdint>

struct RValue;

// Appends a copy of the callable value (called later with one argument, 0).
void DebugView_AddValue(const RValue* callable);
// Runs every queued callable with the global object as self and other, in
// the order queued, and empties the queue. Callbacks queued meanwhile run at
// the next call.
void DebugView_RunQueued();
// Frees the queued values without running them (shutdown).
void DebugView_FreeQueued();
int32_t DebugView_QueuedCount();
