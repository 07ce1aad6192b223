// The device state block, the engine-to-device mappings of the state objects
// and the bytes of the built-in constant buffers, on the recording device.
#include "tests/graphics/GraphicsFixture.h"

#include <bit>
#include <vector>

#include "graphics/device/Display.h"
#include "graphics/device/Transforms.h"

namespace RSM = RenderStateManager;
using namespace host;

namespace {

// State values travel as 32-bit words, so a float is passed by its bit pattern: 1.5f becomes
// 0x3FC00000.
uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }

using StateObjectsTest = GraphicsTest;

TEST_F(StateObjectsTest, BlendComparisonAndStencilMappings)
{
    // The two columns differ only for the colour factors 3, 4, 9 and 10, which become their alpha
    // counterparts in the alpha equation. Codes without a mapping, such as 12, 13 and anything
    // above 15, give Zero.
    const struct { uint32_t in; GpuBlend colour, alpha; } blends[] = {
        {0, GpuBlend::Zero, GpuBlend::Zero},
        {1, GpuBlend::Zero, GpuBlend::Zero},
        {2, GpuBlend::One, GpuBlend::One},
        {3, GpuBlend::SrcColor, GpuBlend::SrcAlpha},
        {4, GpuBlend::InvSrcColor, GpuBlend::InvSrcAlpha},
        {5, GpuBlend::SrcAlpha, GpuBlend::SrcAlpha},
        {6, GpuBlend::InvSrcAlpha, GpuBlend::InvSrcAlpha},
        {7, GpuBlend::DestAlpha, GpuBlend::DestAlpha},
        {8, GpuBlend::InvDestAlpha, GpuBlend::InvDestAlpha},
        {9, GpuBlend::DestColor, GpuBlend::DestAlpha},
        {10, GpuBlend::InvDestColor, GpuBlend::InvDestAlpha},
        {11, GpuBlend::SrcAlphaSat, GpuBlend::SrcAlphaSat},
        {12, GpuBlend::Zero, GpuBlend::Zero},
        {13, GpuBlend::Zero, GpuBlend::Zero},
        {14, GpuBlend::BlendFactor, GpuBlend::BlendFactor},
        {15, GpuBlend::InvBlendFactor, GpuBlend::InvBlendFactor},
        {16, GpuBlend::Zero, GpuBlend::Zero},
        {0xFFFFFFFFu, GpuBlend::Zero, GpuBlend::Zero},
    };
    for (const auto& c : blends) {
        EXPECT_EQ(GR_D3D_BlendFactor(c.in), c.colour) << c.in;
        EXPECT_EQ(GR_D3D_BlendFactorAlpha(c.in), c.alpha) << c.in;
    }
    // Indexed by engine code. 1 to 7 have their own comparison; 0, 8 and 9 give Always.
    const GpuComparison cmp[] = {GpuComparison::Always, GpuComparison::Never, GpuComparison::Less,
                                 GpuComparison::Equal, GpuComparison::LessEqual, GpuComparison::Greater,
                                 GpuComparison::NotEqual, GpuComparison::GreaterEqual, GpuComparison::Always,
                                 GpuComparison::Always};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(GR_D3D_ComparisonFunc(i), cmp[i]) << i;
    // Codes 1 to 8 are the real operations; 0 and 9 fall back to Keep.
    const GpuStencilOp ops[] = {GpuStencilOp::Keep, GpuStencilOp::Keep, GpuStencilOp::Zero, GpuStencilOp::Replace,
                                GpuStencilOp::IncrSat, GpuStencilOp::DecrSat, GpuStencilOp::Invert,
                                GpuStencilOp::Incr, GpuStencilOp::Decr, GpuStencilOp::Keep};
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(GR_D3D_StencilOp(i), ops[i]) << i;
}

