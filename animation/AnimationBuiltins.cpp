// The animcurve_* and sequence_* builtins: look-up, creation and destruction
// of curves and sequences, channel evaluation, and the constructors of
// tracks, keyframes and payloads that scripts fill through properties.
#include "animation/Animation.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "animation/AnimCurve.h"
#include "animation/Sequence.h"
#include "animation/SequenceEval.h"
#include "animation/SequencePlayback.h"
#include "game/Object.h"
#include "vm/Builtins.h"
#include "vm/Error.h"
#include "vm/RefArray.h"

namespace {

using Args = RValue*;

// Writes the three fields in place and releases nothing, so r must not own a value when this runs.
// The builtins below have at most put a plain number into it first.
void SetStruct(RValue& r, CScriptObject* o)
{
    r.obj = o;
    r.flags = 0;
    r.kind = VALUE_OBJECT;
}

// Drops the bits outside KIND_MASK, so that a comparison with a VALUE_ constant depends on the
// kind alone.
uint32_t Kind(const RValue& v) { return v.kind & KIND_MASK; }

// Lets the shared argument helper put the name of the running builtin into its message, since it
// serves several builtins and is not told which one called.
const char* RunningName() { return g_RunningBuiltin != nullptr ? g_RunningBuiltin->name : "Unknown Function"; }

// A struct, or an index/reference into a table of `size` slots.
template <typename T>
T* FromArg(int32_t argc, Args args, uint32_t tag, int32_t kind, int32_t size, T* (*get)(int64_t))
{
    // No argument gives null without a message; the caller decides whether to report it.
    if (argc < 1) return nullptr;
    // The cast below has no runtime check, so the objectKind test is what makes it valid. A struct
    // of another kind gives null without a message, and a matching one is used directly, with no
    // look in the table.
    if (Kind(args[0]) == VALUE_OBJECT)
        return args[0].obj != nullptr && args[0].obj->objectKind == kind ? static_cast<T*>(args[0].obj) : nullptr;
    // Valid indices run from 0 to size - 1: with three slots, 2 goes on to get, while 3 and -1 are
    // reported here. Whatever get returns for an index in range is passed on, null included.
    const int32_t i = Arg_GetRef(argc, args, 0, tag, false);
    if (i < 0 || i >= size) {
        VM_Error("%s argument %d invalid reference to (%s) - requested %d max is %d", RunningName(), 1,
                 RefType_GetName(tag), i, size);
        return nullptr;
    }
    return get(i);
}

CAnimCurve* CurveFromArg(int32_t argc, Args args)
{
    // The size is read on each call, so curves added while the game runs are inside the range
    // check.
    return FromArg<CAnimCurve>(argc, args, REFTAG_ANIMCURVE, OBJECT_KIND_ANIMCURVE, int32_t(g_AnimCurves.size()),
                               AnimCurve_Get);
}

CSequence* SequenceByName(const char* name)
{
    // A linear, case-sensitive search in table order. Empty slots and nameless sequences are
    // skipped, and of two sequences with the same name the one in the lower slot wins.
    for (CSequence* s : g_Sequences)
        if (s != nullptr && s->name != nullptr && strcmp(s->name, name) == 0) return s;
    return nullptr;
}

} // namespace

CSequence* Animation_SequenceFromArg(int32_t argc, RValue* args)
{
    // Names are handled before FromArg, which knows only structs, references and indices. An
    // unknown name gives null without a message, so a caller that wants one must write it.
    if (argc >= 1 && Kind(args[0]) == VALUE_STRING)
        return RValue_StringText(&args[0]) != nullptr ? SequenceByName(RValue_StringText(&args[0])) : nullptr;
    return FromArg<CSequence>(argc, args, REFTAG_SEQUENCE, OBJECT_KIND_SEQUENCE, int32_t(g_Sequences.size()),
                              Sequence_Get);
}

