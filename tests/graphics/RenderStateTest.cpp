// The render-state shadow: defaults, dirty tracking, the flush into the
// device state block, the state stack and the stage textures.
#include "tests/graphics/GraphicsFixture.h"

#include <bit>

namespace RSM = RenderStateManager;

namespace {

// States are stored as 32-bit words, so float states are compared by bit pattern: 1.0f is
// 0x3F800000.
uint32_t F(float f) { return std::bit_cast<uint32_t>(f); }

// Indexed by render state id: entry 6 is 5 and entry 9 is 4, the same values that the flush test
// finds in srcBlend and depthFunc.
const uint32_t kRenderDefaults[38] = {0, 0, 3, 2, 1, 0, 5, 6, 0, 4, 0, 5, 1, 0, 0, 0, 1, F(0.0f), F(1.0f), 0,
                                      0, 0, 0, 3, 15, 0, 1, 1, 1, 8, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 5, 6, 0, 0};
// One set of ten shared by all eight stages; entries 5 to 7 are float bit patterns.
const uint32_t kSamplerDefaults[10] = {1, 1, 1, 1, 1, F(0.0f), F(16.0f), F(0.0f), 16, 2};

using RenderStateTest = GraphicsTest;

TEST_F(RenderStateTest, DefaultsOfBothTables)
{
    for (int id = 0; id < 38; ++id) EXPECT_EQ(RSM::GetRenderState(id), kRenderDefaults[id]) << "render state " << id;
    for (int stage = 0; stage < 8; ++stage)
        for (int state = 0; state < 10; ++state)
            EXPECT_EQ(RSM::GetSamplerState(stage, state), kSamplerDefaults[state]) << stage << "/" << state;
    EXPECT_EQ(RSM::g_State.dirtyAny, 0u);
}

TEST_F(RenderStateTest, DefaultsLeaveReservedZeroAndBlendOpsAtTheirAppliedValue)
{
    // States 36 and 37 are flushed first, so 3 and 4 become their applied values. State 6 is
    // changed without a flush, and only that one goes back to its default.
    RSM::SetRenderState(36, 3);
    RSM::SetRenderState(37, 4);
    RSM::Flush();
    RSM::SetRenderState(6, 2);
    RSM::SetDefaults();
    EXPECT_EQ(RSM::GetRenderState(36), 3u);
    EXPECT_EQ(RSM::GetRenderState(37), 4u);
    EXPECT_EQ(RSM::GetRenderState(6), 5u);
    RSM::SaveStates();
    // The texture is bound after the save, and SetDefaults must still clear the stage.
    RSM::SetTexture(1, FakeTexture(1));
    RSM::SetDefaults();
    EXPECT_EQ(RSM::g_State.stageTextures[1], nullptr);
}

TEST_F(RenderStateTest, SettingThePendingValueIsFreeAndSettingBackCancels)
{
    RSM::SetRenderState(12, 1); // already pending
    EXPECT_EQ(RSM::g_State.dirtyAny, 0u);
    // The applied value is still 1, so the pending 0 marks bit 12. Setting 0 again leaves the mark
    // as it is.
    RSM::SetRenderState(12, 0);
    EXPECT_EQ(RSM::g_State.dirtyAny, uint64_t(1) << 12);
    RSM::SetRenderState(12, 0);
    EXPECT_EQ(RSM::g_State.dirtyAny, uint64_t(1) << 12);
    // Dirtiness is measured against the applied value, not the previous one, so 1 to 0 to 1 ends
    // with nothing to send.
    RSM::SetRenderState(12, 1); // back to the applied value
    EXPECT_EQ(RSM::g_State.dirtyAny, 0u);
    EXPECT_EQ(RSM::g_State.renderDirty, 0u);
    RSM::Flush();
    EXPECT_EQ(g_DeviceState.dirty, 0u) << "nothing reached the device";

    // Sampler bits: indices 0 and 63 lie in the first word, 79 in the second;
    // undoing one change leaves the others pending.
    RSM::SetSamplerState(0, 0, 0);
    // A sampler bit index is stage * 10 + state: 6 * 10 + 3 = 63 is the last bit of the first
    // word, and 7 * 10 + 9 = 79 is bit 15 of the second.
    RSM::SetSamplerState(6, 3, 0);
    RSM::SetSamplerState(7, 9, 1);
    EXPECT_EQ(RSM::g_State.dirtyAny, 1u);
    RSM::SetSamplerState(0, 0, 1);
    EXPECT_EQ(RSM::g_State.samplerDirty[0], uint64_t(1) << 63);
    EXPECT_EQ(RSM::g_State.samplerDirty[1], uint64_t(1) << (79 - 64));
    // Bit 0 of the summary stands for pending sampler changes in either word, so it may clear only
    // when both words are empty.
    EXPECT_EQ(RSM::g_State.dirtyAny, 1u);
    RSM::SetSamplerState(6, 3, 1);
    RSM::SetSamplerState(7, 9, 2);
    EXPECT_EQ(RSM::g_State.dirtyAny, 0u);
}

TEST_F(RenderStateTest, OutOfRangeSamplerStatesAndRenderIdsChangeNothing)
{
    // Comparing the whole shadow byte by byte also catches stray writes to the dirty words or the
    // saved entries.
    const RSM::Shadow before = RSM::g_State;
    RSM::SetSamplerState(8, 0, 7);
    // The state needs its own range check: stage 0, state 10 would give index 10, which is state 0
    // of stage 1.
    RSM::SetSamplerState(0, 10, 7);
    RSM::SetSamplerState(-1, 0, 7);
    RSM::SetSamplerState(0, -1, 7);
    RSM::SetRenderState(38, 7);
    RSM::SetRenderState(-1, 7);
    EXPECT_EQ(std::memcmp(&before, &RSM::g_State, sizeof(before)), 0);
}

TEST_F(RenderStateTest, FlushAfterDefaultsResendsEveryState)
{
    // Garbage in the device block: every field fed by a state must be
    // rewritten although no pending value differs from its applied value.
    std::memset(&g_DeviceState, 0xAB, sizeof(g_DeviceState));
    g_DeviceState.dirty = 0;
    // A flush marks samplers only on stages that have a texture, so every stage needs one for the
    // full kDirtySamplers mask expected below. Binding sets dirty bits itself, hence the second
    // clearing.
    for (int s = 0; s < 8; ++s) GR_D3D_SetTexture(s, FakeTexture(s), false);
    g_DeviceState.dirty = 0;
    RSM::SetDefaults();
    // All 64 bits are set even though pending and applied values agree; that is what forces the
    // resend.
    EXPECT_EQ(RSM::g_State.dirtyAny, ~uint64_t(0));
    RSM::Flush();
    EXPECT_EQ(RSM::g_State.dirtyAny, 0u);
    const DeviceStateBlock& d = g_DeviceState;
    EXPECT_EQ(d.depthTest, 0);
    EXPECT_EQ(d.fillMode, 3u);
    EXPECT_EQ(d.depthWrite, 1);
    EXPECT_EQ(d.alphaTestEnable, 0);
    EXPECT_EQ(d.srcBlend, 5u);
    EXPECT_EQ(d.destBlend, 6u);
    EXPECT_EQ(d.cullMode, 0u);
    EXPECT_EQ(d.depthFunc, 4u);
    EXPECT_EQ(d.alphaRef, 0u);
    EXPECT_EQ(d.blendEnable, 1);
    EXPECT_EQ(d.fogEnable, 0);
    EXPECT_EQ(d.fogColour, 0u);
    EXPECT_EQ(d.fogStart, 0.0f);
    EXPECT_EQ(d.fogEnd, 1.0f);
    EXPECT_EQ(d.lightingEnable, 0);
    EXPECT_EQ(d.colourWriteMask, 15u);
    EXPECT_EQ(d.stencilEnable, 0);
    EXPECT_EQ(d.stencilFail, 1u);
    EXPECT_EQ(d.stencilDepthFail, 1u);
    EXPECT_EQ(d.stencilPass, 1u);
    EXPECT_EQ(d.stencilFunc, 8u);
    EXPECT_EQ(d.stencilRef, 0u);
    EXPECT_EQ(d.stencilReadMask, 0xFFFFFFFFu);
    EXPECT_EQ(d.stencilWriteMask, 0xFFFFFFFFu);
    EXPECT_EQ(d.srcBlendAlpha, 5u);
    EXPECT_EQ(d.destBlendAlpha, 6u);
    EXPECT_EQ(d.blendOp, 0u);
    EXPECT_EQ(d.blendOpAlpha, 0u);
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(d.magFilter[s], 1u);
        EXPECT_EQ(d.minFilter[s], 1u);
        EXPECT_EQ(d.addressU[s], 1u);
        EXPECT_EQ(d.addressV[s], 1u);
        EXPECT_EQ(d.mipFilter[s], 1u);
        EXPECT_EQ(d.minLod[s], 0.0f);
        EXPECT_EQ(d.maxLod[s], 16.0f);
        EXPECT_EQ(d.mipLodBias[s], 0.0f);
        EXPECT_EQ(d.maxAniso[s], 16u);
    }
    EXPECT_EQ(d.dirty, kDirtyBlend | kDirtyDepthStencil | kDirtyRasterizer | kDirtySamplers |
                           kDirtyPixelConstants | kDirtyVertexConstants);

