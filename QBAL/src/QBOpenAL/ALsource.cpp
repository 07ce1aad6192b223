// Sources: generation, the state machine, parameters, buffer queues, the
// hand-over of decoded stream data and synchronised starts; the listener.
#include "QBAL/src/QBOpenAL/QBOpenAL.h"

#include <algorithm>
#include <cmath>

namespace {

ALCcontext_struct* Current() { return qbalcGetCurrentContext(); }

// NaN fails these comparisons, so it is refused like a value out of range.
bool InRange(float v, float lo, float hi) { return v >= lo && v <= hi; }
bool NonNegative(float v) { return v >= 0; }

// A negative frequency marks value as a frame number instead of seconds; qbalSourcef uses that for
// AL_SAMPLE_OFFSET. 1.5 s at 44100 Hz gives 66150, cut to frameCount when the buffer is shorter.
uint32_t FrameOf(double frequency, double value, uint32_t frameCount)
{
    double f = std::trunc(value);
    if (frequency >= 0) f = std::trunc(frequency * value);
    if (!(f > 0)) return 0;
    return f >= double(frameCount) ? frameCount : static_cast<uint32_t>(f);
}

// False when the buffer already sits in a queue (this source's or another's).
bool AppendToQueue(ALsource* s, ALbuffer* b)
{
    // A buffer has one pair of queue links, so it can sit in one queue at a time.
    if (b->queuedOn) return false;
    b->queuedOn = s;
    b->queueNext = nullptr;
    b->queuePrev = s->queueTail;
    if (s->queueTail) s->queueTail->queueNext = b;
    else s->queueHead = b;
    s->queueTail = b;
    ++s->buffersQueued;
    // The first buffer to arrive becomes the one to play; later ones leave the cursor alone.
    if (!s->current) s->current = s->queueHead;
    return true;
}

void Play(ALCcontext_struct* c, ALsource* s)
{
    switch (s->state) {
    case AL_INITIAL:
    case AL_STOPPED:
        // A fresh start only waits. heldState records what the source will become once
        // BufferNewData finds it has a buffer, so a start without data does not run into an empty
        // queue.
        s->state = AL_PENDING;
        s->heldState = AL_PLAYING;
        break;
    case AL_PAUSED:
        // A paused source does not wait for a feeding step and rejoins the playing set at once.
        s->state = AL_PLAYING;
        c->EnterPlaying(s);
        break;
    case AL_PENDING:
        s->heldState = AL_PLAYING;
        break;
    default:
        // A source already playing or fading out keeps its start time and its gain ramp.
        return;
    }
    s->listenerMask = c->playListenerMask;
    s->startTime = QBAL_TickTime();
    // Makes the next mix take the gains directly instead of ramping from old ones.
    s->restart = 1;
    s->mixedFrames = 0;
}

void Pause(ALCcontext_struct* c, ALsource* s)
{
    // A fade-out runs to its end: out of the playing set it would never
    // reach gain 0, never stop and never be reported as ended.
    if (s->state == AL_STOPPING) return;
    c->LeavePlaying(s);
    if (s->state == AL_PLAYING) s->state = AL_PAUSED;
    else if (s->state == AL_PENDING) s->heldState = AL_PAUSED;
}

// Returns 0 when a fade has begun, 1 when the source stopped at once, and the caller's own value
// when there was nothing to do. The fade spans several steps: the target gain becomes 0 here,
// MixSources ramps down to it, and AdvanceSources then calls StopSource.
int32_t StopFade(ALCcontext_struct* c, ALsource* s, int32_t old)
{
    // With an applied gain of 0 there is nothing to fade, so such a source is stopped directly
    // below.
    if (s->state == AL_PLAYING && s->appliedGain != 0) {
        s->state = AL_STOPPING;
        s->targetGain = 0;
        return 0;
    }
    if (s->state == AL_PLAYING || s->state == AL_PAUSED || s->state == AL_PENDING) {
        StopSource(c, s);
        return 1;
    }
    return old;
}

// Unlike StopFade it ends the source immediately, even in the middle of a fade.
void Halt(ALCcontext_struct* c, ALsource* s)
{
    c->LeavePlaying(s);
    if (s->state == AL_PLAYING || s->state == AL_PAUSED || s->state == AL_PENDING || s->state == AL_STOPPING)
        StopSource(c, s);
}

// Clears both sides of the link, the leader's member list and the source's own pointer.
void LeaveLeader(ALsource* s)
{
    if (s->syncLeader) {
        s->syncLeader->RemoveSyncMember(s);
        s->syncLeader = nullptr;
    }
}

} // namespace

