// The input frame state: the raw half, written by the intake as window
// events arrive, and the frame half, which scripts and events read and which
// changes once per frame when IO_Update latches the raw half into it (or
// reads it from a -playback file). Keys are virtual-key numbers 0-255;
// buttons 1 left, 2 right, 3 middle, 4 and 5 the extra buttons; ten pointer
// devices (0 normally the mouse, the others touch contacts) carry five
// buttons each. Main thread only; nothing here allocates per frame.
#pragma once

#include <cstdint>
#include <cstdio>

#include "vm/NeighbourServices.h"

constexpr int32_t IO_KEYS = 256;
constexpr int32_t IO_BUTTONS = 5;
constexpr int32_t IO_DEVICES = 10;
constexpr int32_t IO_POINTER_RECORDS = 128;
constexpr int32_t IO_STRING_ENTRIES = 1025; // 1024 characters and the terminator
// One frame of the -record / -playback file.
constexpr int32_t IO_RECORD_BYTES = 5146;

// Pointer record states (bit 31: active).
constexpr uint32_t IO_POINTER_DOWN = 0x80000003u;
constexpr uint32_t IO_POINTER_MOVED = 0x80000002u;
// Contact word bits.
constexpr int32_t IO_CONTACT_DOWN = 1;
constexpr int32_t IO_CONTACT_SUPPRESS_RELEASE = 0x20000000;

struct PointerRecord {
    uint32_t state = 0;
    int32_t x = 0, y = 0;
    int32_t reserved = 0;
    int32_t pointerId = 0;
    bool Active() const { return (state & 0x80000000u) != 0; }
};

// Written by the intake at any moment of the frame.
struct InputRaw {
    InputRaw()
    {
        for (int32_t i = 0; i < IO_KEYS; ++i) keyMap[i] = i;
    }
    uint8_t keyHeld[IO_KEYS] = {};
    uint8_t keyPressed[IO_KEYS] = {};
    uint8_t keyReleased[IO_KEYS] = {};
    int32_t currentKey = 0;
    int32_t previousCurrentKey = 0;
    int32_t lastKey = 0;
    int32_t lastChar = 0;
    int32_t keyboardString[IO_STRING_ENTRIES] = {};
    int32_t stringLength = 0;
    int32_t keyMap[IO_KEYS] = {};

    int32_t mouseX = 0, mouseY = 0;
    float wheelAmount = 0, wheelAmountH = 0;
    uint8_t wheelUp = 0, wheelDown = 0;
    uint8_t buttonHeld[IO_BUTTONS] = {};
    uint8_t buttonPressed[IO_BUTTONS] = {};
    uint8_t buttonReleased[IO_BUTTONS] = {};
    int32_t currentButton = 0;
    int32_t lastButton = 0;

    int32_t contact[IO_DEVICES] = {};
    int32_t previousContact[IO_DEVICES] = {};
    int32_t deviceX[IO_DEVICES] = {}, deviceY[IO_DEVICES] = {};
};

// What the frame sees; changed only by the latch, a playback and the
// script-side setters and clears.
struct InputState {
    uint8_t keyHeld[IO_KEYS] = {};
    uint8_t keyPressed[IO_KEYS] = {};
    uint8_t keyReleased[IO_KEYS] = {};
    int32_t key = 0;     // current key (keyboard_key)
    int32_t lastKey = 0;
    int32_t lastChar = 0;
    int32_t keyboardString[IO_STRING_ENTRIES] = {};
    // Raised only by a debug playback; the keyboard event phase counts them.
    bool anyKeyHeld = false, anyKeyPressed = false, anyKeyReleased = false;

    uint8_t buttonHeld[IO_DEVICES][IO_BUTTONS] = {};
    uint8_t buttonPressed[IO_DEVICES][IO_BUTTONS] = {};
    uint8_t buttonReleased[IO_DEVICES][IO_BUTTONS] = {};
    int32_t mouseButton[IO_DEVICES] = {};
    int32_t mouseLastButton[IO_DEVICES] = {};
    uint8_t wheelUp[IO_DEVICES] = {};
    uint8_t wheelDown[IO_DEVICES] = {};
    float wheelAmount = 0, wheelAmountH = 0;
    int32_t mouseX = 0, mouseY = 0; // window position
    int32_t previousMouseX = 0, previousMouseY = 0;
    int32_t deltaX = 0, deltaY = 0;
    int32_t lockSkip = 0;
    int32_t cursorScreenX = 0, cursorScreenY = 0;
};

