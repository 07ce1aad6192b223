// Stand-ins for the services of the window, graphics, audio and input
// subsystems that the frame loop calls. None of those subsystems exists on
// this platform yet: there is no window, nothing is drawn, audio is silent
// and no input arrives. Each stand-in keeps the interface and the little
// state other code observes (the present counter of the shared runner block,
// the input text), one file per subsystem:
//   MainWindowStandIn.cpp, MainGraphicsStandIn.cpp, MainAudioStandIn.cpp,
//   MainInputStandIn.cpp.
#pragma once

#include <cstdint>

// Window: no window exists.
void Window_Create(uint32_t width, uint32_t height);
void Window_Destroy();
bool Window_IsActive();

// Graphics: begin and end of the display frame. A
// present adds one to the shared runner block's present counter, which a
// parent that handed over through game_change waits for.
bool GR_D3D_Init();
void GR_D3D_Shutdown();
void Graphics_StartFrame();
void Graphics_EndFrame(bool present);
// Frames presented so far.
int64_t Graphics_PresentCount();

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
