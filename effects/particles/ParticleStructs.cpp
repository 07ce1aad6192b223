// Particle systems and particle-system assets as plain structs: the info
// structs of a system or an asset, and new assets read back from such
// structs (particle_add), with particle_delete and particle_exists.
#include <cmath>
#include <string>

#include "effects/particles/ParticleBuiltins.h"
#include "effects/particles/Particles.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"
#include "vm/ScriptObject.h"
#include "vm/Variable.h"

// Converts particle records to script structs and back. For the info builtins, SystemInfo or
// AssetInfo fills the top struct and passes a list of emitters to AddEmitters, which nests an
// emitter struct and a type struct for each. For particle_add, F_Add runs a StructReader that
// creates records as it walks the struct, and undoes the work when a value is rejected. Emitter
// and type keys other than "ind" are spelled the same in both directions, so renaming one means
// changing both sides. The macro gives each builtin the common signature.
#define PB(name) void name(RValue& result, CInstance*, CInstance*, int32_t argc, RValue* args)

namespace {

// Lets helpers shared by several builtins name the one the script called in their messages.
const char* Name() { return g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function"; }

// Answers null when the allocation fails, and each caller tests for that before adding fields.
CScriptObject* NewStruct()
{
    CScriptObject* o = CScriptObject_Alloc(0, VALUE_UNSET, OBJECT_KIND_STRUCT);
    if (o != nullptr) Struct_InitPlain(o);
    return o;
}

RValue ObjectValue(CScriptObject* o)
{
    RValue v;
    v.obj = o;
    v.flags = 0;
    v.kind = VALUE_OBJECT;
    return v;
}

// Stores a reference under `key`, adding the key's slot if it isn't known yet.
void AddRef(CScriptObject* o, const char* key, uint32_t tag, int32_t index)
{
    // The tag fills the high 32 bits and the index the low 32. Casting the index to uint32_t first
    // matters for -1, whose sign bits would otherwise overwrite the tag. RefOf takes the two
    // halves apart again.
    o->AddRefAt(Variable_GetOrAddSlot(key), int64_t((uint64_t(tag) << 32) | uint32_t(index)));
}

// Null means there is no such type or no struct could be made; EmitterStruct treats both alike.
CScriptObject* TypeStruct(int32_t id)
{
    const CParticleType* t = ParticleType_Get(id);
    CScriptObject* o = t != nullptr ? NewStruct() : nullptr;
    if (o == nullptr) return nullptr;
    AddRef(o, "ind", REFTAG_PARTICLE_TYPE, id);
    AddRef(o, "sprite", REFTAG_SPRITE, t->sprite);
    o->AddReal("frame", t->frame);
    o->AddBool("animate", t->animate);
    o->AddBool("stretch", t->stretch);
    o->AddBool("random", t->random);
    o->AddReal("shape", t->shape);
    o->AddReal("size_xmin", t->size_xmin);
    o->AddReal("size_xmax", t->size_xmax);
    o->AddReal("size_ymin", t->size_ymin);
    o->AddReal("size_ymax", t->size_ymax);
    o->AddReal("size_xincr", t->size_xincr);
    o->AddReal("size_yincr", t->size_yincr);
    o->AddReal("size_xwiggle", t->size_xwiggle);
    o->AddReal("size_ywiggle", t->size_ywiggle);
    o->AddReal("xscale", t->xscale);
    o->AddReal("yscale", t->yscale);
    o->AddReal("life_min", t->life_min);
    o->AddReal("life_max", t->life_max);
    AddRef(o, "death_type", REFTAG_PARTICLE_TYPE, t->death_type);
    o->AddReal("death_number", t->death_number);
    AddRef(o, "step_type", REFTAG_PARTICLE_TYPE, t->step_type);
    o->AddReal("step_number", t->step_number);
    o->AddReal("speed_min", t->speed_min);
    o->AddReal("speed_max", t->speed_max);
    o->AddReal("speed_incr", t->speed_incr);
    o->AddReal("speed_wiggle", t->speed_wiggle);
    o->AddReal("dir_min", t->dir_min);
    o->AddReal("dir_max", t->dir_max);
    o->AddReal("dir_incr", t->dir_incr);
    o->AddReal("dir_wiggle", t->dir_wiggle);
    o->AddReal("grav_amount", t->grav_amount);
    o->AddReal("grav_dir", t->grav_dir);
    o->AddReal("ang_min", t->ang_min);
    o->AddReal("ang_max", t->ang_max);
    o->AddReal("ang_incr", t->ang_incr);
    o->AddReal("ang_wiggle", t->ang_wiggle);
    o->AddBool("ang_relative", t->ang_relative);
    // The three colours are written as plain numbers under one-based keys, so "color1" is
    // colour[0]. ReadType uses the same mapping.
    o->AddReal("color1", t->colour[0]);
    o->AddReal("color2", t->colour[1]);
    o->AddReal("color3", t->colour[2]);
    o->AddReal("alpha1", t->alpha1);
    o->AddReal("alpha2", t->alpha2);
    o->AddReal("alpha3", t->alpha3);
    o->AddBool("additive", t->additive);
    return o;
}

// `position` is the place in the list handed to AddEmitters, not a slot in the system or in the
// global emitter table. The emitter must not be null.
CScriptObject* EmitterStruct(const CParticleEmitter* e, int32_t position)
{
    CScriptObject* o = NewStruct();
    if (o == nullptr) return nullptr;
    AddRef(o, "ind", REFTAG_PARTICLE_EMITTER, position);
    o->AddString("name", e->has_name ? e->name.c_str() : "");
    o->AddReal("mode", e->mode);
    o->AddReal("number", e->number);
    o->AddBool("relative", e->relative);
    o->AddReal("delay_min", e->delay_min);
    o->AddReal("delay_max", e->delay_max);
    o->AddReal("delay_unit", e->delay_unit);
    o->AddReal("interval_min", e->interval_min);
    o->AddReal("interval_max", e->interval_max);
    o->AddReal("interval_unit", e->interval_unit);
    o->AddReal("xmin", e->xmin);
    o->AddReal("xmax", e->xmax);
    o->AddReal("ymin", e->ymin);
    o->AddReal("ymax", e->ymax);
    o->AddReal("distribution", e->distribution);
    o->AddReal("shape", e->shape);
    o->AddBool("enabled", e->enabled);
    // A type id outside the table, or one whose type was deleted, has no struct.
    if (CScriptObject* t = TypeStruct(e->type)) {
        o->AddObject("parttype", t, 0);
    } else {
        // The key is still added, holding undefined, so scripts can read "parttype" on every
        // emitter struct.
        RValue u = RValue_MakeUndefined();
        o->AddValue("parttype", &u, 0);
    }
    return o;
}

// Builds the "emitters" array in list order and adds it to `o`. An empty list still adds the key.
void AddEmitters(CScriptObject* o, const std::vector<const CParticleEmitter*>& list)
{
    RValue arr;
    RValue_SetUndefined(&arr);
    RefArray* a = Array_MakeFresh(&arr, nullptr);
    // The null test sits in the loop condition, so a failed array allocation skips the loop but
    // still reaches the clean-up below.
    for (size_t i = 0; a != nullptr && i < list.size(); ++i) {
        CScriptObject* e = EmitterStruct(list[i], int32_t(i));
        // The index isn't reused for the next emitter, so array positions keep matching the list.
        if (e == nullptr) continue;
        RValue v = ObjectValue(e);
        a->SetElement(&v, nullptr, int32_t(i));
    }
    o->AddValue("emitters", &arr, 0);
    // Released last, since AddValue still reads it on the line before.
    RValue_Free(&arr);
}

// Expects `result` to be undefined already, as both callers make it; the early returns leave it
// that way.
void SystemInfo(RValue& result, int32_t argc, RValue* args)
{
    const int32_t id = Arg_GetRef(argc, args, 0, REFTAG_PARTICLE_SYSTEM_INSTANCE, false);
    const CParticleSystem* s = ParticleSystem_Get(id);
    if (s == nullptr) {
        // An unknown system is reported as an error, whereas AssetInfo returns quietly when it
        // finds no asset.
        VM_Error("%s argument %d invalid reference to (%s) - requested %d", Name(), 1, "particle_system_instance", id);
        return;
    }
    CScriptObject* o = NewStruct();
    if (o == nullptr) return;
    RValue_Free(&result);
    // The struct is placed in the result before it is filled, so it is already held there while
    // AddEmitters allocates further objects.
    result = ObjectValue(o);
    // A system has no name of its own here; it takes that of the asset it refers to, or an empty
    // string if that asset can't be found or has no name.
    const CParticleSystemAsset* a = ParticleSystemAsset_Find(s->asset_index);
    o->AddString("name", a != nullptr && a->has_name ? a->name.c_str() : "");
    o->AddReal("xorigin", s->xorigin);
    o->AddReal("yorigin", s->yorigin);
    o->AddReal("xdraw", s->xdraw);
    o->AddReal("ydraw", s->ydraw);
    o->AddBool("oldtonew", s->oldtonew);
    o->AddBool("global_space", s->global_space);
    o->AddReal("angle", s->angle);
    o->AddReal("color", s->colour);
    std::vector<const CParticleEmitter*> list;
    // Empty emitter slots are dropped, because EmitterStruct reads its argument without a null
    // test.
    for (const CParticleEmitter* e : s->emitters)
        if (e != nullptr) list.push_back(e);
    AddEmitters(o, list);
}

// Fills the same top-level keys as SystemInfo except "angle" and "color", which are left out.
void AssetInfo(RValue& result, int32_t argc, RValue* args)
{
    const int32_t index = ParticleSystemAsset_FromArg(argc, args, 0);
    const CParticleSystemAsset* a = ParticleSystemAsset_Find(index);
    if (a == nullptr) return;
    CScriptObject* o = NewStruct();
    if (o == nullptr) return;
    RValue_Free(&result);
    result = ObjectValue(o);
    o->AddString("name", a->has_name ? a->name.c_str() : "");
    o->AddReal("xorigin", a->xorigin);
    o->AddReal("yorigin", a->yorigin);
    // The draw position is written as 0 so that the struct still has both keys a live system has.
    o->AddReal("xdraw", 0);
    o->AddReal("ydraw", 0);
    // The flag is the inverse of the stored number: draw_order 0 means old to new.
    // StructReader::Read maps it back, true to 0 and false to 1.
    o->AddBool("oldtonew", a->draw_order == 0);
    o->AddBool("global_space", a->global_space);
    std::vector<const CParticleEmitter*> list;
    // Goes through the asset's list backwards, so slots {4, 9} put emitter 9 at index 0. Slots
    // outside the table or already emptied are left out, which moves the following ones up.
    for (auto it = a->emitters.rbegin(); it != a->emitters.rend(); ++it)
        if (*it >= 0 && size_t(*it) < g_ParticleEmitterAssets.size() && g_ParticleEmitterAssets[size_t(*it)] != nullptr)
            list.push_back(g_ParticleEmitterAssets[size_t(*it)]);
    AddEmitters(o, list);
}

// Chooses by the tag of the first argument and leaves all further checks to the two info
// functions.
PB(F_GetInfo)
{
    RValue_SetUndefined(&result);
    // The argument count is tested first, so args[0] isn't read when there is none. A plain
    // number, or a reference with another tag, takes the asset path.
    const bool system = argc >= 1 && (args[0].kind & KIND_MASK) == VALUE_REF &&
                        uint32_t(uint64_t(args[0].v64) >> 32) == REFTAG_PARTICLE_SYSTEM_INSTANCE;
    if (system) SystemInfo(result, argc, args);
    else AssetInfo(result, argc, args);
}

// Skips the tag test of F_GetInfo, so an asset reference goes to the instance lookup and not to
// AssetInfo.
PB(F_SystemGetInfo)
{
    RValue_SetUndefined(&result);
    SystemInfo(result, argc, args);
}

PB(F_Delete)
{
    RValue_SetUndefined(&result);
    const int32_t index = ParticleSystemAsset_FromArg(argc, args, 0);
    ParticleSystemAsset_Destroy(ParticleSystemAsset_Find(index));
}

// Answers true when the argument leads to an asset record. An index of -1 stands for no usable
// argument.
PB(F_Exists)
{
    int32_t index = -1;
    if (argc >= 1) {
        const RValue& v = args[0];
        switch (v.kind & KIND_MASK) {
        // Caught here so that they don't fall into the integer conversion of the default case.
        case VALUE_UNDEFINED: case VALUE_OBJECT: break;
        case VALUE_REF:
            // The tag is compared so that a reference to a live system isn't mistaken for the
            // asset with the same number.
            if (uint32_t(uint64_t(v.v64) >> 32) == REFTAG_PARTICLE_SYSTEM_RESOURCE) index = v.v32;
            break;
        default: index = Arg_GetInt32(argc, args, 0); break;
        }
    }
    RValue_SetBool(&result, ParticleSystemAsset_Find(index) != nullptr);
}

// ---------------------------------------------------------------- particle_add

// Reads one struct into the records; every rejection reports and answers
// false, and the caller discards what was built.
class StructReader {
public:
    // Must be set before Read is called, which writes to it straight away. The reader doesn't free
    // it.
    CParticleSystemAsset* asset = nullptr;
    // Reset to null once the global table holds the record; otherwise the caller would delete an
    // emitter the asset still lists.
    CParticleEmitterAsset* emitter = nullptr; // being read, not yet listed
    // Set back to -1 once the asset owns the type, for the same reason.
    int32_t type = -1;                        // being read, not yet owned

    // Works through the known keys in a fixed order and stops at the first bad value. Absent keys
    // leave the record's initial values alone, and keys it doesn't know are ignored.
    bool Read(CScriptObject* top)
    {
        const RValue* v;
        // Each optional field follows this pattern: Own answers null for an absent key, && then
        // skips the conversion, and the lambda runs once the kind has been accepted.
        if ((v = Own(top, "xorigin")) && !Number(v, "xorigin", [&](double d) { asset->xorigin = Double_SaturateToInt32(d); }))
            return false;
        if ((v = Own(top, "yorigin")) && !Number(v, "yorigin", [&](double d) { asset->yorigin = Double_SaturateToInt32(d); }))
            return false;
        if ((v = Own(top, "oldtonew")) && !Bool(v, "oldtonew", [&](bool b) { asset->draw_order = b ? 0 : 1; }))
            return false;
        if ((v = Own(top, "global_space")) && !Bool(v, "global_space", [&](bool b) { asset->global_space = b; }))
            return false;
        // A struct without emitters is valid and gives an asset with none.
        if ((v = Own(top, "emitters")) == nullptr) return true;
        if ((v->kind & KIND_MASK) != VALUE_ARRAY || v->arr == nullptr) return Kind("emitters", v, "an array");
        // Element reads run no script code, but the array is read by index
        // against its current length every time.
        for (int32_t j = 0; j < v->arr->length; ++j) {
            const RValue* el = &v->arr->elements[j];
            // Prefix for error paths: a bad mode in the second emitter is reported as
            // "emitters[1].mode".
            m_prefix = "emitters[" + std::to_string(j) + "]";
            // The empty key makes the path the bare prefix, such as "emitters[1]".
            if ((el->kind & KIND_MASK) != VALUE_OBJECT || el->obj == nullptr) return Kind("", el, "a struct");
            // Emitters from earlier rounds are already in the asset's lists at this point, so the
            // caller has to destroy the asset to undo them.
            if (!ReadEmitter(el->obj, j)) return false;
        }
        return true;
    }

private:
    // Empty while top-level keys are read, so those are reported by name alone.
    std::string m_prefix;

    // Looks a key up without adding it to the variable table, unlike AddRef. Null covers an
    // unknown name, an absent field and an unset one.
    static const RValue* Own(CScriptObject* o, const char* key)
    {
        const int32_t slot = Variable_FindSlot(key);
        if (slot < 0) return nullptr;
        const RValue* v = o->FindOwnSlot(slot);
        // A field that holds undefined still counts as present, so Number and Bool reject it
        // instead of keeping the default.
        return v != nullptr && (v->kind & KIND_MASK) != VALUE_UNSET ? v : nullptr;
    }

    // Reports a value of the wrong kind and answers false, so callers can return the call
    // directly.
    bool Kind(const std::string& key, const RValue* v, const char* expected)
    {
        // Three forms: the key alone at top level, the prefix alone for an array element, and both
        // joined by a dot for a field inside one.
        const std::string path = m_prefix.empty() ? key : key.empty() ? m_prefix : m_prefix + "." + key;
        VM_Error("%s %s invalid type (%s) needs to be %s", Name(), path.c_str(), RValue_KindName(v), expected);
        return false;
    }

    template <class F>
    bool Number(const RValue* v, const std::string& key, F store)
    {
        // Accepts VALUE_REAL and nothing else; a bool or a numeric string is an error, not
        // converted.
        if ((v->kind & KIND_MASK) != VALUE_REAL) return Kind(key, v, "a number");
        store(v->real);
        return true;
    }

    template <class F>
    bool Bool(const RValue* v, const std::string& key, F store)
    {
        const uint32_t k = v->kind & KIND_MASK;
        if (k != VALUE_BOOL && k != VALUE_REAL) return Kind(key, v, "a bool");
        // Written as a negated comparison, so NaN counts as true along with every non-zero number.
        store(!(v->real == 0));
        return true;
    }

    // For values of the right kind that aren't among the allowed constants. It expects a prefix,
    // which is set whenever an emitter or type is being read.
    bool Value(const std::string& key, double d, const char* what)
    {
        VM_Error("%s %s.%s invalid value (%d) needs to be a valid %s", Name(), m_prefix.c_str(), key.c_str(),
                 Double_SaturateToInt32(d), what);
        return false;
    }

    // Checks both the kind and the tag, and leaves `*index` untouched when either differs.
    static bool RefOf(const RValue* v, uint32_t tag, int32_t* index)
    {
        if ((v->kind & KIND_MASK) != VALUE_REF || uint32_t(uint64_t(v->v64) >> 32) != tag) return false;
        *index = v->v32;
        return true;
    }

    // Builds one emitter, reads its type and enters it in the global table at the very end, so a
    // rejected emitter never takes a slot.
    bool ReadEmitter(CScriptObject* o, int32_t)
    {
        // Kept in the member from the start, so any return of false below leaves the record where
        // F_Add can delete it.
        emitter = new CParticleEmitterAsset();
        CParticleEmitterAsset* e = emitter;
        const RValue* v;
        if ((v = Own(o, "name"))) {
            if ((v->kind & KIND_MASK) != VALUE_STRING) return Kind("name", v, "a string");
            // A std::string can't be built from a null pointer, so missing text becomes an empty
            // name. It still counts as having a name.
            e->name = v->str != nullptr && v->str->text != nullptr ? v->str->text : "";
            e->has_name = true;
        }
        if ((v = Own(o, "mode"))) {
            if (!Number(v, "mode", [&](double d) { e->mode = Double_SaturateToInt32(d); })) return false;
            // Tests the original double, so 0.5 is rejected and not turned into a legal mode. The
            // value stored just before goes away with the record.
            if (!(v->real == -1 || v->real == 0 || v->real == 1))
                return Value("mode", v->real, "particle emitter mode constant");
        }
        if ((v = Own(o, "number")) && !Number(v, "number", [&](double d) { e->number = float(d); })) return false;
        if ((v = Own(o, "relative")) && !Bool(v, "relative", [&](bool b) { e->relative = b; })) return false;
        if ((v = Own(o, "delay_min")) && !Number(v, "delay_min", [&](double d) { e->delay_min = d; })) return false;
        if ((v = Own(o, "delay_max")) && !Number(v, "delay_max", [&](double d) { e->delay_max = d; })) return false;
        if ((v = Own(o, "delay_unit"))) {
            if (!Number(v, "delay_unit", [&](double d) { e->delay_unit = Double_SaturateToInt32(d); })) return false;
            if (!(v->real == 0 || v->real == 1)) return Value("delay_unit", v->real, "time source unit constant");
        }
        if ((v = Own(o, "interval_min")) && !Number(v, "interval_min", [&](double d) { e->interval_min = d; }))
            return false;
        if ((v = Own(o, "interval_max")) && !Number(v, "interval_max", [&](double d) { e->interval_max = d; }))
            return false;
        if ((v = Own(o, "interval_unit"))) {
            if (!Number(v, "interval_unit", [&](double d) { e->interval_unit = Double_SaturateToInt32(d); })) return false;
            if (!(v->real == 0 || v->real == 1)) return Value("interval_unit", v->real, "time source unit constant");
        }
        if ((v = Own(o, "xmin")) && !Number(v, "xmin", [&](double d) { e->xmin = float(d); })) return false;
        if ((v = Own(o, "xmax")) && !Number(v, "xmax", [&](double d) { e->xmax = float(d); })) return false;
        if ((v = Own(o, "ymin")) && !Number(v, "ymin", [&](double d) { e->ymin = float(d); })) return false;
        if ((v = Own(o, "ymax")) && !Number(v, "ymax", [&](double d) { e->ymax = float(d); })) return false;
        if ((v = Own(o, "distribution"))) {
            if (!Number(v, "distribution", [&](double d) { e->distribution = Double_SaturateToInt32(d); })) return false;
            // NaN equals none of the constants, so it is rejected too.
            if (!(v->real == 0 || v->real == 1 || v->real == 2))
                return Value("distribution", v->real, "particle emitter distribution constant");
        }
        if ((v = Own(o, "shape"))) {
            if (!Number(v, "shape", [&](double d) { e->shape = Double_SaturateToInt32(d); })) return false;
            if (!(v->real == 0 || v->real == 1 || v->real == 2 || v->real == 3))
                return Value("shape", v->real, "particle emitter shape constant");
        }
        if ((v = Own(o, "enabled")) && !Bool(v, "enabled", [&](bool b) { e->enabled = b; })) return false;
        if ((v = Own(o, "parttype"))) {
            int32_t id;
            if (RefOf(v, REFTAG_PARTICLE_TYPE, &id)) {
                // A reference shares an existing type, which doesn't go into owned_types. The id
                // isn't looked up here; TypeStruct copes with one that has no type.
                e->type = id;
            } else if ((v->kind & KIND_MASK) == VALUE_OBJECT && v->obj != nullptr) {
                // A nested struct gets a type of its own, which the asset owns once it has been
                // read completely.
                type = ParticleType_Create();
                // ReadType creates no further types, so the type table isn't extended while this
                // pointer is in use.
                if (!ReadType(v->obj, ParticleType_Get(type))) return false;
                e->type = type;
                asset->owned_types.push_back(type);
                // Without this, an error in the next emitter would make F_Add delete a type that
                // the asset already owns.
                type = -1;
            } else {
                return Kind("parttype", v, "a particle type ref or a struct");
            }
        }
        // Listed: the first empty slot, or a new one at the end.
        int32_t slot = -1;
        // Reusing a gap leaves all other indices unchanged: with {A, null, C} the new emitter gets
        // slot 1.
        for (size_t i = 0; i < g_ParticleEmitterAssets.size(); ++i)
            if (g_ParticleEmitterAssets[i] == nullptr) {
                slot = int32_t(i);
                break;
            }
        if (slot < 0) {
            g_ParticleEmitterAssets.push_back(nullptr);
            // Three occupied slots give the new emitter index 3, the last position after the push.
            slot = int32_t(g_ParticleEmitterAssets.size()) - 1;
        }
        g_ParticleEmitterAssets[size_t(slot)] = e;
        // The table holds the record from here on, so the failure path must no longer see it.
        emitter = nullptr;
        // The slot goes into both lists: `emitters` is what AssetInfo walks, and owned_emitters
        // marks the record as made for this asset.
        asset->emitters.push_back(slot);
        asset->owned_emitters.push_back(slot);
        return true;
    }

    // Fills a newly created type from its struct. A return of false leaves `type` set, so that
    // F_Add can remove the half-filled type.
    bool ReadType(CScriptObject* o, CParticleType* t)
    {
        // Errors in here read like "emitters[0].parttype.life_min". The old prefix is put back on
        // success; after an error nothing more is read.
        const std::string saved = m_prefix;
        m_prefix += ".parttype";
        const RValue* v;
        int32_t ref;
// Reads an optional number. It relies on the locals `o` and `v`, names the value `d` for the
// expression, and returns from ReadType on a wrong kind.
#define NUM(key, expr)                                                                                                 \
    if ((v = Own(o, key)) && !Number(v, key, [&](double d) { expr; })) return false;
// The same for a flag, with the bare field name of `t` as its second argument.
#define BOOLK(key, field)                                                                                              \
    if ((v = Own(o, key)) && !Bool(v, key, [&](bool b) { t->field = b; })) return false;
        if ((v = Own(o, "sprite"))) {
            // A plain sprite number isn't accepted; it has to be a tagged reference.
            if (!RefOf(v, REFTAG_SPRITE, &ref)) return Kind("sprite", v, "a sprite ref");
            t->sprite = ref;
        }
        NUM("frame", t->frame = Double_SaturateToInt32(d))
        BOOLK("animate", animate)
        BOOLK("stretch", stretch)
        BOOLK("random", random)
        if ((v = Own(o, "shape"))) {
            if (!Number(v, "shape", [&](double d) { t->shape = Double_SaturateToInt32(d); })) return false;
            // The fraction is dropped before the range check, so 13.9 passes and 14 doesn't. This
            // is looser than the emitter's shape, which must be a whole number. NaN fails both
            // comparisons and is rejected.
            const double whole = std::trunc(v->real);
            if (!(whole >= 0 && whole <= 13)) return Value("shape", v->real, "particle shape constant");
        }
        NUM("size_xmin", t->size_xmin = float(d))
        NUM("size_xmax", t->size_xmax = float(d))
        NUM("size_ymin", t->size_ymin = float(d))
        NUM("size_ymax", t->size_ymax = float(d))
        NUM("size_xincr", t->size_xincr = float(d))
        NUM("size_yincr", t->size_yincr = float(d))
        NUM("size_xwiggle", t->size_xwiggle = float(d))
        NUM("size_ywiggle", t->size_ywiggle = float(d))
        NUM("xscale", t->xscale = float(d))
        NUM("yscale", t->yscale = float(d))
        NUM("life_min", t->life_min = Double_SaturateToInt32(d))
        NUM("life_max", t->life_max = Double_SaturateToInt32(d))
        if ((v = Own(o, "death_type"))) {
            if (uint32_t(uint64_t(v->v64) >> 32) != REFTAG_PARTICLE_TYPE)
                return Kind("death_type", v, "a particle type ref");
            t->death_type = v->v32;
        }
        NUM("death_number", t->death_number = Double_SaturateToInt32(d))
        if ((v = Own(o, "step_type"))) {
            if (uint32_t(uint64_t(v->v64) >> 32) != REFTAG_PARTICLE_TYPE)
                return Kind("step_type", v, "a particle type ref");
            t->step_type = v->v32;
        }
        NUM("step_number", t->step_number = Double_SaturateToInt32(d))
        NUM("speed_min", t->speed_min = float(d))
        NUM("speed_max", t->speed_max = float(d))
        NUM("speed_incr", t->speed_incr = float(d))
        NUM("speed_wiggle", t->speed_wiggle = float(d))
        NUM("dir_min", t->dir_min = float(d))
        NUM("dir_max", t->dir_max = float(d))
        NUM("dir_incr", t->dir_incr = float(d))
        NUM("dir_wiggle", t->dir_wiggle = float(d))
        NUM("grav_amount", t->grav_amount = float(d))
        NUM("grav_dir", t->grav_dir = float(d))
        NUM("ang_min", t->ang_min = float(d))
        NUM("ang_max", t->ang_max = float(d))
        NUM("ang_incr", t->ang_incr = float(d))
        NUM("ang_wiggle", t->ang_wiggle = float(d))
        BOOLK("ang_relative", ang_relative)
        t->colour_mode = 2;
        // Going through a 64-bit integer keeps the low 32 bits; casting an out-of-range double
        // straight to uint32_t would be undefined.
        NUM("color1", t->colour[0] = uint32_t(Double_ToInt64(d)))
        NUM("color2", t->colour[1] = uint32_t(Double_ToInt64(d)))
        NUM("color3", t->colour[2] = uint32_t(Double_ToInt64(d)))
        NUM("alpha1", t->alpha1 = float(d))
        NUM("alpha2", t->alpha2 = float(d))
        NUM("alpha3", t->alpha3 = float(d))
        BOOLK("additive", additive)
#undef NUM
#undef BOOLK
        m_prefix = saved;
        return true;
    }
};

// Returns a reference to the new asset, or undefined after any error.
PB(F_Add)
{
    RValue_SetUndefined(&result);
    if (argc != 1) {
        VM_Error("%s: Illegal argument count expected 1 got %d", Name(), argc);
        return;
    }
    // The null test belongs here because the reader uses the object without checking it again.
    if ((args[0].kind & KIND_MASK) != VALUE_OBJECT || args[0].obj == nullptr) {
        VM_Error("%s argument 0 invalid type (%s) needs to be a struct", Name(), RValue_KindName(&args[0]));
        return;
    }
    StructReader r;
    // Created before reading, because the reader fills it directly and notes in it which emitters
    // and types were made along the way.
    r.asset = ParticleSystemAsset_Create();
    if (!r.Read(args[0].obj)) {
        // Nothing of the struct stays registered.
        delete r.emitter;
        // A valid id here means ReadType stopped halfway, so the type isn't in owned_types yet and
        // has to be deleted separately.
        if (r.type >= 0) ParticleType_Delete(r.type);
        // Comes last and takes the asset whose lists name the emitters and types that were
        // finished before the error.
        ParticleSystemAsset_Destroy(r.asset);
        return;
    }
    // Carries the asset tag, so the value can be passed straight to particle_exists.
    RValue_SetRef(&result, REFTAG_PARTICLE_SYSTEM_RESOURCE, r.asset->index);
}

} // namespace

// Makes the five builtins known by their script names. particle_get_info takes a system or an
// asset, while part_system_get_info is for systems alone.
void ParticleStructs_Register()
{
    Function_Add("particle_add", F_Add, 1);
    Function_Add("particle_delete", F_Delete, 1);
    Function_Add("particle_exists", F_Exists, 1);
    Function_Add("particle_get_info", F_GetInfo, 1);
    Function_Add("part_system_get_info", F_SystemGetInfo, 1);
}
