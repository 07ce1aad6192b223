#include "game/Motion.h"

#include <cmath>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "Platform/Profiler.h"

namespace {

constexpr float kPi = 3.1415927f;

// As the speed and direction conversions: values within 0.0001 of an integer
// become that integer, so a straight-down pull adds exactly 0 to hspeed.
inline float Snap(float v)
{
    const float r = std::nearbyint(v);
    return std::fabs(v - r) < 0.0001f ? r : v;
}

} // namespace

void Instance_Move(CInstance* inst, bool anyPath)
{
    if (inst->friction != 0.0f && inst->speed != 0.0f) {
        // Friction never reverses the motion: it stops at 0.
        float s = inst->speed;
        if (s > 0.0f) s = std::fmax(0.0f, s - inst->friction);
        else s = std::fmin(0.0f, s + inst->friction);
        inst->speed = s;
        inst->ComputeHVSpeed();
    }
    if (inst->gravity != 0.0f) {
        const float a = inst->gravityDirection * kPi / 180.0f;
        inst->hspeed += Snap(std::cos(a) * inst->gravity);
        inst->vspeed += Snap(-std::sin(a) * inst->gravity);
        inst->ComputeSpeedDirection();
    }
    if (anyPath && inst->AdvancePath()) Instance_PerformEvent(inst, inst, EV_OTHER, 8);
    if (inst->instanceFlags & IF_GONE_MASK) return;
    if (inst->hspeed != 0.0f || inst->vspeed != 0.0f) inst->SetPosition(inst->x + inst->hspeed, inst->y + inst->vspeed);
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
        if (!(inst->instanceFlags & IF_GONE_MASK) && inst->eventPassStamp <= pass) {
            Instance_Move(inst, anyPath);
        }
        inst = following;
    }
    return false;
}
