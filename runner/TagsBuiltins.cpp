// The tag builtins over the tag store.
#include <cstring>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "runner/Tags.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

namespace {

// Tag names of one argument: a string, or the string elements of an array.
// The texts stay owned by the argument. False (message on the debug output)
// for an empty array or another kind.
struct NameList {
    // These are borrowed pointers, valid only as long as the argument that holds the texts.
    // Tags_GetIds overwrites the slots with tag ids in place, so after that call they no longer
    // hold the caller's names.
    const char** names = nullptr;
    int32_t count = 0;
    // Frees only the array of pointers, not the texts. A copied NameList would free the array
    // twice, so functions here take it by reference.
    ~NameList() { QV_FREE(names); }
};

bool ArgToList(int32_t argc, const RValue* args, int32_t index, const char* builtin, NameList& out)
{
    // A missing argument is treated as undefined and so ends in the same message as one of the
    // wrong type.
    const RValue* v = index < argc ? &args[index] : nullptr;
    const uint32_t kind = v != nullptr ? RValue_GetKind(v) : VALUE_UNDEFINED;
    if (kind == VALUE_STRING) {
        out.names = static_cast<const char**>(QV_ALLOC_NOCLEAR(sizeof(const char*)));
        // A lone string without text becomes the empty name, while the array branch below skips
        // such an element.
        out.names[0] = RValue_StringText(v) != nullptr ? RValue_StringText(v) : "";
        out.count = 1;
        return true;
    }
    if (kind == VALUE_ARRAY && v->arr != nullptr && v->arr->elements != nullptr) {
        const RefArray* a = v->arr;
        // Sized as if each element were a string; a length of 0 still gets one slot.
        out.names = static_cast<const char**>(QV_ALLOC_NOCLEAR(sizeof(const char*) * size_t(a->length > 0 ? a->length : 1)));
        // Elements that are not strings are dropped without a message: ["a", 5, "b"] gives count 2
        // and still succeeds.
        for (int32_t i = 0; i < a->length; ++i)
            if (RValue_GetKind(&a->elements[i]) == VALUE_STRING && RValue_StringText(&a->elements[i]) != nullptr)
                out.names[out.count++] = RValue_StringText(&a->elements[i]);
        return true;
    }
    if (kind == VALUE_ARRAY)
        QV_DEBUG_LOG("%s: array parameter %d invalid\n", builtin, index + 1);
    else
        QV_DEBUG_LOG("%s: parameter %d should be string or array of strings\n", builtin, index + 1);
    return false;
}

// The asset of argument 0 with the optional type argument at `typeArg`.
// False after a reported error; index -1 for an unknown name.
bool ResolveAsset(int32_t argc, RValue* args, int32_t typeArg, const char* builtin, int32_t* outIndex,
                  int32_t* outKind)
{
    const bool hasType = argc > typeArg;
    // Stays -1 when the script passed no type, which only a plain numeric index cannot do without.
    const int32_t type = hasType ? Arg_GetInt32(argc, args, typeArg) : -1;
    const uint32_t kind = argc > 0 ? RValue_GetKind(&args[0]) : VALUE_UNDEFINED;
    int32_t index = -1, assetKind = -1;
    if (kind == VALUE_STRING) {
        // An unknown name leaves index at -1 and is not an error here: the function still returns
        // true, and the caller decides what that means.
        index = Tags_AssetFind(RValue_StringText(&args[0]), &assetKind);
    } else if (kind == VALUE_REF && (static_cast<uint32_t>(static_cast<uint64_t>(args[0].v64) >> 32) >> 24) == 0x01) {
        // In a reference's high word the top byte is 1 for an asset and the low 24 bits are the
        // kind; the low word is the index. High word 0x01000001 with low word 12 is therefore
        // sprite 12.
        index = static_cast<int32_t>(static_cast<uint32_t>(args[0].v64));
        assetKind = static_cast<int32_t>((static_cast<uint64_t>(args[0].v64) >> 32) & 0xFFFFFF);
    } else {
        // A number alone does not say whether 3 means sprite 3 or sound 3, so the type must come
        // from the script. The pair is then passed on without checking that such an asset exists.
        if (!hasType) {
            VM_Error("%s() - asset type argument is required for numeric asset indexes", builtin);
            return false;
        }
        *outIndex = Arg_GetInt32(argc, args, 0);
        *outKind = type;
        return true;
    }
    // For names and references the type is only a cross-check, made once an asset was found. A
    // sprite's name passed with the room type fails here.
    if (index >= 0 && hasType && type != assetKind) {
        const char* name = Tags_AssetName(index, assetKind);
        VM_Error("%s() - asset '%s' is a %s, but optional asset type argument specified a %s", builtin,
                 name != nullptr ? name : "", Asset_KindName(assetKind), Asset_KindName(type));
        return false;
    }
    *outIndex = index;
    *outKind = assetKind;
    return true;
}

// Both bounds are inclusive. The builtins set their default result before calling this, so a wrong
// count still leaves a defined value behind.
bool CheckCount(int32_t argc, int32_t low, int32_t high, const char* builtin)
{
    if (argc >= low && argc <= high) return true;
    VM_Error("%s() - wrong number of arguments", builtin);
    return false;
}

void F_TagGetAssetIds(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The array is made before any check, so each early return below hands the script an empty
    // array.
    RefArray* out = Array_MakeFresh(&result, nullptr);
    if (!CheckCount(argc, 2, 2, "tag_get_asset_ids")) return;
    NameList names;
    if (!ArgToList(argc, args, 0, "tag_get_asset_ids", names)) return;
    const int32_t type = Arg_GetInt32(argc, args, 1);
    int32_t n = 0;
    int32_t* kinds = nullptr;
    // Fills two parallel arrays, ids[i] belonging to kinds[i]; both are freed at the end of this
    // function.
    int32_t* ids = Tags_GetAssetIds(names.names, names.count, type, &n, &kinds);
    for (int32_t i = 0; out != nullptr && i < n; ++i) {
        // Type -1 lists every kind: each reference then carries its asset's
        // own kind rather than an invalid tag made from -1.
        RValue ref;
        // Builds the same layout that ResolveAsset takes apart, so these references can be passed
        // straight to the asset_* builtins.
        RValue_SetRef(&ref, 0x1000000u + static_cast<uint32_t>(kinds != nullptr ? kinds[i] : type), ids[i]);
        Array_PushValue(out, &ref);
    }
    QV_FREE(ids);
    QV_FREE(kinds);
}

void F_TagGetAssets(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RefArray* out = Array_MakeFresh(&result, nullptr);
    if (!CheckCount(argc, 1, 1, "tag_get_assets")) return;
    NameList names;
    if (!ArgToList(argc, args, 0, "tag_get_assets", names)) return;
    int32_t n = 0;
    // The returned array is freed below, but its texts are not this function's to free.
    const char** found = Tags_GetAssets(names.names, names.count, &n);
    for (int32_t i = 0; out != nullptr && i < n; ++i) {
        RValue s = RValue_MakeUndefined(); // the push copies the flags word too
        RValue_InitString(&s, found[i]);
        Array_PushValue(out, &s);
        RValue_Free(&s);
    }
    QV_FREE(found);
}

void F_AssetGetTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RefArray* out = Array_MakeFresh(&result, nullptr);
    if (!CheckCount(argc, 1, 2, "asset_get_tags")) return;
    int32_t index, kind;
    // A reported error and an unknown name both end with the empty array made above.
    if (!ResolveAsset(argc, args, 1, "asset_get_tags", &index, &kind) || index < 0) return;
    const TagList* list = Tags_FindAsset(Tags_AssetKey(kind, index));
    for (int32_t i = 0; list != nullptr && out != nullptr && i < list->count; ++i) {
        RValue s = RValue_MakeUndefined();
        RValue_InitString(&s, list->ids[i]);
        Array_PushValue(out, &s);
        RValue_Free(&s);
    }
}

