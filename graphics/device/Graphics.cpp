/*
 * Drives the renderer's frame cycle: it creates and resets the device, brackets drawing between a
 * start and an end call, copies the finished frame to the back buffer, presents it, and times
 * frames to the wanted rate. Ending a frame leads either to a present, which may pace itself, or
 * to a bare pacing wait. Frame and pacing state are shared statics, so one step can steer the
 * next: a display change seen after one present alters how later frames are paced. A failed
 * present can rebuild the swap chain or the whole device before returning. Times are in
 * microseconds.
 */
#include "graphics/device/Graphics.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include <SDL.h>

#include "Platform/OutputChannel.h"
#include "Platform/Timing.h"
#include "graphics/device/Display.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "host/window/Window.h"
#include "Platform/Profiler.h"

// Optional hook, run after a present that did not fail and before its result is handled. Null
// means no hook.
void (*g_GR_OnPresent)() = nullptr;

namespace {

const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

GR_FrameState s_frame;
GR_PacingState s_pacing;

// Requested size, already clamped by GR_SetGameDisplay. GR_D3D_Init limits local copies, so these
// keep the request even when the display gets less.
int32_t s_gameWidth = 640, s_gameHeight = 480;
uint32_t s_gameFlags = 0;

// Handles last reported through GR_NoteBoundTargets. GR_D3D_Clear relies on them to tell the back
// buffer from a surface, so a target change that is not reported makes it clear the wrong thing.
host::GpuTexture s_boundColour, s_boundDepth;
host::GpuTexture s_boundMore[3];   // colour slots 1..3
int32_t s_targetWidth = 0, s_targetHeight = 0;

// Sleeps for most of the time and spins for the rest, because the system may wake a thread late. A
// wait of 5000 sleeps 4000 and spins about 1000; a wait of 2000 or less only spins. The bool is
// ignored.
void DefaultSleep(int64_t us, bool)
{
    if (us <= 0) return;
    const int64_t end = Timing_Time() + us;
    if (us > 2000) {
        const int64_t coarse = us - 1000;
        timespec req{time_t(coarse / 1000000), long((coarse % 1000000) * 1000)};
        // An interrupted sleep resumes with the time that remained, not the full request.
        timespec rem{};
        while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) != 0) req = rem;
    }
    while (Timing_Time() < end) {
    }
}

GR_PacingSeams s_seams = {Timing_Time, DefaultSleep};

int64_t Now() { return s_seams.now(); }

host::GpuDevice* Dev() { return host::Gpu_Device(); }

void ResetVBlankStats()
{
    s_pacing.badWaits = 0;
    s_pacing.ringWrite = 0;
    s_pacing.ringCount = 0;
}

} // namespace

GR_FrameState& GR_Frame() { return s_frame; }
GR_PacingState& GR_Pacing() { return s_pacing; }

// Empties the frame, pacing and bound-target state but leaves the clock and sleep functions as
// set. The target size may stay stale: with no colour target bound, GR_D3D_Clear uses the window
// size instead.
void GR_Frame_Reset()
{
    s_frame = GR_FrameState{};
    s_pacing = GR_PacingState{};
    s_boundColour = {};
    s_boundDepth = {};
    for (host::GpuTexture& t : s_boundMore) t = {};
}

// Replaces the clock and the sleep used for pacing; null restores the default for that one. Both
// should follow the same time line, since the pacing code reads the clock again after sleeping to
// work out its debt.
void GR_SetPacingSeams(int64_t (*now)(), void (*sleep)(int64_t, bool))
{
    s_seams.now = now ? now : Timing_Time;
    s_seams.sleep = sleep ? sleep : DefaultSleep;
}

void GR_SetGameDisplay(int32_t windowWidth, int32_t windowHeight, uint32_t screenFlags)
{
    s_gameWidth = GR_ClampWindowSide(windowWidth, "width");
    s_gameHeight = GR_ClampWindowSide(windowHeight, "height");
    s_gameFlags = screenFlags;
}

void GR_GetGameDisplay(int32_t* width, int32_t* height)
{
    *width = s_gameWidth;
    *height = s_gameHeight;
}

