// The built-in shader pairs on the OpenGL device (llvmpipe off-screen):
// a full-target quad per case, read back and compared with the same
// formulas evaluated on the CPU, within 1 per channel.
#include <cmath>
#include <cstdlib>

#include "Platform/MemoryManager.h"
#include "graphics/device/Display.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Transforms.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/window/Window.h"
#include "tests/graphics/TextureFixture.h"

namespace {

// A multiple of both 2 and 4, so each texel of the small textures below covers a whole number of
// pixels and no sample falls on a texel edge.
constexpr int kSize = 16;

struct Rgba { float r, g, b, a; };

// Packs a colour with red in the low byte, the order Read returns. Values are clamped first, then
// rounded: 0.5 * 255 = 127.5 becomes 128.
uint32_t Word(Rgba c)
{
    auto b = [](float v) { return uint32_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    return b(c.r) | b(c.g) << 8 | b(c.b) << 16 | b(c.a) << 24;
}

// Gives each test its own window, device and 16 x 16 colour target. Much of the state is global,
// so SetUp puts it back to known values and TearDown removes the pointers into it before the
// objects go away. A test sets render states, draws with Quad, which flushes, and compares what
// Read returns.
class BuiltinShaderGLTest : public ::testing::Test {
protected:
    std::unique_ptr<host::GpuDevice> gl;
    Texture* target = nullptr;

    void SetUp() override
    {
        // SDL chooses its video driver when video starts, so the variable must be set before the
        // window is created. The final 1 overrides a value already in the environment.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        Window_Create(kSize, kSize);
        std::string error;
        gl = host::GLDevice_Create(Window_Handle(), &error);
        ASSERT_NE(gl, nullptr) << error;
        // The global gets a plain pointer; `gl` stays the owner, which is why TearDown clears the
        // global before resetting it.
        host::Gpu_SetDevice(gl.get());
        g_DeviceState = {};
        RenderStateManager::SetDefaults();
        RenderStateManager::SetRenderState(12, 0);   // no blending: the shader's output is what is stored
        RenderStateManager::SetDefaultSamplers(false);
        RenderStateManager::Flush();
        // Empties the global batch, so that vertices left from an earlier test cannot join this
        // one's.
        g_Batch.type = -1;
        g_Batch.count = 0;
        g_Batch.textureStage = 0;
        ASSERT_TRUE(GR_D3D_CreateBuiltinShaders());
        GR_Texture_CreateWhite();
        target = GR_Texture_CreateRecord(kSize, kSize, 0, kTexCreateRenderTarget, 6);
        // The target stack is global too. It goes back to its bottom entry before the push, so the
        // target set below does not land on top of leftovers.
        g_RenderTargetIndex = 0;
        g_RenderTargets[0] = RenderTargetEntry{};
        ASSERT_TRUE(GR_D3D_PushRenderTargets());
        ASSERT_TRUE(GR_D3D_SetRenderTarget(0, target, nullptr));
        // The device texture behind the record is needed by Clear, which goes through `objects`
        // without a check of its own.
        ASSERT_NE(target->objects, nullptr);
        GR_D3D_SetViewport(0, 0, kSize, kSize);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // With the identity in the three slots, vertex positions are clip coordinates already: -1
        // to 1 spans the target, and z is both the depth and the distance the fog formula uses.
        for (int s = 0; s < 3; ++s) GR_D3D_SetMatrix(s, identity);
        GR_D3D_ResetTextureStages();   // what every frame starts with
        Clear();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when an assertion ended SetUp early. Without a device
        // there is nothing for the calls below to work on.
        if (!gl) return;
        // Pending vertices are drawn while the textures and shaders they refer to still exist.
        GR_D3D_FlushVertexBatch();
        g_RenderTargetIndex = 0;
        // The entries may point at `target`, so they are emptied before the records are deleted.
        for (auto& e : g_RenderTargets) e = RenderTargetEntry{};
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        for (int s = 0; s < 8; ++s) g_StageTexture[s] = nullptr;
        GR_D3D_ReleaseBuiltinShaders();
        GR_D3D_ReleaseStateObjects();
        // The order matters here: first the global pointer, then the device, and last the window
        // whose handle the device was created with.
        host::Gpu_SetDevice(nullptr);
        gl.reset();
        Window_Destroy();
    }
    void Clear()
    {
        // This goes straight to the device and not through the vertex batch, so anything still
        // batched would be drawn after the clear. Quad avoids that by flushing each time.
        const float zero[4] = {0, 0, 0, 0};
        gl->ClearTarget(target->objects->texture, zero);
    }
    // Every texel of the target, red in the low byte.
    std::vector<uint32_t> Read()
    {
        // The buffer belongs to the caller and goes back through MemoryManager. If the read gives
        // null, `out` stays filled with zeros.
        uint8_t* p = GR_Texture_ReadRect(target, 0, 0, kSize, kSize);
        std::vector<uint32_t> out(kSize * kSize);
        if (p) memcpy(out.data(), p, out.size() * 4);
        MemoryManager::Free(p);
        return out;
    }
    // Reports the first texel off by more than 1 in any channel.
    static void ExpectNear(uint32_t got, uint32_t want, const char* what, int i)
    {
        static int reported = 0;
        for (int ch = 0; ch < 4; ++ch) {
            // Signed integers, because the difference of two unsigned channel values would wrap
            // instead of going below zero.
            const int g = int(got >> (ch * 8) & 0xFF), w = int(want >> (ch * 8) & 0xFF);
            if (std::abs(g - w) > 1 && reported++ < 4)
                ADD_FAILURE() << what << " texel " << i << " channel " << ch << " got 0x" << std::hex << got
                              << " want 0x" << want;
        }
    }
    // Two triangles over the whole target; corner i gets the uv of its corner.
    template <class Make>
    void Quad(uint32_t format, Texture* tex, Make make)
    {
        // `format` doubles as the vertex size in bytes (16, 24 or 36), so it also serves as the
        // stride when the vertices are filled in.
        uint8_t* p = GR_D3D_ReserveVertices(kPrimTriangleList, tex, format, 6);
        const float cx[6] = {-1, 1, 1, 1, -1, -1}, cy[6] = {1, 1, -1, -1, -1, 1};
        // Maps clip corners to texture corners with v growing downwards: (-1, 1), the top left,
        // gets (0, 0) and (1, -1) gets (1, 1).
        for (int i = 0; i < 6; ++i) make(p + i * format, cx[i], cy[i], (cx[i] + 1) / 2, (1 - cy[i]) / 2);
        // Drawing at once ties the quad to the render states set so far; a later change cannot
        // reach it.
        GR_D3D_FlushVertexBatch();
    }
};

void Put16(uint8_t* v, float x, float y, float z, uint32_t c)
{
    const float p[3] = {x, y, z};
    memcpy(v, p, 12);
    memcpy(v + 12, &c, 4);
}
// Unlike the 16- and 36-byte layouts, this one starts with the texture coordinates: uv at 0,
// colour at 8, position at 12.
void Put24(uint8_t* v, float x, float y, float z, uint32_t c, float u, float w)
{
    const float uv[2] = {u, w}, p[3] = {x, y, z};
    memcpy(v, uv, 8);
    memcpy(v + 8, &c, 4);
    memcpy(v + 12, p, 12);
}
// Position at 0, normal at 12, colour at 24 and uv at 28, which adds up to 36 bytes.
void Put36(uint8_t* v, float x, float y, float z, const float n[3], uint32_t c, float u, float w)
{
    const float p[3] = {x, y, z}, uv[2] = {u, w};
    memcpy(v, p, 12);
    memcpy(v + 12, n, 12);
    memcpy(v + 24, &c, 4);
    memcpy(v + 28, uv, 8);
}

TEST_F(BuiltinShaderGLTest, PlainAndTexturedPairs)
{
    const uint32_t c = 0xFF3264C8u;   // r 200, g 100, b 50
    Quad(16, nullptr, [&](uint8_t* v, float x, float y, float, float) { Put16(v, x, y, 0.5f, c); });
    auto px = Read();
    for (int i = 0; i < kSize * kSize; ++i) ExpectNear(px[i], c, "plain", i);

    // 2 x 2 texture, point sampled, times the vertex colour.
    const uint32_t texels[4] = {0xFF0000FFu, 0x8000FF00u, 0xFFFF0000u, 0x40808080u};
    Texture* tex = GR_Texture_CreateRecord(2, 2, 0, 0, 6);
    ASSERT_TRUE(Graphics::CopySurface(tex, 2, 2, texels, sizeof texels, 6));
    const uint32_t vc = 0xC040FF80u;   // r 128, g 255, b 64, a 192
    Clear();
    Quad(24, tex, [&](uint8_t* v, float x, float y, float u, float w) { Put24(v, x, y, 0.5f, vc, u, w); });
    px = Read();
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            // Integer division finds the texel under a pixel: x = 9 gives 9 * 2 / 16 = 1, so
            // columns 0 to 7 show the first texel and 8 to 15 the second.
            const uint32_t t = texels[(y * 2 / kSize) * 2 + x * 2 / kSize];
            uint32_t want = 0;
            for (int ch = 0; ch < 4; ++ch) {
                // Alpha is multiplied like the colours. The second texel has alpha 128 and the
                // vertex 192, so 128 * 192 / 255 = 96.4 is stored as 96.
                const float prod = float(t >> (ch * 8) & 0xFF) / 255.0f * float(vc >> (ch * 8) & 0xFF) / 255.0f;
                want |= uint32_t(std::lround(prod * 255.0f)) << (ch * 8);
            }
            ExpectNear(px[y * kSize + x], want, "textured", y * kSize + x);
        }
}

TEST_F(BuiltinShaderGLTest, FogFromViewDepthAndAlphaTestAboveTheReference)
{
    RenderStateManager::SetRenderState(13, 1);
    RenderStateManager::SetRenderState(15, 0x00FF8000u);            // fog colour r 0, g 128, b 255
    // Render states are 32-bit words, so the fog start and end are passed as the bit patterns of
    // floats. A plain conversion would turn 0.25 into 0.
    RenderStateManager::SetRenderState(17, __builtin_bit_cast(uint32_t, 0.25f));
    RenderStateManager::SetRenderState(18, __builtin_bit_cast(uint32_t, 0.75f));
    const uint32_t c = 0xFF204080u;
    const float z = 0.6f;   // fog = (0.6 - 0.25) / 0.5 = 0.7
    Quad(16, nullptr, [&](uint8_t* v, float x, float y, float, float) { Put16(v, x, y, z, c); });
    const float f = (z - 0.25f) / 0.5f;
    const Rgba base{0x80 / 255.0f, 0x40 / 255.0f, 0x20 / 255.0f, 1};
    const Rgba fog{0, 128 / 255.0f, 1, 1};
    // Fog mixes the colour channels and leaves alpha alone. Red goes from 128 towards 0 by 0.7,
    // which leaves 38.4, stored as 38.
    const uint32_t want = Word({base.r + f * (fog.r - base.r), base.g + f * (fog.g - base.g),
                                base.b + f * (fog.b - base.b), 1});
    auto px = Read();
    for (int i = 0; i < kSize * kSize; ++i) ExpectNear(px[i], want, "fog", i);
    // Fog goes off again, or it would tint the pixels of the alpha test below.
    RenderStateManager::SetRenderState(13, 0);

    RenderStateManager::SetRenderState(5, 1);
    RenderStateManager::SetRenderState(10, 128);
    // The two values sit on either side of the comparison: 128 equals the reference and is
    // discarded, 129 is the first that is kept.
    for (uint32_t alpha : {128u, 129u}) {
        // A discarded quad leaves the target untouched, so it must be cleared for the result to
        // read as 0 and not as the previous drawing.
        Clear();
        const uint32_t col = (alpha << 24) | 0x102030u;
        Quad(16, nullptr, [&](uint8_t* v, float x, float y, float, float) { Put16(v, x, y, 0.5f, col); });
        px = Read();
        const uint32_t expect = alpha > 128 ? col : 0u;   // kept only above the reference
        for (int i = 0; i < kSize * kSize; ++i) ExpectNear(px[i], expect, alpha > 128 ? "kept" : "discarded", i);
    }
}

TEST_F(BuiltinShaderGLTest, LitShaderSumsLightsWithAHardRangeCut)
{
    RenderStateManager::SetRenderState(21, 1);
    g_DeviceState.ambient[0] = 0.1f, g_DeviceState.ambient[1] = 0.2f, g_DeviceState.ambient[2] = 0.3f;
    g_DeviceState.ambient[3] = 1;
    // The 0 after the colour makes this a directional light and the 1 in the next two a point
    // light, whose vector is a position and is followed by its range. The direction (0, 0, 1) runs
    // straight against the normal (0, 0, -1), so the light counts in full.
    DeviceLight dir{{0.5f, 0.25f, 0.0f, 1}, 0, {0, 0, 1}, 1, 1};
    // About 1000 away and within its range of 5000. It is expected at full strength, since
    // distance does not weaken a light before the cut.
    DeviceLight near{{0.2f, 0.3f, 0.4f, 1}, 1, {0, 0, -1000}, 5000, 1};
    DeviceLight far{{1, 1, 1, 1}, 1, {0, 0, -1000}, 10, 1};   // out of range
    g_DeviceState.lights[0] = dir;
    g_DeviceState.lights[1] = near;
    g_DeviceState.lights[2] = far;
    // The lights were written directly into the state, so the flag has to be raised by hand for
    // them to be uploaded. Or-ing it in keeps other pending flags.
    g_DeviceState.dirty |= kDirtyLights;
    const float n[3] = {0, 0, -1};
    const uint32_t c = 0xFF80FFFFu;   // rgb 1, 1, 0.5
    Quad(36, nullptr, [&](uint8_t* v, float x, float y, float u, float w) { Put36(v, x, y, 0.5f, n, c, u, w); });
    auto px = Read();
    // The point light's direction is within 1e-6 of the normal everywhere on the quad.
    const Rgba v{1, 1, 128 / 255.0f, 1};
    // Just the two lights in range are summed. The vertex colour scales that sum and ambient is
    // added afterwards, unscaled: blue is 0.4 * 128 / 255 + 0.3 = 0.5008, stored as 128.
    const float sum[3] = {0.5f + 0.2f, 0.25f + 0.3f, 0.0f + 0.4f};
    const uint32_t want = Word({std::min(sum[0] * v.r + 0.1f, 1.0f), std::min(sum[1] * v.g + 0.2f, 1.0f),
                                std::min(sum[2] * v.b + 0.3f, 1.0f), 1});
    for (int i = 0; i < kSize * kSize; ++i) ExpectNear(px[i], want, "lit", i);

    // The same vertices with lighting off pass their colour (times white).
    RenderStateManager::SetRenderState(21, 0);
    Clear();
    Quad(36, nullptr, [&](uint8_t* v2, float x, float y, float u, float w) { Put36(v2, x, y, 0.5f, n, c, u, w); });
    px = Read();
    for (int i = 0; i < kSize * kSize; ++i) ExpectNear(px[i], c, "unlit", i);
}

} // namespace

