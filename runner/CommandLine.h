// The runner's command line: a tokenizer over the process command line text
// and the options it recognises. Parsing runs once per pass of the entry,
// before anything else of the engine exists, so every option only stores a
// value that a later step reads.
//
// Where an option's reader already exists, the option sets that reader's own
// flag (g_OldExec, g_Trace, g_Headless, g_ShowErrorDialogs, the output
// channels' log files and system-debugger copy). Everything else lands in
// g_RunnerOptions, which the subsystems that act on it read.
#pragma once

#include <cstddef>
#include <cstdint>

// The runner's own name and version, as the banner gives them.
inline constexpr const char* RUNNER_PRODUCT_NAME = "Quorvalis Runner";
inline constexpr int32_t RUNNER_VERSION[4] = {1, 0, 0, 1};

// Monitor placement chosen by "-monitor".
enum MonitorMode : int32_t {
    MONITOR_MODE_MAIN = 0,     // "main"
    MONITOR_MODE_NUMBERED = 1, // a monitor number
    MONITOR_MODE_SPAN = 2,     // "span": the window covers every monitor
};

// Overlay mask bits set by "-debug" and "-audiodebug".
inline constexpr uint32_t DEBUG_OVERLAY_DEBUG_FLAGS = 0x40000002u;
inline constexpr uint32_t DEBUG_OVERLAY_AUDIO_FLAGS = 0x40000010u;

// Process-wide settings of the command line. Texts are owned (engine
// allocator) and null when not given.
struct CommandLineOptions {
    // Reset at the start of every parse.
    uint32_t debugOverlayFlags = 0;     // overlay open mask
    bool debugMode = false;
    bool extensionCallsDisabled = false; // "-ext": native calls return at once
    bool recordInput = false;
    bool playbackInput = false;
    bool noAudio = false;
    bool inAWindow = false;              // clears the header's full-screen bit
    bool helpRequested = false;          // "-help", "--help" or "-h": the usage, then exit

    // Kept from earlier passes unless an option sets them.
    uint32_t debugOverlayFlags2 = 0;     // overlay collapsed mask
    bool vmTrace = false;
    bool showErrors = true;              // copied into g_ShowErrorDialogs by the loader
    bool crashDump = false;
    bool fullCrashDump = false;
    bool storeBuild = false;             // "-steam": no external_define/_call/_free
    bool networkDebug = false;
    bool noErrorDialog = false;
    bool noSplash = false;
    bool skipFullCollections = false;
    bool collectorEnabled = true;
    bool startupTrace = false;           // "-debugoutput" wakes the start-up trace channel
    bool sleepMarginSet = false;         // options.ini must not override it
    bool vertexBufferMethodSet = false;  // options.ini "VertexBufferMethod" not consulted
    bool alternateSync = false;          // options.ini "AlternateSyncMethod" not consulted
    bool noDirectInput = false;
    bool liveWallpaper = false;          // never cleared once set
    int32_t sleepMargin = 10;            // milliseconds, as given (no clamping)
    int32_t profileDumpInterval = 0;      // seconds between profile reports; 0: at shutdown only
    int32_t monitorMode = MONITOR_MODE_MAIN;
    int32_t monitorNumber = -1;
    char* dumpDirectory = nullptr;       // "-minidumpdir"
    char* profileDumpPath = nullptr;
    char* inputFilePath = nullptr;       // "-record" / "-playback"
    char* gameFilePath = nullptr;        // null while no game file is known
    char* exitGamePath = nullptr;        // "-exit"
    char* workingDirectory = nullptr;    // "-dir"
    char* debugSymbolsPath = nullptr;    // "-qbdebugpath"

    // Texts compare by address.
    bool operator==(const CommandLineOptions&) const = default;
};

extern CommandLineOptions g_RunnerOptions;

// The process command line text (UTF-8) that Runner_ParseCommandLine reads.
// The text is copied; null clears it.
void Runner_SetCommandLineText(const char* text);
const char* Runner_GetCommandLineText();

// Builds a command line text from an argument vector so that the tokenizer
// gives the arguments back: an argument that is empty or holds a separator
// byte is written in double quotes. A double quote cannot be written inside
// a token (it only toggles quoting), so quotes inside arguments are dropped.
// Returns an owned text (engine allocator).
char* Runner_BuildCommandLine(int argc, const char* const* argv);

// Replaces an owned text setting with a copy of `value` (null clears it);
// the earlier value is freed first. The entry uses it for the default game
// file before the command line is parsed.
void Runner_SetPath(char** setting, const char* value);

// Reads the next token of `text` from `pos` into the current-token buffer
// and appends a copy to the token list. Returns the position of the byte that
// ended the token (the position itself when there is no token).
size_t Runner_NextCommandLineToken(size_t pos, const char* text);
// The last token read (empty text when none).
const char* Runner_CurrentToken();

// Applies the command line text to g_RunnerOptions and the engine flags.
void Runner_ParseCommandLine();

// The usage text that "-help" prints: one line per option a user can give.
const char* Runner_UsageText();

// The token list of the last parse (entry 0 is the executable); the
// parameter builtins report it. The array stays valid until the next parse.
const char* const* CommandLine_Args(int32_t* count);

// The value of a name=value argument: the text after the "=" of the first
// argument after the executable that starts with `key` followed directly by
// "="; the empty text when there is none. The result points into the token
// list. Used for the rollback keys "game", "track", "api_env" and
// "frontend_env".
const char* CommandLine_FindValue(const char* key);

// Frees the token list, the current token and every owned text of
// g_RunnerOptions, and puts the record back to its process-start state.
void Runner_FreeCommandLine();
