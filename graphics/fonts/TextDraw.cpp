/*
 * Draws text in the current font. Each Text_Draw variant packs its arguments into a DrawArgs, and
 * DrawLines splits the string, applies alignment and line step, and passes every line that is not
 * empty to the CFont method for that form. Those methods move a pen along the glyphs: sprite fonts
 * draw through g_FontSpriteHooks, other fonts through vertex quads or, for corner colours,
 * GR_Texture_DrawGeneral. The distance-field shader is set up and ended in DrawLines, around a
 * whole pass, so a CFont method called directly relies on its caller for that. Alignment, draw
 * colour, alpha and depth come from shared globals.
 */
#include "graphics/fonts/TextDraw.h"

#include <cmath>
#include <cstring>

#include "graphics/device/DrawBuiltins.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/VertexBatcher.h"
#include "graphics/fonts/Font.h"
#include "graphics/fonts/FontSDF.h"
#include "graphics/shader/Shader.h"
#include "graphics/fonts/TextLayout.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/textures/TexturedQuads.h"

namespace {

constexpr float kPi = 3.1415927f;

// Copied byte for byte into the vertex batch, so the order of the fields and the size of 24 bytes
// must agree with the stride given to GR_D3D_ReserveVertices.
struct GlyphVertex {
    float u, v;
    uint32_t colour;
    float x, y, z;
};
static_assert(sizeof(GlyphVertex) == 24);

// A script number as an integer: NaN and anything below the range give
// INT32_MIN (the default), anything above INT32_MAX.
int32_t ToInt(float v)
{
    if (!(v > -2147483648.0f)) return INT32_MIN;
    if (v >= 2147483647.0f) return INT32_MAX;
    return int32_t(v);
}

// Truncates, so 0.5 gives 127. NaN and negative values give 0, and large values are caught before
// the cast, which is undefined for a float out of range.
uint32_t AlphaByte(float alpha)
{
    const float a = alpha * 255.0f;
    if (!(a >= 0.0f)) return 0;
    if (a >= 256.0f) return 0xFF;
    return uint32_t(a) > 0xFF ? 0xFF : uint32_t(a);
}

// Corner colours top-left, top-right, bottom-right, bottom-left.
void Corners(uint32_t colour, float alpha, uint32_t out[4])
{
    const uint32_t c = (colour & 0xFFFFFFu) | AlphaByte(alpha) << 24;
    for (int i = 0; i < 4; ++i) out[i] = c;
    // Replaces bit 0 and bit 16 of each colour by the number of its corner, so the corners can be
    // told apart at the cost of one step in two channels: opaque white becomes FFFEFFFE at the top
    // left and FFFFFFFF at the bottom left.
    if (GR_CornerIdMode) {
        const uint32_t bits[4] = {0x000000, 0x000001, 0x010000, 0x010001};
        for (int i = 0; i < 4; ++i) out[i] = (out[i] & ~0x010001u) | bits[i];
    }
}

// Null when the font has no glyph texture or it cannot be prepared; callers then draw nothing.
// Prepare and Get must be given the same flags.
TextureEntry* GlyphEntry(const CFont& f)
{
    const int32_t id = f.GlyphTexture();
    if (id < 0 || !GR_Texture_Prepare(id, false, false, false, true)) return nullptr;
    return GR_Texture_Get(id, false, false, false, true);
}

// Page position of the glyph images (0, 0 without a page entry).
void PageOrigin(const CFont& f, float* px, float* py)
{
    FontPageEntry e;
    if (f.PageEntry(&e)) {
        *px = e.x;
        *py = e.y;
    } else {
        *px = *py = 0.0f;
    }
}

// One glyph quad; corners in the order top-left, top-right, bottom-right,
// bottom-left. False when the batch gave no room.
bool EmitGlyph(Texture* record, const float xs[4], const float ys[4], float u0, float v0, float u1, float v1,
               const uint32_t col[4])
{
    auto* out = reinterpret_cast<GlyphVertex*>(GR_D3D_ReserveVertices(kPrimTriangleList, record, 24, 6));
    if (out == nullptr) return false;
    const float z = GR_DrawDepth;
    const GlyphVertex tl{u0, v0, col[0], xs[0], ys[0], z}, tr{u1, v0, col[1], xs[1], ys[1], z},
        br{u1, v1, col[2], xs[2], ys[2], z}, bl{u0, v1, col[3], xs[3], ys[3], z};
    // Two triangles share the diagonal from top left to bottom right, so those two corners appear
    // twice.
    const GlyphVertex q[6] = {tl, tr, br, br, bl, tl};
    memcpy(out, q, sizeof q);
    return true;
}

// The texture rectangle of a glyph grown by one texel and the half texel.
void GlyphUV(const CFont& f, const FontGlyph& g, const TextureEntry& e, float out[4])
{
    float px, py;
    PageOrigin(f, &px, &py);
    const float B = f.tpe != nullptr ? f.halfTexel : 0.0f;
    // With page x 100, glyph x 10, width 8 and no half texel the columns run from 109 to 119, that
    // is w + 2 texels. The quad's size has to grow by the same border, or the glyph would be
    // stretched.
    out[0] = (px + g.x - 1 - B) * e.texelWidth;
    out[1] = (py + g.y - 1 - B) * e.texelHeight;
    out[2] = (px + g.x - 1 + g.w + 2 + B) * e.texelWidth;
    out[3] = (py + g.y - 1 + g.h + 2 + B) * e.texelHeight;
}

// Besides fetching the size and origin this tests that the sprite can still be used; some callers
// need only that answer.
bool SpriteFont(const CFont& f, int32_t* w, int32_t* h, int32_t* xo, int32_t* yo)
{
    if (f.spriteIndex < 0) return false;
    return g_FontSpriteHooks.info != nullptr && g_FontSpriteHooks.info(f.spriteIndex, w, h, xo, yo);
}

// The quad of one glyph of an untransformed line whose pen stands at (x, y);
// false when the batch refused it (the line ends there).
bool GlyphQuad(const CFont& f, const FontGlyph& g, const TextureEntry& e, float x, float y, const uint32_t col[4])
{
    // An empty glyph such as a blank counts as success, so the caller goes on and still advances
    // the pen.
    if (int32_t(g.w) * int32_t(g.h) <= 0) return true;
    // A distance-field glyph is moved left and up by the spread, so its margin lies outside the
    // pen position.
    const float s = f.sdfEnabled ? float(f.sdfSpread) : 0.0f;
    const float B = f.halfTexel;
    // The border of one is subtracted unscaled here but the width is scaled: pen 100, offset 1,
    // width 8 and scale 2 without spread or half texel give 101 to 121. DrawTextTransformed scales
    // the border as well and would give 100 to 120.
    const float left = x + (g.offset - s) * f.scaleX - 1 - B;
    const float right = left + 2 * B + (g.w + 2) * f.scaleX;
    const float top = y + (g.yoffset - s) * f.scaleY - 1 - B;
    const float bottom = top + 2 * B + (g.h + 2) * f.scaleY;
    float uv[4];
    GlyphUV(f, g, e, uv);
    // Without a page entry the glyph coordinates refer to the font's own texture, so neither a
    // page origin nor the half texel is added.
    if (f.tpe == nullptr) {
        uv[0] = (g.x - 1) * e.texelWidth;
        uv[1] = (g.y - 1) * e.texelHeight;
        uv[2] = (g.x - 1 + g.w + 2) * e.texelWidth;
        uv[3] = (g.y - 1 + g.h + 2) * e.texelHeight;
    }
    const float xs[4] = {left, right, right, left}, ys[4] = {top, top, bottom, bottom};
    return EmitGlyph(e.record, xs, ys, uv[0], uv[1], uv[2], uv[3], col);
}

} // namespace

