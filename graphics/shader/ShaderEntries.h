// The entries of the SHDR chunk, read and checked before any shader record
// is made: a broken entry list refuses the file; a broken stage block only
// makes its shader's stage not compatible (the stage reader says so later).
#pragma once

#include "gamedata/GameData.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace graphics {

struct ShaderEntry {
    const char* name = nullptr;          // in the game-data image
    uint32_t type = 0;                   // bits 0-30 of word 1
    bool extended = false;               // bit 31 of word 1
    uint32_t otherTargets[6] = {};       // words 2..7, kept as read
    uint32_t vertexBlock = 0;            // word 8: a stage block, or the vertex error text
    uint32_t pixelBlock = 0;             // word 9: a stage block, or the pixel error text
    std::vector<const char*> attributes; // in the image
    uint32_t version = 0;                // extended entries only
    uint32_t furtherTargets[8] = {};     // (offset, size) pairs, version 1 and later
};

// Reads every entry (an empty index is nullopt). False, with the reason in
// *why, when the list, an entry, its name or attribute names, or its
// extended words do not lie inside the file.
bool ReadShaderEntries(const ChunkView& chunk, std::vector<std::optional<ShaderEntry>>* out, std::string* why);

// A compile error text at `offset`: its bytes up to the first zero, never
// past the end of the image nor longer than `limit`.
std::string CopyErrorText(const GameData& data, uint32_t offset, size_t limit = 65536);

} // namespace graphics
