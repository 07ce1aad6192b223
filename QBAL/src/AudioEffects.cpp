/*
 * Changes blocks of interleaved float samples in place: biquad filters, gain, compressor, delay,
 * reverb, tremolo, bitcrusher, and an EQ that runs up to eight other effects in turn.
 * CreateAudioEffect fills a Params from the caller's values or the table defaults and builds the
 * effect, for a stream format where it needs one. After that, SetParameter clamps a value and
 * hands it over through atomics, smoothed or ramped parameters or a sequence-counted coefficient
 * set, and Process picks it up while mixing. Prepare refits the state that depends on rate or
 * channel count. AudioEffects_Install connects the factory and the setters to the library's
 * function pointers.
 */
#include "QBAL/src/AudioEffects.h"
#include "QBAL/src/AudioEmitters.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>

const double SmoothedParam::kA = std::exp(-0.02617993950843811);

namespace {

// Upper bound for ranges with no practical limit.
constexpr double kLargest = DBL_MAX;

// Integer parameters: clamped, then truncated toward zero.
int32_t ClampInt(double v, double lo, double hi) { return int32_t(std::trunc(ClampParam(v, lo, hi))); }

// The defaults are read from here, but the effects clamp with bounds of their own. A range changed
// in the table has to be changed in the effect's constructor and SetParameter too.
struct ParamRange {
    double lo, hi, def;
};

// Ranges and defaults per type; index 0 (bypass) is [0, 1] default 0.
const std::vector<ParamRange>& Ranges(int32_t type)
{
    // The row number is the effect type, so the rows must stay in the order of the type values. A
    // row's length is the parameter count reported to callers; the longest has 7 entries, and
    // Params holds 8.
    static const std::vector<ParamRange> table[12] = {
        {{0, 1, 0}, {0, kLargest, 1}, {1, 100, 20}, {2, 16, 8}, {0, 1, 0.8}},
        {{0, 1, 0}, {0, 5, 0.2}, {0, 1, 0.5}, {0, 1, 0.35}},
        {{0, 1, 0}, {0, kLargest, 0.5}},
        {{0, 1, 0}, {10, 21600, 1500}, {1, 100, 1.5}},
        {{0, 1, 0}, {10, 21600, 500}, {1, 100, 1.5}},
        {{0, 1, 0}, {0, 1, 0.7}, {0, 1, 0.1}, {0, 1, 0.35}},
        {{0, 1, 0}, {0, 20, 5}, {0, 1, 1}, {0, 1, 0}, {0, 4, 0}},
        {{0, 1, 0}, {10, 21600, 1500}, {1, 100, 1}, {0.000001, kLargest, 0.01}},
        {{0, 1, 0}, {10, 21600, 5000}, {1, 100, 1}, {0.000001, kLargest, 0.01}},
        {{0, 1, 0}, {10, 21600, 500}, {1, 100, 1}, {0.000001, kLargest, 0.01}},
        {{0, 1, 0}},
        {{0, 1, 0}, {0, kLargest, 1}, {0.001, 1, 0.125}, {1, kLargest, 4}, {0.001, 0.1, 0.05}, {0.01, 1, 0.25},
         {0, kLargest, 1}},
    };
    static const std::vector<ParamRange> none;
    // An unknown type gets the empty row: no parameters, and a default of 0 for any index.
    return (type >= 0 && type < 12) ? table[type] : none;
}

// The parameter array a constructor reads: the caller's values, defaults
// where it has none.
struct Params {
    std::array<double, 8> v {};
    Params(int32_t type, const double* p, uint32_t count)
    {
        const auto& ranges = Ranges(type);
        // Chosen slot by slot: with defaults 0, 0.2, 0.5, 0.35 and only the two values 0 and 1.5
        // given, the result is 0, 1.5, 0.5, 0.35. The caller's values are not clamped here; the
        // effects do that.
        for (size_t i = 0; i < ranges.size() && i < v.size(); ++i) v[i] = (p && i < count) ? p[i] : ranges[i].def;
    }
    double operator[](size_t i) const { return v[i]; }
};

// True when the exponent bits are all zero, which covers subnormal numbers and zero itself.
inline bool Denormal(float v)
{
    uint32_t bits;
    memcpy(&bits, &v, 4);
    return (bits & 0x7F800000u) == 0;
}
// Keeps a decaying reverb tail from lingering in subnormal numbers, which many processors handle
// slowly.
inline float Flush(float v) { return Denormal(v) ? 0.0f : v; }

} // namespace

