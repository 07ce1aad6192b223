// The events of the step that come from input and from the room's edges and
// views: the keyboard, mouse and other-event phases, their single-event
// dispatchers, and the window-point conversions the mouse phase uses (in
// their least form until the window layer provides them). Main thread only.
#pragma once

#include <cstdint>

// Common dispatch of one event to every present instance whose object has
// it and that existed when the dispatch began.
void Run_DispatchKeyboardEvent(int32_t number);   // type 5
void Run_DispatchKeyPressEvent(int32_t number);   // type 9
void Run_DispatchKeyReleaseEvent(int32_t number); // type 10
void Run_DispatchMouseEvent(int32_t number);      // type 6 (global buttons, wheel)

// The keyboard phase: per key 8-255 the held, press and release events,
// then per type the any-key (1) or no-key (0) event.
void Run_KeyboardEvents();
// Mouse event 6/number to the instances under the pointer.
void Run_DispatchMouseEventUnderPointer(int32_t number);
void Run_DispatchMouseEnterLeave();
void Run_MouseEvents();
// Outside room, intersect boundary, outside view and boundary view.
void Run_OtherEvents();

// The mouse phase's position snapshot.
struct MouseSnapshot {
    int32_t roomX = 0, roomY = 0;
    int32_t windowX = 0, windowY = 0;
};
extern MouseSnapshot g_MouseSnapshot;

// A window point in room coordinates: through the topmost visible view
// port that contains it (through that view's camera when `throughCamera`,
// else port-relative in view units), else by the room-to-window scale.
void Window_PointToRoom(float wx, float wy, float* rx, float* ry, bool throughCamera);
// The visible view whose port contains the window point (searched from the
// last view down), with the port-relative point; -1 when none.
int32_t View_FindAtWindowPoint(float wx, float wy, float* px, float* py);

// The view box of a camera from its clip-to-room matrix: corners saturated
// into 32-bit integers (not a number becomes 0). Exposed for tests.
struct ViewGeometry {
    bool active = false;
    bool hasCamera = false;
    int32_t left = 0, top = 0, right = 0, bottom = 0;
    float cx[4] = {}, cy[4] = {}; // corners c0..c3
};
ViewGeometry View_ComputeGeometry(const float* clipToRoom);
