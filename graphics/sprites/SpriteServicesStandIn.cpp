// Stand-ins for the skeletal-animation code, which is not built yet: no
// skeleton is ever made and nothing is drawn for one (vector sprites live in
// graphics/vector). Skeleton sprites therefore report their load error and
// draw nothing; the readers answer as for a record with no atlas and no
// skeleton data.
#include <cstring>

#include "graphics/sprites/SpriteServices.h"

CInstance* GR_DrawingInstance = nullptr;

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
namespace {
bool g_RecordSkeleton = false;
std::vector<SkeletonDrawCall> g_SkeletonDraws;
} // namespace

namespace {
bool g_HasBounds = false;
float g_Bounds[4];
} // namespace

bool Skeleton_MeasureBounds(const CSprite*, float bounds[4])
{
    if (!g_HasBounds) return false;
    memcpy(bounds, g_Bounds, sizeof g_Bounds);
    return true;
}
bool Skeleton_YDown() { return false; }
void SkeletonStandIn_SetBounds(const float* bounds)
{
    g_HasBounds = bounds != nullptr;
    if (bounds) memcpy(g_Bounds, bounds, sizeof g_Bounds);
}

void SkeletonStandIn_Record(bool on) { g_RecordSkeleton = on; }
const std::vector<SkeletonDrawCall>& SkeletonStandIn_Draws() { return g_SkeletonDraws; }
void SkeletonStandIn_Clear() { g_SkeletonDraws.clear(); }

void Skeleton_Draw(float subimage, float x, float y, float xscale, float yscale, float angle, uint32_t colour,
                   float alpha, CSprite* sprite)
{
    if (!g_RecordSkeleton) return;
    g_SkeletonDraws.push_back({{subimage, x, y, xscale, yscale, angle, float(colour), alpha}, sprite,
                               GR_DrawingInstance});
}

CSkeletonSprite* Skeleton_LoadFromFiles(const char*, int32_t) { return nullptr; }
bool Skeleton_CreateTextures(CSkeletonSprite*, int32_t) { return false; }
int32_t Skeleton_GetNumAtlasPages(const CSkeletonSprite*) { return 0; }
int32_t Skeleton_GetAtlasPageTexture(const CSkeletonSprite*, int32_t) { return -1; }
bool Skeleton_Premultiplied(const CSkeletonSprite*) { return false; }
bool Skeleton_DescribeData(const CSkeletonSprite*, SkeletonDataInfo*) { return false; }
std::vector<std::string> Skeleton_GetSlotData(const CSkeletonSprite*, const char*) { return {}; }
