// What the particle builtins share between their files.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"

struct CLayer;

// A particle-system asset argument: its index, reported when it names none.
int32_t ParticleSystemAsset_FromArg(int32_t argc, RValue* args, int32_t index);
// A layer argument (name, reference or id) in the room the layer builtins
// address; reported and null when there is none.
CLayer* Layer_FromArg(int32_t argc, RValue* args, int32_t index);

constexpr int32_t PARTICLE_STRUCT_BUILTIN_COUNT = 5;
// particle_add .. part_system_get_info, in their order.
void ParticleStructs_Register();
// How many builtins InitParticleFunctions registers.
int32_t ParticleBuiltins_Count();
