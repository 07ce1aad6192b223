/*
 * Keeps the vertex buffers of drawn vector shapes against a byte limit and hands one out again
 * when the colour transform matches and the fringe width is close. A shape's map holds groups of
 * entries, and each entry also sits in one global age list ordered by last use.
 * VectorCache_Acquire looks up or builds an entry and makes it the newest; trimming frees from the
 * oldest end, on demand or through the per-frame prune. Entries of a released shape lose their
 * group but stay in the age list and in `used` until trimmed. The global state has no locking.
 */
#include "graphics/vector/VectorCache.h"

#include <algorithm>
#include <cstdint>

#include "Platform/JobManager.h"
#include "vm/Builtins.h"

VectorCacheState g_VectorCache;
void (*g_VectorBufferRelease)(VectorVertexBuffer*) = nullptr;

int64_t VectorCache_FrameCounter() { return int64_t(g_FrameCount); }

// Without the rotation by eight bits, equal multiply and add values would cancel out in the
// exclusive or. With multiply all 256, add all 0 and textured 1 the key is 0x0100010001000101.
uint64_t VectorCache_GroupKey(const int16_t multiply[4], const int16_t add[4], int32_t textured)
{
    auto pack = [](const int16_t v[4]) {
        uint64_t k = 0;
        for (int i = 0; i < 4; ++i) k = (k << 16) | uint16_t(v[i]);
        return k;
    };
    const uint64_t ka = pack(add);
    return pack(multiply) ^ uint64_t(int64_t(textured)) ^ ((ka << 8) | (ka >> 56));
}

namespace {

VectorCacheState& S() { return g_VectorCache; }

void FreeEntry(VectorCacheEntry* e)
{
    if (e->buffer && g_VectorBufferRelease) g_VectorBufferRelease(e->buffer);
    delete e;
}

void UnlinkAge(VectorCacheEntry* e)
{
    VectorCacheState& s = S();
    if (e->older) e->older->newer = e->newer;
    else s.oldest = e->newer;
    if (e->newer) e->newer->older = e->older;
    else s.newest = e->older;
    e->older = e->newer = nullptr;
}

void PushNewest(VectorCacheEntry* e)
{
    VectorCacheState& s = S();
    e->older = s.newest;
    e->newer = nullptr;
    if (s.newest) s.newest->newer = e;
    s.newest = e;
    if (!s.oldest) s.oldest = e;
}

void PushGroupHead(VectorCacheGroup* g, VectorCacheEntry* e)
{
    e->prev = nullptr;
    e->next = g->entries;
    if (g->entries) g->entries->prev = e;
    g->entries = e;
}

void UnlinkGroup(VectorCacheGroup* g, VectorCacheEntry* e)
{
    if (e->prev) e->prev->next = e->next;
    else if (g->entries == e) g->entries = e->next;
    if (e->next) e->next->prev = e->prev;
    e->next = e->prev = nullptr;
}

// The key is a quick filter and the eight values decide. `textured` needs no comparison of its
// own: with equal values, equal keys imply equal `textured`.
VectorCacheGroup* FindGroup(VectorCacheMap* map, uint64_t key, const int16_t m[4], const int16_t a[4])
{
    for (VectorCacheGroup* g : map->groups) {
        if (g->key != key) continue;
        if (std::equal(m, m + 4, g->multiply) && std::equal(a, a + 4, g->add)) return g;
    }
    return nullptr;
}

} // namespace

// Takes the entry out of its group only; the age list, `used` and the buffer are left to the
// caller. False for a detached entry or one of another shape. With `drop` false an emptied group
// survives.
bool VectorSprite_CacheRemove(const void* shape, VectorCacheEntry* entry, bool drop)
{
    if (!entry || !entry->group || entry->group->shape != shape) return false;
    VectorCacheGroup* g = entry->group;
    UnlinkGroup(g, entry);
    --g->entryCount;
    if (g->entryCount == 0 && drop) {
        if (g->map) {
            auto& v = g->map->groups;
            v.erase(std::remove(v.begin(), v.end(), g), v.end());
        }
        delete g;
        entry->group = nullptr;
    }
    return true;
}

