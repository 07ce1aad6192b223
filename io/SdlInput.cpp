/*
 * Turns SDL's keyboard, text, mouse, touch and window events into the engine's input calls, with
 * keys as virtual-key numbers. IO_InstallSdlInput sets HandleEvent as the window event hook and
 * fills entries of g_InputPlatform. HandleEvent adds the current client size and passes the event
 * to IO_TranslateSdlEvent, which reports only to the IntakeSink it is given; EngineSink forwards
 * those calls to the input, window and pad code. Key state asked for outside the events goes
 * through DirectKeys, which numbers ordinary keys with the same IO_VirtualKeyFromSdl.
 */
#include "io/SdlInput.h"

#include <SDL.h>
#include <SDL_keyboard.h>
#include <SDL_mouse.h>
#include <SDL_touch.h>

#include "Platform/UTF8.h"
#include "host/window/WindowSystem.h"
#include "io/GameWindow.h"
#include "io/Gamepad.h"
#include "io/InputState.h"

namespace {

constexpr int32_t kControl = 17, kAlt = 18;
constexpr int32_t kLeftControl = 162, kRightControl = 163, kLeftAlt = 164, kRightAlt = 165;

// Touch contacts get ids above 0: 0 is the mouse's pointer id.
int32_t TouchId(SDL_FingerID finger) { return int32_t(uint64_t(finger) & 0x3FFFFFFF) + 1; }

// Turns a touch position given as a fraction of the window into pixels, cutting off towards zero:
// 0.5 of 1280 is 640.
int32_t Scaled(float fraction, int32_t size)
{
    const float v = fraction * float(size);
    // Only NaN differs from itself. It and values outside the 32-bit range are caught first,
    // because converting them to an integer is undefined in C++; 2147483520 is the largest float
    // below 2^31.
    if (!(v == v)) return 0;
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);
}

// The control characters the window system sends no text for.
int32_t ControlCharacter(const SDL_KeyboardEvent& k)
{
    const bool ctrl = (k.keysym.mod & KMOD_CTRL) != 0, alt = (k.keysym.mod & KMOD_ALT) != 0;
    const bool ctrlOnly = ctrl && !alt;
    // With Alt alone the system sends menu characters, not typed ones.
    if (alt && !ctrl) return 0;
    // These keys give a character with or without Ctrl: Enter is 13 and Ctrl+Enter 10, Backspace 8
    // and Ctrl+Backspace 127. With Ctrl and Alt together, which is how AltGr can arrive, the plain
    // value is used.
    switch (k.keysym.sym) {
    case SDLK_BACKSPACE: return ctrlOnly ? 127 : 8;
    case SDLK_TAB: return 9;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return ctrlOnly ? 10 : 13;
    case SDLK_ESCAPE: return 27;
    default: break;
    }
    if (!ctrlOnly) return 0;
    // Ctrl with a letter gives its place in the alphabet: Ctrl+A is 1, Ctrl+C is 3, Ctrl+Z is 26.
    // The brackets and backslash below go on from 27.
    if (k.keysym.sym >= SDLK_a && k.keysym.sym <= SDLK_z) return int32_t(k.keysym.sym - SDLK_a) + 1;
    switch (k.keysym.sym) {
    case SDLK_LEFTBRACKET: return 27;
    case SDLK_BACKSLASH: return 28;
    case SDLK_RIGHTBRACKET: return 29;
    default: return 0;
    }
}

void ReportKey(const SDL_KeyboardEvent& k, IntakeSink& sink, bool down)
{
    const int32_t vk = IO_VirtualKeyFromSdl(k.keysym.sym, k.keysym.scancode, k.keysym.mod);
    // Keys without a virtual-key number are dropped for press and release alike, so the sink gets
    // no unmatched half.
    if (vk == 0) return;
    // Right Ctrl, for example, reports 17 and then 163. Shift reports only 16 here; its side keys
    // are answered through systemKeyDown and DirectKeys.
    int32_t side = 0;
    switch (k.keysym.sym) {
    case SDLK_LCTRL: side = kLeftControl; break;
    case SDLK_RCTRL: side = kRightControl; break;
    case SDLK_LALT: side = kLeftAlt; break;
    case SDLK_RALT: side = kRightAlt; break;
    default: break;
    }
    // Ctrl and Alt report the generic code, then the side's.
    if (down) {
        sink.KeyDown(vk, k.repeat != 0);
        if (side != 0) sink.KeyDown(side, k.repeat != 0);
    } else {
        sink.KeyUp(vk);
        if (side != 0) sink.KeyUp(side);
    }
}

