// Fuzz entry of the saved-game reader: any bytes go through Game_ReadState
// against a loaded game with a current room of two instances. A refused
// stream must leave the game as it was; an accepted one replaces the rooms,
// and the next input starts from whatever that left. With
// QV_SAVE_SEED_OUT set, the start state is written there as a seed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/MemoryBuffer.h"
#include "game/Instance.h"
#include "game/InstanceIterator.h"
#include "game/InstanceVariables.h"
#include "game/Object.h"
#include "game/Room.h"
#include "game/layers/LayerManager.h"
#include "graphics/Camera.h"
#include "runner/LoadGameData.h"
#include "runner/SaveGame.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Builtins.h"
#include "vm/Code.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/Variable.h"

namespace {

std::vector<uint8_t> s_file;

void IgnoreError(const VMErrorReport&) {}
bool MainThread() { return true; }
void Quiet(const char*, size_t) {}
void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}
void RegisterBuiltins() { Function_Add("show_debug_message", Nothing, -1); }

std::vector<uint8_t> Save()
{
    MemoryBuffer b;
    Game_WriteState(&b);
    return {b.Data(), b.Data() + b.Size()};
}

bool Setup()
{
    MemoryManager::EnablePools();
    Output::SetStdoutSink(Quiet);
    g_Headless = true;
    VM_SetErrorThrowHook(IgnoreError, MainThread);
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
    if (const char* out = getenv("QV_SAVE_SEED_OUT")) {
        const std::vector<uint8_t> seed = Save();
        if (FILE* f = fopen(out, "wb")) {
            fwrite(seed.data(), 1, seed.size(), f);
            fclose(f);
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = Setup();
    (void)ready;
    const std::vector<uint8_t> before = Save();
    MemoryBuffer in(data, size);
    g_PendingRoomChange = ROOM_CHANGE_NONE;
    if (!Game_ReadState(&in) && Save() != before) abort(); // a refused load changed the game
    if (g_RunRoom == nullptr) abort();
    GC_Collect(4);
    return 0;
}
