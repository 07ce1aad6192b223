// What sprite drawing reads of an instance. Instances belong to game/, above
// graphics/ in the folder order, so game/ fills this table (game/Instance.cpp,
// before main) and the instance drawers and the draw builtins read through it.
#pragma once

#include <cstdint>

class CInstance;

struct InstanceDrawFields {
    float x, y;
    float xscale, yscale, angle;
    uint32_t blend;
    float alpha;
    float image;    // the image index
    int32_t sprite; // the sprite index
};

struct InstanceDrawHooks {
    void (*read)(const CInstance* inst, InstanceDrawFields* out);
    // The frames the last animation step carried for a skeleton's pose,
    // taken: the instance is left with none.
    float (*takeSkeletonCarry)(CInstance* inst);
};
extern InstanceDrawHooks g_InstanceDrawHooks;
