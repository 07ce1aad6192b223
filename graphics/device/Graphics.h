// Graphics start-up and reset, the frame wrappers of the frame loop, the
// target clear, and frames, presentation and pacing. Main thread only.
#pragma once

#include <cstdint>

#include "host/gpu/GpuDevice.h"

enum : uint32_t { kClearColour = 1, kClearDepth = 2, kClearStencil = 4 };

// Present flags (the values the present path was written with).
enum : uint32_t { kPresentRestart = 0x4, kPresentDoNotWait = 0x8, kPresentAllowTearing = 0x200 };

// What start-up hands the graphics layer: the game's window size and
// screen flags (general information), set before GR_D3D_Init.
void GR_SetGameDisplay(int32_t windowWidth, int32_t windowHeight, uint32_t screenFlags);
// The window size GR_SetGameDisplay kept (clamped).
void GR_GetGameDisplay(int32_t* width, int32_t* height);

bool GR_D3D_Init();
bool GR_D3D_ResetDevice();
bool Graphics_StartFrame();
bool Graphics_EndFrame(bool present);

void GR_D3D_Clear(uint32_t colour, float depth, uint32_t stencil, uint32_t flags);
// The targets now bound at the device (none: the back buffer) and their size.
// `more`: the views bound in colour slots 1..3 (none when null).
void GR_NoteBoundTargets(host::GpuTexture colour, host::GpuTexture depth, int32_t width, int32_t height,
                         const host::GpuTexture* more = nullptr);

// ---- frames and presentation ----
void GR_D3D_StartFrame();
void GR_D3D_EndFrame();
void GR_D3D_DrawFrameToBackBuffer();
bool GR_D3D_Present();
void GR_D3D_PresentPaced();
void GR_D3D_HandlePresentResult(host::GpuResult result);
bool GR_D3D_PaceFrame();
bool GR_D3D_PaceByVBlank();
void GR_D3D_WaitForVBlanks(int32_t count);

struct GR_FrameState {
    bool inFrame = false;
    int64_t frames = 0;
    bool parity = false;
    int64_t presents = 0;
    bool windowShown = false;
    int64_t lastPresentDuration = 0;    // the present less its pacing wait
    int64_t endOfDrawing = 0;
};

struct GR_PacingState {
    // Refreshed by the frame loop each frame.
    int32_t timingMethod = 1;
    bool sleepAllowed = true;
    double fps = 60.0;
    int32_t vsyncInterval = 0;
    bool vsyncSuppressed = false;   // runner block byte 84
    bool exclusiveFullScreen = false;
    bool windowActive = true;
    // Display data (Hz).
    double refreshRate = 60.0, compositionRate = 60.0;
    int64_t lastFrameTime = -1;     // -1: unset
    int64_t debt = 0;
    double carry = 0.0;
    int64_t lastVBlankTime = 0;
    int32_t resizeCountdown = 0;
    bool vblankTimingFailed = false;
    int32_t badWaits = 0;
    int64_t waitRing[60] = {};
    int32_t ringWrite = 0, ringCount = 0;
    int64_t lastPaceWait = 0;       // time the last paced present spent pacing
    int64_t pacedFrames = 0;
    int32_t lastDisplayIndex = -1;
};

GR_FrameState& GR_Frame();
GR_PacingState& GR_Pacing();
// Back to process start (shutdown, tests).
void GR_Frame_Reset();

// Clock and sleep of the pacing: the engine's Timing_Time and precise
// Timing_Sleep; tests put their own in. Null restores the defaults.
struct GR_PacingSeams {
    int64_t (*now)();
    void (*sleep)(int64_t us, bool precise);
};
void GR_SetPacingSeams(int64_t (*now)(), void (*sleep)(int64_t us, bool precise));

// Called after every present that reached the window (the runner counts
// presents in the shared block for a parent waiting on game_change).
extern void (*g_GR_OnPresent)();
