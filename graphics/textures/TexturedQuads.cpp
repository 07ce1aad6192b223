/*
 * Builds the vertices of textured quads and writes them into the current batch. A draw first turns
 * its texture id or page entry into a table entry and gives up with false when there is none. It
 * then works out four corner colours, places four corners around the anchor and scales pixel
 * positions by the entry's texel size to get texture coordinates. Most draws end in one shared
 * emit step, while the tiled ones and the general texture draw reserve and fill their vertices
 * themselves. Draw depth, draw alpha, corner id mode and the visible rectangle are read from
 * shared state during the call, so they must be set before it.
 */
#include "graphics/textures/TexturedQuads.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphics/device/GraphicsServices.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Transforms.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/textures/TextureTable.h"

namespace {

// This is the memory layout copied straight into reserved vertex space. Field order and the size
// of 24 must stay in step with the stride of 24 passed to every GR_D3D_ReserveVertices call here.
struct QuadVertex { float u, v; uint32_t colour; float x, y, z; };
static_assert(sizeof(QuadVertex) == 24);

// Arrays of four run top left, top right, bottom right, bottom left; colours and corner ids use
// the same order.
struct Corner { float x, y; };

// Smallest angles, in radians, that turn a quad. At 0.0005 the general draws rotate the corners,
// while the Ext and part draws leave them square to the axes.
constexpr float kExtAngle = 0.001f;
constexpr float kGeneralAngle = 0.0001f;

// Corners of (dx0, dy0)-(dx1, dy1) about the anchor, turned by the angle
// when its magnitude reaches the threshold.
void Place(Corner out[4], float x, float y, float dx0, float dy0, float dx1, float dy1, float angle, float threshold)
{
    const float dx[4] = {dx0, dx1, dx1, dx0}, dy[4] = {dy0, dy0, dy1, dy1};
    // The negated test also sends a NaN angle down the unrotated path, so it cannot spoil the
    // corners.
    if (!(std::fabs(angle) >= threshold)) {
        for (int i = 0; i < 4; ++i) out[i] = {x + dx[i], y + dy[i]};
        return;
    }
    const float s = std::sin(angle), c = std::cos(angle);
    // A positive angle turns towards smaller y: with a quarter turn, the corner offset (10, 0)
    // lands at (x, y - 10).
    for (int i = 0; i < 4; ++i) out[i] = {x + dx[i] * c + dy[i] * s, y - dx[i] * s + dy[i] * c};
}

void Emit(Texture* r, const Corner k[4], float u0, float v0, float u1, float v1, const uint32_t col[4])
{
    GR_EmitTexturedQuad(r, k[0].x, k[0].y, k[1].x, k[1].y, k[2].x, k[2].y, k[3].x, k[3].y, u0, v0, u1, v1, col[0],
                        col[1], col[2], col[3]);
}

TextureEntry* Entry(int32_t id)
{
    // Prepare runs before Get, and its refusal ends the draw. Both calls pass the same flags: no
    // pending texture accepted, nothing forced, no synchronous load, loading through the group.
    if (!GR_Texture_Prepare(id, false, false, false, true)) return nullptr;
    return GR_Texture_Get(id, false, false, false, true);
}

// A null page entry gives a null result, so callers may read `t` once they have checked the
// returned entry.
TextureEntry* PageOf(const TPE* t) { return t ? GR_Texture_Get(t->page, false, false, false, true) : nullptr; }

// Four corner words of one colour: white with the draw alpha for the plain
// draws, else the colour and alpha (corner ids as the device sets them).
void Colours(uint32_t out[4], uint32_t colour, float alpha)
{
    memcpy(out, GR_MakeVertexColours(colour, alpha), 4 * sizeof(uint32_t));
}

// The general draws: each corner's colour with one alpha byte, then the
// corner ids when they are on.
void GeneralColours(uint32_t out[4], uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, uint32_t alphaByte)
{
    const uint32_t in[4] = {c1, c2, c3, c4};
    // The shift binds tighter than the `|`, so the alpha byte replaces the top byte of each
    // colour. It must already lie in 0..255, as higher bits would be lost.
    for (int i = 0; i < 4; ++i) out[i] = (in[i] & 0xFFFFFFu) | alphaByte << 24;
    if (GR_CornerIdMode) {
        const uint32_t bits[4] = {0x000000, 0x000001, 0x010000, 0x010001};
        // Bits 0 and 16 of each colour are given up to carry the corner number. White, 0xFFFFFF,
        // becomes 0xFEFFFE at the top left and stays 0xFFFFFF at the bottom right.
        for (int i = 0; i < 4; ++i) out[i] = (out[i] & ~0x010001u) | bits[i];
    }
}

// Steps 1 and 2 of a part of a page entry: a part starting in the trimmed
// margin moves the anchor by the skipped pixels and loses them.
struct Part { float x, y, pw, ph, su, sv; };
// `su` and `sv` are the part's start inside the stored crop. With xOffset 4, scale 1 and no angle,
// a part at left 1 and 10 wide moves the anchor right by 3, shrinks to 7 and starts at su 0. A
// part at left 6 keeps its width and starts at su 2. A part lying wholly in the margin comes back
// with a size of zero or less.
Part SkipMargins(const TPE* t, float pl, float pt, float pw, float ph, float x, float y, float sx, float sy,
                 float angle)
{
    const float s = std::sin(angle), c = std::cos(angle);
    Part p{x, y, pw, ph, 0, 0};
    if (pl < float(t->xOffset)) {
        const float d = float(t->xOffset) - pl;
        p.x += d * c * sx;
        p.y -= d * s * sy;
        p.pw -= d;
    } else {
        p.su = pl - float(t->xOffset);
    }
    if (pt < float(t->yOffset)) {
        const float d = float(t->yOffset) - pt;
        p.x += d * s * sx;
        p.y += d * c * sy;
        p.ph -= d;
    } else {
        p.sv = pt - float(t->yOffset);
    }
    return p;
}

bool Finite(std::initializer_list<float> values)
{
    for (float v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

} // namespace

uint32_t GR_ColourWithAlpha(uint32_t colour, float alpha)
{
    float a = alpha < 0.0f ? 0.0f : (alpha > 1.0f ? 1.0f : alpha);
    // NaN fails both comparisons above and would reach the integer conversion, whose result is
    // then undefined, so it is turned into 0 here.
    if (std::isnan(alpha)) a = 0.0f;
    return (colour & 0xFFFFFFu) | (uint32_t(a * 255.0f) << 24);
}

void GR_EmitTexturedQuad(Texture* record, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                         float y4, float u0, float v0, float u1, float v1, uint32_t c1, uint32_t c2, uint32_t c3,
                         uint32_t c4)
{
    auto* v = reinterpret_cast<QuadVertex*>(GR_D3D_ReserveVertices(kPrimTriangleList, record, 24, 6));
    // Without vertex space the quad is dropped and the caller is not told; the draws built on this
    // still return true.
    if (!v) return;
    const float z = GR_DrawDepth;
    const QuadVertex tl{u0, v0, c1, x1, y1, z}, tr{u1, v0, c2, x2, y2, z}, br{u1, v1, c3, x3, y3, z},
        bl{u0, v1, c4, x4, y4, z};
    // Two triangles share the diagonal from top left to bottom right: TL, TR, BR and BR, BL, TL.
    // Both wind the same way.
    const QuadVertex q[6] = {tl, tr, br, br, bl, tl};
    memcpy(v, q, sizeof q);
}

bool GR_Texture_Draw(int32_t id, float x, float y)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    uint32_t col[4];
    // The draw alpha is scaled from 0..255 down to the 0..1 that the colour helper takes.
    Colours(col, 0xFFFFFFFFu, float(GR_DrawAlpha) / 255.0f);
    Corner k[4];
    Place(k, x, y, 0, 0, e->width, e->height, 0, kExtAngle);
    Emit(e->record, k, 0, 0, e->width * e->texelWidth, e->height * e->texelHeight, col);
    return true;
}

bool GR_Texture_DrawExt(int32_t id, float xo, float yo, float x, float y, float xs, float ys, float angle,
                        uint32_t colour, float alpha)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    // An entry without a size is given 8 x 8 through the pointer, so the change is made in the
    // entry itself. The texel size of 0.125 makes 8 pixels span the whole texture, 8 x 0.125 = 1.
    if (e->width == 0 || e->height == 0) {
        e->width = e->height = 8;
        e->texelWidth = e->texelHeight = 0.125f;
        e->textureWidth = e->textureHeight = 8;
    }
    uint32_t col[4];
    Colours(col, colour, alpha);
    Corner k[4];
    // Offsets are measured from the origin, so the origin pixel lands on (x, y) and is the turning
    // point. A width of 32 with origin 16 and scale 2 runs from -32 to 32.
    Place(k, x, y, -xo * xs, -yo * ys, (e->width - xo) * xs, (e->height - yo) * ys, angle, kExtAngle);
    Emit(e->record, k, 0, 0, e->width * e->texelWidth, e->height * e->texelHeight, col);
    return true;
}

