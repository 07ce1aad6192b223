// The game-data loader: the pre-scan (Code_Load) that start-up runs before
// the window exists, and the full chunk walk (LoadGameData) that hands every
// chunk body to its reader. A broken file is refused with a message naming
// the chunk; nothing outside the file is read and nothing outside the code is
// written.
#pragma once

#include <cstdint>
#include <vector>

#include "game/DynamicArray.h"
#include "gamedata/Loader.h"

// Takes the block (kept for the life of the game) and checks its framing.
// Null forgets the image.
void GameData_SetImage(uint8_t* base, uint32_t size);

// Copies the option bits the runtime reads into its own switches: errors
// fatal (21), copy-on-write arrays (29), strict number parsing (31 clear).
void Options_Apply();

// Builtin registration by group, called by the pre-scan where it meets the
// general information. InitQVLFunctions by default; tests install their own.
void Loader_SetBuiltinRegistration(void (*registration)());

// Unresolvable names end the process with exit code 1. A harness that must
// survive them installs a hook that does not return (it throws); null
// restores the exit.
void Loader_SetFatalExitHook(void (*hook)(int code));

// Pre-scan. False when the file was refused (the error has been reported).
bool Code_Load();
// Whether the last variable list of the new format was resolved and patched
// on several threads rather than walked entry by entry (both give the same
// result; tests tell them apart by this).
bool Loader_VariablesReadInBulk();
// Old-format VARI resolution over the body.
bool VARI_LoadOld(const ChunkView& body);
// Full load. True when every chunk was read and every tag known.
bool LoadGameData(uint8_t* base, uint32_t size);
bool GEN8_Load(const ChunkView& body);
bool OPTN_Load(const ChunkView& body);
bool FUNC_LoadOld(const ChunkView& body);

// Fuzzing turns the copy on standard error off (on by default).
void Loader_SetRefusalEcho(bool toStderr);
