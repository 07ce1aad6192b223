// Layer manager: pools, list order, id maps, element and instance placement,
// depth changes and deferred removal.
#include "graphics/layers/LayerManager.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "game/InstanceCreate.h"
#include "game/InstanceVariables.h"
#include "game/Room.h"
#include "graphics/layers/LayerScripts.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"

SequenceElementHooks g_SequenceElementHooks;
// Shared by all rooms and counted up by AddNewElement and AddInstance, so an id is not handed out
// twice when a layer is carried from one room to another.
int32_t g_NextElementId = 0;
int32_t g_LastDynamicLayerId = 0;
int32_t g_MaxRoomLayerId = 0;
// Layers between rooms. RemoveUILayers and CleanRoomLayers put layers here that are not of the
// room type, and PendingLayersFlush links them into the next room.
CLayerList g_PendingLayers;
// Clears only the top bit of a tile word, until something narrows it. InitPools sets it back to
// this value.
uint32_t g_TilemapGlobalMask = 0x7FFFFFFFu;
// Counts layers and elements together: FreeLayer and FreeElement each add one.
uint64_t g_LayerRecordsFreed = 0;

namespace {

// A pool of records: `count` at first, refilled with `count` when it first
// runs dry and with twice the previous refill after that. Records are taken
// from and returned to the front.
template <typename T>
struct Pool {
    // Owns the records. The free list only points into these arrays, so a batch may not go away
    // while one of its records is in use.
    std::vector<std::unique_ptr<T[]>> batches;
    std::vector<T*> free;
    // Size of the next batch. After Init(32) the pool adds 32, then 64, then 128, so its total
    // goes 32, 64, 128, 256.
    int32_t refill = 0;
    void Init(int32_t count)
    {
        Add(count);
        refill = count;
    }
    void Add(int32_t n)
    {
        batches.emplace_back(new T[static_cast<size_t>(n)]);
        T* batch = batches.back().get();
        // Pushed from the last to the first, so that Take, which works from the back of the
        // vector, hands the batch out in memory order.
        for (int32_t i = n - 1; i >= 0; --i) free.push_back(&batch[i]);
    }
    void Grow()
    {
        // A pool that was never initialised, or was cleared, has no refill size yet and starts
        // with 32.
        if (refill <= 0) refill = 32;
        Add(refill);
        refill *= 2;
    }
    T* Take()
    {
        if (free.empty()) Grow();
        T* r = free.back();
        free.pop_back();
        return r;
    }
    // The record is overwritten with a fresh one, so the next Take gets default values. Pointers
    // it held are lost here; whatever it owned must be freed first, and its list links must be
    // read before the call.
    void Give(T* r)
    {
        *r = T();
        free.push_back(r);
    }
    // Destroys the records themselves, so pointers still held to any of them dangle afterwards.
    void Clear()
    {
        free.clear();
        batches.clear();
        refill = 0;
    }
};

// Never destroyed by exit handlers: rooms freed from static destructors
// still reach the pools (FreePools empties them at shutdown).
struct LayerGlobals {
    Pool<CLayer> layers;
    Pool<CLayerBackgroundElement> backgrounds;
    Pool<CLayerInstanceElement> instances;
    Pool<CLayerOldTilemapElement> oldTilemaps;
    Pool<CLayerSpriteElement> sprites;
    Pool<CLayerTilemapElement> tilemaps;
    Pool<CLayerParticleElement> particles;
    Pool<CLayerTileElement> tiles;
    Pool<CLayerSequenceElement> sequences;
    Pool<CLayerTextElement> texts;
    Pool<COldTileBlock> blocks;
    // Elements waiting for Layer_ApplyPendingRemovals. An element that is removed earlier has to
    // be taken out of here, or the later pass would use a freed record.
    std::unordered_set<CLayerElementBase*> pendingRemovals;
    // Instances waiting for Layer_ApplyDepthChanges. Slots can be null, because
    // Layer_ForgetInstance blanks them.
    std::vector<CInstance*> depthQueue;
};
LayerGlobals& G()
{
    static LayerGlobals* g = new LayerGlobals();
    return *g;
}
bool s_PoolsReady = false;

// Lets layers and elements be made before anyone has called InitPools, and again after FreePools.
void EnsurePools()
{
    if (!s_PoolsReady) CLayerManager::InitPools();
}

template <typename T>
T* TakeElement(Pool<T>& pool, uint32_t kind)
{
    EnsurePools();
    T* e = pool.Take();
    e->type = kind;
    return e;
}

// Leaves the maps and e->layer alone. Only an element without a previous neighbour can be
// recognised as not being on this list; one that has a neighbour is taken to belong to this layer,
// so the caller must pass the right one or the count and the ends go wrong.
void UnlinkElement(CLayer* layer, CLayerElementBase* e)
{
    CLayerElementList& l = layer->elements;
    if (e->prev != nullptr) e->prev->next = e->next;
    else if (l.first == e) l.first = e->next;
    else return; // not on this list
    if (e->next != nullptr) e->next->prev = e->prev;
    else l.last = e->prev;
    e->next = e->prev = nullptr;
    --l.element_count;
}

// A null `after` means the front. The element must not be on a list, since its links are
// overwritten. On an empty list both ends come to point at it.
void InsertElementAfter(CLayer* layer, CLayerElementBase* after, CLayerElementBase* e)
{
    CLayerElementList& l = layer->elements;
    e->prev = after;
    e->next = after != nullptr ? after->next : l.first;
    if (e->next != nullptr) e->next->prev = e;
    else l.last = e;
    if (after != nullptr) after->next = e;
    else l.first = e;
    ++l.element_count;
}

void UnlinkLayer(CLayerList& list, CLayer* layer)
{
    if (layer->prev != nullptr) layer->prev->next = layer->next;
    else if (list.first == layer) list.first = layer->next;
    else return;
    if (layer->next != nullptr) layer->next->prev = layer->prev;
    else list.last = layer->prev;
    layer->next = layer->prev = nullptr;
    --list.count;
}

// A null `before` means the end. As with elements, the layer must be unlinked first.
void InsertLayerBefore(CLayerList& list, CLayer* before, CLayer* layer)
{
    layer->next = before;
    layer->prev = before != nullptr ? before->prev : list.last;
    if (layer->prev != nullptr) layer->prev->next = layer;
    else list.first = layer;
    if (before != nullptr) before->prev = layer;
    else list.last = layer;
    ++list.count;
}

bool OnInactiveList(const CInstance* inst) { return inst != nullptr && (inst->instanceFlags & IF_ON_INACTIVE_LIST) != 0; }

// An element whose instance is still null counts as active, because OnInactiveList is false for
// null. It therefore belongs to the leading run that AddElement and MergeLayers look for.
bool IsActiveInstanceElement(const CLayerElementBase* e)
{
    if (e->Kind() != eLayerElement_Instance) return false;
    const auto* ie = static_cast<const CLayerInstanceElement*>(e);
    return !OnInactiveList(ie->instance);
}

// Both UI flags are set or cleared each time, so an instance that moves between kinds of layer
// keeps no flag from the former one.
void SetInstanceLayerFlags(CInstance* inst, const CLayer* layer)
{
    inst->instanceFlags |= IF_ON_LAYER;
    inst->layer = layer->id;
    if (layer->type == eLayerType_Room) inst->instanceFlags &= ~IF_ON_UI_LAYER;
    else inst->instanceFlags |= IF_ON_UI_LAYER;
    if (layer->type == eLayerType_GUISpace) inst->instanceFlags |= IF_GUI_SPACE;
    else inst->instanceFlags &= ~IF_GUI_SPACE;
}

void ClearInstanceLayerFlags(CInstance* inst)
{
    inst->layer = -1;
    inst->instanceFlags &= ~(IF_ON_LAYER | IF_ON_UI_LAYER | IF_GUI_SPACE);
}

// Turns a null room into a null state, so the public methods need a single check for both.
CRoomLayers* State(CRoom* room) { return room != nullptr ? &room->layerState : nullptr; }

bool LayerEmpty(const CLayer* l) { return l->elements.element_count == 0; }

} // namespace

