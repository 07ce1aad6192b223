// Object types for the game-data writer: the model of an object (name,
// sprite, flags, depth, parent, mask, physics settings, events) and the OBJT
// chunk it becomes. An event names its code by code entry index (-1: an
// event without code).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct ObjectEvent {
    int32_t type = 0;   // 0 Create ... 14 PreCreate
    int32_t number = 0;
    int32_t code = -1;  // code entry index
};

struct GameObject {
    std::string name;
    int32_t sprite = -1;       // stored as is (bit 31 included)
    bool visible = true;
    bool managed = false;
    bool solid = false;
    int32_t depth = 0;
    bool persistent = false;
    int32_t parent = -1;
    int32_t mask = -1;
    bool physics = false;
    bool sensor = false;
    int32_t shape = 1;
    float density = 0.5f, restitution = 0.1f;
    int32_t group = 0;
    float linearDamping = 0.1f, angularDamping = 0.1f, friction = 0.2f;
    bool awake = true, kinematic = false;
    std::vector<std::pair<float, float>> vertices;
    std::vector<ObjectEvent> events; // in file order per type
    bool missing = false;             // a 0 offset in the object list
};

// The OBJT chunk of the game's objects, laid out for the general
// information's bytecode version; false (errors appended) when an event
// names a code entry that does not exist or an event type outside 0-14.
bool BuildObjectChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// Reads the "objects" member of a JSON description (after "code"). An
// event's code is "asm" (a text or array of lines, added as the code entry
// "qvl_Object_<object>_<type>_<number>") or "code" (an entry by name or
// index). Messages read "file: objects[i].key: message".
void LoadObjectsJson(json_object* objects, const std::string& fileName, GameWriter& game,
                     std::vector<std::string>& errors);

} // namespace qvgame
