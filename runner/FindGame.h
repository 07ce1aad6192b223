// Finding the game: the default "data.win" beside the executable, the
// choice of the command line, "options.ini" beside the game with the
// settings that must be known before graphics start, the debug-symbols file,
// and reading the game-data image that the pre-scan walks.
#pragma once

#include <cstdint>
#include <string>

class INIFile;

// The executable's own path (UTF-8), cached after the first call; empty
// text when the system cannot say.
const char* GetExecutablePath();

// Start of every pass of the entry: the executable's directory plus
// "data.win" becomes the game file path when that file can be opened for
// reading; otherwise the path is left as it is.
void Runner_SetDefaultGameFile();
// The same with the executable path given.
void Runner_SetDefaultGameFileFrom(const char* executablePath);

// After the command line: a known game file path becomes its full path.
void Runner_MakeGamePathAbsolute();

// The at-sign moves of program start, in the game's own directory: a file
// named "a@b@c" becomes "a/b/c", the folders made on the way. Hidden,
// read-only and non-regular files stay, and so does a name with an empty,
// "." or ".." folder or one that is not a real folder; an existing file is
// never replaced.
void Runner_ApplyAtSignMoves(const char* gamePath);

// The options path of a game path: up to its last '/' (or, without one, its
// last '\'), then "/options.ini"; empty when the path has no separator.
std::string Runner_OptionsPath(const char* gamePath);
// The debug-symbols path: the extension of the file name (from its last
// '.') replaced by ".qbdebug", or ".qbdebug" appended when the file name
// has none.
std::string Runner_DebugSymbolsPath(const char* gamePath);

// The loading working directory: the game path up to and including its last
// '/' (else its last '\'; else empty). Set once; a second call keeps the
// first value until Runner_ResetGameFiles.
void SetWorkingDirectoryFromPath(const char* gamePath);
const char* Runner_GetLoadWorkingDirectory();

// options.ini, parsed and kept for the rest of the run (null when absent).
extern INIFile* g_OptionsFile;
// "debugIP" of section DEFAULT: the development machine that the debugger
// link announces itself to. Empty host until given; the port keeps its value
// when the text has no colon.
extern std::string g_DebuggerIdeHost;
extern int32_t g_DebuggerIdePort;
// "VertexBufferMethod" of section Windows, read but used by nothing (0 when
// not read).
extern int32_t g_OptionsVertexBufferMethod;

// Called for every section of options.ini that names a pre-graphics
// initialisation library, with its argument ("" when absent). The extension
// subsystem installs it; until then nothing is called.
using PreGraphicsInitFn = void (*)(const char* library, const char* argument);
void Runner_SetPreGraphicsInit(PreGraphicsInitFn fn);

// Applies a parsed options file: pre-graphics libraries, the Windows
// settings the command line did not set, then the DEFAULT keys.
void Runner_ApplyOptions(const INIFile& options);

// RunnerLoadGame: settles the game path, reads options.ini and the debug
// symbols, reads the game-data image and hands it to the loader
// (GameData_SetImage). Without a game path, or when no image can be read,
// the process ends with exit code 1 (after "Unable to find game!!: %s" in a
// message box in the second case). Returns only with an image.
bool RunnerLoadGame();
// The resolved game path (empty before RunnerLoadGame settled it).
const char* Runner_GetGamePath();
// The game file read into private memory on huge pages (the loader patches
// it in place); null when it is no regular file, cannot be read whole or
// does not fit the 32-bit sizes of the container. Released with Runner_FreeGameImage.
uint8_t* Runner_ReadGameImage(const char* path, uint32_t* size);
void Runner_FreeGameImage(uint8_t* image, uint32_t size);
// The image read by RunnerLoadGame (null before).
uint8_t* Runner_GameImage();
uint32_t Runner_GameImageSize();

// Tests: a hook that replaces the process exit (it must not return; it may
// throw). Null restores the exit.
void RunnerLoadGame_SetExitHook(void (*hook)(int code));

// Frees the image, the debug symbols and the options file, and forgets the
// game path and working directory (shutdown, and between tests).
void Runner_ResetGameFiles();