// If given, more must point to at least three handles, for colour slots 1 to 3. Null empties those
// slots, so targets from an earlier call do not linger.
void GR_NoteBoundTargets(host::GpuTexture colour, host::GpuTexture depth, int32_t width, int32_t height,
                         const host::GpuTexture* more)
{
    for (int i = 0; i < 3; ++i) s_boundMore[i] = more ? more[i] : host::GpuTexture{};
    s_boundColour = colour;
    s_boundDepth = depth;
    s_targetWidth = width;
    s_targetHeight = height;
}

// ---- start-up and reset ----

bool GR_D3D_Init()
{
    int32_t width = s_gameWidth, height = s_gameHeight;
    int32_t limitW = 0, limitH = 0;
    // A limit of zero or less leaves that side alone. A requested 1280 by 720 with limits 1024 and
    // 0 becomes 1024 by 720.
    if (g_GraphicsServices.runnerBlockSize && g_GraphicsServices.runnerBlockSize(&limitW, &limitH)) {
        if (limitW > 0) width = std::min(width, limitW);
        if (limitH > 0) height = std::min(height, limitH);
    }
    const bool result = GR_D3D_InitDisplay(width, height, s_gameFlags);
    // Checked apart from the result, which is only passed back at the end. Without a device the
    // steps that need one are skipped, while the tables and default states are still set up.
    const bool device = Dev() != nullptr;
    if (device) {
        GR_D3D_SetMatrix(kMatrixWorld, kIdentity);
    }
    GR_Texture_FreeTable();
    RenderStateManager::SetDefaults();
    if (device) {
        g_DeviceState.dirty = kDirtyAll;
        g_DeviceState.srcBlend = 2;
        g_DeviceState.destBlend = 1;
        g_DeviceState.srcBlendAlpha = 2;
        g_DeviceState.destBlendAlpha = 1;
        g_DeviceState.lightingEnable = 1;
        g_DeviceState.blendEnable = 0;
        g_DeviceState.depthTest = 1;
        g_DeviceState.fillMode = 3;
        g_DeviceState.cullMode = 0;
        RenderStateManager::SetRenderState(12, 1);
        RenderStateManager::SetTexture(0, nullptr);
        RenderStateManager::SetDefaultSamplers(g_TextureInterpolation);
        GR_D3D_FlushBatch();
        RenderStateManager::MarkAllDirty();
        RenderStateManager::Flush();
    }
    GR_D3D_Clear(0, 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
    if (device) {
        GR_D3D_FlushBatch();
        g_CurrentViewport = {0, 0, g_WindowWidth, g_WindowHeight};
        GR_D3D_SetViewport(0, 0, g_WindowWidth, g_WindowHeight);
    }
    GR_SetOrthoView(0.0f, 0.0f, float(g_WindowWidth), float(g_WindowHeight), 0.0f);
    GR_Texture_EnsurePlain();
    return result;
}

bool GR_D3D_ResetDevice()
{
    // Surfaces are render targets of the old size and device: scripts see
    // them gone (surface_exists) and make them again.
    GR_Surface_FreeAll();
    GR_D3D_ApplyWindowSize();
    GR_D3D_Clear(0, 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
    RenderStateManager::MarkAllDirty();
    RenderStateManager::Flush();
    return true;
}

bool Graphics_StartFrame()
{
    if (!Dev()) return false;
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_START_FRAME);
    GR_D3D_StartFrame();
    return true;
}

// With present false the frame is still paced, so skipping the present does not let the loop run
// free. Returns false only when there is no device.
bool Graphics_EndFrame(bool present)
{
    if (!Dev()) return false;
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_END_FRAME);
    GR_D3D_EndFrame();
    s_frame.endOfDrawing = Now();
    if (present) {
        const int64_t start = Now();
        GR_D3D_Present();
        // The pacing wait happens inside the present call, so it is taken out: 20000 elapsed with
        // 15000 of waiting is recorded as 5000.
        s_frame.lastPresentDuration = Now() - start - s_pacing.lastPaceWait;
    } else {
        GR_D3D_PaceFrame();
        s_frame.lastPresentDuration = 0;
    }
    return true;
}

// ---- clear ----

