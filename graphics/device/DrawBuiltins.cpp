/*
 * Implements the script functions for draw colour, clears, shapes, primitives, screen saves and
 * pixel reads, and registers them by name. The handlers read their arguments through the short
 * wrappers and pass them to the GR_ drawing routines, or write 16-byte vertices straight into
 * space reserved in the batch. GR_DrawColour carries the alpha in its top byte and GR_DrawAlpha
 * holds the same alpha as a number, so the setters keep the two in step. Vertices wait in the
 * batch, which is why clears and screen saves flush it before they touch the target.
 */
#include "graphics/device/DrawBuiltins.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "graphics/device/Display.h"
#include "graphics/device/Graphics.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/images/PngWriter.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Surface.h"
#include "graphics/device/Texture.h"
#include "graphics/device/VertexBatcher.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

bool g_DrawEventEnabled = true;
// With no services installed the path count reads as 0, and draw_path reports an error for any
// path.
PathDrawServices g_PathDrawServices = {nullptr, nullptr};

namespace {

#define DRAW_BUILTIN(name) void name(RValue& result, CInstance* self, CInstance* other, int32_t argc, RValue* args)

inline float F(int32_t argc, RValue* args, int i) { return Arg_GetFloat(argc, args, i); }
// Goes through a signed integer, so -1 arrives as 0xFFFFFFFF. Colours keep red in the low byte,
// then green, then blue.
inline uint32_t C(int32_t argc, RValue* args, int i) { return uint32_t(Arg_GetInt32(argc, args, i)); }
inline bool B(int32_t argc, RValue* args, int i) { return Arg_GetBool(argc, args, i); }
// Flags some shape builtins read as "above 0 as a float".
inline bool Positive(int32_t argc, RValue* args, int i) { return Arg_GetFloat(argc, args, i) > 0.0f; }

// ---- draw state and colour ----

DRAW_BUILTIN(F_DrawSetColour)
{
    // The mask stops stray high bits of the script's value from changing the alpha. With alpha
    // 128, the colour 0x0000FF is stored as 0x800000FF.
    GR_DrawColour = (uint32_t(GR_DrawAlpha) << 24) | (C(argc, args, 0) & 0xFFFFFFu);
}

// Updates the number and the top byte together; F_DrawSetColour rebuilds the top byte from
// GR_DrawAlpha, so a mismatch would show at the next colour change.
DRAW_BUILTIN(F_DrawSetAlpha)
{
    GR_DrawAlpha = int32_t(GR_AlphaByte(Arg_GetReal(argc, args, 0)));
    GR_DrawColour = (GR_DrawColour & 0xFFFFFFu) | (uint32_t(GR_DrawAlpha) << 24);
}

DRAW_BUILTIN(F_DrawGetColour)
{
    RValue_SetReal(&result, double(GR_DrawColour & 0xFFFFFFu));
}

// Returns the stored byte as a fraction, so the value may differ slightly from the one set: a byte
// of 128 reads back as about 0.502.
DRAW_BUILTIN(F_DrawGetAlpha)
{
    RValue_SetReal(&result, double(GR_DrawAlpha) / 255.0);
}

// For r 255, g 128, b 0 the result is 128 x 256 + 255 = 33023. The parts are not masked, so a
// value above 255 carries into the next channel. Unsigned arithmetic makes oversized input wrap
// instead of overflowing.
DRAW_BUILTIN(F_MakeColourRGB)
{
    const uint32_t r = C(argc, args, 0), g = C(argc, args, 1), b = C(argc, args, 2);
    RValue_SetReal(&result, double(int32_t((b * 256u + g) * 256u + r)));
}

// NaN is handled first because std::clamp would hand it back unchanged.
float Clamp255(float v)
{
    if (std::isnan(v)) return 0.0f;
    return std::clamp(v, 0.0f, 255.0f);
}

DRAW_BUILTIN(F_MakeColourHSV)
{
    const float h = Clamp255(F(argc, args, 0)), s = Clamp255(F(argc, args, 1)), v = Clamp255(F(argc, args, 2));
    RValue_SetReal(&result, double(Colour_FromHSV(h, s, v)));
}

DRAW_BUILTIN(F_ColourGetRed) { RValue_SetReal(&result, double(C(argc, args, 0) & 0xFFu)); }
DRAW_BUILTIN(F_ColourGetGreen) { RValue_SetReal(&result, double((C(argc, args, 0) >> 8) & 0xFFu)); }
DRAW_BUILTIN(F_ColourGetBlue) { RValue_SetReal(&result, double((C(argc, args, 0) >> 16) & 0xFFu)); }
// Hue, like saturation and value, is on a 0..255 scale and is not rounded; pure green gives 120 x
// 255 / 360 = 85.
DRAW_BUILTIN(F_ColourGetHue) { RValue_SetReal(&result, double(Colour_ToHSV(C(argc, args, 0)).hue)); }
DRAW_BUILTIN(F_ColourGetSaturation) { RValue_SetReal(&result, double(Colour_ToHSV(C(argc, args, 0)).saturation)); }
DRAW_BUILTIN(F_ColourGetValue) { RValue_SetReal(&result, double(Colour_ToHSV(C(argc, args, 0)).value)); }

DRAW_BUILTIN(F_MergeColour)
{
    RValue_SetReal(&result, double(Colour_Merge(C(argc, args, 0), C(argc, args, 1), F(argc, args, 2))));
}

// ---- clears ----

DRAW_BUILTIN(F_DrawClear)
{
    const uint32_t col = C(argc, args, 0);
    // Drawing queued earlier has to reach the target before the clear; flushed later, it would
    // appear on top of the cleared surface.
    GR_D3D_FlushBatch();
    // Alpha is forced to opaque whatever the script's value holds; depth goes back to 1 and
    // stencil to 0 along with the colour.
    GR_D3D_Clear(col | 0xFF000000u, 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
}

DRAW_BUILTIN(F_DrawClearAlpha)
{
    const uint32_t col = C(argc, args, 0);
    const uint32_t alpha = GR_AlphaByte(Arg_GetReal(argc, args, 1));
    GR_D3D_FlushBatch();
    // The colour is not masked, so its top byte must be 0 for the alpha argument to come through
    // exactly.
    GR_D3D_Clear(col | (alpha << 24), 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
}

DRAW_BUILTIN(F_DrawClearDepth)
{
    if (argc != 1) {
        VM_Error("draw_clear_depth() - should be passed a single parameter");
        return;
    }
    const float depth = F(argc, args, 0);
    GR_D3D_FlushBatch();
    GR_D3D_Clear(0, depth, 0, kClearDepth);
}

DRAW_BUILTIN(F_DrawClearStencil)
{
    if (argc != 1) {
        VM_Error("draw_clear_stencil() - should be passed a single parameter");
        return;
    }
    const uint32_t stencil = C(argc, args, 0);
    GR_D3D_FlushBatch();
    GR_D3D_Clear(0, 1.0f, stencil, kClearStencil);
}

// Clears just the parts whose arguments are given; one that is missing or undefined leaves its
// part alone. Colour and alpha must come as a pair. For example, (undefined, undefined, 1) clears
// depth only.
DRAW_BUILTIN(F_DrawClearExt)
{
    auto given = [&](int i) { return argc > i && RValue_GetKind(&args[i]) != VALUE_UNDEFINED; };
    const bool col = given(0), alpha = given(1), depth = given(2), stencil = given(3);
    if (col && !alpha) {
        VM_Error("draw_clear_ext() - argument alpha must be specified if argument col is not undefined");
        return;
    }
    if (alpha && !col) {
        VM_Error("draw_clear_ext() - argument col must be specified if argument alpha is not undefined");
        return;
    }
    const uint32_t flags = (col && alpha ? uint32_t(kClearColour) : 0u) | (depth ? uint32_t(kClearDepth) : 0u) |
                           (stencil ? uint32_t(kClearStencil) : 0u);
    const uint32_t colour = col ? C(argc, args, 0) | (GR_AlphaByte(Arg_GetReal(argc, args, 1)) << 24) : 0;
    const float z = depth ? F(argc, args, 2) : 1.0f;
    const uint32_t s = stencil ? C(argc, args, 3) : 0;
    // Nothing to clear, so the batch is not flushed and can go on growing.
    if (flags == 0) return;
    GR_D3D_FlushBatch();
    GR_D3D_Clear(colour, z, s, flags);
}

// ---- shapes ----


DRAW_BUILTIN(F_DrawLine) { GR_DrawLine(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3)); }

// Must stay exactly 16 bytes, the vertex size Reserve16 asks for: three floats and a packed
// colour.
struct V16 {
    float x, y, z;
    uint32_t colour;
};

// The callers use type 1 for single points, 2 for vertex pairs that form lines and 4 for groups of
// three that form triangles. The result may be null, in which case the callers draw nothing.
V16* Reserve16(int32_t type, uint32_t n)
{
    return reinterpret_cast<V16*>(GR_D3D_ReserveVertices(type, g_WhiteTexture, 16, n));
}

// The depth comes from GR_DrawDepth, so flat shapes land at the current drawing depth.
void Put(V16& v, float x, float y, uint32_t c)
{
    v = {x, y, GR_DrawDepth, c};
}

void Point(float x, float y, uint32_t colour)
{
    V16* v = Reserve16(1, 1);
    if (v) Put(v[0], x + GR_PrimOffsetX, y + GR_PrimOffsetY, colour);
}

DRAW_BUILTIN(F_DrawPoint) { Point(F(argc, args, 0), F(argc, args, 1), GR_DrawColour); }
DRAW_BUILTIN(F_DrawPointColour) { Point(F(argc, args, 0), F(argc, args, 1), GR_WithDrawAlpha(C(argc, args, 2))); }

// Each end has its own colour, and the GPU blends between them along the line.
DRAW_BUILTIN(F_DrawLineColour)
{
    const float x1 = F(argc, args, 0), y1 = F(argc, args, 1), x2 = F(argc, args, 2), y2 = F(argc, args, 3);
    const uint32_t c1 = GR_WithDrawAlpha(C(argc, args, 4)), c2 = GR_WithDrawAlpha(C(argc, args, 5));
    V16* v = Reserve16(2, 2);
    if (!v) return;
    Put(v[0], x1 + GR_PrimOffsetX, y1 + GR_PrimOffsetY, c1);
    Put(v[1], x2 + GR_PrimOffsetX, y2 + GR_PrimOffsetY, c2);
}

// Draws the line as a rectangle made of two triangles, moving both ends sideways by half the
// width. From (0,0) to (10,0) with width 4, px is 0 and py is 10 x 2 / 10 = 2, so the corners are
// (0,2), (10,2), (10,-2) and (0,-2).
void ThickLine(float x1, float y1, float x2, float y2, float width, uint32_t c1, uint32_t c2)
{
    const float len = std::sqrt((y2 - y1) * (y2 - y1) + (x2 - x1) * (x2 - x1));
    // Zero length: nothing to draw in either form.
    if (len == 0.0f) return;
    // Reserved only after the length test: once taken, the six vertices have to be filled.
    V16* v = Reserve16(4, 6);
    if (!v) return;
    x1 += GR_PrimOffsetX, x2 += GR_PrimOffsetX, y1 += GR_PrimOffsetY, y2 += GR_PrimOffsetY;
    const float h = width * 0.5f;
    const float px = (y2 - y1) * h / len, py = (x2 - x1) * h / len;
    Put(v[0], x1 - px, y1 + py, c1);
    Put(v[1], x2 - px, y2 + py, c2);
    Put(v[2], x2 + px, y2 - py, c2);
    Put(v[3], x2 + px, y2 - py, c2);
    Put(v[4], x1 + px, y1 - py, c1);
    Put(v[5], x1 - px, y1 + py, c1);
}

DRAW_BUILTIN(F_DrawLineWidth)
{
    ThickLine(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), F(argc, args, 4), GR_DrawColour,
              GR_DrawColour);
}

DRAW_BUILTIN(F_DrawLineWidthColour)
{
    ThickLine(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), F(argc, args, 4),
              GR_WithDrawAlpha(C(argc, args, 5)), GR_WithDrawAlpha(C(argc, args, 6)));
}