bool GR_Texture_DrawPart(int32_t id, float left, float top, float w, float h, float x, float y, float xs, float ys,
                         float angle, uint32_t colour, float alpha)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    uint32_t col[4];
    Colours(col, colour, alpha);
    Corner k[4];
    Place(k, x, y, 0, 0, w * xs, h * ys, angle, kExtAngle);
    // The part is in texture pixels and is not clipped to the entry's size; a part reaching past
    // the edge gets coordinates past it too. The anchor is the part's own top left corner.
    Emit(e->record, k, left * e->texelWidth, top * e->texelHeight, (left + w) * e->texelWidth,
         (top + h) * e->texelHeight, col);
    return true;
}

bool GR_Texture_DrawGeneral(int32_t id, float left, float top, float w, float h, float x, float y, float xs,
                            float ys, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    const float a = alpha * 255.0f;
    // The range is tested before the conversion, so only values between 0 and 255 are converted.
    // The fraction is cut off: alpha 0.5 gives 127.5 and then 127.
    const uint32_t ab = std::isnan(a) ? 0 : (a <= 0.0f ? 0 : (a >= 255.0f ? 255 : uint32_t(a)));
    uint32_t col[4];
    GeneralColours(col, c1, c2, c3, c4, ab);
    Corner k[4];
    Place(k, x, y, 0, 0, w * xs, h * ys, angle, kGeneralAngle);
    // Written here rather than through GR_EmitTexturedQuad: same order.
    auto* v = reinterpret_cast<QuadVertex*>(GR_D3D_ReserveVertices(kPrimTriangleList, e->record, 24, 6));
    // The texture was available, so a failed reservation still counts as true.
    if (!v) return true;
    const float u0 = left * e->texelWidth, v0 = top * e->texelHeight;
    const float u1 = (left + w) * e->texelWidth, v1 = (top + h) * e->texelHeight, z = GR_DrawDepth;
    const QuadVertex tl{u0, v0, col[0], k[0].x, k[0].y, z}, tr{u1, v0, col[1], k[1].x, k[1].y, z},
        br{u1, v1, col[2], k[2].x, k[2].y, z}, bl{u0, v1, col[3], k[3].x, k[3].y, z};
    const QuadVertex q[6] = {tl, tr, br, br, bl, tl};
    memcpy(v, q, sizeof q);
    return true;
}

