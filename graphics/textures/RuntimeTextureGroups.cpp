/*
 * Lets scripts add and delete texture groups at run time and fill them with sprites described by a
 * struct or JSON text. texturegroup_add makes the group, gives every page a texture entry that is
 * loaded on demand, and passes the definitions to TextureGroup_ParseDefinitions, which builds one
 * sprite per named entry. Struct keys are recognised by slot ids looked up once. Oddities inside a
 * sprite definition are reported and skipped, while an unknown top-level key makes the call fail.
 * Converting a value may run script code, so values are copied before use and the group is looked
 * up again by index.
 */
#include "graphics/textures/RuntimeTextureGroups.h"

#include <json-c/json.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "Platform/MemoryManager.h"
#include "Platform/OutputChannel.h"
#include "data/BufferTable.h"
#include "data/files/FileReads.h"
#include "graphics/images/PngWriter.h"
#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TextureGroups.h"
#include "graphics/textures/TexturePageEntries.h"
#include "graphics/textures/TextureTable.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/GCHooks.h"
#include "vm/RValue.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

namespace {

using DefinitionMessage = SequenceMessageEntry;
using DefinitionFrameInfo = SequenceFrameInfoEntry;

// Holds the latest reported text only. Nothing here clears it, so it has meaning just after a
// failure.
std::string s_lastError;

// Slot ids of the definition keys, looked up once.
enum Key : int32_t {
    // The order has to match kKeyNames, which is indexed by these values.
    K_sprites, K_frames, K_width, K_height, K_xoffset, K_yoffset, K_bbox_left, K_bbox_top, K_bbox_right,
    K_bbox_bottom, K_frame_speed, K_frame_type, K_rotated_bounds, K_bbox_kind, K_collision_mask,
    K_collision_masks, K_nineslice, K_messages, K_frame_info,
    K_x, K_y, K_w, K_h, K_x_offset, K_y_offset, K_crop_width, K_crop_height, K_original_width,
    K_original_height, K_tp, K_texture,
    // Holds a place in the tables without ever matching. A nineslice is enabled by having members,
    // so there is no key to switch it on.
    K_enabled_unused, K_left, K_right, K_top, K_bottom, K_tilemode_left, K_tilemode_right, K_tilemode_top,
    K_tilemode_bottom, K_tilemode_centre,
    K_frame, K_message, K_duration, K_image_index,
    K_Count
};
const char* const kKeyNames[K_Count] = {
    "sprites", "frames", "width", "height", "xoffset", "yoffset", "bbox_left", "bbox_top", "bbox_right",
    "bbox_bottom", "frame_speed", "frame_type", "rotated_bounds", "bbox_kind", "collision_mask",
    "collision_masks", "nineslice", "messages", "frame_info",
    "x", "y", "w", "h", "x_offset", "y_offset", "crop_width", "crop_height", "original_width",
    "original_height", "tp", "texture",
    "@@unused@@", "left", "right", "top", "bottom", "tilemode_left", "tilemode_right", "tilemode_top",
    "tilemode_bottom", "tilemode_centre",
    "frame", "message", "duration", "image_index",
};
// Filled by EnsureKeys. Before that the ids are all zero and KeyOf would take id 0 for the first
// key, so each function open to other files that reads keys calls EnsureKeys first.
int32_t s_keys[K_Count];
int32_t s_builtinKeys[K_Count]; // a name that is also a built-in variable's
bool s_keysReady = false;

void EnsureKeys()
{
    if (s_keysReady) return;
    for (int32_t i = 0; i < K_Count; ++i) {
        const bool unused = i == K_enabled_unused;
        // Structs made by name (JSON, struct setters) take the user slot.
        s_keys[i] = unused ? -1 : Variable_GetOrAddSlot(kKeyNames[i]);
        s_builtinKeys[i] = unused ? -1 : Variable_BuiltIn_Find(kKeyNames[i]);
    }
    s_keysReady = true;
}

int32_t KeyOf(int32_t id)
{
    // The unused key is stored as -1, so a negative id must be turned away before the search.
    if (id < 0) return -1;
    for (int32_t i = 0; i < K_Count; ++i)
        if (s_keys[i] == id || s_builtinKeys[i] == id) return i;
    return -1;
}

void Report(const std::string& text)
{
    // Printed at once as well as kept, since a later report overwrites the text.
    g_DebugOutput.Output("%s\n", text.c_str());
    s_lastError = text;
}

bool IsStruct(const RValue* v) { return RValue_GetKind(v) == VALUE_OBJECT && v->obj != nullptr; }
bool IsArray(const RValue* v) { return RValue_GetKind(v) == VALUE_ARRAY && v->arr != nullptr; }

// Own members in map order; the visitor gets the id and a copy of the value,
// so a conversion that runs script code cannot leave it dangling.
template <typename Visit>
void ForEachMember(CScriptObject* o, Visit visit)
{
    // Every member is copied before the first visit, so a visitor that changes the struct, or the
    // map behind it, does not disturb the walk.
    std::vector<std::pair<int32_t, RValue>> members;
    if (o->variables == nullptr) return;
    for (int32_t i = 0; i < o->variables->capacity; ++i) {
        const VariableMapEntry e = o->variables->entries[i];
        // Skips free places of the map and members that were never set.
        if (e.hash <= 0 || e.value == nullptr || RValue_GetKind(e.value) == VALUE_UNSET) continue;
        RValue copy;
        RValue_SetUndefined(&copy);
        RValue_Copy(&copy, e.value);
        // The value now belongs to the list, so it is not freed here.
        members.emplace_back(e.id, copy);
    }
    // A destructor does the freeing so that the copies are also released when a visitor raises an
    // error and unwinds.
    struct Release {
        std::vector<std::pair<int32_t, RValue>>& m;
        ~Release()
        {
            for (auto& e : m) RValue_Free(&e.second);
        }
    } release{members};
    for (auto& m : members) visit(m.first, &m.second);
}

// Uses the same filter as ForEachMember, so a result of 0 means that a visit would see nothing.
int32_t MemberCount(CScriptObject* o)
{
    int32_t n = 0;
    if (o == nullptr || o->variables == nullptr) return 0;
    for (int32_t i = 0; i < o->variables->capacity; ++i) {
        const VariableMapEntry e = o->variables->entries[i];
        if (e.hash > 0 && e.value != nullptr && RValue_GetKind(e.value) != VALUE_UNSET) ++n;
    }
    return n;
}

// Copies of the elements of an array value (undefined for a non-array).
std::vector<RValue> Elements(const RValue* v)
{
    // The caller owns the copies and has to release them, with FreeAll or by keeping them in a
    // HeldValues.
    std::vector<RValue> out;
    if (!IsArray(v)) return out;
    out.resize(size_t(std::max(v->arr->length, 0)));
    for (size_t i = 0; i < out.size(); ++i) {
        RValue_SetUndefined(&out[i]);
        RValue_Copy(&out[i], &v->arr->elements[i]);
    }
    return out;
}
void FreeAll(std::vector<RValue>& values)
{
    // The list is emptied too, so a second call, such as the one from the HeldValues destructor,
    // finds nothing left to free.
    for (RValue& v : values) RValue_Free(&v);
    values.clear();
}

// Releases values held by a builtin also when an error unwinds it.
struct HeldValues {
    std::vector<RValue> values;
    ~HeldValues() { FreeAll(values); }
};

double NumberOf(const RValue* v) { return RValue_GetKind(v) == VALUE_REAL ? v->real : RValue_ToReal(v); }

// Limits a bounding box side. NaN becomes 0, because clamp would let it through, and FLT_MAX
// survives as the marker that AddSpriteFromDefinition later replaces with a default.
float ClampSide(double d)
{
    const double limit = kDefinitionSizeLimit;
    if (std::isnan(d)) return 0.0f;
    // The largest float means "not given", also when a script passes it.
    if (d > 3.4e38 && d < 3.5e38 && float(d) == FLT_MAX) return FLT_MAX;
    return float(std::clamp(d, -limit, limit));
}
int32_t ClampSize(int32_t v) { return std::clamp(v, -kDefinitionSizeLimit, kDefinitionSizeLimit); }

std::string TextOf(const RValue* v)
{
    // Other kinds are converted as if they were the single argument of a builtin. The result is a
    // copy, so it does not depend on the value staying alive.
    if (RValue_GetKind(v) == VALUE_STRING) return RValue_StringText(v) ? RValue_StringText(v) : "";
    const char* t = Arg_GetString(1, v, 0);
    return t ? t : "";
}

std::string Unknown(const char* first, int32_t id, const char* sprite)
{
    // The first part has to end in an opening quote, which is closed here after the key's name.
    return std::string(first) + Variable_GetName(id) + "\" for sprite \"" + sprite + "\"";
}

// Turns a page's position within the group into its texture number, or -1 when the group or page
// does not exist.
int32_t PageTexture(int32_t group, int32_t page)
{
    const TextureGroup* g = TextureGroup_Get(group);
    if (g == nullptr || g->textures == nullptr || page < 0 || page >= g->textureCount) return -1;
    return g->textures[page];
}

TPE ParseFrame(CScriptObject* frame, int32_t group, int32_t width, int32_t height, const char* sprite)
{
    TPE t{};
    // Without any keys a frame is the sprite's full size at the top left corner of the group's
    // first page.
    t.width = t.cropWidth = t.untrimmedWidth = int16_t(width);
    t.height = t.cropHeight = t.untrimmedHeight = int16_t(height);
    t.page = int16_t(PageTexture(group, 0));
    ForEachMember(frame, [&](int32_t id, const RValue* v) {
        const int32_t key = KeyOf(id);
        switch (key) {
        case K_x: t.x = int16_t(RValue_ToInt32(v)); break;
        case K_y: t.y = int16_t(RValue_ToInt32(v)); break;
        case K_w: t.width = int16_t(RValue_ToInt32(v)); break;
        case K_h: t.height = int16_t(RValue_ToInt32(v)); break;
        case K_x_offset: t.xOffset = int16_t(RValue_ToInt32(v)); break;
        case K_y_offset: t.yOffset = int16_t(RValue_ToInt32(v)); break;
        case K_crop_width: t.cropWidth = int16_t(RValue_ToInt32(v)); break;
        case K_crop_height: t.cropHeight = int16_t(RValue_ToInt32(v)); break;
        case K_original_width: t.untrimmedWidth = int16_t(RValue_ToInt32(v)); break;
        case K_original_height: t.untrimmedHeight = int16_t(RValue_ToInt32(v)); break;
        // A page outside the group names no texture.
        case K_tp: t.page = int16_t(PageTexture(group, RValue_ToInt32(v))); break;
        // Taken as a texture number directly, whereas tp counts pages within the group. If both
        // are given, the one later in map order wins.
        case K_texture: t.page = int16_t(RValue_ToInt32(v)); break;
        default: Report(Unknown("unknown frame definition key \"", id, sprite));
        }
    });
    return t;
}

struct NineSliceDef {
    bool enabled = false;
    // Sides not given stay at -1.
    int32_t left = -1, right = -1, top = -1, bottom = -1;
    int32_t modes[5] = {0, 0, 0, 0, 0}; // left, top, right, bottom, centre
};

NineSliceDef ParseNineSlice(CScriptObject* o, const char* sprite)
{
    NineSliceDef d;
    // An empty struct leaves the nineslice off; any member at all turns it on, even an unknown
    // one.
    d.enabled = MemberCount(o) > 0;
    ForEachMember(o, [&](int32_t id, const RValue* v) {
        switch (KeyOf(id)) {
        case K_left: d.left = RValue_ToInt32(v); break;
        case K_right: d.right = RValue_ToInt32(v); break;
        case K_top: d.top = RValue_ToInt32(v); break;
        case K_bottom: d.bottom = RValue_ToInt32(v); break;
        // The modes go left, top, right, bottom, centre, which differs from the left, right, top,
        // bottom order of the side fields.
        case K_tilemode_left: d.modes[0] = RValue_ToInt32(v); break;
        case K_tilemode_top: d.modes[1] = RValue_ToInt32(v); break;
        case K_tilemode_right: d.modes[2] = RValue_ToInt32(v); break;
        case K_tilemode_bottom: d.modes[3] = RValue_ToInt32(v); break;
        case K_tilemode_centre: d.modes[4] = RValue_ToInt32(v); break;
        default: Report(Unknown("unknown nineslice definition key \"", id, sprite));
        }
    });
    return d;
}

// The text in the result is allocated here and belongs to the caller, who has to free it.
DefinitionMessage ParseMessage(CScriptObject* o, const char* sprite)
{
    DefinitionMessage m{0.0, nullptr};
    ForEachMember(o, [&](int32_t id, const RValue* v) {
        switch (KeyOf(id)) {
        case K_frame: m.frame = NumberOf(v); break;
        case K_message: {
            const std::string t = TextOf(v);
            // A struct can match this key twice, by the user slot and by the built-in one, so an
            // earlier text is released before it is replaced.
            MemoryManager::Free(m.text);
            m.text = static_cast<char*>(QV_ALLOC_NOCLEAR(t.size() + 1));
            memcpy(m.text, t.c_str(), t.size() + 1);
            break;
        }
        default: Report(Unknown("unknown broadcast message definition key \"", id, sprite));
        }
    });
    return m;
}

DefinitionFrameInfo ParseFrameInfo(CScriptObject* o, const char* sprite)
{
    DefinitionFrameInfo f{0.0, 1.0, 0};
    ForEachMember(o, [&](int32_t id, const RValue* v) {
        switch (KeyOf(id)) {
        case K_frame: f.frame = NumberOf(v); break;
        case K_duration: f.duration = NumberOf(v); break;
        case K_image_index: f.imageIndex = RValue_ToInt32(v); break;
        default: Report(Unknown("unknown frame info definition key \"", id, sprite));
        }
    });
    return f;
}

// ---------------------------------------------------------------------------
// JSON

void JsonToValue(json_object* j, RValue* out, int depth);

void JsonObjectToStruct(json_object* j, RValue* out, int depth)
{
    // If no struct can be made, the value stays undefined, as JsonToValue set it.
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o == nullptr) return;
    Struct_InitPlain(o);
    out->obj = o;
    out->flags = 0;
    out->kind = VALUE_OBJECT;
    json_object_object_foreach(j, key, member)
    {
        RValue v;
        RValue_SetUndefined(&v);
        // Nesting is counted through objects and arrays alike, so JsonToValue's limit holds for
        // any mixture of them.
        JsonToValue(member, &v, depth + 1);
        o->AddValue(key, &v, 0);
        RValue_Free(&v);
    }
}

