/*
 * Backs the script-visible properties of sequences, tracks, keyframes, keyframe stores and
 * keyframe payloads. Property tables pair a name with a getter and a setter, both reached through
 * a guard that checks the object's kind before the accessor casts it. The init functions at the
 * end pick a table by the object's type and attach it, passing a static prototype slot that
 * objects of the same class share. A script access then runs getter or setter, which takes its
 * arguments through the Prop_ helpers and reads or changes the object's fields. Setters that take
 * an array check it in full before touching the object, so a rejected array leaves the old
 * contents in place.
 */
#include "vm/RValueStruct.h"
#include "animation/SequenceProps.h"
#include "animation/SequenceEval.h"

#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "animation/AnimCurve.h"
#include "animation/ScriptProps.h"
#include "animation/Sequence.h"
#include "vm/Error.h"
#include "vm/RValueConvert.h"
#include "vm/RefArray.h"

namespace {

// Takes two ints, the index and the element count. The list getters hand it to Prop_GetObjectList;
// accessors that build their arrays themselves carry their own message.
const char kIndexBounds[] = "trying to access index %d from an array with %d elements";

double ReadNumber(const RValue* v) { return RValue_ToReal(v); }

// The field is a template argument, so each instance is a plain function pointer that fits in a
// property table without any state. The cast is unchecked and relies on the Guarded wrapper. A
// bool field comes out as 0 or 1 through the conversion to double.
template <typename T, typename Obj, T Obj::*Field>
void GetNumberField(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    Prop_SetNumber(result, double(static_cast<Obj*>(self)->*Field));
}

// A null from Prop_ScalarWrite means there is no value to take, and the field keeps what it had.
// This setter does not mark the object as changed; KfSet adds that for keyframes.
template <typename Obj, float Obj::*Field>
void SetFloatField(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    static_cast<Obj*>(self)->*Field = float(ReadNumber(v));
}

// Converts through Double_SaturateToInt32 rather than with a cast, since casting a double outside
// the int32 range is undefined behaviour in C++. No range check is made here, so a property with a
// limited range needs its own setter, as loopmode has.
template <typename Obj, int32_t Obj::*Field>
void SetIntField(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    static_cast<Obj*>(self)->*Field = Double_SaturateToInt32(ReadNumber(v));
}

// Numbers count as true only above 0.5: 1 is true, while 0.5, 0 and -1 are false. NaN is false
// too, because the comparison fails.
template <typename Obj, bool Obj::*Field>
void SetBoolField(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    static_cast<Obj*>(self)->*Field = ReadNumber(v) > 0.5;
}

template <typename Obj>
void GetName(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    Prop_SetText(result, static_cast<Obj*>(self)->name);
}

// A value that is not a string is ignored without an error, and the old name stays.
template <typename Obj>
void SetName(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr || (v->kind & KIND_MASK) != VALUE_STRING) return;
    static_cast<Obj*>(self)->SetName(RValue_StringText(v));
}

// A track's name selects the parameter it drives.
void TrackSetName(CScriptObject* self, CScriptObject* other, RValue* r, int32_t argc, RValue** args)
{
    // The base setter has to run first, because subType is derived from the name the track holds
    // afterwards, not from the argument. If the write was ignored, the lookup simply runs again on
    // the old name.
    SetName<CSequenceTrack>(self, other, r, argc, args);
    auto* t = static_cast<CSequenceTrack*>(self);
    t->subType = SequenceParam_FromName(t->name);
}

// (A) over keyframes of a store; -1 without a store.
void GetKeyframeList(CSequenceKeyframeStore* store, RValue* result, int32_t argc, RValue** args)
{
    if (store == nullptr) return Prop_SetNumber(result, -1);
    Prop_GetObjectList(result, argc, args, store->keyframes, kIndexBounds);
}

// (K) on a store.
void SetKeyframeList(CSequenceKeyframeStore* store, int32_t argc, RValue** args, const char* corrupted)
{
    // The order of the checks decides the outcome: an indexed write is an error, a value that is
    // not an array is dropped silently, and a missing store is reported only once a real array has
    // arrived.
    int64_t i;
    if (Prop_WriteIndex(argc, args, &i)) return VM_Error("Can't currently set an individual element of the keyframes property");
    const RValue* v = Prop_Value(argc, args);
    if (v == nullptr || (v->kind & KIND_MASK) != VALUE_ARRAY || v->arr == nullptr) return;
    // The text goes through "%s" so that it is printed as data and never parsed as a format.
    if (store == nullptr) return VM_Error("%s", corrupted);
    // Keyframes are gathered in a local list and handed to the store in one call at the end. A
    // single bad entry returns before that call, and the store keeps its previous keyframes.
    std::vector<const RValue*> elements;
    if (!Prop_ArrayElements(v, "Invalid value found in keyframe array passed to keyframes property", &elements)) return;
    std::vector<CSequenceKeyframe*> list;
    for (const RValue* e : elements) {
        CSequenceKeyframe* k = SequenceKeyframe_FromObject(Prop_Object(e));
        if (k == nullptr) return VM_Error("Invalid value found in keyframe array passed to keyframes property");
        list.push_back(k);
    }
    store->SetKeyframes(std::move(list));
}

// (T): the new list, refused (nothing changes) on a non-track entry, a
// repeated track, or a track that is `owner` or one of its ancestors.
bool ReadTrackList(const RValue* v, CSequenceTrack* owner, std::vector<CSequenceTrack*>* out)
{
    // On failure `out` may already hold the entries before the bad one, so callers must discard it
    // when this returns false. Both callers pass a fresh local vector and change their track lists
    // only after success.
    std::vector<const RValue*> elements;
    if (!Prop_ArrayElements(v, "Invalid array passed to tracks property", &elements)) return false;
    for (size_t i = 0; i < elements.size(); ++i) {
        CSequenceTrack* t = SequenceTrack_FromObject(Prop_Object(elements[i]));
        if (t == nullptr) {
            VM_Error("Entry %d in array passed to tracks property is not a track", int32_t(i));
            return false;
        }
        // Tracks are chained through their own prev and next pointers, so one track can hold only
        // one place in a list; linking it twice would corrupt the chain. For [a, b, a] the third
        // entry matches the first and index 2 is reported.
        for (CSequenceTrack* seen : *out) {
            if (seen == t) {
                VM_Error("Entry %d in array passed to tracks property is already in the array", int32_t(i));
                return false;
            }
        }
        // A sequence passes a null owner, since its top-level tracks have no parent track to form
        // a cycle with. For sub-tracks the check keeps the tree free of loops, which a walk along
        // parents or children would never leave.
        if (owner != nullptr && !SequenceTrack_CanAdopt(owner, t)) {
            VM_Error("Entry %d in array passed to tracks property is the track itself or one of its parents",
                     int32_t(i));
            return false;
        }
        out->push_back(t);
    }
    return true;
}

