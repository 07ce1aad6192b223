#include "game/Motion.h"

#include <cmath>

#include "game/Instance.h"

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

void Instance_Move(CInstance* inst)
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
    if (inst->hspeed != 0.0f || inst->vspeed != 0.0f) inst->SetPosition(inst->x + inst->hspeed, inst->y + inst->vspeed);
}

bool Instance_MoveAll(bool anyPath)
{
    (void)anyPath; // paths do not exist yet
    if (g_RoomInstances == nullptr) return false;
    // Motion runs no script code, so the list does not change underneath.
    for (CInstance* inst = g_RoomInstances->active.first; inst != nullptr; inst = inst->next) {
        if (inst->instanceFlags & IF_GONE_MASK) continue;
        Instance_Move(inst);
    }
    return false;
}
