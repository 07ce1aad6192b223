// Sounds of the audio library: gain ramps, emitter and listener records,
// playback-end notices, sound assets and their id spaces, audio groups with
// their loader thread, and sound instances playing on voices.
#pragma once

#include "QBAL/src/QBAL.h"

#include <cstdint>

struct AudioAssetDescriptor {
    const char* name;
    const char* fileName; // null: none
    int32_t type;
    float gain;
    int32_t groupId;
    int32_t dataIndex;
    float duration; // -1: unknown
};

struct AudioPlayDescriptor {
    int32_t kind = 0; // 0 plain, 1 at a position, 2 on an emitter
    int32_t soundId = -1;
    double priority = 0;
    uint8_t loop = 0;
    double gain = 1;
    double offset = -1;
    double pitch = 1;
    uint32_t listenerMask = 1;
    float x = 0, y = 0, z = 0, falloffRef = 0, falloffMax = 0, falloffFactor = 1;
    int32_t emitter = -1;
};

constexpr int32_t kAudioInstanceIdBase = 400000;

// Assets.
AudioResult QBAL_AssetCreate(const AudioAssetDescriptor* descriptor, int32_t* outIndex);
AudioResult QBAL_AssetGetCount(int32_t* out);
AudioResult QBAL_AssetGetIds(int32_t* out);
AudioResult QBAL_AssetGetIndex(const char* name, int32_t* out);
AudioResult QBAL_AudioExists(int32_t id, uint8_t* out);
AudioResult QBAL_AudioGetName(int32_t id, const char** out);
AudioResult QBAL_AudioGetStreamPath(int32_t id, const char** out);
AudioResult QBAL_AudioGetDuration(int32_t id, float* out);
AudioResult QBAL_AudioGetGroupId(int32_t id, int32_t* out);
AudioResult QBAL_AudioGetType(int32_t id, int32_t* out);
// Drops every asset and group while the library is not running (a new game
// file is about to be read).
void QBAL_AssetsReset();

// Groups.
AudioResult QBAL_GroupCreate(const char* name, const char* fileName, int32_t* outId);
AudioResult QBAL_GroupGetCount(int32_t* out);
AudioResult QBAL_GroupGetName(int32_t id, const char** out);
AudioResult QBAL_GroupGetFileName(int32_t id, const char** out);
AudioResult QBAL_GroupGetNumAssets(int32_t id, int32_t* out);
AudioResult QBAL_GroupGetAssetIds(int32_t id, int32_t* out);
AudioResult QBAL_GroupSetAssetData(int32_t id, int32_t dataIndex, const uint8_t* data);
AudioResult QBAL_GroupLoad(int32_t id, uint8_t* image);
AudioResult QBAL_GroupUnload(int32_t id);
AudioResult QBAL_GroupIsLoaded(int32_t id, int32_t* outState);
AudioResult QBAL_GroupGetLoadProgress(int32_t id, double* out);
AudioResult QBAL_GroupSetGain(int32_t id, float gain, int32_t ms);
AudioResult QBAL_GroupGetGain(int32_t id, float* out);
AudioResult QBAL_GroupStopAll(int32_t id);
AudioResult QBAL_GroupPopLoaded(int32_t* out);
AudioResult QBAL_GroupPopReleasedImage(uint8_t** out);

// Playing.
AudioResult QBAL_AudioPlay(const AudioPlayDescriptor* descriptor, int32_t* outInstance);
AudioResult QBAL_AudioStop(int32_t id);
AudioResult QBAL_AudioStopAll(uint8_t immediate);
AudioResult QBAL_AudioPause(int32_t id);
AudioResult QBAL_AudioResume(int32_t id);
AudioResult QBAL_AudioPauseAll();
AudioResult QBAL_AudioResumeAll();
AudioResult QBAL_AudioIsPlaying(int32_t id, uint8_t* out);
AudioResult QBAL_AudioIsPaused(int32_t id, uint8_t* out);
AudioResult QBAL_AudioGetIdFromVoice(int32_t id, int32_t* out);
AudioResult QBAL_AudioSetGain(int32_t id, float gain, int32_t ms);
AudioResult QBAL_AudioGetGain(int32_t id, float* out);
AudioResult QBAL_AudioSetPitch(int32_t id, float pitch);
AudioResult QBAL_AudioGetPitch(int32_t id, float* out);
AudioResult QBAL_AudioSetListenerMask(int32_t id, uint32_t mask);
AudioResult QBAL_AudioGetListenerMask(int32_t id, uint32_t* out);
AudioResult QBAL_AudioSetPlaybackPosition(int32_t id, float seconds);
AudioResult QBAL_AudioGetPlaybackPosition(int32_t id, float* out);
AudioResult QBAL_LoopSetState(int32_t id, uint8_t on);
AudioResult QBAL_LoopGetState(int32_t id, uint8_t* out);
AudioResult QBAL_LoopSetStart(int32_t id, double seconds);
AudioResult QBAL_LoopSetEnd(int32_t id, double seconds);
AudioResult QBAL_LoopGetStart(int32_t id, double* out);
AudioResult QBAL_LoopGetEnd(int32_t id, double* out);

// Emitter records (the few calls the play paths need).
AudioResult QBAL_EmitterCreate(int32_t* out);
AudioResult QBAL_EmitterFree(int32_t index);
AudioResult QBAL_EmitterExists(int32_t index, uint8_t* out);
AudioResult QBAL_EmitterGetListenerMask(int32_t index, uint32_t* out);
AudioResult QBAL_EmitterSetListenerMask(int32_t index, uint32_t mask);
AudioResult QBAL_EmitterSetPosition(int32_t index, double x, double y, double z);
AudioResult QBAL_EmitterSetFalloff(int32_t index, double ref, double max, double factor);

AudioResult QBAL_LinToDb(float linear, float* out);
AudioResult QBAL_DbToLin(float db, float* out);

// Gain ramps: a value moving linearly to a target; running ramps are
// advanced by the library tick.
class GainRamp {
public:
    explicit GainRamp(float value = 1.0f) : m_current(value), m_start(value), m_target(value) {}
    ~GainRamp();
    GainRamp(const GainRamp&) = delete;
    GainRamp& operator=(const GainRamp&) = delete;
    void Set(float value, int32_t ms);
    bool Update(int64_t now);
    float Get() const { return m_current; }
    void Leave();
    bool Running() const { return m_running; }

private:
    float m_current, m_start, m_target, m_delta = 0;
    int64_t m_t0 = 0, m_t1 = 0;
    float m_inverse = 0;
    bool m_running = false;
};
// The number of ramps in the running list (tests).
int32_t QBAL_RunningRampCount();

// Library hooks (Audio_Main).
void Sounds_OnInit();
void Sounds_OnTick();
void Sounds_OnQuit();
// The notice board goes only once the device thread that posts to it has
// stopped (it may hold the board while it reports sources that ended).
void Sounds_FreeNotices();
void Sounds_BeforeSetVoices();
void Sounds_SourcesEnded(const uint32_t* sources, uint32_t count);
AudioResult Sounds_PopPlaybackEnded(AudioPlaybackEndNotice* out);
