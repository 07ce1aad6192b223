/*
 * Keeps the script and effect values of layers and makes sure the collector can reach them. The
 * CLayer setters store the values; PushRoots then walks the live rooms, the templates, the running
 * room and the pending layers and pushes what it finds, together with the shared script instance.
 * That instance is made on demand and forgotten at room end.
 */
#include "graphics/layers/LayerScripts.h"

#include "game/Instance.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/Layer.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/Camera.h"
#include "vm/GC.h"
#include "vm/Method.h"
#include "vm/RValueConvert.h"

CInstance* g_LayerScriptSelf = nullptr;

namespace {

// The new value is copied before the slot is freed, so storing a slot into itself does not lose
// the value.
void Store(RValue* slot, const RValue* value)
{
    RValue copy;
    RValue_SetUndefined(&copy);
    RValue_Copy(&copy, value);
    RValue_Free(slot);
    *slot = copy;
}

void PushLayerValues(const CLayerList& list)
{
    for (const CLayer* l = list.first; l != nullptr; l = l->next)
        for (const RValue* v : {&l->beginScript, &l->endScript, &l->effect}) GC_PushRootValue(v);
}

void PushRoots()
{
    for (uint64_t i = 0; i < g_LiveRooms.Count(); ++i)
        if (CRoom* room = g_LiveRooms[i]) PushLayerValues(room->layerState.layers);
    for (uint64_t i = 0; i < g_RoomTemplates.Count(); ++i)
        if (CRoom* room = g_RoomTemplates[i]) PushLayerValues(room->layerState.layers);
    if (g_RunRoom) PushLayerValues(g_RunRoom->layerState.layers);
    PushLayerValues(g_PendingLayers);
    if (g_LayerScriptSelf) GC_PushRoot(g_LayerScriptSelf);
}

} // namespace

bool CLayer::SetScriptBegin(const RValue* value)
{
    return value && Layer_SetScript(beginScript, *value, "layer_script_begin");
}

bool CLayer::SetScriptEnd(const RValue* value)
{
    return value && Layer_SetScript(endScript, *value, "layer_script_end");
}

void CLayer::SetFX(const RValue* value)
{
    if (value) Store(&effect, value);
}

bool CLayer::HasScriptBegin() const { return Layer_HasScript(beginScript); }
bool CLayer::HasScriptEnd() const { return Layer_HasScript(endScript); }

void Layer_EnsureScriptSelf()
{
    if (!g_LayerScriptSelf) g_LayerScriptSelf = new CInstance(0.0f, 0.0f, 0, Object_InternalIndex(), false);
}

void Layer_DropScriptSelf()
{
    if (!g_LayerScriptSelf) return;
    // Leaving the lists comes first; clearing only the pointer would leave the instance listed
    // under its object.
    g_LayerScriptSelf->LeaveObjectLists();
    g_LayerScriptSelf = nullptr;
}

void Layer_InstallScriptRoots()
{
    // Removing before adding keeps one registration when this runs again.
    GC_RemoveRootProvider(PushRoots);
    GC_AddRootProvider(PushRoots);
}
