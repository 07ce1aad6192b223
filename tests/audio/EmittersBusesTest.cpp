// Emitters, the listener, buses, effects, buffer sounds and play queues in
// the audio library, on the offline device: what the API answers and what
// the mix then holds.
#include "tests/audio/AudioTestUtil.h"

#include "QBAL/src/AudioEmitters.h"
#include "QBAL/src/AudioQueues.h"
#include "QBAL/src/AudioSounds.h"
#include "QBAL/src/AudioStreamFunctions.h"

#include <cfloat>
#include <climits>
#include <cstdio>
#include <unistd.h>
#include <memory>

using namespace audiotest;

namespace {

ALCdevice_struct* MakeOffline() { return new ALCdevice_offline(AL_FORMAT_STEREO_FLOAT32, 48000); }
ALCdevice_offline* Offline() { return static_cast<ALCdevice_offline*>(qbalcGetContextsDevice(qbalcGetCurrentContext())); }

// A sound data entry: the length word, then a mono 16-bit WAV of a sine.
std::vector<uint8_t> SineEntry(double hz, double seconds)
{
    const std::vector<int16_t> pcm = Sine(hz, 0.5, 48000, uint32_t(48000 * seconds));
    std::vector<uint8_t> w;
    auto u32 = [&](uint32_t v) { w.insert(w.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 4); };
    auto u16 = [&](uint16_t v) { w.insert(w.end(), reinterpret_cast<uint8_t*>(&v), reinterpret_cast<uint8_t*>(&v) + 2); };
    const uint32_t bytes = uint32_t(pcm.size() * 2);
    u32(44 + bytes);
    w.insert(w.end(), {'R', 'I', 'F', 'F'});
    u32(36 + bytes);
    w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    u32(16), u16(1), u16(1), u32(48000), u32(96000), u16(2), u16(16);
    w.insert(w.end(), {'d', 'a', 't', 'a'});
    u32(bytes);
    const uint8_t* p = reinterpret_cast<const uint8_t*>(pcm.data());
    w.insert(w.end(), p, p + bytes);
    return w;
}

struct Library {
    std::vector<uint8_t> data = SineEntry(440, 2.0);
    int32_t sound = -1;

    Library()
    {
        InstallDefaults();
        CaptureLogs();
        QBAL_Quit();
        g_now = 1'000'000'000;
        QBAL_SetClock(FakeNow);
        QBAL_SetOutputDeviceFactory(MakeOffline);
        AudioAssetDescriptor d {"snd", nullptr, 0, 1.0f, 0, 0, 2.0f};
        EXPECT_EQ(QBAL_AssetCreate(&d, &sound), AUDIO_OK);
        EXPECT_EQ(QBAL_GroupSetAssetData(0, 0, data.data()), AUDIO_OK);
        int32_t g = -1;
        EXPECT_EQ(QBAL_GroupCreate("audiogroup_default", "", &g), AUDIO_OK);
        EXPECT_EQ(QBAL_Init(), AUDIO_OK);
        QBAL_Tick();
    }
    ~Library()
    {
        QBAL_Quit();
        QBAL_SetOutputDeviceFactory(nullptr);
        QBAL_SetClock(nullptr);
        QBAL_CreateAudioEffect = nullptr;
        QBAL_SetAudioEffectParameter = nullptr;
        QBAL_SetAudioEffectBand = nullptr;
        InstallDefaults();
    }
    // Left channel of `frames` frames, a tick after every block.
    std::vector<float> Render(uint32_t frames, uint32_t block = 480)
    {
        std::vector<float> out, tmp(block * 2);
        for (uint32_t done = 0; done < frames; done += block) {
            Offline()->Render(tmp.data(), block);
            for (uint32_t i = 0; i < block; ++i) out.push_back(tmp[2 * i]);
            g_now += int64_t(block) * 1'000'000'000 / 48000;
            QBAL_Tick();
        }
        return out;
    }
    int32_t PlayOn(int32_t emitter)
    {
        AudioPlayDescriptor d;
        d.kind = 2;
        d.soundId = sound;
        d.emitter = emitter;
        int32_t id = -1;
        EXPECT_EQ(QBAL_AudioPlay(&d, &id), AUDIO_OK);
        return id;
    }
};

double Rms(const std::vector<float>& s, size_t from = 0, size_t to = SIZE_MAX)
{
    to = std::min(to, s.size());
    double sum = 0;
    for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0;
}

} // namespace

