// Sequences and animation curves for the game-data writer: the SEQN chunk
// (sequence records with their keyframes, track trees, attributes, embedded
// curves and per-type payloads) and the ACRV chunk (curve records).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct GameCurvePoint {
    float x = 0, y = 0;
    float inX = 0, inY = 0, outX = 0, outY = 0;
};

struct GameCurveChannel {
    std::string name;
    int32_t type = 0; // 0 linear, 1 Catmull-Rom, 2 Bezier
    int32_t iterations = 16;
    std::vector<GameCurvePoint> points;
};

struct GameAnimCurve {
    std::string name;
    std::vector<GameCurveChannel> channels;
    bool missing = false; // a 0 offset in the curve list
};

// One channel entry of a keyframe. Which fields are written depends on the
// keyframe's kind (see BuildSequenceChunk).
struct GameSeqChannel {
    int32_t channel = 0;
    // graphic: sprite; audio: sound, emitter, mode; sequence: sequence;
    // sprite frames: image; instance: object; particle: system;
    // text: wrap word, alignment word, font, wrap mode, origin.
    int32_t ints[5] = {-1, -1, 0, 0, 0};
    float value = 0;               // real, audio effect
    uint32_t colour = 0xFFFFFFFF;  // colour
    uint32_t boolWord = 0;         // bool
    std::optional<std::string> text; // string, text; null when absent
    std::vector<std::optional<std::string>> events; // broadcast messages
    std::optional<std::string> momentName;           // moments
    int32_t momentNameCount = -1;  // -1: 1 when momentName is set, else 0
    int32_t curveIndex = -1;
    std::optional<std::vector<GameCurveChannel>> embeddedCurve; // real, colour, audio effect
};

struct GameSeqKeyframe {
    float frame = 0, length = 1;
    bool stretch = false;
    std::vector<GameSeqChannel> channels;
};

struct GameSeqTrack {
    int32_t type = 1;
    std::string modelName; // empty: "QV" + the type's model name
    std::optional<std::string> name;
    int32_t subType = 0, traits = 0;
    bool latched = false;
    // (kind, linked id): kind 0 writes the id after it, other kinds nothing.
    std::vector<std::pair<int32_t, int32_t>> attributes;
    std::vector<std::vector<GameCurveChannel>> curves; // owned curves ("QVAnimCurve" resources)
    std::vector<std::string> otherResources;           // resource types with nothing after them
    std::vector<GameSeqTrack> subTracks;
    int32_t interpolation = 0; // real, colour, audio effect
    std::vector<GameSeqKeyframe> keyframes;
    std::optional<int32_t> keyframeCountWord; // overrides the written count
};

struct GameSequence {
    std::optional<std::string> name;
    int32_t loopmode = 0;
    float playbackSpeed = 30;
    int32_t playbackSpeedType = 0;
    float length = 60;
    int32_t xorigin = 0, yorigin = 0;
    float volume = 1, width = 0, height = 0;
    std::vector<GameSeqKeyframe> messages; // channels with events
    std::vector<GameSeqTrack> tracks;      // in file order
    std::vector<std::pair<int32_t, std::string>> hooks;
    std::vector<GameSeqKeyframe> moments;  // channels with momentName
    bool missing = false;
};

// The model name of a track type without its prefix, empty for none.
std::string SequenceTrackModelName(int32_t type);

bool BuildSequenceChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);
// One sequence record at the end of `out` (SEQN and sprites' own sequences).
void PutSequenceRecord(RawChunk& out, const GameSequence& sequence, std::vector<std::string>& errors,
                       const std::string& where);
bool BuildAnimCurveChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// One sequence description (the keys of a "sequences" entry) at `path`.
void ReadSequenceJson(json_object* object, const std::string& fileName, const std::string& path, GameWriter& game,
                      GameSequence& out, std::vector<std::string>& errors);
// The "sequences" and "animCurves" keys of a game description.
void LoadSequencesJson(json_object* sequences, json_object* curves, const std::string& fileName, GameWriter& game,
                       std::vector<std::string>& errors);

} // namespace qvgame
