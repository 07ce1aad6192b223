// The frame-rate clock behind game_set_speed and room_speed, and the sleep
// primitive's bounds.
#include <gtest/gtest.h>

#include "Platform/Timing.h"
#include "runner/MainLoop.h"

// With a target, every tick advances the clock by exactly one period and the
// rate reads as the target; without one it reads as the measured rate, or
// 30 before any tick.
TEST(FrameClock, TargetAndMeasuredRates)
{
    Timing_Init();
    Timing_SetFrameRate(0.0);
    EXPECT_EQ(Timing_GetFrameRate(), 30.0);
    Timing_Sleep(2000, false);
    FrameClock_Tick();
    const int64_t delta = g_FrameRateClock.delta.load();
    ASSERT_GT(delta, 0);
    EXPECT_DOUBLE_EQ(Timing_GetFrameRate(), 1000000.0 / double(delta));

    Timing_SetFrameRate(60.0);
    EXPECT_EQ(Timing_GetFrameRate(), 60.0);
    const int64_t start = g_FrameRateClock.lastTick.load();
    for (int i = 0; i < 3; ++i) FrameClock_Tick();
    EXPECT_EQ(g_FrameRateClock.lastTick.load() - start, 3 * 16666);
    EXPECT_EQ(g_FrameRateClock.delta.load(), 16666);
    EXPECT_EQ(g_FrameRateClock.accumulated.load(), 3 * 16666);

    // Without the fixed step a target no longer applies.
    g_FrameRateClock.fixedStep.store(false);
    FrameClock_Tick();
    EXPECT_NE(Timing_GetFrameRate(), 60.0);
    g_FrameRateClock.fixedStep.store(true);
}

// Nothing for zero or negative times; at most three seconds for longer ones.
TEST(FrameClock, SleepBounds)
{
    Timing_Init();
    int64_t t = Timing_Time();
    Timing_Sleep(0, true);
    Timing_Sleep(-5000, false);
    EXPECT_LT(Timing_Time() - t, 100000);
    t = Timing_Time();
    Timing_Sleep(10000000, false);
    const int64_t slept = Timing_Time() - t;
    EXPECT_GE(slept, 3000000);
    EXPECT_LT(slept, 8000000);
}
