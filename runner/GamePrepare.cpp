/*
 * Builds the script table from its chunk and later brings the game to the point where it can
 * start. SCPT_Load fills arrays that share one index, the script number, and hands them to the VM;
 * Game_Prepare then calls the service hooks in a fixed order and has Script_Prepare create the
 * code objects and run the global init scripts. The table must therefore be loaded first, and
 * g_CodeChunkPresent must be settled before that, since it decides how a record is read. Hooks are
 * optional, and a null one is skipped.
 */
#include "runner/GamePrepare.h"

#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "runner/CommandLine.h"
#include "gamedata/DebugSymbols.h"
#include "runner/LoadGameData.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Method.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/Script.h"
#include "vm/VariableAccess.h"

// The services that exist below the runner are wired from the start.
GamePrepareServices g_GamePrepareServices = [] {
    // The braces set the other services to null, which the callers here take to mean "not
    // installed".
    GamePrepareServices s{};
    s.methodPrototype = MethodPrototype_Get;
    return s;
}();

int32_t Script_Main_number = 0;
const char** Script_Main_names = nullptr;
CCode** g_GlobalInitCode = nullptr;
// Counts the entries filled so far, not the size of the array, which may be larger when an init
// script ends the game early.
int32_t g_GlobalInitCodeCount = 0;

namespace {

constexpr const char* kMissingName = "Missing Func";

// Parallel to the script table: what SCPT gave each record.
struct ScriptSource {
    // The word is stored with its top bit, so a constructor's index is negative: 0x80000005 is
    // kept as -2147483643.
    int32_t codeIndex = -1; // bit 31: constructor
    char* sourceText = nullptr;
};
// Points into s_recordStore; null marks a script number without a record.
CScript** s_records = nullptr;
ScriptSource* s_sources = nullptr;
// The records and the copies of the names, one block each for the whole
// table: a game has thousands of scripts.
CScript* s_recordStore = nullptr;
char* s_nameStore = nullptr;

void FreeGlobalInitCode()
{
    for (int32_t i = 0; i < g_GlobalInitCodeCount; ++i) delete g_GlobalInitCode[i];
    delete[] g_GlobalInitCode;
    g_GlobalInitCode = nullptr;
    g_GlobalInitCodeCount = 0;
}

} // namespace

// The VM's table is cleared before the memory behind it goes, and each record's code is deleted
// before the block that holds the records. It also works on a half-filled table, and a repeated
// call finds a count of 0 and null pointers.
void Script_FreeTable()
{
    FreeGlobalInitCode();
    Script_ClearTable();
    for (int32_t i = 0; i < Script_Main_number; ++i) {
        if (s_records[i] != nullptr) delete s_records[i]->code;
        QV_FREE(s_sources[i].sourceText);
    }
    delete[] s_records;
    delete[] s_recordStore;
    QV_FREE(s_nameStore);
    delete[] Script_Main_names;
    delete[] s_sources;
    s_records = nullptr;
    s_recordStore = nullptr;
    s_nameStore = nullptr;
    Script_Main_names = nullptr;
    s_sources = nullptr;
    Script_Main_number = 0;
}

