/*
 * Turns shape calls into vertices written straight into memory reserved from the vertex batcher. A
 * shape works out its points, asks for a run of vertices of one primitive type, draws nothing if
 * the reservation comes back null, and otherwise fills each slot it asked for. Ellipses and
 * rounded corners share cosine and sine tables that match the current circle precision. The
 * primitive builder instead gathers vertices in one global state: begin resets it, each added
 * vertex is stored with its final texture coordinates, and end copies them to the batch. Pixel
 * reads and clears flush the batch first, so that earlier draws take effect before them.
 */
#include "graphics/device/Primitives.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "graphics/device/Display.h"
#include "graphics/device/Graphics.h"
#include "graphics/device/GraphicsServices.h"
#include "graphics/device/ReadBack.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/Texture.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "graphics/device/VertexBatcher.h"
#include "Platform/MemoryManager.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"

// 65 entries hold the highest precision, 64, plus the closing entry at index n, which lets loops
// read i + 1 without wrapping round.
float GR_CosTable[65];
float GR_SinTable[65];
// Starts with no texture (-1) and a count of 0, so ending a primitive before any vertex was added
// draws nothing.
GR_PrimBuilderState GR_PrimBuilder = {0, -1, false, {}, 0.0f, 0.0f, 0, {}};

namespace {

// The known entries are the loaded TPAG records and those registered at run
// time; a script value is compared against them as an address, never read.
bool PageEntryFromRegistry(int64_t value, GR_PageEntry* out)
{
    int16_t f[11];
    if (!TexturePage_Fields(reinterpret_cast<const void*>(static_cast<uintptr_t>(value)), f)) return false;
    // Reached only for a known entry; on failure `out` is left as it was, so callers must test the
    // result before using it.
    out->x = f[0];
    out->y = f[1];
    out->cropWidth = f[6];
    out->cropHeight = f[7];
    out->texturePage = f[10];
    return true;
}

// Never null: the setter swaps null for the default. A replacement must fill all the fields of
// `out` when it returns true, because the builder passes in an uninitialised entry.
GR_PageEntryLookup s_pageLookup = PageEntryFromRegistry;

struct Vertex16 {
    float x, y, z;
    uint32_t colour;
};
// The strides 16 and 24 are passed to the batcher as plain numbers, so a change to either struct
// must fail here rather than shift each vertex after the first.
static_assert(sizeof(Vertex16) == 16 && sizeof(PrimVertex) == 24);

Vertex16* Reserve16(int32_t type, uint32_t count)
{
    return reinterpret_cast<Vertex16*>(GR_D3D_ReserveVertices(type, g_WhiteTexture, 16, count));
}
// A null texture selects the white one, which is how the untextured shapes and the builder's
// fallback share this path.
PrimVertex* Reserve24(int32_t type, uint32_t count, Texture* texture = nullptr)
{
    return reinterpret_cast<PrimVertex*>(GR_D3D_ReserveVertices(type, texture ? texture : g_WhiteTexture, 24, count));
}

// Depth comes from GR_DrawDepth at the moment of writing, so a later change of depth does not move
// vertices already in the batch.
inline void Put(Vertex16* v, float x, float y, uint32_t c)
{
    v->x = x;
    v->y = y;
    v->z = GR_DrawDepth;
    v->colour = c;
}
inline void Put(PrimVertex* v, float x, float y, uint32_t c)
{
    v->u = 0.0f;
    v->v = 0.0f;
    v->colour = c;
    v->x = x;
    v->y = y;
    v->z = GR_DrawDepth;
}

// Integral maxima reach one hundredth of the offset further, so that the
// last row and column of a shape with the offset are covered.
inline float NudgeIfIntegral(float v, float offset)
{
    // With an offset of 1, a maximum of 21 becomes 21.01, while 20.5 stays as it is.
    return v == std::floor(v) ? v + offset * 0.01f : v;
}

// Nearest integer, ties to even, as an unsigned byte (low 8 bits kept).
inline uint32_t RoundChannel(float c)
{
    const float r = std::nearbyint(c);   // default rounding mode: ties to even
    // The range test comes before the cast, since converting an out-of-range float to int32_t is
    // undefined; NaN fails both comparisons and gives 0. Values in range wrap: 510 is 0x1FE and
    // becomes 254.
    if (!(r >= -2147483648.0f && r < 2147483648.0f)) return 0;
    return uint32_t(int32_t(r)) & 0xFFu;
}

// The starting words match alpha 1, so opaque white needs no building on first use. Both sets are
// kept for the same alpha, so that switching GR_CornerIdMode needs no rebuild.
struct WhiteCache {
    float alpha = 1.0f;
    uint32_t plain[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    uint32_t cornerIds[4] = {0xFFFEFFFEu, 0xFFFEFFFFu, 0xFFFFFFFEu, 0xFFFFFFFFu};
};
WhiteCache s_white;
uint32_t s_shared[4];

constexpr uint32_t kCornerIds[4] = {0x0u, 0x1u, 0x10000u, 0x10001u};

void BuildSet(uint32_t word, bool cornerIds, uint32_t* out)
{
    // Corner ids live in the lowest bit of the first and third colour bytes (bits 0 and 16). Those
    // bits are cleared before the id is added, so that the sum cannot carry into a neighbouring
    // bit: corner 1 of 0xFFFFFFFF gives 0xFFFEFFFE + 1 = 0xFFFEFFFF. The price is at most one step
    // in those two channels.
    for (int i = 0; i < 4; ++i) out[i] = cornerIds ? (word & 0xFFFEFFFEu) + kCornerIds[i] : word;
}

// The tables exist from start-up, at precision 24.
struct TablesAtStart {
    TablesAtStart() { GR_SetCirclePrecision(24); }
} s_tablesAtStart;

} // namespace

uint32_t GR_AlphaByte(double alpha)
{
    // Written as a negated comparison so that NaN also ends here and never reaches the cast.
    if (!(alpha > 0.0)) return 0;
    if (alpha >= 1.0) return 255;
    // Truncates, so 0.5 gives 127.5 and then 127.
    return uint32_t(alpha * 255.0);
}

void GR_DrawLine(float x1, float y1, float x2, float y2)
{
    Vertex16* v = Reserve16(kPrimLineList, 2);
    if (!v) return;
    Put(&v[0], x1 + GR_PrimOffsetX, y1 + GR_PrimOffsetY, GR_DrawColour);
    Put(&v[1], x2 + GR_PrimOffsetX, y2 + GR_PrimOffsetY, GR_DrawColour);
}

// Uses the colour words as given, alpha byte included; unlike the rectangle, it does not apply
// GR_DrawAlpha, so callers must supply the alpha themselves. The outline repeats the first corner
// as a fourth vertex, because a line strip does not close itself.
void GR_DrawTriangleColours(float x1, float y1, float x2, float y2, float x3, float y3, uint32_t c1, uint32_t c2,
                            uint32_t c3, bool outline)
{
    const float ox = GR_PrimOffsetX, oy = GR_PrimOffsetY;
    x1 += ox, x2 += ox, x3 += ox, y1 += oy, y2 += oy, y3 += oy;
    PrimVertex* v = Reserve24(outline ? kPrimLineStrip : kPrimTriangleList, outline ? 4 : 3);
    if (!v) return;
    Put(&v[0], x1, y1, c1);
    Put(&v[1], x2, y2, c2);
    Put(&v[2], x3, y3, c3);
    if (outline) Put(&v[3], x1, y1, c1);
}

void GR_DrawTriangle(float x1, float y1, float x2, float y2, float x3, float y3, bool outline)
{
    GR_DrawTriangleColours(x1, y1, x2, y2, x3, y3, GR_DrawColour, GR_DrawColour, GR_DrawColour, outline);
}

// Corner colours run clockwise on screen from the top left: c1 at (x1, y1), c2 at (x2, y1), c3 at
// (x2, y2), c4 at (x1, y2). They belong to the sorted rectangle, so swapping the input corners
// does not swap the colours.
void GR_DrawRectangle(float x1, float y1, float x2, float y2, uint32_t c1, uint32_t c2, uint32_t c3, uint32_t c4,
                      bool outline)
{
    const float ox = GR_PrimOffsetX, oy = GR_PrimOffsetY;
    x2 += ox;
    y2 += oy;
    // Sorting must come before the nudge, which is meant for the right and bottom edges only.
    if (x1 > x2) std::swap(x1, x2);
    if (y1 > y2) std::swap(y1, y2);
    x2 = NudgeIfIntegral(x2, ox);
    y2 = NudgeIfIntegral(y2, oy);
    // The high byte of each incoming colour is replaced, so callers may pass plain 24-bit colours;
    // the health bar relies on this.
    c1 = GR_WithDrawAlpha(c1), c2 = GR_WithDrawAlpha(c2), c3 = GR_WithDrawAlpha(c3), c4 = GR_WithDrawAlpha(c4);
    if (!outline) {
        // Two triangles that share the diagonal from c1 to c3, whose end vertices are therefore
        // written twice.
        PrimVertex* v = Reserve24(kPrimTriangleList, 6);
        if (!v) return;
        Put(&v[0], x1, y1, c1);
        Put(&v[1], x2, y1, c2);
        Put(&v[2], x2, y2, c3);
        Put(&v[3], x2, y2, c3);
        Put(&v[4], x1, y2, c4);
        Put(&v[5], x1, y1, c1);
        return;
    }
    PrimVertex* v = Reserve24(kPrimLineStrip, 5);
    if (!v) return;
    Put(&v[0], x1, y1, c1);
    Put(&v[1], x2, y1, c2);
    Put(&v[2], x2, y2, c3);
    Put(&v[3], x1, y2, c4);
    Put(&v[4], x1, y1, c1);
    // Line strips leave their last pixel out: the corners are lit as points.
    PrimVertex* p = Reserve24(kPrimPointList, 4);
    if (!p) return;
    Put(&p[0], x1, y1, c1);
    Put(&p[1], x2, y1, c2);
    Put(&p[2], x2, y2, c3);
    Put(&p[3], x1, y2, c4);
}

void GR_SetCirclePrecision(int32_t precision)
{
    // Keeps the precision a multiple of 4 from 4 to 64: 3 becomes 4, 30 becomes 28, 100 becomes
    // 64. Rounded rectangles split the circle into four equal arcs, and the tables end at index
    // 64, so both limits matter.
    int32_t n = std::max(precision, 4);
    n = n > 64 ? 64 : n & ~3;
    GR_CirclePrecision = n;
    // Inclusive on purpose: entry n is the angle of a full turn and closes the circle. Entries
    // above n keep older values and must not be read.
    for (int32_t i = 0; i <= n; ++i) {
        const float angle = float(2 * i) * 3.14159274f / float(n);
        GR_CosTable[i] = std::cos(angle);
        GR_SinTable[i] = std::sin(angle);
    }
}

// Samples the ellipse inscribed in the box at n table angles. The outline needs n + 1 points to
// return to its start; the filled form is n separate triangles round the centre, 3n vertices, with
// the centre and edge colours blended across each. Taking absolute radii lets the box corners come
// in any order.
void GR_DrawEllipse(float x1, float y1, float x2, float y2, uint32_t centreWord, uint32_t edgeWord, bool outline)
{
    const int32_t n = GR_CirclePrecision;
    x1 += GR_PrimOffsetX, x2 += GR_PrimOffsetX, y1 += GR_PrimOffsetY, y2 += GR_PrimOffsetY;
    const float cx = (x1 + x2) * 0.5f, cy = (y1 + y2) * 0.5f;
    const float rx = std::fabs(x1 - x2) * 0.5f, ry = std::fabs(y1 - y2) * 0.5f;
    if (outline) {
        Vertex16* v = Reserve16(kPrimLineStrip, uint32_t(n + 1));
        if (!v) return;
        for (int32_t i = 0; i <= n; ++i) Put(&v[i], rx * GR_CosTable[i] + cx, ry * GR_SinTable[i] + cy, edgeWord);
        return;
    }
    Vertex16* v = Reserve16(kPrimTriangleList, uint32_t(3 * n));
    if (!v) return;
    for (int32_t i = 0; i < n; ++i) {
        Put(&v[3 * i], cx, cy, centreWord);
        Put(&v[3 * i + 1], rx * GR_CosTable[i] + cx, ry * GR_SinTable[i] + cy, edgeWord);
        Put(&v[3 * i + 2], rx * GR_CosTable[i + 1] + cx, ry * GR_SinTable[i + 1] + cy, edgeWord);
    }
}

void GR_DrawRoundRectCore(float minX, float minY, float maxX, float maxY, float cornerWidth, float cornerHeight,
                          uint32_t centreWord, uint32_t edgeWord, bool outline)
{
    const float x1 = minX + GR_PrimOffsetX, x2 = maxX + GR_PrimOffsetX;
    const float y1 = minY + GR_PrimOffsetY, y2 = maxY + GR_PrimOffsetY;
    const float w = std::fabs(x2 - x1), h = std::fabs(y2 - y1);
    const float cx = (x1 + x2) * 0.5f, cy = (y1 + y2) * 0.5f;
    // A corner size is a full width or height, halved here into a radius and limited to the box. A
    // box 100 wide with cornerWidth 20 gives a = 10 and dx = 40, so the arcs reach 50 from the
    // centre; a cornerWidth of 100 or more gives dx = 0, and the straight top and bottom edges
    // vanish.
    const float a = std::min(w, cornerWidth) * 0.5f, b = std::min(h, cornerHeight) * 0.5f;
    const float dx = w / 2 - a, dy = h / 2 - b;
    const int32_t n = GR_CirclePrecision, q = n / 4;
    // Centre, n + 4 perimeter points, the closing point: at most 70 points.
    float px[64 + 6], py[64 + 6];
    int32_t k = 0;
    px[k] = cx, py[k] = cy, ++k;
    // Arc centres in the order in which the table angles visit the quadrants, starting where both
    // cosine and sine are positive. Another order would make the outline cross itself.
    const float cornerX[4] = {cx + dx, cx - dx, cx - dx, cx + dx};
    const float cornerY[4] = {cy + dy, cy + dy, cy - dy, cy - dy};
    for (int32_t arc = 0; arc < 4; ++arc) {
        const int32_t last = arc == 3 ? n : (arc + 1) * q;
        // Both ends are included, so the angle between two arcs is emitted twice, once round each
        // arc centre. The step between those two points is the straight side, which is why there
        // are n + 4 perimeter points and not n.
        for (int32_t i = arc * q; i <= last; ++i) {
            px[k] = a * GR_CosTable[i] + cornerX[arc];
            py[k] = b * GR_SinTable[i] + cornerY[arc];
            ++k;
        }
    }
    px[k] = px[1], py[k] = py[1], ++k;   // k == n + 6
    if (outline) {
        PrimVertex* v = Reserve24(kPrimLineStrip, uint32_t(n + 5));
        if (!v) return;
        // Skips the centre at index 0 and runs through the closing point.
        for (int32_t i = 0; i < n + 5; ++i) Put(&v[i], px[i + 1], py[i + 1], edgeWord);
        return;
    }
    PrimVertex* v = Reserve24(kPrimTriangleList, uint32_t(3 * (n + 4)));
    if (!v) return;
    for (int32_t t = 1; t <= n + 4; ++t, v += 3) {
        Put(&v[0], cx, cy, centreWord);
        Put(&v[1], px[t], py[t], edgeWord);
        Put(&v[2], px[t + 1], py[t + 1], edgeWord);
    }
}

namespace {
void RoundRect(float x1, float y1, float x2, float y2, float cw, float ch, uint32_t centre, uint32_t edge,
               bool outline)
{
    float minX = std::min(x1, x2), maxX = std::max(x1, x2);
    float minY = std::min(y1, y2), maxY = std::max(y1, y2);
    // The test for whole numbers is made before the offset is added, which the core does; a
    // rectangle is tested after it.
    maxX = NudgeIfIntegral(maxX, GR_PrimOffsetX);
    maxY = NudgeIfIntegral(maxY, GR_PrimOffsetY);
    GR_DrawRoundRectCore(minX, minY, maxX, maxY, cw, ch, centre, edge, outline);
}
} // namespace

void GR_DrawRoundRect(float x1, float y1, float x2, float y2, float cornerWidth, float cornerHeight, bool outline)
{
    RoundRect(x1, y1, x2, y2, cornerWidth, cornerHeight, GR_DrawColour, GR_DrawColour, outline);
}

void GR_DrawRoundRectColours(float x1, float y1, float x2, float y2, float cornerWidth, float cornerHeight,
                             uint32_t centre, uint32_t edge, bool outline)
{
    RoundRect(x1, y1, x2, y2, cornerWidth, cornerHeight, GR_WithDrawAlpha(centre), GR_WithDrawAlpha(edge), outline);
}

uint32_t Colour_Lerp(uint32_t a, uint32_t b, float t)
{
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const float ca = float((a >> shift) & 0xFFu), cb = float((b >> shift) & 0xFFu);
        // Each channel is blended alone: 10 and 20 at t = 0.25 give 12.5, which rounds to 12. `t`
        // is not clamped, so outside 0 to 1 a channel can wrap within its byte.
        out |= RoundChannel(ca * (1.0f - t) + cb * t) << shift;
    }
    return out;
}

