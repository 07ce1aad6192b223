// Sounds of the audio library: assets, groups, instances on voices, their
// notices and gain ramps. Main thread unless noted: the mixer thread only
// reports ended sources to the notice board, and a group's loader thread
// only prepares that group's assets.
#include "QBAL/src/AudioSounds.h"

#include "QBAL/src/AudioInternal.h"
#include "QBAL/src/AudioMixer.h"
#include "QBAL/src/AudioStreamQueue.h"
#include "QBAL/src/AudioSyncGroup.h"
#include "QBAL/src/HostServices.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

// Shared with the other parts of the library through AudioInternal.h.
namespace qbal_sounds {

// Keeps the sound assets, the groups they load with and the instances that play them on voices. A
// play request runs through Play: PlayParams checks asset, group and emitter, SourceToPlay finds
// or steals a voice, Configure writes the settings to its source and StartNoise starts it.
// Sounds_OnTick then steps the gain ramps, retires ended instances and completes group loads and
// unloads. End notices are matched to sources on a locked board that the mixer thread also reports
// to. Most calls take an asset id or, from kAudioInstanceIdBase up, an instance id.
AudioResult NullPointer() { return QBAL_SetLastError(AUDIO_NULL_POINTER, "A given parameter was nullptr\n"); }
AudioResult NoAsset() { return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio asset\n"); }
AudioResult NoInstance() { return QBAL_SetLastError(AUDIO_NO_INSTANCE, "Index did not map to an existing sound instance\n"); }
AudioResult NoGroup() { return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio group\n"); }
AudioResult LostAsset() { return QBAL_SetLastError(AUDIO_FAILED, "Sound instance did not map to a valid audio asset\n"); }

#define CHECK_AL(step, function) Audio_CheckALError((step), "Audio_Noise", (function), __LINE__)

// Holds a ramp exactly while its m_running flag is set. The pointers are not owned, so a ramp has
// to leave the list before its owner is deleted; the destructor does so as a last resort.
std::vector<GainRamp*> g_runningRamps; // newest first

// ---- records (AudioInternal.h: assets, emitters, instances) ---------------------

struct AudioGroup {
    // 0 unloaded, 1 loading, 2 loaded, 3 unloading: the index into kGroupStateNames. Sounds of a
    // group other than 0 can be played only in state 2.
    int32_t state = 0;
    int32_t id = 0;
    std::atomic<int32_t> progress {0};
    // Set by the loader with release order after the last asset is prepared and read by the tick
    // with acquire order, so the main thread sees the finished assets once it sees the flag.
    std::atomic<bool> loaded {false};
    // The group file in memory, given by QBAL_GroupLoad. The assets' data may point into it, so it
    // is handed back through g_releasedImages only when nothing reads it any more.
    uint8_t* image = nullptr;
    // Held by every decoding task that reads the image. Tasks are made and
    // destroyed on the game thread only, so the count is exact there.
    std::shared_ptr<void> imageReaders = std::make_shared<int>(0);
    std::string name, fileName;
    QBALThread loader;
    // Not owned: the assets belong to g_sounds and are destroyed from there, after the groups.
    std::vector<AudioAsset*> members;
    GainRamp gain {1.0f};
};

std::vector<AudioAsset*> g_sounds;
std::vector<std::string> g_soundNames;
// Filled with emplace, so when two sounds share a name the one created first keeps it.
std::unordered_map<std::string, int32_t> g_nameMap;
// The first sound of each (group, data index): a group file hands over one
// data entry at a time, and a scan of every sound per entry was quadratic.
std::unordered_map<uint64_t, AudioAsset*> g_dataSlots;
// Group 2 with data index 5 gives 0x0000000200000005. The casts to uint32_t keep a negative index
// from spreading its sign bits into the group half.
uint64_t DataSlotKey(int32_t group, int32_t dataIndex) { return uint64_t(uint32_t(group)) << 32 | uint32_t(dataIndex); }
// The tables behind ids from 100000, 200000 and 300000. Freed slots stay as null entries, so every
// walk over them has to test for null.
std::vector<AudioAsset*> g_bufferSounds, g_queues, g_streams; // filled by later kinds of asset
std::map<int32_t, AudioGroup*> g_groups;
int32_t g_nextGroupId = 0;
// Ids of groups that finished loading, waiting for QBAL_GroupPopLoaded.
std::deque<int32_t> g_loadedNotices;
std::deque<uint8_t*> g_releasedImages;
// One entry per voice, the voice number being the index. Entries are made on demand up to
// QBAL_VoiceCount and are then reused; they are deleted only all together.
std::vector<AudioNoise*> g_noises;
uint32_t g_nextInstanceId = 400001; // never reset: ids stay unique for the process
std::vector<EmitterRecord*> g_emitters;
bool g_running = false;

const char* const kGroupStateNames[4] = {"Unloaded", "Loading...", "Loaded", "Unloading..."};

// ---- notices -------------------------------------------------------------------

struct Notice {
    int32_t assetId, instanceId;
    bool stopped;
};

// Pairs sounds with the end of their sources. Each source has a queue of notices because its voice
// can start a new sound before the end of the last one is collected. m_ended holds a source once
// for each of its notices that is due, and Collect takes that many from the front. A source is
// never listed more often than it has notices; HasPending guards this.
class PlaybackEndNotices {
public:
    void Post(uint32_t source, int32_t instanceId, int32_t assetId)
    {
        QBALLock lock(m_mutex);
        m_queues[source].push_back({assetId, instanceId, false});
    }
    void MarkStopped(uint32_t source)
    {
        QBALLock lock(m_mutex);
        auto it = m_queues.find(source);
        if (it == m_queues.end() || !HasPending(source, it->second)) return;
        // The notice posted last belongs to the sound now on the source. If sound A has ended
        // uncollected and B is being stopped, the queue is A, B: B is flagged, and the second
        // entry in m_ended makes both due in order.
        it->second.back().stopped = true;
        m_ended.push_back(source);
    }
    // A sound whose stream failed ends as stopped, also when its source has
    // already reported the end (the failure is what stopped it).
    void MarkInstanceStopped(uint32_t source, int32_t instanceId)
    {
        QBALLock lock(m_mutex);
        auto it = m_queues.find(source);
        if (it == m_queues.end()) return;
        // Searched by instance id, since the voice may already carry a newer sound whose notice
        // must stay as it is. This only changes the flag; it makes no notice due.
        for (Notice& n : it->second)
            if (n.instanceId == instanceId) n.stopped = true;
    }
    void SourcesEnded(const uint32_t* names, uint32_t count)
    {
        QBALLock lock(m_mutex);
        for (uint32_t i = 0; i < count; ++i) {
            auto it = m_queues.find(names[i]);
            // Called from the mixer thread. A report for a source with no notice left, such as one
            // of a queue, is dropped here; kept, it would end the next sound posted on that
            // source.
            if (it != m_queues.end() && HasPending(names[i], it->second)) m_ended.push_back(names[i]);
        }
    }
    void Collect()
    {
        QBALLock lock(m_mutex);
        for (uint32_t source : m_ended) {
            auto it = m_queues.find(source);
            if (it == m_queues.end() || it->second.empty()) continue;
            // Oldest first, so notices of one source come out in the order its sounds were
            // started.
            m_output.push_back(it->second.front());
            it->second.pop_front();
            if (it->second.empty()) m_queues.erase(it);
        }
        m_ended.clear();
    }
    void Flush()
    {
        QBALLock lock(m_mutex);
        // Everything still waiting goes out as stopped, whether or not its source has ended.
        // Notices already in m_output keep their flag and stay ahead.
        for (auto& [source, q] : m_queues)
            for (Notice n : q) {
                n.stopped = true;
                m_output.push_back(n);
            }
        m_queues.clear();
        m_ended.clear();
    }
    bool Pop(Notice* out)
    {
        QBALLock lock(m_mutex);
        if (m_output.empty()) return false;
        *out = m_output.front();
        m_output.pop_front();
        return true;
    }

private:
    bool HasPending(uint32_t source, const std::deque<Notice>& q) const
    {
        // With two notices and one entry in m_ended, 1 < 2 allows another; with two entries, 2 < 2
        // refuses it. The caller must hold m_mutex, as both containers are read.
        return size_t(std::count(m_ended.begin(), m_ended.end(), source)) < q.size();
    }
    QBALMutex m_mutex;
    std::map<uint32_t, std::deque<Notice>> m_queues;
    std::deque<uint32_t> m_ended;
    std::deque<Notice> m_output;
};
// Atomic because the mixer thread loads it while the main thread creates or removes the board. It
// is null before the first init, so every user tests it.
std::atomic<PlaybackEndNotices*> g_notices {nullptr};

// ---- lookups -------------------------------------------------------------------

AudioAsset* GetAsset(int32_t id)
{
    if (id < 0) return nullptr;
    std::vector<AudioAsset*>* table;
    // The hundred-thousands pick the table and the rest is the slot: 200007 / 100000 = 2 gives
    // g_queues, slot 7. The result is null for a slot beyond the table and for one that was freed.
    switch (id / 100000) {
    case 1: table = &g_bufferSounds; break;
    case 2: table = &g_queues; break;
    case 3: table = &g_streams; break;
    default: table = &g_sounds; break;
    }
    const size_t slot = size_t(id % 100000);
    return slot < table->size() ? (*table)[slot] : nullptr;
}

// An instance that is fading out is not found: for callers of the API it is gone as soon as its
// stop was asked for, though its voice is still busy.
AudioNoise* FindInstance(int32_t id)
{
    for (AudioNoise* n : g_noises)
        if (n->active && !n->stopping && n->id == uint32_t(id)) return n;
    return nullptr;
}

AudioGroup* FindGroup(int32_t id)
{
    auto it = g_groups.find(id);
    return it == g_groups.end() ? nullptr : it->second;
}

EmitterRecord* FindEmitter(int32_t index)
{
    if (index < 0 || size_t(index) >= g_emitters.size()) return nullptr;
    return g_emitters[size_t(index)];
}

bool GroupIsLoaded(int32_t id)
{
    // Group 0 counts as loaded even when no group record for it exists.
    if (id == 0) return true;
    AudioGroup* g = FindGroup(id);
    return g && g->state == 2;
}

// ---- assets --------------------------------------------------------------------

void FreeALBuffer(AudioAsset* a)
{
    // Values of 0 and -1 mean that there is no buffer. The field is set back to -1 after the
    // delete, so calling this twice on one asset does no harm.
    if (a->deviceBuffer > 0 && qbalIsBuffer(uint32_t(a->deviceBuffer))) {
        const uint32_t name = uint32_t(a->deviceBuffer);
        qbalDeleteBuffers(1, &name);
        CHECK_AL("Deleting buffer", "FreeALBuffer");
        a->deviceBuffer = -1;
    }
}

// The whole of an asset's Ogg Vorbis bytes in a device buffer that owns
// them; 0 on failure.
uint32_t DecodeMemoryStream(AudioAsset* a)
{
    QBAL_Log(QBAL_LOG_INFO, "Decoding %s...\n", a->name.c_str());
    uint32_t buffer = 0;
    qbalGenBuffers(1, &buffer);
    CHECK_AL("Generating buffer", "DecodeMemoryStream");
    StreamInfo info;
    PcmBlock* block = VorbisMemory_DecodeAll(a->streamSource, a->streamSize, &info);
    // A decoded size above 0x7FFFFFFF does not fit the signed 32-bit length given to
    // qbalBufferData. Deleting a PcmBlock does not free its samples, so each failure path frees
    // them separately.
    if (!block || buffer == 0 || block->UsedBytes() == 0 || block->Format() < 0 || block->UsedBytes() > 0x7FFFFFFF) {
        if (block) QBAL_Free(block->Data());
        delete block;
        if (buffer) qbalDeleteBuffers(1, &buffer);
        return 0;
    }
    qbalBufferData(buffer, uint32_t(block->Format()), block->Data(), int32_t(block->UsedBytes()), info.sampleRate);
    const bool ok = CHECK_AL("Buffering data", "DecodeMemoryStream") == 0;
    if (ok) {
        // The device buffer now owns the samples, so only the block object around them is deleted
        // below.
        qbalBufferOwnData(buffer);
        CHECK_AL("Flagging buffer", "DecodeMemoryStream");
    } else {
        QBAL_Free(block->Data());
        qbalDeleteBuffers(1, &buffer);
        buffer = 0;
    }
    delete block;
    return buffer;
}

void Prepare(AudioAsset* a)
{
    // A streamed sound is read from its file when it is played, and an asset without data has
    // nothing to prepare yet.
    if (!a->data || a->streamed) return;
    uint32_t length;
    // The data starts with a 32-bit byte count followed by that many bytes of sound. memcpy is
    // used because the pointer need not be aligned.
    memcpy(&length, a->data, 4);
    // For a compressed sound only a pointer into the data is recorded, which is why the group's
    // image must outlive each task that decodes from it. Decode-on-load sounds are also turned
    // into a device buffer here.
    if (a->decodeOnLoad || a->compressed) {
        a->streamSource = a->data + 4;
        a->streamSize = length;
        if (a->decodeOnLoad) a->deviceBuffer = int32_t(DecodeMemoryStream(a));
        return;
    }
    const uint32_t buffer = CreateBufferFromWav(a->data + 4, int64_t(length));
    // On failure the asset stays without a new buffer. Playing it then fails in StartNoise, while
    // the other assets of the group are still prepared.
    if (Audio_CheckALError("Creating buffer from image", "Audio_Asset", "Prepare", __LINE__) != 0 || buffer == 0) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: Failed to create AL buffer from file image\n");
        return;
    }
    a->deviceBuffer = int32_t(buffer);
}

void GroupPrepareAssets(int32_t id)
{
    for (AudioAsset* a : g_sounds)
        if (a && a->groupId == id) Prepare(a);
}

bool GroupIsSilent(int32_t id)
{
    for (AudioNoise* n : g_noises) {
        // Fading instances are still active, so a group is not silent until their fades are over
        // too.
        if (!n->active) continue;
        AudioAsset* a = GetAsset(n->assetId);
        if (a && a->groupId == id) return false;
    }
    return true;
}

// The table entry is not touched: a caller that keeps the table must clear the slot itself, or
// GetAsset would return a deleted asset.
void DestroyAsset(AudioAsset* a)
{
    if (!a) return;
    FreeALBuffer(a);
    a->gain.Leave();
    delete a;
}

void SetGroupState(AudioGroup* g, int32_t state)
{
    // Leaving early when nothing changes keeps a group from posting its loaded notice twice for
    // one load.
    if (g->state == state) return;
    g->state = state;
    QBAL_Log(QBAL_LOG_DETAIL, "Audio group %d -> %s\n", g->id, kGroupStateNames[state & 3]);
    if (state == 2) {
        // The loader has already set its loaded flag when the tick gets here, so the join waits
        // only for the thread to return.
        g->loader.Join();
        g_loadedNotices.push_back(g->id);
    }
}

// Runs on the loader thread, or directly on the caller's thread when no thread could be started.
// The flag is stored last, as the tick takes it to mean that all assets are done.
int32_t GroupLoaderProc(void* user)
{
    AudioGroup* g = static_cast<AudioGroup*>(user);
    GroupPrepareAssets(g->id);
    g->loaded.store(true, std::memory_order_release);
    return 0;
}

void DestroyGroup(AudioGroup* g)
{
    // The loader uses the group and its assets, so it must be over before either goes. The members
    // are still read below, so groups have to be destroyed before the assets.
    g->loader.Join();
    if (g->image) {
        for (AudioAsset* a : g->members) FreeALBuffer(a);
        g_releasedImages.push_back(g->image);
        g->image = nullptr;
    }
    g->gain.Leave();
    delete g;
}

// ---- instances -----------------------------------------------------------------

struct PlayParams {
    // 0 is a plain sound, 1 a sound at a position of its own, 2 a sound on an emitter.
    int32_t kind = 0;
    float x = 0, y = 0, z = 0, ref = 0, max = 1, factor = 1;
    AudioAsset* asset = nullptr;
    EmitterRecord* emitter = nullptr;
    int32_t assetId = -1;
    float priority = 0;
    int32_t emitterIndex = -1;
    bool loop = false;
    // An offset of -1 means that none was given and the asset's default start applies.
    float gain = 1, offset = -1, pitch = 1;
    uint32_t mask = 1;

    void Set(int32_t id, int32_t emitterIdx, float prio, bool lp)
    {
        // Puts gain, offset, pitch and mask back to their defaults, so it has to be called before
        // a caller assigns its own values to them.
        asset = GetAsset(id);
        emitter = FindEmitter(emitterIdx);
        assetId = id;
        emitterIndex = emitterIdx;
        priority = prio;
        loop = lp;
        gain = 1;
        offset = -1;
        pitch = 1;
        mask = emitter ? emitter->listenerMask : 1;
    }

    // True when the parameters must not be played.
    bool Invalid() const
    {
        // An unknown asset is refused without a log line; the other reasons are logged. Since this
        // has checked the asset, Play may use it without testing it again.
        if (!asset) return true;
        if (!GroupIsLoaded(asset->groupId)) {
            QBAL_Log(QBAL_LOG_ERROR, "Error: Audio group for %s (%d) is not loaded\n", asset->name.c_str(), asset->groupId);
            return true;
        }
        if (kind == 2 && !emitter) {
            QBAL_Log(QBAL_LOG_ERROR, "Error: No emitter found for index %d\n", emitterIndex);
            return true;
        }
        if (kind == 2 && !emitter->active) {
            QBAL_Log(QBAL_LOG_ERROR, "Error: Emitter %d is inactive\n", emitterIndex);
            return true;
        }
        return false;
    }
};

// Not-a-number takes the floor too: it must never reach a source.
float Clamp(double v, float lo) { return !(v >= lo) ? lo : v > FLT_MAX ? FLT_MAX : float(v); }

// The product of instance, asset, group and emitter gain at this moment: 0.5 * 0.8 * 1.0 * 0.5 =
// 0.2. The parts may be ramping, so the tick writes the result to the source again on each pass.
float NoiseGain(const AudioNoise* n)
{
    float g = n->gain.Get();
    if (AudioAsset* a = GetAsset(n->assetId)) {
        g *= a->gain.Get();
        if (AudioGroup* grp = FindGroup(a->groupId)) g *= grp->gain.Get();
    }
    if (n->emitter) g *= n->emitter->gain.Get();
    return g;
}

float NoisePitch(const AudioNoise* n)
{
    AudioAsset* a = GetAsset(n->assetId);
    const float product = (a ? a->pitch : 1.0f) * n->pitch * (n->emitter ? n->emitter->pitch : 1.0f);
    // Asset pitch 2 and instance pitch 3 make 6: a decoded sound is clipped to 4, an uncompressed
    // one keeps 6. The lower bound of 1/256 keeps a pitch of nearly zero from reaching the source.
    const float upper = (a && a->Decoded()) ? 4.0f : 256.0f;
    const float result = std::min(std::max(product, 1.0f / 256.0f), upper);
    if (result != product) {
        QBAL_Log(QBAL_LOG_WARNING, "Warning: Source pitch was clipped to %f\n", double(result));
        if (upper == 4.0f && result == 4.0f)
            QBAL_Log(QBAL_LOG_INFO, "Note: Compressed sounds have a lower pitch limit than uncompressed sounds\n");
    }
    return result;
}

MixBus* NoiseBus(const AudioNoise* n)
{
    // An emitter's own bus wins; without one the sound goes to the main bus. The result is null
    // when there is no mixer.
    if (n->emitter && n->emitter->Bus()) return n->emitter->Bus();
    AudioMixer* m = QBAL_GetMixer();
    return m ? m->GetMainBus() : nullptr;
}

float NoiseStartOffset(const AudioNoise* n)
{
    if (n->startOffset != -1.0f) return n->startOffset;
    AudioAsset* a = GetAsset(n->assetId);
    return a ? a->defaultStart : 0.0f;
}

void DetachFromEmitter(AudioNoise* n)
{
    if (!n->emitter) return;
    // The slot is emptied, not erased, so loops over the list stay valid and Configure can fill it
    // again.
    for (AudioNoise*& slot : n->emitter->instances)
        if (slot == n) slot = nullptr;
    n->emitter = nullptr;
}

void ConfigureSource(AudioNoise* n, const PlayParams& p)
{
    const uint32_t src = n->Source();
    static const char* const fn = "ConfigureSource";
    AudioAsset* a = p.asset;
    if (a->Decoded()) {
        // The decoding task supplies the samples and handles the loop, so the source starts with
        // no buffer and with its own looping off.
        qbalSourcei(src, AL_SOURCE_TYPE, AL_STREAMING);
        CHECK_AL("Setting source type", fn);
        qbalSourcei(src, AL_LOOPING, 0);
        CHECK_AL("Setting source loop state", fn);
        qbalSourcei(src, AL_BUFFER, 0);
        CHECK_AL("Setting source buffer", fn);
    } else if (a->queue) {
        // The buffer is left alone: pieces may already wait on this source, and in OpenAL setting
        // AL_BUFFER would replace its whole queue.
        qbalSourcei(src, AL_SOURCE_TYPE, AL_STREAMING);
        CHECK_AL("Setting source type", fn);
    } else {
        qbalSourcei(src, AL_SOURCE_TYPE, AL_STATIC);
        CHECK_AL("Setting source type", fn);
        // A sound whose preparation failed attaches buffer 0, which is no buffer; StartNoise then
        // refuses to play it.
        qbalSourcei(src, AL_BUFFER, a->deviceBuffer > 0 ? a->deviceBuffer : 0);
        CHECK_AL("Setting source buffer", fn);
        qbalSourcef(src, AL_SEC_OFFSET, NoiseStartOffset(n));
        CHECK_AL("Setting source offset", fn);
        qbalSourcei(src, AL_LOOPING, p.loop ? 1 : 0);
        CHECK_AL("Setting source loop state", fn);
        qbalSourced(src, AL_LOOP_START, n->loopStart);
        CHECK_AL("Setting source loop start", fn);
        qbalSourced(src, AL_LOOP_END, n->loopEnd);
        CHECK_AL("Setting source loop end", fn);
    }
    // On for queues alone, whose finished pieces have to be brought back to the script; for a
    // voice last used by a queue it is switched off again.
    qbalSourcei(src, AL_BUFFER_NOTIFY, a->queue ? 1 : 0);
    CHECK_AL("Setting buffer notifications", fn);
    qbalSourcef(src, AL_GAIN, NoiseGain(n));
    CHECK_AL("Setting source gain", fn);
    qbalSourcef(src, AL_PITCH, NoisePitch(n));
    CHECK_AL("Setting source pitch", fn);
    qbalSourcep(src, AL_OUTPUT_BUS, NoiseBus(n));
    CHECK_AL("Setting source bus", fn);
    qbalSourceListenerMask(src, n->listenerMask);
    auto place = [&](float max, int rel, const float* pos, const float* vel, float ref, float factor, int32_t model) {
        qbalSourcef(src, AL_MAX_DISTANCE, max);
        CHECK_AL("Setting source max distance", fn);
        qbalSourcei(src, AL_SOURCE_RELATIVE, rel);
        CHECK_AL("Setting source relativity", fn);
        qbalSource3f(src, AL_POSITION, pos[0], pos[1], pos[2]);
        CHECK_AL("Setting source position", fn);
        qbalSource3f(src, AL_VELOCITY, vel[0], vel[1], vel[2]);
        CHECK_AL("Setting source velocity", fn);
        qbalSourcef(src, AL_REFERENCE_DISTANCE, ref);
        CHECK_AL("Setting source reference distance", fn);
        qbalSourcef(src, AL_ROLLOFF_FACTOR, factor);
        CHECK_AL("Setting source rolloff factor", fn);
        qbalSourcei(src, AL_DISTANCE_MODEL, model);
        CHECK_AL("Setting source distance model", fn);
    };
    const float zero[3] = {0, 0, 0};
    if (p.kind == 0) {
        // A voice keeps what its last sound set: a plain sound must not be
        // attenuated by the distance settings of a positioned one before it.
        place(100000.0f, 1, zero, zero, 1.0f, 1.0f, 0);
    } else if (p.kind == 1) {
        const float pos[3] = {p.x, p.y, p.z};
        // A fixed position has no velocity, while an emitter passes on its own. Both use the
        // distance model in force when the sound is configured.
        place(p.max, 0, pos, zero, p.ref, p.factor, Audio_GetDistanceModel());
    } else if (p.kind == 2 && p.emitter) {
        EmitterRecord* e = p.emitter;
        place(e->falloffMax, 0, e->pos, e->vel, e->falloffRef, e->falloffFactor, Audio_GetDistanceModel());
    }
}

void Configure(AudioNoise* n, const PlayParams& p)
{
    n->stopping = false;
    // Each use of a voice gets a new id, so an id kept from an earlier sound can never address the
    // one that now plays on the same voice.
    n->id = g_nextInstanceId++;
    n->assetId = p.assetId;
    n->priority = p.priority;
    n->loop = p.loop && !p.asset->queue;
    // Setting the gain over 0 ms also takes a ramp left by the voice's last sound off the running
    // list.
    n->gain.Set(p.gain, 0);
    n->startOffset = p.offset;
    n->pitch = p.pitch;
    n->listenerMask = p.mask;
    n->emitter = p.kind == 2 ? p.emitter : nullptr;
    n->loopStart = p.asset->loopStart;
    n->loopEnd = p.asset->loopEnd;
    if (p.kind == 2 && p.emitter) {
        bool placed = false;
        // Emitter slots are reused when empty or held by an ended instance, so the list grows only
        // to the largest number of sounds the emitter has had at once.
        for (AudioNoise*& slot : p.emitter->instances)
            if (!slot || !slot->active) {
                slot = n;
                placed = true;
                break;
            }
        if (!placed) p.emitter->instances.push_back(n);
    }
    // Comes last because gain, pitch, bus and start offset are worked out from the instance fields
    // set above. The instance is not yet active; whoever starts it sets that flag.
    ConfigureSource(n, p);
}

int32_t SourceState(uint32_t src)
{
    // Begins as stopped, so a query that writes nothing reads as an ended source and not as one
    // that plays on.
    int32_t state = AL_STOPPED;
    qbalGetSourcei(src, AL_SOURCE_STATE, &state);
    CHECK_AL("Getting source state", "Audio_SourceState");
    return state;
}

void FinishNoise(AudioNoise* n)
{
    // The asset id is kept on purpose: a queue still finds its voice, with the pieces on it,
    // through that id after the instance has ended.
    n->active = false;
    n->stopping = false;
    DetachFromEmitter(n);
}

void StopNoise(AudioNoise* n, bool immediate)
{
    if (!n) return;
    AudioAsset* a = GetAsset(n->assetId);
    const bool queue = a && a->queue;
    // A queue's instance is halted even when inactive, since it can hold pieces that were never
    // played.
    if (!n->active && !queue) return;
    if (!immediate && n->stopping) return;
    // The notice becomes due when the stop is first asked for, not when the fade ends. An
    // immediate stop of an instance that is already fading therefore does not mark it twice, and
    // queues post no notices at all.
    if (!n->stopping && !queue)
        if (PlaybackEndNotices* b = g_notices.load()) b->MarkStopped(n->Source());
    if (immediate) {
        // The halt files an end report for the source, but this stop has
        // made its notice due already. Left in the list, the report would
        // end the notice of whatever plays on the voice next (a stolen voice
        // is reused at once), so it is taken back under the same lock.
        if (ALCcontext_struct* c = qbalcGetCurrentContext()) {
            QBALLock lock(c->mutex);
            const size_t before = c->endedSources.size();
            qbalSourceHalt(n->Source());
            if (c->endedSources.size() > before) c->endedSources.resize(before);
        } else {
            qbalSourceHalt(n->Source());
        }
        CHECK_AL("Stopping source", "Audio_StopSoundNoise");
        FinishNoise(n);
        return;
    }
    // The decoding task is told to stop as well, while the source may still be fading out what it
    // has.
    if (n->streamed) Streams_PostMessage(n->id, DecodingTaskMessage::Stop, 0);
    int32_t atOnce = 1;
    // The source answers through atOnce whether it has stopped already or is still fading.
    qbalSourceStop(n->Source(), &atOnce);
    CHECK_AL("Fading source", "Audio_StopSoundNoise");
    if (atOnce) {
        FinishNoise(n);
    } else {
        n->stopping = true;
        // The instance stays active until the tick sees its source stopped. The lowest possible
        // priority makes it the first choice when a new sound needs a voice.
        n->priority = -FLT_MAX;
    }
}

// Pieces queued on the instance's source (played ones included).
int32_t NoiseQueued(const AudioNoise* n)
{
    int32_t queued = 0;
    qbalGetSourcei(n->Source(), AL_BUFFERS_QUEUED, &queued);
    CHECK_AL("Getting buffers queued", "Audio_GetSoundSourceToPlay");
    return queued;
}

AudioNoise* SourceToPlay(int32_t assetId, float priority)
{
    AudioAsset* a = GetAsset(assetId);
    if (!a) return nullptr;
    // The pieces are queued on one particular source, so a queue must get the voice it already
    // has. It is refused only while that voice is active and still has buffers queued.
    if (a->queue) {
        for (AudioNoise* n : g_noises)
            if (n->assetId == assetId && !n->stopping) {
                if (n->active && NoiseQueued(n) > 0) {
                    QBAL_Log(QBAL_LOG_ERROR, "Error: Can only play one instance of each audio queue\n");
                    return nullptr;
                }
                return n;
            }
    }
    for (AudioNoise* n : g_noises) {
        // A queue's voice stays its own while pieces wait on its source.
        AudioAsset* held = GetAsset(n->assetId);
        if (held && held->queue && NoiseQueued(n) > 0) continue;
        // An idle voice is used before a new one is made, and stealing comes last.
        if (!n->active && !n->stopping) return n;
    }
    const int32_t voices = QBAL_VoiceCount();
    if (int32_t(g_noises.size()) < voices) {
        AudioNoise* n = new AudioNoise();
        n->voice = int32_t(g_noises.size());
        n->listenerMask = QBAL_DefaultListenerMask();
        g_noises.push_back(n);
        return n;
    }
    AudioNoise* candidate = nullptr;
    for (AudioNoise* n : g_noises) {
        // Only a strictly lower priority can be displaced. With voices at 1, 5 and 10, a request
        // at 8 takes the one at 1; a request at 1 gets nothing. Among equals the first voice found
        // is taken.
        if (!(n->priority < priority)) continue;
        // A voice whose sound is fed by a decoding task is given only to another decoded sound.
        if (n->streamed && !a->Decoded()) continue;
        if (!candidate || n->priority < candidate->priority) candidate = n;
    }
    if (candidate) StopNoise(candidate, true);
    return candidate;
}

// Hands a compressed or streamed sound's decoding to the workers.
bool StartDecoding(AudioAsset* a, AudioNoise* n)
{
    StreamTaskSetup setup;
    setup.assetName = a->name.c_str();
    if (!a->streamed) {
        setup.data = a->streamSource;
        setup.size = a->streamSize;
        // Each task holds a reference, so the count stays above 1 while anything reads the group's
        // image; the tick tests this before it lets the image go.
        if (AudioGroup* g = FindGroup(a->groupId)) setup.hold = g->imageReaders;
    }
    setup.path = a->fileName.c_str();
    setup.compressed = a->compressed;
    setup.instanceId = n->id;
    setup.source = n->Source();
    setup.loop = n->loop;
    setup.loopStart = n->loopStart;
    setup.loopEnd = n->loopEnd;
    setup.startOffset = n->startOffset;
    setup.defaultStart = a->defaultStart;
    // A compressed sound without a source pointer was never prepared, because no data was set for
    // it. Such a start fails and the caller leaves the voice inactive.
    if (!a->streamed && !a->streamSource) {
        QBAL_Log(QBAL_LOG_ERROR, "Error: No data for compressed sound %s\n", a->name.c_str());
        return false;
    }
    return Streams_StartTask(setup);
}

bool StartNoise(AudioAsset* a, AudioNoise* n)
{
    const uint32_t src = n->Source();
    bool ok = false;
    if (a->queue) {
        int32_t queued = 0, processed = 0;
        qbalGetSourcei(src, AL_BUFFERS_QUEUED, &queued);
        qbalGetSourcei(src, AL_BUFFERS_PROCESSED, &processed);
        CHECK_AL("Getting buffers queued", "Audio_StartSoundNoise");
        // Processed pieces remain in the queued count: 3 queued and 3 processed leave nothing to
        // play, 3 queued and 1 processed leave two.
        if (queued - processed > 0) {
            // The call names no source, so it has to come right before the play it is meant for.
            // The same holds for the other play calls.
            qbalSetPlayListenerMask(n->listenerMask);
            qbalSourcePlay(src);
            CHECK_AL("Playing source", "Audio_StartSoundNoise");
            ok = true;
        } else {
            QBAL_Log(QBAL_LOG_ERROR, "Error: Audio queue has no queued buffers\n");
        }
    } else if (a->Decoded()) {
        if (StartDecoding(a, n)) {
            qbalSetPlayListenerMask(n->listenerMask);
            qbalSourcePlay(src);
            CHECK_AL("Playing source", "Audio_StartSoundNoise");
            ok = true;
        }
    } else if (a->deviceBuffer > 0) {
        qbalBufferSetName(uint32_t(a->deviceBuffer), a->name.c_str());
        CHECK_AL("Setting source buffer name", "Audio_StartSoundNoise");
        qbalSetPlayListenerMask(n->listenerMask);
        qbalSourcePlay(src);
        CHECK_AL("Playing source", "Audio_StartSoundNoise");
        ok = true;
    }
    if (ok) {
        n->streamed = a->Decoded();
        n->active = true;
    } else {
        // Takes back the emitter slot that Configure filled, as no later end of the sound would do
        // it.
        DetachFromEmitter(n);
    }
    return ok;
}

// A voice taken for another asset no longer plays the queue it last played.
void ReleaseQueueLink(AudioNoise* n, int32_t assetId)
{
    // Must run before Configure, which overwrites the old asset id read here. If the voice stays
    // with the same asset the link is kept.
    if (n->assetId == assetId) return;
    AudioAsset* last = GetAsset(n->assetId);
    if (last && last->queue && last->queueInstance == n) last->queueInstance = nullptr;
}

void ConfigurePlain(AudioNoise* n, int32_t assetId, float priority, bool loop)
{
    PlayParams p;
    // Gives the voice to the asset without starting it; QBAL_QueueBuffer needs this to put pieces
    // on a source before the queue is played. The asset must exist, since Configure reads it
    // without a check.
    p.Set(assetId, -1, priority, loop);
    p.kind = 0, p.y = 0, p.ref = 0, p.max = 1, p.factor = 1;
    ReleaseQueueLink(n, assetId);
    Configure(n, p);
}

int32_t Play(PlayParams& p)
{
    if (p.Invalid()) return -1;
    AudioNoise* n = SourceToPlay(p.assetId, p.priority);
    if (!n) return -1;
    // The voice may come from stealing or from an idle queue, so the old owner is unlinked before
    // the new sound is written over it.
    ReleaseQueueLink(n, p.assetId);
    Configure(n, p);
    if (p.asset->queue) p.asset->queueInstance = n;
    if (!StartNoise(p.asset, n)) return -1;
    // Posted only after a start that worked; a failed one would leave a notice that no end report
    // belongs to. A queue reports its finished pieces in place of an end notice.
    if (!p.asset->queue)
        if (PlaybackEndNotices* b = g_notices.load()) b->Post(n->Source(), int32_t(n->id), n->assetId);
    return int32_t(n->id);
}

bool NoiseIsPlaying(AudioNoise* n)
{
    if (!n->active) return false;
    const int32_t s = SourceState(n->Source());
    // Paused and pending sources count as playing: the sound is not over, it only makes no sound
    // at present.
    return s == AL_PLAYING || s == AL_PAUSED || s == AL_PENDING;
}

bool NoiseIsPaused(AudioNoise* n)
{
    if (!n->active) return false;
    const int32_t s = SourceState(n->Source());
    if (s == AL_PAUSED) return true;
    // A pending source is not running yet, so its plain state does not tell whether it was paused;
    // the held state does.
    if (s != AL_PENDING) return false;
    int32_t held = 0;
    qbalGetSourcei(n->Source(), AL_HELD_STATE, &held);
    CHECK_AL("Getting source pending state", "Audio_NoiseIsPaused");
    return held == AL_PAUSED;
}

void PauseNoise(AudioNoise* n)
{
    if (!n->active || n->stopping) return;
    qbalSourcePause(n->Source());
    CHECK_AL("Pausing source", "Audio_PauseSoundNoise");
}

void ResumeNoise(AudioNoise* n)
{
    if (!n->active || n->stopping) return;
    qbalSetPlayListenerMask(n->listenerMask);
    qbalSourcePlay(n->Source());
    CHECK_AL("Playing source", "Audio_ResumeSoundNoise");
}

bool NoiseUsable(const AudioNoise* n) { return n->active && !n->stopping && n->voice >= 0; }

void NoiseSetLoopStart(AudioNoise* n, double x)
{
    if (!NoiseUsable(n)) return;
    // A negative start becomes 0. Otherwise it is held to the loop end: with an end of 8, a start
    // of 10 becomes 8. An end of 0 or less means none is set, and the duration is the limit.
    double a = std::max(x, 0.0);
    if (a != x) {
        QBAL_Log(QBAL_LOG_WARNING, "Warning: Loop start was clipped to %f as it cannot be negative (%f)\n", 0.0, x);
    } else {
        double limit = n->loopEnd;
        if (limit <= 0) {
            float d = -1;
            QBAL_AudioGetDuration(n->assetId, &d);
            limit = d;
        }
        a = std::min(limit, a);
        if (a != x)
            QBAL_Log(QBAL_LOG_WARNING,
                     "Warning: Loop start (%f) was clipped to %f as it cannot be greater than the loop end (%f)\n", x, a,
                     limit);
    }
    n->loopStart = a;
    // A decoded sound loops in its task, so the task needs the new point in addition to the
    // source.
    if (n->streamed) Streams_PostMessage(n->id, DecodingTaskMessage::LoopStart, a);
    qbalSourced(n->Source(), AL_LOOP_START, a);
    CHECK_AL("Setting source loop start", "SetLoopStart");
}

void NoiseSetLoopEnd(AudioNoise* n, double x)
{
    if (!NoiseUsable(n)) return;
    // An end of 0 or less is not raised to the loop start but stored as 0, which stands for no
    // loop end. With start 2 and duration 10, an end of 1 becomes 2, an end of 12 becomes 10 and
    // an end of -3 becomes 0.
    const double floor = x <= 0 ? 0.0 : n->loopStart;
    float d = -1;
    QBAL_AudioGetDuration(n->assetId, &d);
    double c = std::max(x, floor);
    if (c != x) {
        QBAL_Log(QBAL_LOG_WARNING, "Warning: Loop end (%f) was clipped to %f as it cannot be less than the loop start (%f)\n",
                 x, c, floor);
    } else {
        c = std::min(double(d), x);
        if (c != x)
            QBAL_Log(QBAL_LOG_WARNING, "Warning: Loop end (%f) was clipped to %f as it cannot be greater than the duration\n",
                     x, c);
    }
    n->loopEnd = c;
    if (n->streamed) Streams_PostMessage(n->id, DecodingTaskMessage::LoopEnd, c);
    qbalSourced(n->Source(), AL_LOOP_END, c);
    CHECK_AL("Setting source loop end", "SetLoopEnd");
}

// Sounds whose decoding failed are stopped, their end reported as stopped.
void StopFailedStreams()
{
    for (const auto& [id, source] : Streams_CollectFinished()) {
        // The flag is set by instance id before the stop. StopNoise alone would miss a source that
        // has already reported its end, because no notice of it is left to become due.
        if (PlaybackEndNotices* b = g_notices.load()) b->MarkInstanceStopped(source, int32_t(id));
        for (AudioNoise* n : g_noises)
            if (n->active && n->id == id) StopNoise(n, true);
    }
}

void DeleteNoises()
{
    for (AudioNoise* n : g_noises) {
        // Takes each instance out of its emitter and off the ramp list before the delete, as both
        // hold plain pointers to it. The sources are not halted here.
        DetachFromEmitter(n);
        n->gain.Leave();
        delete n;
    }
    g_noises.clear();
}

} // namespace qbal_sounds
using namespace qbal_sounds;

// ---- gain ramps ----------------------------------------------------------------------

GainRamp::~GainRamp() { Leave(); }

void GainRamp::Leave()
{
    // Removes the ramp without changing its value, so the gain stays where the ramp had brought
    // it.
    if (!m_running) return;
    g_runningRamps.erase(std::remove(g_runningRamps.begin(), g_runningRamps.end(), this), g_runningRamps.end());
    m_running = false;
}

void GainRamp::Set(float value, int32_t ms)
{
    // Leaving first keeps a ramp from being listed twice when it is set again before it has
    // finished.
    Leave();
    m_target = value;
    const int64_t now = QBAL_TimeNowNs();
    if (ms > 0) {
        // Starts from the present value, so a new target in mid-ramp causes no jump. From 1.0 to
        // 0.0 over 500 ms the delta is -1, and after 250 ms the gain is 1 + 0.5 * -1 = 0.5.
        m_start = m_current;
        m_delta = m_target - m_start;
        m_t0 = now;
        // Milliseconds become nanoseconds. The cast comes before the product because 3000 ms
        // already make 3000000000, more than 32 signed bits hold.
        m_t1 = now + int64_t(ms) * 1000000;
        m_inverse = 1.0f / float(int64_t(ms) * 1000000);
        g_runningRamps.insert(g_runningRamps.begin(), this);
        m_running = true;
    } else {
        m_current = m_target;
        m_t1 = now;
    }
}

bool GainRamp::Update(int64_t now)
{
    // The end lands exactly on the target, free of rounding. False tells the caller that the ramp
    // is over and should leave the list.
    if (now >= m_t1) {
        m_current = m_target;
        return false;
    }
    float x = float(now - m_t0) * m_inverse;
    x = x < 0 ? 0 : x > 1 ? 1 : x;
    m_current = m_start + x * m_delta;
    return true;
}

int32_t QBAL_RunningRampCount() { return int32_t(g_runningRamps.size()); }

void EmitterRecord::SetBus(MixBus* bus)
{
    // Instances that are playing are moved to the bus at once; later ones read it from the emitter
    // in NoiseBus when they are configured.
    AudioEmitter::SetBus(bus);
    for (AudioNoise* n : instances)
        if (n && n->active && n->voice >= 0) qbalSourcep(n->Source(), AL_OUTPUT_BUS, bus);
}

// ---- library hooks -------------------------------------------------------------------

void Sounds_OnInit()
{
    // The board outlives Sounds_OnQuit and is removed by Sounds_FreeNotices, so a later init may
    // find it still there and keeps it.
    if (!g_notices.load()) g_notices.store(new PlaybackEndNotices());
    Streams_Init();
    g_running = true;
    // Group 0's sounds are in the game file and ready from the start.
    GroupPrepareAssets(0);
    if (AudioGroup* g = FindGroup(0)) SetGroupState(g, 2);
    // Group 0 is ready without a load request, so the loaded notice that SetGroupState has just
    // posted is dropped.
    g_loadedNotices.clear();
    if (AudioMixer* m = QBAL_GetMixer())
        for (EmitterRecord* e : g_emitters)
            if (e) m->AttachEmitterToMain(e);
}

void Sounds_OnTick()
{
    // Runs before the pass over the sources, which would retire such an instance as if it had
    // ended by itself.
    StopFailedStreams();
    const int64_t now = QBAL_TimeNowNs();
    // The index moves on only when nothing was erased; after an erase the next ramp has slid into
    // the same place. Ramps run before the gains are written below, so the sources get this tick's
    // values.
    for (size_t i = 0; i < g_runningRamps.size();) {
        GainRamp* r = g_runningRamps[i];
        if (r->Update(now)) {
            ++i;
        } else {
            g_runningRamps.erase(g_runningRamps.begin() + std::ptrdiff_t(i));
            // Update has run; the flag must follow the list.
            r->Leave();
        }
    }
    for (AudioNoise* n : g_noises) {
        if (!n->active) continue;
        const int32_t s = SourceState(n->Source());
        // This only frees the voice. The end notice has its own path, from the source's report or
        // the stop to Collect.
        if (s == AL_STOPPED || s == AL_INITIAL) {
            FinishNoise(n);
            continue;
        }
        // A fading source is left alone, so that writing the full gain does not interfere with its
        // fade.
        if (!n->stopping) {
            qbalSourcef(n->Source(), AL_GAIN, NoiseGain(n));
            CHECK_AL("Setting source gain", "QBAL_Tick");
        }
    }
    SyncGroups_Update();
    if (PlaybackEndNotices* b = g_notices.load()) b->Collect();
    Emitters_OnTick();
    Queues_OnTick();
    for (auto& [id, g] : g_groups) {
        g->gain.Update(now);
        // Group 0 takes no part in loading or unloading, only in the gain step above.
        if (id == 0) continue;
        // A stopped sound's task may still be decoding from the image until
        // it takes its stop on its worker: the image goes once the last
        // task reading it has been collected.
        if (g->state == 3 && GroupIsSilent(id) && g->imageReaders.use_count() == 1) {
            // A count of 1 is the group's own reference. The device buffers go before the image is
            // queued for release, because from then on the image may be freed at any time.
            for (AudioAsset* a : g->members) FreeALBuffer(a);
            if (g->image) g_releasedImages.push_back(g->image);
            g->image = nullptr;
            if (g->state != 0) SetGroupState(g, 0);
        } else if (g->state == 1 && g->loaded.load(std::memory_order_acquire)) {
            // Joins the loader and posts the loaded notice, from the main thread and not from the
            // loader itself.
            SetGroupState(g, 2);
        }
    }
}

void Sounds_BeforeSetVoices()
{
    // The voices are about to be replaced, so all sounds are halted and their notices sent out
    // now; no later report could be matched to the old sources.
    for (AudioNoise* n : g_noises) StopNoise(n, true);
    if (PlaybackEndNotices* b = g_notices.load()) b->Flush();
    DeleteNoises();
}

void Sounds_SourcesEnded(const uint32_t* sources, uint32_t count)
{
    if (PlaybackEndNotices* b = g_notices.load()) b->SourcesEnded(sources, count);
}

AudioResult Sounds_PopPlaybackEnded(AudioPlaybackEndNotice* out)
{
    if (!out) return NullPointer();
    PlaybackEndNotices* b = g_notices.load();
    Notice n;
    // AUDIO_NOTHING means that the list is empty, so a caller can pop until it gets that result.
    if (!b || !b->Pop(&n)) return AUDIO_NOTHING;
    *out = {n.instanceId, n.assetId, uint8_t(n.stopped)};
    return AUDIO_OK;
}

void Sounds_OnQuit()
{
    // Sync groups and decoding end first, since tasks read the images that QBAL_AssetsReset frees
    // at the end. The instances go before the emitters because detaching writes to the emitter's
    // slot list.
    SyncGroups_DestroyAll();
    Streams_Quit();
    Queues_OnQuit();
    Emitters_OnQuit();
    DeleteNoises();
    for (EmitterRecord* e : g_emitters) {
        if (!e) continue;
        e->gain.Leave();
        delete e;
    }
    g_emitters.clear();
    g_running = false;
    QBAL_AssetsReset();
}

// Kept apart from Sounds_OnQuit. The pointer is swapped to null before the delete, so a later load
// finds no board; nothing may still be inside a call on it.
void Sounds_FreeNotices() { delete g_notices.exchange(nullptr); }

void QBAL_AssetsReset()
{
    // Sounds still playing would name assets that are about to go.
    if (g_running)
        for (AudioNoise* n : g_noises) StopNoise(n, true);
    // Groups go first: destroying one walks its members, and it also puts its image on the release
    // list that is emptied just below.
    for (auto& [id, g] : g_groups) DestroyGroup(g);
    g_groups.clear();
    // Numbering starts over, so the next group created is group 0 again.
    g_nextGroupId = 0;
    g_loadedNotices.clear();
    // Released images belong to the engine, which frees them from its tick;
    // after a quit no tick runs, so they are freed here.
    for (uint8_t* image : g_releasedImages) QBAL_Free(image);
    g_releasedImages.clear();
    for (auto* table : {&g_sounds, &g_bufferSounds, &g_queues, &g_streams}) {
        for (AudioAsset* a : *table) DestroyAsset(a);
        table->clear();
    }
    g_soundNames.clear();
    g_nameMap.clear();
    g_dataSlots.clear();
}

// ---- asset API -----------------------------------------------------------------------

AudioResult QBAL_AssetCreate(const AudioAssetDescriptor* d, int32_t* outIndex)
{
    if (!d || !outIndex) return NullPointer();
    AudioAsset* a = new AudioAsset(d->gain);
    a->name = d->name ? d->name : "";
    if (d->fileName) a->fileName = d->fileName;
    a->dataIndex = d->dataIndex;
    a->groupId = d->groupId;
    a->duration = d->duration;
    // Types 1 to 100 are streamed and compressed, 102 is compressed in memory, 103 is decoded when
    // its group loads and 104 is a placeholder left out of counts and id lists. All other values,
    // negative ones included, are plain uncompressed sounds.
    const int32_t t = d->type < 0 ? 0 : d->type;
    if ((t >= 1 && t <= 100)) a->streamed = a->compressed = true;
    else if (t == 102) a->compressed = true;
    else if (t == 103) a->decodeOnLoad = true;
    else if (t == 104) a->placeholder = true;
    // Sounds are only ever dropped all together, so a new one always goes
    // at the end (a search for a free slot would make a long list quadratic).
    const size_t slot = g_sounds.size();
    g_sounds.push_back(a);
    // Kept in step with g_sounds, so that the asset id is the index in both.
    g_soundNames.push_back(a->name);
    g_nameMap.emplace(a->name, int32_t(slot));
    g_dataSlots.emplace(DataSlotKey(a->groupId, a->dataIndex), a);
    // A group that is already loaded gets no further pass over its assets, so the new one is
    // prepared here. If the group does not exist yet, QBAL_GroupCreate adds the asset to its
    // members later.
    if (AudioGroup* g = FindGroup(a->groupId)) {
        if (g->state == 1 || g->state == 2) Prepare(a);
        g->members.push_back(a);
    }
    *outIndex = int32_t(slot);
    return AUDIO_OK;
}

AudioResult QBAL_AssetGetCount(int32_t* out)
{
    if (!out) return NullPointer();
    int32_t n = 0;
    // Counts by the same rule as QBAL_AssetGetIds, so the result is the room that its output array
    // needs.
    for (AudioAsset* a : g_sounds) n += (a && !a->placeholder) ? 1 : 0;
    for (auto* table : {&g_bufferSounds, &g_queues, &g_streams})
        for (AudioAsset* a : *table) n += a ? 1 : 0;
    *out = n;
    return AUDIO_OK;
}

AudioResult QBAL_AssetGetIds(int32_t* out)
{
    if (!out) return NullPointer();
    for (size_t i = 0; i < g_sounds.size(); ++i)
        if (g_sounds[i] && !g_sounds[i]->placeholder) *out++ = int32_t(i);
    int32_t base = 100000;
    for (auto* table : {&g_bufferSounds, &g_queues, &g_streams}) {
        for (size_t i = 0; i < table->size(); ++i)
            if ((*table)[i]) *out++ = base + int32_t(i);
        base += 100000;
    }
    return AUDIO_OK;
}

AudioResult QBAL_AssetGetIndex(const char* name, int32_t* out)
{
    if (!name || !out) return NullPointer();
    auto it = g_nameMap.find(name);
    if (it == g_nameMap.end()) return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Name did not map to an existing audio asset\n");
    *out = it->second;
    return AUDIO_OK;
}

AudioResult QBAL_AudioExists(int32_t id, uint8_t* out)
{
    if (!out) return NullPointer();
    // An asset id asks whether the asset exists, an instance id whether that sound is still going,
    // paused included.
    if (id < kAudioInstanceIdBase) {
        *out = GetAsset(id) != nullptr;
        return AUDIO_OK;
    }
    AudioNoise* n = FindInstance(id);
    *out = n && NoiseIsPlaying(n);
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetName(int32_t id, const char** out)
{
    if (!out) return NullPointer();
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        // Only g_sounds has entries in the name table, so a buffer sound or queue, such as id
        // 100003, yields null here although it has a name inside.
        id = n->assetId;
    }
    *out = (id >= 0 && size_t(id) < g_soundNames.size() && !g_soundNames[size_t(id)].empty())
               ? g_soundNames[size_t(id)].c_str()
               : nullptr;
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetStreamPath(int32_t id, const char** out)
{
    if (!out) return NullPointer();
    AudioAsset* a = GetAsset(id);
    if (!a) return NoAsset();
    *out = a->fileName.empty() ? nullptr : a->fileName.c_str();
    return AUDIO_OK;
}

namespace {
// The asset of an asset or instance id, with the usual failures.
AudioResult AssetOf(int32_t id, AudioAsset** out)
{
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        *out = GetAsset(n->assetId);
        // The instance can outlive its asset, which is a different failure from an unknown id and
        // gets its own error.
        return *out ? AUDIO_OK : LostAsset();
    }
    *out = GetAsset(id);
    return *out ? AUDIO_OK : NoAsset();
}
} // namespace

AudioResult QBAL_AudioGetDuration(int32_t id, float* out)
{
    if (!out) return NullPointer();
    AudioAsset* a = nullptr;
    if (AudioResult r = AssetOf(id, &a)) return r;
    *out = float(a->duration);
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetGroupId(int32_t id, int32_t* out)
{
    if (!out) return NullPointer();
    AudioAsset* a = nullptr;
    if (AudioResult r = AssetOf(id, &a)) return r;
    *out = a->groupId;
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetType(int32_t id, int32_t* out)
{
    if (!out) return NullPointer();
    AudioAsset* a = GetAsset(id);
    if (!a) return NoAsset();
    *out = a->streamed ? 1 : 0;
    return AUDIO_OK;
}

// ---- group API -----------------------------------------------------------------------

AudioResult QBAL_GroupCreate(const char* name, const char* fileName, int32_t* outId)
{
    if (!name || !fileName || !outId) return NullPointer();
    if (g_groups.count(g_nextGroupId)) return QBAL_SetLastError(AUDIO_FAILED, "Failed to create audio group\n");
    AudioGroup* g = new AudioGroup();
    g->id = g_nextGroupId++;
    g->name = name;
    g->fileName = fileName;
    g_groups[g->id] = g;
    // Sounds may be created before their group, so those already waiting for this id are gathered
    // now.
    for (AudioAsset* a : g_sounds)
        if (a && a->groupId == g->id) g->members.push_back(a);
    *outId = g->id;
    return AUDIO_OK;
}

AudioResult QBAL_GroupGetCount(int32_t* out)
{
    if (!out) return NullPointer();
    *out = int32_t(g_groups.size());
    return AUDIO_OK;
}

AudioResult QBAL_GroupGetName(int32_t id, const char** out)
{
    if (!out) return NullPointer();
    // An unknown group gives an empty string and no error.
    AudioGroup* g = FindGroup(id);
    *out = g ? g->name.c_str() : "";
    return AUDIO_OK;
}

AudioResult QBAL_GroupGetFileName(int32_t id, const char** out)
{
    if (!out) return NullPointer();
    AudioGroup* g = FindGroup(id);
    *out = g ? g->fileName.c_str() : "";
    return AUDIO_OK;
}

AudioResult QBAL_GroupGetNumAssets(int32_t id, int32_t* out)
{
    if (!out) return NullPointer();
    AudioGroup* g = FindGroup(id);
    if (!g) return NoGroup();
    *out = int32_t(g->members.size());
    return AUDIO_OK;
}

AudioResult QBAL_GroupGetAssetIds(int32_t id, int32_t* out)
{
    if (!out) return NullPointer();
    // Walks g_sounds, so the ids come out in ascending order. The array needs as many places as
    // QBAL_GroupGetNumAssets reports.
    for (size_t i = 0; i < g_sounds.size(); ++i)
        if (g_sounds[i] && g_sounds[i]->groupId == id) *out++ = int32_t(i);
    return AUDIO_OK;
}

AudioResult QBAL_GroupSetAssetData(int32_t id, int32_t dataIndex, const uint8_t* data)
{
    auto it = g_dataSlots.find(DataSlotKey(id, dataIndex));
    if (it != g_dataSlots.end()) {
        // A device buffer made from the old data no longer fits. Only the pointer is stored, and
        // it is read when the group is prepared, so data must be set before the load and stay
        // valid.
        FreeALBuffer(it->second);
        it->second->data = data;
        return AUDIO_OK;
    }
    return QBAL_SetLastError(AUDIO_NO_OBJECT,
                             "An audio asset from the given audio group with the given index could not be found\n");
}

AudioResult QBAL_GroupLoad(int32_t id, uint8_t* image)
{
    AudioGroup* g = FindGroup(id);
    // A refused load does not take the image; it stays with the caller. A group without members is
    // refused too.
    if (!g || g->members.empty() || g->state != 0) return QBAL_SetLastError(AUDIO_BAD_STATE, "Failed to load audio group\n");
    g->state = 1;
    QBAL_Log(QBAL_LOG_DETAIL, "Audio group %d -> %s\n", id, kGroupStateNames[1]);
    g->image = image;
    g->progress.store(0);
    // Cleared before the thread starts: a flag left from an earlier load would let the tick
    // declare the group loaded at once.
    g->loaded.store(false);
    // Ends the thread of an earlier load before its object is used again. If no new thread starts,
    // the work is done here and the tick still makes the change to loaded.
    g->loader.Join();
    if (!g->loader.Start(GroupLoaderProc, g)) GroupLoaderProc(g);
    return AUDIO_OK;
}

AudioResult QBAL_GroupUnload(int32_t id)
{
    AudioGroup* g = FindGroup(id);
    if (id == 0 || !g || g->state != 2) return QBAL_SetLastError(AUDIO_BAD_STATE, "Failed to unload audio group\n");
    // Set before the stops, so that no new sound of the group can start while the old ones fade.
    // The tick completes the unload once the group is silent.
    g->state = 3;
    QBAL_Log(QBAL_LOG_DETAIL, "Audio group %d -> %s\n", id, kGroupStateNames[3]);
    QBAL_GroupStopAll(id);
    return AUDIO_OK;
}

AudioResult QBAL_GroupIsLoaded(int32_t id, int32_t* outState)
{
    if (!outState) return NullPointer();
    AudioGroup* g = FindGroup(id);
    if (!g) return NoGroup();
    *outState = g->state;
    return AUDIO_OK;
}

AudioResult QBAL_GroupGetLoadProgress(int32_t id, double* out)
{
    if (!out) return NullPointer();
    AudioGroup* g = FindGroup(id);
    *out = id == 0 ? 100.0 : !g ? 0.0 : g->state == 2 ? 100.0 : g->state == 1 ? double(g->progress.load()) : 0.0;
    return AUDIO_OK;
}

AudioResult QBAL_GroupSetGain(int32_t id, float gain, int32_t ms)
{
    AudioGroup* g = FindGroup(id);
    if (!g) return NoGroup();
    g->gain.Set(gain > 0 ? std::min(gain, FLT_MAX) : 0.0f, std::max(ms, 0)); // NaN too gives 0
    return AUDIO_OK;
}

AudioResult QBAL_GroupGetGain(int32_t id, float* out)
{
    if (!out) return NullPointer();
    AudioGroup* g = FindGroup(id);
    if (!g) return NoGroup();
    *out = g->gain.Get();
    return AUDIO_OK;
}

AudioResult QBAL_GroupStopAll(int32_t id)
{
    for (AudioNoise* n : g_noises) {
        if (!n->active) continue;
        AudioAsset* a = GetAsset(n->assetId);
        if (a && a->groupId == id) StopNoise(n, false);
    }
    return AUDIO_OK;
}

AudioResult QBAL_GroupPopLoaded(int32_t* out)
{
    if (!out) return NullPointer();
    if (g_loadedNotices.empty()) return AUDIO_NOTHING;
    *out = g_loadedNotices.front();
    g_loadedNotices.pop_front();
    return AUDIO_OK;
}

AudioResult QBAL_GroupPopReleasedImage(uint8_t** out)
{
    if (!out) return NullPointer();
    // Images come out in the order of release, one for each call. The caller takes over the image
    // and has to free it.
    if (g_releasedImages.empty()) return AUDIO_NOTHING;
    *out = g_releasedImages.front();
    g_releasedImages.pop_front();
    return AUDIO_OK;
}

// ---- playing -------------------------------------------------------------------------

AudioResult QBAL_AudioPlay(const AudioPlayDescriptor* d, int32_t* outInstance)
{
    if (!d || !outInstance) return NullPointer();
    PlayParams p;
    p.kind = d->kind;
    // Set comes first because it resets the values assigned below. A priority that is not a number
    // becomes the lowest one.
    p.Set(d->soundId, d->kind == 2 ? d->emitter : -1, Clamp(d->priority, -FLT_MAX), d->loop != 0);
    p.gain = Clamp(d->gain, 0);
    // Exactly -1 keeps its meaning of no offset given; any other negative value, such as -0.5,
    // becomes 0.
    p.offset = d->offset == -1 ? -1.0f : Clamp(d->offset, 0);
    p.pitch = Clamp(d->pitch, 0);
    p.mask = d->listenerMask;
    p.x = d->x, p.y = d->y, p.z = d->z;
    p.ref = d->falloffRef, p.max = d->falloffMax, p.factor = d->falloffFactor;
    *outInstance = Play(p);
    return AUDIO_OK;
}

AudioResult QBAL_AudioStop(int32_t id)
{
    if (id >= kAudioInstanceIdBase) {
        // An instance that has already ended is no error: the lookup gives null and StopNoise
        // ignores it. An unknown asset id is one.
        StopNoise(FindInstance(id), false);
        return AUDIO_OK;
    }
    if (!GetAsset(id)) return NoAsset();
    for (AudioNoise* n : g_noises)
        if (n->active && n->assetId == id) StopNoise(n, false);
    return AUDIO_OK;
}

AudioResult QBAL_AudioStopAll(uint8_t immediate)
{
    for (AudioNoise* n : g_noises) StopNoise(n, immediate != 0);
    return AUDIO_OK;
}

namespace {
template <typename F>
AudioResult ForIdNoises(int32_t id, F f)
{
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        f(n);
        return AUDIO_OK;
    }
    // For an asset id the function runs on all its active instances, fading ones included, so it
    // has to test the stopping flag itself. Having no instance is still a success.
    if (!GetAsset(id)) return NoAsset();
    for (AudioNoise* n : g_noises)
        if (n->active && n->assetId == id) f(n);
    return AUDIO_OK;
}
} // namespace

AudioResult QBAL_AudioPause(int32_t id) { return ForIdNoises(id, PauseNoise); }
AudioResult QBAL_AudioResume(int32_t id) { return ForIdNoises(id, ResumeNoise); }

AudioResult QBAL_AudioPauseAll()
{
    SyncGroups_PauseAll();
    for (AudioNoise* n : g_noises) PauseNoise(n);
    return AUDIO_OK;
}

AudioResult QBAL_AudioResumeAll()
{
    SyncGroups_ResumeAll();
    for (AudioNoise* n : g_noises) ResumeNoise(n);
    return AUDIO_OK;
}

AudioResult QBAL_AudioIsPlaying(int32_t id, uint8_t* out)
{
    if (!out) return NullPointer();
    *out = 0;
    if (id >= kAudioInstanceIdBase) {
        // An unknown instance simply is not playing, so the answer is 0 and not an error;
        // QBAL_AudioIsPaused reports it as NoInstance.
        AudioNoise* n = FindInstance(id);
        *out = n && NoiseIsPlaying(n);
        return AUDIO_OK;
    }
    if (!GetAsset(id)) return NoAsset();
    for (AudioNoise* n : g_noises)
        if (n->active && !n->stopping && n->assetId == id && NoiseIsPlaying(n)) *out = 1;
    return AUDIO_OK;
}

AudioResult QBAL_AudioIsPaused(int32_t id, uint8_t* out)
{
    if (!out) return NullPointer();
    *out = 0;
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        *out = NoiseIsPaused(n);
        return AUDIO_OK;
    }
    if (!GetAsset(id)) return NoAsset();
    for (AudioNoise* n : g_noises)
        if (n->active && !n->stopping && n->assetId == id && NoiseIsPaused(n)) *out = 1;
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetIdFromVoice(int32_t id, int32_t* out)
{
    if (!out) return NullPointer();
    // Takes an instance id and returns the id of the asset that it plays.
    AudioNoise* n = FindInstance(id);
    if (!n) return NoInstance();
    *out = n->assetId;
    return AUDIO_OK;
}

AudioResult QBAL_AudioSetGain(int32_t id, float gain, int32_t ms)
{
    if (gain < 0 || gain != gain) gain = 0;
    if (gain > FLT_MAX) gain = FLT_MAX;
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        n->gain.Set(gain, ms);
        // A change without a ramp is written to the source at once and need not wait for the tick.
        // With a ramp the value has hardly moved yet, and the tick writes each step.
        if (ms == 0) {
            qbalSourcef(n->Source(), AL_GAIN, NoiseGain(n));
            CHECK_AL("Setting source gain", "QBAL_AudioSetGain");
        }
        return AUDIO_OK;
    }
    AudioAsset* a = GetAsset(id);
    if (!a) return NoAsset();
    a->gain.Set(gain, ms);
    if (ms == 0)
        for (AudioNoise* n : g_noises)
            if (n->active && !n->stopping && n->assetId == id) {
                qbalSourcef(n->Source(), AL_GAIN, NoiseGain(n));
                CHECK_AL("Setting source gain", "QBAL_AudioSetGain");
            }
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetGain(int32_t id, float* out)
{
    if (!out) return NullPointer();
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        *out = n->gain.Get();
        return AUDIO_OK;
    }
    AudioAsset* a = GetAsset(id);
    if (!a) return NoAsset();
    *out = a->gain.Get();
    return AUDIO_OK;
}

AudioResult QBAL_AudioSetPitch(int32_t id, float pitch)
{
    // Written so that not-a-number fails the test and takes the floor together with zero and
    // negative values. NoisePitch applies the real limits when the pitch is sent.
    if (!(pitch >= FLT_MIN)) pitch = FLT_MIN;
    if (pitch > FLT_MAX) pitch = FLT_MAX;
    auto push = [](AudioNoise* n) {
        qbalSourcef(n->Source(), AL_PITCH, NoisePitch(n));
        CHECK_AL("Setting source pitch", "QBAL_AudioSetPitch");
    };
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        n->pitch = pitch;
        push(n);
        return AUDIO_OK;
    }
    AudioAsset* a = GetAsset(id);
    if (!a) return NoAsset();
    a->pitch = pitch;
    // The tick's pass over the instances rewrites gain but not pitch, so a new asset pitch must be
    // sent to each playing source here.
    for (AudioNoise* n : g_noises)
        if (n->active && !n->stopping && n->assetId == id) push(n);
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetPitch(int32_t id, float* out)
{
    if (!out) return NullPointer();
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        *out = n->pitch;
        return AUDIO_OK;
    }
    AudioAsset* a = GetAsset(id);
    if (!a) return NoAsset();
    *out = a->pitch;
    return AUDIO_OK;
}

