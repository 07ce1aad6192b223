// Fuzz entry of the whole loader: any bytes go through the pre-scan, the full
// load with every chunk reader the engine installs, and the game preparation
// (script table, global init scripts). Each input starts from the same
// clean engine state, so a finding reproduces on its own. The loader tests run
// their mutated corpus through this same entry.
#include "tests/fuzz/LoaderFuzz.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/OutputChannel.h"
#include "gamedata/Registration.h"
#include "runner/ChunkReaders.h"
#include "game/Object.h"
#include "game/Room.h"
#include "game/Timeline.h"
#include "graphics/layers/LayerRoomData.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "host/dialog/MessageBox.h"
#include "runner/CommandLine.h"
#include "runner/Extensions.h"
#include "runner/GamePrepare.h"
#include "runner/Lang.h"
#include "runner/LoadGameData.h"
#include "runner/Tags.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/Variable.h"

namespace {

// Every function name resolves (as script 0), so that no input ends the
// process through the unresolved-name path.
int32_t AnyScript(const char*) { return 0; }

struct FatalLoadError {
    int code;
};
[[noreturn]] void ThrowFatal(int code) { throw FatalLoadError{code}; }

void Quiet(const char*, size_t) {}
void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
// The game's builtins are registered by the engine at start, which is not
// linked here: where nothing else fills their slot, their names resolve to a
// builtin that does nothing (the seeds call game_end).
void RegisterGameBuiltins() { Function_Add("game_end", Nothing, -1); }
bool s_gameBuiltinsOurs = false;
int NoBox(const char*, const char*) { return host::MB_RESULT_OK; }

// What one game load leaves in the engine's globals, dropped: after this the
// engine is as the first input found it.
void DropGame()
{
    Script_FreeTable();
    Extension_FreeAll();
    Object_DeleteAll();
    ROOM_Reset();
    g_MaxRoomLayerId = 0;
    g_LastDynamicLayerId = 0;
    Timeline_FreeAll();
    LANG_Free();
    Tags_Free();
    // Texture pages point into the image: they go before it.
    GR_Texture_FreeTable();
    while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
    GR_Texture_SetStaticDataRange(nullptr, nullptr);
    GameData_SetImage(nullptr, 0);
    Code_SetChunk(nullptr, 0, nullptr, 0);
    g_StringTable = nullptr;
    g_StringTableCount = 0;
    g_KeptChunks.clear();
    g_RoomOrder.SetLength(0);
    g_GameHeader = GameHeader{};
    g_RuntimeIdCounter = 0;
    g_VariGlobalCount = g_VariInstanceCount = g_VariLocalsMaximum = 0;
    g_CodeChunkPresent = false;
    g_OptionFlags = OPTION_DEFAULT_BITS;
    Options_Apply();
    g_OptionWindowColour = 0xFF000000u;
    g_OptionSleepMargin = -1;
    g_OptionHasDrawColour = false;
    g_OptionDrawColour = 0;
    memset(g_GameVersionNumbers, 0, sizeof g_GameVersionNumbers);
    g_RunnerOptions.sleepMargin = 10;
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    g_GameEndingAfterError = false;
    g_AbortOnAllErrors = false;
    Variable_InitNameTables(0, 0);
    Function_FreeAll();
}

bool s_ready = false;
// With QV_FUZZ_SEED_CHECK set, every input must load all the way (the test
// suite replays the seeds this way, so that a seed the loader no longer takes
// is noticed).
const bool s_seedCheck = getenv("QV_FUZZ_SEED_CHECK") != nullptr;

void Setup()
{
    Output::SetStdoutSink(Quiet);
    host::SetMessageBoxImpl(NoBox);
    Loader_SetRefusalEcho(false);
    Loader_SetFatalExitHook(ThrowFatal);
    Function_SetScriptFindHook(AnyScript);
    if (Registration_GetRoutine(BuiltinRoutine::Game) == nullptr) {
        Registration_SetRoutine(BuiltinRoutine::Game, RegisterGameBuiltins);
        s_gameBuiltinsOurs = true;
    }
    Game_InstallChunkReaders();
    g_Headless = true;
    DropGame();
    s_ready = true;
}

} // namespace

int g_LoaderFuzzPrepared = 0;

void LoaderFuzz_Release()
{
    if (!s_ready) return;
    DropGame();
    Game_RemoveChunkReaders();
    Function_SetScriptFindHook(nullptr);
    if (s_gameBuiltinsOurs) Registration_SetRoutine(BuiltinRoutine::Game, nullptr);
    s_gameBuiltinsOurs = false;
    Loader_SetFatalExitHook(nullptr);
    Loader_SetRefusalEcho(true);
    host::SetMessageBoxImpl(nullptr);
    Output::SetStdoutSink(nullptr);
    s_ready = false;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (!s_ready) Setup();
    if (size > 0xFFFFFFFFu) return 0;
    const int prepared = g_LoaderFuzzPrepared;
    // The loader patches the image in place: it gets a copy it may write.
    std::vector<uint8_t> image(data, data + size);
    uint8_t* base = image.empty() ? nullptr : image.data();
    GameData_SetImage(base, uint32_t(size));
    try {
        if (Code_Load()) {
            // Entries are built from the checked chunk; every one must be
            // safe to construct and destroy.
            const int32_t n = Code_ChunkEntryCount();
            for (int32_t i = 0; i < n && i < 64; ++i) delete new CCode(i);
            if (LoadGameData(base, uint32_t(size))) {
                // Tile words stay coded in the image until needed: decode
                // every room's now, bounded by the image's end.
                for (uint64_t r = 0; r < g_RoomTemplates.Count(); ++r) {
                    CRoom* room = g_RoomTemplates[r];
                    if (room == nullptr) continue;
                    for (CLayer* l = room->layerState.layers.first; l != nullptr; l = l->next)
                        for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next)
                            if (e->type == eLayerElement_Tilemap) Layer_TilemapTiles(static_cast<CLayerTilemapElement*>(e));
                }
                ++g_LoaderFuzzPrepared;
                // Mutated code may do anything a script may: a fatal error
                // ends the script run here instead of the process.
                const bool suppressed = g_ErrorsSuppressed;
                g_ErrorsSuppressed = true;
                Game_Prepare();
                g_ErrorsSuppressed = suppressed;
            }
        }
    } catch (const FatalLoadError&) {
    }
    DropGame();
    if (s_seedCheck && g_LoaderFuzzPrepared == prepared) {
        fprintf(stderr, "a seed was refused\n");
        abort();
    }
    return 0;
}