// Frees the oldest entries until `needed` more bytes fit, or all that are old enough when `needed`
// is negative. With limit 1000, used 900 and needed 300 the excess is 200. Even when it returns
// false, what it did free stays freed.
bool VectorSprite_CacheTrim(int64_t needed, const VectorCacheGroup* keep, int64_t ageLimit)
{
    VectorCacheState& s = S();
    const int64_t excess = (needed >= 0 ? needed : int64_t(s.limit)) - (int64_t(s.limit) - s.used);
    if (excess <= 0) return true;
    // Entries used in this frame or the two before it are kept. An `ageLimit` can only move the
    // cutoff further back.
    int64_t cutoff = VectorCache_FrameCounter() - 3;
    if (ageLimit >= 0 && ageLimit < cutoff) cutoff = ageLimit;
    int64_t freed = 0;
    const int64_t startCount = s.entryCount;
    int64_t visited = 0;
    while (freed < excess && visited < startCount && s.oldest && s.oldest->lastUsed <= cutoff) {
        VectorCacheEntry* e = s.oldest;
        ++visited;
        freed += e->byteSize + kVectorEntryOverhead;
        if (e->group && e->group->shape) VectorSprite_CacheRemove(e->group->shape, e, e->group != keep);
        UnlinkAge(e);
        FreeEntry(e);
        --s.entryCount;
    }
    s.used -= freed;
    return freed >= excess;
}

VectorCacheEntry* VectorCache_Acquire(VectorCacheMap** map, const void* shape, int32_t textured,
                                      const int16_t multiply[4], const int16_t add[4], float wanted,
                                      int64_t vertexCount, VectorBufferBuildFn build, void* context)
{
    VectorCacheState& s = S();
    if (s.limit <= 0 || !map) return nullptr;
    if (!*map) *map = new VectorCacheMap();
    const uint64_t key = VectorCache_GroupKey(multiply, add, textured);
    VectorCacheGroup* g = FindGroup(*map, key, multiply, add);
    if (!g) {
        g = new VectorCacheGroup();
        g->key = key;
        g->textured = textured;
        std::copy(multiply, multiply + 4, g->multiply);
        std::copy(add, add + 4, g->add);
        g->shape = shape;
        g->map = *map;
        (*map)->groups.push_back(g);
    }
    VectorCacheEntry* hit = nullptr;
    for (VectorCacheEntry* e = g->entries; e; e = e->next) {
        // An entry built at width 2.0 serves wanted widths from 1.6 to 2.5.
        if (e->buffer && e->width * 0.8f <= wanted && wanted <= e->width * 1.25f) {
            hit = e;
            break;
        }
    }
    if (hit) {
        if (g->entries != hit) {
            UnlinkGroup(g, hit);
            PushGroupHead(g, hit);
        }
    } else {
        const int64_t bytes = std::max<int64_t>(vertexCount, 0) * (textured ? 24 : 16);
        const int64_t cost = bytes + kVectorEntryOverhead;
        // The trim may evict the last entry of `g`, which must survive to receive the new one, so
        // it is passed as `keep`.
        if (s.used + cost > s.limit && !VectorSprite_CacheTrim(cost, g, -1)) return nullptr;
        hit = new VectorCacheEntry();
        hit->width = wanted;
        hit->vertexCount = vertexCount;
        hit->byteSize = bytes;
        hit->buffer = build ? build(context) : nullptr;
        hit->group = g;
        PushGroupHead(g, hit);
        ++g->entryCount;
        PushNewest(hit);
        s.used += cost;
        s.maxUsed = std::max(s.maxUsed, s.used);
        ++s.entryCount;
    }
    hit->lastUsed = VectorCache_FrameCounter();
    if (s.newest != hit) {
        UnlinkAge(hit);
        PushNewest(hit);
    }
    return hit;
}

