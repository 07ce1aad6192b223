// Buffer sounds and play queues. Main thread; the mixing thread only files
// a queue source's finished buffers in the context's processed-buffer map,
// which is taken under the context lock.
#include "QBAL/src/AudioQueues.h"

#include "QBAL/src/AudioInternal.h"
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace qbal_sounds;

// Turns PCM bytes into run-time sound assets and chains them as pieces on the one voice a queue
// holds. QBAL_QueueBuffer makes a buffer sound for each piece and queues its device buffer on the
// source of the queue's instance. Once the mixing thread has filed that buffer as processed, the
// tick finds the buffer sound it belongs to, frees it and, if the queue reports events, records
// one with the script's buffer handle. Events wait until QBAL_QueueGetEvents drains them.
#define CHECK_AL(step, function) Audio_CheckALError((step), "Audio_Queue", (function), __LINE__)

namespace {

std::vector<AudioQueueEvent> g_queueEvents;

AudioResult NoBufferSound()
{
    return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing buffer sound\n");
}
AudioResult NoQueue() { return QBAL_SetLastError(AUDIO_NO_OBJECT, "Index did not map to an existing audio queue\n"); }

uint32_t DeviceFormat(int32_t formatCode, int32_t channelCode)
{
    const bool stereo = channelCode == 1;
    if (formatCode == 1) return stereo ? AL_FORMAT_STEREO8 : AL_FORMAT_MONO8;
    return stereo ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16;
}

// The first free slot of a table, else a new one; -1 when the table is full.
int32_t TakeSlot(std::vector<AudioAsset*>& table, AudioAsset* a)
{
    // A freed slot is taken again before the table grows, so an id such as 100003 can name a
    // different sound after the first one was freed.
    for (size_t i = 0; i < table.size(); ++i)
        if (!table[i]) {
            table[i] = a;
            return int32_t(i);
        }
    if (table.size() >= size_t(kQbalMaxRuntimeAssets)) return -1;
    table.push_back(a);
    return int32_t(table.size() - 1);
}

AudioAsset* LiveQueue(int32_t id)
{
    // The range is checked first because GetAsset accepts ids of every table: 100002 would find a
    // buffer sound and 300002 an entry of g_streams.
    if (id < 200000 || id >= 300000) return nullptr;
    AudioAsset* a = GetAsset(id);
    return a && a->queue ? a : nullptr;
}

// The first instance of the queue that is not stopping (active or not).
AudioNoise* QueueInstance(int32_t id)
{
    // Inactive instances must match too: a queue that has been filled but not yet played has a
    // configured voice with pieces on it, and its active flag is still false.
    for (AudioNoise* n : g_noises)
        if (n->assetId == id && !n->stopping) return n;
    return nullptr;
}

// Frees the buffer sounds of the pieces the instance's source has finished
// and, for a queue that reports them, files their events.
void ProcessQueueBuffers(AudioNoise* n, int32_t freed)
{
    if (!n) return;
    AudioAsset* a = GetAsset(n->assetId);
    const bool report = a && a->queue && a->queueEvents;
    std::deque<uint32_t> finished;
    if (ALCcontext_struct* c = qbalcGetCurrentContext()) {
        QBALLock lock(c->mutex);
        auto it = c->processedBuffers.find(n->Source());
        if (it != c->processedBuffers.end()) {
            // The list is swapped out under the lock and worked through after it is released, so
            // the mixing thread waits only for the swap and not for the frees below.
            finished.swap(it->second);
            c->processedBuffers.erase(it);
        }
    }
    for (uint32_t buffer : finished) {
        int32_t handle = -1;
        // The device buffer name is the only link from the source back to the piece. If nothing
        // matches, the event is still filed, with handle -1.
        for (size_t i = 0; i < g_bufferSounds.size(); ++i) {
            AudioAsset* b = g_bufferSounds[i];
            if (b && b->deviceBuffer > 0 && uint32_t(b->deviceBuffer) == buffer) {
                QBAL_BufferSoundFree(100000 + int32_t(i), &handle);
                break;
            }
        }
        if (report) g_queueEvents.push_back({n->assetId, handle, freed});
    }
}

} // namespace

