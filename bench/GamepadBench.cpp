// The per-frame gamepad poll: eight controllers of 32 buttons, 8 axes and a
// hat in the raw slots, each translated through a controller mapping into
// the 28+4 layout (or kept raw), read from an in-memory device layer so that
// only the engine's own work is timed.
//
//   build/release/bench/GamepadBench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "io/Gamepad.h"
#include "io/GamepadDevices.h"
#include "io/GamepadMapping.h"

namespace {

// An in-memory device layer feeds eight made-up raw pads to the gamepad code, and PollPads times
// Gamepad_PollAll over them. Each iteration advances the layer's frame number, from which ReadRaw
// computes all input, so a run is repeatable. The mapped and raw benchmarks differ only in whether
// mappings are registered before Gamepad_Init.
class MemoryLayer final : public PadDeviceLayer {
public:
    static constexpr int32_t kButtons = 32, kAxes = 8, kHats = 1;
    int32_t frame = 0;

    bool StandardLoaded() override { return false; }
    bool ReadStandard(int32_t, StandardPadReading*) override { return false; }
    int32_t StandardSubtype(int32_t) override { return -1; }
    void SetStandardVibration(int32_t, uint16_t, uint16_t) override {}
    void EnumerateRaw(std::vector<RawDeviceInfo>* out) override
    {
        out->clear();
        for (int32_t i = 0; i < 8; ++i) {
            RawDeviceInfo info;
            info.id = i;
            info.vendor = 0x1209;
            // Vendor and product must agree with the GUIDs built in PollPads, or the mappings
            // would not belong to these pads.
            info.product = uint16_t(0x100 + i);
            info.name = "Bench Pad";
            out->push_back(info);
        }
    }
    bool OpenRaw(int64_t, RawDeviceCounts* c) override
    {
        *c = {kButtons, kAxes, kHats};
        return true;
    }
    int32_t ReadRaw(int64_t id, float* b, float* a, int32_t* h) override
    {
        // Each button flips on every frame, and neighbouring buttons hold opposite states.
        for (int32_t i = 0; i < kButtons; ++i) b[i] = float((frame + i + int32_t(id)) & 1);
        // Axes step by 0.07 a frame from -1.00 to 0.99 and wrap: axis 0 reads -1.00 at frame 0 and
        // 0.05 at frame 15.
        for (int32_t i = 0; i < kAxes; ++i) a[i] = float((frame * 7 + i) % 200 - 100) / 100.0f;
        // One hat direction at a time, cycling through 1, 2, 4 and 8, the masks that the mapping's
        // four dpad entries name.
        h[0] = 1 << (frame & 3);
        return PAD_READ_OK;
    }
    void CloseRaw(int64_t) override {}
    bool ReadJoystick(int32_t, uint32_t*, uint32_t*, uint32_t*) override { return false; }
};

void PollPads(benchmark::State& state, bool mapped)
{
    // Clears mappings left by an earlier run, so that the raw case really has none.
    GamepadMapping_FreeAll();
    if (mapped)
        for (int32_t i = 0; i < 8; ++i) {
            char guid[33];
            // The GUID holds vendor and product low byte first: pad 3, product 0x0103, gives 0912
            // and then 0301. It has 32 digits, so guid needs 33 bytes with the terminator.
            snprintf(guid, sizeof guid, "0300000009120000%02x01000000000000", i);
            const std::string text = std::string(guid) +
                                     ",Bench,a:b0,b:b1,x:b2,y:b3,back:b6,start:b7,leftshoulder:b4,rightshoulder:b5,"
                                     "leftstick:b8,rightstick:b9,dpup:h0.1,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,"
                                     "leftx:a0,lefty:a1,rightx:a3,righty:a4~,lefttrigger:a2,righttrigger:+a5,"
                                     "-leftx:b20,+leftx:b21,";
            GamepadMapping_AddString(text.c_str(), false);
        }
    MemoryLayer layer;
    Gamepad_Init(&layer, true);
    // One poll before the loop keeps first-poll work out of the timing.
    Gamepad_PollAll();
    for (auto _ : state) {
        ++layer.frame;
        Gamepad_PollAll();
        benchmark::DoNotOptimize(Gamepad_Get(4)->currentButtons.data());
    }
    // Pad 4 stands for all eight: the counter shows 8 if it got a mapping, otherwise 0.
    state.counters["mapped pads"] = mapped && Gamepad_Get(4)->mapping != nullptr ? 8 : 0;
    // Must come before layer goes out of scope, since the gamepad code was given its address.
    Gamepad_Shutdown();
    GamepadMapping_FreeAll();
}

void BM_GamepadPollMapped(benchmark::State& state) { PollPads(state, true); }
void BM_GamepadPollRaw(benchmark::State& state) { PollPads(state, false); }

} // namespace

BENCHMARK(BM_GamepadPollMapped);
BENCHMARK(BM_GamepadPollRaw);
BENCHMARK_MAIN();
