// The collision trees and what stands on them: a box search of the tree
// against a scan of every box at 1k, 10k and 50k boxes; and, in a game of
// 10,000 moving instances of two objects with Collision events with each
// other (empty code), one step (the moves, then the collision phase) and
// the collision phase alone, 10,000
// collision_rectangle cores and 10,000 place_free cores; and the rectangle
// test of tilemaps of 100 x 100 and 1000 x 1000 empty 16-pixel cells seen
// through a 1920 x 1080 view and through a 64 x 64 box (the cost follows
// the cells under the query, not the map). The game is written by the
// writer and started through the engine's own start-up, headless.
#include <benchmark/benchmark.h>

#include "bench/BenchGame.h"

#include <cmath>
#include <random>
#include <vector>

#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "game/collision/CollisionEvents.h"
#include "game/collision/CollisionQueries.h"
#include "game/collision/CollisionTilemap.h"
#include "game/collision/CollisionTree.h"
#include "game/collision/CollisionWorld.h"
#include "graphics/sprites/Sprite.h"
#include "vm/Builtins.h"

namespace {

struct Boxes {
    std::vector<CollisionBox> boxes;
    CollisionTree tree;
    std::vector<CollisionBox> queries;
};

// n boxes of 16 x 16 at a constant density (64 x 64 pixels a box), and 1024
// query boxes of 64 x 64.
Boxes& MakeBoxes(int n)
{
    static std::vector<std::pair<int, Boxes*>> made;
    for (auto& m : made)
        if (m.first == n) return *m.second;
    auto* b = new Boxes();
    std::mt19937 rng {uint32_t(n)};
    const float side = std::sqrt(float(n)) * 64.0f;
    std::uniform_real_distribution<float> pos(0.0f, side);
    for (int i = 0; i < n; ++i) {
        const float x = pos(rng), y = pos(rng);
        b->boxes.push_back({x, y, x + 16, y + 16});
        b->tree.InsertInstance(b->boxes.back(), reinterpret_cast<CInstance*>(intptr_t(i + 1) * 16));
    }
    for (int i = 0; i < 1024; ++i) {
        const float x = pos(rng), y = pos(rng);
        b->queries.push_back({x, y, x + 64, y + 64});
    }
    made.emplace_back(n, b);
    return *b;
}

void BM_TreeSearch(benchmark::State& state)
{
    Boxes& b = MakeBoxes(int(state.range(0)));
    size_t q = 0;
    for (auto _ : state) benchmark::DoNotOptimize(b.tree.Search(b.queries[q++ & 1023], nullptr, nullptr));
    state.SetItemsProcessed(state.iterations());
}
void BM_BruteSearch(benchmark::State& state)
{
    Boxes& b = MakeBoxes(int(state.range(0)));
    size_t q = 0;
    for (auto _ : state) {
        const CollisionBox& query = b.queries[q++ & 1023];
        int hits = 0;
        for (const CollisionBox& box : b.boxes) hits += CollisionBox_Overlap(query, box);
        benchmark::DoNotOptimize(hits);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TreeSearch)->Arg(1000)->Arg(10000)->Arg(50000);
BENCHMARK(BM_BruteSearch)->Arg(1000)->Arg(10000)->Arg(50000);

constexpr int kInstances = 10000;
constexpr float kSide = 6400.0f; // 64 x 64 pixels an instance
CSprite s_box;

bool StartGame()
{
    qvgame::GameWriter game;
    game.general.projectName = "CollisionBench";
    game.general.roomOrder = {0};
    qvgame::GameObject a, b;
    a.name = "obj_a";
    b.name = "obj_b";
    const int32_t ca = game.AddCode("qvl_Object_obj_a_Collision_1", "exit.i\n");
    const int32_t cb = game.AddCode("qvl_Object_obj_b_Collision_0", "exit.i\n");
    if (ca < 0 || cb < 0) return false;
    a.events.push_back(qvgame::ObjectEvent {4, 1, ca});
    b.events.push_back(qvgame::ObjectEvent {4, 0, cb});
    game.objects = {a, b};
    // 16 x 16 tiles whose collision mask is sprite 0 (the box set below).
    qvgame::GameBackground tiles;
    tiles.name = "tsQVCollision";
    tiles.tile = {16, 16, 0, 0, 0, 0, 1, 1, 2, 0};
    tiles.animation = {0, 1};
    game.backgrounds.backgrounds.push_back(tiles);
    qvgame::Room room;
    room.name = "rm_bench";
    room.width = room.height = int32_t(kSide);
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> pos(0.0f, kSide);
    for (int i = 0; i < kInstances; ++i) {
        qvgame::RoomInstance in;
        in.x = pos(rng);
        in.y = pos(rng);
        in.objectName = i % 2 ? "obj_b" : "obj_a";
        room.instances.push_back(in);
    }
    game.rooms.push_back(room);
    qvgame::AssignRoomInstanceIds(game);
    if (!BenchGame_Start(game, "collisionbench")) return false;
    if (g_RunRoom == nullptr || g_RunRoom->lists.active.count != kInstances) return false;
    s_box.width = s_box.height = 16;
    s_box.frameCount = 1;
    s_box.bboxRight = s_box.bboxBottom = 15;
    s_box.originX = s_box.originY = 8;
    s_box.collisionKind = kCollisionRect;
    const CSprite* table[] = {&s_box};
    Sprite_SetTable(table, 1);
    for (CInstance* i = g_RunRoom->lists.active.first; i != nullptr; i = i->next) i->SetSpriteIndex(0);
    Collision_FlushDirty();
    return true;
}

bool Started()
{
    static const bool started = StartGame();
    return started;
}

// One step: every instance moves by a pixel (as the motion step would),
// then the collision phase runs.
void BM_CollisionPhase10000Moving(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the game did not start");
        return;
    }
    float d = 1.0f;
    int64_t pairs = 0;
    for (auto _ : state) {
        for (CInstance* i = g_RunRoom->lists.active.first; i != nullptr; i = i->next) {
            i->xprevious = i->x, i->yprevious = i->y;
            i->SetPosition(i->x + d, i->y);
        }
        d = -d;
        Collision_HandleEvents();
        pairs += Collision_LastPairCount();
    }
    state.counters["pairs/step"] = double(pairs) / double(state.iterations());
}
BENCHMARK(BM_CollisionPhase10000Moving)->Unit(benchmark::kMicrosecond);

// The same step with the timer stopped while the instances move: the
// collision phase alone (flush of the moved boxes, searches, dispatch).
void BM_CollisionPhaseOnly10000Moving(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the game did not start");
        return;
    }
    float d = 1.0f;
    for (auto _ : state) {
        state.PauseTiming();
        for (CInstance* i = g_RunRoom->lists.active.first; i != nullptr; i = i->next) {
            i->xprevious = i->x, i->yprevious = i->y;
            i->SetPosition(i->x + d, i->y);
        }
        d = -d;
        state.ResumeTiming();
        Collision_HandleEvents();
    }
}
BENCHMARK(BM_CollisionPhaseOnly10000Moving)->Unit(benchmark::kMicrosecond);

