// Backgrounds (tilesets) for the game-data writer: the BGND chunk with tile
// data versions 1 and 2, and the faults the loader's tests need.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct GameBackground {
    std::string name;
    bool missing = false;  // a 0 offset in the list
    bool transparent = false, smooth = false, preload = false;
    int32_t entry = -1;    // TPAG entry index; -1 writes 0
    int32_t version = 2;   // tile data follows from version 2
    // tile width, height, separators x and y, borders x and y, columns,
    // frame count, tile count, collision-mask sprite
    std::array<int32_t, 10> tile{};
    int64_t frameLength = 0;
    std::vector<int32_t> animation; // tile count x frame count indices
    // Faults: words written over the record, a word in place of its offset.
    std::map<uint32_t, uint32_t> words;
    std::optional<uint32_t> offsetWord;
};

struct BackgroundData {
    std::vector<GameBackground> backgrounds;
    std::optional<uint32_t> countWord;
};

bool BuildBackgroundChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);
// Reads "backgrounds" and "backgroundDefects" of a JSON description (either
// may be null).
void LoadBackgroundsJson(json_object* list, json_object* defects, const std::string& fileName, GameWriter& game,
                         std::vector<std::string>& errors);

} // namespace qvgame