    // MarkAllDirty does the same for an unchanged shadow.
    g_DeviceState.dirty = 0;
    // The wrong value is written behind the shadow's back. An ordinary flush would see no
    // difference and leave 99 in place.
    g_DeviceState.srcBlend = 99;
    RSM::MarkAllDirty();
    RSM::Flush();
    EXPECT_EQ(g_DeviceState.srcBlend, 5u);
}

TEST_F(RenderStateTest, SamplerChangeOnAStageWithoutTextureBuildsNothing)
{
    // Stage 2 has no texture yet. State 0 feeds magFilter and state 2 feeds addressU, which is why
    // the sampler built later wraps in u but still clamps in v.
    RSM::SetSamplerState(2, 0, 0);
    RSM::SetSamplerState(2, 2, 0);
    RSM::Flush();
    EXPECT_EQ(g_DeviceState.magFilter[2], 0u) << "written into the block";
    EXPECT_EQ(g_DeviceState.dirty, 0u) << "no sampler object is marked";
    EXPECT_EQ(RSM::g_State.appliedSampler[2 * 10 + 0], 0u) << "recorded as applied";
    // The count of created device objects shows that applying the pipeline state built no sampler
    // for the empty stage.
    const uint64_t created = dev.Created();
    GR_D3D_ApplyPipelineState(true);
    EXPECT_EQ(dev.Created(), created);

    // Binding a texture on the stage marks its sampler, which is then built
    // from the stored fields.
    RSM::SetTexture(2, FakeTexture(2));
    EXPECT_EQ(g_DeviceState.dirty, kDirtySamplerStage0 << 2);
    GR_D3D_ApplyPipelineState(true);
    const host::GpuSamplerState bound = dev.Bound().samplers[int(host::GpuStage::Pixel)][2];
    const host::GpuSamplerDesc* desc = dev.SamplerDesc(bound);
    ASSERT_NE(desc, nullptr);
    EXPECT_EQ(desc->filter, 0x11u) << "point magnification, linear minification and mip";
    EXPECT_EQ(desc->u, host::GpuAddress::Wrap);
    EXPECT_EQ(desc->v, host::GpuAddress::Clamp);

    // The mip mode (state 9) never marks the sampler object.
    RSM::SetSamplerState(2, 9, 0);
    RSM::Flush();
    EXPECT_EQ(g_DeviceState.dirty, 0u);
    EXPECT_EQ(RSM::g_State.appliedSampler[2 * 10 + 9], 0u);
}

