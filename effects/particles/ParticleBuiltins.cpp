// The particle builtins: types, systems, particles, emitters and effects,
// registered in their fixed order by InitParticleFunctions. Each sets its
// result first, checks its handles against the live tables and acts only on
// what still exists when it writes.
#include <strings.h>

#include <cmath>
#include <cstring>

#include "effects/particles/ParticleBuiltins.h"
#include "effects/particles/Particles.h"
#include "game/Room.h"
#include "graphics/device/Transforms.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "graphics/sprites/Sprite.h"
#include "host/gpu/GpuDevice.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"

// Exposes the particle engine to scripts: PB gives the builtins one signature, kRows binds names
// to functions and InitParticleFunctions registers them. A typical call turns its handle into an
// id through an argument helper, which reports an id that finds nothing, then reads the plain
// arguments and finally looks the object up again before it writes a field or calls the engine.
// That second lookup is needed because the helpers return the id even after a report. The exists
// functions use silent lookups instead. Effect builtins choose or create a system and leave the
// rest to Effect_Create.
#define PB(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

namespace {

const char* Name() { return g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function"; }

void SetRef(RValue& r, uint32_t tag, int32_t index) { RValue_SetRef(&r, tag, index); }

// ---- argument checks ----

int32_t TypeArg(int32_t argc, RValue* args, int32_t index)
{
    // Reports an id with no live type but still returns it, so the caller has to look it up again
    // before use. The message counts arguments from 1, hence index + 1.
    const int32_t id = Arg_GetRef(argc, args, index, REFTAG_PARTICLE_TYPE, false);
    if (ParticleType_Get(id) == nullptr)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", Name(), index + 1,
                 "particle_type", id, ParticleType_TableSize());
    return id;
}

// The system is argument 0 in all builtins that come here, hence the fixed 1 in the message. Like
// TypeArg it returns the id even after a report.
int32_t SystemArg(int32_t argc, RValue* args)
{
    const int32_t id = Arg_GetRef(argc, args, 0, REFTAG_PARTICLE_SYSTEM_INSTANCE, false);
    if (ParticleSystem_Get(id) == nullptr)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d", Name(), 1, "particle_system_instance", id);
    return id;
}

// An emitter index has meaning only together with its system. If the system is gone count is 0, so
// the range test alone catches the index and s is not read through.
int32_t EmitterArg(int32_t argc, RValue* args, int32_t system)
{
    const int32_t index = Arg_GetRef(argc, args, 1, REFTAG_PARTICLE_EMITTER, false);
    const CParticleSystem* s = ParticleSystem_Get(system);
    const int32_t count = s != nullptr ? s->EmitterCount() : 0;
    if (index < 0 || index >= count || s->emitters[size_t(index)] == nullptr)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", Name(), 2, "particle_emitter",
                 index, count);
    return index;
}

// A reference of `tag` gives its index; undefined, structs and references
// of other tags give -1; anything else is read as an integer. No report.
int32_t QuietRef(int32_t argc, RValue* args, int32_t index, uint32_t tag)
{
    if (index >= argc) return -1;
    const RValue* v = &args[index];
    switch (v->kind & KIND_MASK) {
    case VALUE_UNDEFINED: case VALUE_OBJECT: return -1;
    // A reference keeps its tag in the upper 32 bits and v32 supplies its index, so an emitter
    // reference given where a type is expected yields -1 instead of an index that might match by
    // chance.
    case VALUE_REF: return uint32_t(uint64_t(v->v64) >> 32) == tag ? v->v32 : -1;
    default: return Arg_GetInt32(argc, args, index);
    }
}

uint32_t Colour(int32_t argc, RValue* args, int32_t index) { return uint32_t(Arg_GetInt32(argc, args, index)); }

} // namespace

// Shared by creating and bursting from an asset. The index comes back even after a report, which
// is why callers go through ParticleSystemAsset_Find once more.
int32_t ParticleSystemAsset_FromArg(int32_t argc, RValue* args, int32_t index)
{
    const int32_t a = Arg_GetRef(argc, args, index, REFTAG_PARTICLE_SYSTEM_RESOURCE, false);
    if (ParticleSystemAsset_Find(a) == nullptr)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d", Name(), index + 1,
                 "particle_system_resource", a);
    return a;
}

// Accepts a layer name, or a layer reference or number. Names are compared without regard to case
// and the first match in the room's list wins. Null is returned after a report, so callers must
// test for it; a name given without a room is reported as well.
CLayer* Layer_FromArg(int32_t argc, RValue* args, int32_t index)
{
    CRoom* room = Layer_GetTargetRoom();
    if (index < argc && (args[index].kind & KIND_MASK) == VALUE_STRING) {
        const char* name = Arg_GetString(argc, args, index);
        if (room != nullptr)
            for (CLayer* l = room->layerState.layers.first; l != nullptr; l = l->next)
                if (l->name != nullptr && strcasecmp(l->name, name) == 0) return l;
        VM_Error("%s invalid argument %d layer name (%s) does not exist", Name(), index + 1, name);
        return nullptr;
    }
    const int32_t id = Arg_GetRef(argc, args, index, REFTAG_LAYER, false);
    CLayer* l = CLayerManager::GetLayerFromID(room, id);
    if (l == nullptr) VM_Error("%s invalid argument %d layer ID (%d) does not exist", Name(), index + 1, id);
    return l;
}

