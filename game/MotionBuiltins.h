// The motion, path-following and geometry builtins of the "Game.." group,
// and the geometry tests they stand on.
#pragma once

#include <cstdint>

// motion_set .. distance_to_object, path_start, path_end.
void MotionBuiltins_Register();
// point_in_rectangle .. rectangle_in_circle.
void GeometryBuiltins_Register();

// The geometry tests (results as the builtins give them).
bool Geometry_PointInTriangle(double px, double py, double x1, double y1, double x2, double y2, double x3,
                              double y3);
int32_t Geometry_RectangleInRectangle(float sx1, float sy1, float sx2, float sy2, float dx1, float dy1, float dx2,
                                      float dy2);
int32_t Geometry_RectangleInTriangle(double sx1, double sy1, double sx2, double sy2, double x1, double y1, double x2,
                                     double y2, double x3, double y3);
int32_t Geometry_RectangleInCircle(float sx1, float sy1, float sx2, float sy2, float cx, float cy, float r);
