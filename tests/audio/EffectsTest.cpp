// Bus effects: the biquads against sox's filters on white noise, impulse and
// step responses of gain, compressor and delay, the reverb's tunings and its
// stability, tremolo and bitcrusher, parameter clamps, bypass, ramps and
// smoothing, the EQ container, blocks of another width than prepared, and
// filter coefficients that are only ever seen as whole sets.
#include "tests/audio/AudioTestUtil.h"

#include "QBAL/src/AudioEffects.h"

#include <atomic>
#include <cfloat>
#include <fstream>
#include <random>
#include <thread>

using namespace audiotest;

namespace {

std::shared_ptr<AudioEffect> Make(int32_t type, std::vector<double> params, AudioFormat format = {48000, 2})
{
    auto e = CreateAudioEffect(type, params.data(), uint32_t(params.size()), format);
    EXPECT_NE(e, nullptr) << type;
    return e;
}

std::vector<float> Noise(size_t n, float amplitude, uint32_t seed = 7)
{
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-amplitude, amplitude);
    std::vector<float> v(n);
    for (float& x : v) x = d(rng);
    return v;
}

// Runs the effect over `in` (interleaved) in 480-frame blocks.
std::vector<float> Apply(AudioEffect& e, std::vector<float> in, uint32_t channels, uint32_t block = 480)
{
    const uint32_t frames = uint32_t(in.size() / channels);
    for (uint32_t at = 0; at < frames; at += block)
        e.Process(in.data() + uint64_t(at) * channels, channels, std::min(block, frames - at));
    return in;
}

bool HaveSox() { return system("sox --version > /dev/null 2>&1") == 0; }

} // namespace

// Each biquad against sox's filter of the same cookbook formula on 2 s of
// mono white noise at 48 kHz: max |difference| at most 1e-4.
TEST(BiquadEffects, MatchSoxOnWhiteNoise)
{
    if (!HaveSox()) GTEST_SKIP() << "sox is not installed";
    TempFolder dir {"qv_biquad"};
    const std::vector<float> noise = Noise(96000, 0.25f);
    const std::string in = dir.Path() + "noise.raw", out = dir.Path() + "out.raw";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(noise.data()), std::streamsize(noise.size() * 4));
    const double db6 = std::pow(10.0, 6.0 / 20), dbm9 = std::pow(10.0, -9.0 / 20);
    struct Case {
        const char* sox;
        int32_t type;
        std::vector<double> params;
    };
    const std::vector<Case> cases = {
        {"lowpass 1000 2q", kEffectLPF2, {0, 1000, 2}},
        {"lowpass 12000 1q", kEffectLPF2, {0, 12000, 1}},
        {"highpass 300 1.5q", kEffectHPF2, {0, 300, 1.5}},
        {"equalizer 2500 3q 6", kEffectPeakEQ, {0, 2500, 3, db6}},
        {"equalizer 800 1q -9", kEffectPeakEQ, {0, 800, 1, dbm9}},
        {"bass 6 250 1q", kEffectLoShelf, {0, 250, 1, db6}},
        {"treble -9 6000 2q", kEffectHiShelf, {0, 6000, 2, dbm9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sox);
        const std::string raw = "-t raw -r 48000 -c 1 -e floating-point -b 32 ";
        ASSERT_EQ(system(("sox -D " + raw + in + " " + raw + out + " " + c.sox).c_str()), 0);
        std::ifstream f(out, std::ios::binary);
        std::vector<float> ref(noise.size());
        f.read(reinterpret_cast<char*>(ref.data()), std::streamsize(ref.size() * 4));
        ASSERT_EQ(size_t(f.gcount()), ref.size() * 4);
        auto e = Make(c.type, c.params, {48000, 1});
        const std::vector<float> ours = Apply(*e, noise, 1);
        double worst = 0;
        for (size_t i = 0; i < ours.size(); ++i) worst = std::max(worst, std::fabs(double(ours[i]) - ref[i]));
        EXPECT_LE(worst, 1e-4);
        EXPECT_GT(std::fabs(ours[5000] - noise[5000]), 0.0); // the filter did something
    }
}

