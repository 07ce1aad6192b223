// Sounds in the audio library on the offline device: gain ramps, notices,
// assets and their id spaces, voices and stealing, stops and fades, loop and
// pitch clipping, and audio groups with their loader thread.
#include "tests/audio/AudioTestUtil.h"

#include "QBAL/src/AudioSounds.h"

#include <chrono>
#include <cstring>
#include <thread>

using namespace audiotest;

namespace {

// Handed to the library as its device factory. The device is stereo float, which is why Render
// below keeps two floats for each frame.
ALCdevice_struct* MakeOffline() { return new ALCdevice_offline(AL_FORMAT_STEREO_FLOAT32, 48000); }

// The cast is unchecked, so this holds only while the current context runs on a device from
// MakeOffline.
ALCdevice_offline* Offline()
{
    return static_cast<ALCdevice_offline*>(qbalcGetContextsDevice(qbalcGetCurrentContext()));
}

// A sound data entry: the length word, then a mono 16-bit WAV image of a sine.
std::vector<uint8_t> SineEntry(double hz, double seconds, double amplitude = 0.5, uint32_t rate = 48000)
{
    const std::vector<int16_t> pcm = Sine(hz, amplitude, rate, uint32_t(rate * seconds));
    std::vector<uint8_t> w;
    // Copies the value's own bytes, which gives the little-endian order WAV needs on a
    // little-endian host.
    auto u32 = [&](uint32_t v) { w.insert(w.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
    auto u16 = [&](uint16_t v) { w.insert(w.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2); };
    const uint32_t bytes = uint32_t(pcm.size() * 2);
    // Counts the 44 header bytes and the samples, but not this word itself. For 0.1 s at 48 kHz
    // that is 44 + 9600 = 9644.
    u32(44 + bytes);
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    // A RIFF size leaves out the first eight bytes of the file, hence 36 and not 44.
    u32(36 + bytes);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    // A 16-byte format block: PCM, one channel, the rate, bytes per second, two bytes per frame
    // and 16 bits per sample.
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    u32(bytes);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm.data());
    w.insert(w.end(), p, p + bytes);
    return w;
}

// The seconds value sets both the length of the generated sine and the duration the asset
// declares, so the two agree.
struct SoundSpec {
    const char* name;
    int32_t type;
    int32_t group;
    double seconds;
};

// The library on the offline device with sounds registered before it starts
// (as the game-data loader does): group 0 and, when asked, group 1.
struct Library {
    // The library is given pointers into these vectors, so they must live as long as it does. When
    // the outer vector grows, the inner ones are moved and keep their storage, so pointers handed
    // out earlier stay valid.
    std::vector<std::vector<uint8_t>> data;
    std::vector<int32_t> ids;

    // The order matters. Quit first drops what an earlier test left behind, the clock and device
    // factory are in place before anything starts, and the sounds and groups are registered before
    // Init.
    explicit Library(const std::vector<SoundSpec>& sounds, bool secondGroup = false)
    {
        InstallDefaults();
        CaptureLogs();
        QBAL_Quit();
        g_now = 1'000'000'000;
        QBAL_SetClock(FakeNow);
        QBAL_SetOutputDeviceFactory(MakeOffline);
        // Counts across both groups, so a group 1 sound listed second has index 1 and not 0. The
        // loader test depends on this.
        int32_t index0 = 0;
        for (const SoundSpec& s : sounds) {
            AudioAssetDescriptor d {s.name, nullptr, s.type, 1.0f, s.group, index0, float(s.seconds)};
            int32_t id = -1;
            EXPECT_EQ(QBAL_AssetCreate(&d, &id), AUDIO_OK);
            ids.push_back(id);
            data.push_back(SineEntry(440, s.seconds));
            // Group 1 sounds get no data here; they have to wait until their group's image is
            // supplied.
            if (s.group == 0) EXPECT_EQ(QBAL_GroupSetAssetData(0, index0, data.back().data()), AUDIO_OK);
            ++index0;
        }
        int32_t g = -1;
        EXPECT_EQ(QBAL_GroupCreate("audiogroup_default", "", &g), AUDIO_OK);
        if (secondGroup) EXPECT_EQ(QBAL_GroupCreate("music", "audiogroup1.dat", &g), AUDIO_OK);
        EXPECT_EQ(QBAL_Init(), AUDIO_OK);
        QBAL_Tick();
    }
    // Quit runs while the sample data still exists, since members are destroyed only after this
    // body. The clock and device factory are taken away once the library has stopped using them.
    ~Library()
    {
        QBAL_Quit();
        QBAL_SetOutputDeviceFactory(nullptr);
        QBAL_SetClock(nullptr);
        InstallDefaults();
    }
    // Goes block by block: mix, move the clock on by the block's length, then tick. 480 frames are
    // 10 ms. A length that is no multiple of the block is rounded up, so 500 frames give 960. The
    // result is interleaved stereo, two floats per frame.
    std::vector<float> Render(uint32_t frames, uint32_t block = 480)
    {
        std::vector<float> out, tmp(block * 2);
        for (uint32_t done = 0; done < frames; done += block) {
            Offline()->Render(tmp.data(), block);
            out.insert(out.end(), tmp.begin(), tmp.end());
            g_now += int64_t(block) * 1'000'000'000 / 48000;
            QBAL_Tick();
        }
        return out;
    }
};

// Returns the instance id, or -1 when the library refused to play. The id starts as -2, so a call
// that wrote nothing can be told from a refusal. Kind 1 places the sound 50 units away, with
// falloff from 10 to 100.
int32_t Play(int32_t sound, double priority = 0, int32_t kind = 0)
{
    AudioPlayDescriptor d;
    d.kind = kind;
    d.soundId = sound;
    d.priority = priority;
    if (kind == 1) d.x = 50, d.falloffRef = 10, d.falloffMax = 100;
    int32_t id = -2;
    EXPECT_EQ(QBAL_AudioPlay(&d, &id), AUDIO_OK);
    return id;
}

// Empties the queue, so a second call returns only what has ended since.
std::vector<AudioPlaybackEndNotice> Notices()
{
    std::vector<AudioPlaybackEndNotice> out;
    AudioPlaybackEndNotice n {};
    while (QBAL_AudioPopPlaybackEnded(&n) == AUDIO_OK) out.push_back(n);
    return out;
}

// Takes both channels together as one run of samples. An empty run gives 0, which avoids dividing
// by zero.
double Rms(const std::vector<float>& s)
{
    double sum = 0;
    for (float v : s) sum += double(v) * v;
    return s.empty() ? 0 : std::sqrt(sum / double(s.size()));
}

} // namespace

TEST(GainRamp, MovesLinearlyAndLeavesTheRunningListWhenDone)
{
    InstallDefaults();
    g_now = 1'000'000'000;
    QBAL_SetClock(FakeNow);
    {
        GainRamp r(1.0f);
        const int32_t before = QBAL_RunningRampCount();
        r.Set(0.5f, 1000);
        EXPECT_EQ(QBAL_RunningRampCount(), before + 1);
        // Half of the 1000 ms has passed, so the gain is midway between 1 and 0.5.
        g_now += 500'000'000;
        EXPECT_TRUE(r.Update(g_now));
        EXPECT_NEAR(r.Get(), 0.75f, 1e-4);
        // A new ramp starts from where this one is: no jump.
        r.Set(1.0f, 1000);
        EXPECT_NEAR(r.Get(), 0.75f, 1e-4);
        // Setting a ramp that is already running does not list it a second time.
        EXPECT_EQ(QBAL_RunningRampCount(), before + 1);
        g_now += 1'000'000'000;
        // Update returns false once the target is reached; here the full 1000 ms have passed.
        EXPECT_FALSE(r.Update(g_now));
        EXPECT_EQ(r.Get(), 1.0f);
        // A duration of zero, or a negative one as in the next call, takes effect at once without
        // a ramp.
        r.Set(0.25f, 0);
        EXPECT_EQ(r.Get(), 0.25f);
        r.Set(0.5f, -10);
        EXPECT_EQ(r.Get(), 0.5f);
        EXPECT_FALSE(r.Running());
        // Left running on purpose, so that the end of the scope destroys a ramp still on the list.
        r.Set(0.0f, 100);
    }
    // A ramp destroyed while running is off the list.
    EXPECT_EQ(QBAL_RunningRampCount(), 0);
    QBAL_SetClock(nullptr);
}

TEST(SoundAssets, IdSpacesPlaceholdersAndNames)
{
    InstallDefaults();
    QBAL_Quit();
    AudioAssetDescriptor a {"snd_a", nullptr, 0, 1.0f, 0, 0, 1.0f};
    // A placeholder takes the next index, so the sounds after it keep the ids their position gives
    // them.
    AudioAssetDescriptor hole {"unused", nullptr, 104, 1.0f, -1, -1, -1.0f};
    // Has the same name as the first asset, to show which of the two a lookup finds.
    AudioAssetDescriptor b {"snd_a", nullptr, 0, 1.0f, 0, 1, 1.0f};
    // The path need not exist: registering the asset and reading the path back both succeed
    // without it.
    AudioAssetDescriptor s {"snd_stream", "/nowhere/music.ogg", 100, 1.0f, 0, 2, 3.0f};
    int32_t i0 = -1, i1 = -1, i2 = -1, i3 = -1;
    ASSERT_EQ(QBAL_AssetCreate(&a, &i0), AUDIO_OK);
    ASSERT_EQ(QBAL_AssetCreate(&hole, &i1), AUDIO_OK);
    ASSERT_EQ(QBAL_AssetCreate(&b, &i2), AUDIO_OK);
    ASSERT_EQ(QBAL_AssetCreate(&s, &i3), AUDIO_OK);
    EXPECT_EQ(std::vector<int32_t>({i0, i1, i2, i3}), std::vector<int32_t>({0, 1, 2, 3}));
    int32_t count = 0, index = -1, type = -1;
    EXPECT_EQ(QBAL_AssetGetCount(&count), AUDIO_OK);
    EXPECT_EQ(count, 3); // the placeholder keeps its index but is not counted
    // Sized from the count above, which leaves out the placeholder; the ids written are the real
    // ones and so have a gap at 1.
    std::vector<int32_t> ids(3);
    QBAL_AssetGetIds(ids.data());
    EXPECT_EQ(ids, std::vector<int32_t>({0, 2, 3}));
    EXPECT_EQ(QBAL_AssetGetIndex("snd_a", &index), AUDIO_OK);
    // Of the two assets with this name, at 0 and 2, the earlier one wins.
    EXPECT_EQ(index, 0);
    EXPECT_EQ(QBAL_AssetGetIndex("nothing", &index), AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(QBAL_AudioGetType(3, &type), AUDIO_OK);
    EXPECT_EQ(type, 1);
    // An id past the instance base read as an asset: the sound of id mod 100000.
    EXPECT_EQ(QBAL_AudioGetType(400003, &type), AUDIO_OK);
    EXPECT_EQ(type, 1);
    // 100000 also leaves 0 when divided by 100000, but it lies below the instance base and so is
    // not read as asset 0.
    EXPECT_EQ(QBAL_AudioGetType(100000, &type), AUDIO_NO_OBJECT);
    EXPECT_EQ(QBAL_AudioGetType(-1, &type), AUDIO_NO_OBJECT);
    float seconds = 0;
    // Past the instance base this reads as asset 99999. There is none, and the answer is about an
    // instance, not an object.
    EXPECT_EQ(QBAL_AudioGetDuration(499999, &seconds), AUDIO_NO_INSTANCE);
    uint8_t exists = 1;
    // An unknown id is an ordinary question here: the call succeeds and answers 0.
    EXPECT_EQ(QBAL_AudioExists(99999, &exists), AUDIO_OK);
    EXPECT_EQ(exists, 0);
    const char* path = nullptr;
    EXPECT_EQ(QBAL_AudioGetStreamPath(3, &path), AUDIO_OK);
    EXPECT_STREQ(path, "/nowhere/music.ogg");
    EXPECT_EQ(QBAL_GroupSetAssetData(0, 7, nullptr), AUDIO_NO_OBJECT);
    QBAL_AssetsReset();
    EXPECT_EQ(QBAL_AssetGetCount(&count), AUDIO_OK);
    EXPECT_EQ(count, 0);
}

TEST(SoundInstances, PlayedSoundIsHeardAndItsEndNoticedOnce)
{
    Library lib({{"snd_beep", 0, 0, 0.1}, {"snd_other", 0, 0, 0.1}});
    const int32_t a = Play(0);
    const int32_t b = Play(1);
    // Instance ids start just above 400000 and rise by one with each play, which keeps them apart
    // from asset ids.
    ASSERT_GE(a, 400001);
    EXPECT_EQ(b, a + 1);
    uint8_t on = 0;
    EXPECT_EQ(QBAL_AudioIsPlaying(a, &on), AUDIO_OK);
    EXPECT_EQ(on, 1);
    int32_t asset = -1;
    EXPECT_EQ(QBAL_AudioGetIdFromVoice(b, &asset), AUDIO_OK);
    EXPECT_EQ(asset, 1);
    // Two sines of amplitude 0.5, centred: heard at about 0.5 x 0.707 each (in phase).
    const std::vector<float> out = lib.Render(2400);
    // One sound alone has an RMS of about 0.25 and two in phase about 0.5, so passing 0.3 needs
    // both to be heard.
    EXPECT_GT(Rms(out), 0.3);
    // Each sound lasts 4800 frames and only 2400 have been rendered, so neither has ended.
    EXPECT_TRUE(Notices().empty());
    lib.Render(9600);
    const auto n = Notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].instanceId, a);
    EXPECT_EQ(n[0].assetId, 0);
    // Zero means that the sound ran to its end; a sound cut short is marked 1, as the next test
    // shows.
    EXPECT_EQ(n[0].stopped, 0);
    EXPECT_EQ(n[1].instanceId, b);
    EXPECT_EQ(QBAL_AudioIsPlaying(a, &on), AUDIO_OK);
    EXPECT_EQ(on, 0);
    AudioPlaybackEndNotice none {};
    EXPECT_EQ(QBAL_AudioPopPlaybackEnded(&none), AUDIO_NOTHING);
}

