// asset_get_index of a room name (the room table comes late in the kind
// order) with 1,000 objects, sprites, sounds, paths, fonts, timelines,
// scripts and rooms, and 3,000 registered builtins, so that the name passes
// every table before it is found. Tilesets are not filled (the table is
// only read from a game file); their scan is the same loop as the fonts'.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "game/Object.h"
#include "graphics/fonts/Font.h"
#include "graphics/sprites/Sprite.h"
#include "runner/AssetLookup.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/RValue.h"
#include "vm/Script.h"

namespace {

// Size of the filled tables; names run from 0 to kEach - 1. The benchmark searches for "rmQV999"
// and expects index 999, the last room, so a change here needs both of those changed as well.
constexpr int32_t kEach = 1000;

std::vector<std::string> Names(const char* prefix, int32_t n)
{
    std::vector<std::string> out;
    for (int32_t i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}

// These vectors own the characters that the lookup tables point into. Growing or reordering one
// after SetUp would leave stale pointers behind, since a short string may keep its text inside the
// string object itself.
std::vector<std::string> s_sounds = Names("sndQV", kEach);
std::vector<std::string> s_paths = Names("pthQV", kEach);
std::vector<std::string> s_builtins = Names("qv_builtin_", 3 * kEach);
std::vector<std::string> s_timelineNames = Names("tlQV", kEach);
std::vector<std::string> s_roomNames = Names("rmQV", kEach);
std::vector<std::string> s_scriptNames = Names("scrQV", kEach);
std::vector<const char*> s_timelinePtrs, s_roomPtrs, s_scriptPtrs;
std::vector<CScript> s_scripts(kEach);
std::vector<CScript*> s_scriptTable;

// Returns a copy in a QV_ALLOC block, with one byte added for the terminator that size() leaves
// out.
char* Copy(const std::string& s)
{
    auto* c = static_cast<char*>(QV_ALLOC(s.size() + 1));
    memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

void Nothing(RValue&, CInstance*, CInstance*, int32_t, RValue*) {}

// Fills the tables once per process. The benchmark library may call the benchmark function several
// times while it settles on an iteration count, and a second pass would add every object, sprite,
// font and builtin again.
void SetUp()
{
    static bool done = false;
    if (done) return;
    done = true;
    for (int32_t i = 0; i < kEach; ++i) {
        auto* o = new CObject(i);
        o->name = Copy("objQV" + std::to_string(i));
        Object_Add(i, o);
        Sprite_Add(new CSprite(), ("sprQV" + std::to_string(i)).c_str());
        void* block = QV_ALLOC(sizeof(CFont));
        memset(block, 0, sizeof(CFont));
        Font_Add(new (block) CFont());
    }
    for (const std::string& n : s_builtins) Function_Add(n.c_str(), Nothing, 0);
    for (auto& n : s_timelineNames) s_timelinePtrs.push_back(n.c_str());
    for (auto& n : s_roomNames) s_roomPtrs.push_back(n.c_str());
    for (auto& n : s_scriptNames) s_scriptPtrs.push_back(n.c_str());
    for (auto& s : s_scripts) s_scriptTable.push_back(&s);
    // data() is taken only after the loops above have finished, because push_back can move a
    // vector's storage.
    g_TimelineNames = {s_timelinePtrs.data(), kEach};
    g_RoomNames = {s_roomPtrs.data(), kEach};
    Script_SetTable(kEach, s_scriptTable.data(), s_scriptPtrs.data());
    g_AssetTableServices.audioStarted = [] { return true; };
    // A linear scan, so a name that is not a sound costs kEach string comparisons before -1 comes
    // back. A room name pays this in full.
    g_AssetTableServices.soundFind = [](const char* name) {
        for (int32_t i = 0; i < kEach; ++i)
            if (strcmp(s_sounds[size_t(i)].c_str(), name) == 0) return i;
        return -1;
    };
    g_AssetTableServices.pathCount = [] { return kEach; };
    g_AssetTableServices.pathName = [](int32_t i) { return s_paths[size_t(i)].c_str(); };
    Function_Add("asset_get_index", F_AssetGetIndex, 1);
}

void BM_AssetGetIndexOfARoom(benchmark::State& state)
{
    SetUp();
    RValue name;
    RValue_InitString(&name, "rmQV999");
    RValue result;
    // Gives the result a defined kind before the first call writes to it.
    RValue_SetUndefined(&result);
    for (auto _ : state) {
        F_AssetGetIndex(result, nullptr, nullptr, 1, &name);
        benchmark::DoNotOptimize(result);
    }
    // Checked once, after the timed loop, so the check adds nothing to the measurement. Without it
    // a lookup that failed would still report a time as if it had found the room.
    if (RValue_GetKind(&result) != VALUE_REF || result.v32 != 999) state.SkipWithError("not found");
    RValue_Free(&name);
}
BENCHMARK(BM_AssetGetIndexOfARoom)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