// Clamps: the frequency to 0.45 x rate (then 10 Hz), q to [1, 100], gain to
// 1e-6; NaN to the minimum. A peaking filter of gain 1 passes the signal.
TEST(BiquadEffects, ParameterClampsAndUnityPeak)
{
    double c[5], d[5];
    auto coeffs = [](const std::shared_ptr<AudioEffect>& e, double (&out)[5]) {
        ASSERT_TRUE(AudioEffect_BiquadCoefficients(e.get(), out));
    };
    auto same = [&](const std::shared_ptr<AudioEffect>& a, const std::shared_ptr<AudioEffect>& b) {
        coeffs(a, c);
        coeffs(b, d);
        for (int i = 0; i < 5; ++i)
            if (c[i] != d[i]) return false;
        return true;
    };
    EXPECT_TRUE(same(Make(kEffectLPF2, {0, 30000, 1}), Make(kEffectLPF2, {0, 21600, 1})));
    EXPECT_TRUE(same(Make(kEffectLPF2, {0, 30000, 1}, {44100, 2}), Make(kEffectLPF2, {0, 19845, 1}, {44100, 2})));
    EXPECT_FALSE(same(Make(kEffectLPF2, {0, 21000, 1}), Make(kEffectLPF2, {0, 21600, 1})));
    EXPECT_TRUE(same(Make(kEffectLPF2, {0, NAN, NAN}), Make(kEffectLPF2, {0, 10, 1})));
    EXPECT_TRUE(same(Make(kEffectHPF2, {0, 1000, 0.5}), Make(kEffectHPF2, {0, 1000, 1})));
    EXPECT_TRUE(same(Make(kEffectLoShelf, {0, 500, 1, 0}), Make(kEffectLoShelf, {0, 500, 1, 0.000001})));
    auto e = Make(kEffectLPF2, {0, 1000, 1});
    e->SetParameter(1, 1e9);
    EXPECT_TRUE(same(e, Make(kEffectLPF2, {0, 21600, 1})));
    e->SetParameter(9, 5); // unknown index: nothing
    EXPECT_TRUE(same(e, Make(kEffectLPF2, {0, 21600, 1})));
    auto peak = Make(kEffectPeakEQ, {0, 1000, 3, 1});
    coeffs(peak, c);
    EXPECT_DOUBLE_EQ(c[0], 1.0);
    EXPECT_DOUBLE_EQ(c[1], c[3]);
    EXPECT_DOUBLE_EQ(c[2], c[4]);
    const std::vector<float> noise = Noise(4800, 0.5f);
    const std::vector<float> out = Apply(*peak, noise, 2);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], noise[i], 1e-6);
}

// Bypass keeps the memories following the signal: switching it off goes on
// without a start-up transient. A zero-frame block changes nothing.
TEST(BiquadEffects, BypassKeepsFollowingTheSignal)
{
    const std::vector<float> noise = Noise(9600, 0.5f);
    auto a = Make(kEffectLPF2, {0, 800, 2}, {48000, 1});
    auto b = Make(kEffectLPF2, {1, 800, 2}, {48000, 1});
    const std::vector<float> firstA = Apply(*a, std::vector<float>(noise.begin(), noise.begin() + 4800), 1);
    const std::vector<float> firstB = Apply(*b, std::vector<float>(noise.begin(), noise.begin() + 4800), 1);
    EXPECT_EQ(firstB, std::vector<float>(noise.begin(), noise.begin() + 4800));
    b->Process(nullptr, 1, 0);
    b->SetParameter(0, 0);
    const std::vector<float> restA = Apply(*a, std::vector<float>(noise.begin() + 4800, noise.end()), 1);
    const std::vector<float> restB = Apply(*b, std::vector<float>(noise.begin() + 4800, noise.end()), 1);
    EXPECT_EQ(restA, restB);
}

// The mixing thread reads a filter's coefficients while the main thread
// changes its frequency and q: every set it reads is one the main thread
// made, never half of one and half of another.
TEST(BiquadEffects, CoefficientsArePublishedAsWholeSets)
{
    auto e = Make(kEffectPeakEQ, {0, 100, 1, 4});
    double setA[5], setB[5];
    ASSERT_TRUE(AudioEffect_BiquadCoefficients(Make(kEffectPeakEQ, {0, 100, 1, 4}).get(), setA));
    ASSERT_TRUE(AudioEffect_BiquadCoefficients(Make(kEffectPeakEQ, {0, 15000, 1, 4}).get(), setB));
    std::atomic<bool> stop {false};
    std::thread writer([&] {
        for (int i = 0; i < 200000 && !stop; ++i) e->SetParameter(1, (i & 1) ? 15000 : 100);
        stop = true;
    });
    int torn = 0, reads = 0;
    std::vector<float> block(2 * 64);
    while (!stop) {
        double c[5];
        AudioEffect_BiquadCoefficients(e.get(), c);
        const bool a = std::equal(c, c + 5, setA), b = std::equal(c, c + 5, setB);
        torn += !(a || b);
        ++reads;
        e->Process(block.data(), 2, 64);
    }
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads;
    EXPECT_GT(reads, 0);
}

