/*
 * Brings up the GPU device, keeps the swap chain and the frame texture with its depth buffer, and
 * rebuilds them after a size change or a device loss. GR_D3D_InitDisplay runs the whole chain
 * once: device, swap chain, default textures, then GR_D3D_ApplyWindowSize, which repeats the
 * sizing with clamped values. The globals hold what is wanted, while g_SwapChain holds what was
 * last applied; comparing the two decides between a resize and a recreation. Failed device calls
 * go to GR_D3D_CheckHResult, which stays silent while g_DeviceLost is set.
 */
#include "graphics/device/Display.h"
#include "graphics/device/Texture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "Platform/OutputChannel.h"
#include "graphics/device/Graphics.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Transforms.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/gpu/recording/RecordingDevice.h"
#include "host/window/Window.h"

// Set by GR_D3D_CheckHResult when a call reports the device as removed; cleared by
// GR_D3D_CreateDevice and GR_D3D_RecoverLostDevice.
bool g_DeviceLost = false;
// A starting value, replaced by the device's own limit in GR_D3D_InitDisplay.
uint32_t g_MaxTextureSize = 2048;
uint32_t g_MultisampleMask = 0;
bool g_TextureInterpolation = false;
bool g_KeepAspectRatio = false;
int32_t g_BackBufferWidth = 0, g_BackBufferHeight = 0;
int32_t g_WindowWidth = 0, g_WindowHeight = 0;
uint32_t g_ScreenFlags = 0;
bool g_VSyncWanted = false;
bool g_DeviceObjectsPresent = false;
host::GpuTexture g_FrameDepth;
GR_DeviceRect g_DeviceViewport = {0, 0, 0, 0}, g_DeviceScissor = {0, 0, 0, 0};
SwapChainRecord g_SwapChain = {};
// Used only when both are positive; setting one side alone changes nothing.
int32_t g_PendingWindowWidth = -1, g_PendingWindowHeight = -1;
bool g_GR_DialogsAllowed = true;

namespace {

// Borrowed, not owned: GR_D3D_Shutdown detaches it without destroying it, and the next
// GR_D3D_CreateDevice picks it up again.
host::GpuDevice* s_injected = nullptr;
std::unique_ptr<host::GpuDevice> s_owned;
// The recording device gets this handle, so it must stay open for as long as s_owned lives.
FILE* s_recordFile = nullptr;

host::GpuDevice* Dev() { return host::Gpu_Device(); }

// Failure codes have the top bit set and are negative as signed values, hence the cast before
// matching the unsigned labels. Null means the code has no text, and the message then shows the
// number alone.
const char* ResultText(host::GpuResult r)
{
    switch (uint32_t(r)) {
    case 0x80004005u: return "Unspecified failure";
    case 0x80004001u: return "Not implemented";
    case 0x8007000Eu: return "Out of memory";
    case 0x80070057u: return "The parameter is incorrect";
    case 0x887A0001u: return "The application made a call that is invalid";
    case 0x887A0002u: return "The object was not found";
    case 0x887A0005u: return "The GPU device instance has been suspended";
    case 0x887A0007u: return "The GPU device was reset";
    case 0x887A000Au: return "The GPU device was still drawing";
    case 0x887A0022u: return "The resource is not currently available";
    default: return nullptr;
    }
}

// The depth handle is emptied after its release so that no stale handle can be bound or released
// again.
void ReleaseFrameTexture()
{
    if (host::GpuDevice* dev = Dev()) dev->Release(g_FrameDepth);
    g_FrameDepth = {};
    if (g_FrameTextureRecord) GR_Texture_Delete(g_FrameTextureRecord);
}

// Replaces the frame texture and its depth buffer together. If the colour texture can't be made,
// the function leaves g_FrameDepth empty.
void CreateFrameTexture(int32_t width, int32_t height)
{
    ReleaseFrameTexture();
    host::GpuDevice* dev = Dev();
    if (!dev) return;
    GR_D3D_CreateFrameTexture(width, height);
    const Texture* frame = g_FrameTextureRecord;
    if (!frame || !frame->objects) return;
    // Same size and sample count as the colour target it is bound with.
    host::GpuTextureDesc d;
    d.width = uint32_t(frame->width);
    d.height = uint32_t(frame->height);
    // Counts of 0 and 1 both mean a single sample.
    d.sampleCount = frame->sampleCount > 1 ? uint32_t(frame->sampleCount) : 1u;
    d.format = host::GpuFormat::D24S8;
    d.bind = host::kGpuBindDepthStencil;
    GR_CHECK(dev->CreateTexture2D(d, nullptr, &g_FrameDepth), "GR_D3D_Device->CreateTexture2D");
}

// Reports the back buffer's size to the target tracking, so g_BackBufferWidth and
// g_BackBufferHeight must already hold the new size when this runs during a resize.
void UnbindTargets()
{
    if (host::GpuDevice* dev = Dev()) dev->SetRenderTargets(nullptr, 0, {});
    GR_NoteBoundTargets({}, {}, g_BackBufferWidth, g_BackBufferHeight);
}

} // namespace

