// The display and window builtins: thin readers of the arguments that call
// the window operations (io/GameWindow.h) and the coordinate mappings
// (io/Coordinates.h). Registered in two runs around draw_enable_drawevent.
#pragma once

#include <cstdint>

// Frame-pacing settings and the window colour, owned by the frame loop and
// the room drawing (installed at start-up; entries may be null).
struct DisplayServices {
    int32_t (*getTimingMethod)() = nullptr;
    void (*setTimingMethod)(int32_t method) = nullptr; // with its fixed-step flag
    int32_t (*getSleepMargin)() = nullptr;
    void (*setSleepMargin)(int32_t ms) = nullptr;
    uint32_t* windowColour = nullptr;
};
extern DisplayServices g_DisplayServices;

void DisplayBuiltins_RegisterFirst(); // the 8 before draw_enable_drawevent
void DisplayBuiltins_RegisterRest();  // the 58 after it
