// Sequences and animation curves below the engine: curve sampling against
// independent references, evaluation and resampling, the keyframe range
// searches per loop mode, the SEQN and ACRV readers on writer-made and
// damaged chunks, the script properties' refusals, and collection.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "animation/AnimCurve.h"
#include "animation/Animation.h"
#include "animation/RecordCursor.h"
#include "animation/Sequence.h"
#include "animation/SequenceChunk.h"
#include "animation/SequenceEval.h"
#include "animation/ScriptProps.h"
#include "gamedata/GameData.h"
#include "Platform/OutputChannel.h"
#include "tests/TempFolder.h"
#include "tools/qvgame/GameWriter.h"
#include "vm/Error.h"
#include "vm/GC.h"
#include "vm/GCHooks.h"
#include "vm/Property.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Variable.h"

namespace {

// Carries a VM error's message as a C++ exception, thrown by the hook that SetUp installs and
// caught by ErrorOf.
struct ScriptError {
    std::string message;
};

// The output sink is a lambda without captures, so it cannot reach the fixture object; it appends
// to this static string instead.
std::string& Captured()
{
    static std::string s;
    return s;
}

// Runs the animation code without the engine: it installs the script services, turns VM errors
// into exceptions and captures debug output. The objects tests create belong to the garbage
// collector and are not deleted by hand. A test roots what must live through a collection and
// removes the root at its end, so that TearDown can collect it.
class Animation : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The string outlives each test, so text from an earlier test could satisfy a search for a
        // message in this one.
        Captured().clear();
        Output::SetCaptureEnabled(false);
        Output::SetStdoutSink([](const char* t, size_t n) { Captured().append(t, n); });
        g_ErrorsSuppressed = g_ErrorWhileSuppressed = g_ErrorOccurred = false;
        GC_SetMainThread();
        // These services and name tables are process-wide and TearDown does not undo them, so they
        // are installed by the first test alone.
        static bool installed = false;
        if (!installed) {
            ScriptObject_InstallValueServices();
            Props_InstallServices();
            Variable_BuiltIn_Init([] { Variable_BuiltIn_Add("x", nullptr, nullptr); }, nullptr);
            Variable_InitNameTables(0, 8);
            installed = true;
        }
        g_VariableNameTablesExist = true;
        // Makes a VM error leave the call under test as a ScriptError, so the statements after the
        // failing one do not run. TearDown takes the hook out again.
        VM_SetErrorThrowHook([](const VMErrorReport& r) { throw ScriptError {r.message}; }, [] { return true; });
        // Once: the class prototypes the first objects make are rooted and
        // kept for the process.
        static bool reset = false;
        if (!reset) GC_Reset();
        reset = true;
        GC_Enable(true);
    }
    void TearDown() override
    {
        // The asset tables let go of their sequences and curves first, so that the collection
        // after them can free the objects. The sink is removed last and still receives whatever
        // these steps print.
        Sequence_FreeAll();
        AnimCurve_FreeAll();
        GC_CollectAll();
        VM_SetErrorThrowHook(nullptr, nullptr);
        Output::SetStdoutSink(nullptr);
    }

    // The property slot of a native class (its prototype holds the Property).
    static RValue* Slot(CScriptObject* o, const char* name)
    {
        return o->prototype->FindOwnSlot(Variable_GetSlot(name));
    }
    // The default index, INT32_MIN, stands for no index, so the property is written as a whole.
    // Any other value, 0 included, is an element index, which scalar properties refuse.
    static void Set(CScriptObject* o, const char* name, RValue value, int64_t index = INT32_MIN)
    {
        Property_Set(Slot(o, name), &value, o, index);
    }
    static RValue Get(CScriptObject* o, const char* name, int64_t index = INT32_MIN)
    {
        RValue out;
        RValue_SetUndefined(&out);
        Property_Get(&out, Slot(o, name), o, index);
        return out;
    }
    // Returns the message of the script error raised by the call, or an empty string if there was
    // none. Tests that compare with "" just require some refusal; the others pin the exact text.
    // Exceptions of other types pass through and fail the test.
    template <typename F>
    static std::string ErrorOf(F call)
    {
        try {
            call();
        } catch (const ScriptError& e) {
            return e.message;
        }
        return "";
    }
    // Wraps a native object in the kind of value a property setter receives from a script.
    static RValue Struct(CScriptObject* o)
    {
        RValue v;
        v.obj = o;
        v.flags = 0;
        v.kind = VALUE_OBJECT;
        return v;
    }
    // The returned value refers to a fresh array that holds the elements. A test that needs those
    // objects collected has to free the array first, as the track list test does with its own.
    static RValue ArrayOf(const std::vector<RValue>& values)
    {
        RValue a;
        RValue_SetUndefined(&a);
        RefArray* arr = Array_MakeFresh(&a, nullptr);
        for (const RValue& v : values) Array_PushValue(arr, &v);
        return a;
    }
};

// Builds a channel from rows of {x, value} or {x, value, inX, inY, outX, outY}. The handles are
// offsets from their point, not positions, and rows of another length than six leave them at their
// defaults. The types used here are 0 linear, 1 Catmull-Rom and 2 Bezier. The channel comes back
// unrooted.
CAnimCurveChannel* Channel(int32_t type, int32_t iterations, const std::vector<std::vector<float>>& points)
{
    auto* ch = new CAnimCurveChannel();
    ch->curveType = type;
    ch->iterations = iterations;
    std::vector<CAnimCurvePoint*> list;
    for (const auto& p : points) {
        auto* pt = new CAnimCurvePoint();
        pt->posx = p[0];
        pt->value = p[1];
        if (p.size() == 6) {
            pt->inX = p[2], pt->inY = p[3], pt->outX = p[4], pt->outY = p[5];
        }
        list.push_back(pt);
    }
    ch->SetPoints(list);
    return ch;
}

// ---------------------------------------------------------------------------
// Curves

TEST_F(Animation, LinearAndBezierSamplesMatchTheirDefinitions)
{
    CAnimCurveChannel* lin = Channel(0, 16, {{0, 0}, {1, 10}});
    GCRoots_Add(lin);
    lin->Resample();
    // A linear channel needs no points in between: its samples are the two points themselves, and
    // Evaluate interpolates, so 0.25 gives 2.5.
    ASSERT_EQ(lin->samples.size(), 2u);
    EXPECT_EQ(lin->samples[1].y, 10.0f);
    EXPECT_FLOAT_EQ(lin->Evaluate(0.25f), 2.5f);
    // Positions outside the points take the value of the nearer end. NaN reads as 0, the first
    // point's value.
    EXPECT_FLOAT_EQ(lin->Evaluate(-5.0f), 0.0f);
    EXPECT_FLOAT_EQ(lin->Evaluate(7.0f), 10.0f);
    EXPECT_FLOAT_EQ(lin->Evaluate(NAN), 0.0f);

    // Three points with handles against the closed-form cubic per span.
    const std::vector<std::vector<float>> pts = {{0, 0, 0, 0, 0.1f, 4}, {0.5f, 2, -0.2f, 1, 0.1f, -3}, {1, 8, -0.1f, 0.5f, 0, 0}};
    CAnimCurveChannel* bez = Channel(2, 16, pts);
    GCRoots_Add(bez);
    bez->Resample();
    // Each of the two spans gives 2 * 16 = 32 samples, and the last point closes the list: 65 in
    // all.
    ASSERT_EQ(bez->samples.size(), size_t((3 - 1) * 2 * 16 + 1));
    for (size_t k = 0; k < 2; ++k) {
        const auto& a = pts[k];
        const auto& b = pts[k + 1];
        const double p0[2] = {a[0], a[1]}, p1[2] = {b[0], b[1]};
        // Handles are added to their points to get the control points. For the first span c1 is (0
        // + 0.1, 0 + 4) = (0.1, 4) and c2 is (0.5 - 0.2, 2 + 1) = (0.3, 3).
        const double c1[2] = {a[0] + a[4], a[1] + a[5]}, c2[2] = {b[0] + b[2], b[1] + b[3]};
        // Stops at j = 31: t = 1 is the first sample of the next span, or the closing sample
        // checked after the loop.
        for (int j = 0; j < 32; ++j) {
            const double t = j / 32.0, u = 1 - t;
            // Both coordinates come from the cubic, so the samples are evenly spaced in t but not
            // in x.
            for (int d = 0; d < 2; ++d) {
                const double want = u * u * u * p0[d] + 3 * u * u * t * c1[d] + 3 * u * t * t * c2[d] + t * t * t * p1[d];
                const AnimCurveSample& s = bez->samples[k * 32 + size_t(j)];
                EXPECT_NEAR(d == 0 ? s.x : s.y, want, 1e-5) << "span " << k << " sample " << j;
            }
        }
    }
    EXPECT_EQ(bez->samples.back().y, 8.0f);
    // Two points, flat handles: sample 16 is the midpoint.
    CAnimCurveChannel* two = Channel(2, 16, {{0, 0}, {1, 10}});
    GCRoots_Add(two);
    two->Resample();
    ASSERT_EQ(two->samples.size(), 33u);
    EXPECT_NEAR(two->samples[16].x, 0.5, 1e-6);
    // With zero handles the control points fall on the end points. At t = 0.5 that gives 3 * 0.125
    // * 10 + 0.125 * 10 = 5.
    EXPECT_NEAR(two->samples[16].y, 5.0, 1e-5);
    GCRoots_Remove(lin);
    GCRoots_Remove(bez);
    GCRoots_Remove(two);
}

