// The per-layer passes of the room draw: the layer pass that draws every
// element of the visible layers, the draw-event pass and the pre-draw pass.
// Each walks the current room's layers from the highest depth to the lowest
// (equal depths in reverse list order). Main thread only.
#pragma once

#include <cstdint>

class CInstance;
struct CLayer;
struct CLayerBackgroundElement;
struct RValue;

// The forced depth is g_LayerForceDrawDepth (graphics/layers/LayerBuiltins.h);
// layer scripts run on g_LayerScriptSelf (graphics/layers/LayerScripts.h), whose
// existence selects the general walk of the event pass.
// Set while an instance's draw event 0 runs in the layer pass.
extern CInstance* g_InstanceBeingDrawn;

// `rect`: left, top, right, bottom of what is visible (culling).
void Room_DrawLayers(const float rect[4], uint32_t typeMask);
void Room_PerformDrawEvent(const float rect[4], int32_t number, uint32_t typeMask);
// Clears the target (when `clear`) just before the first pre-draw event that
// runs; true when it did.
bool Room_PerformPreDrawEvent(const float rect[4], bool clear);

void Layer_SetShader(int32_t shaderId);
void Layer_ResetShader(int32_t shaderId);
void Layer_RunScript(int32_t layerId, const RValue* script, int32_t eventNumber);
void Layer_CallEffectHook(CLayer* layer, const char* hook, int32_t eventNumber);
void Layer_DrawBackground(const float rect[4], CLayer* layer, CLayerBackgroundElement* element);

