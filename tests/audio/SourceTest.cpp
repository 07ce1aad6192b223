/*
 * Drives audio sources, buffers, queues and the listener through their C calls on an offline
 * context, then checks the getters' answers and the fields of the records behind them. Calls act
 * at once, but releasing a pending source, finishing a fade or running out of data shows up after
 * a Render, so the number of frames rendered between two checks is part of each case. Errors are
 * read back with qbalGetError, which clears them as it answers. The spatial tests also call the
 * gain and distance functions directly and compare them with formulas worked out by hand.
 */
#include "tests/audio/AudioTestUtil.h"

#include <deque>
#include <limits>

using namespace audiotest;

namespace {

int32_t State(uint32_t s)
{
    // Starting from 0 gives a fixed answer if the getter reports an error and writes nothing.
    int32_t v = 0;
    qbalGetSourcei(s, AL_SOURCE_STATE, &v);
    return v;
}
// The state a pending source will take once it is released. The tests expect 0 for a source that
// is not pending.
int32_t Held(uint32_t s)
{
    int32_t v = 0;
    qbalGetSourcei(s, AL_HELD_STATE, &v);
    return v;
}

// A stream queue whose blocks the test fills.
class TestQueue : public BufferQueue {
public:
    // Hands blocks out in the order they were pushed, and null when none is waiting, which a
    // source takes as "no data yet" or, once the stream has finished, as its end. The queue does
    // not own the blocks; the test keeps them and their memory.
    PcmBlock* TakeFilled() override
    {
        if (filled.empty()) return nullptr;
        PcmBlock* b = filled.front();
        filled.pop_front();
        return b;
    }
    uint32_t GetFlags() override { return flags; }
    // Adds bits and never clears any, so a bit set by the source joins what the test wrote: flags
    // 1 followed by SetFlags(4) gives 5. The tests assign the field directly when they want to
    // replace it.
    void SetFlags(uint32_t f) override { flags |= f; }
    // Keeps the ids in the order they come back, so a test can tell which blocks were used up and
    // when.
    void ReturnPlayed(uint32_t id) override { returned.push_back(id); }
    void Rewind() override { ++rewinds; }
    std::deque<PcmBlock*> filled;
    std::vector<uint32_t> returned;
    uint32_t flags = 0;
    int rewinds = 0;
};

} // namespace

