/*
 * Implements the object tree behind sequences: a sequence owns lists of tracks, a track has a
 * keyframe store, a store holds keyframes sorted by frame, and a keyframe maps channels to payload
 * data. Playback asks the store which keyframes a position or a step touches, including steps that
 * wrap or bounce. Tracks are found by id and sequences by slot through global tables of plain
 * pointers, so objects must leave them before they die. Mark passes referenced objects on to the
 * collector, and change stamps are pulled up from payloads to stores.
 */
#include "animation/Sequence.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "animation/AnimCurve.h"
#include "animation/SequenceProps.h"
#include "vm/GCHooks.h"

// The next id to hand out; the track constructor takes it and then increments it.
int32_t g_SequenceTrackIdCounter = 0;
// Attribute links store an id and are resolved here, so an entry must not outlive its track.
std::unordered_map<int32_t, CSequenceTrack*> g_SequenceTrackMap;
// The position is the sequence's index. Removal leaves a null hole, so the other indices stay
// valid.
std::vector<CSequence*> g_Sequences;
// Counts occupied slots, so it can be smaller than the size of the vector.
int32_t g_SequenceCount = 0;

namespace {

struct TypeRow {
    int32_t type;
    const char* model;
};
// This table also defines which types are valid: 12, 15 and 16 have no row and are therefore
// rejected.
const TypeRow kTypes[] = {
    {1, "GraphicTrack"},     {2, "AudioTrack"},       {3, "RealTrack"},        {4, "ColourTrack"},
    {5, "BoolTrack"},        {6, "StringTrack"},      {7, "SequenceTrack"},    {8, "ClipMaskTrack"},
    {9, "ClipMask_Mask"},    {10, "ClipMask_Subject"}, {11, "GroupTrack"},     {13, "SpriteFramesTrack"},
    {14, "InstanceTrack"},   {17, "TextTrack"},       {18, "ParticleTrack"},   {19, "AudioEffectTrack"},
};

char* CopyText(const char* t) { return t != nullptr ? strdup(t) : nullptr; }

} // namespace

const char* SequenceTrack_ModelName(int32_t type)
{
    for (const TypeRow& r : kTypes)
        if (r.type == type) return r.model;
    return nullptr;
}

bool SequenceTrack_IsValidType(int32_t type) { return SequenceTrack_ModelName(type) != nullptr; }

// Types 8 to 11 are valid but carry no keyframes of their own. Type 7 and type 13 give true, 12
// gives false because it has no row.
bool SequenceTrack_HasKeyframes(int32_t type) { return SequenceTrack_IsValidType(type) && (type < 8 || type > 11); }

// ---------------------------------------------------------------------------
// Payloads and keyframes

CSequenceKeyframeData::CSequenceKeyframeData(int32_t type) : dataType(type)
{
    objectKind = OBJECT_KIND_KEYFRAME_DATA;
    switch (type) {
    case SEQTRACK_SPRITE_FRAMES: ints[0] = 0; break;
    case SEQTRACK_AUDIO: ints[0] = -1; ints[1] = -1; ints[2] = 0; break;
    case SEQTRACK_TEXT: ints[0] = -1; break; // fontIndex
    default: break;
    }
    SequenceProps_InitKeyframeData(this);
}

CSequenceKeyframeData::~CSequenceKeyframeData()
{
    // The text comes from strdup, so it is released with free rather than delete; the entries of
    // `events` must be malloc memory as well.
    free(text);
    for (char* e : events) free(e);
}

bool CSequenceKeyframeData::Mark(uint32_t* liveBits, int32_t bitCount)
{
    // When the base class returns false, the references below are not passed on.
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    if (curve != nullptr) GC_Remember(curve, false);
    // Curves and sequences named by index have no pointer here, so they are looked up in their
    // tables at each marking.
    if (CAnimCurve* c = curveIndex >= 0 ? AnimCurve_Get(curveIndex) : nullptr) GC_Remember(c, false);
    if (dataType == SEQTRACK_SEQUENCE)
        if (CSequence* s = Sequence_Get(ints[0])) GC_Remember(s, false);
    return true;
}

void CSequenceKeyframeData::UpdateChangeStamp()
{
    // Children are compared with the stamp as it was on entry, not with the one being raised. With
    // entry 5 and curves stamped 9 and 7, both are tested against 5 and std::max leaves 9.
    const int32_t entry = changeStamp;
    if (curve != nullptr && curve->HasChangedSince(entry)) changeStamp = std::max(changeStamp, curve->changeStamp);
    if (CAnimCurve* c = curveIndex >= 0 ? AnimCurve_Get(curveIndex) : nullptr)
        if (c->HasChangedSince(entry)) changeStamp = std::max(changeStamp, c->changeStamp);
}

