// Sprite element builtins: find, create and destroy sprite elements and
// read or change their fields. They only store and read; drawing and
// animation read the same fields.
#include <strings.h>

#include <vector>

#include "game/Room.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/sprites/Sprite.h"
#include "graphics/sprites/SpriteServices.h"
#include "gamedata/Registration.h"
#include "vm/Error.h"

namespace {

// The frames track of the sprite's own sequence, through the sequence
// services; 0 for a sprite index that names no sprite or no sequence.
int32_t SequenceFramesTrack(int32_t spriteIndex, int32_t k, SpriteFrameKey* out)
{
    // The keyframe count is returned whether or not a key is asked for, so one function answers
    // both questions. The sequence service fills a local vector on each call, and nothing is
    // cached between calls.
    const CSprite* sprite = Sprite_Get(spriteIndex);
    if (sprite == nullptr || sprite->sequence == nullptr) return 0;
    std::vector<SequenceKeyframeInfo> keys;
    if (!Sequence_FrameKeyframes(sprite->sequence, &keys)) return 0;
    const int32_t n = static_cast<int32_t>(keys.size());
    // *out is written only for k in 0..n-1; otherwise it keeps what the caller had and the count
    // still comes back. F_Index relies on this when it passes k = -1 and a null out to learn the
    // count alone.
    if (out != nullptr && k >= 0 && k < n) out->key = keys[size_t(k)].position, out->length = keys[size_t(k)].length;
    return n;
}

} // namespace

// A pointer rather than a direct call, so the source of the frames track can be replaced at run
// time. F_Index goes through it and treats a null pointer like a sprite without keyframes.
SpriteFramesTrackFn g_SpriteFramesTrack = SequenceFramesTrack;

namespace {

// The order must match kFields, because F_Set and F_Get use int(F) as the row number. Alpha, for
// instance, is 6, and row 6 holds layer_sprite_alpha.
enum class Field { Change, Speed, XScale, YScale, Angle, Blend, Alpha, X, Y, Sprite, Index };

// The names serve the argument-count errors; the names that are registered stand in kRows. A null
// name means the field has no builtin in that direction: Change has no getter and Sprite no
// setter, as both stand for sprite_index.
struct FieldInfo {
    const char* setter;
    const char* getter;
    double missing; // what a getter returns for a missing element
};

// A new field needs a row here at its enum position, a case in the switches below and its rows in
// kRows. A missing element reads as scale 1, as sprite or index -1, and as 0 for the rest.
constexpr FieldInfo kFields[] = {
    {"layer_sprite_change", nullptr, 0},
    {"layer_sprite_speed", "layer_sprite_get_speed", 0},
    {"layer_sprite_xscale", "layer_sprite_get_xscale", 1},
    {"layer_sprite_yscale", "layer_sprite_get_yscale", 1},
    {"layer_sprite_angle", "layer_sprite_get_angle", 0},
    {"layer_sprite_blend", "layer_sprite_get_blend", 0},
    {"layer_sprite_alpha", "layer_sprite_get_alpha", 0},
    {"layer_sprite_x", "layer_sprite_get_x", 0},
    {"layer_sprite_y", "layer_sprite_get_y", 0},
    {nullptr, "layer_sprite_get_sprite", -1},
    {"layer_sprite_index", "layer_sprite_get_index", -1},
};

// Element `id` (argument 0) of the target room when it is a sprite element.
// The id is read even without a room, so that a wrong kind is reported.
CLayerSpriteElement* Addressed(int32_t argc, RValue* args)
{
    CRoom* room = Layer_GetTargetRoom();
    const int32_t id = Arg_GetInt32(argc, args, 0);
    if (room == nullptr) return nullptr;
    // The downcast rests on having asked for eLayerElement_Sprite. A null result stays null
    // through the cast, and the callers test for it.
    return static_cast<CLayerSpriteElement*>(LayerArg_Element(room, id, eLayerElement_Sprite));
}

// The field is a template argument so that each instance has the plain BuiltinImpl signature and
// can stand in kRows without extra data.
template <Field F>
void F_Set(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The result is -1 on every path, a successful store included, so the caller cannot learn from
    // it whether the element was found.
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, kFields[int(F)].setter, "wrong number of arguments")) return;
    CLayerSpriteElement* s = Addressed(argc, args);
    if (s == nullptr) return; // the value is then not read
    switch (F) {
    // Only the sprite index changes: image_index and headpos keep their values from the sprite
    // before.
    case Field::Change: s->sprite_index = Arg_GetInt32(argc, args, 1); break;
    case Field::Speed: s->image_speed = Arg_GetFloat(argc, args, 1); break;
    case Field::XScale: s->image_xscale = Arg_GetFloat(argc, args, 1); break;
    case Field::YScale: s->image_yscale = Arg_GetFloat(argc, args, 1); break;
    case Field::Angle: s->image_angle = Arg_GetFloat(argc, args, 1); break;
    // The cast keeps the 32 bits, so -1 becomes 4294967295.
    case Field::Blend: s->image_blend = static_cast<uint32_t>(Arg_GetInt32(argc, args, 1)); break;
    case Field::Alpha: s->image_alpha = Arg_GetFloat(argc, args, 1); break;
    case Field::X: s->x = Arg_GetFloat(argc, args, 1); break;
    case Field::Y: s->y = Arg_GetFloat(argc, args, 1); break;
    // Sprite and Index land here. A new index has to be wrapped and turned into a head position,
    // which F_Index does.
    default: break;
    }
}

