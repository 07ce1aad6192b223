// Playing sequences: the sequence instance of every sequence element of the
// current room, the instance table, the per-step head advance with the loop
// modes, and the drawing of an element's graphic tracks with their position,
// rotation, scale and origin parameter tracks. Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "animation/SequenceObject.h"

class CInstance;
class CRoom;
class CSequenceEvalNode;
class CLayer;
struct CLayerSequenceElement;
struct CSequence;
class CSequenceTrack;

// A copy of the evaluation-context stack: one path to a payload through the
// nesting of sequences. Only compared, never dereferenced.
using SequenceKeyList = std::vector<const CScriptObject*>;

// What an instance track's payload drives in one playing instance.
struct SequenceInstanceState {
    int32_t objectIndex = -1; // an override's object, made by the next normal pass
    int32_t instanceId = -1;
    bool owned = false;       // made by the sequence, destroyed with it
};

// A sound of an audio track's payload, on its own emitter.
struct SequenceAudioState {
    int32_t sound = -1;
    int32_t direction = 1; // head direction when the sound started
    int32_t emitter = -1;
};
// The particle system of one particle track occurrence.
struct SequenceParticleState {
    const CScriptObject* payload = nullptr; // compared only
    int32_t system = -1;
};

// Particle systems live above this layer; the runner fills these at
// start-up. Unset entries make particle tracks do nothing.
struct SequenceParticleHooks {
    // A system made from the asset, without automatic update or drawing; -1
    // when the asset does not exist.
    int32_t (*create)(int32_t assetIndex) = nullptr;
    void (*destroy)(int32_t system) = nullptr;
    bool (*exists)(int32_t system) = nullptr;
    // Places the system by `matrix`, re-arms delays and fires due bursts
    // when the head wrapped, and steps it once.
    void (*step)(int32_t system, const float* matrix, bool wrapped) = nullptr;
    void (*draw)(int32_t system, uint32_t colour, float alpha) = nullptr;
};
extern SequenceParticleHooks g_SequenceParticleHooks;

class CSequenceInstance : public CSequenceBaseObject {
public:
    CSequenceInstance();
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;

    int32_t index = -1;
    int32_t sequence = -1;
    float headPosition = 0;
    float previousHeadPosition = 0;
    float headDirection = 1;
    float speedScale = 1;
    float volume = 1;
    bool paused = false;
    bool finished = false;
    bool started = false;
    bool wrapped = false;
    int32_t elementID = -1;
    // The first node of the top-level tracks' evaluation nodes.
    CSequenceEvalNode* activeTracks = nullptr;
    std::map<SequenceKeyList, SequenceInstanceState> instanceStates;
    std::map<SequenceKeyList, SequenceAudioState> audioStates;
    std::map<SequenceKeyList, SequenceParticleState> particleStates;

    // One emitter per audio payload (the sequence pushed on the context).
    void CreateAudioEmitters(CSequenceTrack* tracks);
    // Sounds stop, emitters stay (finish).
    void StopTrackAudio();
    // Sounds stop and emitters go (the element goes, the instance is freed).
    void StopAudio();
    void StopParticles();

    // Instance tracks' creation pass over `tracks` (the sequence pushed on
    // the evaluation context). overrideObject -1: the normal pass, which
    // makes what is missing on `layerId` (-1: depth 0); otherwise only the
    // entries of that object are replaced by `replacement` (an instance id
    // above 9999, else an object index made by the next normal pass).
    void CreateInstances(CSequenceTrack* tracks, int32_t overrideObject, int32_t replacement, int32_t layerId);
    // Driven instances leave the sequence (finish, pause).
    void ReleaseInstances();
    // The element goes: owned instances are destroyed.
    void DestroyInstances();
    void Pause();
    void Resume();
};

inline CSequenceInstance* SequenceInstance_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_SEQUENCE_INSTANCE ? static_cast<CSequenceInstance*>(o)
                                                                           : nullptr;
}

// The instance table: null slots are free; every instance in it is rooted.
extern std::vector<CSequenceInstance*> g_SequenceInstances;
CSequenceInstance* SequenceInstance_Get(int64_t index);
// A new instance in the first free slot, rooted.
CSequenceInstance* SequenceInstance_Create();
// Empties the instance's slot and unroots it.
void SequenceInstance_Free(CSequenceInstance* instance);
void SequenceInstance_FreeAll();

// Applies the loop mode to a head position: play once clamps (and ends
// when moving towards the end it reached), loop wraps, ping-pong bounces.
// A length of 0 or less (or NaN) leaves loop and ping-pong heads at 0.
void Sequence_WrapHeadPosition(const CSequence* sequence, float* head, float* direction, bool* endReached,
                               bool* wrapped);

// One element's update: the head advances unless drawOnly, paused or
// finished. `frameRate` is the game's frames per second.
void Sequence_UpdateElement(CLayerSequenceElement* element, bool drawOnly, double frameRate);
// Every sequence element of the room, in the room's list order.
void Sequence_StepRoom(CRoom* room, double frameRate);

// Evaluates the instance's tracks at its head into its node tree; nodes
// whose head did not move keep their values unless `force`.
void Sequence_EvaluateInstance(CLayerSequenceElement* element, CSequenceInstance* instance, bool force,
                               double frameRate);
// Draws the element from its instance's node tree.
void Sequence_DrawElement(const CLayer* layer, CLayerSequenceElement* element);

// The element's instance, or null.
CSequenceInstance* Sequence_ElementInstance(const CLayerSequenceElement* element);

// Queues the broadcast messages of a sprite's own sequence passed between
// `from` and `to` (never a wrapped step: a loop is told by from > to) for
// Sprite_FireMessageEvents, with `elementId` as their element id.
void Sequence_CollectSpriteMessages(const CSequence* sequence, int32_t elementId, double frameRate, float speedScale,
                                    float direction, float from, float to);
// Fires the queued sprite messages ("sprite event") and empties the queue.
void Sprite_FireMessageEvents();

// The event_* methods of every playing sequence of the current room for an
// engine event (begin step, step, end step, Other 75 and 76).
void Sequence_PerformEvent(int32_t type, int32_t number);
// The create (0), destroy (1) and clean-up (12) methods of one instance.
void SequenceInstance_PerformEvent(CSequenceInstance* instance, int32_t type);

// Fills the layer code's sequence-element hooks. The frame rate source is
// the engine's; `instanceBeingDrawn` is the room draw's current-instance
// slot, which instance tracks set around Draw events.
void Sequence_InstallLayerHooks(double (*frameRate)(), CInstance** instanceBeingDrawn);
// The engine's frame rate as installed (60 before).
double Sequence_FrameRate();
CInstance** Sequence_InstanceBeingDrawnSlot();
