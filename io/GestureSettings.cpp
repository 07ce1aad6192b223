/*
 * Gives scripts a setter and a getter for each gesture threshold, mostly generated by two macros:
 * one converts between script seconds and stored microseconds, the other passes a float straight
 * through. Both halves of a pair work on the same member of g_GestureSettings. The recogniser
 * reads that object directly while it processes contacts, so a new value also affects gestures
 * already in progress. InitGestureFunctions binds the functions to their script names.
 */
#include "io/GestureSettings.h"

#include <cmath>

#include "vm/Builtins.h"
#include "vm/RValue.h"

// Starts from the member initialisers in the header, so the recogniser has working thresholds even
// when no script sets one.
GestureSettings g_GestureSettings;

// Script numbers may be huge, infinite or NaN, and casting such a double to int64_t is undefined,
// so those cases are settled before the cast. For example 0.25 gives 250000 and 0.0000019 gives 1,
// while a negative time stays negative.
int64_t Gesture_SecondsToMicros(double seconds)
{
    const double us = std::trunc(seconds * 1000000.0);
    // NaN fails both range comparisons below, so it has to be caught first.
    if (std::isnan(us)) return 0;
    // The bound is the largest double below 2 to the power 63. INT64_MAX has no exact double and
    // would round up to a value the cast cannot hold.
    if (us >= 9.2233720368547748e18) return INT64_MAX;
    if (us <= -9.2233720368547758e18) return INT64_MIN;
    return int64_t(us);
}

namespace {

#define GS_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// The getter divides by the factor the setter multiplies by, so the default of 160000 reads back
// as 0.16. Anything finer than a microsecond is lost on the way in. The setter leaves the result
// untouched.
#define GS_TIME(setter, getter, field)                                                                                \
    GS_BUILTIN(setter)                                                                                                \
    {                                                                                                                 \
        (void)result;                                                                                                 \
        g_GestureSettings.field = Gesture_SecondsToMicros(Arg_GetReal(argc, args, 0));                                \
    }                                                                                                                 \
    GS_BUILTIN(getter)                                                                                                \
    {                                                                                                                 \
        (void)argc, (void)args;                                                                                       \
        RValue_SetReal(&result, double(g_GestureSettings.field) / 1000000.0);                                         \
    }

// Stores the number without clamping, so the recogniser's own comparisons decide what a zero or
// negative threshold means. The members are floats: a script that sets 0.1 reads back about
// 0.1000000015.
#define GS_FLOAT(setter, getter, field)                                                                               \
    GS_BUILTIN(setter)                                                                                                \
    {                                                                                                                 \
        (void)result;                                                                                                 \
        g_GestureSettings.field = Arg_GetFloat(argc, args, 0);                                                        \
    }                                                                                                                 \
    GS_BUILTIN(getter)                                                                                                \
    {                                                                                                                 \
        (void)argc, (void)args;                                                                                       \
        RValue_SetReal(&result, double(g_GestureSettings.field));                                                     \
    }

GS_TIME(F_DragTime, F_GetDragTime, dragTime)
GS_FLOAT(F_DragDistance, F_GetDragDistance, dragDistance)
GS_FLOAT(F_FlickSpeed, F_GetFlickSpeed, flickSpeed)
GS_TIME(F_DoubleTapTime, F_GetDoubleTapTime, doubleTapTime)
GS_FLOAT(F_DoubleTapDistance, F_GetDoubleTapDistance, doubleTapDistance)
GS_FLOAT(F_PinchDistance, F_GetPinchDistance, pinchDistance)
GS_FLOAT(F_PinchAngleTowards, F_GetPinchAngleTowards, pinchAngleTowards)
GS_FLOAT(F_PinchAngleAway, F_GetPinchAngleAway, pinchAngleAway)
GS_TIME(F_RotateTime, F_GetRotateTime, rotateTime)
GS_FLOAT(F_RotateAngle, F_GetRotateAngle, rotateAngle)

GS_BUILTIN(F_TapCount)
{
    (void)result;
    // Selects how TAP recognisers report: when on, every tap is sent at once with a running count;
    // when off, a single tap is held back until a second can no longer follow.
    g_GestureSettings.tapCount = Arg_GetBool(argc, args, 0);
}
GS_BUILTIN(F_GetTapCount)
{
    (void)argc, (void)args;
    RValue_SetReal(&result, g_GestureSettings.tapCount ? 1 : 0);
}

#undef GS_TIME
#undef GS_FLOAT
#undef GS_BUILTIN

} // namespace

void InitGestureFunctions()
{
    // The last argument is 1 for the setters, which read argument 0, and 0 for the getters, which
    // ignore their arguments.
    Function_Add("gesture_drag_time", F_DragTime, 1);
    Function_Add("gesture_drag_distance", F_DragDistance, 1);
    Function_Add("gesture_flick_speed", F_FlickSpeed, 1);
    Function_Add("gesture_double_tap_time", F_DoubleTapTime, 1);
    Function_Add("gesture_double_tap_distance", F_DoubleTapDistance, 1);
    Function_Add("gesture_pinch_distance", F_PinchDistance, 1);
    Function_Add("gesture_pinch_angle_towards", F_PinchAngleTowards, 1);
    Function_Add("gesture_pinch_angle_away", F_PinchAngleAway, 1);
    Function_Add("gesture_rotate_time", F_RotateTime, 1);
    Function_Add("gesture_rotate_angle", F_RotateAngle, 1);
    Function_Add("gesture_tap_count", F_TapCount, 1);
    Function_Add("gesture_get_drag_time", F_GetDragTime, 0);
    Function_Add("gesture_get_drag_distance", F_GetDragDistance, 0);
    Function_Add("gesture_get_flick_speed", F_GetFlickSpeed, 0);
    Function_Add("gesture_get_double_tap_time", F_GetDoubleTapTime, 0);
    Function_Add("gesture_get_double_tap_distance", F_GetDoubleTapDistance, 0);
    Function_Add("gesture_get_pinch_distance", F_GetPinchDistance, 0);
    Function_Add("gesture_get_pinch_angle_towards", F_GetPinchAngleTowards, 0);
    Function_Add("gesture_get_pinch_angle_away", F_GetPinchAngleAway, 0);
    Function_Add("gesture_get_rotate_time", F_GetRotateTime, 0);
    Function_Add("gesture_get_rotate_angle", F_GetRotateAngle, 0);
    Function_Add("gesture_get_tap_count", F_GetTapCount, 0);
}
