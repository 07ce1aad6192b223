// The graphics device the engine draws through: a small device and immediate
// context in the shape the graphics layer was written against (explicit
// state objects, views folded into textures, constant buffers by slot,
// results as signed codes). Two backends implement it: OpenGL 3.3 core over
// an SDL2 window (gl/), and a recording device that draws nothing and keeps
// every call for tests (recording/).
//
// Conventions every backend keeps, whatever its API does natively:
// - depth runs 0..1; row 0 of a target, of an upload and of a read-back is
//   the top row; only the copy to the window flips;
// - front faces are clockwise;
// - colour words hold red in the low byte;
// - matrices are row-major and transform row vectors (shaders see them as
//   written; the backend transposes nothing).
// Everything runs on the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

// Result codes: negative is failure. The values are fixed so that reports
// print the same numbers on every backend.
using GpuResult = int32_t;
constexpr GpuResult kGpuOk = 0;
constexpr GpuResult kGpuFalse = 1;                            // success, nothing done
constexpr GpuResult kGpuErrFail = int32_t(0x80004005u);
constexpr GpuResult kGpuErrNotImpl = int32_t(0x80004001u);
constexpr GpuResult kGpuErrOutOfMemory = int32_t(0x8007000Eu);
constexpr GpuResult kGpuErrInvalidArg = int32_t(0x80070057u);
constexpr GpuResult kGpuErrInvalidCall = int32_t(0x887A0001u);
constexpr GpuResult kGpuErrNotFound = int32_t(0x887A0002u);
constexpr GpuResult kGpuErrDeviceRemoved = int32_t(0x887A0005u);
constexpr GpuResult kGpuErrDeviceReset = int32_t(0x887A0007u);
constexpr GpuResult kGpuErrWasStillDrawing = int32_t(0x887A000Au);
constexpr GpuResult kGpuErrNotCurrentlyAvailable = int32_t(0x887A0022u);
inline bool GpuFailed(GpuResult r) { return r < 0; }

// Objects are handles into the device's own tables; 0 is none. A handle is
// valid from its creation until Release; using a released or foreign handle
// is a no-op (or kGpuErrInvalidArg), never undefined behaviour.
struct GpuTexture { uint32_t id = 0; explicit operator bool() const { return id != 0; } };
struct GpuBuffer { uint32_t id = 0; explicit operator bool() const { return id != 0; } };
struct GpuBlendState { uint32_t id = 0; explicit operator bool() const { return id != 0; } };
struct GpuDepthStencilState { uint32_t id = 0; explicit operator bool() const { return id != 0; } };
struct GpuRasterizerState { uint32_t id = 0; explicit operator bool() const { return id != 0; } };
struct GpuSamplerState { uint32_t id = 0; explicit operator bool() const { return id != 0; } };
struct GpuShader { uint32_t id = 0; explicit operator bool() const { return id != 0; } };
struct GpuInputLayout { uint32_t id = 0; explicit operator bool() const { return id != 0; } };

enum class GpuFormat : uint8_t {
    Unknown,
    RGBA8,      // 8-bit unorm, red in the lowest byte
    BGRA8,      // the window's back buffer
    R8, RG8, RGBA4, R16F, RGBA16F, R32F, RGBA32F,
    D24S8,      // depth 24 unorm + stencil 8
    BC1, BC2, BC3, BC7,
};

enum GpuBind : uint32_t {
    kGpuBindVertex = 0x1,
    kGpuBindIndex = 0x2,
    kGpuBindConstant = 0x4,
    kGpuBindShaderResource = 0x8,
    kGpuBindRenderTarget = 0x20,
    kGpuBindDepthStencil = 0x40,
};

struct GpuTextureDesc {
    uint32_t width = 0, height = 0;
    uint32_t mipLevels = 1;     // 0: the full chain
    GpuFormat format = GpuFormat::RGBA8;
    uint32_t sampleCount = 1;   // above 1: multisampled (render targets only)
    uint32_t bind = kGpuBindShaderResource;
};

// Initial or updated contents of one mip level; rowPitch in bytes (for block
// formats the pitch of one row of 4x4 blocks).
struct GpuSubresourceData {
    const void* data = nullptr;
    uint32_t rowPitch = 0;
};

