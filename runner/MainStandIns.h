// Stand-ins for the services of the audio and input subsystems that the
// frame loop calls: audio is silent and no input arrives. Each stand-in keeps the interface and the little
// state other code observes (the present counter of the shared runner block,
// the input text), one file per subsystem:
//   MainAudioStandIn.cpp, MainInputStandIn.cpp.
#pragma once

#include <cstdint>

// Window and graphics: host/window/Window.h and graphics/Graphics.h.
#include "graphics/Display.h"
#include "graphics/Graphics.h"
#include "host/window/Window.h"

// Audio: silent.
void Audio_Tick();
void Audio_SubTick();
void Audio_StopAll();
void Audio_Quit();

// Input: no devices. The typed text (keyboard_string) is kept,
// capped at 1024 characters, so scripts can read back what they wrote.
void Input_LatchFrame();
void IO_Update();
const char* Input_GetKeyboardString();
void Input_SetKeyboardString(const char* text);
// Latched device state that the mouse_ and keyboard_ variables read and
// write. Without devices it changes only through those writes.
struct InputState {
    int32_t mouseButton = 0;     // held
    int32_t mouseLastButton = 0; // last pressed
    int32_t key = 0;             // held
    int32_t lastKey = 0;
    int32_t lastKeyRaw = 0;
    int32_t pendingRawKey = 0;   // the window's key handling, not yet latched
    int32_t lastChar = 0;        // code point
    int32_t lastCharRaw = 0;
    int32_t mouseX = 0;          // window position
    int32_t mouseY = 0;
};
extern InputState g_InputState;
