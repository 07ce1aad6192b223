// The SEQN chunk and the sequence records inside it (sprites embed the same
// record). Nothing in a record carries its own length, so it is read word by
// word through a cursor confined to the chunk; any count is bounded by the
// bytes left, the track tree's depth is capped, and a link chain that comes
// back on itself refuses the file.
#include "animation/SequenceChunk.h"

#include <cstring>

#include "animation/AnimCurve.h"
#include "animation/RecordCursor.h"
#include "animation/Sequence.h"
#include "gamedata/Loader.h"
#include "vm/GCHooks.h"

namespace {

// Sub-tracks nest at most this deep (each level is a recursive read).
constexpr int32_t kMaxTrackDepth = 64;

// Bytes a keyframe header needs at least (frame, length, stretch, word, count).
constexpr uint32_t kKeyframeHeader = 20;

// The track type of a model name (compared from its third character), 0 none.
int32_t TypeFromModelName(const char* model)
{
    // The comparison starts at model + 2, so a shorter name has to be turned away first. The two
    // leading characters are not checked: whatever they are, a remainder of "GraphicTrack" gives
    // type 1.
    if (model == nullptr || strnlen(model, 2) < 2) return 0;
    static const int32_t kOrder[] = {3, 1, 14, 18, 4, 13, 7, 2, 17, 11, 8, 9, 10, 6, 5, 19};
    for (int32_t type : kOrder)
        if (strcmp(model + 2, SequenceTrack_ModelName(type)) == 0) return type;
    return 0;
}

// Message (type 15) or moment (type 16) keyframes into a store.
void ReadEventKeyframes(RecordCursor& cur, CSequence* seq, CSequenceKeyframeStore* store, int32_t type)
{
    const int32_t count = cur.Count(kKeyframeHeader);
    for (int32_t i = 0; i < count && !cur.failed; ++i) {
        float frame = cur.F32();
        cur.F32(); // length: events have none
        const bool stretch = cur.I32() != 0;
        cur.U32();
        // A frame just short of the end counts as the end: with length 60, frame 59.9999 becomes
        // 60. This needs seq->length, which Sequence_ReadRecord has read by then.
        if (frame > seq->length - 0.0002f && frame < seq->length) frame = seq->length;
        auto* kf = new CSequenceKeyframe();
        const int32_t channels = cur.Count(8);
        for (int32_t c = 0; c < channels && !cur.failed; ++c) {
            const int32_t channel = cur.I32();
            auto* data = new CSequenceKeyframeData(type);
            data->channel = channel;
            if (type == SEQDATA_MESSAGE) {
                const int32_t n = cur.Count(4);
                for (int32_t e = 0; e < n && !cur.failed; ++e) {
                    const char* t = cur.Text();
                    // The payload gets its own copy of the text. A null text still takes an entry,
                    // so the messages after it keep their positions.
                    data->events.push_back(t != nullptr ? strdup(t) : nullptr);
                }
            } else {
                const int32_t n = cur.I32();
                // A moment has one name or none. With any other count the cursor is failed and no
                // name is read, since n is then not 1.
                if (n < 0 || n > 1) cur.Fail("moment with more than one name");
                if (n == 1) data->SetText(cur.Text());
            }
            kf->SetChannel(channel, data);
        }
        // AddKeyframe refuses a frame that is already taken and the result is not looked at, so
        // the first keyframe read wins. The snap above can cause this: with length 60, frames
        // 59.9999 and 60 both ask for 60.
        store->AddKeyframe(frame, 0.0f, stretch, kf);
    }
}

// Reads the fields that d->dataType calls for, in file order. A wrong number of words here would
// shift whatever is read after it, because the record has no lengths to realign by.
void ReadPayload(RecordCursor& cur, CSequenceKeyframeData* d)
{
    switch (d->dataType) {
    case SEQTRACK_GRAPHIC:
    case SEQTRACK_SEQUENCE:
    case SEQTRACK_SPRITE_FRAMES:
    case SEQTRACK_INSTANCE:
    case SEQTRACK_PARTICLE:
        d->ints[0] = cur.I32();
        break;
    case SEQTRACK_AUDIO:
        d->ints[0] = cur.I32();
        d->ints[1] = cur.I32();
        d->ints[2] = cur.I32();
        break;
    case SEQTRACK_REAL:
    case SEQTRACK_COLOUR:
    case SEQTRACK_AUDIO_EFFECT: {
        if (d->dataType == SEQTRACK_COLOUR) d->colour = cur.U32();
        else d->value = cur.F32();
        const bool embedded = cur.I32() != 0;
        // The asset index is present in the record whether or not an embedded curve follows, so it
        // is read before the flag is acted on.
        d->curveIndex = cur.I32();
        if (embedded) {
            d->hasEmbeddedCurve = true;
            d->SetCurve(AnimCurve_ReadEmbedded(cur, false));
        }
        break;
    }
    case SEQTRACK_BOOL:
        // Only the low byte decides: 0x01 reads as true, 0x100 as false.
        d->boolValue = (cur.U32() & 0xFF) != 0;
        break;
    case SEQTRACK_STRING:
        d->SetText(cur.Text());
        break;
    case SEQTRACK_TEXT: {
        d->SetText(cur.Text());
        d->wrap = cur.I32() == 1;
        // The file order differs from the slot order: the alignment word comes before the font,
        // wrap mode and origin. Its low 16 bits are kept whole in ints[3], and DrawText hands them
        // on like that.
        d->ints[3] = cur.I32() & 0xFFFF; // alignment word
        d->ints[0] = cur.I32();          // fontIndex
        d->ints[1] = cur.I32();          // wrapMode
        d->ints[2] = cur.I32();          // origin
        break;
    }
    default:
        break;
    }
}

void ReadTrackKeyframes(RecordCursor& cur, CSequenceTrack* track)
{
    cur.Align4();
    // Checked before the store is looked up, because KeyframeStoreInUse would end a looping chain
    // at some track and the keyframes would land in that one's store.
    if (track->LinkChainLoops()) {
        cur.Fail("track link chain comes back on itself");
        return;
    }
    // For a linked track this is the store at the end of its link chain, so the keyframes read
    // below are added to the linked track's store and not to this track's own.
    CSequenceKeyframeStore* store = track->KeyframeStoreInUse();
    // The interpolation word exists in the file for these three types only; reading it for another
    // type would take the keyframe count instead.
    if (track->type == SEQTRACK_REAL || track->type == SEQTRACK_COLOUR || track->type == SEQTRACK_AUDIO_EFFECT)
        track->interpolation = cur.I32();
    int32_t count = cur.I32();
    if (count <= 0) return;
    // Dividing the bytes left avoids multiplying an unchecked count: 100 bytes left allow 5
    // keyframes of 20 bytes. A count of zero or less was accepted above as no keyframes.
    if (uint64_t(count) > cur.Remaining() / kKeyframeHeader) {
        cur.Fail("keyframe count larger than its chunk");
        return;
    }
    for (int32_t i = 0; i < count && !cur.failed; ++i) {
        const float frame = cur.F32();
        const float length = cur.F32();
        const bool stretch = cur.I32() != 0;
        cur.U32();
        auto* kf = new CSequenceKeyframe();
        const int32_t channels = cur.Count(8);
        for (int32_t c = 0; c < channels && !cur.failed; ++c) {
            const int32_t channel = cur.I32();
            auto* data = new CSequenceKeyframeData(track->type);
            data->channel = channel;
            ReadPayload(cur, data);
            kf->SetChannel(channel, data);
        }
        // Without a store the keyframe has still been read in full, which keeps the cursor in
        // step. A frame already in the store is refused, so the earlier keyframe stays.
        if (store != nullptr) store->AddKeyframe(frame, length, stretch, kf);
    }
}

CSequenceTrack* ReadTrack(RecordCursor& cur, int32_t depth)
{
    // Top-level tracks start at depth 0, so depths 0 to 64 are read and 65 fails the record.
    if (depth > kMaxTrackDepth) {
        cur.Fail("tracks nested too deep");
        return nullptr;
    }
    const char* model = cur.Text();
    if (cur.failed) return nullptr;
    const int32_t type = TypeFromModelName(model);
    if (type == 0) {
        cur.Fail("unknown track model name");
        return nullptr;
    }
    auto* track = new CSequenceTrack(type);
    track->SetName(cur.Text());
    track->subType = cur.I32();
    track->traits = cur.I32();
    track->latched = cur.I32() != 0;
    const int32_t attributes = cur.Count(4);
    const int32_t resources = cur.Count(4);
    // The three counts stand together ahead of their lists, so all are read before the first
    // attribute.
    const int32_t subTracks = cur.Count(32);
    for (int32_t i = 0; i < attributes && !cur.failed; ++i) {
        const int32_t kind = cur.I32();
        // Only kind 0 has a second word, the id of the linked track. Kinds 1 and 2 are bare flags,
        // which drawing takes as invisible and disabled; for other kinds just the kind word is
        // consumed.
        if (kind == 0) track->SetAttribute(0, cur.I32());
        else if (kind == 1 || kind == 2) track->SetAttribute(kind, 0);
    }
    for (int32_t i = 0; i < resources && !cur.failed; ++i) {
        const char* kind = cur.Text();
        if (kind == nullptr || strcmp(kind, "QVAnimCurve") != 0) continue;
        if (CAnimCurve* c = AnimCurve_ReadEmbedded(cur, true)) {
            track->ownedCurves.push_back(c);
            // The pointer went into a plain vector, so the collector has to be told of the new
            // child separately.
            GC_WriteBarrier(track, c);
        }
    }
    // Each sub-track goes in at the head, so the list runs against file order: A, B, C in the file
    // are walked as C, B, A.
    for (int32_t i = 0; i < subTracks && !cur.failed; ++i)
        if (CSequenceTrack* sub = ReadTrack(cur, depth + 1)) track->AddSubTrackAtHead(sub);
    // The keyframes follow the whole sub-track tree in the record, so they can only be read once
    // the recursion has returned.
    if (!cur.failed && SequenceTrack_HasKeyframes(type)) ReadTrackKeyframes(cur, track);
    return track;
}

} // namespace