DRAW_BUILTIN(F_DrawRectangle)
{
    const uint32_t c = GR_DrawColour;
    GR_DrawRectangle(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), c, c, c, c,
                     B(argc, args, 4));
}

// The four colours are passed on as given, without GR_WithDrawAlpha, unlike those of the triangle,
// circle and ellipse variants.
DRAW_BUILTIN(F_DrawRectangleColour)
{
    GR_DrawRectangle(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), C(argc, args, 4),
                     C(argc, args, 5), C(argc, args, 6), C(argc, args, 7), B(argc, args, 8));
}

// The corner radii are fixed at 10 here; draw_roundrect_ext takes them as arguments.
DRAW_BUILTIN(F_DrawRoundRect)
{
    GR_DrawRoundRect(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), 10.0f, 10.0f,
                     B(argc, args, 4));
}

DRAW_BUILTIN(F_DrawRoundRectExt)
{
    GR_DrawRoundRect(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), F(argc, args, 4),
                     F(argc, args, 5), Positive(argc, args, 6));
}

DRAW_BUILTIN(F_DrawRoundRectColour)
{
    GR_DrawRoundRectColours(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), 10.0f, 10.0f,
                            C(argc, args, 4), C(argc, args, 5), B(argc, args, 6));
}

DRAW_BUILTIN(F_DrawRoundRectColourExt)
{
    GR_DrawRoundRectColours(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), F(argc, args, 4),
                            F(argc, args, 5), C(argc, args, 6), C(argc, args, 7), B(argc, args, 8));
}