// --- Effect info -----------------------------------------------------------

CLayerEffectInfo::~CLayerEffectInfo()
{
    free(name);
    for (int32_t i = 0; i < param_count; ++i) {
        CLayerEffectParam& p = effectParams[i];
        free(p.name);
        // Type 4 holds an array of separately allocated strings, so each one goes before the array
        // does.
        if (p.type == 4 && p.values != nullptr) {
            char** texts = static_cast<char**>(p.values);
            for (int32_t j = 0; j < p.count; ++j) free(texts[j]);
        }
        free(p.values);
    }
    delete[] effectParams;
}

// A deep copy: the destructor frees names, strings and value arrays, so two records must not share
// any of them.
CLayerEffectInfo* CLayerEffectInfo::Copy() const
{
    auto* c = new CLayerEffectInfo();
    c->name = name != nullptr ? strdup(name) : nullptr;
    c->singleLayerOnly = singleLayerOnly;
    c->param_count = param_count;
    c->effectParams = param_count > 0 ? new CLayerEffectParam[static_cast<size_t>(param_count)] : nullptr;
    for (int32_t i = 0; i < param_count; ++i) {
        const CLayerEffectParam& s = effectParams[i];
        CLayerEffectParam& d = c->effectParams[i];
        d.name = s.name != nullptr ? strdup(s.name) : nullptr;
        d.type = s.type;
        d.count = s.count;
        if (s.count <= 0 || s.values == nullptr) continue;
        if (s.type == 4) {
            char** texts = static_cast<char**>(calloc(static_cast<size_t>(s.count), sizeof(char*)));
            for (int32_t j = 0; j < s.count; ++j) {
                const char* t = static_cast<char**>(s.values)[j];
                texts[j] = t != nullptr ? strdup(t) : nullptr;
            }
            d.values = texts;
        } else {
            // Type 3 takes one byte per value and the remaining types four, so 3 values need 3 or
            // 12 bytes.
            const size_t size = static_cast<size_t>(s.count) * (s.type == 3 ? 1u : 4u);
            d.values = malloc(size);
            memcpy(d.values, s.values, size);
        }
    }
    return c;
}

// --- Layer record ----------------------------------------------------------

CLayer::CLayer()
{
    RValue_SetReal(&beginScript, -1.0);
    RValue_SetReal(&endScript, -1.0);
    RValue_SetUndefined(&effect);
}

// Frees what the layer owns and its elements, but touches no room maps and no instance flags. Use
// RemoveLayer for a layer that is live in a room.
void CLayer::Release()
{
    if (owns_name) free(const_cast<char*>(name));
    name = nullptr;
    owns_name = false;
    delete effectInfo;
    effectInfo = nullptr;
    RValue_Free(&beginScript);
    RValue_Free(&endScript);
    RValue_Free(&effect);
    while (elements.first != nullptr) {
        CLayerElementBase* e = elements.first;
        // Unlinked before it is freed, because freeing wipes the links. It also lets the loop end
        // for an element FreeElement does not handle.
        UnlinkElement(this, e);
        CLayerManager::FreeElement(e);
    }
}

void CLayer::Reset()
{
    *this = CLayer();
}

// --- Pools -----------------------------------------------------------------

void CLayerManager::InitPools()
{
    // A second call changes nothing; in particular it does not reset the tile mask.
    if (s_PoolsReady) return;
    G().layers.Init(32);
    G().backgrounds.Init(32);
    G().instances.Init(256);
    G().oldTilemaps.Init(32);
    G().sprites.Init(64);
    G().tilemaps.Init(32);
    G().particles.Init(32);
    G().tiles.Init(1024);
    G().sequences.Init(32);
    G().texts.Init(32);
    G().blocks.Init(32);
    g_TilemapGlobalMask = 0x7FFFFFFFu;
    s_PoolsReady = true;
}

void CLayerManager::FreePools()
{
    // The carried layers go first, since FreeLayer returns their records to pools that must still
    // exist at that point.
    while (g_PendingLayers.first != nullptr) {
        CLayer* l = g_PendingLayers.first;
        UnlinkLayer(g_PendingLayers, l);
        FreeLayer(l);
    }
    G().layers.Clear();
    G().backgrounds.Clear();
    G().instances.Clear();
    G().oldTilemaps.Clear();
    G().sprites.Clear();
    G().tilemaps.Clear();
    G().particles.Clear();
    G().tiles.Clear();
    G().sequences.Clear();
    G().texts.Clear();
    G().blocks.Clear();
    // These point at records that have just been destroyed, so they may not survive the pools.
    G().pendingRemovals.clear();
    G().depthQueue.clear();
    G().depthQueue.shrink_to_fit();
    // The next New call sets the pools up again through EnsurePools.
    s_PoolsReady = false;
}

CLayer* CLayerManager::NewLayer()
{
    EnsurePools();
    return G().layers.Take();
}