// Rows run only on objects of their class's kind: a prototype (kind 29)
// reached through static_get must not be read as a sequence object.
template <int32_t Kind, NativeAccessor F>
void Guarded(CScriptObject* self, CScriptObject* other, RValue* result, int32_t argc, RValue** args)
{
    // On a null object or a different kind nothing is called, and `result` stays as the caller
    // prepared it. The accessors' static_casts depend on this test, so a table row must not hold
    // an accessor without the wrapper.
    if (self != nullptr && self->objectKind == Kind) F(self, other, result, argc, args);
}
// The kind given here has to match the class that F casts to; the compiler cannot check that,
// because both sides are plain CScriptObject pointers.
template <int32_t Kind, NativeAccessor F>
constexpr NativeAccessor Wrap()
{
    return &Guarded<Kind, F>;
}

// ---------------------------------------------------------------------------
// Sequence

CScriptObject* s_sequenceProto = nullptr;

// Only 0, 1 and 2 are accepted. Anything else is written to the debug output with the number as
// the script gave it, and the old mode stays; no script error is raised.
void SeqSetLoopmode(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    const double d = ReadNumber(v);
    const int32_t m = Double_SaturateToInt32(d);
    if (m < 0 || m > 2) return Debug_Printf("Trying to set loopmode property of sequence to out-of-bounds value %f\n", d);
    static_cast<CSequence*>(self)->loopmode = m;
}

// Same pattern as loopmode, with 0 and 1 as the accepted values.
void SeqSetSpeedType(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    const double d = ReadNumber(v);
    const int32_t m = Double_SaturateToInt32(d);
    if (m < 0 || m > 1)
        return Debug_Printf("Trying to set playbackSpeedType property of sequence to out-of-bounds value %f\n", d);
    static_cast<CSequence*>(self)->playbackSpeedType = m;
}

// A negative length is stored as 0. NaN fails the comparison and is stored as it is;
// Sequence_WrapHeadPosition is declared to treat it like a length of 0 for loop and ping-pong.
void SeqSetLength(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    const float f = float(ReadNumber(v));
    static_cast<CSequence*>(self)->length = f < 0 ? 0.0f : f;
}

// The test is written as f > 0 so that NaN ends up as 0 together with negative values: -0.5 gives
// 0, and 1.5 is kept, as there is no upper limit.
void SeqSetVolume(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    const float f = float(ReadNumber(v));
    static_cast<CSequence*>(self)->volume = f > 0 ? f : 0.0f;
}

// The store is chosen by a member pointer, so message events and moments share this code. It
// passes argc 0 and no arguments on, which means no index can reach the list helper from here; the
// track's getter passes its own arguments through instead.
template <CSequenceKeyframeStore* CSequence::*Store>
void SeqGetStore(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    GetKeyframeList(static_cast<CSequence*>(self)->*Store, result, 0, nullptr);
}

// Shares its checks with the track and store setters; only the text for a missing store differs.
template <CSequenceKeyframeStore* CSequence::*Store>
void SeqSetStore(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    SetKeyframeList(static_cast<CSequence*>(self)->*Store, argc, args, "Sequence data is corrupted");
}

void SeqGetTracks(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    Prop_GetObjectList(result, argc, args, static_cast<CSequence*>(self)->Tracks(), kIndexBounds);
}

void SeqSetTracks(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t i;
    if (Prop_WriteIndex(argc, args, &i)) return VM_Error("Can't currently set an individual element of the tracks property");
    std::vector<CSequenceTrack*> list;
    // The new list is read before the old chain is dropped, so an invalid array leaves the
    // sequence's tracks alone.
    if (!ReadTrackList(Prop_Value(argc, args), nullptr, &list)) return;
    auto* s = static_cast<CSequence*>(self);
    s->tracks = s->lastTrack = nullptr;
    for (CSequenceTrack* t : list) {
        // The track may still carry a parent from earlier use as a sub-track. A top-level track
        // has none, and the pointer has to be cleared before it joins the sequence's own list.
        t->parent = nullptr;
        s->AddTrackAtHead(t);
    }
}

// SequenceProps_InitSequence passes the size of this table as the literal 11. A row added or
// removed here needs that number changed with it.
const NativePropertyRow kSequenceRows[] = {
    {"name", Wrap<OBJECT_KIND_SEQUENCE, GetName<CSequence>>(), Wrap<OBJECT_KIND_SEQUENCE, SetName<CSequence>>()},
    {"loopmode", Wrap<OBJECT_KIND_SEQUENCE, GetNumberField<int32_t, CSequence, &CSequence::loopmode>>(), Wrap<OBJECT_KIND_SEQUENCE, SeqSetLoopmode>()},
    {"playbackSpeed", Wrap<OBJECT_KIND_SEQUENCE, GetNumberField<float, CSequence, &CSequence::playbackSpeed>>(), Wrap<OBJECT_KIND_SEQUENCE, SetFloatField<CSequence, &CSequence::playbackSpeed>>()},
    {"playbackSpeedType", Wrap<OBJECT_KIND_SEQUENCE, GetNumberField<int32_t, CSequence, &CSequence::playbackSpeedType>>(), Wrap<OBJECT_KIND_SEQUENCE, SeqSetSpeedType>()},
    {"length", Wrap<OBJECT_KIND_SEQUENCE, GetNumberField<float, CSequence, &CSequence::length>>(), Wrap<OBJECT_KIND_SEQUENCE, SeqSetLength>()},
    {"xorigin", Wrap<OBJECT_KIND_SEQUENCE, GetNumberField<float, CSequence, &CSequence::xorigin>>(), Wrap<OBJECT_KIND_SEQUENCE, SetFloatField<CSequence, &CSequence::xorigin>>()},
    {"yorigin", Wrap<OBJECT_KIND_SEQUENCE, GetNumberField<float, CSequence, &CSequence::yorigin>>(), Wrap<OBJECT_KIND_SEQUENCE, SetFloatField<CSequence, &CSequence::yorigin>>()},
    {"volume", Wrap<OBJECT_KIND_SEQUENCE, GetNumberField<float, CSequence, &CSequence::volume>>(), Wrap<OBJECT_KIND_SEQUENCE, SeqSetVolume>()},
    {"messageEventKeyframes", Wrap<OBJECT_KIND_SEQUENCE, SeqGetStore<&CSequence::messageEventKeyframes>>(), Wrap<OBJECT_KIND_SEQUENCE, SeqSetStore<&CSequence::messageEventKeyframes>>()},
    {"momentKeyframes", Wrap<OBJECT_KIND_SEQUENCE, SeqGetStore<&CSequence::momentKeyframes>>(), Wrap<OBJECT_KIND_SEQUENCE, SeqSetStore<&CSequence::momentKeyframes>>()},
    {"tracks", Wrap<OBJECT_KIND_SEQUENCE, SeqGetTracks>(), Wrap<OBJECT_KIND_SEQUENCE, SeqSetTracks>()},
};

