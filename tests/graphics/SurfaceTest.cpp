// Surfaces and the surface stack on the recording device.
#include "graphics/device/Surface.h"
#include "graphics/device/Graphics.h"
#include "graphics/device/Transforms.h"
#include "graphics/layers/Camera.h"
#include "Platform/Matrix.h"
#include "Platform/MemoryManager.h"
#include "tests/graphics/TextureFixture.h"

using namespace qvtest;

namespace {

class SurfaceTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        g_SurfacesHaveDepth = true;
        GR_Surface_SetApplicationSurface(kNoApplicationSurface);
        GR_SetScreenSize(64, 48);
        GR_SetViewport(0, 0, 64, 48);
        GR_SetOrthoView(0, 0, 64, 48, 0);
    }
    void TearDown() override
    {
        while (g_SurfaceStackDepth > 0) GR_Surface_ResetTarget();
        GR_Surface_FreeAll();
        g_GameEndingAfterError = false;
        GraphicsTest::TearDown();
    }
    // Runtime errors are reported once per game: let the next one through.
    void AllowNextError() { g_GameEndingAfterError = false; }
};

TEST_F(SurfaceTest, IdsSkipLiveOnesAndFormatsAreNamed)
{
    const int32_t a = GR_Surface_Create(8, 8, -1, 6);
    const int32_t b = GR_Surface_Create(8, 8, -1, 6);
    EXPECT_EQ(b, a + 1);
    // An id taken by hand ahead of the counter is skipped.
    GR_Surface_Insert(b + 1, new CSurface{b + 1, -1, -1, 1, 1});
    EXPECT_EQ(GR_Surface_Create(4, 4, -1, 6), b + 2);
    // Ids 128 apart share a chain and stay apart.
    GR_Surface_Insert(a + 128, new CSurface{a + 128, -1, -1, 3, 3});
    EXPECT_EQ(GR_Surface_GetWidth(a), 8);
    EXPECT_EQ(GR_Surface_GetWidth(a + 128), 3);
    EXPECT_TRUE(GR_Surface_Remove(a + 128));
    EXPECT_FALSE(GR_Surface_Exists(a + 128));
    EXPECT_TRUE(GR_Surface_Exists(a));

    EXPECT_EQ(GR_Surface_GetFormat(a), 6);
    EXPECT_EQ(GR_Surface_GetWidth(999), -1);
    EXPECT_EQ(GR_Surface_GetTexture(999), -1);
    EXPECT_STREQ(GR_Surface_FormatName(11), "surface_rgba4unorm");
    EXPECT_STREQ(GR_Surface_FormatName(8), "surface_unknown");
    EXPECT_TRUE(GR_Surface_IsValidFormat(15));
    EXPECT_FALSE(GR_Surface_IsValidFormat(8));
    EXPECT_FALSE(GR_Surface_IsValidFormat(16));

    // The application surface answers its remembered size.
    GR_Surface_SetApplicationSurface(a);
    ASSERT_TRUE(GR_Surface_Resize(a, 24, 12));
    EXPECT_EQ(GR_Surface_GetWidth(a), 24);
    GR_Surface_SetApplicationSurface(kNoApplicationSurface);

    g_SurfacesHaveDepth = false;
    const int32_t nd = GR_Surface_Create(4, 4, -1, 6);
    EXPECT_EQ(GR_Surface_Find(nd)->depthId, -1);
    ASSERT_TRUE(GR_Surface_SetTarget(0, nd, -1));
    EXPECT_EQ(dev->rec.Bound().depth.id, 0u);   // no depth bound
    GR_Surface_ResetTarget();

    GR_Surface_FreeAll();
    for (int32_t id : {a, b, b + 1, b + 2, nd}) EXPECT_FALSE(GR_Surface_Exists(id)) << id;
    EXPECT_EQ(GR_Surface_ApplicationSurface(), int32_t(0xFEEEDEADu));
}

