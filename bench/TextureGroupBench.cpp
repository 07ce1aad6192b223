// Figures, not a timed test: a dynamic texture group of eight 2048 x 2048
// PNG pages (written here) loaded asynchronously, one manager step a frame
// at 60 frames a second, on the recording device. Reports the main thread's
// time in each frame's step, split into frames without an upload and frames
// with one (the upload of a page's pixels to the device is the part the
// figure leaves out), the frames the group takes to load and the cores.
// Usage: TextureGroupBench [pages (default 8)] [size (default 2048)]
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Platform/JobManager.h"
#include "Platform/MemoryManager.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TextureLoadManager.h"
#include "graphics/textures/TextureTable.h"
#include "host/gpu/GpuDevice.h"
#include "host/gpu/recording/RecordingDevice.h"

namespace {

std::string s_dir;
const char* Dir() { return s_dir.c_str(); }

double Ms(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// CPU time of the calling thread: on a loaded machine the wall time of a
// step also holds the time the thread waited to be scheduled.
double ThreadCpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1000.0 + double(t.tv_nsec) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    const int32_t pages = argc > 1 ? atoi(argv[1]) : 8;
    const int32_t size = argc > 2 ? atoi(argv[2]) : 2048;
    char pattern[] = "/tmp/qv_texgroup_bench_XXXXXX";
    if (!mkdtemp(pattern)) return 1;
    s_dir = std::string(pattern) + "/";
    File_SetBundleDirectoryProvider(Dir);
    GR_SetSaveDirectoryProvider(Dir);

    // Pages with a gradient and some noise, so the PNGs are not trivial.
    std::vector<uint32_t> pixels(size_t(size) * size_t(size));
    uint32_t seed = 12345;
    for (int32_t p = 0; p < pages; ++p) {
        for (size_t i = 0; i < pixels.size(); ++i) {
            seed = seed * 1664525u + 1013904223u;
            const uint32_t x = uint32_t(i % size_t(size)), y = uint32_t(i / size_t(size));
            pixels[i] = 0xFF000000u | ((x + uint32_t(p) * 30) & 0xFF) | (((y >> 1) & 0xFF) << 8) |
                        (((seed >> 28) + x / 64) & 0xFF) << 16;
        }
        const std::string name = "Level1_" + std::to_string(p) + ".png";
        if (!write_png_file(name.c_str(), reinterpret_cast<const uint8_t*>(pixels.data()), size, size)) return 1;
    }
    GR_SetSaveDirectoryProvider(nullptr);
    // The save area is elsewhere (empty): pages come from the game directory.
    char savePattern[] = "/tmp/qv_texgroup_save_XXXXXX";
    static std::string saveDir;
    if (mkdtemp(savePattern)) saveDir = std::string(savePattern) + "/";
    GR_SetSaveDirectoryProvider([] { return saveDir.c_str(); });

    auto* device = new host::RecordingDevice(nullptr, false);
    host::Gpu_SetDevice(device);
    RenderStateManager::SetDefaults();

    auto* jobs = new JobManager;
    jobs->Init();
    g_JobManager = jobs;
    TextureLoadManager_Startup();

    int32_t index = -1;
    TextureGroup* g = TextureGroup_Add(&index);
    g->name = static_cast<char*>(QV_ALLOC(8));
    strcpy(g->name, "Level1");
    g->extension = static_cast<char*>(QV_ALLOC(8));
    strcpy(g->extension, ".png");
    g->loadType = TEXGROUP_DYNAMIC;
    g->textureCount = pages;
    g->textures = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t) * uint64_t(pages)));
    std::vector<int32_t> ids;
    for (int32_t p = 0; p < pages; ++p) {
        const int32_t id = GR_Texture_AddPage(nullptr, 0, false);
        TextureEntry* e = GR_Texture_Entry(id);
        e->pageIndex = p;
        e->groupPage = p;
        e->group = index;
        g->textures[p] = id;
        ids.push_back(id);
    }

    TextureLoadManager* m = g_TextureLoadManager;
    // The job system starts its worker threads on first use; with
    // QV_BENCH_WARM they are started before the first frame.
    if (getenv("QV_BENCH_WARM")) {
        for (int32_t i = 0; i < jobs->WorkerCount() * 4; ++i) jobs->AddJob([](void*) {}, nullptr);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const auto start = std::chrono::steady_clock::now();
    m->LoadGroup(index, true, true);
    std::vector<double> plain, withUpload, plainWall, withUploadWall;
    int32_t uploads = 0, frames = 0;
    while (m->GetGroupStatus(index) != 3 && !TextureGroup_Get(index)->failed && frames < 6000) {
        // Pages that will upload in this step: those whose decode is done.
        int32_t decoded = 0;
        for (int32_t id : ids)
            if (TexturePageLoad* l = m->FindPageLoadOf(id, false); l && l->state.load() == PAGELOAD_DECODED) ++decoded;
        const auto t0 = std::chrono::steady_clock::now();
        const double c0 = ThreadCpuMs();
        m->Update();
        const double cpu = ThreadCpuMs() - c0;
        const double ms = Ms(std::chrono::steady_clock::now() - t0);
        (decoded ? withUpload : plain).push_back(cpu);
        (decoded ? withUploadWall : plainWall).push_back(ms);
        if (getenv("QV_BENCH_TRACE")) {
            std::printf("frame %3d cpu %8.3f ms wall %8.3f ms  states", frames, cpu, ms);
            for (int32_t id : ids) {
                TexturePageLoad* l = m->FindPageLoadOf(id, false);
                std::printf(" %2d", l ? l->state.load() : -1);
            }
            std::printf("\n");
        }
        uploads += decoded;
        ++frames;
        std::this_thread::sleep_for(std::chrono::microseconds(16667));
    }
    const double total = Ms(std::chrono::steady_clock::now() - start);
    auto stats = [](std::vector<double> v, const char* what) {
        if (v.empty()) return std::printf("%-28s none\n", what), void();
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        std::printf("%-28s frames %4zu  mean %.3f ms  median %.3f ms  max %.3f ms\n", what, v.size(),
                    sum / double(v.size()), v[v.size() / 2], v.back());
    };
    std::printf("pages %d of %d x %d PNG, cores %u, job workers %d\n", pages, size, size,
                std::thread::hardware_concurrency(), jobs->WorkerCount());
    std::printf("group status %d after %d frames (%.0f ms); uploads %d\n", m->GetGroupStatus(index), frames, total,
                uploads);
    stats(plain, "cpu, frames without upload");
    stats(withUpload, "cpu, frames with uploads");
    stats(plainWall, "wall, frames without upload");
    stats(withUploadWall, "wall, frames with uploads");

    TextureLoadManager_Shutdown();
    g_JobManager = nullptr;
    delete jobs;
    while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
    TextureGroup_FreeAll();
    GR_Texture_FreeTable();
    host::Gpu_SetDevice(nullptr);
    delete device;
    std::error_code ec;
    std::filesystem::remove_all(s_dir, ec);
    std::filesystem::remove_all(saveDir, ec);
    return 0;
}
