// The layer_sequence_* builtins and sequence_instance_exists: sequence
// elements are made, moved and steered here; what they change takes effect
// at the next sequence update.
#include "vm/RValueStruct.h"
#include "animation/Animation.h"

#include <cmath>
#include <string>

#include "animation/ScriptProps.h"
#include "animation/Sequence.h"
#include "animation/SequencePlayback.h"
#include "game/Object.h"
#include "game/Room.h"
#include "graphics/layers/LayerBuiltins.h"
#include "graphics/layers/LayerManager.h"
#include "vm/Error.h"

namespace {

using Args = RValue*;

// Bits that tell which properties a script has changed, collected in an element's change_mask.
// Horizontal and vertical values share one bit, for position as for scale. The constants must be
// 64 bits wide because the head bit, 48, does not fit in 32.
constexpr uint64_t kMaskAngle = 1ull << 8, kMaskPosition = 1ull << 14, kMaskScale = 1ull << 15,
                   kMaskHead = 1ull << 48;

CLayerSequenceElement* Element(int32_t argc, Args args, int32_t index = 0)
{
    // Works on the target room, which need not be the running one. Asking for the sequence type is
    // what allows the cast below, and without a room the result is null.
    CRoom* room = Layer_GetTargetRoom();
    const int32_t id = Arg_GetInt32(argc, args, index);
    return room != nullptr ? static_cast<CLayerSequenceElement*>(LayerArg_Element(room, id, eLayerElement_Sequence))
                           : nullptr;
}

void F_Create(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 4, "layer_sequence_create", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    CLayer* layer = LayerArg_Layer(room, argc, args, 0);
    if (layer == nullptr) return VM_Error("layer_sequence_create() - could not find specified layer in current room");
    // The sequence is the fourth argument, but the helper reads the first one it is given. Both
    // the count and the pointer are shifted by three, so it sees a list of length one.
    const CSequence* s = Animation_SequenceFromArg(argc - 3, args + 3);
    if (s == nullptr) return VM_Error("layer_sequence_create() - couldn't find specified sequence\n");
    const float x = float(Arg_GetReal(argc, args, 1)), y = float(Arg_GetReal(argc, args, 2));
    CLayerSequenceElement* e = CLayerManager::NewSequenceElement();
    e->x = x;
    e->y = y;
    // The element refers to its sequence by table index, which is also what
    // sequence_instance_exists compares.
    e->seq_id = s->index;
    // The last argument is true only when the element goes into the room that is running. What
    // AddNewElement returns becomes the script's result.
    RValue_SetReal(&result, CLayerManager::AddNewElement(room, layer, e, room == g_RunRoom));
}

void F_Destroy(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 1, "layer_sequence_destroy", "wrong number of arguments")) return;
    CRoom* room = Layer_GetTargetRoom();
    const int32_t id = Arg_GetInt32(argc, args, 0);
    if (room == nullptr) return;
    // The destroy event is performed only for the running room. In another room the element is
    // removed without it.
    if (room == g_RunRoom) {
        CLayerElementBase* el = LayerArg_Element(room, id, eLayerElement_Sequence);
        if (el == nullptr) return;
        // The event comes before the removal, so its handler can still reach the element and its
        // instance.
        SequenceInstance_PerformEvent(Sequence_ElementInstance(static_cast<CLayerSequenceElement*>(el)), EV_DESTROY);
        // The method may have changed rooms or destroyed the element itself.
        if (room != g_RunRoom || LayerArg_Element(room, id, eLayerElement_Sequence) == nullptr) return;
    }
    CLayerManager::DestroyElement(room, id);
}

void F_Exists(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, 0);
    if (!LayerArg_Count(argc, 2, "layer_sequence_exists", "wrong number of arguments")) return;
    CLayer* layer = LayerArg_Layer(Layer_GetTargetRoom(), argc, args, 0);
    // An undefined id answers 0 at once instead of going through the number conversion.
    if (layer == nullptr || (args[1].kind & KIND_MASK) == VALUE_UNDEFINED) return;
    const int32_t id = Arg_GetInt32(argc, args, 1);
    // Only this layer's own list is searched, so an element on another layer gives 0. So does an
    // id that belongs to another type of element; the first matching id ends the search.
    for (CLayerElementBase* e = layer->elements.first; e != nullptr; e = e->next)
        if (e->id == id) return RValue_SetReal(&result, e->type == eLayerElement_Sequence ? 1 : 0);
}

