// One empty 640 x 480 frame on the GL device (Mesa's software rasteriser,
// offscreen): frame start, full clear, frame end, copy to the window and
// present, without pacing. CPU time of the whole process (the rasteriser's
// threads included).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "graphics/device/Display.h"
#include "graphics/device/Graphics.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/window/Window.h"

static void BM_EmptyFrame640x480(benchmark::State& state)
{
    setenv("SDL_VIDEODRIVER", "offscreen", 1);
    unsetenv("QV_GFX_DEVICE");
    Window_Create(640, 480);
    std::string error;
    auto device = host::GLDevice_Create(Window_Handle(), &error);
    if (!device) {
        state.SkipWithError(error.c_str());
        return;
    }
    GR_D3D_UseDevice(device.get());
    GR_SetGameDisplay(640, 480, 0);
    GR_D3D_Init();
    GR_Pacing().timingMethod = 0;
    for (auto _ : state) {
        Graphics_StartFrame();
        GR_D3D_Clear(0xFF202020u, 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
        Graphics_EndFrame(true);
    }
    // Let the last frame finish inside the measurement's process time.
    device->Flush();
    GR_D3D_Shutdown();
    GR_D3D_UseDevice(nullptr);
    device.reset();
    Window_Destroy();
}
BENCHMARK(BM_EmptyFrame640x480)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
