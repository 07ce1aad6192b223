/*
 * Paces and runs the game's frames until g_RunnerRunning drops. Each frame ticks the frame clock,
 * works out how much of its period is left since the last wait ended, sleeps that off, then steps,
 * draws, presents and updates the statistics. Two notions of time run side by side: with fixedStep
 * and a target rate, g_FrameRateClock moves by ideal steps, while g_FrameStats holds measured
 * times. endOfWait links one frame to the next, since both the next wait and fps_real are counted
 * from it.
 */
#include "runner/MainLoop.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "io/VirtualKeys.h"
#include "Platform/JobManager.h"
#include "Platform/Timing.h"
#include "game/InstanceVariables.h"
#include "graphics/vector/VectorCache.h"
#include "Platform/Profiler.h"
#include "io/GameWindow.h"
#include "runner/CommandLine.h"
#include "runner/Main.h"
#include "game/Lifecycle.h"
#include "runner/MainStandIns.h"
#include "runner/Step.h"
#include "runner/TimeSource.h"
#include "vm/Builtins.h"
#include "vm/NeighbourServices.h"

FrameClock g_FrameRateClock;
FrameStats g_FrameStats;
bool g_FramePacingEnabled = true;
int32_t g_TimingMethod = 1;

namespace {

int64_t NowMicros() { return Timing_Time(); }

// The coarse sleep: a relative wait of whole microseconds. The clock is
// monotonic, so a signal that wakes the thread early only resumes the wait.
void CoarseSleep(int64_t us)
{
    // Splits into seconds and nanoseconds: 1500000 us becomes 1 s and 500000000 ns.
    timespec req{static_cast<time_t>(us / 1000000), static_cast<long>((us % 1000000) * 1000)};
    timespec rem{};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &req, &rem) != 0) req = rem;
}

int64_t s_previousStart = -1;

} // namespace

void Timing_Sleep(int64_t us, bool precise)
{
    if (us <= 0) return;
    us = std::min<int64_t>(us, 3000000);
    if (!precise) {
        CoarseSleep(us);
        return;
    }
    const int64_t start = NowMicros();
    // The margin covers a late wake-up from the coarse sleep. With us = 16667 and a margin of 10
    // ms, (16667 - 10000) / 1000 gives a 6 ms sleep, and the loop below spins for the rest.
    const int64_t ms = std::max<int64_t>(0, (us - int64_t(g_RunnerOptions.sleepMargin) * 1000) / 1000);
    if (ms > 0) CoarseSleep(ms * 1000);
    for (;;) {
        const int64_t now = NowMicros();
        // A clock reading before start also ends the spin, so it cannot hang on a clock that
        // stepped back.
        if (now >= start + us || now < start) break;
    }
}

void Timing_SetFrameRate(double fps)
{
    g_FrameRateClock.targetFps.store(fps);
    g_FrameRateClock.accumulated.store(0);
    // Stamped with the present, so the first tick after a rate change does not count time from
    // before it.
    g_FrameRateClock.lastTick.store(fps > 0 ? NowMicros() : 0);
    g_FrameRateClock.delta.store(0);
    g_FrameRateClock.paused.store(false);
}

double Timing_GetFrameRate()
{
    const double target = g_FrameRateClock.targetFps.load();
    // Otherwise the rate comes from the last tick: a delta of 20000 us gives 50, and 30 stands in
    // while there is no positive delta.
    if (target > 0 && g_FrameRateClock.fixedStep.load()) return target;
    const int64_t delta = g_FrameRateClock.delta.load();
    if (delta > 0) return 1000000.0 / double(delta);
    return 30.0;
}

void FrameClock_Tick()
{
    const double target = g_FrameRateClock.targetFps.load();
    const int64_t last = g_FrameRateClock.lastTick.load();
    // With a fixed step the clock ignores real time: at 60 fps each tick adds 16666 us, however
    // long the frame took.
    const int64_t next =
        (target > 0 && g_FrameRateClock.fixedStep.load()) ? last + int64_t(1000000.0 / target) : NowMicros();
    const int64_t delta = next - last;
    g_FrameRateClock.delta.store(delta);
    // lastTick moves on even while paused, so resuming does not add the paused span to
    // accumulated.
    if (!g_FrameRateClock.paused.load()) g_FrameRateClock.accumulated.fetch_add(delta);
    g_FrameRateClock.lastTick.store(next);
}

void FrameStats_Reset()
{
    const int64_t now = NowMicros();
    g_FrameStats.endOfWait = now;
    g_FrameStats.secondStart = now;
    g_FrameStats.fps = 0;
    g_FrameStats.framesThisSecond = 0;
}

void ProcessMessages()
{
    // Closing the window ends the game.
    if (!Window_PumpEvents()) g_RunnerQuitRequested = true;
    if (g_RunnerQuitRequested) {
        // The request is used up here, so it does not also end a later loop.
        g_RunnerQuitRequested = false;
        g_RunnerRunning = false;
    }
}

