// The texture page entries a texture argument may point at: the records of
// the loaded TPAG list and those registered at run time. A pointer from a
// script names an entry only when it is one of these; nothing else is read.
#pragma once

#include <cstdint>

// The loaded list: `body` is the TPAG chunk body inside the game image (a
// count, then absolute entry offsets); null forgets it.
void TexturePage_SetLoaded(const uint8_t* image, uint64_t imageSize, const uint8_t* body, uint32_t length);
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
