// Texture pages and texture page entries for the game-data writer: the TXTR
// chunk (one record per page: flags, scale, data size, width, height, group
// page, data reference, then the image data) and the TPAG chunk (a count,
// the entry references, then the 22-byte entries), plus the EMBI list of
// embedded images that name an entry. Other chunk writers (sprites, fonts,
// backgrounds) add entries here and refer to them by index; the file offset
// is filled in when the file is laid out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct json_object;

namespace qvgame {

class GameWriter;
struct RawChunk;

struct TexturePage {
    // The image data as stored in the file: a PNG file's bytes, a "RAW "
    // block (MakeRawPage), or any bytes a test wants the loader to see.
    // Empty: the page is not stored in this file (data reference 0).
    std::vector<uint8_t> data;
    // Record width and height; when not given, the PNG or "RAW " header's
    // size (1 x 1 for other data and for pages without data).
    std::optional<int32_t> width, height;
    uint32_t flags = 0;      // offset 0; bit 0: the page may be reduced by the texture scale
    uint32_t scale = 0;      // offset 4: scale of a page stored reduced, 0 none
    uint32_t groupPage = 0;  // offset 20: number of the page within its group
    // Broken forms.
    bool missing = false;                     // a 0 reference in the page list
    std::optional<uint32_t> dataOffsetWord;   // written in place of the data reference
    std::optional<uint32_t> dataSizeWord;     // written in place of the data size
};

struct TexturePageEntry {
    int16_t x = 0, y = 0, width = 0, height = 0;
    int16_t xOffset = 0, yOffset = 0;
    int16_t cropWidth = 0, cropHeight = 0;
    int16_t untrimmedWidth = 0, untrimmedHeight = 0;
    int16_t page = 0;                         // index of the page in TXTR
    bool missing = false;                     // a 0 reference in the entry list
    std::optional<uint32_t> offsetWord;       // written in place of the entry's reference
};

struct EmbeddedImage {
    std::string name;
    uint32_t entry = 0;                       // TPAG entry index
};

struct TextureData {
    std::vector<TexturePage> pages;           // TXTR, written when not empty
    std::vector<TexturePageEntry> entries;    // TPAG, written when not empty (or when there are pages)
    std::vector<EmbeddedImage> embedded;      // EMBI (version 1), written when not empty
    std::optional<uint32_t> pageCountWord;    // written in place of the TXTR count
    std::optional<uint32_t> entryCountWord;   // written in place of the TPAG count
};

// A "RAW " page block: the tag, width, height, format 0, then rgba8 rows.
std::vector<uint8_t> MakeRawPage(int32_t width, int32_t height, const std::vector<uint8_t>& rgba);
// An 8-bit RGBA PNG of the pixels; empty when it cannot be encoded.
std::vector<uint8_t> MakePngPage(int32_t width, int32_t height, const std::vector<uint8_t>& rgba);

// Adds a page or an entry and returns its index.
uint32_t AddTexturePage(GameWriter& game, TexturePage page);
uint32_t AddTexturePageEntry(GameWriter& game, const TexturePageEntry& entry);

// For chunk writers while the file is built: makes the 32-bit word at body
// offset `at` of `out` hold the file offset of TPAG entry `index`. False
// (and nothing added) when there is no such entry.
bool ReferToTexturePageEntry(const GameWriter& game, RawChunk& out, uint32_t at, uint32_t index);

// The TPAG, TXTR and EMBI chunks of `game.textures` (those it has), each to
// go before SCPT. TPAG comes before TXTR, which rewrites its entries.
bool BuildTextureChunks(const GameWriter& game, std::vector<RawChunk>& out, std::vector<std::string>& errors);

// Reads "texturePages", "texturePageEntries", "embeddedImages" and
// "textureDefects" of a JSON description (any may be null). PNG file paths
// are relative to the description's folder.
void LoadTexturesJson(json_object* pages, json_object* entries, json_object* embedded, json_object* defects,
                      const std::string& fileName, GameWriter& game, std::vector<std::string>& errors);

} // namespace qvgame