void ReportText(const char* text, IntakeSink& sink)
{
    // SDL's text is at most 32 bytes with a terminator; read no further.
    char buffer[sizeof(SDL_TextInputEvent::text) + 4] = {};
    // At least four zero bytes remain behind the copied text, so a decoder reading ahead in a
    // sequence cut off at the end meets zeros inside the buffer.
    for (size_t i = 0; i < sizeof(SDL_TextInputEvent::text) && text[i] != 0; ++i) buffer[i] = text[i];
    const char* p = buffer;
    while (*p != 0) {
        // The loop ends only because UTF8_GetChar moves p past the character it decodes.
        const uint32_t cp = UTF8_GetChar(p);
        // The sink takes UTF-16 units, so characters above 0xFFFF go out as two. U+1F600 leaves
        // 0xF600 after the subtraction, which gives 0xD83D and then 0xDE00.
        if (cp >= 0x10000 && cp <= 0x10FFFF) {
            sink.Char(int32_t(0xD800 + ((cp - 0x10000) >> 10)));
            sink.Char(int32_t(0xDC00 + ((cp - 0x10000) & 0x3FF)));
        } else if (cp != 0) {
            sink.Char(int32_t(cp));
        }
    }
}

} // namespace

namespace {

// Keypad keys as the system reports them with Num Lock off: the navigation
// keys they are labelled with.
int32_t KeypadWithoutNumLock(int32_t keycode)
{
    // Asked only while Num Lock is off. Keys whose meaning does not depend on it, such as keypad
    // plus, give 0 here and are found by FromKeycode.
    switch (keycode) {
    case SDLK_KP_0: return 45;      // Insert
    case SDLK_KP_1: return 35;      // End
    case SDLK_KP_2: return 40;      // Down
    case SDLK_KP_3: return 34;      // Page Down
    case SDLK_KP_4: return 37;      // Left
    case SDLK_KP_5: return 12;      // Clear
    case SDLK_KP_6: return 39;      // Right
    case SDLK_KP_7: return 36;      // Home
    case SDLK_KP_8: return 38;      // Up
    case SDLK_KP_9: return 33;      // Page Up
    case SDLK_KP_PERIOD: return 46; // Delete
    default: return 0;
    }
}

int32_t FromKeycode(int32_t keycode)
{
    // SDL names letter keys by their lowercase code and virtual keys use the uppercase one: 97 for
    // a becomes 65.
    if (keycode >= SDLK_a && keycode <= SDLK_z) return 65 + (keycode - SDLK_a);
    if (keycode >= SDLK_0 && keycode <= SDLK_9) return 48 + (keycode - SDLK_0);
    if (keycode >= SDLK_F1 && keycode <= SDLK_F12) return 112 + (keycode - SDLK_F1);
    // F13 to F24 need a range of their own because SDL's codes jump after F12, although the
    // virtual-key numbers run on from 123 to 124.
    if (keycode >= SDLK_F13 && keycode <= SDLK_F24) return 124 + (keycode - SDLK_F13);
    // SDL places keypad 0 after keypad 9, while the virtual-key numbers start with 0 at 96, so
    // keypad 0 has its own case below.
    if (keycode >= SDLK_KP_1 && keycode <= SDLK_KP_9) return 97 + (keycode - SDLK_KP_1);
    switch (keycode) {
    case SDLK_CANCEL: return 3;
    case SDLK_BACKSPACE:
    case SDLK_KP_BACKSPACE: return 8;
    case SDLK_TAB:
    case SDLK_KP_TAB: return 9;
    case SDLK_CLEAR:
    case SDLK_KP_CLEAR: return 12;
    case SDLK_RETURN:
    case SDLK_RETURN2:
    case SDLK_KP_ENTER: return 13;
    // Both sides share the generic number; callers that need the side look at the SDL key
    // themselves.
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return 16;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return kControl;
    case SDLK_LALT:
    case SDLK_RALT: return kAlt;
    case SDLK_PAUSE: return 19;
    case SDLK_CAPSLOCK: return 20;
    case SDLK_ESCAPE: return 27;
    case SDLK_SPACE:
    case SDLK_KP_SPACE: return 32;
    case SDLK_PAGEUP:
    case SDLK_PRIOR: return 33;
    case SDLK_PAGEDOWN: return 34;
    case SDLK_END: return 35;
    case SDLK_HOME: return 36;
    case SDLK_LEFT: return 37;
    case SDLK_UP: return 38;
    case SDLK_RIGHT: return 39;
    case SDLK_DOWN: return 40;
    case SDLK_SELECT: return 41;
    case SDLK_EXECUTE: return 43;
    case SDLK_PRINTSCREEN: return 44;
    case SDLK_INSERT: return 45;
    case SDLK_DELETE: return 46;
    case SDLK_HELP: return 47;
    case SDLK_LGUI: return 91;
    case SDLK_RGUI: return 92;
    case SDLK_APPLICATION:
    case SDLK_MENU: return 93;
    case SDLK_SLEEP: return 95;
    case SDLK_KP_0: return 96;
    case SDLK_KP_MULTIPLY: return 106;
    case SDLK_KP_PLUS: return 107;
    case SDLK_SEPARATOR: return 108;
    case SDLK_KP_MINUS: return 109;
    case SDLK_KP_PERIOD:
    case SDLK_KP_DECIMAL: return 110;
    case SDLK_KP_DIVIDE: return 111;
    case SDLK_NUMLOCKCLEAR: return 144;
    case SDLK_SCROLLLOCK: return 145;
    case SDLK_KP_EQUALS: return 146;
    case SDLK_AC_BACK: return 166;
    case SDLK_AC_FORWARD: return 167;
    case SDLK_AC_REFRESH: return 168;
    case SDLK_AC_STOP: return 169;
    case SDLK_AC_SEARCH: return 170;
    case SDLK_AC_BOOKMARKS: return 171;
    case SDLK_AC_HOME: return 172;
    case SDLK_MUTE:
    case SDLK_AUDIOMUTE: return 173;
    case SDLK_VOLUMEDOWN: return 174;
    case SDLK_VOLUMEUP: return 175;
    case SDLK_AUDIONEXT: return 176;
    case SDLK_AUDIOPREV: return 177;
    case SDLK_AUDIOSTOP: return 178;
    case SDLK_AUDIOPLAY: return 179;
    case SDLK_MAIL: return 180;
    case SDLK_MEDIASELECT: return 181;
    case SDLK_COMPUTER: return 182;
    case SDLK_CALCULATOR: return 183;
    // Punctuation is matched by the symbol the layout puts on the key, not by its position.
    // Symbols not listed return 0 and go on to FromScancode.
    case SDLK_SEMICOLON: return 186;
    case SDLK_EQUALS: return 187;
    case SDLK_COMMA: return 188;
    case SDLK_MINUS: return 189;
    case SDLK_PERIOD: return 190;
    case SDLK_SLASH: return 191;
    case SDLK_BACKQUOTE: return 192;
    case SDLK_LEFTBRACKET: return 219;
    case SDLK_BACKSLASH: return 220;
    case SDLK_RIGHTBRACKET: return 221;
    case SDLK_QUOTE: return 222;
    case SDLK_CRSEL: return 247;
    case SDLK_EXSEL: return 248;
    default: return 0;
    }
}

// Keys whose symbol the table above does not know (the punctuation and
// digit keys of other layouts, the keys only some layouts have) are named
// by where they sit, as on a US board.
int32_t FromScancode(int32_t scancode)
{
    // If a layout has é on the 2 key, the symbol is unknown above, and the position gives 49 + 1 =
    // 50, the number of the digit 2.
    if (scancode >= SDL_SCANCODE_1 && scancode <= SDL_SCANCODE_9) return 49 + (scancode - SDL_SCANCODE_1);
    if (scancode >= SDL_SCANCODE_A && scancode <= SDL_SCANCODE_Z) return 65 + (scancode - SDL_SCANCODE_A);
    switch (scancode) {
    // As on the keypad, 0 follows 9 in SDL's order but comes before 1 in the virtual-key numbers.
    case SDL_SCANCODE_0: return 48;
    case SDL_SCANCODE_SEMICOLON: return 186;
    case SDL_SCANCODE_EQUALS: return 187;
    case SDL_SCANCODE_COMMA: return 188;
    case SDL_SCANCODE_MINUS: return 189;
    case SDL_SCANCODE_PERIOD: return 190;
    case SDL_SCANCODE_SLASH: return 191;
    case SDL_SCANCODE_GRAVE: return 192;
    case SDL_SCANCODE_LEFTBRACKET: return 219;
    case SDL_SCANCODE_BACKSLASH:
    case SDL_SCANCODE_NONUSHASH: return 220;
    case SDL_SCANCODE_RIGHTBRACKET: return 221;
    case SDL_SCANCODE_APOSTROPHE: return 222;
    // The extra key that ISO keyboards have beside the left Shift; US boards lack it.
    case SDL_SCANCODE_NONUSBACKSLASH: return 226;
    case SDL_SCANCODE_LANG1: return 21; // Hangul / Kana
    case SDL_SCANCODE_LANG2: return 25; // Hanja / Kanji
    case SDL_SCANCODE_INTERNATIONAL4: return 28; // Convert
    case SDL_SCANCODE_INTERNATIONAL5: return 29; // No convert
    default: return 0;
    }
}

} // namespace