// The caller must already have taken the layer off its list and out of layer_map; both would
// otherwise keep pointing at a record that the pool hands out again.
void CLayerManager::FreeLayer(CLayer* layer)
{
    if (layer == nullptr) return;
    ++g_LayerRecordsFreed;
    layer->Release();
    G().layers.Give(layer);
}

CLayerBackgroundElement* CLayerManager::NewBackgroundElement() { return TakeElement(G().backgrounds, eLayerElement_Background); }
CLayerInstanceElement* CLayerManager::NewInstanceElement() { return TakeElement(G().instances, eLayerElement_Instance); }
CLayerOldTilemapElement* CLayerManager::NewOldTilemapElement() { return TakeElement(G().oldTilemaps, eLayerElement_OldTilemap); }
CLayerSpriteElement* CLayerManager::NewSpriteElement() { return TakeElement(G().sprites, eLayerElement_Sprite); }
CLayerTilemapElement* CLayerManager::NewTilemapElement() { return TakeElement(G().tilemaps, eLayerElement_Tilemap); }
CLayerParticleElement* CLayerManager::NewParticleElement() { return TakeElement(G().particles, eLayerElement_Particle); }
CLayerTileElement* CLayerManager::NewTileElement() { return TakeElement(G().tiles, eLayerElement_Tile); }
CLayerSequenceElement* CLayerManager::NewSequenceElement() { return TakeElement(G().sequences, eLayerElement_Sequence); }
CLayerTextElement* CLayerManager::NewTextElement() { return TakeElement(G().texts, eLayerElement_Text); }

// Frees what the element owns and returns the record to the pool for its kind. The caller unlinks
// it and clears the map entries first, because the record is wiped and soon reused.
void CLayerManager::FreeElement(CLayerElementBase* e)
{
    if (e == nullptr) return;
    ++g_LayerRecordsFreed;
    free(e->clip_rect);
    e->clip_rect = nullptr;
    switch (e->Kind()) {
    case eLayerElement_Background: {
        auto* b = static_cast<CLayerBackgroundElement*>(e);
        delete b->background;
        G().backgrounds.Give(b);
        return;
    }
    case eLayerElement_Instance: G().instances.Give(static_cast<CLayerInstanceElement*>(e)); return;
    case eLayerElement_OldTilemap: {
        auto* o = static_cast<CLayerOldTilemapElement*>(e);
        free(o->source);
        for (COldTileBlock* b = o->blocks.first; b != nullptr;) {
            // Read before Give, which resets the block and its link.
            COldTileBlock* n = b->next;
            G().blocks.Give(b);
            b = n;
        }
        G().oldTilemaps.Give(o);
        return;
    }
    case eLayerElement_Sprite: G().sprites.Give(static_cast<CLayerSpriteElement*>(e)); return;
    case eLayerElement_Tilemap: {
        auto* t = static_cast<CLayerTilemapElement*>(e);
        free(t->tiles); // decoded or builtin-made copies are owned; coded words stay in the game data
        G().tilemaps.Give(t);
        return;
    }
    case eLayerElement_Particle: G().particles.Give(static_cast<CLayerParticleElement*>(e)); return;
    case eLayerElement_Tile: G().tiles.Give(static_cast<CLayerTileElement*>(e)); return;
    case eLayerElement_Sequence: G().sequences.Give(static_cast<CLayerSequenceElement*>(e)); return;
    case eLayerElement_Text: {
        auto* t = static_cast<CLayerTextElement*>(e);
        // Text that is not owned belongs to someone else and is only forgotten here.
        if (t->owns_text) free(const_cast<char*>(t->text));
        G().texts.Give(t);
        return;
    }
    default: return; // unknown kinds are never made by the pools
    }
}

// --- Layers ----------------------------------------------------------------

int32_t CLayerManager::NewLayerId()
{
    // Takes the larger counter so that a new id clashes with neither earlier dynamic layers nor
    // the room's own. With 5 and 12 the next ids are 13 and 14.
    const int32_t base = g_LastDynamicLayerId > g_MaxRoomLayerId ? g_LastDynamicLayerId : g_MaxRoomLayerId;
    g_LastDynamicLayerId = base + 1;
    return g_LastDynamicLayerId;
}

// Keeps layers that are not of the room type in front of the room layers, with depths ascending
// within the room layers. A room layer skips the others and stops at the first room layer that is
// deeper; any other layer stops at the first room layer at the latest. Equal depths go behind:
// adding 100 to room layers 0, 100, 200 places it just before 200.
void CLayerManager::LinkLayer(CRoom* room, CLayer* n)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || n == nullptr) return;
    CLayer* at = s->layers.first;
    for (; at != nullptr; at = at->next) {
        const bool typeOk = n->type != eLayerType_Room || at->type == n->type;
        const bool depthOk = n->depth < at->depth || (n->type != eLayerType_Room && at->type == eLayerType_Room);
        if (typeOk && depthOk) break;
    }
    InsertLayerBefore(s->layers, at, n);
    s->layer_map[n->id] = n;
}

// Makes a dynamic layer, the kind that is removed once its last element has gone and that may be
// merged with another. Without a room it stays unlinked and the caller has to keep the pointer.
CLayer* CLayerManager::AddLayerAtDepth(CRoom* room, int32_t depth)
{
    CLayer* l = NewLayer();
    l->id = NewLayerId();
    l->depth = depth;
    l->dynamic = 1;
    if (room != nullptr) LinkLayer(room, l);
    return l;
}

CLayer* CLayerManager::AddLayer(CRoom* room, int32_t depth, const char* name, int32_t type)
{
    CLayer* l = NewLayer();
    l->id = NewLayerId();
    l->depth = depth;
    l->type = type;
    if (name != nullptr) {
        // The name is copied, so the caller's string may go away; owns_name makes Release free the
        // copy.
        l->name = strdup(name);
        l->owns_name = true;
    }
    if (room != nullptr) LinkLayer(room, l);
    return l;
}

void CLayerManager::RemoveLayer(CRoom* room, int32_t layerId)
{
    CRoomLayers* s = State(room);
    if (s == nullptr) return;
    CLayer* l = GetLayerFromID(room, layerId);
    // A destroy event run from the loop below can ask for the same layer again. The flag turns
    // that call away, so the layer is not freed while the outer call still uses it.
    if (l == nullptr || l->deleting) return;
    l->deleting = 1;
    // Removing an instance element may run destroy events that change this
    // list: always restart from the front.
    while (l->elements.first != nullptr) {
        CLayerElementBase* e = l->elements.first;
        const int32_t before = l->elements.element_count;
        RemoveElement(room, l, e, true, true);
        // RemoveElement refuses unknown kinds and leaves the list as it was, which an unchanged
        // count and first element show.
        if (l->elements.element_count == before && l->elements.first == e) {
            UnlinkElement(l, e); // unknown kind: forget it rather than loop
        }
    }
    UnlinkLayer(s->layers, l);
    s->layer_map.erase(l->id);
    FreeLayer(l);
}

