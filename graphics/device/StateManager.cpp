/*
 * Turns the device-level render state into GPU objects and constant buffers just before a draw.
 * GR_D3D_SetRenderState stores a value in g_DeviceState and raises the dirty flag of the group
 * that uses it; GR_D3D_ApplyPipelineState then rebuilds and binds the flagged groups and clears
 * their flags. State objects are released and made anew when their group changes, while the
 * constant buffers are created on first use and afterwards just refilled. With a shader other than
 * the built-in ones, the constant groups are skipped and stay flagged for a later built-in draw.
 */
#include "graphics/device/StateManager.h"

#include <cstring>

#include "Platform/Matrix.h"
#include "graphics/device/Display.h"
#include "graphics/device/Transforms.h"

DeviceStateBlock g_DeviceState = {};
bool g_UseLitShader = false;

namespace {

using namespace host;

// Byte sizes of the built-in shaders' constant buffers.
constexpr uint32_t kMatrixBufferSize = 192;
constexpr uint32_t kVertexMaterialSize = 16;
// 16 bytes of ambient colour, then two arrays of eight 32-byte lights: 16 + 2 * 8 * 32 = 528.
constexpr uint32_t kLightBufferSize = 528;
// The fields end at byte 24; the size is rounded up because Direct3D constant buffers come in
// multiples of 16 bytes.
constexpr uint32_t kPixelMaterialSize = 32;

// These handles are owned here, one live object per kind and sampler stage; an empty handle means
// not created, released or failed.
GpuBlendState s_blend;
GpuDepthStencilState s_depthStencil;
GpuRasterizerState s_rasterizer;
GpuSamplerState s_samplers[8];
GpuBuffer s_matrixBuffer, s_vertexMaterial, s_lightBuffer, s_pixelMaterial;

template <typename T>
void ReleaseObject(GpuDevice* dev, T& h)
{
    if (h && dev) dev->Release(h);
    h = T{};
}

// Creates a constant buffer once; false when it could not be made.
bool EnsureBuffer(GpuDevice* dev, GpuBuffer& buf, uint32_t size, int line)
{
    if (buf) return true;
    GpuBufferDesc desc;
    desc.byteSize = size;
    desc.bind = kGpuBindConstant;
    desc.dynamic = false;
    const GpuResult hr = dev->CreateBuffer(desc, nullptr, &buf);
    GR_D3D_CheckHResult(hr, "GR_D3D_Device->CreateBuffer", __FILE__, line);
    // Leaves an empty handle behind, so the next call tries again instead of taking a failed
    // buffer for a finished one.
    if (GpuFailed(hr)) buf = GpuBuffer{};
    return bool(buf);
}

inline void Put(uint8_t* bytes, uint32_t offset, const void* src, uint32_t size)
{
    std::memcpy(bytes + offset, src, size);
}
inline void PutU32(uint8_t* bytes, uint32_t offset, uint32_t v) { Put(bytes, offset, &v, 4); }
inline void PutF32(uint8_t* bytes, uint32_t offset, float v) { Put(bytes, offset, &v, 4); }

// Sends three 64-byte matrices: world at 0, world-view at 64 and world-view times projection at
// 128. The product is computed here at each upload, so a change of the projection alone also needs
// kDirtyMatrices.
void UploadMatrices(GpuDevice* dev)
{
    if (!EnsureBuffer(dev, s_matrixBuffer, kMatrixBufferSize, __LINE__)) return;
    uint8_t bytes[kMatrixBufferSize];
    float wvp[16];
    Matrix_Multiply(wvp, g_Matrices[kMatrixWorldView], g_Matrices[kMatrixProjection]);
    Put(bytes, 0, g_Matrices[kMatrixWorld], 64);
    Put(bytes, 64, g_Matrices[kMatrixWorldView], 64);
    Put(bytes, 128, wvp, 64);
    dev->UpdateBuffer(s_matrixBuffer, 0, bytes, kMatrixBufferSize);
    dev->SetConstantBuffer(GpuStage::Vertex, 0, s_matrixBuffer);
}

void UploadVertexMaterial(GpuDevice* dev)
{
    if (!EnsureBuffer(dev, s_vertexMaterial, kVertexMaterialSize, __LINE__)) return;
    const DeviceStateBlock& d = g_DeviceState;
    uint8_t bytes[kVertexMaterialSize];
    PutU32(bytes, 0, d.lightingEnable ? 1 : 0);
    PutU32(bytes, 4, d.fogEnable ? 1 : 0);
    PutF32(bytes, 8, d.fogStart);
    // The fog range is stored as a reciprocal: start 100 and end 300 give 1 / 200 = 0.005. An
    // empty or reversed range gives 1.0, which avoids dividing by zero.
    const float range = d.fogEnd - d.fogStart;
    PutF32(bytes, 12, range > 0.0f ? 1.0f / range : 1.0f);
    dev->UpdateBuffer(s_vertexMaterial, 0, bytes, kVertexMaterialSize);
    dev->SetConstantBuffer(GpuStage::Vertex, 1, s_vertexMaterial);
}

void UploadPixelMaterial(GpuDevice* dev)
{
    if (!EnsureBuffer(dev, s_pixelMaterial, kPixelMaterialSize, __LINE__)) return;
    const DeviceStateBlock& d = g_DeviceState;
    uint8_t bytes[kPixelMaterialSize] = {};
    PutU32(bytes, 0, d.fogEnable ? 1 : 0);
    const float scale = 1.0f / 255.0f;
    // The lowest byte goes first and the top byte is ignored: 0x00FF8000 gives 0.0, 0.502 and 1.0.
    PutF32(bytes, 4, float(d.fogColour & 0xFF) * scale);
    PutF32(bytes, 8, float((d.fogColour >> 8) & 0xFF) * scale);
    PutF32(bytes, 12, float((d.fogColour >> 16) & 0xFF) * scale);
    PutU32(bytes, 16, d.alphaTestEnable ? 1 : 0);
    PutF32(bytes, 20, float(d.alphaRef) / 255.0f);
    dev->UpdateBuffer(s_pixelMaterial, 0, bytes, kPixelMaterialSize);
    dev->SetConstantBuffer(GpuStage::Pixel, 0, s_pixelMaterial);
}

GpuBlendOp BlendOp(uint32_t op)
{
    switch (op) {
    case 1: return GpuBlendOp::RevSubtract;
    case 2: return GpuBlendOp::Subtract;
    case 3: return GpuBlendOp::Min;
    case 4: return GpuBlendOp::Max;
    default: return GpuBlendOp::Add;
    }
}

void ApplyBlend(GpuDevice* dev)
{
    const DeviceStateBlock& d = g_DeviceState;
    ReleaseObject(dev, s_blend);
    GpuBlendDesc desc;
    desc.alphaToCoverage = false;
    desc.independentBlend = false;
    for (auto& t : desc.target) {
        t.blendEnable = false;
        t.src = t.dest = t.srcAlpha = t.destAlpha = GpuBlend(0);
        t.op = t.opAlpha = GpuBlendOp(0);
        t.writeMask = 0;
    }
    GpuTargetBlendDesc& t = desc.target[0];
    t.blendEnable = d.blendEnable != 0;
    t.src = GR_D3D_BlendFactor(d.srcBlend);
    t.dest = GR_D3D_BlendFactor(d.destBlend);
    t.op = BlendOp(d.blendOp);
    t.srcAlpha = GR_D3D_BlendFactorAlpha(d.srcBlendAlpha);
    t.destAlpha = GR_D3D_BlendFactorAlpha(d.destBlendAlpha);
    t.opAlpha = BlendOp(d.blendOpAlpha);
    t.writeMask = uint8_t(d.colourWriteMask & 0xF);
    const GpuResult hr = dev->CreateBlendState(desc, &s_blend);
    GR_D3D_CheckHResult(hr, "GR_D3D_Device->CreateBlendState", __FILE__, __LINE__);
    if (GpuFailed(hr)) s_blend = GpuBlendState{};
    // With this constant at zero, engine factor 14 works as zero and 15 as one.
    const float factor[4] = {0, 0, 0, 0};
    dev->SetBlendState(s_blend, factor, 0xFFFFFFFFu);
}

void ApplyDepthStencil(GpuDevice* dev)
{
    const DeviceStateBlock& d = g_DeviceState;
    ReleaseObject(dev, s_depthStencil);
    GpuDepthStencilDesc desc;
    desc.depthEnable = d.depthTest != 0;
    desc.depthWrite = d.depthWrite != 0;
    desc.depthFunc = GR_D3D_ComparisonFunc(d.depthFunc);
    desc.stencilEnable = d.stencilEnable != 0;
    desc.stencilReadMask = uint8_t(d.stencilReadMask & 0xFF);
    desc.stencilWriteMask = uint8_t(d.stencilWriteMask & 0xFF);
    desc.front.failOp = GR_D3D_StencilOp(d.stencilFail);
    desc.front.depthFailOp = GR_D3D_StencilOp(d.stencilDepthFail);
    desc.front.passOp = GR_D3D_StencilOp(d.stencilPass);
    desc.front.func = GR_D3D_ComparisonFunc(d.stencilFunc);
    // Both faces share one set of stencil rules, as the state block has no separate back-face
    // fields.
    desc.back = desc.front;
    const GpuResult hr = dev->CreateDepthStencilState(desc, &s_depthStencil);
    GR_D3D_CheckHResult(hr, "GR_D3D_Device->CreateDepthStencilState", __FILE__, __LINE__);
    if (GpuFailed(hr)) s_depthStencil = GpuDepthStencilState{};
    // The reference value is passed at bind time and is not part of the object, yet changing it
    // raises the same flag and so rebuilds the object too.
    dev->SetDepthStencilState(s_depthStencil, d.stencilRef);
}

void ApplyRasterizer(GpuDevice* dev)
{
    const DeviceStateBlock& d = g_DeviceState;
    ReleaseObject(dev, s_rasterizer);
    GpuRasterizerDesc desc;
    // 1 and 2 both draw wireframe; the default 3 and other values draw solid.
    desc.fill = (d.fillMode == 1 || d.fillMode == 2) ? GpuFill::Wireframe : GpuFill::Solid;
    desc.cull = d.cullMode == 1 ? GpuCull::Front : d.cullMode == 2 ? GpuCull::Back : GpuCull::None;
    desc.frontCounterClockwise = false;
    desc.depthBias = 0;
    desc.depthBiasClamp = 0.0f;
    desc.slopeScaledDepthBias = 0.0f;
    desc.depthClip = true;
    // Scissoring is on whatever the render states say, so pixels outside the device's current
    // scissor rectangle are dropped.
    desc.scissor = true;
    desc.multisample = false;
    desc.antialiasedLines = false;
    const GpuResult hr = dev->CreateRasterizerState(desc, &s_rasterizer);
    GR_D3D_CheckHResult(hr, "GR_D3D_Device->CreateRasterizerState", __FILE__, __LINE__);
    if (GpuFailed(hr)) s_rasterizer = GpuRasterizerState{};
    dev->SetRasterizerState(s_rasterizer);
}

} // namespace