// ---------------------------------------------------------------------------
// Tracks

void TrackGetTracks(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    Prop_GetObjectList(result, argc, args, static_cast<CSequenceTrack*>(self)->SubTracks(), kIndexBounds);
}

// The track itself is passed as owner, so the array may contain neither it nor one of its
// ancestors. The old children are let go only after the whole array has passed.
void TrackSetTracks(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t i;
    if (Prop_WriteIndex(argc, args, &i)) return VM_Error("Can't currently set an individual element of the tracks property");
    auto* t = static_cast<CSequenceTrack*>(self);
    std::vector<CSequenceTrack*> list;
    if (!ReadTrackList(Prop_Value(argc, args), t, &list)) return;
    t->subTracks = t->lastSubTrack = nullptr;
    // Walks the array backwards because each track goes in at the head. For [a, b, c] the
    // insertions are c, b, a, and the chain then starts with a, in the array's order.
    for (auto it = list.rbegin(); it != list.rend(); ++it) t->AddSubTrackAtHead(*it);
}

// Answers with an int32 value, unlike the numeric getters that go through Prop_SetNumber and a
// double. The old content of `result` is freed first, since RValue_SetInt32 is a separate step
// that follows it.
void TrackGetTraits(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    RValue_Free(result);
    RValue_SetInt32(result, static_cast<CSequenceTrack*>(self)->traits);
}

// The attribute is stored in the negative: its presence means off. A track without attribute 1
// reads visible as 1, and one without attribute 2 reads enabled as 1, so a plain track needs no
// attributes to be shown and active.
template <int32_t Kind>
void TrackGetFlag(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    Prop_SetNumber(result, static_cast<CSequenceTrack*>(self)->HasAttribute(Kind) ? 0 : 1);
}

template <int32_t Kind>
void TrackSetFlag(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    auto* t = static_cast<CSequenceTrack*>(self);
    const bool on = ReadNumber(v) > 0.5;
    // `on` equals the absence of the attribute when the track is already in the wanted state.
    // Setting visible to 1 on a track without attribute 1 compares true with true and returns, so
    // nothing is added or removed twice.
    if (on == !t->HasAttribute(Kind)) return;
    // Switching on removes the attribute, and switching off adds it. The value 0 carries no
    // meaning for the getter, which only asks whether the attribute is there.
    if (on) t->RemoveAttribute(Kind);
    else t->SetAttribute(Kind, 0);
}

void TrackGetLinked(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    Prop_SetNumber(result, static_cast<CSequenceTrack*>(self)->GetLinkedTrack() != nullptr ? 1 : 0);
}

// Without a linked track the answer is the number -1, so a script must compare before using the
// result as a struct.
void TrackGetLinkedTrack(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    CSequenceTrack* l = static_cast<CSequenceTrack*>(self)->GetLinkedTrack();
    if (l != nullptr) RValue_SetStructOrUndefined(result, l);
    else Prop_SetNumber(result, -1);
}

// Getter and setter both ask for KeyframeStoreInUse instead of reading a field, so they act on the
// same store. With no store the getter answers -1, while the setter raises an error.
void TrackGetKeyframes(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    GetKeyframeList(static_cast<CSequenceTrack*>(self)->KeyframeStoreInUse(), result, argc, args);
}

void TrackSetKeyframes(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    SetKeyframeList(static_cast<CSequenceTrack*>(self)->KeyframeStoreInUse(), argc, args, "Track data is corrupted");
}

// Only 0 and 1 are accepted; other numbers are logged and leave the setting alone. Only the tables
// of real, colour and audio effect tracks have a row for it.
void TrackSetInterpolation(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    const double d = ReadNumber(v);
    const int32_t m = Double_SaturateToInt32(d);
    if (m < 0 || m > 1)
        return Debug_Printf("Trying to set interpolation property of track to out-of-bounds value %f\n", d);
    static_cast<CSequenceTrack*>(self)->interpolation = m;
}

// Looks through the direct children only and returns the first of the wanted type, or -1 when
// there is none. A clip mask track finds its mask and its subject this way, so neither needs a
// field of its own.
template <int32_t SubType>
void TrackGetSub(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    for (CSequenceTrack* t = static_cast<CSequenceTrack*>(self)->subTracks; t != nullptr; t = t->next)
        if (t->type == SubType) return RValue_SetStructOrUndefined(result, t);
    Prop_SetNumber(result, -1);
}

template <CScriptObject* CSequenceTrack::*Field>
void TrackGetObject(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    CScriptObject* o = static_cast<CSequenceTrack*>(self)->*Field;
    if (o != nullptr) return RValue_SetStructOrUndefined(result, o);
    // An absent object reads as null, not as the -1 that the sub-track getters give. The value is
    // first reset as undefined and only then retagged, so that no payload of the old value is left
    // under the new kind.
    RValue_Free(result);
    RValue_SetUndefined(result);
    result->kind = VALUE_NULL;
}