// ---- internal steps ----------------------------------------------------------

void ALsource::Hold(ALCcontext_struct* c)
{
    // A source already pending is left alone; otherwise heldState would become AL_PENDING and the
    // state to return to would be lost.
    if (state != AL_PLAYING && state != AL_PAUSED) return;
    if (state == AL_PLAYING) c->LeavePlaying(this);
    heldState = state;
    state = AL_PENDING;
}

void ALsource::ReleaseHold(ALCcontext_struct* c)
{
    // Does nothing unless the source is pending, so StartSyncWhenReady may call it at every
    // feeding step.
    if (state != AL_PENDING) return;
    state = heldState;
    heldState = 0;
    // A fading-out source (rewound while it faded) is mixed like a playing
    // one, or its fade would never end.
    if (state == AL_PLAYING || state == AL_STOPPING) c->EnterPlaying(this);
}

// Takes as many buffers from the front of the queue as buffersProcessed says and counts it down to
// 0. Callers raise the counter first: by one for a buffer played out, or to buffersQueued to empty
// the queue.
void ALsource::RemoveProcessedBuffers(ALCcontext_struct* c)
{
    while (buffersProcessed > 0) {
        ALbuffer* head = queueHead;
        // A count larger than the queue is dropped, so it cannot swallow buffers queued later.
        if (!head) {
            buffersProcessed = 0;
            break;
        }
        // The successor is read before the links of head are cleared below.
        queueHead = head->queueNext;
        if (queueHead) queueHead->queuePrev = nullptr;
        else queueTail = nullptr;
        if (current == head) current = nullptr;
        head->queueNext = head->queuePrev = nullptr;
        head->queuedOn = nullptr;
        --buffersQueued;
        --buffersProcessed;
        // Hands the buffer back to the stream that supplied it.
        if (streamQueue) streamQueue->ReturnPlayed(head->id);
        if (bufferNotify) c->processedBuffers[id].push_back(head->id);
    }
}

float ALsource::GetSecOffset() const
{
    if (!current || state == AL_INITIAL || state == AL_STOPPED || state == AL_STOPPING) return 0;
    if (current->frequency == 0) return 0;
    // A streamed buffer holds only a piece of the stream, so its segments translate the cursor
    // into stream time. With a segment at buffer frame 1000 and stream frame 88200, position 1500
    // is stream frame 88700, about 2.01 s at 44100 Hz.
    if (type != AL_STATIC && current->segments && !current->segments->empty()) {
        const PcmSegment* seg = &current->segments->front();
        // Picks the last segment that starts at or before the cursor, which relies on the list
        // being in ascending order of bufferFrame.
        for (const PcmSegment& s : *current->segments)
            if (s.bufferFrame <= int64_t(pos)) seg = &s;
        return float(double(seg->streamFrame + int64_t(pos) - seg->bufferFrame) / current->frequency);
    }
    return float(double(pos) / current->frequency);
}

void ALsource::ReleaseStream()
{
    // Sets the flag and then forgets the pointer; the queue itself is not freed here.
    if (streamQueue) streamQueue->SetFlags(4);
    streamQueue = nullptr;
}

void ALsource::RemoveSyncMember(ALsource* member)
{
    syncMembers.erase(std::remove(syncMembers.begin(), syncMembers.end(), member), syncMembers.end());
}

// The common end of the stopping paths. It leaves the source detached from its data, bus and sync
// group, and records its id for the next AdvanceSources to report. Callers hold the context mutex.
void StopSource(ALCcontext_struct* c, ALsource* s)
{
    if (s->type == AL_STREAMING) {
        // Counts every queued buffer as processed so that all of them leave the queue. This has to
        // precede ReleaseStream, because RemoveProcessedBuffers returns buffers through
        // streamQueue.
        s->buffersProcessed = s->buffersQueued;
        s->RemoveProcessedBuffers(c);
        s->ReleaseStream();
    } else {
        s->current = nullptr;
    }
    s->state = AL_STOPPED;
    s->heldState = 0;
    s->pos = 0;
    s->frac = 0;
    // Reset only now, as the choice of branch above depends on it.
    s->type = AL_UNDETERMINED;
    s->bus = nullptr;
    LeaveLeader(s);
    // Members of a stopped leader become independent, and BufferNewData then releases each of them
    // on its own.
    for (ALsource* m : s->syncMembers) m->syncLeader = nullptr;
    s->syncMembers.clear();
    c->LeavePlaying(s);
    c->endedSources.push_back(s->id);
}