TEST(SoundInstances, OneVoiceCarriesItsNoticesInOrderAndAStopIsMarked)
{
    Library lib({{"snd_long", 0, 0, 2.0}});
    // With a single voice the second play has to reuse the first one's, so both notices come from
    // the same voice.
    ASSERT_EQ(QBAL_EngineSetNumVoices(1), AUDIO_OK);
    const int32_t first = Play(0, 1);
    lib.Render(480);
    ASSERT_EQ(QBAL_AudioStop(first), AUDIO_OK);
    // Stopped with a fade: the asset no longer counts as playing at once.
    uint8_t on = 1;
    EXPECT_EQ(QBAL_AudioIsPlaying(0, &on), AUDIO_OK);
    EXPECT_EQ(on, 0);
    const int32_t second = Play(0, 1); // steals the fading voice (its priority is the lowest)
    ASSERT_EQ(second, first + 1);
    lib.Render(480);
    // Stops by asset id, which reaches the instance playing that sound.
    QBAL_AudioStop(0);
    lib.Render(4800);
    const auto n = Notices();
    ASSERT_EQ(n.size(), 2u);
    EXPECT_EQ(n[0].instanceId, first);
    EXPECT_EQ(n[0].stopped, 1);
    EXPECT_EQ(n[1].instanceId, second);
    EXPECT_EQ(n[1].stopped, 1);
    // A voice-count change turns what is pending into stopped notices.
    const int32_t third = Play(0, 1);
    // Nothing is rendered between the play and this call, so the notice comes from the change of
    // voice count itself.
    ASSERT_EQ(QBAL_EngineSetNumVoices(2), AUDIO_OK);
    const auto flushed = Notices();
    ASSERT_EQ(flushed.size(), 1u);
    EXPECT_EQ(flushed[0].instanceId, third);
    EXPECT_EQ(flushed[0].stopped, 1);
}

