// The frame's input state, latched from the installed source of device
// events. Without a source no input arrives; only the typed-text buffer
// changes, through keyboard_string.
#include "runner/MainStandIns.h"

#include <string>

#include "vm/NeighbourServices.h"

// Held flags, the pointer position and the last key and button stay from frame to frame; IO_Update
// rebuilds the pressed, released, wheel and any-key fields on each call.
InputState g_InputState;

namespace {
std::string s_keyboardString;
constexpr size_t kKeyboardStringMax = 1024;
} // namespace

namespace {
InputSource* s_source = nullptr;
std::vector<InputEvent> s_events;

// Drops the held flags too, so a key that is still down counts as newly pressed at its next
// KeyDown.
void ClearInput()
{
    const int32_t mx = g_InputState.mouseX, my = g_InputState.mouseY;
    g_InputState = InputState {};
    // The pointer has not moved.
    g_InputState.mouseX = mx;
    g_InputState.mouseY = my;
    s_keyboardString.clear();
}

// vm's IO_Clear reaches the state through this hook.
struct ClearHookInstaller {
    // Runs during static initialisation, so no start-up call is needed to connect the hook.
    ClearHookInstaller() { g_IOClearHook = ClearInput; }
} s_installClearHook;
} // namespace

void IO_SetSource(InputSource* source) { s_source = source; }

void Input_LatchFrame() {}

void IO_Update()
{
    InputState& in = g_InputState;
    for (int k = 0; k < 256; ++k) in.keyPressed[k] = in.keyReleased[k] = 0;
    for (int b = 0; b < 3; ++b) in.buttonPressed[b] = in.buttonReleased[b] = 0;
    in.wheelUp = in.wheelDown = false;
    s_events.clear();
    if (s_source != nullptr) s_source->Collect(s_events);
    for (const InputEvent& e : s_events) {
        switch (e.kind) {
        case InputEvent::KeyDown:
            if (e.code < 0 || e.code > 255) break;
            // A repeated KeyDown for a key already held gives no new edge, though it still updates
            // key and lastKey.
            if (!in.keyHeld[e.code]) in.keyPressed[e.code] = 1;
            in.keyHeld[e.code] = 1;
            in.key = in.lastKey = in.lastKeyRaw = e.code;
            break;
        case InputEvent::KeyUp:
            if (e.code < 0 || e.code > 255) break;
            // Down and up in one batch leave both edges set and the key not held, so a short tap
            // is still seen. An up without a down gives no edge.
            if (in.keyHeld[e.code] || in.keyPressed[e.code]) in.keyReleased[e.code] = 1;
            in.keyHeld[e.code] = 0;
            // With A then B down, releasing A leaves key on B; releasing B sets it to 0 even while
            // A is still held.
            if (in.key == e.code) in.key = 0;
            break;
        case InputEvent::ButtonDown:
            if (e.code < 0 || e.code > 2) break;
            if (!in.buttonHeld[e.code]) in.buttonPressed[e.code] = 1;
            in.buttonHeld[e.code] = 1;
            // Stored as code + 1, so button 0 becomes 1 and the value 0 is free to mean no button.
            in.mouseButton = in.mouseLastButton = e.code + 1;
            break;
        case InputEvent::ButtonUp:
            if (e.code < 0 || e.code > 2) break;
            if (in.buttonHeld[e.code] || in.buttonPressed[e.code]) in.buttonReleased[e.code] = 1;
            in.buttonHeld[e.code] = 0;
            if (in.mouseButton == e.code + 1) in.mouseButton = 0;
            break;
        case InputEvent::WheelUp: in.wheelUp = true; break;
        case InputEvent::WheelDown: in.wheelDown = true; break;
        case InputEvent::MouseMove:
            in.mouseX = e.x;
            in.mouseY = e.y;
            break;
        }
    }
    in.anyKeyHeld = in.anyKeyPressed = in.anyKeyReleased = false;
    for (int k = 0; k < 256; ++k) {
        in.anyKeyHeld |= in.keyHeld[k] != 0;
        in.anyKeyPressed |= in.keyPressed[k] != 0;
        in.anyKeyReleased |= in.keyReleased[k] != 0;
    }
}

const char* Input_GetKeyboardString() { return s_keyboardString.c_str(); }

void Input_SetKeyboardString(const char* text)
{
    s_keyboardString = text ? text : "";
    // Counted in characters: cut after the 1024th UTF-8 character.
    size_t chars = 0, i = 0;
    for (; i < s_keyboardString.size(); ++i) {
        // Continuation bytes (10xxxxxx) are not counted, so the break below falls on a lead byte
        // and no character is split: 1100 two-byte characters are cut to 2048 bytes.
        if ((static_cast<unsigned char>(s_keyboardString[i]) & 0xC0) != 0x80) {
            if (chars == kKeyboardStringMax) break;
            ++chars;
        }
    }
    s_keyboardString.resize(i);
}
