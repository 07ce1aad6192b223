// The device layer under the gamepad slots: the standard pads of slots 0-3
// and the other game controllers, each read in its own raw layout. The
// engine's layer runs on SDL2's game controller and joystick APIs
// (io/SdlGamepad.cpp); the tests put a double in its place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One reading of a standard pad: the button word (bit 0 pad up, 1 down,
// 2 left, 3 right, 4 start, 5 back, 6 left stick, 7 right stick, 8 left
// shoulder, 9 right shoulder, 12 A, 13 B, 14 X, 15 Y), triggers 0..1 and
// sticks -32768..32767 with up positive.
struct StandardPadReading {
    uint16_t buttons = 0;
    float leftTrigger = 0, rightTrigger = 0;
    int16_t leftX = 0, leftY = 0, rightX = 0, rightY = 0;
};

struct RawDeviceInfo {
    int64_t id = -1;          // stays the same while the device stays attached
    uint16_t vendor = 0, product = 0;
    bool handledAsStandard = false; // the standard slots serve it: never a raw slot
    std::string name;
};

struct RawDeviceCounts {
    int32_t buttons = 0, axes = 0, hats = 0;
};

// Results of a raw read.
constexpr int32_t PAD_READ_OK = 0;
constexpr int32_t PAD_READ_LOST = int32_t(0x8007001E);
constexpr int32_t PAD_READ_DENIED = int32_t(0x80070005);
constexpr int32_t PAD_READ_UNPLUGGED = int32_t(0x80040154);

class PadDeviceLayer {
public:
    virtual ~PadDeviceLayer() = default;

    virtual bool StandardLoaded() = 0;
    // Devices came or went (also called once at start): the layer settles
    // which pads sit in the standard slots.
    virtual void DevicesChanged() {}
    // Before the reads of a frame.
    virtual void BeginPoll() {}
    // False: no pad in that slot (or it cannot be read).
    virtual bool ReadStandard(int32_t slot, StandardPadReading* out) = 0;
    // Device subtype as the standard interface numbers them; -1 unreadable.
    virtual int32_t StandardSubtype(int32_t slot) = 0;
    virtual void SetStandardVibration(int32_t slot, uint16_t left, uint16_t right) = 0;

    // The attached game controllers, in enumeration order.
    virtual void EnumerateRaw(std::vector<RawDeviceInfo>* out) = 0;
    // Prepares a device for reading; false when it cannot be used.
    virtual bool OpenRaw(int64_t id, RawDeviceCounts* counts) = 0;
    // Reads the device into arrays of the opened counts: buttons 0/1, axes
    // -1..1, hats as direction masks (1 up, 2 right, 4 down, 8 left).
    // Returns PAD_READ_OK or a failure code.
    virtual int32_t ReadRaw(int64_t id, float* buttons, float* axes, int32_t* hats) = 0;
    virtual void CloseRaw(int64_t id) = 0;

    // Legacy joystick j (0 or 1): position 0..65535 (32767 centred) and the
    // mask of held buttons; false when absent.
    virtual bool ReadJoystick(int32_t j, uint32_t* x, uint32_t* y, uint32_t* buttons) = 0;
};

// The engine's layer over SDL2 (starts SDL's game controller subsystem).
PadDeviceLayer* SdlGamepad_Layer();