// RenderStateManager::Flush calls this for each dirty state. The old value is not compared, so a
// call with a handled id flags its group for a rebuild or upload even if nothing changed;
// filtering is left to the caller.
void GR_D3D_SetRenderState(int id, uint32_t value)
{
    DeviceStateBlock& d = g_DeviceState;
    const uint8_t on = value != 0 ? 1 : 0;
    switch (id) {
    case 1: d.depthTest = on; d.dirty |= kDirtyDepthStencil; break;
    case 2: d.fillMode = value; d.dirty |= kDirtyRasterizer; break;
    case 4: d.depthWrite = on; d.dirty |= kDirtyDepthStencil; break;
    case 5: d.alphaTestEnable = on; d.dirty |= kDirtyPixelConstants; break;
    case 6: d.srcBlend = value; d.dirty |= kDirtyBlend; break;
    case 7: d.destBlend = value; d.dirty |= kDirtyBlend; break;
    case 8: d.cullMode = value; d.dirty |= kDirtyRasterizer; break;
    case 9: d.depthFunc = value; d.dirty |= kDirtyDepthStencil; break;
    case 10: d.alphaRef = value; d.dirty |= kDirtyPixelConstants; break;
    case 12: d.blendEnable = on; d.dirty |= kDirtyBlend; break;
    case 13: d.fogEnable = on; d.dirty |= kDirtyPixelConstants | kDirtyVertexConstants; break;
    case 15: d.fogColour = value; d.dirty |= kDirtyPixelConstants; break;
    // The float travels as raw bits: 0x3F800000 arrives as 1.0f, where a plain conversion would
    // give 1065353216.
    case 17: d.fogStart = __builtin_bit_cast(float, value); d.dirty |= kDirtyVertexConstants; break;
    case 18: d.fogEnd = __builtin_bit_cast(float, value); d.dirty |= kDirtyVertexConstants; break;
    case 21:
        d.lightingEnable = on;
        g_UseLitShader = on != 0;
        d.dirty |= kDirtyVertexConstants;
        break;
    case 24: d.colourWriteMask = value; d.dirty |= kDirtyBlend; break;
    case 25: d.stencilEnable = on; d.dirty |= kDirtyDepthStencil; break;
    case 26: d.stencilFail = value; d.dirty |= kDirtyDepthStencil; break;
    case 27: d.stencilDepthFail = value; d.dirty |= kDirtyDepthStencil; break;
    case 28: d.stencilPass = value; d.dirty |= kDirtyDepthStencil; break;
    case 29: d.stencilFunc = value; d.dirty |= kDirtyDepthStencil; break;
    case 30: d.stencilRef = value; d.dirty |= kDirtyDepthStencil; break;
    case 31: d.stencilReadMask = value; d.dirty |= kDirtyDepthStencil; break;
    case 32: d.stencilWriteMask = value; d.dirty |= kDirtyDepthStencil; break;
    case 34: d.srcBlendAlpha = value; d.dirty |= kDirtyBlend; break;
    case 35: d.destBlendAlpha = value; d.dirty |= kDirtyBlend; break;
    case 36: d.blendOp = value; d.dirty |= kDirtyBlend; break;
    case 37: d.blendOpAlpha = value; d.dirty |= kDirtyBlend; break;
    default: break; // reserved or stored-only states
    }
}