void JsonToValue(json_object* j, RValue* out, int depth)
{
    RValue_SetUndefined(out);
    // A JSON null arrives from json-c as a null pointer and becomes undefined. Values nested
    // deeper than 256 levels also become undefined, which bounds the recursion.
    if (j == nullptr || depth > 256) return;
    switch (json_object_get_type(j)) {
    case json_type_null: break;
    case json_type_boolean: RValue_SetBool(out, json_object_get_boolean(j) != 0); break;
    case json_type_double: RValue_SetReal(out, json_object_get_double(j)); break;
    case json_type_int: {
        const int64_t i = json_object_get_int64(j);
        // Integers that fit 32 bits become ordinary reals, so 5 turns into 5.0. A larger one such
        // as 3000000000 stays a 64-bit integer and loses no digits.
        if (i >= INT32_MIN && i <= INT32_MAX) RValue_SetReal(out, double(i));
        else RValue_SetInt64(out, i);
        break;
    }
    case json_type_string: RValue_InitString(out, json_object_get_string(j)); break;
    case json_type_array: {
        RefArray* a = RefArray_Create();
        if (a == nullptr) return;
        // The array is complete as a value before its elements are converted, and they are stored
        // in order from index 0.
        out->arr = a;
        out->flags = 0;
        out->kind = VALUE_ARRAY;
        const size_t n = json_object_array_length(j);
        for (size_t i = 0; i < n && i < size_t(INT32_MAX); ++i) {
            RValue v;
            RValue_SetUndefined(&v);
            JsonToValue(json_object_array_get_idx(j, i), &v, depth + 1);
            a->SetElement(&v, nullptr, int32_t(i));
            RValue_Free(&v);
        }
        break;
    }
    case json_type_object: JsonObjectToStruct(j, out, depth); break;
    }
}