// Gain: 0 is silent from the next frame; bypass by any non-zero value after
// clamping (0.5 bypasses; -1 and NaN do not). Compressor: full scale at
// threshold 0.125 and ratio 4 settles at about 0.21; ratio 1 is unity; the
// outgain glides (97.4 % on the first frame after a change).
TEST(LevelEffects, GainAndCompressorResponses)
{
    auto g = Make(kEffectGain, {0, 0.5});
    std::vector<float> step(2 * 100, 1.0f);
    std::vector<float> out = Apply(*g, step, 2);
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[199], 0.5f);
    g->SetParameter(1, 0);
    out = Apply(*g, step, 2);
    EXPECT_EQ(out[0], 0.0f);
    for (double v : {0.5, 1.0, 1e9}) {
        g->SetParameter(0, v);
        EXPECT_EQ(Apply(*g, step, 2), step) << v;
    }
    for (double v : {-1.0, double(NAN), 0.0}) {
        g->SetParameter(0, v);
        EXPECT_EQ(Apply(*g, step, 2)[0], 0.0f) << v;
    }

    auto c = Make(kEffectCompressor, {0, 1, 0.125, 4, 0.05, 0.25, 1}, {48000, 2});
    out = Apply(*c, std::vector<float>(2 * 48000, 1.0f), 2);
    EXPECT_NEAR(out.back(), std::pow(10.0, (20 * std::log10(8.0) / 4 - 20 * std::log10(8.0)) / 20), 1e-4);
    EXPECT_NEAR(out.back(), 0.21, 0.005);
    EXPECT_GT(out[0], 0.99f); // the attack takes time
    auto unity = Make(kEffectCompressor, {0, 1, 0.001, 1, 0.001, 0.01, 1});
    const std::vector<float> noise = Noise(4800, 1.0f);
    out = Apply(*unity, noise, 2);
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], noise[i], 1e-6);
    auto quiet = Make(kEffectCompressor, {0, 1, 1, 4, 0.05, 0.25, 1});
    quiet->SetParameter(6, 0);
    out = Apply(*quiet, std::vector<float>(2 * 2, 0.5f), 2);
    EXPECT_NEAR(out[0] / 0.5, SmoothedParam::kA, 1e-6);
    EXPECT_NEAR(SmoothedParam::kA, 0.9741597840, 1e-9);
}

// Delay: mix 0 is the input; mix 1 and feedback 0 is the input delayed by
// time x rate + 1 frames; 5 s at 48 kHz reads inside its 240001 frames.
TEST(DelayEffects, ImpulseResponses)
{
    // 0.0625 s is exact in single precision: 3000 frames at 48 kHz.
    std::vector<float> impulse(2 * 4000, 0.0f);
    impulse[0] = 1.0f, impulse[1] = -1.0f;
    auto dry = Make(kEffectDelay, {0, 0.0625, 0.5, 0});
    EXPECT_EQ(Apply(*dry, impulse, 2), impulse);
    auto d = Make(kEffectDelay, {0, 0.0625, 0, 1});
    std::vector<float> out = Apply(*d, impulse, 2);
    for (size_t f = 0; f < 4000; ++f) {
        const float want = f == 3001 ? 1.0f : 0.0f;
        ASSERT_EQ(out[2 * f], want) << f;
        ASSERT_EQ(out[2 * f + 1], -want) << f;
    }
    auto zero = Make(kEffectDelay, {0, 0, 0, 1});
    out = Apply(*zero, impulse, 2);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[2], 1.0f);
    auto longest = Make(kEffectDelay, {0, 5, 0.9, 1}, {48000, 1});
    std::vector<float> two(48000 * 6, 0.0f);
    two[0] = 1;
    out = Apply(*longest, two, 1, 4800);
    EXPECT_EQ(out[240001], 1.0f);
    // The ramp: a new time glides over 720 frames and reaches its target on
    // the 721st (the second echo lands where the final time puts it).
    RampedParam r(0.0f);
    r.Set(1.0f);
    float v = 0;
    for (int i = 0; i < 720; ++i) v = r.Advance();
    EXPECT_NEAR(v, 1.0f, 1e-5);
    EXPECT_EQ(r.Advance(), 1.0f);
}

