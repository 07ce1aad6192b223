/*
 * Resolves asset names to an index and a kind, and back, across the engine's own tables and those
 * reached through g_AssetTableServices. Asset_FindByName probes table after table and stops at the
 * first match; Asset_GetName switches on the kind and checks the entry before reading its name.
 * The asset_get builtins turn script values into calls to these lookups and to Asset_ListIds.
 * Tags, value texts and the reference parser get the same lookups through AssetLookup_Install, so
 * that must run before they need them.
 */
#include "runner/AssetLookup.h"

#include <cstring>
#include <vector>

#include "Platform/MemoryManager.h"
#include "game/Object.h"
#include "graphics/fonts/Font.h"
#include "graphics/shader/Shader.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/Background.h"
#include "runner/CommandLine.h"
#include "runner/Tags.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/HandleParse.h"
#include "vm/NeighbourServices.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/Script.h"

// Starts with all entries null, so a lookup made before an owner installs its entries finds
// nothing instead of calling through a null pointer.
AssetTableServices g_AssetTableServices = {};

namespace {

// These codes are added to REFTAG_OBJECT to form reference tags, so the two must stay in step. No
// table here uses 12.
constexpr int32_t kObject = 0, kSprite = 1, kSound = 2, kRoom = 3, kPath = 4, kScript = 5, kFont = 6,
                  kTimeline = 7, kShader = 8, kSequence = 9, kCurve = 10, kParticleSystem = 11, kTileset = 13;
constexpr char kInternalObjectPrefix[] = "__QBInternalObject__";

int32_t Count(int32_t (*count)()) { return count != nullptr ? count() : 0; }

// Whether the sound table can be asked; warns when the audio library was
// not started (never with -noaudio, where sounds simply do not exist).
bool SoundsAvailable(const char* caller)
{
    if (g_RunnerOptions.noAudio) return false;
    if (g_AssetTableServices.audioStarted != nullptr && g_AssetTableServices.audioStarted()) return true;
    VM_Warning("Warning: Prevented call into an uninitialised qbal from %s\n", caller);
    return false;
}

// Most names of a table differ from the one asked for in their first byte:
// that is tested before a call is made.
inline bool SameName(const char* stored, const char* name)
{
    // The stored name may be null, which marks an empty slot, but the name asked for must not be;
    // Asset_FindByName refuses null before any search.
    return stored != nullptr && stored[0] == name[0] && strcmp(stored, name) == 0;
}

int32_t FindInNames(const AssetNameTable& t, const char* name)
{
    if (t.names == nullptr) return -1;
    for (int32_t i = 0; i < t.count; ++i)
        if (SameName(t.names[i], name)) return i;
    return -1;
}

const char* NameAt(const AssetNameTable& t, int32_t index)
{
    return index >= 0 && index < t.count && t.names != nullptr ? t.names[index] : nullptr;
}

// Scans a table reached through a callback and returns the lowest matching index. Empty slots
// answer a null name, which SameName rejects, so gaps do not end the search.
int32_t FindInSlots(int32_t count, const char* (*nameOf)(int32_t), const char* name)
{
    if (nameOf == nullptr) return -1;
    for (int32_t i = 0; i < count; ++i)
        if (SameName(nameOf(i), name)) return i;
    return -1;
}

const char* SlotName(int32_t index, int32_t count, const char* (*nameOf)(int32_t))
{
    return nameOf != nullptr && index >= 0 && index < count ? nameOf(index) : nullptr;
}

// Tests the slot before asking for the name and answers null for an empty one, which is what the
// nameOf callbacks must do.
const char* TilesetName(int32_t i) { return Background_Get(i) != nullptr ? Background_GetName(i) : nullptr; }
const char* FontName(int32_t i) { return Font_Get(i) != nullptr ? Font_GetName(i) : nullptr; }
const char* SpriteName(int32_t i) { return Sprite_Get(i) != nullptr ? Sprite_GetName(i) : nullptr; }
const char* ShaderName(int32_t i)
{
    const Shader* s = Shader_Get(i);
    return s != nullptr ? s->name : nullptr;
}

// Travels through the void pointer of the object walk, because a lambda passed as a plain callback
// cannot capture locals.
struct ObjectSearch {
    const char* name;
    int32_t found;
};

int32_t FindObject(const char* name)
{
    ObjectSearch search{name, -1};
    Object_ForEachInBucketOrder(
        [](int32_t index, CObject* object, void* context) {
            auto* s = static_cast<ObjectSearch*>(context);
            // Returning false ends the walk. A negative index ends it too, with found still at -1.
            if (index < 0) return false;
            if (object != nullptr && SameName(object->name, s->name)) {
                s->found = index;
                return false;
            }
            return true;
        },
        &search);
    return search.found;
}

// Answers the index the entry carries, not its position in the list: an entry at position 0 with
// own index 7 gives 7.
int32_t FindParticleSystem(const char* name)
{
    if (g_AssetTableServices.particleSystemEntry == nullptr) return -1;
    const int32_t n = Count(g_AssetTableServices.particleSystemListCount);
    for (int32_t p = 0; p < n; ++p) {
        int32_t own = -1;
        const char* entryName = nullptr;
        if (g_AssetTableServices.particleSystemEntry(p, &own, &entryName) && SameName(entryName, name))
            return own;
    }
    return -1;
}

const char* ParticleSystemName(int32_t index)
{
    if (g_AssetTableServices.particleSystemEntry == nullptr) return nullptr;
    const int32_t n = Count(g_AssetTableServices.particleSystemListCount);
    for (int32_t p = 0; p < n; ++p) {
        int32_t own = -1;
        const char* entryName = nullptr;
        if (g_AssetTableServices.particleSystemEntry(p, &own, &entryName) && own == index) return entryName;
    }
    return nullptr;
}

} // namespace

