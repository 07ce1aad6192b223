// Stand-ins for the skeletal-animation, sequence and vector-sprite code,
// which is not built yet: no skeleton, sequence or vector data is ever made
// and nothing is drawn for them. Skeleton sprites therefore report their
// load error and draw nothing.
#include <cstring>

#include "graphics/sprites/SpriteServices.h"

namespace {
char g_SkeletonError[Skeleton_LastErrorSize] = "skeletal animation is not available";
} // namespace

CSkeletonSprite* Skeleton_LoadFromMemory(const uint8_t*, uint64_t, int32_t, int32_t, int32_t, CSprite*)
{
    strcpy(g_SkeletonError, "skeletal animation is not available");
    return nullptr;
}

CSkeletonSprite* Skeleton_LoadEmbedded(const char*, int32_t, const char*, int32_t, const uint8_t*, int32_t, int32_t,
                                       int32_t)
{
    strcpy(g_SkeletonError, "skeletal animation is not available");
    return nullptr;
}

bool Skeleton_IsUsable(const CSkeletonSprite* skeleton) { return skeleton != nullptr; }
void Skeleton_Release(CSkeletonSprite*) {}
char* Skeleton_LastError() { return g_SkeletonError; }
int32_t Skeleton_FrameCount(const CSprite*) { return 0; }
void Skeleton_Draw(float, float, float, float, float, float, uint32_t, float, CSprite*) {}

CSequence* Sequence_LoadFromChunk(const uint8_t*, uint64_t, uint64_t) { return nullptr; }
void Sequence_Origin(const CSequence*, float* x, float* y) { *x = *y = 0.0f; }
void Sequence_Release(CSequence*) {}

void Vector_LoadShapes(CSprite*, const uint8_t*, uint64_t, int32_t, int32_t) {}
void Vector_LoadFrames(CSprite*, const uint8_t*, uint64_t, int32_t, int32_t, int32_t) {}
void Vector_Free(CSprite*) {}
void Vector_DrawShapes(CSprite*, int32_t, float, float, float, float, float, float, float, uint32_t, float) {}
void Vector_DrawFrames(CSprite*, int32_t, float, float, float, float, float, float, float, uint32_t, float) {}
void Vector_DrawShapesTiled(CSprite*, int32_t, float, float, float, float, bool, bool, float, float, float, float,
                            uint32_t, float)
{
}
void Vector_DrawFramesTiled(CSprite*, int32_t, float, float, float, float, bool, bool, float, float, float, float,
                            uint32_t, float)
{
}