TEST_F(StateObjectsTest, EachRenderStateMarksItsGroup)
{
    const uint32_t B = kDirtyBlend, D = kDirtyDepthStencil, R = kDirtyRasterizer, P = kDirtyPixelConstants,
                   V = kDirtyVertexConstants;
    // Indexed by render state number. State 13 marks two groups because both constant buffers
    // carry it, and 0 stands for a state that marks nothing.
    const uint32_t expected[38] = {0, D, R, 0, D, P, B, B, R, D, P, 0, B, P | V, 0, P, 0, V, V, 0,
                                   0, V, 0, 0, B, D, D, D, D, D, D, D, D, 0, B, B, B, B};
    for (int id = 0; id < 38; ++id) {
        // The block is cleared each time so that the dirty bits come from this one call.
        g_DeviceState = {};
        GR_D3D_SetRenderState(id, 5);
        EXPECT_EQ(g_DeviceState.dirty, expected[id]) << "render state " << id;
        // A state that marks no group must store nothing either, otherwise a value would change
        // without the device hearing of it. The whole block is compared for that.
        if (expected[id] == 0) {
            const DeviceStateBlock zero = {};
            EXPECT_EQ(std::memcmp(&zero, &g_DeviceState, sizeof(zero)), 0) << "render state " << id;
        }
    }
    // Booleans are stored as value != 0; 21 also picks the lit shader.
    GR_D3D_SetRenderState(12, 0x100);
    EXPECT_EQ(g_DeviceState.blendEnable, 1);
    GR_D3D_SetRenderState(21, 7);
    EXPECT_EQ(g_DeviceState.lightingEnable, 1);
    EXPECT_TRUE(g_UseLitShader);
    GR_D3D_SetRenderState(21, 0);
    EXPECT_FALSE(g_UseLitShader);
}

TEST_F(StateObjectsTest, BlendObjectFromTheStates)
{
    // Code 3 goes to both the colour source (6) and the alpha source (34) and must come out as
    // SrcColor and SrcAlpha. Code 12 has no mapping, so both destinations become Zero.
    RSM::SetRenderState(6, 3);
    RSM::SetRenderState(7, 12);
    RSM::SetRenderState(34, 3);
    RSM::SetRenderState(35, 12);
    // 36 is the colour operation and 37 the alpha one; different codes show that they are not
    // mixed up.
    RSM::SetRenderState(36, 1);
    RSM::SetRenderState(37, 4);
    // Only the low four bits are a write mask, so 0x1A arrives as 0xA.
    RSM::SetRenderState(24, 0x1A);
    RSM::SetRenderState(12, 0);
    // The states are set through the manager, so they must be flushed before the pipeline state is
    // applied.
    RSM::Flush();
    GR_D3D_ApplyPipelineState(true);
    // The device keeps the description given at creation, looked up here through the handle that
    // is bound now.
    const GpuBlendDesc* d = dev.BlendDesc(dev.Bound().blend);
    ASSERT_NE(d, nullptr);
    EXPECT_FALSE(d->alphaToCoverage);
    EXPECT_FALSE(d->independentBlend);
    const GpuTargetBlendDesc& t = d->target[0];
    EXPECT_FALSE(t.blendEnable);
    EXPECT_EQ(t.src, GpuBlend::SrcColor);
    EXPECT_EQ(t.dest, GpuBlend::Zero);
    EXPECT_EQ(t.op, GpuBlendOp::RevSubtract);
    EXPECT_EQ(t.srcAlpha, GpuBlend::SrcAlpha);
    EXPECT_EQ(t.destAlpha, GpuBlend::Zero);
    EXPECT_EQ(t.opAlpha, GpuBlendOp::Max);
    EXPECT_EQ(t.writeMask, 0xA);
    // Only target 0 is filled in; the other seven stay disabled with an empty mask.
    for (int i = 1; i < 8; ++i) {
        EXPECT_FALSE(d->target[i].blendEnable);
        EXPECT_EQ(d->target[i].writeMask, 0) << i;
    }
    EXPECT_EQ(dev.Bound().sampleMask, 0xFFFFFFFFu);
    for (float f : dev.Bound().blendFactor) EXPECT_EQ(f, 0.0f);

    // Operations 1 and 4 were covered above. 0 and 5 both end as Add.
    const struct { uint32_t op; GpuBlendOp out; } ops[] = {{0, GpuBlendOp::Add}, {2, GpuBlendOp::Subtract},
                                                            {3, GpuBlendOp::Min}, {5, GpuBlendOp::Add}};
    for (const auto& c : ops) {
        RSM::SetRenderState(36, c.op);
        RSM::Flush();
        GR_D3D_ApplyPipelineState(true);
        // The bound handle is read again because a changed state leads to a different object.
        EXPECT_EQ(dev.BlendDesc(dev.Bound().blend)->target[0].op, c.out) << c.op;
    }
}

