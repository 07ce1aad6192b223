/*
 * Computes colour, matrix and tiling values for vector sprites, and expands indexed triangles and
 * edge fringes into plain vertex lists. For each part, Prepare transforms points and colours into
 * static scratch tables, and the part functions then look those tables up by index to write
 * vertices. The coloured and textured draws write into space reserved from the batcher, while the
 * build function writes shape-space vertices into the caller's buffer. Every Prepare call
 * overwrites the same tables, so one part has to be written out completely before the next is
 * prepared, and two threads cannot do this at once.
 */
#include "graphics/vector/VectorRender.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "Platform/OutputChannel.h"
#include "graphics/device/RenderStateManager.h"
#include "graphics/device/VertexBatcher.h"

void VectorColour_Factors(uint32_t colour, const int32_t multiply[4], uint32_t m[4])
{
    // Adding 1 to the byte lets 255 act as exactly one: (255 + 1) * 256 >> 8 = 256, the neutral
    // factor. A byte of 127 with multiply 256 gives 128, or half.
    for (int c = 0; c < 4; ++c) m[c] = (((colour >> (8 * c)) & 0xFFu) + 1u) * uint32_t(multiply[c]) >> 8;
}

namespace {

// Takes 64 bits so that a large or negative add cannot overflow before the clamp.
uint32_t Clamp255(int64_t v) { return uint32_t(std::min<int64_t>(255, std::max<int64_t>(0, v))); }

} // namespace

uint32_t VectorColour_Transform(uint32_t stored, const uint32_t m[4], const int32_t add[4])
{
    uint32_t out = 0;
    for (int c = 0; c < 4; ++c) {
        const uint32_t s = (stored >> (8 * c)) & 0xFFu;
        // Scales first, then adds, then clamps, so one channel never carries into the next. With s
        // = 200, m = 128 and add = 10 the result is 100 + 10 = 110.
        out |= Clamp255(int64_t(add[c]) + int64_t(uint32_t(s * m[c]) / 256u)) << (8 * c);
    }
    return out;
}

uint32_t VectorColour_TextureTint(const uint32_t m[4], const int32_t add[4])
{
    uint32_t out = 0;
    // There is no stored colour to scale here, so the factor itself becomes the tint. The neutral
    // factor 256 clamps to 255, which leaves full white.
    for (int c = 0; c < 4; ++c) out |= Clamp255(int64_t(add[c]) + int64_t(m[c])) << (8 * c);
    return out;
}

VectorMatrix VectorMatrix_Identity()
{
    VectorMatrix r{};
    r.m[0] = r.m[5] = r.m[10] = r.m[15] = 1.0f;
    return r;
}

// With row vectors the product applies a first and b second, so chains read left to right in the
// order the steps happen.
VectorMatrix VectorMatrix_Multiply(const VectorMatrix& a, const VectorMatrix& b)
{
    VectorMatrix r{};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            float s = 0.0f;
            for (int k = 0; k < 4; ++k) s += a.m[i * 4 + k] * b.m[k * 4 + j];
            r.m[i * 4 + j] = s;
        }
    return r;
}

namespace {

VectorMatrix Translate(float x, float y)
{
    VectorMatrix r = VectorMatrix_Identity();
    r.m[12] = x;
    r.m[13] = y;
    return r;
}

VectorMatrix Scale(float x, float y)
{
    VectorMatrix r = VectorMatrix_Identity();
    r.m[0] = x;
    r.m[5] = y;
    return r;
}

} // namespace

// Moves the origin to zero, scales, rotates, then places the result at x, y; changing that order
// would make the sprite turn or scale about the wrong point.
VectorMatrix VectorSprite_Matrix(bool twentieths, float originX, float originY, float x, float y, float xscale,
                                 float yscale, float angle)
{
    const float unit = twentieths ? 0.05f : 1.0f;
    // Degrees to radians. With the signs below, 90 degrees takes (1, 0) to (0, -1).
    const float t = angle * 0.017453292f;
    VectorMatrix rot = VectorMatrix_Identity();
    rot.m[0] = std::cos(t);
    rot.m[1] = -std::sin(t);
    rot.m[4] = std::sin(t);
    rot.m[5] = std::cos(t);
    // The origin arrives in pixels and is divided by unit to match the shape's coordinates. In
    // twentieths, an origin of 10 becomes 200; a point at 300 with xscale 2 then lands at (300 -
    // 200) * 0.1 = 10 before rotation.
    VectorMatrix r = Translate(-originX / unit, -originY / unit);
    r = VectorMatrix_Multiply(r, Scale(xscale * unit, yscale * unit));
    r = VectorMatrix_Multiply(r, rot);
    return VectorMatrix_Multiply(r, Translate(x, y));
}