namespace {

// ---------------------------------------------------------------- types

PB(F_TypeCreate)
{
    (void)argc, (void)args;
    SetRef(result, REFTAG_PARTICLE_TYPE, ParticleType_Create());
}

PB(F_TypeDestroy)
{
    RValue_SetUndefined(&result);
    const int32_t id = TypeArg(argc, args, 0);
    if (id < 0) return;
    ParticleType_Delete(id);
}

PB(F_TypeExists)
{
    // Goes through QuietRef, since asking about a dead or mistyped handle is a normal question
    // with the answer 0 and not an error.
    RValue_SetReal(&result, ParticleType_Get(QuietRef(argc, args, 0, REFTAG_PARTICLE_TYPE)) != nullptr ? 1 : 0);
}

PB(F_TypeClear)
{
    RValue_SetUndefined(&result);
    ParticleType_Reset(TypeArg(argc, args, 0));
}

// The type setters: check, read the rest, write when the type still exists.
#define TYPE_SETTER(fn, ...)                                                                                          \
    PB(fn)                                                                                                             \
    {                                                                                                                  \
        RValue_SetUndefined(&result);                                                                                  \
        const int32_t id = TypeArg(argc, args, 0);                                                                     \
        __VA_ARGS__                                                                                                           \
    }

// The body is passed as variadic arguments because its commas outside parentheses would otherwise
// split it into too many macro arguments. The setters read their values first, and those that
// write fields themselves look the type up last. Choosing a shape sets sprite to -1 and so drops a
// sprite set earlier, while choosing a sprite leaves shape as it is.
TYPE_SETTER(F_TypeShape, {
    const int32_t v = Arg_GetInt32(argc, args, 1);
    if (CParticleType* t = ParticleType_Get(id)) t->shape = v, t->sprite = -1;
})
TYPE_SETTER(F_TypeSprite, {
    const int32_t sprite = Arg_GetRef(argc, args, 1, REFTAG_SPRITE, false);
    if (Sprite_Get(sprite) == nullptr)
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", Name(), 2, "sprite", sprite,
                 Sprite_TableCount());
    const bool animate = Arg_GetBool(argc, args, 2), stretch = Arg_GetBool(argc, args, 3),
               random = Arg_GetBool(argc, args, 4);
    if (CParticleType* t = ParticleType_Get(id)) {
        t->sprite = sprite;
        t->animate = animate;
        t->stretch = stretch;
        t->random = random;
    }
})
TYPE_SETTER(F_TypeSubimage, {
    const int32_t v = Arg_GetInt32(argc, args, 1);
    if (CParticleType* t = ParticleType_Get(id)) t->frame = v;
})
TYPE_SETTER(F_TypeSize, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2), c = Arg_GetFloat(argc, args, 3),
                d = Arg_GetFloat(argc, args, 4);
    ParticleType_SetSize(id, a, b, c, d);
})
TYPE_SETTER(F_TypeSizeX, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2), c = Arg_GetFloat(argc, args, 3),
                d = Arg_GetFloat(argc, args, 4);
    if (CParticleType* t = ParticleType_Get(id))
        t->size_xmin = a, t->size_xmax = b, t->size_xincr = c, t->size_xwiggle = d;
})
TYPE_SETTER(F_TypeSizeY, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2), c = Arg_GetFloat(argc, args, 3),
                d = Arg_GetFloat(argc, args, 4);
    if (CParticleType* t = ParticleType_Get(id))
        t->size_ymin = a, t->size_ymax = b, t->size_yincr = c, t->size_ywiggle = d;
})
TYPE_SETTER(F_TypeScale, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2);
    if (CParticleType* t = ParticleType_Get(id)) t->xscale = a, t->yscale = b;
})
TYPE_SETTER(F_TypeLife, {
    const int32_t a = Arg_GetInt32(argc, args, 1), b = Arg_GetInt32(argc, args, 2);
    if (CParticleType* t = ParticleType_Get(id)) t->life_min = a, t->life_max = b;
})
TYPE_SETTER(F_TypeStep, {
    const int32_t n = Arg_GetInt32(argc, args, 1);
    const int32_t type = Arg_GetRef(argc, args, 2, REFTAG_PARTICLE_TYPE, false);
    if (CParticleType* t = ParticleType_Get(id)) t->step_number = n, t->step_type = type;
})
TYPE_SETTER(F_TypeDeath, {
    const int32_t n = Arg_GetInt32(argc, args, 1);
    const int32_t type = Arg_GetRef(argc, args, 2, REFTAG_PARTICLE_TYPE, false);
    if (CParticleType* t = ParticleType_Get(id)) t->death_number = n, t->death_type = type;
})
TYPE_SETTER(F_TypeSpeed, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2), c = Arg_GetFloat(argc, args, 3),
                d = Arg_GetFloat(argc, args, 4);
    if (CParticleType* t = ParticleType_Get(id))
        t->speed_min = a, t->speed_max = b, t->speed_incr = c, t->speed_wiggle = d;
})
TYPE_SETTER(F_TypeDirection, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2), c = Arg_GetFloat(argc, args, 3),
                d = Arg_GetFloat(argc, args, 4);
    if (CParticleType* t = ParticleType_Get(id)) t->dir_min = a, t->dir_max = b, t->dir_incr = c, t->dir_wiggle = d;
})
TYPE_SETTER(F_TypeOrientation, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2), c = Arg_GetFloat(argc, args, 3),
                d = Arg_GetFloat(argc, args, 4);
    const bool rel = Arg_GetBool(argc, args, 5);
    ParticleType_SetOrientation(id, a, b, c, d, rel);
})
TYPE_SETTER(F_TypeGravity, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2);
    if (CParticleType* t = ParticleType_Get(id)) t->grav_amount = a, t->grav_dir = b;
})