// Starts a group all together or not at all: if a leader and two members are waiting and one of
// them has no buffer, all three stay held. A member that runs dry while playing likewise holds the
// others until it has data again.
void StartSyncWhenReady(ALCcontext_struct* c, ALsource* leader)
{
    bool ready = leader->current != nullptr;
    for (ALsource* m : leader->syncMembers) ready = ready && m->current != nullptr;
    if (ready) {
        leader->ReleaseHold(c);
        for (ALsource* m : leader->syncMembers) m->ReleaseHold(c);
    } else {
        leader->Hold(c);
        for (ALsource* m : leader->syncMembers) m->Hold(c);
    }
}

// Moves the decoded blocks into the source's buffer queue and then decides whether a waiting
// source can go on. MixSources calls it for each source that is neither initial nor stopped,
// before mixing.
void BufferNewData(ALCcontext_struct* c, ALsource* source)
{
    const uint32_t id = source->id;
    while (BufferQueue* queue = source->streamQueue) {
        PcmBlock* block = queue->TakeFilled();
        if (!block) break;
        // The upload comes before the queueing, since AppendToQueue may make this buffer current
        // and expose it to the mixer.
        block->UploadToBuffer();
        Audio_CheckALError("Buffering data", "ALsource", "BufferNewData", __LINE__);
        {
            // MixSources already holds this mutex when it calls here, so the mutex must allow the
            // same thread to lock it again.
            QBALLock lock(c->mutex);
            ALsource* s = c->FindSource(id);
            ALbuffer* b = FindBuffer(c, block->BufferId());
            if (!b) qbalSetError(c, AL_INVALID_NAME);
            else if (s && !AppendToQueue(s, b)) qbalSetError(c, AL_INVALID_OPERATION);
        }
        Audio_CheckALError("Queueing buffer", "ALsource", "BufferNewData", __LINE__);
    }
    // Group members never reach the single-source release below; it would let one of them start
    // ahead of the rest.
    if (source->syncLeader) {
        StartSyncWhenReady(c, source->syncLeader);
    } else if (!source->syncMembers.empty()) {
        StartSyncWhenReady(c, source);
    } else if (source->state == AL_PENDING) {
        if (!source->current) {
            // Waiting with no buffer and one of these flags set ends the source; without them it
            // stays pending and is looked at again at the next feeding step.
            if (source->streamQueue && (source->streamQueue->GetFlags() & 3)) StopSource(c, source);
        } else {
            source->ReleaseHold(c);
        }
    }
}

// ---- API -------------------------------------------------------------------------

void qbalGenSources(int32_t count, uint32_t* ids)
{
    ALCcontext_struct* c = Current();
    if (!c || !ids) return;
    QBALLock lock(c->mutex);
    for (int32_t i = 0; i < count; ++i) {
        ALsource* s;
        // Records are reused together with their ids, the most recently freed first, so an id can
        // come back after a deletion.
        if (!c->freeSources.empty()) {
            s = c->freeSources.back();
            c->freeSources.pop_back();
        } else {
            s = new ALsource();
            s->id = c->nextSourceId++;
        }
        c->sources.push_back(s);
        ids[i] = s->id;
    }
}

void qbalDeleteSources(int32_t count, const uint32_t* ids)
{
    ALCcontext_struct* c = Current();
    if (!c || !ids) return;
    QBALLock lock(c->mutex);
    for (int32_t i = 0; i < count; ++i) {
        auto it = std::find_if(c->sources.begin(), c->sources.end(), [&](ALsource* s) { return s->id == ids[i]; });
        if (it == c->sources.end()) continue;
        ALsource* s = *it;
        c->LeavePlaying(s);
        c->sources.erase(it);
        // The record is kept for qbalGenSources rather than deleted.
        c->freeSources.push_back(s);
    }
}

// Declares c, lock and s in the calling function, so the mutex is held until that function
// returns. It fits only functions returning void, and s is null for an unknown id, which each user
// has to test.
#define WITH_SOURCE(id)                        \
    ALCcontext_struct* c = Current();          \
    if (!c) return;                            \
    QBALLock lock(c->mutex);                   \
    ALsource* s = c->FindSource(id)

