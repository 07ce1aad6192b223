// The other-events phase over a room of 10,000 sprite instances with
// outside-room, boundary, outside-view and boundary-view events (empty code)
// and one visible 320 x 240 view through a camera, all inside the view or
// spread so that most fire an event; and the per-pixel test of two
// fully overlapping 32 x 32 masks with no common pixel (every pixel centre
// of the overlap is sampled). The game is written by the writer and started
// through the engine's own start-up, headless.
#include <benchmark/benchmark.h>

#include "bench/BenchGame.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "game/Instance.h"
#include "game/Room.h"
#include "graphics/layers/Camera.h"
#include "graphics/sprites/Sprite.h"
#include "runner/CommandLine.h"
#include "runner/Main.h"
#include "runner/StepEvents.h"
#include "tools/qvgame/GameWriter.h"

namespace {

constexpr int kInstances = 10000;

CSprite s_box, s_checkerA, s_checkerB;

void Checker(CSprite& s, int phase)
{
    s.width = s.height = 32;
    s.frameCount = 1;
    s.bboxRight = s.bboxBottom = 31;
    s.collisionKind = kCollisionPrecise;
    auto* bits = new uint8_t[4 * 32]();
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x)
            if (((x + y) & 1) == phase) bits[(x >> 3) + y * 4] |= uint8_t(0x80u >> (x & 7));
    s.generatedMasks = new SpriteMask[1];
    s.generatedMasks[0] = SpriteMask {4 * 32, bits, 0, 0, 31, 31};
    s.generatedMaskCount = 1;
}

bool StartGame()
{
    qvgame::GameWriter game;
    game.general.projectName = "BoundaryBench";
    game.general.roomOrder = {0};
    qvgame::GameObject watcher;
    watcher.name = "watcher";
    for (int32_t number : {0, 1, 40, 50}) {
        const int32_t code = game.AddCode("qvl_Object_watcher_Other_" + std::to_string(number), "exit.i\n");
        if (code < 0) return false;
        watcher.events.push_back(qvgame::ObjectEvent {7, number, code});
    }
    game.objects.push_back(watcher);
    qvgame::Room room;
    room.name = "rm_bench";
    room.width = 640;
    room.height = 480;
    for (int i = 0; i < kInstances; ++i) {
        qvgame::RoomInstance in;
        in.x = i % 640;
        in.y = i / 640;
        in.objectName = "watcher";
        room.instances.push_back(in);
    }
    game.rooms.push_back(room);
    qvgame::AssignRoomInstanceIds(game);
    if (!BenchGame_Start(game, "boundarybench")) return false;
    if (g_RunRoom == nullptr || g_RunRoom->lists.active.count != kInstances) return false;

    s_box.width = s_box.height = 16;
    s_box.frameCount = 1;
    s_box.bboxRight = s_box.bboxBottom = 15;
    s_box.originX = s_box.originY = 8;
    s_box.collisionKind = kCollisionRect;
    Checker(s_checkerA, 0);
    Checker(s_checkerB, 1);
    const CSprite* table[] = {&s_box, &s_checkerA, &s_checkerB};
    Sprite_SetTable(table, 3);
    for (CInstance* i = g_RunRoom->lists.active.first; i != nullptr; i = i->next) i->SetSpriteIndex(0);

    g_RunRoom->enableViews = true;
    RoomView& v = *g_RunRoom->views[0];
    v.visible = true;
    CCamera* camera = Camera_Create();
    camera->view_width = 320;
    camera->view_height = 240;
    camera->BuildViewMatrix2D(160, 120);
    v.cameraID = camera->id;
    return true;
}

bool Started()
{
    static const bool started = StartGame();
    return started;
}

// spread: instances over and beyond the room, about three in four outside
// the view (an Outside View event each step); else all inside the view, so
// that only the tests run.
void OtherEvents(benchmark::State& state, bool spread)
{
    if (!Started()) {
        state.SkipWithError("the game did not start");
        return;
    }
    int i = 0;
    for (CInstance* inst = g_RunRoom->lists.active.first; inst != nullptr; inst = inst->next, ++i) {
        if (spread) inst->SetPosition(float((i * 7) % 700 - 30), float((i * 13) % 520 - 20));
        else inst->SetPosition(float(20 + (i * 7) % 280), float(20 + (i * 13) % 200));
    }
    for (auto _ : state) Run_OtherEvents();
    state.SetItemsProcessed(state.iterations() * kInstances);
    // The engine marks who is outside the room: a spread room that has none
    // would time only the cheap path.
    int outside = 0;
    for (CInstance* inst = g_RunRoom->lists.active.first; inst != nullptr; inst = inst->next)
        outside += (inst->instanceFlags & IF_OUTSIDE_ROOM) != 0;
    state.counters["outside_room"] = double(outside);
    if (spread != (outside > 0)) state.SkipWithError("the instances are not where the case puts them");
}
void BM_OtherEvents10000AllInside(benchmark::State& state) { OtherEvents(state, false); }
void BM_OtherEvents10000Spread(benchmark::State& state) { OtherEvents(state, true); }
BENCHMARK(BM_OtherEvents10000AllInside)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OtherEvents10000Spread)->Unit(benchmark::kMicrosecond);

void BM_PerPixelCheckers32NoCommonPixel(benchmark::State& state)
{
    if (!Started()) {
        state.SkipWithError("the game did not start");
        return;
    }
    CInstance* a = g_RunRoom->lists.active.first;
    CInstance* b = a->next;
    a->SetSpriteIndex(1);
    b->SetSpriteIndex(2);
    a->SetPosition(100, 100);
    b->SetPosition(100, 100);
    bool hit = true;
    for (auto _ : state) {
        hit = a->CollisionInstance(b, true);
        benchmark::DoNotOptimize(hit);
    }
    if (hit) state.SkipWithError("the checkers collided");
    a->SetSpriteIndex(0);
    b->SetSpriteIndex(0);
}
BENCHMARK(BM_PerPixelCheckers32NoCommonPixel)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
