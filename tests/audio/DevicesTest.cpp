/*
 * Exercises the audio library from device opening to shutdown, then measures the sound it puts
 * out. Most tests use an offline device and a fake clock: the test asks for a block, moves the
 * clock by the block's length and ticks the library, so results do not depend on the machine's
 * speed. Two tests make the device refuse to open, so the silent device mixes on its own thread in
 * real time. The measured tests write the rendered samples to a file, read sox's statistics back
 * and are skipped without sox. The device factory and clock are process-wide, so both are set
 * before the library starts and put back for later tests.
 */
#include "tests/audio/AudioTestUtil.h"

#include <chrono>
#include <cstdlib>
#include <thread>

using namespace audiotest;

namespace {

// Counts the devices MakeOffline builds. OfflineLibrary zeroes it just before starting the
// library, so a test sees 1 after the start and 2 after one re-open.
int g_made = 0;
// The newest offline device, a plain pointer that nothing here deletes. A re-open replaces it, so
// read it again after a device change.
ALCdevice_offline* g_lastOffline = nullptr;
ALCdevice_struct* MakeOffline()
{
    ++g_made;
    g_lastOffline = new ALCdevice_offline(AL_FORMAT_STEREO_FLOAT32, 48000);
    return g_lastOffline;
}

// Its Open raises AL_INVALID_VALUE, which sends the library to its fallback. Tests use this to get
// the silent device without depending on the machine's sound hardware.
struct Unopenable : ALCdevice_struct {
    void Open(const char*) override { qbalSetError(nullptr, AL_INVALID_VALUE); }
};
ALCdevice_struct* MakeUnopenable() { return new Unopenable(); }

// The cast is unchecked, so call this only while the current context runs on a device from
// MakeOffline, and not after QBAL_Quit, when there is no current context.
ALCdevice_offline* Offline()
{
    return static_cast<ALCdevice_offline*>(qbalcGetContextsDevice(qbalcGetCurrentContext()));
}

// Plays the part of the device and the game loop together. Whole blocks are rendered, so 500
// frames asked with the default block give 960. The result is interleaved stereo, two floats a
// frame.
std::vector<float> RenderOffline(uint32_t frames, uint32_t block = 480)
{
    ALCdevice_offline* d = Offline();
    std::vector<float> out, tmp(block * 2);
    for (uint32_t done = 0; done < frames; done += block) {
        d->Render(tmp.data(), block);
        out.insert(out.end(), tmp.begin(), tmp.end());
        // The clock moves by exactly the audio just rendered: 480 frames are 10,000,000 ns. The
        // widening to 64 bits comes first because 480 x 1,000,000,000 does not fit in 32 bits.
        g_now += int64_t(block) * 1'000'000'000 / 48000;
        QBAL_Tick();
    }
    return out;
}

// The library on the offline device with the test clock.
struct OfflineLibrary {
    OfflineLibrary()
    {
        InstallDefaults();
        // Stops a library left running by an earlier test before its clock and factory are
        // exchanged. The factory has to be in place before QBAL_Init, which opens the device.
        QBAL_Quit();
        g_now = 1'000'000'000;
        QBAL_SetClock(FakeNow);
        QBAL_SetOutputDeviceFactory(MakeOffline);
        g_made = 0;
        EXPECT_EQ(QBAL_Init(), AUDIO_OK);
        QBAL_Tick();
    }
    ~OfflineLibrary()
    {
        // The library stops while its own clock and factory are still installed, and only then are
        // the defaults restored. A test may already have quit by itself, so this can be a second
        // quit.
        QBAL_Quit();
        QBAL_SetOutputDeviceFactory(nullptr);
        QBAL_SetClock(nullptr);
    }
};

// A 1 s mono 16-bit sine on voice 0, centred on the listener.
uint32_t PlaySine(std::vector<int16_t>& pcm, double hz, uint32_t rate, float pitch = 1.0f, double seconds = 1.0)
{
    // Amplitude 0.5 is the figure the measured tests build on. The samples go into the caller's
    // vector, so they outlive this call; 16-bit samples make the byte size twice the count.
    pcm = Sine(hz, 0.5, rate, uint32_t(rate * seconds));
    uint32_t b = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, int32_t(rate));
    uint32_t s = QBAL_SourceOfVoice(0);
    qbalSourcei(s, AL_BUFFER, int32_t(b));
    qbalSourcef(s, AL_PITCH, pitch);
    qbalSourcePlay(s);
    return s;
}

