// Particle-system assets of the game data, their instantiation into running
// systems, asset bursts, and the systems that follow the game from room to
// room.
#include <strings.h>

#include <algorithm>

#include "Platform/OutputChannel.h"
#include "effects/particles/Particles.h"
#include "game/Room.h"
#include "gamedata/Loader.h"
#include "gamedata/ParticleChunks.h"
#include "graphics/layers/LayerManager.h"
#include "vm/RValueConvert.h"

// Reads particle data from two chunks into tables of emitter and system assets and turns those
// assets into running particles. A PSEM record that is present yields a particle type and an
// emitter asset; PSYS records list emitters by their index in that table.
// ParticleSystem_CreateFromAsset copies the listed emitters into a new system, while
// ParticleSystem_BurstAsset emits them once in a system that already exists.
// ParticleSystem_RoomEnd and ParticleSystem_RoomStart work as a pair: the first frees or detaches
// systems and notes layer names, the second gives detached systems a new layer element and clears
// the names.
std::vector<CParticleEmitterAsset*> g_ParticleEmitterAssets;
std::vector<CParticleSystemAsset*> g_ParticleSystemAssets;

namespace {

// One entry per position of the system tables at the last room end: the
// layer name a persistent system comes back to.
std::vector<std::string> s_layerNames;
std::vector<bool> s_hasLayerName;

} // namespace

// The index is the slot about to be filled, so nothing may be erased from the middle of the table;
// removed and absent assets leave a null slot.
CParticleSystemAsset* ParticleSystemAsset_Create()
{
    auto* a = new CParticleSystemAsset();
    a->index = int32_t(g_ParticleSystemAssets.size());
    g_ParticleSystemAssets.push_back(a);
    return a;
}

CParticleSystemAsset* ParticleSystemAsset_Find(int32_t index)
{
    if (index < 0 || size_t(index) >= g_ParticleSystemAssets.size()) return nullptr;
    return g_ParticleSystemAssets[size_t(index)];
}

// Empties the slot instead of erasing it, and only if it still holds this asset. Emitters and
// types in the owned lists go too; the plain emitters list is not followed, so what it names
// survives.
void ParticleSystemAsset_Destroy(CParticleSystemAsset* a)
{
    if (a == nullptr) return;
    if (a->index >= 0 && size_t(a->index) < g_ParticleSystemAssets.size() &&
        g_ParticleSystemAssets[size_t(a->index)] == a)
        g_ParticleSystemAssets[size_t(a->index)] = nullptr;
    for (int32_t id : a->owned_emitters) {
        if (id < 0 || size_t(id) >= g_ParticleEmitterAssets.size()) continue;
        delete g_ParticleEmitterAssets[size_t(id)];
        g_ParticleEmitterAssets[size_t(id)] = nullptr;
    }
    for (int32_t id : a->owned_types) ParticleType_Delete(id);
    delete a;
}

void ParticleAssets_FreeAll()
{
    for (CParticleSystemAsset* a : g_ParticleSystemAssets) delete a;
    g_ParticleSystemAssets.clear();
    for (CParticleEmitterAsset* e : g_ParticleEmitterAssets) delete e;
    g_ParticleEmitterAssets.clear();
}

namespace {

const CParticleEmitterAsset* EmitterAsset(int32_t index)
{
    if (index < 0 || size_t(index) >= g_ParticleEmitterAssets.size()) return nullptr;
    return g_ParticleEmitterAssets[size_t(index)];
}

} // namespace

