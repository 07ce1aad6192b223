// The layer save stream: one layer with its backgrounds, tilemaps, sprites
// and tiles, value by value through an IBuffer. Instance, legacy tile,
// particle, sequence and text elements, the layer's type, effect flags and
// element ids are not part of it. Main thread only.
#pragma once

#include <cstdint>

class CRoom;
class IBuffer;
struct CLayer;

namespace CLayerManager {

// Writes one layer; false when the buffer refused a value.
bool WriteLayer(IBuffer* buffer, CLayer* layer);
// Writes the room's layer count, then its layers in list order.
bool WriteRoomLayers(IBuffer* buffer, CRoom* room);
// Reads one layer at the buffer's position and adds it to the room (a room
// layer; its elements get new ids and are built when the room is the
// current one). A count or size that the bytes left cannot hold, a missing
// value or a layer id the room already has fails: nothing is added and
// nothing is allocated for the refused counts.
bool ReadLayer(CRoom* room, IBuffer* buffer);

} // namespace CLayerManager

namespace CStream {

// One s32 value; 0 when the buffer holds too few bytes.
int32_t ReadInt(IBuffer* buffer);

} // namespace CStream
