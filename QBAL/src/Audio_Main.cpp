// The library's lifecycle: start-up, the per-frame tick, shutdown, engine
// settings, debug queries, the device-change signal and the mix clock.
#include "QBAL/src/AudioCapture.h"
#include "QBAL/src/AudioInternal.h"
#include "QBAL/src/AudioMixer.h"
#include "QBAL/src/AudioEffects.h"
#include "QBAL/src/AudioStreamQueue.h"
#include "QBAL/src/AudioSounds.h"
#include "QBAL/src/QBAL.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <vector>

namespace {

// The engine state: voice count, debug flag and the debug capture.
struct AudioLibraryState {
    // The number of sources last asked for; DeleteSources reads it, so it must change only after
    // the old sources are gone.
    int32_t voices = 128;
    std::atomic<bool> debug {false};
    // Guards the two capture buffers, their sizes and both indexes below.
    QBALMutex captureLock;
    std::vector<float> capture[2];
    uint32_t captureChannels[2] = {};
    uint32_t captureFrames[2] = {};
    // The slot written last, or -1 before the first captured block.
    int newest = -1;
    // The slot lent to the caller of the acquire function, or -1; DebugCapture does not write to
    // it.
    int reading = -1;
};

// Read by the mixing thread's debug capture while the main thread makes it.
std::atomic<AudioLibraryState*> g_state {nullptr};
AudioListenerRecord* g_listener = nullptr;
// Indexed by voice number; the value is the source name.
std::vector<uint32_t>* g_sourceNames = nullptr;
ALCcontext_struct* g_context = nullptr;
// An index from 0 to 8 into kDistanceModels, not an AL constant.
int32_t g_falloffModel = 0;
std::atomic<int64_t> g_tickTime {0};
// 0 means that no mix time has been recorded yet.
std::atomic<int64_t> g_lastMix {0};
// 0 while a device change waits for the next tick, otherwise 1.
std::atomic<int32_t> g_deviceCurrent {1};
// True until the first device change is signalled.
std::atomic<bool> g_firstDevice {true};
// 0 means that the clock has no origin, and then no frames are due.
std::atomic<int64_t> g_clockOrigin {0};
double g_clockCarry = 0; // device thread only
std::atomic<uint64_t> g_endedTotal {0};

const int32_t kDistanceModels[9] = {0,
                                    AL_INVERSE_DISTANCE,
                                    AL_INVERSE_DISTANCE_CLAMPED,
                                    AL_LINEAR_DISTANCE,
                                    AL_LINEAR_DISTANCE_CLAMPED,
                                    AL_EXPONENT_DISTANCE,
                                    AL_EXPONENT_DISTANCE_CLAMPED,
                                    AL_INVERSE_DISTANCE_SCALED,
                                    AL_EXPONENT_DISTANCE_SCALED};

// Copies one mixed block into whichever of the two slots is not being read. The debug flag is
// tested before the lock is taken, so with debugging off a block costs only two atomic loads.
void DebugCapture(const float* samples, uint32_t channels, uint32_t frames)
{
    AudioLibraryState* st = g_state.load(std::memory_order_acquire);
    if (!st || !st->debug.load(std::memory_order_relaxed)) return;
    QBALLock lock(st->captureLock);
    // A lent slot forces the other one, even if that overwrites the newest block. With none lent
    // the slots alternate: newest -1 gives 0, then 1, then 0 again.
    int w = st->reading == 0 ? 1 : st->reading == 1 ? 0 : (st->newest == 0 ? 1 : 0);
    const size_t n = size_t(channels) * frames;
    // The buffer only grows, so its size may exceed the block; the channel and frame counts tell
    // how much is valid.
    if (st->capture[w].size() < n) st->capture[w].resize(n);
    memcpy(st->capture[w].data(), samples, n * sizeof(float));
    st->captureChannels[w] = channels;
    st->captureFrames[w] = frames;
    st->newest = w;
}

// Installed as a hook by QBAL_Init: adds to the running total, hands the names on to the sounds
// and returns how many there were.
uint32_t SourcesEnded(std::vector<uint32_t>& ended)
{
    g_endedTotal.fetch_add(ended.size(), std::memory_order_relaxed);
    Sounds_SourcesEnded(ended.data(), uint32_t(ended.size()));
    return uint32_t(ended.size());
}

void HaltAllSources()
{
    if (!g_sourceNames || g_sourceNames->empty()) return;
    qbalSourceHaltv(int32_t(g_sourceNames->size()), g_sourceNames->data());
    QBAL_CHECK_AL("Stopping source", "QBAL_AudioStopAll");
}

void DeleteSources(const char* function)
{
    if (!g_sourceNames) return;
    AudioLibraryState* st = g_state.load();
    const int32_t count = st ? st->voices : int32_t(g_sourceNames->size());
    // The smaller of the two counts, so the delete call never reads past the end of the name list.
    const int32_t n = count < int32_t(g_sourceNames->size()) ? count : int32_t(g_sourceNames->size());
    qbalDeleteSources(n, g_sourceNames->data());
    QBAL_CHECK_AL("Deleting sources", function);
    delete g_sourceNames;
    g_sourceNames = nullptr;
}

// Makes one source per voice. The context must be current already, and any earlier name list must
// have been deleted, since the pointer is overwritten.
void Audio_CreateSources(int32_t count)
{
    if (count < 0) count = 0;
    g_sourceNames = new std::vector<uint32_t>(size_t(count), 0u);
    if (ALCcontext_struct* c = qbalcGetCurrentContext()) {
        // Every voice may end in one block: room up front keeps the device
        // thread from growing the ended list (the hand-off copy it swaps
        // with is the device thread's own, outside the lock).
        QBALLock lock(c->mutex);
        if (c->endedSources.capacity() < size_t(count)) c->endedSources.reserve(size_t(count));
    }
    qbalGenSources(count, g_sourceNames->data());
    QBAL_CHECK_AL("Generating sources", "Audio_CreateSources");
}

// AudioListener::Update: every tick, dirty or not.
void PushListener()
{
    if (!g_listener || !qbalcGetCurrentContext()) return;
    qbalListener3f(AL_POSITION, g_listener->position[0], g_listener->position[1], g_listener->position[2]);
    Audio_CheckALError("Setting listener position", "AudioListener", "Update", __LINE__);
    qbalListener3f(AL_VELOCITY, g_listener->velocity[0], g_listener->velocity[1], g_listener->velocity[2]);
    Audio_CheckALError("Setting listener velocity", "AudioListener", "Update", __LINE__);
    qbalListenerfv(AL_ORIENTATION, g_listener->orientation);
    Audio_CheckALError("Setting listener orientation", "AudioListener", "Update", __LINE__);
    g_listener->dirty = 0;
}

} // namespace

