// Gamepad slots. Slots 0-3 hold standard pads (the fixed 16-button, 4-axis
// layout), slots 4-11 hold other game controllers, each bound to a pad of a
// pool of eight and shown either raw or, with a controller mapping, in the
// standard mapped layout of 28 buttons and 4 axes. Legacy joysticks 1 and 2
// only raise the joystick events of objects. The devices are reached through
// a small device layer (io/GamepadDevices.h) so that the slots run on SDL in
// the engine and on test doubles in the tests. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/GamepadMapping.h"

class PadDeviceLayer;

constexpr int32_t GAMEPAD_STANDARD_SLOTS = 4;
constexpr int32_t GAMEPAD_POOL_PADS = 8;
constexpr int32_t GAMEPAD_STANDARD_BUTTONS = 16;
constexpr int32_t GAMEPAD_STANDARD_AXES = 4;
constexpr int32_t GAMEPAD_POOL_BUTTONS = 128;
constexpr int32_t GAMEPAD_POOL_AXES = 40;
constexpr int32_t GAMEPAD_MAPPED_BUTTONS = 28;
constexpr int32_t GAMEPAD_MAPPED_AXES = 4;
// What one raw device may bring; more is ignored (the device's own report).
constexpr int32_t GAMEPAD_MAX_RAW_BUTTONS = 256;
constexpr int32_t GAMEPAD_MAX_RAW_AXES = 64;
constexpr int32_t GAMEPAD_MAX_RAW_HATS = 16;
constexpr int32_t GAMEPAD_DESCRIPTION_BYTES = 512;

// Input code bits.
constexpr int32_t GAMEPAD_CODE_OTHER_KIND = 0x1000; // axis as a button, button as an axis
constexpr int32_t GAMEPAD_CODE_NEGATIVE = 0x2000;   // axis as a button: the negative direction
constexpr int32_t GAMEPAD_CODE_INVERT = 0x8000;     // axis value: inverted

class CGamepad {
public:
    CGamepad(int32_t buttonCount, int32_t axisCount);

    bool connected = false;
    int32_t buttonCount = 0, axisCount = 0, hatCount = 0;
    std::vector<float> previousButtons, currentButtons;
    std::vector<float> currentAxes, previousAxes;
    std::vector<int32_t> currentHats, previousHats;
    GamepadMappingEntry* mapping = nullptr; // unlisted entries belong to the pad
    std::string guid;                       // empty: none (standard pads)
    float buttonThreshold = 0.5f;
    float axisDeadzone = 0.0f;
    float vibrationLeft = 0.0f, vibrationRight = 0.0f;
    std::string description;

    ~CGamepad();
    CGamepad(const CGamepad&) = delete;
    CGamepad& operator=(const CGamepad&) = delete;

    // New entries start cleared.
    void Resize(int32_t buttons, int32_t axes);
    void SetHatCount(int32_t hats);
    void Clear();
    void SetConnected(bool connected);
    // Stores the GUID text of 16 bytes and looks its mapping up.
    void SetGuid(const uint8_t bytes[16]);
    void SetGuidText(const std::string& text);
    void SetDescription(const std::string& text);
    // Drops the mapping (freeing it when it is the pad's own) and takes `m`.
    void ReplaceMapping(GamepadMappingEntry* m);

    bool ButtonDown(int32_t code) const;
    bool ButtonPressed(int32_t code) const;
    bool ButtonReleased(int32_t code) const;
    float ButtonValue(int32_t code) const;
    float AxisValue(int32_t code) const;

private:
    // Current and previous values behind a button code; false when the
    // code names nothing.
    bool ButtonValues(int32_t code, float* current, float* previous) const;
};

// The pad table.
extern std::vector<CGamepad*> g_Gamepads;
int32_t Gamepad_Count();
CGamepad* Gamepad_Get(int32_t slot); // null for an invalid index or an empty slot
int32_t Gamepad_SlotOf(const CGamepad* pad);
void Gamepad_SetCount(int32_t count);

// Start-up: creates the pads and binds the devices of the layer (null: the
// engine's SDL layer). `rawSlots` false leaves only the standard slots.
void Gamepad_Init(PadDeviceLayer* layer, bool rawSlots);
void Gamepad_Shutdown();
bool Gamepad_StandardLoaded();
bool Gamepad_RawSlotsInUse();

// Connection scan of the standard slots; with `postDiscovered` false a pad
// newly seen is marked connected through SetConnected (posting the event).
void Gamepad_ScanStandard();
// Per frame from the input update: standard pads (when the window is
// active) and raw devices.
void Gamepad_PollAll();
// A device was added or removed.
void Gamepad_OnDeviceChange();
// Pads let go of the mapping list's entries (before the list is freed).
void Gamepad_DropListedMappings();
// Game restart: "gamepad discovered" again for every connected pad.
void Gamepad_ReannounceConnected();

// Script constants to input codes (slot decides the kind of pad).
int32_t Gamepad_TranslateButton(int32_t slot, int32_t code);
int32_t Gamepad_MapAxisConstant(int32_t slot, int32_t code);

// Legacy joysticks: the event dispatch of the step.
struct JoystickEventHooks {
    bool (*anyHandler)(int32_t eventNumber) = nullptr; // some object has this joystick event
    void (*raise)(int32_t eventNumber) = nullptr;
};
extern JoystickEventHooks g_JoystickEventHooks;
// Flags: bit 0 joystick 1 present, bit 1 joystick 2, bit 16 detection pending.
extern uint32_t g_JoystickFlags;
void Joystick_Detect();
void Joystick_Update();
// Forgets the once-made decision about joystick handlers (a new game).
void Joystick_Reset();