void GR_D3D_Clear(uint32_t colour, float depth, uint32_t stencil, uint32_t flags)
{
    host::GpuDevice* dev = Dev();
    if (!dev || flags == 0) return;
    // Red is in the lowest byte and alpha in the highest, so 0xFF0000FF clears to opaque red.
    const float rgba[4] = {float(colour & 0xFF) / 255.0f, float((colour >> 8) & 0xFF) / 255.0f,
                           float((colour >> 16) & 0xFF) / 255.0f, float((colour >> 24) & 0xFF) / 255.0f};
    // A surface bound only in slots 1 to 3 still counts as off the back buffer. The back buffer
    // has no depth view here, so depth and stencil flags have no effect on it.
    const bool backBuffer = !s_boundColour && !s_boundMore[0] && !s_boundMore[1] && !s_boundMore[2];
    const int32_t tw = backBuffer ? g_WindowWidth : s_targetWidth;
    const int32_t th = backBuffer ? g_WindowHeight : s_targetHeight;
    const host::GpuTexture depthView = backBuffer ? host::GpuTexture{} : s_boundDepth;
    const bool depthPart = (flags & kClearDepth) && depthView;
    const bool stencilPart = (flags & kClearStencil) && depthView;
    const GR_DeviceRect& vp = g_DeviceViewport;
    if (vp.x == 0 && vp.y == 0 && vp.width == tw && vp.height == th) {
        // An empty handle means the back buffer to ClearTarget. When slot 0 is empty but another
        // slot is bound, this call must be skipped or the back buffer would be wiped.
        if ((flags & kClearColour) && (backBuffer || s_boundColour)) dev->ClearTarget(s_boundColour, rgba);
        // Every bound colour target, as the drawn clear below does.
        if (flags & kClearColour)
            for (const host::GpuTexture& t : s_boundMore)
                if (t) dev->ClearTarget(t, rgba);
        if (depthPart || stencilPart)
            dev->ClearDepthStencil(depthView, depthPart, stencilPart, depth, uint8_t(stencil));
    } else {
        // Only the viewport's area changes.
        host::GpuRect r{std::max(vp.x, 0), std::max(vp.y, 0), std::min(vp.x + vp.width, tw),
                        std::min(vp.y + vp.height, th)};
        if (r.left < r.right && r.top < r.bottom && ((flags & kClearColour) || depthPart || stencilPart))
            dev->ClearBoundRect(r, (flags & kClearColour) ? rgba : nullptr, depthPart, stencilPart, depth,
                                uint8_t(stencil));
    }
    g_DeviceState.dirty |= kDirtyAll;
}

// ---- frames ----

void GR_D3D_StartFrame()
{
    host::GpuDevice* dev = Dev();
    if (s_frame.inFrame || !dev) return;
    ++s_frame.frames;
    const host::GpuTexture none[host::kGpuMaxStages] = {};
    // Textures are unbound before the frame target is bound, since the target may have been
    // sampled by the last copy to the back buffer and cannot be both input and output.
    dev->SetTextures(host::GpuStage::Pixel, 0, none, host::kGpuMaxStages);
    GR_D3D_ResetTextureStages();
    s_frame.parity = !s_frame.parity;
    // Queued vertices belong to the old target, so they are drawn before the target changes.
    GR_D3D_FlushBatch();
    GR_D3D_BindFrameTarget();
    s_frame.inFrame = true;
}

void GR_D3D_EndFrame()
{
    if (!s_frame.inFrame) return;
    if (!Dev()) return;
    GR_D3D_BatchEndFrame();
    s_frame.inFrame = false;
}