// ---------------------------------------------------------------------------
// Builtins

bool NameEquals(const char* a, const char* b) { return a != nullptr && b != nullptr && strcasecmp(a, b) == 0; }

// Compares without regard to case, so "Ui" and "ui" name the same group. Unused places are passed
// over, and a null name matches nothing.
int32_t FindGroup(const char* name)
{
    for (int32_t i = 0; i < g_TextureGroupCapacity; ++i)
        if (g_TextureGroups[i].inUse && NameEquals(g_TextureGroups[i].name, name)) return i;
    return -1;
}

// Allocates from the memory manager, includes the closing zero, and leaves ownership with whoever
// stores the pointer.
char* Copy(const std::string& s)
{
    char* c = static_cast<char*>(QV_ALLOC_NOCLEAR(s.size() + 1));
    memcpy(c, s.c_str(), s.size() + 1);
    return c;
}

// Sets up one page from either a buffer reference or a file name. No image is read here; the
// source is remembered and a placeholder texture entry stands for the page until it is needed.
void MakePage(TextureGroup* g, int32_t groupIndex, int32_t page, const RValue* value)
{
    // The upper half of the 64-bit value carries the reference's type tag, and just a buffer's tag
    // is taken here. Anything else is treated as a file name.
    if (RValue_GetKind(value) == VALUE_REF && uint32_t(value->v64 >> 32) == REFTAG_BUFFER) {
        const int32_t index = Arg_GetRef(1, value, 0, REFTAG_BUFFER, false);
        IBuffer* b = index >= 0 && index < g_BufferTable.count ? Buffer_Get(index) : nullptr;
        if (b == nullptr) VM_Error("invalid buffer reference");
        else {
            // The group counts as a user of the buffer from here on.
            ++b->refCount;
            g->buffers[page] = b;
        }
    } else {
        const std::string name = TextOf(value);
        std::string path;
        bool found = false;
        // Pages are read later by the same name, through the same two
        // places in this order; the name itself never leaves them.
        if (File_ResolveSavePath(name.c_str(), "texturegroup_add", &path) && File_Exists(path.c_str())) found = true;
        else if (File_ResolveBundlePath(name.c_str(), &path) && File_Exists(path.c_str())) found = true;
        // Keeps the name as given and not the resolved path, because the later read resolves it
        // again.
        if (found) g->fileNames[page] = Copy(name);
        else VM_Error("unable to find texture %s\n", name.c_str());
    }
    // An in-use 1 x 1 entry without record: loaded on demand.
    const int32_t id = GR_Texture_AddPage(nullptr, 0, false);
    if (TextureEntry* e = GR_Texture_Entry(id)) {
        // Ties the entry to its group, so that the page can be traced back to the buffer or file
        // name stored there.
        e->group = groupIndex;
        e->pageIndex = -2;
        e->groupPage = 0;
    }
    g->textures[page] = id;
}

