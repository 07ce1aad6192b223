// sprite_get_info: a fresh plain struct describing a sprite as the engine
// holds it. Key slot ids are resolved once; every key is stored by id.
#include <cstring>

#include "graphics/sprites/NineSlice.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/textures/TexturePageEntries.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RValue.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"

void SpriteInfo_RegisterBuiltins();

namespace {

enum Key : int32_t {
    K_width, K_height, K_xoffset, K_yoffset, K_transparent, K_smooth, K_preload, K_type, K_bbox_left, K_bbox_top,
    K_bbox_right, K_bbox_bottom, K_name, K_num_subimages, K_frame_speed, K_frame_type, K_use_mask,
    K_rotated_bounds, K_num_masks, K_frames, K_nineslice, K_messages, K_frame_info,
    K_x, K_y, K_w, K_h, K_x_offset, K_y_offset, K_crop_width, K_crop_height, K_original_width, K_original_height,
    K_texture, K_Count
};
const char* const kNames[K_Count] = {
    "width", "height", "xoffset", "yoffset", "transparent", "smooth", "preload", "type", "bbox_left", "bbox_top",
    "bbox_right", "bbox_bottom", "name", "num_subimages", "frame_speed", "frame_type", "use_mask",
    "rotated_bounds", "num_masks", "frames", "nineslice", "messages", "frame_info",
    "x", "y", "w", "h", "x_offset", "y_offset", "crop_width", "crop_height", "original_width", "original_height",
    "texture",
};
int32_t s_ids[K_Count];
bool s_idsReady = false;

void EnsureIds()
{
    if (s_idsReady) return;
    for (int32_t i = 0; i < K_Count; ++i) s_ids[i] = Variable_GetOrAddSlot(kNames[i]);
    s_idsReady = true;
}

// `slots`: the members it will get, so that its map is made large enough.
CScriptObject* NewStruct(int32_t slots)
{
    CScriptObject* o = CScriptObject_Alloc(slots, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o != nullptr) Struct_InitPlain(o);
    return o;
}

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
    for (int32_t i = 0; i < 11; ++i) f->AddRealAt(s_ids[K_x + i], fields[i]);
    return f;
}

// Frames whose page entry exists: a sprite without a table, or with an empty
// first slot, has none.
int32_t SubimageCount(const CSprite& s)
{
    if (s.kind != kSpriteBitmap) return s.frameCount;
    if (s.framePages != nullptr && (s.framePageCount <= 0 || s.framePages[0] == nullptr)) return 0;
    return s.frameCount;
}

void F_SpriteGetInfo(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    EnsureIds();
    const int32_t index = Arg_GetRefChecked(argc, args, 0, REFTAG_SPRITE, Sprite_TableCount(), nullptr, false, false);
    CSprite* s = Sprite_Get(index);
    if (index < 0 || index >= Sprite_TableCount()) return;
    if (s == nullptr) {
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", "sprite_get_info", 1,
                 RefType_GetName(REFTAG_SPRITE), index, Sprite_TableCount());
        return;
    }
    CScriptObject* o = NewStruct(K_frames + 4);
    if (o == nullptr) return;
    RValue_Free(&result);
    SetObject(&result, o);
    const int32_t subimages = SubimageCount(*s);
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
    // No sequence service yet: the sprite's own speed is the answer.
    o->AddRealAt(s_ids[K_frame_speed], s->playbackSpeed);
    o->AddRealAt(s_ids[K_frame_type], s->playbackSpeedType);
    o->AddBoolAt(s_ids[K_use_mask], s->collisionKind == kCollisionPrecise);
    o->AddBoolAt(s_ids[K_rotated_bounds], s->collisionKind == kCollisionRotatedRect);
    o->AddRealAt(s_ids[K_num_masks], s->generatedMasks ? s->generatedMaskCount : s->fileMaskCount);
    if (s->kind == kSpriteBitmap) {
        RValue frames = RValue_MakeReal(0);
        for (int32_t i = subimages - 1; i >= 0; --i) {
            // Only entries that exist are read; a frame without one stays
            // undefined.
            const TPE* t = s->framePages != nullptr && i < s->framePageCount ? s->framePages[i] : nullptr;
            RValue element = RValue_MakeUndefined();
            if (t != nullptr) {
                CScriptObject* f = FrameStruct(*t);
                if (f == nullptr) continue;
                SetObject(&element, f);
            }
            Array_SetElement(&frames, &element, nullptr, i);
        }
        o->AddValueAt(s_ids[K_frames], &frames);
        RValue_Free(&frames);
    }
    if (s->nineSlice != nullptr) o->AddObjectAt(s_ids[K_nineslice], s->nineSlice, 0);
    else {
        RValue u = RValue_MakeUndefined();
        o->AddValueAt(s_ids[K_nineslice], &u);
    }
    RValue u = RValue_MakeUndefined();
    o->AddValueAt(s_ids[K_frame_info], &u);
    o->AddValueAt(s_ids[K_messages], &u);
}

} // namespace

void SpriteInfo_RegisterBuiltins() { Function_Add("sprite_get_info", F_SpriteGetInfo, 1); }
