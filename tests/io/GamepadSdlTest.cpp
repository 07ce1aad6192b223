// The gamepad slots over SDL2 with SDL's virtual joysticks: connection
// events from attach and detach through the event translator, and the
// engine's own mapping of raw inputs checked against SDL's controller layer
// given the same mapping.
#include <gtest/gtest.h>

#include <SDL.h>

#include <algorithm>
#include <string>
#include <vector>

#include "data/ds/DsMap.h"
#include "io/Gamepad.h"
#include "io/GamepadMapping.h"
#include "io/SdlInput.h"
#include "tests/PostedEvents.h"

namespace {

// Runs the engine's gamepad slots against SDL's virtual joysticks, so that hot-plugging and input
// values travel through real SDL events. Pump updates SDL and drains its queue through the
// translator into the sink, which passes device changes on to the slots and ignores other input.
// Gamepad_PollAll then brings the current values into the slots, and Events drains the connection
// events the engine posted. A state set on a virtual joystick therefore shows in a slot only after
// a pump followed by a poll. The fixture brings up SDL's controller subsystem, the mapping list
// and the slots for each test and takes them down again.
class PadSink final : public IntakeSink {
public:
    void KeyDown(int32_t, bool) override {}
    void KeyUp(int32_t) override {}
    void Char(int32_t) override {}
    void MouseMove(int32_t, int32_t) override {}
    void MouseDown(int32_t, int32_t, int32_t) override {}
    void MouseUp(int32_t, int32_t, int32_t) override {}
    void Wheel(int32_t) override {}
    void TouchDown(int32_t, int32_t, int32_t) override {}
    void TouchMove(int32_t, int32_t, int32_t) override {}
    void TouchUp(int32_t, int32_t, int32_t) override {}
    void Focus(bool) override {}
    void Resized(int32_t, int32_t) override {}
    void Close() override {}
    void AltEnter() override {}
    // Counts the notices and hands each one to the slots. A loss is posted from here without a
    // poll, while a raw pad is announced by the poll that follows.
    void PadDevicesChanged() override
    {
        ++changes;
        Gamepad_OnDeviceChange();
    }
    int changes = 0;
};

void Pump(PadSink& sink)
{
    // Updating first makes the states set on virtual joysticks current and queues the events they
    // cause, before the loop empties the queue.
    SDL_JoystickUpdate();
    SDL_Event e;
    while (SDL_PollEvent(&e)) IO_TranslateSdlEvent(e, SdlTranslateContext{}, sink);
}

// Empties the posted event queue and returns the connection events, number 75, oldest first, as
// text such as "gamepad discovered 4". Calling it for its side effect alone drops what is pending.
std::vector<std::string> Events()
{
    std::vector<std::string> out;
    int32_t map = -1, number = -1;
    while (qvtest::TakePostedEvent(&map, &number)) {
        CDS_Map* m = DsMap_Get(map);
        if (number == 75 && m != nullptr)
            out.push_back(std::string(RValue_StringText(&m->FindString("event_type")->value)) + " " +
                          std::to_string(int(m->FindString("pad_index")->value.real)));
        // Runs for each event taken, whatever its number, so that no map stays behind for later
        // tests.
        DsMap_Destroy(map);
    }
    return out;
}

// Attaches a pad with 6 axes, 12 buttons and one hat. The result is a device index, negative on
// failure, and not an instance id. Indices shift as devices come and go, so callers that detach
// later note the instance id at once.
int AttachVirtual(uint16_t vendor, uint16_t product, const char* name)
{
    SDL_VirtualJoystickDesc desc;
    // Clears the optional fields, such as the callbacks and masks, which SDL would otherwise read
    // as stack garbage.
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = 6;
    desc.nbuttons = 12;
    desc.nhats = 1;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = name;
    return SDL_JoystickAttachVirtualEx(&desc);
}

// SDL detaches by device index, but only the instance id stays the same while other devices come
// and go. This finds the present index, or -1 when the device is gone.
int IndexOfInstance(SDL_JoystickID id)
{
    for (int i = 0; i < SDL_NumJoysticks(); ++i)
        if (SDL_JoystickGetDeviceInstanceID(i) == id) return i;
    return -1;
}

struct SdlPads : ::testing::Test {
    void SetUp() override
    {
        ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
        // Starts from an empty list, so a pad can only bind to a mapping that the test itself
        // adds.
        GamepadMapping_FreeAll();
        // No layer is handed in here, unlike in the tests with a double, so the slots read SDL's
        // devices.
        Gamepad_Init(nullptr, true);
        // Drops the events of earlier tests and of pads that initialisation found.
        Events();
    }
    void TearDown() override
    {
        // The slots go first, as a pad may still point at a listed mapping and at an open device,
        // which the following calls release.
        Gamepad_Shutdown();
        GamepadMapping_FreeAll();
        Events();
        SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }
    PadSink sink;
};

} // namespace