// Colour setters: mode and as many parameters as they take.
template <int Mode, int Count>
PB(F_TypeColour)
{
    RValue_SetUndefined(&result);
    const int32_t id = TypeArg(argc, args, 0);
    uint32_t c[6];
    for (int i = 0; i < Count; ++i) c[i] = Colour(argc, args, 1 + i);
    if (CParticleType* t = ParticleType_Get(id)) {
        // Only the first Count entries change; the rest keep what they held. F_TypeColour<1, 2>
        // reads arguments 1 and 2 into colour[0] and colour[1] and sets mode 1.
        t->colour_mode = Mode;
        for (int i = 0; i < Count; ++i) t->colour[i] = c[i];
    }
}

// A type has three alpha values, so the shorter forms fill them all: one value is repeated three
// times, and two get their mean in the middle, as 1 and 0.5 give 1, 0.75, 0.5.
TYPE_SETTER(F_TypeAlpha1, {
    const float a = Arg_GetFloat(argc, args, 1);
    if (CParticleType* t = ParticleType_Get(id)) t->alpha1 = t->alpha2 = t->alpha3 = a;
})
TYPE_SETTER(F_TypeAlpha2, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2);
    if (CParticleType* t = ParticleType_Get(id)) t->alpha1 = a, t->alpha2 = (a + b) * 0.5f, t->alpha3 = b;
})
TYPE_SETTER(F_TypeAlpha3, {
    const float a = Arg_GetFloat(argc, args, 1), b = Arg_GetFloat(argc, args, 2), c = Arg_GetFloat(argc, args, 3);
    if (CParticleType* t = ParticleType_Get(id)) t->alpha1 = a, t->alpha2 = b, t->alpha3 = c;
})
TYPE_SETTER(F_TypeBlend, {
    const bool a = Arg_GetBool(argc, args, 1);
    if (CParticleType* t = ParticleType_Get(id)) t->additive = a;
})

// ---------------------------------------------------------------- systems

PB(F_SystemCreate)
{
    // Sets the failure value first, so an early way out, including an error raised on the way,
    // leaves a reference of the right kind with index -1.
    SetRef(result, REFTAG_PARTICLE_SYSTEM_INSTANCE, -1);
    int32_t id = -1;
    // Without arguments the result is a bare system on an element at depth 0. It needs a running
    // room, and an element that finds no place is freed here because no system takes it over.
    if (argc < 1) {
        CLayerParticleElement* e = CLayerManager::NewParticleElement();
        if (e != nullptr) {
            if (g_RunRoom == nullptr || CLayerManager::AddElementAtDepth(0, e) == -1) CLayerManager::FreeElement(e);
            else id = ParticleSystem_Create(-1, true, e, -1);
        }
    } else {
        const int32_t a = ParticleSystemAsset_FromArg(argc, args, 0);
        CParticleSystemAsset* asset = ParticleSystemAsset_Find(a);
        if (asset == nullptr) {
            VM_Error("%s particle system resource %d does not exist", Name(), a);
            return;
        }
        id = ParticleSystem_CreateFromAsset(asset, -1, true, nullptr, -1);
    }
    SetRef(result, REFTAG_PARTICLE_SYSTEM_INSTANCE, id);
}

