/*
 * Fills caller-owned 16-float arrays and keeps no state between calls. The rotation and projection
 * builders start from an identity or all-zero matrix and then write only the elements that differ,
 * while the look-at builder and the product write all sixteen directly. The vector helpers serve
 * the look-at builder alone.
 */
#include "Platform/Matrix.h"

#include <cmath>

namespace {

void SetIdentity(float* out)
{
    // Diagonal elements sit at 0, 5, 10 and 15, the multiples of 5.
    for (int i = 0; i < 16; ++i) out[i] = (i % 5 == 0) ? 1.0f : 0.0f;
}

void SetZero(float* out)
{
    for (int i = 0; i < 16; ++i) out[i] = 0.0f;
}

struct Vec3 {
    float x, y, z;
};

Vec3 Normalise(Vec3 v)
{
    const float length = sqrtf(v.x * v.x + v.y * v.y + v.z * v.z);
    return {v.x / length, v.y / length, v.z / length};
}

Vec3 Cross(Vec3 a, Vec3 b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float Dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

} // namespace

void Matrix_Multiply(float* out, const float* a, const float* b)
{
    for (int r = 0; r < 4; ++r) {
        const float* row = a + 4 * r;
        for (int c = 0; c < 4; ++c)
            out[4 * r + c] = row[0] * b[c] + row[1] * b[4 + c] + row[2] * b[8 + c] + row[3] * b[12 + c];
    }
}

void Matrix_BuildLookAt(float* out, const float* eye, const float* target, const float* up)
{
    const Vec3 e = {eye[0], eye[1], eye[2]};
    const Vec3 z = Normalise({target[0] - e.x, target[1] - e.y, target[2] - e.z});
    const Vec3 u = Normalise({up[0], up[1], up[2]});
    // The cross product's length is the sine of the angle between up and view, so it needs
    // normalising. Up (0,1,0) with view (0,0,1) gives x = (1,0,0).
    const Vec3 x = Normalise(Cross(u, z));
    const Vec3 y = Normalise(Cross(z, x));

    // The axes go in columns, so a row vector's product is its dot with each axis.
    out[0] = x.x; out[1] = y.x; out[2] = z.x; out[3] = 0.0f;
    out[4] = x.y; out[5] = y.y; out[6] = z.y; out[7] = 0.0f;
    out[8] = x.z; out[9] = y.z; out[10] = z.z; out[11] = 0.0f;
    // Cancels the eye's position, so the eye itself maps to the origin.
    out[12] = -Dot(x, e);
    out[13] = -Dot(y, e);
    out[14] = -Dot(z, e);
    out[15] = 1.0f;
}

void Matrix_BuildRotationZ(float* out, float degrees)
{
    const float a = degrees * 0.017453292f;
    const float s = sinf(a);
    const float c = cosf(a);
    SetIdentity(out);
    // At 90 degrees (1,0,0) becomes about (0,-1,0).
    out[0] = c;
    out[1] = -s;
    out[4] = s;
    out[5] = c;
}

void Matrix_BuildPerspectiveFOV(float* out, float fovRadians, float aspect, float zNear, float zFar)
{
    if (fovRadians == 0.0f || aspect == 0.0f || zNear == zFar) {
        SetIdentity(out);
        return;
    }
    // The angle is vertical: 90 degrees gives a scale of 1, and x is further divided by aspect.
    const float f = 1.0f / tanf(fovRadians * 0.5f);
    SetZero(out);
    out[0] = f / aspect;
    out[5] = f;
    out[10] = zFar / (zFar - zNear);
    out[11] = 1.0f;
    out[14] = -zNear * zFar / (zFar - zNear);
}

void Matrix_BuildPerspective(float* out, float width, float height, float zNear, float zFar)
{
    if (width == 0.0f || height == 0.0f || zNear == zFar) {
        SetIdentity(out);
        return;
    }
    SetZero(out);
    out[0] = 2.0f * zNear / width;
    out[5] = 2.0f * zNear / height;
    out[10] = zFar / (zFar - zNear);
    // Copies z into w for the later divide. With near 1 and far 5, z = 5 gives (6.25 - 1.25) / 5 =
    // 1.
    out[11] = 1.0f;
    out[14] = -zNear * zFar / (zFar - zNear);
}

void Matrix_BuildOrtho(float* out, float width, float height, float zNear, float zFar)
{
    if (width == 0.0f || height == 0.0f || zNear == zFar) {
        SetIdentity(out);
        return;
    }
    SetZero(out);
    out[0] = 2.0f / width;
    out[5] = 2.0f / height;
    // Depth is linear here, as w stays 1.
    out[10] = 1.0f / (zFar - zNear);
    out[14] = zNear / (zNear - zFar);
    out[15] = 1.0f;
}
