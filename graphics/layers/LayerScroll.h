// Layer scrolling and element animation.
#pragma once

#include <cstdint>

#include "graphics/layers/Layer.h"

// Moves every layer of the current room by its speeds and advances its
// backgrounds, sprites and tilemaps (Run_Update, once per step, with the
// frame rate of the frame clock).
void Room_ScrollLayers(double fps);
// One layer's step at a frame rate (exposed for tests).
void Layer_AnimateLayer(CLayer* layer, double fps);

// A tile set's animation: frames per tile and microseconds per frame; false
// for no such tile set. Null until tile sets are loaded by their owner.
extern bool (*g_LayerTileSetAnimation)(int32_t tileset, int32_t* framesPerTile, int64_t* frameTimeMicros);
