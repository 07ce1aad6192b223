#include "game/CollisionTrees.h"

namespace {
CollisionTreeWatcher s_watcher = nullptr;
} // namespace

void Collision_RebuildTrees(bool keep)
{
    if (s_watcher != nullptr) s_watcher(CollisionTreeOp::Rebuild, keep);
}

void Collision_ResetTrees()
{
    if (s_watcher != nullptr) s_watcher(CollisionTreeOp::Reset, false);
}

void Collision_SetTreeWatcher(CollisionTreeWatcher watcher)
{
    s_watcher = watcher;
}