// The order of the three lookups matters. Keypad 7 is 36 (Home) with Num Lock off, but FromKeycode
// would give 103, so the Num Lock table goes first. The symbol then wins over the position, which
// keeps letters right on layouts that move them. A result of 0 means the key has no number.
int32_t IO_VirtualKeyFromSdl(int32_t keycode, int32_t scancode, uint16_t mod)
{
    if ((mod & KMOD_NUM) == 0)
        if (const int32_t vk = KeypadWithoutNumLock(keycode)) return vk;
    if (const int32_t vk = FromKeycode(keycode)) return vk;
    return FromScancode(scancode);
}

// SDL numbers middle 2 and right 3, the other way round from the engine, so its numbers cannot be
// passed on as they are. Other buttons give 0, and the caller drops them.
int32_t IO_ButtonFromSdl(int32_t sdlButton)
{
    switch (sdlButton) {
    case SDL_BUTTON_LEFT: return 1;
    case SDL_BUTTON_RIGHT: return 2;
    case SDL_BUTTON_MIDDLE: return 3;
    case SDL_BUTTON_X1: return 4;
    case SDL_BUTTON_X2: return 5;
    default: return 0;
    }
}

void IO_DirectKeysFromSdl(const uint8_t* state, int32_t count, uint16_t mod, uint8_t down[256])
{
    // Cleared before the null check, so a caller without a keyboard gets "nothing held" and not
    // old contents.
    for (int32_t k = 0; k < 256; ++k) down[k] = 0;
    if (state == nullptr) return;
    // Scancodes at or above this limit are not valid for SDL_GetKeyFromScancode below.
    if (count > SDL_NUM_SCANCODES) count = SDL_NUM_SCANCODES;
    for (int32_t sc = 0; sc < count; ++sc) {
        if (state[sc] == 0) continue;
        int32_t generic = 0, side = 0;
        // Modifiers are taken by scancode so that both the generic and the side number are set:
        // right Shift marks 16 and 161. Other keys go through the current layout's symbol and the
        // same lookup the key events use, so both ways of asking agree.
        switch (sc) {
        case SDL_SCANCODE_LSHIFT: generic = 16, side = 160; break;
        case SDL_SCANCODE_RSHIFT: generic = 16, side = 161; break;
        case SDL_SCANCODE_LCTRL: generic = kControl, side = kLeftControl; break;
        case SDL_SCANCODE_RCTRL: generic = kControl, side = kRightControl; break;
        case SDL_SCANCODE_LALT: generic = kAlt, side = kLeftAlt; break;
        case SDL_SCANCODE_RALT: generic = kAlt, side = kRightAlt; break;
        default: generic = IO_VirtualKeyFromSdl(SDL_GetKeyFromScancode(SDL_Scancode(sc)), sc, mod); break;
        }
        // An unmapped key comes back as 0 and must not mark entry 0; the upper bound keeps the
        // write inside the array.
        if (generic > 0 && generic < 256) down[generic] = 1;
        if (side != 0) down[side] = 1;
    }
}