TEST(SoundInstances, AllVoicesBusyStealOnlyForAHigherPriority)
{
    Library lib({{"snd_long", 0, 0, 1.0}});
    std::vector<int32_t> ids;
    // Takes up all the voices the library starts with, each at priority 5.
    for (int i = 0; i < 128; ++i) ids.push_back(Play(0, 5));
    for (int32_t id : ids) ASSERT_GE(id, 400001);
    // An equal priority is not enough to take a voice, so the play is refused.
    EXPECT_EQ(Play(0, 5), -1);
    const int32_t high = Play(0, 6);
    ASSERT_GE(high, 400001);
    uint8_t on = 1;
    QBAL_AudioIsPlaying(ids[0], &on);
    EXPECT_EQ(on, 0); // the earliest of the lowest was taken
    QBAL_AudioIsPlaying(ids[1], &on);
    EXPECT_EQ(on, 1);
    lib.Render(480);
    const auto n = Notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_EQ(n[0].instanceId, ids[0]);
    EXPECT_EQ(n[0].stopped, 1);
}

TEST(SoundInstances, PlainPlayAfterAPositionedOneIsNotAttenuated)
{
    Library lib({{"snd_tone", 0, 0, 1.0}});
    ASSERT_EQ(QBAL_EngineSetNumVoices(1), AUDIO_OK);
    ASSERT_EQ(QBAL_EngineSetFalloffModel(2), AUDIO_OK); // inverse distance, clamped
    // Leaves the only voice with a distance model set, which the plain play further down must not
    // inherit.
    const int32_t at = Play(0, 0, 1);
    ASSERT_GE(at, 0);
    int32_t model = -1;
    qbalGetSourcei(QBAL_SourceOfVoice(0), AL_DISTANCE_MODEL, &model);
    EXPECT_NE(model, 0);
    // Frees the single voice, so the plain play lands on the source that was just used with a
    // position.
    QBAL_AudioStopAll(1);
    const int32_t plain = Play(0);
    ASSERT_GE(plain, 0);
    qbalGetSourcei(QBAL_SourceOfVoice(0), AL_DISTANCE_MODEL, &model);
    EXPECT_EQ(model, 0);
    // A centred sine of 0.5 is 0.3536 a channel (RMS 0.25), not 10/50 of it.
    EXPECT_NEAR(Rms(lib.Render(4800)), 0.25, 0.01);
}

