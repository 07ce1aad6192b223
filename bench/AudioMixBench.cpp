// The audio mixer: 128 looping voices of 48 kHz stereo at pitch != 1 mixed
// into 10 ms blocks on the offline device. A counting allocator (the
// library's allocator table and the global operator new) counts every
// allocation made on the mixing thread while blocks are mixed.
#include "QBAL/src/AudioMixer.h"
#include "QBAL/src/QBAL.h"
#include "QBAL/src/QBOpenAL/ALCdevices.h"

#include <benchmark/benchmark.h>

// The replacement operator new below hands out malloc blocks; GCC cannot see
// that the matching delete frees them with free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <new>
#include <vector>

namespace {

// Thread-local, so allocations on other threads are left out of the count even while a block is
// being mixed. The counter itself is shared and therefore atomic.
thread_local bool t_counting = false;
std::atomic<uint64_t> g_allocs {0};

void* CountingAlloc(uint64_t size)
{
    if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
    return calloc(size, 1);
}
void* CountingAligned(uint32_t, uint64_t size) { return CountingAlloc(size); }
void CountingFree(void* p) { free(p); }

} // namespace

// Replaces the global operator new for the whole program; the default array form forwards here
// too. A size of 0 is raised to 1 because malloc(0) may return null, which would be taken for a
// failed allocation.
void* operator new(std::size_t size)
{
    if (t_counting) g_allocs.fetch_add(1, std::memory_order_relaxed);
    if (void* p = malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { free(p); }
void operator delete(void* p, std::size_t) noexcept { free(p); }

// Each call builds its own device, context, mixer and voices and takes them down at the end.
// Render is called directly from the benchmark loop, so this thread's counting flag covers the
// work done inside it.
static void BM_Mix128Voices(benchmark::State& state)
{
    QBAL_SetAllocatorFunctions(nullptr);
    QBAL_SetFilesystemFunctions(nullptr);
    QBAL_SetLoggingFunction(nullptr);
    QBAL_SetMutexFunctions(nullptr);
    QBAL_SetThreadFunctions(nullptr);
    const QBAL_AllocatorFunctions counting {CountingAlloc, CountingAligned, CountingFree};
    // Installed before the device and context are created, so that blocks are not taken from one
    // allocator and returned to another.
    QBAL_SetAllocatorFunctions(&counting);

    auto* device = new ALCdevice_offline(AL_FORMAT_STEREO_FLOAT32, 48000);
    SetSpeakerLayout(device);
    ALCcontext_struct* context = qbalcCreateContext(device);
    qbalcMakeContextCurrent(context);
    auto* mixer = new AudioMixer();
    QBAL_SetMixer(mixer);

    // One second of sound. 440 and 660 Hz both complete whole cycles in it, so the loop point has
    // no jump.
    const uint32_t frames = 48000;
    std::vector<int16_t> pcm(frames * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        pcm[2 * i] = int16_t(8000 * std::sin(2 * M_PI * 440 * i / 48000.0));
        pcm[2 * i + 1] = int16_t(8000 * std::sin(2 * M_PI * 660 * i / 48000.0));
    }
    uint32_t buffer = 0;
    qbalGenBuffers(1, &buffer);
    // The size is in bytes: 96000 samples of 2 bytes make 192000.
    qbalBufferData(buffer, AL_FORMAT_STEREO16, pcm.data(), int32_t(pcm.size() * 2), 48000);
    std::vector<uint32_t> sources(128);
    qbalGenSources(128, sources.data());
    for (size_t i = 0; i < sources.size(); ++i) {
        const uint32_t s = sources[i];
        qbalSourcei(s, AL_BUFFER, int32_t(buffer));
        qbalSourcei(s, AL_LOOPING, 1);
        // Pitch rises from 0.75 for voice 0 to 1.385 for voice 127, so the voices move through the
        // shared buffer at different rates.
        qbalSourcef(s, AL_PITCH, 0.75f + 0.005f * float(i));
        // Lays the voices out on a grid of 16 columns and 8 rows. i / 16 is an integer division:
        // voice 37 has column 5 and row 2, which gives x = -3 and z = -2.
        qbalSource3f(s, AL_POSITION, float(i % 16) - 8, 0, float(i / 16) - 4);
        qbalSourcef(s, AL_GAIN, 0.05f);
        qbalSourcePlay(s);
    }
    const uint32_t block = 480; // 10 ms
    std::vector<float> out(block * 2);
    for (int i = 0; i < 4; ++i) device->Render(out.data(), block); // buffers reach their size

    // The counter is global and would otherwise carry over the total from an earlier call of this
    // function.
    g_allocs = 0;
    uint64_t blocks = 0;
    for (auto _ : state) {
        // The flag is raised around Render alone, which keeps the benchmark library's own
        // allocations out of the count.
        t_counting = true;
        device->Render(out.data(), block);
        t_counting = false;
        benchmark::DoNotOptimize(out.data());
        ++blocks;
    }
    // All voices loop, so 128 should still be playing; a lower number means the timing covered
    // less work than intended.
    int playing = 0;
    for (uint32_t s : sources) {
        int32_t st = 0;
        qbalGetSourcei(s, AL_SOURCE_STATE, &st);
        playing += st == AL_PLAYING;
    }
    state.counters["voices_playing"] = playing;
    // A total over all timed blocks; divide by the blocks counter for a figure per block.
    state.counters["allocs_on_mix_thread"] = double(g_allocs.load());
    state.counters["blocks"] = double(blocks);

    // Teardown runs from user to used: the context is released before it is destroyed, and the
    // mixer is detached before it is deleted.
    qbalcMakeContextCurrent(nullptr);
    qbalcDestroyContext(context);
    delete device;
    QBAL_SetMixer(nullptr);
    delete mixer;
}
BENCHMARK(BM_Mix128Voices)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