int32_t Run_Frame()
{
    ScratchArena_Lock();
    ScratchArena_Reset();
    ScratchArena_Unlock();
    Profiler_BeginFrame();

    int64_t now = NowMicros();
    // frameStart still holds the previous frame's start, so this must come before it is
    // overwritten. The first call has no previous frame and is skipped.
    if (s_previousStart >= 0) TimeSource_FrameTick(now - g_FrameStats.frameStart);
    s_previousStart = now;
    g_FrameStats.frameStart = now;
    if (g_FrameStats.endOfWait > now) g_FrameStats.endOfWait = now;

    FrameClock_Tick();

    const bool targetApplies = g_FrameRateClock.fixedStep.load();
    const int32_t pacingFps = targetApplies ? int32_t(Timing_GetFrameRate()) : 60;
    // The profiler's own bookkeeping of the last frame is not the game's time.
    const int64_t elapsed =
        g_FrameStats.frameStart - g_FrameStats.endOfWait - (g_ProfilerOn ? g_Profiler.previousOverhead : 0);
    int64_t wait = 0;
    if (targetApplies && pacingFps > 0) {
        // At 60 fps with 5000 us already spent, about 11666 us remain. A late frame gets 0 and its
        // debt is not carried over; the upper limit is one second.
        const float w = 1000000.0f / float(pacingFps) - float(elapsed);
        wait = int64_t(std::min(std::max(w, 0.0f), 1000000.0f));
    }
    // A parent that handed over asked for plain timing.
    if (SharedRunnerBlock_Data()[SHARED_BLOCK_TIMING_FALLBACK] != 0 && (g_TimingMethod == 1 || g_TimingMethod == 3))
        g_TimingMethod = 0;
    const bool paced = g_FramePacingEnabled && g_TimingMethod != 2;
    {
        ProfilerScope sync(PROFILER_KIND_SECTION, PROF_ROOM_SPEED_SYNC, paced);
        // No display to wait for: every timing method paces by sleeping.
        if (paced && g_JobManager) wait = g_JobManager->RunMainThreadJobs(wait);
        // Vector shapes not drawn for a while give their buffers back a little
        // every frame, before the counter moves on.
        VectorSprite_CachePruneFrame();
        if (paced) Timing_Sleep(wait, true);
    }
    // Once the running flag is down no further step or draw runs, but the profiler's frame is
    // still closed.
    if (!g_RunnerRunning) {
        Profiler_EndFrame();
        return 60;
    }

    now = NowMicros();
    g_FrameStats.endOfWait = now;
    // Compares whole clock seconds. The frame that crosses into a new second is counted there,
    // after the old count is published as fps.
    if (now / 1000000 > g_FrameStats.secondStart / 1000000) {
        g_FrameStats.fps = g_FrameStats.framesThisSecond;
        g_FrameStats.framesThisSecond = 0;
        g_FrameStats.secondStart = now;
    }
    ++g_FrameStats.framesThisSecond;
    ++g_FrameStats.totalFrames;
    ++g_FrameCount;

    Audio_Tick();
    Window_CountdownStep();
    Graphics_StartFrame();
    if (g_ProfilerOn) {
        ProfilerScope step(PROFILER_KIND_SECTION, PROF_DO_A_STEP);
        Profiler_BeginStep();
        Run_StepAndDraw();
        Profiler_EndStep();
    } else {
        Run_StepAndDraw();
    }
    const int64_t beforePresent = NowMicros();
    g_FrameStats.waitToPresent = beforePresent - g_FrameStats.endOfWait;
    {
        GR_PacingState& pacing = GR_Pacing();
        pacing.timingMethod = g_TimingMethod;
        pacing.sleepAllowed = g_FramePacingEnabled && targetApplies;
        pacing.fps = Timing_GetFrameRate();
        pacing.vsyncSuppressed = SharedRunnerBlock_Data()[SHARED_BLOCK_TIMING_FALLBACK] != 0;
        pacing.windowActive = Window_IsActive();
    }
    IO_DrawVirtualKeys();
    // A pending room change (0 or above) ends the frame without a present.
    Graphics_EndFrame(g_PendingRoomChange < 0);
    // The frame's own work, without the wait, as a rate.
    const int64_t work = std::max<int64_t>(1, NowMicros() - g_FrameStats.endOfWait);
    g_FrameStats.fpsReal = float(1000000.0 / double(work));
    if (Run_EndFrame()) return 60;
    Profiler_EndFrame();

    now = NowMicros();
    int64_t delta;
    // The first frame has no earlier end to measure from, so delta_time takes the nominal period,
    // 16666 us at 60 fps.
    if (g_FrameStats.previousFrameEnd < 0) {
        const int32_t rate = pacingFps > 0 ? pacingFps : 60;
        delta = 1000000 / rate;
    } else {
        delta = now - g_FrameStats.previousFrameEnd;
    }
    g_FrameStats.deltaTime = delta;
    g_DeltaTimeMicros = delta;
    g_FrameStats.previousFrameEnd = now;
    ++g_FrameStats.completedFrames;
    return int32_t(Timing_GetFrameRate());
}

void Runner_MainLoop()
{
    while (g_RunnerRunning) {
        IO_SavePreviousPointers();
        Run_Frame();
        ProcessMessages();
    }
}