PB(F_SystemCreateLayer)
{
    SetRef(result, REFTAG_PARTICLE_SYSTEM_INSTANCE, -1);
    CLayer* layer = Layer_FromArg(argc, args, 0);
    if (layer == nullptr) return;
    const int32_t layerId = layer->id;
    // Left out, this is false, whereas part_system_create passes true in both of its forms.
    const bool persistent = argc >= 2 ? Arg_GetBool(argc, args, 1) : false;
    int32_t id = -1;
    if (argc >= 3) {
        const int32_t a = ParticleSystemAsset_FromArg(argc, args, 2);
        CParticleSystemAsset* asset = ParticleSystemAsset_Find(a);
        if (asset == nullptr) {
            VM_Error("%s particle system resource %d does not exist", Name(), a);
            return;
        }
        id = ParticleSystem_CreateFromAsset(asset, layerId, persistent, nullptr, -1);
    } else if (CLayerParticleElement* e = ParticleSystem_NewLayerElement(layerId)) {
        // Reached when there is no asset argument: a plain system on an element made for that
        // layer. Failing to get the element leaves id at -1.
        id = ParticleSystem_Create(layerId, persistent, e, -1);
    }
    SetRef(result, REFTAG_PARTICLE_SYSTEM_INSTANCE, id);
}

PB(F_SystemGetLayer)
{
    // The -1 stands for the various ways to find no layer: no such system, no running room, or an
    // element that is not in it. A layer that is found is returned as a plain number, not as a
    // reference.
    RValue_SetReal(&result, -1);
    const CParticleSystem* s = ParticleSystem_Get(SystemArg(argc, args));
    if (s == nullptr || g_RunRoom == nullptr) return;
    CLayer* layer = nullptr;
    if (CLayerManager::GetElementFromID(g_RunRoom, s->element_id, &layer) != nullptr && layer != nullptr)
        RValue_SetReal(&result, layer->id);
}

PB(F_SystemLayer)
{
    RValue_SetUndefined(&result);
    const int32_t id = SystemArg(argc, args);
    CLayer* layer = Layer_FromArg(argc, args, 1);
    if (layer == nullptr || ParticleSystem_Get(id) == nullptr) return;
    ParticleSystem_SetLayer(id, layer->id);
}

// Counterpart of TYPE_SETTER for systems. The id can be that of no live system, because SystemArg
// returns it after a report too, so the bodies that touch fields test the lookup themselves.
#define SYSTEM_SETTER(fn, ...)                                                                                        \
    PB(fn)                                                                                                             \
    {                                                                                                                  \
        RValue_SetUndefined(&result);                                                                                  \
        const int32_t id = SystemArg(argc, args);                                                                      \
        __VA_ARGS__                                                                                                           \
    }

SYSTEM_SETTER(F_SystemGlobalSpace, {
    const bool v = Arg_GetBool(argc, args, 1);
    if (CParticleSystem* s = ParticleSystem_Get(id)) s->global_space = v;
})

PB(F_SystemDestroy)
{
    RValue_SetUndefined(&result);
    // Uses the silent helper: destroying undefined, or a handle of another kind, passes -1 and
    // raises no argument error here.
    ParticleSystem_Destroy(QuietRef(argc, args, 0, REFTAG_PARTICLE_SYSTEM_INSTANCE));
}

PB(F_SystemExists)
{
    RValue_SetReal(&result,
                   ParticleSystem_Get(QuietRef(argc, args, 0, REFTAG_PARTICLE_SYSTEM_INSTANCE)) != nullptr ? 1 : 0);
}

// Plain settings are written straight into the system; clearing, depth and updating go through
// engine functions that take the id. A true draw order sets oldtonew, while draw_order in an asset
// counts the other way round, with 0 meaning oldtonew.
SYSTEM_SETTER(F_SystemClear, { ParticleSystem_Clear(id, true); })
SYSTEM_SETTER(F_SystemDrawOrder, {
    const bool v = Arg_GetBool(argc, args, 1);
    if (CParticleSystem* s = ParticleSystem_Get(id)) s->oldtonew = v;
})
SYSTEM_SETTER(F_SystemDepth, {
    const float v = Arg_GetFloat(argc, args, 1);
    ParticleSystem_SetDepth(id, v);
})
SYSTEM_SETTER(F_SystemColour, {
    const uint32_t c = Colour(argc, args, 1);
    const float a = Arg_GetFloat(argc, args, 2);
    if (CParticleSystem* s = ParticleSystem_Get(id)) s->colour = c, s->alpha = a;
})
SYSTEM_SETTER(F_SystemPosition, {
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    if (CParticleSystem* s = ParticleSystem_Get(id)) s->xdraw = x, s->ydraw = y;
})
SYSTEM_SETTER(F_SystemAngle, {
    const float v = Arg_GetFloat(argc, args, 1);
    if (CParticleSystem* s = ParticleSystem_Get(id)) s->angle = v;
})
SYSTEM_SETTER(F_SystemAutoUpdate, {
    const bool v = Arg_GetBool(argc, args, 1);
    if (CParticleSystem* s = ParticleSystem_Get(id)) s->auto_update = v;
})
SYSTEM_SETTER(F_SystemAutoDraw, {
    const bool v = Arg_GetBool(argc, args, 1);
    if (CParticleSystem* s = ParticleSystem_Get(id)) s->auto_draw = v;
})
SYSTEM_SETTER(F_SystemUpdate, { ParticleSystem_Update(id); })