// Takes effect at the next GR_D3D_CreateDevice that finds no current device; a device already in
// use stays.
void GR_D3D_UseDevice(host::GpuDevice* device) { s_injected = device; }

// For example, 0 becomes 1 and 20000 becomes 16384.
int32_t GR_ClampWindowSide(int32_t side, const char* what)
{
    if (side >= 1 && side <= kMaxWindowSide) return side;
    const int32_t clamped = side < 1 ? 1 : kMaxWindowSide;
    g_DebugOutput.Output("Window %s %d is outside 1..%d - using %d\n", what, side, kMaxWindowSide, clamped);
    return clamped;
}

// Results of 0 and above are successes. After a loss nearly every call fails, so reports stop
// until the flag is cleared.
void GR_D3D_CheckHResult(host::GpuResult result, const char* call, const char* file, int line)
{
    if (result >= 0 || g_DeviceLost) return;
    const char* tail = file ? file : "";
    // Keeps the part from the last separator on, separator included: "a/b/Display.cpp" is shown as
    // "/Display.cpp".
    for (const char* p = tail; *p; ++p)
        if (*p == '/' || *p == '\\') tail = p;
    char text[1024];
    const char* what = ResultText(result);
    if (what)
        snprintf(text, sizeof text, "Win32 function failed: HRESULT: 0x%x - %s\n\nCall: %s at line %d in file %s",
                 unsigned(result), what, call ? call : "", line, tail);
    else
        snprintf(text, sizeof text, "Win32 function failed: HRESULT: 0x%x\n\nCall: %s at line %d in file %s",
                 unsigned(result), call ? call : "", line, tail);
    // The flag is set first, so further failures stay quiet. When the reason is plain removal, the
    // text is only logged; any other reason goes on to the message box.
    if (result == host::kGpuErrDeviceRemoved) {
        g_DeviceLost = true;
        const host::GpuResult reason = Dev() ? Dev()->DeviceRemovedReason() : result;
        const size_t n = strlen(text);
        snprintf(text + n, sizeof text - n, "\nDevice lost - reason: 0x%x\n", unsigned(reason));
        if (reason == host::kGpuErrDeviceRemoved) {
            g_DebugOutput.Output("%s", text);
            return;
        }
    }
    // A box blocks until answered: only where someone can answer it.
    if (g_GR_DialogsAllowed && Window_HasDisplay()) ShowMessageBox(text);
    else g_DebugOutput.Output("%s\n", text);
}

