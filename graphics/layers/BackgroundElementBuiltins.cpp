// Background element builtins: find, create and destroy a layer's
// backgrounds and read or change their records. They only store and read;
// drawing and animation read the same record.
#include <strings.h>

#include "game/Room.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/sprites/Sprite.h"
#include "gamedata/Registration.h"
#include "vm/Error.h"

namespace {

// The background record of element `id` in `room`, when that element is a
// background (whole type word) with a record.
CBackgroundRecord* RecordOf(CRoom* room, int32_t id)
{
    // The downcast relies on the lookup having been asked for eLayerElement_Background. Null
    // stands both for no such background and for a background without a record, so callers need
    // only one test.
    auto* e = static_cast<CLayerBackgroundElement*>(LayerArg_Element(room, id, eLayerElement_Background));
    return e != nullptr ? e->background : nullptr;
}

// The record a setter or getter addresses: the count is checked, the room
// chosen and the id read (even without a room, so that a wrong kind is
// reported).
CBackgroundRecord* Addressed(const char* name, int32_t want, int32_t argc, RValue* args)
{
    // A wrong count ends here, before the room or the id is looked at, and the caller gets the
    // same null as for a missing element.
    if (!LayerArg_Count(argc, want, name, "wrong number of arguments")) return nullptr;
    CRoom* room = Layer_GetTargetRoom();
    const int32_t id = Arg_GetInt32(argc, args, 0);
    return room != nullptr ? RecordOf(room, id) : nullptr;
}

// The order must match the rows of kFields, because F_Set and F_Get index that table with int(F):
// Visible is row 0 and Sprite is row 10. A field added in only one of the two would shift the
// names and defaults of those after it.
enum class Field { Visible, HTiled, VTiled, Stretch, XScale, YScale, Blend, Alpha, Index, Speed, Sprite };

// The two names only label the argument count error. Registration uses the literals in kRows, so
// renaming a builtin means changing both tables.
struct FieldInfo {
    const char* setter;
    const char* getter;
    double missing; // what a getter returns for a missing element
};

constexpr FieldInfo kFields[] = {
    {"layer_background_visible", "layer_background_get_visible", 1},
    {"layer_background_htiled", "layer_background_get_htiled", 0},
    {"layer_background_vtiled", "layer_background_get_vtiled", 0},
    {"layer_background_stretch", "layer_background_get_stretch", 0},
    {"layer_background_xscale", "layer_background_get_xscale", 1},
    {"layer_background_yscale", "layer_background_get_yscale", 1},
    {"layer_background_blend", "layer_background_get_blend", 0},
    {"layer_background_alpha", "layer_background_get_alpha", 0},
    {"layer_background_index", "layer_background_get_index", -1},
    {"layer_background_speed", "layer_background_get_speed", 0},
    {"layer_background_sprite", "layer_background_get_sprite", -1},
};

// One instance is made per field. F is a constant inside it, so each instance runs one branch of
// the switch and has the plain signature that kRows stores.
template <Field F>
void F_Set(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // A script can't tell success from failure by the result: it is -1 whether or not a record was
    // changed.
    RValue_SetReal(&result, -1.0);
    CBackgroundRecord* b = Addressed(kFields[int(F)].setter, 2, argc, args);
    if (b == nullptr) return; // the value is then not read
    switch (F) {
    case Field::Visible: b->visible = Arg_GetBool(argc, args, 1) ? 1 : 0; break;
    case Field::HTiled: b->htiled = Arg_GetBool(argc, args, 1) ? 1 : 0; break;
    case Field::VTiled: b->vtiled = Arg_GetBool(argc, args, 1) ? 1 : 0; break;
    case Field::Stretch: b->stretch = Arg_GetBool(argc, args, 1) ? 1 : 0; break;
    case Field::XScale: b->xscale = Arg_GetFloat(argc, args, 1); break;
    case Field::YScale: b->yscale = Arg_GetFloat(argc, args, 1); break;
    // The signed argument is kept as a 32-bit pattern: -1 is stored as 0xFFFFFFFF, the same value
    // that layer_background_create starts with.
    case Field::Blend: b->blendColour = static_cast<uint32_t>(Arg_GetInt32(argc, args, 1)); break;
    case Field::Alpha: b->blendAlpha = Arg_GetFloat(argc, args, 1); break;
    case Field::Index: {
        const float index = Arg_GetFloat(argc, args, 1);
        // The wrap uses the frame count of the sprite the record holds at this moment, so a script
        // that changes both should set the sprite first.
        b->image_index = Math_WrapPositive(index, static_cast<float>(Sprite_GetFrameCount(b->sprite_index)));
        break;
    }
    case Field::Speed: b->image_speed = Arg_GetFloat(argc, args, 1); break;
    // Only the sprite id is replaced. image_index and image_speed keep their values and are not
    // adjusted to the new sprite.
    case Field::Sprite: b->sprite_index = Arg_GetRef(argc, args, 1, REFTAG_SPRITE, false); break;
    }
}

// There are three outcomes: -1 for a wrong argument count, the field's `missing` value when no
// record is found, and otherwise the stored value. For xscale these are -1, then 1, then the
// record's own scale.
template <Field F>
void F_Get(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    // The sprite getter answers with a sprite reference in every case, so its "nothing" is a
    // reference to -1 and not the number -1.
    if (F == Field::Sprite) RValue_SetRef(&result, REFTAG_SPRITE, -1);
    else RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, kFields[int(F)].getter, "wrong number of arguments")) return;
    // From here on an early return means "element not found", so the default is swapped in before
    // the lookup.
    if (F != Field::Sprite) RValue_SetReal(&result, kFields[int(F)].missing);
    CRoom* room = Layer_GetTargetRoom();
    // The id is read even when there is no room, as in Addressed, so a wrong kind of argument is
    // still reported.
    const int32_t id = Arg_GetInt32(argc, args, 0);
    const CBackgroundRecord* b = room != nullptr ? RecordOf(room, id) : nullptr;
    if (b == nullptr) return;
    switch (F) {
    // Flags are normalised on reading too: any non-zero stored value comes back as 1.
    case Field::Visible: RValue_SetReal(&result, b->visible ? 1 : 0); break;
    case Field::HTiled: RValue_SetReal(&result, b->htiled ? 1 : 0); break;
    case Field::VTiled: RValue_SetReal(&result, b->vtiled ? 1 : 0); break;
    case Field::Stretch: RValue_SetReal(&result, b->stretch ? 1 : 0); break;
    case Field::XScale: RValue_SetReal(&result, b->xscale); break;
    case Field::YScale: RValue_SetReal(&result, b->yscale); break;
    case Field::Blend: RValue_SetReal(&result, b->blendColour); break;
    case Field::Alpha: RValue_SetReal(&result, b->blendAlpha); break;
    case Field::Index: RValue_SetReal(&result, b->image_index); break;
    case Field::Speed: RValue_SetReal(&result, b->image_speed); break;
    case Field::Sprite: RValue_SetRef(&result, REFTAG_SPRITE, b->sprite_index); break;
    }
}

