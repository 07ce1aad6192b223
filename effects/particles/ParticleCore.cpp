// Particle types, the system tables, emitters and the birth of particles.
#include <algorithm>
#include <cmath>

#include "Platform/OutputChannel.h"
#include "effects/particles/ParticleMaths.h"
#include "effects/particles/Particles.h"
#include "game/Room.h"
#include "graphics/device/DrawBuiltins.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "vm/MathBuiltins.h"
#include "vm/RValueConvert.h"

// Holds the tables of particle types and particle systems, and turns emit requests into particles
// stored inside a system's emitters. A type and a system are created first, then an emitter within
// the system; bursts and direct creation reserve room in that emitter's store, and each new slot
// is filled from the type. Types and systems refer to each other by integer id, so a lookup that
// finds nothing makes most operations return quietly. Each system may also have a layer element in
// the running room, which is replaced when its layer changes. Depth changes are queued and take
// effect when the queue is applied.
ParticleServices g_ParticleServices;

namespace {

// Scales a 32-bit draw into the range from 0 to just under 1 while the value is still a double.
constexpr double kTwoToMinus32 = 1.0 / 4294967296.0;

// The index is the type id. The table owns its entries, and a null entry is a deleted type whose
// id can be handed out again.
std::vector<CParticleType*> s_types;
// The index is the system id for ids below PARTICLE_SORTED_ID_BASE; null marks a freed slot.
std::vector<CParticleSystem*> s_dense;
std::vector<CParticleSystem*> s_sorted; // by id
// A bookkeeping figure for the resource counts, doubled and halved by hand. It is not the real
// capacity of the vector.
int32_t s_sortedCapacity = 2;
// The last sorted system looked up. It does not own the record, so it must be dropped before that
// record is deleted.
CParticleSystem* s_cache = nullptr;
// Ids rather than pointers, so a system destroyed while it waits here is simply not found when the
// queue is applied.
std::vector<int32_t> s_depthQueue;
// Counts emitters with in_use set across all systems. Every place that sets or clears the flag, or
// deletes an emitter, has to keep this in step.
int32_t s_emittersInUse = 0;

// Narrowing to float can round the very largest draws up to exactly 1.0, so the upper end is not
// excluded here.
float RandomUnit() { return float(Random_NextInline() * kTwoToMinus32); }
// Random_Real(1) inline.
double RandomReal1() { return Random_NextInline() * kTwoToMinus32 * 1.0; }

} // namespace

// ---------------------------------------------------------------- types

int32_t ParticleType_Create()
{
    int32_t id = -1;
    // The lowest free slot wins: with types 0 and 2 alive, the next id is 1. An id kept after its
    // type was deleted can therefore name a different type later.
    for (size_t i = 0; i < s_types.size(); ++i)
        if (s_types[i] == nullptr) {
            id = int32_t(i);
            break;
        }
    if (id < 0) {
        s_types.push_back(nullptr);
        id = int32_t(s_types.size()) - 1;
    }
    s_types[size_t(id)] = new CParticleType();
    ParticleType_Reset(id);
    return id;
}

CParticleType* ParticleType_Get(int32_t id)
{
    return id >= 0 && size_t(id) < s_types.size() ? s_types[size_t(id)] : nullptr;
}

int32_t ParticleType_TableSize() { return int32_t(s_types.size()); }

void ParticleType_Reset(int32_t id)
{
    CParticleType* t = ParticleType_Get(id);
    if (t == nullptr) return;
    CParticleType fresh;
    // The additive flag and the last three colour entries survive a reset; every other field
    // returns to its default.
    fresh.additive = t->additive;
    for (int i = 3; i < 6; ++i) fresh.colour[i] = t->colour[i];
    *t = fresh;
}

void ParticleType_Delete(int32_t id)
{
    CParticleType* t = ParticleType_Get(id);
    if (t == nullptr) return;
    delete t;
    // The slot is emptied, not erased, because erasing would shift the ids of all later types.
    s_types[size_t(id)] = nullptr;
}

void ParticleType_SetSize(int32_t id, float min, float max, float incr, float wiggle)
{
    if (CParticleType* t = ParticleType_Get(id)) {
        t->size_xmin = t->size_ymin = min;
        t->size_xmax = t->size_ymax = max;
        t->size_xincr = t->size_yincr = incr;
        t->size_xwiggle = t->size_ywiggle = wiggle;
    }
}

void ParticleType_SetOrientation(int32_t id, float min, float max, float incr, float wiggle, bool relative)
{
    if (CParticleType* t = ParticleType_Get(id)) {
        t->ang_min = min;
        t->ang_max = max;
        t->ang_incr = incr;
        t->ang_wiggle = wiggle;
        t->ang_relative = relative ? 1 : 0;
    }
}