TEST_F(StateObjectsTest, DepthStencilAndRasteriserObjects)
{
    RSM::SetRenderState(1, 1);
    RSM::SetRenderState(4, 0);
    RSM::SetRenderState(9, 0);
    RSM::SetRenderState(25, 1);
    RSM::SetRenderState(26, 0);
    // 9 is not a stencil operation and must become Keep. The pass operation is 28, whose code 3
    // gives Replace.
    RSM::SetRenderState(27, 9);
    RSM::SetRenderState(28, 3);
    RSM::SetRenderState(29, 9);
    RSM::SetRenderState(30, 7);
    // Both stencil masks are cut to a byte: 0x1FF becomes 0xFF and 0x1234 becomes 0x34.
    RSM::SetRenderState(31, 0x1FF);
    RSM::SetRenderState(32, 0x1234);
    RSM::SetRenderState(2, 1);
    RSM::SetRenderState(8, 1);
    RSM::Flush();
    GR_D3D_ApplyPipelineState(true);
    const GpuDepthStencilDesc* d = dev.DepthStencilDesc(dev.Bound().depthStencil);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(d->depthEnable);
    EXPECT_FALSE(d->depthWrite);
    EXPECT_EQ(d->depthFunc, GpuComparison::Always);
    EXPECT_TRUE(d->stencilEnable);
    EXPECT_EQ(d->stencilReadMask, 0xFF);
    EXPECT_EQ(d->stencilWriteMask, 0x34);
    // One set of stencil states serves both faces.
    for (const GpuStencilFaceDesc* f : {&d->front, &d->back}) {
        EXPECT_EQ(f->failOp, GpuStencilOp::Keep);
        EXPECT_EQ(f->depthFailOp, GpuStencilOp::Keep);
        EXPECT_EQ(f->passOp, GpuStencilOp::Replace);
        EXPECT_EQ(f->func, GpuComparison::Always);
    }
    // The reference value is bound next to the object and is not part of its description.
    EXPECT_EQ(dev.Bound().stencilRef, 7u);

    const GpuRasterizerDesc* r = dev.RasterizerDesc(dev.Bound().rasterizer);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->fill, GpuFill::Wireframe);
    EXPECT_EQ(r->cull, GpuCull::Front);
    EXPECT_FALSE(r->frontCounterClockwise);
    EXPECT_TRUE(r->depthClip);
    EXPECT_TRUE(r->scissor);
    EXPECT_FALSE(r->multisample);
    EXPECT_FALSE(r->antialiasedLines);
    EXPECT_EQ(r->depthBias, 0);

    // With the values above, fill codes 1 and 2 give wireframe and the rest solid; cull codes 1
    // and 2 give front and back, and 0 and 3 give none.
    const struct { uint32_t fill, cull; GpuFill f; GpuCull c; } cases[] = {
        {2, 2, GpuFill::Wireframe, GpuCull::Back}, {3, 0, GpuFill::Solid, GpuCull::None},
        {0, 3, GpuFill::Solid, GpuCull::None},
    };
    for (const auto& c : cases) {
        RSM::SetRenderState(2, c.fill);
        RSM::SetRenderState(8, c.cull);
        RSM::Flush();
        GR_D3D_ApplyPipelineState(true);
        EXPECT_EQ(dev.RasterizerDesc(dev.Bound().rasterizer)->fill, c.f) << c.fill;
        EXPECT_EQ(dev.RasterizerDesc(dev.Bound().rasterizer)->cull, c.c) << c.cull;
    }
    // Applying clears every group it has handled, so the next draw rebuilds nothing.
    EXPECT_EQ(g_DeviceState.dirty, 0u);
}

