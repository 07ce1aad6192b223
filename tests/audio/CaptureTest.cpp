// Audio capture: the sample ring, packet conversion, and recording inputs
// over a capture endpoint that plays a generated sine, through the library.
#include "tests/audio/AudioTestUtil.h"

#include "QBAL/src/AudioCapture.h"

#include <atomic>
#include <chrono>
#include <thread>

using namespace audiotest;

namespace {

// 480-frame mono float packets of a 440 Hz sine at 48 kHz, `packets` of
// them waiting once the stream opens (values up to `peak`, so a peak above
// 1 shows the clamp).
class SineEndpoint final : public CaptureEndpoint {
public:
    SineEndpoint(int packets, float peak, std::atomic<bool>* gate, std::atomic<int>* live)
        : m_left(packets), m_peak(peak), m_gate(gate), m_live(live)
    {
        ++*m_live;
    }
    ~SineEndpoint() override { --*m_live; }
    bool Open(uint32_t, CaptureStreamFormat* format) override
    {
        *format = {48000, 1, 32};
        return true;
    }
    uint32_t NextPacket(uint8_t* out, uint32_t maxBytes, bool* silent) override
    {
        *silent = false;
        if (!m_gate->load() || m_left.load() <= 0 || maxBytes < 480 * 4) return 0;
        --m_left;
        for (uint32_t i = 0; i < 480; ++i, ++m_frame) {
            const float v = m_peak * float(std::sin(2 * M_PI * 440 * double(m_frame) / 48000));
            memcpy(out + 4 * i, &v, 4);
        }
        return 480;
    }
    void Close() override {}

private:
    std::atomic<int> m_left;
    float m_peak;
    std::atomic<bool>* m_gate;
    std::atomic<int>* m_live;
    uint64_t m_frame = 0;
};

class SineProvider final : public CaptureEndpointProvider {
public:
    int packets = 20;
    float peak = 0.5f;
    // Packets wait until the test opens the gate (after the start: before
    // it, the device writes silence).
    std::atomic<bool> gate {false};
    // Endpoints not yet deleted: each belongs to one capture device.
    std::atomic<int> live {0};
    std::vector<std::string> Names() override { return {"QV Sine Capture", "QV Second Capture"}; }
    CaptureEndpoint* Make(size_t index) override
    {
        return index < 2 ? new SineEndpoint(packets, peak, &gate, &live) : nullptr;
    }
};

struct CaptureLibrary {
    SineProvider provider;
    CaptureLibrary()
    {
        InstallDefaults();
        CaptureLogs();
        QBAL_Quit();
        QBAL_SetCaptureProvider(&provider);
        EXPECT_EQ(QBAL_Init(), AUDIO_OK);
    }
    ~CaptureLibrary()
    {
        QBAL_Quit();
        QBAL_SetCaptureProvider(nullptr);
        InstallDefaults();
    }
};

// Waits (bounded) until a handle has `bytes` waiting.
int32_t WaitFor(int32_t handle, int32_t bytes)
{
    int32_t have = 0;
    for (int i = 0; i < 500 && have < bytes; ++i) {
        QBAL_InputGetAvailable(handle, &have);
        if (have < bytes) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return have;
}

} // namespace

// One byte always stays free and only whole samples go in: a 64000-byte
// ring holds 31999 samples; a read asks for more than there is and gets
// what there was, in order across the wrap.
TEST(AudioCapture, RingKeepsWholeSamplesAndOneByteFree)
{
    InstallDefaults();
    SampleRing ring;
    ASSERT_TRUE(ring.Create(64000));
    std::vector<int16_t> in(35000);
    for (size_t i = 0; i < in.size(); ++i) in[i] = int16_t(i);
    EXPECT_EQ(ring.Write(in.data(), 70000), 63998u);
    EXPECT_EQ(ring.Used(), 63998u);
    std::vector<int16_t> out(40000, -1);
    EXPECT_EQ(ring.Read(out.data(), 2000), 2000u);
    EXPECT_EQ(out[999], 999);
    // An odd number of free bytes: the last half sample stays out.
    EXPECT_EQ(ring.Write(in.data() + 31999, 2001), 2000u);
    EXPECT_EQ(ring.Read(out.data(), 80000), 63998u);
    EXPECT_EQ(out[0], 1000);
    EXPECT_EQ(out[30998], 31998);
    EXPECT_EQ(out[30999], 31999); // across the wrap
    EXPECT_EQ(out[31998], int16_t(32998));
    EXPECT_EQ(ring.Used(), 0u);
}

// Conversion by (channels, bits): 480 float frames at 48 kHz give 160
// samples; stereo is averaged; 16-bit mono passes unchanged; floats beyond
// full scale are clamped; unknown layouts give nothing and say so.
TEST(AudioCapture, PacketConversion)
{
    InstallDefaults();
    CaptureLogs();
    std::vector<float> mono(480), stereo(960);
    for (size_t i = 0; i < 480; ++i) mono[i] = float(i) / 480.0f;
    for (size_t i = 0; i < 480; ++i) stereo[2 * i] = 0.5f, stereo[2 * i + 1] = -0.25f;
    int16_t out[2048];
    EXPECT_EQ(QBAL_ConvertCapturePacket(reinterpret_cast<uint8_t*>(mono.data()), 480, {48000, 1, 32}, out, 2048), 160u);
    EXPECT_EQ(out[1], int16_t(3.0f / 480.0f * 32767.0f));
    EXPECT_EQ(QBAL_ConvertCapturePacket(reinterpret_cast<uint8_t*>(stereo.data()), 480, {48000, 2, 32}, out, 2048), 160u);
    EXPECT_EQ(out[5], int16_t((0.5f * 32767.0f + -0.25f * 32767.0f) * 0.5f));
    EXPECT_EQ(QBAL_ConvertCapturePacket(reinterpret_cast<uint8_t*>(mono.data()), 480, {44100, 1, 32}, out, 2048), 175u);
    const float loud[3] = {1.5f, -7.0f, std::nanf("")};
    EXPECT_EQ(QBAL_ConvertCapturePacket(reinterpret_cast<const uint8_t*>(loud), 3, {16000, 1, 32}, out, 2048), 3u);
    EXPECT_EQ((std::vector<int16_t>{out[0], out[1], out[2]}), (std::vector<int16_t>{32767, -32767, 0}));
    const int16_t pcm[4] = {1, -2, 3, -4};
    EXPECT_EQ(QBAL_ConvertCapturePacket(reinterpret_cast<const uint8_t*>(pcm), 4, {22050, 1, 16}, out, 2048), 4u);
    EXPECT_EQ(out[3], -4);
    // 2048 float frames at 8 kHz would be 4096 samples: dropped whole.
    std::vector<float> many(2048, 0.1f);
    EXPECT_EQ(QBAL_ConvertCapturePacket(reinterpret_cast<uint8_t*>(many.data()), 2048, {8000, 1, 32}, out, 2048), 0u);
    EXPECT_EQ(QBAL_ConvertCapturePacket(reinterpret_cast<const uint8_t*>(pcm), 2, {16000, 2, 16}, out, 2048), 0u);
    EXPECT_EQ(CountLog("Unhandled input format : 2 channels, 16 bits per sample\n"), 1);
}

// A recording of the generated sine comes back at 16 kHz: 160 samples per
// packet, the sine's frequency and level; the inputs' handles and errors.
TEST(AudioCapture, RecordingReproducesTheSineAt16kHz)
{
    CaptureLibrary lib;
    int32_t count = 0;
    EXPECT_EQ(QBAL_InputGetCount(&count), AUDIO_OK);
    EXPECT_EQ(count, 2);
    const char* name = nullptr;
    EXPECT_EQ(QBAL_InputGetInfo(0, &name), AUDIO_OK);
    EXPECT_STREQ(name, "QV Sine Capture");
    EXPECT_EQ(QBAL_InputGetInfo(2, &name), AUDIO_NO_OBJECT);

    int32_t h = -1, again = -1;
    ASSERT_EQ(QBAL_InputStart(0, &h), AUDIO_OK);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(QBAL_InputStart(0, &again), AUDIO_BAD_STATE);
    EXPECT_STREQ(QBAL_GetLastError(), "Audio input device is already active\n");
    lib.provider.gate = true;
    ASSERT_EQ(WaitFor(h, 20 * 320), 20 * 320);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    int32_t bytes = 0;
    QBAL_InputGetAvailable(h, &bytes);
    EXPECT_EQ(bytes, 20 * 320); // nothing more: 160 samples a packet
    std::vector<int16_t> pcm(size_t(bytes) / 2);
    EXPECT_EQ(QBAL_InputRead(h, pcm.data(), 3), AUDIO_OUT_OF_RANGE);
    EXPECT_STREQ(QBAL_GetLastError(), "Requested audio input data size must be a multiple of 2\n");
    EXPECT_EQ(QBAL_InputRead(h, pcm.data(), -2), AUDIO_OUT_OF_RANGE);
    EXPECT_STREQ(QBAL_GetLastError(), "Requested audio input data size cannot be less than 0\n");
    ASSERT_EQ(QBAL_InputRead(h, pcm.data(), bytes), AUDIO_OK);
    // 0.2 s at 16 kHz of a 440 Hz sine at half scale.
    int crossings = 0;
    double sum = 0;
    for (size_t i = 1; i < pcm.size(); ++i) crossings += (pcm[i - 1] < 0) != (pcm[i] < 0);
    for (int16_t s : pcm) sum += double(s) * s;
    EXPECT_NEAR(crossings / 2.0 / 0.2, 440, 6);
    EXPECT_NEAR(std::sqrt(sum / double(pcm.size())), 0.5 * 32767 / std::sqrt(2.0), 150);
    // Sample 37 of the recording is frame 111 of the sine.
    EXPECT_EQ(pcm[37], int16_t(0.5f * float(std::sin(2 * M_PI * 440 * 111.0 / 48000)) * 32767.0f));

    int32_t second = -1;
    ASSERT_EQ(QBAL_InputStart(1, &second), AUDIO_OK);
    EXPECT_EQ(second, 1);
    int32_t handles[2] = {-1, -1}, n = 0;
    QBAL_InputGetNumHandles(&n);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(QBAL_InputStop(h), AUDIO_OK);
    EXPECT_EQ(QBAL_InputStop(h), AUDIO_NO_OBJECT);
    EXPECT_STREQ(QBAL_GetLastError(), "Handle did not map to an active audio input\n");
    EXPECT_EQ(QBAL_InputGetAvailable(h, &bytes), AUDIO_NO_OBJECT);
    // The live handles are listed themselves: after stopping 0, handle 1.
    QBAL_InputGetNumHandles(&n);
    ASSERT_EQ(n, 1);
    QBAL_InputGetHandles(handles);
    EXPECT_EQ(handles[0], 1);
    ASSERT_EQ(QBAL_InputStart(0, &again), AUDIO_OK);
    EXPECT_EQ(again, 0); // the released handle
    EXPECT_EQ(QBAL_InputStart(5, &again), AUDIO_NO_OBJECT);
    EXPECT_STREQ(QBAL_GetLastError(), "Index does not map to an existing audio input device\n");
}

// Starting and stopping an input every step keeps one capture device (its
// endpoint, ring and thread) at most: a stopped input's device is freed at
// the stop, not kept until the library quits.
TEST(AudioCapture, StartStopCyclesKeepOneDevice)
{
    CaptureLibrary lib;
    lib.provider.gate = true;
    for (int i = 0; i < 40; ++i) {
        int32_t h = -1;
        ASSERT_EQ(QBAL_InputStart(0, &h), AUDIO_OK);
        EXPECT_EQ(lib.provider.live.load(), 1);
        ASSERT_EQ(QBAL_InputStop(h), AUDIO_OK);
        EXPECT_EQ(lib.provider.live.load(), 0) << "cycle " << i;
    }
    // The other input survives a neighbour's stop and still reads.
    int32_t kept = -1, h = -1;
    ASSERT_EQ(QBAL_InputStart(1, &kept), AUDIO_OK);
    ASSERT_EQ(QBAL_InputStart(0, &h), AUDIO_OK);
    ASSERT_EQ(QBAL_InputStop(h), AUDIO_OK);
    EXPECT_EQ(lib.provider.live.load(), 1);
    EXPECT_EQ(WaitFor(kept, 20 * 320), 20 * 320);
}
