// Vertex buffers: the checked and unchecked writers per element (called as
// the interpreter calls builtins), and submitting 100,000 vertices frozen
// (one draw, nothing copied) and not frozen (copied into the batch), on the
// recording device and on OpenGL.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/device/VertexBuffer.h"
#include "graphics/device/VertexFormat.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/gpu/recording/RecordingDevice.h"
#include "host/window/Window.h"
#include "bench/BenchGraphics.h"
#include "vm/Builtins.h"

namespace {

// Registers the vertex builtins and builds one vertex format through them, as a program would. The
// graphics member is declared first, so it is set up before the builtins run and outlives the
// destructor body.
struct Scene {
    BenchGraphics gfx;
    // An alias into gfx, which must therefore stay declared above it. It holds null when there is
    // no OpenGL device.
    std::unique_ptr<host::GpuDevice>& gl = gfx.gl;
    int32_t format = -1;
    explicit Scene(bool useGl = false) : gfx(useGl)
    {
        Function_FreeAll();
        int32_t n = 0;
        const VertexBuiltinEntry* e = VertexFormat_Builtins(&n);
        for (int32_t i = 0; i < n; ++i) Function_Add(e[i].name, e[i].impl, -1);
        VertexBuffer_RegisterBuiltins();
        VertexFormat_InstallLookup();
        Call("vertex_format_begin", {});
        // The order of these three calls fixes the layout of a vertex; the writers further down
        // follow the same order: position, colour, texture coordinate.
        Call("vertex_format_add_position", {});
        Call("vertex_format_add_colour", {});
        Call("vertex_format_add_textcoord", {});
        format = Call("vertex_format_end", {}).v32;
    }
    ~Scene()
    {
        // Pending vertices are flushed while their buffers still exist. The buffers are then
        // deleted before the formats they were written with, and the builtins go last.
        GR_D3D_FlushVertexBatch();
        VertexBuffer_DeleteAll();
        VertexFormat_DeleteAll();
        Function_FreeAll();
    }
    // Works only after a Scene has filled the function table. The outcome of the search is not
    // tested, so the name must be a registered one.
    static BuiltinImpl Impl(const char* name)
    {
        int32_t id = -1;
        Function_Find(name, &id);
        return Function_GetBuiltin(id)->impl;
    }
    // Looks the builtin up by name on each call, which suits set-up code; the timed writer calls
    // use pointers fetched beforehand.
    static RValue Call(const char* name, std::vector<RValue> args)
    {
        RValue result = RValue_MakeUndefined();
        Impl(name)(result, nullptr, nullptr, int32_t(args.size()), args.data());
        return result;
    }
    // A closed buffer of n vertices (position, colour, texcoord: 20 bytes).
    int32_t Filled(int32_t n)
    {
        // The new buffer's id comes back in the integer part of the result and is wrapped in a
        // typed reference for the calls that follow.
        const int32_t b = Call("vertex_create_buffer", {}).v32;
        RValue vb, vf;
        RValue_SetRef(&vb, REFTAG_VERTEX_BUFFER, b);
        RValue_SetRef(&vf, REFTAG_VERTEX_FORMAT, format);
        Call("vertex_begin", {vb, vf});
        for (int32_t i = 0; i < n; ++i) {
            // Lays the vertices out in rows of 640: vertex 1000 lands at x = 360, y = 1.
            Call("vertex_position", {vb, RValue_MakeReal(i % 640), RValue_MakeReal(i / 640)});
            Call("vertex_argb", {vb, RValue_MakeReal(0xFFFFFFFF)});
            Call("vertex_texcoord", {vb, RValue_MakeReal(0), RValue_MakeReal(0)});
        }
        // The buffer has to be closed before it can be frozen or submitted.
        Call("vertex_end", {vb});
        return b;
    }
};

// 10,000 vertices of three elements per iteration; the figure per element.
void Writers(benchmark::State& state, bool unchecked)
{
    Scene scene;
    // A global switch, so it is put back to false at the end; otherwise the benchmarks that run
    // later would inherit the unchecked writers.
    VertexBuffer_SetReleaseMode(unchecked);
    // Fetched once here, so the name search is not part of the time per element.
    const BuiltinImpl position = Scene::Impl("vertex_position"), colour = Scene::Impl("vertex_colour"),
                      texcoord = Scene::Impl("vertex_texcoord");
    const int32_t b = Scene::Call("vertex_create_buffer", {}).v32;
    RValue vb, vf;
    RValue_SetRef(&vb, REFTAG_VERTEX_BUFFER, b);
    RValue_SetRef(&vf, REFTAG_VERTEX_FORMAT, scene.format);
    // The argument arrays are built once and passed again for each vertex, which leaves the cost
    // of the writers themselves.
    RValue pos[3] = {vb, RValue_MakeReal(10), RValue_MakeReal(20)};
    RValue col[3] = {vb, RValue_MakeReal(0xFF8040), RValue_MakeReal(1)};
    RValue tex[3] = {vb, RValue_MakeReal(0.5), RValue_MakeReal(0.25)};
    RValue result = RValue_MakeUndefined();
    constexpr int kVertices = 10000;
    for (auto _ : state) {
        // Starts the same buffer over in each iteration, so it ends with 10,000 vertices however
        // often the loop ran; the check after the loop relies on that.
        Scene::Call("vertex_begin", {vb, vf});
        for (int i = 0; i < kVertices; ++i) {
            position(result, nullptr, nullptr, 3, pos);
            colour(result, nullptr, nullptr, 3, col);
            texcoord(result, nullptr, nullptr, 3, tex);
        }
        Scene::Call("vertex_end", {vb});
    }
    if (VertexBuffer_Get(b)->vertexCount != kVertices) state.SkipWithError("vertices not written");
    // Each vertex takes three writer calls, so an iteration counts as 30,000 items.
    state.SetItemsProcessed(int64_t(state.iterations()) * kVertices * 3);
    VertexBuffer_SetReleaseMode(false);
}
void BM_CheckedWriters(benchmark::State& state) { Writers(state, false); }
void BM_UncheckedWriters(benchmark::State& state) { Writers(state, true); }
BENCHMARK(BM_CheckedWriters)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_UncheckedWriters)->Unit(benchmark::kMicrosecond);

