/*
 * Runs the collision phase in two stages. First the moved instances are taken off their list one
 * by one and their trees searched, and candidates whose objects have a collision event in either
 * direction go into a shared pair list. Then the pairs are dispatched in the order found. Scripts
 * run only in the second stage, so a pair is tested again just before its events: earlier events
 * may have moved, deactivated or ended either instance.
 */
#include "game/collision/CollisionEvents.h"

#include <vector>

#include "game/Event.h"
#include "game/Instance.h"
#include "game/Object.h"
#include "game/Sprite.h"
#include "game/collision/CollisionWorld.h"
#include "Platform/Profiler.h"
#include "gamedata/Loader.h"

namespace {

// The ids stand beside the pointers because an event can end an instance while its pair waits;
// Alive looks the id up and compares pointers, without reading through the stored one.
struct Pair {
    CInstance* moved;
    CInstance* other;
    int32_t movedId, otherId;
};

std::vector<Pair> s_pairs;
int32_t s_stepCounter = 0;
int32_t s_lastPairs = 0;

bool HasCollisionEvent(const CObject* o, int32_t otherObject)
{
    if (o == nullptr) return false;
    const CEvent* e = o->GetEvent(EV_COLLISION, otherObject);
    return e != nullptr && e->code != nullptr;
}

// The answer for the last pair of objects asked about: a search runs no
// script, so event maps cannot change while it is kept (it is forgotten at
// the start of every phase).
struct EventPairMemo {
    const CObject* a = nullptr;
    const CObject* b = nullptr;
    int32_t aIndex = 0, bIndex = 0;
    bool valid = false, has = false;
};
EventPairMemo s_memo;

bool PairHasEvent(const CInstance* w, const CInstance* c)
{
    EventPairMemo& m = s_memo;
    // The key is ordered, so asking (b, a) after (a, b) recomputes the answer.
    if (m.valid && m.a == w->object && m.b == c->object && m.aIndex == w->objectIndex && m.bIndex == c->objectIndex)
        return m.has;
    m.has = HasCollisionEvent(w->object, c->objectIndex) || HasCollisionEvent(c->object, w->objectIndex);
    m.a = w->object, m.b = c->object, m.aIndex = w->objectIndex, m.bIndex = c->objectIndex;
    m.valid = true;
    return m.has;
}

bool PairVisit(CInstance* c, void* user)
{
    CInstance* w = static_cast<CInstance*>(user);
    // When A and B both moved, A's search records the pair and A is then stamped, so B's later
    // search skips A. This needs the counter to stay unchanged until all searches are done.
    if (c == w || c->collisionPassStamp == s_stepCounter) return true;
    if (PairHasEvent(w, c)) {
        if (s_pairs.size() == s_pairs.capacity()) s_pairs.reserve(std::max<size_t>(s_pairs.capacity(), 32) * 2);
        s_pairs.push_back(Pair {w, c, w->id, c->id});
    }
    return true;
}

// Still the instance the pair was made with: the events may have ended it.
bool Alive(CInstance* inst, int32_t id) { return CInstance::Find(id) == inst; }

// Both still alive. `checked` holds the id map's change count when both
// were last found alive: while it has not moved, neither lookup can differ.
bool BothAlive(const Pair& p, uint64_t* checked)
{
    const uint64_t now = Instance_IdMapChanges();
    if (now == *checked) return true;
    if (!Alive(p.moved, p.movedId) || !Alive(p.other, p.otherId)) return false;
    *checked = now;
    return true;
}

void PutBack(CInstance* inst)
{
    inst->SetPosition(inst->xprevious, inst->yprevious);
    if (inst->pathState != nullptr) inst->pathState->pathPosition = inst->pathState->pathPositionPrevious;
}

void Dispatch(const Pair& p)
{
    CInstance* a = p.moved;
    CInstance* b = p.other;
    uint64_t checked = ~uint64_t(0);
    if (!BothAlive(p, &checked)) return;
    if (!a->CollisionInstance(b, false)) return;
    if ((a->instanceFlags | b->instanceFlags) & IF_DEACTIVATED) return;
    // The moved list has already been drained, so this mark makes b searched again in the next
    // phase even if it stands still.
    Collision_MarkMoved(b);
    if ((a->instanceFlags | b->instanceFlags) & IF_SOLID) {
        PutBack(a);
        PutBack(b);
    }
    Instance_PerformEvent(a, b, EV_COLLISION, b->objectIndex);
    if (!BothAlive(p, &checked)) return;
    Instance_PerformEvent(b, a, EV_COLLISION, a->objectIndex);
    if (!BothAlive(p, &checked)) return;
    if (!((g_OptionFlags >> 27) & 1u) || !((a->instanceFlags | b->instanceFlags) & IF_SOLID)) return;
    a->AdvancePath();
    b->AdvancePath();
    // Both were put back before the events, so the step is replayed with whatever speeds the
    // events left: from x 10 with hspeed 4 it tries 14, with hspeed 0 it stays. If they still
    // meet, both return again.
    a->SetPosition(a->x + a->hspeed, a->y + a->vspeed);
    b->SetPosition(b->x + b->hspeed, b->y + b->vspeed);
    if (a->CollisionInstance(b, false)) {
        PutBack(a);
        PutBack(b);
    }
}

} // namespace

void Collision_HandleEvents()
{
    ProfilerScope scope(PROFILER_KIND_SECTION, PROF_HANDLE_COLLISION);
    s_pairs.clear();
    s_memo.valid = false;
    Collision_FlushDirty();
    std::vector<CInstance*> recheck;
    while (CInstance* w = Collision_MovedFirst()) {
        Collision_UnlinkMoved(w);
        if (!Collision_IsLive(w)) continue;
        CollisionTree* tree = Collision_GetTree(w->CollisionSpace());
        tree->Search(Collision_NormalBox(w->bbox), PairVisit, w);
        // An animated mask can change shape without a move, so these instances are queued for the
        // next phase. Marking them inside the loop would refill the list it drains and keep it
        // from ending.
        if (w->instanceFlags & IF_COLLIDES_BY_MASK) {
            const SpriteInfo* s = Sprite_GetInfo(w->maskIndex >= 0 ? w->maskIndex : w->spriteIndex);
            if (s != nullptr && s->frameCount > 1) recheck.push_back(w);
        }
        w->collisionPassStamp = s_stepCounter;
    }
    ++s_stepCounter;
    for (CInstance* w : recheck) Collision_MarkMoved(w);
    const size_t count = s_pairs.size();
    s_lastPairs = int32_t(count);
    for (size_t i = 0; i < count && i < s_pairs.size(); ++i) {
        // Copied, since events run during the dispatch and the vector is shared state.
        const Pair p = s_pairs[i];
        Dispatch(p);
    }
}

int32_t Collision_LastPairCount() { return s_lastPairs; }
