// The window-event translator on synthetic SDL events: what each event asks
// of the intake, in order, without SDL running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <SDL_events.h>

#include "io/SdlInput.h"

namespace {

// Feeds hand-built SDL events to the translator and compares the sink calls it makes with expected
// ones. Small builders fill in only the event fields a case needs; Recorder stands in for the real
// sink and turns each call into a short string, so a whole sequence can be compared as a vector.
// The first test covers keys, text, mouse, touch and window events, the second a text buffer with
// no terminator. The last calls the virtual-key lookup directly, without an event or a sink.
class Recorder final : public IntakeSink {
public:
    // Kept in call order, since the tests compare the whole vector: a missing, extra or swapped
    // call fails the case. A "char" logged before its "down" would not match.
    std::vector<std::string> calls;
    void Add(const std::string& s) { calls.push_back(s); }
    // The " r" suffix appears on auto-repeats only, so a first press and a repeat of the same key
    // give different strings: "down 90" against "down 90 r".
    void KeyDown(int32_t vk, bool repeat) override { Add("down " + std::to_string(vk) + (repeat ? " r" : "")); }
    void KeyUp(int32_t vk) override { Add("up " + std::to_string(vk)); }
    void Char(int32_t unit) override { Add("char " + std::to_string(unit)); }
    void MouseMove(int32_t x, int32_t y) override { Add("move " + std::to_string(x) + "," + std::to_string(y)); }
    // Button first, then the position as "x,y". The exact spacing matters because the expected
    // strings in the tables are compared character by character, for example "mdown 1 3,4".
    void MouseDown(int32_t b, int32_t x, int32_t y) override
    {
        Add("mdown " + std::to_string(b) + " " + std::to_string(x) + "," + std::to_string(y));
    }
    // The position of a release is left out of the string, so no case checks it. The same holds
    // for TouchUp.
    void MouseUp(int32_t b, int32_t, int32_t) override { Add("mup " + std::to_string(b)); }
    // The sign is kept, which is how the cases tell scrolling up from scrolling down: 240 against
    // -120.
    void Wheel(int32_t delta) override { Add("wheel " + std::to_string(delta)); }
    void TouchDown(int32_t id, int32_t x, int32_t y) override
    {
        Add("tdown " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y));
    }
    void TouchMove(int32_t id, int32_t x, int32_t y) override
    {
        Add("tmove " + std::to_string(id) + " " + std::to_string(x) + "," + std::to_string(y));
    }
    void TouchUp(int32_t id, int32_t, int32_t) override { Add("tup " + std::to_string(id)); }
    // One override yields two words, so a gained focus mistaken for a lost one shows up as "focus"
    // against "blur".
    void Focus(bool gained) override { Add(gained ? "focus" : "blur"); }
    void Resized(int32_t w, int32_t h) override { Add("size " + std::to_string(w) + "x" + std::to_string(h)); }
    void Close() override { Add("close"); }
    void AltEnter() override { Add("alt+enter"); }
};

