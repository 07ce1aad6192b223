// Controller mapping strings, the gamepad slots over a device-layer double,
// the legacy joysticks, and the gamepad builtins through the engine.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "data/ds/DsMap.h"
#include "data/files/FileReads.h"
#include "io/GameWindow.h"
#include "io/Gamepad.h"
#include "io/GamepadBuiltins.h"
#include "io/GamepadDevices.h"
#include "io/GamepadMapping.h"
#include "tests/PostedEvents.h"
#include "tests/TempFolder.h"
#include "tests/engine/EngineRun.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"

namespace {

// Tests the gamepad code from mapping text up to script calls. Strings are parsed, written back
// and evaluated on raw values. The slots run over FakeLayer, whose devices and readings a test
// edits between polls, and the builtins run both in the engine and by direct call. The usual path
// is to fill the layer, call Gamepad_Init, poll, then compare pad values and posted connection
// events. The mapping list and slot table are global, so MappingList empties the list on entry and
// exit, and the fixture shuts the slots down while the layer and the list still exist.
struct MappingList {
    MappingList() { GamepadMapping_FreeAll(); }
    ~MappingList() { GamepadMapping_FreeAll(); }
};

// Takes ownership of the parsed entry, which is separate from the global list, and gives null when
// the text is refused.
std::unique_ptr<GamepadMappingEntry> Parse(const std::string& text)
{
    return std::unique_ptr<GamepadMappingEntry>(GamepadMapping_Parse(text.c_str()));
}

// The posted connection events, oldest first, as "type slot".
std::vector<std::string> TakeConnectionEvents()
{
    std::vector<std::string> out;
    int32_t map = -1, number = -1;
    while (qvtest::TakePostedEvent(&map, &number)) {
        CDS_Map* m = DsMap_Get(map);
        // The key tests come first because the text below dereferences both results. Events with
        // another number or an incomplete map are dropped, but their maps are destroyed as well.
        if (number == 75 && m != nullptr && m->FindString("event_type") && m->FindString("pad_index"))
            out.push_back(std::string(RValue_StringText(&m->FindString("event_type")->value)) + " " +
                          std::to_string(int(m->FindString("pad_index")->value.real)));
        DsMap_Destroy(map);
    }
    return out;
}

} // namespace

TEST(GamepadMapping, ParseFieldsAndValues)
{
    // Refused: fewer than two commas.
    for (const char* bad : {"", "0300", "03000000,only one comma"}) EXPECT_EQ(Parse(bad), nullptr) << bad;

    // Key and platform words are matched without regard to case, as LeftTrigger and LINUX show.
    // The unknown key and the empty guide value are passed over without ending the parse, so x:b9
    // at the end still counts.
    auto e = Parse("03000000AB,Pad Name,a:b2,leftx:a0,righty:a13~,lefty:-a1,dpup:h0.1,+rightx:h0.2,"
                   "LeftTrigger:+a3,unknownkey:b4,guide:,platform:LINUX,x:b9");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->guid, "03000000AB");
    EXPECT_EQ(e->name, "Pad Name");
    // Parsing alone does not enter the mapping in the global list.
    EXPECT_FALSE(e->listed);
    EXPECT_EQ(e->platform, GAMEPAD_PLATFORM_LINUX);
    // The key is the index into inputs, and a mask of -1 means the input is no hat. For example,
    // dpup:h0.1 gives key 12 a hat input with index 0 and mask 1, while lefty:-a1 gives key 19
    // axis 1 with the negative flag.
    struct Case {
        int32_t key, type, index, mask, flags;
    };
    const Case cases[] = {
        {0, GAMEPAD_INPUT_BUTTON, 2, -1, 0},
        {16, GAMEPAD_INPUT_AXIS, 0, -1, 0},
        {25, GAMEPAD_INPUT_AXIS, 13, -1, GAMEPAD_FLAG_INVERTED},
        {19, GAMEPAD_INPUT_AXIS, 1, -1, GAMEPAD_FLAG_NEGATIVE},
        {12, GAMEPAD_INPUT_HAT, 0, 1, 0},
        {23, GAMEPAD_INPUT_HAT, 0, 2, 0},
        {6, GAMEPAD_INPUT_AXIS, 3, -1, GAMEPAD_FLAG_POSITIVE},
        {8, GAMEPAD_INPUT_NONE, -1, -1, 0}, // empty value ignored
        {2, GAMEPAD_INPUT_BUTTON, 9, -1, 0},
    };
    for (const Case& c : cases) {
        const GamepadMappingInput& in = e->inputs[c.key];
        EXPECT_EQ(in.type, c.type) << GamepadMapping_KeyName(c.key);
        EXPECT_EQ(in.index, c.index) << GamepadMapping_KeyName(c.key);
        EXPECT_EQ(in.hatMask, c.mask) << GamepadMapping_KeyName(c.key);
        EXPECT_EQ(in.flags, c.flags) << GamepadMapping_KeyName(c.key);
    }
    // A pair without a colon ends the pairs; the platform words.
    auto stop = Parse("g,n,a:b1,oops,b:b2");
    EXPECT_EQ(stop->inputs[0].type, GAMEPAD_INPUT_BUTTON);
    EXPECT_EQ(stop->inputs[1].type, GAMEPAD_INPUT_NONE);
    EXPECT_EQ(Parse("g,n,platform:Mac OS X")->platform, GAMEPAD_PLATFORM_MACOS);
    EXPECT_EQ(Parse("g,n,platform:android")->platform, GAMEPAD_PLATFORM_ANDROID);
    // An unknown platform word falls back to Windows, the same as a string that names no platform.
    EXPECT_EQ(Parse("g,n,platform:amiga")->platform, GAMEPAD_PLATFORM_WINDOWS);
}

// Values that name no raw input (negative, missing or oversized numbers, other
// letters) leave the input as it was; the rest of the string still applies.
TEST(GamepadMapping, BadValuesLeaveTheInput)
{
    for (const char* value : {"b-3", "a-1", "h-1.2", "h0.-4", "b", "h0", "h0.", "x3", "b99999999999", "+"}) {
        // The good a:b5 comes first, so an input that was cleared or half written by the bad value
        // would show. The b:b1 after it proves that the parse went on.
        auto e = Parse(std::string("g,n,a:b5,a:") + value + ",b:b1");
        ASSERT_NE(e, nullptr) << value;
        EXPECT_EQ(e->inputs[0].type, GAMEPAD_INPUT_BUTTON) << value;
        EXPECT_EQ(e->inputs[0].index, 5) << value;
        EXPECT_EQ(e->inputs[1].index, 1) << value;
    }
}