TEST_F(StateObjectsTest, SamplerObjects)
{
    // Samplers are made only for stages that hold a texture, so stages 0 and 3 get one each and
    // stage 1 serves as the counterexample below.
    RSM::SetTexture(0, FakeTexture(0));
    RSM::SetTexture(3, FakeTexture(3));
    // Stage 0: anisotropic whatever the filters say; stage 3: point/linear codes.
    RSM::SetSamplerState(0, 0, 0);
    RSM::SetSamplerState(0, 1, 0);
    // State 4 with value 2 is what makes this sampler anisotropic, even though states 0 and 1 ask
    // for 0.
    RSM::SetSamplerState(0, 4, 2);
    RSM::SetSamplerState(0, 5, F(1.5f));
    RSM::SetSamplerState(0, 6, F(4.0f));
    RSM::SetSamplerState(0, 7, F(-0.25f));
    RSM::SetSamplerState(0, 8, 4);
    // State 1 is a filter, while 2 and 3 are the U and V addressing, where 0 means wrap. W has no
    // state set and stays at clamp.
    RSM::SetSamplerState(3, 1, 0);
    RSM::SetSamplerState(3, 2, 0);
    RSM::SetSamplerState(3, 3, 0);
    RSM::Flush();
    GR_D3D_ApplyPipelineState(true);
    const auto& samplers = dev.Bound().samplers[int(GpuStage::Pixel)];
    const GpuSamplerDesc* s0 = dev.SamplerDesc(samplers[0]);
    const GpuSamplerDesc* s3 = dev.SamplerDesc(samplers[3]);
    ASSERT_NE(s0, nullptr);
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s0->filter, kGpuFilterAnisotropic);
    EXPECT_EQ(s0->minLod, 1.5f);
    EXPECT_EQ(s0->maxLod, 4.0f);
    EXPECT_EQ(s0->mipLodBias, -0.25f);
    EXPECT_EQ(s0->maxAnisotropy, 4u);
    EXPECT_EQ(s0->u, GpuAddress::Clamp);
    EXPECT_EQ(s0->w, GpuAddress::Clamp);
    EXPECT_EQ(s0->comparison, GpuComparison::Never);
    // In Direct3D's filter codes 0x4 is linear magnification and 0x1 linear mip filtering, so
    // minification is the part left at point.
    EXPECT_EQ(s3->filter, 0x4u | 0x1u);
    EXPECT_EQ(s3->u, GpuAddress::Wrap);
    EXPECT_EQ(s3->v, GpuAddress::Wrap);
    EXPECT_EQ(s3->w, GpuAddress::Clamp);
    for (float b : s3->border) EXPECT_EQ(b, 0.0f);
    EXPECT_FALSE(bool(samplers[1])) << "stages without a texture get no sampler";
    EXPECT_EQ(g_DeviceState.dirty, 0u);

    // A sampler rebuild releases the object it replaces.
    const size_t live = dev.LiveObjects();
    // State 0 set to 0 removes the 0x4 part, which forces a new sampler for stage 3.
    RSM::SetSamplerState(3, 0, 0);
    RSM::Flush();
    GR_D3D_ApplyPipelineState(true);
    EXPECT_EQ(dev.LiveObjects(), live);
    // The new filter proves that the rebuild took place; without it an unchanged object count
    // would show nothing.
    EXPECT_EQ(dev.SamplerDesc(dev.Bound().samplers[int(GpuStage::Pixel)][3])->filter, 0x1u);
}