// Keeps one child for each of the two roles. An existing child of the same type is replaced where
// it stands, which keeps the order of the other sub-tracks; without one, the new track goes in at
// the head.
template <int32_t SubType>
void TrackSetSub(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    auto* owner = static_cast<CSequenceTrack*>(self);
    CSequenceTrack* t = SequenceTrack_FromObject(Prop_Object(v));
    // The type must match exactly, so a subject track cannot be assigned as a mask. CanAdopt also
    // refuses the owner itself and its ancestors, just as for whole track lists.
    if (t == nullptr || t->type != SubType || !SequenceTrack_CanAdopt(owner, t)) {
        return VM_Error(SubType == SEQTRACK_CLIPMASK_MASK ? "Attempting to set mask track to an invalid value"
                                                          : "Attempting to set subject track to an invalid value");
    }
    for (CSequenceTrack* s = owner->subTracks; s != nullptr; s = s->next) {
        if (s->type != SubType) continue;
        // Assigning the track that already fills the role changes nothing, so there is nothing to
        // relink.
        if (s == t) return;
        // Replace in place.
        t->prev = s->prev;
        t->next = s->next;
        // A missing neighbour means the old track stood at that end of the chain, and the owner's
        // own pointer has to move instead. If it was the only child, both subTracks and
        // lastSubTrack end up pointing to `t`.
        if (s->prev != nullptr) s->prev->next = t;
        else owner->subTracks = t;
        if (s->next != nullptr) s->next->prev = t;
        else owner->lastSubTrack = t;
        t->parent = owner;
        // The owner now reaches the track through its child list, and the track reaches the owner
        // through parent. Each is a new reference for the garbage collector, so both directions
        // are reported.
        GC_WriteBarrier(owner, t);
        GC_WriteBarrier(t, owner);
        return;
    }
    owner->AddSubTrackAtHead(t);
}

// The ten rows that all track classes share, as a macro because one array cannot be spliced into
// another. The derived tables add their own rows after them, and the counts in
// SequenceProps_InitTrack include these ten. type, subType, linked and linkedTrack have no setter;
// subType follows from the name instead.
#define QV_TRACK_ROWS                                                                                  \
    {"type", Wrap<OBJECT_KIND_TRACK, GetNumberField<int32_t, CSequenceTrack, &CSequenceTrack::type>>(), nullptr},                 \
        {"name", Wrap<OBJECT_KIND_TRACK, GetName<CSequenceTrack>>(), Wrap<OBJECT_KIND_TRACK, TrackSetName>()},                                    \
        {"subType", Wrap<OBJECT_KIND_TRACK, GetNumberField<int32_t, CSequenceTrack, &CSequenceTrack::subType>>(), nullptr},       \
        {"traits", Wrap<OBJECT_KIND_TRACK, TrackGetTraits>(), Wrap<OBJECT_KIND_TRACK, SetIntField<CSequenceTrack, &CSequenceTrack::traits>>()},              \
        {"tracks", Wrap<OBJECT_KIND_TRACK, TrackGetTracks>(), Wrap<OBJECT_KIND_TRACK, TrackSetTracks>()}, {"visible", Wrap<OBJECT_KIND_TRACK, TrackGetFlag<1>>(), Wrap<OBJECT_KIND_TRACK, TrackSetFlag<1>>()},     \
        {"enabled", Wrap<OBJECT_KIND_TRACK, TrackGetFlag<2>>(), Wrap<OBJECT_KIND_TRACK, TrackSetFlag<2>>()}, {"linked", Wrap<OBJECT_KIND_TRACK, TrackGetLinked>(), nullptr},            \
        {"linkedTrack", Wrap<OBJECT_KIND_TRACK, TrackGetLinkedTrack>(), nullptr}, {"keyframes", Wrap<OBJECT_KIND_TRACK, TrackGetKeyframes>(), Wrap<OBJECT_KIND_TRACK, TrackSetKeyframes>()}

const NativePropertyRow kTrackRows[] = {QV_TRACK_ROWS};
const NativePropertyRow kInterpolatedRows[] = {
    QV_TRACK_ROWS,
    {"interpolation", Wrap<OBJECT_KIND_TRACK, GetNumberField<int32_t, CSequenceTrack, &CSequenceTrack::interpolation>>(), Wrap<OBJECT_KIND_TRACK, TrackSetInterpolation>()},
};
// mask and subject are views on the sub-track list: assigning one links a child track, and that
// child also shows up in `tracks`.
const NativePropertyRow kClipMaskRows[] = {
    QV_TRACK_ROWS,
    {"mask", Wrap<OBJECT_KIND_TRACK, TrackGetSub<SEQTRACK_CLIPMASK_MASK>>(), Wrap<OBJECT_KIND_TRACK, TrackSetSub<SEQTRACK_CLIPMASK_MASK>>()},
    {"subject", Wrap<OBJECT_KIND_TRACK, TrackGetSub<SEQTRACK_CLIPMASK_SUBJECT>>(), Wrap<OBJECT_KIND_TRACK, TrackSetSub<SEQTRACK_CLIPMASK_SUBJECT>>()},
};
const NativePropertyRow kAudioTrackRows[] = {
    QV_TRACK_ROWS,
    {"bus", Wrap<OBJECT_KIND_TRACK, TrackGetObject<&CSequenceTrack::bus>>(), nullptr},
};
const NativePropertyRow kAudioEffectRows[] = {
    QV_TRACK_ROWS,
    {"interpolation", Wrap<OBJECT_KIND_TRACK, GetNumberField<int32_t, CSequenceTrack, &CSequenceTrack::interpolation>>(), Wrap<OBJECT_KIND_TRACK, TrackSetInterpolation>()},
    {"effect", Wrap<OBJECT_KIND_TRACK, TrackGetObject<&CSequenceTrack::effect>>(), nullptr},
};
#undef QV_TRACK_ROWS

// One prototype slot for each track table, passed by address at initialisation. Plain and audio
// tracks use the same class name but need separate slots, because their row tables differ.
CScriptObject* s_trackProto = nullptr;
CScriptObject* s_realTrackProto = nullptr;
CScriptObject* s_colourTrackProto = nullptr;
CScriptObject* s_effectTrackProto = nullptr;
CScriptObject* s_clipMaskProto = nullptr;
CScriptObject* s_audioTrackProto = nullptr;

// ---------------------------------------------------------------------------
// Keyframes and stores

void KfGetChannels(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    Prop_GetObjectList(result, argc, args, static_cast<CSequenceKeyframe*>(self)->ChannelsInOrder(), kIndexBounds);
}