TEST(GamepadMapping, TextRoundTrip)
{
    // The text is already in the form the writer produces, with the platform after the name, the
    // controls in the writer's order and a closing comma. It must therefore come back character
    // for character.
    const std::string text = "03000000790000000600000000000000,Twin,platform:Windows,a:b2,b:b1,lefttrigger:+a5,"
                             "dpup:h0.1,leftx:a0,-leftx:h0.8,righty:a13~,+righty:-a3~,back:b8,misc6:b20,";
    auto e = Parse(text);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(GamepadMapping_ToText(*e), text);
    auto again = Parse(GamepadMapping_ToText(*e));
    // Also compares the parsed fields, since equal text alone does not show that the second parse
    // filled the inputs in the same way.
    for (int32_t k = 0; k < GAMEPAD_MAPPING_KEYS; ++k) {
        EXPECT_EQ(again->inputs[k].type, e->inputs[k].type) << k;
        EXPECT_EQ(again->inputs[k].index, e->inputs[k].index) << k;
        EXPECT_EQ(again->inputs[k].hatMask, e->inputs[k].hatMask) << k;
        EXPECT_EQ(again->inputs[k].flags, e->inputs[k].flags) << k;
    }
    // No name, other platforms.
    EXPECT_EQ(GamepadMapping_ToText(*Parse("g,,platform:linux")), "g,,platform:linux,");
    EXPECT_EQ(GamepadMapping_ToText(*Parse("g,n,platform:mac os x")), "g,n,platform:Mac OS X,");
}

TEST(GamepadMapping, ControlValues)
{
    // The mapping mixes the cases the evaluator must tell apart: hat directions and buttons that
    // feed one stick axis from two sides, an inverted axis, a whole axis and a half axis as
    // triggers, and a button index past the raw array.
    auto e = Parse("g,n,a:b2,dpup:h0.1,-rightx:h0.8,+rightx:h0.2,leftx:a0,lefty:a13~,lefttrigger:a3,"
                   "righttrigger:+a4,+righty:b0,-righty:b1,x:b40");
    const float axes[14] = {0.25f, 0, 0, -1.0f, 0.5f, 0, 0, 0, 0, 0, 0, 0, 0, 0.75f};
    const float buttons[3] = {1.0f, 1.0f, 1.0f};
    int32_t hats[1] = {0};
    // Evaluates one output against the raw arrays above. The hats are captured by reference, so
    // later changes to hats[0] show in the next call.
    auto v = [&](int32_t out) { return GamepadMapping_Value(*e, out, axes, 14, buttons, 3, hats, 1); };
    EXPECT_FLOAT_EQ(v(0), 1.0f);    // a:b2
    EXPECT_FLOAT_EQ(v(2), 0.0f);    // x:b40 beyond the button count
    EXPECT_FLOAT_EQ(v(16), 0.25f);  // full axis
    EXPECT_FLOAT_EQ(v(19), -0.75f); // axis 13 inverted
    // A whole axis used as a trigger is moved from -1..1 to 0..1, so the raw -1 gives (-1 + 1) / 2
    // = 0. The half axis on the next line passes 0.5 through as it is.
    EXPECT_FLOAT_EQ(v(6), 0.0f);    // a trigger resting at -1
    EXPECT_FLOAT_EQ(v(7), 0.5f);    // half axis
    // The two halves of one stick add up, so both buttons pressed together give 1 - 1 = 0.
    EXPECT_FLOAT_EQ(v(25), 0.0f);   // +1 and -1 from two buttons
    EXPECT_FLOAT_EQ(v(22), 0.0f);   // hat centred
    EXPECT_FLOAT_EQ(v(GAMEPAD_MAPPING_NO_OUTPUT), 0.0f);
    hats[0] = 8; // left
    EXPECT_FLOAT_EQ(v(22), -1.0f);
    hats[0] = 2; // right
    EXPECT_FLOAT_EQ(v(22), 1.0f);
    // Hat values are bit sets: 9 is 1 for up plus 8 for left. The mask 1 of dpup is tested as a
    // bit, so a diagonal still presses it.
    hats[0] = 9; // up and left
    EXPECT_FLOAT_EQ(v(12), 1.0f);
    hats[0] = 0;
    // The sum is clamped.
    auto sum = Parse("g,n,leftx:a0,+leftx:b0");
    EXPECT_FLOAT_EQ(GamepadMapping_Value(*sum, 16, axes, 14, buttons, 3, hats, 1), 1.0f);

    bool used[6];
    // The array starts without values and is used twice, so the function has to write each flag,
    // the false ones too. Button 40 and, in the second call, axis 13 lie past the six flags and
    // must not be written.
    GamepadMapping_MarkUsedButtons(*e, used, 6);
    EXPECT_EQ(std::vector<bool>(used, used + 6), (std::vector<bool>{true, true, true, false, false, false}));
    GamepadMapping_MarkUsedAxes(*e, used, 6);
    EXPECT_EQ(std::vector<bool>(used, used + 6), (std::vector<bool>{true, false, false, true, true, false}));
}

// Hostile strings: whatever parses turns into text that parses to the same
// text, and no value reads outside the raw arrays or leaves [-1, 1].
TEST(GamepadMapping, HostileStrings)
{
    // Pieces of valid syntax mixed with numbers at and just past the 32-bit limits, a stray byte
    // and unknown words. Joined at random they give both whole pairs and broken ones.
    const char* const pieces[] = {",", ":", "a", "b", "h", ".", "~", "+", "-", "0", "1", "9", "13", "2147483647",
                                  "2147483648", "-2147483648", "leftx", "lefty", "+righty", "-rightx", "dpup",
                                  "platform", "linux", "a:", "x", "misc6", "touchpad", "\xff", " ", "99999"};
    // A fixed seed and simple generator give the same 4000 strings on each run, so a failure can
    // be repeated.
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    const float axes[3] = {-1.0f, 0.3f, 1.0f};
    const float buttons[2] = {1.0f, 0.0f};
    const int32_t hats[1] = {15};
    for (int i = 0; i < 4000; ++i) {
        // The prefix supplies the two commas a mapping needs, so the parse must succeed whatever
        // follows.
        std::string text = "g,n,";
        const int n = int(next() % 24);
        for (int k = 0; k < n; ++k) text += pieces[next() % std::size(pieces)];
        auto e = Parse(text);
        ASSERT_NE(e, nullptr) << text;
        const std::string once = GamepadMapping_ToText(*e);
        // The text may hold junk that the parser drops, so it is not compared with the input
        // itself. The written form is parsed and written once more, and must not change any
        // further.
        EXPECT_EQ(GamepadMapping_ToText(*Parse(once)), once) << text;
        // Starts below the first output and ends past the last, so output numbers outside the
        // table are tried too.
        for (int32_t out = -1; out <= GAMEPAD_MAPPING_KEYS + 1; ++out) {
            // The arrays are short, with 3 axes, 2 buttons and 1 hat, while the strings can name
            // index 9 or 99999. Such an index has to read as nothing instead of reaching past the
            // array.
            const float v = GamepadMapping_Value(*e, out, axes, 3, buttons, 2, hats, 1);
            ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << text << " " << out;
        }
    }
}

