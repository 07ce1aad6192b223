// A recording device behind the graphics layer, with every upload's row
// pitch and bytes kept (the recording device keeps only the pixels of
// texel formats), and the engine's output captured.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Platform/OutputChannel.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/VertexBatcher.h"
#include "host/dialog/MessageBox.h"
#include "host/gpu/recording/RecordingDevice.h"
#include "vm/Error.h"

namespace qvtest {

// One entry of SpyDevice::uploads. SpyDevice adds it for an initial texture level that comes with
// data and for a call to UpdateTexture, in the order the calls arrive.
struct Upload {
    // The pitch is the caller's row pitch in bytes, taken as handed over and not worked out from
    // the width, so a test can check the padding of a row.
    uint32_t texture, level, pitch;
    // True for initial levels and for updates without a box; the box below is then a default
    // GpuRect and says nothing about the size.
    bool whole;
    host::GpuRect box;
    // Stays empty when an update passes no data.
    std::vector<uint8_t> firstRow;   // pitch bytes of the first row
};

// Stands between the graphics layer and a RecordingDevice held by value. Calls are forwarded with
// their arguments and results unchanged; CreateTexture2D and UpdateTexture also log to uploads,
// and MultisampleMask answers from a field here instead of asking the recorder. A new method of
// the GpuDevice interface needs its forward here too, or the recorder does not see it.
class SpyDevice final : public host::GpuDevice {
public:
    host::RecordingDevice rec{nullptr, true};
    std::vector<Upload> uploads;
    // Bits 2, 4 and 8 are set, which gives 4 + 16 + 256 = 0x114. The field is public, so a test
    // can offer other sample counts before the code under test asks.
    uint32_t multisampleMask = (1u << 2) | (1u << 4) | (1u << 8);

