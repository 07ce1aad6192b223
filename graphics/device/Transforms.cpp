/*
 * Keeps the view, projection and world matrices with their products, and derives the current view,
 * visible rectangle and frustum from them. Setters flush the vertex batch before changing a
 * matrix, then call GR_UpdateDerivedMatrices, which refreshes the products and marks the shader
 * constants dirty. View and projection changes also set s_frustumStale, so GR_GetViewFrustum
 * rebuilds its planes only when asked. Matrices use row vectors: translation sits in elements 12
 * to 14 and products read left to right. Without a device the matrix slots stay as they are, while
 * the view and visible rectangle can still change.
 */
#include "graphics/device/Transforms.h"

#include <cmath>
#include <cstring>

#include "Platform/Matrix.h"
#include "graphics/device/Display.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/StateManager.h"
#include "host/gpu/GpuDevice.h"

GraphicsServices g_GraphicsServices = {};

float g_Matrices[5][16] = {
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
    {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
};
GR_View g_CurrentView = {};
GR_Rect g_VisibleRect = {};
GR_IntRect g_CurrentViewport = {};
int32_t g_ScreenWidth = 0, g_ScreenHeight = 0;

namespace {

constexpr float kDegToRad = 0.017453292f;
constexpr float kTwoPi = 6.2831855f;

// Starts true so that the first GR_GetViewFrustum call fills s_frustum.
bool s_frustumStale = true;
float s_frustum[24] = {};

bool HaveDevice() { return host::Gpu_Device() != nullptr; }

} // namespace

void GR_UpdateDerivedMatrices()
{
    // World-view comes first because the next product reads it.
    Matrix_Multiply(g_Matrices[kMatrixWorldView], g_Matrices[kMatrixWorld], g_Matrices[kMatrixView]);
    Matrix_Multiply(g_Matrices[kMatrixWorldViewProj], g_Matrices[kMatrixWorldView], g_Matrices[kMatrixProjection]);
    if (g_GraphicsServices.setShaderMatrices) g_GraphicsServices.setShaderMatrices(&g_Matrices[0][0]);
    g_DeviceState.dirty |= kDirtyMatrices;
}

void GR_D3D_SetMatrix(int slot, const float* matrix)
{
    // Slots 3 and 4 are refused because they are products and would be overwritten by the next
    // update.
    if (!HaveDevice() || !matrix || static_cast<unsigned>(slot) > 2u) return;
    // Vertices already batched belong to the old matrix, so they must be drawn before it is
    // replaced.
    GR_D3D_FlushBatch();
    std::memcpy(g_Matrices[slot], matrix, sizeof(g_Matrices[slot]));
    GR_UpdateDerivedMatrices();
    if (slot == kMatrixView || slot == kMatrixProjection) s_frustumStale = true;
}

void GR_SetScreenSize(int32_t width, int32_t height)
{
    int32_t limitW = 0, limitH = 0;
    // Clamping precedes the comparison below: with a limit of 1280, asking for 1920 while the
    // width is already 1280 changes nothing. A limit of zero or less is ignored.
    if (g_GraphicsServices.runnerBlockSize && g_GraphicsServices.runnerBlockSize(&limitW, &limitH)) {
        if (limitW > 0 && width > limitW) width = limitW;
        if (limitH > 0 && height > limitH) height = limitH;
    }
    if (width == g_ScreenWidth && height == g_ScreenHeight) return;
    g_ScreenWidth = width;
    g_ScreenHeight = height;
    if (HaveDevice()) {
        GR_D3D_FlushBatch();
        g_CurrentViewport = {0, 0, width, height};
        GR_D3D_SetViewport(0, 0, width, height);
    }
    // Runs without a device too, so the view and visible rectangle follow the new size even when
    // no viewport could be set.
    GR_SetOrthoView(0.0f, 0.0f, float(width), float(height), 0.0f);
}

void GR_SetViewport(int32_t x, int32_t y, int32_t width, int32_t height)
{
    if (!HaveDevice()) return;
    GR_D3D_FlushBatch();
    g_CurrentViewport = {x, y, width, height};
    GR_D3D_SetViewport(x, y, width, height);
}

void GR_SetOrthoView(float x, float y, float width, float height, float angle)
{
    g_CurrentView = {x, y, width, height, angle};
    GR_CalcVisibleRect(x, y, width, height, angle);

    const float cx = x + width * 0.5f, cy = y + height * 0.5f;
    // The eye sits 16000 units before the z = 0 plane. With near 1 and far 32000 this covers z
    // from -15999 to 16000, leaving room for depths on both sides of zero.
    const float eye[3] = {cx, cy, -16000.0f};
    const float target[3] = {cx, cy, 0.0f};
    // The view is turned by tilting the up vector: angle 0 gives (0, 1, 0) and angle 90 gives
    // about (-1, 0, 0).
    const float up[3] = {sinf(-angle * kDegToRad), cosf(-angle * kDegToRad), 0.0f};
    float view[16], projection[16];
    Matrix_BuildLookAt(view, eye, target, up);
    // The negated height flips the vertical axis relative to the up vector.
    Matrix_BuildOrtho(projection, width, -height, 1.0f, 32000.0f);

    if (!HaveDevice()) return;
    GR_D3D_FlushBatch();
    std::memcpy(g_Matrices[kMatrixView], view, sizeof(view));
    std::memcpy(g_Matrices[kMatrixProjection], projection, sizeof(projection));
    s_frustumStale = true;
    GR_UpdateDerivedMatrices();
}

void GR_CalcVisibleRect(float x, float y, float width, float height, float angle)
{
    // An unrotated view is widened by just under one unit on each side. The rotated case below has
    // no such margin.
    if (fabsf(angle) < 0.001f) {
        g_VisibleRect = {x - 0.999f, y - 0.999f, x + width + 0.999f, y + height + 0.999f};
        return;
    }
    const float s = fabsf(sinf(angle * kDegToRad));
    const float c = fabsf(cosf(angle * kDegToRad));
    // Size of the upright box around the turned view, kept on the same centre. A 200 x 100 view at
    // (0, 0) turned by 90 degrees gives w = 100 and h = 200, so the rectangle runs from (50, -50)
    // to (150, 150).
    const float w = c * width + s * height;
    const float h = s * width + c * height;
    g_VisibleRect = {x + (width - w) * 0.5f, y + (height - h) * 0.5f, x + (width + w) * 0.5f,
                     y + (height + h) * 0.5f};
}

// Updates only g_CurrentView and g_VisibleRect; the matrix slots are not touched.
void GR_SetViewFromMatrices(const float* view, const float* projection, const float* inverseView,
                            const float* inverseViewProj)
{
    if (!view || !projection) return;
    // A non-zero element 11 makes w depend on z, as in a perspective projection, where no single
    // rectangle fits every depth. The whole room stands in as the view, or 1 x 1 when its size is
    // not available.
    if (projection[4 * 2 + 3] != 0.0f) {
        int32_t w = 1, h = 1;
        if (!(g_GraphicsServices.roomSize && g_GraphicsServices.roomSize(&w, &h))) w = h = 1;
        g_CurrentView = {0.0f, 0.0f, float(w), float(h), 0.0f};
        GR_CalcVisibleRect(0.0f, 0.0f, float(w), float(h), 0.0f);
        return;
    }
    float invView[16], invViewProj[16];
    if (inverseView) {
        std::memcpy(invView, inverseView, sizeof(invView));
    } else {
        // Matrix_Invert works in place, so the caller's matrix is copied first.
        std::memcpy(invView, view, sizeof(invView));
        Matrix_Invert(invView);
    }
    if (inverseViewProj) {
        std::memcpy(invViewProj, inverseViewProj, sizeof(invViewProj));
    } else {
        Matrix_Multiply(invViewProj, view, projection);
        Matrix_Invert(invViewProj);
    }
    const float* n = invViewProj;
    // Image of the clip-space point (px, py, 0, 1), w ignored.
    auto map = [n](float px, float py, float* out) {
        for (int c = 0; c < 3; ++c) out[c] = px * n[c] + py * n[4 + c] + n[12 + c];
    };
    float right[3], left[3], top[3], bottom[3];
    map(1.0f, 0.0f, right);
    map(-1.0f, 0.0f, left);
    map(0.0f, 1.0f, top);
    map(0.0f, -1.0f, bottom);
    auto distance = [](const float* a, const float* b) {
        const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
        return sqrtf(dx * dx + dy * dy + dz * dz);
    };
    // Clip space spans -1 to 1, so the distance between opposite edge midpoints is the full view
    // size in world units.
    const float width = distance(right, left);
    const float height = distance(top, bottom);
    // Row 3 of the inverse view is the eye position, taken as the view centre. An eye at x = 320
    // with a width of 640 gives x = 0.
    const float x = invView[12] - width * 0.5f;
    const float y = invView[13] - height * 0.5f;

    const float dx = top[0] - bottom[0], dy = top[1] - bottom[1];
    float c = dy / height;
    if (!(c >= -1.0f)) c = -1.0f; // NaN (zero height) as well
    if (c > 1.0f) c = 1.0f;
    float a = acosf(c);
    // acosf covers only 0 to 180 degrees, so the sign of dx picks the half turn: dy = 0 gives 90
    // degrees, or 270 when dx is negative.
    if (dx < 0.0f) a = kTwoPi - a;
    const float angle = a / kTwoPi * 360.0f;

    g_CurrentView = {x, y, width, height, angle};
    GR_CalcVisibleRect(x, y, width, height, angle);
}

// The returned pointer refers to the shared cache, whose contents change when a later call
// rebuilds it.
const float* GR_GetViewFrustum()
{
    if (s_frustumStale) {
        float combined[16];
        Matrix_Multiply(combined, g_Matrices[kMatrixView], g_Matrices[kMatrixProjection]);
        GR_BuildFrustumPlanes(combined, s_frustum);
        s_frustumStale = false;
    }
    return s_frustum;
}

void GR_BuildFrustumPlanes(const float* m, float* planes)
{
    // Column i of m: m[i], m[4 + i], m[8 + i], m[12 + i].
    auto col = [m](int i, int k) { return m[4 * k + i]; };
    // Each pair is a column and the sign with which it is added to column 3 (w). The planes come
    // out as left, right, top, bottom, near and far, with points inside on the positive side. Near
    // is column 2 alone because clip depth starts at 0, so its sign is unused.
    const float signs[6][2] = {{0, 1}, {0, -1}, {1, -1}, {1, 1}, {2, 0}, {2, -1}};
    for (int p = 0; p < 6; ++p) {
        const int ci = int(signs[p][0]);
        const float s = signs[p][1];
        float v[4];
        for (int k = 0; k < 4; ++k) {
            if (p == 4)
                v[k] = col(2, k);
            else
                v[k] = col(3, k) + s * col(ci, k);
        }
        // Scaling all four values by the normal's length makes a plane's dot product with a point
        // a true distance.
        const float factor = 1.0f / sqrtf(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        for (int k = 0; k < 4; ++k) planes[4 * p + k] = v[k] * factor;
    }
}

// Inverts in place through the adjugate divided by the determinant. A zero determinant returns
// false and leaves m unchanged.
bool Matrix_Invert(float* m)
{
    // 2x2 sub-determinants of the top two rows and of the bottom two rows.
    const float s0 = m[0] * m[5] - m[4] * m[1];
    const float s1 = m[0] * m[6] - m[4] * m[2];
    const float s2 = m[0] * m[7] - m[4] * m[3];
    const float s3 = m[1] * m[6] - m[5] * m[2];
    const float s4 = m[1] * m[7] - m[5] * m[3];
    const float s5 = m[2] * m[7] - m[6] * m[3];
    const float c5 = m[10] * m[15] - m[14] * m[11];
    const float c4 = m[9] * m[15] - m[13] * m[11];
    const float c3 = m[9] * m[14] - m[13] * m[10];
    const float c2 = m[8] * m[15] - m[12] * m[11];
    const float c1 = m[8] * m[14] - m[12] * m[10];
    const float c0 = m[8] * m[13] - m[12] * m[9];
    // Expansion along the first row.
    const float det = m[0] * (m[5] * c5 - m[6] * c4 + m[7] * c3) - m[1] * (m[4] * c5 - m[6] * c2 + m[7] * c1) +
                      m[2] * (m[4] * c4 - m[5] * c2 + m[7] * c0) - m[3] * (m[4] * c3 - m[5] * c1 + m[6] * c0);
    if (det == 0.0f) return false;
    const float r = 1.0f / det;
    // Results go to a separate array because later elements still read the original values of m.
    float out[16];
    out[0] = (m[5] * c5 - m[6] * c4 + m[7] * c3) * r;
    out[1] = (-m[1] * c5 + m[2] * c4 - m[3] * c3) * r;
    out[2] = (m[13] * s5 - m[14] * s4 + m[15] * s3) * r;
    out[3] = (-m[9] * s5 + m[10] * s4 - m[11] * s3) * r;
    out[4] = (-m[4] * c5 + m[6] * c2 - m[7] * c1) * r;
    out[5] = (m[0] * c5 - m[2] * c2 + m[3] * c1) * r;
    out[6] = (-m[12] * s5 + m[14] * s2 - m[15] * s1) * r;
    out[7] = (m[8] * s5 - m[10] * s2 + m[11] * s1) * r;
    out[8] = (m[4] * c4 - m[5] * c2 + m[7] * c0) * r;
    out[9] = (-m[0] * c4 + m[1] * c2 - m[3] * c0) * r;
    out[10] = (m[12] * s4 - m[13] * s2 + m[15] * s0) * r;
    out[11] = (-m[8] * s4 + m[9] * s2 - m[11] * s0) * r;
    out[12] = (-m[4] * c3 + m[5] * c1 - m[6] * c0) * r;
    out[13] = (m[0] * c3 - m[1] * c1 + m[2] * c0) * r;
    out[14] = (-m[12] * s3 + m[13] * s1 - m[14] * s0) * r;
    out[15] = (m[8] * s3 - m[9] * s1 + m[10] * s0) * r;
    std::memcpy(m, out, sizeof(out));
    return true;
}

// Angles are in radians. For row vectors the rotation order is b about y, then a about x, then c
// about z. Each scale multiplies a column, so it acts along the axes after rotation, and the
// translation is not scaled.
void Matrix_Build(float* out, float x, float y, float z, float a, float b, float c, float sx, float sy, float sz)
{
    const float sa = sinf(a), ca = cosf(a);
    const float sb = sinf(b), cb = cosf(b);
    const float sc = sinf(c), cc = cosf(c);
    out[0] = (cc * cb - sc * sa * sb) * sx;
    out[1] = (sc * cb + sa * cc * sb) * sy;
    out[2] = -sb * ca * sz;
    out[3] = 0.0f;
    out[4] = -sc * ca * sx;
    out[5] = cc * ca * sy;
    out[6] = sa * sz;
    out[7] = 0.0f;
    out[8] = (sc * sa * cb + cc * sb) * sx;
    out[9] = (sc * sb - sa * cc * cb) * sy;
    out[10] = cb * ca * sz;
    out[11] = 0.0f;
    out[12] = x;
    out[13] = y;
    out[14] = z;
    out[15] = 1.0f;
}