// Row-vector product a . b.
void Multiply(const float* a, const float* b, float* out)
{
    // An entry of out is row r of a times column c of b, so a vector meets a first and b second.
    // out must be separate storage from a and b, since entries are written while both are still
    // being read.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            float v = 0;
            for (int k = 0; k < 4; ++k) v += a[r * 4 + k] * b[k * 4 + c];
            out[r * 4 + c] = v;
        }
}

// The system's own matrix is applied first and the current world matrix after it. The world matrix
// is copied beforehand, because setting the product replaces it, and put back afterwards so that
// later drawing is not moved by this system. Without a device both settings are skipped but the
// draw call is still made, with full white and alpha 1.
SYSTEM_SETTER(F_SystemDrawit, {
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    float product[16], saved[16];
    std::memcpy(saved, g_Matrices[kMatrixWorld], sizeof saved);
    Multiply(s->matrix, saved, product);
    const bool device = host::Gpu_Device() != nullptr;
    if (device) GR_D3D_SetMatrix(kMatrixWorld, product);
    ParticleSystem_Draw(id, 0xFFFFFF, 1);
    if (device) GR_D3D_SetMatrix(kMatrixWorld, saved);
})

PB(F_ParticlesCreate)
{
    RValue_SetUndefined(&result);
    const int32_t id = SystemArg(argc, args);
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const int32_t type = TypeArg(argc, args, 3);
    const int32_t n = Arg_GetInt32(argc, args, 4);
    // A count of 0 or less with valid handles ends here. With a dead system or type the call goes
    // on, so the engine function still gets to see the bad id.
    if (n <= 0 && ParticleSystem_Get(id) != nullptr && ParticleType_Get(type) != nullptr) return;
    // The 0 is only a filler for the colour parameter, and the closing false sets this apart from
    // part_particles_create_colour, which passes its own colour and true.
    ParticleSystem_CreateParticlesColour(id, x, y, type, 0, n, false);
}

PB(F_ParticlesCreateColour)
{
    RValue_SetUndefined(&result);
    const int32_t id = SystemArg(argc, args);
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const int32_t type = TypeArg(argc, args, 3);
    const uint32_t c = Colour(argc, args, 4);
    const int32_t n = Arg_GetInt32(argc, args, 5);
    ParticleSystem_CreateParticlesColour(id, x, y, type, c, n, true);
}

PB(F_ParticlesBurst)
{
    RValue_SetUndefined(&result);
    const int32_t id = SystemArg(argc, args);
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const int32_t a = ParticleSystemAsset_FromArg(argc, args, 3);
    ParticleSystem_BurstAsset(id, x, y, a);
}

SYSTEM_SETTER(F_ParticlesClear, { ParticleSystem_ClearParticles(id); })

PB(F_ParticlesCount)
{
    RValue_SetReal(&result, 0);
    const CParticleSystem* s = ParticleSystem_Get(SystemArg(argc, args));
    if (s == nullptr) return;
    // Added up in 64 bits, so the sum over many emitters does not overflow a 32-bit count; null
    // slots in the table are stepped over. Without a system the answer stays 0.
    int64_t n = 0;
    for (const CParticleEmitter* e : s->emitters)
        if (e != nullptr) n += e->count;
    RValue_SetReal(&result, double(n));
}

// ---------------------------------------------------------------- emitters

PB(F_EmitterCreate)
{
    SetRef(result, REFTAG_PARTICLE_EMITTER, -1);
    const int32_t id = SystemArg(argc, args);
    SetRef(result, REFTAG_PARTICLE_EMITTER, ParticleEmitter_Create(id));
}

PB(F_EmitterDestroy)
{
    RValue_SetUndefined(&result);
    // Neither handle is checked against the live tables here; ParticleEmitter_Destroy gets both as
    // read.
    const int32_t id = Arg_GetRef(argc, args, 0, REFTAG_PARTICLE_SYSTEM_INSTANCE, false);
    const int32_t e = Arg_GetRef(argc, args, 1, REFTAG_PARTICLE_EMITTER, false);
    ParticleEmitter_Destroy(id, e);
}

// The start index is read once and the loop runs down, so a table that shrank at its end during
// the loop would not make it skip an emitter.
SYSTEM_SETTER(F_EmitterDestroyAll, {
    CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) return;
    for (int32_t i = s->EmitterCount() - 1; i >= 0; --i) ParticleEmitter_Destroy(id, i);
})