void ParticleType_DestroyAll()
{
    // Emptying the whole table also makes the next created type start again from id 0.
    for (CParticleType* t : s_types) delete t;
    s_types.clear();
    s_types.shrink_to_fit();
    Effect_Forget();
}

// ---------------------------------------------------------------- systems

CParticleSystem* ParticleSystem_Get(int32_t id)
{
    if (id < 0) return nullptr;
    // Ids from the base upwards live in the sorted vector and are found by binary search, which
    // depends on s_sorted staying in id order. Lower ids index the dense table directly.
    if (id >= PARTICLE_SORTED_ID_BASE) {
        if (s_cache != nullptr && s_cache->id == id) return s_cache;
        auto it = std::lower_bound(s_sorted.begin(), s_sorted.end(), id,
                                   [](const CParticleSystem* s, int32_t v) { return s->id < v; });
        if (it == s_sorted.end() || (*it)->id != id) return nullptr;
        s_cache = *it;
        return s_cache;
    }
    return size_t(id) < s_dense.size() ? s_dense[size_t(id)] : nullptr;
}

int32_t ParticleSystem_Count() { return int32_t(s_dense.size() + s_sorted.size()); }
int32_t ParticleSystem_SortedCapacity() { return s_sortedCapacity; }
int32_t ParticleSystem_PendingDepthCount() { return int32_t(s_depthQueue.size()); }
int32_t ParticleEmitter_InUseCount() { return s_emittersInUse; }

ParticleResourceCounts Particles_ResourceCounts()
{
    ParticleResourceCounts c{0, -1, 0, s_emittersInUse, 0, -1, int32_t(s_types.size())};
    for (size_t i = 0; i < s_dense.size(); ++i)
        if (s_dense[i] != nullptr) ++c.systemCount, c.systemMaxIndex = int32_t(i);
    if (!s_sorted.empty()) {
        c.systemCount += int32_t(s_sorted.size());
        // Sorted systems are numbered after all dense slots, empty ones included: 3 dense slots
        // and 2 sorted systems give a highest index of 4.
        c.systemMaxIndex = int32_t(s_dense.size() + s_sorted.size()) - 1;
    }
    c.systemAllocated = int32_t(s_dense.size()) + s_sortedCapacity;
    for (size_t i = 0; i < s_types.size(); ++i)
        if (s_types[i] != nullptr) ++c.typeCount, c.typeMaxIndex = int32_t(i);
    return c;
}

std::vector<CParticleSystem*> ParticleSystem_All()
{
    // The result is a separate list, so a caller can destroy systems while walking it without
    // disturbing the loop.
    std::vector<CParticleSystem*> all;
    for (CParticleSystem* s : s_dense)
        if (s != nullptr) all.push_back(s);
    all.insert(all.end(), s_sorted.begin(), s_sorted.end());
    return all;
}

namespace {

int32_t LayerDepthOf(int32_t layerId)
{
    CLayer* l = CLayerManager::GetLayerFromID(g_RunRoom, layerId);
    return l != nullptr ? l->depth : 0;
}

CLayerParticleElement* BoundElement(int32_t systemId)
{
    // The element carries its system id before it joins a room. It belongs to the caller until it
    // is added, so a failed add has to free it.
    CLayerParticleElement* e = CLayerManager::NewParticleElement();
    if (e != nullptr) e->system_id = systemId;
    return e;
}

void RemoveElement(int32_t elementId)
{
    // A negative id means the system has no element, which lets callers pass element_id without
    // checking it first.
    if (g_RunRoom != nullptr && elementId >= 0) CLayerManager::RemoveElementByID(g_RunRoom, elementId, false, false);
}

} // namespace