VectorMatrix VectorSprite_GradientUnit()
{
    // The translation is set directly after the scale, so it is not scaled itself: -8192 becomes
    // -0.25 + 0.5 = 0.25.
    VectorMatrix r = Scale(1.0f / 32768.0f, 1.0f / 32768.0f);
    r.m[12] = 0.5f;
    r.m[13] = 0.5f;
    return r;
}

uint32_t VectorSprite_DrawColour(uint32_t colour, float alpha)
{
    // Clamped as a float first: NaN and out-of-range alphas never reach the
    // integer conversion (NaN draws clear).
    const float scaled = alpha * 255.0f;
    // The fraction is dropped, so alpha 0.5 gives 127.5 and then 127. The result replaces the top
    // byte of colour; it is not multiplied with the alpha already there.
    const int32_t a = scaled >= 255.0f ? 255 : (scaled > 0.0f ? int32_t(scaled) : 0);
    return (colour & 0xFFFFFFu) | (uint32_t(a) << 24);
}

// Projects the shape's origin and its two unit axis points, measures how long each unit step is on
// screen, and divides level by the longer one. Using the longer axis keeps the fringe from
// exceeding level pixels along either axis when the scale is uneven.
float VectorSprite_FringeWidth(const VectorMatrix& n, float z, float viewW, float viewH, float level)
{
    float px[3], py[3];
    const float in[3][2] = {{0, 0}, {1, 0}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
        const float x = in[i][0], y = in[i][1];
        float o[4];
        for (int c = 0; c < 4; ++c) o[c] = x * n.m[c] + y * n.m[4 + c] + z * n.m[8 + c] + n.m[12 + c];
        // A zero w is replaced by 1 to avoid dividing by zero.
        const float w = o[3] != 0.0f ? o[3] : 1.0f;
        px[i] = o[0] / w * viewW;
        py[i] = o[1] / w * viewH;
    }
    auto len = [&](int i) {
        const float dx = px[i] - px[0], dy = py[i] - py[0];
        const float sq = dx * dx + dy * dy;
        return sq > 0.0f ? std::sqrt(sq) : 0.0f;
    };
    // Clip space runs from -1 to 1, two units across the viewport, hence the half. If one shape
    // unit covers 4 pixels, s is 4 and a level of 1 gives a width of 0.25. A collapsed matrix
    // gives s = 0 and falls back to level.
    const float s = 0.5f * std::max(len(1), len(2));
    return s > 0.0f ? level / s : level;
}

bool VectorSprite_TileLayout(float width, float height, float originX, float originY, float x, float y,
                             float xscale, float yscale, bool tileH, bool tileV, float left, float top,
                             float regionW, float regionH, VectorTileLayout* out)
{
    if (xscale == 0.0f || yscale == 0.0f) return false;
    // Infinities and NaN have to be stopped here, before the wrapping and the integer conversions
    // below.
    for (float v : {width, height, originX, originY, x, y, xscale, yscale, left, top, regionW, regionH})
        if (!std::isfinite(v)) return false;
    const float tw = std::fabs(xscale) * width, th = std::fabs(yscale) * height;
    float ox = originX * xscale, oy = originY * yscale;
    // ox is the distance from the tile's left edge to its origin. Mirroring swaps the edges, so
    // the tile size is added back: width 100, origin 30 and xscale -1 give -30 + 100 = 70.
    if (xscale < 0.0f) ox += tw;
    if (yscale < 0.0f) oy += th;
    const float l = tileH ? left : 0.0f, t = tileV ? top : 0.0f;
    float sx = x - l - ox, sy = y - t - oy;
    // The inner fmod keeps the sign of sx, so adding tw and wrapping again brings negative values
    // into 0..tw: -10 with a tile of 64 becomes 54.
    if (tw > 0.0f && !(sx >= 0.0f && sx < tw)) sx = std::fmod(std::fmod(sx, tw) + tw, tw);
    if (th > 0.0f && !(sy >= 0.0f && sy < th)) sy = std::fmod(std::fmod(sy, th) + th, th);
    // Steps back one tile so the first one starts at or before the region's edge. An sx of 200
    // with a tile of 64 wraps to 8 and then becomes -56.
    if (sx > 0.0f) sx -= tw;
    if (sy > 0.0f) sy -= th;
    // Adding ox back turns the tile's left edge into the position of its origin. These fields are
    // written before the tile limit is checked, so the layout must not be used when the result is
    // false.
    out->startX = sx + ox + l;
    out->startY = sy + oy + t;
    out->stepX = tw;
    out->stepY = th;
    // A zero-sized tile repeats nowhere: one cell.
    // Counts worked out in double and capped, as the bitmap drawer caps its
    // quads: a tiny scale must not make billions of tiles.
    const double columns = tileH && tw > 0.0f ? std::ceil(double(regionW) / double(tw)) + 1.0 : 1.0;
    const double rows = tileV && th > 0.0f ? std::ceil(double(regionH) / double(th)) + 1.0 : 1.0;
    // Compared as doubles before conversion, since a huge count would not fit int32_t. The negated
    // form also rejects NaN.
    if (!(columns * rows <= double(kVectorMaxTiles))) return false;
    out->columns = std::max(int32_t(columns), 1);
    out->rows = std::max(int32_t(rows), 1);
    return true;
}