namespace {

CSequence* SequenceFromArg(int32_t argc, Args args) { return Animation_SequenceFromArg(argc, args); }

// ---------------------------------------------------------------------------
// Curves

void F_AnimcurveGet(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    // The failure value goes in first, so each early return below leaves -1 for the script. The
    // other builtins here with early returns follow the same pattern.
    RValue_SetReal(&result, -1);
    if (argc != 1) return VM_Error("animcurve_get() - requires a curve ID");
    CAnimCurve* c = CurveFromArg(argc, args);
    // A struct of the wrong kind comes back from FromArg without a message, so this check is what
    // reports it.
    if (c == nullptr) return VM_Error("animcurve_get() - specified curve not valid");
    SetStruct(result, c);
}

void F_AnimcurveGetChannel(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 2) return VM_Error("animcurve_get_channel() - wrong number of arguments");
    CAnimCurve* c;
    // This builtin does not use CurveFromArg. A struct goes through AnimCurve_FromObject and
    // reports a failure, while anything else is read as a plain index, and a curve not found that
    // way leaves -1 with no message.
    if (Kind(args[0]) == VALUE_OBJECT) {
        c = AnimCurve_FromObject(args[0].obj);
        if (c == nullptr)
            return VM_Error(
                "animcurve_get_channel() - invalid object specified as curve object (either null or wrong type)");
    } else {
        c = AnimCurve_Get(Arg_GetInt32(argc, args, 0));
        if (c == nullptr) return;
    }
    if (Kind(args[1]) == VALUE_STRING) {
        const char* name = RValue_StringText(&args[1]);
        // The first channel with the name is returned. When none matches, the result stays -1 and
        // no error is raised, unlike an index out of range.
        for (CAnimCurveChannel* ch : c->channels)
            if (ch != nullptr && ch->name != nullptr && name != nullptr && strcmp(ch->name, name) == 0)
                return SetStruct(result, ch);
        return;
    }
    const int32_t i = Arg_GetInt32(argc, args, 1);
    // With four channels, 0 to 3 pass. A slot in range can still be empty, which the next check
    // reports with its own wording.
    if (i < 0 || i >= int32_t(c->channels.size()))
        return VM_Error("animcurve_get_channel() - specified channel index out of range");
    if (c->channels[size_t(i)] == nullptr) return VM_Error("animcurve_get_channel() - specified channel is invalid");
    SetStruct(result, c->channels[size_t(i)]);
}

void F_AnimcurveGetChannelIndex(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 2) return VM_Error("animcurve_get_channel_index() - wrong number of arguments");
    CAnimCurve* c = CurveFromArg(argc, args);
    if (c == nullptr) return VM_Error("animcurve_get_channel_index() - specified curve not valid");
    if (Kind(args[1]) != VALUE_STRING)
        return VM_Error("animcurve_get_channel_index() - second argument must be a channel name");
    const char* name = RValue_StringText(&args[1]);
    // Empty slots are skipped but still counted, so the number found is the one
    // animcurve_get_channel takes. With channels a, empty, b, the name "b" gives 2. No match
    // leaves -1 without an error.
    for (size_t i = 0; i < c->channels.size(); ++i) {
        const CAnimCurveChannel* ch = c->channels[i];
        if (ch != nullptr && ch->name != nullptr && name != nullptr && strcmp(ch->name, name) == 0)
            return RValue_SetReal(&result, double(i));
    }
}

void F_AnimcurveChannelEvaluate(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    // The fallback is 0 here, not the -1 of the look-ups, so a failed call reads as a curve value
    // of 0.
    RValue_SetReal(&result, 0);
    if (argc != 2) return VM_Error("animcurve_channel_evaluate() - wrong number of arguments");
    // Only a channel struct will do, as delivered by animcurve_get_channel or
    // animcurve_channel_new. A number or a name becomes null and is reported.
    CAnimCurveChannel* ch = Kind(args[0]) == VALUE_OBJECT ? AnimCurveChannel_FromObject(args[0].obj) : nullptr;
    if (ch == nullptr) return VM_Error("animcurve_channel_evaluate() - first parameter is not valid animation curve channel");
    RValue_SetReal(&result, double(ch->Evaluate(Arg_GetFloat(argc, args, 1))));
}

void F_AnimcurveCreate(RValue& result, CInstance*, CInstance*, int32_t, Args)
{
    RValue_SetReal(&result, -1);
    // The script receives the curve struct itself rather than an index; the other curve builtins
    // accept either form.
    SetStruct(result, AnimCurve_Create());
}

