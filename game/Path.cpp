/*
 * Turns a path's control points into a polyline with running lengths, and looks positions up on it
 * by the fraction of the way travelled. An edit changes the control points or settings and then
 * has ComputeInternal rebuild the polyline; a point added at the end takes a shorter way that
 * rebuilds only the tail. GetPosition reads the finished polyline, so it answers from whatever was
 * built last. The table below owns the paths by index: PATH_Load fills it from the game file, the
 * Path_ functions add, replace and delete entries, and Path_Draw samples a path into line strips.
 */
#include "game/Path.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include "gamedata/GameData.h"
#include "gamedata/Loader.h"
#include "graphics/device/DrawState.h"
#include "graphics/device/Primitives.h"
#include "graphics/device/VertexBatcher.h"

namespace {

// One entry of the table, which owns its path. A null path marks an empty slot that still holds
// its index.
struct Slot {
    CPath* path = nullptr;
    std::string name;
};
std::vector<Slot> s_paths;

// Speed is halved between the points like x and y, so it changes gradually along a curve.
PathPoint Mid(const PathPoint& a, const PathPoint& b)
{
    return {(a.x + b.x) / 2.0f, (a.y + b.y) / 2.0f, (a.speed + b.speed) / 2.0f};
}

// Left squared to spare a square root: the limit of 16 in Subdivide is a distance of 4.
float SquaredDistance(const PathPoint& a, const PathPoint& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

std::string NewName(int32_t index)
{
    char buf[32];
    snprintf(buf, sizeof buf, "__newpath%d", index);
    return buf;
}

} // namespace

void CPath::SetPoints(std::vector<PathPoint> points, bool isClosed)
{
    control = std::move(points);
    kind = 0;
    closed = isClosed;
    ComputeInternal();
}

void CPath::AddInternalPoint(float x, float y, float speed) { internal.push_back({x, y, speed, 0.0f}); }

// Splits the quadratic curve from s to e with control k at its middle, m = (s + 2k + e) / 4,
// recursing into the first half and looping on the second. Only middles are added, in order along
// the curve; the ends are left to the callers. With s (0, 0), k (8, 0), e (8, 8) and depth 2 or
// more, the points are (3.5, 0.5), (6, 2) and (7.5, 4.5). Depth 0 adds nothing, depth 8 at most
// 255 points.
void CPath::Subdivide(int32_t depth, PathPoint s, PathPoint k, PathPoint e)
{
    while (depth > 0) {
        const PathPoint m = {(s.x + 2.0f * k.x + e.x) / 4.0f, (s.y + 2.0f * k.y + e.y) / 4.0f,
                             (s.speed + 2.0f * k.speed + e.speed) / 4.0f};
        if (SquaredDistance(k, s) > 16.0f) Subdivide(depth - 1, s, Mid(s, k), m);
        AddInternalPoint(m.x, m.y, m.speed);
        // Written as a negation so that a distance that is not a number ends the loop too.
        if (!(SquaredDistance(k, e) > 16.0f)) return;
        s = m;
        k = Mid(k, e);
        --depth;
    }
}

// The curve runs from the middle of a-b to the middle of b-c and is pulled towards b. The next
// segment starts at the middle of b-c, so neighbours join without a gap.
void CPath::SmoothSegment(int32_t i, int32_t depth)
{
    const int32_t n = ControlCount();
    const PathPoint& a = control[size_t(i % n)];
    const PathPoint& b = control[size_t((i + 1) % n)];
    const PathPoint& c = control[size_t((i + 2) % n)];
    // Noted before any point is added: AppendSmooth cuts `internal` back to this offset.
    segmentStart.push_back(int32_t(internal.size()));
    Subdivide(depth, Mid(a, b), b, Mid(b, c));
}

void CPath::ComputeSmooth()
{
    segmentStart.clear();
    const int32_t n = ControlCount();
    // Without control points there is nothing to read below, and SmoothSegment would divide by
    // zero in its modulo.
    if (n == 0) return;
    const int32_t depth = std::clamp(precision, 0, kPathMaxDepth);
    if (!closed) AddInternalPoint(control[0].x, control[0].y, control[0].speed);
    // Four points give segments 0 and 1 when open, 0 to 3 when closed, the last two wrapping round
    // to the first points. An open path of one or two points has no segment, just its two ends.
    const int32_t last = closed ? n - 1 : n - 3;
    for (int32_t i = 0; i <= last; ++i) SmoothSegment(i, depth);
    EndSmooth(n);
}

void CPath::EndSmooth(int32_t n)
{
    if (closed) {
        // A closed curve of depth 0 has no point to repeat: it stays empty.
        if (!internal.empty()) {
            const PathInternalPoint first = internal.front();
            AddInternalPoint(first.x, first.y, first.speed);
        }
    } else {
        const PathPoint& p = control[size_t(n - 1)];
        AddInternalPoint(p.x, p.y, p.speed);
    }
}

// Called with the new point already in `control`, so the last build must have seen n - 1 points.
// Going from 5 to 6 points, from is 3: segments 0 to 2 stay. Closed, segments 3 to 5 are made;
// open, only segment 3 is, after the old end point is dropped.
bool CPath::AppendSmooth()
{
    // Segment i reads controls i to i + 2 (wrapping when closed): with n
    // points now, segments 0 to n - 4 read the same points as before.
    const int32_t n = ControlCount();
    const int32_t from = n - 3;
    // The settings are public and can change without a rebuild, so they are compared with those of
    // the last build before any old point is kept.
    if (kind != 1 || builtKind != 1 || builtClosed != closed || builtPrecision != precision || builtCount != n - 1 ||
        from < 1 || size_t(from) > segmentStart.size())
        return false;
    // Closed, segments from on are made again; open, segment `from` is new
    // and only the end point goes.
    size_t keep;
    if (size_t(from) < segmentStart.size()) keep = size_t(segmentStart[size_t(from)]);
    else if (!closed && !internal.empty()) keep = internal.size() - 1;
    else return false;
    const int32_t depth = std::clamp(precision, 0, kPathMaxDepth);
    internal.resize(keep);
    segmentStart.resize(size_t(from));
    const int32_t last = closed ? n - 1 : n - 3;
    for (int32_t i = from; i <= last; ++i) SmoothSegment(i, depth);
    EndSmooth(n);
    // The kept points still carry valid lengths, and the sum goes on from the last of them.
    SumLengths(keep);
    builtCount = n;
    return true;
}

// Lengths before `from` must already be right, as each sum builds on the one before. Points (0,
// 0), (3, 4), (3, 10) get 0, 5 and 11.
void CPath::SumLengths(size_t from)
{
    // The same sums, in the same order, as one pass from the start.
    for (size_t i = from; i < internal.size(); ++i) {
        float total = 0.0f;
        if (i > 0) {
            const float dx = internal[i].x - internal[i - 1].x, dy = internal[i].y - internal[i - 1].y;
            total = internal[i - 1].length + std::sqrt(dx * dx + dy * dy);
        }
        internal[i].length = total;
    }
    length = internal.empty() ? 0.0f : internal.back().length;
}

// Any kind other than 1 is built as straight: the control points themselves, with the first
// repeated at the end when closed. The settings used are noted at the end for AppendSmooth to
// compare.
void CPath::ComputeInternal()
{
    internal.clear();
    segmentStart.clear();
    if (kind == 1) {
        ComputeSmooth();
    } else {
        for (const PathPoint& p : control) AddInternalPoint(p.x, p.y, p.speed);
        if (closed && !control.empty()) AddInternalPoint(control[0].x, control[0].y, control[0].speed);
    }
    SumLengths(0);
    builtKind = kind;
    builtClosed = closed;
    builtPrecision = precision;
    builtCount = ControlCount();
}

// Copies the inputs only and builds the polyline anew, which also brings this path's own build
// notes up to date.
void CPath::Assign(const CPath& source)
{
    if (&source == this) return;
    kind = source.kind;
    closed = source.closed;
    precision = source.precision;
    control = source.control;
    ComputeInternal();
}

// Swapping with empty vectors gives the memory back, which clear() would not. Kind, closed flag
// and precision stay as they were.
void CPath::Clear()
{
    std::vector<PathPoint>().swap(control);
    std::vector<PathInternalPoint>().swap(internal);
    std::vector<int32_t>().swap(segmentStart);
    builtCount = -1;
    length = 0.0f;
}

void CPath::InsertPoint(int32_t index, float x, float y, float speed)
{
    if (index < 0 || index > ControlCount()) return;
    control.insert(control.begin() + index, PathPoint{x, y, speed});
    if (kind == 1) {
        // `control` has already grown here, so index + 1 equals the count just when the point was
        // appended.
        if (index + 1 != ControlCount() || !AppendSmooth()) ComputeInternal();
        return;
    }
    // The short way needs one internal point per earlier control point, plus the closing one. The
    // first point of a closed path fails this test (0 against 1) and is built in full.
    if (index + 1 != ControlCount() || internal.size() != control.size() - 1 + (closed ? 1 : 0)) {
        ComputeInternal();
        return;
    }
    // Appending to a straight path: the same sums as a full recomputation,
    // in the same order, without redoing the points before it (building a
    // path point by point stays linear).
    if (closed && !internal.empty()) internal.pop_back();
    AddInternalPoint(x, y, speed);
    if (closed) AddInternalPoint(control[0].x, control[0].y, control[0].speed);
    // Closed, two points are new, the added one and the closing one; open, just one.
    SumLengths(closed ? internal.size() - 2 : internal.size() - 1);
    builtCount = ControlCount();
}

// t is the fraction of the total length, clamped to 0..1. A path without points gives (0, 0) at
// speed 100.
void CPath::GetPosition(float t, float* x, float* y, float* speed) const
{
    *x = 0.0f;
    *y = 0.0f;
    *speed = 100.0f;
    const size_t n = internal.size();
    if (n == 0) return;
    const PathInternalPoint* p = internal.data();
    if (n == 1 || length == 0.0f) {
        *x = p[0].x, *y = p[0].y, *speed = p[0].speed;
        return;
    }
    if (!(t > 0.0f)) t = 0.0f; // not a number is the start
    if (t > 1.0f) t = 1.0f;
    if (t == 0.0f) {
        *x = p[0].x, *y = p[0].y, *speed = p[0].speed;
        return;
    }
    if (t == 1.0f) {
        *x = p[n - 1].x, *y = p[n - 1].y, *speed = p[n - 1].speed;
        return;
    }
    const float d = length * t;
    // The first point whose length exceeds d ends the segment (lengths never
    // fall, so a binary search finds the same one as a scan).
    const PathInternalPoint* end =
        std::upper_bound(p + 1, p + n, d, [](float v, const PathInternalPoint& q) { return v < q.length; });
    // With lengths 0, 5, 11 and t = 0.5, d is 5.5: the search ends at point 2, so i is 1 and f is
    // 0.5 / 6. When rounding leaves no length above d, the last segment is taken.
    size_t i = end == p + n ? n - 2 : size_t(end - p) - 1;
    const PathInternalPoint& a = p[i];
    const PathInternalPoint& b = p[i + 1];
    // A last segment of no length can be reached that way, and would divide by zero.
    if (b.length == a.length) {
        *x = a.x, *y = a.y, *speed = a.speed;
        return;
    }
    const float f = (d - a.length) / (b.length - a.length);
    *x = a.x + (b.x - a.x) * f;
    *y = a.y + (b.y - a.y) * f;
    *speed = a.speed + (b.speed - a.speed) * f;
}

// The middle of the bounding box of the control points, not their average: x values 0, 0 and 10
// give 5.
void CPath::GetCentre(float* x, float* y) const
{
    if (control.empty()) {
        *x = *y = 0.0f;
        return;
    }
    float minX = 1e8f, minY = 1e8f, maxX = -1e8f, maxY = -1e8f;
    for (const PathPoint& p : control) {
        minX = std::min(minX, p.x);
        maxX = std::max(maxX, p.x);
        minY = std::min(minY, p.y);
        maxY = std::max(maxY, p.y);
    }
    *x = (minX + maxX) / 2.0f;
    *y = (minY + maxY) / 2.0f;
}

void CPath::Reverse()
{
    if (control.size() < 2) return;
    std::reverse(control.begin(), control.end());
    ComputeInternal();
}

void CPath::Shift(float dx, float dy)
{
    for (PathPoint& p : control) {
        p.x += dx;
        p.y += dy;
    }
    ComputeInternal();
}

// ---------------------------------------------------------------------------
// The table

int32_t Path_Count() { return int32_t(s_paths.size()); }

CPath* Path_Find(int32_t index)
{
    return index >= 0 && index < int32_t(s_paths.size()) ? s_paths[size_t(index)].path : nullptr;
}

int32_t Path_Add(CPath* path)
{
    // Slots are not removed one by one, so the size is the next free index and matches the number
    // in the name.
    const int32_t index = int32_t(s_paths.size());
    s_paths.push_back(Slot{path, NewName(index)});
    return index;
}

int32_t Path_AddNew() { return Path_Add(new CPath); }

int32_t Path_Duplicate(int32_t index)
{
    const CPath* source = Path_Find(index);
    if (source == nullptr) return -1;
    auto* copy = new CPath;
    copy->Assign(*source);
    return Path_Add(copy);
}

bool Path_SetSlot(int32_t index, CPath* path)
{
    if (index < 0 || index >= Path_Count()) return false;
    Slot& s = s_paths[size_t(index)];
    // Putting back the path that the slot already holds must not free it.
    if (s.path != path) delete s.path;
    s.path = path;
    s.name.clear();
    return true;
}

// The text belongs to the slot: it is valid until the slot is renamed or deleted, or the table
// grows.
const char* Path_GetName(int32_t index)
{
    if (Path_Find(index) == nullptr) return "<undefined>";
    return s_paths[size_t(index)].name.c_str();
}

void Path_Delete(int32_t index)
{
    if (index < 0 || index >= Path_Count()) return;
    Slot& s = s_paths[size_t(index)];
    delete s.path;
    s.path = nullptr;
    std::string().swap(s.name);
}

void Path_FreeAll()
{
    for (Slot& s : s_paths) delete s.path;
    std::vector<Slot>().swap(s_paths);
}

// The body is a count, then one absolute file offset per path. A record is 20 bytes (name, kind,
// closed, precision, point count) followed by 12 bytes a point, so three points take 56 bytes.
bool PATH_Load(const ChunkView& v)
{
    Path_FreeAll();
    uint32_t n = 0;
    if (!v.List(0, 4, &n)) {
        v.U32(0, &n);
        Loader_ChunkError(v.Chunk(), "a list of %u paths does not fit in a body of %u bytes", n, v.Length());
        return false;
    }
    const uint64_t bodyStart = v.Chunk().body;
    s_paths.resize(n);
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t record = 0;
        v.U32(4 + uint64_t(i) * 4, &record);
        // An offset of 0 leaves the slot empty, which keeps the later indices in place.
        if (record == 0) continue;
        // Records and their points lie in the chunk; the count is bounded by
        // the bytes that remain in it.
        const uint64_t at = uint64_t(record) - bodyStart;
        uint32_t nameRef = 0, kind = 0, closed = 0, count = 0;
        int32_t precision = 0;
        const char* name = "";
        // The order matters: `at` has wrapped round when the record lies before the body, and the
        // first test stops the reads in that case.
        bool ok = record >= bodyStart && v.U32(at, &nameRef) && v.U32(at + 4, &kind) && v.U32(at + 8, &closed) &&
                  v.I32(at + 12, &precision) && v.U32(at + 16, &count) && v.Has(at + 20, uint64_t(count) * 12);
        if (ok && nameRef != 0) ok = v.Data().Text(nameRef, &name);
        if (!ok) {
            Loader_ChunkError(v.Chunk(), "path %u at offset %u runs past the end of the chunk or names outside the file",
                              i, record);
            Path_FreeAll();
            return false;
        }
        auto* p = new CPath;
        p->kind = int32_t(kind);
        p->closed = closed != 0;
        p->precision = precision;
        p->control.resize(count);
        for (uint32_t j = 0; j < count; ++j) {
            PathPoint& q = p->control[j];
            v.F32(at + 20 + uint64_t(j) * 12, &q.x);
            v.F32(at + 24 + uint64_t(j) * 12, &q.y);
            v.F32(at + 28 + uint64_t(j) * 12, &q.speed);
        }
        p->ComputeInternal();
        s_paths[i].path = p;
        s_paths[i].name = name;
    }
    return true;
}

