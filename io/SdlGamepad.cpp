// The pad device layer over SDL2. Controllers SDL knows as the standard
// two-stick type fill the standard slots through its game controller API;
// every other joystick is a raw device read through its joystick API (SDL's
// own mapping database plays no part in what the engine shows for them).
#include <SDL.h>

#include <algorithm>
#include <map>

#include "io/GamepadDevices.h"

namespace {

constexpr int32_t kStandardSlots = 4;
// Rumble is re-sent before SDL's longest effect runs out.
constexpr uint32_t kRumbleMs = 0xFFFF;
constexpr uint32_t kRumbleRefreshMs = 30000;

// DevicesChanged and EnumerateRaw share this test, so a device that may be seated in a slot is the
// same one that is listed as handledAsStandard. A controller SDL has a mapping for but types
// differently, such as a PS4 pad, answers false and stays a raw device.
bool IsStandardType(int32_t deviceIndex)
{
    if (!SDL_IsGameController(deviceIndex)) return false;
    const SDL_GameControllerType t = SDL_GameControllerTypeForIndex(deviceIndex);
    return t == SDL_CONTROLLER_TYPE_XBOX360 || t == SDL_CONTROLLER_TYPE_XBOXONE;
}

// Plain negation of -32768 gives 32768, which does not fit 16 bits, so that one value becomes
// 32767.
int16_t Negated(int16_t v) { return v == INT16_MIN ? INT16_MAX : int16_t(-v); }

// The negative side has one step more than the positive: 32767 gives 1.0, while -32768 gives about
// -1.00003 and is clamped to -1.
float AxisFraction(int16_t v) { return std::max(float(v) / 32767.0f, -1.0f); }

class SdlPadLayer final : public PadDeviceLayer {
public:
    SdlPadLayer() { Start(); }

    // (Re)starts SDL's controller subsystem; handles of an earlier start are
    // dead once SDL has been shut down, so they are forgotten.
    void Start()
    {
        for (Slot& s : m_slots) s = Slot{};
        m_raw.clear();
        m_legacy[0] = m_legacy[1] = nullptr;
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
        // Starting the controller subsystem starts the joystick subsystem too, which the raw and
        // legacy reads depend on. On failure m_up stays false, and device scans, raw listing and
        // ReadJoystick do nothing.
        m_up = SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) == 0;
    }

    bool StandardLoaded() override { return m_up; }

    void DevicesChanged() override
    {
        if (!m_up) return;
        // Unplugged pads leave before new ones are seated, so with four full slots a replacement
        // finds room in the same call. Pads still attached keep their slot number.
        for (Slot& s : m_slots) {
            if (s.pad != nullptr && !SDL_GameControllerGetAttached(s.pad)) {
                SDL_GameControllerClose(s.pad);
                s = Slot{};
            }
        }
        const int32_t n = SDL_NumJoysticks();
        for (int32_t i = 0; i < n; ++i) {
            if (!IsStandardType(i)) continue;
            // Device indices shift when a device goes away; the instance id stays with the device
            // while it is connected, so seating is compared by id.
            const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
            const bool seated = std::any_of(m_slots, m_slots + kStandardSlots,
                                            [&](const Slot& s) { return s.pad != nullptr && s.id == id; });
            if (seated) continue;
            Slot* free = std::find_if(m_slots, m_slots + kStandardSlots, [](const Slot& s) { return s.pad == nullptr; });
            // A fifth pad waits unseated until a slot is free and DevicesChanged runs again.
            if (free == m_slots + kStandardSlots) break;
            if (SDL_GameController* c = SDL_GameControllerOpen(i)) *free = Slot{c, id, 0, 0, 0, false};
        }
    }

    void BeginPoll() override
    {
        // Without a window nobody pumps SDL's events, which is what refreshes
        // the joysticks.
        if (m_up && SDL_WasInit(SDL_INIT_VIDEO) == 0) SDL_JoystickUpdate();
    }

