// sprite_get_info of a 64-frame sprite (after its first call, which resolves
// the key names) and texturegroup_add of JSON defining 100 sprites of 4
// frames each, with one buffer page (no file is read; the page is not
// loaded). The group is deleted outside the timed part.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "data/BufferTable.h"
#include "data/MemoryBuffer.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/RuntimeTextureGroups.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TexturePageEntries.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/RValue.h"

void SpriteInfo_RegisterBuiltins();

namespace {

BuiltinImpl Impl(const char* name)
{
    int32_t id = -1;
    if (!Function_Find(name, &id)) return nullptr;
    return Function_GetBuiltin(id)->impl;
}

void SetUp()
{
    static bool done = false;
    if (done) return;
    done = true;
    g_VariableNameTablesExist = true;
    RuntimeTextureGroups_RegisterBuiltins();
    SpriteInfo_RegisterBuiltins();
}

void BM_SpriteGetInfo64Frames(benchmark::State& state)
{
    SetUp();
    auto* s = new CSprite();
    const int32_t index = Sprite_Add(s, "sprQVBench");
    s->frameCount = 64;
    s->framePageCount = 64;
    s->ownsPages = 1;
    s->ownedPageCount = 64;
    s->framePages = new TPE*[64];
    for (int i = 0; i < 64; ++i) s->framePages[i] = new TPE{int16_t(i), 0, 8, 8, 0, 0, 8, 8, 8, 8, 0};
    BuiltinImpl f = Impl("sprite_get_info");
    RValue arg = RValue_MakeReal(index);
    RValue result = RValue_MakeUndefined();
    f(result, nullptr, nullptr, 1, &arg);   // the first call resolves the names
    RValue_Free(&result);
    int64_t calls = 0;
    for (auto _ : state) {
        result = RValue_MakeUndefined();
        f(result, nullptr, nullptr, 1, &arg);
        benchmark::DoNotOptimize(result.obj);
        RValue_Free(&result);
        // The results are garbage: collect them now and then, as the
        // running game does, outside the measured time.
        if (++calls % 64 == 0) {
            state.PauseTiming();
            GC_Collect(0);
            state.ResumeTiming();
        }
    }
    Sprite_FreeTable();
}
BENCHMARK(BM_SpriteGetInfo64Frames)->Unit(benchmark::kMicrosecond);

std::string Json100x4()
{
    std::string j = "{\"sprites\": {";
    for (int i = 0; i < 100; ++i) {
        j += (i ? ",\"sprQV" : "\"sprQV") + std::to_string(i) + "\": {\"width\": 16, \"height\": 16, \"frames\": [";
        for (int f = 0; f < 4; ++f)
            j += std::string(f ? "," : "") + "{\"x\": " + std::to_string(16 * f) + ", \"y\": " + std::to_string(i) + "}";
        j += "]}";
    }
    return j + "}}";
}

void BM_TextureGroupAddJson100Sprites(benchmark::State& state)
{
    SetUp();
    const int32_t slot = Buffer_AllocSlot();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    Buffer_SetSlot(slot, new MemoryBuffer(bytes, sizeof bytes));
    BuiltinImpl add = Impl("texturegroup_add"), del = Impl("texturegroup_delete");
    RValue args[3];
    RValue_InitString(&args[0], "grpQVBench");
    RValue_SetRef(&args[1], REFTAG_BUFFER, slot);
    RValue_InitString(&args[2], Json100x4().c_str());
    for (auto _ : state) {
        RValue r = RValue_MakeUndefined();
        add(r, nullptr, nullptr, 3, args);
        state.PauseTiming();
        del(r, nullptr, nullptr, 1, args);
        GC_Collect(0);
        state.ResumeTiming();
    }
    for (RValue& a : args) RValue_Free(&a);
    TextureGroup_FreeAll();
    Sprite_FreeTable();
    Buffer_DeleteAll();
}
BENCHMARK(BM_TextureGroupAddJson100Sprites)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
