// The audio stream decoders: an Ogg Vorbis image as a memory stream (opened,
// decoded through 16 KiB blocks with a loop region and seeks, and decoded
// whole), or a WAV file read through a host file table over the input.
// The first input byte picks the loop points and seeks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "QBAL/src/AudioStream.h"
#include "QBAL/src/QBAL.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

namespace {

void Quiet(int32_t, const char*) {}

// The input as the one file the host table opens.
const uint8_t* g_data = nullptr;
int64_t g_size = 0;
struct MemFile {
    int64_t at = 0;
};
int32_t MemOpen(const char*, void* user, int32_t (*opened)(void*, void*), int32_t (*)(void*))
{
    return opened(new MemFile(), user);
}
int MemClose(void* f)
{
    delete static_cast<MemFile*>(f);
    return 0;
}
size_t MemRead(void* out, size_t size, size_t count, void* file)
{
    auto* f = static_cast<MemFile*>(file);
    if (size == 0) return 0;
    const int64_t want = int64_t(std::min<uint64_t>(uint64_t(size) * count, uint64_t(INT64_MAX)));
    const int64_t n = std::max<int64_t>(0, std::min(want, g_size - f->at));
    if (n > 0) memcpy(out, g_data + f->at, size_t(n));
    f->at += n;
    return size_t(n) / size;
}
int MemSeek(void* file, int64_t offset, int origin)
{
    auto* f = static_cast<MemFile*>(file);
    const int64_t base = origin == 0 ? 0 : origin == 1 ? f->at : g_size;
    int64_t at;
    if (__builtin_add_overflow(base, offset, &at) || at < 0) return -1;
    f->at = at; // past the end is allowed, as with fseek
    return 0;
}
long MemTell(void* file) { return long(static_cast<MemFile*>(file)->at); }

void Install()
{
    static bool done = false;
    if (done) return;
    done = true;
    QBAL_LoggingFunctions log {Quiet};
    QBAL_SetLoggingFunction(&log);
    QBAL_SetAllocatorFunctions(nullptr);
    QBAL_FilesystemFunctions files {MemOpen, MemClose, MemRead, MemSeek, MemTell};
    QBAL_SetFilesystemFunctions(&files);
}

void Exercise(CompressedAudioStream& s, uint8_t knobs)
{
    if (s.GetState() != CompressedAudioStream::Ready) return;
    std::vector<uint8_t> mem(16384);
    const double length = s.Info().duration > 0 ? s.Info().duration : 1.0;
    s.SetLoopState(knobs & 1);
    s.SetLoopEnd(length * ((knobs >> 1) & 7) / 7.0);
    s.SetLoopStart(length * ((knobs >> 4) & 3) / 4.0);
    for (int i = 0; i < 24 && s.IsReady(); ++i) {
        PcmBlock b(mem.data(), mem.size(), 0);
        s.Decode(b);
        if (b.UsedBytes() > mem.size()) __builtin_trap();
        if (i == 3) s.Seek(length * ((knobs >> 6) & 3) / 3.0);
        if (i == 6 && (knobs & 0x80)) s.Seek(-1.0);
    }
    s.Close();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Install();
    if (size < 1) return 0;
    const uint8_t knobs = data[0];
    g_data = data + 1;
    g_size = int64_t(size - 1);
#if defined(QV_AUDIO_FUZZ_OGG)
    {
        VorbisMemoryStream s(g_data, uint64_t(g_size));
        s.Open();
        Exercise(s, knobs);
    }
    if (PcmBlock* all = VorbisMemory_DecodeAll(g_data, uint64_t(g_size))) {
        QBAL_Free(all->Data());
        delete all;
    }
#else
    WavFileStream s("fuzz.wav");
    s.Open();
    Exercise(s, knobs);
    StreamInfo info;
    WavFile_GetInfo("fuzz.wav", &info);
#endif
    return 0;
}
