// The bottom of the graphics layer: the device, the swap chain of the game
// window (the window's framebuffer and its swap interval), the frame texture,
// device loss, window-size changes and the viewport and scissor of the
// device. Main thread only.
#pragma once

#include <cstdint>

#include "host/gpu/GpuDevice.h"

// Texture format kinds of the texture layer.
enum : int32_t {
    kTexFormatRGBA8 = 6,
    kTexFormatDepth = 8,
    kTexFormatR16F = 9,
    kTexFormatR32F = 10,
    kTexFormatRGBA4 = 11,
    kTexFormatRG8 = 13,
    kTexFormatRGBA16F = 14,
    kTexFormatRGBA32F = 15,
};

// Screen flags (the general information's flags word) read here.
enum : uint32_t {
    kScreenFullScreen = 0x1,
    kScreenVSync = 0x2,
    kScreenInterpolate = 0x8,
    kScreenKeepAspect = 0x10,
    kScreenShowOnce = 0x4000,
    kScreenLegacySwap = 0x40000,
};

// Largest window side GL and SDL are given; sizes outside 1..this are clamped.
constexpr int32_t kMaxWindowSide = 16384;

// ---- device state ----
extern bool g_DeviceLost;
extern uint32_t g_MaxTextureSize;
extern uint32_t g_MultisampleMask;
extern bool g_TextureInterpolation;
extern bool g_KeepAspectRatio;
extern int32_t g_BackBufferWidth, g_BackBufferHeight;
extern int32_t g_WindowWidth, g_WindowHeight;
extern uint32_t g_ScreenFlags;
extern bool g_VSyncWanted;
extern bool g_DeviceObjectsPresent;
// Depth-stencil of the frame texture record (g_FrameTextureRecord, a
// window-sized render-target record every frame is drawn into): a colour
// record has no depth of its own, and the frame needs one for depth tests.
extern host::GpuTexture g_FrameDepth;
// The viewport and scissor last set through GR_D3D_SetViewport / SetScissor.
struct GR_DeviceRect { int32_t x, y, width, height; };
extern GR_DeviceRect g_DeviceViewport, g_DeviceScissor;
// What the current swap chain was made with.
struct SwapChainRecord {
    bool exists;
    bool vsync;
    uint32_t screenFlags;
    bool fullScreen;
    bool legacy;
};
extern SwapChainRecord g_SwapChain;
// Windowed size waiting to be applied (-1: none).
extern int32_t g_PendingWindowWidth, g_PendingWindowHeight;

// Reports a failed device call: "file" is a source path, "call" the call's text.
void GR_D3D_CheckHResult(host::GpuResult result, const char* call, const char* file, int line);
#define GR_CHECK(result, callText) GR_D3D_CheckHResult((result), (callText), __FILE__, __LINE__)

// Creates the device for the game window (the backend QV_GFX_DEVICE names:
// "recording", else OpenGL). Sets g_DeviceLost false.
bool GR_D3D_CreateDevice();
bool GR_D3D_InitDisplay(int32_t width, int32_t height, uint32_t screenFlags);
bool GR_D3D_SwapChainNeedsRecreate(uint32_t screenFlags);
void GR_D3D_CreateSwapChain(int32_t width, int32_t height, uint32_t screenFlags);
void GR_D3D_ApplyWindowSize();
void GR_D3D_RecoverLostDevice();
void GR_D3D_CreateDefaultTextures();
void GR_D3D_ReleaseDeviceObjects();
void GR_D3D_Shutdown();
int32_t GR_Texture_BytesPerPixel(int32_t formatKind);
void GR_D3D_SetViewport(int32_t x, int32_t y, int32_t width, int32_t height);
void GR_D3D_SetScissor(int32_t x, int32_t y, int32_t width, int32_t height);
// Puts the frame texture record into colour slot 0 and the depth slot of the
// current render-target stack entry and applies the targets.
void GR_D3D_BindFrameTarget();
// Binds the back buffer without depth (nothing of the texture layer bound).
void GR_D3D_BindBackBuffer();

// Installs a device made elsewhere (tests): the display code uses it in
// place of creating one. Null goes back to creating.
void GR_D3D_UseDevice(host::GpuDevice* device);
// A window size from the game data, clamped to 1..kMaxWindowSide with a log
// line naming the original when it was outside.
int32_t GR_ClampWindowSide(int32_t side, const char* what);
// False where a blocking box must not open (headless runs, tests): the
// checker logs instead. A box also needs a real display.
extern bool g_GR_DialogsAllowed;