namespace effects {

// ---- biquads -------------------------------------------------------------------------

// Coefficients are published as one set: a sequence counter, odd while the
// writer (the main thread, the only one) changes them; the reader retries
// until it reads one unchanged set.
class CoefficientSet {
public:
    // The fence keeps the new values from being seen before the odd count, and the last release
    // store keeps the even count from being seen before the values. The plain load and store of
    // the counter rely on there being one writer.
    void Publish(const double (&c)[5])
    {
        const uint32_t s = m_seq.load(std::memory_order_relaxed);
        m_seq.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        for (int i = 0; i < 5; ++i) m_c[i].store(c[i], std::memory_order_relaxed);
        m_seq.store(s + 2, std::memory_order_release);
    }
    void Read(double (&c)[5]) const
    {
        for (;;) {
            const uint32_t s1 = m_seq.load(std::memory_order_acquire);
            if (s1 & 1) continue;
            for (int i = 0; i < 5; ++i) c[i] = m_c[i].load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            // The fence above makes this second look at the counter come after the five loads. If
            // the count went from 4 to 5 or 6 meanwhile, the values may be mixed and are read
            // again.
            if (m_seq.load(std::memory_order_relaxed) == s1) return;
        }
    }

private:
    std::atomic<uint32_t> m_seq {0};
    std::atomic<double> m_c[5] = {};
};

// One class serves all five filter types: m_type picks the formulas in Recompute, and Process is
// the same for each. History is kept for 8 channels; further channels pass through unchanged.
class BiquadFilter : public QBALEffect {
public:
    BiquadFilter(int32_t type, const Params& p, const AudioFormat& format) : m_type(type)
    {
        // Must come before SetFrequency, which limits the frequency by the rate, and before any
        // setter, since each one recomputes the coefficients.
        m_rate = int32_t(format.sampleRate);
        SetBypass(p[0]);
        SetFrequency(p[1]);
        SetQ(p[2]);
        if (HasGain()) SetGain(p[3]);
    }
    void Prepare(const AudioFormat& format) override
    {
        m_rate = int32_t(format.sampleRate);
        Recompute();
    }
    void SetParameter(int32_t index, double v) override
    {
        switch (index) {
        case 0: SetBypass(v); break;
        case 1: SetFrequency(v); break;
        case 2: SetQ(v); break;
        case 3:
            if (HasGain()) SetGain(v);
            break;
        default: break;
        }
    }
    void Process(float* data, uint32_t channels, uint32_t frames) override
    {
        double c[5]; // b0 b1 b2 a1 a2
        // Read once per block, so a parameter change never lands in the middle of one.
        m_coefficients.Read(c);
        const uint32_t n = std::min<uint32_t>(channels, 8);
        const bool bypass = Bypassed();
        for (uint32_t f = 0; f < frames; ++f) {
            float* frame = data + uint64_t(f) * channels;
            for (uint32_t k = 0; k < n; ++k) {
                const float x = frame[k];
                // Output from the current input, the last two inputs and the last two outputs of
                // the same channel. It is computed during bypass too, so the history is up to date
                // when bypass ends.
                const float y = float(c[0] * x + c[1] * double(m_x1[k]) + c[2] * double(m_x2[k]) -
                                      c[3] * double(m_y1[k]) - c[4] * double(m_y2[k]));
                m_x2[k] = m_x1[k];
                m_x1[k] = x;
                m_y2[k] = m_y1[k];
                m_y1[k] = y;
                if (!bypass) frame[k] = y;
            }
        }
    }
    // Tests: the coefficients in use (b0 b1 b2 a1 a2) and the frequency.
    void Coefficients(double (&c)[5]) const { m_coefficients.Read(c); }
    double Frequency() const { return m_frequency; }

private:
    // The low-pass and high-pass types have no fourth parameter; for them index 3 is ignored and
    // m_gain stays 1.
    bool HasGain() const { return m_type == kEffectPeakEQ || m_type == kEffectHiShelf || m_type == kEffectLoShelf; }
    void SetFrequency(double v)
    {
        // NaN falls to the lowest frequency. The upper limit follows the rate, 21600 Hz at 48000
        // and 19845 Hz at 44100, and the floor of 10 is applied last, so it wins when the two
        // conflict.
        if (v != v) v = 10;
        v = std::min(v, 0.45 * m_rate);
        m_frequency = std::max(v, 10.0);
        Recompute();
    }
    void SetQ(double v)
    {
        m_q = ClampParam(v, 1, 100);
        Recompute();
    }
    void SetGain(double v)
    {
        m_gain = ClampParam(v, 0.000001, kLargest);
        Recompute();
    }
    // Turns frequency, Q and gain into one normalized set: everything is divided by a0, so Process
    // never needs a0. The formulas are the widely used audio EQ cookbook forms. All three values
    // go into each set, so each setter has to end here.
    void Recompute()
    {
        const double w0 = 6.2831854820251465 * m_frequency / m_rate;
        const double c = std::cos(w0), s = std::sin(w0), alpha = s / (2 * m_q);
        // The gain is a linear factor and A its square root, because the formulas apply A twice: a
        // gain of 4 gives A = 2, and a peak filter then multiplies its centre frequency by A * A =
        // 4.
        const double A = std::sqrt(m_gain), beta = 2 * std::sqrt(A) * alpha;
        double a0, b0, b1, b2, a1, a2;
        switch (m_type) {
        case kEffectLPF2:
            // Leaves 0 Hz at a gain of 1: b0 + b1 + b2 and 1 + a1 + a2 both come to 2 * (1 - c) /
            // a0.
            a0 = 1 + alpha;
            b0 = (1 - c) / 2 / a0, b1 = (1 - c) / a0, b2 = b0, a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
            break;
        case kEffectHPF2:
            a0 = 1 + alpha;
            b0 = (1 + c) / 2 / a0, b1 = -(1 + c) / a0, b2 = b0, a1 = -2 * c / a0, a2 = (1 - alpha) / a0;
            break;
        case kEffectPeakEQ:
            a0 = 1 + alpha / A;
            b0 = (1 + alpha * A) / a0, b1 = -2 * c / a0, b2 = (1 - alpha * A) / a0, a1 = b1, a2 = (1 - alpha / A) / a0;
            break;
        case kEffectLoShelf:
            // At 0 Hz this works out to A * A, the full gain, and at half the sample rate to 1.
            // The high shelf below is its mirror image.
            a0 = (A + 1) + (A - 1) * c + beta;
            b0 = A * ((A + 1) - (A - 1) * c + beta) / a0;
            b1 = 2 * A * ((A - 1) - (A + 1) * c) / a0;
            b2 = A * ((A + 1) - (A - 1) * c - beta) / a0;
            a1 = -2 * ((A - 1) + (A + 1) * c) / a0;
            a2 = ((A + 1) + (A - 1) * c - beta) / a0;
            break;
        default: // high shelf
            a0 = (A + 1) - (A - 1) * c + beta;
            b0 = A * ((A + 1) + (A - 1) * c + beta) / a0;
            b1 = -2 * A * ((A - 1) + (A + 1) * c) / a0;
            b2 = A * ((A + 1) + (A - 1) * c - beta) / a0;
            a1 = 2 * ((A - 1) - (A + 1) * c) / a0;
            a2 = ((A + 1) - (A - 1) * c - beta) / a0;
            break;
        }
        // The order is fixed by Process and by the Coefficients accessor: b0, b1, b2, a1, a2.
        const double set[5] = {b0, b1, b2, a1, a2};
        m_coefficients.Publish(set);
    }