// Takes the first that applies: the current device, the installed one, a recording device, or
// OpenGL.
bool GR_D3D_CreateDevice()
{
    g_DeviceLost = false;
    if (Dev() != nullptr) return true;
    host::GpuDevice* device = s_injected;
    if (device == nullptr) {
        if (Window_RecordingDeviceRequested()) {
            const char* path = getenv("QV_GFX_RECORD");
            if (path && path[0] && s_recordFile == nullptr) {
                // If the file can't be opened, the recording device is still created, with a null
                // file.
                s_recordFile = fopen(path, "w");
                if (s_recordFile == nullptr) g_DebugOutput.Output("Unable to open %s for the device record\n", path);
            }
            s_owned = std::make_unique<host::RecordingDevice>(s_recordFile, false);
        } else {
            std::string error;
            s_owned = host::GLDevice_Create(Window_Handle(), &error);
            if (!s_owned) {
                g_DebugOutput.Output("OpenGL: unable to create the device: %s\n", error.c_str());
                GR_CHECK(host::kGpuErrFail, "");
                return false;
            }
        }
        device = s_owned.get();
    }
    host::Gpu_SetDevice(device);
    g_DebugOutput.Output("%s: Using %s\n", device->Name(), device->RendererText().c_str());
    return true;
}

// g_VSyncWanted has to be set before the swap chain is made, because the swap interval and the
// chain's record are taken from it.
bool GR_D3D_InitDisplay(int32_t width, int32_t height, uint32_t screenFlags)
{
    // Exclusive and borderless full screen come with the window subsystem.
    g_VSyncWanted = (screenFlags & kScreenVSync) != 0;
    GR_D3D_CreateDevice();
    GR_D3D_CreateSwapChain(width, height, screenFlags);
    if (host::GpuDevice* dev = Dev()) g_MaxTextureSize = dev->MaxTextureDimension();
    GR_D3D_CreateDefaultTextures();
    g_TextureInterpolation = (screenFlags & kScreenInterpolate) != 0;
    g_KeepAspectRatio = (screenFlags & kScreenKeepAspect) != 0;
    if (host::GpuDevice* dev = Dev()) g_MultisampleMask = dev->MultisampleMask();
    // The chain now exists with matching flags, so this pass resizes it instead of creating it
    // again.
    GR_D3D_ApplyWindowSize();
    return true;
}

// Stops at the first difference and logs only that one. VSync is compared through g_VSyncWanted,
// not through the flags passed in; a change of any other flag bit also asks for a recreation.
bool GR_D3D_SwapChainNeedsRecreate(uint32_t screenFlags)
{
    if (g_VSyncWanted != g_SwapChain.vsync) {
        g_DebugOutput.Output("VSync setting changed (was: %d, want: %d) - need to recreate swap chain\n",
                             int(g_SwapChain.vsync), int(g_VSyncWanted));
        return true;
    }
    if (screenFlags != g_SwapChain.screenFlags) {
        g_DebugOutput.Output("Screen flags changed (was: 0x%08X, want: 0x%08X) - need to recreate swap chain\n",
                             g_SwapChain.screenFlags, screenFlags);
        return true;
    }
    const bool exclusiveWanted = false;
    if (g_SwapChain.fullScreen != exclusiveWanted) {
        g_DebugOutput.Output("Fullscreen state changed (was: %d, want: %d) - need to recreate swap chain\n",
                             int(g_SwapChain.fullScreen), int(exclusiveWanted));
        return true;
    }
    const bool legacyNeeded = exclusiveWanted || (screenFlags & kScreenLegacySwap) != 0;
    if (legacyNeeded != g_SwapChain.legacy) {
        g_DebugOutput.Output(
            "Swapchain API type changed (was legacy: %d, need legacy: %d) - need to recreate swap chain\n",
            int(g_SwapChain.legacy), int(legacyNeeded));
        return true;
    }
    return false;
}

