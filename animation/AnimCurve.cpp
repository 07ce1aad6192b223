/*
 * Lets scripts read and edit curves, channels and points, and turns a channel's points into
 * samples that Evaluate searches. Edits are tracked by stamps: a changed point gets a newer stamp,
 * and the channel compares it with its own before trusting its samples. Changes to a channel's
 * type, iterations or point list empty the samples instead, which forces the next Evaluate to
 * rebuild them. The chunk reader and the embedded reader build the same objects through
 * ReadChannels. Curves in the global table are garbage collection roots for as long as they hold a
 * slot, so adding, removing and clearing must keep slots, count and roots in step.
 */
#include "animation/AnimCurve.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "animation/RecordCursor.h"
#include "animation/ScriptProps.h"
#include "gamedata/Loader.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RValueConvert.h"

std::vector<CAnimCurve*> g_AnimCurves;
int32_t g_AnimCurveCount = 0;

namespace {

CScriptObject* s_curvePrototype = nullptr;
CScriptObject* s_channelPrototype = nullptr;
CScriptObject* s_pointPrototype = nullptr;

const char kBounds[] = "Trying to access entry %d in an array with %d elements";

// ---------------------------------------------------------------------------
// "CurvePoint"

template <float CAnimCurvePoint::*Field>
void GetPointField(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_Index(argc, args, 0, &index)) return VM_Error("trying to index a property which is not an array");
    CAnimCurvePoint* p = AnimCurvePoint_FromObject(self);
    // The old content of result is released before the number overwrites it. An object that is not
    // a point reads as 0.
    RValue_Free(result);
    RValue_SetReal(result, p != nullptr ? double(p->*Field) : 0.0);
}

template <float CAnimCurvePoint::*Field>
void SetPointField(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_WriteIndex(argc, args, &index)) return VM_Error("trying to index a property which is not an array");
    CAnimCurvePoint* p = AnimCurvePoint_FromObject(self);
    const RValue* v = Prop_Value(argc, args);
    if (p == nullptr || v == nullptr) return;
    p->*Field = float(RValue_ToReal(v));
    // The point does not know which channels hold it. They find the new stamp when they next scan
    // their points in NeedsResample.
    p->MarkChanged();
}

// Only the position and value are script properties here; the Bezier handles have no row.
const NativePropertyRow kPointRows[] = {
    {"posx", GetPointField<&CAnimCurvePoint::posx>, SetPointField<&CAnimCurvePoint::posx>},
    {"value", GetPointField<&CAnimCurvePoint::value>, SetPointField<&CAnimCurvePoint::value>},
};

// ---------------------------------------------------------------------------
// "AnimationCurveChannel"

void GetChannelName(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_Index(argc, args, 0, &index)) return VM_Error("trying to index a property which is not an array");
    CAnimCurveChannel* c = AnimCurveChannel_FromObject(self);
    Prop_SetText(result, c != nullptr ? c->name : nullptr);
}

void SetChannelName(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_WriteIndex(argc, args, &index)) return VM_Error("trying to index a property which is not an array");
    CAnimCurveChannel* c = AnimCurveChannel_FromObject(self);
    const RValue* v = Prop_Value(argc, args);
    if (c == nullptr || v == nullptr || (v->kind & KIND_MASK) != VALUE_STRING) return;
    c->SetName(RValue_StringText(v));
    // Pending point edits must be sampled before the new stamp is taken. MarkChanged would make
    // the channel newer than those points, and NeedsResample would then no longer see their
    // change.
    if (c->NeedsResample()) c->Resample();
    c->MarkChanged();
}

template <int32_t CAnimCurveChannel::*Field>
void GetChannelInt(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_Index(argc, args, 0, &index)) return VM_Error("trying to index a property which is not an array");
    CAnimCurveChannel* c = AnimCurveChannel_FromObject(self);
    RValue_Free(result);
    RValue_SetReal(result, c != nullptr ? double(c->*Field) : 0.0);
}