// Fills in the symbol but no scancode, so cases built here find their key by symbol; lookup by
// place is left to the KeyTable rows. Modifiers travel inside the event itself, so an Alt+Return
// case needs no separate Alt press before it.
SDL_Event Key(bool down, SDL_Keycode sym, Uint16 mod = KMOD_NONE, bool repeat = false)
{
    SDL_Event e {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat ? 1 : 0;
    return e;
}

// Takes UTF-8, as SDL delivers it, while the sink receives UTF-16 units. The bytes C3 A9 become
// the single unit 233, and the four bytes of U+1F600 become the surrogate pair 55357, 56832.
SDL_Event Text(const char* utf8)
{
    SDL_Event e {};
    e.type = SDL_TEXTINPUT;
    // The size limit cuts long text to fit the event's fixed array and always leaves a terminator.
    // The unterminated case therefore can't be built with this helper and fills the array itself.
    snprintf(e.text.text, sizeof e.text.text, "%s", utf8);
    return e;
}

// Takes SDL's button numbers, where middle is 2 and right is 3. The sink is expected to see those
// two swapped: right arrives as 2 and middle as 3, while left stays 1 and X2 stays 5.
SDL_Event Button(bool down, Uint8 button, Sint32 x, Sint32 y, Uint32 which = 0)
{
    SDL_Event e {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button;
    e.button.x = x, e.button.y = y;
    // SDL marks mouse events it makes up from touches with SDL_TOUCH_MOUSEID. Cases passing that
    // id expect no call at all; otherwise one touch would reach the sink both as a finger and as a
    // mouse button.
    e.button.which = which;
    return e;
}

// The vertical step comes first and the horizontal one last, because only vertical steps are
// expected to reach the sink. Each counts 120, so 2 gives 240, and a flipped direction negates it:
// 1 gives -120.
SDL_Event Wheel(Sint32 y, Uint32 direction = SDL_MOUSEWHEEL_NORMAL, Sint32 x = 0)
{
    SDL_Event e {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y, e.wheel.x = x;
    e.wheel.direction = direction;
    return e;
}

// Positions are fractions of the window, not pixels, so the result depends on the client size in
// the context. With 640 by 480, 0.5 and 0.25 become 320,120. Ids are expected one higher than
// SDL's, so finger 0 arrives as 1 and finger 7 as 8.
SDL_Event Finger(Uint32 type, SDL_FingerID id, float x, float y)
{
    SDL_Event e {};
    e.type = type;
    e.tfinger.fingerId = id;
    e.tfinger.x = x, e.tfinger.y = y;
    return e;
}

// The meaning of the two data values depends on the window event. Among the cases only the size
// change passes them, as width and height; focus and close leave them at zero.
SDL_Event Window(Uint8 event, Sint32 a = 0, Sint32 b = 0)
{
    SDL_Event e {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = event;
    e.window.data1 = a, e.window.data2 = b;
    return e;
}

// Mouse positions are already in pixels, unlike finger positions. A point outside the window is
// expected unchanged, as in -5,700 with a client area 480 high.
SDL_Event Motion(Sint32 x, Sint32 y, Uint32 which = 0)
{
    SDL_Event e {};
    e.type = SDL_MOUSEMOTION;
    e.motion.x = x, e.motion.y = y;
    e.motion.which = which;
    return e;
}

} // namespace

TEST(Translator, EventsBecomeIntakeCalls)
{
    using Calls = std::vector<std::string>;
    // One event and the full list of calls it must cause, in order. An empty list is a real
    // expectation: the event must reach the sink with nothing.
    struct Case {
        const char* what;
        SDL_Event event;
        // Key presses that also type something list the key first and the character second.
        // Control characters follow the ASCII rule of keeping the low five bits: C is 67, and 67 &
        // 31 is 3.
        Calls expected;
    } cases[] = {
        {"right Ctrl: generic then side", Key(true, SDLK_RCTRL), {"down 17", "down 163"}},
        {"left Ctrl released", Key(false, SDLK_LCTRL), {"up 17", "up 162"}},
        {"right Alt", Key(true, SDLK_RALT), {"down 18", "down 165"}},
        {"left Alt up", Key(false, SDLK_LALT), {"up 18", "up 164"}},
        // Shift is only the generic code; the latch finds the sides.
        {"left Shift", Key(true, SDLK_LSHIFT), {"down 16"}},
        {"letter", Key(true, SDLK_a), {"down 65"}},
        {"repeat", Key(true, SDLK_z, KMOD_NONE, true), {"down 90 r"}},
        {"digit", Key(false, SDLK_7), {"up 55"}},
        {"F12", Key(true, SDLK_F12), {"down 123"}},
        {"arrow", Key(true, SDLK_LEFT), {"down 37"}},
        {"keypad 5 with Num Lock", Key(true, SDLK_KP_5, KMOD_NUM), {"down 101"}},
        {"keypad 5 without Num Lock is Clear", Key(true, SDLK_KP_5), {"down 12"}},
        {"key with no virtual key", Key(true, SDLK_BRIGHTNESSUP), {}},
        // Control characters have no text event of their own.
        {"backspace", Key(true, SDLK_BACKSPACE), {"down 8", "char 8"}},
        {"tab", Key(true, SDLK_TAB), {"down 9", "char 9"}},
        {"return", Key(true, SDLK_RETURN), {"down 13", "char 13"}},
        {"escape", Key(true, SDLK_ESCAPE), {"down 27", "char 27"}},
        {"Ctrl+C", Key(true, SDLK_c, KMOD_LCTRL), {"down 67", "char 3"}},
        {"Ctrl+Alt+C is no control character", Key(true, SDLK_c, KMOD_LCTRL | KMOD_LALT), {"down 67"}},
        {"Ctrl+Return is line feed", Key(true, SDLK_RETURN, KMOD_RCTRL), {"down 13", "char 10"}},
        {"Ctrl+Backspace is delete", Key(true, SDLK_BACKSPACE, KMOD_LCTRL), {"down 8", "char 127"}},
        {"Ctrl+[ is escape", Key(true, SDLK_LEFTBRACKET, KMOD_LCTRL), {"down 219", "char 27"}},
        {"Ctrl+] ", Key(true, SDLK_RIGHTBRACKET, KMOD_LCTRL), {"down 221", "char 29"}},
        {"Ctrl+digit sends nothing typed", Key(true, SDLK_2, KMOD_LCTRL), {"down 50"}},
        // Alt turns characters into menu keys: nothing typed.
        {"Alt+Return switches full screen", Key(true, SDLK_RETURN, KMOD_LALT), {"down 13", "alt+enter"}},
        {"Alt+keypad Enter", Key(true, SDLK_KP_ENTER, KMOD_RALT), {"down 13", "alt+enter"}},
        {"Alt+Escape", Key(true, SDLK_ESCAPE, KMOD_LALT), {"down 27"}},
        {"Ctrl+Alt+Return is no switch", Key(true, SDLK_RETURN, KMOD_LALT | KMOD_LCTRL), {"down 13", "char 13"}},
        {"Alt+Return released", Key(false, SDLK_RETURN, KMOD_LALT), {"up 13"}},
        {"backspace up sends nothing typed", Key(false, SDLK_BACKSPACE), {"up 8"}},
        {"text", Text("h\xC3\xA9"), {"char 104", "char 233"}},
        {"astral text: two units", Text("\xF0\x9F\x98\x80"), {"char 55357", "char 56832"}},
        {"left button", Button(true, SDL_BUTTON_LEFT, 3, 4), {"mdown 1 3,4"}},
        {"right button is 2", Button(true, SDL_BUTTON_RIGHT, 0, 0), {"mdown 2 0,0"}},
        {"middle button is 3", Button(false, SDL_BUTTON_MIDDLE, 0, 0), {"mup 3"}},
        {"extra buttons", Button(true, SDL_BUTTON_X2, 1, 1), {"mdown 5 1,1"}},
        {"touch's mouse twin dropped", Button(true, SDL_BUTTON_LEFT, 1, 1, SDL_TOUCH_MOUSEID), {}},
        {"motion", Motion(-5, 700), {"move -5,700"}},
        {"touch motion twin dropped", Motion(1, 1, SDL_TOUCH_MOUSEID), {}},
        {"wheel two steps", Wheel(2), {"wheel 240"}},
        {"wheel down", Wheel(-1), {"wheel -120"}},
        {"flipped wheel", Wheel(1, SDL_MOUSEWHEEL_FLIPPED), {"wheel -120"}},
        {"horizontal wheel is no wheel", Wheel(0, SDL_MOUSEWHEEL_NORMAL, 3), {}},
        {"finger down", Finger(SDL_FINGERDOWN, 0, 0.5f, 0.25f), {"tdown 1 320,120"}},
        {"finger moves", Finger(SDL_FINGERMOTION, 7, 1.0f, 0.0f), {"tmove 8 640,0"}},
        {"finger up", Finger(SDL_FINGERUP, 7, 0.1f, 0.1f), {"tup 8"}},
        {"focus", Window(SDL_WINDOWEVENT_FOCUS_GAINED), {"focus"}},
        {"blur", Window(SDL_WINDOWEVENT_FOCUS_LOST), {"blur"}},
        {"size", Window(SDL_WINDOWEVENT_SIZE_CHANGED, 800, 600), {"size 800x600"}},
        {"close", Window(SDL_WINDOWEVENT_CLOSE), {"close"}},
    };
    // Shared by every case, so no row can depend on a different window size. Only the finger rows
    // have expected values that change with it.
    SdlTranslateContext ctx;
    ctx.clientWidth = 640;
    ctx.clientHeight = 480;
    for (const Case& c : cases) {
        // A new recorder for each case keeps calls from one row out of the next row's comparison.
        Recorder r;
        IO_TranslateSdlEvent(c.event, ctx, r);
        // A failed row is reported with its label and the loop goes on, so one run shows every
        // broken case.
        EXPECT_EQ(r.calls, c.expected) << c.what;
    }
}

// A text event whose buffer lacks its terminator is read no further than
// the buffer.
TEST(Translator, UnterminatedTextStaysInItsBuffer)
{
    SDL_Event e {};
    e.type = SDL_TEXTINPUT;
    // Overwrites every byte, the last included, so no zero is left to end the string.
    memset(e.text.text, 'x', sizeof e.text.text);
    Recorder r;
    IO_TranslateSdlEvent(e, {}, r);
    // Each 'x' is one ASCII byte and so one unit, which makes the expected number of calls equal
    // to the array size. A larger count would mean reading past the array, a smaller one that text
    // was dropped.
    EXPECT_EQ(r.calls.size(), sizeof e.text.text);
}

// Every key the keyboard can name reaches its virtual-key number: by symbol,
// by place for the symbols of other layouts, and the keypad by Num Lock.
TEST(Translator, KeyTable)
{
    // Symbol, place and modifiers are given together because any of them can decide the result.
    // The same keypad 0 is 96 with KMOD_NUM and 45 without it.
    struct Row {
        SDL_Keycode sym;
        // Decides the result when the symbol isn't one the lookup knows: '&' on the place of the 1
        // key must give 49, the code of that digit.
        SDL_Scancode scancode;
        Uint16 mod;
        // Zero means that no virtual key exists for the row, as for the brightness key and for an
        // unknown symbol at an unknown place.
        int32_t vk;
    } rows[] = {
        {SDLK_a, SDL_SCANCODE_A, 0, 65},
        {SDLK_z, SDL_SCANCODE_Z, 0, 90},
        {SDLK_0, SDL_SCANCODE_0, 0, 48},
        {SDLK_9, SDL_SCANCODE_9, 0, 57},
        {SDLK_F1, SDL_SCANCODE_F1, 0, 112},
        {SDLK_F13, SDL_SCANCODE_F13, 0, 124},
        {SDLK_F24, SDL_SCANCODE_F24, 0, 135},
        {SDLK_CANCEL, SDL_SCANCODE_CANCEL, 0, 3},
        {SDLK_BACKSPACE, SDL_SCANCODE_BACKSPACE, 0, 8},
        {SDLK_TAB, SDL_SCANCODE_TAB, 0, 9},
        {SDLK_CLEAR, SDL_SCANCODE_CLEAR, 0, 12},
        {SDLK_RETURN, SDL_SCANCODE_RETURN, 0, 13},
        {SDLK_KP_ENTER, SDL_SCANCODE_KP_ENTER, 0, 13},
        {SDLK_RSHIFT, SDL_SCANCODE_RSHIFT, 0, 16},
        {SDLK_PAUSE, SDL_SCANCODE_PAUSE, 0, 19},
        {SDLK_CAPSLOCK, SDL_SCANCODE_CAPSLOCK, 0, 20},
        {SDLK_ESCAPE, SDL_SCANCODE_ESCAPE, 0, 27},
        {SDLK_SPACE, SDL_SCANCODE_SPACE, 0, 32},
        {SDLK_PAGEUP, SDL_SCANCODE_PAGEUP, 0, 33},
        {SDLK_PAGEDOWN, SDL_SCANCODE_PAGEDOWN, 0, 34},
        {SDLK_END, SDL_SCANCODE_END, 0, 35},
        {SDLK_HOME, SDL_SCANCODE_HOME, 0, 36},
        {SDLK_UP, SDL_SCANCODE_UP, 0, 38},
        {SDLK_DOWN, SDL_SCANCODE_DOWN, 0, 40},
        {SDLK_SELECT, SDL_SCANCODE_SELECT, 0, 41},
        {SDLK_EXECUTE, SDL_SCANCODE_EXECUTE, 0, 43},
        {SDLK_PRINTSCREEN, SDL_SCANCODE_PRINTSCREEN, 0, 44},
        {SDLK_INSERT, SDL_SCANCODE_INSERT, 0, 45},
        {SDLK_DELETE, SDL_SCANCODE_DELETE, 0, 46},
        {SDLK_HELP, SDL_SCANCODE_HELP, 0, 47},
        {SDLK_LGUI, SDL_SCANCODE_LGUI, 0, 91},
        {SDLK_RGUI, SDL_SCANCODE_RGUI, 0, 92},
        {SDLK_APPLICATION, SDL_SCANCODE_APPLICATION, 0, 93},
        {SDLK_SLEEP, SDL_SCANCODE_SLEEP, 0, 95},
        {SDLK_KP_0, SDL_SCANCODE_KP_0, KMOD_NUM, 96},
        {SDLK_KP_9, SDL_SCANCODE_KP_9, KMOD_NUM, 105},
        {SDLK_KP_MULTIPLY, SDL_SCANCODE_KP_MULTIPLY, 0, 106},
        {SDLK_KP_PLUS, SDL_SCANCODE_KP_PLUS, 0, 107},
        {SDLK_SEPARATOR, SDL_SCANCODE_SEPARATOR, 0, 108},
        {SDLK_KP_MINUS, SDL_SCANCODE_KP_MINUS, 0, 109},
        {SDLK_KP_PERIOD, SDL_SCANCODE_KP_PERIOD, KMOD_NUM, 110},
        {SDLK_KP_DIVIDE, SDL_SCANCODE_KP_DIVIDE, 0, 111},
        {SDLK_NUMLOCKCLEAR, SDL_SCANCODE_NUMLOCKCLEAR, 0, 144},
        {SDLK_SCROLLLOCK, SDL_SCANCODE_SCROLLLOCK, 0, 145},
        {SDLK_KP_EQUALS, SDL_SCANCODE_KP_EQUALS, KMOD_NUM, 146},
        // Num Lock off: the keypad's navigation keys.
        {SDLK_KP_0, SDL_SCANCODE_KP_0, 0, 45},
        {SDLK_KP_1, SDL_SCANCODE_KP_1, 0, 35},
        {SDLK_KP_2, SDL_SCANCODE_KP_2, 0, 40},
        {SDLK_KP_3, SDL_SCANCODE_KP_3, 0, 34},
        {SDLK_KP_4, SDL_SCANCODE_KP_4, 0, 37},
        {SDLK_KP_6, SDL_SCANCODE_KP_6, 0, 39},
        {SDLK_KP_7, SDL_SCANCODE_KP_7, 0, 36},
        {SDLK_KP_8, SDL_SCANCODE_KP_8, 0, 38},
        {SDLK_KP_9, SDL_SCANCODE_KP_9, 0, 33},
        {SDLK_KP_PERIOD, SDL_SCANCODE_KP_PERIOD, 0, 46},
        // Browser, volume, media and launch keys.
        {SDLK_AC_BACK, SDL_SCANCODE_AC_BACK, 0, 166},
        {SDLK_AC_FORWARD, SDL_SCANCODE_AC_FORWARD, 0, 167},
        {SDLK_AC_REFRESH, SDL_SCANCODE_AC_REFRESH, 0, 168},
        {SDLK_AC_STOP, SDL_SCANCODE_AC_STOP, 0, 169},
        {SDLK_AC_SEARCH, SDL_SCANCODE_AC_SEARCH, 0, 170},
        {SDLK_AC_BOOKMARKS, SDL_SCANCODE_AC_BOOKMARKS, 0, 171},
        {SDLK_AC_HOME, SDL_SCANCODE_AC_HOME, 0, 172},
        {SDLK_AUDIOMUTE, SDL_SCANCODE_AUDIOMUTE, 0, 173},
        {SDLK_MUTE, SDL_SCANCODE_MUTE, 0, 173},
        {SDLK_VOLUMEDOWN, SDL_SCANCODE_VOLUMEDOWN, 0, 174},
        {SDLK_VOLUMEUP, SDL_SCANCODE_VOLUMEUP, 0, 175},
        {SDLK_AUDIONEXT, SDL_SCANCODE_AUDIONEXT, 0, 176},
        {SDLK_AUDIOPREV, SDL_SCANCODE_AUDIOPREV, 0, 177},
        {SDLK_AUDIOSTOP, SDL_SCANCODE_AUDIOSTOP, 0, 178},
        {SDLK_AUDIOPLAY, SDL_SCANCODE_AUDIOPLAY, 0, 179},
        {SDLK_MAIL, SDL_SCANCODE_MAIL, 0, 180},
        {SDLK_MEDIASELECT, SDL_SCANCODE_MEDIASELECT, 0, 181},
        {SDLK_COMPUTER, SDL_SCANCODE_COMPUTER, 0, 182},
        {SDLK_CALCULATOR, SDL_SCANCODE_CALCULATOR, 0, 183},
        // US punctuation by symbol.
        {SDLK_SEMICOLON, SDL_SCANCODE_SEMICOLON, 0, 186},
        {SDLK_EQUALS, SDL_SCANCODE_EQUALS, 0, 187},
        {SDLK_COMMA, SDL_SCANCODE_COMMA, 0, 188},
        {SDLK_MINUS, SDL_SCANCODE_MINUS, 0, 189},
        {SDLK_PERIOD, SDL_SCANCODE_PERIOD, 0, 190},
        {SDLK_SLASH, SDL_SCANCODE_SLASH, 0, 191},
        {SDLK_BACKQUOTE, SDL_SCANCODE_GRAVE, 0, 192},
        {SDLK_LEFTBRACKET, SDL_SCANCODE_LEFTBRACKET, 0, 219},
        {SDLK_BACKSLASH, SDL_SCANCODE_BACKSLASH, 0, 220},
        {SDLK_RIGHTBRACKET, SDL_SCANCODE_RIGHTBRACKET, 0, 221},
        {SDLK_QUOTE, SDL_SCANCODE_APOSTROPHE, 0, 222},
        {SDLK_CRSEL, SDL_SCANCODE_CRSEL, 0, 247},
        {SDLK_EXSEL, SDL_SCANCODE_EXSEL, 0, 248},
        // Symbols of other layouts, named by place.
        {0xFC /* u umlaut */, SDL_SCANCODE_LEFTBRACKET, 0, 219},
        {0xF6 /* o umlaut */, SDL_SCANCODE_SEMICOLON, 0, 186},
        {'<', SDL_SCANCODE_NONUSBACKSLASH, 0, 226},
        {'#', SDL_SCANCODE_NONUSHASH, 0, 220},
        {'&', SDL_SCANCODE_1, 0, 49},  // the digit row of a French board
        {0xE0 /* a grave */, SDL_SCANCODE_0, 0, 48},
        {SDLK_UNKNOWN, SDL_SCANCODE_LANG1, 0, 21},
        {SDLK_UNKNOWN, SDL_SCANCODE_LANG2, 0, 25},
        {SDLK_UNKNOWN, SDL_SCANCODE_INTERNATIONAL4, 0, 28},
        {SDLK_UNKNOWN, SDL_SCANCODE_INTERNATIONAL5, 0, 29},
        // Nothing the virtual keys name.
        {SDLK_BRIGHTNESSUP, SDL_SCANCODE_BRIGHTNESSUP, 0, 0},
        {SDLK_UNKNOWN, SDL_SCANCODE_UNKNOWN, 0, 0},
    };
    // Rows are independent calls, so their order is free and new ones can be added anywhere. On a
    // failure the symbol is printed in hex and the scancode in decimal, enough to find the row.
    for (const Row& r : rows)
        EXPECT_EQ(IO_VirtualKeyFromSdl(r.sym, r.scancode, r.mod), r.vk)
            << "key 0x" << std::hex << r.sym << " scancode " << std::dec << r.scancode;
}