TEST_F(SdlPads, AttachAndDetachPostConnectionEventsInOrder)
{
    const int first = AttachVirtual(0x1209, 0x0001, "Quorvalis Test Pad A");
    ASSERT_GE(first, 0) << SDL_GetError();
    const SDL_JoystickID firstId = SDL_JoystickGetDeviceInstanceID(first);
    Pump(sink);
    EXPECT_GE(sink.changes, 1);
    Gamepad_PollAll();
    // Slots 0 to 3 belong to standard pads, so the first raw device lands in slot 4.
    EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad discovered 4"}));
    // The vendor and product are written low byte first: 0x1209 becomes 0912 and 0x0001 becomes
    // 0100, each padded with two zero bytes.
    EXPECT_EQ(Gamepad_Get(4)->guid, "03000000091200000100000000000000");
    EXPECT_EQ(Gamepad_Get(4)->description, "Quorvalis Test Pad A");
    EXPECT_EQ(Gamepad_Get(4)->buttonCount, 12);
    EXPECT_EQ(Gamepad_Get(4)->hatCount, 1);

    const int second = AttachVirtual(0x1209, 0x0002, "Quorvalis Test Pad B");
    ASSERT_GE(second, 0) << SDL_GetError();
    const SDL_JoystickID secondId = SDL_JoystickGetDeviceInstanceID(second);
    Pump(sink);
    Gamepad_PollAll();
    ASSERT_EQ(SDL_JoystickDetachVirtual(IndexOfInstance(firstId)), 0) << SDL_GetError();
    Pump(sink);
    Gamepad_PollAll();
    // The second pad was announced before the first was detached. It keeps slot 5 after slot 4
    // empties, since pads do not move up into freed slots.
    EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad discovered 5", "gamepad lost 4"}));
    EXPECT_FALSE(Gamepad_Get(4)->connected);
    EXPECT_TRUE(Gamepad_Get(5)->connected);
    ASSERT_EQ(SDL_JoystickDetachVirtual(IndexOfInstance(secondId)), 0) << SDL_GetError();
    Pump(sink);
    // No poll stands between the detach and this check: the device change notice alone posts the
    // loss.
    EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad lost 5"}));
}

