/*
 * Mixes buses into the output and keeps the registries of buses and effects behind the library's
 * API. For each block PrepareBuffers sizes and silences the buffers, then ProcessBuses runs each
 * bus's effect slots and gain, adds the result to the main bus, and ProcessMainBus adds that to
 * the output. ProcessBuses relies on that clearing, since the mixing only adds. Changes to the bus
 * list, slots and effect registry are made under the mixer's mutex. Effects are shared between
 * registry and slots, so one lives until its last holder lets go.
 */
#include "QBAL/src/AudioMixer.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <algorithm>
#include <atomic>
#include <cstring>

// While this is null, CreateEffect returns -1.
std::shared_ptr<AudioEffect> (*QBAL_CreateAudioEffect)(int32_t, const float*, uint32_t, const AudioFormat&) = nullptr;

namespace {
// Handles of the buses scripts create: process-wide, never reused. The main
// bus is 0 in every mixer, so a library started again (a game change) still
// has its main bus where scripts look for it.
std::atomic<int32_t> g_nextBusHandle {1};
std::atomic<AudioMixer*> g_mixer {nullptr};
// Effect ids: one counter for the process, shared by every mixer and by the
// gain stage each bus owns, so an id is never handed out twice even across
// a library restart.
std::atomic<int32_t> g_nextEffectId {0};
} // namespace

// fetch_add returns the value before the increment, so the first id is 0 and -1 stays free to mean
// none.
int32_t QBAL_NextEffectId() { return g_nextEffectId.fetch_add(1); }

// The acquire load pairs with the release store below: a thread that sees the pointer also sees
// the mixer fully constructed.
AudioMixer* QBAL_GetMixer() { return g_mixer.load(std::memory_order_acquire); }
void QBAL_SetMixer(AudioMixer* mixer) { g_mixer.store(mixer, std::memory_order_release); }

AudioBuffer::~AudioBuffer() { QBAL_Free(m_data); }

void AudioBuffer::ResizeAndClear(uint32_t channels, uint32_t frames)
{
    channels = std::max<uint32_t>(channels, 1);
    frames = std::max<uint32_t>(frames, 1);
    // The allocation only grows. With room for 2 channels by 1024 frames, a request for 6 by 512
    // allocates 6 by 1024, or 6144 floats, and later smaller blocks reuse it.
    if (channels > m_allocChannels || frames > m_allocFrames) {
        QBAL_Free(m_data);
        m_allocChannels = std::max(channels, m_allocChannels);
        m_allocFrames = std::max(frames, m_allocFrames);
        m_allocated = uint64_t(m_allocChannels) * m_allocFrames;
        m_data = static_cast<float*>(QBAL_Alloc(m_allocated * sizeof(float)));
        // All sizes drop to 0, so readers see an empty buffer and the next call tries to allocate
        // again.
        if (!m_data) {
            m_allocated = m_allocChannels = m_allocFrames = 0;
            m_channels = m_frames = 0;
            return;
        }
    }
    m_channels = channels;
    m_frames = frames;
    memset(m_data, 0, uint64_t(channels) * frames * sizeof(float));
}

float AudioBuffer::Sample(uint32_t channel, uint32_t frame) const
{
    if (!m_data || channel >= m_channels || frame >= m_frames) return 0;
    // Samples are interleaved by the channels in use, not by those allocated: with 2 channels,
    // channel 1 of frame 3 is element 1 + 3 * 2 = 7.
    return m_data[channel + uint64_t(frame) * m_channels];
}

void AudioBuffer::SetSample(uint32_t channel, uint32_t frame, float value)
{
    if (!m_data || channel >= m_channels || frame >= m_frames) return;
    m_data[channel + uint64_t(frame) * m_channels] = value;
}

void MixBus::SetEffect(int32_t slot, std::shared_ptr<AudioEffect> effect)
{
    if (slot < 0 || slot > 7) return;
    AudioMixer* mixer = QBAL_GetMixer();
    if (mixer) mixer->Mutex().lock();
    slots[slot].swap(effect);
    if (mixer) mixer->Mutex().unlock();
    // The replaced reference is released here, outside the lock.
}

std::shared_ptr<AudioEffect> MixBus::GetEffect(int32_t slot) const
{
    if (slot < 0 || slot > 7) return {};
    return slots[slot];
}

void MixBus::RunChain(uint32_t channels, uint32_t frames)
{
    float* data = buffer.Data();
    if (!data) return;
    // Effects work in place, in slot order, each on the result of the one before; the bus gain
    // comes last.
    for (auto& slot : slots)
        if (slot) slot->Process(data, channels, frames);
    gain.Process(data, channels, frames);
}

AudioMixer::AudioMixer()
{
    m_main.handle = 0;
    m_main.gainEffectId = QBAL_NextEffectId();
}

AudioMixer::~AudioMixer()
{
    for (MixBus* b : m_buses) delete b;
}

int32_t AudioMixer::CreateBus()
{
    auto* bus = new MixBus();
    bus->handle = g_nextBusHandle.fetch_add(1);
    bus->gainEffectId = QBAL_NextEffectId();
    // The bus is complete before it joins the list under the lock.
    QBALLock lock(m_mutex);
    m_buses.push_back(bus);
    return bus->handle;
}