DRAW_BUILTIN(F_DrawTriangle)
{
    GR_DrawTriangle(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), F(argc, args, 4),
                    F(argc, args, 5), Positive(argc, args, 6));
}

DRAW_BUILTIN(F_DrawTriangleColour)
{
    GR_DrawTriangleColours(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), F(argc, args, 4),
                           F(argc, args, 5), GR_WithDrawAlpha(C(argc, args, 6)), GR_WithDrawAlpha(C(argc, args, 7)),
                           GR_WithDrawAlpha(C(argc, args, 8)), B(argc, args, 9));
}

// A circle is an ellipse in a square box: centre (50,50) with radius 10 gives the box from 40 to
// 60 on both axes.
DRAW_BUILTIN(F_DrawCircle)
{
    const float x = F(argc, args, 0), y = F(argc, args, 1), r = F(argc, args, 2);
    GR_DrawEllipse(x - r, y - r, x + r, y + r, GR_DrawColour, GR_DrawColour, B(argc, args, 3));
}

DRAW_BUILTIN(F_DrawCircleColour)
{
    const float x = F(argc, args, 0), y = F(argc, args, 1), r = F(argc, args, 2);
    GR_DrawEllipse(x - r, y - r, x + r, y + r, GR_WithDrawAlpha(C(argc, args, 3)), GR_WithDrawAlpha(C(argc, args, 4)),
                   B(argc, args, 5));
}