// Returns the id of the new system, or -1 without an asset, an element or a system. A caller that
// passes its own element overrides layerId, which becomes -1; otherwise an element is made on that
// layer.
int32_t ParticleSystem_CreateFromAsset(CParticleSystemAsset* asset, int32_t layerId, bool persistent,
                                       CLayerParticleElement* element, int32_t id)
{
    if (asset == nullptr) return -1;
    if (element != nullptr) layerId = -1;
    else if ((element = ParticleSystem_NewLayerElement(layerId)) == nullptr) return -1;
    const int32_t s = ParticleSystem_Create(layerId, persistent, element, id);
    if (s == -1) return -1;
    CParticleSystem* sys = ParticleSystem_Get(s);
    sys->asset_index = asset->index;
    sys->xorigin = float(asset->xorigin);
    sys->yorigin = float(asset->yorigin);
    // The asset's sense is the reverse of the system's: draw_order 0 gives oldtonew 1, any other
    // value gives 0.
    sys->oldtonew = asset->draw_order == 0 ? 1 : 0;
    sys->global_space = asset->global_space;
    // A copy: bursting below cannot change the asset, but keep the walk safe.
    const std::vector<int32_t> list = asset->emitters;
    // Walks the list backwards: emitters 4, 7, 9 are created in the order 9, 7, 4.
    // ParticleSystem_BurstAsset uses the same reversed order.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        const CParticleEmitterAsset* src = EmitterAsset(*it);
        if (src == nullptr) continue;
        const int32_t f = ParticleEmitter_Create(s);
        // A failed creation ends the copying, but the system is still returned with the emitters
        // made so far.
        if (f < 0) break;
        CParticleEmitter* e = ParticleEmitter_Get(s, f);
        e->name = src->name;
        e->has_name = src->has_name;
        e->enabled = src->enabled;
        e->mode = src->mode;
        e->number = src->number;
        e->relative = src->relative;
        e->distribution = src->distribution;
        e->shape = src->shape;
        e->xmin = src->xmin;
        e->xmax = src->xmax;
        e->ymin = src->ymin;
        e->ymax = src->ymax;
        e->type = src->type;
        e->delay_unit = src->delay_unit;
        e->delay_min = float(src->delay_min);
        e->delay_max = float(src->delay_max);
        // Comes after the unit and both bounds are copied, so that the countdown tested further
        // down is set from them and not from the defaults.
        ParticleEmitter_ResetDelay(e);
        e->interval_unit = src->interval_unit;
        e->interval_min = float(src->interval_min);
        e->interval_max = float(src->interval_max);
        ParticleEmitter_ResetInterval(e);
        if (!e->enabled) continue;
        // Mode 0 streams; any other mode bursts, and at once only when no delay is pending. A
        // disabled emitter has been copied by now but starts nothing.
        if (e->mode == 0) ParticleEmitter_SetStream(s, f, e->type, e->number);
        else if (e->delay_countdown <= 0) ParticleEmitter_Burst(s, f, e->type, e->number);
    }
    return s;
}

// Borrows emitters of the running system to hold the new particles. Their own regions, types and
// numbers are not written here, since the values of the asset are passed straight to the emit
// call.
void ParticleSystem_BurstAsset(int32_t systemId, float x, float y, int32_t assetIndex)
{
    CParticleSystem* s = ParticleSystem_Get(systemId);
    if (s == nullptr) {
        g_DebugOutput.Output("part_particles_burst :: particle system does not exist!\n");
        return;
    }
    const CParticleSystemAsset* a = ParticleSystemAsset_Find(assetIndex);
    if (a == nullptr) {
        g_DebugOutput.Output("part_particles_burst :: particle system asset does not exist!\n");
        return;
    }
    const std::vector<int32_t> list = a->emitters;
    const size_t n = list.size();
    std::vector<int32_t> slots;
    // For an asset of three emitters and a system with enabled emitters in slots 0 and 2, slots
    // becomes 0, 2 and then one newly created emitter. If that creation fails, nothing is emitted
    // at all.
    for (int32_t i = 0; i < s->EmitterCount() && slots.size() < n; ++i)
        if (s->emitters[size_t(i)] != nullptr && s->emitters[size_t(i)]->enabled) slots.push_back(i);
    while (slots.size() < n) {
        const int32_t f = ParticleEmitter_Create(systemId);
        if (f < 0) return;
        slots.push_back(f);
    }
    for (size_t l = 0; l < n; ++l) {
        const CParticleEmitterAsset* src = EmitterAsset(list[n - 1 - l]);
        if (src == nullptr || !src->enabled) continue;
        CParticleEmitter* e = s->emitters[size_t(slots[l])];
        // The region is moved by the burst point and passed as corner and size: xmin -10 and xmax
        // 10 at x = 100 give left 90 and width 20.
        ParticleEmitter_EmitInRegion(s, e, src->xmin + x, src->ymin + y, src->xmax - src->xmin, src->ymax - src->ymin,
                                     src->shape, src->distribution, src->type, src->number);
    }
}