void GR_DrawHealthbar(float x1, float y1, float x2, float y2, float amount, uint32_t back, uint32_t minimum,
                      uint32_t middle, uint32_t maximum, int32_t direction, bool showBack, bool showBorder)
{
    if (showBack) {
        GR_DrawRectangle(x1, y1, x2, y2, back, back, back, back, false);
        if (showBorder) GR_DrawRectangle(x1, y1, x2, y2, 0, 0, 0, 0, true);
    }
    // NaN has to go first, since std::clamp would hand it back unchanged.
    if (std::isnan(amount)) amount = 0.0f;
    amount = std::clamp(amount, 0.0f, 100.0f);
    // An empty bar shows at most its background and border.
    if (amount == 0.0f) return;
    const float f = amount / 100.0f;
    // Moves one edge so that the bar stays anchored to the opposite side: 1 to the right, 2 to the
    // top, 3 to the bottom, anything else to the left.
    switch (direction) {
    case 1: x1 = x2 - (x2 - x1) * f; break;
    case 2: y2 = y1 + (y2 - y1) * f; break;
    case 3: y1 = y2 - (y2 - y1) * f; break;
    default: x2 = x1 + (x2 - x1) * f; break;
    }
    // Two ramps meet at 50: an amount of 75 is halfway from middle to maximum, 25 halfway from
    // minimum to middle.
    const uint32_t c = amount > 50.0f ? Colour_Lerp(middle, maximum, (amount - 50.0f) / 50.0f)
                                      : Colour_Lerp(minimum, middle, amount / 50.0f);
    GR_DrawRectangle(x1, y1, x2, y2, c, c, c, c, false);
    if (showBorder) GR_DrawRectangle(x1, y1, x2, y2, 0, 0, 0, 0, true);
}