    int32_t m_type;
    int32_t m_rate = 0;
    double m_frequency = 10, m_q = 1, m_gain = 1;
    CoefficientSet m_coefficients;
    // The last two inputs and outputs of each channel. Process alone touches them, so they need no
    // guarding.
    float m_x1[8] = {}, m_x2[8] = {}, m_y1[8] = {}, m_y2[8] = {};
};

// ---- gain and compressor ------------------------------------------------------------------

class GainEffect : public QBALEffect {
public:
    explicit GainEffect(const Params& p) : m_gain(ClampParam(p[1], 0, kLargest)) { SetBypass(p[0]); }
    void Prepare(const AudioFormat&) override {}
    void SetParameter(int32_t index, double v) override
    {
        if (index == 0) SetBypass(v);
        else if (index == 1) m_gain.SetNow(ClampParam(v, 0, kLargest));
    }
    void Process(float* data, uint32_t channels, uint32_t frames) override
    {
        const bool bypass = Bypassed();
        for (uint32_t f = 0; f < frames; ++f) {
            // Advanced once per frame, outside the channel loop, so all channels of a frame get
            // the same gain. It also advances during bypass, so a change under way does not stall.
            const double g = m_gain.Advance();
            if (bypass) continue;
            float* frame = data + uint64_t(f) * channels;
            for (uint32_t k = 0; k < channels; ++k) frame[k] = float(frame[k] * g);
        }
    }

private:
    SmoothedParam m_gain;
};

// Moves a level toward a target by a fixed share of the remaining distance per step, with one
// speed for rising and another for falling.
class EnvelopeFollower {
public:
    void Init(int32_t rate, double attack, double release)
    {
        m_attackRate = m_releaseRate = rate;
        m_attack = attack, m_release = release;
        // At 48000 Hz and 0.05 s the coefficient is exp(-1/2400), about 0.99958: after 2400 steps,
        // the attack time, about 37% of the distance is left. Rate and time must both be above 0.
        m_attackCoef = std::exp(-1.0 / (rate * attack));
        m_releaseCoef = std::exp(-1.0 / (rate * release));
    }
    void SetAttack(double t)
    {
        // Process calls this for each frame, so the exponential is worked out only when the time
        // has changed.
        if (t == m_attack) return;
        m_attack = t;
        m_attackCoef = std::exp(-1.0 / (m_attackRate * t));
    }
    void SetRelease(double t)
    {
        if (t == m_release) return;
        m_release = t;
        m_releaseCoef = std::exp(-1.0 / (m_releaseRate * t));
    }
    double Step(double target, double state) const
    {
        // A target above the current level uses the attack speed; one at or below it uses the
        // release speed.
        const double k = target > state ? m_attackCoef : m_releaseCoef;
        return target + k * (state - target);
    }

private:
    double m_attackCoef = 0, m_releaseCoef = 0, m_attack = 0, m_release = 0;
    int32_t m_attackRate = 0, m_releaseRate = 0;
};

// Measures the loudest of up to 8 channels in each frame, follows how far it lies above the
// threshold in decibels, and lowers all those channels by the same factor, which keeps their
// balance.
class CompressorEffect : public QBALEffect {
public:
    CompressorEffect(const Params& p, const AudioFormat& format)
        : m_ingain(ClampParam(p[1], 0, kLargest)), m_outgain(ClampParam(p[6], 0, kLargest))
    {
        m_follower.Init(int32_t(format.sampleRate), 0.05, 0.25);
        SetBypass(p[0]);
        // Goes through SetParameter so the starting values get the same clamping as later ones.
        // The two gains, 1 and 6, are already set in the initializer list.
        for (int i = 2; i <= 5; ++i) SetParameter(i, p[size_t(i)]);
    }
    void Prepare(const AudioFormat&) override {}
    void SetParameter(int32_t index, double v) override
    {
        switch (index) {
        case 0: SetBypass(v); break;
        case 1: m_ingain.SetTarget(ClampParam(v, 0, kLargest)); break;
        case 2: m_threshold.exchange(ClampParam(v, 0.001, 1)); break;
        case 3: m_ratio.exchange(ClampParam(v, 1, kLargest)); break;
        case 4: m_attack.exchange(ClampParam(v, 0.001, 0.1)); break;
        case 5: m_release.exchange(ClampParam(v, 0.01, 1)); break;
        case 6: m_outgain.SetTarget(ClampParam(v, 0, kLargest)); break;
        default: break;
        }
    }
    void Process(float* data, uint32_t channels, uint32_t frames) override
    {
        const uint32_t n = std::min<uint32_t>(channels, 8);
        const bool bypass = Bypassed();
        double v[8];
        for (uint32_t f = 0; f < frames; ++f) {
            float* frame = data + uint64_t(f) * channels;
            const double g = m_ingain.Advance();
            double peak = 0;
            for (uint32_t k = 0; k < n; ++k) {
                v[k] = frame[k] * g;
                peak = std::max(peak, std::fabs(v[k]));
            }
            // Silence gives a logarithm of minus infinity, so `over` is below 0 and the target
            // becomes 0. The threshold is clamped to at least 0.001, so its own logarithm stays
            // finite. A peak of 0.5 against a threshold of 0.125 is about 12 dB over.
            const double over = 20 * std::log10(peak) - 20 * std::log10(m_threshold.load(std::memory_order_relaxed));
            const double target = over > 0 ? over : 0;
            m_follower.SetAttack(m_attack.load(std::memory_order_relaxed));
            m_follower.SetRelease(m_release.load(std::memory_order_relaxed));
            m_envelope = m_follower.Step(target, m_envelope);
            // The envelope is updated before this exit, so it already fits the signal when bypass
            // ends.
            if (bypass) continue;
            const double ratio = m_ratio.load(std::memory_order_relaxed);
            // Keeps 1/ratio of the excess: 12 dB over at a ratio of 4 should leave 3, so the
            // change is -9 dB, a factor of about 0.355.
            const double reduction = std::pow(10.0, (m_envelope / ratio - m_envelope) / 20);
            const double o = m_outgain.Advance();
            for (uint32_t k = 0; k < n; ++k) frame[k] = float(v[k] * reduction * o);
        }
    }

private:
    SmoothedParam m_ingain, m_outgain;
    std::atomic<double> m_threshold {0.125}, m_ratio {4}, m_attack {0.05}, m_release {0.25};
    double m_envelope = 0;
    EnvelopeFollower m_follower;
};

// ---- delay and reverb ------------------------------------------------------------------------

class DelayEffect : public QBALEffect {
public:
    DelayEffect(const Params& p, const AudioFormat& format)
        : m_time(float(ClampParam(p[1], 0, 5))), m_feedback(float(ClampParam(p[2], 0, 1))),
          m_mix(float(ClampParam(p[3], 0, 1)))
    {
        SetBypass(p[0]);
        Prepare(format);
    }
    // Sizes one interleaved line for all channels and clears it, so earlier echoes are lost. At
    // 48000 Hz it is 240001 frames long, enough to step back the full 240000 of a 5 s delay.
    void Prepare(const AudioFormat& format) override
    {
        // 5 s and one frame, the product formed in single precision.
        const int64_t frames = 1 - int64_t(std::trunc(float(format.sampleRate) * -5.0f));
        m_channels = std::max<uint32_t>(format.channels, 1);
        m_frames = uint32_t(std::max<int64_t>(frames, 1));
        // Positions of channels the line had are kept; new ones start at 0.
        m_positions.resize(std::max<size_t>(m_positions.size(), m_channels), 0);
        // A shorter line (a lower rate) must not leave a position past its end.
        for (int32_t& p : m_positions) p = int32_t(uint32_t(p) % m_frames);
        m_line.assign(uint64_t(m_channels) * m_frames, 0.0f);
        m_rate = int32_t(format.sampleRate);
    }
    void SetParameter(int32_t index, double v) override
    {
        switch (index) {
        case 0: SetBypass(v); break;
        case 1: m_time.Set(float(ClampParam(v, 0, 5))); break;
        case 2: m_feedback.Set(float(ClampParam(v, 0, 1))); break;
        case 3: m_mix.Set(float(ClampParam(v, 0, 1))); break;
        default: break;
        }
    }
    void Process(float* data, uint32_t channels, uint32_t frames) override
    {
        const bool bypass = Bypassed();
        const int64_t size = m_frames;
        for (uint32_t f = 0; f < frames; ++f) {
            const float time = m_time.Advance();
            const float feedback = m_feedback.Advance();
            const float mix = m_mix.Advance();
            // Bypass only silences the echo. The line goes on being filled, so recent sound is
            // there when bypass ends.
            const float wet = bypass ? 0.0f : mix;
            float* frame = data + uint64_t(f) * channels;
            // The delay in frames, split into a whole part and a fraction so the time can glide
            // without jumping from frame to frame. At 100.25 the result is the sample 100 back
            // plus a quarter of the step to the one 101 back.
            const double D = double(m_rate) * time;
            const int64_t Di = int64_t(D);
            const double fr = D - double(Di);
            for (uint32_t j = 0; j < channels; ++j) {
                const float x = frame[j];
                float delayed = 0;
                // A block wider than the line (before its Prepare) leaves
                // the extra channels without history.
                if (j < m_channels) {
                    // The position last written. The line is read before the current sample goes
                    // in at the next position, so a time of 0 gives the sample of the frame
                    // before.
                    const int64_t w = m_positions[j];
                    int64_t r1 = w - Di, r2 = r1 - 1;
                    while (r1 < 0) r1 += size;
                    while (r2 < 0) r2 += size;
                    const float s1 = m_line[uint64_t(r1) * m_channels + j], s2 = m_line[uint64_t(r2) * m_channels + j];
                    const int64_t nw = (w + 1) % size;
                    m_positions[j] = int32_t(nw);
                    delayed = float(s1 + (s2 - s1) * fr);
                    // Stores the input plus part of the echo, which makes the repeats. At a
                    // feedback of 1 they do not fade.
                    m_line[uint64_t(nw) * m_channels + j] = float(delayed * feedback + x);
                }
                frame[j] = float(float(x * (1.0f - wet)) + delayed * wet);
            }
        }
    }

private:
    RampedParam m_time, m_feedback, m_mix;
    std::vector<float> m_line;
    std::vector<int32_t> m_positions;
    uint32_t m_channels = 1, m_frames = 1;
    int32_t m_rate = 0;
};

// A delay loop whose feedback passes through a simple low-pass; `store` is that low-pass's memory.
struct CombFilter {
    std::vector<float> buffer;
    int32_t position = 0;
    float store = 0;
};
struct AllpassFilter {
    std::vector<float> buffer;
    int32_t position = 0;
};

// For each channel, eight comb filters run side by side on the input and are summed, and the sum
// then passes through four all-pass filters in a row. Channels past the eighth are left untouched.
class Reverb1Effect : public QBALEffect {
public:
    // Delay lengths in samples at 44100 Hz. Even channels use the first row and odd ones the
    // second, each length 23 samples longer, so a stereo pair gets two different tails.
    static constexpr int32_t kCombs[2][8] = {{1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617},
                                             {1139, 1211, 1300, 1379, 1445, 1514, 1580, 1640}};
    static constexpr int32_t kAllpasses[2][4] = {{556, 441, 341, 225}, {579, 464, 364, 248}};