AudioListenerRecord* QBAL_GetListenerRecord() { return g_listener; }

uint32_t Audio_CheckALError(const char* step, const char* file, const char* function, int line)
{
    uint32_t code = qbalGetError();
    if (code != AL_NO_ERROR)
        QBAL_Log(QBAL_LOG_ERROR,
                 "OpenAL Error: %d (%s)\n    After: %s\n    In file: %s\n    In function: %s\n    On line: %d\n",
                 int(code), qbalGetErrorString(code), step, file, function, line);
    return code;
}

int64_t QBAL_TickTime() { return g_tickTime.load(std::memory_order_acquire); }
int64_t QBAL_LastMixTime() { return g_lastMix.load(std::memory_order_acquire); }
void QBAL_SetLastMixTime(int64_t ns) { g_lastMix.store(ns, std::memory_order_release); }
int32_t QBAL_FalloffModel() { return g_falloffModel; }
int32_t QBAL_VoiceCount() { return g_sourceNames ? int32_t(g_sourceNames->size()) : 0; }
uint32_t QBAL_SourceOfVoice(int32_t voice)
{
    // 0 stands for no source, for a voice out of range as well as before start-up.
    if (!g_sourceNames || voice < 0 || size_t(voice) >= g_sourceNames->size()) return 0;
    return (*g_sourceNames)[size_t(voice)];
}

int32_t Audio_GetDistanceModel()
{
    if (g_falloffModel < 0 || g_falloffModel > 8) {
        QBAL_Log(QBAL_LOG_ERROR, "Audio falloff is an unknown model\n");
        return -1;
    }
    return kDistanceModels[g_falloffModel];
}

