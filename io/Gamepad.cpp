/*
 * Keeps a table of gamepads up to date from a device layer and answers queries about their buttons
 * and axes. Standard slots come first in the table; when raw slots are in use, a fixed pool of
 * pads follows, lent to raw devices as they come and go. Gamepad_Init must run first;
 * Gamepad_PollAll then moves current values to previous ones and stores fresh readings, which is
 * what the press and release queries compare. Changes of connection are posted as asynchronous
 * events. A separate legacy path reads two joysticks and raises numbered events straight from
 * their readings.
 */
#include "io/Gamepad.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "Platform/OutputChannel.h"
#include "data/AsyncRequest.h"
#include "data/ds/DsMap.h"
#include "gamedata/Loader.h"
#include "io/GameWindow.h"
#include "io/GamepadDevices.h"

// Indexed by slot. Entries may be null, and pool pads appear both here and in s_pool, so deletion
// must go through Gamepad_Shutdown, which tells the two apart.
std::vector<CGamepad*> g_Gamepads;
JoystickEventHooks g_JoystickEventHooks;
// Bits 0 and 1 say that joystick 0 or 1 answered the last detection. Bit 0x10000, set at start,
// asks Joystick_Update to run a detection first.
uint32_t g_JoystickFlags = 0x10000;

namespace {

constexpr int32_t kAsyncSystemEvent = 75;
constexpr uint32_t kJoystickDetectPending = 0x10000;

// A raw controller known to the layer, bound to a pool pad or to none.
struct RawDevice {
    int64_t id = -1;
    uint8_t guid[16] = {};
    std::string name;
    // Borrowed from s_pool, not owned. Null when no free pad was left at binding time; the device
    // is still read, but its values go nowhere.
    CGamepad* pad = nullptr;
    // Clamped to the GAMEPAD_MAX_RAW limits, so these can be smaller than the sizes of the vectors
    // below.
    RawDeviceCounts counts;
    std::vector<float> buttons, axes;
    std::vector<int32_t> hats;
};

PadDeviceLayer* s_layer = nullptr;
bool s_standardLoaded = false;
bool s_rawSlots = false;
// Owns the raw pads for the whole run from Gamepad_Init to Gamepad_Shutdown. Losing a device
// returns its pad to s_free and does not delete it.
CGamepad* s_pool[GAMEPAD_POOL_PADS] = {};
std::vector<CGamepad*> s_free; // the back is handed out next
std::vector<std::unique_ptr<RawDevice>> s_devices;
// Settled by the first Joystick_Update that gets that far, then kept until Joystick_Reset, so the
// handler search is not repeated on each update.
int32_t s_joystickHandlers = -1; // -1 undecided, 0 none, 1 some

// Standard mapped layout: the mapping key behind each standard button.
constexpr int32_t kMappedButtonKeys[GAMEPAD_MAPPED_BUTTONS] = {0,  1,  2,  3,  4,  5,  6,  7,  28, 9,
                                                               10, 11, 12, 13, 14, 15, 8,  29, 30, 31,
                                                               32, 33, 34, 35, 36, 37, 38, 39};
// The position in this list is the pad's axis index; the value is the key passed to
// GamepadMapping_Value.
constexpr int32_t kMappedAxisKeys[GAMEPAD_MAPPED_AXES] = {16, 19, 22, 25};

int32_t ClampCount(int32_t n, int32_t cap) { return n < 0 ? 0 : n > cap ? cap : n; }

// Both conditions matter: the layer must have loaded its standard support, and bit 4 of the game
// header's feature mask must be set. Scanning and polling of standard slots both stop here
// otherwise.
bool StandardPollsAllowed() { return s_standardLoaded && (g_GameHeader.featureMask & 4u) != 0; }

// A product GUID in the form the mappings are keyed by: bus 3, the vendor
// and product ids little-endian at bytes 4 and 8; byte 0 is 5 when either id
// is unknown.
void BuildProductGuid(uint16_t vendor, uint16_t product, uint8_t out[16])
{
    std::fill(out, out + 16, uint8_t(0));
    out[0] = (vendor == 0 || product == 0) ? 5 : 3;
    out[4] = uint8_t(vendor & 0xFF);
    out[5] = uint8_t(vendor >> 8);
    out[8] = uint8_t(product & 0xFF);
    out[9] = uint8_t(product >> 8);
}

// Rebuilds the whole 16 bytes and compares them, so byte 0 and the zero padding must match as well
// as the two ids.
bool IsGuid(const uint8_t g[16], uint16_t vendor, uint16_t product)
{
    uint8_t want[16];
    BuildProductGuid(vendor, product, want);
    return std::equal(g, g + 16, want);
}

// Maps the full signed range onto -1 to 1: -32768 gives (0 - 0.5) * 2 = -1 and 32767 gives (1 -
// 0.5) * 2 = 1. The range has no exact middle, so 0 comes out as about 0.000015, not zero.
float StickValue(int16_t v) { return float(((double(v) + 32768.0) / 65535.0 - 0.5) * 2.0); }

void BindPad(RawDevice& d)
{
    // With the pool used up, the device stays open and listed but has no pad.
    if (s_free.empty()) return;
    d.pad = s_free.back();
    s_free.pop_back();
    // Must come before the description: SetGuid looks up the mapping, whose name is preferred to
    // the device's own.
    d.pad->SetGuid(d.guid);
    d.pad->SetDescription(d.pad->mapping != nullptr ? d.pad->mapping->name : d.name);
}

// Returns null for a device that must not take a raw slot or cannot be opened. On success the
// device is open in the layer, and whoever drops it has to call CloseRaw with its id. No pad is
// bound yet.
std::unique_ptr<RawDevice> OpenDevice(const RawDeviceInfo& info)
{
    if (info.handledAsStandard) return nullptr;
    auto d = std::make_unique<RawDevice>();
    d->id = info.id;
    d->name = info.name;
    BuildProductGuid(info.vendor, info.product, d->guid);
    // Devices the standard slots serve in another guise.
    if (IsGuid(d->guid, 0x057e, 0x200e)) return nullptr;
    RawDeviceCounts c;
    if (!s_layer->OpenRaw(info.id, &c)) return nullptr;
    // The button count is known only once the device is open, so this refusal has to close it
    // again.
    if (IsGuid(d->guid, 0x057e, 0x2009) && c.buttons > 21) {
        s_layer->CloseRaw(info.id);
        return nullptr;
    }
    // The clamp keeps later loops inside the fixed-size arrays of ApplyMapping; a negative count
    // becomes 0.
    d->counts.buttons = ClampCount(c.buttons, GAMEPAD_MAX_RAW_BUTTONS);
    d->counts.axes = ClampCount(c.axes, GAMEPAD_MAX_RAW_AXES);
    d->counts.hats = ClampCount(c.hats, GAMEPAD_MAX_RAW_HATS);
    // The layer fills arrays of the counts it reported; keep room for them.
    d->buttons.assign(size_t(std::max(c.buttons, 0)), 0.0f);
    d->axes.assign(size_t(std::max(c.axes, 0)), 0.0f);
    d->hats.assign(size_t(std::max(c.hats, 0)), 0);
    return d;
}

// Builds the pad's state in two parts: first the standard layout computed through the mapping,
// then the raw inputs the mapping leaves unused, in device order. With 12 raw buttons of which 10
// are used, the pad gets GAMEPAD_MAPPED_BUTTONS + 2 buttons, the two spare ones sitting right
// after the mapped ones. Needs a bound pad with a mapping.
void ApplyMapping(RawDevice& d)
{
    CGamepad& pad = *d.pad;
    const GamepadMappingEntry& m = *pad.mapping;
    const int32_t nb = d.counts.buttons, na = d.counts.axes, nh = d.counts.hats;
    bool usedButtons[GAMEPAD_MAX_RAW_BUTTONS];
    bool usedAxes[GAMEPAD_MAX_RAW_AXES];
    GamepadMapping_MarkUsedButtons(m, usedButtons, nb);
    GamepadMapping_MarkUsedAxes(m, usedAxes, na);
    int32_t extraButtons = 0, extraAxes = 0;
    for (int32_t i = 0; i < nb; ++i) extraButtons += usedButtons[i] ? 0 : 1;
    for (int32_t i = 0; i < na; ++i) extraAxes += usedAxes[i] ? 0 : 1;
    // Resizing comes before the copy to the previous arrays, so current and previous have the same
    // length and spare inputs have a place to go.
    pad.Resize(GAMEPAD_MAPPED_BUTTONS + extraButtons, GAMEPAD_MAPPED_AXES + extraAxes);
    pad.previousButtons = pad.currentButtons;
    pad.previousAxes = pad.currentAxes;
    const float* axes = d.axes.data();
    const float* buttons = d.buttons.data();
    const int32_t* hats = d.hats.data();
    for (int32_t k = 0; k < GAMEPAD_MAPPED_BUTTONS; ++k)
        pad.currentButtons[size_t(k)] = GamepadMapping_Value(m, kMappedButtonKeys[k], axes, na, buttons, nb, hats, nh);
    for (int32_t k = 0; k < GAMEPAD_MAPPED_AXES; ++k)
        pad.currentAxes[size_t(k)] = GamepadMapping_Value(m, kMappedAxisKeys[k], axes, na, buttons, nb, hats, nh);
    int32_t b = GAMEPAD_MAPPED_BUTTONS;
    for (int32_t i = 0; i < nb; ++i)
        if (!usedButtons[i]) pad.currentButtons[size_t(b++)] = buttons[i];
    int32_t a = GAMEPAD_MAPPED_AXES;
    for (int32_t i = 0; i < na; ++i)
        if (!usedAxes[i]) pad.currentAxes[size_t(a++)] = axes[i];
}

// Used when no mapping is known: device inputs keep their own numbers, and hats are stored as
// hats. Only the clamped counts are copied, although the device buffers may be longer.
void ApplyRaw(RawDevice& d)
{
    CGamepad& pad = *d.pad;
    pad.Resize(d.counts.buttons, d.counts.axes);
    pad.SetHatCount(d.counts.hats);
    pad.previousButtons = pad.currentButtons;
    pad.previousAxes = pad.currentAxes;
    pad.previousHats = pad.currentHats;
    std::copy_n(d.buttons.begin(), d.counts.buttons, pad.currentButtons.begin());
    std::copy_n(d.axes.begin(), d.counts.axes, pad.currentAxes.begin());
    std::copy_n(d.hats.begin(), d.counts.hats, pad.currentHats.begin());
}

void PollRaw(RawDevice& d)
{
    const int32_t r = s_layer->ReadRaw(d.id, d.buttons.data(), d.axes.data(), d.hats.data());
    // A denied read is not a loss: the pad keeps its last values and its connection state.
    if (r == PAD_READ_DENIED) return;
    // Any other failure zeroes the buffers and disconnects the pad, but the device stays in
    // s_devices. A later good read therefore connects it again without a new enumeration.
    if (r != PAD_READ_OK) {
        std::fill(d.buttons.begin(), d.buttons.end(), 0.0f);
        std::fill(d.axes.begin(), d.axes.end(), 0.0f);
        std::fill(d.hats.begin(), d.hats.end(), 0);
        if (d.pad != nullptr) d.pad->SetConnected(false);
        g_MainOutput.Output("Lost device -> %s - %08x\n", d.name.c_str(), uint32_t(r));
        return;
    }
    if (d.pad == nullptr) return;
    // A layer may report values outside the ranges; the pads keep them in.
    for (float& v : d.buttons) v = std::isfinite(v) ? std::clamp(v, 0.0f, 1.0f) : 0.0f;
    for (float& v : d.axes) v = std::isfinite(v) ? std::clamp(v, -1.0f, 1.0f) : 0.0f;
    if (d.pad->mapping != nullptr) ApplyMapping(d);
    else ApplyRaw(d);
    // Raw pads become connected here, at the first good read, not when bound. The values are
    // stored first, so the pad already holds its reading when the event is posted.
    d.pad->SetConnected(true);
}

void DescribeStandard(int32_t slot)
{
    CGamepad* pad = Gamepad_Get(slot);
    if (pad == nullptr) return;
    const int32_t subtype = s_layer->StandardSubtype(slot);
    // A negative subtype leaves the description as it was; an unlisted one from 0 up gets the
    // general text.
    if (subtype < 0) return;
    const char* text = "XInput device";
    switch (subtype) {
    case 1: text = "XInput STANDARD GAMEPAD"; break;
    case 2: text = "XInput WHEEL"; break;
    case 3: text = "XInput ARCADE STICK"; break;
    case 4: text = "XInput FLIGHT STICK"; break;
    case 5: text = "XInput DANCE PAD"; break;
    case 6:
    case 7:
    case 11: text = "XInput GUITAR"; break;
    case 8: text = "XInput DRUM KIT"; break;
    case 19: text = "XInput ARCADE PAD"; break;
    default: break;
    }
    pad->SetDescription(text);
}

void PollStandard(int32_t slot)
{
    CGamepad* pad = Gamepad_Get(slot);
    // Unconnected slots are skipped here; finding new standard pads is the work of
    // Gamepad_ScanStandard.
    if (pad == nullptr || !pad->connected) return;
    StandardPadReading r;
    if (!s_layer->ReadStandard(slot, &r)) {
        pad->SetDescription("");
        pad->SetConnected(false);
        return;
    }
    float buttons[GAMEPAD_STANDARD_BUTTONS];
    for (int32_t i = 0; i < GAMEPAD_STANDARD_BUTTONS; ++i) buttons[i] = (r.buttons >> i) & 1 ? 1.0f : 0.0f;
    auto trigger = [](float t) { return std::isfinite(t) ? std::clamp(t, 0.0f, 1.0f) : 0.0f; };
    // The triggers take button indices 10 and 11, replacing whatever the bit mask gave there. They
    // are analogue, so a half-pulled trigger reads 0.5 and counts as down or not by the pad's
    // threshold.
    buttons[10] = trigger(r.leftTrigger);
    buttons[11] = trigger(r.rightTrigger);
    const float axes[GAMEPAD_STANDARD_AXES] = {StickValue(r.leftX), StickValue(r.leftY), StickValue(r.rightX),
                                               StickValue(r.rightY)};
    pad->Resize(GAMEPAD_STANDARD_BUTTONS, GAMEPAD_STANDARD_AXES);
    pad->previousButtons = pad->currentButtons;
    pad->previousAxes = pad->currentAxes;
    std::copy_n(buttons, GAMEPAD_STANDARD_BUTTONS, pad->currentButtons.begin());
    std::copy_n(axes, GAMEPAD_STANDARD_AXES, pad->currentAxes.begin());
    // Sends the pad's stored strengths again at each poll. The conversion needs them within 0 to
    // 1; 0.5 becomes 32767.
    s_layer->SetStandardVibration(slot, uint16_t(pad->vibrationLeft * 65535.0f),
                                  uint16_t(pad->vibrationRight * 65535.0f));
}

void CreatePads(int32_t rawSlots)
{
    Gamepad_SetCount(rawSlots + GAMEPAD_STANDARD_SLOTS);
    for (int32_t i = 0; i < GAMEPAD_STANDARD_SLOTS; ++i)
        g_Gamepads[size_t(i)] = new CGamepad(GAMEPAD_STANDARD_BUTTONS, GAMEPAD_STANDARD_AXES);
    if (rawSlots > 0) {
        for (int32_t i = 0; i < GAMEPAD_POOL_PADS; ++i) s_pool[i] = new CGamepad(GAMEPAD_POOL_BUTTONS, GAMEPAD_POOL_AXES);
        s_free.clear();
        // Pushed in reverse because BindPad takes from the back: the first device gets s_pool[0],
        // which is the first slot after the standard ones.
        for (int32_t i = GAMEPAD_POOL_PADS - 1; i >= 0; --i) s_free.push_back(s_pool[i]);
        int32_t bound = 0;
        for (auto& d : s_devices) {
            if (bound++ >= rawSlots) break;
            BindPad(*d);
        }
        for (int32_t i = 0; i < GAMEPAD_POOL_PADS && i < rawSlots; ++i)
            g_Gamepads[size_t(GAMEPAD_STANDARD_SLOTS + i)] = s_pool[i];
    }
    // Has to come last: it finds pads through the table, and the events it causes carry their slot
    // numbers.
    Gamepad_ScanStandard();
}

} // namespace