    Reverb1Effect(const Params& p, const AudioFormat& format) : m_mix(float(ClampParam(p[3], 0, 1)))
    {
        SetBypass(p[0]);
        SetParameter(1, p[1]);
        SetParameter(2, p[2]);
        Prepare(format);
    }
    void SetParameter(int32_t index, double v) override
    {
        switch (index) {
        // Room size 0 to 1 maps to a comb feedback of 0.7 to 0.98, always under 1 so the tail dies
        // away. Damping 0 to 1 maps to 0 to 0.4.
        case 0: SetBypass(v); break;
        case 1: m_roomSize.store(float(ClampParam(v, 0, 1)) * 0.2800000011920929f + 0.699999988079071f); break;
        case 2: m_damping.store(float(ClampParam(v, 0, 1)) * 0.4000000059604645f); break;
        case 3: m_mix.Set(float(ClampParam(v, 0, 1))); break;
        default: break;
        }
    }
    static int32_t Length(int32_t tuning, int32_t rate)
    {
        // Scales the length to the stream's rate so the delay time stays the same: 1116 at 48000
        // Hz becomes 1215. The minimum of 1 matters because Process reads a cell before it checks
        // the buffer's end.
        return std::max<int32_t>(1, int32_t(std::round(double(tuning) * rate / 44100.0)));
    }
    void Prepare(const AudioFormat& format) override
    {
        const uint32_t n = std::min<uint32_t>(format.channels, 8);
        const int32_t r = int32_t(format.sampleRate);
        auto build = [&](uint32_t ch) {
            const int parity = ch & 1;
            for (int i = 0; i < 8; ++i) m_combs[ch][i] = {std::vector<float>(size_t(Length(kCombs[parity][i], r)), 0.0f)};
            for (int i = 0; i < 4; ++i)
                m_allpasses[ch][i] = {std::vector<float>(size_t(Length(kAllpasses[parity][i], r)), 0.0f)};
        };
        // A new rate changes the buffer lengths, so the present channels are rebuilt and their
        // tails are lost. At an unchanged rate they keep sounding, and only added channels are
        // built and dropped ones emptied. On the first call m_channels is 0, so all building is
        // left to the next loop.
        if (r != m_rate)
            for (uint32_t ch = 0; ch < m_channels; ++ch) build(ch);
        for (uint32_t ch = m_channels; ch < n; ++ch) build(ch);
        for (uint32_t ch = n; ch < m_channels; ++ch) {
            for (auto& c : m_combs[ch]) c = {};
            for (auto& a : m_allpasses[ch]) a = {};
        }
        m_rate = r;
        m_channels = n;
    }
    void Process(float* data, uint32_t channels, uint32_t frames) override
    {
        const bool bypass = Bypassed();
        const float feedback = std::clamp(m_roomSize.load(), 0.0f, 1.0f);
        const float damp1 = std::clamp(m_damping.load(), 0.0f, 1.0f), damp2 = 1.0f - damp1;
        // The channels prepared, but never more than the block carries: a
        // block of the old width can come before the format change's Prepare.
        const uint32_t m = std::min(m_channels, channels);
        for (uint32_t f = 0; f < frames; ++f) {
            const float mix = m_mix.Advance();
            const float wet = bypass ? 0.0f : mix;
            float* frame = data + uint64_t(f) * channels;
            for (uint32_t j = 0; j < m; ++j) {
                const float x = frame[j];
                const float in = x * 0.014999999664723873f;
                float sum = 0;
                for (CombFilter& c : m_combs[j]) {
                    float& cell = c.buffer[size_t(c.position)];
                    const float out = Flush(cell);
                    // Blends the delayed sample with the previous blend, so high frequencies fade
                    // faster on each pass. With damping 0 it is just the delayed sample.
                    c.store = Flush(out * damp2 + c.store * damp1);
                    // The cell just read held the oldest sample; it now takes the input plus the
                    // damped feedback and comes round again after one full buffer length.
                    cell = in + c.store * feedback;
                    if (++c.position >= int32_t(c.buffer.size())) c.position = 0;
                    sum += out;
                }
                float u = sum;
                for (AllpassFilter& a : m_allpasses[j]) {
                    float& cell = a.buffer[size_t(a.position)];
                    const float b = Flush(cell);
                    // The stored value uses the incoming `u`, so it has to be written before the
                    // next line replaces `u` with this stage's output.
                    cell = u + b * 0.5f;
                    u = b - u;
                    if (++a.position >= int32_t(a.buffer.size())) a.position = 0;
                }
                frame[j] = (1.0f - wet) * x + wet * u;
            }
        }
    }
    int32_t CombLength(uint32_t channel, int i) const { return int32_t(m_combs[channel][i].buffer.size()); }

private:
    CombFilter m_combs[8][8];
    AllpassFilter m_allpasses[8][4];
    std::atomic<float> m_roomSize {0.7f}, m_damping {0.0f};
    RampedParam m_mix;
    int32_t m_rate = 0;
    uint32_t m_channels = 0;
};

// ---- tremolo and bitcrusher ----------------------------------------------------------------

// Five shared wavetables of 512 entries: inverse saw, saw, sine, square,
// triangle. Built once, kept for the process.
const std::array<std::array<double, 512>, 5>& Wavetables()
{
    static const auto tables = [] {
        std::array<std::array<double, 512>, 5> t {};
        for (int i = 0; i < 512; ++i) {
            const double x = i / 512.0;
            t[0][size_t(i)] = 1 - x;
            t[1][size_t(i)] = x;
            // Shifted by a quarter turn so the wave starts at its lowest point: entry 0 is 0 and
            // entry 256 is 1. All five tables stay within 0 to 1, so they can serve directly as a
            // volume factor.
            t[2][size_t(i)] = (std::sin(6.283185307179586 * x - 1.5707963267948966) + 1) / 2;
            t[3][size_t(i)] = x < 0.5 ? 0 : 1;
            t[4][size_t(i)] = x < 0.5 ? 2 * x : 2 - 2 * x;
        }
        return t;
    }();
    return tables;
}

// Steps through one wavetable with a phase kept in [0, 1). At 5 Hz and 48000 Hz a full cycle takes
// 9600 ticks.
class LFO {
public:
    void SetFrequency(double f)
    {
        m_frequency = ClampParam(f, 0, 20);
        Update();
    }
    void SetSampleRate(int32_t r)
    {
        m_rate = r;
        Update();
    }
    void SetShape(int32_t n) { m_shape = std::clamp(n, 0, 4); }
    void SetPhase(double p, bool withOffset)
    {
        if (withOffset) p += m_offset;
        p -= std::floor(p);
        // Subtracting the floor can still round up to exactly 1 for a tiny negative value, and NaN
        // fits no range; both become 0.
        m_phase = (p >= 0 && p < 1) ? p : 0;
    }
    void SetOffset(double o)
    {
        // Moves the running phase only by the change in offset: at phase 0.3, going from offset 0
        // to 0.25 gives 0.55, and setting 0.25 again changes nothing.
        double p = m_phase + (o - m_offset);
        p -= std::floor(p);
        m_phase = (p >= 0 && p < 1) ? p : 0;
        m_offset = o;
    }
    double GetPhase() const { return m_phase; }
    double Tick()
    {
        const auto& table = Wavetables()[size_t(m_shape)];
        const double t = m_phase * 512;
        int32_t i = int32_t(t);
        const double f = t - i;
        if (i >= 512) i -= 512;
        // Interpolates between neighbouring entries, and the last one is followed by the first:
        // phase 0.999 is position 511.488, between entries 511 and 0.
        const double t0 = table[size_t(i)], t1 = table[size_t(i + 1 >= 512 ? 0 : i + 1)];
        m_phase += m_increment;
        while (m_phase >= 1) m_phase -= 1;
        return t0 + (t1 - t0) * f;
    }

private:
    // A rate of 0 (no device) holds the oscillator still.
    void Update() { m_increment = m_rate > 0 ? m_frequency / m_rate : 0; }
    int32_t m_rate = 48000;
    int32_t m_shape = 0;
    double m_frequency = 1, m_phase = 0, m_increment = 0, m_offset = 0;
};

class TremoloEffect : public QBALEffect {
public:
    TremoloEffect(const Params& p, const AudioFormat& format) : m_intensity(ClampParam(p[2], 0, 1))
    {
        for (LFO& l : m_lfos) l.SetSampleRate(int32_t(format.sampleRate));
        for (LFO& l : m_lfos) l.SetPhase(m_lfos[0].GetPhase(), true);
        SetBypass(p[0]);
        SetParameter(1, p[1]);
        SetParameter(3, p[3]);
        SetParameter(4, p[4]);
        Apply();
    }
    void Prepare(const AudioFormat& format) override
    {
        for (LFO& l : m_lfos) l.SetSampleRate(int32_t(format.sampleRate));
        // Puts all oscillators back in step with the first, each shifted by its own offset. The
        // phase is copied beforehand because the loop also sets the first oscillator.
        const double p0 = m_lfos[0].GetPhase();
        for (LFO& l : m_lfos) l.SetPhase(p0, true);
    }
    void SetParameter(int32_t index, double v) override
    {
        switch (index) {
        case 0: SetBypass(v); break;
        case 1: m_rate.store(ClampParam(v, 0, 20)); break;
        case 2: m_intensity.SetTarget(ClampParam(v, 0, 1)); break;
        case 3: m_offset.store(ClampParam(v, 0, 1)); break;
        // The wide clamp comes first because converting a double outside the int32 range is
        // undefined. The fraction is cut, so 2.9 selects table 2, the sine.
        case 4: m_shape.store(std::clamp(int32_t(std::trunc(ClampParam(v, -1e9, 1e9))), 0, 4)); break;
        default: return;
        }
        // Raised after the value is stored, so a Process that sees the new count also sees the
        // value. An unknown index returns earlier and causes no update.
        m_generation.fetch_add(1, std::memory_order_release);
    }
    void Process(float* data, uint32_t channels, uint32_t frames) override
    {
        if (m_generation.load(std::memory_order_acquire) != m_seen) Apply();
        const uint32_t n = std::min<uint32_t>(channels, 8);
        const bool bypass = Bypassed();
        for (uint32_t f = 0; f < frames; ++f) {
            const double s = m_intensity.Advance();
            float* frame = data + uint64_t(f) * channels;
            for (uint32_t k = 0; k < n; ++k) {
                // Ticks during bypass as well, so the oscillators keep their place.
                const double v = m_lfos[k].Tick();
                // The intensity blends between the untouched sample and the sample times the wave:
                // at 0.5 the volume swings between half and full.
                if (!bypass) frame[k] = float(float((1 - s) * frame[k]) + frame[k] * v * s);
            }
        }
    }

private:
    // Rate, offset and shape reach the oscillators on the mixing thread.
    void Apply()
    {
        // The count is taken before the values. If a setter comes in between, the count differs
        // again at the next block and Apply runs once more, so no change is missed.
        m_seen = m_generation.load(std::memory_order_acquire);
        const double rate = m_rate.load(), offset = m_offset.load();
        const int32_t shape = m_shape.load();
        for (size_t k = 0; k < 8; ++k) {
            m_lfos[k].SetFrequency(rate);
            m_lfos[k].SetShape(shape);
            // Only odd channels are shifted, so the offset sets left against right; 0.5 puts them
            // half a cycle apart.
            if (k & 1) m_lfos[k].SetOffset(offset);
        }
    }
    SmoothedParam m_intensity;
    LFO m_lfos[8];
    std::atomic<double> m_rate {5}, m_offset {0};
    std::atomic<int32_t> m_shape {0};
    std::atomic<uint32_t> m_generation {0};
    uint32_t m_seen = ~0u;
};

// Lowers the sample rate by holding each sample for `factor` frames and the bit depth by rounding
// to a coarse grid, then mixes the result with the input.
class BitcrusherEffect : public QBALEffect {
public:
    explicit BitcrusherEffect(const Params& p)
        : m_gain(ClampParam(p[1], 0, kLargest)), m_mix(float(ClampParam(p[4], 0, 1)))
    {
        SetBypass(p[0]);
        SetParameter(2, p[2]);
        SetParameter(3, p[3]);
    }
    void Prepare(const AudioFormat&) override {}
    void SetParameter(int32_t index, double v) override
    {
        switch (index) {
        case 0: SetBypass(v); break;
        case 1: m_gain.SetTarget(ClampParam(v, 0, kLargest)); break;
        case 2: m_factor.store(ClampInt(v, 1, 100)); break;
        case 3: m_resolution.store(ClampInt(v, 2, 16)); break;
        case 4: m_mix.Set(float(ClampParam(v, 0, 1))); break;
        default: break;
        }
    }
    void Process(float* data, uint32_t channels, uint32_t frames) override
    {
        const uint32_t n = std::min<uint32_t>(channels, 8);
        const bool bypass = Bypassed();
        const int32_t factor = m_factor.load(), resolution = m_resolution.load();
        // The number of steps on one side of zero: 128 at a resolution of 8 bits.
        const double L = std::ldexp(1.0, resolution - 1);
        for (uint32_t f = 0; f < frames; ++f) {
            const double g = m_gain.Advance();
            const float m = m_mix.Advance();
            float* frame = data + uint64_t(f) * channels;
            for (uint32_t k = 0; k < n; ++k) {
                const float x = frame[k];
                // A new sample is taken only when the counter is at 0; the frames until the next
                // one repeat it. The limit to [-1, 1] keeps it on the grid.
                if (m_counter == 0) m_held[k] = ClampParam(x * g, -1, 1);
                if (bypass) continue;
                // Positive values have one step fewer, like signed integers from -128 to 127: a
                // held 0.5 is 63.5 of 127, rounds to 64 and becomes about 0.504.
                const double q = m_held[k] > 0 ? L - 1 : L;
                m_held[k] = std::round(m_held[k] * q) / q;
                frame[k] = float(float((1 - m) * x) + m * m_held[k]);
            }
            // Moves on after the channel loop, so all channels take their new sample in the same
            // frame. The factor is clamped to at least 1, so the remainder is always defined.
            m_counter = (m_counter + 1) % factor;
        }
    }

private:
    SmoothedParam m_gain;
    std::atomic<int32_t> m_factor {20}, m_resolution {8};
    RampedParam m_mix;
    double m_held[8] = {};
    int32_t m_counter = 0;
};

} // namespace effects

