// The sequence asset model: sequences, their track trees, keyframe stores,
// keyframes and keyframe payloads. Every object is a script object owned by
// the collector; owners store children through the write barrier and mark
// exactly what they hold. Main thread only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "animation/SequenceObject.h"

class CAnimCurve;

// Track types (types 12, 15 and 16 do not exist).
enum SequenceTrackType : int32_t {
    SEQTRACK_GRAPHIC = 1,
    SEQTRACK_AUDIO = 2,
    SEQTRACK_REAL = 3,
    SEQTRACK_COLOUR = 4,
    SEQTRACK_BOOL = 5,
    SEQTRACK_STRING = 6,
    SEQTRACK_SEQUENCE = 7,
    SEQTRACK_CLIPMASK = 8,
    SEQTRACK_CLIPMASK_MASK = 9,
    SEQTRACK_CLIPMASK_SUBJECT = 10,
    SEQTRACK_GROUP = 11,
    SEQTRACK_SPRITE_FRAMES = 13,
    SEQTRACK_INSTANCE = 14,
    SEQTRACK_TEXT = 17,
    SEQTRACK_PARTICLE = 18,
    SEQTRACK_AUDIO_EFFECT = 19,
};
// Payload kinds of the two event stores of a sequence.
constexpr int32_t SEQDATA_MESSAGE = 15;
constexpr int32_t SEQDATA_MOMENT = 16;

// The model name of a track type ("GraphicTrack" ...), null for none.
const char* SequenceTrack_ModelName(int32_t type);
// Whether the type keeps keyframes (every type but 8 to 11).
bool SequenceTrack_HasKeyframes(int32_t type);
bool SequenceTrack_IsValidType(int32_t type);

// One keyframe payload. The fields used depend on `dataType` (a track type,
// or SEQDATA_MESSAGE / SEQDATA_MOMENT).
class CSequenceKeyframeData : public CSequenceBaseObject {
public:
    explicit CSequenceKeyframeData(int32_t type);
    ~CSequenceKeyframeData() override;
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    // A payload driven by a curve changes when the curve does.
    void UpdateChangeStamp() override;
    void SetText(const char* t);
    void SetCurve(CAnimCurve* c);

    int32_t dataType;
    int32_t channel = -1;
    // graphic: spriteIndex; audio: soundIndex, emitterIndex, playbackMode;
    // sequence: sequence; sprite frames: imageIndex; instance: objectIndex;
    // particle: particleSystemIndex; text: fontIndex, wrapMode, origin,
    // alignmentV, alignmentH.
    int32_t ints[5] = {-1, -1, 0, 0, 0};
    float value = 0;         // real, audio effect
    uint32_t colour = 0xFFFFFFFF;
    bool boolValue = false;  // bool
    bool wrap = false;       // text
    bool hasEmbeddedCurve = false;
    int32_t curveIndex = -1; // an animation-curve asset, -1 none
    CAnimCurve* curve = nullptr; // embedded curve (no table slot)
    char* text = nullptr;    // string, text; a moment's function name until bound
    std::vector<char*> events; // broadcast messages (null entries allowed)
};

class CSequenceKeyframe : public CSequenceBaseObject {
public:
    CSequenceKeyframe();
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void UpdateChangeStamp() override;
    // A repeated channel replaces the earlier entry.
    void SetChannel(int32_t channel, CSequenceKeyframeData* data);
    // The payloads ordered by channel number.
    std::vector<CSequenceKeyframeData*> ChannelsInOrder() const;
    CSequenceKeyframeData* FirstData() const;

    float frame = 0, length = 0;
    bool stretch = false, disabled = false;
    std::vector<std::pair<int32_t, CSequenceKeyframeData*>> channels; // insertion order
};

class CSequenceKeyframeStore : public CSequenceBaseObject {
public:
    explicit CSequenceKeyframeStore(int32_t type);
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void UpdateChangeStamp() override;

    int32_t GetCount() const { return int32_t(keyframes.size()); }
    // False (store unchanged) when a keyframe has exactly this frame.
    bool AddKeyframe(float frame, float length, bool stretch, CSequenceKeyframe* keyframe);
    // Replaces the whole list (the keyframes property) in the given order;
    // the lookups assume the caller kept frame order.
    void SetKeyframes(std::vector<CSequenceKeyframe*> list);
    int32_t FindKeyframeIndex(float frame, float end) const;
    CSequenceKeyframe* FindKeyframeAt(float frame, float end) const;
    float GetKeyframeLength(int32_t index, float end) const;
    // One run [first, last] in the order of travel; false when none.
    bool FindKeyframeRange(float from, float to, int32_t* first, int32_t* last, float direction, bool inclusive,
                           float end) const;
    // Up to two runs (loop wrap, ping-pong bounce); pairs hold -1 when absent.
    bool FindKeyframeRangeLooped(int32_t loopMode, float stepTime, float length, float from, float to,
                                 float direction, int32_t first[2], int32_t last[2], bool inclusive,
                                 bool wrapped) const;

    int32_t dataType;
    std::vector<CSequenceKeyframe*> keyframes;
};

class CSequenceTrack : public CSequenceBaseObject {
public:
    explicit CSequenceTrack(int32_t type);
    ~CSequenceTrack() override;
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void Free(bool keepMap) override;
    void PreFree() override;