PB(F_EmitterExists)
{
    const int32_t id = QuietRef(argc, args, 0, REFTAG_PARTICLE_SYSTEM_INSTANCE);
    const int32_t e = QuietRef(argc, args, 1, REFTAG_PARTICLE_EMITTER);
    RValue_SetReal(&result, ParticleEmitter_Get(id, e) != nullptr ? 1 : 0);
}

// Stops when the system is gone, unlike SYSTEM_SETTER, because checking the emitter index would
// only add a second report about the same bad system. After that the emitter is found by system id
// and index together.
#define EMITTER_SETTER(fn, ...)                                                                                       \
    PB(fn)                                                                                                             \
    {                                                                                                                  \
        RValue_SetUndefined(&result);                                                                                  \
        const int32_t id = SystemArg(argc, args);                                                                      \
        if (ParticleSystem_Get(id) == nullptr) return;                                                                 \
        const int32_t index = EmitterArg(argc, args, id);                                                              \
        __VA_ARGS__                                                                                                           \
    }

EMITTER_SETTER(F_EmitterEnable, {
    const bool v = Arg_GetBool(argc, args, 2);
    if (CParticleEmitter* e = ParticleEmitter_Get(id, index)) e->enabled = v;
})
EMITTER_SETTER(F_EmitterClear, { ParticleEmitter_Reset(id, index); })
EMITTER_SETTER(F_EmitterRegion, {
    const float x1 = Arg_GetFloat(argc, args, 2), x2 = Arg_GetFloat(argc, args, 3), y1 = Arg_GetFloat(argc, args, 4),
                y2 = Arg_GetFloat(argc, args, 5);
    const int32_t shape = Arg_GetInt32(argc, args, 6), dist = Arg_GetInt32(argc, args, 7);
    if (CParticleEmitter* e = ParticleEmitter_Get(id, index)) {
        // Scripts pass both x edges before both y edges. The edges are stored as given, without
        // sorting, so xmin may be larger than xmax.
        e->xmin = x1, e->xmax = x2, e->ymin = y1, e->ymax = y2;
        e->shape = shape, e->distribution = dist;
    }
})
EMITTER_SETTER(F_EmitterBurst, {
    const int32_t type = TypeArg(argc, args, 2);
    const float n = std::trunc(Arg_GetFloat(argc, args, 3));
    if (ParticleEmitter_Get(id, index) != nullptr) ParticleEmitter_Burst(id, index, type, n == 0 ? 0.0f : n);
})
EMITTER_SETTER(F_EmitterStream, {
    const int32_t type = TypeArg(argc, args, 2);
    const float n = std::trunc(Arg_GetFloat(argc, args, 3));
    if (ParticleEmitter_Get(id, index) != nullptr) ParticleEmitter_SetStream(id, index, type, n == 0 ? 0.0f : n);
})
EMITTER_SETTER(F_EmitterRelative, {
    const bool v = Arg_GetBool(argc, args, 2);
    if (CParticleEmitter* e = ParticleEmitter_Get(id, index)) e->relative = v;
})

template <bool Delay>
PB(F_EmitterTiming)
{
    RValue_SetUndefined(&result);
    const int32_t id = SystemArg(argc, args);
    if (ParticleSystem_Get(id) == nullptr) return;
    const int32_t index = EmitterArg(argc, args, id);
    const float lo = Arg_GetFloat(argc, args, 2), hi = Arg_GetFloat(argc, args, 3);
    const int32_t unit = Arg_GetInt32(argc, args, 4);
    // Valid units are 0 and 1. The cast makes negative numbers huge, so a single comparison
    // rejects -1 as well as 2.
    if (uint32_t(unit) > 1) VM_Error("%s invalid argument %d expecting a time source unit", Name(), 5);
    CParticleEmitter* e = ParticleEmitter_Get(id, index);
    if (e == nullptr) return;
    if (Delay) {
        e->delay_min = lo, e->delay_max = hi, e->delay_unit = unit;
        // The countdown is set again only after the new bounds and unit are in place, otherwise it
        // would still follow the old ones.
        ParticleEmitter_ResetDelay(e);
    } else {
        e->interval_min = lo, e->interval_max = hi, e->interval_unit = unit;
        ParticleEmitter_ResetInterval(e);
    }
}

// ---------------------------------------------------------------- effects

template <bool Above>
PB(F_EffectCreate)
{
    RValue_SetUndefined(&result);
    const int32_t kind = Arg_GetInt32(argc, args, 0);
    const float x = Arg_GetFloat(argc, args, 1), y = Arg_GetFloat(argc, args, 2);
    const int32_t size = Arg_GetInt32(argc, args, 3);
    const uint32_t c = Colour(argc, args, 4);
    // A reference, not a copy: when Effect_Init puts a new id into the global, the call below sees
    // it. Effect_Create also runs Effect_Init, but its sys has been passed by value by then, so an
    // id of -1 has to be replaced before the call.
    int32_t& kept = Above ? g_EffectSystemAbove : g_EffectSystemBelow;
    if (kept == -1) Effect_Init();
    Effect_Create(kept, kind, x, y, size, c);
}