// Frames up to the last non-silent one.
double AudibleSeconds(const std::vector<float>& out)
{
    // Indexes samples, not frames. With the last non-zero sample at 47999, the frame is 23999, so
    // 24000 frames or 0.5 s are returned. The result is in seconds, and wholly silent input gives
    // one frame, not zero.
    size_t last = 0;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i] != 0) last = i;
    return double(last / 2 + 1) / 48000;
}

} // namespace

TEST(AudioOutputDevices, FallsBackToTheSilentDeviceWithTwoLogLines)
{
    InstallDefaults();
    CaptureLogs();
    QBAL_SetOutputDeviceFactory(MakeUnopenable);
    ALCdevice_struct* d = qbalcOpenDevice(nullptr);
    // The factory is needed only while the device opens, so it is reset before the assertions, one
    // of which could leave the test early.
    QBAL_SetOutputDeviceFactory(nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(dynamic_cast<ALCdevice_null*>(d), nullptr);
    EXPECT_EQ(CountLog("Warning: Could not initialize audio output device. Falling back to dummy device.\n"), 1);
    EXPECT_EQ(CountLog("Note: No audio will be heard.\n"), 1);
    EXPECT_EQ(d->updateSize, 1600u);
    // The failed Open raised AL_INVALID_VALUE, but the caller did get a device, so the error must
    // not be left for it to find.
    EXPECT_EQ(qbalGetError(), 0u);
    EXPECT_TRUE(qbalcCloseDevice(d));
    InstallDefaults();
}

TEST(AudioOutputDevices, SystemFormatTable)
{
    // A format of 0 means there is no match: 24-bit integers, and 3 or 9 channels, are refused.
    struct { bool fl; uint32_t bits, ch, format; } cases[] = {
        {true, 32, 2, 0x10011}, {true, 32, 1, 0x10010}, {true, 32, 6, 0x120C}, {true, 32, 8, 0x1212},
        {false, 16, 2, 0x1103}, {false, 16, 4, 0x1205}, {false, 8, 7, 0x120D}, {false, 24, 2, 0}, {true, 32, 3, 0},
        {true, 32, 9, 0}};
    for (auto& c : cases) EXPECT_EQ(ALCdevice_sdl::FormatFor(c.fl, c.bits, c.ch), c.format) << c.bits << "/" << c.ch;
}

// The silent device keeps real time: 1600-frame blocks every 33.3 ms.
TEST(AudioOutputDevices, SilentDevicePacesBlocksInRealTime)
{
    InstallDefaults();
    QBAL_Quit();
    QBAL_SetOutputDeviceFactory(MakeUnopenable);
    ASSERT_EQ(QBAL_Init(), AUDIO_OK);
    // The silent device is already open by now, so resetting the factory does not affect it.
    QBAL_SetOutputDeviceFactory(nullptr);
    auto* d = dynamic_cast<ALCdevice_null*>(qbalcGetContextsDevice(qbalcGetCurrentContext()));
    ASSERT_NE(d, nullptr);
    // Sources start and stop on this thread while the device thread mixes.
    std::vector<int16_t> pcm = Sine(440, 0.5, 48000, 4800);
    uint32_t b = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
    // Counted from here: the device mixed while the library started (slow
    // under a sanitizer on a busy machine), and those blocks are not this
    // second's.
    const uint64_t before = d->BlocksMixed();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(1000); ++i) {
        uint32_t s = QBAL_SourceOfVoice(i % 8);
        // The voice is halted before its buffer is exchanged, since after eight passes the same
        // voice comes round again and may still be playing.
        qbalSourceHalt(s);
        qbalSourcei(s, AL_BUFFER, int32_t(b));
        qbalSourcePlay(s);
        QBAL_Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const uint64_t blocks = d->BlocksMixed() - before;
    // One second holds 30 blocks of 33.3 ms; 24 to 36 allows 20 % either way for scheduling.
    EXPECT_GE(blocks, 24u);
    EXPECT_LE(blocks, 36u);
    // Guards the mean below, which divides by n - 1.
    ASSERT_GE(d->BlocksMixed(), 10u);
    // The device logs no more than kTimeLog block times, so the index is held to that.
    const int n = int(std::min<uint64_t>(d->BlocksMixed(), ALCdevice_null::kTimeLog));
    // n block times enclose n - 1 intervals; dividing by 1e6 turns nanoseconds into milliseconds.
    const double mean = double(d->BlockTime(n - 1) - d->BlockTime(0)) / (n - 1) / 1e6;
    EXPECT_NEAR(mean, 33.333, 33.333 * 0.2) << "ms per block";
    EXPECT_EQ(QBAL_Quit(), AUDIO_OK);
}

// Everything the game thread changes while the device thread mixes: buffers
// made and deleted under playing sources, buses made and destroyed under
// routed sources, effects swapped, the voice count, the debug capture and a
// device re-open (a join and a new thread). Run under TSan.
TEST(AudioOutputDevices, GameThreadChurnWhileTheDeviceThreadMixes)
{
    InstallDefaults();
    QBAL_Quit();
    // Left in place until the end of the test, so that each re-open in the loop also fails and
    // lands on the silent device with a new thread.
    QBAL_SetOutputDeviceFactory(MakeUnopenable);
    ASSERT_EQ(QBAL_Init(), AUDIO_OK);
    AudioMixer* mixer = QBAL_GetMixer();
    ASSERT_NE(mixer, nullptr);
    struct Halve : AudioEffect {
        void Process(float* d, uint32_t ch, uint32_t fr) override
        {
            // The product is taken in 64 bits so that channels times frames cannot wrap.
            for (uint64_t i = 0; i < uint64_t(ch) * fr; ++i) d[i] *= 0.5f;
        }
        void Prepare(const AudioFormat&) override {}
    };
    std::vector<int16_t> pcm = Sine(440, 0.5, 48000, 2400);
    // With debug mode on, the mixing thread also fills the capture that the loop acquires and
    // releases.
    QBAL_EngineSetDebugMode(1);
    const auto t0 = std::chrono::steady_clock::now();
    int reopens = 0;
    for (int i = 0; std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(600); ++i) {
        uint32_t b = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
        const int32_t handle = mixer->CreateBus();
        MixBus* bus = mixer->FindBus(handle);
        bus->SetEffect(i % 8, std::make_shared<Halve>());
        // Lives for one pass only; the bus it is attached to is destroyed before it goes out of
        // scope.
        AudioEmitter emitter;
        mixer->AttachEmitter(&emitter, bus);
        for (int v = 0; v < 4; ++v) {
            uint32_t s = QBAL_SourceOfVoice(v);
            qbalSourceHalt(s);
            qbalSourcei(s, AL_BUFFER, int32_t(b));
            // Voices 1 and 3 loop, 0 and 2 play once. The pitches run 0.5, 0.75, 1 and 1.25, and
            // voices 0 and 1 go through the new bus.
            qbalSourcei(s, AL_LOOPING, v & 1);
            qbalSourcef(s, AL_PITCH, 0.5f + 0.25f * float(v));
            qbalSource3f(s, AL_POSITION, float(v) - 2, 0, 1);
            qbalSourcep(s, AL_OUTPUT_BUS, v < 2 ? bus : nullptr);
            qbalSourcePlay(s);
        }
        QBAL_Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        AudioDebugSignal sig {};
        // Acquiring may fail, for instance around a re-open, and that is no test failure. Release
        // is paired with a successful acquire only.
        if (QBAL_EngineAcquireDebugSignal(&sig) == AUDIO_OK) QBAL_EngineReleaseDebugSignal();
        int32_t stopped = 0;
        // Only voice 1 is stopped. The 2400 frames last 50 ms at pitch 1 against a 3 ms sleep, so
        // the other voices are normally still on the buffer when it is deleted.
        qbalSourceStop(QBAL_SourceOfVoice(1), &stopped);
        qbalDeleteBuffers(1, &b); // under sources still playing it
        mixer->DestroyBus(bus);
        // The first re-open comes on pass 40, so the check after the loop needs 40 passes within
        // 600 ms, or 15 ms a pass.
        if (i % 40 == 39) {
            QBAL_SignalDeviceChange();
            QBAL_Tick();
            ++reopens;
        }
        // Alternates the count while sources play: 64 at pass 25, 128 at pass 50, 64 at pass 75
        // and so on.
        if (i % 25 == 24) QBAL_EngineSetNumVoices(i % 50 == 49 ? 128 : 64);
    }
    EXPECT_GT(reopens, 0);
    auto* d = dynamic_cast<ALCdevice_null*>(qbalcGetContextsDevice(qbalcGetCurrentContext()));
    ASSERT_NE(d, nullptr) << "every re-open fell back to the silent device";
    // Room for about three 33.3 ms blocks, since the last re-open may have only just started its
    // thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_GT(d->BlocksMixed(), 0u) << "the last device's thread runs";
    // Each pass deleted the buffer it made, so by now no source may still point at one.
    for (ALsource* s : qbalcGetCurrentContext()->sources) EXPECT_EQ(s->current, nullptr) << "no deleted buffer kept";
    QBAL_SetOutputDeviceFactory(nullptr);
    EXPECT_EQ(QBAL_Quit(), AUDIO_OK);
}

TEST(AudioLifecycle, InitTickQuitAndEngineSettings)
{
    OfflineLibrary lib;
    ALCcontext_struct* c = qbalcGetCurrentContext();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(QBAL_VoiceCount(), 128);
    EXPECT_EQ(c->distanceModel, AL_INVERSE_DISTANCE);
    EXPECT_EQ(QBAL_FalloffModel(), 0);
    // The context starts with the inverse model in its field, yet the model in force reads 0. The
    // two agree once QBAL_EngineSetFalloffModel has been called, as the loop below checks.
    EXPECT_EQ(Audio_GetDistanceModel(), 0) << "no attenuation until a model is set";
    EXPECT_EQ(c->listenerForward[2], 1.0f);
    uint8_t avail = 0;
    EXPECT_EQ(QBAL_EngineIsAvailable(&avail), AUDIO_OK);
    EXPECT_EQ(avail, 1);
    EXPECT_EQ(QBAL_EngineIsAvailable(nullptr), AUDIO_NULL_POINTER);
    EXPECT_STREQ(QBAL_GetLastError(), "A given parameter was nullptr\n");

    // Plants an error so that the next call can be seen to leave it alone: AUDIO_NOTHING is a
    // result, not a failure.
    QBAL_SetLastError(AUDIO_FAILED, "earlier\n");
    AudioPlaybackEndNotice notice;
    EXPECT_EQ(QBAL_AudioPopPlaybackEnded(&notice), AUDIO_NOTHING);
    EXPECT_STREQ(QBAL_GetLastError(), "earlier\n") << "nothing to report is no error";

    // 9 is the first number past the valid 0 to 8. A refused value leaves the model as it was.
    EXPECT_EQ(QBAL_EngineSetFalloffModel(9), AUDIO_OUT_OF_RANGE);
    EXPECT_STREQ(QBAL_GetLastError(), "Value does not map to an audio falloff model\n");
    EXPECT_EQ(QBAL_FalloffModel(), 0);
    // Indexed by the engine's model number; the entry is the constant the context must then hold.
    const int32_t map[9] = {0, 0xD001, 0xD002, 0xD003, 0xD004, 0xD005, 0xD006, 0xD007, 0xD008};
    for (int32_t m = 0; m <= 8; ++m) {
        EXPECT_EQ(QBAL_EngineSetFalloffModel(m), AUDIO_OK);
        EXPECT_EQ(c->distanceModel, map[m]);
        EXPECT_EQ(Audio_GetDistanceModel(), map[m]);
    }
    EXPECT_EQ(QBAL_EngineSetFalloffModel(-1), AUDIO_OUT_OF_RANGE);

    // Voice count: the same count changes nothing; a negative one gives 0.
    std::vector<int16_t> pcm;
    uint32_t playing = PlaySine(pcm, 440, 48000);
    RenderOffline(480);
    // Capturing starts just before the repeated count, so an empty log shows that setting 128
    // again did no work, and the source goes on playing.
    CaptureLogs();
    EXPECT_EQ(QBAL_EngineSetNumVoices(128), AUDIO_OK);
    EXPECT_EQ(c->FindSource(playing)->state, AL_PLAYING);
    EXPECT_TRUE(g_log.empty());
    EXPECT_EQ(QBAL_EngineSetNumVoices(16), AUDIO_OK);
    EXPECT_EQ(CountLog("Setting audio channel count to 16\n"), 1);
    EXPECT_EQ(QBAL_VoiceCount(), 16);
    EXPECT_EQ(c->sources.size(), 16u);
    // A real change of count leaves no source playing, even one whose voice number still exists.
    for (ALsource* s : c->sources) EXPECT_NE(s->state, AL_PLAYING);
    EXPECT_EQ(QBAL_EngineSetNumVoices(-5), AUDIO_OK);
    EXPECT_EQ(QBAL_VoiceCount(), 0);
    // With no voices, looking up voice 0 gives source id 0 instead of failing.
    EXPECT_EQ(QBAL_SourceOfVoice(0), 0u);
    EXPECT_EQ(QBAL_EngineSetNumVoices(2147483647), AUDIO_OK);
    EXPECT_EQ(QBAL_VoiceCount(), kQbalMaxVoices) << "a script's count is held to the cap";
    EXPECT_EQ(c->sources.size(), size_t(kQbalMaxVoices));
    EXPECT_EQ(QBAL_EngineSetNumVoices(4), AUDIO_OK);
    InstallDefaults();

    EXPECT_EQ(QBAL_Quit(), AUDIO_OK);
    EXPECT_EQ(qbalcGetCurrentContext(), nullptr);
    EXPECT_EQ(QBAL_GetMixer(), nullptr);
    int32_t count = 0;
    // The two debug queries word the same error differently, one beginning with "The", and both
    // texts are checked exactly.
    EXPECT_EQ(QBAL_EngineGetDebugInfoCount(&count), AUDIO_NOT_INITIALISED);
    EXPECT_STREQ(QBAL_GetLastError(), "Audio context has not been initialised\n");
    AudioDebugInfo row;
    EXPECT_EQ(QBAL_EngineGetDebugInfo(&row), AUDIO_NOT_INITIALISED);
    EXPECT_STREQ(QBAL_GetLastError(), "The audio context has not been initialised\n");

    // A second start begins afresh.
    EXPECT_EQ(QBAL_Init(), AUDIO_OK);
    EXPECT_EQ(QBAL_VoiceCount(), 128);
    EXPECT_EQ(QBAL_FalloffModel(), 0);
}

TEST(AudioLifecycle, DebugRowsAndDebugSignal)
{
    OfflineLibrary lib;
    std::vector<int16_t> pcm;
    // The buffer is named by its own id: the stream queues made theirs at start.
    pcm = Sine(440, 0.5, 48000, 48000);
    const uint32_t buffer = MakeBuffer(pcm.data(), int32_t(pcm.size() * 2), AL_FORMAT_MONO16, 48000);
    const uint32_t s = QBAL_SourceOfVoice(0);
    qbalSourcei(s, AL_BUFFER, int32_t(buffer));
    qbalSourcePlay(s);
    qbalBufferSetName(buffer, "tone");
    AudioDebugSignal sig {};
    // Both acquire and release are refused until debug mode is switched on.
    EXPECT_EQ(QBAL_EngineAcquireDebugSignal(&sig), AUDIO_BAD_STATE);
    EXPECT_STREQ(QBAL_GetLastError(), "Debug mode is not enabled\n");
    EXPECT_EQ(QBAL_EngineReleaseDebugSignal(), AUDIO_BAD_STATE);
    EXPECT_EQ(QBAL_EngineSetDebugMode(1), AUDIO_OK);
    // Two blocks of 480 frames. The row then shows position 960 and progress 960 / 48000 = 0.02.
    RenderOffline(960);

    int32_t count = 0;
    ASSERT_EQ(QBAL_EngineGetDebugInfoCount(&count), AUDIO_OK);
    ASSERT_EQ(count, 128);
    // The rows are written without a size being passed, so the array must hold as many as the
    // count call reported.
    std::vector<AudioDebugInfo> rows(static_cast<size_t>(count));
    ASSERT_EQ(QBAL_EngineGetDebugInfo(rows.data()), AUDIO_OK);
    EXPECT_EQ(rows[0].source, s);
    EXPECT_EQ(rows[0].buffer, int32_t(buffer));
    EXPECT_STREQ(rows[0].bufferName, "tone");
    EXPECT_EQ(rows[0].syncLeader, -1);
    // The source's gain was never changed, and full gain is reported as 65535.
    EXPECT_EQ(rows[0].gain, 65535);
    EXPECT_EQ(rows[0].position, 960);
    EXPECT_FLOAT_EQ(rows[0].progress, 960.0f / 48000);
    EXPECT_EQ(rows[0].state, 2);
    // A voice that has played nothing still gets a row, with buffer -1, the name "none" and state
    // 0.
    EXPECT_EQ(rows[1].buffer, -1);
    EXPECT_STREQ(rows[1].bufferName, "none");
    EXPECT_EQ(rows[1].state, 0);
    EXPECT_EQ(QBAL_EngineGetDebugInfo(nullptr), AUDIO_NULL_POINTER);

    ASSERT_EQ(QBAL_EngineAcquireDebugSignal(&sig), AUDIO_OK);
    ASSERT_NE(sig.samples, nullptr);
    EXPECT_EQ(sig.channels, 2u);
    // The capture holds the latest block, not the 960 frames rendered in all.
    EXPECT_EQ(sig.frames, 480u);
    float peak = 0;
    for (uint32_t i = 0; i < sig.channels * sig.frames; ++i) peak = std::max(peak, std::fabs(sig.samples[i]));
    // A centred sine of amplitude 0.5 peaks near 0.5 x 0.7071 = 0.354 in each channel, so 0.3
    // proves the capture holds the tone.
    EXPECT_GT(peak, 0.3f);
    EXPECT_EQ(QBAL_EngineReleaseDebugSignal(), AUDIO_OK);
}

TEST(AudioLifecycle, DeviceChangeReopensOnceAndCatchesUp)
{
    OfflineLibrary lib;
    EXPECT_EQ(g_made, 1);
    EXPECT_EQ(g_lastOffline->resync, 0) << "the first device has no catch-up";
    std::vector<int16_t> pcm;
    uint32_t s = PlaySine(pcm, 440, 48000);
    RenderOffline(4800);
    ALCcontext_struct* c = qbalcGetCurrentContext();
    EXPECT_EQ(c->FindSource(s)->pos, 4800u);

    QBAL_SignalDeviceChange();
    QBAL_SignalDeviceChange();
    QBAL_SignalDeviceChange();
    // A signal alone already ends the first-device state; the re-open itself waits for the next
    // tick.
    EXPECT_FALSE(QBAL_IsFirstDevice());
    g_now += 100'000'000; // 100 ms without any device
    QBAL_Tick();
    QBAL_Tick();
    EXPECT_EQ(g_made, 2) << "any number of signals: one re-open";
    // Stops the test unless the context runs on the newly built device, because the renders below
    // go straight to g_lastOffline.
    ASSERT_EQ(Offline(), g_lastOffline);
    EXPECT_EQ(g_lastOffline->resync, 1);
    EXPECT_EQ(c->FindSource(s)->state, AL_PLAYING) << "sources survive";

    std::vector<float> out(960);
    // Rendered directly, without RenderOffline, so the clock stands still and the catch-up is the
    // only extra movement.
    g_lastOffline->Render(out.data(), 480);
    EXPECT_EQ(g_lastOffline->resync, 0);
    // 110 ms since the last mix (its block's 10 ms and the 100 ms gap):
    // 5280 frames due, 480 of them this block.
    EXPECT_EQ(c->FindSource(s)->pos, 4800u + 4800u + 480u);
    // The position goes from 10080 to 10560, just this block's 480 frames.
    g_lastOffline->Render(out.data(), 480);
    EXPECT_EQ(c->FindSource(s)->pos, 4800u + 4800u + 960u) << "catch-up runs once";

    // A new start after the library stopped has no catch-up to do.
    QBAL_SignalDeviceChange();
    // Quits with the signal still pending, no tick having taken it. The quit must drop it, or the
    // next start would be treated as a re-open.
    QBAL_Quit();
    EXPECT_TRUE(QBAL_IsFirstDevice());
    EXPECT_FALSE(QBAL_TakeDeviceChange());
    ASSERT_EQ(QBAL_Init(), AUDIO_OK);
    EXPECT_EQ(g_lastOffline->resync, 0);
}

// ---- measured with sox -------------------------------------------------------------

class AudioMeasured : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip raised in SetUp keeps the test body from running at all.
        if (system("sox --version > /dev/null 2>&1") != 0) GTEST_SKIP() << "sox is not installed";
    }
    std::map<std::string, double> Measure(const std::vector<float>& out, const std::string& effects)
    {
        // Every call overwrites the same file. That works because the statistics are returned by
        // value before the next call.
        const std::string path = dir.Path() + "render.wav";
        WriteWavFloat(path, out, 2, 48000);
        return SoxStat(path, effects);
    }
    TempFolder dir {"qv_audio_sox"};
};