// ---- device change and mix clock -------------------------------------------------

int32_t QBAL_SignalDeviceChange()
{
    // Returns the earlier flag: 1 for the first signal, 0 if a change was already pending. Several
    // signals before one tick thus lead to a single reopening.
    g_firstDevice.store(false);
    return g_deviceCurrent.exchange(0);
}
bool QBAL_IsFirstDevice() { return g_firstDevice.load(); }
// Reads and rearms the flag in one atomic step, so a signal that arrives during the reopening
// stays pending for the next tick.
bool QBAL_TakeDeviceChange() { return g_deviceCurrent.exchange(1) == 0; }

void QBAL_MixClockSetOrigin(int64_t timeNs, uint32_t frames, uint32_t rate)
{
    // Integer division gives whole seconds: 96000 frames at 48000 move the origin 2 seconds later.
    // A rate of 0 leaves it unmoved.
    int64_t whole = rate ? int64_t(frames / rate) : 0;
    g_clockOrigin.store(timeNs + whole * 1000000000LL, std::memory_order_release);
}

// Tells how many frames the clock is ahead of those already produced. It blocks in short sleeps
// while production is ahead of the clock, so it never returns a negative count.
int64_t QBAL_MixClockFramesDue(int64_t produced, uint32_t rate)
{
    const int64_t origin = g_clockOrigin.load(std::memory_order_acquire);
    if (rate == 0 || origin == 0) return 0;
    for (;;) {
        // Half a second after the origin at 48000 gives 24000 frames; with 23500 produced, 500 are
        // due.
        double due = double(QBAL_TimeNowNs() - origin) / 1e9 * rate + g_clockCarry;
        double whole = std::trunc(due);
        if (whole - double(produced) < 0) {
            QBALThread::Sleep(1);
            continue;
        }
        // The fraction, less than one frame, is kept only when a count is returned; the waiting
        // passes leave it untouched.
        g_clockCarry = due - whole;
        return int64_t(whole) - produced;
    }
}

// ---- lifecycle ---------------------------------------------------------------------

AudioResult QBAL_Init()
{
    // Both hooks are set before the device is opened, so they are in place for its first block.
    QBAL_SourcesEnded = SourcesEnded;
    QBAL_DebugCaptureBlock = DebugCapture;
    AudioEffects_Install();
    Capture_OnInit();

    ALCdevice_struct* device = qbalcOpenDevice(nullptr);
    g_context = qbalcCreateContext(device);
    qbalcMakeContextCurrent(g_context);
    if (!g_state.load()) g_state.store(new AudioLibraryState(), std::memory_order_release);
    if (!QBAL_GetMixer()) QBAL_SetMixer(new AudioMixer());
    if (!g_listener) g_listener = new AudioListenerRecord();
    // Needs the current context set above, as the sources are generated in it.
    Audio_CreateSources(128);
    g_state.load()->voices = 128;
    qbalDistanceModel(AL_INVERSE_DISTANCE);
    QBAL_CHECK_AL("Setting distance model", "QBAL_Init");
    if (g_listener) {
        // Forward vector first, then up: the listener looks along +z with +y up.
        const float orientation[6] = {0, 0, 1, 0, 1, 0};
        memset(g_listener->position, 0, sizeof g_listener->position);
        memcpy(g_listener->orientation, orientation, sizeof orientation);
        PushListener();
    } else {
        QBAL_SetLastError(AUDIO_NOT_INITIALISED, "Audio listener has not been initialised\n");
    }
    Sounds_OnInit();
    return AUDIO_OK;
}

