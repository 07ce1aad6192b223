// FX objects (object kind 22): the script handle of one layer effect,
// wrapping the object that holds the effect's parameters (the struct an
// effect's constructor builds, or the host of a shader filter), and the
// effects manager's shared state. Main thread only.
#pragma once

#include <cstdint>

#include "effects/layerfx/FXInfo.h"
#include "vm/ScriptObject.h"

class CRoom;
struct CLayer;

class CFXObject final : public CScriptObject {
public:
    CFXObject(CScriptObject* wrapped, FXInfo* info);

    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void Free(bool keepMap) override;
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override;
    void PreFree() override;

    // The wrapped object's variable of a parameter with exactly this name
    // (made unset when missing); null without wrapped object, definition or
    // such a parameter.
    RValue* GetParameter(const char* name);
    // Stores a copy of the value in the parameter's variable; false (and
    // nothing changed) when the name is no parameter.
    bool SetParameter(const char* name, const RValue* value);
    // Room data: count values of a type (1 floats, 2 int32s, 3 bytes, 4
    // sprite-name texts) for a parameter.
    void SetParameterFromRoomData(const char* name, int32_t type, int32_t count, const void* values);
    void InitParameterDefaults();
    // "qvAffectsSingleLayerOnly" of the wrapped object (made when missing).
    void SetSingleLayer(bool on);

    CScriptObject* wrapped = nullptr;
    FXInfo* info = nullptr; // not owned: definitions live for the run
    int32_t serial = 0;
    int32_t lastStepFrame = -1;
};

inline CFXObject* FXObject_From(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_LAYER_EFFECT ? static_cast<CFXObject*>(o) : nullptr;
}
// An FX object in a value: an object value that is alive and of kind 22.
CFXObject* FXObject_FromValue(const RValue* v);

// A new FX object for an effect or filter name; null when the name is null,
// the constructor script or the shader is missing, the construction gave no
// struct, or the definition is neither filter nor effect.
CFXObject* FXInstance_Create(const char* name);

// The name of the wrapped object's single-layer mark.
constexpr const char* kFXSingleLayerVariable = "qvAffectsSingleLayerOnly";

// The effects manager. Init (game start; nothing when started) makes the
// owner instance effect constructors run as and the FX objects of the room
// templates' layers; Shutdown (game end) takes them off again.
void EffectsManager_Init();
void EffectsManager_Shutdown();
// Once per step: the "step" method of every visible, enabled effect of the
// current room's effect layers, at most once per FX object.
void LayerEffects_Step();
// The method `name` of every effect of the current room's effect layers.
void LayerEffects_CallMethod(const char* name);
// Creates the FX object of a room layer from its effect record, or by the
// "effect_"/"filter_" name convention when it has neither record nor effect.
void LayerEffects_CreateForLayer(CRoom* room, CLayer* layer);
// The room's list of layers that carry an effect.
void LayerEffects_AddLayerId(CRoom* room, int32_t layerId);
void LayerEffects_RemoveLayerId(CRoom* room, int32_t layerId);