void BM_CollisionRectangle10000(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the game did not start");
        return;
    }
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> pos(0.0f, kSide);
    std::vector<float> xs(kInstances), ys(kInstances);
    for (int i = 0; i < kInstances; ++i) xs[size_t(i)] = pos(rng), ys[size_t(i)] = pos(rng);
    const int32_t target = int32_t(state.range(0));
    for (auto _ : state)
        for (int i = 0; i < kInstances; ++i)
            benchmark::DoNotOptimize(Collision_FindRectangle(nullptr, xs[size_t(i)], ys[size_t(i)],
                                                             xs[size_t(i)] + 32, ys[size_t(i)] + 32, 0, target,
                                                             false, false, nullptr));
}
BENCHMARK(BM_CollisionRectangle10000)->Arg(-3)->Arg(0)->Unit(benchmark::kMicrosecond);

void BM_PlaceFree10000(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the game did not start");
        return;
    }
    CInstance* self = g_RunRoom->lists.active.first;
    std::mt19937 rng(4);
    std::uniform_real_distribution<float> pos(0.0f, kSide);
    std::vector<float> xs(kInstances), ys(kInstances);
    for (int i = 0; i < kInstances; ++i) xs[size_t(i)] = pos(rng), ys[size_t(i)] = pos(rng);
    for (auto _ : state)
        for (int i = 0; i < kInstances; ++i)
            benchmark::DoNotOptimize(Instance_PlaceFree(self, xs[size_t(i)], ys[size_t(i)]));
}
BENCHMARK(BM_PlaceFree10000)->Unit(benchmark::kMicrosecond);

RValue CallBuiltin(const char* name, std::vector<RValue> args)
{
    RValue result;
    RValue_SetUndefined(&result);
    int32_t id = -1;
    if (Function_Find(name, &id)) Function_GetBuiltin(id)->impl(result, nullptr, nullptr, int32_t(args.size()), args.data());
    return result;
}

// A map of side x side empty cells on a new layer; its element id.
int64_t MakeTilemap(int32_t side)
{
    static std::vector<std::pair<int32_t, int64_t>> made;
    for (auto& m : made)
        if (m.first == side) return m.second;
    RValue layer = CallBuiltin("layer_create", {RValue_MakeReal(-100 - side)});
    RValue map = CallBuiltin("layer_tilemap_create", {layer, RValue_MakeReal(0), RValue_MakeReal(0), RValue_MakeReal(0),
                                                      RValue_MakeReal(side), RValue_MakeReal(side)});
    const int64_t ref = int64_t(uint32_t(map.v64));
    made.emplace_back(side, ref);
    return ref;
}

// Args: map side, query width (the height is 1080 for the view, else the
// width). The query sits inside the map away from its edges; every cell is
// empty, so every cell under it is read.
void BM_TilemapRectangle(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the game did not start");
        return;
    }
    const int32_t side = int32_t(state.range(0));
    const float w = float(state.range(1)), h = w == 1920.0f ? 1080.0f : w;
    const int64_t ref = MakeTilemap(side);
    float x = 100.0f;
    for (auto _ : state) {
        benchmark::DoNotOptimize(Tilemap_CollisionRect(x, 100.0f, x + w - 1.0f, 100.0f + h - 1.0f, ref, true));
        x = x == 100.0f ? 116.0f : 100.0f;
    }
    const double cells = double(int(w / 16.0f) + 1) * double(int(h / 16.0f) + 1);
    state.counters["cells"] = cells;
    state.counters["cells/s"] = benchmark::Counter(cells * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TilemapRectangle)
    ->Args({100, 64})
    ->Args({1000, 64})
    ->Args({200, 1920})
    ->Args({1000, 1920})
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
