// Animation curves and keyframe stores: a channel's value after its first
// sampling (binary search over the samples and one interpolation), the
// sampling itself per curve type, and the keyframe searches a playing
// sequence makes for every track each step.

#include <benchmark/benchmark.h>

#include <vector>

#include "animation/AnimCurve.h"
#include "animation/Sequence.h"
#include "animation/SequenceEval.h"
#include "animation/SequencePlayback.h"
#include "graphics/layers/Layer.h"
#include "bench/HeapBench.h"
#include "vm/Property.h"
#include "vm/Error.h"

namespace {

void Prepare()
{
    static bool done = false;
    if (done) return;
    done = true;
    heapbench::Prepare();
    ScriptObject_InstallValueServices();
    Props_InstallServices();
    g_VariableNameTablesExist = true;
}

CAnimCurveChannel* MakeChannel(int32_t type, int32_t points, int32_t iterations)
{
    auto* ch = new CAnimCurveChannel();
    GCRoots_Add(ch);
    ch->curveType = type;
    ch->iterations = iterations;
    std::vector<CAnimCurvePoint*> list;
    for (int32_t i = 0; i < points; ++i) {
        auto* p = new CAnimCurvePoint();
        p->posx = float(i) / float(points - 1);
        p->value = float((i * 37) % 11);
        p->outX = 0.05f;
        p->inX = -0.05f;
        list.push_back(p);
    }
    ch->SetPoints(list);
    return ch;
}

// Evaluation once sampled: arg 0 is the curve type, 8 points, 16 iterations.
void BM_CurveEvaluate(benchmark::State& state)
{
    Prepare();
    CAnimCurveChannel* ch = MakeChannel(int32_t(state.range(0)), 8, 16);
    ch->Evaluate(0);
    float x = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ch->Evaluate(x));
        x += 0.0137f;
        if (x > 1) x -= 1;
    }
    GCRoots_Remove(ch);
}
BENCHMARK(BM_CurveEvaluate)->Arg(0)->Arg(1)->Arg(2);

// Resampling after a change: 8 points, 16 iterations.
void BM_CurveResample(benchmark::State& state)
{
    Prepare();
    CAnimCurveChannel* ch = MakeChannel(int32_t(state.range(0)), 8, 16);
    for (auto _ : state) {
        ch->Resample();
        benchmark::DoNotOptimize(ch->samples.data());
    }
    GCRoots_Remove(ch);
}
BENCHMARK(BM_CurveResample)->Arg(1)->Arg(2);

// 500 elements x 30 tracks: per track the keyframe at the head and the
// keyframes the head passed in a looping step (20 keyframes per track).
void BM_KeyframeSearchesPerStep(benchmark::State& state)
{
    Prepare();
    std::vector<CSequenceKeyframeStore*> stores;
    for (int t = 0; t < 30; ++t) {
        auto* s = new CSequenceKeyframeStore(SEQTRACK_GRAPHIC);
        GCRoots_Add(s);
        for (int k = 0; k < 20; ++k) s->AddKeyframe(float(k * 3), 3, false, new CSequenceKeyframe());
        stores.push_back(s);
    }
    float head = 0;
    for (auto _ : state) {
        for (int e = 0; e < 500; ++e) {
            const float from = head + float(e % 7), to = from + 0.5f;
            for (CSequenceKeyframeStore* s : stores) {
                int32_t first[2], last[2];
                benchmark::DoNotOptimize(s->FindKeyframeIndex(to, 60));
                benchmark::DoNotOptimize(s->FindKeyframeRangeLooped(1, 2, 60, from, to, 1, first, last, false, false));
            }
        }
        head += 0.5f;
        if (head > 50) head = 0;
    }
    for (auto* s : stores) GCRoots_Remove(s);
}
BENCHMARK(BM_KeyframeSearchesPerStep)->Unit(benchmark::kMicrosecond);


// One step of 500 playing sequence elements whose sequence has 30 tracks:
// 10 graphic tracks, each driven by an interpolated position track and a
// rotation track, evaluated into their nodes as the head moves.
CSequenceTrack* ParamTrack(const char* name, int32_t channels)
{
    auto* t = new CSequenceTrack(SEQTRACK_REAL);
    t->SetName(name);
    t->subType = SequenceParam_FromName(name);
    t->interpolation = 1;
    for (int32_t k = 0; k < 4; ++k) {
        auto* kf = new CSequenceKeyframe();
        for (int32_t c = 0; c < channels; ++c) {
            auto* d = new CSequenceKeyframeData(SEQTRACK_REAL);
            d->channel = c;
            d->value = float(k * 10 + c);
            kf->SetChannel(c, d);
        }
        t->keyframes->AddKeyframe(float(k * 20), 1, false, kf);
    }
    return t;
}

void BM_EvaluateElements(benchmark::State& state)
{
    Prepare();
    auto* seq = new CSequence();
    seq->length = 60;
    seq->loopmode = 1;
    seq->playbackSpeed = 1;
    seq->playbackSpeedType = 1;
    for (int32_t g = 0; g < 10; ++g) {
        auto* graphic = new CSequenceTrack(SEQTRACK_GRAPHIC);
        auto* kf = new CSequenceKeyframe();
        auto* d = new CSequenceKeyframeData(SEQTRACK_GRAPHIC);
        d->channel = 0;
        kf->SetChannel(0, d);
        graphic->keyframes->AddKeyframe(0, 60, false, kf);
        graphic->AddSubTrackAtHead(ParamTrack("position", 2));
        graphic->AddSubTrackAtHead(ParamTrack("rotation", 1));
        seq->AddTrackAtHead(graphic);
    }
    Sequence_AddToTable(seq);
    const int32_t count = int32_t(state.range(0));
    std::vector<CLayerSequenceElement> elements(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        CSequenceInstance* in = SequenceInstance_Create();
        in->sequence = seq->index;
        in->headPosition = float(i % 60);
        in->started = true;
        elements[size_t(i)].id = i;
        elements[size_t(i)].instance_index = in->index;
    }
    for (auto _ : state)
        for (CLayerSequenceElement& e : elements) Sequence_UpdateElement(&e, false, 60.0);
    state.counters["tracks"] = double(count) * 30;
    SequenceInstance_FreeAll();
    Sequence_RemoveFromTable(seq);
}
BENCHMARK(BM_EvaluateElements)->Arg(500)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