// Slots are reused from the lowest free one with every setting back at its
// default; counts follow; a missing emitter or listener changes nothing and
// says so.
TEST(AudioEmitters, SlotsCountsDefaultsAndErrors)
{
    Library lib;
    int32_t e[3];
    for (int32_t& i : e) ASSERT_EQ(QBAL_EmitterCreate(&i), AUDIO_OK);
    EXPECT_EQ(e[2], 2);
    EXPECT_EQ(QBAL_EmitterFree(e[2]), AUDIO_OK);
    int32_t highest = 0, size = 0, live = 0;
    EXPECT_EQ(QBAL_EmitterGetCounts(&highest, &size, &live), AUDIO_OK);
    EXPECT_EQ((std::vector<int32_t>{highest, size, live}), (std::vector<int32_t>{2, 3, 2}));

    EXPECT_EQ(QBAL_EmitterSetGain(e[1], 0.25, 0), AUDIO_OK);
    EXPECT_EQ(QBAL_EmitterSetPitch(e[1], 2.0), AUDIO_OK);
    EXPECT_EQ(QBAL_EmitterSetPosition(e[1], 1, 2, 3), AUDIO_OK);
    EXPECT_EQ(QBAL_EmitterSetListenerMask(e[1], 6), AUDIO_OK);
    EXPECT_EQ(QBAL_EmitterFree(e[1]), AUDIO_OK);
    EXPECT_EQ(QBAL_ListenerSetGlobalMask(5), AUDIO_OK);
    int32_t again = -1;
    ASSERT_EQ(QBAL_EmitterCreate(&again), AUDIO_OK);
    EXPECT_EQ(again, 1);
    float g = 0, p = 0, x = 9, y = 9, z = 9;
    uint32_t mask = 0;
    QBAL_EmitterGetGain(again, &g), QBAL_EmitterGetPitch(again, &p), QBAL_EmitterGetPosition(again, &x, &y, &z);
    QBAL_EmitterGetListenerMask(again, &mask);
    EXPECT_EQ((std::vector<float>{g, p, x, y, z}), (std::vector<float>{1, 1, 0, 0, 0}));
    EXPECT_EQ(mask, 5u); // the global mask of the moment

    // The smallest normal double is below the float range: stored as 0.
    EXPECT_EQ(QBAL_EmitterSetPitch(again, 0), AUDIO_OK);
    QBAL_EmitterGetPitch(again, &p);
    EXPECT_EQ(p, 0.0f);

    for (int32_t bad : {-1, 2, 99})
        EXPECT_EQ(QBAL_EmitterSetGain(bad, 1, 0), AUDIO_NO_OBJECT) << bad;
    EXPECT_STREQ(QBAL_GetLastError(), "Index did not map to an existing audio emitter\n");
    int32_t bus = 7;
    EXPECT_EQ(QBAL_EmitterGetBus(e[0], &bus), AUDIO_OK);
    EXPECT_EQ(bus, 0);
    EXPECT_EQ(QBAL_EmitterSetBus(e[0], 12345), AUDIO_NO_OBJECT);
    EXPECT_STREQ(QBAL_GetLastError(), "Handle did not map to an existing audio bus\n");

    float lg = 0;
    EXPECT_EQ(QBAL_ListenerSetGain(1, 0.5f), AUDIO_NO_OBJECT);
    EXPECT_STREQ(QBAL_GetLastError(), "Index did not map to an existing audio listener\n");
    AudioListenerInfo info {};
    EXPECT_EQ(QBAL_ListenerGetInfo(-1, &info), AUDIO_NO_OBJECT);
    EXPECT_EQ(QBAL_ListenerGetInfo(0, &info), AUDIO_OK);
    EXPECT_STREQ(info.name, "default");
    EXPECT_EQ(info.mask, 1u);
    EXPECT_EQ(QBAL_ListenerSetGain(0, -3.0f), AUDIO_OK);
    EXPECT_EQ(QBAL_ListenerGetGain(0, &lg), AUDIO_OK);
    EXPECT_EQ(lg, 0.0f);
    AudioListenerData data {};
    EXPECT_EQ(QBAL_ListenerGetData(0, &data), AUDIO_OK);
    EXPECT_EQ((std::vector<float>{data.at[0], data.at[1], data.at[2], data.up[0], data.up[1], data.up[2]}),
              (std::vector<float>{0, 0, 1, 0, 1, 0}));
    float db = 0, lin = 0;
    QBAL_LinToDb(0.5f, &db), QBAL_DbToLin(-6.0f, &lin);
    EXPECT_NEAR(db, -6.0206, 1e-4);
    EXPECT_NEAR(lin, 0.501187, 1e-5);
}