AudioResult QBAL_AudioSetListenerMask(int32_t id, uint32_t mask)
{
    AudioNoise* n = id >= kAudioInstanceIdBase ? FindInstance(id) : nullptr;
    if (!n) return NoInstance();
    n->listenerMask = mask;
    qbalSourceListenerMask(n->Source(), mask);
    CHECK_AL("Setting source listener mask", "QBAL_AudioSetListenerMask");
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetListenerMask(int32_t id, uint32_t* out)
{
    if (!out) return NullPointer();
    if (id < kAudioInstanceIdBase) return AUDIO_OK;
    AudioNoise* n = FindInstance(id);
    if (!n) return NoInstance();
    *out = n->listenerMask;
    return AUDIO_OK;
}

AudioResult QBAL_AudioSetPlaybackPosition(int32_t id, float seconds)
{
    if (!(seconds >= 0)) seconds = 0;
    if (seconds > FLT_MAX) seconds = FLT_MAX;
    if (id < kAudioInstanceIdBase) {
        AudioAsset* a = GetAsset(id);
        if (!a) return NoAsset();
        if (a->queue) return QBAL_SetLastError(AUDIO_NO_OBJECT, "Audio queues do not support seek operations\n");
        // For an asset this sets where later plays begin, and it has to lie inside the sound. An
        // asset with duration 0 accepts no position, not even 0.
        if (!(double(seconds) < a->duration))
            return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Audio playback position cannot be greater than its duration\n");
        a->defaultStart = seconds;
        return AUDIO_OK;
    }
    AudioNoise* n = FindInstance(id);
    if (!n) return NoInstance();
    AudioAsset* a = GetAsset(n->assetId);
    if (!a) return LostAsset();
    n->startOffset = seconds;
    if (a->Decoded()) {
        // The rewind drops what was decoded for the old position; the task then decodes on from
        // the new one.
        qbalSourceRewind(n->Source());
        CHECK_AL("Invalidating source buffers", "QBAL_AudioSetPlaybackPosition");
        Streams_PostMessage(n->id, DecodingTaskMessage::Seek, seconds);
    } else {
        qbalSourcef(n->Source(), AL_SEC_OFFSET, seconds);
        CHECK_AL("Setting source offset", "QBAL_AudioSetPlaybackPosition");
    }
    return AUDIO_OK;
}

AudioResult QBAL_AudioGetPlaybackPosition(int32_t id, float* out)
{
    if (!out) return NullPointer();
    if (id < 0) return NoInstance();
    AudioNoise* n = nullptr;
    if (id >= kAudioInstanceIdBase) {
        n = FindInstance(id);
        if (!n) return NoInstance();
    } else if (id >= 200000 && id < 300000) {
        // A queue's voice is accepted even when inactive, as it keeps the queue's asset id after
        // it has stopped.
        for (AudioNoise* r : g_noises)
            if (r->assetId == id && !r->stopping) {
                n = r;
                break;
            }
        if (!n) return NoInstance();
    } else {
        AudioAsset* a = GetAsset(id);
        if (!a) return NoAsset();
        *out = a->defaultStart;
        return AUDIO_OK;
    }
    AudioAsset* a = GetAsset(n->assetId);
    if (!a) return LostAsset();
    // A pending source has no position to read yet, so the place where it is going to start is
    // given.
    if (SourceState(n->Source()) != AL_PENDING) {
        qbalGetSourcef(n->Source(), AL_SEC_OFFSET, out);
        CHECK_AL("Getting source offset", "QBAL_AudioGetPlaybackPosition");
    } else {
        *out = n->startOffset != -1.0f ? n->startOffset : a->defaultStart;
    }
    return AUDIO_OK;
}

AudioResult QBAL_LoopSetState(int32_t id, uint8_t on)
{
    AudioNoise* n = id >= kAudioInstanceIdBase ? FindInstance(id) : nullptr;
    if (!n) return NoInstance();
    AudioAsset* a = GetAsset(n->assetId);
    if (a && a->queue) return QBAL_SetLastError(AUDIO_NO_OBJECT, "Audio queues do not support looping operations\n");
    if (!NoiseUsable(n)) return AUDIO_OK;
    n->loop = on != 0;
    // The source's own looping stays off for a decoded sound, since the source holds only parts of
    // it; the task is told instead.
    if (!n->streamed) {
        qbalSourcei(n->Source(), AL_LOOPING, n->loop ? 1 : 0);
        CHECK_AL("Setting source loop state", "SetLoopState");
    } else {
        Streams_PostMessage(n->id, DecodingTaskMessage::LoopState, n->loop ? 1 : 0);
    }
    return AUDIO_OK;
}

AudioResult QBAL_LoopGetState(int32_t id, uint8_t* out)
{
    if (!out) return NullPointer();
    AudioNoise* n = id >= kAudioInstanceIdBase ? FindInstance(id) : nullptr;
    if (!n) return NoInstance();
    *out = NoiseUsable(n) && n->loop;
    return AUDIO_OK;
}

namespace {
AudioResult LoopSet(int32_t id, double seconds, bool start)
{
    if (seconds != seconds) seconds = 0;
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        AudioAsset* a = GetAsset(n->assetId);
        if (a && a->queue) return QBAL_SetLastError(AUDIO_NO_OBJECT, "Audio queues do not support looping operations\n");
        start ? NoiseSetLoopStart(n, seconds) : NoiseSetLoopEnd(n, seconds);
        return AUDIO_OK;
    }
    AudioAsset* a = GetAsset(id);
    if (!a) return NoAsset();
    if (a->queue) return QBAL_SetLastError(AUDIO_NO_OBJECT, "Audio queues do not support looping operations\n");
    // The limits below are taken from the duration, so an asset without one cannot have loop
    // points.
    if (!(a->duration > 0)) return QBAL_SetLastError(AUDIO_FAILED, "Audio asset did not have a valid duration\n");
    if (start) {
        double x = seconds;
        // With duration 10 and no loop end, a start of 12 becomes 10; with an end of 8 it becomes
        // 8.
        const double limit = a->loopEnd > 0 ? a->loopEnd : a->duration;
        if (x < 0) {
            QBAL_Log(QBAL_LOG_WARNING, "Warning: Loop start was clipped to %f as it cannot be negative (%f)\n", 0.0, x);
            x = 0;
        } else if (x > limit) {
            QBAL_Log(QBAL_LOG_WARNING,
                     "Warning: Loop start (%f) was clipped to %f as it cannot be greater than the loop end (%f)\n", x,
                     limit, limit);
            x = limit;
        }
        a->loopStart = x;
    } else {
        double x = seconds;
        // An end of 0 or less is stored as 0, meaning none is set. A positive one may not lie
        // before the start: start 2 and end 1 give 2.
        const double lower = x > 0 ? a->loopStart : 0.0;
        if (x < lower) {
            QBAL_Log(QBAL_LOG_WARNING, "Warning: Loop end (%f) was clipped to %f as it cannot be less than the loop start (%f)\n",
                     x, lower, lower);
            x = lower;
        } else if (x > a->duration) {
            QBAL_Log(QBAL_LOG_WARNING, "Warning: Loop end (%f) was clipped to %f as it cannot be greater than the duration\n",
                     x, a->duration);
            x = a->duration;
        }
        a->loopEnd = x;
    }
    // Instances get the clipped value and clip it again against their own loop points, which may
    // differ from the asset's. Inactive or fading ones are skipped inside the setters.
    for (AudioNoise* n : g_noises)
        if (n->assetId == id) start ? NoiseSetLoopStart(n, a->loopStart) : NoiseSetLoopEnd(n, a->loopEnd);
    return AUDIO_OK;
}
} // namespace