// Lines split at any run of CR and LF; comments and blank lines skipped; the
// later line with one GUID is found first; the file comes from the save area
// before the game directory.
TEST(GamepadMapping, FilesAndPrecedence)
{
    MappingList list;
    const std::string text = "# comment\r\n\r\nabc,First,a:b1\r\nnot a mapping\n\nABC,Second,a:b2\rxyz,Other,a:b3";
    // Three lines count: First, Second and Other. The comment, the blank lines and the line
    // without commas add nothing, and a lone CR ends a line as well as CR LF does.
    EXPECT_EQ(GamepadMapping_LoadText(text.data(), text.size()), 3);
    // The search ignores case and meets the newest entry first, so Second hides First. Entries
    // without a platform belong to Windows, which is why the Linux search below finds nothing.
    EXPECT_EQ(GamepadMapping_Find("aBc", GAMEPAD_PLATFORM_WINDOWS)->name, "Second");
    EXPECT_EQ(GamepadMapping_Head()->name, "Other");
    EXPECT_EQ(GamepadMapping_Find("abc", GAMEPAD_PLATFORM_LINUX), nullptr);

    TempFolder game, save;
    // The providers are plain function pointers, so their lambdas can't capture. Static strings
    // give them something to reach, and keep the returned pointers valid after the lambda returns.
    static std::string s_game, s_save;
    s_game = game.Path();
    s_save = save.Path();
    File_SetBundleDirectoryProvider([] { return s_game.c_str(); });
    GR_SetSaveDirectoryProvider([] { return s_save.c_str(); });
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // load reads it.
    std::ofstream(s_game + "pads.txt") << "f00d,FromGame,a:b1\n";
    EXPECT_EQ(GamepadMapping_LoadFile("pads.txt"), 1);
    EXPECT_EQ(GamepadMapping_Head()->name, "FromGame");
    std::ofstream(s_save + "pads.txt") << "f00d,FromSave,a:b1\nf00e,Second,b:b0";
    // The save area now has a file of the same name, and that one is read alone. Its last line has
    // no line end but counts as the second entry.
    EXPECT_EQ(GamepadMapping_LoadFile("pads.txt"), 2);
    EXPECT_EQ(GamepadMapping_Find("F00D", GAMEPAD_PLATFORM_WINDOWS)->name, "FromSave");
    EXPECT_EQ(GamepadMapping_LoadFile("missing.txt"), 0);
    // A path that climbs out of the folder loads nothing, the same result as a missing file.
    EXPECT_EQ(GamepadMapping_LoadFile("../outside.txt"), 0);
    File_SetBundleDirectoryProvider(nullptr);
    GR_SetSaveDirectoryProvider(nullptr);

    // Start-up order: built-in table, then the file, then the environment.
    GamepadMapping_FreeAll();
    // The environment line is loaded last, and later entries are found first, so it wins over any
    // earlier entry with this GUID.
    enginetest::ScopedEnv env("SDL_GAMECONTROLLERCONFIG", "03000000300f00000a01000000000000,From Env,a:b0");
    GamepadMapping_LoadStartup();
    EXPECT_EQ(GamepadMapping_Find("03000000300F00000A01000000000000", GAMEPAD_PLATFORM_WINDOWS)->name, "From Env");
    EXPECT_NE(GamepadMapping_Find("xinput", GAMEPAD_PLATFORM_WINDOWS), nullptr);
}

// ---------------------------------------------------------------------------
// Pads

TEST(Gamepad, DeadZonesThresholdsAndCodes)
{
    // A bare pad with 4 buttons and 2 axes, outside the slot table, so the values can be written
    // straight into its arrays.
    CGamepad pad(4, 2);
    pad.axisDeadzone = 0.2f;
    struct AxisCase {
        float v, deadzone, expected;
    };
    // Beyond the dead zone the rest of the travel is stretched to full range: (0.6 - 0.2) / (1 -
    // 0.2) = 0.5. A dead zone of 1 would make that divisor zero, so full deflection must still
    // give 1 or -1 there.
    for (const AxisCase& c : {AxisCase{0.1f, 0.2f, 0.0f}, AxisCase{0.6f, 0.2f, 0.5f}, AxisCase{-1.0f, 0.2f, -1.0f},
                              AxisCase{1.0f, 1.0f, 1.0f}, AxisCase{-1.0f, 1.0f, -1.0f}, AxisCase{-0.3f, 0.0f, -0.3f}}) {
        pad.currentAxes[0] = c.v;
        pad.axisDeadzone = c.deadzone;
        EXPECT_FLOAT_EQ(pad.AxisValue(0), c.expected) << c.v << " " << c.deadzone;
        EXPECT_FLOAT_EQ(pad.AxisValue(0 | GAMEPAD_CODE_INVERT), -c.expected);
    }
    pad.axisDeadzone = 0;
    EXPECT_FLOAT_EQ(pad.AxisValue(5), 0.0f);
    EXPECT_FLOAT_EQ(pad.AxisValue(-1), 0.0f);
    pad.currentButtons[2] = 0.7f;
    // With this flag an axis read takes its value from a button, here button 2. Index 9 is past
    // the four buttons and reads as 0.
    EXPECT_FLOAT_EQ(pad.AxisValue(2 | GAMEPAD_CODE_OTHER_KIND), 0.7f);
    EXPECT_FLOAT_EQ(pad.AxisValue(9 | GAMEPAD_CODE_OTHER_KIND), 0.0f);

    // A trigger from 0.4 to 0.6 is pressed for one poll.
    pad.previousButtons[1] = 0.4f, pad.currentButtons[1] = 0.6f;
    // The press is judged from two polls, previous and current, on either side of the threshold.
    // Once both are above it, the button is still down but no longer newly pressed.
    EXPECT_TRUE(pad.ButtonPressed(1));
    EXPECT_TRUE(pad.ButtonDown(1));
    pad.previousButtons[1] = 0.6f;
    EXPECT_FALSE(pad.ButtonPressed(1));
    pad.currentButtons[1] = 0.2f;
    EXPECT_TRUE(pad.ButtonReleased(1));
    EXPECT_FALSE(pad.ButtonDown(4));
    EXPECT_FALSE(pad.ButtonDown(-3));
    EXPECT_FLOAT_EQ(pad.ButtonValue(1), 0.2f);

    // An axis as a negative-direction button with dead zone 0.1.
    pad.axisDeadzone = 0.1f;
    // The low bits hold the axis index. One flag makes the button read look at an axis and the
    // other picks its negative direction, so without the second flag the same deflection does not
    // count.
    const int32_t negative = 1 | GAMEPAD_CODE_OTHER_KIND | GAMEPAD_CODE_NEGATIVE;
    pad.currentAxes[1] = -0.5f;
    EXPECT_TRUE(pad.ButtonDown(negative));
    // The button value is the plain size of the deflection. Stretched past the dead zone of 0.1 it
    // would be about 0.444 instead of 0.5.
    EXPECT_FLOAT_EQ(pad.ButtonValue(negative), 0.5f);
    EXPECT_FALSE(pad.ButtonDown(1 | GAMEPAD_CODE_OTHER_KIND));
    pad.currentAxes[1] = -0.05f;
    EXPECT_FALSE(pad.ButtonDown(negative));
    // Axes past the pad's count read as nothing (no read outside the array).
    EXPECT_FALSE(pad.ButtonDown(39 | GAMEPAD_CODE_OTHER_KIND | GAMEPAD_CODE_NEGATIVE));
    EXPECT_FLOAT_EQ(pad.ButtonValue(4095 | GAMEPAD_CODE_OTHER_KIND), 0.0f);

    // Grown tables start cleared.
    pad.currentButtons.assign(4, 1.0f);
    pad.Resize(2, 2);
    pad.Resize(8, 6);
    for (int32_t i = 2; i < 8; ++i) EXPECT_FALSE(pad.ButtonDown(i)) << i;
    EXPECT_FLOAT_EQ(pad.AxisValue(5), 0.0f);
}