// An emitter's gain ramp, pitch and position reach the sound playing on it:
// the gain along the ramp, the listener gain in the next block, a position
// only with the next tick.
TEST(AudioEmitters, GainPitchAndPositionReachTheirSounds)
{
    Library lib;
    int32_t e = -1;
    ASSERT_EQ(QBAL_EmitterCreate(&e), AUDIO_OK);
    QBAL_EmitterSetFalloff(e, 1e6, 1e7, 0); // no distance attenuation
    ASSERT_GE(lib.PlayOn(e), 400001);
    const double full = Rms(lib.Render(4800));
    ASSERT_GT(full, 0.1);

    ASSERT_EQ(QBAL_EmitterSetGain(e, 0.5, 500), AUDIO_OK);
    const std::vector<float> ramp = lib.Render(24000); // half a second, a tick per block
    EXPECT_NEAR(Rms(ramp, 0, 2400) / full, 1.0, 0.06);
    EXPECT_NEAR(Rms(ramp, 10800, 13200) / full, 0.75, 0.06);
    EXPECT_NEAR(Rms(lib.Render(4800)) / full, 0.5, 0.03);
    float g = 0;
    QBAL_EmitterGetGain(e, &g);
    EXPECT_FLOAT_EQ(g, 0.5f);

    QBAL_ListenerSetGain(0, 0.5f);
    EXPECT_NEAR(Rms(lib.Render(4800)) / full, 0.25, 0.02);
    QBAL_ListenerSetGain(0, 1.0f);

    // Pitch 2: 880 Hz, counted by zero crossings over 0.1 s.
    QBAL_EmitterSetPitch(e, 2.0);
    const std::vector<float> pitched = lib.Render(4800);
    int crossings = 0;
    for (size_t i = 1; i < pitched.size(); ++i) crossings += (pitched[i - 1] < 0) != (pitched[i] < 0);
    EXPECT_NEAR(crossings / 2.0 / 0.1, 880, 20);

    // Far to the right: the left channel falls only after a tick.
    QBAL_EmitterSetFalloff(e, 1, 2, 1);
    QBAL_EmitterSetPosition(e, 1000, 0, 0);
    ALsource* s = nullptr;
    for (ALsource* src : qbalcGetCurrentContext()->sources)
        if (src->state == AL_PLAYING) s = src;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->position[0], 0.0f);
    QBAL_Tick();
    EXPECT_EQ(s->position[0], 1000.0f);
}

