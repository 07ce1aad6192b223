/*
 * Renders short stretches of sound on an offline device and compares the samples with values
 * worked out by hand. A test typically makes an OfflineContext, fills a buffer, plays a source and
 * reads what Render returns. This covers the way through a bus with its effects and gain as well
 * as the source's own start, loop, ramp, end and speaker routing. The hooks QBAL_CreateAudioEffect
 * and QBAL_SourcesEnded are globals, so the tests that set them clear them again at the end.
 */
#include "tests/audio/AudioTestUtil.h"

using namespace audiotest;

namespace {

struct CountingEffect : AudioEffect {
    void Process(float* data, uint32_t channels, uint32_t frames) override
    {
        ++processed;
        lastChannels = channels;
        // The product is widened to 64 bits before multiplying, so a large channel and frame count
        // cannot wrap.
        for (uint64_t i = 0; i < uint64_t(channels) * frames; ++i) data[i] *= 0.5f;
    }
    void Prepare(const AudioFormat& f) override { prepared = f; }
    int processed = 0;
    uint32_t lastChannels = 0;
    AudioFormat prepared {0, 0};
};

// Ignores the first three arguments and keeps the format, so the test can see what the mixer
// passed on creation.
std::shared_ptr<AudioEffect> MakeCounting(int32_t, const float*, uint32_t, const AudioFormat& f)
{
    auto e = std::make_shared<CountingEffect>();
    e->prepared = f;
    return e;
}

// A constant mono source of `value` on a bus.
uint32_t ConstantSource(std::vector<int16_t>& pcm, int16_t value, uint32_t frames)
{
    // The samples go into the caller's vector and not a local one, so they are still there after
    // this function returns.
    pcm.assign(frames, value);
    // The size is in bytes: two for each 16-bit mono frame.
    uint32_t b = MakeBuffer(pcm.data(), int32_t(frames * 2), AL_FORMAT_MONO16, 48000);
    uint32_t s = MakeSource(b);
    qbalSourcei(s, AL_DIRECT, 1);
    return s;
}

std::vector<uint32_t> g_ended;
// Appends to g_ended, so a source reported twice would be listed twice. The caller clears the list
// first, as it keeps ids from earlier calls.
uint32_t RecordEnded(std::vector<uint32_t>& ended)
{
    g_ended.insert(g_ended.end(), ended.begin(), ended.end());
    return uint32_t(ended.size());
}

} // namespace

