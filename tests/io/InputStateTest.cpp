// The input frame state: intake into the raw half, the latch into the frame
// half, and the -record / -playback file.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "io/InputState.h"
#include "tests/TempFolder.h"

namespace {

bool s_leftShiftDown = false;
bool SystemKeyDown(int32_t vk) { return vk == 160 && s_leftShiftDown; }

class InputStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (PointerRecord& p : g_PointerTable) p = PointerRecord {};
        g_InputRaw = InputRaw {};
        g_InputState = InputState {};
        g_InputControl = InputControl {};
        g_InputPlatform = InputPlatform {};
        g_InputPlatform.systemKeyDown = SystemKeyDown;
        s_leftShiftDown = false;
        IO_Init(false, false, nullptr);
        IO_Update(); // the start-up latch, which drops earlier input
    }
    void TearDown() override { IO_Shutdown(); }
    const InputState& f = g_InputState;
};

std::string KeyboardString() { return Input_GetKeyboardString(); }

} // namespace

TEST_F(InputStateTest, KeysPressedHeldReleasedAcrossFrames)
{
    // Down and up between two frames: pressed and released, not held.
    IO_KeyDown(65, false);
    IO_KeyUp(65);
    IO_Update();
    EXPECT_EQ(f.keyPressed[65], 1);
    EXPECT_EQ(f.keyReleased[65], 1);
    EXPECT_EQ(f.keyHeld[65], 0);
    IO_Update();
    EXPECT_EQ(f.keyPressed[65] | f.keyReleased[65], 0);

    // Auto-repeat raises pressed once; the current and last key follow.
    IO_KeyDown(66, false);
    IO_Update();
    EXPECT_EQ(f.keyPressed[66], 1);
    IO_KeyDown(66, true);
    IO_KeyDown(66, false); // a repeat without the flag
    IO_Update();
    EXPECT_EQ(f.keyPressed[66], 0);
    EXPECT_EQ(f.keyHeld[66], 1);
    EXPECT_EQ(f.key, 66);
    EXPECT_EQ(f.lastKey, 66);

    // Keys outside 0-255 are ignored.
    IO_KeyDown(256, false);
    IO_KeyDown(-1, false);
    EXPECT_EQ(g_InputRaw.lastKey, 66);
}

TEST_F(InputStateTest, CurrentKeyHistory)
{
    IO_KeyDown(65, false); // A held
    IO_KeyDown(66, false); // B pressed
    IO_KeyUp(66);
    IO_Update();
    EXPECT_EQ(f.key, 65);
    EXPECT_EQ(f.lastKey, 66);
    IO_KeyUp(65);
    IO_Update();
    EXPECT_EQ(f.key, 0);
    EXPECT_EQ(f.lastKey, 66);
    // B twice (a repeat) then up: no history left to go back to.
    IO_KeyDown(66, false);
    IO_KeyDown(66, true);
    IO_KeyUp(66);
    IO_Update();
    EXPECT_EQ(f.key, 0);
}

TEST_F(InputStateTest, KeyboardMapRedirectsAndSilences)
{
    g_InputRaw.keyMap[65] = 66;
    g_InputRaw.keyMap[67] = 300;
    IO_KeyDown(65, false);
    IO_KeyDown(67, false);
    IO_Update();
    EXPECT_EQ(f.keyHeld[66], 1);
    EXPECT_EQ(f.keyHeld[65], 0);
    EXPECT_EQ(f.keyHeld[67], 0);
    EXPECT_EQ(f.lastKey, 66);
}

TEST_F(InputStateTest, KeyboardStringCutBackspaceAndControlCharacters)
{
    IO_Char(8); // backspace on an empty string
    for (int32_t c : {9, 13, 27}) IO_Char(c);
    IO_Update();
    EXPECT_EQ(KeyboardString(), "");
    EXPECT_EQ(f.lastChar, 27);

    for (int32_t i = 0; i < 1023; ++i) IO_Char('a' + i % 26);
    IO_Char('Z');
    IO_Update();
    // The 1023rd character ('a' + 1022 % 26 = 'i') and the new one.
    EXPECT_EQ(KeyboardString(), "iZ");
    IO_Char(8);
    IO_Update();
    EXPECT_EQ(KeyboardString(), "i");

    // A surrogate pair reads as one character; a lone surrogate as U+FFFD.
    IO_Char(0xD83D);
    IO_Char(0xDE00);
    IO_Char(0xDC00);
    IO_Update();
    EXPECT_EQ(KeyboardString(), "i\xF0\x9F\x98\x80\xEF\xBF\xBD");

    Input_SetKeyboardString("h\xC3\xA9llo");
    EXPECT_EQ(KeyboardString(), "h\xC3\xA9llo");
    IO_Char('!');
    IO_Update();
    EXPECT_EQ(KeyboardString(), "h\xC3\xA9llo!");
    IO_ClearState();
    EXPECT_EQ(KeyboardString(), "");
    EXPECT_EQ(f.lastChar, 0);
}