// Fills `seq` in file order: header, message events, tracks, hooks, moments. On failure the fields
// read so far stay in `seq`; the cursor keeps the reason for the caller.
bool Sequence_ReadRecord(CSequence* seq, RecordCursor& cur)
{
    if (seq == nullptr) return false;
    seq->SetName(cur.Text());
    seq->loopmode = cur.I32();
    seq->playbackSpeed = cur.F32();
    seq->playbackSpeedType = cur.I32();
    seq->length = cur.F32();
    seq->xorigin = float(cur.I32());
    seq->yorigin = float(cur.I32());
    seq->volume = cur.F32();
    seq->width = cur.F32();
    seq->height = cur.F32();
    ReadEventKeyframes(cur, seq, seq->messageEventKeyframes, SEQDATA_MESSAGE);
    const int32_t tracks = cur.Count(32);
    for (int32_t i = 0; i < tracks && !cur.failed; ++i)
        if (CSequenceTrack* t = ReadTrack(cur, 0)) seq->AddTrackAtHead(t);
    seq->namedHookCount = 0;
    const int32_t hooks = cur.Count(8);
    for (int32_t i = 0; i < hooks && !cur.failed; ++i) {
        const int32_t index = cur.I32();
        const char* fn = cur.Text();
        if (fn == nullptr || fn[0] == 0) continue;
        ++seq->namedHookCount;
        // A hook with a name is counted even if its index lies outside 0 to 6, but only indices in
        // that range are kept. The pointer is stored without a copy, so the text must stay loaded
        // until the names are bound.
        if (index >= 0 && index <= 6) seq->hookNames.emplace_back(index, fn);
    }
    ReadEventKeyframes(cur, seq, seq->momentKeyframes, SEQDATA_MOMENT);
    return !cur.failed;
}