TEST(SoundInstances, GainPitchPositionAndPause)
{
    Library lib({{"snd_tone", 0, 0, 1.0}});
    const int32_t id = Play(0);
    // A negative gain is held at 0, with no fade.
    QBAL_AudioSetGain(id, -3, 0);
    float g = 1;
    QBAL_AudioGetGain(id, &g);
    EXPECT_EQ(g, 0.0f);
    EXPECT_LT(Rms(lib.Render(2400)), 0.01);
    QBAL_AudioSetGain(id, 1, 1000); // a fade reaches the source through the tick
    // 24000 frames are half of the 1000 ms fade, so the gain stands near 0.5. It moves by 0.01
    // with each tick, which the tolerance allows for.
    lib.Render(24000);
    QBAL_AudioGetGain(id, &g);
    EXPECT_NEAR(g, 0.5f, 0.02f);
    QBAL_AudioSetPitch(id, 0);
    float p = 0;
    QBAL_AudioGetPitch(id, &p);
    // A pitch of 0 reads back as the smallest normal float, while the warning shows the source
    // itself held at 0.003906, or 1/256.
    EXPECT_EQ(p, 1.1754944e-38f);
    EXPECT_EQ(CountLog("Warning: Source pitch was clipped to 0.003906\n"), 1);
    QBAL_AudioSetPitch(id, 1);
    EXPECT_EQ(QBAL_AudioSetPlaybackPosition(id, 0.25f), AUDIO_OK);
    float pos = 0;
    QBAL_AudioGetPlaybackPosition(id, &pos);
    EXPECT_NEAR(pos, 0.25f, 0.001f);
    // The sound lasts exactly 1.0 s, so this position is already out of range: the end is not a
    // valid place to start.
    EXPECT_EQ(QBAL_AudioSetPlaybackPosition(0, 1.0f), AUDIO_OUT_OF_RANGE);
    EXPECT_EQ(QBAL_AudioPause(id), AUDIO_OK);
    uint8_t flag = 0;
    QBAL_AudioIsPaused(id, &flag);
    EXPECT_EQ(flag, 1);
    QBAL_AudioIsPlaying(id, &flag);
    EXPECT_EQ(flag, 1); // paused counts as playing
    QBAL_AudioResume(id);
    QBAL_AudioIsPaused(id, &flag);
    EXPECT_EQ(flag, 0);
    uint32_t mask = 7;
    EXPECT_EQ(QBAL_AudioGetListenerMask(0, &mask), AUDIO_OK);
    EXPECT_EQ(mask, 7u); // an asset id leaves it untouched
    // A listener mask can be set only on an instance; an asset id is refused.
    EXPECT_EQ(QBAL_AudioSetListenerMask(0, 3), AUDIO_NO_INSTANCE);
}