TEST_F(SurfaceTest, SettingOneSurfaceTwicePushesTwoEntriesAndOneTarget)
{
    const int32_t s = GR_Surface_Create(16, 8, -1, 6);
    ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1));
    EXPECT_EQ(g_RenderTargetIndex, 1);
    EXPECT_EQ(g_CurrentViewport.width, 16);
    EXPECT_EQ(g_CurrentView.height, 8.0f);
    ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1));
    EXPECT_EQ(g_SurfaceStackDepth, 2);
    EXPECT_EQ(g_RenderTargetIndex, 1);
    // Resizing a surface in use is refused.
    CapturedOutput().clear();
    EXPECT_FALSE(GR_Surface_Resize(s, 32, 32));
    EXPECT_TRUE(OutHas("Surface in use via surface_set_target(). It can not be resized until it has been removed "
                       "from the surface stack."));
    EXPECT_EQ(GR_Surface_GetWidth(s), 16);
    // The first reset changes nothing; the second restores viewport and view.
    ASSERT_TRUE(GR_Surface_ResetTarget());
    EXPECT_EQ(g_CurrentViewport.width, 16);
    EXPECT_EQ(g_RenderTargetIndex, 1);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    EXPECT_EQ(g_CurrentViewport.width, 64);
    EXPECT_EQ(g_CurrentView.height, 48.0f);
    EXPECT_EQ(g_RenderTargetIndex, 0);
    AllowNextError();
    CapturedOutput().clear();
    EXPECT_FALSE(GR_Surface_ResetTarget());
    EXPECT_TRUE(OutHas("Unbalanced surface stack. you are trying to pop a surface that has not been set."));

    // Not in use any more: resizing re-creates it under the same id.
    EXPECT_TRUE(GR_Surface_Resize(s, 32, 20));
    EXPECT_EQ(GR_Surface_GetWidth(s), 32);
    EXPECT_EQ(GR_Texture_GetRecord(GR_Surface_GetTexture(s))->height, 20);
}

// The camera current before a set comes back after the reset with its own
// matrices (a perspective one included) and is applied again; the default
// camera the surface borrowed keeps what it showed.
TEST_F(SurfaceTest, ResetBringsBackTheCurrentCameraAndItsMatrices)
{
    auto& m = g_CameraManager;
    CCamera* view = Camera_Create();
    CCamera* def = Camera_Create();
    m.default_camera_id = def->id;
    CCamera::SetViewRect(0, 0, 64, 48, 0, def);

    float eye[3] = {10, 20, -100}, at[3] = {10, 20, 0}, up[3] = {0, 1, 0};
    float lookAt[16], persp[16];
    Matrix_BuildLookAt(lookAt, eye, at, up);
    Matrix_BuildPerspectiveFOV(persp, 1.0f, 4.0f / 3.0f, 1.0f, 1000.0f);
    view->SetViewMat(lookAt);
    view->SetProjMat(persp);
    m.active = view;
    view->Apply();

    const int32_t s = GR_Surface_Create(16, 8, -1, 6);
    ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1));
    EXPECT_NE(m.active, view);
    EXPECT_EQ(g_CurrentView.height, 8.0f);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    EXPECT_EQ(m.active, view);
    EXPECT_EQ(memcmp(view->proj_mat, persp, sizeof persp), 0);
    EXPECT_EQ(memcmp(view->view_mat, lookAt, sizeof lookAt), 0);
    EXPECT_EQ(memcmp(g_Matrices[kMatrixView], lookAt, sizeof lookAt), 0);
    // The device's projection is the camera's with its second column negated.
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(g_Matrices[kMatrixProjection][4 * r], persp[4 * r]) << r;
        EXPECT_EQ(g_Matrices[kMatrixProjection][4 * r + 1], -persp[4 * r + 1]) << r;
    }

    // Set from the default camera: it comes back with its own rectangle.
    CCamera::SetViewRect(0, 0, 64, 48, 0, def);
    m.active = def;
    ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1));
    EXPECT_EQ(def->view_height, 8.0f);
    ASSERT_TRUE(GR_Surface_ResetTarget());
    EXPECT_EQ(m.active, def);
    EXPECT_EQ(def->view_width, 64.0f);
    EXPECT_EQ(def->view_height, 48.0f);
    EXPECT_EQ(g_CurrentView.height, 48.0f);

    m.active = nullptr;
    m.default_camera_id = -1;
    m.Clear();
}

// A device reset (window size change, device loss) frees every surface
// first: scripts see them gone and make them again at the new size.
TEST_F(SurfaceTest, DeviceResetAndLossFreeTheSurfaces)
{
    const int32_t a = GR_Surface_Create(8, 8, -1, 6);
    ASSERT_TRUE(GR_Surface_SetTarget(0, a, -1));
    ASSERT_TRUE(GR_D3D_ResetDevice());
    EXPECT_FALSE(GR_Surface_Exists(a));
    EXPECT_EQ(g_SurfaceStackDepth, 0);
    const int32_t b = GR_Surface_Create(8, 8, -1, 6);
    ASSERT_TRUE(GR_Surface_Exists(b));
    GR_D3D_HandlePresentResult(host::kGpuErrDeviceRemoved);
    EXPECT_FALSE(GR_Surface_Exists(b));
}

