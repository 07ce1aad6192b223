#include "graphics/textures/TexturedQuads.h"

#include <cmath>
#include <cstring>

#include "graphics/RenderStateManager.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/VertexBatcher.h"


namespace {

struct QuadVertex { float u, v; uint32_t colour; float x, y, z; };
static_assert(sizeof(QuadVertex) == 24);

struct Corner { float x, y; };

// Corners of (dx0, dy0)-(dx1, dy1) about the anchor, turned by the angle.
void Place(Corner out[4], float x, float y, float dx0, float dy0, float dx1, float dy1, float angle, bool rotate)
{
    const float dx[4] = {dx0, dx1, dx1, dx0}, dy[4] = {dy0, dy0, dy1, dy1};
    if (!rotate) {
        for (int i = 0; i < 4; ++i) out[i] = {x + dx[i], y + dy[i]};
        return;
    }
    const float s = std::sin(angle), c = std::cos(angle);
    for (int i = 0; i < 4; ++i) out[i] = {x + dx[i] * c + dy[i] * s, y - dx[i] * s + dy[i] * c};
}

void Emit(Texture* r, const Corner k[4], float u0, float v0, float u1, float v1, const uint32_t col[4])
{
    GR_EmitTexturedQuad(r, k[0].x, k[0].y, k[1].x, k[1].y, k[2].x, k[2].y, k[3].x, k[3].y, u0, v0, u1, v1, col[0],
                        col[1], col[2], col[3]);
}

TextureEntry* Entry(int32_t id)
{
    if (!GR_Texture_Prepare(id, false, false, false, true)) return nullptr;
    return GR_Texture_Get(id, false, false, false, true);
}

} // namespace

uint32_t GR_ColourWithAlpha(uint32_t colour, float alpha)
{
    float a = alpha < 0.0f ? 0.0f : (alpha > 1.0f ? 1.0f : alpha);
    if (std::isnan(alpha)) a = 0.0f;
    return (colour & 0xFFFFFFu) | (uint32_t(a * 255.0f) << 24);
}

void GR_EmitTexturedQuad(Texture* record, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                         float y4, float u0, float v0, float u1, float v1, uint32_t c1, uint32_t c2, uint32_t c3,
                         uint32_t c4)
{
    auto* v = reinterpret_cast<QuadVertex*>(GR_D3D_ReserveVertices(kPrimTriangleList, record, 24, 6));
    if (!v) return;
    const float z = GR_DrawDepth;
    const QuadVertex tl{u0, v0, c1, x1, y1, z}, tr{u1, v0, c2, x2, y2, z}, br{u1, v1, c3, x3, y3, z},
        bl{u0, v1, c4, x4, y4, z};
    const QuadVertex q[6] = {tl, tr, br, br, bl, tl};
    memcpy(v, q, sizeof q);
}

bool GR_Texture_Draw(int32_t id, float x, float y)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    const uint32_t c = GR_ColourWithAlpha(0xFFFFFFFFu, float(GR_DrawAlpha) / 255.0f);
    const uint32_t col[4] = {c, c, c, c};
    Corner k[4];
    Place(k, x, y, 0, 0, e->width, e->height, 0, false);
    Emit(e->record, k, 0, 0, e->width * e->texelWidth, e->height * e->texelHeight, col);
    return true;
}

bool GR_Texture_DrawExt(int32_t id, float xo, float yo, float x, float y, float xs, float ys, float angle,
                        uint32_t colour, float alpha)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    if (e->width == 0 || e->height == 0) {
        e->width = e->height = 8;
        e->texelWidth = e->texelHeight = 0.125f;
        e->textureWidth = e->textureHeight = 8;
    }
    const uint32_t c = GR_ColourWithAlpha(colour, alpha);
    const uint32_t col[4] = {c, c, c, c};
    Corner k[4];
    Place(k, x, y, -xo * xs, -yo * ys, (e->width - xo) * xs, (e->height - yo) * ys, angle, std::fabs(angle) >= 0.001f);
    Emit(e->record, k, 0, 0, e->width * e->texelWidth, e->height * e->texelHeight, col);
    return true;
}