void CSequenceKeyframeData::SetText(const char* t)
{
    // Null clears the text. The old text goes first, so `t` must not point into it.
    free(text);
    text = CopyText(t);
}

void CSequenceKeyframeData::SetCurve(CAnimCurve* c)
{
    Sequence_Store<CAnimCurve>(this, curve, c);
}

CSequenceKeyframe::CSequenceKeyframe()
{
    objectKind = OBJECT_KIND_KEYFRAME;
    SequenceProps_InitKeyframe(this);
}

bool CSequenceKeyframe::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    for (auto& [ch, d] : channels)
        if (d != nullptr) GC_Remember(d, false);
    return true;
}

void CSequenceKeyframe::UpdateChangeStamp()
{
    const int32_t entry = changeStamp;
    for (auto& [ch, d] : channels)
        if (d != nullptr && d->HasChangedSince(entry)) changeStamp = std::max(changeStamp, d->changeStamp);
}

// Keeps at most one payload per channel: an existing channel has its payload replaced in place, a
// new one goes to the end. The list is therefore in order of first insertion, not of channel
// number.
void CSequenceKeyframe::SetChannel(int32_t channel, CSequenceKeyframeData* data)
{
    GC_WriteBarrier(this, data);
    for (auto& entry : channels) {
        if (entry.first == channel) {
            entry.second = data;
            return;
        }
    }
    channels.emplace_back(channel, data);
}

std::vector<CSequenceKeyframeData*> CSequenceKeyframe::ChannelsInOrder() const
{
    // Sorts a copy, because FirstData depends on the stored order. If channel 2 was set before
    // channel 0, this returns the payloads of 0 then 2, while FirstData still returns that of 2.
    auto sorted = channels;
    std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<CSequenceKeyframeData*> out;
    for (auto& e : sorted) out.push_back(e.second);
    return out;
}

CSequenceKeyframeData* CSequenceKeyframe::FirstData() const { return channels.empty() ? nullptr : channels[0].second; }

// ---------------------------------------------------------------------------
// Stores

CSequenceKeyframeStore::CSequenceKeyframeStore(int32_t type) : dataType(type)
{
    objectKind = OBJECT_KIND_KEYFRAME_STORE;
    SequenceProps_InitStore(this);
}

bool CSequenceKeyframeStore::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    for (CSequenceKeyframe* k : keyframes)
        if (k != nullptr) GC_Remember(k, false);
    return true;
}

void CSequenceKeyframeStore::UpdateChangeStamp()
{
    const int32_t entry = changeStamp;
    for (CSequenceKeyframe* k : keyframes)
        if (k != nullptr && k->HasChangedSince(entry)) changeStamp = std::max(changeStamp, k->changeStamp);
}

// Keeps the list ascending with no two keyframes on one frame, which the binary search relies on.
// With frames 0, 10 and 20, adding 15 inserts at position 2; adding 10 returns false and leaves
// the passed keyframe unchanged.
bool CSequenceKeyframeStore::AddKeyframe(float frame, float length, bool stretch, CSequenceKeyframe* keyframe)
{
    if (keyframe == nullptr) return false;
    size_t at = 0;
    for (; at < keyframes.size(); ++at) {
        if (keyframes[at]->frame == frame) return false;
        if (keyframes[at]->frame > frame) break;
    }
    keyframe->frame = frame;
    keyframe->length = length;
    keyframe->stretch = stretch;
    keyframes.insert(keyframes.begin() + std::ptrdiff_t(at), keyframe);
    GC_WriteBarrier(this, keyframe);
    keyframe->MarkChanged();
    MarkChanged();
    return true;
}

// Takes the list in the order given, without sorting or checking it. Callers must pass non-null
// keyframes in ascending frame order, since the searches below assume both.
void CSequenceKeyframeStore::SetKeyframes(std::vector<CSequenceKeyframe*> list)
{
    keyframes = std::move(list);
    for (CSequenceKeyframe* k : keyframes) GC_WriteBarrier(this, k);
    MarkChanged();
}

