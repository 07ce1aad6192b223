// Readers of the two vector blocks (kind 1: items and timeline; kind 3:
// shapes per frame) and of ".qbs" files. The blocks come from the game file
// or from the save area that scripts write, so every count and length is
// bounded by the bytes left, every index by what it indexes; a block that
// breaks any rule yields no vector data at all.
#include <climits>
#include <cmath>
#include <cstring>
#include <string>

#include "Platform/MemoryManager.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteMasks.h"
#include "graphics/vector/VectorData.h"
#include "vm/RValueConvert.h"

namespace {

// Parses the two block layouts through a bounds-checked cursor and installs the result on a
// sprite. A failed read sets a flag that stays set and makes later reads return zero, so the
// parsers can read several fields and test once. Both loaders build everything in local owners and
// change the sprite only after the whole block and its mask sizes have passed; a refused block
// leaves the sprite's earlier data in place. The old tables are then freed and the new objects
// released into raw pointer arrays, which the sprite owns until the next load or Vector_Free. The
// lookup functions read those arrays by item or frame number.
struct BlockReader {
    const uint8_t* data;
    uint64_t size;
    // Never moves past `size`; the subtractions size - at rely on this, as they are unsigned and
    // would wrap.
    uint64_t at = 0;
    bool ok = true;

