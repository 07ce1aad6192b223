// The device-level copy of the render state and the objects built from it
// right before each draw: blend, depth-stencil, rasteriser and sampler state
// objects and the four constant buffers of the built-in shaders.
#pragma once

#include <cstdint>

#include "host/gpu/GpuDevice.h"

// Dirty flags of the device state block.
enum : uint32_t {
    kDirtyMatrices = 0x1,
    kDirtyBlend = 0x2,
    kDirtyDepthStencil = 0x4,
    kDirtyRasterizer = 0x8,
    kDirtySamplerStage0 = 0x10,     // << stage, stages 0..7
    kDirtySamplers = 0xFF0,
    kDirtyPixelConstants = 0x1000,
    kDirtyVertexConstants = 0x2000,
    kDirtyLights = 0x4000,
    kDirtyAll = 0x7FFF,
};

struct DeviceLight {
    float colour[4];
    int32_t type;               // 0 directional, 1 point
    float posdir[3];
    float range;
    uint8_t enabled;
};

struct DeviceStateBlock {
    uint32_t srcBlend, destBlend, srcBlendAlpha, destBlendAlpha, blendOp, blendOpAlpha, colourWriteMask;
    uint8_t blendEnable;
    uint8_t depthTest, depthWrite;
    uint32_t depthFunc;
    uint8_t stencilEnable;
    uint32_t stencilFail, stencilDepthFail, stencilPass, stencilFunc, stencilRef, stencilReadMask, stencilWriteMask;
    uint32_t fillMode, cullMode;
    uint8_t alphaTestEnable;
    uint32_t alphaRef;
    uint32_t fogColour;
    uint8_t fogEnable;
    float fogStart, fogEnd;
    uint8_t lightingEnable;
    // sampler fields, indexed by stage
    uint32_t magFilter[8], minFilter[8], mipFilter[8], addressU[8], addressV[8];
    float minLod[8], maxLod[8], mipLodBias[8];
    uint32_t maxAniso[8];
    float ambient[4];
    DeviceLight lights[8];
    uint32_t dirty;
};
extern DeviceStateBlock g_DeviceState;
// Selects the lit built-in vertex shader (render state 21).
extern bool g_UseLitShader;

void GR_D3D_SetRenderState(int id, uint32_t value);
void GR_D3D_ApplyPipelineState(bool builtinShader);
int GR_D3D_UpdateSamplers();
void GR_D3D_UpdateLightBuffer();
void GR_D3D_ReleaseStateObjects();
host::GpuBlend GR_D3D_BlendFactor(uint32_t engineFactor);
host::GpuBlend GR_D3D_BlendFactorAlpha(uint32_t engineFactor);
host::GpuComparison GR_D3D_ComparisonFunc(uint32_t engineFunc);
host::GpuStencilOp GR_D3D_StencilOp(uint32_t engineOp);
// Stage has a texture bound at the device (sampler objects are built only then).
bool GR_D3D_StageHasTexture(int stage);