const uint32_t* GR_MakeVertexColours(uint32_t colour, float alpha)
{
    const uint32_t word = (colour & 0xFFFFFFu) | (GR_AlphaByte(alpha) << 24);
    if ((colour & 0xFFFFFFu) == 0xFFFFFFu) {
        // Alpha changes of up to 0.0001 reuse the cached words. A larger change rewrites them in
        // place, so a white set returned earlier changes too.
        if (std::fabs(alpha - s_white.alpha) > 0.0001f) {
            s_white.alpha = alpha;
            BuildSet(word, false, s_white.plain);
            BuildSet(word, true, s_white.cornerIds);
        }
        return GR_CornerIdMode ? s_white.cornerIds : s_white.plain;
    }
    BuildSet(word, GR_CornerIdMode, s_shared);
    return s_shared;
}

// ---- primitive builder ----

void GR_SetPageEntryLookup(GR_PageEntryLookup lookup)
{
    s_pageLookup = lookup != nullptr ? lookup : PageEntryFromRegistry;
}

// Old vertices stay in the array; setting the count to 0 is what discards them.
void GR_PrimitiveBegin(int32_t type)
{
    GR_PrimBuilder.type = type;
    GR_PrimBuilder.count = 0;
    GR_PrimBuilder.hasPageEntry = false;
    GR_PrimBuilder.textureId = -1;
}