void KfSetChannels(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t i;
    if (Prop_WriteIndex(argc, args, &i)) return VM_Error("Can't currently set an individual element of the channels property");
    std::vector<const RValue*> elements;
    // All entries are checked before the channels are cleared below, so one wrong entry leaves the
    // keyframe as it was.
    if (!Prop_ArrayElements(Prop_Value(argc, args), "Invalid array passed to channels property", &elements)) return;
    std::vector<CSequenceKeyframeData*> list;
    for (size_t n = 0; n < elements.size(); ++n) {
        CSequenceKeyframeData* d = SequenceKeyframeData_FromObject(Prop_Object(elements[n]));
        if (d == nullptr)
            return VM_Error("Entry %d in array passed to channels property is not an keyframe channel", int32_t(n));
        list.push_back(d);
    }
    auto* k = static_cast<CSequenceKeyframe*>(self);
    k->channels.clear();
    // Each payload is filed under its own channel number, not under its position in the array:
    // payloads with channels 2 and 0 are set as 2 and 0, whatever their order.
    for (CSequenceKeyframeData* d : list) k->SetChannel(d->channel, d);
    k->MarkChanged();
}

// Covers the float and the bool fields of a keyframe. The branch must be `if constexpr`: the other
// setter would not compile with a member pointer of the wrong type, and only a discarded branch is
// left uninstantiated. MarkChanged runs whether or not the setter stored anything.
template <typename T, T CSequenceKeyframe::*Field>
void KfSet(CScriptObject* self, CScriptObject* other, RValue* r, int32_t argc, RValue** args)
{
    if constexpr (std::is_same_v<T, float>) SetFloatField<CSequenceKeyframe, Field>(self, other, r, argc, args);
    else SetBoolField<CSequenceKeyframe, Field>(self, other, r, argc, args);
    static_cast<CSequenceKeyframe*>(self)->MarkChanged();
}

// Five rows, a count that SequenceProps_InitKeyframe repeats as a literal.
const NativePropertyRow kKeyframeRows[] = {
    {"frame", Wrap<OBJECT_KIND_KEYFRAME, GetNumberField<float, CSequenceKeyframe, &CSequenceKeyframe::frame>>(), Wrap<OBJECT_KIND_KEYFRAME, KfSet<float, &CSequenceKeyframe::frame>>()},
    {"length", Wrap<OBJECT_KIND_KEYFRAME, GetNumberField<float, CSequenceKeyframe, &CSequenceKeyframe::length>>(), Wrap<OBJECT_KIND_KEYFRAME, KfSet<float, &CSequenceKeyframe::length>>()},
    {"stretch", Wrap<OBJECT_KIND_KEYFRAME, GetNumberField<bool, CSequenceKeyframe, &CSequenceKeyframe::stretch>>(), Wrap<OBJECT_KIND_KEYFRAME, KfSet<bool, &CSequenceKeyframe::stretch>>()},
    {"disabled", Wrap<OBJECT_KIND_KEYFRAME, GetNumberField<bool, CSequenceKeyframe, &CSequenceKeyframe::disabled>>(), Wrap<OBJECT_KIND_KEYFRAME, KfSet<bool, &CSequenceKeyframe::disabled>>()},
    {"channels", Wrap<OBJECT_KIND_KEYFRAME, KfGetChannels>(), Wrap<OBJECT_KIND_KEYFRAME, KfSetChannels>()},
};
CScriptObject* s_keyframeProto = nullptr;

// Here the object is the store itself, and the guard has already excluded null, so the helper's -1
// answer for a missing store cannot occur.
void StoreGetKeyframes(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    GetKeyframeList(static_cast<CSequenceKeyframeStore*>(self), result, argc, args);
}
void StoreSetKeyframes(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    SetKeyframeList(static_cast<CSequenceKeyframeStore*>(self), argc, args, "Track data is corrupted");
}
const NativePropertyRow kStoreRows[] = {{"keyframes", Wrap<OBJECT_KIND_KEYFRAME_STORE, StoreGetKeyframes>(), Wrap<OBJECT_KIND_KEYFRAME_STORE, StoreSetKeyframes>()}};
CScriptObject* s_storeProto = nullptr;

// ---------------------------------------------------------------------------
// Payloads

template <int I>
void DataGetInt(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    Prop_SetNumber(result, static_cast<CSequenceKeyframeData*>(self)->ints[I]);
}
// Stores the index without asking whether such an asset exists, so whoever reads the slot has to
// deal with an index that matches nothing. The payload is marked as changed only when a value was
// taken.
template <int I>
void DataSetInt(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    static_cast<CSequenceKeyframeData*>(self)->ints[I] = Double_SaturateToInt32(ReadNumber(v));
    static_cast<CSequenceKeyframeData*>(self)->MarkChanged();
}

// One getter serves the tables of real, audio effect, bool and string payloads; dataType decides
// which field is read. Types other than string and bool fall through to the number.
void DataGetValue(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    auto* d = static_cast<CSequenceKeyframeData*>(self);
    if (d->dataType == SEQTRACK_STRING) return Prop_SetText(result, d->text);
    if (d->dataType == SEQTRACK_BOOL) return Prop_SetNumber(result, d->boolValue ? 1 : 0);
    Prop_SetNumber(result, d->value);
}
void DataSetValue(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    auto* d = static_cast<CSequenceKeyframeData*>(self);
    if (d->dataType == SEQTRACK_STRING) {
        // A string payload ignores other kinds of value instead of converting them, so assigning 5
        // does not turn the text into "5".
        if ((v->kind & KIND_MASK) == VALUE_STRING) d->SetText(RValue_StringText(v));
        return;
    }
    if (d->dataType == SEQTRACK_BOOL) {
        d->boolValue = ReadNumber(v) > 0.5;
        return;
    }
    d->value = float(ReadNumber(v));
    // A plain number replaces whatever curve the payload had, so both ways of naming one are
    // cleared: the embedded object and the index into the curve table.
    d->hasEmbeddedCurve = false;
    d->curveIndex = -1;
    d->curve = nullptr;
    d->MarkChanged();
}

