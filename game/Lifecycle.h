// The game's outer state machine: game start and restart, room start and
// end, room switches, persistent instances carried between rooms, room
// change requests, the game-end scripts and the teardown. Room changes are
// requests (g_PendingRoomChange of vm/NeighbourServices.h); the end of the
// frame acts on them.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class CRoom;

// The main loop runs while this is set (start-up sets it, the end of the
// game and the quit message clear it).
extern bool g_RunnerRunning;
// The process exit code: game_end with a code sets it.
extern int32_t g_ExitCode;
// The instance of the internal object at (0, 0), id 0, in no list.
extern CInstance* g_InternalInstance;
extern bool g_EndScriptsRunning;

// The deferred-change application the lifecycle runs between its event
// passes: Room_ApplyDeferredChanges, or the frame loop's fuller one.
extern void (*g_ApplyDeferredChanges)();
// The display-size step of a room start (the room draw lives in the engine
// library); null for none.
extern void (*g_ComputeDisplaySize)();
// The input layer's part of a room end (the virtual keys are freed); null
// for none.
extern void (*g_RoomEndInputHook)();
// Layer effects: their manager's start and end with the game, and the
// method every effect of the room runs after Room Start ("room_start") and
// before Room End ("room_end"). Null members do nothing.
struct LayerEffectHooks {
    void (*start)() = nullptr;
    void (*end)() = nullptr;
    void (*callMethod)(const char* name) = nullptr;
};
extern LayerEffectHooks g_LayerEffectHooks;

bool Game_Start(bool restart);
void Room_Start(int32_t index, bool gameStart);
void Room_End(bool gameEnding);
void Room_Switch(int32_t index);
void Game_Teardown();

void Room_Goto(int32_t index);
void Room_GotoPrevious();
void Room_GotoNext();
// room_previous / room_next of a room index: the neighbour in the room
// order, -1 when there is none.
int32_t Room_PreviousOf(int32_t index);
int32_t Room_NextOf(int32_t index);

// Runs the QVEN scripts once and requests the end of the game.
void Game_RunEndScripts();
// Forgets that the end scripts ran (a new game in the same process).
void Game_ResetEndScripts();

// Carry list.
void Room_CarryPersistent(bool roomEnding);
void Room_CarryInstance(CInstance* instance);
void Room_PlaceCarriedInstances();
bool Room_IsCarried(int32_t id);
// Clearing a room: carried instances leave it and keep their object.
void Room_TakeCarriedOut(CRoom* room);
// Collector roots of the carry list.
void Room_PushCarriedRoots();
// Releases both carry arrays (shutdown).
void Room_FreeCarryList();