namespace {

// BC1 as the Khronos Data Format describes it: two 5:6:5 endpoints widened
// by bit replication; c0 > c1 gives the two thirds mixes, otherwise the
// half mix and transparent black.
void DecodeBc1Block(const uint8_t* b, uint32_t out[16])
{
    // Both endpoints are stored low byte first.
    const uint16_t e0 = uint16_t(b[0] | b[1] << 8), e1 = uint16_t(b[2] | b[3] << 8);
    // Bit replication makes the largest field value reach 255: 31 gives 248 | 7 and, for the six
    // green bits, 63 gives 252 | 3.
    auto widen = [](uint16_t c, float* rgb) {
        const uint32_t r = c >> 11, g = (c >> 5) & 63, bl = c & 31;
        rgb[0] = float((r << 3) | (r >> 2));
        rgb[1] = float((g << 2) | (g >> 4));
        rgb[2] = float((bl << 3) | (bl >> 2));
    };
    // The palette of four RGBA entries, on a 0 to 255 scale until the final division.
    float c[4][4];
    widen(e0, c[0]);
    widen(e1, c[1]);
    c[0][3] = c[1][3] = 255;
    for (int ch = 0; ch < 3; ++ch) {
        // The mode has no bit of its own; it follows from comparing the raw 16-bit endpoints. For
        // channel values 255 and 0 the mixes are 170 and 85 in the first mode, 127.5 and 0 in the
        // second.
        if (e0 > e1) {
            c[2][ch] = (2 * c[0][ch] + c[1][ch]) / 3;
            c[3][ch] = (c[0][ch] + 2 * c[1][ch]) / 3;
        } else {
            c[2][ch] = (c[0][ch] + c[1][ch]) / 2;
            c[3][ch] = 0;
        }
    }
    c[2][3] = 255;
    c[3][3] = e0 > e1 ? 255 : 0;
    // Two index bits per texel, with texel 0 in the lowest bits and the rows following each other.
    const uint32_t bits = uint32_t(b[4]) | uint32_t(b[5]) << 8 | uint32_t(b[6]) << 16 | uint32_t(b[7]) << 24;
    for (int i = 0; i < 16; ++i) {
        const float* k = c[(bits >> (2 * i)) & 3];
        out[i] = Word({k[0] / 255, k[1] / 255, k[2] / 255, k[3] / 255});
    }
}

TEST_F(BuiltinShaderGLTest, Bc1BlocksDecodeAsTheFormatRulesSay)
{
    // A 4 x 4 texture of one block per mode, drawn over the 16 x 16 target
    // with point sampling: each texel covers 4 x 4 pixels.
    for (const bool fourColour : {true, false}) {
        uint8_t block[8] = {0x1F, 0xF8, 0xE0, 0x07, 0xE4, 0x1B, 0x4E, 0xB1};   // red / green endpoints
        // Exchanging the endpoints, each with its two bytes in order, reverses the comparison and
        // so selects the other mode while the index bits stay the same.
        if (!fourColour) std::swap(block[0], block[2]), std::swap(block[1], block[3]);
        ImageInfo info{};
        Texture* tex = GR_Texture_CreateFromRaw(block, 8, 4, 4, &info, 1, kTexCreateRawCopy);
        ASSERT_NE(tex, nullptr);
        Clear();
        // A white vertex colour leaves the texel as decoded, since the shader multiplies the two.
        Quad(24, tex, [&](uint8_t* v, float x, float y, float u, float w) { Put24(v, x, y, 0.5f, 0xFFFFFFFFu, u, w); });
        uint32_t want[16];
        DecodeBc1Block(block, want);
        auto px = Read();
        // Pixel (9, 6) lies over texel column 9 / 4 = 2 and row 6 / 4 = 1, which is entry 1 * 4 +
        // 2 = 6 of the decoded block.
        for (int y = 0; y < kSize; ++y)
            for (int x = 0; x < kSize; ++x)
                ExpectNear(px[y * kSize + x], want[(y / 4) * 4 + x / 4], fourColour ? "bc1 four" : "bc1 three",
                           y * kSize + x);
        GR_Texture_Delete(tex);
    }
}

} // namespace