// An embedded curve goes first, as it has no index to look up. Otherwise the index is resolved on
// each read, and -1 is the answer when the table has no such curve.
void DataGetCurve(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    auto* d = static_cast<CSequenceKeyframeData*>(self);
    if (d->hasEmbeddedCurve && d->curve != nullptr) return RValue_SetStructOrUndefined(result, d->curve);
    if (CAnimCurve* c = AnimCurve_Get(d->curveIndex)) return RValue_SetStructOrUndefined(result, c);
    Prop_SetNumber(result, -1);
}
void DataSetCurve(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    auto* d = static_cast<CSequenceKeyframeData*>(self);
    CAnimCurve* c = AnimCurve_FromObject(Prop_Object(v));
    if (c == nullptr) {
        // A struct that is not a curve goes straight to the error below; only other kinds of value
        // are tried as an index. Without this test a wrong struct would be converted to a number.
        c = (v->kind & KIND_MASK) == VALUE_OBJECT ? nullptr : AnimCurve_Get(Double_SaturateToInt32(ReadNumber(v)));
        if (c == nullptr) return VM_Error("Invalid curve passed to curve property of keyframe channel");
    }
    // Index -1 marks a curve outside the curve table, which the payload has to hold itself. A
    // curve with index 4 gives hasEmbeddedCurve false, curveIndex 4 and a null curve; one with
    // index -1 gives true, -1 and the object.
    d->hasEmbeddedCurve = c->index == -1;
    d->curveIndex = c->index;
    d->SetCurve(d->hasEmbeddedCurve ? c : nullptr);
    // The payload may now refer to the curve object, so the garbage collector is told of the
    // reference from `d` to `c`.
    GC_WriteBarrier(d, c);
    d->MarkChanged();
}

// The script sees four numbers from 0 to 1, taken from the word's bytes in the order highest,
// lowest, second, third. The word 0xFF804020 reads as about 1, 0.125, 0.251 and 0.502.
void DataGetColour(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    const uint32_t w = static_cast<CSequenceKeyframeData*>(self)->colour;
    const double parts[4] = {float((w >> 24) & 0xFF) / 255.0f, float(w & 0xFF) / 255.0f, float((w >> 8) & 0xFF) / 255.0f,
                             float((w >> 16) & 0xFF) / 255.0f};
    int64_t i;
    // No scalar check here, because an index is allowed and picks one component: index 1 is the
    // lowest byte of the word. Without an index a new array of all four is built.
    if (Prop_Index(argc, args, 0, &i)) {
        if (i < 0 || i > 3) return VM_Error("trying to access index %d from an array with 4 elements", int32_t(i));
        return Prop_SetNumber(result, parts[i]);
    }
    RValue_Free(result);
    RValue_CreateNumberArray(result, 4, parts);
}
void DataSetColour(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    // Only a whole array of exactly four elements is accepted, although the getter can also read a
    // single component.
    if ((v->kind & KIND_MASK) != VALUE_ARRAY || v->arr == nullptr || v->arr->length != 4 || v->arr->elements == nullptr)
        return VM_Error("Invalid array passed to color property");
    uint32_t bytes[4];
    // Components are scaled from 0..1 to 0..255, so 1.0 becomes 255. The mask keeps each one to
    // eight bits, so that it cannot spill into its neighbours when the word is put together.
    for (int n = 0; n < 4; ++n) bytes[n] = uint32_t(Double_SaturateToInt32(ReadNumber(&v->arr->elements[n]) * 255.0)) & 0xFF;
    auto* d = static_cast<CSequenceKeyframeData*>(self);
    // Mirrors the byte order of the getter, and the two must change together. The array [1, 0, 0,
    // 1] gives the bytes 255, 0, 0, 255 and the word 0xFFFF0000.
    d->colour = bytes[0] << 24 | bytes[1] | bytes[2] << 8 | bytes[3] << 16;
    // As with a plain number in DataSetValue, a fixed colour takes the place of a curve.
    d->hasEmbeddedCurve = false;
    d->curveIndex = -1;
    d->curve = nullptr;
    d->MarkChanged();
}

// The payload holds only the sequence's index in slot 0. It is looked up at each read, and the
// answer is -1 when the lookup finds nothing.
void DataGetSequence(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    if (CSequence* s = Sequence_Get(static_cast<CSequenceKeyframeData*>(self)->ints[0])) return RValue_SetStructOrUndefined(result, s);
    Prop_SetNumber(result, -1);
}
void DataSetSequence(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    CSequence* s = Sequence_FromObject(Prop_Object(v));
    // The numeric route is tried only when the value is not a struct, so a struct of another class
    // leads to the error and is not converted to an index.
    if (s == nullptr && (v->kind & KIND_MASK) != VALUE_OBJECT) s = Sequence_Get(Double_SaturateToInt32(ReadNumber(v)));
    if (s == nullptr) return VM_Error("Invalid sequence passed to sequence property of keyframe channel");
    // Only the index is kept, so the payload holds no reference to the object and no write barrier
    // is needed.
    static_cast<CSequenceKeyframeData*>(self)->ints[0] = s->index;
    static_cast<CSequenceKeyframeData*>(self)->MarkChanged();
}

void DataGetText(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    Prop_SetText(result, static_cast<CSequenceKeyframeData*>(self)->text);
}
void DataSetText(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v != nullptr && (v->kind & KIND_MASK) == VALUE_STRING)
        static_cast<CSequenceKeyframeData*>(self)->SetText(RValue_StringText(v));
}

// Text payload ints: 0 fontIndex, 1 wrapMode, 2 origin, 3 alignment word.
void DataGetAlignV(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    RValue_Free(result);
    RValue_SetInt32(result, static_cast<CSequenceKeyframeData*>(self)->ints[3] >> 8);
}
void DataSetAlignV(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    int32_t& w = static_cast<CSequenceKeyframeData*>(self)->ints[3];
    // Replaces the second byte and keeps the horizontal one: with the word 0x0102, setting 2 gives
    // 0x0202. Bits above the lower sixteen are dropped, so the getter's shift then yields a value
    // from 0 to 255.
    w = (w & 0xFF) | ((Double_SaturateToInt32(ReadNumber(v)) & 0xFF) << 8);
}
void DataGetAlignH(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    RValue_Free(result);
    RValue_SetInt32(result, static_cast<CSequenceKeyframeData*>(self)->ints[3] & 0xFF);
}
void DataSetAlignH(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    const RValue* v = Prop_ScalarWrite(argc, args);
    if (v == nullptr) return;
    int32_t& w = static_cast<CSequenceKeyframeData*>(self)->ints[3];
    // The counterpart for the low byte: with the word 0x0102, setting 0 gives 0x0100 and the
    // vertical alignment stays at 1.
    w = (w & 0xFF00) | (Double_SaturateToInt32(ReadNumber(v)) & 0xFF);
}
void DataGetWrap(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    Prop_SetNumber(result, static_cast<CSequenceKeyframeData*>(self)->wrap ? 1 : 0);
}
void DataSetWrap(CScriptObject* self, CScriptObject* o, RValue* r, int32_t argc, RValue** args)
{
    SetBoolField<CSequenceKeyframeData, &CSequenceKeyframeData::wrap>(self, o, r, argc, args);
}