TEST(Gamepad, ScriptConstants)
{
    // Expected results of both translations for a slot and a code. In the button column -1 means
    // that there is no such button on that slot.
    struct Case {
        int32_t slot, code, button, axis;
    };
    // The same constant differs by slot kind: 32769 is bit 12 on standard slot 0 but button 0 on
    // slot 4. On a raw slot a constant that is no button comes back unchanged, while a standard
    // slot gives -1. The vertical axes carry the invert flag on standard slots only, and small
    // numbers such as 7 pass straight through.
    const Case cases[] = {
        {0, 32769, 12, 0},     {0, 32784, 3, 0},     {0, 32777, 5, 0},  {0, 32785, -1, 0},
        {0, 32786, -1, 1 | GAMEPAD_CODE_INVERT},     {0, 32788, -1, 3 | GAMEPAD_CODE_INVERT},
        {0, 40000, -1, 0},     {3, 7, 7, 7},         {4, 32769, 0, 32769},   {4, 32784, 15, 32784},
        {4, 32799, 16, 32799}, {4, 32810, 27, 32810}, {4, 32786, 32786, 1},  {11, 32811, 32811, 32811},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Gamepad_TranslateButton(c.slot, c.code), c.button) << c.slot << " " << c.code;
        EXPECT_EQ(Gamepad_MapAxisConstant(c.slot, c.code), c.axis) << c.slot << " " << c.code;
    }
}

namespace {

// A device layer held in memory. Tests set presence, readings and failures in its fields, and the
// pad code fetches them through the overridden calls. The opened and vibration fields go the other
// way and record what the pad code did.
class FakeLayer final : public PadDeviceLayer {
public:
    struct Device {
        RawDeviceInfo info;
        RawDeviceCounts counts;
        std::vector<float> buttons, axes;
        std::vector<int32_t> hats;
        // What a raw read reports while the device is attached. Any value but PAD_READ_OK leaves
        // the caller's buffers untouched.
        int32_t result = PAD_READ_OK;
        // Clearing this hides the device from enumeration and from Find but keeps its entry, so a
        // test can plug the same device in again.
        bool attached = true;
    };
    bool standardLoaded = true;
    bool standardPresent[4] = {};
    StandardPadReading standard[4];
    uint16_t vibration[4][2] = {};
    std::vector<Device> devices;
    std::vector<int64_t> opened;
    bool joystick[2] = {};
    // A centred stick with no button pressed, so an update with these defaults has no direction to
    // report.
    uint32_t joyX = 32767, joyY = 32767, joyButtons = 0;

    // Returns a reference into the vector, good only until the next Add, which may move the
    // elements. The value arrays are sized from the counts, since ReadRaw copies them whole.
    Device& Add(int64_t id, uint16_t vendor, uint16_t product, int32_t b, int32_t a, int32_t h)
    {
        Device d;
        d.info.id = id, d.info.vendor = vendor, d.info.product = product;
        d.info.name = "Raw " + std::to_string(id);
        d.counts = {b, a, h};
        d.buttons.assign(size_t(b), 0.0f);
        d.axes.assign(size_t(a), 0.0f);
        d.hats.assign(size_t(h), 0);
        devices.push_back(d);
        return devices.back();
    }
    // Gives null for a detached device as well as for an unknown id. A test that wants to attach a
    // device again has to go through devices instead.
    Device* Find(int64_t id)
    {
        for (Device& d : devices)
            if (d.info.id == id && d.attached) return &d;
        return nullptr;
    }

    bool StandardLoaded() override { return standardLoaded; }
    bool ReadStandard(int32_t slot, StandardPadReading* out) override
    {
        if (!standardPresent[slot]) return false;
        *out = standard[slot];
        return true;
    }
    // Subtype 2 is what the standard slot test sees as WHEEL in the description, and -1 stands for
    // no pad.
    int32_t StandardSubtype(int32_t slot) override { return standardPresent[slot] ? 2 : -1; }
    void SetStandardVibration(int32_t slot, uint16_t l, uint16_t r) override
    {
        vibration[slot][0] = l, vibration[slot][1] = r;
    }
    void EnumerateRaw(std::vector<RawDeviceInfo>* out) override
    {
        // The caller's list is replaced, not added to. Devices marked as handled by the standard
        // layer stay in it, because leaving them out of the raw slots is the pad code's job.
        out->clear();
        for (const Device& d : devices)
            if (d.attached) out->push_back(d.info);
    }
    bool OpenRaw(int64_t id, RawDeviceCounts* counts) override
    {
        Device* d = Find(id);
        if (d == nullptr) return false;
        *counts = d->counts;
        // Together with the erase in CloseRaw this keeps the ids that are open at the moment, in
        // the order they were opened.
        opened.push_back(id);
        return true;
    }
    // Checks absence first, then the failure the test has set, and copies values only after both.
    // The buffers must have room for the counts that OpenRaw reported.
    int32_t ReadRaw(int64_t id, float* b, float* a, int32_t* h) override
    {
        Device* d = Find(id);
        if (d == nullptr) return PAD_READ_UNPLUGGED;
        if (d->result != PAD_READ_OK) return d->result;
        std::copy(d->buttons.begin(), d->buttons.end(), b);
        std::copy(d->axes.begin(), d->axes.end(), a);
        std::copy(d->hats.begin(), d->hats.end(), h);
        return PAD_READ_OK;
    }
    void CloseRaw(int64_t id) override { std::erase(opened, id); }
    // Both joysticks report the same shared position and buttons, so only their presence can
    // differ.
    bool ReadJoystick(int32_t j, uint32_t* x, uint32_t* y, uint32_t* buttons) override
    {
        if (!joystick[j]) return false;
        *x = joyX, *y = joyY, *buttons = joyButtons;
        return true;
    }
};

// The shutdown in TearDown runs before the members are destroyed, so pads still bound to the layer
// or to a listed mapping are released while both exist. Events are drained at both ends, as their
// queue outlives a test.
struct GamepadSlots : ::testing::Test {
    MappingList list;
    FakeLayer layer;
    void SetUp() override { TakeConnectionEvents(); }
    void TearDown() override
    {
        Gamepad_Shutdown();
        TakeConnectionEvents();
    }
};

} // namespace