DRAW_BUILTIN(F_DrawEllipse)
{
    GR_DrawEllipse(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), GR_DrawColour,
                   GR_DrawColour, B(argc, args, 4));
}

DRAW_BUILTIN(F_DrawEllipseColour)
{
    GR_DrawEllipse(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3),
                   GR_WithDrawAlpha(C(argc, args, 4)), GR_WithDrawAlpha(C(argc, args, 5)), B(argc, args, 6));
}

DRAW_BUILTIN(F_DrawSetCirclePrecision) { GR_SetCirclePrecision(Arg_GetInt32(argc, args, 0)); }
DRAW_BUILTIN(F_DrawGetCirclePrecision) { RValue_SetReal(&result, double(GR_CirclePrecision)); }

// The head is a triangle with its tip on the end point. From (0,0) to (100,0) with size 12, its
// base corners are (88,4) and (88,-4), so the base is two thirds as wide as the head is long.
DRAW_BUILTIN(F_DrawArrow)
{
    const float x1 = F(argc, args, 0), y1 = F(argc, args, 1), x2 = F(argc, args, 2), y2 = F(argc, args, 3);
    const float size = F(argc, args, 4);
    const float dx = x2 - x1, dy = y2 - y1;
    const float len = std::sqrt(dx * dx + dy * dy);
    // Without this test the divisions by len below would produce NaN.
    if (len == 0.0f) return;
    // Keeps the head from being longer than the line itself.
    const float m = std::min(len, size);
    const float ux = dx * m / len, uy = dy * m / len;
    GR_DrawLine(x1, y1, x2, y2);
    GR_DrawTriangle(x2 - ux - uy / 3, y2 - uy + ux / 3, x2, y2, x2 - ux + uy / 3, y2 - uy - ux / 3, false);
}

// The light triangle covers the upper left half and the dark one the lower right half. The
// rectangle drawn last, 2 units inside, leaves only the bevelled rim of them visible. A pressed
// button swaps the two shades.
DRAW_BUILTIN(F_DrawButton)
{
    const float x1 = F(argc, args, 0), y1 = F(argc, args, 1), x2 = F(argc, args, 2), y2 = F(argc, args, 3);
    const bool up = B(argc, args, 4);
    const uint32_t light = GR_WithDrawAlpha(up ? 0xFFFFFFu : 0x808080u);
    const uint32_t dark = GR_WithDrawAlpha(up ? 0x808080u : 0xFFFFFFu);
    GR_DrawTriangleColours(x1, y1, x2, y1, x1, y2, light, light, light, false);
    GR_DrawTriangleColours(x1, y2, x2, y1, x2, y2, dark, dark, dark, false);
    const uint32_t c = GR_DrawColour;
    GR_DrawRectangle(x1 + 2, y1 + 2, x2 - 2, y2 - 2, c, c, c, c, false);
}

// The script gives only the two end colours; the middle one passed on is their half-way blend.
DRAW_BUILTIN(F_DrawHealthbar)
{
    const uint32_t minimum = C(argc, args, 6), maximum = C(argc, args, 7);
    GR_DrawHealthbar(F(argc, args, 0), F(argc, args, 1), F(argc, args, 2), F(argc, args, 3), F(argc, args, 4),
                     C(argc, args, 5), minimum, Colour_Merge(minimum, maximum, 0.5f), maximum,
                     Arg_GetInt32(argc, args, 8), B(argc, args, 9), B(argc, args, 10));
}

// An absolute path is drawn at its own coordinates, and x and y are ignored.
DRAW_BUILTIN(F_DrawPath)
{
    const int32_t path = Arg_GetInt32(argc, args, 0);
    const float x = F(argc, args, 1), y = F(argc, args, 2);
    const bool absolute = B(argc, args, 3);
    const PathDrawServices& s = g_PathDrawServices;
    const int32_t count = s.count ? s.count() : 0;
    // The order of the tests matters: the draw service is called only for an index in range and
    // when it is installed. A false result from it ends in the same error as a bad index.
    const bool drawn = path >= 0 && path < count && s.draw != nullptr &&
                       (absolute ? s.draw(path, 0.0f, 0.0f, true) : s.draw(path, x, y, false));
    if (!drawn) VM_Error("Trying to drawn non-existing path.");
}