void qbalSourcePlay(uint32_t id)
{
    WITH_SOURCE(id);
    if (s) Play(c, s);
}
void qbalSourcePlayv(int32_t count, const uint32_t* ids)
{
    ALCcontext_struct* c = Current();
    if (!c || !ids) return;
    // One lock covers the whole list, so the mixer cannot run a block in which only part of it has
    // started.
    QBALLock lock(c->mutex);
    for (int32_t i = 0; i < count; ++i)
        if (ALsource* s = c->FindSource(ids[i])) Play(c, s);
}
void qbalSourcePause(uint32_t id)
{
    WITH_SOURCE(id);
    if (s) Pause(c, s);
}
void qbalSourcePausev(int32_t count, const uint32_t* ids)
{
    ALCcontext_struct* c = Current();
    if (!c || !ids) return;
    QBALLock lock(c->mutex);
    for (int32_t i = 0; i < count; ++i)
        if (ALsource* s = c->FindSource(ids[i])) Pause(c, s);
}
// The result is read as well as written: it keeps the caller's value when the source was already
// idle or fading, or when the id is unknown.
void qbalSourceStop(uint32_t id, int32_t* result)
{
    WITH_SOURCE(id);
    if (!s) return;
    int32_t r = StopFade(c, s, result ? *result : 0);
    if (result) *result = r;
}
void qbalSourceStopv(int32_t count, const uint32_t* ids, int32_t* results)
{
    ALCcontext_struct* c = Current();
    if (!c || !ids) return;
    QBALLock lock(c->mutex);
    for (int32_t i = 0; i < count; ++i)
        if (ALsource* s = c->FindSource(ids[i])) {
            int32_t r = StopFade(c, s, results ? results[i] : 0);
            if (results) results[i] = r;
        }
}
void qbalSourceHalt(uint32_t id)
{
    WITH_SOURCE(id);
    if (s) Halt(c, s);
}
void qbalSourceHaltv(int32_t count, const uint32_t* ids)
{
    ALCcontext_struct* c = Current();
    if (!c || !ids) return;
    QBALLock lock(c->mutex);
    for (int32_t i = 0; i < count; ++i)
        if (ALsource* s = c->FindSource(ids[i])) Halt(c, s);
}

void qbalSourceRewind(uint32_t id)
{
    WITH_SOURCE(id);
    if (!s) return qbalSetError(c, AL_INVALID_NAME);
    if (s->streamQueue) s->streamQueue->Rewind();
    // Drops everything queued, so a stream continues with newly delivered data. A source with a
    // directly set buffer has nothing queued and keeps its current buffer.
    s->buffersProcessed = s->buffersQueued;
    s->RemoveProcessedBuffers(c);
    s->pos = 0;
    s->frac = 0;
    // An already pending source keeps its heldState. Any other state is saved as it is, including
    // a fade-out, and BufferNewData brings it back once a buffer is there.
    if (s->state != AL_PENDING) {
        c->LeavePlaying(s);
        s->heldState = s->state;
        s->state = AL_PENDING;
    }
}

void qbalSourcef(uint32_t id, int32_t code, float v)
{
    WITH_SOURCE(id);
    if (!s) return;
    auto bad = [&] { qbalSetError(c, AL_INVALID_VALUE); };
    switch (code) {
    case AL_CONE_INNER_ANGLE: InRange(v, 0, 360) ? void(s->coneInner = v) : bad(); break;
    case AL_CONE_OUTER_ANGLE: InRange(v, 0, 360) ? void(s->coneOuter = v) : bad(); break;
    case AL_PITCH: NonNegative(v) ? void(s->pitch = v) : bad(); break;
    // Sets only the target, which MixSources approaches over the next block. While a source fades
    // out the value is ignored, as a new target would keep the fade from reaching 0.
    case AL_GAIN:
        if (!NonNegative(v)) bad();
        else if (s->state != AL_STOPPING) s->targetGain = v;
        break;
    case AL_MIN_GAIN: InRange(v, 0, 1) ? void(s->minGain = v) : bad(); break;
    case AL_MAX_GAIN: InRange(v, 0, 1) ? void(s->maxGain = v) : bad(); break;
    case AL_REFERENCE_DISTANCE: NonNegative(v) ? void(s->refDistance = v) : bad(); break;
    case AL_ROLLOFF_FACTOR: NonNegative(v) ? void(s->rolloff = v) : bad(); break;
    case AL_CONE_OUTER_GAIN: InRange(v, 0, 1) ? void(s->coneOuterGain = v) : bad(); break;
    case AL_MAX_DISTANCE: NonNegative(v) ? void(s->maxDistance = v) : bad(); break;
    case AL_DOPPLER_FACTOR: InRange(v, 0, 1) ? void(s->dopplerFactor = v) : bad(); break;
    case AL_SEC_OFFSET:
    case AL_SAMPLE_OFFSET:
    case AL_BYTE_OFFSET:
        if (!NonNegative(v)) return bad();
        // A byte offset is checked for its range but otherwise has no effect.
        if (code == AL_BYTE_OFFSET || !s->current) return;
        // The offset counts within the current buffer, not within a whole stream; -1.0 tells
        // FrameOf that v already is a frame number.
        s->pos = FrameOf(code == AL_SEC_OFFSET ? double(s->current->frequency) : -1.0, v, s->current->frameCount);
        break;
    default: qbalSetError(c, AL_INVALID_ENUM);
    }
}