AudioResult QBAL_LoopSetStart(int32_t id, double seconds) { return LoopSet(id, seconds, true); }
AudioResult QBAL_LoopSetEnd(int32_t id, double seconds) { return LoopSet(id, seconds, false); }

AudioResult QBAL_LoopGetStart(int32_t id, double* out)
{
    if (!out) return NullPointer();
    AudioAsset* a = nullptr;
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        *out = NoiseUsable(n) ? n->loopStart : 0.0;
        return AUDIO_OK;
    }
    if (!(a = GetAsset(id))) return NoAsset();
    *out = a->loopStart;
    return AUDIO_OK;
}

AudioResult QBAL_LoopGetEnd(int32_t id, double* out)
{
    if (!out) return NullPointer();
    AudioAsset* a = nullptr;
    if (id >= kAudioInstanceIdBase) {
        AudioNoise* n = FindInstance(id);
        if (!n) return NoInstance();
        *out = NoiseUsable(n) ? n->loopEnd : 0.0;
        return AUDIO_OK;
    }
    if (!(a = GetAsset(id))) return NoAsset();
    *out = a->loopEnd;
    return AUDIO_OK;
}

AudioResult QBAL_LinToDb(float linear, float* out)
{
    if (!out) return NullPointer();
    *out = 20.0f * std::log10(linear);
    return AUDIO_OK;
}