// Replaces the current table, which is gone even when the new one is refused. Each failure after
// the allocations goes through Script_FreeTable, so the result is a whole table or an empty one.
bool SCPT_Load(const ChunkView& v)
{
    Script_FreeTable();
    uint32_t n;
    if (!v.List(0, 4, &n)) {
        Loader_ChunkError(v.Chunk(), "the script list does not fit in the chunk");
        return false;
    }
    // One element is the minimum, so an empty list still gets real arrays. The trailing
    // parentheses set the pointers to null, which Script_FreeTable relies on for entries not yet
    // reached.
    s_records = new CScript*[n ? n : 1]();
    Script_Main_names = new const char*[n ? n : 1]();
    s_sources = new ScriptSource[n ? n : 1];
    s_recordStore = new CScript[n ? n : 1];
    // Set before the records are read, so that freeing after an error visits the source texts
    // already copied.
    Script_Main_number = int32_t(n);
    const GameData& d = v.Data();
    // The names' bytes first, so that their copies take one block. A record
    // that does not read is refused by the walk below.
    uint64_t nameBytes = 1;
    // Names "a" and "bcd" give 1 + 2 + 4 = 7 bytes; the starting 1 keeps the request above zero.
    // The walk below copies no name that is not counted here, so it stays inside the block.
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0, nameRef = 0;
        const char* name = nullptr;
        v.U32(4 + 4ull * i, &at);
        if (at != 0 && d.U32(at, &nameRef) && d.Text(nameRef, &name) && name != nullptr) nameBytes += strlen(name) + 1;
    }
    s_nameStore = static_cast<char*>(QV_ALLOC_NOCLEAR(nameBytes));
    if (s_nameStore == nullptr) { // reported by the allocator
        Script_FreeTable();
        return false;
    }
    char* nextName = s_nameStore;
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t at = 0;
        v.U32(4 + 4ull * i, &at);
        if (at == 0) {
            Script_Main_names[i] = kMissingName;
            continue;
        }
        uint32_t nameRef = 0, second = 0;
        const char* name = nullptr;
        // The 64-bit sum keeps an offset near 4 GB from wrapping round to the start of the file.
        if (!d.U32(at, &nameRef) || !d.U32(uint64_t(at) + 4, &second) || !d.Text(nameRef, &name) ||
            name == nullptr) {
            Loader_ChunkError(v.Chunk(), "script record %u at offset %u lies outside the file", i, at);
            Script_Main_names[i] = kMissingName;
            Script_FreeTable();
            return false;
        }
        // The record's second word is a code index when the file has a code chunk, otherwise a
        // reference to source text.
        if (g_CodeChunkPresent) {
            s_sources[i].codeIndex = int32_t(second);
        } else {
            const char* source = nullptr;
            if (!d.Text(second, &source)) {
                Loader_ChunkError(v.Chunk(), "the source text of script %u lies outside the file", i);
                Script_Main_names[i] = kMissingName;
                Script_FreeTable();
                return false;
            }
            s_sources[i].sourceText = String_Duplicate(source != nullptr ? source : "");
        }
        s_records[i] = &s_recordStore[i];
        const size_t length = strlen(name) + 1;
        memcpy(nextName, name, length);
        Script_Main_names[i] = nextName;
        nextName += length;
    }
    // The VM sees the table only once all records have been read.
    Script_SetTable(Script_Main_number, s_records, Script_Main_names);
    return true;
}

// Takes a plain script number or one offset by FUNCTION_ID_SCRIPT_BASE, so 3 and the base plus 3
// name the same script.
bool Script_Exists(int32_t index)
{
    if (index >= FUNCTION_ID_SCRIPT_BASE) index -= FUNCTION_ID_SCRIPT_BASE;
    return index >= 0 && index < Script_Main_number && s_records[index] != nullptr;
}

// Gives -1 for a missing script, but a constructor's index is negative too, so a test for "below
// 0" does not tell the two apart.
int32_t Script_CodeIndex(int32_t index)
{
    return Script_Exists(index) ? s_sources[index >= FUNCTION_ID_SCRIPT_BASE ? index - FUNCTION_ID_SCRIPT_BASE : index].codeIndex
                                : -1;
}