    uint64_t Left() const { return ok ? size - at : 0; }
    bool Fail()
    {
        ok = false;
        return false;
    }
    // After a failure it returns 0 and does not move, so a loop over a checked count still ends
    // normally.
    uint32_t U32()
    {
        if (!ok || size - at < 4) {
            Fail();
            return 0;
        }
        uint32_t v;
        // Copied rather than read through a cast pointer, because the position need not be aligned
        // for a 32-bit load.
        memcpy(&v, data + at, 4);
        at += 4;
        return v;
    }
    int32_t I32() { return int32_t(U32()); }
    float F32()
    {
        const uint32_t u = U32();
        float f;
        memcpy(&f, &u, 4);
        return f;
    }
    // `count` elements of `unit` bytes must still be in the block.
    bool Fits(uint64_t count, uint64_t unit)
    {
        if (!ok || unit == 0) return ok;
        // Dividing avoids the overflow that count * unit could cause. With 20 bytes left and a
        // unit of 8, a count of 2 passes and 3 fails.
        if (count > Left() / unit) return Fail();
        return true;
    }
    // `length` bytes (none when length <= 0); the pointer, or null.
    const uint8_t* Bytes(int32_t length)
    {
        // The result points into the block itself and lives only as long as the block's memory. A
        // zero or negative length gives null without failing the reader.
        if (length <= 0 || !Fits(uint64_t(length), 1)) return nullptr;
        const uint8_t* p = data + at;
        at += uint64_t(length);
        return p;
    }
    void Align()
    {
        // Counts from the start of the block, not from the memory address: position 5 skips 3
        // bytes, position 8 skips none.
        const uint64_t pad = (4 - (at & 3)) & 3;
        if (!ok) return;
        if (size - at < pad) {
            Fail();
            return;
        }
        at += pad;
    }
};

// Reads three rows of three floats and places the upper two in a 4 x 4 matrix, with the
// translation v[2], v[5] in elements 12 and 13. The last row is read only to move the cursor past
// it.
VectorMatrix AffineMatrix(BlockReader& r)
{
    float v[9];
    for (float& f : v) f = r.F32();
    VectorMatrix m {};
    m.m[0] = v[0];
    m.m[1] = v[3];
    m.m[4] = v[1];
    m.m[5] = v[4];
    m.m[10] = 1;
    m.m[12] = v[2];
    m.m[13] = v[5];
    m.m[15] = 1;
    return m;
}

// Tells the shared shape readers which optional words the enclosing block holds and what they may
// refer to.
struct ShapeContext {
    int32_t version;          // kind 1: the block's V; kind 3: 8 (every word present)
    bool kind3;
    // When false, gradient fills are read without making their ramp textures, as Vector_LoadFrames
    // does.
    bool makeRamps;
    int32_t pageCount;        // entries of CSprite::framePages
    const std::vector<std::unique_ptr<VectorItem>>* items; // read so far (kind 1)
};

// Any negative value is stored as -1, so later code has one value for "no page". An index at or
// above pageCount fails the block.
bool ReadPageIndex(BlockReader& r, const ShapeContext& c, int32_t* out)
{
    const int32_t v = r.I32();
    if (v >= c.pageCount) return r.Fail();
    *out = v < 0 ? -1 : v;
    return r.ok;
}

std::unique_ptr<VectorFill> ReadFill(BlockReader& r, const ShapeContext& c)
{
    const int32_t kind = r.I32();
    // An unknown kind does not fail the block: only its kind word is consumed, and the caller
    // keeps the null as a slot so that the fill indices after it still match.
    if (kind != kVectorFillSolid && kind != kVectorFillGradient && kind != kVectorFillBitmap) return nullptr;
    auto f = std::make_unique<VectorFill>();
    f->kind = kind;
    if (kind == kVectorFillSolid) {
        f->colour = r.U32();
    } else if (kind == kVectorFillGradient) {
        f->gradientKind = r.I32();
        // This word sits between the gradient kind and the matrix and is absent from kind 1 blocks
        // before version 8; reading it there would shift every later field.
        if (c.kind3 || c.version >= 8) ReadPageIndex(r, c, &f->pageIndex);
        f->matrix = AffineMatrix(r);
        const uint32_t n = r.U32();
        // Checked before the resize, so a false count cannot cause a large allocation.
        if (!r.Fits(n, 8)) return nullptr;
        f->stops.resize(n);
        for (VectorGradientStop& s : f->stops) {
            s.ratio = r.I32();
            s.colour = r.U32();
        }
        // Made only from a complete set of stops, since a failed read would have filled the rest
        // with zeros.
        if (r.ok && c.makeRamps) VectorFill_CreateGradientTexture(f.get());
    } else {
        f->bitmapKind = r.I32();
        f->bitmapId = r.I32();
        f->matrix = AffineMatrix(r);
        // Stays -1 when the context has no item list, when no earlier item has the id, or when the
        // first match is not a bitmap.
        f->itemIndex = -1;
        // The first earlier item with that id; only a bitmap item can be drawn.
        if (c.items != nullptr)
            for (size_t i = 0; i < c.items->size(); ++i)
                if ((*c.items)[i]->id == f->bitmapId) {
                    if ((*c.items)[i]->kind == kVectorItemBitmap) f->itemIndex = int32_t(i);
                    break;
                }
    }
    return f;
}

template <typename T>
bool ReadPoints(BlockReader& r, uint32_t n, std::vector<T>* out)
{
    if (!r.Fits(n, 8)) return false;
    out->resize(n);
    for (T& p : *out) {
        p.x = r.F32();
        p.y = r.F32();
    }
    return r.ok;
}

// Each index is a 32-bit word of which only the low 16 bits count: 0x00010002 is index 2. `limit`
// is exclusive, so 4 allows 0 to 3, and a limit of 0 refuses any triangle.
bool ReadTriangles(BlockReader& r, uint32_t n, uint64_t limit, std::vector<VectorTriangle>* out)
{
    if (!r.Fits(n, 12)) return false;
    out->resize(n);
    for (VectorTriangle& t : *out) {
        const uint32_t a = r.U32() & 0xFFFF, b = r.U32() & 0xFFFF, c = r.U32() & 0xFFFF;
        if (a >= limit || b >= limit || c >= limit) return r.Fail();
        t = {uint16_t(a), uint16_t(b), uint16_t(c)};
    }
    return r.ok;
}

// Masks and checks its indices as ReadTriangles does, with two words per edge instead of three.
bool ReadEdges(BlockReader& r, uint32_t n, uint64_t limit, std::vector<VectorEdge>* out)
{
    if (!r.Fits(n, 8)) return false;
    out->resize(n);
    for (VectorEdge& e : *out) {
        const uint32_t a = r.U32() & 0xFFFF, b = r.U32() & 0xFFFF;
        if (a >= limit || b >= limit) return r.Fail();
        e = {uint16_t(a), uint16_t(b)};
    }
    return r.ok;
}

// Reads the three indices, then all the counts, then the arrays in a fixed order. The group's
// fills and line colours must have been read already, because the indices are checked against
// them.
bool ReadSubshape(BlockReader& r, const ShapeContext& c, const VectorStyleGroup& g, VectorSubshape* s)
{
    s->reserved = r.I32();
    s->fillIndex = r.I32();
    s->lineIndex = r.I32();
    // Counts that an older version does not store stay 0, so their arrays come out empty.
    uint32_t n[10] = {};
    for (int i = 0; i < 6; ++i) n[i] = r.U32();
    if (c.kind3 || c.version >= 5) n[6] = r.U32(), n[7] = r.U32();
    if (c.kind3 || c.version >= 6) n[8] = r.U32(), n[9] = r.U32();
    if (!r.ok) return false;
    // A negative index is allowed and means that the subshape has no fill; the same holds for the
    // line index below.
    if (s->fillIndex >= 0 && uint64_t(s->fillIndex) >= g.fills.size()) return r.Fail();
    if (s->lineIndex >= 0 && uint64_t(s->lineIndex) >= g.lineColours.size()) return r.Fail();
    const uint32_t points = n[0], colours = n[1], linePoints = n[4];
    // Fill vertices read points, per-point colours and fringe offsets by the
    // same index, so indices must lie inside every array the drawing reads.
    uint64_t fillLimit = points;
    // No colours at all leaves the limit alone. With 10 points and 4 colours only indices 0 to 3
    // are accepted.
    if (colours != 0 && colours < fillLimit) fillLimit = colours;
    if (!ReadPoints(r, points, &s->points)) return false;
    if (!r.Fits(colours, 4)) return false;
    s->colours.resize(colours);
    for (uint32_t& v : s->colours) v = r.U32();
    if (!r.Fits(n[2], 8)) return false;
    s->pairs.resize(n[2]);
    // A braced list is evaluated from left to right, which keeps the two reads in block order;
    // ordinary function arguments would not promise that.
    for (VectorEdge& e : s->pairs) e = {uint16_t(r.U32()), uint16_t(r.U32())};
    if (!ReadTriangles(r, n[3], fillLimit, &s->triangles)) return false;
    if (!ReadPoints(r, linePoints, &s->linePoints)) return false;
    if (!ReadTriangles(r, n[5], linePoints, &s->lineTriangles)) return false;
    // The edges come before their offsets in the block, so the limit uses the offset count n[7],
    // not the array's size. With a fill limit of 10 and 6 offsets, edges may use 0 to 5.
    const uint64_t edgeLimit = fillLimit < n[7] ? fillLimit : n[7];
    if (!ReadEdges(r, n[6], edgeLimit, &s->aaEdges)) return false;
    if (!ReadPoints(r, n[7], &s->aaOffsets)) return false;
    // Line vertices have no colours of their own, so only the points and offsets limit these
    // edges.
    const uint64_t lineEdgeLimit = linePoints < n[9] ? linePoints : n[9];
    if (!ReadEdges(r, n[8], lineEdgeLimit, &s->lineAaEdges)) return false;
    return ReadPoints(r, n[9], &s->lineAaOffsets);
}

bool ReadGroups(BlockReader& r, const ShapeContext& c, VectorShape* shape)
{
    const uint32_t groups = r.U32();
    // Even an empty group takes three count words, hence 12 bytes.
    if (!r.Fits(groups, 12)) return false;
    shape->groups.resize(groups);
    for (VectorStyleGroup& g : shape->groups) {
        const uint32_t fills = r.U32(), lines = r.U32(), subshapes = r.U32();
        // Four bytes is the least a fill can take: its kind word alone.
        if (!r.Fits(fills, 4)) return false;
        g.fills.reserve(fills);
        for (uint32_t i = 0; i < fills && r.ok; ++i) g.fills.push_back(ReadFill(r, c));
        if (!r.Fits(lines, 4)) return false;
        g.lineColours.resize(lines);
        for (uint32_t& v : g.lineColours) v = r.U32();
        // The smallest possible subshape is three indices and six counts, 9 words or 36 bytes. The
        // two extra counts of version 5 make it 44, and two more from version 6 make it 52.
        if (!r.Fits(subshapes, c.kind3 || c.version >= 6 ? 52 : c.version >= 5 ? 44 : 36)) return false;
        g.subshapes.resize(subshapes);
        for (VectorSubshape& s : g.subshapes)
            if (!ReadSubshape(r, c, g, &s)) return false;
    }
    return r.ok;
}

std::unique_ptr<VectorShape> ReadShapeBody(BlockReader& r, const ShapeContext& c)
{
    auto shape = std::make_unique<VectorShape>();
    // The bounds are stored as left, right, top, bottom, and the reads must keep that order.
    shape->left = r.F32();
    shape->right = r.F32();
    shape->top = r.F32();
    shape->bottom = r.F32();
    if (!ReadGroups(r, c, shape.get())) return nullptr;
    shape->cacheMap = nullptr;
    // Has to come after the groups are filled, as it walks them.
    VectorShape_CountVertices(shape.get());
    return shape;
}

// Coded masks before they are decoded. `streams` and `sizes` run in parallel, and the stream
// pointers lead into the block, so they must be used before its memory is freed.
struct MaskList {
    int32_t width = 0, height = 0;
    std::vector<const uint8_t*> streams;
    std::vector<uint64_t> sizes;
};

// Each mask is a length word, its bytes and padding to four bytes. Width and height must be set
// beforehand; they are checked only if there are masks. Failure also stays in the reader, so
// callers can test r.ok instead of the result.
bool ReadMasks(BlockReader& r, int32_t count, MaskList* m)
{
    if (count < 0 || !r.Fits(uint64_t(count), 4)) return r.Fail();
    if (count > 0 && (m->width < 0 || m->height < 0)) return r.Fail();
    for (int32_t i = 0; i < count; ++i) {
        const int32_t length = r.I32();
        if (length < 0) return r.Fail();
        const uint8_t* p = r.Bytes(length);
        r.Align();
        if (!r.ok) return false;
        // A mask of length zero is kept as a null pointer with size 0, so mask numbers stay in
        // step.
        m->streams.push_back(p);
        m->sizes.push_back(uint64_t(length));
    }
    return r.ok;
}

// Each coded mask covers the sprite's box, which must lie inside the mask
// block's own width x height, and its bits must be made by its runs (at most
// 128 a byte, one short run allowed): a few bytes never ask for gigabytes.
bool MasksFit(const CSprite* sprite, const MaskList& m)
{
    if (m.streams.empty()) return true;
    const MaskBox box {sprite->bboxLeft, sprite->bboxTop, sprite->bboxRight, sprite->bboxBottom};
    const uint64_t bits = uint64_t(MaskBox_ByteSize(box)) * 8;
    if (bits == 0) return true;
    // Written as a negated "all true" test so that a NaN edge, for which every comparison is
    // false, is refused. The right edge must be below the width: 31 fits in 32, 32 does not.
    if (!(box.left >= 0 && box.top >= 0 && box.right < float(m.width) && box.bottom < float(m.height))) return false;
    // The extra 1 is the short run. 1024 bits need at least 7 bytes, as (7 + 1) * 128 = 1024,
    // while 6 bytes give only 896.
    for (uint64_t size : m.sizes)
        if (bits > (size + 1) * 128) return false;
    return true;
}

// Call this only after MasksFit has accepted the list, and while the block is still in memory.
void ApplyMasks(CSprite* sprite, const MaskList& m)
{
    sprite->width = m.width;
    sprite->height = m.height;
    sprite->DecodeMaskRuns(m.streams.data(), m.sizes.data(), true, int32_t(m.streams.size()));
}

// Truncation of block values that may be huge, infinite or not a number.
int32_t Truncate(double v)
{
    return Double_SaturateToInt32(v);
}

float Distance(float x, float y) { return std::sqrt(x * x + y * y); }

// Used as the radius of a circle around the origin that covers the box. For origin (0, 0) and a
// box from (0, 0) to (3, 4) it is 5.
float FarthestCorner(float ox, float oy, float left, float top, float right, float bottom)
{
    float d = Distance(left - ox, top - oy);
    d = std::max(d, Distance(right - ox, top - oy));
    d = std::max(d, Distance(left - ox, bottom - oy));
    return std::max(d, Distance(right - ox, bottom - oy));
}

// The sprite holds these tables as untyped pointers, so they are cast back to their real types
// before deletion for the destructors to run. Clearing pointers and counts makes a second call
// harmless.
void FreeItems(CSprite* sprite)
{
    auto** items = static_cast<VectorItem**>(sprite->vectorShapes);
    if (items != nullptr)
        for (int32_t i = 0; i < sprite->vectorShapeCount; ++i) delete items[i];
    delete[] items;
    sprite->vectorShapes = nullptr;
    sprite->vectorShapeCount = 0;
    delete static_cast<VectorTimeline*>(sprite->vectorHeader);
    sprite->vectorHeader = nullptr;
}

// Drops the shapes together with the frame-to-shape map, since the map's numbers mean nothing
// without them.
void FreeShapes(CSprite* sprite)
{
    auto** shapes = static_cast<VectorShape**>(sprite->vectorFrames);
    if (shapes != nullptr)
        for (int32_t i = 0; i < sprite->vectorFrameCount; ++i) delete shapes[i];
    delete[] shapes;
    sprite->vectorFrames = nullptr;
    sprite->vectorFrameCount = 0;
    delete[] sprite->vectorFrameExtra;
    sprite->vectorFrameExtra = nullptr;
}

} // namespace

