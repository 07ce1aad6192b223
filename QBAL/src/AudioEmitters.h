// Emitters, the listener, buses and effects through the library's API.
// Emitters and the listener place sounds; buses route them through eight
// effect slots, a bypass switch and a gain. Effects have ids of their own
// and live in the mixer's registry.
#pragma once

#include "QBAL/src/AudioMixer.h"
#include "QBAL/src/QBAL.h"

#include <cstdint>
#include <memory>

// Emitters (creation, freeing, existence and the listener mask getter are
// declared with the sounds).
AudioResult QBAL_EmitterSetVelocity(int32_t index, double x, double y, double z);
AudioResult QBAL_EmitterGetPosition(int32_t index, float* x, float* y, float* z);
AudioResult QBAL_EmitterGetVelocity(int32_t index, float* x, float* y, float* z);
AudioResult QBAL_EmitterSetGain(int32_t index, double gain, int32_t ms);
AudioResult QBAL_EmitterGetGain(int32_t index, float* out);
AudioResult QBAL_EmitterSetPitch(int32_t index, double pitch);
AudioResult QBAL_EmitterGetPitch(int32_t index, float* out);
AudioResult QBAL_EmitterSetBus(int32_t index, int32_t bus);
AudioResult QBAL_EmitterGetBus(int32_t index, int32_t* out);
AudioResult QBAL_EmitterGetCounts(int32_t* highest, int32_t* size, int32_t* live);

// The listener: one, index 0, named "default".
struct AudioListenerData {
    float position[3], velocity[3], at[3], up[3];
};
struct AudioListenerInfo {
    const char* name;
    uint32_t mask;
    int32_t index;
};
AudioResult QBAL_ListenerGetCount(int32_t* out);
AudioResult QBAL_ListenerGetInfo(int32_t index, AudioListenerInfo* out);
AudioResult QBAL_ListenerGetData(int32_t index, AudioListenerData* out);
AudioResult QBAL_ListenerSetPosition(int32_t index, double x, double y, double z);
AudioResult QBAL_ListenerSetVelocity(int32_t index, double x, double y, double z);
AudioResult QBAL_ListenerSetOrientation(int32_t index, double atX, double atY, double atZ, double upX, double upY,
                                        double upZ);
AudioResult QBAL_ListenerSetGain(int32_t index, float gain);
AudioResult QBAL_ListenerGetGain(int32_t index, float* out);
AudioResult QBAL_ListenerSetGlobalMask(uint32_t mask);
AudioResult QBAL_ListenerGetGlobalMask(uint32_t* out);

// Buses.
AudioResult QBAL_BusCreate(int32_t* out);
AudioResult QBAL_BusFree(int32_t bus);
AudioResult QBAL_BusClearEmitters(int32_t bus);
AudioResult QBAL_BusGetNumEmitters(int32_t bus, int32_t* out);
// `out` has room for QBAL_BusGetNumEmitters entries.
AudioResult QBAL_BusGetEmitters(int32_t bus, int32_t* out);
AudioResult QBAL_BusGetParameter(int32_t bus, int32_t parameter, double* out);
AudioResult QBAL_BusSetParameter(int32_t bus, int32_t parameter, double value);
AudioResult QBAL_BusSetEffect(int32_t bus, int32_t slot, int32_t effect);
AudioResult QBAL_BusGetEffect(int32_t bus, int32_t slot, int32_t* out);
AudioResult QBAL_BusClearEffect(int32_t bus, int32_t slot);

// Effects. `params` holds the type's parameter values (index 0 bypass);
// `count` of them are read.
AudioResult QBAL_EffectCreate(int32_t type, const double* params, int32_t count, int32_t* out);
AudioResult QBAL_EffectFree(int32_t effect);
AudioResult QBAL_EffectSetParameter(int32_t effect, int32_t parameter, double value);
AudioResult QBAL_EQSetBand(int32_t eq, int32_t band, int32_t effect);
AudioResult QBAL_EngineGetSampleRate(int32_t* out);

// What the effect classes provide besides their factory
// (QBAL_CreateAudioEffect): the parameter setter and the EQ's band slots.
// Empty until the effect classes are installed; then QBAL_EffectSetParameter
// and QBAL_EQSetBand reach the effects through them.
extern void (*QBAL_SetAudioEffectParameter)(AudioEffect& effect, int32_t parameter, double value);
// Stores a weak reference to `band` (empty: clears) in band slot 0-7 of an
// EQ; false when `eq` is not an EQ.
extern bool (*QBAL_SetAudioEffectBand)(AudioEffect& eq, int32_t band, const std::shared_ptr<AudioEffect>& effect);