// The Catmull-Rom samples against a centripetal Catmull-Rom written in
// Python from the textbook recursion (Barry-Goldman), in doubles.
TEST_F(Animation, CatmullRomMatchesAnIndependentCentripetalSpline)
{
    const std::vector<std::vector<float>> pts = {{0, -5}, {0.2f, 3}, {0.45f, 2.5f}, {0.8f, 9}, {1, -1}};
    CAnimCurveChannel* cr = Channel(1, 8, pts);
    GCRoots_Add(cr);
    cr->Resample();
    // Catmull-Rom spans give one sample for each iteration, half as many as Bezier spans: 4 * 8 +
    // 1 = 33.
    ASSERT_EQ(cr->samples.size(), size_t((5 - 1) * 8 + 1));
    TempFolder tmp;
    const std::string script = tmp.Path() + "cr.py";
    // The reference scales values to 0..1 before measuring distances; here the range is 14, so 2
    // becomes 0.5. The end points are doubled to give the outer spans four control points. Their
    // distance is then zero, and 0.0001 takes its place so that no knot interval is empty: its
    // fourth root is 0.1. x is held between the previous sample and the span's end. The stream is
    // a temporary, so the file is closed before Python opens it.
    std::ofstream(script) << R"PY(
import math, sys
pts = [(0, -5), (0.2, 3), (0.45, 2.5), (0.8, 9), (1, -1)]
it = 8
lo = min(v for _, v in pts); hi = max(v for _, v in pts)
rng = hi - lo if hi - lo > 1 else 1
q = [(x, (v - lo) / rng) for x, v in pts]
q = [q[0]] + q + [q[-1]]
def gap(a, b):
    s = (b[0] - a[0]) ** 2 + (b[1] - a[1]) ** 2
    return (s if s != 0 else 0.0001) ** 0.25
def lerp(a, b, ta, tb, t):
    return tuple(a[i] * (tb - t) / (tb - ta) + b[i] * (t - ta) / (tb - ta) for i in range(2))
out = []
for k in range(len(pts) - 1):
    p0, p1, p2, p3 = q[k], q[k + 1], q[k + 2], q[k + 3]
    t0 = 0; t1 = gap(p0, p1); t2 = t1 + gap(p1, p2); t3 = t2 + gap(p2, p3)
    prev = p1[0]
    for j in range(it):
        t = t1 + (t2 - t1) * j / it
        a1 = lerp(p0, p1, t0, t1, t); a2 = lerp(p1, p2, t1, t2, t); a3 = lerp(p2, p3, t2, t3, t)
        b1 = lerp(a1, a2, t0, t2, t); b2 = lerp(a2, a3, t1, t3, t)
        c = lerp(b1, b2, t1, t2, t)
        x = min(max(c[0], prev), p2[0]); prev = x
        out.append((x, c[1] * rng + lo))
out.append(pts[-1])
for x, y in out: print("%.9f %.9f" % (x, y))
)PY";
    // The path is quoted for the shell. The test needs Python at this place and fails without it.
    FILE* p = popen(("/usr/bin/python3 '" + script + "'").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::vector<std::pair<double, double>> want;
    double x, y;
    while (fscanf(p, "%lf %lf", &x, &y) == 2) want.emplace_back(x, y);
    // The exit status tells a script that broke off apart from one whose samples differ.
    ASSERT_EQ(pclose(p), 0);
    ASSERT_EQ(want.size(), cr->samples.size());
    float lastX = -1;
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(cr->samples[i].x, want[i].first, 1e-5) << i;
        EXPECT_NEAR(cr->samples[i].y, want[i].second, 1e-5) << i;
        // Evaluation looks samples up by x, so a spline that swings back in x has to be held in
        // place.
        EXPECT_GE(cr->samples[i].x, lastX) << "x never decreases";
        lastX = cr->samples[i].x;
    }
    // The first sample of each span is its start point.
    EXPECT_NEAR(cr->samples[8].x, 0.2, 1e-6);
    // Sample 8 starts the second span, so it must be the point (0.2, 3) itself after scaling down
    // and back up.
    EXPECT_NEAR(cr->samples[8].y, 3.0, 1e-5);
    // All values negative: lo is the minimum, hi stays at the smallest normal.
    CAnimCurveChannel* neg = Channel(1, 4, {{0, -5}, {1, -3}});
    GCRoots_Add(neg);
    neg->Resample();
    // The ends must come back as the exact point values, with no rounding left from the scaling.
    EXPECT_EQ(neg->samples.front().y, -5.0f);
    EXPECT_EQ(neg->samples.back().y, -3.0f);
    GCRoots_Remove(cr);
    GCRoots_Remove(neg);
}

// Follows the life of the sample cache: Evaluate builds it on demand, an edit makes it stale, and
// the next Evaluate builds it again. The rest checks the limits that keep a script from asking for
// unbounded memory, and channels with too few points.
TEST_F(Animation, ChannelsResampleOncePerChangeAndCapTheirSize)
{
    CAnimCurveChannel* ch = Channel(1, 16, {{0, 0}, {0.5f, 1}, {1, 0}});
    GCRoots_Add(ch);
    EXPECT_TRUE(ch->NeedsResample());
    ch->Evaluate(0.5f);
    EXPECT_FALSE(ch->NeedsResample());
    EXPECT_EQ(ch->samples.size(), 33u);
    // A point's change is seen once.
    ch->points[1]->value = 4;
    // The value was written straight to the field, which by itself tells no one. MarkChanged is
    // what makes the channel see the edit.
    ch->points[1]->MarkChanged();
    EXPECT_TRUE(ch->NeedsResample());
    EXPECT_NEAR(ch->Evaluate(0.5f), 4.0f, 1e-5);
    EXPECT_FALSE(ch->NeedsResample());
    // iterations from a script: emptied samples, capped.
    Set(ch, "iterations", RValue_MakeReal(4));
    EXPECT_TRUE(ch->samples.empty());
    ch->Evaluate(0);
    // Two spans of 4 iterations and the closing point make 9 samples.
    EXPECT_EQ(ch->samples.size(), 9u);
    // Far beyond the range of an int32, so the value has to be limited before it is narrowed.
    Set(ch, "iterations", RValue_MakeReal(1e12));
    EXPECT_EQ(ch->iterations, kAnimCurveMaxIterations);
    // Many points with the largest iterations stay within the sample cap.
    std::vector<std::vector<float>> many;
    for (int i = 0; i < 3000; ++i) many.push_back({i / 2999.0f, float(i % 7)});
    CAnimCurveChannel* big = Channel(2, kAnimCurveMaxIterations, many);
    GCRoots_Add(big);
    big->Evaluate(0.3f);
    EXPECT_LE(int64_t(big->samples.size()), kAnimCurveMaxSamples);
    // 2999 spans at the lowest Bezier density, one iteration, already give 5999 samples. The cap
    // may thin the samples but must not drop spans.
    EXPECT_GT(big->samples.size(), 2999u * 2);
    // One point: a debug line and no samples for Bezier; linear keeps it.
    CAnimCurveChannel* one = Channel(2, 16, {{0.5f, 3}});
    GCRoots_Add(one);
    EXPECT_EQ(one->Evaluate(0.5f), 0.0f);
    EXPECT_NE(Captured().find("Cannot evaluate bezier animation curve, a minimum of 2 points is required"),
              std::string::npos);
    one->curveType = 0;
    EXPECT_EQ(one->Evaluate(0.9f), 3.0f);
    // points = [p, 3] is refused and keeps the old points.
    RValue list = ArrayOf({Struct(ch->points[0]), RValue_MakeReal(3)});
    // The first entry is a valid point. The list is refused as a whole and not taken up to the bad
    // entry, so the three old points stay.
    EXPECT_EQ(ErrorOf([&] { Set(ch, "points", list); }), "Entry 1 in array passed to points property is not a point");
    EXPECT_EQ(ch->points.size(), 3u);
    RValue_Free(&list);
    for (auto* o : {ch, big, one}) GCRoots_Remove(o);
}

