// Event dispatch: every event runs through PerformEvent, which finds the
// event in the object's map, sets the current event context and runs the
// code; the wrappers decide whether the event may run at all. Also the
// display names of events and keys and the event_* builtins.
//
// Main thread only.
#pragma once

#include <cstdint>

class CEvent;
class CInstance;
class CScriptObject;

// Nested dispatches allowed; the 33rd reports the depth error.
constexpr int32_t EVENT_MAX_DEPTH = 32;
int32_t Event_RecursionDepth();

void PerformEvent(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type, int32_t number);
// Whether the event was dispatched (false: no room, pending room change
// filters, clean-up rules).
bool Instance_PerformEventForObject(CInstance* self, CInstance* other, int32_t objectIndex, int32_t type,
                                    int32_t number, bool force);
bool Instance_PerformEvent(CInstance* self, CInstance* other, int32_t type, int32_t number);
// Instance_PerformEvent(self, self, type, number) with the event already
// looked up in the map of self's object (null: it has none), for a
// dispatch that looks it up once for all of that object's instances.
bool Instance_PerformFoundEvent(CInstance* self, CEvent* event, int32_t type, int32_t number);
// The event on every present instance of the current room's active list.
void Event_PerformAll(int32_t type, int32_t number);
// Other event `number` for every instance of every object listed for it, the
// way asynchronous events are dispatched. The pass stamp is taken first (an
// instance a handler creates does not receive it); objects and instances are
// taken before any handler runs and each is found again by id before it
// runs, so handlers may create, destroy and change instances and rooms.
void Event_DispatchOther(int32_t number);

// The display name of the current event; installed as the error channel's
// Event_GetName by Event_InstallNames.
const char* Event_GetDisplayName();
const char* Key_GetName(int32_t key);
void Event_InstallNames();

// Registers event_inherited, event_perform, event_perform_async, event_user
// and event_perform_object.
void Event_RegisterBuiltins();
