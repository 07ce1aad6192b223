// The camera table's ids and growth, lookups, destruction and the 2D view
// cache, following a target, the matrices against GLM, and the save record,
// on the recording device.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <glm/gtc/type_ptr.hpp>
#include <glm/mat4x4.hpp>
#include <glm/matrix.hpp>

#include "data/MemoryBuffer.h"
#include "graphics/layers/Camera.h"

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

// A destroy refreshes the defaults from the current room's views, so a
// view's camera changed since room start becomes its default.
TEST_F(CameraTable, DestroyRefreshesTheDefaultsFromTheViews)
{
    static int32_t s_views[8];
    const CameraServices saved = g_CameraServices;
    for (int32_t i = 0; i < 4; ++i) Camera_Create();
    g_CameraManager.default_camera_id = 0;
    for (int32_t& id : s_views) id = -1;
    s_views[0] = 1;
    Camera_UpdateDefaults(s_views);
    EXPECT_EQ(g_CameraManager.defaults[1], Camera_Find(1));
    s_views[0] = 2; // the view's camera changed without a refresh
    g_CameraServices.roomViewCameraIds = [](int32_t* ids) {
        memcpy(ids, s_views, sizeof s_views);
        return true;
    };
    Camera_Destroy(3);
    EXPECT_EQ(g_CameraManager.defaults[0], Camera_Find(0));
    EXPECT_EQ(g_CameraManager.defaults[1], Camera_Find(2));
    // Without a room the destroyed camera alone leaves the defaults.
    g_CameraServices.roomViewCameraIds = [](int32_t*) { return false; };
    Camera_Destroy(2);
    EXPECT_EQ(g_CameraManager.defaults[1], nullptr);
    EXPECT_EQ(g_CameraManager.defaults[0], Camera_Find(0));
    g_CameraServices = saved;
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

// Following: services answer with a fixed target and room.
struct Follow {
    static inline bool hasTarget = true, hasRoom = true;
    static inline float tx = 0, ty = 0;
    static inline int32_t roomW = 1000, roomH = 1000;
    static bool Target(int32_t, float* x, float* y)
    {
        *x = tx, *y = ty;
        return hasTarget;
    }
    static bool Room(int32_t* w, int32_t* h)
    {
        *w = roomW, *h = roomH;
        return hasRoom;
    }
};

TEST_F(CameraTable, FollowingATarget)
{
    const CameraServices saved = g_CameraServices;
    g_CameraServices = {Follow::Target, Follow::Room};
    struct Case {
        const char* what;
        float w, border, speed, x0, tx;
        bool target, room;
        int32_t roomW;
        float expected;
    };
    const Case cases[] = {
        {"border of half the view: centred on the floored target", 100, 50, -1, 0, 250.7f, true, true, 1000, 200},
        {"border 0, target inside: stays", 100, 0, -1, 100, 150, true, true, 1000, 100},
        {"border 0, target past the right edge", 100, 0, -1, 100, 260, true, true, 1000, 160},
        {"border 10, target near the left edge", 100, 10, -1, 100, 105, true, true, 1000, 95},
        {"speed 0 stops the view", 100, 50, 0, 100, 600, true, true, 1000, 100},
        {"speed 5 moves 5", 100, 50, 5, 100, 600, true, true, 1000, 105},
        {"speed 5 to the left", 100, 50, 5, 100, 20, true, true, 1000, 95},
        {"negative speed jumps", 100, 50, -3, 100, 600, true, true, 1000, 550},
        {"400 wide in a 300 wide room", 400, 0, -1, 0, 250, true, true, 300, -100},
        {"kept inside the room's right edge", 100, 50, -1, 0, 990, true, true, 1000, 900},
        {"no target: stays", 100, 50, -1, 30, 600, false, true, 1000, 30},
        {"no room: only x >= 0", 100, 50, -1, 30, 10, true, false, 1000, 0},
    };
    for (const Case& c : cases) {
        Follow::hasTarget = c.target, Follow::hasRoom = c.room, Follow::roomW = c.roomW;
        Follow::tx = c.tx, Follow::ty = c.tx;
        CCamera* cam = Camera_Create();
        cam->view_width = cam->view_height = c.w;
        cam->view_border_x = cam->view_border_y = c.border;
        cam->view_speed_x = cam->view_speed_y = c.speed;
        cam->view_x = cam->view_y = c.x0;
        cam->view_target = 100001;
        cam->view_dirty = true;
        cam->Update();
        EXPECT_EQ(cam->view_x, c.expected) << c.what;
        EXPECT_FALSE(cam->view_dirty) << c.what << ": the view is rebuilt either way";
        // The view matrix is built around the new centre.
        EXPECT_FLOAT_EQ(cam->view_mat[12], -(cam->view_x + c.w * 0.5f)) << c.what;
        Camera_Destroy(cam->id);
    }
    // A negative target follows nothing.
    Follow::hasTarget = true, Follow::hasRoom = true, Follow::tx = 600;
    CCamera* cam = Camera_Create();
    cam->view_width = cam->view_height = 100, cam->view_x = 7, cam->view_target = -1;
    cam->Update();
    EXPECT_EQ(cam->view_x, 7.0f);
    g_CameraServices = saved;
}

// Matrices in row-vector form are GLM's column-vector ones transposed, which
// is what reading the row-major floats as a column-major glm::mat4 gives.
void ExpectInversePair(const float* m, const float* inverse, const char* what)
{
    const glm::dmat4 a(glm::make_mat4(m)), b(glm::make_mat4(inverse));
    const glm::dmat4 product = a * b;
    // Within 1e-5 of the identity, scaled per element by the sum of the
    // magnitudes the element is made of: single precision cannot do better
    // for views whose eye lies hundreds of units away (GLM's own float
    // inverse misses an absolute 1e-5 there by the same amount).
    for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) {
            double scale = 0;
            for (int k = 0; k < 4; ++k) scale += std::fabs(a[k][r] * b[c][k]);
            EXPECT_NEAR(product[c][r], c == r ? 1.0 : 0.0, 1e-5 * std::max(1.0, scale)) << what << " " << c << r;
        }
    const glm::mat4 expected = glm::inverse(glm::make_mat4(m));
    const float* e = glm::value_ptr(expected);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(inverse[i], e[i], 1e-5 * (1 + std::fabs(e[i]))) << what << " " << i;
}