int32_t ParticleSystem_Create(int32_t layerId, bool persistent, CLayerParticleElement* element, int32_t id)
{
    auto* s = new CParticleSystem();
    // With -1 the system takes the lowest free dense slot. Any other id is the caller's choice and
    // must be at or above PARTICLE_SORTED_ID_BASE and not in use.
    if (id == -1) {
        size_t slot = s_dense.size();
        for (size_t i = 0; i < s_dense.size(); ++i)
            if (s_dense[i] == nullptr) {
                slot = i;
                break;
            }
        if (slot == s_dense.size()) {
            if (slot >= size_t(PARTICLE_TABLE_CAP)) {
                delete s;
                return -1;
            }
            s_dense.push_back(nullptr);
        }
        s_dense[slot] = s;
        id = int32_t(slot);
    } else {
        auto it = std::lower_bound(s_sorted.begin(), s_sorted.end(), id,
                                   [](const CParticleSystem* q, int32_t v) { return q->id < v; });
        if (id < PARTICLE_SORTED_ID_BASE || (it != s_sorted.end() && (*it)->id == id)) {
            delete s; // the caller broke its promise: the id is refused, not doubled
            return -1;
        }
        if (int32_t(s_sorted.size()) >= s_sortedCapacity) s_sortedCapacity *= 2;
        // Inserting at the lower_bound position keeps the vector in id order.
        s_sorted.insert(it, s);
    }
    // The id and element_id must be set before ParticleSystem_Clear, which finds the record by id
    // and preserves both. The steps after it rely on its defaults, and the layer depth would be
    // zeroed again if it were set earlier.
    s->id = id;
    s->element_id = -1;
    ParticleSystem_Clear(id, false);
    s->destroy_at_room_end = persistent ? 0 : 1;
    if (element != nullptr) {
        element->system_id = id;
        s->element_id = element->id;
    }
    if (layerId != -1) s->depth = float(LayerDepthOf(layerId));
    return id;
}

CLayerParticleElement* ParticleSystem_NewLayerElement(int32_t layerId)
{
    CRoom* room = g_RunRoom;
    CLayerParticleElement* e = CLayerManager::NewParticleElement();
    if (e == nullptr) return nullptr;
    CLayer* layer = nullptr;
    // Without a layer, the element goes on the dynamic layer at depth 0 of the running room.
    if (layerId == -1) {
        if (room == nullptr) {
            CLayerManager::FreeElement(e);
            return nullptr;
        }
        layer = CLayerManager::GetOrAddDynamicLayer(room, 0);
    } else {
        CRoom* target = Layer_GetTargetRoom();
        layer = CLayerManager::GetLayerFromID(target, layerId);
        if (layer == nullptr) {
            CLayerManager::FreeElement(e);
            return nullptr;
        }
        // The layer id was checked against the target room, but the element can only join the
        // running room. When the two differ it goes on the running room's depth 0 layer instead.
        if (target != room) {
            if (room == nullptr) {
                CLayerManager::FreeElement(e);
                return nullptr;
            }
            layer = CLayerManager::GetOrAddDynamicLayer(room, 0);
        }
    }
    if (layer == nullptr || CLayerManager::AddNewElement(room, layer, e, true) == -1) {
        // A failed add may already have linked the element to a layer. Then it has to be taken out
        // through the manager; freeing it directly would leave the layer pointing at freed memory.
        if (e->layer != nullptr) CLayerManager::RemoveElementByID(room, e->id, false, false);
        else CLayerManager::FreeElement(e);
        return nullptr;
    }
    return e;
}

void ParticleSystem_ClearParticles(int32_t id)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    for (CParticleEmitter* e : s->emitters) {
        if (e == nullptr) continue;
        // The store and the count are emptied together, because count says how many leading store
        // entries are live particles.
        e->store.clear();
        e->store.shrink_to_fit();
        e->count = 0;
    }
}

void ParticleSystem_FreeEmitters(int32_t id)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    for (CParticleEmitter* e : s->emitters) {
        // A destroyed emitter that is still draining was already subtracted in
        // ParticleEmitter_Destroy, so only those in use are subtracted here.
        if (e != nullptr && e->in_use) --s_emittersInUse;
        delete e;
    }
    s->emitters.clear();
    s->emitters.shrink_to_fit();
}

void ParticleSystem_Clear(int32_t id, bool relayer)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    ParticleSystem_ClearParticles(id);
    ParticleSystem_FreeEmitters(id);
    // Identity, element and the room-end flag outlive a clear; particles, emitters and drawing
    // state do not.
    const int32_t keepId = s->id, keepElement = s->element_id;
    const uint8_t keepDestroy = s->destroy_at_room_end;
    s->asset_index = -1;
    s->oldtonew = 1;
    s->depth = 0;
    s->xorigin = s->yorigin = s->xdraw = s->ydraw = 0;
    s->auto_update = s->auto_draw = 1;
    s->colour = 0xFFFFFF;
    s->alpha = 1;
    s->angle = 0;
    s->global_space = 0;
    static const float kIdentity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    std::copy(kIdentity, kIdentity + 16, s->matrix);
    s->id = keepId;
    s->element_id = keepElement;
    s->destroy_at_room_end = keepDestroy;
    // The system's depth is now 0, so with relayer set its element has to end up on a layer of
    // depth 0 as well.
    if (!relayer) return;
    CRoom* room = g_RunRoom;
    CLayer* layer = nullptr;
    CLayerElementBase* el = room != nullptr ? CLayerManager::GetElementFromID(room, s->element_id, &layer) : nullptr;
    // The element already sits at depth 0, so it is kept as it is.
    if (el != nullptr && layer != nullptr && layer->depth == 0) return;
    RemoveElement(s->element_id);
    s->element_id = -1;
    CLayerParticleElement* e = BoundElement(id);
    if (e == nullptr) return;
    const int32_t eid = CLayerManager::AddElementAtDepth(0, e);
    if (eid == -1) {
        CLayerManager::FreeElement(e);
        return;
    }
    s->element_id = eid;
}