// ---- primitive builder ----

DRAW_BUILTIN(F_DrawPrimitiveBegin) { GR_PrimitiveBegin(Arg_GetInt32(argc, args, 0)); }

// The texture argument may arrive as a number or as a pointer, so it is read by a helper that
// takes both.
DRAW_BUILTIN(F_DrawPrimitiveBeginTexture)
{
    const int32_t type = Arg_GetInt32(argc, args, 0);
    GR_PrimitiveBeginTexture(type, Arg_GetNumberOrPointer(argc, args, 1));
}

DRAW_BUILTIN(F_DrawPrimitiveEnd) { GR_PrimitiveEnd(); }

// Vertices without texture coordinates get (0,0).
DRAW_BUILTIN(F_DrawVertex) { GR_PrimitiveAddVertex(F(argc, args, 0), F(argc, args, 1), GR_DrawColour, 0.0f, 0.0f); }

DRAW_BUILTIN(F_DrawVertexColour)
{
    // The alpha comes from the call's own argument, not from the current draw alpha.
    const uint32_t c = (C(argc, args, 2) & 0xFFFFFFu) | (GR_AlphaByte(Arg_GetReal(argc, args, 3)) << 24);
    GR_PrimitiveAddVertex(F(argc, args, 0), F(argc, args, 1), c, 0.0f, 0.0f);
}

DRAW_BUILTIN(F_DrawVertexTexture)
{
    GR_PrimitiveAddVertex(F(argc, args, 0), F(argc, args, 1), GR_DrawColour, F(argc, args, 2), F(argc, args, 3));
}

DRAW_BUILTIN(F_DrawVertexTextureColour)
{
    const uint32_t c = (C(argc, args, 4) & 0xFFFFFFu) | (GR_AlphaByte(Arg_GetReal(argc, args, 5)) << 24);
    GR_PrimitiveAddVertex(F(argc, args, 0), F(argc, args, 1), c, F(argc, args, 2), F(argc, args, 3));
}

// ---- screen capture and pixels ----

const char* FormatScriptName(int32_t kind)
{
    // Supplies names for the error text in GR_ScreenSaveRect. kTexFormatRGBA8 has no entry because
    // that kind is saved, not reported.
    switch (kind) {
    case kTexFormatR16F: return "surface_r16float";
    case kTexFormatR32F: return "surface_r32float";
    case kTexFormatRGBA4: return "surface_rgba4unorm";
    case 12: return "surface_r8unorm";
    case kTexFormatRG8: return "surface_rg8unorm";
    case kTexFormatRGBA16F: return "surface_rgba16float";
    case kTexFormatRGBA32F: return "surface_rgba32float";
    default: return "surface_unknown";
    }
}

DRAW_BUILTIN(F_ScreenSave)
{
    const char* name = Arg_GetString(argc, args, 0);
    const Texture* frame = g_FrameTextureRecord;
    // The frame texture's size counts, since that is what gets read; the back buffer's size stands
    // in when there is no frame texture.
    const int32_t w = frame ? frame->width : g_BackBufferWidth;
    const int32_t h = frame ? frame->height : g_BackBufferHeight;
    // With keep-aspect the shown area is the application surface's letterbox.
    const float sw = float(g_ApplicationSurfaceWidth), sh = float(g_ApplicationSurfaceHeight);
    // The positive sizes also guard the divisions below.
    if (g_ApplicationSurfaceInUse && g_KeepAspectRatio && sw > 0 && sh > 0 && w > 0 && h > 0) {
        const float W = float(w), H = float(h);
        // The window is taller than the surface's shape, so there are bars above and below. A 1920
        // x 1200 window with a 1280 x 720 surface gives m = 1080, y0 = 60 and y1 = 1140, and 1080
        // rows are saved.
        if (H > W / (sw / sh)) {
            const float m = sh / sw * W;
            const int32_t y0 = int32_t(std::nearbyint(0.5f * (H - m)));
            // Both edges are rounded and then subtracted, so the saved area ends exactly on the
            // rounded lower edge.
            const int32_t y1 = int32_t(std::nearbyint(m + float(y0)));
            GR_ScreenSaveRect(name, 0, y0, int32_t(std::nearbyint(W)), y1 - y0, "screen_save");
        } else {
            // Here the bars are at the sides. A 1920 x 1080 window with a 640 x 480 surface gives
            // n = 1440, x0 = 240 and x1 = 1680.
            const float n = sw / sh * H;
            const int32_t x0 = int32_t(std::nearbyint(0.5f * (W - n)));
            const int32_t x1 = int32_t(std::nearbyint(n + float(x0)));
            GR_ScreenSaveRect(name, x0, 0, x1 - x0, int32_t(std::nearbyint(H)), "screen_save");
        }
        return;
    }
    GR_ScreenSaveRect(name, 0, 0, w, h, "screen_save");
}