// The order of the steps decides which asset wins when tables share a name: object 3 and sprite 0
// of the same name give kind 0 and index 3. It does not follow the kind codes, since tilesets (13)
// come before paths (4), so moving a step changes what such names resolve to. outKind must be
// valid, as a match writes through it.
int32_t Asset_FindByName(const char* name, int32_t* outKind)
{
    if (name == nullptr) return -1;
    const AssetTableServices& svc = g_AssetTableServices;
    // Writes the kind only once a table has matched, so a miss leaves the caller's value alone;
    // F_AssetGetType relies on that.
    auto hit = [outKind](int32_t kind, int32_t index) {
        *outKind = kind;
        return index;
    };
    int32_t i = FindObject(name);
    if (i >= 0) return hit(kObject, i);
    i = Sprite_Find(name);
    if (i >= 0) return hit(kSprite, i);
    // While audio is enabled but not started, a name that is neither an object nor a sprite logs
    // the warning here, and the search goes on with the tilesets.
    if (!g_RunnerOptions.noAudio && SoundsAvailable("Audio_Find") && svc.soundFind != nullptr) {
        i = svc.soundFind(name);
        if (i >= 0) return hit(kSound, i);
    }
    i = FindInSlots(Background_Count(), TilesetName, name);
    if (i >= 0) return hit(kTileset, i);
    i = FindInSlots(Count(svc.pathCount), svc.pathName, name);
    if (i >= 0) return hit(kPath, i);
    i = FindInSlots(Font_GetCount(), FontName, name);
    if (i >= 0) return hit(kFont, i);
    i = FindInNames(g_TimelineNames, name);
    if (i >= 0) return hit(kTimeline, i);
    i = Script_FindQualified(name);
    if (i >= 0) return hit(kScript, i);
    // Builtins are reported as scripts and come after the script table, so a script hides a
    // builtin of the same name. Names starting with @@ skip this step, though the script search
    // above still sees them.
    if (strncmp(name, "@@", 2) != 0) {
        i = Function_FindBuiltin(name);
        if (i >= 0) return hit(kScript, i);
    }
    i = FindInNames(g_RoomNames, name);
    if (i >= 0) return hit(kRoom, i);
    i = Shader_Find(name);
    if (i >= 0) return hit(kShader, i);
    i = FindInSlots(Count(svc.sequenceCount), svc.sequenceName, name);
    if (i >= 0) return hit(kSequence, i);
    i = FindInSlots(Count(svc.curveCount), svc.curveName, name);
    if (i >= 0) return hit(kCurve, i);
    i = FindParticleSystem(name);
    if (i >= 0) return hit(kParticleSystem, i);
    return -1;
}