TEST_F(CameraTable, MatricesAgreeWithGlm)
{
    struct Case {
        float x, y, w, h, angle;
        bool perspective;
    };
    for (const Case c : {Case{0, 0, 640, 480, 0, false}, Case{-50, 20, 320, 200, 30, false},
                         Case{100, 100, 400, 300, 0, true}, Case{10, 0, 256, 256, 45, true}}) {
        CCamera cam;
        cam.view_x = c.x, cam.view_y = c.y, cam.view_width = c.w, cam.view_height = c.h, cam.view_angle = c.angle;
        if (c.perspective) cam.proj_mat[11] = 1; // a script-set perspective projection
        cam.RebuildViewMatrix();
        EXPECT_EQ(cam.is_2d, !c.perspective);
        // view x projection, in GLM's order.
        const glm::mat4 vp = glm::make_mat4(cam.proj_mat) * glm::make_mat4(cam.view_mat);
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(cam.view_proj_mat[i], glm::value_ptr(vp)[i], 1e-5 * (1 + std::fabs(glm::value_ptr(vp)[i])));
        ExpectInversePair(cam.view_mat, cam.inv_view_mat, "view");
        ExpectInversePair(cam.proj_mat, cam.inv_proj_mat, "projection");
        ExpectInversePair(cam.view_proj_mat, cam.inv_view_proj_mat, "view x projection");
        // The centre of the view lands in the middle of clip space.
        const glm::vec4 mid = glm::vec4(c.x + c.w / 2, c.y + c.h / 2, 0, 1) * glm::transpose(glm::make_mat4(cam.view_proj_mat));
        EXPECT_NEAR(mid.x / mid.w, 0.0, 1e-4);
        EXPECT_NEAR(mid.y / mid.w, 0.0, 1e-4);
    }
    // A perspective rebuild whose width or height is 0 has the identity
    // projection.
    for (const float w : {0.0f, 320.0f}) {
        CCamera cam;
        cam.view_width = w, cam.view_height = w == 0 ? 240.0f : 0.0f;
        cam.proj_mat[11] = 1;
        cam.RebuildViewMatrix();
        for (int i = 0; i < 16; ++i) EXPECT_EQ(cam.proj_mat[i], i % 5 == 0 ? 1.0f : 0.0f) << w << " " << i;
    }
}

void PutS32(std::vector<uint8_t>& out, int32_t v)
{
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(uint32_t(v) >> (8 * i)));
}
void PutF32(std::vector<uint8_t>& out, float f)
{
    int32_t bits;
    std::memcpy(&bits, &f, 4);
    PutS32(out, bits);
}

