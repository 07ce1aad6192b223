// The engine's entry and start-up: the pass loop (a game named by -exit
// runs next in the same process), Runner_Init, the start-up steps with their
// trace labels, StartGame, the shared runner block that a process started
// by game_change inherits, the scheduler resolution, and the game's
// directories.
//
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

// The entry: runs passes until no relaunch is asked for; returns the exit
// code.
int Runner_Main(int argc, char** argv);
// What Runner_Main sets up once per process before the first pass: start-up
// globals, the allocator's pools and the services the subsystems install.
// A host that drives Runner_Init and the frames itself calls it first.
void Runner_ProcessSetup();

bool Runner_Init();
// Plugs the engine's builtin groups into their registration slots (the
// pre-scan registers them in the slots' order).
void Runner_InstallBuiltinGroups();
void Runner_Startup();
bool StartGame();
void GameGlobals_Reset();

// The 136-byte block of window and display state shared with a process
// started by game_change. Words by byte offset; see the offsets below.
constexpr int32_t SHARED_BLOCK_SIZE = 136;
constexpr int32_t SHARED_BLOCK_CHILD_THREAD = 80;
constexpr int32_t SHARED_BLOCK_TIMING_FALLBACK = 84;
constexpr int32_t SHARED_BLOCK_PRESENT_COUNTER = 88;
constexpr int32_t SHARED_BLOCK_FULLSCREEN = 65;
constexpr int32_t SHARED_BLOCK_NO_FULLSCREEN_WARNING = 67;
constexpr const char* SHARED_BLOCK_ENV = "QUORVALIS_RUNNER_BLOCK_HANDLE";

void SharedRunnerBlock_Init();
uint8_t* SharedRunnerBlock_Data();
bool SharedRunnerBlock_IsShared();
// The handle a child inherits (a file descriptor), -1 without a mapping.
int SharedRunnerBlock_Handle();
uint32_t SharedRunnerBlock_PresentCount();
// A present: the counter at offset 88 goes up by one.
void SharedRunnerBlock_NotePresent();

// Scheduler resolution: the sleep margin follows the requested period.
void SetSchedulerResolution(int32_t ms);
// The requested period, or -1 when none is requested.
int32_t Scheduler_GetResolution();

// Directories. The save area is "<data home>/<game name>/", where the game
// name is made safe as one path component (separators and ".." never steer
// the path elsewhere); empty when the game has no name.
const char* GetSaveDirectory();
const char* GetGameDirectory();
// The game name as a safe single path component ("" for an empty name).
const char* Runner_SafeGameName(const char* name, char* buffer, size_t size);
// The temporary directory this run made, or null when it could not.
const char* Runner_TempDirectory();

// State of a pass.
extern bool g_RunnerRelaunch;
extern char g_RelaunchCommandLine[4096];