// Negative indices are refused once for all kinds; after that each case does its own existence
// test, and a kind without a case, such as 12, gives null.
const char* Asset_GetName(int32_t index, int32_t kind)
{
    if (index < 0) return nullptr;
    const AssetTableServices& svc = g_AssetTableServices;
    switch (kind) {
    case kObject: {
        const CObject* o = Object_Find(index);
        return o != nullptr ? o->name : nullptr;
    }
    case kSprite: return SpriteName(index);
    case kSound:
        if (svc.soundExists == nullptr || svc.soundName == nullptr || !svc.soundExists(index)) return nullptr;
        return svc.soundName(index);
    case kRoom: return NameAt(g_RoomNames, index);
    case kPath: return SlotName(index, Count(svc.pathCount), svc.pathName);
    case kScript:
        // Scripts and builtins share one range of ids, split at FUNCTION_ID_SCRIPT_BASE: ids from
        // the base up are scripts, lower ones index the builtin table directly.
        if (index >= FUNCTION_ID_SCRIPT_BASE) return Script_Get(index) != nullptr ? Script_GetName(index) : nullptr;
        return index < g_BuiltinFunctions.count ? g_BuiltinFunctions.entries[index].name : nullptr;
    case kFont: return FontName(index);
    case kTimeline: return NameAt(g_TimelineNames, index);
    case kShader: return ShaderName(index);
    case kSequence: return SlotName(index, Count(svc.sequenceCount), svc.sequenceName);
    case kCurve: return SlotName(index, Count(svc.curveCount), svc.curveName);
    case kParticleSystem: return ParticleSystemName(index);
    case kTileset: return TilesetName(index);
    default: return nullptr;
    }
}

int32_t Asset_KindOfRef(const RValue* value, int32_t* outKind)
{
    if (value == nullptr || RValue_GetKind(value) != VALUE_REF) return -1;
    // The upper 32 bits hold the tag and the lower 32 the index. The value 0x0100000100000005 has
    // the tag 0x1000001, so its kind is 1 (sprite) and its index 5.
    const uint32_t tag = static_cast<uint32_t>(static_cast<uint64_t>(value->v64) >> 32);
    if (tag < REFTAG_OBJECT || tag > REFTAG_TILESET) return -1;
    *outKind = static_cast<int32_t>(tag - REFTAG_OBJECT);
    return static_cast<int32_t>(static_cast<uint32_t>(value->v64));
}

void Asset_RefFromName(RValue* result, const char* name)
{
    int32_t kind = -1;
    const int32_t index = Asset_FindByName(name, &kind);
    if (index >= 0) RValue_SetRef(result, REFTAG_OBJECT + static_cast<uint32_t>(kind), index);
}

// Collects the indices in a vector, then copies them into a block the caller owns. A kind without
// assets or without a case gives null and a count of 0.
int32_t* Asset_ListIds(int32_t kind, int32_t* outCount)
{
    std::vector<int32_t> ids;
    const AssetTableServices& svc = g_AssetTableServices;
    // Keeps only slots that have a name, so the list can have gaps: names in slots 0 and 2 give 0
    // and 2.
    auto slots = [&ids](int32_t count, const char* (*nameOf)(int32_t)) {
        for (int32_t i = 0; nameOf != nullptr && i < count; ++i)
            if (nameOf(i) != nullptr) ids.push_back(i);
    };
    switch (kind) {
    case kObject:
        Object_ForEachInBucketOrder(
            [](int32_t index, CObject* object, void* context) {
                // The length leaves out the prefix's terminating zero, so names that merely begin
                // with it match. Those objects stay out of the list, but Asset_FindByName can
                // still find them.
                if (object != nullptr && object->name != nullptr &&
                    strncmp(object->name, kInternalObjectPrefix, sizeof(kInternalObjectPrefix) - 1) != 0)
                    static_cast<std::vector<int32_t>*>(context)->push_back(index);
                return true;
            },
            &ids);
        break;
    case kSprite:
        for (int32_t i = 0; i < Sprite_TableCount(); ++i)
            if (Sprite_Get(i) != nullptr) ids.push_back(i);
        break;
    case kSound:
        if (SoundsAvailable("Audio_SoundList") && svc.soundIds != nullptr) {
            // The first call only asks how many sounds there are, the second fills the buffer. The
            // smaller count is kept: if 5 were announced and 3 reported, the list ends at 3.
            const int32_t n = svc.soundIds(nullptr, 0);
            if (n > 0) {
                ids.resize(size_t(n));
                ids.resize(size_t(std::min(n, svc.soundIds(ids.data(), n))));
            }
        }
        break;
    case kRoom: slots(g_RoomNames.count, [](int32_t i) { return NameAt(g_RoomNames, i); }); break;
    case kPath: slots(Count(svc.pathCount), svc.pathName); break;
    case kScript:
        // Three scripts give base, base + 1 and base + 2. Builtins are not listed, although
        // Asset_FindByName reports them under this kind.
        for (int32_t i = 0; i < g_ScriptCount; ++i) ids.push_back(FUNCTION_ID_SCRIPT_BASE + i);
        break;
    case kFont:
        for (int32_t i = 0; i < Font_GetCount(); ++i)
            if (Font_Get(i) != nullptr) ids.push_back(i);
        break;
    case kTimeline: slots(g_TimelineNames.count, [](int32_t i) { return NameAt(g_TimelineNames, i); }); break;
    case kShader:
        for (int32_t i = 0; i < int32_t(g_Shaders.size()); ++i)
            if (g_Shaders[size_t(i)] != nullptr) ids.push_back(i);
        break;
    case kSequence: slots(Count(svc.sequenceCount), svc.sequenceName); break;
    case kCurve: slots(Count(svc.curveCount), svc.curveName); break;
    case kParticleSystem:
        if (svc.particleSystemEntry != nullptr) {
            const int32_t n = Count(svc.particleSystemListCount);
            for (int32_t p = 0; p < n; ++p) {
                int32_t own = -1;
                const char* name = nullptr;
                // The list gets the entry's own index, since that is what Asset_GetName searches
                // for; the position would name another system.
                if (svc.particleSystemEntry(p, &own, &name)) ids.push_back(own);
            }
        }
        break;
    case kTileset:
        for (int32_t i = 0; i < Background_Count(); ++i)
            if (Background_Get(i) != nullptr) ids.push_back(i);
        break;
    default: break;
    }
    *outCount = static_cast<int32_t>(ids.size());
    if (ids.empty()) return nullptr;
    auto* out = static_cast<int32_t*>(QV_ALLOC_NOCLEAR(sizeof(int32_t) * ids.size()));
    memcpy(out, ids.data(), sizeof(int32_t) * ids.size());
    return out;
}