// ---------------------------------------------------------------------------
// Keyframe stores

CSequenceKeyframeStore* Store(const std::vector<float>& frames, float length = 0)
{
    // Makes a store of moment keyframes, all of the same length and without stretch. The frames
    // may come in any order, because AddKeyframe sorts them.
    auto* s = new CSequenceKeyframeStore(SEQDATA_MOMENT);
    for (float f : frames) s->AddKeyframe(f, length, false, new CSequenceKeyframe());
    return s;
}

// Turns a search result into the frames it visits, in order. A result is up to two runs of
// keyframe indices, each running up or down, and a first index of -1 marks an empty run. In the
// test below, first {5, 0} and last {6, 1} give the frames 28, 29, 0, 1.
std::vector<float> Walk(const CSequenceKeyframeStore* s, const int32_t first[2], const int32_t last[2])
{
    std::vector<float> out;
    for (int r = 0; r < 2; ++r) {
        if (first[r] == -1) continue;
        const int32_t step = first[r] <= last[r] ? 1 : -1;
        for (int32_t i = first[r];; i += step) {
            out.push_back(s->keyframes[size_t(i)]->frame);
            // Compares before stepping, so a run of one keyframe ends properly and a downward run
            // can end at index 0.
            if (i == last[r]) break;
        }
    }
    return out;
}

// Checks which keyframes one step of the play head passes, for each loop mode, direction and wrap.
// A keyframe reported twice would fire its event twice, and one left out would lose it.
TEST_F(Animation, LoopedRangeSearchPerModeDirectionAndWrap)
{
    CSequenceKeyframeStore* s = Store({0, 1, 10, 15, 20, 28, 29, 30});
    GCRoots_Add(s);
    struct Case {
        const char* name;
        int32_t mode;
        float from, to, dir;
        bool inclusive, wrapped;
        std::vector<float> want;
    };
    // The start frame belongs to the step and the end frame to the next one: 10 to 20 gives 10 and
    // 15. At the end of the sequence no step follows, so `inclusive` adds the last frame. For a
    // wrapped step `dir` is the direction after the wrap or bounce: 28 to 29 with -1 went up to 30
    // and turned back.
    const std::vector<Case> cases = {
        {"once forward", 0, 10, 20, 1, false, false, {10, 15}},
        {"once forward to the end, inclusive", 0, 28, 30, 1, true, false, {28, 29, 30}},
        {"once forward to the end, exclusive", 0, 28, 30, 1, false, false, {28, 29}},
        {"once backward", 0, 20, 10, -1, false, false, {20, 15}},
        {"once backward to 0, inclusive", 0, 1, 0, -1, true, false, {1, 0}},
        {"loop forward wrapped", 1, 28, 2, 1, false, true, {28, 29, 0, 1}},
        {"loop forward wrapped, inclusive", 1, 28, 2, 1, true, true, {28, 29, 30, 0, 1}},
        {"loop backward wrapped", 1, 1, 29, -1, false, true, {1, 30}},
        {"loop forward plain", 1, 10, 16, 1, false, false, {10, 15}},
        {"ping-pong bounced at the end", 2, 28, 29, -1, true, true, {28, 29, 30}},
        {"ping-pong bounced at 0", 2, 1, 2, 1, true, true, {1, 0, 1}},
        {"ping-pong plain forward", 2, 10, 16, 1, true, false, {10, 15}},
        {"unknown mode", 3, 0, 30, 1, true, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t first[2], last[2];
        const bool found = s->FindKeyframeRangeLooped(c.mode, 1.0f, 30, c.from, c.to, c.dir, first, last,
                                                      c.inclusive, c.wrapped);
        EXPECT_EQ(found, !c.want.empty());
        // Walk also runs when nothing was found, so the search has to set both first entries to -1
        // in that case.
        EXPECT_EQ(Walk(s, first, last), c.want);
    }
    // Ping-pong with a zero step time and a zero-length sequence: no division.
    int32_t first[2], last[2];
    EXPECT_FALSE(s->FindKeyframeRangeLooped(2, 0.0f, 0.0f, 5, 5, 1, first, last, false, false));
    // An empty store finds nothing; a span before the only keyframe neither.
    CSequenceKeyframeStore* empty = Store({});
    CSequenceKeyframeStore* late = Store({50});
    for (int mode = 0; mode < 3; ++mode) {
        EXPECT_FALSE(empty->FindKeyframeRangeLooped(mode, 1, 30, 0, 30, 1, first, last, true, false));
        EXPECT_FALSE(late->FindKeyframeRangeLooped(mode, 1, 60, 0, 30, 1, first, last, true, false));
    }
    GCRoots_Remove(s);
}

// Covers how a store orders its keyframes, which keyframe holds a given frame, how long each one
// lasts, and how edits reach the store's change stamp.
TEST_F(Animation, StoresKeepFrameOrderAndCoverage)
{
    CSequenceKeyframeStore* s = Store({5, 1, 3}, 1);
    GCRoots_Add(s);
    ASSERT_EQ(s->GetCount(), 3);
    EXPECT_EQ(s->keyframes[0]->frame, 1);
    EXPECT_EQ(s->keyframes[2]->frame, 5);
    // A second keyframe at the same frame is refused and changes nothing.
    const int32_t stamp = s->changeStamp;
    auto* dup = new CSequenceKeyframe();
    EXPECT_FALSE(s->AddKeyframe(3, 1, false, dup));
    EXPECT_EQ(s->GetCount(), 3);
    // The stamp must stay as it was, or caches built on the store would be rebuilt for nothing.
    EXPECT_EQ(s->changeStamp, stamp);
    // Coverage [frame, frame + length); the last one also at the exact end.
    EXPECT_EQ(s->FindKeyframeIndex(1.5f, 6), 0);
    EXPECT_EQ(s->FindKeyframeIndex(2.0f, 6), -1);
    // The last keyframe covers 5 up to 6. In a sequence 6 long, a head resting on the end still
    // finds it.
    EXPECT_EQ(s->FindKeyframeIndex(6.0f, 6), 2);
    // In a sequence 7 long, frame 6 is not the end, so the half-open rule applies and no keyframe
    // covers it.
    EXPECT_EQ(s->FindKeyframeIndex(6.0f, 7), -1);
    // Stretched: up to the next keyframe, the last one forever.
    s->keyframes[0]->stretch = true;
    s->keyframes[2]->stretch = true;
    EXPECT_EQ(s->FindKeyframeIndex(2.5f, 6), 0);
    EXPECT_EQ(s->FindKeyframeIndex(1000.0f, 6), 2);
    // A stretched keyframe lasts until the next one, 3 - 1 = 2, whatever its stored length. The
    // last one lasts until the sequence ends, 8 - 5 = 3. An index outside the store gives 0.
    EXPECT_EQ(s->GetKeyframeLength(0, 6), 2.0f);
    EXPECT_EQ(s->GetKeyframeLength(2, 8), 3.0f);
    EXPECT_EQ(s->GetKeyframeLength(-1, 8), 0.0f);
    // A changed keyframe shows in the store's stamp once.
    const int32_t seen = s->changeStamp;
    EXPECT_FALSE(s->HasChangedSince(seen));
    s->keyframes[1]->MarkChanged();
    EXPECT_TRUE(s->HasChangedSince(seen));
    EXPECT_FALSE(s->HasChangedSince(s->changeStamp));
    GCRoots_Remove(s);
}

// ---------------------------------------------------------------------------
// Readers

struct Loaded {
    // Open receives a pointer into this vector. It is declared before `data` so that it is
    // destroyed after it.
    std::vector<uint8_t> bytes;
    GameData data;
    bool ok = false;
    ~Loaded() { data.Close(); }
};

// Writes the game and runs the readers of `tags` in order.
void Load(qvgame::GameWriter& g, Loaded& out, std::vector<const char*> tags = {"ACRV", "SEQN"})
{
    std::vector<std::string> errors;
    // A failed ASSERT leaves just this function, not the test. `ok` is then still false, which the
    // callers check.
    ASSERT_TRUE(g.Build(out.bytes, errors)) << (errors.empty() ? "" : errors[0]);
    ASSERT_EQ(out.data.Open(out.bytes.data(), uint32_t(out.bytes.size())), GameData::Status::Ok);
    out.ok = true;
    for (const char* tag : tags) {
        // ChunkTag takes a string literal of four characters and its terminator, so the pointer is
        // cast back to an array of five.
        const GameChunk* c = out.data.Find(ChunkTag(*reinterpret_cast<const char(*)[5]>(tag)));
        // A tag the game does not contain is passed over and does not count as a failure.
        if (c == nullptr) continue;
        ChunkView v(out.data, *c);
        const bool ok = std::string(tag) == "ACRV" ? ACRV_Load(v) : SEQN_Load(v);
        out.ok = out.ok && ok;
    }
}

qvgame::GameSeqChannel Ch(int32_t channel)
{
    qvgame::GameSeqChannel c;
    c.channel = channel;
    return c;
}

// A curve marked missing still takes up its slot, because other data refers to curves by index.
// The table gets three entries, the count says two, and curveC keeps index 2.
TEST_F(Animation, CurveChunkFillsTheTableBySlot)
{
    qvgame::GameWriter g;
    qvgame::GameCurveChannel ch{"x", 0, 16, {{0, 0}, {1, 10}}};
    g.animCurves = {{"curveA", {ch}}, {"", {}, true}, {"curveC", {ch, {"y", 2, 4, {{0, 1}, {1, 2}}}}}};
    Loaded l;
    Load(g, l);
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(g_AnimCurves.size(), 3u);
    EXPECT_EQ(g_AnimCurveCount, 2);
    ASSERT_NE(AnimCurve_Get(0), nullptr);
    EXPECT_EQ(AnimCurve_Get(1), nullptr);
    CAnimCurve* c = AnimCurve_Get(2);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->index, 2);
    EXPECT_TRUE(c->fromGameData);
    EXPECT_STREQ(c->name, "curveC");
    ASSERT_EQ(c->channels.size(), 2u);
    EXPECT_STREQ(c->channels[1]->name, "y");
    EXPECT_EQ(c->channels[1]->curveType, 2);
    EXPECT_FLOAT_EQ(AnimCurve_Get(0)->channels[0]->Evaluate(0.25f), 2.5f);
    // Survives a full collection (rooted), leaves the table on reset.
    GC_CollectAll();
    EXPECT_FLOAT_EQ(AnimCurve_Get(0)->channels[0]->Evaluate(0.5f), 5.0f);
}

