// The collision query cores: which instance of a target lies at a point, in
// a rectangle or inscribed ellipse, on a segment, or meets self moved to
// (x, y). Targets: -3 every instance, 100000 and above one instance id,
// 0..99999 an object with its descendants; other numbers match nothing.
// Registered targets are searched in the trees, the rest scanned linearly;
// every candidate is confirmed by the exact instance tests. With a list,
// every hit is appended in scan order and the first result is null.
//
// `self` is the calling instance or null when self is no instance. Main
// thread only; the cores run no scripts and never nest.
#pragma once

#include <cstdint>
#include <vector>

class CInstance;

using CollisionHits = std::vector<CInstance*>;

CInstance* Collision_FindPoint(CInstance* self, float x, float y, int32_t target, bool precise, bool notme,
                               CollisionHits* list);
CInstance* Collision_FindRectangle(CInstance* self, float x1, float y1, float x2, float y2, int32_t space,
                                   int32_t target, bool precise, bool notme, CollisionHits* list);
CInstance* Collision_FindEllipse(CInstance* self, float x1, float y1, float x2, float y2, int32_t target,
                                 bool precise, bool notme, CollisionHits* list);
CInstance* Collision_FindLine(CInstance* self, float x1, float y1, float x2, float y2, int32_t space,
                              int32_t target, bool precise, bool notme, CollisionHits* list);
CInstance* Collision_FindPosition(float x, float y, int32_t space, int32_t target, CollisionHits* list);
int32_t Collision_CountInstances(int32_t target);

// Self placed at (x, y): the first instance of the target it meets; no
// instance met at all; no solid instance met. Each puts self back.
CInstance* Instance_InstancePlace(CInstance* self, float x, float y, int32_t target, CollisionHits* list);
bool Instance_PlaceEmpty(CInstance* self, float x, float y);
bool Instance_PlaceFree(CInstance* self, float x, float y);

// Tests: makes every registering core take its linear path.
void Collision_SetForceLinear(bool on);