void F_AnimcurveDestroy(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) VM_Error("animcurve_destroy() - requires a curve ID or object");
    CAnimCurve* c = CurveFromArg(argc, args);
    if (c == nullptr) return VM_Error("animcurve_destroy() - specified curve not valid");
    // Curves loaded with the game data are refused before the table is touched, so only curves
    // made at run time can be removed from here.
    if (c->fromGameData) return VM_Error("animcurve_destroy() - can't delete a curve created in the IDE");
    AnimCurve_Remove(c);
}

// 1 when the struct, reference or index names a live slot of a table.
template <typename T>
void ExistsIn(RValue& result, int32_t argc, Args args, uint32_t tag, int32_t kind, T* (*get)(int64_t))
{
    // Reads the first argument without looking at argc, so the calling builtin must have checked
    // the count.
    const RValue& v = args[0];
    bool found = false;
    switch (Kind(v)) {
    case VALUE_OBJECT:
        if (v.obj != nullptr && v.obj->objectKind == kind) {
            T* o = static_cast<T*>(v.obj);
            // A struct counts only if its own index leads back to that same struct. If a script
            // still holds a curve whose slot has been emptied or now holds another curve, the
            // answer is 0.
            found = get(o->index) == o;
        }
        break;
    // Undefined means 0 straight away, without going through the number conversion of the default
    // case.
    case VALUE_UNDEFINED:
        break;
    case VALUE_REF:
        // The upper 32 bits of a reference are its type tag and v32 is the index. A reference to
        // another resource type gives 0 even if its index is in use in this table.
        if (uint32_t(uint64_t(v.v64) >> 32) == tag) found = get(v.v32) != nullptr;
        break;
    default:
        // A plain number is not range-checked or reported here; the answer depends only on whether
        // get finds something.
        found = get(Arg_GetInt32(argc, args, 0)) != nullptr;
        break;
    }
    RValue_SetReal(&result, found ? 1 : 0);
}

void F_AnimcurveExists(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    // The -1 survives only a wrong argument count. After that, ExistsIn always replaces it with 0
    // or 1.
    RValue_SetReal(&result, -1);
    if (argc != 1) return VM_Error("animcurve_exists() - requires an animcurve ID or struct");
    ExistsIn<CAnimCurve>(result, argc, args, REFTAG_ANIMCURVE, OBJECT_KIND_ANIMCURVE, AnimCurve_Get);
}

void F_AnimcurveChannelNew(RValue& result, CInstance*, CInstance*, int32_t, Args)
{
    // The channel enters no table here, so the script must keep the returned struct or attach it
    // to a curve. The same goes for the points made below.
    SetStruct(result, new CAnimCurveChannel());
}

void F_AnimcurvePointNew(RValue& result, CInstance*, CInstance*, int32_t, Args)
{
    SetStruct(result, new CAnimCurvePoint());
}

// ---------------------------------------------------------------------------
// Sequences

void F_SequenceCreate(RValue& result, CInstance*, CInstance*, int32_t, Args)
{
    RValue_SetReal(&result, -1);
    auto* s = new CSequence();
    // Unlike the tracks and keyframes made further down, a new sequence goes into the table, which
    // is where look-ups by index or name search for it.
    Sequence_AddToTable(s);
    SetStruct(result, s);
}

void F_SequenceDestroy(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) VM_Error("sequence_destroy() - requires a sequence ID or object");
    CSequence* s = SequenceFromArg(argc, args);
    if (s == nullptr) return VM_Error("sequence_destroy() - specified sequence not valid");
    // As with curves, sequences from the game data are refused before anything is removed.
    if (s->loadedFromGameData) return VM_Error("sequence_destroy() - can't delete a sequence created in the IDE");
    Sequence_RemoveFromTable(s);
}

void F_SequenceGet(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) VM_Error("sequence_get() - requires a sequence ID");
    // This accepts a struct, a name, a reference or an index, and the result is the struct in each
    // case.
    CSequence* s = SequenceFromArg(argc, args);
    if (s == nullptr) return VM_Error("sequence_get() - specified sequence not valid");
    SetStruct(result, s);
}