// The bytes of the constant buffer bound at a slot.
std::vector<uint8_t> BoundBytes(const RecordingDevice& dev, GpuStage stage, int slot)
{
    const GpuBuffer b = dev.Bound().constants[int(stage)][slot];
    const std::vector<uint8_t>* bytes = dev.BufferBytes(b);
    // An unbound slot gives an empty vector, so a caller's size check fails cleanly before any
    // byte is read.
    return bytes ? *bytes : std::vector<uint8_t>{};
}
// There is no range check here, so the tests check the buffer's size before reading fields.
float FloatAt(const std::vector<uint8_t>& b, size_t offset)
{
    float f;
    std::memcpy(&f, b.data() + offset, 4);
    return f;
}
uint32_t WordAt(const std::vector<uint8_t>& b, size_t offset)
{
    uint32_t v;
    std::memcpy(&v, b.data() + offset, 4);
    return v;
}

TEST_F(StateObjectsTest, MatrixBufferHoldsWorldWorldViewAndTheProductWithProjection)
{
    float world[16], view[16], projection[16];
    for (int i = 0; i < 16; ++i) {
        // World holds 1 to 16, all different, so a transposed or misplaced matrix shows. View and
        // projection are the identity scaled by 2 and by 0.5.
        world[i] = float(i + 1);
        view[i] = (i % 5 == 0) ? 2.0f : 0.0f;
        projection[i] = (i % 5 == 0) ? 0.5f : 0.0f;
    }
    // The offset makes view more than a scale. The first world-view element becomes 1 * 2 + 4 * 3
    // = 14. All values are exact in a float, so equality can be tested.
    view[12] = 3.0f;
    GR_D3D_SetMatrix(kMatrixWorld, world);
    GR_D3D_SetMatrix(kMatrixView, view);
    GR_D3D_SetMatrix(kMatrixProjection, projection);
    GR_D3D_ApplyPipelineState(true);
    const std::vector<uint8_t> b = BoundBytes(dev, GpuStage::Vertex, 0);
    // Three matrices of 64 bytes: world at 0, world-view at 64 and the full product at 128.
    ASSERT_EQ(b.size(), 192u);
    EXPECT_EQ(std::memcmp(b.data(), world, 64), 0);
    // Compared with the engine's own world-view matrix, which nobody set here: it was derived from
    // the two set above.
    EXPECT_EQ(std::memcmp(b.data() + 64, g_Matrices[kMatrixWorldView], 64), 0);
    // world x view: row r = 2 * world row r, plus 3 in x for the w column.
    EXPECT_EQ(FloatAt(b, 64 + 4 * 0), 2.0f * 1.0f + 3.0f * 4.0f);
    // world-view x projection.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(FloatAt(b, 128 + 4 * i), g_Matrices[kMatrixWorldView][i] * 0.5f) << i;
}

TEST_F(StateObjectsTest, MaterialBuffers)
{
    RSM::SetRenderState(13, 1);
    RSM::SetRenderState(17, F(10.0f));
    RSM::SetRenderState(18, F(30.0f));
    RSM::SetRenderState(21, 1);
    // Red is in the low byte, so this is red 0x40, green 0x80 and blue 0xFF. The top byte plays no
    // part in the three values checked below.
    RSM::SetRenderState(15, 0x00FF8040);
    RSM::SetRenderState(5, 1);
    RSM::SetRenderState(10, 128);
    RSM::Flush();
    GR_D3D_ApplyPipelineState(true);
    std::vector<uint8_t> v = BoundBytes(dev, GpuStage::Vertex, 1);
    ASSERT_EQ(v.size(), 16u);
    EXPECT_EQ(WordAt(v, 0), 1u);
    EXPECT_EQ(WordAt(v, 4), 1u);
    EXPECT_EQ(FloatAt(v, 8), 10.0f);
    // The buffer holds the reciprocal of the fog range, here 30 - 10.
    EXPECT_EQ(FloatAt(v, 12), 1.0f / 20.0f);
    std::vector<uint8_t> p = BoundBytes(dev, GpuStage::Pixel, 0);
    ASSERT_EQ(p.size(), 32u);
    EXPECT_EQ(WordAt(p, 0), 1u);
    // The comparison is exact, so the expectation multiplies by 1/255 as a rounded float; a plain
    // division could differ in the last bit.
    EXPECT_EQ(FloatAt(p, 4), float(0x40) * (1.0f / 255.0f));
    EXPECT_EQ(FloatAt(p, 8), float(0x80) * (1.0f / 255.0f));
    EXPECT_EQ(FloatAt(p, 12), 1.0f);
    EXPECT_EQ(WordAt(p, 16), 1u);
    EXPECT_EQ(FloatAt(p, 20), 128.0f / 255.0f);

    // A fog range that is empty or negative gives a reciprocal of 1.
    for (float end : {10.0f, 4.0f}) {
        // The start stays at 10, so the ends 10 and 4 give ranges of 0 and -6.
        RSM::SetRenderState(18, F(end));
        RSM::SetRenderState(21, 0);
        RSM::Flush();
        GR_D3D_ApplyPipelineState(true);
        // The bytes are fetched again because v is a copy of the earlier contents.
        v = BoundBytes(dev, GpuStage::Vertex, 1);
        EXPECT_EQ(WordAt(v, 0), 0u);
        EXPECT_EQ(FloatAt(v, 12), 1.0f) << end;
    }
}