// Engine factors in these ranges share the device's numbers and are cast straight through; 12, 13
// and other values become Zero instead of an enum value the device may not know.
GpuBlend GR_D3D_BlendFactor(uint32_t f)
{
    if ((f >= 2 && f <= 11) || f == 14 || f == 15) return GpuBlend(f);
    return GpuBlend::Zero;
}

// Direct3D does not accept colour factors in the alpha half of a blend, so they are replaced by
// their alpha counterparts: 3 and 5 both give SrcAlpha.
GpuBlend GR_D3D_BlendFactorAlpha(uint32_t f)
{
    switch (f) {
    case 2: return GpuBlend::One;
    case 3: case 5: return GpuBlend::SrcAlpha;
    case 4: case 6: return GpuBlend::InvSrcAlpha;
    case 7: case 9: return GpuBlend::DestAlpha;
    case 8: case 10: return GpuBlend::InvDestAlpha;
    case 11: return GpuBlend::SrcAlphaSat;
    case 14: return GpuBlend::BlendFactor;
    case 15: return GpuBlend::InvBlendFactor;
    default: return GpuBlend::Zero;
    }
}

GpuComparison GR_D3D_ComparisonFunc(uint32_t f)
{
    return (f >= 1 && f <= 7) ? GpuComparison(f) : GpuComparison::Always;
}