void F_TextureGroupAdd(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetUndefined(&result);
    EnsureKeys();
    // Copied into a string because the conversions further down may run script code.
    const std::string name = Arg_GetString(argc, args, 0);
    if (FindGroup(name.c_str()) >= 0) {
        // Refused even when the error does not end the builtin: two groups
        // of one name would make delete take the wrong one.
        VM_Error("texturegroup_add(): error - texture group with name \"%s\" already exists\n", name.c_str());
        return;
    }
    HeldValues held;
    std::vector<RValue>& pages = held.values;
    // An array gives one page per element, in order. Any other value counts as a list with a
    // single page.
    if (argc > 1 && IsArray(&args[1])) pages = Elements(&args[1]);
    else {
        pages.resize(1);
        RValue_SetUndefined(&pages[0]);
        if (argc > 1) RValue_Copy(&pages[0], &args[1]);
    }
    int32_t index = -1;
    TextureGroup* g = TextureGroup_Add(&index);
    if (g == nullptr) return;
    g->name = Copy(name);
    // Marks the group as made by a script.
    g->loadType = TEXGROUP_RUNTIME;
    const int32_t count = int32_t(pages.size());
    if (count > 0) {
        g->fileNames = static_cast<char**>(QV_ALLOC(sizeof(char*) * size_t(count)));
        g->buffers = static_cast<IBuffer**>(QV_ALLOC(sizeof(IBuffer*) * size_t(count)));
        g->textures = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t) * size_t(count)));
        // Pages not made yet name no texture (0 is a real page).
        for (int32_t i = 0; i < count; ++i) g->textures[i] = -1;
    }
    // Set once the arrays exist and before the pages are made. If a page fails halfway, the group
    // is still consistent, with -1 for the textures not reached.
    g->textureCount = count;
    for (int32_t i = 0; i < count; ++i) {
        // Converting the previous page's value may have run script code that deleted the group or
        // moved the table, so the pointer is fetched anew each time.
        g = TextureGroup_Get(index);
        if (g == nullptr) break;
        MakePage(g, index, i, &pages[i]);
    }
    // The page values are done with; the same holder is used next for the converted definitions.
    FreeAll(pages);

    pages.resize(1);
    // Lives in the holder so that it is released when reading the definitions raises an error. The
    // list must not grow while this reference is in use.
    RValue& converted = pages[0];
    RValue_SetUndefined(&converted);
    // Without a third argument this is undefined, and TextureGroup_ParseDefinitions accepts that
    // as nothing to do.
    const RValue* definitions = argc > 2 ? &args[2] : &converted;
    // A struct is read directly and anything else is parsed as JSON text. If the parse fails and
    // VM_Error returns, the definitions are still the argument itself, which is no struct and
    // therefore adds no sprites.
    if (argc > 2 && !IsStruct(&args[2])) {
        const char* error = nullptr;
        if (TextureGroup_JsonToValue(Arg_GetString(argc, args, 2), &converted, &error)) definitions = &converted;
        else VM_Error("json parsing error - %s", error);
    }
    // Fails for an unknown top-level key, whose report is the text shown. Sprites made from the
    // same definitions stay in the group.
    if (!TextureGroup_ParseDefinitions(index, definitions)) VM_Error("%s", s_lastError.c_str());
}

