// The bus effects: biquad filters, gain, compressor, delay, reverb, tremolo,
// bitcrusher and the eight-band EQ container.
//
// Interface for callers (the bus and effect functions, the script structs):
//   CreateAudioEffect(type 0-11, parameter array, count, output format)
//   effect->SetParameter(index, value)   index 0 bypass, then per class;
//                                        clamped, NaN to the minimum
//   effect->Process(samples, channels, frames)  in place, interleaved floats
//   effect->Prepare(format)              on an output format change
//   EQEffect::SetBand(slot 0-7, effect)  a weak link to a band effect
// Parameters are written by the main thread while the mixing thread
// processes: every field Process reads is an atomic, and values that belong
// together (a filter's coefficients) are published as one set.
#pragma once

#include "QBAL/src/AudioMixer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

enum AudioEffectType : int32_t {
    kEffectBitcrusher = 0,
    kEffectDelay = 1,
    kEffectGain = 2,
    kEffectHPF2 = 3,
    kEffectLPF2 = 4,
    kEffectReverb1 = 5,
    kEffectTremolo = 6,
    kEffectPeakEQ = 7,
    kEffectHiShelf = 8,
    kEffectLoShelf = 9,
    kEffectEQ = 10,
    kEffectCompressor = 11,
};

// The parameter count of a type (bypass included), 0 for an unknown type,
// and a parameter's default (what a missing entry of the array gets).
int32_t AudioEffect_ParamCount(int32_t type);
double AudioEffect_ParamDefault(int32_t type, int32_t index);

// `params` holds `count` values indexed like the type's parameters (0 is
// bypass); missing ones take their defaults. Null for an unknown type.
std::shared_ptr<AudioEffect> CreateAudioEffect(int32_t type, const double* params, uint32_t count,
                                               const AudioFormat& format);
// The coefficient set a biquad effect filters with (b0 b1 b2 a1 a2), read as
// its Process reads it; false for other effects (tests).
bool AudioEffect_BiquadCoefficients(const AudioEffect* effect, double (&out)[5]);
// Makes the mixer create effects of these classes.
void AudioEffects_Install();

// Clamps to [lo, hi]; NaN gives lo (it is neither above hi nor above lo).
inline double ClampParam(double v, double lo, double hi)
{
    if (v > hi) return hi;
    if (!(v > lo)) return lo;
    return v;
}

// Bypass, shared by every class.
class QBALEffect : public AudioEffect {
public:
    void SetBypass(double v) { m_bypass.store(ClampParam(v, 0, 1) != 0 ? 1 : 0, std::memory_order_relaxed); }
    bool Bypassed() const { return m_bypass.load(std::memory_order_relaxed) != 0; }

private:
    std::atomic<uint8_t> m_bypass {0};
};

// One-pole smoothing toward a target, advanced once per frame on the mixing
// thread. The main thread writes only the target (or asks for a snap).
class SmoothedParam {
public:
    static const double kA;
    explicit SmoothedParam(double v = 0) : m_target(v), m_current(v) {}
    void SetTarget(double v) { m_target.store(v, std::memory_order_relaxed); }
    // Target and current together: the next frame has the value at once.
    void SetNow(double v)
    {
        m_target.store(v, std::memory_order_relaxed);
        m_snap.store(true, std::memory_order_release);
    }
    double Advance()
    {
        const double t = m_target.load(std::memory_order_relaxed);
        if (m_snap.exchange(false, std::memory_order_acquire)) m_current = t;
        m_current = (1.0 - kA) * t + kA * m_current;
        return m_current;
    }
    double Current() const { return m_current; }
    double Target() const { return m_target.load(std::memory_order_relaxed); }

private:
    std::atomic<double> m_target;
    std::atomic<bool> m_snap {false};
    double m_current;
};

// A linear ramp of 720 frames to each new value; the target is reached
// exactly on the 721st frame after the change.
class RampedParam {
public:
    static constexpr int32_t kLength = 720;
    explicit RampedParam(float v = 0) : m_target(v), m_current(v), m_seen(0) {}
    void Set(float v)
    {
        m_target.store(v, std::memory_order_relaxed);
        m_generation.fetch_add(1, std::memory_order_release);
    }
    float Advance()
    {
        const uint32_t g = m_generation.load(std::memory_order_acquire);
        const float target = m_target.load(std::memory_order_relaxed);
        if (g != m_seen) {
            m_seen = g;
            m_step = float((double(target) - double(m_current)) / kLength);
            m_left = kLength;
        }
        if (m_left > 0) {
            m_current += m_step;
            --m_left;
        } else {
            m_current = target;
            m_step = 0;
        }
        return m_current;
    }
    float Current() const { return m_current; }

private:
    std::atomic<float> m_target;
    std::atomic<uint32_t> m_generation {0};
    float m_current;
    float m_step = 0;
    int32_t m_left = 0;
    uint32_t m_seen;
};

// Eight band slots holding other effects weakly, run in series.
class EQEffect final : public QBALEffect {
public:
    void Prepare(const AudioFormat&) override {}
    void Process(float* data, uint32_t channels, uint32_t frames) override;
    void SetParameter(int32_t index, double value) override
    {
        if (index == 0) SetBypass(value);
    }
    // Under the mixer lock (taken here when a mixer exists).
    void SetBand(int32_t index, const std::shared_ptr<AudioEffect>& effect);

private:
    std::weak_ptr<AudioEffect> m_bands[8];
    AudioBuffer m_scratch;
};