void IO_TranslateSdlEvent(const SDL_Event& e, const SdlTranslateContext& ctx, IntakeSink& sink)
{
    switch (e.type) {
    case SDL_KEYDOWN: {
        // The press is reported before the character it produces, so the sink knows the key when
        // the character comes.
        ReportKey(e.key, sink, true);
        if (const int32_t c = ControlCharacter(e.key)) sink.Char(c);
        // Alt+Enter is reported in addition to the ordinary key press. With Ctrl also held, as
        // with AltGr, it does not count.
        const bool altOnly = (e.key.keysym.mod & KMOD_ALT) != 0 && (e.key.keysym.mod & KMOD_CTRL) == 0;
        if (altOnly && (e.key.keysym.sym == SDLK_RETURN || e.key.keysym.sym == SDLK_KP_ENTER)) sink.AltEnter();
        break;
    }
    case SDL_KEYUP: ReportKey(e.key, sink, false); break;
    case SDL_TEXTINPUT: ReportText(e.text.text, sink); break;
    case SDL_MOUSEMOTION:
        // Touches come as fingers; their mouse twins are dropped.
        if (e.motion.which == SDL_TOUCH_MOUSEID) break;
        sink.MouseMove(e.motion.x, e.motion.y);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: {
        if (e.button.which == SDL_TOUCH_MOUSEID) break;
        const int32_t b = IO_ButtonFromSdl(e.button.button);
        // Buttons beyond the five the engine knows are ignored for press and release alike.
        if (b == 0) break;
        if (e.type == SDL_MOUSEBUTTONDOWN) sink.MouseDown(b, e.button.x, e.button.y);
        else sink.MouseUp(b, e.button.x, e.button.y);
        break;
    }
    case SDL_MOUSEWHEEL: {
        if (e.wheel.which == SDL_TOUCH_MOUSEID) break;
        int32_t steps = e.wheel.y;
        // With reversed ("natural") scrolling SDL gives the opposite sign; turning it back keeps
        // positive as away from the user.
        if (e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED) steps = -steps;
        // A zero vertical delta (a horizontal wheel) is no wheel message.
        if (steps == 0) break;
        // One notch is 120, so two steps give 240. The product is formed in 64 bits and then
        // limited, since more than 17895697 steps would overflow 32 bits.
        const int64_t delta = int64_t(steps) * 120;
        sink.Wheel(int32_t(delta > INT32_MAX ? INT32_MAX : delta < INT32_MIN ? INT32_MIN : delta));
        break;
    }
    case SDL_FINGERDOWN:
        // SDL gives finger positions as fractions of the window, so the client size in ctx must be
        // current: 0.25 across an 800 pixel window is 200.
        sink.TouchDown(TouchId(e.tfinger.fingerId), Scaled(e.tfinger.x, ctx.clientWidth),
                       Scaled(e.tfinger.y, ctx.clientHeight));
        break;
    case SDL_FINGERMOTION:
        sink.TouchMove(TouchId(e.tfinger.fingerId), Scaled(e.tfinger.x, ctx.clientWidth),
                       Scaled(e.tfinger.y, ctx.clientHeight));
        break;
    case SDL_FINGERUP:
        sink.TouchUp(TouchId(e.tfinger.fingerId), Scaled(e.tfinger.x, ctx.clientWidth),
                     Scaled(e.tfinger.y, ctx.clientHeight));
        break;
    case SDL_WINDOWEVENT:
        switch (e.window.event) {
        case SDL_WINDOWEVENT_FOCUS_GAINED: sink.Focus(true); break;
        case SDL_WINDOWEVENT_FOCUS_LOST: sink.Focus(false); break;
        // SDL sends this for resizes by the user and by the program alike;
        // SDL_WINDOWEVENT_RESIZED, which can follow it, is ignored so that one change is not
        // reported twice.
        case SDL_WINDOWEVENT_SIZE_CHANGED: sink.Resized(e.window.data1, e.window.data2); break;
        case SDL_WINDOWEVENT_CLOSE: sink.Close(); break;
        default: break;
        }
        break;
    // Closing the last window makes SDL send a quit event after the window's own close event, so a
    // sink has to accept Close twice.
    case SDL_QUIT: sink.Close(); break;
    // Controllers come with a joystick event of their own as well.
    case SDL_JOYDEVICEADDED:
    case SDL_JOYDEVICEREMOVED: sink.PadDevicesChanged(); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// The engine's sink

namespace {

// Holds no state of its own, so the one static object below serves every event.
class EngineSink final : public IntakeSink {
public:
    void KeyDown(int32_t vk, bool repeat) override { IO_KeyDown(vk, repeat); }
    void KeyUp(int32_t vk) override { IO_KeyUp(vk); }
    void Char(int32_t unit) override { IO_Char(unit); }
    void MouseMove(int32_t x, int32_t y) override { IO_MouseMove(x, y); }
    void MouseDown(int32_t b, int32_t x, int32_t y) override { IO_MouseDown(b, x, y); }
    void MouseUp(int32_t b, int32_t x, int32_t y) override { IO_MouseUp(b, x, y); }
    void Wheel(int32_t delta) override { IO_Wheel(delta); }
    void TouchDown(int32_t id, int32_t x, int32_t y) override { IO_TouchDown(id, x, y); }
    void TouchMove(int32_t id, int32_t x, int32_t y) override { IO_TouchMove(id, x, y); }
    void TouchUp(int32_t id, int32_t x, int32_t y) override { IO_TouchUp(id, x, y); }
    void Focus(bool gained) override { Window_OnFocus(gained); }
    void Resized(int32_t width, int32_t height) override { Window_OnClientResized(width, height); }
    void Close() override { Window_OnClose(); }
    void AltEnter() override { Window_OnAltEnter(); }
    void PadDevicesChanged() override { Gamepad_OnDeviceChange(); }
};

EngineSink s_sink;

void HandleEvent(const SDL_Event& e)
{
    // Filled anew for each event, because a resize handled earlier in the same pump can change the
    // client size used for the touches after it.
    SdlTranslateContext ctx;
    ctx.clientWidth = g_WindowState.clientWidth;
    ctx.clientHeight = g_WindowState.clientHeight;
    IO_TranslateSdlEvent(e, ctx, s_sink);
}

bool ClientSize(int32_t* w, int32_t* h) { return WindowSys_ClientSize(w, h); }

void SetMouse(int32_t x, int32_t y) { Window_SetMousePosition(x, y); }

// The keyboard and text input helpers below ask this first, since SDL has neither until its video
// subsystem is up.
bool VideoUp() { return SDL_WasInit(SDL_INIT_VIDEO) != 0; }

bool NumLock() { return (SDL_GetModState() & KMOD_NUM) != 0; }

// SDL can only change its own record of the modifiers: the system's Num
// Lock and its light stay as they are, and SDL takes the system's state
// back when the window next gains the focus.
void SetNumLock(bool on)
{
    const int m = SDL_GetModState();
    // Only the Num Lock bit changes; Shift, Ctrl, Alt and Caps Lock keep the state SDL has
    // recorded.
    SDL_SetModState(SDL_Keymod(on ? (m | KMOD_NUM) : (m & ~KMOD_NUM)));
}

// The keyboard as SDL last saw it; pumping first brings in what the system
// has delivered since the frame began (the events stay queued for the
// frame's own pump).
void DirectKeys(uint8_t down[IO_KEYS])
{
    if (!VideoUp()) {
        // Passing null still clears the caller's array, so without video no key counts as held.
        IO_DirectKeysFromSdl(nullptr, 0, 0, down);
        return;
    }
    SDL_PumpEvents();
    int n = 0;
    // The array belongs to SDL, is indexed by scancode and must not be freed; n receives its
    // length.
    const Uint8* state = SDL_GetKeyboardState(&n);
    IO_DirectKeysFromSdl(state, n, uint16_t(SDL_GetModState()), down);
}

void PlaceComposition(int32_t x, int32_t y)
{
    if (!VideoUp()) return;
    // Only the position is known, so the rectangle has no size; SDL uses it to place the input
    // method's window.
    SDL_Rect r{x, y, 0, 0};
    SDL_SetTextInputRect(&r);
}

// Text input stays on where there is no on-screen keyboard: stopping it
// would also stop the characters typed on a real keyboard.
void ShowVirtualKeyboard(bool show)
{
    if (!VideoUp()) return;
    if (show) SDL_StartTextInput();
    else if (SDL_HasScreenKeyboardSupport()) SDL_StopTextInput();
}

} // namespace

// Plain assignments, so running it again changes nothing. pumpMessages and updateVirtualKeys are
// not set here and keep whatever they held.
void IO_InstallSdlInput()
{
    g_WindowEventHook = HandleEvent;
    g_InputPlatform.systemKeyDown = WindowSys_KeyDown;
    g_InputPlatform.cursorScreenPosition = WindowSys_GlobalMouse;
    g_InputPlatform.clientSize = ClientSize;
    g_InputPlatform.setMousePosition = SetMouse;
    g_InputPlatform.pollPads = Gamepad_PollAll;
    g_InputPlatform.numLock = NumLock;
    g_InputPlatform.setNumLock = SetNumLock;
    g_InputPlatform.directKeys = DirectKeys;
    g_InputPlatform.showVirtualKeyboard = ShowVirtualKeyboard;
    g_InputPlatform.placeComposition = PlaceComposition;
}