namespace {

// The end of a keyframe's coverage: a stretched keyframe reaches the next
// keyframe, the last stretched one reaches infinity.
float CoverageEnd(const std::vector<CSequenceKeyframe*>& k, size_t i)
{
    if (k[i]->stretch) return i + 1 < k.size() ? k[i + 1]->frame : std::numeric_limits<float>::infinity();
    return k[i]->frame + k[i]->length;
}

// Index of the last keyframe whose frame is at most x (inclusive) or below x,
// -1 when none.
int32_t LastAtOrBefore(const std::vector<CSequenceKeyframe*>& k, float x, bool inclusive)
{
    // Everything before `lo` passes the test and everything from `hi` on fails it, so the answer
    // is the entry just before the meeting point. For frames 0, 10 and 20 and x = 10, the
    // inclusive search gives 1 and the other gives 0.
    size_t lo = 0, hi = k.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (inclusive ? k[mid]->frame <= x : k[mid]->frame < x) lo = mid + 1;
        else hi = mid;
    }
    return int32_t(lo) - 1;
}

} // namespace

// A keyframe covers its start but not its end: frame 10 with length 5 answers for 14.9 but not for
// 15. Positions before the first keyframe or in a gap give -1.
int32_t CSequenceKeyframeStore::FindKeyframeIndex(float frame, float end) const
{
    if (keyframes.empty()) return -1;
    const int32_t i = LastAtOrBefore(keyframes, frame, true);
    if (i >= 0 && frame < CoverageEnd(keyframes, size_t(i))) return i;
    const CSequenceKeyframe* last = keyframes.back();
    // Without this the very end would belong to nobody: a last keyframe at 50 with length 10 does
    // not cover 60, yet it is returned when `end` is 60.
    if (frame == end && last->frame + last->length == end) return int32_t(keyframes.size()) - 1;
    return -1;
}

CSequenceKeyframe* CSequenceKeyframeStore::FindKeyframeAt(float frame, float end) const
{
    const int32_t i = FindKeyframeIndex(frame, end);
    return i >= 0 ? keyframes[size_t(i)] : nullptr;
}

// For a stretched keyframe the stored length is ignored: one at 10 followed by one at 25 gives 15,
// and a last one at 50 with `end` 60 gives 10. A bad index gives 0.
float CSequenceKeyframeStore::GetKeyframeLength(int32_t index, float end) const
{
    if (index < 0 || index >= GetCount()) return 0.0f;
    const CSequenceKeyframe* k = keyframes[size_t(index)];
    if (!k->stretch) return k->length;
    const float until = size_t(index) + 1 < keyframes.size() ? keyframes[size_t(index) + 1]->frame : end;
    return until - k->frame;
}

bool CSequenceKeyframeStore::FindKeyframeRange(float from, float to, int32_t* first, int32_t* last, float direction,
                                               bool inclusive, float end) const
{
    if (keyframes.empty()) return false;
    const float lo = std::min(from, to), hi = std::max(from, to);
    // The side the step starts from is included and the side it reaches is not, so adjoining steps
    // do not both take a keyframe on their shared border. Playing 0 to 5 and then 5 to 10, a
    // keyframe starting at 5 falls only in the second step. `inclusive` adds the far side just at
    // the sequence's limit, `end` or 0.
    bool loIncl, hiIncl;
    if (direction > 0) {
        loIncl = true;
        hiIncl = inclusive && hi == end;
    } else {
        hiIncl = true;
        loIncl = inclusive && lo == 0.0f;
    }
    const float firstFrame = keyframes.front()->frame;
    if (hiIncl ? firstFrame > hi : firstFrame >= hi) return false;
    const CSequenceKeyframe* back = keyframes.back();
    // A stretched last keyframe reaches infinity, so the range cannot lie beyond it.
    if (!back->stretch) {
        const float e = back->frame + back->length;
        if (e < lo || (e == lo && !loIncl)) return false;
    }
    // Starts at the keyframe at or before `lo` and moves on if its coverage is already over. With
    // keyframes at 0 and 10, each of length 2, the forward range 5 to 12 starts at 0, finds it
    // ended at 2 and moves to 1.
    int32_t f = std::max(0, LastAtOrBefore(keyframes, lo, true));
    const float fe = CoverageEnd(keyframes, size_t(f));
    if (fe < lo || (fe == lo && !loIncl)) ++f;
    const int32_t l = LastAtOrBefore(keyframes, hi, hiIncl);
    // The range lies in a gap: with the same keyframes, 3 to 9 gives f = 1 and l = 0.
    if (l < f) return false;
    // A backward range returns its indices swapped, so `first` is the one met first in play order
    // and may exceed `last`.
    if (from <= to) {
        *first = f;
        *last = l;
    } else {
        *first = l;
        *last = f;
    }
    return true;
}