// Buses: the main bus cannot be freed or cleared; freed buses hand their
// emitters to the main bus; slots, parameters and their errors; an effect
// freed by id goes on working in its slot; a bus without emitters is not
// processed; bus handles and effect ids are never reused.
TEST(AudioBuses, RoutingSlotsParametersAndEffects)
{
    Library lib;
    EXPECT_EQ(QBAL_BusFree(0), AUDIO_BAD_STATE);
    EXPECT_STREQ(QBAL_GetLastError(), "Cannot free main audio bus\n");
    EXPECT_EQ(QBAL_BusClearEmitters(0), AUDIO_BAD_STATE);
    int32_t a = -1, b = -1, e0 = -1, e1 = -1;
    ASSERT_EQ(QBAL_BusCreate(&a), AUDIO_OK);
    QBAL_EmitterCreate(&e0), QBAL_EmitterCreate(&e1);
    QBAL_EmitterSetFalloff(e0, 1e6, 1e7, 0);
    ASSERT_EQ(QBAL_EmitterSetBus(e0, a), AUDIO_OK);
    ASSERT_EQ(QBAL_EmitterSetBus(e1, a), AUDIO_OK);
    int32_t n = 0, ids[2] = {-1, -1};
    EXPECT_EQ(QBAL_BusGetNumEmitters(a, &n), AUDIO_OK);
    EXPECT_EQ(n, 2);
    QBAL_BusGetEmitters(a, ids);
    EXPECT_EQ(ids[0], e0);
    EXPECT_EQ(ids[1], e1);

    ASSERT_GE(lib.PlayOn(e0), 400001);
    const double full = Rms(lib.Render(4800));
    ASSERT_GT(full, 0.1);

    int32_t fx = -1;
    const double half[2] = {0, 0.5};
    ASSERT_EQ(QBAL_EffectCreate(2, half, 2, &fx), AUDIO_OK);
    ASSERT_EQ(QBAL_BusSetEffect(a, 3, fx), AUDIO_OK);
    int32_t got = -1;
    EXPECT_EQ(QBAL_BusGetEffect(a, 3, &got), AUDIO_OK);
    EXPECT_EQ(got, fx);
    EXPECT_NEAR(Rms(lib.Render(4800)) / full, 0.5, 0.02);
    // Parameters go through the effect's own setter; freed by id, the
    // effect keeps its slot.
    EXPECT_EQ(QBAL_EffectSetParameter(fx, 1, 0.25), AUDIO_OK);
    EXPECT_EQ(QBAL_EffectFree(fx), AUDIO_OK);
    EXPECT_EQ(QBAL_EffectSetParameter(fx, 1, 1.0), AUDIO_NO_OBJECT);
    EXPECT_STREQ(QBAL_GetLastError(), "Handle did not map to an existing audio effect\n");
    EXPECT_NEAR(Rms(lib.Render(4800)) / full, 0.25, 0.02);
    EXPECT_EQ(QBAL_BusSetEffect(a, 4, fx), AUDIO_NO_OBJECT);
    EXPECT_EQ(QBAL_BusClearEffect(a, 3), AUDIO_OK);
    EXPECT_EQ(QBAL_BusClearEffect(a, 3), AUDIO_BAD_STATE);
    EXPECT_STREQ(QBAL_GetLastError(), "Attempted to clear an empty bus slot\n");
    EXPECT_EQ(QBAL_BusClearEffect(a, 8), AUDIO_OUT_OF_RANGE);
    EXPECT_STREQ(QBAL_GetLastError(), "Attempted to clear a non-existent effect slot\n");

    double v = -1;
    EXPECT_EQ(QBAL_BusGetParameter(a, 2, &v), AUDIO_BAD_STATE);
    EXPECT_STREQ(QBAL_GetLastError(), "Attempted to get unknown bus parameter\n");
    EXPECT_EQ(QBAL_BusSetParameter(a, 0, 0.5), AUDIO_OK);
    QBAL_BusGetParameter(a, 0, &v);
    EXPECT_EQ(v, 1.0);
    EXPECT_EQ(QBAL_BusSetParameter(a, 0, 0), AUDIO_OK);
    QBAL_BusSetParameter(a, 1, 2.0);
    EXPECT_NEAR(Rms(lib.Render(4800)) / full, 2.0, 0.05);

    // Freed, the bus hands its emitters to the main bus; the sound goes on.
    ASSERT_EQ(QBAL_BusFree(a), AUDIO_OK);
    int32_t where = -1;
    QBAL_EmitterGetBus(e0, &where);
    EXPECT_EQ(where, 0);
    EXPECT_NEAR(Rms(lib.Render(4800)) / full, 1.0, 0.03);
    EXPECT_EQ(QBAL_BusGetNumEmitters(a, &n), AUDIO_NO_OBJECT);

    // A bus without emitters runs no effects (a halving effect there leaves
    // the main mix alone), and handles and ids only grow.
    ASSERT_EQ(QBAL_BusCreate(&b), AUDIO_OK);
    EXPECT_GT(b, a);
    int32_t fx2 = -1;
    ASSERT_EQ(QBAL_EffectCreate(2, half, 2, &fx2), AUDIO_OK);
    EXPECT_GT(fx2, fx);
    QBAL_BusSetEffect(b, 0, fx2);
    EXPECT_NEAR(Rms(lib.Render(4800)) / full, 1.0, 0.03);

    // EQ bands go through the EQ's own band setter; a non-EQ refuses.
    int32_t eq = -1;
    const double zero[1] = {0};
    ASSERT_EQ(QBAL_EffectCreate(10, zero, 1, &eq), AUDIO_OK);
    EXPECT_EQ(QBAL_EQSetBand(eq, 2, fx2), AUDIO_OK);
    EXPECT_EQ(QBAL_EQSetBand(fx2, 2, eq), AUDIO_BAD_STATE);
    // The band runs inside the EQ: a halving gain in band 2 halves the bus.
    int32_t c = -1;
    ASSERT_EQ(QBAL_BusCreate(&c), AUDIO_OK);
    ASSERT_EQ(QBAL_EmitterSetBus(e0, c), AUDIO_OK);
    ASSERT_EQ(QBAL_BusSetEffect(c, 0, eq), AUDIO_OK);
    lib.Render(960);
    EXPECT_NEAR(Rms(lib.Render(4800)) / full, 0.5, 0.02);
    int32_t rate = 0;
    EXPECT_EQ(QBAL_EngineGetSampleRate(&rate), AUDIO_OK);
    EXPECT_EQ(rate, 48000);

    // Effect ids come from one counter for the process: a restarted
    // library goes on from where the last one stopped.
    QBAL_Quit();
    ASSERT_EQ(QBAL_Init(), AUDIO_OK);
    int32_t after = -1;
    ASSERT_EQ(QBAL_EffectCreate(2, half, 2, &after), AUDIO_OK);
    EXPECT_GT(after, eq);
}

