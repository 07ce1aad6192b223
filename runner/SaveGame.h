// Saving and loading the whole game state: header globals, global
// variables, cameras, every live room with its layers and instances, and the
// virtual keys, as one stream of typed values in a buffer. A load is queued
// and applied at the start of the next frame. A stream is read in full and
// checked before anything is applied: a broken one leaves the game as it was
// and says why on the debug output.
//
// Main thread only.
#pragma once

#include <cstdint>

class CInstance;
class CRoom;
class IBuffer;

// Writes the stream into the buffer of a buffer-table slot at its position;
// false when the slot holds no buffer.
bool Game_SaveState(int64_t bufferIndex);
// The same into any buffer (the builtins and the tests).
bool Game_WriteState(IBuffer* buffer);

// Queues the buffer of a slot for loading at the next frame; false (with a
// warning) when a file load is pending or the slot holds no buffer.
bool Game_QueueLoad(int64_t bufferIndex);
// Reads a save file (save area, else game directory) into a new buffer and
// queues it.
bool Game_LoadFromFile(const char* name);
// Applies a queued load; false when none was queued or it was refused.
bool Game_ProcessPendingLoad();
// Reads a whole stream from the start of the buffer: checks all of it first,
// then applies it. False, nothing changed, when any part is broken.
bool Game_ReadState(IBuffer* buffer);
// Forgets a queued load (game restart, teardown, tests).
void Game_ClearPendingLoad();

// One instance record.
bool Instance_SaveState(CInstance* instance, IBuffer* buffer);
// One room record.
bool Room_SaveState(CRoom* room, IBuffer* buffer);

// game_save, game_load, game_save_buffer, game_load_buffer.
void SaveGame_InstallBuiltins();
