// Tilemaps as collision targets: a tilemap reference (its element id in
// the layer builtins' target room) is hit through its collision-mask
// sprite, laid out like the tile set's image; the tile word's mirror, flip
// and rotate bits turn each tile's mask, and animated tiles test their
// current frame. A test never changes the map, and an instance moved for a
// test is put back exactly.
#pragma once

#include <cstdint>

class CInstance;

bool Tilemap_PointPlace(float x, float y, int64_t ref);
bool Tilemap_CollisionRect(float x1, float y1, float x2, float y2, int64_t ref, bool precise);
bool Tilemap_CollisionEllipse(float x1, float y1, float x2, float y2, int64_t ref, bool precise);
bool Tilemap_CollisionLine(float x1, float y1, float x2, float y2, int64_t ref, bool precise);
bool Tilemap_InstancePlace(CInstance* instance, float x, float y, int64_t ref);
// The element's position, when the reference names a tilemap with cells.
bool Tilemap_ElementPosition(int64_t ref, float* x, float* y);
