// Stand-ins for the services of the audio and input subsystems that the
// frame loop calls: audio is silent; input is latched each frame from an
// installed source of device events, and without one no input arrives. Each
// keeps the interface and the state other code observes (the present
// counter of the shared runner block, the frame's input state and text),
// one file per subsystem:
//   MainAudioStandIn.cpp, MainInputStandIn.cpp.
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

// Input. The latched state of a frame is filled by IO_Update from the
// installed source of device events; the stand-in source (none installed)
// gives nothing. The typed text (keyboard_string) is kept, capped at 1024
// characters, so scripts can read back what they wrote.
void Input_LatchFrame();
void IO_Update();
const char* Input_GetKeyboardString();
void Input_SetKeyboardString(const char* text);

// One device event since the previous frame.
struct InputEvent {
    enum Kind : uint8_t { KeyDown, KeyUp, ButtonDown, ButtonUp, WheelUp, WheelDown, MouseMove };
    Kind kind = KeyDown;
    int32_t code = 0; // key code 0-255 or mouse button 0-2
    int32_t x = 0, y = 0; // MouseMove: window position
};

// Where IO_Update takes the frame's events from.
class InputSource {
public:
    virtual ~InputSource() = default;
    // Appends the events that arrived since the last call.
    virtual void Collect(std::vector<InputEvent>& out) = 0;
};
// Installs the source (null: none, no input arrives). Not owned.
void IO_SetSource(InputSource* source);

// Latched device state of the frame, which the events of the step and the
// mouse_ and keyboard_ variables read (the variables also write it).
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
    // Per key code: held at the end of the frame, went down, went up.
    uint8_t keyHeld[256] = {};
    uint8_t keyPressed[256] = {};
    uint8_t keyReleased[256] = {};
    bool anyKeyHeld = false, anyKeyPressed = false, anyKeyReleased = false;
    // Mouse buttons 0 left, 1 right, 2 middle.
    uint8_t buttonHeld[3] = {};
    uint8_t buttonPressed[3] = {};
    uint8_t buttonReleased[3] = {};
    bool wheelUp = false, wheelDown = false;
};
extern InputState g_InputState;
