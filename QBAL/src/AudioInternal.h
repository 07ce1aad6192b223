// The library's own records shared between its parts: sound assets, emitter
// records, sound instances and the listener, with the few helpers of the
// sound code that emitters, buses, buffer sounds and queues reuse. Main
// thread only, like the functions that use them.
#pragma once

#include "QBAL/src/AudioMixer.h"
#include "QBAL/src/AudioSounds.h"
#include "QBAL/src/QBAL.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qbal_sounds {

struct AudioNoise;

struct AudioAsset {
    std::string name;
    GainRamp gain;
    float pitch = 1.0f;
    double loopStart = 0, loopEnd = 0;
    const uint8_t* data = nullptr; // 32-bit length, then the bytes
    int32_t dataIndex = -1;
    int32_t deviceBuffer = 0;
    bool streamed = false, compressed = false, decodeOnLoad = false, placeholder = false, queue = false;
    const uint8_t* streamSource = nullptr;
    uint32_t streamSize = 0;
    std::string fileName;
    double duration = -1;
    float defaultStart = 0;
    int32_t groupId = 0;
    // Buffer sounds: the engine's buffer the bytes were copied from.
    int32_t bufferHandle = -1;
    // Play queues: the PCM description, the instance playing the queue and
    // whether finished pieces are reported.
    int32_t formatCode = 2, sampleRate = 0, channelCode = 0;
    AudioNoise* queueInstance = nullptr;
    bool queueEvents = false;
    explicit AudioAsset(float g) : gain(g) {}
    bool Decoded() const { return streamed || compressed; }
};

class EmitterRecord : public AudioEmitter {
public:
    float pos[3] = {0, 0, 0}, vel[3] = {0, 0, 0};
    bool active = false;
    float falloffRef = 100.0f, falloffMax = 100000.0f, falloffFactor = 1.0f;
    GainRamp gain {1.0f};
    float pitch = 1.0f;
    uint32_t listenerMask = 1;
    std::vector<AudioNoise*> instances;
    void SetBus(MixBus* bus) override;
};

struct AudioNoise {
    bool active = false, stopping = false, streamed = false;
    int32_t voice = -1;
    uint32_t id = 0;
    int32_t assetId = 0;
    float priority = 1.0f;
    bool loop = false;
    GainRamp gain {1.0f};
    float startOffset = 0;
    float pitch = 1.0f;
    uint32_t listenerMask = 1;
    EmitterRecord* emitter = nullptr;
    double loopStart = 0, loopEnd = 0;
    uint32_t Source() const { return QBAL_SourceOfVoice(voice); }
};

// Tables (AudioSounds.cpp).
extern std::vector<AudioAsset*> g_bufferSounds, g_queues, g_streams;
extern std::vector<AudioNoise*> g_noises;
extern std::vector<EmitterRecord*> g_emitters;

AudioResult NullPointer();
AudioAsset* GetAsset(int32_t id);
AudioNoise* FindInstance(int32_t id);
EmitterRecord* FindEmitter(int32_t index);
void FreeALBuffer(AudioAsset* a);
void DestroyAsset(AudioAsset* a);
float NoiseGain(const AudioNoise* n);
float NoisePitch(const AudioNoise* n);
bool NoiseUsable(const AudioNoise* n);
void StopNoise(AudioNoise* n, bool immediate);
// A voice for the asset (by priority); null when none can be had.
AudioNoise* SourceToPlay(int32_t assetId, float priority);
// Configures the voice for the plain parameters of an asset: the short
// form of the play parameters (priority, loop, no emitter).
void ConfigurePlain(AudioNoise* n, int32_t assetId, float priority, bool loop);

} // namespace qbal_sounds

// The listener record: the library's copy of the listener, pushed to the
// device layer by every tick (the gain at once, by its setter).
struct AudioListenerRecord {
    float position[3] = {0, 0, 0};
    float velocity[3] = {0, 0, 0};
    float orientation[6] = {0, 0, -1, 0, 0, 1};
    float gain = 1.0f;
    uint8_t dirty = 1;
};
// Null outside the library's life (Audio_Main.cpp).
AudioListenerRecord* QBAL_GetListenerRecord();

// The library-wide listener mask new emitters and instances start with.
uint32_t QBAL_DefaultListenerMask();

// Hooks of the library tick and shutdown (AudioEmitters.cpp, AudioQueues.cpp).
void Emitters_OnTick();
void Emitters_OnQuit();
void Queues_OnTick();
void Queues_OnQuit();