namespace {

// Scratch tables shared by every part draw on the main thread.
float s_points[kVectorMaxPoints * 2];
// Outer fringe positions, under the same index as the point they were pushed out from.
float s_fringe[kVectorMaxPoints * 2];
uint32_t s_full[kVectorMaxPoints];
// The colours of s_full with alpha 0, so the fringe fades out without changing hue.
uint32_t s_clear[kVectorMaxPoints];

// What Prepare leaves besides the tables: the point count after clamping, and whether fringe
// entries were written.
struct Prepared {
    int32_t points = 0;
    bool fringe = false;
};

// Transforms points and fringe points with `mat` into the scratch tables and
// fills the colour tables; false when the part is refused.
bool Prepare(const VectorPartView& part, const VectorDrawParams& p, const VectorMatrix& mat, Prepared* out)
{
    int32_t n = std::max(part.pointCount, 0);
    if (n > kVectorMaxPoints) {
        // An incomplete fill is refused whole, whereas a stroke keeps its first kVectorMaxPoints
        // points. That limit equals the range of a 16-bit index, so no index can reach past the
        // tables.
        if (!part.stroke) {
            QV_LOG("SWF/Vector subshape has too many verts!!\n");
            return false;
        }
        n = kVectorMaxPoints;
    }
    const float* m = mat.m;
    for (int32_t i = 0; i < n; ++i) {
        const float x = part.points[2 * i], y = part.points[2 * i + 1];
        // Only the 2D affine part of the matrix is used; depth comes later from GR_DrawDepth.
        s_points[2 * i] = x * m[0] + y * m[4] + m[12];
        s_points[2 * i + 1] = x * m[1] + y * m[5] + m[13];
    }
    out->points = n;
    out->fringe = p.fringe && part.offsets && part.offsetCount > 0;
    if (out->fringe) {
        int32_t k = part.offsetCount;
        if (k > kVectorMaxPoints) {
            if (!part.stroke) {
                QV_LOG("SWF/Vector subshape has too many aa verts!!\n");
                return false;
            }
            k = kVectorMaxPoints;
        }
        // Each fringe point starts from its transformed point, so offsets without a matching point
        // are ignored.
        k = std::min(k, n);
        for (int32_t i = 0; i < k; ++i) {
            const float ox = part.offsets[2 * i], oy = part.offsets[2 * i + 1];
            // The offset is a direction, so it takes scale and rotation but no translation. Width
            // is in shape units: offset (1, 0) at width 0.5 under a scale of 2 moves the point by
            // 1.
            s_fringe[2 * i] = s_points[2 * i] + p.width * (ox * m[0] + oy * m[4]);
            s_fringe[2 * i + 1] = s_points[2 * i + 1] + p.width * (ox * m[1] + oy * m[5]);
        }
    }
    if (part.colours) {
        for (int32_t i = 0; i < n; ++i) s_full[i] = VectorColour_Transform(part.colours[i], p.m, p.add);
    } else {
        // A uniform part fills entry 0 only, which is the entry Writer::Colour reads when perPoint
        // is false.
        s_full[0] = VectorColour_Transform(part.colour, p.m, p.add);
    }
    if (out->fringe) {
        const int32_t k = part.colours ? n : 1;
        for (int32_t i = 0; i < k; ++i) s_clear[i] = s_full[i] & 0x00FFFFFFu;
    }
    return true;
}

// Writes vertices one after another at `at`, which must have room for Stride(p) bytes per vertex.
// perPoint has to agree with whether the prepared part had a colour table, or colours are read
// from entries Prepare did not fill. It holds p by reference, so p must outlive it.
struct Writer {
    const VectorDrawParams& p;
    bool perPoint;
    float z;
    uint8_t* at = nullptr;

