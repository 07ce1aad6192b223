// Sounds for the game-data writer: the SOND, AGRP and AUDO chunks, and the
// audio-group files that hold the sound data of groups other than 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct GameSound {
    std::string name;
    bool missing = false; // a 0 offset in the list (the loader's placeholder)
    int32_t type = 0;     // 0 a WAV image in memory, 100 streamed from `file`, ...
    std::string file;
    float gain = 1.0f;
    int32_t group = 0;
    int32_t dataIndex = -1; // entry of the group's AUDO list
    float duration = -1.0f;
};

struct GameAudioGroup {
    std::string name;
    std::string file;
    bool missing = false;
};

struct SoundData {
    std::vector<GameSound> sounds;       // SOND (written when not empty)
    std::vector<GameAudioGroup> groups;  // AGRP (written when not empty)
    // AUDO of the game file: group 0's entries; an empty optional writes a
    // 0 offset. Written when not empty.
    std::vector<std::optional<std::vector<uint8_t>>> data;
    // Faults: the length word of an AUDO entry replaced.
    std::vector<std::pair<uint32_t, uint32_t>> lengthWords;
};

// The chunks in the order the loader needs them (SOND, AGRP, AUDO).
bool BuildSoundChunks(const GameWriter& game, std::vector<RawChunk>& out, std::vector<std::string>& errors);

// An audio-group file: "FORM", size, "AUDO", chunk size, the count, the
// offsets (from the start of the file) and the entries.
std::vector<uint8_t> BuildAudioGroupFile(const std::vector<std::optional<std::vector<uint8_t>>>& entries);

// A mono 16-bit PCM WAV image: `seconds` of a sine of `frequency` Hz at
// `amplitude` (0 to 1).
std::vector<uint8_t> MakeSineWav(uint32_t rate, double frequency, double seconds, double amplitude);

// Reads "sounds", "audioGroups" and "soundData" of a JSON description (any
// may be null). A data entry is {"wav": file beside the description} or
// {"sine": hz, "seconds", "amplitude", "rate"}; null writes a 0 offset.
void LoadSoundsJson(json_object* sounds, json_object* groups, json_object* data, const std::string& fileName,
                    GameWriter& game, std::vector<std::string>& errors);

} // namespace qvgame
