// The source mixer: feeds, resamples (linear, 14-bit fixed-point position),
// pans with ramped gains into the buses, converts the block, and advances
// the sources after it.
#include "QBAL/src/AudioMixer.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <cmath>
#include <cstring>

// Optional hook that AdvanceSources calls with the ids of ended sources, after it has released the
// context mutex. Its return value becomes the result of AdvanceSources; without a hook the result
// is the number of ids.
uint32_t (*QBAL_SourcesEnded)(std::vector<uint32_t>& ended) = nullptr;
// Optional hook that sees the finished block as interleaved floats, before clamping and conversion
// to the device format.
void (*QBAL_DebugCaptureBlock)(const float* samples, uint32_t channels, uint32_t frames) = nullptr;

namespace {

// A cursor is a whole frame in pos plus a fraction in frac, where 16384 would be one full frame.
constexpr uint32_t kFracBits = 14;
constexpr uint32_t kFracMask = (1u << kFracBits) - 1;

// Unsigned samples are centred on 128: 0 becomes -1, 128 becomes 0 and 255 becomes about 0.992.
inline float ToFloat(uint8_t v) { return (float(v) - 128.0f) * (1.0f / 128.0f); }
inline float ToFloat(int16_t v) { return float(v) * (1.0f / 32768.0f); }
inline float ToFloat(float v) { return v; }

// A queued buffer the cursor may move into: same format, some data.
inline const ALbuffer* NextPlayable(const ALbuffer* b)
{
    const ALbuffer* n = b->queueNext;
    // The format has to match because Fetch is compiled for one sample type and channel count and
    // keeps reading with them after the switch.
    return (n && n->format == b->format && n->frameCount > 0 && n->data) ? n : nullptr;
}

// The interpolation partner of the frame at `pos`.
inline void Partner(const ALsource* s, const ALbuffer* b, uint32_t pos, const ALbuffer** pb, uint32_t* pp)
{
    // Widened to 64 bits so that the last possible position plus one does not wrap to 0.
    const uint64_t next = uint64_t(pos) + 1;
    // The last frame of a loop blends towards the first one, which keeps the seam smooth. A cursor
    // already past loopEnd is not pulled back.
    if (s->looping && next >= b->loopEnd && pos < b->loopEnd) {
        *pb = b;
        *pp = b->loopStart;
    } else if (next >= b->frameCount) {
        // At the end of a buffer the partner is frame 0 of the next queued one, so the joint is
        // interpolated too. Without a next buffer the frame is paired with itself and holds its
        // value.
        if (const ALbuffer* n = NextPlayable(b)) {
            *pb = n;
            *pp = 0;
        } else {
            *pb = b;
            *pp = pos;
        }
    } else {
        *pb = b;
        *pp = uint32_t(next);
    }
}

// Moves the cursor from `pos` to `np`, wrapping the loop or entering the
// next queued buffer. False at the end of the data.
inline bool Settle(const ALsource* s, const ALbuffer*& b, uint32_t& pos, uint64_t np)
{
    if (s->looping && pos < b->loopEnd && np >= b->loopEnd) {
        const uint32_t len = b->loopEnd - b->loopStart;
        // The overshoot is kept, so the loop does not drift: with a loop of 100 to 200, a step
        // from 199 to 205 lands on 105. The modulo handles steps longer than the loop itself.
        pos = len ? uint32_t(b->loopStart + (np - b->loopEnd) % len) : b->loopStart;
        return true;
    }
    // A loop rather than a single test, since a large step can jump over short buffers: from 1000
    // frames followed by 10, target 1015 becomes 15, then 5 in the third buffer.
    while (np >= b->frameCount) {
        const ALbuffer* n = NextPlayable(b);
        if (!n) return false;
        np -= b->frameCount;
        b = n;
    }
    pos = uint32_t(np);
    return true;
}

// Gives the first position at which Fetch must leave its fast path and call Settle.
inline uint32_t LimitOf(const ALsource* s, const ALbuffer* b, uint32_t pos)
{
    return (s->looping && pos < b->loopEnd) ? b->loopEnd : b->frameCount;
}

// Resamples into interleaved floats and returns how many frames it produced, which is fewer than
// asked when the data ends. The cursor is worked on in local copies and never written back;
// AdvanceSources moves the real one afterwards with the same step.
template <typename T, uint32_t C>
uint32_t Fetch(float* dst, uint32_t frames, const ALbuffer* buffer, const ALsource* src, const ALCdevice_struct* dev)
{
    const ALbuffer* b = buffer;
    uint32_t pos = src->pos, frac = src->frac;
    // Fixed for the whole call. MixSources must have stored dopplerInUse before this.
    const uint32_t step = SourceStep(src, buffer, dev, src->dopplerInUse);
    // Checks that the claimed frames really fit into the stored size before anything is read. A
    // cursor already at the end produces nothing.
    if (pos >= b->frameCount || uint64_t(b->frameCount) * C * sizeof(T) > b->size) return 0;
    const T* data = reinterpret_cast<const T*>(b->data);
    uint32_t limit = LimitOf(src, b, pos);
    for (uint32_t n = 0; n < frames; ++n) {
        const T* cur = data + uint64_t(pos) * C;
        const T* par;
        // Common case: the partner is simply the following frame of the same buffer.
        if (uint64_t(pos) + 1 < limit) {
            par = cur + C;
        } else {
            const ALbuffer* pb;
            uint32_t pp;
            Partner(src, b, pos, &pb, &pp);
            par = reinterpret_cast<const T*>(pb->data) + uint64_t(pp) * C;
        }
        const float f = float(frac) * (1.0f / 16384.0f);
        for (uint32_t c = 0; c < C; ++c) {
            const float a = ToFloat(cur[c]);
            dst[n * C + c] = a * (1.0f - f) + ToFloat(par[c]) * f;
        }
        // The fraction is below 16384 and the step at most 2^30, so the sum fits 32 bits. With
        // step 24576 and fraction 8192 the sum is 32768: two frames forward, fraction 0.
        const uint32_t t = frac + step;
        const uint64_t np = uint64_t(pos) + (t >> kFracBits);
        frac = t & kFracMask;
        if (np < limit) {
            pos = uint32_t(np);
            continue;
        }
        // The frame just written lies inside the data: it counts, or every
        // sound would lose its last frame.
        if (!Settle(src, b, pos, np)) return n + 1;
        // Settle may have switched to another buffer or wrapped the loop, so both the data pointer
        // and the limit are taken again.
        data = reinterpret_cast<const T*>(b->data);
        limit = LimitOf(src, b, pos);
    }
    return frames;
}

using FetchFn = uint32_t (*)(float*, uint32_t, const ALbuffer*, const ALsource*, const ALCdevice_struct*);

// Null means there is no routine for the combination; MixSources then logs it and skips the
// source.
FetchFn FetchFor(uint32_t channels, uint32_t bytes)
{
    if (channels == 1) {
        if (bytes == 1) return Fetch<uint8_t, 1>;   // FetchMono8
        if (bytes == 2) return Fetch<int16_t, 1>;   // FetchMono16
        if (bytes == 4) return Fetch<float, 1>;     // FetchMonoFloat
    } else if (channels == 2) {
        if (bytes == 1) return Fetch<uint8_t, 2>;   // FetchStereo8
        if (bytes == 2) return Fetch<int16_t, 2>;   // FetchStereo16
        if (bytes == 4) return Fetch<float, 2>;     // FetchStereoFloat
    }
    return nullptr;
}

// Side and centre speakers count as neither left nor right; SourceChannelGain treats them
// separately.
bool IsLeft(uint32_t spk) { return spk == SPK_FRONT_LEFT || spk == SPK_BACK_LEFT; }
bool IsRight(uint32_t spk) { return spk == SPK_FRONT_RIGHT || spk == SPK_BACK_RIGHT; }

} // namespace