// ---- EQ ---------------------------------------------------------------------------------

void EQEffect::Process(float* data, uint32_t channels, uint32_t frames)
{
    if (frames == 0 || channels == 0) return;
    // The bands work in place, so the input is saved first. During bypass they still run, which
    // keeps their history current, and the saved copy is then put back over their output.
    m_scratch.ResizeAndClear(channels, frames);
    float* saved = m_scratch.Data();
    const uint64_t n = uint64_t(channels) * frames;
    if (saved) memcpy(saved, data, n * sizeof(float));
    for (auto& weak : m_bands)
        if (std::shared_ptr<AudioEffect> band = weak.lock()) band->Process(data, channels, frames);
    if (Bypassed() && saved) memcpy(data, saved, n * sizeof(float));
}

void EQEffect::SetBand(int32_t index, const std::shared_ptr<AudioEffect>& effect)
{
    if (index < 0 || index > 7) return;
    AudioMixer* mixer = QBAL_GetMixer();
    // Replacing a weak pointer is not atomic, so the slot is changed under the mixer's mutex;
    // without a mixer there is no lock to take. An empty pointer clears the slot.
    if (mixer) mixer->Mutex().lock();
    m_bands[index] = effect;
    if (mixer) mixer->Mutex().unlock();
}

// ---- factory ------------------------------------------------------------------------------