    uint32_t Colour(const uint32_t* table, uint32_t i) const { return table[perPoint ? (i & 0xFFFFu) : 0u]; }
    void Put(const float* table, uint32_t i, uint32_t colour)
    {
        const uint32_t k = i & 0xFFFFu;
        const float x = table[2 * k], y = table[2 * k + 1];
        // The textured layout is u, v, colour, position in 24 bytes; the plain one is position,
        // colour in 16. Every vertex of a solid part shares one u, v, so it samples a single spot
        // of the texture. memcpy avoids relying on the buffer's alignment.
        if (p.textured) {
            const float v[2] = {p.u, p.v};
            std::memcpy(at, v, 8);
            std::memcpy(at + 8, &colour, 4);
            const float pos[3] = {x, y, z};
            std::memcpy(at + 12, pos, 12);
            at += 24;
        } else {
            const float pos[3] = {x, y, z};
            std::memcpy(at, pos, 12);
            std::memcpy(at + 12, &colour, 4);
            at += 16;
        }
    }
    // Builds the quad between an edge and its pushed-out copy as two triangles, (inner0, inner1,
    // outer0) and (outer0, inner1, outer1), opaque side to clear side.
    void Edge(uint32_t i0, uint32_t i1)
    {
        Put(s_points, i0, Colour(s_full, i0));
        Put(s_points, i1, Colour(s_full, i1));
        Put(s_fringe, i0, Colour(s_clear, i0));
        Put(s_fringe, i0, Colour(s_clear, i0));
        Put(s_points, i1, Colour(s_full, i1));
        Put(s_fringe, i1, Colour(s_clear, i1));
    }
};

// This value is also passed to the batcher as the vertex format, so it must match the bytes Put
// writes.
int32_t Stride(const VectorDrawParams& p) { return p.textured ? 24 : 16; }

} // namespace

int32_t VectorRender_ColouredPart(const VectorPartView& part, const VectorDrawParams& p)
{
    // Without triangles the fringe is skipped too, even if the part has edges.
    if (part.triangleCount <= 0) return 0;
    Prepared prep;
    if (!Prepare(part, p, p.matrix, &prep)) return -1;
    Texture* tex = p.textured ? p.solidTexture : nullptr;
    const uint32_t format = uint32_t(Stride(p));
    Writer w{p, part.colours != nullptr, GR_DrawDepth};
    // The fringe goes into the batch before the fill.
    if (p.fringe && part.edgeCount > 0 && part.edges) {
        for (int32_t done = 0; done < part.edgeCount;) {
            // Each reservation is limited to one chunk: 6000 edges go out as 2730, 2730 and 540.
            const int32_t n = std::min(kVectorFringeEdgesPerChunk, part.edgeCount - done);
            w.at = GR_D3D_ReserveVertices(4, tex, format, uint32_t(n) * 6u);
            // A failed reservation also returns -1, and chunks written before it are not taken
            // back.
            if (!w.at) return -1;
            for (int32_t e = done; e < done + n; ++e) w.Edge(part.edges[2 * e], part.edges[2 * e + 1]);
            done += n;
        }
    }
    for (int32_t done = 0; done < part.triangleCount;) {
        const int32_t n = std::min(kVectorTrianglesPerChunk, part.triangleCount - done);
        w.at = GR_D3D_ReserveVertices(4, tex, format, uint32_t(n) * 3u);
        if (!w.at) return -1;
        // Three times the triangle count can exceed 32 bits, so the index is 64-bit.
        for (int64_t i = int64_t(done) * 3; i < int64_t(done + n) * 3; ++i) {
            const uint32_t k = part.triangles[i];
            w.Put(s_points, k, w.Colour(s_full, k));
        }
        done += n;
    }
    return part.triangleCount;
}

// Has to apply the same conditions as the build function's loops, because its result sizes the
// buffer: 100 triangles and 40 edges need 300 + 240 = 540 vertices.
int64_t VectorRender_PartVertexCount(const VectorPartView& part, bool fringe)
{
    if (part.triangleCount <= 0) return 0;
    int64_t n = int64_t(part.triangleCount) * 3;
    if (fringe && part.edges && part.edgeCount > 0) n += int64_t(part.edgeCount) * 6;
    return n;
}