void ParticleSystem_Free(int32_t id)
{
    if (id >= PARTICLE_SORTED_ID_BASE) {
        if (s_cache != nullptr && s_cache->id == id) s_cache = nullptr;
        auto it = std::lower_bound(s_sorted.begin(), s_sorted.end(), id,
                                   [](const CParticleSystem* q, int32_t v) { return q->id < v; });
        if (it == s_sorted.end() || (*it)->id != id) return;
        // Only the record and its emitters go here. The layer element is left alone, which is why
        // ParticleSystem_Destroy removes it first.
        ParticleSystem_FreeEmitters(id);
        s_cache = nullptr; // the lookup above cached the record being freed
        delete *it;
        s_sorted.erase(it);
        // Halving waits until a quarter is in use: capacity 8 with 2 left becomes 4. That leaves
        // room to add again at once without doubling back. An emptied table keeps its figure.
        if (!s_sorted.empty() && int32_t(s_sorted.size()) <= s_sortedCapacity / 4) s_sortedCapacity /= 2;
        return;
    }
    if (id < 0 || size_t(id) >= s_dense.size() || s_dense[size_t(id)] == nullptr) return;
    ParticleSystem_FreeEmitters(id);
    delete s_dense[size_t(id)];
    // The slot stays as null so the ids of the other dense systems do not move.
    s_dense[size_t(id)] = nullptr;
}

void ParticleSystem_Destroy(int32_t id)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    ParticleSystem_Clear(id, false);
    // This works after the clear because ParticleSystem_Clear keeps element_id. It must come
    // before the free, which deletes s.
    RemoveElement(s->element_id);
    ParticleSystem_Free(id);
}

void ParticleSystem_DestroyAll()
{
    // Walks a copy, since each destroy changes the tables being listed.
    for (CParticleSystem* s : ParticleSystem_All()) ParticleSystem_Destroy(s->id);
    for (CParticleSystem* s : s_sorted) delete s;
    s_sorted.clear();
    s_sortedCapacity = 2;
    for (CParticleSystem* s : s_dense) delete s;
    s_dense.clear();
    s_dense.shrink_to_fit();
    s_cache = nullptr;
    s_depthQueue.clear();
    g_EffectSystemBelow = g_EffectSystemAbove = -1;
}

void ParticleSystem_SetLayer(int32_t id, int32_t layerId)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    // The old element goes first, so a system never has two. If no new one can be placed,
    // element_id stays -1.
    RemoveElement(s->element_id);
    s->element_id = -1;
    CLayerParticleElement* e = BoundElement(id);
    if (e == nullptr) return;
    CRoom* target = Layer_GetTargetRoom();
    if (target == nullptr && g_RunRoom == nullptr) {
        CLayerManager::FreeElement(e);
        return;
    }
    CLayer* layer = CLayerManager::GetLayerFromID(target, layerId);
    if (layer != nullptr && target == g_RunRoom) {
        const int32_t eid = CLayerManager::AddNewElement(g_RunRoom, layer, e, true);
        if (eid == -1) {
            // The failed add left this element linked to the layer, so it is removed and a new one
            // is made for the fallback below.
            if (e->layer != nullptr) {
                CLayerManager::RemoveElementByID(g_RunRoom, e->id, false, false);
                e = BoundElement(id);
                if (e == nullptr) return;
            }
        } else {
            s->element_id = eid;
            s->depth = float(layer->depth);
            return;
        }
    }
    // Reached when the layer is not found, belongs to a room that is not running, or refused the
    // element. The system then keeps its own depth and is placed by that.
    const int32_t eid = CLayerManager::AddElementAtDepth(Layer_DepthToInt(s->depth), e);
    if (eid == -1) {
        CLayerManager::FreeElement(e);
        return;
    }
    s->element_id = eid;
}