void AssetLookup_Install()
{
    Tags_SetAssetServices(TagAssetServices{Asset_FindByName, Asset_GetName});
    g_ValueServices.assetName = Asset_GetName;
    g_ReferenceServices.assetFindByName = Asset_FindByName;
}

// ---------------------------------------------------------------------------
// Builtins

void F_AssetGetIndex(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // Set first because Asset_RefFromName writes only on success, so -1 remains for an unknown
    // name.
    RValue_SetReal(&result, -1.0);
    if (argc > 0 && RValue_GetKind(&args[0]) == VALUE_REF) {
        const uint32_t tag = static_cast<uint32_t>(static_cast<uint64_t>(args[0].v64) >> 32);
        // A reference to sprite 5 gives the number 5, whereas a name gives a reference. A
        // reference without this tag bit keeps -1.
        if ((tag & 0x1000000u) != 0) RValue_SetReal(&result, double(args[0].v32));
        return;
    }
    Asset_RefFromName(&result, Arg_GetString(argc, args, 0));
}

void F_AssetGetType(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (argc > 0 && RValue_GetKind(&args[0]) == VALUE_REF) {
        const uint32_t tag = static_cast<uint32_t>(static_cast<uint64_t>(args[0].v64) >> 32);
        // The low byte of the tag is the kind: 0x1000004 gives 4, a path.
        if ((tag & 0x1000000u) != 0) RValue_SetReal(&result, double(tag & 0xFFu));
        return;
    }
    int32_t kind = -1;
    // The returned index is dropped on purpose: only the kind matters, and it is still -1 when no
    // table holds the name.
    Asset_FindByName(Arg_GetString(argc, args, 0), &kind);
    RValue_SetReal(&result, double(kind));
}

void F_AssetGetIds(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    const int32_t kind = Arg_GetInt32(argc, args, 0);
    int32_t n = 0;
    int32_t* ids = Asset_ListIds(kind, &n);
    // An unknown kind has an empty id list and so gives an empty array, not an error.
    RefArray* out = Array_MakeFresh(&result, nullptr);
    for (int32_t i = 0; out != nullptr && i < n; ++i) {
        RValue ref;
        RValue_SetRef(&ref, REFTAG_OBJECT + static_cast<uint32_t>(kind), ids[i]);
        Array_PushValue(out, &ref);
    }
    QV_FREE(ids);
}

// Checks its arguments in order, then answers 0 whichever sprite was given. The second must be of
// kind VALUE_REAL exactly, so a number held in another kind is reported as an error.
void F_SpriteGetTpe(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    const int32_t sprite = Arg_GetRef(argc, args, 0, REFTAG_SPRITE, false);
    const int32_t count = Sprite_TableCount();
    if (sprite < 0 || sprite >= count || Sprite_Get(sprite) == nullptr)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d",
                 g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "sprite_get_tpe", 1, "sprite", sprite, count);
    if (argc < 2 || RValue_GetKind(&args[1]) != VALUE_REAL)
        VM_Error("%s argument %d should be a Real!", g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function",
                 2);
    RValue_SetReal(&result, 0.0);
}

void F_CacheSizeNoEffect(RValue& result, CInstance*, CInstance*, int32_t, RValue*) { RValue_SetReal(&result, 0.0); }