void VectorCache_FreeMap(VectorCacheMap** map)
{
    if (!map || !*map) return;
    for (VectorCacheGroup* g : (*map)->groups) {
        for (VectorCacheEntry* e = g->entries; e;) {
            VectorCacheEntry* next = e->next;
            // The entry outlives its group in the age list, so the pointer is cleared before the
            // group goes; a later trim then frees the entry without touching the shape.
            e->group = nullptr;
            e->next = e->prev = nullptr;
            e = next;
        }
        delete g;
    }
    delete *map;
    *map = nullptr;
}

// Frees entries unused for `pruneAge` frames, at a rate of about `pruneFraction` of the limit per
// frame. With the defaults that is 335544 bytes, starting at frame 1800.
void VectorSprite_CachePruneFrame()
{
    VectorCacheState& s = S();
    const int64_t frame = VectorCache_FrameCounter();
    const int64_t before = s.used;
    int64_t budget = int64_t(float(s.limit) * s.pruneFraction);
    const bool agePrune = frame - s.pruneAge >= 0;
    if (agePrune) {
        if (budget == 0) budget = 1;
        budget = std::min(budget, s.used);
        // Whole entries are freed, so the credit can go negative and later frames pay it off
        // first. With a steady budget of 335544, freeing 1000000 bytes leaves -664456; two frames
        // later the credit is 6632 and freeing resumes.
        s.pruneCredit = std::min(s.pruneCredit + budget, budget);
    }
    // `used` can be above the limit after a lowering that met entries still too recent to free.
    if (s.used > s.limit) {
        VectorSprite_CacheTrim(0, nullptr, -1);
        s.maxUsed = s.used;
    }
    if (agePrune) {
        s.pruneCredit -= before - s.used;
        if (s.pruneCredit > 0) {
            const int64_t held = s.used;
            // Unless the sum is negative, the trim's excess comes out as the credit: limit 1000,
            // used 900 and credit 10 pass 110, and 100 of that is already free.
            VectorSprite_CacheTrim(s.pruneCredit - s.used + s.limit, nullptr, frame - s.pruneAge);
            s.pruneCredit -= held - s.used;
        }
    }
}

void VectorSprite_SetCacheLimit(int32_t n)
{
    VectorCacheState& s = S();
    if (n != s.limit) s.maxUsed = 0;
    if (n >= s.limit) {
        s.limit = n;
        return;
    }
    n = std::max(n, 0);
    // `s.limit` still holds the old value, so old minus new makes the excess `used` - n: limit
    // 1000, used 900 and n 300 pass 700 and ask for 600.
    if (s.used > n && !VectorSprite_CacheTrim(int64_t(s.limit) - n, nullptr, -1)) {
        // What the trim could not free (entries inside the grace) is cut off
        // from its groups so no draw finds it again.
        const int64_t target = s.used - n;
        int64_t walked = 0;
        // Detached entries keep their place in the age list and their bytes in `used`, so a later
        // trim can free them once they are old enough.
        for (VectorCacheEntry* e = s.oldest; e && walked < target; e = e->newer) {
            walked += e->byteSize + kVectorEntryOverhead;
            if (e->group) {
                VectorSprite_CacheRemove(e->group->shape, e, true);
                e->group = nullptr;
            }
        }
    }
    s.limit = n;
}

int64_t VectorSprite_OldestEntryAge()
{
    const VectorCacheState& s = S();
    return s.oldest ? VectorCache_FrameCounter() - s.oldest->lastUsed : -1;
}

void VectorCache_Reset()
{
    VectorCacheState& s = S();
    // The age list also reaches detached entries, which no group lists. `newer` is read before the
    // entry is freed.
    for (VectorCacheEntry* e = s.oldest; e;) {
        VectorCacheEntry* n = e->newer;
        if (e->group) VectorSprite_CacheRemove(e->group->shape, e, true);
        FreeEntry(e);
        e = n;
    }
    s = VectorCacheState();
}

