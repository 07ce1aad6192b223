/*
 * Keeps the tags that assets carry and finds assets by tag. s_tags maps a tag's text to the one
 * pointer that stands for it, and s_assets maps an asset key to a TagList of such pointers, so
 * tags are compared by address once their names are resolved. TAGS_Load fills both maps from the
 * game file, and Tags_AddAssetTags extends them at run time. File names are used in place, while
 * run-time names are copied and owned by the store. Finding assets by name, or names by index,
 * needs Tags_SetAssetServices to have been called first.
 */
#include "runner/Tags.h"

#include <cstring>

#include "Platform/CHashMap.h"
#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "gamedata/GameData.h"
#include "runner/LoadGameData.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/NeighbourServices.h"
#include "vm/RefArray.h"
#include "vm/Script.h"

namespace {

using TagMap = CHashMap<const char*, const char*, CHashTextPolicy>;
using AssetMap = CHashMap<int32_t, TagList*, CHashInt32Policy>;

// Key and value are the same text; the value is the pointer that lists hold and compare.
TagMap* s_tags = nullptr;
// Owns its lists. The key carries the asset kind in its top 8 bits and the index in the lower 24.
AssetMap* s_assets = nullptr;
// Engine copies of names added at run time, freed with the store.
const char** s_copies = nullptr;
int32_t s_copyCount = 0;
int32_t s_copyCapacity = 0;

// Null until the asset lookup is installed: no asset is found by name.
TagAssetServices s_services{nullptr, nullptr};

void EnsureStore()
{
    if (s_tags == nullptr) s_tags = new TagMap();
    if (s_assets == nullptr) s_assets = new AssetMap();
}

// The names in the list are left alone: they belong to the game file or to s_copies.
void FreeList(TagList* list)
{
    if (list == nullptr) return;
    QV_FREE(list->ids);
    QV_FREE(list);
}

TagList* NewList(int32_t capacity)
{
    auto* list = static_cast<TagList*>(QV_ALLOC(sizeof(TagList)));
    list->count = 0;
    list->capacity = capacity;
    list->ids = capacity > 0 ? static_cast<const char**>(QV_ALLOC(sizeof(const char*) * size_t(capacity))) : nullptr;
    return list;
}

// Grows to exactly n and never shrinks; entries already in the list are kept.
void ListReserve(TagList* list, int32_t n)
{
    if (n <= list->capacity) return;
    list->ids = static_cast<const char**>(QV_REALLOC(list->ids, sizeof(const char*) * size_t(n)));
    list->capacity = n;
}

// Compares addresses, not text, so `id` must come from s_tags; an equal string stored elsewhere
// would not match.
bool ListHas(const TagList* list, const char* id)
{
    for (int32_t i = 0; i < list->count; ++i)
        if (list->ids[i] == id) return true;
    return false;
}

// The stored text of a name; with `add`, unknown names are stored first.
const char* Intern(const char* name, bool add)
{
    EnsureStore();
    if (const char** id = s_tags->FindValue(name)) return *id;
    if (!add) return nullptr;
    // The caller's text may not outlive the call, so the store keeps its own copy and records it
    // for Tags_Free. The record grows from 16 to 32 to 64 entries and so on.
    char* copy = String_Duplicate(name);
    if (s_copyCount == s_copyCapacity) {
        s_copyCapacity = s_copyCapacity == 0 ? 16 : s_copyCapacity * 2;
        s_copies = static_cast<const char**>(QV_REALLOC(s_copies, sizeof(const char*) * size_t(s_copyCapacity)));
    }
    s_copies[s_copyCount++] = copy;
    s_tags->Insert(copy, copy);
    return copy;
}

// Assets carrying any of `ids`, in bucket order, for one kind or any (-1).
template <typename Visit>
void ForEachTagged(const char* const* ids, int32_t idCount, int32_t kind, Visit visit)
{
    for (auto& b : *s_assets) {
        // The shift is done unsigned so that a key with its top bit set does not give a negative
        // kind. Key 0x05000007 splits into kind 5 and index 7.
        const int32_t assetKind = static_cast<int32_t>(static_cast<uint32_t>(b.key) >> 24);
        if (kind != -1 && assetKind != kind) continue;
        const TagList* list = b.value;
        bool hit = false;
        // Stops at the first match, so an asset that carries several of the tags is visited once.
        for (int32_t i = 0; i < idCount && !hit; ++i) hit = ListHas(list, ids[i]);
        if (hit) visit(assetKind, b.key & 0xFFFFFF);
    }
}

// Names turned into ids in a scratch copy (the caller's array stays as is).
const char** IdsOf(const char* const* names, int32_t count, int32_t* outCount)
{
    // At least one slot is requested, so a count of 0 does not ask for an empty block. The caller
    // frees the array, including when no name was known.
    auto** ids = static_cast<const char**>(QV_ALLOC_NOCLEAR(sizeof(const char*) * size_t(count > 0 ? count : 1)));
    if (count > 0) memcpy(ids, names, sizeof(const char*) * size_t(count));
    *outCount = Tags_GetIds(ids, count, false);
    return ids;
}

} // namespace

