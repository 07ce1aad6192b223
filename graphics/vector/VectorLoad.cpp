// Interim: the block readers arrive in the next commit.
#include "graphics/sprites/Sprite.h"
#include "graphics/vector/VectorData.h"

VectorShape::~VectorShape()
{
    if (cacheMap != nullptr) VectorShape_FreeCache(this);
}

VectorItem* Vector_Item(const CSprite*, int32_t) { return nullptr; }
VectorTimeline* Vector_Timeline(const CSprite*) { return nullptr; }
VectorShape* Vector_FrameShape(const CSprite*, int32_t) { return nullptr; }
bool Vector_LoadShapes(CSprite*, const uint8_t*, uint64_t, int32_t, int32_t) { return false; }
bool Vector_LoadFrames(CSprite*, const uint8_t*, uint64_t, int32_t, int32_t, int32_t) { return false; }
bool Vector_LoadFile(CSprite*, const char*, int32_t, int32_t) { return false; }
void Vector_Free(CSprite*) {}
bool VectorShape_CountVertices(VectorShape*) { return true; }