namespace {
// First tile start: `pos` rounded, moved back by whole tiles to at most
// one tile before `pos`, then forward by whole tiles while the tile ends
// before `regionStart`.
int64_t FirstTile(double pos, int64_t tile, double regionStart)
{
    // `tile` must be above 0. The remainder keeps the sign of `start`, so after the step back `r`
    // lies above -tile and at most at 0, on the same grid as the rounded position. With pos 70 and
    // tile 32 it goes from 6 to -26.
    const int64_t start = std::llround(pos);
    int64_t r = start % tile;
    if (r >= 1) r -= tile;
    const double gap = regionStart - double(r + tile);
    // Whole tiles are skipped in one jump, which keeps the cost flat for a distant region.
    // Continuing with r = -26 and a region start of 100, the gap is 94, so 3 tiles are added and r
    // becomes 70; that tile ends at 102.
    if (gap > 0) r += (int64_t(std::ceil(gap / double(tile)))) * tile;
    while (regionStart > double(r + tile)) r += tile;
    return r;
}
// Positions beyond this draw nothing: no tile can reach the screen.
constexpr double kFarAway = 1e12;
} // namespace

bool GR_Texture_DrawTiled(int32_t id, float xo, float yo, float x, float y, float xs, float ys, bool across,
                          bool down, float rl, float rt, float rw, float rh, uint32_t colour, float alpha)
{
    TextureEntry* e = Entry(id);
    if (!e) return false;
    const float tw = e->width * xs, th = e->height * ys;
    // A step of 0 or not finite would never leave the region.
    if (!Finite({tw, th, x, y, rl, rt, rw, rh, xo, yo})) return false;
    // The bound also keeps the tile sizes and positions well inside the int64_t range before they
    // are converted.
    if (std::fabs(x) > kFarAway || std::fabs(y) > kFarAway || std::fabs(rl) > kFarAway ||
        std::fabs(rt) > kFarAway || std::fabs(tw) > kFarAway || std::fabs(th) > kFarAway)
        return false;
    // The step is cut to whole pixels while each quad keeps its full size: a 10 pixel texture at
    // scale 1.25 is drawn 12.5 wide every 12 pixels. A negative scale, or a tile under one pixel,
    // ends the draw on the next line.
    const int64_t tileW = int64_t(tw), tileH = int64_t(th);
    if (tileW <= 0 || tileH <= 0) return false;
    uint32_t col[4];
    Colours(col, colour, alpha);
    const int64_t col0 = across ? FirstTile(x, tileW, rl) : std::llround(x);
    const int64_t row0 = down ? FirstTile(y, tileH, rt) : std::llround(y);
    const float u1 = e->width * e->texelWidth, v1 = e->height * e->texelHeight;
    int64_t quads = 0;
    // Tiles are laid column by column and are not cut at the region's edge. When the quad limit is
    // reached, it is the later columns that stay empty.
    for (int64_t cx = col0; double(rl) + double(rw) > double(cx); cx += tileW) {
        for (int64_t ry = row0; double(rt) + double(rh) > double(ry); ry += tileH) {
            if (quads++ >= kMaxTiledQuads) return true;
            // A fan takes the four corners in order around the quad with no repeats, at the price
            // of one reservation per tile.
            auto* v = reinterpret_cast<QuadVertex*>(GR_D3D_ReserveVertices(kPrimTriangleFan, e->record, 24, 4));
            if (!v) return true;
            const float x0 = float(cx) - xo * xs, y0 = float(ry) - yo * ys;
            const float x1 = x0 + e->width * xs, y1 = y0 + e->height * ys, z = GR_DrawDepth;
            v[0] = {0, 0, col[0], x0, y0, z};
            v[1] = {u1, 0, col[1], x1, y0, z};
            v[2] = {u1, v1, col[2], x1, y1, z};
            v[3] = {0, v1, col[3], x0, y1, z};
            if (!down) break;
        }
        if (!across) break;
    }
    return true;
}

