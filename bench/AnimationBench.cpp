// Animation curves and keyframe stores: a channel's value after its first
// sampling (binary search over the samples and one interpolation), the
// sampling itself per curve type, and the keyframe searches a playing
// sequence makes for every track each step.

#include <benchmark/benchmark.h>

#include <vector>

#include "animation/AnimCurve.h"
#include "animation/Sequence.h"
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

} // namespace

BENCHMARK_MAIN();
