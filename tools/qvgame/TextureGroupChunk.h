// Texture groups for the game-data writer, written as the TGIN chunk: per
// group its name, page-file directory and extension, load type and the
// lists of TXTR pages, sprites, fonts and tilesets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct GameTextureGroup {
    std::string name;
    std::string directory;
    std::string extension;
    int32_t loadType = 0; // 0 default, 1 dynamic (external page files)
    std::vector<int32_t> textures; // TXTR page indices
    std::vector<int32_t> sprites, fonts, tilesets;
};

// The TGIN chunk (version 1, or `game.textureGroupVersion`), placed before
// the texture pages. Texts are string-table references (empty: none).
bool BuildTextureGroupChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// Reads the "textureGroups" member of a JSON description: an array of
// {name, directory, extension, loadType, textures, sprites, fonts, tilesets}.
void LoadTextureGroupsJson(json_object* groups, const std::string& fileName, GameWriter& game,
                           std::vector<std::string>& errors);

} // namespace qvgame