void F_SequenceExists(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) return VM_Error("sequence_exists() - requires a sequence ID or struct");
    ExistsIn<CSequence>(result, argc, args, REFTAG_SEQUENCE, OBJECT_KIND_SEQUENCE, Sequence_Get);
}

// Accepts 1 to 7 and 13 to 18. Zero, negative numbers, 8 to 12 and anything from 19 up are
// refused. Keyframes and their payloads share this test, while tracks have their own.
bool KeyframeTypeSupported(int32_t t) { return (t >= 1 && t <= 7) || (t >= 13 && t <= 18); }

void F_SequenceTrackNew(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) VM_Error("sequencetrack_new() - requires a type parameter");
    const int32_t type = Arg_GetInt32(argc, args, 0);
    // The type is checked before the constructor receives it, so no track is made for an
    // unsupported type.
    if (!SequenceTrack_IsValidType(type)) return VM_Error("Unsupported track type");
    SetStruct(result, new CSequenceTrack(type));
}

void F_SequenceKeyframeNew(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) VM_Error("sequencekeyframe_new() - requires a type parameter");
    // The type is only checked here and is not stored in the keyframe. The payload builtin below
    // does hand it to its constructor.
    if (!KeyframeTypeSupported(Arg_GetInt32(argc, args, 0))) return VM_Error("Unsupported keyframe type");
    SetStruct(result, new CSequenceKeyframe());
}

void F_SequenceKeyframedataNew(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) VM_Error("sequencekeyframedata_new() - requires a type parameter");
    const int32_t type = Arg_GetInt32(argc, args, 0);
    if (!KeyframeTypeSupported(type)) return VM_Error("Unsupported keyframe type");
    SetStruct(result, new CSequenceKeyframeData(type));
}

// Instance-track objects of a track list, nested sequences walked in place;
// a sequence already on the walk is skipped (scripts can make one contain
// itself).
void CollectObjects(const CSequenceTrack* tracks, std::vector<int32_t>& out,
                    std::unordered_set<const CSequence*>& walking, int32_t depth, int64_t& budget)
{
    // Depth grows by one both for sub-tracks and for nested sequences. Starting at 0, levels 0 to
    // 64 are read, and anything deeper is left out without an error.
    if (depth > 64) return;
    // The budget is shared by reference through the whole recursion and each track visited costs
    // one. It bounds the total work when sequences nest others many times over, which the depth
    // limit alone would not do. When it runs out, the list holds what was found so far.
    for (const CSequenceTrack* t = tracks; t != nullptr && budget > 0; t = t->next) {
        --budget;
        // A track with no store in use adds nothing itself, but its sub-tracks are still walked
        // below.
        if (const CSequenceKeyframeStore* store = t->KeyframeStoreInUse()) {
            for (const CSequenceKeyframe* k : store->keyframes) {
                for (const auto& [ch, d] : k->channels) {
                    if (d == nullptr) continue;
                    // An index of -1 stands for no object and is skipped. The search keeps each
                    // object once, in order of first appearance: 4, 7, 4, -1 gives 4, 7.
                    if (t->type == SEQTRACK_INSTANCE && d->ints[0] != -1 &&
                        std::find(out.begin(), out.end(), d->ints[0]) == out.end())
                        out.push_back(d->ints[0]);
                    if (t->type == SEQTRACK_SEQUENCE) {
                        const CSequence* s = Sequence_Get(d->ints[0]);
                        // The set holds only the sequences on the current path, because each is
                        // erased after its walk. A sequence that contains itself is therefore
                        // entered once, while one used by two separate keyframes is walked twice;
                        // the duplicate test above keeps the list unchanged by the second walk.
                        if (s != nullptr && walking.insert(s).second) {
                            CollectObjects(s->tracks, out, walking, depth + 1, budget);
                            walking.erase(s);
                        }
                    }
                }
            }
        }
        CollectObjects(t->subTracks, out, walking, depth + 1, budget);
    }
}

} // namespace