void F_AssetAddTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    if (!CheckCount(argc, 2, 3, "asset_add_tags")) return;
    int32_t index, kind;
    if (!ResolveAsset(argc, args, 2, "asset_add_tags", &index, &kind)) return;
    NameList names;
    if (!ArgToList(argc, args, 1, "asset_add_tags", names)) return;
    // No test for a negative index is needed before this call: Tags_AddAssetTags returns false for
    // one, so an unknown asset name yields 0. Tag names the store does not know yet are created.
    RValue_SetReal(&result, Tags_AddAssetTags(index, kind, names.names, names.count) ? 1.0 : 0.0);
}

void F_AssetRemoveTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    if (!CheckCount(argc, 2, 3, "asset_remove_tags")) return;
    int32_t index, kind;
    if (!ResolveAsset(argc, args, 2, "asset_remove_tags", &index, &kind) || index < 0) return;
    NameList names;
    if (!ArgToList(argc, args, 1, "asset_remove_tags", names)) return;
    TagList* list = Tags_FindAsset(Tags_AssetKey(kind, index));
    if (list == nullptr) return;
    // Looked up without adding, so removing an unknown name does not create a tag. From here on
    // the first n slots of names hold ids.
    const int32_t n = Tags_GetIds(names.names, names.count, false);
    bool removed = false;
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j < list->count; ++j)
            if (list->ids[j] == names.names[i]) {
                // The last tag fills the gap, so nothing is shifted: removing a from [a, b, c]
                // leaves [c, b]. The search stops right after, since j and the count no longer
                // describe the list being walked.
                list->ids[j] = list->ids[--list->count];
                removed = true;
                break;
            }
    RValue_SetReal(&result, removed ? 1.0 : 0.0);
}

