// Fonts for the game-data writer, written as the FONT chunk: the record
// head, the glyph list and each glyph with its kerning pairs. The layout
// follows the game's bytecode version (before 17: the short head). A font's
// page entry is a TPAG entry, as in exported games; a font built in C++ with
// only `page` carries its own 22-byte entry after the glyphs instead.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct GameFontGlyph {
    uint16_t ch = 0;
    int16_t x = 0, y = 0, w = 0, h = 0, shift = 0, offset = 0, yoffset = 0;
    std::vector<std::pair<int16_t, int16_t>> kerning; // previous character, amount
};

// The page entry's fields: x, y, width, height, x and y offset, crop width
// and height, untrimmed width and height, page (texture) number.
struct GameFontPage {
    int16_t fields[11] = {};
};

struct GameFont {
    std::string name;     // asset name
    std::string face;     // face name
    float size = 12.0f;   // written as an integer before version 17
    bool bold = false, italic = false;
    uint16_t first = 32;
    uint8_t charset = 0;  // 0 leaves the engine's default
    int32_t antialias = -1; // -1 leaves the engine's default; else written plus one
    int32_t last = 127;
    float scaleX = 1.0f, scaleY = 1.0f;
    int32_t ascenderOffset = 0, ascender = 0, sdfSpread = 0, lineHeight = 0; // version 17 and later
    bool hasPage = false;
    GameFontPage page;
    int32_t pageEntry = -1; // TPAG entry index; when set it is the font's page

    std::vector<GameFontGlyph> glyphs;
    bool missing = false; // a 0 offset in the font list

    // Deliberate faults for the reader's tests.
    struct Broken {
        int64_t glyphCount = -1;        // written in place of the real count when >= 0 (or -2: -1)
        bool glyphPastEnd = false;      // the first glyph's offset points past the end of the file
        int32_t kerningCount = 0x10000; // written for the first glyph when below 0x10000
        bool pagePastEnd = false;       // the page entry's offset points past the end of the file
    } broken;
};

// The FONT chunk; false (errors appended) for a font without a name.
bool BuildFontChunk(const GameWriter& game, RawChunk& out, std::vector<std::string>& errors);

// Reads the "fonts" member of a JSON description. Messages read
// "file: fonts[i].key: message".
void LoadFontsJson(json_object* fonts, const std::string& fileName, GameWriter& game,
                   std::vector<std::string>& errors);

} // namespace qvgame