// Reverb: tunings scaled to the rate (1215 and 1240 frames for the first
// combs at 48 kHz: the first wet output of an impulse), channels apart;
// size 1 and damp 0 ring but do not grow and leave no denormals.
TEST(ReverbEffects, TuningsStabilityAndChannelCounts)
{
    std::vector<float> impulse(2 * 2000, 0.0f);
    impulse[0] = impulse[1] = 1.0f;
    auto r = Make(kEffectReverb1, {0, 0.5, 0.5, 1});
    const std::vector<float> out = Apply(*r, impulse, 2);
    auto first = [&](int ch) {
        for (size_t f = 0; f < 2000; ++f)
            if (out[2 * f + size_t(ch)] != 0.0f) return int(f);
        return -1;
    };
    EXPECT_EQ(first(0), 1215);
    EXPECT_EQ(first(1), 1240);
    auto r44 = Make(kEffectReverb1, {0, 0.5, 0.5, 1}, {44100, 1});
    const std::vector<float> mono = Apply(*r44, std::vector<float>(impulse.begin(), impulse.begin() + 2000), 1);
    EXPECT_NE(mono[1116], 0.0f);
    for (int f = 0; f < 1116; ++f) ASSERT_EQ(mono[size_t(f)], 0.0f);

    auto ring = Make(kEffectReverb1, {0, 1, 0, 1}, {48000, 2});
    std::vector<float> sig(2 * 48000 * 10, 0.0f);
    const std::vector<float> burst = Noise(2 * 4800, 0.5f);
    std::copy(burst.begin(), burst.end(), sig.begin());
    const std::vector<float> tail = Apply(*ring, sig, 2);
    auto peak = [&](size_t from, size_t to) {
        float m = 0;
        for (size_t i = from; i < to; ++i) m = std::max(m, std::fabs(tail[i]));
        return m;
    };
    const float firstSecond = peak(0, 96000), lastSecond = peak(tail.size() - 96000, tail.size());
    EXPECT_GT(lastSecond, 0.0f); // still ringing
    EXPECT_LT(lastSecond, firstSecond);
    for (float v : tail) ASSERT_TRUE(v == 0.0f || std::fabs(v) >= FLT_MIN);

    // Prepared for stereo, handed a mono block (the device changed and the
    // format change is yet to come): one channel, within the block.
    std::vector<float> one(480, 0.25f);
    r->Process(one.data(), 1, 480);
    r->Prepare({48000, 1});
    r->Prepare({48000, 2});
    std::vector<float> silence(2 * 480, 0.0f);
    r->Process(silence.data(), 2, 480);
    for (size_t f = 0; f < 480; ++f) ASSERT_EQ(silence[2 * f + 1], 0.0f); // channel 1 built anew, silent
    auto d = Make(kEffectDelay, {0, 0.001, 0.5, 0.5}, {48000, 1});
    std::vector<float> wide(8 * 480, 0.5f);
    d->Process(wide.data(), 8, 480);
    d->Prepare({22050, 1}); // a shorter line keeps its write position inside
    d->Process(wide.data(), 8, 480);
}

// Tremolo: intensity 0 leaves the signal; square at intensity 1 alternates
// silence and the input; offset 0.5 puts channel 1 half a cycle behind;
// rate and shape clamps. Bitcrusher: resolution 16 quantises to 2^15 steps,
// factor 4 holds for four frames, 1.5 is held at 1.
TEST(ModulationEffects, TremoloAndBitcrusher)
{
    const std::vector<float> ones(2 * 48000, 1.0f);
    auto t0 = Make(kEffectTremolo, {0, 5, 0, 0, 2});
    EXPECT_EQ(Apply(*t0, ones, 2), ones);
    auto sq = Make(kEffectTremolo, {0, 10, 1, 0.5, 3});
    const std::vector<float> out = Apply(*sq, ones, 2);
    // 10 Hz: 4800 frames a cycle, the first half 0 (the square starts low).
    EXPECT_NEAR(out[2 * 1000], 0.0f, 1e-6);
    EXPECT_NEAR(out[2 * 3400], 1.0f, 1e-6);
    EXPECT_NEAR(out[2 * 1000 + 1], 1.0f, 1e-6); // channel 1: half a cycle behind
    EXPECT_NEAR(out[2 * 3400 + 1], 0.0f, 1e-6);
    auto fast = Make(kEffectTremolo, {0, 25, 1, 0, 7.9});
    auto cap = Make(kEffectTremolo, {0, 20, 1, 0, 4});
    EXPECT_EQ(Apply(*fast, ones, 2), Apply(*cap, ones, 2));
    auto held = Make(kEffectTremolo, {0, -1, 1, 0, -2}); // 0 Hz, inverse saw: held at 1
    EXPECT_EQ(Apply(*held, ones, 2), ones);

    const std::vector<float> noise = Noise(2 * 4800, 0.9f);
    auto fine = Make(kEffectBitcrusher, {0, 1, 1, 16, 1});
    std::vector<float> crushed = Apply(*fine, noise, 2);
    for (size_t i = 0; i < noise.size(); ++i) {
        const double q = noise[i] > 0 ? 32767.0 : 32768.0;
        ASSERT_FLOAT_EQ(crushed[i], float(std::round(noise[i] * q) / q)) << i;
    }
    auto hold = Make(kEffectBitcrusher, {0, 1, 4, 8, 1});
    crushed = Apply(*hold, noise, 2);
    for (size_t f = 0; f < 4800; ++f) ASSERT_EQ(crushed[2 * f], crushed[2 * (f - f % 4)]) << f;
    auto loud = Make(kEffectBitcrusher, {0, 1, 1, 2, 1});
    std::vector<float> big = {1.5f, -3.0f, 0.3f, -0.3f};
    big = Apply(*loud, big, 2);
    EXPECT_EQ(big, (std::vector<float> {1.0f, -1.0f, 0.0f, -0.5f}));
}