// Shared body of asset_has_tags (all) and asset_has_any_tag. Both flags are gathered in one pass
// and the mode picks one at the end. If the argument held no strings, an asset that has a tag list
// gives 1 for all and 0 for any.
void AssetTagsHas(RValue& result, bool all, int32_t argc, RValue* args, const char* builtin)
{
    RValue_SetReal(&result, 0.0);
    if (!CheckCount(argc, 2, 3, builtin)) return;
    int32_t index, kind;
    if (!ResolveAsset(argc, args, 2, builtin, &index, &kind) || index < 0) return;
    NameList names;
    if (!ArgToList(argc, args, 1, "asset_has_tag", names)) return;
    const TagList* list = Tags_FindAsset(Tags_AssetKey(kind, index));
    if (list == nullptr) return;
    const int32_t n = Tags_GetIds(names.names, names.count, false);
    if (all && n < names.count) return; // a name the store does not know
    bool any = false, every = true;
    for (int32_t i = 0; i < n; ++i) {
        bool has = false;
        // Comparing pointers is enough, because the store keeps each text once and its address is
        // the id.
        for (int32_t j = 0; j < list->count && !has; ++j) has = list->ids[j] == names.names[i];
        any = any || has;
        every = every && has;
    }
    RValue_SetReal(&result, (all ? every : any) ? 1.0 : 0.0);
}

void F_AssetHasTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    AssetTagsHas(result, true, argc, args, "asset_has_tags");
}

void F_AssetHasAnyTag(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    AssetTagsHas(result, false, argc, args, "asset_has_any_tag");
}

void F_AssetClearTags(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    if (!CheckCount(argc, 1, 2, "asset_clear_tags")) return;
    int32_t index, kind;
    if (!ResolveAsset(argc, args, 1, "asset_clear_tags", &index, &kind) || index < 0) return;
    TagList* list = Tags_FindAsset(Tags_AssetKey(kind, index));
    if (list == nullptr) return;
    // Only the count is reset; the list stays in the store and can be filled again. The result is
    // 1 even if the list was already empty.
    list->count = 0;
    RValue_SetReal(&result, 1.0);
}

} // namespace

// The table is static, so the returned pointer stays valid for the whole run. It repeats the pairs
// registered below, and a new builtin has to be entered in both places.
const TagBuiltinEntry* TagBuiltins_Entries(int32_t* count)
{
    static const TagBuiltinEntry kEntries[] = {
        {"tag_get_asset_ids", F_TagGetAssetIds}, {"tag_get_assets", F_TagGetAssets},
        {"asset_get_tags", F_AssetGetTags},      {"asset_add_tags", F_AssetAddTags},
        {"asset_remove_tags", F_AssetRemoveTags}, {"asset_has_tags", F_AssetHasTags},
        {"asset_has_any_tag", F_AssetHasAnyTag}, {"asset_clear_tags", F_AssetClearTags},
    };
    *count = int32_t(sizeof(kEntries) / sizeof(kEntries[0]));
    return kEntries;
}

void TagBuiltins_Register()
{
    // The last argument equals the lower bound each builtin gives CheckCount; the optional type
    // argument is allowed for by the upper bound there.
    Function_Add("tag_get_asset_ids", F_TagGetAssetIds, 2);
    Function_Add("tag_get_assets", F_TagGetAssets, 1);
    Function_Add("asset_get_tags", F_AssetGetTags, 1);
    Function_Add("asset_add_tags", F_AssetAddTags, 2);
    Function_Add("asset_remove_tags", F_AssetRemoveTags, 2);
    Function_Add("asset_has_tags", F_AssetHasTags, 2);
    Function_Add("asset_has_any_tag", F_AssetHasAnyTag, 2);
    Function_Add("asset_clear_tags", F_AssetClearTags, 1);
}