AudioResult QBAL_BufferSoundCreate(const uint8_t* data, int32_t bufferHandle, int32_t formatCode, int32_t rate,
                                   int32_t offset, int32_t length, int32_t channelCode, int32_t* outId)
{
    if (!data || !outId) return NullPointer();
    // The size of data is unknown here, so the caller must see to it that offset + length stays
    // inside it.
    if (offset < 0 || length <= 0) return QBAL_SetLastError(AUDIO_OUT_OF_RANGE, "Failed to buffer the given data\n");
    AudioAsset* a = new AudioAsset(1.0f);
    const int32_t slot = TakeSlot(g_bufferSounds, a);
    if (slot < 0) {
        delete a;
        return QBAL_SetLastError(AUDIO_FAILED, "Too many buffer sounds\n");
    }
    const int32_t id = 100000 + slot;
    // Undoes a half-made sound: the slot is emptied so that GetAsset no longer finds it, and
    // DestroyAsset also deletes the device buffer once it has been recorded in the asset.
    auto fail = [&](const char* text) {
        g_bufferSounds[size_t(slot)] = nullptr;
        DestroyAsset(a);
        return QBAL_SetLastError(AUDIO_FAILED, "%s", text);
    };
    uint32_t buffer = 0;
    qbalGenBuffers(1, &buffer);
    if (CHECK_AL("Generating buffer", "QBAL_BufferSoundCreate") != 0 || buffer == 0)
        return fail("Failed to generate an audio buffer for a buffer sound\n");
    a->deviceBuffer = int32_t(buffer);
    // The device buffer reads its own copy: the script's buffer may be
    // resized or deleted while the sound plays.
    uint8_t* copy = static_cast<uint8_t*>(QBAL_Alloc(uint64_t(length)));
    if (!copy) return fail("Failed to buffer the given data\n");
    memcpy(copy, data + offset, size_t(length));
    qbalBufferData(buffer, DeviceFormat(formatCode, channelCode), copy, length, rate);
    if (CHECK_AL("Buffering data", "QBAL_BufferSoundCreate") != 0) {
        // The device buffer has not taken over the copy at this point, so it is freed by hand.
        // After qbalBufferOwnData below it must not be freed here any more.
        QBAL_Free(copy);
        return fail("Failed to buffer the given data\n");
    }
    qbalBufferOwnData(buffer);
    const int32_t channels = channelCode == 1 ? 2 : 1;
    // 176400 bytes of 16-bit stereo are 176400 / (2 * 2) = 44100 frames, which last 1.0 second at
    // a rate of 44100. A cut-off last frame is dropped by the integer division.
    const int64_t frames = int64_t(length) / (int64_t(formatCode == 1 ? 1 : 2) * channels);
    a->duration = rate > 0 ? double(frames) / double(rate) : 0.0;
    a->bufferHandle = bufferHandle;
    a->name = "buffer sound: " + std::to_string(id);
    *outId = id;
    return AUDIO_OK;
}

AudioResult QBAL_BufferSoundFree(int32_t id, int32_t* outBufferHandle)
{
    if (!outBufferHandle) return NullPointer();
    if (id < 100000 || id >= 200000) return NoBufferSound();
    AudioAsset* a = GetAsset(id);
    if (!a) return NoBufferSound();
    // Every voice playing the sound is halted before its device buffer is deleted in DestroyAsset.
    for (AudioNoise* n : g_noises)
        if (n->active && n->assetId == id) StopNoise(n, true);
    *outBufferHandle = a->bufferHandle;
    g_bufferSounds[size_t(id - 100000)] = nullptr;
    DestroyAsset(a);
    return AUDIO_OK;
}

AudioResult QBAL_QueueCreate(int32_t formatCode, int32_t rate, int32_t channelCode, uint8_t events, int32_t* outId)
{
    if (!outId) return NullPointer();
    AudioAsset* a = new AudioAsset(1.0f);
    const int32_t slot = TakeSlot(g_queues, a);
    if (slot < 0) {
        delete a;
        return QBAL_SetLastError(AUDIO_FAILED, "Too many audio queues\n");
    }
    const int32_t id = 200000 + slot;
    // The queue itself has no PCM; its pieces carry it. The format fields below are kept because
    // each later piece is buffered with them.
    a->deviceBuffer = -1;
    a->queue = true;
    a->sampleRate = rate;
    a->formatCode = formatCode;
    a->channelCode = channelCode;
    a->queueEvents = events != 0;
    a->name = "audio queue: " + std::to_string(id);
    QBAL_Log(QBAL_LOG_DETAIL, "create queue %d\n", id);
    *outId = id;
    return AUDIO_OK;
}