// Two passes look for the layer's background: first by name from the front, then by type from the
// back. With no background on the layer the result stays -1.
void F_GetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_background_get_id", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    // A room-data background carries its layer's name; otherwise the
    // background nearest the end of the list.
    if (l->name != nullptr) {
        for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
            // The name comparison ignores case, and elements without a name are passed over.
            if (e->name == nullptr || strcasecmp(e->name, l->name) != 0) continue;
            if (e->type == eLayerElement_Background) {
                RValue_SetReal(&result, e->id);
                return;
            }
            // Only the first element carrying the layer's name counts. If that is some other kind
            // of element, later ones with the same name are not tried and the scan from the end
            // decides.
            break;
        }
    }
    // For a list of background 4, sprite 5, background 6 with no name match, this returns 6.
    for (CLayerElementBase* e = l->elements.last; e != nullptr; e = e->prev) {
        if (e->type == eLayerElement_Background) {
            RValue_SetReal(&result, e->id);
            return;
        }
    }
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, 0.0);
    if (!LayerArg_Count(argc, 2, "layer_background_exists", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    const int32_t id = Arg_GetInt32(argc, args, 1);
    // Only this layer's list is walked, so a background that lives on another layer gives 0.
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
        if (e->id != id) continue;
        if (e->type == eLayerElement_Background) RValue_SetReal(&result, 1.0);
        // The first element with the id settles the answer. An element of another kind leaves the
        // result at 0.
        return;
    }
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, "layer_background_create", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* l = LayerArg_Layer(room, argc, args, 0);
    // Unlike the setters and getters, which fall back to a default result in silence, creation
    // raises a script error when the layer can't be found.
    if (l == nullptr) {
        VM_Error("layer_background_create() - could not find specified layer in current room");
        return;
    }
    CLayerBackgroundElement* e = CLayerManager::NewBackgroundElement();
    auto* b = new CBackgroundRecord();
    // The new background starts visible, unscaled, fully opaque and with an unchanged blend
    // colour. The sprite id is stored as given, without a check that the sprite exists.
    b->visible = 1;
    b->sprite_index = Arg_GetInt32(argc, args, 1);
    b->xscale = b->yscale = 1.0f;
    b->blendColour = 0xFFFFFFFFu;
    b->blendAlpha = 1.0f;
    b->image_speed = 1.0f;
    // The record is attached before the element is handed over, so the manager never receives a
    // background without one. The last argument below tells it whether the target is the running
    // room.
    e->background = b;
    RValue_SetReal(&result, CLayerManager::AddNewElement(room, l, e, room == g_RunRoom));
}