// One mapping given to SDL (under SDL's GUID) and to the engine (under the
// engine's): every mapped control reads the same for a table of raw states.
TEST_F(SdlPads, MappedValuesMatchSdlsControllerLayer)
{
    // Three entries need more than a copy of the raw value: lefttrigger:a2 rests at the axis
    // minimum, righttrigger:+a5 uses just the positive half, and righty:a4~ is inverted.
    const std::string body = "Quorvalis Mapped,a:b0,b:b1,x:b2,y:b3,leftshoulder:b4,rightshoulder:b5,back:b6,start:b7,"
                             "leftstick:b8,rightstick:b9,dpup:h0.1,dpdown:h0.4,dpleft:h0.8,dpright:h0.2,leftx:a0,"
                             "lefty:a1,lefttrigger:a2,rightx:a3,righty:a4~,righttrigger:+a5,";
    // Must come before the attach, because a pad looks for its mapping when it is bound and does
    // not pick up one added later. The product 0x0030 appears as 3000 in the engine's GUID text.
    GamepadMapping_AddString(("03000000091200003000000000000000," + body).c_str(), false);
    const int index = AttachVirtual(0x1209, 0x0030, "Quorvalis Mapped");
    ASSERT_GE(index, 0) << SDL_GetError();
    char sdlGuid[64];
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(index), sdlGuid, sizeof sdlGuid);
    // SDL makes its GUID by its own scheme, so the same body is registered a second time under
    // that text, before the controller is opened.
    ASSERT_GE(SDL_GameControllerAddMapping((std::string(sdlGuid) + "," + body).c_str()), 0) << SDL_GetError();
    // Two handles on one device: joy sets the raw inputs, and ctl reads them back through SDL's
    // mapping for the comparison.
    SDL_Joystick* joy = SDL_JoystickOpen(index);
    SDL_GameController* ctl = SDL_GameControllerOpen(index);
    ASSERT_NE(joy, nullptr) << SDL_GetError();
    ASSERT_NE(ctl, nullptr) << SDL_GetError();
    Pump(sink);
    CGamepad* pad = Gamepad_Get(4);
    ASSERT_NE(pad->mapping, nullptr);

    struct State {
        std::vector<int> buttons;
        int16_t axes[6];
        uint8_t hat;
    };
    // The first state is at rest, with the full-range trigger at -32768. The others reach both
    // ends of the axis range, and each presses one of the raw buttons 10 and 11, which the mapping
    // does not name.
    const State states[] = {
        {{}, {0, 0, -32768, 0, 0, 0}, SDL_HAT_CENTERED},
        {{0, 3, 7, 10}, {-32768, 32767, 0, 16384, -16384, 20000}, SDL_HAT_RIGHTDOWN},
        {{1, 2, 4, 5, 6, 8, 9, 11}, {12345, -300, 32767, -32768, 32767, -20000}, SDL_HAT_LEFTUP},
    };
    struct Pair {
        int standard;
        SDL_GameControllerButton button;
    };
    // Standard numbers 6 and 7 are left out: they are the triggers, whose analog values are
    // compared below with a tolerance.
    const Pair buttons[] = {
        {0, SDL_CONTROLLER_BUTTON_A},          {1, SDL_CONTROLLER_BUTTON_B},
        {2, SDL_CONTROLLER_BUTTON_X},          {3, SDL_CONTROLLER_BUTTON_Y},
        {4, SDL_CONTROLLER_BUTTON_LEFTSHOULDER}, {5, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
        {8, SDL_CONTROLLER_BUTTON_BACK},       {9, SDL_CONTROLLER_BUTTON_START},
        {10, SDL_CONTROLLER_BUTTON_LEFTSTICK}, {11, SDL_CONTROLLER_BUTTON_RIGHTSTICK},
        {12, SDL_CONTROLLER_BUTTON_DPAD_UP},   {13, SDL_CONTROLLER_BUTTON_DPAD_DOWN},
        {14, SDL_CONTROLLER_BUTTON_DPAD_LEFT}, {15, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
    };
    const SDL_GameControllerAxis axes[4] = {SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY,
                                            SDL_CONTROLLER_AXIS_RIGHTX, SDL_CONTROLLER_AXIS_RIGHTY};
    for (size_t s = 0; s < std::size(states); ++s) {
        const State& st = states[s];
        // Writes the released buttons as well, since the virtual joystick keeps its state from one
        // round to the next.
        for (int b = 0; b < 12; ++b)
            SDL_JoystickSetVirtualButton(joy, b, std::find(st.buttons.begin(), st.buttons.end(), b) != st.buttons.end());
        for (int a = 0; a < 6; ++a) SDL_JoystickSetVirtualAxis(joy, a, st.axes[a]);
        SDL_JoystickSetVirtualHat(joy, 0, st.hat);
        Pump(sink);
        Gamepad_PollAll();
        ASSERT_TRUE(pad->connected);
        // 12 raw buttons, 10 named: the two left over follow the 28.
        ASSERT_EQ(pad->buttonCount, 30);
        // The mapping names all six raw axes, two of them as triggers, so no extra axis follows
        // the four stick axes.
        ASSERT_EQ(pad->axisCount, 4);
        for (const Pair& p : buttons)
            EXPECT_EQ(pad->ButtonValue(p.standard), float(SDL_GameControllerGetButton(ctl, p.button)))
                << "state " << s << " button " << p.standard;
        // SDL reports triggers from 0 to 32767 in whole steps, hence the tolerance. A raw value of
        // 0 on the full-range a2 is the middle of its travel, about 0.5 on both sides.
        EXPECT_NEAR(pad->ButtonValue(6), SDL_GameControllerGetAxis(ctl, SDL_CONTROLLER_AXIS_TRIGGERLEFT) / 32767.0,
                    1e-3)
            << "state " << s;
        EXPECT_NEAR(pad->ButtonValue(7), SDL_GameControllerGetAxis(ctl, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) / 32767.0,
                    1e-3)
            << "state " << s;
        for (int k = 0; k < 4; ++k)
            EXPECT_NEAR(pad->AxisValue(k), SDL_GameControllerGetAxis(ctl, axes[k]) / 32767.0, 1e-3)
                << "state " << s << " axis " << k;
        // The unnamed buttons follow in raw order: raw 10 is button 28 and raw 11 is button 29.
        EXPECT_EQ(pad->ButtonValue(28), std::find(st.buttons.begin(), st.buttons.end(), 10) != st.buttons.end());
        EXPECT_EQ(pad->ButtonValue(29), std::find(st.buttons.begin(), st.buttons.end(), 11) != st.buttons.end());
    }
    SDL_GameControllerClose(ctl);
    SDL_JoystickClose(joy);
    SDL_JoystickDetachVirtual(IndexOfInstance(SDL_JoystickGetDeviceInstanceID(index)));
    Pump(sink);
}

// A controller SDL knows as the standard two-stick type takes a standard
// slot: buttons in the standard bit order, triggers 0..1, sticks with up
// positive, as SDL's controller layer reads them.
TEST_F(SdlPads, StandardControllerTakesAStandardSlot)
{
    SDL_VirtualJoystickDesc desc;
    SDL_zero(desc);
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    // With 15 buttons and no hat, the directional pad has to come from buttons.
    desc.naxes = 6;
    desc.nbuttons = 15;
    desc.vendor_id = 0x045e; // a two-stick pad of the standard kind
    desc.product_id = 0x028e;
    desc.name = "Quorvalis Standard Pad";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    ASSERT_GE(index, 0) << SDL_GetError();
    // The standard slot depends on the type SDL gives the pad. With another type the checks below
    // would not apply, so the test is skipped.
    if (SDL_GameControllerTypeForIndex(index) != SDL_CONTROLLER_TYPE_XBOX360)
        GTEST_SKIP() << "this SDL does not take the virtual pad for the standard kind";
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(index);
    SDL_Joystick* joy = SDL_JoystickOpen(index);
    SDL_GameController* ctl = SDL_GameControllerOpen(index);
    ASSERT_NE(joy, nullptr);
    ASSERT_NE(ctl, nullptr);
    Pump(sink);
    // A standard pad is announced by the device change itself, before the first poll.
    EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad discovered 0"}));
    CGamepad* pad = Gamepad_Get(0);
    EXPECT_EQ(pad->description, "XInput STANDARD GAMEPAD");
    // Standard slots carry no GUID. Raw slot 4 must stay empty too, or one pad would show up in
    // two slots.
    EXPECT_EQ(pad->guid, "");
    EXPECT_FALSE(Gamepad_Get(4)->connected);

    // Presses the even buttons only, so both results occur. The counts after the loop confirm that
    // the table saw at least one pressed and one released button.
    for (int b = 0; b < 15; ++b) SDL_JoystickSetVirtualButton(joy, b, b % 2 == 0);
    const int16_t axes[6] = {-32768, 20000, 16384, -32768, 32767, 0};
    for (int a = 0; a < 6; ++a) SDL_JoystickSetVirtualAxis(joy, a, axes[a]);
    Pump(sink);
    // Set before the poll so that the poll has a vibration to pass on. The zeroed descriptor has
    // no rumble callback, so the result is not checked.
    pad->vibrationLeft = 0.5f;
    Gamepad_PollAll();
    struct Pair {
        int32_t constant;
        SDL_GameControllerButton button;
    };
    const Pair pairs[] = {
        {32769, SDL_CONTROLLER_BUTTON_A},           {32770, SDL_CONTROLLER_BUTTON_B},
        {32771, SDL_CONTROLLER_BUTTON_X},           {32772, SDL_CONTROLLER_BUTTON_Y},
        {32773, SDL_CONTROLLER_BUTTON_LEFTSHOULDER}, {32774, SDL_CONTROLLER_BUTTON_RIGHTSHOULDER},
        {32777, SDL_CONTROLLER_BUTTON_BACK},        {32778, SDL_CONTROLLER_BUTTON_START},
        {32779, SDL_CONTROLLER_BUTTON_LEFTSTICK},   {32780, SDL_CONTROLLER_BUTTON_RIGHTSTICK},
        {32781, SDL_CONTROLLER_BUTTON_DPAD_UP},     {32782, SDL_CONTROLLER_BUTTON_DPAD_DOWN},
        {32783, SDL_CONTROLLER_BUTTON_DPAD_LEFT},   {32784, SDL_CONTROLLER_BUTTON_DPAD_RIGHT},
    };
    int pressed = 0;
    for (const Pair& p : pairs) {
        const bool sdl = SDL_GameControllerGetButton(ctl, p.button) != 0;
        pressed += sdl ? 1 : 0;
        // The slot number matters to the translation: on standard slots the constants map to bits
        // of the standard button word, and on raw slots to positions in the mapped layout.
        EXPECT_EQ(pad->ButtonDown(Gamepad_TranslateButton(0, p.constant)), sdl) << p.constant;
    }
    EXPECT_GT(pressed, 0);
    EXPECT_LT(pressed, int(std::size(pairs)));
    EXPECT_NEAR(pad->ButtonValue(Gamepad_TranslateButton(0, 32775)),
                SDL_GameControllerGetAxis(ctl, SDL_CONTROLLER_AXIS_TRIGGERLEFT) / 32767.0, 1e-4);
    EXPECT_NEAR(pad->ButtonValue(Gamepad_TranslateButton(0, 32776)),
                SDL_GameControllerGetAxis(ctl, SDL_CONTROLLER_AXIS_TRIGGERRIGHT) / 32767.0, 1e-4);
    // Maps -32768 to -1 and 32767 to 1. Zero does not map to exactly 0 but to (32768 / 65535 -
    // 0.5) * 2, about 0.000015, which the tolerance of 1e-6 can tell apart.
    auto stick = [](double v) { return ((v + 32768.0) / 65535.0 - 0.5) * 2.0; };
    const double lx = SDL_GameControllerGetAxis(ctl, SDL_CONTROLLER_AXIS_LEFTX);
    const double ly = SDL_GameControllerGetAxis(ctl, SDL_CONTROLLER_AXIS_LEFTY);
    const double ry = SDL_GameControllerGetAxis(ctl, SDL_CONTROLLER_AXIS_RIGHTY);
    EXPECT_NEAR(pad->AxisValue(0), stick(lx), 1e-6);
    // SDL's down is the pad's negative; the vertical constants invert again.
    EXPECT_NEAR(pad->AxisValue(1), stick(std::min(-ly, 32767.0)), 1e-6);
    EXPECT_NEAR(pad->AxisValue(Gamepad_MapAxisConstant(0, 32786)), -stick(std::min(-ly, 32767.0)), 1e-6);
    EXPECT_NEAR(pad->AxisValue(3), stick(std::min(-ry, 32767.0)), 1e-6);
    // With a centred stick the sign checks above would tell little, so the value must not be zero.
    EXPECT_NE(ly, 0.0);

    SDL_GameControllerClose(ctl);
    SDL_JoystickClose(joy);
    ASSERT_EQ(SDL_JoystickDetachVirtual(IndexOfInstance(id)), 0) << SDL_GetError();
    Pump(sink);
    EXPECT_EQ(Events(), (std::vector<std::string>{"gamepad lost 0"}));
    // The pad pointer stays usable after the loss: the slot object remains and just loses its
    // description.
    EXPECT_EQ(pad->description, "");
}