CLayer* CLayerManager::GetLayerFromID(CRoom* room, int32_t id)
{
    CRoomLayers* s = State(room);
    if (s == nullptr) return nullptr;
    auto it = s->layer_map.find(id);
    return it != s->layer_map.end() ? it->second : nullptr;
}

// The comparison ignores case, and the first match in list order wins when names repeat.
CLayer* CLayerManager::GetLayerFromName(CRoom* room, const char* name)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || name == nullptr) return nullptr;
    for (CLayer* l = s->layers.first; l != nullptr; l = l->next)
        if (l->name != nullptr && strcasecmp(l->name, name) == 0) return l;
    return nullptr;
}

CLayer* CLayerManager::GetLayerAtDepth(CRoom* room, int32_t depth, bool dynamicOnly)
{
    CRoomLayers* s = State(room);
    if (s == nullptr) return nullptr;
    for (CLayer* l = s->layers.first; l != nullptr; l = l->next) {
        if (l->depth > depth) break;
        if (l->depth == depth && (!dynamicOnly || l->dynamic)) return l;
    }
    return nullptr;
}

// Reuses a dynamic layer at exactly this depth, so instances of equal depth share one layer. A
// layer that is not dynamic is never picked, even at the same depth.
CLayer* CLayerManager::GetOrAddDynamicLayer(CRoom* room, int32_t depth)
{
    if (room == nullptr) return nullptr;
    CLayer* l = GetLayerAtDepth(room, depth, true);
    return l != nullptr ? l : AddLayerAtDepth(room, depth);
}

namespace {

// Merges dynamic layer `from` into dynamic layer `into` (see ChangeLayerDepth).
void MergeLayers(CRoom* room, CLayer* from, CLayer* into)
{
    // An example of the result: [A1, s1, X1] receiving [A2, s2, X2], with A active instances, s
    // other elements and X inactive instances, becomes [A2, A1, s2, s1, X2, X1].
    CRoomLayers* s = State(room);
    // Split `from` into its three runs.
    std::vector<CLayerElementBase*> active, others, inactive;
    bool inInactive = false;
    for (CLayerElementBase* e = from->elements.first; e != nullptr; e = e->next) {
        // Elements keep their ids, so element_map and instance_map remain valid; only the layer
        // references have to change.
        e->layer = into;
        if (e->Kind() == eLayerElement_Instance) {
            auto* ie = static_cast<CLayerInstanceElement*>(e);
            if (ie->instance != nullptr) ie->instance->layer = into->id;
            // From the first inactive instance on, everything that follows goes into the inactive
            // run, whatever its kind, so the tail of the layer moves as one piece.
            if (!inInactive && OnInactiveList(ie->instance)) inInactive = true;
            if (inInactive) inactive.push_back(e);
            else if (!OnInactiveList(ie->instance)) active.push_back(e);
            else inactive.push_back(e);
        } else if (inInactive) {
            inactive.push_back(e);
        } else {
            others.push_back(e);
        }
    }
    // Where the runs go in `into`, found before anything moves.
    CLayerElementBase* lastActive = nullptr;
    for (CLayerElementBase* e = into->elements.first; e != nullptr && IsActiveInstanceElement(e); e = e->next) lastActive = e;
    CLayerElementBase* firstInactive = nullptr;
    for (CLayerElementBase* e = into->elements.first; e != nullptr; e = e->next)
        if (e->Kind() == eLayerElement_Instance && OnInactiveList(static_cast<CLayerInstanceElement*>(e)->instance)) {
            firstInactive = e;
            break;
        }
    CLayerElementBase* formerFirst = into->elements.first;
    // Emptied before FreeLayer below, whose Release would otherwise free the elements that are
    // moving.
    from->elements = CLayerElementList();
    for (CLayerElementBase* e : active) e->next = e->prev = nullptr;
    for (CLayerElementBase* e : others) e->next = e->prev = nullptr;
    for (CLayerElementBase* e : inactive) e->next = e->prev = nullptr;

    // Active run to the front, keeping its order.
    CLayerElementBase* after = nullptr;
    for (CLayerElementBase* e : active) {
        InsertElementAfter(into, after, e);
        after = e;
    }
    // Others after T's last former active instance element; else in front of
    // T's former first element; else at the end.
    CLayerElementBase* anchor;
    // With no active instance in `into`, the place in front of its former first element is right
    // behind the active run just inserted, or the very front if that run was empty.
    if (lastActive != nullptr) anchor = lastActive;
    else if (formerFirst != nullptr) anchor = formerFirst->prev;
    else anchor = into->elements.last;
    for (CLayerElementBase* e : others) {
        InsertElementAfter(into, anchor, e);
        anchor = e;
    }
    // Inactive run before T's first inactive instance element, or at the end.
    CLayerElementBase* before = firstInactive != nullptr ? firstInactive->prev : into->elements.last;
    for (CLayerElementBase* e : inactive) {
        InsertElementAfter(into, before, e);
        before = e;
    }
    UnlinkLayer(s->layers, from);
    s->layer_map.erase(from->id);
    CLayerManager::FreeLayer(from);
}

} // namespace

// Moves the layer only past neighbours of its own type. With `merge`, a dynamic layer that meets a
// dynamic one at the new depth is folded into it and freed, so the caller must not use `l` after
// the call.
void CLayerManager::ChangeLayerDepth(CRoom* room, CLayer* l, int32_t d, bool merge)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || l == nullptr || d == l->depth) return;
    const bool mayMerge = l->dynamic && merge;
    const int32_t old = l->depth;
    l->depth = d;
    if (d < old) {
        CLayer* p = l->prev;
        // Walks over equal depths as well, so the layer ends in front of them. Going from 300 to
        // 100 among 0, 100, 200, 300 places it before the existing 100.
        while (p != nullptr && p->depth >= d && p->type == l->type) {
            if (mayMerge && p->dynamic && p->depth == d) {
                MergeLayers(room, l, p);
                return;
            }
            p = p->prev;
        }
        // No neighbour had to be passed, so the new depth already fits the present place.
        if (p == l->prev) return;
        UnlinkLayer(s->layers, l);
        InsertLayerBefore(s->layers, p != nullptr ? p->next : s->layers.first, l);
    } else {
        CLayer* n = l->next;
        // In this direction the layer ends behind equal depths: going from 0 to 200 among 0, 100,
        // 200, 300 places it between 200 and 300.
        while (n != nullptr && n->depth <= d && n->type == l->type) {
            if (mayMerge && n->dynamic && n->depth == d) {
                MergeLayers(room, l, n);
                return;
            }
            n = n->next;
        }
        if (n == l->next) return;
        UnlinkLayer(s->layers, l);
        InsertLayerBefore(s->layers, n, l);
    }
}