void qbalSourcei(uint32_t id, int32_t code, int32_t v)
{
    WITH_SOURCE(id);
    if (!s) return;
    auto bad = [&] { qbalSetError(c, AL_INVALID_VALUE); };
    switch (code) {
    case AL_SOURCE_RELATIVE: (v == 0 || v == 1) ? void(s->relative = uint8_t(v)) : bad(); break;
    case AL_LOOPING: (v == 0 || v == 1) ? void(s->looping = uint8_t(v)) : bad(); break;
    case AL_BUFFER_NOTIFY: (v == 0 || v == 1) ? void(s->bufferNotify = uint8_t(v)) : bad(); break;
    case AL_BUFFER: {
        // The buffer can be exchanged only while the source is idle, because the mixer and the
        // cursor depend on it.
        if (s->state != AL_INITIAL && s->state != AL_STOPPED) return bad();
        // 0 detaches the buffer, and an id that is not found has the same effect.
        ALbuffer* b = v ? FindBuffer(c, uint32_t(v)) : nullptr;
        s->current = b;
        s->pos = 0;
        if (!b) s->buffersProcessed = 0;
        break;
    }
    case AL_SOURCE_TYPE:
        (v == AL_STATIC || v == AL_STREAMING || v == AL_UNDETERMINED) ? void(s->type = v) : bad();
        break;
    case AL_SYNC_LEADER: {
        ALsource* leader = c->FindSource(uint32_t(v));
        // Tested before LeaveLeader, so a wrong id leaves the existing group untouched.
        if (!leader) return bad();
        LeaveLeader(s);
        // Naming the source as its own leader just takes it out of its group.
        if (leader != s) {
            s->syncLeader = leader;
            if (std::find(leader->syncMembers.begin(), leader->syncMembers.end(), s) == leader->syncMembers.end())
                leader->syncMembers.push_back(s);
        }
        break;
    }
    case AL_DISTANCE_MODEL: s->distanceModel = v; break;
    case AL_DIRECT: s->direct = v != 0; break;
    default: qbalSetError(c, AL_INVALID_ENUM);
    }
}

void qbalSource3f(uint32_t id, int32_t code, float x, float y, float z)
{
    WITH_SOURCE(id);
    if (!s) return;
    float* dst = code == AL_POSITION ? s->position : code == AL_DIRECTION ? s->direction
               : code == AL_VELOCITY ? s->velocity : nullptr;
    if (!dst) return qbalSetError(c, AL_INVALID_ENUM);
    dst[0] = x;
    dst[1] = y;
    dst[2] = z;
}

void qbalSourced(uint32_t id, int32_t code, double seconds)
{
    WITH_SOURCE(id);
    if (!s) return;
    if (code != AL_LOOP_START && code != AL_LOOP_END) return qbalSetError(c, AL_INVALID_ENUM);
    if (!s->current) return;
    // Loop points are stored in the buffer, so each source that plays this buffer gets them.
    if (code == AL_LOOP_START) s->current->SetLoopStart(seconds);
    else s->current->SetLoopEnd(seconds);
}