VectorShape::~VectorShape()
{
    // Only a shape that has a cache needs the call.
    if (cacheMap != nullptr) VectorShape_FreeCache(this);
}

// Gives null for a missing sprite or table and for an index out of range. The item still belongs
// to the sprite, so the pointer ends with the next load.
VectorItem* Vector_Item(const CSprite* sprite, int32_t index)
{
    if (sprite == nullptr || sprite->vectorShapes == nullptr || index < 0 || index >= sprite->vectorShapeCount)
        return nullptr;
    return static_cast<VectorItem**>(sprite->vectorShapes)[index];
}

VectorTimeline* Vector_Timeline(const CSprite* sprite)
{
    return sprite != nullptr ? static_cast<VectorTimeline*>(sprite->vectorHeader) : nullptr;
}

// Goes from frame to shape through vectorFrameExtra, so several frames can share one shape: with
// the map 0, 0, 1, frames 0 and 1 both give shape 0.
VectorShape* Vector_FrameShape(const CSprite* sprite, int32_t frame)
{
    if (sprite == nullptr || sprite->vectorFrames == nullptr || sprite->vectorFrameExtra == nullptr || frame < 0 ||
        frame >= sprite->frameCount)
        return nullptr;
    const int32_t shape = sprite->vectorFrameExtra[frame];
    if (shape < 0 || shape >= sprite->vectorFrameCount) return nullptr;
    return static_cast<VectorShape**>(sprite->vectorFrames)[shape];
}

