// Streams and effects: Ogg Vorbis decoding through 16 KiB blocks (how many
// times real time one worker decodes), each bus effect on a 48 kHz stereo
// 10 ms block (ns per frame), and a chain of eight effects on one bus
// (share of one core). The Ogg file is made by sox and oggenc at start.
#include "QBAL/src/AudioEffects.h"
#include "QBAL/src/AudioStream.h"
#include "QBAL/src/QBAL.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

void Quiet(int32_t, const char*) {}

const std::vector<uint8_t>& OggImage()
{
    static const std::vector<uint8_t> image = [] {
        std::vector<uint8_t> bytes;
        char dir[] = "/tmp/qv_oggbench_XXXXXX";
        if (!mkdtemp(dir)) return bytes;
        const std::string wav = std::string(dir) + "/m.wav", ogg = std::string(dir) + "/m.ogg";
        const std::string cmd = "sox -n -r 44100 -c 2 -b 16 " + wav + " synth 10 pinknoise sine 440 gain -8 2>/dev/null && oggenc -Q -q 5 -o " + ogg + " " + wav;
        if (system(cmd.c_str()) == 0) {
            std::ifstream f(ogg, std::ios::binary);
            bytes.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
        }
        std::remove(wav.c_str());
        std::remove(ogg.c_str());
        std::remove(dir);
        return bytes;
    }();
    return image;
}

void BM_OggDecode(benchmark::State& state)
{
    QBAL_LoggingFunctions log {Quiet};
    QBAL_SetLoggingFunction(&log);
    QBAL_SetAllocatorFunctions(nullptr);
    const std::vector<uint8_t>& ogg = OggImage();
    if (ogg.empty()) {
        state.SkipWithError("sox or oggenc is not installed");
        return;
    }
    std::vector<uint8_t> mem(16384);
    double audioSeconds = 0, wallSeconds = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        VorbisMemoryStream s(ogg.data(), ogg.size());
        s.Open();
        while (s.GetState() == CompressedAudioStream::Ready) {
            PcmBlock b(mem.data(), mem.size(), 0);
            s.Decode(b);
            benchmark::DoNotOptimize(mem.data());
        }
        audioSeconds += s.Info().duration;
        wallSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    state.counters["x_realtime"] = audioSeconds / wallSeconds;
}
BENCHMARK(BM_OggDecode)->Unit(benchmark::kMillisecond);

constexpr uint32_t kFrames = 480, kChannels = 2;

std::vector<float> NoiseBlock()
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> d(-0.5f, 0.5f);
    std::vector<float> v(kFrames * kChannels);
    for (float& x : v) x = d(rng);
    return v;
}

void BM_Effect(benchmark::State& state)
{
    const int32_t type = int32_t(state.range(0));
    const AudioFormat format {48000, kChannels};
    auto effect = CreateAudioEffect(type, nullptr, 0, format);
    std::vector<std::shared_ptr<AudioEffect>> bands;
    if (type == kEffectEQ) {
        auto* eq = static_cast<EQEffect*>(effect.get());
        const int32_t kinds[8] = {kEffectHPF2, kEffectLoShelf, kEffectPeakEQ, kEffectPeakEQ,
                                  kEffectPeakEQ, kEffectPeakEQ, kEffectHiShelf, kEffectLPF2};
        for (int i = 0; i < 8; ++i) {
            bands.push_back(CreateAudioEffect(kinds[i], nullptr, 0, format));
            eq->SetBand(i, bands.back());
        }
    }
    const std::vector<float> source = NoiseBlock();
    std::vector<float> block = source;
    for (auto _ : state) {
        effect->Process(block.data(), kChannels, kFrames);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        // Fresh input now and then keeps feedback effects out of silence or
        // runaway values.
        if ((state.iterations() & 255) == 0) block = source;
    }
    state.counters["ns_per_frame"] =
        benchmark::Counter(double(state.iterations()) * kFrames, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["ns_per_frame"].value /= 1e9;
    static const char* const names[12] = {"Bitcrusher", "Delay", "Gain", "HPF2", "LPF2", "Reverb1",
                                          "Tremolo", "PeakEQ", "HiShelf", "LoShelf", "EQ(8 bands)", "Compressor"};
    state.SetLabel(names[type]);
}
BENCHMARK(BM_Effect)->DenseRange(0, 11)->Unit(benchmark::kMicrosecond);

// Eight effects in the slots of one bus, as the mixer runs them: the share
// of one core that 10 ms blocks take.
void BM_ChainOfEight(benchmark::State& state)
{
    const AudioFormat format {48000, kChannels};
    std::vector<std::shared_ptr<AudioEffect>> chain;
    for (int32_t type : {kEffectHPF2, kEffectPeakEQ, kEffectCompressor, kEffectDelay, kEffectReverb1, kEffectTremolo,
                         kEffectBitcrusher, kEffectLPF2})
        chain.push_back(CreateAudioEffect(type, nullptr, 0, format));
    const std::vector<float> source = NoiseBlock();
    std::vector<float> block = source;
    for (auto _ : state) {
        for (auto& e : chain) e->Process(block.data(), kChannels, kFrames);
        benchmark::DoNotOptimize(block.data());
        if ((state.iterations() & 255) == 0) block = source;
    }
    // Seconds of work per second of sound: a 10 ms block each iteration.
    state.counters["core_share_pct"] = benchmark::Counter(double(state.iterations()) * 0.010,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["core_share_pct"].value /= 100;
}
BENCHMARK(BM_ChainOfEight)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
