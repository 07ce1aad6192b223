#include "game/Motion.h"

#include <cmath>

#include "game/Event.h"
#include "game/FastMaths.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "Platform/Profiler.h"

namespace {

constexpr float kPi = 3.1415927f;

// As the speed and direction conversions: values within 0.0001 of an integer
// become that integer, so a straight-down pull adds exactly 0 to hspeed.
inline float Snap(float v)
{
    const float r = fast_maths::RoundNearF(v);
    return std::fabs(v - r) < 0.0001f ? r : v;
}

} // namespace

void Instance_Move(CInstance* inst, bool anyPath)
{
    if (inst->friction != 0.0f) {
        // Friction never reverses the motion: it stops at 0, and never starts
        // it either; a negative friction speeds up.
        const float s = inst->speed;
        const float n = s > 0.0f ? s - inst->friction : s + inst->friction;
        if ((s > 0.0f && n < 0.0f) || (s < 0.0f && n > 0.0f)) {
            inst->speed = 0.0f;
            inst->ComputeHVSpeed();
        } else if (s != 0.0f && n != s) {
            inst->speed = n;
            inst->ComputeHVSpeed();
        }
    }
    if (inst->gravity != 0.0f) {
        // Instances share a few gravity directions: the last one's cosine
        // and sine are kept (same values, one sincos fewer per instance).
        static float s_direction = 270.0f, s_cos = std::cos(270.0f * kPi / 180.0f), s_sin = std::sin(270.0f * kPi / 180.0f);
        if (!(inst->gravityDirection == s_direction)) {
            const float a = inst->gravityDirection * kPi / 180.0f;
            s_direction = inst->gravityDirection;
            s_cos = std::cos(a);
            s_sin = std::sin(a);
        }
        inst->hspeed += Snap(s_cos * inst->gravity);
        inst->vspeed += Snap(-s_sin * inst->gravity);
        inst->ComputeSpeedDirection();
    }
    if (anyPath && inst->AdvancePath()) Instance_PerformEvent(inst, inst, EV_OTHER, 8);
    if (inst->instanceFlags & IF_GONE_MASK) return;
    const float nx = inst->x + inst->hspeed, ny = inst->y + inst->vspeed;
    if (inst->spriteSkeleton != nullptr) {
        // A skeleton's box follows its animation: dirty every step.
        inst->x = nx;
        inst->y = ny;
        inst->MarkBBoxDirty();
    } else if (nx != inst->x || ny != inst->y) {
        inst->SetPosition(nx, ny);
    }
}

bool Instance_MoveAll(bool anyPath)
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_HANDLE_INSTANCE_MOVEMENT);
    if (g_RoomInstances == nullptr) return false;
    // The End Of Path event runs script code: the successor is read before
    // it runs, instances made meanwhile (a newer stamp) wait for the next
    // step, and list moves wait for the deferred apply.
    const int64_t pass = g_EventPassCounter++;
    for (CInstance* inst = g_RoomInstances->active.first; inst != nullptr;) {
        CInstance* following = inst->next;
        if (following != nullptr) {
            // Instances lie apart in memory: their lines are fetched two
            // instances ahead (the next one's link came in one move ago).
            __builtin_prefetch(&following->instanceFlags);
            __builtin_prefetch(&following->speed);
            __builtin_prefetch(&following->x);
            if (const CInstance* after = following->next) {
                __builtin_prefetch(&after->next);
                __builtin_prefetch(&after->instanceFlags);
                __builtin_prefetch(&after->speed);
                __builtin_prefetch(&after->x);
            }
        }
        if (!(inst->instanceFlags & IF_GONE_MASK) && inst->eventPassStamp <= pass) {
            Instance_Move(inst, anyPath);
        }
        inst = following;
    }
    return false;
}