// Works out how many vertices drawing needs: three per triangle, and two extra triangles for each
// fringe edge. Two triangles with four edges give 6 fill vertices and 6 + 3 * 8 = 30 in total.
bool VectorShape_CountVertices(VectorShape* shape)
{
    int64_t tri = 0, edges = 0;
    shape->needsTexture = 0;
    for (const VectorStyleGroup& g : shape->groups)
        for (const VectorSubshape& s : g.subshapes) {
            if (s.fillIndex >= 0 && !s.triangles.empty() && size_t(s.fillIndex) < g.fills.size() &&
                g.fills[size_t(s.fillIndex)] != nullptr) {
                const VectorFill& f = *g.fills[size_t(s.fillIndex)];
                bool counts = true;
                if (f.kind == kVectorFillGradient) {
                    // A gradient with colours stored per point can be drawn from those, so it asks
                    // for no texture.
                    if (s.colours.empty()) shape->needsTexture = 1;
                } else if (f.kind == kVectorFillBitmap) {
                    shape->needsTexture = 1;
                } else if (f.kind != kVectorFillSolid) {
                    counts = false;
                }
                if (counts) {
                    tri += int64_t(s.triangles.size());
                    edges += 2 * int64_t(s.aaEdges.size());
                }
            }
            // Lines are counted apart from the fill, so a subshape without a usable fill still
            // adds its line triangles.
            if (s.lineIndex >= 0 && !s.lineTriangles.empty()) {
                tri += int64_t(s.lineTriangles.size());
                edges += 2 * int64_t(s.lineAaEdges.size());
            }
        }
    // Counts are bounded by the block (at most 2^32 bytes / 12 per triangle).
    shape->fillVertexCount = int32_t(std::min<int64_t>(3 * tri, INT32_MAX));
    shape->totalVertexCount = int32_t(std::min<int64_t>(3 * tri + 3 * edges, INT32_MAX));
    return true;
}