void ParticleSystem_SetDepth(int32_t id, float depth)
{
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    s->depth = depth;
    // The element moves later, in ParticleSystem_ApplyDepthChanges. Each id is queued once and the
    // latest depth counts: setting 5 and then 10 moves the element once, to 10.
    if (std::find(s_depthQueue.begin(), s_depthQueue.end(), id) == s_depthQueue.end()) s_depthQueue.push_back(id);
}

void ParticleSystem_ApplyDepthChanges()
{
    if (s_depthQueue.empty()) return;
    // The queue is taken over before the loop, so a depth set during it would wait for the next
    // pass instead of changing the list being walked. The clear is needed because a moved-from
    // vector has no guaranteed contents.
    const std::vector<int32_t> queue = std::move(s_depthQueue);
    s_depthQueue.clear();
    for (int32_t id : queue) {
        CParticleSystem* s = ParticleSystem_Get(id);
        if (s == nullptr) continue;
        RemoveElement(s->element_id);
        s->element_id = -1;
        CLayerParticleElement* e = BoundElement(id);
        if (e == nullptr) continue;
        const int32_t eid = CLayerManager::AddElementAtDepth(Layer_DepthToInt(s->depth), e);
        if (eid == -1) {
            CLayerManager::FreeElement(e);
            continue;
        }
        s->element_id = eid;
    }
}

// ---------------------------------------------------------------- emitters

int32_t ParticleEmitter_Create(int32_t systemId)
{
    CParticleSystem* s = ParticleSystem_Get(systemId);
    if (s == nullptr) return -1;
    int32_t index = -1;
    for (size_t i = 0; i < s->emitters.size(); ++i) {
        CParticleEmitter* e = s->emitters[i];
        // A draining emitter is no longer in use but is still passed over, so its slot is not
        // taken for a new one yet.
        if (e != nullptr && !e->in_use && !e->draining) {
            index = int32_t(i);
            break;
        }
    }
    if (index < 0) {
        if (s->emitters.size() >= size_t(PARTICLE_TABLE_CAP)) return -1;
        s->emitters.push_back(new CParticleEmitter());
        index = int32_t(s->emitters.size()) - 1;
    }
    // The flag has to be set before the reset, because ParticleEmitter_Get returns null for an
    // emitter not in use and the reset would do nothing.
    s->emitters[size_t(index)]->in_use = 1;
    ++s_emittersInUse;
    ParticleEmitter_Reset(systemId, index);
    return index;
}

CParticleEmitter* ParticleEmitter_Get(int32_t systemId, int32_t index)
{
    CParticleSystem* s = ParticleSystem_Get(systemId);
    if (s == nullptr || index < 0 || index >= s->EmitterCount()) return nullptr;
    CParticleEmitter* e = s->emitters[size_t(index)];
    return e != nullptr && e->in_use ? e : nullptr;
}

void ParticleEmitter_Reset(int32_t systemId, int32_t index)
{
    CParticleEmitter* e = ParticleEmitter_Get(systemId, index);
    if (e == nullptr) return;
    // Settings return to their defaults, but store and count are not touched, so particles already
    // emitted stay.
    e->draining = 0;
    e->name.clear();
    e->has_name = false;
    e->enabled = 1;
    e->mode = -1;
    e->number = 0;
    e->relative = 0;
    e->delay_min = e->delay_max = e->delay_countdown = 0;
    e->delay_unit = 1;
    e->interval_min = e->interval_max = e->interval_countdown = 0;
    e->interval_unit = 1;
    e->xmin = e->xmax = e->ymin = e->ymax = 0;
    e->distribution = e->shape = 0;
    e->type = 0;
}

void ParticleEmitter_Destroy(int32_t systemId, int32_t index)
{
    CParticleEmitter* e = ParticleEmitter_Get(systemId, index);
    if (e == nullptr) return;
    e->name.clear();
    e->has_name = false;
    // The emitter object and its particles remain in the system. Clearing in_use hides it from
    // ParticleEmitter_Get, so a second destroy does nothing and the counter drops once.
    --s_emittersInUse;
    e->in_use = 0;
    e->draining = 1;
}

void ParticleEmitter_Burst(int32_t systemId, int32_t index, int32_t type, float number)
{
    CParticleEmitter* e = ParticleEmitter_Get(systemId, index);
    if (e == nullptr || !e->enabled) return;
    ParticleEmitter_EmitInRegion(ParticleSystem_Get(systemId), e, e->xmin, e->ymin, e->xmax - e->xmin,
                                 e->ymax - e->ymin, e->shape, e->distribution, type, number);
}