template <Field F>
void F_Get(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, kFields[int(F)].getter, "wrong number of arguments")) return;
    // Two defaults follow each other: -1 stands for a wrong argument count, and from here on the
    // field's own value stands for a missing element. layer_sprite_get_xscale thus gives -1 for
    // the first and 1 for the second.
    RValue_SetReal(&result, kFields[int(F)].missing);
    const CLayerSpriteElement* s = Addressed(argc, args);
    if (s == nullptr) return;
    switch (F) {
    case Field::Sprite: RValue_SetReal(&result, s->sprite_index); break;
    case Field::Index: RValue_SetReal(&result, s->image_index); break;
    case Field::Speed: RValue_SetReal(&result, s->image_speed); break;
    case Field::XScale: RValue_SetReal(&result, s->image_xscale); break;
    case Field::YScale: RValue_SetReal(&result, s->image_yscale); break;
    case Field::Angle: RValue_SetReal(&result, s->image_angle); break;
    case Field::Blend: RValue_SetReal(&result, s->image_blend); break;
    case Field::Alpha: RValue_SetReal(&result, s->image_alpha); break;
    case Field::X: RValue_SetReal(&result, s->x); break;
    case Field::Y: RValue_SetReal(&result, s->y); break;
    default: break;
    }
}

// Sets the frame index and keeps the sequence head in step with it. The index is wrapped to the
// number of keyframes, its whole part picks a keyframe, and its fraction says how far into that
// keyframe the head stands.
void F_Index(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0); // whether or not it succeeds
    if (!LayerArg_Count(argc, 2, "layer_sprite_index", "wrong number of arguments")) return;
    CLayerSpriteElement* s = Addressed(argc, args);
    if (s == nullptr) return;
    const float v = Arg_GetFloat(argc, args, 1);
    SpriteFrameKey key;
    // This first call only asks for the count. With 0 there is nothing to wrap against, and the
    // value is stored as given at the end.
    const int32_t n = g_SpriteFramesTrack != nullptr ? g_SpriteFramesTrack(s->sprite_index, -1, nullptr) : 0;
    if (n >= 1) {
        // The range test comes before the conversion because turning NaN or an out-of-range float
        // into an integer is undefined. Comparisons with NaN are false, so k becomes -1, as it
        // does for w equal to n.
        const float w = Math_WrapPositive(v, static_cast<float>(n));
        // A value that is not finite names no keyframe: it is stored as given.
        const int32_t k = w >= 0.0f && w < static_cast<float>(n) ? static_cast<int32_t>(w) : -1;
        // The key is used only if the second call reports the same count as the first. The pointer
        // needs no new null test, since n >= 1 can only have come from calling it.
        if (k >= 0 && g_SpriteFramesTrack(s->sprite_index, k, &key) == n) {
            // With w = 1.5, k is 1; if keyframe 1 starts at 2 and has length 3, the head goes to 2
            // + 0.5 * 3 = 3.5.
            s->headpos = key.key + (w - static_cast<float>(k)) * key.length;
            s->image_index = w;
            return;
        }
    }
    // Reached without keyframes or without a usable one; the value is not wrapped and headpos
    // stays as it was.
    s->image_index = v;
}

