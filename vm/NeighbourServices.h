// What the error channel needs of rooms, objects, events, the runner and the
// input state, in the least form that serves it until those subsystems are
// built: name lookups over plain name tables, the pending room change, the
// quit request and the input clear. The subsystems that own these replace
// this file.
#pragma once

#include <cstdint>

// A table of asset names by index; a null entry is a deleted asset.
struct AssetNameTable {
    const char* const* names;
    int32_t count;
};
extern AssetNameTable g_ObjectNames;
extern AssetNameTable g_RoomNames;
extern AssetNameTable g_TimelineNames;

// Index of the current room (-1 none). The room lifecycle (game/Lifecycle)
// keeps it; it lives here so that the interpreter can name the room.
extern int32_t g_CurrentRoomIndex;

// Pending room change, acted on at the end of the frame (runner/Step's
// Run_EndFrame). Builtins and the room lifecycle set it; the error channel
// sets -400 when an error ends the game. -300 is not used by the engine.
constexpr int32_t ROOM_CHANGE_NONE = -1;
constexpr int32_t ROOM_CHANGE_END = -100;
constexpr int32_t ROOM_CHANGE_RESTART = -200;
constexpr int32_t ROOM_CHANGE_LOAD = -300;
constexpr int32_t ROOM_CHANGE_QUIT_AFTER_ERROR = -400;
extern int32_t g_PendingRoomChange;

// Set by RunnerQuit; the engine's message pump (ProcessMessages) clears the
// running flag when it sees it, which ends the main loop.
extern bool g_RunnerQuitRequested;

// The object's name, or "<undefined>" when the index names no object.
const char* Object_GetName(int32_t objectIndex);
// The room's name, or "<undefined>" for a negative index, one past the
// table or a deleted room.
const char* Room_GetName(int32_t roomIndex);
// The timeline's name, or "<undefined>" when out of range or deleted.
const char* Timeline_GetName(int32_t timelineIndex);

// Display name of the event being run (g_CurrentEventType and
// g_CurrentEventNumber): "Create Event", "Alarm Event for alarm %d", ...;
// the formatted names live in a per-thread buffer that the next call
// overwrites. The event dispatch (game/Event) installs the full table in
// g_EventNameHook; without it only the few names below are known and other
// kinds give "<Unknown Event>".
const char* Event_GetName();
extern const char* (*g_EventNameHook)();

// Asks the main loop to end (audio shutdown and the window's quit message
// belong to the window and audio subsystems).
void RunnerQuit();

// Clears the keyboard text, key states, last key and character and mouse
// buttons, through the hook the input layer installs (none: nothing to clear).
void IO_Clear();
extern void (*g_IOClearHook)();
