// Where a running game may read and write: the read-only game directory and
// the per-game save area, plus what the user or the engine put on the two
// allow lists, unless the game switched the sandbox off. Script names are
// resolved lexically ('.', '..', either separator) before any test.
#pragma once

#include <cstdint>
#include <string>

struct SandboxState {
    std::string saveArea; // ends with '/'; empty until the game is known
    std::string gameDirectory; // ends with '/'
    std::string workingDirectory; // ends with '/'; empty when unknown
    std::string tempDirectory; // ends with '/'; empty when none was made
    bool sandboxOff = false;
};
extern SandboxState g_Sandbox;

// Where the save area and the game directory are when the state above does
// not name them (the runner's answers, worked out once the game is known).
// With neither, the current directory stands in.
extern const char* (*g_SandboxSaveAreaProvider)();
extern const char* (*g_SandboxGameDirectoryProvider)();
// Absolute, normalised and ending with '/'. The save area is worked out
// once for the folder the state or the provider names (an answer relative
// to the current directory is worked out again each time).
std::string Sandbox_SaveArea();
std::string Sandbox_GameDirectory();
// Records the per-run temporary directory and puts it on both lists.
void Sandbox_SetTempDirectory(const char* path);

enum FileAllowListKind : int32_t { eAllowRead = 0, eAllowWrite = 1 };
// Entries are never removed. A prefix entry matches paths that begin with
// it; an exact entry matches the same path (case-sensitive: Linux names).
void FileAllowList_Add(int32_t list, const char* path, bool prefix);
bool FileAllowList_Contains(int32_t list, const char* path);
void FileAllowList_Clear(); // tests
// A script's request for a write prefix: only places inside the save area
// or the temporary directory are taken. False when refused.
bool FileAllowList_AddScriptWritePrefix(const char* path);

// '\' as '/', repeated separators collapsed, '.' dropped and '..' taken
// back (never above the root); an absolute result for an absolute input.
std::string Path_Normalise(const std::string& path);

// The read path of a name (empty when refused); status -1 for no name.
int32_t Sandbox_ResolveBundlePath(const char* name, std::string* out);
// The write path of a name; status -1 (empty path) when absent, empty or
// refused ("Error! not allowing file operation with filename '%s'.\n").
int32_t Sandbox_ResolveSavePath(const char* name, std::string* out);
// The same without the refusal line (callers that report in their own words).
int32_t Sandbox_ResolveSavePathQuiet(const char* name, std::string* out);
// The trusted folder (the save area or the temporary directory, with its
// '/') that a resolved path lies strictly below; empty for other paths.
std::string Sandbox_TrustedRootOf(const std::string& path);
// A resolved write path as a folder and the rest below it: the trusted
// folder it lies below, else its own folder. False when nothing is left
// below the folder.
bool Sandbox_SplitWritePath(const std::string& path, std::string* root, std::string* relative);

// The read lookup of script-named files: the save-area file when it exists,
// else the game-directory file when it exists. False when neither does.
bool Sandbox_FindForReading(const char* name, std::string* out);

// Opens a path below a trusted root directory (the save area or the
// temporary directory) without following any symbolic link below the root;
// with O_CREAT the missing folders on the way are made. → fd or -1.
int Sandbox_OpenBelow(const std::string& root, const std::string& path, int flags, int mode);

// Makes the per-run temporary directory (0700) under $TMPDIR or /tmp,
// named after the game and the time, and puts it on both lists.
bool File_CreateTempDirectory(const char* gameName);

bool Directory_Create(const char* path);
bool Directory_Exists(const char* path);
// Deletes a tree; symbolic links inside are removed, never followed.
bool Directory_Delete(const char* path);
std::string Filename_Path(const char* path, bool keepSeparator);
std::string File_GetExtension(const char* name);
// The variable's value, or false when it is not set.
bool Environment_GetVariable(const char* name, std::string* out);
