// Sprites for the game-data writer: frames packed onto a texture page of
// their own (whole, trimmed to their opaque pixels, or stored at half size)
// with one page entry each, collision masks made from alpha or given, and
// the SPRT chunk in every record layout, with the faults the loader's tests
// need.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tools/qvgame/SequenceChunk.h"

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct SpriteImage {
    int32_t width = 0, height = 0;
    std::vector<uint8_t> rgba; // rows top first, four bytes a pixel
};

struct GameSprite {
    std::string name;
    bool missing = false;       // a 0 offset in the sprite list
    // Frame size; 0: the first frame's.
    int32_t width = 0, height = 0;
    int32_t originX = 0, originY = 0;
    // left, top, right, bottom; none: the opaque bounds of all frames (the
    // whole frame when no pixel is opaque or the sprite is not transparent).
    std::optional<std::array<int32_t, 4>> bbox;
    int32_t bboxMode = 0;
    int32_t collisionKind = 1;
    bool transparent = true, smooth = false, preload = true;

    // Frames: packed by AddSprite onto a new page (frameEntries are then
    // filled), or given as existing TPAG entry indices; -1 is a 0 reference.
    std::vector<SpriteImage> frames;
    std::vector<int32_t> frameEntries;
    bool trim = false;          // store only the opaque rectangle of each frame
    bool halfSize = false;      // store frames at half size (crop keeps the full size)
    bool pngPage = false;       // the page stored as PNG rather than "RAW "

    // "alpha" (one mask per frame from its alpha), "shared" (one mask from
    // the first frame), "none", or "given" (`masks`, as stored).
    std::string maskMode = "alpha";
    std::vector<std::vector<uint8_t>> masks;

    // "count" (frame count at 56), "zero" (0 at 56, count at 60) or
    // "versioned" (-1 at 56, then version, kind, speed, speed type; implied
    // by a kind other than 0, a sequence or a nine-slice).
    std::string layout = "count";
    int32_t version = 1;
    int32_t kind = 0;
    float speed = 30.0f;
    int32_t speedType = 0;
    // Kinds 1 to 3: the block after its page list (for kind 1 and 3 the
    // format version word comes first in `kindBlock`).
    std::vector<uint8_t> kindBlock;
    std::vector<int32_t> kindPageEntries;   // kind 2: its page list; kinds 1/3 with a page list
    bool kindHasPageList = false;           // kinds 1 and 3: write the page count and list
    std::optional<std::array<int32_t, 10>> nineSlice; // version 3
    std::optional<std::vector<uint8_t>> sequence;     // version >= 2: the record after its skipped word
    std::optional<GameSequence> sequenceModel;        // version >= 2: the record written from a description

    // Faults: words written over the record (record offset -> value), a word
    // in place of the record's reference.
    std::map<uint32_t, uint32_t> words;
    std::optional<uint32_t> offsetWord;
};

struct SpriteData {
    std::vector<GameSprite> sprites;
    std::optional<uint32_t> countWord; // written in place of the sprite count
};

// Packs the sprite's frames (when it has any) onto a new page with an entry
// per frame and adds it. False (errors appended) for frames of different
// sizes or without pixels.
bool AddSprite(GameWriter& game, GameSprite sprite, std::vector<std::string>& errors);

// The masks of a sprite as the writer stores them for its box: one bit a
// pixel, rows of ((right - left + 1) + 7) >> 3 bytes, the leftmost pixel in
// the top bit, set where alpha is not 0.
std::vector<uint8_t> SpriteMaskFromAlpha(const SpriteImage& frame, const std::array<int32_t, 4>& box,
                                         bool transparent);

bool BuildSpriteChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// Reads "sprites" and "spriteDefects" of a JSON description (either may be
// null). PNG paths are relative to the description's folder.
void LoadSpritesJson(json_object* sprites, json_object* defects, const std::string& fileName, GameWriter& game,
                     std::vector<std::string>& errors);

} // namespace qvgame