GpuStencilOp GR_D3D_StencilOp(uint32_t op)
{
    return (op >= 2 && op <= 8) ? GpuStencilOp(op) : GpuStencilOp::Keep;
}

// Rebuilds the flagged stages and returns the highest rebuilt stage plus one, so the caller can
// bind a single run from slot 0. Flags on stages 1 and 4 give 5, and slots 0 to 4 are bound, the
// untouched ones with the handles they already had. Returns 0 when no stage was flagged or there
// is no device.
int GR_D3D_UpdateSamplers()
{
    GpuDevice* dev = Gpu_Device();
    if (!dev) return 0;
    const DeviceStateBlock& d = g_DeviceState;
    // Feature level 9_3 and below (texture limit 4096 or less) take no upper LOD.
    const bool lowFeatureLevel = dev->MaxTextureDimension() <= 4096;
    int result = 0;
    for (int stage = 0; stage < 8; ++stage) {
        const uint32_t bit = kDirtySamplerStage0 << stage;
        if (!(g_DeviceState.dirty & bit)) continue;
        ReleaseObject(dev, s_samplers[stage]);
        GpuSamplerDesc desc;
        // Mip filter 2 selects anisotropic filtering for the whole sampler, and the mag and min
        // settings are then ignored.
        if (d.mipFilter[stage] == 2) {
            desc.filter = kGpuFilterAnisotropic;
        } else {
            // One bit per filter, set for linear: mag, min and mip all at 1 give 0x4 + 0x10 + 0x1
            // = 0x15.
            desc.filter = (d.magFilter[stage] == 1 ? 0x4u : 0u) | (d.minFilter[stage] == 1 ? 0x10u : 0u) |
                          (d.mipFilter[stage] == 1 ? 0x1u : 0u);
        }
        desc.u = d.addressU[stage] == 0 ? GpuAddress::Wrap : GpuAddress::Clamp;
        desc.v = d.addressV[stage] == 0 ? GpuAddress::Wrap : GpuAddress::Clamp;
        desc.w = GpuAddress::Clamp;
        desc.mipLodBias = d.mipLodBias[stage];
        desc.maxAnisotropy = d.maxAniso[stage];
        desc.comparison = GpuComparison::Never;
        for (float& b : desc.border) b = 0.0f;
        desc.minLod = d.minLod[stage];
        desc.maxLod = lowFeatureLevel ? 3.402823466e38f : d.maxLod[stage];
        const GpuResult hr = dev->CreateSamplerState(desc, &s_samplers[stage]);
        GR_D3D_CheckHResult(hr, "", "", 0);
        if (GpuFailed(hr)) s_samplers[stage] = GpuSamplerState{};
        // Cleared even when creation failed, so the stage is not tried again until something flags
        // it.
        g_DeviceState.dirty &= ~bit;
        result = stage + 1;
    }
    return result;
}