void F_TextureGroupDelete(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The answer is false unless a group of that name is found and its deletion succeeds.
    RValue_SetBool(&result, false);
    const int32_t index = FindGroup(Arg_GetString(argc, args, 0));
    if (index < 0) return;
    RValue_SetBool(&result, TextureGroup_Delete(index));
}

} // namespace

// The pointer is good until the next report changes the string.
const char* TextureGroup_LastError() { return s_lastError.c_str(); }

// On success the error pointer is left untouched. On failure the value is undefined and the error
// points to a constant text that the caller does not free.
bool TextureGroup_JsonToValue(const char* text, RValue* out, const char** error)
{
    RValue_SetUndefined(out);
    json_tokener* tok = json_tokener_new();
    if (tok == nullptr) {
        *error = "out of memory";
        return false;
    }
    // A length of -1 tells json-c that the text ends at its zero byte.
    json_object* obj = json_tokener_parse_ex(tok, text ? text : "", -1);
    json_tokener_error code = json_tokener_get_error(tok);
    // A text that ends inside a value leaves the tokener waiting for more.
    if (obj == nullptr && code == json_tokener_continue) code = json_tokener_error_parse_eof;
    // The error code was read above because it is kept inside the tokener.
    json_tokener_free(tok);
    if (obj != nullptr && code != json_tokener_success) {
        json_object_put(obj);
        obj = nullptr;
    }
    if (obj == nullptr) {
        *error = json_tokener_error_desc(code);
        return false;
    }
    JsonToValue(obj, out, 0);
    // The conversion built script values of its own, so the JSON tree can be released.
    json_object_put(obj);
    return true;
}

// Expects a struct whose sprites member maps sprite names to their definitions. The result is
// false just for an unknown top-level key; a sprite entry that is not a struct is reported and
// passed over.
bool TextureGroup_ParseDefinitions(int32_t group, const RValue* definitions)
{
    EnsureKeys();
    // No definitions, or an empty struct, is a valid way to add a group of textures alone.
    if (!IsStruct(definitions) || MemberCount(definitions->obj) == 0) return true;
    bool ok = true;
    std::vector<int32_t> sprites;
    // The group keeps the sprites made so far also when a conversion error
    // unwinds the reading (it deletes them with itself).
    auto store = [&]() {
        // Looked up when storing and not at the start, since reading the definitions may have run
        // script code that deleted the group.
        TextureGroup* g = TextureGroup_Get(group);
        if (g == nullptr) {
            // The group went away while its definitions were read: its
            // sprites have no owner to delete them later.
            for (int32_t s : sprites) Sprite_Delete(s);
            return;
        }
        MemoryManager::Free(g->sprites);
        g->sprites = nullptr;
        g->spriteCount = int32_t(sprites.size());
        if (!sprites.empty()) {
            // The group gets an array of its own from the memory manager, as the vector ends with
            // this function.
            g->sprites = static_cast<int32_t*>(QV_ALLOC(sizeof(int32_t) * sprites.size()));
            memcpy(g->sprites, sprites.data(), sizeof(int32_t) * sprites.size());
        }
    };
    try {
        ForEachMember(definitions->obj, [&](int32_t id, const RValue* v) {
            if (KeyOf(id) != K_sprites) {
                Report(std::string("unknown texture group style key ") + Variable_GetName(id));
                ok = false;
                return;
            }
            if (!IsStruct(v)) return;
            ForEachMember(v->obj, [&](int32_t sid, const RValue* sv) {
                const char* spriteName = Variable_GetName(sid);
                if (!IsStruct(sv)) {
                    Report(std::string("sprite definition for \"") + spriteName + "\" must be a struct");
                    return;
                }
                // Sprites are collected in map order. An empty definition yields -1, and that
                // takes a place in the list as well.
                sprites.push_back(TextureGroup_AddSpriteFromDefinition(group, spriteName, sv->obj));
            });
        });
    } catch (...) {
        store();
        throw;
    }
    store();
    return ok;
}

