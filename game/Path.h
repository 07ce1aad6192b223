// The path table in its least form: paths as straight polylines of points,
// each point with a speed factor in percent. The path asset loader replaces
// the filling of the table (tests add paths in-process); the interface is
// what instance path motion reads. Main thread only.
#pragma once

#include <cstdint>
#include <vector>

struct PathPoint {
    float x = 0, y = 0;
    float speed = 100.0f; // percent of the path speed
};

class CPath {
public:
    // Points in order; a closed path runs back from the last to the first.
    void SetPoints(std::vector<PathPoint> points, bool closed);
    float Length() const { return m_length; }
    // The point and speed factor at a fraction of the length (clamped into
    // [0, 1]; not a number is the start).
    void GetPosition(float fraction, float* x, float* y, float* speed) const;

private:
    std::vector<PathPoint> m_points; // the closing point repeated when closed
    std::vector<float> m_distance;   // distance from the start to each point
    float m_length = 0.0f;
};

// Number of slots (deleted paths included) and the path of a slot; null for
// an index outside the table or a deleted path.
int32_t Path_Count();
CPath* Path_Find(int32_t index);
// Appends a path (owned by the table from now on); its index.
int32_t Path_Add(CPath* path);
// Deletes one path, leaving its slot empty.
void Path_Delete(int32_t index);
// Frees every path and empties the table.
void Path_FreeAll();