TEST_F(InputStateTest, MouseButtonsWheelAndQueries)
{
    // Press and release between frames: a release without a press.
    IO_MouseDown(2, 0, 0);
    IO_MouseUp(2, 0, 0);
    IO_Update();
    EXPECT_EQ(IO_MouseButtonReleased(2, 0), 1);
    EXPECT_EQ(IO_MouseButtonPressed(2, 0), 0);

    // mouse_button is 0 after any release, even with another button held.
    IO_MouseDown(1, 5, 6);
    IO_MouseDown(3, 5, 6);
    IO_MouseUp(3, 5, 6);
    IO_Update();
    EXPECT_EQ(f.mouseButton[0], 0);
    EXPECT_EQ(f.mouseLastButton[0], 3);
    EXPECT_EQ(IO_MouseButtonDown(1, 0), 1);
    EXPECT_EQ(IO_MouseButtonPressed(1, 0), 1);
    EXPECT_EQ(IO_MouseButtonDown(-1, 0), 1);
    EXPECT_EQ(IO_MouseButtonDown(0, 0), 0);
    EXPECT_EQ(IO_MouseButtonDown(1, 10), 0);
    EXPECT_EQ(IO_MouseButtonDown(0, 10), 1);
    EXPECT_EQ(IO_MouseButtonDown(6, 0), 0);

    // Two wheel messages: one flag, the last amount.
    IO_Wheel(240);
    IO_Update();
    EXPECT_EQ(f.wheelUp[0], 1);
    EXPECT_FLOAT_EQ(f.wheelAmount, 2.0f);
    IO_Wheel(120);
    IO_Wheel(360);
    IO_Update();
    EXPECT_EQ(f.wheelUp[0], 1);
    EXPECT_FLOAT_EQ(f.wheelAmount, 3.0f);
    IO_Update();
    EXPECT_EQ(f.wheelUp[0], 0);
    EXPECT_FLOAT_EQ(f.wheelAmount, 0.0f);
}

TEST_F(InputStateTest, ClearedButtonReportsNoReleaseEdge)
{
    IO_MouseDown(1, 0, 0);
    IO_Update();
    ASSERT_EQ(IO_MouseButtonDown(1, 0), 1);
    IO_ClearMouseButton(1);
    IO_Update();
    EXPECT_EQ(IO_MouseButtonDown(1, 0), 0);
    EXPECT_EQ(IO_MouseButtonReleased(1, 0), 0);
}

TEST_F(InputStateTest, TouchOnRecordZeroMovesTheMouseToDeviceOne)
{
    IO_TouchDown(42, 10, 20);
    IO_Update();
    EXPECT_EQ(IO_MouseButtonPressed(1, 0), 1); // the touch's contact
    EXPECT_EQ(g_InputRaw.deviceX[0], 10);
    IO_MouseDown(1, 30, 40);
    IO_Update();
    EXPECT_EQ(IO_MouseButtonPressed(1, 1), 1);
    EXPECT_EQ(g_PointerTable[1].pointerId, 0);
    IO_MouseUp(1, 30, 40);
    IO_Update();
    EXPECT_EQ(IO_MouseButtonReleased(1, 1), 1);
    IO_TouchUp(42, 11, 21);
    IO_Update();
    EXPECT_EQ(IO_MouseButtonReleased(1, 0), 1);
    EXPECT_EQ(g_PointerTable[0].pointerId, -1);
    EXPECT_FALSE(g_PointerTable[0].Active());

    // Focus lost frees contacts that are down or moving.
    IO_TouchDown(7, 1, 1);
    IO_FocusLost();
    EXPECT_FALSE(g_PointerTable[0].Active());
    EXPECT_EQ(g_PointerTable[0].pointerId, -1);
}

TEST_F(InputStateTest, ShiftSidesFromTheSystemState)
{
    s_leftShiftDown = true;
    IO_KeyDown(16, false);
    IO_Update();
    EXPECT_EQ(f.keyHeld[160] & f.keyPressed[160] & f.keyHeld[16] & f.keyPressed[16], 1);
    EXPECT_EQ(f.keyHeld[161], 0);
    IO_Update();
    EXPECT_EQ(f.keyPressed[160] | f.keyPressed[16], 0);
    EXPECT_EQ(f.keyHeld[160], 1);
    // A focus change clears the keys while Shift is still down: no release.
    IO_ActivationChanged();
    IO_Update();
    EXPECT_EQ(f.keyReleased[160] | f.keyReleased[16], 0);
    EXPECT_EQ(f.keyHeld[160], 0);
}

TEST_F(InputStateTest, InputBeforeTheFirstFrameIsDropped)
{
    IO_Init(false, false, nullptr);
    IO_KeyDown(65, false);
    IO_Char('x');
    IO_Update();
    EXPECT_EQ(f.keyHeld[65], 0);
    EXPECT_EQ(KeyboardString(), "");
}