template <int32_t CAnimCurveChannel::*Field>
void SetChannelInt(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_WriteIndex(argc, args, &index)) return VM_Error("trying to index a property which is not an array");
    CAnimCurveChannel* c = AnimCurveChannel_FromObject(self);
    const RValue* v = Prop_Value(argc, args);
    if (c == nullptr || v == nullptr) return;
    int32_t n = Double_SaturateToInt32(RValue_ToReal(v));
    // Only the upper end is limited. Zero or less is stored as given, and the curved samplers then
    // emit just the last point. The type is stored unchecked, and Resample treats unknown types as
    // linear.
    if (Field == &CAnimCurveChannel::iterations) n = std::min(n, kAnimCurveMaxIterations);
    c->*Field = n;
    // Empty samples count as out of date whatever the stamps say, so the new setting takes effect
    // at the next Evaluate.
    c->samples.clear();
    c->MarkChanged();
}

void GetChannelPoints(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CAnimCurveChannel* c = AnimCurveChannel_FromObject(self);
    if (c == nullptr) return;
    Prop_GetObjectList(result, argc, args, c->points, kBounds);
}

void SetChannelPoints(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_WriteIndex(argc, args, &index))
        return VM_Error("Can't currently set an individual element of the points property");
    CAnimCurveChannel* c = AnimCurveChannel_FromObject(self);
    std::vector<const RValue*> elements;
    if (c == nullptr || !Prop_ArrayElements(Prop_Value(argc, args), "Invalid array passed to events property", &elements))
        return;
    // Entries are checked into a local list first, so one wrong entry raises the error and leaves
    // the channel's present points in place.
    std::vector<CAnimCurvePoint*> list;
    for (size_t i = 0; i < elements.size(); ++i) {
        CAnimCurvePoint* p = AnimCurvePoint_FromObject(Prop_Object(elements[i]));
        if (p == nullptr) return VM_Error("Entry %d in array passed to points property is not a point", int32_t(i));
        list.push_back(p);
    }
    c->SetPoints(std::move(list));
    c->samples.clear();
    c->MarkChanged();
}

const NativePropertyRow kChannelRows[] = {
    {"name", GetChannelName, SetChannelName},
    {"type", GetChannelInt<&CAnimCurveChannel::curveType>, SetChannelInt<&CAnimCurveChannel::curveType>},
    {"iterations", GetChannelInt<&CAnimCurveChannel::iterations>, SetChannelInt<&CAnimCurveChannel::iterations>},
    {"points", GetChannelPoints, SetChannelPoints},
};

// ---------------------------------------------------------------------------
// "AnimationCurve"

void RefreshAndStamp(CAnimCurve* curve)
{
    curve->HasChangedSince(curve->changeStamp);
    curve->MarkChanged();
}

void GetCurveName(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_Index(argc, args, 0, &index)) return VM_Error("trying to index a property which is not an array");
    CAnimCurve* c = AnimCurve_FromObject(self);
    Prop_SetText(result, c != nullptr ? c->name : nullptr);
}

void SetCurveName(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_WriteIndex(argc, args, &index)) return VM_Error("trying to index a property which is not an array");
    CAnimCurve* c = AnimCurve_FromObject(self);
    const RValue* v = Prop_Value(argc, args);
    if (c == nullptr || v == nullptr || (v->kind & KIND_MASK) != VALUE_STRING) return;
    c->SetName(RValue_StringText(v));
    RefreshAndStamp(c);
}

void GetCurveChannels(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    CAnimCurve* c = AnimCurve_FromObject(self);
    if (c == nullptr) return;
    Prop_GetObjectList(result, argc, args, c->channels, kBounds);
}

void SetCurveChannels(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t index;
    if (Prop_WriteIndex(argc, args, &index))
        return VM_Error("Can't currently set an individual element of the channels property");
    CAnimCurve* c = AnimCurve_FromObject(self);
    std::vector<const RValue*> elements;
    if (c == nullptr ||
        !Prop_ArrayElements(Prop_Value(argc, args), "Invalid array passed to channels property", &elements))
        return;
    // As with points, the whole array is checked before the curve is touched. The curve itself
    // caches no samples, so a new stamp is enough afterwards.
    std::vector<CAnimCurveChannel*> list;
    for (size_t i = 0; i < elements.size(); ++i) {
        CAnimCurveChannel* ch = AnimCurveChannel_FromObject(Prop_Object(elements[i]));
        if (ch == nullptr)
            return VM_Error("Entry %d in array passed to channels property is not an animation curve channel",
                            int32_t(i));
        list.push_back(ch);
    }
    c->SetChannels(std::move(list));
    RefreshAndStamp(c);
}