// Splits one playback step into at most two plain ranges: slot 0 is the part before a wrap or
// bounce, or the whole step when there is none, and slot 1 is the part after it. A slot that
// touches no keyframe stays at -1, so callers must check each slot even when the result is true.
bool CSequenceKeyframeStore::FindKeyframeRangeLooped(int32_t loopMode, float stepTime, float length, float from,
                                                     float to, float direction, int32_t first[2], int32_t last[2],
                                                     bool inclusive, bool wrapped) const
{
    first[0] = last[0] = first[1] = last[1] = -1;
    auto run = [&](int i, float a, float b, float dir, bool incl, float end) {
        int32_t f = -1, l = -1;
        if (FindKeyframeRange(a, b, &f, &l, dir, incl, end)) {
            first[i] = f;
            last[i] = l;
        }
    };
    switch (loopMode) {
    case 0:
        run(0, from, to, direction, inclusive, length);
        break;
    case 1:
        if (direction > 0) {
            // The positions alone can reveal a wrap: moving forward from 55 to 5 with length 60
            // becomes 55 to 60 and then 0 to 5. `wrapped` covers steps that went round and still
            // ended ahead of their start.
            if (!wrapped && from <= to) {
                run(0, from, to, direction, inclusive, length);
            } else {
                // An inclusive step that reached the end already took in the keyframes there, so
                // starting on the end must not report them again.
                if (!(inclusive && from == length)) run(0, from, length, direction, inclusive, length);
                run(1, 0.0f, to, direction, inclusive, length);
            }
        } else {
            if (!wrapped && to <= from) {
                run(0, from, to, direction, inclusive, length);
            } else {
                if (!(inclusive && from == 0.0f)) run(0, from, 0.0f, direction, inclusive, length);
                run(1, length, to, direction, inclusive, length);
            }
        }
        break;
    // Here `direction` is the direction after any bounce, so the leg before the bounce runs with
    // it negated.
    case 2: {
        const float step = stepTime > 0 ? 1.0f / stepTime : 0.0f;
        if (direction > 0) {
            // A step that moved less than its full size must have turned round. With stepTime 1,
            // going from 0.4 to 0.6 covers just 0.2, so it ran down to 0 and back up, 0.4 + 0.6 =
            // 1. The factor 0.99 leaves room for rounding.
            const bool bounced = wrapped || from > to || step * 0.99f > to - from;
            if (!bounced) {
                run(0, from, to, direction, false, -1.0f);
            } else {
                // This leg excludes the turning point and the next one starts on it, so a keyframe
                // starting at 0 is not taken by both. The end of -1 matches no position in the
                // sequence.
                if (!(inclusive && from <= 0.0f)) run(0, from, 0.0f, -direction, false, -1.0f);
                run(1, 0.0f, to, direction, inclusive, length);
            }
        } else {
            // The same test mirrored: playing backward now, the step may have run up to `length`
            // and turned there.
            const bool bounced = wrapped || to > from || step * 0.99f > from - to;
            if (!bounced) {
                run(0, from, to, direction, false, -1.0f);
            } else {
                if (!(inclusive && length <= from)) run(0, from, length, -direction, false, -1.0f);
                run(1, length, to, direction, inclusive, length);
            }
        }
        break;
    }
    default:
        break;
    }
    return first[0] != -1 || first[1] != -1;
}

// ---------------------------------------------------------------------------
// Tracks

CSequenceTrack::CSequenceTrack(int32_t t) : id(g_SequenceTrackIdCounter++), type(t)
{
    objectKind = OBJECT_KIND_TRACK;
    // Registered at construction, so that links can find the track by id at once. LeaveTables
    // undoes this.
    g_SequenceTrackMap[id] = this;
    if (SequenceTrack_HasKeyframes(type)) Sequence_Store(this, keyframes, new CSequenceKeyframeStore(type));
    SequenceProps_InitTrack(this);
}

CSequenceTrack::~CSequenceTrack() { free(name); }

