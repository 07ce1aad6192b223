// Sprite element setters and getters found by id among 1,000 elements of the
// current room, against a layer builtin that looks nothing up; heap
// allocations in the timed loops are counted (expected: none).
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <cstdlib>
#include <vector>

#include "Platform/MemoryManager.h"
#include "game/Room.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "gamedata/Registration.h"
#include "tools/qvrun/ProgramImage.h"
#include "vm/Builtins.h"
#include "vm/Code.h"

// Every heap block the engine's allocator takes comes from malloc or calloc
// (pools stay off here): counting them counts the allocations.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
namespace {
std::atomic<int64_t> g_News{0};
}
extern "C" void* malloc(size_t size)
{
    g_News.fetch_add(1, std::memory_order_relaxed);
    return __libc_malloc(size);
}
extern "C" void* calloc(size_t n, size_t size)
{
    g_News.fetch_add(1, std::memory_order_relaxed);
    return __libc_calloc(n, size);
}

namespace {

constexpr int32_t kElements = 1000;
constexpr int32_t kCalls = 1000000;

int32_t IdOf(const char* name)
{
    int32_t id = -1;
    return Function_Find(name, &id) ? id : -1;
}

BuiltinImpl Impl(const char* name)
{
    const int32_t id = IdOf(name);
    return id >= 0 ? g_BuiltinFunctions.entries[id].impl : nullptr;
}

struct Scene {
    std::vector<int32_t> ids;
    BuiltinImpl setX = nullptr, getX = nullptr, plain = nullptr;

    Scene()
    {
        CLayerManager::InitPools();
        g_RunRoom = new CRoom();
        CLayer* layer = CLayerManager::AddLayer(g_RunRoom, 0, "qv_bench", eLayerType_Room);
        for (int32_t i = 0; i < kElements; ++i)
            ids.push_back(CLayerManager::AddNewElement(g_RunRoom, layer, CLayerManager::NewSpriteElement(), true));
        Function_FreeAll();
        Registration_Reset();
        LayerBuiltins_Register();
        InitLayerFunctions();
        setX = Impl("layer_sprite_x");
        getX = Impl("layer_sprite_get_x");
        plain = Impl("layer_get_forced_depth");
    }
};

Scene& TheScene()
{
    static Scene* scene = new Scene();
    return *scene;
}

// One million calls per iteration, the element id changing every call.
void Run(benchmark::State& state, BuiltinImpl impl, int32_t argc)
{
    Scene& s = TheScene();
    RValue args[2];
    RValue result;
    RValue_SetReal(&args[1], 3.5);
    int64_t allocations = 0;
    for (auto _ : state) {
        const int64_t before = g_News.load();
        for (int32_t i = 0; i < kCalls; ++i) {
            RValue_SetReal(&args[0], s.ids[size_t(i % kElements)]);
            impl(result, nullptr, nullptr, argc, args);
        }
        allocations += g_News.load() - before;
        benchmark::DoNotOptimize(result.real);
    }
    state.counters["ns_per_call"] =
        benchmark::Counter(double(state.iterations()) * kCalls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = double(allocations);
}

void BM_NoLookup(benchmark::State& state) { Run(state, TheScene().plain, 0); }
void BM_SpriteSetX(benchmark::State& state) { Run(state, TheScene().setX, 2); }
void BM_SpriteGetX(benchmark::State& state) { Run(state, TheScene().getX, 1); }

BENCHMARK(BM_NoLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteSetX)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpriteGetX)->Unit(benchmark::kMillisecond);

// The same through the interpreter: a loop of 1,000,000 calls whose element
// id is (i mod 1000) + first id (the setters store the id as the value),
// against a builtin with the same arguments
// that looks nothing up (layer_force_draw_depth, layer_get_target_room).
void RunScript(benchmark::State& state, const char* name, bool withValue)
{
    Scene& s = TheScene();
    const std::string source =
        "push.i 0\n"
        "loop: dup.i\npush.i " + std::to_string(kCalls) + "\nset.i.i imm=0x100\nbf done\n" +
        "dup.i\npush.i " + std::to_string(kElements) + "\nmod.i.i\npush.i " + std::to_string(s.ids[0]) +
        "\nadd.i.i\nconv.i.v\n" + (withValue ? "dup.v\n" : "") +
        "call.i " + std::to_string(IdOf(name)) + " argc=" + (withValue ? "2" : "1") + "\npopz.v\n"
        "push.i 1\nadd.i.i\nb loop\n"
        "done: conv.i.v\nret.v\n";
    MemoryManager::EnablePools(); // the interpreter's frames as in the engine (after the exact counts above)
    qvrun::ProgramImage image;
    std::string errors;
    if (!image.Load(source, &errors)) {
        state.SkipWithError(errors.c_str());
        return;
    }
    int64_t allocations = 0;
    for (auto _ : state) {
        RValue result;
        RValue_SetUndefined(&result);
        const int64_t before = g_News.load();
        Code_Execute(nullptr, nullptr, image.Code(), &result);
        allocations += g_News.load() - before;
        benchmark::DoNotOptimize(result);
    }
    state.counters["ns_per_call"] =
        benchmark::Counter(double(state.iterations()) * kCalls, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocations"] = double(allocations);
    // The setter really reached the elements: each x is its own id.
    if (std::string(name) == "layer_sprite_x") {
        const int32_t last = s.ids.back();
        auto* e = static_cast<CLayerSpriteElement*>(CLayerManager::GetElementFromID(g_RunRoom, last));
        if (e == nullptr || e->x != float(last)) state.SkipWithError("layer_sprite_x did not store");
    }
}

void BM_ScriptNoLookup2(benchmark::State& state) { RunScript(state, "layer_force_draw_depth", true); }
void BM_ScriptSpriteSetX(benchmark::State& state) { RunScript(state, "layer_sprite_x", true); }
void BM_ScriptNoLookup1(benchmark::State& state) { RunScript(state, "layer_get_target_room", false); }
void BM_ScriptSpriteGetX(benchmark::State& state) { RunScript(state, "layer_sprite_get_x", false); }
BENCHMARK(BM_ScriptNoLookup2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptSpriteSetX)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptNoLookup1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScriptSpriteGetX)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
