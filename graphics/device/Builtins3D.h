// The "3D.." builtin group: the gpu_ state builtins, the matrix builtins and
// the matrix stack, the lights and the two flush builtins, and the routine
// that registers them. Main thread only.
#pragma once

#include <cstdint>

#include "vm/Builtins.h"

// Registers the 127 builtins of the group in their fixed order, then sets the
// draw colour to white and matrix-stack entry 0 to the identity.
void Init3DFunctions();

// ---- lights ----
struct LightRecord {
    float enabled;        // 1 or 0
    int32_t type;         // 0 directional, 1 point
    float position[4];    // point light: x, y, z, range
    float direction[4];   // directional light: -dx, -dy, -dz (normalised), 1
    float colour[4];      // each byte x (1/255)
};
extern LightRecord g_LightRecords[8];
extern bool g_LightingEnabled;
extern uint32_t g_AmbientColourWord;

// Whether the game's debug flag is 0 (the debugging aids are on); the runner
// installs it, null reads as false.
extern bool (*g_3D_DebugAidsOn)();

// ---- matrix stack ----
constexpr int32_t MATRIX_STACK_MAX = 50;
extern float g_MatrixStack[MATRIX_STACK_MAX + 1][16];
extern int32_t g_MatrixStackCount;

// Builtins that tests and benchmarks call directly.
void F_GpuPushState(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_GpuPopState(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_MatrixBuild(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
void F_MatrixSet(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args);