TEST_F(GamepadSlots, StandardSlots)
{
    layer.standardPresent[1] = true;
    layer.standard[1].leftX = -32768;
    layer.standard[1].leftY = 32767;
    // Bit 12 is the bottom face button and bit 4 is start in the standard word. The script
    // constants 32769 and 32778 have to come back to these bits.
    layer.standard[1].buttons = 1u << 12 | 1u << 4;
    layer.standard[1].rightTrigger = 0.5f;
    Gamepad_Init(&layer, true);
    // Four standard slots and eight raw ones.
    EXPECT_EQ(Gamepad_Count(), 12);
    // Initialisation already looks for standard pads, so the event is there before the first poll.
    EXPECT_EQ(TakeConnectionEvents(), (std::vector<std::string>{"gamepad discovered 1"}));
    CGamepad* pad = Gamepad_Get(1);
    EXPECT_EQ(pad->description, "XInput WHEEL");
    EXPECT_EQ(pad->guid, "");
    Gamepad_PollAll();
    EXPECT_FLOAT_EQ(pad->AxisValue(Gamepad_MapAxisConstant(1, 32785)), -1.0f);
    // Up is positive on the pad; the vertical constant reads it inverted.
    EXPECT_FLOAT_EQ(pad->AxisValue(1), 1.0f);
    EXPECT_FLOAT_EQ(pad->AxisValue(Gamepad_MapAxisConstant(1, 32786)), -1.0f);
    EXPECT_TRUE(pad->ButtonDown(Gamepad_TranslateButton(1, 32769)));  // bottom face button
    EXPECT_TRUE(pad->ButtonDown(Gamepad_TranslateButton(1, 32778)));  // start
    EXPECT_FALSE(pad->ButtonDown(Gamepad_TranslateButton(1, 32785))); // beyond the table
    EXPECT_FLOAT_EQ(pad->ButtonValue(Gamepad_TranslateButton(1, 32776)), 0.5f);
    pad->vibrationLeft = 1.0f, pad->vibrationRight = 0.5f;
    Gamepad_PollAll();
    EXPECT_EQ(layer.vibration[1][0], 65535);
    // 0.5 * 65535 is 32767.5, and the fraction is cut off.
    EXPECT_EQ(layer.vibration[1][1], 32767);

    // Values freeze while the window is in the background.
    g_WindowState.hasFocus = false;
    layer.standard[1].buttons = 0;
    Gamepad_PollAll();
    g_WindowState.hasFocus = true;
    EXPECT_TRUE(pad->ButtonDown(12));

    // A failed read loses the pad: event, cleared values, empty description;
    // threshold and dead zone stay.
    pad->buttonThreshold = 0.25f;
    layer.standardPresent[1] = false;
    Gamepad_PollAll();
    EXPECT_EQ(TakeConnectionEvents(), (std::vector<std::string>{"gamepad lost 1"}));
    EXPECT_FALSE(pad->connected);
    EXPECT_FALSE(pad->ButtonDown(12));
    EXPECT_EQ(pad->description, "");
    EXPECT_FLOAT_EQ(pad->buttonThreshold, 0.25f);
    layer.standardPresent[1] = true;
    // The pad is found again by a device change notice, with no poll in between.
    Gamepad_OnDeviceChange();
    EXPECT_EQ(TakeConnectionEvents(), (std::vector<std::string>{"gamepad discovered 1"}));
    // Posts the event a second time for a pad that never went away, so a late listener can learn
    // about it.
    Gamepad_ReannounceConnected();
    EXPECT_EQ(TakeConnectionEvents(), (std::vector<std::string>{"gamepad discovered 1"}));
}

// Unmapped devices keep their raw layout and hats; mapped ones show the 28+4
// layout followed by the raw inputs the mapping leaves out.
TEST_F(GamepadSlots, RawDevicesMappedAndUnmapped)
{
    // Added before the slots are set up, since a device is matched when it is bound. Vendor 0x1234
    // and product 0xabcd appear in the GUID low byte first, as 3412 and cdab.
    GamepadMapping_AddString("0300000034120000cdab000000000000,Mapped Pad,a:b0,b:b1,x:b2,y:b3,leftshoulder:b4,"
                             "rightshoulder:b5,back:b6,start:b7,leftstick:b8,dpup:h0.1,dpleft:h0.8,guide:b11,"
                             "leftx:a0,lefty:a1,rightx:a3,righty:a4,lefttrigger:a2,",
                             false);
    layer.Add(7, 0x1234, 0xabcd, 12, 6, 1);
    layer.Add(8, 0x2222, 0x3333, 5, 3, 2);
    // The mark on this device keeps it out of the raw slots. It is never opened, as the list of
    // open ids below shows, and so takes no slot from the others.
    layer.Add(9, 0x045e, 0x028e, 10, 4, 1).info.handledAsStandard = true;
    Gamepad_Init(&layer, true);
    EXPECT_EQ(layer.opened, (std::vector<int64_t>{7, 8}));
    CGamepad* mapped = Gamepad_Get(4);
    CGamepad* raw = Gamepad_Get(5);
    EXPECT_EQ(mapped->guid, "0300000034120000cdab000000000000");
    // A mapped pad is described by the name in its mapping, an unmapped one by the name the device
    // gives.
    EXPECT_EQ(mapped->description, "Mapped Pad");
    EXPECT_EQ(raw->guid, "03000000222200003333000000000000");
    EXPECT_EQ(raw->mapping, nullptr);
    EXPECT_EQ(raw->description, "Raw 8");

    // These references stay valid because no device is added after this point.
    FakeLayer::Device& m = *layer.Find(7);
    m.buttons[0] = 1, m.buttons[9] = 1, m.buttons[10] = 1;
    m.axes[0] = -0.5f, m.axes[2] = -1.0f, m.axes[5] = 0.25f;
    // 9 is up plus left, so two directional buttons of the mapped pad are down at once.
    m.hats[0] = 9;
    FakeLayer::Device& r = *layer.Find(8);
    r.hats[0] = 6, r.hats[1] = 1, r.buttons[4] = 1, r.axes[2] = -0.75f;
    Gamepad_PollAll();
    EXPECT_EQ(TakeConnectionEvents(), (std::vector<std::string>{"gamepad discovered 4", "gamepad discovered 5"}));

    // 12 raw buttons, 10 named: 28 standard and the 2 unnamed in raw order.
    EXPECT_EQ(mapped->buttonCount, 30);
    // Four stick axes, then raw axis 5, the one the mapping does not name. Axis 2 is used up by
    // the trigger.
    EXPECT_EQ(mapped->axisCount, 5);
    EXPECT_TRUE(mapped->ButtonDown(Gamepad_TranslateButton(4, 32769)));  // a
    EXPECT_TRUE(mapped->ButtonDown(Gamepad_TranslateButton(4, 32781)));  // dpup (hat up-left)
    EXPECT_TRUE(mapped->ButtonDown(Gamepad_TranslateButton(4, 32783)));  // dpleft
    EXPECT_FALSE(mapped->ButtonDown(Gamepad_TranslateButton(4, 32775))); // trigger at rest (-1)
    EXPECT_TRUE(mapped->ButtonDown(28));                                 // raw 9
    EXPECT_TRUE(mapped->ButtonDown(29));                                 // raw 10
    EXPECT_FLOAT_EQ(mapped->AxisValue(0), -0.5f);
    EXPECT_FLOAT_EQ(mapped->AxisValue(4), 0.25f); // raw axis 5, unnamed
    // The hat feeds the directional buttons of the mapped layout, so the pad shows no hat of its
    // own.
    EXPECT_EQ(mapped->hatCount, 0);

    EXPECT_EQ(raw->buttonCount, 5);
    EXPECT_EQ(raw->hatCount, 2);
    EXPECT_EQ(raw->currentHats[0], 6); // right and down
    EXPECT_EQ(raw->currentHats[1], 1);
    EXPECT_TRUE(raw->ButtonDown(4));
    EXPECT_FLOAT_EQ(raw->AxisValue(2), -0.75f);
}

