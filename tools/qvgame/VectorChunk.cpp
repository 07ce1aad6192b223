#include "VectorChunk.h"

#include <cstring>

namespace {

void Put(std::vector<uint8_t>& b, uint32_t v)
{
    const size_t at = b.size();
    b.resize(at + 4);
    memcpy(b.data() + at, &v, 4);
}
void PutI(std::vector<uint8_t>& b, int32_t v) { Put(b, uint32_t(v)); }
void PutF(std::vector<uint8_t>& b, float f)
{
    uint32_t v;
    memcpy(&v, &f, 4);
    Put(b, v);
}
void PutBytes(std::vector<uint8_t>& b, const std::vector<uint8_t>& bytes) { b.insert(b.end(), bytes.begin(), bytes.end()); }
void Pad(std::vector<uint8_t>& b)
{
    while (b.size() % 4) b.push_back(0);
}
void PutMatrix(std::vector<uint8_t>& b, const std::array<float, 6>& m)
{
    for (float f : m) PutF(b, f);
    for (int i = 0; i < 3; ++i) PutF(b, 0);
}

void PutFill(std::vector<uint8_t>& b, const VectorDescFill& f, bool pageWord)
{
    PutI(b, f.kind);
    if (f.kind == 1) {
        Put(b, f.colour);
    } else if (f.kind == 2) {
        PutI(b, f.gradientKind);
        if (pageWord) PutI(b, f.pageIndex);
        PutMatrix(b, f.matrix);
        Put(b, uint32_t(f.stops.size()));
        for (const auto& s : f.stops) {
            PutI(b, s.first);
            Put(b, s.second);
        }
    } else if (f.kind == 3) {
        PutI(b, f.bitmapKind);
        PutI(b, f.bitmapId);
        PutMatrix(b, f.matrix);
    }
}

template <size_t N>
void PutIndices(std::vector<uint8_t>& b, const std::vector<std::array<uint32_t, N>>& list)
{
    for (const auto& e : list)
        for (uint32_t v : e) Put(b, v);
}
void PutPoints(std::vector<uint8_t>& b, const std::vector<std::array<float, 2>>& list)
{
    for (const auto& p : list) {
        PutF(b, p[0]);
        PutF(b, p[1]);
    }
}

void PutSubshape(std::vector<uint8_t>& b, const VectorDescSubshape& s, int32_t version)
{
    PutI(b, 0);
    PutI(b, s.fillIndex);
    PutI(b, s.lineIndex);
    Put(b, uint32_t(s.pointCountOverride >= 0 ? uint64_t(s.pointCountOverride) : s.points.size()));
    Put(b, uint32_t(s.colours.size()));
    Put(b, uint32_t(s.pairs.size()));
    Put(b, uint32_t(s.triangles.size()));
    Put(b, uint32_t(s.linePoints.size()));
    Put(b, uint32_t(s.lineTriangles.size()));
    if (version >= 5) {
        Put(b, uint32_t(s.aaEdges.size()));
        Put(b, uint32_t(s.aaOffsets.size()));
    }
    if (version >= 6) {
        Put(b, uint32_t(s.lineAaEdges.size()));
        Put(b, uint32_t(s.lineAaOffsets.size()));
    }
    PutPoints(b, s.points);
    for (uint32_t c : s.colours) Put(b, c);
    PutIndices(b, s.pairs);
    PutIndices(b, s.triangles);
    PutPoints(b, s.linePoints);
    PutIndices(b, s.lineTriangles);
    if (version >= 5) {
        PutIndices(b, s.aaEdges);
        PutPoints(b, s.aaOffsets);
    }
    if (version >= 6) {
        PutIndices(b, s.lineAaEdges);
        PutPoints(b, s.lineAaOffsets);
    }
}

void PutShapeBody(std::vector<uint8_t>& b, const VectorDescShape& s, int32_t version, bool pageWord)
{
    for (float f : s.bounds) PutF(b, f);
    Put(b, uint32_t(s.groups.size()));
    for (const VectorDescGroup& g : s.groups) {
        Put(b, uint32_t(g.fills.size()));
        Put(b, uint32_t(g.lineColours.size()));
        Put(b, uint32_t(g.subshapes.size()));
        for (const VectorDescFill& f : g.fills) PutFill(b, f, pageWord);
        for (uint32_t c : g.lineColours) Put(b, c);
        for (const VectorDescSubshape& s : g.subshapes) PutSubshape(b, s, version);
    }
}

void PutMasks(std::vector<uint8_t>& b, const VectorDescMasks& m)
{
    for (const auto& r : m.runs) {
        PutI(b, int32_t(r.size()));
        PutBytes(b, r);
        Pad(b);
    }
}

} // namespace

std::vector<uint8_t> VectorBlock_Kind1(const VectorDesc& d)
{
    std::vector<uint8_t> b;
    if (d.version == 4) {
        PutI(b, int32_t(d.jpegTables.size()));
    } else {
        Put(b, uint32_t(d.jpegTables.size()) | 0x80000000u);
        PutI(b, d.version);
    }
    PutBytes(b, d.jpegTables);
    Pad(b);
    PutI(b, int32_t(d.items.size()));
    for (const VectorDescItem& it : d.items) {
        PutI(b, it.kind);
        PutI(b, it.id);
        if (it.kind == 1) {
            PutShapeBody(b, it.shape, d.version, d.version >= 8);
        } else if (it.kind == 2) {
            PutI(b, it.format);
            PutI(b, it.width);
            PutI(b, it.height);
            if (d.version >= 8) {
                PutI(b, it.pageIndex);
            } else {
                PutI(b, int32_t(it.data.size()));
                PutI(b, int32_t(it.alpha.size()));
                PutI(b, int32_t(it.palette.size()));
                PutBytes(b, it.data);
                PutBytes(b, it.alpha);
                PutBytes(b, it.palette);
                Pad(b);
            }
        }
    }
    PutI(b, 0);
    PutI(b, int32_t(d.frames.size()));
    for (float f : d.bounds) PutF(b, f);
    PutI(b, int32_t(d.masks.runs.size()));
    PutI(b, d.masks.width);
    PutI(b, d.masks.height);
    for (const VectorDescFrame& f : d.frames) {
        PutI(b, int32_t(f.entries.size()));
        for (float v : f.bounds) PutF(b, v);
        for (const VectorDescEntry& e : f.entries) {
            PutI(b, e.drawn);
            PutI(b, e.itemIndex);
            PutI(b, e.depth);
            PutI(b, e.clipDepth);
            // Colour transforms are stored blue, green, red, alpha.
            for (int k : {2, 1, 0, 3}) PutI(b, e.multiply[size_t(k)]);
            for (int k : {2, 1, 0, 3}) PutI(b, e.add[size_t(k)]);
            for (float v : e.bounds) PutF(b, v);
            PutMatrix(b, e.matrix);
        }
    }
    PutMasks(b, d.masks);
    return b;
}

std::vector<uint8_t> VectorBlock_Kind3(const VectorDesc& d, int32_t version)
{
    std::vector<uint8_t> b;
    if (version >= 4) {
        PutI(b, int32_t(d.frameShapes.size()));
        for (int32_t s : d.frameShapes) PutI(b, s);
        PutI(b, int32_t(d.shapes.size()));
    }
    for (const VectorDescShape& s : d.shapes) {
        PutI(b, 0);
        PutShapeBody(b, s, 6, true);
    }
    PutI(b, int32_t(d.masks.runs.size()));
    PutI(b, d.masks.width);
    PutI(b, d.masks.height);
    PutMasks(b, d.masks);
    return b;
}