bool GR_Texture_DrawPart(int32_t id, float left, float top, float w, float h, float x, float y, float xs, float ys,
                         float angle, uint32_t colour, float alpha)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    const uint32_t c = GR_ColourWithAlpha(colour, alpha);
    const uint32_t col[4] = {c, c, c, c};
    Corner k[4];
    Place(k, x, y, 0, 0, w * xs, h * ys, angle, std::fabs(angle) >= 0.001f);
    Emit(e->record, k, left * e->texelWidth, top * e->texelHeight, (left + w) * e->texelWidth,
         (top + h) * e->texelHeight, col);
    return true;
}

bool GR_Texture_DrawGeneral(int32_t id, float left, float top, float w, float h, float x, float y, float xs,
                            float ys, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    float a = alpha * 255.0f;
    int32_t ab = std::isnan(a) ? 0 : (a <= 0.0f ? 0 : (a >= 255.0f ? 255 : int32_t(a)));
    uint32_t col[4] = {c1, c2, c3, c4};
    for (auto& cw : col) cw = (cw & 0xFFFFFFu) | (uint32_t(ab) << 24);
    if (GR_CornerIdMode) {
        const uint32_t bits[4] = {0x000000, 0x000001, 0x010000, 0x010001};
        for (int i = 0; i < 4; ++i) col[i] = (col[i] & ~0x010001u) | bits[i];
    }
    Corner k[4];
    Place(k, x, y, 0, 0, w * xs, h * ys, angle, std::fabs(angle) >= 0.0001f);
    Emit(e->record, k, left * e->texelWidth, top * e->texelHeight, (left + w) * e->texelWidth,
         (top + h) * e->texelHeight, col);
    return true;
}

namespace {
// First tile start at or before `regionStart`, aligned to `start` by whole tiles.
int64_t FirstTile(float pos, int64_t tile, float regionStart)
{
    int64_t start = int64_t(std::lround(pos));
    int64_t r = start % tile;
    if (r >= 1) r -= tile;
    start = r;
    while (regionStart > float(start + tile)) start += tile;
    return start;
}
} // namespace

bool GR_Texture_DrawTiled(int32_t id, float xo, float yo, float x, float y, float xs, float ys, bool across,
                          bool down, float rl, float rt, float rw, float rh, uint32_t colour, float alpha)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    const float tw = e->width * xs, th = e->height * ys;
    if (!(std::fabs(tw) < 2e9f) || !(std::fabs(th) < 2e9f)) return false;
    const int64_t tileW = int64_t(tw), tileH = int64_t(th);
    if (tileW <= 0 || tileH <= 0) return false;
    const uint32_t c = GR_ColourWithAlpha(colour, alpha);
    const int64_t col0 = across ? FirstTile(x, tileW, rl) : int64_t(std::lround(x));
    const int64_t row0 = down ? FirstTile(y, tileH, rt) : int64_t(std::lround(y));
    const float u1 = e->width * e->texelWidth, v1 = e->height * e->texelHeight;
    for (int64_t cx = col0; rl + rw > float(cx); cx += tileW) {
        for (int64_t ry = row0; rt + rh > float(ry); ry += tileH) {
            auto* v = reinterpret_cast<QuadVertex*>(GR_D3D_ReserveVertices(kPrimTriangleFan, e->record, 24, 4));
            if (!v) return true;
            const float x0 = float(cx) - xo * xs, y0 = float(ry) - yo * ys;
            const float x1 = x0 + e->width * xs, y1 = y0 + e->height * ys, z = GR_DrawDepth;
            v[0] = {0, 0, c, x0, y0, z};
            v[1] = {u1, 0, c, x1, y0, z};
            v[2] = {u1, v1, c, x1, y1, z};
            v[3] = {0, v1, c, x0, y1, z};
            if (!down) break;
        }
        if (!across) break;
    }
    return true;
}