// A sequence with one track of every type, each with a keyframe.
qvgame::GameSequence EveryTrackType()
{
    qvgame::GameSequence s;
    s.name = "seqAll";
    s.length = 60;
    s.loopmode = 2;
    qvgame::GameSeqChannel msg = Ch(0);
    msg.events = {std::string("hello"), std::nullopt};
    // Listed in descending order on purpose. The first frame is close enough to 60 to snap to it,
    // the second is not, so after loading they must stand as 59.999 and 60. The length of 3 must
    // come back as 0.
    s.messages = {{59.9999f, 3, false, {msg}}, {59.999f, 0, false, {msg}}};
    qvgame::GameSeqChannel moment = Ch(0);
    moment.momentName = "scr_moment";
    s.moments = {{10, 0, false, {moment}}};
    // Just the first hook ends up in hookNames: the second has a name but index -1, the third an
    // index but no name. namedHookCount counts both named ones and so becomes 2.
    s.hooks = {{3, "scr_step"}, {-1, "scr_none"}, {4, ""}};
    for (int32_t type : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 17, 18, 19}) {
        qvgame::GameSeqTrack t;
        t.type = type;
        t.name = "t" + std::to_string(type);
        qvgame::GameSeqChannel c = Ch(0);
        c.ints[0] = 7;
        c.value = 1.5f;
        c.text = "txt";
        c.boolWord = 0x100; // low byte 0: false
        if (type == 17) c.ints[0] = 2; // wrap word 2 reads as false
        if (type == 3) c.embeddedCurve = std::vector<qvgame::GameCurveChannel>{{"e", 0, 16, {{0, 0}, {1, 1}}}};
        t.keyframes = {{0, 5, false, {c}}};
        s.tracks.push_back(t);
    }
    s.tracks[0].attributes = {{1, 0}, {5, 0}};
    s.tracks[0].curves = {{{"owned", 0, 16, {{0, 3}}}}};
    s.tracks[0].otherResources = {"QVOther"};
    // Entry 7 is the track of type 8, and entries 8 and 9 have types 9 and 10. They are copied, so
    // the top level still has 16 tracks.
    s.tracks[7].subTracks = {s.tracks[8], s.tracks[9]}; // clip mask with mask and subject
    return s;
}

// Loads the sequence built above and compares each kind of payload with what was written, then
// collects garbage to show that the tracks, keyframes and curves are reachable from the sequence
// alone.
TEST_F(Animation, SequenceChunkReadsEveryTrackType)
{
    qvgame::GameWriter g;
    g.sequences = {EveryTrackType(), qvgame::GameSequence{}};
    g.sequences[1].missing = true;
    Loaded l;
    Load(g, l);
    // Prints the captured debug lines on failure, which say why the reader refused the chunk.
    ASSERT_TRUE(l.ok) << Captured();
    ASSERT_EQ(g_Sequences.size(), 2u);
    EXPECT_EQ(Sequence_Get(1), nullptr);
    CSequence* s = Sequence_Get(0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->loadedFromGameData);
    EXPECT_STREQ(s->name, "seqAll");
    EXPECT_EQ(s->loopmode, 2);
    // Messages: 59.9999 snaps to 60, 59.999 stays; lengths read as 0.
    ASSERT_EQ(s->messageEventKeyframes->GetCount(), 2);
    EXPECT_EQ(s->messageEventKeyframes->keyframes[0]->frame, 59.999f);
    EXPECT_EQ(s->messageEventKeyframes->keyframes[1]->frame, 60.0f);
    EXPECT_EQ(s->messageEventKeyframes->keyframes[1]->length, 0.0f);
    const CSequenceKeyframeData* m = s->messageEventKeyframes->keyframes[1]->FirstData();
    ASSERT_EQ(m->events.size(), 2u);
    EXPECT_STREQ(m->events[0], "hello");
    // An event written without a string keeps its place in the list as a null pointer, so code
    // that walks the events has to test for it.
    EXPECT_EQ(m->events[1], nullptr);
    ASSERT_EQ(s->momentKeyframes->GetCount(), 1);
    EXPECT_STREQ(s->momentKeyframes->keyframes[0]->FirstData()->text, "scr_moment");
    EXPECT_EQ(s->namedHookCount, 2);
    ASSERT_EQ(s->hookNames.size(), 1u);
    EXPECT_EQ(s->hookNames[0].first, 3);
    // Tracks iterate in the reverse of the file's order.
    const std::vector<CSequenceTrack*> tracks = s->Tracks();
    ASSERT_EQ(tracks.size(), 16u);
    // lastTrack is where iteration ends, and it holds the first track of the file.
    EXPECT_EQ(s->lastTrack->type, 1);
    const std::vector<int32_t> want = {19, 18, 17, 14, 13, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1};
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(tracks[i]->type, want[i]);
        // Track types without keyframes of their own, such as groups, must have a null store and
        // not an empty one.
        EXPECT_EQ(SequenceTrack_HasKeyframes(want[i]), tracks[i]->keyframes != nullptr);
        if (tracks[i]->keyframes) {
            EXPECT_EQ(tracks[i]->keyframes->GetCount(), 1) << want[i];
        }
    }
    const CSequenceTrack* graphic = tracks[15];
    EXPECT_TRUE(graphic->HasAttribute(1));
    EXPECT_FALSE(graphic->HasAttribute(5));
    ASSERT_EQ(graphic->ownedCurves.size(), 1u);
    // A curve owned by a track gets an index and can be found in the curve table, although the
    // game has no ACRV entry for it.
    EXPECT_EQ(AnimCurve_Get(graphic->ownedCurves[0]->index), graphic->ownedCurves[0]);
    EXPECT_EQ(graphic->keyframes->keyframes[0]->FirstData()->ints[0], 7);
    const CSequenceTrack* clip = tracks[8];
    ASSERT_EQ(clip->type, 8);
    ASSERT_EQ(clip->SubTracks().size(), 2u);
    // Sub-tracks are reversed as well: type 10 was written second and comes first.
    EXPECT_EQ(clip->SubTracks()[0]->type, 10);
    EXPECT_EQ(clip->SubTracks()[0]->parent, clip);
    // Gives the first payload of the top-level track of a type. The cast on the last return is
    // there because both returns of a lambda must have the same type.
    auto data = [&](int32_t type) {
        for (CSequenceTrack* t : tracks)
            if (t->type == type) return t->keyframes->keyframes[0]->FirstData();
        return static_cast<CSequenceKeyframeData*>(nullptr);
    };
    EXPECT_EQ(data(3)->value, 1.5f);
    ASSERT_NE(data(3)->curve, nullptr);
    // In contrast to a track's owned curve, one embedded in a keyframe has no slot in the table,
    // which the index -1 shows.
    EXPECT_EQ(data(3)->curve->index, -1);
    EXPECT_FALSE(data(5)->boolValue);
    EXPECT_STREQ(data(6)->text, "txt");
    EXPECT_FALSE(data(17)->wrap);
    EXPECT_EQ(data(2)->ints[1], -1);
    // Everything stays reachable from the rooted sequence.
    GC_CollectAll();
    EXPECT_EQ(Sequence_Get(0)->Tracks().size(), 16u);
    EXPECT_EQ(data(3)->curve->channels[0]->points.size(), 2u);
}