// Draws one line with its top left at (x, y) in the font's own scale. Line breaks and alignment
// are settled by DrawLines before the call.
void CFont::DrawText(float x, float y, const uint32_t* text, uint32_t colour, float alpha)
{
    if (spriteIndex >= 0) {
        int32_t sw, sh, sxo, syo;
        if (!SpriteFont(*this, &sw, &sh, &sxo, &syo) || g_FontSpriteHooks.draw == nullptr) return;
        for (const uint32_t* p = text; *p != 0; ++p) {
            const FontGlyph* g = GetGlyph(*p, false);
            if (g == nullptr) continue;
            // A space only moves the pen. Its frame is not drawn, even when the map assigns one to
            // it.
            if (*p != ' ')
                g_FontSpriteHooks.draw(spriteIndex, g->w, x + g->offset * scaleX, y + g->yoffset * scaleY, scaleX,
                                       scaleY, 0.0f, colour, alpha);
            x += g->shift * scaleX;
        }
        return;
    }
    y -= float(ascenderOffset) * scaleY;
    TextureEntry* e = GlyphEntry(*this);
    if (e == nullptr) return;
    uint32_t col[4];
    Corners(colour, alpha, col);
    // -1 stands for no preceding character. A missing glyph sets it again, so no kerning is
    // applied across the gap.
    int32_t previous = -1;
    for (const uint32_t* p = text; *p != 0; ++p) {
        FontGlyph* g = GetGlyph(*p, true);
        if (g == nullptr) {
            previous = -1;
            continue;
        }
        // Kerning belongs to the pair and moves the pen before the quad is placed; the glyph's own
        // shift follows after it.
        x += float(g->Kerning(previous)) * scaleX;
        previous = g->ch;
        if (!GlyphQuad(*this, *g, *e, x, y, col)) return;
        x += g->shift * scaleX;
    }
}