const NativePropertyRow kCurveRows[] = {
    {"name", GetCurveName, SetCurveName},
    {"channels", GetCurveChannels, SetCurveChannels},
};

// Shared by every Catmull-Rom sampling; grows, never shrinks.
std::vector<AnimCurveSample> s_catmullScratch;

} // namespace

// ---------------------------------------------------------------------------
// Classes

CAnimCurvePoint::CAnimCurvePoint()
{
    objectKind = OBJECT_KIND_ANIMCURVE_POINT;
    // The prototype pointer is shared by all points. The last argument is the number of rows in
    // kPointRows and must change with the table; the other two classes follow the same rule.
    InitNativeClass(&s_pointPrototype, "CurvePoint", "CurvePointPrototype", kPointRows, 2);
}

CAnimCurveChannel::CAnimCurveChannel()
{
    objectKind = OBJECT_KIND_ANIMCURVE_CHANNEL;
    InitNativeClass(&s_channelPrototype, "AnimationCurveChannel", "AnimationCurveChannelPrototype", kChannelRows, 4);
}

// Only the name is owned here, as a strdup copy. The points belong to the garbage collector and
// are not deleted.
CAnimCurveChannel::~CAnimCurveChannel() { free(name); }

bool CAnimCurveChannel::Mark(uint32_t* liveBits, int32_t bitCount)
{
    // When the base class returns false, the points are not visited. Any new field that refers to
    // script objects must be remembered here too, or the collector will not learn of them through
    // this channel.
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    for (CAnimCurvePoint* p : points)
        if (p != nullptr) GC_Remember(p, false);
    return true;
}

void CAnimCurveChannel::SetName(const char* text)
{
    // The channel keeps its own copy, and null clears the name. The old name is freed before the
    // copy is made, so text must not point into it.
    free(name);
    name = text != nullptr ? strdup(text) : nullptr;
}

// Replaces the list and tells the collector about each new reference. It neither clears the
// samples nor stamps the channel; callers do what they need of that afterwards.
void CAnimCurveChannel::SetPoints(std::vector<CAnimCurvePoint*> list)
{
    points = std::move(list);
    for (CAnimCurvePoint* p : points) GC_WriteBarrier(this, p);
}

void CAnimCurveChannel::UpdateChangeStamp()
{
    for (CAnimCurvePoint* p : points) {
        // One newer point is enough to stop, because Resample ends by raising the channel's stamp
        // to the newest stamp among all its points.
        if (p != nullptr && p->HasChangedSince(changeStamp)) {
            Resample();
            break;
        }
    }
}

bool CAnimCurveChannel::NeedsResample()
{
    if (samples.empty()) return true;
    // No stamp has been handed out since the last scan that found nothing, so no point can have
    // changed and the scan is skipped. This keeps repeated evaluation of an unchanged channel
    // cheap.
    if (checkStamp >= g_SequenceStampCounter) return false;
    bool changed = false;
    for (CAnimCurvePoint* p : points) {
        if (p != nullptr && p->HasChangedSince(changeStamp)) {
            changed = true;
            break;
        }
    }
    // A "yes" stays a yes until the caller resamples: asking twice must not
    // lose the change.
    if (!changed) checkStamp = g_SequenceStampCounter;
    return changed;
}

// Rebuilds the samples from scratch by curve type. If a sampler gives up, the samples stay empty
// and the next Evaluate tries again. The stamp is only ever raised here, to that of the newest
// point.
void CAnimCurveChannel::Resample()
{
    samples.clear();
    if (curveType == ANIMCURVE_CATMULL_ROM) SampleCatmullRom();
    else if (curveType == ANIMCURVE_BEZIER) SampleBezier();
    else SampleLinear();
    for (CAnimCurvePoint* p : points)
        if (p != nullptr && p->changeStamp > changeStamp) changeStamp = p->changeStamp;
}

