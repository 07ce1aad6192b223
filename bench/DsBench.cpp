// Containers against the standard library and raw json-c: ds_map insert,
// find and delete of integer and string keys, ds_list sort, JSON parse and
// stringify.
#include <benchmark/benchmark.h>

#include <json-c/json.h>

#include <malloc.h>

#include <algorithm>
#include <ctime>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "Platform/MemoryManager.h"
#include "data/ds/DsJson.h"
#include "data/ds/DsList.h"
#include "data/ds/DsMap.h"
#include "vm/GC.h"
#include "vm/RefArray.h"
#include "vm/Variable.h"

namespace {

constexpr int kKeys = 1 << 20;

std::vector<std::string> StringKeys()
{
    std::vector<std::string> keys;
    keys.reserve(kKeys);
    // 64-bit product: i * 7919 passes INT_MAX, and the signed overflow let
    // the compiler drop the loop's end (the vector grew until memory ran out).
    for (int64_t i = 0; i < kKeys; ++i) keys.push_back("key_" + std::to_string(i * 7919));
    return keys;
}

// Thread CPU time in ms: the machine is shared, so wall time is noisy.
double CpuMs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// Runs the three phases and reports each one's CPU ms per iteration as the
// counters insert_ms, find_ms and delete_ms.
template <class Insert, class Find, class Erase>
void Phases(benchmark::State& state, Insert insert, Find find, Erase erase)
{
    double spent[3] = {0, 0, 0};
    for (auto _ : state) {
        double t = CpuMs();
        insert();
        double now = CpuMs();
        spent[0] += now - t;
        t = now;
        benchmark::DoNotOptimize(find());
        now = CpuMs();
        spent[1] += now - t;
        t = now;
        erase();
        spent[2] += CpuMs() - t;
    }
    const double n = double(state.iterations());
    state.counters["insert_ms"] = spent[0] / n;
    state.counters["find_ms"] = spent[1] / n;
    state.counters["delete_ms"] = spent[2] / n;
}

void BM_DsMapIntegers(benchmark::State& state)
{
    CDS_Map m;
    Phases(
        state,
        [&] {
            for (int i = 0; i < kKeys; ++i) {
                const RValue k = RValue_MakeReal(i), v = RValue_MakeReal(i);
                m.Add(&k, &v);
            }
        },
        [&] {
            int64_t found = 0;
            for (int i = 0; i < kKeys; ++i) {
                const RValue k = RValue_MakeReal(i);
                found += m.Find(&k) != nullptr;
            }
            return found;
        },
        [&] {
            for (int i = 0; i < kKeys; ++i) {
                const RValue k = RValue_MakeReal(i);
                m.Delete(&k);
            }
        });
}
BENCHMARK(BM_DsMapIntegers)->Unit(benchmark::kMillisecond);

void BM_StdMapIntegers(benchmark::State& state)
{
    std::unordered_map<double, double> m;
    Phases(
        state, [&] { for (int i = 0; i < kKeys; ++i) m.emplace(double(i), double(i)); },
        [&] {
            int64_t found = 0;
            for (int i = 0; i < kKeys; ++i) found += int64_t(m.count(double(i)));
            return found;
        },
        [&] { for (int i = 0; i < kKeys; ++i) m.erase(double(i)); });
}
BENCHMARK(BM_StdMapIntegers)->Unit(benchmark::kMillisecond);

void BM_DsMapStrings(benchmark::State& state)
{
    const std::vector<std::string> names = StringKeys();
    std::vector<RValue> keys(names.size());
    for (size_t i = 0; i < names.size(); ++i) RValue_InitString(&keys[i], names[i].c_str());
    CDS_Map m;
    const RValue v = RValue_MakeReal(1);
    Phases(
        state, [&] { for (const RValue& k : keys) m.Add(&k, &v); },
        [&] {
            int64_t found = 0;
            for (const RValue& k : keys) found += m.Find(&k) != nullptr;
            return found;
        },
        [&] { for (const RValue& k : keys) m.Delete(&k); });
    for (RValue& k : keys) RValue_Free(&k);
}
BENCHMARK(BM_DsMapStrings)->Unit(benchmark::kMillisecond);

void BM_StdMapStrings(benchmark::State& state)
{
    const std::vector<std::string> keys = StringKeys();
    std::unordered_map<std::string, double> m;
    Phases(
        state, [&] { for (const std::string& k : keys) m.emplace(k, 1.0); },
        [&] {
            int64_t found = 0;
            for (const std::string& k : keys) found += int64_t(m.count(k));
            return found;
        },
        [&] { for (const std::string& k : keys) m.erase(k); });
}
BENCHMARK(BM_StdMapStrings)->Unit(benchmark::kMillisecond);

std::vector<double> Numbers()
{
    std::mt19937_64 rng(78);
    std::uniform_real_distribution<double> d(-1e6, 1e6);
    std::vector<double> v(kKeys);
    for (double& x : v) x = d(rng);
    return v;
}

void BM_DsListSort(benchmark::State& state)
{
    const std::vector<double> numbers = Numbers();
    for (auto _ : state) {
        state.PauseTiming();
        CDS_List l;
        for (double x : numbers) {
            const RValue v = RValue_MakeReal(x);
            l.Add(&v);
        }
        state.ResumeTiming();
        l.Sort(true);
    }
}
BENCHMARK(BM_DsListSort)->Unit(benchmark::kMillisecond);

void BM_StdSort(benchmark::State& state)
{
    const std::vector<double> numbers = Numbers();
    for (auto _ : state) {
        state.PauseTiming();
        std::vector<double> v = numbers;
        state.ResumeTiming();
        std::sort(v.begin(), v.end());
    }
}
BENCHMARK(BM_StdSort)->Unit(benchmark::kMillisecond);

// About 20 MB of JSON: an array of objects with numbers, strings and arrays.
std::string BigJson()
{
    std::string s = "[";
    for (int i = 0; s.size() < 20u * 1024 * 1024; ++i) {
        if (i) s += ",";
        s += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
             "\",\"v\":[1.5,2.25,3.125],\"ok\":true}";
    }
    return s + "]";
}

void InitValues()
{
    static bool s_done = false;
    if (s_done) return;
    s_done = true;
    GC_SetMainThread();
    Variable_BuiltIn_Init([] {}, nullptr);
    Variable_InitNameTables(0, 8);
    GC_Enable(false);
}

void BM_JsonParse(benchmark::State& state)
{
    InitValues();
    const std::string text = BigJson();
    // An untimed first parse, as for json-c below: the first one pays the
    // page faults of a fresh heap, which a single timed iteration would count.
    {
        RValue v = RValue_MakeUndefined();
        std::string error;
        JSON_Parse(&v, text.c_str(), &error);
        RValue_Free(&v);
        GC_CollectAll();
    }
    for (auto _ : state) {
        RValue v = RValue_MakeUndefined();
        std::string error;
        if (!JSON_Parse(&v, text.c_str(), &error)) state.SkipWithError(error.c_str());
        // The parsed value is dropped and reclaimed outside the timing (the
        // collector is off, so without the free every tree stayed alive).
        // JSON_Parse releases its json-c tree itself, as the raw run does.
        state.PauseTiming();
        RValue_Free(&v);
        GC_CollectAll();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_JsonParse)->Unit(benchmark::kMillisecond);

void BM_RawJsonCParse(benchmark::State& state)
{
    const std::string text = BigJson();
    json_object_put(json_tokener_parse(text.c_str()));
    for (auto _ : state) {
        json_object* j = json_tokener_parse(text.c_str());
        benchmark::DoNotOptimize(j);
        json_object_put(j);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}
BENCHMARK(BM_RawJsonCParse)->Unit(benchmark::kMillisecond);

void BM_JsonStringify(benchmark::State& state)
{
    InitValues();
    RValue arr = RValue_MakeUndefined();
    Array_MakeFresh(&arr, nullptr);
    for (int i = 0; i < kKeys; ++i) {
        const RValue v = RValue_MakeReal(i * 0.5);
        Array_SetElement(&arr, &v, nullptr, i);
    }
    for (auto _ : state) {
        json_object* j = JSON_FromValue(nullptr, &arr);
        std::string text = JSON_ToText(j, false);
        benchmark::DoNotOptimize(text);
        json_object_put(j);
    }
}
BENCHMARK(BM_JsonStringify)->Unit(benchmark::kMillisecond);

void BM_RawJsonCStringify(benchmark::State& state)
{
    for (auto _ : state) {
        json_object* a = json_object_new_array();
        for (int i = 0; i < kKeys; ++i) json_object_array_add(a, json_object_new_double(i * 0.5));
        std::string text = json_object_to_json_string_ext(a, JSON_C_TO_STRING_PLAIN);
        benchmark::DoNotOptimize(text);
        json_object_put(a);
    }
}
BENCHMARK(BM_RawJsonCStringify)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv)
{
    // Keep freed heap memory mapped: otherwise each 20 MB parse pays its
    // page faults again or not depending on what ran before it, which made
    // the raw json-c figure swing threefold with the order of the runs.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    // The engine runs with the small-block pools on (so do the standard
    // containers here, through the global operator new).
    MemoryManager::EnablePools();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
