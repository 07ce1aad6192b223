// Binary buffers: typed writes and reads through the object, digests,
// base64 and zlib over large blocks. Bytes per second are reported.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "Platform/MemoryManager.h"
#include "data/Base64.h"
#include "data/Digest.h"
#include "data/IBuffer.h"

namespace {

constexpr int64_t k64MB = 64ll << 20;
constexpr int64_t k256MB = 256ll << 20;

const std::vector<uint8_t>& Noise(int64_t n)
{
    static std::vector<uint8_t> data;
    if (int64_t(data.size()) < n) {
        data.resize(size_t(n));
        std::mt19937_64 rng(79);
        for (size_t i = 0; i + 8 <= data.size(); i += 8) {
            const uint64_t v = rng();
            memcpy(&data[i], &v, 8);
        }
    }
    return data;
}

void BM_TypedWrite(benchmark::State& state)
{
    const int32_t type = int32_t(state.range(0));
    const int32_t size = Buffer_TypeSize(type);
    IBuffer b(k64MB, eBufferKind_Fixed, 1);
    // Fault the pages in first: the loop measures the writes, not the kernel.
    memset(b.DataBlock(), 0, size_t(k64MB));
    RValue v = RValue_MakeReal(77);
    for (auto _ : state) {
        b.Seek(0, 0);
        for (int64_t i = 0; i < k64MB / size; ++i) b.Write(type, &v);
        benchmark::DoNotOptimize(b.DataBlock());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k64MB);
}
// Every fixed-size data type (the argument is its code).
void FixedTypes(benchmark::internal::Benchmark* b)
{
    for (int32_t type : {eBuffer_U8, eBuffer_S8, eBuffer_U16, eBuffer_S16, eBuffer_U32, eBuffer_S32, eBuffer_F16,
                         eBuffer_F32, eBuffer_F64, eBuffer_Bool, eBuffer_U64})
        b->Arg(type);
    b->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_TypedWrite)->Apply(FixedTypes);

void BM_TypedRead(benchmark::State& state)
{
    const int32_t type = int32_t(state.range(0));
    const int32_t size = Buffer_TypeSize(type);
    IBuffer b(k64MB, eBufferKind_Fixed, 1);
    memset(b.DataBlock(), 0, size_t(k64MB));
    b.UpdateUsed(k64MB);
    RValue v;
    for (auto _ : state) {
        b.Seek(0, 0);
        // Each value is used by its kind, and every sum is an integer one
        // (reals add their bits): a floating-point sum's add latency (about
        // 2 ns a value on this machine) would be the figure for small items,
        // not the read.
        int64_t sum = 0;
        for (int64_t i = 0; i < k64MB / size; ++i) {
            b.Read(type, &v);
            sum += v.kind == VALUE_INT32 ? int64_t(v.v32) : v.v64;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k64MB);
}
BENCHMARK(BM_TypedRead)->Apply(FixedTypes);

void BM_MD5(benchmark::State& state)
{
    const auto& d = Noise(k256MB);
    for (auto _ : state) {
        MD5Context c;
        MD5_Init(&c);
        MD5_Update(&c, d.data(), size_t(k256MB));
        MD5_Final(&c);
        benchmark::DoNotOptimize(c.digest);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k256MB);
}
BENCHMARK(BM_MD5)->Unit(benchmark::kMillisecond);

void BM_SHA1(benchmark::State& state)
{
    const auto& d = Noise(k256MB);
    for (auto _ : state) {
        SHA1Context c;
        SHA1_Init(&c);
        SHA1_Update(&c, d.data(), size_t(k256MB));
        SHA1_Final(&c);
        benchmark::DoNotOptimize(c.state);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k256MB);
}
BENCHMARK(BM_SHA1)->Unit(benchmark::kMillisecond);

void BM_CRC32(benchmark::State& state)
{
    const auto& d = Noise(k256MB);
    for (auto _ : state) benchmark::DoNotOptimize(CRC32_Register(0xFFFFFFFFu, d.data(), size_t(k256MB)));
    state.SetBytesProcessed(int64_t(state.iterations()) * k256MB);
}
BENCHMARK(BM_CRC32)->Unit(benchmark::kMillisecond);

void BM_Base64Encode(benchmark::State& state)
{
    const auto& d = Noise(k256MB);
    std::vector<char> out(size_t(base64_encoded_length(size_t(k256MB)) + 1));
    for (auto _ : state) benchmark::DoNotOptimize(base64_encode(d.data(), size_t(k256MB), out.data(), out.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * k256MB);
}
BENCHMARK(BM_Base64Encode)->Unit(benchmark::kMillisecond);

void BM_Compress(benchmark::State& state)
{
    // Compressible text-like data: noise over a small alphabet.
    IBuffer b(k64MB, eBufferKind_Fixed, 1);
    const auto& d = Noise(k64MB);
    for (int64_t i = 0; i < k64MB; ++i) b.DataBlock()[i] = uint8_t('a' + d[size_t(i)] % 8);
    b.UpdateUsed(k64MB);
    for (auto _ : state) {
        int64_t length = 0;
        uint8_t* z = b.Compress(0, -1, &length);
        benchmark::DoNotOptimize(z);
        QV_FREE(z);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k64MB);
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);

// Inflating 64 MB of highly repetitive data (about 1000 : 1): the output
// block grows many times over.
void BM_DecompressRepetitive(benchmark::State& state)
{
    IBuffer plain(k64MB, eBufferKind_Fixed, 1);
    for (int64_t i = 0; i < k64MB; ++i) plain.DataBlock()[i] = uint8_t("QVL data "[i % 9]);
    plain.UpdateUsed(k64MB);
    int64_t length = 0;
    uint8_t* z = plain.Compress(0, -1, &length);
    IBuffer packed(0, eBufferKind_Grow, 1);
    packed.WriteBytes(z, 1, length);
    QV_FREE(z);
    for (auto _ : state) {
        int64_t out = 0;
        uint8_t* back = packed.Decompress(&out);
        if (out != k64MB) state.SkipWithError("wrong length");
        QV_FREE(back);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * k64MB);
}
BENCHMARK(BM_DecompressRepetitive)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