// Like DrawText, but with extra spacing and a choice of vertical reference. The baseline flag has
// no effect on sprite fonts, which return before it is read.
void CFont::DrawTextLine(float x, float y, const uint32_t* text, uint32_t colour, float alpha, float charSpacing,
                         float wordSpacing, bool baseline)
{
    // The spacing is added unscaled and after every character, the last included: with 2 and 5 a
    // letter adds 2 and a space 7.
    auto after = [&](uint32_t ch) { return charSpacing + (ch == ' ' ? wordSpacing : 0.0f); };
    if (spriteIndex >= 0) {
        int32_t sw, sh, sxo, syo;
        if (!SpriteFont(*this, &sw, &sh, &sxo, &syo) || g_FontSpriteHooks.draw == nullptr) return;
        // The draw hook places the sprite's origin, so adding the scaled origin brings the frame's
        // top left to the given point.
        x += float(sxo) * scaleX;
        y += float(syo) * scaleY;
        for (const uint32_t* p = text; *p != 0; ++p) {
            const FontGlyph* g = GetGlyph(*p, false);
            if (g != nullptr) {
                if (*p != ' ')
                    g_FontSpriteHooks.draw(spriteIndex, g->w, x + g->offset * scaleX, y + g->yoffset * scaleY, scaleX,
                                           scaleY, 0.0f, colour, alpha);
                x += g->shift * scaleX;
            }
            x += after(*p);
        }
        return;
    }
    // Line height 20, ascender 15, ascender offset 1 and scale 2 move the line down by 8. Without
    // the flag y is used as it is, whereas DrawText subtracts the ascender offset.
    if (baseline) y += float(lineHeight - ascender - ascenderOffset) * scaleY;
    TextureEntry* e = GlyphEntry(*this);
    if (e == nullptr) return;
    uint32_t col[4];
    Corners(colour, alpha, col);
    int32_t previous = -1;
    for (const uint32_t* p = text; *p != 0; ++p) {
        FontGlyph* g = GetGlyph(*p, true);
        if (g == nullptr) {
            previous = -1;
            // A character without a glyph has no shift but still receives its spacing.
            x += after(*p);
            continue;
        }
        x += float(g->Kerning(previous)) * scaleX;
        previous = g->ch;
        if (!GlyphQuad(*this, *g, *e, x, y, col)) return;
        x += g->shift * scaleX + after(*p);
    }
}

