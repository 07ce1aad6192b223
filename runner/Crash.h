// Last-chance crash handling: with the crash-dump option (-minidump,
// -fullminidump or -headless) a fatal signal prints what the scripts were
// doing, writes a crash dump named by a fresh UUID and ends the process with
// exit code 1, without any dialog. The handler runs on its own signal stack
// and does only async-signal-safe work: texts go straight to standard output
// with write(), the dump is written by our own writer from static buffers.
#pragma once

#include <cstddef>
#include <cstdint>

struct CommandLineOptions;

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE and SIGABRT when
// the options ask for crash dumps; does nothing otherwise. Called again (a
// new pass), it takes the new options and save area. The dump directory is
// the -minidumpdir one, else the save area as it is when the fault happens
// (given here or later by Crash_SetSaveDirectory; null or empty: the working
// directory). Texts are copied, so the handler needs no allocation.
void Crash_Install(const CommandLineOptions& options, const char* saveDirectory);
// The save area from now on, once the game's name is known (null or empty:
// none). A path too long to keep counts as none.
void Crash_SetSaveDirectory(const char* saveDirectory);
// Removes the handler and restores the previous dispositions.
void Crash_Uninstall();
bool Crash_IsInstalled();

// The hook for the C runtime's own check failures: prints "Error type %d at
// %s line %d in %s" on standard output and ends the process with code 1.
[[noreturn]] void Runner_RuntimeErrorHook(int errorType, const char* sourceFile, int line, const char* module);

// The dump's path for a directory and UUID text: the directory followed
// directly by the UUID and ".dmp" when it ends in '/' or '\\', else with a
// '/' between. Writes at most size - 1 bytes; returns false when it did not
// fit.
bool Crash_DumpPath(char* out, size_t size, const char* directory, const char* uuid);
// A new random (version 4) UUID in its canonical lower-case form: 36
// characters and a terminator.
void Crash_NewUuid(char out[37]);

// Where the script call stack comes from: walks the entries, newest first,
// calling `line` with each entry's text ("name:line", or "name" for code
// without line information). Installed by Crash_Install from the
// interpreter's call-stack walk; tests may replace it.
using CrashStackLineFn = void (*)(const char* text, void* user);
using CrashStackWalker = void (*)(CrashStackLineFn line, void* user);
void Crash_SetStackWalker(CrashStackWalker walker);