void DataGetEvents(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    auto* d = static_cast<CSequenceKeyframeData*>(self);
    const int32_t n = int32_t(d->events.size());
    int64_t i;
    if (Prop_Index(argc, args, 0, &i)) {
        if (i < 0 || i >= n) return VM_Error("Trying to access entry %d in an array with %d elements", int32_t(i), n);
        return Prop_SetText(result, d->events[size_t(i)]);
    }
    // Copies only the pointers, so that null texts can be swapped for empty strings without
    // changing the payload. The strings still belong to the payload, and the copy must not outlive
    // this call.
    std::vector<const char*> texts(d->events.begin(), d->events.end());
    for (const char*& t : texts)
        if (t == nullptr) t = "";
    // The array builder takes a number and a text for each entry. Here each entry has a text, and
    // the zeros only fill the numeric side.
    std::vector<double> zeros(texts.size(), 0.0);
    RValue_Free(result);
    RValue_CreateMixedArray(result, n, zeros.data(), texts.data());
}
void DataSetEvents(CScriptObject* self, CScriptObject*, RValue*, int32_t argc, RValue** args)
{
    int64_t i;
    if (Prop_WriteIndex(argc, args, &i)) return VM_Error("Can't currently set an individual element of the events property");
    std::vector<const RValue*> elements;
    if (!Prop_ArrayElements(Prop_Value(argc, args), "Invalid array passed to events property", &elements)) return;
    // Checks each entry before the old texts are freed below. An array with a number at position 2
    // reports that position, and the payload keeps its events.
    for (size_t n = 0; n < elements.size(); ++n)
        if ((elements[n]->kind & KIND_MASK) != VALUE_STRING || RValue_StringText(elements[n]) == nullptr)
            return VM_Error("Entry %d in array passed to events property is not a string", int32_t(n));
    auto* d = static_cast<CSequenceKeyframeData*>(self);
    // The payload owns these strings and releases them with free, so any code that adds an event
    // must allocate it with malloc or strdup, not with new.
    for (char* e : d->events) free(e);
    d->events.clear();
    // The text is duplicated because the script value that holds it can go away while the payload
    // lives on.
    for (const RValue* e : elements) d->events.push_back(strdup(RValue_StringText(e)));
}

void DataGetChannel(CScriptObject* self, CScriptObject*, RValue* result, int32_t argc, RValue** args)
{
    if (!Prop_ScalarRead(argc, args)) return;
    Prop_SetNumber(result, static_cast<CSequenceKeyframeData*>(self)->channel);
}
// Changes only the number stored in the payload. KfSetChannels reads it when a channels array is
// assigned and files the payload under it.
void DataSetChannel(CScriptObject* self, CScriptObject* o, RValue* r, int32_t argc, RValue** args)
{
    SetIntField<CSequenceKeyframeData, &CSequenceKeyframeData::channel>(self, o, r, argc, args);
}

// Each payload table starts with this row, so the channel can be read and set on any payload.
#define QV_CHANNEL_ROW {"channel", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetChannel>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetChannel>()}
const NativePropertyRow kDataBase[] = {QV_CHANNEL_ROW};
const NativePropertyRow kDataGraphic[] = {QV_CHANNEL_ROW, {"spriteIndex", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<0>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<0>>()}};
const NativePropertyRow kDataAudio[] = {QV_CHANNEL_ROW,
                                        {"soundIndex", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<0>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<0>>()},
                                        {"emitterIndex", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<1>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<1>>()},
                                        {"playbackMode", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<2>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<2>>()}};
const NativePropertyRow kDataReal[] = {QV_CHANNEL_ROW, {"value", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetValue>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetValue>()},
                                       {"curve", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetCurve>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetCurve>()}};
// Both spellings of the colour property lead to the same accessors, so scripts may use either.
const NativePropertyRow kDataColour[] = {QV_CHANNEL_ROW, {"color", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetColour>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetColour>()},
                                         {"colour", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetColour>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetColour>()},
                                         {"curve", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetCurve>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetCurve>()}};
const NativePropertyRow kDataValue[] = {QV_CHANNEL_ROW, {"value", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetValue>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetValue>()}};
const NativePropertyRow kDataSequence[] = {QV_CHANNEL_ROW, {"sequence", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetSequence>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetSequence>()}};
const NativePropertyRow kDataFrames[] = {QV_CHANNEL_ROW, {"imageIndex", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<0>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<0>>()}};
const NativePropertyRow kDataInstance[] = {QV_CHANNEL_ROW, {"objectIndex", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<0>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<0>>()}};
const NativePropertyRow kDataParticle[] = {QV_CHANNEL_ROW, {"particleSystemIndex", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<0>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<0>>()}};
const NativePropertyRow kDataMessage[] = {QV_CHANNEL_ROW, {"events", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetEvents>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetEvents>()}};
const NativePropertyRow kDataText[] = {QV_CHANNEL_ROW,
                                       {"text", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetText>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetText>()},
                                       {"wrap", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetWrap>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetWrap>()},
                                       {"wrapMode", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<1>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<1>>()},
                                       {"alignmentV", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetAlignV>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetAlignV>()},
                                       {"alignmentH", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetAlignH>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetAlignH>()},
                                       {"origin", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<2>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<2>>()},
                                       {"fontIndex", Wrap<OBJECT_KIND_KEYFRAME_DATA, DataGetInt<0>>(), Wrap<OBJECT_KIND_KEYFRAME_DATA, DataSetInt<0>>()}};
#undef QV_CHANNEL_ROW

