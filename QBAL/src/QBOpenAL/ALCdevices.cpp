/*
 * Produces mixed audio in three ways: paced by the clock and thrown away, queued to SDL from a
 * render thread, or on the caller's thread on request. Each path calls MixSources for a block and
 * then AdvanceSources by the same number of frames, so mixing and source positions stay in step.
 * The two threaded devices pass themselves to a static procedure that loops until their own
 * QBALThread reports a stop. Format, rate and block size must be settled before Start, and Stop
 * must join the thread before the block or the SDL device is released.
 */
#include "QBAL/src/QBOpenAL/ALCdevices.h"

#include <SDL2/SDL.h>

#include <cstring>

// ---- silent device ----------------------------------------------------------------

ALCdevice_null::~ALCdevice_null()
{
    // The join has to come before the free, since the mixer thread writes into the block until it
    // ends.
    Stop();
    QBAL_Free(m_block);
}

void ALCdevice_null::Start()
{
    // A block from an earlier Start is reused. For 4-byte stereo and 480 frames the size is 4 * 2
    // * 480 + 1 = 3841 bytes; the extra byte keeps the request above zero.
    if (!m_block) {
        // Allocated before the thread starts, so the thread allocates nothing.
        m_block = QBAL_Alloc(uint64_t(BytesPerSample(format)) * ChannelsOfFormat(format) * updateSize + 1);
    }
    m_thread.Start(MixerProc, this);
}

void ALCdevice_null::Stop() { m_thread.Join(); }

int32_t ALCdevice_null::MixerProc(void* self)
{
    auto* d = static_cast<ALCdevice_null*>(self);
    // A zero rate would divide by zero below, and a zero block size would keep the inner loop
    // running for good.
    if (d->frequency == 0 || d->updateSize == 0) return 0;
    int64_t start = QBAL_TimeNowNs();
    // Length of one block, cut to whole microseconds: 512 frames at 44100 Hz are 11609.98 us, so
    // step is 11609000 ns.
    const int64_t step = int64_t(double(d->updateSize) / d->frequency * 1e6) * 1000;
    while (!d->m_thread.ShouldStop()) {
        int64_t due = int64_t(double(QBAL_TimeNowNs() - start) / 1e9 * d->frequency);
        if (due < d->updateSize) {
            QBALThread::Sleep(1);
            continue;
        }
        // Makes up for late wake-ups. With 25 ms elapsed at 48000 Hz, 1200 frames are due; blocks
        // of 480 run twice and start moves 20 ms, so the 240 left over are counted again next time
        // round. The stop request is not looked at until the backlog is mixed.
        while (due >= d->updateSize) {
            uint64_t b = d->m_blocks.load(std::memory_order_relaxed);
            // Only the first kTimeLog blocks are timed; the test keeps the index inside m_times.
            // This thread is the sole writer of m_blocks, so a plain load and store are enough.
            if (b < kTimeLog) d->m_times[b].store(QBAL_TimeNowNs(), std::memory_order_relaxed);
            MixSources(d, d->m_block, d->updateSize, true);
            d->AdvanceSources(d->updateSize);
            d->m_blocks.store(b + 1, std::memory_order_relaxed);
            start += step;
            due -= d->updateSize;
        }
    }
    return 0;
}

// ---- SDL device -------------------------------------------------------------------

uint32_t ALCdevice_sdl::FormatFor(bool isFloat, uint32_t bits, uint32_t channels)
{
    // Indexed by channels - 1, with 0 where there is no format, as for 3 and 5 channels. Six float
    // channels give f32[5] = 0x120C, which BytesPerSample and ChannelsOfFormat read back as 4
    // bytes and 6 channels.
    static const uint32_t f32[] = {0x10010, 0x10011, 0, 0x1206, 0, 0x120C, 0x120F, 0x1212};
    static const uint32_t s16[] = {0x1101, 0x1103, 0, 0x1205, 0, 0x120B, 0x120E, 0x1211};
    static const uint32_t u8[] = {0x1100, 0x1102, 0, 0x1204, 0, 0x120A, 0x120D, 0x1210};
    if (channels < 1 || channels > 8) return 0;
    if (isFloat) return bits == 32 ? f32[channels - 1] : 0;
    if (bits == 16) return s16[channels - 1];
    if (bits == 8) return u8[channels - 1];
    return 0;
}

ALCdevice_sdl::~ALCdevice_sdl()
{
    Stop();
    Close();
    QBAL_Free(m_block);
}