int64_t VectorRender_BuildColouredPart(const VectorPartView& part, const VectorDrawParams& p, uint8_t* out,
                                       int64_t capacity)
{
    const int64_t count = VectorRender_PartVertexCount(part, p.fringe);
    if (count == 0) return 0;
    // Capacity counts vertices, not bytes. The check comes before any writing, so a refused part
    // leaves out untouched.
    if (count > capacity) return -1;
    Prepared prep;
    // Shape coordinates: the identity matrix. Points are limited like the
    // direct path so the scratch tables are never overrun.
    if (!Prepare(part, p, VectorMatrix_Identity(), &prep)) return -1;
    Writer w{p, part.colours != nullptr, GR_DrawDepth, out};
    if (p.fringe && part.edges && part.edgeCount > 0)
        for (int32_t e = 0; e < part.edgeCount; ++e) w.Edge(part.edges[2 * e], part.edges[2 * e + 1]);
    for (int64_t i = 0; i < int64_t(part.triangleCount) * 3; ++i) {
        const uint32_t k = part.triangles[i];
        w.Put(s_points, k, w.Colour(s_full, k));
    }
    return count;
}

int32_t VectorRender_TexturedPart(const VectorPartView& part, const VectorDrawParams& p, Texture* texture,
                                  const VectorMatrix& tm)
{
    if (part.triangleCount <= 0) return 0;
    VectorPartView flat = part;
    // Per-point colours are dropped because every vertex takes the tint; this also spares Prepare
    // a colour pass over all points.
    flat.colours = nullptr;
    Prepared prep;
    if (!Prepare(flat, p, p.matrix, &prep)) return -1;
    const uint32_t full = VectorColour_TextureTint(p.m, p.add), clear = full & 0x00FFFFFFu;
    const float* t = tm.m;
    const float z = GR_DrawDepth;
    // Texture coordinates come from the untransformed shape position, so the fill stays fixed to
    // the shape however the sprite is moved or turned. `at` is a reference, so each call advances
    // the caller's write position.
    auto put = [&](uint8_t*& at, const float* table, float sx, float sy, uint32_t i, uint32_t colour) {
        const uint32_t k = i & 0xFFFFu;
        const float v[2] = {sx * t[0] + sy * t[4] + t[12], sx * t[1] + sy * t[5] + t[13]};
        const float pos[3] = {table[2 * k], table[2 * k + 1], z};
        std::memcpy(at, v, 8);
        std::memcpy(at + 8, &colour, 4);
        std::memcpy(at + 12, pos, 12);
        at += 24;
    };
    auto inner = [&](uint8_t*& at, uint32_t i) {
        const uint32_t k = i & 0xFFFFu;
        // part.points may be shorter than the index range, unlike the scratch tables, so an index
        // beyond the prepared points takes shape position 0, 0 instead of reading past the array.
        const bool in = int32_t(k) < prep.points;
        put(at, s_points, in ? part.points[2 * k] : 0.0f, in ? part.points[2 * k + 1] : 0.0f, k, full);
    };
    auto outer = [&](uint8_t*& at, uint32_t i) {
        const uint32_t k = i & 0xFFFFu;
        float sx = 0.0f, sy = 0.0f;
        if (int32_t(k) < prep.points) {
            sx = part.points[2 * k];
            sy = part.points[2 * k + 1];
            // The sample position moves out by the same offset as the vertex, so the gradient or
            // bitmap continues into the fringe instead of smearing. Points without an offset keep
            // their own position.
            if (int32_t(k) < part.offsetCount) {
                sx += p.width * part.offsets[2 * k];
                sy += p.width * part.offsets[2 * k + 1];
            }
        }
        put(at, s_fringe, sx, sy, k, clear);
    };
    if (p.fringe && part.edges && part.edgeCount > 0) {
        for (int32_t done = 0; done < part.edgeCount;) {
            const int32_t n = std::min(kVectorFringeEdgesPerChunk, part.edgeCount - done);
            uint8_t* at = GR_D3D_ReserveVertices(4, texture, 24, uint32_t(n) * 6u);
            if (!at) return -1;
            for (int32_t e = done; e < done + n; ++e) {
                const uint32_t i0 = part.edges[2 * e], i1 = part.edges[2 * e + 1];
                // Same corner order as Writer::Edge.
                inner(at, i0);
                inner(at, i1);
                outer(at, i0);
                outer(at, i0);
                inner(at, i1);
                outer(at, i1);
            }
            done += n;
        }
    }
    for (int32_t done = 0; done < part.triangleCount;) {
        const int32_t n = std::min(kVectorTrianglesPerChunk, part.triangleCount - done);
        uint8_t* at = GR_D3D_ReserveVertices(4, texture, 24, uint32_t(n) * 3u);
        if (!at) return -1;
        for (int64_t i = int64_t(done) * 3; i < int64_t(done + n) * 3; ++i) inner(at, part.triangles[i]);
        done += n;
    }
    return part.triangleCount;
}