// Ties one payload type to its script class. SequenceProps_InitKeyframeData searches these entries
// by type.
struct DataClass {
    // Compared with the payload's dataType.
    int32_t type;
    const char* name;
    const char* proto;
    const NativePropertyRow* rows;
    int32_t count;
    // The prototype slot of this class, null at first. Its address goes to InitNativeClass, so the
    // table holding it cannot be const.
    CScriptObject* holder;
};
// Takes the row count from the array's type, so adding a row to a payload table needs no second
// edit. It works only on a real array and fails to compile on a pointer.
template <size_t N>
constexpr int32_t Count(const NativePropertyRow (&)[N])
{
    return int32_t(N);
}
// The order does not matter, but each type should appear once, because the search stops at the
// first match. Types 8 to 12 have no entry and get the generic class instead. Types 3 and 19 share
// one row table yet keep separate prototypes.
DataClass s_dataClasses[] = {
    {1, "SequenceGraphicKeyframeData", "SequenceGraphicKeyframeDataPrototype", kDataGraphic, Count(kDataGraphic), nullptr},
    {2, "SequenceAudioKeyframeData", "SequenceAudioKeyframeDataPrototype", kDataAudio, Count(kDataAudio), nullptr},
    {3, "SequenceRealKeyframeData", "SequenceRealKeyframeDataPrototype", kDataReal, Count(kDataReal), nullptr},
    {4, "SequenceColourKeyframeData", "SequenceColourKeyframeDataPrototype", kDataColour, Count(kDataColour), nullptr},
    {5, "SequenceBoolKeyframeData", "SequenceBoolKeyframeDataPrototype", kDataValue, Count(kDataValue), nullptr},
    {6, "SequenceStringKeyframeData", "SequenceStringKeyframeDataPrototype", kDataValue, Count(kDataValue), nullptr},
    {7, "SequenceSequenceKeyframeData", "SequenceSequenceKeyframeDataPrototype", kDataSequence, Count(kDataSequence),
     nullptr},
    {13, "SequenceSpriteFramesKeyframeData", "SequenceSpriteFramesKeyframeDataPrototype", kDataFrames,
     Count(kDataFrames), nullptr},
    {14, "SequenceInstanceKeyframeData", "SequenceInstanceKeyframeDataPrototype", kDataInstance, Count(kDataInstance),
     nullptr},
    {15, "SequenceMessageEventKeyframeData", "SequenceMessageEventKeyframeDataPrototype", kDataMessage,
     Count(kDataMessage), nullptr},
    {16, "SequenceKeyframeData", "SequenceKeyframeDataPrototype", kDataBase, Count(kDataBase), nullptr},
    {17, "SequenceTextKeyframeData", "SequenceTextKeyframeDataPrototype", kDataText, Count(kDataText), nullptr},
    {18, "SequenceParticleKeyframeData", "SequenceParticleKeyframeDataPrototype", kDataParticle, Count(kDataParticle),
     nullptr},
    {19, "SequenceAudioEffectKeyframeData", "SequenceAudioEffectKeyframeDataPrototype", kDataReal, Count(kDataReal),
     nullptr},
};

} // namespace

// Expects dataType to be set already, because it selects the class. A type that the table lacks
// still gets a working object, with only the channel property.
void SequenceProps_InitKeyframeData(CSequenceKeyframeData* d)
{
    for (DataClass& c : s_dataClasses) {
        if (c.type != d->dataType) continue;
        d->InitNativeClass(&c.holder, c.name, c.proto, c.rows, c.count);
        // Added as an ordinary variable of the payload, not as a table row, so no accessor here
        // sees a write to it.
        if (d->dataType == SEQDATA_MOMENT) d->AddReal("event", -1.0);
        return;
    }
    // The fallback has a prototype slot of its own, apart from the one of type 16, although both
    // use the same class name and rows.
    static CScriptObject* base = nullptr;
    d->InitNativeClass(&base, "SequenceKeyframeData", "SequenceKeyframeDataPrototype", kDataBase, 1);
}

void SequenceProps_InitKeyframe(CSequenceKeyframe* k)
{
    k->InitNativeClass(&s_keyframeProto, "SequenceKeyframe", "SequenceKeyframePrototype", kKeyframeRows, 5);
}

void SequenceProps_InitStore(CSequenceKeyframeStore* s)
{
    s->InitNativeClass(&s_storeProto, "SequenceKeyframeStore", "SequenceKeyframeStorePrototype", kStoreRows, 1);
}

// Reads the type to choose the class, so it must be set before this runs. The row counts are
// literals: ten shared rows plus those the table adds, for example 10 + 1 for interpolation and 10
// + 2 for mask and subject. Too large a count would read past the end of the table.
void SequenceProps_InitTrack(CSequenceTrack* t)
{
    switch (t->type) {
    case SEQTRACK_REAL:
        t->InitNativeClass(&s_realTrackProto, "SequenceRealTrack", "SequenceRealTrackPrototype", kInterpolatedRows, 11);
        break;
    case SEQTRACK_COLOUR:
        t->InitNativeClass(&s_colourTrackProto, "SequenceColourTrack", "SequenceColourPrototype", kInterpolatedRows, 11);
        break;
    case SEQTRACK_AUDIO_EFFECT:
        t->InitNativeClass(&s_effectTrackProto, "SequenceAudioEffectTrack", "SequenceAudioEffectTrackPrototype",
                           kAudioEffectRows, 12);
        break;
    case SEQTRACK_AUDIO:
        // One class name for every plain track; the audio track's prototype
        // also has "bus".
        t->InitNativeClass(&s_audioTrackProto, "SequenceTrack", "SequenceTrackPrototype", kAudioTrackRows, 11);
        break;
    case SEQTRACK_CLIPMASK:
        t->InitNativeClass(&s_clipMaskProto, "SequenceClipMaskTrack", "SequenceClipMaskTrackPrototype", kClipMaskRows,
                           12);
        break;
    // Types without a case of their own get the ten shared rows. That includes the mask and
    // subject tracks under a clip mask.
    default:
        t->InitNativeClass(&s_trackProto, "SequenceTrack", "SequenceTrackPrototype", kTrackRows, 10);
        break;
    }
}

void SequenceProps_InitSequence(CSequence* s)
{
    s->InitNativeClass(&s_sequenceProto, "Sequence", "SequencePrototype", kSequenceRows, 11);
    // These are variables on each sequence object, not table rows, so a script can assign its
    // methods to them directly. They start at -1, which is a number and not a method.
    static const char* const kEvents[] = {"event_create",     "event_destroy",      "event_clean_up",
                                          "event_step",       "event_step_begin",   "event_step_end",
                                          "event_async_system", "event_broadcast_message"};
    for (const char* e : kEvents) s->AddReal(e, -1.0);
}
