// The paced main loop: the sleep primitive, the frame-rate clock behind
// game_set_speed and room_speed, the frame statistics (fps, fps_real,
// delta_time), the message pump and one frame (Run_Frame).
//
// Main thread only, except the FrameClock fields, which other threads read.
#pragma once

#include <atomic>
#include <cstdint>

// Sleeps `us` microseconds (nothing for 0 or less, at most 3 seconds).
// Precise: the thread sleeps all but the sleep margin, then spins.
void Timing_Sleep(int64_t us, bool precise);

void Timing_SetFrameRate(double fps);
double Timing_GetFrameRate();

// FrameClock.
struct FrameClock {
    std::atomic<double> targetFps{0.0};
    std::atomic<bool> fixedStep{true};
    std::atomic<int64_t> lastTick{0};
    std::atomic<int64_t> delta{0};
    std::atomic<int64_t> accumulated{0};
    std::atomic<bool> paused{false};
};
extern FrameClock g_FrameRateClock;
// Advances the clock by one frame.
void FrameClock_Tick();

// Frame statistics.
struct FrameStats {
    int64_t frameStart = 0;
    int64_t endOfWait = 0;
    int64_t secondStart = 0;
    int32_t framesThisSecond = 0;
    int32_t fps = 0;            // frames counted in the previous whole second
    int64_t totalFrames = 0;
    int64_t completedFrames = 0;
    int64_t previousFrameEnd = -1;
    int64_t deltaTime = 0;      // microseconds (delta_time)
    int64_t waitToPresent = 0;
    float fpsReal = 0.0f;       // measured from the frame's own work
};
extern FrameStats g_FrameStats;
// Start of the game: the wait and second bookkeeping start now.
void FrameStats_Reset();

// Pacing settings.
extern bool g_FramePacingEnabled;
extern int32_t g_TimingMethod;
// The sleep margin is g_RunnerOptions.sleepMargin (milliseconds): the
// command line, options.ini and the scheduler resolution set it.

// One frame; returns the frame rate as an int.
int32_t Run_Frame();
// Pumps the main thread's messages. There is no window: a quit request
// (RunnerQuit) is the only message, and it clears the running flag.
void ProcessMessages();
// The main loop: frames until the running flag drops.
void Runner_MainLoop();