bool Vector_LoadShapes(CSprite* sprite, const uint8_t* data, uint64_t available, int32_t originX, int32_t originY)
{
    if (sprite == nullptr || data == nullptr) return false;
    BlockReader r {data, available};
    // The top bit of the first word says that a version word follows, and the other 31 bits are
    // the length of the JPEG tables. 0x80000010 means 16 bytes of tables and an explicit version;
    // a plain 16 means the same tables and version 4.
    const int32_t head = r.I32();
    int32_t version = 4;
    int32_t tablesLength = head;
    if (head < 0) {
        tablesLength = head & 0x7FFFFFFF;
        version = r.I32();
    }
    const uint8_t* tables = r.Bytes(tablesLength);
    r.Align();
    const int32_t count = r.I32();
    // Every item has at least a kind and an id, 8 bytes.
    if (count < 0 || !r.Fits(uint64_t(count), 8)) return false;

    std::vector<std::unique_ptr<VectorItem>> items;
    items.reserve(size_t(count));
    // Passes the list by address, so a bitmap fill can find the items finished before the one
    // being read.
    ShapeContext c {version, false, true, sprite->framePageCount, &items};
    for (int32_t i = 0; i < count && r.ok; ++i) {
        auto item = std::make_unique<VectorItem>();
        item->kind = r.I32();
        item->id = r.I32();
        if (item->kind == kVectorItemShape) {
            // Null only when the reader has failed, which ends the loop and is caught by the r.ok
            // test before the sprite is changed.
            item->shape = ReadShapeBody(r, c);
        } else if (item->kind == kVectorItemBitmap) {
            item->bitmap = std::make_unique<VectorBitmap>();
            const int32_t format = r.I32(), w = r.I32(), h = r.I32();
            // From version 8 a bitmap is just an index into the sprite's frame pages; earlier
            // versions carry the encoded data in the block.
            if (version >= 8) {
                ReadPageIndex(r, c, &item->bitmap->pageIndex);
            } else {
                const int32_t l1 = r.I32(), l2 = r.I32(), l3 = r.I32();
                const uint8_t* d1 = r.Bytes(l1);
                const uint8_t* d2 = r.Bytes(l2);
                const uint8_t* d3 = r.Bytes(l3);
                r.Align();
                // Data that does not decode leaves the bitmap without a texture but does not fail
                // the block.
                if (r.ok)
                    VectorFill_CreateBitmapTexture(item->bitmap.get(), format, w, h, l1, l2, d1, d2, d3, l3, tables,
                                                   tablesLength);
            }
        } else {
            // An unknown kind keeps its place in the table, because display entries refer to items
            // by position.
            item->kind = kVectorItemEmpty;
            item->id = 0;
        }
        items.push_back(std::move(item));
    }

    auto timeline = std::make_unique<VectorTimeline>();
    timeline->reserved = r.I32();
    const int32_t frames = r.I32();
    // Timeline, frame and entry bounds are scaled by 1/20, so a stored 200 becomes 10. Shape
    // coordinates and matrices keep their stored scale.
    timeline->left = r.F32() * 0.05f;
    timeline->right = r.F32() * 0.05f;
    timeline->top = r.F32() * 0.05f;
    timeline->bottom = r.F32() * 0.05f;
    // The mask count and size come before the frames, but the mask data itself follows them.
    const int32_t maskCount = r.I32();
    MaskList masks;
    masks.width = r.I32();
    masks.height = r.I32();
    // A frame without entries takes 20 bytes: its entry count and four bounds.
    if (frames < 0 || !r.Fits(uint64_t(frames), 20)) return false;
    timeline->frameCount = frames;
    timeline->frames.resize(size_t(frames));
    for (VectorFrame& f : timeline->frames) {
        const int32_t entries = r.I32();
        f.left = r.F32() * 0.05f;
        f.right = r.F32() * 0.05f;
        f.top = r.F32() * 0.05f;
        f.bottom = r.F32() * 0.05f;
        // An entry is 25 words: 4 integers, 8 colour values, 4 bounds and 9 matrix floats, which
        // makes 100 bytes.
        if (entries < 0 || !r.Fits(uint64_t(entries), 100)) return false;
        f.entries.resize(size_t(entries));
        for (VectorDisplayEntry& e : f.entries) {
            e.drawn = r.I32();
            e.itemIndex = r.I32();
            e.depth = r.I32();
            e.clipDepth = r.I32();
            // Stored blue, green, red, alpha.
            for (int k : {2, 1, 0, 3}) e.multiply[k] = r.I32();
            for (int k : {2, 1, 0, 3}) e.add[k] = r.I32();
            e.left = r.F32() * 0.05f;
            e.right = r.F32() * 0.05f;
            e.top = r.F32() * 0.05f;
            e.bottom = r.F32() * 0.05f;
            e.matrix = AffineMatrix(r);
            // A bad index does not leave the loop; the remaining reads give zeros and the test
            // after the masks refuses the block.
            if (e.itemIndex < 0 || e.itemIndex >= count) r.Fail();
        }
    }
    ReadMasks(r, maskCount, &masks);
    // The last point at which the load can be refused; the sprite is changed only below it.
    if (!r.ok || !MasksFit(sprite, masks)) return false;

    // Must run before the new table is stored, or the old items would be lost without being
    // deleted.
    FreeItems(sprite);
    auto** table = new VectorItem*[size_t(count)];
    for (int32_t i = 0; i < count; ++i) table[i] = items[size_t(i)].release();
    sprite->vectorShapes = table;
    sprite->vectorShapeCount = count;
    VectorTimeline* t = timeline.release();
    sprite->vectorHeader = t;

    // A sprite from the game file keeps its own box, origin and collision settings; any other
    // takes its box from the timeline and its origin from the arguments.
    if (!sprite->fromGameData) {
        sprite->bboxMode = 0;
        sprite->preload = 1;
        sprite->bboxLeft = t->left;
        sprite->bboxRight = t->right;
        sprite->bboxTop = t->top;
        sprite->bboxBottom = t->bottom;
        sprite->originX = originX;
        sprite->originY = originY;
    }
    if (maskCount > 0) {
        if (!sprite->fromGameData) sprite->collisionKind = kCollisionPrecise;
        ApplyMasks(sprite, masks);
    } else {
        // Without masks the size is the right and bottom edge with the fraction cut off, not the
        // distance between edges: a right edge of 31.75 gives width 31.
        sprite->width = Truncate(t->right);
        sprite->height = Truncate(t->bottom);
        if (!sprite->fromGameData) sprite->collisionKind = kCollisionRect;
    }
    sprite->frameCount = t->frameCount;
    sprite->transparent = 1;
    // Read from the sprite, not from the arguments, so the radius fits whichever box and origin
    // are in force after the branch above.
    const float ox = float(sprite->originX), oy = float(sprite->originY);
    sprite->boundingRadius =
        Truncate(FarthestCorner(ox, oy, sprite->bboxLeft, sprite->bboxTop, sprite->bboxRight, sprite->bboxBottom));
    return true;
}

