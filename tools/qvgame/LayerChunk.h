// Room layers for the game-data writer: the layer records a ROOM record
// points to (offset 92), of every kind, with their element records and
// run-length coded tile words.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

struct RawChunk;

// One element record by field name (see LayerChunk.cpp for each kind's
// fields and defaults): numbers, and texts for name and text fields.
struct LayerRecord {
    std::map<std::string, double> numbers;
    std::map<std::string, std::string> texts;
};

struct LayerEffectEntry {
    int32_t type = 0; // 0 float, 1 colour, 2 sampler
    std::string name;
    std::string value;
};

struct RoomLayer {
    std::string name;
    int32_t id = 0;
    int32_t kind = 5; // 1 background, 2 instances, 3 assets, 4 tiles, 6 effect; others have no data
    int32_t depth = 0;
    float x = 0, y = 0, hspeed = 0, vspeed = 0;
    bool visible = true;
    bool effectEnabled = true;
    std::string effectType; // empty: no effect
    std::vector<LayerEffectEntry> effectEntries;
    LayerRecord background;
    std::vector<int32_t> instances;
    std::vector<LayerRecord> tiles, sprites, sequences, particles, texts;
    int32_t tileset = -1, width = 0, height = 0;
    std::vector<uint32_t> words;            // run-length coded by the writer
    std::optional<std::vector<uint8_t>> rle; // written as given instead
    // Broken records for the loader's tests: counts written in place of the
    // real ones.
    std::optional<int32_t> instanceCountOverride, effectCountOverride;
};

// Appends the layer list and its records to `chunk` and points the room
// record's layer-list field (at body offset `recordField`) at it.
void WriteRoomLayers(RawChunk& chunk, uint32_t recordField, const std::vector<RoomLayer>& layers);

// Run-length codes tile words (repeats of 2 or more become repeat runs).
std::vector<uint8_t> EncodeTileWords(const std::vector<uint32_t>& words);

// Reads a room's "layers" member; messages name `path`.
void LoadRoomLayersJson(json_object* layers, const std::string& fileName, const std::string& path,
                        std::vector<RoomLayer>& out, std::vector<std::string>& errors);

} // namespace qvgame
