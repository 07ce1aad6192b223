// A device that draws nothing and records every call: one text line per
// call (kept in memory, and written to a file when one is given), plus what
// tests inspect: object descriptions, buffer and texture bytes, the bound
// pipeline, and each draw with the vertices it read.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "host/gpu/GpuDevice.h"

namespace host {

// Stands in for a GPU behind the GpuDevice interface, so code that draws can run and be checked
// without one. Create calls file descriptions in maps keyed by numeric id, the Set calls describe
// the state held in one Bindings value, and a draw is kept as a copy of that state with its vertex
// bytes. Tests drive the device through the interface, then read the results back through the
// inspection methods. A simulated loss is first pending and becomes real at a checked call.
class RecordingDevice final : public GpuDevice {
public:
    // out: where lines go as they are made (null: nowhere); keepLines: also
    // keep them in memory (tests), off for long engine runs into a file.
    explicit RecordingDevice(FILE* out = nullptr, bool keepLines = true);
    ~RecordingDevice() override;

    // Holds handles rather than descriptions, so finding out what a bound blend or sampler state
    // contains takes a further call such as BlendDesc or SamplerDesc. The initialisers are the
    // state of a device on which nothing has been set yet.
    struct Bindings {
        GpuTexture targets[kGpuMaxTargets];
        uint32_t targetCount = 0;
        GpuTexture depth;
        GpuViewport viewport;
        GpuRect scissor;
        GpuBlendState blend;
        float blendFactor[4] = {0, 0, 0, 0};
        // All 32 bits set lets every sample be written until SetBlendState supplies another mask.
        uint32_t sampleMask = 0xFFFFFFFFu;
        GpuDepthStencilState depthStencil;
        uint32_t stencilRef = 0;
        GpuRasterizerState rasterizer;
        // The first index separates the two shader stages, so slot 0 of one stage and slot 0 of
        // the other are different bindings.
        GpuSamplerState samplers[2][kGpuMaxStages];
        GpuTexture textures[2][kGpuMaxStages];
        GpuBuffer constants[2][kGpuMaxConstantSlots];
        GpuShader vertexShader, pixelShader;
        GpuInputLayout layout;
        GpuBuffer vertexBuffer;
        uint32_t stride = 0, offset = 0;
        GpuTopology topology = GpuTopology::TriangleList;
    };
    // Holds the bindings by value, so state set after the draw does not alter what was recorded
    // for it.
    struct DrawRecord {
        Bindings bound;
        uint32_t vertexCount = 0, firstVertex = 0;
        // A copy, not a pointer into the buffer, so rewriting that buffer for the next draw leaves
        // this record intact. A stride of 20 and a vertexCount of 3 give 60 bytes.
        std::vector<uint8_t> vertices;   // the bytes the draw read (stride x count)
    };
    struct TextureRecord {
        GpuTextureDesc desc;
        // With no padding between rows, a row starts at its index times the row size: at 4 bytes a
        // pixel and 16 pixels across, row 3 starts at byte 192.
        std::vector<std::vector<uint8_t>> levels;   // tightly packed rows; empty: never written
    };

    // ---- inspection ----
    const std::vector<std::string>& Lines() const { return m_lines; }
    // Empties only the copy in memory. Text already written to the file stays, and ids keep
    // counting from where they were.
    void ClearLines() { m_lines.clear(); }
    // This is the live state, not a snapshot: copy it before making further calls if the two are
    // to be compared.
    const Bindings& Bound() const { return m_bound; }
    // References to single records can dangle once another draw is added, because the vector may
    // move its elements, and they do so after ClearDraws.
    const std::vector<DrawRecord>& Draws() const { return m_draws; }
    void ClearDraws() { m_draws.clear(); }
    const std::vector<uint8_t>* BufferBytes(GpuBuffer b) const;
    const TextureRecord* TextureInfo(GpuTexture t) const;
    const GpuBlendDesc* BlendDesc(GpuBlendState s) const;
    const GpuDepthStencilDesc* DepthStencilDesc(GpuDepthStencilState s) const;
    const GpuRasterizerDesc* RasterizerDesc(GpuRasterizerState s) const;
    const GpuSamplerDesc* SamplerDesc(GpuSamplerState s) const;
    // Objects of each kind alive now, and created so far.
    size_t LiveObjects() const;
    // Releasing an object does not lower this, so the difference between two readings shows how
    // many were created in between, even if they are already gone.
    uint64_t Created() const { return m_created; }
    uint64_t Presents() const { return m_presents; }
    int SwapInterval() const { return m_swapInterval; }
    // Answers of the shader creation: the next CreateShader fails with this
    // compiler text when set.
    void FailNextShader(const std::string& log) { m_failShader = log; m_failShaderSet = true; }
    // Linking checks the stage interface as GL does: a qv_Var<n> that both
    // stages declare has the same type in both.

