// Input stand-in: no keyboard, mouse, touch or gamepad. Only the typed-text
// buffer exists, so keyboard_string reads back what a script stored.
#include "runner/MainStandIns.h"

#include <string>

InputState g_InputState;

namespace {
std::string s_keyboardString;
constexpr size_t kKeyboardStringMax = 1024;
} // namespace

void Input_LatchFrame() {}
void IO_Update() {}

const char* Input_GetKeyboardString() { return s_keyboardString.c_str(); }

void Input_SetKeyboardString(const char* text)
{
    s_keyboardString = text ? text : "";
    // Counted in characters: cut after the 1024th UTF-8 character.
    size_t chars = 0, i = 0;
    for (; i < s_keyboardString.size(); ++i) {
        if ((static_cast<unsigned char>(s_keyboardString[i]) & 0xC0) != 0x80) {
            if (chars == kKeyboardStringMax) break;
            ++chars;
        }
    }
    s_keyboardString.resize(i);
}
