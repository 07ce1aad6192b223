// The layer manager: pools of layer and element records, a room's layer
// list and id maps, and the operations that create, find, move and remove
// layers, elements and the instances on them. Main thread only.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "graphics/layers/Layer.h"

class CRoom;
class CInstance;

// What a room owns of the layer system (CRoom::layerState).
struct CRoomLayers {
    CLayerList layers; // non-room layers by ascending depth, then room layers by ascending depth
    std::unordered_map<int32_t, CLayer*> layer_map;
    std::unordered_map<int32_t, CLayerElementBase*> element_map;
    std::unordered_map<int32_t, CLayerInstanceElement*> instance_map;
    CLayerElementBase* last_element = nullptr;
    std::vector<int32_t> sequence_element_ids;
    std::vector<int32_t> fx_layer_ids;
};

// Engine-wide layer state.
extern int32_t g_NextElementId;       // never reset
extern int32_t g_LastDynamicLayerId;
extern int32_t g_MaxRoomLayerId;      // highest layer id read from any room's data
extern CLayerList g_PendingLayers;    // carried layers between two rooms
extern uint32_t g_TilemapGlobalMask;  // 0x7FFFFFFF after InitPools
// Layers and elements returned to their pools so far: a walk that holds
// record pointers across script code re-checks them when this moved.
extern uint64_t g_LayerRecordsFreed;

// What the sequence player does for sequence elements; filled at start-up
// by the engine. Without a builder an element keeps no player.
struct SequenceElementHooks {
    // Makes the element's playing instance; false when none could be made.
    bool (*build)(CRoom* room, CLayer* layer, CLayerSequenceElement* element) = nullptr;
    // Frees the element's playing instance.
    void (*release)(CLayerSequenceElement* element) = nullptr;
    // Brings the element up to date and draws it.
    void (*draw)(const CLayer* layer, CLayerSequenceElement* element) = nullptr;
};
extern SequenceElementHooks g_SequenceElementHooks;

namespace CLayerManager {

void InitPools();
// Frees every pooled record (program exit).
void FreePools();

CLayer* NewLayer();
void FreeLayer(CLayer* layer);
CLayerBackgroundElement* NewBackgroundElement();
CLayerInstanceElement* NewInstanceElement();
CLayerOldTilemapElement* NewOldTilemapElement();
CLayerSpriteElement* NewSpriteElement();
CLayerTilemapElement* NewTilemapElement();
CLayerParticleElement* NewParticleElement();
CLayerTileElement* NewTileElement();
CLayerSequenceElement* NewSequenceElement();
CLayerTextElement* NewTextElement();
// Resets an element of any kind and returns it to its kind's pool (frees
// its clip rectangle; an unknown kind is deleted through its base).
void FreeElement(CLayerElementBase* element);

// Layers.
// Links `layer` into the room's list by the list-order rule and its id map.
void LinkLayer(CRoom* room, CLayer* layer);
int32_t NewLayerId();
CLayer* AddLayerAtDepth(CRoom* room, int32_t depth);
CLayer* AddLayer(CRoom* room, int32_t depth, const char* name, int32_t type);
void RemoveLayer(CRoom* room, int32_t layerId);
void ChangeLayerDepth(CRoom* room, CLayer* layer, int32_t depth, bool merge);
CLayer* GetLayerAtDepth(CRoom* room, int32_t depth, bool dynamicOnly);
CLayer* GetLayerFromID(CRoom* room, int32_t id);
// Layer by name, ignoring letter case; unnamed layers never match.
CLayer* GetLayerFromName(CRoom* room, const char* name);
// The dynamic layer for a depth in `room`, found or made.
CLayer* GetOrAddDynamicLayer(CRoom* room, int32_t depth);

// Elements.
void AddElement(CRoom* room, CLayer* layer, CLayerElementBase* element, bool append);
int32_t AddNewElement(CRoom* room, CLayer* layer, CLayerElementBase* element, bool build);
int32_t AddElementAtDepth(int32_t depth, CLayerElementBase* element);
void RemoveElement(CRoom* room, CLayer* layer, CLayerElementBase* element, bool destroyInstance, bool fromPending);
void RemoveElementByID(CRoom* room, int32_t id, bool removeEmptyLayer, bool destroyInstance);
// Takes an element out of its layer's list only (maps and links of the
// element itself untouched but its list links).
void UnlinkElement(CLayer* layer, CLayerElementBase* element);
CLayerElementBase* GetElementFromID(CRoom* room, int32_t id, CLayer** outLayer = nullptr);
void BuildElementRuntime(CRoom* room, CLayer* layer, CLayerElementBase* element);
void ReleaseElementRuntime(CRoom* room, CLayerElementBase* element);
// Marks an element of the current room for removal at the next deferred
// pass; an element of another room goes at once.
void DestroyElement(CRoom* room, int32_t id);

// Instances.
void AddInstance(CRoom* room, CLayer* layer, CInstance* instance, int32_t order);
void RemoveInstance(CRoom* room, CInstance* instance);
void RemoveInstanceFromLayer(CRoom* room, CLayer* layer, CInstance* instance);
void AddInstanceToLayerList(CRoom* room, CInstance* instance);

// Builds a template's layers from the layer list at `listOffset` of the
// game data (0: none). False, with `problem` set, for a record that does not
// lie in the file.
bool BuildElementsFromRoomData(CRoom* room, uint32_t listOffset, const char** problem);

// Replaces dest's layers with copies of source's (ids kept).
void CopyRoomLayers(CRoom* dest, CRoom* source);
// Appends a layer at the end of a list (copies keep their source's order).
void InsertLayerAtEnd(CLayerList& list, CLayer* layer);

// Room start and end.
void BuildRuntimeData(CRoom* room);
void ReleaseRuntimeData(CRoom* room);
void PendingLayersFlush(CRoom* room);
void RemoveUILayers(CRoom* room);
// Removes and frees every layer of a room (room end / room freed).
void CleanRoomLayers(CRoom* room);

} // namespace CLayerManager

// Particle-system elements: the particle code, which lives above the layers,
// fills these at start-up; empty hooks leave the elements inert.
struct ParticleElementHooks {
    // The run-time object of an element (a system made from its asset).
    void (*build)(CRoom* room, CLayer* layer, CLayerParticleElement* element) = nullptr;
    void (*draw)(CLayerParticleElement* element) = nullptr;
    // Room end after its events; room start once the new room's layers exist.
    void (*roomEnd)() = nullptr;
    void (*roomStart)() = nullptr;
};
extern ParticleElementHooks g_ParticleElementHooks;

int32_t Layer_QueueDepthChange(CInstance* instance);
// The deferred-change pass: queued depth changes, then pending removals.
void Layer_ApplyDepthChanges();
void Layer_ApplyPendingRemovals();
// Depth as the layer system stores it: truncated, saturating, NaN -> 0.
int32_t Layer_DepthToInt(double depth);
// Drops an instance from the depth-change queue (the instance is freed).
void Layer_ForgetInstance(CInstance* instance);
// Fills g_InstanceLayerServices.
void Layer_InstallServices();