// ---------------------------------------------------------------------------
// CGamepad

CGamepad::CGamepad(int32_t buttons, int32_t axes)
{
    buttonCount = std::max(buttons, 0);
    axisCount = std::max(axes, 0);
    previousButtons.assign(size_t(buttonCount), 0.0f);
    currentButtons.assign(size_t(buttonCount), 0.0f);
    currentAxes.assign(size_t(axisCount), 0.0f);
    previousAxes.assign(size_t(axisCount), 0.0f);
}

CGamepad::~CGamepad() { GamepadMapping_FreeUnlisted(mapping); }

// Keeps the values of surviving indices and starts added ones at 0, so a new button does not look
// held. Current and previous arrays change together, which lets the queries check one count for
// both.
void CGamepad::Resize(int32_t buttons, int32_t axes)
{
    buttons = std::max(buttons, 0);
    axes = std::max(axes, 0);
    if (buttons != buttonCount) {
        previousButtons.resize(size_t(buttons), 0.0f);
        currentButtons.resize(size_t(buttons), 0.0f);
        buttonCount = buttons;
    }
    if (axes != axisCount) {
        currentAxes.resize(size_t(axes), 0.0f);
        previousAxes.resize(size_t(axes), 0.0f);
        axisCount = axes;
    }
}

void CGamepad::SetHatCount(int32_t hats)
{
    hats = std::max(hats, 0);
    if (hats == hatCount) return;
    // Unlike Resize, a changed count discards all old hat values.
    currentHats.assign(size_t(hats), 0);
    previousHats.assign(size_t(hats), 0);
    hatCount = hats;
}