AudioResult QBAL_Tick()
{
    ALCcontext_struct* c = qbalcGetCurrentContext();
    // The flag is taken first, so a pending change is used up even when there is no context or
    // open device.
    if (QBAL_TakeDeviceChange() && c && c->device) {
        qbalcCloseDevice(c->device);
        // The context must not point at the closed device while the new one is being opened.
        c->device = nullptr;
        ALCdevice_struct* device = qbalcOpenDevice(nullptr);
        qbalcSetContextsDevice(c, device);
        // The new device may differ in rate and channel layout, so the mixer is told both.
        if (AudioMixer* m = QBAL_GetMixer()) m->NotifyDeviceChange({device->frequency, ChannelsOfFormat(device->format)});
    }
    const int64_t now = QBAL_TimeNowNs();
    if (g_lastMix.load() == 0) {
        int64_t zero = 0;
        // Stores the time only if the value is still 0, so a time recorded by a mix in the
        // meantime is not overwritten.
        g_lastMix.compare_exchange_strong(zero, now);
    }
    // Published before the sounds tick, so that QBAL_TickTime gives this tick's time there.
    g_tickTime.store(now, std::memory_order_release);
    Sounds_OnTick();
    // Comes after the sounds, so listener changes made during their tick go out in the same tick.
    PushListener();
    return AUDIO_OK;
}

AudioResult QBAL_SubTick()
{
    Streams_SubTick();
    return AUDIO_OK;
}

// Takes the library down in dependency order: sources halt first, the device closes next, and only
// then do the sources, the state, the context and the mixer go.
AudioResult QBAL_Quit()
{
    HaltAllSources();
    Capture_OnQuit();
    Sounds_OnQuit();
    ALCcontext_struct* c = g_context;
    if (c && c->device) {
        // The debug capture reads the state from the mixing thread, so the device closes before
        // that state is deleted.
        qbalcCloseDevice(c->device);
        c->device = nullptr;
    }
    Sounds_FreeNotices();
    // Needs the context still current and the voice count still in the state, so it precedes both
    // of their removals.
    DeleteSources("Audio_DeleteSources");
    delete g_state.exchange(nullptr);
    if (c) {
        // No context may be current while it is being destroyed.
        qbalcMakeContextCurrent(nullptr);
        qbalcDestroyContext(c);
        g_context = nullptr;
    }
    delete g_listener;
    g_listener = nullptr;
    delete QBAL_GetMixer();
    QBAL_SetMixer(nullptr);
    g_falloffModel = 0;
    g_lastMix.store(0);
    g_tickTime.store(0);
    g_clockOrigin.store(0);
    g_clockCarry = 0;
    // A second start begins afresh: its first device opens on the current
    // default (a pending change is moot) and has nothing to catch up with.
    g_deviceCurrent.store(1);
    g_firstDevice.store(true);
    return AUDIO_OK;
}

AudioResult QBAL_AudioPopPlaybackEnded(AudioPlaybackEndNotice* out)
{
    return Sounds_PopPlaybackEnded(out);
}

// Replaces the whole set of sources, which stops everything that plays. The count is clamped, so
// -5 becomes 0, and asking for the present count returns at once without disturbing any sound.
AudioResult QBAL_EngineSetNumVoices(int32_t n)
{
    if (n < 0) n = 0;
    if (n > kQbalMaxVoices) n = kQbalMaxVoices;
    AudioLibraryState* st = g_state.load();
    if (st && n == st->voices) return AUDIO_OK;
    QBAL_Log(QBAL_LOG_INFO, "Setting audio channel count to %d\n", n);
    Sounds_BeforeSetVoices();
    HaltAllSources();
    // Runs before the new count is stored: going from 128 to 32 must delete 128 sources, not 32.
    if (g_sourceNames) DeleteSources("QBAL_EngineSetNumVoices");
    if (st) st->voices = n;
    // The stream workers and their queue pool are rebuilt while no source exists.
    Streams_SetVoiceCount(n);
    Audio_CreateSources(n);
    return AUDIO_OK;
}

AudioResult QBAL_EngineSetFalloffModel(int32_t model)
{
    // Checked before the table is indexed; a bad model leaves the current one in force.
    if (model < 0 || model > 8)
        return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Value does not map to an audio falloff model\n");
    qbalDistanceModel(kDistanceModels[model]);
    QBAL_CHECK_AL("Setting distance model", "QBAL_EngineSetFalloffModel");
    g_falloffModel = model;
    return AUDIO_OK;
}

AudioResult QBAL_EngineIsAvailable(uint8_t* out)
{
    if (!out) return QBAL_SetLastError(AUDIO_NULL_POINTER, "A given parameter was nullptr\n");
    *out = 1;
    return AUDIO_OK;
}

AudioResult QBAL_EngineSetDebugMode(uint8_t on)
{
    // Without a running library there is nothing to switch, and the call still reports success.
    if (AudioLibraryState* st = g_state.load()) st->debug.store(on != 0);
    return AUDIO_OK;
}