// Clips the rectangle to the window before reading. If nothing is left, it returns without writing
// a file or raising an error.
DRAW_BUILTIN(F_ScreenSavePart)
{
    const char* name = Arg_GetString(argc, args, 0);
    // 64-bit values, so that the sums and differences of extreme script arguments can't overflow.
    int64_t x = Arg_GetInt32(argc, args, 1), y = Arg_GetInt32(argc, args, 2);
    int64_t w = Arg_GetInt32(argc, args, 3), h = Arg_GetInt32(argc, args, 4);
    // The part left of the window is cut off, not shifted: x -10 with width 100 becomes x 0 with
    // width 90.
    if (x < 0) w += x, x = 0;
    if (y < 0) h += y, y = 0;
    const int64_t clientW = g_WindowWidth, clientH = g_WindowHeight;
    w = std::min(w, clientW - x);
    if (w <= 0) return;
    h = std::min(h, clientH - y);
    if (h <= 0) return;
    GR_ScreenSaveRect(name, int32_t(x), int32_t(y), int32_t(w), int32_t(h), "screen_save_part");
}

// Shared by both pixel builtins. The read fills the result with either a packed number or an
// array, and the version without alpha trims whichever form it finds.
void GetPixel(RValue& result, int32_t argc, RValue* args, bool withAlpha)
{
    // A room point: the pixel read is the window's under it.
    const float fx = F(argc, args, 0), fy = F(argc, args, 1);
    // Converting NaN or an out-of-range float to an integer is undefined in C++, so such values
    // become INT32_MIN. The upper limit is exclusive because 2147483648 is one more than an
    // int32_t can hold.
    auto toInt = [](float f) { return f >= -2147483648.0f && f < 2147483648.0f ? int32_t(f) : INT32_MIN; };
    int32_t x = toInt(fx), y = toInt(fy);
    // Without the hook, the room point is taken directly as the window position.
    if (g_ViewRoomToWindow) g_ViewRoomToWindow(fx, fy, &x, &y);
    GR_ReadPixelsToArray(x, y, &result);
    if (withAlpha) return;
    if (RValue_GetKind(&result) == VALUE_REAL) {
        // Drops the top byte: 0xFF0000FF becomes 0x0000FF.
        RValue_SetReal(&result, double(uint32_t(result.real) & 0xFFFFFFu));
    } else if (RValue_GetKind(&result) == VALUE_ARRAY && result.arr) {
        // Keeps the first three entries and drops the rest.
        result.arr->Resize(3);
    }
}

DRAW_BUILTIN(F_DrawGetPixel) { GetPixel(result, argc, args, false); }
DRAW_BUILTIN(F_DrawGetPixelExt) { GetPixel(result, argc, args, true); }

DRAW_BUILTIN(F_DrawEnableDrawEvent) { g_DrawEventEnabled = B(argc, args, 0); }

} // namespace

void (*g_ViewRoomToWindow)(float x, float y, int32_t* windowX, int32_t* windowY) = nullptr;

// ---- colour arithmetic ----

ColourHSV Colour_ToHSV(uint32_t colour)
{
    const float r = float(colour & 0xFFu) / 255.0f;
    const float g = float((colour >> 8) & 0xFFu) / 255.0f;
    const float b = float((colour >> 16) & 0xFFu) / 255.0f;
    const float mx = std::max({r, g, b}), mn = std::min({r, g, b});
    const float delta = mx - mn;
    float hue = 0.0f, sat = 0.0f;
    // Black skips the division by mx, and greys skip the one by delta; both keep hue 0.
    if (mx != 0.0f) {
        sat = delta / mx;
        if (sat != 0.0f) {
            // The largest channel picks the sector, with red winning ties. For r 255, g 128, b 0
            // the hue is about 0.502 x 60 = 30.1 degrees, which is returned as about 21.3.
            if (r == mx) hue = (g - b) * 60.0f / delta;
            else if (g == mx) hue = (b - r) * 60.0f / delta + 120.0f;
            else hue = (r - g) * 60.0f / delta + 240.0f;
            // Reds leaning towards blue come out negative: r 1, g 0, b 0.5 gives -30, which
            // becomes 330.
            if (hue < 0.0f) hue += 360.0f;
        }
    }
    return {std::clamp(hue * 255.0f / 360.0f, 0.0f, 255.0f), std::clamp(sat * 255.0f, 0.0f, 255.0f),
            std::clamp(mx * 255.0f, 0.0f, 255.0f)};
}

