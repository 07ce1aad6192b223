/*
 * Finds which instances of a target meet a shape, or meet self at a trial position. The entry
 * points fill a Query and either walk a collision tree with a visitor callback or scan the
 * instance lists with a test. Both routes hand hits to Take, which keeps the first and stops, or
 * appends to the caller's list and goes on; the empty and free checks only lower a flag. Pending
 * changes are flushed before a tree is searched, and the placement queries move self for the test
 * and put it back before they return.
 */
#include "game/collision/CollisionQueries.h"

#include <cmath>
#include <cstring>

#include "game/Instance.h"
#include "game/Object.h"
#include "game/collision/CollisionWorld.h"
#include "vm/Error.h"
#include "vm/ScriptObject.h"

namespace {

bool s_forceLinear = false;

// Without room instances the finders give null, the count gives 0, and the empty and free checks
// give true.
bool HaveRoom() { return g_RoomInstances != nullptr; }

// The query in progress, seen by the tree callbacks.
struct Query {
    CInstance* self = nullptr;
    int32_t target = -3;
    bool notme = false;
    bool precise = false;
    float x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    CollisionHits* list = nullptr;
    CInstance* first = nullptr;
    bool result = true;
};

// A tree can yield instances of other targets, so each candidate is filtered here before the
// costlier shape test. Scan needs no such filter because it picks the list or id by the target
// itself.
bool Matches(const Query& q, CInstance* c)
{
    if (c->objectKind != OBJECT_KIND_INSTANCE || !Collision_IsLive(c)) return false;
    if (q.notme && c == q.self) return false;
    if (q.target == -3) return true;
    if (q.target >= 100000) return c->id == q.target;
    return c->objectIndex == q.target || (c->object != nullptr && Object_IsDescendantOf(c->object, q.target));
}

// A hit: kept first (ends the walk) or appended.
bool Take(Query& q, CInstance* c)
{
    // The return value is the walk's go-on flag: true asks for the next candidate, false ends the
    // search. With a list the walk therefore runs to its end, and `first` stays null.
    if (q.list != nullptr) {
        q.list->push_back(c);
        return true;
    }
    q.first = c;
    return false;
}

// A miss returns true so that the search goes on; only Take may end it.
bool RectangleVisit(CInstance* c, void* user)
{
    Query& q = *static_cast<Query*>(user);
    if (!Matches(q, c) || !c->CollisionRectangle(q.x1, q.y1, q.x2, q.y2, q.precise)) return true;
    return Take(q, c);
}

bool LineVisit(CInstance* c, void* user)
{
    Query& q = *static_cast<Query*>(user);
    if (!Matches(q, c) || !c->CollisionLine(q.x1, q.y1, q.x2, q.y2, q.precise)) return true;
    return Take(q, c);
}

// Self stands at the trial position during this walk, and it can turn up in its own tree, so it is
// skipped before the exact test.
bool PlaceVisit(CInstance* c, void* user)
{
    Query& q = *static_cast<Query*>(user);
    if (!Matches(q, c) || c == q.self || !c->CollisionInstance(q.self, false)) return true;
    return Take(q, c);
}

// Ignores the target and list of the query: `result` starts true and the first instance met turns
// it false and ends the walk.
bool EmptyVisit(CInstance* c, void* user)
{
    Query& q = *static_cast<Query*>(user);
    if (c->objectKind != OBJECT_KIND_INSTANCE || !Collision_IsLive(c) || c->id == q.self->id) return true;
    if (!c->CollisionInstance(q.self, false)) return true;
    q.result = false;
    return false;
}

// The cheap flag test comes first, so non-solid instances never reach the exact test; the rest is
// the same as for place empty.
bool FreeVisit(CInstance* c, void* user)
{
    if (!(c->instanceFlags & IF_SOLID)) return true;
    return EmptyVisit(c, user);
}

// Callers read a negative result as no hit and 2 as the linear scan, and otherwise use the tree.
// Forcing linear turns only 1 into 2, so a target that registration refuses stays refused on both
// routes.
int32_t Register(int32_t target)
{
    const int32_t r = Collision_RegisterTarget(target, nullptr);
    return r == 1 && s_forceLinear ? 2 : r;
}

// Linear scan of a target in list order; `test` confirms a candidate.
// space < 0: every space. Returns the first hit (or null with a list).
template <class Test>
CInstance* Scan(Query& q, int32_t space, Test test)
{
    // Returns true to go on, like the tree visitors, so the loops below break on false. The
    // liveness and space checks come before `test`, which is the expensive part.
    auto visit = [&](CInstance* c) {
        if (c == nullptr || !Collision_IsLive(c) || (q.notme && c == q.self)) return true;
        if (space >= 0 && c->CollisionSpace() != space) return true;
        if (!test(c)) return true;
        return Take(q, c);
    };
    // Negative targets other than -3 match none of the branches and leave `first` null.
    if (q.target == -3) {
        for (CInstance* c = g_RoomInstances->active.first; c != nullptr; c = c->next)
            if (!visit(c)) break;
    } else if (q.target >= 100000) {
        CInstance* c = CInstance::Find(q.target);
        if (!(q.notme && q.self != nullptr && q.self->id == q.target) && c != nullptr &&
            c->objectKind == OBJECT_KIND_INSTANCE)
            visit(c);
    } else if (q.target >= 0) {
        if (CObject* o = Object_Find(q.target))
            for (ObjectInstanceNode* n = o->allInstances.first; n != nullptr; n = n->next)
                if (!visit(n->instance)) break;
    }
    // Null also when a list was given, since Take does not set `first` then; the caller looks at
    // the list instead.
    return q.first;
}

// What a trial move of self can disturb. `dirty` holds only the one box flag, so putting it back
// leaves the other instance flags as they are.
struct PositionSave {
    float x, y;
    float bbox[4];
    uint32_t dirty;
};

PositionSave Remember(CInstance* self)
{
    PositionSave s {self->x, self->y, {}, self->instanceFlags & IF_BBOX_DIRTY};
    std::memcpy(s.bbox, self->bbox, sizeof s.bbox);
    return s;
}

// With `restoreBox` false the box stays as SetPosition left it; with true the saved box and its
// dirty flag return exactly. The plain assignments after SetPosition cover values that compare
// equal but differ in bits, such as -0.0 and 0.0.
void MoveBack(CInstance* self, const PositionSave& s, bool restoreBox)
{
    self->SetPosition(s.x, s.y);
    // Bit for bit, whatever SetPosition compared equal.
    self->x = s.x;
    self->y = s.y;
    if (restoreBox) {
        std::memcpy(self->bbox, s.bbox, sizeof s.bbox);
        self->instanceFlags = (self->instanceFlags & ~IF_BBOX_DIRTY) | s.dirty;
    }
}

// Place empty and place free: self's tree searched at the trial position.
bool PlaceTest(CInstance* self, float x, float y, bool solidOnly)
{
    // Flushed before self moves, so that the trees are brought up to date from its real position
    // and not from the trial one.
    Collision_FlushDirty();
    const PositionSave saved = Remember(self);
    self->SetPosition(x, y);
    // The tree is searched with the box itself, so a box left dirty by the move has to be computed
    // first.
    if (self->instanceFlags & IF_BBOX_DIRTY) self->ComputeBoundingBox(true);
    Query q;
    q.self = self;
    CollisionTree* tree = Collision_GetTree(self->CollisionSpace());
    tree->Search(Collision_NormalBox(self->bbox), solidOnly ? FreeVisit : EmptyVisit, &q);
    MoveBack(self, saved, false);
    return q.result;
}

} // namespace