bool SEQN_Load(const ChunkView& body)
{
    // The old table goes first, so a failed load does not bring it back: the sequences read before
    // the error, and the broken one, stay in the new table.
    Sequence_FreeAll();
    uint32_t n = 0;
    if (!body.List(4, 4, &n)) {
        Loader_ChunkError(body.Chunk(), "sequence count larger than the chunk");
        return false;
    }
    g_Sequences.assign(n, nullptr);
    const GameChunk& chunk = body.Chunk();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t offset = 0;
        // The offsets start at byte 8, four bytes each, so sequence 2 has its offset at byte 16.
        // An offset of zero leaves a null slot, and the later sequences keep their indices.
        body.U32(8 + 4 * uint64_t(i), &offset);
        if (offset == 0) continue;
        auto* seq = new CSequence();
        g_Sequences[i] = seq;
        seq->index = int32_t(i);
        seq->loadedFromGameData = true;
        ++g_SequenceCount;
        // Table slot and root come before the read, so the sequence is held while its record
        // creates further collector-owned objects.
        GCRoots_Add(seq);
        // The end of the chunk is summed in 64 bits, so a large start plus length cannot wrap
        // round and shrink the limit.
        RecordCursor cur(body.Data(), chunk.body, uint64_t(chunk.body) + chunk.length, offset);
        if (!Sequence_ReadRecord(seq, cur)) {
            Loader_ChunkError(chunk, "sequence %u: %s", i, cur.error != nullptr ? cur.error : "broken record");
            return false;
        }
    }
    return true;
}