void GR_D3D_DrawFrameToBackBuffer()
{
    if (!Dev()) return;
    // A fresh stack entry with every slot empty: the back buffer, no depth.
    const RenderTargetEntry keep = g_RenderTargets[g_RenderTargetIndex];
    // False means the stack was full. The loop below then overwrites the current top entry, which
    // is why a copy was taken first.
    const bool pushed = GR_D3D_PushRenderTargets();
    for (int slot = 0; slot < 4; ++slot) GR_D3D_SetRenderTarget(slot, nullptr, nullptr);

    // Identity transforms, no blending, tests or culling.
    float matrices[3][16];
    memcpy(matrices, g_Matrices, sizeof matrices);
    const DeviceStateBlock state = g_DeviceState;
    GR_D3D_SetMatrix(kMatrixWorld, kIdentity);
    GR_D3D_SetMatrix(kMatrixView, kIdentity);
    GR_D3D_SetMatrix(kMatrixProjection, kIdentity);
    g_DeviceState.blendEnable = 0;
    g_DeviceState.colourWriteMask = 15;
    g_DeviceState.alphaTestEnable = 0;
    g_DeviceState.cullMode = 0;
    g_DeviceState.depthTest = 0;
    // Fog is computed from view z: left on, it would tint the whole copy.
    g_DeviceState.fogEnable = 0;
    g_DeviceState.dirty |= kDirtyBlend | kDirtyDepthStencil | kDirtyRasterizer | kDirtyPixelConstants;
    GR_D3D_SetViewport(0, 0, g_BackBufferWidth, g_BackBufferHeight);

    // One strip over the whole back buffer; v runs down the frame (row 0
    // is its top) while y runs up the window.
    if (g_FrameTextureRecord) {
        struct Vertex { float u, v; uint32_t colour; float x, y, z; };
        static_assert(sizeof(Vertex) == 24);
        static const Vertex kStrip[4] = {{0, 1, 0xFFFFFFFFu, -1, -1, 0},
                                         {0, 0, 0xFFFFFFFFu, -1, 1, 0},
                                         {1, 1, 0xFFFFFFFFu, 1, -1, 0},
                                         {1, 0, 0xFFFFFFFFu, 1, 1, 0}};
        if (uint8_t* v = GR_D3D_ReserveVertices(kPrimTriangleStrip, g_FrameTextureRecord, 24, 4))
            memcpy(v, kStrip, sizeof kStrip);
    }
    // Must come before the restore below, or the queued strip would be drawn with the frame's own
    // matrices and states.
    GR_D3D_FlushBatch();

    // Back to the frame's own state and targets.
    GR_D3D_SetMatrix(kMatrixWorld, matrices[kMatrixWorld]);
    GR_D3D_SetMatrix(kMatrixView, matrices[kMatrixView]);
    GR_D3D_SetMatrix(kMatrixProjection, matrices[kMatrixProjection]);
    g_DeviceState = state;
    // Blending is left on and the viewport covers the whole window, whatever they were before the
    // copy.
    g_DeviceState.blendEnable = 1;
    g_DeviceState.dirty = kDirtyAll;
    GR_D3D_SetViewport(0, 0, g_WindowWidth, g_WindowHeight);
    GR_D3D_FlushBatch();
    if (pushed) {
        GR_D3D_PopRenderTargets();
    } else {
        // A full stack was cleared in place: put its top entry back.
        g_RenderTargets[g_RenderTargetIndex] = keep;
        GR_D3D_ApplyRenderTargets();
    }
}

// Returns true whenever a device exists, even if the present itself failed, because
// GR_D3D_PresentPaced has already dealt with that result.
bool GR_D3D_Present()
{
    host::GpuDevice* dev = Dev();
    if (!dev) return false;
    GR_D3D_DrawFrameToBackBuffer();
    GR_D3D_PresentPaced();
    if (!s_frame.windowShown) {
        const int times = (g_ScreenFlags & kScreenShowOnce) ? 1 : 10;
        for (int i = 0; i < times; ++i) {
            Window_Show();
            Window_PumpEvents();
        }
        s_frame.windowShown = true;
    }
    // Display data: the refresh rate of the display holding the window.
    if (SDL_Window* w = Window_Handle()) {
        const int index = SDL_GetWindowDisplayIndex(w);
        if (index >= 0 && index != s_pacing.lastDisplayIndex) {
            // A move to another display (not the first look at one).
            if (s_pacing.lastDisplayIndex >= 0) {
                s_pacing.vblankTimingFailed = false;
                ResetVBlankStats();
                // Counted down once per call, starting with this one. It reads 1 when the ninth
                // following call begins; that call skips its device present, and the count then
                // drops to 0.
                s_pacing.resizeCountdown = 10;
            }
            s_pacing.lastDisplayIndex = index;
        }
        SDL_DisplayMode mode;
        if (index >= 0 && SDL_GetCurrentDisplayMode(index, &mode) == 0 && mode.refresh_rate > 0) {
            s_pacing.refreshRate = mode.refresh_rate;
            s_pacing.compositionRate = mode.refresh_rate;
        }
    }
    if (s_pacing.resizeCountdown > 0) --s_pacing.resizeCountdown;
    return true;
}