bool CSequenceTrack::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    for (CAnimCurve* c : ownedCurves)
        if (c != nullptr) GC_Remember(c, false);
    // Marking spreads upward to the parent as well as to children and the following sibling, so
    // reaching one track also reaches the tracks above it.
    if (parent != nullptr) GC_Remember(parent, false);
    for (CSequenceTrack* t = subTracks; t != nullptr; t = t->next) GC_Remember(t, false);
    if (next != nullptr) GC_Remember(next, false);
    if (keyframes != nullptr) GC_Remember(keyframes, false);
    // With a link, the store in use belongs to another track and is reached by id, so it is passed
    // on separately from this track's own.
    if (CSequenceKeyframeStore* s = KeyframeStoreInUse(); s != nullptr && s != keyframes) GC_Remember(s, false);
    if (CSequenceTrack* linked = GetLinkedTrack()) GC_Remember(linked, false);
    if (bus != nullptr) GC_Remember(bus, false);
    if (effect != nullptr) GC_Remember(effect, false);
    return true;
}

// Called from both Free and PreFree, so it may run twice. The map entry is erased only while it
// still points to this track, which makes a second pass over the map harmless.
void CSequenceTrack::LeaveTables()
{
    for (CAnimCurve* c : ownedCurves) AnimCurve_Remove(c);
    auto it = g_SequenceTrackMap.find(id);
    if (it != g_SequenceTrackMap.end() && it->second == this) g_SequenceTrackMap.erase(it);
}

void CSequenceTrack::Free(bool keepMap)
{
    LeaveTables();
    CSequenceBaseObject::Free(keepMap);
}

void CSequenceTrack::PreFree()
{
    // Both may die in the same collection: never read from here on.
    bus = effect = nullptr;
    LeaveTables();
    CScriptObject::PreFree();
}

void CSequenceTrack::SetName(const char* t)
{
    free(name);
    name = CopyText(t);
}

bool CSequenceTrack::HasAttribute(int32_t kind) const
{
    for (auto& a : attributes)
        if (a.first == kind) return true;
    return false;
}

// Replaces the value of an existing kind, so each kind appears once.
void CSequenceTrack::SetAttribute(int32_t kind, int32_t linkId)
{
    for (auto& a : attributes) {
        if (a.first == kind) {
            a.second = linkId;
            return;
        }
    }
    attributes.emplace_back(kind, linkId);
}

void CSequenceTrack::RemoveAttribute(int32_t kind)
{
    attributes.erase(std::remove_if(attributes.begin(), attributes.end(), [&](auto& a) { return a.first == kind; }),
                     attributes.end());
}

// Attribute kind 0 holds the id of the linked track. An id that is no longer in the map gives
// null, so a link to a departed track reads as no link.
CSequenceTrack* CSequenceTrack::GetLinkedTrack() const
{
    for (auto& a : attributes) {
        if (a.first != 0) continue;
        auto it = g_SequenceTrackMap.find(a.second);
        return it != g_SequenceTrackMap.end() ? it->second : nullptr;
    }
    return nullptr;
}

bool CSequenceTrack::LinkChainLoops() const
{
    const CSequenceTrack* t = this;
    size_t steps = 0;
    while ((t = t->GetLinkedTrack()) != nullptr) {
        // Comparing with `this` misses a loop further along, such as A to B to C to B. With three
        // registered tracks, a fourth step proves that some track was visited twice.
        if (t == this || ++steps > g_SequenceTrackMap.size()) return true;
    }
    return false;
}

// Follows the links to the end of the chain and returns that track's store: for A to B to C, all
// three use C's. The walk stops before returning to its start, and the step limit ends other
// loops. The result is null if the final track has no store.
CSequenceKeyframeStore* CSequenceTrack::KeyframeStoreInUse() const
{
    const CSequenceTrack* t = this;
    size_t steps = 0;
    for (;;) {
        const CSequenceTrack* n = t->GetLinkedTrack();
        if (n == nullptr || n == this || ++steps > g_SequenceTrackMap.size()) break;
        t = n;
    }
    return t->keyframes;
}

// The newest child comes first: adding A and then B leaves the order B, A. A caller that wants to
// keep a given order must add in reverse.
void CSequenceTrack::AddSubTrackAtHead(CSequenceTrack* t)
{
    t->prev = nullptr;
    if (subTracks == nullptr) {
        t->next = nullptr;
        lastSubTrack = t;
    } else {
        t->next = subTracks;
        subTracks->prev = t;
    }
    subTracks = t;
    t->parent = this;
    // Parent and child now point at each other, so the barrier is raised in both directions.
    GC_WriteBarrier(this, t);
    GC_WriteBarrier(t, this);
}

std::vector<CSequenceTrack*> CSequenceTrack::SubTracks() const
{
    std::vector<CSequenceTrack*> out;
    for (CSequenceTrack* t = subTracks; t != nullptr; t = t->next) out.push_back(t);
    return out;
}

