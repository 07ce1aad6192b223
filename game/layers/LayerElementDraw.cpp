/*
 * Gives the layer drawing functions bodies that draw nothing, and answers each tileset query with
 * a value-initialised TilesetDrawInfo.
 */
#include "game/layers/LayerElementDraw.h"

TilesetDrawInfo Tileset_GetDrawInfo(int32_t) { return {}; }

void Layer_DrawTilemap(const float[4], const CLayer*, CLayerTilemapElement*, float, float, float) {}

void Layer_DrawTile(int32_t, uint32_t, double, float, float, float) {}

void Layer_DrawTileElement(const float[4], const CLayer*, const CLayerTileElement*) {}

void Layer_DrawText(const CLayerTextElement*) {}