void GR_D3D_PresentPaced()
{
    host::GpuDevice* dev = Dev();
    s_pacing.lastPaceWait = 0;
    if (!dev || s_pacing.resizeCountdown == 1) return;
    // The window's framebuffer cannot tear on request.
    const bool tearing = false;
    const uint32_t tearingFlags = (tearing && !s_pacing.exclusiveFullScreen)
                                      ? kPresentAllowTearing | kPresentDoNotWait | kPresentRestart
                                      : kPresentDoNotWait | kPresentRestart;
    const bool vsync = g_VSyncWanted;
    host::GpuResult r;
    if (s_pacing.timingMethod == 2) {
        // The swap interval waits for the blank that the output wait would.
        r = dev->Present(vsync ? 1 : 0, 0);
    } else if (s_pacing.timingMethod == 0 || s_pacing.vblankTimingFailed) {
        if (!vsync || s_pacing.vsyncSuppressed) r = dev->Present(0, tearingFlags);
        else r = dev->Present(1, kPresentDoNotWait | kPresentRestart);
    } else {
        // The wait is measured here so that Graphics_EndFrame can subtract it from the present
        // time.
        const int64_t start = Now();
        const bool onTime = GR_D3D_PaceFrame();
        s_pacing.lastPaceWait = Now() - start;
        const int interval = (vsync && !s_pacing.vsyncSuppressed) ? 1 : 0;
        // onTime is false when pacing had to sleep, meaning the frame was early and can afford to
        // wait for the blank. A late frame with vsyncInterval 0 goes out at once, so it does not
        // lose another refresh.
        if (!onTime || (s_pacing.vsyncInterval != 0 && vsync))
            r = dev->Present(interval, (interval == 1 || !tearing) ? kPresentDoNotWait | kPresentRestart : tearingFlags);
        else
            r = dev->Present(0, tearingFlags);
    }
    if (!host::GpuFailed(r)) {
        ++s_frame.presents;
        if (g_GR_OnPresent) g_GR_OnPresent();
    }
    GR_D3D_HandlePresentResult(r);
}

void GR_D3D_HandlePresentResult(host::GpuResult r)
{
    if (r == host::kGpuErrDeviceRemoved || r == host::kGpuErrDeviceReset) {
        // Reported once (the checker mutes itself), then rebuilt.
        GR_CHECK(r, "g_SwapChain->Present");
        GR_D3D_RecoverLostDevice();
        GR_D3D_ResetDevice();
    } else if (r == host::kGpuErrInvalidCall) {
        // An inactive window keeps its old swap chain. After a rebuild in mid-frame the frame
        // target is bound again so that drawing can go on.
        if (s_pacing.windowActive) {
            GR_D3D_CreateSwapChain(g_WindowWidth, g_WindowHeight, g_ScreenFlags);
            GR_D3D_CreateDefaultTextures();
            if (s_frame.inFrame) GR_D3D_BindFrameTarget();
        }
    } else if (r != host::kGpuErrWasStillDrawing) {
        GR_CHECK(r, "g_SwapChain->Present");
    }
}

// ---- pacing ----