TEST_F(StateObjectsTest, LightBuffer)
{
    const float ambient[4] = {0.1f, 0.2f, 0.3f, 1.0f};
    // The ambient colour and the lights are written straight into the block, past the setters, so
    // the dirty bit has to be set by hand further down.
    std::memcpy(g_DeviceState.ambient, ambient, sizeof(ambient));
    // The fields are colour, kind (0 directional, 1 point), direction or position, range and
    // enabled.
    g_DeviceState.lights[0] = {{1, 0, 0, 1}, 0, {0, 0, -1}, 5.0f, 1};  // directional
    g_DeviceState.lights[1] = {{0, 1, 0, 1}, 1, {10, 20, 30}, 50.0f, 1}; // point
    g_DeviceState.lights[2] = {{0, 0, 1, 1}, 0, {1, 1, 1}, 7.0f, 0};    // disabled
    g_DeviceState.dirty |= kDirtyLights;
    GR_D3D_ApplyPipelineState(true);
    const std::vector<uint8_t> b = BoundBytes(dev, GpuStage::Vertex, 2);
    // 16 bytes of ambient colour, then eight directional and eight point records of 32 bytes each.
    // The point records therefore start at 16 + 8 * 32 = 272.
    ASSERT_EQ(b.size(), 528u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatAt(b, 4 * i), ambient[i]);
    // A record is a direction or position in 12 bytes, the range at 12 and the colour at 16.
    auto expectRecord = [&](size_t at, const float (&posdir)[3], float range, const float (&colour)[4]) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(FloatAt(b, at + 4 * i), posdir[i]) << at;
        EXPECT_EQ(FloatAt(b, at + 12), range) << at;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(FloatAt(b, at + 16 + 4 * i), colour[i]) << at;
    };
    const float up[3] = {0, 1, 0};
    const float black[4] = {0, 0, 0, 0};
    expectRecord(16 + 0 * 32, {0, 0, -1}, 5.0f, {1, 0, 0, 1});
    // A light keeps its index within the array of its kind: light 1 fills point record 1, not
    // record 0.
    expectRecord(272 + 1 * 32, {10, 20, 30}, 50.0f, {0, 1, 0, 1});
    // A record without a light still gets defined contents: up, range 1 and black.
    expectRecord(272 + 0 * 32, up, 1.0f, black);
    expectRecord(16 + 1 * 32, up, 1.0f, black);
    // Index 2 is the disabled light, whose own direction, range and colour must not appear.
    for (int i = 2; i < 8; ++i) {
        expectRecord(16 + size_t(i) * 32, up, 1.0f, black);
        expectRecord(272 + size_t(i) * 32, up, 1.0f, black);
    }
}

