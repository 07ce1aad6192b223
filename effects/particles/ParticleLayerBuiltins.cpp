// Particle-system element builtins: find an element by name, the system and
// asset behind it, and its transform, colour and opacity. They only store
// and read; the system's update and the layer drawing use the fields.
#include <strings.h>

#include "effects/particles/Particles.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "vm/Error.h"

namespace {

// Gives scripts access to particle-system elements on the layers of the target room. One setter
// template and one getter template are instantiated once per enumerator, while separate functions
// find an element's id, its system and that system's asset. Each builtin first writes its failure
// result, then checks the argument count, then looks up the element, so an early return leaves a
// defined answer. The enumerators index kFields, so both must keep the same order, and the install
// function at the end binds script names to the instantiations.
enum class Field { XScale, YScale, Angle, Blend, Alpha, X, Y };

struct FieldInfo {
    const char* setter;
    const char* getter;
    // What the getter answers when no element is found: 1 for the two scales, 0 for the rest.
    double missing;
};

// Rows follow the order of Field: Field::Angle is 2 and so takes the third row. The names here go
// into the argument-count check; the names scripts call come from kRows and must agree with these.
constexpr FieldInfo kFields[] = {
    {"layer_particle_xscale", "layer_particle_get_xscale", 1}, {"layer_particle_yscale", "layer_particle_get_yscale", 1},
    {"layer_particle_angle", "layer_particle_get_angle", 0},   {"layer_particle_blend", "layer_particle_get_blend", 0},
    {"layer_particle_alpha", "layer_particle_get_alpha", 0},   {"layer_particle_x", "layer_particle_get_x", 0},
    {"layer_particle_y", "layer_particle_get_y", 0},
};

// Element `id` (argument 0) of the target room when it is a particle-system
// element; the id is read even without a room so a wrong kind is reported.
CLayerParticleElement* Addressed(int32_t argc, RValue* args)
{
    CRoom* room = Layer_GetTargetRoom();
    const int32_t id = Arg_GetInt32(argc, args, 0);
    if (room == nullptr) return nullptr;
    // The kind asked for must match the cast, because callers use CLayerParticleElement fields
    // after nothing more than a null test.
    return static_cast<CLayerParticleElement*>(LayerArg_Element(room, id, eLayerElement_Particle));
}

// The result is -1 on every path, a successful store included, so a script can't tell from it
// whether an element was found.
template <Field F>
void F_Set(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, kFields[int(F)].setter, "wrong number of arguments")) return;
    CLayerParticleElement* e = Addressed(argc, args);
    if (e == nullptr) return;
    switch (F) {
    case Field::XScale: e->xscale = Arg_GetFloat(argc, args, 1); break;
    case Field::YScale: e->yscale = Arg_GetFloat(argc, args, 1); break;
    case Field::Angle: e->angle = Arg_GetFloat(argc, args, 1); break;
    // The signed value is kept bit for bit: -1 is stored as 0xFFFFFFFF, which the getter returns
    // as 4294967295.
    case Field::Blend: e->blend = uint32_t(Arg_GetInt32(argc, args, 1)); break;
    case Field::Alpha: e->alpha = Arg_GetFloat(argc, args, 1); break;
    case Field::X: e->x = Arg_GetFloat(argc, args, 1); break;
    case Field::Y: e->y = Arg_GetFloat(argc, args, 1); break;
    }
}

template <Field F>
void F_Get(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 1, kFields[int(F)].getter, "wrong number of arguments")) return;
    // The fallback changes once the count is right: a wrong count answers -1, a missing element
    // answers the field's own default, such as 1 for xscale.
    RValue_SetReal(&result, kFields[int(F)].missing);
    const CLayerParticleElement* e = Addressed(argc, args);
    if (e == nullptr) return;
    switch (F) {
    case Field::XScale: RValue_SetReal(&result, e->xscale); break;
    case Field::YScale: RValue_SetReal(&result, e->yscale); break;
    case Field::Angle: RValue_SetReal(&result, e->angle); break;
    case Field::Blend: RValue_SetReal(&result, double(e->blend)); break;
    case Field::Alpha: RValue_SetReal(&result, e->alpha); break;
    case Field::X: RValue_SetReal(&result, e->x); break;
    case Field::Y: RValue_SetReal(&result, e->y); break;
    }
}