void CGamepad::Clear()
{
    std::fill(previousButtons.begin(), previousButtons.end(), 0.0f);
    std::fill(currentButtons.begin(), currentButtons.end(), 0.0f);
    std::fill(currentAxes.begin(), currentAxes.end(), 0.0f);
    std::fill(previousAxes.begin(), previousAxes.end(), 0.0f);
    std::fill(currentHats.begin(), currentHats.end(), 0);
    std::fill(previousHats.begin(), previousHats.end(), 0);
}

// Posts an event only when the state changes, so polls may call it freely. A call with false
// clears the values each time, even if the pad was already disconnected.
void CGamepad::SetConnected(bool now)
{
    if (now != connected) {
        connected = now;
        // The map holds two entries, a text and a number. A pad that is not in the table is
        // reported with index -1.
        const int32_t map = CreateDsMap(2, "event_type", 0.0, now ? "gamepad discovered" : "gamepad lost", "pad_index",
                                        double(Gamepad_SlotOf(this)), nullptr);
        Async_PostMapEvent(map, kAsyncSystemEvent);
    }
    if (!connected) Clear();
}

void CGamepad::SetGuid(const uint8_t bytes[16])
{
    // 32 hex digits and the terminator. Vendor 0x057e with product 0x2009 gives
    // "030000007e0500000920000000000000".
    char text[33];
    for (int32_t i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    SetGuidText(text);
}

void CGamepad::SetGuidText(const std::string& text)
{
    // Lets go of the old mapping before the lookup, freeing it if it is unlisted. If nothing is
    // found the pad stays without a mapping, and polls go through ApplyRaw.
    ReplaceMapping(nullptr);
    guid = text;
    GamepadMappingEntry* m = GamepadMapping_Find(guid.c_str(), GAMEPAD_PLATFORM_WINDOWS);
    if (m == nullptr) g_DebugOutput.Output("No gamepad mapping found for GUID %s\n", guid.c_str());
    mapping = m;
}

void CGamepad::SetDescription(const std::string& text)
{
    description = text.substr(0, GAMEPAD_DESCRIPTION_BYTES - 1);
}

void CGamepad::ReplaceMapping(GamepadMappingEntry* m)
{
    // The comparison keeps an entry from being freed when the pad is given the one it already
    // holds.
    if (mapping != m) GamepadMapping_FreeUnlisted(mapping);
    mapping = m;
}

// Shared lookup behind the button queries. On false neither output is written, so callers must
// test the result before they use the values.
bool CGamepad::ButtonValues(int32_t code, float* current, float* previous) const
{
    if (code < 0) return false;
    if ((code & GAMEPAD_CODE_OTHER_KIND) == 0) {
        if (code >= buttonCount) return false;
        *current = currentButtons[size_t(code)];
        *previous = previousButtons[size_t(code)];
        return true;
    }
    // An axis as a button; indices beyond the axes name nothing.
    const int32_t axis = code & ~(0x1000 | 0x2000 | 0x4000);
    if (axis >= axisCount) return false;
    const float d = axisDeadzone;
    auto effective = [&](float v) {
        if (code & GAMEPAD_CODE_NEGATIVE) return v < -d ? std::fabs(v) : 0.0f;
        return v > -d ? v : 0.0f;
    };
    *current = effective(currentAxes[size_t(axis)]);
    *previous = effective(previousAxes[size_t(axis)]);
    return true;
}

bool CGamepad::ButtonDown(int32_t code) const
{
    float c, p;
    return ButtonValues(code, &c, &p) && c >= buttonThreshold;
}

bool CGamepad::ButtonPressed(int32_t code) const
{
    float c, p;
    return ButtonValues(code, &c, &p) && c >= buttonThreshold && p < buttonThreshold;
}

bool CGamepad::ButtonReleased(int32_t code) const
{
    float c, p;
    return ButtonValues(code, &c, &p) && c < buttonThreshold && p >= buttonThreshold;
}

float CGamepad::ButtonValue(int32_t code) const
{
    float c, p;
    return ButtonValues(code, &c, &p) ? c : 0.0f;
}

float CGamepad::AxisValue(int32_t code) const
{
    if (code < 0) return 0.0f;
    // A button read as an axis gives its plain value, without dead zone or inversion.
    if (code & GAMEPAD_CODE_OTHER_KIND) {
        const int32_t b = code & ~GAMEPAD_CODE_OTHER_KIND;
        return b < buttonCount ? currentButtons[size_t(b)] : 0.0f;
    }
    const float s = (code & GAMEPAD_CODE_INVERT) ? -1.0f : 1.0f;
    const int32_t index = code & ~GAMEPAD_CODE_INVERT;
    if (index >= axisCount) return 0.0f;
    const float v = currentAxes[size_t(index)];
    const float d = axisDeadzone;
    if (d <= 0.0f) return s * v;
    // Outside the dead zone the rest of the travel is stretched back to the full range, so values
    // grow from 0 without a jump. With a dead zone of 0.2, 0.6 becomes (0.6 - 0.2) / 0.8 = 0.5, or
    // -0.5 when inverted.
    if (std::fabs(v) < d) return 0.0f;
    const float g = v >= 0.0f ? 1.0f : -1.0f;
    // Avoids dividing by zero when the dead zone covers the whole range; an axis at its limit then
    // gives 1 or -1.
    if (d >= 1.0f) return s * g;
    return s * g * (std::fabs(v) - d) / (1.0f - d);
}

// ---------------------------------------------------------------------------
// The table

int32_t Gamepad_Count() { return int32_t(g_Gamepads.size()); }

CGamepad* Gamepad_Get(int32_t slot)
{
    return slot >= 0 && slot < Gamepad_Count() ? g_Gamepads[size_t(slot)] : nullptr;
}

int32_t Gamepad_SlotOf(const CGamepad* pad)
{
    for (size_t i = 0; i < g_Gamepads.size(); ++i)
        if (g_Gamepads[i] == pad) return int32_t(i);
    return -1;
}

void Gamepad_SetCount(int32_t count)
{
    g_MainOutput.Output("Attempting to set gamepadcount to %d\n", count);
    count = std::max(count, 0);
    // Added slots are null until CreatePads fills them, so code that walks the table has to test
    // for null.
    if (count != Gamepad_Count()) g_Gamepads.resize(size_t(count), nullptr);
}

void Gamepad_Init(PadDeviceLayer* layer, bool rawSlots)
{
    // Makes a repeated call start from nothing, closing devices through the old layer before
    // s_layer is replaced.
    Gamepad_Shutdown();
    s_layer = layer != nullptr ? layer : SdlGamepad_Layer();
    s_standardLoaded = s_layer->StandardLoaded();
    s_rawSlots = rawSlots;
    s_layer->DevicesChanged();
    if (rawSlots) {
        std::vector<RawDeviceInfo> found;
        s_layer->EnumerateRaw(&found);
        for (const RawDeviceInfo& info : found)
            if (auto d = OpenDevice(info)) s_devices.push_back(std::move(d));
    }
    // Devices are opened before this because CreatePads binds the ones already in s_devices.
    CreatePads(rawSlots ? GAMEPAD_POOL_PADS : 0);
}

void Gamepad_Shutdown()
{
    for (CGamepad* pad : g_Gamepads) {
        bool pooled = false;
        // Pool pads are left for the loop below, since deleting them here too would free them
        // twice.
        for (CGamepad* p : s_pool) pooled = pooled || p == pad;
        if (!pooled) delete pad;
    }
    g_Gamepads.clear();
    for (CGamepad*& p : s_pool) {
        delete p;
        p = nullptr;
    }
    s_free.clear();
    // The devices must be closed while s_layer still points to the layer that opened them.
    if (s_layer != nullptr)
        for (auto& d : s_devices) s_layer->CloseRaw(d->id);
    s_devices.clear();
    s_layer = nullptr;
    s_standardLoaded = false;
    s_rawSlots = false;
}

bool Gamepad_StandardLoaded() { return s_standardLoaded; }
bool Gamepad_RawSlotsInUse() { return s_rawSlots; }

void Gamepad_ScanStandard()
{
    if (s_layer == nullptr || !StandardPollsAllowed()) return;
    for (int32_t slot = 0; slot < GAMEPAD_STANDARD_SLOTS; ++slot) {
        CGamepad* pad = Gamepad_Get(slot);
        if (pad == nullptr) continue;
        StandardPadReading r;
        const bool ok = s_layer->ReadStandard(slot, &r);
        // Acts only on a difference between the reading and the pad's state, so a repeated scan
        // posts nothing new.
        if (!ok && pad->connected) {
            pad->SetDescription("");
            pad->SetConnected(false);
        } else if (ok && !pad->connected) {
            pad->SetConnected(true);
            DescribeStandard(slot);
        }
    }
}

void Gamepad_PollAll()
{
    if (s_layer == nullptr) return;
    s_layer->BeginPoll();
    // Standard pads are read only while the window has focus and otherwise keep their last values;
    // raw devices are read regardless.
    if (StandardPollsAllowed() && g_WindowState.hasFocus)
        for (int32_t slot = 0; slot < GAMEPAD_STANDARD_SLOTS; ++slot) PollStandard(slot);
    if (!s_rawSlots) return;
    for (auto& d : s_devices) PollRaw(*d);
}

void Gamepad_OnDeviceChange()
{
    if (s_layer == nullptr) return;
    s_layer->DevicesChanged();
    Gamepad_ScanStandard();
    if (!s_rawSlots) return;
    std::vector<RawDeviceInfo> found;
    s_layer->EnumerateRaw(&found);
    // Devices still present move here with their pads, so they keep their slots. Each move leaves
    // a null behind in s_devices, which is why the search tests the pointer first; what is not
    // null after the loop has gone away.
    std::vector<std::unique_ptr<RawDevice>> kept;
    for (const RawDeviceInfo& info : found) {
        auto known = std::find_if(s_devices.begin(), s_devices.end(),
                                  [&](const std::unique_ptr<RawDevice>& d) { return d && d->id == info.id; });
        if (known != s_devices.end()) {
            kept.push_back(std::move(*known));
            continue;
        }
        if (auto d = OpenDevice(info)) {
            BindPad(*d);
            kept.push_back(std::move(d));
        }
    }
    for (auto& gone : s_devices) {
        if (!gone) continue;
        if (gone->pad != nullptr) {
            // The lost event is posted while the pad is still out of the free list; its old
            // mapping stays until the next BindPad sets a new GUID.
            gone->pad->SetConnected(false);
            gone->pad->SetDescription("");
            s_free.push_back(gone->pad);
        }
        s_layer->CloseRaw(gone->id);
    }
    s_devices = std::move(kept);
}

// Makes pads forget listed entries, which they point to but do not free; unlisted ones stay with
// their pad. The second loop reaches pool pads that have no slot in the table.
void Gamepad_DropListedMappings()
{
    for (CGamepad* pad : g_Gamepads)
        if (pad != nullptr && pad->mapping != nullptr && pad->mapping->listed) pad->mapping = nullptr;
    for (CGamepad* pad : s_pool)
        if (pad != nullptr && pad->mapping != nullptr && pad->mapping->listed) pad->mapping = nullptr;
}

// Posts the discovered event again for pads already connected, which SetConnected would not do
// because their state does not change.
void Gamepad_ReannounceConnected()
{
    for (size_t i = 0; i < g_Gamepads.size(); ++i) {
        if (g_Gamepads[i] == nullptr || !g_Gamepads[i]->connected) continue;
        const int32_t map =
            CreateDsMap(2, "event_type", 0.0, "gamepad discovered", "pad_index", double(i), nullptr);
        Async_PostMapEvent(map, kAsyncSystemEvent);
    }
}

// Turns a button constant into an index for the slot's layout; codes below 32768 are taken as
// indices already. On a standard slot 32775 gives 10, the left trigger, and an unknown constant
// gives -1, which ButtonValues refuses. On other slots 32775 gives 6, and 32799 to 32810 give 16
// to 27.
int32_t Gamepad_TranslateButton(int32_t slot, int32_t code)
{
    if (code < 32768) return code;
    if (slot >= 0 && slot < GAMEPAD_STANDARD_SLOTS) {
        static const int32_t kStandard[16] = {12, 13, 14, 15, 8, 9, 10, 11, 5, 4, 6, 7, 0, 1, 2, 3};
        return code >= 32769 && code <= 32784 ? kStandard[code - 32769] : -1;
    }
    if (code >= 32769 && code <= 32784) return code - 32769;
    if (code >= 32799 && code <= 32810) return code - 32799 + 16;
    return code;
}

int32_t Gamepad_MapAxisConstant(int32_t slot, int32_t code)
{
    if (code < 32768) return code;
    if (slot >= 0 && slot < GAMEPAD_STANDARD_SLOTS) {
        switch (code) {
        case 32785: return 0;
        case 32786: return 1 | GAMEPAD_CODE_INVERT;
        // The flag makes AxisValue negate the result, so the two vertical sticks of standard pads
        // read with the opposite sign to the stored values.
        case 32787: return 2;
        case 32788: return 3 | GAMEPAD_CODE_INVERT;
        default: return 0;
        }
    }
    if (code >= 32785 && code <= 32788) return code - 32785;
    return code;
}

// ---------------------------------------------------------------------------
// Legacy joysticks

void Joystick_Reset()
{
    s_joystickHandlers = -1;
    g_JoystickFlags = kJoystickDetectPending;
}

void Joystick_Detect()
{
    // Needs handlers to have been found, so a call before Joystick_Update has settled that changes
    // nothing and leaves the flags alone.
    if (s_layer == nullptr || s_joystickHandlers != 1) return;
    for (int32_t j = 0; j < 2; ++j) {
        uint32_t x, y, b;
        if (s_layer->ReadJoystick(j, &x, &y, &b)) g_JoystickFlags |= 1u << j;
        else g_JoystickFlags &= ~(1u << j);
    }
}

void Joystick_Update()
{
    if (s_layer == nullptr || !s_rawSlots) return;
    if (s_joystickHandlers < 0) {
        // Set to 0 before the search, so the answer is settled even when there is no hook to ask.
        s_joystickHandlers = 0;
        if (g_JoystickEventHooks.anyHandler != nullptr) {
            for (int32_t ev = 16; ev <= 43 && s_joystickHandlers == 0; ++ev) {
                // These numbers are never raised below: 20 and 35 are base + 4 of the two
                // joysticks, and 29 and 30 lie between their ranges.
                if (ev == 20 || ev == 29 || ev == 30 || ev == 35) continue;
                if (g_JoystickEventHooks.anyHandler(ev)) s_joystickHandlers = 1;
            }
        }
    }
    if (s_joystickHandlers == 0 || g_JoystickEventHooks.raise == nullptr) return;
    if (g_JoystickFlags & kJoystickDetectPending) {
        // Cleared first so that detection runs once per request; Joystick_Reset sets it again.
        g_JoystickFlags &= ~kJoystickDetectPending;
        Joystick_Detect();
    }
    for (int32_t j = 0; j < 2; ++j) {
        // An event may have ended the game and shut the pads down.
        if (s_layer == nullptr) return;
        if ((g_JoystickFlags & (1u << j)) == 0) continue;
        uint32_t x, y, buttons;
        if (!s_layer->ReadJoystick(j, &x, &y, &buttons)) continue;
        // Joystick 0 uses events 16 to 19 for directions and 21 to 28 for buttons, joystick 1 uses
        // 31 to 34 and 36 to 43. The first button of joystick 1 thus raises 31 + 5 = 36.
        const int32_t base = j == 0 ? 16 : 31;
        // Readings from 20000 to 44000 count as centred and raise nothing. There is no comparison
        // with the last reading, so a held direction or button raises its event on each update.
        if (x < 20000) g_JoystickEventHooks.raise(base + 0);
        if (x > 44000) g_JoystickEventHooks.raise(base + 1);
        if (y < 20000) g_JoystickEventHooks.raise(base + 2);
        if (y > 44000) g_JoystickEventHooks.raise(base + 3);
        for (int32_t k = 0; k < 8; ++k)
            if (buttons & (1u << k)) g_JoystickEventHooks.raise(base + 5 + k);
    }
}
