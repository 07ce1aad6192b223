// Builtins of tilemap elements and tile words: create, find and destroy
// tilemaps, read and change their properties and cells, resize and mask
// them, draw a tilemap or one tile, and take tile words apart.
#pragma once

#include <cstdint>

#include "graphics/layers/TileBuiltins.h"

struct CLayerTilemapElement;

// The tilemap and tile-word builtins by name, in registration order.
extern const ElementBuiltinRow g_TilemapBuiltins[];
extern const int32_t g_TilemapBuiltinCount;

// Resizes the cell array to (width, height), each at least 1, keeping the
// cells both sizes share; new cells are empty. False (nothing changed) when
// the new array cannot be had.
bool Tilemap_Resize(CLayerTilemapElement* tilemap, int32_t width, int32_t height);