TEST_F(SurfaceTest, StackLimits)
{
    const int32_t s = GR_Surface_Create(4, 4, -1, 6);
    for (int i = 0; i < kSurfaceStackEntries; ++i) ASSERT_TRUE(GR_Surface_SetTarget(0, s, -1)) << i;
    CapturedOutput().clear();
    EXPECT_FALSE(GR_Surface_SetTarget(0, s, -1));
    EXPECT_TRUE(OutHas("Surface stack is full - ensure surface_reset_target() is called for each surface_set_target()."));
    while (g_SurfaceStackDepth) GR_Surface_ResetTarget();

    // Distinct surfaces: the render-target stack (9 entries, the frame in the first) fills at the 9th.
    AllowNextError();
    std::vector<int32_t> ids;
    for (int i = 0; i < 9; ++i) ids.push_back(GR_Surface_Create(4, 4, -1, 6));
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(GR_Surface_SetTarget(0, ids[i], -1)) << i;
    CapturedOutput().clear();
    EXPECT_FALSE(GR_Surface_SetTarget(0, ids[8], -1));
    EXPECT_TRUE(OutHas("surface stack is full - ensure surface_reset_target() is called for each surface_set_target()."));
    EXPECT_EQ(g_SurfaceStackDepth, 9);   // the entry stays

    // Other stages bind without a stack entry; a second bind does nothing.
    while (g_SurfaceStackDepth) GR_Surface_ResetTarget();
    ASSERT_TRUE(GR_Surface_SetTarget(2, ids[0], -1));
    EXPECT_EQ(g_SurfaceStackDepth, 0);
    dev->rec.ClearLines();
    EXPECT_TRUE(GR_Surface_SetTarget(2, ids[0], -1));
    EXPECT_TRUE(dev->LinesStarting("SetRenderTargets").empty());
    EXPECT_FALSE(GR_Surface_SetTarget(4, ids[0], -1));
    EXPECT_TRUE(OutHas("surface_set_target failing as stage not valid 4 0\n"));
    AllowNextError();
    EXPECT_FALSE(GR_Surface_SetTarget(0, 12345, -1));
    EXPECT_TRUE(OutHas("Trying to set a surface target that does not exist."));
    AllowNextError();
    EXPECT_FALSE(GR_Surface_SetTarget(0, ids[0], 12345));
    EXPECT_TRUE(OutHas("Trying to use a depth buffer of a surface target that does not exist."));
}

TEST_F(SurfaceTest, ScreenshotOutsideTheSurfaceReadsZero)
{
    const int32_t s = GR_Surface_Create(16, 16, -1, 6);
    Texture* r = GR_Texture_GetRecord(GR_Surface_GetTexture(s));
    ASSERT_NE(r, nullptr);
    SetupD3DTexture(r, 0, nullptr, 0, 0);
    std::vector<uint32_t> px(256, 0xFF112233u);
    dev->UpdateTexture(r->objects->texture, 0, nullptr, host::GpuSubresourceData{px.data(), 64});
    uint8_t* shot = GR_Surface_Screenshot_Part(s, -10, 0, 20, 20);
    ASSERT_NE(shot, nullptr);
    EXPECT_TRUE(OutHas("Trying to grab data from outside surface bounds: x = -10, y = 0, w = 20, h = 20\n"));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) {
            uint32_t v;
            memcpy(&v, shot + (y * 20 + x) * 4, 4);
            EXPECT_EQ(v, (x < 10 || y >= 16) ? 0u : 0xFF112233u) << x << "," << y;
        }
    MemoryManager::Free(shot);
    const int32_t f = GR_Surface_Create(4, 4, -1, 9);
    EXPECT_EQ(GR_Surface_Screenshot_Part(f, 0, 0, 4, 4), nullptr);
    EXPECT_TRUE(OutHas("GR_Surface_Screenshot_Part - can't add surface with format surface_r16float, must be surface_rgba8unorm\n"));
}

TEST_F(SurfaceTest, DrawingASurfaceDrawsItsColourTexture)
{
    const int32_t s = GR_Surface_Create(16, 8, -1, 6);
    GR_Surface_DrawStretched(s, 0, 0, 32, 32, 0xFFFFFF, 1);
    GR_Surface_DrawExt(12345, 0, 0, 1, 1, 0, 0xFFFFFF, 1);   // absent: nothing
    GR_D3D_FlushVertexBatch();
    ASSERT_EQ(dev->rec.Draws().size(), 1u);
    float br[2];
    memcpy(br, dev->rec.Draws()[0].vertices.data() + 2 * 24 + 12, 8);
    EXPECT_EQ(br[0], 32.0f);
    EXPECT_EQ(br[1], 32.0f);
    CapturedOutput().clear();
    EXPECT_FALSE(GR_Surface_DrawPart(777, 0, 0, 1, 1, 0, 0, 1, 1, 0xFFFFFF, 1));
    EXPECT_TRUE(OutHas("Trying to use non-existing surface."));
}

} // namespace