    using GR = host::GpuResult;
    const char* Name() const override { return rec.Name(); }
    std::string RendererText() const override { return rec.RendererText(); }
    uint32_t MaxTextureDimension() const override { return rec.MaxTextureDimension(); }
    uint32_t MultisampleMask() const override { return multisampleMask; }
    bool IsFormatSupported(host::GpuFormat f) const override { return rec.IsFormatSupported(f); }
    GR DeviceRemovedReason() const override { return rec.DeviceRemovedReason(); }
    GR Recreate() override { return rec.Recreate(); }
    GR CreateTexture2D(const host::GpuTextureDesc& d, const host::GpuSubresourceData* i, host::GpuTexture* o) override
    {
        // The recorder has to run first: it fills in the handle whose id the log entries below
        // carry.
        const GR r = rec.CreateTexture2D(d, i, o);
        // Initial levels count as uploads of whole levels.
        for (uint32_t l = 0; i && l < (d.mipLevels ? d.mipLevels : 1); ++l)
            if (i[l].data) {
                // A mipLevels of 0 is read as one level, so only i[0] is looked at. Levels without
                // data get no entry, so entries are found by their level and not by their
                // position.
                Upload u{o->id, l, i[l].rowPitch, true, {}, {}};
                // Copies a full pitch of bytes, so the source must hold at least rowPitch bytes
                // even where the texels of a row take fewer.
                u.firstRow.assign(static_cast<const uint8_t*>(i[l].data), static_cast<const uint8_t*>(i[l].data) + i[l].rowPitch);
                uploads.push_back(std::move(u));
            }
        return r;
    }
    GR CreateBuffer(const host::GpuBufferDesc& d, const void* i, host::GpuBuffer* o) override { return rec.CreateBuffer(d, i, o); }
    GR CreateBlendState(const host::GpuBlendDesc& d, host::GpuBlendState* o) override { return rec.CreateBlendState(d, o); }
    GR CreateDepthStencilState(const host::GpuDepthStencilDesc& d, host::GpuDepthStencilState* o) override { return rec.CreateDepthStencilState(d, o); }
    GR CreateRasterizerState(const host::GpuRasterizerDesc& d, host::GpuRasterizerState* o) override { return rec.CreateRasterizerState(d, o); }
    GR CreateSamplerState(const host::GpuSamplerDesc& d, host::GpuSamplerState* o) override { return rec.CreateSamplerState(d, o); }
    GR CreateShader(const host::GpuShaderSource& s, host::GpuShader* o, std::string* l) override { return rec.CreateShader(s, o, l); }
    GR LinkShaders(host::GpuShader v, host::GpuShader p, std::string* l) override { return rec.LinkShaders(v, p, l); }
    GR CreateInputLayout(const host::GpuInputElement* e, uint32_t c, uint32_t s, host::GpuShader v, host::GpuInputLayout* o) override { return rec.CreateInputLayout(e, c, s, v, o); }
    void Release(host::GpuTexture h) override { rec.Release(h); }
    void Release(host::GpuBuffer h) override { rec.Release(h); }
    void Release(host::GpuBlendState h) override { rec.Release(h); }
    void Release(host::GpuDepthStencilState h) override { rec.Release(h); }
    void Release(host::GpuRasterizerState h) override { rec.Release(h); }
    void Release(host::GpuSamplerState h) override { rec.Release(h); }
    void Release(host::GpuShader h) override { rec.Release(h); }
    void Release(host::GpuInputLayout h) override { rec.Release(h); }
    void UpdateTexture(host::GpuTexture t, uint32_t level, const host::GpuRect* box, const host::GpuSubresourceData& d) override
    {
        // The box is copied by value because the caller's rectangle may be gone when the test
        // reads the log.
        Upload u{t.id, level, d.rowPitch, box == nullptr, box ? *box : host::GpuRect{}, {}};
        if (d.data) u.firstRow.assign(static_cast<const uint8_t*>(d.data), static_cast<const uint8_t*>(d.data) + d.rowPitch);
        uploads.push_back(std::move(u));
        rec.UpdateTexture(t, level, box, d);
    }
    void UpdateBuffer(host::GpuBuffer b, uint32_t o, const void* d, uint32_t s) override { rec.UpdateBuffer(b, o, d, s); }
    GR Map(host::GpuBuffer b, host::GpuMap m, void** d) override { return rec.Map(b, m, d); }
    void Unmap(host::GpuBuffer b) override { rec.Unmap(b); }
    void GenerateMips(host::GpuTexture t) override { rec.GenerateMips(t); }
    void ResolveTexture(host::GpuTexture d, host::GpuTexture s) override { rec.ResolveTexture(d, s); }
    void CopyTexture(host::GpuTexture d, host::GpuTexture s) override { rec.CopyTexture(d, s); }
    GR ReadTexture(host::GpuTexture t, const host::GpuRect& r, void* o, uint32_t p) override { return rec.ReadTexture(t, r, o, p); }
    void SetRenderTargets(const host::GpuTexture* c, uint32_t n, host::GpuTexture d) override { rec.SetRenderTargets(c, n, d); }
    void SetViewport(const host::GpuViewport& v) override { rec.SetViewport(v); }
    void SetScissor(const host::GpuRect& r) override { rec.SetScissor(r); }
    void SetBlendState(host::GpuBlendState s, const float f[4], uint32_t m) override { rec.SetBlendState(s, f, m); }
    void SetDepthStencilState(host::GpuDepthStencilState s, uint32_t r) override { rec.SetDepthStencilState(s, r); }
    void SetRasterizerState(host::GpuRasterizerState s) override { rec.SetRasterizerState(s); }
    void SetSamplers(host::GpuStage st, uint32_t f, const host::GpuSamplerState* s, uint32_t c) override { rec.SetSamplers(st, f, s, c); }
    void SetTextures(host::GpuStage st, uint32_t f, const host::GpuTexture* t, uint32_t c) override { rec.SetTextures(st, f, t, c); }
    void SetConstantBuffer(host::GpuStage st, uint32_t s, host::GpuBuffer b) override { rec.SetConstantBuffer(st, s, b); }
    void SetShaders(host::GpuShader v, host::GpuShader p) override { rec.SetShaders(v, p); }
    void SetInputLayout(host::GpuInputLayout l) override { rec.SetInputLayout(l); }
    void SetVertexBuffer(host::GpuBuffer b, uint32_t s, uint32_t o) override { rec.SetVertexBuffer(b, s, o); }
    void SetTopology(host::GpuTopology t) override { rec.SetTopology(t); }
    void ClearTarget(host::GpuTexture t, const float c[4]) override { rec.ClearTarget(t, c); }
    void ClearDepthStencil(host::GpuTexture t, bool cd, bool cs, float d, uint8_t s) override { rec.ClearDepthStencil(t, cd, cs, d, s); }
    void ClearBoundRect(const host::GpuRect& r, const float* c, bool cd, bool cs, float d, uint8_t s) override { rec.ClearBoundRect(r, c, cd, cs, d, s); }
    void Draw(uint32_t n, uint32_t f) override { rec.Draw(n, f); }
    void Flush() override { rec.Flush(); }
    GR ResizeBackBuffer(uint32_t w, uint32_t h) override { return rec.ResizeBackBuffer(w, h); }
    void SetSwapInterval(int i) override { rec.SetSwapInterval(i); }
    GR Present(int s, uint32_t f) override { return rec.Present(s, f); }
    uint32_t BackBufferWidth() const override { return rec.BackBufferWidth(); }
    uint32_t BackBufferHeight() const override { return rec.BackBufferHeight(); }
    void BlitToBackBuffer(host::GpuTexture s) override { rec.BlitToBackBuffer(s); }
    void SimulateDeviceLoss() override { rec.SimulateDeviceLoss(); }