// Lends the newest captured block without copying it. The pointer holds until the release call or
// shutdown; a second acquire moves the loan to the then newest slot and so ends the protection of
// the first.
AudioResult QBAL_EngineAcquireDebugSignal(AudioDebugSignal* out)
{
    if (!out) return QBAL_SetLastError(AUDIO_NULL_POINTER, "A given parameter was nullptr\n");
    AudioLibraryState* st = g_state.load();
    if (!st || !st->debug.load()) return QBAL_SetLastError(AUDIO_BAD_STATE, "Debug mode is not enabled\n");
    QBALLock lock(st->captureLock);
    st->reading = st->newest;
    // Debugging is on but no block has been captured yet: the caller gets an empty signal, not an
    // error.
    if (st->reading < 0) {
        *out = {nullptr, 0, 0};
    } else {
        int r = st->reading;
        *out = {st->capture[r].data(), st->captureChannels[r], st->captureFrames[r]};
    }
    return AUDIO_OK;
}

AudioResult QBAL_EngineReleaseDebugSignal()
{
    AudioLibraryState* st = g_state.load();
    if (!st || !st->debug.load()) return QBAL_SetLastError(AUDIO_BAD_STATE, "Debug mode is not enabled\n");
    QBALLock lock(st->captureLock);
    // Both slots may be written again, so the pointer handed out earlier must no longer be used.
    st->reading = -1;
    return AUDIO_OK;
}

AudioResult QBAL_EngineGetDebugInfoCount(int32_t* out)
{
    if (!out) return QBAL_SetLastError(AUDIO_NULL_POINTER, "A given parameter was nullptr\n");
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c) return QBAL_SetLastError(AUDIO_NOT_INITIALISED, "Audio context has not been initialised\n");
    QBALLock lock(c->mutex);
    *out = int32_t(c->sources.size());
    return AUDIO_OK;
}

// Writes one row for each source of the context, so the array must have room for the number that
// QBAL_EngineGetDebugInfoCount reports.
AudioResult QBAL_EngineGetDebugInfo(AudioDebugInfo* out)
{
    if (!out) return QBAL_SetLastError(AUDIO_NULL_POINTER, "A given parameter was nullptr\n");
    ALCcontext_struct* c = qbalcGetCurrentContext();
    if (!c) return QBAL_SetLastError(AUDIO_NOT_INITIALISED, "The audio context has not been initialised\n");
    // Held for the whole walk, so the source list and the fields of a row belong together.
    QBALLock lock(c->mutex);
    for (ALsource* s : c->sources) {
        AudioDebugInfo& row = *out++;
        row.source = s->id;
        row.buffer = s->current ? int32_t(s->current->id) : -1;
        // The name is borrowed from the buffer and is not copied into the row.
        row.bufferName = (s->current && !s->current->name.empty()) ? s->current->name.c_str() : "none";
        row.syncLeader = s->syncLeader ? int32_t(s->syncLeader->id) : -1;
        row.buffersQueued = s->buffersQueued;
        const float g = s->appliedGain * 65535.0f;
        // Fixed point with 65535 as full gain, so 0.5 gives 32767. The negated test also turns NaN
        // into 0, and the upper bound keeps the conversion within int32_t.
        row.gain = !(g > 0) ? 0 : g >= 2147483647.0f ? 2147483647 : int32_t(g);
        row.position = int32_t(s->pos);
        // Position 11025 in a buffer of 44100 frames gives 0.25; a missing or empty buffer gives 0
        // instead of a division by zero.
        row.progress = (s->current && s->current->frameCount) ? float(s->pos) / float(s->current->frameCount) : 0.0f;
        // Callers see these small codes, not the AL constants; a state not listed, such as
        // stopped, becomes 5.
        switch (s->state) {
        case AL_INITIAL: row.state = 0; break;
        case AL_PENDING: row.state = 1; break;
        case AL_PLAYING: row.state = 2; break;
        case AL_PAUSED: row.state = 3; break;
        case AL_STOPPING: row.state = 4; break;
        default: row.state = 5; break;
        }
    }
    return AUDIO_OK;
}