struct GpuBufferDesc {
    uint32_t byteSize = 0;
    uint32_t bind = kGpuBindVertex;
    bool dynamic = false;       // Map(discard / no-overwrite) allowed
};

// State-object descriptions. Enumerations keep the numbering of the API the
// graphics layer was written against so its mapping tables read the same.
enum class GpuBlend : uint8_t {
    Zero = 1, One = 2, SrcColor = 3, InvSrcColor = 4, SrcAlpha = 5, InvSrcAlpha = 6,
    DestAlpha = 7, InvDestAlpha = 8, DestColor = 9, InvDestColor = 10, SrcAlphaSat = 11,
    BlendFactor = 14, InvBlendFactor = 15,
};
enum class GpuBlendOp : uint8_t { Add = 1, Subtract = 2, RevSubtract = 3, Min = 4, Max = 5 };
enum class GpuComparison : uint8_t {
    Never = 1, Less = 2, Equal = 3, LessEqual = 4, Greater = 5, NotEqual = 6, GreaterEqual = 7, Always = 8,
};
enum class GpuStencilOp : uint8_t {
    Keep = 1, Zero = 2, Replace = 3, IncrSat = 4, DecrSat = 5, Invert = 6, Incr = 7, Decr = 8,
};
enum class GpuFill : uint8_t { Wireframe = 2, Solid = 3 };
enum class GpuCull : uint8_t { None = 1, Front = 2, Back = 3 };
enum class GpuAddress : uint8_t { Wrap = 1, Mirror = 2, Clamp = 3, Border = 4, MirrorOnce = 5 };
// Filter codes: 0x0..0x15 point/linear combinations (0x10 min linear, 0x4 mag
// linear, 0x1 mip linear), 0x55 anisotropic.
constexpr uint32_t kGpuFilterAnisotropic = 0x55;

struct GpuTargetBlendDesc {
    bool blendEnable = false;
    GpuBlend src = GpuBlend::One, dest = GpuBlend::Zero;
    GpuBlendOp op = GpuBlendOp::Add;
    GpuBlend srcAlpha = GpuBlend::One, destAlpha = GpuBlend::Zero;
    GpuBlendOp opAlpha = GpuBlendOp::Add;
    uint8_t writeMask = 0xF;    // 1 red, 2 green, 4 blue, 8 alpha
};
struct GpuBlendDesc {
    bool alphaToCoverage = false;
    bool independentBlend = false;
    GpuTargetBlendDesc target[8];
};

struct GpuStencilFaceDesc {
    GpuStencilOp failOp = GpuStencilOp::Keep, depthFailOp = GpuStencilOp::Keep, passOp = GpuStencilOp::Keep;
    GpuComparison func = GpuComparison::Always;
};
struct GpuDepthStencilDesc {
    bool depthEnable = true;
    bool depthWrite = true;
    GpuComparison depthFunc = GpuComparison::Less;
    bool stencilEnable = false;
    uint8_t stencilReadMask = 0xFF, stencilWriteMask = 0xFF;
    GpuStencilFaceDesc front, back;
};

struct GpuRasterizerDesc {
    GpuFill fill = GpuFill::Solid;
    GpuCull cull = GpuCull::Back;
    bool frontCounterClockwise = false;
    int32_t depthBias = 0;
    float depthBiasClamp = 0.0f, slopeScaledDepthBias = 0.0f;
    bool depthClip = true, scissor = false, multisample = false, antialiasedLines = false;
};

struct GpuSamplerDesc {
    uint32_t filter = 0x15;
    GpuAddress u = GpuAddress::Clamp, v = GpuAddress::Clamp, w = GpuAddress::Clamp;
    float mipLodBias = 0.0f;
    uint32_t maxAnisotropy = 1;
    GpuComparison comparison = GpuComparison::Never;
    float border[4] = {0, 0, 0, 0};
    float minLod = 0.0f, maxLod = 3.402823466e38f;
};

enum class GpuStage : uint8_t { Vertex, Pixel };

// Shaders are GLSL 330 core text on every backend. Bindings by name, so the
// same text links on GL 3.3 without explicit binding layouts:
//   uniform blocks "qv_VSCB<n>" / "qv_PSCB<n>" take constant-buffer slot n of
//   their stage; sampler uniforms "qv_Tex<n>" take texture and sampler slot n;
//   vertex inputs "qv_In<n>" take input-layout element n.
struct GpuShaderSource {
    GpuStage stage = GpuStage::Vertex;
    std::string glsl;
};