// Loads one shape per entry of a shape table plus a map from frames to shapes. The two unnamed
// origin arguments are not used; the sprite's own origin serves for the radius.
bool Vector_LoadFrames(CSprite* sprite, const uint8_t* data, uint64_t available, int32_t, int32_t, int32_t version)
{
    if (sprite == nullptr || data == nullptr) return false;
    BlockReader r {data, available};
    std::vector<int32_t> frameShapes;
    int32_t shapeCount = 1;
    if (version >= 4) {
        const int32_t frames = r.I32();
        if (frames < 0 || !r.Fits(uint64_t(frames), 4)) return false;
        frameShapes.resize(size_t(frames));
        for (int32_t& s : frameShapes) s = r.I32();
        shapeCount = r.I32();
        // A shape takes at least 24 bytes: the leading word, four bounds and the group count.
        if (shapeCount < 0 || !r.Fits(uint64_t(shapeCount), 24)) return false;
    } else {
        // Before version 4 there is no map: the block holds one shape, shown by a single frame.
        frameShapes.push_back(0);
    }
    // Checked before any shape is read. A block with no shapes can pass only if it has no frames
    // either.
    for (int32_t s : frameShapes)
        if (s < 0 || s >= shapeCount) return false;

    // Fixed at version 8 whatever `version` says, because these shapes hold all the optional
    // words. There is no item list, so bitmap fills get itemIndex -1.
    ShapeContext c {8, true, false, sprite->framePageCount, nullptr};
    std::vector<std::unique_ptr<VectorShape>> shapes;
    for (int32_t i = 0; i < shapeCount && r.ok; ++i) {
        // Skips the word in front of each shape, which nothing here uses.
        r.I32();
        std::unique_ptr<VectorShape> shape = ReadShapeBody(r, c);
        if (shape == nullptr) return false;
        shapes.push_back(std::move(shape));
    }
    const int32_t maskCount = r.I32();
    MaskList masks;
    masks.width = r.I32();
    masks.height = r.I32();
    ReadMasks(r, maskCount, &masks);
    if (!r.ok || !MasksFit(sprite, masks)) return false;

    FreeShapes(sprite);
    auto** list = new VectorShape*[size_t(shapeCount)];
    for (int32_t i = 0; i < shapeCount; ++i) list[i] = shapes[size_t(i)].release();
    sprite->vectorFrames = list;
    sprite->vectorFrameCount = shapeCount;
    sprite->vectorFrameExtra = new int32_t[frameShapes.size()];
    for (size_t i = 0; i < frameShapes.size(); ++i) sprite->vectorFrameExtra[i] = frameShapes[i];
    // Set to the length of the map, the bound Vector_FrameShape relies on when it indexes
    // vectorFrameExtra.
    sprite->frameCount = int32_t(frameShapes.size());

    if (maskCount > 0) {
        ApplyMasks(sprite, masks);
    } else if (shapeCount > 0) {
        // Takes the widest and the tallest shape separately: 10 x 30 and 14 x 20 give 14 x 30. The
        // test for shapeCount > 0 keeps the INT32_MIN start values from becoming the size.
        int32_t w = INT32_MIN, h = INT32_MIN;
        for (int32_t i = 0; i < shapeCount; ++i) {
            w = std::max(w, Truncate(double(list[i]->right) - double(list[i]->left)));
            h = std::max(h, Truncate(double(list[i]->bottom) - double(list[i]->top)));
        }
        sprite->width = w;
        sprite->height = h;
    }
    sprite->transparent = 1;
    float radius = 0;
    const float ox = float(sprite->originX), oy = float(sprite->originY);
    for (int32_t i = 0; i < shapeCount; ++i)
        radius = std::max(radius, FarthestCorner(ox, oy, list[i]->left, list[i]->top, list[i]->right, list[i]->bottom));
    // Rounded up so that the circle still covers the farthest corner: 5.2 becomes 6.
    sprite->boundingRadius = Truncate(std::ceil(radius));
    return true;
}