// Lays the line out along an unrotated axis from 0 and turns each point about (x, y). The font's
// own scale is not applied here; DrawLines has already multiplied it into xscale and yscale.
void CFont::DrawTextTransformed(float x, float y, const uint32_t* text, float xscale, float yscale, float angleDeg,
                                uint32_t colour, float alpha)
{
    // Angles below a thousandth of a degree count as none, which keeps sine and cosine at exactly
    // 0 and 1.
    const bool rotate = std::fabs(angleDeg) >= 0.001f;
    const float a = angleDeg * (kPi / 180.0f);
    const float sn = rotate ? std::sin(a) : 0.0f, cs = rotate ? std::cos(a) : 1.0f;
    // y grows downwards, so positive angles turn anticlockwise: at 90 degrees a point 10 along the
    // line lands 10 above (x, y).
    auto place = [&](float dx, float dy, float* px, float* py) {
        *px = x + dx * cs + dy * sn;
        *py = y - dx * sn + dy * cs;
    };
    float pen = 0.0f;
    if (spriteIndex >= 0) {
        int32_t sw, sh, sxo, syo;
        if (!SpriteFont(*this, &sw, &sh, &sxo, &syo) || g_FontSpriteHooks.draw == nullptr) return;
        for (const uint32_t* p = text; *p != 0; ++p) {
            const FontGlyph* g = GetGlyph(*p, false);
            if (g == nullptr) continue;
            if (*p != ' ') {
                float gx, gy;
                place(pen + g->offset * xscale, g->yoffset * yscale, &gx, &gy);
                g_FontSpriteHooks.draw(spriteIndex, g->w, gx, gy, xscale, yscale, rotate ? angleDeg : 0.0f, colour,
                                       alpha);
            }
            pen += g->shift * xscale;
        }
        return;
    }
    TextureEntry* e = GlyphEntry(*this);
    if (e == nullptr) return;
    uint32_t col[4];
    Corners(colour, alpha, col);
    const float s = sdfEnabled ? float(sdfSpread) : 0.0f;
    const float B = halfTexel;
    const float lineTop = -float(ascenderOffset) * yscale;
    int32_t previous = -1;
    for (const uint32_t* p = text; *p != 0; ++p) {
        FontGlyph* g = GetGlyph(*p, true);
        if (g == nullptr) {
            previous = -1;
            continue;
        }
        pen += float(g->Kerning(previous)) * xscale;
        previous = g->ch;
        if (int32_t(g->w) * int32_t(g->h) > 0) {
            // Here offset, spread and border are all scaled together; only the half texel is added
            // as it stands.
            const float l = pen + (g->offset - s - 1) * xscale - B, r = l + (g->w + 2) * xscale + 2 * B;
            const float t = lineTop + (g->yoffset - s - 1) * yscale - B, b = t + (g->h + 2) * yscale + 2 * B;
            float xs[4], ys[4];
            // All four corners are turned separately, in the order that EmitGlyph and the colours
            // expect.
            place(l, t, &xs[0], &ys[0]);
            place(r, t, &xs[1], &ys[1]);
            place(r, b, &xs[2], &ys[2]);
            place(l, b, &xs[3], &ys[3]);
            float uv[4];
            GlyphUV(*this, *g, *e, uv);
            if (!EmitGlyph(e->record, xs, ys, uv[0], uv[1], uv[2], uv[3], col)) return;
        }
        pen += g->shift * xscale;
    }
}

