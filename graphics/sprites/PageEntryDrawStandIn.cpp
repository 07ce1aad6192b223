// Page-entry drawers for sprite drawing until the texture subsystem's own
// arrive: the same quads, built from the entry's eleven fields and its
// page's texture entry. The page field is read as a texture id.
#include <cmath>
#include <cstring>

#include "graphics/DrawState.h"
#include "graphics/RenderStateManager.h"
#include "graphics/Transforms.h"
#include "graphics/VertexBatcher.h"
#include "graphics/sprites/PageEntryDraw.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TexturedQuads.h"

namespace {

// Mirrors the memory of a TPE, since PageOf copies the bytes straight over; the order of the
// members matters as much as their size.
struct Fields {
    int16_t x, y, w, h, xo, yo, cw, ch, ow, oh, page;
};
// Guards that copy, but compares sizes only and would not notice reordered fields.
static_assert(sizeof(Fields) == sizeof(TPE));

// Null means that there is no entry or no texture, and the drawers return false for it. With a
// null entry the fields stay unset, so they may be read only after that check.
TextureEntry* PageOf(TPE* entry, Fields* f)
{
    if (!entry) return nullptr;
    memcpy(f, entry, sizeof *f);
    return GR_Texture_Get(f->page, false, false, false, true);
}

// Corners of (dx0, dy0)-(dx1, dy1) about (x, y), turned by `angle` unless
// it is below the threshold.
void Quad(TextureEntry* e, float x, float y, float dx0, float dy0, float dx1, float dy1, float angle, float below,
          float u0, float v0, float u1, float v1, const uint32_t c[4])
{
    // Corners run top left, top right, bottom right, bottom left, and the four colours follow the
    // same order.
    const float dx[4] = {dx0, dx1, dx1, dx0}, dy[4] = {dy0, dy0, dy1, dy1};
    float px[4], py[4];
    // Callers that never rotate pass angle 0 with a limit of 1, which always takes this branch.
    if (std::fabs(angle) < below) {
        for (int i = 0; i < 4; ++i) px[i] = x + dx[i], py[i] = y + dy[i];
    } else {
        const float s = std::sin(angle), co = std::cos(angle);
        for (int i = 0; i < 4; ++i) px[i] = x + dx[i] * co + dy[i] * s, py[i] = y - dx[i] * s + dy[i] * co;
    }
    // The u and v arguments arrive in texels and are scaled to texture coordinates here.
    GR_EmitTexturedQuad(e->record, px[0], py[0], px[1], py[1], px[2], py[2], px[3], py[3], u0 * e->texelWidth,
                        v0 * e->texelHeight, u1 * e->texelWidth, v1 * e->texelHeight, c[0], c[1], c[2], c[3]);
}

// Writes the corrected size back into the entry itself, so later draws of that entry see it as
// well.
void FixCrop(TPE* entry, Fields* f)
{
    // A zero crop is drawn (and kept) as 1 pixel.
    if (f->cw != 0 && f->ch != 0) return;
    if (f->cw == 0) f->cw = 1;
    if (f->ch == 0) f->ch = 1;
    entry->cropWidth = f->cw;
    entry->cropHeight = f->ch;
}

// Steps shared by the part and general draws: the part clipped to the
// trimmed image on its left and top, the anchor moved to match.
void ClipStart(const Fields& f, float& pl, float& pt, float& pw, float& ph, float& x, float& y, float sx, float sy,
               float angle, float* su, float* sv)
{
    // At angle 0 with xo 4, pl 1, pw 10 and sx 2, three columns lie in the trimmed margin: x moves
    // by 6, pw becomes 7 and su is 0. With pl 6, nothing moves and su is 2. The width or height
    // can end up negative, and the right and bottom sides are left to the caller.
    const float s = std::sin(angle), c = std::cos(angle);
    if (pl < f.xo) {
        const float d = f.xo - pl;
        x += d * c * sx;
        y -= d * s * sy;
        pw -= d;
        *su = 0;
    } else {
        *su = pl - f.xo;
    }
    if (pt < f.yo) {
        const float d = f.yo - pt;
        x += d * s * sx;
        y += d * c * sy;
        ph -= d;
        *sv = 0;
    } else {
        *sv = pt - f.yo;
    }
}

} // namespace

