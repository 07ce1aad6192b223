#pragma once
// Vertex buffers of drawn vector shapes, kept in shape coordinates and
// redrawn with a matrix; the anti-aliasing settings of vector sprites and the
// builtins that read and write both.
#include <cstdint>
#include <vector>

struct VectorVertexBuffer; // owned by the renderer; freed through the release hook
struct VectorCacheGroup;

struct VectorCacheEntry {
    float width = 0.0f; // fringe width of the build, 0 without fringes
    VectorVertexBuffer* buffer = nullptr;
    int64_t vertexCount = 0;
    int64_t byteSize = 0;
    int64_t lastUsed = 0;
    VectorCacheGroup* group = nullptr; // null once detached
    VectorCacheEntry* next = nullptr;  // group list, most recent first
    VectorCacheEntry* prev = nullptr;
    VectorCacheEntry* older = nullptr; // engine-wide age list
    VectorCacheEntry* newer = nullptr;
};

// One shape's groups, one per colour transform.
struct VectorCacheMap {
    std::vector<VectorCacheGroup*> groups;
};

struct VectorCacheGroup {
    uint64_t key = 0;
    int32_t textured = 0;
    int16_t multiply[4] = {};
    int16_t add[4] = {};
    const void* shape = nullptr;
    VectorCacheMap* map = nullptr;
    VectorCacheEntry* entries = nullptr;
    int32_t entryCount = 0;
};

constexpr int64_t kVectorEntryOverhead = 72;

struct VectorCacheState {
    int32_t limit = 33554432;
    float pruneFraction = 0.01f;
    int64_t pruneAge = 1800;
    // Sizes are 64-bit: vertexCount x 24 + 72 passes 2^31 for large shapes.
    int64_t used = 0;
    int64_t maxUsed = 0;
    int64_t entryCount = 0;
    int64_t pruneCredit = 0;
    VectorCacheEntry* newest = nullptr;
    VectorCacheEntry* oldest = nullptr;
    bool swfAA = false;
    float swfAALevel = 1.0f;
    bool svgAA = false;
    float svgAALevel = 1.0f;
};
extern VectorCacheState g_VectorCache;

// Frees a buffer the cache drops; set by the renderer (null: nothing to free).
extern void (*g_VectorBufferRelease)(VectorVertexBuffer*);

// The engine's frame counter as a signed count.
int64_t VectorCache_FrameCounter();

uint64_t VectorCache_GroupKey(const int16_t multiply[4], const int16_t add[4], int32_t textured);

using VectorBufferBuildFn = VectorVertexBuffer* (*)(void* context);

// The cached path's lookup: finds the entry of this colour transform whose
// width suits `wanted`, or builds one with `build` (byteSize = vertexCount x
// stride). Null when the cache cannot take the shape: draw it directly. An
// entry whose buffer could not be made is returned too; it has no buffer.
VectorCacheEntry* VectorCache_Acquire(VectorCacheMap** map, const void* shape, int32_t textured,
                                      const int16_t multiply[4], const int16_t add[4], float wanted,
                                      int64_t vertexCount, VectorBufferBuildFn build, void* context);

bool VectorSprite_CacheTrim(int64_t needed, const VectorCacheGroup* keep, int64_t ageLimit);
bool VectorSprite_CacheRemove(const void* shape, VectorCacheEntry* entry, bool drop);
// Detaches a released shape's entries; they stay accounted until trimmed.
void VectorCache_FreeMap(VectorCacheMap** map);

// Once per frame, in the frame pacing before the frame counter moves on.
void VectorSprite_CachePruneFrame();

void VectorSprite_SetCacheLimit(int32_t n);
int64_t VectorSprite_OldestEntryAge();

// Frees every entry and puts the settings back to their start values.
void VectorCache_Reset();

void VectorCache_RegisterBuiltins();