TEST(SoundInstances, LoopPointsAreClippedWithTheirWarnings)
{
    Library lib({{"snd_tone", 0, 0, 1.0}});
    const int32_t id = Play(0);
    QBAL_LoopSetStart(id, -1);
    // Starts at a value the library would not return, so the 0 below must have been written by the
    // call.
    double v = -5;
    QBAL_LoopGetStart(id, &v);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(CountLog("Warning: Loop start was clipped to 0.000000 as it cannot be negative (-1.000000)\n"), 1);
    // Beyond the end of the sound, so it is held to the duration of 1 s.
    QBAL_LoopSetStart(id, 5);
    QBAL_LoopGetStart(id, &v);
    EXPECT_EQ(v, 1.0);
    QBAL_LoopSetStart(id, 0.2);
    // Cleared so that the next check sees only what the following call logs.
    g_log.clear();
    // Zero stands for no loop end, so it is accepted without a warning although the start is at
    // 0.2.
    QBAL_LoopSetEnd(id, 0);
    EXPECT_TRUE(g_log.empty());
    QBAL_LoopSetEnd(id, -2);
    QBAL_LoopGetEnd(id, &v);
    EXPECT_EQ(v, 0.0);
    EXPECT_EQ(CountLog("Warning: Loop end (-2.000000) was clipped to 0.000000 as it cannot be less than the loop start "
                       "(0.000000)\n"),
              1);
    // An end past the sound is held to its duration, as the start was.
    QBAL_LoopSetEnd(id, 3);
    QBAL_LoopGetEnd(id, &v);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(QBAL_LoopSetStart(0, 9), AUDIO_OK);
    QBAL_LoopGetStart(0, &v);
    EXPECT_EQ(v, 1.0); // no loop end: held to the duration
    QBAL_AudioStop(id);
    QBAL_LoopGetStart(id, &v); // a stopping instance is not found
    EXPECT_EQ(QBAL_LoopSetState(id, 1), AUDIO_NO_INSTANCE);
}