// Tells how far the cursor moves per output frame, in 1/16384 frames: a 22050 Hz buffer on a 44100
// Hz device at pitch 1 and doppler 1 gives 8192, half a frame. Fetch and AdvanceSources both use
// it, so the sound heard and the stored position agree.
uint32_t SourceStep(const ALsource* source, const ALbuffer* buffer, const ALCdevice_struct* device, float doppler)
{
    if (!buffer || !device || device->frequency == 0) return 0;
    float st = doppler * source->pitch;
    st = st * float(buffer->frequency);
    st = st / float(device->frequency);
    st = st * 16384.0f;
    // Saturate: NaN and negatives stop the source in place; a huge pitch is
    // capped so the fraction sum cannot wrap.
    if (!(st > 0)) return 0;
    if (st >= 1073741824.0f) return 1073741824u;
    return uint32_t(st);
}

// Weight of source channel j in output channel k, for S source and D output channels. It depends
// on which speaker the device assigns to k, not on the number k itself.
float SourceChannelGain(const ALCdevice_struct* device, uint32_t S, uint32_t D, uint32_t j, uint32_t k)
{
    // A mono source has full weight everywhere; the per-channel gains passed to MixWithGainRamp
    // alone decide where it is heard.
    if (S == 1) return 1.0f;
    if (S != 2 || k >= kMaxChannels) return 0;
    const uint32_t spk = device->speakers[k];
    const bool match = j == 0 ? IsLeft(spk) : IsRight(spk);
    switch (D) {
    // Both stereo channels go into the single output, each reduced to about 0.707.
    case 1: return 0.70710677f;
    case 2: return (j == 0 ? spk == SPK_FRONT_LEFT : spk == SPK_FRONT_RIGHT) ? 1.0f : 0.0f;
    case 4: return match ? 1.0f : 0.0f;
    // The centre speaker receives a reduced share of both channels, and a speaker matching neither
    // side nor centre stays silent.
    case 6: return match ? 1.0f : spk == SPK_FRONT_CENTER ? 0.70710677f : 0.0f;
    case 7: return match ? 1.0f : (spk == SPK_FRONT_CENTER || spk == SPK_BACK_CENTER) ? 0.70710677f : 0.0f;
    case 8:
        if (match) return 1.0f;
        if (spk == SPK_FRONT_CENTER) return 0.70710677f;
        if (j == 0 && spk == SPK_SIDE_LEFT) return 0.5f;
        if (j == 1 && spk == SPK_SIDE_RIGHT) return 0.5f;
        return 0;
    default: return 0;
    }
}