void AudioMixer::DestroyBus(MixBus* bus)
{
    auto it = std::find(m_buses.begin(), m_buses.end(), bus);
    // The main bus is not in this list, so passing it here does nothing.
    if (it == m_buses.end()) return;
    {
        QBALLock lock(m_mutex);
        for (AudioEmitter* e : bus->emitters) e->SetBus(&m_main);
        m_buses.erase(it);
        // Sources routed straight to the bus fall back to the main bus.
        if (ALCcontext_struct* c = qbalcGetCurrentContext()) {
            // The context's mutex is taken inside the mixer's; code needing both must keep this
            // order to avoid a deadlock.
            QBALLock clock(c->mutex);
            for (ALsource* s : c->sources)
                if (s->bus == bus) s->bus = &m_main;
        }
    }
    // Deleted only after the list and the rerouted sources have let go of it.
    delete bus;
}

MixBus* AudioMixer::FindBus(int32_t handle)
{
    if (handle == m_main.handle) return &m_main;
    for (MixBus* b : m_buses)
        if (b->handle == handle) return b;
    return nullptr;
}

void AudioMixer::AttachEmitter(AudioEmitter* emitter, MixBus* bus)
{
    // Reattaching to the same bus returns before taking the lock.
    if (!emitter || !bus || emitter->Bus() == bus) return;
    QBALLock lock(m_mutex);
    if (MixBus* old = emitter->Bus()) old->emitters.erase(std::remove(old->emitters.begin(), old->emitters.end(), emitter), old->emitters.end());
    if (std::find(bus->emitters.begin(), bus->emitters.end(), emitter) == bus->emitters.end()) bus->emitters.push_back(emitter);
    emitter->SetBus(bus);
}

void AudioMixer::PrepareBuffers(uint32_t sourceChannels, uint32_t outputChannels, uint32_t frames)
{
    m_scratch.ResizeAndClear(sourceChannels, frames);
    m_main.buffer.ResizeAndClear(outputChannels, frames);
    for (MixBus* b : m_buses) b->buffer.ResizeAndClear(outputChannels, frames);
}

void AudioMixer::ProcessBuses(float* output, uint32_t channels, uint32_t frames)
{
    float* main = m_main.buffer.Data();
    const uint64_t n = uint64_t(channels) * frames;
    for (MixBus* b : m_buses) {
        // A buffer sized for another block (allocation failed) is left out.
        if (!b->buffer.Data() || uint64_t(b->buffer.Channels()) * b->buffer.Frames() < n) continue;
        // Bypass skips the gain along with the effects. The buffer is still added to the main bus,
        // so a bypassed bus is heard unprocessed.
        if (!b->bypass && !b->emitters.empty()) b->RunChain(channels, frames);
        if (main && uint64_t(m_main.buffer.Channels()) * m_main.buffer.Frames() >= n) {
            const float* src = b->buffer.Data();
            for (uint64_t i = 0; i < n; ++i) main[i] += src[i];
        }
    }
    // Must follow the loop, so that the main bus's effects act on the sum of all buses.
    ProcessMainBus(output, channels, frames);
}

void AudioMixer::ProcessMainBus(float* output, uint32_t channels, uint32_t frames)
{
    float* main = m_main.buffer.Data();
    const uint64_t n = uint64_t(channels) * frames;
    if (!main || !output || uint64_t(m_main.buffer.Channels()) * m_main.buffer.Frames() < n) return;
    if (!m_main.bypass) m_main.RunChain(channels, frames);
    for (uint64_t i = 0; i < n; ++i) output[i] += main[i];
}

int32_t AudioMixer::CreateEffect(int32_t type, const float* params, uint32_t count)
{
    // Used when there is no current context or device.
    AudioFormat format {48000, 2};
    if (ALCcontext_struct* c = qbalcGetCurrentContext())
        if (c->device) format = {c->device->frequency, ChannelsOfFormat(c->device->format)};
    if (!QBAL_CreateAudioEffect) return -1;
    std::shared_ptr<AudioEffect> effect = QBAL_CreateAudioEffect(type, params, count, format);
    if (!effect) return -1;
    // The factory has already run outside the lock; only the registration needs it.
    QBALLock lock(m_mutex);
    effect->id = QBAL_NextEffectId();
    m_effects[effect->id] = effect;
    return effect->id;
}

void AudioMixer::DestroyEffect(int32_t id)
{
    // Declared before the lock, so it is destroyed after the lock is released; if this was the
    // last reference, the effect's destructor runs without holding up the mixing.
    std::shared_ptr<AudioEffect> keep;
    QBALLock lock(m_mutex);
    auto it = m_effects.find(id);
    if (it == m_effects.end()) return;
    keep = std::move(it->second);
    m_effects.erase(it);
}

std::shared_ptr<AudioEffect> AudioMixer::FindEffect(int32_t id)
{
    QBALLock lock(m_mutex);
    auto it = m_effects.find(id);
    // Returns a shared reference, so the effect survives a DestroyEffect that follows.
    return it == m_effects.end() ? nullptr : it->second;
}

size_t AudioMixer::EffectCount()
{
    QBALLock lock(m_mutex);
    return m_effects.size();
}

void AudioMixer::NotifyDeviceChange(const AudioFormat& format)
{
    QBALLock lock(m_mutex);
    // The registry holds an effect once, so one that sits in several slots is prepared a single
    // time.
    for (auto& [id, effect] : m_effects) effect->Prepare(format);
}