// Works in two stages. All members are collected first, because they arrive in map order and the
// frames and bounding box take defaults from a width and height that may come last. The frames,
// nineslice, messages and frame infos are then read, and after that the sprite is made, so an
// error while reading those leaves no sprite behind. Returns the sprite's index, or -1 for an
// empty definition.
int32_t TextureGroup_AddSpriteFromDefinition(int32_t group, const char* spriteName, CScriptObject* def)
{
    EnsureKeys();
    if (MemberCount(def) == 0) return -1;
    // Copied because the name is still needed after conversions that may run script code.
    const std::string name = spriteName ? spriteName : "";
    const char* sn = name.c_str();
    int32_t width = -1, height = -1, xoff = 0, yoff = 0, frameType = 0, bboxKind = -1;
    // FLT_MAX stands for a side that was not given.
    float box[4] = {FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}; // left, top, right, bottom
    float speed = 30.0f;
    bool rotated = false;
    // Each holder releases its values on every way out, including an error.
    HeldValues heldFrames, heldMasks, heldMessages, heldInfo, heldNine;
    std::vector<RValue>&frames = heldFrames.values, &masks = heldMasks.values, &messages = heldMessages.values,
    &frameInfo = heldInfo.values;
    heldNine.values.resize(1);
    RValue& nine = heldNine.values[0];
    RValue_SetUndefined(&nine);
    // Keeps the structs of an array and drops other elements without a report, so a list of
    // struct, 5, struct gives two entries. Later code can therefore use each entry's object
    // without testing it.
    auto keepStructs = [](const RValue* v, std::vector<RValue>& into) {
        std::vector<RValue> all = Elements(v);
        for (RValue& e : all) {
            if (IsStruct(&e)) {
                into.push_back(e);
                // The value has moved to the other list; clearing it here keeps FreeAll from
                // releasing it a second time.
                RValue_SetUndefined(&e);
            }
        }
        FreeAll(all);
    };
    ForEachMember(def, [&](int32_t id, const RValue* v) {
        const std::string wrong = std::string("sprite \"") + sn;
        switch (KeyOf(id)) {
        case K_frames:
            if (IsArray(v)) keepStructs(v, frames);
            else Report(wrong + "\" frames entry should be an array");
            break;
        case K_width: width = RValue_ToInt32(v); break;
        case K_height: height = RValue_ToInt32(v); break;
        case K_xoffset: xoff = RValue_ToInt32(v); break;
        case K_yoffset: yoff = RValue_ToInt32(v); break;
        case K_bbox_left: box[0] = ClampSide(NumberOf(v)); break;
        case K_bbox_top: box[1] = ClampSide(NumberOf(v)); break;
        case K_bbox_right: box[2] = ClampSide(NumberOf(v)); break;
        case K_bbox_bottom: box[3] = ClampSide(NumberOf(v)); break;
        case K_frame_speed: speed = float(NumberOf(v)); break;
        case K_frame_type: frameType = RValue_ToInt32(v); break;
        case K_rotated_bounds: rotated = RValue_ToBool(v); break;
        case K_bbox_kind: bboxKind = RValue_ToInt32(v); break;
        case K_collision_mask:
            // Here the array itself is one mask, its elements being the mask's bytes. The
            // collision_masks key takes an array of such arrays, and both add to the same list.
            if (IsArray(v)) {
                RValue c;
                RValue_SetUndefined(&c);
                RValue_Copy(&c, v);
                masks.push_back(c);
            } else Report(wrong + "\" collision_mask entry should be an array");
            break;
        case K_collision_masks:
            if (IsArray(v)) {
                std::vector<RValue> all = Elements(v);
                for (RValue& e : all)
                    if (IsArray(&e)) {
                        masks.push_back(e);
                        RValue_SetUndefined(&e);
                    }
                FreeAll(all);
            } else Report(wrong + "\" collision_masks entry should be an array");
            break;
        case K_nineslice:
            if (IsStruct(v)) {
                // Releases what a previous match of this key may have left.
                RValue_Free(&nine);
                RValue_Copy(&nine, v);
            } else Report(wrong + "\" nineslice entry should be a struct");
            break;
        case K_messages:
            if (IsArray(v)) keepStructs(v, messages);
            else Report(wrong + "\" messages entry should be an array");
            break;
        case K_frame_info:
            if (IsArray(v)) keepStructs(v, frameInfo);
            else Report(wrong + "\" frame_info entry should be an array");
            break;
        default: Report(Unknown("unknown sprite definition key \"", id, sn));
        }
    });
    // Done after reading, so the limit holds whichever key came first. It also keeps width - 1 and
    // height - 1 below from overflowing.
    width = ClampSize(width);
    height = ClampSize(height);
    xoff = ClampSize(xoff);
    yoff = ClampSize(yoff);

    std::vector<TPE> pages;
    // The order of the frames array becomes the sprite's frame order. The width and height passed
    // are the defaults for frames that give no size.
    for (RValue& f : frames) pages.push_back(ParseFrame(f.obj, group, width, height, sn));
    NineSliceDef nineDef;
    if (IsStruct(&nine)) nineDef = ParseNineSlice(nine.obj, sn);
    // The message texts belong to this function and are freed when it ends, also if a later
    // message or frame info raises an error.
    struct Messages {
        std::vector<DefinitionMessage> list;
        ~Messages()
        {
            for (DefinitionMessage& m : list) MemoryManager::Free(m.text);
        }
    } heldMsgs;
    std::vector<DefinitionMessage>& msgs = heldMsgs.list;
    for (RValue& m : messages) msgs.push_back(ParseMessage(m.obj, sn));
    std::vector<DefinitionFrameInfo> infos;
    for (RValue& f : frameInfo) infos.push_back(ParseFrameInfo(f.obj, sn));

    // The sides are inclusive, so a 64 by 32 sprite without a box gets 0, 0, 63, 31.
    if (box[0] == FLT_MAX) box[0] = 0.0f;
    if (box[1] == FLT_MAX) box[1] = 0.0f;
    if (box[2] == FLT_MAX) box[2] = float(width - 1);
    if (box[3] == FLT_MAX) box[3] = float(height - 1);
    // Sides given the wrong way round are exchanged: left 20 and right 4 become 4 and 20. The mask
    // size below is worked out from right minus left and bottom minus top.
    if (box[1] > box[3]) std::swap(box[1], box[3]);
    if (box[0] > box[2]) std::swap(box[0], box[2]);

    auto* s = new CSprite();
    const int32_t index = Sprite_Add(s, sn);
    s->kind = kSpriteBitmap;
    s->width = width;
    s->height = height;
    s->originX = xoff;
    s->originY = yoff;
    s->frameCount = int32_t(pages.size());
    s->bboxLeft = box[0];
    s->bboxTop = box[1];
    s->bboxRight = box[2];
    s->bboxBottom = box[3];
    s->playbackSpeed = speed;
    s->playbackSpeedType = frameType;
    s->collisionKind = rotated ? kCollisionRotatedRect : kCollisionRect;
    // Needs the size, origin and box, so it follows them.
    s->ComputeBoundingRadius(); // draws are culled by it
    if (!pages.empty()) {
        s->framePages = new TPE*[pages.size()];
        for (size_t i = 0; i < pages.size(); ++i) {
            // Each frame gets a page entry of its own on the heap, as the register and the sprite
            // both keep the pointer and the local list goes away.
            s->framePages[i] = new TPE(pages[i]);
            TexturePage_Register(s->framePages[i]);
        }
    }
    s->framePageCount = int32_t(pages.size());
    // Marks the page entries as the sprite's own, in contrast to entries that lie in the game
    // file.
    s->ownsPages = 1;
    s->ownedPageCount = int32_t(pages.size());

    std::vector<const RValue*> maskPtrs;
    // The pointers lead into the masks list, which must not change from here until the masks are
    // built.
    for (RValue& m : masks) maskPtrs.push_back(&m);
    Sprite_BuildMasksFromDefinition(s, sn, maskPtrs.data(), int32_t(maskPtrs.size()), bboxKind);

    if (nineDef.enabled) {
        // The sides are put in the order left, top, right, bottom; a fixed 1 and the five tile
        // modes follow.
        const int32_t words[10] = {nineDef.left,     nineDef.top,      nineDef.right,    nineDef.bottom,
                                   1,                nineDef.modes[0], nineDef.modes[1], nineDef.modes[2],
                                   nineDef.modes[3], nineDef.modes[4]};
        if (NineSlice* n = NineSlice_FromWords(words)) s->SetNineSlice(n);
    } else {
        s->SetNineSlice(nullptr);
    }
    // A sequence is made just for sprites with messages or frame infos; the others do without.
    if (!msgs.empty() || !infos.empty()) {
        s->sequence = Sequence_MakeForDefinition(s, msgs.data(), int32_t(msgs.size()), infos.data(),
                                                 int32_t(infos.size()));
        // Held like a loaded sprite's sequence: rooted until CSprite::Free.
        if (CScriptObject* o = Sequence_Object(s->sequence)) {
            GCRoots_Add(o);
            GC_WriteBarrier(o);
        }
    }
    return index;
}

