// The output devices: the silent device, the system device (SDL audio fed by
// our own render thread) and the offline device that renders on request.
#pragma once

#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <atomic>

// Mixes at the pace of real time and throws the result away.
class ALCdevice_null : public ALCdevice_struct {
public:
    ~ALCdevice_null() override;
    void Start() override;
    void Stop() override;

    // Blocks mixed so far (for tests of the pacing).
    uint64_t BlocksMixed() const { return m_blocks.load(std::memory_order_relaxed); }
    // Start time of each of the first blocks, in ns (tests).
    static constexpr int kTimeLog = 64;
    int64_t BlockTime(int i) const { return m_times[i].load(std::memory_order_relaxed); }

private:
    static int32_t MixerProc(void* self);
    QBALThread m_thread;
    void* m_block = nullptr;
    std::atomic<uint64_t> m_blocks {0};
    std::atomic<int64_t> m_times[kTimeLog] {};
};

// The system's default output through SDL audio, in queue mode: the render
// thread mixes blocks of about 10 ms and queues them.
class ALCdevice_sdl : public ALCdevice_struct {
public:
    ~ALCdevice_sdl() override;
    void Open(const char* name) override;
    void Close() override;
    void Start() override;
    void Stop() override;

    static uint32_t FormatFor(bool isFloat, uint32_t bits, uint32_t channels);

private:
    static int32_t RenderProc(void* self);
    QBALThread m_thread;
    uint32_t m_device = 0;
    bool m_ownsSubsystem = false;
    void* m_block = nullptr;
    uint32_t m_blockFrames = 480;
};

// Renders only when asked, on the caller's thread: the basis of
// deterministic tests. Its format and rate are set before it is opened.
class ALCdevice_offline : public ALCdevice_struct {
public:
    ALCdevice_offline(uint32_t format = AL_FORMAT_STEREO_FLOAT32, uint32_t rate = 48000)
    {
        this->format = format;
        this->frequency = rate;
    }
    // Mixes `frames` frames into `out` (device format), then advances the
    // sources; runs CatchUp first like a system device.
    void Render(void* out, uint32_t frames);
};
