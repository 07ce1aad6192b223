// tilemap_set and tilemap_get on a 256 x 256 map of the current room, called
// through the builtins' function pointers as the interpreter calls them, at
// cells spread over the whole map (no tile set: the word is stored
// unchecked).
#include <benchmark/benchmark.h>

#include <cstring>

#include "game/Room.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/layers/TilemapBuiltins.h"

namespace {

// Searches the table by name from the start and gives null when no entry matches. The callers
// below call the pointer without testing it, so the name must be one that g_TilemapBuiltins holds.
BuiltinImpl Impl(const char* name)
{
    for (int32_t i = 0; i < g_TilemapBuiltinCount; ++i)
        if (strcmp(g_TilemapBuiltins[i].name, name) == 0) return g_TilemapBuiltins[i].impl;
    return nullptr;
}

// Makes its own room the current one for the object's life. The member previous is initialised
// before the constructor body runs, so it still holds the room that the destructor puts back.
struct MapRoom {
    CRoom room;
    CRoom* previous = g_RunRoom;
    int32_t id = -1;
    MapRoom()
    {
        CLayerManager::InitPools();
        Room_SetCurrent(&room);
        CLayer* layer = CLayerManager::AddLayer(&room, 0, "QvBench", eLayerType_Room);
        RValue args[6], result;
        RValue_SetRef(&args[0], REFTAG_LAYER, layer->id);
        for (int i = 1; i < 6; ++i) RValue_SetReal(&args[i], 0);
        // -1 stands for no tile set; the two arguments after it are the width and height in cells.
        RValue_SetReal(&args[3], -1);
        RValue_SetReal(&args[4], 256);
        RValue_SetReal(&args[5], 256);
        Impl("layer_tilemap_create")(result, nullptr, nullptr, 6, args);
        id = result.v32;
    }
    ~MapRoom()
    {
        // The layers go while the room that owns them still exists and is current.
        CLayerManager::CleanRoomLayers(&room);
        Room_SetCurrent(previous);
    }
};

void BM_TilemapSet(benchmark::State& state)
{
    MapRoom m;
    BuiltinImpl set = Impl("tilemap_set");
    RValue args[4], result;
    RValue_SetReal(&args[0], m.id);
    uint32_t i = 0;
    for (auto _ : state) {
        RValue_SetReal(&args[1], double(i & 0xFF));
        // Column and row, masked to 0..255 to stay inside the map. The column jumps by 37 a call
        // and the row moves on about every 2.5 calls: i = 10 gives 370 & 255 = 114 and 1010 >> 8 =
        // 3.
        RValue_SetReal(&args[2], double((i * 37) & 0xFF));
        RValue_SetReal(&args[3], double((i * 101 >> 8) & 0xFF));
        set(result, nullptr, nullptr, 4, args);
        benchmark::DoNotOptimize(result.real);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TilemapSet);

void BM_TilemapGet(benchmark::State& state)
{
    MapRoom m;
    BuiltinImpl get = Impl("tilemap_get");
    RValue args[3], result;
    RValue_SetReal(&args[0], m.id);
    uint32_t i = 0;
    for (auto _ : state) {
        // The same walk over the cells as in BM_TilemapSet, so the two figures compare.
        RValue_SetReal(&args[1], double((i * 37) & 0xFF));
        RValue_SetReal(&args[2], double((i * 101 >> 8) & 0xFF));
        get(result, nullptr, nullptr, 3, args);
        benchmark::DoNotOptimize(result.real);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TilemapGet);

} // namespace

BENCHMARK_MAIN();