// Resizes the chain when its settings still match; otherwise it drops the record and creates the
// chain anew, which also re-applies the swap interval. It ends with the back buffer cleared to
// black and no targets bound.
void GR_D3D_CreateSwapChain(int32_t width, int32_t height, uint32_t screenFlags)
{
    // Stored before the device test, because UnbindTargets and GR_D3D_RecoverLostDevice read these
    // values.
    g_ScreenFlags = screenFlags;
    g_WindowWidth = width;
    g_WindowHeight = height;
    g_BackBufferWidth = width;
    g_BackBufferHeight = height;
    const bool legacy = (screenFlags & kScreenLegacySwap) != 0;
    host::GpuDevice* dev = Dev();
    if (!dev) return;
    bool resized = false;
    if (g_SwapChain.exists && !GR_D3D_SwapChainNeedsRecreate(screenFlags)) {
        UnbindTargets();
        g_DebugOutput.Output("Resizing swap chain to %d by %d...\n", width, height);
        const host::GpuResult r = dev->ResizeBackBuffer(uint32_t(width), uint32_t(height));
        // Recovery empties g_SwapChain and calls this function again. That inner call takes the
        // creation path, so it can't loop back here, and it has done all the remaining work by the
        // time it returns.
        if (r == host::kGpuErrDeviceRemoved) {
            GR_D3D_RecoverLostDevice();
            return;
        }
        GR_CHECK(r, "g_SwapChain->ResizeBuffers");
        resized = true;
    } else if (g_SwapChain.exists) {
        g_DebugOutput.Output("Destroying swap chain for recreation\n");
        UnbindTargets();
        dev->Flush();
        g_SwapChain = {};
    }
    if (!resized) {
        UnbindTargets();
        dev->Flush();
        g_DebugOutput.Output("Creating swap chain at %d by %d\n", width, height);
        GR_CHECK(dev->ResizeBackBuffer(uint32_t(width), uint32_t(height)), "CreateSwapChainForHwnd");
        // The swap chain is the window's framebuffer; its sync interval is
        // what a recreation re-applies.
        dev->SetSwapInterval(g_VSyncWanted ? 1 : 0);
        g_SwapChain.exists = true;
        g_SwapChain.legacy = legacy;
        g_SwapChain.fullScreen = false;
        g_SwapChain.vsync = g_VSyncWanted;
        g_SwapChain.screenFlags = screenFlags;
    }
    dev->SetViewport({0, 0, float(width), float(height), 0, 1});
    g_DebugOutput.Output("Setting viewport to %d by %d\n", width, height);
    UnbindTargets();
    const float black[4] = {0, 0, 0, 1};
    dev->ClearTarget({}, black);
    g_PendingWindowWidth = -1;
    g_PendingWindowHeight = -1;
}