// Adds to dst instead of overwriting it, because several sources share a bus. The gain moves from
// previous to next over L frames, starting at frame F, for at most N frames.
void MixWithGainRamp(const ALCdevice_struct* device, uint32_t S, const float* fetched, uint32_t D, float* dst,
                     const float* previous, const float* next, uint32_t L, uint32_t F, uint32_t N)
{
    for (uint32_t j = 0; j < S; ++j) {
        for (uint32_t k = 0; k < D && k < kMaxChannels; ++k) {
            const float r = SourceChannelGain(device, S, D, j, k);
            float g = r * previous[k];
            const float target = r * next[k];
            // With L = 0 there is no ramp and the whole block uses the previous gain, not the next
            // one. Callers must therefore pass equal gains in that case, as MixSources arranges on
            // a restart.
            const float m = L < 1 ? 0.0f : (target - g) / float(L);
            float* out = dst + uint64_t(F) * D + k;
            const float* in = fetched + j;
            uint32_t n = 0;
            // A negligible slope is treated as constant gain. A change from 0 to 1 over 480 frames
            // has a slope of about 0.0021 and is ramped.
            if (std::fabs(m) > 1.1920929e-7f) {
                // When the source runs out of data before the ramp ends, the ramp is simply cut
                // off there.
                const uint32_t ramp = L < N ? L : N;
                for (; n < ramp; ++n) {
                    out[uint64_t(n) * D] += g * in[uint64_t(n) * S];
                    g += m;
                }
            }
            // A silent output needs no further additions.
            if (g == 0) continue;
            for (; n < N; ++n) out[uint64_t(n) * D] += g * in[uint64_t(n) * S];
        }
    }
}