bool GR_TPE_Draw(TPE* entry, float x, float y)
{
    Fields f;
    TextureEntry* e = PageOf(entry, &f);
    if (!e) return false;
    FixCrop(entry, &f);
    const uint32_t cw = GR_ColourWithAlpha(0xFFFFFFFFu, float(GR_DrawAlpha) / 255.0f);
    const uint32_t c[4] = {cw, cw, cw, cw};
    // The whole stored rectangle is mapped onto the crop area, so an image stored at another size
    // than its crop is scaled to fit.
    Quad(e, x, y, f.xo, f.yo, float(f.xo + f.cw), float(f.yo + f.ch), 0, 1, f.x, f.y, float(f.x + f.w),
         float(f.y + f.h), c);
    return true;
}

bool GR_TPE_DrawExt(TPE* entry, float xo, float yo, float x, float y, float xs, float ys, float angle, uint32_t colour,
                    float alpha)
{
    Fields f;
    TextureEntry* e = PageOf(entry, &f);
    if (!e) return false;
    FixCrop(entry, &f);
    const uint32_t cw = GR_ColourWithAlpha(colour, alpha);
    const uint32_t c[4] = {cw, cw, cw, cw};
    // Offsets are taken from the origin before scaling, so the quad turns about that point: xo 4
    // with an origin of 10 and scale 2 starts at -12.
    const float dx0 = (f.xo - xo) * xs, dy0 = (f.yo - yo) * ys;
    Quad(e, x, y, dx0, dy0, dx0 + f.cw * xs, dy0 + f.ch * ys, angle, 0.001f, f.x, f.y, float(f.x + f.w),
         float(f.y + f.h), c);
    return true;
}

bool GR_TPE_DrawPart(TPE* entry, float pl, float pt, float pw, float ph, float x, float y, float sx, float sy,
                     float angle, uint32_t colour, float alpha)
{
    Fields f;
    TextureEntry* e = PageOf(entry, &f);
    if (!e) return false;
    float su, sv;
    ClipStart(f, pl, pt, pw, ph, x, y, sx, sy, angle, &su, &sv);
    if (su + pw > f.cw) pw = f.cw - su;
    if (sv + ph > f.ch) ph = f.ch - sv;
    // A part that lies wholly in the trimmed margin needs no drawing and counts as success. The
    // crop test also protects the divisions below.
    if (pw <= 0 || ph <= 0 || f.cw <= 0 || f.ch <= 0) return true;
    const uint32_t cw = GR_ColourWithAlpha(colour, alpha);
    const uint32_t c[4] = {cw, cw, cw, cw};
    // Converts crop pixels to stored texels: with w 32 and cw 64 the ratio is 0.5, so su 10 starts
    // 5 texels into the stored image.
    const float rx = float(f.w) / float(f.cw), ry = float(f.h) / float(f.ch);
    const float u0 = f.x + su * rx, v0 = f.y + sv * ry;
    Quad(e, x, y, 0, 0, pw * sx, ph * sy, angle, 0.001f, u0, v0, u0 + pw * rx, v0 + ph * ry, c);
    return true;
}

