// Animation curves: named channels of points joined by linear, Catmull-Rom or
// Bezier spans. A channel is sampled lazily into (x, y) pairs the first time
// it is read after a change; evaluation searches the samples and
// interpolates. Curves live in one global table (game-data curves, script
// curves and curves embedded in sequence tracks); curves embedded in
// keyframe payloads have no slot. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

#include "animation/SequenceObject.h"
#include "gamedata/GameData.h"

struct RecordCursor;

enum AnimCurveType : int32_t { ANIMCURVE_LINEAR = 0, ANIMCURVE_CATMULL_ROM = 1, ANIMCURVE_BEZIER = 2 };

// Iterations beyond this are stored as this (scripts and files alike).
constexpr int32_t kAnimCurveMaxIterations = 4096;
// One channel never holds more samples than this; more points or iterations
// sample with proportionally fewer iterations per span.
constexpr int64_t kAnimCurveMaxSamples = int64_t(1) << 22;

struct AnimCurveSample {
    float x, y;
};

class CAnimCurvePoint : public CSequenceBaseObject {
public:
    CAnimCurvePoint();
    float posx = 0, value = 0;
    float inX = 0, inY = 0, outX = 0, outY = 0; // handles, offsets from the point
};

class CAnimCurveChannel : public CSequenceBaseObject {
public:
    CAnimCurveChannel();
    ~CAnimCurveChannel() override;
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void UpdateChangeStamp() override;

    void SetName(const char* text);
    void SetPoints(std::vector<CAnimCurvePoint*> list);
    bool NeedsResample();
    void Resample();
    // Resamples when needed (then takes the counter as its stamp) and
    // returns the value at x clamped to [0, 1]. Fewer than two samples: the
    // only sample's y, or 0.
    float Evaluate(float x);

    char* name = nullptr;
    int32_t curveType = ANIMCURVE_LINEAR;
    int32_t iterations = 16;
    std::vector<CAnimCurvePoint*> points;
    std::vector<AnimCurveSample> samples;

private:
    void SampleLinear();
    void SampleBezier();
    void SampleCatmullRom();
    int32_t EffectiveIterations(int64_t perSpanFactor) const;
};

class CAnimCurve : public CSequenceBaseObject {
public:
    CAnimCurve();
    ~CAnimCurve() override;
    bool Mark(uint32_t* liveBits, int32_t bitCount) override;
    void UpdateChangeStamp() override;

    void SetName(const char* text);
    void SetChannels(std::vector<CAnimCurveChannel*> list);

    int32_t index = -1;
    char* name = nullptr;
    std::vector<CAnimCurveChannel*> channels; // entries may be null
    bool fromGameData = false;
};

inline CAnimCurve* AnimCurve_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_ANIMCURVE ? static_cast<CAnimCurve*>(o) : nullptr;
}
inline CAnimCurveChannel* AnimCurveChannel_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_ANIMCURVE_CHANNEL ? static_cast<CAnimCurveChannel*>(o) : nullptr;
}
inline CAnimCurvePoint* AnimCurvePoint_FromObject(CScriptObject* o)
{
    return o != nullptr && o->objectKind == OBJECT_KIND_ANIMCURVE_POINT ? static_cast<CAnimCurvePoint*>(o) : nullptr;
}

// The global curve table: null slots are free.
extern std::vector<CAnimCurve*> g_AnimCurves;
extern int32_t g_AnimCurveCount;
// The curve of a slot, or null (outside the table or free).
CAnimCurve* AnimCurve_Get(int64_t index);
// A new empty curve in the first free slot, rooted.
CAnimCurve* AnimCurve_Create();
// Frees the slot holding this curve and unroots it; a curve in no slot is
// not touched (it may already be freed).
void AnimCurve_Remove(CAnimCurve* curve);
// Empties the table, unrooting every curve (game end, reload).
void AnimCurve_FreeAll();

// The ACRV chunk reader; false (with the loader's error) on a broken chunk.
bool ACRV_Load(const ChunkView& body);
// One embedded curve record at the cursor; with `inTable` the curve takes a
// table slot and is rooted. Null when the record is broken (cursor failed).
CAnimCurve* AnimCurve_ReadEmbedded(RecordCursor& cursor, bool inTable);