// --- Elements --------------------------------------------------------------

void CLayerManager::AddElement(CRoom* room, CLayer* layer, CLayerElementBase* e, bool append)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || layer == nullptr || e == nullptr) return;
    if (append) {
        InsertElementAfter(layer, layer->elements.last, e);
    } else if (layer->type == eLayerType_Room) {
        // On a room layer new instances go to the front and other elements right behind the
        // leading run of active instances, which keeps that run unbroken.
        if (e->Kind() == eLayerElement_Instance) {
            InsertElementAfter(layer, nullptr, e);
        } else {
            CLayerElementBase* after = nullptr;
            for (CLayerElementBase* x = layer->elements.first; x != nullptr && IsActiveInstanceElement(x); x = x->next) after = x;
            InsertElementAfter(layer, after, e);
        }
    } else {
        CLayerElementBase* after = nullptr;
        // On other layers the list runs from high order to low. Adding order 3 to 5, 3, 3, 1
        // places it behind the second 3.
        for (CLayerElementBase* x = layer->elements.first; x != nullptr && x->order >= e->order; x = x->next) after = x;
        InsertElementAfter(layer, after, e);
    }
    e->layer = layer;
    s->element_map[e->id] = e;
    if (e->Kind() == eLayerElement_Instance) s->instance_map[static_cast<CLayerInstanceElement*>(e)->inst_id] = static_cast<CLayerInstanceElement*>(e);
}

// Returns the new id, or -1 when an argument is null. In that case the element is neither linked
// nor freed and still belongs to the caller.
int32_t CLayerManager::AddNewElement(CRoom* room, CLayer* layer, CLayerElementBase* e, bool build)
{
    if (room == nullptr || layer == nullptr || e == nullptr) return -1;
    e->id = g_NextElementId++;
    AddElement(room, layer, e, false);
    if (build) BuildElementRuntime(room, layer, e);
    return e->id;
}

int32_t CLayerManager::AddElementAtDepth(int32_t depth, CLayerElementBase* e)
{
    if (g_RunRoom == nullptr || e == nullptr) return -1;
    CLayer* l = GetOrAddDynamicLayer(g_RunRoom, depth);
    if (l == nullptr) return -1;
    return AddNewElement(g_RunRoom, l, e, true);
}

// Clears the maps and the lookup cache, releases the runtime side, then unlinks and frees the
// element. An empty layer is left in place for the caller to deal with. Pass `fromPending` unless
// the element has already been taken out of the pending set.
void CLayerManager::RemoveElement(CRoom* room, CLayer* layer, CLayerElementBase* e, bool destroyInstance, bool fromPending)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || e == nullptr) return;
    const uint32_t kind = e->Kind();
    // The element stays linked and allocated here. Callers that loop until a list is empty must
    // unlink it themselves.
    if (kind < eLayerElement_Background || kind > eLayerElement_Text) {
        VM_Error("Trying to remove layer element of unknown type: %d\n", static_cast<int>(kind));
        return;
    }
    if (fromPending) {
        G().pendingRemovals.erase(e);
        e->type &= ~LAYER_ELEMENT_REMOVAL_PENDING;
    }
    s->element_map.erase(e->id);
    if (s->last_element == e) s->last_element = nullptr;
    ReleaseElementRuntime(room, e);
    if (kind == eLayerElement_Instance) {
        auto* ie = static_cast<CLayerInstanceElement*>(e);
        auto it = s->instance_map.find(ie->inst_id);
        // Another element may have taken over this instance id in the map, so only an entry that
        // points at this element is erased.
        if (it != s->instance_map.end() && it->second == ie) s->instance_map.erase(it);
        if (ie->instance != nullptr) ClearInstanceLayerFlags(ie->instance);
        ie->instance = nullptr;
        // Only the current room's elements name running instances: a
        // template or a kept room shares ids with instances elsewhere.
        if (destroyInstance && ie->inst_id != -14 && room == g_RunRoom) {
            // Copied out because the element is freed before the instance is destroyed. That order
            // matters: destroy events can change layers, and by then neither the list nor the maps
            // know this element.
            const int32_t target = ie->inst_id;
            CLayer* owner = layer != nullptr ? layer : e->layer;
            if (owner != nullptr) UnlinkElement(owner, e);
            FreeElement(e);
            Instance_DestroyTargets(nullptr, nullptr, target, true, false);
            return;
        }
    }
    CLayer* owner = layer != nullptr ? layer : e->layer;
    if (owner != nullptr) UnlinkElement(owner, e);
    FreeElement(e);
}

// Does nothing for an id that is not in the room. The layer is remembered by id and not by
// pointer, as it may be freed while the element is removed.
void CLayerManager::RemoveElementByID(CRoom* room, int32_t id, bool removeEmptyLayer, bool destroyInstance)
{
    CLayer* layer = nullptr;
    CLayerElementBase* e = GetElementFromID(room, id, &layer);
    if (e == nullptr) return;
    const int32_t layerId = layer != nullptr ? layer->id : -1;
    RemoveElement(room, layer, e, destroyInstance, true);
    if (removeEmptyLayer) {
        CLayer* l = GetLayerFromID(room, layerId); // destroy events may have removed it
        if (l != nullptr && l->dynamic && LayerEmpty(l)) RemoveLayer(room, layerId);
    }
}

void CLayerManager::UnlinkElement(CLayer* layer, CLayerElementBase* e)
{
    // The leading :: picks the file's own helper; without it this method would call itself.
    if (layer != nullptr && e != nullptr) ::UnlinkElement(layer, e);
}

CLayerElementBase* CLayerManager::GetElementFromID(CRoom* room, int32_t id, CLayer** outLayer)
{
    CRoomLayers* s = State(room);
    if (outLayer != nullptr) *outLayer = nullptr;
    if (s == nullptr) return nullptr;
    CLayerElementBase* e = nullptr;
    // Remembers the last element found, so repeated access to one element skips the map. Every
    // path that frees an element or takes it out of the room must clear last_element when it
    // matches.
    if (s->last_element != nullptr && s->last_element->id == id) {
        e = s->last_element;
    } else {
        auto it = s->element_map.find(id);
        if (it == s->element_map.end()) return nullptr;
        e = it->second;
        s->last_element = e;
    }
    if (outLayer != nullptr) *outLayer = e->layer;
    return e;
}