bool Path_Draw(int32_t index, float x, float y, bool absolute)
{
    const CPath* path = Path_Find(index);
    if (path == nullptr) return false;
    float x0, y0, s;
    path->GetPosition(0.0f, &x0, &y0, &s);
    // When not absolute, the path is moved so that its start falls on (x, y).
    const float ox = absolute ? x : x - x0, oy = absolute ? y : y - y0;
    const float count = std::nearbyint(path->Length() / 4.0f);
    // About one vertex per 4 units: a length of 100 gives 25, or 26 when closed. A path too short
    // for one vertex draws nothing and still counts as a success; a length that is not a number
    // ends here as well.
    if (!(count >= 1.0f)) return true;
    // Bounded by the length: a path of absurd length still draws at most
    // this many vertices.
    const int32_t n = int32_t(std::min(count, 1048576.0f)) + (path->closed ? 1 : 0);
    const uint32_t colour = GR_WithDrawAlpha(GR_DrawColour);
    // The strip ends on the path's end (its start again when closed).
    const float step = n > 1 ? 1.0f / float(n - 1) : 0.0f;
    // The builder holds a bounded strip: long paths go out in pieces that
    // share their joining vertex.
    float px = 0.0f, py = 0.0f;
    int32_t done = 0;
    while (done < n) {
        GR_PrimitiveBegin(kPrimLineStrip);
        // px and py already include the offset, so the joining vertex is added as it stands.
        if (done > 0) GR_PrimitiveAddVertex(px, py, colour, 0.0f, 0.0f);
        for (int32_t k = done > 0 ? 1 : 0; k < kPrimBuilderCapacity - 1 && done < n; ++k, ++done) {
            path->GetPosition(float(done) * step, &px, &py, &s);
            px += ox;
            py += oy;
            GR_PrimitiveAddVertex(px, py, colour, 0.0f, 0.0f);
        }
        GR_PrimitiveEnd();
    }
    return true;
}
