// The end of a run: what follows the main loop, the teardown in its fixed
// order, the relaunch into the game named by -exit, the hand-over to a new
// process (game_change), and the builtins game_change, sleep,
// scheduler_resolution_set and scheduler_resolution_get.
//
// Main thread only.
#pragma once

#include <cstdint>

void Runner_AfterMainLoop();
void RunnerShutdown();
// Sets the relaunch flag and command line when an exit game is named.
void Runner_PrepareRelaunch();
// The last act of a pass (not headless): one full collection even while
// the collector is switched off, with the free thread's work completed.
void Runner_EndOfPassCollection();
// Starts a new process of this executable in working directory W with the
// launch parameters L and ends this one once the child has presented a
// frame. Returns only on failure. The wait is bounded: a child that dies
// first, or does not present within `timeoutMs`, ends the wait.
void RunnerChangeGame(const char* workingDirectory, const char* launchParameters, int32_t timeoutMs = 10000);

void Shutdown_RegisterBuiltins();

// Directory bookkeeping of Main.cpp used by the teardown and the relaunch.
void Runner_ForgetDirectories();
void Runner_DeleteTempDirectory();