TEST(SoundInstances, EmitterPlaysTakeItsMaskAndRefuseInactiveEmitters)
{
    Library lib({{"snd_tone", 0, 0, 1.0}});
    int32_t e = -1;
    ASSERT_EQ(QBAL_EmitterCreate(&e), AUDIO_OK);
    AudioPlayDescriptor d;
    // Kind 2 plays on an emitter, so the emitter field is used in place of a position.
    d.kind = 2;
    d.soundId = 0;
    d.emitter = e;
    d.listenerMask = 6;
    int32_t id = -1;
    QBAL_AudioPlay(&d, &id);
    ASSERT_GE(id, 400001);
    uint32_t mask = 0;
    QBAL_AudioGetListenerMask(id, &mask);
    EXPECT_EQ(mask, 6u);
    // The same descriptor is used again after the free. The index is still known but inactive,
    // which gives a different message from index 77, which was not created at all.
    QBAL_EmitterFree(e);
    QBAL_AudioPlay(&d, &id);
    EXPECT_EQ(id, -1);
    EXPECT_EQ(CountLog("Error: Emitter " + std::to_string(e) + " is inactive\n"), 1);
    d.emitter = 77;
    QBAL_AudioPlay(&d, &id);
    EXPECT_EQ(CountLog("Error: No emitter found for index 77\n"), 1);
}