namespace {

#define VEC_BUILTIN(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

// The argument order turns a NaN into 0, since the inner comparison with it is false.
float Clamp01(float x) { return std::min(1.0f, std::max(0.0f, x)); }

void SetCount(RValue& result, int64_t v)
{
    if (v >= INT32_MIN && v <= INT32_MAX) RValue_SetInt32(&result, int32_t(v));
    else RValue_SetInt64(&result, v);
}

VEC_BUILTIN(F_EnableSwfAA) { S().swfAA = Arg_GetBool(argc, args, 0); (void)result; }
VEC_BUILTIN(F_SetSwfAALevel) { S().swfAALevel = Clamp01(Arg_GetFloat(argc, args, 0)); (void)result; }
VEC_BUILTIN(F_GetSwfAALevel) { (void)argc; (void)args; RValue_SetReal(&result, double(S().swfAALevel)); }
VEC_BUILTIN(F_EnableSvgAA) { S().svgAA = Arg_GetBool(argc, args, 0); (void)result; }
VEC_BUILTIN(F_SetSvgAALevel) { S().svgAALevel = Clamp01(Arg_GetFloat(argc, args, 0)); (void)result; }
VEC_BUILTIN(F_GetSvgAALevel) { (void)argc; (void)args; RValue_SetReal(&result, double(S().svgAALevel)); }
VEC_BUILTIN(F_CacheLimit) { VectorSprite_SetCacheLimit(Arg_GetInt32(argc, args, 0)); (void)result; }
VEC_BUILTIN(F_CachePruneFraction) { S().pruneFraction = Clamp01(Arg_GetFloat(argc, args, 0)); (void)result; }
// Ages below 3 prune like 3, because the trim takes the earlier of its own three-frame cutoff and
// this one.
VEC_BUILTIN(F_CachePruneAge) { S().pruneAge = int64_t(Arg_GetInt32(argc, args, 0)); (void)result; }
VEC_BUILTIN(F_CacheGetLimit) { (void)argc; (void)args; RValue_SetInt32(&result, S().limit); }
VEC_BUILTIN(F_CacheGetPruneFraction) { (void)argc; (void)args; RValue_SetReal(&result, double(S().pruneFraction)); }
VEC_BUILTIN(F_CacheGetPruneAge) { (void)argc; (void)args; RValue_SetInt32(&result, int32_t(uint32_t(uint64_t(S().pruneAge)))); }
VEC_BUILTIN(F_CacheGetUsed) { (void)argc; (void)args; SetCount(result, S().used); }
VEC_BUILTIN(F_CacheGetMaxUsed) { (void)argc; (void)args; SetCount(result, S().maxUsed); }
VEC_BUILTIN(F_CacheGetOldestAge) { (void)argc; (void)args; RValue_SetInt64(&result, VectorSprite_OldestEntryAge()); }

} // namespace

void VectorCache_RegisterBuiltins()
{
    Function_Add("draw_enable_swf_aa", F_EnableSwfAA, 1);
    Function_Add("draw_set_swf_aa_level", F_SetSwfAALevel, 1);
    Function_Add("draw_get_swf_aa_level", F_GetSwfAALevel, 0);
    Function_Add("draw_enable_svg_aa", F_EnableSvgAA, 1);
    Function_Add("draw_set_svg_aa_level", F_SetSvgAALevel, 1);
    Function_Add("draw_get_svg_aa_level", F_GetSvgAALevel, 0);
    Function_Add("vector_sprite_cache_limit", F_CacheLimit, 1);
    Function_Add("vector_sprite_cache_prune_fraction", F_CachePruneFraction, 1);
    Function_Add("vector_sprite_cache_prune_age", F_CachePruneAge, 1);
    Function_Add("vector_sprite_cache_get_limit", F_CacheGetLimit, 0);
    Function_Add("vector_sprite_cache_get_prune_fraction", F_CacheGetPruneFraction, 0);
    Function_Add("vector_sprite_cache_get_prune_age", F_CacheGetPruneAge, 0);
    Function_Add("vector_sprite_cache_get_used", F_CacheGetUsed, 0);
    Function_Add("vector_sprite_cache_get_max_used", F_CacheGetMaxUsed, 0);
    Function_Add("vector_sprite_cache_get_oldest_entry_age", F_CacheGetOldestAge, 0);
}