    // ---- GpuDevice ----
    const char* Name() const override { return "Recording"; }
    std::string RendererText() const override { return "Recording device (no pixels)"; }
    uint32_t MaxTextureDimension() const override { return 16384; }
    // Bit n stands for n samples: the value is 4 + 16 + 256 = 0x114, which offers 2, 4 and 8
    // samples but not 16.
    uint32_t MultisampleMask() const override { return (1u << 2) | (1u << 4) | (1u << 8); }
    bool IsFormatSupported(GpuFormat format) const override { return format != GpuFormat::Unknown; }
    // Looks at m_lost alone, so a loss that is still pending reads as kGpuOk here.
    GpuResult DeviceRemovedReason() const override { return m_lost ? kGpuErrDeviceRemoved : kGpuOk; }
    GpuResult Recreate() override;

    GpuResult CreateTexture2D(const GpuTextureDesc& desc, const GpuSubresourceData* initialLevels,
                              GpuTexture* out) override;
    GpuResult CreateBuffer(const GpuBufferDesc& desc, const void* initial, GpuBuffer* out) override;
    GpuResult CreateBlendState(const GpuBlendDesc& desc, GpuBlendState* out) override;
    GpuResult CreateDepthStencilState(const GpuDepthStencilDesc& desc, GpuDepthStencilState* out) override;
    GpuResult CreateRasterizerState(const GpuRasterizerDesc& desc, GpuRasterizerState* out) override;
    GpuResult CreateSamplerState(const GpuSamplerDesc& desc, GpuSamplerState* out) override;
    GpuResult CreateShader(const GpuShaderSource& source, GpuShader* out, std::string* log) override;
    GpuResult LinkShaders(GpuShader vertex, GpuShader pixel, std::string* log) override;
    GpuResult CreateInputLayout(const GpuInputElement* elements, uint32_t count, uint32_t stride,
                                GpuShader vertexShader, GpuInputLayout* out) override;

    void Release(GpuTexture h) override;
    void Release(GpuBuffer h) override;
    void Release(GpuBlendState h) override;
    void Release(GpuDepthStencilState h) override;
    void Release(GpuRasterizerState h) override;
    void Release(GpuSamplerState h) override;
    void Release(GpuShader h) override;
    void Release(GpuInputLayout h) override;

    void UpdateTexture(GpuTexture tex, uint32_t mipLevel, const GpuRect* box,
                       const GpuSubresourceData& data) override;
    void UpdateBuffer(GpuBuffer buf, uint32_t offset, const void* data, uint32_t size) override;
    GpuResult Map(GpuBuffer buf, GpuMap mode, void** data) override;
    void Unmap(GpuBuffer buf) override;
    void GenerateMips(GpuTexture tex) override;
    void ResolveTexture(GpuTexture dest, GpuTexture source) override;
    void CopyTexture(GpuTexture dest, GpuTexture source) override;
    GpuResult ReadTexture(GpuTexture tex, const GpuRect& rect, void* out, uint32_t outRowPitch) override;