void ALCdevice_sdl::Open(const char*)
{
    // The subsystem is started only if nobody else has done so, and m_ownsSubsystem makes Close
    // shut down only what was started here.
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0) {
        if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
            qbalSetError(nullptr, AL_INVALID_VALUE);
            return;
        }
        m_ownsSubsystem = true;
    }
    SDL_AudioSpec want {}, have {};
    want.freq = 48000;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    want.samples = 512;
    want.callback = nullptr; // queue mode: our render thread feeds it
    // The device's own rate and channel count are adopted; the sample type
    // only when it is float or 16-bit, and the channel count only among
    // 1, 2, 4, 6 and 8 (SDL converts anything else).
    m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have,
                                   SDL_AUDIO_ALLOW_FREQUENCY_CHANGE | SDL_AUDIO_ALLOW_CHANNELS_CHANGE
                                       | SDL_AUDIO_ALLOW_FORMAT_CHANGE);
    if (m_device != 0) {
        const bool typeOk = have.format == AUDIO_F32SYS || have.format == AUDIO_S16SYS;
        const bool chOk = have.channels == 1 || have.channels == 2 || have.channels == 4 || have.channels == 6
                       || have.channels == 8;
        // Example: a float device with 7 channels is closed and opened again at its own rate with
        // 2 channels, and SDL converts. A 16-bit device with 7 channels comes back as float, since
        // want.format is unchanged.
        if (!typeOk || !chOk) {
            SDL_CloseAudioDevice(m_device);
            want.freq = have.freq > 0 ? have.freq : 48000;
            if (chOk) want.channels = have.channels;
            m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
            have.format = want.format;
            have.channels = want.channels;
        }
    }
    // Catches a failure of either open attempt. Close also gives back the subsystem if this call
    // started it.
    if (m_device == 0 || have.freq <= 0) {
        Close();
        qbalSetError(nullptr, AL_INVALID_VALUE);
        return;
    }
    const bool isFloat = have.format == AUDIO_F32SYS;
    format = FormatFor(isFloat, isFloat ? 32 : 16, have.channels);
    frequency = uint32_t(have.freq);
    speakerCount = have.channels;
    updateCount = 1;
    // A hundredth of a second: 441 frames at 44100 Hz. Rates below 100 Hz would give 0, so at
    // least one frame is used.
    m_blockFrames = frequency / 100 ? frequency / 100 : 1;
    m_block = QBAL_Alloc(uint64_t(BytesPerSample(format)) * ChannelsOfFormat(format) * m_blockFrames);
    if (!m_block) {
        Close();
        qbalSetError(nullptr, AL_OUT_OF_MEMORY);
    }
}

void ALCdevice_sdl::Close()
{
    // Each step clears its own mark, so a second call does nothing. That happens when
    // qbalcCloseDevice closes the device and the destructor closes it again.
    if (m_device) {
        SDL_CloseAudioDevice(m_device);
        m_device = 0;
    }
    if (m_ownsSubsystem) {
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        m_ownsSubsystem = false;
    }
}

void ALCdevice_sdl::Start()
{
    if (!m_device) return;
    SDL_PauseAudioDevice(m_device, 0);
    // The error is what makes qbalcOpenDevice give up this device and fall back to the silent one.
    if (!m_thread.Start(RenderProc, this)) qbalSetError(nullptr, AL_INVALID_OPERATION);
}

void ALCdevice_sdl::Stop()
{
    m_thread.Join();
    if (m_device) SDL_PauseAudioDevice(m_device, 1);
}

int32_t ALCdevice_sdl::RenderProc(void* self)
{
    auto* d = static_cast<ALCdevice_sdl*>(self);
    const uint32_t frameBytes = BytesPerSample(d->format) * ChannelsOfFormat(d->format);
    const uint32_t blockBytes = frameBytes * d->m_blockFrames;
    bool signalled = false;
    while (!d->m_thread.ShouldStop()) {
        // The signal is raised once per run of this thread. The loop then keeps polling slowly, so
        // that Stop can still end it.
        if (SDL_GetAudioDeviceStatus(d->m_device) == SDL_AUDIO_STOPPED) {
            // The device went away: the next library tick re-opens.
            if (!signalled) QBAL_SignalDeviceChange();
            signalled = true;
            QBALThread::Sleep(10);
            continue;
        }
        // Keep two blocks (about 20 ms) queued ahead of the device.
        if (SDL_GetQueuedAudioSize(d->m_device) >= 2 * blockBytes) {
            QBALThread::Sleep(1);
            continue;
        }
        // Has an effect only on the first block of a device with resync set; it must precede the
        // mix so that the block starts from the caught-up positions.
        d->CatchUp(d->m_blockFrames);
        MixSources(d, d->m_block, d->m_blockFrames, true);
        d->AdvanceSources(d->m_blockFrames);
        // SDL copies the data into its queue, so the one block can be refilled at once. On failure
        // the thread ends, but its handle stays until Stop joins it.
        if (SDL_QueueAudio(d->m_device, d->m_block, blockBytes) != 0) {
            QBAL_Log(QBAL_LOG_ERROR, "Error: Failed to release buffer to audio render client\n");
            break;
        }
    }
    return 0;
}

// ---- offline device -------------------------------------------------------------

void ALCdevice_offline::Render(void* out, uint32_t frames)
{
    CatchUp(frames);
    MixSources(this, out, frames, true);
    AdvanceSources(frames);
}
