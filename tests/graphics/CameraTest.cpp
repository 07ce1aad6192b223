// The camera table's ids and growth, lookups, destruction and the 2D view
// cache, on the recording device.
#include <gtest/gtest.h>

#include "graphics/Camera.h"

namespace {

struct CameraTable : ::testing::Test {
    void SetUp() override { g_CameraManager.Clear(); Camera_ResetCache(); }
    void TearDown() override { g_CameraManager.Clear(); }
};

TEST_F(CameraTable, IdsAreSlotsAndTheTableDoubles)
{
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(Camera_Create()->id, i);
    EXPECT_EQ(g_CameraManager.cameras.size(), 8u); // 1, 2, 4, 8
    Camera_Destroy(1);
    EXPECT_EQ(Camera_Find(1), nullptr);
    EXPECT_EQ(Camera_Create()->id, 1); // lowest free slot reused
    EXPECT_EQ(Camera_Find(-1), nullptr);
    EXPECT_EQ(Camera_FindIndex(-1), -1);
    Camera_Destroy(99); // no camera: nothing happens
}

TEST_F(CameraTable, InsertAtASlotGrowsByTheRule)
{
    struct Case { int32_t capacity, slot; size_t grown; };
    for (const Case c : {Case{8, 40, 56}, Case{8, 10, 16}, Case{8, 15, 16}, Case{8, 16, 32}}) {
        g_CameraManager.Clear();
        g_CameraManager.cameras.assign(size_t(c.capacity), nullptr);
        auto* cam = new CCamera();
        Camera_Insert(cam, c.slot);
        EXPECT_EQ(g_CameraManager.cameras.size(), c.grown) << c.slot;
        EXPECT_EQ(cam->id, c.slot);
        EXPECT_EQ(Camera_Find(c.slot), cam);
    }
    EXPECT_FALSE(Camera_Insert(nullptr, 3));   // ignored
    const size_t before = g_CameraManager.cameras.size();
    // Refused: not in the table, and freed by the insert (ASan reports a
    // leak or a double free otherwise).
    EXPECT_FALSE(Camera_Insert(new CCamera(), -5));
    EXPECT_EQ(g_CameraManager.cameras.size(), before);
}

TEST_F(CameraTable, DestroyingTheActiveCameraLeavesNone)
{
    CCamera* c = Camera_Create();
    g_CameraManager.active = c;
    Camera_Destroy(c->id);
    EXPECT_EQ(g_CameraManager.active, nullptr);
}

TEST_F(CameraTable, TwoDViewsAreTwoDAndPerspectiveOnesStayPerspective)
{
    CCamera c;
    c.view_width = 320, c.view_height = 240, c.view_angle = 30;
    c.BuildViewMatrix2D(160, 120);
    EXPECT_TRUE(c.is_2d);
    EXPECT_FALSE(c.view_dirty);
    // Ortho 320 x 240: x scale 2/320.
    EXPECT_FLOAT_EQ(c.proj_mat[0], 2.0f / 320.0f);
    c.BuildViewMatrixPerspective(160, 120);
    EXPECT_FALSE(c.is_2d);
    EXPECT_FLOAT_EQ(c.proj_mat[5], 2.0f / (-240.0f / 320.0f));
    c.view_x = 10, c.view_dirty = true;
    c.RebuildViewMatrix(); // keeps the perspective kind
    EXPECT_FALSE(c.is_2d);
    c.view_height = 0;
    c.RebuildViewMatrix(); // f = 0: identity projection
    EXPECT_FLOAT_EQ(c.proj_mat[0], 1.0f);
    EXPECT_FLOAT_EQ(c.proj_mat[11], 0.0f);
}

TEST_F(CameraTable, SingularMatricesKeepTheirPlainCopy)
{
    CCamera c;
    float zero[16] = {};
    EXPECT_FALSE(c.SetProjMat(zero));
    for (float v : c.inv_proj_mat) EXPECT_EQ(v, 0.0f);
}

TEST_F(CameraTable, TheSecondOfTwoEqualRectanglesHitsTheCache)
{
    CCamera a, b;
    CCamera::SetViewRect(0, 0, 320, 240, 0, &a);
    CCamera::SetViewRect(0, 0, 320, 240.000001f, 0, &b);
    EXPECT_EQ(Camera_CacheStats().misses, 1u);
    EXPECT_EQ(Camera_CacheStats().hits, 1u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(a.view_mat[i], b.view_mat[i]);
    EXPECT_EQ(b.view_width, 320.0f);
    // 17 different rectangles: the oldest entry is replaced, none crash.
    for (int i = 0; i < 17; ++i) CCamera::SetViewRect(float(i), 0, 100, 100, 0, &a);
    EXPECT_EQ(Camera_CacheStats().misses, 18u);
    CCamera::SetViewRect(0, 0, 0, 0, 0, nullptr); // ignored
}

} // namespace
