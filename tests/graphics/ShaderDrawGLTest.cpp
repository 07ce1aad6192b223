// A game shader drawing through the engine's path on the OpenGL device
// (llvmpipe off-screen): the SHDR chunk read before the device exists, the
// programs made when it does, Shader_Set, a uniform write and a batch
// drawn, then read back.
#include <cmath>
#include <cstdlib>

#include "Platform/MemoryManager.h"
#include "graphics/device/Display.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "host/gpu/gl/GLDevice.h"
#include "host/window/Window.h"
#include "tests/graphics/ShaderGameFixture.h"
#include "tests/graphics/TextureFixture.h"

namespace {

constexpr int kSize = 16;

class ShaderDrawGLTest : public ::testing::Test {
protected:
    std::unique_ptr<host::GpuDevice> gl;
    Texture* target = nullptr;

    void SetUp() override
    {
        setenv("SDL_VIDEODRIVER", "offscreen", 1);
        Window_Create(kSize, kSize);
        std::string error;
        gl = host::GLDevice_Create(Window_Handle(), &error);
        ASSERT_NE(gl, nullptr) << error;
        g_DeviceState = {};
        RenderStateManager::SetDefaults();
        RenderStateManager::SetRenderState(12, 0);
        RenderStateManager::SetDefaultSamplers(false);
        g_Batch.type = -1;
        g_Batch.count = 0;
        g_Batch.textureStage = 0;
    }
    void StartDevice()
    {
        host::Gpu_SetDevice(gl.get());
        RenderStateManager::Flush();
        ASSERT_TRUE(GR_D3D_CreateBuiltinShaders());
        GR_Shader_CreateDeviceObjects();   // what the device's start does for every program
        GR_Texture_CreateWhite();
        target = GR_Texture_CreateRecord(kSize, kSize, 0, kTexCreateRenderTarget, 6);
        g_RenderTargetIndex = 0;
        g_RenderTargets[0] = RenderTargetEntry{};
        ASSERT_TRUE(GR_D3D_PushRenderTargets());
        ASSERT_TRUE(GR_D3D_SetRenderTarget(0, target, nullptr));
        GR_D3D_SetViewport(0, 0, kSize, kSize);
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        for (int s = 0; s < 3; ++s) GR_D3D_SetMatrix(s, identity);
        GR_D3D_ResetTextureStages();
        const float zero[4] = {0, 0, 0, 0};
        gl->ClearTarget(target->objects->texture, zero);
    }
    void TearDown() override
    {
        if (!gl) return;
        Shader_Select(nullptr);
        GR_D3D_FlushVertexBatch();
        g_GraphicsServices = {};
        g_RenderTargetIndex = 0;
        for (auto& e : g_RenderTargets) e = RenderTargetEntry{};
        while (Texture* r = GR_Texture_FirstRecord()) GR_Texture_Delete(r);
        for (int s = 0; s < 8; ++s) g_StageTexture[s] = nullptr;
        GR_Shader_ReleaseDeviceObjects();
        GR_D3D_ReleaseBuiltinShaders();
        GR_D3D_ReleaseStateObjects();
        host::Gpu_SetDevice(nullptr);
        gl.reset();
        Window_Destroy();
    }
    std::vector<uint32_t> Read()
    {
        uint8_t* p = GR_Texture_ReadRect(target, 0, 0, kSize, kSize);
        std::vector<uint32_t> out(kSize * kSize);
        if (p) memcpy(out.data(), p, out.size() * 4);
        MemoryManager::Free(p);
        return out;
    }
};

void Put24(uint8_t* v, float x, float y, float u, float w)
{
    const float uv[2] = {u, w}, p[3] = {x, y, 0.5f};
    const uint32_t c = 0xFFFFFFFFu;
    memcpy(v, uv, 8);
    memcpy(v + 8, &c, 4);
    memcpy(v + 12, p, 12);
}

TEST_F(ShaderDrawGLTest, UniformColourMatricesAndBaseTextureGiveTheExpectedPixels)
{
    shadergame::LoadedShaders l;   // before the device, as the engine loads
    ASSERT_TRUE(l.ok);
    ASSERT_FALSE(Shader_Program(g_Shaders[0])->vertexShader);
    StartDevice();
    Shader_InstallServices();
    ASSERT_TRUE(Shader_Program(g_Shaders[0])->vertexShader);

    const uint32_t texel = 0xFF4080C0u;   // r 192, g 128, b 64
    Texture* tex = GR_Texture_CreateRecord(1, 1, 0, 0, 6);
    ASSERT_TRUE(Graphics::CopySurface(tex, 1, 1, &texel, 4, 6));
    // The projection halves the quad; the shader reads the fifth matrix.
    const float half[16] = {0.5f, 0, 0, 0, 0, 0.5f, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    GR_D3D_SetMatrix(kMatrixProjection, half);
    Shader_Select(g_Shaders[0]);
    const double tint[4] = {0.5, 1.0, 0.25, 1.0};
    ASSERT_TRUE(GR_Shader_SetUniformFloats(GR_Shader_FindUniform(g_Shaders[0], "u_tint"), 4, tint));

    uint8_t* p = GR_D3D_ReserveVertices(kPrimTriangleList, tex, 24, 6);
    const float cx[6] = {-1, 1, 1, 1, -1, -1}, cy[6] = {1, 1, -1, -1, -1, 1};
    for (int i = 0; i < 6; ++i) Put24(p + i * 24, cx[i], cy[i], (cx[i] + 1) / 2, (1 - cy[i]) / 2);
    GR_D3D_FlushVertexBatch();

    const std::vector<uint32_t> px = Read();
    const uint32_t inside = uint32_t(std::lround(192 * 0.5)) | uint32_t(128) << 8 | uint32_t(16) << 16 | 0xFFu << 24;
    int checked = 0;
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) {
            const bool in = x >= 4 && x < 12 && y >= 4 && y < 12;
            const uint32_t want = in ? inside : 0u, got = px[size_t(y * kSize + x)];
            for (int ch = 0; ch < 4; ++ch) {
                const int g = int(got >> (ch * 8) & 0xFF), w = int(want >> (ch * 8) & 0xFF);
                if (std::abs(g - w) > 1 && checked++ < 4)
                    ADD_FAILURE() << "texel (" << x << ", " << y << ") channel " << ch << " got " << g << " want " << w;
            }
        }
}

// With the device up, as the engine loads: a pair whose stages translate and
// compile but whose pixel stage takes in a wider value than the vertex stage
// puts out does not link on GL, and is "not compatible" from the load on; the
// pair that links is ready to draw.
TEST_F(ShaderDrawGLTest, APairThatDoesNotLinkIsNotCompatibleAtLoad)
{
    StartDevice();
    shadergame::LoadedShaders l(shadergame::kLinkGame);
    ASSERT_TRUE(l.ok);
    ASSERT_EQ(g_Shaders.size(), 2u);
    EXPECT_FALSE(g_Shaders[0]->hasError) << g_Shaders[0]->error;
    ASSERT_NE(Shader_Program(g_Shaders[0]), nullptr);
    EXPECT_EQ(gl->LinkShaders(Shader_Program(g_Shaders[0])->vertexShader, Shader_Program(g_Shaders[0])->pixelShader,
                              nullptr),
              host::kGpuOk);
    EXPECT_TRUE(g_Shaders[1]->hasError);
    EXPECT_EQ(g_Shaders[1]->error, "Pixel shader not compatible with this device");
    EXPECT_EQ(g_Shaders[1]->failingStage, 1);
    EXPECT_EQ(g_Shaders[1]->program, -1);
}

} // namespace