void GR_PrimitiveBeginTexture(int32_t type, int64_t textureValue)
{
    GR_PrimBuilderState& b = GR_PrimBuilder;
    b.type = type;
    b.count = 0;
    b.hasPageEntry = false;
    b.textureId = int32_t(textureValue);
    // A plain texture id is tried first. The range test matters because the id was narrowed to 32
    // bits: 0x100000003 would otherwise pass as texture 3.
    if (textureValue >= 0 && textureValue <= 0x7FFFFFFF && GR_Texture_Prepare(b.textureId, false, false, true, false))
        return;
    // -1 means untextured and is not an error.
    if (textureValue == -1) return;
    GR_PageEntry entry;
    // A page entry is accepted only when its loader knows the value: any
    // other number is refused rather than read as an address.
    if (textureValue <= 16384 || s_pageLookup == nullptr || !s_pageLookup(textureValue, &entry)) {
        VM_Error("Illegal texture supplied.");
        return;
    }
    b.hasPageEntry = true;
    b.pageEntry = entry;
    b.textureId = entry.texturePage;
    const Texture* record = GR_Texture_GetRecord(entry.texturePage);
    b.pageWidth = record ? float(int16_t(record->width)) : 0.0f;
    b.pageHeight = record ? float(int16_t(record->height)) : 0.0f;
}

