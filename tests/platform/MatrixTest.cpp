#include "Platform/Matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

namespace {

// Our matrices act on row vectors (v' = v x M), GLM's on column vectors
// (v' = G v), so the same transform is G = M^T. GLM indexes [column][row]:
// g[c][r] = G(r, c) = M(c, r), hence M(r, c) = ours[4r + c] must equal g[r][c].
// The references are built in double precision; ours is single precision, so
// elements agree to 1e-6 relative to their size.
void ExpectMatchesGlm(const float* ours, const glm::dmat4& g)
{
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            const double expected = g[r][c];
            EXPECT_NEAR(ours[4 * r + c], expected, 1e-6 * std::max(1.0, std::fabs(expected)))
                << "element (" << r << ", " << c << ")";
        }
}

// Transforms the point as the engine does: (x, y, z, 1) x M.
glm::dvec4 TransformRow(const float* m, glm::dvec3 p)
{
    glm::dvec4 out(0.0);
    const double v[4] = {p.x, p.y, p.z, 1.0};
    for (int c = 0; c < 4; ++c)
        for (int k = 0; k < 4; ++k) out[c] += v[k] * m[4 * k + c];
    return out;
}

void ExpectIdentity(const float* m)
{
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], (i % 5 == 0) ? 1.0f : 0.0f) << "index " << i;
}

struct LookAtCase {
    glm::dvec3 eye, target, up;
};

} // namespace

TEST(MatrixTest, LookAtMatchesLeftHandedReference)
{
    const LookAtCase cases[] = {
        {{0, 0, -10}, {0, 0, 0}, {0, 1, 0}},
        {{3, 4, -10}, {1, -2, 5}, {0, 1, 0}},
        {{160, 120, -16000}, {160, 120, 0}, {std::sin(-0.5), std::cos(-0.5), 0}}, // a 2D camera at an angle
        {{-7, 2.5, 9}, {0.25, 0, -1}, {0.2, 1, 0.3}},                             // up not orthogonal
    };
    for (const LookAtCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "eye " << c.eye.x << "," << c.eye.y << "," << c.eye.z);
        const float eye[3] = {float(c.eye.x), float(c.eye.y), float(c.eye.z)};
        const float target[3] = {float(c.target.x), float(c.target.y), float(c.target.z)};
        const float up[3] = {float(c.up.x), float(c.up.y), float(c.up.z)};
        float m[16];
        Matrix_BuildLookAt(m, eye, target, up);
        const glm::dmat4 g = glm::lookAtLH(glm::dvec3(eye[0], eye[1], eye[2]), glm::dvec3(target[0], target[1], target[2]),
                                           glm::dvec3(up[0], up[1], up[2]));
        ExpectMatchesGlm(m, g);

        // Convention-free check: the target lies straight ahead on +z at its
        // distance, the eye at the origin.
        const double distance = glm::length(c.target - c.eye);
        const glm::dvec4 t = TransformRow(m, glm::dvec3(target[0], target[1], target[2]));
        EXPECT_NEAR(t.x, 0.0, 1e-6 * distance);
        EXPECT_NEAR(t.y, 0.0, 1e-6 * distance);
        EXPECT_NEAR(t.z, distance, 1e-6 * distance);
        const glm::dvec4 e = TransformRow(m, glm::dvec3(eye[0], eye[1], eye[2]));
        EXPECT_NEAR(glm::length(glm::dvec3(e)), 0.0, 1e-6 * glm::length(c.eye) + 1e-6);
    }
}

TEST(MatrixTest, LookAtAlongZIsIdentityRotationWithTranslation)
{
    const float eye[3] = {0, 0, -10}, target[3] = {0, 0, 0}, up[3] = {0, 1, 0};
    float m[16];
    Matrix_BuildLookAt(m, eye, target, up);
    const float expected[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 10, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], expected[i]) << "index " << i;
}

TEST(MatrixTest, PerspectiveFovMatchesLeftHandedZeroToOneReference)
{
    struct Case {
        float fov, aspect, zNear, zFar;
    } cases[] = {
        {1.0471976f, 16.0f / 9.0f, 0.1f, 1000.0f},
        {0.7853982f, 1.0f, 1.0f, 32000.0f},
        {2.0f, 0.75f, 5.0f, 6.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "fov " << c.fov << " aspect " << c.aspect);
        float m[16];
        Matrix_BuildPerspectiveFOV(m, c.fov, c.aspect, c.zNear, c.zFar);
        ExpectMatchesGlm(m, glm::perspectiveLH_ZO(double(c.fov), double(c.aspect), double(c.zNear), double(c.zFar)));
        // Depth maps near to 0 and far to 1 after the divide by w.
        const glm::dvec4 pn = TransformRow(m, {0, 0, c.zNear});
        const glm::dvec4 pf = TransformRow(m, {0, 0, c.zFar});
        EXPECT_NEAR(pn.z / pn.w, 0.0, 1e-5);
        EXPECT_NEAR(pf.z / pf.w, 1.0, 1e-5);
        EXPECT_EQ(m[15], 0.0f);
    }
}

