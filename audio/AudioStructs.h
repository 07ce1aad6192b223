// The script side of buses and effects: the AudioBus struct (object kind
// 26) over a library bus, with bypass, gain and eight effect slots, and the
// effect structs (object kind 27) whose properties are an effect's
// parameters. An effect struct makes no sound itself: each slot it is put
// into gets a library effect made from its values, and every later change
// reaches all of them.
#pragma once

#include <cstdint>
#include <vector>

#include "vm/ScriptObject.h"

// One parameter of an effect or bus table.
struct AudioEffectParam {
    const char* name;
    double min, max, def;
    bool integer;
};

class AudioEffectStruct final : public CScriptObject {
public:
    // Null for a type outside 0-11. `initial` is a struct of initial values
    // or null.
    static AudioEffectStruct* Create(int32_t type, CScriptObject* initial);
    ~AudioEffectStruct() override;

    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;
    void PreFree() override;

    // A new library effect from the current values (an EQ makes its bands'
    // too); its id is recorded. -1 when the library made none.
    int32_t CreateLibraryEffect();
    // Clamps, stores and sends the value to every library effect made.
    void SetParam(int32_t index, double value);
    const AudioEffectParam* ParamTable(int32_t* count) const;
    // Frees the library effect of that id when this struct made it.
    void FreeLibraryEffect(int32_t id);

    int32_t type = 0;
    std::vector<double> params;
    std::vector<int32_t> libraryIds;
    AudioEffectStruct* bands[8] = {};
    // EQ only: for each library EQ it made, the band effects made with it
    // (-1 where a band made none), freed with that EQ.
    struct BandIds {
        int32_t eq;
        int32_t band[8];
    };
    std::vector<BandIds> bandIds;

private:
    explicit AudioEffectStruct(int32_t effectType);
    bool m_released = false;
};

class AudioBusStruct final : public CScriptObject {
public:
    explicit AudioBusStruct(int32_t handle);
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;
    void PreFree() override;

    // Index 0-7; anything else is ignored.
    void SetEffectSlot(int32_t index, AudioEffectStruct* effect);

    int32_t busHandle = 0;
    double params[2] = {0, 1};
    AudioEffectStruct* slots[8] = {};

private:
    bool m_released = false;
};

inline AudioBusStruct* AudioBus_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_AUDIO_BUS ? static_cast<AudioBusStruct*>(o) : nullptr;
}
inline AudioEffectStruct* AudioEffect_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_AUDIO_EFFECT ? static_cast<AudioEffectStruct*>(o) : nullptr;
}

// Bridges of buses and effect structs.
// The main bus struct (handle 0), made and rooted at audio start-up; null
// without audio.
CScriptObject* Audio_MainBusStruct();
void Audio_MakeMainBusStruct();
// A new bus with its struct; null when the library made none.
AudioBusStruct* Audio_BusCreate();
// Run by a bus struct's end: frees the library bus (not the main one).
void Audio_BusDestroy(AudioBusStruct* bus);
// The struct of an emitter's bus; null when none (or no emitter).
CScriptObject* Audio_EmitterGetBus(int32_t emitter);
AudioEffectStruct* Audio_EffectStructCreate(int32_t type, CScriptObject* initial);
// The live effect structs, in creation order (tests).
int32_t Audio_EffectStructCount();
double Audio_BusGetParameter(AudioBusStruct* bus, int32_t index);
void Audio_BusSetParameter(AudioBusStruct* bus, int32_t index, double value);
// The bus's own parameter descriptors (bypass, gain).
const AudioEffectParam* Audio_BusParamTable(int32_t* count);
// 10^(dB / 20) through the library; 0 without audio.
double Audio_DbToLin(double db);
