// Paths: control points (x, y, speed in percent), a kind (straight or
// smooth), a closed flag and a precision, from which the polyline that
// instances follow and its cumulative lengths are computed after every edit.
// The path table holds the paths of the game file and those made at run
// time; slots are never compacted, so indices stay valid. Main thread only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class ChunkView;

struct PathPoint {
    float x = 0, y = 0;
    float speed = 100.0f; // percent of the path speed
};

struct PathInternalPoint {
    float x = 0, y = 0, speed = 100.0f;
    float length = 0; // along the polyline from the first point
};

// Smooth paths subdivide at most this deep, whatever precision was stored:
// a hostile precision cannot ask for 2^31 levels.
constexpr int32_t kPathMaxDepth = 8;

class CPath {
public:
    // Straight kind with the points; closed as given (tests and the planner).
    void SetPoints(std::vector<PathPoint> points, bool closed);

    void ComputeInternal();
    void Assign(const CPath& source);
    void Clear();
    // Inserts before `index` (== count appends); nothing outside 0..count.
    void InsertPoint(int32_t index, float x, float y, float speed);
    void GetPosition(float t, float* x, float* y, float* speed) const;
    void GetCentre(float* x, float* y) const;
    void Reverse();
    void Shift(float dx, float dy);

    float Length() const { return length; }
    int32_t ControlCount() const { return int32_t(control.size()); }
    int32_t InternalCount() const { return int32_t(internal.size()); }

    std::vector<PathPoint> control;
    std::vector<PathInternalPoint> internal;
    int32_t kind = 0; // 1 smooth, else straight
    bool closed = true;
    int32_t precision = 4; // kept as set; the depth used is clamped
    float length = 0.0f;

private:
    void AddInternalPoint(float x, float y, float speed);
    void ComputeSmooth();
    // Curve segment i (controls i, i + 1, i + 2, wrapping) into `internal`.
    void SmoothSegment(int32_t i, int32_t depth);
    // The closing point of a smooth curve of n control points: the first
    // point again when closed, the last control point when open.
    void EndSmooth(int32_t n);
    void Subdivide(int32_t depth, PathPoint s, PathPoint k, PathPoint e);
    // Cumulative lengths from internal point `from` on, and the total.
    void SumLengths(size_t from);
    // Appends the last control point of a smooth path: only the segments
    // that read it are made again. False when `internal` was not built
    // from these settings and the points before it.
    bool AppendSmooth();

    // Where each smooth segment's points begin in `internal`, and what the
    // internal points were last built from.
    std::vector<int32_t> segmentStart;
    int32_t builtKind = -1, builtPrecision = 0, builtCount = -1;
    bool builtClosed = false;
};

// Number of slots (deleted paths included) and the path of a slot; null for
// an index outside the table or a deleted path.
int32_t Path_Count();
CPath* Path_Find(int32_t index);
// Appends a slot holding `path` (owned from now on; null makes an empty
// slot), named "__newpath<index>"; its index.
int32_t Path_Add(CPath* path);
// Appends a new default path (straight, closed, precision 4, no points).
int32_t Path_AddNew();
// A new slot assigned from `index`; -1 for an empty or missing source.
int32_t Path_Duplicate(int32_t index);
// Puts `path` into an existing slot (freeing what it held) with an empty
// name; false outside the table.
bool Path_SetSlot(int32_t index, CPath* path);
// The slot's name, "<undefined>" for a missing or empty slot.
const char* Path_GetName(int32_t index);
// Deletes one path and its name, leaving its slot empty.
void Path_Delete(int32_t index);
// Frees every path and empties the table.
void Path_FreeAll();

// Reads the PATH chunk into the table (replacing it). False (table empty)
// when a record or its points lie outside the chunk or a name outside the
// file.
bool PATH_Load(const ChunkView& body);
// draw_path's service: the path as a line strip in the draw colour.
bool Path_Draw(int32_t index, float x, float y, bool absolute);