TEST(AudioGroups, LoadOnTheLoaderThreadThenUnloadWhenSilent)
{
    Library lib({{"snd_ui", 0, 0, 0.5}, {"snd_music", 0, 1, 0.5}}, true);
    double progress = -1;
    QBAL_GroupGetLoadProgress(0, &progress);
    // Group 0 needs no loading and reports full progress from the start.
    EXPECT_EQ(progress, 100.0);
    int32_t state = -1;
    EXPECT_EQ(QBAL_GroupIsLoaded(1, &state), AUDIO_OK);
    EXPECT_EQ(state, 0);
    // The sound is registered, but its group has no data yet, so the play is refused and logged.
    EXPECT_EQ(Play(1), -1);
    EXPECT_EQ(CountLog("Error: Audio group for snd_music (1) is not loaded\n"), 1);
    // The image the engine hands over: the sound's entry (group 1, index 1).
    uint8_t* image = static_cast<uint8_t*>(QBAL_Alloc(lib.data[1].size()));
    memcpy(image, lib.data[1].data(), lib.data[1].size());
    // Points the sound at its entry inside the image, and has to come before the load.
    ASSERT_EQ(QBAL_GroupSetAssetData(1, 1, image), AUDIO_OK);
    ASSERT_EQ(QBAL_GroupLoad(1, image), AUDIO_OK);
    // A load already under way refuses a second one. An unknown group gives the same code.
    EXPECT_EQ(QBAL_GroupLoad(1, image), AUDIO_BAD_STATE);
    EXPECT_EQ(QBAL_GroupLoad(5, image), AUDIO_BAD_STATE);
    // The loader works on its own thread, so the state is polled, with a tick each time to let the
    // library move on. The limit of 200 rounds, at least 0.4 s of sleeping, keeps a stuck load
    // from hanging the test. State 2 means loaded.
    for (int i = 0; i < 200 && state != 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        QBAL_Tick();
        QBAL_GroupIsLoaded(1, &state);
    }
    ASSERT_EQ(state, 2);
    int32_t group = -1;
    EXPECT_EQ(QBAL_GroupPopLoaded(&group), AUDIO_OK);
    EXPECT_EQ(group, 1);
    // Each finished load is reported once.
    EXPECT_EQ(QBAL_GroupPopLoaded(&group), AUDIO_NOTHING);
    EXPECT_EQ(CountLog("Audio group 1 -> Loaded\n"), 1);
    const int32_t id = Play(1);
    ASSERT_GE(id, 0);
    // The default group cannot be unloaded.
    EXPECT_EQ(QBAL_GroupUnload(0), AUDIO_BAD_STATE);
    ASSERT_EQ(QBAL_GroupUnload(1), AUDIO_OK);
    // Its sound fades out; the image comes back only once it is silent.
    uint8_t* back = nullptr;
    EXPECT_EQ(QBAL_GroupPopReleasedImage(&back), AUDIO_NOTHING);
    lib.Render(4800);
    QBAL_GroupIsLoaded(1, &state);
    EXPECT_EQ(state, 0);
    ASSERT_EQ(QBAL_GroupPopReleasedImage(&back), AUDIO_OK);
    // The very same pointer comes back, and the caller then frees it through the library's own
    // allocator.
    EXPECT_EQ(back, image);
    QBAL_Free(back);
    EXPECT_EQ(CountLog("Audio group 1 -> Unloaded\n"), 1);
}

TEST(AudioGroups, AGroupWithoutSoundsCannotLoad)
{
    Library lib({{"snd_ui", 0, 0, 0.5}}, true);
    // Group 1 exists but no sound was registered in it, which is enough to refuse the load.
    EXPECT_EQ(QBAL_GroupLoad(1, nullptr), AUDIO_BAD_STATE);
    int32_t state = -1;
    QBAL_GroupIsLoaded(1, &state);
    EXPECT_EQ(state, 0);
    float g = 0;
    // The group gain works without a loaded group, and a negative value is held at 0.
    EXPECT_EQ(QBAL_GroupSetGain(1, -2, 0), AUDIO_OK);
    QBAL_GroupGetGain(1, &g);
    EXPECT_EQ(g, 0.0f);
    EXPECT_EQ(QBAL_GroupSetGain(9, 1, 0), AUDIO_NO_OBJECT);
}

