// Game preparation after the full load: the script table read from SCPT is
// turned into runnable code entries, the global init scripts run with the
// global object as self and other, and the settings of the loaded game are
// applied. Subsystems that are built later (audio, gamepads, drawing,
// cursor, samplers, sequences, render states, the debugger link, methods)
// take part through the service slots below; an empty slot is a step that
// does nothing yet.
#pragma once

#include <cstdint>

class ChunkView;
class CCode;
class CScriptObject;

// What Game_Prepare calls of other subsystems, in its order. Null: not
// built, the step is passed over.
struct GamePrepareServices {
    // Audio start (host tables, library start, result checks) and the main
    // bus struct, added to the object container. Not called with -noaudio.
    void (*audioInit)();
    void (*gamepadInit)();
    // Makes the starting draw colour (the options' "@@DrawColour", kept by
    // the drawing state as its default) the current draw colour.
    void (*applyStartingDrawColour)();
    // The target frame rate from the game speed.
    void (*setFrameRate)(double framesPerSecond);
    // score 0, lives -1, cursor_sprite -1, transition_kind 0 and the draw
    // pass flag 0.
    void (*resetBuiltinVariables)();
    // 0 the default cursor, -1 none.
    void (*setCursor)(int32_t cursor);
    void (*setDefaultSamplers)();
    // The "[[Method]]" prototype, made on the first call (MethodPrototype_Get
    // from the start).
    CScriptObject* (*methodPrototype)();
    // Start-up asked to wait for the debugger; polled until the request is
    // cleared and a debugger is connected.
    bool (*debuggerWaitRequested)();
    bool (*debuggerConnected)();
    void (*debugPoll)();
    // False stops the start with "Failed to prepare Sequences".
    bool (*sequencePrepare)();
    void (*saveRenderStates)();
};
extern GamePrepareServices g_GamePrepareServices;

// The script table: the count, and for each record its code-entry index
// (bit 31: constructor) or, in a file without a CODE chunk, its source text.
extern int32_t Script_Main_number;
extern const char** Script_Main_names; // "Missing Func" for a null record

// Reads SCPT into the script table (replacing the table of an earlier load)
// and installs it for Function_Find. False when the chunk is broken.
bool SCPT_Load(const ChunkView& body);
// Frees the table and the global-init code entries.
void Script_FreeTable();
// Makes a code entry for every script, then runs the global init scripts.
// False when the file has no CODE chunk.
bool Script_Prepare();
// Whether a plain or 100000-based index names an existing script record.
bool Script_Exists(int32_t index);
// The code-entry index of a script record, -1 when none.
int32_t Script_CodeIndex(int32_t index);

// The code entries made for the global init scripts, in GLOB order.
extern CCode** g_GlobalInitCode;
extern int32_t g_GlobalInitCodeCount;

// True on success; false after the message box "Failed to compile the
// scripts." or "Failed to prepare Sequences".
bool Game_Prepare();