    bool ReadStandard(int32_t slot, StandardPadReading* out) override
    {
        if (slot < 0 || slot >= kStandardSlots) return false;
        SDL_GameController* c = m_slots[slot].pad;
        if (c == nullptr || !SDL_GameControllerGetAttached(c)) return false;
        // The position in this table is the bit number in the reading: D-pad up is bit 0 (0x0001)
        // and A is bit 12 (0x1000). Bits 10 and 11 have no button and stay clear.
        static const SDL_GameControllerButton kBits[16] = {
            SDL_CONTROLLER_BUTTON_DPAD_UP,      SDL_CONTROLLER_BUTTON_DPAD_DOWN,     SDL_CONTROLLER_BUTTON_DPAD_LEFT,
            SDL_CONTROLLER_BUTTON_DPAD_RIGHT,   SDL_CONTROLLER_BUTTON_START,         SDL_CONTROLLER_BUTTON_BACK,
            SDL_CONTROLLER_BUTTON_LEFTSTICK,    SDL_CONTROLLER_BUTTON_RIGHTSTICK,    SDL_CONTROLLER_BUTTON_LEFTSHOULDER,
            SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, SDL_CONTROLLER_BUTTON_INVALID,      SDL_CONTROLLER_BUTTON_INVALID,
            SDL_CONTROLLER_BUTTON_A,            SDL_CONTROLLER_BUTTON_B,             SDL_CONTROLLER_BUTTON_X,
            SDL_CONTROLLER_BUTTON_Y,
        };
        StandardPadReading r;
        for (int32_t bit = 0; bit < 16; ++bit)
            if (kBits[bit] != SDL_CONTROLLER_BUTTON_INVALID && SDL_GameControllerGetButton(c, kBits[bit]))
                r.buttons = uint16_t(r.buttons | (1u << bit));
        // SDL triggers run from 0 to 32767, not below zero, so this gives 0.0 to 1.0.
        r.leftTrigger = float(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT)) / 32767.0f;
        r.rightTrigger = float(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT)) / 32767.0f;
        r.leftX = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
        // SDL counts stick Y downwards; the reading has up positive, so both Y axes are turned
        // over.
        r.leftY = Negated(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
        r.rightX = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
        r.rightY = Negated(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
        *out = r;
        return true;
    }

    int32_t StandardSubtype(int32_t slot) override
    {
        if (slot < 0 || slot >= kStandardSlots || m_slots[slot].pad == nullptr) return -1;
        return 1; // a gamepad: SDL seats no other kind here
    }

    void SetStandardVibration(int32_t slot, uint16_t left, uint16_t right) override
    {
        if (slot < 0 || slot >= kStandardSlots) return;
        Slot& s = m_slots[slot];
        if (s.pad == nullptr) return;
        // Example: a steady strength sent at 1000 ms is skipped until 31000 ms, well before the
        // 65535 ms effect ends. The unsigned subtraction stays right when the tick counter wraps.
        const uint32_t now = SDL_GetTicks();
        // Sending every frame floods slow devices; a change or an effect about
        // to expire sends again.
        if (s.sent && s.left == left && s.right == right && now - s.sentAt < kRumbleRefreshMs) return;
        // A pad that has had no rumble needs no stop command. Once something was sent, zero passes
        // through here and stops the motors.
        if (!s.sent && left == 0 && right == 0) return;
        SDL_GameControllerRumble(s.pad, left, right, kRumbleMs);
        s.left = left, s.right = right, s.sentAt = now, s.sent = true;
    }

    void EnumerateRaw(std::vector<RawDeviceInfo>* out) override
    {
        out->clear();
        if (!m_up) return;
        const int32_t n = SDL_NumJoysticks();
        for (int32_t i = 0; i < n; ++i) {
            RawDeviceInfo info;
            info.id = SDL_JoystickGetDeviceInstanceID(i);
            // A device can vanish between the count and this query; SDL then answers -1, and the
            // entry is left out.
            if (info.id < 0) continue;
            info.vendor = SDL_JoystickGetDeviceVendor(i);
            info.product = SDL_JoystickGetDeviceProduct(i);
            info.handledAsStandard = IsStandardType(i);
            const char* name = SDL_JoystickNameForIndex(i);
            info.name = name != nullptr ? name : "";
            out->push_back(std::move(info));
        }
    }

    bool OpenRaw(int64_t id, RawDeviceCounts* counts) override
    {
        const int32_t index = IndexOf(id);
        if (index < 0) return false;
        SDL_Joystick* j = SDL_JoystickOpen(index);
        if (j == nullptr) return false;
        const int32_t b = SDL_JoystickNumButtons(j), a = SDL_JoystickNumAxes(j), h = SDL_JoystickNumHats(j);
        if (b < 0 || a < 0 || h < 0) {
            SDL_JoystickClose(j);
            return false;
        }
        counts->buttons = b, counts->axes = a, counts->hats = h;
        // SDL counts opens per device, so opening an already open one raises its count. Closing
        // the old entry afterwards drops only the earlier reference, and a failed open above
        // leaves the earlier entry usable.
        CloseRaw(id);
        m_raw[id] = Raw{j, *counts};
        return true;
    }

    // The arrays must hold at least the counts OpenRaw returned for this id, since exactly that
    // many entries are written. An unplugged device leaves them untouched and keeps its entry
    // until CloseRaw.
    int32_t ReadRaw(int64_t id, float* buttons, float* axes, int32_t* hats) override
    {
        auto it = m_raw.find(id);
        if (it == m_raw.end()) return PAD_READ_UNPLUGGED;
        SDL_Joystick* j = it->second.joystick;
        if (!SDL_JoystickGetAttached(j)) return PAD_READ_UNPLUGGED;
        const RawDeviceCounts& c = it->second.counts;
        for (int32_t i = 0; i < c.buttons; ++i) buttons[i] = SDL_JoystickGetButton(j, i) ? 1.0f : 0.0f;
        for (int32_t i = 0; i < c.axes; ++i) axes[i] = AxisFraction(SDL_JoystickGetAxis(j, i));
        // Hat bits are 1 up, 2 right, 4 down and 8 left, so up-right reads 3 and a centred hat 0.
        for (int32_t i = 0; i < c.hats; ++i) hats[i] = SDL_JoystickGetHat(j, i) & 0x0F;
        return PAD_READ_OK;
    }

    // An unknown id is ignored, which OpenRaw relies on when it opens a device for the first time.
    void CloseRaw(int64_t id) override
    {
        auto it = m_raw.find(id);
        if (it == m_raw.end()) return;
        SDL_JoystickClose(it->second.joystick);
        m_raw.erase(it);
    }

    bool ReadJoystick(int32_t which, uint32_t* x, uint32_t* y, uint32_t* buttons) override
    {
        if (!m_up || which < 0 || which > 1) return false;
        // A reference, so that closing and reopening update the stored handle. The number picks a
        // device only when the handle is opened; after that the same device is read until it is
        // detached. Axes are shifted to 0 to 65535, with the centre at 32768.
        SDL_Joystick*& j = m_legacy[which];
        if (j != nullptr && !SDL_JoystickGetAttached(j)) {
            SDL_JoystickClose(j);
            j = nullptr;
        }
        if (j == nullptr) {
            if (which >= SDL_NumJoysticks()) return false;
            j = SDL_JoystickOpen(which);
            if (j == nullptr) return false;
        }
        *x = uint32_t(int32_t(SDL_JoystickGetAxis(j, 0)) + 32768);
        *y = uint32_t(int32_t(SDL_JoystickGetAxis(j, 1)) + 32768);
        uint32_t mask = 0;
        // The mask has 32 bits, so further buttons are not reported; a negative count from SDL
        // skips the loop.
        const int32_t n = std::min(SDL_JoystickNumButtons(j), 32);
        for (int32_t i = 0; i < n; ++i)
            if (SDL_JoystickGetButton(j, i)) mask |= 1u << i;
        *buttons = mask;
        return true;
    }

private:
    // The last strengths sent and their time belong to the seated pad. Replacing the whole slot
    // resets them, so a new pad starts with nothing sent.
    struct Slot {
        SDL_GameController* pad = nullptr;
        SDL_JoystickID id = -1;
        uint16_t left = 0, right = 0;
        uint32_t sentAt = 0;
        bool sent = false;
    };
    struct Raw {
        SDL_Joystick* joystick = nullptr;
        RawDeviceCounts counts;
    };

    static int32_t IndexOf(int64_t id)
    {
        const int32_t n = SDL_NumJoysticks();
        for (int32_t i = 0; i < n; ++i)
            if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
        return -1;
    }

    bool m_up = false;
    Slot m_slots[kStandardSlots];
    std::map<int64_t, Raw> m_raw;
    SDL_Joystick* m_legacy[2] = {};
};

} // namespace

// The layer lives as long as the process and is started again when the subsystem is found down,
// including after a failed start. A restart empties the slots, so DevicesChanged has to run before
// ReadStandard finds a pad again.
PadDeviceLayer* SdlGamepad_Layer()
{
    static SdlPadLayer layer;
    if (SDL_WasInit(SDL_INIT_GAMECONTROLLER) == 0) layer.Start();
    return &layer;
}
