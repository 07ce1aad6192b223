// The stand-in for the services of the audio subsystem that the frame loop
// calls: audio is silent (MainAudioStandIn.cpp). It keeps the interface and
// the state other code observes. Input is the io layer's.
#pragma once

#include <cstdint>
#include <vector>

// Window and graphics: host/window/Window.h and graphics/Graphics.h.
#include "graphics/Display.h"
#include "graphics/Graphics.h"
#include "host/window/Window.h"

// Audio: silent.
void Audio_Tick();
void Audio_SubTick();
void Audio_StopAll();
void Audio_Quit();

// Input: io/InputState.h.
#include "io/InputState.h"