// Each case starts from a valid sequence of two tracks and breaks one thing. The reader has to
// return false for each, without reading past the chunk, following a loop forever or running out
// of stack.
TEST_F(Animation, BrokenSequenceChunksAreRefused)
{
    struct Case {
        const char* name;
        void (*edit)(qvgame::GameSequence&);
    };
    const std::vector<Case> cases = {
        {"unknown model name", [](qvgame::GameSequence& s) { s.tracks[0].modelName = "QVNoSuchTrack"; }},
        {"keyframe count past the chunk", [](qvgame::GameSequence& s) { s.tracks[0].keyframeCountWord = 0x7FFFFFF; }},
        {"moment with two names",
         [](qvgame::GameSequence& s) {
             qvgame::GameSeqChannel c = Ch(0);
             c.momentName = "a";
             c.momentNameCount = 2;
             s.moments = {{1, 0, false, {c}}};
         }},
        // Track 0 links to track 1 (not read yet: its own store), track 1
        // links back to track 0: the chain comes back.
        {"link chain that comes back",
         [](qvgame::GameSequence& s) {
             // Attribute 0 links a track to another by track id. Ids come from a global counter,
             // and this edit runs before the load, so the counter's present value will be the id
             // of track 0 and the next one that of track 1.
             s.tracks[0].attributes = {{0, int32_t(g_SequenceTrackIdCounter + 1)}};
             s.tracks[1].attributes = {{0, int32_t(g_SequenceTrackIdCounter)}};
         }},
        {"tracks nested too deep",
         [](qvgame::GameSequence& s) {
             qvgame::GameSeqTrack t;
             t.type = 11;
             // Wraps the group 70 times, which gives 71 levels and must exceed the depth the
             // reader is willing to follow.
             for (int i = 0; i < 70; ++i) {
                 qvgame::GameSeqTrack outer;
                 outer.type = 11;
                 outer.subTracks = {t};
                 t = outer;
             }
             s.tracks.push_back(t);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvgame::GameSequence s;
        s.tracks.resize(2);
        s.tracks[0].type = 1;
        s.tracks[1].type = 1;
        s.tracks[0].keyframes = {{0, 1, false, {Ch(0)}}};
        s.tracks[1].keyframes = {{0, 1, false, {Ch(0)}}};
        c.edit(s);
        qvgame::GameWriter g;
        g.sequences = {s};
        Loaded l;
        // Loads SEQN alone, so a refusal cannot come from the curve reader.
        Load(g, l, {"SEQN"});
        EXPECT_FALSE(l.ok);
        // Clears what the refused load left in the table, so that the next case starts empty.
        Sequence_FreeAll();
        GC_CollectAll();
    }
    // A record offset outside the chunk and a count larger than the chunk.
    qvgame::GameWriter g;
    g.sequences = {qvgame::GameSequence{}};
    std::vector<uint8_t> bytes;
    std::vector<std::string> errors;
    ASSERT_TRUE(g.Build(bytes, errors));
    GameData data;
    ASSERT_EQ(data.Open(bytes.data(), uint32_t(bytes.size())), GameData::Status::Ok);
    const GameChunk* chunk = data.Find(ChunkTag("SEQN"));
    ASSERT_NE(chunk, nullptr);
    uint32_t offset;
    // The first record's offset sits 8 bytes into the chunk body and the record count 4 bytes in.
    // The bytes are changed after Open, so the test relies on GameData reading them in place.
    memcpy(&offset, bytes.data() + chunk->body + 8, 4);
    const uint32_t outside = 16;
    memcpy(bytes.data() + chunk->body + 8, &outside, 4);
    EXPECT_FALSE(SEQN_Load(ChunkView(data, *chunk)));
    // The good offset goes back first, so that the second refusal is due to the count alone.
    memcpy(bytes.data() + chunk->body + 8, &offset, 4);
    // Times four bytes an offset, this count is exactly 2^32. A size check in 32 bits would see 0
    // and let it pass.
    const uint32_t huge = 0x40000000;
    memcpy(bytes.data() + chunk->body + 4, &huge, 4);
    EXPECT_FALSE(SEQN_Load(ChunkView(data, *chunk)));
    data.Close();
}

// ---------------------------------------------------------------------------
// Script properties

TEST_F(Animation, TrackListsRefuseDuplicatesAndAncestors)
{
    auto* s = new CSequence();
    GCRoots_Add(s);
    auto* a = new CSequenceTrack(SEQTRACK_GROUP);
    auto* b = new CSequenceTrack(SEQTRACK_GROUP);
    auto* c = new CSequenceTrack(SEQTRACK_GRAPHIC);
    RValue abc = ArrayOf({Struct(a), Struct(b), Struct(c)});
    Set(s, "tracks", abc);
    ASSERT_EQ(s->Tracks().size(), 3u);
    // A sequence is walked from the last array entry back, so [a, b, c] starts with c. The
    // sub-tracks of a track come in array order, as the check on a's list shows.
    EXPECT_EQ(s->Tracks()[0], c);
    Set(a, "tracks", ArrayOf({Struct(b), Struct(c)}));
    EXPECT_EQ(a->SubTracks(), (std::vector<CSequenceTrack*>{b, c}));
    EXPECT_EQ(b->parent, a);
    // Relinked, b and c left the sequence's list (c ends it now).
    EXPECT_EQ(s->Tracks(), (std::vector<CSequenceTrack*>{c}));
    // [x, x], the track itself and its parent are refused; nothing changes.
    EXPECT_NE(ErrorOf([&] { Set(s, "tracks", ArrayOf({Struct(a), Struct(a)})); }), "");
    EXPECT_EQ(s->Tracks(), (std::vector<CSequenceTrack*>{c}));
    EXPECT_NE(ErrorOf([&] { Set(b, "tracks", ArrayOf({Struct(b)})); }), "");
    EXPECT_NE(ErrorOf([&] { Set(b, "tracks", ArrayOf({Struct(a)})); }), "");
    EXPECT_TRUE(b->SubTracks().empty());
    // Here the text is fixed: it names the position of the entry that is no track, and a keeps
    // both of its sub-tracks.
    EXPECT_EQ(ErrorOf([&] { Set(a, "tracks", ArrayOf({Struct(b), RValue_MakeReal(5)})); }),
              "Entry 1 in array passed to tracks property is not a track");
    EXPECT_EQ(a->SubTracks().size(), 2u);
    // b moved to the top level still sits in a's list: a under b's child
    // would close a loop a -> b -> d -> a.
    auto* d = new CSequenceTrack(SEQTRACK_GROUP);
    Set(b, "tracks", ArrayOf({Struct(d)}));
    Set(s, "tracks", ArrayOf({Struct(b)}));
    EXPECT_EQ(b->parent, nullptr);
    // Going up from d by parent pointers finds b and then null, so a would look acceptable. The
    // refusal has to come from following the lists downwards from a, which lists b, which lists d.
    EXPECT_NE(ErrorOf([&] { Set(d, "tracks", ArrayOf({Struct(a)})); }), "");
    EXPECT_TRUE(d->SubTracks().empty());
    // Scalar rows refuse an index; range writes are debug lines.
    EXPECT_EQ(ErrorOf([&] { Get(s, "length", 0); }), "trying to index a property which is not an array");
    Set(s, "loopmode", RValue_MakeReal(3));
    // An out-of-range loop mode leaves the old one in place and logs a line; it raises no script
    // error.
    EXPECT_EQ(s->loopmode, 0);
    EXPECT_NE(Captured().find("Trying to set loopmode property of sequence to out-of-bounds value 3.000000"),
              std::string::npos);
    Set(s, "length", RValue_MakeReal(-4));
    // A negative length ends up as 0, as does a NaN volume below.
    EXPECT_EQ(s->length, 0.0f);
    Set(s, "volume", RValue_MakeReal(NAN));
    EXPECT_EQ(s->volume, 0.0f);
    // visible = false twice makes one entry; true removes it.
    Set(a, "visible", RValue_MakeReal(0));
    Set(a, "visible", RValue_MakeReal(0));
    // Attributes are a list, so setting the same one again must find the existing entry and not
    // append another.
    EXPECT_EQ(a->attributes.size(), 1u);
    Set(a, "visible", RValue_MakeReal(1));
    EXPECT_TRUE(a->attributes.empty());
    // A track without a store reads keyframes as -1, whole or indexed.
    EXPECT_EQ(RValue_ToReal(&(const RValue&)Get(a, "keyframes", 3)), -1.0);
    // Every level's two tracks share the next level's list: a walk that
    // followed every path would visit 2^40 tracks; it stops at its budget.
    std::vector<CSequenceTrack*> level = {new CSequenceTrack(SEQTRACK_GROUP), new CSequenceTrack(SEQTRACK_GROUP)};
    Set(d, "tracks", ArrayOf({Struct(level[0]), Struct(level[1])}));
    // Each round gives both tracks of the level the same two children, a group and an instance
    // track. Forty rounds make about 80 tracks but double the number of paths each time.
    for (int i = 0; i < 40; ++i) {
        std::vector<CSequenceTrack*> next = {new CSequenceTrack(SEQTRACK_GROUP), new CSequenceTrack(SEQTRACK_INSTANCE)};
        auto* kf = new CSequenceKeyframe();
        auto* data = new CSequenceKeyframeData(SEQTRACK_INSTANCE);
        // A different object index in each round, so the results do not collapse into one value.
        data->ints[0] = i;
        kf->SetChannel(0, data);
        next[1]->keyframes->AddKeyframe(0, 1, false, kf);
        for (CSequenceTrack* t : level) Set(t, "tracks", ArrayOf({Struct(next[0]), Struct(next[1])}));
        level = next;
    }
    const std::vector<int32_t> objects = Sequence_CollectObjectIndices(s);
    // How many objects are found depends on where the budget ends, so the test asks just for some.
    // Its main point is that the call returns.
    EXPECT_FALSE(objects.empty());
    // Collected once nothing holds them: the track map forgets them.
    const int32_t id = c->id;
    // Everything that holds c has to let go before the collection: the lists of s and a, the
    // script array abc, and the root on s. The id was read beforehand, because c itself is freed.
    Set(s, "tracks", ArrayOf({}));
    Set(a, "tracks", ArrayOf({}));
    RValue_Free(&abc);
    GCRoots_Remove(s);
    GC_CollectAll();
    EXPECT_EQ(g_SequenceTrackMap.count(id), 0u);
}

} // namespace

// Element indices given to property accessors as doubles saturate: NaN is 0,
// huge values and infinities stay at the int64 ends (no undefined cast).
TEST_F(Animation, PropertyIndicesFromDoublesSaturate)
{
    struct Case {
        double in;
        int64_t want;
    };
    // Fractions are cut towards zero: 3.9 gives 3 and -2.5 gives -2.
    const Case cases[] = {{3.9, 3}, {-2.5, -2}, {std::nan(""), 0}, {1e300, INT64_MAX}, {-1e300, INT64_MIN},
                          {HUGE_VAL, INT64_MAX}, {-HUGE_VAL, INT64_MIN}};
    for (const Case& c : cases) {
        RValue v;
        RValue_SetReal(&v, c.in);
        RValue* args[1] = {&v};
        // A start value that no case expects, so a reader that returned true without writing the
        // index would be noticed.
        int64_t index = 12345;
        ASSERT_TRUE(Prop_Index(1, args, 0, &index)) << c.in;
        EXPECT_EQ(index, c.want) << c.in;
    }
}

// ---------------------------------------------------------------------------
// Track evaluation

namespace {

// Describes one keyframe for MakeTrack. Real tracks use `values`, colour tracks `colour`, and a
// track that needs neither leaves both at their defaults.
struct Key {
    float frame, length;
    bool stretch;
    std::vector<float> values; // channel i = values[i]
    uint32_t colour = 0;
};

// Builds an unrooted track with one payload for each channel. With a name it also gets the
// parameter code of that name, which decides what it drives on a node.
CSequenceTrack* MakeTrack(int32_t type, int32_t interpolation, const std::vector<Key>& keys, const char* name = nullptr)
{
    auto* t = new CSequenceTrack(type);
    t->interpolation = interpolation;
    if (name != nullptr) {
        t->SetName(name);
        t->subType = SequenceParam_FromName(name);
    }
    for (const Key& k : keys) {
        auto* kf = new CSequenceKeyframe();
        // A key without values still gets a payload on channel 0. Colour and sprite tracks depend
        // on it, because their data sits in other fields.
        for (size_t c = 0; c < std::max<size_t>(k.values.size(), 1); ++c) {
            auto* d = new CSequenceKeyframeData(type);
            d->channel = int32_t(c);
            if (c < k.values.size()) d->value = k.values[c];
            d->colour = k.colour;
            kf->SetChannel(int32_t(c), d);
        }
        t->keyframes->AddKeyframe(k.frame, k.length, k.stretch, kf);
    }
    return t;
}

float At(CSequenceTrack* t, float head, int32_t channel = 0, float length = 60)
{
    // Remains in place when the evaluator writes nothing, so -999 means that the track gave no
    // value.
    float v = -999;
    SequenceTrack_EvaluateChannel(t, channel, head, length, &v);
    return v;
}

} // namespace

// Real tracks step or blend between their keyframes' points; stretched
// keyframes hold until the next; colour tracks blend over the frame before
// the next keyframe.
TEST_F(Animation, RealAndColourTracksSampleTheirKeyframes)
{
    CSequenceTrack* on = MakeTrack(SEQTRACK_REAL, 1, {{0, 10, false, {0}}, {20, 1, false, {10}}});
    CSequenceTrack* off = MakeTrack(SEQTRACK_REAL, 0, {{0, 10, false, {0}}, {20, 1, false, {10}}});
    struct Case {
        CSequenceTrack* track;
        float head, want;
    };
    // The first keyframe holds 0 up to frame 10 and the second starts at 20, so head 15 is halfway
    // through the gap and gives 5. Before the first keyframe and after the last the nearest value
    // holds. Without interpolation the old value stays until frame 20.
    const Case cases[] = {{on, 15, 5}, {on, 5, 0}, {on, 25, 10}, {on, -1, 0}, {off, 15, 0}, {off, 20, 10}};
    for (const Case& c : cases) EXPECT_FLOAT_EQ(At(c.track, c.head), c.want) << c.head;

    // A stretched keyframe leaves no gap to blend over, so both interpolation settings must give
    // the same steps.
    for (int interpolation : {0, 1}) {
        CSequenceTrack* s = MakeTrack(SEQTRACK_REAL, interpolation, {{0, 1, true, {1}}, {10, 1, true, {2}}});
        EXPECT_FLOAT_EQ(At(s, 0), 1);
        EXPECT_FLOAT_EQ(At(s, 9.99f), 1);
        EXPECT_FLOAT_EQ(At(s, 10), 2);
        EXPECT_FLOAT_EQ(At(s, 40), 2);
    }

    // The colour words have red in the lowest byte and alpha in the highest.
    Key a{0, 1, true, {}, 0xFF0000FFu}, b{10, 1, true, {}, 0xFFFF0000u}; // red, then blue
    CSequenceTrack* colour = MakeTrack(SEQTRACK_COLOUR, 1, {a, b});
    uint32_t w = 0;
    ASSERT_TRUE(SequenceTrack_EvaluateColour(colour, 5, 60, &w));
    EXPECT_EQ(w, 0xFF0000FFu);
    ASSERT_TRUE(SequenceTrack_EvaluateColour(colour, 9, 60, &w));
    EXPECT_EQ(w, 0xFF0000FFu);
    ASSERT_TRUE(SequenceTrack_EvaluateColour(colour, 9.5f, 60, &w));
    // Halfway between frames 9 and 10, red falls from 255 to 127 and blue rises to 127; both
    // halves are cut down, not rounded up.
    EXPECT_EQ(w, 0xFF7F007Fu);
    ASSERT_TRUE(SequenceTrack_EvaluateColour(colour, 10, 60, &w));
    EXPECT_EQ(w, 0xFFFF0000u);

    // A channel nobody keys gives nothing; a disabled track gives nothing.
    EXPECT_FLOAT_EQ(At(on, 15, 3), -999);
    // Attribute 2 disables the track. Head 15 gave 5 before, and now nothing is written.
    on->SetAttribute(2, 0);
    EXPECT_FLOAT_EQ(At(on, 15), -999);
}

// Curve-driven keyframes bake the curve over the keyframe's span, and the
// cache follows edits of payloads and of the curve's points.
TEST_F(Animation, TrackCachesFollowPayloadAndCurveChanges)
{
    CSequenceTrack* t = MakeTrack(SEQTRACK_REAL, 1, {{0, 10, false, {3}}, {20, 1, false, {7}}});
    EXPECT_FLOAT_EQ(At(t, 5), 3);
    CSequenceKeyframeData* first = t->keyframes->keyframes[0]->FirstData();
    // Sampling has already filled the track's cache. The edit goes through the script property,
    // and the next sample must show it without any further call.
    Set(first, "value", RValue_MakeReal(4));
    EXPECT_FLOAT_EQ(At(t, 5), 4);

    // value 0 -> 10 over [0, 1], spread over the 10 frames of keyframe 0.
    CAnimCurve* curve = AnimCurve_Create();
    curve->SetChannels({Channel(ANIMCURVE_LINEAR, 16, {{0, 0}, {1, 10}})});
    Set(first, "curve", Struct(curve));
    // Frame 2.5 of 10 is position 0.25 on the curve, which gives 2.5; frame 10 is the curve's end.
    EXPECT_NEAR(At(t, 2.5f), 2.5f, 1e-4);
    EXPECT_NEAR(At(t, 10), 10, 1e-4);
    // The curve's end point moves: the track follows.
    Set(curve->channels[0]->points[1], "value", RValue_MakeReal(20));
    // This change lies two objects away from the track, in a point of a channel of the curve. A
    // quarter of the way to 20 is now 5.
    EXPECT_NEAR(At(t, 2.5f), 5, 1e-4);
}

// Parameter tracks write the node; a latched track applies once and then
// leaves a script's value alone; codes come from names in any letter case.
TEST_F(Animation, ParameterTracksDriveTheNode)
{
    EXPECT_EQ(SequenceParam_FromName("Image_Index"), 18);
    EXPECT_EQ(SequenceParam_FromName("image_angle"), 8);
    // An unknown name and a null name both give code 0, so a track with such a name drives
    // nothing.
    EXPECT_EQ(SequenceParam_FromName("speed"), 0);
    EXPECT_EQ(SequenceParam_FromName(nullptr), 0);

    auto* graphic = new CSequenceTrack(SEQTRACK_GRAPHIC);
    // Channel 0 is x and channel 1 is y. Keyframes one frame long count as single points, so the
    // blend runs from frame 0 to 10, and head 5 gives exactly x 5 and y 10.
    CSequenceTrack* pos = MakeTrack(SEQTRACK_REAL, 1, {{0, 1, false, {0, 0}}, {10, 1, false, {10, 20}}}, "position");
    CSequenceTrack* blend = MakeTrack(SEQTRACK_COLOUR, 0, {{0, 1, true, {}, 0x80FF4020u}}, "image_blend");
    CSequenceTrack* angle = MakeTrack(SEQTRACK_REAL, 0, {{0, 1, true, {30}}}, "rotation");
    // The track keeps its latch across evaluations, so the calls below depend on their order.
    angle->latched = true;
    graphic->AddSubTrackAtHead(pos);
    graphic->AddSubTrackAtHead(blend);
    graphic->AddSubTrackAtHead(angle);
    auto* node = new CSequenceEvalNode();
    node->track = graphic;
    // The last argument has one bit for each parameter. All bits set means that the sub-tracks may
    // drive everything.
    SequenceTrack_EvaluateParams(graphic, 5, 60, node, 0xFFFFFFFFu);
    EXPECT_FLOAT_EQ(node->posx, 5);
    EXPECT_FLOAT_EQ(node->posy, 10);
    EXPECT_FLOAT_EQ(node->rotation, 30);
    // The colour word 0x80FF4020 holds alpha, blue, green and red from the top down, while the
    // node stores red, green, blue and alpha as fractions of 255.
    EXPECT_FLOAT_EQ(node->colourMultiply[0], 0x20 / 255.0f);
    EXPECT_FLOAT_EQ(node->colourMultiply[1], 0x40 / 255.0f);
    EXPECT_FLOAT_EQ(node->colourMultiply[2], 1.0f);
    EXPECT_FLOAT_EQ(node->colourMultiply[3], 0x80 / 255.0f);
    EXPECT_TRUE(node->Has(SEQPARAM_POSITION) && node->Has(SEQPARAM_ROTATION) && node->Has(SEQPARAM_BLEND_MULTIPLY));
    // The latched rotation is not applied again: a script's value sticks.
    Set(node, "rotation", RValue_MakeReal(90));
    SequenceTrack_EvaluateParams(graphic, 6, 60, node, 0xFFFFFFFFu);
    EXPECT_FLOAT_EQ(node->rotation, 90);
    // Position is not latched, so it goes on following the head while the rotation stays at the
    // script's value.
    EXPECT_FLOAT_EQ(node->posx, 6);
    // A parent driving rotation itself (its bit out of the mask) unlatches.
    SequenceTrack_EvaluateParams(graphic, 6, 60, node, ~(uint32_t(1) << SEQPARAM_ROTATION));
    // With the rotation bit back in the mask and the latch released, the track applies its 30
    // again and replaces the script's 90.
    SequenceTrack_EvaluateParams(graphic, 7, 60, node, 0xFFFFFFFFu);
    EXPECT_FLOAT_EQ(node->rotation, 30);

    // Sprite-frames image index between keyframes and on the last one.
    CSequenceTrack* frames = MakeTrack(SEQTRACK_SPRITE_FRAMES, 0, {{10, 4, false, {}}});
    frames->keyframes->keyframes[0]->FirstData()->ints[0] = 3;
    // Head 12 is 2 of 4 frames into the keyframe, half a step past image 3. Head 30 lies beyond
    // its end at 14 and gives -1.
    EXPECT_FLOAT_EQ(SequenceTrack_GetImageIndexAt(frames, 12), 3.5f);
    EXPECT_FLOAT_EQ(SequenceTrack_GetImageIndexAt(frames, 30), -1);
}

// The node's script rows: defaults, the matrix they rebuild, the colour
// forms and the refusals.
TEST_F(Animation, EvalNodePropertiesFollowTheirRules)
{
    // Takes the value as a parameter so that it has an address to pass on; Get returns a
    // temporary.
    auto Num = [](RValue v) { return RValue_ToReal(&v); };
    auto* node = new CSequenceEvalNode();
    node->track = new CSequenceTrack(SEQTRACK_GRAPHIC);
    EXPECT_EQ(Num(Get(node, "scalex")), 1);
    EXPECT_EQ(Num(Get(node, "falloffMax")), 10000);
    // Element 5 is still 0 although the scale defaults to 1: the matrix is filled in when a
    // transform property is first written, as the next lines show.
    EXPECT_EQ(Num(Get(node, "matrix", 5)), 0);
    Set(node, "posx", RValue_MakeReal(10));
    EXPECT_EQ(Num(Get(node, "matrix", 0)), 1);
    EXPECT_EQ(Num(Get(node, "matrix", 12)), 10);
    EXPECT_TRUE(node->Has(SEQPARAM_POSITION));
    Set(node, "posx", RValue_MakeReal(0));
    Set(node, "xorigin", RValue_MakeReal(4));
    // The origin is subtracted from the position: 0 - 4 = -4 in element 12, the x translation.
    EXPECT_EQ(Num(Get(node, "matrix", 12)), -4);
    EXPECT_EQ(node->overrides & SEQOVERRIDE_XORIGIN, SEQOVERRIDE_XORIGIN);
    // 0xAARRGGBB with alpha 64, red 255, green 128, blue 0.
    Set(node, "colormultiply", RValue_MakeReal(double(0x40FF8000u)));
    // The number a script passes has alpha on top and blue at the bottom, unlike the keyframe
    // colours above, which have red at the bottom.
    EXPECT_FLOAT_EQ(node->colourMultiply[3], 64 / 255.0f);
    EXPECT_FLOAT_EQ(node->colourMultiply[0], 1);
    EXPECT_FLOAT_EQ(node->colourMultiply[1], 128 / 255.0f);
    EXPECT_FLOAT_EQ(node->colourMultiply[2], 0);
    // Scripts index the colour as [a, r, g, b], so index 2 is green, which the node stores at
    // position 1.
    Set(node, "colormultiply", RValue_MakeReal(0.5), 2);
    EXPECT_FLOAT_EQ(node->colourMultiply[1], 0.5f);
    EXPECT_EQ(ErrorOf([&] { Set(node, "colormultiply", RValue_MakeReal(1), 4); }),
              "Trying to access index 4 from an array with 4 elements");
    EXPECT_EQ(ErrorOf([&] { Set(node, "posx", RValue_MakeReal(1), 0); }),
              "trying to index a property which is not an array");
    EXPECT_EQ(ErrorOf([&] { Set(node->track, "name", RValue_MakeReal(1), 0); }),
              "trying to index a property which is not an array");
    EXPECT_EQ(ErrorOf([&] { Get(node, "matrix", 16); }), "trying to access index 16 from an array with 16 elements");
    std::vector<RValue> fifteen(15, RValue_MakeReal(0));
    // A matrix must have exactly 16 elements; a list of 15 is refused before any of it is used.
    EXPECT_EQ(ErrorOf([&] { Set(node, "matrix", ArrayOf(fifteen)); }), "Invalid array passed to matrix property");
    // Text-only rows on a graphic track: fallbacks, writes ignored.
    EXPECT_EQ(Num(Get(node, "frameSizeX")), -1);
    Set(node, "frameSizeX", RValue_MakeReal(5));
    EXPECT_EQ(Num(Get(node, "frameSizeX")), -1);
    EXPECT_EQ(Num(Get(node, "soundIndex")), -1);
    // On a text track the colours take [a, r, g, b].
    node->track = new CSequenceTrack(SEQTRACK_TEXT);
    Set(node, "coreColour", ArrayOf({RValue_MakeReal(1), RValue_MakeReal(1), RValue_MakeReal(0), RValue_MakeReal(0)}));
    // Text colours are packed with red in the low byte, so pure red reads 0xFF. The mask leaves
    // the alpha byte out of the comparison.
    EXPECT_EQ(node->textEffects.coreColour & 0xFFFFFF, 0xFFu);
    EXPECT_EQ(Num(Get(node, "coreColour", 1)), 1);
    Set(node, "glowEnd", RValue_MakeReal(40));
    EXPECT_FLOAT_EQ(node->textEffects.glowEnd, 40);
    EXPECT_FLOAT_EQ(node->textEffects.glowStart, 0);
}

// The writer's JSON keys for sequences and curves make the very bytes the
// C++ description makes; unknown keys are reported.
TEST_F(Animation, WriterJsonDescribesSequencesAndCurves)
{
    // The part both descriptions share. Loading it into both writers leaves the sequences and
    // curves as the one possible difference between the two builds.
    const std::string base = "\"general\": {\"projectName\": \"QvJson\", \"roomOrder\": [0]}, "
                             "\"rooms\": [{\"name\": \"r\"}]";
    const std::string json =
        "{" + base + ", \"animCurves\": [{\"name\": \"curveA\", \"channels\": [{\"name\": \"x\", \"type\": 2, "
        "\"iterations\": 8, \"points\": [{\"x\": 0, \"y\": 0, \"outX\": 0.25}, {\"x\": 1, \"y\": 10}]}]}, "
        "{\"missing\": true}], "
        "\"sequences\": [{\"name\": \"seqA\", \"length\": 40, \"loopmode\": 2, \"playbackSpeed\": 1, "
        "\"playbackSpeedType\": 1, \"xorigin\": 3, \"hooks\": [{\"index\": 3, \"function\": \"scr\"}], "
        "\"messages\": [{\"frame\": 2, \"length\": 0, \"channels\": [{\"events\": [\"hi\", null]}]}], "
        "\"moments\": [{\"frame\": 5, \"channels\": [{\"momentName\": \"scr\"}]}], "
        "\"tracks\": [{\"type\": 1, \"name\": \"box\", \"attributes\": [[1], [0, 7]], "
        "\"keyframes\": [{\"frame\": 0, \"length\": 40, \"stretch\": true, \"channels\": [{\"ints\": [2]}]}], "
        "\"subTracks\": [{\"type\": 3, \"name\": \"position\", \"subType\": 14, \"interpolation\": 1, "
        "\"keyframes\": [{\"frame\": 0, \"channels\": [{\"channel\": 0, \"value\": 1.5}, {\"channel\": 1, "
        "\"curveIndex\": 0}]}]}, {\"type\": 4, \"name\": \"image_blend\", \"subType\": 10, \"keyframes\": "
        "[{\"frame\": 1, \"channels\": [{\"colour\": \"0xFF00FF00\", \"embeddedCurve\": [{\"name\": \"c\", "
        "\"points\": [{\"x\": 0, \"y\": 1}]}]}]}]}, {\"type\": 17, \"keyframes\": [{\"frame\": 0, \"channels\": "
        "[{\"text\": \"hello\", \"ints\": [1, \"0x12\", 3, 0, 4]}]}]}]}]}, {\"missing\": true}]}";
    qvgame::GameWriter fromJson;
    std::vector<std::string> errors;
    ASSERT_TRUE(qvgame::LoadGameJson(json, "seq.json", fromJson, errors)) << (errors.empty() ? "" : errors[0]);

    qvgame::GameWriter fromCode;
    ASSERT_TRUE(qvgame::LoadGameJson("{" + base + "}", "base.json", fromCode, errors));
    // Rows hold {x, y, inX, inY, outX, outY}; the JSON names just outX, and the other handle
    // fields become 0.
    qvgame::GameCurveChannel x{"x", 2, 8, {{0, 0, 0, 0, 0.25f, 0}, {1, 10}}};
    qvgame::GameAnimCurve missing;
    missing.missing = true;
    fromCode.animCurves = {{"curveA", {x}}, missing};
    qvgame::GameSequence s;
    s.name = std::string("seqA");
    s.length = 40, s.loopmode = 2, s.playbackSpeed = 1, s.playbackSpeedType = 1, s.xorigin = 3;
    s.hooks = {{3, "scr"}};
    qvgame::GameSeqChannel hi, moment;
    hi.events = {std::string("hi"), std::nullopt};
    moment.momentName = "scr";
    s.messages = {{2, 0, false, {hi}}};
    // The JSON gives no length for this keyframe, so the 1 here checks the default. Likewise, the
    // embedded curve further down gets type 0 and 16 iterations.
    s.moments = {{5, 1, false, {moment}}};
    qvgame::GameSeqTrack box;
    box.type = 1;
    box.name = std::string("box");
    // An attribute given as [1] has no value of its own and is read as {1, 0}.
    box.attributes = {{1, 0}, {0, 7}};
    qvgame::GameSeqChannel sprite;
    sprite.ints[0] = 2;
    box.keyframes = {{0, 40, true, {sprite}}};
    qvgame::GameSeqTrack pos;
    pos.type = 3, pos.name = std::string("position"), pos.subType = 14, pos.interpolation = 1;
    qvgame::GameSeqChannel px, py;
    px.channel = 0, px.value = 1.5f, py.channel = 1, py.curveIndex = 0;
    pos.keyframes = {{0, 1, false, {px, py}}};
    qvgame::GameSeqTrack blend;
    blend.type = 4, blend.name = std::string("image_blend"), blend.subType = 10;
    qvgame::GameSeqChannel green;
    green.colour = 0xFF00FF00u;
    green.embeddedCurve = std::vector<qvgame::GameCurveChannel>{{"c", 0, 16, {{0, 1}}}};
    blend.keyframes = {{1, 1, false, {green}}};
    qvgame::GameSeqTrack text;
    text.type = 17;
    qvgame::GameSeqChannel hello;
    hello.text = std::string("hello");
    // Number fields also accept strings in hex: "0x12" must come out as 18.
    hello.ints[0] = 1, hello.ints[1] = 0x12, hello.ints[2] = 3, hello.ints[3] = 0, hello.ints[4] = 4;
    text.keyframes = {{0, 1, false, {hello}}};
    box.subTracks = {pos, blend, text};
    s.tracks = {box};
    qvgame::GameSequence gone;
    gone.missing = true;
    fromCode.sequences = {s, gone};

    std::vector<uint8_t> a, b;
    ASSERT_TRUE(fromJson.Build(a, errors)) << (errors.empty() ? "" : errors[0]);
    ASSERT_TRUE(fromCode.Build(b, errors)) << (errors.empty() ? "" : errors[0]);
    // Compares the complete files, so a field the JSON reader dropped or put elsewhere shows up
    // even if no check names it.
    EXPECT_EQ(a, b);

    qvgame::GameWriter bad;
    errors.clear();
    // `speed` is no key of a track. The load must fail, and the error must give both the path to
    // the track and the key, so that an author can find the typing mistake in a large file.
    EXPECT_FALSE(qvgame::LoadGameJson("{" + base + ", \"sequences\": [{\"tracks\": [{\"type\": 1, \"speed\": 2}]}]}",
                                      "bad.json", bad, errors));
    ASSERT_FALSE(errors.empty());
    EXPECT_NE(errors[0].find("sequences[0].tracks[0]"), std::string::npos) << errors[0];
    EXPECT_NE(errors[0].find("speed"), std::string::npos) << errors[0];
}