int32_t CAnimCurveChannel::EffectiveIterations(int64_t perSpanFactor) const
{
    const int64_t spans = int64_t(points.size()) - 1;
    int64_t it = std::min<int64_t>(iterations, kAnimCurveMaxIterations);
    // Keeps spans * factor * iterations + 1 within the sample limit of 4194304. A Bezier channel
    // with 2001 points and 4096 iterations would need 2000 * 2 * 4096 + 1 = 16384001 samples, so
    // iterations drop to 4194303 / 4000 = 1048, giving 4192001. At least one iteration per span
    // remains, and zero or negative counts pass through unchanged.
    if (spans > 0 && it > 0 && spans * perSpanFactor * it + 1 > kAnimCurveMaxSamples)
        it = std::max<int64_t>(1, (kAnimCurveMaxSamples - 1) / (spans * perSpanFactor));
    return int32_t(it);
}

// Each point is its own sample, since Evaluate already interpolates in a straight line; iterations
// play no part. Null points are skipped rather than rejecting the channel.
void CAnimCurveChannel::SampleLinear()
{
    samples.reserve(points.size());
    for (CAnimCurvePoint* p : points)
        if (p != nullptr) samples.push_back({p->posx, p->value});
}

void CAnimCurveChannel::SampleBezier()
{
    const size_t n = points.size();
    // A null point anywhere is refused as well, because the loop below reads both ends of every
    // span.
    if (n < 2 || std::find(points.begin(), points.end(), nullptr) != points.end()) {
        Debug_Printf("Cannot evaluate bezier animation curve, a minimum of 2 points is required\n");
        return;
    }
    const int32_t it = EffectiveIterations(2);
    // Each iteration counts for two steps, so the default of 16 gives 32 per span and 33 samples
    // for two points.
    const int32_t steps = it > 0 ? 2 * it : 0;
    const float step = steps > 0 ? 1.0f / float(steps) : 0.0f;
    samples.reserve(size_t(n - 1) * size_t(std::max(steps, 0)) + 1);
    for (size_t k = 0; k + 1 < n; ++k) {
        const CAnimCurvePoint* a = points[k];
        const CAnimCurvePoint* b = points[k + 1];
        const float p0x = a->posx, p0y = a->value, p1x = b->posx, p1y = b->value;
        const float c1x = p0x + a->outX, c1y = p0y + a->outY;
        const float c2x = p1x + b->inX, c2y = p1y + b->inY;
        // Stops short of t = 1, because the end of a span is the first sample of the next one. The
        // last point is appended after the loops, exactly as stored.
        for (int32_t j = 0; j < steps; ++j) {
            const float t = float(j) * step, u = 1.0f - t;
            const float u2 = u * u, u3 = u2 * u, t2 = t * t, t3 = t2 * t;
            // The cubic Bernstein form, with weights 1/8, 3/8, 3/8 and 1/8 at t = 0.5. With zero
            // handles the control points sit on the ends: from (0, 0) to (1, 1), t = 0.25 gives
            // 0.15625 for both x and y, still on the straight line.
            const float x = ((3.0f * c1x) * u2) * t + u3 * p0x + ((3.0f * c2x) * u) * t2 + t3 * p1x;
            const float y = ((3.0f * c1y) * u2) * t + u3 * p0y + ((3.0f * c2y) * u) * t2 + t3 * p1y;
            samples.push_back({x, y});
        }
    }
    samples.push_back({points[n - 1]->posx, points[n - 1]->value});
}

namespace {

// The knot spacing is the square root of the distance between two points, which is the centripetal
// form of Catmull-Rom. Coincident points get a gap of about 0.1 instead of 0, because the sampler
// divides by these gaps.
double KnotGap(const AnimCurveSample& a, const AnimCurveSample& b)
{
    const float dx = b.x - a.x, dy = b.y - a.y;
    float s = dx * dx + dy * dy;
    if (s == 0.0f) s = 0.0001f;
    return std::pow(std::sqrt(double(s)), 0.5);
}

struct Vec {
    float x, y;
};
Vec Mix(Vec a, double wa, Vec b, double wb) { return {float(a.x * wa + b.x * wb), float(a.y * wa + b.y * wb)}; }

} // namespace

