// The texture bound on each of the eight pixel-shader stages of the device.
#pragma once

struct Texture;

// Binds a stage (stages above 7 are ignored). Without force, binding the
// record the stage already has does nothing. A stage that had no record and
// gets one has its sampler object rebuilt at the next draw.
void GR_D3D_SetTexture(int stage, Texture* texture, bool force);
// The record bound on a stage, null for none or a stage outside 0..7.
Texture* GR_D3D_GetStageTexture(int stage);
