// The touch gesture recogniser: taps with a running tap count, double taps,
// drags and flicks from one contact, pinches and rotations from two, out of
// the pointer devices of the input frame half. Each step it keeps one track
// per contact, runs one small state machine per gesture in progress and
// queues gesture events (kind 0-12) with their ds_maps; the engine's
// services hit-test and dispatch them. Distances are inches of the screen,
// times microseconds. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

enum GestureKind : int32_t {
    GESTURE_TAP = 0,
    GESTURE_DOUBLE_TAP = 1,
    GESTURE_DRAG_START = 2,
    GESTURE_DRAGGING = 3,
    GESTURE_DRAG_END = 4,
    GESTURE_FLICK = 5,
    GESTURE_PINCH_START = 6,
    GESTURE_PINCH_IN = 7,
    GESTURE_PINCH_OUT = 8,
    GESTURE_PINCH_END = 9,
    GESTURE_ROTATE_START = 10,
    GESTURE_ROTATING = 11,
    GESTURE_ROTATE_END = 12,
};

constexpr int32_t GESTURE_HISTORY = 64;
// Global gesture events are numbered from here.
constexpr int32_t GESTURE_GLOBAL_BASE = 64;

struct GestureEvent {
    int32_t kind;
    int32_t map; // ds_map index, -1 none
    std::vector<int32_t> instances;
    // The map's serial: a handler may destroy it and a new map take the slot.
    uint64_t serial = 0;
};

// What the engine answers; null entries: no screen (96 pixels per inch),
// identity room and GUI mappings, view -1, nothing hit, nothing dispatched.
struct GestureServices {
    int64_t (*now)() = nullptr;
    // Objects that have any gesture event (below 0: not known yet).
    int32_t (*gestureObjectCount)() = nullptr;
    // Pixels per inch of the screen; 0 or less: unknown.
    float (*pixelsPerInchX)() = nullptr;
    float (*pixelsPerInchY)() = nullptr;
    // Room point of a window point through a view (-1: the topmost view
    // holding the point).
    void (*roomPoint)(int32_t view, int32_t x, int32_t y, float* rx, float* ry) = nullptr;
    void (*guiPoint)(float x, float y, float* gx, float* gy) = nullptr;
    int32_t (*viewAt)(int32_t x, int32_t y) = nullptr;
    void (*hitTest)(int32_t kind, int32_t x, int32_t y, std::vector<int32_t>* list, bool append) = nullptr;
    void (*dispatch)(const GestureEvent& event) = nullptr;
};
extern GestureServices g_GestureServices;

// The whole per-step update.
void Gesture_Update();
// Frees the queued events and their maps (start of each update, shutdown).
void Gesture_ClearEvents();
// Forgets tracks, recognisers, events and the cached object count.
void Gesture_Reset();
// Kind, or 64 + kind for the global event; -1 outside 0-12.
int32_t Gesture_EventNumber(int32_t kind, bool global);
// The angle of the line from a to b (inches): 0 straight down, pi/2 to the
// right, pi up, 3 pi/2 to the left.
float Gesture_Angle(float ax, float ay, float bx, float by);
// An angle difference brought into (-pi, pi].
float Gesture_WrapAngle(float a);

// The engine's services: time, the per-event object lists, the screen's
// pixels per inch, the window-to-room and window-to-GUI mappings, the hit
// test and the dispatch with event_data.
void Gesture_InstallEngineServices();

// For tests: the events queued by the last update, the live tracks and
// recognisers.
const std::vector<GestureEvent>& Gesture_PendingEvents();
int32_t Gesture_TrackCount();
int32_t Gesture_RecogniserCount();
