/*
 * Resolves the room the layer builtins work on, then finds layers and elements from script
 * arguments in the room the caller passes on; a failed lookup gives null.
 */
#include "game/layers/ElementArgs.h"

#include "game/Room.h"
#include "vm/Builtins.h"

int32_t g_ElementArgsTargetRoom = -1;

CRoom* ElementArgs_TargetRoom()
{
    const int32_t index = g_ElementArgsTargetRoom;
    if (index == -1) return g_RunRoom;
    if (index >= 0) {
        CRoom* live = g_LiveRooms.Get(uint64_t(index));
        // A live room that is not persistent is passed over, so its template is returned when
        // there is one.
        if (live != nullptr && live->persistent) return live;
        if (CRoom* t = g_RoomTemplates.Get(uint64_t(index))) return t;
    }
    return g_RunRoom;
}

CLayer* ElementArgs_Layer(CRoom* room, int32_t argc, RValue* args, int32_t index)
{
    if (index < argc && (args[index].kind & KIND_MASK) == VALUE_STRING) {
        const char* name = Arg_GetString(argc, args, index);
        return room != nullptr ? CLayerManager::GetLayerFromName(room, name) : nullptr;
    }
    const int32_t id = Arg_GetRef(argc, args, index, REFTAG_LAYER, false);
    return room != nullptr ? CLayerManager::GetLayerFromID(room, id) : nullptr;
}

CLayerElementBase* ElementArgs_Element(CRoom* room, int32_t argc, RValue* args, int32_t index, uint32_t kind)
{
    // Read before the room test, so the argument is still converted when there is no room.
    const int32_t id = Arg_GetInt32(argc, args, index);
    if (room == nullptr) return nullptr;
    CLayerElementBase* e = CLayerManager::GetElementFromID(room, id);
    return e != nullptr && e->Is(kind) ? e : nullptr;
}

bool ElementArgs_ForcedDepth(float*)
{
    return false; // nothing turns the forced depth on yet
}
