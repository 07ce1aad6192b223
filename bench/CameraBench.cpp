// The camera and view builtins called directly: a getter and a setter on
// one camera (the last-found slot answers) and across 1,000 cameras (the
// id changes every call, so most lookups scan the table), the matrix
// getter (one new array per call), a moved view rebuilt, a camera made and
// destroyed, and view_get_camera; against a builtin that looks nothing up.
#include <benchmark/benchmark.h>

#include <vector>

#include "game/Room.h"
#include "graphics/layers/Camera.h"
#include "graphics/layers/CameraBuiltins.h"
#include "gamedata/Registration.h"
#include "vm/Builtins.h"
#include "vm/RValue.h"

namespace {

constexpr int32_t kCameras = 1000;
constexpr int32_t kCalls = 100000;

BuiltinImpl Impl(const char* name)
{
    int32_t id = -1;
    return Function_Find(name, &id) && id >= 0 ? g_BuiltinFunctions.entries[id].impl : nullptr;
}

struct Scene {
    std::vector<int32_t> ids;
    CRoom* room = nullptr;
    Scene()
    {
        Function_FreeAll();
        Registration_Reset();
        InitCameraFunctions();
        for (int32_t i = 0; i < kCameras; ++i) {
            CCamera* c = Camera_Create();
            c->view_width = 320, c->view_height = 240;
            c->BuildViewMatrix2D(160, 120);
            ids.push_back(c->id);
        }
        room = new CRoom();
        room->views[0]->cameraID = ids[0];
        g_RunRoom = room;
    }
};

Scene& TheScene()
{
    static Scene* scene = new Scene();
    return *scene;
}

// kCalls calls per iteration; `spread`: the camera id changes every call.
void Run(benchmark::State& state, const char* name, int32_t argc, bool spread)
{
    Scene& s = TheScene();
    const BuiltinImpl impl = Impl(name);
    if (impl == nullptr) {
        state.SkipWithError("builtin not registered");
        return;
    }
    RValue args[3];
    RValue_SetReal(&args[1], 12.0);
    RValue_SetReal(&args[2], 34.0);
    RValue result;
    RValue_SetUndefined(&result);
    for (auto _ : state) {
        for (int32_t i = 0; i < kCalls; ++i) {
            RValue_SetReal(&args[0], s.ids[spread ? size_t(i % kCameras) : 0]);
            impl(result, nullptr, nullptr, argc, args);
            RValue_Free(&result);
        }
        benchmark::ClobberMemory();
    }
    state.counters["ns_per_call"] =
        benchmark::Counter(double(state.iterations()) * kCalls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_NoLookup(benchmark::State& state) { Run(state, "camera_get_active", 0, false); }
void BM_GetViewXOneCamera(benchmark::State& state) { Run(state, "camera_get_view_x", 1, false); }
void BM_GetViewX1000Cameras(benchmark::State& state) { Run(state, "camera_get_view_x", 1, true); }
void BM_SetViewPosOneCamera(benchmark::State& state) { Run(state, "camera_set_view_pos", 3, false); }
void BM_SetViewPos1000Cameras(benchmark::State& state) { Run(state, "camera_set_view_pos", 3, true); }
void BM_GetViewMatOneCamera(benchmark::State& state) { Run(state, "camera_get_view_mat", 1, false); }
void BM_ViewGetCamera(benchmark::State& state)
{
    // The view index, not a camera id: always view 0.
    Scene& s = TheScene();
    const int32_t saved = s.ids[0];
    s.ids[0] = 0;
    Run(state, "view_get_camera", 1, false);
    s.ids[0] = saved;
}
BENCHMARK(BM_NoLookup);
BENCHMARK(BM_GetViewXOneCamera);
BENCHMARK(BM_GetViewX1000Cameras);
BENCHMARK(BM_SetViewPosOneCamera);
BENCHMARK(BM_SetViewPos1000Cameras);
BENCHMARK(BM_GetViewMatOneCamera);
BENCHMARK(BM_ViewGetCamera);

// A moved view brought up to date (the following step's rebuild): position,
// then CCamera::Update with no script and no target.
void BM_MovedViewRebuilt(benchmark::State& state)
{
    CCamera* c = Camera_Find(TheScene().ids[0]);
    float x = 0;
    for (auto _ : state) {
        c->view_x = x;
        x = x < 1000 ? x + 1 : 0;
        c->view_dirty = true;
        c->Update();
        benchmark::DoNotOptimize(c->inv_view_proj_mat[12]);
    }
}
BENCHMARK(BM_MovedViewRebuilt);

// camera_create then camera_destroy of that camera, the table holding 1,000.
void BM_CreateDestroy(benchmark::State& state)
{
    TheScene();
    const BuiltinImpl create = Impl("camera_create"), destroy = Impl("camera_destroy");
    RValue result, arg;
    for (auto _ : state) {
        create(result, nullptr, nullptr, 0, nullptr);
        arg = result;
        destroy(result, nullptr, nullptr, 1, &arg);
    }
}
BENCHMARK(BM_CreateDestroy);

} // namespace

BENCHMARK_MAIN();
