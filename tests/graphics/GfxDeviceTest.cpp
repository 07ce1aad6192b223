// The GL device on Mesa's software rasteriser (SDL's offscreen driver),
// read back: the conventions games see (colour words with red in the low
// byte, row 0 at the top, clockwise front faces, depth 0..1), constant
// buffers and textures by slot, and the engine's clear through it.
#include <SDL.h>
#include <SDL_opengl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "graphics/device/Display.h"
#include "graphics/device/Graphics.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/StateManager.h"
#include "graphics/device/Texture.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/window/Window.h"

using namespace host;

namespace {

// Sixteen bytes with no padding: the position at offset 0 and the colour word at offset 12.
// SetUp's input elements repeat these offsets and DrawStrip uses sizeof(Vertex) as the stride, so
// a changed field order or size has to be carried over to both.
struct Vertex {
    float x, y, z;
    uint32_t colour;
};

// The position goes through untransformed with w = 1, so the coordinates the tests pass are clip
// coordinates. The colour arrives as four floats in 0..1, because the layout declares its bytes as
// normalised.
const char* kVS = R"(#version 330 core
in vec3 qv_In0;
in vec4 qv_In1;
out vec4 vColour;
void main() { gl_Position = vec4(qv_In0, 1.0); vColour = qv_In1; }
)";
const char* kPS = R"(#version 330 core
in vec4 vColour;
out vec4 oColour;
void main() { oColour = vColour; }
)";
// Colour from constant buffer 1 of the pixel stage times texture stage 2.
const char* kPSTinted = R"(#version 330 core
layout(std140) uniform qv_PSCB1 { vec4 tint; };
uniform sampler2D qv_Tex2;
in vec4 vColour;
out vec4 oColour;
void main() { oColour = tint * texture(qv_Tex2, vec2(0.5, 0.5)); }
)";

