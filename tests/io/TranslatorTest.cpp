// The window-event translator on synthetic SDL events: what each event asks
// of the intake, in order, without SDL running.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <SDL_events.h>

#include "io/SdlInput.h"

namespace {

class Recorder final : public IntakeSink {
public:
    std::vector<std::string> calls;
    void Add(const std::string& s) { calls.push_back(s); }
    void KeyDown(int32_t vk, bool repeat) override { Add("down " + std::to_string(vk) + (repeat ? " r" : "")); }
    void KeyUp(int32_t vk) override { Add("up " + std::to_string(vk)); }
    void Char(int32_t unit) override { Add("char " + std::to_string(unit)); }
    void MouseMove(int32_t x, int32_t y) override { Add("move " + std::to_string(x) + "," + std::to_string(y)); }
    void MouseDown(int32_t b, int32_t x, int32_t y) override
    {
        Add("mdown " + std::to_string(b) + " " + std::to_string(x) + "," + std::to_string(y));
    }
    void MouseUp(int32_t b, int32_t, int32_t) override { Add("mup " + std::to_string(b)); }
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
    void Focus(bool gained) override { Add(gained ? "focus" : "blur"); }
    void Resized(int32_t w, int32_t h) override { Add("size " + std::to_string(w) + "x" + std::to_string(h)); }
    void Close() override { Add("close"); }
};

SDL_Event Key(bool down, SDL_Keycode sym, Uint16 mod = KMOD_NONE, bool repeat = false)
{
    SDL_Event e {};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.keysym.sym = sym;
    e.key.keysym.mod = mod;
    e.key.repeat = repeat ? 1 : 0;
    return e;
}

SDL_Event Text(const char* utf8)
{
    SDL_Event e {};
    e.type = SDL_TEXTINPUT;
    snprintf(e.text.text, sizeof e.text.text, "%s", utf8);
    return e;
}

SDL_Event Button(bool down, Uint8 button, Sint32 x, Sint32 y, Uint32 which = 0)
{
    SDL_Event e {};
    e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
    e.button.button = button;
    e.button.x = x, e.button.y = y;
    e.button.which = which;
    return e;
}

SDL_Event Wheel(Sint32 y, Uint32 direction = SDL_MOUSEWHEEL_NORMAL, Sint32 x = 0)
{
    SDL_Event e {};
    e.type = SDL_MOUSEWHEEL;
    e.wheel.y = y, e.wheel.x = x;
    e.wheel.direction = direction;
    return e;
}

SDL_Event Finger(Uint32 type, SDL_FingerID id, float x, float y)
{
    SDL_Event e {};
    e.type = type;
    e.tfinger.fingerId = id;
    e.tfinger.x = x, e.tfinger.y = y;
    return e;
}

SDL_Event Window(Uint8 event, Sint32 a = 0, Sint32 b = 0)
{
    SDL_Event e {};
    e.type = SDL_WINDOWEVENT;
    e.window.event = event;
    e.window.data1 = a, e.window.data2 = b;
    return e;
}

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
    struct Case {
        const char* what;
        SDL_Event event;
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
        {"keypad 5", Key(true, SDLK_KP_5), {"down 101"}},
        {"unknown key", Key(true, SDLK_AUDIOPLAY), {}},
        // Control characters have no text event of their own.
        {"backspace", Key(true, SDLK_BACKSPACE), {"down 8", "char 8"}},
        {"tab", Key(true, SDLK_TAB), {"down 9", "char 9"}},
        {"return", Key(true, SDLK_RETURN), {"down 13", "char 13"}},
        {"escape", Key(true, SDLK_ESCAPE), {"down 27", "char 27"}},
        {"Ctrl+C", Key(true, SDLK_c, KMOD_LCTRL), {"down 67", "char 3"}},
        {"Ctrl+Alt+C is no control character", Key(true, SDLK_c, KMOD_LCTRL | KMOD_LALT), {"down 67"}},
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
    SdlTranslateContext ctx;
    ctx.clientWidth = 640;
    ctx.clientHeight = 480;
    for (const Case& c : cases) {
        Recorder r;
        IO_TranslateSdlEvent(c.event, ctx, r);
        EXPECT_EQ(r.calls, c.expected) << c.what;
    }
}

// A text event whose buffer lacks its terminator is read no further than
// the buffer.
TEST(Translator, UnterminatedTextStaysInItsBuffer)
{
    SDL_Event e {};
    e.type = SDL_TEXTINPUT;
    memset(e.text.text, 'x', sizeof e.text.text);
    Recorder r;
    IO_TranslateSdlEvent(e, {}, r);
    EXPECT_EQ(r.calls.size(), sizeof e.text.text);
}
