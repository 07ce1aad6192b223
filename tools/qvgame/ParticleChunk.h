// Particle assets for the game-data writer: emitter records (each with its
// own particle type) in the PSEM chunk and particle systems (an origin, a
// draw order, a space and a list of emitter indices) in the PSYS chunk.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct GameParticleEmitter {
    std::string name;
    // Record fields by key ("mode", "life_min", "color1", "x", "width" ...,
    // see kParticleEmitterFields in ParticleChunk.cpp); a key not given
    // takes the table's default.
    std::map<std::string, double> values;
    bool missing = false; // a 0 offset in the record list
};

struct GameParticleSystem {
    std::string name;
    int32_t xorigin = 0, yorigin = 0;
    int32_t drawOrder = 0; // 0 oldest first
    bool globalSpace = false;
    std::vector<int32_t> emitters; // emitter indices
    bool missing = false;
    std::optional<uint32_t> emitterCountWord; // written in place of the real count
};

// The PSEM and PSYS chunks (each written when its list is not empty).
// False (errors appended) for an unknown field key.
bool BuildParticleEmitterChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);
bool BuildParticleSystemChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// The "particleEmitters" and "particleSystems" members of a JSON description.
void LoadParticlesJson(json_object* emitters, json_object* systems, const std::string& fileName, GameWriter& game,
                       std::vector<std::string>& errors);

} // namespace qvgame