std::vector<int32_t> Sequence_CollectObjectIndices(const CSequence* s)
{
    std::vector<int32_t> objects;
    if (s == nullptr) return objects;
    // The starting sequence is already on the walk, so a track that nests it again does not enter
    // it a second time.
    std::unordered_set<const CSequence*> walking{s};
    int64_t budget = kSequenceMaxTrackVisits;
    CollectObjects(s->tracks, objects, walking, 0, budget);
    return objects;
}

namespace {

void F_SequenceGetObjects(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 1) return VM_Error("sequence_get_objects() - wrong number of arguments");
    const CSequence* s = SequenceFromArg(argc, args);
    if (s == nullptr) return;
    const std::vector<int32_t> objects = Sequence_CollectObjectIndices(s);
    // The array is sized to the final count, so the loop can write each element directly.
    RefArray* a = Array_NewResult(result, int32_t(objects.size()));
    if (a == nullptr) return;
    // Scripts get object references, not bare numbers.
    for (size_t i = 0; i < objects.size(); ++i) RValue_SetRef(&a->elements[i], REFTAG_OBJECT, objects[i]);
}

void F_SequenceInstanceOverrideObject(RValue& result, CInstance*, CInstance*, int32_t argc, Args args)
{
    RValue_SetReal(&result, -1);
    if (argc != 3) return VM_Error("sequence_instance_override_object() - wrong number of arguments");
    // Anything but a struct becomes a null object, so an index cannot name the instance.
    CScriptObject* o = (args[0].kind & KIND_MASK) == VALUE_OBJECT ? args[0].obj : nullptr;
    CSequenceInstance* in = SequenceInstance_FromObject(o);
    if (in == nullptr) return VM_Error("sequence_instance_override_object() - specified sequence instance is not valid");
    // The instance holds an index, not a pointer, so its sequence is looked up anew. If there is
    // none, the call ends with -1 and no message.
    CSequence* s = Sequence_Get(in->sequence);
    if (s == nullptr) return;
    const int32_t object = Arg_GetRef(argc, args, 1, REFTAG_OBJECT, false);
    const int32_t replacement = Arg_GetInt32(argc, args, 2);
    if (!Object_Exists(object)) return;
    // The push and the pop must stay paired around CreateInstances. All checks that can return
    // come before the push, so no early exit leaves the context on the stack.
    Sequence_PushEvalContext(s);
    in->CreateInstances(s->tracks, object, replacement, -1);
    Sequence_PopEvalContext();
}

struct Entry {
    const char* name;
    BuiltinImpl impl;
};
// A builtin above reaches scripts through its entry here; Animation_SetResourceRows passes on this
// table and then the layer effect one.
const Entry kEntries[] = {
    {"animcurve_get", F_AnimcurveGet},
    {"animcurve_get_channel", F_AnimcurveGetChannel},
    {"animcurve_get_channel_index", F_AnimcurveGetChannelIndex},
    {"animcurve_channel_evaluate", F_AnimcurveChannelEvaluate},
    {"animcurve_create", F_AnimcurveCreate},
    {"animcurve_destroy", F_AnimcurveDestroy},
    {"animcurve_exists", F_AnimcurveExists},
    {"animcurve_channel_new", F_AnimcurveChannelNew},
    {"animcurve_point_new", F_AnimcurvePointNew},
    {"sequence_create", F_SequenceCreate},
    {"sequence_destroy", F_SequenceDestroy},
    {"sequence_get", F_SequenceGet},
    {"sequence_exists", F_SequenceExists},
    {"sequence_track_new", F_SequenceTrackNew},
    {"sequence_keyframe_new", F_SequenceKeyframeNew},
    {"sequence_keyframedata_new", F_SequenceKeyframedataNew},
    {"sequence_get_objects", F_SequenceGetObjects},
    {"sequence_instance_override_object", F_SequenceInstanceOverrideObject},
};

} // namespace

void Animation_SetResourceRows(bool (*set)(const char* name, BuiltinImpl impl))
{
    // The bool that set returns is not looked at, so a name it turns down does not stop the rest.
    for (const Entry& e : kEntries) set(e.name, e.impl);
    LayerFx_SetResourceRows(set);
}