void Collision_SetForceLinear(bool on) { s_forceLinear = on; }

namespace {

// The point, ellipse and position cores: always a scan in list order.
template <class Test>
CInstance* LinearCore(CInstance* self, int32_t target, bool notme, int32_t space, CollisionHits* list, Test test)
{
    if (!HaveRoom()) return nullptr;
    Query q;
    // `notme` counts only with a self; for a null self it is dropped and no instance is excluded.
    q.self = self, q.target = target, q.notme = notme && self != nullptr, q.list = list;
    return Scan(q, space, test);
}

// The rectangle and line cores: the tree of the space for registered
// targets, else the scan; `walk` searches the tree with the query.
template <class Test, class Walk>
CInstance* TreeCore(CInstance* self, float x1, float y1, float x2, float y2, int32_t space, int32_t target,
                    bool precise, bool notme, CollisionHits* list, Test test, Walk walk)
{
    if (!HaveRoom()) return nullptr;
    Query q;
    q.self = self, q.target = target, q.notme = notme && self != nullptr, q.list = list;
    q.precise = precise, q.x1 = x1, q.y1 = y1, q.x2 = x2, q.y2 = y2;
    // Registration decides the route: refused targets end here, 2 takes the scan, and anything
    // else uses the tree. Only the tree route needs the flush, because the scan reads the
    // instances directly.
    const int32_t how = Register(target);
    if (how < 0) return nullptr;
    if (how == 2) return Scan(q, space, test);
    Collision_FlushDirty();
    walk(Collision_GetTree(space), q);
    return q.first;
}

} // namespace

