// Sprites' own sequences as the sprite code reaches them: the record reader
// for a sprite's embedded sequence, the readers of sprite_get_info, the
// sequence of a sprite defined at run time, and the head, frame and message
// services of sprite layer elements. The runner installs them into the
// sprite code's service table at start-up.
#include "animation/SpriteSequence.h"

#include <cmath>
#include <cstring>

#include "animation/RecordCursor.h"
#include "animation/Sequence.h"
#include "animation/SequenceChunk.h"
#include "animation/SequencePlayback.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"

namespace {

CSequence* LoadFromChunk(const uint8_t* base, uint64_t imageSize, uint64_t chunkEnd, uint64_t record)
{
    if (base == nullptr) return nullptr;
    // The record may run to the end of the chunk that holds it, no further.
    RecordCursor cur(base, imageSize, record, chunkEnd, record);
    if (cur.failed) return nullptr;
    auto* seq = new CSequence();
    // Not an asset: no slot of the sequence table is its own.
    seq->index = -1;
    // A broken record makes no sequence; the half-read one is unreachable
    // and goes with the next collection.
    if (!Sequence_ReadRecord(seq, cur)) return nullptr;
    return seq;
}

void Origin(const CSequence* s, float* x, float* y)
{
    *x = s->xorigin;
    *y = s->yorigin;
}

CScriptObject* Object(CSequence* s) { return s; }

void Playback(const CSequence* s, float* speed, int32_t* type)
{
    *speed = s->playbackSpeed;
    *type = s->playbackSpeedType;
}

void SetPlayback(CSequence* s, float speed, int32_t type)
{
    s->playbackSpeed = speed;
    s->playbackSpeedType = type;
    s->MarkChanged();
}

SequenceKeyframeInfo Info(const CSequenceKeyframe* k)
{
    SequenceKeyframeInfo info{k->frame, k->length, !k->channels.empty(), {}, -1};
    if (const CSequenceKeyframeData* d = k->FirstData()) {
        for (const char* t : d->events) info.texts.emplace_back(t != nullptr ? t : "");
        if (d->dataType == SEQTRACK_SPRITE_FRAMES) info.imageIndex = d->ints[0];
    }
    return info;
}

bool MessageKeyframes(const CSequence* s, std::vector<SequenceKeyframeInfo>* out)
{
    out->clear();
    if (s->messageEventKeyframes == nullptr) return false;
    for (const CSequenceKeyframe* k : s->messageEventKeyframes->keyframes)
        if (k != nullptr) out->push_back(Info(k));
    return true;
}

bool FrameKeyframes(const CSequence* s, std::vector<SequenceKeyframeInfo>* out)
{
    out->clear();
    if (s->tracks == nullptr) return false;
    if (const CSequenceKeyframeStore* store = s->tracks->KeyframeStoreInUse())
        for (const CSequenceKeyframe* k : store->keyframes)
            if (k != nullptr) out->push_back(Info(k));
    return true;
}

CSequenceKeyframe* FrameKeyframe(int32_t image)
{
    auto* data = new CSequenceKeyframeData(SEQTRACK_SPRITE_FRAMES);
    data->channel = 0;
    data->ints[0] = image;
    auto* k = new CSequenceKeyframe();
    k->SetChannel(0, data);
    return k;
}

CSequence* MakeForDefinition(const CSprite* sprite, const SequenceMessageEntry* messages, int32_t messageCount,
                             const SequenceFrameInfoEntry* frames, int32_t frameInfoCount)
{
    if (sprite == nullptr) return nullptr;
    auto* seq = new CSequence();
    seq->index = -1;
    seq->loopmode = 1;
    seq->playbackSpeed = sprite->playbackSpeed;
    seq->playbackSpeedType = sprite->playbackSpeedType;
    seq->length = float(sprite->frameCount);
    seq->xorigin = float(sprite->originX);
    seq->yorigin = float(sprite->originY);
    seq->width = float(sprite->width);
    seq->height = float(sprite->height);
    // Runs of consecutive entries on one frame share a keyframe; the store
    // refuses a later run on a frame it already holds.
    for (int32_t i = 0; i < messageCount;) {
        const double frame = messages[i].frame;
        auto* data = new CSequenceKeyframeData(SEQDATA_MESSAGE);
        data->channel = std::isfinite(frame) ? int32_t(std::fmax(std::fmin(frame, 2147483647.0), -2147483648.0)) : 0;
        int32_t j = i;
        for (; j < messageCount && messages[j].frame == frame; ++j)
            data->events.push_back(messages[j].text != nullptr ? strdup(messages[j].text) : nullptr);
        if (j == i) ++j; // a NaN frame equals nothing, itself included
        auto* k = new CSequenceKeyframe();
        k->SetChannel(0, data);
        seq->messageEventKeyframes->AddKeyframe(float(frame), 0, false, k);
        i = j;
    }
    auto* track = new CSequenceTrack(SEQTRACK_SPRITE_FRAMES);
    if (CSequenceKeyframeStore* store = track->KeyframeStoreInUse()) {
        if (frameInfoCount > 0) {
            for (int32_t i = 0; i < frameInfoCount; ++i)
                store->AddKeyframe(float(frames[i].frame), float(frames[i].duration), false,
                                   FrameKeyframe(frames[i].imageIndex));
        } else {
            for (int32_t i = 0; i < sprite->frameCount; ++i) store->AddKeyframe(float(i), 1, false, FrameKeyframe(i));
        }
    }
    seq->AddTrackAtHead(track);
    return seq;
}

void WrapHead(const CSequence* s, float* head, float* direction)
{
    bool end = false, wrapped = false;
    Sequence_WrapHeadPosition(s, head, direction, &end, &wrapped);
}

bool FrameAt(const CSequence* s, float head, float* imageIndex)
{
    const CSequenceTrack* first = s->tracks;
    if (first == nullptr || first->type != SEQTRACK_SPRITE_FRAMES) return false;
    const CSequenceKeyframeStore* store = first->KeyframeStoreInUse();
    if (store == nullptr || store->keyframes.empty()) return false;
    const CSequenceKeyframe* k = store->FindKeyframeAt(head, s->length);
    const CSequenceKeyframeData* d = k != nullptr ? k->FirstData() : nullptr;
    *imageIndex = d != nullptr ? float(d->ints[0]) : -1.0f;
    return true;
}

} // namespace

void Sequence_InstallSpriteServices()
{
    SpriteSequenceServices& s = g_SpriteSequenceServices;
    s.loadFromChunk = LoadFromChunk;
    s.origin = Origin;
    s.object = Object;
    s.playback = Playback;
    s.setPlayback = SetPlayback;
    s.messageKeyframes = MessageKeyframes;
    s.frameKeyframes = FrameKeyframes;
    s.makeForDefinition = MakeForDefinition;
    s.wrapHead = WrapHead;
    s.frameAt = FrameAt;
    s.collectMessages = Sequence_CollectSpriteMessages;
}