// Runs over a copy of the list because systems are freed on the way. A system not marked
// destroy_at_room_end lives on without an element; the others are cleared and freed.
void ParticleSystem_RoomEnd()
{
    const std::vector<CParticleSystem*> all = ParticleSystem_All();
    s_layerNames.assign(all.size(), std::string());
    s_hasLayerName.assign(all.size(), false);
    CRoom* room = g_RunRoom;
    for (size_t k = 0; k < all.size(); ++k) {
        CParticleSystem* s = all[k];
        CLayer* layer = nullptr;
        CLayerElementBase* el =
            room != nullptr && s->element_id >= 0 ? CLayerManager::GetElementFromID(room, s->element_id, &layer) : nullptr;
        if (el == nullptr) layer = nullptr;
        if (!s->destroy_at_room_end) {
            if (room != nullptr && s->element_id >= 0) CLayerManager::RemoveElementByID(room, s->element_id, false, false);
            // The -1 is what ParticleSystem_RoomStart looks for when it picks the systems to
            // attach again.
            s->element_id = -1;
            // Dynamic layers are not remembered; a system from one comes back by its depth.
            if (layer != nullptr && layer->name != nullptr && !layer->dynamic) {
                s_layerNames[k] = layer->name;
                s_hasLayerName[k] = true;
            }
            continue;
        }
        // Cuts the link in both directions, so the element stays on its layer without pointing at
        // a freed system, and the removal below is skipped.
        if (el != nullptr && layer != nullptr && !layer->dynamic && el->type == eLayerElement_Particle) {
            static_cast<CLayerParticleElement*>(el)->system_id = -1;
            s->element_id = -1;
        }
        const int32_t id = s->id;
        ParticleSystem_Clear(id, false);
        if (room != nullptr && s->element_id >= 0) CLayerManager::RemoveElementByID(room, s->element_id, false, false);
        ParticleSystem_Free(id);
    }
}

// Tries to give every system without an element a new one: on the remembered layer, found by name
// regardless of case or added anew, or else by depth.
void ParticleSystem_RoomStart()
{
    const std::vector<CParticleSystem*> all = ParticleSystem_All();
    if (s_layerNames.size() < all.size()) {
        s_layerNames.resize(all.size());
        s_hasLayerName.resize(all.size(), false);
    }
    CRoom* room = g_RunRoom;
    for (size_t k = 0; k < all.size(); ++k) {
        CParticleSystem* s = all[k];
        if (s->element_id != -1) continue;
        CLayerParticleElement* e = CLayerManager::NewParticleElement();
        if (e == nullptr) continue;
        e->system_id = s->id;
        if (s_hasLayerName[k] && room != nullptr) {
            CLayer* layer = nullptr;
            for (CLayer* l = room->layerState.layers.first; l != nullptr; l = l->next)
                if (l->name != nullptr && strcasecmp(l->name, s_layerNames[k].c_str()) == 0) {
                    layer = l;
                    break;
                }
            if (layer == nullptr)
                layer = CLayerManager::AddLayer(room, Layer_DepthToInt(s->depth), s_layerNames[k].c_str(),
                                                eLayerType_Room);
            if (layer != nullptr) {
                const int32_t eid = CLayerManager::AddNewElement(room, layer, e, true);
                if (eid != -1) s->element_id = eid;
            }
        }
        if (s->element_id == -1) {
            // An element left on a layer by a failed add cannot go in a second time, so it is
            // removed and replaced before the attempt by depth.
            if (e->layer != nullptr) {
                CLayerManager::RemoveElementByID(room, e->id, false, false);
                e = CLayerManager::NewParticleElement();
                if (e == nullptr) continue;
                e->system_id = s->id;
            }
            const int32_t eid = CLayerManager::AddElementAtDepth(Layer_DepthToInt(s->depth), e);
            // On failure element_id stays -1 and the next room start tries again.
            if (eid == -1) CLayerManager::FreeElement(e);
            else s->element_id = eid;
        }
    }
    s_layerNames.clear();
    s_hasLayerName.clear();
}

// ---------------------------------------------------------------- chunks