// One device serves the whole suite, while shaders, states, textures and buffers belong to a
// single test. The engine tests at the end lend the same device to the engine and must take it
// back before they finish.
class GfxDeviceTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // SDL reads this variable when its video subsystem starts, so it has to be set before the
        // window is created.
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        unsetenv("QV_GFX_DEVICE");
        Window_Create(64, 64);
        std::string error;
        // The smart pointer gives up ownership here; TearDownTestSuite deletes the device.
        s_dev = GLDevice_Create(Window_Handle(), &error).release();
        ASSERT_NE(s_dev, nullptr) << error;
    }
    static void TearDownTestSuite()
    {
        // The device was made from the window's handle, so it has to go before the window does.
        delete s_dev;
        s_dev = nullptr;
        Window_Destroy();
    }
    void SetUp() override
    {
        ASSERT_NE(s_dev, nullptr);
        GpuShader vs = Shader(GpuStage::Vertex, kVS);
        GpuShader ps = Shader(GpuStage::Pixel, kPS);
        // Three floats take 12 bytes, which puts the colour at offset 12. Its lowest byte becomes
        // the first component, so 0xFF0000FF reaches the shader as (1, 0, 0, 1), opaque red.
        const GpuInputElement elements[] = {{GpuElementFormat::Float3, 0}, {GpuElementFormat::UByte4Norm, 12}};
        // The layout is checked against the inputs of the vertex shader, which therefore has to
        // exist first.
        ASSERT_EQ(s_dev->CreateInputLayout(elements, 2, sizeof(Vertex), vs, &m_layout), kGpuOk);
        m_vs = vs;
        m_ps = ps;
        // Depth testing and writing are switched off by hand; DepthRunsZeroToOne leaves both at
        // their defaults and relies on depth being written.
        GpuDepthStencilDesc noDepth;
        noDepth.depthEnable = false;
        noDepth.depthWrite = false;
        ASSERT_EQ(s_dev->CreateDepthStencilState(noDepth, &m_noDepth), kGpuOk);
        // Without culling, the winding of a test's triangles cannot decide whether they appear.
        // Only FrontFacesAreClockwise binds states that cull.
        GpuRasterizerDesc noCull;
        noCull.cull = GpuCull::None;
        ASSERT_EQ(s_dev->CreateRasterizerState(noCull, &m_noCull), kGpuOk);
        ASSERT_EQ(s_dev->CreateBlendState(GpuBlendDesc{}, &m_blend), kGpuOk);
        const float f[4] = {0, 0, 0, 0};
        // The device outlives the test and keeps its bindings, and earlier tests, above all those
        // that run the engine, leave others behind. Everything a plain Quad needs is therefore
        // bound again for each test, except the targets, viewport and scissor, which Bind sets.
        s_dev->SetBlendState(m_blend, f, 0xFFFFFFFFu);
        s_dev->SetDepthStencilState(m_noDepth, 0);
        s_dev->SetRasterizerState(m_noCull);
        s_dev->SetShaders(m_vs, m_ps);
        s_dev->SetInputLayout(m_layout);
    }
    void TearDown() override
    {
        for (GpuTexture t : m_textures) s_dev->Release(t);
        for (GpuBuffer b : m_buffers) s_dev->Release(b);
        s_dev->Release(m_layout);
        s_dev->Release(m_vs);
        s_dev->Release(m_ps);
        s_dev->Release(m_noDepth);
        s_dev->Release(m_noCull);
        s_dev->Release(m_blend);
        // Leaves no target of this test bound for the next one.
        s_dev->SetRenderTargets(nullptr, 0, {});
    }

    // Compiles one stage. A failure is reported with EXPECT because the ASSERT macros return
    // without a value and cannot be used in a function that returns one; the same holds for
    // Texture and Read. The handle is not recorded, so whoever asks for a shader releases it.
    GpuShader Shader(GpuStage stage, const char* text)
    {
        GpuShader s;
        std::string log;
        EXPECT_EQ(s_dev->CreateShader({stage, text}, &s, &log), kGpuOk) << log;
        return s;
    }
    // Creates a texture, filled from data when that is not null, and records it in m_textures for
    // TearDown to release. Inside the fixture this name hides the engine's Texture type, which is
    // why later tests write ::Texture.
    GpuTexture Texture(uint32_t w, uint32_t h, GpuFormat format, uint32_t bind, const void* data = nullptr)
    {
        GpuTextureDesc d;
        d.width = w;
        d.height = h;
        d.format = format;
        d.bind = bind;
        GpuSubresourceData level{data, 0};
        GpuTexture t;
        EXPECT_EQ(s_dev->CreateTexture2D(d, data ? &level : nullptr, &t), kGpuOk);
        m_textures.push_back(t);
        return t;
    }
    GpuTexture Target(uint32_t size = 16)
    {
        return Texture(size, size, GpuFormat::RGBA8, kGpuBindRenderTarget | kGpuBindShaderResource);
    }
    GpuTexture Depth(uint32_t size = 16) { return Texture(size, size, GpuFormat::D24S8, kGpuBindDepthStencil); }
    // Binds the targets and opens the viewport and scissor to the full size, which must match the
    // texture's. The rasteriser and depth states stay as they are, so a test can set its own
    // before or after this call.
    void Bind(GpuTexture colour, GpuTexture depth = {}, uint32_t size = 16)
    {
        s_dev->SetRenderTargets(&colour, 1, depth);
        s_dev->SetViewport({0, 0, float(size), float(size), 0, 1});
        s_dev->SetScissor({0, 0, int32_t(size), int32_t(size)});
    }
    // Uploads the vertices into a new buffer for each call and draws them with whatever shaders,
    // states and targets are bound. The buffers stay alive until TearDown. Plain triangle lists
    // work too, through the topology argument.
    void DrawStrip(const std::vector<Vertex>& v, GpuTopology topology = GpuTopology::TriangleStrip)
    {
        GpuBuffer b;
        ASSERT_EQ(s_dev->CreateBuffer({uint32_t(v.size() * sizeof(Vertex)), kGpuBindVertex, false}, v.data(), &b),
                  kGpuOk);
        m_buffers.push_back(b);
        s_dev->SetVertexBuffer(b, sizeof(Vertex), 0);
        s_dev->SetTopology(topology);
        s_dev->Draw(uint32_t(v.size()), 0);
    }
    // A quad over clip x0..x1, y0..y1 at depth z.
    void Quad(float x0, float y0, float x1, float y1, float z, uint32_t colour)
    {
        // Bottom left, top left, bottom right, top right for x0 < x1 and y0 < y1: the strip's two
        // triangles share the diagonal between the middle two corners and together cover the
        // rectangle. Listing the corners around the edge instead would not fill it.
        DrawStrip({{x0, y0, z, colour}, {x0, y1, z, colour}, {x1, y0, z, colour}, {x1, y1, z, colour}});
    }
    // Returns the texels row by row from the top, so (x, y) is at y * size + x. It suits only
    // formats of four bytes per texel; for a D24S8 texture the low 24 bits of each word are the
    // depth.
    std::vector<uint32_t> Read(GpuTexture t, uint32_t size = 16)
    {
        std::vector<uint32_t> px(size_t(size) * size);
        EXPECT_EQ(s_dev->ReadTexture(t, {0, 0, int32_t(size), int32_t(size)}, px.data(), size * 4), kGpuOk);
        return px;
    }
    // Works on the handle itself, so the texture need not be bound; most tests clear first and
    // call Bind afterwards.
    void Clear(GpuTexture t, float r, float g, float b, float a)
    {
        const float c[4] = {r, g, b, a};
        s_dev->ClearTarget(t, c);
    }

    static GpuDevice* s_dev;
    GpuShader m_vs, m_ps;
    GpuInputLayout m_layout;
    GpuDepthStencilState m_noDepth;
    GpuRasterizerState m_noCull;
    GpuBlendState m_blend;
    std::vector<GpuTexture> m_textures;
    std::vector<GpuBuffer> m_buffers;
};
GpuDevice* GfxDeviceTest::s_dev = nullptr;

