// Sounds of the audio library on the offline device: playing and stopping
// short sounds (the voice search, the source set-up and the notices), and
// 64 voices mixed for 10 s of game time (60 ticks a second, 48 kHz in 10 ms
// blocks) with the mixing cost per block and the blocks that missed their
// time (underruns: a block took longer than the 10 ms it plays for).
#include "QBAL/src/AudioSounds.h"
#include "QBAL/src/QBAL.h"
#include "QBAL/src/QBOpenAL/ALCdevices.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

int64_t g_now = 1'000'000'000;
int64_t Now() { return g_now; }
ALCdevice_struct* MakeOffline() { return new ALCdevice_offline(AL_FORMAT_STEREO_FLOAT32, 48000); }

// A sound data entry: the length word and a mono 16-bit WAV of a sine.
std::vector<uint8_t> Entry(double seconds, double hz)
{
    const uint32_t frames = uint32_t(48000 * seconds), bytes = frames * 2;
    std::vector<uint8_t> w(4 + 44 + bytes);
    auto u32 = [&](size_t at, uint32_t v) { memcpy(&w[at], &v, 4); };
    auto u16 = [&](size_t at, uint16_t v) { memcpy(&w[at], &v, 2); };
    u32(0, 44 + bytes);
    memcpy(&w[4], "RIFF", 4), u32(8, 36 + bytes), memcpy(&w[12], "WAVEfmt ", 8);
    u32(20, 16), u16(24, 1), u16(26, 1), u32(28, 48000), u32(32, 96000), u16(36, 2), u16(38, 16);
    memcpy(&w[40], "data", 4), u32(44, bytes);
    for (uint32_t i = 0; i < frames; ++i) {
        const int16_t s = int16_t(8000 * std::sin(2 * M_PI * hz * i / 48000));
        memcpy(&w[48 + 2 * i], &s, 2);
    }
    return w;
}

struct Library {
    std::vector<std::vector<uint8_t>> data;
    Library(int sounds, double seconds)
    {
        QBAL_SetAllocatorFunctions(nullptr);
        QBAL_SetFilesystemFunctions(nullptr);
        QBAL_SetLoggingFunction(nullptr);
        QBAL_SetMutexFunctions(nullptr);
        QBAL_SetThreadFunctions(nullptr);
        QBAL_Quit();
        QBAL_SetClock(Now);
        QBAL_SetOutputDeviceFactory(MakeOffline);
        for (int i = 0; i < sounds; ++i) {
            const std::string name = "snd" + std::to_string(i);
            AudioAssetDescriptor d {name.c_str(), nullptr, 0, 1.0f, 0, i, float(seconds)};
            int32_t id;
            QBAL_AssetCreate(&d, &id);
            data.push_back(Entry(seconds, 220 + 10 * i));
            QBAL_GroupSetAssetData(0, i, data.back().data());
        }
        int32_t g;
        QBAL_GroupCreate("audiogroup_default", "", &g);
        QBAL_Init();
        QBAL_Tick();
    }
    ~Library()
    {
        QBAL_Quit();
        QBAL_SetOutputDeviceFactory(nullptr);
        QBAL_SetClock(nullptr);
    }
    ALCdevice_offline* Device() { return static_cast<ALCdevice_offline*>(qbalcGetContextsDevice(qbalcGetCurrentContext())); }
};

} // namespace

// 10,000 plays of a short sound, each stopped at once with its fade, with a
// tick every 64 plays (as a game would tick between frames).
static void BM_PlayStop10000(benchmark::State& state)
{
    Library lib(4, 0.05);
    AudioPlayDescriptor d;
    for (auto _ : state) {
        for (int i = 0; i < 10000; ++i) {
            d.soundId = i & 3;
            int32_t id = -1;
            QBAL_AudioPlay(&d, &id);
            QBAL_AudioStop(id);
            if ((i & 63) == 63) QBAL_Tick();
        }
        QBAL_AudioStopAll(1);
        QBAL_Tick();
        AudioPlaybackEndNotice n;
        while (QBAL_AudioPopPlaybackEnded(&n) == AUDIO_OK) {
        }
    }
}
BENCHMARK(BM_PlayStop10000)->Unit(benchmark::kMillisecond);

// 64 looping voices for 10 s of game time; counters: mixing time per 10 ms
// block (mean and worst) and blocks slower than real time.
static void BM_Mix64VoicesTenSeconds(benchmark::State& state)
{
    Library lib(8, 1.0);
    for (int i = 0; i < 64; ++i) {
        AudioPlayDescriptor d;
        d.soundId = i % 8;
        d.loop = 1;
        d.pitch = 0.75 + 0.01 * i;
        d.gain = 0.1;
        int32_t id;
        QBAL_AudioPlay(&d, &id);
    }
    std::vector<float> block(480 * 2);
    double total = 0, worst = 0;
    int64_t blocks = 0, late = 0;
    for (auto _ : state) {
        for (int b = 0; b < 1000; ++b) {
            const auto t0 = std::chrono::steady_clock::now();
            lib.Device()->Render(block.data(), 480);
            const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            total += ms;
            worst = std::max(worst, ms);
            late += ms > 10.0;
            ++blocks;
            g_now += 10'000'000;
            if (b % 2 == 0) QBAL_Tick(); // about 60 ticks a second
        }
    }
    state.counters["ms_per_block"] = total / double(blocks);
    state.counters["worst_ms"] = worst;
    state.counters["underruns"] = double(late);
}
BENCHMARK(BM_Mix64VoicesTenSeconds)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