// The EQ: empty slots leave the samples; bypass returns the input although
// the bands ran; a freed band is skipped; unknown types make nothing.
TEST(EqEffects, BandsBypassAndFreedBands)
{
    auto eq = std::dynamic_pointer_cast<EQEffect>(Make(kEffectEQ, {0}));
    ASSERT_NE(eq, nullptr);
    const std::vector<float> noise = Noise(2 * 4800, 0.5f);
    EXPECT_EQ(Apply(*eq, noise, 2), noise);
    auto low = Make(kEffectLPF2, {0, 500, 1});
    auto reference = Make(kEffectLPF2, {0, 500, 1});
    eq->SetBand(2, low);
    EXPECT_EQ(Apply(*eq, noise, 2), Apply(*reference, noise, 2));
    eq->SetParameter(0, 1);
    EXPECT_EQ(Apply(*eq, noise, 2), noise);
    eq->SetParameter(0, 0);
    low.reset();
    EXPECT_EQ(Apply(*eq, noise, 2), noise);
    EXPECT_EQ(CreateAudioEffect(12, nullptr, 0, {48000, 2}), nullptr);
    EXPECT_EQ(CreateAudioEffect(-1, nullptr, 0, {48000, 2}), nullptr);
    for (int32_t type = 0; type < 12; ++type) {
        auto e = CreateAudioEffect(type, nullptr, 0, {48000, 2}); // defaults
        ASSERT_NE(e, nullptr);
        std::vector<float> block(2 * 480, 0.1f);
        e->Process(block.data(), 2, 480);
        e->Process(block.data(), 2, 0);
        for (float v : block) ASSERT_TRUE(std::isfinite(v)) << type;
    }
}

// Through the mixer, as the bus functions will use them: an effect made by
// type and id, put in a main-bus slot, changed by index while it runs.
TEST(EffectsOnBuses, MadeByTheMixerAndChangedByIndex)
{
    OfflineContext ctx;
    AudioEffects_Install();
    const float params[2] = {0, 0.5f};
    const int32_t id = ctx.mixer->CreateEffect(kEffectGain, params, 2);
    ASSERT_GE(id, 0);
    std::shared_ptr<AudioEffect> e = ctx.mixer->FindEffect(id);
    ASSERT_NE(e, nullptr);
    ctx.mixer->GetMainBus()->SetEffect(0, e);
    const std::vector<int16_t> pcm = Sine(440, 0.5, 48000, 48000);
    const uint32_t s = MakeSource(MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000));
    qbalSourcePlay(s);
    const std::vector<float> half = ctx.Render(4800);
    e->SetParameter(1, 2.0);
    const std::vector<float> twice = ctx.Render(4800);
    double a = 0, b = 0;
    for (size_t i = 960; i < half.size(); ++i) a = std::max(a, double(std::fabs(half[i])));
    for (size_t i = 0; i < twice.size(); ++i) b = std::max(b, double(std::fabs(twice[i])));
    EXPECT_NEAR(a, 0.5 * 0.5 * M_SQRT1_2, 0.01);
    EXPECT_NEAR(b, 2 * 0.5 * M_SQRT1_2, 0.02);
    EXPECT_EQ(ctx.mixer->CreateEffect(12, nullptr, 0), -1);
}