CInstance* Collision_FindPoint(CInstance* self, float x, float y, int32_t target, bool precise, bool notme,
                               CollisionHits* list)
{
    // Space -1 switches off the space check in Scan, so points and ellipses meet instances of
    // every space, unlike the position, rectangle and line queries, which take a space.
    return LinearCore(self, target, notme, -1, list, [&](CInstance* c) { return c->CollisionPoint(x, y, precise); });
}

CInstance* Collision_FindEllipse(CInstance* self, float x1, float y1, float x2, float y2, int32_t target,
                                 bool precise, bool notme, CollisionHits* list)
{
    return LinearCore(self, target, notme, -1, list,
                      [&](CInstance* c) { return c->CollisionEllipse(x1, y1, x2, y2, precise); });
}

CInstance* Collision_FindPosition(float x, float y, int32_t space, int32_t target, CollisionHits* list)
{
    // No self is passed, so nobody is excluded, and the point test is always the precise one.
    return LinearCore(nullptr, target, false, space, list, [&](CInstance* c) { return c->CollisionPoint(x, y, true); });
}

CInstance* Collision_FindRectangle(CInstance* self, float x1, float y1, float x2, float y2, int32_t space,
                                   int32_t target, bool precise, bool notme, CollisionHits* list)
{
    return TreeCore(
        self, x1, y1, x2, y2, space, target, precise, notme, list,
        [&](CInstance* c) { return c->CollisionRectangle(x1, y1, x2, y2, precise); },
        [&](CollisionTree* tree, Query& q) {
            // The corners may come in any order, but the search box must run from low to high:
            // (10, 5) and (2, 8) give 2, 5, 10, 8. The exact test still gets the corners as the
            // caller passed them.
            const CollisionBox box {std::fmin(x1, x2), std::fmin(y1, y2), std::fmax(x1, x2), std::fmax(y1, y2)};
            tree->Search(box, RectangleVisit, &q);
        });
}

CInstance* Collision_FindLine(CInstance* self, float x1, float y1, float x2, float y2, int32_t space,
                              int32_t target, bool precise, bool notme, CollisionHits* list)
{
    return TreeCore(
        self, x1, y1, x2, y2, space, target, precise, notme, list,
        [&](CInstance* c) { return c->CollisionLine(x1, y1, x2, y2, precise); },
        [&](CollisionTree* tree, Query& q) {
            // The end of smaller x first.
            float ox = x1, oy = y1, ex = x2, ey = y2;
            // Keeps the x extent passed to SearchLine from being negative: a segment from (9, 1)
            // to (3, 5) is walked from (3, 5) with extent (6, -4). The y extent may have either
            // sign.
            if (ex < ox) ox = x2, oy = y2, ex = x1, ey = y1;
            // Saved and put back rather than cleared, so a value set by an outer user of the tree
            // survives.
            const bool was = tree->inQuery;
            tree->inQuery = true;
            tree->SearchLine(ox, oy, ex - ox, ey - oy, LineVisit, &q);
            tree->inQuery = was;
        });
}