void GR_TransformVertexUV(PrimVertex* destination, float u, float v)
{
    const GR_PrimBuilderState& b = GR_PrimBuilder;
    if (!b.hasPageEntry) {
        destination->u = u;
        destination->v = v;
        return;
    }
    const GR_PageEntry& e = b.pageEntry;
    // Maps 0..1 across the cropped area to a position on the whole page: with cropWidth 64 at x
    // 128 on a page 512 wide, u = 0.5 becomes (32 + 128) / 512 = 0.3125.
    destination->u = (float(e.cropWidth) * u + float(e.x)) / b.pageWidth;
    destination->v = (float(e.cropHeight) * v + float(e.y)) / b.pageHeight;
}

void GR_PrimitiveAddVertex(float x, float y, uint32_t colour, float u, float v)
{
    GR_PrimBuilderState& b = GR_PrimBuilder;
    // Vertices past the capacity of 1001 are dropped without an error.
    if (b.count > kPrimBuilderCapacity - 1) return;
    PrimVertex& d = b.vertices[b.count];
    d.colour = colour;
    d.x = x;
    d.y = y;
    d.z = GR_DrawDepth;
    GR_TransformVertexUV(&d, u, v);
    ++b.count;
}

void GR_PrimitiveEnd()
{
    const GR_PrimBuilderState& b = GR_PrimBuilder;
    // Counts whole primitives, only to decide whether there is anything to draw; the copy below
    // uses the vertex count. The state is not reset, so a second end draws the same vertices
    // again.
    int32_t need;
    switch (b.type) {
    case kPrimPointList: need = b.count; break;
    case kPrimLineList: need = b.count / 2; break;
    case kPrimLineStrip: need = b.count - 1; break;
    case kPrimTriangleList: need = b.count / 3; break;
    case kPrimTriangleStrip:
    case kPrimTriangleFan: need = b.count - 2; break;
    default: return;
    }
    if (need <= 0) return;
    Texture* texture = nullptr;
    // Begin prepares a plain id but not the page behind a page entry, so the texture is prepared
    // here in either case.
    if (b.textureId >= 0 && GR_Texture_Prepare(b.textureId, false, false, true, false))
        texture = GR_Texture_GetRecord(b.textureId);
    // No ready record: the batch draws with the plain texture.
    PrimVertex* v = Reserve24(b.type, uint32_t(b.count), texture);
    if (!v) return;
    std::memcpy(v, b.vertices, sizeof(PrimVertex) * size_t(b.count));
}