// Stores the pointer as given and takes no ownership. The cast cannot check its type, so the
// reference must match the code.
void qbalSourcep(uint32_t id, int32_t code, void* reference)
{
    WITH_SOURCE(id);
    if (!s) return qbalSetError(c, AL_INVALID_NAME);
    if (code == AL_OUTPUT_BUS) s->bus = static_cast<MixBus*>(reference);
    else if (code == AL_STREAM_QUEUE) s->streamQueue = static_cast<BufferQueue*>(reference);
    else qbalSetError(c, AL_INVALID_ENUM);
}

void qbalSourceListenerMask(uint32_t id, uint32_t mask)
{
    WITH_SOURCE(id);
    if (s) s->listenerMask = mask;
}

void qbalGetSourcef(uint32_t id, int32_t code, float* out)
{
    WITH_SOURCE(id);
    if (!out) return qbalSetError(c, AL_INVALID_VALUE);
    if (!s) return qbalSetError(c, AL_INVALID_NAME);
    switch (code) {
    case AL_CONE_INNER_ANGLE: *out = s->coneInner; break;
    case AL_CONE_OUTER_ANGLE: *out = s->coneOuter; break;
    case AL_PITCH: *out = s->pitch; break;
    // Reports the gain of the last mix, not the target: a value just set through qbalSourcef
    // appears here only after the next block.
    case AL_GAIN: *out = s->appliedGain; break;
    case AL_MIN_GAIN: *out = s->minGain; break;
    case AL_MAX_GAIN: *out = s->maxGain; break;
    case AL_REFERENCE_DISTANCE: *out = s->refDistance; break;
    case AL_ROLLOFF_FACTOR: *out = s->rolloff; break;
    case AL_CONE_OUTER_GAIN: *out = s->coneOuterGain; break;
    case AL_MAX_DISTANCE: *out = s->maxDistance; break;
    case AL_SEC_OFFSET: *out = s->GetSecOffset(); break;
    // Reads 0 while the source is pending, although its position may be kept internally.
    case AL_SAMPLE_OFFSET: *out = (s->state == AL_PLAYING || s->state == AL_PAUSED) ? float(s->pos) : 0.0f; break;
    case AL_BYTE_OFFSET: *out = 0; break;
    case AL_DOPPLER_FACTOR: *out = s->dopplerFactor; break;
    default: qbalSetError(c, AL_INVALID_ENUM);
    }
}

void qbalGetSourcei(uint32_t id, int32_t code, int32_t* out)
{
    WITH_SOURCE(id);
    if (!out) return qbalSetError(c, AL_INVALID_VALUE);
    if (!s) return qbalSetError(c, AL_INVALID_NAME);
    // Range checks come before the cast, which is undefined for NaN and for values int32_t cannot
    // hold: 1e10 becomes 2147483647 and NaN becomes 0.
    auto sat = [](float f) -> int32_t {
        if (!(f == f)) return 0;
        if (f >= 2147483647.0f) return 2147483647;
        if (f <= -2147483648.0f) return int32_t(-2147483647 - 1);
        return int32_t(f);
    };
    switch (code) {
    case AL_SOURCE_RELATIVE: *out = s->relative; break;
    case AL_CONE_INNER_ANGLE: *out = sat(s->coneInner); break;
    case AL_CONE_OUTER_ANGLE: *out = sat(s->coneOuter); break;
    case AL_LOOPING: *out = s->looping; break;
    // Tells only whether a buffer is set, not its id.
    case AL_BUFFER: *out = s->current ? 1 : 0; break;
    case AL_SOURCE_STATE: *out = s->state; break;
    case AL_BUFFERS_QUEUED: *out = s->buffersQueued; break;
    case AL_BUFFERS_PROCESSED: *out = s->buffersProcessed; break;
    case AL_HELD_STATE: *out = s->heldState; break;
    case AL_REFERENCE_DISTANCE: *out = sat(s->refDistance); break;
    case AL_ROLLOFF_FACTOR: *out = sat(s->rolloff); break;
    case AL_MAX_DISTANCE: *out = sat(s->maxDistance); break;
    case AL_SEC_OFFSET: *out = sat(s->GetSecOffset()); break;
    case AL_SAMPLE_OFFSET: *out = (s->state == AL_PLAYING || s->state == AL_PAUSED) ? int32_t(s->pos) : 0; break;
    case AL_BYTE_OFFSET: *out = 0; break;
    case AL_SOURCE_TYPE: *out = s->type; break;
    case AL_SYNC_LEADER: *out = s->syncLeader ? int32_t(s->syncLeader->id) : -1; break;
    case AL_BUFFER_NOTIFY: *out = s->bufferNotify; break;
    case AL_DOPPLER_FACTOR: *out = sat(s->dopplerFactor); break;
    case AL_DISTANCE_MODEL: *out = s->distanceModel; break;
    default: qbalSetError(c, AL_INVALID_ENUM);
    }
}