void CAnimCurveChannel::SampleCatmullRom()
{
    const size_t n = points.size();
    if (n < 2 || std::find(points.begin(), points.end(), nullptr) != points.end()) {
        Debug_Printf("Cannot evaluate catmull-rom animation curve, a minimum of 2 points is required\n");
        return;
    }
    // The buffer may be longer than this channel needs, so the code below indexes by n and not by
    // its size.
    if (s_catmullScratch.size() < n + 2) s_catmullScratch.resize(n + 2);
    AnimCurveSample* q = s_catmullScratch.data();
    float lo = FLT_MAX, hi = FLT_MIN;
    for (const CAnimCurvePoint* p : points) {
        if (p->value <= lo) lo = p->value;
        if (hi <= p->value) hi = p->value;
    }
    // Values are scaled down so that a tall curve does not let value differences dominate the knot
    // distances: from 0 to 200, each is multiplied by 0.005. The floor of 1 avoids dividing by
    // zero on a flat curve and leaves small ranges unscaled.
    const float range = hi - lo > 1.0f ? hi - lo : 1.0f;
    const float inv = 1.0f / range;
    for (size_t k = 0; k < n; ++k) q[k + 1] = {points[k]->posx, (points[k]->value - lo) * inv};
    // Repeating the end points gives the first and last spans the four neighbours they need. The
    // highest index read below is n + 1.
    q[0] = q[1];
    q[n + 1] = q[n];
    const int32_t it = EffectiveIterations(1);
    samples.reserve(size_t(n - 1) * size_t(std::max(it, 0)) + 1);
    for (size_t k = 0; k + 1 < n; ++k) {
        const Vec p0{q[k].x, q[k].y}, p1{q[k + 1].x, q[k + 1].y}, p2{q[k + 2].x, q[k + 2].y},
            p3{q[k + 3].x, q[k + 3].y};
        const double t1 = KnotGap(q[k], q[k + 1]);
        const double t2 = t1 + KnotGap(q[k + 1], q[k + 2]);
        const double t3 = t2 + KnotGap(q[k + 2], q[k + 3]);
        float prevX = p1.x;
        for (int32_t j = 0; j < it; ++j) {
            // Runs over the middle interval only, from t1 up to but not including t2. At j = 0 it
            // lands on p1, and the end of the span comes from the next span or the final push.
            const double t = double(j) * ((t2 - t1) / double(it)) + t1;
            // The Barry-Goldman scheme: three blends of neighbouring points, then two blends of
            // those, then one final blend. The first knot is at 0, which is why t1 alone serves as
            // a divisor.
            const Vec a1 = Mix(p0, (t1 - t) / t1, p1, t / t1);
            const Vec a2 = Mix(p1, (t2 - t) / (t2 - t1), p2, (t - t1) / (t2 - t1));
            const Vec a3 = Mix(p2, (t3 - t) / (t3 - t2), p3, (t - t2) / (t3 - t2));
            const Vec b1 = Mix(a1, (t2 - t) / t2, a2, t / t2);
            const Vec b2 = Mix(a2, (t3 - t) / (t3 - t1), a3, (t - t1) / (t3 - t1));
            const double cx = b1.x * ((t2 - t) / (t2 - t1)) + b2.x * ((t - t1) / (t2 - t1));
            const double cy = b1.y * ((t2 - t) / (t2 - t1)) + b2.y * ((t - t1) / (t2 - t1));
            // Within a span, x may not step back or pass the span's end, because Evaluate searches
            // the samples by x. If the previous x was 0.4 and the spline gives 0.38, 0.4 is
            // stored.
            float x = std::max(float(cx), prevX);
            x = std::min(x, p2.x);
            prevX = x;
            // Undoes the scaling applied before the spline was computed.
            samples.push_back({x, float(cy) * range + lo});
        }
    }
    samples.push_back({points[n - 1]->posx, points[n - 1]->value});
}

