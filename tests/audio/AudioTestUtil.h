// Shared set-up of the audio tests: default host tables, a context on an
// offline device with a mixer, a clock the test moves, and sox measurements.
#pragma once

#include "QBAL/src/AudioMixer.h"
#include "QBAL/src/QBAL.h"
#include "QBAL/src/QBOpenAL/ALCdevices.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include "tests/TempFolder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace audiotest {

// Null goes to all five setters. Tests that capture the log or install other tables call this
// again at the end, so their hooks do not stay behind for the next test in the same process.
inline void InstallDefaults()
{
    QBAL_SetAllocatorFunctions(nullptr);
    QBAL_SetFilesystemFunctions(nullptr);
    QBAL_SetLoggingFunction(nullptr);
    QBAL_SetMutexFunctions(nullptr);
    QBAL_SetThreadFunctions(nullptr);
}

// A clock the test advances by hand.
inline int64_t g_now = 1'000'000'000;
// Time is in nanoseconds and stands still between calls; it moves only when Render or a test
// changes g_now.
inline int64_t FakeNow() { return g_now; }

// Log lines captured by level.
inline std::vector<std::pair<int32_t, std::string>> g_log;
inline void CaptureLog(int32_t level, const char* text) { g_log.emplace_back(level, text); }
inline void CaptureLogs()
{
    // Emptied first, so that counts start at zero for the capturing test.
    g_log.clear();
    QBAL_LoggingFunctions t {CaptureLog};
    QBAL_SetLoggingFunction(&t);
}
// Compares whole lines and ignores the level, so the text must include the line's trailing newline
// to match.
inline int CountLog(const std::string& text)
{
    int n = 0;
    for (auto& [level, line] : g_log) n += line == text;
    return n;
}

// A current context on an offline device, with a bus mixer.
struct OfflineContext {
    explicit OfflineContext(uint32_t format = AL_FORMAT_STEREO_FLOAT32, uint32_t rate = 48000)
    {
        InstallDefaults();
        QBAL_Quit(); // library-wide times back to 0
        // Each context starts at the same instant, whatever earlier tests added to the clock.
        g_now = 1'000'000'000;
        QBAL_SetClock(FakeNow);
        QBAL_SetLastMixTime(0);
        device = new ALCdevice_offline(format, rate);
        // The layout is worked out from the device's format, so the device has to be built first.
        SetSpeakerLayout(device);
        context = qbalcCreateContext(device);
        qbalcMakeContextCurrent(context);
        mixer = new AudioMixer();
        QBAL_SetMixer(mixer);
        // Reading the error clears it, so a test does not inherit one from the set-up.
        qbalGetError();
    }
    // Each object is detached before it is deleted: the context stops being current before it is
    // destroyed, and the library lets go of the mixer before the mixer goes.
    ~OfflineContext()
    {
        qbalcMakeContextCurrent(nullptr);
        qbalcDestroyContext(context);
        delete device;
        QBAL_SetMixer(nullptr);
        delete mixer;
        QBAL_SetClock(nullptr);
        QBAL_SetLastMixTime(0);
    }
    uint32_t Channels() const { return ChannelsOfFormat(device->format); }

    // Renders `frames` in blocks, the clock moving one block per render.
    std::vector<float> Render(uint32_t frames, uint32_t block = 480)
    {
        std::vector<float> out;
        std::vector<float> tmp(size_t(block) * Channels());
        // The last block may be short: 1000 frames go out as 480, 480 and 40. The clock moves
        // after each block, by 10,000,000 ns for 480 frames at 48 kHz; the division drops any
        // fraction.
        for (uint32_t done = 0; done < frames; done += block) {
            uint32_t n = std::min(block, frames - done);
            device->Render(tmp.data(), n);
            out.insert(out.end(), tmp.begin(), tmp.begin() + size_t(n) * Channels());
            g_now += int64_t(n) * 1'000'000'000 / device->frequency;
        }
        return out;
    }

    // All three are made in the constructor and released in the destructor; tests only borrow
    // them.
    ALCdevice_offline* device;
    ALCcontext_struct* context;
    AudioMixer* mixer;
};

// A mono 16-bit sine.
inline std::vector<int16_t> Sine(double hz, double amplitude, uint32_t rate, uint32_t frames)
{
    // Full scale is amplitude 1; a larger one would leave the 16-bit range. The phase starts at 0,
    // so the first sample is 0.
    std::vector<int16_t> s(frames);
    for (uint32_t i = 0; i < frames; ++i)
        s[i] = int16_t(std::lround(amplitude * 32767.0 * std::sin(2 * M_PI * hz * i / rate)));
    return s;
}

// A buffer over the samples and a source playing it.
inline uint32_t MakeBuffer(const void* data, int32_t bytes, uint32_t format, int32_t rate)
{
    uint32_t b = 0;
    qbalGenBuffers(1, &b);
    qbalBufferData(b, format, data, bytes, rate);
    return b;
}
inline uint32_t MakeSource(uint32_t buffer)
{
    uint32_t s = 0;
    qbalGenSources(1, &s);
    // This only binds the buffer; the source is silent until the caller plays it.
    qbalSourcei(s, AL_BUFFER, int32_t(buffer));
    return s;
}

inline void WriteWavFloat(const std::string& path, const std::vector<float>& samples, uint32_t channels, uint32_t rate)
{
    FILE* f = fopen(path.c_str(), "wb");
    // A failed ASSERT leaves only this function, so the caller still carries on without a file.
    ASSERT_NE(f, nullptr);
    auto u32 = [&](uint32_t v) { fwrite(&v, 4, 1, f); };
    auto u16 = [&](uint16_t v) { fwrite(&v, 2, 1, f); };
    const uint32_t bytes = uint32_t(samples.size() * 4);
    fwrite("RIFF", 1, 4, f);
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36.
    u32(36 + bytes);
    fwrite("WAVEfmt ", 1, 8, f);
    u32(16);
    // Format tag 3 is IEEE float, to match the 32-bit samples.
    u16(3);
    u16(uint16_t(channels));
    u32(rate);
    u32(rate * channels * 4);
    u16(uint16_t(channels * 4));
    u16(32);
    fwrite("data", 1, 4, f);
    u32(bytes);
    fwrite(samples.data(), 4, samples.size(), f);
    fclose(f);
}

// `sox file -n [effects] stat`, parsed into name -> value.
inline std::map<std::string, double> SoxStat(const std::string& path, const std::string& effects = "")
{
    std::map<std::string, double> out;
    // A path that starts with "-t " goes in unquoted, so that it can carry sox input options. sox
    // prints its statistics on stderr, hence the redirect.
    std::string cmd = "sox " + (path.rfind("-t ", 0) == 0 ? path : "'" + path + "'") + " -n " + effects + " stat 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char line[256];
    while (fgets(line, sizeof line, p)) {
        const char* colon = strchr(line, ':');
        if (!colon) continue;
        std::string key(line, size_t(colon - line));
        while (!key.empty() && key.back() == ' ') key.pop_back();
        // atof gives 0 for text that is not a number, and a repeated name keeps its last value.
        out[key] = atof(colon + 1);
    }
    pclose(p);
    return out;
}

} // namespace audiotest
