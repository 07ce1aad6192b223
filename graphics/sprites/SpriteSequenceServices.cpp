// A sprite's own sequence through the table the runner fills: each entry
// point answers as for a sprite without a sequence while its entry is
// empty (tools and tests that run without the sequence code).
#include "graphics/sprites/SpriteServices.h"

// Constant initialisation leaves the entries null, so a call made before the runner fills the
// table, even from another static initialiser, takes the fallback.
SpriteSequenceServices g_SpriteSequenceServices;

namespace {
// The table is read on each call, so an entry filled later takes effect from the next call on.
const SpriteSequenceServices& S() { return g_SpriteSequenceServices; }
} // namespace

CSequence* Sequence_LoadFromChunk(const uint8_t* base, uint64_t imageSize, uint64_t chunkEnd, uint64_t record)
{
    return S().loadFromChunk != nullptr ? S().loadFromChunk(base, imageSize, chunkEnd, record) : nullptr;
}

// Zeroes the origin before asking the table, so x and y hold 0, 0 without a sequence or an entry.
// Neither pointer may be null.
void Sequence_Origin(const CSequence* sequence, float* x, float* y)
{
    *x = *y = 0.0f;
    if (sequence != nullptr && S().origin != nullptr) S().origin(sequence, x, y);
}

CScriptObject* Sequence_Object(CSequence* sequence)
{
    return sequence != nullptr && S().object != nullptr ? S().object(sequence) : nullptr;
}

// Speed 30 and type 0 are written first and stay unless both a sequence and an entry exist.
void Sequence_Playback(const CSequence* sequence, float* speed, int32_t* speedType)
{
    *speed = 30.0f;
    *speedType = 0;
    if (sequence != nullptr && S().playback != nullptr) S().playback(sequence, speed, speedType);
}

void Sequence_SetPlayback(CSequence* sequence, float speed, int32_t speedType)
{
    if (sequence != nullptr && S().setPlayback != nullptr) S().setPlayback(sequence, speed, speedType);
}

bool Sequence_MessageKeyframes(const CSequence* sequence, std::vector<SequenceKeyframeInfo>* out)
{
    // The tests short-circuit: with no sequence or no entry the result is false and *out keeps
    // whatever the caller had in it.
    return sequence != nullptr && S().messageKeyframes != nullptr && S().messageKeyframes(sequence, out);
}

bool Sequence_FrameKeyframes(const CSequence* sequence, std::vector<SequenceKeyframeInfo>* out)
{
    return sequence != nullptr && S().frameKeyframes != nullptr && S().frameKeyframes(sequence, out);
}

CSequence* Sequence_MakeForDefinition(const CSprite* sprite, const SequenceMessageEntry* messages,
                                      int32_t messageCount, const SequenceFrameInfoEntry* frames,
                                      int32_t frameInfoCount)
{
    return S().makeForDefinition != nullptr
               ? S().makeForDefinition(sprite, messages, messageCount, frames, frameInfoCount)
               : nullptr;
}

void Sequence_WrapSpriteHead(const CSequence* sequence, float* head, float* direction)
{
    // Without an entry the head and direction stay as passed, so a head past the end is neither
    // clamped nor wrapped.
    if (sequence != nullptr && S().wrapHead != nullptr) S().wrapHead(sequence, head, direction);
}

bool Sequence_SpriteFrameAt(const CSequence* sequence, float head, float* imageIndex)
{
    // *imageIndex is not written when one of the first two tests fails, so callers must look at
    // the result first.
    return sequence != nullptr && S().frameAt != nullptr && S().frameAt(sequence, head, imageIndex);
}

void Sprite_CollectMessageEvents(const CSequence* sequence, int32_t elementId, double frameRate, float speedScale,
                                 float direction, float from, float to)
{
    if (sequence != nullptr && S().collectMessages != nullptr)
        S().collectMessages(sequence, elementId, frameRate, speedScale, direction, from, to);
}
