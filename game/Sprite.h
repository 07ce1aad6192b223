// What instances read of the sprite table: the sprite records themselves.
#pragma once

#include <cstdint>

#include "graphics/sprites/Sprite.h"

using SpriteInfo = CSprite;

// The sprite at an index; null when the index is negative, past the table
// or the slot is empty.
inline const SpriteInfo* Sprite_GetInfo(int32_t index) { return Sprite_Get(index); }
// Entries of the table, empty slots included.
inline int32_t Sprite_GetCount() { return Sprite_TableCount(); }
