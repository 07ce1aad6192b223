// The display layer on the recording device: start-up, swap-chain
// recreation and resizing with their log lines, the failure checker and
// device loss, the target clear, frames and presents, and frame pacing on an
// injected clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "graphics/device/Display.h"
#include "graphics/device/Graphics.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/device/Transforms.h"
#include "host/dialog/MessageBox.h"
#include "host/gpu/recording/RecordingDevice.h"

namespace {

int s_boxes = 0;
int s_presentHook = 0;

// The pacing clock: sleeping moves it on.
int64_t s_now = 0;
std::vector<int64_t> s_sleeps;
int64_t FakeNow() { return s_now; }
void FakeSleep(int64_t us, bool precise)
{
    EXPECT_TRUE(precise);
    s_sleeps.push_back(us);
    if (us > 0) s_now += us;
}

int Count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The frame texture record's device texture (none before there is one).
host::GpuTexture FrameTex()
{
    return g_FrameTextureRecord && g_FrameTextureRecord->objects ? g_FrameTextureRecord->objects->texture
                                                                 : host::GpuTexture{};
}

int CountPrefix(const std::vector<std::string>& lines, const std::string& prefix)
{
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; }));
}

class DisplayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_GraphicsServices = {};
        g_DeviceState = {};
        RenderStateManager::g_State.stackDepth = 0;
        GR_Frame_Reset();
        GR_SetPacingSeams(FakeNow, FakeSleep);
        s_now = 1000000;
        s_sleeps.clear();
        s_boxes = 0;
        s_presentHook = 0;
        host::SetMessageBoxImpl([](const char*, const char*) {
            ++s_boxes;
            return int(host::MB_RESULT_OK);
        });
        g_GR_OnPresent = [] { ++s_presentHook; };
        GR_D3D_UseDevice(&dev);
        GR_SetGameDisplay(640, 480, 0);
        Output::TakeCapture();
    }
    void TearDown() override
    {
        GR_D3D_Shutdown();
        GR_D3D_UseDevice(nullptr);
        GR_SetPacingSeams(nullptr, nullptr);
        host::SetMessageBoxImpl(nullptr);
        g_GR_OnPresent = nullptr;
        g_VSyncWanted = false;
        g_GR_DialogsAllowed = true;
    }
    static std::string Logged() { return Output::TakeCapture(); }
    void Init()
    {
        ASSERT_TRUE(GR_D3D_Init());
        dev.ClearLines();
        Logged();
    }

    host::RecordingDevice dev{nullptr, true};
};

// Start-up makes the device, the swap chain at the window size, the frame
// target with its depth, and leaves the viewport over the whole window.
TEST_F(DisplayTest, StartupMakesSwapChainAndFrameTarget)
{
    ASSERT_TRUE(GR_D3D_Init());
    const std::string log = Logged();
    const size_t a = log.find("Recording: Using Recording device (no pixels)\n");
    const size_t b = log.find("Creating swap chain at 640 by 480\n", a);
    const size_t c = log.find("Setting viewport to 640 by 480\n", b);
    const size_t d = log.find("Resizing swap chain to 640 by 480...\n", c);
    EXPECT_NE(a, std::string::npos) << log;
    EXPECT_NE(b, std::string::npos) << log;
    EXPECT_NE(c, std::string::npos) << log;
    EXPECT_NE(d, std::string::npos) << log;
    EXPECT_EQ(Count(log, "Creating swap chain"), 1) << log;
    const auto* colour = dev.TextureInfo(FrameTex());
    const auto* depth = dev.TextureInfo(g_FrameDepth);
    ASSERT_NE(colour, nullptr);
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(colour->desc.width, 640u);
    EXPECT_EQ(colour->desc.height, 480u);
    EXPECT_EQ(colour->desc.format, host::GpuFormat::RGBA8);
    EXPECT_TRUE(colour->desc.bind & host::kGpuBindRenderTarget);
    EXPECT_EQ(depth->desc.format, host::GpuFormat::D24S8);
    EXPECT_EQ(dev.BackBufferWidth(), 640u);
    EXPECT_EQ(dev.BackBufferHeight(), 480u);
    EXPECT_EQ(dev.Bound().viewport.width, 640.0f);
    EXPECT_EQ(dev.Bound().viewport.height, 480.0f);
    EXPECT_EQ(dev.Bound().scissor.right, 640);
    EXPECT_EQ(g_CurrentViewport.width, 640);
    EXPECT_EQ(g_MaxTextureSize, 16384u);
    EXPECT_EQ(dev.SwapInterval(), 0);
}