TEST_F(GamepadSlots, AttachDetachAndLostReads)
{
    layer.Add(1, 0x1111, 0x0001, 4, 2, 0);
    Gamepad_Init(&layer, true);
    Gamepad_PollAll();
    EXPECT_EQ(TakeConnectionEvents(), (std::vector<std::string>{"gamepad discovered 4"}));

    // A read failure loses the pad; the next good read finds it again.
    testing::internal::CaptureStdout();
    layer.Find(1)->result = PAD_READ_LOST;
    Gamepad_PollAll();
    // This result changes nothing: it neither brings the lost pad back nor loses it a second time,
    // so just two events are expected after the three polls.
    layer.Find(1)->result = PAD_READ_DENIED; // left alone this frame
    Gamepad_PollAll();
    layer.Find(1)->result = PAD_READ_OK;
    Gamepad_PollAll();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Lost device -> Raw 1 - 8007001e\n"), std::string::npos) << out;
    EXPECT_EQ(TakeConnectionEvents(), (std::vector<std::string>{"gamepad lost 4", "gamepad discovered 4"}));

    // Unplugged: lost; a new device takes the freed pad; the first comes back
    // on the next free one.
    layer.Find(1)->attached = false;
    Gamepad_OnDeviceChange();
    EXPECT_EQ(Gamepad_Get(4)->description, "");
    layer.Add(2, 0x2222, 0x0002, 3, 1, 0);
    Gamepad_OnDeviceChange();
    // Goes through the vector because Find does not return detached devices.
    layer.devices[0].attached = true;
    layer.devices[0].info.id = 3; // a new instance of the same device
    Gamepad_OnDeviceChange();
    Gamepad_PollAll();
    // The loss is posted by the notice, while both finds wait for the one poll at the end. The new
    // device took slot 4 while it was free, so the returning one had to take slot 5. The two finds
    // are not in slot order.
    EXPECT_EQ(TakeConnectionEvents(),
              (std::vector<std::string>{"gamepad lost 4", "gamepad discovered 5", "gamepad discovered 4"}));
    EXPECT_EQ(Gamepad_Get(4)->guid, "03000000222200000200000000000000");
    EXPECT_EQ(Gamepad_Get(5)->guid, "03000000111100000100000000000000");
    // Id 1 is missing because its handle was closed when the device went away.
    EXPECT_EQ(layer.opened, (std::vector<int64_t>{2, 3}));

    // Ninth device: no pad, read but going nowhere.
    for (int64_t id = 10; id < 17; ++id) layer.Add(id, 0x3000, uint16_t(id), 2, 1, 0);
    Gamepad_OnDeviceChange();
    Gamepad_PollAll();
    EXPECT_EQ(TakeConnectionEvents().size(), 6u);
}

// Without the raw slots (-nodirectinput) the table has the four standard
// slots; a test mapping belongs to its pad; a binding seen before a mapping
// was added keeps no mapping.
TEST_F(GamepadSlots, NoRawSlotsAndTestMappings)
{
    Gamepad_Init(&layer, false);
    EXPECT_EQ(Gamepad_Count(), 4);
    Gamepad_Shutdown();
    layer.Add(1, 0x1111, 0x0001, 4, 2, 0);
    Gamepad_Init(&layer, true);
    CGamepad* pad = Gamepad_Get(4);
    EXPECT_EQ(pad->mapping, nullptr);
    // The pad takes the parsed entry over and has to free it later. Being unlisted, the entry has
    // no other owner.
    pad->ReplaceMapping(GamepadMapping_Parse("x,Test,a:b3"));
    ASSERT_NE(pad->mapping, nullptr);
    EXPECT_FALSE(pad->mapping->listed);
    // This line matches the pad's GUID, yet the pad keeps its test mapping until it is bound
    // again.
    GamepadMapping_AddString("03000000111100000100000000000000,Listed,a:b1", false);
    EXPECT_EQ(pad->mapping->name, "Test");
    pad->SetGuidText(pad->guid); // binds again: frees the test mapping, finds the listed one
    EXPECT_EQ(pad->mapping, GamepadMapping_Head());
    // Dropping a listed mapping only unlinks it from the pad. The entry belongs to the list, so
    // its head is still there afterwards.
    pad->ReplaceMapping(nullptr);
    EXPECT_EQ(GamepadMapping_Head()->name, "Listed");
}