// The transform setters warn when the element is missing.
template <float CLayerSequenceElement::*Field, uint64_t Mask>
void Setter(const char* name, RValue& result, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 2, name, "wrong number of arguments")) return;
    CLayerSequenceElement* e = Element(argc, args);
    if (e == nullptr) return VM_Warning("%s() - invalid sequence element specified", name);
    // The field comes in as a template argument, so one body serves the position, angle and scale
    // setters.
    e->*Field = Arg_GetFloat(argc, args, 1);
    // The bit is added with OR so that earlier changes stay marked. Setting x and then the angle
    // leaves bits 14 and 8 set, 0x4100. A plain assignment would lose the position change.
    e->change_mask |= Mask;
}
// A table entry has only the fixed builtin signature, with no room for the name, field or mask.
// Each use of this macro makes a function of that signature with the three filled in.
#define QV_SETTER(fn, name, field, mask)                                                        \
    void fn(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)                     \
    {                                                                                            \
        Setter<&CLayerSequenceElement::field, mask>(name, result, argc, args);                   \
    }
// The field and the mask must match: x and y both mark the position, the two scales both mark the
// scale.
QV_SETTER(F_X, "layer_sequence_x", x, kMaskPosition)
QV_SETTER(F_Y, "layer_sequence_y", y, kMaskPosition)
QV_SETTER(F_Angle, "layer_sequence_angle", image_angle, kMaskAngle)
QV_SETTER(F_XScale, "layer_sequence_xscale", image_xscale, kMaskScale)
QV_SETTER(F_YScale, "layer_sequence_yscale", image_yscale, kMaskScale)
#undef QV_SETTER

template <float CLayerSequenceElement::*Field>
void Getter(const char* name, RValue& result, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 1, name, "wrong number of arguments")) return;
    // Reads the same field the setter writes, so a script sees its new value at once, before the
    // next sequence update. A missing element leaves -1 without the setters' warning.
    if (const CLayerSequenceElement* e = Element(argc, args)) RValue_SetReal(&result, double(e->*Field));
}
#define QV_GETTER(fn, name, field)                                              \
    void fn(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)     \
    {                                                                            \
        Getter<&CLayerSequenceElement::field>(name, result, argc, args);         \
    }
QV_GETTER(F_GetX, "layer_sequence_get_x", x)
QV_GETTER(F_GetY, "layer_sequence_get_y", y)
QV_GETTER(F_GetAngle, "layer_sequence_get_angle", image_angle)
QV_GETTER(F_GetXScale, "layer_sequence_get_xscale", image_xscale)
QV_GETTER(F_GetYScale, "layer_sequence_get_yscale", image_yscale)
#undef QV_GETTER

// The element and its instance, silently.
CSequenceInstance* Instance(int32_t argc, Args args, CLayerSequenceElement** element = nullptr)
{
    CLayerSequenceElement* e = Element(argc, args);
    // Written before the instance is looked up, and also when the element is null, so the caller's
    // pointer is set in every case. A non-null instance implies a non-null element, which is what
    // layer_sequence_headpos relies on.
    if (element != nullptr) *element = e;
    return e != nullptr ? Sequence_ElementInstance(e) : nullptr;
}

void F_Headpos(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 2, "layer_sequence_headpos", "wrong number of arguments")) return;
    CLayerSequenceElement* e;
    CSequenceInstance* in = Instance(argc, args, &e);
    if (in == nullptr) return;
    float h = Arg_GetFloat(argc, args, 1);
    // Written as a negated test so that NaN becomes 0 as well; it would slip past h <= 0.
    if (!(h > 0)) h = 0;
    // The upper limit is the length itself: for a length of 60, 75 becomes 60 and 59.5 stays. If
    // the sequence is not found, only the lower limit applies.
    if (const CSequence* s = Sequence_Get(in->sequence); s != nullptr && h >= s->length) h = s->length;
    // Without an actual move the head is not marked as changed. Both positions must already match,
    // because a playing head can be at h while the previous position still differs.
    if (in->headPosition == h && in->previousHeadPosition == h) return;
    // Both positions are set together, so the jump leaves no travelled stretch between the
    // previous and the current one.
    in->headPosition = in->previousHeadPosition = h;
    e->change_mask |= kMaskHead;
}