bool GR_D3D_PaceFrame()
{
    GR_PacingState& p = s_pacing;
    if (p.timingMethod == 2) return true;
    if (p.timingMethod == 3 && !p.vblankTimingFailed) return GR_D3D_PaceByVBlank();
    const int64_t previous = p.lastFrameTime;
    int64_t now = Now();
    if (p.lastFrameTime < 0) p.lastFrameTime = now;
    const double fps = p.fps > 0 ? p.fps : 60.0;
    const double refresh = p.refreshRate > 0 ? p.refreshRate : 60.0;
    // A display rate within 1 of the wanted rate wins, to avoid slow drift against the display: 60
    // wanted on a 59 Hz display gives a period of about 16949, not 16667.
    const double P = (p.compositionRate > 0 && std::fabs(fps - p.compositionRate) <= 1.0) ? 1000000.0 / p.compositionRate
                                                                                        : 1000000.0 / fps;
    const int64_t Pi = int64_t(P);
    const int64_t R = int64_t(1000000.0 / refresh);
    bool answer = true;
    if (p.resizeCountdown == 1) {
        answer = false;
    } else if (p.sleepAllowed) {
        const int64_t due = p.debt + (previous >= 0 ? previous : now) + Pi;
        if (previous >= 0 && now < due) {
            s_seams.sleep(due - now, true);
            answer = false;
        }
        ++p.pacedFrames;
    }
    // Saves the fraction lost by truncating the period. At 60 fps it grows by about 0.67 a frame,
    // so the second frame reaches 1.33, adds 1 to debt and keeps 0.33.
    p.carry = P - double(Pi) + p.carry;
    if (p.carry >= 1.0) {
        p.debt += 1;
        p.carry -= 1.0;
    }
    now = Now();
    p.lastFrameTime = now;
    // Limited to one refresh either way, so a long stall is not followed by a burst of rushed
    // frames. A negative previous time means no frame has been timed yet, so there is no error to
    // record.
    if (previous >= 0) p.debt = std::clamp(previous + p.debt + Pi - now, -R, R);
    return answer;
}

// Like the plain path, but nudges the target toward the middle of a refresh interval, where small
// timing errors are least likely to cross a blank. Returns true if it did not sleep.
bool GR_D3D_PaceByVBlank()
{
    GR_PacingState& p = s_pacing;
    const double refresh = p.refreshRate > 0 ? p.refreshRate : 60.0;
    const double fps = p.fps > 0 ? p.fps : 60.0;
    const double V = 1000000.0 / refresh;
    const int64_t F = int64_t(1000000.0 / fps);
    int64_t now = Now();
    const int64_t previous = p.lastFrameTime >= 0 ? p.lastFrameTime : now;
    int64_t target = p.debt + previous;
    int64_t correction = 0, anchor = 0;
    if (p.vsyncInterval == 0 || p.lastVBlankTime == 0) {
        target += F;
    } else {
        const double m = double(target + F - p.lastVBlankTime);
        const double whole = std::floor(m / V) * V;
        // Moves an eighth of the way to the midpoint, so the phase shifts gently. At 60 Hz, a
        // target 20000 after the last blank lies 3333 into its interval; the midpoint is 8333, so
        // the correction is about 625.
        correction = int64_t((V * 0.5 - (m - whole)) * 0.125);
        anchor = p.lastVBlankTime + int64_t(whole);
        target += F + correction;
    }
    bool answer = true;
    if (p.resizeCountdown == 1) {
        answer = false;
    } else if (p.sleepAllowed) {
        const int64_t tenth = int64_t(V * 0.1);
        // Whole refreshes that fit before the target, less a margin of a tenth. A late frame gives
        // zero or a negative count, which GR_D3D_WaitForVBlanks ignores.
        int32_t n = int32_t(double(target - tenth - now) / V);
        if (n == 0 && now < anchor - tenth && anchor > 0) n = 1;
        GR_D3D_WaitForVBlanks(n);
        now = Now();
        // If the blank wait gave up at once, this sleep covers the whole gap, so the current frame
        // is still paced. One sleep is capped at a second.
        if (now < target) {
            s_seams.sleep(std::min<int64_t>(target - now, 1000000), true);
            answer = false;
        }
        ++p.pacedFrames;
    }
    now = Now();
    // Equals the target minus the actual time, limited to one frame. Including the correction
    // carries the phase shift into the next frame instead of undoing it.
    p.debt = std::clamp(previous + p.debt + correction + F - now, -F, F);
    p.lastFrameTime = now;
    return answer;
}

void GR_D3D_WaitForVBlanks(int32_t count)
{
    if (count <= 0) return;
    // The window's framebuffer offers no output to wait on.
    g_DebugOutput.Output("Vsync timing not supported in this output configuration - reverting to sleep-based timing\n");
    ResetVBlankStats();
    // Makes GR_D3D_PaceFrame use its plain sleep path from the next call on, until the window
    // moves to another display or GR_Frame_Reset runs.
    s_pacing.vblankTimingFailed = true;
}
