// The texture page entries a texture argument may point at: the records of
// the loaded TPAG list and those registered at run time. A pointer from a
// script names an entry only when it is one of these; nothing else is read.
#pragma once

#include <cstdint>
#include <vector>

// A texture page entry: where one image lies on its page (the stored
// rectangle) and how that trimmed rectangle maps onto the image's full
// frame. The same 22 bytes as a TPAG record; `page` is a texture id once
// the pages are loaded.
struct TPE {
    int16_t x, y, width, height;
    int16_t xOffset, yOffset;
    int16_t cropWidth, cropHeight;
    int16_t untrimmedWidth, untrimmedHeight;
    int16_t page;
};
static_assert(sizeof(TPE) == 22);

// The loaded list: `body` is the TPAG chunk body inside the game image (a
// count, then absolute entry offsets); null forgets it.
void TexturePage_SetLoaded(const uint8_t* image, uint64_t imageSize, const uint8_t* body, uint32_t length);
// The sorted non-zero entry offsets of a TPAG body (a count, then offsets),
// as many as the body holds.
std::vector<uint32_t> TexturePage_EntryOffsets(const uint8_t* body, uint64_t length);
// Run-time entries (22 bytes each, the page index in the eleventh field).
void TexturePage_Register(const void* entry);
void TexturePage_Unregister(const void* entry);
// The texture id in the page field of a known entry; false for any other
// pointer.
bool TexturePage_TextureOf(const void* entry, int32_t* textureId);
// The eleven 16-bit fields of a known entry (x, y, width, height, x and y
// offset, crop width and height, untrimmed width and height, page); false
// for any other pointer.
bool TexturePage_Fields(const void* entry, int16_t fields[11]);