// 44100 bytes of 16-bit stereo at 11025 Hz last one second; the sound plays
// its own copy of the bytes, whatever happens to the source afterwards.
TEST(AudioBufferSounds, DurationAndTheirOwnCopyOfTheBytes)
{
    Library lib;
    std::vector<int16_t> pcm(22050);
    for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = int16_t(std::lround(16383 * std::sin(2 * M_PI * 441 * double(i / 2) / 11025)));
    auto* bytes = new std::vector<int16_t>(pcm);
    int32_t id = -1;
    ASSERT_EQ(QBAL_BufferSoundCreate(reinterpret_cast<uint8_t*>(bytes->data()), 7, 2, 11025, 0, 44100, 1, &id),
              AUDIO_OK);
    EXPECT_EQ(id, 100000);
    float seconds = 0;
    EXPECT_EQ(QBAL_AudioGetDuration(id, &seconds), AUDIO_OK);
    EXPECT_FLOAT_EQ(seconds, 1.0f);
    const char* name = nullptr;
    int32_t mono = -1;
    ASSERT_EQ(QBAL_BufferSoundCreate(reinterpret_cast<uint8_t*>(bytes->data()), 7, 1, 8000, 100, 8000, 2, &mono),
              AUDIO_OK);
    QBAL_AudioGetDuration(mono, &seconds);
    EXPECT_FLOAT_EQ(seconds, 1.0f); // 8-bit, channel code 2 is mono
    (void)name;
    delete bytes; // the script's buffer goes away

    AudioPlayDescriptor d;
    d.soundId = id;
    int32_t inst = -1;
    ASSERT_EQ(QBAL_AudioPlay(&d, &inst), AUDIO_OK);
    ASSERT_GE(inst, 400001);
    const std::vector<float> out = lib.Render(24000);
    EXPECT_NEAR(Rms(out, 4800, 19200), 0.5 / std::sqrt(2.0) / std::sqrt(2.0), 0.02);

    int32_t handle = -1;
    EXPECT_EQ(QBAL_BufferSoundFree(id, &handle), AUDIO_OK);
    EXPECT_EQ(handle, 7);
    EXPECT_EQ(QBAL_BufferSoundFree(id, &handle), AUDIO_NO_OBJECT);
    EXPECT_STREQ(QBAL_GetLastError(), "Index did not map to an existing buffer sound\n");
    EXPECT_EQ(QBAL_BufferSoundFree(99, &handle), AUDIO_NO_OBJECT);
}

