// Room layers from the game data and run-length coded tile words.
#pragma once

#include <cstdint>

#include "graphics/layers/LayerManager.h"

// Expands run-length coded tile words from [in, end) into `expected` words
// of `out`; never reads past `end` nor writes past `expected`. A count that
// does not match is reported on the debug output. Returns the words written.
int32_t Tilemap_DecodeRLE(const uint8_t* in, const uint8_t* end, uint32_t* out, int32_t expected);

// The tilemap's tile words, decoding the game data's runs into an owned
// array on first use; null for an empty map.
uint32_t* Layer_TilemapTiles(CLayerTilemapElement* tilemap);

// End (file offset) of the ROOM chunk body whose layers are read next: tile
// runs are bounded by it, not by the end of the file. 0: the file's end.
void Layer_SetRoomDataEnd(uint64_t end);
