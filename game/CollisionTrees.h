// The collision trees of the three collision spaces (0 the room, 1
// instances on UI layers, 2 instances in GUI space).
//
// The trees live in game/collision/; a watcher lets tests see these calls.
//
// Main thread only.
#pragma once

enum class CollisionTreeOp { Rebuild, Reset };

// Rebuilds the three trees from the active instances of the current room.
// `keep`: 1 from a room start and a load, 0 after a sweep of destroyed
// instances.
void Collision_RebuildTrees(bool keep);
// Replaces the trees with empty ones and clears the box-dirty and moved
// lists.
void Collision_ResetTrees();

// Called on every rebuild and reset; null (the default) for none.
using CollisionTreeWatcher = void (*)(CollisionTreeOp op, bool keep);
void Collision_SetTreeWatcher(CollisionTreeWatcher watcher);