// Script values reach every call unchecked: ids of every range, non-finite
// gains, pitches, positions and loop points. Each call answers with a
// result code and leaves the library working.
TEST(SoundInstances, HostileIdsAndValuesAreAnsweredNotFollowed)
{
    Library lib({{"snd_tone", 0, 0, 0.2}}, true);
    const int32_t live = Play(0);
    ASSERT_GE(live, 400001);
    // Covers negative ids, unregistered assets, both sides of the boundaries between the id
    // ranges, the instance base itself, an instance that was not handed out, and one that is
    // playing.
    const int32_t ids[] = {INT32_MIN, -1, 1, 99999, 100000, 199999, 200000, 300000, 399999, 400000, live + 1000,
                           INT32_MAX, live};
    const float nan = std::nanf(""), inf = INFINITY;
    for (int32_t id : ids) {
        // Left unset, because only the result codes are checked below; a call that refuses its id
        // need not write anything.
        uint8_t b;
        float f;
        double d;
        int32_t i;
        uint32_t u;
        const char* t;
        // A braced list is evaluated from left to right, so the calls run in the order written and
        // the stop comes last for each id.
        std::vector<AudioResult> r = {
            QBAL_AudioExists(id, &b), QBAL_AudioIsPlaying(id, &b), QBAL_AudioIsPaused(id, &b),
            QBAL_AudioGetName(id, &t), QBAL_AudioGetDuration(id, &f), QBAL_AudioGetGroupId(id, &i),
            QBAL_AudioGetType(id, &i), QBAL_AudioGetIdFromVoice(id, &i), QBAL_AudioSetGain(id, nan, 0),
            QBAL_AudioSetGain(id, inf, INT32_MAX), QBAL_AudioGetGain(id, &f), QBAL_AudioSetPitch(id, nan),
            QBAL_AudioSetPitch(id, inf), QBAL_AudioGetPitch(id, &f), QBAL_AudioSetListenerMask(id, ~0u),
            QBAL_AudioGetListenerMask(id, &u), QBAL_AudioSetPlaybackPosition(id, nan),
            QBAL_AudioSetPlaybackPosition(id, inf), QBAL_AudioGetPlaybackPosition(id, &f), QBAL_LoopSetState(id, 1),
            QBAL_LoopGetState(id, &b), QBAL_LoopSetStart(id, nan), QBAL_LoopSetEnd(id, -inf),
            QBAL_LoopGetStart(id, &d), QBAL_LoopGetEnd(id, &d), QBAL_AudioPause(id), QBAL_AudioResume(id),
            QBAL_GroupIsLoaded(id, &i), QBAL_GroupGetLoadProgress(id, &d), QBAL_GroupSetGain(id, nan, -5),
            QBAL_GroupGetNumAssets(id, &i), QBAL_GroupStopAll(id), QBAL_GroupUnload(id), QBAL_EmitterExists(id, &b),
            QBAL_EmitterSetPosition(id, nan, inf, 0), QBAL_AudioStop(id)};
        // Any known result will do. The point is that each call returns a code at all.
        for (AudioResult code : r) EXPECT_LE(code, AUDIO_NOTHING) << id;
        AudioPlayDescriptor pd;
        pd.soundId = id;
        pd.gain = nan;
        pd.pitch = -inf;
        pd.offset = nan;
        pd.priority = nan;
        pd.kind = 1;
        pd.x = nan;
        pd.falloffMax = -inf;
        int32_t out = 0;
        // The call succeeds even when nothing can be played; a refusal shows only in the id it
        // writes.
        EXPECT_EQ(QBAL_AudioPlay(&pd, &out), AUDIO_OK);
        pd.kind = 2;
        // No emitter was created in this test, so each of these ids is refused and the play gives
        // -1.
        pd.emitter = id;
        EXPECT_EQ(QBAL_AudioPlay(&pd, &out), AUDIO_OK);
        EXPECT_EQ(out, -1);
    }
    EXPECT_EQ(QBAL_EngineSetNumVoices(INT32_MAX), AUDIO_OK);
    // A huge request is cut to the maximum, and a negative one leaves no voices.
    EXPECT_EQ(QBAL_VoiceCount(), kQbalMaxVoices);
    EXPECT_EQ(QBAL_EngineSetNumVoices(-5), AUDIO_OK);
    EXPECT_EQ(Play(0), -1); // no voice at all
    // Voices can be brought back after the count was zero, and playing works again.
    EXPECT_EQ(QBAL_EngineSetNumVoices(4), AUDIO_OK);
    EXPECT_GE(Play(0), 400001);
    // One second outlasts the 0.2 s sound, so mixing, ending and notices are all run once more
    // after the bad input.
    lib.Render(48000);
    Notices();
}