enum class GpuElementFormat : uint8_t {
    Float1, Float2, Float3, Float4,
    UByte4Norm,     // colour word: red in the lowest byte
    UByte4,
};
struct GpuInputElement {
    GpuElementFormat format = GpuElementFormat::Float3;
    uint32_t offset = 0;        // bytes into the vertex
};

enum class GpuTopology : uint8_t { PointList = 1, LineList = 2, LineStrip = 3, TriangleList = 4, TriangleStrip = 5 };

struct GpuViewport { float x = 0, y = 0, width = 0, height = 0, minDepth = 0, maxDepth = 1; };
struct GpuRect { int32_t left = 0, top = 0, right = 0, bottom = 0; };

enum class GpuMap : uint8_t { WriteDiscard, WriteNoOverwrite };

constexpr int kGpuMaxTargets = 4;
constexpr int kGpuMaxStages = 8;
constexpr int kGpuMaxConstantSlots = 8;
constexpr int kGpuMaxInputElements = 32;

class GpuDevice {
public:
    virtual ~GpuDevice() = default;

    // ---- identity and limits ----
    virtual const char* Name() const = 0;            // "OpenGL" / "Recording"
    virtual std::string RendererText() const = 0;    // what the driver calls itself
    virtual uint32_t MaxTextureDimension() const = 0;
    // Sample counts 2, 4, 8, 16 usable for both RGBA8 and D24S8 targets: bit n set.
    virtual uint32_t MultisampleMask() const = 0;
    virtual bool IsFormatSupported(GpuFormat format) const = 0;
    // Set when the device was lost; cleared by Recreate.
    virtual GpuResult DeviceRemovedReason() const = 0;
    // Rebuilds the device after a loss: every object handle stays valid but
    // its contents are gone (textures and buffers come back zeroed).
    virtual GpuResult Recreate() = 0;

    // ---- object creation ----
    virtual GpuResult CreateTexture2D(const GpuTextureDesc& desc, const GpuSubresourceData* initialLevels,
                                      GpuTexture* out) = 0;
    virtual GpuResult CreateBuffer(const GpuBufferDesc& desc, const void* initial, GpuBuffer* out) = 0;
    virtual GpuResult CreateBlendState(const GpuBlendDesc& desc, GpuBlendState* out) = 0;
    virtual GpuResult CreateDepthStencilState(const GpuDepthStencilDesc& desc, GpuDepthStencilState* out) = 0;
    virtual GpuResult CreateRasterizerState(const GpuRasterizerDesc& desc, GpuRasterizerState* out) = 0;
    virtual GpuResult CreateSamplerState(const GpuSamplerDesc& desc, GpuSamplerState* out) = 0;
    // A shader that does not compile answers kGpuErrFail with the compiler's
    // text in *log (when given).
    virtual GpuResult CreateShader(const GpuShaderSource& source, GpuShader* out, std::string* log) = 0;
    // Whether a vertex and a pixel shader work together (their interface
    // matches): kGpuErrFail with the linker's text in *log when not. A pair
    // that passes is ready to draw with. A device without a link step takes
    // every pair.
    virtual GpuResult LinkShaders(GpuShader vertex, GpuShader pixel, std::string* log)
    {
        (void)vertex, (void)pixel, (void)log;
        return kGpuOk;
    }
    // Checked against the vertex shader's inputs: every qv_In<n> it reads must
    // have element n (kGpuErrInvalidArg otherwise).
    virtual GpuResult CreateInputLayout(const GpuInputElement* elements, uint32_t count, uint32_t stride,
                                        GpuShader vertexShader, GpuInputLayout* out) = 0;

    virtual void Release(GpuTexture h) = 0;
    virtual void Release(GpuBuffer h) = 0;
    virtual void Release(GpuBlendState h) = 0;
    virtual void Release(GpuDepthStencilState h) = 0;
    virtual void Release(GpuRasterizerState h) = 0;
    virtual void Release(GpuSamplerState h) = 0;
    virtual void Release(GpuShader h) = 0;
    virtual void Release(GpuInputLayout h) = 0;