// Finds or makes the one system that carries the effects of a layer. Effect_LayerSystem may return
// -1 or the id of a system since destroyed; ParticleSystem_Get finds nothing for either and a new
// one is made.
void EffectOnLayer(CLayer* layer, int32_t kind, float x, float y, int32_t size, uint32_t c)
{
    int32_t sys = Effect_LayerSystem(layer->id);
    if (ParticleSystem_Get(sys) == nullptr) {
        const int32_t layerId = layer->id;
        CLayerParticleElement* e = ParticleSystem_NewLayerElement(layerId);
        sys = e != nullptr ? ParticleSystem_Create(layerId, false, e, -1) : -1;
        // Stored even when it is -1, which reads the same as no entry, so the next effect on this
        // layer tries again.
        Effect_SetLayerSystem(layerId, sys);
    }
    Effect_Create(sys, kind, x, y, size, c);
}

PB(F_EffectCreateLayer)
{
    RValue_SetUndefined(&result);
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = nullptr;
    // Does its own search instead of using Layer_FromArg and so reports a missing layer with one
    // fixed text, before the other arguments are read. As there, names ignore case and the first
    // match is taken.
    if (argc >= 1 && (args[0].kind & KIND_MASK) == VALUE_STRING) {
        const char* name = Arg_GetString(argc, args, 0);
        if (room != nullptr)
            for (CLayer* l = room->layerState.layers.first; l != nullptr && layer == nullptr; l = l->next)
                if (l->name != nullptr && strcasecmp(l->name, name) == 0) layer = l;
    } else {
        layer = CLayerManager::GetLayerFromID(room, Arg_GetRef(argc, args, 0, REFTAG_LAYER, false));
    }
    if (layer == nullptr) {
        VM_Error("Specified layer does not exist");
        return;
    }
    const int32_t kind = Arg_GetInt32(argc, args, 1);
    const float x = Arg_GetFloat(argc, args, 2), y = Arg_GetFloat(argc, args, 3);
    const int32_t size = Arg_GetInt32(argc, args, 4);
    const uint32_t c = Colour(argc, args, 5);
    // Reading the arguments runs no script code, but look the layer up again.
    layer = CLayerManager::GetLayerFromID(room, layer->id);
    if (layer != nullptr) EffectOnLayer(layer, kind, x, y, size, c);
}

PB(F_EffectCreateDepth)
{
    RValue_SetUndefined(&result);
    const int32_t depth = Arg_GetInt32(argc, args, 0);
    const int32_t kind = Arg_GetInt32(argc, args, 1);
    const float x = Arg_GetFloat(argc, args, 2), y = Arg_GetFloat(argc, args, 3);
    const int32_t size = Arg_GetInt32(argc, args, 4);
    const uint32_t c = Colour(argc, args, 5);
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    // A layer already at this depth is preferred and one is added only when none is found, so
    // repeated effects at one depth can share a layer and with it one system.
    CLayer* layer = CLayerManager::GetLayerAtDepth(room, depth, true);
    if (layer == nullptr) layer = CLayerManager::AddLayerAtDepth(room, depth);
    if (layer != nullptr) EffectOnLayer(layer, kind, x, y, size, c);
}

PB(F_EffectClear)
{
    (void)argc, (void)args;
    RValue_SetUndefined(&result);
    // Empties the two shared systems but keeps them for the next effect. Systems made for layers
    // by EffectOnLayer are not touched.
    ParticleSystem_ClearParticles(g_EffectSystemBelow);
    ParticleSystem_ClearParticles(g_EffectSystemAbove);
}

struct Row {
    const char* name;
    BuiltinImpl impl;
    // The number of arguments the script function takes. It is -1 for part_system_create and
    // part_system_create_layer, which look at argc themselves because trailing arguments may be
    // left out.
    int32_t args;
};