    void SetRenderTargets(const GpuTexture* colour, uint32_t count, GpuTexture depth) override;
    void SetViewport(const GpuViewport& vp) override;
    void SetScissor(const GpuRect& rect) override;
    // The 4 in the parameter is not enforced by the language, which passes a plain pointer: the
    // caller has to supply four floats.
    void SetBlendState(GpuBlendState state, const float blendFactor[4], uint32_t sampleMask) override;
    void SetDepthStencilState(GpuDepthStencilState state, uint32_t stencilRef) override;
    void SetRasterizerState(GpuRasterizerState state) override;
    // Slots are consecutive: firstSlot 2 with count 3 covers slots 2, 3 and 4 of the stage, out of
    // the kGpuMaxStages that Bindings has room for.
    void SetSamplers(GpuStage stage, uint32_t firstSlot, const GpuSamplerState* samplers, uint32_t count) override;
    void SetTextures(GpuStage stage, uint32_t firstSlot, const GpuTexture* textures, uint32_t count) override;
    void SetConstantBuffer(GpuStage stage, uint32_t slot, GpuBuffer buffer) override;
    void SetShaders(GpuShader vertex, GpuShader pixel) override;
    void SetInputLayout(GpuInputLayout layout) override;
    void SetVertexBuffer(GpuBuffer buffer, uint32_t stride, uint32_t offset) override;
    void SetTopology(GpuTopology topology) override;

    void ClearTarget(GpuTexture target, const float rgba[4]) override;
    void ClearDepthStencil(GpuTexture depth, bool clearDepth, bool clearStencil, float d, uint8_t s) override;
    void ClearBoundRect(const GpuRect& rect, const float* rgba, bool clearDepth, bool clearStencil, float d,
                        uint8_t s) override;
    void Draw(uint32_t vertexCount, uint32_t firstVertex) override;
    void Flush() override;

    GpuResult ResizeBackBuffer(uint32_t width, uint32_t height) override;
    void SetSwapInterval(int interval) override;
    GpuResult Present(int syncInterval, uint32_t flags) override;
    uint32_t BackBufferWidth() const override { return m_backWidth; }
    uint32_t BackBufferHeight() const override { return m_backHeight; }
    void BlitToBackBuffer(GpuTexture source) override;

    void SimulateDeviceLoss() override;

private:
    // The hidden this pointer counts as argument 1, which makes fmt number 2 and the values number
    // 3. The compiler then checks the values against the format.
    void Line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
    // A checked call: a pending simulated loss turns into the loss here.
    bool LostNow();
    // Increments before returning, so the first id is 1 and 0 is left free. The counter is shared
    // between kinds: if a texture takes 5, a buffer made next takes 6.
    uint32_t NewId() { ++m_created; return ++m_nextId; }

    FILE* m_out;
    bool m_keepLines;
    std::vector<std::string> m_lines;
    uint32_t m_nextId = 0;
    uint64_t m_created = 0;
    // Map entries stay in place while others are added or erased, so a pointer to a record holds
    // until that record itself is erased.
    std::map<uint32_t, TextureRecord> m_textures;
    struct BufferRecord { GpuBufferDesc desc; std::vector<uint8_t> bytes; bool mapped = false; };
    std::map<uint32_t, BufferRecord> m_buffers;
    std::map<uint32_t, GpuBlendDesc> m_blend;
    std::map<uint32_t, GpuDepthStencilDesc> m_depthStencil;
    std::map<uint32_t, GpuRasterizerDesc> m_rasterizer;
    std::map<uint32_t, GpuSamplerDesc> m_sampler;
    // The stage has no initialiser, so a plain local record must have it set before it is read.
    struct ShaderRecord {
        GpuStage stage;
        // Linking compares these by name: qv_Var0 as vec4 in one stage and vec2 in the other is a
        // mismatch, while a name found in one stage only is not.
        std::map<std::string, std::string> varyings;   // name -> type: vertex outputs, pixel inputs
    };
    std::map<uint32_t, ShaderRecord> m_shaders;
    struct LayoutRecord { std::vector<GpuInputElement> elements; uint32_t stride; };
    std::map<uint32_t, LayoutRecord> m_layouts;
    Bindings m_bound;
    // Cleared separately from m_lines: ClearLines leaves the draws, and ClearDraws leaves the
    // text.
    std::vector<DrawRecord> m_draws;
    // Both sizes read as 0 until one is set.
    uint32_t m_backWidth = 0, m_backHeight = 0;
    int m_swapInterval = 0;
    uint64_t m_presents = 0;
    // Kept apart from m_lost so that a simulated loss shows up at a checked call, not at the
    // moment it is requested.
    bool m_lossPending = false;
    bool m_lost = false;
    // A flag of its own, because an empty m_failShader is also a valid text to fail with.
    bool m_failShaderSet = false;
    std::string m_failShader;
};

} // namespace host
