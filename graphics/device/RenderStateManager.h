// The engine's shadow of the GPU render state: a pending and an applied copy
// of every render and sampler state with a dirty bit each, the GPU state
// stack, the texture recorded per pixel stage and the 2D drawing depth.
// Main thread only.
#pragma once

#include <cstdint>

struct Texture; // texture record (texture layer)

namespace RenderStateManager {

constexpr int kRenderStates = 38;
constexpr int kSamplerStates = 10;
constexpr int kStages = 8;
constexpr int kStackEntries = 32;

struct Shadow {
    uint32_t pendingRender[kRenderStates];
    uint32_t pendingSampler[kStages * kSamplerStates];
    uint32_t appliedRender[kRenderStates];
    uint32_t appliedSampler[kStages * kSamplerStates];
    Texture* stageTextures[kStages];
    uint64_t renderDirty;
    uint64_t samplerDirty[2];
    uint64_t dirtyAny;          // zero: nothing pending (read by the batcher)
    int32_t stackDepth;
};
extern Shadow g_State;

void SetDefaults();
void SetRenderState(int id, uint32_t value);
void SetSamplerState(int stage, int state, uint32_t value);
void SetDefaultSamplers(bool linear);
void SetTexture(int stage, Texture* texture);
void ForgetTexture(Texture* texture);
void Flush();
void SaveStates();
void RestoreStates(bool restoreTextures);
uint32_t PeekPrevState(int id);
// Sets every dirty bit so the next Flush re-sends everything.
void MarkAllDirty();

inline uint32_t GetRenderState(int id) { return g_State.pendingRender[id]; }
inline uint32_t GetSamplerState(int stage, int state) { return g_State.pendingSampler[stage * kSamplerStates + state]; }

} // namespace RenderStateManager

extern float GR_DrawDepth;
void GR_SetDepth(float depth);