// The window size is limited by the shared block's size at start-up.
TEST_F(DisplayTest, StartupSizeIsLimitedByTheRunnerBlock)
{
    g_GraphicsServices.runnerBlockSize = [](int32_t* w, int32_t* h) {
        *w = 320;
        *h = 1000;
        return true;
    };
    ASSERT_TRUE(GR_D3D_Init());
    EXPECT_EQ(g_WindowWidth, 320);
    EXPECT_EQ(g_WindowHeight, 480);
}

// A change of vsync alone rebuilds the swap chain (and its interval); a
// change of size alone resizes it; new screen flags rebuild it.
TEST_F(DisplayTest, VSyncRecreatesSizeResizes)
{
    Init();
    g_VSyncWanted = true;
    GR_D3D_ApplyWindowSize();
    std::string log = Logged();
    EXPECT_NE(log.find("VSync setting changed (was: 0, want: 1) - need to recreate swap chain\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("Destroying swap chain for recreation\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Creating swap chain at 640 by 480\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Resizing swap chain"), std::string::npos) << log;
    EXPECT_EQ(dev.SwapInterval(), 1);

    g_PendingWindowWidth = 800;
    g_PendingWindowHeight = 600;
    GR_D3D_ApplyWindowSize();
    log = Logged();
    EXPECT_NE(log.find("Resizing swap chain to 800 by 600...\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Setting viewport to 800 by 600\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Destroying swap chain"), std::string::npos) << log;
    EXPECT_EQ(dev.BackBufferWidth(), 800u);
    EXPECT_EQ(dev.TextureInfo(FrameTex())->desc.width, 800u);
    EXPECT_EQ(g_ScreenWidth, 800);
    EXPECT_EQ(g_PendingWindowWidth, -1);

    GR_D3D_CreateSwapChain(800, 600, kScreenLegacySwap);
    log = Logged();
    EXPECT_NE(log.find("Screen flags changed (was: 0x00000000, want: 0x00040000) - need to recreate swap chain\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(g_SwapChain.legacy);
}

// The checker keeps its report layout, names only the file's last part, and
// without a display (or where boxes are not allowed) logs in place of a box.
TEST_F(DisplayTest, CheckerLogsWithoutADisplay)
{
    Init();
    const int line = __LINE__ + 1;
    GR_D3D_CheckHResult(host::kGpuErrInvalidArg, "GR_D3D_Device->CreateTexture2D", "/a/b\\c/Source.cpp", line);
    const std::string log = Logged();
    const std::string expected = "Win32 function failed: HRESULT: 0x80070057 - The parameter is incorrect\n\nCall: "
                                 "GR_D3D_Device->CreateTexture2D at line " +
                                 std::to_string(line) + " in file /Source.cpp";
    EXPECT_NE(log.find(expected), std::string::npos) << log;
    GR_D3D_CheckHResult(int32_t(0x80001234u), "x", "f.cpp", 7);
    EXPECT_NE(Logged().find("Win32 function failed: HRESULT: 0x80001234\n\nCall: x at line 7 in file f.cpp"),
              std::string::npos);
    g_GR_DialogsAllowed = false;
    GR_D3D_CheckHResult(host::kGpuErrFail, "y", "f.cpp", 8);
    EXPECT_EQ(s_boxes, 0);
    GR_D3D_CheckHResult(host::kGpuOk, "z", "f.cpp", 9);
    GR_D3D_CheckHResult(host::kGpuFalse, "z", "f.cpp", 9);
    EXPECT_EQ(Logged().find("Call: z"), std::string::npos);
}

// A loss is reported once; further failures are muted; the next present
// rebuilds the device, the swap chain and the frame target.
TEST_F(DisplayTest, DeviceLossReportedOnceRebuiltAtPresent)
{
    Init();
    dev.SimulateDeviceLoss();
    host::GpuBuffer b;
    GR_CHECK(dev.CreateBuffer({16, host::kGpuBindConstant, false}, nullptr, &b), "GR_D3D_Device->CreateBuffer");
    GR_CHECK(dev.CreateBuffer({16, host::kGpuBindConstant, false}, nullptr, &b), "GR_D3D_Device->CreateBuffer");
    std::string log = Logged();
    EXPECT_EQ(Count(log, "\nDevice lost - reason: 0x887a0005\n"), 1) << log;
    EXPECT_EQ(Count(log, "Win32 function failed"), 1) << log;
    EXPECT_TRUE(g_DeviceLost);
    EXPECT_EQ(s_boxes, 0);

    const uint64_t presents = dev.Presents();
    ASSERT_TRUE(Graphics_StartFrame());
    ASSERT_TRUE(Graphics_EndFrame(true));
    EXPECT_EQ(dev.Presents(), presents);
    EXPECT_EQ(CountPrefix(dev.Lines(), "Recreate"), 1);
    EXPECT_FALSE(g_DeviceLost);
    EXPECT_NE(Logged().find("Creating swap chain at 640 by 480\n"), std::string::npos);
    ASSERT_NE(dev.TextureInfo(FrameTex()), nullptr);

    ASSERT_TRUE(Graphics_StartFrame());
    ASSERT_TRUE(Graphics_EndFrame(true));
    EXPECT_EQ(dev.Presents(), presents + 1);
    // The frame target is bound again after the rebuild.
    EXPECT_EQ(dev.Bound().targets[0].id, FrameTex().id);
}

// A clear over the whole target is a device clear; with a smaller viewport
// only the viewport's rectangle is cleared, depth included.
TEST_F(DisplayTest, ClearWholeTargetOrViewportRectangle)
{
    Init();
    ASSERT_TRUE(Graphics_StartFrame());
    dev.ClearLines();
    GR_D3D_Clear(0xFF0000FFu, 0.5f, 3, kClearColour | kClearDepth | kClearStencil);
    const std::vector<std::string> full = dev.Lines();
    ASSERT_EQ(full.size(), 2u);
    EXPECT_EQ(full[0], "ClearTarget " + std::to_string(FrameTex().id) + " 1,0,0,1");
    EXPECT_EQ(full[1], "ClearDepthStencil " + std::to_string(g_FrameDepth.id) + " depth=1 stencil=1 0.5 3");
    EXPECT_EQ(g_DeviceState.dirty & kDirtyAll, uint32_t(kDirtyAll));

    dev.ClearLines();
    GR_D3D_SetViewport(0, 0, 8, 8);
    dev.ClearLines();
    GR_D3D_Clear(0x80402010u, 1.0f, 0, kClearColour | kClearDepth);
    ASSERT_EQ(dev.Lines().size(), 1u);
    EXPECT_EQ(dev.Lines()[0],
              "ClearBoundRect 0,0,8,8 colour=0.0627451,0.12549,0.25098,0.501961 depth=1 stencil=0 1 0");

    // A viewport partly outside the target clears the part inside.
    GR_D3D_SetViewport(630, 470, 20, 20);
    dev.ClearLines();
    GR_D3D_Clear(0, 1.0f, 0, kClearDepth);
    ASSERT_EQ(dev.Lines().size(), 1u);
    EXPECT_EQ(dev.Lines()[0], "ClearBoundRect 630,470,640,480 colour=none depth=1 stencil=0 1 0");

    // Nothing for no flags; the back buffer has no depth to clear.
    dev.ClearLines();
    GR_D3D_Clear(0, 1.0f, 0, 0);
    GR_D3D_SetViewport(0, 0, 640, 480);
    Graphics_EndFrame(false);
    dev.SetRenderTargets(nullptr, 0, {});
    GR_NoteBoundTargets({}, {}, 640, 480);
    dev.ClearLines();
    GR_D3D_Clear(0, 1.0f, 0, kClearStencil);
    EXPECT_TRUE(dev.Lines().empty());
    GR_D3D_Clear(0xFF000000u, 1.0f, 0, kClearColour);
    ASSERT_EQ(dev.Lines().size(), 1u);
    EXPECT_EQ(dev.Lines()[0], "ClearTarget 0 0,0,0,1");
}

// Start and end of a frame are idempotent; a present copies the frame
// target to the back buffer and presents once; without present only pacing
// runs; the resize countdown at 1 skips the present.
TEST_F(DisplayTest, FramesAndPresents)
{
    Init();
    ASSERT_TRUE(Graphics_StartFrame());
    GR_D3D_StartFrame();
    EXPECT_EQ(GR_Frame().frames, 1);
    EXPECT_TRUE(GR_Frame().inFrame);
    EXPECT_EQ(dev.Bound().targets[0].id, FrameTex().id);
    EXPECT_EQ(dev.Bound().depth.id, g_FrameDepth.id);
    ASSERT_TRUE(Graphics_EndFrame(true));
    GR_D3D_EndFrame();
    EXPECT_FALSE(GR_Frame().inFrame);
    EXPECT_EQ(dev.Presents(), 1u);
    EXPECT_EQ(s_presentHook, 1);
    EXPECT_EQ(CountPrefix(dev.Lines(), "BlitToBackBuffer"), 0);
    // The frame target is bound again after the copy.
    EXPECT_EQ(dev.Bound().targets[0].id, FrameTex().id);

    Graphics_StartFrame();
    Graphics_EndFrame(false);
    EXPECT_EQ(dev.Presents(), 1u);

    GR_Pacing().resizeCountdown = 1;
    Graphics_StartFrame();
    Graphics_EndFrame(true);
    EXPECT_EQ(dev.Presents(), 1u);
    EXPECT_EQ(GR_Pacing().resizeCountdown, 0);
    GR_Pacing().resizeCountdown = 1;
    EXPECT_FALSE(GR_D3D_PaceFrame());

    // Without a device the wrappers answer false.
    GR_D3D_Shutdown();
    EXPECT_FALSE(Graphics_StartFrame());
    EXPECT_FALSE(Graphics_EndFrame(true));
}

// The present draws the frame record over the back buffer as one 4-vertex
// strip of 24-byte textured vertices, with blending, depth and culling off,
// then puts the game's transforms, state and frame target back.
TEST_F(DisplayTest, PresentDrawsTheFrameRecordAsOneStrip)
{
    Init();
    ASSERT_TRUE(Graphics_StartFrame());
    const float world[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0, 0, 1, 0, 5, 6, 0, 1};
    GR_D3D_SetMatrix(kMatrixWorld, world);
    g_DeviceState.blendEnable = 0;
    g_DeviceState.depthTest = 1;
    g_DeviceState.cullMode = 2;
    g_DeviceState.colourWriteMask = 1;
    g_DeviceState.alphaTestEnable = 1;
    g_DeviceState.fogEnable = 1;
    const DeviceStateBlock before = g_DeviceState;
    float matrices[3][16];
    memcpy(matrices, g_Matrices, sizeof matrices);
    ASSERT_TRUE(Graphics_EndFrame(false));
    dev.ClearDraws();
    dev.ClearLines();

    GR_D3D_Present();
    EXPECT_EQ(CountPrefix(dev.Lines(), "BlitToBackBuffer"), 0);
    ASSERT_EQ(dev.Draws().size(), 1u);
    const auto& draw = dev.Draws()[0];
    EXPECT_EQ(draw.vertexCount, 4u);
    EXPECT_EQ(draw.bound.topology, host::GpuTopology::TriangleStrip);
    EXPECT_EQ(draw.bound.stride, 24u);
    EXPECT_EQ(draw.bound.textures[int(host::GpuStage::Pixel)][0].id, FrameTex().id);
    EXPECT_NE(FrameTex().id, 0u);
    EXPECT_EQ(draw.bound.targets[0].id, 0u);   // the back buffer
    EXPECT_EQ(draw.bound.depth.id, 0u);
    EXPECT_EQ(draw.bound.viewport.width, 640.0f);
    EXPECT_EQ(draw.bound.viewport.height, 480.0f);
    struct V { float u, v; uint32_t colour; float x, y, z; };
    const V want[4] = {{0, 1, 0xFFFFFFFFu, -1, -1, 0},
                       {0, 0, 0xFFFFFFFFu, -1, 1, 0},
                       {1, 1, 0xFFFFFFFFu, 1, -1, 0},
                       {1, 0, 0xFFFFFFFFu, 1, 1, 0}};
    ASSERT_EQ(draw.vertices.size(), sizeof want);
    EXPECT_EQ(memcmp(draw.vertices.data(), want, sizeof want), 0);
    const auto* blend = dev.BlendDesc(draw.bound.blend);
    const auto* depth = dev.DepthStencilDesc(draw.bound.depthStencil);
    const auto* raster = dev.RasterizerDesc(draw.bound.rasterizer);
    ASSERT_TRUE(blend && depth && raster);
    EXPECT_FALSE(blend->target[0].blendEnable);
    EXPECT_EQ(blend->target[0].writeMask, 0xF);
    EXPECT_FALSE(depth->depthEnable);
    EXPECT_EQ(raster->cull, host::GpuCull::None);

    // Everything the game set is back; blending comes back on.
    EXPECT_EQ(memcmp(matrices, g_Matrices, sizeof matrices), 0);
    EXPECT_EQ(g_DeviceState.blendEnable, 1);
    EXPECT_EQ(g_DeviceState.depthTest, before.depthTest);
    EXPECT_EQ(g_DeviceState.cullMode, before.cullMode);
    EXPECT_EQ(g_DeviceState.colourWriteMask, before.colourWriteMask);
    EXPECT_EQ(g_DeviceState.alphaTestEnable, before.alphaTestEnable);
    EXPECT_EQ(g_DeviceState.fogEnable, before.fogEnable);
    EXPECT_EQ(g_DeviceState.dirty & kDirtyAll, uint32_t(kDirtyAll));
    EXPECT_EQ(g_RenderTargetIndex, 0);
    EXPECT_EQ(g_RenderTargets[0].colour[0], g_FrameTextureRecord);
    EXPECT_EQ(dev.Bound().targets[0].id, FrameTex().id);
    EXPECT_EQ(dev.Bound().depth.id, g_FrameDepth.id);
}

// A frame record re-made at a new window size goes back into the target
// stack at the next frame.
TEST_F(DisplayTest, FrameRecordFollowsTheWindowSize)
{
    Init();
    ASSERT_NE(g_FrameTextureRecord, nullptr);
    EXPECT_EQ(g_FrameTextureRecord->width, 640);
    g_PendingWindowWidth = 320;
    g_PendingWindowHeight = 200;
    GR_D3D_ApplyWindowSize();
    ASSERT_NE(g_FrameTextureRecord, nullptr);
    EXPECT_EQ(g_FrameTextureRecord->width, 320);
    EXPECT_EQ(g_FrameTextureRecord->height, 200);
    EXPECT_EQ(dev.TextureInfo(g_FrameDepth)->desc.width, 320u);
    ASSERT_TRUE(Graphics_StartFrame());
    EXPECT_EQ(g_RenderTargets[g_RenderTargetIndex].colour[0], g_FrameTextureRecord);
    EXPECT_EQ(dev.Bound().targets[0].id, FrameTex().id);
    EXPECT_EQ(dev.Bound().depth.id, g_FrameDepth.id);
    Graphics_EndFrame(true);
}

// Timing method 0 presents at once; with vsync it asks for one blank.
TEST_F(DisplayTest, PresentIntervalsByTimingMethod)
{
    Init();
    GR_Pacing().timingMethod = 0;
    GR_D3D_Present();
    EXPECT_EQ(dev.Lines().back(), "Present 0 0xc");
    g_VSyncWanted = true;
    GR_D3D_Present();
    EXPECT_EQ(dev.Lines().back(), "Present 1 0xc");
    GR_Pacing().vsyncSuppressed = true;
    GR_D3D_Present();
    EXPECT_EQ(dev.Lines().back(), "Present 0 0xc");
    GR_Pacing().vsyncSuppressed = false;
    GR_Pacing().timingMethod = 2;
    GR_D3D_Present();
    EXPECT_EQ(dev.Lines().back(), "Present 1 0x0");
    EXPECT_TRUE(s_sleeps.empty());
}

// Sleep-based pacing at 60 frames per second with 5 ms of work: frames come
// one period apart on average, and the debt stays within one refresh period.
TEST_F(DisplayTest, PacingKeepsThePeriod)
{
    GR_PacingState& p = GR_Pacing();
    p.timingMethod = 1;
    p.fps = 60;
    p.refreshRate = 60;
    p.compositionRate = 60;
    std::vector<int64_t> times;
    for (int i = 0; i < 121; ++i) {
        s_now += 5000;
        GR_D3D_PaceFrame();
        times.push_back(p.lastFrameTime);
        // On time every frame: only the fraction of a microsecond carried.
        if (i > 0) EXPECT_LE(std::llabs(p.debt), 1) << i;
    }
    const double mean = double(times.back() - times[1]) / double(times.size() - 2);
    EXPECT_NEAR(mean, 1000000.0 / 60.0, 0.5);
    EXPECT_EQ(s_sleeps.size(), 120u);

    // A late frame does not sleep and the debt is clamped at one period.
    s_sleeps.clear();
    s_now += 100000;
    EXPECT_TRUE(GR_D3D_PaceFrame());
    EXPECT_TRUE(s_sleeps.empty());
    EXPECT_EQ(p.debt, -16666);
    // The next frame catches up at once; the one after waits out the rest
    // of its period.
    s_now += 1000;
    EXPECT_TRUE(GR_D3D_PaceFrame());
    EXPECT_TRUE(s_sleeps.empty());
    s_now += 1000;
    EXPECT_FALSE(GR_D3D_PaceFrame());
    ASSERT_EQ(s_sleeps.size(), 1u);
    EXPECT_NEAR(double(s_sleeps[0]), 14666.0, 2.0);
}

// Without sleeping the answer is always true and nothing sleeps.
TEST_F(DisplayTest, PacingWithoutSleep)
{
    GR_Pacing().sleepAllowed = false;
    for (int i = 0; i < 5; ++i) {
        s_now += 1000;
        EXPECT_TRUE(GR_D3D_PaceFrame());
    }
    EXPECT_TRUE(s_sleeps.empty());
}

// Timing method 3 has no blanks to wait for: the first wait reports it
// once and falls back to sleep-based timing.
TEST_F(DisplayTest, VBlankPacingFallsBackOnce)
{
    Init();
    GR_PacingState& p = GR_Pacing();
    p.timingMethod = 3;
    p.fps = 30;
    p.refreshRate = 60;
    for (int i = 0; i < 10; ++i) {
        s_now += 1000;
        Graphics_StartFrame();
        Graphics_EndFrame(true);
    }
    const std::string log = Logged();
    EXPECT_EQ(Count(log, "Vsync timing not supported in this output configuration - reverting to sleep-based timing\n"),
              1)
        << log;
    EXPECT_TRUE(p.vblankTimingFailed);
    EXPECT_EQ(dev.Presents(), 10u);
    // The window size applied again gives blank timing another chance.
    GR_D3D_ApplyWindowSize();
    EXPECT_FALSE(p.vblankTimingFailed);
}

TEST(GraphicsDisplay, BytesPerPixel)
{
    const std::pair<int32_t, int32_t> cases[] = {{6, 4}, {8, 4}, {10, 4}, {9, 2}, {11, 2}, {13, 2},
                                                  {14, 8}, {15, 16}, {7, 1}, {1, 1}, {-5, 1}, {999, 1}};
    for (auto [kind, bytes] : cases) EXPECT_EQ(GR_Texture_BytesPerPixel(kind), bytes) << kind;
}

TEST(GraphicsDisplay, WindowSideClamp)
{
    Output::TakeCapture();
    EXPECT_EQ(GR_ClampWindowSide(640, "width"), 640);
    EXPECT_EQ(GR_ClampWindowSide(16384, "width"), 16384);
    EXPECT_EQ(GR_ClampWindowSide(1, "height"), 1);
    EXPECT_TRUE(Output::TakeCapture().empty());
    EXPECT_EQ(GR_ClampWindowSide(0, "width"), 1);
    EXPECT_EQ(GR_ClampWindowSide(-7, "height"), 1);
    EXPECT_EQ(GR_ClampWindowSide(16385, "width"), 16384);
    const std::string log = Output::TakeCapture();
    EXPECT_NE(log.find("Window width 0 is outside 1..16384 - using 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Window height -7 is outside 1..16384 - using 1\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Window width 16385 is outside 1..16384 - using 16384\n"), std::string::npos) << log;
}

} // namespace
