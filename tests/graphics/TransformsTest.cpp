// Transform slots, the 2D view, visible rectangles, views from camera
// matrices, the frustum and the matrix routines, checked against GLM's
// left-handed, depth 0..1 builders. GLM's column-major storage of its
// column-vector matrices is the engine's row-major storage of the
// transposed, row-vector matrices, so the 16 floats compare directly.
#include "tests/graphics/GraphicsFixture.h"

#include <cmath>

#define GLM_FORCE_DEPTH_ZERO_TO_ONE
#define GLM_FORCE_LEFT_HANDED
#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>

#include "Platform/Matrix.h"
#include "graphics/device/Transforms.h"

namespace {

// Both layouts agree in memory, so element i is compared with element i without transposing; 12,
// 13 and 14 hold the translation in both. EXPECT rather than ASSERT lets one run report the whole
// set of wrong elements. The tolerance is absolute, so callers pick it by the size of the entries.
void ExpectMatrixNear(const float* actual, const glm::mat4& expected, float tolerance, const char* what)
{
    const float* e = glm::value_ptr(expected);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(actual[i], e[i], tolerance) << what << " element " << i;
}

// (x, y, z, 1) x m, divided by w.
glm::vec3 Transform(const float* m, float x, float y, float z)
{
    float out[4];
    // The vector stands left of the matrix, so m[c], m[4 + c] and m[8 + c] walk down column c;
    // m[12 + c] is added unscaled because the input w is 1.
    for (int c = 0; c < 4; ++c) out[c] = x * m[c] + y * m[4 + c] + z * m[8 + c] + m[12 + c];
    return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
}

// The matrix slots are globals that outlast a test, so the world is reset to identity before each
// one. The reset has to follow GraphicsTest::SetUp, because GR_D3D_SetMatrix stores nothing while
// no device is set.
class TransformsTest : public GraphicsTest {
protected:
    void SetUp() override
    {
        GraphicsTest::SetUp();
        const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        GR_D3D_SetMatrix(kMatrixWorld, identity);
    }
};

TEST_F(TransformsTest, OrthoViewMatchesTheLeftHandedBuilders)
{
    const struct { float x, y, w, h, angle; } views[] = {
        {0, 0, 640, 480, 0}, {100, -50, 320, 200, 0}, {10, 20, 300, 300, 30}, {0, 0, 1024, 768, -135},
    };
    for (const auto& v : views) {
        GR_SetOrthoView(v.x, v.y, v.w, v.h, v.angle);
        // The up vector turns against the view angle: 30 degrees gives a = -0.5236 and an up of
        // about (-0.5, 0.866, 0). 0.017453292 is pi / 180.
        const float a = -v.angle * 0.017453292f;
        const glm::vec3 centre(v.x + v.w * 0.5f, v.y + v.h * 0.5f, 0.0f);
        const glm::mat4 view = glm::lookAtLH(centre + glm::vec3(0, 0, -16000), centre,
                                             glm::vec3(std::sin(a), std::cos(a), 0.0f));
        // Bottom and top are swapped, +h/2 before -h/2, because y grows downwards on screen; in
        // the usual order the expected image would be upside down.
        const glm::mat4 projection = glm::orthoLH_ZO(-v.w * 0.5f, v.w * 0.5f, v.h * 0.5f, -v.h * 0.5f, 1.0f, 32000.0f);
        // View translations reach 16000, where neighbouring floats lie about 0.001 apart, hence
        // 1e-3. Projection entries are as small as 2 / 640 = 0.003125, so that tolerance would
        // hide real errors there.
        ExpectMatrixNear(g_Matrices[kMatrixView], view, 1e-3f, "view");
        ExpectMatrixNear(g_Matrices[kMatrixProjection], projection, 1e-7f, "projection");
        ExpectMatrixNear(g_Matrices[kMatrixWorldViewProj], projection * view, 1e-4f, "world-view-projection");
        EXPECT_EQ(g_CurrentView.width, v.w);
        EXPECT_EQ(g_CurrentView.angle, v.angle);
    }
    EXPECT_NE(g_DeviceState.dirty & kDirtyMatrices, 0u);
}

TEST_F(TransformsTest, TheWindowViewMapsCornersToClipSpaceAndZeroToMidDepth)
{
    GR_SetOrthoView(0, 0, 640, 480, 0);
    const float* wvp = g_Matrices[kMatrixWorldViewProj];
    const glm::vec3 topLeft = Transform(wvp, 0, 0, 0);
    const glm::vec3 bottomRight = Transform(wvp, 640, 480, 0);
    EXPECT_NEAR(topLeft.x, -1.0f, 1e-5f);
    EXPECT_NEAR(topLeft.y, 1.0f, 1e-5f);
    EXPECT_NEAR(bottomRight.x, 1.0f, 1e-5f);
    EXPECT_NEAR(bottomRight.y, -1.0f, 1e-5f);
    // The plane z = 0 lies 16000 from the eye, so its depth is (16000 - 1) / (32000 - 1), about
    // 0.49998.
    EXPECT_NEAR(topLeft.z, 0.5f, 1e-3f);
    // A point 2 units from the eye gets depth 1 / 31999, about 0.00003; the one at 15998 is 31998
    // away and gets about 0.99994.
    EXPECT_LT(Transform(wvp, 0, 0, -15998).z, 0.001f) << "near the eye";
    EXPECT_GT(Transform(wvp, 0, 0, 15998).z, 0.999f) << "far away";
}

TEST_F(TransformsTest, ZeroSizedViewGetsIdentityProjection)
{
    // 2 / width has no finite value for a width of 0, so identity is stored instead. The tolerance
    // of 0 asks for exact ones and zeros.
    GR_SetOrthoView(0, 0, 0, 480, 0);
    ExpectMatrixNear(g_Matrices[kMatrixProjection], glm::mat4(1.0f), 0.0f, "projection");
}

TEST_F(TransformsTest, SettingTheWorldUpdatesProductsAndMarksMatrices)
{
    GR_SetOrthoView(0, 0, 640, 480, 0);
    // Cleared so that the equality below proves the setter raises the matrix bits and nothing
    // else.
    g_DeviceState.dirty = 0;
    // A static can be used in the lambda without a capture, which keeps the lambda convertible to
    // a plain function pointer. It is zeroed separately because the initialiser does not run again
    // when the test is repeated.
    static int handed;
    handed = 0;
    g_GraphicsServices.setShaderMatrices = [](const float* m) {
        ++handed;
        EXPECT_EQ(m, &g_Matrices[0][0]);
    };
    const glm::mat4 world = glm::translate(glm::mat4(1.0f), glm::vec3(5, 6, 7)) *
                            glm::rotate(glm::mat4(1.0f), 0.3f, glm::vec3(0, 0, 1));
    GR_D3D_SetMatrix(kMatrixWorld, glm::value_ptr(world));
    EXPECT_EQ(handed, 1);
    EXPECT_EQ(g_DeviceState.dirty, kDirtyMatrices);
    float view[16], proj[16];
    std::memcpy(view, g_Matrices[kMatrixView], 64);
    std::memcpy(proj, g_Matrices[kMatrixProjection], 64);
    const glm::mat4 v = glm::make_mat4(view), p = glm::make_mat4(proj);
    ExpectMatrixNear(g_Matrices[kMatrixWorldView], v * world, 1e-3f, "world-view");
    ExpectMatrixNear(g_Matrices[kMatrixWorldViewProj], p * v * world, 1e-5f, "world-view-projection");

    // Slots other than 0..2 are not written.
    const float junk[16] = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
    float before[5][16];
    std::memcpy(before, g_Matrices, sizeof(before));
    // Slot 3 lies inside the five-slot table, so an array bounds check alone would let the junk
    // through; -1 would write in front of the table.
    GR_D3D_SetMatrix(3, junk);
    GR_D3D_SetMatrix(-1, junk);
    EXPECT_EQ(std::memcmp(before, g_Matrices, sizeof(before)), 0);
}

TEST_F(TransformsTest, VisibleRectangle)
{
    // An angle this small counts as unturned, and then each side moves out by 0.999: left becomes
    // 9.001 and right 210.999.
    GR_CalcVisibleRect(10, 20, 200, 100, 0.0005f);
    EXPECT_FLOAT_EQ(g_VisibleRect.left, 10 - 0.999f);
    EXPECT_FLOAT_EQ(g_VisibleRect.top, 20 - 0.999f);
    EXPECT_FLOAT_EQ(g_VisibleRect.right, 210 + 0.999f);
    EXPECT_FLOAT_EQ(g_VisibleRect.bottom, 120 + 0.999f);

    // A quarter turn about the centre (110, 70) swaps the sides: 200 x 100 becomes 100 x 200, from
    // (60, -30) to (160, 170).
    GR_CalcVisibleRect(10, 20, 200, 100, 90);
    EXPECT_NEAR(g_VisibleRect.right - g_VisibleRect.left, 100.0f, 1e-3f);
    EXPECT_NEAR(g_VisibleRect.bottom - g_VisibleRect.top, 200.0f, 1e-3f);
    EXPECT_NEAR((g_VisibleRect.left + g_VisibleRect.right) * 0.5f, 110.0f, 1e-3f);
    EXPECT_NEAR((g_VisibleRect.top + g_VisibleRect.bottom) * 0.5f, 70.0f, 1e-3f);

    // 45 degrees: the bounding box of the turned rectangle, no margin.
    GR_CalcVisibleRect(0, 0, 100, 100, -45);
    EXPECT_NEAR(g_VisibleRect.right - g_VisibleRect.left, 141.42136f, 1e-2f);
    EXPECT_NEAR(g_VisibleRect.left, 50.0f - 70.71068f, 1e-2f);
}

TEST_F(TransformsTest, ViewFromCameraMatrices)
{
    // A camera's 2D matrices: looking at (cx, cy), projection of positive size.
    const struct { float cx, cy, w, h, upAngle, expectedAngle; } cases[] = {
        {320, 240, 640, 480, 0, 0},
        {100, 50, 200, 100, 90, 90},
    };
    for (const auto& c : cases) {
        const float r = c.upAngle * 0.017453292f;
        const float eye[3] = {c.cx, c.cy, -100}, at[3] = {c.cx, c.cy, 0};
        // The angle runs from +y towards +x, so 90 degrees makes the up vector (1, 0, 0).
        const float up[3] = {std::sin(r), std::cos(r), 0};
        float view[16], projection[16];
        Matrix_BuildLookAt(view, eye, at, up);
        Matrix_BuildOrtho(projection, c.w, c.h, 1, 1000);
        GR_SetViewFromMatrices(view, projection, nullptr, nullptr);
        EXPECT_NEAR(g_CurrentView.width, c.w, 1e-2f);
        EXPECT_NEAR(g_CurrentView.height, c.h, 1e-2f);
        // The position is the camera's target less half the size: 100 - 200 / 2 = 0 in the second
        // case.
        EXPECT_NEAR(g_CurrentView.x, c.cx - c.w * 0.5f, 1e-2f);
        EXPECT_NEAR(g_CurrentView.y, c.cy - c.h * 0.5f, 1e-2f);
        // Adding 360 before fmod makes equal directions compare equal, for instance -270 and 90.
        EXPECT_NEAR(std::fmod(g_CurrentView.angle + 360.0f, 360.0f), c.expectedAngle, 1e-2f) << c.upAngle;
    }

    // The matrices of the 2D view: y grows downwards, so the turned view reads
    // as upside down.
    float view[16], projection[16];
    GR_SetOrthoView(40, 30, 320, 240, 0);
    std::memcpy(view, g_Matrices[kMatrixView], 64);
    std::memcpy(projection, g_Matrices[kMatrixProjection], 64);
    GR_SetViewFromMatrices(view, projection, nullptr, nullptr);
    EXPECT_NEAR(g_CurrentView.x, 40.0f, 1e-2f);
    EXPECT_NEAR(g_CurrentView.y, 30.0f, 1e-2f);
    EXPECT_NEAR(g_CurrentView.angle, 180.0f, 1e-2f);
    // A view at 180 degrees is not treated as unturned, so the width is 320 without the two
    // margins of 0.999.
    EXPECT_NEAR(g_VisibleRect.right - g_VisibleRect.left, 320.0f, 1e-2f);

    // A perspective projection: the whole room, matrices ignored.
    float perspective[16];
    Matrix_BuildPerspectiveFOV(perspective, 1.0f, 1.333f, 1, 1000);
    g_GraphicsServices.roomSize = [](int32_t* w, int32_t* h) {
        *w = 1280;
        *h = 720;
        return true;
    };
    // Element 12 is the view's x translation; it stands for the stored matrices, which the
    // perspective path must leave alone.
    const float before = g_Matrices[kMatrixView][12];
    GR_SetViewFromMatrices(view, perspective, nullptr, nullptr);
    EXPECT_EQ(g_CurrentView.x, 0.0f);
    EXPECT_EQ(g_CurrentView.width, 1280.0f);
    EXPECT_EQ(g_CurrentView.height, 720.0f);
    EXPECT_EQ(g_CurrentView.angle, 0.0f);
    EXPECT_EQ(g_VisibleRect.right, 1280.0f + 0.999f);
    EXPECT_EQ(g_Matrices[kMatrixView][12], before);
    g_GraphicsServices.roomSize = nullptr;
    GR_SetViewFromMatrices(view, perspective, nullptr, nullptr);
    // Without a room size service the view falls back to 1 x 1 rather than to an empty size.
    EXPECT_EQ(g_CurrentView.width, 1.0f);
    EXPECT_EQ(g_CurrentView.height, 1.0f);
}

TEST_F(TransformsTest, FrustumIsRebuiltOnlyAfterViewOrProjectionChanges)
{
    GR_SetOrthoView(0, 0, 640, 480, 0);
    const float* planes = GR_GetViewFrustum();
    // The left plane passes through x = 0, the right one through x = 640;
    // the centre is inside all six.
    auto distance = [&](int p, float x, float y, float z) {
        // planes is captured by reference, so the lambda follows it when it is reassigned further
        // down. The result is a signed distance, positive on the inner side.
        return planes[4 * p] * x + planes[4 * p + 1] * y + planes[4 * p + 2] * z + planes[4 * p + 3];
    };
    for (int p = 0; p < 6; ++p) EXPECT_GT(distance(p, 320, 240, 0), 0.0f) << p;
    EXPECT_NEAR(distance(0, 0, 240, 0), 0.0f, 1e-3f);
    EXPECT_NEAR(distance(1, 640, 240, 0), 0.0f, 1e-3f);
    EXPECT_LT(distance(0, -5, 240, 0), 0.0f);
    // With a normal of length 1 the distances above are in world units, which gives their
    // tolerances a meaning.
    EXPECT_NEAR(std::hypot(planes[0], planes[1], planes[2]), 1.0f, 1e-5f);

    float saved[24];
    std::memcpy(saved, planes, sizeof(saved));
    float shifted[16];
    std::memcpy(shifted, g_Matrices[kMatrixView], 64);
    // Moving the world 100 to the left in view space equals moving the camera 100 to the right, so
    // a rebuilt left plane passes through x = 100.
    shifted[12] -= 100.0f;
    // Written behind the setter's back: the cached planes stay.
    std::memcpy(g_Matrices[kMatrixView], shifted, 64);
    EXPECT_EQ(std::memcmp(GR_GetViewFrustum(), saved, sizeof(saved)), 0);
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    // The shifted view is already in its slot, so a rebuild triggered by the world would show up
    // as different planes here.
    GR_D3D_SetMatrix(kMatrixWorld, identity);
    EXPECT_EQ(std::memcmp(GR_GetViewFrustum(), saved, sizeof(saved)), 0) << "the world leaves the frustum valid";
    GR_D3D_SetMatrix(kMatrixView, shifted);
    planes = GR_GetViewFrustum();
    EXPECT_NEAR(distance(0, 100, 240, 0), 0.0f, 1e-3f) << "rebuilt after the view changed";
}

TEST_F(TransformsTest, MatrixBuildAndInvertAgainstGlm)
{
    // Identity, then unequal scales, then a mirrored x axis; the scale products 1, 6 and -2 are
    // nonzero, so the matrices can be inverted.
    const struct { float x, y, z, a, b, c, sx, sy, sz; } cases[] = {
        {0, 0, 0, 0, 0, 0, 1, 1, 1}, {10, -20, 5, 0.3f, -1.1f, 2.0f, 1, 2, 3}, {1, 2, 3, 1.5f, 0.2f, -0.7f, -1, 0.5f, 4},
    };
    for (const auto& c : cases) {
        float m[16];
        Matrix_Build(m, c.x, c.y, c.z, c.a, c.b, c.c, c.sx, c.sy, c.sz);
        // Row vectors: about y, then x, then z, then the scale, then the move.
        const glm::mat4 expected = glm::translate(glm::mat4(1.0f), glm::vec3(c.x, c.y, c.z)) *
                                   glm::scale(glm::mat4(1.0f), glm::vec3(c.sx, c.sy, c.sz)) *
                                   glm::rotate(glm::mat4(1.0f), c.c, glm::vec3(0, 0, 1)) *
                                   glm::rotate(glm::mat4(1.0f), c.a, glm::vec3(1, 0, 0)) *
                                   glm::rotate(glm::mat4(1.0f), c.b, glm::vec3(0, 1, 0));
        ExpectMatrixNear(m, expected, 1e-5f, "build");
        // Inversion works in place, so m holds the inverse from here on and the expected value has
        // to come from GLM's own matrix.
        ASSERT_TRUE(Matrix_Invert(m));
        ExpectMatrixNear(m, glm::inverse(expected), 1e-4f, "inverse");
    }
    float perspective[16];
    Matrix_BuildPerspectiveFOV(perspective, 1.0f, 1.5f, 0.5f, 100.0f);
    // Copied before the in-place inversion. A perspective matrix lacks the 0, 0, 0, 1 last column
    // of the cases above, so a shortcut for affine matrices would fail here.
    const glm::mat4 p = glm::make_mat4(perspective);
    ASSERT_TRUE(Matrix_Invert(perspective));
    ExpectMatrixNear(perspective, glm::inverse(p), 1e-3f, "perspective inverse");
}

TEST_F(TransformsTest, SingularMatrixIsLeftUnchanged)
{
    // The second row is twice the first, so the determinant is 0. The byte comparison below rules
    // out a half-written result.
    float m[16] = {1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 5, 5, 5, 5};
    float copy[16];
    std::memcpy(copy, m, sizeof(m));
    EXPECT_FALSE(Matrix_Invert(m));
    EXPECT_EQ(std::memcmp(m, copy, sizeof(m)), 0);
    float zero[16] = {};
    EXPECT_FALSE(Matrix_Invert(zero));
}

TEST_F(TransformsTest, ScreenSizeClampsToTheRunnerBlockAndIgnoresTheCurrentSize)
{
    g_GraphicsServices.runnerBlockSize = [](int32_t* w, int32_t* h) {
        *w = 800;
        *h = 600;
        return true;
    };
    GR_SetScreenSize(1024, 500);
    EXPECT_EQ(g_ScreenWidth, 800);
    EXPECT_EQ(g_ScreenHeight, 500);
    EXPECT_EQ(g_CurrentViewport.width, 800);
    EXPECT_EQ(g_CurrentViewport.height, 500);
    EXPECT_EQ(dev.Bound().viewport.width, 800.0f);
    EXPECT_EQ(dev.Bound().viewport.height, 500.0f);
    EXPECT_EQ(g_CurrentView.width, 800.0f);
    EXPECT_NEAR(g_Matrices[kMatrixProjection][0], 2.0f / 800.0f, 1e-9f);

    // The same size again: not even a new projection.
    g_Matrices[kMatrixProjection][0] = 42.0f;
    // 900 is clamped to 800 before it is compared with the current size, so the call counts as
    // unchanged and the planted 42 survives.
    GR_SetScreenSize(900, 500);
    EXPECT_EQ(g_Matrices[kMatrixProjection][0], 42.0f);

    GR_SetViewport(10, 20, 30, 40);
    EXPECT_EQ(g_CurrentViewport.x, 10);
    EXPECT_EQ(dev.Bound().viewport.x, 10.0f);
    EXPECT_EQ(dev.Bound().viewport.height, 40.0f);
}

TEST_F(TransformsTest, WithoutADeviceViewsChangeButNoMatrixIsStored)
{
    GR_SetOrthoView(0, 0, 640, 480, 0);
    float before[5][16];
    std::memcpy(before, g_Matrices, sizeof(before));
    const GR_IntRect viewport = g_CurrentViewport;
    host::Gpu_SetDevice(nullptr);
    GR_SetOrthoView(5, 6, 100, 200, 0);
    EXPECT_EQ(g_CurrentView.x, 5.0f);
    EXPECT_EQ(g_CurrentView.height, 200.0f);
    // The view and its rectangle are plain state and follow without a device: 5 + 100 + 0.999.
    EXPECT_FLOAT_EQ(g_VisibleRect.right, 105.999f);
    const float junk[16] = {};
    GR_D3D_SetMatrix(kMatrixWorld, junk);
    GR_SetViewport(1, 2, 3, 4);
    EXPECT_EQ(std::memcmp(before, g_Matrices, sizeof(before)), 0);
    EXPECT_EQ(g_CurrentViewport.x, viewport.x);
    // One more than the current width keeps the request from being dropped as the same size.
    GR_SetScreenSize(g_ScreenWidth + 1, 300);
    EXPECT_EQ(g_ScreenHeight, 300);
    EXPECT_EQ(g_CurrentView.height, 300.0f);
    EXPECT_EQ(std::memcmp(before, g_Matrices, sizeof(before)), 0);
}

} // namespace
