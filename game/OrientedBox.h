// A rotated rectangle as four room-space corners (top-left, top-right,
// bottom-right, bottom-left of the unrotated shape) and its separating-axis
// tests. Two intervals are apart when the maximum of one is below the
// minimum of the other, so touching shapes meet. An edge of zero length
// (a scale of 0) gives no axis.
#pragma once

struct OrientedBox {
    float x[4] = {0, 0, 0, 0};
    float y[4] = {0, 0, 0, 0};

    bool Intersects(const OrientedBox& other) const;
    bool ContainsPoint(float px, float py) const;
    // The ellipse with radii (rx, ry) around (cx, cy), tested as a circle in
    // space stretched by |ry / rx| along x.
    bool IntersectsCircle(float cx, float cy, float rx, float ry) const;
    bool IntersectsSegment(float x1, float y1, float x2, float y2) const;
};