int32_t Collision_CountInstances(int32_t target)
{
    if (!HaveRoom()) return 0;
    int32_t n = 0;
    if (target == -3) {
        for (CInstance* c = g_RoomInstances->active.first; c != nullptr; c = c->next)
            if (Collision_IsLive(c)) ++n;
        return n;
    }
    if (target >= 100000) {
        CInstance* c = CInstance::Find(target);
        return c != nullptr && Collision_IsLive(c) ? 1 : 0;
    }
    CObject* o = target >= 0 ? Object_Find(target) : nullptr;
    if (o == nullptr) return 0;
    // Instances waiting for an object change are left out here and taken from the changed list
    // below, by the object they hold there. Counting them in both places would count one instance
    // twice.
    for (ObjectInstanceNode* node = o->allInstances.first; node != nullptr; node = node->next)
        if (Collision_IsLive(node->instance) && !(node->instance->instanceFlags & IF_OBJECT_CHANGE_PENDING)) ++n;
    const int32_t changed = ChangedObjects_Count();
    for (int32_t i = 0; i < changed; ++i) {
        CInstance* c = ChangedObjects_At(i);
        if (c != nullptr && Collision_IsLive(c) && c->object != nullptr && Object_IsOrDescends(c->object, target))
            ++n;
    }
    return n;
}

CInstance* Instance_InstancePlace(CInstance* self, float x, float y, int32_t target, CollisionHits* list)
{
    if (!HaveRoom()) return nullptr;
    if (self == nullptr) {
        VM_Error("current self is not an instance");
        return nullptr;
    }
    const int32_t how = Register(target);
    if (how < 0) return nullptr;
    Query q;
    // `notme` is set for the scan, which would otherwise test self against itself.
    q.self = self, q.target = target, q.list = list, q.notme = true;
    if (how == 2) {
        const PositionSave saved = Remember(self);
        self->SetPosition(x, y);
        // The scan needs no box of self up front: each candidate gets self at the trial position
        // and runs the exact test.
        CInstance* hit = Scan(q, self->CollisionSpace(), [&](CInstance* c) { return c->CollisionInstance(self, true); });
        MoveBack(self, saved, false);
        return hit;
    }
    Collision_FlushDirty();
    // Called before the save, so that the stored box and dirty flag are those of the real position
    // after any update. MoveBack then restores them bit for bit, and the trial box does not
    // outlive the query.
    self->GetBBox();
    const PositionSave saved = Remember(self);
    self->SetPosition(x, y);
    if (self->instanceFlags & IF_BBOX_DIRTY) self->ComputeBoundingBox(false);
    Collision_GetTree(self->CollisionSpace())->Search(Collision_NormalBox(self->bbox), PlaceVisit, &q);
    MoveBack(self, saved, true);
    return q.first;
}

bool Instance_PlaceEmpty(CInstance* self, float x, float y)
{
    if (!HaveRoom()) return true;
    if (self == nullptr) {
        VM_Error("current self is not an instance");
        return true;
    }
    // The result is not needed: the target is every instance, and the route depends only on the
    // force flag.
    Collision_RegisterTarget(-3, nullptr);
    if (s_forceLinear) {
        const PositionSave saved = Remember(self);
        self->SetPosition(x, y);
        bool empty = true;
        for (CInstance* c = g_RoomInstances->active.first; c != nullptr && empty; c = c->next)
            if (c != self && Collision_IsLive(c) && c->CollisionSpace() == self->CollisionSpace() &&
                c->CollisionInstance(self, true))
                empty = false;
        // Reached on a hit as well, because the loop ends through its condition instead of
        // returning; self must not stay at the trial position.
        MoveBack(self, saved, false);
        return empty;
    }
    return PlaceTest(self, x, y, false);
}

bool Instance_PlaceFree(CInstance* self, float x, float y)
{
    // Self is checked before the room, so a null self raises the error even without a room;
    // Instance_PlaceEmpty checks in the other order and answers true silently in that case.
    if (self == nullptr) {
        VM_Error("current self is not an instance");
        return true;
    }
    if (!HaveRoom()) return true;
    if (s_forceLinear) {
        const PositionSave saved = Remember(self);
        self->SetPosition(x, y);
        bool free = true;
        for (CInstance* c = g_RoomInstances->active.first; c != nullptr && free; c = c->next)
            if (c != self && Collision_IsLive(c) && (c->instanceFlags & IF_SOLID) &&
                c->CollisionSpace() == self->CollisionSpace() && c->CollisionInstance(self, true))
                free = false;
        MoveBack(self, saved, false);
        return free;
    }
    return PlaceTest(self, x, y, true);
}