void F_GetId(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetReal(&result, -1.0);
    if (!LayerArg_Count(argc, 2, "layer_particle_get_id", "wrong number of arguments")) return;
    CLayer* l = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    if (l == nullptr) return;
    const char* name = Arg_GetString(argc, args, 1);
    for (CLayerElementBase* e = l->elements.first; e != nullptr; e = e->next) {
        // Elements without a name are skipped before strcasecmp, which needs two real strings.
        // Case is ignored, so "Fire" finds "fire".
        if (e->name == nullptr || strcasecmp(e->name, name) != 0) continue;
        if (e->type == eLayerElement_Particle) RValue_SetReal(&result, e->id);
        // The first element with the name ends the search whatever its kind. If it isn't a
        // particle element the result stays -1, even if a later particle element shares the name.
        return;
    }
}

void F_GetInstance(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_PARTICLE_SYSTEM_INSTANCE, -1);
    if (!LayerArg_Count(argc, 1, "layer_particle_get_instance", "wrong number of arguments")) return;
    // The id is passed on as stored, without asking whether that system still exists.
    if (const CLayerParticleElement* e = Addressed(argc, args))
        RValue_SetRef(&result, REFTAG_PARTICLE_SYSTEM_INSTANCE, e->system_id);
}

void F_GetSystem(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)
{
    RValue_SetRef(&result, REFTAG_PARTICLE_SYSTEM_RESOURCE, -1);
    if (!LayerArg_Count(argc, 1, "layer_particle_get_system", "wrong number of arguments")) return;
    const CLayerParticleElement* e = Addressed(argc, args);
    // An element without a system keeps the -1 reference set above.
    if (e == nullptr || e->system_id == -1) return;
    // The asset is reached through the live system, so once the system is gone the asset can't be
    // told from the element.
    if (const CParticleSystem* s = ParticleSystem_Get(e->system_id))
        RValue_SetRef(&result, REFTAG_PARTICLE_SYSTEM_RESOURCE, s->asset_index);
}

} // namespace

void ParticleLayerBuiltins_Install(bool (*setRow)(const char*, BuiltinImpl))
{
    struct Row {
        const char* name;
        BuiltinImpl impl;
    };
    // Taking the address of F_Set or F_Get with a Field creates that instantiation, so a new field
    // needs an enumerator, a kFields row, a case in both switches and two rows here.
    static const Row kRows[] = {
        {"layer_particle_xscale", F_Set<Field::XScale>},
        {"layer_particle_yscale", F_Set<Field::YScale>},
        {"layer_particle_angle", F_Set<Field::Angle>},
        {"layer_particle_blend", F_Set<Field::Blend>},
        {"layer_particle_alpha", F_Set<Field::Alpha>},
        {"layer_particle_x", F_Set<Field::X>},
        {"layer_particle_y", F_Set<Field::Y>},
        {"layer_particle_get_id", F_GetId},
        {"layer_particle_get_instance", F_GetInstance},
        {"layer_particle_get_system", F_GetSystem},
        {"layer_particle_get_xscale", F_Get<Field::XScale>},
        {"layer_particle_get_yscale", F_Get<Field::YScale>},
        {"layer_particle_get_angle", F_Get<Field::Angle>},
        {"layer_particle_get_blend", F_Get<Field::Blend>},
        {"layer_particle_get_alpha", F_Get<Field::Alpha>},
        {"layer_particle_get_x", F_Get<Field::X>},
        {"layer_particle_get_y", F_Get<Field::Y>},
    };
    for (const Row& row : kRows) setRow(row.name, row.impl);
}
