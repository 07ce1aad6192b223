// Builtins of single tile elements (layer_tile_*): create, destroy, test and
// read or change a tile's properties and source region.
#pragma once

#include "vm/Builtins.h"

struct ElementBuiltinRow {
    const char* name;
    BuiltinImpl impl;
};

// The tile element builtins by name, in registration order.
extern const ElementBuiltinRow g_TileElementBuiltins[];
extern const int32_t g_TileElementBuiltinCount;

// Fills the layer group's rows of the tile, tilemap, tile-word and text
// element builtins through the layer table's setter.
void ElementBuiltins_Install(bool (*setRow)(const char* name, BuiltinImpl impl));