// Pieces played to the end come back in order with the freed flag 0;
// freeing a queue hands back what is left with the flag 1; a queue without
// events frees its pieces silently.
TEST(AudioQueues, PiecesComeBackOnceInOrder)
{
    Library lib;
    std::vector<int16_t> pcm = Sine(440, 0.5, 48000, 4800); // 0.1 s a piece
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(pcm.data());
    int32_t q = -1, out = -1, n = -1;
    ASSERT_EQ(QBAL_QueueCreate(2, 48000, 0, 1, &q), AUDIO_OK);
    EXPECT_EQ(q, 200000);
    EXPECT_EQ(QBAL_QueueGetNumBuffers(q, &n), AUDIO_OK);
    EXPECT_EQ(n, 0);
    ASSERT_EQ(QBAL_QueueBuffer(q, bytes, 11, 0, 9600, &out), AUDIO_OK);
    ASSERT_EQ(QBAL_QueueBuffer(q, bytes, 12, 0, 9600, &out), AUDIO_OK);
    EXPECT_GE(out, 400001);
    QBAL_QueueGetNumBuffers(q, &n);
    EXPECT_EQ(n, 2);
    AudioPlayDescriptor d;
    d.soundId = q;
    int32_t inst = -1;
    ASSERT_EQ(QBAL_AudioPlay(&d, &inst), AUDIO_OK);
    ASSERT_GE(inst, 400001);
    const std::vector<float> mix = lib.Render(14400);
    EXPECT_GT(Rms(mix, 0, 9600), 0.2);
    EXPECT_LT(Rms(mix, 10080, 14400), 1e-6);
    int32_t count = 0;
    ASSERT_EQ(QBAL_QueueGetNumEvents(&count), AUDIO_OK);
    ASSERT_EQ(count, 2);
    AudioQueueEvent ev[2] {};
    QBAL_QueueGetEvents(ev);
    EXPECT_EQ((std::vector<int32_t>{ev[0].queueId, ev[0].bufferHandle, ev[0].freed, ev[1].bufferHandle, ev[1].freed}),
              (std::vector<int32_t>{q, 11, 0, 12, 0}));
    QBAL_QueueGetNumEvents(&count);
    EXPECT_EQ(count, 0);

    for (int32_t h : {21, 22, 23}) ASSERT_EQ(QBAL_QueueBuffer(q, bytes, h, 0, 9600, &out), AUDIO_OK);
    ASSERT_EQ(QBAL_QueueFree(q), AUDIO_OK);
    AudioQueueEvent freed[3] {};
    QBAL_QueueGetNumEvents(&count);
    ASSERT_EQ(count, 3);
    QBAL_QueueGetEvents(freed);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(freed[i].bufferHandle, 21 + i);
        EXPECT_EQ(freed[i].freed, 1);
    }
    EXPECT_EQ(QBAL_QueueFree(q), AUDIO_NO_OBJECT);
    EXPECT_STREQ(QBAL_GetLastError(), "Index did not map to an existing audio queue\n");

    int32_t silent = -1;
    ASSERT_EQ(QBAL_QueueCreate(2, 48000, 0, 0, &silent), AUDIO_OK);
    for (int32_t h : {1, 2}) QBAL_QueueBuffer(silent, bytes, h, 0, 9600, &out);
    ASSERT_EQ(QBAL_QueueFree(silent), AUDIO_OK);
    QBAL_QueueGetNumEvents(&count);
    EXPECT_EQ(count, 0);
    // Every buffer sound of the pieces went with them.
    int32_t assets = 0;
    QBAL_AssetGetCount(&assets);
    EXPECT_EQ(assets, 1);
}