// Destroys the element of that id whatever its kind.
void F_Destroy(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, "layer_background_destroy", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    const int32_t id = Arg_GetInt32(argc, args, 0);
    if (room != nullptr) CLayerManager::DestroyElement(room, id);
}

} // namespace

void BackgroundElementBuiltins_Register()
{
    struct Row {
        const char* name;
        BuiltinImpl impl;
    };
    // Row order is free here, because each row names its own function; only kFields depends on the
    // enum order.
    static const Row kRows[] = {
        {"layer_background_get_id", F_GetId},
        {"layer_background_exists", F_Exists},
        {"layer_background_create", F_Create},
        {"layer_background_destroy", F_Destroy},
        {"layer_background_visible", F_Set<Field::Visible>},
        {"layer_background_htiled", F_Set<Field::HTiled>},
        {"layer_background_vtiled", F_Set<Field::VTiled>},
        {"layer_background_xscale", F_Set<Field::XScale>},
        {"layer_background_yscale", F_Set<Field::YScale>},
        {"layer_background_stretch", F_Set<Field::Stretch>},
        {"layer_background_blend", F_Set<Field::Blend>},
        {"layer_background_alpha", F_Set<Field::Alpha>},
        {"layer_background_index", F_Set<Field::Index>},
        {"layer_background_speed", F_Set<Field::Speed>},
        // layer_background_change is the same builtin under a second name.
        {"layer_background_sprite", F_Set<Field::Sprite>},
        {"layer_background_get_visible", F_Get<Field::Visible>},
        {"layer_background_get_sprite", F_Get<Field::Sprite>},
        {"layer_background_get_htiled", F_Get<Field::HTiled>},
        {"layer_background_get_vtiled", F_Get<Field::VTiled>},
        {"layer_background_get_xscale", F_Get<Field::XScale>},
        {"layer_background_get_yscale", F_Get<Field::YScale>},
        {"layer_background_get_stretch", F_Get<Field::Stretch>},
        {"layer_background_get_blend", F_Get<Field::Blend>},
        {"layer_background_get_alpha", F_Get<Field::Alpha>},
        {"layer_background_get_index", F_Get<Field::Index>},
        {"layer_background_get_speed", F_Get<Field::Speed>},
    };
    for (const Row& row : kRows) Registration_SetLayerBuiltin(row.name, row.impl);
}
