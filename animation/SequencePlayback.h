// Playing sequences: the sequence instance of every sequence element of the
// current room, the instance table, the per-step head advance with the loop
// modes, and the drawing of an element's graphic tracks with their position,
// rotation, scale and origin parameter tracks. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "animation/SequenceObject.h"

class CRoom;
class CSequenceEvalNode;
class CLayer;
struct CLayerSequenceElement;
struct CSequence;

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
void Sequence_EvaluateInstance(CLayerSequenceElement* element, CSequenceInstance* instance, bool force);
// Draws the element from its instance's node tree.
void Sequence_DrawElement(const CLayer* layer, CLayerSequenceElement* element);

// The element's instance, or null.
CSequenceInstance* Sequence_ElementInstance(const CLayerSequenceElement* element);

// Fills the layer code's sequence-element hooks. The frame rate source is
// the engine's.
void Sequence_InstallLayerHooks(double (*frameRate)());