bool AudioEffect_BiquadCoefficients(const AudioEffect* effect, double (&out)[5])
{
    // Null or an effect that is not a biquad gives false and leaves `out` untouched.
    const auto* b = dynamic_cast<const effects::BiquadFilter*>(effect);
    if (!b) return false;
    b->Coefficients(out);
    return true;
}

int32_t AudioEffect_ParamCount(int32_t type) { return int32_t(Ranges(type).size()); }

double AudioEffect_ParamDefault(int32_t type, int32_t index)
{
    const auto& s = Ranges(type);
    return (index >= 0 && size_t(index) < s.size()) ? s[size_t(index)].def : 0;
}

std::shared_ptr<AudioEffect> CreateAudioEffect(int32_t type, const double* params, uint32_t count,
                                               const AudioFormat& format)
{
    using namespace effects;
    const Params p(type, params, count);
    // Effects built without the format do not depend on the rate. The result is null for an
    // unknown type, so callers have to check it.
    switch (type) {
    case kEffectBitcrusher: return std::make_shared<BitcrusherEffect>(p);
    case kEffectDelay: return std::make_shared<DelayEffect>(p, format);
    case kEffectGain: return std::make_shared<effects::GainEffect>(p);
    case kEffectHPF2:
    case kEffectLPF2:
    case kEffectPeakEQ:
    case kEffectHiShelf:
    case kEffectLoShelf: return std::make_shared<BiquadFilter>(type, p, format);
    case kEffectReverb1: return std::make_shared<Reverb1Effect>(p, format);
    case kEffectTremolo: return std::make_shared<TremoloEffect>(p, format);
    // Starts with empty slots; bands are created as effects of their own and put in through
    // SetBandOf.
    case kEffectEQ: {
        auto eq = std::make_shared<EQEffect>();
        eq->SetBypass(p[0]);
        return eq;
    }
    case kEffectCompressor: return std::make_shared<CompressorEffect>(p, format);
    default: return nullptr;
    }
}

