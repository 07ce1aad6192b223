// sprite_get_info: a fresh plain struct describing a sprite as the engine
// holds it. Key slot ids are resolved once; every key is stored by id.
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "graphics/textures/TexturePageEntries.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"
#include "vm/VariableMap.h"

// Builds the struct that describes a sprite. F_SpriteGetInfo resolves the key ids, checks the
// reference, puts a new struct into the result and fills it, first with the plain fields and then
// with lists for frames, skeleton data, messages and frame timing. NewStruct sizes each struct's
// map from the number of keys it will get, so that number has to follow the keys added. AddList
// builds most of the lists from a callback that makes one element at a time.
void SpriteInfo_RegisterBuiltins();

namespace {

// The order carries meaning. It must match kNames entry by entry, the run from K_x to K_texture
// must match the array in FrameStruct, and F_SpriteGetInfo counts keys by subtracting enumerators.
enum Key : int32_t {
    K_width, K_height, K_xoffset, K_yoffset, K_transparent, K_smooth, K_preload, K_type, K_bbox_left, K_bbox_top,
    K_bbox_right, K_bbox_bottom, K_name, K_num_subimages, K_frame_speed, K_frame_type, K_use_mask,
    K_rotated_bounds, K_num_masks, K_frames, K_num_atlas, K_atlas_textures, K_premultiplied, K_animation_names,
    K_skin_names, K_bones, K_slots, K_nineslice, K_messages, K_frame_info,
    K_x, K_y, K_w, K_h, K_x_offset, K_y_offset, K_crop_width, K_crop_height, K_original_width, K_original_height,
    K_texture,
    K_parent, K_index, K_length, K_rotation, K_scale_x, K_scale_y, K_shear_x, K_shear_y, K_transform_mode,
    K_bone, K_attachment, K_red, K_green, K_blue, K_alpha, K_blend_mode, K_dark_red, K_dark_green, K_dark_blue,
    K_dark_alpha, K_attachments,
    K_frame, K_message, K_duration, K_image_index, K_Count
};
// K_Count fixes the size, so a name left out would not fail to compile: it would shift the later
// names and leave a null at the end.
const char* const kNames[K_Count] = {
    "width", "height", "xoffset", "yoffset", "transparent", "smooth", "preload", "type", "bbox_left", "bbox_top",
    "bbox_right", "bbox_bottom", "name", "num_subimages", "frame_speed", "frame_type", "use_mask",
    "rotated_bounds", "num_masks", "frames", "num_atlas", "atlas_textures", "premultiplied", "animation_names",
    "skin_names", "bones", "slots", "nineslice", "messages", "frame_info",
    "x", "y", "w", "h", "x_offset", "y_offset", "crop_width", "crop_height", "original_width", "original_height",
    "texture",
    "parent", "index", "length", "rotation", "scale_x", "scale_y", "shear_x", "shear_y", "transform_mode",
    "bone", "attachment", "red", "green", "blue", "alpha", "blend_mode", "dark_red", "dark_green", "dark_blue",
    "dark_alpha", "attachments",
    "frame", "message", "duration", "image_index",
};
int32_t s_ids[K_Count];
bool s_idsReady = false;

void EnsureIds()
{
    // Slots are looked up on the first call of the builtin. Until then s_ids holds zeros, so
    // nothing may store a key before this has run.
    if (s_idsReady) return;
    for (int32_t i = 0; i < K_Count; ++i) s_ids[i] = Variable_GetOrAddSlot(kNames[i]);
    s_idsReady = true;
}

// The smallest map capacity that takes `members` entries without growing
// (a map grows on an insert once it holds more than 0.6 of its capacity).
constexpr int32_t CapacityFor(int32_t members)
{
    // The last insert finds members - 1 entries, so that many must stay within the limit. For 11
    // members a capacity of 16 is too small, since int(9.6) = 9 is below 10, and the next doubling
    // to 32 allows 19.
    int32_t capacity = VariableMap::kInitialCapacity;
    while (int32_t(float(capacity) * 0.6f) < members - 1) capacity *= 2;
    return capacity;
}

// `members`: the keys it will get. Its map is made at full size up front:
// growing a map twice per frame struct was most of this builtin's time.
CScriptObject* NewStruct(int32_t members)
{
    CScriptObject* o = CScriptObject_Alloc(members, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o == nullptr) return nullptr;
    Struct_InitPlain(o);
    const int32_t capacity = CapacityFor(members);
    // A pooled record may bring its emptied small map along.
    if (o->variables != nullptr && o->variables->count == 0 && o->variables->capacity < capacity) {
        VariableMap::Delete(o->variables);
        o->variables = nullptr;
    }
    if (o->variables == nullptr) o->variables = VariableMap::Create(capacity);
    return o;
}

// Overwrites the value without releasing what it held, so `v` must hold nothing that needs
// freeing. That is why F_SpriteGetInfo frees its result first.
void SetObject(RValue* v, CScriptObject* o)
{
    v->obj = o;
    v->flags = 0;
    v->kind = VALUE_OBJECT;
}

CScriptObject* FrameStruct(const TPE& t)
{
    CScriptObject* f = NewStruct(11);
    if (f == nullptr) return nullptr;
    const int16_t fields[11] = {t.x,          t.y,          t.width,          t.height,          t.xOffset, t.yOffset,
                                t.cropWidth,  t.cropHeight, t.untrimmedWidth, t.untrimmedHeight, t.page};
    // Relies on the eleven keys from K_x on having the same order as `fields`; the page number
    // ends up under K_texture.
    for (int32_t i = 0; i < 11; ++i) f->AddRealAt(s_ids[K_x + i], fields[i]);
    return f;
}

// A list stays the number 0 until its first element is stored; elements are
// stored from the last index down. `make` fills element i and answers false
// to leave that index unstored.
template <class Make>
void AddList(CScriptObject* o, int32_t key, int32_t count, Make make)
{
    // With a count of 0 the loop never runs and the key gets the number 0, so a script can't take
    // each of these keys for an array.
    RValue list = RValue_MakeReal(0);
    for (int32_t i = count - 1; i >= 0; --i) {
        RValue element = RValue_MakeUndefined();
        // Skips the RValue_Free below, so a callback that answers false must not have put anything
        // into the element that needs releasing.
        if (!make(i, &element)) continue;
        // Going downwards, each later store lands below the indices already set, so the array does
        // not have to be extended for each element.
        Array_SetElement(&list, &element, nullptr, i);
        RValue_Free(&element);
    }
    o->AddValueAt(s_ids[key], &list);
    RValue_Free(&list);
}

bool ObjectElement(RValue* element, CScriptObject* object)
{
    // A struct that could not be allocated leaves its index unstored instead of storing a null
    // object.
    if (object == nullptr) return false;
    SetObject(element, object);
    return true;
}

bool TextElement(RValue* element, const std::string& text)
{
    RValue_InitString(element, text.c_str());
    return true;
}

CScriptObject* BoneStruct(const SkeletonBoneInfo& b)
{
    // The 12 counts the keys added below, with parent in both branches, and has to change along
    // with them.
    CScriptObject* o = NewStruct(12);
    if (o == nullptr) return nullptr;
    if (b.hasParent) o->AddStringAt(s_ids[K_parent], b.parent.c_str());
    else {
        // A bone without a parent still gets the key, as undefined, so scripts can read it on
        // every bone.
        RValue u = RValue_MakeUndefined();
        o->AddValueAt(s_ids[K_parent], &u);
    }
    o->AddStringAt(s_ids[K_name], b.name.c_str());
    o->AddRealAt(s_ids[K_index], b.index);
    o->AddRealAt(s_ids[K_length], b.length);
    o->AddRealAt(s_ids[K_x], b.x);
    o->AddRealAt(s_ids[K_y], b.y);
    o->AddRealAt(s_ids[K_rotation], b.rotation);
    o->AddRealAt(s_ids[K_scale_x], b.scaleX);
    o->AddRealAt(s_ids[K_scale_y], b.scaleY);
    o->AddRealAt(s_ids[K_shear_x], b.shearX);
    o->AddRealAt(s_ids[K_shear_y], b.shearY);
    o->AddRealAt(s_ids[K_transform_mode], b.transformMode);
    return o;
}

CScriptObject* SlotStruct(const CSkeletonSprite* skeleton, const SkeletonSlotInfo& slot)
{
    // Ten keys are always set, the attachments list among them; the dark colour adds four more.
    CScriptObject* o = NewStruct(slot.hasDark ? 14 : 10);
    if (o == nullptr) return nullptr;
    o->AddStringAt(s_ids[K_name], slot.name.c_str());
    o->AddRealAt(s_ids[K_index], slot.index);
    // A slot without a bone gets this text, where a bone without a parent gets undefined.
    o->AddStringAt(s_ids[K_bone], slot.hasBone ? slot.bone.c_str() : "(none)");
    o->AddStringAt(s_ids[K_attachment], slot.attachment.c_str());
    o->AddRealAt(s_ids[K_red], slot.red);
    o->AddRealAt(s_ids[K_green], slot.green);
    o->AddRealAt(s_ids[K_blue], slot.blue);
    o->AddRealAt(s_ids[K_alpha], slot.alpha);
    o->AddRealAt(s_ids[K_blend_mode], slot.blendMode);
    if (slot.hasDark) {
        o->AddRealAt(s_ids[K_dark_red], slot.darkRed);
        o->AddRealAt(s_ids[K_dark_green], slot.darkGreen);
        o->AddRealAt(s_ids[K_dark_blue], slot.darkBlue);
        o->AddRealAt(s_ids[K_dark_alpha], slot.darkAlpha);
    }
    // Always an array, empty when the skins give the slot nothing.
    const std::vector<std::string> names = Skeleton_GetSlotData(skeleton, slot.name.c_str());
    RValue list = RValue_MakeUndefined();
    // Built by hand because AddList would give the number 0 for a slot without attachments.
    if (Array_NewResult(list, 0) != nullptr) {
        for (int32_t i = int32_t(names.size()) - 1; i >= 0; --i) {
            RValue text = RValue_MakeUndefined();
            RValue_InitString(&text, names[size_t(i)].c_str());
            Array_SetElement(&list, &text, nullptr, i);
            RValue_Free(&text);
        }
    }
    o->AddValueAt(s_ids[K_attachments], &list);
    RValue_Free(&list);
    return o;
}

void AddSkeletonKeys(CScriptObject* o, const CSkeletonSprite* skeleton)
{
    const int32_t pages = Skeleton_GetNumAtlasPages(skeleton);
    o->AddRealAt(s_ids[K_num_atlas], pages);
    AddList(o, K_atlas_textures, pages, [&](int32_t i, RValue* e) {
        *e = RValue_MakeReal(Skeleton_GetAtlasPageTexture(skeleton, i));
        return true;
    });
    o->AddBoolAt(s_ids[K_premultiplied], Skeleton_Premultiplied(skeleton));
    SkeletonDataInfo data;
    // When the data can't be described, the struct keeps the three atlas keys and does not get the
    // names, bones and slots at all.
    if (!Skeleton_DescribeData(skeleton, &data)) return;
    AddList(o, K_animation_names, int32_t(data.animations.size()),
            [&](int32_t i, RValue* e) { return TextElement(e, data.animations[size_t(i)]); });
    AddList(o, K_skin_names, int32_t(data.skins.size()),
            [&](int32_t i, RValue* e) { return TextElement(e, data.skins[size_t(i)]); });
    AddList(o, K_bones, int32_t(data.bones.size()),
            [&](int32_t i, RValue* e) { return ObjectElement(e, BoneStruct(data.bones[size_t(i)])); });
    AddList(o, K_slots, int32_t(data.slots.size()),
            [&](int32_t i, RValue* e) { return ObjectElement(e, SlotStruct(skeleton, data.slots[size_t(i)])); });
}

// messages: one struct per text, numbered across keyframes; undefined
// without a message store. Keyframes without data are skipped.
void AddMessages(CScriptObject* o, const CSequence* sequence)
{
    std::vector<SequenceKeyframeInfo> keys;
    if (!Sequence_MessageKeyframes(sequence, &keys)) {
        RValue u = RValue_MakeUndefined();
        o->AddValueAt(s_ids[K_messages], &u);
        return;
    }
    // Each entry points to a text inside `keys`, so `keys` must stay alive and unchanged until
    // AddList has finished.
    std::vector<std::pair<float, const std::string*>> flat;
    for (const SequenceKeyframeInfo& k : keys)
        if (k.hasData)
            for (const std::string& t : k.texts) flat.emplace_back(k.position, &t);
    AddList(o, K_messages, int32_t(flat.size()), [&](int32_t i, RValue* e) {
        CScriptObject* m = NewStruct(2);
        if (m == nullptr) return false;
        m->AddRealAt(s_ids[K_frame], flat[size_t(i)].first);
        m->AddStringAt(s_ids[K_message], flat[size_t(i)].second->c_str());
        return ObjectElement(e, m);
    });
}

// frame_info: the sprite-frames keyframes; undefined without a track.
void AddFrameInfo(CScriptObject* o, const CSequence* sequence)
{
    std::vector<SequenceKeyframeInfo> keys;
    if (!Sequence_FrameKeyframes(sequence, &keys)) {
        RValue u = RValue_MakeUndefined();
        o->AddValueAt(s_ids[K_frame_info], &u);
        return;
    }
    // Also points into `keys`. Collecting the used keyframes first keeps the list indices free of
    // gaps.
    std::vector<const SequenceKeyframeInfo*> used;
    for (const SequenceKeyframeInfo& k : keys)
        if (k.hasData) used.push_back(&k);
    AddList(o, K_frame_info, int32_t(used.size()), [&](int32_t i, RValue* e) {
        CScriptObject* f = NewStruct(3);
        if (f == nullptr) return false;
        f->AddRealAt(s_ids[K_frame], used[size_t(i)]->position);
        f->AddRealAt(s_ids[K_duration], used[size_t(i)]->length);
        f->AddRealAt(s_ids[K_image_index], used[size_t(i)]->imageIndex);
        return ObjectElement(e, f);
    });
}

// Frames whose page entry exists: a sprite without a table, or with an empty
// first slot, has none.
int32_t SubimageCount(const CSprite& s)
{
    // Only bitmap sprites are checked against their page table; the other kinds report their frame
    // count as it is.
    if (s.kind != kSpriteBitmap) return s.frameCount;
    if (s.framePages != nullptr && (s.framePageCount <= 0 || s.framePages[0] == nullptr)) return 0;
    return s.frameCount;
}

void F_SpriteGetInfo(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    EnsureIds();
    // The limit passed here is the table's size at the time of the call, and the same bound is
    // tested again below.
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_SPRITE, Sprite_TableCount(), nullptr, false, false);
    CSprite* s = Sprite_Get(index);
    // Outside the table the builtin leaves without touching the result. An index inside it whose
    // slot is empty raises the error below instead.
    if (index < 0 || index >= Sprite_TableCount()) return;
    if (s == nullptr) {
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", "sprite_get_info", 1,
                 RefType_GetName(REFTAG_SPRITE), index, Sprite_TableCount());
        return;
    }
    const bool skeletonKeys = s->kind == kSpriteSkeleton && s->skeleton != nullptr;
    // There are 30 keys up to K_frame_info, and the 7 from K_num_atlas to K_slots are dropped
    // without skeleton data, which leaves 23. The number is an upper bound: a skeleton sprite, for
    // one, gets no frames key.
    CScriptObject* o = NewStruct(K_frame_info + 1 - (skeletonKeys ? 0 : K_nineslice - K_num_atlas));
    if (o == nullptr) return;
    RValue_Free(&result);
    // The result holds the struct before it is filled, so it is already stored there while the
    // nested structs and lists are being allocated.
    SetObject(&result, o);
    const int32_t subimages = SubimageCount(*s);
    float speed = s->playbackSpeed;
    int32_t speedType = s->playbackSpeedType;
    // A sequence has its own playback settings, and these replace the ones taken from the sprite
    // above.
    if (s->sequence != nullptr) Sequence_Playback(s->sequence, &speed, &speedType);
    o->AddRealAt(s_ids[K_width], s->width);
    o->AddRealAt(s_ids[K_height], s->height);
    o->AddRealAt(s_ids[K_xoffset], s->originX);
    o->AddRealAt(s_ids[K_yoffset], s->originY);
    o->AddBoolAt(s_ids[K_transparent], s->transparent != 0);
    o->AddBoolAt(s_ids[K_smooth], s->smooth != 0);
    o->AddBoolAt(s_ids[K_preload], s->preload != 0);
    o->AddRealAt(s_ids[K_type], s->kind);
    o->AddRealAt(s_ids[K_bbox_left], s->bboxLeft);
    o->AddRealAt(s_ids[K_bbox_top], s->bboxTop);
    o->AddRealAt(s_ids[K_bbox_right], s->bboxRight);
    o->AddRealAt(s_ids[K_bbox_bottom], s->bboxBottom);
    o->AddStringAt(s_ids[K_name], s->name ? s->name : "");
    o->AddRealAt(s_ids[K_num_subimages], subimages);
    o->AddRealAt(s_ids[K_frame_speed], speed);
    o->AddRealAt(s_ids[K_frame_type], speedType);
    // This and rotated_bounds compare the same field with two different values, so at most one is
    // true. Both are false for the other collision kinds.
    o->AddBoolAt(s_ids[K_use_mask], s->collisionKind == kCollisionPrecise);
    o->AddBoolAt(s_ids[K_rotated_bounds], s->collisionKind == kCollisionRotatedRect);
    // Generated masks take precedence: the count from the file is reported only when none were
    // generated.
    o->AddRealAt(s_ids[K_num_masks], s->generatedMasks ? s->generatedMaskCount : s->fileMaskCount);
    if (s->kind == kSpriteBitmap) {
        // Only entries that exist are read; a frame without one stays
        // undefined.
        AddList(o, K_frames, subimages, [&](int32_t i, RValue* e) {
            const TPE* t = s->framePages != nullptr && i < s->framePageCount ? s->framePages[i] : nullptr;
            // A missing entry answers true, which stores the undefined element, whereas a failed
            // allocation in FrameStruct answers false and stores nothing.
            return t == nullptr || ObjectElement(e, FrameStruct(*t));
        });
    } else if (skeletonKeys) {
        AddSkeletonKeys(o, s->skeleton);
    }
    // The sprite's own nine-slice object is handed over here, not a struct made from its fields.
    // Without one the key is still set, as undefined.
    if (s->nineSlice != nullptr) o->AddObjectAt(s_ids[K_nineslice], s->nineSlice, 0);
    else {
        RValue u = RValue_MakeUndefined();
        o->AddValueAt(s_ids[K_nineslice], &u);
    }
    if (s->sequence != nullptr) {
        AddMessages(o, s->sequence);
        AddFrameInfo(o, s->sequence);
    } else {
        // Sets the same two keys as the branch above, so scripts find them on every sprite.
        RValue u = RValue_MakeUndefined();
        o->AddValueAt(s_ids[K_frame_info], &u);
        o->AddValueAt(s_ids[K_messages], &u);
    }
}

} // namespace

// The builtin takes one argument, the sprite reference read at index 0.
void SpriteInfo_RegisterBuiltins() { Function_Add("sprite_get_info", F_SpriteGetInfo, 1); }
