// What instances need of the sprite table until the sprite subsystem exists:
// the few fields that frame counts and bounding boxes read. The sprite
// subsystem replaces the table behind Sprite_GetInfo.
#pragma once

#include <cstdint>

struct SpriteInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t originX = 0;
    int32_t originY = 0;
    float bboxLeft = 0.0f;
    float bboxTop = 0.0f;
    float bboxRight = 0.0f;
    float bboxBottom = 0.0f;
    int32_t frameCount = 1;
    int32_t collisionKind = 0; // 1 per-pixel masks, 2 rotated rectangle, 3 skeleton
    int32_t kind = 0;          // 0 bitmap, 1 vector, 2 skeleton, 3 second vector format
};

// The sprite at an index; null when the index is negative, past the table
// or the slot is empty.
const SpriteInfo* Sprite_GetInfo(int32_t index);
// Entries of the table, empty slots included.
int32_t Sprite_GetCount();
// Installs a table of sprites (not owned; null entries are empty slots).
void Sprite_SetTable(const SpriteInfo* const* table, int32_t count);