AudioResult QBAL_QueueBuffer(int32_t queueId, const uint8_t* data, int32_t bufferHandle, int32_t offset,
                             int32_t length, int32_t* outInstance)
{
    if (!data || !outInstance) return NullPointer();
    AudioAsset* q = LiveQueue(queueId);
    if (!q) return NoQueue();
    int32_t piece = -1;
    if (QBAL_BufferSoundCreate(data, bufferHandle, q->formatCode, q->sampleRate, offset, length, q->channelCode,
                               &piece) != AUDIO_OK)
        return QBAL_SetLastError(AUDIO_FAILED, "Failed to create a buffer sound from a given buffer\n");
    AudioNoise* n = q->queueInstance;
    // The remembered voice is reused while it still belongs to this queue and is not fading out.
    // Otherwise a voice is reserved with priority 10, which can take one from a sound of lower
    // priority.
    if (!n || n->stopping || n->assetId != queueId) {
        n = SourceToPlay(queueId, 10.0f);
        if (!n) {
            int32_t unused = -1;
            // The piece never reached a source, so no processed buffer would ever bring it back;
            // it is freed here.
            QBAL_BufferSoundFree(piece, &unused);
            return QBAL_SetLastError(AUDIO_FAILED, "Failed to reserve a voice for an audio queue\n");
        }
        ConfigurePlain(n, queueId, 10.0f, false);
        q->queueInstance = n;
    }
    const uint32_t buffer = uint32_t(GetAsset(piece)->deviceBuffer);
    // A source that ran dry has lost its streaming type: without it, a halt
    // would not count the new pieces finished and they never came back.
    qbalSourcei(n->Source(), AL_SOURCE_TYPE, AL_STREAMING);
    CHECK_AL("Setting source type", "QBAL_QueueBuffer");
    qbalSourceQueueBuffers(n->Source(), 1, &buffer);
    CHECK_AL("Queueing source buffer", "QBAL_QueueBuffer");
    // With looping on, OpenAL counts no queued buffer as processed, and the pieces would not
    // return.
    qbalSourcei(n->Source(), AL_LOOPING, 0);
    CHECK_AL("Setting source loop state", "QBAL_QueueBuffer");
    *outInstance = int32_t(n->id);
    return AUDIO_OK;
}

AudioResult QBAL_QueueGetNumBuffers(int32_t queueId, int32_t* out)
{
    if (!out) return NullPointer();
    AudioAsset* q = LiveQueue(queueId);
    if (!q) return NoQueue();
    *out = 0;
    if (AudioNoise* n = q->queueInstance) {
        // Pieces already played but not yet taken off the source are counted as well. A queue
        // without a voice reports 0.
        qbalGetSourcei(n->Source(), AL_BUFFERS_QUEUED, out);
        CHECK_AL("Getting source buffers queued", "QBAL_QueueGetNumBuffers");
    }
    return AUDIO_OK;
}

AudioResult QBAL_QueueFree(int32_t queueId)
{
    AudioAsset* q = LiveQueue(queueId);
    if (!q) return NoQueue();
    if (AudioNoise* n = q->queueInstance) {
        // Played and halted at once: every queued piece counts as finished.
        qbalSourcePlay(n->Source());
        CHECK_AL("Playing source", "QBAL_QueueFree");
        qbalSourceHalt(n->Source());
        CHECK_AL("Stopping source", "QBAL_QueueFree");
        // Must come before the queue leaves its table, since the events are filed only if GetAsset
        // still finds the queue and its event flag.
        ProcessQueueBuffers(n, 1);
        StopNoise(n, true);
    }
    g_queues[size_t(queueId - 200000)] = nullptr;
    DestroyAsset(q);
    return AUDIO_OK;
}

AudioResult QBAL_QueueGetNumEvents(int32_t* out)
{
    if (!out) return NullPointer();
    *out = int32_t(g_queueEvents.size());
    return AUDIO_OK;
}

AudioResult QBAL_QueueGetEvents(AudioQueueEvent* out)
{
    if (!out) return NullPointer();
    // out needs room for as many events as QBAL_QueueGetNumEvents has just reported.
    for (const AudioQueueEvent& e : g_queueEvents) *out++ = e;
    g_queueEvents.clear();
    return AUDIO_OK;
}

void Queues_OnTick()
{
    for (size_t i = 0; i < g_queues.size(); ++i)
        if (g_queues[i]) ProcessQueueBuffers(QueueInstance(200000 + int32_t(i)), 0);
}

void Queues_OnQuit() { g_queueEvents.clear(); }