uint32_t Colour_FromHSV(float h, float s, float v)
{
    float H = h * 360.0f / 255.0f;
    // Hue 255 is the full circle and means the same red as hue 0.
    if (H == 360.0f) H = 0.0f;
    const float S = s / 255.0f, V = v / 255.0f;
    float red, green, blue;
    if (S == 0.0f) {
        red = green = blue = V;
    } else {
        // The whole part of H is the sector of the colour circle and f the position inside it. Hue
        // 85 with full saturation and value gives 120 degrees, so sector 2 with f 0; p and t are
        // then 0 and the result is pure green, 0x00FF00.
        H = H / 60.0f;
        const int32_t i = H >= 0.0f && H < 8.0f ? int32_t(H) : 0;   // NaN and out-of-range hues: sector 0
        const float f = H - float(i);
        // p is the lowest channel, q falls across the sector and t rises across it.
        const float p = V * (1.0f - S), q = V * (1.0f - f * S), t = V * (1.0f - (1.0f - f) * S);
        switch (i) {
        case 0: red = V, green = t, blue = p; break;
        case 1: red = q, green = V, blue = p; break;
        case 2: red = p, green = V, blue = t; break;
        case 3: red = p, green = q, blue = V; break;
        case 4: red = t, green = p, blue = V; break;
        default: red = V, green = p, blue = q; break;
        }
    }
    auto channel = [](float x) -> uint32_t {
        const float n = std::trunc(x * 255.0f + 0.5f);
        // Written as a negated test so that NaN also ends up as 0.
        if (!(n >= 0.0f)) return 0;
        return n >= 255.0f ? 255u : uint32_t(n);
    };
    return channel(blue) << 16 | channel(green) << 8 | channel(red);
}

uint32_t Colour_Merge(uint32_t a, uint32_t b, float t)
{
    return Colour_Lerp(a, b, t);
}

// The alpha is set to 255 whatever the word's top byte holds, so callers need to pass 0xFF there
// for the two to agree.
void GR_ResetDrawColour(uint32_t colourWord)
{
    GR_DrawColour = colourWord;
    GR_DrawAlpha = 255;
}

void GR_ScreenSaveRect(const char* fileName, int32_t x, int32_t y, int32_t w, int32_t h, const char* who)
{
    // Shapes still waiting in the batch would be missing from the saved picture.
    GR_D3D_FlushBatch();
    Texture* frame = g_FrameTextureRecord;
    // The buffer belongs to this function from here on and is freed at the end, whether or not the
    // format could be saved. Null means nothing was read, and no file is written.
    uint8_t* pixels = GR_Texture_ReadRect(frame, x, y, w, h);
    if (!pixels) return;
    const int32_t kind = frame ? frame->kind : kTexFormatRGBA8;
    if (kind == kTexFormatRGBA8) {
        // Computed in 64 bits, because w x h can exceed 32 bits.
        const uint64_t n = uint64_t(w) * uint64_t(h);
        // The alpha left in the frame by blending would make parts of the PNG see-through, so
        // every pixel is set to opaque.
        for (uint64_t i = 0; i < n; ++i) pixels[4 * i + 3] = 255;
        write_png_file(fileName, pixels, w, h);
    } else {
        // The message carries the name of the builtin that was called, since two of them share
        // this routine.
        VM_Error("%s() trying to save screen from surface with unsupported format %s", who, FormatScriptName(kind));
    }
    MemoryManager::Free(pixels);
}

void DrawBuiltins_RegisterDrawEvent()
{
    Function_Add("draw_enable_drawevent", F_DrawEnableDrawEvent, 1);
}