    // ---- resource contents ----
    // Replaces a rectangle of one mip level (box null: the whole level).
    virtual void UpdateTexture(GpuTexture tex, uint32_t mipLevel, const GpuRect* box,
                               const GpuSubresourceData& data) = 0;
    virtual void UpdateBuffer(GpuBuffer buf, uint32_t offset, const void* data, uint32_t size) = 0;
    // Map of a dynamic buffer; Unmap hands the bytes to the device.
    virtual GpuResult Map(GpuBuffer buf, GpuMap mode, void** data) = 0;
    virtual void Unmap(GpuBuffer buf) = 0;
    virtual void GenerateMips(GpuTexture tex) = 0;
    // Resolves a multisampled texture into a single-sampled one of its size.
    virtual void ResolveTexture(GpuTexture dest, GpuTexture source) = 0;
    virtual void CopyTexture(GpuTexture dest, GpuTexture source) = 0;
    // Reads a rectangle of mip 0 into tightly packed rows, top row first.
    // RGBA8 targets read as RGBA8; D24S8 reads 32-bit words (depth in the low
    // 24 bits).
    virtual GpuResult ReadTexture(GpuTexture tex, const GpuRect& rect, void* out, uint32_t outRowPitch) = 0;

    // ---- pipeline binding ----
    // Colour targets (null entries allowed) and an optional depth target;
    // no colour target at all binds the window's back buffer.
    virtual void SetRenderTargets(const GpuTexture* colour, uint32_t count, GpuTexture depth) = 0;
    virtual void SetViewport(const GpuViewport& vp) = 0;
    virtual void SetScissor(const GpuRect& rect) = 0;
    virtual void SetBlendState(GpuBlendState state, const float blendFactor[4], uint32_t sampleMask) = 0;
    virtual void SetDepthStencilState(GpuDepthStencilState state, uint32_t stencilRef) = 0;
    virtual void SetRasterizerState(GpuRasterizerState state) = 0;
    virtual void SetSamplers(GpuStage stage, uint32_t firstSlot, const GpuSamplerState* samplers, uint32_t count) = 0;
    virtual void SetTextures(GpuStage stage, uint32_t firstSlot, const GpuTexture* textures, uint32_t count) = 0;
    virtual void SetConstantBuffer(GpuStage stage, uint32_t slot, GpuBuffer buffer) = 0;
    virtual void SetShaders(GpuShader vertex, GpuShader pixel) = 0;
    virtual void SetInputLayout(GpuInputLayout layout) = 0;
    virtual void SetVertexBuffer(GpuBuffer buffer, uint32_t stride, uint32_t offset) = 0;
    virtual void SetTopology(GpuTopology topology) = 0;

    // ---- commands ----
    virtual void ClearTarget(GpuTexture target, const float rgba[4]) = 0;   // none: the back buffer
    virtual void ClearDepthStencil(GpuTexture depth, bool clearDepth, bool clearStencil, float d, uint8_t s) = 0;
    // Clears a rectangle of the bound targets: every colour target when rgba
    // is given, the depth target's depth and/or stencil when asked. Nothing
    // outside the rectangle changes.
    virtual void ClearBoundRect(const GpuRect& rect, const float* rgba, bool clearDepth, bool clearStencil, float d,
                                uint8_t s) = 0;
    virtual void Draw(uint32_t vertexCount, uint32_t firstVertex) = 0;
    virtual void Flush() = 0;

    // ---- the window's back buffer (the swap chain) ----
    // Sizes (or re-sizes) the back buffer; the GL backend keeps its objects.
    virtual GpuResult ResizeBackBuffer(uint32_t width, uint32_t height) = 0;
    virtual void SetSwapInterval(int interval) = 0;
    // Shows the back buffer: the window's framebuffer swap on GL.
    virtual GpuResult Present(int syncInterval, uint32_t flags) = 0;
    virtual uint32_t BackBufferWidth() const = 0;
    virtual uint32_t BackBufferHeight() const = 0;
    // Copies a whole colour texture onto the whole back buffer (scaled, no
    // blending, state untouched): the frame copy. Row 0 of the texture lands
    // on the top row of the window.
    virtual void BlitToBackBuffer(GpuTexture source) = 0;

    // Test hook: the next checked call reports a device loss.
    virtual void SimulateDeviceLoss() = 0;
};

// The device the engine draws through (null before start-up and when none
// could be made).
GpuDevice* Gpu_Device();
void Gpu_SetDevice(GpuDevice* device);

} // namespace host