    void SetName(const char* t);
    bool HasAttribute(int32_t kind) const;
    void SetAttribute(int32_t kind, int32_t linkId);
    void RemoveAttribute(int32_t kind);
    // The linked track (resolved through the track map each time), or null.
    CSequenceTrack* GetLinkedTrack() const;
    // The store the keyframes live in: the last track of the link chain's
    // store when linked, else the track's own. A chain that comes back on
    // itself or runs longer than the live track count ends where it stands.
    CSequenceKeyframeStore* KeyframeStoreInUse() const;
    // Whether following links from here ever returns to a track already met.
    bool LinkChainLoops() const;
    // Links `t` at the head of the sub-track list.
    void AddSubTrackAtHead(CSequenceTrack* t);
    std::vector<CSequenceTrack*> SubTracks() const;

    int32_t id;
    int32_t type;
    char* name = nullptr;
    int32_t subType = 0;
    int32_t traits = 0;
    bool latched = false;
    int32_t interpolation = 0; // real, colour and audio-effect tracks
    std::vector<CAnimCurve*> ownedCurves;
    CSequenceTrack* parent = nullptr;
    // Audio tracks: their bus struct, made when playback or an effect
    // sub-track first needs it; audio-effect tracks: their effect struct.
    CScriptObject* bus = nullptr;
    CScriptObject* effect = nullptr;
    CSequenceTrack* subTracks = nullptr;
    CSequenceTrack* lastSubTrack = nullptr;
    CSequenceTrack* next = nullptr;
    CSequenceTrack* prev = nullptr;
    // Attribute kind → linked id (kind 0) or 0; at most one per kind.
    std::vector<std::pair<int32_t, int32_t>> attributes;
    CSequenceKeyframeStore* keyframes = nullptr;

    // Real, colour and audio-effect tracks: each channel baked into points
    // (position, value); valid for `cacheStore` at `cacheStamp`.
    struct CachedPoint {
        float position, value;
    };
    struct ChannelCache {
        bool built = false;
        std::vector<CachedPoint> points;
    };
    std::vector<ChannelCache> cache;
    const CSequenceKeyframeStore* cacheStore = nullptr;
    int32_t cacheStamp = 0;

private:
    void LeaveTables();
};

// Named CSequence as the sprite records know it.
struct CSequence : public CSequenceBaseObject {
    CSequence();
    ~CSequence() override;
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;

    void SetName(const char* t);
    void AddTrackAtHead(CSequenceTrack* t);
    std::vector<CSequenceTrack*> Tracks() const;

    int32_t index = 0;
    char* name = nullptr;
    int32_t loopmode = 0;
    float playbackSpeed = 30.0f;
    int32_t playbackSpeedType = 0;
    float length = 0;
    float xorigin = 0, yorigin = 0;
    float volume = 1.0f;
    float width = 0, height = 0;
    bool loadedFromGameData = false;
    CSequenceKeyframeStore* messageEventKeyframes = nullptr;
    CSequenceKeyframeStore* momentKeyframes = nullptr;
    CSequenceTrack* tracks = nullptr;
    CSequenceTrack* lastTrack = nullptr;
    int32_t namedHookCount = 0;
    // Hook index (0-6) → function name as read, bound after the scripts load.
    std::vector<std::pair<int32_t, const char*>> hookNames;
};

inline CSequence* Sequence_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_SEQUENCE ? static_cast<CSequence*>(o) : nullptr;
}
inline CSequenceTrack* SequenceTrack_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_TRACK ? static_cast<CSequenceTrack*>(o) : nullptr;
}
inline CSequenceKeyframe* SequenceKeyframe_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_KEYFRAME ? static_cast<CSequenceKeyframe*>(o) : nullptr;
}
inline CSequenceKeyframeData* SequenceKeyframeData_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_KEYFRAME_DATA ? static_cast<CSequenceKeyframeData*>(o)
                                                                       : nullptr;
}
inline CSequenceKeyframeStore* SequenceKeyframeStore_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_KEYFRAME_STORE ? static_cast<CSequenceKeyframeStore*>(o)
                                                                        : nullptr;
}

// Track ids and the live tracks by id.
extern int32_t g_SequenceTrackIdCounter;
extern std::unordered_map<int32_t, CSequenceTrack*> g_SequenceTrackMap;

// The sequence table: null slots are deleted or absent sequences; every
// sequence in it is rooted.
extern std::vector<CSequence*> g_Sequences;
extern int32_t g_SequenceCount;
CSequence* Sequence_Get(int64_t index);
// Enters a script-made sequence in the first free slot and roots it.
void Sequence_AddToTable(CSequence* s);
// Empties a slot and unroots its sequence.
void Sequence_RemoveFromTable(CSequence* s);
// Empties the table (game end, reload).
void Sequence_FreeAll();

// A walk of a track tree visits at most this many tracks: script track
// lists can share sub-trees (one track in several lists), which would make
// a walk exponential in the depth.
constexpr int64_t kSequenceMaxTrackVisits = int64_t(1) << 16;

// Whether `candidate` may be linked under `parent`: `parent` is neither the
// candidate nor anywhere in its subtree (no track becomes its own
// descendant, so every walk down the tree ends).
bool SequenceTrack_CanAdopt(const CSequenceTrack* parent, const CSequenceTrack* candidate);