// ---------------------------------------------------------------------------
// Store

void Tags_Free()
{
    if (s_assets != nullptr) {
        // The lists go first, then the tag map, and last the copied texts, because the map's keys
        // point at those texts. Pointers handed out earlier by Tags_FindAsset or Tags_GetIds must
        // not be used after this.
        for (auto& b : *s_assets) FreeList(b.value);
        delete s_assets;
        s_assets = nullptr;
    }
    delete s_tags;
    s_tags = nullptr;
    for (int32_t i = 0; i < s_copyCount; ++i) QV_FREE(const_cast<char*>(s_copies[i]));
    QV_FREE(s_copies);
    s_copies = nullptr;
    s_copyCount = s_copyCapacity = 0;
}

bool TAGS_Load(const ChunkView& v)
{
    // The old store is dropped before anything is checked, so a failed load leaves no tags rather
    // than the previous ones.
    Tags_Free();
    EnsureStore();
    uint32_t version = 0;
    if (!v.U32(0, &version)) {
        Loader_ChunkError(v.Chunk(), "a body of %u bytes is too short for the version", v.Length());
        return false;
    }
    if (version != 1) {
        // A format this engine does not know: the game runs without tags.
        QV_DEBUG_LOG("unknown TAGS_VERSION:%d expected:%d\n", int(version), 1);
        return true;
    }
    uint32_t tagCount = 0;
    if (!v.List(4, 4, &tagCount)) {
        // Reads the count again so that the error message can show it.
        v.U32(4, &tagCount);
        Loader_ChunkError(v.Chunk(), "a list of %u tags does not fit in a body of %u bytes", tagCount, v.Length());
        return false;
    }
    for (uint32_t i = 0; i < tagCount; ++i) {
        const char* name = nullptr;
        if (!v.Text(8 + uint64_t(i) * 4, &name)) {
            Loader_ChunkError(v.Chunk(), "the name of tag %u lies outside the file", i);
            Tags_Free();
            return false;
        }
        // A text listed twice keeps its first copy: identity is by text.
        if (name != nullptr && s_tags->FindValue(name) == nullptr) s_tags->Insert(name, name);
    }
    // The asset list follows the version, the tag count and the names. With 3 tags it starts at 8
    // + 12 = 20, and its first record offset is at 24.
    const uint64_t assetsAt = 8 + uint64_t(tagCount) * 4;
    uint32_t assetCount = 0;
    if (!v.List(assetsAt, 4, &assetCount)) {
        v.U32(assetsAt, &assetCount);
        Loader_ChunkError(v.Chunk(), "a list of %u tagged assets does not fit in a body of %u bytes", assetCount,
                          v.Length());
        Tags_Free();
        return false;
    }
    const GameData& data = v.Data();
    const GameChunk& chunk = v.Chunk();
    for (uint32_t a = 0; a < assetCount; ++a) {
        uint32_t rec = 0, key = 0, n = 0;
        // The checks run in order and stop at the first failure: the record's 8-byte head must lie
        // in the chunk before its key and count are read, and then its names must fit. The 64-bit
        // product keeps a huge n from wrapping past the test.
        bool ok = v.U32(assetsAt + 4 + uint64_t(a) * 4, &rec) && GameData::InChunk(chunk, rec, 8) &&
                  data.U32(rec, &key) && data.U32(rec + 4, &n) &&
                  GameData::InChunk(chunk, uint64_t(rec) + 8, uint64_t(n) * 4);
        if (!ok) {
            Loader_ChunkError(v.Chunk(), "tagged asset %u at offset %u does not lie inside the chunk", a, rec);
            Tags_Free();
            return false;
        }
        // Sized for all n names, so the appends below need no growth; a null name just leaves a
        // slot unused.
        TagList* list = NewList(int32_t(n));
        for (uint32_t j = 0; j < n && ok; ++j) {
            uint32_t ref = 0;
            const char* name = nullptr;
            ok = data.U32(uint64_t(rec) + 8 + uint64_t(j) * 4, &ref) && data.Text(ref, &name);
            if (ok && name != nullptr) {
                // Resolved by text: a record's name that the file stored
                // apart from the tag list's entry is still the same tag.
                const char* id = s_tags->FindValue(name) ? *s_tags->FindValue(name) : name;
                // A name missing from the file's tag list becomes a tag of its own.
                if (id == name && s_tags->FindValue(name) == nullptr) s_tags->Insert(name, name);
                list->ids[list->count++] = id;
            }
        }
        if (!ok) {
            Loader_ChunkError(v.Chunk(), "a tag name of asset %u lies outside the file", a);
            // This list is not in s_assets yet, so Tags_Free would not reach it.
            FreeList(list);
            Tags_Free();
            return false;
        }
        if (TagList** old = s_assets->FindValue(int32_t(key))) {
            FreeList(*old); // a key met twice keeps the later list
            *old = list;
        } else {
            s_assets->Insert(int32_t(key), list);
        }
    }
    return true;
}