void ParticleEmitter_SetStream(int32_t systemId, int32_t index, int32_t type, float number)
{
    CParticleSystem* s = ParticleSystem_Get(systemId);
    if (s == nullptr) {
        g_DebugOutput.Output("part_emitter_stream :: particle system does not exist!\n");
        return;
    }
    if (index < 0 || index >= s->EmitterCount() || s->emitters[size_t(index)] == nullptr) {
        g_DebugOutput.Output("part_emitter_stream :: specified emitter does not exist\n");
        return;
    }
    // This only records what to emit; no particle is born here.
    s->emitters[size_t(index)]->number = number;
    s->emitters[size_t(index)]->type = type;
}

namespace {

double PickCountdown(double a, double b, int32_t unit)
{
    const double lo = std::min(a, b);
    const double range = std::max(a, b) - lo;
    // The bounds may come in either order. Equal bounds, or a range that is not a number, give the
    // lower value without taking a random number.
    if (!(range > 0)) return lo;
    if (unit == 1) {
        // A range below one whole step has nothing to pick from.
        const double whole = std::fabs(range);
        if (!(whole >= 1.0)) return lo;
        // Whole steps above the lower bound, with the upper bound left out: 2 and 5 give k = 3 and
        // a result of 2, 3 or 4. The limit comes before the conversion, since converting a double
        // too large for the integer type is undefined.
        const uint64_t k = whole >= 4294967295.0 ? 4294967295ull : uint64_t(whole);
        return double(Random_Next() % k) + lo;
    }
    return lo + Random_Real(range);
}

} // namespace

void ParticleEmitter_ResetDelay(CParticleEmitter* e)
{
    e->delay_countdown = PickCountdown(e->delay_min, e->delay_max, e->delay_unit);
}

void ParticleEmitter_ResetInterval(CParticleEmitter* e)
{
    e->interval_countdown = PickCountdown(e->interval_min, e->interval_max, e->interval_unit);
}

// ---------------------------------------------------------------- birth

float Random_Distributed(float min, float max, int32_t distribution)
{
    const float range = max - min;
    if (!(range > 0)) return min;
    if (distribution == 1 || distribution == 2) {
        float h, f, u;
        // Rejection sampling of a bell curve: h is spread evenly over -3 to 3 and kept with
        // probability exp(-h*h/2). A value at 0 nearly always passes, one at 3 about once in 90
        // tries.
        do {
            h = (RandomUnit() - 0.5f) * 6.0f;
            f = particle_maths::Exp(-h * h / 2.0f);
            u = RandomUnit();
        } while (!(f > u));
        // Distribution 1 shifts the bell so its peak lies mid-range. Distribution 2 wraps the
        // negative half round, so values gather at both ends: h = -1 becomes 5 and lands at 5/6 of
        // the range, h = 1 at 1/6.
        const float v = distribution == 1 ? h + 3.0f : (h < 0 ? h + 6.0f : h);
        return v * 0.16666667f * range + min;
    }
    return float(RandomReal1()) * range + min;
}

namespace {

// An empty or reversed range gives a and takes no random number.
float Pick(float a, float b) { return b - a > 0 ? a + float(RandomReal1()) * (b - a) : a; }

int32_t ChannelPick(uint32_t a, uint32_t b)
{
    return Double_SaturateToInt32(Random_Distributed(float(a), float(b), 0));
}

} // namespace

void Particle_ComputeColour(CParticle* p)
{
    const uint32_t* c = p->colour_param;
    // Covers birth, and a life below 1, which must not reach the divisions further down. Modes 3
    // to 5 draw at random here, so calling this again before the particle ages gives a new colour.
    if (p->age < 1 || p->life < 1) {
        switch (p->colour_mode) {
        case 0: case 1: case 2: p->colour = c[0]; break;
        case 3: {
            const int32_t r = ChannelPick(c[0], c[1]);
            const int32_t g = ChannelPick(c[2], c[3]);
            const int32_t b = ChannelPick(c[4], c[5]);
            // Red sits in the low byte, then green, then blue: 255, 128, 0 packs to 0x0080FF.
            p->colour = uint32_t(r & 255) | uint32_t(g & 255) << 8 | uint32_t(b & 255) << 16;
            break;
        }
        case 4: {
            const int32_t h = std::clamp(ChannelPick(c[0], c[1]), 0, 255);
            const int32_t s = std::clamp(ChannelPick(c[2], c[3]), 0, 255);
            const int32_t v = std::clamp(ChannelPick(c[4], c[5]), 0, 255);
            p->colour = Colour_FromHSV(float(h), float(s), float(v));
            break;
        }
        case 5: p->colour = Colour_Merge(c[0], c[1], float(Random_Real(1.0))); break;
        default: break;
        }
        return;
    }
    switch (p->colour_mode) {
    case 0: p->colour = c[0]; break;
    case 1: p->colour = Colour_Merge(c[0], c[1], std::min(float(p->age) / float(p->life), 1.0f)); break;
    case 2: {
        // Runs from 0 to 2 across the life, with the middle colour at 1. For a life of 100, age 25
        // gives 0.5, halfway from the first to the second colour, and age 75 gives 1.5, halfway
        // from the second to the third.
        const float t = std::min(2.0f * float(p->age) / float(p->life), 2.0f);
        p->colour = t >= 1 ? Colour_Merge(c[1], c[2], t - 1) : Colour_Merge(c[0], c[1], t);
        break;
    }
    // Modes 3 to 5 keep the colour picked at birth.
    default: break;
    }
}