// Spreads the four colours over the whole line, not over each glyph: c1 to c2 along the top and c4
// to c3 along the bottom. Each glyph takes its share from the distance covered before and after
// it.
void CFont::DrawTextTransformedColour(float x, float y, const uint32_t* text, float xscale, float yscale,
                                      float angleDeg, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                                      float alpha)
{
    const bool rotate = std::fabs(angleDeg) >= 0.001f;
    const float a = rotate ? angleDeg * (kPi / 180.0f) : 0.0f;
    const float sn = std::sin(a), cs = std::cos(a);
    auto place = [&](float dx, float dy, float* px, float* py) {
        *px = x + dx * cs + dy * sn;
        *py = y - dx * sn + dy * cs;
    };
    const float W = float(TextWidth(text, 0.0f));
    auto t = [&](float d) { return W != 0.0f ? d / W : 0.0f; };
    // pen places the glyphs and d drives the colours. They differ in that kerning goes into pen
    // alone.
    float pen = 0.0f, d = 0.0f;
    if (spriteIndex >= 0) {
        int32_t sw, sh, sxo, syo;
        if (!SpriteFont(*this, &sw, &sh, &sxo, &syo) || g_FontSpriteHooks.drawGeneral == nullptr) return;
        // drawGeneral receives the whole frame as a rectangle with its position, so the origin is
        // taken off here, before rotation, to turn about the same point.
        const float ox = -sxo * xscale, oy = -syo * yscale;
        for (const uint32_t* p = text; *p != 0; ++p) {
            const FontGlyph* g = GetGlyph(*p, false);
            if (g == nullptr) continue;
            const float adv = g->shift * xscale;
            if (*p != ' ') {
                float gx, gy;
                place(ox + pen + g->offset * xscale, oy + g->yoffset * yscale, &gx, &gy);
                g_FontSpriteHooks.drawGeneral(spriteIndex, g->w, 0, 0, float(sw), float(sh), gx, gy, xscale, yscale,
                                              rotate ? angleDeg : 0.0f, Colour_Merge(c1, c2, t(d)),
                                              Colour_Merge(c1, c2, t(d + adv)),
                                              Colour_Merge(c4, c3, t(d + adv)), Colour_Merge(c4, c3, t(d)), alpha);
            }
            pen += adv;
            d += adv;
        }
        return;
    }
    const int32_t id = GlyphTexture();
    if (id < 0) return;
    float px, py;
    PageOrigin(*this, &px, &py);
    const float s = sdfEnabled ? float(sdfSpread) : 0.0f;
    const float lineTop = -float(ascenderOffset) * yscale;
    int32_t previous = -1;
    for (const uint32_t* p = text; *p != 0; ++p) {
        FontGlyph* g = GetGlyph(*p, true);
        if (g == nullptr) {
            previous = -1;
            continue;
        }
        pen += float(g->Kerning(previous)) * xscale;
        previous = g->ch;
        const float adv = g->shift * xscale;
        if (int32_t(g->w) * int32_t(g->h) > 0) {
            float gx, gy;
            place(pen + (g->offset - s) * xscale - 1, lineTop + (g->yoffset - s) * yscale - 1, &gx, &gy);
            // The source rectangle is given in page texels, not as texture coordinates, and the
            // angle in radians, whereas the sprite hook above takes degrees. A refusal ends the
            // line.
            if (!GR_Texture_DrawGeneral(id, px + g->x - 1, py + g->y - 1, g->w + 2, g->h + 2, gx, gy, xscale, yscale,
                                        a, Colour_Merge(c1, c2, t(d)), Colour_Merge(c1, c2, t(d + adv)),
                                        Colour_Merge(c4, c3, t(d + adv)), Colour_Merge(c4, c3, t(d)), alpha))
                return;
        }
        pen += adv;
        d += adv;
    }
}

// The unrotated case of the method above, for which the font's own scale has to be passed
// explicitly.
void CFont::DrawTextColour(float x, float y, const uint32_t* text, uint32_t c1, uint32_t c2, uint32_t c3,
                           uint32_t c4, float alpha)
{
    DrawTextTransformedColour(x, y, text, scaleX, scaleY, 0.0f, c1, c2, c3, c4, alpha);
}