// The new size is the pending one if both its sides are set, else the current one.
void GR_D3D_ApplyWindowSize()
{
    GR_Pacing().vblankTimingFailed = false;
    int32_t width = g_WindowWidth, height = g_WindowHeight;
    if (g_PendingWindowWidth > 0 && g_PendingWindowHeight > 0) {
        width = g_PendingWindowWidth;
        height = g_PendingWindowHeight;
    }
    width = GR_ClampWindowSide(width, "width");
    height = GR_ClampWindowSide(height, "height");
    // Must come before GR_D3D_CreateSwapChain, which overwrites the sizes compared here.
    if (width != g_WindowWidth || height != g_WindowHeight) Window_SetClientSize(uint32_t(width), uint32_t(height));
    GR_D3D_CreateSwapChain(width, height, g_ScreenFlags);
    CreateFrameTexture(width, height);
    GR_SetScreenSize(width, height);
    GR_D3D_Clear(0, 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
    // GR_D3D_CreateSwapChain resets these too, but not when it returns early for lack of a device.
    g_PendingWindowWidth = -1;
    g_PendingWindowHeight = -1;
}

// Counterpart of GR_D3D_ReleaseDeviceObjects. Fresh device objects carry none of the earlier
// state, so everything is marked dirty to be sent again.
void GR_D3D_CreateDefaultTextures()
{
    CreateFrameTexture(g_WindowWidth, g_WindowHeight);
    GR_Texture_CreateDeviceObjects();
    if (g_GraphicsServices.createShaderPrograms) g_GraphicsServices.createShaderPrograms();
    if (g_GraphicsServices.restoreVertexBuffers) g_GraphicsServices.restoreVertexBuffers();
    g_DeviceObjectsPresent = Dev() != nullptr;
    g_DeviceState.dirty = kDirtyAll;
}

void GR_D3D_ReleaseDeviceObjects()
{
    ReleaseFrameTexture();
    if (g_GraphicsServices.releaseShaderPrograms) g_GraphicsServices.releaseShaderPrograms();
    GR_Texture_ReleaseDeviceObjects();
    GR_D3D_ReleaseStateObjects();
    g_DeviceObjectsPresent = false;
}

// Objects belong to the old device and are released before Recreate; they are made again
// afterwards from the stored window size and flags.
void GR_D3D_RecoverLostDevice()
{
    host::GpuDevice* dev = Dev();
    if (!dev) return;
    // An empty record forces the creation path in GR_D3D_CreateSwapChain.
    g_SwapChain = {};
    UnbindTargets();
    dev->Flush();
    GR_D3D_ReleaseDeviceObjects();
    const host::GpuResult r = dev->Recreate();
    // Cleared before the check below, which would otherwise swallow a failed Recreate.
    g_DeviceLost = false;
    GR_CHECK(r, "");
    GR_D3D_CreateSwapChain(g_WindowWidth, g_WindowHeight, g_ScreenFlags);
    GR_D3D_CreateDefaultTextures();
    GR_D3D_BindFrameTarget();
}

// The current device is detached before its owner is destroyed, so no dangling pointer remains,
// and the record file is closed last because the recording device holds it.
void GR_D3D_Shutdown()
{
    GR_Frame_Reset();
    host::GpuDevice* dev = Dev();
    if (dev) {
        UnbindTargets();
        dev->Flush();
        GR_D3D_ReleaseDeviceObjects();
    }
    g_SwapChain = {};
    host::Gpu_SetDevice(nullptr);
    s_owned.reset();
    if (s_recordFile) {
        fclose(s_recordFile);
        s_recordFile = nullptr;
    }
}

// A row of 1920 pixels in kTexFormatRGBA16F takes 1920 x 8 = 15360 bytes. Kinds not listed count
// as 1 byte.
int32_t GR_Texture_BytesPerPixel(int32_t formatKind)
{
    switch (formatKind) {
    case kTexFormatRGBA8: case kTexFormatDepth: case kTexFormatR32F: return 4;
    case kTexFormatR16F: case kTexFormatRGBA4: case kTexFormatRG8: return 2;
    case kTexFormatRGBA16F: return 8;
    case kTexFormatRGBA32F: return 16;
    default: return 1;
    }
}

// Also resets the scissor to the same rectangle, so a narrower scissor has to be set afterwards.
// The device takes edges, not sizes: x 10 and width 100 give a right edge of 110.
void GR_D3D_SetViewport(int32_t x, int32_t y, int32_t width, int32_t height)
{
    g_DeviceViewport = {x, y, width, height};
    g_DeviceScissor = {x, y, width, height};
    if (host::GpuDevice* dev = Dev()) {
        dev->SetViewport({float(x), float(y), float(width), float(height), 0.0f, 1.0f});
        dev->SetScissor({x, y, x + width, y + height});
    }
}

void GR_D3D_SetScissor(int32_t x, int32_t y, int32_t width, int32_t height)
{
    g_DeviceScissor = {x, y, width, height};
    if (host::GpuDevice* dev = Dev()) dev->SetScissor({x, y, x + width, y + height});
}

// Queued vertices were meant for the old target, so they are flushed before the switch. The
// current stack entry is overwritten in place; nothing is pushed.
void GR_D3D_BindFrameTarget()
{
    if (!Dev()) return;
    GR_D3D_FlushBatch();
    RenderTargetEntry& top = g_RenderTargets[g_RenderTargetIndex];
    top.colour[0] = g_FrameTextureRecord;
    top.depth = g_FrameTextureRecord;
    GR_D3D_ApplyRenderTargets();
}

void GR_D3D_BindBackBuffer() { UnbindTargets(); }
