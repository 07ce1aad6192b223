// The stand-in for the services of the audio subsystem that the frame loop
// calls: audio is silent (MainAudioStandIn.cpp). It keeps the interface and
// the state other code observes. Input is the io layer's.
#pragma once

#include <cstdint>
#include <vector>

// Window and graphics: host/window/Window.h and graphics/device/Graphics.h.
#include "graphics/device/Display.h"
#include "graphics/device/Graphics.h"
#include "host/window/Window.h"

// Audio: silent.
void Audio_Tick();
void Audio_SubTick();
void Audio_StopAll();
void Audio_Quit();

// Input: io/InputState.h.
#include "io/InputState.h"
