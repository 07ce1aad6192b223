// Rooms for the game-data writer: the model of a room (settings, views,
// placed instances with their creation code, creation order) and the ROOM
// chunk it becomes. Code is named by code entry; the record stores the
// entry's index, -1 for none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/qvgame/LayerChunk.h"

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct RoomView {
    bool visible = false;
    int32_t xview = 0, yview = 0, wview = 640, hview = 480;
    int32_t xport = 0, yport = 0, wport = 640, hport = 480;
    int32_t hborder = 32, vborder = 32, hspeed = -1, vspeed = -1;
    int32_t object = -1;
};

struct RoomInstance {
    int32_t x = 0, y = 0;
    int32_t object = 0;           // object index; negative makes the record inert
    std::string objectName;       // when given: the object of that name (resolved when written)
    int32_t id = 0;               // 0: the next id after the last one given
    int32_t creationCode = -1;    // code entry index
    int32_t preCreationCode = -1;
    float xscale = 1.0f, yscale = 1.0f, imageSpeed = 1.0f;
    int32_t imageIndex = 0;
    uint32_t colour = 0xFFFFFFFFu; // blend in the low 24 bits, alpha x 255 above
    float angle = 0.0f;
};

struct Room {
    std::string name;
    std::string caption;          // empty: no caption
    int32_t width = 640, height = 480, speed = 30;
    bool persistent = false;
    int32_t creationCode = -1;    // code entry index
    bool enableViews = false;
    bool clearViewportBackground = false;
    bool clearDisplayBuffer = true;
    int16_t formatVersion = 4;    // 4 and later carry the creation order list
    std::vector<RoomView> views;  // written as eight; missing ones take the defaults
    std::vector<RoomInstance> instances;
    // Ids in the order the room start creates them; empty: instance order.
    std::optional<std::vector<int32_t>> creationOrder;
    bool physicsWorld = false;
    float gravityX = 0.0f, gravityY = 10.0f, pixToMeters = 0.1f;
    bool missing = false;         // a 0 offset in the room list
    std::vector<RoomLayer> layers; // written for format version 2 and later (LayerChunk.h)
};

// Gives every instance without an id the next one after the general
// information's last instance id (which then follows them), so that run-time
// ids never collide with placed ones.
void AssignRoomInstanceIds(GameWriter& game);

// The ROOM chunk of the game's rooms; false (errors appended) when a room
// refers to a code entry that does not exist.
bool BuildRoomChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// Reads the "rooms" member of a JSON description (after "code", whose entries
// it names). Messages read "file: rooms[i].key: message".
void LoadRoomsJson(json_object* rooms, const std::string& fileName, GameWriter& game,
                   std::vector<std::string>& errors);

} // namespace qvgame