ParticleElementHooks g_ParticleElementHooks;

// Connects an element to its running counterpart, once: runtime_built makes later calls return
// until ReleaseElementRuntime clears it.
void CLayerManager::BuildElementRuntime(CRoom* room, CLayer* layer, CLayerElementBase* e)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || layer == nullptr || e == nullptr || e->runtime_built) return;
    switch (e->Kind()) {
    case eLayerElement_Instance: {
        auto* ie = static_cast<CLayerInstanceElement*>(e);
        CInstance* inst = CInstance::Find(ie->inst_id);
        // The element still counts as built, with a null instance. BuildRuntimeData removes such
        // elements in its last pass.
        if (inst == nullptr) break;
        auto it = s->instance_map.find(ie->inst_id);
        // One instance may have only one element. If the map names a different, linked one, that
        // one is dropped and this one takes its place.
        if (it != s->instance_map.end() && it->second != ie && it->second->layer != nullptr) {
            CLayerInstanceElement* other = it->second;
            s->element_map.erase(other->id);
            if (s->last_element == other) s->last_element = nullptr;
            UnlinkElement(other->layer, other);
            FreeElement(other);
            s->instance_map[ie->inst_id] = ie;
        }
        ie->instance = inst;
        SetInstanceLayerFlags(inst, layer);
        break;
    }
    case eLayerElement_Sequence:
        if (g_SequenceElementHooks.build == nullptr ||
            !g_SequenceElementHooks.build(room, layer, static_cast<CLayerSequenceElement*>(e))) {
            VM_Warning("Couldn't create new sequence instance for layer element\n");
            // Returns without setting runtime_built, so a later call tries this sequence again.
            return;
        }
        s->sequence_element_ids.push_back(e->id);
        break;
    case eLayerElement_Particle:
        if (g_ParticleElementHooks.build != nullptr)
            g_ParticleElementHooks.build(room, layer, static_cast<CLayerParticleElement*>(e));
        break;
    default: break;
    }
    e->runtime_built = 1;
}

// Undoes BuildElementRuntime but keeps the element on its layer and in the maps, so that it can be
// built again.
void CLayerManager::ReleaseElementRuntime(CRoom* room, CLayerElementBase* e)
{
    if (e == nullptr || !e->runtime_built) return;
    if (e->Kind() == eLayerElement_Sequence) {
        if (g_SequenceElementHooks.release) g_SequenceElementHooks.release(static_cast<CLayerSequenceElement*>(e));
        if (CRoomLayers* s = State(room)) {
            auto& ids = s->sequence_element_ids;
            ids.erase(std::remove(ids.begin(), ids.end(), e->id), ids.end());
        }
    } else if (e->Kind() == eLayerElement_Instance) {
        auto* ie = static_cast<CLayerInstanceElement*>(e);
        // Looked up by id and not through the stored pointer, so an instance that has gone is not
        // touched.
        if (CInstance* inst = CInstance::Find(ie->inst_id)) ClearInstanceLayerFlags(inst);
        ie->instance = nullptr;
    } else if (e->Kind() == eLayerElement_OldTilemap) {
        auto* o = static_cast<CLayerOldTilemapElement*>(e);
        for (COldTileBlock* b = o->blocks.first; b != nullptr;) {
            COldTileBlock* n = b->next;
            G().blocks.Give(b);
            b = n;
        }
        o->blocks = COldTileBlockList();
    }
    e->runtime_built = 0;
}

// In the running room the element is only marked and queued, and stays on its list until
// Layer_ApplyPendingRemovals. Asking twice queues it once. In another room it is removed at once,
// along with a dynamic layer that this empties.
void CLayerManager::DestroyElement(CRoom* room, int32_t id)
{
    if (room == nullptr) return;
    if (room != g_RunRoom) {
        RemoveElementByID(room, id, true, false);
        return;
    }
    CLayerElementBase* e = GetElementFromID(room, id);
    if (e == nullptr) return;
    e->type |= LAYER_ELEMENT_REMOVAL_PENDING;
    G().pendingRemovals.insert(e);
}

// --- Instances -------------------------------------------------------------

void CLayerManager::AddInstance(CRoom* room, CLayer* layer, CInstance* inst, int32_t order)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || layer == nullptr || inst == nullptr || (inst->instanceFlags & IF_ON_LAYER)) return;
    CLayerInstanceElement* e = nullptr;
    bool reused = false;
    auto it = s->instance_map.find(inst->id);
    if (it != s->instance_map.end()) {
        if (it->second->instance != nullptr) {
            VM_Warning("Attempting to add instance %d multiple times to a layer\n", inst->id);
            return;
        }
        e = it->second;
        reused = true;
    } else {
        e = NewInstanceElement();
        e->id = g_NextElementId++;
        e->inst_id = inst->id;
        e->order = order;
    }
    e->instance = inst;
    CLayer* target = reused && e->layer != nullptr ? e->layer : layer;
    // Has to come before AddInstanceToLayerList below, which looks the layer up through
    // inst->layer and requires IF_ON_LAYER.
    SetInstanceLayerFlags(inst, target);
    // The layer decides the depth: an instance added to a layer at 100 gets depth 100, whatever it
    // had before.
    inst->depth = static_cast<float>(target->depth);
    e->runtime_built = 1;
    // An instance on the inactive list is appended at the end, behind the elements of the active
    // ones.
    if (!reused) AddElement(room, layer, e, OnInactiveList(inst));
    else if (inst->instanceFlags & IF_DEACTIVATED) AddInstanceToLayerList(room, inst);
}

// Removes the element but not the instance, whose depth is kept. If this empties a dynamic layer,
// the layer is freed too, so the caller must not go on using `layer`.
void CLayerManager::RemoveInstanceFromLayer(CRoom* room, CLayer* layer, CInstance* inst)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || layer == nullptr || inst == nullptr || !(inst->instanceFlags & IF_ON_LAYER)) return;
    auto it = s->instance_map.find(inst->id);
    if (it == s->instance_map.end() || it->second->layer == nullptr) return;
    CLayerInstanceElement* e = it->second;
    if (e->layer != layer) {
        VM_Warning("Layer system integrity compromised, instance %d not on layer %d\n", inst->id, layer->id);
        return;
    }
    s->element_map.erase(e->id);
    s->instance_map.erase(it);
    UnlinkElement(layer, e);
    if (s->last_element == e) s->last_element = nullptr;
    G().pendingRemovals.erase(e);
    FreeElement(e);
    ClearInstanceLayerFlags(inst);
    // Comes last, since the layer is still needed for the unlinking above.
    if (layer->dynamic && LayerEmpty(layer)) RemoveLayer(room, layer->id);
}