TEST_F(InputStateTest, SynthesisedKeysAreReleasedAtGameEnd)
{
    g_InputControl.synthesised[70] = true;
    IO_KeyDown(70, false);
    IO_Shutdown();
    EXPECT_EQ(g_InputRaw.keyHeld[70], 0);
    EXPECT_EQ(g_InputRaw.keyReleased[70], 1);
}

// Recording writes one 5146-byte record per frame, in field order; playing
// it back gives every recorded field frame by frame.
TEST_F(InputStateTest, RecordThenPlayBack)
{
    TempFolder dir;
    const std::string path = dir.Path() + "play.qvin";
    IO_Init(true, false, path.c_str());
    IO_Update();
    uint8_t recorded[3][IO_RECORD_BYTES];
    IO_KeyDown(65, false);
    IO_Char('q');
    IO_MouseMove(12, 34);
    IO_MouseDown(1, 12, 34);
    IO_Update();
    IO_WriteRecord(f, recorded[0]);
    IO_KeyUp(65);
    IO_Wheel(-120);
    IO_MouseUp(1, 12, 34);
    IO_Update();
    IO_WriteRecord(f, recorded[1]);
    IO_Shutdown();
    EXPECT_EQ(std::filesystem::file_size(path), 3u * IO_RECORD_BYTES);

    // Field offsets: last char at 0, the string at 4, the mouse at the end.
    int32_t v;
    memcpy(&v, recorded[0], 4);
    EXPECT_EQ(v, 'q');
    memcpy(&v, recorded[0] + 4, 4);
    EXPECT_EQ(v, 'q');
    memcpy(&v, recorded[0] + IO_RECORD_BYTES - 8, 4);
    EXPECT_EQ(v, 12);
    EXPECT_EQ(recorded[0][4112 + 65], 1); // held keys after char, string, last key, current key
    EXPECT_EQ(recorded[1][4112 + 256 + 65], 1); // released keys

    // -playback wins over -record and ignores live input.
    g_InputState = InputState {};
    IO_Init(true, true, path.c_str());
    EXPECT_FALSE(g_InputControl.recording);
    IO_Update(); // the first, empty frame
    IO_KeyDown(90, false);
    for (int frame = 0; frame < 2; ++frame) {
        IO_Update();
        uint8_t now[IO_RECORD_BYTES];
        IO_WriteRecord(f, now);
        EXPECT_EQ(memcmp(now, recorded[frame], IO_RECORD_BYTES), 0) << "frame " << frame;
    }
    EXPECT_EQ(f.keyHeld[90], 0);
    // At the end of the file the frame half keeps its last held state.
    IO_Update();
    EXPECT_EQ(f.mouseX, 12);
    EXPECT_EQ(f.keyReleased[65], 0);
}

// A file cut inside a record: the whole records play, then playback stops
// without reading past the file.
TEST_F(InputStateTest, PlaybackStopsAtTheLastWholeRecord)
{
    TempFolder dir;
    const std::string path = dir.Path() + "cut.qvin";
    InputState frame;
    frame.lastKey = 77;
    frame.keyboardString[0] = 'k';
    frame.keyboardString[IO_STRING_ENTRIES - 1] = 'x'; // no terminator in the file
    uint8_t bytes[IO_RECORD_BYTES];
    IO_WriteRecord(frame, bytes);
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes), IO_RECORD_BYTES);
        out.write(reinterpret_cast<const char*>(bytes), 100);
    }
    IO_Init(false, true, path.c_str());
    IO_Update();
    EXPECT_EQ(f.lastKey, 77);
    EXPECT_EQ(f.keyboardString[IO_STRING_ENTRIES - 1], 0);
    IO_Update();
    EXPECT_EQ(g_InputControl.recordFile, nullptr);
    g_InputState.lastKey = 5;
    IO_Update();
    EXPECT_EQ(f.lastKey, 5);
}

// Any 5146 bytes are a record: read and written back they give the same
// bytes, but for the string's terminator, which reading forces; the string
// of such a record reads as text.
TEST_F(InputStateTest, AnyRecordReadsBackToItsOwnBytes)
{
    uint8_t bytes[IO_RECORD_BYTES];
    uint32_t seed = 12345;
    for (uint8_t& b : bytes) {
        seed = seed * 1103515245u + 12345u;
        b = uint8_t(seed >> 16) | 0x80; // no zero entries: the string fills all 1025
    }
    g_InputState = InputState {};
    IO_ReadRecord(bytes, g_InputState);
    uint8_t back[IO_RECORD_BYTES];
    IO_WriteRecord(g_InputState, back);
    const size_t terminator = 4 + 4 * (IO_STRING_ENTRIES - 1);
    for (size_t i = 0; i < IO_RECORD_BYTES; ++i) {
        if (i >= terminator && i < terminator + 4) EXPECT_EQ(back[i], 0) << "byte " << i;
        else EXPECT_EQ(back[i], bytes[i]) << "byte " << i;
    }
    // 1024 entries, each an invalid code point: one replacement character each.
    EXPECT_EQ(KeyboardString().size(), size_t(IO_STRING_ENTRIES - 1) * 3);
}
