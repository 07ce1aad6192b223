/*
 * Passes rebuild and reset requests on to the collision world, first telling the watcher if one is
 * set, so it runs before the trees change.
 */
#include "game/CollisionTrees.h"

#include "game/collision/CollisionWorld.h"

namespace {
CollisionTreeWatcher s_watcher = nullptr;
} // namespace

void Collision_RebuildTrees(bool keep)
{
    if (s_watcher != nullptr) s_watcher(CollisionTreeOp::Rebuild, keep);
    CollisionWorld_Rebuild(keep);
}

void Collision_ResetTrees()
{
    if (s_watcher != nullptr) s_watcher(CollisionTreeOp::Reset, false);
    CollisionWorld_Reset();
}

void Collision_SetTreeWatcher(CollisionTreeWatcher watcher)
{
    s_watcher = watcher;
}
