// Transform state of the graphics layer: the view, projection and world
// slots with their products, the screen size, the viewport, the current view
// with its visible rectangle, and the view frustum.
#pragma once

#include <cstdint>

enum { kMatrixView = 0, kMatrixProjection = 1, kMatrixWorld = 2, kMatrixWorldView = 3, kMatrixWorldViewProj = 4 };

// Five matrices, one after another (slots above), 16 floats each.
extern float g_Matrices[5][16];

struct GR_View { float x, y, width, height, angle; };
struct GR_Rect { float left, top, right, bottom; };
struct GR_IntRect { int32_t x, y, width, height; };
extern GR_View g_CurrentView;
extern GR_Rect g_VisibleRect;
extern GR_IntRect g_CurrentViewport;
extern int32_t g_ScreenWidth, g_ScreenHeight;

void GR_D3D_SetMatrix(int slot, const float* matrix);
void GR_SetScreenSize(int32_t width, int32_t height);
void GR_SetViewport(int32_t x, int32_t y, int32_t width, int32_t height);
void GR_SetOrthoView(float x, float y, float width, float height, float angle);
// inverseView and inverseViewProj may be null.
void GR_SetViewFromMatrices(const float* view, const float* projection, const float* inverseView,
                            const float* inverseViewProj);
void GR_CalcVisibleRect(float x, float y, float width, float height, float angle);
const float* GR_GetViewFrustum();   // 6 planes x 4 floats
void GR_BuildFrustumPlanes(const float* matrix, float* planes);
// Recomputes slots 3 and 4, hands the five to the current shader, marks the
// matrix constants dirty.
void GR_UpdateDerivedMatrices();

bool Matrix_Invert(float* matrix);
void Matrix_Build(float* out, float x, float y, float z, float rx, float ry, float rz, float sx, float sy,
                  float sz);