extern InputRaw g_InputRaw;
extern InputState g_InputState;
extern PointerRecord g_PointerTable[IO_POINTER_RECORDS];
extern PointerRecord g_PreviousPointerTable[IO_POINTER_RECORDS];

// Other state of the input layer.
struct InputControl {
    bool restore = true;       // the next latch first copies the frame half back over the raw half
    bool pauseRequest = false; // the window was deactivated
    bool recording = false, playingBack = false;
    const char* recordPath = nullptr;
    FILE* recordFile = nullptr;
    bool mouseLocked = false;
    bool synthesised[IO_KEYS] = {}; // keys held by keyboard_key_press
    bool virtualKeyboard = false;   // keyboard_virtual_show / hide
    bool inputMethodKept = false;   // keyboard_virtual_hide has run
};
extern InputControl g_InputControl;

// What the platform layer answers for the input layer; every entry may be
// null (no display: nothing is held, the cursor is at 0, 0).
struct InputPlatform {
    bool (*systemKeyDown)(int32_t vk) = nullptr;                 // the side Shift keys
    void (*cursorScreenPosition)(int32_t* x, int32_t* y) = nullptr;
    bool (*clientSize)(int32_t* width, int32_t* height) = nullptr; // false: unreadable
    void (*setMousePosition)(int32_t x, int32_t y) = nullptr;     // client point, only with focus
    void (*pumpMessages)() = nullptr;                             // keyboard_clear and kin pump first
    // Hooks of the pads and virtual keys, run in IO_Update after the latch.
    void (*pollPads)() = nullptr;
    void (*updateVirtualKeys)() = nullptr;
    // The system's Num Lock as the window system keeps it, and its setter.
    bool (*numLock)() = nullptr;
    void (*setNumLock)(bool on) = nullptr;
    // The keys down right now (virtual-key numbers), not the frame's.
    void (*directKeys)(uint8_t down[IO_KEYS]) = nullptr;
    // Text input with the on-screen keyboard where the system has one.
    void (*showVirtualKeyboard)(bool show) = nullptr;
    // Where the input method's composition window goes (client pixels).
    void (*placeComposition)(int32_t x, int32_t y) = nullptr;
};
extern InputPlatform g_InputPlatform;

// Opens the record file named by -record / -playback (playback wins).
void IO_Init(bool record, bool playback, const char* path);
// Game end: releases the keys keyboard_key_press holds and closes the file.
void IO_Shutdown();

// IO_Clear (vm/NeighbourServices.h) runs this: the keyboard string, then
// the keys, then the mouse.
void IO_ClearState();
void IO_ClearKeys();
void IO_ClearMouse();
void IO_ClearMouseButton(int32_t button);

// Intake.
void IO_KeyDown(int32_t key, bool repeat);
void IO_KeyUp(int32_t key);
void IO_MouseDown(int32_t button, int32_t x, int32_t y);
void IO_MouseUp(int32_t button, int32_t x, int32_t y);
void IO_Char(int32_t c);
void IO_MouseMove(int32_t x, int32_t y);
// Wheel delta in 120ths of a notch, positive away from the user.
void IO_Wheel(int32_t delta);
// Touch contacts on the pointer table (id: the system's contact id).
void IO_TouchDown(int32_t id, int32_t x, int32_t y);
void IO_TouchMove(int32_t id, int32_t x, int32_t y);
void IO_TouchUp(int32_t id, int32_t x, int32_t y);
// Focus lost: contacts that are down or moving end without release events.
void IO_FocusLost();
// The application was activated or deactivated.
void IO_ActivationChanged();

// Before each frame: the pointer table into the previous pointer table.
void IO_SavePreviousPointers();
void IO_LatchFrame();
void IO_Update();

bool IO_KeyIsDown(int32_t key);
int32_t IO_MouseButtonDown(int32_t button, int32_t device);
int32_t IO_MouseButtonPressed(int32_t button, int32_t device);
int32_t IO_MouseButtonReleased(int32_t button, int32_t device);

// keyboard_string as UTF-8 (a buffer of the input layer, valid until the
// next call) and its setter (at most 1024 characters).
const char* Input_GetKeyboardString();
void Input_SetKeyboardString(const char* text);

// The record file's frame layout, exposed for the tests.
void IO_WriteRecord(const InputState& s, uint8_t out[IO_RECORD_BYTES]);
void IO_ReadRecord(const uint8_t in[IO_RECORD_BYTES], InputState& s);