void MixSources(ALCdevice_struct* device, void* output, uint32_t frames, bool positional)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    AudioMixer* mixer = QBAL_GetMixer();
    if (!c || !mixer || !mixer->GetMainBus() || !device || frames == 0) return;
    // The mixer mutex is taken before the context mutex; code that needs both has to keep this
    // order, or two threads could block each other.
    QBALLock mixLock(mixer->Mutex());
    const uint32_t D = ChannelsOfFormat(device->format);
    {
        QBALLock lock(c->mutex);
        // New data is fed before anything is mixed. This is also where pending sources are
        // released into the playing set, so they can be heard in this very block.
        for (ALsource* s : c->sources)
            if (s->state != AL_INITIAL && s->state != AL_STOPPED) BufferNewData(c, s);

        // The scratch area is shared by all sources of the block, so it is sized for the widest
        // one.
        uint32_t maxChannels = 1;
        for (ALsource* s : c->sources)
            if (s->inPlayingSet && (s->listenerMask & device->listenerMask) && s->current) {
                uint32_t ch = ChannelsOfFormat(s->current->format);
                if (ch > maxChannels) maxChannels = ch;
            }
        mixer->PrepareBuffers(maxChannels, D, frames);
        float* scratch = mixer->Scratch().Data();
        const int64_t lastMix = QBAL_LastMixTime();

        for (ALsource* s : c->sources) {
            if (!s->inPlayingSet || !(s->listenerMask & device->listenerMask)) continue;
            // StopSource clears the bus, so a source started again without one goes to the main
            // bus.
            if (!s->bus) s->bus = mixer->GetMainBus();
            float* dst = s->bus->buffer.Data();
            if (!s->current || !dst || !scratch) continue;
            const uint32_t C = ChannelsOfFormat(s->current->format);
            const uint32_t B = BytesPerSample(s->current->format);

            uint32_t toMix = frames;
            s->mixedFrames = 0;
            if (s->pos == 0 && lastMix != 0) {
                // Turns the start time into an offset within the block: a start 5 ms after the
                // last mix at 48000 Hz gives 240, and in a block of 480 frames only the last 240
                // are filled. Offsets outside the block are ignored and the source begins at its
                // first frame.
                const double h = std::trunc(double(s->startTime - lastMix) / 1e9 * device->frequency);
                if (h > 0 && h < frames) {
                    dst += uint64_t(h) * D;
                    toMix = frames - uint32_t(h);
                    // Tells AdvanceSources to move this source by the shortened length; 0 stands
                    // for the full block.
                    s->mixedFrames = toMix;
                }
            }

            ALsource::Gains gains;
            // A restarted source takes its gains at once. The values left from its earlier
            // playback are replaced here, so that nothing is ramped from them.
            if (s->restart) {
                s->appliedGain = s->targetGain;
                s->CalcGains(c, device, s->targetGain, &gains, positional);
                memcpy(s->prevGains, gains.channel, sizeof gains.channel);
                s->prevDoppler = gains.doppler;
            }
            const uint32_t ramp = s->restart ? 0 : toMix;
            s->restart = 0;
            s->CalcGains(c, device, s->targetGain, &gains, positional);

            FetchFn fetch = C <= 2 ? FetchFor(C, B) : nullptr;
            if (!fetch) {
                QBAL_Log(QBAL_LOG_ERROR, "no mixing function for %d source channels %d source bytes\n", int(C), int(B));
                continue;
            }
            // Has to be set before the fetch, which reads it through SourceStep; AdvanceSources
            // reads the same value later.
            s->dopplerInUse = gains.doppler;
            const uint32_t produced = fetch(scratch, toMix, s->current, s, device);
            // Without positional mixing the start and target gains are the same array, so the
            // slope is 0 and the gain constant.
            const float* previous = positional ? s->prevGains : gains.channel;
            MixWithGainRamp(device, C, scratch, D, dst, previous, gains.channel, ramp, 0,
                            produced < toMix ? produced : toMix);
            memcpy(s->prevGains, gains.channel, sizeof gains.channel);
            s->prevDoppler = gains.doppler;
            // For a source that is fading out this becomes 0 once the ramp to silence has been
            // mixed, which is the sign AdvanceSources waits for before stopping it.
            s->appliedGain = s->targetGain;
        }
    }

    // The sources now sit in the buses, so the scratch area is reused for the final block. Its
    // pointer is fetched again after the resize.
    mixer->Scratch().ResizeAndClear(D, frames);
    float* block = mixer->Scratch().Data();
    if (block) {
        mixer->ProcessBuses(block, D, frames);
        if (QBAL_DebugCaptureBlock) QBAL_DebugCaptureBlock(block, D, frames);
        const uint64_t n = uint64_t(D) * frames;
        const uint32_t bytes = BytesPerSample(device->format);
        if (output && bytes == 2) {
            int16_t* out = static_cast<int16_t*>(output);
            for (uint64_t i = 0; i < n; ++i) {
                float v = block[i] * 32768.0f;
                // The negated test also sends NaN to the lower limit. At the top, 1.0 scales to
                // 32768, which int16_t cannot hold, and becomes 32767.
                if (!(v > -32768.0f)) v = -32768.0f;
                else if (v > 32767.0f) v = 32767.0f;
                out[i] = int16_t(v);
            }
        } else if (output && bytes == 4) {
            memcpy(output, block, n * sizeof(float));
        }
    }
    // This time is the reference from which the next block computes the offsets of newly started
    // sources.
    const int64_t now = QBAL_TimeNowNs();
    QBAL_SetLastMixTime(now);
    QBAL_MixClockSetOrigin(now, frames, device->frequency);
}

