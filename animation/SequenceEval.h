// Evaluation of sequence tracks: the evaluation node every drawn track gets
// (a script-visible struct holding the values its parameter tracks produced
// at the head), the parameter code a track's name selects, the per-channel
// point caches of real and colour tracks (keyframes and curves baked into a
// sorted piecewise-linear list, rebuilt only when a keyframe, payload or
// curve changed), the evaluation of an object track's parameter sub-tracks
// into its node, and the evaluation-context stack that names one path
// through nested sequences. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "animation/Sequence.h"
#include "graphics/fonts/Font.h"

// Parameter codes: also the bit numbers of a node's setParams.
enum SequenceParam : int32_t {
    SEQPARAM_NONE = 0,
    SEQPARAM_GAIN = 5,
    SEQPARAM_PITCH = 6,
    SEQPARAM_FALLOFF = 7,
    SEQPARAM_ROTATION = 8,
    SEQPARAM_BLEND_ADD = 9,
    SEQPARAM_BLEND_MULTIPLY = 10,
    SEQPARAM_MASK = 12,
    SEQPARAM_SUBJECT = 13,
    SEQPARAM_POSITION = 14,
    SEQPARAM_SCALE = 15,
    SEQPARAM_ORIGIN = 16,
    SEQPARAM_IMAGE_SPEED = 17,
    SEQPARAM_IMAGE_INDEX = 18,
    SEQPARAM_FRAME_SIZE = 20,
    SEQPARAM_CHARACTER_SPACING = 21,
    SEQPARAM_LINE_SPACING = 22,
    SEQPARAM_PARAGRAPH_SPACING = 23,
    SEQPARAM_TEXT_THICKNESS = 24,
    SEQPARAM_TEXT_CORE_COLOUR = 25,
    SEQPARAM_TEXT_GLOW_START = 26,
    SEQPARAM_TEXT_GLOW_END = 27,
    SEQPARAM_TEXT_GLOW_COLOUR = 28,
    SEQPARAM_TEXT_OUTLINE_DIST = 29,
    SEQPARAM_TEXT_OUTLINE_COLOUR = 30,
    SEQPARAM_TEXT_SHADOW_SOFTNESS = 31,
    SEQPARAM_TEXT_SHADOW_OFFSET = 32,
    SEQPARAM_TEXT_SHADOW_COLOUR = 33,
    SEQPARAM_AUDIO_BUS = 34,
    SEQPARAM_AUDIO_EFFECT_FIRST = 35,
    SEQPARAM_AUDIO_EFFECT_LAST = 45,
};

// The code a track name selects (case-insensitive), 0 for none.
int32_t SequenceParam_FromName(const char* name);

// Bits of a node's `overrides`.
enum : uint8_t {
    SEQOVERRIDE_XORIGIN = 1,
    SEQOVERRIDE_YORIGIN = 2,
    SEQOVERRIDE_IMAGESPEED = 4,
    SEQOVERRIDE_IMAGEINDEX = 8,
};

class CSequenceEvalNode : public CSequenceBaseObject {
public:
    CSequenceEvalNode();
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;

    // matrix = T(-origin) x S(scale) x R(rotation) x T(position).
    void RebuildMatrix();
    bool Has(int32_t code) const { return (setParams >> code) & 1; }
    void Set(int32_t code) { setParams |= uint64_t(1) << code; }
    void SetNestedSequence(CSequence* s);

    CSequenceTrack* track = nullptr;
    float matrix[16] = {};
    float lastHead = -1;
    uint8_t overrides = 0;
    uint64_t latchedParams = 0;
    uint64_t setParams = 0;
    float posx = 0, posy = 0, rotation = 0, scalex = 1, scaley = 1;
    float colourMultiply[4] = {1, 1, 1, 1}; // red, green, blue, alpha
    float colourAdd[4] = {0, 0, 0, 0};
    float xorigin = 0, yorigin = 0;
    float gain = 1, pitch = 1, falloffRef = 100, falloffMax = 10000, falloffFactor = 1;
    float imageindex = 0, imagespeed = 1, imageSpeedFrames = 0;
    FontEffects textEffects;
    // What the track shows, by its type.
    int32_t spriteIndex = -1;
    int32_t emitterIndex = -1, soundIndex = -1;
    int32_t instanceId = -4;
    int32_t particleSystem = -1;
    int32_t sequenceIndex = -1;
    CSequence* sequence = nullptr;
    float frameSizeX = 0, frameSizeY = 0, characterSpacing = 0, lineSpacing = 0, paragraphSpacing = 0;

    CSequenceEvalNode* nextSibling = nullptr;
    CSequenceEvalNode* parent = nullptr;
    CSequenceEvalNode* firstChild = nullptr;
};

inline CSequenceEvalNode* SequenceEvalNode_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_EVAL_NODE ? static_cast<CSequenceEvalNode*>(o) : nullptr;
}

// Whether a track type is a parameter track (real, colour, bool, string,
// audio effect): read through its parent, no node of its own.
inline bool SequenceTrack_IsParameter(int32_t type)
{
    return (type >= SEQTRACK_REAL && type <= SEQTRACK_STRING) || type == SEQTRACK_AUDIO_EFFECT;
}

// Channel `channel` of a real or audio-effect track at `head` (`length` is
// the sequence's). Colour tracks pack their four channels into a colour
// word (alpha in the top byte, red in the low one) whatever `channel` is.
// False (out unchanged) when the track is disabled or has nothing there.
bool SequenceTrack_EvaluateChannel(CSequenceTrack* track, int32_t channel, float head, float length, float* out);
bool SequenceTrack_EvaluateColour(CSequenceTrack* track, float head, float length, uint32_t* out);
// The area under channel 0 between `from` and `to` (never negative).
bool SequenceTrack_Integrate(CSequenceTrack* track, float from, float to, float* out);
// Writes the values of `track`'s parameter sub-tracks into `node`.
void SequenceTrack_EvaluateParams(CSequenceTrack* track, float head, float length, CSequenceEvalNode* node,
                                  uint32_t mask);
// A sprite-frames track's image index at `position`, or -1.
float SequenceTrack_GetImageIndexAt(const CSequenceTrack* track, float position);

// The evaluation-context stack: the sequence being played, then the tracks,
// keyframes, payloads and nested sequences on the way down.
void Sequence_PushEvalContext(CScriptObject* object);
void Sequence_PopEvalContext();
const std::vector<CScriptObject*>& Sequence_EvalContext();
// Whether `object` is already on the stack (a sequence nested in itself).
bool Sequence_EvalContextHas(const CScriptObject* object);