void TAGS_Reset()
{
    Tags_Free();
    EnsureStore();
}

// Goes back to the tags of the game file, dropping those added at run time. Having no kept chunk
// is not an error and leaves an empty store.
bool TAGS_LoadKept()
{
    Tags_Free();
    EnsureStore();
    const KeptChunk* kept = GameData_FindKept(ChunkTag("TAGS"));
    if (kept == nullptr) return true;
    GameChunk chunk;
    chunk.tag = kept->tag;
    // The kept body is a pointer into g_GameData; TAGS_Load expects offsets, so the base is
    // subtracted.
    chunk.body = uint32_t(kept->body - g_GameData.Base());
    chunk.start = chunk.body - 8;
    chunk.length = kept->length;
    return TAGS_Load(ChunkView(g_GameData, chunk));
}

// Rewrites `names` in place and closes the gaps left by null or, without `add`, unknown entries.
// For {a, null, b} with both known, the ids land in slots 0 and 1 and the result is 2. Slots past
// the result keep old contents. Writing never overtakes reading.
int32_t Tags_GetIds(const char** names, int32_t count, bool add)
{
    int32_t written = 0;
    for (int32_t i = 0; i < count; ++i) {
        if (names[i] == nullptr) continue;
        const char* id = Intern(names[i], add);
        if (id != nullptr) names[written++] = id;
    }
    return written;
}

// The list still belongs to the store, and its ids array may move when tags are added to the
// asset.
TagList* Tags_FindAsset(int32_t key)
{
    if (s_assets == nullptr) return nullptr;
    TagList** list = s_assets->FindValue(key);
    return list != nullptr ? *list : nullptr;
}

// The caller owns the returned array and the one in outKinds. Null means that none of the names is
// a known tag; known tags that no asset carries give an array with a count of 0.
int32_t* Tags_GetAssetIds(const char** names, int32_t count, int32_t kind, int32_t* outCount, int32_t** outKinds)
{
    *outCount = 0;
    if (outKinds != nullptr) *outKinds = nullptr;
    int32_t idCount = 0;
    const char** ids = IdsOf(names, count, &idCount);
    if (idCount == 0) {
        QV_FREE(ids);
        return nullptr;
    }
    int32_t capacity = 256, n = 0;
    auto* result = static_cast<int32_t*>(QV_ALLOC_NOCLEAR(sizeof(int32_t) * size_t(capacity)));
    int32_t* kinds =
        outKinds != nullptr ? static_cast<int32_t*>(QV_ALLOC_NOCLEAR(sizeof(int32_t) * size_t(capacity))) : nullptr;
    ForEachTagged(ids, idCount, kind, [&](int32_t assetKind, int32_t index) {
        if (assetKind == ASSET_KIND_SCRIPT) {
            // The store keys scripts by script index; scripts are listed by
            // the index their name has among the assets.
            const int32_t scriptIndex = index >= 100000 ? index - 100000 : index;
            // For example, stored index 100012 means script 12. The kind reported by the lookup is
            // not used; `kinds` records the one from the key.
            int32_t foundKind = -1;
            index = Tags_AssetFind(Script_GetName(scriptIndex), &foundKind);
        }
        // Both arrays grow together, from 256 to 512 and on, so they stay parallel.
        if (n == capacity) {
            capacity *= 2;
            result = static_cast<int32_t*>(QV_REALLOC(result, sizeof(int32_t) * size_t(capacity)));
            if (kinds != nullptr) kinds = static_cast<int32_t*>(QV_REALLOC(kinds, sizeof(int32_t) * size_t(capacity)));
        }
        if (kinds != nullptr) kinds[n] = assetKind;
        result[n++] = index;
    });
    QV_FREE(ids);
    *outCount = n;
    if (outKinds != nullptr) *outKinds = kinds;
    return result;
}

