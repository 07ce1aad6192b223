/*
 * Keeps name tables, room and quit state as plain globals, and answers name queries with a
 * printable string even before anything is filled in. Event names and input clearing go through
 * hooks that start null, so each call tests its hook first.
 */
#include "vm/NeighbourServices.h"

#include "vm/Error.h"

#include <cstdio>

AssetNameTable g_ObjectNames = {nullptr, 0};
AssetNameTable g_RoomNames = {nullptr, 0};
AssetNameTable g_TimelineNames = {nullptr, 0};
int32_t g_CurrentRoomIndex = -1;
int32_t g_PendingRoomChange = ROOM_CHANGE_NONE;
bool g_RunnerQuitRequested = false;

namespace {

const char* NameOf(const AssetNameTable& table, int32_t index)
{
    // The range test comes before the entry is read; with the initial count of 0, index 0 already
    // fails it and no null table is dereferenced.
    if (index < 0 || index >= table.count || !table.names || !table.names[index]) return "<undefined>";
    return table.names[index];
}

thread_local char t_eventName[512];

} // namespace

const char* Object_GetName(int32_t objectIndex) { return NameOf(g_ObjectNames, objectIndex); }
const char* Room_GetName(int32_t roomIndex) { return NameOf(g_RoomNames, roomIndex); }
const char* Timeline_GetName(int32_t timelineIndex) { return NameOf(g_TimelineNames, timelineIndex); }

const char* (*g_EventNameHook)() = nullptr;

const char* Event_GetName()
{
    // An installed hook answers for every event type, so the switch below is then never reached.
    if (g_EventNameHook != nullptr) return g_EventNameHook();
    switch (g_CurrentEventType) {
    case 0: return "Create Event";
    case 1: return "Destroy Event";
    case 8: return "Draw Event";
    case 14: return "PreCreate Event";
    case 2:
        // Alarm number 3 gives "Alarm Event for alarm 3"; the static buffer keeps the text valid
        // after return.
        snprintf(t_eventName, sizeof t_eventName, "Alarm Event for alarm %d", g_CurrentEventNumber);
        return t_eventName;
    case 3:
        snprintf(t_eventName, sizeof t_eventName, " Step Event%d", g_CurrentEventNumber);
        return t_eventName;
    default: return "<Unknown Event>";
    }
}

// Only raises the flag and returns, so the caller carries on running.
void RunnerQuit() { g_RunnerQuitRequested = true; }

void (*g_IOClearHook)() = nullptr;
void IO_Clear()
{
    if (g_IOClearHook) g_IOClearHook();
}