float CAnimCurveChannel::Evaluate(float x)
{
    if (NeedsResample()) {
        Resample();
        // The newest stamp handed out so far: at least as new as every point,
        // older than the next change (the counter itself is what the next
        // MarkChanged hands out, which would then look unchanged).
        changeStamp = g_SequenceStampCounter - 1;
    }
    if (!(x >= 0.0f)) x = 0.0f; // NaN reads as 0
    if (x > 1.0f) x = 1.0f;
    const size_t n = samples.size();
    if (n == 0) return 0.0f;
    if (n == 1) return samples[0].y;
    const AnimCurveSample* s = samples.data();
    // Binary search for the segment containing x. With samples at 0, 0.25, 0.5, 0.75 and 1 and x =
    // 0.6, probe goes 2, 3, 2 and stops, and the result lies 0.4 of the way from sample 2 to
    // sample 3. The probe ends at n - 2 at most, so probe + 1 is a valid index. The samples must
    // ascend in x.
    size_t lo = 0, hi = n - 1, probe = (n - 1) / 2;
    for (;;) {
        if (s[probe].x <= x) lo = probe;
        else hi = probe;
        const size_t next = (lo + hi) / 2;
        probe = next;
        if (next == lo) break;
    }
    const AnimCurveSample& a = s[probe];
    const AnimCurveSample& b = s[probe + 1];
    // Two samples at the same x would divide by zero below, so the earlier one's value is used.
    if (a.x == b.x) return a.y;
    return a.y + (x - a.x) / (b.x - a.x) * (b.y - a.y);
}

CAnimCurve::CAnimCurve()
{
    objectKind = OBJECT_KIND_ANIMCURVE;
    InitNativeClass(&s_curvePrototype, "AnimationCurve", "AnimationCurvePrototype", kCurveRows, 2);
}

CAnimCurve::~CAnimCurve() { free(name); }

bool CAnimCurve::Mark(uint32_t* liveBits, int32_t bitCount)
{
    if (!CScriptObject::Mark(liveBits, bitCount)) return false;
    for (CAnimCurveChannel* c : channels)
        if (c != nullptr) GC_Remember(c, false);
    return true;
}

// Unlike the channel version, this visits every channel and keeps the highest stamp found, so a
// change deep in a point reaches the curve through its channel.
void CAnimCurve::UpdateChangeStamp()
{
    for (CAnimCurveChannel* c : channels)
        if (c != nullptr && c->HasChangedSince(changeStamp)) changeStamp = std::max(changeStamp, c->changeStamp);
}

void CAnimCurve::SetName(const char* text)
{
    free(name);
    name = text != nullptr ? strdup(text) : nullptr;
}

void CAnimCurve::SetChannels(std::vector<CAnimCurveChannel*> list)
{
    channels = std::move(list);
    for (CAnimCurveChannel* c : channels) GC_WriteBarrier(this, c);
}

// ---------------------------------------------------------------------------
// The table

CAnimCurve* AnimCurve_Get(int64_t index)
{
    return index >= 0 && index < int64_t(g_AnimCurves.size()) ? g_AnimCurves[size_t(index)] : nullptr;
}

CAnimCurve* AnimCurve_Create()
{
    // The lowest free slot is reused before the table grows, so an index can later refer to a
    // different curve.
    size_t slot = 0;
    while (slot < g_AnimCurves.size() && g_AnimCurves[slot] != nullptr) ++slot;
    if (slot == g_AnimCurves.size()) g_AnimCurves.push_back(nullptr);
    auto* c = new CAnimCurve();
    g_AnimCurves[slot] = c;
    c->index = int32_t(slot);
    ++g_AnimCurveCount;
    GCRoots_Add(c);
    return c;
}

void AnimCurve_Remove(CAnimCurve* curve)
{
    // Found by address, never read through it: a track freed in the same
    // collection as its owned curve may come after the curve.
    if (curve == nullptr) return;
    for (CAnimCurve*& slot : g_AnimCurves) {
        if (slot != curve) continue;
        // The slot is emptied rather than erased, so the other curves keep their indices.
        slot = nullptr;
        --g_AnimCurveCount;
        GCRoots_Remove(curve);
        return;
    }
}