void F_GetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, "layer_sprite_get_id", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    const char* name = Arg_GetString(argc, args, 1);
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
        // Unnamed elements are skipped first because strcasecmp needs two real strings. The
        // comparison ignores case.
        if (e->name == nullptr || strcasecmp(e->name, name) != 0) continue;
        if (e->type == eLayerElement_Sprite) RValue_SetReal(&result, e->id);
        // The first element with the name settles the search, whatever its kind: if a tile named
        // "a" comes before a sprite named "A", the result is -1.
        return;
    }
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    if (!LayerArg_Count(argc, 2, "layer_sprite_exists", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    const int32_t id = Arg_GetInt32(argc, args, 1);
    // Only the given layer is searched, so a sprite element that lies on another layer gives 0.
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
        if (e->id != id) continue;
        if (e->type == eLayerElement_Sprite) RValue_SetReal(&result, 1.0);
        return;
    }
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 4, "layer_sprite_create", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* l = LayerArg_Layer(room, argc, args, 0);
    if (l == nullptr) {
        VM_Error("layer_sprite_create() - could not find specified layer in current room\n");
        return;
    }
    // The element is made only after the layer is found, so the failing path above has nothing to
    // release.
    CLayerSpriteElement* s = CLayerManager::NewSpriteElement();
    s->sprite_index = Arg_GetInt32(argc, args, 3);
    s->x = Arg_GetFloat(argc, args, 1);
    s->y = Arg_GetFloat(argc, args, 2);
    // The fields are filled before the element is handed over. The last argument tells the manager
    // whether the target room is the running one.
    RValue_SetReal(&result, CLayerManager::AddNewElement(room, l, s, room == g_RunRoom));
}

void F_Destroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_sprite_destroy", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    // The bare id goes to the manager without passing through Addressed, and the result is -1
    // whatever happens.
    const int32_t id = Arg_GetInt32(argc, args, 0);
    if (room != nullptr) CLayerManager::DestroyElement(room, id);
}

} // namespace

void SpriteElementBuiltins_Register()
{
    struct Row {
        const char* name;
        BuiltinImpl impl;
    };
    // The property rows must pair each name with the instance whose kFields entry has the same
    // name, or errors would name another builtin.
    static const Row kRows[] = {
        {"layer_sprite_get_id", F_GetId},
        {"layer_sprite_exists", F_Exists},
        {"layer_sprite_create", F_Create},
        {"layer_sprite_destroy", F_Destroy},
        {"layer_sprite_change", F_Set<Field::Change>},
        {"layer_sprite_index", F_Index},
        {"layer_sprite_speed", F_Set<Field::Speed>},
        {"layer_sprite_xscale", F_Set<Field::XScale>},
        {"layer_sprite_yscale", F_Set<Field::YScale>},
        {"layer_sprite_angle", F_Set<Field::Angle>},
        {"layer_sprite_blend", F_Set<Field::Blend>},
        {"layer_sprite_alpha", F_Set<Field::Alpha>},
        {"layer_sprite_x", F_Set<Field::X>},
        {"layer_sprite_y", F_Set<Field::Y>},
        {"layer_sprite_get_sprite", F_Get<Field::Sprite>},
        {"layer_sprite_get_index", F_Get<Field::Index>},
        {"layer_sprite_get_speed", F_Get<Field::Speed>},
        {"layer_sprite_get_xscale", F_Get<Field::XScale>},
        {"layer_sprite_get_yscale", F_Get<Field::YScale>},
        {"layer_sprite_get_angle", F_Get<Field::Angle>},
        {"layer_sprite_get_blend", F_Get<Field::Blend>},
        {"layer_sprite_get_alpha", F_Get<Field::Alpha>},
        {"layer_sprite_get_x", F_Get<Field::X>},
        {"layer_sprite_get_y", F_Get<Field::Y>},
    };
    for (const Row& row : kRows) Registration_SetLayerBuiltin(row.name, row.impl);
}