// A fixed argument count has to be one more than the highest index its function reads:
// part_type_orientation reads up to index 5 and has 6. Both spellings of colour have rows of their
// own pointing to the same function, and the template arguments choose mode and number of colours,
// as <5, 2> does for mix: mode 5, two colours.
const Row kRows[] = {
    {"part_type_create", F_TypeCreate, 0},
    {"part_type_destroy", F_TypeDestroy, 1},
    {"part_type_exists", F_TypeExists, 1},
    {"part_type_clear", F_TypeClear, 1},
    {"part_type_shape", F_TypeShape, 2},
    {"part_type_sprite", F_TypeSprite, 5},
    {"part_type_subimage", F_TypeSubimage, 2},
    {"part_type_size", F_TypeSize, 5},
    {"part_type_size_x", F_TypeSizeX, 5},
    {"part_type_size_y", F_TypeSizeY, 5},
    {"part_type_scale", F_TypeScale, 3},
    {"part_type_life", F_TypeLife, 3},
    {"part_type_step", F_TypeStep, 3},
    {"part_type_death", F_TypeDeath, 3},
    {"part_type_speed", F_TypeSpeed, 5},
    {"part_type_direction", F_TypeDirection, 5},
    {"part_type_orientation", F_TypeOrientation, 6},
    {"part_type_gravity", F_TypeGravity, 3},
    {"part_type_colour1", F_TypeColour<0, 1>, 2},
    {"part_type_color1", F_TypeColour<0, 1>, 2},
    {"part_type_colour2", F_TypeColour<1, 2>, 3},
    {"part_type_color2", F_TypeColour<1, 2>, 3},
    {"part_type_colour3", F_TypeColour<2, 3>, 4},
    {"part_type_color3", F_TypeColour<2, 3>, 4},
    {"part_type_colour_mix", F_TypeColour<5, 2>, 3},
    {"part_type_color_mix", F_TypeColour<5, 2>, 3},
    {"part_type_colour_rgb", F_TypeColour<3, 6>, 7},
    {"part_type_color_rgb", F_TypeColour<3, 6>, 7},
    {"part_type_colour_hsv", F_TypeColour<4, 6>, 7},
    {"part_type_color_hsv", F_TypeColour<4, 6>, 7},
    {"part_type_alpha1", F_TypeAlpha1, 2},
    {"part_type_alpha2", F_TypeAlpha2, 3},
    {"part_type_alpha3", F_TypeAlpha3, 4},
    {"part_type_blend", F_TypeBlend, 2},
    {"part_system_create", F_SystemCreate, -1},
    {"part_system_create_layer", F_SystemCreateLayer, -1},
    {"part_system_get_layer", F_SystemGetLayer, 1},
    {"part_system_layer", F_SystemLayer, 2},
    {"part_system_global_space", F_SystemGlobalSpace, 2},
    {"part_system_destroy", F_SystemDestroy, 1},
    {"part_system_exists", F_SystemExists, 1},
    {"part_system_clear", F_SystemClear, 1},
    {"part_system_draw_order", F_SystemDrawOrder, 2},
    {"part_system_depth", F_SystemDepth, 2},
    {"part_system_colour", F_SystemColour, 3},
    {"part_system_color", F_SystemColour, 3},
    {"part_system_position", F_SystemPosition, 3},
    {"part_system_angle", F_SystemAngle, 2},
    {"part_system_automatic_update", F_SystemAutoUpdate, 2},
    {"part_system_automatic_draw", F_SystemAutoDraw, 2},
    {"part_system_update", F_SystemUpdate, 1},
    {"part_system_drawit", F_SystemDrawit, 1},
    {"part_particles_create", F_ParticlesCreate, 5},
    {"part_particles_create_colour", F_ParticlesCreateColour, 6},
    {"part_particles_create_color", F_ParticlesCreateColour, 6},
    {"part_particles_burst", F_ParticlesBurst, 4},
    {"part_particles_clear", F_ParticlesClear, 1},
    {"part_particles_count", F_ParticlesCount, 1},
    {"part_emitter_create", F_EmitterCreate, 1},
    {"part_emitter_destroy", F_EmitterDestroy, 2},
    {"part_emitter_destroy_all", F_EmitterDestroyAll, 1},
    {"part_emitter_enable", F_EmitterEnable, 3},
    {"part_emitter_exists", F_EmitterExists, 2},
    {"part_emitter_clear", F_EmitterClear, 2},
    {"part_emitter_region", F_EmitterRegion, 8},
    {"part_emitter_burst", F_EmitterBurst, 4},
    {"part_emitter_stream", F_EmitterStream, 4},
    {"part_emitter_relative", F_EmitterRelative, 3},
    {"part_emitter_delay", F_EmitterTiming<true>, 5},
    {"part_emitter_interval", F_EmitterTiming<false>, 5},
    {"effect_create_below", F_EffectCreate<false>, 5},
    {"effect_create_above", F_EffectCreate<true>, 5},
    {"effect_create_layer", F_EffectCreateLayer, 6},
    {"effect_create_depth", F_EffectCreateDepth, 6},
    {"effect_clear", F_EffectClear, 0},
};

} // namespace

// Rows are added from top to bottom and the struct builtins after them, so inserting a row moves
// everything behind it.
void InitParticleFunctions()
{
    for (const Row& row : kRows) Function_Add(row.name, row.impl, row.args);
    ParticleStructs_Register();
}

// The table part follows kRows by itself; PARTICLE_STRUCT_BUILTIN_COUNT is a separate constant and
// has to agree with what ParticleStructs_Register adds.
int32_t ParticleBuiltins_Count() { return int32_t(sizeof kRows / sizeof kRows[0]) + PARTICLE_STRUCT_BUILTIN_COUNT; }
