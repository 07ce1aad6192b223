// 4x4 matrix builders and product. Left-handed, row vectors: a point is
// transformed as (x, y, z, 1) x M, translation sits in the last row and
// projections map depth to 0..1. A matrix is 16 floats, row-major: element
// (r, c) is at index 4r + c. Everything is computed in single precision.
#pragma once

// out = a x b, so a row vector transformed by out is transformed by a, then
// by b. out must not alias a or b.
void Matrix_Multiply(float* out, const float* a, const float* b);

// View matrix looking from eye towards target (3 floats each). A target equal
// to the eye, or an up vector parallel to the view direction, yields NaNs.
void Matrix_BuildLookAt(float* out, const float* eye, const float* target, const float* up);

// Rotation about the z axis by an angle in degrees.
void Matrix_BuildRotationZ(float* out, float degrees);

// Projections. Each gives the identity when its inputs would divide by zero:
// a zero field of view, aspect, width or height, or near equal to far.
void Matrix_BuildPerspectiveFOV(float* out, float fovRadians, float aspect, float zNear, float zFar);
void Matrix_BuildPerspective(float* out, float width, float height, float zNear, float zFar);
void Matrix_BuildOrtho(float* out, float width, float height, float zNear, float zFar);