TEST_F(AudioMeasured, CentredSinePeaksAtConstantPower)
{
    OfflineLibrary lib;
    std::vector<int16_t> pcm;
    PlaySine(pcm, 440, 48000);
    auto out = RenderOffline(48000);
    for (const char* ch : {"remix 1", "remix 2"}) {
        auto st = Measure(out, ch);
        // Constant power gives each side cos 45° = 0.7071 of the amplitude: 0.5 x 0.7071 = 0.3536.
        EXPECT_NEAR(st["Maximum amplitude"], 0.3536, 0.001) << ch;
        // The keys must match sox's labels to the space. A mistyped key makes the map return 0,
        // which shows up as a failed measurement.
        EXPECT_NEAR(st["Rough   frequency"], 440, 440 * 0.02) << ch;
    }
}

TEST_F(AudioMeasured, PitchAndSourceRate)
{
    // Pitch 2 uses up 48000 frames in 0.5 s and doubles 440 Hz to 880. The 22050 Hz source is
    // resampled, so it keeps both its length of 1 s and its 440 Hz.
    struct Case {
        const char* what;
        uint32_t rate;
        float pitch;
        double hz, seconds;
    } cases[] = {
        {"pitch 2", 48000, 2.0f, 880, 0.5},
        {"22050 Hz source", 22050, 1.0f, 440, 1.0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made inside the loop so each case starts with a fresh library and clock.
        OfflineLibrary lib;
        std::vector<int16_t> pcm;
        PlaySine(pcm, 440, c.rate, c.pitch);
        // 1.5 s, longer than either sound, so that the end of the tone falls inside the render.
        auto out = RenderOffline(72000);
        // The tolerance is a little more than one 10 ms block.
        EXPECT_NEAR(AudibleSeconds(out), c.seconds, 0.011);
        // Measures the first 0.4 s, where both cases are still sounding; trailing silence would
        // upset the frequency estimate.
        auto st = Measure(out, "remix 1 trim 0 0.4");
        EXPECT_NEAR(st["Rough   frequency"], c.hz, c.hz * 0.02);
        EXPECT_NEAR(st["Maximum amplitude"], 0.3536, 0.002);
    }
}

TEST_F(AudioMeasured, HardRightLeavesTheLeftChannelSilent)
{
    OfflineLibrary lib;
    std::vector<int16_t> pcm;
    uint32_t s = PlaySine(pcm, 440, 48000);
    // Listener faces +z with up +y: its right is -x.
    qbalSource3f(s, AL_POSITION, -1000, 0, 0);
    // Switches distance attenuation off for this source; otherwise 1000 units would quieten it and
    // hide what panning does. The right side then carries the full 0.5.
    qbalSourcei(s, AL_DISTANCE_MODEL, 0);
    auto out = RenderOffline(24000);
    auto left = Measure(out, "remix 1");
    auto right = Measure(out, "remix 2");
    // An entirely silent channel has no logarithm, so it is given -999 dB, which passes the limit.
    const double leftDb = left["Maximum amplitude"] > 0 ? 20 * std::log10(left["Maximum amplitude"]) : -999;
    EXPECT_LE(leftDb, -90);
    EXPECT_NEAR(right["Maximum amplitude"], 0.5, 0.002);
}

TEST_F(AudioMeasured, OneSecondGainRampFallsLinearly)
{
    OfflineLibrary lib;
    std::vector<int16_t> pcm;
    // Two seconds of tone outlast the ramp, so the fall measured comes from the gain and not from
    // the sound ending.
    uint32_t s = PlaySine(pcm, 440, 48000, 1.0f, 2.0);
    // The gain set every 10 ms, as the frame tick does, from 1 to 0 over 1 s.
    std::vector<float> out, tmp(960);
    for (int block = 0; block < 100; ++block) {
        // Set before the block is rendered: the first block targets 0.99 and the last 0.
        qbalSourcef(s, AL_GAIN, 1.0f - float(block + 1) / 100);
        Offline()->Render(tmp.data(), 480);
        out.insert(out.end(), tmp.begin(), tmp.end());
        g_now += 10'000'000;
        QBAL_Tick();
    }
    // The RMS at gain 1: peak 0.5 x 0.7071, divided by the square root of 2 for a sine, which is
    // 0.25.
    const double full = 0.5 * 0.70710677 / std::sqrt(2.0);
    for (int w = 0; w < 10; ++w) {
        auto st = Measure(out, "remix 1 trim " + std::to_string(w * 0.1) + " 0.1");
        // A linear ramp averages its midpoint over a window: 0.95 x 0.25 = 0.2375 for the first
        // and 0.05 x 0.25 = 0.0125 for the last.
        const double expected = full * (1.0 - (w + 0.5) / 10);
        // The fixed part, 0.005, gives the quiet last windows room that a purely relative
        // tolerance would not.
        EXPECT_NEAR(st["RMS     amplitude"], expected, 0.02 * full + 0.01 * expected) << "window " << w;
    }
}

// The whole chain through SDL: the disk driver writes what it is given.
TEST_F(AudioMeasured, SdlDiskDriverCarriesTheMix)
{
    const std::string raw = dir.Path() + "disk.raw";
    // SDL picks its driver from the environment when its audio starts, so both variables are set
    // before QBAL_Init.
    setenv("SDL_AUDIODRIVER", "disk", 1);
    setenv("SDL_DISKAUDIOFILE", raw.c_str(), 1);
    InstallDefaults();
    QBAL_Quit();
    // This test runs on real time, as the SDL device takes its blocks at its own pace.
    QBAL_SetClock(nullptr);
    CaptureLogs();
    ASSERT_EQ(QBAL_Init(), AUDIO_OK);
    ALCdevice_struct* d = qbalcGetContextsDevice(qbalcGetCurrentContext());
    ASSERT_NE(dynamic_cast<ALCdevice_sdl*>(d), nullptr) << (g_log.empty() ? "" : g_log[0].second);
    // Copied now because the device is not to be used after QBAL_Quit, and the raw file carries no
    // header to tell its layout.
    const uint32_t rate = d->frequency, channels = ChannelsOfFormat(d->format), bytes = BytesPerSample(d->format);
    QBAL_Tick();
    std::vector<int16_t> pcm;
    PlaySine(pcm, 440, 48000, 1.0f, 0.5);
    const auto t0 = std::chrono::steady_clock::now();
    // 800 ms leaves the 0.5 s tone time to pass through the device's buffering.
    while (std::chrono::steady_clock::now() - t0 < std::chrono::milliseconds(800)) {
        QBAL_Tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Closes the device before the file is read, so that the output is complete.
    QBAL_Quit();
    unsetenv("SDL_AUDIODRIVER");
    unsetenv("SDL_DISKAUDIOFILE");
    InstallDefaults();
    const std::string fmt = std::string("-t raw -e ") + (bytes == 4 ? "floating-point -b 32" : "signed-integer -b 16")
                          + " -c " + std::to_string(channels) + " -r " + std::to_string(rate) + " ";
    auto st = SoxStat(fmt + raw, "remix 1");
    EXPECT_NEAR(st["Maximum amplitude"], 0.3536, 0.005);

    // A starved render thread lets the device run dry, and the device fills
    // the gap with silence; the mix itself must arrive whole and in order.
    // Runs of exact zeros are taken out before the signal is measured.
    std::vector<float> left;
    FILE* f = fopen(raw.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // Holds one frame across all channels; only its first sample, the left channel, is kept.
    std::vector<uint8_t> frame(size_t(channels) * bytes);
    while (fread(frame.data(), frame.size(), 1, f) == 1) {
        float v;
        if (bytes == 4) memcpy(&v, frame.data(), 4);
        else {
            int16_t i16;
            memcpy(&i16, frame.data(), 2);
            v = i16 / 32768.0f;
        }
        left.push_back(v);
    }
    fclose(f);
    std::vector<float> audible;
    for (size_t i = 0; i < left.size();) {
        size_t j = i;
        while (j < left.size() && left[j] == 0) ++j;
        // One or two zeros in a row can belong to the sine and are kept; three or more count as a
        // gap and are dropped. So 0, 0, a stays whole, while 480 zeros and then a leave just a.
        if (j - i < 3) audible.insert(audible.end(), left.begin() + long(i), left.begin() + long(j));
        if (j < left.size()) audible.push_back(left[j]);
        // Steps past the sample that ended the run. After a run reaching the end of the data this
        // goes beyond the size, which ends the loop.
        i = j + 1;
    }
    std::vector<float> stereo;
    for (float v : audible) {
        stereo.push_back(v);
        stereo.push_back(v);
    }
    const std::string joined = dir.Path() + "joined.wav";
    WriteWavFloat(joined, stereo, 2, rate);
    auto js = SoxStat(joined, "remix 1");
    // The length shows that no part of the 0.5 s tone was lost or repeated; the frequency would
    // shift if the pieces were badly joined.
    EXPECT_NEAR(js["Length (seconds)"], 0.5, 0.01);
    EXPECT_NEAR(js["Rough   frequency"], 440, 440 * 0.02);
}