TEST_F(GamepadSlots, LegacyJoysticks)
{
    // The hooks are plain function pointers, so what their lambdas touch has to be static. Statics
    // outlive the test body, hence the clearing before use.
    static std::vector<int32_t> s_raised;
    static bool s_handlers = true;
    s_raised.clear();
    // A handler for one joystick event is enough to switch the polling on: 16 and 19 are raised
    // further down although only 23 claims a handler.
    g_JoystickEventHooks.anyHandler = [](int32_t n) { return s_handlers && n == 23; };
    g_JoystickEventHooks.raise = [](int32_t n) { s_raised.push_back(n); };
    layer.joystick[0] = true;
    Gamepad_Init(&layer, true);
    Joystick_Reset();
    layer.joyButtons = 1u << 2; // button 3
    Joystick_Update();
    // Bit 2 stands for the third button, and button events count up from 21, which gives 23.
    EXPECT_EQ(s_raised, (std::vector<int32_t>{23}));
    EXPECT_EQ(g_JoystickFlags, 1u);
    s_raised.clear();
    layer.joyX = 100, layer.joyY = 60000, layer.joyButtons = 0;
    layer.joystick[1] = true; // detected once only
    Joystick_Update();
    // The stick positions raise 16 and 19, and the released button raises nothing. The second
    // joystick would report the same values, so one pair of events shows that it was not picked up
    // after the detection.
    EXPECT_EQ(s_raised, (std::vector<int32_t>{16, 19}));

    // No object with a joystick event: nothing, ever.
    s_raised.clear();
    s_handlers = false;
    Joystick_Reset();
    Joystick_Update();
    // A handler now exists, but the answer found after the reset is kept until the next reset, so
    // this update raises nothing either.
    s_handlers = true;
    Joystick_Update();
    EXPECT_TRUE(s_raised.empty());
    // -nodirectinput: skipped.
    Gamepad_Init(&layer, false);
    // The reset makes the handler and device checks run afresh. A handler and a joystick are both
    // present, so only the missing raw slots can account for the silence.
    Joystick_Reset();
    Joystick_Update();
    EXPECT_TRUE(s_raised.empty());
    // Takes the lambdas out again, so later tests do not write to this test's record.
    g_JoystickEventHooks = {};
}

// ---------------------------------------------------------------------------
// The builtins through the engine (no pads attached on the test machine).

namespace {

using Lines = std::vector<std::string>;

// Builds the instructions for one printed call: the pushed arguments, the call, a debug message
// that takes its result from the stack, and a pop for the message's own result. The argument count
// must match what pushArgs leaves on the stack.
Lines Show(const std::string& function, const Lines& pushArgs, int argc)
{
    Lines out = pushArgs;
    out.push_back("call.i " + function + " argc=" + std::to_string(argc));
    out.push_back("call.i show_debug_message argc=1");
    out.push_back("popz.v");
    return out;
}

// Each helper pushes one constant and converts it to a variant, the form the calls expect.
// Arguments go on the stack last one first, so I(32769) + I(0) asks for button 32769 on pad 0.
Lines I(int32_t v) { return {"push.i " + std::to_string(v), "conv.i.v"}; }
Lines D(const std::string& v) { return {"push.d " + v, "conv.d.v"}; }
// The text goes between the quotes as it is, so it must not contain a quote itself.
Lines S(const std::string& v) { return {"push.s \"" + v + "\"", "conv.s.v"}; }

} // namespace

TEST(GamepadEngine, Builtins)
{
    using namespace enginetest;
    const std::string envPad = "03000000aaaa0000bbbb000000000000,Env Pad,b:b2";
    ScopedEnv env("SDL_GAMECONTROLLERCONFIG", envPad);
    // The calls print between @f and @end, which cuts the checked part out of the engine's other
    // output. No pad is needed, since thresholds, dead zones and test mappings are kept for empty
    // slots too. The threshold of 1.5 comes after @end because it raises a runtime error.
    const Lines body =
        Print("@f") + Show("gamepad_get_device_count", {}, 0) + Show("gamepad_get_mapping", I(99), 1) +
        Show("gamepad_get_guid", I(0), 1) + Show("gamepad_get_guid", I(-1), 1) +
        Show("gamepad_get_mapping", I(4), 1) + Show("gamepad_is_connected", I(4), 1) +
        Show("gamepad_get_description", I(99), 1) + Show("gamepad_button_check", I(32769) + I(0), 2) +
        Show("gamepad_axis_value", I(32785) + I(40), 2) + Show("gamepad_hat_value", I(0) + I(5), 2) +
        Show("gamepad_set_button_threshold", D("1.0") + I(0), 2) + Show("gamepad_get_button_threshold", I(0), 1) +
        Show("gamepad_set_axis_deadzone", D("0.25") + I(4), 2) + Show("gamepad_get_axis_deadzone", I(4), 1) +
        Show("gamepad_test_mapping", S("g1,Tested,righty:a13~,a:b2") + I(4), 2) +
        Show("gamepad_get_mapping", I(4), 1) + Show("gamepad_remove_mapping", I(4), 1) +
        Show("gamepad_get_mapping", I(4), 1) + Show("gamepad_add_hardware_mapping_from_string", S("abc,Added,a:b1"), 1) +
        Show("gamepad_add_hardware_mapping_from_string", S("broken"), 1) +
        Show("gamepad_get_hardware_mappings", {}, 0) + Show("gamepad_set_option", I(1) + S("x") + I(0), 3) +
        Show("gamepad_get_option", S("x") + I(50), 2) + Print("@end") +
        Show("gamepad_set_button_threshold", D("1.5") + I(0), 2) + Call("game_end", {});
    // One room with one instance of the object is enough to run the body once.
    const std::string game =
        "{\"general\": {\"projectName\": \"PadTest\", \"speed\": 1000, \"roomOrder\": [0]}, \"objects\": [{\"name\": "
        "\"obj\", \"events\": [" +
        Event(0, 0, body) +
        "]}], \"rooms\": [{\"name\": \"r\", \"width\": 64, \"height\": 64, \"instances\": [{\"object\": \"obj\"}]}]}";
    const RunResult r = RunEngine({"-game", WriteGame(game)});
    const size_t from = r.output.find("@f\n");
    const size_t to = r.output.find("@end\n");
    // Both marks must be present before the text is cut, because adding 3 to npos would wrap round
    // and cut at the wrong place.
    ASSERT_NE(from, std::string::npos) << r.output;
    ASSERT_NE(to, std::string::npos) << r.output;
    const std::string got = r.output.substr(from + 3, to - from - 3);
    // One line per printed result, in call order, with the parser's complaint about the broken
    // string ahead of its 0. The listing at the end starts with the newest mapping. The GUID fills
    // 32 characters and its comma stands at 32, so the search from 33 finds the comma after the
    // name, where the platform goes in.
    const std::string expected = "12\n"
                                 "device index out of range\n"
                                 "none\n"
                                 "device index out of range\n"
                                 "no mapping\n"
                                 "0\n"
                                 "\n"
                                 "0\n"
                                 "0\n"
                                 "0\n"
                                 "0\n"
                                 "1\n"
                                 "0\n"
                                 "0.25\n"
                                 "0\n"
                                 "g1,Tested,platform:Windows,a:b2,righty:a13~,\n"
                                 "0\n"
                                 "no mapping\n"
                                 "0\n"
                                 "Unable to parse mapping string - broken\n"
                                 "0\n"
                                 "abc,Added,platform:Windows,a:b1,\n" +
                                 envPad.substr(0, envPad.find(',', 33)) + ",platform:Windows,b:b2,\n";
    // Only the front part is compared in full. What follows belongs to the option calls and is
    // searched for single messages.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
    EXPECT_NE(got.find("Failed to set option 'x' for gamepad 0.\n0\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Could not get option"), std::string::npos) << got; // pad 50 is no pad
    EXPECT_TRUE(r.Has("Button threshold is outside the accepted range")) << r.output;
    EXPECT_FALSE(r.Has("Sanitizer")) << r.output;

    // -nodirectinput: the four standard slots only.
    const RunResult standardOnly = RunEngine({"-game", WriteGame(game, "standard"), "-nodirectinput"});
    EXPECT_NE(standardOnly.output.find("@f\n4\ndevice index out of range\n"), std::string::npos) << standardOnly.output;
}