// Fills and uploads the buffer but does not bind it; GR_D3D_ApplyPipelineState does that
// afterwards.
void GR_D3D_UpdateLightBuffer()
{
    GpuDevice* dev = Gpu_Device();
    if (!dev || !EnsureBuffer(dev, s_lightBuffer, kLightBufferSize, __LINE__)) return;
    const DeviceStateBlock& d = g_DeviceState;
    uint8_t bytes[kLightBufferSize];
    Put(bytes, 0, d.ambient, 16);
    for (int array = 0; array < 2; ++array) {
        for (int i = 0; i < 8; ++i) {
            // Light i keeps slot i in the array of its type, and slot i of the other array gets
            // the unused filler. An enabled point light 3 goes to 16 + 256 + 96 = 368.
            const uint32_t at = 16 + uint32_t(array) * 256 + uint32_t(i) * 32;
            const DeviceLight& l = d.lights[i];
            if (l.enabled && l.type == array) {
                Put(bytes, at, l.posdir, 12);
                PutF32(bytes, at + 12, l.range);
                Put(bytes, at + 16, l.colour, 16);
            } else {
                const float unused[8] = {0.0f, 1.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
                Put(bytes, at, unused, 32);
            }
        }
    }
    dev->UpdateBuffer(s_lightBuffer, 0, bytes, kLightBufferSize);
}

void GR_D3D_ApplyPipelineState(bool builtinShader)
{
    GpuDevice* dev = Gpu_Device();
    if (!dev || g_DeviceState.dirty == 0) return;
    // Taken as a copy because GR_D3D_UpdateSamplers clears bits in g_DeviceState.dirty while this
    // runs.
    const uint32_t dirty = g_DeviceState.dirty;
    if (builtinShader) {
        if (dirty & kDirtyMatrices) UploadMatrices(dev);
        if (dirty & kDirtyVertexConstants) UploadVertexMaterial(dev);
        if (dirty & kDirtyLights) {
            GR_D3D_UpdateLightBuffer();
            if (s_lightBuffer) dev->SetConstantBuffer(GpuStage::Vertex, 2, s_lightBuffer);
        }
        if (dirty & kDirtyPixelConstants) UploadPixelMaterial(dev);
    }
    if (dirty & kDirtyBlend) ApplyBlend(dev);
    if (dirty & kDirtyDepthStencil) ApplyDepthStencil(dev);
    if (dirty & kDirtyRasterizer) ApplyRasterizer(dev);
    if (dirty & kDirtySamplers) {
        const int n = GR_D3D_UpdateSamplers();
        if (n > 0) dev->SetSamplers(GpuStage::Pixel, 0, s_samplers, uint32_t(n));
    }
    // With dirty at 0x2002, a custom shader gets the new blend state and leaves 0x2000 set, so the
    // next built-in draw uploads the vertex constants.
    const uint32_t constants = kDirtyMatrices | kDirtyPixelConstants | kDirtyVertexConstants | kDirtyLights;
    g_DeviceState.dirty = builtinShader ? 0 : (dirty & constants);
}

// Leaves the dirty flags alone, so objects come back just for groups that are flagged at a later
// apply; to have everything rebuilt, the caller has to raise kDirtyAll.
void GR_D3D_ReleaseStateObjects()
{
    GpuDevice* dev = Gpu_Device();
    ReleaseObject(dev, s_blend);
    ReleaseObject(dev, s_depthStencil);
    ReleaseObject(dev, s_rasterizer);
    for (auto& s : s_samplers) ReleaseObject(dev, s);
    ReleaseObject(dev, s_matrixBuffer);
    ReleaseObject(dev, s_vertexMaterial);
    ReleaseObject(dev, s_lightBuffer);
    ReleaseObject(dev, s_pixelMaterial);
}