// Looks in the save area first and in the bundle only if the file is not there, so a saved file
// hides a bundled one of the same name.
bool Vector_LoadFile(CSprite* sprite, const char* fileName, int32_t originX, int32_t originY)
{
    if (sprite == nullptr || fileName == nullptr) return false;
    std::string path;
    bool found = File_ResolveSavePath(fileName, "sprite_add", &path) && File_Exists(path.c_str());
    if (!found) found = File_ResolveBundlePath(fileName, &path) && File_Exists(path.c_str());
    if (!found) return false;
    uint32_t size = 0;
    uint8_t* data = File_ReadAll(path.c_str(), &size);
    if (data == nullptr) return false;
    const bool ok = Vector_LoadShapes(sprite, data, size, originX, originY);
    // The kind changes only after a successful load, so a failed one leaves the sprite as it was.
    if (ok) sprite->kind = kSpriteVector;
    // The file buffer goes away here, so nothing kept on the sprite may point into it; the masks
    // have been handed to the decoder by then.
    MemoryManager::Free(data);
    return ok;
}

// Frees the data of both block kinds. Calling it again does nothing, as both helpers leave null
// pointers and zero counts.
void Vector_Free(CSprite* sprite)
{
    if (sprite == nullptr) return;
    FreeItems(sprite);
    FreeShapes(sprite);
}

bool CSprite::LoadVectorShapes(const uint8_t* block, uint64_t size, int32_t x, int32_t y)
{
    return Vector_LoadShapes(this, block, size, x, y);
}

bool CSprite::LoadVectorFrames(const uint8_t* block, uint64_t size, int32_t x, int32_t y, int32_t version)
{
    return Vector_LoadFrames(this, block, size, x, y, version);
}

bool CSprite::LoadVectorFile(const char* fileName, int32_t x, int32_t y)
{
    return Vector_LoadFile(this, fileName, x, y);
}