// Builds the sprite's collision masks, one bit per pixel of the bounding box, either from script
// arrays (kind -1 or 0) or drawn as an ellipse (2) or a diamond (3). The box and frame count must
// be set beforehand, as they give the size and number of masks. Masks from an earlier call are
// replaced.
void Sprite_BuildMasksFromDefinition(CSprite* s, const char* sn, const RValue* const* arrays, int32_t arrayCount,
                                     int32_t kind)
{
    // Neither a kind nor an array was given, so the sprite is left as it is.
    if (kind < 0 && arrayCount == 0) return;
    // The box is inclusive, so 0 to 63 is 64 pixels wide. Fractions are cut: 0.5 to 10.25 gives
    // 10.75 and so 10.
    const double w = std::trunc(double(s->bboxRight) - s->bboxLeft + 1.0);
    const double h = std::trunc(double(s->bboxBottom) - s->bboxTop + 1.0);
    // The negated form also catches NaN.
    if (!(w > 0) || !(h > 0)) return;
    // Rows are padded to whole bytes: 10 pixels take 2 bytes and 64 take 8, so a 64 by 32 box
    // needs 256 bytes.
    const int64_t rowBytes = (int64_t(w) + 7) / 8;
    const int64_t rows = int64_t(h);
    const int64_t size = rowBytes * rows;
    // Masks of 16 MiB or more are refused before anything is allocated or replaced.
    if (size <= 0 || size >= (int64_t(1) << 24)) return;
    // Separate masks per frame need more than one array. With 4 frames, 4 arrays give 4 masks,
    // while a single array gives one mask shared by all frames.
    const int32_t count = (kind == -1 || kind == 0) && arrayCount > 1 ? std::max(s->frameCount, 1) : 1;
    for (int32_t i = 0; i < s->generatedMaskCount; ++i) delete[] s->generatedMasks[i].data;
    delete[] s->generatedMasks;
    s->generatedMasks = new SpriteMask[size_t(count)];
    s->generatedMaskCount = count;
    s->separateMasks = count > 1;
    for (int32_t i = 0; i < count; ++i) {
        SpriteMask& m = s->generatedMasks[i];
        m.size = int32_t(size);
        // The trailing parentheses clear the memory, so pixels that no array or shape covers stay
        // empty.
        m.data = new uint8_t[size_t(size) + 1]();
        m.left = s->bboxLeft;
        m.top = s->bboxTop;
        m.right = s->bboxRight;
        m.bottom = s->bboxBottom;
    }
    if (kind == -1 || kind == 0) {
        // A wrong number is reported but does not stop the work. With 4 frames and 3 arrays the
        // fourth mask stays empty, and surplus arrays are ignored.
        if (count != arrayCount)
            Report(std::string("error unexpected number of masks for sprite \"") + sn + "\" expected " +
                   std::to_string(count) + " got " + std::to_string(arrayCount));
        for (int32_t i = 0; i < count && i < arrayCount; ++i) {
            const RValue* a = arrays[i];
            if (!IsArray(a)) continue;
            const int64_t length = a->arr->length;
            if (length > size)
                Report(std::string("error unexpected size of mask ") + std::to_string(i) + " for sprite \"" + sn +
                       "\" expected " + std::to_string(size) + " got " + std::to_string(length));
            // An array that is too long is cut to the mask's size; a shorter one leaves the
            // remaining bytes at zero.
            const int64_t n = std::min(size, length);
            for (int64_t j = 0; j < n; ++j) {
                // A conversion may run script code that shrinks the array.
                if (!IsArray(a) || j >= a->arr->length) break;
                // Keeps the low 8 bits, so 256 becomes 0 and -1 becomes 255.
                s->generatedMasks[i].data[j] = uint8_t(RValue_ToInt32(&a->arr->elements[j]) & 0xFF);
            }
        }
    } else if (kind == 2 || kind == 3) {
        const float left = s->bboxLeft, top = s->bboxTop, right = s->bboxRight, bottom = s->bboxBottom;
        // The extra half pixel lets the shape reach the outer edge of the border pixels. For a box
        // from 0 to 7 the centre is 3.5 and the radius 4.
        const float cx = (left + right) * 0.5f, rx = (cx - left) + 0.5f;
        const float cy = (top + bottom) * 0.5f, ry = (cy - top) + 0.5f;
        if (rx > 0 && ry > 0) {
            uint8_t* d = s->generatedMasks[0].data;
            for (int32_t y = int32_t(top); y <= int32_t(bottom); ++y)
                for (int32_t x = int32_t(left); x <= int32_t(right); ++x) {
                    const float dx = (float(x) - cx) / rx, dy = (float(y) - cy) / ry;
                    // With that box, pixel (0, 3) has dx -0.875 and dy -0.125. The ellipse sums
                    // the squares to 0.78 and includes it, while the diamond sums the absolute
                    // values to exactly 1 and leaves it out.
                    const bool in = kind == 2 ? dx * dx + dy * dy < 1.0f : std::fabs(dx) + std::fabs(dy) < 1.0f;
                    if (!in) continue;
                    // Positions in the mask count from the box's corner, not from the sprite's.
                    const int64_t px = int64_t(float(x) - left), py = int64_t(float(y) - top);
                    if (px < 0 || py < 0) continue;
                    const int64_t byte = py * rowBytes + px / 8;
                    // The leftmost pixel is the highest bit of a byte: px 10 lands in the row's
                    // second byte as 0x20. The size test drops positions past the end, which
                    // fractional sides can produce.
                    if (byte < size) d[byte] |= uint8_t(0x80u >> (px & 7));
                }
        }
    } else if (kind == 4) {
        // This shape cannot be drawn here, so the mask stays empty.
        Report(std::string("error unable to set a spine collision for sprite \"") + sn + "\"");
    }
    // The early returns above leave this flag as it was.
    s->hasGeneratedMasks = 1;
}

void RuntimeTextureGroups_RegisterBuiltins()
{
    // Gives the texture groups a way to delete their sprites. A deleter that is already in place
    // is kept.
    if (g_TextureGroupAssetDeleters.sprite == nullptr) g_TextureGroupAssetDeleters.sprite = [](int32_t s) { Sprite_Delete(s); };
    Function_Add("texturegroup_add", F_TextureGroupAdd, 3);
    Function_Add("texturegroup_delete", F_TextureGroupDelete, 1);
}
