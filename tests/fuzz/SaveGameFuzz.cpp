// Fuzz entry of the saved-game reader: any bytes go through Game_ReadState
// against a loaded game with a current room of two instances, with the
// engine's own error handler (an error raised by a load would throw out of
// the frame: that is a finding). A refused stream must leave the game as it
// was; an accepted one replaces the rooms and is followed by a refused copy
// of itself (its marker broken), checked the same way. After each attempt
// the game runs a step. The next input starts from whatever that left,
// unless the step or the next save raised the game's error for bounds that
// are not finite (an accepted speed of 1e38 moves an instance to infinity,
// as a script may): the game would end there, so the next input starts from
// the first state again. Any other error raised there is a finding. With
// QV_SAVE_SEED_OUT set to a directory, the seeds are written there: the
// start state without its struct (start.qsav) and with it (struct.qsav).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/MemoryBuffer.h"
#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/Camera.h"
#include "graphics/layers/LayerScripts.h"
#include "runner/LoadGameData.h"
#include "runner/SaveGame.h"
#include "runner/Step.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/Exception.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Method.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/Variable.h"

namespace {

std::vector<uint8_t> s_file;

void Quiet(const char*, size_t) {}
// With QV_FUZZ_SEED_CHECK set, every input must load (the test suite replays
// the seeds this way, so that a seed the reader no longer takes is noticed),
// and the reader's messages are shown.
const bool s_seedCheck = getenv("QV_FUZZ_SEED_CHECK") != nullptr;
void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
void RegisterBuiltins() { Function_Add("show_debug_message", Nothing, -1); }

std::vector<uint8_t> s_start;
// The last step raised the game's error: in the engine the game ended there.
bool s_ended = false;

std::vector<uint8_t> Save()
{
    MemoryBuffer b;
    Game_WriteState(&b);
    return {b.Data(), b.Data() + b.Size()};
}

// The game's error for an instance whose bounds are not finite, the one
// error a step or a save over accepted values may raise. Any other is a
// finding: a load let through what the game cannot run.
bool BoundsError(const QBQVLException& e)
{
    if ((e.value.kind & KIND_MASK) != VALUE_OBJECT || e.value.obj == nullptr) return false;
    const RValue* m = e.value.obj->FindOwnSlot(Variable_GetSlot("message"));
    const char* text = m != nullptr && (m->kind & KIND_MASK) == VALUE_STRING ? RValue_StringText(m) : nullptr;
    return text != nullptr && strstr(text, " with invalid bound ") != nullptr;
}

// The state now; when the game has ended, or taking the state raises the
// game's error, the game as it began instead.
std::vector<uint8_t> SaveOrRestart()
{
    if (!s_ended) {
        try {
            return Save();
        } catch (const QBQVLException& e) {
            if (!BoundsError(e)) abort();
        }
    }
    s_ended = false;
    MemoryBuffer start(s_start.data(), s_start.size());
    if (!Game_ReadState(&start)) abort();
    return Save();
}

bool Setup()
{
    MemoryManager::EnablePools();
    if (!s_seedCheck) Output::SetStdoutSink(Quiet);
    g_Headless = true;
    GC_SetMainThread();
    Exception_Install();
    Loader_SetBuiltinRegistration(RegisterBuiltins);
    Variable_BuiltIn_Init(Variable_BuiltIn_InitInstance, nullptr);
    qvgame::GameWriter game;
    for (const char* name : {"QvBlock", "QvOther"}) {
        qvgame::GameObject o;
        o.name = name;
        game.objects.push_back(o);
    }
    std::vector<std::string> errors;
    if (!game.Build(s_file, errors)) abort();
    GameData_SetImage(s_file.data(), uint32_t(s_file.size()));
    if (!Code_Load() || !LoadGameData(s_file.data(), uint32_t(s_file.size())) || !Object_LoadFromGameData()) abort();
    Instance_InstallServices();
    CLayerManager::InitPools();
    // The rooms' instances are what the collector must keep.
    GC_AddRootProvider(Room_PushCollectorRoots);
    Camera_InstallCollectorRoots();
    // As the engine does at start: the layer-script instance is kept.
    Layer_InstallScriptRoots();
    const int32_t hp = Variable_GetOrAddSlot("qv_hp");
    auto* room = new CRoom();
    g_LiveRooms.SetLength(1);
    g_LiveRooms[0] = room;
    Room_SetCurrent(room);
    g_CurrentRoomIndex = 0;
    CInstance* a = Room_CreateInstanceDepth(12.0f, 3.0f, 0.0f, 0);
    RValue five = RValue_MakeReal(5.0);
    RValue_Copy(a->GetOrAddSlot(hp), &five);
    a->SetPathIndex(1);
    Room_CreateInstanceDepth(40.0f, 50.0f, -10.0f, 1);
    const std::vector<uint8_t> plain = Save();
    // A struct that holds itself and a number: the saved form of structs is
    // in the second seed, and in the start state.
    RValue st;
    RValue_SetUndefined(&st);
    Struct_Create(&st);
    if (st.kind == VALUE_OBJECT) {
        RValue_Copy(st.obj->GetOrAddSlot(hp), &five);
        RValue_Copy(st.obj->GetOrAddSlot(Variable_GetOrAddSlot("qv_me")), &st);
        RValue_Copy(a->GetOrAddSlot(Variable_GetOrAddSlot("qv_s")), &st);
    }
    s_start = Save();
    if (const char* out = getenv("QV_SAVE_SEED_OUT")) {
        const std::pair<const char*, const std::vector<uint8_t>*> seeds[] = {{"start.qsav", &plain},
                                                                            {"struct.qsav", &s_start}};
        for (const auto& [name, bytes] : seeds) {
            const std::string path = std::string(out) + "/" + name;
            FILE* f = fopen(path.c_str(), "wb");
            if (f == nullptr || fwrite(bytes->data(), 1, bytes->size(), f) != bytes->size()) abort();
            fclose(f);
        }
    }
    return true;
}

// Loads the bytes; a refused load must leave the game as it was. True when
// the load was accepted.
bool LoadChecked(const uint8_t* data, size_t size)
{
    // An accepted input may have left a room change pending: clear it before
    // the state is taken, or a refused load that follows would seem to
    // change it.
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    const std::vector<uint8_t> before = SaveOrRestart();
    MemoryBuffer in(data, size);
    bool accepted = false;
    try {
        accepted = Game_ReadState(&in);
    } catch (...) {
        abort(); // a load raised an error: in the engine it would end the game
    }
    if (!accepted && Save() != before) abort(); // a refused load changed the game
    if (g_RunRoom == nullptr) abort();
    // The game goes on: one step over what the load left. A room change it
    // asked for is not taken (the game has no room templates).
    try {
        Run_Update();
    } catch (const QBQVLException& e) {
        if (!BoundsError(e)) abort();
        s_ended = true;
        g_PendingRoomChange = ROOM_CHANGE_NONE;
        return accepted;
    }
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    return accepted;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    const bool accepted = LoadChecked(data, size);
    if (s_seedCheck && !accepted) {
        fprintf(stderr, "a seed was refused\n");
        abort();
    }
    if (accepted && size >= 4) {
        // The state the load left must hold against a refused load as well:
        // the same bytes without their marker.
        std::vector<uint8_t> broken(data, data + size);
        broken[0] ^= 0xFF;
        LoadChecked(broken.data(), broken.size());
    }
    GC_Collect(4);
    return 0;
}