TEST_F(CameraTable, SaveRecordIsByteExactAndRoundTrips)
{
    CCamera c;
    c.id = 5;
    c.view_x = 1.5f, c.view_y = -2, c.view_width = 320, c.view_height = 240;
    c.view_speed_x = -1, c.view_speed_y = 4, c.view_border_x = 32, c.view_border_y = 16, c.view_angle = 30;
    c.view_target = 100004;
    RValue v = RValue_MakeReal(7);
    ASSERT_TRUE(Camera_SetEndScript(&c, &v));
    c.is_2d = false, c.view_dirty = true;
    c.view_mat[12] = 3; // one non-identity element
    std::vector<uint8_t> expected;
    PutS32(expected, 5);
    for (int m = 0; m < 6; ++m)
        for (int i = 0; i < 16; ++i) PutF32(expected, m == 1 && i == 12 ? 3.0f : (i % 5 == 0 ? 1.0f : 0.0f));
    for (float f : {1.5f, -2.0f, 320.0f, 240.0f, -1.0f, 4.0f, 32.0f, 16.0f, 30.0f}) PutF32(expected, f);
    for (int32_t i : {100004, -1, 7, -1, 0, 1}) PutS32(expected, i);
    ASSERT_EQ(expected.size(), 448u);

    MemoryBuffer b;
    ASSERT_TRUE(c.Serialise(&b));
    ASSERT_EQ(b.Size(), 448u);
    EXPECT_EQ(std::vector<uint8_t>(b.Data(), b.Data() + b.Size()), expected);

    CCamera back;
    b.Seek(0);
    ASSERT_TRUE(back.Deserialise(&b));
    EXPECT_EQ(back.id, 5);
    EXPECT_EQ(back.view_x, 1.5f);
    EXPECT_EQ(back.view_angle, 30.0f);
    EXPECT_EQ(back.view_target, 100004);
    EXPECT_EQ(back.view_mat[12], 3.0f);
    EXPECT_EQ(back.end_script.real, 7.0);
    EXPECT_EQ(back.begin_script.real, -1.0);
    EXPECT_FALSE(back.is_2d);
    EXPECT_TRUE(back.view_dirty);

    // One byte short: refused, the camera unchanged.
    MemoryBuffer shortBuffer(expected.data(), 447);
    CCamera untouched;
    EXPECT_FALSE(untouched.Deserialise(&shortBuffer));
    EXPECT_EQ(untouched.id, -1);
    EXPECT_EQ(untouched.view_target, -1);
}

TEST_F(CameraTable, TheCameraSectionRoundTripsAndRefusesBrokenCounts)
{
    for (int i = 0; i < 3; ++i) Camera_Create()->view_x = float(10 * i);
    Camera_Destroy(1);
    MemoryBuffer b;
    ASSERT_TRUE(Camera_SerialiseTable(&b));
    EXPECT_EQ(b.Size(), 4u + 4 * 4 + 2 * 448);
    const std::vector<uint8_t> saved(b.Data(), b.Data() + b.Size());

    Camera_Create(); // replaced by the load
    b.Seek(0);
    ASSERT_TRUE(Camera_DeserialiseTable(&b));
    EXPECT_EQ(g_CameraManager.cameras.size(), 4u);
    ASSERT_NE(Camera_Find(2), nullptr);
    EXPECT_EQ(Camera_Find(2)->view_x, 20.0f);
    EXPECT_EQ(Camera_Find(1), nullptr);

    auto patched = [&saved](size_t at, int32_t value, size_t size) {
        std::vector<uint8_t> d(saved.begin(), saved.begin() + std::min(size, saved.size()));
        if (at + 4 <= d.size()) std::memcpy(d.data() + at, &value, 4);
        return d;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> data;
    };
    const size_t secondRecordId = 4 + 4 + 448 + 4 + 4; // count, flag, record 0, flags 1 and 2
    const Case broken[] = {
        {"cut inside a record", patched(0, 4, saved.size() - 1)},
        {"a capacity the bytes cannot hold", patched(0, 0x20000000, saved.size())},
        {"a negative capacity", patched(0, -1, saved.size())},
        {"an id outside the saved capacity", patched(secondRecordId, 40, saved.size())},
        {"a negative id", patched(secondRecordId, -7, saved.size())},
        {"empty", {}},
    };
    for (const Case& c : broken) {
        MemoryBuffer in(c.data.data(), c.data.size());
        EXPECT_FALSE(Camera_DeserialiseTable(&in)) << c.what;
        EXPECT_LE(g_CameraManager.cameras.size(), 4u) << c.what << ": nothing grown past the saved capacity";
    }
}

} // namespace