    // Lines of the recording that start with `prefix`.
    std::vector<std::string> LinesStarting(const std::string& prefix) const
    {
        std::vector<std::string> out;
        // A line shorter than the prefix compares unequal and is left out; an empty prefix matches
        // every line. The order of the recording is kept.
        for (const auto& l : rec.Lines())
            if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
        return out;
    }
};

// The static inside an inline function gives one string for all source files that include this
// header, and lets the sink set in SetUp, a lambda without captures, reach it.
inline std::string& CapturedOutput()
{
    static std::string s;
    return s;
}
inline std::string& CapturedBoxes()
{
    static std::string s;
    return s;
}

// SetUp puts a fresh SpyDevice behind the graphics layer and resets the global state that outlives
// a test; TearDown releases what was made on the device before deleting it. A derived fixture that
// overrides these calls the base SetUp first and the base TearDown last, since dev is null until
// SetUp has run.
class GraphicsTest : public ::testing::Test {
protected:
    SpyDevice* dev = nullptr;

    void SetUp() override
    {
        // Both strings outlive a test, so without this OutHas could match text printed by an
        // earlier one.
        CapturedOutput().clear();
        CapturedBoxes().clear();
        Output::SetCaptureEnabled(false);
        Output::SetStdoutSink([](const char* t, size_t n) { CapturedOutput().append(t, n); });
        // Answers OK at once, so a test does not wait for a user. The caption is dropped and the
        // texts are joined without a separator.
        host::SetMessageBoxImpl([](const char*, const char* text) {
            CapturedBoxes() += text;
            return int(host::MB_RESULT_OK);
        });
        g_ErrorsSuppressed = g_ErrorWhileSuppressed = g_ErrorOccurred = false;
        g_GameEndingAfterError = g_ShowErrorDialogs = g_AbortOnAllErrors = false;
        dev = new SpyDevice;
        // Installed before the state flush and the resource calls below, so that they reach this
        // device.
        host::Gpu_SetDevice(dev);
        GR_D3D_AntiAliasLevel = 0;
        RenderStateManager::SetDefaults();
        RenderStateManager::Flush();
        g_UseLitShader = false;
        g_Batch.type = -1;
        g_Batch.count = 0;
        g_Batch.texture = nullptr;
        g_Batch.textureStage = 0;
        g_Batch.newBatch = true;
        g_Batch.frameVertices = 0;
        // Staging never shrinks: grown once, small batches of the tests fit.
        GR_D3D_ReserveVertices(kPrimTriangleList, nullptr, 16, 4096);
        // No vertices were written for the reservation, so type and count go back to the empty
        // state before anything can flush them.
        g_Batch.type = -1;
        g_Batch.count = 0;
        // A failure here leaves SetUp at once; googletest then skips the test body but still runs
        // TearDown.
        ASSERT_TRUE(GR_D3D_CreateBuiltinShaders());
        GR_Texture_CreateWhite();
        GR_D3D_CreateFrameTexture(64, 48);
        GR_D3D_ResetRenderTargets();
        // Comes last, so that draws, lines and uploads made by the setup itself do not show up in
        // a test's counts.
        dev->rec.ClearDraws();
        dev->rec.ClearLines();
        dev->uploads.clear();
    }
    void TearDown() override
    {
        // The render target entries are cleared before the textures they may refer to are deleted.
        g_RenderTargetIndex = 0;
        for (auto& e : g_RenderTargets) e = RenderTargetEntry{};
        // Pending vertices go out while their texture, the shaders and the device still exist.
        GR_D3D_FlushVertexBatch();
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        // The loop above asks for the first record again after each deletion, so the table is
        // freed only once no record is left.
        GR_Texture_FreeTable();
        GR_D3D_ReleaseBuiltinShaders();
        GR_D3D_ReleaseStateObjects();
        // These globals would otherwise keep pointers to the deleted textures into the next test.
        for (int s = 0; s < 8; ++s) g_StageTexture[s] = nullptr;
        // Detached before the delete, so the graphics layer is not left with a dangling device.
        host::Gpu_SetDevice(nullptr);
        delete dev;
        // The sink and the message box stay in place until here, so output from the teardown above
        // is still captured.
        Output::SetStdoutSink(nullptr);
        host::SetMessageBoxImpl(nullptr);
    }
    static std::string Out() { return CapturedOutput(); }
    static bool OutHas(const std::string& s) { return CapturedOutput().find(s) != std::string::npos; }
    // Gives null for a null texture and for one without device objects, so tests can assert on the
    // result directly.
    const host::RecordingDevice::TextureRecord* Info(const Texture* r) const
    {
        return r && r->objects ? dev->rec.TextureInfo(r->objects->texture) : nullptr;
    }
};

// Every vertex drawn on the device since the last call, read as V records:
// the batch is flushed first and the device's draw list emptied. `draws`
// receives the number of draw calls.
template <typename V>
std::vector<V> TakeDrawnVertices(SpyDevice* dev, size_t* draws = nullptr)
{
    // Without the flush, vertices still waiting in the batch would be missing here and turn up in
    // a later call.
    GR_D3D_FlushVertexBatch();
    std::vector<V> out;
    for (const auto& d : dev->rec.Draws())
        for (size_t i = 0; i + sizeof(V) <= d.vertices.size(); i += sizeof(V)) {
            // Copied with memcpy because the byte vector promises no alignment for V. V must be
            // trivially copyable and match the drawn vertex layout and size. Bytes at the end of a
            // draw that do not fill a V are dropped: with a V of 24 bytes, 144 bytes give 6
            // vertices and so do 150.
            V v;
            memcpy(&v, d.vertices.data() + i, sizeof v);
            out.push_back(v);
        }
    // Counted before ClearDraws empties the list. Draw calls too short for one V still count.
    if (draws) *draws = dev->rec.Draws().size();
    dev->rec.ClearDraws();
    return out;
}

} // namespace qvtest