AudioResult QBAL_DbToLin(float db, float* out)
{
    if (!out) return NullPointer();
    *out = std::pow(10.0f, db / 20.0f);
    return AUDIO_OK;
}

// ---- sync-group tracks ---------------------------------------------------------------

namespace {
AudioNoise* ActiveNoise(int32_t id)
{
    // Unlike FindInstance this also finds instances that are fading out, so a sync group can still
    // release or mark a track that has begun to stop.
    for (AudioNoise* n : g_noises)
        if (n->active && n->id == uint32_t(id)) return n;
    return nullptr;
}
} // namespace

bool Sounds_TrackConfigure(int32_t assetId, bool loop, uint32_t* source, int32_t* instanceId, bool* invalid)
{
    PlayParams p;
    // The highest priority lets a track take a voice from any lower sound, and no other sound can
    // displace it, as stealing needs a strictly greater priority.
    p.Set(assetId, -1, FLT_MAX, loop);
    if (p.Invalid()) {
        *invalid = true;
        return false;
    }
    AudioNoise* n = SourceToPlay(assetId, p.priority);
    if (!n) return false;
    Configure(n, p);
    n->streamed = p.asset->Decoded();
    // Marked active though nothing plays yet, so that another request does not take the voice
    // before the track is started.
    n->active = true;
    *source = n->Source();
    *instanceId = int32_t(n->id);
    return true;
}