void Particle_Init(CParticleSystem* s, float x, float y, int32_t typeId, CParticle* p)
{
    const CParticleType* t = ParticleType_Get(typeId);
    // The slot is left unfilled when the type is missing, so callers check the type before they
    // count the particle.
    if (t == nullptr) return;
    p->x = p->xprevious = x;
    p->y = p->yprevious = y;
    p->alive = 1;
    p->type = typeId;
    p->speed = Pick(t->speed_min, t->speed_max);
    p->direction = Pick(t->dir_min, t->dir_max);
    p->angle = Pick(t->ang_min, t->ang_max);
    p->life = Double_SaturateToInt32(Pick(float(t->life_min), float(t->life_max)));
    p->age = 0;
    p->colour_mode = t->colour_mode;
    // The particle gets its own copy of the colour parameters, so later edits to the type do not
    // recolour it. Mode, parameters, life and age must all be set before the colour is computed.
    std::copy(t->colour, t->colour + 6, p->colour_param);
    Particle_ComputeColour(p);
    p->alpha = t->alpha1;
    // One draw serves both axes, so width and height grow together: ranges 1 to 3 and 2 to 4 with
    // r = 0.5 give 2 and 3.
    const float r = RandomUnit();
    p->xsize = t->size_xmin + (t->size_xmax - t->size_xmin) * r;
    p->ysize = t->size_ymin + (t->size_ymax - t->size_ymin) * r;
    p->start_frame = t->random ? int32_t(Random_NextInline() % 10000u) : t->frame;
    p->frame = float(p->start_frame);
    // Adds the matrix's rotation in degrees, so the direction turns with the system: entries m[0]
    // = 0 and m[4] = 1 add 90.
    if (s != nullptr && s->global_space) p->direction += std::atan2(s->matrix[4], s->matrix[0]) * 57.295776f;
    p->seed = int32_t(Random_NextInline() % 100000u);
}

namespace {

// Room for n more particles, within the store cap; how many fit.
int64_t Reserve(CParticleEmitter* e, int64_t n)
{
    if (n <= 0) return 0;
    n = std::min<int64_t>(n, PARTICLE_STORE_CAP - e->count);
    if (n <= 0) return 0;
    // Grows with 100 spare slots, so steady emission does not resize each time: an empty store
    // asked for 5 becomes 105. Resizing can move the particles, so pointers into the store must be
    // taken after this call.
    if (int64_t(e->count) + n >= int64_t(e->store.size()))
        e->store.resize(size_t(std::min<int64_t>(int64_t(e->count) + n + 100, PARTICLE_STORE_CAP + 100)));
    return n;
}

} // namespace

void ParticleEmitter_AddParticles(CParticleSystem* s, CParticleEmitter* e, float x, float y, int32_t typeId, int64_t n,
                                  bool fixedColour, uint32_t colour)
{
    if (e == nullptr) return;
    n = Reserve(e, n);
    // Without a type Particle_Init would fill nothing, and the loop would count stale slots as
    // live particles.
    if (ParticleType_Get(typeId) == nullptr) return;
    for (int64_t k = 0; k < n; ++k) {
        CParticle* p = &e->store[size_t(e->count)];
        Particle_Init(s, x, y, typeId, p);
        if (fixedColour) {
            // Mode 0 with the colour as its first parameter makes later recomputation return this
            // same colour, whatever the type says.
            p->colour_mode = 0;
            p->colour_param[0] = colour;
            p->colour = colour;
        }
        ++e->count;
    }
}