// The last number is the argument count and has to match the highest index the handler reads:
// F_DrawHealthbar reads up to index 10 and is entered with 11. The "color" and "colour" spellings
// share one handler, so a change to either entry belongs in both.
void DrawBuiltins_Register()
{
    Function_Add("screen_save", F_ScreenSave, 1);
    Function_Add("screen_save_part", F_ScreenSavePart, 5);
    Function_Add("draw_getpixel", F_DrawGetPixel, 2);
    Function_Add("draw_getpixel_ext", F_DrawGetPixelExt, 2);
    Function_Add("draw_set_color", F_DrawSetColour, 1);
    Function_Add("draw_set_colour", F_DrawSetColour, 1);
    Function_Add("draw_set_alpha", F_DrawSetAlpha, 1);
    Function_Add("draw_get_color", F_DrawGetColour, 0);
    Function_Add("draw_get_colour", F_DrawGetColour, 0);
    Function_Add("draw_get_alpha", F_DrawGetAlpha, 0);
    Function_Add("make_color_rgb", F_MakeColourRGB, 3);
    Function_Add("make_colour_rgb", F_MakeColourRGB, 3);
    Function_Add("make_color_hsv", F_MakeColourHSV, 3);
    Function_Add("make_colour_hsv", F_MakeColourHSV, 3);
    Function_Add("color_get_red", F_ColourGetRed, 1);
    Function_Add("colour_get_red", F_ColourGetRed, 1);
    Function_Add("color_get_green", F_ColourGetGreen, 1);
    Function_Add("colour_get_green", F_ColourGetGreen, 1);
    Function_Add("color_get_blue", F_ColourGetBlue, 1);
    Function_Add("colour_get_blue", F_ColourGetBlue, 1);
    Function_Add("color_get_hue", F_ColourGetHue, 1);
    Function_Add("colour_get_hue", F_ColourGetHue, 1);
    Function_Add("color_get_saturation", F_ColourGetSaturation, 1);
    Function_Add("colour_get_saturation", F_ColourGetSaturation, 1);
    Function_Add("color_get_value", F_ColourGetValue, 1);
    Function_Add("colour_get_value", F_ColourGetValue, 1);
    Function_Add("merge_color", F_MergeColour, 3);
    Function_Add("merge_colour", F_MergeColour, 3);
    Function_Add("draw_clear", F_DrawClear, 1);
    Function_Add("draw_clear_alpha", F_DrawClearAlpha, 2);
    Function_Add("draw_clear_depth", F_DrawClearDepth, 1);
    Function_Add("draw_clear_stencil", F_DrawClearStencil, 1);
    // Entered with -1 because its arguments are optional; the handler checks argc itself.
    Function_Add("draw_clear_ext", F_DrawClearExt, -1);
    Function_Add("draw_point", F_DrawPoint, 2);
    Function_Add("draw_line", F_DrawLine, 4);
    Function_Add("draw_line_width", F_DrawLineWidth, 5);
    Function_Add("draw_rectangle", F_DrawRectangle, 5);
    Function_Add("draw_roundrect", F_DrawRoundRect, 5);
    Function_Add("draw_roundrect_ext", F_DrawRoundRectExt, 7);
    Function_Add("draw_triangle", F_DrawTriangle, 7);
    Function_Add("draw_circle", F_DrawCircle, 4);
    Function_Add("draw_ellipse", F_DrawEllipse, 5);
    Function_Add("draw_arrow", F_DrawArrow, 5);
    Function_Add("draw_button", F_DrawButton, 5);
    Function_Add("draw_healthbar", F_DrawHealthbar, 11);
    Function_Add("draw_path", F_DrawPath, 4);
    Function_Add("draw_point_color", F_DrawPointColour, 3);
    Function_Add("draw_point_colour", F_DrawPointColour, 3);
    Function_Add("draw_line_color", F_DrawLineColour, 6);
    Function_Add("draw_line_colour", F_DrawLineColour, 6);
    Function_Add("draw_line_width_color", F_DrawLineWidthColour, 7);
    Function_Add("draw_line_width_colour", F_DrawLineWidthColour, 7);
    Function_Add("draw_rectangle_color", F_DrawRectangleColour, 9);
    Function_Add("draw_rectangle_colour", F_DrawRectangleColour, 9);
    Function_Add("draw_roundrect_color", F_DrawRoundRectColour, 7);
    Function_Add("draw_roundrect_colour", F_DrawRoundRectColour, 7);
    Function_Add("draw_roundrect_color_ext", F_DrawRoundRectColourExt, 9);
    Function_Add("draw_roundrect_colour_ext", F_DrawRoundRectColourExt, 9);
    Function_Add("draw_triangle_color", F_DrawTriangleColour, 10);
    Function_Add("draw_triangle_colour", F_DrawTriangleColour, 10);
    Function_Add("draw_circle_color", F_DrawCircleColour, 6);
    Function_Add("draw_circle_colour", F_DrawCircleColour, 6);
    Function_Add("draw_ellipse_color", F_DrawEllipseColour, 7);
    Function_Add("draw_ellipse_colour", F_DrawEllipseColour, 7);
    Function_Add("draw_get_circle_precision", F_DrawGetCirclePrecision, 0);
    Function_Add("draw_set_circle_precision", F_DrawSetCirclePrecision, 1);
    Function_Add("draw_primitive_begin", F_DrawPrimitiveBegin, 1);
    Function_Add("draw_primitive_begin_texture", F_DrawPrimitiveBeginTexture, 2);
    Function_Add("draw_primitive_end", F_DrawPrimitiveEnd, 0);
    Function_Add("draw_vertex", F_DrawVertex, 2);
    Function_Add("draw_vertex_color", F_DrawVertexColour, 4);
    Function_Add("draw_vertex_colour", F_DrawVertexColour, 4);
    Function_Add("draw_vertex_texture", F_DrawVertexTexture, 4);
    Function_Add("draw_vertex_texture_color", F_DrawVertexTextureColour, 6);
    Function_Add("draw_vertex_texture_colour", F_DrawVertexTextureColour, 6);
}