bool GR_TPE_Draw(TPE* t, float x, float y)
{
    TextureEntry* e = PageOf(t);
    if (!e) return false;
    if (t->cropWidth == 0) t->cropWidth = 1;
    if (t->cropHeight == 0) t->cropHeight = 1;
    uint32_t col[4];
    Colours(col, 0xFFFFFFFFu, float(GR_DrawAlpha) / 255.0f);
    Corner k[4];
    // The size on screen comes from the crop size and the texture coordinates from the stored
    // size. A crop of 64 stored as 32 pixels is still drawn 64 wide.
    Place(k, x, y, t->xOffset, t->yOffset, float(t->xOffset) + t->cropWidth, float(t->yOffset) + t->cropHeight, 0,
          kExtAngle);
    Emit(e->record, k, t->x * e->texelWidth, t->y * e->texelHeight, (t->x + t->width) * e->texelWidth,
         (t->y + t->height) * e->texelHeight, col);
    return true;
}

bool GR_TPE_DrawExt(TPE* t, float xo, float yo, float x, float y, float xs, float ys, float angle, uint32_t colour,
                    float alpha)
{
    TextureEntry* e = PageOf(t);
    if (!e) return false;
    if (t->cropWidth == 0) t->cropWidth = 1;
    if (t->cropHeight == 0) t->cropHeight = 1;
    uint32_t col[4];
    Colours(col, colour, alpha);
    // The origin counts from the untrimmed frame, so the trimmed margin is added back first. With
    // xOffset 4, origin 16, crop 20 and scale 2, the quad runs from -24 to 16.
    const float dx0 = float(t->xOffset) - xo, dy0 = float(t->yOffset) - yo;
    Corner k[4];
    Place(k, x, y, dx0 * xs, dy0 * ys, (dx0 + t->cropWidth) * xs, (dy0 + t->cropHeight) * ys, angle, kExtAngle);
    Emit(e->record, k, t->x * e->texelWidth, t->y * e->texelHeight, (t->x + t->width) * e->texelWidth,
         (t->y + t->height) * e->texelHeight, col);
    return true;
}

