// Mix buffers and the bus mixer: the main bus and script buses, each with a
// gain stage and eight effect slots, summed into the output block.
#pragma once

#include "QBAL/src/HostServices.h"

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

struct AudioFormat {
    uint32_t sampleRate;
    uint32_t channels;
};

// An effect of a bus slot. The effect classes themselves are built apart;
// the mixer needs only processing and re-preparation.
class AudioEffect {
public:
    virtual ~AudioEffect() = default;
    // Processes `channels` interleaved channels of `frames` frames in place;
    // the count given is the block's, whatever the effect was prepared for.
    virtual void Process(float* data, uint32_t channels, uint32_t frames) = 0;
    virtual void Prepare(const AudioFormat& format) = 0;
    // Index 0 is bypass for every effect; values are clamped to the
    // parameter's range, unknown indices ignored. Main thread, while
    // Process may run.
    virtual void SetParameter(int32_t /*index*/, double /*value*/) {}
    int32_t id = -1;
};

// Makes an effect of a type with its parameter values (null: none can be
// made). Filled in by whoever provides the effect classes.
extern std::shared_ptr<AudioEffect> (*QBAL_CreateAudioEffect)(int32_t type, const float* params, uint32_t count,
                                                              const AudioFormat& format);

// The bus gain stage: a plain gain, clamped at 0.
class GainEffect {
public:
    void SetGain(float gain) { m_gain = gain >= 0 ? gain : 0; }
    float Gain() const { return m_gain; }
    void Process(float* data, uint32_t channels, uint32_t frames) const
    {
        if (m_gain == 1.0f) return;
        const uint64_t n = uint64_t(channels) * frames;
        for (uint64_t i = 0; i < n; ++i) data[i] *= m_gain;
    }

private:
    float m_gain = 1.0f;
};

class AudioBuffer {
public:
    AudioBuffer() = default;
    virtual ~AudioBuffer();
    AudioBuffer(const AudioBuffer&) = delete;
    AudioBuffer& operator=(const AudioBuffer&) = delete;

    // Grows only; clears channels x frames samples.
    virtual void ResizeAndClear(uint32_t channels, uint32_t frames);
    float* Data() { return m_data; }
    const float* Data() const { return m_data; }
    uint32_t Channels() const { return m_channels; }
    uint32_t Frames() const { return m_frames; }
    float Sample(uint32_t channel, uint32_t frame) const;
    void SetSample(uint32_t channel, uint32_t frame, float value);

private:
    float* m_data = nullptr;
    uint64_t m_allocated = 0; // floats
    uint32_t m_allocChannels = 0, m_allocFrames = 0;
    uint32_t m_channels = 0, m_frames = 0;
};

struct MixBus;

// Where emitters plug in; the emitter records live elsewhere.
class AudioEmitter {
public:
    virtual ~AudioEmitter() = default;
    // Routes the emitter and its sources to the bus.
    virtual void SetBus(MixBus* bus) { m_bus = bus; }
    MixBus* Bus() const { return m_bus; }

private:
    MixBus* m_bus = nullptr;
};

struct MixBus {
    int32_t handle = 0;
    int32_t bypass = 0;
    GainEffect gain;
    int32_t gainEffectId = -1; // the id the gain stage took from the effect counter
    std::shared_ptr<AudioEffect> slots[8];
    AudioBuffer buffer;
    std::vector<AudioEmitter*> emitters;

    void SetEffect(int32_t slot, std::shared_ptr<AudioEffect> effect);
    std::shared_ptr<AudioEffect> GetEffect(int32_t slot) const;
    void SetGain(float g) { gain.SetGain(g); }
    float Gain() const { return gain.Gain(); }
    void RunChain(uint32_t channels, uint32_t frames);
};

class AudioMixer {
public:
    AudioMixer();
    ~AudioMixer();

    int32_t CreateBus();
    void DestroyBus(MixBus* bus);
    MixBus* FindBus(int32_t handle);
    MixBus* GetMainBus() { return &m_main; }
    void AttachEmitter(AudioEmitter* emitter, MixBus* bus);
    void AttachEmitterToMain(AudioEmitter* emitter) { AttachEmitter(emitter, &m_main); }

    void PrepareBuffers(uint32_t sourceChannels, uint32_t outputChannels, uint32_t frames);
    void ProcessBuses(float* output, uint32_t channels, uint32_t frames);
    void ProcessMainBus(float* output, uint32_t channels, uint32_t frames);

    int32_t CreateEffect(int32_t type, const float* params, uint32_t count);
    void DestroyEffect(int32_t id);
    std::shared_ptr<AudioEffect> FindEffect(int32_t id);
    size_t EffectCount();
    void NotifyDeviceChange(const AudioFormat& format);

    AudioBuffer& Scratch() { return m_scratch; }
    QBALMutex& Mutex() { return m_mutex; }
    const std::vector<MixBus*>& Buses() const { return m_buses; }

private:
    QBALMutex m_mutex;
    MixBus m_main;
    std::vector<MixBus*> m_buses;
    AudioBuffer m_scratch;
    std::unordered_map<int32_t, std::shared_ptr<AudioEffect>> m_effects;
};

// Takes the next effect id from the process-wide counter (main thread).
int32_t QBAL_NextEffectId();

// The process-wide mixer (null outside the library's life).
AudioMixer* QBAL_GetMixer();
void QBAL_SetMixer(AudioMixer* mixer);