bool Script_Prepare()
{
    GamePrepareServices& s = g_GamePrepareServices;
    if (s.methodPrototype != nullptr) {
        static CScriptObject* kept = nullptr;
        CScriptObject* prototype = s.methodPrototype();
        // The remembered pointer keeps a second call from adding the same prototype to the
        // container again.
        if (prototype != nullptr && prototype != kept) {
            ObjectContainer_Add(prototype);
            kept = prototype;
        }
    }
    for (int32_t i = 0; i < Script_Main_number; ++i) {
        CScript* record = s_records[i];
        if (record == nullptr) continue;
        // Source text is never compiled: a file without code cannot run.
        if (!g_CodeChunkPresent) {
            VM_Error("COMPILATION ERROR in Script: %s\n%s", Script_Main_names[i],
                     g_LastError != nullptr ? g_LastError->text : "");
            return false;
        }
        // Code made by an earlier call is reused; Script_FreeTable deletes it.
        if (record->code == nullptr) {
            record->code = new CCode(s_sources[i].codeIndex);
            DebugSymbols_Attach(record->code);
        }
    }

    if (s.debuggerWaitRequested != nullptr && s.debuggerWaitRequested()) {
        g_MainOutput.Output("Waiting for debugger to connect...\n");
        // Waits until the request is withdrawn and a debugger is connected. Without a connection
        // hook only the request counts.
        while (s.debuggerWaitRequested() || (s.debuggerConnected != nullptr && !s.debuggerConnected()))
            if (s.debugPoll != nullptr) s.debugPoll();
    }

    FreeGlobalInitCode();
    const uint32_t count = g_GlobalInitScripts.count;
    g_GlobalInitCode = new CCode*[count ? count : 1]();
    CScriptObject* global = g_GlobalObject;
    for (uint32_t i = 0; i < count; ++i) {
        // A game end asked for by an earlier init script stops the rest.
        if (g_PendingRoomChange == ROOM_CHANGE_END) break;
        CCode* code = new CCode(g_GlobalInitScripts.At(i));
        DebugSymbols_Attach(code);
        // Stored before it runs, so FreeGlobalInitCode owns it whatever the script does.
        g_GlobalInitCode[g_GlobalInitCodeCount++] = code;
        // What an init script returns is dropped: it is not asked for.
        const bool ok = Code_Execute(global, global, code, nullptr);
        // A failing init script is reported and the error flag cleared, so the next one still runs
        // and the result stays true.
        if (!ok) {
            VM_Error("%s", g_LastError != nullptr ? g_LastError->text : "");
            g_ErrorOccurred = false;
        }
    }
    return true;
}

bool Game_Prepare()
{
    GamePrepareServices& s = g_GamePrepareServices;
    g_MainOutput.Output("Audio_Init()\n");
    if (!g_RunnerOptions.noAudio && s.audioInit != nullptr) s.audioInit();
    if (s.gamepadInit != nullptr) s.gamepadInit();

    g_MainOutput.Output("Game_Prepare()\n");
    if (s.applyStartingDrawColour != nullptr) s.applyStartingDrawColour();
    if (s.setFrameRate != nullptr) s.setFrameRate(double(g_GameHeader.gameSpeed));
    // Comes before Script_Prepare, which already runs game code: what init scripts assign to
    // built-in variables is not reset afterwards here.
    if (s.resetBuiltinVariables != nullptr) s.resetBuiltinVariables();
    // Option bit 4: the cursor is shown.
    if (s.setCursor != nullptr) s.setCursor((g_OptionFlags & (1ull << 4)) != 0 ? 0 : -1);
    if (s.setDefaultSamplers != nullptr) s.setDefaultSamplers();

    g_MainOutput.Output("Script_Prepare() \n");
    if (!Script_Prepare()) {
        ShowMessageBox("Failed to compile the scripts.");
        return false;
    }
    g_MainOutput.Output("TimeLine_Prepare() \n");
    g_MainOutput.Output("Object_Prepare() \n");
    g_MainOutput.Output("Room_Prepare() \n");
    // A missing hook counts as success; only one that returns false stops the start.
    if (s.sequencePrepare != nullptr && !s.sequencePrepare()) {
        ShowMessageBox("Failed to prepare Sequences");
        return false;
    }
    if (s.saveRenderStates != nullptr) s.saveRenderStates();
    g_MainOutput.Output("Finished PrepareGame() \n");
    return true;
}
