// The translation of the window system's events (SDL2) into the input
// intake and the window's own reactions. The translator is a plain function
// of the event and the window size: it calls a sink, so it runs without a
// display and without SDL started.
#pragma once

#include <cstdint>

#include <SDL_events.h>

// What one event asks of the engine, in arrival order.
class IntakeSink {
public:
    virtual ~IntakeSink() = default;
    virtual void KeyDown(int32_t vk, bool repeat) = 0;
    virtual void KeyUp(int32_t vk) = 0;
    // One UTF-16 unit (a character above U+FFFF comes as two).
    virtual void Char(int32_t unit) = 0;
    virtual void MouseMove(int32_t x, int32_t y) = 0;
    virtual void MouseDown(int32_t button, int32_t x, int32_t y) = 0;
    virtual void MouseUp(int32_t button, int32_t x, int32_t y) = 0;
    // 120ths of a notch, positive away from the user.
    virtual void Wheel(int32_t delta) = 0;
    virtual void TouchDown(int32_t id, int32_t x, int32_t y) = 0;
    virtual void TouchMove(int32_t id, int32_t x, int32_t y) = 0;
    virtual void TouchUp(int32_t id, int32_t x, int32_t y) = 0;
    virtual void Focus(bool gained) = 0;
    virtual void Resized(int32_t width, int32_t height) = 0;
    virtual void Close() = 0;
    // Alt+Enter (after its key-down).
    virtual void AltEnter() = 0;
    // A joystick or game controller was attached or detached.
    virtual void PadDevicesChanged() {}
};

struct SdlTranslateContext {
    int32_t clientWidth = 0, clientHeight = 0; // touch positions are fractions of it
};

// The virtual-key number of a key (0: none): by its symbol, else by where
// it sits; keypad keys without Num Lock are the navigation keys.
int32_t IO_VirtualKeyFromSdl(int32_t keycode, int32_t scancode, uint16_t mod);
// The engine's button number of an SDL button (0: none).
int32_t IO_ButtonFromSdl(int32_t sdlButton);

// The virtual keys down in a keyboard state of SDL (one byte per scancode,
// `count` of them): each scancode as the key it types, Shift, Ctrl and Alt
// as both the generic and the side's code.
void IO_DirectKeysFromSdl(const uint8_t* state, int32_t count, uint16_t mod, uint8_t down[256]);

void IO_TranslateSdlEvent(const SDL_Event& e, const SdlTranslateContext& ctx, IntakeSink& sink);

// Installs the engine's handler of window events (the pump of the window
// layer calls it for every event) and the platform queries of the input
// layer.
void IO_InstallSdlInput();