// 100,000 triangle-list vertices submitted and the batch flushed.
void Submit(benchmark::State& state, bool frozen, bool useGl)
{
    Scene scene(useGl);
    // Tested before the buffer is filled, so a machine without OpenGL skips the 300,000 writer
    // calls as well.
    if (useGl && !scene.gl) {
        state.SkipWithError("no OpenGL device");
        return;
    }
    constexpr int32_t kVertices = 100000;
    const int32_t b = scene.Filled(kVertices);
    RValue vb;
    RValue_SetRef(&vb, REFTAG_VERTEX_BUFFER, b);
    // Frozen once, outside the timed loop; the loop then measures only the submits.
    if (frozen) Scene::Call("vertex_freeze", {vb});
    // The batch counters are global and keep running, so the figures below are differences from
    // these values divided by the iterations.
    const uint64_t draws = g_Batch.batchesDrawn, reservations = g_Batch.reservations;
    for (auto _ : state) {
        // 4 is the triangle list and -1 means no texture.
        Scene::Call("vertex_submit", {vb, RValue_MakeReal(4), RValue_MakeReal(-1)});
        // Ends the frame in each iteration, so copied vertices do not pile up from one submit to
        // the next.
        GR_D3D_BatchEndFrame();
        if (scene.gl) scene.gl->Flush();
    }
    state.counters["draws/submit"] = double(g_Batch.batchesDrawn - draws) / double(state.iterations());
    state.counters["reservations/submit"] = double(g_Batch.reservations - reservations) / double(state.iterations());
    // 20 bytes a vertex, so 2,000,000 bytes an iteration. The frozen run reports the same amount
    // although it copies nothing, which keeps the two rates comparable.
    state.SetBytesProcessed(int64_t(state.iterations()) * kVertices * 20);
}
// The argument picks the device: 0 for recording, 1 for OpenGL.
void BM_SubmitFrozen(benchmark::State& state) { Submit(state, true, state.range(0) != 0); }
void BM_SubmitCopied(benchmark::State& state) { Submit(state, false, state.range(0) != 0); }
BENCHMARK(BM_SubmitFrozen)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SubmitCopied)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