void Sounds_TrackStart(int32_t instanceId)
{
    AudioNoise* n = ActiveNoise(instanceId);
    AudioAsset* a = n ? GetAsset(n->assetId) : nullptr;
    if (!a) return;
    // The source itself is not played here; this starts the decoding or names the buffer, and then
    // posts the notice for the track's end.
    if (a->Decoded()) {
        StartDecoding(a, n);
    } else if (a->deviceBuffer > 0) {
        qbalBufferSetName(uint32_t(a->deviceBuffer), a->name.c_str());
        CHECK_AL("Setting source buffer name", "SyncGroup::Play");
    }
    if (PlaybackEndNotices* b = g_notices.load()) b->Post(n->Source(), int32_t(n->id), n->assetId);
}

void Sounds_TrackRelease(int32_t instanceId)
{
    // Frees the voice for other sounds without halting the source or touching its notice.
    if (AudioNoise* n = ActiveNoise(instanceId)) FinishNoise(n);
}

void Sounds_TrackMarkStopped(int32_t instanceId)
{
    if (AudioNoise* n = ActiveNoise(instanceId))
        if (PlaybackEndNotices* b = g_notices.load()) b->MarkStopped(n->Source());
}

bool Sounds_TrackAlive(int32_t instanceId) { return ActiveNoise(instanceId) != nullptr; }

bool Sounds_Running() { return g_running; }