bool GR_TPE_DrawPart(TPE* t, float pl, float pt, float pw, float ph, float x, float y, float xs, float ys,
                     float angle, uint32_t colour, float alpha)
{
    TextureEntry* e = PageOf(t);
    if (!e) return false;
    Part p = SkipMargins(t, pl, pt, pw, ph, x, y, xs, ys, angle);
    // The right and bottom are clipped after the margins are skipped, because the limit depends on
    // the new start. With a crop of 20 and su 15, a width of 10 becomes 5.
    if (p.su + p.pw > t->cropWidth) p.pw = t->cropWidth - p.su;
    if (p.sv + p.ph > t->cropHeight) p.ph = t->cropHeight - p.sv;
    // Nothing is left when the part lay in the margin or beyond the crop. For finite input this
    // also catches a crop size of 0 before the divisions below.
    if (!(p.pw > 0) || !(p.ph > 0)) return true;
    uint32_t col[4];
    Colours(col, colour, alpha);
    Corner k[4];
    Place(k, p.x, p.y, 0, 0, p.pw * xs, p.ph * ys, angle, kExtAngle);
    // Crop pixels onto stored pixels: a page stored reduced has fewer.
    const float rx = float(t->width) / float(t->cropWidth), ry = float(t->height) / float(t->cropHeight);
    // With 32 stored pixels for a crop of 64, the ratio is 0.5, so su 10 starts 5 stored pixels
    // into the page area.
    const float u0 = t->x + p.su * rx, v0 = t->y + p.sv * ry;
    Emit(e->record, k, u0 * e->texelWidth, v0 * e->texelHeight, (u0 + p.pw * rx) * e->texelWidth,
         (v0 + p.ph * ry) * e->texelHeight, col);
    return true;
}

bool GR_TPE_DrawGeneral(TPE* t, float pl, float pt, float pw, float ph, float x, float y, float xs, float ys,
                        float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha)
{
    TextureEntry* e = PageOf(t);
    if (!e) return false;
    const Part p = SkipMargins(t, pl, pt, pw, ph, x, y, xs, ys, angle);
    const float dw = std::min(float(t->cropWidth), p.pw), dh = std::min(float(t->cropHeight), p.ph);
    // Clamping lets NaN through, hence the test below. This draw rounds where the texture version
    // cuts: alpha 0.5 gives 128 here and 127 there.
    const float a = std::clamp(alpha * 255.0f, 0.0f, 255.0f);
    uint32_t col[4];
    GeneralColours(col, c1, c2, c3, c4, std::isnan(a) ? 0u : uint32_t(std::lround(a)));
    Corner k[4];
    Place(k, p.x, p.y, 0, 0, dw * xs, dh * ys, angle, kGeneralAngle);
    const float u0 = t->x + p.su, v0 = t->y + p.sv;
    Emit(e->record, k, u0 * e->texelWidth, v0 * e->texelHeight, (u0 + dw) * e->texelWidth,
         (v0 + dh) * e->texelHeight, col);
    return true;
}