void F_Headdir(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 2, "layer_sequence_headdir", "wrong number of arguments")) return;
    CSequenceInstance* in = Instance(argc, args);
    if (in == nullptr) return;
    const float d = Arg_GetFloat(argc, args, 1);
    // Only the sign counts: 2.5 gives 1 and -0.1 gives -1. Zero and NaN match neither branch and
    // leave the direction alone.
    if (d > 0) in->headDirection = 1;
    else if (d < 0) in->headDirection = -1;
}

void F_Pause(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 1, "layer_sequence_pause", "wrong number of arguments")) return;
    if (CSequenceInstance* in = Instance(argc, args)) in->Pause();
}

void F_Play(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 1, "layer_sequence_play", "wrong number of arguments")) return;
    CSequenceInstance* in = Instance(argc, args);
    if (in == nullptr) return;
    // Resuming applies to finished and unfinished instances alike. For an unfinished one that is
    // all, and the head stays where it was.
    in->Resume();
    if (!in->finished) return;
    // A finished instance starts over from the end it plays away from. With a length of 60,
    // reverse play begins at 59 and forward play at 0. If the sequence is not found, the reverse
    // case leaves the head in place.
    if (in->headDirection < 0) {
        if (const CSequence* s = Sequence_Get(in->sequence)) in->headPosition = in->previousHeadPosition = s->length - 1;
    } else {
        in->headPosition = in->previousHeadPosition = 0;
    }
    // Without this, layer_sequence_is_finished would go on answering 1 and the next play call
    // would rewind the head again.
    in->finished = false;
}

void F_Speedscale(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (!LayerArg_Count(argc, 2, "layer_sequence_speedscale", "wrong number of arguments")) return;
    // The factor is stored as given, with no limits, so zero and negative numbers are kept too.
    if (CSequenceInstance* in = Instance(argc, args)) in->speedScale = Arg_GetFloat(argc, args, 1);
}

// Shared frame of the instance getters: the fallback is written first and read runs only if an
// instance was found. A reader may also write nothing, and then the fallback stands.
template <typename F>
void InstanceGetter(const char* name, RValue& result, int32_t argc, Args args, double fallback, F read)
{
    RValue_SetReal(&result, fallback);
    if (!LayerArg_Count(argc, 1, name, "wrong number of arguments")) return;
    if (CSequenceInstance* in = Instance(argc, args)) read(result, in);
}

void F_GetHeadpos(RValue& r, CInstance*, CInstance*, int32_t argc, Args args)
{
    InstanceGetter("layer_sequence_get_headpos", r, argc, args, -1,
                   [](RValue& out, CSequenceInstance* in) { RValue_SetReal(&out, in->headPosition); });
}
void F_GetHeaddir(RValue& r, CInstance*, CInstance*, int32_t argc, Args args)
{
    // The fallback is 1 here because -1 is a real answer, reverse play, and a missing element
    // would otherwise look like one.
    InstanceGetter("layer_sequence_get_headdir", r, argc, args, 1,
                   [](RValue& out, CSequenceInstance* in) { RValue_SetReal(&out, in->headDirection); });
}
void F_GetSequence(RValue& r, CInstance*, CInstance*, int32_t argc, Args args)
{
    InstanceGetter("layer_sequence_get_sequence", r, argc, args, -1, [](RValue& out, CSequenceInstance* in) {
        // The instance knows its sequence by index, so the struct is looked up at the time of the
        // call. If there is none, the script gets -1.
        if (CSequence* s = Sequence_Get(in->sequence)) RValue_SetStructOrUndefined(&out, s);
    });
}
void F_GetInstance(RValue& r, CInstance*, CInstance*, int32_t argc, Args args)
{
    // This struct is the form of instance that sequence_instance_override_object takes as its
    // first argument.
    InstanceGetter("layer_sequence_get_instance", r, argc, args, -1,
                   [](RValue& out, CSequenceInstance* in) { RValue_SetStructOrUndefined(&out, in); });
}
void F_IsPaused(RValue& r, CInstance*, CInstance*, int32_t argc, Args args)
{
    // There are three answers: 1 paused, 0 not paused, and -1 when there is no instance. A script
    // that treats the result as a bool should allow for the -1.
    InstanceGetter("layer_sequence_is_paused", r, argc, args, -1,
                   [](RValue& out, CSequenceInstance* in) { RValue_SetReal(&out, in->paused ? 1 : 0); });
}
void F_IsFinished(RValue& r, CInstance*, CInstance*, int32_t argc, Args args)
{
    // The same three answers as for paused.
    InstanceGetter("layer_sequence_is_finished", r, argc, args, -1,
                   [](RValue& out, CSequenceInstance* in) { RValue_SetReal(&out, in->finished ? 1 : 0); });
}
void F_GetSpeedscale(RValue& r, CInstance*, CInstance*, int32_t argc, Args args)
{
    InstanceGetter("layer_sequence_get_speedscale", r, argc, args, -1,
                   [](RValue& out, CSequenceInstance* in) { RValue_SetReal(&out, in->speedScale); });
}
void F_GetLength(RValue& r, CInstance*, CInstance*, int32_t argc, Args args)
{
    InstanceGetter("layer_sequence_get_length", r, argc, args, -1, [](RValue& out, CSequenceInstance* in) {
        // The length is the sequence's own and does not take the instance's speed scale into
        // account.
        if (const CSequence* s = Sequence_Get(in->sequence)) RValue_SetReal(&out, s->length);
    });
}