const char** Tags_GetAssets(const char** names, int32_t count, int32_t* outCount)
{
    *outCount = 0;
    int32_t idCount = 0;
    const char** ids = IdsOf(names, count, &idCount);
    if (idCount == 0) {
        QV_FREE(ids);
        return nullptr;
    }
    int32_t capacity = 256, n = 0;
    auto* result = static_cast<const char**>(QV_ALLOC_NOCLEAR(sizeof(const char*) * size_t(capacity)));
    // Looks through assets of every kind and leaves out those without a name. The array is the
    // caller's to free, but the strings are the pointers the name lookup returned, not copies made
    // here.
    ForEachTagged(ids, idCount, -1, [&](int32_t assetKind, int32_t index) {
        const char* name = Tags_AssetName(index, assetKind);
        if (name == nullptr) return;
        if (n == capacity) {
            capacity *= 2;
            result = static_cast<const char**>(QV_REALLOC(result, sizeof(const char*) * size_t(capacity)));
        }
        result[n++] = name;
    });
    QV_FREE(ids);
    *outCount = n;
    return result;
}

bool Tags_AddAssetTags(int32_t index, int32_t kind, const char** names, int32_t count)
{
    if (index < 0) return false;
    EnsureStore();
    const int32_t key = Tags_AssetKey(kind, index);
    TagList* list = Tags_FindAsset(key);
    // The entry is created before the names are looked at, so an asset can end up with an empty
    // list.
    if (list == nullptr) {
        list = NewList(0);
        s_assets->Insert(key, list);
    }
    // Works on a copy because Tags_GetIds overwrites the array it is given.
    auto** ids = static_cast<const char**>(QV_ALLOC_NOCLEAR(sizeof(const char*) * size_t(count > 0 ? count : 1)));
    if (count > 0) memcpy(ids, names, sizeof(const char*) * size_t(count));
    const int32_t n = Tags_GetIds(ids, count, true);
    // Reserves for the case that all names are new, so the loop can append without checking the
    // capacity.
    ListReserve(list, list->count + n);
    const int32_t before = list->count;
    for (int32_t i = 0; i < n; ++i)
        if (!ListHas(list, ids[i])) list->ids[list->count++] = ids[i];
    QV_FREE(ids);
    // True only if a tag was really added. An asset with {a} given {a, b, b} goes from 1 to 2
    // tags, as the second b is already found in the growing list.
    return list->count > before;
}

// ---------------------------------------------------------------------------
// Asset lookups, through the asset tables' lookup once it is installed

void Tags_SetAssetServices(const TagAssetServices& services) { s_services = services; }
int32_t Tags_AssetFind(const char* name, int32_t* outKind)
{
    // When the lookup is not reached, outKind keeps the caller's value, so callers set it
    // beforehand.
    return name != nullptr && s_services.findByName != nullptr ? s_services.findByName(name, outKind) : -1;
}
const char* Tags_AssetName(int32_t index, int32_t kind)
{
    return s_services.getName != nullptr ? s_services.getName(index, kind) : nullptr;
}

const char* Asset_KindName(int32_t kind)
{
    static const char* const names[] = {"object", "sprite",   "sound",           "room",           "path",
                                        "script", "font",     "timeline",        "shader",         "sequence",
                                        "animation curve",    "particle system", nullptr,          "tile set"};
    // Kind 12 is a gap in the table and gets the same answer as a number out of range.
    if (kind < 0 || kind > 13 || names[kind] == nullptr) return "unknown";
    return names[kind];
}
