// One game frame between the beginning of the display frame and the present
// (the step's phases, the draw pass, the collection step) and the
// end-of-frame handling of the pending room change.
//
// Main thread only.
#pragma once

#include <cstdint>

void Run_StepAndDraw();
// Start of the frame body: pending render state reaches the device.
void Run_PreUpdate();
void Run_Update();
void Run_Draw();
void Run_CollectGarbage();
// True when the game has ended (the main loop must stop).
bool Run_EndFrame();
// Applies the deferred instance changes (activation moves, object changes)
// and the audio sub-tick; the lifecycle calls it too.
void Run_ApplyDeferredChanges();
// The step, begin-step or end-step event (number 0, 1, 2) on every instance
// that has it and existed when the phase began.
void Run_DispatchStepEvent(int32_t number);
// The alarm phase.
void Run_Alarms();

// The collector's per-frame step; null until a collector exists.
extern void (*g_RunCollectorStep)();
// Frames drawn so far.
extern int64_t g_DrawnFrames;