namespace {
std::shared_ptr<AudioEffect> CreateFromFloats(int32_t type, const float* params, uint32_t count, const AudioFormat& format)
{
    double values[8] = {};
    const uint32_t n = std::min<uint32_t>(count, 8);
    // Widens at most 8 values to double and ignores the rest. A null array goes on as null with a
    // count of 0, so the effect gets all its defaults rather than zeros.
    for (uint32_t i = 0; i < n; ++i) values[i] = params ? params[i] : 0;
    return CreateAudioEffect(type, params ? values : nullptr, params ? n : 0, format);
}
void SetParameterOf(AudioEffect& effect, int32_t index, double value) { effect.SetParameter(index, value); }

// Band slots exist only on the EQ container; any other effect refuses.
bool SetBandOf(AudioEffect& eq, int32_t band, const std::shared_ptr<AudioEffect>& effect)
{
    auto* container = dynamic_cast<EQEffect*>(&eq);
    // SetBand ignores a bad index silently, so the range is tested here as well to let the caller
    // learn of it.
    if (!container || band < 0 || band > 7) return false;
    container->SetBand(band, effect);
    return true;
}
} // namespace

void AudioEffects_Install()
{
    QBAL_CreateAudioEffect = CreateFromFloats;
    QBAL_SetAudioEffectParameter = SetParameterOf;
    QBAL_SetAudioEffectBand = SetBandOf;
}