// Red sits in the colour word's low byte: cleared, uploaded, and drawn from
// a vertex colour alike.
TEST_F(GfxDeviceTest, ColourWordHasRedInTheLowByte)
{
    EXPECT_STREQ(s_dev->Name(), "OpenGL");
    const GpuTexture t = Target();
    Clear(t, 1, 0, 0, 1);
    std::vector<uint32_t> px = Read(t);
    EXPECT_EQ(px[0], 0xFF0000FFu);
    uint8_t bytes[4];
    // Looks at the bytes in memory as well as the word: red must come first and blue third.
    memcpy(bytes, &px[0], 4);
    EXPECT_EQ(bytes[0], 255);
    EXPECT_EQ(bytes[2], 0);

    std::vector<uint32_t> data(16 * 16, 0xFF00FF00u);
    const GpuTexture up = Texture(16, 16, GpuFormat::RGBA8, kGpuBindShaderResource, data.data());
    EXPECT_EQ(Read(up)[37], 0xFF00FF00u);

    Bind(t);
    Quad(-1, -1, 1, 1, 0.5f, 0xFFFF0000u);   // blue
    EXPECT_EQ(Read(t)[100], 0xFFFF0000u);
}

// Each surface format reads back known colours in the engine's layout: a
// 16-bit rgba4 texel keeps blue in bits 0-3, green 4-7, red 8-11 and alpha
// 12-15. Byte round trips cannot see the channel order; clears and draws can.
TEST_F(GfxDeviceTest, SurfaceFormatsReadBackKnownColours)
{
    // A clear colour and the bytes it must leave in memory, lowest address first.
    struct Case {
        const char* what;
        GpuFormat format;
        uint32_t bytes;
        float clear[4];
        std::vector<uint8_t> expected;   // the first texel
    };
    // In rgba4, alpha 0.4 is 0.4 * 15 = 6 and full blue is 15, which makes the word 0x600F and the
    // bytes 0F 60. In rg8, 0.2 * 255 = 51. The half float 0.5 is 0x3800, and the 32-bit floats
    // 0.25, 0.5 and 1 are 0x3E800000, 0x3F000000 and 0x3F800000, each stored low byte first.
    const Case cases[] = {
        {"rgba8", GpuFormat::RGBA8, 4, {1, 0, 0, 1}, {255, 0, 0, 255}},
        {"rgba4 red", GpuFormat::RGBA4, 2, {1, 0, 0, 1}, {0x00, 0xFF}},
        {"rgba4 blue, alpha 0.4", GpuFormat::RGBA4, 2, {0, 0, 1, 0.4f}, {0x0F, 0x60}},
        {"rg8", GpuFormat::RG8, 2, {1, 0.2f, 0, 1}, {255, 51}},
        {"r16f", GpuFormat::R16F, 2, {0.5f, 0, 0, 1}, {0x00, 0x38}},
        {"rgba32float", GpuFormat::RGBA32F, 16, {0.25f, 0.5f, 0, 1},
         {0, 0, 0x80, 0x3E, 0, 0, 0, 0x3F, 0, 0, 0, 0, 0, 0, 0x80, 0x3F}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const GpuTexture t = Texture(4, 4, c.format, kGpuBindRenderTarget | kGpuBindShaderResource);
        Clear(t, c.clear[0], c.clear[1], c.clear[2], c.clear[3]);
        // Sixteen texels of the case's size; the row pitch passed below is four of them.
        std::vector<uint8_t> px(size_t(c.bytes) * 16);
        ASSERT_EQ(s_dev->ReadTexture(t, {0, 0, 4, 4}, px.data(), c.bytes * 4), kGpuOk);
        EXPECT_EQ(std::vector<uint8_t>(px.begin(), px.begin() + c.bytes), c.expected);
    }
    // A red quad drawn into an rgba4 target reads back red too.
    const GpuTexture t = Texture(16, 16, GpuFormat::RGBA4, kGpuBindRenderTarget | kGpuBindShaderResource);
    // Starts from zero so that the red found afterwards can only come from the draw.
    Clear(t, 0, 0, 0, 0);
    Bind(t);
    Quad(-1, -1, 1, 1, 0.5f, 0xFF0000FFu);
    std::vector<uint16_t> px(16 * 16);
    ASSERT_EQ(s_dev->ReadTexture(t, {0, 0, 16, 16}, px.data(), 32), kGpuOk);
    // Red 15 in bits 8-11 and alpha 15 in bits 12-15 give 0xFF00.
    EXPECT_EQ(px[100], 0xFF00u);
}

// Row 0 of a target is its top: clip y = +1 lands there, and a viewport at
// (0, 0) covers the top-left corner.
TEST_F(GfxDeviceTest, RowZeroIsTheTop)
{
    const GpuTexture t = Target();
    Clear(t, 0, 0, 0, 1);
    Bind(t);
    // Clip y from 0 to 1 must cover rows 0 to 7, so rows 7 and 8 are checked on either side of the
    // edge.
    Quad(-1, 0, 1, 1, 0.5f, 0xFF0000FFu);   // upper half of clip space
    std::vector<uint32_t> px = Read(t);
    EXPECT_EQ(px[0 * 16 + 3], 0xFF0000FFu);
    EXPECT_EQ(px[7 * 16 + 3], 0xFF0000FFu);
    EXPECT_EQ(px[8 * 16 + 3], 0xFF000000u);
    EXPECT_EQ(px[15 * 16 + 3], 0xFF000000u);

    Clear(t, 0, 0, 0, 1);
    // The quad fills clip space, so only the viewport limits it, to columns and rows 0 to 7. Were
    // the viewport counted from the bottom, rows 8 to 15 would be filled and the check of row 8,
    // column 0 would fail.
    s_dev->SetViewport({0, 0, 8, 8, 0, 1});
    Quad(-1, -1, 1, 1, 0.5f, 0xFFFFFFFFu);
    px = Read(t);
    EXPECT_EQ(px[0], 0xFFFFFFFFu);
    EXPECT_EQ(px[7 * 16 + 7], 0xFFFFFFFFu);
    EXPECT_EQ(px[8 * 16 + 8], 0xFF000000u);
    EXPECT_EQ(px[0 * 16 + 8], 0xFF000000u);
    EXPECT_EQ(px[8 * 16 + 0], 0xFF000000u);

    // The scissor rectangle counts from the top too.
    GpuRasterizerDesc scissor;
    scissor.cull = GpuCull::None;
    scissor.scissor = true;
    GpuRasterizerState rs;
    ASSERT_EQ(s_dev->CreateRasterizerState(scissor, &rs), kGpuOk);
    Clear(t, 0, 0, 0, 1);
    // The viewport is full size again, which leaves the scissor as the only limit: rows 0 to 3
    // pass and row 4 does not.
    s_dev->SetViewport({0, 0, 16, 16, 0, 1});
    s_dev->SetScissor({0, 0, 16, 4});
    s_dev->SetRasterizerState(rs);
    Quad(-1, -1, 1, 1, 0.5f, 0xFFFFFFFFu);
    px = Read(t);
    EXPECT_EQ(px[3 * 16 + 5], 0xFFFFFFFFu);
    EXPECT_EQ(px[4 * 16 + 5], 0xFF000000u);
    // The fixture's state is bound again before the local one is released, so the device is not
    // left with a released state.
    s_dev->SetRasterizerState(m_noCull);
    s_dev->Release(rs);
}

// Front faces are clockwise on screen: with back faces culled a clockwise
// triangle is drawn and its mirror is not.
TEST_F(GfxDeviceTest, FrontFacesAreClockwise)
{
    const GpuTexture t = Target();
    GpuRasterizerDesc back;
    back.cull = GpuCull::Back;
    GpuRasterizerState cullBack;
    ASSERT_EQ(s_dev->CreateRasterizerState(back, &cullBack), kGpuOk);
    // The same description with only the front-face rule turned round. Each winding is then tried
    // under both rules, so a device that ignores the flag, or that culls everything or nothing,
    // fails at least one case.
    back.frontCounterClockwise = true;
    GpuRasterizerState cullBackCcw;
    ASSERT_EQ(s_dev->CreateRasterizerState(back, &cullBackCcw), kGpuOk);
    // Top-left, top-right, bottom-left: clockwise with y growing downwards.
    const std::vector<Vertex> cw = {{-1, 1, 0.5f, 0xFFFFFFFFu}, {1, 1, 0.5f, 0xFFFFFFFFu}, {-1, -1, 0.5f, 0xFFFFFFFFu}};
    // Swapping the last two corners reverses the winding but covers the same pixels.
    const std::vector<Vertex> ccw = {cw[0], cw[2], cw[1]};
    struct Case {
        GpuRasterizerState state;
        const std::vector<Vertex>* tri;
        bool drawn;
    } cases[] = {{cullBack, &cw, true}, {cullBack, &ccw, false}, {cullBackCcw, &cw, false}, {cullBackCcw, &ccw, true}};
    for (const Case& c : cases) {
        // Clears away the previous case's triangle, which would otherwise pass for a drawn one.
        Clear(t, 0, 0, 0, 1);
        Bind(t);
        s_dev->SetRasterizerState(c.state);
        DrawStrip(*c.tri, GpuTopology::TriangleList);
        // Pixel (1, 1) lies well inside the top-left half that both triangles cover.
        EXPECT_EQ(Read(t)[1 * 16 + 1], c.drawn ? 0xFFFFFFFFu : 0xFF000000u) << (c.tri == &cw ? "cw" : "ccw");
    }
    s_dev->SetRasterizerState(m_noCull);
    s_dev->Release(cullBack);
    s_dev->Release(cullBackCcw);
}

// Depth runs 0..1: z = 0.25 is stored as 0.25, z = 0 as 0, and z below 0 is
// clipped away.
TEST_F(GfxDeviceTest, DepthRunsZeroToOne)
{
    const GpuTexture t = Target();
    const GpuTexture d = Depth();
    GpuDepthStencilDesc always;
    // Each quad stores its depth whatever the buffer already holds, so the values read back come
    // from the mapping and not from a comparison.
    always.depthFunc = GpuComparison::Always;
    GpuDepthStencilState ds;
    ASSERT_EQ(s_dev->CreateDepthStencilState(always, &ds), kGpuOk);
    s_dev->ClearDepthStencil(d, true, true, 1.0f, 0);
    Clear(t, 0, 0, 0, 1);
    Bind(t, d);
    s_dev->SetDepthStencilState(ds, 0);
    // Tells the two depth conventions apart. With a clip range of -1..1, z = -0.5 would be visible
    // and stored as 0.25, while 0.25 would be stored as 0.625 and 0 as 0.5.
    Quad(-1, -1, 0, 1, -0.5f, 0xFFFFFFFFu);   // left half, behind the near plane
    Quad(0, -1, 1, 0, 0.25f, 0xFFFFFFFFu);    // bottom right
    Quad(0, 0, 1, 1, 0.0f, 0xFFFFFFFFu);      // top right
    const std::vector<uint32_t> depth = Read(d);
    const std::vector<uint32_t> colour = Read(t);
    // Masks off the stencil in the top 8 bits and is also the stored value of depth 1.0.
    const uint32_t kMax = 0xFFFFFF;
    EXPECT_EQ(depth[8 * 16 + 3] & kMax, kMax);          // clipped: still 1.0
    EXPECT_EQ(colour[8 * 16 + 3], 0xFF000000u);
    // Row 12, column 12 is in the bottom right quad. The tolerance of 2 steps out of 16777215
    // allows for rounding to 24 bits.
    EXPECT_NEAR(double(depth[12 * 16 + 12] & kMax), 0.25 * kMax, 2.0);
    EXPECT_LE(depth[3 * 16 + 12] & kMax, 1u);
    s_dev->SetDepthStencilState(m_noDepth, 0);
    s_dev->Release(ds);
}

// Constant buffers, textures and samplers reach the shader by slot, and a
// layout that misses an input the shader reads is refused.
TEST_F(GfxDeviceTest, SlotsAndLayoutChecks)
{
    const GpuTexture t = Target();
    Clear(t, 0, 0, 0, 1);
    Bind(t);
    GpuShader ps = Shader(GpuStage::Pixel, kPSTinted);
    const uint32_t white = 0xFFFFFFFFu;
    const std::vector<uint32_t> texel(4, 0xFF808080u);
    const GpuTexture src = Texture(2, 2, GpuFormat::RGBA8, kGpuBindShaderResource, texel.data());
    const float tint[4] = {1.0f, 0.5f, 0.0f, 1.0f};
    GpuBuffer cb;
    // Sixteen bytes hold the single vec4 of the shader's std140 block. The contents come from Map
    // below, not from initial data.
    ASSERT_EQ(s_dev->CreateBuffer({16, kGpuBindConstant, true}, nullptr, &cb), kGpuOk);
    void* mapped = nullptr;
    ASSERT_EQ(s_dev->Map(cb, GpuMap::WriteDiscard, &mapped), kGpuOk);
    memcpy(mapped, tint, 16);
    s_dev->Unmap(cb);
    GpuSamplerState sampler;
    ASSERT_EQ(s_dev->CreateSamplerState(GpuSamplerDesc{}, &sampler), kGpuOk);
    // The numbers follow the names in kPSTinted: qv_PSCB1 is constant buffer slot 1 and qv_Tex2 is
    // texture slot 2, with the sampler in the same slot as its texture. As none of them is slot 0,
    // a device that ignored the slot number would not give the expected colour.
    s_dev->SetConstantBuffer(GpuStage::Pixel, 1, cb);
    s_dev->SetTextures(GpuStage::Pixel, 2, &src, 1);
    s_dev->SetSamplers(GpuStage::Pixel, 2, &sampler, 1);
    s_dev->SetShaders(m_vs, ps);
    // The vertex colour has no effect here, since kPSTinted never uses it.
    Quad(-1, -1, 1, 1, 0.5f, white);
    const uint32_t px = Read(t)[0];
    // The grey texel is 128 in each channel, so the tint gives 128 * 1 = 128 for red, 128 * 0.5 =
    // 64 for green and 0 for blue.
    EXPECT_NEAR(double(px & 0xFF), 128.0, 1.0);
    EXPECT_NEAR(double((px >> 8) & 0xFF), 64.0, 1.0);
    EXPECT_EQ((px >> 16) & 0xFF, 0u);
    s_dev->SetShaders(m_vs, m_ps);
    s_dev->Release(ps);
    s_dev->Release(cb);
    s_dev->Release(sampler);

    // Only the position is described, so the shader's qv_In1 has no source. The layout must be
    // refused and its handle stay empty.
    const GpuInputElement one[] = {{GpuElementFormat::Float3, 0}};
    GpuInputLayout layout;
    EXPECT_EQ(s_dev->CreateInputLayout(one, 1, 12, m_vs, &layout), kGpuErrInvalidArg);
    EXPECT_FALSE(layout);
    GpuShader broken;
    std::string log;
    EXPECT_EQ(s_dev->CreateShader({GpuStage::Pixel, "#version 330 core\nvoid main() { nonsense; }\n"}, &broken, &log),
              kGpuErrFail);
    EXPECT_FALSE(log.empty());
    // A texture larger than the device allows is refused.
    GpuTextureDesc huge;
    // One texel past the limit the device itself reports, so the check holds on any driver.
    huge.width = s_dev->MaxTextureDimension() + 1;
    huge.height = 4;
    GpuTexture h;
    EXPECT_EQ(s_dev->CreateTexture2D(huge, nullptr, &h), kGpuErrInvalidArg);
}

// The engine's clear through GL: a full clear fills the frame target; with a
// smaller viewport only the viewport changes, and its depth is written.
TEST_F(GfxDeviceTest, EngineClearHonoursTheViewport)
{
    // The engine tests share this order: empty the services and frame state, hand over the device,
    // set the game size, then start the engine and a frame. The frame target read below exists
    // only after that.
    g_GraphicsServices = {};
    GR_Frame_Reset();
    GR_D3D_UseDevice(s_dev);
    GR_SetGameDisplay(32, 32, 0);
    ASSERT_TRUE(GR_D3D_Init());
    ASSERT_TRUE(Graphics_StartFrame());
    GR_D3D_Clear(0xFF0000FFu, 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
    // Covers columns 8 to 15 and rows 4 to 11. The colour checks below take two opposite corners
    // of that area and the pixels just outside its bottom, right and top edges.
    GR_D3D_SetViewport(8, 4, 8, 8);
    // The second depth differs from the first, so the read-back shows both that 0.25 was written
    // inside the viewport and that 1.0 survived outside it.
    GR_D3D_Clear(0xFF00FF00u, 0.25f, 0, kClearColour | kClearDepth);
    std::vector<uint32_t> colour(32 * 32), depth(32 * 32);
    ASSERT_EQ(s_dev->ReadTexture(g_FrameTextureRecord->objects->texture, {0, 0, 32, 32}, colour.data(), 128), kGpuOk);
    ASSERT_EQ(s_dev->ReadTexture(g_FrameDepth, {0, 0, 32, 32}, depth.data(), 128), kGpuOk);
    EXPECT_EQ(colour[0], 0xFF0000FFu);
    EXPECT_EQ(colour[4 * 32 + 8], 0xFF00FF00u);
    EXPECT_EQ(colour[11 * 32 + 15], 0xFF00FF00u);
    EXPECT_EQ(colour[12 * 32 + 15], 0xFF0000FFu);
    EXPECT_EQ(colour[4 * 32 + 16], 0xFF0000FFu);
    EXPECT_EQ(colour[3 * 32 + 8], 0xFF0000FFu);
    EXPECT_NEAR(double(depth[6 * 32 + 10] & 0xFFFFFF), 0.25 * 0xFFFFFF, 2.0);
    EXPECT_EQ(depth[20 * 32 + 20] & 0xFFFFFF, 0xFFFFFFu);
    Graphics_EndFrame(true);
    // The engine is shut down while it still has the device, and only then are its pointers to it
    // cleared. The suite still owns the device and uses it for later tests.
    GR_D3D_Shutdown();
    GR_D3D_UseDevice(nullptr);
    host::Gpu_SetDevice(nullptr);
}

// A clear reaches every bound colour target, not only slot 0: on the fast
// path (full viewport) and on the drawn one (a smaller viewport).
TEST_F(GfxDeviceTest, EngineClearFillsEveryBoundColourTarget)
{
    g_GraphicsServices = {};
    GR_Frame_Reset();
    GR_D3D_UseDevice(s_dev);
    GR_SetGameDisplay(32, 32, 0);
    ASSERT_TRUE(GR_D3D_Init());
    ASSERT_TRUE(Graphics_StartFrame());
    ::Texture* a = GR_Texture_CreateRecord(16, 16, 0, kTexCreateRenderTarget, 6);
    ::Texture* b = GR_Texture_CreateRecord(16, 16, 0, kTexCreateRenderTarget, 6);
    ASSERT_TRUE(a && b);
    // Saves the frame's targets; the matching pop below restores them before the two textures are
    // deleted, so neither is deleted while bound.
    ASSERT_TRUE(GR_D3D_PushRenderTargets());
    ASSERT_TRUE(GR_D3D_SetRenderTarget(0, a, nullptr));
    ASSERT_TRUE(GR_D3D_SetRenderTarget(1, b, nullptr));
    // The read-back below goes through these pointers, so they are checked first.
    ASSERT_TRUE(a->objects && b->objects);
    GR_D3D_SetViewport(0, 0, 16, 16);
    GR_D3D_Clear(0xFF00FF00u, 1.0f, 0, kClearColour);
    // Columns and rows 4 to 7 only. Pixel (5, 5) must take the second colour in both targets,
    // while the corners keep the first.
    GR_D3D_SetViewport(4, 4, 4, 4);
    GR_D3D_Clear(0xFFFF0000u, 1.0f, 0, kClearColour);
    for (::Texture* t : {a, b}) {
        SCOPED_TRACE(t == a ? "slot 0" : "slot 1");
        std::vector<uint32_t> px(16 * 16);
        ASSERT_EQ(s_dev->ReadTexture(t->objects->texture, {0, 0, 16, 16}, px.data(), 64), kGpuOk);
        EXPECT_EQ(px[0], 0xFF00FF00u);
        EXPECT_EQ(px[15 * 16 + 15], 0xFF00FF00u);
        EXPECT_EQ(px[5 * 16 + 5], 0xFFFF0000u);
    }
    GR_D3D_SetViewport(0, 0, 32, 32);
    GR_D3D_PopRenderTargets();
    Graphics_EndFrame(true);
    GR_Texture_Delete(a);
    GR_Texture_Delete(b);
    GR_D3D_Shutdown();
    GR_D3D_UseDevice(nullptr);
    host::Gpu_SetDevice(nullptr);
}

// The present copies the frame upright: red cleared into the frame's top-left
// corner lands in the top-left corner of the window's back buffer (whose GL
// row 0 is the bottom).
TEST_F(GfxDeviceTest, PresentCopyKeepsTheFrameUpright)
{
    g_GraphicsServices = {};
    GR_Frame_Reset();
    GR_D3D_UseDevice(s_dev);
    GR_SetGameDisplay(32, 32, 0);
    ASSERT_TRUE(GR_D3D_Init());
    // The window was created at 64 x 64, but by now the back buffer must have the game's size: the
    // read-back below assumes 32 rows of 32 pixels.
    ASSERT_EQ(s_dev->BackBufferWidth(), 32u);
    ASSERT_EQ(s_dev->BackBufferHeight(), 32u);
    ASSERT_TRUE(Graphics_StartFrame());
    GR_D3D_Clear(0xFF000000u, 1.0f, 0, kClearColour | kClearDepth);
    // The red area is wider than it is high and touches only one corner, so a copy that is
    // flipped, mirrored or turned puts red where a check expects black.
    GR_D3D_SetViewport(0, 0, 8, 4);
    GR_D3D_Clear(0xFF0000FFu, 1.0f, 0, kClearColour);
    // Opens the viewport again so that the small one does not stay in force for the rest of the
    // frame.
    GR_D3D_SetViewport(0, 0, 32, 32);
    ASSERT_TRUE(Graphics_EndFrame(false));
    GR_D3D_DrawFrameToBackBuffer();

    using BindFb = void (*)(GLenum, GLuint);
    using ReadBuf = void (*)(GLenum);
    using ReadPx = void (*)(GLint, GLint, GLsizei, GLsizei, GLenum, GLenum, void*);
    // Reads the window through GL directly, bypassing the device's own row order. The entry points
    // are looked up at run time, which needs the device's GL context to be current.
    auto bindFb = reinterpret_cast<BindFb>(SDL_GL_GetProcAddress("glBindFramebuffer"));
    auto readBuf = reinterpret_cast<ReadBuf>(SDL_GL_GetProcAddress("glReadBuffer"));
    auto readPx = reinterpret_cast<ReadPx>(SDL_GL_GetProcAddress("glReadPixels"));
    ASSERT_TRUE(bindFb && readBuf && readPx);
    bindFb(GL_READ_FRAMEBUFFER, 0);
    // The back buffer has to be read before any swap, as its contents are undefined after one.
    readBuf(GL_BACK);
    std::vector<uint32_t> px(32 * 32);
    readPx(0, 0, 32, 32, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    // Window row r is GL row 31 - r.
    auto at = [&](int x, int row) { return px[size_t(31 - row) * 32 + size_t(x)]; };
    EXPECT_EQ(at(0, 0), 0xFF0000FFu);
    EXPECT_EQ(at(7, 3), 0xFF0000FFu);
    EXPECT_EQ(at(8, 0), 0xFF000000u);
    EXPECT_EQ(at(0, 4), 0xFF000000u);
    EXPECT_EQ(at(0, 31), 0xFF000000u);
    EXPECT_EQ(at(31, 31), 0xFF000000u);
    GR_D3D_Shutdown();
    GR_D3D_UseDevice(nullptr);
    host::Gpu_SetDevice(nullptr);
}

} // namespace