bool ParticleAssets_ReadPSEM(const ChunkView& v)
{
    // The whole chunk is parsed before the tables are touched, so a bad one is reported and adds
    // nothing.
    std::vector<PSEMRecord> recs;
    const char* problem = nullptr;
    if (!PSEM_Parse(v, &recs, &problem)) {
        Loader_ChunkError(v.Chunk(), "%s", problem);
        return false;
    }
    for (const PSEMRecord& r : recs) {
        if (!r.present) {
            // The null keeps later emitters at the index by which PSYS records name them.
            g_ParticleEmitterAssets.push_back(nullptr);
            continue;
        }
        const int32_t tid = ParticleType_Create();
        CParticleType* t = ParticleType_Get(tid);
        t->sprite = r.S(0x48);
        t->shape = r.S(0x4C);
        t->frame = Double_SaturateToInt32(r.F(0x50));
        t->animate = r.U(0x54) != 0;
        t->stretch = r.U(0x58) != 0;
        t->random = r.U(0x5C) != 0;
        t->xscale = r.F(0x78);
        t->yscale = r.F(0x7C);
        t->size_xmin = r.F(0x80);
        t->size_xmax = r.F(0x84);
        t->size_ymin = r.F(0x88);
        t->size_ymax = r.F(0x8C);
        t->size_xincr = r.F(0x90);
        t->size_yincr = r.F(0x94);
        t->size_xwiggle = r.F(0x98);
        t->size_ywiggle = r.F(0x9C);
        t->life_min = Double_SaturateToInt32(r.F(0x70));
        t->life_max = Double_SaturateToInt32(r.F(0x74));
        t->death_type = r.S(0xDC);
        t->death_number = r.S(0xE0);
        t->step_type = r.S(0xE4);
        t->step_number = r.S(0xE8);
        t->speed_min = r.F(0xA0);
        t->speed_max = r.F(0xA4);
        t->speed_incr = r.F(0xA8);
        t->speed_wiggle = r.F(0xAC);
        t->grav_amount = r.F(0xB0);
        t->grav_dir = r.F(0xB4);
        t->dir_min = r.F(0xB8);
        t->dir_max = r.F(0xBC);
        t->dir_incr = r.F(0xC0);
        t->dir_wiggle = r.F(0xC4);
        t->ang_min = r.F(0xC8);
        t->ang_max = r.F(0xCC);
        t->ang_incr = r.F(0xD0);
        t->ang_wiggle = r.F(0xD4);
        t->ang_relative = r.U(0xD8) != 0;
        t->colour_mode = 2;
        t->colour[0] = r.U(0x60);
        t->colour[1] = r.U(0x64);
        t->colour[2] = r.U(0x68);
        // The top byte of each colour word is its alpha: 0x80 gives 128 / 255, about 0.5. The word
        // itself is stored whole above.
        t->alpha1 = float(r.U(0x60) >> 24) / 255.0f;
        t->alpha2 = float(r.U(0x64) >> 24) / 255.0f;
        t->alpha3 = float(r.U(0x68) >> 24) / 255.0f;
        t->additive = r.U(0x6C) != 0;

        auto* e = new CParticleEmitterAsset();
        if (r.name != nullptr) {
            e->name = r.name;
            e->has_name = true;
        }
        e->enabled = r.U(0x04) != 0;
        e->mode = r.S(0x08);
        e->number = r.F(0x0C);
        e->relative = r.U(0x10) != 0;
        e->delay_min = r.F(0x14);
        e->delay_max = r.F(0x18);
        e->delay_unit = r.S(0x1C);
        e->interval_min = r.F(0x20);
        e->interval_max = r.F(0x24);
        e->interval_unit = r.S(0x28);
        e->distribution = r.S(0x2C);
        e->shape = r.S(0x30);
        // The record holds centre and size, the asset holds edges: x = 10 and w = 40 give xmin -10
        // and xmax 30.
        const float x = r.F(0x34), y = r.F(0x38), w = r.F(0x3C), h = r.F(0x40);
        e->xmin = x - w / 2;
        e->ymin = y - h / 2;
        e->xmax = x + w / 2;
        e->ymax = y + h / 2;
        e->type = tid;
        g_ParticleEmitterAssets.push_back(e);
    }
    return true;
}

bool ParticleAssets_ReadPSYS(const ChunkView& v)
{
    std::vector<PSYSRecord> recs;
    const char* problem = nullptr;
    if (!PSYS_Parse(v, &recs, &problem)) {
        Loader_ChunkError(v.Chunk(), "%s", problem);
        return false;
    }
    for (PSYSRecord& r : recs) {
        if (!r.present) {
            g_ParticleSystemAssets.push_back(nullptr);
            continue;
        }
        CParticleSystemAsset* a = ParticleSystemAsset_Create();
        if (r.name != nullptr) {
            a->name = r.name;
            a->has_name = true;
        }
        a->xorigin = r.xorigin;
        a->yorigin = r.yorigin;
        a->draw_order = r.drawOrder;
        a->global_space = r.globalSpace ? 1 : 0;
        a->emitters = std::move(r.emitters);
    }
    return true;
}

void ParticleAssets_InstallChunkReaders()
{
    // A new load starts from no types, systems or assets.
    Loader_SetChunkReader(ChunkTag("PSEM"), ParticleAssets_ReadPSEM, Particles_Reset);
    Loader_SetChunkReader(ChunkTag("PSYS"), ParticleAssets_ReadPSYS);
}

// Systems go first, then the assets, then the types, which the emitter assets name by id and do
// not delete.
void Particles_Reset()
{
    ParticleSystem_DestroyAll();
    ParticleAssets_FreeAll();
    ParticleType_DestroyAll();
}