// Hostile handles, slots, indices and values are answered, never followed.
TEST(AudioBuses, HostileArgumentsAreAnswered)
{
    Library lib;
    const int32_t bad[] = {INT32_MIN, -1, 7, 99999, 100000, 199999, 200000, 400001, INT32_MAX};
    const double nan = std::nan(""), inf = HUGE_VAL;
    int32_t out = 0;
    float f = 0;
    double d = 0;
    AudioQueueEvent ev {};
    for (int32_t b : bad) {
        QBAL_BusSetEffect(b, b, b), QBAL_BusGetEffect(0, b, &out), QBAL_BusClearEffect(0, b);
        QBAL_BusSetParameter(b, b, nan), QBAL_BusGetParameter(0, b, &d), QBAL_EQSetBand(b, b, b);
        QBAL_EffectSetParameter(b, b, inf), QBAL_EffectFree(b), QBAL_BusFree(b), QBAL_BusClearEmitters(b);
        QBAL_EmitterSetGain(b, nan, b), QBAL_EmitterSetPitch(b, -inf), QBAL_EmitterSetBus(b, b);
        QBAL_EmitterSetPosition(b, inf, nan, -inf), QBAL_EmitterGetGain(b, &f), QBAL_EmitterFree(b);
        QBAL_ListenerSetGain(b, float(nan)), QBAL_ListenerSetPosition(b, inf, inf, inf);
        QBAL_BufferSoundFree(b, &out), QBAL_QueueFree(b), QBAL_QueueGetNumBuffers(b, &out);
        const uint8_t byte[4] = {};
        QBAL_QueueBuffer(b, byte, 0, 0, 4, &out);
        // The bytes and their bounds are the caller's (the bridge checks them); the
        // description is not.
        QBAL_BufferSoundCreate(byte, 0, b, b, 0, 4, b, &out);
    }
    int32_t e = -1, bus = -1;
    QBAL_EmitterCreate(&e), QBAL_BusCreate(&bus);
    QBAL_EmitterSetBus(e, bus);
    EXPECT_EQ(QBAL_EmitterSetGain(e, nan, -5), AUDIO_OK);
    QBAL_EmitterGetGain(e, &f);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(QBAL_BusSetParameter(bus, 1, nan), AUDIO_OK);
    QBAL_BusGetParameter(bus, 1, &d);
    EXPECT_EQ(d, 0.0);
    EXPECT_EQ(QBAL_QueueGetEvents(&ev), AUDIO_OK);
    EXPECT_EQ(QBAL_BufferSoundCreate(nullptr, 0, 2, 8000, 0, 4, 0, &out), AUDIO_NULL_POINTER);
    // The mixer still runs the freed-and-recreated bus without trouble.
    lib.Render(960);
}