TEST_F(StateObjectsTest, UserShaderDrawKeepsConstantBitsForTheNextBuiltinDraw)
{
    // With false the state objects are built and their bits cleared, while the four constant
    // groups stay marked. Losing those bits would leave the next built-in draw with stale
    // constants.
    g_DeviceState.dirty = kDirtyAll;
    GR_D3D_ApplyPipelineState(false);
    EXPECT_EQ(g_DeviceState.dirty, kDirtyMatrices | kDirtyPixelConstants | kDirtyVertexConstants | kDirtyLights);
    EXPECT_FALSE(bool(dev.Bound().constants[int(GpuStage::Vertex)][0]));
    EXPECT_TRUE(bool(dev.Bound().blend));
    GR_D3D_ApplyPipelineState(true);
    EXPECT_EQ(g_DeviceState.dirty, 0u);
    EXPECT_EQ(BoundBytes(dev, GpuStage::Vertex, 0).size(), 192u);
    EXPECT_EQ(BoundBytes(dev, GpuStage::Vertex, 1).size(), 16u);
    EXPECT_EQ(BoundBytes(dev, GpuStage::Vertex, 2).size(), 528u);
    EXPECT_EQ(BoundBytes(dev, GpuStage::Pixel, 0).size(), 32u);

    // Buffers are made once and updated in place; state objects are replaced.
    const uint64_t created = dev.Created();
    // Only constant groups are marked, since a marked state group would create a new object and
    // spoil the count.
    g_DeviceState.dirty = kDirtyMatrices | kDirtyPixelConstants | kDirtyVertexConstants | kDirtyLights;
    GR_D3D_ApplyPipelineState(true);
    EXPECT_EQ(dev.Created(), created);

    GR_D3D_ReleaseStateObjects();
    EXPECT_EQ(dev.LiveObjects(), 0u);
    // After the release one marked group is enough to make its buffer again.
    g_DeviceState.dirty = kDirtyMatrices;
    GR_D3D_ApplyPipelineState(true);
    EXPECT_EQ(BoundBytes(dev, GpuStage::Vertex, 0).size(), 192u) << "made again after a release";
}

} // namespace

namespace {

TEST_F(StateObjectsTest, FailedCreationsAreReportedOnceAndLeaveEmptySlots)
{
    // The flag must start false: the first failure reports the loss and sets it, and the later
    // failures then stay quiet.
    g_DeviceLost = false;
    dev.SimulateDeviceLoss();
    g_DeviceState.dirty = kDirtyAll;
    GR_D3D_ApplyPipelineState(true);
    const std::string log = Logged();
    EXPECT_NE(log.find("Call: GR_D3D_Device->CreateBuffer at line "), std::string::npos) << log;
    EXPECT_NE(log.find("in file /StateManager.cpp"), std::string::npos) << log;
    // Searching from both ends lands on the same place when the text occurs once, although several
    // creations failed.
    EXPECT_EQ(log.find("Device lost - reason: 0x887a0005"), log.rfind("Device lost")) << "one report: " << log;
    EXPECT_TRUE(g_DeviceLost);
    EXPECT_FALSE(bool(dev.Bound().blend));
    EXPECT_FALSE(bool(dev.Bound().depthStencil));
    EXPECT_FALSE(bool(dev.Bound().rasterizer));
    for (int slot = 0; slot < 3; ++slot) EXPECT_FALSE(bool(dev.Bound().constants[int(GpuStage::Vertex)][slot]));
    EXPECT_FALSE(bool(dev.Bound().constants[int(GpuStage::Pixel)][0]));
    EXPECT_EQ(dev.LiveObjects(), 0u);
    // The bits are cleared even though nothing was made, so the failed creations are not repeated
    // until something marks the groups again.
    EXPECT_EQ(g_DeviceState.dirty, 0u);

    // After the rebuild the next marked draw makes everything again.
    ASSERT_EQ(dev.Recreate(), kGpuOk);
    // Neither the flag nor the dirty bits are reset by the test's Recreate call alone, so both are
    // set here before the draw.
    g_DeviceLost = false;
    g_DeviceState.dirty = kDirtyAll;
    GR_D3D_ApplyPipelineState(true);
    EXPECT_TRUE(bool(dev.Bound().blend));
    EXPECT_EQ(BoundBytes(dev, GpuStage::Vertex, 0).size(), 192u);
    // The log was read above and is empty now, so the successful rebuild added no line.
    EXPECT_EQ(Logged(), "");
}

} // namespace