// Returns false if `parent` is the candidate itself or lies below it, since adopting it would
// close a ring in the tree.
bool SequenceTrack_CanAdopt(const CSequenceTrack* parent, const CSequenceTrack* candidate)
{
    // The parent links alone are not enough: a track moved elsewhere leaves
    // its old parent's list pointing at it, so walk the candidate's subtree.
    std::vector<const CSequenceTrack*> todo{candidate};
    std::unordered_map<const CSequenceTrack*, bool> seen;
    while (!todo.empty()) {
        const CSequenceTrack* t = todo.back();
        todo.pop_back();
        if (t == parent) return false;
        // A track can be reachable by more than one path; expanding it once keeps the walk finite.
        if (!seen.emplace(t, true).second) continue;
        for (const CSequenceTrack* s = t->subTracks; s != nullptr; s = s->next) todo.push_back(s);
    }
    return true;
}

// ---------------------------------------------------------------------------
// Sequences

CSequence::CSequence()
{
    objectKind = OBJECT_KIND_SEQUENCE;
    // Every sequence gets both stores at construction. It does not enter the table here, so it has
    // no slot or root until Sequence_AddToTable.
    Sequence_Store(this, messageEventKeyframes, new CSequenceKeyframeStore(SEQDATA_MESSAGE));
    Sequence_Store(this, momentKeyframes, new CSequenceKeyframeStore(SEQDATA_MOMENT));
    SequenceProps_InitSequence(this);
}

CSequence::~CSequence() { free(name); }

bool CSequence::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    if (messageEventKeyframes != nullptr) GC_Remember(messageEventKeyframes, false);
    if (momentKeyframes != nullptr) GC_Remember(momentKeyframes, false);
    for (CSequenceTrack* t = tracks; t != nullptr; t = t->next) GC_Remember(t, false);
    return true;
}

void CSequence::SetName(const char* t)
{
    free(name);
    name = CopyText(t);
}

// Works like AddSubTrackAtHead, newest first, but leaves `t->parent` alone because a sequence is
// not a track.
void CSequence::AddTrackAtHead(CSequenceTrack* t)
{
    t->prev = nullptr;
    if (tracks == nullptr) {
        t->next = nullptr;
        lastTrack = t;
    } else {
        t->next = tracks;
        tracks->prev = t;
    }
    tracks = t;
    GC_WriteBarrier(this, t);
}

std::vector<CSequenceTrack*> CSequence::Tracks() const
{
    std::vector<CSequenceTrack*> out;
    for (CSequenceTrack* t = tracks; t != nullptr; t = t->next) out.push_back(t);
    return out;
}

CSequence* Sequence_Get(int64_t index)
{
    // The range test is done on 64 bits before narrowing, so a huge index gives null instead of
    // wrapping onto a valid slot. A hole gives null too.
    return index >= 0 && index < int64_t(g_Sequences.size()) ? g_Sequences[size_t(index)] : nullptr;
}

void Sequence_AddToTable(CSequence* s)
{
    // The lowest hole is reused: with slots 0 and 2 taken, the sequence gets index 1. An index
    // kept after a removal may therefore come to name a different sequence.
    size_t slot = 0;
    while (slot < g_Sequences.size() && g_Sequences[slot] != nullptr) ++slot;
    if (slot == g_Sequences.size()) g_Sequences.push_back(nullptr);
    g_Sequences[slot] = s;
    s->index = int32_t(slot);
    ++g_SequenceCount;
    // The root keeps a listed sequence alive when no script refers to it.
    GCRoots_Add(s);
}

void Sequence_RemoveFromTable(CSequence* s)
{
    if (s == nullptr) return;
    const int32_t i = s->index;
    // Acts only if the slot still holds this sequence. Its index is not reset on removal, so this
    // check stops a second call from lowering the count again or clearing a slot reused by
    // another.
    if (i < 0 || i >= int32_t(g_Sequences.size()) || g_Sequences[size_t(i)] != s) return;
    g_Sequences[size_t(i)] = nullptr;
    --g_SequenceCount;
    GCRoots_Remove(s);
}

// Drops the roots and empties the table but deletes no sequence itself. Roots must go first, while
// the table still lists them.
void Sequence_FreeAll()
{
    for (CSequence* s : g_Sequences)
        if (s != nullptr) GCRoots_Remove(s);
    g_Sequences.clear();
    g_SequenceCount = 0;
}