// Hostile ids and orders for streams and sync groups: ids of every other
// kind, freed ids, a stream freed while it plays and while a group holds it
// as a track, a group freed while it plays. Every refusal has its text and
// the mix goes on.
TEST(AudioStreamsAndSyncGroups, HostileIdsAndOrders)
{
    Library lib;
    char path[] = "/tmp/qv_stream_probe_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::vector<uint8_t> wav = SineEntry(440, 0.5);
    ASSERT_EQ(write(fd, wav.data() + 4, wav.size() - 4), ssize_t(wav.size() - 4));
    close(fd);

    EXPECT_EQ(QBAL_StreamCreate(nullptr, 0, nullptr), AUDIO_NULL_POINTER);
    for (int32_t id : {-1, 0, 100000, 299999, 300000, 399999, 400001, INT_MAX, INT_MIN}) {
        EXPECT_EQ(QBAL_StreamFree(id), AUDIO_NO_OBJECT) << id;
        EXPECT_STREQ(QBAL_GetLastError(), "Index did not map to an existing audio stream\n");
    }
    int32_t s0 = -1, s1 = -1;
    ASSERT_EQ(QBAL_StreamCreate(path, 0, &s0), AUDIO_OK);
    ASSERT_EQ(QBAL_StreamCreate(path, 0, &s1), AUDIO_OK);
    EXPECT_EQ(s0, 300000);
    EXPECT_EQ(s1, 300001);
    const char* p = nullptr;
    EXPECT_EQ(QBAL_AudioGetStreamPath(s1, &p), AUDIO_OK);
    EXPECT_STREQ(p, path);

    // Freed while it plays: the instance stops, the slot is taken again.
    AudioPlayDescriptor d;
    d.soundId = s0;
    int32_t inst = -1;
    ASSERT_EQ(QBAL_AudioPlay(&d, &inst), AUDIO_OK);
    lib.Render(960);
    EXPECT_EQ(QBAL_StreamFree(s0), AUDIO_OK);
    EXPECT_EQ(QBAL_StreamFree(s0), AUDIO_NO_OBJECT);
    uint8_t playing = 1;
    QBAL_AudioIsPlaying(inst, &playing);
    EXPECT_EQ(playing, 0);
    lib.Render(960);
    int32_t again = -1;
    ASSERT_EQ(QBAL_StreamCreate(path, 0, &again), AUDIO_OK);
    EXPECT_EQ(again, s0);

    // Sync groups: every function refuses an index that names no group.
    for (int32_t g : {-1, 0, 1, 1 << 30, INT_MIN}) {
        int32_t track = -1;
        float pos = -1;
        uint8_t on = 9;
        EXPECT_EQ(QBAL_SyncGroupFree(g), AUDIO_NO_OBJECT) << g;
        EXPECT_STREQ(QBAL_GetLastError(), "Index did not map to an existing audio sync group\n");
        EXPECT_EQ(QBAL_SyncGroupAddSound(g, lib.sound, &track), AUDIO_NO_OBJECT) << g;
        for (auto f : {QBAL_SyncGroupPlay, QBAL_SyncGroupPause, QBAL_SyncGroupResume, QBAL_SyncGroupStop})
            EXPECT_EQ(f(g), AUDIO_NO_OBJECT) << g;
        EXPECT_EQ(QBAL_SyncGroupGetPlaybackPosition(g, &pos), AUDIO_NO_OBJECT) << g;
        EXPECT_EQ(QBAL_SyncGroupIsPlaying(g, &on), AUDIO_NO_OBJECT) << g;
        EXPECT_EQ(QBAL_SyncGroupIsPaused(g, &on), AUDIO_NO_OBJECT) << g;
    }
    int32_t g = -1, track = -1;
    ASSERT_EQ(QBAL_SyncGroupCreate(1, &g), AUDIO_OK);
    EXPECT_EQ(g, 0);
    for (int32_t id : {-1, 99999, 100000, 200000, 300005, inst, INT_MAX}) {
        EXPECT_EQ(QBAL_SyncGroupAddSound(g, id, &track), AUDIO_NO_OBJECT) << id;
        EXPECT_STREQ(QBAL_GetLastError(), "Index did not map to an existing audio asset\n");
    }
    EXPECT_EQ(QBAL_SyncGroupAddSound(g, lib.sound, nullptr), AUDIO_NULL_POINTER);
    ASSERT_EQ(QBAL_SyncGroupAddSound(g, lib.sound, &track), AUDIO_OK);
    EXPECT_EQ(track, 0);
    ASSERT_EQ(QBAL_SyncGroupAddSound(g, s1, &track), AUDIO_OK);
    EXPECT_EQ(track, 1);
    // The stream track goes before the group plays: the play is refused
    // and no track keeps a voice.
    ASSERT_EQ(QBAL_StreamFree(s1), AUDIO_OK);
    EXPECT_EQ(QBAL_SyncGroupPlay(g), AUDIO_OK);
    uint8_t on = 9;
    EXPECT_EQ(QBAL_SyncGroupIsPlaying(g, &on), AUDIO_OK);
    EXPECT_EQ(on, 0);
    EXPECT_LT(Rms(lib.Render(960)), 1e-6);

    // A group of the sound alone plays; freed while playing, it stops.
    int32_t h = -1;
    ASSERT_EQ(QBAL_SyncGroupCreate(0, &h), AUDIO_OK);
    EXPECT_EQ(h, 1);
    ASSERT_EQ(QBAL_SyncGroupAddSound(h, lib.sound, &track), AUDIO_OK);
    ASSERT_EQ(QBAL_SyncGroupPlay(h), AUDIO_OK);
    EXPECT_EQ(QBAL_SyncGroupIsPlaying(h, &on), AUDIO_OK);
    EXPECT_EQ(on, 1);
    EXPECT_GT(Rms(lib.Render(4800)), 0.1);
    EXPECT_EQ(QBAL_SyncGroupPause(h), AUDIO_OK);
    EXPECT_EQ(QBAL_SyncGroupIsPaused(h, &on), AUDIO_OK);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(QBAL_SyncGroupFree(h), AUDIO_OK);
    EXPECT_EQ(QBAL_SyncGroupFree(h), AUDIO_NO_OBJECT);
    lib.Render(960);
    EXPECT_LT(Rms(lib.Render(960)), 1e-6);
    // A freed index is taken again.
    int32_t k = -1;
    ASSERT_EQ(QBAL_SyncGroupCreate(0, &k), AUDIO_OK);
    EXPECT_EQ(k, h);
    std::remove(path);
}
