// The eleven process-wide thresholds of the gesture recogniser and their 22
// builtins. Times are kept in microseconds, distances in inches, angles in
// degrees; the values live for the whole run (nothing resets them).
#pragma once

#include <cstdint>

struct GestureSettings {
    int64_t dragTime = 160000;
    float dragDistance = 0.1f;
    float flickSpeed = 2.0f;
    int64_t doubleTapTime = 100000;
    float doubleTapDistance = 0.1f;
    float pinchDistance = 0.1f;
    float pinchAngleTowards = 45.0f;
    float pinchAngleAway = 45.0f;
    int64_t rotateTime = 160000;
    float rotateAngle = 5.0f;
    bool tapCount = true;
};

extern GestureSettings g_GestureSettings;

// Seconds to whole microseconds, truncated toward zero; saturates.
int64_t Gesture_SecondsToMicros(double seconds);

// Registers the 22 setters and getters, setters first.
void InitGestureFunctions();
