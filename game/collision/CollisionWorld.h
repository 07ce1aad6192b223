// Which instances the three collision trees hold (one per collision space:
// 0 the room, 1 UI layers, 2 GUI space) and how the trees follow them: box
// changes only queue an instance on the dirty list (and, for objects with
// collision events, on the moved list); the trees are brought up to date
// before every tree query and at the start of the collision step.
//
// Main thread only.
#pragma once

#include <cstdint>

#include "game/collision/CollisionTree.h"

class CInstance;
class CObject;

CollisionTree* Collision_GetTree(int32_t space);
// The tree of a space, or null when it was never made.
CollisionTree* Collision_PeekTree(int32_t space);

// Queues the instance after a change of what its box depends on.
void Collision_MarkBBoxDirty(CInstance* instance);
void Collision_MarkMoved(CInstance* instance);
// Recomputes the box (with the tree update) of every queued instance.
void Collision_FlushDirty();
// Brings the instance's tree entry up to date after its box was recomputed.
void Collision_UpdateInstanceTree(CInstance* instance, const float* oldBox);
// Takes the instance out of its tree and off both lists.
void Collision_RemoveInstance(CInstance* instance);
// Replaces the three trees with empty ones, leaving the lists alone.
void Collision_DropTrees();

// The work of the rebuild and reset entry points (game/CollisionTrees.h).
void CollisionWorld_Rebuild(bool clearTargets);
void CollisionWorld_Reset();

// Makes sure the instances a query on `target` can match are in the trees:
// -1 nothing can match, 1 search the tree, 2 scan linearly.
int32_t Collision_RegisterTarget(int32_t target, CObject** object);

// The all-targets flag: set by the first query on every instance.
bool Collision_AllTargets();
void Collision_ClearAllTargets();

// The moved list, most recently marked first.
CInstance* Collision_MovedFirst();
void Collision_UnlinkMoved(CInstance* instance);
int32_t Collision_DirtyCount();
int32_t Collision_MovedCount();

// An instance the queries and events may see: not destroyed, deactivated or
// pending destruction.
bool Collision_IsLive(const CInstance* instance);
// The box of an instance with its edges ordered.
CollisionBox Collision_NormalBox(const float* bbox);

// Kept with the instance id map: grows with every entry added or removed, so
// two equal readings bracket a span in which every id lookup gives the same
// answer.
uint64_t Instance_IdMapChanges();