TEST_F(RenderStateTest, StackOverflowKeepsDepthAndLosesTheLastSave)
{
    // Each save stores its own number in state 10, so the value that comes back tells which entry
    // was read.
    for (int i = 1; i <= 32; ++i) {
        RSM::SetRenderState(10, uint32_t(i));
        RSM::SaveStates();
        if (i <= 31) {
            EXPECT_EQ(Logged(), "") << i;
        }
    }
    EXPECT_EQ(Logged(), "GPU state stack has run out of space\n");
    // The depth stops at 31: the 32nd save reports the overflow and does not count as an entry.
    EXPECT_EQ(RSM::g_State.stackDepth, 31);
    RSM::SetRenderState(10, 100);
    RSM::RestoreStates(false);
    EXPECT_EQ(RSM::GetRenderState(10), 31u) << "the 31st save comes back; the 32nd is lost";
    EXPECT_EQ(RSM::g_State.stackDepth, 30);
    // Peeking reads the top remaining entry, the 30th save, while the current value stays 31.
    EXPECT_EQ(RSM::PeekPrevState(10), 30u);
}

TEST_F(RenderStateTest, UnderflowReportsAndResetsEntryZero)
{
    RSM::SetRenderState(9, 7);
    RSM::SetSamplerState(5, 8, 4);
    RSM::SaveStates();
    // This restore matches the save and empties the stack without a message. Entry 0 keeps its
    // contents, which the next restore depends on.
    RSM::RestoreStates(false);
    EXPECT_EQ(Logged(), "");
    RSM::SetRenderState(9, 2);
    RSM::SetSamplerState(5, 8, 1);
    // With the stack already empty, this restore reports the underflow, leaves the depth at 0 and
    // loads entry 0 again, so 7 and 4 replace the 2 and 1 set just before.
    RSM::RestoreStates(false);
    EXPECT_EQ(Logged(), "Attempting to drop below bottom of GPU state stack\n");
    EXPECT_EQ(RSM::g_State.stackDepth, 0);
    EXPECT_EQ(RSM::GetRenderState(9), 7u);
    EXPECT_EQ(RSM::GetSamplerState(5, 8), 4u);
    // Restored values are only pending: dirty against the applied ones.
    EXPECT_NE(RSM::g_State.renderDirty & (uint64_t(1) << 9), 0u);

    // An empty stack yields 0 plus a message, not the current value; the default of state 4 is 1,
    // so the two cannot be confused.
    EXPECT_EQ(RSM::PeekPrevState(4), 0u);
    EXPECT_EQ(Logged(), "RenderStateManager::PeekPrevState() - state stack is empty so nothing to read\n");
}

