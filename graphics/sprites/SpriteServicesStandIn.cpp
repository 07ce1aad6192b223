// Stand-ins for the skeletal-animation and sequence code, which is not built
// yet: no skeleton is ever made, no sequence unless a test asks for one, and
// nothing is drawn for them (vector sprites live in graphics/vector).
// Skeleton sprites therefore report their load error and draw nothing. The
// readers answer as for a record with no atlas, no skeleton data, no message
// store and no track.
#include <cstring>

#include "graphics/sprites/SpriteServices.h"
#include "vm/ScriptObject.h"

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

// The stand-in's sequence: an object of the sequence kind with an origin,
// made only for tests. Its own name keeps it apart from the sequence class of
// the animation code; the services hand it out as the opaque CSequence.
struct StandInSequence : CScriptObject {
    StandInSequence(float x, float y) : originX(x), originY(y)
    {
        Register();
        objectKind = OBJECT_KIND_SEQUENCE;
    }
    void Free(bool keepMap) override
    {
        CScriptObject::Free(keepMap);
        delete this;
    }
    void ThreadFree(bool keepMap, GCReleaseList* releaseList) override
    {
        CScriptObject::ThreadFree(keepMap, releaseList);
        delete this;
    }
    float originX, originY;
};

namespace {
bool g_MakeSequences = false;
float g_SequenceOrigin[2] = {0, 0};
} // namespace

void SequenceStandIn_Make(bool on, float originX, float originY)
{
    g_MakeSequences = on;
    g_SequenceOrigin[0] = originX;
    g_SequenceOrigin[1] = originY;
}

namespace {
CSequence* MakeStandIn()
{
    return g_MakeSequences ? reinterpret_cast<CSequence*>(new StandInSequence(g_SequenceOrigin[0], g_SequenceOrigin[1]))
                           : nullptr;
}
} // namespace

CSequence* Sequence_LoadFromChunk(const uint8_t*, uint64_t, uint64_t) { return MakeStandIn(); }
void Sequence_Origin(const CSequence* sequence, float* x, float* y)
{
    const auto* s = reinterpret_cast<const StandInSequence*>(sequence);
    *x = s ? s->originX : 0.0f;
    *y = s ? s->originY : 0.0f;
}
CScriptObject* Sequence_Object(CSequence* sequence) { return reinterpret_cast<StandInSequence*>(sequence); }

void Sequence_Playback(const CSequence*, float* speed, int32_t* speedType)
{
    *speed = 30.0f;
    *speedType = 0;
}
void Sequence_SetPlayback(CSequence*, float, int32_t) {}
bool Sequence_MessageKeyframes(const CSequence*, std::vector<SequenceKeyframeInfo>*) { return false; }
bool Sequence_FrameKeyframes(const CSequence*, std::vector<SequenceKeyframeInfo>*) { return false; }
CSequence* Sequence_MakeForDefinition(const CSprite*, const SequenceMessageEntry*, int32_t,
                                      const SequenceFrameInfoEntry*, int32_t)
{
    return MakeStandIn();
}

CSkeletonSprite* Skeleton_LoadFromFiles(const char*, int32_t) { return nullptr; }
bool Skeleton_CreateTextures(CSkeletonSprite*, int32_t) { return false; }
int32_t Skeleton_GetNumAtlasPages(const CSkeletonSprite*) { return 0; }
int32_t Skeleton_GetAtlasPageTexture(const CSkeletonSprite*, int32_t) { return -1; }
bool Skeleton_Premultiplied(const CSkeletonSprite*) { return false; }
bool Skeleton_DescribeData(const CSkeletonSprite*, SkeletonDataInfo*) { return false; }
std::vector<std::string> Skeleton_GetSlotData(const CSkeletonSprite*, const char*) { return {}; }