bool GR_TPE_DrawGeneral(TPE* entry, float pl, float pt, float pw, float ph, float x, float y, float sx, float sy,
                        float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4, float alpha)
{
    Fields f;
    TextureEntry* e = PageOf(entry, &f);
    if (!e) return false;
    float su, sv;
    ClipStart(f, pl, pt, pw, ph, x, y, sx, sy, angle, &su, &sv);
    const float dw = std::fmin(float(f.cw), pw), dh = std::fmin(float(f.ch), ph);
    float a = alpha * 255.0f;
    // Limited to the byte range and then rounded, so 0.5 becomes 128. NaN is turned into 0 before
    // lround sees it.
    a = std::isnan(a) ? 0.0f : (a < 0.0f ? 0.0f : (a > 255.0f ? 255.0f : a));
    const uint32_t ab = uint32_t(std::lround(a));
    uint32_t c[4] = {c1, c2, c3, c4};
    for (auto& w : c) w = (w & 0xFFFFFFu) | (ab << 24);
    // Replaces bit 0 and bit 16 of each colour with the number of its corner. For the second
    // corner, 0xFF112233 becomes 0xFF102233.
    if (GR_CornerIdMode) {
        const uint32_t bits[4] = {0x000000, 0x000001, 0x010000, 0x010001};
        for (int i = 0; i < 4; ++i) c[i] = (c[i] & ~0x010001u) | bits[i];
    }
    Quad(e, x, y, 0, 0, dw * sx, dh * sy, angle, 0.0001f, f.x + su, f.y + sv, f.x + su + dw, f.y + sv + dh, c);
    return true;
}

bool GR_TPE_DrawTiled(TPE* entry, float xo, float yo, float x, float y, float xs, float ys, bool across, bool down,
                      float, float, float, float, uint32_t colour, float alpha)
{
    // Scales near zero would give a step too small to tile with, so they are refused along with
    // NaN.
    if (!entry || std::fabs(xs) < 0.0001f || std::fabs(ys) < 0.0001f || std::isnan(xs) || std::isnan(ys))
        return false;
    if (!across && !down) return GR_TPE_DrawExt(entry, xo, yo, x, y, xs, ys, 0, colour, alpha);
    Fields f;
    TextureEntry* e = PageOf(entry, &f);
    if (!e) return false;
    const GR_Rect view = g_VisibleRect;
    // Tiles are spaced by the untrimmed size, so the trimmed margins remain as gaps between the
    // images.
    const float stepX = f.ow * std::fabs(xs), stepY = f.oh * std::fabs(ys);
    if (!(stepX > 0) || !(stepY > 0) || !std::isfinite(stepX) || !std::isfinite(stepY)) return true;
    // Finds where the first tile starts and how many are needed, beginning before the visible
    // edge. Position 100, view 0 to 320 and step 64 give a start of 36 - 64 = -28 and a count of
    // int(5.98 + 2) = 7, which reaches 420.
    auto span = [](bool tile, float pos, float lo, float hi, float step, float* first) {
        if (!tile) {
            *first = pos;
            return int64_t(1);
        }
        *first = std::fmod(pos - lo, step) + lo - step;
        const float n = (hi - lo + step - 1.0f) / step + 2.0f;
        // The limit keeps the cast in range and the product of columns and rows within 64 bits. A
        // count of 0 means that nothing is drawn.
        return std::isfinite(n) && n < 1e9f ? int64_t(n) : int64_t(0);
    };
    float x0, y0;
    const int64_t cols = span(across, x, view.left, view.right, stepX, &x0);
    const int64_t rows = span(down, y, view.top, view.bottom, stepY, &y0);
    if (rows <= 0 || cols <= 0) return true;
    // More tiles than a screen can show is a broken scale: draw nothing.
    if (cols * rows > 1000000) return true;
    const uint32_t cw = GR_ColourWithAlpha(colour, alpha);
    const uint32_t c[4] = {cw, cw, cw, cw};
    for (int64_t r = 0; r < rows; ++r) {
        const float ry = y0 + float(r) * stepY + f.yo * std::fabs(ys);
        for (int64_t k = 0; k < cols; ++k) {
            const float rx = x0 + float(k) * stepX + f.xo * std::fabs(xs);
            Quad(e, rx, ry, 0, 0, f.cw * xs, f.ch * ys, 0, 1, f.x, f.y, float(f.x + f.w), float(f.y + f.h), c);
        }
    }
    return true;
}