void AnimCurve_FreeAll()
{
    // Curves are unrooted but not deleted; their memory is left to the collector.
    for (CAnimCurve* c : g_AnimCurves)
        if (c != nullptr) GCRoots_Remove(c);
    g_AnimCurves.clear();
    g_AnimCurveCount = 0;
}

// ---------------------------------------------------------------------------
// Readers

namespace {

// Channel records as the ACRV chunk and embedded curves lay them out.
bool ReadChannels(RecordCursor& cur, CAnimCurve* curve)
{
    const int32_t channelCount = cur.Count(16);
    std::vector<CAnimCurveChannel*> channels;
    channels.reserve(size_t(channelCount));
    for (int32_t i = 0; i < channelCount && !cur.failed; ++i) {
        auto* ch = new CAnimCurveChannel();
        channels.push_back(ch);
        // Links the channel to the curve for the collector straight away, although it joins the
        // curve's list only after the loop.
        GC_WriteBarrier(curve, ch);
        ch->SetName(cur.Text());
        ch->curveType = cur.I32();
        ch->iterations = std::min(cur.I32(), kAnimCurveMaxIterations);
        // 24 bytes is the size of the six floats read for each point.
        const int32_t pointCount = cur.Count(24);
        std::vector<CAnimCurvePoint*> points;
        points.reserve(size_t(pointCount));
        for (int32_t p = 0; p < pointCount && !cur.failed; ++p) {
            auto* pt = new CAnimCurvePoint();
            pt->posx = cur.F32();
            pt->value = cur.F32();
            pt->inX = cur.F32();
            pt->inY = cur.F32();
            pt->outX = cur.F32();
            pt->outY = cur.F32();
            pt->MarkChanged();
            points.push_back(pt);
        }
        ch->SetPoints(std::move(points));
        // Points are stamped before their channel, and channels before the curve, so a freshly
        // read child does not look newer than its parent.
        ch->MarkChanged();
    }
    // Also runs after a failed read, so the curve then holds the channels read so far and the
    // caller learns of the failure from the result.
    curve->SetChannels(std::move(channels));
    curve->MarkChanged();
    return !cur.failed;
}

} // namespace

CAnimCurve* AnimCurve_ReadEmbedded(RecordCursor& cursor, bool inTable)
{
    // This word is read only to move the cursor past it. The record has no name before it, unlike
    // those in the ACRV chunk, so the curve stays unnamed.
    cursor.U32();
    CAnimCurve* curve = inTable ? AnimCurve_Create() : new CAnimCurve();
    if (!ReadChannels(cursor, curve)) {
        // The curve took its slot and root before its channels were read, so a broken record has
        // to give them back.
        if (inTable) AnimCurve_Remove(curve);
        return nullptr;
    }
    return curve;
}

bool ACRV_Load(const ChunkView& body)
{
    AnimCurve_FreeAll();
    uint32_t n = 0;
    if (!body.List(4, 4, &n)) {
        Loader_ChunkError(body.Chunk(), "curve count larger than the chunk");
        return false;
    }
    g_AnimCurves.assign(n, nullptr);
    const GameChunk& chunk = body.Chunk();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t offset = 0;
        body.U32(8 + 4 * uint64_t(i), &offset);
        // A zero offset leaves the slot null but still uses up the index, so later curves keep the
        // positions they have in the chunk.
        if (offset == 0) continue;
        RecordCursor cur(body.Data(), chunk.body, uint64_t(chunk.body) + chunk.length, offset);
        auto* curve = new CAnimCurve();
        curve->SetName(cur.Text());
        cur.U32();
        ReadChannels(cur, curve);
        curve->index = int32_t(i);
        curve->fromGameData = true;
        g_AnimCurves[i] = curve;
        ++g_AnimCurveCount;
        // The curve is entered and rooted before the failure check, so even a partly read one is
        // covered by AnimCurve_FreeAll.
        GCRoots_Add(curve);
        if (cur.failed) {
            Loader_ChunkError(chunk, "curve %u: %s", i, cur.error);
            return false;
        }
    }
    return true;
}