// The builtins called directly with hostile arguments: out-of-range and
// non-numeric settings are refused with the runtime error and change
// nothing; no index or code reaches outside a pad.
TEST_F(GamepadSlots, BuiltinsWithHostileArguments)
{
    // The device lands in slot 4 with 3 buttons, 2 axes and one hat. The limits tried below are
    // chosen against these counts.
    layer.Add(1, 0x1111, 0x0001, 3, 2, 1);
    // Empties the function table so that the names looked up below come from the registration that
    // follows.
    Function_FreeAll();
    InitGamepadFunctions();
    Gamepad_Init(&layer, true);
    Gamepad_PollAll();
    // Calls a builtin by name as the interpreter would, but with no instances. A string result
    // belongs to the caller, who has to free it.
    auto call = [](const char* name, std::vector<RValue> args) {
        int32_t id = -1;
        EXPECT_TRUE(Function_Find(name, &id)) << name;
        RValue r;
        RValue_SetUndefined(&r);
        Function_GetBuiltin(id)->impl(r, nullptr, nullptr, int32_t(args.size()), args.data());
        return r;
    };
    auto real = [](double v) { return RValue_MakeReal(v); };
    const bool suppressed = g_ErrorsSuppressed;
    // Under suppression a runtime error only sets a flag, so the test can go on and look at it.
    // The former setting is put back after the last call that expects one.
    g_ErrorsSuppressed = true;
    // Values on both sides of 0..1, plus two that a careless range test lets through: NaN is
    // neither below 0 nor above 1.
    for (double bad : {1.5, -0.01, std::nan(""), double(INFINITY)}) {
        // The flag stays set once raised, so it is cleared before each call. Otherwise the first
        // error would make all later checks pass.
        g_ErrorWhileSuppressed = false;
        call("gamepad_set_button_threshold", {real(4), real(bad)});
        EXPECT_TRUE(g_ErrorWhileSuppressed) << bad;
        g_ErrorWhileSuppressed = false;
        call("gamepad_set_axis_deadzone", {real(4), real(bad)});
        EXPECT_TRUE(g_ErrorWhileSuppressed) << bad;
    }
    g_ErrorWhileSuppressed = false;
    // The pad is looked up before the value is judged, so even the bad 7 passes quietly here.
    call("gamepad_set_button_threshold", {real(99), real(7)}); // no pad: nothing, no error
    EXPECT_FALSE(g_ErrorWhileSuppressed);
    g_ErrorsSuppressed = suppressed;
    // The refused values left the defaults in place: a threshold of 0.5 and no dead zone.
    EXPECT_FLOAT_EQ(Gamepad_Get(4)->buttonThreshold, 0.5f);
    EXPECT_FLOAT_EQ(Gamepad_Get(4)->axisDeadzone, 0.0f);
    EXPECT_EQ(call("gamepad_button_count", {real(4)}).real, 3.0);

    // 1e300 and NaN have no 32-bit value, so they have to be turned away when the argument is
    // converted, before anything is indexed. Index 12 is the first one past the slot table.
    for (double pad : {-1.0, 12.0, 1e300, -1e300, std::nan("")})
        for (double code : {-1.0, 0.0, 4096.0 + 39, 8191.0, 32767.0, 65535.0, 1e12, -1e12}) {
            EXPECT_EQ(call("gamepad_button_check", {real(pad), real(code)}).real, 0.0);
            EXPECT_EQ(call("gamepad_axis_value", {real(pad), real(code)}).real, 0.0);
        }
    // Now the pad exists and only the codes are bad, so the bounds have to hold inside its button
    // and axis arrays.
    for (double code : {-1.0, 4096.0 + 39, 12288.0 + 300, 32768.0 + 4096, 1e12}) {
        EXPECT_EQ(call("gamepad_button_value", {real(4), real(code)}).real, 0.0) << code;
        EXPECT_EQ(call("gamepad_axis_value", {real(4), real(code)}).real, 0.0) << code;
    }
    for (double hat : {-1.0, 1.0, 1e9}) EXPECT_EQ(call("gamepad_hat_value", {real(4), real(hat)}).real, 0.0);

    // The strength is limited to 0..1, with NaN taken as 0 and 7 as 1. Slot 0 stores both although
    // no pad is attached there.
    call("gamepad_set_vibration", {real(0), real(std::nan("")), real(7)});
    EXPECT_FLOAT_EQ(Gamepad_Get(0)->vibrationLeft, 0.0f);
    EXPECT_FLOAT_EQ(Gamepad_Get(0)->vibrationRight, 1.0f);

    // Test mappings replace one another and go with the pad (ASan sees a leak).
    for (const char* text : {"g,Test,a:b99999,leftx:a-4", "nonsense", "g,Second,b:b0,", ",,"}) {
        RValue s{};
        RValue_SetString(&s, text);
        call("gamepad_test_mapping", {real(4), s});
        RValue_Free(&s);
    }
    RValue m = call("gamepad_get_mapping", {real(4)});
    EXPECT_STREQ(RValue_StringText(&m), ",,platform:Windows,");
    RValue_Free(&m);
    Gamepad_PollAll();
    // An empty mapping is still a mapping: the 28 standard buttons are there, followed by the
    // three raw ones, as none of them is named.
    EXPECT_EQ(Gamepad_Get(4)->buttonCount, 28 + 3);
    call("gamepad_remove_mapping", {real(4)});
    // The second call finds no mapping left and must not free the old one again.
    call("gamepad_remove_mapping", {real(4)});
    Gamepad_PollAll();
    // The raw layout returns with the poll after the removal, so the count drops back to the
    // device's own three buttons.
    EXPECT_EQ(Gamepad_Get(4)->buttonCount, 3);
    RValue s{};
    RValue_SetString(&s, "g,Kept,a:b1");
    // Slot 5 has no device, and its mapping is left in place on purpose, so that the shutdown in
    // TearDown has to free it.
    call("gamepad_test_mapping", {real(5), s});
    RValue_Free(&s);
    Function_FreeAll();
}