// The state machine, one row per transition.
TEST(AudioSources, TransitionTable)
{
    OfflineContext ctx;
    // 4800 frames at 48000 Hz last 0.1 s, or ten renders of 480, so the clip does not run out
    // during the steps below. The byte count is samples times 2 because the data is 16-bit mono.
    auto pcm = Sine(440, 0.5, 48000, 4800);
    uint32_t buf = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
    uint32_t s = MakeSource(buf);
    ALsource* src = ctx.context->FindSource(s);
    EXPECT_EQ(State(s), AL_INITIAL);

    qbalSourcePlay(s);
    // Play does not start the source itself. It waits as pending, outside the playing set, and the
    // held state records what the next render should turn it into.
    EXPECT_EQ(State(s), AL_PENDING);
    EXPECT_EQ(Held(s), AL_PLAYING);
    EXPECT_FALSE(src->inPlayingSet);
    // Pausing before the release changes the held state alone; the source stays pending, and a
    // second play flips it back.
    qbalSourcePause(s);
    EXPECT_EQ(Held(s), AL_PAUSED) << "pause of a pending source";
    qbalSourcePlay(s);
    EXPECT_EQ(Held(s), AL_PLAYING);

    ctx.Render(480); // the next block releases and mixes it
    EXPECT_EQ(State(s), AL_PLAYING);
    EXPECT_EQ(Held(s), 0);
    EXPECT_TRUE(src->inPlayingSet);
    int32_t pos = 0;
    qbalGetSourcei(s, AL_SAMPLE_OFFSET, &pos);
    EXPECT_EQ(pos, 480) << "mixed in its first block";

    qbalSourcePause(s);
    EXPECT_EQ(State(s), AL_PAUSED);
    EXPECT_FALSE(src->inPlayingSet);
    // Resuming from paused needs no render, unlike the first play: the source is back in the
    // playing set when the call returns.
    qbalSourcePlay(s);
    EXPECT_EQ(State(s), AL_PLAYING);
    EXPECT_TRUE(src->inPlayingSet);

    // A rewind sends the source back to pending at frame 0 and holds the state it was in, so the
    // render that follows plays it from the start.
    qbalSourceRewind(s);
    EXPECT_EQ(State(s), AL_PENDING);
    EXPECT_EQ(Held(s), AL_PLAYING);
    EXPECT_EQ(src->pos, 0u);
    ctx.Render(480);
    EXPECT_EQ(State(s), AL_PLAYING);

    int32_t result = -1;
    // The result tells how the stop went: 0 means a fade has begun, 1 means the source stopped at
    // once, and an untouched value means there was nothing to stop.
    qbalSourceStop(s, &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(State(s), AL_STOPPING);
    qbalSourcef(s, AL_GAIN, 1.0f);
    // The fade ends by reaching gain 0. If a gain set during it replaced the target, the source
    // would never get there and would stay in stopping.
    EXPECT_EQ(src->targetGain, 0.0f) << "gain is ignored while stopping";
    float g = -1;
    qbalGetSourcef(s, AL_GAIN, &g);
    EXPECT_EQ(g, 1.0f) << "the getter answers the applied gain";
    ctx.Render(480);
    EXPECT_EQ(State(s), AL_STOPPED) << "faded in one block, stopped by the advance after it";
    // An ended source passes through these two lists; both must be empty again once it has been
    // handed on.
    EXPECT_EQ(ctx.context->endedSources.size() + ctx.context->endedHandoff.size(), 0u) << "handed on";

    // Stop with a fade on a paused source stops at once with result 1.
    qbalSourcei(s, AL_BUFFER, int32_t(buf));
    qbalSourcePlay(s);
    ctx.Render(480);
    qbalSourcePause(s);
    result = -1;
    qbalSourceStop(s, &result);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(State(s), AL_STOPPED);
    // 9 is neither of the two results seen above, so finding it unchanged shows that the call
    // wrote nothing.
    result = 9;
    qbalSourceStop(s, &result);
    EXPECT_EQ(result, 9) << "a stopped source leaves the result";

    // A source heard by no listener of this device is never mixed: a fade
    // could not run, so its stop completes at the next advance.
    const uint32_t unheard = MakeSource(buf);
    // The mask is changed just around this one play call, so this source alone gets mask 2. It is
    // back to 1 before rendering, so the plays further down are heard again.
    qbalSetPlayListenerMask(2);
    qbalSourcePlay(unheard);
    qbalSetPlayListenerMask(1);
    ctx.Render(480);
    // It counts as playing although it is not mixed. Without this check the stop below might be
    // testing a source that was still pending.
    ASSERT_EQ(State(unheard), AL_PLAYING);
    qbalSourceStop(unheard, &result);
    EXPECT_EQ(State(unheard), AL_STOPPING);
    ctx.Render(480);
    EXPECT_EQ(State(unheard), AL_STOPPED);

    // Immediate stop from each live state.
    for (int from : {AL_PLAYING, AL_PAUSED, AL_PENDING}) {
        // Each round ends in a halt, which clears the type and the current buffer, so the buffer
        // has to be attached again before the next play.
        qbalSourcei(s, AL_BUFFER, int32_t(buf));
        qbalSourcePlay(s);
        // Pending is the state right after play, so that case must skip the render that would
        // release it.
        if (from != AL_PENDING) ctx.Render(480);
        if (from == AL_PAUSED) qbalSourcePause(s);
        ASSERT_EQ(State(s), from);
        qbalSourceHalt(s);
        EXPECT_EQ(State(s), AL_STOPPED) << std::hex << from;
        EXPECT_EQ(src->type, AL_UNDETERMINED);
        EXPECT_EQ(src->current, nullptr);
    }
}

// The transition table as data: from-state, event, to-state, held state and
// membership of the playing set.
TEST(AudioSources, TransitionRows)
{
    enum Event { Play, Pause, StopFade, Halt, Rewind };
    // held is 0 in each row that does not end in pending, and mixed is true just where the row
    // ends in playing or stopping. Rewind rows hold the state they came from, so a paused source
    // becomes pending and holds paused. The exception is one that was already pending, which keeps
    // the state it held.
    struct Row {
        int32_t from;
        Event event;
        int32_t to, held;
        bool mixed;
    } rows[] = {
        {AL_INITIAL, Play, AL_PENDING, AL_PLAYING, false},   {AL_STOPPED, Play, AL_PENDING, AL_PLAYING, false},
        {AL_PAUSED, Play, AL_PLAYING, 0, true},              {AL_PENDING, Play, AL_PENDING, AL_PLAYING, false},
        {AL_PLAYING, Pause, AL_PAUSED, 0, false},            {AL_PENDING, Pause, AL_PENDING, AL_PAUSED, false},
        {AL_PLAYING, StopFade, AL_STOPPING, 0, true},        {AL_PAUSED, StopFade, AL_STOPPED, 0, false},
        {AL_PENDING, StopFade, AL_STOPPED, 0, false},        {AL_PLAYING, Halt, AL_STOPPED, 0, false},
        {AL_PAUSED, Halt, AL_STOPPED, 0, false},             {AL_PENDING, Halt, AL_STOPPED, 0, false},
        {AL_STOPPING, Halt, AL_STOPPED, 0, false},           {AL_PLAYING, Rewind, AL_PENDING, AL_PLAYING, false},
        {AL_PAUSED, Rewind, AL_PENDING, AL_PAUSED, false},   {AL_STOPPED, Rewind, AL_PENDING, AL_STOPPED, false},
        {AL_INITIAL, Rewind, AL_PENDING, AL_INITIAL, false}, {AL_PENDING, Rewind, AL_PENDING, AL_PLAYING, false},
        {AL_STOPPING, Play, AL_STOPPING, 0, true},           {AL_INITIAL, StopFade, AL_INITIAL, 0, false},
        // A pause cannot hold a fade-out: out of the playing set it would
        // never reach gain 0 and never end.
        {AL_STOPPING, Pause, AL_STOPPING, 0, true},
        // Rewound while fading out: released into the fade, which ends it.
        {AL_STOPPING, Rewind, AL_PENDING, AL_STOPPING, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << r.from << " event " << r.event);
        // A new context for each row keeps sources, errors and fades of one row out of the next.
        OfflineContext ctx;
        auto pcm = Sine(440, 0.5, 48000, 4800);
        uint32_t buf = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
        uint32_t s = MakeSource(buf);
        // The from-state is reached through the same public calls: pending needs a play, playing
        // also needs a render, and paused, stopped and stopping each add one more call after that.
        if (r.from != AL_INITIAL) qbalSourcePlay(s);
        if (r.from != AL_INITIAL && r.from != AL_PENDING) ctx.Render(480);
        if (r.from == AL_PAUSED) qbalSourcePause(s);
        if (r.from == AL_STOPPED) {
            // The halt drops the buffer. It is attached again so that the row playing a stopped
            // source has something to play.
            qbalSourceHalt(s);
            qbalSourcei(s, AL_BUFFER, int32_t(buf));
        }
        if (r.from == AL_STOPPING) qbalSourceStop(s, nullptr);
        // If the setup missed the from-state, the checks below would test another transition, so
        // the test ends here.
        ASSERT_EQ(State(s), r.from);
        int32_t result = 0;
        switch (r.event) {
        case Play: qbalSourcePlay(s); break;
        case Pause: qbalSourcePause(s); break;
        case StopFade: qbalSourceStop(s, &result); break;
        case Halt: qbalSourceHalt(s); break;
        case Rewind: qbalSourceRewind(s); break;
        }
        EXPECT_EQ(State(s), r.to);
        EXPECT_EQ(Held(s), r.held);
        EXPECT_EQ(ctx.context->FindSource(s)->inPlayingSet, r.mixed);
        // Covers sources that are fading now and the one rewound in mid-fade, which must first be
        // released. 960 frames leave room for a release in one block and the end in the next.
        if (r.to == AL_STOPPING || r.held == AL_STOPPING) {
            ctx.Render(960);
            EXPECT_EQ(State(s), AL_STOPPED) << "the fade completes";
        }
    }
}

TEST(AudioSources, ParametersAndTheirErrors)
{
    OfflineContext ctx;
    uint32_t s = MakeSource(0);
    // As the cases show, 0xA003 stands for a refused value, 0xA002 for an unknown parameter and 0
    // for success. Values at or near the limits are included: pitch 0 is allowed while -0.1 and
    // NaN are not.
    struct { int32_t code; float value; uint32_t error; } fcases[] = {
        {AL_PITCH, 0.0f, 0}, {AL_PITCH, -0.1f, 0xA003}, {AL_PITCH, NAN, 0xA003},
        {AL_GAIN, -1.0f, 0xA003}, {AL_MIN_GAIN, 1.5f, 0xA003}, {AL_MAX_GAIN, 0.5f, 0},
        {AL_CONE_INNER_ANGLE, 361, 0xA003}, {AL_CONE_OUTER_ANGLE, 180, 0}, {AL_CONE_OUTER_GAIN, 0.25f, 0},
        {AL_REFERENCE_DISTANCE, -1, 0xA003}, {AL_MAX_DISTANCE, 500, 0}, {AL_ROLLOFF_FACTOR, 2, 0},
        {AL_DOPPLER_FACTOR, 1.5f, 0xA003}, {AL_SEC_OFFSET, -1, 0xA003}, {AL_BYTE_OFFSET, 5, 0},
        {0x4444, 1, 0xA002},
    };
    for (auto& c : fcases) {
        qbalSourcef(s, c.code, c.value);
        // Reading the error also clears it, so a failed case cannot leak into the next.
        EXPECT_EQ(qbalGetError(), c.error) << std::hex << c.code << " " << c.value;
    }
    float f = 0;
    // Pitch 0 was the last accepted value; the refused -0.1 and NaN must not have overwritten it.
    qbalGetSourcef(s, AL_PITCH, &f);
    EXPECT_EQ(f, 0.0f);
    qbalGetSourcef(s, AL_CONE_OUTER_ANGLE, &f);
    EXPECT_EQ(f, 180.0f);
    int32_t i = 0;
    // Set as a float and read as an integer: the getter converts the value instead of refusing the
    // parameter.
    qbalGetSourcei(s, AL_MAX_DISTANCE, &i);
    EXPECT_EQ(i, 500);
    qbalGetSourcei(s, AL_SYNC_LEADER, &i);
    // -1 means the source follows no leader.
    EXPECT_EQ(i, -1);

    struct { int32_t code, value; uint32_t error; } icases[] = {
        {AL_LOOPING, 2, 0xA003}, {AL_LOOPING, 1, 0}, {AL_SOURCE_RELATIVE, -1, 0xA003},
        {AL_SOURCE_TYPE, 0x1031, 0xA003}, {AL_SOURCE_TYPE, AL_STREAMING, 0}, {AL_SYNC_LEADER, 999, 0xA003},
        {AL_BUFFER_NOTIFY, 1, 0}, {AL_DISTANCE_MODEL, 12345, 0}, {AL_BUFFER, 77, 0}, {0x4444, 0, 0xA002},
    };
    for (auto& c : icases) {
        qbalSourcei(s, c.code, c.value);
        EXPECT_EQ(qbalGetError(), c.error) << std::hex << c.code << " " << c.value;
    }
    // The distance model is stored without a check of its value, so 12345 raises no error and
    // comes back as it was set.
    qbalGetSourcei(s, AL_DISTANCE_MODEL, &i);
    EXPECT_EQ(i, 12345);
    qbalGetSourcei(s, AL_BUFFER, &i);
    EXPECT_EQ(i, 0) << "an unknown buffer id leaves none";

    // A null destination is reported as a bad value and not written through.
    qbalGetSourcef(s, AL_PITCH, nullptr);
    EXPECT_EQ(qbalGetError(), 0xA003u);
    // The float getter, rewind and qbalSourcep report an unknown source as 0xA001, while
    // qbalSourcef below stays silent about one, even with a pitch that a known source would
    // refuse.
    qbalGetSourcef(999, AL_PITCH, &f);
    EXPECT_EQ(qbalGetError(), 0xA001u);
    qbalGetSourcei(s, 0x4444, &i);
    EXPECT_EQ(qbalGetError(), 0xA002u);
    qbalSourceRewind(999);
    EXPECT_EQ(qbalGetError(), 0xA001u);
    qbalSourcep(999, AL_OUTPUT_BUS, nullptr);
    EXPECT_EQ(qbalGetError(), 0xA001u);
    qbalSourcep(s, 0x4444, nullptr);
    EXPECT_EQ(qbalGetError(), 0xA002u);
    // The double setter refuses even a parameter that the float setter knows.
    qbalSourced(s, AL_PITCH, 1.0);
    EXPECT_EQ(qbalGetError(), 0xA002u);
    qbalSourcef(999, AL_PITCH, -5); // unknown sources are ignored
    EXPECT_EQ(qbalGetError(), 0u);

    // Buffer changes only while initial or stopped.
    auto pcm = Sine(440, 0.5, 48000, 4800);
    uint32_t buf = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
    // The table above left this source streaming, so it is made static again before it gets a
    // static buffer.
    qbalSourcei(s, AL_SOURCE_TYPE, AL_STATIC);
    qbalSourcei(s, AL_BUFFER, int32_t(buf));
    qbalSourcePlay(s);
    ctx.Render(480);
    // Detaching with 0 counts as a change too, so it is refused while the source plays.
    qbalSourcei(s, AL_BUFFER, 0);
    EXPECT_EQ(qbalGetError(), 0xA003u);

    // Offsets: seconds and frames, clipped to the buffer.
    qbalSourcef(s, AL_SEC_OFFSET, 0.05f);
    // 0.05 s at 48000 Hz is frame 2400.
    EXPECT_EQ(ctx.context->FindSource(s)->pos, 2400u);
    qbalGetSourcef(s, AL_SEC_OFFSET, &f);
    EXPECT_FLOAT_EQ(f, 0.05f);
    qbalSourcef(s, AL_SAMPLE_OFFSET, 1e9f);
    // The buffer holds 4800 frames, so an offset far past its end lands on 4800, one past the last
    // frame.
    EXPECT_EQ(ctx.context->FindSource(s)->pos, 4800u);

    // Deleting and generating again gives back the same record and id.
    ALsource* rec = ctx.context->FindSource(s);
    qbalSourceHalt(s);
    qbalDeleteSources(1, &s);
    EXPECT_EQ(ctx.context->FindSource(s), nullptr);
    uint32_t again = 0;
    qbalGenSources(1, &again);
    EXPECT_EQ(again, s);
    // The record outlives the deletion: FindSource answers null for the id in between, then gives
    // the same pointer once the id is generated again.
    EXPECT_EQ(ctx.context->FindSource(again), rec);
}

TEST(AudioSources, StreamingSourceWaitsForDataAndStopsAtTheEnd)
{
    OfflineContext ctx;
    TestQueue q;
    uint32_t bufs[2];
    qbalGenBuffers(2, bufs);
    std::vector<int16_t> mem[2] = {Sine(440, 0.5, 48000, 960), Sine(440, 0.5, 48000, 960)};
    // 1920 bytes are 960 mono frames of 2 bytes, so each block lasts two renders of 480.
    PcmBlock b0(reinterpret_cast<uint8_t*>(mem[0].data()), 1920, bufs[0]);
    PcmBlock b1(reinterpret_cast<uint8_t*>(mem[1].data()), 1920, bufs[1]);
    for (PcmBlock* b : {&b0, &b1}) {
        b->SetFormat(48000, 1, 2);
        b->Advance(1920);
    }
    uint32_t s = MakeSource(0);
    qbalSourcei(s, AL_SOURCE_TYPE, AL_STREAMING);
    qbalSourcep(s, AL_STREAM_QUEUE, &q);
    qbalSourcePlay(s);
    ctx.Render(480);
    EXPECT_EQ(State(s), AL_PENDING) << "no data yet";

    q.filled.push_back(&b0);
    ctx.Render(480);
    EXPECT_EQ(State(s), AL_PLAYING);
    // The render that released the source already mixed the first 480 frames of b0. This one uses
    // up the other 480, and the next finds the queue empty.
    ctx.Render(480);
    ctx.Render(480);
    EXPECT_EQ(State(s), AL_PENDING) << "queue ran dry while the stream decodes: held";
    // b0 is given back as soon as it is used up, although the stream itself goes on.
    EXPECT_EQ(q.returned, std::vector<uint32_t>({bufs[0]}));

    q.filled.push_back(&b1);
    ctx.Render(480);
    EXPECT_EQ(State(s), AL_PLAYING) << "released when new data arrives";
    // The same empty queue now means the end instead of a wait. 480 frames of b1 are left, so the
    // 960 rendered next cover them and one more block in which the source stops.
    q.flags = 1; // the stream has finished
    ctx.Render(960);
    EXPECT_EQ(State(s), AL_STOPPED);
    EXPECT_TRUE(q.flags & 4) << "released by its source";

    // A stream that finishes without any data stops its pending source.
    TestQueue empty;
    uint32_t t = MakeSource(0);
    qbalSourcei(t, AL_SOURCE_TYPE, AL_STREAMING);
    qbalSourcep(t, AL_STREAM_QUEUE, &empty);
    qbalSourcePlay(t);
    ctx.Render(480);
    EXPECT_EQ(State(t), AL_PENDING);
    // Without this flag the source would stay pending, since an empty queue alone never ends it.
    empty.flags = 1;
    ctx.Render(480);
    EXPECT_EQ(State(t), AL_STOPPED);
}

TEST(AudioSources, SyncGroupStartsOnTheSameBlock)
{
    OfflineContext ctx;
    TestQueue q;
    auto pcm = Sine(440, 0.5, 48000, 4800);
    uint32_t buf = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
    uint32_t leader = MakeSource(buf);
    uint32_t member = MakeSource(0);
    qbalSourcei(member, AL_SOURCE_TYPE, AL_STREAMING);
    qbalSourcep(member, AL_STREAM_QUEUE, &q);
    // The group is made by giving the member its leader's id; the leader needs no call of its own.
    qbalSourcei(member, AL_SYNC_LEADER, int32_t(leader));
    int32_t v = 0;
    qbalGetSourcei(member, AL_SYNC_LEADER, &v);
    EXPECT_EQ(v, int32_t(leader));
    qbalSourcePlay(leader);
    qbalSourcePlay(member);
    ctx.Render(480);
    // A second render shows that the leader really waits for its member and is not just one block
    // late.
    ctx.Render(480);
    EXPECT_EQ(State(leader), AL_PENDING) << "held while the member has no data";
    EXPECT_EQ(State(member), AL_PENDING);

    uint32_t mb = 0;
    qbalGenBuffers(1, &mb);
    auto mpcm = Sine(440, 0.5, 48000, 4800);
    PcmBlock block(reinterpret_cast<uint8_t*>(mpcm.data()), 9600, mb);
    block.SetFormat(48000, 1, 2);
    block.Advance(9600);
    // The leader had its data all along, so this one block releases both sources. Equal positions
    // after a single render prove that they started together.
    q.filled.push_back(&block);
    ctx.Render(480);
    EXPECT_EQ(State(leader), AL_PLAYING);
    EXPECT_EQ(State(member), AL_PLAYING);
    EXPECT_EQ(ctx.context->FindSource(leader)->pos, ctx.context->FindSource(member)->pos);

    // Setting the leader to itself leaves the group.
    qbalSourcei(member, AL_SYNC_LEADER, int32_t(member));
    qbalGetSourcei(member, AL_SYNC_LEADER, &v);
    EXPECT_EQ(v, -1);
    // Leaving must also take the member off its leader's list, or the leader would go on waiting
    // for a source that has left.
    EXPECT_TRUE(ctx.context->FindSource(leader)->syncMembers.empty());
}

// A buffer sits in at most one queue, and a deleted buffer leaves no source
// pointing at it: the mixer would otherwise follow a freed or looping link.
TEST(AudioSources, BufferInOneQueueAndDeletionDetachesIt)
{
    OfflineContext ctx;
    auto pcm = Sine(440, 0.5, 48000, 960);
    const int32_t bytes = int32_t(pcm.size() * 2);
    uint32_t a = MakeBuffer(pcm.data(), bytes, AL_FORMAT_MONO16, 48000);
    uint32_t b = MakeBuffer(pcm.data(), bytes, AL_FORMAT_MONO16, 48000);
    int32_t queued = 0;

    uint32_t s = MakeSource(0);
    qbalSourcei(s, AL_SOURCE_TYPE, AL_STREAMING);
    // Linking a twice would make the queue point back at itself, so the repeat is dropped and the
    // queue is a, b.
    const uint32_t twice[] = {a, a, b};
    qbalSourceQueueBuffers(s, 3, twice);
    qbalGetSourcei(s, AL_BUFFERS_QUEUED, &queued);
    EXPECT_EQ(queued, 2) << "the second entry of a queued buffer is skipped";
    uint32_t other = MakeSource(0);
    qbalSourceQueueBuffers(other, 1, &a);
    qbalGetSourcei(other, AL_BUFFERS_QUEUED, &queued);
    EXPECT_EQ(queued, 0) << "a buffer queued on one source is not queued on another";
    qbalSourcePlay(s);
    // Two buffers of 960 frames need four renders' worth of 480; the two spare ones let the source
    // notice the end. A queue that looped would still be playing here.
    ctx.Render(480 * 6);
    EXPECT_EQ(State(s), AL_STOPPED) << "both buffers played once, then the end";
    qbalGetSourcei(s, AL_BUFFERS_QUEUED, &queued);
    EXPECT_EQ(queued, 0);
    // The same call added nothing while a was queued on s. It works now because s has played a and
    // let it go.
    qbalSourceQueueBuffers(other, 1, &a);
    qbalGetSourcei(other, AL_BUFFERS_QUEUED, &queued);
    EXPECT_EQ(queued, 1) << "processed buffers are free to queue again";

    // Deleting a buffer in the middle of a queue relinks its neighbours.
    uint32_t c = MakeBuffer(pcm.data(), bytes, AL_FORMAT_MONO16, 48000);
    const uint32_t more[] = {b, c};
    qbalSourceQueueBuffers(other, 2, more);
    // The queue on the other source is a, b, c at this point, so removing b must leave a linked
    // straight to c.
    qbalDeleteBuffers(1, &b);
    qbalGetSourcei(other, AL_BUFFERS_QUEUED, &queued);
    EXPECT_EQ(queued, 2);
    ALsource* o = ctx.context->FindSource(other);
    ASSERT_NE(o->queueHead, nullptr);
    EXPECT_EQ(o->queueHead->id, a);
    ASSERT_NE(o->queueHead->queueNext, nullptr);
    EXPECT_EQ(o->queueHead->queueNext->id, c);
    // The tail is checked as well because the next buffer is appended there; a stale tail would
    // lose it or link it to a deleted buffer.
    EXPECT_EQ(o->queueTail->id, c);

    // Deleting the buffer a source plays ends that source at once.
    uint32_t d = MakeBuffer(pcm.data(), bytes, AL_FORMAT_MONO16, 48000);
    uint32_t player = MakeSource(d);
    // Looping keeps the source from ending by itself, so the stop below can only come from the
    // deletion.
    qbalSourcei(player, AL_LOOPING, 1);
    qbalSourcePlay(player);
    ctx.Render(480);
    ASSERT_EQ(State(player), AL_PLAYING);
    qbalDeleteBuffers(1, &d);
    EXPECT_EQ(State(player), AL_STOPPED);
    int32_t hasBuffer = 1;
    qbalGetSourcei(player, AL_BUFFER, &hasBuffer);
    EXPECT_EQ(hasBuffer, 0);
    ctx.Render(480 * 2); // nothing left to read
}

TEST(AudioListener, SettersAndErrors)
{
    OfflineContext ctx;
    ALCcontext_struct* c = ctx.context;
    qbalListenerf(AL_GAIN, -0.5f);
    // The refused gain leaves the earlier value of 1 in place.
    EXPECT_EQ(c->listenerGain, 1.0f);
    EXPECT_EQ(qbalGetError(), 0xA003u);
    EXPECT_EQ(qbalGetError(), 0u);
    qbalListenerf(AL_GAIN, NAN);
    EXPECT_EQ(qbalGetError(), 0xA003u);
    // Gain is a known parameter but takes one value, so the three-value call reports it as
    // unknown.
    qbalListener3f(AL_GAIN, 1, 2, 3);
    EXPECT_EQ(qbalGetError(), 0xA002u);
    qbalListener3f(AL_POSITION, 1, 2, 3);
    EXPECT_EQ(c->listenerPosition[2], 3.0f);
    // The first three values are the forward vector, the last three the up vector.
    const float o[6] = {0, 0, -1, 0, 1, 0};
    qbalListenerfv(AL_ORIENTATION, o);
    EXPECT_EQ(c->listenerForward[2], -1.0f);
    EXPECT_EQ(c->listenerUp[1], 1.0f);
    const float v[3] = {4, 5, 6};
    qbalListenerfv(AL_VELOCITY, v);
    EXPECT_EQ(c->listenerVelocity[1], 5.0f);
    qbalListenerfv(AL_SOURCE_STATE, v);
    EXPECT_EQ(qbalGetError(), 0xA002u);
}

// ---- spatialisation ------------------------------------------------------------------

TEST(AudioSpatial, DistanceModelsAgainstTheirFormulas)
{
    const float ref = 2, max = 50, r = 1.5f;
    auto inv = [&](float d) { return ref / (ref + r * (d - ref)); };
    // Not limited at either end: with these numbers distance 0 gives 1 + 2 x 1.5 / 48 = 1.0625,
    // and 50 or more gives 1 - 1.5 = -0.5. The plain linear model must return both as they are.
    auto lin = [&](float d) { return 1 - (std::min(d, max) - ref) * r / (max - ref); };
    auto expo = [&](float d) { return std::pow(d / ref, -r); };
    auto clampd = [&](float d) { return std::min(std::max(d, ref), max); };
    for (float d : {0.0f, ref, 2 * ref, max, 3 * max}) {
        SCOPED_TRACE(d);
        // At distance 0 the divisor is 2 + 1.5 x (0 - 2) = -1, which would turn the gain negative,
        // so 1 is expected there. At 4 the formula holds: 2 / (2 + 3) = 0.4.
        EXPECT_NEAR(DistanceAttenuation(AL_INVERSE_DISTANCE, d, ref, max, r), inv(d) > 0 && ref + r * (d - ref) > 0 ? inv(d) : 1.0f, 1e-6);
        EXPECT_NEAR(DistanceAttenuation(AL_INVERSE_DISTANCE_CLAMPED, d, ref, max, r), inv(clampd(d)), 1e-6);
        EXPECT_NEAR(DistanceAttenuation(AL_LINEAR_DISTANCE, d, ref, max, r), lin(d), 1e-6);
        EXPECT_NEAR(DistanceAttenuation(AL_LINEAR_DISTANCE_CLAMPED, d, ref, max, r), lin(clampd(d)), 1e-6);
        // At distance 0 the power would be infinite, so 1 is expected instead.
        EXPECT_NEAR(DistanceAttenuation(AL_EXPONENT_DISTANCE, d, ref, max, r), d > 0 ? expo(d) : 1.0f, 1e-6);
        EXPECT_NEAR(DistanceAttenuation(AL_EXPONENT_DISTANCE_CLAMPED, d, ref, max, r), expo(clampd(d)), 1e-6);
        EXPECT_EQ(DistanceAttenuation(0, d, ref, max, r), 1.0f);
    }
    EXPECT_GT(DistanceAttenuation(AL_LINEAR_DISTANCE, 0, ref, max, r), 1.0f) << "unclamped below ref";
    // 100 / (100 + 1 x (200 - 100)) = 0.5.
    EXPECT_FLOAT_EQ(DistanceAttenuation(AL_INVERSE_DISTANCE_CLAMPED, 200, 100, 100000, 1), 0.5f);
    // The scaled models reach exactly 0 at the maximum distance, where the plain inverse model
    // would still give 2 / (2 + 72), about 0.027.
    EXPECT_EQ(DistanceAttenuation(AL_INVERSE_DISTANCE_SCALED, max, ref, max, r), 0.0f);
    EXPECT_FLOAT_EQ(DistanceAttenuation(AL_INVERSE_DISTANCE_SCALED, ref, ref, max, r), 1.0f);
    EXPECT_EQ(DistanceAttenuation(AL_EXPONENT_DISTANCE_SCALED, max, ref, max, r), 0.0f);
    EXPECT_EQ(DistanceAttenuation(AL_INVERSE_DISTANCE_CLAMPED, 10, 5, 1, 1), 1.0f) << "max < ref";
}

TEST(AudioSpatial, PanningConeDopplerAndDirect)
{
    OfflineContext ctx(AL_FORMAT_STEREO_FLOAT32);
    ALCcontext_struct* c = ctx.context;
    // Forward is +z and up is +y, so their cross product, the listener's right, is (-1, 0, 0). The
    // left and right checks below depend on this.
    const float o[6] = {0, 0, 1, 0, 1, 0};
    qbalListenerfv(AL_ORIENTATION, o);
    // A bare record that no context knows: the test writes its fields directly and reads back the
    // computed gains, so nothing has to be rendered.
    ALsource src;
    ALsource::Gains g;

    // At the listener: spread evenly.
    src.CalcGains(c, ctx.device, 1.0f, &g, true);
    // The squares of the two gains add up to 1, which keeps the power the same as for a source on
    // one side.
    EXPECT_FLOAT_EQ(g.channel[0], 1 / std::sqrt(2.0f));
    EXPECT_FLOAT_EQ(g.channel[1], 1 / std::sqrt(2.0f));
    EXPECT_FLOAT_EQ(g.doppler, 1.0f);

    // Right vector (-1, 0, 0): a source at -10 on x is hard right.
    src.position[0] = -10;
    src.CalcGains(c, ctx.device, 1.0f, &g, true);
    // 1 / (1 + 1 x (10 - 1)) = 0.1, all of it on the right channel.
    EXPECT_FLOAT_EQ(g.channel[1], 0.1f) << "inverse clamped at 10 with ref 1";
    EXPECT_EQ(g.channel[0], 0.0f);
    // A quarter turn is 128 steps, so the four axis directions land on 0, 128, 256 and 384.
    EXPECT_EQ(AngleToPanIndex(0, 1), 128);
    EXPECT_EQ(AngleToPanIndex(-1, 0), 256);
    EXPECT_EQ(AngleToPanIndex(0, -1), 384);
    EXPECT_EQ(AngleToPanIndex(1, 0), 0);

    // Straight behind.
    src.position[0] = 0;
    src.position[2] = -10;
    // Model 0 turns distance attenuation off, leaving the panning alone to be checked.
    src.distanceModel = 0;
    src.CalcGains(c, ctx.device, 1.0f, &g, true);
    EXPECT_FLOAT_EQ(g.channel[0], 0.70710677f);
    EXPECT_FLOAT_EQ(g.channel[1], 0.70710677f);

    // Not positional: the plain gain everywhere.
    src.CalcGains(c, ctx.device, 0.5f, &g, false);
    EXPECT_EQ(g.channel[0], 0.5f);
    EXPECT_EQ(g.channel[1], 0.5f);

    // Minimum gain keeps a far source audible, times the listener gain.
    src.distanceModel = AL_INVERSE_DISTANCE_CLAMPED;
    src.position[2] = 1e6f;
    // At this distance the model gives about 1e-6, so the floor of 0.2 takes over, and the
    // listener gain of 0.5 then makes it 0.1. The floor applies before the listener gain, not
    // after.
    src.minGain = 0.2f;
    src.direct = 1;
    qbalListenerf(AL_GAIN, 0.5f);
    src.CalcGains(c, ctx.device, 1.0f, &g, true);
    EXPECT_FLOAT_EQ(g.channel[0], 0.1f);
    EXPECT_FLOAT_EQ(g.channel[1], 0.1f) << "direct: same gain on every channel";
    // The output is stereo, so channels past the second stay at 0.
    EXPECT_EQ(g.channel[2], 0.0f);
    // These are put back so that the Doppler and cone cases measure one effect each.
    qbalListenerf(AL_GAIN, 1.0f);
    src.direct = 0;
    src.minGain = 0;

    // Doppler: approaching at 34.33 units/s.
    src.position[2] = 10;
    // The source is at +10 on z and moves towards the listener at a tenth of the speed of sound,
    // so the pitch rises to 1 / 0.9, about 1.11.
    src.velocity[2] = -34.33f;
    src.CalcGains(c, ctx.device, 1.0f, &g, true);
    EXPECT_NEAR(g.doppler, 343.3f / (343.3f - 34.33f), 1e-4);
    // Unclamped, the divisor would be 343.3 - 1000, below zero, and the pitch negative. The clamp
    // keeps it near 1, for a ratio of about 343.
    src.velocity[2] = -1000.0f; // beyond the speed of sound: clamped
    src.CalcGains(c, ctx.device, 1.0f, &g, true);
    EXPECT_TRUE(std::isfinite(g.doppler));
    EXPECT_NEAR(g.doppler, 343.3f / 1.0f, 0.5f);
    src.velocity[2] = 0;

    // Cone: angles are compared whole. Source at +10 on z faces along +z,
    // away from the listener: 180 degrees off axis.
    src.distanceModel = 0;
    src.direction[2] = 1;
    src.coneInner = 90;
    src.coneOuter = 170;
    src.coneOuterGain = 0.25f;
    // The last argument turns off panning by position, yet the cone still applies.
    src.CalcGains(c, ctx.device, 1.0f, &g, false);
    EXPECT_FLOAT_EQ(g.channel[0], 0.25f) << "outside the outer angle";
    // This case tells whole angles from halves: halved, 270 would become 135, 180 would lie
    // outside it and the gain would be 0.25 instead of 0.625.
    src.coneOuter = 270; // 180 lies in between: 1 + (180-90)/(270-90) x (0.25-1)
    src.CalcGains(c, ctx.device, 1.0f, &g, false);
    EXPECT_FLOAT_EQ(g.channel[0], 1 + 0.5f * (0.25f - 1));
    src.direction[2] = -1; // facing the listener: inside the inner angle
    src.CalcGains(c, ctx.device, 1.0f, &g, false);
    EXPECT_FLOAT_EQ(g.channel[0], 1.0f);
}

// Positions, velocities and gains arrive from scripts: an infinite or NaN one
// silences that source (and keeps its pitch) instead of filling the whole
// mix with NaN or full-scale samples.
TEST(AudioSpatial, NonFiniteInputsSilenceOnlyTheirSource)
{
    OfflineContext ctx(AL_FORMAT_STEREO_FLOAT32);
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    auto pcm = Sine(440, 0.5, 48000, 4800);
    uint32_t buf = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
    uint32_t good = MakeSource(buf);
    qbalSourcePlay(good);
    // The reference: what the good source sounds like with nothing else playing.
    const std::vector<float> alone = ctx.Render(960);

    // The first row is a valid source at gain 0. If it failed, the difference would come from
    // adding a second source at all and not from a broken value.
    struct Case { const char* what; float pos[3], vel[3], gain; } cases[] = {
        {"silent control", {1, 0, 0}, {0, 0, 0}, 0},
        {"infinitely far", {inf, 0, 0}, {0, 0, 0}, 1},
        {"NaN position", {nan, 0, 0}, {0, 0, 0}, 1},
        {"NaN velocity", {1, 0, 0}, {0, 0, nan}, 0},
        {"infinite gain", {0, 0, 0}, {0, 0, 0}, inf},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Restarts the good source from its first frame, so each round lines up sample by sample
        // with the reference.
        qbalSourceHalt(good);
        qbalSourcei(good, AL_BUFFER, int32_t(buf)); // a stop drops it
        qbalSourcePlay(good);
        uint32_t bad = MakeSource(buf);
        qbalSource3f(bad, AL_POSITION, k.pos[0], k.pos[1], k.pos[2]);
        qbalSource3f(bad, AL_VELOCITY, k.vel[0], k.vel[1], k.vel[2]);
        qbalSourcef(bad, AL_GAIN, k.gain);
        qbalSourcePlay(bad);
        const std::vector<float> mixed = ctx.Render(960);
        ASSERT_EQ(mixed.size(), alone.size());
        size_t off = 0;
        // The match must be exact. NaN equals nothing, so a NaN sample is counted as changed too.
        for (size_t i = 0; i < mixed.size(); ++i) off += !(mixed[i] == alone[i]);
        EXPECT_EQ(off, 0u) << "samples changed by the broken source";
        ALsource* s = ctx.context->FindSource(bad);
        // Both halves are needed: infinity would pass the test for above 0, and a finite 0 or
        // negative ratio would pass the first.
        EXPECT_TRUE(std::isfinite(s->prevDoppler) && s->prevDoppler > 0);
        // Takes the broken source out of the mix, so that the next round hears just its own.
        qbalSourceHalt(bad);
    }
}