TEST_F(RenderStateTest, RestoreWithTexturesFlushesTheBatchAndForgottenTexturesStayGone)
{
    // A lambda without captures can reach the counter only if it is static. It is reset here
    // because a static keeps its value when the test is repeated in one process.
    static int flushes;
    flushes = 0;
    g_GraphicsServices.flushBatch = [] { ++flushes; };
    Texture* a = FakeTexture(0);
    Texture* b = FakeTexture(1);
    RSM::SetTexture(0, a);
    RSM::SetTexture(3, b);
    RSM::SaveStates();
    // The second save gives ForgetTexture two entries to clear and lets each kind of restore below
    // have its own.
    RSM::SaveStates();
    RSM::SetTexture(0, b);
    RSM::ForgetTexture(a);      // a is being deleted: gone from both saved entries
    RSM::ForgetTexture(nullptr);
    // This pops the second save. Without the flag the batch is not flushed and stage 0 keeps b.
    RSM::RestoreStates(false);
    EXPECT_EQ(flushes, 0);
    EXPECT_EQ(RSM::g_State.stageTextures[0], b) << "textures are not restored without the flag";
    RSM::RestoreStates(true);
    EXPECT_EQ(flushes, 1);
    // The first save held a on stage 0; after ForgetTexture it restores null there, so no pointer
    // to a deleted texture returns. Stage 3 still gets b.
    EXPECT_EQ(RSM::g_State.stageTextures[0], nullptr);
    EXPECT_EQ(GR_D3D_GetStageTexture(0), nullptr);
    EXPECT_EQ(RSM::g_State.stageTextures[3], b);
    EXPECT_EQ(GR_D3D_GetStageTexture(3), b);

    // Stages outside 0..7 are neither recorded nor bound.
    RSM::SetTexture(8, a);
    RSM::SetTexture(-1, a);
    EXPECT_EQ(GR_D3D_GetStageTexture(8), nullptr);
}

TEST_F(RenderStateTest, DrawDepthIsClamped)
{
    // Each pair is the depth passed in and the depth expected. The limits are -16000 and 16000,
    // and a value on the limit passes unchanged.
    const struct { float in, out; } cases[] = {
        {20000.0f, 16000.0f}, {-20000.0f, -16000.0f}, {16000.0f, 16000.0f}, {-5.5f, -5.5f}, {0.0f, 0.0f},
    };
    for (const auto& c : cases) {
        GR_SetDepth(c.in);
        EXPECT_EQ(GR_DrawDepth, c.out) << c.in;
    }
}

} // namespace