// ---- pixels and clears ----

bool GR_ReadPixelsToArray(int32_t x, int32_t y, RValue* result)
{
    GR_D3D_FlushBatch();
    Texture* frame = g_FrameTextureRecord;
    const int32_t kind = frame ? frame->kind : kTexFormatRGBA8;
    // Set before the read so that a failed read, or a texel kind that cannot be converted, leaves
    // 0 in the result.
    RValue_SetReal(result, 0.0);
    uint8_t* data = GR_Texture_ReadRect(frame, x, y, 1, 1);
    if (!data) return false;
    GR_TexelToValue(kind, data, result);
    // Kinds that convert to an array of four numbers skip this step.
    if (result->kind == VALUE_REAL) {
        const double r = result->real;
        // Truncated and taken as unsigned 32-bit; NaN and out-of-range values
        // wrap through 64 bits rather than trap.
        const int64_t t = (r >= -9.2e18 && r <= 9.2e18) ? int64_t(r) : 0;
        RValue_SetReal(result, double(uint32_t(t)));
    }
    // The read hands over ownership of its buffer.
    MemoryManager::Free(data);
    return true;
}

void GR_Clear(uint32_t colour)
{
    // Without the flush, shapes queued before the clear would be drawn on top of it.
    GR_D3D_FlushBatch();
    GR_D3D_Clear(colour, 1.0f, 0, kClearColour | kClearDepth | kClearStencil);
}

void GR_ClearAlpha(uint32_t colour, float alpha)
{
    // The alpha is merged with OR, so the high byte of `colour` must be 0: 0x0000FF with alpha 0.5
    // gives 0x7F0000FF.
    GR_Clear(colour | (GR_AlphaByte(alpha) << 24));
}