// Second half of a mixing step: moves each playing source by the frames MixSources has just mixed,
// so it has to follow it with the same frame count. Returns 0 when no source has ended.
uint32_t ALCdevice_struct::AdvanceSources(uint32_t frames)
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c) return 0;
    {
        QBALLock lock(c->mutex);
        for (ALsource* s : c->sources) {
            // A fade done, or one that cannot run: a source no listener of
            // this device hears is never mixed and would fade forever.
            if (s->state == AL_STOPPING && (s->appliedGain == 0 || !(s->listenerMask & listenerMask))) {
                StopSource(c, s);
                continue;
            }
            if (s->state != AL_PLAYING || !s->current) continue;
            const uint64_t n = s->mixedFrames > 0 ? s->mixedFrames : frames;
            // In 64 bits, since the product easily exceeds 32: 480 frames at step 24576 make
            // 11796480, which is 720 frames forward.
            const uint64_t total = n * SourceStep(s, s->current, this, s->dopplerInUse) + s->frac;
            uint64_t pos = uint64_t(s->pos) + (total >> kFracBits);
            s->frac = uint32_t(total & kFracMask);
            uint32_t old = s->pos;
            for (;;) {
                ALbuffer* b = s->current;
                // Wraps only a cursor that was before loopEnd, the same rule as in Settle. The
                // test for a non-empty loop also keeps the modulo from dividing by zero.
                if (s->looping && old < b->loopEnd && pos >= b->loopEnd && b->loopEnd > b->loopStart) {
                    pos = (pos - b->loopEnd) % (b->loopEnd - b->loopStart) + b->loopStart;
                    old = uint32_t(pos);
                    continue;
                }
                if (pos < b->frameCount) break;
                // A source that is not streaming ends with its buffer.
                if (s->type != AL_STREAMING) {
                    StopSource(c, s);
                    break;
                }
                // The overshoot carries over into the next buffer, so no frames are lost or
                // repeated at the joint.
                pos -= b->frameCount;
                old = 0;
                if (ALbuffer* next = b->queueNext) {
                    // The cursor moves on before the removal, because RemoveProcessedBuffers sets
                    // current to null when it still is the removed head.
                    s->current = next;
                    ++s->buffersProcessed;
                    s->RemoveProcessedBuffers(c);
                    continue;
                }
                // The stream has run dry. With no queue, or with one of these flags set, the
                // source ends; otherwise it is held until BufferNewData brings more data.
                if (!s->streamQueue || (s->streamQueue->GetFlags() & 3)) {
                    StopSource(c, s);
                } else {
                    ++s->buffersProcessed;
                    s->RemoveProcessedBuffers(c);
                    s->Hold(c);
                }
                break;
            }
            // A source just stopped keeps the 0 that StopSource wrote. A held one keeps its
            // overshoot and continues from there in the next buffer.
            if (s->state == AL_PLAYING || s->state == AL_PENDING) s->pos = uint32_t(pos > 0xFFFFFFFFu ? 0xFFFFFFFFu : pos);
        }
        // The list is taken out under the lock, so the hook below can run without holding it.
        c->endedHandoff.swap(c->endedSources);
    }
    if (c->endedHandoff.empty()) return 0;
    uint32_t result = QBAL_SourcesEnded ? QBAL_SourcesEnded(c->endedHandoff) : uint32_t(c->endedHandoff.size());
    c->endedHandoff.clear();
    return result;
}