namespace {

// Selects the CFont method in DrawLines and also the rule for vertical alignment, which differs
// between Plain and Colour.
enum class Form { Plain, Colour, Transformed, TransformedColour };

// The defaults leave the forms without a transform at scale 1 and angle 0. The colours and alpha
// are read only by the two colour forms; the others take the global draw colour and alpha.
struct DrawArgs {
    float x, y;
    const char* text;
    int32_t sep, wrap;
    float xscale = 1, yscale = 1, angle = 0;
    uint32_t c[4] = {};
    float alpha = 1;
};

// Splits the text, finds the start point from the alignment, then draws the lines in one pass, or
// in two when there is a shadow.
void DrawLines(Form form, const DrawArgs& a)
{
    CFont* f = Font_SelectCurrent();
    StringList list;
    Text_SplitLines(a.text, a.wrap, &list);
    const int32_t count = list.Count();
    const int64_t lh = Text_SaturateInt(float(f->lineHeight) * f->scaleY);
    // A negative separation, which includes the INT32_MIN that ToInt makes of NaN, selects the
    // line height. 0 is kept and puts all lines on top of each other.
    const int64_t sep = a.sep < 0 ? lh : a.sep;
    const bool transformed = form == Form::Transformed || form == Form::TransformedColour;
    const float angle = a.angle * (kPi / 180.0f);
    const float sn = std::sin(angle), cs = std::cos(angle);
    float x = a.x, y = a.y;
    if (transformed) {
        // The block is moved back along its own rotated vertical, so it stays aligned to the given
        // point at any angle: three lines with separation 20 and yscale 2 move by 120, or 60 when
        // centred.
        float off = float(count) * float(sep) * a.yscale;
        if (g_TextVAlign == 1) off *= 0.5f;
        if (g_TextVAlign != 0) {
            x -= sn * off;
            y -= cs * off;
        }
    } else if (g_TextVAlign != 0) {
        // Plain text counts the last line by its height, Colour by the separation: height 16,
        // separation 20 and three lines give 56 against 60 at the bottom, 28 against 30 in the
        // middle. The products are 64-bit because a script may pass a huge separation.
        int64_t off;
        if (form == Form::Plain)
            off = g_TextVAlign == 1 ? lh / 2 + (int64_t(count - 1) * sep) / 2 : lh + int64_t(count - 1) * sep;
        else
            off = g_TextVAlign == 1 ? (int64_t(count) * sep) / 2 : int64_t(count) * sep;
        y -= float(off);
    }
    const uint32_t colour = GR_DrawColour & 0xFFFFFFu;
    const float drawAlpha = float(GR_DrawAlpha) / 255.0f;
    // The font's scale is folded in once here for the transformed forms; DrawText and
    // DrawTextColour apply it themselves.
    const float xs = a.xscale * f->scaleX, ys = a.yscale * f->scaleY;
    // Position is a parameter of the pass, changed only inside it, so the shadow pass does not
    // shift the start of the main one.
    auto drawPass = [&](float x, float y) {
        for (int32_t i = 0; i < count; ++i) {
            const uint32_t* line = list.Text(i);
            // An empty line draws nothing but still takes its step below.
            if (line[0] != 0) {
                const int32_t w = g_TextHAlign != 0 ? f->TextWidth(line, 0.0f) : 0;
                if (!transformed) {
                    // Whole pixels here, so a width of 15 is centred by 7; the transformed branch
                    // keeps the fraction and uses 7.5 at scale 1.
                    const int32_t dx = g_TextHAlign == 1 ? -(w / 2) : (g_TextHAlign == 2 ? -w : 0);
                    if (form == Form::Plain)
                        f->DrawText(x + float(dx), y, line, colour, drawAlpha);
                    else
                        f->DrawTextColour(x + float(dx), y, line, a.c[0], a.c[1], a.c[2], a.c[3], a.alpha);
                } else {
                    const float dx = g_TextHAlign == 1 ? -(float(w) * a.xscale * 0.5f)
                                                       : (g_TextHAlign == 2 ? -(float(w) * a.xscale) : 0.0f);
                    const float lx = x + dx * cs, ly = y - dx * sn;
                    if (form == Form::Transformed)
                        f->DrawTextTransformed(lx, ly, line, xs, ys, a.angle, colour, drawAlpha);
                    else
                        f->DrawTextTransformedColour(lx, ly, line, xs, ys, a.angle, a.c[0], a.c[1], a.c[2], a.c[3],
                                                     a.alpha);
                }
            }
            if (transformed) {
                // The step to the next line follows the rotated vertical, the same direction as
                // the alignment shift above.
                x += sn * float(sep) * a.yscale;
                y += cs * float(sep) * a.yscale;
            } else {
                y += float(sep);
            }
        }
    };
    // Distance-field fonts with a drop shadow draw it first, offset.
    const FontEffects& fx = f->effects;
    // A shader that is already set suppresses the shadow. The test has to come before
    // Font_SetupSDFShader is first called for this text.
    const bool shadow = g_CurrentShader == nullptr && f->sdfEnabled && fx.effectsEnabled && fx.dropShadowEnable;
    if (shadow) {
        float ox = fx.dropShadowOffsetX, oy = fx.dropShadowOffsetY;
        // Under a transform the offset is scaled and turned with the text: (2, 2) at scale 2 and
        // 90 degrees becomes (4, -4). Otherwise it is used as it stands.
        if (transformed) {
            ox *= xs;
            oy *= ys;
            const float rx = ox * cs + oy * sn, ry = -ox * sn + oy * cs;
            ox = rx;
            oy = ry;
        }
        // Each pass has its own set-up and end, since the shadow uses another shader mode. It is
        // drawn first so that the text covers it.
        Font_SetupSDFShader(true, nullptr);
        drawPass(x + ox, y + oy);
        Font_EndSDFShader();
    }
    if (f->sdfEnabled) Font_SetupSDFShader(false, nullptr);
    drawPass(x, y);
    if (f->sdfEnabled) Font_EndSDFShader();
}

} // namespace