bool GR_TPE_DrawTiled(TPE* t, float xo, float yo, float x, float y, float xs, float ys, bool across, bool down,
                      float, float, float, float, uint32_t colour, float alpha)
{
    // Written as negated tests so that a NaN scale is refused along with one too close to 0.
    if (!t || !(std::fabs(xs) >= 0.0001f) || !(std::fabs(ys) >= 0.0001f)) return false;
    TextureEntry* e = PageOf(t);
    if (!e) return false;
    const bool cameraNot2D = g_GraphicsServices.cameraIsNot2D && g_GraphicsServices.cameraIsNot2D();
    // With such a camera, or with no tiling direction, a single copy is drawn at (x, y) and its
    // result is ignored.
    if (cameraNot2D || (!across && !down)) {
        GR_TPE_DrawExt(t, xo, yo, x, y, xs, ys, 0, colour, alpha);
        return true;
    }
    const GR_Rect view = g_VisibleRect;
    // Spacing uses the untrimmed size, so trimmed margins remain as gaps between tiles. The
    // absolute scale keeps the step positive for mirrored tiles.
    const float stepX = float(t->untrimmedWidth) * std::fabs(xs), stepY = float(t->untrimmedHeight) * std::fabs(ys);
    // A step of 0 or not finite would never cover the view.
    if ((across && !(stepX > 0)) || (down && !(stepY > 0)) ||
        !Finite({stepX, stepY, x, y, view.left, view.top, view.right, view.bottom}))
        return false;
    float cols = 1, rows = 1, firstX = x, firstY = y;
    if (across) {
        // For a view from 0 to 640 and a step of 64 this gives 12 columns. The remainder below
        // lies between -64 and 64, so the first column starts after -128, and 12 steps of 64 from
        // there still reach 640.
        cols = std::floor((view.right - view.left + stepX - 1.0f) / stepX + 2.0f);
        firstX = std::fmod(x - view.left, stepX) + view.left - stepX;
    }
    if (down) {
        rows = std::floor((view.bottom - view.top + stepY - 1.0f) / stepY + 2.0f);
        firstY = std::fmod(y - view.top, stepY) + view.top - stepY;
    }
    if (!(rows > 0) || !(cols > 0)) return true;
    // Each count is limited before the conversion, so the product is at most 10^12 and fits in 64
    // bits before the total is cut to the quad limit.
    const int64_t nc = int64_t(std::min(cols, float(kMaxTiledQuads)));
    const int64_t nr = int64_t(std::min(rows, float(kMaxTiledQuads)));
    const int64_t total = std::min(nc * nr, kMaxTiledQuads);
    uint32_t col[4];
    Colours(col, colour, alpha);
    const float ax = std::fabs(xs), ay = std::fabs(ys), z = GR_DrawDepth;
    const float u0 = t->x * e->texelWidth, v0 = t->y * e->texelHeight;
    const float u1 = (t->x + t->width) * e->texelWidth, v1 = (t->y + t->height) * e->texelHeight;
    // These keep the sign of the scale, so a negative scale mirrors the tile.
    const float w = float(t->cropWidth) * xs, h = float(t->cropHeight) * ys;
    // Integer division gives 2730 whole quads, or 16380 vertices, so no quad is split between two
    // reservations.
    constexpr int64_t kQuadsPerReserve = 16384 / 6;
    QuadVertex* v = nullptr;
    int64_t room = 0, done = 0;
    float cx = firstX;
    for (int64_t c = 0; c < nc && done < total; ++c, cx += stepX) {
        float ry = firstY;
        for (int64_t r = 0; r < nr && done < total; ++r, ry += stepY, ++done) {
            if (room == 0) {
                // Only as many quads are reserved as are still to come, so every reserved vertex
                // gets written. 5000 tiles take one block of 2730 and one of 2270.
                room = std::min(kQuadsPerReserve, total - done);
                v = reinterpret_cast<QuadVertex*>(
                    GR_D3D_ReserveVertices(kPrimTriangleList, e->record, 24, uint32_t(room * 6)));
                if (!v) return true;
            }
            const float x0 = cx + float(t->xOffset) * ax, y0 = ry + float(t->yOffset) * ay;
            const QuadVertex tl{u0, v0, col[0], x0, y0, z}, tr{u1, v0, col[1], x0 + w, y0, z},
                br{u1, v1, col[2], x0 + w, y0 + h, z}, bl{u0, v1, col[3], x0, y0 + h, z};
            const QuadVertex quad[6] = {tl, tr, br, tl, br, bl};
            memcpy(v, quad, sizeof quad);
            v += 6;
            --room;
        }
    }
    return true;
}