TEST(AudioBusMixer, BuffersBusesEffectsAndEmitters)
{
    OfflineContext ctx(AL_FORMAT_MONO_FLOAT32);
    AudioBuffer buf;
    // Zero by zero is raised to one channel and one frame, so a buffer is not left empty. Reading
    // a channel outside it gives silence.
    buf.ResizeAndClear(0, 0);
    EXPECT_EQ(buf.Channels(), 1u);
    EXPECT_EQ(buf.Frames(), 1u);
    EXPECT_EQ(buf.Sample(0, 0), 0.0f);
    EXPECT_EQ(buf.Sample(1, 0), 0.0f);
    buf.SetSample(3, 3, 1.0f); // out of range: ignored

    AudioMixer& m = *ctx.mixer;
    // Has to be set before CreateEffect below, which gets its effect from this hook.
    QBAL_CreateAudioEffect = MakeCounting;
    const int32_t handle = m.CreateBus();
    MixBus* bus = m.FindBus(handle);
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(m.FindBus(m.GetMainBus()->handle), m.GetMainBus());
    EXPECT_EQ(m.FindBus(handle + 1000), nullptr);
    // The main bus is handle 0 in every life of the library (scripts name it
    // so after a game change too); other handles are never reused.
    EXPECT_EQ(m.GetMainBus()->handle, 0);
    {
        // Lives beside the first mixer. Its main bus is 0 again, yet the bus it creates gets a
        // handle above the first mixer's, so the numbering is shared between mixers.
        AudioMixer next;
        EXPECT_EQ(next.GetMainBus()->handle, 0);
        EXPECT_EQ(next.FindBus(0), next.GetMainBus());
        EXPECT_GT(next.CreateBus(), handle);
    }
    const int32_t eid = m.CreateEffect(4, nullptr, 0);
    ASSERT_GE(eid, 0);
    // The unchecked cast holds only because MakeCounting made the effect.
    auto effect = std::static_pointer_cast<CountingEffect>(m.FindEffect(eid));
    EXPECT_EQ(effect->prepared.sampleRate, 48000u);
    EXPECT_EQ(effect->prepared.channels, 1u);
    bus->SetEffect(0, effect);
    // The slots run from 0 to 7. Setting slot 8 is ignored and reading it gives null.
    bus->SetEffect(8, effect);
    for (int i = 1; i < 8; ++i) EXPECT_EQ(bus->GetEffect(i), nullptr);
    EXPECT_EQ(bus->GetEffect(8), nullptr);

    std::vector<int16_t> pcm;
    // 16384 / 32768 is a level of 0.5. One second is plenty: the six renders below use 2880 of the
    // 48000 frames.
    uint32_t s = ConstantSource(pcm, 16384, 48000);
    qbalSourcep(s, AL_OUTPUT_BUS, bus);
    qbalSourcePlay(s);

    // No emitters on the bus: its effects do not run, the signal passes.
    auto out = ctx.Render(480);
    EXPECT_EQ(effect->processed, 0);
    EXPECT_FLOAT_EQ(out[100], 0.5f);

    AudioEmitter e1, e2;
    m.AttachEmitter(&e1, bus);
    m.AttachEmitter(&e2, bus);
    // Attaching an emitter a second time adds no second entry; the bus still counts two.
    m.AttachEmitter(&e2, bus);
    EXPECT_EQ(bus->emitters.size(), 2u);
    out = ctx.Render(480);
    // One run for the block, although two emitters are attached. A run per emitter would halve the
    // signal twice and give 0.125 below.
    EXPECT_EQ(effect->processed, 1);
    EXPECT_EQ(effect->lastChannels, 1u);
    EXPECT_FLOAT_EQ(out[100], 0.25f);

    bus->bypass = 1;
    out = ctx.Render(480);
    EXPECT_EQ(effect->processed, 1) << "bypassed: not processed";
    EXPECT_FLOAT_EQ(out[100], 0.5f) << "bypassed: still heard";
    bus->bypass = 0;
    bus->SetGain(0.5f);
    out = ctx.Render(480);
    // The source's 0.5 is halved by the effect and halved again by the bus gain: 0.125.
    EXPECT_FLOAT_EQ(out[100], 0.125f);

    // Only tells the effects about a new format. The device itself stays mono, which the next
    // render shows.
    m.NotifyDeviceChange({44100, 6});
    EXPECT_EQ(effect->prepared.sampleRate, 44100u);
    EXPECT_EQ(effect->prepared.channels, 6u);
    out = ctx.Render(480);
    EXPECT_EQ(effect->lastChannels, 1u) << "an effect is given the block's channel count, not the prepared one";

    // Destroying the bus moves its emitters (and its sources) to the main bus.
    m.DestroyBus(bus);
    EXPECT_EQ(e1.Bus(), m.GetMainBus());
    EXPECT_EQ(e2.Bus(), m.GetMainBus());
    // The emitters now name the main bus, but the main bus does not list them.
    EXPECT_TRUE(m.GetMainBus()->emitters.empty());
    out = ctx.Render(480);
    // Back at 0.5, since neither the destroyed bus's gain nor its effect applies any more.
    EXPECT_FLOAT_EQ(out[100], 0.5f) << "the source continues on the main bus";
    m.DestroyEffect(eid);
    // The mixer no longer knows the effect, while the object lives on through the test's own
    // shared pointer.
    EXPECT_EQ(m.FindEffect(eid), nullptr);
    QBAL_CreateAudioEffect = nullptr;
}

TEST(AudioSourceMixer, ExactCopyAtUnitStepAndTheEnd)
{
    OfflineContext ctx(AL_FORMAT_MONO_FLOAT32);
    auto pcm = Sine(1000, 0.9, 48000, 1000);
    uint32_t b = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
    uint32_t s = MakeSource(b);
    // Equal sample rates and a pitch of 1 give 16384, or 2^14: one source frame for each output
    // frame.
    EXPECT_EQ(SourceStep(ctx.context->FindSource(s), FindBuffer(ctx.context, b), ctx.device, 1.0f), 16384u);
    g_ended.clear();
    QBAL_SourcesEnded = RecordEnded;
    qbalSourcePlay(s);
    auto out = ctx.Render(1440);
    // Every frame, the last one too, then silence.
    for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(out[i], pcm[i] / 32768.0f) << i;
    for (uint32_t i = 1000; i < 1440; ++i) ASSERT_EQ(out[i], 0.0f) << i;
    EXPECT_EQ(ctx.context->FindSource(s)->state, AL_STOPPED);
    EXPECT_EQ(g_ended, std::vector<uint32_t>({s})) << "handed to the end-of-playback board once";
    QBAL_SourcesEnded = nullptr;
}