TEST(MatrixTest, PerspectiveBySizeMatchesCentredFrustum)
{
    struct Case {
        float w, h, zNear, zFar;
    } cases[] = {{640, 480, 1, 32000}, {2, -2, 0.5f, 10}, {1920, 1080, 10, 20}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
        float m[16];
        Matrix_BuildPerspective(m, c.w, c.h, c.zNear, c.zFar);
        ExpectMatchesGlm(m, glm::frustumLH_ZO(-c.w / 2.0, c.w / 2.0, -c.h / 2.0, c.h / 2.0, double(c.zNear),
                                              double(c.zFar)));
        // The same projection as by field of view with the matching angle.
        const double fov = 2.0 * std::atan(c.h / (2.0 * c.zNear));
        ExpectMatchesGlm(m, glm::perspectiveLH_ZO(fov, double(c.w) / c.h, double(c.zNear), double(c.zFar)));
    }
}

TEST(MatrixTest, OrthoMatchesLeftHandedZeroToOneReference)
{
    struct Case {
        float w, h, zNear, zFar;
    } cases[] = {{640, 480, 1, 32000}, {1024, -768, 1, 32000}, {3, 5, -2, 7}, {10, 10, 0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.zNear << ".." << c.zFar);
        float m[16];
        Matrix_BuildOrtho(m, c.w, c.h, c.zNear, c.zFar);
        ExpectMatchesGlm(m, glm::orthoLH_ZO(-c.w / 2.0, c.w / 2.0, -c.h / 2.0, c.h / 2.0, double(c.zNear),
                                            double(c.zFar)));
    }
    float m[16];
    Matrix_BuildOrtho(m, 10, 10, 0, 1);
    EXPECT_EQ(m[10], 1.0f);
    EXPECT_EQ(m[14], 0.0f);
}

TEST(MatrixTest, DegenerateProjectionsGiveIdentity)
{
    float m[16];
    const auto poison = [&] { for (float& f : m) f = 7.0f; };
    poison(); Matrix_BuildPerspectiveFOV(m, 0.0f, 1.0f, 1, 100); ExpectIdentity(m);
    poison(); Matrix_BuildPerspectiveFOV(m, 1.0f, 0.0f, 1, 100); ExpectIdentity(m);
    poison(); Matrix_BuildPerspectiveFOV(m, 1.0f, 1.0f, 5, 5); ExpectIdentity(m);
    poison(); Matrix_BuildPerspective(m, 0, 480, 1, 100); ExpectIdentity(m);
    poison(); Matrix_BuildPerspective(m, 640, 0, 1, 100); ExpectIdentity(m);
    poison(); Matrix_BuildPerspective(m, 640, 480, 3, 3); ExpectIdentity(m);
    poison(); Matrix_BuildOrtho(m, 0, 480, 1, 100); ExpectIdentity(m);
    poison(); Matrix_BuildOrtho(m, 640, 0, 1, 100); ExpectIdentity(m);
    poison(); Matrix_BuildOrtho(m, 640, 480, 2, 2); ExpectIdentity(m);
}

TEST(MatrixTest, RotationZ)
{
    float m[16];
    Matrix_BuildRotationZ(m, 0.0f);
    ExpectIdentity(m);

    Matrix_BuildRotationZ(m, 90.0f);
    const glm::dvec4 p = TransformRow(m, {1, 0, 0});
    EXPECT_NEAR(p.x, 0.0, 1e-7);
    EXPECT_NEAR(p.y, -1.0, 1e-7);
    EXPECT_EQ(p.z, 0.0);
    EXPECT_EQ(p.w, 1.0);

    // As a row-vector matrix it turns clockwise in a y-up frame: GLM's
    // column-vector rotation by the negated angle.
    for (float degrees : {30.0f, -45.0f, 200.0f, 90.0f}) {
        Matrix_BuildRotationZ(m, degrees);
        ExpectMatchesGlm(m, glm::rotate(glm::dmat4(1.0), -double(degrees * 0.017453292f), glm::dvec3(0, 0, 1)));
    }
}

TEST(MatrixTest, ProductRowTimesColumnAndIdentity)
{
    float a[16], b[16], out[16];
    for (int i = 0; i < 16; ++i) {
        a[i] = float(i + 1) * 0.5f - 3.0f;
        b[i] = float((i * 7) % 11) - 4.0f;
    }
    Matrix_Multiply(out, a, b);
    // a x b applies a first, then b: in GLM's terms G(ab) = G(b) G(a).
    glm::dmat4 ga, gb;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            ga[r][c] = a[4 * r + c];
            gb[r][c] = b[4 * r + c];
        }
    ExpectMatchesGlm(out, gb * ga);
    EXPECT_EQ(out[1], a[0] * b[1] + a[1] * b[5] + a[2] * b[9] + a[3] * b[13]); // element (0, 1)

    float identity[16];
    Matrix_BuildRotationZ(identity, 0.0f);
    Matrix_Multiply(out, a, identity);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], a[i]);
    Matrix_Multiply(out, identity, a);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], a[i]);

    // View then projection, as the world-view-projection is formed.
    const float eye[3] = {3, 4, -10}, target[3] = {1, -2, 5}, up[3] = {0, 1, 0};
    float view[16], proj[16], viewProj[16];
    Matrix_BuildLookAt(view, eye, target, up);
    Matrix_BuildPerspectiveFOV(proj, 1.0f, 1.5f, 0.5f, 200.0f);
    Matrix_Multiply(viewProj, view, proj);
    const glm::dvec4 viaProduct = TransformRow(viewProj, {2, 7, 1});
    const glm::dvec4 inSteps = TransformRow(proj, glm::dvec3(TransformRow(view, {2, 7, 1})));
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(viaProduct[i], inSteps[i], 1e-4 * std::max(1.0, std::fabs(inSteps[i])));
}