void CLayerManager::RemoveInstance(CRoom* room, CInstance* inst)
{
    if (inst == nullptr || !(inst->instanceFlags & IF_ON_LAYER)) return;
    CLayer* l = GetLayerFromID(room, inst->layer);
    // If the layer no longer exists there is no element to remove, but the flags must still go, or
    // AddInstance would refuse the instance later.
    if (l != nullptr) RemoveInstanceFromLayer(room, l, inst);
    else ClearInstanceLayerFlags(inst);
}

// Moves the instance's element to the place its state calls for on a room layer: the end when
// deactivated, the front otherwise. Other layers are left alone, as their elements are sorted by
// order.
void CLayerManager::AddInstanceToLayerList(CRoom* room, CInstance* inst)
{
    CRoomLayers* s = State(room);
    if (s == nullptr || inst == nullptr || !(inst->instanceFlags & IF_ON_LAYER)) return;
    CLayer* l = GetLayerFromID(room, inst->layer);
    if (l == nullptr || l->type != eLayerType_Room) return;
    auto it = s->instance_map.find(inst->id);
    if (it == s->instance_map.end() || it->second->layer != l) return;
    CLayerInstanceElement* e = it->second;
    // Unlinked first, so that elements.last below cannot be the element itself.
    UnlinkElement(l, e);
    InsertElementAfter(l, (inst->instanceFlags & IF_DEACTIVATED) ? l->elements.last : nullptr, e);
}

// --- Room start and end ----------------------------------------------------

void CLayerManager::InsertLayerAtEnd(CLayerList& list, CLayer* layer) { InsertLayerBefore(list, nullptr, layer); }

// Works in three passes: build the elements in the room data, give a layer to instances still
// without one, then drop instance elements that found no instance and move deactivated ones back.
// The last pass needs the second, because AddInstance can still fill a waiting element.
void CLayerManager::BuildRuntimeData(CRoom* room)
{
    CRoomLayers* s = State(room);
    if (s == nullptr) return;
    for (CLayer* l = s->layers.first; l != nullptr; l = l->next)
        for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) BuildElementRuntime(room, l, e);
    // Instances not on a layer go on theirs, or on the dynamic layer for
    // their depth.
    for (RoomInstanceList* list : {&room->lists.active, &room->lists.inactive}) {
        for (CInstance* inst = list->first; inst != nullptr; inst = inst->next) {
            if (inst->instanceFlags & IF_ON_LAYER) continue;
            CLayer* l = GetLayerFromID(room, inst->layer);
            if (l == nullptr) l = GetOrAddDynamicLayer(room, Layer_DepthToInt(inst->depth));
            AddInstance(room, l, inst, 0);
        }
    }
    // Instance elements without an instance vanish; deactivated instances go
    // to the end of their room layer.
    for (CLayer* l = s->layers.first; l != nullptr;) {
        // Read in advance, since removing the last element of a dynamic layer frees the layer. For
        // the same reason `l` is fetched again by id after the removals.
        CLayer* nextLayer = l->next;
        const int32_t layerId = l->id;
        // Ids are collected first, because removing elements while walking the list would break
        // the walk.
        std::vector<int32_t> gone;
        for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next)
            if (e->Kind() == eLayerElement_Instance && static_cast<CLayerInstanceElement*>(e)->instance == nullptr)
                gone.push_back(e->id);
        for (int32_t id : gone) RemoveElementByID(room, id, true, false);
        l = GetLayerFromID(room, layerId);
        if (l != nullptr && l->type == eLayerType_Room) {
            std::vector<CLayerElementBase*> deactivated;
            // Collected from the back and then appended one by one, so the deactivated elements
            // end in reverse order: D1, S, D2 becomes S, D2, D1.
            for (CLayerElementBase* e = l->elements.last; e != nullptr; e = e->prev) {
                if (e->Kind() != eLayerElement_Instance) continue;
                CInstance* inst = static_cast<CLayerInstanceElement*>(e)->instance;
                if (inst != nullptr && (inst->instanceFlags & IF_DEACTIVATED)) deactivated.push_back(e);
            }
            for (CLayerElementBase* e : deactivated) {
                UnlinkElement(l, e);
                InsertElementAfter(l, l->elements.last, e);
            }
        }
        l = nextLayer;
    }
}

// Releases room layers only. Other layers are carried to the next room and keep their running
// sequences and instances.
void CLayerManager::ReleaseRuntimeData(CRoom* room)
{
    // Also without a room: a loaded game makes its own when its layers need one.
    Layer_DropScriptSelf();
    CRoomLayers* s = State(room);
    if (s == nullptr) return;
    for (CLayer* l = s->layers.first; l != nullptr; l = l->next)
        if (l->type == eLayerType_Room)
            for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) ReleaseElementRuntime(room, e);
}

void CLayerManager::PendingLayersFlush(CRoom* room)
{
    if (room == nullptr) return;
    // Last first: carried layers of equal depth and type come back in the
    // reverse of the order they left in.
    while (g_PendingLayers.last != nullptr) {
        CLayer* l = g_PendingLayers.last;
        UnlinkLayer(g_PendingLayers, l);
        LinkLayer(room, l);
        for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
            // LinkLayer registers the layer alone, so its elements have to be entered in the new
            // room's maps here.
            room->layerState.element_map[e->id] = e;
            if (e->Kind() == eLayerElement_Instance)
                room->layerState.instance_map[static_cast<CLayerInstanceElement*>(e)->inst_id] = static_cast<CLayerInstanceElement*>(e);
        }
    }
}

void CLayerManager::RemoveUILayers(CRoom* room)
{
    CRoomLayers* s = State(room);
    if (s == nullptr) return;
    for (CLayer* l = s->layers.first; l != nullptr;) {
        // Read before the layer moves, because linking it into g_PendingLayers overwrites its next
        // pointer.
        CLayer* n = l->next;
        if (l->type != eLayerType_Room) {
            // The elements stay linked to their layer and are not freed; only this room's maps and
            // cache forget them.
            for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
                s->element_map.erase(e->id);
                if (s->last_element == e) s->last_element = nullptr;
                if (e->Kind() == eLayerElement_Instance) s->instance_map.erase(static_cast<CLayerInstanceElement*>(e)->inst_id);
            }
            UnlinkLayer(s->layers, l);
            s->layer_map.erase(l->id);
            InsertLayerBefore(g_PendingLayers, nullptr, l);
        }
        l = n;
    }
}

