// The save area and the game directory: mapping names into them, and reading
// whole files at once or on a worker job. Names come from game files and
// scripts: reads are confined by the same rules as writes into the save area.
#pragma once

#include <cstdint>
#include <string>

// Where the save area is: set by the runner (the game's save directory,
// ending in '/'); none or an empty answer means the current directory.
void GR_SetSaveDirectoryProvider(const char* (*provider)());

// Maps a script's file name for writing through the sandbox
// (data/files/Sandbox.h): names that would leave the save area, the
// temporary directory and the allowed files are refused with the sandbox's
// line. `who` is kept for callers' readability only.
bool File_ResolveSavePath(const char* name, const char* who, std::string* out);
// The same, silent, as the trusted folder (save area, temporary directory,
// or an allowed file's own folder) and the name below it (for the writers
// and readers of data/files/SafeFile.h).
bool File_ResolveSaveParts(const char* name, std::string* root, std::string* relative);

// Where the game directory is (ending in '/'); none or an empty answer
// means the current directory.
void File_SetBundleDirectoryProvider(const char* (*provider)());

// Maps a name for reading through the sandbox: into the read-only game
// directory, or an allowed path. False when refused.
bool File_ResolveBundlePath(const char* name, std::string* out);

// True when the path names an existing file that is not a folder.
bool File_Exists(const char* path);
// Whether the name resolves to an existing file in the game directory.
bool File_BundleExists(const char* name);

// The whole file in a new zero-terminated block (engine allocator; the
// caller frees it), or null when it cannot be read or does not fit in 32
// bits. `size` gets the byte count.
uint8_t* File_ReadAll(const char* path, uint32_t* size);

// Loads a file of the game directory on a worker job and calls `callback`
// there with the data (the callee then owns it), or with null and 0 on
// failure. False when the load was not started (no job system, refused
// name).
using FileLoadCallback = void (*)(uint8_t* data, uint32_t size, void* user);
bool File_LoadAsync(const char* name, FileLoadCallback callback, void* user);