// Buffers are appended in array order. Unknown ids and buffers already in a queue are skipped
// without an error.
void qbalSourceQueueBuffers(uint32_t id, int32_t count, const uint32_t* buffers)
{
    WITH_SOURCE(id);
    if (!s || !buffers) return;
    for (int32_t i = 0; i < count; ++i)
        if (ALbuffer* b = FindBuffer(c, buffers[i])) AppendToQueue(s, b);
}

// Removes every reference that sources hold to the buffer, so that qbalDeleteBuffers can free it.
// The caller holds the context mutex.
void DetachBuffer(ALCcontext_struct* c, ALbuffer* b)
{
    // A source still playing the buffer has nothing left to play: it ends.
    for (ALsource* s : c->sources) {
        if (s->current != b) continue;
        if (s->state == AL_PLAYING || s->state == AL_PAUSED || s->state == AL_PENDING || s->state == AL_STOPPING)
            StopSource(c, s);
        // Still needed for idle sources, which are not stopped above but may point at the buffer.
        if (s->current == b) s->current = nullptr;
    }
    // Free-list records keep their settings and may still point at it.
    for (ALsource* s : c->freeSources)
        if (s->current == b) s->current = nullptr;
    // Read only after the loop: stopping a streaming source empties its queue and may already have
    // cleared this.
    ALsource* s = b->queuedOn;
    if (!s) return;
    int32_t index = 0;
    // The position in the queue tells whether the buffer belongs to the processed part at the
    // front.
    for (ALbuffer* q = s->queueHead; q && q != b; q = q->queueNext) ++index;
    if (b->queuePrev) b->queuePrev->queueNext = b->queueNext;
    else s->queueHead = b->queueNext;
    if (b->queueNext) b->queueNext->queuePrev = b->queuePrev;
    else s->queueTail = b->queuePrev;
    --s->buffersQueued;
    // Keeps the count in step with the queue: with 2 processed, removing index 1 leaves 1, while
    // removing index 3 leaves 2.
    if (index < s->buffersProcessed) --s->buffersProcessed;
    b->queueNext = b->queuePrev = nullptr;
    b->queuedOn = nullptr;
}

// ---- listener -----------------------------------------------------------------

void qbalListener3f(int32_t param, float x, float y, float z)
{
    ALCcontext_struct* c = Current();
    if (!c) return;
    QBALLock lock(c->mutex);
    float* dst = param == AL_POSITION ? c->listenerPosition : param == AL_VELOCITY ? c->listenerVelocity : nullptr;
    if (!dst) return qbalSetError(c, AL_INVALID_ENUM);
    dst[0] = x;
    dst[1] = y;
    dst[2] = z;
}

void qbalListenerf(int32_t param, float value)
{
    ALCcontext_struct* c = Current();
    if (!c) return;
    QBALLock lock(c->mutex);
    if (param != AL_GAIN) return qbalSetError(c, AL_INVALID_ENUM);
    // The negated comparison refuses NaN along with negative gains.
    if (!(value >= 0)) return qbalSetError(c, AL_INVALID_VALUE);
    c->listenerGain = value;
}

void qbalListenerfv(int32_t param, const float* v)
{
    ALCcontext_struct* c = Current();
    if (!c) return;
    QBALLock lock(c->mutex);
    if (!v) return qbalSetError(c, AL_INVALID_VALUE);
    switch (param) {
    case AL_POSITION:
    // Locks the context mutex a second time on this thread, which again relies on the mutex being
    // re-enterable.
    case AL_VELOCITY: qbalListener3f(param, v[0], v[1], v[2]); break;
    case AL_GAIN: qbalListenerf(param, v[0]); break;
    case AL_ORIENTATION:
        // Expects six floats, the forward vector first and then the up vector: 0, 0, -1, 0, 1, 0
        // gives forward (0, 0, -1) and up (0, 1, 0). The vectors are stored without being
        // normalised.
        for (int i = 0; i < 3; ++i) {
            c->listenerForward[i] = v[i];
            c->listenerUp[i] = v[3 + i];
        }
        break;
    default: qbalSetError(c, AL_INVALID_ENUM);
    }
}