void F_InstanceExists(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    // The answer is a bool, where the other builtins here put in a number.
    RValue_SetBool(&result, false);
    if (!LayerArg_Count(argc, 1, "sequence_instance_exists", "wrong number of arguments")) return;
    const int32_t index = Arg_GetInt32(argc, args, 0);
    CRoom* room = Layer_GetTargetRoom();
    if (room == nullptr) return;
    // Goes through the target room's list of sequence elements and stops at the first one whose
    // sequence index equals the argument. Each id is resolved and its kind checked before the
    // cast, so an id that leads to nothing or to another type is skipped.
    for (int32_t id : room->layerState.sequence_element_ids) {
        const CLayerElementBase* e = CLayerManager::GetElementFromID(room, id);
        if (e != nullptr && e->Kind() == eLayerElement_Sequence &&
            static_cast<const CLayerSequenceElement*>(e)->seq_id == index)
            return RValue_SetBool(&result, true);
    }
}

struct Entry {
    const char* name;
    BuiltinImpl impl;
};
// The functions above are private to this file, so scripts reach them through this table, which
// Animation_SetLayerRows hands to set row by row.
const Entry kEntries[] = {
    {"layer_sequence_create", F_Create},
    {"layer_sequence_destroy", F_Destroy},
    {"layer_sequence_exists", F_Exists},
    {"layer_sequence_x", F_X},
    {"layer_sequence_y", F_Y},
    {"layer_sequence_angle", F_Angle},
    {"layer_sequence_xscale", F_XScale},
    {"layer_sequence_yscale", F_YScale},
    {"layer_sequence_headpos", F_Headpos},
    {"layer_sequence_headdir", F_Headdir},
    {"layer_sequence_pause", F_Pause},
    {"layer_sequence_play", F_Play},
    {"layer_sequence_speedscale", F_Speedscale},
    {"layer_sequence_get_x", F_GetX},
    {"layer_sequence_get_y", F_GetY},
    {"layer_sequence_get_angle", F_GetAngle},
    {"layer_sequence_get_xscale", F_GetXScale},
    {"layer_sequence_get_yscale", F_GetYScale},
    {"layer_sequence_get_headpos", F_GetHeadpos},
    {"layer_sequence_get_headdir", F_GetHeaddir},
    {"layer_sequence_get_sequence", F_GetSequence},
    {"layer_sequence_get_instance", F_GetInstance},
    {"layer_sequence_is_paused", F_IsPaused},
    {"layer_sequence_is_finished", F_IsFinished},
    {"layer_sequence_get_speedscale", F_GetSpeedscale},
    {"layer_sequence_get_length", F_GetLength},
    {"sequence_instance_exists", F_InstanceExists},
};

} // namespace

void Animation_SetLayerRows(bool (*set)(const char* name, BuiltinImpl impl))
{
    for (const Entry& e : kEntries) set(e.name, e.impl);
}