void ParticleEmitter_EmitInRegion(CParticleSystem* s, CParticleEmitter* e, float x, float y, float w, float h,
                                  int32_t shape, int32_t distribution, int32_t typeId, float number)
{
    if (s == nullptr || e == nullptr) return;
    double num = number;
    // The number becomes a density over the region's area: 10 over 200 by 100 gives 6 particles.
    if (e->relative) num = double(w) * double(h) * num * 0.00003;
    if (num < 0) {
        // A chance of 1 in k; a fraction above -1 counts as k = 1.
        const int64_t k = std::max<int64_t>(1, Double_ToInt64(std::fabs(num)));
        if (Random_Next() % uint64_t(k) != 0) return;
        num = 1;
    }
    // Counts beyond what a store holds are cut before the fraction is added.
    int64_t count = std::min<int64_t>(Double_ToInt64(num), PARTICLE_STORE_CAP);
    // The leftover fraction is the chance of one more particle: 2.3 cut to 2 gives 3 about three
    // times in ten. A number limited by the cap leaves 1 or more and adds nothing.
    const double frac = num - double(count);
    if (frac > 0 && frac < 1 && Random_Next() * kTwoToMinus32 <= frac) ++count;
    if (count <= 0) return;
    count = Reserve(e, count);
    if (count <= 0 || ParticleType_Get(typeId) == nullptr) return;
    // A point is the origin plus a times the width vector (ux, uy) plus b times the height vector
    // (vx, vy). By default the region is aligned with the axes.
    float ox = x, oy = y, ux = w, uy = 0, vx = 0, vy = h;
    if (s->global_space) {
        const float* m = s->matrix;
        const float px = x + s->xdraw, py = y + s->ydraw;
        // In global space the corner takes the full transform, including the drawing offset and
        // translation. The two edge vectors take only the rotation and scale.
        ox = px * m[0] + py * m[4] + m[12];
        oy = px * m[1] + py * m[5] + m[13];
        ux = w * m[0];
        uy = w * m[1];
        vx = h * m[4];
        vy = h * m[5];
    }
    // The header has no increment because rejected points try again; k rises only when a particle
    // is made.
    for (int64_t k = 0; k < count;) {
        float a = Random_Distributed(0, 1, distribution);
        float b = Random_Distributed(0, 1, distribution);
        // With both values drawn towards the ends, points would gather in the corners. Replacing
        // one of them with an even draw spreads them along the edges. Shape 3 is left out because
        // it uses a alone.
        if (distribution == 2 && shape != 3) {
            const float r1 = RandomUnit(), r2 = RandomUnit();
            if (r1 < 0.5f) a = r2;
            else b = r2;
        }
        // Keeps points within the ellipse that fits the region: a = b = 0.1 gives 0.32, above
        // 0.25, and is drawn again.
        if (shape == 1 && (a - 0.5f) * (a - 0.5f) + (b - 0.5f) * (b - 0.5f) > 0.25f) continue;
        // Keeps the diamond joining the middles of the sides: a = b = 0.2 gives 0.6 and is drawn
        // again.
        if (shape == 2 && std::fabs(a - 0.5f) + std::fabs(b - 0.5f) > 0.5f) continue;
        // Puts every point on the diagonal from the region's origin to its opposite corner.
        if (shape == 3) b = a;
        // Room for count was made above: the particle goes straight to its slot.
        Particle_Init(s, ox + a * ux + b * vx, oy + a * uy + b * vy, typeId, &e->store[size_t(e->count)]);
        ++e->count;
        ++k;
    }
}

void ParticleSystem_CreateParticlesColour(int32_t systemId, float x, float y, int32_t typeId, uint32_t colour,
                                          int64_t n, bool fixedColour)
{
    CParticleSystem* s = ParticleSystem_Get(systemId);
    if (s == nullptr) {
        g_DebugOutput.Output("part_particles_create :: particle system does not exist!\n");
        return;
    }
    if (ParticleType_Get(typeId) == nullptr) {
        g_DebugOutput.Output("part_particles_create :: particle type does not exist!\n");
        return;
    }
    int32_t index = -1;
    for (int32_t i = 0; i < s->EmitterCount(); ++i) {
        const CParticleEmitter* e = s->emitters[size_t(i)];
        // The first enabled emitter in use hosts the particles, whatever its own settings. If
        // there is none, a new one is created and stays in the system for later calls.
        if (e != nullptr && e->enabled && e->in_use) {
            index = i;
            break;
        }
    }
    if (index < 0) index = ParticleEmitter_Create(systemId);
    if (index < 0) return;
    // The emitter is looked up by index only now, since creating one may have reallocated the
    // list.
    ParticleEmitter_AddParticles(s, s->emitters[size_t(index)], x, y, typeId, n, fixedColour, colour);
}