// Empties the room for good: its own layers are freed with their elements, while the others move
// to g_PendingLayers. No instance is destroyed here; those on freed layers only lose their layer
// flags.
void CLayerManager::CleanRoomLayers(CRoom* room)
{
    CRoomLayers* s = State(room);
    if (s == nullptr) return;
    while (s->layers.first != nullptr) {
        CLayer* l = s->layers.first;
        UnlinkLayer(s->layers, l);
        if (l->type != eLayerType_Room) {
            InsertLayerBefore(g_PendingLayers, nullptr, l);
            continue;
        }
        while (CLayerElementBase* e = l->elements.first) {
            RemoveElement(room, l, e, false, true);
            if (l->elements.first == e) UnlinkElement(l, e); // refused (unknown kind): forget it
        }
        FreeLayer(l);
    }
    // Layers taken off above were not erased one by one, and ids of carried layers are still in
    // the maps, so all of them are cleared together.
    s->layer_map.clear();
    s->element_map.clear();
    s->instance_map.clear();
    s->last_element = nullptr;
    s->sequence_element_ids.clear();
    s->fx_layer_ids.clear();
}

// --- Deferred changes ------------------------------------------------------

int32_t Layer_DepthToInt(double depth)
{
    return Double_SaturateToInt32(depth);
}

// Returns the instance's slot. One that is already queued keeps its slot, so it is moved once even
// if its depth changes several times before the queue is applied.
int32_t Layer_QueueDepthChange(CInstance* inst)
{
    for (size_t i = 0; i < G().depthQueue.size(); ++i)
        if (G().depthQueue[i] == inst) return static_cast<int32_t>(i);
    if (G().depthQueue.capacity() == 0) G().depthQueue.reserve(32);
    G().depthQueue.push_back(inst);
    return static_cast<int32_t>(G().depthQueue.size() - 1);
}

// Blanks the slot instead of erasing it, so the other indices hold, also while
// Layer_ApplyDepthChanges is walking the queue. Must be called before an instance goes away.
void Layer_ForgetInstance(CInstance* inst)
{
    for (auto& q : G().depthQueue)
        if (q == inst) q = nullptr;
}

// Moves each queued instance to the layer its depth asks for. The depth is read now and not when
// it was queued, so the latest value counts.
void Layer_ApplyDepthChanges()
{
    CRoom* room = g_RunRoom;
    // A change may queue more (none today), so walk by index.
    for (size_t i = 0; i < G().depthQueue.size(); ++i) {
        CInstance* inst = G().depthQueue[i];
        if (inst == nullptr || room == nullptr || !(inst->instanceFlags & IF_ON_LAYER)) continue;
        CLayer* l = CLayerManager::GetLayerFromID(room, inst->layer);
        if (l == nullptr) continue;
        const int32_t d = Layer_DepthToInt(inst->depth);
        if (d == l->depth) continue;
        auto it = room->layerState.instance_map.find(inst->id);
        const bool alone = it != room->layerState.instance_map.end() && l->elements.element_count == 1 &&
                           l->elements.first == it->second;
        // An instance alone on a dynamic layer takes the whole layer along for a small change:
        // from 100 to 110 the layer itself moves, while at 150 the instance changes layers. The
        // layer may be merged away by this, so `l` is not used afterwards.
        if (std::fabs(inst->depth - static_cast<float>(l->depth)) < 20.0f && l->dynamic && alone) {
            CLayerManager::ChangeLayerDepth(room, l, d, true);
            continue;
        }
        CLayerManager::RemoveInstance(room, inst);
        inst->layer = -1;
        // Looked up after the removal, which may have freed the dynamic layer the instance came
        // from.
        CLayer* target = CLayerManager::GetOrAddDynamicLayer(room, d);
        CLayerManager::AddInstance(room, target, inst, 0);
    }
    G().depthQueue.clear();
}

void Layer_ApplyPendingRemovals()
{
    CRoom* room = g_RunRoom;
    while (!G().pendingRemovals.empty()) {
        CLayerElementBase* e = *G().pendingRemovals.begin();
        // Taken out before the removal, so the loop ends even if the element is refused or there
        // is no room. Elements queued while this runs are handled in the same call.
        G().pendingRemovals.erase(G().pendingRemovals.begin());
        e->type &= ~LAYER_ELEMENT_REMOVAL_PENDING;
        CLayer* l = e->layer;
        const int32_t layerId = l != nullptr ? l->id : -1;
        CLayerManager::RemoveElement(room, l, e, false, false);
        // Looked up again by id, because the layer may no longer exist. An emptied dynamic layer
        // goes with its last element.
        CLayer* after = CLayerManager::GetLayerFromID(room, layerId);
        if (after != nullptr && after->dynamic && LayerEmpty(after)) CLayerManager::RemoveLayer(room, layerId);
    }
}

// --- Services for the instance variables -----------------------------------

namespace {
// An unknown layer returns false and leaves the outputs untouched; either output may be null.
bool ServiceFind(int32_t layerId, int32_t* type, bool* dynamic)
{
    CLayer* l = CLayerManager::GetLayerFromID(g_RunRoom, layerId);
    if (l == nullptr) return false;
    if (type != nullptr) *type = l->type;
    if (dynamic != nullptr) *dynamic = l->dynamic != 0;
    return true;
}
// An unknown layer id gives a null layer, which RemoveInstanceFromLayer ignores. ServiceAdd relies
// on the same check in AddInstance.
void ServiceRemove(int32_t layerId, CInstance* inst)
{
    CLayerManager::RemoveInstanceFromLayer(g_RunRoom, CLayerManager::GetLayerFromID(g_RunRoom, layerId), inst);
}
void ServiceAdd(int32_t layerId, CInstance* inst)
{
    CLayerManager::AddInstance(g_RunRoom, CLayerManager::GetLayerFromID(g_RunRoom, layerId), inst, 0);
}
void ServiceQueue(CInstance* inst)
{
    // Instances that are not on a layer need no move; they get their depth's layer when they are
    // added.
    if (inst != nullptr && (inst->instanceFlags & IF_ON_LAYER)) Layer_QueueDepthChange(inst);
}
} // namespace

void Layer_InstallServices()
{
    // The entries are filled by position, so their order must match the fields of the services
    // struct.
    g_InstanceLayerServices = {ServiceFind, ServiceRemove, ServiceAdd, ServiceQueue};
}