// A one-shot sound of n frames gives exactly n frames of output, for every
// fetch format, whether it ends inside a block or on its last frame.
TEST(AudioSourceMixer, OneShotSoundsGiveAllTheirFrames)
{
    struct Case {
        uint32_t format, bytesPerFrame, frames;
    };
    // The lengths lie on and around multiples of 480: 480 and 1440 hit one, 481 is one past, 959
    // is one short. A single frame is the shortest sound.
    const Case cases[] = {{AL_FORMAT_MONO8, 1, 1},           {AL_FORMAT_MONO8, 1, 777},
                          {AL_FORMAT_MONO16, 2, 480},        {AL_FORMAT_MONO16, 2, 1000},
                          {AL_FORMAT_MONO_FLOAT32, 4, 959},  {AL_FORMAT_STEREO8, 2, 2},
                          {AL_FORMAT_STEREO16, 4, 481},      {AL_FORMAT_STEREO_FLOAT32, 8, 1440}};
    for (const Case& c : cases) {
        OfflineContext ctx(AL_FORMAT_MONO_FLOAT32);
        // Every byte pattern here is a clearly non-zero sample: 0x3F as an
        // unsigned byte, 0x3F3F as a short, 0x3F3F3F3F as a float.
        std::vector<uint8_t> data(size_t(c.frames) * c.bytesPerFrame, 0x3F);
        uint32_t s = MakeSource(MakeBuffer(data.data(), int32_t(data.size()), c.format, 48000));
        qbalSourcei(s, AL_DIRECT, 1);
        qbalSourcePlay(s);
        const auto out = ctx.Render(2400);
        // Counts up to the first silent frame, and the rest must then be silent too. A dropped
        // frame, a gap or a repeated tail therefore shows. In the stereo cases both channels hold
        // the same value, so mixing them to mono cannot cancel them.
        uint32_t sounding = 0;
        while (sounding < out.size() && out[sounding] != 0.0f) ++sounding;
        EXPECT_EQ(sounding, c.frames) << "format " << std::hex << c.format << std::dec << ", " << c.frames << " frames";
        for (size_t i = sounding; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << i;
        EXPECT_EQ(ctx.context->FindSource(s)->state, AL_STOPPED);
    }
}

TEST(AudioSourceMixer, StartAlignmentInsideTheBlock)
{
    OfflineContext ctx(AL_FORMAT_MONO_FLOAT32);
    std::vector<int16_t> pcm;
    uint32_t s = ConstantSource(pcm, 16384, 4800);

    // No block mixed yet: starts at the beginning of the block.
    QBAL_Tick();
    qbalSourcePlay(s);
    auto out = ctx.Render(480);
    EXPECT_EQ(out[0], 0.5f);
    qbalSourceHalt(s);

    // Played 100 frames after the last mix: starts 100 frames in.
    const int64_t next = g_now;
    // 100 frames last 2083333.33 ns, and the integer division drops the fraction. The extra
    // nanosecond makes up for it: without it the time would be just short of 100 frames and could
    // count as 99.
    g_now = QBAL_LastMixTime() + 100 * 1'000'000'000LL / 48000 + 1;
    QBAL_Tick();
    // The clock goes back before play, so the start offset comes from the time of the tick above.
    g_now = next;
    // Relies on the buffer made by ConstantSource having id 1 in this context.
    qbalSourcei(s, AL_BUFFER, int32_t(FindBuffer(ctx.context, 1)->id));
    qbalSourcePlay(s);
    out = ctx.Render(480);
    EXPECT_EQ(out[99], 0.0f);
    EXPECT_EQ(out[100], 0.5f);
    // 480 frames in the block less the 100 before the start leaves 380.
    EXPECT_EQ(ctx.context->FindSource(s)->pos, 380u) << "advanced only by the frames it mixed";
}

TEST(AudioSourceMixer, LoopSeamHasNoGapAndInterpolatesIntoTheLoopStart)
{
    OfflineContext ctx(AL_FORMAT_MONO_FLOAT32);
    std::vector<int16_t> pcm(100);
    // Each frame has its own value, so a wrong frame at the seam is recognised.
    for (int i = 0; i < 100; ++i) pcm[size_t(i)] = int16_t(i * 100);
    uint32_t b = MakeBuffer(pcm.data(), 200, AL_FORMAT_MONO16, 48000);
    uint32_t s = MakeSource(b);
    qbalSourcei(s, AL_LOOPING, 1);
    qbalSourcePlay(s);
    // Loop points are in seconds, so these two are frames 10 and 60. The end is exclusive: frame
    // 59 is the last one heard before the jump.
    qbalSourced(s, AL_LOOP_START, 10.0 / 48000);
    qbalSourced(s, AL_LOOP_END, 60.0 / 48000);
    auto out = ctx.Render(480);
    // 0..59, then 10..59 again and again.
    for (uint32_t i = 0; i < 480; ++i) {
        // Worked through: output 60 is frame 10, output 109 is frame 59, and output 110 is frame
        // 10 again.
        const uint32_t frame = i < 60 ? i : 10 + (i - 60) % 50;
        ASSERT_EQ(out[i], pcm[frame] / 32768.0f) << i;
    }
    // Half speed: the frame before the seam interpolates with the loop start.
    qbalSourceHalt(s);
    qbalSourcei(s, AL_BUFFER, int32_t(b));
    qbalSourcef(s, AL_PITCH, 0.5f);
    qbalSourcePlay(s);
    out = ctx.Render(480);
    // At half speed output 119 lies midway between frame 59 and the next one heard, which is frame
    // 10: (5900 + 1000) / 2 = 3450. Reading on past the seam would give (5900 + 6000) / 2 = 5950.
    EXPECT_FLOAT_EQ(out[2 * 59 + 1], (pcm[59] + pcm[10]) / 2 / 32768.0f);
    EXPECT_FLOAT_EQ(out[2 * 60], pcm[10] / 32768.0f);
}

TEST(AudioSourceMixer, GainRampsAndFadeOut)
{
    OfflineContext ctx(AL_FORMAT_MONO_FLOAT32);
    std::vector<int16_t> pcm;
    uint32_t s = ConstantSource(pcm, 16384, 48000);
    qbalSourcePlay(s);
    auto out = ctx.Render(480);
    EXPECT_EQ(out[0], 0.5f) << "the first block after play starts at its gain";

    qbalSourcef(s, AL_GAIN, 0.5f);
    out = ctx.Render(480);
    EXPECT_EQ(out[0], 0.5f) << "the ramp's first frame uses the start gain";
    for (uint32_t i = 1; i < 480; ++i) ASSERT_LT(out[i], out[i - 1]) << i;
    // Frame i has the gain 1 - 0.5 * i / 480, so the last frame is at about 0.2505. The target of
    // 0.25 is reached with the next block.
    EXPECT_NEAR(out[479], 0.5f * (1.0f - 0.5f * 479 / 480), 1e-5) << "one step short of the target";
    out = ctx.Render(480);
    EXPECT_EQ(out[0], 0.25f);
    EXPECT_EQ(out[479], 0.25f);

    // A change below 2^-23 per frame does not ramp.
    qbalSourcef(s, AL_GAIN, 0.5f + 480 * 1e-8f);
    out = ctx.Render(480);
    EXPECT_EQ(out[0], out[479]);

    int32_t result = -1;
    // The stop fades over the next block instead of cutting off. The last frame is near 0.25 /
    // 480, about 0.0005, and the source counts as stopped once that block is mixed.
    qbalSourceStop(s, &result);
    out = ctx.Render(480);
    EXPECT_GT(out[0], 0.2f);
    EXPECT_LT(out[479], 0.001f);
    EXPECT_EQ(ctx.context->FindSource(s)->state, AL_STOPPED);
    out = ctx.Render(480);
    EXPECT_EQ(out[0], 0.0f);
}

TEST(AudioSourceMixer, SixteenBitOutputClamps)
{
    OfflineContext ctx(AL_FORMAT_MONO16);
    // The first two lie beyond full scale and have to clamp, not wrap. 0.99999 * 32768 is
    // 32767.67, which must not come out as 32768.
    float values[4] = {1.5f, -1.5f, 0.99999f, -0.5f};
    std::vector<float> pcm;
    for (int r = 0; r < 120; ++r) pcm.insert(pcm.end(), values, values + 4);
    uint32_t b = MakeBuffer(pcm.data(), int32_t(pcm.size() * 4), AL_FORMAT_MONO_FLOAT32, 48000);
    uint32_t s = MakeSource(b);
    qbalSourcei(s, AL_DIRECT, 1);
    qbalSourcePlay(s);
    int16_t out[480];
    // Calls the device directly, because the output here is 16-bit and not float.
    ctx.device->Render(out, 480);
    EXPECT_EQ(out[0], 32767);
    EXPECT_EQ(out[1], -32768);
    EXPECT_EQ(out[2], 32767);
    EXPECT_EQ(out[3], -16384);
}

TEST(AudioSourceMixer, StereoRoutingOnMultichannelDevices)
{
    // A bare device with a format and a speaker layout, enough to ask for channel gains without
    // rendering. The layout call gets nothing but the device, so the format has to be set before
    // it.
    struct LaidOut : ALCdevice_struct {
        explicit LaidOut(uint32_t f)
        {
            format = f;
            SetSpeakerLayout(this);
        }
    };
    LaidOut x51(AL_FORMAT_51CHN32);
    // FL FR FC LFE BL BR
    const float left[6] = {1, 0, 0.70710677f, 0, 1, 0};
    const float right[6] = {0, 1, 0.70710677f, 0, 0, 1};
    for (uint32_t k = 0; k < 6; ++k) {
        EXPECT_EQ(SourceChannelGain(&x51, 2, 6, 0, k), left[k]) << k;
        EXPECT_EQ(SourceChannelGain(&x51, 2, 6, 1, k), right[k]) << k;
        // A mono source goes to each of the six outputs in full, the low-frequency one included.
        EXPECT_EQ(SourceChannelGain(&x51, 1, 6, 0, k), 1.0f);
    }
    LaidOut x71(AL_FORMAT_71CHN32);
    EXPECT_EQ(SourceChannelGain(&x71, 2, 8, 0, 6), 0.5f) << "side-left";
    EXPECT_EQ(SourceChannelGain(&x71, 2, 8, 1, 6), 0.0f);
    EXPECT_EQ(SourceChannelGain(&x71, 2, 8, 1, 7), 0.5f) << "side-right";
    LaidOut mono(AL_FORMAT_MONO_FLOAT32);
    EXPECT_EQ(SourceChannelGain(&mono, 2, 1, 1, 0), 0.70710677f);
    // Three source channels have no routing here, so the gain is zero.
    EXPECT_EQ(SourceChannelGain(&mono, 3, 1, 0, 0), 0.0f);

    // Rendered: a stereo source with the left channel only.
    OfflineContext ctx(AL_FORMAT_51CHN32);
    std::vector<int16_t> pcm;
    for (int i = 0; i < 960; ++i) {
        pcm.push_back(16384);
        pcm.push_back(0);
    }
    uint32_t b = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_STEREO16, 48000);
    uint32_t s = MakeSource(b);
    qbalSourcei(s, AL_DIRECT, 1);
    qbalSourcePlay(s);
    auto out = ctx.Render(480);
    // The output is interleaved by six, so 6 * 10 + k is channel k of frame 10.
    EXPECT_FLOAT_EQ(out[6 * 10 + 0], 0.5f);
    EXPECT_FLOAT_EQ(out[6 * 10 + 2], 0.5f * 0.70710677f);
    EXPECT_EQ(out[6 * 10 + 3], 0.0f) << "the low-frequency channel gets nothing";
    EXPECT_EQ(out[6 * 10 + 1], 0.0f);
}

TEST(AudioSourceMixer, UnsupportedSourceFormatIsLoggedAndSilent)
{
    OfflineContext ctx(AL_FORMAT_MONO_FLOAT32);
    CaptureLogs();
    std::vector<double> pcm(960, 0.5);
    uint32_t b = MakeBuffer(pcm.data(), int32_t(pcm.size() * 8), AL_FORMAT_MONO_DOUBLE, 48000);
    uint32_t s = MakeSource(b);
    // Play takes the buffer; the missing format only shows when the block is mixed.
    qbalSourcePlay(s);
    auto out = ctx.Render(480);
    EXPECT_EQ(out[10], 0.0f);
    EXPECT_EQ(CountLog("no mixing function for 1 source channels 8 source bytes\n"), 1);
    InstallDefaults();
}