void Text_Draw(float x, float y, const char* text, float sep, float wrap)
{
    DrawLines(Form::Plain, DrawArgs{x, y, text, ToInt(sep), ToInt(wrap)});
}

void Text_DrawColour(float x, float y, const char* text, float sep, float wrap, uint32_t c1, uint32_t c2,
                     uint32_t c3, uint32_t c4, float alpha)
{
    // Scale and angle keep their defaults, and alpha replaces the global draw alpha instead of
    // multiplying it.
    DrawArgs a{x, y, text, ToInt(sep), ToInt(wrap)};
    a.c[0] = c1, a.c[1] = c2, a.c[2] = c3, a.c[3] = c4;
    a.alpha = alpha;
    DrawLines(Form::Colour, a);
}

// Colour and alpha come from the global draw state, as in Text_Draw. The angle is in degrees.
void Text_DrawTransformed(float x, float y, const char* text, float sep, float wrap, float xscale, float yscale,
                          float angle)
{
    DrawArgs a{x, y, text, ToInt(sep), ToInt(wrap)};
    a.xscale = xscale, a.yscale = yscale, a.angle = angle;
    DrawLines(Form::Transformed, a);
}

// Combines both sets of arguments; the corner colours run top left, top right, bottom right,
// bottom left, before any rotation.
void Text_DrawTransformedColour(float x, float y, const char* text, float sep, float wrap, float xscale,
                                float yscale, float angle, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                                float alpha)
{
    DrawArgs a{x, y, text, ToInt(sep), ToInt(wrap)};
    a.xscale = xscale, a.yscale = yscale, a.angle = angle;
    a.c[0] = c1, a.c[1] = c2, a.c[2] = c3, a.c[3] = c4;
    a.alpha = alpha;
    DrawLines(Form::TransformedColour, a);
}
